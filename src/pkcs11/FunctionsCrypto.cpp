/*
 * Carries out the cryptographic PKCS #11 calls by turning each one into operations on a session
 * object. Encryption, digest, signature and verification calls come as an init call followed by
 * data calls on the same session, and they share a few template bodies that load the input, run
 * one session operation and pass on its code. Key-management calls have no separate init: each
 * starts its own engine through StartEngine, checks its templates where it has them, and then
 * makes one session call. Small tables translate the session's codes where PKCS #11 has a more
 * exact one for the call.
 */
#include "pkcs11/FunctionsCrypto.h"

#include "core/Trace.h"
#include "crypto/Engine.h"
#include "pkcs11/AttributeRules.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/FunctionsSession.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/Session.h"

namespace {

// One row of a translation table: a code that a session operation returned and the code the caller
// sees in its place.
struct CodeMapping {
  CK_RV from;
  CK_RV to;
};

// Looks the code up row by row; the first match wins and a code without a row comes back
// unchanged. With kWrapInitMapping, CKR_KEY_SIZE_RANGE becomes CKR_WRAPPING_KEY_SIZE_RANGE, while
// CKR_DEVICE_ERROR stays as it is. N is deduced from the array, so a table must be passed as an
// array and not as a pointer.
template <size_t N>
CK_RV MapCode(CK_RV rv, const CodeMapping (&table)[N]) {
  for (const CodeMapping& row : table) {
    if (row.from == rv) return row.to;
  }
  return rv;
}

// Changes no code, since its one row maps CKR_OK to itself. The row is there because an array in
// C++ needs at least one element, and MapCode takes its size from the array.
constexpr CodeMapping kNoMapping[] = {{CKR_OK, CKR_OK}};
// An init call names its key by handle, so a handle that matches no object is reported as a bad
// key handle and not as a bad object handle.
constexpr CodeMapping kInitKeyMapping[] = {{CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID}};
// A wrap call takes two key handles. These rows move the codes about the key that does the
// wrapping to the WRAPPING variants, which leaves CKR_KEY_HANDLE_INVALID free to mean the key to
// be wrapped. Both invalid-handle codes fold into one.
constexpr CodeMapping kWrapInitMapping[] = {{CKR_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_HANDLE_INVALID},
                                            {CKR_OBJECT_HANDLE_INVALID, CKR_WRAPPING_KEY_HANDLE_INVALID},
                                            {CKR_KEY_TYPE_INCONSISTENT, CKR_WRAPPING_KEY_TYPE_INCONSISTENT},
                                            {CKR_KEY_SIZE_RANGE, CKR_WRAPPING_KEY_SIZE_RANGE}};
// The counterpart for unwrapping, used only while the engine is started with the unwrapping key.
constexpr CodeMapping kUnwrapInitMapping[] = {
    {CKR_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_HANDLE_INVALID},
    {CKR_OBJECT_HANDLE_INVALID, CKR_UNWRAPPING_KEY_HANDLE_INVALID},
    {CKR_KEY_TYPE_INCONSISTENT, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
    {CKR_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_SIZE_RANGE}};
// Used on the result of the unwrap itself, not on the engine start: there the encrypted data is
// the wrapped key, so faults in it are named that way.
constexpr CodeMapping kUnwrapMapping[] = {{CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_WRAPPED_KEY_LEN_RANGE},
                                          {CKR_ENCRYPTED_DATA_INVALID, CKR_WRAPPED_KEY_INVALID}};
// Key generation takes no key argument, so a complaint about what a key may do would point at
// nothing the caller passed. It is reported as a problem with the mechanism instead.
constexpr CodeMapping kGenerateMapping[] = {{CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID}};

// Fills one engine place of the session and initialises it for the kind.
// The mapping table applies to the initialisation's failures.
template <size_t N>
CK_RV StartEngine(CSession& session, const CK_MECHANISM* mechanism, u32 kind, CK_OBJECT_HANDLE key,
                  bool keyManagement, const CodeMapping (&mapping)[N]) {
  // Must come before the session is used, because the mechanism is dereferenced for SetEngine just
  // below.
  if (mechanism == nullptr) {
    Pkcs11TraceFailure("PKCS11 - Failed to set engine");
    return CKR_MECHANISM_INVALID;
  }
  // One hold of the session for both steps: the slot and the idle-logout
  // check are taken once, and no other call on the session comes between.
  CSession::Guard hold(&session);
  // The engine has to be in place before InitOperation can prepare it. A failure here returns at
  // once with its code untranslated.
  CK_RV rv = session.SetEngine(mechanism->mechanism, keyManagement);
  if (rv != CKR_OK) {
    Pkcs11TraceFailure("PKCS11 - Failed to set engine");
    return rv;
  }
  rv = session.InitOperation(kind, mechanism, key, keyManagement);
  if (rv != CKR_OK) {
    Pkcs11TraceFailure("PKCS11 - Failed to init operation");
    // The trace line is written before the translation, and the translated code is what goes back
    // to the caller.
    rv = MapCode(rv, mapping);
  }
  return rv;
}

// The shared body of the init calls. The null passed as failure message is deliberate in effect:
// StartEngine already traces which of its two steps failed, so a general message would add
// nothing. Key management is off here; the calls that generate, wrap, unwrap or derive go to
// StartEngine directly and turn it on.
template <size_t N>
CK_RV InitBody(u32 entry, u32 kind, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
               const CodeMapping (&mapping)[N]) {
  return Pkcs11SessionCall(entry, session, nullptr,
                           [&](CSession& s) { return StartEngine(s, mechanism, kind, key, false, mapping); });
}

// A data body with a variable-length result. With a null output pointer the
// zeroFilledQuery bodies hand the session zeros of the input's length, so a
// length query never processes the caller's data.
template <typename F>
CK_RV ProduceBody(u32 entry, u32 kind, CK_SESSION_HANDLE session, const u8* input, CK_ULONG inputLength,
                  u8* output, CK_ULONG* outputLength, const char* failureMessage, bool messageOnQuery,
                  bool zeroFilledQuery, F&& operation) {
  // The engine kind is handed to Pkcs11OutputCall together with the output arguments. Unlike
  // ConsumeBody, this body does not call Pkcs11EndFailedOperation itself.
  return Pkcs11OutputCall(entry, session, output, outputLength, failureMessage, messageOnQuery, kind,
                          [&](CSession& s, CBuffer& out) {
                            CFrameInput in;
                            // Both conditions are needed. Encrypting 20 bytes with a null output
                            // loads 20 zeros, and the caller's input pointer is not passed on at
                            // all; the same call with an output buffer, or a body with the flag
                            // off, loads the real data.
                            const bool zeros = zeroFilledQuery && output == nullptr;
                            const CK_RV rv = zeros ? in.Load(nullptr, inputLength)
                                                   : Pkcs11LoadInput(in, input, inputLength);
                            if (rv != CKR_OK) return rv;
                            return operation(s, in, out);
                          });
}

// A data body without a result: the input goes to the session operation.
template <typename F>
CK_RV ConsumeBody(u32 entry, u32 kind, CK_SESSION_HANDLE session, const u8* input, CK_ULONG inputLength,
                  const char* failureMessage, F&& operation) {
  return Pkcs11SessionCall(entry, session, failureMessage, [&](CSession& s) {
    CFrameInput in;
    // A failed load skips the operation but still reaches Pkcs11EndFailedOperation, so a bad input
    // argument is treated the same way as a failure of the operation itself.
    CK_RV rv = Pkcs11LoadInput(in, input, inputLength);
    if (rv == CKR_OK) rv = operation(s, in);
    return Pkcs11EndFailedOperation(s, kind, rv);
  });
}

// A final call: no input, a variable-length result.
template <typename F>
CK_RV FinalBody(u32 entry, u32 kind, CK_SESSION_HANDLE session, u8* output, CK_ULONG* outputLength,
                const char* failureMessage, F&& operation) {
  // The operation already has the shape of the callback, session and output buffer, so it is
  // passed through without a wrapper that loads input.
  return Pkcs11OutputCall(entry, session, output, outputLength, failureMessage, false, kind, operation);
}

// The template checks of the key-making bodies: a null template with a
// count, a set that cannot be built, a type the operation sets itself.
CK_RV LoadKeyTemplate(CAttributes& set, const CK_ATTRIBUTE* templ, CK_ULONG count,
                      bool (*check)(const CAttributes&), const char* badMessage, const char* initMessage,
                      const char* refusedMessage) {
  // A null template with a count of zero is allowed and goes on as an empty template. Only a null
  // pointer that claims to hold attributes is refused here.
  if (count != 0 && templ == nullptr) {
    Pkcs11TraceFailure(badMessage);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // SetTemplate runs only on a template that passed CheckCallerTemplate. Both failures trace the
  // same message, so the returned code is what tells them apart.
  CK_RV rv = CheckCallerTemplate(templ, count);
  if (rv == CKR_OK) rv = set.SetTemplate(templ, count);
  if (rv != CKR_OK) {
    Pkcs11TraceFailure(initMessage);
    return rv;
  }
  // The check works on the set just built, so it has to follow SetTemplate. It answers only yes or
  // no, which is why each refusal gives the same code, whichever attribute caused it.
  if (!check(set)) {
    Pkcs11TraceFailure(refusedMessage);
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  return CKR_OK;
}

// Shared by the calls that take a single template. Key-pair generation uses two texts of its own,
// so that the trace shows which template was refused.
constexpr const char* kRefused = "PKCS11 - At least one specified attribute should not be specified";

// A key argument that names no object of the session is an unknown key
// handle, whatever the engine would make of it.
bool KeyUnknown(CSession& session, CK_OBJECT_HANDLE key) {
  // The class is read only to see whether the handle resolves; its value is dropped. Any other
  // failure of the read counts as a known key, so the operation that follows gets to report its
  // own error.
  u32 keyClass = 0;
  CK_ATTRIBUTE read{CKA_CLASS, &keyClass, sizeof keyClass};
  return session.GetAttributeValue(key, &read, 1, true) == CKR_OBJECT_HANDLE_INVALID;
}

}  // namespace

// ---- encryption ----

CK_RV Pkcs11EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  // A key handle that names no object comes back from here as CKR_KEY_HANDLE_INVALID through
  // kInitKeyMapping. The other init calls that take a key use the same table.
  return InitBody(kEntryEncryptInit, kEngineEncrypt, session, mechanism, key, kInitKeyMapping);
}

CK_RV Pkcs11Encrypt(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* encrypted,
                    CK_ULONG* encryptedLength) {
  // The two flags are messageOnQuery and zeroFilledQuery, in that order. Zeros are enough for a
  // length query here because it is the input's length, not its content, that matters.
  return ProduceBody(kEntryEncrypt, kEngineEncrypt, session, data, dataLength, encrypted, encryptedLength,
                     "PKCS11 - Failed to Encrypt", false, true,
                     [](CSession& s, CBuffer& in, CBuffer& out) { return s.Encrypt(in, out); });
}

CK_RV Pkcs11EncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                          CK_ULONG* encryptedLength) {
  // Differs from the one-shot call in its first flag: messageOnQuery is on here, as it is for the
  // decrypt update and for verify with recovery.
  return ProduceBody(kEntryEncryptUpdate, kEngineEncrypt, session, part, partLength, encrypted,
                     encryptedLength, "PKCS11 - Failed to encrypt", true, true,
                     [](CSession& s, CBuffer& in, CBuffer& out) { return s.EncryptUpdate(in, out); });
}

CK_RV Pkcs11EncryptFinal(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG* encryptedLength) {
  return FinalBody(kEntryEncryptFinal, kEngineEncrypt, session, encrypted, encryptedLength,
                   "PKCS11 - Failed to finalize encryption",
                   [](CSession& s, CBuffer& out) { return s.EncryptFinal(out); });
}

// ---- decryption ----

CK_RV Pkcs11DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return InitBody(kEntryDecryptInit, kEngineDecrypt, session, mechanism, key, kInitKeyMapping);
}

CK_RV Pkcs11Decrypt(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* data,
                    CK_ULONG* dataLength) {
  // The last flag is off, so a length query is given the real ciphertext. With a padded mode the
  // length of the plaintext can depend on what the data decrypts to, and zeros would give a wrong
  // answer.
  return ProduceBody(kEntryDecrypt, kEngineDecrypt, session, encrypted, encryptedLength, data, dataLength,
                     "PKCS11 - Failed to decrypt", false, false,
                     [](CSession& s, CBuffer& in, CBuffer& out) { return s.Decrypt(in, out); });
}

CK_RV Pkcs11DecryptUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part,
                          CK_ULONG* partLength) {
  // As in the one-shot decryption, a query works on the caller's real data; do not copy the flags
  // from the encrypt side.
  return ProduceBody(kEntryDecryptUpdate, kEngineDecrypt, session, encrypted, encryptedLength, part,
                     partLength, "PKCS11 - Failed to decrypt", true, false,
                     [](CSession& s, CBuffer& in, CBuffer& out) { return s.DecryptUpdate(in, out); });
}

CK_RV Pkcs11DecryptFinal(CK_SESSION_HANDLE session, u8* part, CK_ULONG* partLength) {
  return FinalBody(kEntryDecryptFinal, kEngineDecrypt, session, part, partLength,
                   "PKCS11 - Failed to finalize decrypt",
                   [](CSession& s, CBuffer& out) { return s.DecryptFinal(out); });
}

// ---- digests ----

CK_RV Pkcs11DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism) {
  // A digest uses no key, so the handle is 0 and there is no key code to translate.
  return InitBody(kEntryDigestInit, kEngineDigest, session, mechanism, 0, kNoMapping);
}

CK_RV Pkcs11Digest(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* digest,
                   CK_ULONG* digestLength) {
  return ProduceBody(kEntryDigest, kEngineDigest, session, data, dataLength, digest, digestLength,
                     "PKCS11 - Failed to digest", false, false,
                     [](CSession& s, CBuffer& in, CBuffer& out) { return s.Digest(in, out); });
}

CK_RV Pkcs11DigestUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength) {
  // Passes the digest kind to the failure handling, whereas the updates for signing and verifying
  // pass kPkcs11KeepOperation.
  return ConsumeBody(kEntryDigestUpdate, kEngineDigest, session, part, partLength,
                     "PKCS11 - Failed to digest",
                     [](CSession& s, CBuffer& in) { return s.DigestUpdate(in); });
}

CK_RV Pkcs11DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  return Pkcs11SessionCall(kEntryDigestKey, session, "PKCS11 - Failed to digest", [&](CSession& s) {
    // An unknown handle never reaches DigestKey, yet its code still goes through the failure
    // handling for the digest kind, just like an error from the digest itself.
    const CK_RV rv = KeyUnknown(s, key) ? CKR_KEY_HANDLE_INVALID : s.DigestKey(key);
    return Pkcs11EndFailedOperation(s, kEngineDigest, rv);
  });
}

CK_RV Pkcs11DigestFinal(CK_SESSION_HANDLE session, u8* digest, CK_ULONG* digestLength) {
  return FinalBody(kEntryDigestFinal, kEngineDigest, session, digest, digestLength,
                   "PKCS11 - Failed to finalize digest",
                   [](CSession& s, CBuffer& out) { return s.DigestFinal(out); });
}

// ---- signatures ----

CK_RV Pkcs11SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return InitBody(kEntrySignInit, kEngineSign, session, mechanism, key, kInitKeyMapping);
}

CK_RV Pkcs11Sign(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                 CK_ULONG* signatureLength) {
  // The output pointer is captured because a null one marks a length query, and the lambda needs
  // that to tell a query from a real signature.
  return ProduceBody(kEntrySign, kEngineSign, session, data, dataLength, signature, signatureLength,
                     "PKCS11 - Failed to sign", false, false, [signature](CSession& s, CBuffer& in, CBuffer& out) {
                       // Has to run before the notice below, which reports the length that Sign
                       // left in the output buffer.
                       const CK_RV rv = s.Sign(in, out);
                       // Only a signature made, not a length asked for, can end a web session.
                       if (rv == CKR_OK && signature)
                         HelperPkcs11SessionSigned(&s, in.GetData(), in.GetLength(), out.GetLength());
                       return rv;
                     });
}

CK_RV Pkcs11SignUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength) {
  // kPkcs11KeepOperation stands where the other signing calls pass an engine kind; keep that
  // difference when changing this call.
  return ConsumeBody(kEntrySignUpdate, kPkcs11KeepOperation, session, part, partLength,
                     "PKCS11 - Failed to sign update",
                     [](CSession& s, CBuffer& in) { return s.SignUpdate(in); });
}

CK_RV Pkcs11SignFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG* signatureLength) {
  return FinalBody(kEntrySignFinal, kEngineSign, session, signature, signatureLength,
                   "PKCS11 - Failed to sign", [](CSession& s, CBuffer& out) { return s.SignFinal(out); });
}

CK_RV Pkcs11SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return InitBody(kEntrySignRecoverInit, kEngineSignRecover, session, mechanism, key, kInitKeyMapping);
}

CK_RV Pkcs11SignRecover(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                        CK_ULONG* signatureLength) {
  return ProduceBody(kEntrySignRecover, kEngineSignRecover, session, data, dataLength, signature,
                     signatureLength, "PKCS11 - Failed to sign", false, false,
                     [](CSession& s, CBuffer& in, CBuffer& out) { return s.SignRecover(in, out); });
}

// ---- verification ----

CK_RV Pkcs11VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return InitBody(kEntryVerifyInit, kEngineVerify, session, mechanism, key, kInitKeyMapping);
}

CK_RV Pkcs11Verify(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                   CK_ULONG signatureLength) {
  // Written out in full because ConsumeBody loads one input and verification needs two, the data
  // and the signature.
  return Pkcs11SessionCall(kEntryVerify, session, "PKCS11 - Failed to verify", [&](CSession& s) {
    CFrameInput in;
    CFrameInput sig;
    // The data is loaded first, so if both arguments are bad the caller gets the error for the
    // data. Each later step runs only while the code is still CKR_OK.
    CK_RV rv = Pkcs11LoadInput(in, data, dataLength);
    if (rv == CKR_OK) rv = Pkcs11LoadInput(sig, signature, signatureLength);
    // The signature goes first here, the reverse of this function's own parameters. Both buffers
    // have the same type, so the compiler would not notice a swap.
    if (rv == CKR_OK) rv = s.Verify(sig, in);
    return Pkcs11EndFailedOperation(s, kEngineVerify, rv);
  });
}

CK_RV Pkcs11VerifyUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength) {
  return ConsumeBody(kEntryVerifyUpdate, kPkcs11KeepOperation, session, part, partLength,
                     "PKCS11 - Failed to verify",
                     [](CSession& s, CBuffer& in) { return s.VerifyUpdate(in); });
}

CK_RV Pkcs11VerifyFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength) {
  // The input consumed here is the signature; the data it belongs to came in through the earlier
  // update calls. Unlike those updates, this call passes the verify kind.
  return ConsumeBody(kEntryVerifyFinal, kEngineVerify, session, signature, signatureLength,
                     "PKCS11 - Failed to verify",
                     [](CSession& s, CBuffer& sig) { return s.VerifyFinal(sig); });
}

CK_RV Pkcs11VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return InitBody(kEntryVerifyRecoverInit, kEngineVerifyRecover, session, mechanism, key, kInitKeyMapping);
}

CK_RV Pkcs11VerifyRecover(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength, u8* data,
                          CK_ULONG* dataLength) {
  // Although it verifies, this call returns data: the signature is the input and the recovered
  // message is the output, so it uses the body with a result.
  return ProduceBody(kEntryVerifyRecover, kEngineVerifyRecover, session, signature, signatureLength, data,
                     dataLength, "PKCS11 - Failed to verify", true, false,
                     [](CSession& s, CBuffer& sig, CBuffer& out) { return s.VerifyRecover(sig, out); });
}

// ---- dual-function updates: not offered ----

namespace {
// The initialisation check comes first, so an uninitialised library is reported as such. The
// session handle is not looked at, so even an invalid one gets CKR_FUNCTION_NOT_SUPPORTED.
CK_RV NotSupported(u32 entry) {
  CCallFrame frame(entry);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  return frame.FinishUnfiltered(CKR_FUNCTION_NOT_SUPPORTED);
}
}  // namespace

CK_RV Pkcs11DigestEncryptUpdate(CK_SESSION_HANDLE, u8*, CK_ULONG, u8*, CK_ULONG*) {
  return NotSupported(kEntryDigestEncryptUpdate);
}

CK_RV Pkcs11DecryptDigestUpdate(CK_SESSION_HANDLE, u8*, CK_ULONG, u8*, CK_ULONG*) {
  return NotSupported(kEntryDecryptDigestUpdate);
}

CK_RV Pkcs11SignEncryptUpdate(CK_SESSION_HANDLE, u8*, CK_ULONG, u8*, CK_ULONG*) {
  return NotSupported(kEntrySignEncryptUpdate);
}

CK_RV Pkcs11DecryptVerifyUpdate(CK_SESSION_HANDLE, u8*, CK_ULONG, u8*, CK_ULONG*) {
  return NotSupported(kEntryDecryptVerifyUpdate);
}

// ---- key management ----

CK_RV Pkcs11GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ,
                        CK_ULONG count, CK_OBJECT_HANDLE* key) {
  CCallFrame frame(kEntryGenerateKey);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  Pkcs11TraceTemplate(templ, count);
  // Stays the result if the session lookup below finds nothing; otherwise the guarded body
  // overwrites it.
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    // Lives in its own block, so the session is let go before the frame finishes the call.
    CFrameSession s(session);
    if (s) {
      rv = Pkcs11Guard([&] {
        // The engine is started before the template is checked, so a bad mechanism is reported
        // ahead of a bad template. Pkcs11GenerateKeyPair does it the other way round. The key
        // handle is 0 because generation starts from no key.
        CK_RV result = StartEngine(*s.Get(), mechanism, kEngineGenerate, 0, true, kNoMapping);
        if (result != CKR_OK) return result;
        if (count != 0 && templ == nullptr) {
          Pkcs11TraceFailure("PKCS11 - Template inconsistent");
          return CKR_TEMPLATE_INCONSISTENT;
        }
        CAttributes set;
        result = LoadKeyTemplate(set, templ, count, CheckGenerate, "PKCS11 - Template inconsistent",
                                 "PKCS11 - Failed to init attribute list", kRefused);
        if (result != CKR_OK) return result;
        // Checked before GenerateKey, so no key is made whose handle could not be returned. Errors
        // of the mechanism and the template still come first.
        if (key == nullptr) return CKR_ARGUMENTS_BAD;
        result = s.Get()->GenerateKey(set, key);
        if (result != CKR_OK) {
          Pkcs11TraceFailure("PKCS11 - Failed to generate key");
          result = MapCode(result, kGenerateMapping);
        }
        return result;
      });
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                            CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                            CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  CCallFrame frame(kEntryGenerateKeyPair);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  Pkcs11TraceTemplate(publicTemplate, publicCount);
  Pkcs11TraceTemplate(privateTemplate, privateCount);
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CFrameSession s(session);
    if (s) {
      rv = Pkcs11Guard([&] {
        CAttributes publicSet;
        CAttributes privateSet;
        // Both templates are checked before the engine is touched, the public one first. If both
        // are bad, the caller gets the error for the public template.
        CK_RV result =
            LoadKeyTemplate(publicSet, publicTemplate, publicCount, CheckGenerate,
                            "PKCS11 - Bad public template", "PKCS11 - Failed to init public attribute list",
                            "PKCS11 - At least one specified public attribute should not be specified");
        if (result != CKR_OK) return result;
        result =
            LoadKeyTemplate(privateSet, privateTemplate, privateCount, CheckGenerate,
                            "PKCS11 - Bad private template", "PKCS11 - Failed to init private attribute list",
                            "PKCS11 - At least one specified private attribute should not be specified");
        if (result != CKR_OK) return result;
        result = StartEngine(*s.Get(), mechanism, kEngineGenerate, 0, true, kNoMapping);
        if (result != CKR_OK) return result;
        // Both places are required, because one session call makes both keys and returns both
        // handles.
        if (publicKey == nullptr || privateKey == nullptr) return CKR_ARGUMENTS_BAD;
        result = s.Get()->GenerateKeyPair(publicSet, privateSet, publicKey, privateKey);
        if (result != CKR_OK) {
          Pkcs11TraceFailure("PKCS11 - Failed to generate key pair");
          result = MapCode(result, kGenerateMapping);
        }
        return result;
      });
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey,
                    CK_OBJECT_HANDLE key, u8* wrapped, CK_ULONG* wrappedLength) {
  CCallFrame frame(kEntryWrapKey);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = CKR_OK;
  {
    // The output arguments are checked before the session is looked up, so a call that has both
    // wrong reports the output error.
    CFrameOutput out(wrapped, wrappedLength);
    if (out.Status() != CKR_OK) return frame.Finish(out.Status());
    CFrameSession s(session);
    if (!s) return frame.Finish(CKR_SESSION_HANDLE_INVALID);
    rv = Pkcs11Guard([&] {
      // Runs on a length query as well. A caller that asks for the length and then wraps therefore
      // sets up the engine twice, and nothing needs to be kept between the two calls.
      const CK_RV started =
          StartEngine(*s.Get(), mechanism, kEngineWrapKey, wrappingKey, true, kWrapInitMapping);
      if (started != CKR_OK) return started;
      // An unknown key to be wrapped gives CKR_KEY_HANDLE_INVALID, while an unknown wrapping key
      // was already reported above with its own code.
      const CK_RV result =
          KeyUnknown(*s.Get(), key) ? CKR_KEY_HANDLE_INVALID : s.Get()->WrapKey(key, out.Buffer());
      if (result != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to wrap key");
      // Success and failure both pass through the output object, and what it returns becomes the
      // result of the call.
      return out.Finish(result);
    });
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                      u8* wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE* templ, CK_ULONG count,
                      CK_OBJECT_HANDLE* key) {
  CCallFrame frame(kEntryUnwrapKey);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  Pkcs11TraceTemplate(templ, count);
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CFrameInput wrappedKey;
    // The copy is made before the session lookup, but its code is only kept for now. With a bad
    // session and bad input the caller gets CKR_SESSION_HANDLE_INVALID, because the kept code is
    // read inside the session branch.
    const CK_RV copied = Pkcs11LoadInput(wrappedKey, wrapped, wrappedLength);
    CFrameSession s(session);
    if (s) {
      rv = Pkcs11Guard([&] {
        if (copied != CKR_OK) return copied;
        CAttributes set;
        // Here the template comes before the engine start, so a refused attribute is reported
        // ahead of a bad unwrapping key.
        CK_RV result = LoadKeyTemplate(set, templ, count, CheckUnwrap, "PKCS11 - Bad template",
                                       "PKCS11 - Failed to init attribute list", kRefused);
        if (result != CKR_OK) return result;
        result = StartEngine(*s.Get(), mechanism, kEngineUnwrapKey, unwrappingKey, true, kUnwrapInitMapping);
        if (result != CKR_OK) return result;
        // Tested before the unwrap, so that no key object is created without a place for its
        // handle.
        if (key == nullptr) return CKR_ARGUMENTS_BAD;
        result = s.Get()->UnwrapKey(wrappedKey, set, key);
        if (result != CKR_OK) {
          Pkcs11TraceFailure("PKCS11 - Failed to unwrap key");
          // Turns CKR_ENCRYPTED_DATA_INVALID into CKR_WRAPPED_KEY_INVALID, for example. Codes
          // about the unwrapping key were translated when the engine was started.
          result = MapCode(result, kUnwrapMapping);
        }
        return result;
      });
    }
  }
  return frame.Finish(rv);
}

CK_RV Pkcs11DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey,
                      CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key) {
  CCallFrame frame(kEntryDeriveKey);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  Pkcs11TraceTemplate(templ, count);
  CK_RV rv = CKR_SESSION_HANDLE_INVALID;
  {
    CFrameSession s(session);
    if (s) {
      rv = Pkcs11Guard([&] {
        CAttributes set;
        // The template is checked first, as for unwrapping, but against the rules for derived
        // keys.
        CK_RV result = LoadKeyTemplate(set, templ, count, CheckDerive, "PKCS11 - Bad template",
                                       "PKCS11 - Failed to init attribute list", kRefused);
        if (result != CKR_OK) return result;
        // A base key without CKA_DERIVE keeps CKR_KEY_FUNCTION_NOT_PERMITTED,
        // so the caller learns why the key was refused.
        result = StartEngine(*s.Get(), mechanism, kEngineDeriveKey, baseKey, true, kNoMapping);
        if (result != CKR_OK) return result;
        // Comes before the derivation for the same reason as in the other key-making calls: a new
        // key needs somewhere to put its handle.
        if (key == nullptr) return CKR_ARGUMENTS_BAD;
        result = s.Get()->DeriveKey(set, key);
        if (result != CKR_OK) Pkcs11TraceFailure("PKCS11 - Failed to derive key");
        return result;
      });
    }
  }
  return frame.Finish(rv);
}

// ---- random numbers ----

CK_RV Pkcs11SeedRandom(CK_SESSION_HANDLE session, u8* seed, CK_ULONG seedLength) {
  // Seeding belongs to no engine kind, so kPkcs11KeepOperation is passed in place of one.
  return ConsumeBody(kEntrySeedRandom, kPkcs11KeepOperation, session, seed, seedLength,
                     "PKCS11 - Failed to seed random generator",
                     [](CSession& s, CBuffer& in) { return s.SeedRandom(in); });
}

CK_RV Pkcs11GenerateRandom(CK_SESSION_HANDLE session, u8* random, CK_ULONG randomLength) {
  CCallFrame frame(kEntryGenerateRandom);
  if (!frame.CheckInitialized()) return frame.Finish(CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_RV rv = CKR_OK;
  {
    // The random bytes are made in this buffer and copied out only after success, so a failed
    // generation leaves the caller's memory untouched.
    CFrameInput buffer;
    // A null pointer is refused only if bytes were asked for. A request for zero bytes goes on and
    // still has its session checked.
    if (random == nullptr && randomLength != 0) return frame.Finish(CKR_ARGUMENTS_BAD);
    rv = buffer.Reset(0);
    // Sets how many bytes are wanted: GenerateRandom gets only the buffer, so the length has to be
    // in place before the call.
    if (rv == CKR_OK) rv = buffer.SetLength(randomLength);
    if (rv != CKR_OK) return frame.Finish(rv);
    CFrameSession s(session);
    if (!s) return frame.Finish(CKR_SESSION_HANDLE_INVALID);
    rv = Pkcs11Guard([&] { return s.Get()->GenerateRandom(buffer); });
    // Fewer bytes than asked for is a failure: zeros are no random number.
    if (rv == CKR_OK && randomLength != 0 && buffer.CopyPrefix(random, randomLength) != CKR_OK) {
      rv = CKR_FUNCTION_FAILED;
    }
  }
  return frame.Finish(rv);
}

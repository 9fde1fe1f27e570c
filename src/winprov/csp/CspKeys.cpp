/*
 * Carries out the CryptoAPI key functions on PKCS#11 objects. A key record holds handles and
 * cipher settings while the key material stays in an object, so work on a key starts by asking
 * CspKeySession which session reaches it. Functions given a key handle refuse a record of another
 * context. New records are created before the object is found or made, and are deleted again when
 * a later step fails. Simple blobs are byte-reversed on the way in and out, because CryptoAPI
 * stores them little-endian and PKCS#11 big-endian. Errors travel as the OS last error.
 */
#include "winprov/csp/CspKeys.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Buffer.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Write.h"
#include "pki/CapiNames.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspApi.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspGenKey.h"
#include "winprov/csp/CspKeyLookup.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspLogin.h"
#include "winprov/csp/CspNames.h"

namespace {

constexpr u32 kCryptNewKeySet = 0x8;
constexpr u32 kCkkRc2 = 0x11, kCkkRc4 = 0x12, kCkkDes = 0x13, kCkkDes3 = 0x15, kCkkAes = 0x1F;
constexpr u32 kCalgAes = 0x6611;

// Gives false so that a failing branch can set the last error and return in one statement.
bool Fail(u32 code) {
  OsSetLastError(code);
  return false;
}

bool Fail(const char* line, u32 code) {
  TraceMessage("%s", line);
  return Fail(code);
}

bool IsBlockKey(u32 type) { return type == kCkkRc2 || type == kCkkDes || type == kCkkDes3 || type == kCkkAes; }

// The two-call rule of four-byte answers.
bool PutU32(u8* data, u32* length, u32 value) {
  // A null buffer is the size query: it succeeds and writes only the length.
  if (!data) {
    *length = 4;
    return true;
  }
  // A short buffer fails but still reports the need: a *length of 2 comes back as 4.
  if (*length < 4) {
    *length = 4;
    return Fail(kNteBufferTooSmall);
  }
  std::memcpy(data, &value, 4);
  *length = 4;
  return true;
}

// Follows the same rule as PutU32 for a value of any size. An empty value skips the copy, so its
// pointer may be null.
bool PutBytes(u8* data, u32* length, const u8* value, u32 size) {
  if (!data) {
    *length = size;
    return true;
  }
  if (*length < size) {
    *length = size;
    return Fail(kNteBufferTooSmall);
  }
  if (size) std::memcpy(data, value, size);
  *length = size;
  return true;
}

// Asks for the size alone by passing a null value pointer. A length of all one bits is how PKCS#11
// marks an attribute it will not reveal or does not have, so 0 means "not known" to the callers,
// for example for the value of a sensitive key.
u32 AttributeLength(u32 session, u32 object, u32 type) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (!functions || functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == static_cast<CK_ULONG>(-1))
    return 0;
  return static_cast<u32>(attribute.ulValueLen);
}

// Reads in two calls, first the length and then the bytes. An empty attribute, or one above
// 0x10000 bytes, counts as a failure.
bool ReadValue(u32 session, u32 object, u32 type, std::vector<u8>* value) {
  const u32 length = AttributeLength(session, object, type);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!length || length > 0x10000 || !functions) return false;
  value->assign(length, 0);
  CK_ATTRIBUTE attribute{type, value->data(), length};
  return functions->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK;
}

// valueLength is in bytes and matters for AES only: 24 gives kCalgAes192, and an unknown length of
// 0 gives 0. In blob form AES keys of every size share kCalgAes, so the reader of the blob must
// learn the size from the value itself.
u32 AlgIdOfKey(u32 type, u32 valueLength, bool blobForm) {
  switch (type) {
    case CKK_RSA: return kCalgRsaSign;
    case kCkkRc2: return kCalgRc2;
    case kCkkRc4: return kCalgRc4;
    case kCkkDes: return kCalgDes;
    case kCkkDes3: return kCalg3Des;
    case kCkkAes:
      if (blobForm) return kCalgAes;
      return valueLength == 16 ? kCalgAes128 : valueLength == 24 ? kCalgAes192 : valueLength == 32 ? kCalgAes256 : 0;
    default: return 0;
  }
}

// The PIN id of a card slot: 1 for a reader's first slot, else its position
// in the reader plus 2.
u32 PinId(u32 slot) {
  // Index 0 gives 1 and index 1 gives 3, so the id 2 is never handed out.
  const u32 index = HelperPkcs11GetReaderSlotIndex(slot);
  return index == 0 ? 1 : index + 2;
}

// Nine 32-bit fields go to the front of a zeroed block, so kCspPinInfoSize must be at least 36.
// The fourth field has the bit numbered by the PIN id set: id 1 gives 2, id 3 gives 8.
void PinInfo(u32 pinId, u8 out[kCspPinInfoSize]) {
  std::memset(out, 0, kCspPinInfoSize);
  const u32 fields[] = {6, 0, pinId == 1 ? 5u : 3u, 1u << pinId, 4, 6, pinId == 1 ? 0u : 2u, 0, 0};
  std::memcpy(out, fields, sizeof fields);
}

// Also serves as the test that the record's object can still be reached in the session.
bool KeyTypeOf(u32 session, const CspKey* key, u32* type) {
  if (!HelperPkcs11ReadKeyType(session, key->object, type)) return Fail("CSP - Failed to find key", kNteBadKey);
  return true;
}

// The context's certificate of the key, else the certificate object with
// the key's CKA_ID.
bool KeyCertificate(CspContext* context, const CspKey* key, u32 session, CBuffer* der) {
  // Only key specs 1 to 8 have a cached certificate to ask for; other records carry an algorithm
  // or 0 and go straight to the search by identifier.
  if (key->keySpec >= 1 && key->keySpec <= 8 && CspKeyCertificate(context, key->keySpec, der)) return true;
  CK_OBJECT_HANDLE certificate = 0;
  std::vector<u8> value;
  // The order of the conditions matters: the handle found first is read next, and the bytes read
  // are then handed to der.
  return HelperPkcs11FindCertificateById(session, key->object, &certificate) &&
         ReadValue(session, static_cast<u32>(certificate), CKA_VALUE, &value) &&
         der->SetData(value.data(), static_cast<u32>(value.size())) == CKR_OK;
}

// Stores a certificate for the key and, when the key's identifier shows that it belongs to this
// container, removes the one it replaces. The old certificate is read before the write, while it
// can still be looked up through the key, and deleted only after the write succeeded.
bool WriteCertificate(CspContext* context, CspKey* key, u32 session, const u8* data) {
  if (!data || data[0] != 0x30 || data[1] != 0x82) return Fail("CSP - Supplied data not a certificate", kNteBadData);
  // The parameter comes without a length, so it is taken from the DER header, of which only the
  // form with two length bytes is accepted. The bytes 30 82 03 10 give 4 + 0x310 = 788.
  const u32 length = 4 + (static_cast<u32>(data[2]) << 8 | data[3]);
  std::vector<u8> id;
  ReadValue(session, key->object, CKA_ID, &id);
  CBuffer old;
  bool replaceOld = false;
  if (!context->containerName.empty() && key->keySpec >= 1 && key->keySpec <= 9) {
    // The identifier compared is the container name, ">" and the key spec as one digit, which is
    // why 9 is the upper limit. Container "abc" with key spec 2 gives "abc>2".
    std::string own = context->containerName + ">" + static_cast<char>('0' + key->keySpec);
    if (id.size() == own.size() && std::memcmp(id.data(), own.data(), own.size()) == 0) {
      TraceMessage("CSP - Old container certificate should be removed");
      // An identical certificate must not be marked as old: the delete after the write goes by
      // content and would hit the certificate just written.
      if (KeyCertificate(context, key, session, &old) &&
          (old.GetLength() != length || std::memcmp(old.GetData(), data, length) != 0))
        replaceOld = true;
    }
  }
  const std::string pin = CspStoredPin(context, key->keySpec, true);
  const char* pinText = pin.empty() ? nullptr : pin.c_str();
  // The new certificate first: a failed write keeps the old one.
  const CK_RV rv = HelperPkcs11WriteCertificate(nullptr, pinText, context->slotId, data, length, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CSP - Failed to import certificate");
    // A full token gets its own error code, so that the caller can tell it from a bad key or
    // certificate.
    return Fail(rv == CKR_DEVICE_MEMORY ? kNteTokenKeysetStorageFull : kNteBadKey);
  }
  // The result is not looked at, because the new certificate is already stored and a leftover old
  // one does not make the call fail.
  if (replaceOld) HelperPkcs11DeleteCertificate(nullptr, pinText, context->slotId, old.GetData(), old.GetLength());
  CspKeyCache& cache = CspCacheOf(context, key->keySpec);
  // The cached handle may name the certificate just replaced; with 0 the next request finds the
  // certificate through the key's CKA_ID again.
  cache.certificate = 0;
  return true;
}

// Builds a SIMPLEBLOB. Without an export key it is an 8 byte header and the plain key value; with
// one, 4 more bytes name the wrapping algorithm and the value is RSA-encrypted by the token. The
// size is settled before the buffer is looked at, so a size query fails for the same bad keys as a
// real export.
bool ExportSimple(CspContext* context, CspKey* key, CspKey* exportKey, u32 flags, u8* data, u32* length) {
  const u32 session = CspKeySession(context, key);
  u32 type = 0;
  if (!HelperPkcs11ReadKeyType(session, key->object, &type))
    return Fail("CSP - Failed to get key attributes", kNteBadKey);
  if (!HelperPkcs11GetBoolAttribute(session, key->object, CKA_EXTRACTABLE))
    return Fail("CSP - Secret key may not be extracted", kNteBadKeyState);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  u32 header = 8, size = 0;
  std::vector<u8> value;
  if (exportKey) {
    const u32 exportSession = CspKeySession(context, exportKey);
    CK_ULONG bits = 0;
    CK_BBOOL wrap = 0;
    CK_ATTRIBUTE read[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_WRAP, &wrap, 1}};
    if (!functions || functions->C_GetAttributeValue(exportSession, exportKey->object, read, 2) != CKR_OK)
      return Fail("CSP - Failed to get public key attributes", kNteBadKey);
    // CKA_WRAP is checked up front, so that a key unfit for wrapping is refused already at the
    // size query.
    if (!wrap) return Fail("CSP - Public key may not be used for wrapping", kNteBadKey);
    header = 12;
    // An RSA result is as long as the modulus, rounded up to whole bytes: 2048 bits give 12 + 256
    // = 268.
    size = header + static_cast<u32>((bits + 7) / 8);
  } else {
    // The value is needed even for a size query, because its length decides the answer. Each exit
    // below that follows a plain read therefore wipes it.
    if (!ReadValue(session, key->object, CKA_VALUE, &value)) return Fail("CSP - Unable to read key value", kNteBadKey);
    size = header + static_cast<u32>(value.size());
  }
  if (!data) {
    *length = size;
    SecureWipe(value.data(), static_cast<u32>(value.size()));
    return true;
  }
  if (*length < size) {
    TraceMessage("CSP - Buffer too small (%u needed)", size);
    *length = size;
    SecureWipe(value.data(), static_cast<u32>(value.size()));
    return Fail(kNteBadLen);
  }
  u32 produced = size - header;
  if (exportKey) {
    CK_MECHANISM mechanism{(flags & kCspCryptOaep) ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG out = produced;
    if (functions->C_WrapKey(session, &mechanism, exportKey->object, key->object, data + header, &out) != CKR_OK)
      return Fail("CSP - Failed to wrap key", kNteBadKey);
    // The token reports how much it really wrote; the reversal and the final length go by that and
    // not by the estimate.
    produced = static_cast<u32>(out);
  } else {
    std::memcpy(data + header, value.data(), value.size());
    SecureWipe(value.data(), static_cast<u32>(value.size()));
  }
  // Turns the big-endian PKCS#11 bytes into the little-endian order of the blob. ImportSimple
  // undoes this, and the header is left out of it.
  std::reverse(data + header, data + header + produced);
  data[0] = kBlobTypeSimple;
  data[1] = kBlobVersion;
  data[2] = data[3] = 0;
  // In blob form the value length plays no part, so 0 is passed. An AES key leaves as kCalgAes
  // whatever its size.
  const u32 algId = AlgIdOfKey(type, 0, true);
  std::memcpy(data + 4, &algId, 4);
  if (exportKey) {
    const u32 wrapping = kCalgRsaKeyx;
    std::memcpy(data + 8, &wrapping, 4);
  }
  *length = header + produced;
  return true;
}

// The private key of the key's spec, logging in for export when
// not found at first.
bool PrivateKeyForExport(CspContext* context, u32 keySpec, u32* session, u32* object) {
  // Private objects stay invisible until the user has logged in, so a first miss may only mean
  // that no login has happened. The public key is visible without one and supplies the session to
  // log in on; then the search is repeated.
  if (CspFindKey(context, keySpec, true, session, object)) return true;
  bool silentRefused = false;
  u32 publicSession = 0, publicKey = 0;
  if (CspFindKey(context, keySpec, false, &publicSession, &publicKey) &&
      CspLogin(context, publicSession, kCspOpExport, keySpec, &silentRefused) &&
      CspFindKey(context, keySpec, true, session, object))
    return true;
  // A login refused because the context is silent is told apart from a missing key, so that the
  // caller may try again with dialogs allowed.
  return Fail("CSP - Failed to find private key", silentRefused ? kNteSilentContext : kNteBadKey);
}

// Lengths are in bytes. A blockLength of 0 marks a stream cipher; a keyLength of 0 means that the
// algorithm does not fix the size and ImportSimple asks the created object for it.
struct SimpleAlgorithm {
  u32 algId, keyType, blockLength, keyLength;
};
constexpr SimpleAlgorithm kSimple[] = {
    {kCalgDes, kCkkDes, 8, 8},      {kCalgRc2, kCkkRc2, 8, 0},      {kCalg3Des, kCkkDes3, 8, 24},
    {kCalgAes128, kCkkAes, 16, 16}, {kCalgAes192, kCkkAes, 16, 24}, {kCalgAes256, kCkkAes, 16, 32},
    {kCalgAes, kCkkAes, 16, 0},     {kCalgRc4, kCkkRc4, 0, 0},
};

// Makes a secret key object from a SIMPLEBLOB, either unwrapped on the token by the private key
// that belongs to importKey or created directly from the plain value. The record gets its object,
// session and cipher settings only from here; the caller deletes it when this fails.
bool ImportSimple(CspContext* context, CspKey* key, CspKey* importKey, u32 session, const u8* data, u32 length,
                  u32 flags) {
  u32 algId = 0;
  std::memcpy(&algId, data + 4, 4);
  TraceMessage("CSP - Algorithm %s", CapiAlgName(algId));
  const SimpleAlgorithm* row = nullptr;
  for (const SimpleAlgorithm& r : kSimple)
    if (r.algId == algId) row = &r;
  if (!row) return Fail("CSP - Bad algorithm", kNteBadType);
  // Something must follow the header: 12 bytes pass for a plain blob, leaving 4 bytes of key, but
  // not for a wrapped one. The test also covers the read of the wrapping algorithm at offset 8.
  if (length <= (importKey ? 12u : 8u)) return Fail("CSP - Bad size of data", kNteBadData);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return Fail(kNteFail);
  CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = row->keyType;
  // The two flags are opposites. An exportable key must not be sensitive, or ExportSimple could
  // not read its CKA_VALUE.
  CK_BBOOL extractable = (flags & kCspCryptExportable) ? 1 : 0, sensitive = extractable ? 0 : 1;
  CK_OBJECT_HANDLE object = 0;
  if (importKey) {
    u32 wrapping = 0;
    std::memcpy(&wrapping, data + 8, 4);
    if (wrapping != kCalgRsaKeyx) return Fail("CSP - Bad algorithm", kNteBadAlgid);
    std::vector<u8> wrapped(data + 12, data + length);
    // The blob holds the RSA ciphertext little-endian, while C_UnwrapKey expects it big-endian.
    std::reverse(wrapped.begin(), wrapped.end());
    u32 privateSession = 0, privateKey = 0;
    // Works like PrivateKeyForExport, but logs in for decryption and with the key spec of the
    // wrapping key, as the new record has none yet.
    if (!CspFindKey(context, importKey->keySpec, true, &privateSession, &privateKey)) {
      bool silentRefused = false;
      u32 publicSession = 0, publicKey = 0;
      if (!CspFindKey(context, importKey->keySpec, false, &publicSession, &publicKey) ||
          !CspLogin(context, publicSession, kCspOpDecrypt, importKey->keySpec, &silentRefused) ||
          !CspFindKey(context, importKey->keySpec, true, &privateSession, &privateKey))
        return Fail("CSP - Failed to find private key", silentRefused ? kNteSilentContext : kNteBadKey);
    }
    CK_MECHANISM mechanism{(flags & kCspCryptOaep) ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, nullptr, 0};
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_EXTRACTABLE, &extractable, 1},
                                 {CKA_SENSITIVE, &sensitive, 1}};
    if (functions->C_UnwrapKey(privateSession, &mechanism, privateKey, wrapped.data(),
                               static_cast<CK_ULONG>(wrapped.size()), attributes, 4, &object) != CKR_OK)
      return Fail("CSP - Failed to unwrap key", kNteFail);
    session = privateSession;
    // The unwrapped key is a session object and ends with the session that made it. Noting that
    // session lets CspKeySession find the key and keeps the session counted as used; 0 stays for
    // the context's own session.
    if (privateSession != context->session) key->session = privateSession;
  } else {
    std::vector<u8> value(data + 8, data + length);
    std::reverse(value.begin(), value.end());
    CK_BBOOL notStored = 0;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_EXTRACTABLE, &extractable, 1},
                                 {CKA_SENSITIVE, &sensitive, 1},
                                 {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())},
                                 {CKA_TOKEN, &notStored, 1},
                                 {CKA_PRIVATE, &notStored, 1}};
    // Tokens make secret keys sensitive unless told: an exportable key
    // could not be exported again. A session key is a public session
    // object, as a generated one is: its import needs no login.
    const CK_RV rv = functions->C_CreateObject(session, attributes, 7, &object);
    SecureWipe(value.data(), static_cast<u32>(value.size()));
    if (rv != CKR_OK) return Fail("CSP - Failed to create secret key", kNteBadData);
  }
  key->object = static_cast<u32>(object);
  key->mode = kCspModeCbc;
  key->blockLength = row->blockLength;
  key->keyLength = row->keyLength;
  // For algorithms of variable size the object tells its length. When it cannot be read the import
  // still succeeds and the length stays 0.
  if (!key->keyLength) {
    CK_ULONG valueLength = 0;
    CK_ATTRIBUTE read{CKA_VALUE_LEN, &valueLength, sizeof valueLength};
    if (functions->C_GetAttributeValue(session, object, &read, 1) == CKR_OK) key->keyLength = static_cast<u32>(valueLength);
  }
  return true;
}

// The key spec a PRIVATEKEYBLOB names.
u32 PrivateBlobKeySpec(const u8* data, u32 length) {
  // RSA is told by its algorithm alone, elliptic curve keys by the total blob length as well:
  // kCalgEcdsa with 112 bytes gives 3, kCalgEcdh with 160 gives 7. The length must be that of the
  // decrypted blob without padding. 0 means that the blob is not recognised.
  if (length < 8 || data[0] != kBlobTypePrivate || data[1] != kBlobVersion) return 0;
  u32 algId = 0;
  std::memcpy(&algId, data + 4, 4);
  if (algId == kCalgRsaKeyx) return kCapiAtKeyExchange;
  if (algId == kCalgRsaSign) return kCapiAtSignature;
  const u32 base = algId == kCalgEcdsa ? 3 : algId == kCalgEcdh ? 6 : 0;
  if (!base) return 0;
  if (length == 112) return base;
  if (length == 160) return base + 1;
  if (length == 211 || length == 214) return base + 2;
  return 0;
}

// Imports a PRIVATEKEYBLOB, first decrypting it when importKey is given, and may make the result
// the context's cached key. It works on a copy, because decryption happens in place and the
// caller's data must stay unchanged.
bool ImportPrivate(CspContext* context, CspKey* key, CspKey* importKey, u32 session, const u8* data, u32 length,
                   u32 flags) {
  std::vector<u8> copy(data, data + length);
  if (importKey) {
    // An encrypted blob that does not decrypt is no key; a stream cipher
    // (RC4, no block) takes any length.
    u32 decrypted = length - kBlobHeaderLength;
    // Only the part after the header is encrypted. With a block of 16, a payload of 100 bytes is
    // refused. The block length is tested first, because the 0 of a stream cipher must not become
    // a divisor.
    if ((importKey->blockLength && decrypted % importKey->blockLength) ||
        !CspDecryptWithKey(context, importKey, copy.data() + kBlobHeaderLength, &decrypted)) {
      SecureWipe(copy.data(), length);
      return Fail("CSP - Failed to decrypt private data", kNteBadData);
    }
    TraceMessage("CSP - Private data decrypted (%u bytes)", decrypted);
    // Cuts the copy to the decrypted size, since PrivateBlobKeySpec judges elliptic curve blobs by
    // their exact length.
    copy.resize(kBlobHeaderLength + decrypted);
  }
  const u32 keySpec = PrivateBlobKeySpec(copy.data(), static_cast<u32>(copy.size()));
  u8 id[64];
  u32 idLength = sizeof id;
  // The identifier is optional: when none can be made the key is imported without it.
  const bool haveId = keySpec && CspMakeKeyId(context, keySpec, 0, nullptr, id, &idLength);
  u32 handle = 0;
  const bool ok = keySpec && KeyBlobImportPrivate(keySpec, session, context->slotId != 0,
                                                  (flags & kCspCryptExportable) != 0, true, haveId ? id : nullptr,
                                                  haveId ? idLength : 0, copy.data(),
                                                  static_cast<u32>(copy.size()), &handle);
  // Wiped before the result is looked at, so the clear key goes on success and on failure alike.
  SecureWipe(copy.data(), static_cast<u32>(copy.size()));
  if (!ok) return Fail("CSP - Bad private key data", kNteBadData);
  key->object = handle;
  key->keySpec = keySpec;
  CspKeyCache& cache = CspCacheOf(context, keySpec);
  // The new key becomes the cached one of its kind only when the context has a slot and the key
  // was made in the context's own session. The cached certificate is cleared with it, as it
  // belonged to the key held before. ExportKey later recognises a user key by comparing its record
  // with this cached handle.
  if (context->slotId && session == context->session) {
    cache.publicKey = handle;
    cache.session = session;
    cache.certificate = 0;
  }
  return true;
}

}  // namespace

// Picks the session in a fixed order: the record's own, then the cache's, then the context's. The
// cache step serves records from GetUserKey, which do not note where their key was found. It
// applies only while the cache still holds this very object; otherwise its session may have
// nothing to do with the key.
u32 CspKeySession(CspContext* context, const CspKey* key) {
  if (key->session) return key->session;
  if (key->keySpec >= 1 && key->keySpec <= 8) {
    const CspKeyCache& cache = CspCacheOf(context, key->keySpec);
    if (cache.session && cache.publicKey == key->object) return cache.session;
  }
  return context->session;
}

// Opens a session once and keeps it in the context for later calls. No read-write flag is passed,
// so the session is read-only: it can hold session objects but cannot create token objects. A slot
// of 0 counts as no slot, and 0 is returned on failure.
u32 CspEnsureSession(CspContext* context) {
  if (context->session) return context->session;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  const CK_SLOT_ID slot = HelperPkcs11SelectSlot();
  CK_SESSION_HANDLE session = 0;
  if (!functions || !slot || functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return 0;
  context->session = static_cast<u32>(session);
  return context->session;
}

// Hands out a handle for the public key of a key spec; the private key is searched for only when
// an operation needs it, so no login happens here.
bool GetUserKey(u32 context, u32 keySpec, u32* key) {
  CCspApiCall call("GetUserKey");
  if (key) *key = 0;
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  if (!key) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  TraceMessage("CSP - Get %s key", CapiAlgName(keySpec));
  CspContext* ctx = ref.get();
  // A context acquired for a new key set has no user key before one was generated, so the lookup
  // is not even tried.
  if ((ctx->flags & kCryptNewKeySet) && !ctx->keyGenerated)
    return call.Leave(Fail("CSP - Key not generated", kNteNoKey));
  u32 handle = 0;
  CspKey* record = CspNewKey(context, keySpec, &handle);
  if (!record) return call.Leave(Fail("CSP - Failed to create new key", kNteFail));
  u32 session = 0, object = 0;
  if (!CspFindKey(ctx, keySpec, false, &session, &object)) {
    CspDeleteKey(record);
    return call.Leave(Fail("CSP - Key not found", kNteNoKey));
  }
  // The session found is not stored in the record; CspKeySession gets it back from the cache.
  record->object = object;
  *key = handle;
  return call.Leave(true);
}

// Answers most parameters by the two-call rule of PutU32 and PutBytes. The key type is read before
// the parameter is looked at, so a key whose object is gone fails for every parameter.
bool GetKeyParam(u32 context, u32 key, u32 param, u8* data, u32* length, u32 /*flags*/) {
  CCspApiCall call("GetKeyParam");
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  CspKey* record = CspGetKey(key);
  if (!record || record->context != context) return call.Leave(Fail("CSP - Failed to get key", kNteBadKey));
  if (!length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  CspContext* ctx = ref.get();
  const u32 session = CspKeySession(ctx, record);
  u32 type = 0;
  if (!KeyTypeOf(session, record, &type)) return call.Leave(false);
  TraceMessage("CSP - Parameter %s requested (0x%.8X)", CspKeyParamName(param), param);
  const bool block = IsBlockKey(type);
  switch (param) {
    case kCspKpIv:
      // RSA keys and stream ciphers have a block length of 0 and therefore no IV.
      if (!record->blockLength) return call.Leave(Fail(kNteBadType));
      return call.Leave(PutBytes(data, length, record->iv, record->blockLength));
    case kCspKpSalt:
      TraceMessage("CSP - Salt not used");
      *length = 0;
      return call.Leave(true);
    case kCspKpPadding:
      // Padding and mode make sense for block ciphers only; other keys fail with a last error of
      // 0.
      if (!block) return call.Leave(Fail(0));
      return call.Leave(PutU32(data, length, 1));
    case kCspKpMode:
      if (!block) return call.Leave(Fail(0));
      return call.Leave(PutU32(data, length, record->mode));
    case kCspKpModeBits: return call.Leave(PutU32(data, length, 0));
    case kCspKpPermissions:
      TraceMessage("CSP - Permissions 0x%.8X", 4u);
      return call.Leave(PutU32(data, length, 4));
    case kCspKpAlgId: {
      const u32 algId = AlgIdOfKey(type, AttributeLength(session, record->object, CKA_VALUE), false);
      TraceMessage("CSP - Algorithm 0x%.8X", algId);
      return call.Leave(PutU32(data, length, algId));
    }
    case kCspKpBlockLength: {
      // The answer is in bits. A DES block of 8 bytes gives 64; for RSA the modulus counts as the
      // block, so 256 bytes give 2048.
      u32 bits = record->blockLength * 8;
      if (type == CKK_RSA) {
        bits = AttributeLength(session, record->object, CKA_MODULUS) * 8;
        if (!bits) return call.Leave(Fail("CSP - Failed to get modulus size", kNteBadType));
      }
      TraceMessage("CSP - Block size 0x%.8X", bits);
      return call.Leave(PutU32(data, length, bits));
    }
    case kCspKpKeyLength:
    case kCspKpEffectiveKeyLength: {
      if (param == kCspKpEffectiveKeyLength && type != kCkkRc2) return call.Leave(Fail("CSP - Unsupported key parameter", kNteBadType));
      u32 bits = 0;
      if (type == kCkkDes) {
        // DES sizes leave out the parity bit of each byte: 8 bytes hold 56 key bits, and the 24
        // bytes of triple DES hold 168.
        bits = 56;
      } else if (type == kCkkDes3) {
        bits = 168;
      } else if (type == CKK_RSA) {
        bits = AttributeLength(session, record->object, CKA_MODULUS) * 8;
      } else if (type == kCkkRc2 || type == kCkkRc4 || type == kCkkAes) {
        bits = AttributeLength(session, record->object, CKA_VALUE) * 8;
        // A sensitive key does not reveal its value, not even the length; then the length noted in
        // the record is used, so 32 bytes give 256. With neither known the call fails.
        if (!bits) bits = record->keyLength * 8;
        if (!bits) return call.Leave(Fail(kNteFail));
      } else {
        return call.Leave(Fail(0));
      }
      // A length set through SetKeyParam wins, but only for the effective length. An RC2 key of
      // 128 bits with 40 set answers 128 for the key length and 40 here.
      if (param == kCspKpEffectiveKeyLength && record->effectiveKeyLength) bits = record->effectiveKeyLength;
      TraceMessage(param == kCspKpKeyLength ? "CSP - Key size 0x%.8X" : "CSP - Effective key size 0x%.8X", bits);
      return call.Leave(PutU32(data, length, bits));
    }
    case kCspKpCertificate: {
      CBuffer der;
      if (!KeyCertificate(ctx, record, session, &der)) return call.Leave(Fail(kNteBadKey));
      return call.Leave(PutBytes(data, length, der.GetData(), der.GetLength()));
    }
    case kCspKpPinId: return call.Leave(PutU32(data, length, PinId(ctx->slotId)));
    case kCspKpPinInfo: {
      u8 info[kCspPinInfoSize];
      PinInfo(PinId(ctx->slotId), info);
      return call.Leave(PutBytes(data, length, info, sizeof info));
    }
    // SetKeyParam accepts these three numbers, but they cannot be read back.
    case 0x8000:
    case 0x8001:
    case 0x8002: return call.Leave(Fail(0));
    case kCspKpNoNeedPin: {
      CK_OBJECT_HANDLE privateKey = 0;
      // Answers 1 only when the private key is found and is not marked private. A key hidden until
      // login is not found and so counts as needing a PIN.
      const bool noPin = HelperPkcs11FindKeyForObject(session, record->object, true, &privateKey) &&
                         !HelperPkcs11GetBoolAttribute(session, static_cast<u32>(privateKey), CKA_PRIVATE);
      TraceMessage("CSP - Key need PIN: %s", noPin ? "FALSE" : "TRUE");
      return call.Leave(PutU32(data, length, noPin ? 1 : 0));
    }
    default: return call.Leave(Fail("CSP - Unsupported key parameter", kNteBadType));
  }
}

bool SetKeyParam(u32 context, u32 key, u32 param, const u8* data, u32 flags) {
  CCspApiCall call("SetKeyParam");
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  CspKey* record = CspGetKey(key);
  if (!record || record->context != context) return call.Leave(Fail("CSP - Failed to get key", kNteBadKey));
  TraceMessage("CSP - Set parameter %s (0x%.8X) [0x%.8X]", CspKeyParamName(param), param, flags);
  // Only these two parameters may come without data, because their branches never read it.
  if (!data && param != kCspKpSalt && param != 0x8000)
    return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  switch (param) {
    case kCspKpIv:
      // Copies one block at most: 8 bytes for DES, 16 for AES. A key without a block length copies
      // nothing and still succeeds.
      std::memcpy(record->iv, data, std::min<u32>(record->blockLength, sizeof record->iv));
      return call.Leave(true);
    case kCspKpSalt: TraceMessage("CSP - Salt not used"); return call.Leave(true);
    case kCspKpMode: {
      u32 mode = 0;
      std::memcpy(&mode, data, 4);
      if (mode != kCspModeCbc && mode != kCspModeEcb)
        return call.Leave(Fail("CSP - Only CBC and ECB mode supported", kNteBadData));
      record->mode = mode;
      return call.Leave(true);
    }
    case kCspKpSaltEx: {
      u32 saltLength = 0;
      std::memcpy(&saltLength, data, 4);
      // The value starts with the salt's byte count. An empty salt changes nothing and is
      // accepted; a real one is refused, since it would not be used.
      if (saltLength == 0) return call.Leave(true);
      TraceMessage("CSP - Salt not used (%u bytes)", saltLength);
      return call.Leave(Fail(0));
    }
    // Taken as it is, without a check of the range; GetKeyParam gives it back.
    case kCspKpEffectiveKeyLength: std::memcpy(&record->effectiveKeyLength, data, 4); return call.Leave(true);
    case kCspKpCertificate:
      return call.Leave(WriteCertificate(ref.get(), record, CspKeySession(ref.get(), record), data));
    case 0x8000: return call.Leave(true);
    case 0x8001:
    case 0x8002: {
      u32 count = 0;
      const char* text = nullptr;
      std::memcpy(&count, data, 4);
      // The value is a count and, at offset 8, a pointer to text. It goes to the trace alone, cut
      // to 256 characters; the precision in the format makes a terminator unnecessary.
      std::memcpy(&text, data + 8, sizeof text);
      TraceMessage("CSP - Value: '%.*s'", text ? static_cast<int>(std::min<u32>(count, 256)) : 0, text ? text : "");
      return call.Leave(true);
    }
    default: return call.Leave(Fail("CSP - Unsupported key parameter", kNteBadType));
  }
}

// Checks the handles and passes on to the exporter of the blob type. Only simple blobs can be
// wrapped with an export key; public and private ones go out unencrypted and take no flags.
bool ExportKey(u32 context, u32 key, u32 exportKey, u32 blobType, u32 flags, u8* data, u32* length) {
  CCspApiCall call("ExportKey");
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  CspKey* record = CspGetKey(key);
  if (!record || record->context != context) return call.Leave(Fail("CSP - Failed to get key", kNteBadKey));
  CspKey* wrapKey = nullptr;
  if (exportKey) {
    wrapKey = CspGetKey(exportKey);
    if (!wrapKey || wrapKey->context != context) return call.Leave(Fail("CSP - Failed to get export key", kNteBadKey));
  }
  if (!length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  CspContext* ctx = ref.get();
  switch (blobType) {
    case kBlobTypeSimple: return call.Leave(ExportSimple(ctx, record, wrapKey, flags, data, length));
    case kBlobTypePublic:
      if (wrapKey) return call.Leave(Fail("CSP - Only possible to export unencrypted", kNteBadKey));
      if (flags) return call.Leave(Fail("CSP - Bad flags", kNteBadFlags));
      if (!KeyBlobExportPublic(CspKeySession(ctx, record), record->object, record->keySpec, true, data, length)) {
        // This error has to reach the caller unchanged, as it means that the call can be repeated
        // with a larger buffer. Other failures are folded into kNteBadKey.
        if (OsGetLastError() == kNteBufferTooSmall) return call.Leave(false);
        return call.Leave(Fail("CSP - Bad key", kNteBadKey));
      }
      return call.Leave(true);
    case kBlobTypePrivate: {
      u32 session = 0, privateKey = 0;
      const u32 keySpec = record->keySpec;
      // The record stands for the context's user key when it holds the cached public key of its
      // key spec. Only then is the private key searched by key spec, with a login if needed.
      const bool userKey = keySpec >= 1 && keySpec <= 8 && CspCacheOf(ctx, keySpec).publicKey == record->object;
      if (userKey) {
        if (!PrivateKeyForExport(ctx, keySpec, &session, &privateKey)) return call.Leave(false);
      } else {
        // A session pair or an imported key: its own private key.
        session = CspKeySession(ctx, record);
        CK_OBJECT_HANDLE found = 0;
        // Looks in the key's own session for the private key that matches the object, without
        // attempting a login.
        if (!HelperPkcs11FindKeyForObject(session, record->object, true, &found))
          return call.Leave(Fail("CSP - Failed to find private key", kNteBadKey));
        privateKey = static_cast<u32>(found);
      }
      if (wrapKey) return call.Leave(Fail("CSP - Only possible to export unencrypted", kNteBadKey));
      if (flags) return call.Leave(Fail("CSP - Bad flags", kNteBadFlags));
      if (!KeyBlobExportPrivate(session, privateKey, keySpec, data, length)) {
        if (OsGetLastError() == kNteBufferTooSmall) return call.Leave(false);
        return call.Leave(Fail("CSP - Failed to get private key value", kNteBadKeyState));
      }
      return call.Leave(true);
    }
    default: return call.Leave(Fail("CSP - Type not supported by export", kNteBadType));
  }
}

// Creates an empty record, makes sure there is a session and lets the branch of the blob type fill
// the record. Each failing branch sets the last error itself, so the common exit only deletes the
// record. The caller's *key is 0 until everything has succeeded.
bool ImportKey(u32 context, const u8* data, u32 length, u32 importKey, u32 flags, u32* key) {
  CCspApiCall call("ImportKey");
  if (key) *key = 0;
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  CspKey* unwrapKey = nullptr;
  if (importKey) {
    unwrapKey = CspGetKey(importKey);
    if (!unwrapKey || unwrapKey->context != context) return call.Leave(Fail("CSP - Failed to get public key", kNteBadKey));
  }
  if (!key) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  // At least 8 bytes are needed, because the importers read the algorithm at offset 4 without
  // another check.
  if (!data || length <= 7) return call.Leave(Fail("CSP - Bad size of data", kNteBadType));
  if (data[1] != kBlobVersion) return call.Leave(Fail("CSP - Bad blob version", kNteBadVer));
  CspContext* ctx = ref.get();
  u32 handle = 0;
  // The key spec is not known yet. Public and private blobs bring one with them; a secret key
  // keeps 0.
  CspKey* record = CspNewKey(context, 0, &handle);
  if (!record) return call.Leave(Fail("CSP - Failed to create key", kNteFail));
  const u32 session = CspEnsureSession(ctx);
  if (!session) {
    CspDeleteKey(record);
    return call.Leave(Fail("CSP - Failed to open session", kNteFail));
  }
  if (unwrapKey)
    TraceMessage("CSP - Data protected (0x%.8X)", unwrapKey->object);
  else
    TraceMessage("CSP - Data unprotected");
  bool ok = false;
  switch (data[0]) {
    case kBlobTypeSimple:
      TraceMessage("CSP - Import simple key blob");
      ok = ImportSimple(ctx, record, unwrapKey, session, data, length, flags);
      break;
    case kBlobTypePublic: {
      TraceMessage("CSP - Import public key blob");
      if (unwrapKey) {
        // The returned false is not needed here: ok is still false, and the call only sets the
        // last error.
        Fail("CSP - Only possible to import unencrypted", kNteBadKey);
        break;
      }
      if (flags) {
        Fail("CSP - Bad flags", kNteBadFlags);
        break;
      }
      u32 object = 0, keySpec = 0;
      if (!KeyBlobImportPublic(session, true, data, length, &object, &keySpec)) {
        Fail("CSP - Bad public key data", kNteBadData);
        break;
      }
      record->object = object;
      record->keySpec = keySpec;
      u8 id[64];
      u32 idLength = sizeof id;
      // The identifier is made from the imported object, so it can be set only afterwards. This is
      // a best effort: when it fails the key is kept with the identifier it had.
      if (CspMakeKeyId(ctx, keySpec, object, nullptr, id, &idLength)) {
        const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
        CK_ATTRIBUTE attribute{CKA_ID, id, idLength};
        if (functions && functions->C_SetAttributeValue(session, object, &attribute, 1) == CKR_OK)
          TraceMessage("CSP - Updated key id");
      }
      ok = true;
      break;
    }
    case kBlobTypePrivate:
      TraceMessage("CSP - Import private key blob");
      ok = ImportPrivate(ctx, record, unwrapKey, session, data, length, flags);
      break;
    default: TraceMessage("CSP - Unsupported key blob type (%u)", data[0]); Fail(kNteNotSupported);
  }
  if (!ok) {
    CspDeleteKey(record);
    return call.Leave(false);
  }
  TraceMessage("CSP - Key imported 0x%.4X (0x%.4X)", handle, record->object);
  *key = handle;
  return call.Leave(true);
}

// Copies the object and the cipher settings into a new record, so that the mode and IV of either
// key can change without touching the other.
bool DuplicateKey(u32 context, u32 key, u32* /*reserved*/, u32 /*flags*/, u32* newKey) {
  CCspApiCall call("DuplicateKey");
  if (newKey) *newKey = 0;
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  CspKey* record = CspGetKey(key);
  if (!record || record->context != context) return call.Leave(Fail("CSP - Failed to get key", kNteBadKey));
  if (!newKey) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  const u32 session = CspKeySession(ref.get(), record);
  u32 handle = 0;
  CspKey* copy = CspNewKey(context, record->keySpec, &handle);
  if (!copy) return call.Leave(Fail("CSP - Failed to create new key", kNteFail));
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_BBOOL no = 0;
  // The copy is a session object even when the original is stored on the token. DestroyKey on the
  // copy therefore removes the copy and leaves the stored key alone.
  CK_ATTRIBUTE attribute{CKA_TOKEN, &no, 1};
  CK_OBJECT_HANDLE object = 0;
  if (!functions || functions->C_CopyObject(session, record->object, &attribute, 1, &object) != CKR_OK) {
    CspDeleteKey(copy);
    return call.Leave(Fail("CSP - Failed to copy object", kNteInvalidHandle));
  }
  copy->object = static_cast<u32>(object);
  copy->session = record->session;
  // These settings exist only in the record; C_CopyObject knows nothing of them.
  copy->keyLength = record->keyLength;
  copy->effectiveKeyLength = record->effectiveKeyLength;
  copy->mode = record->mode;
  copy->blockLength = record->blockLength;
  std::memcpy(copy->iv, record->iv, sizeof copy->iv);
  *newKey = handle;
  return call.Leave(true);
}

// Releases a handle and destroys its object if that is a session object; a token object stays
// stored. Once the handle is accepted the call succeeds whatever the token answers, so a removed
// token cannot keep records alive.
bool DestroyKey(u32 context, u32 key) {
  CCspApiCall call("DestroyKey");
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  CspKey* record = CspGetKey(key);
  // An unknown handle is no success.
  if (!record || record->context != context) return call.Leave(Fail("CSP - Failed to get key", kNteBadKey));
  const u32 session = CspKeySession(ref.get(), record);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_BBOOL token = 0;
  CK_ATTRIBUTE read{CKA_TOKEN, &token, 1};
  bool failed = false;
  if (!functions || functions->C_GetAttributeValue(session, record->object, &read, 1) != CKR_OK) {
    TraceMessage("CSP - Failed to get token attribute");
    failed = true;
  } else if (!token && functions->C_DestroyObject(session, record->object) != CKR_OK) {
    TraceMessage("CSP - Failed to destroy key");
    failed = true;
  }
  // The order matters here. The session is noted first because CspDeleteKey ends the record, and
  // the record must be gone before the session is let go, or it would still count as a key living
  // there.
  const u32 own = record->session;
  CspDeleteKey(record);
  if (own) CspLetGoKeySession(ref.get(), own);
  if (failed) TraceMessage("CSP - Failure ignored, since key not available");
  return call.Leave(true);
}

// Not offered by this provider: the output handle is cleared and the call always fails, without
// looking at the context.
bool DeriveKey(u32 context, u32 /*algId*/, u32 /*baseHash*/, u32 /*flags*/, u32* key) {
  CCspApiCall call("DeriveKey");
  if (key) *key = 0;
  (void)context;
  return call.Leave(Fail(kNteNotSupported));
}

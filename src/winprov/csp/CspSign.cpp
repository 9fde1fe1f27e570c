#include "winprov/csp/CspSign.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "core/TextHelper.h"
#include "crypto/Ecc.h"
#include "crypto/Rsa.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CapiNames.h"
#include "pki/DerKeyPair.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/ProviderAgent.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspApi.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspHashStore.h"
#include "winprov/csp/CspHashes.h"
#include "winprov/csp/CspKeyLookup.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspLogin.h"

namespace {

constexpr u32 kDigestInfoMax = kDigestMaxLength + 32;

bool Fail(u32 code) {
  OsSetLastError(code);
  return false;
}

bool Fail(const char* line, u32 code) {
  TraceMessage("%s", line);
  return Fail(code);
}

bool KeyType(u32 session, u32 key, u32* type) { return HelperPkcs11ReadKeyType(session, key, type); }

u32 SignKind(const CspHash& hash, u32 keySpec) {
  if (hash.algorithm == kCalgSsl3ShaMd5) return kCspOpSignSsl;
  return CspHashIsRaw(hash) || CapiIsSignatureKeySpec(keySpec) ? kCspOpSignRaw : kCspOpSign;
}

bool SessionLoggedOut(u32 session) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_INFO info{};
  if (!functions || functions->C_GetSessionInfo(session, &info) != CKR_OK) return false;
  return info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION;
}

// The private key as this caller may use it: in a served call a private
// object seen through another connection's login does not count.
bool FindUsablePrivateKey(CspContext* context, u32 keySpec, u32* session, u32* key) {
  if (!CspFindPrivateKey(context, keySpec, session, key)) return false;
  if (CspCallerHoldsLogin(*session) || !HelperPkcs11GetBoolAttribute(*session, *key, CKA_PRIVATE)) return true;
  *key = 0;
  return false;
}

// Step 3 of SignHash: the private key, after a login where needed.
bool PrivateKeyFor(CspContext* context, u32 keySpec, u32 kind, u32* session, u32* key) {
  if (FindUsablePrivateKey(context, keySpec, session, key)) return true;
  bool silentRefused = false;
  u32 publicSession = 0, publicKey = 0;
  if (CspFindKey(context, keySpec, false, &publicSession, &publicKey) &&
      CspLogin(context, publicSession, kind, keySpec, &silentRefused) &&
      FindUsablePrivateKey(context, keySpec, session, key))
    return true;
  TraceMessage("CSP - Failed to get key");
  if (silentRefused) return Fail(kNteSilentContext);
  if (OsGetLastError() != kCspErrorCancelled) OsSetLastError(kNteBadKey);
  return false;
}

// A token without the combined mechanism (SoftHSM2 has no CKM_ECDSA_SHA256,
// many cards hash nothing) gets the value hashed here.
bool TokenHasMechanism(u32 session, CK_MECHANISM_TYPE mechanism) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_INFO sessionInfo{};
  CK_MECHANISM_INFO info{};
  return functions && functions->C_GetSessionInfo(session, &sessionInfo) == CKR_OK &&
         functions->C_GetMechanismInfo(sessionInfo.slotID, mechanism, &info) == CKR_OK;
}

// What the token signs where it does not hash: the DigestInfo of the
// hash's value for RSA, the bare value with CRYPT_NOHASHOID or for EC.
bool ValueData(u32 flags, const CspHash& hash, u32 type, CBuffer* data) {
  u8 value[kDigestMaxLength];
  u32 n = sizeof value;
  if (!CspHashValue(hash, value, &n)) return false;
  bool ok = false;
  if (type == CKK_EC || (flags & kCspCryptNoHashOid)) {
    ok = data->SetData(value, n) == CKR_OK;
  } else {
    u8 info[kDigestInfoMax];
    u32 infoLength = sizeof info;
    ok = HelperPkcs11BuildDigestInfo(hash.digest, value, n, info, &infoLength) &&
         data->SetData(info, infoLength) == CKR_OK;
    SecureWipe(info, sizeof info);
  }
  SecureWipe(value, sizeof value);
  return ok;
}

// The check in software over the public key's values, for a key object
// the token will not verify with.
bool VerifyInSoftware(u32 session, u32 key, u32 type, const CBuffer& data, const u8* signature, u32 length) {
  u8* der = nullptr;
  u32 derLength = 0;
  if (!HelperPkcs11EncodePublicKey(session, key, true, &der, &derLength)) return false;
  CDerKeyPair pair;
  bool ok = pair.Load(der, derLength) == kDerOk;
  if (ok && type == CKK_RSA) {
    RsaKey rsa;
    RsaKeyInit(&rsa);
    ok = RsaKeySetPublic(&rsa, pair.modulus.value.data, pair.modulus.value.length, pair.publicExp.value.data,
                         pair.publicExp.value.length) &&
         RsaVerifyPkcs1(&rsa, data.GetData(), data.GetLength(), signature, length);
    RsaKeyFree(&rsa);
  } else if (ok && type == CKK_EC) {
    EccCurveParams* curve = pair.curve.der ? EccFindCurveByOid(pair.curve.der, pair.curve.length) : nullptr;
    ok = curve && length == 2 * curve->bytes && pair.pointX.length == curve->bytes &&
         pair.pointY.length == curve->bytes &&
         EcdsaVerify(signature, pair.pointX.data, pair.pointY.data, data.GetData(), data.GetLength(), curve);
    if (curve) EccFreeCurve(curve);
  } else {
    ok = false;
  }
  std::free(der);
  return ok;
}

// A signature (big-endian) of the prepared data, checked on the token. A
// card's public key takes its usage from its certificate, so a
// key-encipherment certificate leaves it without CKA_VERIFY while its
// private key signs: the token refuses and the check runs in software over
// the hash's value.
CK_RV CheckSignature(u32 flags, const CspHash& hash, u32 session, u32 key, u32 mechanism, const CBuffer& data,
                     const u8* signature, u32 length) {
  CK_MECHANISM m{mechanism, nullptr, 0};
  const CK_RV rv = HelperPkcs11VerifyData(session, key, &m, data.GetData(), data.GetLength(), signature, length);
  if (rv != CKR_KEY_FUNCTION_NOT_PERMITTED) return rv;
  u32 type = 0;
  CBuffer value;
  if (!KeyType(session, key, &type) || !ValueData(flags, hash, type, &value)) return CKR_FUNCTION_FAILED;
  return VerifyInSoftware(session, key, type, value, signature, length) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

void SelfCheck(u32 flags, const CspHash& hash, u32 session, u32 publicKey, u32 mechanism, const CBuffer& data,
               const u8* signature, u32 length) {
  if (CheckSignature(flags, hash, session, publicKey, mechanism, data, signature, length) == CKR_OK)
    TraceMessage("CSP - Signature verification successful");
  else
    TraceMessage("CSP - WARNING: Signature verification failed");
}

void ReportSignature(const CspContext* context, u32 session, const CBuffer& certificate, const CBuffer& data,
                     u32 length) {
  if (!context->certificate || !certificate.GetLength()) return;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_INFO info{};
  const u32 slot = functions && functions->C_GetSessionInfo(session, &info) == CKR_OK ? info.slotID : 0;
  WinprovNetControlOnSignature(slot, certificate.GetData(), certificate.GetLength(), data.GetData(),
                               data.GetLength(), length);
}

// CspPrepareSignData with the key's type known.
bool PrepareSignData(u32 flags, CspHash* hash, u32 session, u32 type, u32* mechanism, CBuffer* data) {
  if (!hash || (type != CKK_RSA && type != CKK_EC)) return false;
  const bool bare = (flags & kCspCryptNoHashOid) != 0;
  const CK_MECHANISM_TYPE combined = hash->digest ? HelperPkcs11GetSignMechanism(type, hash->digest) : 0;
  if (CspHashIsRaw(*hash) && combined && !bare && TokenHasMechanism(session, combined)) {
    *mechanism = static_cast<u32>(combined);
    return data->Assign(hash->data) == CKR_OK;
  }
  if (!hash->valueSet && !CspHashFinish(hash)) return false;
  *mechanism = static_cast<u32>(HelperPkcs11GetSignMechanism(type, 0));
  return ValueData(flags, *hash, type, data);
}

}  // namespace

bool CspPrepareSignData(u32 flags, CspHash* hash, u32 session, u32 key, u32* mechanism, CBuffer* data) {
  u32 type = 0;
  return KeyType(session, key, &type) && PrepareSignData(flags, hash, session, type, mechanism, data);
}

bool SignHash(u32 context, u32 hash, u32 keySpec, const char16_t* /*description*/, u32 flags, u8* signature,
              u32* length) {
  CCspApiCall call("SignHash");
  const CspSettings* settings = CspGetSettings();
  if (!settings) return call.Leave(Fail(kNteInternalError));
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  CspHash* record = CspGetContextHash(context, hash);
  if (!record) return call.Leave(Fail("CSP - Failed to get hash", kNteBadHash));
  if (flags & ~kCspCryptNoHashOid) {
    TraceMessage("CSP - Unsupported flag 0x%X", flags);
    return call.Leave(Fail(kNteBadFlags));
  }
  if (!length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  CspContext* ctx = ref.get();
  u32 publicSession = 0, publicKey = 0;
  if (!CspFindKey(ctx, keySpec, false, &publicSession, &publicKey))
    return call.Leave(Fail("CSP - Failed to get public key", kNteBadKey));
  u32 session = publicSession, privateKey = 0;
  if (signature) {
    CK_SESSION_INFO info{};
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    // A virtual smart card asks for its PIN for each signature.
    if (functions && functions->C_GetSessionInfo(publicSession, &info) == CKR_OK &&
        HelperPkcs11IsVscSlot(info.slotID) && CapiIsSignatureKeySpec(keySpec) &&
        CspStoredPin(ctx, keySpec, true).empty())
      functions->C_Logout(publicSession);
    if (!PrivateKeyFor(ctx, keySpec, SignKind(*record, keySpec), &session, &privateKey)) return call.Leave(false);
  }
  u32 size = 0;
  u32 type = 0;
  if (!CspPublicKeyShape(ctx, keySpec, publicSession, publicKey, &type, &size))
    return call.Leave(Fail("CSP - Failed to get signature size from key", kNteFail));
  if (!signature) {
    *length = size;
    return call.Leave(true);
  }
  if (*length < size) {
    TraceMessage("CSP - Buffer too small, %u bytes needed", size);
    *length = size;
    return call.Leave(Fail(kNteBufferTooSmall));
  }
  u32 mechanism = 0;
  CBuffer data;
  // The private key is of the public key's type: the pair shares its CKA_ID.
  if (!PrepareSignData(flags, record, session, type, &mechanism, &data))
    return call.Leave(Fail("CSP - Failed to get data to be signed", kNteFail));
  CBuffer certificate;
  CspKeyCertificate(ctx, keySpec, &certificate);
  CK_MECHANISM m{mechanism, nullptr, 0};
  u32 produced = *length;
  if (HelperPkcs11SignDataReport(certificate.GetData(), certificate.GetLength(), session, privateKey, &m,
                                 data.GetData(), data.GetLength(), signature, &produced) != CKR_OK)
    return call.Leave(Fail("CSP - Failed to sign", kNteFail));
  if (settings->verifySignature)
    SelfCheck(flags, *record, publicSession, publicKey, mechanism, data, signature, produced);
  if (type == CKK_RSA) ReverseBytes(signature, produced);
  *length = produced;
  if (!CspStoredPin(ctx, keySpec, false).empty() && SessionLoggedOut(session)) {
    TraceMessage("CSP - Session logged out, so automatic clear of PIN");
    CspClearPin(ctx, keySpec);
  }
  ReportSignature(ctx, session, certificate, data, produced);
  return call.Leave(true);
}

bool VerifySignature(u32 context, u32 hash, const u8* signature, u32 length, u32 publicKey,
                     const char16_t* /*description*/, u32 flags) {
  CCspApiCall call("VerifySignature");
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  CspKey* key = CspGetKey(publicKey);
  if (!key || key->context != context) return call.Leave(Fail("CSP - Failed to get key", kNteBadKey));
  CspHash* record = CspGetContextHash(context, hash);
  if (!record) return call.Leave(Fail("CSP - Failed to get hash2", kNteBadHash));
  if (flags >= 2) {
    TraceMessage("CSP - Unsupported flag 0x%X", flags);
    return call.Leave(Fail(kNteBadFlags));
  }
  if (!signature && length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  const u32 session = ref->session;
  u32 mechanism = 0;
  CBuffer data;
  if (!CspPrepareSignData(flags, record, session, key->object, &mechanism, &data))
    return call.Leave(Fail("CSP - Failed to get data to be signed", kNteFail));
  CBuffer copy;
  if (copy.SetData(signature, length) != CKR_OK) return call.Leave(Fail("CSP - Failed to copy signature", kNteFail));
  u32 type = 0;
  if (KeyType(session, key->object, &type) && type == CKK_RSA) ReverseBytes(copy.GetData(), copy.GetLength());
  if (CheckSignature(flags, *record, session, key->object, mechanism, data, copy.GetData(), copy.GetLength()) !=
      CKR_OK)
    return call.Leave(Fail("CSP - Failed to verify", kNteFail));
  return call.Leave(true);
}

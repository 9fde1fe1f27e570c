#include "winprov/ksp/KspCrypto.h"

#include <cstring>

#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ProviderAgent.h"
#include "winprov/ksp/KspCall.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspKeyAccess.h"
#include "winprov/ksp/KspMechanism.h"
#include "winprov/ksp/KspProvider.h"

namespace {

constexpr u32 kSignFlags = kKspSilentFlag | kKspPadPss | kKspPadPkcs1;
constexpr u32 kCipherFlags = kKspSilentFlag | kKspNoPadding | kKspPadPkcs1 | kKspPadOaep;

// The provider (with the event check) and the key of an operation.
bool Lookup(KspHandle providerHandle, KspHandle keyHandle, KspProvider** provider, KspKey** key) {
  *provider = KspGetProvider(providerHandle, nullptr, true);
  *key = *provider ? static_cast<KspKey*>(KspLookupHandle(keyHandle, kKspKeyKind)) : nullptr;
  return *key != nullptr;
}

// The status of a failed token operation: a key that may not do it is
// refused, anything else is bad data.
u32 Failure(CK_RV rv, u32 otherwise) { return rv == CKR_KEY_FUNCTION_NOT_PERMITTED ? kNtePerm : otherwise; }

u32 BlockLength(KspKey* key, u32* length) {
  return KspGetPropertyU32(key, u"Block Length", length) ? 0 : kNteInvalidParameter;
}

u32 DoSignHash(KspHandle providerHandle, KspHandle keyHandle, const void* padding, const u8* hash, u32 hashLength,
               u8* signature, u32 signatureLength, u32* result, u32 flags) {
  KspTracePadding(flags);
  TraceHex("KSP - Hash value", hash, hash ? hashLength : 0);
  KspProvider* provider = nullptr;
  KspKey* key = nullptr;
  if (!Lookup(providerHandle, keyHandle, &provider, &key)) return kNteInvalidHandle;
  if (!(key->usage & kKspAllowSigning)) return kNtePerm;
  if (flags & ~kSignFlags) return kNteBadFlags;
  if (!result || (!hash && hashLength)) return kNteInvalidParameter;
  u32 size = 0;
  if (const u32 rv = BlockLength(key, &size); rv != 0) return rv;
  if (KspKindIsEc(key->kind)) size *= 2;
  *result = size;
  if (!signature) return 0;
  if (signatureLength < size) return kNteBufferTooSmall;
  KspSignPlan plan;
  if (const u32 rv = KspSignMechanism(key->kind, padding, flags, hash, hashLength, &plan); rv != 0) return rv;
  u32 session = 0, object = 0;
  if (const u32 rv = KspGetKeyObject(provider, key, true, KspSilent(provider, key, flags), &session, &object);
      rv != 0) {
    return rv;
  }
  KspProperty* certificate = nullptr;
  KspFindProperty(key, u"SmartCardKeyCertificate", &certificate);
  const u8* der = certificate ? certificate->value.data() : nullptr;
  const u32 derLength = certificate ? static_cast<u32>(certificate->value.size()) : 0;
  const u8* data = plan.prepared ? plan.data.data() : hash;
  const u32 dataLength = plan.prepared ? static_cast<u32>(plan.data.size()) : hashLength;
  CK_MECHANISM mechanism = plan.mechanism.Get();
  u32 length = signatureLength;
  const CK_RV rv = HelperPkcs11SignDataReport(der, derLength, session, object, &mechanism, data, dataLength,
                                              signature, &length);
  if (rv != CKR_OK) return Failure(rv, kNteBadData);
  *result = length;
  if (der) WinprovNetControlOnSignature(key->slotId, der, derLength, data, dataLength, length);
  return 0;
}

u32 DoVerifySignature(KspHandle providerHandle, KspHandle keyHandle, const void* padding, const u8* hash,
                      u32 hashLength, const u8* signature, u32 signatureLength, u32 flags) {
  KspTracePadding(flags);
  KspProvider* provider = nullptr;
  KspKey* key = nullptr;
  if (!Lookup(providerHandle, keyHandle, &provider, &key)) return kNteInvalidHandle;
  if (!(key->usage & kKspAllowSigning)) return kNtePerm;
  if (flags & ~kSignFlags) return kNteBadFlags;
  if ((!hash && hashLength) || !signature) return kNteInvalidParameter;
  KspSignPlan plan;
  if (const u32 rv = KspSignMechanism(key->kind, padding, flags, hash, hashLength, &plan); rv != 0) return rv;
  u32 session = 0, object = 0;
  if (const u32 rv = KspGetKeyObject(provider, key, false, KspSilent(provider, key, flags), &session, &object);
      rv != 0) {
    return rv;
  }
  const u8* data = plan.prepared ? plan.data.data() : hash;
  const u32 dataLength = plan.prepared ? static_cast<u32>(plan.data.size()) : hashLength;
  CK_MECHANISM mechanism = plan.mechanism.Get();
  if (HelperPkcs11VerifyData(session, object, &mechanism, data, dataLength, signature, signatureLength) != CKR_OK)
    return kNteBadSignature;
  return 0;
}

// What Decrypt (with the private key) and Encrypt (with the public one)
// have in common up to the token operation.
struct CipherPlan {
  KspKey* key = nullptr;
  Pkcs11CmsMechanism cipher;
  u32 session = 0;
  u32 object = 0;
  bool sizeOnly = false;  // the caller asked for the output size
};

u32 PrepareCipher(bool decrypt, KspHandle providerHandle, KspHandle keyHandle, const u8* input, u32 inputLength,
                  const void* padding, const u8* output, u32 outputLength, u32* result, u32 flags,
                  CipherPlan* plan) {
  KspProvider* provider = nullptr;
  if (!Lookup(providerHandle, keyHandle, &provider, &plan->key)) return kNteInvalidHandle;
  KspKey* key = plan->key;
  if (!(key->usage & kKspAllowDecrypt)) return kNtePerm;
  if (flags & ~kCipherFlags) return kNteBadFlags;
  if (!result || (!input && inputLength)) return kNteInvalidParameter;
  u32 block = 0;
  if (const u32 rv = BlockLength(key, &block); rv != 0) return rv;
  // A cipher text fills the block; a plain text may be shorter.
  if (decrypt ? inputLength != block : inputLength > block) return kNteBadData;
  *result = block;
  if (!output) {
    plan->sizeOnly = true;
    return 0;
  }
  if (outputLength < block) return kNteBufferTooSmall;
  if (const u32 rv = KspCipherMechanism(padding, flags, &plan->cipher); rv != 0) return rv;
  return KspGetKeyObject(provider, key, decrypt, KspSilent(provider, key, flags), &plan->session, &plan->object);
}

u32 DoDecrypt(KspHandle providerHandle, KspHandle keyHandle, const u8* input, u32 inputLength, const void* padding,
              u8* output, u32 outputLength, u32* result, u32 flags) {
  KspTracePadding(flags);
  TraceHex("KSP - Encrypted data", input, input ? inputLength : 0);
  CipherPlan plan;
  if (const u32 rv = PrepareCipher(true, providerHandle, keyHandle, input, inputLength, padding, output,
                                   outputLength, result, flags, &plan);
      rv != 0 || plan.sizeOnly) {
    return rv;
  }
  // Only a key meant for decryption decrypts.
  if (!HelperPkcs11GetBoolAttribute(plan.session, plan.object, CKA_DECRYPT)) return kNtePerm;
  std::memmove(output, input, inputLength);
  CK_MECHANISM mechanism = plan.cipher.Get();
  u32 length = inputLength;
  const CK_RV rv = HelperPkcs11DecryptKey(plan.session, plan.object, &mechanism, output, &length);
  if (rv != CKR_OK) return Failure(rv, kNteBadData);
  *result = length;
  return 0;
}

u32 DoEncrypt(KspHandle providerHandle, KspHandle keyHandle, const u8* input, u32 inputLength, const void* padding,
              u8* output, u32 outputLength, u32* result, u32 flags) {
  KspTracePadding(flags);
  CipherPlan plan;
  if (const u32 rv = PrepareCipher(false, providerHandle, keyHandle, input, inputLength, padding, output,
                                   outputLength, result, flags, &plan);
      rv != 0 || plan.sizeOnly) {
    return rv;
  }
  std::memmove(output, input, inputLength);
  CK_MECHANISM mechanism = plan.cipher.Get();
  u32 length = outputLength;
  const CK_RV rv = HelperPkcs11EncryptOrWrap(plan.session, plan.object, &mechanism, output, inputLength, &length);
  if (rv != CKR_OK) return Failure(rv, kNteBadData);
  *result = length;
  TraceHex("KSP - Encrypted data", output, length);
  return 0;
}

}  // namespace

namespace kspop {

u32 SignHash(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
             u8* signature, u32 signatureLength, u32* result, u32 flags) {
  return KspRun("SignHash", [&] {
    return DoSignHash(provider, key, padding, hash, hashLength, signature, signatureLength, result, flags);
  });
}

u32 VerifySignature(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
                    const u8* signature, u32 signatureLength, u32 flags) {
  return KspRun("VerifySignature", [&] {
    return DoVerifySignature(provider, key, padding, hash, hashLength, signature, signatureLength, flags);
  });
}

u32 Decrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
            u32 outputLength, u32* result, u32 flags) {
  return KspRun("Decrypt", [&] {
    return DoDecrypt(provider, key, input, inputLength, padding, output, outputLength, result, flags);
  });
}

u32 Encrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
            u32 outputLength, u32* result, u32 flags) {
  return KspRun("Encrypt", [&] {
    return DoEncrypt(provider, key, input, inputLength, padding, output, outputLength, result, flags);
  });
}

}  // namespace kspop

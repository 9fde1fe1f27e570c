#include "winprov/csp/CspEncryption.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pki/CapiNames.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspApi.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspGenKey.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspKeys.h"
#include "winprov/csp/CspLogin.h"

namespace {

constexpr u32 kCkkRc2 = 0x11, kCkkRc4 = 0x12, kCkkDes = 0x13, kCkkDes2 = 0x14, kCkkDes3 = 0x15, kCkkAes = 0x1F;
constexpr u32 kParamRoom = 32;

bool Fail(u32 code) {
  OsSetLastError(code);
  return false;
}

bool Fail(const char* line, u32 code) {
  TraceMessage("%s", line);
  return Fail(code);
}

void PutLe32(u8* p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

// The key record of the context, its session and its class and type.
struct KeyUse {
  CspKey* key = nullptr;
  u32 session = 0;
  u32 keyClass = 0;
  u32 keyType = 0;
};

bool ReadClassAndType(u32 session, u32 object, u32* keyClass, u32* keyType) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_OBJECT_CLASS objectClass = 0;
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE read[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_KEY_TYPE, &type, sizeof type}};
  if (!functions || functions->C_GetAttributeValue(session, object, read, 2) != CKR_OK) return false;
  *keyClass = objectClass;
  *keyType = type;
  return true;
}

// The steps every call begins with; the code for a key whose class and
// type cannot be read differs between the two operations.
bool FindKeyUse(CspContext* context, u32 handle, u32 contextHandle, u32 unreadable, KeyUse* use) {
  use->key = CspGetKey(handle);
  if (!use->key || use->key->context != contextHandle) return Fail("CSP - Failed to get key", kNteBadKey);
  use->session = CspKeySession(context, use->key);
  if (!ReadClassAndType(use->session, use->key->object, &use->keyClass, &use->keyType))
    return Fail("CSP - Failed to get key class and type", unreadable);
  if (use->keyClass != CKO_PUBLIC_KEY && use->keyClass != CKO_SECRET_KEY)
    return Fail("CSP - Key handle not valid", kNteInvalidHandle);
  return true;
}

u32 LoginKeySpec(const CspKey* key) { return key->keySpec >= 1 && key->keySpec <= 8 ? key->keySpec : kCapiAtKeyExchange; }

// The private key with the public key's CKA_ID, after a login for the
// operation where needed. An object seen through another connection's
// login does not count.
bool PrivateKeyOf(CspContext* context, const KeyUse& use, u32 kind, u32* privateKey) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    CK_OBJECT_HANDLE found = 0;
    if (HelperPkcs11FindKeyForObject(use.session, use.key->object, true, &found) &&
        (CspCallerHoldsLogin(use.session) ||
         !HelperPkcs11GetBoolAttribute(use.session, static_cast<u32>(found), CKA_PRIVATE))) {
      *privateKey = static_cast<u32>(found);
      return true;
    }
    if (attempt) break;
    bool silentRefused = false;
    if (!CspLogin(context, use.session, kind, LoginKeySpec(use.key), &silentRefused)) {
      TraceMessage("CSP - Failed to find corresponding private key");
      if (silentRefused) return Fail(kNteSilentContext);
      if (OsGetLastError() != kCspErrorCancelled) OsSetLastError(kNteBadKey);
      return false;
    }
  }
  return Fail("CSP - Failed to find corresponding private key", kNteBadKey);
}

// CKM_RSA_PKCS_OAEP with SHA-1 and MGF1 with SHA-1, no label.
void OaepParameter(u8 param[kOaepParameterSize]) {
  std::memset(param, 0, kOaepParameterSize);
  PutLe32(param, CKM_SHA_1);
  PutLe32(param + 4, CKG_MGF1_SHA1);
  PutLe32(param + 8, CKZ_DATA_SPECIFIED);
}

bool DecryptRsa(CspContext* context, const KeyUse& use, u32 hash, bool final, u32 flags, u8* data, u32* length) {
  if (use.keyType != CKK_RSA) return Fail("CSP - Only RSA supported", kNteBadKey);
  if (hash) return Fail("CSP - Multioperation not supported", kNteInvalidParameter);
  if (!final) return Fail("CSP - Multipart operation not supported", kNteInvalidParameter);
  if (!data || !*length) return Fail("CSP - Invalid parameter", kNteInvalidParameter);
  u8 param[kOaepParameterSize];
  OaepParameter(param);
  const bool oaep = (flags & kCspCryptOaep) != 0;
  CK_MECHANISM mechanism{oaep ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, oaep ? param : nullptr,
                         oaep ? kOaepParameterSize : 0};
  u32 privateKey = 0;
  if (!PrivateKeyOf(context, use, kCspOpDecrypt, &privateKey)) return false;
  // CryptoAPI gives the cipher text little-endian; the caller's bytes stay
  // as they were unless the decryption succeeds.
  std::vector<u8> work(data, data + *length);
  std::reverse(work.begin(), work.end());
  u32 plainLength = *length;
  const CK_RV rv = HelperPkcs11DecryptKey(use.session, privateKey, &mechanism, work.data(), &plainLength);
  if (rv != CKR_OK) {
    SecureWipe(work.data(), static_cast<u32>(work.size()));
    return Fail("CSP - Failed to decrypt value", kNteFail);
  }
  std::memcpy(data, work.data(), plainLength);
  SecureWipe(work.data(), static_cast<u32>(work.size()));
  *length = plainLength;
  return true;
}

bool EncryptRsa(const KeyUse& use, bool final, u32 flags, u8* data, u32* length, u32 bufferLength) {
  if (!final) return Fail("CSP - Multipart operation not supported", kNteInvalidParameter);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_BBOOL encrypt = 0;
  CK_ULONG bits = 0;
  CK_ATTRIBUTE read[] = {{CKA_ENCRYPT, &encrypt, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
  if (!functions || functions->C_GetAttributeValue(use.session, use.key->object, read, 2) != CKR_OK || !bits)
    return Fail("CSP - Failed to get CKA_ENCRYPT and CKA_MODULUS_BITS", kNteInvalidParameter);
  const u32 modulusLength = (bits + 7) / 8;
  if (*length > modulusLength) {
    TraceMessage("CSP - Input buffer too big (%u > %u)", *length, modulusLength);
    return Fail(kNteBadData);
  }
  if (!data) {
    *length = modulusLength;
    return true;
  }
  if (bufferLength < modulusLength) {
    TraceMessage("CSP - Output buffer too small (%u < %u)", bufferLength, modulusLength);
    *length = modulusLength;
    return Fail(kNteBadLen);
  }
  // No detour round the key's usage: a key that may not encrypt encrypts
  // nothing.
  if (!encrypt) return Fail("CSP - Key not allowed to encrypt", kNteBadKey);
  u8 param[kOaepParameterSize];
  OaepParameter(param);
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  if (*length == modulusLength) {
    mechanism.mechanism = CKM_RSA_X_509;
  } else if (flags & kCspCryptOaep) {
    mechanism = CK_MECHANISM{CKM_RSA_PKCS_OAEP, param, kOaepParameterSize};
  }
  u32 produced = bufferLength;
  const CK_RV rv = HelperPkcs11EncryptOrWrap(use.session, use.key->object, &mechanism, data, *length, &produced);
  if (rv == CKR_KEY_FUNCTION_NOT_PERMITTED) return Fail("CSP - Key not allowed to encrypt", kNteBadKey);
  if (rv != CKR_OK) return Fail("CSP - Failed to encrypt", kNteFail);
  std::reverse(data, data + produced);
  *length = produced;
  return true;
}

// The length of the shared secret: the curve's field in bytes.
u32 SecretLength(const KeyUse& use) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  u8 params[64];
  CK_ATTRIBUTE read{CKA_EC_PARAMS, params, sizeof params};
  u32 bits = 0;
  if (!functions || functions->C_GetAttributeValue(use.session, use.key->object, &read, 1) != CKR_OK ||
      !EccGetCurveBitsByOid(params, static_cast<u32>(read.ulValueLen), &bits))
    return 0;
  return (bits + 7) / 8;
}

bool EncryptEcdh(CspContext* context, const KeyUse& use, bool final, u8* data, u32* length, u32 bufferLength) {
  if (!final) return Fail("CSP - Multipart operation not supported", kNteInvalidParameter);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_BBOOL derive = 0;
  CK_ATTRIBUTE read{CKA_DERIVE, &derive, 1};
  if (!functions || functions->C_GetAttributeValue(use.session, use.key->object, &read, 1) != CKR_OK)
    return Fail("CSP - Failed to get CKA_ENCRYPT", kNteInvalidParameter);
  if (!derive) return Fail("CSP - Derive key not allowed", kNteBadKey);
  if (!data) return true;
  if (bufferLength < *length) {
    TraceMessage("CSP - Output buffer too small (%u < %u)", bufferLength, *length);
    return Fail(kNteBadLen);
  }
  const u32 secretLength = SecretLength(use);
  if (!secretLength || !*length) return Fail("CSP - Failed to derive key", kNteBadKey);
  u32 privateKey = 0;
  if (!PrivateKeyOf(context, use, kCspOpDerive, &privateKey)) return false;
  std::vector<u8> secret(secretLength);
  u32 produced = secretLength;
  const CK_RV rv = HelperPkcs11DeriveEcdh(use.session, CKM_ECDH1_DERIVE, privateKey, 0, data, *length, nullptr, 0,
                                          secret.data(), &produced);
  if (rv != CKR_OK || produced > bufferLength) {
    SecureWipe(secret.data(), secretLength);
    return Fail("CSP - Failed to derive key", kNteBadKey);
  }
  std::memcpy(data, secret.data(), produced);
  SecureWipe(secret.data(), secretLength);
  // The caller learns how much of its buffer is the secret.
  *length = produced;
  return true;
}

// The CBC mechanisms with padding lie 3 above those without.
constexpr u32 kPadStep = 3;
bool IsPadded(u32 mechanism) {
  return mechanism == CKM_RC2_CBC_PAD || mechanism == CKM_DES_CBC_PAD || mechanism == CKM_DES3_CBC_PAD ||
         mechanism == CKM_AES_CBC_PAD;
}

// The PKCS#7 padding of the last block; false when it is none.
bool RemovePadding(const u8* data, u32* length, u32 block) {
  if (!block || *length < block || *length % block) return false;
  const u8 pad = data[*length - 1];
  if (pad == 0 || pad > block) return false;
  u8 differ = 0;
  for (u32 i = 0; i < pad; ++i) differ |= static_cast<u8>(data[*length - 1 - i] ^ pad);
  if (differ) return false;
  *length -= pad;
  return true;
}

// The mechanism of a secret key, as CK_MECHANISM over the parameter bytes.
bool SecretMechanism(const KeyUse& use, CK_MECHANISM* mechanism, u8* param) {
  u32 type = 0, length = kParamRoom;
  if (!CspCipherMechanism(*use.key, use.keyType, &type, param, &length)) return false;
  *mechanism = CK_MECHANISM{type, length ? param : nullptr, length};
  return true;
}

bool DecryptSecret(const KeyUse& use, CspContext* context, u32 hash, bool final, u8* data, u32* length) {
  CK_MECHANISM mechanism{};
  u8 param[kParamRoom];
  if (!SecretMechanism(use, &mechanism, param)) return Fail("CSP - Failed to initialize mechanism", kNteFail);
  if (hash) return Fail("CSP - Multioperation not supported", kNteFail);
  if (!data && *length) return Fail("CSP - Invalid parameter", kNteInvalidParameter);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  bool& open = context->decryptionOpen;
  bool& unpadded = context->decryptionUnpadded;
  if (!open) {
    // A padded cipher keeps back its last block until the end, so the end
    // could give more than its call brings: over several calls the blocks
    // go unpadded and the padding comes off here.
    unpadded = !final && IsPadded(mechanism.mechanism);
    if (unpadded) mechanism.mechanism -= kPadStep;
    if (!functions || functions->C_DecryptInit(use.session, &mechanism, use.key->object) != CKR_OK)
      return Fail("CSP - Failed to initialize decrypt", kNteFail);
    open = true;
  }
  TraceMessage("CSP - Decrypt %u bytes %s", final ? *length + use.key->blockLength : *length, final ? "(final)" : "");
  if (!data) return true;
  // The token keeps back the last block of a padded cipher until the end:
  // the result of the final call may be longer than its input.
  const u32 inputLength = *length;
  std::vector<u8> input(data, data + inputLength);
  std::vector<u8> output(inputLength + 2 * kParamRoom);
  u32 produced = static_cast<u32>(output.size());
  CK_RV rv = HelperPkcs11DecryptChunked(use.session, final, input.data(), inputLength, output.data(), &produced);
  SecureWipe(input.data(), inputLength);
  if (rv == CKR_OK && final && inputLength && unpadded && !RemovePadding(output.data(), &produced, use.key->blockLength))
    rv = CKR_ENCRYPTED_DATA_INVALID;
  if (rv != CKR_OK || produced > inputLength) {
    // The token ended the operation with its failure.
    open = false;
    SecureWipe(output.data(), static_cast<u32>(output.size()));
    if (rv == CKR_OK) {
      TraceMessage("CSP - Output buffer too small (%u < %u)", inputLength, produced);
      return Fail(kNteBadLen);
    }
    return Fail("CSP - Failed to decrypt", kNteFail);
  }
  std::memcpy(data, output.data(), produced);
  SecureWipe(output.data(), static_cast<u32>(output.size()));
  TraceMessage("CSP - Decrypted %u bytes", produced);
  *length = produced;
  if (final && inputLength) open = false;
  return true;
}

bool EncryptSecret(const KeyUse& use, CspContext* context, bool final, u8* data, u32* length, u32 bufferLength) {
  CK_MECHANISM mechanism{};
  u8 param[kParamRoom];
  if (!SecretMechanism(use, &mechanism, param)) return Fail("CSP - Failed to initialize mechanismanism", kNteFail);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  bool& open = context->encryptionOpen;
  if (!open) {
    if (!functions || functions->C_EncryptInit(use.session, &mechanism, use.key->object) != CKR_OK)
      return Fail("CSP - Failed to initialize encrypt", kNteFail);
    open = true;
  }
  const u32 inputLength = *length;
  // What the result needs, asked without giving the data away.
  u32 needed = 0;
  std::vector<u8> input(data ? data : nullptr, data ? data + inputLength : nullptr);
  if (!data) input.assign(inputLength, 0);
  if (HelperPkcs11EncryptChunked(use.session, final, input.data(), inputLength, nullptr, &needed) != CKR_OK) {
    open = false;
    SecureWipe(input.data(), static_cast<u32>(input.size()));
    return Fail("CSP - Failed to encrypt", kNteFail);
  }
  if (!data || needed > bufferLength) {
    SecureWipe(input.data(), static_cast<u32>(input.size()));
    *length = needed;
    if (!data) return true;
    TraceMessage("CSP - Buffer too small, %u bytes needed", needed);
    return Fail(kNteBufferTooSmall);
  }
  u32 produced = bufferLength;
  const CK_RV rv = HelperPkcs11EncryptChunked(use.session, final, input.data(), inputLength, data, &produced);
  SecureWipe(input.data(), static_cast<u32>(input.size()));
  if (rv != CKR_OK) {
    open = false;
    return Fail("CSP - Failed to encrypt", kNteFail);
  }
  *length = produced;
  if (final && inputLength) open = false;
  return true;
}

// An encrypted PRIVATEKEYBLOB: one final decryption outside any open one.
bool DecryptBlob(CspContext* context, CspKey* key, u8* data, u32* length) {
  if (!context || !key || !data || !length || context->decryptionOpen) return false;
  KeyUse use;
  use.key = key;
  use.session = CspKeySession(context, key);
  if (!ReadClassAndType(use.session, key->object, &use.keyClass, &use.keyType) || use.keyClass != CKO_SECRET_KEY)
    return false;
  CK_MECHANISM mechanism{};
  u8 param[kParamRoom];
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!SecretMechanism(use, &mechanism, param) || !functions ||
      functions->C_DecryptInit(use.session, &mechanism, key->object) != CKR_OK)
    return false;
  std::vector<u8> input(data, data + *length);
  u32 produced = *length;
  const CK_RV rv = HelperPkcs11DecryptChunked(use.session, true, input.data(), *length, data, &produced);
  SecureWipe(input.data(), static_cast<u32>(input.size()));
  if (rv != CKR_OK) return false;
  *length = produced;
  return true;
}

[[maybe_unused]] const bool g_blobDecrypter = (CspRegisterBlobDecrypter(DecryptBlob), true);

}  // namespace

bool CspCipherMechanism(const CspKey& key, u32 keyType, u32* mechanism, u8* param, u32* paramLength) {
  const bool ecb = key.mode == kCspModeEcb;
  const u32 room = *paramLength;
  *paramLength = 0;
  auto withIv = [&](u32 type, u32 ivLength) {
    if (room < ivLength) return false;
    *mechanism = type;
    std::memcpy(param, key.iv, ivLength);
    *paramLength = ivLength;
    return true;
  };
  switch (keyType) {
    case kCkkRc2: {
      if (room < 12) return false;
      const u32 bits = key.effectiveKeyLength ? key.effectiveKeyLength : key.keyLength * 8;
      PutLe32(param, bits);
      *mechanism = ecb ? CKM_RC2_ECB : CKM_RC2_CBC_PAD;
      if (!ecb) std::memcpy(param + 4, key.iv, 8);
      *paramLength = ecb ? 4 : 12;
      return true;
    }
    case kCkkRc4: *mechanism = CKM_RC4; return true;
    case kCkkDes:
      if (!ecb) return withIv(CKM_DES_CBC_PAD, 8);
      *mechanism = CKM_DES_ECB;
      return true;
    case kCkkDes2:
    case kCkkDes3:
      if (!ecb) return withIv(CKM_DES3_CBC_PAD, 8);
      *mechanism = CKM_DES3_ECB;
      return true;
    case kCkkAes:
      if (!ecb) return withIv(CKM_AES_CBC_PAD, 16);
      *mechanism = CKM_AES_ECB;
      return true;
    default: return false;
  }
}

bool Decrypt(u32 context, u32 key, u32 hash, bool final, u32 flags, u8* data, u32* length) {
  CCspApiCall call("Decrypt");
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  if (!length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  KeyUse use;
  if (!FindKeyUse(ref.get(), key, context, kNteBadKey, &use)) return call.Leave(false);
  if (use.keyClass == CKO_PUBLIC_KEY) return call.Leave(DecryptRsa(ref.get(), use, hash, final, flags, data, length));
  return call.Leave(DecryptSecret(use, ref.get(), hash, final, data, length));
}

bool Encrypt(u32 context, u32 key, u32 hash, bool final, u32 flags, u8* data, u32* length, u32 bufferLength) {
  CCspApiCall call("Encrypt");
  CCspContextRef ref(context);
  if (!ref) return call.Leave(Fail("CSP - Failed to get context", kNteBadUid));
  if (!length) return call.Leave(Fail("CSP - Invalid parameter", kNteInvalidParameter));
  KeyUse use;
  if (!FindKeyUse(ref.get(), key, context, kNteInvalidHandle, &use)) return call.Leave(false);
  if (hash) return call.Leave(Fail("CSP - Hash not supported", kNteInvalidParameter));
  if (use.keyClass == CKO_PUBLIC_KEY) {
    if (use.keyType == CKK_RSA) return call.Leave(EncryptRsa(use, final, flags, data, length, bufferLength));
    if (use.keyType == CKK_EC) return call.Leave(EncryptEcdh(ref.get(), use, final, data, length, bufferLength));
    return call.Leave(Fail("CSP - Key handle not valid", kNteInvalidHandle));
  }
  return call.Leave(EncryptSecret(use, ref.get(), final, data, length, bufferLength));
}

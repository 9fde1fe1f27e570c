#include "crypto/EngineDigestParam.h"

#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EngineSecretKeyGen.h"
#include "crypto/SoftDigest.h"

namespace {

// Pbkdf2HmacSha1 keeps the salt and its block counter in one 128-byte area.
constexpr u32 kMaxSaltLength = 124;
constexpr u32 kMaxGenericKeyLength = 512;

struct Prf {
  u32 prf;
  u32 digest;
};
constexpr Prf kPrfs[] = {
    {CKP_PKCS5_PBKD2_HMAC_SHA1, CKM_SHA_1},    {CKP_PKCS5_PBKD2_HMAC_SHA224, CKM_SHA224},
    {CKP_PKCS5_PBKD2_HMAC_SHA256, CKM_SHA256}, {CKP_PKCS5_PBKD2_HMAC_SHA384, CKM_SHA384},
    {CKP_PKCS5_PBKD2_HMAC_SHA512, CKM_SHA512},
};

u32 DigestOfPrf(u32 prf) {
  for (const Prf& row : kPrfs)
    if (row.prf == prf) return row.digest;
  return 0;
}

// The byte length of a derived key of the type; 0 when the template does
// not give a usable one.
u32 DerivedKeyLength(CK_KEY_TYPE keyType, const CAttributes& attributes) {
  u32 length = 0;
  const bool given = attributes.GetUlong(CKA_VALUE_LEN, &length) == CKR_OK;
  switch (keyType) {
    case CKK_DES:
      return given && length != 8 ? 0 : 8;
    case CKK_DES3:
      return given && length != 24 ? 0 : 24;
    case CKK_AES:
      return given && (length == 16 || length == 24 || length == 32) ? length : 0;
    case CKK_GENERIC_SECRET:
      return given && length > 0 && length <= kMaxGenericKeyLength ? length : 0;
    default:
      return 0;
  }
}

}  // namespace

CEngineDigestParam::CEngineDigestParam(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineDigest(session, mechanism) {}

CEngineDigestParam::~CEngineDigestParam() {
  SecureWipe(&parameters_, sizeof parameters_);
  password_.Erase();
  salt_.Erase();
  prfData_.Erase();
}

CK_RV CEngineDigestParam::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  // The key is refused below; the base has no usage attribute to read for it.
  const CK_RV rv = CEngine::Init(operation, mechanism, operation == kEngineDigest ? 0 : key);
  if (rv != CKR_OK) {
    TraceMessage("EngineDigest - Generic initialization failed");
    return rv;
  }
  if (operation != kEngineDigest && operation != kEngineGenerate) {
    TraceMessage("EngineDigest - Operation not supported");
    return CKR_MECHANISM_INVALID;
  }
  if (key != 0) {
    TraceMessage("EngineDigest - Digest operation has no key parameter");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (!mechanism || !mechanism->pParameter || mechanism->ulParameterLen < sizeof(CK_PKCS5_PBKD2_PARAMS)) {
    TraceMessage("EngineDigest - Bad parameter size");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CK_PKCS5_PBKD2_PARAMS given;
  std::memcpy(&given, mechanism->pParameter, sizeof given);
  // The digest's derivation cannot take a longer salt: refusing it here
  // keeps Digest from answering a block it never computed. A key is
  // derived with any salt and HMAC of the library.
  const bool digest = operation == kEngineDigest;
  digest_ = DigestOfPrf(given.prf);
  if (given.saltSource != CKZ_SALT_SPECIFIED || digest_ == 0 ||
      (digest && (given.prf != CKP_PKCS5_PBKD2_HMAC_SHA1 || given.ulSaltSourceDataLen > kMaxSaltLength)) ||
      given.iterations > kEngineMaxIterations) {
    TraceMessage("EngineDigest - Unsupported parameter specified");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if ((given.ulPrfDataLen && !given.pPrfData) || (given.ulPasswordLen && !given.pPassword) ||
      (given.ulSaltSourceDataLen && !given.pSaltSourceData)) {
    TraceMessage("EngineDigest - Bad parameter size");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  parameters_ = given;
  if (!EngineCopyParameter(prfData_, given.pPrfData, given.ulPrfDataLen) ||
      !EngineCopyParameter(password_, given.pPassword, given.ulPasswordLen) ||
      !EngineCopyParameter(salt_, given.pSaltSourceData, given.ulSaltSourceDataLen)) {
    TraceMessage("EngineDigest - Out of memory");
    return CKR_HOST_MEMORY;
  }
  SecureWipe(&given, sizeof given);
  return CKR_OK;
}

CK_RV CEngineDigestParam::Digest(CBuffer&, CBuffer& output) {
  if (operation_ != kEngineDigest) {
    TraceMessage("EngineDigest - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (output.GetLength() < kSha1Length) {
    output.SetLength(kSha1Length);
    TraceMessage("EngineDigest - Digest buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  // Only the first block is answered, so only the first block is derived.
  if (!Pbkdf2HmacSha1(password_.GetData(), password_.GetLength(), salt_.GetData(), salt_.GetLength(),
                      parameters_.iterations, output.GetData(), kSha1Length)) {
    TraceMessage("EngineDigest - Key derivation failed");
    return CKR_FUNCTION_FAILED;
  }
  return output.SetLength(kSha1Length);
}

CK_RV CEngineDigestParam::DigestUpdate(CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CEngineDigestParam::DigestKey(CK_OBJECT_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CEngineDigestParam::DigestFinal(CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CEngineDigestParam::GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  if (operation_ != kEngineGenerate) {
    TraceMessage("EngineDigest - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  if (attributes.Has(CKA_CLASS) && !attributes.EqualsUlong(CKA_CLASS, CKO_SECRET_KEY)) {
    TraceMessage("EngineDigest - CKA_CLASS not CKO_SECRET_KEY");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  u32 keyType = CKK_GENERIC_SECRET;
  if (attributes.Has(CKA_KEY_TYPE) && attributes.GetUlong(CKA_KEY_TYPE, &keyType) != CKR_OK)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  const u32 length = DerivedKeyLength(keyType, attributes);
  if (length == 0) {
    TraceMessage("EngineDigest - No key type and length to derive");
    return CKR_TEMPLATE_INCONSISTENT;
  }
  CBuffer value;
  if (value.SetLength(length) != CKR_OK) return CKR_HOST_MEMORY;
  if (!Pbkdf2Hmac(digest_, password_.GetData(), password_.GetLength(), salt_.GetData(), salt_.GetLength(),
                  parameters_.iterations, value.GetData(), length)) {
    TraceMessage("EngineDigest - Key derivation failed");
    return CKR_FUNCTION_FAILED;
  }
  return EngineStorePasswordKey(Session(), attributes, keyType, GetMechanism(), value.GetData(), length, key);
}

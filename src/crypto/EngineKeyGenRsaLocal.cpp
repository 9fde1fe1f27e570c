// CEngineKeyGenRsaLocal: checks and completes the templates of a token pair
// and lets the key store generate it; the store decides where the private
// key may go, so the extractability wishes are left to it.
#include "crypto/EngineKeyGenRsaLocal.h"

#include "core/Trace.h"
#include "crypto/EngineToken.h"

namespace {

constexpr u32 kMinBits = 512;
constexpr u32 kMaxBits = 4096;

CK_RV SetKeyClass(CAttributes& attributes, CK_OBJECT_CLASS keyClass) {
  CK_RV rv = attributes.SetUlong(CKA_CLASS, keyClass);
  if (rv == CKR_OK) rv = attributes.SetUlong(CKA_KEY_TYPE, CKK_RSA);
  return rv;
}

}  // namespace

CEngineKeyGenRsaLocal::CEngineKeyGenRsaLocal(CSession* session, CK_MECHANISM_TYPE mechanism,
                                             CEngineToken* token)
    : CEngineKeyGenRsa(session, mechanism), token_(token) {}

CEngineKeyGenRsaLocal::~CEngineKeyGenRsaLocal() = default;

CK_RV CEngineKeyGenRsaLocal::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("EngineKeyGenRsaLocal - Generic initialization failed");
    return rv;
  }
  if (mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
    TraceMessage("EngineKeyGenRsaLocal - No parameters for mechanism");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineKeyGenRsaLocal::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                             CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  operation_ = kEngineIdle;
  if (!publicAttributes.EqualsBool(CKA_TOKEN, true) || !privateAttributes.EqualsBool(CKA_TOKEN, true)) {
    return CEngineKeyGenRsa::GenerateKeyPair(publicAttributes, privateAttributes, publicKey, privateKey);
  }
  if (const CK_RV rv = EngineCheckKeyPairTypes("EngineKeyGenRsaLocal", CKK_RSA, publicAttributes, privateAttributes); rv != CKR_OK) {
    return rv;
  }
  if (!publicAttributes.Has(CKA_PUBLIC_EXPONENT)) {
    TraceMessage("EngineKeyGenRsaLocal - CKA_PUBLIC_EXPONENT missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (!publicAttributes.Has(CKA_MODULUS_BITS)) {
    TraceMessage("EngineKeyGenRsaLocal - CKA_MODULUS_BITS missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  u32 bits = 0;
  if (publicAttributes.GetUlong(CKA_MODULUS_BITS, &bits) != CKR_OK || bits < kMinBits || bits > kMaxBits) {
    TraceMessage("EngineKeyGenRsaLocal - CKA_MODULUS_BITS too big or too small");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_RV rv = SetKeyClass(publicAttributes, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = SetKeyClass(privateAttributes, CKO_PRIVATE_KEY);
  if (rv == CKR_OK && privateAttributes.Has(CKA_EXTRACTABLE)) rv = privateAttributes.Remove(CKA_EXTRACTABLE);
  if (rv == CKR_OK && privateAttributes.Has(CKA_SENSITIVE)) rv = privateAttributes.Remove(CKA_SENSITIVE);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM mechanism{mechanism_, nullptr, 0};
  rv = token_ != nullptr
           ? token_->GenerateKeyPair(&mechanism, publicAttributes, privateAttributes, publicKey, privateKey)
           : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) TraceMessage("EngineKeyGenRsaLocal - Failed to generate key pair on token");
  return rv;
}

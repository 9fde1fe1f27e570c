// CEngineKeyGenEccLocal: checks and completes the templates of a token pair
// and lets the key store generate it. EC keys of a store neither encrypt,
// wrap nor recover, so those usages are switched off in the templates.
#include "crypto/EngineKeyGenEccLocal.h"

#include <span>

#include "core/Trace.h"
#include "crypto/EngineToken.h"

namespace {

constexpr u32 kPublicOff[] = {CKA_VERIFY_RECOVER, CKA_WRAP, CKA_ENCRYPT};
constexpr u32 kPrivateOff[] = {CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DECRYPT};

CK_RV PrepareTemplate(CAttributes& attributes, CK_OBJECT_CLASS keyClass, std::span<const u32> off) {
  CK_RV rv = attributes.SetUlong(CKA_CLASS, keyClass);
  if (rv == CKR_OK) rv = attributes.SetUlong(CKA_KEY_TYPE, CKK_EC);
  for (const u32 type : off) {
    if (rv == CKR_OK) rv = attributes.SetBool(type, false);
  }
  return rv;
}

}  // namespace

CEngineKeyGenEccLocal::CEngineKeyGenEccLocal(CSession* session, CK_MECHANISM_TYPE mechanism,
                                             CEngineToken* token)
    : CEngineKeyGenEC(session, mechanism), token_(token) {}

CEngineKeyGenEccLocal::~CEngineKeyGenEccLocal() = default;

CK_RV CEngineKeyGenEccLocal::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngineKeyGenEC::Init(operation, mechanism, key);
  if (rv != CKR_OK) TraceMessage("EngineKeyGenEccLocal - Generic initialization failed");
  return rv;
}

CK_RV CEngineKeyGenEccLocal::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                             CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  operation_ = kEngineIdle;
  if (!publicAttributes.EqualsBool(CKA_TOKEN, true) || !privateAttributes.EqualsBool(CKA_TOKEN, true)) {
    return CEngineKeyGenEC::GenerateKeyPair(publicAttributes, privateAttributes, publicKey, privateKey);
  }
  if (const CK_RV rv = EngineCheckKeyPairTypes("EngineKeyGenEccLocal", CKK_EC, publicAttributes, privateAttributes); rv != CKR_OK) {
    return rv;
  }
  if (!publicAttributes.Has(CKA_EC_PARAMS) || publicAttributes.GetValueLength(CKA_EC_PARAMS) == 0) {
    TraceMessage("EngineKeyGenEccLocal - CKA_EC_PARAMS missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // A template without CKA_ID claims no identifier that could be taken.
  const bool publicIdUsed = publicAttributes.Has(CKA_ID) && HasKeyObject(CKO_PUBLIC_KEY, publicAttributes);
  const bool privateIdUsed =
      privateAttributes.Has(CKA_ID) && HasKeyObject(CKO_PRIVATE_KEY, privateAttributes);
  if (publicIdUsed || privateIdUsed) {
    TraceMessage("EngineKeyGenEccLocal - CKA_ID already in use");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_RV rv = privateAttributes.CopyAttribute(CKA_EC_PARAMS, publicAttributes);
  if (rv == CKR_OK) rv = PrepareTemplate(publicAttributes, CKO_PUBLIC_KEY, kPublicOff);
  if (rv == CKR_OK) rv = PrepareTemplate(privateAttributes, CKO_PRIVATE_KEY, kPrivateOff);
  if (rv == CKR_OK && privateAttributes.Has(CKA_EXTRACTABLE)) rv = privateAttributes.Remove(CKA_EXTRACTABLE);
  if (rv == CKR_OK && privateAttributes.Has(CKA_SENSITIVE)) rv = privateAttributes.Remove(CKA_SENSITIVE);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  rv = token_ != nullptr
           ? token_->GenerateKeyPair(&mechanism, publicAttributes, privateAttributes, publicKey, privateKey)
           : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) TraceMessage("EngineKeyGenEccLocal - Failed to generate key pair on token");
  return rv;
}

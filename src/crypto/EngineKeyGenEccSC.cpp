#include "crypto/EngineKeyGenEccSC.h"

#include "core/Trace.h"
#include "crypto/EngineCardToken.h"

namespace {

// Usages a card EC key cannot serve.
constexpr u32 kPublicDisabled[] = {CKA_VERIFY_RECOVER, CKA_WRAP, CKA_ENCRYPT};
constexpr u32 kPrivateDisabled[] = {CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DECRYPT};

CK_RV CheckTemplates(const CAttributes& publicAttributes, const CAttributes& privateAttributes) {
  if (const CK_RV rv = EngineCheckKeyPairTypes("EngineKeyGenEccSC", CKK_EC, publicAttributes, privateAttributes); rv != CKR_OK) {
    return rv;
  }
  if (!publicAttributes.Has(CKA_EC_PARAMS)) {
    TraceMessage("EngineKeyGenEccSC - CKA_EC_PARAMS missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return CKR_OK;
}

CK_RV PrepareTemplates(CAttributes& publicAttributes, CAttributes& privateAttributes) {
  CK_RV rv = privateAttributes.CopyAttribute(CKA_EC_PARAMS, publicAttributes);
  if (rv == CKR_OK) rv = publicAttributes.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = publicAttributes.SetUlong(CKA_KEY_TYPE, CKK_EC);
  if (rv == CKR_OK) rv = privateAttributes.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  if (rv == CKR_OK) rv = privateAttributes.SetUlong(CKA_KEY_TYPE, CKK_EC);
  for (u32 type : kPublicDisabled) {
    if (rv == CKR_OK) rv = publicAttributes.SetBool(type, false);
  }
  for (u32 type : kPrivateDisabled) {
    if (rv == CKR_OK) rv = privateAttributes.SetBool(type, false);
  }
  if (rv != CKR_OK) return rv;
  // The card decides about extractability and sensitivity of its own keys.
  privateAttributes.Remove(CKA_EXTRACTABLE);
  privateAttributes.Remove(CKA_SENSITIVE);
  return CKR_OK;
}

}  // namespace

CEngineKeyGenEccSC::CEngineKeyGenEccSC(CSession* session, CK_MECHANISM_TYPE mechanism,
                                       CEngineCardToken* token)
    : CEngineKeyGenEC(session, mechanism), token_(token) {}

CEngineKeyGenEccSC::~CEngineKeyGenEccSC() = default;

CK_RV CEngineKeyGenEccSC::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngineKeyGenEC::Init(operation, mechanism, key);
  if (rv != CKR_OK) TraceMessage("EngineKeyGenEccSC - Generic initialization failed");
  return rv;
}

CK_RV CEngineKeyGenEccSC::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  operation_ = kEngineIdle;
  if (!publicAttributes.EqualsBool(CKA_TOKEN, true) || !privateAttributes.EqualsBool(CKA_TOKEN, true)) {
    return CEngineKeyGenEC::GenerateKeyPair(publicAttributes, privateAttributes, publicKey, privateKey);
  }
  CK_RV rv = CheckTemplates(publicAttributes, privateAttributes);
  if (rv != CKR_OK) return rv;
  if (HasKeyObject(CKO_PUBLIC_KEY, publicAttributes) || HasKeyObject(CKO_PRIVATE_KEY, privateAttributes)) {
    TraceMessage("EngineKeyGenEccSC - CKA_ID already in use");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  rv = PrepareTemplates(publicAttributes, privateAttributes);
  if (rv != CKR_OK) return rv;
  if (token_ == nullptr) return CKR_FUNCTION_FAILED;
  const CK_MECHANISM mechanism = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  rv = token_->GenerateKeyPair(&mechanism, publicAttributes, privateAttributes, publicKey, privateKey);
  if (rv != CKR_OK) TraceMessage("EngineKeyGenEccSC - Failed to generate key pair on token");
  return rv;
}

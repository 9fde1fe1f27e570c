#include "crypto/EngineKeyGenRsaSC.h"

#include "core/Trace.h"
#include "crypto/EngineCardToken.h"

namespace {

constexpr u32 kMinBits = 512;
constexpr u32 kMaxBits = 4096;
// The card profile's capability: a failed generation may have left the pair.
constexpr u32 kCapabilityGenerationRecovery = 1;

CK_RV CheckTemplates(const CAttributes& publicAttributes, const CAttributes& privateAttributes) {
  if (const CK_RV rv = EngineCheckKeyPairTypes("EngineKeyGenRsaSC", CKK_RSA, publicAttributes, privateAttributes); rv != CKR_OK) {
    return rv;
  }
  if (!publicAttributes.Has(CKA_PUBLIC_EXPONENT)) {
    TraceMessage("EngineKeyGenRsaSC - CKA_PUBLIC_EXPONENT missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (!publicAttributes.Has(CKA_MODULUS_BITS)) {
    TraceMessage("EngineKeyGenRsaSC - CKA_MODULUS_BITS missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  u32 bits = 0;
  if (publicAttributes.GetUlong(CKA_MODULUS_BITS, &bits) != CKR_OK || bits < kMinBits || bits > kMaxBits) {
    TraceMessage("EngineKeyGenRsaSC - CKA_MODULUS_BITS too big or too small");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

// The card decides about extractability and sensitivity of its own keys.
CK_RV PrepareTemplates(CAttributes& publicAttributes, CAttributes& privateAttributes) {
  CK_RV rv = publicAttributes.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = publicAttributes.SetUlong(CKA_KEY_TYPE, CKK_RSA);
  if (rv == CKR_OK) rv = privateAttributes.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  if (rv == CKR_OK) rv = privateAttributes.SetUlong(CKA_KEY_TYPE, CKK_RSA);
  if (rv != CKR_OK) return rv;
  privateAttributes.Remove(CKA_EXTRACTABLE);
  privateAttributes.Remove(CKA_SENSITIVE);
  return CKR_OK;
}

void SetHandle(CK_OBJECT_HANDLE* target, CK_OBJECT_HANDLE value) {
  if (target != nullptr) *target = value;
}

}  // namespace

CEngineKeyGenRsaSC::CEngineKeyGenRsaSC(CSession* session, CK_MECHANISM_TYPE mechanism,
                                       CEngineCardToken* token)
    : CEngineKeyGenRsa(session, mechanism), token_(token) {}

CEngineKeyGenRsaSC::~CEngineKeyGenRsaSC() = default;

CK_RV CEngineKeyGenRsaSC::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngineKeyGenRsa::Init(operation, mechanism, key);
  if (rv != CKR_OK) TraceMessage("EngineKeyGenRsaSC - Generic initialization failed");
  return rv;
}

CK_RV CEngineKeyGenRsaSC::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  operation_ = kEngineIdle;
  if (!publicAttributes.EqualsBool(CKA_TOKEN, true) || !privateAttributes.EqualsBool(CKA_TOKEN, true)) {
    return CEngineKeyGenRsa::GenerateKeyPair(publicAttributes, privateAttributes, publicKey, privateKey);
  }
  CK_RV rv = CheckTemplates(publicAttributes, privateAttributes);
  if (rv != CKR_OK) return rv;
  if (HasKeyObject(CKO_PUBLIC_KEY, publicAttributes) || HasKeyObject(CKO_PRIVATE_KEY, privateAttributes)) {
    TraceMessage("EngineKeyGenRsaSC - CKA_ID already in use");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  rv = PrepareTemplates(publicAttributes, privateAttributes);
  if (rv != CKR_OK) return rv;
  if (token_ == nullptr) return CKR_FUNCTION_FAILED;
  const CK_MECHANISM mechanism = {mechanism_, nullptr, 0};
  rv = token_->GenerateKeyPair(&mechanism, publicAttributes, privateAttributes, publicKey, privateKey);
  if (rv == CKR_OK) return CKR_OK;
  TraceMessage("EngineKeyGenRsaSC - Failed to generate key pair on token");
  if (!token_->HasCapability(kCapabilityGenerationRecovery)) return rv;
  // The label may differ between what was asked and what the card stored.
  publicAttributes.Remove(CKA_LABEL);
  CK_OBJECT_HANDLE foundPublic = 0;
  CK_OBJECT_HANDLE foundPrivate = 0;
  if (FindExistingKeyPair(publicAttributes, &foundPublic, &foundPrivate) != CKR_OK) {
    TraceMessage("EngineKeyGenRsaSC - No matching key pair found");
    return CKR_DEVICE_MEMORY;
  }
  TraceMessage("EngineKeyGenRsaSC - A matching key pair found (0x%.4X 0x%.4X)", foundPublic, foundPrivate);
  SetHandle(publicKey, foundPublic);
  SetHandle(privateKey, foundPrivate);
  return CKR_OK;
}

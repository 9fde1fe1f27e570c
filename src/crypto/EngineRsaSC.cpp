#include "crypto/EngineRsaSC.h"

#include "core/Trace.h"
#include "crypto/EngineCardToken.h"
#include "pkcs11/NameTables.h"

namespace {

// The card's raw RSA step takes at most this much.
constexpr u32 kCardScratchSize = 512;

bool IsSoftwareOperation(u32 operation) {
  return operation == kEngineEncrypt || operation == kEngineVerify || operation == kEngineVerifyRecover ||
         operation == kEngineWrapKey;
}

}  // namespace

CEngineRsaSC::CEngineRsaSC(CSession* session, CK_MECHANISM_TYPE mechanism, u32 padding,
                           CEngineCardToken* token)
    : CEngineRsa(session, mechanism, padding), token_(token), hashing_(digestMechanism_ != 0) {}

CEngineRsaSC::~CEngineRsaSC() = default;

CK_RV CEngineRsaSC::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  padInSoftware_ = 0;
  const CK_RV rv = CEngineRsa::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("EngineRsaSC - Generic initialization failed");
    return rv;
  }
  const bool refused = operation == kEngineDigest || operation > kEngineUnwrapKey ||
                       (hashing_ && operation != kEngineSign && operation != kEngineVerify);
  if (refused) {
    TraceMessage("EngineRsaSC - Invalid operation for mechanism");
    return CKR_MECHANISM_INVALID;
  }
  if (operation == kEngineVerify || (!hashing_ && IsSoftwareOperation(operation))) return CKR_OK;
  return ChoosePadding();
}

bool CEngineRsaSC::CardSupports(CK_MECHANISM_TYPE mechanism) {
  CK_MECHANISM_INFO info{};
  return token_ != nullptr && token_->GetCardMechanismInfo(mechanism, &info) == CKR_OK;
}

CK_RV CEngineRsaSC::ChoosePadding() {
  if (padding_ == kPaddingOaep && CardSupports(CKM_RSA_PKCS_OAEP)) {
    mechanism_ = CKM_RSA_PKCS_OAEP;
    return CKR_OK;
  }
  if (padding_ == kPaddingPss && CardSupports(CKM_RSA_PKCS_PSS)) {
    mechanism_ = CKM_RSA_PKCS_PSS;
    return CKR_OK;
  }
  if (CardSupports(CKM_RSA_X_509)) {
    padInSoftware_ = 1;
    mechanism_ = CKM_RSA_X_509;
    return CKR_OK;
  }
  // Without raw RSA on the card only the card's own PKCS#1 v1.5 is left;
  // a raw request would reach a card that declared it cannot serve one.
  const bool needsRaw = padding_ == kPaddingRaw || padding_ == kPaddingOaep || padding_ == kPaddingPss;
  if (needsRaw && KeyOnCard()) {
    if (padding_ == kPaddingRaw) {
      TraceMessage("EngineRsaSC - Card does not support CKM_RSA_X_509");
    } else {
      TraceMessage("EngineRsaSC - Card supports neither CKM_RSA_X_509 nor %s",
                   Pkcs11MechanismName(padding_ == kPaddingOaep ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS_PSS));
    }
    return CKR_MECHANISM_INVALID;
  }
  padInSoftware_ = padding_ == kPaddingOaep || padding_ == kPaddingPss ? 1 : 0;
  return CKR_OK;
}

CK_RV CEngineRsaSC::Sign(CBuffer& data, CBuffer& signature) {
  if (!KeyOnCard()) return CEngineRsa::Sign(data, signature);
  if (operation_ != kEngineSign) {
    TraceMessage("EngineRsaSC - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (keyLength_ == 0) {
    TraceMessage("EngineRsaSC - Key size missing");
    return CKR_FUNCTION_FAILED;
  }
  if (signature.GetLength() < keyLength_) {
    signature.SetLength(keyLength_);
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = PrepareData(data);
  if (rv != CKR_OK) {
    TraceMessage("EngineRsaSC - Failed to prepare data");
    return rv;
  }
  operation_ = kEngineIdle;
  // The card learns the key size from the output: its room is the key's.
  rv = signature.SetLength(keyLength_);
  if (rv == CKR_OK) rv = signature.Reserve(keyLength_);
  if (rv != CKR_OK) return rv;
  if (padInSoftware_ != 0) {
    const EnginePaddingParameters* parameters = parameters_.padding != 0 ? &parameters_ : nullptr;
    rv = EngineAddPadding(padding_, kBlockSignature, data, keyLength_, parameters, keyBits_);
    if (rv != CKR_OK) {
      TraceMessage("EngineRsaSC - Failed to add padding");
      return rv;
    }
  }
  const CK_MECHANISM_TYPE cardMechanism = padInSoftware_ != 0     ? CKM_RSA_X_509
                                          : digestMechanism_ != 0 ? CKM_RSA_PKCS
                                                                  : mechanism_;
  rv = token_ != nullptr ? token_->Sign(key_, cardMechanism, data, signature) : CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) TraceMessage("EngineRsaSC - Failed to sign on token");
  return rv;
}

CK_RV CEngineRsaSC::SignRecover(CBuffer& data, CBuffer& signature) {
  if (!KeyOnCard()) return CEngineRsa::SignRecover(data, signature);
  if (operation_ != kEngineSignRecover) {
    TraceMessage("EngineRsaSC - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineSign;
  const CK_RV rv = Sign(data, signature);
  if (rv == CKR_BUFFER_TOO_SMALL) operation_ = kEngineSignRecover;
  return rv;
}

CK_RV CEngineRsaSC::Decrypt(CBuffer& data, CBuffer& output) {
  if (!KeyOnCard()) return CEngineRsa::Decrypt(data, output);
  if (operation_ != kEngineDecrypt) {
    TraceMessage("EngineRsaSC - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  if (data.GetLength() != keyLength_) {
    TraceMessage("EngineRsaSC - Invalid length of encrypted data");
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  CBuffer plain;
  CK_RV rv = plain.SetLength(kCardScratchSize);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM_TYPE cardMechanism = padInSoftware_ != 0 ? CKM_RSA_X_509 : mechanism_;
  rv = token_ != nullptr ? token_->DecryptOnCard(key_, cardMechanism, &parameters_, data, plain)
                         : CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) {
    TraceMessage("EngineRsaSC - Failed to decrypt on token");
    if (rv == CKR_BUFFER_TOO_SMALL) operation_ = kEngineDecrypt;
    return rv;
  }
  if (padInSoftware_ != 0) {
    const EnginePaddingParameters* parameters = parameters_.padding != 0 ? &parameters_ : nullptr;
    if (EngineRemovePadding(padding_, kBlockEncryption, plain, parameters, 0) != CKR_OK) {
      TraceMessage("EngineRsaSC - Failed to remove padding");
      return CKR_ENCRYPTED_DATA_INVALID;
    }
  }
  if (output.GetLength() < plain.GetLength()) {
    operation_ = kEngineDecrypt;
    output.SetLength(plain.GetLength());
    return CKR_BUFFER_TOO_SMALL;
  }
  rv = output.SetData(plain.GetData(), plain.GetLength());
  if (rv != CKR_OK) TraceMessage("EngineRsaSC - Failed to set value");
  return rv;
}

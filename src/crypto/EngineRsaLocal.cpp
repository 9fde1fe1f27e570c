// CEngineRsaLocal: hands the private-key steps of non-extractable token keys
// to the key store. Where the store cannot apply OAEP or PSS itself, the
// engine pads here and asks the store for raw RSA.
#include "crypto/EngineRsaLocal.h"

#include "core/Trace.h"
#include "crypto/EngineToken.h"

namespace {

// Room for the largest block a key store hands back.
constexpr u32 kScratchLength = 512;

bool IsPrivateOperation(u32 operation) {
  return operation == kEngineDecrypt || operation == kEngineSign || operation == kEngineSignRecover ||
         operation == kEngineUnwrapKey;
}

// The operations that never need the private key.
bool IsPublicOperation(u32 operation) {
  return operation == kEngineEncrypt || operation == kEngineVerify || operation == kEngineVerifyRecover ||
         operation == kEngineWrapKey;
}


CK_RV NotInitialized() {
  TraceMessage("EngineRsaLocal - Operation not initialized");
  return CKR_OPERATION_NOT_INITIALIZED;
}

}  // namespace

CEngineRsaLocal::CEngineRsaLocal(CSession* session, CK_MECHANISM_TYPE mechanism, u32 padding,
                                 CEngineToken* token)
    : CEngineRsa(session, mechanism, padding), token_(token) {}

CEngineRsaLocal::~CEngineRsaLocal() {
  // The record dies with the engine; the token must not read it afterwards.
  if (recordGiven_ && token_ != nullptr) token_->SetMechanismParameters(nullptr);
}

CK_RV CEngineRsaLocal::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  padsInSoftware_ = 0;
  const CK_RV rv = CEngineRsa::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("EngineRsaLocal - Generic initialization failed");
    return rv;
  }
  if (digestMechanism_ == 0) {
    if (IsPublicOperation(operation)) return CKR_OK;
  } else if (operation == kEngineVerify) {
    return CKR_OK;
  }
  if (!IsPrivateOperation(operation) || (digestMechanism_ != 0 && operation != kEngineSign)) {
    TraceMessage("EngineRsaLocal - Invalid operation for mechanism");
    // A refused Init leaves no operation behind, so the engine can start anew.
    operation_ = kEngineIdle;
    return CKR_MECHANISM_INVALID;
  }
  if (!KeyHeldByToken() || token_ == nullptr) return CKR_OK;
  return HandPaddingToToken(mechanism);
}

CK_RV CEngineRsaLocal::HandPaddingToToken(const CK_MECHANISM* mechanism) {
  const bool parameterised = padding_ == kPaddingOaep || padding_ == kPaddingPss;
  if (parameterised && token_->TakeMechanismParameters(mechanism)) {
    token_->SetMechanismParameters(&parameters_);
    recordGiven_ = true;
    return CKR_OK;
  }
  padsInSoftware_ = parameterised ? 1 : 0;
  // A record given by an earlier operation of this engine must not apply to
  // a padding the token does itself or to raw blocks.
  if (recordGiven_) {
    token_->SetMechanismParameters(nullptr);
    recordGiven_ = false;
  }
  return CKR_OK;
}

CK_RV CEngineRsaLocal::Sign(CBuffer& data, CBuffer& signature) {
  if (!KeyHeldByToken()) return CEngineRsa::Sign(data, signature);
  if (operation_ != kEngineSign) return NotInitialized();
  if (signature.GetLength() < keyLength_) {
    signature.SetLength(keyLength_);
    TraceMessage("EngineRsaLocal - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  CK_RV rv = signature.SetLength(keyLength_);
  if (rv != CKR_OK) return rv;

  CK_MECHANISM_TYPE tokenMechanism = mechanism_;
  if (padsInSoftware_ != 0) {
    rv = PrepareData(data);
    if (rv != CKR_OK) {
      TraceMessage("EngineRsaLocal - Failed to digest data");
      return rv;
    }
    rv = EngineAddPadding(padding_, kBlockSignature, data, keyLength_,
                          parameters_.padding != 0 ? &parameters_ : nullptr, keyBits_);
    if (rv != CKR_OK) {
      TraceMessage("EngineRsaLocal - Failed to add padding");
      return rv;
    }
    tokenMechanism = CKM_RSA_X_509;
    // A store that applies PSS itself gets the message and the hashing
    // mechanism, as a caller would give them.
  } else if (digestMechanism_ != 0 && padding_ != kPaddingPss) {
    CBuffer digestInfo;
    rv = EncodeDigestInfo(data, digestInfo);
    if (rv == CKR_OK) rv = data.SetData(digestInfo.GetData(), digestInfo.GetLength());
    if (rv != CKR_OK) {
      TraceMessage("EngineRsaLocal - Failed to digest data");
      return rv;
    }
    tokenMechanism = CKM_RSA_PKCS;
  }
  rv = token_ != nullptr ? token_->Sign(key_, tokenMechanism, data, signature) : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) TraceMessage("EngineRsaLocal - Failed to sign on token");
  return rv;
}

CK_RV CEngineRsaLocal::SignRecover(CBuffer& data, CBuffer& signature) {
  if (!KeyHeldByToken()) return CEngineRsa::SignRecover(data, signature);
  if (operation_ != kEngineSignRecover) return NotInitialized();
  operation_ = kEngineSign;
  const CK_RV rv = Sign(data, signature);
  if (rv == CKR_BUFFER_TOO_SMALL) operation_ = kEngineSignRecover;
  return rv;
}

CK_RV CEngineRsaLocal::Decrypt(CBuffer& data, CBuffer& output) {
  if (!KeyHeldByToken()) return CEngineRsa::Decrypt(data, output);
  if (operation_ != kEngineDecrypt) return NotInitialized();
  operation_ = kEngineIdle;
  if (data.GetLength() != keyLength_) {
    TraceMessage("EngineRsaLocal - Invalid length of encrypted data");
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  CBuffer block;
  CK_RV rv = block.SetLength(kScratchLength);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM_TYPE tokenMechanism = padsInSoftware_ != 0 ? CKM_RSA_X_509 : mechanism_;
  rv = token_ != nullptr ? token_->Decrypt(key_, tokenMechanism, data, block) : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) {
    TraceMessage("EngineRsaLocal - Failed to decrypt on token");
    if (rv == CKR_BUFFER_TOO_SMALL) operation_ = kEngineDecrypt;
    return rv;
  }
  if (padsInSoftware_ != 0) {
    // A store may hand back the raw block as a number, without its leading
    // zero bytes; the padding is laid out over the whole key length.
    if (block.GetLength() < keyLength_) rv = block.InsertFront(keyLength_ - block.GetLength(), 0);
    if (rv == CKR_OK && block.GetLength() == keyLength_) {
      rv = EngineRemovePadding(padding_, kBlockEncryption, block,
                               parameters_.padding != 0 ? &parameters_ : nullptr, 0);
    } else {
      rv = CKR_ENCRYPTED_DATA_INVALID;
    }
    if (rv != CKR_OK) {
      TraceMessage("EngineRsaLocal - Failed to remove padding");
      return CKR_ENCRYPTED_DATA_INVALID;
    }
  }
  if (output.GetLength() < block.GetLength()) {
    operation_ = kEngineDecrypt;
    output.SetLength(block.GetLength());
    TraceMessage("EngineRsaLocal - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  rv = output.SetData(block.GetData(), block.GetLength());
  if (rv != CKR_OK) TraceMessage("EngineRsaLocal - Failed to set value");
  return rv;
}

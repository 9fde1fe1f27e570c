#include "crypto/EngineSecretDES3CBCPAD_SC.h"

#include "core/Trace.h"
#include "crypto/EngineCardToken.h"

CEngineSecretDES3CBCPAD_SC::CEngineSecretDES3CBCPAD_SC(CSession* session, CK_MECHANISM_TYPE mechanism,
                                                       CEngineCardToken* token)
    : CEngineSecretDES3CBCPAD(session, mechanism), token_(token) {}

CEngineSecretDES3CBCPAD_SC::~CEngineSecretDES3CBCPAD_SC() = default;

CK_RV CEngineSecretDES3CBCPAD_SC::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngineSecret::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("EngineSecretDES3CBCPAD_SC - Generic initialization failed");
    return rv;
  }
  if (operation != kEngineEncrypt && operation != kEngineDecrypt) {
    TraceMessage("EngineSecretDES3CBCPAD_SC - Invalid operation for mechanism");
    return CKR_MECHANISM_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineSecretDES3CBCPAD_SC::RunOnCard(u32 operation, CBuffer& data, CBuffer& output) {
  if (operation_ != operation) {
    TraceMessage("CEngineSecretDES3CBCPAD_SC - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  const bool encrypt = operation == kEngineEncrypt;
  // The padded length for encryption; decryption never yields more than it gets.
  const u32 needed = encrypt ? ((data.GetLength() + 8) & ~7u) : data.GetLength();
  if (output.GetLength() < needed) {
    TraceMessage("CEngineSecretDES3CBCPAD_SC - Buffer too small");
    output.SetLength(needed);
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  if (token_ == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  // The card works with its own IV: the mechanism's is not passed on.
  const CK_RV rv = encrypt ? token_->EncryptOnCard(key_, mechanism_, data, output)
                           : token_->DecryptOnCard(key_, mechanism_, nullptr, data, output);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    operation_ = operation;
  } else if (rv != CKR_OK) {
    TraceMessage(encrypt ? "CEngineSecretDES3CBCPAD_SC - Failed to encrypt on token"
                         : "CEngineSecretDES3CBCPAD_SC - Failed to decrypt on token");
  }
  return rv;
}

CK_RV CEngineSecretDES3CBCPAD_SC::Encrypt(CBuffer& data, CBuffer& output) {
  return KeyOnCard() ? RunOnCard(kEngineEncrypt, data, output) : CEngineSecret::Encrypt(data, output);
}

CK_RV CEngineSecretDES3CBCPAD_SC::Decrypt(CBuffer& data, CBuffer& output) {
  return KeyOnCard() ? RunOnCard(kEngineDecrypt, data, output) : CEngineSecret::Decrypt(data, output);
}

// CEngineEccLocal: the token signs with its own key; a hashing mechanism is
// digested here and handed to the token as plain ECDSA.
#include "crypto/EngineEccLocal.h"

#include "core/Trace.h"
#include "tokens/Token.h"

CEngineEccLocal::CEngineEccLocal(CSession* session, CK_MECHANISM_TYPE mechanism, CToken* token)
    : CEngineEcc(session, mechanism), token_(token) {}

CEngineEccLocal::~CEngineEccLocal() = default;

CK_RV CEngineEccLocal::Sign(CBuffer& data, CBuffer& signature) {
  if (!KeyHeldByToken()) return CEngineEcc::Sign(data, signature);
  if (operation_ != kEngineSign) {
    TraceMessage("EngineEccLocal - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (signature.GetLength() < keyLength_) {
    signature.SetLength(keyLength_);
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  CK_RV rv = signature.SetLength(keyLength_);
  if (rv != CKR_OK) return rv;
  CK_MECHANISM_TYPE tokenMechanism = mechanism_;
  if (digestMechanism_ != 0) {
    CBuffer digest;
    rv = DigestData(data, digest);
    if (rv == CKR_OK) rv = data.SetData(digest.GetData(), digest.GetLength());
    if (rv != CKR_OK) {
      TraceMessage("EngineEccLocal - Failed to digest data");
      return rv;
    }
    tokenMechanism = CKM_ECDSA;
  }
  rv = token_ != nullptr ? token_->Sign(key_, tokenMechanism, data, signature) : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) TraceMessage("EngineEccLocal - Failed to sign on token");
  return rv;
}

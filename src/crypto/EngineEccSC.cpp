#include "crypto/EngineEccSC.h"

#include "core/Trace.h"
#include "tokens/TokenSC.h"

CEngineEccSC::CEngineEccSC(CSession* session, CK_MECHANISM_TYPE mechanism, CTokenSC* token)
    : CEngineEcc(session, mechanism), token_(token) {}

CEngineEccSC::~CEngineEccSC() = default;

CK_RV CEngineEccSC::Sign(CBuffer& data, CBuffer& signature) {
  if (!KeyOnCard()) return CEngineEcc::Sign(data, signature);
  if (operation_ != kEngineSign) {
    TraceMessage("EngineEccSC - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (keyLength_ == 0) {
    TraceMessage("EngineEccSC - Key size missing");
    return CKR_FUNCTION_FAILED;
  }
  if (signature.GetLength() < keyLength_) {
    signature.SetLength(keyLength_);
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  CK_RV rv = signature.SetLength(keyLength_);
  if (rv != CKR_OK) return rv;
  // The card signs a hash as it is: the hashing mechanisms digest here.
  if (digestMechanism_ != 0) {
    CBuffer digest;
    rv = DigestData(data, digest);
    if (rv == CKR_OK) rv = data.SetData(digest.GetData(), digest.GetLength());
    if (rv != CKR_OK) {
      TraceMessage("EngineEccSC - Failed to digest data");
      return rv;
    }
  }
  const CK_MECHANISM_TYPE cardMechanism = digestMechanism_ != 0 ? CKM_ECDSA : mechanism_;
  rv = token_ != nullptr ? token_->Sign(key_, cardMechanism, data, signature) : CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) TraceMessage("EngineEccSC - Failed to sign on token");
  return rv;
}

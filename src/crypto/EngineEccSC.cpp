#include "crypto/EngineEccSC.h"

#include "core/Trace.h"
#include "crypto/EngineCardToken.h"

CEngineEccSC::CEngineEccSC(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineCardToken* token)
    : CEngineEcc(session, mechanism), token_(token) {}

CEngineEccSC::~CEngineEccSC() = default;

CK_RV CEngineEccSC::Sign(CBuffer& data, CBuffer& signature) {
  if (!KeyOnCard()) return CEngineEcc::Sign(data, signature);
  if (operation_ == kEngineSign && keyLength_ == 0) {
    TraceMessage("EngineEccSC - Key size missing");
    return CKR_FUNCTION_FAILED;
  }
  // The card signs a hash as it is: the hashing mechanisms digest here.
  CK_MECHANISM_TYPE cardMechanism = 0;
  CK_RV rv = PrepareTokenSign("EngineEccSC", data, signature, &cardMechanism);
  if (rv != CKR_OK) return rv;
  rv = token_ != nullptr ? token_->Sign(key_, cardMechanism, data, signature) : CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) TraceMessage("EngineEccSC - Failed to sign on token");
  return rv;
}

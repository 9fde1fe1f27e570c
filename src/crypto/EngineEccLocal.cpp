// CEngineEccLocal: the token signs with its own key; a hashing mechanism is
// digested here and handed to the token as plain ECDSA.
#include "crypto/EngineEccLocal.h"

#include "core/Trace.h"
#include "crypto/EngineToken.h"

CEngineEccLocal::CEngineEccLocal(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineToken* token)
    : CEngineEcc(session, mechanism), token_(token) {}

CEngineEccLocal::~CEngineEccLocal() = default;

CK_RV CEngineEccLocal::Sign(CBuffer& data, CBuffer& signature) {
  if (!KeyHeldByToken()) return CEngineEcc::Sign(data, signature);
  CK_MECHANISM_TYPE tokenMechanism = 0;
  CK_RV rv = PrepareTokenSign("EngineEccLocal", data, signature, &tokenMechanism);
  if (rv != CKR_OK) return rv;
  rv = token_ != nullptr ? token_->Sign(key_, tokenMechanism, data, signature) : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) TraceMessage("EngineEccLocal - Failed to sign on token");
  return rv;
}

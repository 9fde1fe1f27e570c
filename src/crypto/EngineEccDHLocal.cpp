// CEngineEccDHLocal: the token does the agreement with its private value,
// which never leaves it; the other party's public data travels in the
// parameter record.
#include "crypto/EngineEccDHLocal.h"

#include "core/Trace.h"
#include "crypto/EngineToken.h"

CEngineEccDHLocal::CEngineEccDHLocal(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineToken* token)
    : CEngineEccDH(session, mechanism), token_(token) {}

CEngineEccDHLocal::~CEngineEccDHLocal() = default;

CK_RV CEngineEccDHLocal::EcdhMultiply(CBuffer& point, CBuffer& output) {
  if (!KeyHeldByToken()) return CEngineEccDH::EcdhMultiply(point, output);
  u8 record[kEcdhParameterSize];
  WriteParameterRecord(record);
  const CK_MECHANISM mechanism{mechanism_, record, kEcdhParameterSize};
  CK_RV rv = token_ != nullptr ? token_->DeriveKey(key_, &mechanism, output) : CKR_FUNCTION_FAILED;
  // Less than a whole X would leave the KDF a short or empty secret.
  if (rv == CKR_OK && output.GetLength() < eccKey_.bytes) rv = CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) TraceMessage("EngineEccLocal - Failed to derive key on token");
  return rv;
}

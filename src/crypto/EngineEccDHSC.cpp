#include "crypto/EngineEccDHSC.h"

#include "core/Trace.h"
#include "crypto/EngineCardToken.h"

CEngineEccDHSC::CEngineEccDHSC(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineCardToken* token)
    : CEngineEccDH(session, mechanism), token_(token) {}

CEngineEccDHSC::~CEngineEccDHSC() = default;

CK_RV CEngineEccDHSC::EcdhMultiply(CBuffer& point, CBuffer& output) {
  if (!KeyOnCard()) return CEngineEccDH::EcdhMultiply(point, output);
  const CK_RV rv = token_ != nullptr ? token_->DeriveKeyOnCard(key_, mechanism_, point, output)
                                     : CKR_FUNCTION_NOT_SUPPORTED;
  if (rv != CKR_OK) TraceMessage("EngineEccSC - Failed to derive key on token");
  return rv;
}

CK_RV CEngineEccDHSC::DeriveSecret(const CEccKey& other, u8* output, u32 length) {
  if (!KeyOnCard()) return CEngineEccDH::DeriveSecret(other, output, length);
  // The card does the curve work, whatever the engine mode allows the host.
  if (other.x == nullptr || other.y == nullptr) return CKR_FUNCTION_FAILED;
  CBuffer point;
  CK_RV rv = point.SetData(other.x, other.bytes);
  if (rv == CKR_OK) rv = point.Append(other.y, other.bytes);
  CBuffer product;
  if (rv == CKR_OK) rv = product.SetLength(2 * eccKey_.bytes);
  if (rv == CKR_OK) rv = EcdhMultiply(point, product);
  if (rv == CKR_OK) rv = Kdf(product.GetData(), product.GetLength(), output, length);
  return rv;
}

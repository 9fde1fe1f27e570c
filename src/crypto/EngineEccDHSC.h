// CEngineEccDHSC: CKM_ECDH1_DERIVE on a smart-card token. For a private key
// that stays on the card the card multiplies the other party's point; the
// key derivation function and the new key object are the software engine's.
#pragma once

#include "crypto/EngineEccDH.h"

class CEngineCardToken;

class CEngineEccDHSC : public CEngineEccDH {
 public:
  CEngineEccDHSC(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineCardToken* token);
  ~CEngineEccDHSC() override;

  CK_RV EcdhMultiply(CBuffer& point, CBuffer& output) override;
  CK_RV DeriveSecret(const CEccKey& other, u8* output, u32 length) override;

 protected:
  bool KeyOnCard() const { return keyOnToken_ != 0 && keyExtractable_ == 0; }

  CEngineCardToken* token_;  // not owned
};

// CEngineEccSC: ECDSA on a smart-card token. A private key that stays on the
// card signs there; every other key and every verification runs in software.
#pragma once

#include "crypto/EngineEcc.h"

class CEngineCardToken;

class CEngineEccSC : public CEngineEcc {
 public:
  CEngineEccSC(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineCardToken* token);
  ~CEngineEccSC() override;

  CK_RV Sign(CBuffer& data, CBuffer& signature) override;

 protected:
  bool KeyOnCard() const { return keyOnToken_ != 0 && keyExtractable_ == 0; }

  CEngineCardToken* token_;  // not owned
};

// IDPrime 940 cards with the PKCS#15 application: their own card type and
// texts, application selection without the cache and their table of
// security environments.
#pragma once

#include "cards/CardIdPrimeMd.h"

class CCardIdPrime940P15 : public CCardIdPrimeMd {
 public:
  CCardIdPrime940P15(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row);

  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;

 protected:
  const u8* SecurityEnvironmentTable() const override;
};

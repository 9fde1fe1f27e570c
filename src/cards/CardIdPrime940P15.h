// IDPrime 940 cards with the PKCS#15 application: their own card type and
// texts, application selection without the cache, their table of security
// environments and the MAC of the mutual authentication, which takes no
// padding block.
#pragma once

#include "cards/CardIdPrimeMd.h"

class CCardIdPrime940P15 : public CCardIdPrimeMd {
 public:
  CCardIdPrime940P15(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row);

  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  // With a counter the family's MAC; without one a zero block and the data
  // cut to whole blocks, not padded.
  bool SmComputeMac(const u8* key, u32 keyLength, const u8* counter, const u8* data, u32 length,
                    u8* mac) override;

 protected:
  const u8* SecurityEnvironmentTable() const override;
};

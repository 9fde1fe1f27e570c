// IDPrime 940 cards with the PKCS#15 application. Here only their
// construction.
#pragma once

#include "cards/CardIdPrimeMd.h"

class CCardIdPrime940P15 : public CCardIdPrimeMd {
 public:
  CCardIdPrime940P15(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row);
};

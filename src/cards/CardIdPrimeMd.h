// IDPrime MD cards and the other IDPrime and eToken models of the Gemplus
// family. Here only their construction; the application cache, the card's
// own serial number and the key operations come with the key support.
#pragma once

#include "cards/CardGemplus.h"

class CCardIdPrimeMd : public CCardGemplus {
 public:
  // The vendor and model of the ATR row that chose the class; without one
  // the card is an "IDPrime MD".
  CCardIdPrimeMd(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row);
};

// GPK cards of the Gemplus family: the chip-information answer tells the
// older chips apart, and the card manager is selected at construction.
#pragma once

#include "cards/CardGemplus.h"

class CCardGemplusGpk : public CCardGemplus {
 public:
  CCardGemplusGpk(CReader* reader, const u8* atr, u32 atrLength);
};

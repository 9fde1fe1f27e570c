// GemXpresso cards of the Gemplus family.
#pragma once

#include "cards/CardGemplus.h"

class CCardGemXpresso : public CCardGemplus {
 public:
  CCardGemXpresso(CReader* reader, const u8* atr, u32 atrLength);
};

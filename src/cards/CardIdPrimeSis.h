// IDPrime SIS cards of the Gemplus family.
#pragma once

#include "cards/CardGemplus.h"

class CCardIdPrimeSis : public CCardGemplus {
 public:
  CCardIdPrimeSis(CReader* reader, const u8* atr, u32 atrLength);
};

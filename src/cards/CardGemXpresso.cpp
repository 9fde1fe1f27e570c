#include "cards/CardGemXpresso.h"

CCardGemXpresso::CCardGemXpresso(CReader* reader, const u8* atr, u32 atrLength)
    : CCardGemplus(reader, atr, atrLength) {
  cardType_ = kCardTypeGemXpresso;
  SetVendorModel("Gemalto", "GemXpresso");
}

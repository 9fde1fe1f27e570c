#include "cards/CardIdPrimeSis.h"

CCardIdPrimeSis::CCardIdPrimeSis(CReader* reader, const u8* atr, u32 atrLength)
    : CCardGemplus(reader, atr, atrLength) {
  cardType_ = kCardTypeGemXpresso;
  SetVendorModel("Gemalto", "IDPrime SIS");
}

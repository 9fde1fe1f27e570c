#include "cards/CardIdPrime940P15.h"

CCardIdPrime940P15::CCardIdPrime940P15(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row)
    : CCardIdPrimeMd(reader, atr, atrLength, row) {
  cardType_ = kCardTypeIdPrime940P15;
  if (!row) SetVendorModel("Thales", "IDPrime 940 P15");
}

#include "cards/CardIdPrimeMd.h"

CCardIdPrimeMd::CCardIdPrimeMd(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row)
    : CCardGemplus(reader, atr, atrLength) {
  cardType_ = kCardTypeIdPrimeMd;
  if (row) {
    SetVendorModel(row->vendor, row->model);
  } else {
    SetVendorModel("Gemalto", "IDPrime MD");
  }
}

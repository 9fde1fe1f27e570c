#include "cards/CardIdPrime940P15.h"

namespace {

const u8 kEnvironments940[kSecurityEnvironments] = {0x12, 0x15, 0xFF, 0xFF, 0x13, 0xFF, 0x12};

}  // namespace

CCardIdPrime940P15::CCardIdPrime940P15(CReader* reader, const u8* atr, u32 atrLength, const AtrRecord* row)
    : CCardIdPrimeMd(reader, atr, atrLength, row) {
  cardType_ = kCardTypeIdPrime940P15;
  if (!row) SetVendorModel("Thales", "IDPrime 940 P15");
}

CK_RV CCardIdPrime940P15::SelectApplication(const u8* aid, u32 length, PinRef* pin) {
  return CCardGemplus::SelectApplication(aid, length, pin);
}

const u8* CCardIdPrime940P15::SecurityEnvironmentTable() const { return kEnvironments940; }

#include "cards/CardGemplusGpk.h"

namespace {

const u8 kCardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x43, 0x4D, 0x00};

}  // namespace

CCardGemplusGpk::CCardGemplusGpk(CReader* reader, const u8* atr, u32 atrLength)
    : CCardGemplus(reader, atr, atrLength) {
  SetVendorModel("Gemalto", "GPK");
  cardType_ = kCardTypeGemplusGpk;
  u8 answer[0x0D + 2] = {};
  u32 length = 0x0D;
  u16 sw = 0;
  if (CCardGemplus::SendCommand(0x80, 0xC0, 0x02, 0xA4, nullptr, 0, answer, &length, &sw) == CKR_OK &&
      sw == 0x9000 && length >= 2) {
    if (answer[1] == 0x08) cardType_ = kCardTypeGemplusGpk8;
    if (answer[1] == 0x09) cardType_ = kCardTypeGemplusGpk9;
  }
  SelectApplication(kCardManagerAid, sizeof kCardManagerAid, nullptr);
}

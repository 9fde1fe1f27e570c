#include "cards/CardMifare.h"

#include <new>

#include "cards/CardFactory.h"

CCardMifare::CCardMifare(CReader* reader) : CCard(reader) {
  cardType_ = kCardTypeMifare;
  vendor_ = "NXP";
  model_ = "MIFARE";
}

CCard* CCardMifare::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "MIFARE", nullptr)) return nullptr;
  return new (std::nothrow) CCardMifare(reader);
}

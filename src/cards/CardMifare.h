// A contactless MIFARE memory card. The MIFARE profile drives it with the
// PC/SC storage-card commands of class 0xFF through SendCommand; the card
// object itself needs only the base operations.
#pragma once

#include "cards/Card.h"

class CCardMifare : public CCard {
 public:
  explicit CCardMifare(CReader* reader);

  // The card-type row's create-by-name function: "MIFARE".
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);
};

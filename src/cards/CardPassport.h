// A machine readable travel document chip (ICAO 9303): the travel
// document application selected by its AID, elementary files by their
// 2-byte file identifiers below it, each read as far as its outer TLV
// reaches. Chip makers' ATRs vary, so the family is chosen by the
// configured card name "ePassport" (section "ATR"). The file contents are
// the holder's personal data: answers are traced by their size only.
#pragma once

#include "cards/Card.h"

constexpr CardType kCardTypePassport = 24;

class CCardPassport : public CCard {
 public:
  CCardPassport(CReader* reader, const u8* atr, u32 length);

  // The card-type row's function: a card for a name that begins "ePassport".
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SelectApplication(const u8* aid, u32 length, PinRef* pin) override;
  // 2-byte identifiers: an elementary file of the selected application;
  // a path beginning 3F00 starts from the master file.
  CK_RV SelectPath(CardPath* path) override;
  // The whole file as its outer TLV gives its length; more than the
  // buffer holds answers CKR_BUFFER_TOO_SMALL with the size needed.
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV MapStatusWord(u16 sw) override;

  // The largest file offset READ BINARY can name; longer files are refused.
  static constexpr u32 kMaxOffset = 0x7FFF;

 private:
  CK_RV ReadChunk(u32 offset, u8* buffer, u32* length, u16* sw);
};

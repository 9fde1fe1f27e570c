// The Feitian ePass FIDO: a PIV application whose version and serial number
// come from the maker's own commands and production data, with its own
// commands for setting the management key and resetting the application.
#pragma once

#include "cards/CardPIV.h"

constexpr CardType kCardTypeFeitian = 14;

class CCardFeitian : public CCardPIV {
 public:
  explicit CCardFeitian(CReader* reader);

  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV ResetCard(PinRef* pin) override;
  CK_RV GetData(u32 tag, ByteString* out) override;
  CK_RV SetManagementKey(PinRef* oldKey, PinRef* newKey) override;

 protected:
  void FirstUse() override;
};

// The Identiv uTrust: a PIV application with its own command for setting
// the management key; it names no serial number and cannot be reset.
#pragma once

#include "cards/CardPIV.h"

constexpr CardType kCardTypeIdentiv = 16;

class CCardIdentiv : public CCardPIV {
 public:
  explicit CCardIdentiv(CReader* reader);

  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV ResetCard(PinRef* pin) override;
  CK_RV SetManagementKey(PinRef* oldKey, PinRef* newKey) override;
};

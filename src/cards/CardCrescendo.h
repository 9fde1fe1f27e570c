// The HID Global Crescendo Key: a PIV application beside a reset
// application that holds its own PIN and challenge; the management key is
// AES and proven through the reset application's challenge, and only a set
// of data objects is offered.
#pragma once

#include "cards/CardPIV.h"

constexpr CardType kCardTypeCrescendo = 15;

class CCardCrescendo : public CCardPIV {
 public:
  explicit CCardCrescendo(CReader* reader);

  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV ResetCard(PinRef* pin) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV GetChallenge(u32 kind, ByteString* out) override;
  CK_RV ExternalAuthenticateRecord(const ByteString* response) override;
  CK_RV ImportKey(CardKeyPair* key) override;
  CK_RV ImportRsaKey(CardKeyPair* key) override;
  CK_RV ImportEcKey(CardKeyPair* key) override;
  bool IsDataObjectSupported(u32 tag) override;
  CK_RV SetManagementKey(PinRef* oldKey, PinRef* newKey) override;

 private:
  CK_RV SelectResetApplication();
  // The reset application's PIN: the setting "ResetPin" of section
  // "SmartCard PIV"; the maker publishes none. False without it.
  bool GetResetPin(u8* pin, u32* length);
  CK_RV VerifyResetPin(const u8* pin, u32 length);
};

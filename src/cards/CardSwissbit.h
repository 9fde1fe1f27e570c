// The Swissbit iShield: a PIV application with a serial-number applet, the
// maker's commands for the version, key import, the management key and the
// reset, and a management-key challenge that may need the other cipher.
#pragma once

#include "cards/CardPIV.h"

constexpr CardType kCardTypeSwissbit = 17;

class CCardSwissbit : public CCardPIV {
 public:
  CCardSwissbit(CReader* reader, const u8* atr = nullptr, u32 atrLength = 0);

  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV ResetCard(PinRef* pin) override;
  CK_RV GetData(u32 tag, ByteString* out) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ImportKey(CardKeyPair* key) override;
  CK_RV ImportRsaKey(CardKeyPair* key) override;
  CK_RV ImportEcKey(CardKeyPair* key) override;
  u8 ManagementKeyAlgorithm(u32 keyLength) override;
  CK_RV SetManagementKey(PinRef* oldKey, PinRef* newKey) override;

 protected:
  void FirstUse() override;

 private:
  // One part of an RSA key import: 30 L <tag> L <value>.
  CK_RV ImportRsaPart(u8 algorithm, u8 keyReference, u8 tag, const u8* value, u32 length, const char* name);
};

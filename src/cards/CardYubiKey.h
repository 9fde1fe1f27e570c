// The YubiKey: a PIV application with the maker's own commands for the
// firmware version, the serial number, key import and deletion, setting the
// management key and resetting the application, and a management
// application that names the form factor (FIPS, Bio).
#pragma once

#include "cards/CardPIV.h"

constexpr CardType kCardTypeYubiKey = 7;

class CCardYubiKey : public CCardPIV {
 public:
  explicit CCardYubiKey(CReader* reader);

  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV SetAtr(const u8* atr, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV ResetCard(PinRef* pin) override;
  CK_RV GetData(u32 tag, ByteString* out) override;
  CK_RV ImportKey(CardKeyPair* key) override;
  CK_RV ImportRsaKey(CardKeyPair* key) override;
  CK_RV ImportEcKey(CardKeyPair* key) override;
  CK_RV DeleteKey(CardPath* key, PinRef* pin) override;
  bool IsFips(bool updateModel) override;
  bool IsBio() override;
  u8 ManagementKeyAlgorithm(u32 keyLength) override;
  CK_RV SetManagementKey(PinRef* oldKey, PinRef* newKey) override;
  bool GetPublishedManagementKey(u8* key, u32* length) override;

 protected:
  void FirstUse() override;

 private:
  // The algorithm for a key of this length, without deciding it for good.
  u8 AlgorithmFor(u32 keyLength);
  // The form factor byte of the management application; false when the
  // firmware has none or the answer is not the expected list.
  bool ReadFormFactor(u8* formFactor);
  CK_RV SendImport(u8 algorithm, u8 keyReference, const u8* data, u32 length);

  bool formFactorRead_ = false;
  bool formFactorKnown_ = false;
  u8 formFactor_ = 0;
};

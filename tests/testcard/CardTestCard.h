// The test card family: an ISO/IEC 7816-4 card with one PIN and one RSA
// signature key, served by the card simulator of tests/sim (TestCardSim).
// It exists only in test builds, registered through the card-type table
// hook, so that the whole road of a smart-card slot runs on a card the
// project controls.
#pragma once

#include "cards/Card.h"

// Its row id in the card-type table: above every built-in family.
constexpr u8 kTestCardFamily = 0x30;

class CCardTestCard : public CCard {
 public:
  static constexpr u8 kPinReference = 0x81;
  static constexpr u8 kPukReference = 0x82;
  static constexpr u8 kKeyReference = 0x01;
  static constexpr u32 kStoredPinLength = 8;
  static constexpr u8 kPinPad = 0xFF;
  static constexpr u32 kModulusBytes = 256;

  explicit CCardTestCard(CReader* reader);

  // The card-type row's functions.
  static CK_RV AtrList(char* text, u32* length, bool withNames);
  static CCard* CreateForAtr(CReader* reader, const u8* atr, u32 length);
  static CCard* CreateByName(const char* name, CReader* reader, const u8* atr, u32 length);

  CK_RV GetMechanismList(u32* mechanisms, u32* count) override;
  CK_RV GetMechanismInfo(u32 mechanism, MechanismInfo* info) override;
  CK_RV SelectPath(CardPath* path) override;
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV ReadPublicKey(CardPath* path, CardKeyPair* key) override;
  u32 GetPinTries(const PinRef* pin, bool queryCard) override;
  CK_RV VerifyPin(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnblockPin(PinRef* unblock, PinRef* newPin) override;
  CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) override;
  CK_RV MapStatusWord(u16 sw) override;

  // The size of the EF selected last, 0 when unknown.
  u32 GetSelectedSize() const { return familyWord_; }

 private:
  // The PIN reference of a record: its own, else that of its kind.
  static u8 ReferenceOf(const PinRef* pin);
  // The value as the card stores it (padded); false when it is too long.
  static bool StoredValue(const PinRef* pin, u8 out[kStoredPinLength]);
  // Records the tries a PIN command's status word tells.
  void NoteTries(const PinRef* pin, u16 sw);
  CK_RV Command(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                u32 timeoutMs = kCardTimeoutCommand);
};

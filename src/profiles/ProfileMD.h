// The thin profile of the card-driven family (CCardDriven, card family 23):
// no objects of its own, the card's serial number, PIN operations between
// the card's two hooks, key creation by the card.
#pragma once

#include "profiles/Profile.h"

class CCardDriven;

class CProfileMD : public CProfile {
 public:
  static constexpr u8 kProfileId = 11;

  CProfileMD(CCard* card, CCardCache* cache);

  // The profile-type row's function.
  static CProfile* Create(CCard* card, CCardCache* cache);

  CK_RV Initialize() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetSerialNumberText(char* field, u32 length) override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV VerifyPin(PinRef* pin, bool select) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                         PinRef* pin, CardPath* path) override;
  CK_RV WriteCertificate(u32 type, const ByteString* label, const ByteString* id, const ByteString* value,
                         u32 flags, PinRef* pin, CardPath* path) override;

 private:
  CCardDriven* Driven() const;
};

// The test card's profile: its one user PIN (and the PIN's unblocking
// PIN), its RSA-2048 signature key with the key's public key and
// certificate, and the card's serial number as the token's identity. It is
// the fixed profile of the test card family (CCardTestCard).
#pragma once

#include "profiles/Profile.h"

class CProfileTestCard : public CProfile {
 public:
  static constexpr u8 kProfileId = 0x70;

  CProfileTestCard(CCard* card, CCardCache* cache);

  // The profile-type row's function.
  static CProfile* Create(CCard* card, CCardCache* cache);

  CK_RV Initialize() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetSerialNumberText(char* field, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  u32 GetPinCount() override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextPublicKey(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;

 private:
  // The remaining tries of the PIN as the card last told them.
  u32 KnownTries(u8 kind);
};

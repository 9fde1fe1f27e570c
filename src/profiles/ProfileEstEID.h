// The Estonian identity card as a read-only token with two PINs: PIN1
// guards the authentication key, PIN2 the signature key. The certificates
// sit in fixed files; each private key becomes known when its certificate
// is read (its card reference comes from the key information file), and is
// listed from then on. The serial number is record 7 of the card holder's
// information file.
#pragma once

#include "profiles/Profile.h"

class CCardEstEID;

// A private key learnt from its certificate.
struct EstEidKeyRecord {
  bool present = false;
  u32 keyType = 0;
  u32 usage = 0;        // ObjectFlags usage bits
  u32 information = 0;  // the card's key value from the key information file
  CBuffer id;           // the certificate's path
};

class CProfileEstEID : public CProfile {
 public:
  static constexpr u8 kProfileId = 8;
  static constexpr u32 kKeyRecords = 2;

  CProfileEstEID(CCard* card, CCardCache* cache);
  ~CProfileEstEID() override;

  // The profile-type row's function: EstEID cards only.
  static CProfile* Create(CCard* card, CCardCache* cache);

  CK_RV Initialize() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetSerialNumberText(char* field, u32 length) override;
  u32 GetPinCount() override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV SelectApplication(CardPath* path) override;
  bool NeedsApplicationSelect(const CardPath* path) override;

  // Serial number and record 10, once; false when the card holder's file
  // cannot be read (the identity then stays empty).
  bool LoadInformation();
  // The signature key's (or the authentication key's) value from the key
  // information file, 0 when the file is short or unreadable.
  u32 ReadKeyInformation(bool signature);

  const EstEidKeyRecord& KeyRecord(u32 index) const { return keys_[index]; }

 private:
  CCardEstEID* EstEid() const;
  void RegisterKey(const CardPath& path, const u8* certificate, u32 length);

  char model_[33] = {};
  char manufacturerText_[33] = {};
  CBuffer record10_;
  CBuffer userInfoPlaceholder_;
  EstEidKeyRecord keys_[kKeyRecords];
};

// CProfilePKCS15: the profile of a card application laid out after PKCS#15
// (or ISO/IEC 7816-15). EF(ODF) names the object directory files; the
// profile reads them per object kind on first use and keeps every decoded
// object in fixed tables of 128 entries, whose records are views into one
// byte store that never moves a byte once stored. The AODF gives the PINs
// (the first four user PINs are the token's PIN slots), EF(TokenInfo) the
// label and serial number, and an update-counter data object, the lastUpdate
// file or the card's own counter tell the card-data cache about changes made
// by other programs.
//
// ProfilePKCS15.cpp holds the structure and loading; ProfilePKCS15Pins.cpp
// the PIN objects; ProfilePKCS15Objects.cpp the enumerators;
// ProfilePKCS15TokenInfo.cpp the token information and the update marks.
#pragma once

#include <memory>
#include <vector>

#include "core/Buffer.h"
#include "pki/DerPkcs15Entries.h"
#include "pki/DerPkcs15Files.h"
#include "profiles/Profile.h"

constexpr u8 kProfileIdPkcs15 = 1;
constexpr u8 kProfileIdIso7816_15 = 2;
constexpr u32 kPkcs15TableEntries = 128;
constexpr u32 kPkcs15DirectoryFileMax = 16384;
constexpr u32 kPkcs15StoreInitial = 0x28000;
constexpr u32 kPkcs15StoreStep = 16384;
// A table entry not filled since the tables were cleared.
constexpr u32 kPkcs15NoDirectory = 0xFFFFFFFF;
constexpr u32 kPkcs15CounterUnread = 0xFFFFFFFF;
constexpr u32 kPkcs15UnusedSpaceEntries = 64;
// Data objects of this type are the only ones written.
constexpr u32 kPkcs15DataTypeOpaque = 0x80000001;

// EF(UnusedSpace) as a list: every entry's views point into the file's
// bytes or into records that outlive the list.
struct Pkcs15UnusedSpaceList {
  u32 count;
  Pkcs15UnusedSpace entries[kPkcs15UnusedSpaceEntries];
};

// An empty list, or null when memory runs out. Its entries (over 1 MiB) are
// filled as they are decoded or added, never zeroed whole.
inline std::unique_ptr<Pkcs15UnusedSpaceList> NewUnusedSpaceList() {
  std::unique_ptr<Pkcs15UnusedSpaceList> list(new (std::nothrow) Pkcs15UnusedSpaceList);
  if (list) list->count = 0;
  return list;
}

// Object kinds this profile gives to entries it retires.
constexpr u32 kPkcs15KeyDeleted = 3;
constexpr u32 kPkcs15CertificateDeleted = 3;
constexpr u32 kPkcs15DataRemoved = 4;

// The loaded-kinds bit of ODF kind k.
constexpr u32 Pkcs15KindBit(u32 kind) { return 0x80000000u >> kind; }

class CProfilePKCS15 : public CProfile {
 public:
  CProfilePKCS15(CCard* card, CCardCache* cache, const u8* dirRecord = nullptr, u32 dirRecordLength = 0);
  ~CProfilePKCS15() override;

  CK_RV Initialize() override;
  void Reload() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SetSerialNumber(const u8* bytes, u32 length, PinRef* pin) override;
  CK_RV SetTokenInfo(const CK_TOKEN_INFO* info, PinRef* pin) override;
  bool IsUpdateCounterChanged(bool force) override;
  u32 UpdateCounter(PinRef* pin, bool objectChange) override;
  u32 GetPinCount() override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV ResetPinTries(PinRef* pin) override;
  CK_RV VerifyPin(PinRef* pin, bool select) override;
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextPublicKey(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextSecretKey(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  // The personalisation of EF(TokenInfo) while an initialisation script
  // writes it.
  CK_RV SpecialPkcs15Handling(void* data, CardPath* path, u32 type, u32 size, ByteString* content) override;

  // ---- structure and loading (ProfilePKCS15.cpp) ----
  virtual CK_RV ReleaseCardData();
  virtual void ClearObjectTables();
  // Counted BCD digits, else upper-case hexadecimal, else visible ASCII;
  // *size: capacity in, characters out (NUL-terminated).
  virtual CK_RV DecodeTextValue(const u8* bytes, u32 count, char* text, u32* size);
  // Reads the directory files of the kinds in the mask not yet loaded.
  virtual CK_RV LoadDirectories(u32 mask, PinRef* pin);
  virtual void LoadEfDirIfNeeded();
  virtual void DecodeEfDir();
  virtual void ApplyApplicationId();
  // The ODF entry of the kind that takes an object of the PIN; *index: 0
  // asks from the start, else the entry tried last.
  virtual CK_RV FindDirectoryFile(u32 kind, u32 flags, u8 pinKind, u32* index);
  virtual bool HasDirectoryFile(u32 kind, u32 flags, u8 pinKind);
  virtual u8 GetFillByte();

  // ---- PIN objects (ProfilePKCS15Pins.cpp) ----
  virtual CK_RV GetPinSlotForAuthId(const DerValue& authId, u8* slot, const DerValue* rules);
  virtual bool IsObjectOfPin(const DerValue& authId, u8 kind);
  virtual bool HasAccessRuleForPin(const DerValue& authId, u32 bit, const DerValue& rules);
  virtual u8 GetDefaultPukReference(u8 kind);
  virtual CK_RV FindPinObject(u8 kind, u32* index);
  // The card reference of the PIN kind (always found: a default applies).
  u8 GetPinCardReference(u8 kind);

  // ---- token objects (ProfilePKCS15Objects.cpp) ----
  virtual bool IsUserConsentIgnored(u8 slot);
  virtual CK_RV NextDerivedPublicKey(u32* cursor, ProfileObjectEntry* entry);
  virtual CK_RV NextStoredDataObject(u32* cursor, ProfileObjectEntry* entry, PinRef* pin);
  virtual CK_RV FindPrivateKeyById(const DerValue& id, u32* index);
  virtual CK_RV GetPrivateKeyPinSlot(const DerValue& id, u8* slot);

  // ---- token information and update marks (ProfilePKCS15TokenInfo.cpp) ----
  virtual CK_RV UpdateTokenInfo(const u8* label, u32 labelLength, const u8* serial, u32 serialLength,
                                PinRef* pin);
  // kind 1: the object-change time, 0: the PIN-change time.
  virtual u32 ReadUpdateCounter(u32 kind);
  virtual bool IsCounterProfile();
  virtual bool ReadLastUpdate();
  virtual bool IsUpdateCounterObject(const ByteString& application, const ByteString& label);
  virtual bool GetCardUpdateMark(CardPath* path);
  virtual u32 GetLastUpdateTime();
  virtual u32 WriteLastUpdate(PinRef* pin);
  // The check of IsUpdateCounterChanged with the PIN record at hand.
  bool CheckUpdateCounter(PinRef* pin);
  CK_RV PersonalizeTokenInfo(const CardPath& path, u32 capacity, ByteString* content);
  // Digits packed after a count byte, hexadecimal packed, else unchanged;
  // *length: characters in, bytes out, in place.
  static CK_RV EncodeSerialNumber(char* text, u32* length);

  // ---- writing objects (ProfilePKCS15Write.cpp) ----
  CK_RV CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                         PinRef* pin, CardPath* path) override;
  CK_RV CreatePublicKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                        PinRef* pin, CardPath* path) override;
  CK_RV WriteCertificate(u32 type, const ByteString* label, const ByteString* id, const ByteString* value,
                         u32 flags, PinRef* pin, CardPath* path) override;
  CK_RV CreateDataObject(u32 type, const ByteString* label, const ByteString* application,
                         const ByteString* objectId, const ByteString* value, u32 flags, PinRef* pin,
                         CardPath* path) override;
  CK_RV GenerateKeyPair(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                        const ByteString* privateLabel, u32 publicFlags, u32 privateFlags, PinRef* pin,
                        CardPath* publicPath, CardPath* privatePath) override;
  virtual CK_RV WriteTrustedCertificate(u32 type, const ByteString* label, const ByteString* id,
                                        const ByteString* value, u32 flags, PinRef* pin, CardPath* path);
  virtual CK_RV WriteUsefulCertificate(u32 type, const ByteString* label, const ByteString* id,
                                       const ByteString* value, u32 flags, PinRef* pin, CardPath* path);
  // Rewrites the directory file of ODF entry i from the tables.
  virtual CK_RV WriteDirectory(u32 odfIndex, PinRef* pin);
  virtual bool IsKeyIdInUse(const ByteString* id, bool privateKey);
  // The access rules of a new key on cards that want them (none here);
  // *length: room in, bytes out.
  virtual CK_RV BuildAccessRules(u32 objectClass, const DerValue& authId, u8* out, u32* length);

  // ---- free space (ProfilePKCS15Space.cpp) ----
  CK_RV GetNewObjectPath(u32 objectKind, u32 flags, u32 size, const CardKeyRecord* key, CardPath* path) override;
  virtual bool GetUnusedSpaceTotals(const DerValue& authId, u32* privateBytes, u32* publicBytes);
  // area->maxLength: the wanted size in.
  virtual CK_RV AllocateArea(u32 objectType, u32 flags, const DerValue& authId, PinRef* pin, CardPath* area);
  virtual CK_RV ReallocateArea(u32 objectType, u32 size, u32 flags, const DerValue& authId, PinRef* pin,
                               CardPath* area);
  virtual CK_RV ReleaseArea(u32 flags, const DerValue& authId, const CardPath& area, PinRef* pin);
  static void MergeUnusedSpace(Pkcs15UnusedSpaceList* list);
  virtual bool HasUnusedSpace();
  virtual CK_RV DecodeUnusedSpace(const u8* bytes, u32 length, Pkcs15UnusedSpaceList* list);
  // *length: room in; out the bytes used, or the room unchanged with pad.
  virtual CK_RV EncodeUnusedSpace(Pkcs15UnusedSpaceList* list, u8* buffer, u32* length, bool pad);
  virtual CK_RV SelectUnusedSpace(bool retry);
  // *length: room in, bytes out.
  virtual CK_RV ReadUnusedSpace(u8* buffer, u32* length);
  virtual CK_RV WriteUnusedSpace(const u8* buffer, u32 length, PinRef* pin);
  virtual bool EraseArea(CardPath* area, PinRef* pin);
  virtual bool IsKeyArea(const Pkcs15UnusedSpaceList& list, u32 index);

  // ---- changing, deleting and reset (ProfilePKCS15Change.cpp) ----
  CK_RV DeletePrivateKey(CardPath* path, PinRef* pin) override;
  CK_RV DeletePublicKey(CardPath* path, PinRef* pin) override;
  CK_RV DeleteCertificate(CardPath* path, PinRef* pin) override;
  CK_RV DeleteDataObject(CardPath* path, PinRef* pin) override;
  CK_RV UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) override;
  CK_RV UpdateLabel(CardPath* path, u32 objectClass, const ByteString* label, PinRef* pin) override;
  CK_RV UpdateId(CardPath* path, u32 objectClass, const ByteString* id, PinRef* pin) override;
  CK_RV ResetToken(PinRef* pin) override;
  virtual CK_RV ResetUnusedSpace(PinRef* pin);
  virtual CK_RV ResetDirectoryFiles(PinRef* pin);
  virtual CK_RV DeleteAllObjects(PinRef* pin);

  // Tables as loaded, for the family's own operations and for inspection.
  const Pkcs15Odf& GetOdf() const { return *odf_; }
  u32 GetLoadedKinds() const { return loadedKinds_; }
  const Pkcs15KeyEntry& PrivateKeyAt(u32 i) const { return tables_->privateKeys[i]; }
  const Pkcs15AuthObjectEntry& AuthObjectAt(u32 i) const { return tables_->authObjects[i]; }
  const Pkcs15DataObjectEntry& DataObjectAt(u32 i) const { return tables_->dataObjects[i]; }
  const Pkcs15CertificateEntry& CertificateAt(u32 i) const { return tables_->certificates[i]; }
  const Pkcs15PublicKeyEntry& PublicKeyAt(u32 i) const { return tables_->publicKeys[i]; }
  const Pkcs15CertificateEntry& TrustedCertificateAt(u32 i) const { return tables_->trustedCertificates[i]; }
  const Pkcs15CertificateEntry& UsefulCertificateAt(u32 i) const { return tables_->usefulCertificates[i]; }
  const char* GetLabelText() const { return label_; }
  void SetProfileId(u8 id) { profileId_ = id; }

 protected:
  struct Tables {
    Pkcs15KeyEntry privateKeys[kPkcs15TableEntries];
    Pkcs15PublicKeyEntry publicKeys[kPkcs15TableEntries];
    Pkcs15PublicKeyEntry trustedPublicKeys[kPkcs15TableEntries];
    Pkcs15SecretKeyEntry secretKeys[kPkcs15TableEntries];
    Pkcs15CertificateEntry certificates[kPkcs15TableEntries];
    Pkcs15CertificateEntry trustedCertificates[kPkcs15TableEntries];
    Pkcs15CertificateEntry usefulCertificates[kPkcs15TableEntries];
    Pkcs15DataObjectEntry dataObjects[kPkcs15TableEntries];
    Pkcs15AuthObjectEntry authObjects[kPkcs15TableEntries];
  };

  // The byte store: bytes are appended and keep their place until
  // ReleaseCardData; null when memory runs out.
  u8* StoreBytes(const u8* bytes, u32 length);
  void StoreRelease();
  void ReleaseFields();
  void ClearTables();
  u32 StoreUsed() const { return storeUsed_; }
  // Decodes the objects of one directory file into the kind's table from
  // *next on.
  void ClearEntry(u32 kind, u32 index);
  void DecodeDirectoryFile(u32 kind, u32 odfIndex, const u8* bytes, u32 length, u32* next);
  // The first stored data object that is the update counter.
  bool FindUpdateCounterObject(PinRef* pin, ProfileObjectEntry* entry, u32* index);
  CK_RV ReadTokenInfo(u8* buffer, u32* length, Pkcs15TokenInfo* info);
  // The entries of an object directory (by kind) as its common parts.
  const Pkcs15CommonObject* CommonAt(u32 kind, u32 index, u32* objectKind, u32* directory) const;
  // Sets the text (or none) as an owned copy; false when memory runs out.
  static bool SetText(char** text, const u8* bytes, u32 length);
  void FillKeyPath(const Pkcs15ObjectValue& value, const DerUInt32* keyReference, CardPath* path);
  void FillCertificate(const Pkcs15CertificateEntry& entry, u32 table, ProfileObjectEntry* out);

  // Writing: a byte string kept in the store (null for none), the size of
  // a file as the card gives it, and the common steps of the creates.
  bool StoreValue(const ByteString* bytes, DerValue* value);
  bool FileSize(const CardPath& path, PinRef* pin, u32* size);
  CK_RV WriteCertificateTo(u32 kind, u32 type, const ByteString* label, const ByteString* id,
                           const ByteString* value, u32 flags, PinRef* pin, CardPath* path);
  // Writes directory d and, when that fails, the further ones
  // FindDirectoryFile names; *directory ends as the one written.
  CK_RV WriteDirectoryWithRetries(u32 kind, u32 flags, u8 pinKind, u32* directory, PinRef* pin, bool retry);
  CK_RV DeleteObject(u32 kind, CardPath* path, PinRef* pin);
  // Another live object keeps its value in the area's file.
  bool FileHoldsOtherValues(const CardPath& area);
  const Pkcs15ObjectValue* ValueAt(u32 kind, u32 index, u32* objectKind) const;
  static bool IsLiveKind(u32 kind, u32 objectKind);
  bool ReadUnusedSpaceList(std::unique_ptr<u8[]>* bytes, Pkcs15UnusedSpaceList* list);
  CK_RV WriteUnusedSpaceList(Pkcs15UnusedSpaceList* list, PinRef* pin);

  char* label_ = nullptr;
  char* manufacturerText_ = nullptr;
  bool resetInProgress_ = false;
  u32 loadedKinds_ = 0;
  CBuffer odfPath_;
  CBuffer tokenInfoPath_;
  CBuffer unusedSpacePath_;
  std::unique_ptr<Pkcs15Odf> odf_;
  std::unique_ptr<Tables> tables_;
  std::vector<std::unique_ptr<u8[]>> storeBlocks_;
  u32 storeUsed_ = 0;
  u32 storeCapacity_ = 0;
  u32 blockUsed_ = 0;
  u32 blockSize_ = 0;
  u32 counterCache_ = kPkcs15CounterUnread;
  CardPath dynamicArea_{};
  CardPath lastUpdatePath_{};
  u64 lastUpdateTime_ = 0;
  bool tablesMissing_ = false;
};

// The profile for an application found in EF(DIR) or by its AID; pkcs15 is
// set for the PKCS#15 AID. Null when memory runs out.
CProfile* CreatePkcs15Profile(bool pkcs15, CCard* card, CCardCache* cache, const u8* record,
                              u32 recordLength);

// CProfileDotNet: the profile of .NET smart cards (card family 4). The card
// holds a minidriver file system reached by path names: directory "mscp"
// with the container map, one certificate file per container and key spec,
// and the profile's own custom data files; the cache file "cardcf" in the
// root. Keys live in the card's CAPI key containers, one per container map
// record, at most 15.
//
// ProfileDotNet.cpp holds containers, keys, certificates, PINs, roles and
// labels and token initialisation; ProfileDotNetData.cpp the custom data
// files (data objects, internal keys and certificates, the information
// file), the cache file and its counter, card properties and the serial
// number.
#pragma once

#include <string>

#include "profiles/MinidriverFiles.h"
#include "profiles/Profile.h"

class CCardDotNet;

constexpr u8 kProfileIdDotNet = 5;
constexpr u32 kDotNetContainerCount = 15;
constexpr u32 kDotNetCustomRecords = 15;
constexpr u32 kDotNetRoles = 8;
constexpr u32 kDotNetNameMax = 31;
constexpr u32 kDotNetKeyIdMax = 64;
constexpr u32 kDotNetInfoFileMax = 16384;
constexpr u32 kDotNetLabelsMax = 288;

// Object types of the information file's records.
constexpr u32 kDotNetTypeInternalPublicKey = 0xC0000001;
constexpr u32 kDotNetTypeInternalCertificate = 0xC0000002;
constexpr u32 kDotNetTypeInternalKey3 = 0xC0000003;

// Keys of the card properties kept in the card-data cache.
constexpr u32 kDotNetPropertyExchangeMask = 0x80010001;
constexpr u32 kDotNetPropertySignatureMask = 0x80010002;
constexpr u32 kDotNetPropertyInfoMissing = 0x80010003;

// Where the initial user PIN of token initialisation comes from: the
// "SmartCard" setting of this name, else the default.
constexpr const char* kDotNetInitUserPinKey = "DotNetInitUserPin";
constexpr const char* kDotNetInitUserPinDefault = "5917";

struct DotNetContainer {
  MdContainerRecord record;
  bool signatureCertificate = false;
  bool exchangeCertificate = false;
  u8 signatureId[kDotNetKeyIdMax + 2] = {};
  u32 signatureIdLength = 0;
  u8 exchangeId[kDotNetKeyIdMax] = {};
  u32 exchangeIdLength = 0;
  // A name made up for a record without one; kept until the map is read again.
  std::string madeName;
};

struct DotNetCustomRecord {
  bool used = false;
  u32 type = 0;
  std::string path;
  std::string label;
  std::string application;  // key identifier of internal keys and certificates
  std::string objectId;
  u32 flags = 0;
  u32 size = 0;
};

// One custom record of the information file: decoded from / encoded to its
// bytes (the 2-byte length included). Decoding is false for a record that
// does not hold; encoding false when it does not fit the room.
bool DotNetDecodeCustomRecord(const u8* bytes, u32 length, DotNetCustomRecord* record);
bool DotNetEncodeCustomRecord(const DotNetCustomRecord& record, u8* out, u32 room, u32* length);

// The labels object: token label, manufacturer and the role names.
struct DotNetLabels {
  std::string tokenLabel;
  std::string manufacturer;
  bool hasManufacturer = false;
  std::string roleNames[kDotNetRoles];
};
void DotNetParseLabels(const u8* bytes, u32 length, DotNetLabels* labels);

// The information file's head and records; false for a file that gives
// none (shorter than 9 bytes or a first byte other than 0).
struct DotNetInfoFile {
  u32 pinChangeTime = 0;
  u32 reserved = 0;
  DotNetCustomRecord records[kDotNetCustomRecords];
  u32 count = 0;
};
bool DotNetParseInfoFile(const u8* bytes, u32 length, DotNetInfoFile* info);

// A container name's key identifier text: 8-bit or UTF-16 as stored, "0x"
// hexadecimal decoded. Empty when the name is empty.
std::string DotNetKeyIdFromName(const u8 guid[kMdContainerNameBytes], bool* eightBit);
// The identifier bytes of a name's text: "0x" and upper-case hexadecimal
// decoded, any other text as it stands.
std::string DotNetKeyIdBytes(const std::string& text);
// The stored name of a key identifier; false when it cannot be stored so
// that it reads back as the same identifier.
bool DotNetNameFromKeyId(const u8* id, u32 length, u8 guid[kMdContainerNameBytes]);
// The .NET card's update counter of a cache file's six bytes.
u32 DotNetCacheFileCounter(const u8* bytes, u32 length);

class CProfileDotNet : public CProfile {
 public:
  CProfileDotNet(CCardDotNet* card, CCardCache* cache);
  ~CProfileDotNet() override;

  // The profile-type row's function.
  static CProfile* Create(CCard* card, CCardCache* cache);

  CK_RV Initialize() override;
  void Reload() override;
  CK_RV InitToken(PinRef* soPin, const ByteString* label) override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetManufacturer(char* field, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SetSerialNumber(const u8* bytes, u32 length, PinRef* pin) override;
  bool IsUpdateCounterChanged(bool force) override;
  u32 UpdateCounter(PinRef* pin, bool objectsChanged) override;
  bool UseChallengeResponse(u8 kind, u32* length, u32* mode) override;
  u32 GetPinCount() override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextPublicKey(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                         PinRef* pin, CardPath* path) override;
  CK_RV CreatePublicKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                        PinRef* pin, CardPath* path) override;
  CK_RV WriteCertificate(u32 type, const ByteString* label, const ByteString* id, const ByteString* value,
                         u32 flags, PinRef* pin, CardPath* path) override;
  CK_RV CreateDataObject(u32 type, const ByteString* label, const ByteString* application,
                         const ByteString* objectId, const ByteString* value, u32 flags, PinRef* pin,
                         CardPath* path) override;
  CK_RV DeletePrivateKey(CardPath* path, PinRef* pin) override;
  CK_RV DeletePublicKey(CardPath* path, PinRef* pin) override;
  CK_RV DeleteCertificate(CardPath* path, PinRef* pin) override;
  CK_RV DeleteDataObject(CardPath* path, PinRef* pin) override;
  CK_RV UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) override;
  CK_RV UpdateLabel(CardPath* path, u32 objectClass, const ByteString* label, PinRef* pin) override;
  CK_RV UpdateId(CardPath* path, u32 objectClass, const ByteString* id, PinRef* pin) override;
  CK_RV GenerateKeyPair(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                        const ByteString* privateLabel, u32 publicFlags, u32 privateFlags, PinRef* pin,
                        CardPath* publicPath, CardPath* privatePath) override;
  CK_RV ResetToken(PinRef* pin) override;

  // ---- the profile's own operations ----
  virtual CK_RV CreateRsaPrivateKey(CardKeyRecord* key, const ByteString* id, u32 flags, PinRef* pin,
                                    CardPath* path);
  virtual CK_RV CreateEcPrivateKey(CardKeyRecord* key, const ByteString* id, u32 flags, PinRef* pin,
                                   CardPath* path);
  virtual CK_RV CreateRsaPublicKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                                   PinRef* pin, CardPath* path);
  virtual CK_RV CreateEcPublicKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                                  PinRef* pin, CardPath* path);
  // access: the read, write and execute conditions (PIN roles) of a new file.
  virtual CK_RV WriteOrCreateFile(const char* path, const u8 access[3], PinRef* pin, const ByteString* data,
                                  bool tryWrite);
  // -1 when the PIN role has none.
  virtual i32 GetRoleNumber(u8 pinRole);
  virtual bool IsAlwaysUserObject(const ByteString* application, const ByteString* label);
  virtual void MakeFilePath(CardPath* path, const char* text, u32 reference);
  virtual bool GetCertificateFileName(u32 index, u32 keySpec, char* buffer, u32 room);
  // The index and key spec of a certificate file path ("mscp\" + "kxc"/"ksc" + two digits).
  virtual bool IsCertificateFilePath(const char* text, u32* index, u32* keySpec);
  virtual CK_RV GetContainerKey(u32 index, u32 keySpec, u32* flags, u32* size, ByteString* id);
  virtual CK_RV SetContainerKey(u32 index, u32 keySpec, u32 flags, i32 size, const ByteString* id);
  virtual bool IsKeyIdUsed(const ByteString* id);
  // -1 when no container has the identifier; *keySpec the key it matched.
  virtual i32 FindContainerByKeyId(const ByteString* id, u32* keySpec);
  virtual i32 FindFreeContainer(u32 keySpec);
  virtual CK_RV LoadRoles();
  virtual CK_RV LoadLabels();
  virtual CK_RV SetCacheFile(const ByteString* value, PinRef* pin);
  // The new counter, 0 after a failure.
  virtual u32 BumpCacheFile(bool containers, bool files, bool pins, PinRef* pin);
  virtual u32 ReadUpdateCounter();
  virtual u32 CacheFileCounter(const u8* bytes, u32 length);
  virtual CK_RV LoadContainerMap();
  virtual CK_RV WriteContainerMap(PinRef* pin);
  virtual CK_RV UpdateContainerKey(u32 index, u32 keySpec, i32 size, u32 flags, const ByteString* id, PinRef* pin);
  virtual CK_RV NextContainerCertificate(u32* cursor, ProfileObjectEntry* entry);
  virtual const char* GetRootFolder();
  // n -1: the information file.
  virtual CK_RV GetCustomFilePath(i32 n, char* buffer, u32 room);
  virtual CK_RV LoadCustomData();
  virtual CK_RV EncodeCustomRecord(u32 slot, u8* out, u32 room, u32* length);
  virtual CK_RV DecodeCustomRecord(const u8* bytes, u32 length, u32 slot);
  virtual CK_RV WriteCustomData(PinRef* pin);
  // -1: all slots.
  virtual void FreeCustomRecords(i32 slot);
  virtual CK_RV NextCustomObject(u32 state, ProfileObjectEntry* entry, u32* slotOut);
  virtual CK_RV SetCustomRecord(u32 type, const char* path, const ByteString* label, const ByteString* application,
                                const ByteString* objectId, u32 flags, i32 slot);
  // -1 when no record has the path.
  virtual i32 FindCustomRecordByPath(const CardPath* path);
  virtual CK_RV SetCardProperty(const ByteString* value, PinRef* pin);
  virtual void ScanCertificateFiles();
  virtual bool SetContainerName(u32 index, const ByteString* id);
  virtual void DeriveKeyId(u32 index);
  virtual std::string NewContainerName();
  virtual bool GetCachedProperty(u32 key, u32* value);
  virtual void SetCachedProperty(u32 key, u32 value);
  virtual void RemoveCachedProperty(u32 key);

  // For tests and the faces.
  const DotNetContainer& GetContainer(u32 index) const { return containers_[index]; }
  const DotNetCustomRecord& GetCustomRecord(u32 slot) const { return custom_[slot]; }
  u8 GetRoleMask() const { return roleMask_; }
  u8 GetRolePin(u32 role) const { return roleTable_[role]; }
  u8 GetUserRoleByte() const { return userRole_; }
  const std::string& GetRoleName(u32 role) const { return roleNames_[role]; }
  u32 GetPinChangeTime() const { return pinChangeTime_; }

 private:
  CK_RV Prepare(PinRef* pin);
  CK_RV VerifyCaller(PinRef* pin, const char* failed);
  bool KeyOfPair(u32 index, u32 keySpec) const;
  CK_RV NextContainerKey(u32* cursor, ProfileObjectEntry* entry);
  CK_RV NextCustomKey(u32* cursor, ProfileObjectEntry* entry, bool wantPrivate);
  void FillKeyEntry(u32 index, u32 keySpec, ProfileObjectEntry* entry);
  void FillCustomEntry(u32 slot, ProfileObjectEntry* entry);
  CK_RV DeleteContainers(bool stopAtFailure);
  void InitialUserPin(PinRef* pin);

  CCardDotNet* dotNet_;
  std::string tokenLabel_;
  std::string manufacturerText_;
  std::string roleNames_[kDotNetRoles];
  u8 roleTable_[kDotNetRoles] = {};
  u8 roleMask_ = 0;
  u8 userRole_ = 0;
  u8 pinMinLength_ = 0;
  u8 pinMaxLength_ = 0;
  bool rolesWithVersion_ = false;
  DotNetContainer containers_[kDotNetContainerCount];
  // Custom data.
  bool customLoaded_ = false;
  u32 pinChangeTime_ = 0;
  u32 reservedTime_ = 0;
  DotNetCustomRecord custom_[kDotNetCustomRecords];
  bool infoMissing_ = false;
  std::string serial_;
  // Texts handed out with enumerated entries.
  std::string entryLabel_;
};

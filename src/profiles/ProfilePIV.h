// CProfilePIV: the profile of cards and tokens with a PIV application. The
// application has no file system, only data objects named by tag and fixed
// key references, so the profile works from two built-in tables: the key
// slots (four PIV keys and up to twenty retired key-management keys) and
// the data objects. A key is shown when its slot's certificate object holds
// a certificate; every enabled data object is shown, behind three pseudo
// objects (serial number, ATR, update counter).
//
// ProfilePIV.cpp holds the tables, the enumerators, the certificate
// encoding and the object changes; ProfilePIVCardData.cpp what the profile
// reads from the card at start (application, CCC, CHUID), the identity and
// serial number, the update counter and token initialisation.
#pragma once

#include "core/Buffer.h"
#include "profiles/Profile.h"

class CCardPIV;
class CConfig;

constexpr u8 kProfileIdPiv = 7;
constexpr u32 kPivKeyRows = 24;
constexpr u32 kPivObjectRows = 33;
constexpr u32 kPivBuiltInKeys = 4;
constexpr u32 kPivGuidLength = 16;
constexpr u32 kPivApplicationText = 33;

// The third pseudo object: the update counter as other processes see it.
constexpr u32 kTagUpdateCount = 0xFFFF02;

constexpr u32 kPivTagCcc = 0x5FC107;
constexpr u32 kPivTagChuid = 0x5FC102;
constexpr u32 kPivTagSecurityObject = 0x5FC106;

struct PivKeyRow {
  const char* label;
  u8 keyReference;  // 0: an empty row
  u32 usage;        // the usage bits the slot allows
  bool pinProtected;
  bool present;  // the slot holds a key the profile shows
  u32 keyType;   // CKK_RSA or CKK_EC
  u32 resolvedUsage;  // 0: not yet worked out
};

struct PivObjectRow {
  const char* label;
  const char* objectId;
  u32 tag;
  bool isPrivate;
  u32 maxSize;
  bool enabled;
};

class CProfilePIV : public CProfile {
 public:
  // The card is the PIV card (or a variant) the profile drives.
  CProfilePIV(CCardPIV* card, CCardCache* cache);
  ~CProfilePIV() override;

  CK_RV Initialize() override;
  // The card data are read again.
  void Reload() override;
  CK_RV InitToken(PinRef* soPin, const ByteString* label) override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetManufacturer(char* field, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  CK_RV SetSerialNumber(const u8* bytes, u32 length, PinRef* pin) override;
  bool IsUpdateCounterChanged(bool force) override;
  u32 UpdateCounter(PinRef* pin, bool changed) override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  // The card is asked nothing: its tries are those its last verification
  // answered, so a SELECT before looking them up would only add a command.
  u32 GetPinState(u8 kind) override { return KnownPinState(kind); }
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV ResetPinTries(PinRef* pin) override;
  CK_RV ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextPublicKey(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  // The certificate objects are readable without the PIN.
  bool ListsSameKeysAfterLogin() override { return true; }
  CK_RV CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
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

  // The 16 card-number bytes of a CCC or CHUID as text: the digits of a
  // BCD digit string, else 32 upper-case hexadecimal characters.
  static bool FormatSerialText(const u8* bytes, u32 length, char* out, u32* capacity);
  // 32 hexadecimal characters, or up to 29 digits as a BCD digit string.
  static bool ParseSerialText(const char* text, u32 length, u8 out[16]);

 protected:
  // ---- card data (ProfilePIVCardData.cpp) ----
  void ResetConfigUpdateCounter();
  void UpdateCountFromConfig(bool count, bool fresh);
  // The configuration's counter as another process may have left it.
  void RefreshCountFromConfig();
  CK_RV LoadInformation(u32 checkFips);
  CK_RV ReadApplicationProperties();
  CK_RV ReadCapabilityContainer();
  CK_RV ReadSecurityObjectCounter();
  CK_RV ReadChuid();
  bool PrepareCccForInit(u32 tag, CBuffer* value);
  bool PatchSerialInObject(u32 tag, const u8* serial, u8* value, u32 length, bool wrapped);
  bool UpdateChuidGuid(PinRef* pin, bool readSetting);
  void ReadSettings();
  // The date counter of a new configuration counter: 0xYYMMDD00 (UTC).
  virtual u32 DateCounter();

  // ---- tables and objects (ProfilePIV.cpp) ----
  void BuildTables();
  CK_RV NextPivDataObject(u32 row, ProfileObjectEntry* entry, u32* found);
  bool MatchKeySlot(u32 row, const ByteString* id, u32 flags) const;
  PivKeyRow* FindKeyForCertificate(u32 tag);
  PivObjectRow* FindCertificateForKey(u8 keyReference);
  PivObjectRow* FindObject(u32 tag);
  bool ReadCertificate(u32 tag, const u8** certificate, u32* length);
  bool EncodeCertificate(const ByteString* certificate, CBuffer* out, u32 capacity);
  void GetKeyTypeAndUsage(PivKeyRow* row);
  bool IsDataObjectEnabled(u32 tag);
  void PrepareDataObjectPath(u32 tag, u32 size, u32* flags, CardPath* path);
  // Through the profile: the card-data cache serves repeated reads.
  CK_RV ReadObjectValue(u32 tag, CBuffer* buffer, u32 capacity, bool throughProfile);
  // The free slot for a new key, or null.
  PivKeyRow* ChooseKeySlot(const ByteString* id, u32 flags);
  // A per-model setting of section "SmartCard PIV".
  bool GetPivSettingBool(const char* key, bool fallback);
  u64 GetPivSettingU64(const char* key, u64 fallback);
  i32 GetPivSettingInt(const char* key, i32 fallback);

  char applicationText_[kPivApplicationText] = {};
  u8 pinMinLength_ = 4;
  u8 pinMaxLength_ = 8;
  u8 pinStoredLength_ = 8;
  u32 updateCounter_ = 0;
  bool configCounterInUse_ = false;
  u32 configCounterSeen_ = 0;  // the configuration's counter as last read or written here
  u8 guid_[kPivGuidLength] = {};
  bool guidRead_ = false;
  PivKeyRow keyTable_[kPivKeyRows] = {};
  PivObjectRow objectTable_[kPivObjectRows] = {};
  CCardPIV* piv_;
  CBuffer objectBuffer_;
  CBuffer inflateBuffer_;

  // settings
  i32 checkFips_ = 0;
  bool compressCertificate_ = true;
  bool requireDigits_ = false;
  u64 showObjects_ = 0;
  bool keepCardNumber_ = false;
  bool useCardNumber_ = false;
  bool updateByUser_ = false;
  bool updateCardHolderGuid_ = false;
  bool certificateIsPrivate_ = false;
};

// The profile for a card of the PIV family; the plain base for any other.
CProfile* CreateProfilePIV(CCard* card, CCardCache* cache);

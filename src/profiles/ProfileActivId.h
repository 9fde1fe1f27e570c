// CProfileActivId: the profile of ActivIdentity (ActivCard) applet cards. A
// PIN applet holds the user PIN and the administration key, eight instances
// of a PKI applet hold one RSA key each, and generic containers hold the
// certificates, public keys and key information of those keys, tagged by
// the key container's byte, the free data objects with their directory and
// the two update counters.
//
// ProfileActivId.cpp holds the applets, PINs, key containers and counters;
// ProfileActivIdData.cpp the data objects and their directory.
#pragma once

#include "core/Buffer.h"
#include "profiles/Profile.h"

class CCardActivId;

constexpr u8 kProfileIdActivId = 6;
constexpr u32 kActivIdKeyContainers = 8;
constexpr u32 kActivIdCacheEntries = 10;
constexpr u32 kActivIdDataObjects = 16;
constexpr u32 kActivIdAidRoom = 16;
constexpr u32 kActivIdFieldMax = 64;
constexpr u32 kActivIdKeyInfoRoom = kActivIdFieldMax + 3;
constexpr u32 kActivIdCounterUnread = 0xFFFFFFFF;

// Tag kinds of a certificate container.
constexpr u32 kActivIdKindCertificate = 0x166;
constexpr u32 kActivIdKindKeyInfo = 0x172;
constexpr u32 kActivIdKindPublicKey = 0x901;

// The counter object and the directory share their tag, in two containers.
constexpr u32 kActivIdCounterTag = 0x471100;
constexpr u32 kActivIdDirectoryTag = 0x471100;

struct ActivIdKeyContainer {
  bool loaded;
  bool keyPresent;
  u8 keyInfo[kActivIdKeyInfoRoom];
  u32 keyInfoLength;  // identifier length + 3; below 4: no identifier
  u32 keyBits;        // 2048, 1024 or 0
  u8 keyPath[7];
  u32 keyPathLength;
  bool publicKeyPresent;
  u8 certificateAid[kActivIdAidRoom];
  u32 certificateAidLength;
  u8 containerByte;
  bool certificatePresent;
};

struct ActivIdContainerCacheEntry {
  u8 aid[kActivIdAidRoom] = {};
  u32 aidLength = 0;  // 0: free
  bool loaded = false;
  CBuffer tags;
  CBuffer values;
};

struct ActivIdDataObjectEntry {
  bool inUse;
  u32 tag;
  u32 flags;
  u32 dataType;
  u8 label[kActivIdFieldMax];
  u8 labelLength;
  u8 application[kActivIdFieldMax];
  u8 applicationLength;
  u8 objectId[kActivIdFieldMax];
  u8 objectIdLength;
};

class CProfileActivId : public CProfile {
 public:
  // The profile for a card of the ActivIdentity family (null for others):
  // generation 2 when the card's capability container can be selected.
  static CProfile* Create(CCard* card, CCardCache* cache);

  CProfileActivId(CCardActivId* card, CCardCache* cache, u8 generation);
  ~CProfileActivId() override;

  CK_RV Initialize() override;
  void Reload() override;
  CK_RV InitToken(PinRef* soPin, const ByteString* label) override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetManufacturer(char* field, u32 length) override;
  CK_RV GetSerialNumber(char* text, u32* length) override;
  bool IsUpdateCounterChanged(bool force) override;
  u32 UpdateCounter(PinRef* pin, bool objectChange) override;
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
  // A public key named by its container value is the key of the container's
  // applet.
  CK_RV ReadKey(CardPath* path, CardKeyRecord* key, PinRef* pin) override;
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
  // kind 1: the object counter, 0: the PIN counter; 0 when the card has none.
  virtual u32 ReadUpdateCounter(u32 kind);
  virtual bool LoadKeyContainers();
  virtual bool LoadKeyContainersV1();
  virtual bool LoadKeyContainersV2();
  virtual bool ReadContainerBuffers(const CardPath* container, PinRef* pin, CBuffer* tags, CBuffer* values);
  virtual bool WriteContainerBuffers(const CardPath* container, const CBuffer& tags, const CBuffer& values,
                                     PinRef* pin);
  // An empty value removes the tag.
  virtual bool SetTagValue(CBuffer* tags, CBuffer* values, u32 tag, const u8* value, u32 length);
  virtual bool RemoveContainerTags(CBuffer* tags, CBuffer* values, u8 containerByte);
  // Takes the pair over (both are empty afterwards, whatever the answer).
  virtual bool CacheContainerBuffers(const u8* aid, u32 aidLength, CBuffer* tags, CBuffer* values);
  virtual bool FindCachedTagValue(const CardPath* path, CBuffer* value);
  virtual bool ReadPinSettings();
  virtual bool ReadPkiSettings(u32 instance);
  virtual bool FindContainerById(const ByteString* id, u32* index);
  virtual bool FindContainerByPath(const CardPath* path, u32* index);
  virtual bool FindEmptyContainer(u32 keyBits, u32* index);
  // ---- data objects (ProfileActivIdData.cpp) ----
  virtual bool LoadDataObjects();
  virtual bool StoreDataObjectDirectory(PinRef* pin);
  virtual CK_RV NextStoredDataObject(u32 n, ProfileObjectEntry* entry);
  virtual bool EncodeDataObjectDirectory(CBuffer* out, u32 capacity);
  virtual bool DecodeDataObjectDirectory(const u8* bytes, u32 length);
  virtual bool AllocateDataObject(u32* index);

  u8 GetGeneration() const { return generation_; }
  const ActivIdKeyContainer& GetKeyContainer(u32 n) const { return containers_[n]; }
  const ActivIdDataObjectEntry& GetDataObjectEntry(u32 n) const { return dataObjects_[n]; }

 protected:
  // Forgets everything read from the card.
  void ClearCardState();
  ActivIdContainerCacheEntry* FindCacheEntry(const u8* aid, u32 aidLength);
  // The container's buffers from the card, the tag's value set (empty:
  // removed), written back and cached.
  bool RewriteTag(const u8* aid, u32 aidLength, u32 tag, const u8* value, u32 length, PinRef* pin);
  void SetContainerPath(CardPath* path, u32 index, u32 kind);
  void HandOver(CardPath* path, CBuffer* room);
  bool ReadCounterObject(u8 counter[12]);
  ActivIdDataObjectEntry* FindDataObject(u32 tag, bool load);

  CCardActivId* activId_;
  u8 generation_;
  bool keysLoaded_ = false;
  bool dataLoaded_ = false;
  ActivIdKeyContainer containers_[kActivIdKeyContainers] = {};
  ActivIdContainerCacheEntry cacheEntries_[kActivIdCacheEntries];
  ActivIdDataObjectEntry dataObjects_[kActivIdDataObjects] = {};
  u8 pinMinLength_ = 0;
  u8 pinMaxLength_ = 0;
  u8 pinStoredLength_ = 0;
  u8 pinAppletAid_[7] = {};
  u32 pinAppletAidLength_ = 0;
  u32 objectCounter_ = kActivIdCounterUnread;
  u32 pinCounter_ = kActivIdCounterUnread;
  // Values handed over with an enumerated object stay here until the next.
  CBuffer certificateValues_[kActivIdKeyContainers];
  CBuffer publicKeyValues_[kActivIdKeyContainers];
  CBuffer dataValues_[kActivIdDataObjects];
  u8 counterValue_[12] = {};
};

// The new user PIN that token initialisation sets (setting
// "ActivIdInitUserPin" of section "SmartCard"); *length the characters.
void ActivIdInitUserPin(CCard* card, u8 pin[kPinValueSize], u32* length);

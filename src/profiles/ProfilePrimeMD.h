// Gemalto IDPrime MD and IDPrime SIS cards: the minidriver applet's files
// under 16-bit identifiers (the card information, the file list, the cache
// file and the container map) become the token's PINs, keys, certificates
// and data objects. The tens digit of the card's minor version tells the
// models apart: odd an IDPrime MD card, even an IDPrime SIS card, whose key
// references come from a key map file.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "profiles/MinidriverFiles.h"
#include "profiles/PrimeMdFiles.h"
#include "profiles/Profile.h"

class CCardIdPrimeMd;

class CProfilePrimeMD : public CProfile {
 public:
  static constexpr u8 kProfileId = 9;
  static constexpr u32 kDataRecords = 64;

  CProfilePrimeMD(CCard* card, CCardCache* cache);
  ~CProfilePrimeMD() override;

  // The profile-type row's function.
  static CProfile* Create(CCard* card, CCardCache* cache);

  CK_RV Initialize() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withName) override;
  CK_RV GetSerialNumberText(char* field, u32 length) override;
  bool IsUpdateCounterChanged(bool force) override;
  void FormatPinRecord(PinRef* pin, bool flag) override;
  bool UseChallengeResponse(u8 kind, u32* length, u32* mode) override;
  u32 GetPinCount() override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override;
  CK_RV UnlockPin(PinRef* puk, PinRef* pin) override;
  CK_RV ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV ApplyCardContext(bool full) override;

  // ---- objects ----
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextPublicKey(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObjectForPin(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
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
  CK_RV ResetToken(PinRef* pin) override;

  // ---- what the tests look at ----
  bool IsSis() const { return sis_; }
  const std::string& ModelName() const { return modelName_; }
  const MdCacheFile& CacheFile() const { return cacheFile_; }
  const std::vector<PrimeFileEntry>& FileList() const { return fileList_; }
  const std::vector<MdContainerRecord>& ContainerMap() const { return containerMap_; }
  const std::vector<PrimeContainerRecord>& ContainerRecords() const { return containers_; }
  const std::vector<PrimeKeyMapEntry>& KeyMap() const { return keyMap_; }
  // The credential index of the PIN role, 0xFF none.
  u8 CredentialIndex(u8 role);
  // The card's key reference for a new or existing container; 0 none.
  u8 KeyReference(u32 container, u8 pinRole, bool exchange, u32 bits);
  // Parses what was read of the file as loading does; for a 0x0202 read,
  // true when the content changed.
  bool ParseFile(u16 fileId, const u8* data, u32 length);
  bool IsSingleUse(u8 role);
  bool IsPinExpired(u8 role, u32 now);

 private:
  struct DataSlot {
    bool loaded = false;
    PrimeDataRecord record;
  };

  void LoadCardInformation();
  bool ReadCardFile(u16 fileId, bool direct, std::vector<u8>* out, PinRef* pin = nullptr);
  // File 0x0101 as far as its count byte says entries are in use, read as
  // ReadCardFile reads it.
  bool ReadFileList(std::vector<u8>* out);
  // The file written, its content parsed again.
  CK_RV WriteCardFile(u16 fileId, const std::vector<u8>& content, PinRef* pin);
  // Object files: created with their access, the free space kept.
  CK_RV WriteObjectFile(u16 fileId, const std::vector<u8>& content, bool isPrivate, PinRef* pin);
  CK_RV DeleteObjectFile(u16 fileId, PinRef* pin);
  bool FileExists(u16 fileId, u32* size);
  void AdjustFreeSpace(i32 bytes, i32 containers);
  bool InsertFileEntry(u16 fileId, u32 size, const std::string& directory, const std::string& name, u8 kind);
  void RemoveFileEntry(u16 fileId);
  const PrimeFileEntry* FindFile(const std::string& directory, const std::string& name) const;
  const PrimeFileEntry* FindFileById(u16 fileId) const;
  void BuildPinSlotMap();
  u8 PinMask(u8 role);
  u8 PinRoleOfContainer(u32 container);
  std::string UnblockText(u8 credential);
  void BumpCache(bool pins, bool containers, bool files);
  CK_RV WriteContainerMap(bool certificateChanged);
  CK_RV RecordPinChange(u8 role, const u8* value, u32 length);
  u32 PinValidityDays(u8 credential);
  const std::string& TokenLabel() const;

  // Objects.
  bool ContainerKeyId(u32 container, std::string* id);
  bool ContainerHasKey(u32 container) const;
  bool ContainerKeyIsExchange(u32 container) const;
  u32 ContainerKeyBits(u32 container) const;
  i32 FindContainerById(const ByteString* id);
  i32 FindContainerByKeyRef(u8 reference);
  i32 FindContainerByCertificate(u16 fileId);
  u16 CertificateFileId(u32 container, bool exchange, bool listedOnly);
  std::string CertificateName(u32 container, bool exchange) const;
  u32 KeyFlags(u32 container);
  u8 ContainerKeyReference(u32 container);
  CK_RV NewContainer(const CardKeyRecord* key, u8 pinRole, u32 usage, u32* container, u8* reference,
                     bool* exchange, u32* bits);
  CK_RV CreateKeyCommon(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                        const ByteString* privateLabel, u32* publicFlags, u32* privateFlags, PinRef* pin,
                        CardPath* publicPath, CardPath* privatePath, bool generate);
  DataSlot* LoadDataRecord(u16 fileId, PinRef* pin);
  std::string DataFileName(u32 index, bool isPrivate) const;
  CK_RV WriteDataRecord(u16 fileId, const PrimeDataRecord& record, PinRef* pin);

  // Labels.
  void LoadLabels();
  PrimeLabelNode* LabelNode(u32 container, bool create);
  CK_RV StoreLabel(u32 container, int kind, const ByteString* label, bool write);
  CK_RV WriteLabels();
  void ResetLoadNewData(u16 fileId, u32 recordSize, bool* loaded);

  CCardIdPrimeMd* md_ = nullptr;
  bool sis_ = false;
  std::string modelName_;
  std::string storedLabel_;
  MdCacheFile cacheFile_;
  bool cacheSeen_ = false;
  std::array<u8, kPrimeFreeSpaceSize> freeSpace_{};
  bool freeSpaceLoaded_ = false;
  std::array<u8, kPrimeCredentials * kPrimeCredentialSize> credentials_{};
  std::array<u8, kPrimeCredentials * kPrimePolicySize> policies_{};
  bool policiesLoaded_ = false;
  std::array<u8, kPrimePinExpirySize> pinExpiry_{};
  std::array<u8, 8> pinSlots_{};  // credential index per role slot
  std::vector<PrimeContainerRecord> containers_;
  std::vector<MdContainerRecord> containerMap_;
  std::vector<std::string> containerIds_;
  std::vector<bool> containerIdsKnown_;
  std::vector<PrimeFileEntry> fileList_;
  std::vector<u8> secondList_;
  std::vector<PrimeKeyMapEntry> keyMap_;
  std::vector<std::array<u8, kPrimeKeyMapRecordSize>> keyMapRaw_;
  std::vector<DataSlot> dataRecords_;
  u8 keyReferenceOffset_ = 0xFF;
  bool decimalKeyIndex_ = false;
  u32 singleUseMask_ = 0;
  bool storeLabels_ = true;
  bool labelsLoaded_ = false;
  bool labelsInUse_ = false;
  std::vector<PrimeLabelNode> labels_;
  std::string serial_;
  bool serialRead_ = false;
  // Entry texts the enumerators hand out stay here until the next call.
  std::string entryId_;
  std::string entryLabel_;
  std::string entryApplication_;
  std::string entryObjectId_;
};

// CProfileBuypass: the profile of Buypass (BeID) cards. Up to four key
// pockets each hold one RSA pair made on the card and, once issued, its
// certificate; each pocket belongs to one of three PIN roles, and the roles
// found become the token's PINs. Newer cards add a status file with an
// update counter and per-pocket request information; the dates of the last
// PIN changes live in a public data file so that PINs can expire.
//
// ProfileBuypass.cpp holds the pockets, PIN roles, keys and certificates;
// ProfileBuypassStatus.cpp the card status, request information, PIN-change
// dates and data objects.
#pragma once

#include "core/Buffer.h"
#include "profiles/Profile.h"

class CCardBuypass;
class CDerCertificate;

constexpr u8 kProfileIdBuypass = 4;
constexpr u32 kBuypassPockets = 4;
constexpr u32 kBuypassDirElemSize = 29;
constexpr u32 kBuypassRequestSize = 36;
constexpr u32 kBuypassPublicDataSize = 100;
constexpr u32 kBuypassTimeLength = 15;

// Pocket states.
constexpr u8 kPocketEmpty = 0;
constexpr u8 kPocketKeyEmbed = 1;
constexpr u8 kPocketLocked = 2;
constexpr u8 kPocketUserQual = 3;
constexpr u8 kPocketKeyAvail = 4;
constexpr u8 kPocketActive = 5;

// PIN roles.
constexpr u8 kRoleUpino = 1;
constexpr u8 kRoleUpinc = 2;
constexpr u8 kRoleBidPin = 4;

// Pseudo paths of the status data objects.
constexpr u32 kBuypassTagFreshness = 0xFFFF02;
constexpr u32 kBuypassTagRequestInfo = 0xFFFF04;
constexpr u32 kBuypassTagLastUpdate = 0xFFFF05;

struct BuypassPocket {
  u8 state;
  u8 role;
  u8 dirElem[kBuypassDirElemSize];
};

struct BuypassRolePair {
  u8 role;  // 0: free
  u8 kind;
};

class CProfileBuypass : public CProfile {
 public:
  // The profile, with the EF(DIR) record it was found in (may be null).
  static CProfile* Create(CCard* card, CCardCache* cache, const u8* record, u32 recordLength);

  CProfileBuypass(CCard* card, CCardCache* cache, const u8* record, u32 recordLength);
  ~CProfileBuypass() override;

  CK_RV Initialize() override;
  CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) override;
  CK_RV GetSerialNumberText(char* field, u32 length) override;
  bool IsUpdateCounterChanged(bool force) override;
  void FormatPinRecord(PinRef* pin, bool flag) override;
  u32 GetPinCount() override;
  CK_RV GetPinInfo(u8 kind, PinInfo* info) override;
  CK_RV GetPinReference(PinRef* pin) override;
  CK_RV ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) override;
  CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) override;
  CK_RV NextPublicKey(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextSecretKey(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry) override;
  CK_RV WriteCertificate(u32 type, const ByteString* label, const ByteString* id, const ByteString* value,
                         u32 flags, PinRef* pin, CardPath* path) override;
  CK_RV DeletePrivateKey(CardPath* path, PinRef* pin) override;
  CK_RV DeletePublicKey(CardPath* path, PinRef* pin) override;
  CK_RV DeleteCertificate(CardPath* path, PinRef* pin) override;
  CK_RV UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) override;
  CK_RV GenerateKeyPair(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                        const ByteString* privateLabel, u32 publicFlags, u32 privateFlags, PinRef* pin,
                        CardPath* publicPath, CardPath* privatePath) override;
  CK_RV ResetToken(PinRef* pin) override;

  // ---- pockets and roles ----
  // Through the card-data cache, or straight from the card.
  CK_RV ReadPocketInfo(bool throughCache);
  u8 RoleOfKind(u8 kind) const;
  u8 KindOfRole(u8 role) const;
  static const char* PinRoleName(u8 role);
  static const char* PocketStateName(u8 state);
  // The card's key of the pocket has the modulus.
  bool MatchesPocketKey(u32 pocket, const u8* modulus, u32 length);
  // certificate: null clears the pocket's record.
  CK_RV UpdatePocketInfo(PinRef* pin, u32 pocket, CDerCertificate* certificate);
  CK_RV WriteDirElem(PinRef* pin, u32 pocket);
  // The pocket's directory record from a certificate (public for the
  // fuzz target and the tests); false when it gives none.
  static bool BuildDirElem(const u8* certificate, u32 length, u8 dirElem[kBuypassDirElemSize], bool* logon);
  // The pocket file and the directory records, as read from the card.
  bool ParsePocketFile(const u8* bytes, u32 length);
  void ParseDirElems(const u8* bytes, u32 length);

  // ---- status, request information, PIN-change dates ----
  CK_RV ReadStatusInfo();
  CK_RV ReadRequestInfo(u8* buffer, u32 length);
  CK_RV UpdateRequestInfo(PinRef* pin, const ByteString* value);
  CK_RV ReadPublicData();
  CK_RV WritePublicData();
  bool DecodePublicData(const u8* bytes, u32 length);
  bool EncodePublicData(u8* out, u32* length);
  void RecordPinChange(u8 kind);
  bool IsPinExpired(u8 kind);
  // 15 characters, "00000000000000Z" when unknown.
  void GetLastUpdate(u8 kind, char text[kBuypassTimeLength + 1]);
  void LogLastUpdate(u8 kind);
  // The card's status answer as the card family gives it.
  void SetStatus(u8 type, u8 unlock, u8 requestMask, const u8 record[6]);

  u32 GetPocketCount() const { return pocketCount_; }
  const BuypassPocket& GetPocket(u32 p) const { return pockets_[p]; }
  u8 GetLogonPocket() const { return logonPocket_; }
  bool IsStatusRead() const { return statusRead_; }
  const char* GetLabelText() const { return labelText_; }

 protected:
  u32 PinType();
  bool RefusesUpinc(PinRef* pin);
  CK_RV WriteFileBytes(u16 fileId, const u8* bytes, u32 length, PinRef* pin);
  CK_RV WriteCommand(u8 operation, u32 pocket, u8 role, PinRef* pin);
  void SetFilePath(CardPath* path, u16 fileId);
  u32 PocketOfPath(const CardPath* path, u8 high) const;
  bool SameTimes(u32 which, const char* text) const;

  CCardBuypass* buypass_;
  char* labelText_ = nullptr;
  BuypassPocket pockets_[kBuypassPockets] = {};
  u32 pocketCount_ = 0;
  u8 logonPocket_ = 0xFF;
  BuypassRolePair roles_[3] = {};
  u8 pocketIds_[kBuypassPockets] = {0, 1, 2, 3};
  // status
  bool statusRead_ = false;
  u8 cardType_ = 0;
  u8 unlockStatus_ = 0;
  u8 requestMask_ = 0;
  u8 requestData_[kBuypassRequestSize] = {};
  u8 freshness_[6] = {};
  // public data: the stored bytes and the times and octet string in them
  u8 publicData_[kBuypassPublicDataSize] = {};
  u32 publicDataLength_ = 0;
  char times_[3][kBuypassTimeLength + 1] = {};
  u8 octets_[kBuypassPublicDataSize] = {};
  u32 octetsLength_ = 0;
  bool hasOctets_ = false;
  // the values handed over with the status data objects
  u8 handover_[64] = {};
};

// CProfile: the card profile base class. A profile maps one application on
// a card to the PINs, keys, certificates and data objects a token shows; the
// smart-card handler keeps up to three per card and calls them for every
// token operation, and the profile drives the card object, which builds the
// APDUs. The base is a usable profile by itself: the card's PIN, its serial
// number, its ATR as a data object and the card's key operations. Families
// derive from it and override single operations.
//
// Every operation answers a CK_RV (0 success, 0x54 not supported) unless
// it says bool or a value. Label, manufacturer and serial-number texts go
// into caller buffers of a given length, without a NUL beyond it.
#pragma once

#include "cards/CardRecords.h"
#include "core/Buffer.h"
#include "core/Types.h"
#include "pkcs11/StoreObject.h"

class CCard;
class CCardCache;
class CConfig;
struct CK_TOKEN_INFO;
struct ProfileInitRun;

// Object handles of the profiles' stores start here.
constexpr u32 kProfileFirstHandle = 0x80000001;

// Pseudo paths FF FF xx: values that are not card files.
constexpr u32 kTagSerialNumber = 0xFFFF00;
constexpr u32 kTagAtr = 0xFFFF01;
constexpr u32 kTagPinLabel = 0xFFFF03;

// PreparePin modes.
constexpr u32 kPinModeVerify = 0;
constexpr u32 kPinModeNew = 1;
constexpr u32 kPinModeUnblock = 2;

// initialisation script: the entry types SpecialProfileHandling gives.
constexpr u32 kScriptTypeNone = 0;
constexpr u32 kScriptTypeDirectory = 1;
constexpr u32 kScriptTypeFile = 2;
constexpr u32 kScriptTypePin = 3;
constexpr u32 kScriptTypeKey = 4;
constexpr u32 kScriptAccessBytes = 5;

// The PIN operation byte written to the reader before a pin-pad operation
// (kPinPadVerify, kPinPadChange, kPinPadUnlock of cards/Reader.h).

// One object of an enumerator; the byte strings point into the profile's
// own memory and stay valid until the profile changes or goes.
struct ProfileObjectEntry {
  u32 type;  // data type, certificate type or key type
  CardPath path;
  ByteString id;
  ByteString label;
  ByteString application;  // data objects only
  ByteString objectId;     // data objects only
  u32 flags;               // ObjectFlags
};

class CProfile {
 public:
  // A profile for the card, handing the card-data cache (may be null) and
  // the EF(DIR) record it was found in (may be null).
  CProfile(CCard* card, CCardCache* cache, const u8* dirRecord = nullptr, u32 dirRecordLength = 0);
  virtual ~CProfile();
  CProfile(const CProfile&) = delete;
  CProfile& operator=(const CProfile&) = delete;

  // ---- life and description ----
  virtual void SetIndex(u32 index);
  virtual CK_RV Initialize();
  virtual bool HasCapability(u8 mask);
  virtual void Reload();
  // Personalises the card from the "init" script (or a family's own way).
  virtual CK_RV InitToken(PinRef* soPin, const ByteString* label);
  virtual CK_RV GetPinLabelTrimmed(u8 kind, char* buffer, u32 length, bool withSuffix);
  virtual CK_RV GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix);
  virtual CK_RV GetManufacturer(char* field, u32 length);
  virtual CK_RV GetVersion(u8* major, u8* minor);
  virtual u8 GetProfileId();
  // PinState of the kind (for user kinds), with bit 31 when the unblocking
  // credential is a key.
  virtual u32 GetPinStatusFlags(u8 kind);
  virtual CK_RV GetMechanismList(u32* mechanisms, u32* count);
  virtual CK_RV CheckMechanism(u32 mechanism, MechanismInfo* info);
  virtual const CBuffer& GetIdentity();
  // Blank-padded into the field.
  virtual CK_RV GetSerialNumberText(char* field, u32 length);
  // *length: capacity in, text length out (no trailing blanks).
  virtual CK_RV GetSerialNumber(char* text, u32* length);
  virtual CK_RV SetSerialNumber(const u8* bytes, u32 length, PinRef* pin);
  virtual CK_RV SetTokenInfo(const CK_TOKEN_INFO* info, PinRef* pin);
  virtual void FillTokenMemoryInfo(CK_TOKEN_INFO* info);

  // ---- update counter ----
  virtual bool CheckCardUpdated(bool force);
  virtual bool IsUpdateCounterChanged(bool force);
  // The card's new update counter after a change (0: none).
  virtual u32 UpdateCounter(PinRef* pin, bool flag);
  virtual void FormatPinRecord(PinRef* pin, bool flag);

  // ---- PINs ----
  // Mode is 0 for the current value, 1 for a new value, 2 for unblocking
  // values; both outputs may be null.
  virtual bool UseChallengeResponse(u8 kind, u32* length, u32* mode);
  virtual bool UseProtectedPUK(u8 kind, u32* length, bool* enabled, u32* digest);
  virtual bool CheckPinPad(u8 kind);
  virtual u32 GetPinExpire();
  virtual u32 GetPinCount();
  virtual bool HasPinKind(u8 kind);
  virtual CK_RV GetPinInfo(u8 kind, PinInfo* info);
  virtual CK_RV GetPinReference(PinRef* pin);
  virtual CK_RV ResetPinTries(PinRef* pin);
  virtual u32 GetPinTries(PinRef* pin);
  // The remaining tries from the card, 255 when unknown.
  virtual u32 GetPinState(u8 kind);
  virtual void ClearPinAttemptsCache();
  virtual CK_RV PreparePin(u32 mode, PinRef* pin);
  virtual CK_RV VerifyPin(PinRef* pin, bool select);
  virtual CK_RV ChangePin(PinRef* oldPin, PinRef* newPin);
  virtual CK_RV UnlockPin(PinRef* puk, PinRef* pin);
  virtual CK_RV VerifyChallenge(const ByteString* response);

  // ---- data and objects ----
  // out->length: capacity in, bytes out.
  virtual CK_RV ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag);
  virtual CK_RV ReadKey(CardPath* path, CardKeyRecord* key, PinRef* pin);
  virtual CK_RV WriteData(CardPath* path, const ByteString* data, PinRef* pin);
  // Enumerators: *cursor starts at 0 and is advanced; 0 with one entry, a
  // non-zero code when there are no more.
  virtual CK_RV NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin);
  virtual CK_RV NextPublicKey(u32* cursor, ProfileObjectEntry* entry);
  virtual CK_RV NextSecretKey(u32* cursor, ProfileObjectEntry* entry);
  virtual CK_RV NextCertificate(u32* cursor, ProfileObjectEntry* entry);
  virtual CK_RV NextDataObject(u32* cursor, ProfileObjectEntry* entry);
  // The same under the login's PIN, for cards that keep a private object's
  // attributes behind it.
  virtual CK_RV NextDataObjectForPin(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
    return NextDataObject(cursor, entry);
  }
  // Whether the certificates, public keys and secret keys listed are the
  // same after a login as before it (the card shows no more of them once
  // the PIN is verified); their private entries still need the login.
  virtual bool ListsSameKeysAfterLogin() { return false; }
  // Object creation: the path comes back where the object was put.
  virtual CK_RV CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                                 PinRef* pin, CardPath* path);
  virtual CK_RV CreatePublicKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                                PinRef* pin, CardPath* path);
  virtual CK_RV WriteCertificate(u32 type, const ByteString* label, const ByteString* id,
                                 const ByteString* value, u32 flags, PinRef* pin, CardPath* path);
  virtual CK_RV CreateDataObject(u32 type, const ByteString* label, const ByteString* application,
                                 const ByteString* objectId, const ByteString* value, u32 flags, PinRef* pin,
                                 CardPath* path);
  virtual CK_RV DeletePrivateKey(CardPath* path, PinRef* pin);
  virtual CK_RV DeletePublicKey(CardPath* path, PinRef* pin);
  virtual CK_RV DeleteCertificate(CardPath* path, PinRef* pin);
  virtual CK_RV DeleteDataObject(CardPath* path, PinRef* pin);
  virtual CK_RV UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin);
  virtual CK_RV UpdateLabel(CardPath* path, u32 objectClass, const ByteString* label, PinRef* pin);
  virtual CK_RV UpdateId(CardPath* path, u32 objectClass, const ByteString* id, PinRef* pin);

  // ---- key operations (the card's; one retry after a pin-pad verify) ----
  virtual CK_RV Encrypt(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output);
  virtual CK_RV Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin, const ByteString* input,
                        ByteString* output);
  virtual CK_RV Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output);
  virtual CK_RV Derive(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output);
  // publicPath and privatePath come back where the pair was put.
  virtual CK_RV GenerateKeyPair(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                                const ByteString* privateLabel, u32 publicFlags, u32 privateFlags, PinRef* pin,
                                CardPath* publicPath, CardPath* privatePath);
  virtual CK_RV ResetToken(PinRef* pin);
  virtual CK_RV SetVariable(const char* name, const char* value);
  virtual CK_RV GetVariable(const char* name, char* value, u32 size);

  // ---- card session and state ----
  virtual void InvalidateCache();
  virtual void SetStateFlag(u8 mask, bool on);
  virtual bool HasStateFlag(u8 mask);
  virtual void ClearStateFlags();
  virtual CK_RV ApplyCardContext(bool full);
  // path may be null (the application root).
  virtual CK_RV SelectApplication(CardPath* path);
  virtual bool NeedsApplicationSelect(const CardPath* path);
  virtual bool QualifyPath(CardPath* path);
  virtual CK_RV BeginCardSession();
  virtual void EndCardSession();
  virtual void ForceSecureMessaging(bool onRequest);
  virtual CK_RV GetNewObjectPath(u32 objectKind, u32 flags, u32 size, const CardKeyRecord* key, CardPath* path);
  // True when served from the cache.
  virtual bool ReadObjectByPath(CardPath* path, ByteString* out, u32 flag);
  // Null data removes the cached content.
  virtual CK_RV WriteObjectByPath(CardPath* path, const ByteString* data, bool isPrivate);
  // A new text (std::free) or null.
  virtual char* FindCachedApplication();

  // ---- initialisation script and reset content ----
  virtual CK_RV SpecialProfileHandling(void* data, const char* key, const char* value, CardPath* path, u32* type,
                                       u32* size, u8* access, ByteString* content);
  virtual CK_RV SpecialPkcs15Handling(void* data, CardPath* path, u32 type, u32 size, ByteString* content);
  virtual CK_RV RunInitScript(const ByteString* label, char* section, u32 size, CConfig* config);
  virtual bool ReadFileById(u16 fileId, ByteString* out, u8 pad);
  virtual bool ReadFile(const ByteString* path, ByteString* out, u8 pad);
  virtual bool RunScriptCommand(const char* name, ByteString* buffer, u8 pad, bool hexadecimal);
  virtual void DeleteFileCommand();

  // ---- settings (the card's per-model lookup) ----
  virtual bool GetSettingInt(const char* section, const char* key, u8 kind, i32* value);
  virtual bool GetSettingBool(const char* section, const char* key, u8 kind, bool* value);
  virtual bool GetSettingText(const char* section, const char* key, u8 kind, char* text, u32 capacity);

  // ---- pseudo paths ----
  virtual void MakeTag3(CardPath* path, u32 tag);
  virtual bool IsTag3(const CardPath* path, u32 tag);

  // Non-virtual members the handler and the families use.
  CCard* GetCard() const { return card_; }
  CCardCache* GetCache() const { return cache_; }
  CStoreObject* GetObjectStore() { return &objects_; }
  u32 GetIndex() const { return index_; }
  bool IsInitialized() const { return initialized_; }
  const CBuffer& GetDirRecord() const { return dirRecord_; }
  // The remaining tries of the PIN as the card layer last learnt them (a
  // verification's answer, an earlier query), without a command; 255 when
  // it does not know. A known value goes to the cache as GetPinState's.
  u32 KnownPinState(u8 kind);

 protected:
  CCard* card_;
  CCardCache* cache_;
  CBuffer identity_;
  CStoreObject objects_;
  CBuffer dirRecord_;
  CBuffer applicationPath_;
  CBuffer applicationId_;
  bool initialized_ = false;
  bool sessionOpen_ = false;
  const char* manufacturer_ = nullptr;
  u8 versionMajor_ = 0;
  u8 versionMinor_ = 0;
  u8 profileId_ = 0;
  bool selectPending_ = false;
  bool pinPadVerified_ = false;
  u32 index_ = 0;
  u16 pinPadSupport_ = 0;
  u8 stateFlags_ = 0;
  u32 pinExpireDays_ = 0;
  i32 forceSecureMessaging_ = 0;
  u8 capabilities_ = 0;
  CBuffer spare_;
  // The tries of a PIN into the cross-process cache.
  void StoreTries(u8 kind, u32 tries);
  // initialisation script: the runs of the current InitToken, innermost first.
  const ProfileInitRun* initRun_ = nullptr;
};

// The single-DES key of the long-PIN form (PinFlag 0x10000), from the
// card setting "PinShortenKey" (16 hex digits) or the built-in default.
void ProfileGetPinShortenKey(CCard* card, u8 key[8]);
// profile base: the PIN's directory path and family data into the record.
void ProfileCopyPinInfo(const PinInfo& info, PinRef* pin);
// "0104" and ten random digits, the last the Luhn check digit of the nine
// before it; false below 14 characters of room.
bool GenerateCardNumber(char* text, u32* capacity);

// CHandlerSC: the smart-card handler of one reader position p. It owns the
// reader, the card the factory recognised in it and up to three card
// profiles, and serves the slot ids 3p+1..3p+3: the smart-card token of each
// slot forwards its operations here with its slot id. Profiles take the
// relative slots (s - 1) mod 3 in order, each as many as it has PINs; the
// per-slot state (presence, loaded objects, login record) is indexed by
// s mod 3.
//
// Every card operation runs between Enter and Leave, which hold the handler
// lock and the reader's card session. The supervisor's lock is never held
// across card work, so a pin-pad wait on one reader stalls no other reader
// and not the polling thread.
#pragma once

#include <atomic>
#include <mutex>

#include "cards/CardRecords.h"
#include "core/Buffer.h"
#include "core/Types.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/Pkcs11Definitions.h"

class CCard;
class CObject;
class CProfile;
class CReader;
class CStoreObject;
class CTokenCache;
class CCardCache;
struct ProfileDetection;
struct ProfileObjectEntry;

constexpr u32 kHandlerSlotsPerReader = 3;
constexpr u32 kHandlerMaxProfiles = 3;

// Object kinds and their loaded-mask bits.
constexpr u32 kObjectKindData = 0;
constexpr u32 kObjectKindCertificate = 1;
constexpr u32 kObjectKindPublicKey = 2;
constexpr u32 kObjectKindPrivateKey = 3;
constexpr u32 kObjectKindSecretKey = 4;
constexpr u32 kObjectKindCount = 5;
constexpr u8 kLoadAll = 0x1F;

// User types beside CKU_SO (0), CKU_USER (1) and CKU_CONTEXT_SPECIFIC (2):
// the type of the current login (any user for IsLoggedIn).
constexpr u32 kHandlerAnyUser = 0xFFFFFFFF;

// The login record of one slot; zero while nobody is logged in.
struct HandlerSlotState {
  u8 userPin[kPinValueSize];
  u32 userPinLength;
  u8 soPin[kPinValueSize];
  u32 soPinLength;
  u8 contextPin[kPinValueSize];
  u32 contextPinLength;
  // 0 none; 0x80 SO; 0x40 context-specific; else the PinKind bit of a user
  // login.
  u8 loginKind;
};

// Leave modes.
constexpr u32 kLeavePlain = 0;
constexpr u32 kLeaveLogin = 1;
constexpr u32 kLeaveLogout = 2;

class CHandlerSC {
 public:
  // The operations are virtual so that the supervisor and token tests can
  // stand in a scripted handler.
  CHandlerSC();
  virtual ~CHandlerSC();
  CHandlerSC(const CHandlerSC&) = delete;
  CHandlerSC& operator=(const CHandlerSC&) = delete;

  // ---- life (the supervisor's) ----
  // The outer lock is the supervisor's; it is kept, not owned.
  virtual CK_RV OpenReaderByName(const char* name, std::recursive_mutex* outerLock);
  // Takes ownership of the reader.
  virtual CK_RV OpenReader(CReader* reader, std::recursive_mutex* outerLock);
  virtual void Reset();
  virtual void Shutdown();
  virtual bool IsReaderOpen();
  virtual bool IsExternal() const { return external_; }
  bool IsStaticReader();
  virtual void NotifyReader(bool inUse);
  virtual CReader* GetReader() const { return reader_; }

  // ---- card state ----
  CK_RV DetectCard(bool keepLogins);
  virtual bool CheckCard(u32 slot, bool poll);
  virtual bool NeedsCardCheck(u32 slot, bool known);
  virtual CK_RV CheckExternalUpdate(u32 slot);
  virtual void ReloadProfile(u32 slot);
  virtual CK_RV Reinitialize(u32 slot);
  virtual void ReleaseProfiles();
  virtual void ClearLoadedFlags();
  virtual CProfile* GetProfile(u32 slot, CStoreObject** store);
  virtual u8 GetPinReference(u32 slot, bool withLogin);
  virtual u32 UpdateSlot(u32 slot, CProfile* profile, u8 guard);
  virtual bool IsPresent(u32 slot);

  // ---- slot information ----
  virtual CK_RV GetSlotInfo(u32 slot, CK_SLOT_INFO* info);
  // Exactly width characters, blank-padded, without a terminating NUL.
  virtual void FormatSlotDescription(u32 slot, char* out, u32 width);

  // ---- locking ----
  virtual bool Enter();
  virtual void Leave(u32 slot, u32 mode);

  // ---- forwarding ----
  virtual bool HasCapability(u32 slot, u8 capability);
  virtual bool GetSetting(u32 slot, const char* section, const char* key, u32* value);
  virtual u32 GetDeviceError(u32 slot);
  virtual CK_RV GetMechanismList(u32 slot, CK_MECHANISM_TYPE* mechanisms, u32* count);
  virtual CK_RV GetMechanismInfo(u32 slot, CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info);
  virtual CK_RV GetIdentity(u32 slot, CBuffer& identity);
  virtual bool GetChallengeInfo(u32 slot, u32* length, u32* mode);
  virtual bool GetProtectedPukInfo(u32 slot, u32* challengeLength, u32* responseLength, u32* digest);
  virtual CK_RV GetVariable(u32 slot, const char* name, char* value, u32 size);
  virtual CK_RV SetVariable(u32 slot, const char* name, const char* value);
  virtual CK_RV GenerateRandom(u32 slot, CBuffer& buffer);
  virtual CK_RV SeedRandom(u32 slot, const CBuffer& seed);
  virtual CK_RV SetTimeout(u32 seconds);

  // ---- login state and PIN cache ----
  virtual u8 GetLoginPinKind(u32 slot, u32* userType);
  virtual CK_RV GetLoginRecord(u32 slot, PinRef* pin);
  virtual CK_RV SetLoginRecord(u32 slot, u32 userType, const CBuffer* pin, bool store);
  virtual void ClearLoginRecord(u32 slot, bool all);
  virtual bool IsLoggedIn(u32 slot, u32 userType, const CBuffer* pin);
  virtual CK_RV Login(u32 slot, u32 userType, const CBuffer& pin);
  virtual CK_RV LoginWithResponse(u32 slot, u32 userType, const CBuffer& response);
  virtual CK_RV Logout(u32 slot, bool internal);
  virtual CK_RV SetPin(u32 slot, u32 userType, const CBuffer& oldPin, const CBuffer& newPin);
  virtual CK_RV UnlockPin(u32 slot, const CBuffer& puk, const CBuffer& newPin);
  virtual void ReverifyLogins(u32 slot);
  virtual void AfterCardOperation(u32 slot, CProfile* profile, CK_RV result);
  virtual void RestoreCachedPin(u32 slot, bool fromLogout);
  virtual CK_RV GetCachedPin(u32 slot, u32 userType, CBuffer& pin);
  virtual CK_RV InitToken(u32 slot, const CBuffer& soPin, const char* label);
  virtual CK_RV ResetToken(u32 slot, const CBuffer& pin);
  // The identity of the slot's token (its profile's), for the automatic
  // log-on of the same card in other readers; empty without a profile.
  virtual CK_RV GetTokenIdentity(u32 slot, CBuffer& identity);
  // Another reader's login of the same card: the PIN becomes this slot's
  // user login once the card accepted it (an empty PIN logs it out).
  virtual CK_RV ApplyForeignLogin(u32 slot, const CBuffer& pin);

  // ---- objects and key operations ----
  virtual CK_RV FindObjects(u32 slot, const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count);
  virtual CK_RV GetAttributes(u32 slot, CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all);
  virtual CK_RV SetAttributes(u32 slot, CK_OBJECT_HANDLE handle, CAttributes& templ);
  virtual CK_RV CreateObject(u32 slot, CAttributes& templ, CK_OBJECT_HANDLE* handle);
  virtual CK_RV DestroyObject(u32 slot, CK_OBJECT_HANDLE handle);
  virtual CK_RV GenerateKeyPair(u32 slot, CK_MECHANISM_TYPE mechanism, CAttributes& publicTemplate,
                                CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey);
  virtual CK_RV Sign(u32 slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& data,
                     CBuffer& signature);
  virtual CK_RV Decrypt(u32 slot, CK_MECHANISM_TYPE mechanism, const void* parameter, CK_OBJECT_HANDLE key,
                        const CBuffer& input, CBuffer& output);
  virtual CK_RV DeriveKey(u32 slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& peer,
                          CBuffer& output);
  virtual CK_RV Encrypt(u32 slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& input,
                        CBuffer& output);
  virtual CK_RV GetTokenInfo(u32 slot, bool refresh, CK_TOKEN_INFO* info);
  virtual void LoadObjects(u32 slot, CProfile* profile, PinRef* pin, u32 objectClass);
  virtual void UpdateUpdateCounter(u32 slot, PinRef* pin, bool flag);
  virtual void LoadUpdateCountObject(u32 slot, CProfile* profile);

  // ---- users (supervisor and tokens) ----
  // Callers working with the handler now. The polling thread checks a card
  // only when it is the first, so it never waits behind a card operation,
  // and a removed handler is destroyed only once nobody uses it.
  u32 AddUser() { return users_.fetch_add(1) + 1; }
  void RemoveUser() { users_.fetch_sub(1); }
  u32 Users() const { return users_.load(); }

 private:
  CK_RV LoadDataObject(u32 slot, CProfile* profile, CStoreObject* store, const ProfileObjectEntry& entry,
                       PinRef* pin, CK_OBJECT_HANDLE* handle);
  // With `content`, the certificate's bytes as read are handed back.
  CK_RV LoadCertificate(u32 slot, CProfile* profile, CStoreObject* store, const ProfileObjectEntry& entry,
                        PinRef* pin, CK_OBJECT_HANDLE* handle, CBuffer* content = nullptr);
  // `fileContent`: the entry's file as read a moment ago (a certificate
  // loaded just before), so that it is not read again.
  CK_RV LoadPublicKey(u32 slot, CProfile* profile, CStoreObject* store, const ProfileObjectEntry& entry,
                      PinRef* pin, CK_OBJECT_HANDLE* handle, const CBuffer* fileContent = nullptr);
  // `pairedPublic`: the public key generated with it, which gives its
  // public half also when the pair has no identifier.
  CK_RV LoadPrivateKey(u32 slot, CProfile* profile, CStoreObject* store, const ProfileObjectEntry& entry,
                       PinRef* pin, CK_OBJECT_HANDLE* handle, CK_OBJECT_HANDLE pairedPublic = 0);
  CK_RV LoadSecretKey(u32 slot, CProfile* profile, CStoreObject* store, const ProfileObjectEntry& entry,
                      PinRef* pin, CK_OBJECT_HANDLE* handle);
  bool HasMatchingObject(CProfile* profile, CStoreObject* store, u32 kind, const ByteString& id,
                         const CardPath& path, u32 flags);
  void UpdateKeyIdLinks(CProfile* profile, CStoreObject* store, PinRef* pin, CK_OBJECT_HANDLE object,
                        const CBuffer& newId);
  // The relative slot's profile index, or -1.
  int ProfileIndexOf(u32 slot) const;

  // detection and login (handler)
  CK_RV EnsureCard();
  CProfile* ProfileOf(u32 slot) const;
  void ClearSlotState();
  bool AnyLogin() const;
  bool RecordShowsLogin(u32 slot, u32 userType) const;
  void FillLoginRecord(u32 slot, PinRef* pin, u32* userType);
  // The identity under which the slot's PIN entry is kept; false when the
  // card has none that tells it apart from other cards.
  bool EntryIdentity(u32 slot, char* text, u32 size);
  // One verification of a PIN that did not come from this handler's own
  // login; a value the card refused before is not presented again.
  CK_RV VerifyForeignPin(u32 slot, CProfile* profile, const u8* pin, u32 length);
  u32 enterDepth_ = 0;
  u8 refusedPin_[kHandlerSlotsPerReader][kPinValueSize] = {};
  u32 refusedPinLength_[kHandlerSlotsPerReader] = {};
  // objects
  friend struct CHandlerSCTestAccess;
  // The loaded-mask bits of one kind set, for the slot and the login kind.
  u8& PrivateLoadedMask(u32 slot, u8 loginKind);
  // The on-demand content of a data object into the caller's set.
  void ReadDataObjectValue(u32 slot, CProfile* profile, CObject* object, CAttributes& attributes);
  CK_RV CreateDataEntry(u32 slot, CProfile* profile, CStoreObject* store, const CAttributes& templ, u32 flags,
                        PinRef* pin, CardPath* path, CK_OBJECT_HANDLE* handle);
  CK_RV CreateCertificateEntry(u32 slot, CProfile* profile, CStoreObject* store, const CAttributes& templ,
                               u32 flags, PinRef* pin, CardPath* path, CK_OBJECT_HANDLE* handle);
  CK_RV CreatePrivateKeyEntry(u32 slot, CProfile* profile, CStoreObject* store, const CAttributes& templ,
                              u32 flags, PinRef* pin, CardPath* path, CK_OBJECT_HANDLE* handle);
  CK_RV CreatePublicKeyEntry(u32 slot, CProfile* profile, CStoreObject* store, const CAttributes& templ,
                             u32 flags, PinRef* pin, CardPath* path, CK_OBJECT_HANDLE* handle);
  // Enter, the external-update check and the login of a change; leaves
  // again on failure.
  CK_RV BeginChange(u32 slot, const char* notLoggedIn);
  // Sign, decrypt, derive or encrypt with a card key (operation 0..3).
  CK_RV RunKeyOperation(u32 slot, u32 operation, CK_MECHANISM_TYPE mechanism, const void* parameter,
                        CK_OBJECT_HANDLE key, const CBuffer& input, CBuffer& output);

  CReader* reader_ = nullptr;
  CCard* card_ = nullptr;
  CProfile* profiles_[kHandlerMaxProfiles] = {};
  u32 slotCount_[kHandlerMaxProfiles] = {};
  CTokenCache* cache_ = nullptr;  // owned; null without a cache service
  std::recursive_mutex lock_;
  std::recursive_mutex* outerLock_ = nullptr;  // the supervisor's
  bool disabled_ = false;
  bool keepLocked_ = false;
  bool external_ = true;
  bool present_[kHandlerSlotsPerReader] = {};
  u8 publicLoaded_[kHandlerSlotsPerReader] = {};
  u8 privateLoadedUser_[kHandlerSlotsPerReader] = {};
  u8 privateLoadedSo_[kHandlerSlotsPerReader] = {};
  // The kinds whose loaded listing met a private entry it left out.
  u8 privateSeen_[kHandlerSlotsPerReader] = {};
  HandlerSlotState records_[kHandlerSlotsPerReader] = {};
  // users (supervisor and tokens)
  std::atomic<u32> users_{0};
};

// The process-wide settings the handlers read; the supervisor loads them
// with the rest of its settings (section "SmartCardReader" unless said).
struct HandlerSettings {
  bool keepLoggedInLocked = false;
  u32 keepPinCache = 0;
  u32 validateUpdateCounter = 0;  // section "SmartCard"
  bool autoUpdateKeyId = true;    // section "SmartCard"
  // The card cache is updated by another component: no counter handling
  // of the handlers' own.
  bool externCardCacheUpdate = false;
};
HandlerSettings& HandlerGetSettings();

namespace handler_sc_internal {
// The discovery the handlers call for a card's profiles (null: the
// factory's ProfileFind); for tests only.
using ProfileFinder = CProfile* (*)(CCard* card, CCardCache* cache, u32 index, ProfileDetection* detection);
void SetProfileFinder(ProfileFinder finder);
}  // namespace handler_sc_internal

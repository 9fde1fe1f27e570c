// CTokenVSC: the token of a software virtual smart card (slots 100..199).
// All objects live in one blob in the storage database under the token's
// name; private values are enciphered with a key derived from the PIN.
// Log tag and configuration section "TokenVSC".
#pragma once

#include <memory>

#include "core/RecursiveSpinMutex.h"
#include "system/OsFile.h"
#include "tokens/SoftTokenBlob.h"
#include "tokens/Token.h"
#include "tokens/TokenCallScope.h"

class CMutex;

class CTokenVSC : public CToken {
 public:
  CTokenVSC();
  ~CTokenVSC() override;

  CK_RV Finalize() override;
  CK_RV Reinitialize(CConfig* config) override;
  CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
  CK_RV InitToken(const CBuffer& soPin, const char* label) override;
  CK_RV ResetToken(const CBuffer& pin) override;
  bool PollChange() override;
  bool IsLoggedIn(u32 userType, const CBuffer* pin) override;
  u32 LoginState(u32 userType, const CBuffer* pin) override;
  bool IsLogoutAfterSign() override;
  CK_RV Login(CK_USER_TYPE userType, const CBuffer& pin) override;
  CK_RV Logout() override;
  CK_RV SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) override;
  CK_RV CreateObject(CAttributes& templ, CK_OBJECT_HANDLE* handle) override;
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
  CK_RV SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes) override;
  CK_RV LoadObjects() override;
  CK_RV GetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all = false) override;

  // Loads the named token (null name only for the session token).
  virtual CK_RV Load(CConfig* config, u32 slotId, const char* name, const SoftTokenRequest* request);
  virtual CK_RV TryDefaultPassword();
  virtual CK_RV CheckNewPin(const CBuffer& newPin, const CBuffer* oldPin);
  virtual void NormalizePin(u8* text, u32 length);
  virtual CK_RV ReadBlob();
  virtual CK_RV WriteBlob();
  virtual bool IsBlobChanged();
  virtual void CreateEmptyBlob();
  virtual void UpdateExternalProtection();
  virtual CK_RV EncryptPrivateValues(const u8* key);
  virtual CK_RV DecryptPrivateValues(const u8* key);
  virtual CK_RV AppendPendingAttribute(u32 type, u32 flags, const void* value, u32 length, bool append);
  virtual CK_RV ReplaceAttributeValue(u32 type, const void* value, u32 length, u32 position);
  virtual bool IsIdUsed(u32 objectClass, const CAttributes& templ);
  virtual CK_RV ReadTokenInfoObject(const SoftTokenRequest* request, u8* buffer, u32 length);
  virtual CK_RV BuildTokenInfo(const SoftTokenRequest* request, u8* buffer, u32 length);
  virtual CK_RV LoadTokenInfo(const SoftTokenRequest* request);
  virtual void UpdateManufacturer();
  virtual CK_RV DeriveKeyFromPin(bool macKey, const u8* pin, u32 length, u8* out, u32 outLength);
  virtual bool IsBlobMissing();
  virtual bool CountFailedPin();
  virtual bool IsPinLocked();
  virtual CK_OBJECT_HANDLE FindLockedDateObject(const char* value);
  virtual void UpdatePinCountFlags(CK_RV result);
  virtual bool IsUpdateCounterObject(CK_OBJECT_HANDLE handle);
  virtual bool IsUpdateCounterTemplate(const CAttributes& templ);
  virtual void TouchUpdateCounter(bool objectsChanged, bool pinChanged);

  // The raw blob held in memory; for the session token and tests.
  const CBuffer& Blob() const { return blob_; }
  u32 FailureCount() const { return failureCount_; }

 protected:
  // Holds the token lock for a scope, and the objects alone: what runs
  // under it may change them. Attribute reads share the objects instead
  // (GetAttributes), so that threads signing with the same keys do not
  // queue for the token lock.
  struct LockGuard {
    explicit LockGuard(CTokenVSC& token) : lock_(token.lock_), objects_(token.objectsLock_) {
      lock_.Lock();
      objects_.lock();
    }
    ~LockGuard() {
      objects_.unlock();
      lock_.Unlock();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    CMutexCounter& lock_;
    CRecursiveSpinMutex& objects_;
  };
  CRecursiveSpinMutex objectsLock_;
  // The token lock alone, for a look at the token's state that changes no
  // object: attribute reads go on meanwhile.
  struct StateGuard {
    explicit StateGuard(CTokenVSC& token) : lock_(token.lock_) { lock_.Lock(); }
    ~StateGuard() { lock_.Unlock(); }
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;
    CMutexCounter& lock_;
  };

  static constexpr const char* kFailCountLabel = "PinFailCount";

  bool HasPin() const;
  u32 RecordCount() const;
  // Compares the PIN's verifier with the blob's; *matches false on a mismatch.
  CK_RV VerifyPin(const CBuffer& pin, bool* matches);
  // The MAC key's verifier of the blob's salt is the blob's.
  bool MatchesVerifier(const u8* macKey) const;
  // The PIN's MAC key and cipher key (kSoftPinKeySize bytes each) at once.
  CK_RV DerivePinKeys(const CBuffer& pin, u8* macKey, u8* cipherKey);
  // A fresh non-zero salt into the blob.
  CK_RV DrawSalt();
  void StoreFailureCount();
  void LoadFailureCount();
  // A public data object of the application "Vemox" that carries token state.
  CK_RV BuildStateTemplate(CAttributes& templ, const char* label, const void* value, u32 length,
                           bool modifiable);
  // Handle of the public data object with the label (application "Vemox"
  // when none is given, "" for none); 0 when there is none.
  CK_OBJECT_HANDLE FindStateObject(const char* label, const char* application = nullptr);
  // The failure count and the PIN block are no change of the token's objects.
  bool IsStateTemplate(const CAttributes& templ) const;
  bool IsStateObject(CK_OBJECT_HANDLE handle);
  // The state objects change only through the token itself, so that no
  // caller can lift a PIN block or reset the failure count.
  struct StateChange {
    explicit StateChange(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
    ~StateChange() { flag_ = saved_; }
    StateChange(const StateChange&) = delete;
    StateChange& operator=(const StateChange&) = delete;
    bool& flag_;
    bool saved_;
  };
  bool stateChange_ = false;

  // Restores the blob copy taken at the start of a failed change.
  void RestoreBlob(CBuffer& saved, bool savedPlain);
  // pending_ = the record of the object's attributes.
  CK_RV EncodePending(CObject& object);

  // The update counter moves with every change of the objects. Its new
  // value goes into the blob with the change, so that one write stores
  // both; the loaded counter takes it once that write succeeded. A counter
  // that cannot be staged is left as it is, the change goes on.
  struct CounterChange {
    CK_OBJECT_HANDLE handle = 0;       // the loaded counter, 0 for none
    std::unique_ptr<CObject> created;  // a new counter, its record last
    bool staged = false;
    u8 value[kSoftUpdateCountSize] = {};
  };
  // Looks the counter up before the blob changes: the lookup may load
  // objects from the blob.
  void FindUpdateCounter(CounterChange* change);
  void StageUpdateCounter(CounterChange* change);
  void CommitUpdateCounter(CounterChange* change);

  // Other processes change the same stored token. Every change is made
  // under the token's named lock to the stored token as it is now, and
  // every call first takes over what others changed (FollowStore).
  struct StoreLock {
    explicit StoreLock(CTokenVSC& token);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    CMutex* lock_;
    bool held_;
    CTokenStoreHold hold_;
  };
  // Re-reads the stored token when it changed since this object last read
  // or wrote it and brings the objects in line: objects removed elsewhere
  // lose their handles, new ones get handles, the others keep theirs. Once
  // per PKCS#11 call (CTokenCallScope), and every time under the store
  // lock. The file's stamp is taken before the token lock, which then
  // only guards the comparison.
  CK_RV FollowStore();
  // The same look whatever this call saw before.
  CK_RV FollowStoreNow();
  CK_RV FollowStoreFrom(bool stamped, const OsFileStamp& stamp);
  void AdoptStoredBlob(CBuffer& stored);
  void NoteStoreStamp();
  // A PIN key derived for a salt and verifier this token no longer holds
  // is no longer kept in the process.
  void NotePinStamp();
  u8 pinStamp_[kSoftBlobSaltSize + kSoftBlobVerifierSize] = {};
  bool pinStamped_ = false;
  CMutex* storeLock_ = nullptr;
  OsFileStamp storeStamp_ = {};
  bool storeStamped_ = false;

  bool loggedIn_ = false;
  bool machineProtected_ = false;
  char* name_ = nullptr;  // owned; null for the session token
  CBuffer blob_;
  char* blobDigest_ = nullptr;  // owned
  u8 key_[128] = {};
  u32 keyLength_ = 128;
  bool blobPlain_ = false;
  u8 pinType_ = 0;
  CBuffer pending_;
  bool objectsLoaded_ = false;
  bool loadedLoggedIn_ = false;
  u32 pinPolicy_ = 0xFFFFFFFF;
  u32 pinFailMode_ = 0x01000A05;
  u32 failureCount_ = 0;
};

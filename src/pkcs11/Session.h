// CSession: one open PKCS#11 session on one slot's token. It carries the
// session info, its own lock, the session objects it created, the active
// search and the engines of its cryptographic operations. The engines reach
// their keys and create their result objects through it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Buffer.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/Pkcs11Definitions.h"

class CToken;
class CEngine;
class CObject;
class CSlot;
class CStoreObject;
class CDerKeyPair;
struct Pkcs12Data;

// Handles above this denote token objects.
constexpr CK_OBJECT_HANDLE kSessionTokenObjectBase = 0x80000000;

class CSession {
 public:
  // A session built with a token holds it (as the session token does);
  // otherwise the token is looked up by slot id on every use.
  explicit CSession(CToken* token = nullptr);
  virtual ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  // Holds the session lock for its scope.
  class Guard {
   public:
    explicit Guard(CSession* session) : session_(session) { session_->Lock(); }
    ~Guard() { session_->Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CSession* session_;
  };

  // Entering at the outermost level checks the token's idle logout; leaving
  // at the outermost level restarts its time-out.
  void Lock();
  void Unlock();

  // ---- state and login ----
  // Binds the session to the slot's token and opens a token session.
  CK_RV Open(u32 slotId, CK_FLAGS flags, CStoreObject* objectStore);
  CK_RV GetSessionInfo(CK_SESSION_INFO* info);
  CK_RV Login(CK_USER_TYPE userType, const CBuffer& pin);
  CK_RV Logout();
  CK_RV InitPIN(const CBuffer& pin);
  CK_RV SetPIN(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin);
  CK_RV UnlockPIN(const CBuffer& response, const CBuffer& newPin);
  // Fills the buffer to its length; anything short of that is a failure.
  CK_RV GenerateRandom(CBuffer& buffer);
  CK_RV SeedRandom(const CBuffer& seed);
  u32 GetChallengeLength();

  // ---- objects ----
  virtual CK_RV CreateObject(CAttributes& attributes, CK_OBJECT_HANDLE* handle);
  // A template of the PKCS#12 class: the file's keys and certificates
  // become objects; the handle is that of the first end-entity certificate
  // created (0 when none was). Needs a logged-in user. An extractable
  // import asked for with CKA_SENSITIVE false gives keys whose values can
  // be read (a session copy to be converted).
  CK_RV ImportPkcs12(const CAttributes& attributes, CK_OBJECT_HANDLE* handle);
  CK_RV ImportPkcs12Items(const Pkcs12Data& pfx, bool token, const char* label, bool extractable,
                          bool sensitive, CK_OBJECT_HANDLE* handle);
  CK_RV CopyObject(CK_OBJECT_HANDLE handle, CAttributes& changes, CK_OBJECT_HANDLE* newHandle);
  virtual CK_RV DestroyObject(CK_OBJECT_HANDLE handle);
  // Fills the template as C_GetAttributeValue does; with internal set every
  // value is returned, sensitive or not (the engines read key values so).
  virtual CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count,
                                  bool internal);
  // Copies the object's values of the set's types into the set; flags other
  // than 0 read every value, sensitive or not.
  virtual CK_RV GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes, u32 flags);
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* attributes, u32 count);
  CK_RV SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& changes);
  // The object already holds every value of the set.
  bool MatchesTemplate(CK_OBJECT_HANDLE handle, const CAttributes& templ);

  // ---- search ----
  CK_RV FindObjectsInit(const CAttributes& templ);
  CK_RV FindObjects(CK_OBJECT_HANDLE* handles, u32* count, u32 capacity);
  CK_RV FindObjectsFinal();
  // 0 when exactly one object matches, else CKR_FUNCTION_FAILED.
  CK_RV FindOneObject(const CAttributes& templ, CK_OBJECT_HANDLE* handle);
  virtual CK_RV FindObject(const CAttributes& search, CK_OBJECT_HANDLE* handle);
  bool ObjectExists(const CAttributes& templ);

  // ---- cryptographic operations (SessionOperations.cpp) ----
  CK_RV SetEngine(CK_MECHANISM_TYPE mechanism, bool keyManagement);
  CK_RV InitOperation(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool keyManagement);
  CK_RV InitOperationWithKey(u32 operation, const u8* key, u32 keyLength, const void* parameter,
                             u32 parameterLength, bool keyManagement);
  CK_RV Encrypt(CBuffer& data, CBuffer& output);
  CK_RV EncryptUpdate(CBuffer& data, CBuffer& output);
  CK_RV EncryptFinal(CBuffer& output);
  CK_RV Decrypt(CBuffer& data, CBuffer& output);
  CK_RV DecryptUpdate(CBuffer& data, CBuffer& output);
  CK_RV DecryptFinal(CBuffer& output);
  CK_RV Digest(CBuffer& data, CBuffer& output);
  CK_RV DigestUpdate(CBuffer& data);
  CK_RV DigestKey(CK_OBJECT_HANDLE key);
  CK_RV DigestFinal(CBuffer& output);
  CK_RV Sign(CBuffer& data, CBuffer& signature);
  CK_RV SignUpdate(CBuffer& data);
  CK_RV SignFinal(CBuffer& signature);
  CK_RV SignRecover(CBuffer& data, CBuffer& signature);
  CK_RV Verify(CBuffer& signature, CBuffer& data);
  CK_RV VerifyUpdate(CBuffer& data);
  CK_RV VerifyFinal(CBuffer& signature);
  CK_RV VerifyRecover(CBuffer& signature, CBuffer& data);
  CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key);
  CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  CK_RV WrapKey(CK_OBJECT_HANDLE key, CBuffer& output);
  CK_RV UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key);
  CK_RV DeriveKey(CAttributes& attributes, CK_OBJECT_HANDLE* key);
  // Ends the active operation of that kind (a no-op for another kind or
  // none): a data call that fails before its engine runs ends it as well.
  void EndOperation(u32 operation);
  CK_RV GetOperationState(CBuffer& state);
  CK_RV SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                          CK_OBJECT_HANDLE authenticationKey);
  u32 GetEngineKeyUsage();

  // ---- accessors ----
  // The held token, else the token of the slot (present or not).
  virtual CToken* GetToken();
  CToken* GetToken(bool force, bool any);
  u32 GetSlotId() const { return info_.slotID; }
  CK_FLAGS GetFlags() const { return info_.flags; }
  u32 GetHandle() const { return handle_; }
  void SetHandle(u32 handle) { handle_ = handle; }
  static bool IsTokenObjectHandle(CK_OBJECT_HANDLE handle) { return handle > kSessionTokenObjectBase; }

 protected:
  // The session's token, or null after writing "Session - Token not present".
  CToken* RequireToken();
  // state = the token's session state with this session's read-write bit.
  void RefreshState(CToken* token);
  // Drops every private session object of the shared store.
  CK_RV DestroyPrivateObjects();
  // Tells the core that the token's objects changed (token objects only).
  void SignalChange(CK_RV result, CK_OBJECT_HANDLE handle);
  CK_RV CreateObjectLocked(CAttributes& attributes, CK_OBJECT_HANDLE* handle);
  CK_RV DestroyObjectLocked(CK_OBJECT_HANDLE handle);
  CK_RV SetAttributesLocked(CK_OBJECT_HANDLE handle, CAttributes& changes);
  CK_RV LoginLocked(CK_USER_TYPE userType, const CBuffer& pin);
  // Trusted objects are the security officer's (or the configuration's).
  CK_RV CheckTrusted(CToken* token, const CAttributes& attributes);
  // The public key of an imported key or certificate, unless it exists.
  bool ImportPublicKey(const CDerKeyPair& pair, bool token, const u8* id, u32 idLength, const char* label);
  // Deletes the engine in the place and empties it.
  void DeleteEngine(std::unique_ptr<CEngine>& place);

  // The levels of a call, with or without the lock: the slot reference the
  // outermost level holds (null for a session with its own token, none
  // opened or an inner level), entering with it, and leaving, which answers
  // the reference to give back.
  CSlot* HoldSlot();
  void Enter(CSlot* slot);
  CSlot* Leave();

  // The store the session objects go to: the one given at opening, else the
  // core's.
  CStoreObject* ObjectStore();

  // A session object this session created; the object pointer tells whether
  // the handle still names it (a logout may have freed it meanwhile).
  struct OwnObject {
    CK_OBJECT_HANDLE handle;
    const CObject* object;
  };

  CK_SESSION_INFO info_{};
  std::recursive_mutex lock_;
  u32 depth_ = 0;  // levels of the lock held by its owner
  std::atomic<std::thread::id> owner_{};
  CSlot* slot_ = nullptr;  // referenced while the lock is held
  bool opened_ = false;    // a token session was opened
  u32 handle_ = 0;
  CToken* token_;
  CStoreObject* objectStore_ = nullptr;
  std::vector<OwnObject> ownObjects_;
  std::unique_ptr<CEngine> operationEngine_;
  std::unique_ptr<CEngine> keyEngine_;
  std::unique_ptr<CAttributes> search_;
  // While an operation starts, its engine reads the key and its counterpart
  // several times: each session object is then taken from the store once.
  struct StartReads {
    bool active = false;
    u32 count = 0;
    CK_OBJECT_HANDLE handles[2]{};
    std::unique_ptr<CAttributes> copies[2];
  };
  StartReads startReads_;
  friend class StartReadScope;
  // The object's values as one read of this start took them; null when the
  // read goes to the store as usual.
  const CAttributes* StartReadCopy(CK_OBJECT_HANDLE object);
  u32 tokenFound_ = 0;
  u32 sessionFound_ = 0;
};

// The process-wide PKCS#11 wrapper: every PKCS#11 call of the library's
// exports and of its own modules goes through one CWrapperPKCS11, which runs
// it on the built-in provider list, on an external PKCS#11 library named by
// configuration, or in send mode in the serving process over its remote-call
// connection. A server load serves the built-in list to other processes.
// All arguments are in the internal form (32-bit CK_ULONG); the host ABI is
// spoken only by the exports.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include "core/Types.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "rpc/SerializePKCS11.h"

class CConfig;
class CMutex;

class CWrapperPKCS11 : public CSerializePKCS11 {
 public:
  // The process-wide object registers its list with the provider helpers
  // while initialised; private instances do not.
  explicit CWrapperPKCS11(bool processWide = false);
  ~CWrapperPKCS11();
  CWrapperPKCS11(const CWrapperPKCS11&) = delete;
  CWrapperPKCS11& operator=(const CWrapperPKCS11&) = delete;

  // The load: a client load tries the external library first (one that is
  // named but unusable fails the load), then send mode when a send name is
  // set or the "ActiveClient" mask names the component, else the built-in
  // list. A send load whose connection fails works locally where
  // "AllowLocal" allows it. A server load listens and serves the built-in
  // list.
  bool Load(CConfig* config, bool server, bool withoutConnection, bool noSend);
  // True when loaded; else loads with the shared configuration.
  bool EnsureInitialized(bool server);
  // Only a wrapper that sends its calls reconnects.
  bool Reconnect(bool retry);
  void Unload();
  // Replaces the library name (empty or null clears it); takes effect at the
  // next load.
  void SetLibraryName(const char* name);
  // Loads when needed; true when loaded and no external library is in use.
  bool IsBuiltIn();
  // Whether section "PKCS11" is allowed; tested once per object.
  bool IsAllowed();
  bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }
  // Whether calls go to another process.
  bool IsSending() const { return sending_.load(); }
  bool IsServing() const { return serving_; }
  u32 GetInitializeCount() const { return initializeCount_.load(); }

  // Binds an already loaded list (a test double of an external library or of
  // the built-in list) and marks the wrapper loaded, as a load would.
  bool LoadWithList(const CK_FUNCTION_LIST* list, bool external);

  CK_RV C_Initialize(void* initArgs);
  CK_RV C_Finalize(void* reserved);
  CK_RV C_GetInfo(CK_INFO* info);
  CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count);
  CK_RV C_GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info);
  CK_RV C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info);
  CK_RV C_GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count);
  CK_RV C_GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  CK_RV C_InitToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label);
  CK_RV C_InitPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength);
  CK_RV C_SetPIN(CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin, CK_ULONG newLength);
  CK_RV C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE* session);
  CK_RV C_CloseSession(CK_SESSION_HANDLE session);
  CK_RV C_CloseAllSessions(CK_SLOT_ID slotId);
  CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info);
  CK_RV C_GetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength);
  CK_RV C_SetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength,
                            CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey);
  CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength);
  CK_RV C_Logout(CK_SESSION_HANDLE session);
  CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                       CK_OBJECT_HANDLE* object);
  CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count,
                     CK_OBJECT_HANDLE* newObject);
  CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
  CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size);
  CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                            CK_ULONG count);
  CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                            CK_ULONG count);
  CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count);
  CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                      CK_ULONG* count);
  CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session);
  CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV C_Encrypt(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* encrypted,
                  CK_ULONG* encryptedLength);
  CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                        CK_ULONG* encryptedLength);
  CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG* encryptedLength);
  CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV C_Decrypt(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* data,
                  CK_ULONG* dataLength);
  CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part,
                        CK_ULONG* partLength);
  CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, u8* part, CK_ULONG* partLength);
  CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism);
  CK_RV C_Digest(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* digest,
                 CK_ULONG* digestLength);
  CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
  CK_RV C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
  CK_RV C_DigestFinal(CK_SESSION_HANDLE session, u8* digest, CK_ULONG* digestLength);
  CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV C_Sign(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
               CK_ULONG* signatureLength);
  CK_RV C_SignUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
  CK_RV C_SignFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG* signatureLength);
  CK_RV C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV C_SignRecover(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                      CK_ULONG* signatureLength);
  CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV C_Verify(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                 CK_ULONG signatureLength);
  CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength);
  CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength);
  CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV C_VerifyRecover(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength, u8* data,
                        CK_ULONG* dataLength);
  CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                              CK_ULONG* encryptedLength);
  CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part,
                              CK_ULONG* partLength);
  CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                            CK_ULONG* encryptedLength);
  CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part,
                              CK_ULONG* partLength);
  CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ, CK_ULONG count,
                      CK_OBJECT_HANDLE* key);
  CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                          CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                          CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);
  CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey,
                  CK_OBJECT_HANDLE key, u8* wrapped, CK_ULONG* wrappedLength);
  CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                    u8* wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE* templ, CK_ULONG count,
                    CK_OBJECT_HANDLE* key);
  CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey,
                    CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key);
  CK_RV C_SeedRandom(CK_SESSION_HANDLE session, u8* seed, CK_ULONG seedLength);
  CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, u8* random, CK_ULONG randomLength);
  CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE session);
  CK_RV C_CancelFunction(CK_SESSION_HANDLE session);
  CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);
  CK_RV C_SetTraceCallback(TraceOutputCallback callback);
  CK_RV C_ApplicationTrace(const char* source, const char* text);
  CK_RV C_Reinitialize(CK_SLOT_ID slotId);
  CK_RV C_HasNewEvent(u32* counter);
  CK_RV C_ResetToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength);
  CK_RV C_UnlockPIN(CK_SESSION_HANDLE session, u8* puk, CK_ULONG pukLength, u8* pin, CK_ULONG pinLength);
  CK_RV C_UnblockPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength, u8* puk, CK_ULONG pukLength);
  CK_RV C_GenerateChallenge(CK_SESSION_HANDLE session, u8* challenge, CK_ULONG* challengeLength);
  CK_RV C_SetTokenTimeout(CK_SLOT_ID slotId, u32 value);
  CK_RV C_SetVariable(const char* name, const char* value);
  CK_RV C_GetVariable(const char* name, char* buffer, u32 size);
  CK_RV C_AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount);
  CK_RV C_RemoveExternalSlot(CK_SLOT_ID slotId);
  CK_RV C_AddExternalGenerator(CK_MECHANISM_TYPE mechanism, const char* name, ExternalGenerator generator);
  CK_RV C_AddExternalProtector(ProtectorCallback protect, ProtectorCallback unprotect);
  CK_RV C_AddExternalStorage(ExternalStorageRead read, ExternalStorageWrite write);
  CK_RV PingPong(u8* block, CK_ULONG* length);

 protected:
  bool ReconnectTransport();

 private:
  // An entry of the packed list by its byte offset: entries are not aligned,
  // so they are read by copying, never through a member pointer.
  template <typename Entry>
  struct EntryAt {
    size_t offset;
  };
  template <typename Entry, typename... Args>
  CK_RV Forward(EntryAt<Entry> entry, const char* name, Args... args);
  template <typename Entry, typename... Args>
  CK_RV CallEntry(const CK_FUNCTION_LIST* list, EntryAt<Entry> entry, const char* name, bool trace,
                  Args... args);
  bool LoadLocked(CConfig* config, bool server, bool noSend);
  bool SendsCalls(CConfig* config, bool server);
  void Bind(const CK_FUNCTION_LIST* list, bool external, OsHandle library);
  bool LockClientCall();
  void UnlockClientCall(bool held);
  CMutex* CallLockObject();
  void WaitForWaiters();
  void ReplayInitialize(u32 count);
  CK_RV PollSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);
  void Register(bool on);

  const bool processWide_;
  std::recursive_mutex loadMutex_;
  std::recursive_mutex countMutex_;
  std::atomic<bool> loaded_{false};
  std::atomic<const CK_FUNCTION_LIST*> functions_{nullptr};
  std::atomic<bool> external_{false};
  OsHandle library_ = nullptr;
  CK_FUNCTION_LIST* externalList_ = nullptr;
  char* libraryName_ = nullptr;
  std::atomic<u32> initializeCount_{0};
  bool initializedHere_ = false;
  std::atomic<u32> allowedState_{0};
  std::atomic<u32> blockedWaiters_{0};
  std::atomic<u32> eventCounter_{0};
  std::atomic<bool> includeEvents_{false};
  std::atomic<u32> lockMode_{1};
  CMutex* lock_ = nullptr;  // owned: modes 1 and 4
  std::mutex lockCreate_;
  Pkcs11WrapperCalls calls_{nullptr};
  std::atomic<bool> sending_{false};
  bool serving_ = false;
  // The thread that reconnects the wrapper: only its own loads and unloads
  // reach the connection underneath; other threads wait at the
  // connection's call gate meanwhile.
  std::atomic<std::thread::id> reloader_{};
  bool ReloadingHere() const { return reloader_.load() == std::this_thread::get_id(); }
};

// The process-wide object.
CWrapperPKCS11& WrapperPkcs11Get();

// An RSA key pair on the token under a fresh random 8-byte CKA_ID: the
// private key signs, decrypts and unwraps and never leaves the token.
CK_RV WrapperPkcs11GenerateRsaKeyPair(CWrapperPKCS11& wrapper, CK_SESSION_HANDLE session, u32 bits,
                                      CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);

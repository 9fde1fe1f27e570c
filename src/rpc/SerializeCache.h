// CSerializeCache: the calls of the cache component, 0x401 to 0x40B. The
// client side turns a process's cache operations into calls; the serving
// side (in the service) keeps the value store, the queue of values waiting
// to be protected for the user of a session, the credential-wrapping
// records of the logon face and the service actions other processes ask
// for by name.
//
// Who calls is what the transport learnt from the kernel: values belong to
// that account (the system account sees them all), only the system account
// queues a value for another session's user, and every action gets the
// caller's real identity.
#pragma once

#include "logon/CredentialWrapList.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/Serialize.h"

struct OsPeerIdentity;
struct CacheStoreEntry;

namespace cachecall {
constexpr u32 kSetValue = 0x401;
constexpr u32 kGetValue = 0x402;
constexpr u32 kClearValue = 0x403;
constexpr u32 kGetNameList = 0x404;
constexpr u32 kAction = 0x405;
constexpr u32 kTextInsert = 0x406;
constexpr u32 kTextClear = 0x407;
constexpr u32 kTextFind = 0x408;
constexpr u32 kTextUpdate = 0x409;
constexpr u32 kProcessInfo = 0x40A;
constexpr u32 kPingPong = 0x40B;
}  // namespace cachecall

// "ClearValue" flags.
constexpr u32 kCacheClearToken = 0x1;
constexpr u32 kCacheClearLogon = 0x2;
// The kind of a session's token list key.
constexpr u32 kCacheKindTokenList = 0x40000000;

// The credential-wrapping records of the logon face in their in-process
// form. Until the face registers them every wrap call answers 6. The owner
// is the account of the caller that writes (kWrapAnyOwner: this process
// itself, which may clear all); no owner replaces, updates or clears
// another's records.
struct CacheWrapFunctions {
  bool (*setRecord)(u32 owner, u32 key, const char* record) = nullptr;
  bool (*clearRecords)(u32 owner) = nullptr;
  // New text of the record, or null. With names ("CSP;container") the
  // record of the key must be that container's.
  char* (*getRecord)(u32 key, const char* names) = nullptr;
  char* (*findRecord)(u32 field, const char* text) = nullptr;
  bool (*updateRecord)(u32 owner, u32 key, u32 field, u32 value, u32 mask) = nullptr;
};
// Null removes them; the table must stay valid while registered.
void CacheRegisterWrapFunctions(const CacheWrapFunctions* functions);

// The name, "_", the kind as 8 upper-case hexadecimal digits and, with a
// suffix, "-" and the suffix; false when it does not fit the buffer or 259
// characters.
bool CacheBuildKey(const char* suffix, const char* name, u32 length, u32 kind, char* buffer, u32 size);

class CSerializeCache : public CSerialize {
 public:
  CSerializeCache();
  ~CSerializeCache() override;

  bool Initialize(CConfig* config, bool server, bool noTransport) override;

  // Client operations.
  virtual u32 SetValue(const char* name, const u8* value, u32 length, const char* target);
  // *value is a new buffer of length + 1 bytes ending in a zero byte (free
  // with std::free); an absent value gives an empty one.
  virtual u32 GetValue(const char* name, u8** value, u32* length);
  virtual u32 ClearValue(const char* name, u32 flags);
  virtual u32 GetNameList(const char* prefix, const char* suffix, char** list);
  virtual u32 Action(const char* verb, const char* text, char** reply);
  virtual u32 TextInsert(u32 key, const char* record);
  virtual u32 TextClear();
  virtual u32 TextFind(u32 key, u32 field, const char* text, char** record);
  virtual u32 TextUpdate(u32 key, u32 field, u32 value, u32 mask);
  virtual u32 ProcessInfo(u32 processId, u32* parentId, char** path);
  virtual u32 PingPong(u8* bytes, u32* length);

  u32 Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) override;
  u32 ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength, u32* replyLength) override;
  const char* GetCallName(u32 callNumber) override;
  void ShutdownTransport() override;
  void IdleCheck() override;

  // Server operations; the peer is the caller of the request.
  virtual u32 StoreValue(const OsPeerIdentity& peer, const char* name, const u8* value, u32 length,
                         const char* target);
  virtual u32 LoadValue(const OsPeerIdentity& peer, const char* name, u8** value, u32* length);
  virtual u32 ClearValues(const OsPeerIdentity& peer, const char* name, u32 flags);
  virtual u32 ListNames(const OsPeerIdentity& peer, const char* prefix, const char* suffix, char** list);
  virtual u32 RunAction(const OsPeerIdentity& peer, const char* verb, const char* text, char** reply);
  virtual u32 WrapInsert(u32 key, const char* record, u32 owner = kWrapAnyOwner);
  virtual u32 WrapClear(u32 owner = kWrapAnyOwner);
  // A key with a text: the record of the key whose CSP and container are
  // the text ("CSP;container").
  virtual u32 WrapFind(u32 key, u32 field, const char* text, char** record);
  virtual u32 WrapUpdate(u32 key, u32 field, u32 value, u32 mask, u32 owner = kWrapAnyOwner);
  virtual u32 ProcessParent(u32 processId, u32* parentId, char* path, u32 size);
  virtual u32 PingPongReply(u8* bytes, u32 length);
  virtual void QueueValue(const char* name, const u8* value, u32 length, const char* target, u32 owner);
  virtual void ResendThread();
  virtual void StopResend();
  // A new protected copy of the value for the user of the target session
  // (free with std::free after wiping *convertedLength bytes); null while
  // that user is not available.
  virtual u8* ConvertValue(const char* target, const u8* value, u32 length, u32* convertedLength);

  // Reads for tests and the status lines.
  u32 CountPending();
  u32 GetUpdateWait() const { return updateWait_; }
  u32 GetUpdateSleep() const { return updateSleep_; }
  bool IsResendRunning() const { return resendThread_ != nullptr; }

 protected:
  // The identity of the request's caller; false when the transport could
  // not tell who it is.
  static bool CallerPeer(OsPeerIdentity* peer);
  u32 ServeSetValue(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeGetValue(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeClearValue(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeGetNameList(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeAction(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeTextInsert(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeTextClear(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeTextFind(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeTextUpdate(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServeProcessInfo(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  u32 ServePingPong(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength);
  static u32 ResendEntry(void* self);

  bool verbose_ = true;
  std::atomic<OsThread*> resendThread_{nullptr};
  CacheStoreEntry* pending_ = nullptr;
  std::atomic<u32> updateWait_{10};
  u32 updateSleep_ = 33;
  SharedArea* sharedAreas_ = nullptr;
};

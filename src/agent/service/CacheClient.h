// CCacheClient: this process's one way to the service's cache. Values and
// service requests go through one of two singletons, the memory one (the
// connection "mem CACHE") and the default one; every call runs under global
// lock 16, which is shared by every process of the machine, and a transport
// failure drops the singleton: for "ReconnectTimeout" seconds (section
// "Service Cache", default 10) the calls then fail without trying to
// connect.
//
// Values of a protected kind are kept per session (the key's suffix is the
// win-station name) and for the user only ("@@" text); the PIN kinds are
// always protected, "UserProtect" 2 protects every kind but the token
// lists. Value bytes cross the connection under the memory protection.
//
// Log tag "Cache".
#pragma once

#include "core/Types.h"
#include "faces/WrapperCache.h"

// The kinds of the values kept in the cache.
constexpr u32 kCacheKindCredential = 0;
constexpr u32 kCacheKindPin = 0x1000001;
constexpr u32 kCacheKindUser = 0x4000001;
constexpr u32 kCacheKindDomain = 0x8000001;
constexpr u32 kCacheKindDevice = 0x10000000;
constexpr u32 kCacheKindWinStation = 0x20000000;
constexpr u32 kCacheKindSignOn = 0x80000001;
// The result of every failed operation, and the transport's own failure.
constexpr u32 kCacheFailed = 6;
constexpr u32 kCacheTransportFailure = 0x80FFFFFF;

class CCacheClient : public CWrapperCache {
 public:
  CCacheClient() = default;

  u32 SetValue(const char* name, const u8* value, u32 length, const char* target) override;
  u32 GetValue(const char* name, u8** value, u32* length) override;
  u32 GetNameList(const char* prefix, const char* suffix, char** list) override;
  u32 Action(const char* verb, const char* text, char** reply) override;
  u32 TextInsert(u32 key, const char* record) override;
  u32 TextClear() override;
  u32 TextFind(u32 key, u32 field, const char* text, char** record) override;
  u32 TextUpdate(u32 key, u32 field, u32 value, u32 mask) override;
  u32 ProcessInfo(u32 processId, u32* parentId, char** path) override;

  // Takes one use off this object's singleton; failed with no use left
  // deletes it and sets the retry time.
  void Release(bool failed);
  // Releases (as failed on a transport failure) and passes the result on.
  u32 CheckResult(u32 result);
  void SetMemoryConnection(bool memory) { memory_ = memory ? 1 : 0; }
  bool IsMemoryConnection() const { return memory_ != 0; }

 private:
  u32 memory_ = 0;
};

// A singleton with one more use (give it back with CheckResult or
// Release), or null: no context, no Cache bit in the client mask, no create
// flag for a singleton not made yet, or before the retry time.
CCacheClient* GetCacheClient(bool create, bool preferMemory);
// The Cache bit is in this process's client mask.
bool CacheIsAvailable();
// Releases both singletons (the end of the process context).
void CacheClientReleaseAll();

// True for a kind kept per session and for the user only.
bool CacheIsProtectedKind(u32 kind);

// A service request (SendServiceRequest of core/ServiceClient.h expands
// the placeholders and comes here): 0 or 6; reply (when asked for) a new
// text or null.
u32 SendServiceAction(const char* verb, const char* text, char** reply, bool preferMemory);

// Makes this client the sender of core/ServiceClient.h (done when the
// library is loaded).
void CacheRegisterServiceClient();

// The value of that name and kind (a new buffer for std::free with a zero
// byte behind it, wipe *length bytes); false when it cannot be read or
// unprotected.
bool CacheGetValue(const char* name, u32 nameLength, u32 kind, u8** value, u32* length);
// A non-empty text that fits the buffer with its zero.
bool CacheGetText(const char* name, u32 kind, char* buffer, u32 size);
// Stores the bytes (empty: clears); with a suffix, stored as they are under
// that session's key, else a protected kind is stored for this session.
bool CacheUpdateValue(const char* name, u32 nameLength, u32 kind, const u8* value, u32 length,
                      const char* suffix, bool preferMemory);
bool CacheSetValue(const char* name, u32 nameLength, u32 kind, const u8* value, u32 length);
bool CacheSetText(const char* name, u32 kind, const char* text, const char* suffix, bool preferMemory);
// Clears the values of a session (null: this one); flags of ClearValue.
u32 CacheClearValue(const char* winStation, u32 flags, bool preferMemory);
// The ";"-joined middles of the names (new text, std::free), or null.
char* CacheGetNameList(const char* prefix, const char* suffix, bool preferMemory);
// The names stored with that kind without a session suffix.
char* CacheGetNamesOfKind(u32 kind);
// The raw operations of the default singleton.
u32 CacheClientSet(const char* key, const u8* value, u32 length, const char* owner);
u32 CacheClientGet(const char* key, u8** value, u32* length);

// The credential wrapping list kept in the service: an insert makes the
// memory connection when needed, the others use it only when it exists
// (6 without it).
u32 CacheTextInsert(u32 key, const char* record);
u32 CacheTextClear();
u32 CacheTextFind(u32 key, u32 field, const char* text, char** record);
u32 CacheTextUpdate(u32 key, u32 field, u32 value, u32 mask);
// 0 with the parent process id and the path when the service knows the
// process, finds its parent and the path fits the buffer; else 6.
u32 CacheGetProcessInfo(u32 processId, u32* parentId, char* path, u32 size);

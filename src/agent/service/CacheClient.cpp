/*
 * Carries cache values and service requests from this process to the service, and plugs the cache
 * into the libraries that call it through function tables. The free functions take a client from
 * GetCacheClient, which counts a use, and run one operation on it. The use goes back through
 * CheckResult or Release, either of which may delete the client, so a pointer is good for one
 * operation only. Values of a protected kind pass two layers: the user protection in ReadValue and
 * CacheUpdateValue, then the memory protection in CCacheClient. The registrations run as
 * initialisers of constants while the library loads.
 */
#include "agent/service/CacheClient.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Encoding.h"
#include "core/GlobalLockTable.h"
#include "core/HelperProcess.h"
#include "core/LogonRecord.h"
#include "core/PluginMessage.h"
#include "core/ServiceClient.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "logon/CredentialWrapList.h"
#include "rpc/Communication.h"
#include "rpc/SerializeCache.h"
#include "system/OsTime.h"
#include "system/OsTrust.h"
#include "system/Protect.h"

namespace {

constexpr u32 kCacheLock = 16;
constexpr u32 kKeySize = 260;
constexpr const char* kMemoryConnection = "mem CACHE";
// ReadValue tells by these two leading bytes whether a stored value has to be unprotected.
constexpr const char* kProtectedMark = "@@";

// The pointers and counts are changed without a lock of their own, as the
// calls that use them are few and short.
struct Singleton {
  CCacheClient* client = nullptr;
  // Calls holding the client at the moment; at 0 the client stays for the next call unless the
  // last release was a failed one.
  u32 uses = 0;
  // Earliest time, in the seconds of Now, at which a new client may be made; 0 means no wait.
  i64 retry = 0;
};
Singleton g_singletons[2];  // [0] default, [1] memory

Singleton& SingletonOf(bool memory) { return g_singletons[memory ? 1 : 0]; }

// Looks in section "Service Cache" first and in "Service" next. The default is set again after two
// failed reads, so that a failed read cannot leave a value of its own behind.
u32 ReadSetting(const char* key, u32 defaultValue) {
  CConfig* config = GetConfig();
  u32 value = defaultValue;
  if (config) {
    if (!config->GetDword("Service Cache", key, &value, nullptr) &&
        !config->GetDword("Service", key, &value, nullptr))
      value = defaultValue;
    ReleaseConfig(config);
  }
  return value;
}

i64 Now() {
  i64 seconds = 0;
  OsGetTime(&seconds);
  return seconds;
}

// Holds global lock 16 for one call.
template <typename Call>
u32 Locked(Call call) {
  // The lock ends with this scope, so it is free again before the caller passes the result to
  // CheckResult, where the client may be deleted.
  IndexLock hold(kCacheLock);
  return call();
}

// The win-station name of this session (new text), never null.
std::string WinStation() {
  char* name = GetWinStationName();
  std::string text = name ? name : "";
  std::free(name);
  return text;
}

bool BuildKey(const char* name, u32 nameLength, u32 kind, const char* suffix, char* key) {
  return name && CacheBuildKey(suffix, name, nameLength, kind, key, kKeySize);
}

// The "@@" text of the bytes protected for this user (new, std::free).
char* ProtectForUser(const u8* value, u32 length) {
  char* base64 = Base64Encode(value, length);
  if (!base64) return nullptr;
  const u32 n = static_cast<u32>(std::strlen(base64));
  // The protected text replaces the plain one in the same buffer and needs more room, hence twice
  // the base64 length and 1024 bytes on top: 8 characters get 1040 bytes.
  const u32 size = n * 2 + 1024;
  char* text = static_cast<char*>(std::calloc(size, 1));
  bool ok = text != nullptr;
  if (ok) {
    std::memcpy(text, base64, n);
    // The result must begin with the mark, or ReadValue would later hand out the protected text as
    // if it were the value.
    ok = OsProtectUserData(true, text, size) && std::strncmp(text, kProtectedMark, 2) == 0;
  }
  // Base64 is as readable as the value itself, so this copy is wiped before it is freed.
  SecureWipe(base64, n);
  std::free(base64);
  if (!ok && text) {
    SecureWipe(text, size);
    std::free(text);
    text = nullptr;
  }
  return text;
}

// The bytes of an "@@" text; false when it cannot be restored.
bool UnprotectForUser(const u8* text, u32 length, u8** value, u32* valueLength) {
  // One byte more than the text keeps it terminated even when the stored bytes do not end in a
  // zero.
  const u32 size = length + 1;
  char* plain = static_cast<char*>(std::calloc(size, 1));
  if (!plain) return false;
  std::memcpy(plain, text, length);
  bool ok = OsProtectUserData(false, plain, size);
  const u32 n = ok ? static_cast<u32>(strnlen(plain, size)) : 0;
  // What comes back must be base64, as ProtectForUser encodes the bytes before protecting them;
  // other content counts as not restored.
  ok = ok && n > 0 && IsBase64TextN(plain, n);
  u8* bytes = nullptr;
  const int decoded = ok ? Base64Decode(&bytes, plain, n) : -1;
  SecureWipe(plain, size);
  std::free(plain);
  // Zero decoded bytes are a failure too, since CacheUpdateValue protects only values that have a
  // length.
  if (decoded <= 0 || !bytes) {
    std::free(bytes);
    return false;
  }
  *value = bytes;
  *valueLength = static_cast<u32>(decoded);
  return true;
}

// The length is the number of bytes to wipe, not always that of the value: SetValue passes its
// whole buffer capacity.
void FreeSecret(u8* value, u32 length) {
  if (!value) return;
  SecureWipe(value, length);
  std::free(value);
}

// The constant exists for its initialiser, which adds the release step at load time.
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep(&CacheClientReleaseAll);

// The components of this process that serve the cache: its wrapping list
// is the local one then.
std::atomic<u32> g_serving{0};

// The service's Cache component: a server-side wrapper on the service's
// store, listening for every client.
void* CreateComponent(CServiceHost*, CConfig* config) {
  auto* cache = new CWrapperCache;
  if (!cache->Load(config, true, false, true)) {
    delete cache;
    return nullptr;
  }
  // Counted only after a successful Load, so that each count has an object for FreeComponent to
  // delete.
  ++g_serving;
  return cache;
}
// Ends the transport but keeps the object, which stays counted in g_serving until FreeComponent.
void StopComponent(void* object) { static_cast<CWrapperCache*>(object)->ShutdownTransport(); }
void FreeComponent(void* object) {
  delete static_cast<CWrapperCache*>(object);
  --g_serving;
}

const ServiceComponentCalls kComponentCalls = {&CreateComponent, &StopComponent, &FreeComponent};
[[maybe_unused]] const bool g_component = (ServiceRegisterComponent(kComponentCache, &kComponentCalls), true);

}  // namespace

// ---- the singletons ------------------------------------------------------------

bool CacheIsAvailable() { return ContextGet() && ServiceIsClientComponent(kComponentCache); }

// An existing client is returned before the retry time is looked at; that time only holds back the
// making of a new one.
CCacheClient* GetCacheClient(bool create, bool preferMemory) {
  if (!CacheIsAvailable()) return nullptr;
  // Without a usable "mem" protocol, a caller that prefers memory gets the default singleton
  // instead.
  const bool memory = preferMemory && CommunicationIsProtocolUsable("mem");
  Singleton& one = SingletonOf(memory);
  if (one.client) {
    ++one.uses;
    return one.client;
  }
  if (!create) return nullptr;
  // After a failure at second 1000 with the default of 10, a call at 1009 gets null and one at
  // 1010 tries again.
  if (one.retry && Now() < one.retry) return nullptr;
  auto* client = new CCacheClient;
  // The operations of the client take this lock, so it is created before the client is handed out.
  CreateGlobalLock(kCacheLock, kGlobalLockNamed, 0);
  if (memory) client->SetSendName(kMemoryConnection);
  CConfig* config = GetConfig();
  const bool ok = client->Initialize(config, false, false);
  if (config) ReleaseConfig(config);
  // Release finds its singleton by this flag. It must be set before the failure path below, or a
  // memory client would be compared with the default slot.
  client->SetMemoryConnection(memory);
  // Stored even when Initialize failed: Release(true) then finds the client in its slot with one
  // use, sets the retry time and deletes it.
  one.client = client;
  one.uses = 1;
  if (ok) {
    one.retry = 0;
    return client;
  }
  client->Release(true);
  return nullptr;
}

// Deletes both clients whatever their use counts, so it must run only when no call holds a client
// any more.
void CacheClientReleaseAll() {
  for (bool memory : {false, true}) {
    Singleton& one = SingletonOf(memory);
    // No retry time is read: this also runs at the end of the process,
    // when the configuration may be gone already.
    if (CCacheClient* client = one.client) {
      one.client = nullptr;
      one.uses = 0;
      delete client;
    }
    one.retry = 0;
  }
}

void CCacheClient::Release(bool failed) {
  Singleton& one = SingletonOf(memory_ != 0);
  // An object that is not the current client of its slot has no use to take off there; only a
  // failure deletes it.
  if (one.client != this) {
    if (failed) delete this;
    return;
  }
  if (one.uses) --one.uses;
  // The client goes only when the last use ends in failure. With two uses open, a first failed
  // release lowers the count to 1, keeps the client and sets no retry time.
  if (!failed || one.uses) return;
  one.retry = Now() + ReadSetting("ReconnectTimeout", 10);
  one.client = nullptr;
  delete this;
}

// This may delete the object, so it has to be the last thing done with a client; the result is
// passed through unchanged.
u32 CCacheClient::CheckResult(u32 result) {
  Release(result == kCacheTransportFailure);
  return result;
}

// ---- the operations under global lock 16 -----------------------------------------

u32 CCacheClient::SetValue(const char* name, const u8* value, u32 length, const char* target) {
  // A null or empty value is a removal. There is nothing to protect, and the store gets null and
  // 0.
  if (!value || length == 0) {
    return CheckResult(Locked([&] { return CWrapperCache::SetValue(name, nullptr, 0, target); }));
  }
  // Rounds up to a multiple of 8 above the length, which leaves 1 to 8 spare bytes for the
  // protection: 5 gives 8, and 8 gives 16.
  const u32 capacity = (length + 8) & ~7u;
  u8* buffer = static_cast<u8*>(std::calloc(capacity, 1));
  u32 n = length;
  // Stays the result when the buffer or the protection fails. It still passes CheckResult, which
  // gives the use back without treating the connection as lost.
  u32 result = kCacheFailed;
  if (buffer) {
    std::memcpy(buffer, value, length);
    if (ProtectMemory(true, buffer, &n, capacity))
      result = Locked([&] { return CWrapperCache::SetValue(name, buffer, n, target); });
    FreeSecret(buffer, capacity);
  }
  return CheckResult(result);
}

u32 CCacheClient::GetValue(const char* name, u8** value, u32* length) {
  u32 result = Locked([&] { return CWrapperCache::GetValue(name, value, length); });
  if (result == 0 && *length) {
    u32 n = *length;
    // The bytes are restored in place, n takes their plain length, and the capacity includes the
    // zero byte behind the value.
    if (ProtectMemory(false, *value, &n, *length + 1)) {
      *length = n;
    } else {
      // Bytes that cannot be restored are wiped instead of returned. The result becomes 6 and not
      // the transport's failure, so the client is kept.
      FreeSecret(*value, *length);
      *value = nullptr;
      *length = 0;
      result = kCacheFailed;
    }
  }
  return CheckResult(result);
}

// This override and those below name the base class in the call; an unqualified call would enter
// the override again without end.
u32 CCacheClient::GetNameList(const char* prefix, const char* suffix, char** list) {
  return CheckResult(Locked([&] { return CWrapperCache::GetNameList(prefix, suffix, list); }));
}

u32 CCacheClient::Action(const char* verb, const char* text, char** reply) {
  return CheckResult(Locked([&] { return CWrapperCache::Action(verb, text, reply); }));
}

u32 CCacheClient::TextInsert(u32 key, const char* record) {
  return CheckResult(Locked([&] { return CWrapperCache::TextInsert(key, record); }));
}

u32 CCacheClient::TextClear() {
  return CheckResult(Locked([&] { return CWrapperCache::TextClear(); }));
}

u32 CCacheClient::TextFind(u32 key, u32 field, const char* text, char** record) {
  return CheckResult(Locked([&] { return CWrapperCache::TextFind(key, field, text, record); }));
}

u32 CCacheClient::TextUpdate(u32 key, u32 field, u32 value, u32 mask) {
  return CheckResult(Locked([&] { return CWrapperCache::TextUpdate(key, field, value, mask); }));
}

u32 CCacheClient::ProcessInfo(u32 processId, u32* parentId, char** path) {
  return CheckResult(Locked([&] { return CWrapperCache::ProcessInfo(processId, parentId, path); }));
}

// ---- protection and keys ------------------------------------------------------------

bool CacheIsProtectedKind(u32 kind) {
  // Tested first, so a token list kind stays unprotected whatever its other bits or the setting
  // are.
  if (kind & kCacheKindTokenList) return false;
  // A cached PIN is never kept in the clear, whatever the setting says.
  if (kind >= 0x1000000 && kind <= 0x1FFFFFF) return true;
  // With the default of 1 the remaining kinds are unprotected. The answer also shapes the key: a
  // value stored under 1 has no session name in its key and is not found once the setting is 2.
  return ReadSetting("UserProtect", 1) >= 2;
}

// ---- requests -----------------------------------------------------------------------

u32 SendServiceAction(const char* verb, const char* text, char** reply, bool preferMemory) {
  if (reply) *reply = nullptr;
  CCacheClient* client = GetCacheClient(true, preferMemory);
  if (!client) return kCacheFailed;
  char* answer = nullptr;
  const u32 result = client->Action(verb, text, &answer);
  if (TraceIsOn())
    TraceMessage("Cache - Client action '%s' '%s' %s (%u)", verb ? verb : "", text ? text : "",
                 result == 0 ? "OK" : "FAILED", answer ? static_cast<u32>(std::strlen(answer)) : 0);
  // Only a successful answer goes to a caller that asked for one; otherwise it is freed here.
  if (result == 0 && reply)
    *reply = answer;
  else
    std::free(answer);
  // A transport failure is reported as 6 as well; CheckResult has already acted on it inside
  // Action.
  return result == 0 ? 0 : kCacheFailed;
}

// ---- values -------------------------------------------------------------------------

u32 CacheClientSet(const char* key, const u8* value, u32 length, const char* owner) {
  CCacheClient* client = GetCacheClient(true, false);
  return client ? client->SetValue(key, value, length, owner) : kCacheFailed;
}

// Takes a finished key and returns the bytes as stored; undoing the "@@" protection is left to
// ReadValue.
u32 CacheClientGet(const char* key, u8** value, u32* length) {
  *value = nullptr;
  *length = 0;
  CCacheClient* client = GetCacheClient(true, false);
  return client ? client->GetValue(key, value, length) : kCacheFailed;
}

namespace {

// Reads a value of the session (null: this one where the kind is
// protected, else none).
bool ReadValue(const char* name, u32 nameLength, u32 kind, const char* suffix, u8** value, u32* length) {
  *value = nullptr;
  *length = 0;
  // Asked once, so that the key and the unprotecting below follow the same answer even if the
  // setting changes in between.
  const bool isProtected = CacheIsProtectedKind(kind);
  // The suffix may point into this string, so it has to live until the key is built.
  const std::string station = isProtected && !suffix ? WinStation() : std::string();
  if (isProtected && !suffix) suffix = station.c_str();
  char key[kKeySize];
  if (!BuildKey(name, nameLength, kind, suffix, key)) return false;
  u8* bytes = nullptr;
  u32 n = 0;
  if (CacheClientGet(key, &bytes, &n) != 0) {
    TraceMessage("Cache - Receive '%s' failed", key);
    return false;
  }
  // Three bytes are the mark and at least one more. A value of a protected kind without the mark
  // is returned as it is.
  if (isProtected && n >= 3 && std::memcmp(bytes, kProtectedMark, 2) == 0) {
    u8* plain = nullptr;
    u32 plainLength = 0;
    const bool restored = UnprotectForUser(bytes, n, &plain, &plainLength);
    FreeSecret(bytes, n);
    if (!restored) {
      // Another user's or another machine's value: it cannot serve anyone here.
      CacheClientSet(key, nullptr, 0, nullptr);
      TraceMessage("Cache - Receive '%s' failed", key);
      return false;
    }
    bytes = plain;
    n = plainLength;
  }
  if (n)
    TraceMessage("Cache - Receive '%s' %u bytes", key, n);
  else
    TraceMessage("Cache - Receive '%s' no bytes", key);
  *value = bytes;
  *length = n;
  return true;
}

}  // namespace

bool CacheGetValue(const char* name, u32 nameLength, u32 kind, u8** value, u32* length) {
  return ReadValue(name, nameLength, kind, nullptr, value, length);
}

bool CacheGetText(const char* name, u32 kind, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  u8* value = nullptr;
  u32 n = 0;
  if (!name || !CacheGetValue(name, static_cast<u32>(std::strlen(name)), kind, &value, &n)) return false;
  // A text is refused, never cut short: with a size of 16, 15 bytes fit and 16 do not. A zero byte
  // inside the value also makes it fail, and the buffer then stays an empty text.
  const bool fits = n > 0 && n < size && std::memchr(value, 0, n) == nullptr;
  if (fits) {
    std::memcpy(buffer, value, n);
    buffer[n] = 0;
  }
  FreeSecret(value, n);
  return fits;
}

bool CacheUpdateValue(const char* name, u32 nameLength, u32 kind, const u8* value, u32 length,
                      const char* suffix, bool preferMemory) {
  if (!value) length = 0;
  std::string station;
  char* protectedText = nullptr;
  const u8* send = value;
  u32 sendLength = length;
  // Remembered before the suffix is replaced by this session's name, because only a suffix given
  // by the caller is passed to the store as the target.
  const bool given = suffix != nullptr;
  if (!given && CacheIsProtectedKind(kind)) {
    station = WinStation();
    suffix = station.c_str();
    if (length) {
      // An "@@" value would be taken for a protected one when read back.
      if (length >= 2 && std::memcmp(value, kProtectedMark, 2) == 0) return false;
      protectedText = ProtectForUser(value, length);
      if (!protectedText) return false;
      send = reinterpret_cast<const u8*>(protectedText);
      // Includes the terminating zero, so the stored text ends in one and the wipe at the end
      // covers all of it.
      sendLength = static_cast<u32>(std::strlen(protectedText)) + 1;
    }
  }
  char key[kKeySize];
  bool ok = BuildKey(name, nameLength, kind, suffix, key);
  if (ok) {
    CCacheClient* client = GetCacheClient(true, preferMemory);
    // SetValue gives the use back itself, so no Release follows. A transport failure has a code
    // other than 6, so a removal that did not reach the service still counts as failed below.
    const u32 result = client ? client->SetValue(key, send, sendLength, given && sendLength ? suffix : nullptr)
                              : kCacheFailed;
    // The store answers 6 to a removal (nothing inserted): an empty value
    // is cleared whenever the service was reached.
    ok = result == 0 || (client && sendLength == 0 && result == kCacheFailed);
    if (ok)
      TraceMessage("Cache - Updated '%s' %u bytes", key, sendLength);
    else
      TraceMessage("Cache - Update '%s' failed", key);
  }
  if (protectedText) {
    SecureWipe(protectedText, sendLength);
    std::free(protectedText);
  }
  return ok;
}

bool CacheSetValue(const char* name, u32 nameLength, u32 kind, const u8* value, u32 length) {
  return CacheUpdateValue(name, nameLength, kind, value, length, nullptr, false);
}

bool CacheSetText(const char* name, u32 kind, const char* text, const char* suffix, bool preferMemory) {
  if (!name) return false;
  // The terminating zero is not counted; a null or empty text gives 0 and so clears the value.
  const u32 n = text ? static_cast<u32>(std::strlen(text)) : 0;
  return CacheUpdateValue(name, static_cast<u32>(std::strlen(name)), kind, reinterpret_cast<const u8*>(text), n,
                          suffix, preferMemory);
}

u32 CacheClearValue(const char* winStation, u32 flags, bool preferMemory) {
  const std::string station = winStation ? std::string(winStation) : WinStation();
  CCacheClient* client = GetCacheClient(true, preferMemory);
  if (!client) return kCacheFailed;
  // CCacheClient does not override ClearValue, so the lock, the base call and CheckResult are
  // spelled out here.
  return client->CheckResult(Locked([&] { return client->CWrapperCache::ClearValue(station.c_str(), flags); }));
}

char* CacheGetNameList(const char* prefix, const char* suffix, bool preferMemory) {
  CCacheClient* client = GetCacheClient(true, preferMemory);
  if (!client) return nullptr;
  char* list = nullptr;
  if (client->GetNameList(prefix, suffix, &list) != 0) {
    std::free(list);
    return nullptr;
  }
  return list;
}

char* CacheGetNamesOfKind(u32 kind) {
  char suffix[16];
  // Kind 0x1000001 gives "_01000001". A key that goes on with a session name does not end like
  // that.
  StrFormat(suffix, sizeof suffix, "_%.8X", kind);
  return CacheGetNameList("", suffix, false);
}

// ---- the wrapping list and process information ---------------------------------------

u32 CacheTextInsert(u32 key, const char* record) {
  CCacheClient* client = GetCacheClient(true, true);
  return client ? client->TextInsert(key, record) : kCacheFailed;
}

u32 CacheTextClear() {
  CCacheClient* client = GetCacheClient(false, true);
  return client ? client->TextClear() : kCacheFailed;
}

u32 CacheTextFind(u32 key, u32 field, const char* text, char** record) {
  if (record) *record = nullptr;
  CCacheClient* client = GetCacheClient(false, true);
  return client ? client->TextFind(key, field, text, record) : kCacheFailed;
}

u32 CacheTextUpdate(u32 key, u32 field, u32 value, u32 mask) {
  CCacheClient* client = GetCacheClient(false, true);
  return client ? client->TextUpdate(key, field, value, mask) : kCacheFailed;
}

u32 CacheGetProcessInfo(u32 processId, u32* parentId, char* path, u32 size) {
  if (!parentId || !path || size == 0) return kCacheFailed;
  *parentId = 0;
  path[0] = 0;
  CCacheClient* client = GetCacheClient(true, false);
  if (!client) return kCacheFailed;
  char* found = nullptr;
  u32 parent = 0;
  const u32 result = client->ProcessInfo(processId, &parent, &found);
  const u32 n = found ? static_cast<u32>(std::strlen(found)) : 0;
  // A parent id of 0 counts as not found, and the path needs room for its zero: 259 characters fit
  // a size of 260, while 260 do not.
  const bool ok = result == 0 && parent != 0 && n < size;
  if (ok) {
    std::memcpy(path, found, n + 1);
    *parentId = parent;
  }
  std::free(found);
  return ok ? 0 : kCacheFailed;
}

// ---- the service requests and named values of core/ServiceClient.h --------------------

namespace {

// Tells a process that may not use the cache apart from a request that failed, which
// SendServiceAction alone would both report as 6.
u32 SendRequest(const char* verb, const char* text, char** reply) {
  if (reply) *reply = nullptr;
  if (!CacheIsAvailable()) return kServiceNotAvailable;
  return SendServiceAction(verb, text, reply, false);
}

u32 SetNamedValue(const char* name, const u8* value, u32 length) {
  if (!CacheIsAvailable()) return kServiceNotAvailable;
  CCacheClient* client = GetCacheClient(true, false);
  if (!client) return kCacheFailed;
  const u32 result = client->SetValue(name, value, length, nullptr);
  // The store answers 6 to the removal of a value it does not hold.
  return result == kCacheFailed && (!value || length == 0) ? 0 : result;
}

u32 GetNamedValue(const char* name, u8** value, u32* length) {
  if (!CacheIsAvailable()) return kServiceNotAvailable;
  const u32 result = CacheClientGet(name, value, length);
  // An empty value keeps its result of 0 but comes back as null, so the caller has no buffer to
  // free.
  if (result != 0 || *length == 0) {
    if (*value) SecureWipe(*value, *length);
    std::free(*value);
    *value = nullptr;
    *length = 0;
  }
  return result;
}

// An existing client counts as reachable without asking the service; otherwise a new one has to
// initialise first. The use is given back at once.
bool Reachable() {
  CCacheClient* client = GetCacheClient(true, false);
  if (!client) return false;
  client->Release(false);
  return true;
}

const ServiceClientFunctions kServiceFunctions = {&SendRequest, &SetNamedValue, &GetNamedValue, &Reachable};
[[maybe_unused]] const bool g_serviceFunctions = (CacheRegisterServiceClient(), true);

}  // namespace

void CacheRegisterServiceClient() { ServiceClientRegister(&kServiceFunctions); }

// ---- the wrapping list and the ping-pong channel ------------------------------------

namespace {

// The service answers from its own list.
const CacheWrapFunctions kServedWrapList = {
    &WrapListSetAs,
    [](u32 owner) {
      WrapListClearOf(owner);
      return true;
    },
    [](u32 key, const char* names) { return names ? WrapListGetByNames(key, names) : GetWrapRecord(true, key); },
    [](u32 field, const char* text) { return FindWrapRecordByField(true, field, text); },
    &WrapListUpdateAs,
};

const WrapListRemote kRemoteWrapList = {
    [] { return g_serving.load() == 0 && CacheIsAvailable(); },
    &CacheTextInsert,
    &CacheTextClear,
    &CacheTextFind,
    &CacheTextUpdate,
};

u32 PingPongSend(u8* block, u32* length, u32 capacity) {
  if (!block || !length || *length > capacity) return kCacheFailed;
  CCacheClient* client = GetCacheClient(true, false);
  if (!client) return kCacheFailed;
  // PingPong has no override here that would end in CheckResult, so this function gives the use
  // back.
  return client->CheckResult(client->PingPong(block, length));
}

[[maybe_unused]] const bool g_wrapAndPing = (CacheRegisterWrapFunctions(&kServedWrapList),
                                             WrapListRegisterRemote(&kRemoteWrapList),
                                             PingPongRegisterChannel(kPingPongCache, PingPongSend), true);

}  // namespace

// ---- the logon records' cache client ---------------------------------------------------

namespace {

// Null counts as empty, which is why LogonSetText with a null text clears the value.
u32 Length(const char* text) { return text ? static_cast<u32>(std::strlen(text)) : 0; }

bool LogonGet(const char* name, u32 kind, const char* suffix, u8** value, u32* length) {
  return name && ReadValue(name, Length(name), kind, suffix, value, length);
}

// A value for a named session goes as it is: the service protects it for
// that session's user before storing it (or drops it), so a reader of the
// session unprotects it once. A value that already looks protected would be
// taken for one when read back.
bool LogonUpdate(const char* name, u32 kind, const char* suffix, const u8* value, u32 length) {
  if (!name) return false;
  if (!value) length = 0;
  // Without a suffix, CacheUpdateValue makes the same check itself just before it protects the
  // value.
  if (suffix && length >= 2 && CacheIsProtectedKind(kind) && std::memcmp(value, kProtectedMark, 2) == 0)
    return false;
  return CacheUpdateValue(name, Length(name), kind, value, length, suffix, false);
}

bool LogonSetText(const char* name, u32 kind, const char* suffix, const char* text) {
  return LogonUpdate(name, kind, suffix, reinterpret_cast<const u8*>(text), Length(text));
}

const LogonCacheClient kLogonCache = {&LogonGet, &LogonUpdate, &LogonSetText, &LogonUpdate, &CacheIsProtectedKind};
[[maybe_unused]] const bool g_logonCache = (LogonRegisterCacheClient(&kLogonCache), true);

}  // namespace

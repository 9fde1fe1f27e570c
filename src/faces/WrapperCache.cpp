/*
 * Answers the cache operations of this process in one of two ways. With sending_ set, an operation
 * goes to the CSerializeCache base, which passes it to the service; otherwise it runs on the store
 * kept in this process, under the identity that Self returns. Load makes this choice once and
 * records it in sending_, and the operations test nothing else. A server load leaves sending_
 * false, so it opens its listening connection but works on the local store itself.
 */
#include "faces/WrapperCache.h"

#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "rpc/CacheStore.h"
#include "system/OsPeer.h"

namespace {

constexpr u32 kComponentIndex = 1;
constexpr u32 kFailed = 6;
constexpr u32 kPathMax = 260;

// The local store belongs to this process's user, as the service's store
// would file it.
OsPeerIdentity Self() {
  OsPeerIdentity peer;
  // When the identity cannot be read, the values are filed under user id 0xFFFFFFFF instead of
  // failing the operation.
  if (!OsGetSelfIdentity(&peer)) peer.userId = 0xFFFFFFFFu;
  return peer;
}

}  // namespace

CWrapperCache::CWrapperCache() = default;

CWrapperCache::~CWrapperCache() { Unload(); }

bool CWrapperCache::Initialize(CConfig* config, bool server, bool withoutConnection) {
  return Load(config, server, withoutConnection, false);
}

// A server load and noSend both skip the connection attempt. If the attempt is made and fails,
// AllowLocal decides the outcome: when it agrees, the load still succeeds with send left false, so
// a true result does not mean that the service was reached; IsSending tells that.
bool CWrapperCache::Load(CConfig* config, bool server, bool withoutConnection, bool noSend) {
  if (loaded_) return true;
  char* section = GetSectionName();
  bool ok = section != nullptr;
  bool send = false;
  bool connectFailed = false;
  if (ok && !server && !noSend && ShouldSend(config, server, kComponentIndex)) {
    send = CSerializeCache::Initialize(config, false, withoutConnection);
    if (!send) {
      connectFailed = true;
      ok = AllowLocal(config, section, false);
    }
  }
  // The setting is read only while tracing is on, and is left alone after a failed connection.
  if (ok && !connectFailed && TraceIsOn()) SetDebug(GetConfigBool(config, section, "Debug", false));
  std::free(section);
  sending_ = send;
  SetSendMode(send);
  // The service's instance listens whatever its owner asked for.
  if (ok && server) ok = CSerializeCache::Initialize(config, true, false);
  // loaded_ is still false on this path, so a later Load starts again from the beginning.
  if (!ok) {
    TraceMessage("WrapperCache - Load failed");
    CSerializeCache::Unload();
    sending_ = false;
    SetSendMode(false);
    return false;
  }
  const char* info = GetConnectionInfo();
  TraceMessage("WrapperCache - Loaded (server='%s' send='%s')", server && info ? info : "no",
               send && info ? info : "no");
  // Marked only now: a failed connection unloads the serializer part on
  // the way, which must not count as a release.
  loaded_ = true;
  return true;
}

// The base is unloaded even when loaded_ is false. The test after it makes repeated calls
// harmless, such as the destructor's call after an explicit Unload, and gives one trace line per
// load.
void CWrapperCache::Unload() {
  CSerializeCache::Unload();
  if (!loaded_) return;
  loaded_ = false;
  sending_ = false;
  SetSendMode(false);
  TraceMessage("WrapperCache - Released");
}

// ---- routing ---------------------------------------------------------------

u32 CWrapperCache::SetValue(const char* name, const u8* value, u32 length, const char* target) {
  if (sending_) return CSerializeCache::SetValue(name, value, length, target);
  if (!name) return kFailed;
  // A null value is stored with length 0, whatever length the caller passed.
  return StoreValue(Self(), name, value, value ? length : 0, target);
}

u32 CWrapperCache::GetValue(const char* name, u8** value, u32* length) {
  if (sending_) return CSerializeCache::GetValue(name, value, length);
  if (!name || !value || !length) return kFailed;
  *value = nullptr;
  *length = 0;
  u8* found = nullptr;
  u32 n = 0;
  const u32 result = LoadValue(Self(), name, &found, &n);
  if (result != 0) return result;
  // Success without a buffer counts as an empty value, so the copy below never reads from null.
  if (!found) n = 0;
  // The same form as an answer of the service: a buffer of its own.
  u8* copy = static_cast<u8*>(std::calloc(static_cast<size_t>(n) + 1, 1));
  // The extra zeroed byte ends the value and keeps an empty one non-null: 5 bytes found give a
  // 6-byte buffer while the reported length stays 5.
  if (copy && n) std::memcpy(copy, found, n);
  // Released before the allocation check, so the store's buffer is given back on the failure path
  // too.
  CacheStoreFreeValue(found, n);
  if (!copy) return kFailed;
  *value = copy;
  *length = n;
  return 0;
}

u32 CWrapperCache::ClearValue(const char* name, u32 flags) {
  if (sending_) return CSerializeCache::ClearValue(name, flags);
  if (!name) return kFailed;
  return ClearValues(Self(), name, flags);
}

u32 CWrapperCache::GetNameList(const char* prefix, const char* suffix, char** list) {
  if (sending_) return CSerializeCache::GetNameList(prefix, suffix, list);
  if (!list) return kFailed;
  *list = nullptr;
  return ListNames(Self(), prefix, suffix, list);
}

u32 CWrapperCache::Action(const char* verb, const char* text, char** reply) {
  if (sending_) return CSerializeCache::Action(verb, text, reply);
  char* answer = nullptr;
  if (reply) *reply = nullptr;
  if (!verb) return kFailed;
  // The answer is taken in a local pointer even when the caller wants none, so that it can be
  // freed here.
  const u32 result = RunAction(Self(), verb, text, &answer);
  if (reply)
    *reply = answer;
  else
    std::free(answer);
  return result;
}

u32 CWrapperCache::TextInsert(u32 key, const char* record) {
  return sending_ ? CSerializeCache::TextInsert(key, record) : WrapInsert(key, record);
}

u32 CWrapperCache::TextClear() { return sending_ ? CSerializeCache::TextClear() : WrapClear(); }

u32 CWrapperCache::TextFind(u32 key, u32 field, const char* text, char** record) {
  if (sending_) return CSerializeCache::TextFind(key, field, text, record);
  if (!record) return kFailed;
  *record = nullptr;
  return WrapFind(key, field, text, record);
}

u32 CWrapperCache::TextUpdate(u32 key, u32 field, u32 value, u32 mask) {
  return sending_ ? CSerializeCache::TextUpdate(key, field, value, mask) : WrapUpdate(key, field, value, mask);
}

u32 CWrapperCache::ProcessInfo(u32 processId, u32* parentId, char** path) {
  if (sending_) return CSerializeCache::ProcessInfo(processId, parentId, path);
  if (!parentId || !path) return kFailed;
  *parentId = 0;
  *path = nullptr;
  char buffer[kPathMax] = {};
  // The path goes to a fixed buffer first and is duplicated only on success, so the caller gets an
  // allocated string or null.
  const u32 result = ProcessParent(processId, parentId, buffer, sizeof buffer);
  if (result != 0) return result;
  *path = StrDuplicate(buffer);
  return *path ? 0 : kFailed;
}

u32 CWrapperCache::PingPong(u8* bytes, u32* length) {
  if (sending_) return CSerializeCache::PingPong(bytes, length);
  if (!bytes || !length) return kFailed;
  return PingPongReply(bytes, *length);
}

// CSerializeCache: the client calls and the cache service's handlers.
#include "rpc/SerializeCache.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/EndSession.h"
#include "core/HelperProcess.h"
#include "core/Memory.h"
#include "core/Monitor.h"
#include "core/PluginMessage.h"
#include "core/Proxy.h"
#include "core/ReverseDigest.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "pkcs11/NameTables.h"
#include "rpc/CacheStore.h"
#include "rpc/SerializeCallBuffer.h"
#include "rpc/SerializeCaller.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsPeer.h"
#include "system/OsProcess.h"
#include "system/OsTime.h"
#include "system/Protect.h"

namespace {

// The call number is this base plus a function number from 1 to 11 in the low byte, so 0x405 is
// function 5. GetCallName and the handler table in ReceiveCommand both index by function number
// minus one.
constexpr u32 kCallBase = 0x400;
constexpr u32 kCallGroupCache = 12;
// The results used here are PKCS #11 return codes, which is why Call and ReceiveCommand can print
// them with Pkcs11ReturnCodeName.
constexpr u32 kFailed = 6;
constexpr u32 kRefused = 5;
constexpr u32 kNotSupported = 0x54;
constexpr u32 kHostMemory = 2;
constexpr u32 kUnscaledTime = 0xFFFFFF;
// Counts the characters without the closing zero, so a buffer for a full key needs kKeyMax + 1
// bytes, as in ClearValues.
constexpr u32 kKeyMax = 259;
constexpr u32 kPathMax = 260;
// Indexed by function number minus one, so the order must follow the call numbers in cachecall.
// The null entry is function 10 (0x40A, ProcessInfo): Call writes no trace for it and
// ReceiveCommand shows it as "-".
constexpr const char* kCallNames[] = {"SetValue",   "GetValue",   "ClearValue", "GetNameList",
                                      "Action",     "TextInsert", "TextClear",  "TextFind",
                                      "TextUpdate", nullptr,      "PingPong"};

// Guards the two tables that are indexed by function number. 0x400 would give index -1 and 0x40C
// an index past the end, so both are refused here, as is any number whose upper bits differ from
// the base.
bool IsCacheFunction(u32 callNumber) {
  const u32 function = callNumber & 0xFF;
  return (callNumber & 0xFFFFFF00) == kCallBase && function >= 1 && function <= 11;
}

// Each wrap operation loads this pointer once into a local and tests that copy, so a table removed
// between the test and the call cannot turn into a null pointer there.
std::atomic<const CacheWrapFunctions*> g_wrap{nullptr};

using CCacheBuffer = CSerializeCallBuffer;

// The account whose values a peer reaches: the system account reaches all.
u32 OwnerOf(const OsPeerIdentity& peer) { return peer.administrator ? kCacheSystemOwner : peer.userId; }

// Machine-wide actions that check no peer themselves: for the serving
// account's own user and the system account.
// The key of a window-station registration: "<certificate id>_20000000",
// with a protected kind also "-" and the session.
bool IsWinStationRegistration(const char* name) {
  static constexpr char kKind[] = "_20000000";
  // The search goes on after a match that is followed by other text. In "a_200000001_20000000" the
  // first match is followed by "1" and does not count, but the second ends the name and does.
  for (const char* at = std::strstr(name, kKind); at; at = std::strstr(at + 1, kKind)) {
    const char next = at[sizeof kKind - 1];
    if (next == 0 || next == '-') return true;
  }
  return false;
}

bool IsTrusted(const OsPeerIdentity& peer) { return SerializeCallerIsTrusted(peer); }

// Empty parts between separators are kept, but an empty rest at the end is not: "a;;b" gives "a",
// "" and "b", while "a;" gives just "a". Null gives no parts. Callers must therefore skip empty
// items themselves.
std::vector<std::string> SplitList(const char* text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (const char* c = text; c && *c; ++c) {
    if (*c == separator) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(*c);
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// For texts that may hold credentials: the characters are overwritten before the memory goes back
// to the heap. The text must end in a zero byte, because its length is measured here.
void FreeText(char* text) {
  if (!text) return;
  SecureWipe(text, StrLength(text));
  std::free(text);
}

}  // namespace

void CacheRegisterWrapFunctions(const CacheWrapFunctions* functions) { g_wrap.store(functions); }

bool CacheBuildKey(const char* suffix, const char* name, u32 length, u32 kind, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  // From here on each failure leaves an empty string in the buffer, so a caller that ignores the
  // result does not read old contents.
  buffer[0] = 0;
  if (!name) return false;
  // Takes exactly length characters, so the name need not end in a zero byte. Name "abc" with kind
  // 0x40000000 gives "abc_40000000", and with suffix "1" it gives "abc_40000000-1".
  std::string key(name, length);
  char hex[12];
  std::snprintf(hex, sizeof hex, "_%08X", kind);
  key += hex;
  if (suffix && suffix[0]) {
    key += "-";
    key += suffix;
  }
  // A zero byte inside the name is refused because the key is later read as a C string and would
  // be cut short there, making different names share one key. The test against size uses >= to
  // leave room for the closing zero.
  if (key.size() > kKeyMax || key.size() >= size || key.find('\0') != std::string::npos) return false;
  std::memcpy(buffer, key.c_str(), key.size() + 1);
  return true;
}

CSerializeCache::CSerializeCache() { SetIdentity("Cache", kCallBase, false, true); }

CSerializeCache::~CSerializeCache() {
  // The resend thread works on this object's members, so it has to be stopped before anything is
  // released.
  StopResend();
  SharedAreaListFree(sharedAreas_);
  sharedAreas_ = nullptr;
}

bool CSerializeCache::Initialize(CConfig* config, bool server, bool noTransport) {
  char* section = GetSectionName();
  verbose_ = GetConfigBool(config, section, "Verbose", true);
  updateSleep_ = GetConfigNumber(config, section, "WinStationUpdateSleep", 33);
  const u32 wait = GetConfigNumber(config, section, "WinStationUpdateWait", 10);
  // The setting is in seconds and the field in milliseconds: 10 becomes 10000. From 4294968
  // upwards the product would overflow 32 bits, so the wait is set to the largest value instead of
  // wrapping to a short one. A setting of 0 stays 0 and turns the deferred queue off.
  updateWait_ = wait > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : wait * 1000;
  std::free(section);
  // The base class comes last, so the settings above are in place before it sets up the transport.
  return CSerialize::Initialize(config, server, noTransport);
}

const char* CSerializeCache::GetCallName(u32 callNumber) {
  if (IsCacheFunction(callNumber)) return kCallNames[(callNumber & 0xFF) - 1];
  return nullptr;
}

// Wraps the transport call in two trace entries, one before without a result and one after with
// the name of the return code. The client operations below all go through here.
u32 CSerializeCache::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  const char* name = GetCallName(callNumber);
  if (name) TraceCall(kCallGroupCache, "Cache", name, nullptr);
  const u32 result = CSerialize::Call(callNumber, buffer, used, capacity, timeout);
  if (name) TraceCall(kCallGroupCache, "Cache", name, Pkcs11ReturnCodeName(result));
  return result;
}

// ---- client ----

u32 CSerializeCache::SetValue(const char* name, const u8* value, u32 length, const char* target) {
  CCacheBuffer b(this);
  if (!b.data() || !PutString(name, b.data(), &b.used, b.capacity()) ||
      !PutBlob(value, value ? length : 0, b.data(), &b.used, b.capacity()) ||
      !PutString(target, b.data(), &b.used, b.capacity()))
    return kFailed;
  return Call(cachecall::kSetValue, b.data(), &b.used, b.capacity(), 0);
}

u32 CSerializeCache::GetValue(const char* name, u8** value, u32* length) {
  if (!value || !length) return kFailed;
  *value = nullptr;
  *length = 0;
  // The buffer object belongs to this call, and GetBlobRef returns a pointer into it. That is why
  // the value is copied out below before the function returns.
  CCacheBuffer b(this);
  if (!b.data() || !PutString(name, b.data(), &b.used, b.capacity())) return kFailed;
  const u32 result = Call(cachecall::kGetValue, b.data(), &b.used, b.capacity(), 0);
  if (result != 0) return result;
  u8* bytes = nullptr;
  u32 n = 0;
  if (!GetBlobRef(&bytes, &n, b.data(), b.used)) return kFailed;
  if (!bytes) n = 0;
  // The extra zeroed byte ends the value like a text and also makes the allocation non-empty for
  // an absent value. The sum is done in size_t so that on 64-bit systems the largest 32-bit length
  // does not wrap to 0.
  u8* copy = static_cast<u8*>(std::calloc(static_cast<size_t>(n) + 1, 1));
  if (!copy) return kHostMemory;
  if (n) std::memcpy(copy, bytes, n);
  *value = copy;
  *length = n;
  return 0;
}

// The flags are kCacheClearToken and kCacheClearLogon and may be combined. With neither bit set
// the server clears nothing and still answers 0.
u32 CSerializeCache::ClearValue(const char* name, u32 flags) {
  CCacheBuffer b(this);
  if (!b.data() || !PutString(name, b.data(), &b.used, b.capacity()) ||
      !PutU32Tag1(flags, b.data(), &b.used, b.capacity()))
    return kFailed;
  return Call(cachecall::kClearValue, b.data(), &b.used, b.capacity(), 0);
}

u32 CSerializeCache::GetNameList(const char* prefix, const char* suffix, char** list) {
  if (!list) return kFailed;
  *list = nullptr;
  CCacheBuffer b(this);
  if (!b.data() || !PutString(prefix, b.data(), &b.used, b.capacity()) ||
      !PutString(suffix, b.data(), &b.used, b.capacity()))
    return kFailed;
  const u32 result = Call(cachecall::kGetNameList, b.data(), &b.used, b.capacity(), 0);
  if (result != 0) return result;
  return GetAnsiDup(list, b.data(), b.used) ? 0 : kFailed;
}

u32 CSerializeCache::Action(const char* verb, const char* text, char** reply) {
  if (reply) *reply = nullptr;
  CCacheBuffer b(this);
  if (!b.data() || !PutString(verb, b.data(), &b.used, b.capacity()) ||
      !PutString(text, b.data(), &b.used, b.capacity()))
    return kFailed;
  // An action may run longer than an ordinary call, so it gets ten times the transmit time: 30000
  // becomes 300000. Values from 0xFFFFFF up are passed on unchanged, and the largest scaled one,
  // 0xFFFFFE, gives 167772140, which still fits 32 bits.
  u32 timeout = maxTransmitTime_;
  if (timeout < kUnscaledTime) timeout *= 10;
  const u32 result = Call(cachecall::kAction, b.data(), &b.used, b.capacity(), timeout);
  // Without a reply pointer the caller learns only the result, and any reply text stays unread in
  // the buffer.
  if (result != 0 || !reply) return result;
  return GetAnsiDup(reply, b.data(), b.used) ? 0 : kFailed;
}

// The text calls, ProcessInfo and PingPong answer 5 when the request cannot be built, where the
// value calls answer 6. The server also uses 5 for a caller it refuses, so 5 alone does not tell
// the two apart.
u32 CSerializeCache::TextInsert(u32 key, const char* record) {
  CCacheBuffer b(this);
  if (!b.data() || !PutU32Tag1(key, b.data(), &b.used, b.capacity()) ||
      !PutString(record, b.data(), &b.used, b.capacity()))
    return kRefused;
  return Call(cachecall::kTextInsert, b.data(), &b.used, b.capacity(), 0);
}

u32 CSerializeCache::TextClear() {
  CCacheBuffer b(this);
  if (!b.data()) return kRefused;
  return Call(cachecall::kTextClear, b.data(), &b.used, b.capacity(), 0);
}

// A key other than 0 picks the record by key, and the text then names its container. With key 0
// the record is searched by field and text. See WrapFind for the choice.
u32 CSerializeCache::TextFind(u32 key, u32 field, const char* text, char** record) {
  if (!record) return kRefused;
  *record = nullptr;
  CCacheBuffer b(this);
  if (!b.data() || !PutU32Tag1(key, b.data(), &b.used, b.capacity()) ||
      !PutU32Tag1(field, b.data(), &b.used, b.capacity()) ||
      !PutString(text, b.data(), &b.used, b.capacity()))
    return kRefused;
  const u32 result = Call(cachecall::kTextFind, b.data(), &b.used, b.capacity(), 0);
  if (result != 0) return result;
  return GetAnsiDup(record, b.data(), b.used) ? 0 : kFailed;
}

u32 CSerializeCache::TextUpdate(u32 key, u32 field, u32 value, u32 mask) {
  CCacheBuffer b(this);
  if (!b.data() || !PutU32Tag1(key, b.data(), &b.used, b.capacity()) ||
      !PutU32Tag1(field, b.data(), &b.used, b.capacity()) ||
      !PutU32Tag1(value, b.data(), &b.used, b.capacity()) ||
      !PutU32Tag1(mask, b.data(), &b.used, b.capacity()))
    return kRefused;
  return Call(cachecall::kTextUpdate, b.data(), &b.used, b.capacity(), 0);
}

// The process id and the parent id travel as Tag3 numbers, unlike the Tag1 numbers of the other
// calls. ServeProcessInfo reads and writes the same tag, and the reply holds the parent first and
// then its path.
u32 CSerializeCache::ProcessInfo(u32 processId, u32* parentId, char** path) {
  if (!parentId || !path) return kRefused;
  *parentId = 0;
  *path = nullptr;
  CCacheBuffer b(this);
  if (!b.data() || !PutU32Tag3(processId, b.data(), &b.used, b.capacity())) return kRefused;
  const u32 result = Call(cachecall::kProcessInfo, b.data(), &b.used, b.capacity(), 0);
  if (result != 0) return result;
  if (!GetU32Tag3(parentId, b.data(), b.used) || !GetAnsiDup(path, b.data(), b.used)) return kFailed;
  return 0;
}

// Works in place: the reply overwrites the caller's bytes and *length is set to its size. A reply
// longer than what was sent answers 6 and leaves the caller's bytes untouched, because the buffer
// is only known to hold *length bytes.
u32 CSerializeCache::PingPong(u8* bytes, u32* length) {
  if (!bytes || !length) return kRefused;
  CCacheBuffer b(this);
  if (!b.data() || !PutBlob(bytes, *length, b.data(), &b.used, b.capacity())) return kRefused;
  const u32 result = Call(cachecall::kPingPong, b.data(), &b.used, b.capacity(), 0);
  if (result != 0) return result;
  u8* reply = nullptr;
  u32 n = 0;
  if (!GetBlobRef(&reply, &n, b.data(), b.used) || !reply || n > *length) return kFailed;
  std::memcpy(bytes, reply, n);
  *length = n;
  return 0;
}

// ---- server ----

bool CSerializeCache::CallerPeer(OsPeerIdentity* peer) { return SerializeCallerIdentity(peer); }

// Common entry for requests. It checks the number, finds out who calls, and runs the matching
// Serve method under the call lock. *replyLength carries the capacity of items on entry and the
// size of the reply on return. The reply is written over the request in the same buffer.
u32 CSerializeCache::ReceiveCommand(u32 callNumber, void* /*connection*/, u8* items, u32 itemsLength,
                                    u32* replyLength) {
  if (!replyLength) return kFailed;
  // The lock is held for the whole request, so handlers may touch pending_ and sharedAreas_
  // without the resend thread or IdleCheck working at the same time. The returned flag tells
  // whether this level has to unlock.
  const bool locked = LockCall();
  const u32 capacity = *replyLength;
  const char* name = GetCallName(callNumber);
  const char* shown = name ? name : "-";
  if (Detail()) TraceMessage("SerializeCache - Receive command '%s' ...", shown);
  u32 result = kFailed;
  OsPeerIdentity peer;
  if (!IsCacheFunction(callNumber)) {
    *replyLength = 0;
  } else if (!CallerPeer(&peer)) {
    // Values belong to an account: a caller nobody can name reaches none.
    *replyLength = 0;
    result = kRefused;
  } else {
    using Handler = u32 (CSerializeCache::*)(const OsPeerIdentity&, u8*, u32, u32*);
    // The position is the function number minus one, so a new call needs its handler at the
    // matching place, a name in kCallNames and a higher limit in IsCacheFunction.
    static constexpr Handler kHandlers[] = {
        &CSerializeCache::ServeSetValue,   &CSerializeCache::ServeGetValue,
        &CSerializeCache::ServeClearValue, &CSerializeCache::ServeGetNameList,
        &CSerializeCache::ServeAction,     &CSerializeCache::ServeTextInsert,
        &CSerializeCache::ServeTextClear,  &CSerializeCache::ServeTextFind,
        &CSerializeCache::ServeTextUpdate, &CSerializeCache::ServeProcessInfo,
        &CSerializeCache::ServePingPong};
    result = (this->*kHandlers[(callNumber & 0xFF) - 1])(peer, items, itemsLength, replyLength);
    // A failed call never returns reply bytes, even if the handler had already written some. A
    // reply said to be longer than the capacity is turned into failure 6.
    if (result != 0 || *replyLength > capacity) {
      if (result == 0) result = kFailed;
      *replyLength = 0;
    }
  }
  if (Detail())
    TraceMessage("SerializeCache - Receive command '%s' ...  %s", shown, Pkcs11ReturnCodeName(result));
  CountStatistics(*replyLength, itemsLength, false);
  if (locked) UnlockCall();
  return result;
}

// Name, value and target point into the request buffer. That is enough here because the call has
// no reply that could overwrite them. The name is required, while value and target may be absent.
u32 CSerializeCache::ServeSetValue(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength) {
  *replyLength = 0;
  char* name = nullptr;
  char* target = nullptr;
  u8* value = nullptr;
  u32 n = 0;
  if (!GetAnsiRef(&name, items, length) || !name || !GetBlobRef(&value, &n, items, length) ||
      !GetAnsiRef(&target, items, length))
    return kFailed;
  if (!value) n = 0;
  return StoreValue(peer, name, value, n, target);
}

u32 CSerializeCache::ServeGetValue(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength) {
  // The capacity has to be saved before *replyLength is set to 0, since the Put functions use
  // *replyLength as the write position. The other handlers with a reply do the same.
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* name = nullptr;
  if (!GetAnsiRef(&name, items, length) || !name) return kFailed;
  u8* value = nullptr;
  u32 n = 0;
  // The result is not needed, because a missing value shows as a null pointer. The name points
  // into items and is used up before PutBlob writes the reply there.
  LoadValue(peer, name, &value, &n);
  // A missing value answers 0 with the absent item.
  const bool put = PutBlob(value, value ? n : 0, items, replyLength, capacity);
  CacheStoreFreeValue(value, n);
  return put ? 0 : kFailed;
}

u32 CSerializeCache::ServeClearValue(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength) {
  *replyLength = 0;
  char* name = nullptr;
  u32 flags = 0;
  if (!GetAnsiRef(&name, items, length) || !name || !GetU32Tag1(&flags, items, length)) return kFailed;
  return ClearValues(peer, name, flags);
}

u32 CSerializeCache::ServeGetNameList(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* prefix = nullptr;
  char* suffix = nullptr;
  // Both filters may be absent and then reach the store as null. They must be decoded and used
  // before the list is written over them.
  if (!GetAnsiRef(&prefix, items, length) || !GetAnsiRef(&suffix, items, length)) return kFailed;
  char* list = nullptr;
  ListNames(peer, prefix, suffix, &list);
  const bool put = PutString(list, items, replyLength, capacity);
  std::free(list);
  return put ? 0 : kFailed;
}

u32 CSerializeCache::ServeAction(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  char* verb = nullptr;
  char* text = nullptr;
  if (!GetAnsiRef(&verb, items, length) || !verb || !GetAnsiRef(&text, items, length)) return kFailed;
  // The request items are overwritten by the reply: the texts go first.
  std::string verbCopy(verb), textCopy(text ? text : "");
  char* reply = nullptr;
  // An absent text is passed as null and not as the empty copy, so the action can tell "no text"
  // from an empty one.
  u32 result = RunAction(peer, verbCopy.c_str(), text ? textCopy.c_str() : nullptr, &reply);
  if (result == 0 && !PutString(reply, items, replyLength, capacity)) result = kFailed;
  std::free(reply);
  return result;
}

// The items are decoded before the caller is judged, so a malformed request answers 6 for everyone
// and only a well-formed one can answer 5. The record is filed under the caller's own account, not
// under the owner that OwnerOf gives.
u32 CSerializeCache::ServeTextInsert(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength) {
  *replyLength = 0;
  u32 key = 0;
  char* record = nullptr;
  if (!GetU32Tag1(&key, items, length) || !GetAnsiRef(&record, items, length)) return kFailed;
  // The records hold logon credentials.
  if (!IsTrusted(peer)) return kRefused;
  return WrapInsert(key, record, peer.userId);
}

u32 CSerializeCache::ServeTextClear(const OsPeerIdentity& peer, u8*, u32, u32* replyLength) {
  *replyLength = 0;
  if (!IsTrusted(peer)) return kRefused;
  return WrapClear(peer.userId);
}

u32 CSerializeCache::ServeTextFind(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  u32 key = 0, field = 0;
  char* text = nullptr;
  if (!GetU32Tag1(&key, items, length) || !GetU32Tag1(&field, items, length) ||
      !GetAnsiRef(&text, items, length))
    return kFailed;
  if (!IsTrusted(peer)) return kRefused;
  std::string textCopy(text ? text : "");
  char* record = nullptr;
  // Unlike insert, clear and update, the lookup takes no owner.
  u32 result = WrapFind(key, field, text ? textCopy.c_str() : nullptr, &record);
  if (result == 0 && !PutString(record, items, replyLength, capacity)) result = kFailed;
  // The record may hold credentials, so it is wiped as well as freed, also when it did not fit the
  // reply.
  FreeText(record);
  return result;
}

u32 CSerializeCache::ServeTextUpdate(const OsPeerIdentity& peer, u8* items, u32 length, u32* replyLength) {
  *replyLength = 0;
  u32 key = 0, field = 0, value = 0, mask = 0;
  if (!GetU32Tag1(&key, items, length) || !GetU32Tag1(&field, items, length) ||
      !GetU32Tag1(&value, items, length) || !GetU32Tag1(&mask, items, length))
    return kFailed;
  if (!IsTrusted(peer)) return kRefused;
  return WrapUpdate(key, field, value, mask, peer.userId);
}

// The peer is not used: every caller that ReceiveCommand could identify gets an answer.
u32 CSerializeCache::ServeProcessInfo(const OsPeerIdentity&, u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  u32 processId = 0;
  if (!GetU32Tag3(&processId, items, length)) return kFailed;
  u32 parent = 0;
  char path[kPathMax] = {};
  const u32 result = ProcessParent(processId, &parent, path, sizeof path);
  if (result != 0) return result;
  if (!PutU32Tag3(parent, items, replyLength, capacity) || !PutString(path, items, replyLength, capacity))
    return kFailed;
  return 0;
}

u32 CSerializeCache::ServePingPong(const OsPeerIdentity&, u8* items, u32 length, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  u8* bytes = nullptr;
  u32 n = 0;
  if (!GetBlobRef(&bytes, &n, items, length) || !bytes) return kFailed;
  // The bytes lie in the request buffer, so the work is done on a copy that can be changed freely.
  // The answer has the same length as the question.
  std::string copy(reinterpret_cast<char*>(bytes), n);
  const u32 result = PingPongReply(reinterpret_cast<u8*>(copy.data()), n);
  if (result != 0) return result;
  return PutBlob(copy.data(), n, items, replyLength, capacity) ? 0 : kFailed;
}

// ---- server operations ----

u32 CSerializeCache::StoreValue(const OsPeerIdentity& peer, const char* name, const u8* value, u32 length,
                                const char* target) {
  // A window-station registration routes the logon process's calls for a
  // certificate into a session: only the system account (the credential
  // provider) may make one, or no user could keep another's logon out of
  // their own session.
  if (!peer.administrator && IsWinStationRegistration(name)) {
    TraceMessage("SerializeCache - Window-station registration '%s' refused for user %u", name, peer.userId);
    return kRefused;
  }
  // Without a target the value is stored at once under the caller's account, or under the system
  // owner for the system account.
  if (!target) return CacheStoreSet(OwnerOf(peer), name, value, length, nullptr, verbose_) ? 0 : kFailed;
  // Only the system account protects values for another session's user.
  if (!OsPeerOwnsSession(&peer, target)) return kRefused;
  // kCacheSystemOwner serves as a marker here: ResendThread replaces it with the user of the
  // target session once the value is converted. Result 0 therefore does not yet mean that a value
  // is stored.
  QueueValue(name, value, length, target, peer.administrator ? kCacheSystemOwner : peer.userId);
  return 0;
}

u32 CSerializeCache::LoadValue(const OsPeerIdentity& peer, const char* name, u8** value, u32* length) {
  // A missing value is not an error: the result is 0 either way, and callers have to look at
  // *value, which they set to null beforehand.
  CacheStoreGet(OwnerOf(peer), name, value, length, false, verbose_ && Detail());
  return 0;
}

u32 CSerializeCache::ClearValues(const OsPeerIdentity& peer, const char* name, u32 flags) {
  const u32 owner = OwnerOf(peer);
  if (flags & kCacheClearToken) {
    TraceMessage("SerializeCache - Clear token using '%s'", name);
    // Keys made by CacheBuildKey with a suffix end in "-" and that suffix, so name "7" selects the
    // keys that end in "-7".
    const std::string ending = std::string("-") + name;
    char* stems = nullptr;
    // The names must be collected before the next line clears them, because they are then used as
    // prefixes to clear related values.
    CacheStoreNameList(owner, nullptr, ending.c_str(), &stems);
    CacheStoreClear(owner, 0, nullptr, ending.c_str(), verbose_);
    for (const std::string& stem : SplitList(stems ? stems : "", ';'))
      if (!stem.empty()) CacheStoreClear(owner, 0, stem.c_str(), nullptr, verbose_);
    std::free(stems);
    // The second source is a stored list of tokens. For name "7" its key is
    // "7_TokenList_40000000", and a content of "A;B" clears everything that begins with "A_" or
    // "B_". A key that would be too long skips this step without failing the call.
    const std::string listName = std::string(name) + "_TokenList";
    char key[kKeyMax + 1];
    char* tokens = nullptr;
    if (CacheBuildKey(nullptr, listName.c_str(), static_cast<u32>(listName.size()), kCacheKindTokenList, key,
                      sizeof key) &&
        CacheStoreGetText(owner, key, &tokens, true, verbose_)) {
      // The list is removed once its text has been read into tokens, so the loop works on that
      // private copy.
      CacheStoreRemove(owner, key, verbose_);
      for (const std::string& item : SplitList(tokens, ';'))
        if (!item.empty()) CacheStoreClear(owner, 0, (item + "_").c_str(), nullptr, verbose_);
      FreeText(tokens);
    }
  }
  if (flags & kCacheClearLogon) {
    TraceMessage("SerializeCache - Clear logon using '%s'", name);
    // The underscore closes the name, so clearing "7" reaches "7_..." but not "70_...".
    CacheStoreClear(owner, 0, (std::string(name) + "_").c_str(), nullptr, verbose_);
  }
  return 0;
}

u32 CSerializeCache::ListNames(const OsPeerIdentity& peer, const char* prefix, const char* suffix,
                               char** list) {
  CacheStoreNameList(OwnerOf(peer), prefix, suffix, list);
  return 0;
}

// Picks the helper by an exact, case-sensitive match of the verb, and an unknown verb answers
// 0x54. The helpers get the peer or a check against it, so each request is tied to its real
// caller.
u32 CSerializeCache::RunAction(const OsPeerIdentity& peer, const char* verb, const char* text, char** reply) {
  *reply = nullptr;
  if (DiagnosticMode()) TraceMessage("SerializeCache - Action '%s' request '%s'", verb, text ? text : "");
  u32 result = kNotSupported;
  if (std::strcmp(verb, "monitor") == 0) {
    result = HelperMonitorRequest(text, reply, &peer);
  } else if (std::strcmp(verb, "endsession") == 0) {
    result = HelperEndSessionRequestFrom(&peer, text, reply);
  } else if (std::strcmp(verb, "proxy") == 0) {
    result = HelperProxyRequest(text, reply, &peer);
  } else if (std::strcmp(verb, "tpm") == 0) {
    // The TPM command changes the machine's tokens and knows no caller.
    result = IsTrusted(peer) ? HelperTpmRequest(text, reply) : kRefused;
  } else if (std::strcmp(verb, "memory-mapping") == 0) {
    // The shared-area request takes its own form of caller identity, filled from the peer. The
    // request returns the new head of the area list, which the destructor frees later.
    CommunicationCaller caller;
    caller.known = true;
    caller.userId = peer.userId;
    caller.processId = peer.processId;
    bool ok = false;
    sharedAreas_ = SharedAreaRequest(sharedAreas_, text, &caller, &ok);
    // A request refused or not carried out is a failure: the asking
    // transport must not serve from an area that was never made.
    result = ok ? 0 : kFailed;
  }
  // A failed action returns no text, even if the helper had already made some. This keeps the rule
  // that *reply is set only with result 0.
  if (result != 0 && *reply) {
    std::free(*reply);
    *reply = nullptr;
  }
  if (DiagnosticMode()) {
    if (result != 0)
      TraceMessage("SerializeCache - Action '%s' failed", verb);
    else
      TraceMessage("SerializeCache - Action '%s' response %u bytes", verb, *reply ? StrLength(*reply) : 0);
  }
  return result;
}

u32 CSerializeCache::WrapInsert(u32 key, const char* record, u32 owner) {
  // Without a registered table, or with this entry left empty, the answer is 6, the same as when
  // the function itself reports failure.
  const CacheWrapFunctions* f = g_wrap.load();
  return f && f->setRecord && f->setRecord(owner, key, record) ? 0 : kFailed;
}

u32 CSerializeCache::WrapClear(u32 owner) {
  const CacheWrapFunctions* f = g_wrap.load();
  return f && f->clearRecords && f->clearRecords(owner) ? 0 : kFailed;
}

u32 CSerializeCache::WrapFind(u32 key, u32 field, const char* text, char** record) {
  *record = nullptr;
  const CacheWrapFunctions* f = g_wrap.load();
  // No table, an empty entry and no matching record all end in 6. A found record is a new text
  // that passes to the caller, and ServeTextFind wipes and frees it.
  if (!f) return kFailed;
  if (key != 0)
    *record = f->getRecord ? f->getRecord(key, text) : nullptr;
  else
    *record = f->findRecord ? f->findRecord(field, text) : nullptr;
  return *record ? 0 : kFailed;
}

u32 CSerializeCache::WrapUpdate(u32 key, u32 field, u32 value, u32 mask, u32 owner) {
  const CacheWrapFunctions* f = g_wrap.load();
  return f && f->updateRecord && f->updateRecord(owner, key, field, value, mask) ? 0 : kFailed;
}

// Process 0 is refused. If no parent is found the result is still 0, with parent 0 and an empty
// path, so callers must check the parent id. The path buffer must have room for at least the
// closing zero.
u32 CSerializeCache::ProcessParent(u32 processId, u32* parentId, char* path, u32 size) {
  if (processId == 0) return kFailed;
  *parentId = OsGetParentProcessId(processId);
  path[0] = 0;
  // The path is emptied again after a failed lookup so that nothing the call may have left there
  // reaches the trace or the reply.
  if (*parentId && !OsGetProcessPath(*parentId, path, size)) path[0] = 0;
  TraceMessage("SerializeCache - Process %u parent %u '%s'", processId, *parentId, path);
  return 0;
}

u32 CSerializeCache::PingPongReply(u8* bytes, u32 length) { return ReverseWithDigest(bytes, length); }

// ---- deferred values ----

u32 CSerializeCache::CountPending() {
  // The resend thread unlinks and frees entries while it holds this lock, so walking the list
  // without it could follow a freed entry. It also hides the middle of a pass, when entries are
  // held in a local list.
  const bool locked = LockCall();
  u32 n = 0;
  for (const CacheStoreEntry* e = pending_; e; e = e->next) ++n;
  if (locked) UnlockCall();
  return n;
}

void CSerializeCache::QueueValue(const char* name, const u8* value, u32 length, const char* target,
                                 u32 owner) {
  // A zero in either setting means nothing is queued. With a sleep of 0 an entry's waiting time
  // would never grow and the thread would loop without a pause. StopResend also sets the wait to
  // 0, which keeps new entries out after it.
  if (updateWait_ == 0 || updateSleep_ == 0) return;
  CacheStoreEntry* entry = CacheStoreNewEntry(name, value, length, target, owner);
  if (!entry) return;
  const bool locked = LockCall();
  entry->next = pending_;
  pending_ = entry;
  // The thread starts with the first queued value. The test and the start happen under the lock,
  // so two callers cannot both start one.
  if (!resendThread_) resendThread_ = StartThread(&CSerializeCache::ResendEntry, this);
  if (locked) UnlockCall();
}

u32 CSerializeCache::ResendEntry(void* self) {
  static_cast<CSerializeCache*>(self)->ResendThread();
  return 0;
}

// Makes one pass over the queue every updateSleep_ milliseconds, trying to convert each value for
// its session, and runs on with an empty queue until updateWait_ becomes 0.
void CSerializeCache::ResendThread() {
  while (updateWait_ != 0) {
    const bool locked = LockCall();
    // Entries that must wait longer move to this list, which replaces pending_ after the pass.
    // Adding at the front reverses them, so the queue has no fixed order.
    CacheStoreEntry* keep = nullptr;
    while (CacheStoreEntry* e = pending_) {
      pending_ = e->next;
      u32 n = 0;
      u8* converted = ConvertValue(e->target, e->value, e->valueLength, &n);
      // A local copy, so the entry keeps its marker and the session's user is looked up afresh on
      // the next pass if this one fails.
      u32 owner = e->owner;
      // A value protected for a session belongs to the session's user.
      if (converted && owner == kCacheSystemOwner && !OsGetSessionUserId(e->target, &owner)) {
        // Without a user to own it the converted copy is discarded, and the entry waits on like
        // one that could not be converted.
        SecureWipe(converted, n);
        std::free(converted);
        converted = nullptr;
      }
      if (converted) {
        CacheStoreSet(owner, e->name, converted, n, nullptr, verbose_);
        SecureWipe(converted, n);
        std::free(converted);
        CacheStoreFreeEntry(e, false);
        continue;
      }
      // Only the sleeps are counted, not the time spent converting. With a sleep of 33 and a wait
      // of 10000, the 303rd failed pass reaches 9999 and keeps the entry, and the 304th reaches
      // 10032 and drops it.
      e->waited += updateSleep_;
      if (e->waited > updateWait_) {
        CacheStoreFreeEntry(e, verbose_);
      } else {
        e->next = keep;
        keep = e;
      }
    }
    pending_ = keep;
    if (locked) UnlockCall();
    // The sleep comes after the unlock, so requests and new entries can get in between two passes.
    OsSleep(updateSleep_);
  }
  // StopResend takes the handle with the same exchange, so just one side gets it and it is not
  // closed twice. Clearing it also tells StopResend that the loop has ended.
  if (OsThread* self = resendThread_.exchange(nullptr)) ThreadClose(self);
}

// Called from both ShutdownTransport and the destructor. A second call finds no thread and an
// empty queue, so it does nothing more.
void CSerializeCache::StopResend() {
  updateWait_ = 0;
  // Ten short waits cover about three passes: with a sleep of 33 the step is 11, or 110
  // milliseconds in all. For a sleep below 3 the division gives 0, and the step becomes 1.
  const u32 step = updateSleep_ / 3 ? updateSleep_ / 3 : 1;
  for (u32 i = 0; i < 10 && resendThread_; ++i) OsSleep(step);
  if (OsThread* thread = resendThread_.exchange(nullptr)) {
    // Still inside a conversion: give it a last, longer chance.
    if (!ThreadWaitExit(thread, 2000)) {
      ThreadTerminate(thread, 0);
      ThreadClose(thread);
    }
  }
  const bool locked = LockCall();
  // Values still waiting are dropped without being stored.
  while (CacheStoreEntry* e = pending_) {
    pending_ = e->next;
    CacheStoreFreeEntry(e, false);
  }
  if (locked) UnlockCall();
}

// The value goes through ProtectMemory with false, becomes Base64 text, is protected as text for
// the session's user, and goes through ProtectMemory with true. If a step fails the result is null
// and the entry is tried again later. On success the buffer passes to the caller.
u8* CSerializeCache::ConvertValue(const char* target, const u8* value, u32 length, u32* convertedLength) {
  *convertedLength = 0;
  if (!target || !value || length == 0) return nullptr;
  // Room for the Base64 form plus 256 bytes: a length of 3000 gives 4256. The 64-bit sum cannot
  // overflow, and the limit of 0x1000000 admits values up to 12582722 bytes.
  const u64 room = static_cast<u64>(length) / 3 * 4 + 256;
  if (room > 0x1000000) return nullptr;
  const u32 size = static_cast<u32>(room);
  u8* work = static_cast<u8*>(std::calloc(size, 1));
  if (!work) return nullptr;
  u8* result = nullptr;
  u32 n = length;
  std::memcpy(work, value, length < size ? length : size);
  if (length < size && ProtectMemory(false, work, &n, size) && n >= 2) {
    char* text = Base64Encode(work, n);
    // The Base64 copy now holds the content, and the same buffer is used next for the protected
    // text, so the earlier bytes are wiped first.
    SecureWipe(work, size);
    if (text && StrLength(text) < size &&
        ProtectUserDataForSession(target, text, reinterpret_cast<char*>(work), size)) {
      // The session protection leaves a text, so its length is measured up to the closing zero,
      // which is not counted in what ProtectMemory receives.
      u32 protectedLength = StrLength(reinterpret_cast<char*>(work));
      if (ProtectMemory(true, work, &protectedLength, size)) {
        result = work;
        *convertedLength = protectedLength;
      }
    }
    FreeText(text);
  }
  if (!result) {
    // The whole buffer is wiped, not just n bytes, because a step that failed may have left
    // content anywhere in it.
    SecureWipe(work, size);
    std::free(work);
  }
  return result;
}

// ---- lifecycle ----

void CSerializeCache::ShutdownTransport() {
  // The resend thread writes into the store, so it must end before the reset, or a late conversion
  // could put a value back into the emptied store.
  StopResend();
  CacheStoreReset(verbose_);
  CSerialize::ShutdownTransport();
}

void CSerializeCache::IdleCheck() {
  const bool locked = LockCall();
  // An idle timeout of 0 turns expiry off. Otherwise the store gets a time limit of now minus the
  // timeout: at time 10000 with a timeout of 600 that is 9400. The system owner is passed so that
  // the values of all accounts are covered.
  if (idleTimeout_ != 0)
    CacheStoreClear(kCacheSystemOwner, OsGetTime(nullptr) - idleTimeout_, nullptr, nullptr, verbose_);
  if (locked) UnlockCall();
  CSerialize::IdleCheck();
}

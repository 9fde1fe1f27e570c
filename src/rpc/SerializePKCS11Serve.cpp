// CSerializePKCS11, serving side: ReceiveCommand reads a call's items, runs
// the call on the function list and writes the reply items over the
// request. Byte strings, texts and template values are read in place, and
// an output is produced into the area of the client's buffer inside the
// frame, so the function never writes more than the client's size.
//
// Each connection has its own session table; a connection reaches only the
// sessions it opened itself, and closes only those.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/CallerScope.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/NameTables.h"
#include "rpc/Communication.h"
#include "rpc/ConnectionLogins.h"
#include "rpc/SerializePKCS11.h"
#include "system/OsIdentity.h"

namespace {

constexpr char kSystemInfoVariable[] = "vemox-system-info";

template <typename Entry>
Entry EntryOf(const CK_FUNCTION_LIST* list, size_t offset) {
  Entry function = nullptr;
  if (list) std::memcpy(&function, reinterpret_cast<const u8*>(list) + offset, sizeof function);
  return function;
}

#define VX_LIST(name) EntryOf<decltype(CK_FUNCTION_LIST::name)>(functions_, offsetof(CK_FUNCTION_LIST, name))

// Calls a list entry; a list without the entry answers 5.
#define VX_CALL(name, ...) (VX_LIST(name) ? VX_LIST(name)(__VA_ARGS__) : CKR_GENERAL_ERROR)

// Number of records in a template item.
bool CountRecords(const u8* area, u32 length, u32* count) {
  u32 offset = 0;
  u32 n = 0;
  while (length - offset >= 8) {
    u32 word = 0;
    std::memcpy(&word, area + offset + 4, 4);
    offset += 8;
    if (!(word & kTemplateNoValueBits)) {
      if (word > length - offset) return false;
      offset += word;
    }
    ++n;
  }
  *count = n;
  return true;
}

// Whether the caller's machine-changing rights hold for this request: the
// serving process's own account or the system account.
bool CallerIsTrusted() {
  const CommunicationCaller* caller = CSerialize::GetCaller();
  if (!caller || !caller->known) return false;
  return caller->userId == 0 || caller->userId == OsGetUserId();
}

}  // namespace

// ---- session table ----

namespace {

SerializeConnection* RecordOf(void* connection) { return static_cast<SerializeConnection*>(connection); }

SessionMapEntry EntryAt(const SerializeConnection* record, u32 index) {
  SessionMapEntry entry;
  std::memcpy(&entry, record->contexts[index].data, sizeof entry);
  return entry;
}

void SetEntry(SerializeConnection* record, u32 index, SessionMapEntry entry) {
  std::memcpy(record->contexts[index].data, &entry, sizeof entry);
}

u32 TableSize(const SerializeConnection* record) {
  return record && record->contexts ? record->contextLimit : 0;
}

const char* NameOf(const SerializeConnection* record) { return record && record->id ? record->id : ""; }

// The slot of one of the record's local sessions; 0 when it holds none.
u32 SlotOfLocal(const SerializeConnection* record, u32 localSession) {
  for (u32 i = 0; i < TableSize(record); ++i) {
    const SessionMapEntry entry = EntryAt(record, i);
    if (entry.localSession == localSession) return entry.slotId;
  }
  return 0;
}

// Whether the record holds a session on the slot besides entry `skip`.
bool HasOtherSession(const SerializeConnection* record, u32 skip, u32 slotId) {
  for (u32 i = 0; i < TableSize(record); ++i) {
    if (i == skip) continue;
    const SessionMapEntry entry = EntryAt(record, i);
    if (entry.localSession && entry.slotId == slotId) return true;
  }
  return false;
}

}  // namespace

std::vector<SessionMapEntry> CSerializePKCS11::GetSessionTable(void* connection) {
  std::lock_guard<std::recursive_mutex> hold(tableMutex_);
  const SerializeConnection* record = RecordOf(connection);
  std::vector<SessionMapEntry> entries(TableSize(record));
  for (u32 i = 0; i < entries.size(); ++i) entries[i] = EntryAt(record, i);
  return entries;
}

bool CSerializePKCS11::GetContextInfo(const SerializeContextEntry* context, u32* slotId, u32* localSession) {
  if (!context) return false;
  SessionMapEntry entry;
  std::memcpy(&entry, context->data, sizeof entry);
  if (slotId) *slotId = entry.slotId;
  if (localSession) *localSession = entry.localSession;
  return entry.slotId != 0;
}

void CSerializePKCS11::ReleaseOwner(u32 localSession, void* connection) {
  auto owner = owners_.find(localSession);
  if (owner != owners_.end() && owner->second == connection) owners_.erase(owner);
}

CK_RV CSerializePKCS11::CloseLocal(u32 localSession) { return VX_CALL(C_CloseSession, localSession); }

bool CSerializePKCS11::HoldsLogin(void* connection, u32 slotId) {
  return ConnectionLogins().Holds(connection, slotId);
}

void CSerializePKCS11::EndLogin(void* connection, u32 slotId, u32 localSession) {
  if (!ConnectionLogins().Holds(connection, slotId)) return;
  // The provider keeps a login after the last session; another client
  // must not find this one's, unless it holds that login too.
  if (!OtherHoldsLogin(connection, slotId)) VX_CALL(C_Logout, localSession);
  ConnectionLogins().Remove(connection, slotId);
}

u32 CSerializePKCS11::MapExternSession(void* connection, u8* items, u32 length) {
  u32 handle = 0;
  if (!GetU32Tag3(&handle, items, length)) return 0;
  std::lock_guard<std::recursive_mutex> hold(tableMutex_);
  SerializeConnection* record = RecordOf(connection);
  if (handle < 1 || handle > TableSize(record)) return 0;
  const SessionMapEntry entry = EntryAt(record, handle - 1);
  if (entry.localSession) {
    auto owner = owners_.find(entry.localSession);
    if (owner != owners_.end() && owner->second == connection) {
      if (Detail())
        TraceMessage("SerializePKCS11 - Found extern session %u mapped local session %u '%s'", handle,
                     entry.localSession, NameOf(record));
      return entry.localSession;
    }
    // The serving process ended that session and gave its handle out again.
    SetEntry(record, handle - 1, SessionMapEntry{});
  }
  if (Detail()) TraceMessage("SerializePKCS11 - Missing extern session %u '%s'", handle, NameOf(record));
  return 0;
}

u32 CSerializePKCS11::AddExternSession(u32 localSession, u32 slotId, void* connection) {
  std::lock_guard<std::recursive_mutex> hold(tableMutex_);
  SerializeConnection* record = RecordOf(connection);
  const u32 n = TableSize(record);
  if (n == 0) return 0;
  // A stale entry of another connection that still names this handle is
  // dropped when that connection next uses it (MapExternSession).
  owners_[localSession] = connection;
  for (int round = 0; round < 2; ++round) {
    for (u32 i = 0; i < n; ++i) {
      const u32 e = (record->contextCount + i) % n;
      if (EntryAt(record, e).localSession) continue;
      SetEntry(record, e, {localSession, slotId});
      record->contextCount = (record->contextCount + 1) % n;
      if (Detail())
        TraceMessage("SerializePKCS11 - Add extern session %u mapped local session %u '%s'", e + 1,
                     localSession, NameOf(record));
      return e + 1;
    }
    TraceMessage("SerializePKCS11 - Out of sessions (will assume bad client and close all active)");
    CloseConnectionSessions(0, connection);
    owners_[localSession] = connection;
  }
  return 0;
}

void CSerializePKCS11::RemoveExternSession(u32 localSession, void* connection) {
  std::lock_guard<std::recursive_mutex> hold(tableMutex_);
  SerializeConnection* record = RecordOf(connection);
  for (u32 i = 0; i < TableSize(record); ++i) {
    if (EntryAt(record, i).localSession != localSession) continue;
    if (Detail())
      TraceMessage("SerializePKCS11 - Remove extern session %u mapped local session %u '%s'", i + 1,
                   localSession, NameOf(record));
    ReleaseOwner(localSession, connection);
    SetEntry(record, i, SessionMapEntry{});
    return;
  }
}

void CSerializePKCS11::CloseConnectionSessions(u32 slotId, void* connection) {
  std::lock_guard<std::recursive_mutex> hold(tableMutex_);
  SerializeConnection* record = RecordOf(connection);
  for (u32 i = 0; i < TableSize(record); ++i) {
    const SessionMapEntry entry = EntryAt(record, i);
    if (!entry.localSession || (slotId && entry.slotId != slotId)) continue;
    if (Detail())
      TraceMessage("SerializePKCS11 - Remove extern session %u mapped local session %u '%s'", i + 1,
                   entry.localSession, NameOf(record));
    auto owner = owners_.find(entry.localSession);
    // Only a session this connection still owns is closed.
    if (owner != owners_.end() && owner->second == connection) {
      owners_.erase(owner);
      if (HoldsLogin(connection, entry.slotId) && !HasOtherSession(record, i, entry.slotId))
        EndLogin(connection, entry.slotId, entry.localSession);
      CloseLocal(entry.localSession);
    }
    SetEntry(record, i, SessionMapEntry{});
  }
}

bool CSerializePKCS11::CloseSlotSessions(u32 slotId, void* connection) {
  if (slotId == 0) return false;
  std::lock_guard<std::recursive_mutex> hold(tableMutex_);
  SerializeConnection* record = RecordOf(connection);
  bool any = false;
  for (u32 i = 0; i < TableSize(record) && !any; ++i) {
    const SessionMapEntry entry = EntryAt(record, i);
    any = entry.localSession && entry.slotId == slotId;
  }
  if (any) CloseConnectionSessions(slotId, connection);
  return any;
}

void CSerializePKCS11::CloseConnectionContexts(void* connection) {
  std::lock_guard<std::recursive_mutex> hold(tableMutex_);
  CloseConnectionSessions(0, connection);
  ConnectionLogins().TakeAll(connection);
  for (auto object = sessionObjects_.begin(); object != sessionObjects_.end();) {
    if (object->second == connection)
      object = sessionObjects_.erase(object);
    else
      ++object;
  }
  // A client that ended without C_Finalize leaves no initialisation behind.
  auto found = initializations_.find(connection);
  if (found == initializations_.end()) return;
  const u32 count = found->second;
  initializations_.erase(found);
  for (u32 i = 0; i < count; ++i) VX_CALL(C_Finalize, nullptr);
}

// ---- what a connection sees of logins and objects ----

bool CSerializePKCS11::OtherHoldsLogin(void* connection, u32 slotId) {
  return ConnectionLogins().OtherHolds(connection, slotId);
}

bool CSerializePKCS11::ForeignLogin(void* connection, u32 localSession) {
  {
    std::lock_guard<std::recursive_mutex> hold(tableMutex_);
    const u32 slot = SlotOfLocal(RecordOf(connection), localSession);
    if (slot && HoldsLogin(connection, slot)) return false;
  }
  CK_SESSION_INFO info{};
  if (VX_CALL(C_GetSessionInfo, localSession, &info) != CKR_OK) return false;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
         info.state == CKS_RW_SO_FUNCTIONS;
}

CK_RV CSerializePKCS11::CheckObject(void* connection, u32 localSession, u32 object, bool foreign,
                                    CK_RV invalid) {
  {
    std::lock_guard<std::recursive_mutex> hold(tableMutex_);
    auto owner = sessionObjects_.find(object);
    if (owner != sessionObjects_.end() && owner->second != connection) return invalid;
  }
  if (!foreign) return CKR_OK;
  CK_BBOOL isPrivate = 1;
  CK_ATTRIBUTE attribute{CKA_PRIVATE, &isPrivate, 1};
  if (VX_CALL(C_GetAttributeValue, localSession, object, &attribute, 1) != CKR_OK) return invalid;
  return isPrivate ? invalid : CKR_OK;
}

CK_RV CSerializePKCS11::TakeCreated(void* connection, u32 localSession, CK_RV rv, u32 count,
                                    const u32* objects, bool foreign) {
  if (rv != CKR_OK) return rv;
  bool session[2] = {};
  bool refuse = false;
  for (u32 i = 0; i < count && i < 2; ++i) {
    CK_BBOOL isToken = 0, isPrivate = 0;
    CK_ATTRIBUTE attributes[] = {{CKA_TOKEN, &isToken, 1}, {CKA_PRIVATE, &isPrivate, 1}};
    VX_CALL(C_GetAttributeValue, localSession, objects[i], attributes, 2);
    session[i] = !isToken;
    if (foreign && isPrivate) refuse = true;
  }
  if (refuse) {
    // Made with a login this connection does not hold.
    for (u32 i = 0; i < count && i < 2; ++i) VX_CALL(C_DestroyObject, localSession, objects[i]);
    return CKR_USER_NOT_LOGGED_IN;
  }
  std::lock_guard<std::recursive_mutex> hold(tableMutex_);
  for (u32 i = 0; i < count && i < 2; ++i) {
    if (session[i])
      sessionObjects_[objects[i]] = connection;
    else
      sessionObjects_.erase(objects[i]);
  }
  return rv;
}

CK_RV CSerializePKCS11::FindVisible(void* connection, u32 localSession, u32* list, u32 capacity, u32* count) {
  const bool foreign = ForeignLogin(connection, localSession);
  bool others = false;
  {
    std::lock_guard<std::recursive_mutex> hold(tableMutex_);
    for (const auto& entry : sessionObjects_) {
      if (entry.second != connection) {
        others = true;
        break;
      }
    }
  }
  if ((!foreign && !others) || !list) return VX_CALL(C_FindObjects, localSession, list, capacity, count);
  // Hidden objects must not end the search early: the list is filled from
  // further results until the search has no more.
  u32 kept = 0;
  while (kept < capacity) {
    CK_ULONG found = 0;
    const CK_RV rv = VX_CALL(C_FindObjects, localSession, list + kept, capacity - kept, &found);
    if (rv != CKR_OK) return rv;
    if (found == 0 || found > capacity - kept) break;
    const u32 end = kept + static_cast<u32>(found);
    for (u32 i = kept; i < end; ++i) {
      if (CheckObject(connection, localSession, list[i], foreign, CKR_OBJECT_HANDLE_INVALID) == CKR_OK)
        list[kept++] = list[i];
    }
  }
  *count = kept;
  return CKR_OK;
}

bool CSerializePKCS11::ReadMechanism(CK_MECHANISM* mechanism, u8* scratch, u8* items, u32 length) {
  // The base rebuilds structured parameters in one area per object; each
  // call takes its own copy so that calls running at once keep theirs.
  std::lock_guard<std::mutex> hold(mechanismMutex_);
  if (!GetMechanism(mechanism, items, length)) return false;
  MoveMechanism(mechanism, scratch);
  return true;
}

// ---- the system description ----

bool CSerializePKCS11::IsSystemInfoRequest(u32 callNumber, const u8* items, u32 length) {
  if (!options_.updateSystemInfo || !UsesConnectionMode() || !items ||
      (callNumber & 0xFFFF) != pkcs11call::kGetVariable)
    return false;
  // Reads mark the items they find: the search runs in a copy.
  std::vector<u8> copy(items, items + length);
  char* name = nullptr;
  return GetAnsiRef(&name, copy.data(), static_cast<u32>(copy.size())) && name &&
         std::strcmp(name, kSystemInfoVariable) == 0;
}

void CSerializePKCS11::UpdateSystemInfoReply(u8* reply, u32* replyLength, u32 capacity) {
  if (*replyLength == 0 || *replyLength >= capacity) return;
  std::vector<u8> items(reply, reply + *replyLength);
  char* value = nullptr;
  if (!GetAnsiRef(&value, items.data(), static_cast<u32>(items.size())) || !value) return;
  const u32 length = StrLength(value);
  std::vector<char> text(length + 258, 0);
  std::memcpy(text.data(), value, length);
  PrependSystemInfo(text.data(), static_cast<u32>(text.size()));
  std::vector<u8> item(capacity);
  u32 used = 0;
  if (!PutString(text.data(), item.data(), &used, static_cast<u32>(item.size()))) return;
  if (used >= capacity) return;
  std::memcpy(reply, item.data(), used);
  *replyLength = used;
}

// ---- dispatch ----

u32 CSerializePKCS11::ReceiveCommand(u32 callNumber, void* connection, u8* items, u32 itemsLength,
                                     u32* replyLength) {
  if (!replyLength) return CKR_FUNCTION_FAILED;
  const char* name = GetCallName(callNumber);
  if (Detail()) TraceMessage("SerializePKCS11 - Receive command '%s' ...", name ? name : "");
  const bool locked = LockCall();
  u32 result;
  if (!functions_) {
    TraceMessage("SerializePKCS11 - Not loaded");
    *replyLength = 0;
    result = CKR_FUNCTION_FAILED;
  } else {
    std::optional<CCallerScope> remote;
    if (!CallerIsTrusted()) remote.emplace();
    const u32 capacity = *replyLength;
    const bool systemInfo = connection && IsSystemInfoRequest(callNumber, items, itemsLength);
    result = Serve(callNumber, connection, items, itemsLength, replyLength);
    if (systemInfo && result == CKR_OK) UpdateSystemInfoReply(items, replyLength, capacity);
  }
  if (Detail())
    TraceMessage("SerializePKCS11 - Receive command '%s' ... %s", name ? name : "",
                 Pkcs11ReturnCodeName(result));
  CountStatistics(*replyLength, itemsLength, false);
  if (locked) UnlockCall();
  return result;
}

namespace {

// The reply of one serving operation, written over the request.
class CReply {
 public:
  CReply(CSerializePKCS11* owner, u8* items, u32* length) : owner_(owner), items_(items), length_(length) {
    capacity_ = *length;
    *length = 0;
  }
  bool U32(u32 value) { return owner_->PutU32Tag3(value, items_, length_, capacity_); }
  bool Blob(const void* bytes, u32 length) {
    return owner_->PutBlob(bytes, length, items_, length_, capacity_);
  }
  bool Version(const CK_VERSION& version) { return owner_->PutVersion(&version, items_, length_, capacity_); }
  bool Fixed(const u8* field, u32 width) {
    return owner_->PutAnsi(reinterpret_cast<const char*>(field), width, items_, length_, capacity_);
  }
  bool Text(const char* text) { return owner_->PutString(text, items_, length_, capacity_); }
  bool Array(const u32* values, u32 count) {
    return owner_->PutU32Array(values, count, items_, length_, capacity_);
  }
  bool Template(const CK_ATTRIBUTE* attributes, u32 count) {
    return owner_->PutTemplate(attributes, count, items_, length_, capacity_);
  }
  u32 Capacity() const { return capacity_; }
  // Any failed put empties the reply and makes the result 6.
  CK_RV Finish(CK_RV rv, bool ok) {
    if (ok) return rv;
    *length_ = 0;
    return CKR_FUNCTION_FAILED;
  }
  // An output produced into the client's area; on 0x150 the needed length.
  CK_RV Out(CK_RV rv, const u8* out, CK_ULONG produced, CK_ULONG clientSize) {
    if (rv == CKR_BUFFER_TOO_SMALL) {
      if (produced <= kAbsentSizeMask) Blob(nullptr, produced);
      return rv;
    }
    if (rv != CKR_OK) return rv;
    if (out && produced > clientSize) return Finish(rv, false);
    return Finish(rv, Blob(out, produced));
  }

 private:
  CSerializePKCS11* owner_;
  u8* items_;
  u32* length_;
  u32 capacity_ = 0;
};

}  // namespace

u32 CSerializePKCS11::Serve(u32 callNumber, void* connection, u8* items, u32 length, u32* replyLength) {
  namespace c = pkcs11call;
  u8* a = items;
  const u32 n = length;
  // Session calls begin with the extern handle.
  auto session = [&](u32* local) {
    *local = MapExternSession(connection, a, n);
    return *local != 0;
  };
  auto blob = [&](u8** pointer, u32* size) { return GetBlobRef(pointer, size, a, n); };
  auto u32item = [&](u32* value) { return GetU32Tag3(value, a, n); };
  auto view = [&](std::vector<CK_ATTRIBUTE>* attributes, u32* count) {
    u32 itemLength = 0;
    u8* pointer = nullptr;
    if (!FindItem(kTagTemplate, &itemLength, &pointer, a, n)) return false;
    if (!pointer) {
      *count = 0;
      return true;
    }
    if (!CountRecords(pointer, itemLength, count)) return false;
    attributes->resize(*count ? *count : 1);
    return ParseTemplate(pointer, itemLength, attributes->data(), count);
  };
  alignas(8) u8 scratch[kMechanismScratchSize];
  CK_MECHANISM mechanism{};
  auto mech = [&]() { return ReadMechanism(&mechanism, scratch, a, n); };

  // Objects the connection may not use answer as unknown handles.
  auto objectAccess = [&](u32 local, u32 object) {
    return CheckObject(connection, local, object, ForeignLogin(connection, local), CKR_OBJECT_HANDLE_INVALID);
  };
  auto keyAccess = [&](u32 local, u32 key) {
    return CheckObject(connection, local, key, ForeignLogin(connection, local), CKR_KEY_HANDLE_INVALID);
  };

  // The common shapes.
  auto dataOut = [&](auto entry) -> u32 {
    u32 local = 0;
    if (!session(&local)) {
      *replyLength = 0;
      return CKR_SESSION_HANDLE_INVALID;
    }
    u8 *data = nullptr, *out = nullptr;
    u32 dataLength = 0, outSize = 0;
    const bool ok = blob(&data, &dataLength) && blob(&out, &outSize);
    CReply reply(this, items, replyLength);
    if (!ok) return CKR_FUNCTION_FAILED;
    CK_ULONG produced = outSize;
    const CK_RV rv = entry ? entry(local, data, dataLength, out, &produced) : CKR_GENERAL_ERROR;
    return reply.Out(rv, out, produced, outSize);
  };
  auto outOnly = [&](auto entry) -> u32 {
    u32 local = 0;
    if (!session(&local)) {
      *replyLength = 0;
      return CKR_SESSION_HANDLE_INVALID;
    }
    u8* out = nullptr;
    u32 outSize = 0;
    const bool ok = blob(&out, &outSize);
    CReply reply(this, items, replyLength);
    if (!ok) return CKR_FUNCTION_FAILED;
    CK_ULONG produced = outSize;
    const CK_RV rv = entry ? entry(local, out, &produced) : CKR_GENERAL_ERROR;
    return reply.Out(rv, out, produced, outSize);
  };
  auto dataIn = [&](auto entry) -> u32 {
    u32 local = 0;
    if (!session(&local)) {
      *replyLength = 0;
      return CKR_SESSION_HANDLE_INVALID;
    }
    u8* data = nullptr;
    u32 dataLength = 0;
    const bool ok = blob(&data, &dataLength);
    CReply reply(this, items, replyLength);
    if (!ok) return CKR_FUNCTION_FAILED;
    return entry ? entry(local, data, dataLength) : CKR_GENERAL_ERROR;
  };
  auto mechanismKey = [&](auto entry) -> u32 {
    u32 local = 0;
    if (!session(&local)) {
      *replyLength = 0;
      return CKR_SESSION_HANDLE_INVALID;
    }
    u32 key = 0;
    const bool ok = mech() && u32item(&key);
    CReply reply(this, items, replyLength);
    if (!ok) return CKR_FUNCTION_FAILED;
    if (const CK_RV refused = keyAccess(local, key); refused != CKR_OK) return refused;
    return entry ? entry(local, &mechanism, key) : CKR_GENERAL_ERROR;
  };
  auto sessionOnly = [&](auto entry) -> u32 {
    u32 local = 0;
    if (!session(&local)) {
      *replyLength = 0;
      return CKR_SESSION_HANDLE_INVALID;
    }
    CReply reply(this, items, replyLength);
    return entry ? entry(local) : CKR_GENERAL_ERROR;
  };
  auto invalidSession = [&]() -> u32 {
    *replyLength = 0;
    return CKR_SESSION_HANDLE_INVALID;
  };

  switch (callNumber) {
    case c::kInitialize: {
      CReply reply(this, items, replyLength);
      CloseConnectionSessions(0, connection);
      const CK_RV rv = VX_CALL(C_Initialize, nullptr);
      if (rv == CKR_OK) {
        std::lock_guard<std::recursive_mutex> hold(tableMutex_);
        ++initializations_[connection];
      }
      return rv;
    }
    case c::kFinalize: {
      CReply reply(this, items, replyLength);
      CloseConnectionSessions(0, connection);
      std::lock_guard<std::recursive_mutex> hold(tableMutex_);
      auto found = initializations_.find(connection);
      // Only an initialisation of this connection is ended by it.
      if (found == initializations_.end()) return CKR_CRYPTOKI_NOT_INITIALIZED;
      const CK_RV rv = VX_CALL(C_Finalize, nullptr);
      if (rv == CKR_OK && --found->second == 0) initializations_.erase(found);
      return rv;
    }
    case c::kReinitialize: {
      u32 slot = 0;
      const bool ok = u32item(&slot);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      CloseConnectionSessions(slot, connection);
      return VX_CALL(C_Reinitialize, slot);
    }
    case c::kGetInfo: {
      CReply reply(this, items, replyLength);
      CK_INFO info{};
      const CK_RV rv = VX_CALL(C_GetInfo, &info);
      if (rv != CKR_OK) return rv;
      return reply.Finish(rv, reply.Version(info.cryptokiVersion) && reply.Fixed(info.manufacturerID, 32) &&
                                  reply.U32(info.flags) && reply.Fixed(info.libraryDescription, 32) &&
                                  reply.Version(info.libraryVersion));
    }
    case c::kGetSlotList:
    case c::kGetMechanismList:
    case c::kFindObjects: {
      bool present = false;
      u32 first = 0;
      u32 local = 0;
      if (callNumber == c::kFindObjects) {
        if (!session(&local)) return invalidSession();
      }
      bool ok = callNumber == c::kGetSlotList ? GetBool(&present, a, n) : u32item(&first);
      u32* list = nullptr;
      u32 count = 0;
      ok = ok && GetU32ArrayCopy(&list, &count, a, n);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      CK_RV rv;
      if (callNumber == c::kGetSlotList) {
        rv = VX_CALL(C_GetSlotList, static_cast<CK_BBOOL>(present ? 1 : 0), list, &count);
      } else if (callNumber == c::kGetMechanismList) {
        rv = VX_CALL(C_GetMechanismList, first, list, &count);
      } else {
        // The max count item bounds the copy the client sent.
        if (list && first > count) first = count;
        rv = FindVisible(connection, local, list, first, &count);
      }
      if (rv == CKR_OK) rv = reply.Finish(rv, reply.Array(list, count));
      std::free(list);
      return rv;
    }
    case c::kGetSlotInfo: {
      u32 slot = 0;
      const bool ok = u32item(&slot);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      CK_SLOT_INFO info{};
      const CK_RV rv = VX_CALL(C_GetSlotInfo, slot, &info);
      if (rv != CKR_OK) return rv;
      return reply.Finish(rv, reply.Fixed(info.slotDescription, 64) && reply.Fixed(info.manufacturerID, 32) &&
                                  reply.U32(info.flags) && reply.Version(info.hardwareVersion) &&
                                  reply.Version(info.firmwareVersion));
    }
    case c::kGetTokenInfo: {
      u32 slot = 0;
      const bool ok = u32item(&slot);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      CK_TOKEN_INFO info{};
      const CK_RV rv = VX_CALL(C_GetTokenInfo, slot, &info);
      if (rv != CKR_OK) return rv;
      bool put = reply.Fixed(info.label, 32) && reply.Fixed(info.manufacturerID, 32) &&
                 reply.Fixed(info.model, 16) && reply.Fixed(info.serialNumber, 16);
      const u32 numbers[] = {info.flags,
                             info.ulMaxSessionCount,
                             info.ulSessionCount,
                             info.ulMaxRwSessionCount,
                             info.ulRwSessionCount,
                             info.ulMaxPinLen,
                             info.ulMinPinLen,
                             info.ulTotalPublicMemory,
                             info.ulFreePublicMemory,
                             info.ulTotalPrivateMemory,
                             info.ulFreePrivateMemory};
      for (u32 number : numbers) put = put && reply.U32(number);
      put = put && reply.Version(info.hardwareVersion) && reply.Version(info.firmwareVersion) &&
            reply.Fixed(info.utcTime, 16);
      return reply.Finish(rv, put);
    }
    case c::kGetMechanismInfo: {
      u32 slot = 0, type = 0;
      const bool ok = u32item(&slot) && u32item(&type);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      CK_MECHANISM_INFO info{};
      const CK_RV rv = VX_CALL(C_GetMechanismInfo, slot, type, &info);
      if (rv != CKR_OK) return rv;
      return reply.Finish(
          rv, reply.U32(info.ulMinKeySize) && reply.U32(info.ulMaxKeySize) && reply.U32(info.flags));
    }
    case c::kInitToken: {
      u32 slot = 0, pinLength = 0;
      u8* pin = nullptr;
      char* label = nullptr;
      const bool ok = u32item(&slot) && blob(&pin, &pinLength) && GetAnsiDup(&label, a, n);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      const CK_RV rv = VX_CALL(C_InitToken, slot, pin, pinLength, reinterpret_cast<u8*>(label));
      std::free(label);
      return rv;
    }
    case c::kResetToken: {
      u32 slot = 0, pinLength = 0;
      u8* pin = nullptr;
      const bool ok = u32item(&slot) && blob(&pin, &pinLength);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      return VX_CALL(C_ResetToken, slot, pin, pinLength);
    }
    case c::kInitPIN: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u8* pin = nullptr;
      u32 pinLength = 0;
      const bool ok = blob(&pin, &pinLength);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      // The security officer's login must be this connection's.
      if (ForeignLogin(connection, local)) return CKR_USER_NOT_LOGGED_IN;
      return VX_CALL(C_InitPIN, local, pin, pinLength);
    }
    case c::kSetPIN:
    case c::kUnlockPIN: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u8 *first = nullptr, *second = nullptr;
      u32 firstLength = 0, secondLength = 0;
      const bool ok = blob(&first, &firstLength) && blob(&second, &secondLength);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      return callNumber == c::kSetPIN ? VX_CALL(C_SetPIN, local, first, firstLength, second, secondLength)
                                      : VX_CALL(C_UnlockPIN, local, first, firstLength, second, secondLength);
    }
    case c::kOpenSession: {
      u32 slot = 0, flags = 0;
      const bool ok = u32item(&slot) && u32item(&flags);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      CK_SESSION_HANDLE local = 0;
      CK_RV rv = VX_CALL(C_OpenSession, slot, flags, nullptr, nullptr, &local);
      if (rv == CKR_SESSION_COUNT) {
        // Only this connection's own sessions on the slot make room.
        TraceConnections(nullptr);
        if (!CloseSlotSessions(slot, connection)) {
          TraceConnections(nullptr);
          return CKR_SESSION_COUNT;
        }
        rv = VX_CALL(C_OpenSession, slot, flags, nullptr, nullptr, &local);
        if (rv == CKR_SESSION_COUNT) TraceConnections(nullptr);
      }
      if (rv != CKR_OK) return rv;
      const u32 handle = AddExternSession(local, slot, connection);
      if (!handle || !reply.U32(handle)) {
        if (handle) RemoveExternSession(local, connection);
        CloseLocal(local);
        return reply.Finish(rv, false);
      }
      return rv;
    }
    case c::kCloseSession: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      CReply reply(this, items, replyLength);
      {
        std::lock_guard<std::recursive_mutex> hold(tableMutex_);
        SerializeConnection* record = RecordOf(connection);
        for (u32 i = 0; i < TableSize(record); ++i) {
          const SessionMapEntry entry = EntryAt(record, i);
          if (entry.localSession != local) continue;
          if (HoldsLogin(connection, entry.slotId) && !HasOtherSession(record, i, entry.slotId))
            EndLogin(connection, entry.slotId, local);
          break;
        }
      }
      RemoveExternSession(local, connection);
      return CloseLocal(local);
    }
    case c::kCloseAllSessions: {
      u32 slot = 0;
      const bool ok = u32item(&slot);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      // The slot must exist, but only this connection's sessions end.
      CK_SLOT_INFO info{};
      const CK_RV rv = VX_CALL(C_GetSlotInfo, slot, &info);
      if (rv != CKR_OK) return rv;
      std::lock_guard<std::recursive_mutex> hold(tableMutex_);
      SerializeConnection* record = RecordOf(connection);
      for (u32 i = 0; i < TableSize(record); ++i) {
        const SessionMapEntry entry = EntryAt(record, i);
        if (!entry.localSession || entry.slotId != slot) continue;
        auto owner = owners_.find(entry.localSession);
        if (owner != owners_.end() && owner->second == connection) {
          owners_.erase(owner);
          if (HoldsLogin(connection, slot) && !HasOtherSession(record, i, slot))
            EndLogin(connection, slot, entry.localSession);
          CloseLocal(entry.localSession);
        }
        SetEntry(record, i, SessionMapEntry{});
      }
      return CKR_OK;
    }
    case c::kGetSessionInfo: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u32 ignored = 0;
      u32item(&ignored);
      CReply reply(this, items, replyLength);
      CK_SESSION_INFO info{};
      const CK_RV rv = VX_CALL(C_GetSessionInfo, local, &info);
      if (rv != CKR_OK) return rv;
      if (info.state != CKS_RO_PUBLIC_SESSION && info.state != CKS_RW_PUBLIC_SESSION &&
          ForeignLogin(connection, local))
        info.state = (info.flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
      return reply.Finish(rv, reply.U32(info.slotID) && reply.U32(info.state) && reply.U32(info.flags) &&
                                  reply.U32(info.ulDeviceError));
    }
    case c::kGetOperationState:
      return outOnly(VX_LIST(C_GetOperationState));
    case c::kSetOperationState: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u8* state = nullptr;
      u32 stateLength = 0, encryptionKey = 0, authenticationKey = 0;
      const bool ok = blob(&state, &stateLength) && u32item(&encryptionKey) && u32item(&authenticationKey);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      for (u32 key : {encryptionKey, authenticationKey}) {
        if (key == 0) continue;
        if (const CK_RV refused = keyAccess(local, key)) return refused;
      }
      return VX_CALL(C_SetOperationState, local, state, stateLength, encryptionKey, authenticationKey);
    }
    case c::kLogin: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u32 userType = 0, pinLength = 0;
      u8* pin = nullptr;
      const bool ok = u32item(&userType) && blob(&pin, &pinLength);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      u32 slot = 0;
      bool holds = false;
      {
        std::lock_guard<std::recursive_mutex> hold(tableMutex_);
        slot = SlotOfLocal(RecordOf(connection), local);
        holds = slot && HoldsLogin(connection, slot);
      }
      // A probe answers whether a login exists: from this connection's
      // view only its own counts.
      bool probe = pinLength > 0;
      for (u32 i = 0; i < pinLength && probe; ++i) probe = pin[i] == 0x09;
      if (probe && !holds) return CKR_PIN_INCORRECT;
      CK_RV rv = VX_CALL(C_Login, local, userType, pin, pinLength);
      // Someone else's login of this user with this very PIN: the connection
      // proved the PIN and holds the login too. An empty PIN proves nothing.
      if (rv == CKR_USER_ALREADY_LOGGED_IN && slot && !holds)
        rv = pinLength > 0 ? CKR_OK : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (rv == CKR_OK && slot && !holds) ConnectionLogins().Add(connection, slot);
      return rv;
    }
    case c::kLogout: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      CReply reply(this, items, replyLength);
      u32 slot = 0;
      bool holds = false;
      {
        std::lock_guard<std::recursive_mutex> hold(tableMutex_);
        slot = SlotOfLocal(RecordOf(connection), local);
        holds = slot && HoldsLogin(connection, slot);
      }
      if (!holds && ForeignLogin(connection, local)) return CKR_USER_NOT_LOGGED_IN;
      // Another connection's hold on the same login keeps the token logged in.
      const CK_RV rv = holds && OtherHoldsLogin(connection, slot) ? CKR_OK : VX_CALL(C_Logout, local);
      ConnectionLogins().Remove(connection, slot);
      return rv;
    }
    case c::kCreateObject:
    case c::kCopyObject: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u32 object = 0;
      std::vector<CK_ATTRIBUTE> attributes;
      u32 count = 0;
      const bool ok = (callNumber == c::kCreateObject || u32item(&object)) && view(&attributes, &count);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      const bool foreign = ForeignLogin(connection, local);
      if (callNumber == c::kCopyObject) {
        if (const CK_RV refused = CheckObject(connection, local, object, foreign, CKR_OBJECT_HANDLE_INVALID))
          return refused;
      }
      CK_OBJECT_HANDLE created = 0;
      CK_RV rv = callNumber == c::kCreateObject
                     ? VX_CALL(C_CreateObject, local, attributes.data(), count, &created)
                     : VX_CALL(C_CopyObject, local, object, attributes.data(), count, &created);
      const u32 made[] = {static_cast<u32>(created)};
      rv = TakeCreated(connection, local, rv, 1, made, foreign);
      if (rv != CKR_OK) return rv;
      return reply.Finish(rv, reply.U32(created));
    }
    case c::kDestroyObject:
    case c::kGetObjectSize:
    case c::kDigestKey: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u32 object = 0;
      const bool ok = u32item(&object);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      if (callNumber == c::kDigestKey) {
        if (const CK_RV refused = keyAccess(local, object)) return refused;
        return VX_CALL(C_DigestKey, local, object);
      }
      if (const CK_RV refused = objectAccess(local, object)) return refused;
      if (callNumber == c::kDestroyObject) {
        const CK_RV rv = VX_CALL(C_DestroyObject, local, object);
        if (rv == CKR_OK) {
          std::lock_guard<std::recursive_mutex> hold(tableMutex_);
          sessionObjects_.erase(object);
        }
        return rv;
      }
      CK_ULONG size = 0;
      const CK_RV rv = VX_CALL(C_GetObjectSize, local, object, &size);
      if (rv != CKR_OK) return rv;
      return reply.Finish(rv, reply.U32(size));
    }
    case c::kGetAttributeValue: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u32 object = 0;
      std::vector<CK_ATTRIBUTE> attributes;
      u32 count = 0;
      const bool ok = u32item(&object) && view(&attributes, &count);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      if (const CK_RV refused = objectAccess(local, object)) return refused;
      std::vector<u32> sent(count);
      for (u32 i = 0; i < count; ++i) sent[i] = attributes[i].pValue ? attributes[i].ulValueLen : 0;
      const CK_RV rv = VX_CALL(C_GetAttributeValue, local, object, attributes.data(), count);
      if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE &&
          rv != CKR_BUFFER_TOO_SMALL)
        return rv;
      // A value that did not fit the client's buffer goes back as its
      // record head with the length it needs.
      for (u32 i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        if (attribute.pValue &&
            (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > sent[i]))
          attribute.pValue = nullptr;
      }
      return reply.Finish(rv, reply.Template(attributes.data(), count));
    }
    case c::kSetAttributeValue:
    case c::kFindObjectsInit: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u32 object = 0;
      std::vector<CK_ATTRIBUTE> attributes;
      u32 count = 0;
      const bool ok = (callNumber == c::kFindObjectsInit || u32item(&object)) && view(&attributes, &count);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      if (callNumber == c::kSetAttributeValue) {
        if (const CK_RV refused = objectAccess(local, object)) return refused;
      }
      return callNumber == c::kFindObjectsInit
                 ? VX_CALL(C_FindObjectsInit, local, attributes.data(), count)
                 : VX_CALL(C_SetAttributeValue, local, object, attributes.data(), count);
    }
    case c::kFindObjectsFinal:
      return sessionOnly(VX_LIST(C_FindObjectsFinal));
    case c::kEncryptInit:
      return mechanismKey(VX_LIST(C_EncryptInit));
    case c::kDecryptInit:
      return mechanismKey(VX_LIST(C_DecryptInit));
    case c::kSignInit:
      return mechanismKey(VX_LIST(C_SignInit));
    case c::kSignRecoverInit:
      return mechanismKey(VX_LIST(C_SignRecoverInit));
    case c::kVerifyInit:
      return mechanismKey(VX_LIST(C_VerifyInit));
    case c::kVerifyRecoverInit:
      return mechanismKey(VX_LIST(C_VerifyRecoverInit));
    case c::kEncrypt:
      return dataOut(VX_LIST(C_Encrypt));
    case c::kEncryptUpdate:
      return dataOut(VX_LIST(C_EncryptUpdate));
    case c::kDecrypt:
      return dataOut(VX_LIST(C_Decrypt));
    case c::kDecryptUpdate:
      return dataOut(VX_LIST(C_DecryptUpdate));
    case c::kDigest:
      return dataOut(VX_LIST(C_Digest));
    case c::kSign:
      return dataOut(VX_LIST(C_Sign));
    case c::kSignRecover:
      return dataOut(VX_LIST(C_SignRecover));
    case c::kVerifyRecover:
      return dataOut(VX_LIST(C_VerifyRecover));
    case c::kEncryptFinal:
      return outOnly(VX_LIST(C_EncryptFinal));
    case c::kDecryptFinal:
      return outOnly(VX_LIST(C_DecryptFinal));
    case c::kDigestFinal:
      return outOnly(VX_LIST(C_DigestFinal));
    case c::kSignFinal:
      return outOnly(VX_LIST(C_SignFinal));
    case c::kGenerateChallenge:
      return outOnly(VX_LIST(C_GenerateChallenge));
    case c::kDigestUpdate:
      return dataIn(VX_LIST(C_DigestUpdate));
    case c::kSignUpdate:
      return dataIn(VX_LIST(C_SignUpdate));
    case c::kVerifyUpdate:
      return dataIn(VX_LIST(C_VerifyUpdate));
    case c::kVerifyFinal:
      return dataIn(VX_LIST(C_VerifyFinal));
    case c::kSeedRandom:
      return dataIn(VX_LIST(C_SeedRandom));
    case c::kDigestInit: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      const bool ok = mech();
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      return VX_CALL(C_DigestInit, local, &mechanism);
    }
    case c::kVerify: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u8 *data = nullptr, *signature = nullptr;
      u32 dataLength = 0, signatureLength = 0;
      const bool ok = blob(&data, &dataLength) && blob(&signature, &signatureLength);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      return VX_CALL(C_Verify, local, data, dataLength, signature, signatureLength);
    }
    case c::kGenerateKey:
    case c::kGenerateKeyPair: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      std::vector<CK_ATTRIBUTE> first, second;
      u32 firstCount = 0, secondCount = 0;
      const bool ok = mech() && view(&first, &firstCount) &&
                      (callNumber == c::kGenerateKey || view(&second, &secondCount));
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
      const bool foreign = ForeignLogin(connection, local);
      if (callNumber == c::kGenerateKey) {
        CK_RV rv = VX_CALL(C_GenerateKey, local, &mechanism, first.data(), firstCount, &publicKey);
        const u32 made[] = {static_cast<u32>(publicKey)};
        rv = TakeCreated(connection, local, rv, 1, made, foreign);
        if (rv != CKR_OK) return rv;
        // What the parameter gives back (a PKCS#12 key's IV) follows the key.
        u8* output = nullptr;
        u32 outputLength = 0;
        const bool withOutput = MechanismOutput(mechanism, &output, &outputLength);
        return reply.Finish(rv, reply.U32(publicKey) && (!withOutput || reply.Blob(output, outputLength)));
      }
      CK_RV rv = VX_CALL(C_GenerateKeyPair, local, &mechanism, first.data(), firstCount, second.data(),
                         secondCount, &publicKey, &privateKey);
      const u32 made[] = {static_cast<u32>(publicKey), static_cast<u32>(privateKey)};
      rv = TakeCreated(connection, local, rv, 2, made, foreign);
      if (rv != CKR_OK) return rv;
      return reply.Finish(rv, reply.U32(publicKey) && reply.U32(privateKey));
    }
    case c::kWrapKey: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u32 wrappingKey = 0, key = 0, outSize = 0;
      u8* out = nullptr;
      const bool ok = mech() && u32item(&wrappingKey) && u32item(&key) && blob(&out, &outSize);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      if (const CK_RV refused = keyAccess(local, wrappingKey)) return refused;
      if (const CK_RV refused = keyAccess(local, key)) return refused;
      CK_ULONG produced = outSize;
      const CK_RV rv = VX_CALL(C_WrapKey, local, &mechanism, wrappingKey, key, out, &produced);
      return reply.Out(rv, out, produced, outSize);
    }
    case c::kUnwrapKey:
    case c::kDeriveKey: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u32 key = 0, wrappedLength = 0;
      u8* wrapped = nullptr;
      std::vector<CK_ATTRIBUTE> attributes;
      u32 count = 0;
      const bool ok = mech() && u32item(&key) &&
                      (callNumber == c::kDeriveKey || blob(&wrapped, &wrappedLength)) &&
                      view(&attributes, &count);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      const bool foreign = ForeignLogin(connection, local);
      if (const CK_RV refused = CheckObject(connection, local, key, foreign, CKR_KEY_HANDLE_INVALID))
        return refused;
      CK_OBJECT_HANDLE created = 0;
      CK_RV rv = callNumber == c::kDeriveKey
                     ? VX_CALL(C_DeriveKey, local, &mechanism, key, attributes.data(), count, &created)
                     : VX_CALL(C_UnwrapKey, local, &mechanism, key, wrapped, wrappedLength, attributes.data(),
                               count, &created);
      const u32 made[] = {static_cast<u32>(created)};
      rv = TakeCreated(connection, local, rv, 1, made, foreign);
      if (rv != CKR_OK) return rv;
      return reply.Finish(rv, reply.U32(created));
    }
    case c::kGenerateRandom: {
      u32 local = 0;
      if (!session(&local)) return invalidSession();
      u8* out = nullptr;
      u32 outSize = 0;
      const bool ok = blob(&out, &outSize) && (out || outSize == 0);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      const CK_RV rv = VX_CALL(C_GenerateRandom, local, out, outSize);
      if (rv != CKR_OK) return rv;
      return reply.Finish(rv, reply.Blob(out, outSize));
    }
    case c::kWaitForSlotEvent: {
      u32 flags = 0;
      const bool ok = u32item(&flags);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      // Only polls cross: a blocking wait would hold the connection.
      CK_SLOT_ID slot = 0;
      const CK_RV rv = VX_CALL(C_WaitForSlotEvent, flags | CKF_DONT_BLOCK, &slot, nullptr);
      if (rv != CKR_OK) return rv;
      return reply.Finish(rv, reply.U32(slot));
    }
    case c::kHasNewEvent: {
      u32 value = 0;
      const bool ok = u32item(&value);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      const CK_RV rv = VX_CALL(C_HasNewEvent, &value);
      return reply.Finish(rv, reply.U32(value));
    }
    case c::kSetTokenTimeout: {
      u32 slot = 0, value = 0;
      const bool ok = u32item(&slot) && u32item(&value);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      return VX_CALL(C_SetTokenTimeout, slot, value);
    }
    case c::kSetVariable:
    case c::kApplicationTrace: {
      char *first = nullptr, *second = nullptr;
      const bool ok = GetAnsiRef(&first, a, n) && GetAnsiRef(&second, a, n) && first;
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      return callNumber == c::kSetVariable ? VX_CALL(C_SetVariable, first, second)
                                           : VX_CALL(C_ApplicationTrace, first, second);
    }
    case c::kGetVariable: {
      char* name = nullptr;
      const bool ok = GetAnsiRef(&name, a, n) && name;
      if (!ok) {
        *replyLength = 0;
        return CKR_FUNCTION_FAILED;
      }
      // The name lies in the frame the reply overwrites.
      char* copy = StrDuplicate(name);
      CReply reply(this, items, replyLength);
      const u32 size = reply.Capacity() > kItemHeadSize ? reply.Capacity() - kItemHeadSize : 0;
      char* value = size && copy ? static_cast<char*>(std::calloc(1, size)) : nullptr;
      if (!value) {
        std::free(copy);
        return CKR_FUNCTION_FAILED;
      }
      CK_RV rv = VX_CALL(C_GetVariable, copy, value, size);
      if (rv == CKR_OK) rv = reply.Finish(rv, reply.Text(value));
      SecureWipe(value, size);
      std::free(value);
      std::free(copy);
      return rv;
    }
    case c::kPingPong: {
      u8* block = nullptr;
      u32 size = 0;
      const bool ok = blob(&block, &size);
      CReply reply(this, items, replyLength);
      if (!ok) return CKR_FUNCTION_FAILED;
      CK_ULONG produced = size;
      const CK_RV rv = VX_CALL(PingPong, block, &produced);
      return reply.Out(rv, block, produced, size);
    }
    case c::kSetTraceCallback: {
      CReply reply(this, items, replyLength);
      return CKR_GENERAL_ERROR;
    }
    default: {
      CReply reply(this, items, replyLength);
      return CKR_FUNCTION_FAILED;
    }
  }
}

#include "pkcs11/StoreSession.h"

#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/Session.h"

namespace {

constexpr u32 kSlotTextLimit = 246;
constexpr u32 kDeletedTextLimit = 235;

bool DetailTracing() {
  ProcessContext* context = ContextGet();
  return context != nullptr && TraceIsMessageOn();
}

u32 MaxActiveSetting() {
  ProcessContext* context = ContextGet();
  return context != nullptr ? context->settings.pkcs11MaxActive : 0;
}

}  // namespace

CStoreSession::~CStoreSession() { RemoveAll(true); }

bool CStoreSession::AllocateHandle(u32* handle) {
  if (CStore::AllocateHandle(handle)) return true;
  if (PurgeDeleted(false) > 0 && CStore::AllocateHandle(handle)) return true;
  return PurgeDeleted(true) > 0 && CStore::AllocateHandle(handle);
}

void CStoreSession::DestroyObject(void* object) { delete static_cast<CSession*>(object); }

u32 CStoreSession::AddSession(CSession* session, u32* handle) {
  if (session == nullptr) return CKR_FUNCTION_FAILED;
  std::lock_guard<CRecursiveSpinMutex> guard(lock_);
  const u32 maxActive = MaxActiveSetting();
  if (maxActive != 0 && liveCount_ > maxActive && DetailTracing()) {
    for (u32 i = 0; i < capacity_; ++i) {
      const Entry& entry = entries_[i];
      if (entry.handle == 0) continue;
      TraceMessage("Store - Session handle %u (0x%.8X deleted %s)", entry.handle, entry.access,
                   entry.deleted ? "YES" : "NO");
    }
  }
  u32 added = 0;
  const u32 rv = Add(session, &added);
  if (rv == 0) session->SetHandle(added);
  if (handle != nullptr) *handle = rv == 0 ? added : 0;
  return rv;
}

u32 CStoreSession::RemoveSlotSessions(u32 slotId) {
  std::lock_guard<CRecursiveSpinMutex> guard(lock_);
  u32 removed = 0;
  u32 handle = 0;
  // Each removal may destroy a session, so the walk starts over after it.
  while (CSession* session = static_cast<CSession*>(Next(&handle))) {
    if (session->GetSlotId() != slotId) continue;
    RemoveObject(session);
    ++removed;
    handle = 0;
  }
  if (removed > 0) TraceMessage("StoreSession - Removed %u sessions", removed);
  return 0;
}

bool CStoreSession::NextSession(u32* handle, CSession** session) {
  *session = static_cast<CSession*>(Next(handle));
  return *session != nullptr;
}

CSession* CStoreSession::AcquireSession(u32 handle) {
  void* object = nullptr;
  return Acquire(handle, &object) ? static_cast<CSession*>(object) : nullptr;
}

u32 CStoreSession::DumpSessions() {
  std::vector<CK_SLOT_ID> slots(256);
  u32 slotCount = static_cast<u32>(slots.size());
  if (CryptoKiGet()->GetSlotList(true, slots.data(), &slotCount) != CKR_OK) slotCount = 0;
  slots.resize(slotCount);
  std::vector<std::string> texts(slotCount);
  std::vector<u32> counts(slotCount, 0);
  std::vector<bool> cut(slotCount, false);
  std::lock_guard<CRecursiveSpinMutex> guard(lock_);
  u32 total = 0;
  u32 unknown = 0;
  u32 withHandle = 0;
  for (u32 i = 0; i < capacity_; ++i) {
    const Entry& entry = entries_[i];
    if (entry.handle != 0) ++withHandle;
    if (entry.object == nullptr || entry.deleted) continue;
    const u32 slotId = static_cast<CSession*>(entry.object)->GetSlotId();
    ++total;
    u32 index = 0;
    while (index < slotCount && slots[index] != slotId) ++index;
    if (index == slotCount) {
      TraceMessage("SessionStore - Unknown session %u slot %u", entry.handle, slotId);
      ++unknown;
      continue;
    }
    ++counts[index];
    std::string& text = texts[index];
    if (text.size() < kSlotTextLimit) {
      if (!text.empty()) text += ' ';
      text += std::to_string(entry.handle);
    } else if (!cut[index]) {
      text += "...";
      cut[index] = true;
    }
  }
  for (u32 index = 0; index < slotCount; ++index) {
    TraceMessage("SessionStore - Slot %u has %u sessions (%s)", slots[index], counts[index],
                 texts[index].empty() ? "-" : texts[index].c_str());
  }
  TraceMessage("SessionStore - Total %u sessions (%u unknown)", total, unknown);
  if (DetailTracing() && total != withHandle) {
    for (u32 i = 0; i < capacity_; ++i) {
      const Entry& entry = entries_[i];
      if (entry.handle == 0) continue;
      TraceMessage("Store - Session handle %u (access %u deleted %s)", entry.handle, entry.access,
                   entry.deleted ? "YES" : "NO");
    }
  }
  return total;
}

u32 CStoreSession::DumpDeletedSessions() {
  std::lock_guard<CRecursiveSpinMutex> guard(lock_);
  std::string text;
  u32 count = 0;
  bool cut = false;
  for (u32 i = 0; i < capacity_; ++i) {
    const Entry& entry = entries_[i];
    if (entry.object == nullptr || !entry.deleted) continue;
    ++count;
    if (cut) continue;
    if (text.size() >= kDeletedTextLimit) {
      text += "...";
      cut = true;
      continue;
    }
    if (!text.empty()) text += ' ';
    text += std::to_string(entry.handle) + ":" + std::to_string(entry.access);
  }
  TraceMessage("SessionStore - Total %u deleted sessions (%s)", count, text.empty() ? "-" : text.c_str());
  return count;
}

u32 CStoreSession::DumpAll() { return DumpSessions() + DumpDeletedSessions(); }

#include "winprov/csp/CspHandleStore.h"

#include "core/Context.h"
#include "core/GlobalLockTable.h"
#include "core/Trace.h"

namespace {

constexpr u32 kCspTablesLock = 3;
constexpr u32 kDefaultMaxSessions = 256;
constexpr u32 kMaxSessionsWithoutContext = 255;

}  // namespace

u32 CspMaxSessions() {
  const ProcessContext* ctx = ContextGet();
  if (!ctx) return kMaxSessionsWithoutContext;
  return ctx->settings.pkcs11MaxSessions ? ctx->settings.pkcs11MaxSessions : kDefaultMaxSessions;
}

bool CCspHandleStore::SetRange() {
  IndexLock lock(kCspTablesLock);
  if (ranged_ && GetCount() != 0) return true;
  ranged_ = Initialize(firstHandle_, firstHandle_ + CspMaxSessions()) == 0;
  return ranged_;
}

bool CCspHandleStore::EnsureRange() {
  IndexLock lock(kCspTablesLock);
  return ranged_ || SetRange();
}

std::vector<u32> CCspHandleStore::Handles() {
  std::vector<u32> handles;
  if (!ranged_) return handles;
  for (u32 handle = NextHandle(0); handle != 0; handle = NextHandle(handle)) handles.push_back(handle);
  return handles;
}

void* CCspHandleStore::Find(u32 handle) {
  void* record = nullptr;
  if (!ranged_ || !Acquire(handle, &record)) return nullptr;
  Release(handle);
  return record;
}

bool CCspHandleStore::AddRecord(void* record, u32* handle, const char* line) {
  if (!record || !EnsureRange() || Add(record, handle) != 0) return false;
  TraceMessage(line, *handle);
  return true;
}

void* CCspHandleStore::GetRecord(u32 handle, const char* line) {
  void* record = Find(handle);
  if (record) TraceMessage(line, handle);
  return record;
}

void CCspHandleStore::RemoveRecord(u32 handle, const char* line) {
  TraceMessage(line, handle);
  Remove(handle);
}

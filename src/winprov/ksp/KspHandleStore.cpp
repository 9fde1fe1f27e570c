#include "winprov/ksp/KspHandleStore.h"

#include <new>
#include <vector>

#include "core/Context.h"
#include "core/GlobalLockTable.h"
#include "core/Trace.h"
#include "winprov/ksp/KspProviderOps.h"

namespace {

constexpr u32 kKspCallLock = 4;

CKspHandleStore* Table() {
  ProcessContext* ctx = ContextGet();
  return ctx ? static_cast<CKspHandleStore*>(ctx->kspHandles) : nullptr;
}

}  // namespace

CKspHandleStore::~CKspHandleStore() { RemoveAll(true); }

void CKspHandleStore::RemoveAll(bool force) {
  // The handles are read first: freeing a provider removes its own handle
  // and those of its keys.
  std::vector<u32> providers;
  for (u32 handle = NextHandle(0); handle != 0; handle = NextHandle(handle)) {
    void* object = nullptr;
    if (!Acquire(handle, &object)) continue;
    if (static_cast<KspHandleEntry*>(object)->kind == kKspProviderKind) providers.push_back(handle);
    Release(handle);
  }
  for (u32 handle : providers) {
    TraceMessage("KSP - Auto release of provider context 0x%.8X", handle);
    kspop::FreeProvider(handle);
  }
  CStore::RemoveAll(force);
}

void CKspHandleStore::DestroyObject(void* object) { delete static_cast<KspHandleEntry*>(object); }

bool KspCreateHandles(u32 maxContext) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  if (ctx->kspHandles) return true;
  auto* table = new (std::nothrow) CKspHandleStore;
  if (!table) return false;
  if (table->Initialize(kKspFirstHandle, kKspFirstHandle + maxContext) != 0) {
    delete table;
    return false;
  }
  ctx->kspHandles = table;
  return true;
}

bool KspNewHandle(u32 kind, void* context, u32* handle) {
  *handle = 0;
  CKspHandleStore* table = Table();
  if (!table) return false;
  auto* entry = new (std::nothrow) KspHandleEntry{kind, context, 0};
  if (!entry) return false;
  u32 given = 0;
  if (table->Add(entry, &given) != 0) {
    delete entry;
    return false;
  }
  entry->handle = given;
  *handle = given;
  TraceMessage("KSP - New handle 0x%.8X (type %u)", given, kind);
  return given != 0;
}

void* KspLookupHandle(uintptr_t handle, u32 kind) {
  CKspHandleStore* table = Table();
  void* object = nullptr;
  const u32 value = static_cast<u32>(handle);
  if (!table || handle > 0xFFFFFFFFu || !table->Acquire(value, &object)) {
    TraceMessage("KSP - Bad handle 0x%.8X (missing)", value);
    return nullptr;
  }
  const KspHandleEntry entry = *static_cast<KspHandleEntry*>(object);
  table->Release(value);
  if (entry.kind != kind) {
    TraceMessage("KSP - Bad handle 0x%.8X (type %u not %u)", value, entry.kind, kind);
    return nullptr;
  }
  return entry.context;
}

void KspRemoveHandle(u32 handle) {
  TraceMessage("KSP - Remove handle 0x%.8X", handle);
  if (CKspHandleStore* table = Table()) table->Remove(handle);
}

void KspReleaseHandles() {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->kspHandles) return;
  IndexLock lock(kKspCallLock);
  // The table stays reachable while it frees the providers, whose release
  // removes their handles from it.
  delete static_cast<CKspHandleStore*>(ctx->kspHandles);
  ctx->kspHandles = nullptr;
}

u32 KspHandleCount() {
  CKspHandleStore* table = Table();
  return table ? table->GetCount() : 0;
}

#include "winprov/csp/CspHashStore.h"

#include <new>

#include "core/Memory.h"
#include "core/Trace.h"
#include "winprov/csp/CspHandleTables.h"

CCspHashStore::~CCspHashStore() { RemoveAll(true); }

void CCspHashStore::DestroyObject(void* object) {
  auto* hash = static_cast<CspHash*>(object);
  if (!hash) return;
  // The state may hold a key reference and digest material.
  SecureWipe(&hash->state, sizeof hash->state);
  delete hash;
}

CspHash* CspNewHash(u64 context, u32* handle) {
  if (handle) *handle = 0;
  CCspHashStore& table = CspHashTable();
  if (!table.EnsureRange()) return nullptr;
  auto* hash = new (std::nothrow) CspHash;
  if (!hash) return nullptr;
  hash->context = context;
  if (table.Add(hash, &hash->handle) != 0) {
    delete hash;
    return nullptr;
  }
  TraceMessage("CSP - New hash handle 0x%.8X", hash->handle);
  if (handle) *handle = hash->handle;
  return hash;
}

CspHash* CspGetHash(u32 handle) {
  auto* hash = static_cast<CspHash*>(CspHashTable().Find(handle));
  if (hash) TraceMessage("CSP - Get hash handle 0x%.8X", handle);
  return hash;
}

void CspDeleteHash(CspHash* hash) {
  if (!hash) return;
  TraceMessage("CSP - Delete hash handle 0x%.8X", hash->handle);
  CspHashTable().Remove(hash->handle);
}

#include "winprov/csp/CspHashStore.h"

#include <new>

#include "core/Memory.h"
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
  auto* hash = new (std::nothrow) CspHash;
  if (!hash) return nullptr;
  hash->context = context;
  if (!CspHashTable().AddRecord(hash, &hash->handle, "CSP - New hash handle 0x%.8X")) {
    delete hash;
    return nullptr;
  }
  if (handle) *handle = hash->handle;
  return hash;
}

CspHash* CspGetHash(u32 handle) {
  return static_cast<CspHash*>(CspHashTable().GetRecord(handle, "CSP - Get hash handle 0x%.8X"));
}

void CspDeleteHash(CspHash* hash) {
  if (hash) CspHashTable().RemoveRecord(hash->handle, "CSP - Delete hash handle 0x%.8X");
}

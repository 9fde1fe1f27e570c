#include "winprov/csp/CspKeyStore.h"

#include <new>

#include "core/Memory.h"
#include "core/Trace.h"
#include "winprov/csp/CspHandleTables.h"

CCspKeyStore::~CCspKeyStore() { RemoveAll(true); }

void CCspKeyStore::DestroyObject(void* object) {
  auto* key = static_cast<CspKey*>(object);
  if (!key) return;
  SecureWipe(key->iv, sizeof key->iv);
  delete key;
}

CspKey* CspNewKey(u64 context, u32 keySpec, u32* handle) {
  if (handle) *handle = 0;
  CCspKeyStore& table = CspKeyTable();
  if (!table.EnsureRange()) return nullptr;
  auto* key = new (std::nothrow) CspKey;
  if (!key) return nullptr;
  key->context = context;
  key->keySpec = keySpec;
  if (table.Add(key, &key->handle) != 0) {
    delete key;
    return nullptr;
  }
  TraceMessage("CSP - New key handle 0x%.8X", key->handle);
  if (handle) *handle = key->handle;
  return key;
}

CspKey* CspGetKey(u32 handle) {
  auto* key = static_cast<CspKey*>(CspKeyTable().Find(handle));
  if (key) TraceMessage("CSP - Get key handle 0x%.8X", handle);
  return key;
}

void CspDeleteKey(CspKey* key) {
  if (!key) return;
  TraceMessage("CSP - Delete key handle 0x%.8X", key->handle);
  CspKeyTable().Remove(key->handle);
}

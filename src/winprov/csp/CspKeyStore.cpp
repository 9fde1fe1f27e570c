/*
 * Creates key records and pairs them with handles in the shared key table. A record belongs to
 * CspNewKey until the table has accepted it.
 */
#include "winprov/csp/CspKeyStore.h"

#include <new>

#include "core/Memory.h"
#include "winprov/csp/CspHandleTables.h"

// Called here because a virtual call from the base destructor would no longer reach this class's
// DestroyObject.
CCspKeyStore::~CCspKeyStore() { RemoveAll(true); }

void CCspKeyStore::DestroyObject(void* object) {
  auto* key = static_cast<CspKey*>(object);
  if (!key) return;
  SecureWipe(key->iv, sizeof key->iv);
  delete key;
}

CspKey* CspNewKey(u64 context, u32 keySpec, u32* handle) {
  if (handle) *handle = 0;
  auto* key = new (std::nothrow) CspKey;
  if (!key) return nullptr;
  key->context = context;
  key->keySpec = keySpec;
  if (!CspKeyTable().AddRecord(key, &key->handle, "CSP - New key handle 0x%.8X")) {
    delete key;
    return nullptr;
  }
  if (handle) *handle = key->handle;
  return key;
}

CspKey* CspGetKey(u32 handle) {
  return static_cast<CspKey*>(CspKeyTable().GetRecord(handle, "CSP - Get key handle 0x%.8X"));
}

// Compares the record's own session field, which is 0 for a key living in the context's session.
bool CspKeyUsesSession(u64 context, u32 session) {
  CCspKeyStore& table = CspKeyTable();
  for (u32 handle : table.Handles()) {
    const auto* key = static_cast<const CspKey*>(table.Find(handle));
    if (key && key->context == context && key->session == session) return true;
  }
  return false;
}

void CspDeleteKey(CspKey* key) {
  if (key) CspKeyTable().RemoveRecord(key->handle, "CSP - Delete key handle 0x%.8X");
}

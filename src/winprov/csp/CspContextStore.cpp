#include "winprov/csp/CspContextStore.h"

#include <atomic>
#include <new>

#include "core/GlobalLockTable.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/OsKernelObject.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspHandleTables.h"
#include "winprov/csp/CspHashStore.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspProvParams.h"

namespace {

constexpr u32 kCspTablesLock = 3;

std::atomic<const CspPkcs11Calls*> g_pkcs11Calls{nullptr};

// Deletes every record of the table made under the context; the caller
// holds global lock 3. The whole table is walked: it holds MaxSessions + 1
// handles.
template <typename Record, typename Delete>
void DeleteRecordsOf(CCspHandleStore& table, u64 context, const char* line, Delete remove) {
  for (u32 handle : table.Handles()) {
    auto* record = static_cast<Record*>(table.Find(handle));
    if (!record || record->context != context) continue;
    TraceMessage(line, handle);
    remove(record);
  }
}

// Gives back one use; the caller holds global lock 3. The provider is
// reached only while it is registered: at the end of the process it may be
// gone before this table.
bool ReleaseUse(CCspContextStore& table, bool providerAlive) {
  if (table.pkcs11Uses == 0) return false;
  const CspPkcs11Calls* calls = g_pkcs11Calls.load();
  if (table.pkcs11Uses == 1 && calls && calls->finalize && providerAlive) calls->finalize();
  --table.pkcs11Uses;
  if (table.tokenListUsers > 0) {
    --table.tokenListUsers;
    if (providerAlive) TokenListRelease(nullptr);
  }
  return true;
}

}  // namespace

CCspContextStore::~CCspContextStore() {
  for (u32 handle : Handles()) {
    if (CspContext* context = static_cast<CspContext*>(Find(handle))) CspDeleteContext(context);
  }
  RemoveAll(true);
  const bool alive = HelperPkcs11IsWrapperInitialized();
  while (ReleaseUse(*this, alive)) {
  }
}

void CCspContextStore::DestroyObject(void* object) {
  auto* context = static_cast<CspContext*>(object);
  if (!context) return;
  if (context->eventHandle) OsCloseHandle(context->eventHandle);
  context->eventHandle = nullptr;
  // Removed from the table by other means than its deletion: its hashes
  // and keys go now.
  CspDeleteContext(context);
  CspFreeContext(context);
}

bool CspAddContext(CspContext* context, u32* handle) {
  if (handle) *handle = 0;
  if (!context) return false;
  IndexLock lock(kCspTablesLock);
  CCspContextStore& table = CspContextTable();
  if (!table.EnsureRange() || table.Add(context, &context->handle) != 0) return false;
  if (handle) *handle = context->handle;
  return true;
}

CspContext* CspFindContext(u32 handle) { return static_cast<CspContext*>(CspContextTable().Find(handle)); }

void CspDeleteContext(CspContext* context) {
  if (!context || context->handle == 0) return;
  const u32 handle = context->handle;
  context->handle = 0;
  {
    IndexLock lock(kCspTablesLock);
    DeleteRecordsOf<CspHash>(CspHashTable(), handle, "CSP - Auto release of hash context 0x%.8X",
                             CspDeleteHash);
    DeleteRecordsOf<CspKey>(CspKeyTable(), handle, "CSP - Auto release of key context 0x%.8X", CspDeleteKey);
    TraceMessage("CSP - Context 0x%.8X deleted", handle);
  }
  // Outside lock 3: the table destroys the record under its own lock, and
  // the lock order is lock 3 before a table's lock.
  CspContextTable().Remove(handle);
}

void CspFreeContext(CspContext* context) {
  if (!context) return;
  if (context->eventHandle) OsCloseHandle(context->eventHandle);
  CspReleaseSystemProvider(context);
  // The key caches may share the context's session or each other's.
  const u32 own = context->session;
  const u32 exchange = context->exchangeCache.session;
  const u32 signature = context->signatureCache.session;
  if (exchange && exchange != own) HelperPkcs11CloseSession(exchange);
  if (signature && signature != own && signature != exchange) HelperPkcs11CloseSession(signature);
  if (own) HelperPkcs11CloseSession(own);
  for (u32 session : context->keySessions) HelperPkcs11CloseSession(session);
  CertListFree(context->certificate);
  delete context;
}

void CspRegisterPkcs11Calls(const CspPkcs11Calls* calls) { g_pkcs11Calls.store(calls); }

bool CspPkcs11Acquire(const char* containerName) {
  (void)containerName;
  // The settings are built before lock 3 is held here: the token list asks
  // for them under its own lock, which this takes below.
  const bool enabled = CspIsEnabled();
  IndexLock lock(kCspTablesLock);
  CCspContextStore& table = CspContextTable();
  bool listed = false;
  if (enabled) {
    listed = TokenListOpen(0, nullptr, nullptr);
    if (!listed) {
      // The token list counts the user also when it could not open.
      TokenListRelease(nullptr);
      TraceMessage("CSP - Unable to load PKCS11");
      return false;
    }
  }
  if (table.pkcs11Uses == 0) {
    const CspPkcs11Calls* calls = g_pkcs11Calls.load();
    if (!calls || !calls->initialize || calls->initialize() != CKR_OK) {
      // Counted as a use, a failed start would never be tried again.
      if (listed) TokenListRelease(nullptr);
      TraceMessage("CSP - Unable to load PKCS11");
      return false;
    }
    const CspSettings* settings = CspGetSettings();
    if (settings && settings->keepConnected) {
      ++table.pkcs11Uses;
      TraceMessage("CSP - Keep connected active (will not release PKCS11)");
    }
  }
  ++table.pkcs11Uses;
  if (listed) ++table.tokenListUsers;
  return true;
}

bool CspPkcs11Release(const char* containerName) {
  (void)containerName;
  IndexLock lock(kCspTablesLock);
  return ReleaseUse(CspContextTable(), true);
}

u32 CspPkcs11UseCount() {
  IndexLock lock(kCspTablesLock);
  return CspContextTable().pkcs11Uses;
}

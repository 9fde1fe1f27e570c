#include "browser/CredentialProviderFactory.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/Context.h"
#include "core/Trace.h"
#include "logon/QISearch.h"
#include "platform/ComDispatch.h"

namespace {

std::atomic<u32> g_globalReferences{0};
std::atomic<CredentialProviderCreate> g_createProvider{nullptr};
std::atomic<CredentialProviderCreate> g_createFilter{nullptr};

bool TraceReferences() {
  const ProcessContext* ctx = ContextGet();
  return ctx && (ctx->settings.referenceCountMode & 1) != 0;
}

}  // namespace

void CredentialProviderSetCreators(CredentialProviderCreate provider, CredentialProviderCreate filter) {
  g_createProvider.store(provider);
  g_createFilter.store(filter);
}

CCredentialProviderFactory::CCredentialProviderFactory(u32 instanceType) : instanceType_(instanceType) {}

i32 CCredentialProviderFactory::QueryInterface(const GUID* iid, void** object) {
  static const WinQiTab kTable[] = {
      {&kIidUnknown, 0},
      {&kIidClassFactory, 0},
      {nullptr, 0},
  };
  return CallQISearch(static_cast<WinClassFactory*>(this), kTable, iid, object);
}

u32 CCredentialProviderFactory::AddRef() {
  const u32 count = ++references_;
  if (TraceReferences()) TraceMessage("CredentialProviderFactory - Local reference count increase (%u)", count);
  return count;
}

u32 CCredentialProviderFactory::Release() {
  if (references_ == 0) return 0;
  const u32 count = --references_;
  if (TraceReferences()) TraceMessage("CredentialProviderFactory - Local reference count decrease (%u)", count);
  if (count == 0) delete this;
  return count;
}

i32 CCredentialProviderFactory::CreateInstance(WinUnknown* outer, const GUID* iid, void** object) {
  if (!object) return kComPointer;
  *object = nullptr;
  if (outer) return kComNoAggregation;
  const bool filter = iid && std::memcmp(iid, &kIidCredentialProviderFilter, sizeof(GUID)) == 0;
  const CredentialProviderCreate create = filter ? g_createFilter.load() : g_createProvider.load();
  if (!create) return kComClassNotAvailable;
  return create(instanceType_, iid, object);
}

i32 CCredentialProviderFactory::LockServer(i32) { return kComOk; }

i32 CreateCredentialProviderClassObject(const GUID* clsid, const GUID* iid, void** object) {
  if (!object) return kComUnexpected;
  *object = nullptr;
  if (!IsCredentialProviderClsid(clsid)) return kComClassNotAvailable;
  auto* factory = new (std::nothrow) CCredentialProviderFactory(kCredentialProviderStandardInstance);
  if (!factory) return kComOutOfMemory;
  const i32 rv = factory->QueryInterface(iid, object);
  factory->Release();
  return rv;
}

void CredentialProviderGlobalAddRef(const char* objectName) {
  const u32 count = g_globalReferences.fetch_add(1) + 1;
  if (TraceReferences())
    TraceMessage("CredentialProvider - Global reference '%s' increase (%u)", objectName ? objectName : "", count);
}

void CredentialProviderGlobalRelease(const char* objectName) {
  u32 count = g_globalReferences.load();
  // Never below 0, even for an unbalanced release.
  while (count > 0 && !g_globalReferences.compare_exchange_weak(count, count - 1)) {
  }
  const u32 left = count > 0 ? count - 1 : 0;
  if (TraceReferences())
    TraceMessage("CredentialProvider - Global reference '%s' decrease (%u)", objectName ? objectName : "", left);
}

u32 CredentialProviderGlobalCount() { return g_globalReferences.load(); }

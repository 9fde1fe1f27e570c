/*
 * Hands out COM class objects that create credential providers or their filters.
 * CreateCredentialProviderClassObject checks the class id and makes a factory; CreateInstance then
 * picks one of two creation hooks by the requested interface id and forwards the call. The hooks
 * are process-wide, so replacing them also affects factories that already exist.
 */
#include "browser/CredentialProviderFactory.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/Context.h"
#include "core/Trace.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialProviderFilter.h"
#include "logon/QISearch.h"
#include "platform/ComDispatch.h"

namespace {

std::atomic<CredentialProviderCreate> g_createProvider{CreateCredentialProvider};
std::atomic<CredentialProviderCreate> g_createFilter{CreateCredentialProviderFilter};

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
  if (CredentialTraceReferences()) TraceMessage("CredentialProviderFactory - Local reference count increase (%u)", count);
  return count;
}

u32 CCredentialProviderFactory::Release() {
  if (references_ == 0) return 0;
  const u32 count = --references_;
  if (CredentialTraceReferences()) TraceMessage("CredentialProviderFactory - Local reference count decrease (%u)", count);
  if (count == 0) delete this;
  return count;
}

i32 CCredentialProviderFactory::CreateInstance(WinUnknown* outer, const GUID* iid, void** object) {
  if (!object) return kComPointer;
  *object = nullptr;
  if (outer) return kComNoAggregation;
  // A null interface id counts as no filter and goes on to the provider hook.
  const bool filter = iid && std::memcmp(iid, &kIidCredentialProviderFilter, sizeof(GUID)) == 0;
  // Loaded once into a local, so the pointer tested below is the one called, even if the hooks
  // change meanwhile.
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
  // Gives back the reference the factory was born with. After a successful query the caller's own
  // reference keeps it alive; after a failed one this was the last and the factory deletes itself.
  factory->Release();
  return rv;
}

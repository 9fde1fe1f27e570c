/*
 * Creates the context-menu handler for COM by way of a class factory. ShellExtensionClassObject
 * makes a factory for the one known class, and its CreateInstance makes the handlers. Factories
 * count themselves in a shared atomic counter from constructor to destructor, and
 * ShellExtensionCount turns that counter into the answer for unloading.
 */
#include "agent/shellext/ShellExtensionFactory.h"

#include <atomic>
#include <cstring>
#include <new>

#include "agent/shellext/ShellExtension.h"
#include "core/Trace.h"
#include "logon/QISearch.h"

namespace {

// The living factories: while there are any, the library stays loaded.
std::atomic<u32> g_factories{0};

}  // namespace

CShellExtensionFactory::CShellExtensionFactory() { ++g_factories; }

CShellExtensionFactory::~CShellExtensionFactory() { --g_factories; }

i32 CShellExtensionFactory::QueryInterface(const GUID* iid, void** object) {
  const WinQiTab table[] = {{&kIidClassFactory, 0}, {nullptr, 0}};
  return CallQISearch(this, table, iid, object);
}

u32 CShellExtensionFactory::AddRef() { return ++references_; }

u32 CShellExtensionFactory::Release() {
  const u32 left = --references_;
  if (left == 0) delete this;
  return left;
}

i32 CShellExtensionFactory::CreateInstance(WinUnknown* outer, const GUID* iid, void** object) {
  // Cleared before the early returns, so the caller never sees a stale pointer on failure.
  if (object) *object = nullptr;
  if (outer) return kComNoAggregation;
  auto* handler = new (std::nothrow) CShellExtension;
  if (!handler) return kComOutOfMemory;
  const i32 result = handler->QueryInterface(iid, object);
  // Drops the reference the object was born with. After a successful query the count goes 1, 2, 1
  // and the caller holds the last one; after a failed query it reaches 0 and the handler deletes
  // itself.
  handler->Release();
  return result;
}

i32 CShellExtensionFactory::LockServer(i32) { return 0; }

i32 ShellExtensionClassObject(const GUID* clsid, const GUID* iid, void** object) {
  if (object) *object = nullptr;
  if (!clsid || std::memcmp(clsid, &kClsidShellExtension, sizeof(GUID)) != 0) return kComClassNotAvailable;
  auto* factory = new (std::nothrow) CShellExtensionFactory;
  if (!factory) return kComOutOfMemory;
  const i32 result = factory->QueryInterface(iid, object);
  factory->Release();
  return result;
}

u32 ShellExtensionCount() {
  // Read once, so the traced number and the answer agree.
  const u32 count = g_factories.load();
  if (count == 0) return 0;
  TraceMessage("ShellExtension - Reference count %u", count);
  return 1;
}

/*
 * Creates controls for COM clients and ties the module's lock count to its own life: one lock is
 * held from construction to destruction, and LockServer adds or drops others. Get and
 * CreateInstance work alike: the new object starts with one reference, is asked for the interface,
 * and then loses that first reference. After a successful query the caller's reference remains; a
 * factory whose query failed deletes itself.
 */
#include "browser/PluginCtlFactory.h"

#include <cstring>
#include <new>

#include "browser/ComServer.h"
#include "browser/PluginCtl.h"

CPluginCtlFactory::CPluginCtlFactory() { ComModuleLock(); }

CPluginCtlFactory::~CPluginCtlFactory() { ComModuleUnlock(); }

i32 CPluginCtlFactory::QueryInterface(const GUID* iid, void** object) {
  if (!object) return kComPointer;
  *object = nullptr;
  if (!iid || (std::memcmp(iid, &kIidUnknown, sizeof(GUID)) != 0 &&
               std::memcmp(iid, &kIidClassFactory, sizeof(GUID)) != 0))
    return kComNoInterface;
  AddRef();
  *object = static_cast<WinClassFactory*>(this);
  return kComOk;
}

u32 CPluginCtlFactory::AddRef() { return ++references_; }

u32 CPluginCtlFactory::Release() {
  const u32 left = --references_;
  if (left == 0) delete this;
  return left;
}

i32 CPluginCtlFactory::CreateInstance(WinUnknown* outer, const GUID* iid, void** object) {
  if (!object) return kComPointer;
  *object = nullptr;
  // The out pointer is already null here, so a refusal leaves nothing stale behind.
  if (outer) return kComNoAggregation;
  CPluginCtl* control = CPluginCtl::Create();
  if (!control) return kComOutOfMemory;
  const i32 rv = control->QueryInterface(iid, object);
  control->Release();
  return rv;
}

i32 CPluginCtlFactory::LockServer(i32 lock) {
  if (lock) {
    ComModuleLock();
  } else {
    ComModuleUnlock();
  }
  return kComOk;
}

i32 CPluginCtlFactory::Get(const GUID* iid, void** object) {
  auto* factory = new (std::nothrow) CPluginCtlFactory;
  if (!factory) return kComOutOfMemory;
  const i32 rv = factory->QueryInterface(iid, object);
  factory->Release();
  return rv;
}

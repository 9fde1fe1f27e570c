// The class object of the scriptable control: it creates controls, holds
// the module while it lives and counts LockServer in the module's locks.
#pragma once

#include <atomic>

#include "core/Types.h"
#include "platform/ComInterfaces.h"

class CPluginCtlFactory final : public WinClassFactory {
 public:
  CPluginCtlFactory();
  CPluginCtlFactory(const CPluginCtlFactory&) = delete;
  CPluginCtlFactory& operator=(const CPluginCtlFactory&) = delete;

  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;
  i32 CreateInstance(WinUnknown* outer, const GUID* iid, void** object) override;
  i32 LockServer(i32 lock) override;

  // A new factory asked for the interface.
  static i32 Get(const GUID* iid, void** object);

 private:
  ~CPluginCtlFactory();

  std::atomic<u32> references_{1};
};

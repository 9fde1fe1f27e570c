// The class factory of the shell extension, which the COM server entry hands
// out for the handler's class identifier. Each living factory keeps the
// library loaded.
#pragma once

#include "core/Types.h"
#include "platform/ComInterfaces.h"

class CShellExtensionFactory final : public WinClassFactory {
 public:
  CShellExtensionFactory();
  CShellExtensionFactory(const CShellExtensionFactory&) = delete;
  CShellExtensionFactory& operator=(const CShellExtensionFactory&) = delete;

  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;
  i32 CreateInstance(WinUnknown* outer, const GUID* iid, void** object) override;
  // S_OK without counting.
  i32 LockServer(i32 lock) override;

 private:
  ~CShellExtensionFactory();

  u32 references_ = 1;
};

// A new factory for exactly the handler's class identifier, asked for the
// interface; CLASS_E_CLASSNOTAVAILABLE for any other class.
i32 ShellExtensionClassObject(const GUID* clsid, const GUID* iid, void** object);
// 1 while factories live, else 0.
u32 ShellExtensionCount();

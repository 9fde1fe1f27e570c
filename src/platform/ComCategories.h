// The standard component categories manager of the COM stand-in: its
// ICatRegister writes "Component Categories\{catid}" (the description under
// the locale's hexadecimal name) and a class's "Implemented Categories" or
// "Required Categories" keys under HKCR, as Windows does.
#pragma once

#include "platform/ComDispatch.h"

class PlatformCategoryRegistrar final : public WinCatRegister {
 public:
  PlatformCategoryRegistrar() = default;
  PlatformCategoryRegistrar(const PlatformCategoryRegistrar&) = delete;
  PlatformCategoryRegistrar& operator=(const PlatformCategoryRegistrar&) = delete;

  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;
  i32 RegisterCategories(u32 count, const WinCategoryInfo* infos) override;
  i32 UnRegisterCategories(u32 count, const GUID* categories) override;
  i32 RegisterClassImplCategories(const GUID* clsid, u32 count, const GUID* categories) override;
  i32 UnRegisterClassImplCategories(const GUID* clsid, u32 count, const GUID* categories) override;
  i32 RegisterClassReqCategories(const GUID* clsid, u32 count, const GUID* categories) override;
  i32 UnRegisterClassReqCategories(const GUID* clsid, u32 count, const GUID* categories) override;

 private:
  ~PlatformCategoryRegistrar() = default;

  u32 references_ = 1;
};

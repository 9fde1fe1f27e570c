// The class factory of the credential provider and its filter. The objects
// come from the logon face through creation hooks (the logon face's own by
// default); while none is set the factory answers CLASS_E_CLASSNOTAVAILABLE
// for them.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonHelpers.h"
#include "platform/ComInterfaces.h"

constexpr GUID kIidCredentialProviderFilter = {
    0xA5DA53F9, 0xD475, 0x4080, {0xA1, 0x20, 0x91, 0x0C, 0x4A, 0x73, 0x98, 0x80}};
constexpr u32 kCredentialProviderStandardInstance = 1;

// Creates an object of the instance type for the interface: S_OK with a
// referenced interface, else the failure and a null out.
using CredentialProviderCreate = i32 (*)(u32 instanceType, const GUID* iid, void** object);
void CredentialProviderSetCreators(CredentialProviderCreate provider, CredentialProviderCreate filter);

class CCredentialProviderFactory final : public WinClassFactory {
 public:
  explicit CCredentialProviderFactory(u32 instanceType);
  CCredentialProviderFactory(const CCredentialProviderFactory&) = delete;
  CCredentialProviderFactory& operator=(const CCredentialProviderFactory&) = delete;

  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;
  i32 CreateInstance(WinUnknown* outer, const GUID* iid, void** object) override;
  i32 LockServer(i32 lock) override;

 private:
  ~CCredentialProviderFactory() = default;

  u32 references_ = 1;
  u32 instanceType_;
};

i32 CreateCredentialProviderClassObject(const GUID* clsid, const GUID* iid, void** object);

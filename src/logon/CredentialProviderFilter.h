// The credential provider filter: for every usage scenario LogonUI asks it
// which registered providers may show their tiles ("BlockGUID", and the
// provider's own family while block-self is set), and it may rewrite a
// remote desktop client's credential into a certificate logon for the own
// provider. Its decisions reach the provider through two flags of the
// process context.
//
// Log tag "CredentialProviderFilter"; reference traces use the name
// "CredProvFilter".
#pragma once

#include <atomic>
#include <mutex>

#include "core/Types.h"
#include "logon/CredentialProviderInterfaces.h"

// The UpdateRemote flags of [CredentialProvider].
constexpr u32 kUpdateRemoteEnable = 0x1;
constexpr u32 kUpdateRemoteBlockSelfHasAll = 0x40;
constexpr u32 kUpdateRemoteBlockSelfFailure = 0x80;

// How a remote credential's user and certificate are resolved: the flag
// word, the received texts (each replaceable: a new text freed with
// FreeCredentialStrings), true when a certificate was found. The matching
// code's resolution serves unless a test registers its own.
using RemoteCredentialResolver = bool (*)(u32 flags, char16_t** domain, char16_t** user, char16_t** card,
                                          char16_t** csp, char16_t** container, char16_t** reader,
                                          char16_t** pin);
void CredentialFilterRegisterResolver(RemoteCredentialResolver resolver);

class CCredentialProviderFilter final : public WinCredentialProviderFilter {
 public:
  explicit CCredentialProviderFilter(i32 kind);
  CCredentialProviderFilter(const CCredentialProviderFilter&) = delete;
  CCredentialProviderFilter& operator=(const CCredentialProviderFilter&) = delete;

  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;
  i32 Filter(u32 scenario, u32 flags, GUID* providers, i32* allow, u32 count) override;
  i32 UpdateRemoteCredential(const CredentialSerialization* in, CredentialSerialization* out) override;

  bool IsBlockedProvider(const GUID* clsid);

 private:
  ~CCredentialProviderFilter();
  static void LogRegisteredProviders(bool filters);

  std::mutex lock_;
  std::atomic<u32> references_{1};
  i32 kind_;
  char* blockGuid_ = nullptr;
  bool blockGuidRead_ = false;
};

i32 CreateCredentialProviderFilter(u32 kind, const GUID* iid, void** object);

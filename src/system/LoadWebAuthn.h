// The webauthn loader: credential creation for the tool's WebAuthn command.
// Linux has no webauthn library, so it is reported as not available and the
// method answers NTE_FAIL. Once unavailable it stays so for the process.
#pragma once

#include "core/Types.h"
#include "system/Load.h"

constexpr const char* kWebAuthNLibraryName = "webauthn";
constexpr i32 kWebAuthNFail = static_cast<i32>(0x80090020);  // NTE_FAIL

class CLoadWebAuthN : public CLoad {
 public:
  explicit CLoadWebAuthN(const char* library = kWebAuthNLibraryName);
  ~CLoadWebAuthN() override;

  // Both entries are mandatory.
  bool Resolve() override;
  void Unload() override;

  // The seven arguments pass unchanged; failure value NTE_FAIL.
  i32 WebAuthNAuthenticatorMakeCredential(void* window, const void* relyingParty, const void* user,
                                          const void* parameters, const void* clientData, const void* options,
                                          void** attestation);

 private:
  struct Table {
    i32 (*WebAuthNAuthenticatorMakeCredential)(void*, const void*, const void*, const void*, const void*,
                                               const void*, void**);
    void (*WebAuthNFreeCredentialAttestation)(void*);
  };
  Table table_{};
  char* library_ = nullptr;  // owned
  bool registered_ = false;
};

// The process-wide webauthn loader (built on first use); in neither list of
// ResetFailedLoads and ReleaseAllLoaders.
CLoadWebAuthN& LoadWebAuthN();

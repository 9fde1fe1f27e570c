// The webauthn loader.
#include "system/LoadWebAuthn.h"

#include <cstdlib>

#include "core/StringUtil.h"

namespace {

constexpr const char* kNames[] = {"WebAuthNAuthenticatorMakeCredential", "WebAuthNFreeCredentialAttestation"};
constexpr bool kMandatory[] = {true, true};

}  // namespace

CLoadWebAuthN::CLoadWebAuthN(const char* library)
    : library_(StrDuplicate(library ? library : kWebAuthNLibraryName)) {
  if (library_ && StrCompareNoCase(library_, kWebAuthNLibraryName) == 0) {
    LoadRegister(this, kWebAuthNLibraryName, false);
    registered_ = true;
  }
}

CLoadWebAuthN::~CLoadWebAuthN() {
  if (registered_) LoadUnregister(this);
  CLoadWebAuthN::Unload();
  std::free(library_);
}

bool CLoadWebAuthN::Resolve() { return library_ && ResolveTable(library_, kNames, &table_, kMandatory); }

void CLoadWebAuthN::Unload() { UnloadTable(&table_); }

i32 CLoadWebAuthN::WebAuthNAuthenticatorMakeCredential(void* window, const void* relyingParty,
                                                       const void* user, const void* parameters,
                                                       const void* clientData, const void* options,
                                                       void** attestation) {
  return Call(table_.WebAuthNAuthenticatorMakeCredential, kWebAuthNFail, window, relyingParty, user,
              parameters, clientData, options, attestation);
}

void CLoadWebAuthN::WebAuthNFreeCredentialAttestation(void* attestation) {
  CallScope scope(this);
  if (!scope.Entered() || table_.WebAuthNFreeCredentialAttestation == nullptr) return;
  try {
    table_.WebAuthNFreeCredentialAttestation(attestation);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}

CLoadWebAuthN& LoadWebAuthN() {
  static CLoadWebAuthN loader;
  return loader;
}

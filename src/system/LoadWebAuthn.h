// The webauthn loader: credential creation for the tool's WebAuthn command.
// Linux has no webauthn library: one is used only where a "Load" entry names
// it; otherwise it is not available and the method answers NTE_FAIL. Once
// unavailable it stays so for the process.
#pragma once

#include "core/Types.h"
#include "system/Load.h"

constexpr const char* kWebAuthNLibraryName = "webauthn";
constexpr i32 kWebAuthNFail = static_cast<i32>(0x80090020);  // NTE_FAIL

// The structures of the Windows WebAuthn API as the make-credential call
// takes and answers them (texts UTF-16, counts 32-bit, BOOL a 32-bit int).
struct WebAuthnRpEntity {
  u32 version;
  const char16_t* id;
  const char16_t* name;
  const char16_t* icon;
};
struct WebAuthnUserEntity {
  u32 version;
  u32 idLength;
  const u8* id;
  const char16_t* name;
  const char16_t* icon;
  const char16_t* displayName;
};
struct WebAuthnCoseParameter {
  u32 version;
  const char16_t* credentialType;
  i32 algorithm;
};
struct WebAuthnCoseParameters {
  u32 count;
  const WebAuthnCoseParameter* parameters;
};
struct WebAuthnClientData {
  u32 version;
  u32 jsonLength;
  const u8* json;
  const char16_t* hashAlgorithm;
};
struct WebAuthnExtension {
  const char16_t* identifier;
  u32 length;
  const void* value;
};
struct WebAuthnExtensions {
  u32 count;
  const WebAuthnExtension* extensions;
};
struct WebAuthnCredentials {
  u32 count;
  const void* credentials;
};
// Version 7 of the make-credential options.
struct WebAuthnMakeCredentialOptions {
  u32 version;
  u32 timeoutMilliseconds;
  WebAuthnCredentials credentialList;
  WebAuthnExtensions extensions;
  u32 authenticatorAttachment;
  i32 requireResidentKey;
  u32 userVerification;
  u32 attestationConveyance;
  u32 flags;
  const void* cancellationId;             // version 2
  const void* excludeCredentialList;      // version 3
  u32 enterpriseAttestation;              // version 4
  u32 largeBlobSupport;
  i32 preferResidentKey;
  i32 browserInPrivateMode;               // version 5
  i32 enablePrf;                          // version 6
  const void* linkedDevice;               // version 7
  u32 jsonExtLength;
  const u8* jsonExt;
};
// The answer, as far as its version 2.
struct WebAuthnCredentialAttestation {
  u32 version;
  const char16_t* formatType;
  u32 authenticatorDataLength;
  u8* authenticatorData;
  u32 attestationLength;
  u8* attestation;
  u32 attestationDecodeType;
  void* attestationDecode;
  u32 attestationObjectLength;
  u8* attestationObject;
  u32 credentialIdLength;
  u8* credentialId;
  WebAuthnExtensions extensions;  // version 2
};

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
  void WebAuthNFreeCredentialAttestation(void* attestation);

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

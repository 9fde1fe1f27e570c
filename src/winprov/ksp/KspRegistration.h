// The key storage provider's CNG registration, which setup writes and
// removes (the library copied under its image name into the system folder,
// with the aliases of the CryptoAPI providers it answers for), and the
// "-ksp" command of the administration entry: "check" the registration,
// "read" the provider's certificates, "move" them into the user's "MY"
// store or "remove" them from it. The sub-commands report through the log.
//
// Log tag "KSP".
#pragma once

#include <string>

#include "core/Types.h"

class CConfig;
struct CertListEntry;

// The file-name key, "ksp" and ".dll" (at most 15 characters).
std::string KspImageName();
// The image's path in the system folder; empty when it has none.
std::string KspImagePath();
bool KspIsInstalled();
// [KSP] "AliasList", else [CSP] "ProviderName": the ";" fields up to the
// first empty one, placeholders expanded, each a CryptoAPI provider that is
// installed. Null (count 0) when none is.
char16_t** KspAliasList(CConfig* configuration, u32* count);
void KspFreeAliasList(char16_t** aliases, u32 count);
// Setup's step: installing copies the library to the image path and
// registers the provider; uninstalling withdraws the registration and
// deletes the copy. True when the registration call succeeded.
bool KspRegister(bool install, CConfig* configuration);

void KspCheckRegistration();
// The provider's certificates into the user's "MY" store with their key
// provider data (those of this provider no longer listed go first).
u32 KspMoveCertificates();
// This provider's certificates of the user's "MY" store not in the keep
// list; a certificate of another provider always stays.
u32 KspRemoveCertificates(CertListEntry* keepList);
// "move", "remove", "check" or "read [-count N]"; anything else does nothing.
void KspAdminCommand(const char* text);
// Fills the "-ksp" word of the command dispatcher.
void KspRegisterCommand();

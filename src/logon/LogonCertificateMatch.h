// Finding the certificate a credential from outside names: by its provider
// and container (also a reader's "\\.\reader\" form and a container GUID
// with dashes), and the filter's log of such a credential.
#pragma once

#include "core/Types.h"

struct CertListEntry;

// The entry's provider and container match the given ones: both equal, or
// the entry's container has the thumbprint form (" (" at character 40) and
// the given container, dashes removed and cut before " (", is 32 or 40
// characters that start the entry's container (the provider is then not
// compared).
bool MatchContainerName(const CertListEntry* entry, const char* provider, const char* container);
// The entry a provider and container name: "\\.\reader\" picks that
// reader's last-used certificate of the provider, else its first one;
// "\\.\reader\name" compares name. Found: new UTF-16 copies (std::free) of
// the entry's provider, container and reader names and its key spec.
bool FindCertificateByContainer(const CertListEntry* list, const char16_t* provider, const char16_t* container,
                                char16_t** foundProvider, char16_t** foundContainer, char16_t** foundReader,
                                u32* keySpec);
// Frees (wiping them) and clears up to seven texts; null pointers are
// skipped.
void FreeCredentialStrings(char16_t** a, char16_t** b = nullptr, char16_t** c = nullptr, char16_t** d = nullptr,
                           char16_t** e = nullptr, char16_t** f = nullptr, char16_t** g = nullptr);
void LogFilterCredential(const char16_t* domain, const char16_t* user, const char16_t* card, const char16_t* csp,
                         const char16_t* container, const char16_t* reader, const char16_t* pin);

// The sources a certificate list is read from beyond the library's own
// tokens: a CryptoAPI provider through the advapi32 router, a key storage
// provider through the CNG router and an open certificate store. Each
// entry carries what becomes the key provider data of the certificate in a
// Windows store. A failing call skips its object, key, container or slot
// and the reader goes on; no reader reports more than fewer entries.
//
// Log tags "Helper" and "CSP". Lists returned are new and the caller's.
#pragma once

#include "core/Types.h"
#include "system/LoadCng.h"

struct CertListEntry;

// Registers the reader of every source kind with the token lists and the
// key storage provider as the providers' second choice for a token
// certificate. The library does at its start.
void CertListSourcesRegister();

// The reader behind CertListReadSource: without a name, kind 0x40 takes
// the key storage provider's, the other kinds [CSP] "ProviderName" and
// "ProviderType" (0x30 and 0x40 read nothing without one); a type of 0 is
// looked up in the provider registrations but for kind 0x40.
CertListEntry* CertListReadSourceWith(u32 kind, const char* providerName, u32 providerType, u32 slotFilter);
// The present tokens' X.509 certificates in slot and object order; a
// non-zero slot filter keeps the slots of its reader. Serial and flags of
// each entry's token are filled in.
CertListEntry* CertListReadPkcs11(const char* providerName, u32 providerType, u32 slotFilter);
// Each entry with a slot and no serial gets its token's serial, each one
// without flags its token's flags; what one token read gives serves the
// later entries of the same reader (serial) or slot (flags).
void CertListFillTokenIdentity(CertListEntry* list);

// The key storage provider's name when its settings exist and their
// "AllowCertificate" rule admits the certificate: CertificateProviderFor's
// second choice. A new text (std::free), or null.
char* CertificateKeyStorageProviderFor(const u8* der, u32 length);
// The name is the CryptoAPI provider's or the key storage provider's.
bool CapiIsOwnProvider(const char16_t* name);

// The CryptoAPI calls the provider reader makes (the router's, or a test's).
struct CertListCspCalls {
  i32 (*acquire)(uintptr_t* prov, const char* container, const char* provider, u32 type, u32 flags);
  i32 (*release)(uintptr_t prov, u32 flags);
  i32 (*getProvParam)(uintptr_t prov, u32 param, u8* data, u32* length, u32 flags);
  i32 (*getUserKey)(uintptr_t prov, u32 keySpec, uintptr_t* key);
  i32 (*getKeyParam)(uintptr_t key, u32 param, u8* data, u32* length, u32 flags);
  i32 (*destroyKey)(uintptr_t key);
};
// The key storage calls of the key storage reader.
struct CertListKspCalls {
  CngStatus (*open)(NCryptHandle* provider, const char16_t* name, u32 flags);
  CngStatus (*enumKeys)(NCryptHandle provider, const char16_t* scope, void** keyName, void** state,
                        u32 flags);
  CngStatus (*openKey)(NCryptHandle provider, NCryptHandle* key, const char16_t* name, u32 keySpec,
                       u32 flags);
  CngStatus (*getProperty)(NCryptHandle object, const char16_t* property, u8* output, u32 size, u32* result,
                           u32 flags);
  CngStatus (*freeBuffer)(void* buffer);
  CngStatus (*freeObject)(NCryptHandle object);
};
const CertListCspCalls& CertListRouterCspCalls();
const CertListKspCalls& CertListRouterKspCalls();

// A verify context of the provider, then by [CSP] "ReadInfoMode": 1 with
// the own provider its certificate buffer, 2 the certificates of every
// container's exchange and signature key, else its PP_USER_CERTSTORE.
CertListEntry* CertListReadCsp(const char* providerName, u32 providerType);
CertListEntry* CertListReadCspWith(const CertListCspCalls& calls, u32 readInfoMode, const char* providerName,
                                   u32 providerType);
// Each key's "SmartCardKeyCertificate" with the token data of its "Custom
// Key Info" in enumeration order; the key name is the container.
CertListEntry* CertListReadKsp(const char* providerName);
CertListEntry* CertListReadKspWith(const CertListKspCalls& calls, const char* providerName);
// The entry of one key's two property values (either may be absent);
// appended in front of the list. The key storage reader's parser.
CertListEntry* CertListAddKspKey(CertListEntry* list, const char* providerName, const char* keyName,
                                 const u8* certificate, u32 certificateLength, const u8* keyInfo,
                                 u32 keyInfoLength);
// A provider's certificate with neither slot nor key id.
CertListEntry* CertListAddCspCertificate(CertListEntry* list, const char* providerName, u32 providerType,
                                         const u8* der, u32 derLength);

// The certificates of the open store appended in store order with their
// key provider data. With a filter only those whose provider name is the
// filter (case-sensitive) stay; without one a certificate without key
// provider data is added bare.
CertListEntry* CertListReadStoreHandle(void* store, const char* providerFilter, CertListEntry* list);
// The same of the current user's named store (null: "MY"); an unopenable
// store leaves the list unchanged.
CertListEntry* CertListReadUserStore(const char* storeName, const char* providerFilter, CertListEntry* list);

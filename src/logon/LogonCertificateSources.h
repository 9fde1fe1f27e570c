// Where the credential provider learns about certificates: the choice
// between the product's PKCS#11 layer and the Windows providers, the
// certificate list of the sources that "ModeReadCertificate" names (cached
// per process in the lower token-event modes), and the direct reads of
// CryptoAPI and key storage containers (certificate and no-PIN flag).
//
// Log tag "CredentialProvider".
#pragma once

#include "core/Types.h"

struct CertificateRecord;
struct CertificateSource;
struct CertListEntry;
struct LogonTokenContext;

// Decided once per process: on in token-event mode 2 or with a "pkcs11"
// source.
bool CredentialUsePkcs11();
// Forgets the decision and the cached list (tests, provider resets).
void CredentialResetSources();
// The parsed "ModeReadCertificate" sources (CertificateSourcesFree), or
// null; *tokenEventMode gets the mode when a list results.
CertificateSource* CredentialGetReadCertificateSources(u32* tokenEventMode);
// The certificate list (the caller's), read in a thread of its own with
// useThread; null when there is none.
CertListEntry* CredentialReadCertificates(bool useThread);
// With [CredentialProvider] "ReadCertUsingThread".
CertListEntry* ReadCertUsingThread();
void ClearCertificateCache();
// A copy of the certificate of the first entry with that SHA-1 thumbprint
// (hexadecimal), its tag the entry's slot; null when none.
CertificateRecord* FindCertificateEntry(const char* thumbprint);

// The CryptoAPI type of a provider (its registration's "Type"); 0 for a key
// storage provider.
u32 LogonProviderTypeOf(const char* providerName);
// The certificate of a container's key (key spec 0 is the exchange key);
// *noPin tells whether the key needs no PIN. Null when it cannot be read.
CertificateRecord* ContainerReadCertificate(const char* providerName, const char* containerName, u32 keySpec,
                                            bool* noPin);
bool ContainerNoNeedPin(const char* providerName, const char* containerName, u32 keySpec);
bool CheckContainerNoNeedPin(const char16_t* providerName, const char16_t* containerName, u32 keySpec,
                             const char16_t* pin);
// Sets a property of the key storage key named like the container: its
// status (0 for success).
u32 LogonKeyStorageSetProperty(const char* providerName, const char* containerName, const char16_t* property,
                               const u8* value, u32 length);
// The CryptoAPI container whose exchange key carries the certificate: new
// texts (std::free) of container and provider.
bool FindCspContainerByCertificate(const LogonTokenContext* context, const u8* der, u32 length, char** container,
                                   char** provider);

// The Windows certificate stores as the providers use them, over the
// crypt32 loader: the current user's and the machine's system stores (the
// system account reaches the logged-on user's through the users' store
// path), a token certificate placed with the key provider data and the
// custom properties that lead Windows to its key, that data read back,
// finders, removal by provider, copies with their keys, the trace of a
// store; and the memory stores of a slot's certificates that the
// providers hand out, also rebuilt from the certificate list's text form.
//
// Log tags "Helper" and "CSP". Store handles returned are the caller's to
// close; records are new and the caller's.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

struct CertificateRecord;
struct CertListEntry;
struct WinCertContext;

// Modes of placing a certificate.
constexpr u32 kCertModeUserStore = 0x01;
constexpr u32 kCertModeMachineStore = 0x02;
constexpr u32 kCertModeNeverRemove = 0x04;
constexpr u32 kCertModeAddAlways = 0x08;
constexpr u32 kCertModeDocumentSigning = 0x10;
constexpr u32 kCertModeLegacyKeySpec = 0x20;
constexpr u32 kCertModeCaStores = 0x40;

// Custom certificate properties beside the key provider data.
constexpr u32 kCertPropSlotId = 0x8000;
constexpr u32 kCertPropReaderName = 0x8001;
constexpr u32 kCertPropTokenSerial = 0x8002;
constexpr u32 kCertPropTokenFlags = 0x8003;
constexpr u32 kCertPropEntryFlags = 0x8005;
constexpr u32 kCertPropDescription = 13;

// The extended key usage of document signing.
constexpr char kOidDocumentSigning[] = "1.3.6.1.4.1.311.10.3.12";

// ---- Opening ----

// The current user's store; in the system account the logged-on user's
// ("<SID>\<name>", at most 255 characters), or its own while no session
// user is known. Null when it cannot be opened.
void* CertStoreOpenUser(const char* name);
void* CertStoreOpenMachine(const char* name);
// The user's store of the name (null: "MY") and, when asked, the machine's.
void* CertStoreOpenPair(const char* name, void** machineStore);
void CertStoreClose(void* store);

// ---- Contents ----

bool CertStoreContains(void* store, CertificateRecord* record);
bool CertStoreContainsDer(void* store, const u8* der, u32 length);
// In the user's store of the name.
bool CertStoreContainsNamed(const char* storeName, CertificateRecord* record);

// Unless always, a certificate already there is left as it is (true).
// Otherwise it is added (replacing), restricted to document signing when
// asked and its key usage has non-repudiation, and given its key provider
// data; with the wrap record the credential wrapping list learns it.
bool CertStoreAddCertificate(void* store, const u8* der, u32 length, const char* providerName,
                             u32 providerType, const char* containerName, u32 keySpec,
                             const char* friendlyName, bool always, bool documentSigning, u32 slotId,
                             const char* readerName, const char* tokenSerial, u32 tokenFlags, u32 flags,
                             bool buildWrapRecord);
// Places one token certificate by the mode: end-entity certificates in
// "MY", CA certificates only with bit 0x40 (intermediates in "CA", roots in
// "ROOT" only when [Service Mover] "AllowRootThumbprint" lists their
// thumbprint; never while the workstation is locked, never when "ROOT"
// holds them), in the user's store (bit 0x01) and the machine's (0x02).
bool CertStoreAddEntry(CertificateRecord* record, const char* providerName, u32 providerType,
                       const char* containerName, u32 keySpec, u32 slotId, const char* readerName,
                       const char* tokenSerial, u32 tokenFlags, u32 flags, u32 mode);

// ---- Properties ----

// False when the key provider data cannot be set; the friendly name (when
// not empty) and the custom properties allowed by [CSP]
// "AllowCustomProperty" (numbers not 0, texts not empty) follow it.
bool CertSetKeyProvInfo(const WinCertContext* context, const char16_t* providerName, u32 providerType,
                        const char16_t* containerName, u32 keySpec, const char16_t* friendlyName, u32 slotId,
                        const char* readerName, const char* tokenSerial, u32 tokenFlags, u32 flags);
bool CertSetKeyProvInfoText(const WinCertContext* context, const char* providerName, u32 providerType,
                            const char* containerName, u32 keySpec, const char* friendlyName, u32 slotId,
                            const char* readerName, const char* tokenSerial, u32 tokenFlags, u32 flags);
// The ";" list (fields of at most 31 characters) as the certificate's
// enhanced key usage, less what the certificate's own extension lacks
// (end-entity certificates with one); an empty text sets nothing.
bool CertSetUsageList(const WinCertContext* context, const char* oidList);

// The key provider data and the custom properties of a certificate (an
// absent property is 0 or empty).
struct CertKeyProvData {
  std::string providerName;
  u32 providerType = 0;
  std::string containerName;
  u32 keySpec = 0;
  std::string description;
  u32 slotId = 0;
  std::string readerName;
  std::string tokenSerial;
  u32 tokenFlags = 0;
  u32 flags = 0;
};
// False when the certificate has no key provider data.
bool CertGetKeyProvInfo(const WinCertContext* context, CertKeyProvData* data);

// ---- Removing ----

// The store's copy of the certificate is deleted when its key provider
// data names one of the ";" providers (exactly, or a pattern with "*").
bool CertStoreRemoveIfProvider(void* store, const char* providerList, const u8* der, u32 length,
                               const char* friendlyName);
// From the user's and the machine's "MY" (null list: [CSP] "ProviderName");
// CA certificates stay. The number of stores it left.
u32 CertificateRemoveFromMy(CertificateRecord* record, const char* providerList);
// Every certificate of the store not in the keep list whose provider is in
// the list; the number removed.
u32 CertStoreRemoveProviderCertificates(void* store, const char* providerList, CertListEntry* keepList);
u32 CertStoreRemoveAllProvider(const char* providerList, CertListEntry* keepList);

// The providers' own "move" and "remove": every certificate of the store
// not in the keep list whose key provider data names exactly the provider,
// each traced "<tag> - Removed ..."; and the list's certificates (CA ones
// left out when asked) placed with the provider (null: the entry's own)
// and the friendly name of the template, each traced "<tag> - Added ...".
// The numbers removed and added.
u32 CertStoreRemoveNamedProvider(void* store, const char* providerName, CertListEntry* keepList, const char* tag);
u32 CertStoreAddList(void* store, CertListEntry* list, const char* providerName, u32 providerType,
                     const char* friendlyTemplate, bool skipCa, const char* tag);

// A memory store with the user store's copies of the certificate (null
// name: "MY") and their key provider data; null when none was copied.
void* CertStoreExportWithKeys(const char* storeName, CertificateRecord* record);

// ---- Finders in the user's stores (null name: "MY") ----

// Contexts are freed with CertFreeCertificateContext.
const WinCertContext* CertStoreFindByThumbprint(const char* storeName, const char* thumbprint);
// "MY", then "AddressBook".
const WinCertContext* CertFindByThumbprint(const char* thumbprint);
const WinCertContext* CertStoreFindDer(const char* storeName, const u8* der, u32 length);
const WinCertContext* CertStoreFindCertificate(const char* storeName, CertificateRecord* record);
CertificateRecord* CertStoreGetCertificate(const char* storeName, const u8* der, u32 length);
// The first matching the container pattern, or without one the first whose
// subject key identifier ends with the key id.
CertificateRecord* CertStoreFindMatching(const char* storeName, const char* pattern, const u8* keyId,
                                         u32 keyIdLength);
// The issuer Name element and the serial (the INTEGER's content or the
// whole element).
CertificateRecord* CertStoreFindIssuerSerial(const char* storeName, const u8* issuer, u32 issuerLength,
                                             const u8* serial, u32 serialLength);

// One line per certificate; the number of certificates.
u32 CertStoreTrace(void* store);
// The ";" fields, each cut to 31 characters; false for an empty text.
bool SplitTextList(const char* text, std::vector<std::string>* fields);

// ---- The providers' certificates ----

// The provider of the key of a certificate: [CSP] "ProviderName" and its
// type when the certificate passes [CSP] "AllowCertificate", else the
// registered second choice (type 0). A new text (std::free), or null.
char* CertificateProviderFor(const u8* der, u32 length, u32* providerType);
// The key storage provider registers itself as the second choice.
using CertificateProviderFallback = char* (*)(const u8* der, u32 length);
void CertificateRegisterProviderFallback(CertificateProviderFallback fallback);
// The slot's certificates (TokenCertificatesForSlot) that a provider hands
// out: the end-entity ones (marked with the last-used certificate) or the
// CA ones. *hadCertificates tells whether the token list gave any.
CertListEntry* CertListSelectForSlot(bool endEntity, u32 slotId, u32 tokenKinds, const char* rule,
                                     u32 sortFlags, bool* hadCertificates);
// A memory store of those certificates with their key provider data and
// friendly names, each also given its wrap record; without certificates an
// empty store when allowed, else null.
void* CertMemoryStoreForSlot(bool endEntity, u32 slotId, u32 tokenKinds, const char* rule, u32 sortFlags,
                             bool allowEmpty, const char* friendlyNameTemplate);
// The same store rebuilt from the text form of its list (from another
// process). Null without CSP settings, and for a text below 2 bytes while
// [CSP] "AllowEmptyMemoryStore" is off; an unreadable text gives an empty
// store.
void* CertMemoryStoreFromText(const u8* data, u32 length);

// The certificate record that carries one certificate between subsystems, and
// the free functions used on certificates given as records or as raw DER/PEM
// data: creation, thumbprints and key identifiers, validity and usage, names
// and text forms, key-container names and container matching.
//
// Log tag "Certificate". Booleans are false on any failure; functions that
// return texts or records return null. New texts are std::malloc blocks.
#pragma once

#include "core/Types.h"
#include "pki/DerCertificate.h"

constexpr u32 kCertificateIdentifierSize = 64;

// Created only by CertificateCreate / CertificateDuplicate, destroyed only by
// CertificateFree; whoever receives a new record owns it.
struct CertificateRecord {
  u32 tag;  // slot id of the owning token, 0 for none
  u8 identifier[kCertificateIdentifierSize];
  u32 identifierLength;
  CDerCertificate cert;
};

// ---- Creation and ownership ----

// PEM text or bare Base64 (first byte "-" or "M") is decoded first; the DER
// must begin with 30. Null for null/empty data or a load failure.
CertificateRecord* CertificateCreate(const u8* data, u32 length);
// Null for a missing or empty file or one longer than 0xFFFF bytes.
CertificateRecord* CertificateCreateFromFile(const char* path);
// Same tag and identifier, certificate loaded again from the working DER.
CertificateRecord* CertificateDuplicate(CertificateRecord* record);
void CertificateFree(CertificateRecord* record);

// ---- Thumbprints and identifiers ----

// SHA-1 of the data; *outLength is the capacity in (at least 20), 20 out.
bool CertificateSha1(const u8* data, u32 length, u8* out, u32* outLength);
// False when *outLength is below 8; copies min(*outLength, 20) bytes.
bool CertificateGetSha1(const u8* data, u32 length, u8* out, u32* outLength);
// Upper-case hex of the first min(20, (size - 1) / 2) bytes of the SHA-1.
bool CertificateGetThumbprintText(const u8* data, u32 length, char* buffer, u32 size);
// True when the text is the whole 40-digit thumbprint (any case).
bool CertificateMatchThumbprint(const u8* data, u32 length, const char* text);
// SHA-1 (at most 20 bytes) of the subjectPublicKey bits of the certificate.
bool CertificatePublicKeySha1(const u8* data, u32 length, u8* out, u32* outLength);
// The subjectKeyIdentifier value element (04 L 04 L keyId) when it is shorter
// than *outLength, else CertificatePublicKeySha1.
bool CertificateGetKeyIdentifier(const u8* data, u32 length, u8* out, u32* outLength);
// True when the key id equals the certificate's identifier as a whole: either
// the stored element or the bare key id inside it.
bool CertificateMatchKeyId(const u8* keyId, u32 keyIdLength, const u8* data, u32 length);

// ---- Keys, usage and validity ----

// True when the first keyUsage byte is non-zero; the byte goes to *out.
bool CertificateGetKeyUsage(const u8* data, u32 length, u8* out);
bool CertificateHasExtension(const u8* data, u32 length, const char* oidText);
// basicConstraints cA (the version rules of IsCa are not applied).
bool CertificateIsCa(CertificateRecord* record);
bool CertificateIsExpired(CertificateRecord* record);
// Seconds (or days) of validity left, -1 when unknown; total period optional.
i64 CertificateGetRemainingValidity(CertificateRecord* record, bool days, i64* total);
bool CertificateGetValidityText(CertificateRecord* record, char* notBefore, u32 notBeforeSize, char* notAfter,
                                u32 notAfterSize, bool dateOnly);
// Not a CA by basicConstraints and within its validity period.
bool CertificateIsValidEndEntity(const u8* data, u32 length);

// ---- Signature algorithms ----

// The digest and raw signature mechanisms of the certificate's tbsSignature.
bool CertificateGetSignatureMechanisms(const u8* data, u32 length, u32* digest, u32* raw);
// The signature OID (static text) for the certificate's key type and the
// digest mechanism; null when the key type is unknown.
const char* CertificateKeySignatureOid(CertificateRecord* record, u32 digest);
// With raw the key type's own OID; else the key type's signature OID with the
// digest of the certificate's own signature algorithm.
const char* CertificateGetSignatureOid(CertificateRecord* record, bool raw);

// ---- Names and text ----

// Without a template: [PKCS11] "FriendlyName", else the default
// "{subject:2.5.4.3} ({issuer:2.5.4.3})".
bool CertificateGetFriendlyName(const char* templateText, CertificateRecord* record, char* buffer, u32 size);
bool CertificateGetAltName(CertificateRecord* record, char* buffer, u32 size, bool email);
// New 256-byte text: the UPN, else the e-mail address; null when neither.
char* CertificateGetPrincipalName(CertificateRecord* record);
// part 1 keeps what is before the first "@", part 2 what is after it, any other the whole UPN.
bool CertificateGetUpnPart(CertificateRecord* record, u32 part, char* buffer, u32 size);
// New PEM text with CR LF line ends; unless bare, a readable header first.
char* CertificateToText(CertificateRecord* record, bool bare);

// ---- Key-container names ----

// Without data the slot id in decimal; with data the 40 thumbprint digits and
// " (slot)", then shaped by [CSP] "ContainerNameMode"; false when size < 16.
bool CertificateDefaultContainerName(const u8* data, u32 length, u32 slotId, char* buffer, u32 size);
bool CertificateDefaultContainerNameWide(const u8* data, u32 length, u32 slotId, char16_t* buffer, u32 size);
// Decorates a container name by [CSP] "ContainerNameMode" for smart-card slots.
void CertificatePrefixReaderName(u32 slotId, char* buffer, u32 size);
// A text ending in ">1" or ">2" gives its part before the ">".
bool CertificateContainerHint(const char* text, u32 length, char* buffer, u32 size);
bool CertificateContainerName(const char* provider, const u8* data, u32 length, const char* hint,
                              u32 hintLength, u32 slotId, char* buffer, u32 size);

// ---- Comparing, and certificate contexts of the crypt32 stand-in ----

struct WinCertContext;

// Both records present with the same DER bytes.
bool CertificateIsEqual(CertificateRecord* first, CertificateRecord* second);
bool CertificateIsEqualContext(CertificateRecord* record, const WinCertContext* context);
// A new record of the context's encoded bytes, or null.
CertificateRecord* CertificateFromContext(const WinCertContext* context);
// A new X.509 certificate context of the record's DER (freed with
// CertFreeCertificateContext), or null.
const WinCertContext* CertificateToContext(CertificateRecord* record);

// ---- Matching and filters ----

// For smart-card slot ids (1..90, three per reader) the group's first id.
u32 GetMainSlotId(u32 slotId);
bool CertificateMatchContainer(const char* pattern, u32 slotId, const u8* data, u32 length);
bool CertificateMatchContainerRecord(const char* pattern, CertificateRecord* record);
// Null for the out name is allowed; it receives a static text on failure.
bool CertificateCheckFilter(CertificateRecord* record, u32 keyUsageMask, const char* akiList,
                            const char* issuerPatterns, const char* subjectPatterns, const char** failing);

// ---- The "last-certificate" variable ----

// Nothing happens (null is returned) until the PKCS#11 wrapper is initialised.
void CertificateSetLastThumbprint(const u8* data, u32 length);
// "none" or null clears the variable.
void CertificateSetLastThumbprintText(const char* text);
// A new 41-byte text, null when unset.
char* CertificateGetLastThumbprint();

// ---- Match rules ----

// The include;exclude condition list with certificate placeholders.
bool CertificateMatchRule(CertificateRecord* record, const char* rule);
bool CertificateMatchRuleData(const u8* data, u32 length, const char* rule);

// ---- Lookups in the certificate lists ----

struct CertListEntry;

// The certificate-list operations the lookups need; the certificate-list
// module registers them. Until then the lookups find nothing.
struct CertificateListCalls {
  CertListEntry* (*readTokens)(u32 slotId);
  CertListEntry* (*readStore)(const char* storeName);
  // Adds copies of the entries of other that list lacks; other stays the caller's.
  CertListEntry* (*merge)(CertListEntry* list, const CertListEntry* other);
  CertListEntry* (*filter)(CertListEntry* list, u32 flags, const char* text1, const char* text2, u32 option);
  void (*free)(CertListEntry* list);
  // A new record from the store ("MY" for null) with that issuer and serial.
  CertificateRecord* (*storeFindByIssuerSerial)(const char* storeName, const u8* issuer, u32 issuerLength,
                                                const u8* serial, u32 serialLength);
};
void CertificateRegisterListCalls(const CertificateListCalls* calls);

// The first token certificate matching the container pattern, or without a
// pattern the key id; a duplicate of its record and the entry's tag.
bool CertificateFindCached(const char* pattern, const u8* keyId, u32 keyIdLength, CertificateRecord** record,
                           u32* tag);
// The token certificate list first (once the PKCS#11 wrapper is
// initialised), then the "MY" store.
bool CertificateFindByIssuerSerial(const u8* issuer, u32 issuerLength, const u8* serial, u32 serialLength,
                                   CertificateRecord** record);
// The token certificates, with the store flag the "MY" store, with both
// flags also [CSP] "OtherStoreList"; filtered. The caller frees the list.
CertListEntry* CertificateCollectList(u32 filterFlags, const char* filterText1, const char* filterText2,
                                      bool otherStores, bool store, u32 filterOption);

// ---- Encodings ----

// SEQUENCE { PrintableString host name, PrintableString host address }: 0,
// or -5 with the length needed when it does not fit (*outLength in:
// capacity, out: length; a null output only gives the length); -1 for a
// missing text.
int DerEncodeHostInfo(const char* hostName, const char* hostAddress, u8* out, u32* outLength);

// ---- Showing ----

// 0 when a viewer opened the certificate, else 6.
u32 CertificateShow(CertificateRecord* record);
u32 CertificateShowData(const u8* data, u32 length);

// Certificate lists: certificates with the data that tells Windows where
// their private keys live (provider, container, key spec) and the token
// facts that locate them (slot, reader, serial, key id). One implementation
// for the token list, the certificate stores and the providers.
//
// A list is a pointer to its first entry (null: empty). Operations that
// change a list return its new first entry. Searches by certificate descend
// into the children; every other operation works on the top level.
//
// The text form carries a whole list: entries joined with ";", one NUL at
// the end (counted in the length), each entry eleven Base64 fields joined
// with ",": 0 the DER, 1 provider name, 2 provider type, 3 container name,
// 4 key spec, 5 slot id, 6 reader name, 7 token serial, 8 token flags,
// 9 reserved (a lone NUL), 10 flags. Texts are written with their NUL (an
// absent one is a lone NUL), numbers as 4 bytes little-endian.
//
// Log tags "Helper" and "CSP".
#pragma once

#include "core/Types.h"
#include "pki/CertListEntry.h"

class CBuffer;
struct CertificateRecord;

// ---- Reading the tokens ----

// The source is chosen by the high nibble of the kind: 0x00 and 0x20 read
// the present tokens of every slot (a non-zero slot filter keeps the slots
// of its reader), 0x30 a CryptoAPI provider, 0x40 a key storage provider;
// any other kind reads nothing. Null when nothing was found. The Windows
// providers register the reader of every kind; until they do, the tokens
// are read without a provider name and the other kinds give nothing.
CertListEntry* CertListReadSource(u32 kind, const char* providerName = nullptr, u32 providerType = 0,
                                  u32 slotFilter = 0);
using CertListSourceReader = CertListEntry* (*)(u32 kind, const char* providerName, u32 providerType,
                                                u32 slotFilter);
void CertListRegisterSourceReader(CertListSourceReader reader);
// The X.509 certificate objects of one slot appended in the order found,
// with the slot's description as reader name; a certificate already listed
// is added by the rule of CertListAdd (CertListAddDer).
CertListEntry* CertListReadSlot(u32 slotId, CertListEntry* list);
CertListEntry* CertListReadSlotAs(u32 slotId, const char* providerName, u32 providerType, CertListEntry* list);
// The provider through which Windows reaches the key of a certificate, as a
// new text (std::free) with its type, or null; the Windows providers
// register it (null withdraws).
using CertListProviderFor = char* (*)(const u8* der, u32 length, u32* providerType);
void CertListRegisterProviderFor(CertListProviderFor providerFor);
// CertListAdd of a certificate made from the DER (unreadable DER changes
// nothing). A provider name of at most one character is replaced by the
// registered provider for the certificate; with a provider the container
// name is the one derived from provider, DER, key id and slot. A key id
// shorter than 64 bytes becomes the record's identifier, the slot its tag.
CertListEntry* CertListAddDer(CertListEntry* list, const char* providerName, u32 providerType, u32 slotId,
                              const char* readerName, const char* tokenSerial, u32 tokenFlags, const u8* keyId,
                              u32 keyIdLength, u32 flags, const u8* der, u32 derLength);

// ---- Adding and merging ----

// Adds an entry at the front and takes the certificate. A certificate that
// is already listed (children too) stays as it is while the token of its
// slot holds exactly one public key with its key id (the new certificate is
// then destroyed); otherwise the old entry goes. A key spec of 0 becomes
// CapiKeySpecForCertificate of the certificate.
CertListEntry* CertListAdd(CertListEntry* list, const char* providerName, u32 providerType,
                           const char* containerName, u32 keySpec, u32 slotId, const char* readerName,
                           const char* tokenSerial, u32 tokenFlags, const u8* keyId, u32 keyIdLength,
                           u32 flags, CertificateRecord* certificate);
CertListEntry* CertListAddCertificate(CertListEntry* list, CertificateRecord* certificate);
// Copies (without children) of the top-level entries of other whose
// certificate list lacks, after list's own entries in the order of other.
CertListEntry* CertListMerge(CertListEntry* list, const CertListEntry* other);
// CertListMerge of that one entry (its next is ignored).
CertListEntry* CertListMergeEntry(CertListEntry* list, const CertListEntry* entry);
// Other linked after the last entry of list.
CertListEntry* CertListAppend(CertListEntry* list, CertListEntry* other);
CertListEntry* CertListReverse(CertListEntry* list);
// Unlinks the top-level entry (not destroyed); a missing one changes nothing.
CertListEntry* CertListRemoveEntry(CertListEntry* list, CertListEntry* entry);
// Unlinks and destroys the first top-level entry of that certificate.
CertListEntry* CertListRemoveCertificate(CertListEntry* list, CertificateRecord* certificate);

// ---- Copies ----

// A deep copy, in order, of the top-level entries that match, children
// included. Slot 0 and no serial: all. A serial matches entries with a
// serial by equality (case-sensitive); otherwise a slot matches the entries
// of the same reader (GetMainSlotId), slot 0 none.
CertListEntry* CertListCopyMatching(const CertListEntry* list, u32 slotId, const char* tokenSerial);
CertListEntry* CertListCopy(const CertListEntry* list);
CertListEntry* CertListCopyForSlot(const CertListEntry* list, u32 slotId);
// A one-entry copy without children; null for null.
CertListEntry* CertListCopyEntry(const CertListEntry* entry);

// ---- Queries ----

u32 CertListCount(const CertListEntry* list);
// The same certificates in the same order at the top level.
bool CertListEqual(const CertListEntry* a, const CertListEntry* b);
// Depth first (an entry, its children, the next); with a slot id only
// entries of that slot. Null or empty DER finds nothing.
bool CertListFindDer(CertListEntry* list, const u8* der, u32 length, u32 slotId, CertListEntry** entry);
bool CertListFindCertificate(CertListEntry* list, CertificateRecord* certificate, u32 slotId,
                             CertListEntry** entry);
bool CertListFindEntry(CertListEntry* list, const CertListEntry* wanted, u32 slotId, CertListEntry** entry);
// The top-level entry of the latest notBefore; of equal times the first.
CertListEntry* CertListFindNewest(CertListEntry* list);
// The first top-level entry whose key id is the hexadecimal text's bytes or
// whose SHA-1 thumbprint is the text.
CertListEntry* CertListFindByText(CertListEntry* list, const char* hexText);

// ---- Releasing ----

// Every entry, its children and its certificate.
void CertListFree(CertListEntry* list);
// One entry (certificate, texts, key id, children), not its next.
void CertListFreeEntry(CertListEntry* entry);
// Replaces an owned text of an entry by a copy (null clears it).
bool CertListSetText(char** field, const char* text);

// ---- The text form ----

// Appends the eleven fields of the entry; false when an append fails.
bool CertListEntryToText(const CertListEntry* entry, CBuffer* buffer);
// A new NUL-terminated text (std::free) of one entry and its length with
// the NUL; null on failure.
char* CertListEntryToString(const CertListEntry* entry, u32* length);
// The list of a text form of `length` bytes (its last byte the NUL); null
// for a text below 2 bytes or without its NUL. An entry that cannot be read
// is skipped with a trace line naming its position.
CertListEntry* CertListFromText(const u8* data, u32 length);
// A one-entry list of the text of one entry; null when it cannot be read.
CertListEntry* CertListEntryFromText(const char* text);

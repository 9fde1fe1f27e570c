// What keeps token certificates from being shown to Windows and to
// applications: filters over certificate lists (CA certificates, token
// kinds, key usage, key type, issuer, subject, match rules, older
// duplicates of one identity), their order by validity, the mark of the
// certificate the token used last, and the certificates the providers take
// from the token list.
//
// Every filter takes a list and returns what remains, in the same order;
// each dropped entry is destroyed with its children at once and traced as
// "Helper - Skip certificate '<provider>/<container>' (<why>)" (an absent
// text prints "[null]").
#pragma once

#include "core/Types.h"

struct CertListEntry;

// Drops CA certificates when asked ("ca"), then every certificate that
// fails the key usage byte (only 1..254 is tested), the authority key id,
// the issuer or the subject pattern (each only when given), in that order;
// then older duplicates when asked.
CertListEntry* CertListFilter(CertListEntry* list, u8 keyUsage, const char* authorityKeyId,
                              const char* issuerPattern, const char* subjectPattern, bool removeDuplicates,
                              bool skipCa);
// Null or empty: unchanged. "{" first: a match rule. Otherwise
// "authority key id;issuer;subject;key usage" (decimal or "0x" hex, empty
// 255: no test) for CertListFilter with CA certificates dropped.
CertListEntry* CertListFilterByText(CertListEntry* list, const char* filterText, bool removeDuplicates);
CertListEntry* CertListFilterByRule(CertListEntry* list, const char* rule, bool removeDuplicates);
// 0 keeps all; bit 0 admits RSA keys, bit 1 EC keys.
CertListEntry* CertListFilterKeyType(CertListEntry* list, u32 keyTypes);
// Of the first entry and the first later one with the same subject name
// and the same key usage bits, the one that expires earlier goes (on a tie
// the later one), and the search starts again at the front.
CertListEntry* CertListRemoveDuplicates(CertListEntry* list);
// CA certificates go without a trace line; then the slot's token kind
// (mask of 1 smart card, 2 virtual smart card, 4 CryptoAPI-backed, 8 TPM,
// 0x10 local, 0x20 remote; 0 any), a required and a forbidden key usage
// byte (0: no test) and the match rule (null or empty: none).
CertListEntry* CertListFilterTokens(CertListEntry* list, u8 requiredUsage, u8 forbiddenUsage, u32 tokenKinds,
                                    const char* rule);
CertListEntry* CertListFilterTokenKinds(CertListEntry* list, u32 tokenKinds, const char* rule);
// Bits 0 or 1: by notBefore, the earliest first (bit 1 then reversed);
// bit 2: reversed afterwards.
CertListEntry* CertListSort(u32 sortFlags, CertListEntry* list);
// The token list refreshed, the certificates of the present tokens of the
// slot's reader (0: of all), filtered by kinds and rule, sorted, reversed.
CertListEntry* TokenCertificatesForSlot(u32 slotId, u32 tokenKinds, const char* rule, u32 sortFlags);
// Clears the flags of every entry and sets bit 0 on those of the
// certificate whose thumbprint the variable "last-certificate" holds.
void CertListMarkLastUsed(CertListEntry* list);

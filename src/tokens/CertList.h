// The certificate lists of the token list: the certificates that stand on
// the process's own PKCS#11 tokens, one entry per certificate object, read
// through the registered PKCS#11 wrapper. The CryptoAPI and key storage
// provider sources are not here; asking for them gives an empty list.
#pragma once

#include "core/Types.h"
#include "pki/CertListEntry.h"

// The source is chosen by the high nibble of the mode: 0x00 and 0x20 read
// the present tokens of every slot. Null when nothing was found.
CertListEntry* CertListReadSource(u32 mode);
// The certificate objects of one slot, appended in the order found.
CertListEntry* CertListReadSlot(u32 slotId, CertListEntry* list);
// A deep copy of the entries of the slot (0: all), in the same order.
CertListEntry* CertListCopyMatching(const CertListEntry* list, u32 slotId);
// A one-element deep copy; null for null.
CertListEntry* CertListCopyEntry(const CertListEntry* entry);
void CertListFree(CertListEntry* list);
// Replaces an owned text of an entry by a copy (null clears it).
bool CertListSetText(char** field, const char* text);

// The public keys that stand on a set of slots, read through the process's
// own PKCS#11 interface as an application would read them: for each key its
// slot, CKA_ID, CKA_LABEL and four usage flags. A plain singly linked list
// with free functions; no lock and no state besides the list.
#pragma once

#include "core/Types.h"

// One key; its identifier and label are owned heap copies, each followed by
// a zero byte that the lengths do not count.
struct KeyListEntry {
  u32 slot;
  u8* id;
  u32 idLength;  // never 0
  u8* label;
  u32 labelLength;
  u8 verify;
  u8 encrypt;
  u8 wrap;
  u8 derive;
  KeyListEntry* next;
};

// Identifiers and labels longer than this are not read from tokens.
constexpr u32 kKeyListFieldMax = 64;

// The token public keys of the slots, in the order found (slots as given,
// keys as C_FindObjects returns them); an identifier already listed, also
// from an earlier slot, is skipped. Null when there is none.
KeyListEntry* ReadKeyList(const u32* slots, u32 count);
// A new entry at the head, unless the identifier is missing, empty or
// already listed; the new head, or the list unchanged.
KeyListEntry* AddKey(KeyListEntry* list, u32 slot, const u8* id, u32 idLength, const u8* label,
                     u32 labelLength, u8 verify, u8 encrypt, u8 wrap, u8 derive);
// A deep copy of the entries of the slot (0: all) in the same order.
KeyListEntry* CopyKeyList(const KeyListEntry* list, u32 slot);
// The first entry with the same identifier (length and bytes).
bool FindKey(const KeyListEntry* list, const u8* id, u32 idLength, const KeyListEntry** entry);
// Frees the whole list; null is allowed.
void FreeKeyList(KeyListEntry* list);

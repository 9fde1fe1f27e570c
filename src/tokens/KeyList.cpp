/*
 * Collects public keys from PKCS#11 slots into a linked list and copies, searches and frees such
 * lists. ReadKeyList walks the slots, ReadSlot searches one slot, and AddKey turns a usable hit
 * into a heap entry, asking FindKey first so that an identifier is listed once. AddKey inserts at
 * the head, so ReadKeyList and CopyKeyList build their list backwards and turn it with Reverse as
 * the last step. The caller owns what either returns and gives it back through FreeKeyList.
 */
#include "tokens/KeyList.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Encoding.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

// A length of 0 still allocates one byte, so null means only that memory ran out, and bytes may be
// null in that case. TraceKey relies on the added zero to print an identifier as a string.
u8* CopyWithZero(const u8* bytes, u32 length) {
  u8* copy = static_cast<u8*>(std::malloc(static_cast<size_t>(length) + 1));
  if (!copy) return nullptr;
  if (length) std::memcpy(copy, bytes, length);
  copy[length] = 0;
  return copy;
}

// A key that only verifies is a signature key; every other one is taken
// for an exchange key.
const char* KeyKindName(const KeyListEntry& entry) {
  return entry.verify && !entry.encrypt && !entry.wrap ? "AT_SIGNATURE" : "AT_KEYEXCHANGE";
}

void TraceKey(const KeyListEntry& entry) {
  if (!TraceIsMessageOn()) return;
  // A single byte outside 32 to 126 sends the whole identifier to the hex form: the bytes 41 31
  // print as 'A1', the bytes 01 41 in hex.
  bool printable = true;
  for (u32 i = 0; i < entry.idLength; ++i) {
    if (entry.id[i] < 32 || entry.id[i] > 126) printable = false;
  }
  if (printable) {
    TraceMessage("Helper - Add key '%s' (%s)", reinterpret_cast<const char*>(entry.id), KeyKindName(entry));
    return;
  }
  char* hex = HexEncodeDup(entry.id, entry.idLength);
  TraceMessage("Helper - Add key 0x%s (%s)", hex ? hex : "", KeyKindName(entry));
  std::free(hex);
}

// Relinks the nodes in place without allocating: 3-2-1 becomes 1-2-3. The old head is the tail
// afterwards, so callers must go on with the returned pointer.
KeyListEntry* Reverse(KeyListEntry* list) {
  KeyListEntry* reversed = nullptr;
  while (list) {
    KeyListEntry* next = list->next;
    list->next = reversed;
    reversed = list;
    list = next;
  }
  return reversed;
}

// The id and label buffers hold kKeyListFieldMax bytes each and are reused for every key, which
// works because AddKey copies them. A slot that cannot be opened or searched leaves the list as it
// was.
void ReadSlot(const CK_FUNCTION_LIST* functions, u32 slot, u8* id, u8* label, KeyListEntry** list) {
  CK_SESSION_HANDLE session = 0;
  if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
      CKR_OK)
    return;
  CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[2] = {{CKA_CLASS, &publicKey, sizeof publicKey}, {CKA_TOKEN, &yes, 1}};
  if (functions->C_FindObjectsInit(session, search, 2) != CKR_OK) {
    functions->C_CloseSession(session);
    return;
  }
  CK_OBJECT_HANDLE object = 0;
  CK_ULONG found = 0;
  while (functions->C_FindObjects(session, &object, 1, &found) == CKR_OK && found == 1) {
    CK_BBOOL verify = 0, encrypt = 0, wrap = 0, derive = 0;
    // Built anew for each object because C_GetAttributeValue overwrites ulValueLen with the actual
    // length; a 5 left from one key would make a 20-byte identifier of the next look too long for
    // its buffer.
    CK_ATTRIBUTE wanted[6] = {{CKA_ID, id, kKeyListFieldMax}, {CKA_LABEL, label, kKeyListFieldMax},
                              {CKA_VERIFY, &verify, 1},       {CKA_ENCRYPT, &encrypt, 1},
                              {CKA_WRAP, &wrap, 1},           {CKA_DERIVE, &derive, 1}};
    // A key that lacks an attribute or has a value longer than its buffer fails here and is
    // skipped, while the search goes on.
    if (functions->C_GetAttributeValue(session, object, wanted, 6) != CKR_OK) continue;
    const u32 idLength = wanted[0].ulValueLen;
    const u32 labelLength = wanted[1].ulValueLen;
    if (idLength == 0 || idLength > kKeyListFieldMax || labelLength > kKeyListFieldMax) continue;
    *list = AddKey(*list, slot, id, idLength, label, labelLength, verify, encrypt, wrap, derive);
  }
  functions->C_FindObjectsFinal(session);
  functions->C_CloseSession(session);
}

}  // namespace

KeyListEntry* AddKey(KeyListEntry* list, u32 slot, const u8* id, u32 idLength, const u8* label,
                     u32 labelLength, u8 verify, u8 encrypt, u8 wrap, u8 derive) {
  if (!id || idLength == 0 || FindKey(list, id, idLength, nullptr)) return list;
  auto* entry = static_cast<KeyListEntry*>(std::calloc(1, sizeof(KeyListEntry)));
  if (!entry) return list;
  entry->id = CopyWithZero(id, idLength);
  entry->label = CopyWithZero(label, label ? labelLength : 0);
  // Either copy may have failed; free accepts null, so one branch cleans up both and the caller
  // keeps its list.
  if (!entry->id || !entry->label) {
    std::free(entry->id);
    std::free(entry->label);
    std::free(entry);
    return list;
  }
  entry->slot = slot;
  entry->idLength = idLength;
  entry->labelLength = label ? labelLength : 0;
  entry->verify = verify;
  entry->encrypt = encrypt;
  entry->wrap = wrap;
  entry->derive = derive;
  entry->next = list;
  TraceKey(*entry);
  return entry;
}

KeyListEntry* ReadKeyList(const u32* slots, u32 count) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !slots || count == 0) return nullptr;
  u8* id = static_cast<u8*>(std::malloc(kKeyListFieldMax));
  u8* label = static_cast<u8*>(std::malloc(kKeyListFieldMax));
  KeyListEntry* list = nullptr;
  if (id && label) {
    for (u32 i = 0; i < count; ++i) ReadSlot(functions, slots[i], id, label, &list);
  }
  std::free(id);
  std::free(label);
  return Reverse(list);
}

KeyListEntry* CopyKeyList(const KeyListEntry* list, u32 slot) {
  KeyListEntry* copy = nullptr;
  for (const KeyListEntry* entry = list; entry; entry = entry->next) {
    if (slot != 0 && entry->slot != slot) continue;
    copy = AddKey(copy, entry->slot, entry->id, entry->idLength, entry->label, entry->labelLength,
                  entry->verify, entry->encrypt, entry->wrap, entry->derive);
  }
  return Reverse(copy);
}

// Lengths are compared before bytes, so memcmp stays inside both buffers. A null entry asks only
// whether the key is present; on a miss *entry is not written.
bool FindKey(const KeyListEntry* list, const u8* id, u32 idLength, const KeyListEntry** entry) {
  if (!id || idLength == 0) return false;
  for (const KeyListEntry* node = list; node; node = node->next) {
    if (node->idLength == idLength && std::memcmp(node->id, id, idLength) == 0) {
      if (entry) *entry = node;
      return true;
    }
  }
  return false;
}

void FreeKeyList(KeyListEntry* list) {
  while (list) {
    // The link must be read before its node is freed.
    KeyListEntry* next = list->next;
    std::free(list->id);
    std::free(list->label);
    std::free(list);
    list = next;
  }
}

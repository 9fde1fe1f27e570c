/*
 * Keeps a token's key containers in step with its keys: it reads the container objects into a
 * fixed list of slots, edits that list in memory and writes the differences back.
 * OberthurSetKeyContainer and OberthurRemoveKeyContainer each run one load, edit and write cycle
 * on a list of their own. A slot's state and handle carry what is to happen to it: the edits mark
 * it, OberthurEncodeAll settles new or changed by re-encoding, and OberthurWriteContainers then
 * creates, updates or destroys the object. A slot with an empty label counts as unused in the
 * edits, the encoding and the writing.
 */
#include "profiles/OberthurContainers.h"

#include <cstring>

#include "core/Encoding.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/OberthurContainerList.h"

namespace {

constexpr char kApplication[] = "CSP";
constexpr u8 kPathTag = 0xCC;
constexpr u32 kNameMax = 63;
// Hex doubles the length, so 31 bytes give 62 characters and stay within the 63 of kNameMax.
constexpr u32 kHexNameMax = 31;

const CK_FUNCTION_LIST* Fns() { return HelperPkcs11GetFunctions(); }

// An entry matches only on equal length and equal bytes, so an identifier that merely begins like
// a stored one does not count.
bool Holds(const OberthurContainer& container, const u8* keyId, u32 length) {
  for (const OberthurKeyEntry& key : container.keys) {
    if (key.id.size() == length && std::memcmp(key.id.data(), keyId, length) == 0) return true;
  }
  return false;
}

// The decoded value's keys, index and flags; false when it does not decode.
bool TakeValue(OberthurContainer* container) {
  OberthurContainerInfo info{};
  // The container's fields are filled only after the decode has succeeded, so a failure leaves
  // them as they were.
  if (DerOberthurDecodeContainer(container->value.data(), static_cast<u32>(container->value.size()), &info) !=
      kDerOk)
    return false;
  for (u32 i = 0; i < kOberthurKeysPerContainer; ++i) {
    const OberthurKeyInfo& key = info.keys[i];
    container->keys[i].id.assign(key.keyId.data, key.keyId.data + key.keyId.length);
    container->keys[i].keySpec = key.keySpec.value;
    container->keys[i].present = key.keySpec.present;
  }
  container->index = info.index.value;
  container->indexPresent = info.index.present;
  container->flags = info.flags.value;
  container->flagsPresent = info.flags.present;
  return true;
}

bool ReadAttribute(const CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<u8>* value) {
  // PKCS#11 gives the length first: with a null pValue the call only fills in ulValueLen, and the
  // second call below then fills a buffer of that size.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
      a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return false;
  value->assign(a.ulValueLen, 0);
  // An empty attribute is a success with an empty value; a caller that needs content has to test
  // for it.
  if (a.ulValueLen == 0) return true;
  a.pValue = value->data();
  return functions->C_GetAttributeValue(session, object, &a, 1) == CKR_OK;
}

// Gives the container name to the key object with this CKA_ID, trying the private key first and
// the public key only when that search yields nothing. A key without an object on the token is no
// error and gives CKR_OK; otherwise the result is that of C_SetAttributeValue.
CK_RV LabelKey(const CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, const OberthurKeyEntry& key,
               const std::string& label) {
  for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE search[3] = {{CKA_ID, const_cast<u8*>(key.id.data()), static_cast<CK_ULONG>(key.id.size())},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_CLASS, &keyClass, sizeof keyClass}};
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (functions->C_FindObjectsInit(session, search, 3) != CKR_OK) continue;
    const CK_RV rv = functions->C_FindObjects(session, &object, 1, &found);
    // A session holds one search at a time, so this one is closed whatever C_FindObjects returned,
    // before the next class is searched.
    functions->C_FindObjectsFinal(session);
    if (rv != CKR_OK || found != 1) continue;
    CK_ATTRIBUTE name{CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())};
    return functions->C_SetAttributeValue(session, object, &name, 1);
  }
  return CKR_OK;
}

// The container name and key spec of a key identifier; false when the
// identifier gives none.
bool NameOf(u8 keyUsage, const u8* keyId, u32 length, std::string* name, u32* keySpec) {
  // Three bytes is the least that leaves one name character before the two-byte suffix, and it
  // keeps the length - 2 index below in range.
  bool printable = length >= 3 && length <= kNameMax;
  for (u32 i = 0; printable && i < length; ++i) printable = keyId[i] >= 0x20 && keyId[i] <= 0x7F;
  // For example, "Mail>2" gives the name "Mail" and key spec 2.
  if (printable && keyId[length - 2] == '>' && (keyId[length - 1] == '1' || keyId[length - 1] == '2')) {
    name->assign(reinterpret_cast<const char*>(keyId), length - 2);
    *keySpec = keyId[length - 1] - '0';
    return true;
  }
  // Other identifiers are named by their hex digits, so one of 32 to 63 printable bytes without
  // the suffix gives no name.
  if (length == 0 || length > kHexNameMax) return false;
  char hex[2 * kHexNameMax + 1];
  if (HexEncode(keyId, length, hex, sizeof hex) < 0) return false;
  *name = hex;
  *keySpec = (keyUsage & 0x40) ? 2 : 1;
  return true;
}

}  // namespace

u32 OberthurLoadContainers(CK_SESSION_HANDLE session, OberthurContainerList* list, u32 max) {
  // The slots exist and are blank before anything can fail, so OberthurSetKey finds a free one
  // even after a load that returned 0.
  list->assign(kOberthurContainersMax, OberthurContainer{});
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return 0;
  if (max > kOberthurContainersMax) max = kOberthurContainersMax;
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = 1, no = 0;
  // The length 3 leaves out the terminating NUL of "CSP", which is not part of the attribute.
  CK_ATTRIBUTE search[4] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_APPLICATION, const_cast<char*>(kApplication), 3}};
  if (functions->C_FindObjectsInit(session, search, 4) != CKR_OK) return 0;
  u32 loaded = 0;
  while (loaded < max) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    // Handles are fetched one at a time; a found count of 0 is the normal end of the search.
    if (functions->C_FindObjects(session, &object, 1, &found) != CKR_OK || found != 1) break;
    OberthurContainer& container = (*list)[loaded];
    std::vector<u8> label, path;
    // An object without a label or value, or one that does not decode, is skipped: its slot is
    // blanked and loaded stays put, so the next object reuses the slot and the loaded containers
    // have no gaps between them.
    if (!ReadAttribute(functions, session, object, CKA_LABEL, &label) ||
        !ReadAttribute(functions, session, object, CKA_VALUE, &container.value) || label.empty()) {
      container = OberthurContainer{};
      continue;
    }
    if (!TakeValue(&container)) {
      container = OberthurContainer{};
      continue;
    }
    // The path is optional; without it the slot keeps 00 00, which OberthurAssignIndex does not
    // count as a taken index.
    if (ReadAttribute(functions, session, object, CKA_PATH, &path) && path.size() == 2) {
      container.path[0] = path[0];
      container.path[1] = path[1];
    }
    container.label.assign(label.begin(), label.end());
    container.handle = object;
    container.state = kOberthurRead;
    ++loaded;
  }
  functions->C_FindObjectsFinal(session);
  return loaded;
}

// Gives slot n the lowest index from 0 to 255 that no other slot uses. An index is taken when
// another slot has it either in its decoded value or in its path, as the two are read separately
// and may differ. With one slot at index 0 and another at path CC 01, slot n gets index 2 and path
// CC 02.
CK_RV OberthurAssignIndex(OberthurContainerList* list, u32 n) {
  if (n >= list->size()) return CKR_FUNCTION_FAILED;
  for (u32 index = 0; index < 256; ++index) {
    bool used = false;
    for (u32 i = 0; i < list->size() && !used; ++i) {
      if (i == n) continue;
      const OberthurContainer& other = (*list)[i];
      used = (other.indexPresent && other.index == index) ||
             (other.path[0] == kPathTag && other.path[1] == index);
    }
    if (used) continue;
    OberthurContainer& container = (*list)[n];
    container.index = index;
    container.indexPresent = 1;
    container.path[0] = kPathTag;
    container.path[1] = static_cast<u8>(index);
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

// Looks for a home for the key in three steps: the container that already holds it, then one of
// the same label with a free entry, then an unused slot. A key already held may come without a
// label and then keeps its container's name; a key new to the list needs a label and a key spec of
// 1 or 2. Only the list changes here, not the token.
CK_RV OberthurSetKey(OberthurContainerList* list, const u8* keyId, u32 length, u32 keySpec, const char* label,
                     bool makeDefault) {
  if (!keyId || length == 0) return CKR_FUNCTION_FAILED;
  const std::string name = label ? label : "";
  OberthurContainer* chosen = nullptr;
  for (OberthurContainer& container : *list) {
    if (!container.label.empty() && Holds(container, keyId, length)) {
      chosen = &container;
      break;
    }
  }
  const bool holdsAlready = chosen != nullptr;
  bool made = false;  // a container made by this call is undone when the call fails
  if (!holdsAlready) {
    if (name.empty() || (keySpec != 1 && keySpec != 2)) return CKR_FUNCTION_FAILED;
    for (OberthurContainer& container : *list) {
      if (container.label != name) continue;
      for (OberthurKeyEntry& key : container.keys) {
        if (!key.id.empty()) continue;
        key.id.assign(keyId, keyId + length);
        key.keySpec = keySpec;
        key.present = 1;
        chosen = &container;
        break;
      }
      if (chosen) break;
    }
    if (!chosen) {
      for (u32 i = 0; i < list->size() && !chosen; ++i) {
        OberthurContainer& container = (*list)[i];
        if (!container.label.empty()) continue;
        container = OberthurContainer{};
        container.label = name;
        // The value holds the identifier until OberthurEncodeAll replaces it; its size plus 256
        // bytes sets the encoding buffer there.
        container.value.assign(keyId, keyId + length);
        container.keys[0].id.assign(keyId, keyId + length);
        container.keys[0].keySpec = keySpec;
        container.keys[0].present = 1;
        container.state = kOberthurNew;
        // The index comes after the slot was reset, since the reset would wipe both index and
        // path.
        if (OberthurAssignIndex(list, i) != CKR_OK) {
          container = OberthurContainer{};
          return CKR_FUNCTION_FAILED;
        }
        chosen = &container;
        made = true;
      }
      if (!chosen) return CKR_FUNCTION_FAILED;
    }
  }
  if (!holdsAlready || !name.empty()) {
    // A label may belong to one container only. This also stops a fifth key: when container "A"
    // has four, the loop above makes a second "A", which is found as a duplicate here and blanked
    // again.
    for (u32 i = 0; i < list->size(); ++i) {
      const OberthurContainer& other = (*list)[i];
      if (&other != chosen && !other.label.empty() && other.label == name) {
        TraceMessage("Oberthur - Label '%s' already used by %u", name.c_str(), i);
        if (made) *chosen = OberthurContainer{};
        return CKR_FUNCTION_FAILED;
      }
    }
    if (chosen->label != name) {
      chosen->label = name;
      // The label is not part of the encoded value, so OberthurEncodeAll cannot notice a rename
      // and the state must be set here. A new container stays new, as it has no object to update
      // yet.
      if (chosen->state != kOberthurNew) chosen->state = kOberthurChanged;
    }
  }
  // The other containers need no state change: clearing a set flag alters their encoding, which
  // OberthurEncodeAll detects.
  if (makeDefault) {
    for (OberthurContainer& other : *list) {
      if (&other != chosen && !other.label.empty() && other.flagsPresent)
        other.flags &= ~kOberthurFlagDefault;
    }
  }
  chosen->flagsPresent = 1;
  // Flags are only added, so a container that is already the default stays so when makeDefault is
  // false.
  chosen->flags |= kOberthurFlagWritten | (makeDefault ? kOberthurFlagDefault : 0);
  return CKR_OK;
}

CK_RV OberthurRemoveKey(OberthurContainerList* list, const u8* keyId, u32 length) {
  if (!keyId || length == 0) return CKR_FUNCTION_FAILED;
  for (OberthurContainer& container : *list) {
    if (container.label.empty() || !Holds(container, keyId, length)) continue;
    bool left = false;
    for (OberthurKeyEntry& key : container.keys) {
      if (key.id.size() == length && std::memcmp(key.id.data(), keyId, length) == 0) {
        key.id.clear();
        key.present = 0;
      }
      // This runs after the clearing, so it sees only the keys that remain. With entries A and B,
      // removing A gives kOberthurChanged, and removing B after that gives kOberthurRemove.
      left = left || !key.id.empty();
    }
    container.state = left ? kOberthurChanged : kOberthurRemove;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

// Rebuilds the values and derives the states: a handle of 0 means new, and bytes that differ from
// the current value mean changed. Equal bytes leave the state alone, so a rename marked by
// OberthurSetKey survives.
CK_RV OberthurEncodeAll(OberthurContainerList* list) {
  for (OberthurContainer& container : *list) {
    // A container marked for removal must be passed over, or its altered encoding would turn the
    // mark into kOberthurChanged.
    if (container.label.empty() || container.state == kOberthurRemove) continue;
    OberthurContainerInfo info{};
    for (u32 i = 0; i < kOberthurKeysPerContainer; ++i) {
      // The info structure borrows pointers to the container's identifiers, so these must not
      // change before the encode call returns.
      info.keys[i].keyId = {container.keys[i].id.data(), static_cast<u32>(container.keys[i].id.size())};
      info.keys[i].keySpec = {container.keys[i].keySpec, container.keys[i].present};
    }
    info.index = {container.index, container.indexPresent};
    info.flags = {container.flags, container.flagsPresent};
    std::vector<u8> encoded(container.value.size() + 256);
    // Holds the buffer's capacity going in and the encoded size coming out.
    u32 length = static_cast<u32>(encoded.size());
    if (DerOberthurEncodeContainer(info, encoded.data(), &length) != kDerOk) return CKR_FUNCTION_FAILED;
    encoded.resize(length);
    if (container.handle == 0) {
      container.state = kOberthurNew;
    } else if (encoded != container.value) {
      container.state = kOberthurChanged;
    }
    container.value = std::move(encoded);
    // Decoding the new value brings the fields in line with what will be written, and a value that
    // cannot be read back fails before the token is touched.
    if (!TakeValue(&container)) return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

// Encodes the whole list first, so a container that cannot be encoded ends the call before an
// object is changed. After that the first failing PKCS#11 call ends the loop, and objects written
// before it stay written.
CK_RV OberthurWriteContainers(CK_SESSION_HANDLE session, OberthurContainerList* list) {
  CK_RV rv = OberthurEncodeAll(list);
  if (rv != CKR_OK) {
    TraceMessage("Oberthur - Failed to update key container infos");
    return rv;
  }
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return CKR_CRYPTOKI_NOT_INITIALIZED;
  for (u32 i = 0; i < list->size(); ++i) {
    OberthurContainer& container = (*list)[i];
    if (container.label.empty()) continue;
    CK_ATTRIBUTE value{CKA_VALUE, container.value.data(), static_cast<CK_ULONG>(container.value.size())};
    CK_ATTRIBUTE label{CKA_LABEL, container.label.data(), static_cast<CK_ULONG>(container.label.size())};
    if (container.state == kOberthurNew) {
      CK_OBJECT_CLASS dataClass = CKO_DATA;
      CK_BBOOL yes = 1, no = 0;
      // CKA_PATH is given at creation only; the update below sends just value and label.
      CK_ATTRIBUTE t[7] = {value,
                           label,
                           {CKA_PATH, container.path, 2},
                           {CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_PRIVATE, &no, 1},
                           {CKA_APPLICATION, const_cast<char*>(kApplication), 3}};
      rv = functions->C_CreateObject(session, t, 7, &container.handle);
      if (rv != CKR_OK) {
        TraceMessage("Oberthur - Failed to create key container object %u", i);
        return rv;
      }
    } else if (container.state == kOberthurChanged) {
      CK_ATTRIBUTE t[2] = {value, label};
      rv = functions->C_SetAttributeValue(session, container.handle, t, 2);
      if (rv != CKR_OK) {
        TraceMessage("Oberthur - Failed to update key container object %u", i);
        return rv;
      }
    } else if (container.state == kOberthurRemove) {
      rv = functions->C_DestroyObject(session, container.handle);
      if (rv != CKR_OK) {
        TraceMessage("Oberthur - Failed to delete key container object %u", i);
        return rv;
      }
      continue;
    }
    // Containers that were merely read are left alone, so keys are labelled only where their
    // container was created or updated.
    if (container.state != kOberthurNew && container.state != kOberthurChanged) continue;
    for (const OberthurKeyEntry& key : container.keys) {
      if (key.id.empty()) continue;
      rv = LabelKey(functions, session, key, container.label);
      if (rv != CKR_OK) {
        TraceMessage("Oberthur - Failed to set key label");
        return rv;
      }
    }
  }
  return CKR_OK;
}

void OberthurFreeContainers(OberthurContainerList* list) { list->clear(); }

bool OberthurSetKeyContainer(CK_SESSION_HANDLE session, u8 keyUsage, const u8* keyId, u32 keyIdLength) {
  std::string name;
  u32 keySpec = 0;
  if (!keyId || !NameOf(keyUsage, keyId, keyIdLength, &name, &keySpec)) return false;
  OberthurContainerList list;
  // The count is not needed: with no containers loaded, the key simply gets one in a blank slot.
  OberthurLoadContainers(session, &list, kOberthurContainersMax);
  bool written = false;
  // The last argument makes the container of the key set last the default one.
  if (OberthurSetKey(&list, keyId, keyIdLength, keySpec, name.c_str(), true) != CKR_OK) {
    TraceMessage("Oberthur - Failed to set key container info");
  } else if (OberthurWriteContainers(session, &list) != CKR_OK) {
    TraceMessage("Oberthur - Failed to write key container info");
  } else {
    written = true;
  }
  OberthurFreeContainers(&list);
  return written;
}

bool OberthurRemoveKeyContainer(CK_SESSION_HANDLE session, const u8* keyId, u32 keyIdLength) {
  OberthurContainerList list;
  // With nothing loaded there is no key to remove, so this returns false without a trace message.
  if (OberthurLoadContainers(session, &list, kOberthurContainersMax) == 0) return false;
  bool written = false;
  if (OberthurRemoveKey(&list, keyId, keyIdLength) != CKR_OK) {
    TraceMessage("Oberthur - Failed to remove key container info");
  } else if (OberthurWriteContainers(session, &list) != CKR_OK) {
    TraceMessage("Oberthur - Failed to write key container info");
  } else {
    written = true;
  }
  OberthurFreeContainers(&list);
  return written;
}

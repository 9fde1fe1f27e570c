// The element list of CMiniDriverContext: its blocks, lookups, the access
// checks of the card file system and the list's log lines.
#include <cstdio>
#include <cstring>

#include "core/MdNames.h"
#include "core/Trace.h"
#include "profiles/MinidriverFiles.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"

namespace {

// Entries added to the list block at a time. A first block of 10 takes nine elements, since one
// entry must stay null; the tenth element makes it grow to 20.
constexpr u32 kGrowth = 10;

// Decides what AddElement replaces. Containers are the same if index and key spec agree, so one
// index can hold an exchange and a signature container. Files and directories go by their names.
bool SameIdentity(const MiniDriverElement* a, const MiniDriverElement* b) {
  if (a->kind != b->kind) return false;
  if (a->IsContainer()) return a->index == b->index && a->keySpec == b->keySpec;
  // A directory is an element without a file name, so this keeps a directory from being taken for
  // a file inside it.
  if ((a->fileName == nullptr) != (b->fileName == nullptr)) return false;
  return MiniDriverSameName(a->directoryName, b->directoryName) && MiniDriverSameName(a->fileName, b->fileName);
}

// The part of a directory name before its last "\"; "" without one.
bool ParentIs(const char* name, const char* parent, const char** rest) {
  const char* last = name ? std::strrchr(name, '\\') : nullptr;
  if (!last) return false;
  // For "a\b\c" the parent is "a\b" and the rest is "c". A null parent is compared as the empty
  // string.
  const size_t length = static_cast<size_t>(last - name);
  const char* want = parent ? parent : "";
  if (std::strlen(want) != length || std::strncmp(name, want, length) != 0) return false;
  if (rest) *rest = last + 1;
  return true;
}

bool Printable(const u8* bytes, u32 length) {
  for (u32 i = 0; i < length; ++i) {
    // Refuses control characters and bytes from 0x7F up. Together with the empty case below, this
    // sends such identifiers to the hex form in DumpElements.
    if (bytes[i] < 0x20 || bytes[i] >= 0x7F) return false;
  }
  return length > 0;
}

}  // namespace

// Gets blocks from the allocator in the card data and clears them. Other methods build on the
// zeros: CopyText for its terminator, the element makers for null pointers. Size 0 still asks for
// one byte, so a null result means failure.
void* CMiniDriverContext::Alloc(u32 size) {
  if (!cardData || !cardData->pfnCspAlloc) return nullptr;
  void* block = cardData->pfnCspAlloc(size ? size : 1);
  if (block) std::memset(block, 0, size ? size : 1);
  return block;
}

// Accepts null, so elements can be released with some of their fields unset. Blocks must have come
// from the same card data's allocator.
void CMiniDriverContext::Free(void* block) {
  if (block && cardData && cardData->pfnCspFree) cardData->pfnCspFree(block);
}

char* CMiniDriverContext::CopyText(const char* text) {
  if (!text) return nullptr;
  const u32 length = static_cast<u32>(std::strlen(text));
  char* copy = static_cast<char*>(Alloc(length + 1));
  // The terminating zero is not copied; it is the extra byte of the cleared block.
  if (copy) std::memcpy(copy, text, length);
  return copy;
}

// Makes a file, or a directory when file is null. The texts and the content are copied, so the
// caller keeps its own buffers. The element is not in the list until AddElement takes it.
MiniDriverElement* CMiniDriverContext::NewFileElement(const char* directory, const char* file, u32 access,
                                                      const u8* content, u32 length) {
  auto* element = static_cast<MiniDriverElement*>(Alloc(sizeof(MiniDriverElement)));
  if (!element) return nullptr;
  element->kind = kMdElementFile;
  element->access = access;
  element->role = MiniDriverElementRole(file == nullptr, access);
  element->directoryName = CopyText(directory ? directory : "");
  bool ok = element->directoryName != nullptr;
  if (ok && file) {
    element->fileName = CopyText(file);
    ok = element->fileName != nullptr;
  }
  if (ok && length > 0) {
    element->content = static_cast<u8*>(Alloc(length));
    ok = element->content != nullptr;
    if (ok) {
      // A length without content is allowed and gives a file of that many zero bytes.
      if (content) std::memcpy(element->content, content, length);
      element->contentLength = length;
    }
  }
  if (!ok) {
    // Works at each stage of a half-built element, because fields not reached yet are still null.
    FreeElement(element);
    return nullptr;
  }
  return element;
}

// Makes a container element with its own copies of name and key identifier. The name sits in
// fileName, which stays null for an empty name; without an identifier keyIdLength stays 0.
MiniDriverElement* CMiniDriverContext::NewContainerElement(u32 role, u32 index, u32 flags, u32 keySpec,
                                                           u32 keyBits, const u8* keyId, u32 keyIdLength,
                                                           const char* name) {
  auto* element = static_cast<MiniDriverElement*>(Alloc(sizeof(MiniDriverElement)));
  if (!element) return nullptr;
  element->kind = kMdElementContainer;
  element->role = role;
  element->index = index;
  element->containerFlags = flags;
  element->keySpec = keySpec;
  element->keyBits = keyBits;
  bool ok = true;
  if (name && *name) {
    element->fileName = CopyText(name);
    ok = element->fileName != nullptr;
  }
  if (ok && keyId && keyIdLength > 0) {
    element->keyId = static_cast<u8*>(Alloc(keyIdLength));
    ok = element->keyId != nullptr;
    if (ok) {
      std::memcpy(element->keyId, keyId, keyIdLength);
      element->keyIdLength = keyIdLength;
    }
  }
  if (!ok) {
    FreeElement(element);
    return nullptr;
  }
  return element;
}

void CMiniDriverContext::FreeElement(MiniDriverElement* element) {
  if (!element) return;
  Free(element->directoryName);
  Free(element->fileName);
  Free(element->content);
  Free(element->keyId);
  Free(element);
}

// Puts an element into the list, which owns it from then on. An element with the same identity is
// freed and its place reused, so pointers to the old one end here. On false the caller still owns
// the new element and must free it.
bool CMiniDriverContext::AddElement(MiniDriverElement* element) {
  if (!element) return false;
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (u32 i = 0; i < elementCount; ++i) {
    if (list[i] != element && SameIdentity(list[i], element)) {
      FreeElement(list[i]);
      list[i] = element;
      return true;
    }
    // Adding an element that is already listed changes nothing.
    if (list[i] == element) return true;
  }
  // One entry stays null: it ends every scan.
  if (elementCount + 1 >= elementCapacity) {
    const u32 capacity = elementCapacity + kGrowth;
    void** grown = nullptr;
    if (!elements) {
      grown = static_cast<void**>(Alloc(capacity * sizeof(void*)));
    } else if (cardData && cardData->pfnCspReAlloc) {
      grown = static_cast<void**>(cardData->pfnCspReAlloc(elements, capacity * sizeof(void*)));
    }
    // On failure the old block and its entries stay in use, because elements is not assigned until
    // after this test.
    if (!grown) return false;
    // The added entries are cleared here, since a reallocated block does not come back zeroed as
    // one from Alloc does.
    for (u32 i = elementCapacity; i < capacity; ++i) grown[i] = nullptr;
    elements = grown;
    elementCapacity = capacity;
    list = reinterpret_cast<MiniDriverElement**>(elements);
  }
  list[elementCount++] = element;
  list[elementCount] = nullptr;
  return true;
}

// Unlinks the element and frees it, so the caller's pointer is dead afterwards. An element that is
// not in the list is freed too.
void CMiniDriverContext::RemoveElement(MiniDriverElement* element) {
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (u32 i = 0; i < elementCount; ++i) {
    if (list[i] != element) continue;
    // Closing the gap keeps the order but moves later entries down by one. A scan cursor that
    // stood behind the removed element would then miss an entry.
    std::memmove(&list[i], &list[i + 1], (elementCount - i - 1) * sizeof(void*));
    list[--elementCount] = nullptr;
    break;
  }
  FreeElement(element);
}

// Frees the elements but keeps the list block and its capacity, so the list can be filled again
// without a new allocation.
void CMiniDriverContext::FreeElements() {
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (u32 i = 0; i < elementCount; ++i) {
    FreeElement(list[i]);
    list[i] = nullptr;
  }
  elementCount = 0;
}

// The result belongs to the list and is valid until the element is removed or replaced through
// AddElement.
MiniDriverElement* CMiniDriverContext::FindFile(const char* directory, const char* file) {
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (u32 i = 0; i < elementCount && list[i]; ++i) {
    if (list[i]->IsFile() && MiniDriverSameName(list[i]->directoryName, directory) &&
        MiniDriverSameName(list[i]->fileName, file))
      return list[i];
  }
  return nullptr;
}

MiniDriverElement* CMiniDriverContext::FindDirectory(const char* directory) {
  // The root gets null even though it exists, so callers such as MayCreate test for it separately.
  if (MiniDriverIsRoot(directory)) return nullptr;
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (u32 i = 0; i < elementCount && list[i]; ++i) {
    if (list[i]->IsDirectory() && MiniDriverSameName(list[i]->directoryName, directory)) return list[i];
  }
  return nullptr;
}

// One step of a scan. The cursor starts at 0 and is left behind the element returned, so repeated
// calls give each file once, in list order. The directory name must match exactly here, with null
// read as the root.
MiniDriverElement* CMiniDriverContext::NextFileInDirectory(const char* directory, u32* cursor) {
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (; *cursor < elementCount && list[*cursor]; ++*cursor) {
    MiniDriverElement* e = list[*cursor];
    const char* own = e->directoryName ? e->directoryName : "";
    if (e->IsFile() && std::strcmp(own, directory ? directory : "") == 0) {
      ++*cursor;
      return e;
    }
  }
  return nullptr;
}

MiniDriverElement* CMiniDriverContext::NextSubdirectory(const char* directory, u32* cursor) {
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (; *cursor < elementCount && list[*cursor]; ++*cursor) {
    MiniDriverElement* e = list[*cursor];
    // Takes direct children only: under "a" it finds "a\b" but not "a\b\c", whose parent is "a\b".
    if (e->IsDirectory() && ParentIs(e->directoryName, directory, nullptr)) {
      ++*cursor;
      return e;
    }
  }
  return nullptr;
}

MiniDriverElement* CMiniDriverContext::NextContainer(u32* cursor) {
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  for (; *cursor < elementCount && list[*cursor]; ++*cursor) {
    // The increment comes after the read, so the next call starts behind this container.
    if (list[*cursor]->IsContainer()) return list[(*cursor)++];
  }
  return nullptr;
}

// A key spec of 0 matches any, which gives the first container with the index in list order.
// Callers that need a certain kind must pass the spec or check it themselves.
MiniDriverElement* CMiniDriverContext::FindContainer(u32 index, u32 keySpec) {
  u32 cursor = 0;
  while (MiniDriverElement* e = NextContainer(&cursor)) {
    if (e->index == index && (keySpec == 0 || e->keySpec == keySpec)) return e;
  }
  return nullptr;
}

MiniDriverElement* CMiniDriverContext::FindContainerByKeyId(const u8* keyId, u32 length) {
  u32 cursor = 0;
  while (MiniDriverElement* e = NextContainer(&cursor)) {
    // Two empty identifiers do not count as equal, so containers without one are not found this
    // way.
    if (e->keyIdLength == length && length > 0 && std::memcmp(e->keyId, keyId, length) == 0) return e;
  }
  return nullptr;
}

bool CMiniDriverContext::NameExists(const char* directory, const char* file) {
  if (file) {
    if (FindFile(directory, file)) return true;
    // A root file may not take a directory's name.
    return MiniDriverIsRoot(directory) && FindDirectory(file) != nullptr;
  }
  // The reverse check: a directory name is also taken if a root file already has it.
  return FindDirectory(directory) != nullptr || FindFile(nullptr, directory) != nullptr;
}

// Needs a login for the element's role first. A container then requires the user, and a file
// inside a directory goes by that directory's access condition. Root files and directories need
// nothing beyond the login.
bool CMiniDriverContext::MayCreate(const MiniDriverElement* element) {
  bool admin = false;
  bool user = false;
  if (!LoginState(element->role, &admin, &user)) {
    TraceMessage("MD - No user logged on");
    return false;
  }
  if (element->IsContainer()) {
    if (user) return true;
    TraceMessage("MD - Normal user not logged on");
    return false;
  }
  if (element->IsFile() && !MiniDriverIsRoot(element->directoryName)) {
    const MiniDriverElement* directory = FindDirectory(element->directoryName);
    const u32 access = directory ? directory->access : 0;
    const bool allowed = access == kMdDirectoryAdminCreateDelete   ? admin
                         : access == kMdDirectoryUserCreateDelete ? admin || user
                                                                  : true;
    if (!allowed) {
      TraceMessage("MD - Wrong user logged on (%s)", MdAccessConditionName(false, access));
      return false;
    }
  }
  return true;
}

// Goes by the element's own access condition, where MayCreate goes by that of the directory around
// it. Containers have no such condition and need the user.
bool CMiniDriverContext::MayModify(const MiniDriverElement* element) {
  bool admin = false;
  bool user = false;
  if (!LoginState(element->role, &admin, &user)) {
    TraceMessage("MD - No user logged on");
    return false;
  }
  if (element->IsContainer()) {
    if (user) return true;
    TraceMessage("MD - Wrong user logged on");
    return false;
  }
  const u32 access = element->access;
  // Holds for conditions not named below, so the login checked above is enough for them.
  bool allowed = true;
  if (element->IsFile()) {
    if (access == kMdFileEveryoneReadAdminWrite || access == kMdFileAdminReadWrite) {
      allowed = admin;
    } else if (access == kMdFileEveryoneReadUserWrite || access == kMdFileUserWriteExecute ||
               access == kMdFileUserReadWrite) {
      allowed = admin || user;
    }
  } else if (access == kMdDirectoryAdminCreateDelete) {
    allowed = admin;
  } else if (access == kMdDirectoryUserCreateDelete) {
    allowed = admin || user;
  }
  if (!allowed) {
    TraceMessage("MD - Wrong user logged on (%s)", MdAccessConditionName(element->IsFile(), access));
  }
  return allowed;
}

// Directories and containers are refused. The two conditions that let everyone read are answered
// before the login state is asked for, so such files can be read without a login.
bool CMiniDriverContext::MayRead(const MiniDriverElement* element) {
  if (!element->IsFile()) return false;
  const u32 access = element->access;
  if (access == kMdFileEveryoneReadUserWrite || access == kMdFileEveryoneReadAdminWrite) return true;
  bool admin = false;
  bool user = false;
  LoginState(element->role, &admin, &user);
  // Unlike in MayModify, a condition not named here is refused. A file with
  // kMdFileUserWriteExecute may thus be written by the user but not read.
  const bool allowed = access == kMdFileUserReadWrite ? admin || user
                       : access == kMdFileAdminReadWrite ? admin
                                                         : false;
  if (!allowed) TraceMessage("MD - Wrong user logged on (%s)", MdAccessConditionName(true, access));
  return allowed;
}

bool CMiniDriverContext::MayUseKey(const MiniDriverElement* element) {
  bool user = false;
  LoginState(element->role, nullptr, &user);
  if (!user) TraceMessage("MD - Normal user not logged on");
  return user;
}

// Logs the list in two passes, files and directories first and containers second, followed by the
// records of the container map if one is found.
void CMiniDriverContext::DumpElements() {
  auto** list = reinterpret_cast<MiniDriverElement**>(elements);
  char path[40];
  u32 files = 0;
  for (u32 i = 0; i < elementCount && list[i]; ++i) {
    const MiniDriverElement* e = list[i];
    if (e->IsContainer()) continue;
    ++files;
    MiniDriverPathText(e->directoryName, e->fileName, path, sizeof path);
    if (e->IsDirectory()) {
      TraceMessage("MD -   %s", path);
    } else if (MiniDriverIsRoot(e->directoryName) && e->contentLength <= 16 &&
               (std::strcmp(e->fileName, "cardid") == 0 || std::strcmp(e->fileName, "cardcf") == 0)) {
      // Sixteen bytes give 32 hex digits plus the terminator, which is why content over 16 bytes
      // takes the branch that logs just its length.
      char hex[33] = {};
      for (u32 k = 0; k < e->contentLength; ++k) std::snprintf(hex + 2 * k, 3, "%.2X", e->content[k]);
      TraceMessage("MD -   %s (0x%s)", path, hex);
    } else {
      TraceMessage("MD -   %s (%u)", path, e->contentLength);
    }
  }
  TraceMessage("MD - Total %u directories and files", files);
  u32 containers = 0;
  const MiniDriverElement* map = nullptr;
  for (u32 i = 0; i < elementCount && list[i]; ++i) {
    const MiniDriverElement* e = list[i];
    if (e->IsFile() && MiniDriverSameName(e->directoryName, "mscp") && MiniDriverSameName(e->fileName, "cmapfile"))
      map = e;
    if (!e->IsContainer()) continue;
    ++containers;
    char id[130] = {};
    if (Printable(e->keyId, e->keyIdLength)) {
      std::snprintf(id, sizeof id, "'%.*s'", static_cast<int>(e->keyIdLength), e->keyId);
    } else {
      // At most 64 bytes are shown, 128 digits that fit the buffer with their terminator. Each
      // step writes two digits and a zero that the next one overwrites.
      for (u32 k = 0; k < e->keyIdLength && k < 64; ++k) std::snprintf(id + 2 * k, 3, "%.2X", e->keyId[k]);
    }
    TraceMessage("MD -   [%u] id %s, size %u, type %s, role %s", e->index, id, e->keyBits,
                 e->keySpec == kMdKeySpecExchange ? "keyexchange" : "signature", MdRoleName(e->role));
  }
  TraceMessage("MD - Total %u containers", containers);
  // Without a map file the log ends after the containers.
  if (!map) return;
  const std::vector<MdContainerRecord> records =
      MdParseContainerMap(map->content, map->contentLength, map->contentLength / kMdContainerRecordSize);
  for (size_t n = 0; n < records.size(); ++n) {
    TraceMessage("MD - Record %u '%s' (%u %u %u)", static_cast<u32>(n), records[n].NameBytes().c_str(),
                 records[n].flags, records[n].signatureKeyBits, records[n].exchangeKeyBits);
  }
}

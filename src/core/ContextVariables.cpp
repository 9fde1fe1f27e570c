#include "core/ContextVariables.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Memory.h"

namespace {

constexpr CK_RV kBadArguments = 0x7;

std::mutex gLock;
ContextVariable* gList = nullptr;

char* Duplicate(const char* text) {
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// Values may be secrets handed over by an administration tool (a PIN in a
// "createtoken" text), so they are wiped before they are freed.
void FreeEntry(ContextVariable* entry) {
  if (entry->value) SecureWipe(entry->value, entry->length);
  std::free(entry->value);
  std::free(entry->name);
  std::free(entry);
}

}  // namespace

const char* ContextVariableFind(const ContextVariable* list, const char* name) {
  if (!name) return nullptr;
  for (const ContextVariable* entry = list; entry; entry = entry->next) {
    if (std::strcmp(entry->name, name) == 0) return entry->value;
  }
  return nullptr;
}

ContextVariable* ContextVariableSet(ContextVariable* list, const char* name, const char* value) {
  if (!name) return list;
  // The new entry is made first, so that a shortage of memory changes nothing.
  ContextVariable* fresh = nullptr;
  if (value) {
    fresh = static_cast<ContextVariable*>(std::calloc(1, sizeof(ContextVariable)));
    if (!fresh) return list;
    fresh->name = Duplicate(name);
    fresh->value = Duplicate(value);
    if (!fresh->name || !fresh->value) {
      std::free(fresh->name);
      std::free(fresh->value);
      std::free(fresh);
      return list;
    }
    fresh->length = static_cast<u32>(std::strlen(value)) + 1;
  }
  for (ContextVariable** link = &list; *link;) {
    ContextVariable* entry = *link;
    if (std::strcmp(entry->name, name) == 0) {
      *link = entry->next;
      FreeEntry(entry);
    } else {
      link = &entry->next;
    }
  }
  if (fresh) {
    fresh->next = list;
    list = fresh;
  }
  return list;
}

void ContextVariableFreeList(ContextVariable* list) {
  while (list) {
    ContextVariable* next = list->next;
    FreeEntry(list);
    list = next;
  }
}

CK_RV ContextVariableGet(const char* name, char* buffer, u32 size) {
  if (!name || !buffer || size == 0) return kBadArguments;
  buffer[0] = 0;
  std::lock_guard<std::mutex> guard(gLock);
  const char* value = ContextVariableFind(gList, name);
  if (!value) return CKR_OK;
  const size_t n = std::strlen(value);
  if (n >= size) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value, n + 1);
  return CKR_OK;
}

CK_RV ContextVariablePut(const char* name, const char* value) {
  if (!name || !name[0]) return kBadArguments;
  if (value && !value[0]) value = nullptr;
  std::lock_guard<std::mutex> guard(gLock);
  ContextVariable* before = gList;
  gList = ContextVariableSet(gList, name, value);
  // A new entry always becomes the head (it exists while the old ones are
  // still alive); an unchanged head means it could not be made.
  if (value && gList == before) return CKR_HOST_MEMORY;
  return CKR_OK;
}

void ContextVariablesRelease() {
  std::lock_guard<std::mutex> guard(gLock);
  ContextVariableFreeList(gList);
  gList = nullptr;
}

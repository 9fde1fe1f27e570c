#include "platform/Shlwapi.h"

#include <cstring>

namespace {

bool SameId(const GUID* a, const GUID* b) { return std::memcmp(a, b, sizeof(GUID)) == 0; }

// The interface of the table that is asked for; IUnknown is the first
// entry's. The answer carries a reference.
i32 QISearch(void* object, const WinQiTab* table, const GUID* iid, void** out) {
  if (!out) return kComPointer;
  *out = nullptr;
  if (!object || !table || !iid) return kComPointer;
  const WinQiTab* found = nullptr;
  for (const WinQiTab* entry = table; entry->iid && !found; ++entry) {
    if (SameId(entry->iid, iid)) found = entry;
  }
  if (!found && SameId(iid, &kIidUnknown) && table->iid) found = table;
  if (!found) return kComNoInterface;
  auto* unknown = reinterpret_cast<WinUnknown*>(static_cast<u8*>(object) + found->offset);
  unknown->AddRef();
  *out = unknown;
  return 0;
}

const PlatformFunction kShlwapi[] = {
    {"QISearch", PlatformAddress(QISearch)},
};

}  // namespace

const PlatformFunction* PlatformShlwapiFunctions(u32* count) {
  *count = sizeof kShlwapi / sizeof kShlwapi[0];
  return kShlwapi;
}

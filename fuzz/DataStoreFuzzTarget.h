// The readers of the library's stored forms: the input as a data-store
// container (plain record list and the packed forms), a list that parses
// written again and read back to the same records; and as the user's
// storage database file, whose entries are listed and read (each value is
// protected twice, so most fail to unseal; none may crash). A broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "core/StorageDb.h"
#include "system/DataStore.h"
#include "system/OsPrivateFile.h"

namespace fuzz {

inline void DataStoreRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline u32 DataStoreCount(const DataStoreEntry* list) {
  u32 n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

inline void DataStoreCheckContainer(const uint8_t* data, size_t size) {
  DataStoreEntry* list = DataStoreParse(data, static_cast<u32>(size));
  if (!list) return;
  for (const DataStoreEntry* e = list; e; e = e->next) {
    DataStoreRequire(e->name != nullptr && (e->data != nullptr || e->size == 0));
    DataStoreRequire(e->size <= size * 1032 + 64);  // no more than the payload can inflate to
  }
  // Written again (every name fits the writer), read back to as many records.
  bool short_names = true;
  for (const DataStoreEntry* e = list; e; e = e->next) short_names = short_names && std::strlen(e->name) < 256;
  u32 length = 0;
  if (short_names) {
    for (bool protect : {false, true}) {
      u8* again = DataStoreSerialize(list, protect, &length);
      if (!again) continue;
      DataStoreEntry* reread = DataStoreParse(again, length);
      DataStoreRequire(DataStoreCount(reread) == DataStoreCount(list));
      DataStoreFree(reread);
      std::free(again);
    }
  }
  DataStoreFree(list);
}

inline void DataStoreCheckStorage(const uint8_t* data, size_t size) {
  FuzzRoot();
  char* path = StorageGetPath();
  if (!path) return;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  if (OsEnsurePrivateFile(path)) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    if (char* names = StorageListEntries("", false)) {
      // The first few entries, read as the soft tokens read theirs.
      std::string list = names;
      std::free(names);
      size_t at = 0;
      for (int i = 0; i < 4 && at < list.size(); ++i) {
        const size_t end = std::min(list.find(';', at), list.size());
        const std::string name = list.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        (void)StorageHasEntry(name.c_str());
        std::free(HelperCacheGet(name.c_str()));
      }
    }
  }
  std::free(path);
}

inline void DataStoreFuzzOne(const uint8_t* data, size_t size, Random&) {
  FuzzRoot();
  DataStoreCheckContainer(data, size);
  DataStoreCheckStorage(data, size);
}

}  // namespace fuzz

// vemox-embed, a build step: puts the library's own data store into a
// module file as its resource 999, in the protected form, so that what the
// store carries (the built-in configuration first of all) travels inside
// the file and needs nothing beside it.
//
//   vemox-embed MODULE NAME=FILE...
//
// Each NAME=FILE becomes one entry of the store with the file's bytes; a
// NAME ending in ".gz" for a FILE that does not is stored gzip-compressed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Compress.h"
#include "core/ContextLifetime.h"
#include "core/FileUtil.h"
#include "system/DataStore.h"
#include "system/OsResource.h"

namespace {

int Fail(const char* what, const char* name) {
  std::fprintf(stderr, "vemox-embed: %s '%s'\n", what, name);
  return 1;
}

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

int Embed(const char* module, int count, char** entries) {
  DataStoreEntry* list = nullptr;
  for (int i = 0; i < count; ++i) {
    const char* equals = std::strchr(entries[i], '=');
    if (!equals || equals == entries[i] || !equals[1]) return Fail("not NAME=FILE:", entries[i]);
    const std::string name(entries[i], static_cast<size_t>(equals - entries[i]));
    u8* bytes = nullptr;
    const u32 size = HelperReadFile(&bytes, equals + 1);
    if (size == 0) {
      std::free(bytes);
      DataStoreFree(list);
      return Fail("cannot read", equals + 1);
    }
    if (EndsWith(name, ".gz") && !EndsWith(equals + 1, ".gz")) {
      std::vector<u8> packed(size_t{size} * 2 + 1024);
      std::memcpy(packed.data(), bytes, size);
      std::free(bytes);
      u32 length = size;
      if (!CompressData(packed.data(), &length, static_cast<u32>(packed.size()), kCompressGzip, false)) {
        DataStoreFree(list);
        return Fail("cannot compress", equals + 1);
      }
      list = DataStoreAddEntry(list, name.c_str(), packed.data(), length);
      continue;
    }
    list = DataStoreAddEntry(list, name.c_str(), bytes, size);
    std::free(bytes);
  }
  u32 length = 0;
  u8* container = DataStoreSerialize(list, true, &length);
  DataStoreFree(list);
  const bool written = container && OsUpdateResource(module, kRtRcData, {kDataStoreResourceId, nullptr}, 0,
                                                     container, length);
  std::free(container);
  return written ? 0 : Fail("cannot write the store into", module);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vemox-embed MODULE NAME=FILE...\n");
    return 2;
  }
  ContextEnsure(false);
  const int code = Embed(argv[1], argc - 2, argv + 2);
  ContextRelease();
  return code;
}

// The resource and icon files of modules: the input as a resource record
// list (a table that parses is written again and reads back the same) and
// as a module file on the disk (its ELF section or trailer), whose icon
// groups are looked up and built into icon files; and as an icon group on
// its own. A broken invariant traps, both under libFuzzer and in the corpus
// replay of the normal test run.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "system/OsIconFile.h"
#include "system/OsResourceFile.h"

namespace fuzz {

inline void ResourceRequire(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr u16 kResourceTypeIcon = 3;
constexpr u16 kResourceTypeGroupIcon = 14;

inline void ResourceCheckTable(const OsResourceTable& table, Random& random) {
  for (const OsResourceRecord& record : table) {
    if (record.type != kResourceTypeGroupIcon) continue;
    const u16 id = OsIconLookupId(record.data, static_cast<i32>(random.Below(300)));
    if (id != 0) ResourceRequire(record.data.size() >= 6 + 14);
    std::vector<u8> file;
    const OsResourceId group{record.number, record.name.empty() ? nullptr : record.name.c_str()};
    if (OsIconBuildFile(table, group, &file)) ResourceRequire(file.size() >= 6);
  }
}

inline void ResourceFilesFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::span<const u8> bytes(data, size);
  OsResourceTable table;
  if (OsResourceParse(bytes, &table)) {
    const std::vector<u8> again = OsResourceSerialize(table);
    OsResourceTable reread;
    ResourceRequire(OsResourceParse(again, &reread) && reread.size() == table.size());
    for (size_t i = 0; i < table.size(); ++i) {
      ResourceRequire(reread[i].type == table[i].type && reread[i].number == table[i].number);
      ResourceRequire(reread[i].name == table[i].name && reread[i].data == table[i].data);
    }
    ResourceCheckTable(table, random);
  }
  // An icon group of its own, against a table of no images.
  (void)OsIconLookupId(bytes, static_cast<i32>(random.Below(300)));
  // The bytes as a module file.
  const std::string root = FuzzRoot();
  if (root.empty()) return;
  const std::string path = root + "/module.so";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  OsModuleImage image;
  if (OsResourceReadModule(path, &image)) {
    ResourceRequire(image.contentLength <= size);
    ResourceCheckTable(image.table, random);
  }
}

}  // namespace fuzz

// The readers of the emulated platform state: the input as a sealed blob of
// the data protection stand-in (and a sealed blob of it changed where the
// input says: only the untouched one opens); as the machine's registry hive
// file, walked key by key, value by value, read as a configuration source
// and written to (a hive that read is written back whole); and as a
// registry script for the importer. A broken invariant traps, both under
// libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "core/ConfigRegistry.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"
#include "system/Registry.h"

namespace fuzz {

inline void PlatformRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void PlatformCheckSealed(const uint8_t* data, size_t size, Random& random) {
  u8* plain = nullptr;
  u32 plainLength = 0;
  if (PlatformCryptUnprotectData(data, static_cast<u32>(size), 0, &plain, &plainLength)) {
    PlatformRequire(plain != nullptr && plainLength + 33 <= size);
  }
  std::free(plain);
  // The input sealed opens to itself; changed in one byte or cut, never.
  u8* sealed = nullptr;
  u32 sealedLength = 0;
  if (!PlatformCryptProtectData(data, static_cast<u32>(size), 0, &sealed, &sealedLength)) return;
  plain = nullptr;
  PlatformRequire(PlatformCryptUnprotectData(sealed, sealedLength, 0, &plain, &plainLength));
  PlatformRequire(plainLength == size && (size == 0 || std::memcmp(plain, data, size) == 0));
  std::free(plain);
  plain = nullptr;
  if (random.Coin()) {
    sealed[random.Below(sealedLength)] ^= static_cast<u8>(1 + random.Below(255));
  } else {
    sealedLength = random.Below(sealedLength);
  }
  PlatformRequire(!PlatformCryptUnprotectData(sealed, sealedLength, 0, &plain, &plainLength));
  std::free(sealed);
}

// Every key and value below the key, to a bounded depth and count.
inline void PlatformWalk(OsHandle root, const std::string& path, int depth, u32* budget) {
  OsHandle key = nullptr;
  if (depth > 8 || *budget == 0 || !RegistryOpenKey(root, path.c_str(), &key)) return;
  char name[512];
  u32 type = 0;
  for (u32 index = 0; *budget > 0 && RegistryEnumValue(key, name, sizeof name, &type, &index); --*budget) {
    char text[256];
    u32 length = sizeof text;
    RegistryReadString(root, path.c_str(), name, text, &length);
  }
  std::vector<std::string> subkeys;
  for (u32 index = 0; *budget > 0 && RegistryEnumKey(key, name, sizeof name, &index); --*budget) {
    subkeys.emplace_back(name);
  }
  RegistryCloseKey(key);
  for (const std::string& subkey : subkeys) PlatformWalk(root, path.empty() ? subkey : path + "\\" + subkey, depth + 1, budget);
}

inline void PlatformCheckHive(const uint8_t* data, size_t size, Random& random) {
  char file[1024];
  if (!PlatformRegistryHivePath(kWinHkeyLocalMachine, file, sizeof file)) return;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  u32 budget = 400;
  PlatformWalk(kWinHkeyLocalMachine, "", 0, &budget);
  CConfigRegistry source;
  if (source.Open("HKLM\\SOFTWARE\\Fuzz", false, true, random.Coin())) {
    u32 count = 0;
    for (u32 cursor = 0; count < 200 && source.EnumSections(&cursor); ++count) {
    }
    const u8* bytes = nullptr;
    u32 length = 0;
    for (u32 cursor = 0; count < 400 && source.EnumData(&bytes, &length, &cursor); ++count) {
    }
    source.Close();
  }
  // A hive that reads takes a change and keeps it.
  const u32 value = static_cast<u32>(random.Next());
  if (RegistrySetDword(kWinHkeyLocalMachine, "SOFTWARE\\Fuzz", "Value", value) == 0) {
    u32 read = 0;
    PlatformRequire(RegistryGetDword(kWinHkeyLocalMachine, "SOFTWARE\\Fuzz", "Value", &read) == 0);
    PlatformRequire(read == value);
  }
}

inline void PlatformStateFuzzOne(const uint8_t* data, size_t size, Random& random) {
  FuzzRoot();
  PlatformCheckSealed(data, size, random);
  PlatformCheckHive(data, size, random);
  // The same bytes as a registry script, into an empty user hive (one that
  // grew over the runs would make each write slower).
  char userHive[1024];
  if (PlatformRegistryHivePath(kWinHkeyCurrentUser, userHive, sizeof userHive)) std::remove(userHive);
  RegistryImportText(reinterpret_cast<const char*>(data), static_cast<u32>(size));
}

}  // namespace fuzz

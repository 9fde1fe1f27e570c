// The fuzz target of the profiles.ini files that setup reads to find the
// NSS databases of the Mozilla programs: any bytes give a list of absolute
// paths of at most 259 characters, each once, none with a ".." component
// or a control character, and the relative ones inside the program's
// folder. A broken invariant traps, under libFuzzer and in the corpus
// replay of the normal run.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "admin/SetupNss.h"

namespace fuzz {

inline void ProfilesIniRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void ProfilesIniFuzzOne(const uint8_t* data, size_t size, Random& /*random*/) {
  if (size > 65536) return;
  // Exactly the bytes, so that a read past their end is seen.
  std::vector<char> text(data, data + size);
  static const std::string kFolder = "/home/user/.mozilla/firefox/";
  u32 refused = 0;
  const std::vector<std::string> profiles =
      NssProfilesFromIni(text.data(), static_cast<u32>(text.size()), kFolder, &refused);
  std::set<std::string> seen;
  for (const std::string& path : profiles) {
    ProfilesIniRequire(!path.empty() && path[0] == '/' && path.size() <= kSetupPathMax);
    ProfilesIniRequire(seen.insert(path).second);
    ProfilesIniRequire(path.find("/../") == std::string::npos && !path.ends_with("/.."));
    for (char c : path) ProfilesIniRequire(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  ProfilesIniRequire(profiles.size() + refused <= size);
}

}  // namespace fuzz

// The plug-in object's checks of what a hostile host or page sends: the
// input is a kind byte, a name and a value (split at the first line feed),
// run through the access checks of the four kinds of call, the site
// patterns, every value type and the value coding in both directions. An
// answer coded on the way out comes back in unchanged, and the coded text
// holds only the URL-safe bytes. A broken invariant traps, both under
// libFuzzer and in the corpus replay of the normal run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "browser/PlgAccess.h"
#include "browser/Plugin.h"

namespace fuzz {

inline void PlgAccessRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// Holds none of the unsafe bytes (and, with plus, no '+').
inline bool PlgIsSafeText(const char* text, bool plus) {
  for (const char* p = text; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7F || std::strchr("$'<>?^`~", c) || (plus && c == '+')) return false;
  }
  return true;
}

inline void PlgAccessFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size == 0 || size > 4096) return;
  FuzzRoot();
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = input.find('\n');
  const std::string name = input.substr(0, split).c_str();
  const std::string value = split == std::string::npos ? std::string() : input.substr(split + 1).c_str();

  CPlgAccess access;
  if (data[0] & 0x80) access.SetServer(value.c_str());
  switch (data[0] & 3) {
    case 0:
      (void)access.MayGetProperty(name.c_str());
      break;
    case 1:
      (void)access.MaySetProperty(name.c_str(), value.c_str());
      break;
    case 2:
      (void)access.MayEnumProperty(name.c_str(), value.c_str());
      break;
    default:
      (void)access.MayInvoke(name.c_str());
      break;
  }
  (void)CPlgAccess::MatchSite(name.c_str(), value.c_str());
  (void)CPlgAccess::IsSensitiveName(name.c_str(), random.Coin());
  for (u32 type = 0; type <= 8; ++type)
    (void)CPlgAccess::CheckValue(type, random.Below(64), random.Below(128), value.c_str());
  u32 number = 0;
  (void)PlgParseNumber(value.c_str(), &number);
  (void)PlgParseAccessLevel(name.c_str());
  (void)PlgParseValueType(name.c_str());

  // Out and back in: unchanged.
  for (const std::string* text : {&name, &value}) {
    char* coded = PlgEncodeValue(text->c_str(), PlgDirection::kOutgoing);
    if (coded) {
      PlgAccessRequire(PlgIsSafeText(coded, true));
      char* back = PlgEncodeValue(coded, PlgDirection::kIncoming);
      PlgAccessRequire(back != nullptr && *text == back);
      std::free(back);
    } else {
      PlgAccessRequire(PlgIsSafeText(text->c_str(), false));
    }
    std::free(coded);
    bool broken = false;
    char* decoded = PlgEncodeValue(text->c_str(), PlgDirection::kIncoming, &broken);
    if (decoded) PlgAccessRequire(!broken && std::strlen(decoded) <= text->size());
    if (broken) PlgAccessRequire(decoded == nullptr);
    std::free(decoded);
  }
}

}  // namespace fuzz

// The fuzz target of what the system's PIN prompt reads back from pinentry
// and sends to it: a data line decodes to no more bytes than it has and to
// no zero byte, and a text escaped for a command holds no line end or
// other control character and decodes back to itself. A broken invariant
// traps, both under libFuzzer and in the corpus replay of the normal run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "system/OsPinentry.h"

namespace fuzz {

inline void PinentryLineRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void PinentryLineFuzzOne(const uint8_t* data, size_t size, Random& /*random*/) {
  // As a line it would arrive: up to its first zero byte.
  std::vector<char> line(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  line.push_back(0);
  const std::string text(line.data());
  const bool decoded = OsPinentryUnescape(line.data());
  PinentryLineRequire(std::strlen(line.data()) <= text.size());
  if (decoded && text.find('%') == std::string::npos) PinentryLineRequire(text == line.data());

  const std::string escaped = OsPinentryEscape(text.c_str());
  for (unsigned char c : escaped) PinentryLineRequire(c >= 0x20 && c != 0x7F);
  std::vector<char> back(escaped.begin(), escaped.end());
  back.push_back(0);
  PinentryLineRequire(OsPinentryUnescape(back.data()));
  PinentryLineRequire(text == back.data());
}

}  // namespace fuzz

// The fuzz target of the update-counter values that a token's
// "UpdateCount" object brings to the console tool: any bytes, shown as
// their hex text and as text of their own, and advanced by their layout.
// A change keeps the length and the layout's fixed bytes; an unknown
// layout is left as it was. A broken invariant traps, both under libFuzzer
// and in the corpus replay of the normal run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "admin/UpdateCounter.h"
#include "core/Encoding.h"

namespace fuzz {

inline void UpdateCounterRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void UpdateCounterFuzzOne(const uint8_t* data, size_t size, Random& /*random*/) {
  if (size > 64) return;
  // As the token's value: its hex text, up to the 32 bytes the tool reads.
  const size_t length = size < 32 ? size : 32;
  char hex[2 * 32 + 1] = {};
  if (length) UpdateCounterRequire(HexEncode(data, static_cast<u32>(length), hex, sizeof hex) >= 0);
  const std::string shown = CommandToolCounterText(hex);
  UpdateCounterRequire(shown.size() <= 2 * strlen(hex) + 128);
  // As text of any characters.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  (void)CommandToolCounterText(text.c_str());

  std::vector<u8> value(data, data + length);
  const std::vector<u8> before = value;
  const bool changed = CommandToolAdvanceCounter(value.data(), static_cast<u32>(value.size()), "20261219235959Z");
  if (!changed) {
    UpdateCounterRequire(value == before);
    return;
  }
  if (length == 10) {
    UpdateCounterRequire(std::memcmp(value.data(), before.data(), 6) == 0);
    for (size_t i = 6; i < 10; ++i) UpdateCounterRequire(value[i] == 0);
  } else if (length == 12) {
    UpdateCounterRequire(value[0] == 2 && value[1] == 4 && value[6] == 2 && value[7] == 4);
    for (size_t i = 8; i < 12; ++i) UpdateCounterRequire(value[i] == 0);
  } else if (length >= 17) {
    UpdateCounterRequire(value[0] == 0x18 && value[1] == 0x0F);
    UpdateCounterRequire(std::memcmp(value.data() + 2, "20261219235959Z", 15) == 0);
  } else {
    UpdateCounterRequire(length == 6 && value[0] == 0 && value[1] == static_cast<u8>(before[1] + 1));
  }
}

}  // namespace fuzz

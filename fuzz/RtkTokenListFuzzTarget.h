// Hostile remote-token list texts as a kit or another process hands them:
// any bytes, of any length. A list read from a text writes a text that reads
// back to no more records, each with a key of the list.
#pragma once

#include <cstdint>
#include <string>

#include "FuzzDriver.h"
#include "tokens/RtkTokenList.h"

namespace fuzz {

inline void RtkTokenListFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x10000) return;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const RtkTokenList list = ParseRtkTokenList(text.c_str());
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = i + 1; j < list.size(); ++j)
      if (list[i].key == list[j].key) __builtin_trap();
  const RtkTokenList again = ParseRtkTokenList(RtkFormatTokenList(list).c_str());
  if (again.size() > list.size()) __builtin_trap();
  for (const RtkToken& token : again) {
    bool known = false;
    for (const RtkToken& each : list) known = known || each.key == token.key;
    if (!known) __builtin_trap();
  }
}

}  // namespace fuzz

// ATR texts of the card list and the configuration turned into the bytes
// and masks of a smart-card key: at most 64 bytes, one byte per two
// characters (a last single one included), nothing read past the text, and
// every byte inside its mask.
#pragma once

#include <cstdint>
#include <cstring>

#include "FuzzDriver.h"
#include "admin/SetupProviders.h"

namespace fuzz {

inline void SetupAtrFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 512) return;
  // Exactly the text, so that a read past its end is seen.
  char* text = new char[size + 1];
  std::memcpy(text, data, size);
  text[size] = 0;
  const size_t length = std::strlen(text);
  u8 atr[kSetupAtrMax];
  u8 mask[kSetupAtrMax];
  const u32 n = SetupParseAtr(text, atr, mask);
  delete[] text;
  const size_t expected = (length + 1) / 2 < kSetupAtrMax ? (length + 1) / 2 : kSetupAtrMax;
  if (n != expected) __builtin_trap();
  for (u32 i = 0; i < n; ++i) {
    if ((atr[i] & ~mask[i]) != 0) __builtin_trap();
  }
}

}  // namespace fuzz

// Token serial numbers as the card reports them, any bytes up to the NUL,
// turned into the 16 bytes of PP_SMARTCARD_GUID: hexadecimal digits decode
// (padded with "F" in front), any other text is 0xEE and its last 15
// characters, zero bytes behind a shorter one; nothing is read past the
// text.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzDriver.h"
#include "winprov/csp/CspProvParams.h"

namespace fuzz {

inline void CardGuidFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 256) return;
  // Exactly the text, so that a read past its end is seen.
  char* serial = new char[size + 1];
  std::memcpy(serial, data, size);
  serial[size] = 0;
  const std::string text(serial);
  u8 guid[16];
  CspSmartCardGuid(serial, guid);
  delete[] serial;
  const std::string last = text.size() > 32 ? text.substr(text.size() - 32) : text;
  bool hex = true;
  for (char c : last) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (hex) return;
  if (guid[0] != 0xEE) __builtin_trap();
  const std::string tail = last.size() > 15 ? last.substr(last.size() - 15) : last;
  if (std::memcmp(guid + 1, tail.data(), tail.size()) != 0) __builtin_trap();
  for (size_t i = 1 + tail.size(); i < 16; ++i)
    if (guid[i] != 0) __builtin_trap();
}

}  // namespace fuzz

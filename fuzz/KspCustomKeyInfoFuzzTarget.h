// Hostile "Custom Key Info" texts as Windows hands them back with a
// propagated certificate: any bytes of any length. The reader never reads
// past the length; what it takes is built into the text again and reads
// back to the same reader name, serial and flags.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "winprov/ksp/KspCustomKeyInfo.h"

namespace fuzz {

inline void KspCustomKeyInfoFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size > 0x1000) return;
  // The length given may also be one that the text does not have.
  std::vector<char> text(data, data + size);
  u32 length = static_cast<u32>(size);
  if (random.Coin() && length > 0) length -= random.Below(2);
  u32 slot = 0, flags = 0;
  const char* reader = nullptr;
  const char* serial = nullptr;
  if (!KspParseCustomKeyInfo(text.empty() ? nullptr : text.data(), length, &slot, &reader, &serial, &flags))
    return;
  const char* begin = text.data();
  if (reader != begin || serial < begin || serial >= begin + length) __builtin_trap();
  if (std::strchr(reader, ',') || std::strchr(serial, ',')) __builtin_trap();
  std::string rebuilt;
  if (!KspCustomKeyInfo(reader, serial, flags, slot, &rebuilt)) __builtin_trap();
  std::vector<char> again(rebuilt.begin(), rebuilt.end());
  again.push_back('\0');
  u32 slotAgain = 0, flagsAgain = 0;
  const char* readerAgain = nullptr;
  const char* serialAgain = nullptr;
  if (!KspParseCustomKeyInfo(again.data(), static_cast<u32>(again.size()), &slotAgain, &readerAgain, &serialAgain,
                             &flagsAgain) ||
      std::strcmp(readerAgain, reader) != 0 || std::strcmp(serialAgain, serial) != 0 || flagsAgain != flags) {
    __builtin_trap();
  }
}

}  // namespace fuzz

#include "tokens/SmartCardGuid.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/Encoding.h"

bool SmartCardGuidFromText(const char* text, u8* guid, u32 length) {
  if (!text || !guid || length <= 15) return false;
  const size_t size = std::strlen(text);
  const size_t digits = std::min<size_t>(size, 2 * static_cast<size_t>(length));
  const char* tail = text + size - digits;
  bool hex = digits > 0;
  for (size_t i = 0; i < digits && hex; ++i) hex = std::isxdigit(static_cast<unsigned char>(tail[i])) != 0;
  std::memset(guid, 0, length);
  if (!hex) {
    guid[0] = 0xEE;
    const size_t taken = std::min<size_t>(size, length - 1);
    std::memcpy(guid + 1, text + size - taken, taken);
    return true;
  }
  std::string padded(2 * length - digits, 'F');
  padded.append(tail, digits);
  if (HexDecode(padded.c_str(), static_cast<u32>(padded.size()), guid, length) != static_cast<int>(length))
    return false;
  if (digits == 2 * static_cast<size_t>(length)) {
    std::reverse(guid, guid + 4);
    std::reverse(guid + 4, guid + 6);
    std::reverse(guid + 6, guid + 8);
  }
  return true;
}

bool SmartCardGuidToText(const u8* guid, u32 length, char* text, u32 textLength) {
  if (!guid || !text || length <= 15 || textLength < 2 * length + 1) return false;
  if (guid[0] == 0xEE) {
    u32 end = 1;
    while (end < length && guid[end] > 31) ++end;
    bool printable = end > 1;
    for (u32 i = end; i < length && printable; ++i) printable = guid[i] == 0;
    if (printable) {
      std::memcpy(text, guid + 1, end - 1);
      text[end - 1] = 0;
      return true;
    }
  }
  if (HexEncode(guid, length, text, textLength) < 0) return false;
  size_t start = 0;
  const size_t size = 2 * static_cast<size_t>(length);
  while (text[start] == 'F' && size - start > 6) ++start;
  std::memmove(text, text + start, size - start + 1);
  return true;
}

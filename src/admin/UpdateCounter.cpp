/*
 * Turns a token's counter value into readable text and moves such a value to its next state in
 * place. Both directions tell the layouts apart by length and by fixed marker bytes, so a new
 * layout needs a test in each function. The text side uses the decoded bytes for times and the
 * original hex digits for grouping, and falls back to the digits as given.
 */
#include "admin/UpdateCounter.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "system/OsTime.h"

namespace {

// A time is four big-endian bytes, either all zero (shown as "Never") or with a first byte of at
// least 0x30; smaller non-zero values are treated as plain numbers.
bool IsTimeValue(const u8* bytes) { return bytes[0] >= '0' || (bytes[0] | bytes[1] | bytes[2] | bytes[3]) == 0; }

std::string TimeText(const u8* bytes) {
  const u32 value = static_cast<u32>(bytes[0]) << 24 | static_cast<u32>(bytes[1]) << 16 |
                    static_cast<u32>(bytes[2]) << 8 | bytes[3];
  if (value == 0) return "Never";
  char text[64] = {};
  if (!OsFormatDateTime(static_cast<i64>(value), true, text, sizeof text)) return std::string();
  return text;
}

std::string Groups(const std::string& hex, std::initializer_list<size_t> sizes) {
  std::string out;
  size_t at = 0;
  for (size_t size : sizes) {
    if (!out.empty()) out += ' ';
    out += hex.substr(at, size);
    at += size;
  }
  return out;
}

}  // namespace

std::string CommandToolCounterText(const char* hex) {
  const std::string text = hex ? hex : "";
  std::vector<u8> bytes(text.size() / 2 + 1);
  const int length = HexDecode(text.c_str(), static_cast<u32>(text.size()), bytes.data(),
                               static_cast<u32>(bytes.size()));
  if (length == 4 && IsTimeValue(bytes.data())) return "'" + TimeText(bytes.data()) + "'";
  if (length == 12 && IsTimeValue(bytes.data() + 2) && IsTimeValue(bytes.data() + 8))
    return "'" + TimeText(bytes.data() + 2) + " / " + TimeText(bytes.data() + 8) + "'";
  // The length tests come before the copy: bytes[1] is the text's own length and, with the two
  // bytes before the text, must fit what was decoded.
  if (length >= 15 && bytes[0] == 0x18 && bytes[1] + 2 <= length) {
    const std::string general(reinterpret_cast<const char*>(bytes.data() + 2), bytes[1]);
    i64 value = 0;
    char shown[64] = {};
    if (OsParseTime(general.c_str(), &value) && OsFormatDateTime(value, true, shown, sizeof shown))
      return std::string("'") + shown + "'";
  }
  if (text.size() == 12) return Groups(text, {2, 2, 4, 4});
  if (text.size() == 20) {
    // "02020005040400000000" becomes "0005 / 'Never'".
    if (text.compare(0, 4, "0202") == 0 && text.compare(8, 4, "0404") == 0 && length == 10 &&
        IsTimeValue(bytes.data() + 6))
      return text.substr(4, 4) + " / '" + TimeText(bytes.data() + 6) + "'";
    return Groups(text, {2, 2, 4, 2, 2, 8});
  }
  return text;
}

bool CommandToolAdvanceCounter(u8* value, u32 length, const char* now) {
  if (length == 12 && value[0] == 0x02 && value[1] == 0x04 && value[6] == 0x02 && value[7] == 0x04) {
    // Big-endian, so 00 00 00 FF becomes 00 00 01 00; FF FF FF FF wraps to zero.
    u32 counter = static_cast<u32>(value[2]) << 24 | static_cast<u32>(value[3]) << 16 |
                  static_cast<u32>(value[4]) << 8 | value[5];
    ++counter;
    for (u32 i = 0; i < 4; ++i) value[2 + i] = static_cast<u8>(counter >> (24 - 8 * i));
    std::memset(value + 8, 0, 4);
    return true;
  }
  if (length == 10 && value[0] == 0x02 && value[1] == 0x02 && value[4] == 0x04 && value[5] == 0x04) {
    std::memset(value + 6, 0, 4);
    return true;
  }
  if (length == 6) {
    value[0] = 0;
    ++value[1];
    // These two are little-endian, unlike the counter above: FF 00 becomes 00 01.
    for (u32 at : {2u, 4u}) {
      const u16 n = static_cast<u16>((value[at] | value[at + 1] << 8) + 1);
      value[at] = static_cast<u8>(n);
      value[at + 1] = static_cast<u8>(n >> 8);
    }
    return true;
  }
  if (length >= 17 && value[0] == 0x18 && value[1] == 0x0F) {
    // Tested before the first write, so a refused time text leaves the value as it was.
    if (!now || StrLength(now) != 15) return false;
    std::memcpy(value + 2, now, 15);
    std::memset(value + 17, 0, length - 17);
    return true;
  }
  return false;
}

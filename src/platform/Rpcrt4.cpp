/*
 * Turns UUID text into a GUID and offers the parser through a table of names and addresses.
 * ReadHex gathers each digit group in a 64-bit value, which is then cut down to the field widths.
 */
#include "platform/Rpcrt4.h"

namespace {

i32 HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The value of `digits` hexadecimal digits at text; false at a non-digit.
bool ReadHex(const char16_t* text, u32 digits, u64* value) {
  u64 v = 0;
  for (u32 i = 0; i < digits; ++i) {
    const i32 d = HexValue(text[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<u64>(d);
  }
  *value = v;
  return true;
}

i32 UuidFromStringW(const char16_t* text, GUID* uuid) {
  if (!uuid) return kRpcInvalidStringUuid;
  *uuid = GUID{};
  if (!text) return 0;
  // The scan gives up at 37 characters, which is enough to tell an overlong text from a valid one.
  u32 length = 0;
  while (text[length] && length <= 36) ++length;
  if (length != 36 || text[8] != u'-' || text[13] != u'-' || text[18] != u'-' || text[23] != u'-')
    return kRpcInvalidStringUuid;
  u64 d1 = 0, d2 = 0, d3 = 0, d4 = 0, node = 0;
  // Every group is parsed before a field is written, so a bad digit leaves the GUID zeroed.
  if (!ReadHex(text, 8, &d1) || !ReadHex(text + 9, 4, &d2) || !ReadHex(text + 14, 4, &d3) ||
      !ReadHex(text + 19, 4, &d4) || !ReadHex(text + 24, 12, &node))
    return kRpcInvalidStringUuid;
  uuid->Data1 = static_cast<u32>(d1);
  uuid->Data2 = static_cast<u16>(d2);
  uuid->Data3 = static_cast<u16>(d3);
  // These bytes keep the text order: a fourth group of 89AB gives 0x89, then 0xAB.
  uuid->Data4[0] = static_cast<u8>(d4 >> 8);
  uuid->Data4[1] = static_cast<u8>(d4);
  for (u32 i = 0; i < 6; ++i) uuid->Data4[2 + i] = static_cast<u8>(node >> (8 * (5 - i)));
  return 0;
}

const PlatformFunction kRpcrt4[] = {
    {"UuidFromStringW", PlatformAddress(UuidFromStringW)},
};

}  // namespace

const PlatformFunction* PlatformRpcrt4Functions(u32* count) {
  *count = sizeof kRpcrt4 / sizeof kRpcrt4[0];
  return kRpcrt4;
}

#include "core/NumberText.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>


namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr u32 kGuidTextLength = 36;
constexpr u32 kBracedGuidLength = 38;
// Positions of the dashes in a braced GUID text.
constexpr u32 kBracedDashes[] = {9, 14, 19, 24};


bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

void SetEmpty(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
}

// Writes value as exactly `digits` hexadecimal digits and a terminator.
void WriteHex(u64 value, u32 digits, char* out) {
  for (u32 i = digits; i > 0; --i) {
    out[i - 1] = kHexDigits[value & 0xF];
    value >>= 4;
  }
  out[digits] = 0;
}

void WriteHexByte(u8 byte, char* out) {
  out[0] = kHexDigits[byte >> 4];
  out[1] = kHexDigits[byte & 0xF];
}

// Decimal digits of value into digits[], last digit first; returns the count.
u32 DecimalDigitsReversed(u64 value, char (&digits)[20]) {
  u32 n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return n;
}

// Swaps the digit pairs of a group of hexadecimal digits end for end, turning
// a little-endian field into its numeric text and back.
void ReversePairs(char* group, u32 length) {
  for (u32 i = 0, j = length - 2; i < j; i += 2, j -= 2) {
    std::swap(group[i], group[j]);
    std::swap(group[i + 1], group[j + 1]);
  }
}

// Moves group g (start s, z characters) right by g places and puts a blank
// in front of it. Called from the last group to the first, so nothing is
// overwritten before it has moved.
void MoveGroup(char* text, size_t s, size_t z, size_t g) {
  std::memmove(text + s + g, text + s, z);
  if (g) text[s + g - 1] = ' ';
}

// Rewrites text in place as the given groups separated by blanks; the buffer
// must hold the grouped text.
void InsertBlanks(char* text, std::initializer_list<u32> groups) {
  size_t end = 0;
  for (u32 group : groups) end += group;
  text[end + groups.size() - 1] = 0;
  size_t g = groups.size();
  for (auto it = std::rbegin(groups); it != std::rend(groups); ++it) {
    end -= *it;
    MoveGroup(text, end, *it, --g);
  }
}

void InsertBlanksEvery4(char* text, size_t length) {
  if (length == 0) return;
  const size_t groups = (length + 3) / 4;
  text[length + groups - 1] = 0;
  for (size_t g = groups; g > 0; --g) {
    const size_t s = 4 * (g - 1);
    MoveGroup(text, s, std::min<size_t>(4, length - s), g - 1);
  }
}

// A 32-digit identifier in GUID memory byte order written as braced GUID text.
void HexToBracedGuid(char* text) {
  char digits[32];
  std::memcpy(digits, text, sizeof digits);
  ReversePairs(digits, 8);
  ReversePairs(digits + 8, 4);
  ReversePairs(digits + 12, 4);
  // The display form turns the fourth group too, unlike the memory order of GuidTextToHex; identifiers
  // shown this way are compared with what earlier releases displayed.
  ReversePairs(digits + 16, 4);
  char* out = text;
  *out++ = '{';
  const u32 groups[] = {8, 4, 4, 4, 12};
  u32 pos = 0;
  for (u32 g = 0; g < 5; ++g) {
    if (g) *out++ = '-';
    std::memcpy(out, digits + pos, groups[g]);
    out += groups[g];
    pos += groups[g];
  }
  *out++ = '}';
  *out = 0;
}

bool IsBcdFill(u8 byte) { return byte == 0xFF || byte == 0x00; }

// Digit count of a valid BCD block's count byte.
u32 BcdCount(const u8* block) { return 10u * (block[0] >> 4) + (block[0] & 0xF); }

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- Number to text ----

bool NumberToHex(u32 value, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  u32 digits = 0;
  if (size >= 9) {
    digits = 8;
  } else if (size >= 5) {
    digits = value <= 0xFFFF ? 4 : 0;
  } else if (size >= 3) {
    digits = value < 0x100 ? 2 : 0;
  }
  if (digits == 0) return false;
  WriteHex(value, digits, buffer);
  return true;
}

char* NumberToHexDup(u32 value) {
  auto* text = static_cast<char*>(std::malloc(9));
  if (text) WriteHex(value, 8, text);
  return text;
}

bool NumberToHex64(u64 value, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (size <= 16) return false;
  WriteHex(value, 16, buffer);
  return true;
}

bool NumberToDecimal(i32 value, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  const u32 room = size - 1;
  if (room == 0) return false;
  // The magnitude in 64 bits so that the most negative value keeps all digits.
  const i64 wide = value;
  char digits[20];
  u32 n = DecimalDigitsReversed(static_cast<u64>(wide < 0 ? -wide : wide), digits);
  n = std::min(n, room);  // only the last digits fit
  u32 pos = 0;
  if (value < 0) {
    if (n + 1 >= room) return false;
    buffer[pos++] = '-';
  }
  for (u32 i = n; i > 0; --i) buffer[pos++] = digits[i - 1];
  buffer[pos] = 0;
  return true;
}

bool UnsignedToDecimal(u32 value, char* buffer, u32 size, bool zeroPad) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  const u32 room = size - 1;
  char digits[20];
  const u32 n = DecimalDigitsReversed(value, digits);
  if (n > room) return false;  // a number cut short would read as another one
  const u32 pad = zeroPad ? room - n : 0;
  std::memset(buffer, '0', pad);
  for (u32 i = 0; i < n; ++i) buffer[pad + i] = digits[n - 1 - i];
  buffer[pad + n] = 0;
  return true;
}

void PadLeftZeros(char* text, u32 width) {
  if (!text) return;
  const size_t length = std::strlen(text);
  if (length >= width) return;
  const size_t fill = width - length;
  std::memmove(text + fill, text, length + 1);
  std::memset(text, '0', fill);
}

u32 SecondsToDays(u32 seconds) {
  // Widened so that the rounding cannot wrap for counts near the top.
  return static_cast<u32>((u64{seconds} + 86399) / 86400);
}

// ---- Text to number ----

i64 ParseNumberN(const char* text, u32 n) {
  if (!text) return 0;
  const size_t length = strnlen(text, n);
  size_t pos = 0;
  bool negative = false;
  if (pos < length && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  // Unsigned arithmetic: overlong numbers wrap instead of overflowing.
  u64 value = 0;
  if (length - pos >= 2 && text[pos] == '0' && text[pos + 1] == 'x') {
    for (pos += 2; pos < length; ++pos) {
      const int digit = HexDigitValue(text[pos]);
      if (digit < 0) break;
      value = value * 16 + static_cast<u64>(digit);
    }
  } else {
    for (; pos < length && IsDecimalDigit(text[pos]); ++pos)
      value = value * 10 + static_cast<u64>(text[pos] - '0');
  }
  if (negative) value = 0 - value;
  return static_cast<i64>(value);
}

i64 TextToNumber(const char* text) { return ParseNumberN(text, UINT32_MAX); }

i64 TextToNumberN(const char* text, u32 n) { return ParseNumberN(text, n); }

u32 ParseNumber(const char* text) {
  if (!text) return 0;
  u32 value = 0;
  if (strnlen(text, 3) < 3 || text[0] != '0' || text[1] != 'x') {
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    for (; IsDecimalDigit(*p); ++p) value = value * 10 + static_cast<u32>(*p - '0');
    return negative ? 0 - value : value;
  }
  // Big-endian accumulation in 32 bits keeps the last 8 digits; a leading
  // zero for an odd digit count does not change the value.
  for (const char* p = text + 2; HexDigitValue(*p) >= 0; ++p)
    value = (value << 4) | static_cast<u32>(HexDigitValue(*p));
  return value;
}

u32 HexToNumber(const char* text) {
  if (!text) return 0;
  const char* p = text;
  if (p[0] == '0' && p[1] == 'x') p += 2;
  u32 value = 0;
  for (u32 i = 0; i < 8 && HexDigitValue(p[i]) >= 0; ++i)
    value = (value << 4) | static_cast<u32>(HexDigitValue(p[i]));
  return value;
}

u32 ParseDigitsAt(const char* text, u32 start, u32 count) {
  if (!text || count == 0) return 0;
  const u64 end = u64{start} + count;
  if (strnlen(text, end) < end) return 0;
  u32 value = 0;
  for (u64 i = start; i < end; ++i) {
    if (IsDecimalDigit(text[i])) value = value * 10 + static_cast<u32>(text[i] - '0');
  }
  return value;
}

bool IsDigits(const char* text, u32 n) {
  if (n == 0) return true;
  if (!text) return false;
  // The terminator is no digit, so a shorter text stops the loop in bounds.
  for (u32 i = 0; i < n; ++i) {
    if (!IsDecimalDigit(text[i])) return false;
  }
  return true;
}

bool IsDigitString(const char* text) {
  return IsDigits(text, text ? static_cast<u32>(std::strlen(text)) : 0);
}

bool VersionToBytes(const char* text, u8 version[2]) {
  version[0] = 0;
  version[1] = 0;
  const char* dot = text ? std::strchr(text, '.') : nullptr;
  if (!dot) return false;
  const i64 major = TextToNumber(text);
  i64 minor = TextToNumber(dot + 1);
  if (const char* second = std::strchr(dot + 1, '.')) minor = minor * 10 + TextToNumber(second + 1) % 10;
  version[0] = static_cast<u8>(major & 0xFF);
  version[1] = static_cast<u8>(minor & 0xFF);
  return true;
}

// ---- GUID text ----

bool GuidToText(const GUID& guid, char* buffer, u32 size, bool braces) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (size < kGuidTextLength + 1) return false;
  const bool braced = braces && size >= kBracedGuidLength + 1;
  char* out = buffer;
  if (braced) *out++ = '{';
  WriteHex(guid.Data1, 8, out);
  out[8] = '-';
  WriteHex(guid.Data2, 4, out + 9);
  out[13] = '-';
  WriteHex(guid.Data3, 4, out + 14);
  out[18] = '-';
  WriteHexByte(guid.Data4[0], out + 19);
  WriteHexByte(guid.Data4[1], out + 21);
  out[23] = '-';
  for (u32 i = 2; i < 8; ++i) WriteHexByte(guid.Data4[i], out + 24 + 2 * (i - 2));
  out += kGuidTextLength;
  if (braced) *out++ = '}';
  *out = 0;
  return true;
}

bool GuidBlobToText(const u8* bytes, u32 count, char* buffer, u32 size, bool braces) {
  if (!bytes || count != sizeof(GUID)) {
    SetEmpty(buffer, size);
    return false;
  }
  GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return GuidToText(guid, buffer, size, braces);
}

void GuidTextToHex(char* text) {
  if (!text) return;
  const size_t length = std::strlen(text);
  if (length == kBracedGuidLength && text[0] == '{' && text[length - 1] == '}') {
    char digits[33];
    u32 n = 0;
    for (u32 i = 1; i < kBracedGuidLength - 1; ++i) {
      if (std::find(std::begin(kBracedDashes), std::end(kBracedDashes), i) == std::end(kBracedDashes))
        digits[n++] = text[i];
    }
    digits[n] = 0;
    ReversePairs(digits, 8);
    ReversePairs(digits + 8, 4);
    ReversePairs(digits + 12, 4);
    std::memcpy(text, digits, n + 1);
    return;
  }
  char* out = text;
  for (const char* p = text; *p; ++p) {
    if (*p != ' ') *out++ = *p;
  }
  *out = 0;
}

bool FormatNumberGroups(char* text, u32 size) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  if (length == 19 && size > 23) {
    InsertBlanks(text, {4, 4, 3, 4, 4});
    return true;
  }
  if (length == 15 && size > 17) {
    InsertBlanks(text, {5, 5, 5});
    return true;
  }
  // Two blanks are added, so the buffer must hold length + 3 characters.
  if (length >= 7 && length <= 9 && size > length + 2) {
    const u32 head = static_cast<u32>(length - 6);
    InsertBlanks(text, {head, 3, 3});
    return true;
  }
  if (length == 32 && size > kBracedGuidLength) {
    HexToBracedGuid(text);
    return true;
  }
  if (length + length / 4 >= size) return false;
  InsertBlanksEvery4(text, length);
  return true;
}

// ---- Digit blocks ----

int BcdEncodeDigits(const char* digits, u32 count, u8* buffer, u32 size) {
  if (!digits || !buffer || count >= 100 || size < (count + 1) / 2 + 1) return -1;
  if (!IsDigits(digits, count)) return -1;
  std::memset(buffer, 0xFF, size);
  buffer[0] = static_cast<u8>(((count / 10) << 4) | (count % 10));
  for (u32 i = 0; i < count; ++i) {
    const u8 digit = static_cast<u8>(digits[i] - '0');
    u8& byte = buffer[1 + i / 2];
    byte = (i % 2 == 0) ? static_cast<u8>((digit << 4) | 0x0F) : static_cast<u8>((byte & 0xF0) | digit);
  }
  return 0;
}

bool BcdIsValid(const u8* block, u32 n) {
  if (!block || n < 2) return false;
  if ((block[0] >> 4) > 9 || (block[0] & 0xF) > 9) return false;
  const u32 count = BcdCount(block);
  const u32 used = 1 + (count + 1) / 2;
  if (used > n) return false;
  if (count % 2 == 1) {
    const u8 last = block[used - 1] & 0xF;
    if (last != 0xF && last != 0x0) return false;
  }
  return std::all_of(block + used, block + n, IsBcdFill);
}

int BcdDecodeDigits(const u8* block, u32 n, char* buffer, u32 size) {
  if (!buffer || size == 0) return -1;
  buffer[0] = 0;
  if (!BcdIsValid(block, n)) return -1;
  const u32 count = BcdCount(block);
  if (count >= size) return -1;
  for (u32 i = 0; i < count; ++i) {
    const u8 byte = block[1 + i / 2];
    const u8 digit = (i % 2 == 0) ? byte >> 4 : byte & 0xF;
    // A nibble above 9 is no digit; refuse rather than hand back punctuation.
    if (digit > 9) {
      buffer[0] = 0;
      return -1;
    }
    buffer[i] = static_cast<char>('0' + digit);
  }
  buffer[count] = 0;
  return static_cast<int>(count);
}

CK_RV PinDigitsFromBlock(const u8* block, u32 length, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!block || !buffer || length < 8 || length > 16) return CKR_FUNCTION_FAILED;
  u32 count = block[length - 1] & 0xF;
  if (count == 0) count = 16;
  if (count >= size) return CKR_FUNCTION_FAILED;
  for (u32 i = 0; i < count; ++i) {
    const u8 byte = block[i / 2];
    const u8 digit = (i % 2 == 0) ? byte >> 4 : byte & 0xF;
    if (digit > 9) {
      buffer[0] = 0;
      return CKR_FUNCTION_FAILED;
    }
    buffer[i] = static_cast<char>('0' + digit);
  }
  buffer[count] = 0;
  return CKR_OK;
}

void NibblesMulAdd(u8* nibbles, u32 length, u32 digit) {
  if (!nibbles) return;
  u32 carry = digit;
  for (u32 i = length; i > 0; --i) {
    const u32 v = nibbles[i - 1] * 10u + carry;
    nibbles[i - 1] = static_cast<u8>(v & 0xF);
    carry = v >> 4;
  }
}

u8* DecimalToBytes(const char* text, u32* length) {
  if (length) *length = 0;
  const size_t digits = text ? std::strlen(text) : 0;
  // One nibble per byte; an even count packs into whole bytes. Never zero,
  // so that an empty text is not mistaken for a failed allocation.
  const size_t nibbleCount = std::max<size_t>((digits + 1) & ~size_t{1}, 2);
  auto* nibbles = static_cast<u8*>(std::calloc(nibbleCount, 1));
  if (!nibbles) return nullptr;
  for (size_t i = 0; i < digits && IsDecimalDigit(text[i]); ++i)
    NibblesMulAdd(nibbles, static_cast<u32>(nibbleCount), static_cast<u32>(text[i] - '0'));
  const size_t byteCount = nibbleCount / 2;
  for (size_t i = 0; i < byteCount; ++i)
    nibbles[i] = static_cast<u8>((nibbles[2 * i] << 4) | nibbles[2 * i + 1]);
  size_t skip = 0;
  while (skip < byteCount && nibbles[skip] == 0) ++skip;
  const size_t kept = byteCount - skip;
  std::memmove(nibbles, nibbles + skip, kept);
  std::memset(nibbles + kept, 0, nibbleCount - kept);
  if (length) *length = static_cast<u32>(kept);
  return nibbles;
}

// ---- Other checks ----

bool IsTimestampText(const char* text) {
  // Upper bound of the first digit at each of the 14 positions YYYYMMDDhhmmss.
  static constexpr char kMax[] = "29991939295959";
  if (!text || strnlen(text, 16) != 15 || text[14] != 'Z') return false;
  if (text[0] < '1') return false;
  for (u32 i = 0; i < 14; ++i) {
    if (!IsDecimalDigit(text[i]) || text[i] > kMax[i]) return false;
  }
  return true;
}

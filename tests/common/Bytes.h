// Byte strings for test fixtures: hex text both ways, concatenation and
// patterned fillers. One copy here, so that every test reads its hex
// literals and builds its inputs the same way, independent of the library's
// own encoders that many of these tests check.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Types.h"

namespace testbytes {

using Bytes = std::vector<u8>;

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex digits of the text in pairs, for literals written with blanks,
// colons or line breaks (as tools print them): anything that is not a digit
// is skipped, and an odd last digit is dropped.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<u8>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

// For test data that must be hex (vector files): nullopt unless the text is
// only digits, in pairs.
inline std::optional<Bytes> TryHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<u8>(high << 4 | low);
  }
  return out;
}

// As TryHex, where bad text may simply give no bytes.
inline Bytes StrictHex(std::string_view text) { return TryHex(text).value_or(Bytes{}); }

inline std::string HexWith(const char* digits, const u8* bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}
inline std::string ToHex(const u8* bytes, size_t n) { return HexWith("0123456789abcdef", bytes, n); }
inline std::string ToHex(const Bytes& bytes) { return ToHex(bytes.data(), bytes.size()); }
inline std::string ToHexUpper(const u8* bytes, size_t n) { return HexWith("0123456789ABCDEF", bytes, n); }
inline std::string ToHexUpper(const Bytes& bytes) { return ToHexUpper(bytes.data(), bytes.size()); }

// A big-endian number without its leading zero bytes; one byte stays.
inline Bytes WithoutLeadingZeros(Bytes value) {
  size_t skip = 0;
  while (skip + 1 < value.size() && value[skip] == 0) ++skip;
  value.erase(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(skip));
  return value;
}

// A two's complement integer in hex, as test vectors write them (odd lengths
// too), to its unsigned big-endian bytes: the sign byte goes.
inline Bytes UnsignedHex(std::string_view text) {
  std::string even(text.size() % 2 ? "0" : "");
  even += text;
  return WithoutLeadingZeros(StrictHex(even));
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Appends the value's four bytes, most significant first.
inline void PutBe32(Bytes& out, u32 value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<u8>(value >> shift));
}

// A CK_ULONG and a CK_BBOOL as the library stores attribute values: four
// bytes least significant first, and one byte 0 or 1.
inline Bytes Ulong(u32 value) {
  return {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
          static_cast<u8>(value >> 24)};
}
inline Bytes Bool(bool value) { return {static_cast<u8>(value ? 1 : 0)}; }

inline Bytes Repeat(u8 value, size_t n) { return Bytes(n, value); }

// The characters of the text, without a terminator.
inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// n bytes start, start + step, ... (mod 256): data whose every byte is told
// apart from its neighbours.
inline Bytes Counting(size_t n, u8 step = 1, u8 start = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(start + i * step);
  return out;
}

}  // namespace testbytes

// A minimal DER writer for test fixtures: a tag-length-value with definite
// lengths in their shortest form, a minimal INTEGER, and the concatenation of
// parts.
#pragma once

#include <vector>

#include "common/Bytes.h"
#include "core/Types.h"

namespace derwriter {

using testbytes::Bytes;
using testbytes::Cat;

// The length in the short form below 128, else in the fewest long-form bytes.
inline Bytes Length(size_t n) {
  if (n < 0x80) return {static_cast<u8>(n)};
  Bytes octets;
  for (size_t rest = n; rest != 0; rest >>= 8) octets.insert(octets.begin(), static_cast<u8>(rest));
  octets.insert(octets.begin(), static_cast<u8>(0x80 | octets.size()));
  return octets;
}

inline Bytes Tlv(u8 tag, const Bytes& content) { return Cat({{tag}, Length(content.size()), content}); }

// The INTEGER of an unsigned big-endian value: leading zeros go, and a 00
// comes first where the top bit would make it negative.
inline Bytes Integer(Bytes value) {
  value = testbytes::WithoutLeadingZeros(value);
  if (value.empty() || value[0] & 0x80) value.insert(value.begin(), 0x00);
  return Tlv(0x02, value);
}

}  // namespace derwriter

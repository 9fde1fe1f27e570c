// A minimal DER writer for test fixtures: a tag-length-value with short or
// one- or two-byte long lengths, and the concatenation of parts.
#pragma once

#include <initializer_list>
#include <vector>

#include "core/Types.h"

namespace derwriter {

using Bytes = std::vector<u8>;

inline Bytes Tlv(u8 tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<u8>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace derwriter

// Icon resources made by tests: an icon image as the bitmap resource a
// module carries (RT_ICON) and the group directory that lists images
// (RT_GROUP_ICON).
#pragma once

#include <initializer_list>
#include <vector>

#include "core/Types.h"

namespace iconimages {

using Bytes = std::vector<u8>;

inline void Put16(Bytes& b, size_t at, u32 v) {
  b[at] = static_cast<u8>(v);
  b[at + 1] = static_cast<u8>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, u32 v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}
inline u32 Get16(const u8* p) { return p[0] | p[1] << 8; }
inline u32 Get32(const u8* p) { return Get16(p) | Get16(p + 2) << 16; }
inline u32 RowBytes(u32 width, u32 bits) { return (width * bits + 31) / 32 * 4; }

// An icon image as a bitmap resource: header, palette, colour rows, mask rows.
inline Bytes Dib(u32 size, u32 bits, u8 seed) {
  u32 colours = bits <= 8 ? 1u << bits : 0;
  u32 colourBytes = RowBytes(size, bits) * size;
  u32 maskBytes = RowBytes(size, 1) * size;
  Bytes dib(40 + 4 * colours + colourBytes + maskBytes);
  Put32(dib, 0, 40);
  Put32(dib, 4, size);
  Put32(dib, 8, size * 2);
  Put16(dib, 12, 1);
  Put16(dib, 14, bits);
  Put32(dib, 20, colourBytes + maskBytes);
  for (u32 i = 0; i < colours; ++i) Put32(dib, 40 + 4 * i, 0x00102030u * (i + 1));
  for (size_t i = 40 + 4 * colours; i < dib.size(); ++i) dib[i] = static_cast<u8>(seed + i * 13);
  return dib;
}

struct GroupItem {
  u32 width;
  u32 bits;
  u16 id;
};

inline Bytes Group(std::initializer_list<GroupItem> items) {
  Bytes group(6 + 14 * items.size());
  Put16(group, 2, 1);
  Put16(group, 4, static_cast<u32>(items.size()));
  size_t at = 6;
  for (const GroupItem& item : items) {
    group[at] = static_cast<u8>(item.width);
    group[at + 1] = static_cast<u8>(item.width);
    Put16(group, at + 4, 1);
    Put16(group, at + 6, item.bits);
    Put16(group, at + 12, item.id);
    at += 14;
  }
  return group;
}

}  // namespace iconimages

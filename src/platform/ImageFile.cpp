/*
 * Turns icon and bitmap files held in memory into 32-bit pixels, top row first. Both public
 * functions check their own file header, find where the DIB starts and hand it to DecodeDib, which
 * does the rest. The icon path first picks one directory entry by width, and its image also gets a
 * transparency mask. No state is kept between calls, and bad input gives false rather than an
 * exception.
 */
#include "platform/ImageFile.h"

namespace {

constexpr u32 kMaxSide = 4096;

// Neither reader checks bounds, so callers must have proved the bytes exist. In Le32 the top byte
// is widened first because shifting it as an int could reach the sign bit.
u32 Le16(std::span<const u8> d, size_t at) { return d[at] | d[at + 1] << 8; }
u32 Le32(std::span<const u8> d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<u32>(d[at + 3]) << 24;
}

// Rows are padded to whole 32-bit units: 5 pixels of 24 bits are 120 bits, which round up to 128,
// so 16 bytes.
size_t Stride(u32 width, u32 bits) { return ((static_cast<size_t>(width) * bits + 31) / 32) * 4; }

// A DIB from its information header at the start of the data; the colour
// rows follow the palette unless an offset into the data is given. An
// icon's DIB has its height doubled and the 1-bit mask after the colours.
bool DecodeDib(std::span<const u8> dib, std::span<const u8> file, size_t bitsOffset, bool icon,
               PlatformImage* image) {
  if (dib.size() < 40) return false;
  const u32 headerSize = Le32(dib, 0);
  const i32 width = static_cast<i32>(Le32(dib, 4));
  i32 height = static_cast<i32>(Le32(dib, 8));
  const u32 planes = Le16(dib, 12);
  const u32 bits = Le16(dib, 14);
  const u32 compression = Le32(dib, 16);
  u32 colours = Le32(dib, 32);
  if (headerSize < 40 || headerSize > dib.size() || planes != 1 || compression != 0) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  bool topDown = false;
  if (height < 0) {
    // INT32_MIN has no positive counterpart, so negating it would overflow.
    if (icon || height == INT32_MIN) return false;
    height = -height;
    topDown = true;
  }
  if (icon) {
    if (height % 2) return false;
    height /= 2;
  }
  if (width <= 0 || height <= 0 || static_cast<u32>(width) > kMaxSide || static_cast<u32>(height) > kMaxSide) {
    return false;
  }
  // A count of 0 or one too large for the depth means a full palette, so 16 entries at 4 bits.
  if (bits > 8) colours = 0;
  else if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
  const size_t palette = headerSize;
  if (palette + static_cast<size_t>(colours) * 4 > dib.size()) return false;
  std::span<const u8> rows;
  if (bitsOffset) {
    if (bitsOffset > file.size()) return false;
    rows = file.subspan(bitsOffset);
  } else {
    rows = dib.subspan(palette + static_cast<size_t>(colours) * 4);
  }
  const size_t stride = Stride(width, bits);
  const size_t maskStride = Stride(width, 1);
  const size_t colourBytes = stride * height;
  // The mask test subtracts only after the colour rows are known to fit, so it cannot wrap. Up to
  // here the caller's image is untouched.
  if (rows.size() < colourBytes || (icon && rows.size() - colourBytes < maskStride * height)) return false;

  image->width = width;
  image->height = height;
  image->pixels.assign(static_cast<size_t>(width) * height, 0);
  image->mask.clear();
  if (icon) image->mask.assign(image->pixels.size(), 0);
  for (i32 y = 0; y < height; ++y) {
    const i32 source = topDown ? y : height - 1 - y;
    const u8* row = rows.data() + stride * source;
    const u8* maskRow = rows.data() + colourBytes + maskStride * source;
    for (i32 x = 0; x < width; ++x) {
      u32 pixel = 0;
      if (bits == 32) {
        pixel = row[x * 4] | row[x * 4 + 1] << 8 | row[x * 4 + 2] << 16 | static_cast<u32>(row[x * 4 + 3]) << 24;
      } else if (bits == 24) {
        pixel = row[x * 3] | row[x * 3 + 1] << 8 | row[x * 3 + 2] << 16;
      } else {
        const u32 perByte = 8 / bits;
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0.
        const u32 shift = (perByte - 1 - x % perByte) * bits;
        u32 index = (row[x / perByte] >> shift) & ((1u << bits) - 1);
        // A short palette can be exceeded by an index, and entry 0 then keeps the lookup inside
        // the checked palette.
        if (index >= colours) index = 0;
        const size_t at = palette + index * 4;
        pixel = dib[at] | dib[at + 1] << 8 | dib[at + 2] << 16;
      }
      image->pixels[static_cast<size_t>(y) * width + x] = pixel;
      if (icon) image->mask[static_cast<size_t>(y) * width + x] = (maskRow[x / 8] >> (7 - x % 8)) & 1;
    }
  }
  return true;
}

}  // namespace

bool PlatformDecodeIconFile(std::span<const u8> file, i32 size, PlatformImage* image) {
  if (!image || file.size() < 6 || Le16(file, 0) != 0 || Le16(file, 2) != 1) return false;
  const u32 count = Le16(file, 4);
  if (count == 0 || 6 + static_cast<size_t>(count) * 16 > file.size()) return false;
  size_t chosen = 0;
  u32 chosenWidth = 0;
  for (u32 i = 0; i < count; ++i) {
    const size_t entry = 6 + static_cast<size_t>(i) * 16;
    const u32 width = file[entry] ? file[entry] : 256;
    if (static_cast<i32>(width) == size) {
      chosen = entry;
      break;
    }
    // The strict comparison keeps the first of several equally wide entries.
    if (width > chosenWidth) {
      chosen = entry;
      chosenWidth = width;
    }
  }
  const u32 bytes = Le32(file, chosen + 8);
  const u32 offset = Le32(file, chosen + 12);
  // Subtracting after the first test avoids the wrap that adding two 32-bit values could cause.
  if (offset > file.size() || bytes > file.size() - offset) return false;
  const std::span<const u8> dib = file.subspan(offset, bytes);
  return DecodeDib(dib, file, 0, true, image);
}

bool PlatformDecodeBitmapFile(std::span<const u8> file, PlatformImage* image) {
  if (!image || file.size() < 14 + 40 || file[0] != 'B' || file[1] != 'M') return false;
  const u32 bitsOffset = Le32(file, 10);
  if (bitsOffset < 14 + 40 || bitsOffset > file.size()) return false;
  // The offset counts from the start of the file, not from the DIB, so both spans are passed.
  return DecodeDib(file.subspan(14), file, bitsOffset, false, image);
}

/*
 * Picks and decodes the images of an icon group in a resource table and writes them out as an icon
 * file. Both public paths start by turning the group's directory into entries: the lookup then
 * only ranks them, while the build takes one entry per listed size, fetches its bitmap and expands
 * it to 32-bit colour. Decoded images are collected first, because the file's directory length
 * depends on how many there are. The functions share no mutable state; what passes between them is
 * the entry list, the decoded image and the growing file buffer.
 */
#include "system/OsIconFile.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kDirectoryHeader = 6;
constexpr size_t kGroupEntry = 14;
constexpr size_t kFileEntry = 16;
constexpr size_t kInfoHeader = 40;
// Both size lists below are shorter than this cap, so it takes effect only if one grows past 16.
constexpr u32 kMaxImages = 16;
constexpr u32 kMaxSide = 1024;
constexpr u32 kLargeIconGroup = 170;
constexpr u8 kPngSignature[4] = {0x89, 'P', 'N', 'G'};

constexpr i32 kDefaultSizes[] = {16, 20, 24, 28, 32, 48, 64, 256};
constexpr i32 kLargeGroupSizes[] = {48, 60, 64, 72, 80, 84, 96, 112, 128, 192, 240};

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
// The top byte is widened before the shift, since as an int a value of 0x80 or more would reach
// the sign bit.
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
// Keeps only the low 16 bits of the value, which Set32 relies on when it passes the whole number
// for the lower half.
void Set16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void Set32(u8* p, u32 v) {
  Set16(p, v);
  Set16(p + 2, v >> 16);
}

struct GroupEntry {
  u32 width;
  u16 bits;
  u16 id;
};

// A directory that is too short for its count gives no entries at all rather than the leading
// ones, so callers see it as an empty group.
std::vector<GroupEntry> ParseGroup(std::span<const u8> group) {
  std::vector<GroupEntry> entries;
  if (group.size() < kDirectoryHeader || Get16(group.data() + 2) != 1) return entries;
  size_t count = Get16(group.data() + 4);
  if (group.size() < kDirectoryHeader + count * kGroupEntry) return entries;
  for (size_t i = 0; i < count; ++i) {
    const u8* e = group.data() + kDirectoryHeader + i * kGroupEntry;
    entries.push_back({e[0] ? e[0] : 256u, Get16(e + 6), Get16(e + 12)});
  }
  return entries;
}

// Bytes of a bitmap row, padded to a multiple of four: 20 pixels at 1 bit need 51 / 32 = 1 unit,
// so 4 bytes; at 4 bits 111 / 32 = 3 units, so 12.
u32 RowBytes(u32 width, u32 bits) { return (width * bits + 31) / 32 * 4; }

// A decoded icon image: 32-bit colour rows and 1-bit mask rows, bottom first.
struct IconImage {
  u32 width;
  u32 height;
  std::vector<u8> colour;
  std::vector<u8> mask;
};

// The colour of pixel x of a source row as blue, green, red, alpha.
void PixelOf(const u8* row, u32 x, u32 bits, const u8* palette, u32 colours, u8* out) {
  if (bits == 32) {
    std::memcpy(out, row + 4 * x, 4);
    return;
  }
  if (bits == 24) {
    std::memcpy(out, row + 3 * x, 3);
    out[3] = 0;
    return;
  }
  u32 perByte = 8 / bits;
  // The leftmost pixel sits in the highest bits: at 4 bits, x = 2 gives shift 4 and x = 3 gives
  // shift 0, both in byte 1.
  u32 shift = 8 - bits * (x % perByte + 1);
  u32 index = (row[x / perByte] >> shift) & ((1u << bits) - 1);
  // An index beyond a shortened palette becomes black instead of reading past the table.
  if (index < colours)
    std::memcpy(out, palette + 4 * index, 3);
  else
    std::memset(out, 0, 3);
  out[3] = 0;
}

bool DecodeImage(const std::vector<u8>& dib, IconImage* image) {
  if (dib.size() < kInfoHeader || std::memcmp(dib.data(), kPngSignature, sizeof kPngSignature) == 0)
    return false;
  const u8* h = dib.data();
  u32 headerSize = Get32(h);
  i32 width = static_cast<i32>(Get32(h + 4));
  i32 doubled = static_cast<i32>(Get32(h + 8));
  u32 bits = Get16(h + 14);
  u32 used = Get32(h + 32);
  if (headerSize < kInfoHeader || headerSize > dib.size() || Get16(h + 12) != 1 || Get32(h + 16) != 0)
    return false;
  // The stored height covers colour and mask rows together, so at least 2 is needed for one
  // visible row. The side limit also keeps the 32-bit pixel index in the loop below from
  // overflowing.
  if (width <= 0 || doubled <= 1 || static_cast<u32>(width) > kMaxSide ||
      static_cast<u32>(doubled / 2) > kMaxSide) {
    return false;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
  u32 w = static_cast<u32>(width);
  u32 ht = static_cast<u32>(doubled / 2);
  // A zero count in the header means the full palette, such as 16 colours at 4 bits.
  u32 colours = bits <= 8 ? (used ? used : 1u << bits) : 0;
  if (colours > 256) return false;
  u64 source = RowBytes(w, bits);
  u64 maskRow = RowBytes(w, 1);
  u64 palette = headerSize;
  u64 pixels = palette + 4ull * colours;
  u64 masks = pixels + source * ht;
  // The mask comes last, so this one check covers the palette and colour rows too; it must precede
  // the copying.
  if (masks + maskRow * ht > dib.size()) return false;
  image->width = w;
  image->height = ht;
  image->colour.assign(4ull * w * ht, 0);
  for (u32 y = 0; y < ht; ++y) {
    const u8* row = dib.data() + pixels + source * y;
    for (u32 x = 0; x < w; ++x) {
      PixelOf(row, x, bits, dib.data() + palette, colours, image->colour.data() + 4ull * (y * w + x));
    }
  }
  // Mask rows keep their padding, so AppendImage can write them unchanged.
  image->mask.assign(dib.begin() + static_cast<std::ptrdiff_t>(masks),
                     dib.begin() + static_cast<std::ptrdiff_t>(masks + maskRow * ht));
  return true;
}

// The image of exactly that size with the deepest colour; false when none.
bool ImageOfSize(const OsResourceTable& table, const std::vector<GroupEntry>& entries, i32 size,
                 IconImage* image) {
  const GroupEntry* best = nullptr;
  for (const GroupEntry& e : entries) {
    if (static_cast<i32>(e.width) == size && (!best || e.bits > best->bits)) best = &e;
  }
  // Only the deepest entry is tried; if its image is missing or cannot be decoded, the size is
  // dropped.
  const OsResourceRecord* record = best ? OsResourceFind(table, kRtIcon, {best->id, nullptr}) : nullptr;
  return record && DecodeImage(record->data, image);
}

void AppendImage(const IconImage& image, std::vector<u8>* file, u8* entry) {
  u32 colourBytes = static_cast<u32>(image.colour.size());
  u32 maskBytes = static_cast<u32>(image.mask.size());
  // Must be read before anything is appended. With three 16-pixel images the first starts at 6 + 3
  // * 16 = 54 and takes 40 + 1024 + 64 = 1128 bytes, so the second starts at 1182.
  u32 offset = static_cast<u32>(file->size());
  entry[0] = static_cast<u8>(image.width);  // 256 is written as 0
  entry[1] = static_cast<u8>(image.height);
  entry[2] = 0;  // a colour count only for fewer than 8 bits per pixel
  entry[3] = 0;
  Set16(entry + 4, 1);
  Set16(entry + 6, 32);
  Set32(entry + 8, static_cast<u32>(kInfoHeader) + colourBytes + maskBytes);
  Set32(entry + 12, offset);
  u8 header[kInfoHeader] = {};
  Set32(header, kInfoHeader);
  Set32(header + 4, image.width);
  Set32(header + 8, image.height * 2);
  Set16(header + 12, 1);
  Set16(header + 14, 32);
  Set32(header + 20, colourBytes + maskBytes);
  file->insert(file->end(), header, header + kInfoHeader);
  file->insert(file->end(), image.colour.begin(), image.colour.end());
  file->insert(file->end(), image.mask.begin(), image.mask.end());
}

}  // namespace

u16 OsIconLookupId(std::span<const u8> group, i32 size) {
  const GroupEntry* best = nullptr;
  std::vector<GroupEntry> entries = ParseGroup(group);
  // For size 40, widths 32 and 48 are equally near and 48 wins. The distance is taken in 64 bits
  // so that an extreme size cannot overflow.
  auto better = [size](const GroupEntry& a, const GroupEntry& b) {
    i64 da = std::abs(static_cast<i64>(a.width) - size);
    i64 db = std::abs(static_cast<i64>(b.width) - size);
    if (da != db) return da < db;
    if (a.width != b.width) return a.width > b.width;
    return a.bits > b.bits;
  };
  for (const GroupEntry& e : entries) {
    if (!best || better(e, *best)) best = &e;
  }
  return best ? best->id : 0;
}

std::span<const i32> OsIconSizeList(u32 groupId) {
  return groupId == kLargeIconGroup ? std::span<const i32>(kLargeGroupSizes) : std::span<const i32>(kDefaultSizes);
}

bool OsIconBuildFile(const OsResourceTable& table, OsResourceId group, std::vector<u8>* file) {
  file->clear();
  const OsResourceRecord* directory = OsResourceFind(table, kRtGroupIcon, group);
  if (!directory) return false;
  std::vector<GroupEntry> entries = ParseGroup(directory->data);
  // A group identified by name has no number to compare, so 0 selects the default list.
  std::span<const i32> sizes = OsIconSizeList(group.name ? 0 : group.number);
  std::vector<IconImage> images;
  for (i32 size : sizes) {
    if (images.size() == kMaxImages) break;
    IconImage image{};
    if (ImageOfSize(table, entries, size, &image)) images.push_back(std::move(image));
  }
  if (images.empty()) return false;
  // The whole directory is reserved up front so that the offsets AppendImage takes from the file
  // length are final.
  file->assign(kDirectoryHeader + kFileEntry * images.size(), 0);
  Set16(file->data() + 2, 1);
  Set16(file->data() + 4, static_cast<u32>(images.size()));
  for (size_t i = 0; i < images.size(); ++i) {
    // The entry is built outside the file buffer because appending may reallocate it and leave a
    // pointer into it dangling.
    u8 entry[kFileEntry] = {};
    AppendImage(images[i], file, entry);
    std::memcpy(file->data() + kDirectoryHeader + kFileEntry * i, entry, kFileEntry);
  }
  return true;
}

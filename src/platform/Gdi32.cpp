/*
 * Emulates a small part of GDI in memory, plus one protected-mode query and one adapter query, and
 * offers them as name-to-address tables. Handles are plain pointers to objects registered in one
 * shared set; a call takes the shared lock, checks its handles against that set, then works on
 * 32-bit pixel arrays. Drawing goes through a context to the shared screen bitmap, to the selected
 * bitmap or to the context's own 1x1 bitmap. The PlatformGdi functions at the end give the rest of
 * the program direct access to the same objects and pixels.
 */
#include "platform/Gdi32.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/PlatformProfile.h"

namespace {

// Tag that As compares before it casts a handle. Brushes, palettes and regions share the type
// Simple, so the tag is all that tells them apart.
enum class Kind { kDc, kBitmap, kBrush, kPalette, kRegion };

// Handles travel as void* and are cast straight back to Object*, so Object must stay the first
// base of every handle type. The virtual destructor lets DeleteObjectOf delete through this base.
struct Object {
  Kind kind;
  virtual ~Object() = default;
  explicit Object(Kind k) : kind(k) {}
};

// Pixels are 0x00RRGGBB, row after row without padding, so pixel (x, y) is at y * width + x. The
// functions that create or resize bitmaps at a caller's size cap them at 2^26 pixels, which keeps
// the byte size (2^28) within an i32.
struct Bitmap : Object {
  Bitmap(i32 w, i32 h) : Object(Kind::kBitmap), width(w), height(h), pixels(static_cast<size_t>(w) * h, 0) {}
  i32 width;
  i32 height;
  std::vector<u32> pixels;  // top row first
};

struct Dc : Object {
  Dc() : Object(Kind::kDc) {}
  // Not owned. DeleteObjectOf refuses to delete a bitmap while a context points to it, so this
  // pointer cannot dangle.
  Bitmap* bitmap = nullptr;  // selected
  Bitmap own{1, 1};          // the stock 1x1 bitmap of a memory context
  // When set, Target picks the shared screen bitmap, whatever is selected.
  bool screen = false;
  i32 mapMode = 1;
  WinPoint viewport{0, 0};
  WinPoint window{0, 0};
  u32 bkColor = 0xFFFFFF;
  u32 textColor = 0;
  std::vector<WinPoint> saved;  // SaveDC stack of the origins
};

struct Simple : Object {
  explicit Simple(Kind k, u32 v = 0) : Object(k), value(v) {}
  u32 value;
};

// The lock is recursive because some functions call others that lock again, such as
// PlatformGdiDelete calling DeleteObjectOf. The screen bitmap lives outside the object set, so it
// is no handle and cannot be deleted.
struct State {
  std::recursive_mutex lock;
  std::set<Object*> objects;
  Bitmap screen{1024, 768};
};

// The static's initialiser runs once even when several threads arrive together, so the screen is
// filled before anyone can see it.
State& Shared() {
  static State* state = [] {
    auto* s = new State;  // outlives every static destructor
    std::fill(s->screen.pixels.begin(), s->screen.pixels.end(), 0x808080u);
    return s;
  }();
  return *state;
}

// Turns a handle into a typed object, or null if it is null, unregistered or of another kind. Call
// it with the lock held, and keep the result only as long as the lock.
template <typename T>
T* As(void* handle, Kind kind) {
  State& s = Shared();
  auto* object = static_cast<Object*>(handle);
  // The set lookup has to come before the kind test: it compares the address only, so a pointer
  // that is not registered is never dereferenced.
  if (!object || !s.objects.count(object) || object->kind != kind) return nullptr;
  return static_cast<T*>(object);
}

// Registers a new object so that As accepts it as a handle. Call it with the lock held. Null, from
// a failed allocation, passes through unregistered.
template <typename T>
T* Keep(T* object) {
  if (object) Shared().objects.insert(object);
  return object;
}

// Finds the bitmap a context draws to. Null in gives null out, so callers can pass the result of
// As directly and test only once.
Bitmap* Target(Dc* dc) {
  if (!dc) return nullptr;
  if (dc->screen) return &Shared().screen;
  return dc->bitmap ? dc->bitmap : &dc->own;
}

// COLORREF 0x00BBGGRR <-> pixel 0x00RRGGBB.
u32 ToPixel(u32 colour) { return (colour & 0xFF) << 16 | (colour & 0xFF00) | (colour >> 16 & 0xFF); }

// Merges one pixel. Any operation code other than the two named here acts as a plain copy of the
// source.
u32 Combine(u32 destination, u32 source, u32 rop) {
  switch (rop) {
    case kSrcAnd:
      return destination & source;
    case kSrcPaint:
      return destination | source;
    default:
      return source;
  }
}

// Scales by nearest lower source pixel: each target pixel looks up the source pixel it comes from,
// so there are no gaps when enlarging. Returns 1 even if clipping leaves nothing to draw.
i32 Stretch(void* destination, i32 x, i32 y, i32 w, i32 h, void* source, i32 sx, i32 sy, i32 sw, i32 sh, u32 rop) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* to = Target(As<Dc>(destination, Kind::kDc));
  Bitmap* from = Target(As<Dc>(source, Kind::kDc));
  if (!to || !from || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return 0;
  const std::vector<u32> copy = from->pixels;  // the source may be the target
  for (i32 row = 0; row < h; ++row) {
    const i32 ty = y + row;
    // With sh = 2 and h = 4, rows 0 to 3 read source rows 0, 0, 1, 1. The product is taken in 64
    // bits because two large i32 values would overflow.
    const i32 fy = sy + static_cast<i32>(static_cast<i64>(row) * sh / h);
    // Clips row by row on both sides, so rectangles that hang over an edge, or start at negative
    // coordinates, draw just their valid part.
    if (ty < 0 || ty >= to->height || fy < 0 || fy >= from->height) continue;
    for (i32 col = 0; col < w; ++col) {
      const i32 tx = x + col;
      const i32 fx = sx + static_cast<i32>(static_cast<i64>(col) * sw / w);
      if (tx < 0 || tx >= to->width || fx < 0 || fx >= from->width) continue;
      u32& pixel = to->pixels[static_cast<size_t>(ty) * to->width + tx];
      pixel = Combine(pixel, copy[static_cast<size_t>(fy) * from->width + fx], rop);
    }
  }
  return 1;
}

// Equal source and target sizes make the scaling in Stretch an exact one-to-one copy.
i32 BitBlt(void* destination, i32 x, i32 y, i32 w, i32 h, void* source, i32 sx, i32 sy, u32 rop) {
  return Stretch(destination, x, y, w, h, source, sx, sy, w, h, rop);
}

i32 StretchBlt(void* destination, i32 x, i32 y, i32 w, i32 h, void* source, i32 sx, i32 sy, i32 sw, i32 sh,
               u32 rop) {
  return Stretch(destination, x, y, w, h, source, sx, sy, sw, sh, rop);
}

// The context is only checked for being live; the bitmap is 32-bit whatever is selected there. It
// starts out black.
void* CreateCompatibleBitmap(void* dc, i32 w, i32 h) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (!As<Dc>(dc, Kind::kDc) || w <= 0 || h <= 0 || static_cast<i64>(w) * h > (1 << 26)) return nullptr;
  return Keep(new (std::nothrow) Bitmap(w, h));
}

// A null context is accepted, a stale one is not. Until a bitmap is selected, drawing is clipped
// to the single pixel of the context's own bitmap.
void* CreateCompatibleDC(void* dc) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (dc && !As<Dc>(dc, Kind::kDc)) return nullptr;
  return Keep(new (std::nothrow) Dc);
}

// The device name counts only when the driver is null, and the comparison is case-sensitive. Each
// call makes a new context, yet all of them draw to the one shared screen.
void* CreateDC(const char16_t* driver, const char16_t* device, const char16_t*, const void*) {
  // Only the display exists.
  const char16_t* name = driver ? driver : device;
  const std::u16string display = u"DISPLAY";
  if (!name || display != name) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Dc* dc = Keep(new (std::nothrow) Dc);
  if (dc) dc->screen = true;
  return dc;
}

void* CreateDIBSection(void* dc, const WinBitmapInfoHeader* info, u32, void** bits, void*, u32) {
  // Cleared before any check, so a caller sees null after every failure.
  if (bits) *bits = nullptr;
  if (!info || info->bitCount != 32 || info->width <= 0 || info->height == 0) return nullptr;
  const i32 height = info->height < 0 ? -info->height : info->height;
  if (static_cast<i64>(info->width) * height > (1 << 26)) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (dc && !As<Dc>(dc, Kind::kDc)) return nullptr;
  Bitmap* bitmap = Keep(new (std::nothrow) Bitmap(info->width, height));
  // Hands out the bitmap's own storage, so writes through it show up in later drawing at once. It
  // stays valid until the bitmap is deleted, because registered bitmaps are never resized.
  if (bitmap && bits) *bits = bitmap->pixels.data();
  return bitmap;
}

// The rectangle must be present, but its coordinates are not kept.
void* CreateRectRgnIndirect(const WinRect* rect) {
  if (!rect) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return Keep(new (std::nothrow) Simple(Kind::kRegion));
}

// The flag says whether the caller means a context. A mismatch returns 0, so DeleteDC leaves
// bitmaps alone and DeleteObject leaves contexts alone.
i32 DeleteObjectOf(void* handle, bool dc) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto* object = static_cast<Object*>(handle);
  if (!object || !s.objects.count(object) || (object->kind == Kind::kDc) != dc) return 0;
  // A bitmap still selected into a context stays, as the system refuses it.
  if (object->kind == Kind::kBitmap) {
    // Selection is recorded only in the contexts, so each live one has to be looked at. Deleting
    // the context or selecting something else there frees the bitmap for deletion.
    for (Object* other : s.objects) {
      if (other->kind == Kind::kDc && static_cast<Dc*>(other)->bitmap == object) return 0;
    }
  }
  s.objects.erase(object);
  delete object;
  return 1;
}

i32 DeleteDC(void* dc) { return DeleteObjectOf(dc, true); }
i32 DeleteObject(void* object) { return DeleteObjectOf(object, false); }
// Destroys the context as DeleteDC does, so the handle is dead afterwards. The window argument is
// ignored.
i32 ReleaseDC(void*, void* dc) { return DeleteObjectOf(dc, true); }

// 32-bit rows only; bottom-up unless the height is negative.
i32 GetDIBits(void* dc, void* handle, u32 start, u32 lines, void* bits, WinBitmapInfoHeader* info, u32) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* bitmap = As<Bitmap>(handle, Kind::kBitmap);
  if (!As<Dc>(dc, Kind::kDc) || !bitmap || !info) return 0;
  // Without a buffer this is a query: it fills in the header and copies no rows. The positive
  // height it reports means bottom-up if the caller passes the header back.
  if (!bits) {
    info->width = bitmap->width;
    info->height = bitmap->height;
    info->planes = 1;
    info->bitCount = 32;
    info->sizeImage = static_cast<u32>(bitmap->width * bitmap->height * 4);
    return 1;
  }
  if (info->bitCount != 32 || info->width != bitmap->width) return 0;
  // Only the sign of the height is used; the number of rows comes from the arguments and the
  // bitmap.
  const bool topDown = info->height < 0;
  auto* out = static_cast<u32*>(bits);
  u32 copied = 0;
  // Scan lines past the bitmap's end are left out, and the return value tells how many were
  // copied.
  for (u32 line = start; line < start + lines && line < static_cast<u32>(bitmap->height); ++line, ++copied) {
    const u32 row = topDown ? line : static_cast<u32>(bitmap->height) - 1 - line;
    std::memcpy(out + static_cast<size_t>(copied) * bitmap->width, &bitmap->pixels[row * bitmap->width],
                static_cast<size_t>(bitmap->width) * 4);
  }
  return static_cast<i32>(copied);
}

// The mirror of GetDIBits with the same row order, except that the context may be null here.
i32 SetDIBits(void* dc, void* handle, u32 start, u32 lines, const void* bits, const WinBitmapInfoHeader* info, u32) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* bitmap = As<Bitmap>(handle, Kind::kBitmap);
  if ((dc && !As<Dc>(dc, Kind::kDc)) || !bitmap || !info || !bits || info->bitCount != 32 ||
      info->width != bitmap->width) {
    return 0;
  }
  const bool topDown = info->height < 0;
  auto* in = static_cast<const u32*>(bits);
  u32 copied = 0;
  for (u32 line = start; line < start + lines && line < static_cast<u32>(bitmap->height); ++line, ++copied) {
    const u32 row = topDown ? line : static_cast<u32>(bitmap->height) - 1 - line;
    std::memcpy(&bitmap->pixels[row * bitmap->width], in + static_cast<size_t>(copied) * bitmap->width,
                static_cast<size_t>(bitmap->width) * 4);
  }
  return static_cast<i32>(copied);
}

u32 GetDIBColorTable(void*, u32, u32, void*) { return 0; }  // 32-bit bitmaps have no colour table

// The size is that of the bitmap the context currently draws to, so for a memory context it
// changes with the selection.
i32 GetDeviceCaps(void* dc, i32 index) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* target = Target(As<Dc>(dc, Kind::kDc));
  if (!target) return 0;
  switch (index) {
    case kDeviceHorzRes:
      return target->width;
    case kDeviceVertRes:
      return target->height;
    case kDeviceBitsPixel:
      return 32;
    case kDeviceLogPixelsX:
    case kDeviceLogPixelsY:
      return 96;
    default:
      return 0;
  }
}

// Describes bitmaps only; other kinds give 0. A null buffer asks for the size needed. The pixel
// pointer in the result refers to the live storage, not to a copy.
i32 GetObject(void* handle, i32 size, void* buffer) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* bitmap = As<Bitmap>(handle, Kind::kBitmap);
  if (!bitmap) return 0;
  if (!buffer) return sizeof(WinBitmap);
  if (size < static_cast<i32>(sizeof(WinBitmap))) return 0;
  WinBitmap info{0, bitmap->width, bitmap->height, bitmap->width * 4, 1, 32, bitmap->pixels.data()};
  std::memcpy(buffer, &info, sizeof info);
  return sizeof(WinBitmap);
}

u32 GetPixel(void* dc, i32 x, i32 y) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* target = Target(As<Dc>(dc, Kind::kDc));
  // This value cannot be mistaken for a colour, because ToPixel returns at most 0x00FFFFFF.
  if (!target || x < 0 || y < 0 || x >= target->width || y >= target->height) return 0xFFFFFFFF;  // CLR_INVALID
  return ToPixel(target->pixels[static_cast<size_t>(y) * target->width + x]);  // the swap is its own inverse
}

// Shifts the points in place by the two origins, without scaling. With window x 10 and viewport x
// 100, a logical x of 15 becomes 105.
i32 LPtoDP(void* dc, WinPoint* points, i32 count) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Dc* context = As<Dc>(dc, Kind::kDc);
  if (!context || !points || count < 0) return 0;
  for (i32 i = 0; i < count; ++i) {
    points[i].x = points[i].x - context->window.x + context->viewport.x;
    points[i].y = points[i].y - context->window.y + context->viewport.y;
  }
  return 1;
}

i32 SaveDC(void* dc) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Dc* context = As<Dc>(dc, Kind::kDc);
  if (!context) return 0;
  // Each level takes two entries, viewport first and then window; RestoreDC relies on this order.
  // The level returned counts from 1.
  context->saved.push_back(context->viewport);
  context->saved.push_back(context->window);
  return static_cast<i32>(context->saved.size() / 2);
}

i32 RestoreDC(void* dc, i32 level) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Dc* context = As<Dc>(dc, Kind::kDc);
  if (!context || context->saved.empty()) return 0;
  const i32 depth = static_cast<i32>(context->saved.size() / 2);
  // Negative levels count back from the newest: at depth 3, -1 means level 3 and -3 means level 1.
  // Level 0 fails the range check below.
  const i32 target = level < 0 ? depth + level + 1 : level;
  if (target < 1 || target > depth) return 0;
  context->window = context->saved[static_cast<size_t>(target - 1) * 2 + 1];
  context->viewport = context->saved[static_cast<size_t>(target - 1) * 2];
  // Drops the restored level together with all newer ones, so restoring level 2 of 3 leaves a
  // depth of 1. Both origins must be read before this.
  context->saved.resize(static_cast<size_t>(target - 1) * 2);
  return 1;
}

// Returns what was selected before, so that callers can put it back later. A context's own bitmap
// is no registered handle, so the context's handle is returned in its place, and passing that back
// selects the own bitmap again.
void* SelectObject(void* dc, void* object) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Dc* context = As<Dc>(dc, Kind::kDc);
  auto* any = static_cast<Object*>(object);
  if (!context || !any || !s.objects.count(any)) return nullptr;
  Bitmap* previous = context->bitmap ? context->bitmap : &context->own;
  void* handedOut = previous == &context->own ? static_cast<void*>(context) : previous;
  // The context itself stands for its stock bitmap.
  if (object == dc) {
    context->bitmap = nullptr;
    return handedOut;
  }
  if (any->kind != Kind::kBitmap) return object;  // brushes and regions carry no state here
  context->bitmap = static_cast<Bitmap*>(any);
  return handedOut;
}

i32 SetMapMode(void* dc, i32 mode) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Dc* context = As<Dc>(dc, Kind::kDc);
  if (!context) return 0;
  const i32 old = context->mapMode;
  context->mapMode = mode;
  return old;
}

// Common part of the viewport and window setters. The previous origin is stored only if the caller
// asks for it.
i32 SetOrigin(void* dc, i32 x, i32 y, WinPoint* old, bool viewport) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Dc* context = As<Dc>(dc, Kind::kDc);
  if (!context) return 0;
  WinPoint& origin = viewport ? context->viewport : context->window;
  if (old) *old = origin;
  origin = {x, y};
  return 1;
}

i32 SetViewportOrgEx(void* dc, i32 x, i32 y, WinPoint* old) { return SetOrigin(dc, x, y, old, true); }
i32 SetWindowOrgEx(void* dc, i32 x, i32 y, WinPoint* old) { return SetOrigin(dc, x, y, old, false); }

// Copies raw pixels, top row first. The size is in bytes, so a small buffer may end in the middle
// of a row; the return value is the number of bytes copied.
i32 GetBitmapBits(void* handle, i32 size, void* bits) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* bitmap = As<Bitmap>(handle, Kind::kBitmap);
  if (!bitmap || !bits || size <= 0) return 0;
  const i32 n = std::min<i32>(size, static_cast<i32>(bitmap->pixels.size() * 4));
  std::memcpy(bits, bitmap->pixels.data(), static_cast<size_t>(n));
  return n;
}

// Takes the lock itself, also when the caller already holds it, as CreateHalftonePalette does.
void* NewSimple(Kind kind, u32 value = 0) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return Keep(new (std::nothrow) Simple(kind, value));
}

// The palette must be present, but its entries are not read.
void* CreatePalette(const void* palette) { return palette ? NewSimple(Kind::kPalette) : nullptr; }
void* CreateHalftonePalette(void* dc) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return As<Dc>(dc, Kind::kDc) ? NewSimple(Kind::kPalette) : nullptr;
}
// The context keeps no palette, so on success the given one is handed back.
void* SelectPalette(void* dc, void* palette, i32) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return As<Dc>(dc, Kind::kDc) && As<Simple>(palette, Kind::kPalette) ? palette : nullptr;
}
u32 RealizePalette(void* dc) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return As<Dc>(dc, Kind::kDc) ? 0 : 0xFFFFFFFF;  // GDI_ERROR
}

// Storage is 32-bit whatever depth is asked for. Initial bits are taken over for depths 32 and 1;
// with any other depth, or no bits, the bitmap stays black.
void* CreateBitmap(i32 w, i32 h, u32 planes, u32 bitsPerPixel, const void* bits) {
  if (w <= 0 || h <= 0 || planes != 1 || static_cast<i64>(w) * h > (1 << 26)) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* bitmap = Keep(new (std::nothrow) Bitmap(w, h));
  if (bitmap && bits && bitsPerPixel == 32) std::memcpy(bitmap->pixels.data(), bits, bitmap->pixels.size() * 4);
  if (bitmap && bits && bitsPerPixel == 1) {
    // Monochrome rows, each padded to 16 bits: set bits are white.
    const auto* row = static_cast<const u8*>(bits);
    // Bytes per row, rounded up to an even number: a width of 16 gives 2, a width of 17 gives 4.
    const i32 stride = ((w + 15) / 16) * 2;
    for (i32 y = 0; y < h; ++y) {
      for (i32 x = 0; x < w; ++x) {
        // The leftmost pixel is the highest bit of its byte, so x = 10 tests mask 0x20 in byte 1
        // of the row.
        const bool set = row[y * stride + x / 8] & (0x80 >> (x % 8));
        bitmap->pixels[static_cast<size_t>(y) * w + x] = set ? 0xFFFFFFu : 0;
      }
    }
  }
  return bitmap;
}

// Swaps in the new colour and returns the old one, kept in COLORREF order. The failure value has
// its top byte set, unlike a plain 0x00BBGGRR colour.
u32 SetColour(void* dc, u32 colour, bool background) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Dc* context = As<Dc>(dc, Kind::kDc);
  if (!context) return 0xFFFFFFFF;
  u32& slot = background ? context->bkColor : context->textColor;
  const u32 old = slot;
  slot = colour;
  return old;
}

u32 SetBkColor(void* dc, u32 colour) { return SetColour(dc, colour, true); }
u32 SetTextColor(void* dc, u32 colour) { return SetColour(dc, colour, false); }
// The brush keeps the COLORREF as given; PlatformGdiFillRect converts it to pixel order when it
// paints.
void* CreateSolidBrush(u32 colour) { return NewSimple(Kind::kBrush, colour); }

// Callers look functions up by these names, which differ from the C++ names where the
// wide-character suffix is needed (CreateDCW, GetObjectW). Each signature has to match what the
// caller of that name passes.
const PlatformFunction kGdi32[] = {
    {"BitBlt", PlatformAddress(BitBlt)},
    {"StretchBlt", PlatformAddress(StretchBlt)},
    {"CreateCompatibleBitmap", PlatformAddress(CreateCompatibleBitmap)},
    {"CreateCompatibleDC", PlatformAddress(CreateCompatibleDC)},
    {"CreateDCW", PlatformAddress(CreateDC)},
    {"CreateDIBSection", PlatformAddress(CreateDIBSection)},
    {"CreateRectRgnIndirect", PlatformAddress(CreateRectRgnIndirect)},
    {"DeleteDC", PlatformAddress(DeleteDC)},
    {"DeleteObject", PlatformAddress(DeleteObject)},
    {"GetDIBits", PlatformAddress(GetDIBits)},
    {"GetDIBColorTable", PlatformAddress(GetDIBColorTable)},
    {"GetDeviceCaps", PlatformAddress(GetDeviceCaps)},
    {"GetObjectW", PlatformAddress(GetObject)},
    {"GetPixel", PlatformAddress(GetPixel)},
    {"LPtoDP", PlatformAddress(LPtoDP)},
    {"ReleaseDC", PlatformAddress(ReleaseDC)},
    {"RestoreDC", PlatformAddress(RestoreDC)},
    {"SaveDC", PlatformAddress(SaveDC)},
    {"SelectObject", PlatformAddress(SelectObject)},
    {"SetDIBits", PlatformAddress(SetDIBits)},
    {"SetMapMode", PlatformAddress(SetMapMode)},
    {"SetViewportOrgEx", PlatformAddress(SetViewportOrgEx)},
    {"SetWindowOrgEx", PlatformAddress(SetWindowOrgEx)},
    {"GetBitmapBits", PlatformAddress(GetBitmapBits)},
    {"CreatePalette", PlatformAddress(CreatePalette)},
    {"CreateHalftonePalette", PlatformAddress(CreateHalftonePalette)},
    {"SelectPalette", PlatformAddress(SelectPalette)},
    {"RealizePalette", PlatformAddress(RealizePalette)},
    {"CreateBitmap", PlatformAddress(CreateBitmap)},
    {"SetBkColor", PlatformAddress(SetBkColor)},
    {"SetTextColor", PlatformAddress(SetTextColor)},
    {"CreateSolidBrush", PlatformAddress(CreateSolidBrush)},
};

i32 IsProtectedModeProcess(i32* flag) {
  // The top bit is set, so the result is negative and reads as a failed HRESULT, while 0 means
  // success.
  if (!flag) return static_cast<i32>(0x80070057);
  *flag = PlatformIsProtectedMode() ? 1 : 0;
  return 0;
}

const PlatformFunction kIeFrame[] = {{"IEIsProtectedModeProcess", PlatformAddress(IsProtectedModeProcess)}};

// The adapters with a hardware address, from the system's interface list.
u32 GetAdaptersInfo(WinAdapterInfo* adapters, u32* length) {
  if (!length) return 87;  // ERROR_INVALID_PARAMETER
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 31;  // ERROR_GEN_FAILURE
  // The system lists one entry per address, so an interface can appear several times. Keying by
  // name merges its hardware and IPv4 entries in whatever order they come, and also sorts the
  // result by name.
  std::map<std::string, WinAdapterInfo> found;
  u32 index = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_name || (a->ifa_flags & IFF_LOOPBACK)) continue;
    WinAdapterInfo& info = found[a->ifa_name];
    // A new map entry is zeroed, so an empty name marks the first sight of an interface. The
    // number given here counts interfaces later dropped for lack of a hardware address, so the
    // reported indexes can have gaps.
    if (!info.adapterName[0]) {
      std::snprintf(info.adapterName, sizeof info.adapterName, "%s", a->ifa_name);
      std::snprintf(info.description, sizeof info.description, "%s", a->ifa_name);
      info.index = ++index;
      info.comboIndex = info.index;
      info.type = 6;  // MIB_IF_TYPE_ETHERNET
      std::strcpy(info.ipAddress, "0.0.0.0");
      std::strcpy(info.ipMask, "0.0.0.0");
    }
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // Limits the copy to the size of the destination field.
      info.addressLength = std::min<u32>(link->sll_halen, sizeof info.address);
      std::memcpy(info.address, link->sll_addr, info.addressLength);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      // An interface with several IPv4 addresses ends up with the one listed last.
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, info.ipAddress,
                sizeof info.ipAddress);
      if (a->ifa_netmask) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, info.ipMask,
                  sizeof info.ipMask);
      }
    }
  }
  freeifaddrs(list);
  // Gathers the entries with a hardware address first, because the size needed must be known
  // before anything is written to the caller's buffer.
  std::vector<WinAdapterInfo> out;
  for (auto& [name, info] : found) {
    if (info.addressLength) out.push_back(info);
  }
  if (out.empty()) return 232;  // ERROR_NO_DATA
  const u32 needed = static_cast<u32>(out.size() * sizeof(WinAdapterInfo));
  // Supports the usual two calls: the first, with no buffer or a short one, learns the size in
  // bytes, and the second gets the data.
  if (!adapters || *length < needed) {
    *length = needed;
    return kWinErrorBufferOverflowAdapters;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    adapters[i] = out[i];
    // The links point into the caller's own array, so the list stays usable only while that array
    // stays in place. The last entry ends it with null.
    adapters[i].next = i + 1 < out.size() ? &adapters[i + 1] : nullptr;
  }
  return 0;
}

const PlatformFunction kIpHelp[] = {{"GetAdaptersInfo", PlatformAddress(GetAdaptersInfo)}};

}  // namespace

// Each call creates a new context, which the caller has to delete, for instance with
// PlatformGdiDelete.
void* PlatformGdiScreenDc() { return CreateDC(u"DISPLAY", nullptr, nullptr, nullptr); }

// The pixels are copied, top row first, and must hold width * height values. Null gives a black
// bitmap.
void* PlatformGdiNewBitmap(i32 width, i32 height, const u32* pixels) {
  void* bitmap = CreateBitmap(width, height, 1, 32, pixels);
  return bitmap;
}

// Deletes any kind of handle by reading its kind first. The lock is held across both steps, so the
// object cannot vanish between the look and the deletion.
i32 PlatformGdiDelete(void* handle) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto* object = static_cast<Object*>(handle);
  if (!object || !s.objects.count(object)) return 0;
  return DeleteObjectOf(handle, object->kind == Kind::kDc);
}

i32 PlatformGdiFillRect(void* dc, const WinRect* rect, void* brush) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* target = Target(As<Dc>(dc, Kind::kDc));
  Simple* fill = As<Simple>(brush, Kind::kBrush);
  if (!target || !fill || !rect) return 0;
  // Clips the rectangle to the bitmap. Right and bottom are exclusive, and an empty or inverted
  // rectangle paints nothing but still returns 1.
  for (i32 y = std::max(rect->top, 0); y < std::min(rect->bottom, target->height); ++y) {
    for (i32 x = std::max(rect->left, 0); x < std::min(rect->right, target->width); ++x) {
      target->pixels[static_cast<size_t>(y) * target->width + x] = ToPixel(fill->value);
    }
  }
  return 1;
}

// Draws a whole bitmap, scaled to the given size, without needing a context for the source.
i32 PlatformGdiDrawBitmap(void* dc, i32 x, i32 y, i32 width, i32 height, void* bitmap, u32 rop) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* source = As<Bitmap>(bitmap, Kind::kBitmap);
  Bitmap* target = Target(As<Dc>(dc, Kind::kDc));
  if (!source || !target || width <= 0 || height <= 0) return 0;
  for (i32 row = 0; row < height; ++row) {
    const i32 ty = y + row;
    // Always a valid source row, since row is below height; so only the target needs a bounds
    // check here.
    const i32 fy = static_cast<i32>(static_cast<i64>(row) * source->height / height);
    if (ty < 0 || ty >= target->height) continue;
    for (i32 col = 0; col < width; ++col) {
      const i32 tx = x + col;
      const i32 fx = static_cast<i32>(static_cast<i64>(col) * source->width / width);
      if (tx < 0 || tx >= target->width) continue;
      u32& pixel = target->pixels[static_cast<size_t>(ty) * target->width + tx];
      pixel = Combine(pixel, source->pixels[static_cast<size_t>(fy) * source->width + fx], rop);
    }
  }
  return 1;
}

// The pointer is used after the lock is released. It holds until the bitmap is deleted or, for the
// screen, until PlatformGdiSetScreen replaces the pixels. Both size pointers must be valid, and
// they stay untouched on failure.
u32* PlatformGdiDcPixels(void* dc, i32* width, i32* height) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* target = Target(As<Dc>(dc, Kind::kDc));
  if (!target) return nullptr;
  *width = target->width;
  *height = target->height;
  return target->pixels.data();
}

void PlatformGdiScreenSize(i32* width, i32* height) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  *width = s.screen.width;
  *height = s.screen.height;
}

// The colour is in pixel order (0x00RRGGBB), not a COLORREF. An unusable size is ignored. Existing
// screen contexts see the new size at once, because they refer to the shared bitmap itself.
void PlatformGdiSetScreen(i32 width, i32 height, u32 colour) {
  if (width <= 0 || height <= 0 || static_cast<i64>(width) * height > (1 << 26)) return;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.screen.width = width;
  s.screen.height = height;
  s.screen.pixels.assign(static_cast<size_t>(width) * height, colour);
}

// Returns a copy, so the caller needs no lock to read it. A bad handle gives an empty vector and
// leaves the sizes unset.
std::vector<u32> PlatformGdiBitmapPixels(void* handle, i32* width, i32* height) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Bitmap* bitmap = As<Bitmap>(handle, Kind::kBitmap);
  if (!bitmap) return {};
  if (width) *width = bitmap->width;
  if (height) *height = bitmap->height;
  return bitmap->pixels;
}

// Counts live handles only; the screen and the contexts' own bitmaps are not registered. A number
// that keeps growing points to handles that were never deleted.
u32 PlatformGdiObjectCount() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return static_cast<u32>(s.objects.size());
}

const PlatformFunction* PlatformGdi32Functions(u32* count) {
  *count = sizeof kGdi32 / sizeof kGdi32[0];
  return kGdi32;
}

// The count is written by hand here and in PlatformIpHelpFunctions, so it must change along with
// the table; the GDI count follows its table by itself.
const PlatformFunction* PlatformIeFrameFunctions(u32* count) {
  *count = 1;
  return kIeFrame;
}

const PlatformFunction* PlatformIpHelpFunctions(u32* count) {
  *count = 1;
  return kIpHelp;
}

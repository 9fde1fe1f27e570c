// The graphics library's stand-in ("gdi32"): device contexts and bitmaps
// held in memory, 32 bits per pixel (0x00RRGGBB in each pixel, as DIBs
// hold them). The screen ("DISPLAY") is a bitmap a test can fill; the
// copies, stretches and pixel reads work on the bitmaps as the system's
// would for the raster operations the library uses (SRCCOPY, SRCAND,
// SRCPAINT). Also the browser-mode ("ieframe") and adapter ("iphlpapi")
// stand-ins.
#pragma once

#include <vector>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kSrcCopy = 0x00CC0020;
constexpr u32 kSrcAnd = 0x008800C6;
constexpr u32 kSrcPaint = 0x00EE0086;
constexpr i32 kDeviceHorzRes = 8;
constexpr i32 kDeviceVertRes = 10;
constexpr i32 kDeviceBitsPixel = 12;
constexpr i32 kDeviceLogPixelsX = 88;
constexpr i32 kDeviceLogPixelsY = 90;

struct WinPoint {
  i32 x;
  i32 y;
};

struct WinRect {
  i32 left;
  i32 top;
  i32 right;
  i32 bottom;
};

struct WinBitmapInfoHeader {
  u32 size;
  i32 width;
  i32 height;  // negative: top-down rows
  u16 planes;
  u16 bitCount;
  u32 compression;
  u32 sizeImage;
  i32 xPelsPerMeter;
  i32 yPelsPerMeter;
  u32 colorsUsed;
  u32 colorsImportant;
};

struct WinBitmap {
  i32 type;
  i32 width;
  i32 height;
  i32 widthBytes;
  u16 planes;
  u16 bitsPixel;
  void* bits;
};

// A network adapter as GetAdaptersInfo lists it (the fields this library
// reads; a chain through next).
struct WinAdapterInfo {
  WinAdapterInfo* next;
  u32 comboIndex;
  char adapterName[260];
  char description[132];
  u32 addressLength;
  u8 address[8];
  u32 index;
  u32 type;
  char ipAddress[16];
  char ipMask[16];
};
constexpr u32 kWinErrorBufferOverflowAdapters = 111;

// For the window-system stand-in: a context of the screen, a bitmap of
// 32-bit pixels (top row first; null: black), deleting either, filling a
// rectangle with a brush, and drawing a bitmap stretched with a raster
// operation.
void* PlatformGdiScreenDc();
void* PlatformGdiNewBitmap(i32 width, i32 height, const u32* pixels);
i32 PlatformGdiDelete(void* handle);
i32 PlatformGdiFillRect(void* dc, const WinRect* rect, void* brush);
i32 PlatformGdiDrawBitmap(void* dc, i32 x, i32 y, i32 width, i32 height, void* bitmap, u32 rop);
// The live pixels of the bitmap a context draws on (0xAARRGGBB, top row
// first), or null; valid until the bitmap is deleted or deselected.
u32* PlatformGdiDcPixels(void* dc, i32* width, i32* height);
void PlatformGdiScreenSize(i32* width, i32* height);

// The screen's size and its pixels (0x00RRGGBB), set by a test.
void PlatformGdiSetScreen(i32 width, i32 height, u32 colour);
// The pixels of a bitmap handle, top row first; empty for no bitmap.
std::vector<u32> PlatformGdiBitmapPixels(void* bitmap, i32* width, i32* height);
// Live device contexts and objects, for leak checks of tests.
u32 PlatformGdiObjectCount();

const PlatformFunction* PlatformGdi32Functions(u32* count);
const PlatformFunction* PlatformIeFrameFunctions(u32* count);
const PlatformFunction* PlatformIpHelpFunctions(u32* count);

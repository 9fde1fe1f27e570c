// The icon (.ico) and bitmap (.bmp) files that the window-system stand-in
// loads: device-independent bitmaps of 1, 4, 8, 24 or 32 bits per pixel
// with their palette, an icon's image chosen by size with its mask. PNG
// images inside icons are not read.
#pragma once

#include <span>
#include <vector>

#include <cstdint>

#include "core/Types.h"

struct PlatformImage {
  i32 width = 0;
  i32 height = 0;
  std::vector<u32> pixels;  // top row first, 0xAARRGGBB (alpha 0 below 32 bits)
  std::vector<u8> mask;     // one per pixel, 1 transparent; empty: no mask
};

// The image of an icon file whose width is the size (0 for 256), else the
// largest; false for anything but a well-formed icon file.
bool PlatformDecodeIconFile(std::span<const u8> file, i32 size, PlatformImage* image);
// A bitmap file; false for anything else.
bool PlatformDecodeBitmapFile(std::span<const u8> file, PlatformImage* image);

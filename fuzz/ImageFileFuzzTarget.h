// The icon and bitmap file readers of the window-system stand-in: the
// input as an icon file (at a size the input picks) and as a bitmap file.
// A decoded image must have as many pixels as its sides say, and a mask of
// the same count or none.
#pragma once

#include <cstdint>

#include "FuzzDriver.h"
#include "platform/ImageFile.h"

namespace fuzz {

inline void ImageFileRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void ImageFileCheck(const PlatformImage& image) {
  const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  ImageFileRequire(image.width > 0 && image.height > 0 && image.pixels.size() == count);
  ImageFileRequire(image.mask.empty() || image.mask.size() == count);
}

inline void ImageFileFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::span<const u8> file(data, size);
  PlatformImage image;
  if (PlatformDecodeIconFile(file, static_cast<i32>(random.Below(300)), &image)) ImageFileCheck(image);
  PlatformImage bitmap;
  if (PlatformDecodeBitmapFile(file, &bitmap)) ImageFileCheck(bitmap);
}

}  // namespace fuzz

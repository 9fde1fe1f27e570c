// Icon and bitmap files for tests, built byte by byte: one image per icon
// file, colours from a function of the position, the mask from another.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace image_test {

using Colour = std::function<uint32_t(int x, int y)>;  // 0xAARRGGBB
using Mask = std::function<bool(int x, int y)>;        // true: transparent

inline void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8 & 0xFF);
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

inline size_t Stride(int width, int bits) { return ((static_cast<size_t>(width) * bits + 31) / 32) * 4; }

// A DIB: information header, palette (bits <= 8: grey levels, index i is
// i * 255 / (colours - 1)), colour rows bottom-up, and for an icon the mask.
inline std::vector<uint8_t> Dib(int width, int height, int bits, const Colour& colour, const Mask* mask,
                                bool topDown = false) {
  std::vector<uint8_t> b;
  Put32(b, 40);
  Put32(b, static_cast<uint32_t>(width));
  Put32(b, static_cast<uint32_t>(mask ? height * 2 : (topDown ? -height : height)));
  Put16(b, 1);
  Put16(b, static_cast<uint32_t>(bits));
  for (int i = 0; i < 6; ++i) Put32(b, 0);
  const int colours = bits <= 8 ? 1 << bits : 0;
  for (int i = 0; i < colours; ++i) {
    const uint8_t level = static_cast<uint8_t>(i * 255 / (colours - 1));
    b.insert(b.end(), {level, level, level, 0});
  }
  const size_t stride = Stride(width, bits);
  for (int row = 0; row < height; ++row) {
    const int y = topDown ? row : height - 1 - row;
    std::vector<uint8_t> line(stride, 0);
    for (int x = 0; x < width; ++x) {
      const uint32_t p = colour(x, y);
      if (bits == 32) {
        for (int k = 0; k < 4; ++k) line[x * 4 + k] = p >> (8 * k) & 0xFF;
      } else if (bits == 24) {
        for (int k = 0; k < 3; ++k) line[x * 3 + k] = p >> (8 * k) & 0xFF;
      } else {
        // The colour's low byte is the palette index.
        const int perByte = 8 / bits;
        line[x / perByte] |= static_cast<uint8_t>((p & ((1u << bits) - 1)) << ((perByte - 1 - x % perByte) * bits));
      }
    }
    b.insert(b.end(), line.begin(), line.end());
  }
  if (mask) {
    const size_t maskStride = Stride(width, 1);
    for (int row = 0; row < height; ++row) {
      const int y = height - 1 - row;
      std::vector<uint8_t> line(maskStride, 0);
      for (int x = 0; x < width; ++x) {
        if ((*mask)(x, y)) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
      b.insert(b.end(), line.begin(), line.end());
    }
  }
  return b;
}

// An icon file of the images, each {side, bits}, all with the same colours
// and mask.
inline std::vector<uint8_t> IconFile(const std::vector<std::pair<int, int>>& images, const Colour& colour,
                                     const Mask& mask) {
  std::vector<std::vector<uint8_t>> dibs;
  for (auto [side, bits] : images) dibs.push_back(Dib(side, side, bits, colour, &mask));
  std::vector<uint8_t> b;
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, static_cast<uint32_t>(images.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const int side = images[i].first;
    b.push_back(static_cast<uint8_t>(side >= 256 ? 0 : side));
    b.push_back(static_cast<uint8_t>(side >= 256 ? 0 : side));
    b.push_back(0);
    b.push_back(0);
    Put16(b, 1);
    Put16(b, static_cast<uint32_t>(images[i].second));
    Put32(b, static_cast<uint32_t>(dibs[i].size()));
    Put32(b, offset);
    offset += static_cast<uint32_t>(dibs[i].size());
  }
  for (const auto& dib : dibs) b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

inline std::vector<uint8_t> BitmapFile(int width, int height, int bits, const Colour& colour, bool topDown) {
  const std::vector<uint8_t> dib = Dib(width, height, bits, colour, nullptr, topDown);
  const uint32_t palette = bits <= 8 ? (1u << bits) * 4 : 0;
  std::vector<uint8_t> b = {'B', 'M'};
  Put32(b, static_cast<uint32_t>(14 + dib.size()));
  Put32(b, 0);
  Put32(b, 14 + 40 + palette);
  b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

}  // namespace image_test

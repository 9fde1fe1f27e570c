// The icon and bitmap file readers: each colour depth with its palette and
// mask, the image chosen by size, row order, and files that are cut short
// or claim more than they hold.
#include <gtest/gtest.h>

#include "../../fuzz/ImageFileFuzzTarget.h"
#include "ImageTestFiles.h"
#include "common/CorpusReplay.h"
#include "platform/ImageFile.h"

namespace {

using image_test::BitmapFile;
using image_test::IconFile;

uint32_t Pattern(int x, int y) { return 0x80000000u | static_cast<uint32_t>(x * 16) << 16 | (y * 16) << 8 | 0x33; }
bool Corner(int x, int y) { return x == 0 && y == 0; }

TEST(ImageFile, EachDepthDecodesWithItsMask) {
  struct Case {
    int bits;
    uint32_t expected;  // at (3, 2)
  };
  // Palette depths index grey levels by the colour's low byte (0x33).
  const Case cases[] = {
      {32, 0x80302033},
      {24, 0x00302033},
      {8, 0x00333333},
      {4, 0x00333333},
      {1, 0x00FFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto file = IconFile({{16, c.bits}}, Pattern, Corner);
    PlatformImage image;
    ASSERT_TRUE(PlatformDecodeIconFile(file, 16, &image));
    ASSERT_EQ(image.width, 16);
    ASSERT_EQ(image.height, 16);
    EXPECT_EQ(image.pixels[2 * 16 + 3], c.expected);
    ASSERT_EQ(image.mask.size(), 256u);
    EXPECT_EQ(image.mask[0], 1) << "the top-left corner is transparent";
    EXPECT_EQ(image.mask[1], 0);
  }
}

TEST(ImageFile, TheImageOfTheSizeElseTheLargest) {
  const auto file = IconFile({{16, 32}, {48, 32}, {32, 32}}, Pattern, Corner);
  PlatformImage image;
  ASSERT_TRUE(PlatformDecodeIconFile(file, 32, &image));
  EXPECT_EQ(image.width, 32);
  ASSERT_TRUE(PlatformDecodeIconFile(file, 20, &image));
  EXPECT_EQ(image.width, 48);
}

TEST(ImageFile, BitmapsInBothRowOrders) {
  for (bool topDown : {false, true}) {
    const auto file = BitmapFile(5, 3, 24, Pattern, topDown);
    PlatformImage image;
    ASSERT_TRUE(PlatformDecodeBitmapFile(file, &image)) << topDown;
    EXPECT_EQ(image.width, 5);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.pixels[2 * 5 + 4], 0x00402033u) << "the top row comes first either way";
    EXPECT_TRUE(image.mask.empty());
  }
}

TEST(ImageFile, BrokenFilesAreRefused) {
  const auto icon = IconFile({{16, 32}}, Pattern, Corner);
  const auto bitmap = BitmapFile(4, 4, 32, Pattern, false);
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  auto patch = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  PlatformImage image;
  const std::vector<uint8_t> png = [&] {
    auto b = icon;
    b[22] = 0x89;
    b[23] = 'P';
    return b;
  }();
  for (const auto& file : {cut(icon, icon.size() - 1), cut(icon, 6), patch(icon, 4, 0), patch(icon, 18, 0xFF),
                           patch(icon, 2, 2), png, patch(icon, 22 + 16, 1) /* compression */}) {
    EXPECT_FALSE(PlatformDecodeIconFile(file, 16, &image));
  }
  for (const auto& file : {cut(bitmap, bitmap.size() - 1), patch(bitmap, 0, 'X'), patch(bitmap, 10, 0xFF),
                           patch(bitmap, 14 + 7, 0x7F) /* a huge width */}) {
    EXPECT_FALSE(PlatformDecodeBitmapFile(file, &image));
  }
  EXPECT_FALSE(PlatformDecodeBitmapFile(icon, &image));
  EXPECT_FALSE(PlatformDecodeIconFile(bitmap, 16, &image));
}

TEST(ImageFileCorpus, ReplaysEveryInput) { testcorpus::Replay("imagefile", fuzz::ImageFileFuzzOne); }

}  // namespace

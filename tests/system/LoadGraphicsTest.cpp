// The graphics, browser-mode and adapter loaders over their stand-ins:
// copies, stretches and pixel reads between the screen and memory bitmaps,
// the raster operations of masked drawing, failure values of missing
// libraries, and the adapters of this machine.
#include <gtest/gtest.h>

#include <vector>

#include "platform/Gdi32.h"
#include "system/LoadGDI32.h"
#include "system/LoadIEFrame.h"
#include "system/LoadIpHelpAPI.h"
#include "system/LoadTestSupport.h"

using load_test::LoadFixture;

namespace {

class GraphicsLoaders : public LoadFixture {};

TEST_F(GraphicsLoaders, ScreenCopiesStretchesAndPixels) {
  CLoadGDI32& gdi = LoadGDI32();
  // Taken before the first object is created; the same count after the cleanup shows that no
  // device context or bitmap was left behind.
  const u32 before = PlatformGdiObjectCount();
  // The pixel word holds red 11, green 22 and blue 33 in hex. GetPixel returns it with red and
  // blue swapped, while the bitmap pixels keep this order.
  PlatformGdiSetScreen(4, 2, 0x00112233);
  void* screen = gdi.CreateDC("DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr) << "a null device text passes as null";
  EXPECT_EQ(gdi.CreateDC("PRINTER", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(gdi.GetDeviceCaps(screen, kDeviceHorzRes), 4);
  EXPECT_EQ(gdi.GetDeviceCaps(screen, kDeviceLogPixelsX), 96);
  EXPECT_EQ(gdi.GetPixel(screen, 0, 0), 0x00332211u) << "a COLORREF is blue, green, red from the top";

  void* memory = gdi.CreateCompatibleDC(screen);
  void* bitmap = gdi.CreateCompatibleBitmap(screen, 4, 2);
  ASSERT_NE(memory, nullptr);
  ASSERT_NE(bitmap, nullptr);
  // The replaced object is kept because it has to be selected again before the bitmap can be
  // deleted.
  void* stock = gdi.SelectObject(memory, bitmap);
  ASSERT_NE(stock, nullptr);
  ASSERT_TRUE(gdi.BitBlt(memory, 0, 0, 4, 2, screen, 0, 0, kSrcCopy));
  i32 w = 0;
  i32 h = 0;
  EXPECT_EQ(PlatformGdiBitmapPixels(bitmap, &w, &h), std::vector<u32>(8, 0x00112233u));

  // Rows read bottom-up unless the height is negative.
  std::vector<u32> rows = {1, 2, 3, 4, 5, 6, 7, 8};
  WinBitmapInfoHeader info{sizeof info, 4, -2, 1, 32, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(gdi.SetDIBits(memory, bitmap, 0, 2, rows.data(), &info, 0), 2);
  // The rows were written top-down with height -2, so 1 to 4 is the top row. Reading with height 2
  // starts at the bottom and gives 5 to 8 first.
  info.height = 2;
  std::vector<u32> read(8);
  EXPECT_EQ(gdi.GetDIBits(memory, bitmap, 0, 2, read.data(), &info, 0), 2);
  EXPECT_EQ(read, (std::vector<u32>{5, 6, 7, 8, 1, 2, 3, 4}));

  // Half size into the top left, then the mask operations.
  void* half = gdi.CreateCompatibleBitmap(screen, 4, 2);
  void* other = gdi.CreateCompatibleDC(screen);
  gdi.SelectObject(other, half);
  // Halving picks pixels and does not average them: columns 0 and 2 of the top row give 1 and 3,
  // and the rest of the new bitmap stays 0.
  ASSERT_TRUE(gdi.StretchBlt(other, 0, 0, 2, 1, memory, 0, 0, 4, 2, kSrcCopy));
  EXPECT_EQ(PlatformGdiBitmapPixels(half, nullptr, nullptr), (std::vector<u32>{1, 3, 0, 0, 0, 0, 0, 0}));
  // Combines by OR: the second pixel is 3 | 2 = 3, and those that were 0 take the source value.
  ASSERT_TRUE(gdi.BitBlt(other, 0, 0, 4, 2, memory, 0, 0, kSrcPaint));
  EXPECT_EQ(PlatformGdiBitmapPixels(half, nullptr, nullptr), (std::vector<u32>{1, 3, 3, 4, 5, 6, 7, 8}));
  // Combines by AND: the second pixel is 3 & 2 = 2, which brings back the source picture.
  ASSERT_TRUE(gdi.BitBlt(other, 0, 0, 4, 2, memory, 0, 0, kSrcAnd));
  EXPECT_EQ(PlatformGdiBitmapPixels(half, nullptr, nullptr), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8}));

  EXPECT_FALSE(gdi.DeleteObject(bitmap)) << "still selected";
  gdi.SelectObject(memory, stock);
  EXPECT_TRUE(gdi.DeleteObject(bitmap));
  EXPECT_TRUE(gdi.DeleteDC(memory));
  gdi.SelectObject(other, other);
  EXPECT_TRUE(gdi.DeleteObject(half));
  EXPECT_TRUE(gdi.DeleteDC(other));
  EXPECT_TRUE(gdi.DeleteDC(screen));
  EXPECT_EQ(PlatformGdiObjectCount(), before);

  WinPoint point{10, 20};
  void* dc = gdi.CreateCompatibleDC(nullptr);
  WinPoint old{};
  gdi.SetWindowOrgEx(dc, 5, 5, &old);
  // Saved after the window origin is set and before the viewport origin, so restoring keeps the
  // first and undoes the second.
  EXPECT_EQ(gdi.SaveDC(dc), 1);
  gdi.SetViewportOrgEx(dc, 100, 100, nullptr);
  EXPECT_TRUE(gdi.LPtoDP(dc, &point, 1));
  // The logical point minus the window origin plus the viewport origin: 10 - 5 + 100 = 105. After
  // the restore the viewport origin is 0 again, which leaves 5.
  EXPECT_EQ(point.x, 105);
  EXPECT_TRUE(gdi.RestoreDC(dc, -1));
  // The conversion overwrites the point in place, so it is set again.
  point = {10, 20};
  gdi.LPtoDP(dc, &point, 1);
  EXPECT_EQ(point.x, 5);
  gdi.DeleteDC(dc);
}

TEST_F(GraphicsLoaders, MissingLibrariesGiveTheirFailureValues) {
  WriteLoad("1=gdi32,none\n2=ieframe,none\n3=iphlpapi,none\n");
  CLoadGDI32 gdi;
  EXPECT_EQ(gdi.GetPixel(nullptr, 0, 0), 0u);
  EXPECT_EQ(gdi.CreateDC("DISPLAY", nullptr, nullptr, nullptr), nullptr);
  CLoadIEFrame frame;
  i32 flag = 7;
  // The result is a signed type, so the code needs a cast; the adapter function returns the same
  // code unsigned.
  EXPECT_EQ(frame.IEIsProtectedModeProcess(&flag), static_cast<i32>(0x80090020));
  EXPECT_EQ(flag, 7) << "untouched";
  CLoadIpHelpAPI adapters;
  u32 length = 0;
  EXPECT_EQ(adapters.GetAdaptersInfo(nullptr, &length), 0x80090020u);
}

TEST_F(GraphicsLoaders, ProtectedModeAndAdapters) {
  WriteProfile("ProtectedMode=1\n");
  i32 flag = 0;
  EXPECT_EQ(LoadIEFrame().IEIsProtectedModeProcess(&flag), 0);
  // The return value only reports success; the mode itself arrives through the flag, here from the
  // profile setting.
  EXPECT_EQ(flag, 1);

  u32 length = 0;
  const u32 first = LoadIpHelpAPI().GetAdaptersInfo(nullptr, &length);
  // Whether there is an adapter depends on the machine, so its absence skips the test and does not
  // fail it.
  if (first == 232) GTEST_SKIP() << "no adapter with a hardware address here";
  ASSERT_EQ(first, kWinErrorBufferOverflowAdapters);
  // The first call reported the needed size in bytes, which the division turns into a number of
  // records.
  std::vector<WinAdapterInfo> list(length / sizeof(WinAdapterInfo));
  ASSERT_EQ(LoadIpHelpAPI().GetAdaptersInfo(list.data(), &length), 0u);
  EXPECT_GT(list[0].addressLength, 0u);
  EXPECT_NE(list[0].adapterName[0], '\0');
}

}  // namespace

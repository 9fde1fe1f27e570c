// The window, menu, notification-area, icon, chooser and console family of
// the facade over the window-system, shell and COM stand-ins.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../platform/ImageTestFiles.h"
#include "platform/Gdi32.h"
#include "platform/Ole32.h"
#include "platform/Shell32.h"
#include "platform/User32.h"
#include "system/LoadGDI32.h"
#include "system/LoadTestSupport.h"
#include "system/LoadUser32.h"
#include "system/OsWindow.h"

using load_test::LoadFixture;

namespace {

// The tables of windows, tray icons and dialogs live outside the fixture, so they are cleared
// before and after each test; what one test leaves would otherwise change the counts and first
// entries seen by the next.
class Windows : public LoadFixture {
 protected:
  void SetUp() override {
    LoadFixture::SetUp();
    PlatformUser32Clear();
    PlatformShellClear();
    PlatformComClear();
  }
  void TearDown() override {
    // The awareness flag and the dialog loader are also global and are put back to their defaults,
    // so TheDisplayScale and IconsFromTheDialogFiles do not affect other tests.
    OsSetManifestDpiAware(false);
    OsSetDialogFileLoader(nullptr);
    PlatformUser32Clear();
    PlatformShellClear();
    PlatformComClear();
    LoadFixture::TearDown();
  }
};

// A window procedure gets no user pointer here, so the record is global; clear it before checking
// a sequence.
std::vector<u32> g_seen;
// Notes the message and passes it on to the default procedure, so a recorded WM_CLOSE still
// destroys the window.
intptr_t Recording(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  g_seen.push_back(message);
  return OsDefWindowProc(window, message, wparam, lparam);
}

TEST_F(Windows, OneWindowPerClassAndTitleAndItsMessageLoop) {
  void* window = OsCreateWindow("VemoxAgent", "agent", Recording);
  ASSERT_NE(window, nullptr);
  // While the first window lives, its class and title are taken and a second creation returns
  // null. This lets a program find out that it is already running.
  EXPECT_EQ(OsCreateWindow("VemoxAgent", "agent", Recording), nullptr);
  EXPECT_EQ(OsFindWindow("VemoxAgent", "agent"), window);
  EXPECT_FALSE(PlatformWindows()[0].visible) << "hidden";
  char text[16];
  EXPECT_EQ(OsGetWindowClassName(window, text, sizeof text), 10u);
  EXPECT_STREQ(text, "VemoxAgent");
  // Room for three means two characters and the terminator; the return value counts the characters
  // written.
  EXPECT_EQ(OsGetWindowText(window, text, 3), 2u) << "cut to the buffer";
  EXPECT_EQ(OsGetWindowProcessId(window), static_cast<u32>(getpid()));

  g_seen.clear();
  // The last argument true posts to the queue. Joining the thread before the loop starts puts the
  // four messages in the queue in a known order, and WM_CLOSE ensures that the loop returns.
  std::thread poster([window] {
    OsSendWindowMessage(window, kWmNull, 0, 0, true);
    OsSendWindowMessage(window, kWmCommand, 1, 0, true);
    OsSendWindowMessage(window, kWmClose, 0, 0, true);
    OsSendWindowMessage(window, kWmCommand, 2, 0, true);  // after the loop
  });
  poster.join();
  OsRunMessageLoop(window);
  EXPECT_EQ(g_seen, (std::vector<u32>{kWmNull, kWmCommand})) << "WM_CLOSE ends the loop undispatched";
  EXPECT_TRUE(OsIsWindow(window));
  // With false the message goes straight to the procedure and not through the loop, so this time
  // WM_CLOSE reaches the default handling and the window goes.
  EXPECT_EQ(OsSendWindowMessage(window, kWmClose, 0, 0, false), 0);
  EXPECT_FALSE(OsIsWindow(window)) << "the default procedure destroys on WM_CLOSE";
  EXPECT_EQ(g_seen.back(), kWmDestroy);
  EXPECT_NE(OsCreateWindow("VemoxAgent", "agent", Recording), nullptr) << "the class serves again";
}

TEST_F(Windows, ChildAndProcessWindowSearches) {
  // Three nested windows of process 4242, one per level, so the depth given to a search decides
  // which of them can be found.
  void* top = PlatformWindowAdd(u"Shell_Frame", u"Explorer", 4242, nullptr);
  void* child = PlatformWindowAdd(u"Chrome_RenderWidget", u"page", 4242, top);
  void* grandchild = PlatformWindowAdd(u"Edit", u"field", 4242, child);
  u32 process = 0;
  // The first argument is part of the title, the second part of the class; null leaves that one
  // open. The depth counts levels from the top, so the child needs 2 and the grandchild 3.
  EXPECT_EQ(OsFindChildWindow(nullptr, "RenderWidget", 1, &process), nullptr) << "depth 1: top level only";
  EXPECT_EQ(OsFindChildWindow(nullptr, "RenderWidget", 2, &process), child);
  EXPECT_EQ(process, 4242u);
  EXPECT_EQ(OsFindChildWindow("plor", nullptr, 1, nullptr), top);
  EXPECT_EQ(OsFindChildWindow("field", "Edit", 3, nullptr), grandchild);
  EXPECT_EQ(OsFindChildWindow("field", "Other", 3, &process), nullptr);
  // A search without a hit sets the process to 0, so the 4242 from the earlier hit does not
  // linger.
  EXPECT_EQ(process, 0u);

  // Our own windows: the first of the process without a class; with a
  // class only one with a title.
  void* untitled = OsCreateWindow("TrayClass", "", Recording);
  void* titled = OsCreateWindow("TrayClass", "tray", Recording);
  ASSERT_TRUE(untitled && titled);
  const u32 self = static_cast<u32>(getpid());
  EXPECT_EQ(OsFindProcessWindow(self, nullptr, nullptr, 0), untitled);
  // The class is compared without regard to case, and the untitled window of the same class is
  // passed over although it was created first.
  EXPECT_EQ(OsFindProcessWindow(self, nullptr, "trayclass", 0), titled);
  EXPECT_EQ(OsFindProcessWindow(self, nullptr, "Edit", 0), nullptr) << "another program's window";
  EXPECT_EQ(OsFindProcessWindow(4242, "/nowhere/explorer", "Edit", 0), grandchild)
      << "searched into the target's own windows";
}

TEST_F(Windows, TheDisplayScale) {
  // The scale is a percentage of 96 dpi: 144 gives 150 and 120 gives 125. Two different values
  // show which source was used.
  PlatformSetDpi(144, 120);
  EXPECT_EQ(OsGetDpiScale(), 150u) << "no window of ours, no taskbar: the system's";
  PlatformWindowAdd(u"Shell_TrayWnd", u"", 1, nullptr);
  EXPECT_EQ(OsGetDpiScale(), 125u) << "the taskbar's";
  OsSetManifestDpiAware(true);
  // The taskbar window still exists, so the return to 150 comes from the awareness flag alone.
  EXPECT_EQ(OsGetDpiScale(), 150u);
}

TEST_F(Windows, MenuItemsAndTheirStates) {
  void* window = OsCreateWindow("MenuOwner", "menu", Recording);
  // The menu opens at the cursor, so the position is set here and compared below.
  PlatformSetCursorPos(30, 40);
  OsPopupMenu* menu = OsCreatePopupMenu();
  OsPopupMenu* sub = OsCreatePopupMenu();
  ASSERT_TRUE(menu && sub);
  ASSERT_TRUE(OsInsertMenuItem(sub, 0, 9, "Inner", nullptr, nullptr));
  void* check = LoadGDI32().CreateBitmap(16, 16, 1, 32, nullptr);
  // A negative id carries a state. The item's id is the number without its sign bit: -1 becomes
  // 0x7FFFFFFF, a greyed title, and -3 becomes 0x7FFFFFFD, the default item.
  ASSERT_TRUE(OsInsertMenuItem(menu, 0, -1, "Title", nullptr, nullptr));
  // An item without text becomes a separator.
  ASSERT_TRUE(OsInsertMenuItem(menu, 1, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(OsInsertMenuItem(menu, 2, -3, "Default", check, nullptr));
  ASSERT_TRUE(OsInsertMenuItem(menu, 3, 4, "More", nullptr, sub));
  // The choice is fixed in advance because tracking returns only after the menu has closed; it
  // then arrives as the wparam of WM_COMMAND.
  PlatformMenuChoose(3);
  EXPECT_TRUE(OsTrackPopupMenu(menu, window));
  // Windows needs the owner in the foreground and a message posted afterwards, or a popup menu may
  // not close when the user clicks elsewhere; hence also the WM_NULL checked below.
  EXPECT_EQ(OsGetForegroundWindow(), window);
  const auto shown = PlatformMenusShown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].position.x, 30);
  EXPECT_EQ(shown[0].position.y, 40);
  const auto& items = shown[0].items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].state, kMfsDisabled | kMfsGrayed);
  EXPECT_EQ(items[0].id, 0x7FFFFFFFu);
  EXPECT_EQ(items[1].type, kMftSeparator);
  EXPECT_EQ(items[2].state, kMfsDefault | kMfsChecked);
  EXPECT_EQ(items[2].checkedBitmap, check);
  EXPECT_EQ(items[2].id, 0x7FFFFFFDu);
  EXPECT_TRUE(items[3].hasSubmenu);
  WinMessage message{};
  ASSERT_EQ(LoadUser32().GetMessageW(&message, window, 0, 0), 1);
  EXPECT_EQ(message.message, kWmCommand) << "the choice";
  EXPECT_EQ(message.wparam, 3u);
  ASSERT_EQ(LoadUser32().GetMessageW(&message, window, 0, 0), 1);
  EXPECT_EQ(message.message, kWmNull) << "posted after the menu closed";
  // Destroying the outer menu takes the attached submenu with it, as the count of 0 shows; sub
  // must not be destroyed separately.
  OsDestroyPopupMenu(menu);
  EXPECT_EQ(PlatformMenuCount(), 0u);
  LoadGDI32().DeleteObject(check);
}

TEST_F(Windows, TheNotificationAreaIcon) {
  void* window = OsCreateWindow("TrayOwner", "tray", Recording);
  // Longer than the tip field of the shell, which holds 128 characters with the terminator, so 127
  // remain.
  const std::string tip(200, 't');
  void* icon = reinterpret_cast<void*>(uintptr_t{0x1234});
  ASSERT_TRUE(OsSetTrayIcon(window, 0x8001, icon, tip.c_str()));
  auto icons = PlatformShellTrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip.size(), 127u);
  EXPECT_EQ(icons[0].callbackMessage, 0x8001u);
  EXPECT_TRUE(PlatformWindows()[0].messagesAllowed) << "after the add";
  // For an icon already there, message 0 and a null icon with a tip change the text; a null tip as
  // well, as below, removes the icon.
  ASSERT_TRUE(OsSetTrayIcon(window, 0, nullptr, "new tip"));
  icons = PlatformShellTrayIcons();
  ASSERT_EQ(icons.size(), 1u) << "modified in place";
  EXPECT_EQ(icons[0].tip, u"new tip");
  ASSERT_TRUE(OsSetTrayIcon(window, 0, nullptr, nullptr));
  EXPECT_TRUE(PlatformShellTrayIcons().empty());
}

// A 16x16 icon without alpha whose top-left quarter is transparent.
std::vector<uint8_t> MaskedIcon() {
  // The alpha byte is 0 throughout, so transparency can come from the mask alone.
  return image_test::IconFile({{16, 24}}, [](int, int) { return 0x00336699u; },
                              [](int x, int y) { return x < 8 && y < 8; });
}

TEST_F(Windows, IconsBecomeMenuBitmapsWithAlpha) {
  const auto masked = MaskedIcon();
  void* bitmap = OsLoadIconFromData("masked.ico", masked.data(), static_cast<u32>(masked.size()), 16);
  ASSERT_NE(bitmap, nullptr);
  i32 width = 0, height = 0;
  auto pixels = PlatformGdiBitmapPixels(bitmap, &width, &height);
  ASSERT_EQ(width, 16);
  EXPECT_EQ(pixels[0], 0u) << "masked: transparent";
  // Index 15 * 16 + 15 is the last pixel, outside the masked quarter; its alpha of 0xFF was added,
  // as the source has none.
  EXPECT_EQ(pixels[15 * 16 + 15], 0xFF336699u) << "opaque where the mask is clear";
  LoadGDI32().DeleteObject(bitmap);

  // Here the mask is clear everywhere and alpha varies: when an icon has alpha of its own, the
  // mask must not turn 0x80 into 0xFF.
  const auto alpha = image_test::IconFile({{16, 32}}, [](int x, int) { return x < 4 ? 0u : 0x80102030u; },
                                          [](int, int) { return false; });
  bitmap = OsLoadIconFromData("alpha.ico", alpha.data(), static_cast<u32>(alpha.size()), 16);
  ASSERT_NE(bitmap, nullptr);
  pixels = PlatformGdiBitmapPixels(bitmap, &width, &height);
  EXPECT_EQ(pixels[0], 0u);
  EXPECT_EQ(pixels[5], 0x80102030u) << "the icon's own alpha is kept";
  LoadGDI32().DeleteObject(bitmap);

  const auto plain = image_test::BitmapFile(4, 2, 24, [](int, int) { return 0x00ABCDEFu; }, false);
  // The size may hold two numbers, the width in the upper 16 bits and the height in the lower; 16
  // alone asks for a square.
  bitmap = OsLoadIconFromData("plain.bmp", plain.data(), static_cast<u32>(plain.size()), 4 << 16 | 2);
  ASSERT_NE(bitmap, nullptr);
  pixels = PlatformGdiBitmapPixels(bitmap, &width, &height);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(pixels[0] & 0xFFFFFF, 0xABCDEFu);
  LoadGDI32().DeleteObject(bitmap);

  const std::string path = Path("disk.ico");
  Write(path, std::string(masked.begin(), masked.end()));
  bitmap = OsLoadIconFromData(("file:///" + path).c_str(), nullptr, 0, 16);
  EXPECT_NE(bitmap, nullptr) << "straight from the file";
  LoadGDI32().DeleteObject(bitmap);

  EXPECT_EQ(OsLoadIconFromData("../escape.ico", masked.data(), static_cast<u32>(masked.size()), 16), nullptr)
      << "a name is no path";
  // An icon file needs 6 bytes of header and 16 for its first entry, so 20 bytes end inside the
  // directory.
  EXPECT_EQ(OsLoadIconFromData("broken.ico", masked.data(), 20, 16), nullptr);
}

std::vector<uint8_t> g_dialogIcon;
// The loader is asked for a file name made from the name and number, "tray" and 7 giving
// "tray-7.ico". It returns a malloc copy that it does not keep, so ownership passes with the
// result; null means there is no such file.
u8* DialogFile(const char* name, u32* length) {
  if (std::string(name) != "tray-7.ico") return nullptr;
  auto* data = static_cast<u8*>(std::malloc(g_dialogIcon.size()));
  std::memcpy(data, g_dialogIcon.data(), g_dialogIcon.size());
  *length = static_cast<u32>(g_dialogIcon.size());
  return data;
}

TEST_F(Windows, IconsFromTheDialogFiles) {
  g_dialogIcon = MaskedIcon();
  OsSetDialogFileLoader(DialogFile);
  void* icon = OsLoadIcon("tray", 7, true);
  ASSERT_NE(icon, nullptr);
  // That DestroyIcon succeeds here, and DeleteObject on the second result, shows which kind of
  // handle the last argument selects.
  EXPECT_TRUE(WinUser::DestroyIcon(icon)) << "kept as an icon";
  void* bitmap = OsLoadIcon("tray", 7, false);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_TRUE(LoadGDI32().DeleteObject(bitmap));
  EXPECT_EQ(OsLoadIcon("tray", 8, false), nullptr) << "neither a dialog file nor a resource";
}

TEST_F(Windows, FileChoosers) {
  struct Case {
    u32 kind;
    bool save;
    u32 options;
  };
  // The rows share 0x800; kind 1 adds 0x20 and the saving kind adds 0x2.
  const Case cases[] = {{1, false, 0x820}, {6, false, 0x800}, {4, true, 0x802}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears the list of shown dialogs so that each row finds exactly its own.
    PlatformComClear();
    PlatformDialogChoose(u"/tmp/chosen.p12");
    char path[64] = "";
    // The filter is split at commas. Patterns in brackets become the file types of an entry, and
    // one without them, like "All", gets *.*.
    ASSERT_TRUE(OsFileDialog(nullptr, nullptr, "key.p12", c.kind, "Keys (*.p12;*.pfx),All", "p12", path,
                             sizeof path));
    EXPECT_STREQ(path, "/tmp/chosen.p12");
    const auto shown = PlatformDialogsShown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].save, c.save);
    EXPECT_EQ(shown[0].options, c.options);
    if (c.kind != 1) {
      EXPECT_EQ(shown[0].title, u"key.p12");
      EXPECT_EQ(shown[0].extension, u"p12");
      ASSERT_EQ(shown[0].types.size(), 2u);
      EXPECT_EQ(shown[0].types[0].first, u"Keys");
      EXPECT_EQ(shown[0].types[0].second, u"*.p12;*.pfx");
      EXPECT_EQ(shown[0].types[1].second, u"*.*");
    }
    EXPECT_EQ(PlatformComThreadInitialised(), 0u) << "COM is left as found";
  }
  PlatformDialogChoose(u"");
  char path[64] = "";
  EXPECT_FALSE(OsFileDialog(nullptr, nullptr, "x", 2, "", "", path, sizeof path)) << "cancelled";
  // A path that does not fit in the buffer makes the call fail; a shortened path would name
  // another file.
  PlatformDialogChoose(u"/a/path/longer/than/the/buffer");
  char small[8] = "";
  EXPECT_FALSE(OsFileDialog(nullptr, nullptr, "x", 2, "", "", small, sizeof small));
  EXPECT_FALSE(OsFileDialog(nullptr, nullptr, "x", 8, "", "", path, sizeof path)) << "no kind";
  char existing[128];
  // The path buffer is input as well as output: what it holds on entry can set the initial folder.
  std::snprintf(existing, sizeof existing, "%s", Path("").c_str());
  PlatformDialogChoose(u"/tmp/x");
  ASSERT_TRUE(OsFileDialog(nullptr, nullptr, "x", 1, "", "", existing, sizeof existing));
  EXPECT_TRUE(PlatformDialogsShown().back().folderSet) << "an existing path is the initial folder";
}

TEST_F(Windows, KeysFromStandardInput) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  // Keeps the real standard input while the read end of the pipe takes its place.
  const int saved = dup(STDIN_FILENO);
  dup2(pipes[0], STDIN_FILENO);
  EXPECT_EQ(OsPollKey(), -1) << "nothing waiting";
  ASSERT_EQ(write(pipes[1], "ab", 2), 2);
  // Polling takes the key out of the input, so the next read gives "b".
  EXPECT_EQ(OsPollKey(), 'a');
  EXPECT_EQ(OsGetKey(), 'b');
  EXPECT_EQ(OsPollKey(), -1);
  // The end of input appears only when no write end is open; without this close the read below
  // would wait for ever.
  close(pipes[1]);
  EXPECT_EQ(OsGetKey(), -1) << "the end of the input";
  // Restores standard input for the rest of the test program before the saved copy is closed.
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(pipes[0]);
  EXPECT_EQ(OsGetConsoleCursor(), 0u) << "no terminal";
  OsSetBinaryStdio();
}

}  // namespace

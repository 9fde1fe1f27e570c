// The window and desktop loader over the window-system stand-in: the text
// conversions and their bounds, the answers of a missing library or
// function, windows with a blocking message queue, menus, desktops and the
// workstation lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../platform/ImageTestFiles.h"
#include "platform/SessionActions.h"
#include "platform/User32.h"
#include "system/LoadTestSupport.h"
#include "system/LoadUser32.h"

using load_test::LoadFixture;

namespace {

class User32Loader : public LoadFixture {
 protected:
  void SetUp() override {
    LoadFixture::SetUp();
    PlatformUser32Clear();
    PlatformSessionClear();
  }
  void TearDown() override {
    PlatformUser32Clear();
    PlatformSessionClear();
    LoadFixture::TearDown();
  }
};

intptr_t Counting(void*, u32 message, uintptr_t wparam, intptr_t) {
  static std::atomic<u32> last{0};
  last = message;
  return static_cast<intptr_t>(message + wparam);
}

void* MakeWindow(const char* className, const char* title, void* parent = nullptr) {
  char16_t* wide = nullptr;
  CLoad::ToWide(className, &wide);
  WinWindowClass wc{};
  wc.procedure = Counting;
  wc.className = wide;
  LoadUser32().RegisterClassW(&wc);
  std::free(wide);
  return LoadUser32().CreateWindowExW(0, className, title, 0, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
}

TEST_F(User32Loader, TitlesComeBackAsUtf8WithinTheCapacity) {
  // Eight letters of two UTF-8 bytes each: 9 UTF-16 units fit in 10, 17
  // bytes do not.
  const std::string title = "\xC3\xA4\xC3\xB6\xC3\xA5\xC3\xA4\xC3\xB6\xC3\xA5\xC3\xA4\xC3\xB6";
  void* window = MakeWindow("TitleClass", title.c_str());
  ASSERT_NE(window, nullptr);
  char small[10];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(LoadUser32().GetWindowTextW(window, small, sizeof small), 0);
  EXPECT_EQ(small[0], 'x') << "the buffer is left as it was";
  char buffer[64];
  EXPECT_EQ(LoadUser32().GetWindowTextW(window, buffer, sizeof buffer), 16);
  EXPECT_EQ(buffer, title);
  EXPECT_EQ(LoadUser32().GetClassNameW(window, buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "TitleClass");
  EXPECT_EQ(LoadUser32().FindWindowW("titleclass", title.c_str()), window) << "names compare without case";
  EXPECT_EQ(LoadUser32().CreateWindowExW(0, reinterpret_cast<const char*>(uintptr_t{0xC000}), "x", 0, 0, 0, 1, 1,
                                         nullptr, nullptr, nullptr, nullptr),
            nullptr)
      << "a class atom is not accepted";
}

TEST_F(User32Loader, CursorNumbersPassAndImageNamesAreConverted) {
  void* arrow = LoadUser32().LoadCursorW(nullptr, reinterpret_cast<const char*>(kIdcArrow));
  EXPECT_NE(arrow, nullptr);
  EXPECT_EQ(LoadUser32().LoadCursorW(nullptr, reinterpret_cast<const char*>(kIdcArrow)), arrow);
  EXPECT_EQ(LoadUser32().LoadCursorW(nullptr, "no-such-cursor"), nullptr);
  LoadUser32().SetCursor(arrow);
  EXPECT_EQ(PlatformCurrentCursor(), arrow);

  // A non-ASCII file name reaches the file as UTF-8.
  const std::string path = Path("ikoni-\xC3\xA4.ico");
  const auto icon = image_test::IconFile({{16, 32}}, [](int, int) { return 0xFF112233u; },
                                         [](int, int) { return false; });
  Write(path, std::string(icon.begin(), icon.end()));
  void* image = LoadUser32().LoadImageW(nullptr, path.c_str(), kImageIcon, 16, 16, kLrLoadFromFile);
  ASSERT_NE(image, nullptr);
  WinIconInfo info{};
  ASSERT_TRUE(WinUser::GetIconInfo(image, &info));
  EXPECT_TRUE(WinUser::DestroyIcon(image));
  EXPECT_EQ(LoadUser32().LoadImageW(nullptr, reinterpret_cast<const char*>(uintptr_t{130}), kImageIcon, 16, 16, 0),
            nullptr)
      << "a resource number passes unchanged and finds no file";
}

TEST_F(User32Loader, AMissingLibraryOrFunctionAnswersItsFailureValue) {
  // Windows before the DPI functions: only those fail.
  u32 count = 0;
  const PlatformFunction* legacy = PlatformUser32Functions(&count, true);
  static const LoadBuiltinLibrary library{"user32-legacy", legacy, count};
  LoadRegisterBuiltin(&library);
  WriteLoad("1=user32,builtin:user32-legacy\n");
  {
    CLoadUser32 user;
    EXPECT_EQ(user.GetDpiForSystem(), 0u);
    EXPECT_EQ(user.ChangeWindowMessageFilterEx(nullptr, kWmCommand, kMsgfltAllow, nullptr), 0);
    EXPECT_EQ(user.MessageBoxW(nullptr, "text", "caption", 0), kIdOk);
    EXPECT_NE(user.CreatePopupMenu(), nullptr);
  }
  // No library at all: the message box answers cancel.
  WriteLoad("");
  LoadUnregisterBuiltin(LoadUser32Builtin());
  {
    CLoadUser32 user;
    LoadUnregisterBuiltin(LoadUser32Builtin());  // the constructor made it known again
    EXPECT_EQ(user.MessageBoxW(nullptr, "text", "caption", 0), kIdCancel);
    EXPECT_EQ(user.GetDpiForSystem(), 0u);
    EXPECT_TRUE(user.IsUnavailable());
  }
  LoadRegisterBuiltin(LoadUser32Builtin());
  EXPECT_EQ(PlatformMessageBoxes().size(), 1u);
}

TEST_F(User32Loader, MessagesQueueOnTheWindowsThreadAndGetMessageWaits) {
  void* window = MakeWindow("QueueClass", "queue");
  ASSERT_NE(window, nullptr);
  std::thread poster([window] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LoadUser32().PostMessageW(window, kWmCommand, 7, 0);
    LoadUser32().PostMessageW(window, kWmClose, 0, 0);
  });
  WinMessage message{};
  ASSERT_EQ(LoadUser32().GetMessageW(&message, window, 0, 0), 1) << "blocks until the post";
  EXPECT_EQ(message.message, kWmCommand);
  EXPECT_EQ(LoadUser32().DispatchMessageW(&message), static_cast<intptr_t>(kWmCommand + 7));
  ASSERT_EQ(LoadUser32().GetMessageW(&message, window, 0, 0), 1);
  EXPECT_EQ(message.message, kWmClose);
  poster.join();
  EXPECT_EQ(LoadUser32().SendMessageW(window, kWmNull, 1, 0), 1);
  LoadUser32().PostMessageW(nullptr, kWmQuit, 0, 0);
  EXPECT_EQ(LoadUser32().GetMessageW(&message, nullptr, 0, 0), 0) << "WM_QUIT";
  ASSERT_TRUE(LoadUser32().DestroyWindow(window));
  EXPECT_EQ(LoadUser32().GetMessageW(&message, window, 0, 0), kGetMessageError) << "no such window";
  EXPECT_FALSE(LoadUser32().IsWindow(window));
}

TEST_F(User32Loader, DesktopsSwitchUnlessTheWorkstationIsLocked) {
  CLoadUser32& user = LoadUser32();
  void* secure = user.CreateDesktopW("vemox", nullptr, nullptr, 0, kGenericAll, nullptr);
  ASSERT_NE(secure, nullptr);
  char16_t name[32] = {};
  u32 needed = 0;
  EXPECT_FALSE(user.GetUserObjectInformationW(secure, kUoiName, name, 4, &needed));
  EXPECT_EQ(needed, 12u);
  ASSERT_TRUE(user.GetUserObjectInformationW(secure, kUoiName, name, sizeof name, &needed));
  EXPECT_EQ(std::u16string(name), u"vemox") << "the name comes back as UTF-16";
  EXPECT_TRUE(user.SwitchDesktop(secure));
  EXPECT_EQ(PlatformInputDesktop(), u"vemox");
  void* home = user.OpenDesktopW("Default", 0, 0, kDesktopSwitchDesktop);
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(WinUser::LockWorkStation());
  EXPECT_EQ(PlatformInputDesktop(), u"Winlogon");
  EXPECT_FALSE(user.SwitchDesktop(home)) << "locked";
  PlatformSetWorkstationLocked(false);
  EXPECT_TRUE(user.SwitchDesktop(home));
  EXPECT_EQ(user.OpenDesktopW("Nowhere", 0, 0, 0), nullptr);
  EXPECT_TRUE(user.CloseDesktop(home));
  EXPECT_TRUE(user.CloseDesktop(secure));
  EXPECT_FALSE(user.CloseDesktop(secure)) << "closed once";
  EXPECT_EQ(PlatformDesktopHandleCount(), 0u);
}

TEST_F(User32Loader, MenusKeepTheirItemsAndAChoiceIsPosted) {
  CLoadUser32& user = LoadUser32();
  void* window = MakeWindow("MenuClass", "menu");
  void* menu = user.CreatePopupMenu();
  void* sub = user.CreatePopupMenu();
  char16_t text[] = u"Open";
  WinMenuItemInfo item{};
  item.size = sizeof item;
  item.mask = kMiimId | kMiimString | kMiimSubmenu;
  item.id = 5;
  item.typeData = text;
  item.subMenu = sub;
  ASSERT_TRUE(user.InsertMenuItemW(menu, 0, 1, &item));
  EXPECT_FALSE(user.InsertMenuItemW(menu, 0, 0, &item)) << "only by position";
  PlatformMenuChoose(5);
  ASSERT_TRUE(user.TrackPopupMenu(menu, 0, 3, 4, 0, window, nullptr));
  WinMessage message{};
  ASSERT_EQ(user.GetMessageW(&message, window, 0, 0), 1);
  EXPECT_EQ(message.message, kWmCommand);
  EXPECT_EQ(message.wparam, 5u);
  const auto shown = PlatformMenusShown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].position.x, 3);
  ASSERT_EQ(shown[0].items.size(), 1u);
  EXPECT_EQ(shown[0].items[0].text, u"Open");
  EXPECT_TRUE(shown[0].items[0].hasSubmenu);
  EXPECT_TRUE(user.DestroyMenu(menu));
  EXPECT_EQ(PlatformMenuCount(), 0u) << "the submenu goes with its parent";
}

}  // namespace

// Session actions, the workstation lock, the session status and the secure
// desktop over the window-system stand-in: what the stand-in recorded, the
// backgrounds painted, the waits at the end and what is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/ContextKey.h"
#include "core/HelperProcess.h"
#include "platform/Gdi32.h"
#include "platform/RemoteSession.h"
#include "platform/SessionActions.h"
#include "platform/User32.h"
#include "system/LoadGDI32.h"
#include "system/LoadTestSupport.h"
#include "system/LoadUser32.h"
#include "system/OsFolder.h"
#include "system/OsProcess.h"
#include "system/OsSession.h"

using load_test::LoadFixture;

namespace {

const char* Namer(u32 code) {
  switch (code) {
    case kSessionLock:
      return "SessionLock";
    case kSessionUnlock:
      return "SessionUnlock";
    default:
      return nullptr;
  }
}

class Session : public LoadFixture {
 protected:
  void SetUp() override {
    LoadFixture::SetUp();
    PlatformUser32Clear();
    PlatformSessionClear();
    ctx_->sessionStatus = kSessionStatusUnknown;
    OsSetSessionEventNamer(Namer);
    gdiObjects_ = PlatformGdiObjectCount();
  }
  void TearDown() override {
    OsSetSessionEventNamer(nullptr);
    ctx_->sessionStatus = kSessionStatusUnknown;
    PlatformUser32Clear();
    PlatformSessionClear();
    PlatformGdiSetScreen(1024, 768, 0x808080);
    LoadFixture::TearDown();
  }

  std::vector<std::string> Actions() const {
    std::vector<std::string> names;
    for (const auto& a : PlatformSessionActions()) names.push_back(a.action + (a.force ? "!" : ""));
    return names;
  }

  u32 gdiObjects_ = 0;
};

TEST_F(Session, ActionTextsAndNames) {
  EXPECT_EQ(OsParseSessionAction("LOCK"), kSessionActionLock);
  EXPECT_EQ(OsParseSessionAction("Hibernate"), kSessionActionHibernate);
  EXPECT_EQ(OsParseSessionAction("logoff"), 0u) << "the text is \"logout\"";
  EXPECT_EQ(OsParseSessionAction(nullptr), 0u);
  EXPECT_STREQ(OsSessionActionName(kSessionActionDisconnect), "Disconnect");
  EXPECT_STREQ(OsSessionActionName(0), "None");
  EXPECT_EQ(OsSessionActionName(3), nullptr);
}

TEST_F(Session, EachActionReachesTheSystemOnce) {
  OsSessionAction(3, true);  // not a single action
  EXPECT_TRUE(Actions().empty());
  for (u32 action : {kSessionActionLogout, kSessionActionShutdown, kSessionActionRestart, kSessionActionSleep,
                     kSessionActionHibernate}) {
    OsSessionAction(action, action == kSessionActionShutdown);
  }
  OsSessionAction(kSessionActionLock, false);
  EXPECT_EQ(Actions(), (std::vector<std::string>{"logoff", "shutdown!", "restart", "sleep", "hibernate", "lock"}));
  EXPECT_TRUE(Logged("OS - Exit windows ... SUCCESS"));
  EXPECT_TRUE(Logged("OS - Suspend windows ... SUCCESS"));
  EXPECT_TRUE(Logged("OS - Lock workstation ... OK"));
  PlatformSessionRefuse("restart", 1);
  EXPECT_FALSE(OsExitWindows(2, false));
  EXPECT_TRUE(Logged("OS - Exit windows ... FAILED"));
}

TEST_F(Session, LockingRetriesAndSkipsALockedWorkstation) {
  PlatformSessionRefuse("lock", 1);
  EXPECT_TRUE(OsLockWorkstation());
  EXPECT_TRUE(Logged("OS - Failed to initiate lock workstation"));
  EXPECT_TRUE(Logged("OS - Current status is open"));
  EXPECT_TRUE(OsIsWorkstationLocked(true)) << "the switch to Default fails";
  OsSetSessionStatus(kSessionLock);
  EXPECT_FALSE(OsLockWorkstation());
  EXPECT_TRUE(Logged("OS - Workstation already locked"));
  EXPECT_EQ(Actions().size(), 1u);
  PlatformSetWorkstationLocked(false);
  EXPECT_FALSE(OsIsWorkstationLocked(true));
}

TEST_F(Session, TheStatusLivesInTheContextAndTheUserConfiguration) {
  EXPECT_EQ(OsGetSessionStatus(), kSessionStatusUnknown);
  OsSetSessionStatus(kSessionRemoteDisconnect);
  EXPECT_TRUE(OsIsWorkstationLocked(false));
  EXPECT_NE(Read(UserPath()).find("Status="), std::string::npos);
  ctx_->sessionStatus = kSessionStatusUnknown;
  EXPECT_EQ(OsGetSessionStatus(), kSessionRemoteDisconnect) << "from the user configuration";
  OsSetSessionStatus(kSessionUnlock);
  EXPECT_FALSE(OsIsWorkstationLocked(false));
}

TEST_F(Session, DisconnectRunsTheSystemProgram) {
  char folder[512];
  ASSERT_TRUE(OsGetSystemDirectory(folder, sizeof folder));
  const std::string marker = Path("disconnected");
  const std::string program = std::string(folder) + "/tsdiscon.exe";
  Write(program, "#!/bin/sh\ntouch '" + marker + "'\n");
  chmod(program.c_str(), 0700);
  ASSERT_TRUE(OsDisconnectSession());
  EXPECT_TRUE(Logged("OS - Disconnect workstation ... OK"));
  for (int i = 0; i < 100 && !OsTestRoot::Exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(OsTestRoot::Exists(marker));
  unlink(program.c_str());
  EXPECT_FALSE(OsDisconnectSession());
  EXPECT_TRUE(Logged("OS - Disconnect workstation ... FAILED"));
}

TEST_F(Session, TheActiveSessionIsThisProcesssWindowStation) {
  WriteProfile("WinStation=Console\n");
  ClearPathCaches();
  EXPECT_TRUE(OsIsSessionActive());
  OsSetWinStationSource([]() -> char* { return strdup("RDP-Tcp#4"); });
  EXPECT_FALSE(OsIsSessionActive());
  OsSetWinStationSource(GetWinStationName);
}

// The pixel at (x, y) of a bitmap handle.
u32 PixelOf(void* bitmap, i32 x, i32 y) {
  i32 width = 0, height = 0;
  const auto pixels = PlatformGdiBitmapPixels(bitmap, &width, &height);
  return pixels.empty() ? 0xDEADBEEF : pixels[static_cast<size_t>(y) * width + x];
}

TEST_F(Session, BackgroundsFromTheFlags) {
  PlatformGdiSetScreen(40, 20, 0xC8C8C8);  // 200 per colour
  struct Case {
    u32 flags;
    bool bitmap;
    u32 topLeft;
    u32 bottomRight;
  };
  const Case cases[] = {
      {0x320001, true, 0x424242, 0x000000},      // dimmed 67 %, scaled into the top-left half
      {0x000001, true, 0x424242, 0x424242},      // not scaled
      {0x190001 | 10 << 8, true, 0xB4B4B4, 0},   // 10 % dimming at 25 %
      {0xFF01, false, 0, 0},                     // no screenshot
      {0xFF000002, true, 0xFF0000, 0xFF0000},    // solid red
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    PlatformGdiSetScreen(40, 20, 0xC8C8C8);  // the last prompt painted over it
    OsSecureDesktop* record = nullptr;
    ASSERT_TRUE(OsBeginSecureDesktop(&record, c.flags));
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->backgroundBitmap != nullptr, c.bitmap);
    if (c.bitmap) {
      EXPECT_EQ(PixelOf(record->backgroundBitmap, 0, 0) & 0xFFFFFF, c.topLeft);
      EXPECT_EQ(PixelOf(record->backgroundBitmap, 39, 19) & 0xFFFFFF, c.bottomRight);
      EXPECT_NE(record->backgroundWindow, nullptr);
    }
    const std::string key = ContextGetKey();
    EXPECT_EQ(PlatformInputDesktop(), std::u16string(key.begin(), key.end())) << "named by the file-name key";
    OsEndSecureDesktop(&record);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(PlatformInputDesktop(), u"Default");
    EXPECT_EQ(PlatformDesktopHandleCount(), 0u);
    EXPECT_EQ(PlatformGdiObjectCount(), gdiObjects_) << "nothing of the background is left";
    EXPECT_TRUE(PlatformWindows().empty());
  }
  EXPECT_TRUE(Logged("OS - Begin secure desktop OK"));
  EXPECT_TRUE(Logged("OS - End secure desktop done"));
}

TEST_F(Session, TheBackgroundWindowPaintsTheScreenExceptItsTransparentColour) {
  PlatformGdiSetScreen(8, 8, 0x102030);
  OsSecureDesktop* record = nullptr;
  ASSERT_TRUE(OsBeginSecureDesktop(&record, 0x0000FF02));  // solid blue
  ASSERT_NE(record->backgroundWindow, nullptr);
  void* screen = PlatformGdiScreenDc();
  EXPECT_EQ(LoadGDI32().GetPixel(screen, 3, 3), 0xFF0000u) << "COLORREF of blue, painted when shown";
  // Magenta in the picture leaves the screen as it was.
  void* magenta = LoadGDI32().CreateSolidBrush(0xFF00FF);
  void* memory = LoadGDI32().CreateCompatibleDC(screen);
  void* old = LoadGDI32().SelectObject(memory, record->backgroundBitmap);
  const WinRect corner{0, 0, 2, 2};
  LoadUser32().FillRect(memory, &corner, magenta);
  LoadGDI32().SelectObject(memory, old);
  const WinRect all{0, 0, 8, 8};
  void* grey = LoadGDI32().CreateSolidBrush(0x303030);
  LoadUser32().FillRect(screen, &all, grey);
  LoadUser32().RedrawWindow(record->backgroundWindow, nullptr, nullptr, kRdwInternalPaint);
  LoadUser32().UpdateWindow(record->backgroundWindow);
  EXPECT_EQ(LoadGDI32().GetPixel(screen, 0, 0), 0x303030u);
  EXPECT_EQ(LoadGDI32().GetPixel(screen, 5, 5), 0xFF0000u);
  LoadGDI32().DeleteObject(magenta);
  LoadGDI32().DeleteObject(grey);
  LoadGDI32().DeleteDC(memory);
  LoadGDI32().DeleteDC(screen);
  EXPECT_EQ(PlatformRemoteNotificationCount(), 1u) << "registered for session changes";
  OsEndSecureDesktop(&record);
  EXPECT_EQ(PlatformRemoteNotificationCount(), 0u);
}

TEST_F(Session, EndingWaitsForTheUnlockEvent) {
  PlatformGdiSetScreen(4, 4, 0);
  OsSecureDesktop* record = nullptr;
  ASSERT_TRUE(OsBeginSecureDesktop(&record, 0x0000FF02));
  ctx_->sessionStatus = kSessionLock;
  const std::string name = std::string(ContextGetKey()) + "-secure-image";
  const auto start = std::chrono::steady_clock::now();
  std::thread unlock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    void* window = LoadUser32().FindWindowW(name.c_str(), name.c_str());
    LoadUser32().SendMessageW(window, kWmWtsSessionChange, 99, 0);  // unnamed: ignored
    LoadUser32().SendMessageW(window, kWmWtsSessionChange, kSessionUnlock, 0);
  });
  OsEndSecureDesktop(&record);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400)) << "ended after the event";
  unlock.join();
  EXPECT_TRUE(Logged("OS - Wait for workstation unlocked 1"));
  EXPECT_TRUE(Logged("OS - Event 'SessionUnlock'"));
  EXPECT_EQ(ctx_->sessionStatus, kSessionUnlock);
}

TEST_F(Session, APrivateDesktopThatNeverBecomesActiveEndsAtItsTimeOut) {
  Write(MainPath(), "[Workstation]\nSecureDesktopWait=2\n");
  PlatformHoldInputDesktop(true);  // another desktop keeps the input
  OsSecureDesktop* record = nullptr;
  ASSERT_TRUE(OsBeginSecureDesktop(&record, 0));
  EXPECT_EQ(PlatformInputDesktop(), u"Default");
  const auto start = std::chrono::steady_clock::now();
  OsEndSecureDesktop(&record);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("OS - Wait for desktop active 2"));
  EXPECT_FALSE(LoggedPart("OS - Wait for desktop active 3"));
  EXPECT_TRUE(Logged("OS - End secure desktop done"));
  EXPECT_EQ(PlatformDesktopHandleCount(), 0u);
}

}  // namespace

// The power, security-package, shell and service-manager loaders over their
// stand-ins: what each records, the text conversions and their bounds, and
// a service whose main runs under the dispatcher and stops on a control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/ServiceManager.h"
#include "platform/SessionActions.h"
#include "platform/Shell32.h"
#include "system/LoadPowrprof.h"
#include "system/LoadSecur32.h"
#include "system/LoadShell32.h"
#include "system/LoadSrvMgr.h"
#include "system/LoadTestSupport.h"
#include "system/OsFolder.h"

using load_test::LoadFixture;

namespace {

class ShellServiceLoaders : public LoadFixture {
 protected:
  void SetUp() override {
    LoadFixture::SetUp();
    PlatformSessionClear();
    PlatformShellClear();
    PlatformServicesClear();
  }
};

TEST_F(ShellServiceLoaders, SuspendRequestsAreRecorded) {
  EXPECT_EQ(LoadPowrprof().SetSuspendState(1, 0, 0), 1);
  // One refusal is queued for "sleep": the next such request fails and leaves no record, and the
  // one after it passes. Three requests therefore give two records, hibernate and sleep.
  PlatformSessionRefuse("sleep", 1);
  EXPECT_EQ(LoadPowrprof().SetSuspendState(0, 1, 0), 0);
  EXPECT_EQ(LoadPowrprof().SetSuspendState(0, 1, 0), 1);
  const auto actions = PlatformSessionActions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].action, "hibernate");
  EXPECT_EQ(actions[1].action, "sleep");
  EXPECT_TRUE(actions[1].force);
}

TEST_F(ShellServiceLoaders, UserNamesAndPackages) {
  CLoadSecur32& secur = LoadSecur32();
  char name[256];
  // The size goes in as the room in the buffer and comes back, on success, as the length without
  // the terminator.
  u32 size = sizeof name;
  ASSERT_TRUE(secur.GetUserNameExW(kNameSamCompatible, name, &size));
  const std::string sam = name;
  EXPECT_EQ(size, sam.size());
  ASSERT_NE(sam.find('\\'), std::string::npos);
  // Exactly the name's length leaves no room for its terminator.
  u32 exact = static_cast<u32>(sam.size());
  EXPECT_FALSE(secur.GetUserNameExW(kNameSamCompatible, name, &exact));
  // A null buffer with size 0 is the way to ask for the size. The call fails, but the size it
  // stores includes the terminator, one more than the length a success reports.
  u32 query = 0;
  EXPECT_FALSE(secur.GetUserNameExW(kNameSamCompatible, nullptr, &query));
  EXPECT_EQ(query, sam.size() + 1) << "the size a buffer needs";
  u32 upn = sizeof name;
  EXPECT_FALSE(secur.GetUserNameExW(kNameUserPrincipal, name, &upn)) << "no directory on this machine";

  void* lsa = nullptr;
  ASSERT_EQ(secur.LsaConnectUntrusted(&lsa), 0u);
  char kerberos[] = "Kerberos";
  // The two numbers are the length without and with the terminator: "Kerberos" has 8 characters,
  // "Other" below has 5.
  WinLsaString package{8, 9, kerberos};
  u32 number = 0;
  EXPECT_EQ(secur.LsaLookupAuthenticationPackage(lsa, &package, &number), 0u);
  EXPECT_EQ(number, 2u);
  char other[] = "Other";
  WinLsaString unknown{5, 6, other};
  EXPECT_EQ(secur.LsaLookupAuthenticationPackage(lsa, &unknown, &number), kStatusNoSuchPackage);
  EXPECT_EQ(secur.LsaDeregisterLogonProcess(lsa), 0u);
}

TEST_F(ShellServiceLoaders, ShellFoldersIconsExecutionsAndDrops) {
  CLoadShell32& shell = LoadShell32();
  char expected[1024];
  ASSERT_TRUE(OsGetFolderPath(kCsidlAppData, expected, sizeof expected));
  std::string folder = expected;
  folder.pop_back();  // the shell answers folders without their '/'
  char path[1024];
  ASSERT_EQ(shell.SHGetFolderPathW(nullptr, static_cast<i32>(kCsidlAppData), nullptr, 0, path, sizeof path), 0);
  EXPECT_EQ(path, folder);
  // The buffer starts with text, so the empty string afterwards shows that a folder which does not
  // fit is neither cut short nor left with the old contents.
  char tiny[4] = "xyz";
  EXPECT_NE(shell.SHGetFolderPathW(nullptr, static_cast<i32>(kCsidlAppData), nullptr, 0, tiny, sizeof tiny), 0);
  EXPECT_STREQ(tiny, "") << "bounded by the caller's buffer";

  void* drop = PlatformShellMakeDrop({u"/tmp/a.txt", u"/tmp/\u00e4.txt"});
  // The index 0xFFFFFFFF asks for the number of files instead of a name. Real indices start at 0,
  // so index 1 below is the second path, whose one UTF-16 letter becomes two UTF-8 bytes.
  EXPECT_EQ(shell.DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), 2u);
  char file[64];
  EXPECT_GT(shell.DragQueryFileW(drop, 1, file, sizeof file), 0u);
  EXPECT_STREQ(file, "/tmp/\xc3\xa4.txt");

  WinNotifyIconData icon{};
  icon.size = sizeof icon;
  int window = 0;
  icon.window = &window;
  icon.id = 1;
  icon.flags = kNifMessage | kNifTip;
  icon.callbackMessage = 0x8001;
  // The 200 units are more than the field holds, so the copy fills it to the end without a
  // terminator. The text has to be bounded by the field, which leaves 127 units.
  std::u16string tip(200, u'x');
  std::memcpy(icon.tip, tip.data(), sizeof icon.tip);
  // An icon must be added before it can be modified; the failed call must not create one, as the
  // count of 1 after the add confirms.
  EXPECT_FALSE(shell.Shell_NotifyIconW(kNimModify, &icon)) << "not there yet";
  EXPECT_TRUE(shell.Shell_NotifyIconW(kNimAdd, &icon));
  auto icons = PlatformShellTrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].callbackMessage, 0x8001u);
  EXPECT_EQ(icons[0].tip.size(), 127u);
  EXPECT_TRUE(shell.Shell_NotifyIconW(kNimDelete, &icon));
  EXPECT_TRUE(PlatformShellTrayIcons().empty());

  WinShellExecuteInfo run{};
  run.size = sizeof run;
  run.file = u"/usr/bin/true";
  run.parameters = u"-x";
  EXPECT_TRUE(shell.ShellExecuteExW(&run));
  ASSERT_EQ(PlatformShellExecutions().size(), 1u);
  // No verb was set, and the record shows "open" in its place, followed by the file and the
  // parameters.
  EXPECT_EQ(PlatformShellExecutions()[0], u"open|/usr/bin/true|-x");
  shell.SHChangeNotify(0x08000000, 0, nullptr, nullptr);
  EXPECT_EQ(PlatformShellChangeNotices(), 1u);

  void* item = nullptr;
  EXPECT_NE(shell.SHCreateItemFromParsingName(u"/nonexistent/x", nullptr, nullptr, &item), 0);
  // A failed lookup must leave the output null, so a caller can tell that there is nothing to
  // release.
  EXPECT_EQ(item, nullptr);
  ASSERT_EQ(shell.SHCreateItemFromParsingName(u"/tmp", nullptr, nullptr, &item), 0);
  auto* shellItem = static_cast<PlatformShellItem*>(item);
  char16_t* name = nullptr;
  ASSERT_EQ(shellItem->GetDisplayName(0x80058000, &name), 0);
  EXPECT_EQ(std::u16string(name), u"/tmp");
  // The name is a separate allocation owned by the caller and freed with std::free, while the item
  // itself is given back by Release.
  std::free(name);
  shellItem->Release();

  WinFileInfo info{};
  EXPECT_NE(shell.SHGetFileInfoW("/tmp", 0, &info, sizeof info, 0), 0u);
  // The display name is the last part of the path, without its folder.
  EXPECT_EQ(std::u16string(info.displayName), u"tmp");
}

// Shared between the test, ServiceMain and Handler, which may run on different threads, hence
// atomic. A value other than null also tells the test that the service main has registered its
// handler.
std::atomic<void*> g_status{nullptr};
std::atomic<int> g_controls{0};

// Reporting the stopped state is what ends the service: ServiceMain polls the same status and
// leaves its loop when it sees it. Other controls are only counted.
u32 Handler(u32 control, u32, void*, void*) {
  ++g_controls;
  if (control == kServiceControlStop) {
    WinServiceStatus stopped{0x10, kServiceStopped, 0, 0, 0, 0, 0};
    LoadSrvMgr().SetServiceStatus(g_status.load(), &stopped);
  }
  return 0;
}

void ServiceMain(u32, char16_t**) {
  // The registration comes first because its result is the handle needed for every status report.
  // It is stored before the running state is set, so a caller that sees the handle may still find
  // the service not running yet.
  g_status = LoadSrvMgr().RegisterServiceCtrlHandlerExW("VemoxTest", Handler, nullptr);
  WinServiceStatus running{0x10, kServiceRunning, 1, 0, 0, 0, 0};
  LoadSrvMgr().SetServiceStatus(g_status.load(), &running);
  WinServiceStatus status{};
  // The loop also ends when the query fails, so a service that is gone does not keep the
  // dispatcher waiting.
  while (LoadSrvMgr().QueryServiceStatus(g_status.load(), &status) && status.currentState != kServiceStopped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(ShellServiceLoaders, AServiceRunsUnderTheDispatcherAndStops) {
  if (geteuid() != 0) GTEST_SKIP() << "creating services needs the administrator";
  CLoadSrvMgr& manager = LoadSrvMgr();
  void* scm = manager.OpenSCManagerW(nullptr, nullptr, 0xF003F);
  ASSERT_NE(scm, nullptr);
  void* service = manager.CreateServiceW(scm, "VemoxTest", "Vemox test", 0xF01FF, 0x10, 3, 1, "/bin/sleep 30",
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(manager.CreateServiceW(scm, "vemoxtest", "again", 0, 0x10, 3, 1, "/x", nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
            nullptr)
      << "names ignore case";
  WinServiceStatus status{};
  EXPECT_FALSE(manager.ControlService(service, kServiceControlStop, &status)) << "not running";

  char16_t name[] = u"VemoxTest";
  // The entry of two nulls ends the table.
  WinServiceTableEntry table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  // The dispatcher call does not return while the service runs, so it gets a thread of its own.
  // The table lives on this stack, which is one reason for the join before the test goes on.
  std::thread dispatcher([&] { EXPECT_TRUE(manager.StartServiceCtrlDispatcherW(table)); });
  while (!g_status.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(manager.QueryServiceStatus(service, &status));
  // The wait is bounded: 200 rounds of 5 ms, about one second, after which the check below fails
  // instead of the test hanging.
  for (int i = 0; i < 200 && status.currentState != kServiceRunning; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager.QueryServiceStatus(service, &status);
  }
  EXPECT_EQ(status.currentState, kServiceRunning);
  EXPECT_TRUE(manager.ControlService(service, kServiceControlStop, &status));
  dispatcher.join();
  EXPECT_EQ(g_controls.load(), 1);
  // This status was filled in by the stop request itself: Handler reports the stopped state before
  // it returns, so the caller gets it at once.
  EXPECT_EQ(status.currentState, kServiceStopped);

  // Starting runs the command line as a process of its own.
  EXPECT_TRUE(manager.StartServiceW(service, 0, nullptr));
  EXPECT_FALSE(manager.StartServiceW(service, 0, nullptr)) << "already running";
  ASSERT_EQ(PlatformServices().size(), 1u);
  EXPECT_EQ(PlatformServices()[0].state, kServiceStartPending) << "its main has not reported";
  EXPECT_TRUE(manager.ControlService(service, kServiceControlStop, &status)) << "no main: stopped at once";
  EXPECT_EQ(status.currentState, kServiceStopped);
  void* missing = manager.CreateServiceW(scm, "VemoxMissing", "x", 0xF01FF, 0x10, 3, 1, "/nonexistent/x -a",
                                         nullptr, nullptr, nullptr, nullptr, nullptr);
  // Creating a service does not look for its program; a wrong path shows only when the service is
  // started.
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(manager.StartServiceW(missing, 0, nullptr)) << "no such program";
  EXPECT_TRUE(manager.DeleteService(missing));
  EXPECT_TRUE(manager.CloseServiceHandle(missing));
  EXPECT_TRUE(manager.DeleteService(service));
  // Deletion and closing are separate steps, and both are done for each service before the checks
  // that no record remains and the name can no longer be opened.
  EXPECT_TRUE(manager.CloseServiceHandle(service));
  EXPECT_EQ(manager.OpenServiceW(scm, "VemoxTest", 0), nullptr);
  EXPECT_TRUE(PlatformServices().empty());
  EXPECT_TRUE(manager.CloseServiceHandle(scm));
}

}  // namespace

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "system/LoadKernel32.h"
#include "system/LoadPsAPI.h"
#include "system/LoadTestSupport.h"
#include "system/LoadUserEnv.h"
#include "system/OsError.h"
#include "system/OsKernelObject.h"

using load_test::LoadFixture;

namespace {

// A name no other test or process uses.
std::string UniqueName(const char* what) {
  static std::atomic<u32> counter{0};
  return std::string("vemox-test\\") + what + "-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter);
}

class LoadKernel32Files : public LoadFixture {};

TEST_F(LoadKernel32Files, AttributesOfFilesFoldersAndMissingNames) {
  CLoadKernel32& k = LoadKernel32();
  std::string file = Path("a.txt");
  Write(file, "x");
  EXPECT_EQ(k.GetFileAttributesW(file.c_str()), kWinFileAttributeNormal);
  EXPECT_EQ(k.GetFileAttributesW(root_.Path().c_str()), kWinFileAttributeDirectory);
  EXPECT_EQ(k.GetFileAttributesW(Path("missing").c_str()), kWinInvalidFileAttributes);
  EXPECT_EQ(OsGetLastError(), kWinErrorFileNotFound);
  EXPECT_EQ(k.GetFileAttributesW(nullptr), kWinInvalidFileAttributes);

  EXPECT_EQ(k.SetFileAttributesW(file.c_str(), kWinFileAttributeReadOnly), 1);
  EXPECT_EQ(k.GetFileAttributesW(file.c_str()), kWinFileAttributeReadOnly);
  EXPECT_EQ(k.SetFileAttributesW(file.c_str(), kWinFileAttributeNormal), 1);
  EXPECT_EQ(k.GetFileAttributesW(file.c_str()), kWinFileAttributeNormal);
}

TEST_F(LoadKernel32Files, CopyMoveDeleteAndFolders) {
  CLoadKernel32& k = LoadKernel32();
  std::string a = Path("a.txt"), b = Path("b.txt"), c = Path("c.txt"), dir = Path("sub");
  Write(a, "alpha");
  EXPECT_EQ(k.CopyFileW(a.c_str(), b.c_str(), 1), 1);
  EXPECT_EQ(Read(b), "alpha");
  Write(a, "beta");
  EXPECT_EQ(k.CopyFileW(a.c_str(), b.c_str(), 1), 0);  // exists: kept
  EXPECT_EQ(OsGetLastError(), kWinErrorFileExists);
  EXPECT_EQ(Read(b), "alpha");
  EXPECT_EQ(k.CopyFileW(a.c_str(), b.c_str(), 0), 1);
  EXPECT_EQ(Read(b), "beta");

  EXPECT_EQ(k.MoveFileExW(b.c_str(), a.c_str(), 0), 0);  // no replacing without the flag
  EXPECT_EQ(OsGetLastError(), kWinErrorAlreadyExists);
  EXPECT_EQ(k.MoveFileExW(b.c_str(), c.c_str(), 0), 1);
  EXPECT_FALSE(OsTestRoot::Exists(b));
  EXPECT_EQ(k.MoveFileExW(c.c_str(), a.c_str(), kWinMoveFileReplaceExisting), 1);
  EXPECT_EQ(k.MoveFileExW(a.c_str(), nullptr, 0), 0);  // no deferred delete here

  EXPECT_EQ(k.CreateDirectoryW(dir.c_str(), nullptr), 1);
  EXPECT_EQ(k.CreateDirectoryW(dir.c_str(), nullptr), 0);
  EXPECT_EQ(OsGetLastError(), kWinErrorAlreadyExists);
  EXPECT_EQ(k.DeleteFileW(dir.c_str()), 0);  // a folder is no file
  Write(dir + "/f", "x");
  EXPECT_EQ(k.RemoveDirectoryW(dir.c_str()), 0);
  EXPECT_EQ(OsGetLastError(), kWinErrorDirNotEmpty);
  EXPECT_EQ(k.DeleteFileW((dir + "/f").c_str()), 1);
  EXPECT_EQ(k.RemoveDirectoryW(dir.c_str()), 1);
  EXPECT_EQ(k.DeleteFileW(a.c_str()), 1);
  EXPECT_EQ(k.DeleteFileW(a.c_str()), 0);
}

TEST_F(LoadKernel32Files, TextResultsFollowTheCallersCapacity) {
  CLoadKernel32& k = LoadKernel32();
  ScopedVariable tmp("TMPDIR", "/tmp/vemox-\xC3\xBC");  // a non-ASCII folder: 2 bytes for 1 unit
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  std::string folder = "/tmp/vemox-\xC3\xBC/";
  EXPECT_EQ(k.GetTempPathW(static_cast<u32>(folder.size()), buffer), 0u);  // too small: untouched
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(k.GetTempPathW(sizeof buffer, buffer), folder.size() + 1);
  EXPECT_EQ(buffer, folder);

  std::string file = Path("long.txt");
  Write(file, "x");
  char longPath[kMaxPath];
  EXPECT_EQ(k.GetLongPathNameW(file.c_str(), longPath, sizeof longPath), file.size());
  EXPECT_EQ(longPath, file);
  EXPECT_EQ(k.GetLongPathNameW(Path("missing").c_str(), longPath, sizeof longPath), 0u);
  EXPECT_EQ(k.GetLongPathNameW(nullptr, longPath, sizeof longPath), 0u);

  char name[64];
  u32 capacity = sizeof name;
  ASSERT_EQ(k.GetComputerNameW(name, &capacity), 1);
  EXPECT_EQ(capacity, std::strlen(name) + 1);
  u32 tiny = 1;
  EXPECT_EQ(k.GetComputerNameW(name, &tiny), 0);

  const char* line = k.GetCommandLineW();
  ASSERT_NE(line, nullptr);
  EXPECT_NE(std::strstr(line, "test_system"), nullptr);
  EXPECT_EQ(k.GetCommandLineW(), line);  // the same text every time

  u32 type = 99;
  EXPECT_EQ(k.GetBinaryTypeW("/proc/self/exe", &type), 1);
  EXPECT_EQ(type, kWinScs64BitBinary);
  EXPECT_EQ(k.GetBinaryTypeW(file.c_str(), &type), 0);
}

TEST_F(LoadKernel32Files, FunctionsWithoutLinuxCounterpartAnswerTheirFailureValue) {
  CLoadKernel32& k = LoadKernel32();
  char buffer[16] = "keep";
  EXPECT_EQ(k.GetLocaleInfoW(0x409, 2, buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], 0);  // emptied first
  EXPECT_EQ(
      k.FindResourceExW(nullptr, reinterpret_cast<const char*>(10), reinterpret_cast<const char*>(999), 0),
      nullptr);
  EXPECT_EQ(k.BeginUpdateResourceW("x", 0), nullptr);
  EXPECT_EQ(k.CreateProcessW(nullptr, "true", nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  WinFindDataW data{};
  EXPECT_EQ(k.FindFirstFileW("*", &data), nullptr);
  EXPECT_EQ(k.LocalFree(std::malloc(8)), nullptr);  // the stand-ins' memory is the C heap

  CLoadUserEnv& env = LoadUserEnv();
  void* block = nullptr;
  EXPECT_EQ(env.CreateEnvironmentBlock(&block, nullptr, 0), 0);
  EXPECT_TRUE(env.IsUnavailable());
}

TEST_F(LoadKernel32Files, MemoryInfoComesThroughPsapi) {
  WinProcessMemoryCounters counters{};
  EXPECT_EQ(LoadKernel32().GetProcessMemoryInfo(kWinCurrentProcess, &counters, sizeof counters), 1);
  EXPECT_GT(counters.WorkingSetSize, 0u);
  EXPECT_TRUE(LoadPsAPI().IsLoaded());
  EXPECT_EQ(LoadKernel32().GetProcessMemoryInfo(kWinCurrentProcess, &counters, 8), 0);
  u32 count = 0;
  EXPECT_EQ(LoadKernel32().GetProcessHandleCount(kWinCurrentProcess, &count), 1);
  EXPECT_GT(count, 0u);
}

// Each thread has a language of its own: it starts at the user's default,
// a set language stays with the thread until 0 gives the default back, and
// a language without a primary language is refused.
TEST_F(LoadKernel32Files, ThreadUserInterfaceLanguage) {
  CLoadKernel32& k = LoadKernel32();
  const u16 initial = k.GetThreadUILanguage();
  EXPECT_EQ(initial, 0x0409);
  EXPECT_EQ(k.SetThreadUILanguage(0x0407), 0x0407);
  EXPECT_EQ(k.GetThreadUILanguage(), 0x0407);
  u16 other = 0;
  std::thread([&] { other = LoadKernel32().GetThreadUILanguage(); }).join();
  EXPECT_EQ(other, initial);
  EXPECT_EQ(k.SetThreadUILanguage(0x0400), 0);
  EXPECT_EQ(OsGetLastError(), 87u);
  EXPECT_EQ(k.GetThreadUILanguage(), 0x0407);
  EXPECT_EQ(k.SetThreadUILanguage(0), initial);
  EXPECT_EQ(k.GetThreadUILanguage(), initial);
}

class LoadKernel32Order : public LoadFixture {};

// A shell32 loader that never loads.
class CLoadNoShell : public CLoad {};

TEST_F(LoadKernel32Order, NothingLoadsBeforeShell32) {
  CLoadKernel32& k = LoadKernel32();
  k.Unload();
  CLoadNoShell shell;
  LoadRegister(&shell, "shell32", true);
  EXPECT_EQ(k.GetFileAttributesW(root_.Path().c_str()), kWinInvalidFileAttributes);
  EXPECT_EQ(k.CreateEventW(nullptr, 1, 0, nullptr), nullptr);
  EXPECT_EQ(k.WaitForSingleObject(nullptr, 0), kWinWaitFailed);  // never taken as signalled
  EXPECT_TRUE(k.IsNotTried());                                   // tried again later
  LoadUnregister(&shell);
  EXPECT_EQ(k.GetFileAttributesW(root_.Path().c_str()), kWinFileAttributeDirectory);
}

TEST_F(LoadKernel32Order, ResetFailedLoadsReachesKernel32ButNotPsapi) {
  WriteLoad("1=kernel32,none\n2=psapi,none\n");
  CLoadKernel32& k = LoadKernel32();
  CLoadPsAPI& p = LoadPsAPI();
  k.Unload();
  p.Unload();
  EXPECT_FALSE(k.IsAvailable());
  EXPECT_FALSE(p.IsAvailable());
  EXPECT_TRUE(Logged("Load - Library 'kernel32' not available [missing]"));
  WriteLoad("");
  ResetFailedLoads();
  EXPECT_TRUE(k.IsNotTried());
  EXPECT_TRUE(p.IsUnavailable());  // once unavailable, it stays so
  p.ResetFailed();
  EXPECT_TRUE(k.IsAvailable());
  EXPECT_TRUE(p.IsAvailable());
}

class LoadKernel32Objects : public LoadFixture {};

TEST_F(LoadKernel32Objects, UnnamedEventsSignalAndTimeOut) {
  CLoadKernel32& k = LoadKernel32();
  OsHandle manual = k.CreateEventW(nullptr, 1, 0, nullptr);
  OsHandle automatic = k.CreateEventW(nullptr, 0, 1, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(k.WaitForSingleObject(manual, 0), kWinWaitTimeout);
  EXPECT_EQ(k.SetEvent(manual), 1);
  EXPECT_EQ(k.WaitForSingleObject(manual, 0), kWinWaitObject0);
  EXPECT_EQ(k.WaitForSingleObjectEx(manual, 10, 1), kWinWaitObject0);  // manual: stays set
  EXPECT_EQ(k.ResetEvent(manual), 1);
  EXPECT_EQ(k.WaitForSingleObject(manual, 5), kWinWaitTimeout);
  EXPECT_EQ(k.WaitForSingleObject(automatic, 0), kWinWaitObject0);
  EXPECT_EQ(k.WaitForSingleObject(automatic, 0), kWinWaitTimeout);  // automatic: consumed

  EXPECT_TRUE(OsCloseHandle(manual));
  EXPECT_TRUE(OsCloseHandle(automatic));
  EXPECT_FALSE(OsCloseHandle(manual));
  EXPECT_EQ(k.WaitForSingleObject(manual, 0), kWinWaitFailed);
  EXPECT_EQ(k.SetEvent(manual), 0);
  EXPECT_EQ(OsGetLastError(), kWinErrorInvalidHandle);
}

TEST_F(LoadKernel32Objects, NamedEventIsSharedAndReportsThatItExisted) {
  CLoadKernel32& k = LoadKernel32();
  std::string name = UniqueName("event");
  EXPECT_EQ(k.OpenEventW(0, 0, name.c_str()), nullptr);
  OsHandle first = k.CreateEventW(nullptr, 1, 0, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(OsGetLastError(), 0u);
  OsHandle second = k.CreateEventW(nullptr, 1, 0, name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(OsGetLastError(), kWinErrorAlreadyExists);
  OsHandle third = k.OpenEventW(0, 0, name.c_str());
  ASSERT_NE(third, nullptr);

  std::thread waiter([&] { EXPECT_EQ(k.WaitForSingleObject(third, kWinInfinite), kWinWaitObject0); });
  k.SetEvent(first);
  waiter.join();
  EXPECT_EQ(k.WaitForSingleObject(second, 0), kWinWaitObject0);
  // A mutex cannot take the name of an event.
  EXPECT_EQ(k.CreateMutexW(nullptr, 0, name.c_str()), nullptr);
  for (OsHandle h : {first, second, third}) EXPECT_TRUE(OsCloseHandle(h));
  // The last handle gone, the name is free again and a new event starts
  // unsignalled.
  EXPECT_EQ(k.OpenEventW(0, 0, name.c_str()), nullptr);
  OsHandle fresh = k.CreateEventW(nullptr, 1, 0, name.c_str());
  EXPECT_EQ(k.WaitForSingleObject(fresh, 0), kWinWaitTimeout);
  OsCloseHandle(fresh);
}

// A process killed while it waits on a shared event leaves nothing behind
// that holds up the next signal or the next waiter.
TEST_F(LoadKernel32Objects, WaiterKilledWhileWaitingBlocksNoSignal) {
  CLoadKernel32& k = LoadKernel32();
  std::string name = UniqueName("event");
  OsHandle event = k.CreateEventW(nullptr, 0, 0, name.c_str());
  ASSERT_NE(event, nullptr);
  const pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    OsHandle mine = LoadKernel32().OpenEventW(0, 0, name.c_str());
    LoadKernel32().WaitForSingleObject(mine, kWinInfinite);
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Woken but stopped before it could leave its wait, then killed.
  kill(waiter, SIGSTOP);
  int status = 0;
  waitpid(waiter, &status, WUNTRACED);
  EXPECT_EQ(k.SetEvent(event), 1);
  kill(waiter, SIGKILL);
  waitpid(waiter, &status, 0);
  EXPECT_EQ(k.WaitForSingleObject(event, 0), kWinWaitObject0);
  // Signalled from a child too, so a signal that hangs fails the test
  // instead of stopping the run.
  const pid_t signaller = fork();
  ASSERT_GE(signaller, 0);
  if (signaller == 0) {
    OsHandle mine = LoadKernel32().OpenEventW(0, 0, name.c_str());
    _exit(LoadKernel32().SetEvent(mine) == 1 ? 0 : 1);
  }
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = waitpid(signaller, &status, WNOHANG) == signaller;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(signaller, SIGKILL);
    waitpid(signaller, &status, 0);
  }
  EXPECT_TRUE(ended) << "SetEvent did not return after a waiter was killed";
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(k.WaitForSingleObject(event, 1000), kWinWaitObject0);
  EXPECT_EQ(k.WaitForSingleObject(event, 0), kWinWaitTimeout);
  EXPECT_TRUE(OsCloseHandle(event));
  // The killed waiter's handle keeps the object: it goes with the test.
  std::string object = "/vemox.k32." + name;
  for (char& c : object) c = c == '\\' ? '_' : c;
  shm_unlink(object.c_str());
}

TEST_F(LoadKernel32Objects, MutexBelongsToItsOwnerThread) {
  CLoadKernel32& k = LoadKernel32();
  std::string name = UniqueName("mutex");
  OsHandle mutex = k.CreateMutexW(nullptr, 1, name.c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(k.WaitForSingleObject(mutex, 0), kWinWaitObject0);  // recursive
  std::thread other([&] {
    // A second create of the name neither blocks nor takes ownership.
    OsHandle same = k.CreateMutexW(nullptr, 1, name.c_str());
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(OsGetLastError(), kWinErrorAlreadyExists);
    EXPECT_EQ(k.WaitForSingleObject(same, 0), kWinWaitTimeout);
    EXPECT_TRUE(OsCloseHandle(same));
    EXPECT_EQ(k.WaitForSingleObject(mutex, 0), kWinWaitTimeout);
    EXPECT_EQ(k.ReleaseMutex(mutex), 0);
    EXPECT_EQ(OsGetLastError(), kWinErrorNotOwner);
  });
  other.join();
  EXPECT_EQ(k.ReleaseMutex(mutex), 1);
  EXPECT_EQ(k.ReleaseMutex(mutex), 1);
  EXPECT_EQ(k.ReleaseMutex(mutex), 0);
  std::thread after([&] {
    EXPECT_EQ(k.WaitForSingleObject(mutex, 50), kWinWaitObject0);
    k.ReleaseMutex(mutex);
  });
  after.join();
  EXPECT_TRUE(OsCloseHandle(mutex));
}

TEST_F(LoadKernel32Objects, NamedMappingSharesItsBytes) {
  CLoadKernel32& k = LoadKernel32();
  EXPECT_TRUE(k.IsFileMappingAvailable());
  EXPECT_EQ(k.CreateFileMappingW(kWinInvalidHandle, nullptr, kWinPageReadWrite, 0, 4096, nullptr), nullptr);
  EXPECT_EQ(k.OpenFileMappingW(kWinFileMapRead, 0, nullptr), nullptr);
  std::string name = UniqueName("map");
  OsHandle created =
      k.CreateFileMappingW(kWinInvalidHandle, nullptr, kWinPageReadWrite, 0, 8192, name.c_str());
  ASSERT_NE(created, nullptr);
  auto* writer = static_cast<char*>(k.MapViewOfFile(created, kWinFileMapWrite, 0, 0, 0));
  ASSERT_NE(writer, nullptr);
  std::strcpy(writer + 5000, "shared");
  OsHandle opened = k.OpenFileMappingW(kWinFileMapRead, 0, name.c_str());
  ASSERT_NE(opened, nullptr);
  auto* reader = static_cast<const char*>(k.MapViewOfFile(opened, kWinFileMapRead, 0, 4096, 4096));
  ASSERT_NE(reader, nullptr);
  EXPECT_STREQ(reader + 904, "shared");
  EXPECT_EQ(k.MapViewOfFile(opened, kWinFileMapRead, 0, 4096, 8192), nullptr);  // beyond the end
  EXPECT_EQ(k.UnmapViewOfFile(reader), 1);
  EXPECT_EQ(k.UnmapViewOfFile(reader), 0);
  EXPECT_TRUE(OsCloseHandle(opened));
  EXPECT_TRUE(OsCloseHandle(created));
  // The view outlives the handles, as on Windows.
  EXPECT_STREQ(writer + 5000, "shared");
  EXPECT_EQ(k.UnmapViewOfFile(writer), 1);
  EXPECT_EQ(k.OpenFileMappingW(kWinFileMapRead, 0, name.c_str()), nullptr);
}

TEST_F(LoadKernel32Objects, WaitOnAHandleClosedMeanwhileEndsSafely) {
  CLoadKernel32& k = LoadKernel32();
  OsHandle event = k.CreateEventW(nullptr, 1, 0, nullptr);
  ASSERT_NE(event, nullptr);
  // Closed before the wait began, the wait fails; closed during it, the
  // waiter keeps the object until it returns. Never signalled either way.
  std::thread waiter([&] { EXPECT_NE(k.WaitForSingleObject(event, 200), kWinWaitObject0); });
  EXPECT_TRUE(OsCloseHandle(event));
  waiter.join();
}

}  // namespace

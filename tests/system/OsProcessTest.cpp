/*
 * Starts real programs through the process functions and compares the results with what the
 * kernel, the scripts' output files and the exit codes say. The ProcessFacade fixture supplies a
 * test folder, a writer for the platform profile and a writer for executable shell scripts.
 * ProcessUserStart builds on it with a profile and a session user, and skips its tests unless they
 * run as root with a 'nobody' account. Several tests depend on the environment, the working
 * directory or the profile, so these are set before the call under test.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "system/OsError.h"
#include "system/OsProcess.h"
#include "system/OsTestRoot.h"

namespace {

std::string SelfPath() {
  char link[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The "Uid:" or "Gid:" line of a process: real, effective, saved, file system.
std::vector<unsigned> Ids(u32 pid, const char* field) {
  const std::string status = OsTestRoot::ReadText("/proc/" + std::to_string(pid) + "/status");
  std::vector<unsigned> ids;
  const size_t at = status.find(field);
  if (at == std::string::npos) return ids;
  // Reading stops at the first word that is not a number, so a status line with four ids gives
  // four entries.
  std::istringstream line(status.substr(at + std::strlen(field), status.find('\n', at) - at));
  unsigned id = 0;
  while (line >> id) ids.push_back(id);
  return ids;
}

// googletest builds a new fixture object for each test, so every test has its own root_ and writes
// its own profile and scripts.
class ProcessFacade : public ::testing::Test {
 protected:
  // A second call replaces the profile; the session test uses this to take the user away again.
  void Profile(const std::string& text) { OsTestRoot::WriteText(root_.Path("platform.cfg"), text); }
  void Script(const std::string& name, const std::string& body) {
    const std::string path = root_.Path(name);
    OsTestRoot::WriteText(path, "#!/bin/sh\n" + body + "\n");
    // The script is started directly through its #! line, which needs the execute permission.
    chmod(path.c_str(), 0755);
  }
  OsTestRoot root_;
};

TEST(ProcessArguments, SplitFollowsTheWindowsRules) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"x\"y z\"w", {"xy zw"}},
      {"a\\\\b", {"a\\\\b"}},         // backslashes without a quote stay
      {"a\\\"b", {"a\"b"}},           // an odd run escapes the quote
      {"\"a\\\\\" b", {"a\\", "b"}},  // an even run halves, the quote closes
      {"\"a\"\"b\"", {"a\"b"}},       // "" inside quotes is a quote
      {"\"open ended", {"open ended"}},
  };
  for (const Case& c : cases) EXPECT_EQ(OsSplitArguments(c.text), c.words) << c.text;
  EXPECT_TRUE(OsSplitArguments(nullptr).empty());
}

TEST_F(ProcessFacade, ExitCodeOfAWaitedStartComesBack) {
  // 255 is the largest exit code that a wait status can carry, since it keeps eight bits.
  for (int code : {0, 7, 255}) {
    u32 pid = 0;
    u32 exit = 0;
    const std::string args = "-c \"exit " + std::to_string(code) + "\"";
    ASSERT_TRUE(OsCreateProcessEx("/bin/sh", args.c_str(), 10, false, false, false, &pid, &exit));
    EXPECT_NE(pid, 0u);
    EXPECT_EQ(exit, static_cast<u32>(code));
  }
  // The program may also be the first word of the arguments.
  u32 exit = 0;
  ASSERT_TRUE(OsCreateProcessEx(nullptr, "sh -c \"exit 4\"", 10, false, false, false, nullptr, &exit));
  EXPECT_EQ(exit, 4u);
  EXPECT_TRUE(OsRunProgram("/bin/sh", "-c true", 10));
}

TEST_F(ProcessFacade, QuotedArgumentsArriveAsSingleEntriesWithoutAShell) {
  // The brackets make empty arguments and inner blanks visible. $0 is the path of the script, so
  // the output lands beside it as args.sh.out.
  Script("args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.out\"");
  const std::string script = root_.Path("args.sh");
  // Without the C++ escapes this reads "a b" c\"d "" "$HOME;*" 'x y'. A shell would expand $HOME
  // and group by the single quotes; here $HOME;* arrives unchanged and 'x y' falls into two words.
  const std::string args = "\"a b\" c\\\"d \"\" \"$HOME;*\" 'x y'";
  u32 exit = 1;
  ASSERT_TRUE(OsCreateProcessEx(script.c_str(), args.c_str(), 10, false, false, false, nullptr, &exit));
  EXPECT_EQ(exit, 0u);
  // The start has waited for the script to exit, so the file is complete by now.
  EXPECT_EQ(OsTestRoot::ReadText(script + ".out"), "[a b]\n[c\"d]\n[]\n[$HOME;*]\n['x]\n[y']\n");
}

TEST_F(ProcessFacade, ProgramPathWithBlanksStartsAlone) {
  mkdir(root_.Path("a dir").c_str(), 0700);
  Script("a dir/exit 5.sh", "exit 5");
  u32 exit = 0;
  // Both the folder and the file name hold a blank. With null arguments the path must be taken
  // whole; cut at a blank, it would name a file that does not exist.
  ASSERT_TRUE(OsCreateProcessEx(root_.Path("a dir/exit 5.sh").c_str(), nullptr, 10, false, false, false,
                                nullptr, &exit));
  EXPECT_EQ(exit, 5u);
}

TEST_F(ProcessFacade, BareNamesNeverComeFromTheCurrentDirectory) {
  Script("vemox-probe", "exit 0");
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(root_.Path().c_str()), 0);
  {
    // Empty and relative entries of PATH would all mean this directory.
    ScopedVariable path("PATH", ":.:./:/usr/bin:/bin:");
    std::string found;
    EXPECT_FALSE(OsResolveProgram("vemox-probe", &found));
    EXPECT_FALSE(OsRunProgram("vemox-probe", "x", 5));
    // The absolute entries in the middle still count, so sh is found there and comes back with a
    // full path.
    ASSERT_TRUE(OsResolveProgram("sh", &found));
    EXPECT_EQ(found[0], '/');
    // A path the caller gives is used as it is.
    EXPECT_TRUE(OsResolveProgram("./vemox-probe", &found));
    // Backslashes in a given path are turned into slashes, as the result shows.
    EXPECT_TRUE(OsResolveProgram(".\\vemox-probe", &found));
    EXPECT_EQ(found, "./vemox-probe");
  }
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(ProcessFacade, StartsThatCannotRunFail) {
  EXPECT_FALSE(OsCreateProcess("x", nullptr, 0, false, false, false, nullptr));
  EXPECT_FALSE(OsCreateProcess(nullptr, "y", 0, false, false, false, nullptr));
  // Without a program the first word of the arguments names it, and blanks hold no word.
  EXPECT_FALSE(OsCreateProcess(nullptr, "  ", 0, false, false, false, nullptr));
  EXPECT_FALSE(OsCreateProcess(root_.Path("missing").c_str(), "a", 0, false, false, false, nullptr));
  EXPECT_FALSE(OsCreateProcess(root_.Path().c_str(), "a", 0, false, false, false, nullptr));  // a folder
  u32 exit = 0;
  // The true in fifth place asks for an elevated start. Root has that already and the shell runs
  // to exit code 2; any other account is refused and finds 740 as the last error.
  const bool started = OsCreateProcessEx("/bin/sh", "-c \"exit 2\"", 10, false, true, false, nullptr, &exit);
  if (geteuid() == 0) {
    EXPECT_TRUE(started);  // the system account is elevated already
    EXPECT_EQ(exit, 2u);
  } else {
    EXPECT_FALSE(started);
    EXPECT_EQ(OsGetLastError(), 740u);
  }
}

TEST_F(ProcessFacade, WaitGivesUpAndTerminateEndsTheProcess) {
  u32 pid = 0;
  u32 exit = 0;
  // The child sleeps far longer than the wait. A wait that runs out is not a failed start: the
  // call succeeds, the pid is valid and the exit code reads kOsStillActive.
  ASSERT_TRUE(OsCreateProcessEx("/bin/sleep", "30", 1, false, false, false, &pid, &exit));
  EXPECT_EQ(exit, kOsStillActive);
  EXPECT_TRUE(OsIsProcessRunning(pid));
  EXPECT_FALSE(OsWaitForProcess(pid, 0, &exit));
  EXPECT_EQ(exit, kOsStillActive);
  EXPECT_TRUE(OsTerminateProcess(pid));
  EXPECT_FALSE(OsIsProcessRunning(pid));
  // Waiting for a process that has already ended succeeds instead of running into the limit.
  EXPECT_TRUE(OsWaitForProcess(pid, 5));
  EXPECT_TRUE(OsTerminateProcess(pid));  // gone already counts as terminated
}

TEST_F(ProcessFacade, IdsThatNameNoSingleProcessAreRefused) {
  // kill() would take 0 as the process group and -1 as every process.
  for (u32 id : {0u, 0xFFFFFFFFu, 0x80000000u}) {
    // As a signed pid_t, 0xFFFFFFFF becomes -1 and 0x80000000 the lowest negative number, and
    // kill() takes negative values below -1 as process groups. Such ids must be refused before a
    // signal is sent.
    EXPECT_FALSE(OsTerminateProcess(id)) << id;
    EXPECT_FALSE(OsIsProcessRunning(id)) << id;
    EXPECT_FALSE(OsWaitForProcess(id, 1)) << id;
  }
  // 0x7FFFFFF0 is a positive pid_t but far above the largest pid Linux hands out, so it stands for
  // a process that does not exist.
  EXPECT_EQ(OsGetParentProcessId(0x7FFFFFF0u), 0u);
  char path[kMaxPath];
  EXPECT_FALSE(OsGetProcessPath(0x7FFFFFF0u, path, sizeof path));
  EXPECT_STREQ(path, "");
}

TEST_F(ProcessFacade, ThisProcessIsFoundInTheProcessList) {
  const u32 self = static_cast<u32>(getpid());
  // Id 0 stands for the calling process, as it does for OsGetProcessUsage below.
  EXPECT_EQ(OsGetParentProcessId(0), static_cast<u32>(getppid()));
  EXPECT_EQ(OsGetParentProcessId(self), static_cast<u32>(getppid()));

  char path[kMaxPath];
  ASSERT_TRUE(OsGetProcessPath(self, path, sizeof path));
  EXPECT_EQ(path, SelfPath());
  char small[4];
  EXPECT_FALSE(OsGetProcessPath(self, small, sizeof small));
  EXPECT_STREQ(small, "");
  char name[64];
  ASSERT_TRUE(OsGetProcessName(self, name, sizeof name));
  EXPECT_EQ(std::string(name), SelfPath().substr(SelfPath().rfind('/') + 1));

  struct Seen {
    u32 self;
    bool found;
  } seen{self, false};
  // The lambda captures nothing, so its state travels through the object pointer. It returns false
  // once this process is seen with the right path and true before that; entries with other ids
  // leave the result alone.
  OsEnumProcesses(&seen, [](void* object, u32 id, const char* p) {
    auto* s = static_cast<Seen*>(object);
    if (id == s->self) s->found = std::string(p) == SelfPath();
    return !s->found;
  });
  EXPECT_TRUE(seen.found);

  for (const std::string& text : {SelfPath(), std::string(name)}) {
    const u32 id = OsFindProcessId(text.c_str());
    ASSERT_NE(id, 0u) << text;
    char other[kMaxPath];
    // Another process may run the same program, so the test compares the path behind the found id
    // and not the id itself.
    ASSERT_TRUE(OsGetProcessPath(id, other, sizeof other));
    EXPECT_EQ(other, SelfPath());
  }
  EXPECT_EQ(OsFindProcessId("vemox-no-such-program"), 0u);

  u32 handles = 0;
  // The high start value shows that the call writes the memory figure, which must come out
  // smaller.
  u32 memory = 0xFFFF;
  ASSERT_TRUE(OsGetProcessUsage(0, &handles, &memory));
  EXPECT_GE(handles, 3u);
  EXPECT_LT(memory, 0xFFFFu);
}

TEST_F(ProcessFacade, SessionsAndTheirUserComeFromTheProfile) {
  Profile("[Platform]\nSessionKind=rdp\nWinStation=RDP-Tcp#3\nSessionUser=nobody\n");
  // With no value in the variable, the user comes from SessionUser in the profile. The inner block
  // below sets the variable to daemon, and then it wins over the profile.
  ScopedVariable user("VEMOX_SESSION_USER", nullptr);
  u32 session = 0;
  EXPECT_TRUE(OsFindSession(nullptr, &session));
  EXPECT_EQ(session, 1u);
  EXPECT_TRUE(OsFindSession("RDP-Tcp#3", &session));
  EXPECT_FALSE(OsFindSession("rdp-tcp#3", &session));  // names compare exactly
  // The failed search has replaced the 1 of the search before it.
  EXPECT_EQ(session, 0u);
  char name[64];
  ASSERT_TRUE(OsGetSessionUser("RDP-Tcp#3", name, sizeof name));
  EXPECT_STREQ(name, "nobody");
  EXPECT_FALSE(OsGetSessionUser("Console", name, sizeof name));
  {
    ScopedVariable other("VEMOX_SESSION_USER", "daemon");
    ASSERT_TRUE(OsGetSessionUser(nullptr, name, sizeof name));
    EXPECT_STREQ(name, "daemon");
  }
  Profile("[Platform]\n");
  // Now neither the variable nor the profile names a user, so the call fails rather than falling
  // back to some other account.
  EXPECT_FALSE(OsGetSessionUser(nullptr, name, sizeof name));
  EXPECT_FALSE(OsCreateUserProcess("Nowhere\\Default", "/bin/true", nullptr, 0, false, nullptr));
}

// Only the system account changes users; CI runs as root, so this runs
// there with the existing 'nobody' account.
class ProcessUserStart : public ProcessFacade {
 protected:
  // A skip raised here also skips the test body, so the tests of this fixture may rely on being
  // root and on filled ids.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs the system account";
    passwd* entry = getpwnam("nobody");
    if (!entry) GTEST_SKIP() << "no 'nobody' account";
    // getpwnam returns static storage that a later lookup may overwrite, so the ids are copied
    // out.
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    Profile("[Platform]\nWinStation=Console\n");
    // Held as a member, the variable lasts through the test body; a local one would end with
    // SetUp.
    user_ = std::make_unique<ScopedVariable>("VEMOX_SESSION_USER", "nobody");
  }
  unsigned uid_ = 0;
  unsigned gid_ = 0;
  std::unique_ptr<ScopedVariable> user_;
};

TEST_F(ProcessUserStart, ChildRunsAsTheSessionUser) {
  u32 pid = 0;
  // The wait of 0 returns while sleep still runs, so its /proc entry can be read below.
  ASSERT_TRUE(OsCreateUserProcessEx("Console\\Default", "/bin/sleep", "30", 0, false, &pid, nullptr));
  ASSERT_NE(pid, 0u);
  // All four ids must change. A saved id left at 0 would let the child become root again.
  EXPECT_EQ(Ids(pid, "Uid:"), std::vector<unsigned>(4, uid_));
  EXPECT_EQ(Ids(pid, "Gid:"), std::vector<unsigned>(4, gid_));
  EXPECT_TRUE(OsTerminateProcess(pid));
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(ProcessUserStart, ExitCodeAndAFreshEnvironmentComeBack) {
  ScopedVariable marker("VEMOX_T_MARKER", "service-only");
  u32 exit = 0;
  // The shell reaches exit 3 only if the marker is empty and USER is nobody; a failed test ends
  // the chain with code 1. One number thus shows that the service's variables stay out and the
  // user's own are set.
  ASSERT_TRUE(OsCreateUserProcessEx(
      nullptr, "/bin/sh", "-c \"test -z \\\"$VEMOX_T_MARKER\\\" && test \\\"$USER\\\" = nobody && exit 3\"",
      10, false, nullptr, &exit));
  EXPECT_EQ(exit, 3u);
  EXPECT_FALSE(OsCreateUserProcess(nullptr, "/nonexistent/program", nullptr, 0, false, nullptr));
}

TEST_F(ProcessUserStart, CallbackRunsAsTheSessionUserOnThisThreadOnly) {
  struct Seen {
    // -1 matches no real id, so a callback that did not run would show.
    long euid = -1;
    long egid = -1;
  } seen;
  ASSERT_TRUE(OsRunAsSessionUser("Console", &seen, [](void* object) {
    auto* s = static_cast<Seen*>(object);
    // The system calls read the ids of the calling thread straight from the kernel. The checks
    // after the call show that this thread is root again.
    s->euid = syscall(SYS_geteuid);
    s->egid = syscall(SYS_getegid);
  }));
  EXPECT_EQ(seen.euid, static_cast<long>(uid_));
  EXPECT_EQ(seen.egid, static_cast<long>(gid_));
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
  EXPECT_FALSE(OsRunAsSessionUser("Elsewhere", &seen, [](void*) {}));
}

TEST_F(ProcessFacade, AnotherUsersSessionNeedsTheSystemAccount) {
  if (geteuid() == 0) GTEST_SKIP() << "runs as the system account";
  Profile("[Platform]\nWinStation=Console\n");
  ScopedVariable user("VEMOX_SESSION_USER", "root");
  // A refused user change must not run the callback under the caller's own account, so this has to
  // stay false.
  bool ran = false;
  EXPECT_FALSE(OsRunAsSessionUser(nullptr, &ran, [](void* r) { *static_cast<bool*>(r) = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(OsCreateUserProcess(nullptr, "/bin/true", nullptr, 0, false, nullptr));
}

TEST_F(ProcessFacade, ShellOpenIsRecordedAndFails) {
  // The quotes mark where the program ends: the log holds the verb, the path without quotes and
  // the remaining text, separated by tabs. The call reports failure although the request was
  // recorded.
  EXPECT_FALSE(OsShellOpen("\"/opt/My App/viewer\" --page 3", true, true));
  EXPECT_FALSE(OsShellOpen("", false, false));
  const std::string log = OsTestRoot::ReadText(root_.Path("shell/open.log"));
  EXPECT_NE(log.find("open\t/opt/My App/viewer\t--page 3\n"), std::string::npos) << log;
}

TEST_F(ProcessFacade, APipedProgramIsTalkedToLineByLine) {
  Script("echo.sh", "echo ready; while read -r line; do echo \"got $line\"; done; echo done");
  const std::string script = root_.Path("echo.sh");
  OsPipeProcess* process = OsStartPipeProcess(script.c_str(), "echo.sh");
  ASSERT_NE(process, nullptr);
  std::string line;
  // 5000 limits the wait and 100 the length of the line; the line comes back without its newline.
  ASSERT_TRUE(OsPipeReadLine(process, 5000, 100, &line));
  EXPECT_EQ(line, "ready");
  // Six bytes carry two lines, and both replies may arrive together. What follows the first
  // newline must be kept for the next read.
  ASSERT_TRUE(OsPipeWrite(process, "a b\nc\n", 6));
  ASSERT_TRUE(OsPipeReadLine(process, 5000, 100, &line));
  EXPECT_EQ(line, "got a b");
  ASSERT_TRUE(OsPipeReadLine(process, 5000, 100, &line));
  EXPECT_EQ(line, "got c");
  // Nothing more to read: the wait ends at its time.
  EXPECT_FALSE(OsPipeReadLine(process, 300, 100, &line));
  // A line longer than the most is refused.
  const std::string longLine = std::string(200, 'x') + "\n";
  ASSERT_TRUE(OsPipeWrite(process, longLine.data(), static_cast<u32>(longLine.size())));
  // The reply is "got " and 200 characters, 204 against the limit of 100.
  EXPECT_FALSE(OsPipeReadLine(process, 5000, 100, &line));
  OsEndPipeProcess(process, 5);

  // A program that has ended: its last line, then the end; writing fails
  // without a signal.
  Script("once.sh", "echo bye");
  const std::string once = root_.Path("once.sh");
  process = OsStartPipeProcess(once.c_str(), "once.sh");
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(OsPipeReadLine(process, 5000, 100, &line));
  EXPECT_EQ(line, "bye");
  EXPECT_FALSE(OsPipeReadLine(process, 5000, 100, &line));
  // 131072 bytes are more than a Linux pipe holds by default (65536), so the write cannot succeed
  // on buffering alone and must run into the closed end.
  const std::string many(1 << 17, 'y');
  EXPECT_FALSE(OsPipeWrite(process, many.data(), static_cast<u32>(many.size())));
  OsEndPipeProcess(process, 5);

  // One that does not end when its input closes is ended.
  Script("stays.sh", "trap '' TERM; while :; do sleep 1; done");
  const std::string stays = root_.Path("stays.sh");
  process = OsStartPipeProcess(stays.c_str(), "stays.sh");
  ASSERT_NE(process, nullptr);
  const time_t start = time(nullptr);
  OsEndPipeProcess(process, 1);
  // The generous bound tolerates a slow machine but still catches an endless wait.
  EXPECT_LT(time(nullptr) - start, 10);

  EXPECT_EQ(OsStartPipeProcess(root_.Path("missing").c_str(), "missing"), nullptr);
  EXPECT_EQ(OsStartPipeProcess(nullptr, "x"), nullptr);
  EXPECT_FALSE(OsPipeReadLine(nullptr, 1, 1, &line));
  EXPECT_FALSE(OsPipeWrite(nullptr, "x", 1));
  // The call returns nothing to check; the test passes if null is simply accepted.
  OsEndPipeProcess(nullptr, 0);
}

}  // namespace

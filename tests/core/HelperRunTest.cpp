// Running commands, utilities, viewers and external entries; the waits, the
// trace switches and the browser emulation entry. The host executable built
// beside the library is run for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

// gcc says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define VEMOX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMOX_TEST_ASAN 1
#endif
#endif
#if defined(VEMOX_TEST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "ConfigTestRoot.h"
#include "core/FileUtil.h"
#include "core/HelperBrowserEmulation.h"
#include "core/HelperRun.h"
#include "core/HelperRunClient.h"
#include "core/HelperTraceSwitch.h"
#include "core/HelperView.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "platform/Registry.h"
#include "system/OsFolder.h"
#include "system/OsProcess.h"
#include "system/Registry.h"

namespace {

// What the fake client was asked.
struct FakeClient {
  static std::atomic<int>& Tries() {
    static std::atomic<int> tries{0};
    return tries;
  }
  static std::atomic<int>& SucceedAt() {
    static std::atomic<int> at{0};
    return at;
  }
  static std::vector<std::string>& Reports() {
    static std::vector<std::string> reports;
    return reports;
  }
  static bool Connect(const char* connection) {
    EXPECT_STREQ(connection, "mem CACHE");
    const int n = ++Tries();
    return SucceedAt() != 0 && n >= SucceedAt();
  }
  static u32 Report(const char* operation, u32, const char*, u32) {
    Reports().emplace_back(operation);
    return 0;
  }
  static void Register() {
    Tries() = 0;
    SucceedAt() = 0;
    Reports().clear();
    HelperRunClient client{};
    client.CommunicationTestConnection = Connect;
    client.ReportNamedOperation = Report;
    HelperRegisterRunClient(&client);
  }
};

class HelperRunFixture : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // The host executable "vemox" lies beside the library in the build
    // folder, not beside the test program.
    ASSERT_TRUE(OsSetInstallDirectory(VEMOX_BINARY_DIR "/"));
    std::memcpy(savedHost_, ctx_->hostProgramName, sizeof savedHost_);
    std::strcpy(ctx_->hostProgramName, "vemox");
    FakeClient::Register();
  }
  void TearDown() override {
    HelperRegisterRunClient(nullptr);
    TraceSetPath(nullptr);
    std::memcpy(ctx_->hostProgramName, savedHost_, sizeof savedHost_);
    ConfigTestRoot::TearDown();
  }

  char savedHost_[sizeof(ProcessContext::hostProgramName)]{};

  void WriteMain(const std::string& text) { Write(MainPath(), text); }

  // "-config set" of one value into a configuration file of the root.
  std::string SetCommand(const std::string& file, const std::string& value) const {
    return "-config set -path \"" + file + "\" -section Demo -entry Greeting -value \"" + value + "\"";
  }
  std::string Greeting(const std::string& file) {
    CConfig* config = OpenConfigFile(file.c_str(), false, false, false);
    std::string value = ValueOf(config, "Demo", "Greeting");
    if (config) ReleaseConfig(config);
    return value;
  }
  static std::string UserTracePath() {
    CConfig* config = GetWritableConfig(false);
    std::string value = ValueOf(config, "Trace", "Path");
    if (config) ReleaseConfig(config);
    return value;
  }
  static u32 WaitFor(u32 processId) {
    u32 code = kOsStillActive;
    EXPECT_TRUE(OsWaitForProcess(processId, 60, &code));
    return code;
  }
};

TEST_F(HelperRunFixture, NewProcessRunsTheToolCommandOfTheHost) {
  mkdir(Path("my dir").c_str(), 0700);
  const std::string file = Path("my dir/out.cfg");
  u32 pid = 0;
  ASSERT_TRUE(HelperRunCommandEx(SetCommand(file, "hello big world").c_str(), true, &pid, nullptr));
  ASSERT_NE(pid, 0u);
  EXPECT_NE(pid, static_cast<u32>(getpid()));
  EXPECT_EQ(WaitFor(pid), 0u);
  EXPECT_EQ(Greeting(file), "hello big world");
}

TEST_F(HelperRunFixture, PrefixesChooseWhereTheCommandRuns) {
  struct Case {
    const char* prefix;
    bool newProcess;
    bool started;
    bool inProcess;  // ran here: no process id
    bool written;
  };
  const Case cases[] = {
      {"", false, true, true, true},
      {"-64 ", false, true, true, true},     // the host's own bitness
      {"-32 ", false, false, false, false},  // no 32-bit host on this machine
      {"-32 ", true, false, false, false},
      {"-user alice ", false, true, true, true},  // the user part is not used in process
      {"-user -x ", false, true, true, false},    // "-x" stays: no command word
      {"-64 -user ", false, true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = Path("prefix" + std::to_string(n++) + ".cfg");
    const std::string command = c.prefix + SetCommand(file, "v");
    u32 pid = 0;
    u32 result = 99;
    EXPECT_EQ(HelperRunCommandEx(command.c_str(), c.newProcess, &pid, &result), c.started) << command;
    if (pid) WaitFor(pid);
    EXPECT_EQ(pid == 0, c.inProcess || !c.started) << command;
    EXPECT_EQ(Greeting(file) == "v", c.written) << command;
  }
}

TEST_F(HelperRunFixture, UserPartSelectsTheSessionOfTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "only the system account starts processes for a session's user";
  WriteProfile("WinStation=Console\nSessionUser=root\n");
  struct Case {
    const char* prefix;
    bool started;
    bool written;
  };
  const Case cases[] = {
      {"-user ", true, true},          // the session's user
      {"-user Console ", true, true},  // the name is taken, not passed on
      {"-user alice ", false, false},  // no session of that name
      {"-user x ", true, false},       // one character is no name: "x" stays in the command
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = Path("user" + std::to_string(n++) + ".cfg");
    const std::string command = c.prefix + SetCommand(file, "as user");
    u32 pid = 0;
    EXPECT_EQ(HelperRunCommandEx(command.c_str(), true, &pid, nullptr), c.started) << command;
    if (pid) WaitFor(pid);
    EXPECT_EQ(Greeting(file) == "as user", c.written) << command;
  }
}

TEST_F(HelperRunFixture, CommandTemplateKeepsEachValueOneArgument) {
  const char* values[] = {"plain", "a b", "say \"hi\" now", "end\\", "back\\\\\"q", "", "tab\there", "x\\ y"};
  const char* templates[] = {"prog {v} tail", "prog \"{v}\" tail", "prog \"pre {v} post\" tail"};
  for (const char* templ : templates) {
    for (const char* value : values) {
      const HelperTemplateValue fill[] = {{"{v}", value}};
      const std::string line = HelperFillCommandTemplate(templ, fill);
      std::vector<std::string> words = OsSplitArguments(line.c_str());
      ASSERT_EQ(words.size(), 3u) << line;
      std::string expected = value;
      if (std::strstr(templ, "pre ")) expected = std::string("pre ") + value + " post";
      EXPECT_EQ(words[1], expected) << line;
      EXPECT_EQ(words[2], "tail") << line;
    }
  }
  const HelperTemplateValue missing[] = {{"{v}", nullptr}};
  EXPECT_EQ(OsSplitArguments(HelperFillCommandTemplate("prog {v} tail", missing).c_str()).size(), 2u);
  // A value that looks like a placeholder is not filled again.
  const HelperTemplateValue two[] = {{"{a}", "{b}"}, {"{b}", "B"}};
  EXPECT_EQ(HelperFillCommandTemplate("{a} {b}", two), "{b} B");
}

TEST_F(HelperRunFixture, UtilityReportsItsResultNumberAndExitCode) {
  const std::string out = Path("echo.txt");
  WriteMain(
      "[Utility]\n"
      "Number=/bin/sh -c \"printf 123456 > $1\" sh {result}\n"
      "Short=/bin/sh -c \"echo 7x > $1\" sh {result}\n"
      "Fail=/bin/sh -c \"exit 3\"\n"
      "Echo=/bin/sh -c \"printf '%s\\n' \\\"$1|$2\\\" > \\\"$3\\\"\" sh {parameter} \"{parameter2}\" "
      "{parameter1}\n"
      "Missing=/nonexistent/utility {parameter}\n");
  struct Case {
    const char* name;
    bool ok;
    u32 number;
    u32 exitCode;
  };
  const Case cases[] = {
      {"Number", true, 1234, 0},  // at most four digits
      {"Short", true, 7, 0},
      {"Fail", false, 0, 3},
      {"Missing", false, 0, kOsStillActive},
      {"Absent", false, 0, kOsStillActive},
  };
  for (const Case& c : cases) {
    u32 number = 99;
    u32 code = 0;
    EXPECT_EQ(HelperRunUtilityEx(c.name, "p", nullptr, &number, &code), c.ok) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
    EXPECT_EQ(code, c.exitCode) << c.name;
  }
  // Parameters with blanks, quotes and variables arrive as they were given.
  const std::string second = "two \"words\" %HOME%\\";
  u32 number = 99;
  ASSERT_TRUE(HelperRunUtility("Echo", out.c_str(), second.c_str(), &number));
  EXPECT_EQ(Read(out), out + "|" + second + "\n");
  EXPECT_EQ(number, 0u);
  EXPECT_FALSE(HelperRunUtility(nullptr, "p", nullptr, nullptr));
}

TEST_F(HelperRunFixture, CallExternalRunsTheEntryOfAnotherLibrary) {
#if defined(VEMOX_TEST_ASAN)
  // The loaded copy keeps its process record when it is unloaded, as the
  // library does unless "ClearGlobalObjectAtShutdown" is on.
  __lsan::ScopedDisabler keepRecord;
#endif
  const std::string file = Path("external.cfg");
  u32 result = 99;
  ASSERT_TRUE(HelperCallExternal(VEMOX_LIBRARY, nullptr, SetCommand(file, "from outside").c_str(), &result));
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Greeting(file), "from outside");
  result = 99;
  EXPECT_TRUE(HelperCallExternal(VEMOX_LIBRARY, "EntryAdmin", "-config sortx", &result));
  EXPECT_EQ(result, 1u);  // the failed command's result comes back
  EXPECT_FALSE(HelperCallExternal(VEMOX_LIBRARY, "NoSuchEntry", "-config sortx", &result));
  EXPECT_FALSE(HelperCallExternal(Path("none.so").c_str(), nullptr, "", &result));
  EXPECT_FALSE(HelperCallExternal(nullptr, nullptr, "", &result));
}

TEST_F(HelperRunFixture, WaitCommunicationTriesInTenthsOfTheTime) {
  struct Case {
    const char* text;
    int succeedAt;
    bool ok;
    int tries;
  };
  const Case cases[] = {
      {"50:mem CACHE", 0, false, 1},     // the first 100 ms step exceeds the time
      {"1000:mem CACHE", 0, false, 11},  // 100 ms steps up to and including 1000 ms
      {"1000:mem CACHE", 3, true, 3},   {"mem CACHE", 1, true, 1},  // default time
      {"200mem CACHE", 1, false, 0},                                // a number without a colon
  };
  for (const Case& c : cases) {
    FakeClient::Tries() = 0;
    FakeClient::SucceedAt() = c.succeedAt;
    EXPECT_EQ(HelperWaitCommunication(c.text), c.ok) << c.text;
    EXPECT_EQ(FakeClient::Tries().load(), c.tries) << c.text;
  }
  HelperRegisterRunClient(nullptr);
  EXPECT_FALSE(HelperWaitCommunication("50:mem CACHE"));
}

TEST_F(HelperRunFixture, WaitConditionAndDebuggerWait) {
  Write(Path("present.txt"), "x");
  EXPECT_TRUE(HelperWaitCondition(("100:mode:exist:" + Path("present.txt")).c_str()));
  EXPECT_FALSE(HelperWaitCondition(("100:mode:exist:" + Path("absent.txt")).c_str()));
  EXPECT_FALSE(HelperWaitCondition("100"));
  // These return at once; a wait that never ends would hang the test.
  for (std::string setting : {std::string("exist:") + Path("present.txt"), std::string("exist:"),
                              std::string("0"), std::string(""), std::string("yes")}) {
    HelperWaitForDebugger(setting.c_str());
  }
  HelperWaitForDebugger(nullptr);
}

TEST_F(HelperRunFixture, FileKindOfNamesAndUrls) {
  struct Case {
    const char* name;
    const char* kind;  // null: none
  };
  const Case cases[] = {
      {"\"C:\\My Files\\a.cer\"", ".cer"},
      {"abc://x/y.html", "abc"},
      {"README", nullptr},
      {"/tmp/x.d/README", nullptr},
      {"b.TXT", ".TXT"},
      {"https://host/p", "https"},
      {"a.0123456789012345678901234567890", nullptr},  // 32 characters do not fit
  };
  for (const Case& c : cases) {
    char kind[kFileKindSize] = "junk";
    EXPECT_EQ(HelperGetFileKind(c.name, kind, sizeof kind), c.kind != nullptr) << c.name;
    EXPECT_STREQ(kind, c.kind ? c.kind : "") << c.name;
  }
}

TEST_F(HelperRunFixture, ViewAllowsOnlyConfiguredKinds) {
  char viewer[256];
  EXPECT_FALSE(HelperIsViewAllowed("a.pdf", viewer, sizeof viewer));
  EXPECT_TRUE(HelperIsViewAllowed("a.TXT", viewer, sizeof viewer));
  EXPECT_STREQ(viewer, "");
  EXPECT_FALSE(HelperViewFile("a.pdf"));
  WriteMain(
      "[View]\nFileExtension=.pdf;.log\n"
      "[View Open]\n1=.PDF wrong {path}\n2=.pdf /bin/sh -c \"cp \\\"$1\\\" \\\"$1.seen\\\"\" sh {path}\n"
      "3=.log /bin/sh -c \"exit 4\"\n");
  EXPECT_TRUE(HelperIsViewAllowed("a.pdf", viewer, sizeof viewer));
  EXPECT_STREQ(viewer, "/bin/sh -c \"cp \\\"$1\\\" \\\"$1.seen\\\"\" sh {path}");
  EXPECT_FALSE(HelperIsViewAllowed("a.txt", viewer, sizeof viewer));
  char small[8];
  EXPECT_TRUE(HelperIsViewAllowed("a.pdf", small, sizeof small));  // allowed, viewer too long
  EXPECT_STREQ(small, "");

  const std::string file = Path("my doc.pdf");
  Write(file, "pdf bytes");
  EXPECT_TRUE(HelperViewFile(("\"" + file + "\"").c_str()));
  EXPECT_EQ(Read(file + ".seen"), "pdf bytes");
  EXPECT_FALSE(HelperViewFile(Path("x.log").c_str()));  // the viewer failed
}

TEST_F(HelperRunFixture, ViewWithoutViewerAsksTheShell) {
  const std::string file = Path("note.txt");
  Write(file, "t");
  EXPECT_FALSE(HelperViewFile(file.c_str()));  // the shell stand-in opens nothing
  EXPECT_NE(Read(Path("shell/open.log")).find(file), std::string::npos);
}

TEST_F(HelperRunFixture, TraceSwitchWritesThePerUserTraceFile) {
  char user[kMaxPath];
  ASSERT_TRUE(HelperGetUserTracePath(user, sizeof user));
  EXPECT_NE(std::string(user).find(std::string(ctx_->key) + ".txt"), std::string::npos);
  EXPECT_FALSE(IsTraceActiveAnywhere());

  EXPECT_EQ(HelperTraceToggle(), 0u);
  EXPECT_TRUE(TraceIsFileOn());
  EXPECT_TRUE(IsTraceActiveAnywhere());
  EXPECT_EQ(UserTracePath(), user);
  char path[kMaxPath];
  bool served = true;
  ASSERT_TRUE(HelperGetTracePath(path, sizeof path, true, &served));
  EXPECT_STREQ(path, user);
  EXPECT_FALSE(served);

  TraceMessage("Helper test line");
  EXPECT_TRUE(HelperPathExists(user));
  EXPECT_EQ(HelperTraceClear(), 0u);
  EXPECT_FALSE(HelperPathExists(user));

  EXPECT_EQ(HelperTraceToggle(), 0u);
  EXPECT_FALSE(TraceIsFileOn());
  EXPECT_EQ(UserTracePath(), "<none>");
  EXPECT_FALSE(HelperGetTracePath(path, sizeof path, true, &served));
  EXPECT_EQ(HelperTraceSwitch(false, nullptr), 0u);  // off already

  EXPECT_EQ(HelperTraceSwitch(true, "pipe trace"), 0u);
  EXPECT_EQ(UserTracePath(), "server pipe trace");
  EXPECT_EQ(HelperTraceSwitch(false, nullptr), 0u);
  const std::vector<std::string> expected = {"TraceEnable",  "TraceClear",  "TraceDisable",
                                             "TraceDisable", "TraceEnable", "TraceDisable"};
  EXPECT_EQ(FakeClient::Reports(), expected);
}

TEST_F(HelperRunFixture, BrowserEmulationEntry) {
  const char* key = "SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION";
  const char* explorer = "SOFTWARE\\Microsoft\\Internet Explorer";
  struct Version {
    const char* text;
    u32 value;
  };
  const Version versions[] = {
      {"9.0.8112.16421", 9000}, {"9.11.9600.19596", 11000}, {"8.0.6001", 8000}, {"x", 0}};
  for (const Version& v : versions) {
    ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, explorer, "Version", 1, v.text,
                               static_cast<u32>(std::strlen(v.text) + 1)),
              0);
    EXPECT_EQ(HelperGetIEVersion(), v.value) << v.text;
  }
  auto entry = [key](OsHandle root) {
    u32 value = 0;
    return RegistryGetDword(root, key, "vemoxapp", &value) == 0 ? value : 0u;
  };
  const char* program = "/opt/Vemox/vemoxapp";
  EXPECT_FALSE(HelperSetBrowserEmulation(true, false, program, 6));
  EXPECT_EQ(entry(kWinHkeyLocalMachine), 0u);
  EXPECT_TRUE(HelperSetBrowserEmulation(true, false, program, 11));
  EXPECT_EQ(entry(kWinHkeyLocalMachine), 11000u);
  EXPECT_TRUE(HelperSetBrowserEmulation(true, true, program, 11000));  // same as the machine's
  EXPECT_EQ(entry(kWinHkeyCurrentUser), 0u);
  ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, explorer, "Version", 1, "9.11.9600.19596", 16), 0);
  EXPECT_TRUE(HelperSetBrowserEmulation(true, true, "C:\\Vemox\\vemoxapp", 10));
  EXPECT_EQ(entry(kWinHkeyCurrentUser), 10000u);
  EXPECT_TRUE(HelperSetBrowserEmulation(false, true, program, 0));
  EXPECT_EQ(entry(kWinHkeyCurrentUser), 0u);
  EXPECT_TRUE(HelperSetBrowserEmulation(false, true, program, 0));  // nothing left to remove
  EXPECT_EQ(entry(kWinHkeyLocalMachine), 11000u);
}

}  // namespace

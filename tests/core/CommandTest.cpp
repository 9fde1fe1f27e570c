// Command entry: the policy of section "Command", redirection and the
// default command, the process role, the "-verbose " prefix and the
// dispatch table with its answers for unknown and unavailable commands.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/Command.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/HelperProcess.h"
#include "core/Trace.h"

namespace {

using Lines = TraceLines;

// Standard input from /dev/null for the scope, so that the pause of
// "-verbose " never waits for a key.
class NoInput {
 public:
  NoInput() : saved_(dup(0)) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    std::clearerr(stdin);
  }
  ~NoInput() {
    dup2(saved_, 0);
    close(saved_);
    std::clearerr(stdin);
  }

 private:
  int saved_;
};

class CommandTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Lines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(Lines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(savedCallback_);
    SetDiagnosticMode(false);
    ctx_->commandPolicyBypass = false;
    ConfigTestRoot::TearDown();
  }

  void WriteMain(const std::string& text) { Write(MainPath(), text); }

  static bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> guard(Lines::Guard());
    for (const std::string& line : Lines::All()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The command as RedirectCommand leaves it, "<refused>" when refused.
  static std::string Redirected(const char* line) {
    const char* command = line;
    char* allocated = nullptr;
    bool allowed = RedirectCommand(&command, &allocated);
    std::string result = allowed ? command : "<refused>";
    std::free(allocated);
    return result;
  }

  static u32 Dispatch(const std::string& line) { return DispatchCommand(nullptr, nullptr, line.c_str(), 1); }

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

TEST_F(CommandTest, PolicyTable) {
  struct Case {
    const char* lists;  // section "Command"
    const char* line;
    bool allowed;
    const char* traced;  // the BLOCKED line's text, null when allowed
  };
  const std::string longLine = "-config " + std::string(kCommandLineMax - 8, 'x');
  const Case kCases[] = {
      {"", "-config get x", true, nullptr},
      {"", "", true, nullptr},
      {"", "config get x", false, "Command 'config get x' BLOCKED"},
      {"", "-abcdefghijkl x", false, "Command '-abcdefghijkl x' BLOCKED"},
      {"", "-exitwindows x", true, nullptr},
      {"NameDeny=exitwindows\n", "-exitwindows x", false, "Command 'exitwindows' BLOCKED"},
      {"NameAllow=config;trace\n", "-service user", false, "Command 'service' BLOCKED"},
      {"NameAllow=config;trace\n", "-config get x", true, nullptr},
      {"NameAllow=config;trace\n", "-CONFIG get x", true, nullptr},
      {"NameAllow=config;trace\n", "-install", false, "Command 'install' BLOCKED"},
      {"NameAllow=\n", "-service user", true, nullptr},
      {"NameAllow=con*\n", "-cache x", false, "Command 'cache' BLOCKED"},
      {"NameAllow=con*\n", "-config x", true, nullptr},
      {"NameDeny=\n", "-trace x", true, nullptr},
      {"NameDeny=trace\n", "-trace x", false, "Command 'trace' BLOCKED"},
      {"NameDeny=Trace\n", "-TRACE", false, "Command 'TRACE' BLOCKED"},
      {"NameDeny=trace\n", "-config x", true, nullptr},
      {"NameDeny=uninstall\n", "-uninstall -quiet", false, "Command 'uninstall' BLOCKED"},
      {"NameAllow=config\nNameDeny=config\n", "-config x", false, "Command 'config' BLOCKED"},
      {"NameDeny=setup\n", "-config -pin 1234", true, nullptr},
      {"", "pin -pin 1234", false, "Command 'pin -pin ********' BLOCKED"},
  };
  for (const Case& c : kCases) {
    std::string text = std::string("[Command]\n") + c.lists;
    CConfig* config = OpenConfigMemory(text.c_str(), static_cast<u32>(text.size()));
    ASSERT_NE(config, nullptr);
    Lines::All().clear();
    EXPECT_EQ(IsCommandAllowed(config, c.line), c.allowed) << c.lists << c.line;
    if (c.traced) {
      EXPECT_TRUE(Logged(std::string("Main - ") + c.traced)) << c.line;
    } else {
      EXPECT_FALSE(Logged("BLOCKED")) << c.line;
    }
    ReleaseConfig(config);
  }
  EXPECT_FALSE(IsCommandAllowed(nullptr, nullptr));
  EXPECT_FALSE(IsCommandAllowed(nullptr, longLine.c_str()));
  EXPECT_TRUE(IsCommandAllowed(nullptr, longLine.substr(0, kCommandLineMax - 1).c_str()));
}

TEST_F(CommandTest, RequireSystemAndBypass) {
  std::string text = "[Command]\nRequireSystem=token\nNameDeny=trace\n";
  CConfig* config = OpenConfigMemory(text.c_str(), static_cast<u32>(text.size()));
  ASSERT_NE(config, nullptr);
  // The system account is the superuser; the test may run as either.
  EXPECT_EQ(IsCommandAllowed(config, "-token init"), IsRunningAsSystem());
  EXPECT_EQ(IsRunningAsSystem(), geteuid() == 0);
  EXPECT_TRUE(IsCommandAllowed(config, "-config x"));
  // The system account does not pass the deny list.
  EXPECT_FALSE(IsCommandAllowed(config, "-trace x"));
  ctx_->commandPolicyBypass = true;
  EXPECT_TRUE(IsCommandAllowed(config, "-trace x"));
  EXPECT_TRUE(IsCommandAllowed(config, "no dash"));
  ReleaseConfig(config);
}

TEST_F(CommandTest, RedirectTable) {
  setenv("VEMOX_COMMAND_TEST", "config", 1);
  struct Case {
    const char* entries;  // section "Command Redirect"
    const char* line;
    const char* result;
  };
  const Case kCases[] = {
      {"1=-foo*,-config*\n", "-foo get a b", "-config get a b"},
      {"1=-foo*,-config *\n", "-foo get a b", "-config  get a b"},
      {"1=-foo*,-config\n", "-foo get a b", "-config"},
      {"1=-old,-new*\n", "-old", "-new"},
      {"1=-foo*,-config*\n", "-bar get", "-bar get"},
      {"1=no comma\n2=-foo*,-trace*\n", "-foo x", "-trace x"},
      {"1=-foo*,-trace*\n2=-foo*,-config*\n", "-foo x", "-trace x"},
      {"1=-foo*,-%VEMOX_COMMAND_TEST%*\n", "-foo get", "-config get"},
      {"1=-foo*,-trace%VEMOX_COMMAND_UNSET%*\n", "-foo x", "-trace x"},
      {"1=-foo*,-x 50%*\n2=-foo*,-config*\n", "-foo get", "-config get"},
      {"1=*,-config*\n", "-a", "-config-a"},
  };
  for (const Case& c : kCases) {
    WriteMain(std::string("[Command Redirect]\n") + c.entries);
    EXPECT_EQ(Redirected(c.line), c.result) << c.entries << c.line;
  }
  WriteMain("[Command Redirect]\n1=-foo*,-config -pin secret*\n");
  Lines::All().clear();
  EXPECT_EQ(Redirected("-foo get"), "-config -pin secret get");
  EXPECT_TRUE(Logged("Main - Redirect '-config -pin ******** get'"));
  EXPECT_FALSE(Logged("secret"));
  unsetenv("VEMOX_COMMAND_TEST");
}

TEST_F(CommandTest, RedirectedCommandMeetsThePolicy) {
  WriteMain("[Command]\nNameDeny=trace\n[Command Redirect]\n1=-foo*,-trace*\n");
  EXPECT_EQ(Redirected("-foo x"), "<refused>");
  EXPECT_TRUE(Logged("Main - Command 'trace' BLOCKED"));
  EXPECT_EQ(Redirected("-config x"), "-config x");
}

TEST_F(CommandTest, DefaultCommandAndRole) {
  struct Case {
    const char* main;
    const char* line;
    const char* result;
    u32 role;
  };
  const Case kCases[] = {
      {"[Command]\n", "", "-service user", kRoleUserAgent},
      {"[Command]\nDefault=\n", "", "-service user", kRoleUserAgent},
      {"[Command]\nDefault=-service system\n", "", "-service system", kRoleSystemService},
      {"[Command]\nDefault=-config get x\n", "", "-config get x", kRoleNone},
      {"[Command]\nDefault=-config get x\n", "-service user", "-service user", kRoleUserAgent},
      {"[Command]\n", "-service system", "-service system", kRoleSystemService},
      {"[Command]\n", "-service systems", "-service systems", kRoleNone},
  };
  for (const Case& c : kCases) {
    WriteMain(c.main);
    ctx_->processRole = kRoleNone;
    EXPECT_EQ(Redirected(c.line), c.result) << c.main;
    EXPECT_EQ(ctx_->processRole, c.role) << c.main << c.line;
  }
  const char* none = nullptr;
  char* allocated = nullptr;
  EXPECT_TRUE(RedirectCommand(&none, &allocated));
  EXPECT_STREQ(none, "-service user");
  EXPECT_EQ(allocated, nullptr);
}

TEST_F(CommandTest, WithoutConfigurationFileTheBuiltInOneDecides) {
  // No main configuration file exists in the private root: a machine that
  // was never set up still runs its commands, under the default policy.
  EXPECT_EQ(Redirected("-config x"), "-config x");
}

TEST_F(CommandTest, MatchTable) {
  struct Case {
    const char* line;
    const char* word;  // null: no command
  };
  const Case kCases[] = {
      {"-CONFIG get x", "-config "},
      {"-monitor run x", "-monitor run "},
      {"-monitor x", "-monitor "},
      {"-plugin stdio -verbose", "-plugin stdio -verbose"},
      {"-plugin stdio", "-plugin stdio"},
      {"-plugin stdio x", "-plugin stdio"},
      {"-trace", "-trace"},
      {"-trace parse x", "-trace"},
      {"-tracex", nullptr},
      {"-install", "-install"},
      {"-install -quiet", "-install"},
      {"-installer", nullptr},
      {"-setup x", "-setup "},
      {"-clear temp", "-clear temp"},
      {"-token init", "-token "},
      {"-command", "-command"},
      {"-URL x", nullptr},
      {"-config", nullptr},
      {"-nosuch x", nullptr},
      {"", nullptr},
  };
  for (const Case& c : kCases) {
    const char* word = CommandMatchWord(c.line);
    if (c.word) {
      EXPECT_STREQ(word, c.word) << c.line;
    } else {
      EXPECT_EQ(word, nullptr) << c.line;
    }
  }
}

TEST_F(CommandTest, DispatchRunsConfigurationCommandWithoutRegardToCase) {
  WriteMain("[Command]\n");
  std::string file = Path("x.cfg");
  EXPECT_EQ(Dispatch("-CONFIG set -path " + file + " -section Trace -entry Call -value 0x31 -pin 1234"), 0u);
  CConfig* config = OpenConfigFile(file.c_str(), false, true, false);
  EXPECT_EQ(ValueOf(config, "Trace", "Call"), "1");
  ReleaseConfig(config);
  EXPECT_TRUE(Logged("Main - Command '-CONFIG set -path "));
  EXPECT_FALSE(Logged("1234"));
}

TEST_F(CommandTest, UnavailableAndUnknownCommands) {
  WriteMain("[Command]\n");
  struct Case {
    const char* line;
    u32 result;
    const char* message;  // on standard error, null: none
  };
  const Case kCases[] = {
      {"-token init", kCommandNotAvailable, "Command '-token' is not available"},
      {"-install", kCommandNotAvailable, "Command '-install' is not available"},
      {"-uninstall -quiet", kCommandNotAvailable, "Command '-uninstall' is not available"},
      {"-setup x", kCommandNotAvailable, "Command '-setup' is not available"},
      {"-tpm x", kCommandNotAvailable, "Command '-tpm' is not available"},
      {"-url x", 6, "Command '-url' is not available"},
      // Unknown words say so and run nothing.
      {"-nosuch x", kCommandUnknown, "Unknown command '-nosuch'.\n"},
      {"-URL x", kCommandUnknown, "Unknown command '-URL'.\n"},
      {"-tracex", kCommandUnknown, "Unknown command '-tracex'.\n"},
      {"-monitor", kCommandUnknown, "Command '-monitor' needs more words (as '-monitor run').\n"},
      {"-plugin stdio2", kCommandUnknown, "Unknown subcommand 'stdio2' of '-plugin'.\n"},
      {"-clear tmp", kCommandUnknown, "Unknown subcommand 'tmp' of '-clear'.\n"},
  };
  for (const Case& c : kCases) {
    testing::internal::CaptureStderr();
    u32 result = Dispatch(c.line);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << c.line;
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << c.line << ": " << err;
    } else {
      EXPECT_EQ(err, "") << c.line;
    }
  }
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, "-tpm x", 0), kCommandNotAvailable);
}

namespace {
std::string g_seenLine;
std::string g_seenRest;
u32 RecordingHandler(void*, const char* line, const char* rest) {
  g_seenLine = line;
  g_seenRest = rest;
  return g_seenRest == "fail" ? kCommandFailed : 0;
}
}  // namespace

// A word a higher floor fills runs its handler, a failure exits with 1 and
// says so, and withdrawing brings the "not available" answer back.
TEST_F(CommandTest, RegisteredWordRunsItsHandler) {
  WriteMain("[Command]\n");
  EXPECT_FALSE(CommandRegister("-nosuch", RecordingHandler));
  EXPECT_FALSE(CommandRegister("-config", RecordingHandler)) << "a built-in handler stays";
  EXPECT_FALSE(CommandRegister(nullptr, RecordingHandler));
  ASSERT_TRUE(CommandRegister("-WATCH", RecordingHandler));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Dispatch("-watch start now"), 0u);
  EXPECT_EQ(g_seenLine, "-watch start now");
  EXPECT_EQ(g_seenRest, "start now");
  EXPECT_EQ(Dispatch("-watch fail"), kCommandFailed);
  EXPECT_TRUE(CommandRegister("-watch ", nullptr));
  EXPECT_EQ(Dispatch("-watch x"), kCommandNotAvailable);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Command '-watch' failed: ERROR_INVALID_FUNCTION (0x1)."), std::string::npos) << err;
  EXPECT_NE(err.find("Command '-watch' is not available"), std::string::npos) << err;
}

TEST_F(CommandTest, BlockedCommandsRunNothing) {
  WriteMain("[Command]\nNameAllow=config;trace\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Dispatch("-url x"), 0u);
  EXPECT_EQ(Dispatch("-install"), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(Logged("Main - Command 'url' BLOCKED"));
  EXPECT_TRUE(Logged("Main - Command 'install' BLOCKED"));
  EXPECT_EQ(Dispatch("-service user"), 0u);
  EXPECT_TRUE(Logged("Main - Command 'service' BLOCKED"));
}

TEST_F(CommandTest, VerbosePrefixOnlyInDiagnosticMode) {
  WriteMain("[Command]\n");
  NoInput input;
  std::string file = Path("v.cfg");
  std::string set = "-config set -path " + file + " -section S -entry K -value V";

  // Outside the diagnostic mode "-verbose" is no word of the tool.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Dispatch("-verbose " + set), kCommandUnknown);
  EXPECT_FALSE(OsTestRoot::Exists(file));

  SetDiagnosticMode(true);
  EXPECT_EQ(Dispatch("-Verbose " + set), kCommandUnknown);
  EXPECT_FALSE(OsTestRoot::Exists(file));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unknown command '-verbose'.\nUnknown command '-Verbose'.\n");

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Dispatch("-verbose " + set), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(OsTestRoot::Exists(file));
  EXPECT_EQ(TraceGetCallback(), TraceStdoutMarker());
  EXPECT_NE(out.find("Main - Command '-config set"), std::string::npos) << out;
  EXPECT_NE(err.find("> Press a key to continue..."), std::string::npos) << err;
}

TEST(CommandSetup, IsSetupCommand) {
  struct Case {
    const char* line;
    bool setup;
  };
  const Case kCases[] = {
      {"-install", true},  {"-install x", true}, {"-uninstall", true}, {"-setup x", true},
      {"-INSTALL", false}, {"-config x", false}, {"", false},          {nullptr, false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsSetupCommand(c.line), c.setup) << (c.line ? c.line : "(null)");
}

}  // namespace

// The host executable as its users run it: a copy of it and the library in
// a private folder, with the main configuration beside the library and a
// private state root. Its arguments reach the library as one command line,
// and the command's result is its exit code.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/NativeHostClient.h"
#include "system/OsSync.h"
#include "tools/HostFixture.h"

namespace {

using host_test::HostRun;
using host_test::HostTest;
using host_test::ReadText;
using host_test::WriteText;
namespace fs = std::filesystem;

TEST_F(HostTest, ConfigurationRoundTripWithBlanksInValues) {
  std::string file = dir_ + "/demo file.cfg";
  std::string value = dir_ + "/value out.txt";
  HostRun set = Start({"-config", "set", "-path", file, "-section", "Demo", "-entry", "Greeting", "-value",
                       "Hello from 'vemox'"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.err, "");
  HostRun get =
      Start({"-CONFIG", "get", "-path", file, "-section", "Demo", "-entry", "Greeting", "-value", value});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(ReadText(value), "Hello from \"vemox\"");
}

TEST_F(HostTest, ExitCodes) {
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    const char* message;  // on standard error, null: nothing
  };
  // A failure says so in one line on standard error; a success says
  // nothing.
  const Case kCases[] = {
      {{"-extern", "x"}, 1, "Command '-extern' failed: ERROR_INVALID_FUNCTION (0x1): unknown subcommand 'x'."},
      // Without a section "PKCS11" the configuration keeps the PKCS#11
      // layer from starting: the token command cannot run.
      {{"-token", "init"},
       5,
       "Command '-token' failed: CKR_GENERAL_ERROR (0x5): the PKCS#11 layer did not start."},
      // Setup runs; its dialog needs the host program of the data store.
      {{"-install"},
       1,
       "Command '-install' failed: ERROR_INVALID_FUNCTION (0x1): the data store holds no dialog host program "
       "'vemoxapp'."},
      {{"-setup", "nosuch", "-install"},
       1,
       "Command '-setup' failed: ERROR_INVALID_FUNCTION (0x1): unknown subcommand 'nosuch'."},
      {{"-url", "x"}, 6, "Command '-url' is not available in this version."},
      {{"-nosuch"}, 87, "Unknown command '-nosuch'."},
      {{"-token"}, 87, "Command '-token' needs more words (as '-token')."},
      {{"-plugin", "stdio2"}, 87, "Unknown subcommand 'stdio2' of '-plugin'."},
      {{"-config", "sortx"},
       1,
       "Command '-config' failed: ERROR_INVALID_FUNCTION (0x1): unknown subcommand 'sortx'."},
      {{"-resource", "lod", "-content", "x"},
       1,
       "Command '-resource' failed: ERROR_INVALID_FUNCTION (0x1): unknown subcommand 'lod'."},
      // Requests the service answers, while no service can be reached.
      {{"-monitor", "add", "x"}, 50, "Command '-monitor' is not available in this version."},
      {{"-endsession", "start", "a", "b"}, 50, "Command '-endsession' is not available in this version."},
      {{"-clear", "temp"}, 0, nullptr},
      // A handler that failed does not exit as if it had worked.
      {{"-config", "set", "-path", "/proc/none/x.cfg", "-section", "S", "-entry", "k", "-value", "v"},
       1,
       "Command '-config' failed: ERROR_INVALID_FUNCTION (0x1)."},
      {{"-config", "set", "-section", "S"}, 1, "Command '-config' failed: ERROR_INVALID_FUNCTION (0x1)."},
      // A condition that does not hold is an answer, not a failure.
      {{"-config", "condition", "1"}, 1, nullptr},
  };
  for (const Case& c : kCases) {
    HostRun run = Start(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments[0];
    EXPECT_EQ(run.out, "") << c.arguments[0];
    EXPECT_EQ(run.err, c.message ? std::string(c.message) + "\n" : "") << c.arguments[0];
  }
}

TEST_F(HostTest, UrlThroughADialogLibraryThatIsThisModule) {
  // The loader hands back the library already loaded: "-url" must not
  // call into itself without end.
  std::filesystem::copy_file(dir_ + "/vemox.so", dir_ + "/vemoxgui.so");
  // An unloaded copy keeps its process record (it is freed only with
  // "ClearGlobalObjectAtShutdown"), which a leak checker would report.
  const char* saved = std::getenv("ASAN_OPTIONS");
  std::string options = saved ? saved : "";
  setenv("ASAN_OPTIONS", (options.empty() ? "" : options + ":").append("detect_leaks=0").c_str(), 1);
  HostRun run = Start({"-url", "x"});
  if (saved) {
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

TEST_F(HostTest, PolicyAndRedirectionFromTheConfiguration) {
  WriteText(dir_ + "/vemox.cfg",
            "[Command]\nNameDeny=trace\nRequireSystem=tpm\n[Command Redirect]\n1=-old*,-extern*\n");
  HostRun redirected = Start({"-old", "init"});
  EXPECT_EQ(redirected.exitCode, 1);
  EXPECT_NE(redirected.err.find("Command '-extern' failed"), std::string::npos) << redirected.err;

  HostRun denied = Start({"-trace", "parse", "x"});
  EXPECT_EQ(denied.exitCode, 0);
  EXPECT_EQ(denied.err, "");

  if (geteuid() != 0) GTEST_SKIP() << "the system-account case needs root";
  HostRun system = Start({"-tpm", "x"});
  EXPECT_EQ(system.exitCode, 1) << "the system account may run it; \"x\" names no card";
  HostRun user = Start({"-tpm", "x"}, true);
  EXPECT_EQ(user.exitCode, 0) << user.err;
  EXPECT_EQ(user.err, "");
  // The same account runs what the policy does not reserve.
  HostRun other = Start({"-extern", "x"}, true);
  EXPECT_EQ(other.exitCode, 1) << other.err;
}

TEST_F(HostTest, VerboseWritesTheTraceInDiagnosticMode) {
  WriteText(dir_ + "/vemox.cfg", "[General]\nDiagnosticMode=1\n");
  HostRun run = Start({"-verbose", "-config", "condition", "1"});
  EXPECT_EQ(run.exitCode, 1);  // the condition does not hold, like test(1)
  EXPECT_NE(run.out.find("Main - Command '-config condition 1'"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("> Press a key to continue..."), std::string::npos) << run.err;
}

// What the host leaves of a user's state under the usual umask 022 is that
// user's alone: the folders of the state 0700 (the folder of all profiles
// 0711: each account passes to its own), its files and the trace 0600, and
// another account opens none of them.
TEST_F(HostTest, TheUsersStateIsTheUsersAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "another account is needed";
  passwd* self = getpwuid(geteuid());
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(self, nullptr);
  ASSERT_NE(nobody, nullptr);
  WriteText(dir_ + "/vemox.cfg", "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[Trace]\nPath=" +
                                     dir_ + "/trace.txt\n");
  const std::string profile = dir_ + "/users/" + self->pw_name;
  const mode_t saved = umask(022);
  HostRun set = Start({"-config", "set", "-path", profile + "/vemox/vemox.cfg", "-section", "S", "-entry", "k",
                       "-value", "v"});
  HostRun token = Start({"-token", "create", "-name", "Mine", "-pin-min", "4"});
  umask(saved);
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(token.exitCode, 0) << token.err;

  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_EQ(stat((dir_ + "/trace.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> files = {dir_ + "/trace.txt"};
  size_t folders = 0;
  for (const auto& entry : fs::recursive_directory_iterator(profile)) {
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << entry.path();
      ++folders;
    } else {
      EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
      files.push_back(entry.path());
    }
  }
  ASSERT_EQ(stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_GE(folders, 1u);
  EXPECT_GE(files.size(), 3u) << "the trace, the configuration and the token's store";

  // Another account reads none of them, even where it may pass.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
    for (size_t i = 0; i < files.size(); ++i) {
      if (open(files[i].c_str(), O_RDONLY) >= 0) _exit(static_cast<int>(1 + i));
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << (code > 0 && code <= static_cast<int>(files.size()) ? files[code - 1] : "no account");
}

// A driver speaking the browser's framing exchanges messages with the host
// (unknown commands are echoed, property commands reach the plug-in object)
// and a hostile length ends it cleanly.
TEST_F(HostTest, NativeMessagingOverStandardStreams) {
  std::string command = std::string("VEMOX_ROOT='") + dir_ + "' python3 '" + VEMOX_SOURCE_DIR +
                        "/tests/tools/native_messaging.py' '" + dir_ + "/vemox' > '" + dir_ + "/nm.txt' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(dir_ + "/nm.txt");
}

// A browser starts the host with its own arguments, never "-plugin stdio":
// the built-in configuration turns Chromium's origin and the path of our
// Firefox manifest into the plug-in over the standard streams, and nothing
// else: a line that is no command is refused.
TEST_F(HostTest, BrowserStartsReachThePluginThroughTheBuiltInRedirections) {
  // Without a main file the library runs on its built-in configuration.
  fs::remove(dir_ + "/vemox.cfg");
  const char* savedRoot = std::getenv("VEMOX_ROOT");
  const std::string restore = savedRoot ? savedRoot : "";
  setenv("VEMOX_ROOT", dir_.c_str(), 1);
  const std::string manifests = dir_ + "/home/.mozilla/native-messaging-hosts/";
  struct Case {
    std::vector<std::string> arguments;
    bool plugin;
  } cases[] = {
      {{"chrome-extension://pkbhgkfeoamanhmpjelfcamfimbjpmfi/"}, true},
      {{manifests + "org.vemox.plugin.json", "webext@vemox.org"}, true},
      // A blank in the path: the argument arrives quoted.
      {{dir_ + "/user data/native-messaging-hosts/org.vemox.plugin.json", "webext@vemox.org"}, true},
      {{"-plugin", "stdio"}, true},
      {{manifests + "com.other.host.json", "other@example"}, false},
      {{"chrome-extension:/pkbhgkfeoamanhmpjelfcamfimbjpmfi/"}, false},
      {{"pkbhgkfeoamanhmpjelfcamfimbjpmfi"}, false},
  };
  for (const Case& c : cases) {
    NativeHostClient host(dir_ + "/vemox", c.arguments);
    ASSERT_TRUE(host.Started());
    const std::string version = host.Get("Version");
    if (c.plugin) {
      EXPECT_NE(version, "(null)") << c.arguments[0];
      EXPECT_FALSE(version.empty()) << c.arguments[0];
    } else {
      EXPECT_EQ(version, "(null)") << c.arguments[0] << ": the host ended without an answer";
    }
    EXPECT_EQ(host.Close(), 0) << c.arguments[0];
  }
  if (savedRoot) {
    setenv("VEMOX_ROOT", restore.c_str(), 1);
  } else {
    unsetenv("VEMOX_ROOT");
  }
}

// A store built from a folder goes into a module copy and back out of it.
TEST_F(HostTest, ResourceCommandsRoundTripAStore) {
  fs::create_directories(dir_ + "/in/sub");
  fs::create_directories(dir_ + "/out/sub");
  const std::string content(3000, 'v');
  WriteText(dir_ + "/in/sub/page.txt", content);

  fs::copy_file(dir_ + "/vemox.so", dir_ + "/module.so");
  HostRun load = Start({"-resource", "load", "-content", dir_ + "/in", "-path", dir_ + "/module.so"});
  EXPECT_EQ(load.exitCode, 0) << load.err;
  HostRun extract = Start({"-resource", "extract", "-path", dir_ + "/module.so", "-content", dir_ + "/out"});
  EXPECT_EQ(extract.exitCode, 0) << extract.err;
  EXPECT_EQ(ReadText(dir_ + "/out/sub/page.txt"), content);
  HostRun format = Start({"-format", "hex", "encode", dir_ + "/out/sub/page.txt"});
  EXPECT_EQ(format.exitCode, 0) << format.err;
  std::string hex;
  for (size_t i = 0; i < content.size(); ++i) hex += "76";
  EXPECT_EQ(ReadText(dir_ + "/out/sub/page.txt"), hex);

  // Bytes that do not compress travel as they are.
  fs::create_directories(dir_ + "/noise");
  std::string noise(20000, '\0');
  std::random_device device;
  for (char& c : noise) c = static_cast<char>(device());
  WriteText(dir_ + "/noise/noise.bin", noise);
  load = Start({"-resource", "load", "-content", dir_ + "/noise", "-path", dir_ + "/module.so"});
  EXPECT_EQ(load.exitCode, 0) << load.err;
  extract = Start({"-resource", "extract", "-path", dir_ + "/module.so", "-content", dir_ + "/out"});
  EXPECT_EQ(extract.exitCode, 0) << extract.err;
  EXPECT_EQ(ReadText(dir_ + "/out/noise.bin"), noise);
}

}  // namespace

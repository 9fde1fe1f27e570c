// vemox-mktoken as its users run it: refused arguments and libraries that
// are no PKCS#11 module end with a clear exit code, and with vemox.so in a
// private state root it creates a soft token, finds it again and deletes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/OsSync.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(VEMOX_BINARY_DIR) + "/vemox-mktoken";

constexpr int kExitUsage = 1;
constexpr int kExitLoad = 2;

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Pkcs11ClientsMkToken : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VEMOX_TEST_TMP");
    std::string parent = base && base[0] ? base : "/tmp";
    fs::create_directories(parent);
    std::string pattern = parent + "/vemox-mktoken-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/Vemox");
    std::ofstream(root_ + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n";
  }
  void TearDown() override {
    OsNamedMutexRemoveForRoot(root_.c_str());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The tool with the arguments, in the private root and nothing else of
  // the caller's environment that could point elsewhere.
  ToolRun Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), kTool);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"VEMOX_ROOT=" + root_, "HOME=" + root_, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = root_ + "/out.txt";
    const std::string err = root_ + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ToolRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, kTool.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
  }

  std::string root_;
};

TEST_F(Pkcs11ClientsMkToken, RefusedArgumentsGiveUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--delete"},
      {"A", "B"},
      {"--bogus", "A"},
      {"--pin-min", "0", "A"},
      {"--pin-max", "65", "A"},
      {"--pin-min", "x4", "A"},
      {"--pin-min", "9", "--pin-max", "4", "A"},
      {"--module"},
      {"a;b"},
      {std::string(33, 'L')},
  };
  for (const auto& args : cases) {
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exitCode, kExitUsage) << testing::PrintToString(args);
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << testing::PrintToString(args);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(Pkcs11ClientsMkToken, LibraryThatIsNoModuleIsALoadFailure) {
  const ToolRun missing = Tool({"--module", root_ + "/none.so", "T"});
  EXPECT_EQ(missing.exitCode, kExitLoad);
  EXPECT_NE(missing.err.find("cannot load"), std::string::npos) << missing.err;

  // A real library without C_GetFunctionList.
  const ToolRun noList = Tool({"--module", "libz.so.1", "T"});
  EXPECT_EQ(noList.exitCode, kExitLoad);
  EXPECT_NE(noList.err.find("C_GetFunctionList"), std::string::npos) << noList.err;
  EXPECT_EQ(noList.out, "");
}

TEST_F(Pkcs11ClientsMkToken, CreatesFindsAgainAndDeletesThroughTheLibrary) {
  const ToolRun created = Tool({"--module", VEMOX_LIBRARY, "--pin-min", "6", "Made"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  ASSERT_FALSE(created.out.empty());
  EXPECT_EQ(created.out.find_first_not_of("0123456789\n"), std::string::npos) << created.out;

  // An existing token is kept, not replaced, and found in the same slot.
  const ToolRun again = Tool({"--module", VEMOX_LIBRARY, "Made"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, created.out);

  const ToolRun deleted = Tool({"--module", VEMOX_LIBRARY, "--delete", "Made"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "");
}

}  // namespace

// The token administration commands as their users run them: the vemox
// program in a private state root, its exit code, what it wrote to its
// trace, and secrets given inline or on standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/OsSync.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMissing = 6;
constexpr int kBadArguments = 0x13;
// A PIN that occurs nowhere else in a trace.
constexpr char kPin[] = "918273";
constexpr char kPassword[] = "test1234";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DataFile(const std::string& name) {
  return std::string(VEMOX_SOURCE_DIR) + "/tests/data/pkcs12/" + name;
}

class TokenCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("VEMOX_TEST_TMP");
    std::string parent = base && base[0] ? base : "/tmp";
    fs::create_directories(parent);
    std::string pattern = parent + "/vemox-tokencmd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/Vemox");
    std::ofstream(root_ + "/Vemox/vemox.cfg") << "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n"
                                              << "[Trace]\nPath=" << root_ << "/trace.txt\n";
  }
  void TearDown() override {
    OsNamedMutexRemoveForRoot(root_.c_str());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The exit code of vemox with the words, standard input read from the
  // text; the trace of the run is kept in trace_.
  int Vemox(std::vector<std::string> words, const std::string& input = "") {
    std::ofstream(root_ + "/in.txt", std::ios::trunc) << input;
    fs::remove(root_ + "/trace.txt");
    words.insert(words.begin(), VEMOX_HOST);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"VEMOX_ROOT=" + root_, "HOME=" + root_, "PATH=/usr/bin:/bin"};
    if (const char* sanitizer = std::getenv("ASAN_OPTIONS"))
      env.push_back(std::string("ASAN_OPTIONS=") + sanitizer);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string in = root_ + "/in.txt";
    const std::string out = root_ + "/out.txt";
    const std::string err = root_ + "/err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int code = -1;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    trace_ = ReadText(root_ + "/trace.txt");
    err_ = ReadText(err);
    return code;
  }

  bool Traced(const std::string& text) const { return trace_.find(text) != std::string::npos; }

  // A soft token with the label whose PIN is kPin.
  void MakeToken(const std::string& label) {
    ASSERT_EQ(Vemox({"-token", "create", "-name", label, "-pin-min", "4"}), 0) << trace_;
    ASSERT_EQ(Vemox({"-token", "init", "-name", label, "-sokey", kPin, "-profile-name", label}), 0) << trace_;
  }

  std::string root_;
  std::string trace_;
  std::string err_;
};

TEST_F(TokenCommand, CreateImportAndDeleteASoftToken) {
  MakeToken("Imports");
  EXPECT_EQ(Vemox({"-token", "import", "-name", "Imports", "-pin", kPin, "-password", kPassword, "-file",
                   DataFile("v3-chain.p12"), "-label", "mine"}),
            0)
      << trace_;
  EXPECT_FALSE(Traced(kPin)) << "the PIN is never traced";
  EXPECT_FALSE(Traced(kPassword)) << "the pass phrase is never traced";
  // Everything of the file is there already: nothing new, still success.
  EXPECT_EQ(Vemox({"-token", "import", "-name", "Imports", "-pin", kPin, "-password", kPassword, "-file",
                   DataFile("v3-chain.p12")}),
            0)
      << trace_;
  EXPECT_EQ(Vemox({"-token", "import", "-name", "Imports", "-pin", kPin, "-password", "wrong", "-file",
                   DataFile("legacy-ec.p12")}),
            kBadArguments);
  EXPECT_TRUE(Traced("Token - Failed to decrypt PKCS12 data")) << trace_;
  EXPECT_EQ(Vemox({"-token", "delete", "-name", "Imports"}), 0) << trace_;
  EXPECT_EQ(Vemox({"-token", "delete", "-name", "Imports"}), kMissing) << "no such token any more";
}

TEST_F(TokenCommand, SecretsFromStandardInput) {
  // The SO key of the initialisation and the PIN and pass phrase of the
  // import, each read from standard input in turn.
  ASSERT_EQ(Vemox({"-token", "create", "-name", "Piped", "-pin-min", "4"}), 0) << trace_;
  ASSERT_EQ(Vemox({"-token", "init", "-name", "Piped", "-sokey", "-", "-profile-name", "Piped"},
                  std::string(kPin) + "\n"),
            0)
      << trace_;
  EXPECT_EQ(Vemox({"-token", "import", "-name", "Piped", "-pin", "-", "-password", "-", "-file",
                   DataFile("legacy-rsa.p12")},
                  std::string(kPin) + "\n" + kPassword + "\n"),
            0)
      << trace_;
  EXPECT_FALSE(Traced(kPin));
  // The same PIN inline: the key is there, nothing new.
  EXPECT_EQ(Vemox({"-token", "import", "-name", "Piped", "-pin", kPin, "-password", kPassword, "-file",
                   DataFile("legacy-rsa.p12")}),
            0);
  // Standard input ends before the pass phrase: nothing is imported.
  EXPECT_EQ(Vemox({"-token", "import", "-name", "Piped", "-pin", "-", "-password", "-", "-file",
                   DataFile("legacy-ec.p12")},
                  std::string(kPin) + "\n"),
            kMissing);
  // A wrong PIN from standard input is refused as the inline one is.
  EXPECT_NE(Vemox({"-token", "import", "-name", "Piped", "-pin", "-", "-password", kPassword, "-file",
                   DataFile("legacy-ec.p12")},
                  "000000\n"),
            0);
}

TEST_F(TokenCommand, MissingSlotsAndOptions) {
  MakeToken("Options");
  struct Case {
    std::vector<std::string> words;
    int code;
  };
  const std::string file = DataFile("legacy-rsa.p12");
  const Case kCases[] = {
      {{"-token", "bogus"}, kMissing},
      {{"-token", "create"}, kMissing},
      {{"-token", "delete", "-name", "Nowhere"}, kMissing},
      {{"-token", "init", "-name", "Nowhere", "-sokey", kPin}, kMissing},
      {{"-token", "reset", "-name", "Options"}, kMissing},
      {{"-token", "import", "-name", "Options", "-password", kPassword, "-file", file}, kMissing},
      {{"-token", "import", "-name", "Options", "-pin", "", "-password", kPassword, "-file", file}, kMissing},
      {{"-token", "import", "-name", "Options", "-pin", kPin, "-file", file}, kMissing},
      {{"-token", "import", "-name", "Options", "-pin", kPin, "-password", kPassword}, kMissing},
      {{"-token", "import", "-name", "Options", "-pin", kPin, "-password", kPassword, "-file",
        root_ + "/none"},
       kMissing},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Vemox(c.words), c.code) << testing::PrintToString(c.words) << "\n" << trace_;
    // One line that names the command and its result.
    EXPECT_EQ(err_.rfind("Command '-token' failed: CKR_FUNCTION_FAILED (0x6): ", 0), 0u) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  }
}

TEST_F(TokenCommand, ImportIntoANamedTokenThatIsNotThereCreatesIt) {
  // The new token has no PIN yet, so the login fails; the token stays.
  // Its result, CKR_USER_PIN_NOT_INITIALIZED, does not fit an exit status:
  // the one code for that, the line gives the whole value.
  EXPECT_EQ(Vemox({"-token", "import", "-name", "Fresh", "-pin", kPin, "-password", kPassword, "-file",
                   DataFile("legacy-rsa.p12")}),
            255);
  EXPECT_EQ(err_, "Command '-token' failed: CKR_USER_PIN_NOT_INITIALIZED (0x102).\n");
  EXPECT_TRUE(Traced("HelperPKCS11 - Created token")) << trace_;
  EXPECT_EQ(Vemox({"-token", "delete", "-name", "Fresh"}), 0) << trace_;
}

TEST_F(TokenCommand, LoginAndLogout) {
  MakeToken("Logins");
  EXPECT_EQ(Vemox({"-login", "-slot", "Logins"}), 0);
  EXPECT_TRUE(Traced("Token - Login without -pin or -pinpad: nothing done")) << trace_;
  EXPECT_EQ(Vemox({"-login", "-slot", "Logins", "-pin", kPin}), 0);
  EXPECT_FALSE(Traced("nothing done")) << trace_;
  EXPECT_FALSE(Traced(kPin));
  // A wrong PIN fails the command, and says so.
  EXPECT_EQ(Vemox({"-login", "-slot", "Logins", "-pin", "000000"}), 0xA0);
  EXPECT_EQ(err_, "Command '-login' failed: CKR_PIN_INCORRECT (0xA0).\n");
  // No token selected: nothing happens.
  EXPECT_EQ(Vemox({"-login", "-pin", kPin}), 0);
  EXPECT_EQ(Vemox({"-logout", "-all"}), 0) << trace_;
  EXPECT_EQ(Vemox({"-logout", "-slot", "Logins"}), 0) << trace_;
}

}  // namespace

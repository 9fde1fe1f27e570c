// The per-user agent with its notification-area icon as a real process
// ("vemox -service user", Taskbar and Token) and other processes of the
// same user: "vemox -service refresh", "continue" and "progress" reach the
// icon's window, refresh starts a round; a trace file target that
// redirects hands its lines to the icon's window, which writes them to the
// agent's trace.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigTestRoot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceAgentTaskbar : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    const char* root = std::getenv("VEMOX_ROOT");
    ASSERT_NE(root, nullptr);
    root_ = root;
    bin_ = root_ + "/bin";
    fs::create_directories(bin_);
    fs::path host(VEMOX_HOST);
    fs::copy_file(host, bin_ + "/vemox");
    fs::copy_file(host.parent_path() / "vemox.so", bin_ + "/vemox.so");
    const std::string settings = "[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveUser=Taskbar,Token\n"
                                 "SharedPrefix=vemox-taskbar-" + std::to_string(getpid()) +
                                 "\n[Service Taskbar]\nWaitTrayWindowExist=0\nIconSpeed=10\n"
                                 "[PKCS11]\nSessionToken=0\n[SmartCardReader]\nPoll=300\n"
                                 "[Trace]\nPath=" + root_ + "/trace.txt\n";
    Write(bin_ + "/vemox.cfg", settings);
    Write(MainPath(), settings);
    ClearPathCaches();
  }
  void TearDown() override {
    if (agent_ > 0) {
      if (kill(agent_, 0) == 0) kill(agent_, SIGKILL);
      waitpid(agent_, nullptr, 0);
    }
    ConfigTestRoot::TearDown();
  }

  pid_t Spawn(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {bin_ + "/vemox"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!std::freopen((root_ + "/host.out").c_str(), "a", stdout) || !std::freopen("/dev/null", "r", stdin)) {
        _exit(126);
      }
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    return pid > 0 ? pid : 0;
  }
  // The exit code of a tool command run to its end.
  int Run(const std::vector<std::string>& arguments) {
    const pid_t pid = Spawn(arguments);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  std::string StatusFile() const {
    const passwd* self = getpwuid(geteuid());
    return root_ + "/users/" + (self ? self->pw_name : "") + "/vemox/vemox_user.bin";
  }
  bool TraceHas(const std::string& text, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (ReadAll(root_ + "/trace.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  size_t Count(const std::string& text) {
    const std::string trace = ReadAll(root_ + "/trace.txt");
    size_t count = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++count;
    return count;
  }

  std::string root_;
  std::string bin_;
  pid_t agent_ = 0;
};

TEST_F(ServiceAgentTaskbar, OtherProcessesReachTheIcon) {
  // No agent yet: the icon words fail.
  EXPECT_EQ(Run({"-service", "refresh"}), 1);
  agent_ = Spawn({"-service", "user"});
  ASSERT_GT(agent_, 0);
  ASSERT_TRUE(TraceHas("Taskbar - Running", 20000)) << ReadAll(root_ + "/trace.txt") << ReadAll(root_ + "/host.out");

  const size_t commands = Count("Taskbar - Command 'REFRESH'");
  EXPECT_EQ(Run({"-service", "refresh"}), 0) << ReadAll(root_ + "/host.out");
  EXPECT_TRUE(TraceHas("Taskbar - Command 'REFRESH'"));
  EXPECT_GT(Count("Taskbar - Command 'REFRESH'"), commands);
  EXPECT_TRUE(TraceHas("Taskbar - Progress up OK")) << "the round raised the progress";
  EXPECT_EQ(Run({"-service", "continue"}), 0) << "running: nothing to continue, but the window took it";
  EXPECT_TRUE(TraceHas("Taskbar - Command 'CONTINUE'"));

  // A client whose file target redirects everything: its lines, such as
  // the one about finding the window, land in the agent's trace only.
  const std::string clientConfig = root_ + "/client.cfg";
  Write(clientConfig, "[Trace]\nPath=" + root_ + "/client.txt\nRedirectAll=1\n");
  const char* variable = ctx_->configEnvName;
  const std::string saved = std::getenv(variable) ? std::getenv(variable) : "";
  setenv(variable, clientConfig.c_str(), 1);
  const int progress = Run({"-service", "progress"});
  setenv(variable, saved.c_str(), 1);
  EXPECT_TRUE(progress == 0 || progress == 1);
  EXPECT_TRUE(TraceHas("Taskbar - Command 'IN PROGRESS'"));
  EXPECT_TRUE(TraceHas("Service - Window 'Vemox Service - Taskbar - Window' is available"));
  EXPECT_EQ(ReadAll(root_ + "/client.txt").find("Taskbar"), std::string::npos);

  Write(StatusFile(), "0");
  for (int i = 0; i < 250 && waitpid(agent_, nullptr, WNOHANG) != agent_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  agent_ = 0;
  EXPECT_TRUE(TraceHas("Taskbar - Stopped"));
}

}  // namespace

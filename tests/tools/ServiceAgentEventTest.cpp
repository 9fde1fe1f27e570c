// The per-user agent as a real process ("vemox -service user", Event and
// Token) and a client in another process: the client's event reaches the
// agent's event component, which runs the configured action; the token
// component starts its first round; the stop ends the agent.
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

#include "agent/service/ServiceHost.h"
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

class ServiceAgentEvent : public ConfigTestRoot {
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
    // Both ends read the same settings: the agent beside its library, this
    // process in the root's main configuration.
    const std::string settings = "[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveUser=Event,Token\n"
                                 "SharedPrefix=vemox-agent-" + std::to_string(getpid()) +
                                 "\n[PKCS11]\nSessionToken=0\n[SmartCardReader]\nPoll=300\n[Action]\n"
                                 "1=mark application /usr/bin/touch " + root_ + "/marked -wait 20\n"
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
  std::string StatusFile() const {
    const passwd* self = getpwuid(geteuid());
    return root_ + "/users/" + (self ? self->pw_name : "") + "/vemox/vemox_user.bin";
  }
  bool Ends(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string root_;
  std::string bin_;
  pid_t agent_ = 0;
};

TEST_F(ServiceAgentEvent, ClientEventRunsInTheAgent) {
  agent_ = Spawn({"-service", "user"});
  ASSERT_GT(agent_, 0);
  bool up = false;
  for (int i = 0; i < 200 && !(up = ReadAll(StatusFile()) == std::to_string(agent_)); ++i) {
    ASSERT_NE(waitpid(agent_, nullptr, WNOHANG), agent_) << ReadAll(root_ + "/host.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << ReadAll(root_ + "/trace.txt");

  // A token-event action runs in the agent; its result is the program's
  // process id, which is not the 0 of success.
  EXPECT_FALSE(ServiceSendEvent("mark", nullptr, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(fs::exists(root_ + "/marked")) << "the agent ran no action\n" << ReadAll(root_ + "/trace.txt");
  // A tool command of the agent's own user answers its exit code.
  Write(root_ + "/value.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Mark]\n"
                              "\"Set\"=dword:00000001\n");
  EXPECT_TRUE(ServiceSendEvent(("-registry import " + root_ + "/value.reg").c_str(), nullptr, nullptr, 0, nullptr,
                               nullptr));
  EXPECT_FALSE(ServiceSendEvent("-nosuchword", nullptr, nullptr, 0, nullptr, nullptr));
  // A certificate that is no certificate sends nothing.
  const u8 junk[] = {1, 2, 3};
  EXPECT_FALSE(ServiceSendEvent("mark", nullptr, junk, sizeof junk, nullptr, nullptr));
  // No agent of that window station: nobody runs it.
  EXPECT_FALSE(ServiceSendEvent("mark", nullptr, nullptr, 0, nullptr, "Elsewhere"));

  const std::string trace = ReadAll(root_ + "/trace.txt");
  EXPECT_NE(trace.find("Service - Component 'Event' running"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Service - Component 'Token' running"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Service - New token event"), std::string::npos) << trace;

  // The system account may not stop a user's agent by the command; the
  // stop request itself is a "0" in its status file.
  Write(StatusFile(), "0");
  EXPECT_TRUE(Ends(agent_, 5000)) << "the agent still runs";
  agent_ = 0;
}

}  // namespace

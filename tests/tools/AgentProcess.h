// The per-user agent as a real process: the host program and its library
// copied into the private root's "bin" folder, the agent and tool commands
// started from there, and the agent killed at the end when it still runs.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"

extern char** environ;

class AgentProcessFixture : public ConfigTestRoot {
 protected:
  explicit AgentProcessFixture(OsTestRoot::Reach reach = OsTestRoot::Reach::Private) : ConfigTestRoot(reach) {}

  void SetUp() override {
    ConfigTestRoot::SetUp();
    const char* root = std::getenv("VEMOX_ROOT");
    ASSERT_NE(root, nullptr);
    root_ = root;
    bin_ = root_ + "/bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::path host(VEMOX_HOST);
    std::filesystem::copy_file(host, bin_ + "/vemox");
    std::filesystem::copy_file(host.parent_path() / "vemox.so", bin_ + "/vemox.so");
  }
  void TearDown() override {
    if (agent_ > 0) {
      if (kill(agent_, 0) == 0) kill(agent_, SIGKILL);
      waitpid(agent_, nullptr, 0);
    }
    ConfigTestRoot::TearDown();
  }

  // Both ends read the same settings: the agent beside its library, this
  // process in the root's main configuration.
  void WriteSettings(const std::string& settings) {
    Write(bin_ + "/vemox.cfg", settings);
    Write(MainPath(), settings);
    ClearPathCaches();
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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

  std::string root_;
  std::string bin_;
  pid_t agent_ = 0;
};

// The service host as the serving process of the send-mode tests and
// benchmarks: "vemox -service system" (or "user") as a plain process of
// this account, with the components of its mask. The configuration it
// reads holds ServiceHostSettings under [Service]; it serves once its
// status file names it, and a "0" written there ends it. For the test
// programs, which call the system directly.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/ServingProcess.h"

extern char** environ;

// The lines of the [Service] section that run the host as a plain process
// with the components of the mask ("PKCS11", "CSP,KSP"); the test root may
// lie under /tmp, which the location check takes for unsafe.
inline std::string ServiceHostSettings(const std::string& mask, bool user = false) {
  return std::string("CheckLocation=0\nRunAsProcess=1\n") + (user ? "ActiveUser=" : "ActiveSystem=") + mask + "\n";
}

class CServiceHostProcess {
 public:
  // program: the path of the vemox program; key: the name its module
  // goes by ("vemox", "test" for a copy named test.so), which names its
  // status file.
  explicit CServiceHostProcess(std::string program, std::string key = "vemox", bool user = false)
      : program_(std::move(program)), key_(std::move(key)), user_(user) {}
  ~CServiceHostProcess() { Stop(); }
  CServiceHostProcess(const CServiceHostProcess&) = delete;
  CServiceHostProcess& operator=(const CServiceHostProcess&) = delete;

  // A state root of its own in place of this process's VEMOX_ROOT: one
  // host of a kind runs on a root, whose status file names it.
  void SetRoot(std::string root) { root_ = std::move(root); }

  // False when it does not start or its status file does not name it
  // within the time.
  bool Start(int readyMs = 10000) {
    Kill();
    std::string root = root_;
    const char* variable = std::getenv("VEMOX_ROOT");
    if (root.empty() && variable) root = variable;
    const passwd* self = getpwuid(geteuid());
    if (root.empty() || !self) return false;
    status_ = root + "/users/" + self->pw_name + "/" + key_ + "/" + key_ + (user_ ? "_user" : "_system") + ".bin";
    output_ = root + "/service-host-" + std::to_string(getpid()) + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {program_, "-service", user_ ? "user" : "system"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = {"VEMOX_ROOT=" + root};
    for (char** at = environ; *at; ++at) {
      if (std::strncmp(*at, "VEMOX_ROOT=", 11) != 0) variables.emplace_back(*at);
    }
    std::vector<char*> envp;
    for (std::string& text : variables) envp.push_back(text.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = 0;
      return false;
    }
    const std::string named = std::to_string(pid_);
    for (int waited = 0; waited < readyMs; waited += 10) {
      if (Read(status_) == named) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return false;
  }

  pid_t Pid() const { return pid_; }
  // What the host wrote to its output and error output.
  std::string Output() const { return output_.empty() ? "" : Read(output_); }

  // Asks the host to end through its status file; one that has not ended
  // after the time is killed. The host's wait status; -1 when it was killed
  // here or was not running.
  int Stop(int waitMs = 10000) {
    if (pid_ <= 0) return -1;
    std::ofstream(status_, std::ios::trunc) << "0";
    return WaitOrKill(&pid_, waitMs);
  }

  void Kill() { WaitOrKill(&pid_, 0); }

 private:
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string program_;
  std::string key_;
  bool user_;
  std::string root_;
  pid_t pid_ = 0;
  std::string status_;
  std::string output_;
};

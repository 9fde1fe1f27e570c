// vemox-service-server as a child process: a server whose input is a pipe
// (closing it ends the server) and whose output says "ready" once it
// listens, or a client run whose output is collected.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/PipedChild.h"

extern char** environ;

class CServiceServerProcess {
 public:
  ~CServiceServerProcess() { Stop(); }
  bool Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> texts = arguments;
    texts.insert(texts.begin(), VEMOX_SERVICE_SERVER);
    PipedChild child;
    if (!StartPipedChild(texts, &child)) return false;
    pid_ = child.pid;
    input_ = child.input;
    return ReadOutputUntil(child.output, "ready", 10000);
  }
  void Stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
      if (pid_ > 0) usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// One run of the program to its end; its output, and its exit code in *code.
inline std::string RunServiceProgram(const std::vector<std::string>& arguments, int* code = nullptr) {
  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> texts = arguments;
  texts.insert(texts.begin(), VEMOX_SERVICE_SERVER);
  std::vector<char*> argv;
  for (std::string& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
    if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  return text;
}

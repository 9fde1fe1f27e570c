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

#include "common/ServingProcess.h"

extern char** environ;

class CServiceServerProcess : public CServingProcess {
 public:
  CServiceServerProcess() : CServingProcess(VEMOX_SERVICE_SERVER, false) {}
  bool Start(const std::vector<std::string>& arguments) { return CServingProcess::Start(arguments); }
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

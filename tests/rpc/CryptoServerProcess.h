// The serving process of the CryptoAPI and key storage serializer tests:
// its input is a pipe (closing it ends the server), its output says
// "ready" once it listens.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

class CCryptoServerProcess {
 public:
  ~CCryptoServerProcess() { Stop(); }
  bool Start(const std::string& connections, const std::string& prefix, const std::string& kspConnections) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = VEMOX_CRYPTO_SERVER;
    std::string a1 = connections, a2 = prefix, a3 = kspConnections;
    char* argv[] = {program.data(), a1.data(), a2.data(), a3.data(), nullptr};
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    if (rc != 0) {
      pid_ = 0;
      close(out[0]);
      return false;
    }
    std::string text;
    pollfd p{out[0], POLLIN, 0};
    while (text.find("ready") == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buffer[64];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, n);
    }
    close(out[0]);
    return text.find("ready") != std::string::npos;
  }
  void Stop() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
      if (pid_ > 0) usleep(10000);
    }
    Kill();
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};


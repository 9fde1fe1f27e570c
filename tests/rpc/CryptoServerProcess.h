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

#include "common/PipedChild.h"

extern char** environ;

class CCryptoServerProcess {
 public:
  ~CCryptoServerProcess() { Stop(); }
  bool Start(const std::string& connections, const std::string& prefix, const std::string& kspConnections) {
    PipedChild child;
    if (!StartPipedChild({VEMOX_CRYPTO_SERVER, connections, prefix, kspConnections}, &child)) return false;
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

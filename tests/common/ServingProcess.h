// A serving program of the tests and benchmarks, started with its input on
// a pipe (closing it ends the program) and its output read until it says
// "ready"; and a loopback port that nobody listens on. For the test
// programs, which call the system directly.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "common/PipedChild.h"

// Waits up to the time for the child to end, and kills it when it has not.
// Its wait status; -1 when it was killed or was not running. *pid is 0
// afterwards.
inline int WaitOrKill(pid_t* pid, int waitMs) {
  int ended = -1;
  for (int waited = 0; waited < waitMs && *pid > 0; waited += 10) {
    int status = 0;
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = 0;
      ended = status;
    } else {
      usleep(10000);
    }
  }
  if (*pid > 0) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = 0;
  }
  return ended;
}

class CServingProcess {
 public:
  // errors: the program's error output goes with its output.
  explicit CServingProcess(std::string program, bool errors = true)
      : program_(std::move(program)), errors_(errors) {}
  ~CServingProcess() { Stop(); }
  CServingProcess(const CServingProcess&) = delete;
  CServingProcess& operator=(const CServingProcess&) = delete;

  // False when it does not start or does not say "ready" within the time.
  bool Start(const std::vector<std::string>& arguments = {}, int readyMs = 10000) {
    std::vector<std::string> texts = arguments;
    texts.insert(texts.begin(), program_);
    output_.clear();
    PipedChild child;
    if (!StartPipedChild(texts, &child, errors_)) return false;
    pid_ = child.pid;
    input_ = child.input;
    return ReadOutputUntil(child.output, "ready", readyMs, &output_);
  }

  const std::string& Output() const { return output_; }

  // Closing its input ends the program; one that has not ended after the
  // time is killed. The program's wait status; -1 when it was killed here
  // or was not running.
  int Stop(int waitMs = 5000) {
    if (input_ >= 0) close(input_);
    input_ = -1;
    return WaitOrKill(&pid_, waitMs);
  }

  void Kill() {
    WaitOrKill(&pid_, 0);
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

 private:
  std::string program_;
  bool errors_;
  pid_t pid_ = 0;
  int input_ = -1;
  std::string output_;
};

// A loopback port that nobody listens on now; 0 when none could be had.
// It lies below the ports the system hands out to outgoing connections:
// while its server is down, a client connecting to one of those may be
// given that very port as its own and connect to itself, and the server
// then cannot listen there. Each call starts past the port given last.
inline int LoopbackFreePort() {
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  // A random start: test processes running side by side have neighbouring
  // process ids, which would have them walk the same ports.
  static int next = static_cast<int>(std::random_device{}() % kCount);
  for (int tried = 0; tried < kCount; ++tried) {
    const int port = kFirst + (next + tried) % kCount;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    if (free) {
      next = (port - kFirst + 1) % kCount;
      return port;
    }
  }
  return 0;
}

// A socket connected to the loopback port, or -1 when nobody accepts there.
inline int LoopbackConnect(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return s;
  close(s);
  return -1;
}

// Removes the shared-memory channel objects of a "SharedPrefix": a server
// that was killed, or a client whose server went first, leaves them behind.
inline void RemoveChannelObjects(const std::string& sharedPrefix) {
  const std::string prefix = "vemox.k32." + sharedPrefix + "-";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) shm_unlink(("/" + name).c_str());
  }
}

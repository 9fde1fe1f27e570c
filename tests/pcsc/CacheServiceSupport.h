// The card-data cache as users meet it: "vemox -service system" runs the
// Cache component in a process of its own, which the processes of the
// user (this test program, pkcs11-tool on vemox.so) share.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/service/CacheClient.h"

extern char** environ;

// The settings of a service of its own for this test program: prefix names
// its shared area (the process id is appended).
inline std::string CacheServiceSettings(const std::string& prefix) {
  return "[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveSystem=Cache\nActiveUser=Event\nActiveClient=2\n"
         "SharedPrefix=Global\\" +
         prefix + std::to_string(getpid()) + "\n[Service Cache]\nReconnectTimeout=3\n";
}

class CacheServiceProcess {
 public:
  CacheServiceProcess() = default;
  CacheServiceProcess(const CacheServiceProcess&) = delete;
  CacheServiceProcess& operator=(const CacheServiceProcess&) = delete;
  ~CacheServiceProcess() { Stop(); }

  void Launch() {
    pid_ = fork();
    if (pid_ == 0) {
      // A test program that ends without stopping it takes it along: it
      // would keep the test's output open.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const char* argv[] = {VEMOX_HOST, "-service", "system", nullptr};
      execve(argv[0], const_cast<char**>(argv), environ);
      _exit(127);
    }
  }
  // True once its cache answers this process. A client opens even on the
  // shared area a killed service left behind, so only an answered call
  // tells (a missing value is answered with no bytes).
  bool Start() {
    Launch();
    for (int i = 0; i < 100; ++i) {
      CacheClientReleaseAll();
      u8* value = nullptr;
      u32 length = 0;
      const u32 result = CacheClientGet("ServiceUp", &value, &length);
      std::free(value);
      if (result == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

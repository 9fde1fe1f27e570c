#include "sim/SimPcscd.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/SimReader.h"

extern char** environ;

bool SimPcscd::RunFixture(const char* action, const std::string& dir) {
#ifdef VEMOX_PCSC_FIXTURE
  std::string script = VEMOX_PCSC_FIXTURE;
  std::string verb = action;
  std::string folder = dir;
  char* argv[] = {script.data(), verb.data(), folder.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
  (void)action;
  (void)dir;
  return false;
#endif
}

bool SimPcscd::Start(const std::string& dir) {
  Stop();
  if (!RunFixture("start", dir)) return false;
  dir_ = dir;
  return true;
}

bool SimPcscd::StartUnlessShared(std::string* error) {
  const char* shared = SimReader::FixtureDir();
  if (shared && std::ifstream(std::string(shared) + "/readers")) return true;
  char pattern[] = "/tmp/vemox-pcscd-XXXXXX";
  if (!mkdtemp(pattern)) {
    *error = "no temporary folder";
    return false;
  }
  if (!Start(pattern)) {
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    *error = "no pcscd: run as root with pcscd and the vpcd driver installed";
    return false;
  }
  ownDir_ = pattern;
  setenv("VEMOX_PCSC_DIR", pattern, 1);
  return true;
}

void SimPcscd::Stop() {
  if (!dir_.empty()) RunFixture("stop", dir_);
  dir_.clear();
  if (!ownDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ownDir_, ignored);
    ownDir_.clear();
  }
}

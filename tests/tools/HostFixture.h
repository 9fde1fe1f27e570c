// The host executable as its users run it: a copy of it and the library in
// a private folder, with the main configuration beside the library and a
// private state root. Its arguments reach the library as one command line,
// and the command's result is its exit code.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/OsSync.h"

extern char** environ;

namespace host_test {

namespace fs = std::filesystem;

struct HostRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another account runs the copy too, so the folder lies in /tmp, not
    // under the checkout, which may be a private folder of its owner.
    std::string pattern = "/tmp/vemox-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    chmod(dir_.c_str(), 0711);
    fs::path host(VEMOX_HOST);
    fs::copy_file(host, dir_ + "/vemox");
    fs::copy_file(host.parent_path() / "vemox.so", dir_ + "/vemox.so");
    WriteText(dir_ + "/vemox.cfg", "[Command]\n");
    chmod((dir_ + "/vemox.cfg").c_str(), 0644);
  }
  void TearDown() override {
    OsNamedMutexRemoveForRoot(dir_.c_str());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Runs the copy with the arguments, standard input closed and the output
  // kept; as the account "nobody" (or the one named) when asked.
  HostRun Start(const std::vector<std::string>& arguments, bool asNobody = false, const char* account = "nobody") {
    const std::string out = dir_ + "/out.txt";
    const std::string err = dir_ + "/err.txt";
    const pid_t pid = Spawn(arguments, asNobody, out, err, account);
    HostRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
  }

  // Starts the copy and returns at once: its process id (0 when it did not
  // start), its output in the files named.
  pid_t Spawn(const std::vector<std::string>& arguments, bool asNobody, const std::string& out,
              const std::string& err, const char* account = "nobody") {
    std::vector<std::string> words = {dir_ + "/vemox"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string root = "VEMOX_ROOT=" + dir_;
    // The sanitizer build's options reach the host too.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    std::string options = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "");
    std::vector<char*> env = {root.data(), sanitizer ? options.data() : nullptr, nullptr};

    uid_t uid = 0;
    gid_t gid = 0;
    if (asNobody) {
      passwd* nobody = getpwnam(account);
      if (!nobody) return 0;
      uid = nobody->pw_uid;
      gid = nobody->pw_gid;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      FILE* o = std::freopen(out.c_str(), "w", stdout);
      FILE* e = std::freopen(err.c_str(), "w", stderr);
      FILE* i = std::freopen("/dev/null", "r", stdin);
      if (!o || !e || !i) _exit(126);
      if (asNobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(125);
      execve(argv[0], argv.data(), env.data());
      _exit(127);
    }
    return pid > 0 ? pid : 0;
  }

  std::string dir_;
};

}  // namespace host_test

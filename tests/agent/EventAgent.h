// The agent of a session for dialog tests: a forked process that serves
// the Event component on a connection of the configuration, whose dialog
// host is the stand-in host program and whose temporary folder is shared.
// It runs as the account given, as a session's agent runs as the session's
// user. Fork it before this process starts threads of its own.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "rpc/SerializeEvent.h"

class EventAgent {
 public:
  ~EventAgent() { Stop(); }

  // The host answers from the answer file and logs its arguments.
  bool Start(const std::string& connection, const std::string& hostPath, const std::string& temporary,
             const std::string& answerFile, const std::string& logFile, uid_t user, gid_t group) {
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0) _exit(99);
      setenv("TEMP", temporary.c_str(), 1);
      setenv("TMPDIR", temporary.c_str(), 1);
      setenv("VEMOX_TEST_HOST_ANSWER", answerFile.c_str(), 1);
      setenv("VEMOX_TEST_HOST_LOG", logFile.c_str(), 1);
      const std::string name = hostPath.substr(hostPath.rfind('/') + 1);
      ProcessContext* ctx = ContextGet();
      if (!ctx || name.size() >= sizeof ctx->dialogHostName) _exit(100);
      std::strcpy(ctx->dialogHostName, name.c_str());
      CSerializeEvent server;
      server.SetSendName(connection.c_str());
      CConfig* config = GetConfig();
      if (!server.InitializeEvent(config, true, false, nullptr, "Console")) _exit(101);
      if (write(ready[1], "r", 1) != 1) _exit(102);
      char c;
      while (read(stop[0], &c, 1) > 0) {
      }
      server.Unload();
      if (config) ReleaseConfig(config);
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    char c = 0;
    const bool up = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return up;
  }

  void Stop() {
    if (pid_ <= 0) return;
    close(stop_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int stop_ = -1;
};

// Shared pieces of the service request tests: captured trace lines, a
// configuration root with one session of the stand-in, and a real local
// connection from a child process that runs as another account.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "system/OsIdentity.h"
#include "system/OsPeer.h"

namespace service_test {

// The session "WinSta0" of the stand-in belongs to this process's account.
class ServiceFixture : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    char user[256];
    ASSERT_TRUE(OsGetUserName(user, sizeof user));
    account_ = user;
    WriteProfile("WinStation=WinSta0\n");
    sessionUser_ = std::make_unique<ScopedVariable>("VEMOX_SESSION_USER", user);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    ASSERT_TRUE(OsGetSelfIdentity(&self_));
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    sessionUser_.reset();
    ConfigTestRoot::TearDown();
  }
  void WriteMain(const std::string& text) { Write(MainPath(), text); }

  std::string account_;
  OsPeerIdentity self_;
  std::unique_ptr<ScopedVariable> sessionUser_;
};

// A child process that connected to us as 'nobody' and waits until the
// connection closes.
class ForeignPeer {
 public:
  ~ForeignPeer() { Release(); }
  // False (and a reason) when the test cannot be made here.
  bool Connect(std::string* reason) {
    if (geteuid() != 0) return *reason = "needs root to change the user", false;
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) return *reason = "no account 'nobody'", false;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "vemox-peer-" + std::to_string(getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file rights
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0) {
      return *reason = "no listening socket", false;
    }
    child_ = fork();
    if (child_ == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      const int s = socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(3);
      char byte;
      while (read(s, &byte, 1) > 0) {
      }
      _exit(0);
    }
    if (child_ < 0) return *reason = "fork failed", false;
    pollfd wait{listener_, POLLIN, 0};
    if (poll(&wait, 1, 30000) != 1) return *reason = "the child did not connect", false;
    connection_ = accept(listener_, nullptr, nullptr);
    return connection_ >= 0 || (*reason = "accept failed", false);
  }
  int Connection() const { return connection_; }
  pid_t Child() const { return child_; }
  void Release() {
    if (connection_ >= 0) close(connection_);
    if (listener_ >= 0) close(listener_);
    connection_ = listener_ = -1;
    if (child_ > 0) waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  pid_t child_ = -1;
};

}  // namespace service_test

// The service host as a real process: "vemox -service system" and
// "-service user" as plain processes whose life line is their status file,
// stopped by "-service stop" from another process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/HostFixture.h"

namespace {

using host_test::HostRun;
using host_test::ReadText;
using host_test::WriteText;

class ServiceProcessTest : public host_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The copy lies under /tmp, which the location check takes for unsafe.
    WriteText(dir_ + "/vemox.cfg", "[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveSystem=PKCS11,Event\n"
                                   "ActiveUser=Event\n[PKCS11]\nSessionToken=0\n[Trace]\nPath=" +
                                       dir_ + "/trace.txt\n");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (kill(pid, 0) == 0) kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    HostTest::TearDown();
  }
  std::string StatusFile(const std::string& user, const std::string& kind) const {
    return dir_ + "/users/" + user + "/vemox/vemox_" + kind + ".bin";
  }
  // Starts the host and waits until its status file names it.
  pid_t StartHost(const std::string& kind, bool asNobody, const std::string& user) {
    const pid_t pid = Spawn({"-service", kind}, asNobody, dir_ + "/" + kind + ".out", dir_ + "/" + kind + ".err");
    if (pid <= 0) return 0;
    started_.push_back(pid);
    for (int i = 0; i < 200; ++i) {
      if (ReadText(StatusFile(user, kind)) == std::to_string(pid)) return pid;
      if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  // Whether the process ends within the time; reaped when it does.
  static bool Ends(pid_t pid, int ms, int* status = nullptr) {
    for (int waited = 0; waited < ms; waited += 20) {
      int s = 0;
      if (waitpid(pid, &s, WNOHANG) == pid) {
        if (status) *status = s;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The lines of one process in the shared trace.
  std::string Trace(pid_t pid) const {
    char id[16];
    std::snprintf(id, sizeof id, "[%08d:", static_cast<int>(pid));
    std::string lines;
    std::istringstream in(ReadText(dir_ + "/trace.txt"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(id, 0) == 0) lines += line + "\n";
    }
    return lines;
  }
  static std::string Self() {
    const passwd* self = getpwuid(geteuid());
    return self ? self->pw_name : "";
  }

  std::vector<pid_t> started_;
};

TEST_F(ServiceProcessTest, SystemHostStopsThroughItsStatusFile) {
  const pid_t host = StartHost("system", false, Self());
  ASSERT_GT(host, 0) << ReadText(dir_ + "/system.err");
  const auto begin = std::chrono::steady_clock::now();
  HostRun stop = Start({"-service", "stop", "system"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  int status = -1;
  ASSERT_TRUE(Ends(host, 5000, &status)) << "the host still runs";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(host_test::fs::exists(StatusFile(Self(), "system")));

  const std::string trace = Trace(host);
  const std::vector<std::string> order = {
      "Component 'PKCS11' running", "Component 'Event' running", "Service - Start system ... done",
      "Service - Stop system ... done", "Component 'Event' stopped", "Component 'PKCS11' stopped",
      "Service - Cleanup system ... done"};
  size_t at = 0;
  for (const std::string& line : order) {
    const size_t found = trace.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << trace;
    at = found;
  }
}

TEST_F(ServiceProcessTest, StatusFileNamingAnotherProcessEndsTheLoop) {
  const pid_t host = StartHost("system", false, Self());
  ASSERT_GT(host, 0) << ReadText(dir_ + "/system.err");
  WriteText(StatusFile(Self(), "system"), std::to_string(getpid()));
  EXPECT_TRUE(Ends(host, 5000));
}

// The host process of a trace line: its "[pppppppp:" prefix.
pid_t ProcessOfLine(const std::string& trace, const std::string& text) {
  const size_t at = trace.find(text);
  if (at == std::string::npos) return 0;
  const size_t begin = trace.rfind('\n', at);
  const size_t open = begin == std::string::npos ? 0 : begin + 1;
  return static_cast<pid_t>(std::strtol(trace.c_str() + open + 1, nullptr, 10));
}

// A process that has ended (a zombie counts: its parent is gone).
bool Gone(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The service manager's stand-in starts the service's command line as a
// process of its own ("-service main"), and a stop from a third process
// reaches its control handler; STOPPED comes only once the host has ended.
TEST_F(ServiceProcessTest, SystemServiceThroughTheServiceManager) {
  if (geteuid() != 0) GTEST_SKIP() << "installing a service needs the administrator";
  WriteText(dir_ + "/vemox.cfg", "[Service]\nCheckLocation=0\nActiveSystem=PKCS11,Event\n[PKCS11]\n"
                                 "SessionToken=0\n[Trace]\nPath=" + dir_ + "/trace.txt\n");
  WriteText(dir_ + "/service.reg",
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vemox Service]\n"
            "\"ImagePath\"=\"\\\"" + dir_ + "/vemox\\\" -service main\"\n"
            "\"Type\"=dword:00000010\n\"Start\"=dword:00000002\n");
  HostRun imported = Start({"-registry", "import", dir_ + "/service.reg"});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  HostRun start = Start({"-service", "start", "system"});
  EXPECT_EQ(start.exitCode, 0) << start.err;
  // The start returns once the process runs; it reports RUNNING a moment later.
  std::string trace;
  pid_t service = 0;
  for (int wait = 0; wait < 100 && service <= 0; ++wait) {
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    trace = ReadText(dir_ + "/trace.txt");
    service = ProcessOfLine(trace, "Service - Set service status 'RUNNING' ... OK");
  }
  ASSERT_NE(trace.find("Service - Started 'Vemox Service'"), std::string::npos) << trace;
  ASSERT_GT(service, 0) << trace;

  const auto begin = std::chrono::steady_clock::now();
  HostRun stop = Start({"-service", "stop", "system"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = Gone(service);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the service process still runs";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  trace = ReadText(dir_ + "/trace.txt");
  EXPECT_NE(trace.find("Service - Stopped 'Vemox Service'"), std::string::npos) << trace;
  const std::string own = Trace(service);
  const size_t cleanup = own.find("Service - Cleanup system ... done");
  const size_t stopped = own.find("Service - Set service status 'STOPPED' ... OK");
  ASSERT_NE(cleanup, std::string::npos) << own;
  ASSERT_NE(stopped, std::string::npos) << own;
  EXPECT_LT(cleanup, stopped) << "STOPPED only after the host has ended";
  EXPECT_NE(own.find("Service - Control 'STOP' (0)"), std::string::npos) << own;
}

// The agent without a status file lives while its window lives: a second
// agent of the user finds the window and ends at once, a stop posts
// WM_CLOSE to it from another process, and another account's process
// never reaches it.
TEST_F(ServiceProcessTest, UserAgentWindowAcrossProcesses) {
  if (geteuid() != 0) GTEST_SKIP() << "other accounts are needed";
  for (const char* name : {"nobody", "daemon"}) {
    const passwd* account = getpwnam(name);
    ASSERT_NE(account, nullptr) << name;
    const std::string profile = dir_ + "/users/" + name;
    host_test::fs::create_directories(profile);
    ASSERT_EQ(chown(profile.c_str(), account->pw_uid, account->pw_gid), 0);
    chmod(profile.c_str(), 0700);
  }
  chmod((dir_ + "/users").c_str(), 0711);
  WriteText(dir_ + "/vemox.cfg", "[Service]\nCheckLocation=0\nActiveUser=Event\n");
  const pid_t agent = Spawn({"-service", "user"}, true, dir_ + "/user.out", dir_ + "/user.err");
  ASSERT_GT(agent, 0);
  started_.push_back(agent);
  // Its window is there once its receiver listens.
  const std::string sockets = dir_ + "/users/nobody/vemox/windows/" + std::to_string(agent);
  for (int i = 0; i < 250 && !host_test::fs::exists(sockets); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(host_test::fs::exists(sockets)) << ReadText(dir_ + "/user.err");

  const auto second = std::chrono::steady_clock::now();
  HostRun again = Start({"-service", "user"}, true);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(5));

  HostRun foreign = Start({"-service", "stop", "user"}, true, "daemon");
  EXPECT_EQ(foreign.exitCode, 0) << foreign.err;
  EXPECT_FALSE(Ends(agent, 300)) << "another account's process closed the agent";

  const auto begin = std::chrono::steady_clock::now();
  HostRun stop = Start({"-service", "stop", "user"}, true);
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_TRUE(Ends(agent, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

// The agent of a user is stopped by that user; the system account does not
// stop it.
TEST_F(ServiceProcessTest, UserAgentStopsByItsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "another account is needed";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The state root's folder of all profiles is root's; nobody's own
  // profile folder is nobody's.
  const std::string profile = dir_ + "/users/" + nobody->pw_name;
  host_test::fs::create_directories(profile);
  chmod((dir_ + "/users").c_str(), 0711);
  ASSERT_EQ(chown(profile.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  chmod(profile.c_str(), 0700);
  WriteText(dir_ + "/vemox.cfg", "[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveUser=Event\n");
  const pid_t agent = StartHost("user", true, nobody->pw_name);
  ASSERT_GT(agent, 0) << ReadText(dir_ + "/user.err");
  HostRun refused = Start({"-service", "stop", "user"});
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_FALSE(Ends(agent, 500)) << "root stopped another user's agent";
  HostRun stop = Start({"-service", "stop", "user"}, true);
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_TRUE(Ends(agent, 5000));
}

}  // namespace

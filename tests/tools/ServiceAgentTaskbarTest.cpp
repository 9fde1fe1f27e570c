// The per-user agent with its notification-area icon as a real process
// ("vemox -service user", Taskbar and Token) and other processes of the
// same user: "vemox -service refresh", "continue" and "progress" reach the
// icon's window, refresh starts a round; a trace file target that
// redirects hands its lines to the icon's window, which writes them to the
// agent's trace.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/OtherAccount.h"
#include "tools/AgentProcess.h"

namespace {

// In a root that another account can reach, for the other user's command.
class ServiceAgentTaskbar : public AgentProcessFixture {
 protected:
  ServiceAgentTaskbar() : AgentProcessFixture(OsTestRoot::Reach::OtherAccounts) {}

  void SetUp() override {
    AgentProcessFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteSettings("[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveUser=Taskbar,Token\n"
                  "SharedPrefix=vemox-taskbar-" + std::to_string(getpid()) +
                  "\n[Service Taskbar]\nWaitTrayWindowExist=0\nIconSpeed=10\n"
                  "[PKCS11]\nSessionToken=0\n[SmartCardReader]\nPoll=300\n"
                  "[Trace]\nPath=" + root_ + "/trace.txt\n");
  }
  // The exit code of a tool command run to its end.
  int Run(const std::vector<std::string>& arguments) {
    const pid_t pid = Spawn(arguments);
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  bool TraceHas(const std::string& text, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50) {
      if (ReadAll(root_ + "/trace.txt").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  size_t Count(const std::string& text) {
    const std::string trace = ReadAll(root_ + "/trace.txt");
    size_t count = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++count;
    return count;
  }
};

TEST_F(ServiceAgentTaskbar, OtherProcessesReachTheIcon) {
  // No agent yet: the icon words fail.
  EXPECT_EQ(Run({"-service", "refresh"}), 1);
  agent_ = Spawn({"-service", "user"});
  ASSERT_GT(agent_, 0);
  ASSERT_TRUE(TraceHas("Taskbar - Running", 20000)) << ReadAll(root_ + "/trace.txt") << ReadAll(root_ + "/host.out");

  const size_t commands = Count("Taskbar - Command 'REFRESH'");
  EXPECT_EQ(Run({"-service", "refresh"}), 0) << ReadAll(root_ + "/host.out");
  EXPECT_TRUE(TraceHas("Taskbar - Command 'REFRESH'"));
  EXPECT_GT(Count("Taskbar - Command 'REFRESH'"), commands);
  EXPECT_TRUE(TraceHas("Taskbar - Progress up OK")) << "the round raised the progress";
  // Another user's process does not reach the icon.
  passwd* nobody = getpwnam("nobody");
  if (geteuid() == 0 && nobody && OtherAccountReaches(bin_ + "/vemox")) {
    mkdir((root_ + "/users").c_str(), 0711);
    mkdir((root_ + "/users/nobody").c_str(), 0700);
    ASSERT_EQ(chown((root_ + "/users/nobody").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    chmod(bin_.c_str(), 0755);
    chmod((bin_ + "/vemox.cfg").c_str(), 0644);
    const size_t before = Count("Taskbar - Command 'REFRESH'");
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
      if (!std::freopen("/dev/null", "w", stdout)) _exit(126);
      const std::string program = bin_ + "/vemox";
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-service"),
                      const_cast<char*>("refresh"), nullptr};
      execve(argv[0], argv, environ);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count("Taskbar - Command 'REFRESH'"), before);
  }
  EXPECT_EQ(Run({"-service", "continue"}), 0) << "running: nothing to continue, but the window took it";
  EXPECT_TRUE(TraceHas("Taskbar - Command 'CONTINUE'"));

  // A client whose file target redirects everything: its lines, such as
  // the one about finding the window, land in the agent's trace only.
  const std::string clientConfig = root_ + "/client.cfg";
  Write(clientConfig, "[Trace]\nPath=" + root_ + "/client.txt\nRedirectAll=1\n");
  const char* variable = ctx_->configEnvName;
  const std::string saved = std::getenv(variable) ? std::getenv(variable) : "";
  setenv(variable, clientConfig.c_str(), 1);
  const int progress = Run({"-service", "progress"});
  setenv(variable, saved.c_str(), 1);
  EXPECT_TRUE(progress == 0 || progress == 1);
  EXPECT_TRUE(TraceHas("Taskbar - Command 'IN PROGRESS'"));
  EXPECT_TRUE(TraceHas("Service - Window 'Vemox Service - Taskbar - Window' is available"));
  EXPECT_EQ(ReadAll(root_ + "/client.txt").find("Taskbar"), std::string::npos);

  Write(StatusFile(), "0");
  for (int i = 0; i < 250 && waitpid(agent_, nullptr, WNOHANG) != agent_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  agent_ = 0;
  EXPECT_TRUE(TraceHas("Taskbar - Stopped"));
}

}  // namespace

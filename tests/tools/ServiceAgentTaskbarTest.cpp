// The per-user agent with its notification-area icon as a real process
// ("vemox -service user", Taskbar and Token) and other processes of the
// same user: "vemox -service refresh", "continue" and "progress" reach the
// icon's window, refresh starts a round; a trace file target that
// redirects hands its lines to the icon's window, which writes them to the
// agent's trace.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/AgentProcess.h"

namespace {

class ServiceAgentTaskbar : public AgentProcessFixture {
 protected:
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

// The per-user agent as a real process ("vemox -service user", Event and
// Token) and a client in another process: the client's event reaches the
// agent's event component, which runs the configured action; the token
// component starts its first round; the stop ends the agent.
#include <chrono>
#include <string>
#include <thread>

#include "agent/service/ServiceHost.h"
#include "tools/AgentProcess.h"

namespace {

namespace fs = std::filesystem;

class ServiceAgentEvent : public AgentProcessFixture {
 protected:
  void SetUp() override {
    AgentProcessFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteSettings("[Service]\nCheckLocation=0\nRunAsProcess=1\nActiveUser=Event,Token\n"
                  "SharedPrefix=vemox-agent-" + std::to_string(getpid()) +
                  "\n[PKCS11]\nSessionToken=0\n[SmartCardReader]\nPoll=300\n[Action]\n"
                  "1=mark application /usr/bin/touch " + root_ + "/marked -wait 20\n"
                  "[Trace]\nPath=" + root_ + "/trace.txt\n");
  }
  bool Ends(pid_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(ServiceAgentEvent, ClientEventRunsInTheAgent) {
  agent_ = Spawn({"-service", "user"});
  ASSERT_GT(agent_, 0);
  bool up = false;
  for (int i = 0; i < 200 && !(up = ReadAll(StatusFile()) == std::to_string(agent_)); ++i) {
    ASSERT_NE(waitpid(agent_, nullptr, WNOHANG), agent_) << ReadAll(root_ + "/host.out");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << ReadAll(root_ + "/trace.txt");

  // A token-event action runs in the agent; its result is the program's
  // process id, which is not the 0 of success.
  EXPECT_FALSE(ServiceSendEvent("mark", nullptr, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(fs::exists(root_ + "/marked")) << "the agent ran no action\n" << ReadAll(root_ + "/trace.txt");
  // A tool command of the agent's own user answers its exit code.
  Write(root_ + "/value.reg", "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Mark]\n"
                              "\"Set\"=dword:00000001\n");
  EXPECT_TRUE(ServiceSendEvent(("-registry import " + root_ + "/value.reg").c_str(), nullptr, nullptr, 0, nullptr,
                               nullptr));
  EXPECT_FALSE(ServiceSendEvent("-nosuchword", nullptr, nullptr, 0, nullptr, nullptr));
  // A certificate that is no certificate sends nothing.
  const u8 junk[] = {1, 2, 3};
  EXPECT_FALSE(ServiceSendEvent("mark", nullptr, junk, sizeof junk, nullptr, nullptr));
  // No agent of that window station: nobody runs it.
  EXPECT_FALSE(ServiceSendEvent("mark", nullptr, nullptr, 0, nullptr, "Elsewhere"));

  const std::string trace = ReadAll(root_ + "/trace.txt");
  EXPECT_NE(trace.find("Service - Component 'Event' running"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Service - Component 'Token' running"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Service - New token event"), std::string::npos) << trace;

  // The system account may not stop a user's agent by the command; the
  // stop request itself is a "0" in its status file.
  Write(StatusFile(), "0");
  EXPECT_TRUE(Ends(agent_, 5000)) << "the agent still runs";
  agent_ = 0;
}

}  // namespace

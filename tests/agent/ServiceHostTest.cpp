// One run of the service host in this process, with a main loop of the
// test: the components of the mask start in index order and stop in
// reverse, the token component starts rounds that the host completes, and
// session events pause and resume them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceNames.h"
#include "agent/service/ServiceTokenEvent.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"

namespace {

class ServiceHostTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    ConfigTestRoot::TearDown();
  }
  // The position of the first line holding the text, or npos.
  static size_t Where(const std::string& text) { return TraceLines::Dump().find(text); }
};

CServiceHost* g_host = nullptr;

void LockAndUnlockLoop(bool, CServiceHost* host, bool) {
  g_host = host;
  // The first pass starts a round although nothing changed; without a
  // certificate component the host completes it.
  ASSERT_TRUE(TraceLines::WaitFor("Service - New token event", 1));
  ASSERT_TRUE(TraceLines::WaitFor("Service - Update round complete ... DONE", 1));
  ServiceSessionEvent(host, kSessionLock, "WinSta0");
  ServiceSessionEvent(host, kSessionLock, "WinSta0");
  ServiceSessionEvent(host, kSessionUnlock, "WinSta0");
  ServicePowerEvent(host, 4);
  ServicePowerEvent(host, 0x1234);  // no name: ignored
}

TEST_F(ServiceHostTest, PhasesRoundsAndSessionEvents) {
  Write(MainPath(),
        "[Service]\nCheckLocation=0\nActiveSystem=Event,Token\n[SmartCardReader]\nPoll=300\n"
        "[PKCS11]\nSessionToken=0\n");
  RunService(false, LockAndUnlockLoop);
  EXPECT_EQ(ContextGet()->serviceLoopState, 255u);
  EXPECT_EQ(TraceLines::Count("Service - Token event pause"), 1u) << "a repeated lock logs nothing more";
  EXPECT_EQ(TraceLines::Count("Service - Token event continue"), 1u);
  EXPECT_EQ(TraceLines::Count("Service - Power 'PowerSuspend'"), 1u);
  EXPECT_EQ(TraceLines::Count("Service - Power '"), 1u);
  const size_t start = Where("Service - Start system ... done");
  const size_t event = Where("Component 'Event' running");
  const size_t token = Where("Component 'Token' running");
  const size_t stop = Where("Service - Stop system ... done");
  const size_t tokenStopped = Where("Component 'Token' stopped");
  const size_t eventStopped = Where("Component 'Event' stopped");
  const size_t cleanup = Where("Service - Cleanup system ... done");
  ASSERT_NE(cleanup, std::string::npos) << TraceLines::Dump();
  EXPECT_LT(event, token);
  EXPECT_LT(token, start);
  EXPECT_LT(stop, tokenStopped);
  EXPECT_LT(tokenStopped, eventStopped);
  EXPECT_LT(eventStopped, cleanup);
  EXPECT_FALSE(ServiceIsComponentRunning(kComponentEvent));
}

TEST_F(ServiceHostTest, ComponentsWithoutAModuleStayOff) {
  // A component that cannot be made stays off; the run goes on.
  Write(MainPath(), "[Service]\nCheckLocation=0\nActiveSystem=KSP,Combined\n");
  RunService(false, nullptr);
  EXPECT_EQ(TraceLines::Count("running'"), 0u);
  EXPECT_NE(Where("Service - Cleanup system ... done"), std::string::npos);
}

TEST_F(ServiceHostTest, TheCombinedDispatcherLeavesAComponentOfItsProcessAlone) {
  // Its wrapper here works locally: the dispatcher would only answer
  // failures on the component's own connection.
  Write(MainPath(), "[Service]\nCheckLocation=0\nActiveSystem=PKCS11,Combined\nSharedPrefix=vhost" +
                        std::to_string(getpid()) + "\n[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n");
  RunService(false, nullptr);
  EXPECT_EQ(TraceLines::Count("Component 'PKCS11' running"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("WrapperCombined - Not relayed 'PKCS11': the wrapper works locally"), 1u);
  EXPECT_EQ(TraceLines::Count("WrapperCombined - Load FAILED"), 1u);
  EXPECT_EQ(TraceLines::Count("Component 'Combined' running"), 0u);
}

TEST(ServiceTokenEventRules, IntervalAndPauseLists) {
  EXPECT_EQ(ServiceTokenEventInterval(100), 99u);
  EXPECT_EQ(ServiceTokenEventInterval(6000), 999u);
  EXPECT_EQ(ServiceTokenEventInterval(999), 333u);
  struct Case {
    const char* text;
    u32 code;
    u32 result;
  } const kCases[] = {
      {"1", kSessionLock, 1},
      {"1", kSessionUnlock, 2},
      {"1", 4, 0},
      {"0", kSessionLock, 0},
      {"SessionLock, RemoteDisconnect;SessionUnlock,remoteconnect", 4, 1},
      {"SessionLock, RemoteDisconnect;SessionUnlock,remoteconnect", 3, 2},
      {"SessionLock, RemoteDisconnect;SessionUnlock,remoteconnect", kSessionLock, 1},
      {"SessionLock,SessionUnlock", kSessionLock, 0},  // no ";": nothing
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ServiceTokenEventClassify(c.text, c.code, SessionEventName(c.code)), c.result)
        << c.text << " " << c.code;
  }
}

}  // namespace

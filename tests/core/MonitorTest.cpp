#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/Monitor.h"
#include "core/PathMacro.h"
#include "core/ServiceClient.h"
#include "core/ServiceTestSupport.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsPeer.h"

namespace {

// A process id that no longer runs.
u32 DeadProcessId() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<u32>(child);
}

class MonitorTest : public service_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ASSERT_TRUE(OsSetInstallDirectory(VEMOX_BINARY_DIR "/"));
    ranPath_ = Path("ran.cfg");
    // Every action start writes the session and the command into a file,
    // so that the test sees what was run, and where.
    WriteMain(
        "[Service]\n"
        "ActionMonitor=Agent;Svc*\n"
        "ActionStart=Viewer\n"
        "CreateProcess=-config set -path " +
        ranPath_ +
        " -section Ran -entry {name} -value \"{command}\"\n"
        "[Action]\n"
        "1=Agent application self -service user\n"
        "2=Viewer application self -view x\n"
        "3=Plain run something\n"
        "4=SvcRestart application self -config set -path " +
        ranPath_ + " -section Ran -entry Service -value restarted\n");
  }
  void TearDown() override {
    MonitorRemoveAll();
    ServiceFixture::TearDown();
  }
  u32 Request(const std::string& text, const OsPeerIdentity* peer = nullptr) {
    char* reply = reinterpret_cast<char*>(1);
    const u32 result = HelperMonitorRequest(text.c_str(), &reply, peer ? peer : &self_);
    EXPECT_EQ(reply, nullptr);
    return result;
  }
  std::string Ran(const std::string& entry) {
    CConfig* config = OpenConfigFile(ranPath_.c_str(), false, false, false);
    const std::string value = config ? ValueOf(config, "Ran", entry.c_str()) : "<none>";
    if (config) ReleaseConfig(config);
    return value;
  }
  std::string ranPath_;
};

TEST_F(MonitorTest, ActionsAreAllowedByTheTwoLists) {
  bool monitored = true;
  char* definition = HelperGetActionDefinition("Agent", &monitored);
  ASSERT_NE(definition, nullptr);
  EXPECT_STREQ(definition, "application self -service user");
  EXPECT_TRUE(monitored);
  std::free(definition);
  definition = HelperGetActionDefinition("Viewer", &monitored);
  ASSERT_NE(definition, nullptr);
  EXPECT_FALSE(monitored);
  std::free(definition);
  EXPECT_EQ(HelperGetActionDefinition("Plain", &monitored), nullptr);

  CConfig* config = GetConfig();
  ASSERT_NE(config, nullptr);
  char* name = ConfigFindMonitorAction(config, "-service user");
  EXPECT_STREQ(name, "Agent");
  std::free(name);
  EXPECT_EQ(ConfigFindMonitorAction(config, "-view x"), nullptr);  // start only
  EXPECT_EQ(ConfigFindMonitorAction(config, "-service system"), nullptr);
  ReleaseConfig(config);
}

TEST_F(MonitorTest, StartOnlyActionsAndProcessZeroAnswerSix) {
  EXPECT_EQ(Request("start 1234 KEY12345 WinSta0 Viewer"), 6u);
  EXPECT_EQ(MonitorCount(), 0u);
  EXPECT_EQ(Request("start 0 KEY12345 WinSta0 Agent"), 6u);
  EXPECT_EQ(MonitorCount(), 0u);
  EXPECT_EQ(Ran("WinSta0"), "-service user");  // started at once
  EXPECT_EQ(TraceLines::Count("Helper - Monitor start 'Agent'"), 1u);
}

TEST_F(MonitorTest, MalformedRequestsFail) {
  for (const char* text : {"", "start", "start 12 KEY WinSta0", "start 12x KEY WinSta0 Agent",
                           "start 0x1FFFFFFFF KEY WinSta0 Agent", "start  12 KEY WinSta0 Agent", "stop 12",
                           "create WinSta0", "create WinSta0 Plain", "check now", "bogus"}) {
    EXPECT_EQ(Request(text), 6u) << text;
  }
  EXPECT_EQ(Request("stop 1 nokey12"), 6u);
  EXPECT_EQ(TraceLines::Count("Helper - Monitor not found 1"), 1u);
  EXPECT_EQ(HelperMonitorRequest("check", nullptr, nullptr), 5u);
  EXPECT_EQ(MonitorCount(), 0u);
}

TEST_F(MonitorTest, WatchIsStoppedOnlyWithItsKey) {
  const std::string pid = std::to_string(getpid());
  ASSERT_EQ(Request("start " + pid + " KEY12345 WinSta0 Agent"), 0u);
  ASSERT_EQ(Request("start 0x" +
                    [] {
                      char hex[16];
                      std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(getpid()));
                      return std::string(hex);
                    }() +
                    " OTHERKEY WinSta0 Agent"),
            0u);  // the same process again: still one watch
  EXPECT_EQ(MonitorCount(), 1u);
  EXPECT_EQ(Request("stop " + pid + " WRONGKEY"), 6u);
  EXPECT_EQ(Request("stop " + pid + " KEY12345"), 0u);
  EXPECT_EQ(MonitorCount(), 0u);
}

TEST_F(MonitorTest, ADeadProcessIsRestartedInItsSession) {
  ASSERT_EQ(MonitorAdd(static_cast<u32>(getpid()), "LIVEKEY1", "WinSta0", "Agent"), 0u);
  const u32 dead = DeadProcessId();
  ASSERT_EQ(MonitorAdd(dead, "DEADKEY1", "WinSta0", "Agent"), 0u);
  EXPECT_EQ(Request("check"), 0u);
  EXPECT_EQ(MonitorCount(), 1u);
  EXPECT_EQ(TraceLines::Count("Helper - Process " + std::to_string(dead) + " 'Agent' dead"), 1u);
  EXPECT_EQ(TraceLines::Count("Helper - Monitor restart 'Agent'"), 1u);
  EXPECT_EQ(Ran("WinSta0"), "-service user");
  MonitorCheck(false);
  EXPECT_EQ(TraceLines::Count("Helper - Monitor restart 'Agent'"), 1u);
}

TEST_F(MonitorTest, RestartsOfAnActionThatDiesAtOnceAreBounded) {
  for (u32 i = 0; i < kMonitorMaxRestarts + 3; ++i) {
    ASSERT_EQ(MonitorAdd(DeadProcessId(), "DEADKEY1", "WinSta0", "Agent"), 0u);
    MonitorCheck(false);
  }
  EXPECT_EQ(MonitorCount(), 0u);
  EXPECT_EQ(TraceLines::Count("Helper - Monitor restart 'Agent'"), kMonitorMaxRestarts);
  EXPECT_EQ(TraceLines::Count("restarted too often"), 3u);
}

TEST_F(MonitorTest, ARequestTakesItsIdentityFromThePeer) {
  OsPeerIdentity other{};
  other.processId = 4711;
  other.userId = 12345;
  std::strcpy(other.winStation, "RDP-Tcp#7");
  struct Case {
    std::string request;
    u32 result;
  } cases[] = {
      {"start 4712 KEY12345 RDP-Tcp#7 Agent", 5},  // not its process
      {"start 4711 KEY12345 WinSta0 Agent", 5},    // not its session
      {"create WinSta0 Agent", 5},
      {"stop " + std::to_string(getpid()) + " KEY12345", 5},
      {"start 4711 KEY12345 RDP-Tcp#7 Agent", 0},
      {"stop 4711 KEY12345", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Request(c.request, &other), c.result) << c.request;
  EXPECT_EQ(Ran("WinSta0"), "<none>");
}

TEST_F(MonitorTest, ForeignUserIsRefusedForAnotherSession) {
  service_test::ForeignPeer foreign;
  std::string reason;
  if (!foreign.Connect(&reason)) GTEST_SKIP() << reason;
  // The session WinSta0 is root's here.
  ScopedVariable sessionUser("VEMOX_SESSION_USER", "root");
  OsPeerIdentity peer;
  ASSERT_TRUE(OsGetPeerIdentity(foreign.Connection(), &peer));
  EXPECT_EQ(peer.processId, static_cast<u32>(foreign.Child()));
  EXPECT_NE(peer.userId, 0u);
  EXPECT_STREQ(peer.account, "nobody");
  EXPECT_FALSE(peer.administrator);
  EXPECT_STREQ(peer.winStation, "");
  const std::string child = std::to_string(foreign.Child());
  EXPECT_EQ(Request("start " + child + " KEY12345 WinSta0 Agent", &peer), 5u);
  EXPECT_EQ(Request("start 0 KEY12345 WinSta0 Agent", &peer), 5u);
  EXPECT_EQ(Request("create WinSta0 Agent", &peer), 5u);
  EXPECT_EQ(MonitorCount(), 0u);
  EXPECT_EQ(Ran("WinSta0"), "<none>");

  // Once the session is nobody's, the same peer may watch itself there.
  ScopedVariable nobodySession("VEMOX_SESSION_USER", "nobody");
  ASSERT_TRUE(OsGetPeerIdentity(foreign.Connection(), &peer));
  EXPECT_STREQ(peer.winStation, "WinSta0");
  EXPECT_EQ(Request("start " + std::to_string(getpid()) + " KEY12345 WinSta0 Agent", &peer), 5u);
  EXPECT_EQ(Request("start " + child + " KEY12345 WinSta0 Agent", &peer), 0u);
  EXPECT_EQ(MonitorCount(), 1u);
}

TEST_F(MonitorTest, PeerOfASocketThatIsNotLocalIsUnknown) {
  OsPeerIdentity peer;
  EXPECT_FALSE(OsGetPeerIdentity(-1, &peer));
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_FALSE(OsGetPeerIdentity(s, &peer));
  close(s);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(OsGetPeerIdentity(pair[0], &peer));
  EXPECT_EQ(peer.processId, static_cast<u32>(getpid()));
  EXPECT_EQ(peer.userId, static_cast<u32>(geteuid()));
  EXPECT_STREQ(peer.winStation, "WinSta0");
  close(pair[0]);
  close(pair[1]);
}

TEST_F(MonitorTest, MonitorProcessRefusesUnfitArguments) {
  for (const char* text : {"4711 abc Svc", "0 KEY1234567 SvcRestart", "4711 KEY1234567",
                           "4711 KEY1234567 Agentx", "4711 KEY1234567 Viewer", "x KEY1234567 SvcRestart"}) {
    EXPECT_EQ(HelperMonitorRun(text), 6u) << text;
  }
  EXPECT_EQ(TraceLines::Count("Helper - Monitor service"), 0u);
}

TEST_F(MonitorTest, MonitorEndsQuietlyWhenTheServiceStopsInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "the monitor runs for administrators only";
  ASSERT_TRUE(HelperWriteMonitorKey("KEY1234567890"));
  char key[64];
  ASSERT_TRUE(HelperReadMonitorKey(key, sizeof key));
  EXPECT_STREQ(key, "KEY1234567890");
  const std::string text = std::to_string(getpid()) + " KEY1234567890 SvcRestart";
  std::thread stopper([] {
    for (int i = 0; i < 2000 && TraceLines::Count("Helper - Monitor service") == 0; ++i) OsSleep(10);
    HelperMonitorServiceStop("-service system", "OTHERKEY");  // not its key: stays
    HelperMonitorServiceStop("-service system", "KEY1234567890");
  });
  EXPECT_EQ(HelperMonitorRun(text.c_str()), 0u);
  stopper.join();
  EXPECT_EQ(TraceLines::Count("Helper - Monitor service " + std::to_string(getpid()) + " done"), 1u);
  EXPECT_FALSE(HelperReadMonitorKey(key, sizeof key));
  EXPECT_EQ(Ran("Service"), "<none>");

  ASSERT_TRUE(HelperWriteMonitorKey("NEWKEY123456"));
  EXPECT_EQ(HelperMonitorRun(text.c_str()), 0u);
  EXPECT_EQ(TraceLines::Count("updated"), 1u);
}

TEST_F(MonitorTest, MonitorRestartsAServiceThatDied) {
  if (geteuid() != 0) GTEST_SKIP() << "the monitor runs for administrators only";
  ASSERT_TRUE(HelperWriteMonitorKey("KEY1234567890"));
  const std::string text = std::to_string(DeadProcessId()) + " KEY1234567890 SvcRestart";
  // The host executable "vemox" lies in the build folder.
  char savedHost[sizeof(ProcessContext::hostProgramName)];
  std::memcpy(savedHost, ctx_->hostProgramName, sizeof savedHost);
  std::strcpy(ctx_->hostProgramName, "vemox");
  char host[kMaxPath];
  const bool found = HelperFindHostProgram(host, sizeof host);
  EXPECT_EQ(HelperMonitorRun(text.c_str()), 0u);
  EXPECT_EQ(TraceLines::Count(" dead"), 1u);
  char key[64];
  EXPECT_FALSE(HelperReadMonitorKey(key, sizeof key));
  // The action runs in a new host process.
  for (int i = 0; i < 3000 && Ran("Service") == "<none>"; ++i) OsSleep(20);
  std::memcpy(ctx_->hostProgramName, savedHost, sizeof savedHost);
  ASSERT_TRUE(found);
  EXPECT_EQ(Ran("Service"), "restarted") << TraceLines::Dump();
}

TEST_F(MonitorTest, UserSideAsksTheServiceToWatchIt) {
  static std::string sent;
  ServiceClientFunctions client;
  client.sendRequest = [](const char* verb, const char* text, char** reply) -> u32 {
    sent = std::string(verb) + ":" + text;
    if (reply) *reply = nullptr;
    return 0;
  };
  ServiceClientRegister(&client);
  char* key = HelperMonitorUserStart("-service user");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::strlen(key), kMonitorKeyLength);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(sent, "monitor:start " + pid + " " + key + " WinSta0 Agent");
  HelperMonitorUserStop("-service user", key);
  EXPECT_EQ(sent, "monitor:stop " + pid + " " + key);
  std::free(key);
  EXPECT_EQ(MonitorToolCommand("check"), 0u);
  EXPECT_EQ(sent, "monitor:check");
  ServiceClientRegister(nullptr);
  EXPECT_EQ(HelperMonitorUserStart("-service user"), nullptr);
}

}  // namespace

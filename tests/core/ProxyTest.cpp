#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/Proxy.h"
#include "core/ServiceClient.h"
#include "core/ServiceTestSupport.h"
#include "core/StringUtil.h"
#include "system/OsError.h"

namespace {

// Relays of the remote endpoints as the tests see them.
struct FakeRelay {
  std::string type;
  std::string name;
  std::string extra;
  std::string account;
  bool dead = false;
};

std::atomic<int> gLive{0};
std::atomic<FakeRelay*> gMade{nullptr};
std::atomic<bool> gFailStart{false};
std::atomic<bool> gHangStart{false};
std::atomic<bool> gInStart{false};
std::mutex gLastGuard;
FakeRelay gLast;

void* Create() {
  ++gLive;
  return new FakeRelay;
}
void Destroy(void* relay) {
  --gLive;
  delete static_cast<FakeRelay*>(relay);
}
char* Reply(void* relay, const char* account, bool) {
  const std::string text = "conn-" + static_cast<FakeRelay*>(relay)->name + "|" + account;
  return StrDuplicate(text.c_str());
}
bool Start(void* relay, CConfig*, const char* type, const char* name, const char* extra, const char* account,
           char** reply) {
  gInStart = true;
  // A bounded hang: the test lets it go, or it ends by itself.
  for (int i = 0; gHangStart && i < 3000; ++i) OsSleep(10);
  gInStart = false;
  auto* fake = static_cast<FakeRelay*>(relay);
  *fake = FakeRelay{type, name, extra, account, false};
  gMade = fake;
  {
    std::lock_guard<std::mutex> guard(gLastGuard);
    gLast = *fake;
  }
  if (gFailStart) return false;
  if (reply) *reply = Reply(relay, account, false);
  return true;
}
char* Status(void*) { return StrDuplicate("\"now\" active"); }
bool IsDead(void* relay) { return static_cast<FakeRelay*>(relay)->dead; }
bool Matches(void* relay, const char* type, const char* name) {
  auto* fake = static_cast<FakeRelay*>(relay);
  return (std::strcmp(type, "any") == 0 || fake->type == type) &&
         (std::strcmp(name, "any") == 0 || fake->name == name);
}

class ProxyTest : public service_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    WriteMain("[Service]\nProxyMaxTime=0\n");
    gFailStart = false;
    gHangStart = false;
    ProxyRelayFunctions functions;
    functions.create = Create;
    functions.destroy = Destroy;
    functions.start = Start;
    functions.getReply = Reply;
    functions.getStatusText = Status;
    functions.isDead = IsDead;
    functions.matches = Matches;
    ProxyRegisterRelay(&functions);
  }
  void TearDown() override {
    gHangStart = false;
    WaitIdle();
    ProxyRemoveAll();
    ProxyRegisterRelay(nullptr);
    EXPECT_EQ(gLive.load(), 0);
    ServiceFixture::TearDown();
  }

  u32 Request(const std::string& text, std::string* reply = nullptr, const OsPeerIdentity* peer = nullptr) {
    char* out = nullptr;
    const u32 result = HelperProxyRequest(text.c_str(), &out, peer ? peer : &self_);
    if (reply) *reply = out ? out : "<null>";
    std::free(out);
    return result;
  }
  std::string RelayCount() {
    std::string reply;
    EXPECT_EQ(Request("status", &reply), 0u);
    return reply;
  }
  // The proxy command thread of an earlier request has ended.
  void WaitIdle() {
    WriteMain("[Service]\nProxyMaxTime=0\n");
    for (int i = 0; i < 3000 && gInStart; ++i) OsSleep(10);
    WriteMain("[Service]\nProxyMaxTime=5000\n");
    for (int i = 0; i < 300 && Request("check") != 0; ++i) OsSleep(20);
    WriteMain("[Service]\nProxyMaxTime=0\n");
  }
};

TEST_F(ProxyTest, RequestersShareOneRelayUntilTheLastStopsOrForce) {
  const std::string start = "start x WinSta0 " + account_;
  std::string reply;
  ASSERT_EQ(Request(start, &reply), 0u);
  EXPECT_EQ(reply, "conn-WinSta0|" + account_);
  ASSERT_EQ(Request(start, &reply), 0u);
  EXPECT_EQ(reply, "conn-WinSta0|" + account_);
  EXPECT_EQ(gLive.load(), 1);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy add x/WinSta0 count 2"), 1u);

  EXPECT_EQ(Request("stop x WinSta0 " + account_), 0u);
  EXPECT_EQ(gLive.load(), 1);
  EXPECT_EQ(RelayCount(), "1");
  EXPECT_EQ(Request(start), 0u);
  EXPECT_EQ(Request("stop x WinSta0 force"), 0u);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy remove x/WinSta0 count 1 (force)"), 1u);
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(RelayCount(), "0");

  EXPECT_EQ(Request("stop x WinSta0"), 0u);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy aleady removed x/WinSta0"), 1u);
}

TEST_F(ProxyTest, NameCarriesAnExtraTextUpToTheHash) {
  ASSERT_EQ(Request("start vdp WinSta0,a b,c# " + account_), 0u);
  std::lock_guard<std::mutex> guard(gLastGuard);
  EXPECT_EQ(gLast.name, "WinSta0");
  EXPECT_EQ(gLast.extra, "a b,c");
  EXPECT_EQ(gLast.account, account_);
}

TEST_F(ProxyTest, WithoutAnAccountTheReplyIsForThePeer) {
  std::string reply;
  ASSERT_EQ(Request("start x WinSta0", &reply), 0u);
  EXPECT_EQ(reply, "conn-WinSta0|" + account_);
}

TEST_F(ProxyTest, MalformedAndUnknownCommandsFailAndMakeNothing) {
  for (const char* text :
       {"", "start", "start x", "stop", "stop x", "bogus x y", "START x WinSta0", "wait abc"}) {
    if (std::strcmp(text, "wait abc") == 0 && !self_.administrator) continue;
    EXPECT_EQ(Request(text), 6u) << text;
  }
  EXPECT_EQ(gLive.load(), 0);
  char* reply = nullptr;
  EXPECT_EQ(HelperProxyRequest(nullptr, &reply, &self_), 6u);
  EXPECT_EQ(HelperProxyRequest("status", &reply, nullptr), 5u);
  EXPECT_EQ(reply, nullptr);
}

TEST_F(ProxyTest, FailedStartDestroysTheRelay) {
  gFailStart = true;
  EXPECT_EQ(Request("start x WinSta0"), 6u);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy add x/WinSta0 failed"), 1u);
  EXPECT_EQ(gLive.load(), 0);
  ProxyRegisterRelay(nullptr);
  gFailStart = false;
  EXPECT_EQ(Request("start x WinSta0"), 6u);
  EXPECT_EQ(gLive.load(), 0);
}

TEST_F(ProxyTest, DeadRelaysGoOnCheckAndBeforeAnAdd) {
  ASSERT_EQ(Request("start x WinSta0"), 0u);
  gMade.load()->dead = true;
  EXPECT_EQ(Request("check"), 0u);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy remove dead x/WinSta0 count 1"), 1u);
  EXPECT_EQ(gLive.load(), 0);

  ASSERT_EQ(Request("start x WinSta0"), 0u);
  gMade.load()->dead = true;
  ASSERT_EQ(ProxyAdd("y", "Other", "", account_.c_str(), nullptr), 0u);
  EXPECT_EQ(gLive.load(), 1);
  EXPECT_EQ(RelayCount(), "1");
  ProxyRemoveAll();
  EXPECT_EQ(TraceLines::Count("Helper - Proxy remove all y/Other count 1"), 1u);
  EXPECT_EQ(gLive.load(), 0);
}

TEST_F(ProxyTest, ASlowCommandIsAbandonedAndKeepsTheNextOneOut) {
  WriteMain("[Service]\nProxyMaxTime=100\n");
  gHangStart = true;
  EXPECT_EQ(Request("start x WinSta0"), 6u);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy command wait finish (max 100 ms, wait 10 ms)"), 1u);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy command wait finish aborted"), 1u);
  EXPECT_EQ(Request("status"), 6u);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy command busy (earlier command still processing)"), 1u);
  gHangStart = false;
  WaitIdle();
  // The abandoned command finished on its own and made its relay.
  EXPECT_EQ(gLive.load(), 1);
}

TEST_F(ProxyTest, AQuickCommandOnTheThreadGivesItsReply) {
  WriteMain("[Service]\nProxyMaxTime=10000\n");
  std::string reply;
  ASSERT_EQ(Request("start x WinSta0", &reply), 0u);
  EXPECT_EQ(reply, "conn-WinSta0|" + account_);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy command wait finish done"), 1u);
  EXPECT_EQ(TraceLines::Count("Helper - Proxy command thread ... done"), 1u);
}

TEST_F(ProxyTest, APeerActsOnlyForItsOwnSessionAndAccount) {
  OsPeerIdentity other{};
  other.processId = 4711;
  other.userId = 12345;
  std::strcpy(other.account, "mallory");
  std::strcpy(other.winStation, "RDP-Tcp#7");
  other.sessionId = 7;
  struct Case {
    const char* request;
    u32 result;
  } cases[] = {
      {"start x WinSta0 mallory", 5},
      {"start x RDP-Tcp#7 alice", 5},
      {"start x any mallory", 5},
      {"stop x WinSta0 force", 5},
      {"stop any any force", 5},
      {"stop-all", 5},
      {"wait 1", 5},
      {"start x RDP-Tcp#7 mallory", 0},
      {"stop x RDP-Tcp#7", 0},
      {"status", 0},
  };
  ASSERT_EQ(Request("start x WinSta0"), 0u);
  for (const Case& c : cases) EXPECT_EQ(Request(c.request, nullptr, &other), c.result) << c.request;
  EXPECT_EQ(gLive.load(), 1);

  OsPeerIdentity system = other;
  system.administrator = true;
  EXPECT_EQ(Request("start x RDP-Tcp#9 alice", nullptr, &system), 0u);
  EXPECT_EQ(Request("stop-all", nullptr, &system), 0u);
  EXPECT_EQ(gLive.load(), 0);
}

TEST_F(ProxyTest, ToolCommandSendsTheRestAsARequest) {
  static std::string sent;
  ServiceClientFunctions client;
  client.sendRequest = [](const char* verb, const char* text, char** reply) -> u32 {
    sent = std::string(verb) + ":" + text;
    if (reply) *reply = nullptr;
    return 0;
  };
  ServiceClientRegister(&client);
  EXPECT_EQ(ProxyToolCommand("status"), 0u);
  EXPECT_EQ(sent, "proxy:status");
  sent.clear();
  EXPECT_EQ(ProxyToolCommand("process run"), 0u);
  EXPECT_EQ(sent, "");
  EXPECT_EQ(TraceLines::Count("Helper - Proxy process not available"), 1u);
  ServiceClientRegister(nullptr);
  EXPECT_EQ(SendServiceRequest("proxy", "status", nullptr), kServiceNotAvailable);
}

}  // namespace

// The connection lifecycle of CSerialize: Hello, Goodbye and Status, the
// server's connection records and who may use them, limits, time-outs,
// the call lock and reconnection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Mutex.h"
#include "core/Trace.h"
#include "rpc/Communication.h"
#include "rpc/Serialize.h"
#include "rpc/SerializeLifecycleSupport.h"
#include "rpc/host/SerializeProbe.h"

namespace {

using lifecycle::Bytes;
using lifecycle::CLoopTransport;
using lifecycle::CProbe;
using lifecycle::User;

class SerializeConnectionTest : public ::testing::Test {
 public:
  void SetUp() override {
    ContextEnsure(false);
    TraceSetCallback(TraceLines::Collect);
    TraceLines::Clear();
    ASSERT_TRUE(server_.Initialize(nullptr, true, true));
  }
  void TearDown() override { TraceSetCallback(nullptr); }

  // A connection-mode client whose frames reach `server` from `caller`.
  CLoopTransport* Attach(CProbe& client, CSerialize* server, CommunicationCaller caller) {
    EXPECT_TRUE(client.Initialize(nullptr, false, true));
    auto transport = std::make_unique<CLoopTransport>(server, caller);
    CLoopTransport* raw = transport.get();
    client.AttachTransport(std::move(transport));
    return raw;
  }

  static Bytes One() {
    CSerialize w;
    Bytes out(16);
    u32 used = 0;
    w.PutU32Tag1(7, out.data(), &used, 16);
    out.resize(used);
    return out;
  }

  // A Hello frame of the given id, protocol, version and program.
  static Bytes Hello(const std::string& id, u32 protocol, u32 version, const char* program) {
    CSerialize w;
    Bytes frame(4 + 25 + 256);
    u8* b = frame.data() + 29;
    u32 used = 0;
    w.PutU32Tag1(protocol, b, &used, 256);
    w.PutU32Tag1(version, b, &used, 256);
    w.PutString(program, b, &used, 256);
    frame[0] = 0x00;
    frame[1] = probe::kBase >> 8;
    std::memcpy(frame.data() + 4, id.data(), 24);
    frame[28] = 0;
    frame.resize(29 + used);
    return frame;
  }

  // The result word of a server's answer to a frame (0xFFFFFFFF: none).
  static u32 Answer(CSerialize& server, const Bytes& frame, CommunicationCaller caller) {
    u8 reply[512];
    u32 length = sizeof reply;
    const CommunicationCaller* previous = CSerialize::SetCaller(&caller);
    const bool ok = server.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply, &length);
    CSerialize::SetCaller(previous);
    if (!ok || length < 8) return 0xFFFFFFFF;
    return reply[4] | reply[5] << 8 | reply[6] << 16 | static_cast<u32>(reply[7]) << 24;
  }

  CProbe server_;
};

// A record belongs to the account (and process, when the transport knows
// it) that sent its Hello: nobody else can call on it, greet it again or
// end it, whatever the frame says.
TEST_F(SerializeConnectionTest, ARecordServesOnlyTheCallerWhoOpenedIt) {
  CProbe owner;
  Attach(owner, &server_, User(1000, 77));
  ASSERT_EQ(owner.SendHello(), 0u);
  EXPECT_EQ(server_.CountConnections(), 1u);
  EXPECT_EQ(owner.CallItems(probe::kEmpty, {}, nullptr), 0u);

  // Another client that copies the id: other user, same user in another
  // process, a sender the kernel could not name.
  for (const CommunicationCaller& thief : {User(1001, 77), User(1000, 78), CommunicationCaller{}}) {
    CProbe other;
    Attach(other, &server_, thief);
    ASSERT_TRUE(other.SetConnectionIdForTest(owner.GetConnectionId()));
    EXPECT_EQ(other.CallItems(probe::kEmpty, {}, nullptr), kSerializeFailed) << thief.userId;
    EXPECT_NE(other.SendHello(), 0u) << thief.userId;
    Bytes goodbye = Hello(owner.GetConnectionId(), 0, 0, "x");
    goodbye[0] = 0xFF;
    EXPECT_EQ(Answer(server_, goodbye, thief), 0u);
    EXPECT_EQ(server_.CountConnections(), 1u) << thief.userId;
  }
  EXPECT_EQ(owner.CallItems(probe::kEmpty, {}, nullptr), 0u);
  // The owner's Goodbye ends it; its id is unknown from then on.
  owner.SetHelloDoneForTest();
  EXPECT_EQ(owner.SendGoodbye(), 0u);
  EXPECT_EQ(server_.CountConnections(), 0u);
  EXPECT_EQ(owner.CallItems(probe::kEmpty, {}, nullptr), kSerializeFailed);
}

// One account holds at most its share of the records: its next Hello is
// refused while another account's is taken. A record serves only the
// channel (the socket) its Hello came over and ends with it.
TEST_F(SerializeConnectionTest, AnAccountHoldsItsShareAndARecordEndsWithItsChannel) {
  CProbe s;
  ASSERT_TRUE(s.Initialize(nullptr, true, true));
  auto id = [](u32 n) {
    char text[32];
    std::snprintf(text, sizeof text, "%024u", n);
    return std::string(text);
  };
  for (u32 i = 0; i < kSerializeMaxConnectionsPerUser; ++i)
    ASSERT_EQ(Answer(s, Hello(id(i), 0x101, kSerializeProtocolVersion, "a"), User(1001)), 0u) << i;
  EXPECT_EQ(Answer(s, Hello(id(5000), 0x101, kSerializeProtocolVersion, "a"), User(1001)), 6u);
  EXPECT_EQ(TraceLines::Count("refused: user 1001 holds 1024 connections"), 1u);
  EXPECT_EQ(Answer(s, Hello(id(5001), 0x101, kSerializeProtocolVersion, "a"), User(1000)), 0u);
  EXPECT_EQ(s.CountConnections(), kSerializeMaxConnectionsPerUser + 1);

  CommunicationCaller first = User(1000), second = User(1000);
  first.channel = 7;
  second.channel = 8;
  ASSERT_EQ(Answer(s, Hello(id(6000), 0x101, kSerializeProtocolVersion, "a"), first), 0u);
  Bytes call = Hello(id(6000), 0, 0, "x");
  call[0] = probe::kEmpty & 0xFF;
  EXPECT_EQ(Answer(s, call, second), kSerializeFailed);
  EXPECT_EQ(Answer(s, call, first), 0u);
  s.RemoveChannelConnections(8);
  EXPECT_EQ(Answer(s, call, first), 0u);
  s.RemoveChannelConnections(7);
  EXPECT_EQ(Answer(s, call, first), kSerializeFailed);
  EXPECT_EQ(s.CountConnections(), kSerializeMaxConnectionsPerUser + 1);
}

TEST_F(SerializeConnectionTest, HelloEdgeCases) {
  const std::string id = "ABCDEFGHIJKLMNOPQRSTUVWX";
  const CommunicationCaller me = User(1000);
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"protocol 0x100 answers 6 and makes no record",
       [&] {
         CProbe s;
         ASSERT_TRUE(s.Initialize(nullptr, true, true));
         EXPECT_EQ(Answer(s, Hello(id, 0x100, kSerializeProtocolVersion, "a"), me), 6u);
         EXPECT_EQ(s.CountConnections(), 0u);
         EXPECT_EQ(TraceLines::Count("Serialize - Protocol mismatch (0100 - 0101)"), 1u);
       }},
      {"a second Hello with another program is refused, with the same one restored",
       [&] {
         CProbe s;
         ASSERT_TRUE(s.Initialize(nullptr, true, true));
         EXPECT_EQ(Answer(s, Hello(id, 0x101, kSerializeProtocolVersion, "a"), me), 0u);
         EXPECT_EQ(Answer(s, Hello(id, 0x101, kSerializeProtocolVersion, "b"), me), 6u);
         EXPECT_EQ(s.closed, 0);
         EXPECT_EQ(Answer(s, Hello(id, 0x101, kSerializeProtocolVersion, "a"), me), 0u);
         EXPECT_EQ(s.closed, 1);
         EXPECT_EQ(s.CountConnections(), 1u);
       }},
      {"an old client turns undecided workers off; workers already on refuse it",
       [&] {
         CConfig config;
         const char text[] = "[Service]\nUseWorkerThread=1\n";
         ASSERT_TRUE(config.OpenMemory(text, sizeof text - 1, true));
         CProbe s;
         ASSERT_TRUE(s.Initialize(&config, true, true));
         EXPECT_EQ(s.GetWorkerMode(), kWorkerUndecided);
         EXPECT_EQ(Answer(s, Hello(id, 0x101, 0x01010011, "a"), me), 0u);
         EXPECT_EQ(s.GetWorkerMode(), kWorkerOff);
         CProbe on;
         ASSERT_TRUE(on.Initialize(&config, true, true));
         EXPECT_EQ(Answer(on, Hello(id, 0x101, kSerializeProtocolVersion, "a"), me), 0u);
         EXPECT_EQ(on.GetWorkerMode(), kWorkerOn);
         EXPECT_EQ(Answer(on, Hello("BCDEFGHIJKLMNOPQRSTUVWXY", 0x101, 0x01010011, "a"), me), 6u);
         EXPECT_EQ(TraceLines::Count("Serialize - Version mismatch (01010011 - 01040035)"), 1u);
       }},
      {"a Goodbye for an unknown id answers 0 with no items",
       [&] {
         Bytes goodbye = Hello(id, 0, 0, "x");
         goodbye[0] = 0xFF;
         u8 reply[64];
         u32 length = sizeof reply;
         ASSERT_TRUE(server_.OnReceive(goodbye.data(), static_cast<u32>(goodbye.size()), reply, &length));
         EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
       }},
      {"a Hello without its program answers 6",
       [&] {
         Bytes hello = Hello(id, 0x101, kSerializeProtocolVersion, "a");
         hello.resize(29 + 10);
         EXPECT_EQ(Answer(server_, hello, me), 6u);
         EXPECT_EQ(server_.CountConnections(), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    c.check();
  }
}

TEST_F(SerializeConnectionTest, HelloAndStatusReportWhatTheServerHolds) {
  CProbe a, b;
  CLoopTransport* transport = Attach(a, &server_, User(1000));
  Attach(b, &server_, User(1000));
  ASSERT_EQ(a.SendHello(), 0u);
  // The Hello: protocol, version, program, process id, agreement, cipher,
  // an absent blob and an absent window station.
  const Bytes& hello = transport->last;
  ASSERT_GT(hello.size(), 29u + 18u);
  EXPECT_EQ(Bytes(hello.begin() + 29, hello.begin() + 47),
            (Bytes{1, 4, 0, 0, 0, 0x01, 0x01, 0, 0, 1, 4, 0, 0, 0, 0x35, 0x00, 0x04, 0x01}));
  ASSERT_EQ(b.SendHello(), 0u);
  u32 connections = 0, contexts = 7;
  ASSERT_EQ(a.SendStatus(&connections, &contexts), 0u);
  EXPECT_EQ(connections, 2u);
  EXPECT_EQ(contexts, 0u);
  EXPECT_EQ(TraceLines::Count("Serialize - Total 2 connections (0 contexts)"), 1u);
  // Ids are random even when a derived one is asked for.
  CConfig config;
  const char text[] = "[Service]\nPredictableUniqueID=1\n";
  ASSERT_TRUE(config.OpenMemory(text, sizeof text - 1, true));
  CProbe c, d;
  ASSERT_TRUE(c.Initialize(&config, false, true));
  ASSERT_TRUE(d.Initialize(&config, false, true));
  ASSERT_NE(c.GetConnectionId(), nullptr);
  EXPECT_STRNE(c.GetConnectionId(), d.GetConnectionId());
}

TEST_F(SerializeConnectionTest, ContextLimitsAndTimeouts) {
  struct Case {
    u32 maxSessions;
    const char* settings;
    const char* program;
    u32 limit;
    u32 idle;
  };
  const std::vector<Case> cases = {
      {256, "MaxContexts=2\n", "app", 8, 604800},
      {256, "MaxContexts=1000\n", "app", 256, 604800},
      {40, "MaxContexts=1\n", "app", 4, 604800},
      {256, "", "app", 32, 604800},
      {256, "MaxContextsApp=100,other;64,ap*\nIdleTimeoutApp=9,*\n", "app", 64, 9},
      {256, "MaxContextsApp=100,other\nIdleTimeoutApp=12345678,app\nIdleTimeout=5\n", "app", 32, 5},
  };
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  const u32 saved = ctx->settings.pkcs11MaxSessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ctx->settings.pkcs11MaxSessions = c.maxSessions;
    CConfig config;
    const std::string text = std::string("[Service Probe]\n") + c.settings;
    ASSERT_TRUE(config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
    CProbe s("Probe", true, true);
    ASSERT_TRUE(s.Initialize(&config, true, true));
    u32 idle = 0, limit = 0;
    s.GetConnectionLimits(c.program, &idle, &limit);
    EXPECT_EQ(limit, c.limit);
    EXPECT_EQ(idle, c.idle);
  }
  ctx->settings.pkcs11MaxSessions = saved;

  // Transmit time-outs: scaled once for connection mode and "Generic",
  // also after a reload; 0xFFFFFF and more never.
  struct Timeout {
    const char* component;
    bool connectionMode;
    u32 held;
    u32 expected;
  };
  for (const Timeout& t :
       {Timeout{"Probe", true, 3000, 30000}, Timeout{"Generic", false, 3000, 90000},
        Timeout{"Probe", false, 3000, 3000}, Timeout{"Probe", true, 0xFFFFFFFF, 0xFFFFFFFF}}) {
    CProbe s(t.component, t.connectionMode, false);
    s.SetMaxTransmitTime(t.held);
    ASSERT_TRUE(s.Initialize(nullptr, false, true));
    EXPECT_EQ(s.GetMaxTransmitTime(), t.expected) << t.component;
    s.Unload();
    ASSERT_TRUE(s.Initialize(nullptr, false, true));
    EXPECT_EQ(s.GetMaxTransmitTime(), t.expected) << t.component << " after a reload";
  }
  // The Goodbye waits a tenth of a short time-out, at most 3 s.
  for (const auto& [held, expected] :
       std::vector<std::pair<u32, u32>>{{500, 50}, {0xFFFFFFFF, 0xFFFFFFFF}, {30000, 3000}}) {
    CProbe client;
    CLoopTransport* transport = Attach(client, &server_, User(1000));
    ASSERT_EQ(client.SendHello(), 0u);
    client.SetHelloDoneForTest();
    client.SetMaxTransmitTime(held);
    EXPECT_EQ(client.SendGoodbye(), 0u);
    EXPECT_EQ(transport->lastTimeout, expected) << held;
  }
}

TEST_F(SerializeConnectionTest, IdleRecordsAreRemovedAndClosed) {
  CConfig config;
  const char text[] = "[Service Probe]\nIdleTimeout=60\nIdleCheck=0\n";
  ASSERT_TRUE(config.OpenMemory(text, sizeof text - 1, true));
  CProbe s("Probe", true, true);
  ASSERT_TRUE(s.Initialize(&config, true, true));
  const CommunicationCaller me = User(1000);
  ASSERT_EQ(Answer(s, Hello("ABCDEFGHIJKLMNOPQRSTUVWX", 0x101, kSerializeProtocolVersion, "a"), me), 0u);
  ASSERT_EQ(Answer(s, Hello("BCDEFGHIJKLMNOPQRSTUVWXY", 0x101, kSerializeProtocolVersion, "a"), me), 0u);
  s.RemoveIdleConnections();
  EXPECT_EQ(s.CountConnections(), 2u);
  s.Age(61);
  // A call refreshes its record; the other one goes.
  Bytes call = Hello("BCDEFGHIJKLMNOPQRSTUVWXY", 0, 0, "x");
  call[0] = probe::kEmpty & 0xFF;
  EXPECT_EQ(Answer(s, call, me), 0u);
  s.RemoveIdleConnections();
  EXPECT_EQ(s.CountConnections(), 1u);
  EXPECT_EQ(s.closed, 1);
  call = Hello("ABCDEFGHIJKLMNOPQRSTUVWX", 0, 0, "x");
  call[0] = probe::kEmpty & 0xFF;
  EXPECT_EQ(Answer(s, call, me), kSerializeFailed);
}

TEST_F(SerializeConnectionTest, TheCallLockFollowsLockMode) {
  struct Case {
    const char* component;
    bool server;
    u32 mode;
    const char* name;  // null: anonymous; "" no lock
  };
  const std::vector<Case> cases = {
      {"Probe", false, 0, ""},
      {"Probe", false, 7, ""},
      {"Probe", false, 1, nullptr},
      {"Probe", true, 2, nullptr},
      {"Probe", false, 3, "Serialize-Client"},
      {"Probe", true, 3, "Serialize-Server"},
      {"PKCS11", false, 0x84, "PKCS11-Client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    CConfig config;
    const std::string text = "[Service]\nLockMode=" + std::to_string(c.mode) + "\n";
    ASSERT_TRUE(config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
    CProbe s(c.component, false, false);
    ASSERT_TRUE(s.Initialize(&config, c.server, true));
    if (c.name && !*c.name) {
      EXPECT_FALSE(s.LockCall());
      continue;
    }
    ASSERT_TRUE(s.LockCall());
    CMutex* lock = s.GetCallLock();
    ASSERT_NE(lock, nullptr);
    EXPECT_GE(lock->GetRecursion(), 1u);
    if (c.name) {
      ASSERT_NE(lock->GetName(), nullptr);
      EXPECT_NE(std::string(lock->GetName()).find(c.name), std::string::npos) << lock->GetName();
    }
    s.UnlockCall();
    EXPECT_EQ(lock->GetRecursion(), 0u);
  }
  // Kind 2: one lock for all objects of a role.
  CConfig config;
  const char text[] = "[Service]\nLockMode=2\n";
  ASSERT_TRUE(config.OpenMemory(text, sizeof text - 1, true));
  CProbe a(false), b(false), c(false);
  ASSERT_TRUE(a.Initialize(&config, true, true));
  ASSERT_TRUE(b.Initialize(&config, true, true));
  ASSERT_TRUE(c.Initialize(&config, false, true));
  EXPECT_EQ(a.GetCallLock(), b.GetCallLock());
  EXPECT_NE(a.GetCallLock(), c.GetCallLock());
}

// Over shared memory in one process: Initialize greets the server, Unload
// says goodbye; after the server is gone and back, a call reopens the
// connection (at most once per 10 s).
TEST_F(SerializeConnectionTest, OverSharedMemoryTheClientGreetsReconnectsAndLeaves) {
  if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
  // The reconnection reads the process's own configuration: the test uses
  // it too.
  CConfig* main = GetConfig();
  ASSERT_NE(main, nullptr);
  CConfig& config = *main;
  const std::string connection = "mem VCONN" + std::to_string(getpid());
  auto server = std::make_unique<CProbe>();
  server->SetSendName(connection.c_str());
  ASSERT_TRUE(server->Initialize(&config, true, false)) << TraceLines::Dump();
  CProbe client;
  client.SetSendName(connection.c_str());
  ASSERT_TRUE(client.Initialize(&config, false, false)) << TraceLines::Dump();
  EXPECT_TRUE(client.IsHelloDone());
  EXPECT_EQ(server->CountConnections(), 1u);
  EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), 0u);
  const std::string first = client.GetConnectionId();

  // The server restarts: the old id is unknown there.
  server = std::make_unique<CProbe>();
  server->SetSendName(connection.c_str());
  ASSERT_TRUE(server->Initialize(&config, true, false));
  const u32 dead = client.CallItems(probe::kEmpty, {}, nullptr);
  EXPECT_EQ(dead, kSerializeFailed);
  client.SetSendMode(true);
  client.CheckRemoteServer(probe::kEmpty, dead);
  EXPECT_EQ(TraceLines::Count("SerializeProbe - Reconnected remote server"), 1u) << TraceLines::Dump();
  ASSERT_NE(client.GetConnectionId(), nullptr);
  EXPECT_NE(client.GetConnectionId(), first);
  EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), 0u);
  // A second dead call within 10 s does not reconnect again.
  client.CheckRemoteServer(probe::kEmpty, kSerializeFailed);
  EXPECT_EQ(TraceLines::Count("SerializeProbe - Reconnected remote server"), 1u);
  EXPECT_EQ(server->CountConnections(), 1u);
  client.Unload();
  EXPECT_EQ(server->CountConnections(), 0u);
  server.reset();
  // With the server gone for good the check reports it and leaves the
  // object unloaded; an object not in send mode is not reconnected.
  CProbe lost;
  lost.SetSendName(connection.c_str());
  EXPECT_FALSE(lost.Reconnect(false));
  lost.SetSendMode(true);
  TraceLines::Clear();
  lost.CheckRemoteServer(probe::kEmpty, kSerializeFailed);
  EXPECT_EQ(TraceLines::Count("SerializeProbe - Remote server is dead"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Serialize - Failed to reload connection (Probe)"), 1u);
  EXPECT_FALSE(lost.IsInitialized());
  ReleaseConfig(main);
  const std::string mine = "VCONN" + std::to_string(getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    if (entry.path().filename().string().find(mine) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
}

// A listening server's idle thread removes a connection left unused
// longer than IdleTimeout; Unload stops the thread.
TEST_F(SerializeConnectionTest, TheIdleThreadRemovesUnusedConnections) {
  if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
  const std::string prefix = "Global\\vidle" + std::to_string(getpid());
  const std::string text =
      "[Service]\nSharedPrefix=" + prefix + "\n[Service Probe]\nIdleTimeout=1\nIdleCheck=1\n";
  CConfig config;
  ASSERT_TRUE(config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
  const std::string connection = "mem IDLE" + std::to_string(getpid());
  CProbe server("Probe", true, true);
  server.SetSendName(connection.c_str());
  ASSERT_TRUE(server.Initialize(&config, true, false));
  CProbe client(true);
  client.SetSendName(connection.c_str());
  ASSERT_TRUE(client.Initialize(&config, false, false));
  EXPECT_EQ(server.CountConnections(), 1u);
  for (int i = 0; i < 60 && server.CountConnections() != 0; ++i) usleep(100000);
  EXPECT_EQ(server.CountConnections(), 0u);
  EXPECT_EQ(TraceLines::Count("Serialize - Idle check 'Probe' every 1 seconds (timeout 1 seconds)"), 1u);
  EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), kSerializeFailed);
  client.Unload();
  server.Unload();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    if (entry.path().filename().string().find("vidle" + std::to_string(getpid())) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
}

// Whether a face sends: a send name always; else a component of the client
// mask, for a client load only and only while it does not run here.
TEST_F(SerializeConnectionTest, TheSendDecisionFollowsTheClientMask) {
  struct Case {
    const char* settings;
    bool server;
    u32 component;
    bool expected;
  };
  const Case cases[] = {
      {"[Service]\nActiveClient=4\n", false, 2, true},
      {"[Service]\nActiveClient=4\n", true, 2, false},
      {"[Service]\nActiveClient=4\n", false, 3, false},
      {"[Service]\nActiveClient=0\nActiveUser=4\n", false, 2, false},
      {"[Service]\nActiveUser=4\nActiveSystem=8\n", false, 3, true},
      {"[Service]\nActiveSystem=8\n", false, 2, false},
      // The default mask holds the cache but not PKCS#11.
      {"", false, 1, true},
      {"", false, 2, false},
      {"[Service]\nActiveClient=0xFFFFFFFF\n", false, 40, false},
  };
  for (const Case& c : cases) {
    CConfig config;
    config.OpenMemory(c.settings, static_cast<u32>(std::strlen(c.settings)), true);
    CSerialize serializer;
    EXPECT_EQ(serializer.ShouldSend(&config, c.server, c.component), c.expected) << c.settings << c.component;
  }
  CSerialize serializer;
  EXPECT_FALSE(serializer.ShouldSend(nullptr, false, 2));
  serializer.SetSendName("mem SOMEWHERE");
  EXPECT_TRUE(serializer.ShouldSend(nullptr, true, 2));
  // A component the service host runs in this process is not sent.
  CConfig config;
  const char text[] = "[Service]\nActiveClient=4\n";
  config.OpenMemory(text, sizeof text - 1, true);
  CSerialize plain;
  CSerialize::SetComponentRunningHook([](u32 index) { return index == 2; });
  EXPECT_FALSE(plain.ShouldSend(&config, false, 2));
  CSerialize::SetComponentRunningHook(nullptr);
  EXPECT_TRUE(plain.ShouldSend(&config, false, 2));
}

}  // namespace

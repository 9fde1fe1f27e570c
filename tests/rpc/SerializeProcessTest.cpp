// Calls between two processes: this test is the client, vemox-rpc-host the
// listening server of the probe serializer, over "mem" and "usr".
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/ServingProcess.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "rpc/host/SerializeProbe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The probe's program as the server: closing its input ends it, and it
// prints "ready" once it listens.
class HostServer : public CServingProcess {
 public:
  HostServer() : CServingProcess(VEMOX_RPC_HOST, false) {}
  bool Start(const std::string& connections, const std::string& prefix) {
    return CServingProcess::Start({"server", connections, prefix});
  }
};

class SerializeProcessTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    // A prefix and a connection name of this test alone, so that parallel
    // runs do not meet; both processes use the same prefix.
    static int next = 0;
    prefix_ = "Global\\vprobe" + std::to_string(getpid());
    name_ = "PROBE-" + std::to_string(++next);
    const std::string text = "[Service]\nSharedPrefix=" + prefix_ + "\n";
    ASSERT_TRUE(config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
  }
  // A killed server leaves its objects behind; they are this test's alone.
  void TearDown() override {
    const std::string mine = "vprobe" + std::to_string(getpid()) + "-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      const std::string file = entry.path().filename().string();
      if (file.find(mine) != std::string::npos) std::filesystem::remove(entry.path(), error);
    }
  }
  std::string Connection() const { return std::string(GetParam()) + " " + name_; }

  // The trace lines of a failed connect go to the test's output.
  bool Connect(probe::CSerializeProbe& client, const std::string& connections) {
    client.SetSendName(connections.c_str());
    TraceSetCallback(TraceLines::Collect);
    TraceLines::Clear();
    const bool connected = client.Initialize(&config_, false, false);
    TraceSetCallback(nullptr);
    if (!connected) ADD_FAILURE() << TraceLines::Dump();
    return connected;
  }

  CConfig config_;
  std::string prefix_;
  std::string name_;
};

TEST_P(SerializeProcessTest, EveryTagRoundTripsByteExact) {
  HostServer server;
  ASSERT_TRUE(server.Start(Connection(), prefix_));
  probe::CSerializeProbe client;
  ASSERT_TRUE(Connect(client, Connection()));
  const std::vector<u8> request = probe::EveryTagItems();
  for (int i = 0; i < 3; ++i) {
    std::vector<u8> reply;
    ASSERT_EQ(client.CallItems(probe::kEcho, request, &reply), 0u);
    EXPECT_EQ(reply, request);
  }
  // The server learnt the caller's account from the kernel.
  std::vector<u8> reply;
  ASSERT_EQ(client.CallItems(probe::kWho, {}, &reply), 0u);
  u32 known = 0, user = 0;
  ASSERT_TRUE(client.GetU32Tag1(&known, reply.data(), static_cast<u32>(reply.size())));
  ASSERT_TRUE(client.GetU32Tag2(&user, reply.data(), static_cast<u32>(reply.size())));
  EXPECT_EQ(known, 1u);
  EXPECT_EQ(user, static_cast<u32>(geteuid()));
}

TEST_P(SerializeProcessTest, NoneFallsBackToTheNextAlternative) {
  HostServer server;
  ASSERT_TRUE(server.Start(Connection(), prefix_));
  probe::CSerializeProbe client;
  ASSERT_TRUE(Connect(client, "none;" + Connection()));
  EXPECT_EQ(TraceLines::Count("Communication - Protocol 'none -' unavailable"), 1u) << TraceLines::Dump();
  ASSERT_NE(client.GetTransport(), nullptr);
  EXPECT_STREQ(client.GetTransport()->GetLabel(), Connection().c_str());
  EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), 0u);
}

TEST_P(SerializeProcessTest, ServerKilledMidCallFailsInTimeAndARestartAnswers) {
  HostServer server;
  ASSERT_TRUE(server.Start(Connection(), prefix_));
  probe::CSerializeProbe client;
  ASSERT_TRUE(Connect(client, Connection()));
  ASSERT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), 0u);

  std::vector<u8> sleep(9);
  u32 used = 0;
  ASSERT_TRUE(client.PutU32Tag1(5000, sleep.data(), &used, 9));
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Kill();
  });
  const auto start = Clock::now();
  const u32 result = client.CallItems(probe::kSleep, sleep, nullptr, 1500);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  killer.join();
  EXPECT_EQ(result, kSerializeFailed);
  EXPECT_LT(elapsed, 3000) << "the call outlived its time-out";

  // A new server process takes over the objects the killed one left, so
  // the same client's next call is answered.
  HostServer again;
  ASSERT_TRUE(again.Start(Connection(), prefix_));
  std::vector<u8> reply;
  const std::vector<u8> request = probe::EveryTagItems();
  EXPECT_EQ(client.CallItems(probe::kEcho, request, &reply), 0u);
  EXPECT_EQ(reply, request);
}

INSTANTIATE_TEST_SUITE_P(Namespaces, SerializeProcessTest, ::testing::Values("mem", "usr"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace

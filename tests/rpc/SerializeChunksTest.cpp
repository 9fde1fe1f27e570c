// Long messages and workers of CSerialize: requests in chunks, replies in
// parts, results fetched from worker threads, and frames of these kinds
// that do not belong where they arrive.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "rpc/Communication.h"
#include "rpc/Serialize.h"
#include "rpc/SerializeLifecycleSupport.h"

extern char** environ;

namespace {

using lifecycle::Bytes;
using lifecycle::CLoopTransport;
using lifecycle::CProbe;
using lifecycle::kMirror;
using lifecycle::User;

u32 Le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

Bytes BlobItems(u32 n) {
  Bytes blob(n);
  for (u32 i = 0; i < n; ++i) blob[i] = static_cast<u8>(i * 7 + 1);
  CSerialize w;
  Bytes out(n + 16);
  u32 used = 0;
  EXPECT_TRUE(w.PutBlob(blob.data(), n, out.data(), &used, static_cast<u32>(out.size())));
  out.resize(used);
  return out;
}

class SerializeChunksTest : public ::testing::Test {
 public:
  void SetUp() override {
    ContextEnsure(false);
    TraceSetCallback(TraceLines::Collect);
    TraceLines::Clear();
  }
  void TearDown() override { TraceSetCallback(nullptr); }

  // A client of `server` whose transport carries at most `chunk` bytes
  // and whose server may answer at most `reply` bytes at once.
  CLoopTransport* Attach(CProbe& client, CSerialize* server, u32 chunk, u32 reply,
                         CommunicationCaller caller = User(1000)) {
    EXPECT_TRUE(client.Initialize(config_, false, true));
    auto transport = std::make_unique<CLoopTransport>(server, caller);
    transport->SetMaxTransmitSize(chunk);
    transport->replyCapacity = reply;
    CLoopTransport* raw = transport.get();
    client.AttachTransport(std::move(transport));
    if (client.UsesConnectionMode()) {
      EXPECT_EQ(client.SendHello(), 0u);
    }
    raw->frames.clear();
    return raw;
  }

  void UseConfig(const std::string& text) {
    ASSERT_TRUE(memory_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
    config_ = &memory_;
  }

  CConfig memory_;
  CConfig* config_ = nullptr;
};

// A frame of C + 1 bytes goes as one chunk of C bytes and a last chunk of
// 25; one of C bytes goes whole. A reply longer than the server's capacity
// R comes back in parts that fill R, the last one with the rest.
TEST_F(SerializeChunksTest, LongRequestsGoInChunksAndLongRepliesInParts) {
  constexpr u32 C = 1024;
  CProbe server(false);
  ASSERT_TRUE(server.Initialize(nullptr, true, true));
  struct Case {
    u32 blob;     // frame = 4 + (5 + blob) + 9 bytes
    u32 reply;    // the server's reply capacity (0: all)
    std::vector<u32> sizes;  // the frames the client sends
  };
  const std::vector<Case> cases = {
      {C - 18, 0, {C}},
      {C - 17, 0, {C, 25}},
      {3 * C, 0, {C, C, C, 12 + 3 * C + 18 - 3 * (C - 12)}},
      // Reply items 3014: parts of 1008, 1008 and a last one of 998.
      {3000, 1024, {C, C, 12 + 3018 - 2 * (C - 12), 12, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob);
    CProbe client(false);
    CLoopTransport* transport = Attach(client, &server, C, c.reply);
    const Bytes items = BlobItems(c.blob);
    Bytes reply;
    ASSERT_EQ(client.CallItems(kMirror, items, &reply), 0u);
    ASSERT_EQ(reply.size(), items.size() + 9);
    EXPECT_TRUE(std::equal(items.begin(), items.end(), reply.begin()));
    std::vector<u32> sizes;
    for (const Bytes& f : transport->frames) sizes.push_back(static_cast<u32>(f.size()));
    EXPECT_EQ(sizes, c.sizes);
    if (sizes.size() > 1) {
      // Chunks: 0xFD, the last 0xFC, all with one transfer id.
      const Bytes& first = transport->frames.front();
      EXPECT_EQ(first[0], kSerializeChunk);
      EXPECT_EQ(first[1], probe::kBase >> 8);
      for (const Bytes& f : transport->frames)
        if (f[0] == kSerializeChunk || f[0] == kSerializeLastChunk) {
          EXPECT_TRUE(std::equal(first.begin() + 4, first.begin() + 12, f.begin() + 4));
        }
    }
    EXPECT_EQ(server.CountTransfers(), 0u);
  }
}

// Frames of transfers and workers that the server cannot place get empty
// replies (the client sees 0x80FFFFFF) and leave nothing behind.
TEST_F(SerializeChunksTest, StrayChunksPartsAndFetchesGetEmptyReplies) {
  UseConfig("[Service]\nMaxRequestSize=2048\nUseWorkerThread=1\n");
  CProbe server(true);
  ASSERT_TRUE(server.Initialize(config_, true, true));
  auto answer = [&](const Bytes& frame, CommunicationCaller caller, Bytes* out = nullptr) {
    u8 reply[256];
    u32 length = sizeof reply;
    const CommunicationCaller* previous = CSerialize::SetCaller(&caller);
    const bool ok = server.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply, &length);
    CSerialize::SetCaller(previous);
    if (out) out->assign(reply, reply + (ok ? length : 0));
    return ok ? length : 0;
  };
  auto frame = [](u8 function, const Bytes& id, u32 data) {
    Bytes f = {function, probe::kBase >> 8, 0, 0};
    f.insert(f.end(), id.begin(), id.end());
    f.resize(f.size() + data, 0x41);
    return f;
  };
  const Bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
  const CommunicationCaller me = User(1000), other = User(1001);
  EXPECT_EQ(answer(frame(kSerializeLastChunk, id, 40), me), 0u) << "a last chunk never creates a transfer";
  EXPECT_EQ(answer(frame(kSerializeChunk, id, 0), me), 0u) << "a chunk of 12 bytes";
  EXPECT_EQ(answer(frame(kSerializeNextPart, id, 0), me), 0u) << "a part of no transfer";
  EXPECT_EQ(server.CountTransfers(), 0u);
  // Someone else's transfer is unknown to the caller.
  Bytes reply;
  ASSERT_EQ(answer(frame(kSerializeChunk, id, 100), me, &reply), 16u);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), reply.begin() + 8));
  EXPECT_EQ(answer(frame(kSerializeChunk, id, 100), other), 0u);
  EXPECT_EQ(answer(frame(kSerializeLastChunk, id, 100), other), 0u);
  EXPECT_EQ(server.CountTransfers(), 1u);
  // Gathering past MaxRequestSize answers [0][2] and drops the transfer.
  ASSERT_EQ(answer(frame(kSerializeChunk, id, 2000), me, &reply), 8u);
  EXPECT_EQ(reply, (Bytes{0, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(server.CountTransfers(), 0u);
  // A gathered frame that is itself a chunk is refused.
  const Bytes inner = {9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(answer(frame(kSerializeChunk, inner, 10), me), 16u);
  Bytes outer = frame(kSerializeChunk, id, 0);
  const Bytes wrapped = frame(kSerializeLastChunk, inner, 5);
  outer.insert(outer.end(), wrapped.begin(), wrapped.end());
  ASSERT_EQ(answer(outer, me), 16u);
  EXPECT_EQ(answer(frame(kSerializeLastChunk, id, 1), me), 0u);
  EXPECT_EQ(server.CountTransfers(), 1u) << "the inner transfer is untouched";
  server.RemoveAllTransfers();
  // A flood of transfers is cut off.
  for (u32 i = 0; i < kSerializeMaxTransfers; ++i) {
    Bytes many = id;
    std::memcpy(many.data(), &i, 4);
    ASSERT_EQ(answer(frame(kSerializeChunk, many, 1), me), 16u) << i;
  }
  EXPECT_EQ(answer(frame(kSerializeChunk, id, 1), me), 0u);
  EXPECT_EQ(server.CountTransfers(), kSerializeMaxTransfers);
  server.RemoveAllTransfers();
  // Result fetches: wrong size, unknown worker, wrong ticket, other caller.
  CProbe client(true);
  Attach(client, &server, 0x20000, 0);
  EXPECT_EQ(server.GetWorkerMode(), kWorkerOn);
  CSerialize w;
  Bytes items(16);
  u32 used = 0;
  w.PutU32Tag1(1500, items.data(), &used, 16);
  items.resize(used);
  Bytes call = {probe::kSleep & 0xFF, probe::kBase >> 8, 0, 0};
  call.insert(call.end(), client.GetConnectionId(), client.GetConnectionId() + 24);
  call.push_back(0);
  call.insert(call.end(), items.begin(), items.end());
  ASSERT_EQ(answer(call, me, &reply), 20u);
  EXPECT_EQ(Le32(reply.data() + 4), kSerializeNotReady);
  Bytes fetch(reply.begin() + 8, reply.end());
  EXPECT_EQ(Le32(fetch.data()), probe::kBase | kSerializeWorkerResult);
  Bytes longer = fetch;
  longer.push_back(0);
  Bytes unknown = fetch;
  unknown[4] ^= 0x55;
  Bytes ticket = fetch;
  ticket[8] ^= 1;
  EXPECT_EQ(answer(longer, me), 0u);
  EXPECT_EQ(answer(unknown, me), 0u);
  EXPECT_EQ(answer(ticket, me), 0u);
  EXPECT_EQ(answer(fetch, other), 0u);
  // The owner still gets it: not ready while it sleeps, then the result.
  u32 length = 0;
  for (int i = 0; i < 100 && (length = answer(fetch, me, &reply)) == 20; ++i) usleep(50000);
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(reply, (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(answer(fetch, me), 0u) << "a collected result is gone";
}

// A call longer than the worker wait answers "not ready"; the client
// fetches after pauses of W/5, 2W/5 ... until the result is there, or
// gives up after MaxResponseWait.
TEST_F(SerializeChunksTest, SlowCallsRunOnWorkersAndTheClientPolls) {
  UseConfig("[Service]\nUseWorkerThread=" + std::to_string(100 << 16 | 1) + "\nMaxResponseWait=400\n");
  CProbe server(true);
  ASSERT_TRUE(server.Initialize(config_, true, true));
  CProbe client(true);
  Attach(client, &server, 0x20000, 0);
  ASSERT_EQ(server.GetWorkerMode(), kWorkerOn);
  CSerialize w;
  auto sleep = [&](u32 ms) {
    Bytes items(16);
    u32 used = 0;
    w.PutU32Tag1(ms, items.data(), &used, 16);
    items.resize(used);
    return items;
  };
  EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), 0u);
  EXPECT_EQ(TraceLines::Count("Serialize - Response not ready (wait 20)"), 0u);
  EXPECT_EQ(client.CallItems(probe::kSleep, sleep(250), nullptr), 0u);
  EXPECT_EQ(TraceLines::Count("Serialize - Response not ready (wait 20)"), 1u);
  EXPECT_EQ(TraceLines::Count("Serialize - Response not ready (wait 40)"), 1u);
  // Two calls at once run on two workers.
  std::thread other([&] {
    CProbe second(true);
    Attach(second, &server, 0x20000, 0);
    EXPECT_EQ(second.CallItems(probe::kSleep, sleep(200), nullptr), 0u);
  });
  EXPECT_EQ(client.CallItems(probe::kSleep, sleep(200), nullptr), 0u);
  other.join();
  EXPECT_GE(server.CountWorkers(), 2u);
  // Polling ends at MaxResponseWait.
  TraceLines::Clear();
  EXPECT_EQ(client.CallItems(probe::kSleep, sleep(1500), nullptr), kSerializeFailed);
  EXPECT_EQ(TraceLines::Count("Serialize - Response not ready after 300 ms, giving up"), 1u) << TraceLines::Dump();
  server.Unload();
  EXPECT_EQ(server.CountWorkers(), 0u);
}

// Over shared memory between two objects of this process: a 1 MiB request
// through an area of 64 KiB, its 1 MiB reply in parts.
TEST_F(SerializeChunksTest, AMebibyteCrossesASmallSharedArea) {
  if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
  const std::string prefix = "Global\\vchunk" + std::to_string(getpid());
  UseConfig("[Service]\nSharedPrefix=" + prefix + "\nMaxTransmitSize=" + std::to_string(0x120000) +
            "\nMaxRequestSize=" + std::to_string(0x120000) + "\n");
  const std::string name = "CHUNK" + std::to_string(getpid());
  CProbe server(true);
  server.SetSendName(("mem " + name + ",65536").c_str());
  ASSERT_TRUE(server.Initialize(config_, true, false)) << TraceLines::Dump();
  CProbe client(true);
  client.SetSendName(("mem " + name).c_str());
  ASSERT_TRUE(client.Initialize(config_, false, false)) << TraceLines::Dump();
  EXPECT_LE(client.GetMaxTransmitSize(), 65536u);
  const Bytes items = BlobItems(1 << 20);
  Bytes reply;
  EXPECT_EQ(client.CallItems(kMirror, items, &reply), 0u);
  ASSERT_EQ(reply.size(), items.size() + 9);
  EXPECT_TRUE(std::equal(items.begin(), items.end(), reply.begin()));
  EXPECT_GT(client.GetTransmissions(), 16u);
  client.Unload();
  server.Unload();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    if (entry.path().filename().string().find("vchunk" + std::to_string(getpid())) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
}

// Over shared memory: a call of 1.5 s on a worker comes back although one
// transmission may take only 1 s.
TEST_F(SerializeChunksTest, AWorkerOutlastsTheTransmitTimeOverSharedMemory) {
  if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
  const std::string prefix = "Global\\vwork" + std::to_string(getpid());
  UseConfig("[Service]\nSharedPrefix=" + prefix + "\nMaxTransmitTime=1000\nUseWorkerThread=" +
            std::to_string(200 << 16 | 1) + "\n");
  const std::string name = "WORK" + std::to_string(getpid());
  CProbe server(true);
  server.SetSendName(("mem " + name).c_str());
  ASSERT_TRUE(server.Initialize(config_, true, false)) << TraceLines::Dump();
  CProbe client(true);
  client.SetSendName(("mem " + name).c_str());
  ASSERT_TRUE(client.Initialize(config_, false, false)) << TraceLines::Dump();
  EXPECT_EQ(client.GetMaxTransmitTime(), 1000u);
  CSerialize w;
  Bytes items(16);
  u32 used = 0;
  w.PutU32Tag1(1500, items.data(), &used, 16);
  items.resize(used);
  EXPECT_EQ(client.CallItems(probe::kSleep, items, nullptr), 0u) << TraceLines::Dump();
  EXPECT_GE(TraceLines::Count("Serialize - Response not ready (wait 40)"), 1u);
  client.Unload();
  server.Unload();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    if (entry.path().filename().string().find("vwork" + std::to_string(getpid())) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
}

}  // namespace

namespace {

// The client process of the test below: this program again, running only
// this test with the connection it is given.
TEST(SerializeChunksChild, DISABLED_ClientCallsAndWaits) {
  const char* connection = getenv("VEMOX_CHILD_CONNECTION");
  const char* prefix = getenv("VEMOX_CHILD_PREFIX");
  if (!connection || !prefix) GTEST_SKIP();
  ContextEnsure(false);
  const std::string text = std::string("[Service]\nSharedPrefix=") + prefix + "\n";
  CConfig config;
  ASSERT_TRUE(config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
  CProbe client(true);
  client.SetSendName(connection);
  ASSERT_TRUE(client.Initialize(&config, false, false));
  CSerialize w;
  Bytes items(16);
  u32 used = 0;
  w.PutU32Tag1(1000, items.data(), &used, 16);
  items.resize(used);
  // Killed while it polls for this result.
  client.CallItems(probe::kSleep, items, nullptr);
  pause();
}

// A client killed while its call runs on a worker leaves its record and
// an uncollected result; the server goes on serving, and the idle checks
// clear both: the record as soon as its process has ended, the result
// once it is older than IdleTimeout.
TEST_F(SerializeChunksTest, AClientKilledMidCallLeavesNothingAfterTheIdleCheck) {
  if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
  const std::string prefix = "Global\\vkill" + std::to_string(getpid());
  UseConfig("[Service]\nSharedPrefix=" + prefix + "\nUseWorkerThread=" + std::to_string(100 << 16 | 1) +
            "\n[Service Probe]\nIdleTimeout=1\nIdleCheck=0\n");
  const std::string name = "mem KILL" + std::to_string(getpid());
  CProbe server("Probe", true, true);
  server.SetSendName(name.c_str());
  ASSERT_TRUE(server.Initialize(config_, true, false)) << TraceLines::Dump();

  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string connectionVar = "VEMOX_CHILD_CONNECTION=" + name;
  const std::string prefixVar = "VEMOX_CHILD_PREFIX=" + prefix;
  std::vector<std::string> env = {connectionVar, prefixVar};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SerializeChunksChild.DISABLED_ClientCallsAndWaits";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self, filter.data(), disabled.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()), 0);
  // Killed once its call is on a worker and not ready.
  bool busy = false;
  for (int i = 0; i < 200 && !busy; ++i) {
    usleep(20000);
    busy = server.CountConnections() == 1 && server.CountWorkers() == 1 &&
           TraceLines::Count("Serialize - Add worker 1") == 1;
  }
  usleep(150000);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(busy) << TraceLines::Dump();
  // The ended process's record goes at the next check.
  server.IdleCheck();
  EXPECT_EQ(server.CountConnections(), 0u);

  CProbe client(true);
  client.SetSendName(name.c_str());
  ASSERT_TRUE(client.Initialize(config_, false, false));
  EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), 0u);
  EXPECT_EQ(server.CountConnections(), 1u);
  // The killed call ends after 1 s; more than 1 s later (the clock counts
  // whole seconds) its result is idle, while the live client's record,
  // used meanwhile, stays.
  usleep(2100000);
  for (int i = 0; i < 40 && TraceLines::Count("Serialize - Clear worker 1 (idle)") == 0; ++i) {
    EXPECT_EQ(client.CallItems(probe::kEmpty, {}, nullptr), 0u);
    server.IdleCheck();
    EXPECT_EQ(server.CountConnections(), 1u);
    usleep(100000);
  }
  EXPECT_EQ(TraceLines::Count("Serialize - Clear worker 1 (idle)"), 1u) << TraceLines::Dump();
  client.Unload();
  server.Unload();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    if (entry.path().filename().string().find("vkill" + std::to_string(getpid())) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
}

}  // namespace

// The CryptoAPI serializer between two processes: vemox-crypto-server serves
// a fake provider over shared memory, this test is the client. A server
// that is killed and started again leaves the contexts dead until they are
// opened again behind the caller's handles.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/Trace.h"
#include "core/ContextLifetime.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/CryptoServerProcess.h"
#include "rpc/SerializeCSP.h"

namespace {

// The client, with the time of its last reopening attempt in reach; it
// opens again with the test's settings, not the process's.
class CCspClient : public CSerializeCSP {
 public:
  void AllowRetry() { nextRemoteCheck_ = 0; }
  bool EnsureInitialized(bool server) override {
    if (connectionId_ && initialized_) return true;
    return Initialize(config, server, false);
  }
  CConfig* config = nullptr;
};

class SerializeCSPProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    static int next = 0;
    prefix_ = "Global\\vcsp" + std::to_string(getpid());
    connections_ = "mem CSP-" + std::to_string(getpid()) + "-" + std::to_string(++next);
    const std::string text = "[Service]\nSharedPrefix=" + prefix_ + "\n[Service CSP]\nMaxTransmitTime=1500\n";
    ASSERT_TRUE(config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
    ASSERT_TRUE(server_.Start(connections_, prefix_, "mem KSP-" + connections_.substr(8)));
  }
  void TearDown() override {
    server_.Stop();
    const std::string mine = "vcsp" + std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      const std::string file = entry.path().filename().string();
      if (file.find(mine) != std::string::npos) std::filesystem::remove(entry.path(), error);
    }
  }
  bool Connect(CCspClient& client) {
    client.SetSendName(connections_.c_str());
    // As the CryptoAPI face in send mode holds it.
    client.SetSendMode(true);
    client.config = &config_;
    return client.InitializeProvider(&config_, false, false, nullptr);
  }
  CConfig config_;
  std::string prefix_;
  std::string connections_;
  CCryptoServerProcess server_;
};

TEST_F(SerializeCSPProcessTest, EveryCallReachesTheServingProcess) {
  CCspClient client;
  ASSERT_TRUE(Connect(client));
  client.SetMinimizeActive(false);
  u64 ctx = 0, key = 0, key2 = 0, hash = 0, hash2 = 0;
  ASSERT_EQ(client.AcquireContext(&ctx, "process-container", 0), 0u);
  EXPECT_GT(ctx, 0xFFFFFFFFull);
  u8 out[128] = {};
  u32 n = sizeof out;
  ASSERT_EQ(client.GetProvParam(ctx, 4, out, &n, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "Fake Provider");
  EXPECT_EQ(client.SetProvParam(ctx, 6, reinterpret_cast<const u8*>("x"), 0), 0u);
  ASSERT_EQ(client.GetUserKey(ctx, 2, &key), 0u);
  EXPECT_EQ(key, 0x12u);
  ASSERT_EQ(client.GenKey(ctx, 0x6610, 0, &key2), 0u);
  n = 4;
  ASSERT_EQ(client.GetKeyParam(ctx, key2, 8, out, &n, 0), 0u);
  EXPECT_EQ(out[0], 64);
  EXPECT_EQ(client.SetKeyParam(ctx, key2, 1, out, 0), 0u);
  ASSERT_EQ(client.CreateHash(ctx, 0x8004, 0, 0, &hash), 0u);
  ASSERT_EQ(client.DuplicateHash(ctx, hash, nullptr, 0, &hash2), 0u);
  EXPECT_EQ(client.HashData(ctx, hash, reinterpret_cast<const u8*>("abc"), 3, 0), 0u);
  EXPECT_EQ(client.HashSessionKey(ctx, hash, key2, 0), 0u);
  n = 4;
  ASSERT_EQ(client.GetHashParam(ctx, hash, 4, out, &n, 0), 0u);
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(client.SetHashParam(ctx, hash, 2, out, 0), 0u);
  n = 0;
  ASSERT_EQ(client.SignHash(ctx, hash, 2, nullptr, 0, nullptr, &n), 0u);
  EXPECT_EQ(n, 64u);
  ASSERT_EQ(client.SignHash(ctx, hash, 2, nullptr, 0, out, &n), 0u);
  EXPECT_EQ(client.VerifySignature(ctx, hash, out, n, key, nullptr, 0), 0u);
  u64 derived = 0, imported = 0, copy = 0;
  EXPECT_EQ(client.DeriveKey(ctx, 0x6801, hash, 0, &derived), 0u);
  EXPECT_EQ(client.ImportKey(ctx, out, 12, 0, 0, &imported), 0u);
  n = sizeof out;
  ASSERT_EQ(client.ExportKey(ctx, key, 0, 6, 0, out, &n), 0u);
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(client.DuplicateKey(ctx, key2, nullptr, 0, &copy), 0u);
  ASSERT_EQ(client.GenRandom(ctx, 16, out), 0u);
  EXPECT_EQ(out[15], 0xA5);
  std::memcpy(out, "secret", 6);
  n = 6;
  ASSERT_EQ(client.Encrypt(ctx, key2, 0, true, 0, out, &n, sizeof out), 0u);
  EXPECT_EQ(n, 14u);
  ASSERT_EQ(client.Decrypt(ctx, key2, 0, true, 0, out, &n), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "secret");
  EXPECT_EQ(client.DestroyHash(ctx, hash2), 0u);
  EXPECT_EQ(client.DestroyKey(ctx, copy), 0u);
  EXPECT_EQ(client.ReleaseContext(ctx, 0), 0u);
  EXPECT_EQ(client.CountClientContexts(), 0u);
}

TEST_F(SerializeCSPProcessTest, AKilledServerLeavesContextsDeadUntilTheyAreOpenedAgain) {
  CCspClient client;
  ASSERT_TRUE(Connect(client));
  u64 ctx = 0;
  ASSERT_EQ(client.AcquireContext(&ctx, "kept-container", 0), 0u);
  server_.Kill();
  u32 n = 0;
  EXPECT_EQ(client.GetProvParam(ctx, 4, nullptr, &n, 0), kSerializeFailed);
  EXPECT_EQ(client.FindClientContext(ctx)->remote, 0u);
  ASSERT_TRUE(server_.Start(connections_, prefix_, "mem KSP-" + connections_.substr(8)));
  client.AllowRetry();
  n = 0;
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  const u32 again = client.GetProvParam(ctx, 4, nullptr, &n, 0);
  TraceSetCallback(nullptr);
  ASSERT_EQ(again, 0u) << TraceLines::Dump();
  ASSERT_EQ(client.GetProvParam(ctx, 4, nullptr, &n, 0), 0u);
  EXPECT_EQ(n, 14u);
  EXPECT_NE(client.FindClientContext(ctx)->remote, 0u);
  EXPECT_EQ(client.CountClientContexts(), 1u);
  EXPECT_EQ(client.ReleaseContext(ctx, 0), 0u);
}

TEST_F(SerializeCSPProcessTest, AConnectionCannotUseAnothersKeys) {
  CCspClient a, b;
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  u64 ctxA = 0, ctxB = 0, key = 0;
  ASSERT_EQ(a.AcquireContext(&ctxA, nullptr, 0), 0u);
  ASSERT_EQ(b.AcquireContext(&ctxB, nullptr, 0), 0u);
  ASSERT_EQ(a.GenKey(ctxA, 0x6610, 0, &key), 0u);
  EXPECT_EQ(b.DestroyKey(ctxB, key), kCspFail);
  EXPECT_EQ(a.DestroyKey(ctxA, key), 0u);
  // b's release leaves a's context open.
  EXPECT_EQ(b.ReleaseContext(ctxB, 0), 0u);
  u32 n = 0;
  EXPECT_EQ(a.GetProvParam(ctxA, 4, nullptr, &n, 0), 0u);
  EXPECT_EQ(a.ReleaseContext(ctxA, 0), 0u);
}

}  // namespace

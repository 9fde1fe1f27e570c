// The key storage serializer between two processes: vemox-crypto-server
// serves a fake key storage table over shared memory, this test is the
// client. Nothing is opened again for the caller: after the server went
// away, calls fail until the caller opens the provider again.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/CryptoServerProcess.h"
#include "rpc/KspMemory.h"
#include "rpc/SerializeKSP.h"

namespace {

// Opens again with the test's settings, not the process's.
class CKspClient : public CSerializeKSP {
 public:
  bool EnsureInitialized(bool server) override {
    if (connectionId_ && initialized_) return true;
    return Initialize(config, server, false);
  }
  CConfig* config = nullptr;
};

class SerializeKSPProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    static int next = 0;
    prefix_ = "Global\\vksp" + std::to_string(getpid());
    const std::string tail = std::to_string(getpid()) + "-" + std::to_string(++next);
    csp_ = "mem KSPC-" + tail;
    ksp_ = "mem KSP-" + tail;
    const std::string text = "[Service]\nSharedPrefix=" + prefix_ + "\n[Service KSP]\nMaxTransmitTime=1500\n";
    ASSERT_TRUE(config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
    ASSERT_TRUE(server_.Start(csp_, prefix_, ksp_));
  }
  void TearDown() override {
    server_.Stop();
    const std::string mine = "vksp" + std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      const std::string file = entry.path().filename().string();
      if (file.find(mine) != std::string::npos) std::filesystem::remove(entry.path(), error);
    }
  }
  bool Connect(CKspClient& client) {
    client.SetSendName(ksp_.c_str());
    client.SetSendMode(true);
    client.config = &config_;
    return client.InitializeProvider(&config_, false, false, nullptr);
  }
  CConfig config_;
  std::string prefix_, csp_, ksp_;
  CCryptoServerProcess server_;
};

TEST_F(SerializeKSPProcessTest, EveryCallReachesTheServingProcess) {
  CKspClient client;
  ASSERT_TRUE(Connect(client));
  KspHandle prov = 0, key = 0, key2 = 0, imported = 0, secret = 0, event = 0;
  ASSERT_EQ(client.OpenProvider(&prov, u"Fake KSP", 0), 0u);
  ASSERT_EQ(client.OpenKey(prov, &key, u"k", 0, 0), 0u);
  ASSERT_EQ(client.CreatePersistedKey(prov, &key2, u"RSA", u"new", 0, 0), 0u);
  u8 out[64] = {};
  u32 result = 0;
  ASSERT_EQ(client.GetProviderProperty(prov, u"Name", out, sizeof out, &result, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "Fake KSP");
  ASSERT_EQ(client.GetKeyProperty(prov, key, u"Length", out, sizeof out, &result, 0), 0u);
  EXPECT_EQ(result, 4u);
  EXPECT_EQ(client.SetProviderProperty(prov, u"P", out, 4, 0), 0u);
  EXPECT_EQ(client.SetKeyProperty(prov, key2, u"P", out, 4, 0), 0u);
  EXPECT_EQ(client.FinalizeKey(prov, key2, 0), 0u);
  const u8 data[5] = {'h', 'e', 'l', 'l', 'o'};
  KspOaepPaddingInfo oaep{u"SHA256", nullptr, 0};
  ASSERT_EQ(client.Encrypt(prov, key, data, 5, &oaep, out, sizeof out, &result, 0x4), 0u);
  u8 plain[8] = {};
  ASSERT_EQ(client.Decrypt(prov, key, out, result, nullptr, plain, sizeof plain, &result, 0x1), 0u);
  EXPECT_EQ(std::memcmp(plain, data, 5), 0);
  EXPECT_EQ(client.IsAlgSupported(prov, u"RSA", 0), 0u);
  u32 count = 0;
  KspAlgorithmName* list = nullptr;
  ASSERT_EQ(client.EnumAlgorithms(prov, 0, &count, &list, 0), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(client.FreeBuffer(list), 0u);
  KspKeyName* name = nullptr;
  void* state = nullptr;
  ASSERT_EQ(client.EnumKeys(prov, nullptr, &name, &state, 0), 0u);
  EXPECT_EQ(std::u16string(name->pszName), u"key-0");
  EXPECT_EQ(client.FreeBuffer(name), 0u);
  u8 p1[3] = {1, 2, 3};
  KspBuffer buffers[1] = {{3, 1, p1}};
  KspBufferDesc parameters{0, 1, buffers};
  EXPECT_EQ(client.ImportKey(prov, 0, u"BLOB", &parameters, &imported, p1, 3, 0), 0u);
  ASSERT_EQ(client.ExportKey(prov, key, 0, u"BLOB", nullptr, out, sizeof out, &result, 0), 0u);
  EXPECT_EQ(result, 6u);
  KspPssPaddingInfo pss{u"SHA256", 32};
  ASSERT_EQ(client.SignHash(prov, key, &pss, data, 5, out, sizeof out, &result, 0x8), 0u);
  EXPECT_EQ(result, 32u);
  EXPECT_EQ(client.VerifySignature(prov, key, &pss, data, 5, out, result, 0x8), 0u);
  EXPECT_EQ(client.PromptUser(prov, key, u"op", 0), 0u);
  EXPECT_EQ(client.NotifyChangeKey(prov, &event, 0), kKspNotSupported);
  ASSERT_EQ(client.SecretAgreement(prov, key, key2, &secret, 0), 0u);
  ASSERT_EQ(client.DeriveKey(prov, secret, u"HASH", &parameters, out, 16, &result, 0), 0u);
  EXPECT_EQ(out[15], 16);
  EXPECT_EQ(client.FreeSecret(prov, secret), 0u);
  EXPECT_EQ(client.DeleteKey(prov, key2, 0), 0u);
  EXPECT_EQ(client.FreeKey(prov, key), 0u);
  EXPECT_EQ(client.FreeProvider(prov), 0u);
}

TEST_F(SerializeKSPProcessTest, AfterTheServerWentAwayCallsFailUntilTheProviderIsOpenedAgain) {
  CKspClient client;
  ASSERT_TRUE(Connect(client));
  KspHandle prov = 0;
  ASSERT_EQ(client.OpenProvider(&prov, nullptr, 0), 0u);
  server_.Kill();
  u8 out[16];
  u32 result = 0;
  EXPECT_EQ(client.GetProviderProperty(prov, u"Name", out, sizeof out, &result, 0), kSerializeFailed);
  ASSERT_TRUE(server_.Start(csp_, prefix_, ksp_));
  // The new server never gave this number out.
  if (!client.IsInitialized()) {
    ASSERT_TRUE(client.Reconnect(false));
  }
  EXPECT_NE(client.GetProviderProperty(prov, u"Name", out, sizeof out, &result, 0), 0u);
  KspHandle again = 0;
  ASSERT_EQ(client.OpenProvider(&again, nullptr, 0), 0u);
  ASSERT_EQ(client.GetProviderProperty(again, u"Name", out, sizeof out, &result, 0), 0u);
  EXPECT_EQ(result, 9u);
  EXPECT_EQ(client.FreeProvider(again), 0u);
}

}  // namespace

// The combined dispatcher against the serving program of the key storage
// provider: a connection-mode client whose frames go to the dispatcher's
// receive entry (as a virtual channel hands them over), relayed through
// this process's key storage wrapper to the service host serving the key
// storage provider ("vemox -service system" in a process of its own); and the
// answers the dispatcher gives itself (unknown calls, remote-token calls,
// unbound interfaces, short buffers, the client-information query).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/CombinedLoop.h"
#include "common/ServiceHostProcess.h"
#include "common/SharedObjects.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "faces/WrapperCombined.h"
#include "faces/WrapperKSP.h"
#include "faces/WrapperPKCS11.h"
#include "rpc/ChannelClientInfo.h"
#include "winprov/CspHarnessSupport.h"
#include "winprov/ksp/KspSettings.h"

namespace {

using Bytes = std::vector<u8>;

using LoopKsp = CCombinedLoop<CSerializeKSP>;

Bytes Call(CWrapperCombined& combined, u32 callNumber, u32 capacity, bool* handled) {
  Bytes frame = {static_cast<u8>(callNumber), static_cast<u8>(callNumber >> 8), 0, 0, 1, 2, 3, 4};
  Bytes reply(capacity);
  u32 length = capacity;
  *handled = combined.HandleCall(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
  reply.resize(*handled ? length : 0);
  return reply;
}

const Bytes kFailure = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x80};

// A dispatcher whose session moves to another desktop when it next asks
// after a failed call, and whose move first runs the test's step (the
// serving program comes back).
class MovingCombined : public CWrapperCombined {
 public:
  std::string GetDesktopName() override {
    if (moved_) return "WinSta-2";
    if (!armed_) return "Console";
    armed_ = false;
    moved_ = true;
    if (onMove_) onMove_();
    return "WinSta-2";
  }
  void Arm(std::function<void()> onMove) {
    armed_ = true;
    onMove_ = std::move(onMove);
  }

 private:
  bool armed_ = false;
  bool moved_ = false;
  std::function<void()> onMove_;
};

class WrapperCombinedTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    WrapperKspGet().Unload();
    WrapperPkcs11Get().Unload();
    KspFreeSettings();
    ChannelClientInfoClear();
    ConfigTestRoot::TearDown();
  }
  // The service host under this program's name, so that it reads this
  // configuration.
  std::string HostCopy() {
    const std::string dir = Path("host");
    const std::string library = dir + "/test.so";
    if (!std::filesystem::exists(library)) {
      std::filesystem::create_directories(dir);
      std::filesystem::copy_file(VEMOX_LIBRARY, library);
      CspTestInstallHost(dir, library);
    }
    return dir + "/vemox-host";
  }
  void ConfigureServed(const std::string& prefix, const std::string& extra = "") {
    Configure("[Service]\nSharedPrefix=" + prefix + "\nActiveClient=16\nAllowLocal=0\n" + extra +
              ServiceHostSettings("KSP") + "[Service KSP]\nConnect=mem KSP-" + prefix + "\n");
  }
  void Configure(const std::string& extra) {
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[KSP]\nComponentEnable=1\n" + extra);
    ClearPathCaches();
    ReleaseCachedConfig();
    KspFreeSettings();
  }
};

TEST_F(WrapperCombinedTest, RelaysKeyStorageCallsToTheServingProgram) {
  const std::string prefix = "vcombined" + std::to_string(getpid());
  ConfigureServed(prefix);
  CServiceHostProcess serving(HostCopy(), "test");
  ASSERT_TRUE(serving.Start()) << serving.Output();
  CWrapperCombined combined;
  CConfig* config = GetConfig();
  ASSERT_TRUE(combined.LoadDefault(config, true));
  EXPECT_TRUE(WrapperKspGet().IsSending());
  LoopKsp client(&combined);
  client.SetSendMode(true);
  ASSERT_TRUE(client.Initialize(config, false, true));
  if (config) ReleaseConfig(config);
  ASSERT_EQ(client.SendHello(), 0u) << TraceLines::Dump();
  KspHandle provider = 0;
  ASSERT_EQ(client.OpenProvider(&provider, u"Vemox KSP", 0), 0u) << TraceLines::Dump();
  EXPECT_EQ(client.IsAlgSupported(provider, u"RSA", 0), 0u);
  EXPECT_EQ(client.IsAlgSupported(provider, u"MD5", 0), kKspNotSupported);
  u32 count = 0;
  KspAlgorithmName* list = nullptr;
  ASSERT_EQ(client.EnumAlgorithms(provider, 0x10, &count, &list, 0), 0u);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(std::u16string(list[0].pszName), u"RSA");
  EXPECT_EQ(std::u16string(list[3].pszName), u"ECDSA_P521");
  client.FreeBuffer(list);
  EXPECT_EQ(client.FreeProvider(provider), 0u);
  client.SendGoodbye();
  client.Unload();
  // A PKCS#11 call: this process's PKCS#11 wrapper works locally, so the
  // relay has no connection and the call fails.
  bool handled = false;
  EXPECT_EQ(Call(combined, 0x0101, 64, &handled), kFailure);
  combined.Unload();
  EXPECT_EQ(TraceLines::Count("WrapperCombined - Released ("), 1u);
  serving.Stop();
  RemoveSharedObjects(prefix);
}

// The relay's own connection is shut: the client's next call fails on it,
// and the relay connects again. After the session moved to another
// desktop that call is replayed once and gets through; with
// "CommunicationMaxReconnect" 0 it stays failed. A relay whose wrapper
// unloaded loads it again.
TEST_F(WrapperCombinedTest, ReplaysAFailedCallAfterADesktopChange) {
  for (const bool replay : {true, false}) {
    SCOPED_TRACE(replay ? "replay" : "no replay");
    TraceLines::Clear();
    // The process-wide wrapper keeps the connection it once made.
    const std::string prefix = "vcombined" + std::to_string(getpid());
    ConfigureServed(prefix, replay ? "" : "CommunicationMaxReconnect=0\n");
    CServiceHostProcess serving(HostCopy(), "test");
    ASSERT_TRUE(serving.Start()) << serving.Output();
    MovingCombined combined;
    CConfig* config = GetConfig();
    ASSERT_TRUE(combined.LoadDefault(config, true));
    LoopKsp client(&combined);
    client.SetSendMode(true);
    ASSERT_TRUE(client.Initialize(config, false, true));
    if (config) ReleaseConfig(config);
    ASSERT_EQ(client.SendHello(), 0u) << TraceLines::Dump();
    WrapperKspGet().ShutdownTransport();
    combined.Arm(nullptr);
    KspHandle provider = 0;
    const u32 status = client.OpenProvider(&provider, u"Vemox KSP", 0);
    EXPECT_EQ(TraceLines::Count("WrapperCombined - Desktop name changed: 'Console' 'WinSta-2'"), replay ? 1u : 0u)
        << TraceLines::Dump();
    if (replay) {
      EXPECT_EQ(TraceLines::Count("WrapperCombined - Reload OK (WinSta-2)"), 1u);
      ASSERT_EQ(status, 0u) << TraceLines::Dump();
      WrapperKspGet().Unload();
      EXPECT_EQ(client.IsAlgSupported(provider, u"RSA", 0), 0u) << TraceLines::Dump();
      EXPECT_EQ(client.FreeProvider(provider), 0u);
    } else {
      EXPECT_EQ(status, kCombinedFailure);
      EXPECT_EQ(TraceLines::Count("WrapperCombined - Reload needed"), 0u);
    }
    client.SendGoodbye();
    client.Unload();
    combined.Unload();
    WrapperKspGet().Unload();
    serving.Stop();
    RemoveSharedObjects(prefix);
  }
}

TEST_F(WrapperCombinedTest, AnswersWhatNoInterfaceServes) {
  Configure("[Service]\nCommunicationMaxReconnect=0\n");
  CWrapperCombined combined;
  CConfig* config = GetConfig();
  ASSERT_TRUE(combined.LoadDefault(config, true));
  EXPECT_FALSE(combined.LoadDefault(config, true));
  if (config) ReleaseConfig(config);
  bool handled = false;
  // An unknown call number, with its log line.
  EXPECT_EQ(Call(combined, 0x0901, 64, &handled), kFailure);
  EXPECT_TRUE(handled);
  EXPECT_EQ(TraceLines::Count("WrapperCombined - Unknown command 0x0901"), 1u);
  EXPECT_EQ(combined.GetLastCallNumber(), 0x0901u);
  // Remote-token calls always fail with CKR_FUNCTION_FAILED.
  for (u32 call = 0x0801; call <= 0x080A; ++call)
    EXPECT_EQ(Call(combined, call, 64, &handled), (Bytes{0, 0, 0, 0, 6, 0, 0, 0})) << call;
  // An unbound interface (the CryptoAPI provider is off) fails too.
  EXPECT_EQ(Call(combined, 0x0201, 64, &handled), kFailure);
  // Without room for the failure the call is not handled.
  Call(combined, 0x0901, 7, &handled);
  EXPECT_FALSE(handled);
  u8 reply[64];
  u32 length = sizeof reply;
  const u8 shortRequest[3] = {1, 2, 3};
  EXPECT_FALSE(combined.HandleCall(shortRequest, 3, reply, &length));
  length = sizeof reply;
  EXPECT_FALSE(combined.OnReceive(shortRequest, 3, reply, &length));
  // The 4-byte query gets the client information, not a call reply.
  ASSERT_TRUE(ChannelClientInfoSet(kChannelInfoClientName, reinterpret_cast<const u8*>("host|mac|1.0"), 13));
  const u8 maxTransmit[4] = {0x00, 0x00, 0x02, 0x00};
  ASSERT_TRUE(ChannelClientInfoSet(kChannelInfoMaxTransmit, maxTransmit, 4));
  const u8 query[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  length = sizeof reply;
  ASSERT_TRUE(combined.OnReceive(query, 4, reply, &length));
  Bytes expected = {0, 13};
  expected.insert(expected.end(), {'h', 'o', 's', 't', '|', 'm', 'a', 'c', '|', '1', '.', '0', 0});
  expected.insert(expected.end(), {1, 4, 0x00, 0x00, 0x02, 0x00});
  EXPECT_EQ(Bytes(reply, reply + length), expected);
  const u8 entryOne[4] = {1, 0, 0, 0};
  length = sizeof reply;
  ASSERT_TRUE(combined.OnReceive(entryOne, 4, reply, &length));
  EXPECT_EQ(Bytes(reply, reply + length), Bytes(maxTransmit, maxTransmit + 4));
  const u8 other[4] = {7, 0, 0, 0};
  length = sizeof reply;
  EXPECT_FALSE(combined.OnReceive(other, 4, reply, &length));
  // With "CommunicationMaxReconnect" 0 nothing is replayed.
  EXPECT_EQ(TraceLines::Count("WrapperCombined - Desktop name changed"), 0u);
  EXPECT_EQ(TraceLines::Count("WrapperCombined - Reload needed"), 0u);
}

}  // namespace

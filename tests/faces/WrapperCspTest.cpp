// CWrapperCSP's proxies: a container that a window station registered goes
// to that session's provider through a proxy serializer (here one whose
// frames reach a serving object over the fake provider table in this
// process), under a handle of the wrapper's context map; contexts of one
// window station share its proxy; idle proxy contexts are released by the
// idle check; unloading releases what is left; and the last context over
// a connection with automatic release unloads the wrapper.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "faces/WrapperCSP.h"
#include "rpc/DirectClient.h"
#include "rpc/csp/FakeCspProvider.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspWinStation.h"

namespace {

CSerializeCSP* g_server = nullptr;
CConfig* g_config = nullptr;
u32 g_proxiesMade = 0;

// A proxy client whose frames go straight to the serving object.
class CDirectProxy : public CDirectClient<CSerializeCSP> {
 public:
  CDirectProxy() : CDirectClient<CSerializeCSP>(g_server) {}
  bool Reconnect(bool) override { return SendHello() == 0; }
  // Without a transport the base would check after every call.
  void CheckRemoteServer(u32 call, u32 result) override {
    if (result == kSerializeFailed) CSerializeCSP::CheckRemoteServer(call, result);
  }
};

std::unique_ptr<CSerializeCSP> MakeProxy(const std::string&) {
  auto proxy = std::make_unique<CDirectProxy>();
  if (!proxy->InitializeProvider(g_config, false, true, nullptr) || proxy->SendHello() != 0) return nullptr;
  ++g_proxiesMade;
  return proxy;
}

// "ws1/..." belongs to window station "WinSta1", and so on; other
// containers to none.
bool FindWinStation(const char* container, std::string* windowStation) {
  const std::string name = container;
  if (name.rfind("ws", 0) != 0 || name.size() < 4 || name[3] != '/') return false;
  *windowStation = std::string("WinSta") + name[2];
  return true;
}

class CTestWrapper : public CWrapperCSP {
 public:
  bool GetAutoRelease() override { return autoRelease; }
  bool autoRelease = false;
};

class WrapperCspTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    fakecsp::Reset();
    g_proxiesMade = 0;
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[CSP]\nAcceptBothKeySet=0\n[Service CSP]\nIdleTimeout=1\n");
    ClearPathCaches();
    ReleaseCachedConfig();
    CspFreeSettings();
    const std::string text = "[Service CSP]\nMaxContexts=16\n";
    config_.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    ASSERT_TRUE(server_.InitializeProvider(&config_, true, true, fakecsp::Table()));
    g_server = &server_;
    g_config = &config_;
    CspRegisterWinStationFinder(FindWinStation);
    wrapper_ = std::make_unique<CTestWrapper>();
    wrapper_->SetProxyFactory(MakeProxy);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    wrapper_.reset();
    CspRegisterWinStationFinder(nullptr);
    g_server = nullptr;
    g_config = nullptr;
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  CspHandle Acquire(const char* container) {
    CspHandle handle = 0;
    EXPECT_TRUE(wrapper_->CPAcquireContext(&handle, container, 0, nullptr)) << std::hex << OsGetLastError();
    return handle;
  }

  CConfig config_;
  CSerializeCSP server_;
  std::unique_ptr<CTestWrapper> wrapper_;
};

TEST_F(WrapperCspTest, ProxyContextsAreMappedAndShareTheirWindowStationsProxy) {
  const CspHandle a = Acquire("ws1/a"), b = Acquire("ws1/b"), c = Acquire("ws2/c");
  EXPECT_EQ(a, kCspMapFirstHandle);
  EXPECT_EQ(b, kCspMapFirstHandle + 1);
  EXPECT_EQ(c, kCspMapFirstHandle + 2);
  EXPECT_EQ(wrapper_->GetProxyCount(), 2u);
  EXPECT_EQ(g_proxiesMade, 2u);
  EXPECT_EQ(wrapper_->GetMappedContextCount(), 3u);
  EXPECT_EQ(wrapper_->GetOpenContexts(), 3u);
  EXPECT_EQ(fakecsp::S().open.size(), 3u);
  EXPECT_EQ(fakecsp::S().lastContainer, "ws2/c");
  // A mapped handle reaches the proxy's provider with the proxy's handle.
  for (CspHandle handle : {a, b, c}) {
    CspHandle key = 0;
    ASSERT_TRUE(wrapper_->CPGetUserKey(handle, 2, &key)) << std::hex << OsGetLastError();
    EXPECT_NE(key, 0u);
  }
  EXPECT_EQ(fakecsp::S().calls.back(), "CPGetUserKey");
  // A handle outside the map goes to the local table, which does not know it.
  const size_t calls = fakecsp::S().calls.size();
  CspHandle key = 0;
  EXPECT_FALSE(wrapper_->CPGetUserKey(0x80000001, 2, &key));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadUid));
  EXPECT_EQ(fakecsp::S().calls.size(), calls);
  // The window station's proxy goes with its last context.
  ASSERT_TRUE(wrapper_->CPReleaseContext(a, 0));
  EXPECT_EQ(wrapper_->GetProxyCount(), 2u);
  EXPECT_EQ(wrapper_->GetMappedContextCount(), 2u);
  ASSERT_TRUE(wrapper_->CPReleaseContext(b, 0));
  EXPECT_EQ(wrapper_->GetProxyCount(), 1u);
  EXPECT_EQ(fakecsp::S().open.size(), 1u);
  // A released handle is the map's no more.
  EXPECT_FALSE(wrapper_->CPGetUserKey(a, 2, &key));
  // A refused acquisition leaves no proxy behind.
  fakecsp::S().maxOpen = 1;
  CspHandle refused = 0;
  EXPECT_FALSE(wrapper_->CPAcquireContext(&refused, "ws3/refused", 0, nullptr));
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(wrapper_->GetProxyCount(), 1u);
  EXPECT_EQ(wrapper_->GetOpenContexts(), 1u);
  // Unloading releases the rest at its provider.
  wrapper_->Unload();
  EXPECT_TRUE(fakecsp::S().open.empty());
  EXPECT_EQ(wrapper_->GetProxyCount(), 0u);
  EXPECT_EQ(wrapper_->GetMappedContextCount(), 0u);
  EXPECT_FALSE(wrapper_->IsLoaded());
}

TEST_F(WrapperCspTest, TheIdleCheckReleasesOnlyIdleProxyContexts) {
  const CspHandle a = Acquire("ws1/a"), b = Acquire("ws1/b");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // "IdleTimeout" is one second: past it, the window station's proxy is
  // idle, and both its contexts go in one check.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const CspHandle c = Acquire("ws2/c");
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  wrapper_->IdleCheck();
  TraceSetCallback(nullptr);
  EXPECT_EQ(TraceLines::Count("WrapperCSP - Auto-release of context 0xF0000001"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("WrapperCSP - Auto-release of context 0xF0000002"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("WrapperCSP - Auto-release"), 2u);
  EXPECT_EQ(wrapper_->GetMappedContextCount(), 1u);
  EXPECT_EQ(wrapper_->GetProxyCount(), 1u);
  EXPECT_EQ(wrapper_->GetOpenContexts(), 1u);
  EXPECT_EQ(fakecsp::S().open.size(), 1u);
  CspHandle key = 0;
  EXPECT_TRUE(wrapper_->CPGetUserKey(c, 2, &key));
  EXPECT_TRUE(wrapper_->CPReleaseContext(c, 0));
}

TEST_F(WrapperCspTest, TheLastContextOverAnAutoReleasingConnectionUnloads) {
  // Without automatic release the wrapper stays loaded.
  CspHandle a = Acquire("ws1/a");
  ASSERT_TRUE(wrapper_->CPReleaseContext(a, 0));
  EXPECT_TRUE(wrapper_->IsLoaded());
  wrapper_->autoRelease = true;
  a = Acquire("ws1/a");
  const CspHandle b = Acquire("ws1/b");
  ASSERT_TRUE(wrapper_->CPReleaseContext(a, 0));
  EXPECT_TRUE(wrapper_->IsLoaded());
  ASSERT_TRUE(wrapper_->CPReleaseContext(b, 0));
  EXPECT_FALSE(wrapper_->IsLoaded());
  EXPECT_EQ(wrapper_->GetOpenContexts(), 0u);
  // The next call loads it again.
  const CspHandle again = Acquire("ws1/again");
  EXPECT_NE(again, 0u);
  EXPECT_TRUE(wrapper_->IsLoaded());
  EXPECT_TRUE(wrapper_->CPReleaseContext(again, 0));
}

}  // namespace

// PKCS#11 calls of a Horizon session reaching the client machine's service
// host: this test's wrapper sends over the "vdp" transport (message mode),
// the stand-in of the host's VDP service carries each "REMOTE" to the
// client plug-in's channel object, whose combined dispatcher relays through
// this process's PKCS#11 wrapper to the service host over shared memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/Trace.h"
#include "faces/ManagerVDPClient.h"
#include "faces/ServiceVDP.h"
#include "faces/WrapperPKCS11.h"
#include "faces/RelayedTokenCalls.h"
#include "faces/fake/FakeVdpService.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/CommunicationMemory.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

constexpr char kPin[] = "2468";

class VdpRelayTest : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    FakeVdpReset();
    prefix_ = "vemox-vdp-" + std::to_string(getpid());
    const std::string host =
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[Service]\nSharedPrefix=" + prefix_ + "\n" +
        ServiceHostSettings("PKCS11");
    Write(Path("Vemox/vemox.cfg"), host);
    Write(MainPath(), host);
    ClearPathCaches();
    ASSERT_NE(RunProgram(
                  {VEMOX_MKTOKEN, "--module", VEMOX_LIBRARY, "--pin-min", "4", "--pin-max", "16", "Horizon"}),
              "");
    ASSERT_TRUE(server_.Start()) << server_.Output();
    // This process is the client machine too: its PKCS#11 wrapper sends to
    // the service host, and the plug-in serves channel "VMX".
    Write(MainPath(), std::string("[Load]\n1=vdpService,") + VEMOX_FAKE_VDP +
                          "\n[PKCS11]\nSessionToken=0\n[Service]\nSharedPrefix=" + prefix_ +
                          "\nActiveClient=4\nAllowLocal=0\nChannelName=VMX\nChannelMaxTransmit=131072\n");
    ClearPathCaches();
    ReleaseCachedConfig();
    ContextGet()->serviceClientMask = 0;
    ChannelClientInfoClear();
    ChannelClientInfoPrepare();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    VdpInterfaceRecord record{};
    FakeVdpClientRecord(&record);
    ManagerVDPClient().SetChannelType(1);
    ASSERT_TRUE(VDPService_PluginInit(&record)) << TraceLines::Dump();
    ASSERT_TRUE(VDPService_PluginCreateInstance(FakeVdpInstance(kFakeVdpClient), &client_));

    sessionText_ = std::string("[Load]\n1=vdpService,") + VEMOX_FAKE_VDP +
                   "\n[Service]\nSharedPrefix=" + prefix_ +
                   "\nActiveClient=4\nAllowLocal=0\n[Service PKCS11]\nConnect=vdp current,name=VMX,type=main,"
                   "ready=5000,poll=5\n";
    session_.OpenMemory(sessionText_.c_str(), static_cast<u32>(sessionText_.size()), true);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    if (client_) VDPService_PluginDestroyInstance(client_);
    client_ = nullptr;
    VDPService_PluginExit();
    FakeVdpPump();
    FakeVdpReset();
    WrapperPkcs11Get().Unload();
    WrapperPkcs11Get().SetSendName("");
    ContextGet()->serviceClientMask = 0;
    ChannelClientInfoClear();
    server_.Stop();
    SoftTokenFixture::TearDown();
  }

  CServiceHostProcess server_{VEMOX_HOST};
  std::string prefix_;
  std::string sessionText_;
  CConfig session_;
  void* client_ = nullptr;
};

TEST_F(VdpRelayTest, SessionCallsReachTheClientMachinesToken) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.Load(&session_, false, false, false)) << TraceLines::Dump();
  ASSERT_TRUE(wrapper.IsSending());
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK) << TraceLines::Dump();
  RelayedTokenCalls(wrapper, "Horizon", kPin, 70000);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(FakeVdpGetState()->invokes, 6u) << "the channel type and one REMOTE per call";
  wrapper.C_Finalize(nullptr);
  wrapper.Unload();
  EXPECT_EQ(ServiceVDP().GetServerCount(), 0u) << "the transport gave the server channel back";
}

}  // namespace

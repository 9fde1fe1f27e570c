// PKCS#11 calls of a remote session reaching the client machine's service
// host through the Remote Desktop add-in: this test's wrapper sends over
// the "wts" transport; the channel's far end is a stand-in of the Remote
// Desktop client, which cuts every message into channel chunks for the
// add-in and every reply of the add-in into chunks with their headers; the
// add-in's combined dispatcher relays through this process's PKCS#11
// wrapper to the service host over shared memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "common/ServiceHostProcess.h"
#include "core/Config.h"
#include "faces/RelayedTokenCalls.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WtsAddin.h"
#include "platform/RemoteSession.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/CommunicationWTS.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

constexpr char kPin[] = "1357";
// The client's chunk size of static channels.
constexpr u32 kClientChunk = 1600;

struct RdpClient {
  void* initHandle = nullptr;
  WtsOpenEventFn openEvent = nullptr;
  u32 openHandle = 0;
  void* channel = nullptr;  // the session side's handle, for the answers
  std::atomic<u32> messages{0};
  std::atomic<u32> replies{0};
};

RdpClient g_rdp;
int g_init;

u32 ClientInit(void** initHandle, WtsChannelDef*, i32, u32, WtsInitEventFn) {
  *initHandle = &g_init;
  return 0;
}
u32 ClientOpen(void*, u32* openHandle, char*, WtsOpenEventFn callback) {
  g_rdp.openEvent = callback;
  *openHandle = g_rdp.openHandle = 0x51;
  return 0;
}
u32 ClientClose(u32) { return 0; }
// A reply of the add-in goes to the session in chunks, each with its
// header: the total length and the last-chunk flag.
u32 ClientWrite(u32 openHandle, void* data, u32 length, void* userData) {
  const u8* bytes = static_cast<const u8*>(data);
  for (u32 at = 0; at < length; at += kClientChunk) {
    const u32 n = std::min(kClientChunk, length - at);
    std::vector<u8> chunk(8 + n);
    const u32 words[2] = {length, at + n == length ? kChannelFlagLast : 0};
    std::memcpy(chunk.data(), words, 8);
    std::memcpy(chunk.data() + 8, bytes + at, n);
    PlatformRemoteChannelAnswer(g_rdp.channel, chunk.data(), static_cast<u32>(chunk.size()));
  }
  ++g_rdp.replies;
  g_rdp.openEvent(openHandle, kWtsEventWriteComplete, userData, 0, 0, 0);
  return 0;
}

// What the session writes reaches the add-in chunk by chunk.
void OnSessionWrite(void*, void* channel, const u8* data, u32 length) {
  g_rdp.channel = channel;
  ++g_rdp.messages;
  for (u32 at = 0; at < length || at == 0; at += kClientChunk) {
    const u32 n = std::min(kClientChunk, length - at);
    u32 flags = (at == 0 ? kWtsChunkFirst : 0) | (at + n == length ? kWtsChunkLast : 0);
    g_rdp.openEvent(g_rdp.openHandle, kWtsEventDataReceived, const_cast<u8*>(data + at), n, length, flags);
    if (!length) break;
  }
}

class WtsAddinRelayTest : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    WriteProfile("SessionKind=rdp\n");
    prefix_ = "vemox-rdp-" + std::to_string(getpid());
    const std::string host = "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\n[Service]\nSharedPrefix=" +
                             prefix_ + "\n" + ServiceHostSettings("PKCS11");
    Write(Path("Vemox/vemox.cfg"), host);
    Write(MainPath(), host);
    ClearPathCaches();
    ASSERT_NE(RunProgram({VEMOX_MKTOKEN, "--module", VEMOX_LIBRARY, "--pin-min", "4", "--pin-max", "16", "Sent"}), "");
    ASSERT_TRUE(server_.Start()) << server_.Output();
    // This process is the client machine: its own PKCS#11 wrapper sends to
    // the service host, and the add-in serves channel "P11RDP".
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[Service]\nSharedPrefix=" + prefix_ +
                          "\nActiveClient=4\nAllowLocal=0\nChannelName=P11RDP\nChannelMaxTransmit=131072\n");
    ClearPathCaches();
    ReleaseCachedConfig();
    // The mask is kept once read: read it from this configuration.
    ContextGet()->serviceClientMask = 0;
    WtsResetForTest();
    ChannelClientInfoClear();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    g_rdp.messages = 0;
    g_rdp.replies = 0;
    WtsEntryPoints entry = {sizeof(WtsEntryPoints), 1, ClientInit, ClientOpen, ClientClose, ClientWrite};
    ASSERT_EQ(VirtualChannelEntry(&entry), 1);
    WtsInitEvent(g_rdp.initHandle, kWtsEventConnected, nullptr, 0);
    ASSERT_NE(g_rdp.openEvent, nullptr) << TraceLines::Dump();
    peer_ = {OnSessionWrite, nullptr};
    PlatformRemoteRegisterChannel("P11RDP", &peer_);

    sessionText_ = "[Service]\nSharedPrefix=" + prefix_ +
                   "\nActiveClient=4\nAllowLocal=0\n[Service PKCS11]\nConnect=wts current,name=P11RDP\n";
    session_.OpenMemory(sessionText_.c_str(), static_cast<u32>(sessionText_.size()), true);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    PlatformRemoteRegisterChannel("P11RDP", nullptr);
    WtsInitEvent(g_rdp.initHandle, kWtsEventDisconnected, nullptr, 0);
    WtsResetForTest();
    WrapperPkcs11Get().Unload();
    // The wrapper keeps the name it sent to; the next load decides afresh.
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
  PlatformChannelPeer peer_{};
};

TEST_F(WtsAddinRelayTest, SessionCallsReachTheClientMachinesToken) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.Load(&session_, false, false, false)) << TraceLines::Dump();
  ASSERT_TRUE(wrapper.IsSending());
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  // The opening exchange told the session the add-in's limit.
  u8 limit[4] = {};
  u32 length = 0;
  ASSERT_TRUE(ChannelClientInfoGet(kChannelInfoMaxTransmit, limit, sizeof limit, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(limit[2], 0x02);  // 131072
  RelayedTokenCalls(wrapper, "Sent", kPin, 5000);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(g_rdp.messages.load(), 4u);
  EXPECT_EQ(g_rdp.replies.load(), g_rdp.messages.load());
  wrapper.C_Finalize(nullptr);
  wrapper.Unload();
}

}  // namespace

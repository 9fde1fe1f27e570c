// The remote-desktop session loaders over their stand-ins: the session list
// and texts from the platform profile, the Citrix library present only with
// its product, the Horizon bridge taking over the session loader's channel
// functions in a Horizon session, channels to a test peer, and a session
// library that lacks a function.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/RemoteSession.h"
#include "system/LoadTestSupport.h"
#include "system/LoadVVC.h"
#include "system/LoadWFAPI.h"
#include "system/LoadWTS.h"

using load_test::LoadFixture;

namespace {

class RemoteSessionLoaders : public LoadFixture {
 protected:
  void Profile(const std::string& body) { WriteProfile(body); }
};

// Answers every write with the bytes reversed.
void Reverse(void*, void* channel, const u8* data, u32 length) {
  // The data is read-only for the peer, so the reversal works on a copy, and the answer goes back
  // on the channel the write came from.
  std::vector<u8> answer(data, data + length);
  std::reverse(answer.begin(), answer.end());
  PlatformRemoteChannelAnswer(channel, answer.data(), length);
}
const PlatformChannelPeer kReverser = {Reverse, nullptr};

TEST_F(RemoteSessionLoaders, SessionTextsFollowTheProfile) {
  Profile("SessionKind=rdp\n");
  char text[64];
  ASSERT_TRUE(WtsQuerySessionText(kWtsWinStationName, text, sizeof text));
  EXPECT_STREQ(text, "RDP-Tcp#0");
  const passwd* user = getpwuid(geteuid());
  ASSERT_TRUE(WtsQuerySessionText(kWtsUserName, text, sizeof text));
  EXPECT_STREQ(text, user->pw_name);
  // "RDP-Tcp#0" needs 10 bytes with its terminator. With only 2 the call fails and leaves an empty
  // string, not the cut text "R".
  char tiny[2] = {'x', 0};
  EXPECT_FALSE(WtsQuerySessionText(kWtsWinStationName, tiny, sizeof tiny)) << "does not fit";
  EXPECT_STREQ(tiny, "");

  // In the services session the user name is only its terminator.
  Profile("WinStation=Services\n");
  // The old text makes visible that the failing call empties the buffer.
  std::strcpy(text, "old");
  EXPECT_FALSE(WtsQuerySessionText(kWtsUserName, text, sizeof text));
  EXPECT_STREQ(text, "");

  WtsSessionInfo* sessions = nullptr;
  u32 count = 0;
  // The loader allocates the list, and it must go back through WTSFreeMemory. Its first entry is
  // session 0, its second the active session.
  ASSERT_TRUE(LoadWTS().WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count));
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(sessions[0].sessionId, 0u);
  EXPECT_EQ(sessions[1].state, kWtsActive);
  LoadWTS().WTSFreeMemory(sessions);
}

TEST_F(RemoteSessionLoaders, CitrixOnlyWhereItIsInstalled) {
  CLoadWFAPI absent;
  // With no Citrix product in the profile the call answers -1, which is then shown as UNKNOWN. A
  // number without a name, such as 3, is shown as eight hex digits.
  EXPECT_EQ(absent.WFGetActiveProtocol(kWtsCurrentSession), -1);
  EXPECT_STREQ(WfapiProtocolName(-1), "UNKNOWN");
  EXPECT_STREQ(WfapiProtocolName(3), "0x00000003");
  EXPECT_STREQ(WfapiProtocolName(1), "ICA");
  EXPECT_FALSE(WfapiIsTerminalSession());
  EXPECT_TRUE(Logged("WFAPI - Terminal server OFF (protocol UNKNOWN)"));

  Profile("SessionKind=ica\n");
  // A loader that failed stays unavailable, so the new profile has no effect on the shared one
  // until it is reset.
  LoadWFAPI().ResetFailed();
  EXPECT_EQ(LoadWFAPI().WFGetActiveProtocol(kWtsCurrentSession), kWfProtocolIca);
  EXPECT_TRUE(WfapiIsTerminalSession());
  EXPECT_TRUE(Logged("WFAPI - Terminal server ON (protocol ICA)"));
  PlatformRemoteRegisterChannel("CTXVCH", &kReverser);
  // The open call takes a writable char pointer, so the name is an array and not a literal.
  char name[] = "CTXVCH";
  void* channel = LoadWFAPI().WFVirtualChannelOpen(nullptr, kWtsCurrentSession, name);
  ASSERT_NE(channel, nullptr);
  EXPECT_STREQ(PlatformRemoteChannelProduct(channel), "citrix");
  EXPECT_TRUE(LoadWFAPI().WFVirtualChannelClose(channel));
  // Registering null takes the peer away again, so that no later test finds a channel answered by
  // this one.
  PlatformRemoteRegisterChannel("CTXVCH", nullptr);
}

TEST_F(RemoteSessionLoaders, ChannelsReachTheirPeer) {
  PlatformRemoteRegisterChannel("VMXCH", &kReverser);
  // The peer was registered as "VMXCH": channel names are matched without regard to case.
  char name[] = "vmxch";
  CLoadWTS& wts = LoadWTS();
  void* channel = wts.WTSVirtualChannelOpenEx(kWtsCurrentSession, name, 0);
  ASSERT_NE(channel, nullptr);
  EXPECT_STREQ(PlatformRemoteChannelProduct(channel), "wts");
  // The peer turns 1 2 3 4 5 into 5 4 3 2 1. With a buffer of 3 bytes the first read gives 5 4 3,
  // the second 2 1, and the third finds nothing.
  const u8 ping[] = {1, 2, 3, 4, 5};
  u32 written = 0;
  ASSERT_TRUE(wts.WTSVirtualChannelWrite(channel, ping, sizeof ping, &written));
  EXPECT_EQ(written, sizeof ping);
  // Read in two parts: the rest of an answer stays for the next read.
  u8 buffer[3] = {};
  u32 read = 0;
  ASSERT_TRUE(wts.WTSVirtualChannelRead(channel, 1000, buffer, sizeof buffer, &read));
  EXPECT_EQ(std::vector<u8>(buffer, buffer + read), (std::vector<u8>{5, 4, 3}));
  ASSERT_TRUE(wts.WTSVirtualChannelRead(channel, 1000, buffer, sizeof buffer, &read));
  EXPECT_EQ(std::vector<u8>(buffer, buffer + read), (std::vector<u8>{2, 1}));
  // Running out of time is not a failure: the read succeeds with a length of 0, so callers have to
  // look at the length.
  ASSERT_TRUE(wts.WTSVirtualChannelRead(channel, 20, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 0u) << "nothing within the time";
  EXPECT_TRUE(wts.WTSVirtualChannelClose(channel));
  EXPECT_FALSE(wts.WTSVirtualChannelWrite(channel, ping, sizeof ping, &written)) << "closed";
  char other[] = "NOPEER";
  EXPECT_EQ(wts.WTSVirtualChannelOpenEx(kWtsCurrentSession, other, 0), nullptr);
  PlatformRemoteRegisterChannel("VMXCH", nullptr);

  // Only the address of this variable matters; it serves as the window handle, and the same one
  // must be given to take the registration back.
  int window = 0;
  EXPECT_TRUE(wts.WTSRegisterSessionNotification(&window, 0));
  EXPECT_EQ(PlatformRemoteNotificationCount(), 1u);
  EXPECT_TRUE(wts.WTSUnRegisterSessionNotification(&window));
  EXPECT_EQ(PlatformRemoteNotificationCount(), 0u);
}

TEST_F(RemoteSessionLoaders, HorizonBridgeTakesOverTheChannels) {
  Profile("SessionKind=vdp\n");
  CLoadWTS& wts = LoadWTS();
  WtsSessionInfo* sessions = nullptr;
  u32 count = 0;
  // This call makes the session loader bind its own functions first, so the test shows that the
  // bridge replaces functions already bound and not only ones still to be resolved.
  ASSERT_TRUE(wts.WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count)) << "loaded before the bridge";
  wts.WTSFreeMemory(sessions);
  CLoadVVC& bridge = LoadVVC();
  ASSERT_TRUE(bridge.Resolve());
  EXPECT_NE(bridge.VDP_GetSDKVersion(), 0u);
  // The loader stays in place but now answers through the bridge, so a function the bridge lacks
  // fails even though it worked a moment ago.
  EXPECT_FALSE(wts.WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count)) << "the bridge has no session list";
  PlatformRemoteRegisterChannel("VDPCH", &kReverser);
  char name[] = "VDPCH";
  void* channel = wts.WTSVirtualChannelOpenEx(kWtsCurrentSession, name, 0);
  ASSERT_NE(channel, nullptr);
  // The channel was opened through the session loader, yet its product shows that the bridge
  // supplied it.
  EXPECT_STREQ(PlatformRemoteChannelProduct(channel), "horizon");
  wts.WTSVirtualChannelClose(channel);
  PlatformRemoteRegisterChannel("VDPCH", nullptr);
  // An unload of the session loader binds its own functions again.
  wts.Unload();
  ASSERT_TRUE(wts.WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count));
  wts.WTSFreeMemory(sessions);
}

TEST_F(RemoteSessionLoaders, NoBridgeWithoutHorizon) {
  // A loader of its own is used with a profile that names no Horizon session. Resolve fails, and
  // later calls give the failure value 0.
  CLoadVVC bridge;
  EXPECT_FALSE(bridge.Resolve());
  EXPECT_EQ(bridge.VDP_IsViewSession(kWtsCurrentSession), 0);
  EXPECT_TRUE(bridge.IsUnavailable());
  bridge.ResetFailed();
}

TEST_F(RemoteSessionLoaders, ALibraryWithoutAMandatoryFunctionIsUnavailable) {
  u32 count = 0;
  const PlatformFunction* all = PlatformWtsapiFunctions(&count);
  // The vector and the library built from it are static because the registration takes an address
  // that must stay valid after the test body ends.
  static std::vector<PlatformFunction> partial;
  for (u32 i = 0; i < count; ++i) {
    // Everything but one mandatory function is copied, so the failure below can only come from
    // that gap.
    if (std::strcmp(all[i].name, "WTSVirtualChannelOpenEx") != 0) partial.push_back(all[i]);
  }
  // The data pointer is taken after the loop, since a growing vector may move its elements.
  static const LoadBuiltinLibrary library{"wtsapi32-partial", partial.data(), static_cast<u32>(partial.size())};
  LoadRegisterBuiltin(&library);
  WriteLoad("1=wtsapi32,builtin:wtsapi32-partial\n");
  CLoadWTS wts;
  WtsSessionInfo* sessions = nullptr;
  // The list function itself is present in the partial library, but one missing mandatory function
  // makes the whole library unavailable, so this call fails as well.
  EXPECT_FALSE(wts.WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count));
  EXPECT_TRUE(wts.IsUnavailable());
  char name[] = "X";
  EXPECT_EQ(wts.WTSVirtualChannelOpenEx(kWtsCurrentSession, name, 0), nullptr);
}

}  // namespace

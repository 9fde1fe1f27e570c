// Stand-ins of the session and virtual-channel libraries of the three
// remote-desktop products: Windows remote desktop ("wtsapi32"), the Horizon
// channel bridge ("vdp_rdpvcbridge") and Citrix ("wfapi64"). No
// remote-desktop product runs here: the sessions come from the platform
// profile (the current session with its window station, the services
// session 0), and a channel reaches a peer that a test registers under the
// channel's name, in this process or in another one.
//
// The Horizon bridge and the Citrix library count as installed for the
// products named in the profile's "RemoteProducts" list ("horizon",
// "citrix"; default: the product of the session kind).
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kWtsCurrentSession = 0xFFFFFFFF;
// Connect states of the session list.
constexpr u32 kWtsActive = 0;
constexpr u32 kWtsDisconnected = 4;
// Information classes of the session queries.
constexpr u32 kWtsSessionId = 4;
constexpr u32 kWtsUserName = 5;
constexpr u32 kWtsWinStationName = 6;
constexpr u32 kWtsDomainName = 7;
constexpr u32 kWtsConnectState = 8;
constexpr u32 kWtsClientName = 10;
constexpr u32 kWtsClientProtocolType = 16;
// Protocols of WFGetActiveProtocol.
constexpr i32 kWfProtocolConsole = 0;
constexpr i32 kWfProtocolIca = 1;
constexpr i32 kWfProtocolRdp = 2;

struct WtsSessionInfo {
  u32 sessionId;
  char16_t* winStationName;
  u32 state;
};

// What a test's channel peer does with the bytes written to a channel; it
// may answer at once with PlatformRemoteChannelAnswer on the same handle.
struct PlatformChannelPeer {
  void (*onWrite)(void* context, void* channel, const u8* data, u32 length);
  void* context;
};
// Registers (null removes) the peer of the channel name (ASCII case
// ignored); opening a name without a peer fails.
void PlatformRemoteRegisterChannel(const char* name, const PlatformChannelPeer* peer);
// A channel whose peer runs in another process: the peer listens on this
// local socket name (formed from the machine's state root and the channel
// name), and an open of a name without a peer in this process joins it.
// Each frame on the socket, a 32-bit little-endian length and the bytes,
// is one write of this side or one answer for its reads.
bool PlatformRemoteChannelEndpoint(const char* name, char* buffer, u32 size);
// Queues bytes for the next reads of the channel; each read returns at
// most one queued answer, so a peer answering in chunks queues each chunk.
void PlatformRemoteChannelAnswer(void* channel, const u8* data, u32 length);
// Opens of the name with non-zero flags fail while refused (a product that
// lacks the option).
void PlatformRemoteRefuseChannelFlags(const char* name, bool refuse);
// The flags the channel was opened with; the opens of the name so far.
u32 PlatformRemoteChannelFlags(void* channel);
u32 PlatformRemoteChannelOpenCount(const char* name);
// Faults of a broken channel, for the recovery paths of its users: writes
// fail, writes stop one byte short, reads fail (all with error 233, the
// pipe is not connected).
constexpr u32 kPlatformChannelWriteFails = 0x1;
constexpr u32 kPlatformChannelShortWrite = 0x2;
constexpr u32 kPlatformChannelReadFails = 0x4;
void PlatformRemoteChannelFault(void* channel, u32 faults);
// "wts", "horizon" or "citrix": the library that opened the channel.
const char* PlatformRemoteChannelProduct(void* channel);
// The windows registered for session notifications, for tests.
u32 PlatformRemoteNotificationCount();

bool PlatformRemoteProductInstalled(const char* product);

const PlatformFunction* PlatformWtsapiFunctions(u32* count);
const PlatformFunction* PlatformVdpBridgeFunctions(u32* count);
const PlatformFunction* PlatformWfapiFunctions(u32* count);

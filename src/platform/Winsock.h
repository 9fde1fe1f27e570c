// Stand-in for the ws2_32 socket functions that the network loader binds,
// built on BSD sockets.
//
// The functions keep the BSD types and constants of this platform (socket
// descriptors, sockaddr, fd_set, addrinfo, hostent); where a caller may
// hand in the Windows value of the IPv6 address family (23), it is taken as
// AF_INET6. Sockets are created close-on-exec, and send never raises
// SIGPIPE: a Windows socket knows neither inheritance by started programs
// nor that signal. Failures answer -1 (SOCKET_ERROR) and leave the reason
// for WSAGetLastError, which gives the Windows socket error codes.
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

// The Windows value of the IPv6 address family.
constexpr int kWinAfInet6 = 23;
// The requested version of WSAStartup (2.2) and the size of its record.
constexpr u16 kWinsockVersion = 0x0202;
constexpr u32 kWinsockDataSize = 408;

// Windows socket error codes that the stand-in gives.
constexpr int kWsaEinval = 10022;
constexpr int kWsaEwouldblock = 10035;
constexpr int kWsaEnotsock = 10038;
constexpr int kWsaEconnrefused = 10061;
constexpr int kWsaVerNotSupported = 10092;
constexpr int kWsaNotInitialised = 10093;

// ioctlsocket commands of the Windows interface.
constexpr i32 kWinFionbio = static_cast<i32>(0x8004667Eu);
constexpr i32 kWinFionread = 0x4004667F;

// The functions offered under the name "ws2_32".
const PlatformFunction* PlatformWinsockFunctions(u32* count);

// What tests see of the stand-in: how often the socket layer is started
// (WSAStartup less WSACleanup) and how often each was called.
struct PlatformWinsockState {
  u32 started;
  u32 startupCalls;
  u32 cleanupCalls;
};
PlatformWinsockState PlatformWinsockGetState();

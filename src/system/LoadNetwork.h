// The network loader: the socket functions of ws2_32, a process-wide start
// count of the socket layer, the host-name lookup and the address texts.
// On Linux the library is the BSD-socket stand-in of platform/Winsock.h.
#pragma once

#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "core/Types.h"
#include "system/Load.h"

// Smallest buffers of the address texts, the terminator included.
constexpr u32 kNetIPv4TextSize = 16;
constexpr u32 kNetIPv6TextSize = 40;

class CLoadNetwork : public CLoad {
 public:
  CLoadNetwork();
  ~CLoadNetwork() override;

  // Loads "ws2_32" on first use and binds its functions; none is mandatory.
  bool Resolve() override;
  void Unload() override;

  // Socket wrappers; the answer when the library or the function is missing
  // or the call throws is in the comment. The stand-in's failure value of
  // the calls themselves is -1.
  i32 socket(i32 family, i32 type, i32 protocol);                // -1
  i32 closesocket(i32 socket);                                   // 0; 0 and -1 are not passed on
  i32 bind(i32 socket, const sockaddr* address, u16 length);     // -1
  i32 listen(i32 socket, i32 backlog);                           // -1
  i32 accept(i32 socket, sockaddr* address, socklen_t* length);  // -1
  i32 connect(i32 socket, const sockaddr* address, u16 length);  // -1
  i32 select(i32 count, fd_set* read, fd_set* write, fd_set* error, timeval* timeout);  // 0
  i32 send(i32 socket, const char* bytes, i32 length, i32 flags);                       // 0
  i32 recv(i32 socket, char* buffer, i32 length, i32 flags);                            // 0
  hostent* gethostbyname(const char* name);                                             // null
  i32 WSAGetLastError();                                                                // -1

  // Starts the socket layer for the process: the first start calls
  // WSAStartup (2.2); every start counts, whether or not that call
  // succeeded. Nothing without a process context or WSAStartup.
  void Startup();
  // Pairs one Startup: the last one calls WSACleanup.
  void Cleanup();
  // Asks for non-blocking mode the way the socket transport expects it:
  // the request does not change the mode, which stays blocking (the send
  // and receive loops rely on it). Results are not looked at.
  void SetNonBlocking(i32 socket);
  // The text of the first address of the host of the address text (a URL
  // or "host:port" is taken apart first). True when the buffer got one.
  bool GetHostAddress(const char* address, char* buffer, u32 capacity);

  // New text (std::free) of the host part of an address text: behind the
  // first "://" and before a path, query or fragment; the inside of a
  // bracketed IPv6 literal; else without a port when exactly one ':' is
  // left (none or several: the whole text). Null when empty.
  static char* ExtractHost(const char* address);
  // The text of an IPv4 (AF_INET) or IPv6 (AF_INET6, also the Windows
  // value 23) address of a getaddrinfo record; false for other families or
  // an empty result.
  static bool FormatAddress(const addrinfo* record, char* buffer, u32 capacity);
  // Dotted decimal; the buffer stays empty below kNetIPv4TextSize.
  static bool FormatIPv4(const u8* bytes, char* buffer, u32 capacity);
  // The canonical text of RFC 5952: lower-case groups without leading
  // zeros, the first longest run of two or more zero groups as "::", and
  // the IPv4-mapped (::ffff:a.b.c.d), IPv4-translated (::ffff:0:a.b.c.d)
  // and IPv4-compatible (::a.b.c.d) forms with a dotted tail. The buffer
  // stays empty below kNetIPv6TextSize.
  static bool FormatIPv6(const u8* bytes, char* buffer, u32 capacity);

 private:
  // freeaddrinfo under the call guard (it has no result).
  void FreeRecords(addrinfo* records);

  struct Table {
    int (*WSAStartup)(u16, void*);
    int (*WSACleanup)();
    int (*WSAGetLastError)();
    int (*socket)(int, int, int);
    int (*closesocket)(int);
    int (*bind)(int, const sockaddr*, int);
    int (*listen)(int, int);
    int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*);
    int (*accept)(int, sockaddr*, socklen_t*);
    int (*connect)(int, const sockaddr*, int);
    int (*send)(int, const char*, int, int);
    int (*recv)(int, char*, int, int);
    int (*ioctlsocket)(int, i32, u32*);
    int (*fcntl)(int, int, long);
    hostent* (*gethostbyname)(const char*);
    int (*getaddrinfo)(const char*, const char*, const addrinfo*, addrinfo**);
    void (*freeaddrinfo)(addrinfo*);
  };
  Table table_{};
};

// The process-wide network loader (built on first use). It is in the lists
// of ResetFailedLoads and ReleaseAllLoaders.
CLoadNetwork& LoadNetwork();

// The socket-layer start count of the process.
u32 NetStartCount();

// Stand-in for the ws2_32 socket functions, built on BSD sockets.
#include "platform/Winsock.h"

#include "platform/PlatformLibrary.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

struct ErrnoMapping {
  int error;
  int code;
};

// BSD errors and their Windows socket codes.
constexpr ErrnoMapping kErrnoMap[] = {
    {EINTR, 10004},
    {EBADF, 10009},
    {EACCES, 10013},
    {EFAULT, 10014},
    {EINVAL, kWsaEinval},
    {EMFILE, 10024},
    {EAGAIN, kWsaEwouldblock},
    {EINPROGRESS, 10036},
    {EALREADY, 10037},
    {ENOTSOCK, kWsaEnotsock},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOBUFS, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, kWsaEconnrefused},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
};

// The last socket error of the thread in Windows terms, set by every
// stand-in function that fails.
thread_local int t_lastError = 0;

int Fail(int code) {
  t_lastError = code;
  return -1;
}

int FailFromErrno() {
  int error = errno;
  for (const ErrnoMapping& m : kErrnoMap) {
    if (m.error == error) return Fail(m.code);
  }
  return Fail(error ? 10000 + error : kWsaEinval);
}

struct StartState {
  std::mutex lock;
  u32 started = 0;
  std::atomic<u32> startupCalls{0};
  std::atomic<u32> cleanupCalls{0};
};

StartState& State() {
  static StartState state;
  return state;
}

int Family(int family) { return family == kWinAfInet6 ? AF_INET6 : family; }

// A copy of the address with the family in BSD terms.
bool NativeAddress(const sockaddr* address, int length, sockaddr_storage* out) {
  if (!address || length < static_cast<int>(sizeof(sa_family_t)) ||
      static_cast<size_t>(length) > sizeof(sockaddr_storage)) {
    return false;
  }
  std::memcpy(out, address, static_cast<size_t>(length));
  out->ss_family = static_cast<sa_family_t>(Family(out->ss_family));
  return true;
}

// The Windows information record of WSAStartup (x64 layout, 408 bytes).
struct WinsockData {
  u16 wVersion;
  u16 wHighVersion;
  u16 iMaxSockets;
  u16 iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};
static_assert(sizeof(WinsockData) == kWinsockDataSize, "the Windows record size");

int WSAStartup(u16 version, void* data) {
  StartState& s = State();
  s.startupCalls.fetch_add(1);
  if (!data) return 10014;  // WSAEFAULT
  WinsockData info{};
  info.wVersion = kWinsockVersion;
  info.wHighVersion = kWinsockVersion;
  std::strcpy(info.szDescription, "BSD sockets");
  std::strcpy(info.szSystemStatus, "Running");
  std::memcpy(data, &info, sizeof info);
  // Versions before 1.1 are not offered.
  if ((version & 0xFF) < 1 || ((version & 0xFF) == 1 && (version >> 8) < 1)) return kWsaVerNotSupported;
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.started;
  return 0;
}

int WSACleanup() {
  StartState& s = State();
  s.cleanupCalls.fetch_add(1);
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.started == 0) return Fail(kWsaNotInitialised);
  --s.started;
  return 0;
}

int WSAGetLastError() { return t_lastError; }

int Socket(int family, int type, int protocol) {
  int s = ::socket(Family(family), type | SOCK_CLOEXEC, protocol);
  return s < 0 ? FailFromErrno() : s;
}

int CloseSocket(int s) { return ::close(s) == 0 ? 0 : FailFromErrno(); }

int Bind(int s, const sockaddr* address, int length) {
  sockaddr_storage native{};
  if (!NativeAddress(address, length, &native)) return Fail(10014);
  return ::bind(s, reinterpret_cast<sockaddr*>(&native), static_cast<socklen_t>(length)) == 0
             ? 0
             : FailFromErrno();
}

int Listen(int s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : FailFromErrno(); }

// A Windows socket call is never cut short by a signal, while a BSD one is
// (a timer, a child's end, a profiler): each call below carries on after
// one, so that a signal never reads as a failed or closed connection.

int Accept(int s, sockaddr* address, socklen_t* length) {
  const socklen_t room = length ? *length : 0;
  for (;;) {
    int client = ::accept4(s, address, length, SOCK_CLOEXEC);
    if (client >= 0) return client;
    if (errno != EINTR) return FailFromErrno();
    if (length) *length = room;
  }
}

int Connect(int s, const sockaddr* address, int length) {
  sockaddr_storage native{};
  if (!NativeAddress(address, length, &native)) return Fail(10014);
  if (::connect(s, reinterpret_cast<sockaddr*>(&native), static_cast<socklen_t>(length)) == 0) return 0;
  if (errno != EINTR) return FailFromErrno();
  // The connection goes on after the signal; asking again would only say
  // "already"; its outcome comes with writability.
  pollfd p{s, POLLOUT, 0};
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return FailFromErrno();
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return FailFromErrno();
  if (error == 0) return 0;
  errno = error;
  return FailFromErrno();
}

int Select(int count, fd_set* read, fd_set* write, fd_set* error, timeval* timeout) {
  // The sets and the time left as they were before a signal.
  fd_set sets[3];
  fd_set* given[3] = {read, write, error};
  for (int i = 0; i < 3; ++i)
    if (given[i]) sets[i] = *given[i];
  timespec deadline{};
  if (timeout) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout->tv_sec + timeout->tv_usec / 1000000;
    deadline.tv_nsec += (timeout->tv_usec % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
  }
  for (;;) {
    const int n = ::select(count, read, write, error, timeout);
    if (n >= 0) return n;
    if (errno != EINTR) return FailFromErrno();
    for (int i = 0; i < 3; ++i)
      if (given[i]) *given[i] = sets[i];
    if (timeout) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      i64 left = (deadline.tv_sec - now.tv_sec) * 1000000 + (deadline.tv_nsec - now.tv_nsec) / 1000;
      if (left < 0) left = 0;
      timeout->tv_sec = static_cast<time_t>(left / 1000000);
      timeout->tv_usec = static_cast<suseconds_t>(left % 1000000);
    }
  }
}

// A blocking send goes on to the last byte, as a Windows one does; a
// non-blocking one answers what went before the socket was full.
int Send(int s, const char* bytes, int length, int flags) {
  if (length < 0) return Fail(kWsaEinval);
  int sent = 0;
  for (;;) {
    const ssize_t n = ::send(s, bytes + sent, static_cast<size_t>(length - sent), flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sent > 0 ? sent : FailFromErrno();
    sent += static_cast<int>(n);
    if (sent >= length || n == 0) return sent;
  }
}

int Recv(int s, char* buffer, int length, int flags) {
  if (length < 0) return Fail(kWsaEinval);
  for (;;) {
    const ssize_t n = ::recv(s, buffer, static_cast<size_t>(length), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return FailFromErrno();
  }
}

// Only the two commands of the Windows interface that have a BSD meaning.
int IoctlSocket(int s, i32 command, u32* argument) {
  if (!argument) return Fail(10014);
  if (command == kWinFionbio) {
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return FailFromErrno();
    flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == 0 ? 0 : FailFromErrno();
  }
  if (command == kWinFionread) {
    int pending = 0;
    if (::ioctl(s, FIONREAD, &pending) != 0) return FailFromErrno();
    *argument = static_cast<u32>(pending);
    return 0;
  }
  return Fail(kWsaEinval);
}

// Reading and writing the status flags only.
int Fcntl(int s, int command, long argument) {
  if (command == F_GETFL) {
    int flags = ::fcntl(s, F_GETFL);
    return flags < 0 ? FailFromErrno() : flags;
  }
  if (command == F_SETFL) return ::fcntl(s, F_SETFL, static_cast<int>(argument)) == 0 ? 0 : FailFromErrno();
  return Fail(kWsaEinval);
}

hostent* GetHostByName(const char* name) {
  if (!name) {
    Fail(kWsaEinval);
    return nullptr;
  }
  return ::gethostbyname(name);
}

int GetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
  if (!result) return EAI_FAIL;
  *result = nullptr;
  addrinfo native{};
  if (hints) {
    native = *hints;
    native.ai_family = Family(hints->ai_family);
    native.ai_addrlen = 0;
    native.ai_addr = nullptr;
    native.ai_canonname = nullptr;
    native.ai_next = nullptr;
  }
  return ::getaddrinfo(host, service, hints ? &native : nullptr, result);
}

void FreeAddrInfo(addrinfo* records) {
  if (records) ::freeaddrinfo(records);
}

const PlatformFunction kWinsockFunctions[] = {
    {"WSAStartup", PlatformAddress(WSAStartup)},
    {"WSACleanup", PlatformAddress(WSACleanup)},
    {"WSAGetLastError", PlatformAddress(WSAGetLastError)},
    {"socket", PlatformAddress(Socket)},
    {"closesocket", PlatformAddress(CloseSocket)},
    {"bind", PlatformAddress(Bind)},
    {"listen", PlatformAddress(Listen)},
    {"select", PlatformAddress(Select)},
    {"accept", PlatformAddress(Accept)},
    {"connect", PlatformAddress(Connect)},
    {"send", PlatformAddress(Send)},
    {"recv", PlatformAddress(Recv)},
    {"ioctlsocket", PlatformAddress(IoctlSocket)},
    {"fcntl", PlatformAddress(Fcntl)},
    {"gethostbyname", PlatformAddress(GetHostByName)},
    {"getaddrinfo", PlatformAddress(GetAddrInfo)},
    {"freeaddrinfo", PlatformAddress(FreeAddrInfo)},
};

}  // namespace

const PlatformFunction* PlatformWinsockFunctions(u32* count) {
  if (count) *count = sizeof kWinsockFunctions / sizeof kWinsockFunctions[0];
  return kWinsockFunctions;
}

PlatformWinsockState PlatformWinsockGetState() {
  StartState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return {s.started, s.startupCalls.load(), s.cleanupCalls.load()};
}

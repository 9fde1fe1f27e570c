// The network loader and the address texts.
#include "system/LoadNetwork.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Context.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "platform/Winsock.h"

namespace {

constexpr const char* kLibrary = "ws2_32";

// The names stand in the same order as the function pointers of Table, and ResolveTable receives
// both together. A new function has to go to the same position in each.
constexpr const char* kNames[] = {
    "WSAStartup",  "WSACleanup", "WSAGetLastError", "socket",      "closesocket",  "bind",
    "listen",      "select",     "accept",          "connect",     "send",         "recv",
    "ioctlsocket", "fcntl",      "gethostbyname",   "getaddrinfo", "freeaddrinfo",
};

// The non-blocking request of the socket transport: command 0 is not
// FIONBIO, so the request fails and the socket stays blocking; the bit 0x4
// of the status flags is not O_NONBLOCK here either.
constexpr i32 kNonBlockingCommand = 0;
constexpr int kGetFlags = 3;
constexpr int kSetFlags = 4;
constexpr long kNonBlockingFlag = 0x4;

constexpr u32 kWorkSize = 256;

// The record is built once, on the first call, and being static it stays valid for as long as the
// loader code may hold the pointer.
const LoadBuiltinLibrary* WinsockBuiltin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformWinsockFunctions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

// The socket-layer start count of the process. The count and the first
// start or last stop change together, so that a stop on one thread never
// stops the layer under a start on another.
struct StartCount {
  std::mutex lock;
  u32 count = 0;
};

// A static inside the function is built on first use, so a start during the set-up of other static
// objects already finds a working lock.
StartCount& Starts() {
  static StartCount starts;
  return starts;
}

// Zeroes the whole buffer and tolerates null or zero capacity, so FormatIPv6 can call it before
// checking its arguments.
void Clear(char* buffer, u32 capacity) {
  if (buffer && capacity) std::memset(buffer, 0, capacity);
}

// Appends the group in lower-case hexadecimal without leading zeros.
void AppendGroup(char* out, u32* at, u32 group) {
  static const char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    u32 digit = (group >> shift) & 0xF;
    // Leading zeros are skipped until a digit has been written, but the last digit is written
    // regardless: 0x0db8 gives "db8", 0x0a05 gives "a05" and 0 gives "0".
    if (digit || started || shift == 0) {
      out[(*at)++] = kDigits[digit];
      started = true;
    }
  }
}

// "::" and the prefix text, then the dotted IPv4 tail of the last four bytes.
bool MixedForm(const char* prefix, const u8* bytes, char* buffer, u32 capacity) {
  // The unbounded copy of the prefix relies on FormatIPv6 having checked for 40 bytes. The longest
  // result, "::ffff:0:" with a 15-character tail, needs 25 with its terminator.
  char tail[kNetIPv4TextSize];
  if (!CLoadNetwork::FormatIPv4(bytes + 12, tail, sizeof tail)) return false;
  StrCopy(buffer, prefix);
  return StrAppendBounded(buffer, capacity, tail);
}

}  // namespace

CLoadNetwork::CLoadNetwork() {
  LoadRegisterBuiltin(WinsockBuiltin());
  LoadRegister(this, kLibrary, true);
}

// The loader leaves the registry before its table is unloaded. The qualified call spells out that
// no override of a derived class can run here.
CLoadNetwork::~CLoadNetwork() {
  LoadUnregister(this);
  CLoadNetwork::Unload();
}

bool CLoadNetwork::Resolve() { return ResolveTable(kLibrary, kNames, &table_, nullptr); }

void CLoadNetwork::Unload() { UnloadTable(&table_); }

i32 CLoadNetwork::socket(i32 family, i32 type, i32 protocol) {
  return Call(table_.socket, i32{-1}, family, type, protocol);
}

i32 CLoadNetwork::closesocket(i32 socket) {
  if (socket == 0 || socket == -1) return 0;
  return Call(table_.closesocket, i32{0}, socket);
}

// A missing library must not read as a bound, listening or connected
// socket: these answer the socket layer's own failure value.
i32 CLoadNetwork::bind(i32 socket, const sockaddr* address, u16 length) {
  return Call(table_.bind, i32{-1}, socket, address, static_cast<int>(length));
}

i32 CLoadNetwork::listen(i32 socket, i32 backlog) { return Call(table_.listen, i32{-1}, socket, backlog); }

i32 CLoadNetwork::accept(i32 socket, sockaddr* address, socklen_t* length) {
  return Call(table_.accept, i32{-1}, socket, address, length);
}

i32 CLoadNetwork::connect(i32 socket, const sockaddr* address, u16 length) {
  return Call(table_.connect, i32{-1}, socket, address, static_cast<int>(length));
}

// The fallback 0 reads like a timeout with no socket ready.
i32 CLoadNetwork::select(i32 count, fd_set* read, fd_set* write, fd_set* error, timeval* timeout) {
  return Call(table_.select, i32{0}, count, read, write, error, timeout);
}

i32 CLoadNetwork::send(i32 socket, const char* bytes, i32 length, i32 flags) {
  return Call(table_.send, i32{0}, socket, bytes, length, flags);
}

// The fallback 0 is also what an orderly close by the peer gives, so the result alone does not
// tell the two apart.
i32 CLoadNetwork::recv(i32 socket, char* buffer, i32 length, i32 flags) {
  return Call(table_.recv, i32{0}, socket, buffer, length, flags);
}

hostent* CLoadNetwork::gethostbyname(const char* name) {
  return Call(table_.gethostbyname, static_cast<hostent*>(nullptr), name);
}

i32 CLoadNetwork::WSAGetLastError() { return Call(table_.WSAGetLastError, i32{-1}); }

void CLoadNetwork::Startup() {
  if (!ContextGet() || !Resolve() || !table_.WSAStartup) return;
  StartCount& starts = Starts();
  std::lock_guard<std::mutex> guard(starts.lock);
  // Only the step from 0 to 1 calls WSAStartup. The data block serves that call alone and is freed
  // at once; if it cannot be allocated, the call is skipped but the start still counts.
  if (starts.count == 0) {
    void* data = std::calloc(1, kWinsockDataSize);
    if (data) {
      Call(table_.WSAStartup, i32{-1}, kWinsockVersion, data);
      std::free(data);
    }
  }
  ++starts.count;
}

void CLoadNetwork::Cleanup() {
  if (!Resolve() || !table_.WSACleanup) return;
  StartCount& starts = Starts();
  std::lock_guard<std::mutex> guard(starts.lock);
  // A surplus stop ends here; decrementing the unsigned count at 0 would wrap it to a huge value.
  // Two starts and two stops run 1, 2, 1, 0, with WSACleanup at the last.
  if (starts.count == 0) return;
  if (--starts.count == 0) Call(table_.WSACleanup, i32{-1});
}

void CLoadNetwork::SetNonBlocking(i32 socket) {
  if (!Resolve()) return;
  // When both functions are bound, ioctlsocket is taken; fcntl is tried only without it.
  if (table_.ioctlsocket) {
    u32 on = 1;
    Call(table_.ioctlsocket, i32{-1}, socket, kNonBlockingCommand, &on);
    return;
  }
  if (table_.fcntl) {
    i32 flags = Call(table_.fcntl, i32{-1}, socket, kGetFlags, 0L);
    Call(table_.fcntl, i32{-1}, socket, kSetFlags, static_cast<long>(flags) | kNonBlockingFlag);
  }
}

bool CLoadNetwork::GetHostAddress(const char* address, char* buffer, u32 capacity) {
  if (!buffer || capacity == 0) return false;
  // Emptied first, because the return value is read from this buffer: whichever later step fails,
  // it stays empty and the answer is false.
  buffer[0] = 0;
  char* work = static_cast<char*>(std::malloc(kWorkSize));
  if (!work) return false;
  Startup();
  char* host = nullptr;
  // Both functions are required, so that a list is not fetched without a way to free it. The host
  // is extracted last in the condition and stays null if an earlier test fails, which the free
  // below accepts.
  if (Resolve() && table_.getaddrinfo && table_.freeaddrinfo && (host = ExtractHost(address)) != nullptr) {
    TraceMessage("Network - Host name '%s'", host);
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing the same address again for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* records = nullptr;
    if (Call(table_.getaddrinfo, i32{-1}, host, static_cast<const char*>(nullptr),
             static_cast<const addrinfo*>(&hints), &records) == 0) {
      for (const addrinfo* record = records; record; record = record->ai_next) {
        if (!FormatAddress(record, work, kWorkSize)) continue;
        TraceMessage("Network - Host address '%s'", work);
        // The first text that fits with its terminator wins. With a capacity of 16, a 20-character
        // IPv6 text is passed over and a later IPv4 one can still be taken. The loop runs on so
        // that the remaining addresses are traced.
        if (!buffer[0] && StrLength(work) < capacity) StrCopy(buffer, work);
      }
    }
    if (records) FreeRecords(records);
  }
  std::free(host);
  Cleanup();
  std::free(work);
  return buffer[0] != 0;
}

// Call needs a fallback result, which a void function lacks, so the scope and the exception
// handling are written out here.
void CLoadNetwork::FreeRecords(addrinfo* records) {
  CallScope scope(this);
  if (!scope.Entered() || !table_.freeaddrinfo) return;
  try {
    table_.freeaddrinfo(records);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}

char* CLoadNetwork::ExtractHost(const char* address) {
  if (!address) return nullptr;
  const char* rest = address;
  if (const char* scheme = std::strstr(address, "://")) rest = scheme + 3;
  // A path, query or fragment of a URL is no part of the host.
  size_t length = std::strcspn(rest, "/?#");
  if (rest[0] == '[') {
    // A bracketed IPv6 literal, with or without a port behind it.
    const char* close = static_cast<const char*>(std::memchr(rest, ']', length));
    // The search stops at the cut made above, so a bracket inside a path does not close the
    // literal.
    if (!close) return nullptr;
    ++rest;
    length = static_cast<size_t>(close - rest);
  } else {
    // One colon separates a port; none or several are a name or an IPv6
    // address, taken whole.
    const char* colon = static_cast<const char*>(std::memchr(rest, ':', length));
    // A second colon is looked for only behind the first: "host:80" gives "host", while "fe80::1"
    // stays whole.
    if (colon && !std::memchr(colon + 1, ':', length - static_cast<size_t>(colon + 1 - rest))) {
      length = static_cast<size_t>(colon - rest);
    }
  }
  if (length == 0) return nullptr;
  char* host = static_cast<char*>(std::malloc(length + 1));
  if (!host) return nullptr;
  std::memcpy(host, rest, length);
  host[length] = 0;
  return host;
}

bool CLoadNetwork::FormatAddress(const addrinfo* record, char* buffer, u32 capacity) {
  if (buffer && capacity) buffer[0] = 0;
  if (!record || !record->ai_addr || !buffer) return false;
  // The length is checked before the cast, so a short record is never read past its end.
  if (record->ai_family == AF_INET && record->ai_addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(record->ai_addr);
    return FormatIPv4(reinterpret_cast<const u8*>(&in->sin_addr), buffer, capacity);
  }
  if ((record->ai_family == AF_INET6 || record->ai_family == kWinAfInet6) &&
      record->ai_addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(record->ai_addr);
    return FormatIPv6(reinterpret_cast<const u8*>(&in6->sin6_addr), buffer, capacity);
  }
  return false;
}

bool CLoadNetwork::FormatIPv4(const u8* bytes, char* buffer, u32 capacity) {
  if (!buffer || capacity == 0) return false;
  buffer[0] = 0;
  if (!bytes || capacity < kNetIPv4TextSize) return false;
  for (int i = 0; i < 4; ++i) {
    char part[4];
    if (!NumberToDecimal(bytes[i], part, sizeof part)) {
      buffer[0] = 0;
      return false;
    }
    if (i) StrCat(buffer, ".");
    StrCat(buffer, part);
  }
  return buffer[0] != 0;
}

bool CLoadNetwork::FormatIPv6(const u8* bytes, char* buffer, u32 capacity) {
  Clear(buffer, capacity);
  if (!buffer || !bytes || capacity < kNetIPv6TextSize) return false;
  u32 groups[8];
  // Each group joins two bytes, high byte first: 0x20 and 0x01 give 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<u32>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  auto zeroUpTo = [&groups](int last) {
    for (int i = 0; i <= last; ++i) {
      if (groups[i]) return false;
    }
    return true;
  };

  // The forms with an IPv4 tail. The unspecified and the loopback address
  // (and any ::0.0.x.x) are plain hexadecimal: "::" and "::1".
  if (zeroUpTo(5) && groups[6] != 0) return MixedForm("::", bytes, buffer, capacity);
  if (zeroUpTo(4) && groups[5] == 0xFFFF) return MixedForm("::ffff:", bytes, buffer, capacity);
  if (zeroUpTo(3) && groups[4] == 0xFFFF && groups[5] == 0)
    return MixedForm("::ffff:0:", bytes, buffer, capacity);

  // The first longest run of zero groups; a single zero group stays "0".
  int bestStart = -1, bestLength = 0;
  // The loop has no step of its own; both branches move i forward.
  for (int i = 0; i < 8;) {
    if (groups[i]) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  if (bestLength < 2) bestStart = -1;

  u32 at = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      buffer[at++] = ':';
      buffer[at++] = ':';
      // Together with the loop's own step, this lands on the first group behind the run.
      i += bestLength - 1;
      continue;
    }
    // The group behind the run gets no colon, since "::" already ends in one. Without a run the
    // sum is -1 or 0, which a nonzero i never equals. Eight full groups, seven colons and the
    // terminator fill exactly 40 bytes.
    if (i && i != bestStart + bestLength) buffer[at++] = ':';
    AppendGroup(buffer, &at, groups[i]);
  }
  buffer[at] = 0;
  return at != 0;
}

CLoadNetwork& LoadNetwork() {
  static CLoadNetwork loader;
  return loader;
}

// The lock covers only the read; another thread may change the count before the caller uses the
// answer.
u32 NetStartCount() {
  StartCount& starts = Starts();
  std::lock_guard<std::mutex> guard(starts.lock);
  return starts.count;
}

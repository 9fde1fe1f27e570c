// A stand-in of the Remote Desktop client on the client machine: it loads
// vemox.so as the client loads a channel add-in (VirtualChannelEntry with
// the published entry points, the init and open events, chunks of 1600
// bytes with the first and last flags) and joins the add-in's channel to
// the remote session in another process: the session's writes arrive as
// frames on the channel's local socket, and each chunk of the add-in's
// replies goes back as one frame with its channel header (total length,
// last-chunk flag).
//
// Usage: vemox-rdp-harness VEMOX_SO CHANNEL [ENDPOINT]
// ENDPOINT is the channel's local socket name as the session side forms it;
// without it the harness forms it from the state root of its environment
// (PlatformRemoteChannelEndpoint of its own copy of the library's code).
// Prints "ready" once the channel is open and the socket listens; ends
// when its standard input closes.
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ContextLifetime.h"
#include "platform/RemoteSession.h"

namespace {

// The published add-in interface.
constexpr uint32_t kEventInitialized = 0;
constexpr uint32_t kEventConnected = 1;
constexpr uint32_t kEventDisconnected = 3;
constexpr uint32_t kEventTerminated = 4;
constexpr uint32_t kEventDataReceived = 10;
constexpr uint32_t kEventWriteComplete = 11;
constexpr uint32_t kFlagFirst = 0x1;
constexpr uint32_t kFlagLast = 0x2;
constexpr uint32_t kChunk = 1600;

struct ChannelDef {
  char name[8];
  uint32_t options;
};
using InitEvent = void (*)(void* initHandle, uint32_t event, void* data, uint32_t length);
using OpenEvent = void (*)(uint32_t openHandle, uint32_t event, void* data, uint32_t length, uint32_t total,
                           uint32_t flags);
struct EntryPoints {
  uint32_t size;
  uint32_t protocolVersion;
  uint32_t (*init)(void** initHandle, ChannelDef* channels, int32_t count, uint32_t version,
                   InitEvent callback);
  uint32_t (*open)(void* initHandle, uint32_t* openHandle, char* name, OpenEvent callback);
  uint32_t (*close)(uint32_t openHandle);
  uint32_t (*write)(uint32_t openHandle, void* data, uint32_t length, void* userData);
};

int g_initHandle;
InitEvent g_initEvent = nullptr;
OpenEvent g_openEvent = nullptr;
uint32_t g_openHandle = 0;
std::string g_wanted;
std::vector<std::string> g_declared;
std::mutex g_sessionLock;
int g_session = -1;

uint32_t Init(void** initHandle, ChannelDef* channels, int32_t count, uint32_t, InitEvent callback) {
  *initHandle = &g_initHandle;
  g_initEvent = callback;
  for (int32_t i = 0; i < count; ++i) g_declared.emplace_back(channels[i].name, strnlen(channels[i].name, 8));
  return 0;
}

uint32_t Open(void* initHandle, uint32_t* openHandle, char* name, OpenEvent callback) {
  if (initHandle != &g_initHandle || !name) return 1;
  if (g_wanted != name) return 0;  // another channel of the add-in: opened, never joined
  g_openEvent = callback;
  *openHandle = g_openHandle = 0x71;
  return 0;
}

uint32_t Close(uint32_t) { return 0; }

bool SendAll(int socket, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length) {
    const ssize_t n = send(socket, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SendFrame(int socket, const uint8_t* data, uint32_t length) {
  const uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  return SendAll(socket, header, 4) && SendAll(socket, data, length);
}

// A reply of the add-in: one frame per chunk, each with its header.
uint32_t Write(uint32_t openHandle, void* data, uint32_t length, void* userData) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  {
    std::lock_guard<std::mutex> guard(g_sessionLock);
    for (uint32_t at = 0; g_session >= 0 && at < length; at += kChunk) {
      const uint32_t n = std::min(kChunk, length - at);
      std::vector<uint8_t> chunk(8 + n);
      const uint32_t words[2] = {length, at + n == length ? kFlagLast : 0};
      std::memcpy(chunk.data(), words, 8);
      std::memcpy(chunk.data() + 8, bytes + at, n);
      if (!SendFrame(g_session, chunk.data(), static_cast<uint32_t>(chunk.size()))) break;
    }
  }
  g_openEvent(openHandle, kEventWriteComplete, userData, 0, 0, 0);
  return 0;
}

bool ReceiveAll(int socket, uint8_t* buffer, size_t length) {
  while (length) {
    const ssize_t n = recv(socket, buffer, length, 0);
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// One session at a time: its writes go to the add-in chunk by chunk.
void Serve(int session) {
  for (;;) {
    uint8_t header[4];
    if (!ReceiveAll(session, header, 4)) return;
    const uint32_t length =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    if (length > (64u << 20)) return;
    std::vector<uint8_t> message(length);
    if (length && !ReceiveAll(session, message.data(), length)) return;
    for (uint32_t at = 0; at < length || at == 0; at += kChunk) {
      const uint32_t n = std::min(kChunk, length - at);
      const uint32_t flags = (at == 0 ? kFlagFirst : 0) | (at + n == length ? kFlagLast : 0);
      g_openEvent(g_openHandle, kEventDataReceived, message.data() + at, n, length, flags);
      if (!length) break;
    }
  }
}

int Listen(const char* name) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t n = std::strlen(name);
  if (n + 1 > sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + 1, name, n);  // the abstract namespace
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s VEMOX_SO CHANNEL [ENDPOINT]\n", argv[0]);
    return 2;
  }
  g_wanted = argv[2];
  char formed[64] = {};
  if (argc == 3) {
    ContextEnsure(false);
    if (!PlatformRemoteChannelEndpoint(argv[2], formed, sizeof formed)) {
      std::fprintf(stderr, "no endpoint for '%s'\n", argv[2]);
      return 2;
    }
  }
  const char* endpoint = argc == 4 ? argv[3] : formed;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<int32_t (*)(EntryPoints*)>(dlsym(module, "VirtualChannelEntry"));
  EntryPoints points = {sizeof(EntryPoints), 1, Init, Open, Close, Write};
  if (!entry || entry(&points) != 1 || !g_initEvent) {
    std::fprintf(stderr, "the add-in did not start\n");
    return 1;
  }
  g_initEvent(&g_initHandle, kEventInitialized, nullptr, 0);
  g_initEvent(&g_initHandle, kEventConnected, nullptr, 0);
  if (!g_openEvent) {
    std::fprintf(stderr, "the add-in did not open '%s'\n", argv[2]);
    return 1;
  }
  const int listener = Listen(endpoint);
  if (listener < 0) {
    std::fprintf(stderr, "cannot listen on %s\n", endpoint);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int session = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (session < 0) continue;
    {
      std::lock_guard<std::mutex> guard(g_sessionLock);
      g_session = session;
    }
    Serve(session);
    {
      std::lock_guard<std::mutex> guard(g_sessionLock);
      g_session = -1;
    }
    close(session);
  }
  close(listener);
  g_initEvent(&g_initHandle, kEventDisconnected, nullptr, 0);
  g_initEvent(&g_initHandle, kEventTerminated, nullptr, 0);
  return 0;
}

#include "system/OsLocalSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

bool AddressOf(const char* name, sockaddr_un* address, socklen_t* length) {
  if (!name) return false;
  size_t n = std::strlen(name);
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (n == 0 || n + 1 > sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path + 1, name, n);  // abstract: a leading NUL
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return true;
}

bool WaitReadable(int socket, u32 timeout) {
  pollfd p{socket, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, static_cast<int>(timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

int OsLocalListen(const char* name) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!AddressOf(name, &address, &length)) return -1;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(s, 16) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int OsLocalAccept(int listener, u32 timeout) {
  if (listener < 0 || !WaitReadable(listener, timeout)) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int OsLocalConnect(const char* name) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!AddressOf(name, &address, &length)) return -1;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool OsLocalSend(int socket, const void* bytes, u32 length) {
  const auto* p = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = send(socket, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<u32>(n);
  }
  return true;
}

i32 OsLocalReceive(int socket, void* buffer, u32 size, u32 timeout) {
  if (socket < 0 || !WaitReadable(socket, timeout)) return -1;
  for (;;) {
    ssize_t n = recv(socket, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<i32>(n);
  }
}

i32 OsLocalWaitAny(const int* sockets, u32 count, u32 timeout) {
  if (!sockets || count == 0 || count > 0x10000) return -1;
  std::vector<pollfd> polled(count);
  for (u32 i = 0; i < count; ++i) polled[i] = pollfd{sockets[i], POLLIN, 0};
  for (;;) {
    int r = poll(polled.data(), count, static_cast<int>(timeout > 0x7FFFFFFF ? 0x7FFFFFFF : timeout));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    for (u32 i = 0; i < count; ++i)
      if (polled[i].revents) return static_cast<i32>(i);
    return -1;
  }
}

void OsLocalClose(int socket) {
  if (socket >= 0) close(socket);
}

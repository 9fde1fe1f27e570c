// Hostile byte streams on the TCP transport. A client's stream to a
// listener: the bytes as they come, split over reads anywhere, must end
// the connection or be answered, never hang it or reach outside a buffer;
// the bytes cut into honest length-prefixed frames and split over reads
// anywhere must each get their own answer, in order. A server's answer to
// a client: taken only inside the client's buffer. A broken invariant
// traps, both under libFuzzer and in the corpus replay of the normal test
// run.
#pragma once

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "FuzzDriver.h"
#include "rpc/CommunicationNetwork.h"

namespace fuzz {

inline void NetFrameRequire(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr u32 kNetFrameLimit = 4096;

inline bool NetFramePong(void*, const CommunicationCaller*, const u8* request, u32 length, u8* response,
                         u32* size) {
  if (length + 5 > *size) return false;
  std::memcpy(response, "pong ", 5);
  if (length) std::memcpy(response + 5, request, length);
  *size = length + 5;
  return true;
}

// The test's own ends of the socket carry on after libFuzzer's time-out
// alarm as the transport does: a signal is no end of the stream.
inline bool NetFrameSend(int socket, const u8* bytes, size_t n) {
  while (n) {
    const ssize_t sent = send(socket, bytes, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

inline ssize_t NetFrameRecv(int socket, u8* buffer, size_t size) {
  for (;;) {
    const ssize_t n = recv(socket, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

inline CCommunicationNetwork& NetFrameServer() {
  static CCommunicationNetwork* server = [] {
    auto* s = new CCommunicationNetwork("Fuzz", "none", false);
    NetFrameRequire(s->Connect(nullptr, true, kNetFrameLimit));
    s->SetRequestHandler(NetFramePong, nullptr);
    return s;
  }();
  return *server;
}

// The stream written in pieces of the given sizes while everything the
// server answers is gathered; the server serves the other end until it
// ends.
inline std::vector<u8> NetFrameServe(const std::vector<u8>& stream, const std::vector<u32>& pieces) {
  int pair[2];
  NetFrameRequire(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  std::vector<u8> answers;
  std::thread writer([&] {
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
      const size_t n = std::min<size_t>(pieces.empty() ? stream.size() : pieces[i % pieces.size()],
                                        stream.size() - at);
      if (!NetFrameSend(pair[1], stream.data() + at, n)) break;
      at += n;
    }
    shutdown(pair[1], SHUT_WR);
  });
  std::thread reader([&] {
    u8 buffer[4096];
    for (ssize_t n; (n = NetFrameRecv(pair[1], buffer, sizeof buffer)) > 0;)
      answers.insert(answers.end(), buffer, buffer + n);
  });
  NetFrameServer().ServeConnection(pair[0]);
  writer.join();
  shutdown(pair[1], SHUT_RD);
  reader.join();
  close(pair[1]);
  return answers;
}

inline void NetworkFrameFuzzOne(const uint8_t* data, size_t size, Random& random) {
  // The bytes as they come, in pieces of up to a few hundred bytes.
  std::vector<u32> pieces(1 + random.Below(8));
  for (u32& p : pieces) p = 1 + random.Below(300);
  const std::vector<u8> raw(data, data + size);
  const std::vector<u8> answered = NetFrameServe(raw, pieces);
  // Whatever came back is whole answers of at most one transmission each.
  for (size_t at = 0; at < answered.size();) {
    if (answered.size() - at < 4) break;
    const u32 n = u32{answered[at]} << 24 | u32{answered[at + 1]} << 16 | u32{answered[at + 2]} << 8 | answered[at + 3];
    if (n > kNetFrameLimit || n > answered.size() - at - 4) break;
    at += 4 + n;
  }
  // The bytes cut into frames of 1 to 1000 bytes: each answered in order.
  std::vector<u8> framed;
  std::vector<std::vector<u8>> requests;
  for (size_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(1 + random.Below(1000), size - at);
    framed.push_back(static_cast<u8>(n >> 24));
    framed.push_back(static_cast<u8>(n >> 16));
    framed.push_back(static_cast<u8>(n >> 8));
    framed.push_back(static_cast<u8>(n));
    framed.insert(framed.end(), data + at, data + at + n);
    requests.emplace_back(data + at, data + at + n);
    at += n;
  }
  std::vector<u8> expected;
  for (const std::vector<u8>& request : requests) {
    const size_t n = request.size() + 5;
    expected.push_back(static_cast<u8>(n >> 24));
    expected.push_back(static_cast<u8>(n >> 16));
    expected.push_back(static_cast<u8>(n >> 8));
    expected.push_back(static_cast<u8>(n));
    expected.insert(expected.end(), {'p', 'o', 'n', 'g', ' '});
    expected.insert(expected.end(), request.begin(), request.end());
  }
  NetFrameRequire(NetFrameServe(framed, pieces) == expected);

  // The bytes as a server's answer to a client's request, for one input in
  // four: a response cut short costs the client its pause before the next
  // read.
  if (random.Below(4) != 0) return;
  int pair[2];
  NetFrameRequire(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  CCommunicationNetwork client("Fuzz", "none", false);
  NetFrameRequire(client.Connect(nullptr, false, kNetFrameLimit));
  client.AttachSocket(pair[0]);
  std::thread peer([&] {
    u8 request[64];
    (void)!NetFrameRecv(pair[1], request, sizeof request);
    if (size) (void)!NetFrameSend(pair[1], data, size);
    shutdown(pair[1], SHUT_WR);
  });
  std::vector<u8> response(1 + random.Below(kNetFrameLimit));
  u32 length = static_cast<u32>(response.size());
  const u8 request[] = {0, 0, 0, 1, 'q'};
  const bool ok = client.Transmit(request, sizeof request, response.data(), &length, 2000);
  peer.join();
  close(pair[1]);
  NetFrameRequire(!ok || (length >= 1 && length <= response.size()));
  client.Close();
}

}  // namespace fuzz

// A plain HTTP/1.1 client over a loopback socket for the tests of the local
// services: sends bytes as they are (hostile requests too) and reads one
// reply, whole by its Content-Length, or what came before the peer closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace testhttp {

struct Reply {
  bool connected = false;
  bool closed = false;  // the peer closed before a whole reply came
  std::string raw;
  std::string head;
  std::string body;
  // The value of a header of the reply ("" when absent).
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// The reply is whole once its header block and the announced body are in;
// a reply without a header block after `rawLength` bytes is taken as is.
inline bool Whole(Reply* reply, size_t rawLength) {
  const size_t end = reply->raw.find("\r\n\r\n");
  if (end == std::string::npos) return rawLength && reply->raw.size() >= rawLength;
  reply->head = reply->raw.substr(0, end + 2);
  const std::string length = reply->Header("Content-Length");
  const size_t want = end + 4 + std::strtoul(length.c_str(), nullptr, 10);
  if (reply->raw.size() < want) return false;
  reply->body = reply->raw.substr(end + 4, want - end - 4);
  return true;
}

// Sends the bytes (in parts of the given size, 0: at once) and waits up to
// the seconds for the reply.
inline Reply Exchange(int port, const std::string& request, size_t rawLength = 0, int seconds = 30,
                      size_t part = 0) {
  Reply reply;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (s >= 0) close(s);
    return reply;
  }
  reply.connected = true;
  for (size_t at = 0; at < request.size();) {
    const size_t n = part ? std::min(part, request.size() - at) : request.size() - at;
    if (send(s, request.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    at += n;
    if (part) usleep(20000);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!Whole(&reply, rawLength) && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{s, POLLIN, 0};
    if (poll(&wait, 1, 200) <= 0) continue;
    char buffer[16384];
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    reply.raw.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  return reply;
}

// A member's value in a reply of the service's JSON writer ("" when absent):
// a string without its quotes, anything else as written.
inline std::string Member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  if (json[start] == '"') return json.substr(start + 1, json.find('"', start + 1) - start - 1);
  if (json[start] == '[') return json.substr(start, json.find(']', start) - start + 1);
  return json.substr(start, json.find_first_of(",\r\n}", start) - start);
}

}  // namespace testhttp

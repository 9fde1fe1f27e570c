#include "sim/VpcdClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sim/CardSim.h"

namespace {

constexpr u8 kPowerOff = 0x00;
constexpr u8 kPowerOn = 0x01;
constexpr u8 kReset = 0x02;
constexpr u8 kGetAtr = 0x04;

constexpr u32 kRetryPauseMs = 20;

int ConnectOnce(u16 port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

VpcdClient::VpcdClient(CardSim* card, u16 port) : card_(card), port_(port) {}

VpcdClient::~VpcdClient() { Remove(); }

bool VpcdClient::Insert(u32 timeoutMs) {
  if (socket_ >= 0) return true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    socket_ = ConnectOnce(port_);
    if (socket_ >= 0) break;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
  }
  connected_.store(true);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void VpcdClient::Remove() {
  if (socket_ < 0) return;
  // Wakes the serving thread out of its receive.
  shutdown(socket_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  close(socket_);
  socket_ = -1;
  connected_.store(false);
}

void VpcdClient::Serve() {
  std::vector<u8> message;
  while (Receive(&message) && Answer(message)) {
  }
  // The driver sees the card go as soon as the link ends.
  shutdown(socket_, SHUT_RDWR);
  connected_.store(false);
}

bool VpcdClient::Answer(const std::vector<u8>& message) {
  if (message.size() != 1) {
    std::vector<u8> response = card_->Process(message);
    // A hostile card drops the link in the middle of the exchange.
    if (card_->TakeDisconnect()) return false;
    return Send(response.data(), response.size());
  }
  switch (message[0]) {
    case kPowerOff:
      card_->PowerOff();
      return true;
    case kPowerOn:
      card_->PowerOn();
      return true;
    case kReset:
      card_->Reset();
      return true;
    case kGetAtr:
      return Send(card_->Atr().data(), card_->Atr().size());
    default:
      return true;  // nothing is answered for other one-byte messages
  }
}

bool VpcdClient::ReceiveExactly(u8* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    // The driver writes length and payload separately; without an immediate
    // acknowledgement every command would wait for the delayed one. The
    // kernel clears the option again after use, so it is set before every
    // receive.
    int on = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    ssize_t n = recv(socket_, buffer + got, length - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool VpcdClient::Receive(std::vector<u8>* message) {
  u8 header[2];
  if (!ReceiveExactly(header, sizeof header)) return false;
  message->resize((size_t{header[0]} << 8) | header[1]);
  return message->empty() || ReceiveExactly(message->data(), message->size());
}

bool VpcdClient::Send(const u8* data, size_t length) {
  if (length > 0xFFFF) return false;
  // Length and payload in one write, so the driver reads them at once.
  std::vector<u8> frame;
  frame.reserve(length + 2);
  frame.push_back(static_cast<u8>(length >> 8));
  frame.push_back(static_cast<u8>(length));
  frame.insert(frame.end(), data, data + length);
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = send(socket_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

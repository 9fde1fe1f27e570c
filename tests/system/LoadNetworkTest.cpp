// The network loader over the BSD-socket stand-in: the address texts
// against inet_ntop and the examples of RFC 5952, host parts, the start
// count, the socket wrappers on a loopback connection, calls that a signal
// does not cut short and the answers when the library is absent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/InterruptingSignal.h"
#include "platform/Winsock.h"
#include "system/LoadNetwork.h"
#include "system/LoadTestSupport.h"

namespace {

struct Groups {
  u16 g[8];
};

void ToBytes(const Groups& groups, u8 bytes[16]) {
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<u8>(groups.g[i] >> 8);
    bytes[2 * i + 1] = static_cast<u8>(groups.g[i]);
  }
}

std::string Format6(const u8 bytes[16], u32 capacity = kNetIPv6TextSize) {
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  bool ok = CLoadNetwork::FormatIPv6(bytes, buffer, capacity);
  std::string text = buffer;
  EXPECT_EQ(ok, !text.empty());
  return text;
}

std::string SystemText(const u8 bytes[16]) {
  char buffer[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, bytes, buffer, sizeof buffer) ? buffer : "";
}

// The IPv4-translated form keeps its dotted tail; the C library writes
// those groups in hexadecimal.
bool IsTranslated(const Groups& a) {
  return !a.g[0] && !a.g[1] && !a.g[2] && !a.g[3] && a.g[4] == 0xFFFF && !a.g[5];
}

TEST(NetAddressText, Rfc5952Examples) {
  struct Case {
    Groups groups;
    const char* text;
  };
  const Case kCases[] = {
      // 4.1 no leading zeros, 4.3 lower case
      {{{0x2001, 0x0db8, 0, 0, 0, 0, 0, 0x0001}}, "2001:db8::1"},
      {{{0x2001, 0x0db8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0x0aaa}},
       "2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaa"},
      // 4.2.1 the longest run is shortened as far as possible
      {{{0x2001, 0x0db8, 0, 0, 0, 0, 0x0002, 0x0001}}, "2001:db8::2:1"},
      // 4.2.2 one zero group is not shortened
      {{{0x2001, 0x0db8, 0, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001}}, "2001:db8:0:1:1:1:1:1"},
      {{{1, 0, 2, 3, 4, 5, 6, 7}}, "1:0:2:3:4:5:6:7"},
      // 4.2.3 the longest run, of equal runs the first
      {{{0x2001, 0, 0, 0x0001, 0, 0, 0, 0x0001}}, "2001:0:0:1::1"},
      {{{0x2001, 0x0db8, 0, 0, 0x0001, 0, 0, 0x0001}}, "2001:db8::1:0:0:1"},
      // runs at either end
      {{{1, 2, 3, 4, 5, 6, 0, 0}}, "1:2:3:4:5:6::"},
      {{{0, 0, 1, 2, 3, 4, 5, 6}}, "::1:2:3:4:5:6"},
      {{{0, 1, 2, 3, 4, 5, 6, 7}}, "0:1:2:3:4:5:6:7"},
      // the unspecified and the loopback address (RFC 4291, 2.5.2 and 2.5.3)
      {{{0, 0, 0, 0, 0, 0, 0, 0}}, "::"},
      {{{0, 0, 0, 0, 0, 0, 0, 1}}, "::1"},
      // 5 mixed notation
      {{{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}}, "::ffff:192.0.2.1"},
      {{{0, 0, 0, 0, 0xffff, 0, 0xc000, 0x0201}}, "::ffff:0:192.0.2.1"},
      {{{0, 0, 0, 0, 0, 0, 0xc000, 0x0201}}, "::192.0.2.1"},
      {{{0, 0, 0, 0, 0, 0xffff, 0, 0}}, "::ffff:0.0.0.0"},
      // the longest text fits 40 bytes
      {{{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : kCases) {
    u8 bytes[16];
    ToBytes(c.groups, bytes);
    EXPECT_EQ(Format6(bytes), c.text);
    if (!IsTranslated(c.groups)) {
      EXPECT_EQ(Format6(bytes), SystemText(bytes)) << c.text;
    }
  }
}

// Addresses with many zero groups in every position: the same text as the C
// library's inet_ntop.
TEST(NetAddressText, AgreesWithInetNtop) {
  std::mt19937 random(5952);
  const u16 kValues[] = {0, 0, 0, 1, 0xffff, 0x0db8, 0x00a0, 0x1000};
  for (int n = 0; n < 20000; ++n) {
    Groups a{};
    for (u16& g : a.g) g = kValues[random() % 8];
    if (n % 4 == 0) a.g[random() % 8] = static_cast<u16>(random());
    if (IsTranslated(a)) continue;
    u8 bytes[16];
    ToBytes(a, bytes);
    ASSERT_EQ(Format6(bytes), SystemText(bytes));
  }
}

TEST(NetAddressText, SmallBuffersStayEmpty) {
  u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  EXPECT_EQ(Format6(mapped), "::ffff:10.1.2.3");
  EXPECT_EQ(Format6(mapped, kNetIPv6TextSize - 1), "");

  const u8 v4[4] = {255, 255, 255, 255};
  char buffer[kNetIPv4TextSize];
  EXPECT_TRUE(CLoadNetwork::FormatIPv4(v4, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "255.255.255.255");
  EXPECT_FALSE(CLoadNetwork::FormatIPv4(v4, buffer, sizeof buffer - 1));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(CLoadNetwork::FormatIPv6(nullptr, buffer, sizeof buffer));
}

TEST(NetAddressText, FormatAddressTakesBothFamilies) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.33", &in.sin_addr);
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr);

  addrinfo record{};
  char text[64];
  record.ai_family = AF_INET;
  record.ai_addr = reinterpret_cast<sockaddr*>(&in);
  record.ai_addrlen = sizeof in;
  EXPECT_TRUE(CLoadNetwork::FormatAddress(&record, text, sizeof text));
  EXPECT_STREQ(text, "192.0.2.33");

  record.ai_addr = reinterpret_cast<sockaddr*>(&in6);
  record.ai_addrlen = sizeof in6;
  for (int family : {AF_INET6, kWinAfInet6}) {
    record.ai_family = family;
    EXPECT_TRUE(CLoadNetwork::FormatAddress(&record, text, sizeof text));
    EXPECT_STREQ(text, "2001:db8::7");
  }
  record.ai_family = AF_UNIX;
  EXPECT_FALSE(CLoadNetwork::FormatAddress(&record, text, sizeof text));
  EXPECT_STREQ(text, "");
  // A record too short for its family is not read past its end.
  record.ai_family = AF_INET6;
  record.ai_addrlen = sizeof in;
  EXPECT_FALSE(CLoadNetwork::FormatAddress(&record, text, sizeof text));
}

TEST(NetHost, ExtractHost) {
  struct Case {
    const char* address;
    const char* host;  // null: none
  };
  const Case kCases[] = {
      {"https://host.example:8443", "host.example"},
      {"host.example:80", "host.example"},
      {"host.example", "host.example"},
      {"http://host.example/path:x", "host.example"},
      {"https://host.example/index.html", "host.example"},
      {"http://host.example?q=1", "host.example"},
      {"2001:db8::1", "2001:db8::1"},
      {"tcp://2001:db8::1", "2001:db8::1"},
      {"https://[2001:db8::1]:8443/x", "2001:db8::1"},
      {"[::1]", "::1"},
      {"://", nullptr},
      {"", nullptr},
      {":80", nullptr},
      {"http://[]:80", nullptr},
      {"[::1", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    char* host = CLoadNetwork::ExtractHost(c.address);
    if (c.host) {
      ASSERT_NE(host, nullptr) << c.address;
      EXPECT_STREQ(host, c.host) << c.address;
    } else {
      EXPECT_EQ(host, nullptr) << (c.address ? c.address : "(null)");
    }
    std::free(host);
  }
}

class NetLoader : public load_test::LoadFixture {
 protected:
  void TearDown() override {
    WriteLoad("");
    LoadNetwork().Unload();
    LoadNetwork().ResetFailed();
    LoadFixture::TearDown();
  }
};

TEST_F(NetLoader, NestedStartsCallTheLibraryOnce) {
  CLoadNetwork& net = LoadNetwork();
  ASSERT_EQ(NetStartCount(), 0u);
  PlatformWinsockState before = PlatformWinsockGetState();
  net.Startup();
  net.Startup();
  EXPECT_EQ(NetStartCount(), 2u);
  EXPECT_EQ(PlatformWinsockGetState().started, before.started + 1);
  net.Cleanup();
  EXPECT_EQ(PlatformWinsockGetState().cleanupCalls, before.cleanupCalls);
  net.Cleanup();
  net.Cleanup();  // one too many changes nothing
  PlatformWinsockState after = PlatformWinsockGetState();
  EXPECT_EQ(after.startupCalls, before.startupCalls + 1);
  EXPECT_EQ(after.cleanupCalls, before.cleanupCalls + 1);
  EXPECT_EQ(after.started, before.started);
  EXPECT_EQ(NetStartCount(), 0u);
}

TEST_F(NetLoader, SocketsOverLoopback) {
  CLoadNetwork& net = LoadNetwork();
  net.Startup();
  i32 server = net.socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  EXPECT_NE(fcntl(server, F_GETFD) & FD_CLOEXEC, 0);  // not handed to started programs
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(net.bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(net.listen(server, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);

  i32 client = net.socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(net.connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  length = sizeof address;
  i32 peer = net.accept(server, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_GE(peer, 0);

  // The transport's non-blocking request leaves the socket blocking.
  net.SetNonBlocking(peer);
  EXPECT_EQ(fcntl(peer, F_GETFL) & O_NONBLOCK, 0);

  EXPECT_EQ(net.send(client, "ping", 4, 0), 4);
  fd_set read;
  FD_ZERO(&read);
  FD_SET(peer, &read);
  timeval wait{5, 0};
  EXPECT_EQ(net.select(peer + 1, &read, nullptr, nullptr, &wait), 1);
  char buffer[8] = {};
  EXPECT_EQ(net.recv(peer, buffer, sizeof buffer, 0), 4);
  EXPECT_STREQ(buffer, "ping");

  // A send to a closed peer fails instead of raising SIGPIPE.
  EXPECT_EQ(net.closesocket(peer), 0);
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    failed = net.send(client, "x", 1, 0) <= 0;
    if (!failed) usleep(10000);
  }
  EXPECT_TRUE(failed);

  EXPECT_EQ(net.closesocket(client), 0);
  EXPECT_EQ(net.closesocket(server), 0);
  net.Cleanup();
}

// A blocking call goes on through signals, as a Windows socket call does:
// it ends with what it waited for, never with a failure or a part.
TEST_F(NetLoader, ASignalCutsNoCallShort) {
  CLoadNetwork& net = LoadNetwork();
  net.Startup();
  InterruptingSignal signal;
  // The call on a thread that is signalled while it waits; then the peer
  // gives it what it waits for.
  auto interrupted = [](auto call, auto release) {
    std::atomic<bool> done{false};
    long result = -2;
    std::thread worker([&] {
      result = call();
      done = true;
    });
    InterruptingSignal::Send(worker, done);
    const bool early = done;
    release();
    worker.join();
    EXPECT_FALSE(early);
    return result;
  };
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(interrupted(
                [&] {
                  fd_set read;
                  FD_ZERO(&read);
                  FD_SET(pair[0], &read);
                  timeval wait{10, 0};
                  const int n = net.select(pair[0] + 1, &read, nullptr, nullptr, &wait);
                  return n == 1 && FD_ISSET(pair[0], &read) ? 1L : -1L;
                },
                [&] { ASSERT_EQ(write(pair[1], "a", 1), 1); }),
            1);
  char byte = 0;
  ASSERT_EQ(net.recv(pair[0], &byte, 1, 0), 1);
  EXPECT_EQ(interrupted([&] { return static_cast<long>(net.recv(pair[0], &byte, 1, 0)); },
                        [&] { ASSERT_EQ(write(pair[1], "b", 1), 1); }),
            1);
  EXPECT_EQ(byte, 'b');
  // Far more than the socket holds: the send waits for the reader.
  const std::vector<char> big(4 << 20, 'x');
  size_t drained = 0;
  EXPECT_EQ(
      interrupted(
          [&] { return static_cast<long>(net.send(pair[0], big.data(), static_cast<i32>(big.size()), 0)); },
          [&] {
            // Until all came or nothing more comes.
            char buffer[65536];
            pollfd readable{pair[1], POLLIN, 0};
            for (ssize_t n; drained < big.size() && poll(&readable, 1, 2000) == 1 &&
                            (n = read(pair[1], buffer, sizeof buffer)) > 0;)
              drained += static_cast<size_t>(n);
          }),
      static_cast<long>(big.size()));
  EXPECT_EQ(drained, big.size());
  close(pair[0]);
  close(pair[1]);

  const i32 server = net.socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(net.bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(net.listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const i32 client = net.socket(AF_INET, SOCK_STREAM, 0);
  long accepted = interrupted(
      [&] {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        return static_cast<long>(net.accept(server, reinterpret_cast<sockaddr*>(&peer), &size));
      },
      [&] { ASSERT_EQ(net.connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0); });
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) net.closesocket(static_cast<i32>(accepted));
  net.closesocket(client);
  net.closesocket(server);
  net.Cleanup();
}

TEST_F(NetLoader, ErrorsAndInvalidSockets) {
  CLoadNetwork& net = LoadNetwork();
  EXPECT_EQ(net.socket(12345, SOCK_STREAM, 0), -1);
  EXPECT_EQ(net.WSAGetLastError(), 10047);  // WSAEAFNOSUPPORT
  // 0 and -1 are never passed on: the last error stays.
  EXPECT_EQ(net.closesocket(-1), 0);
  EXPECT_EQ(net.closesocket(0), 0);
  EXPECT_EQ(net.WSAGetLastError(), 10047);

  i32 s = net.socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(net.bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
  net.closesocket(s);  // nobody listens on that port now
  s = net.socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(net.connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
  EXPECT_EQ(net.WSAGetLastError(), kWsaEconnrefused);
  net.closesocket(s);
}

TEST_F(NetLoader, HostAddressOfNumericAndLocalNames) {
  CLoadNetwork& net = LoadNetwork();
  char text[64];
  EXPECT_TRUE(net.GetHostAddress("http://127.0.0.1:8080/x", text, sizeof text));
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_TRUE(Logged("Network - Host name '127.0.0.1'"));
  EXPECT_TRUE(Logged("Network - Host address '127.0.0.1'"));
  EXPECT_TRUE(net.GetHostAddress("[::1]:443", text, sizeof text));
  EXPECT_STREQ(text, "::1");
  EXPECT_TRUE(net.GetHostAddress("localhost", text, sizeof text));
  EXPECT_TRUE(std::strcmp(text, "127.0.0.1") == 0 || std::strcmp(text, "::1") == 0) << text;
  // A text that does not fit is not copied.
  EXPECT_FALSE(net.GetHostAddress("127.0.0.1", text, 9));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(net.GetHostAddress("://", text, sizeof text));
  EXPECT_EQ(NetStartCount(), 0u);
}

TEST_F(NetLoader, AbsentLibraryAnswersFailure) {
  WriteLoad("1=ws2_32,none\n");
  CLoadNetwork& net = LoadNetwork();
  net.Unload();
  ASSERT_FALSE(net.IsAvailable());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  EXPECT_EQ(net.socket(AF_INET, SOCK_STREAM, 0), -1);
  EXPECT_EQ(net.bind(3, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
  EXPECT_EQ(net.listen(3, 1), -1);
  EXPECT_EQ(net.connect(3, reinterpret_cast<sockaddr*>(&address), sizeof address), -1);
  EXPECT_EQ(net.accept(3, nullptr, nullptr), -1);
  EXPECT_EQ(net.send(3, "x", 1, 0), 0);
  EXPECT_EQ(net.recv(3, nullptr, 0, 0), 0);
  EXPECT_EQ(net.select(0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(net.closesocket(3), 0);
  EXPECT_EQ(net.gethostbyname("localhost"), nullptr);
  EXPECT_EQ(net.WSAGetLastError(), -1);
  net.Startup();
  EXPECT_EQ(NetStartCount(), 0u);
  char text[64] = "old";
  EXPECT_FALSE(net.GetHostAddress("127.0.0.1", text, sizeof text));
  EXPECT_STREQ(text, "");
  net.SetNonBlocking(3);
}

}  // namespace

// The TCP transport on 127.0.0.1: its address rules, frames between a
// listener and a client, a taken port skipped, "none", and a frame that
// announces more than the transport takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/TraceLines.h"
#include "rpc/CommunicationNetwork.h"
#include "rpc/CommunicationTestSupport.h"

using rpc_test::CommunicationFixture;
using rpc_test::Echo;
using rpc_test::EchoState;

namespace {

// A socket bound to a free loopback port, which it keeps taken.
struct TakenPort {
  int socket = -1;
  u16 port = 0;
  TakenPort() {
    socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(socket, 1) == 0 &&
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~TakenPort() { close(socket); }
};

class CommunicationNetworkTest : public CommunicationFixture {
 protected:
  static std::string Call(CCommunication* client, const std::string& request) {
    u8 response[4096];
    u32 length = sizeof response;
    if (!client->Transmit(reinterpret_cast<const u8*>(request.data()), static_cast<u32>(request.size()), response,
                          &length, 3000))
      return "<failed>";
    return std::string(reinterpret_cast<char*>(response), length);
  }
};

TEST_F(CommunicationNetworkTest, AddressesAndPorts) {
  const struct {
    const char* name;
    const char* arguments;
    bool ok;
    bool none;
    std::vector<u16> ports;
  } cases[] = {
      {"Cache", "", true, false, {26949}},
      {"Test", "", true, false, {26948}},
      {"Test", "127.0.0.1 5000,0x1389", true, false, {5000, 5001}},
      {"Test", "localhost 7", true, false, {7}},
      {"Test", "none", true, true, {}},
      {"Test", "x", true, true, {}},
      {"Test", "127.0.0.1 abc", false, false, {}},
      {"Test", "127.0.0.1 12345678", false, false, {}},
      {"Test", "127.0.0.1 70000", false, false, {}},
      {"Test", "1,2,3,4,5,6,7,8,9,10,11", false, false, {}},
      {"Test", "127.0.0.1 1,2,3,4,5,6,7,8,9,10,11", true, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    CCommunicationNetwork transport(c.name, c.arguments, false);
    // The socket library is started by Connect; "none" connects at once.
    NetworkEndpoint endpoint{};
    bool none = false;
    CCommunicationNetwork prepared(c.name, "none", false);
    ASSERT_TRUE(prepared.Connect(config_, false, 65536));
    EXPECT_EQ(prepared.ParseAddress(&endpoint, c.arguments, &none), c.ok) << c.arguments;
    if (!c.ok) continue;
    EXPECT_EQ(none, c.none) << c.arguments;
    if (c.none) continue;
    EXPECT_EQ(std::vector<u16>(endpoint.ports, endpoint.ports + endpoint.portCount), c.ports) << c.arguments;
    EXPECT_EQ(endpoint.address.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << c.arguments;
    EXPECT_EQ(ntohs(endpoint.address.sin_port), c.ports[0]);
  }
}

TEST_F(CommunicationNetworkTest, FramesGoBothWaysAndATakenPortIsSkipped) {
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  const std::string arguments = "127.0.0.1 " + std::to_string(taken.port) + "," + std::to_string(taken.port + 1);
  EchoState echo;
  CCommunicationNetwork server("Test", arguments.c_str(), false);
  server.SetRequestHandler(Echo, &echo);
  ASSERT_TRUE(server.Listen(config_, 65536));
  ASSERT_EQ(server.GetBoundPort(), taken.port + 1) << TraceLines::Dump();
  EXPECT_EQ(server.GetState(), kCommunicationRunning);

  const std::string target = "127.0.0.1 " + std::to_string(taken.port + 1);
  for (int round = 0; round < 2; ++round) {
    CCommunicationNetwork client("Test", target.c_str(), false);
    ASSERT_TRUE(client.Connect(config_, false, 65536));
    EXPECT_EQ(Call(&client, "hello"), "echo:hello");
    EXPECT_EQ(Call(&client, std::string(3000, 'z')), "echo:" + std::string(3000, 'z'));
    // A handler that fails sends nothing: the exchange fails at its
    // time-out and the connection stays.
    u8 response[64];
    u32 length = sizeof response;
    EXPECT_FALSE(client.Transmit(reinterpret_cast<const u8*>("fail"), 4, response, &length, 300));
    EXPECT_EQ(Call(&client, "again"), "echo:again");
    client.Close();
  }
  EXPECT_GE(echo.calls.load(), 4u);
  // The client of the first port reaches the other listener, not ours.
  CCommunicationNetwork stray("Test", arguments.c_str(), false);
  ASSERT_TRUE(stray.Connect(config_, false, 65536));
  server.Close();
  EXPECT_EQ(server.GetState(), kCommunicationStopped);
}

TEST_F(CommunicationNetworkTest, NoneConnectsWithoutASocket) {
  CCommunicationNetwork client("Test", "none", false);
  EXPECT_TRUE(client.Connect(config_, false, 65536));
  EXPECT_EQ(client.GetState(), kCommunicationStopped);
  EXPECT_EQ(Call(&client, "hello"), "<failed>");
  CCommunication* made = CreateCommunication(config_, "net", "Test", "none", false, nullptr, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->GetTypeName(), "Network");
  delete made;
}

TEST_F(CommunicationNetworkTest, AFrameAboveTheLimitEndsTheConnection) {
  TakenPort taken;
  EchoState echo;
  const std::string arguments = "127.0.0.1 " + std::to_string(taken.port) + "," + std::to_string(taken.port + 1);
  CCommunicationNetwork server("Test", arguments.c_str(), false);
  server.SetRequestHandler(Echo, &echo);
  ASSERT_TRUE(server.Listen(config_, 4096));
  ASSERT_EQ(server.GetBoundPort(), taken.port + 1);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.GetBoundPort());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const u8 frame[] = {0, 1, 0, 0, 'a', 'b'};  // 65536 bytes announced
  ASSERT_EQ(send(s, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
  u8 reply[16];
  EXPECT_EQ(recv(s, reply, sizeof reply, 0), 0) << "closed without an answer";
  close(s);
  EXPECT_EQ(echo.calls.load(), 0u);
  EXPECT_EQ(TraceLines::Count("CommunicationNetwork - Data too big (65540 > 4096)"), 1u) << TraceLines::Dump();
}

}  // namespace

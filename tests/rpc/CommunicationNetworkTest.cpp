// The TCP transport on 127.0.0.1: its address rules, frames between a
// listener and a client, a taken port skipped, "none", and a frame that
// announces more than the transport takes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "common/InterruptingSignal.h"
#include "common/TraceLines.h"
#include "rpc/CommunicationNetwork.h"
#include "rpc/CommunicationTestSupport.h"
#include "system/Registry.h"

using rpc_test::CommunicationFixture;
using rpc_test::Echo;
using rpc_test::EchoState;

namespace {

// A socket bound to a free loopback port, which it keeps taken, where the
// port after it is free too (the tests' listeners take that one; a port the
// kernel hands out is as likely to neighbour another connection's).
struct TakenPort {
  // A value of -1 means there is nothing to close, and a port still 0 after construction means no
  // attempt succeeded, which is why several tests assert on it first.
  int socket = -1;
  u16 port = 0;
  TakenPort() {
    // Up to 50 tries, since the kernel may hand out a port whose successor is in use. A rejected
    // socket is closed before the next try, so no descriptors pile up.
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
      socket = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = Loopback(0);
      socklen_t size = sizeof address;
      // The order matters: getsockname can report the kernel's choice only after bind. The 65535
      // check must come before Free, because 65535 + 1 cast to u16 is 0, and binding port 0 lets
      // the kernel pick a port, so the probe would say free. Listening lets clients connect to
      // this socket and lets SeenServer accept from it.
      if (bind(socket, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(socket, 1) == 0 &&
          getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0 && ntohs(address.sin_port) < 65535 &&
          Free(static_cast<u16>(ntohs(address.sin_port) + 1))) {
        port = ntohs(address.sin_port);
      } else {
        close(socket);
        socket = -1;
      }
    }
  }
  ~TakenPort() {
    if (socket >= 0) close(socket);
  }
  static sockaddr_in Loopback(u16 number) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(number);
    return address;
  }
  // Tests a port by binding it and closing the socket again. The answer holds for that moment;
  // nothing keeps the port reserved afterwards.
  static bool Free(u16 number) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    // With SO_REUSEADDR, leftovers of earlier connections in TIME_WAIT do not make the port look
    // taken, while a socket listening on it still does.
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = Loopback(number);
    const bool free = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return free;
  }
};

class CommunicationNetworkTest : public CommunicationFixture {
 protected:
  // Sends one request and returns the answer as text, or "<failed>" when Transmit reports failure,
  // so a test can compare a single string.
  static std::string Call(CCommunication* client, const std::string& request) {
    u8 response[4096];
    // Goes in as the capacity of the buffer and is used afterwards as the length of the answer.
    u32 length = sizeof response;
    if (!client->Transmit(reinterpret_cast<const u8*>(request.data()), static_cast<u32>(request.size()), response,
                          &length, 3000))
      return "<failed>";
    return std::string(reinterpret_cast<char*>(response), length);
  }
};

TEST_F(CommunicationNetworkTest, AddressesAndPorts) {
  // Rows with ok false must be refused, and their none and ports are not looked at. Empty
  // arguments take a default port that depends on the name. 0x1389 is hexadecimal for 5001. Eleven
  // ports after an address are cut to the first ten, while the same list without an address is
  // refused.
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
    // Connected with "none" so that ParseAddress can be called without opening a connection; the
    // row's own arguments go straight to ParseAddress.
    CCommunicationNetwork prepared(c.name, "none", false);
    ASSERT_TRUE(prepared.Connect(config_, false, 65536));
    EXPECT_EQ(prepared.ParseAddress(&endpoint, c.arguments, &none), c.ok) << c.arguments;
    if (!c.ok) continue;
    EXPECT_EQ(none, c.none) << c.arguments;
    // With "none" there is no address to compare, so the endpoint checks below are left out.
    if (c.none) continue;
    EXPECT_EQ(std::vector<u16>(endpoint.ports, endpoint.ports + endpoint.portCount), c.ports) << c.arguments;
    EXPECT_EQ(endpoint.address.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << c.arguments;
    // The first port of the list is also stored in the address itself, in network byte order.
    EXPECT_EQ(ntohs(endpoint.address.sin_port), c.ports[0]);
  }
}

TEST_F(CommunicationNetworkTest, FramesGoBothWaysAndATakenPortIsSkipped) {
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  // The first port is held by the socket above and the second was free when probed, so the
  // listener has to move on from the first to the second.
  const std::string arguments = "127.0.0.1 " + std::to_string(taken.port) + "," + std::to_string(taken.port + 1);
  EchoState echo;
  CCommunicationNetwork server("Test", arguments.c_str(), false);
  // Set before Listen, so that the handler is in place when the first client arrives.
  server.SetRequestHandler(Echo, &echo);
  ASSERT_TRUE(server.Listen(config_, 65536));
  ASSERT_EQ(server.GetBoundPort(), taken.port + 1) << TraceLines::Dump();
  EXPECT_EQ(server.GetState(), kCommunicationRunning);

  const std::string target = "127.0.0.1 " + std::to_string(taken.port + 1);
  // The second round connects after the first client has closed, which shows that the listener
  // goes on serving new clients.
  for (int round = 0; round < 2; ++round) {
    CCommunicationNetwork client("Test", target.c_str(), false);
    ASSERT_TRUE(client.Connect(config_, false, 65536));
    EXPECT_EQ(Call(&client, "hello"), "echo:hello");
    // The answer is 3005 bytes with its "echo:" prefix, which still fits the 4096 bytes that Call
    // provides.
    EXPECT_EQ(Call(&client, std::string(3000, 'z')), "echo:" + std::string(3000, 'z'));
    // A handler that fails sends nothing: the exchange fails at its
    // time-out and the connection stays.
    u8 response[64];
    u32 length = sizeof response;
    // The short time-out keeps this expected failure from holding up the test.
    EXPECT_FALSE(client.Transmit(reinterpret_cast<const u8*>("fail"), 4, response, &length, 300));
    EXPECT_EQ(Call(&client, "again"), "echo:again");
    client.Close();
  }
  // A lower bound: three answered requests in each of two rounds already make six calls.
  EXPECT_GE(echo.calls.load(), 4u);
  // The client of the first port reaches the other listener, not ours.
  CCommunicationNetwork stray("Test", arguments.c_str(), false);
  // Succeeds although nobody accepts on the taken port: the kernel completes the handshake for a
  // listening socket and queues the connection.
  ASSERT_TRUE(stray.Connect(config_, false, 65536));
  server.Close();
  EXPECT_EQ(server.GetState(), kCommunicationStopped);
}

TEST_F(CommunicationNetworkTest, NoneConnectsWithoutASocket) {
  CCommunicationNetwork client("Test", "none", false);
  EXPECT_TRUE(client.Connect(config_, false, 65536));
  // Connect reports success for "none", yet the state stays stopped and the exchange below fails.
  EXPECT_EQ(client.GetState(), kCommunicationStopped);
  EXPECT_EQ(Call(&client, "hello"), "<failed>");
  CCommunication* made = CreateCommunication(config_, "net", "Test", "none", false, nullptr, nullptr);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made->GetTypeName(), "Network");
  // The caller owns what CreateCommunication returns.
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
  // A plain socket takes the place of the client class here, so that the length field can be set
  // by hand.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.GetBoundPort());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The first four bytes are the body length, highest byte first: 0x00010000 is 65536. Two body
  // bytes follow, so the server has to refuse on the announced length and not wait for the rest.
  const u8 frame[] = {0, 1, 0, 0, 'a', 'b'};  // 65536 bytes announced
  ASSERT_EQ(send(s, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
  u8 reply[16];
  // A result of 0 is an orderly end of the stream. A reset or another error would give -1 and fail
  // the check.
  EXPECT_EQ(recv(s, reply, sizeof reply, 0), 0) << "closed without an answer";
  close(s);
  EXPECT_EQ(echo.calls.load(), 0u);
  // The traced size counts the four length bytes too: 65536 + 4 = 65540.
  EXPECT_EQ(TraceLines::Count("CommunicationNetwork - Data too big (65540 > 4096)"), 1u) << TraceLines::Dump();
}

// A port free at the moment of asking.
u16 FreePort() {
  // The destructor closes the socket on return, which frees the port for the caller. Another
  // process could take it before the caller binds it.
  TakenPort probe;
  return probe.port;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int ConnectTo(u16 port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::string Exchange(int s, const std::string& request) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it, SIGPIPE
  // would by default end the whole test program.
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "<send>";
  // An unanswered request fails the test instead of holding it.
  timeval wait{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[4096];
  const ssize_t n = recv(s, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, n) : "<none>";
}

// The far end of a relay: answers each block with "seen:" and the block.
struct SeenServer {
  // Declared before the thread, so it is built before the thread starts and destroyed after the
  // thread has been joined.
  TakenPort listener;
  std::thread thread;
  SeenServer() {
    thread = std::thread([this] {
      // One connection is served, after which the thread ends; a later client would wait in the
      // queue unanswered.
      const int peer = accept(listener.socket, nullptr, nullptr);
      if (peer < 0) return;
      char buffer[4096];
      for (;;) {
        const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const std::string answer = "seen:" + std::string(buffer, n);
        send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      close(peer);
    });
  }
  ~SeenServer() {
    // Wakes an accept that is still waiting, so that join returns even if no client ever came. A
    // thread already serving a peer ends when that peer closes its side.
    shutdown(listener.socket, SHUT_RDWR);
    thread.join();
  }
};

// Returns the content of the file and stores its permission bits in mode. For a missing file it
// returns "<missing>" and leaves mode as it was.
std::string FileText(const std::string& path, mode_t* mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "<missing>";
  *mode = st.st_mode & 0777;
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Relay mode passes each block on and its answer back, with the host
// rewritten and both written to private traffic files.
TEST_F(CommunicationNetworkTest, RelayPassesRequestsOnAndRecordsThem) {
  SeenServer far;
  ASSERT_NE(far.listener.port, 0);
  const u16 port = FreePort();
  const std::string dump = Path("traffic");
  CCommunicationNetwork relay("Relay", "none", false);
  bool relayed = false;
  // Relay does not return until StopRelay is called, so it needs a thread of its own. That thread
  // writes relayed, and the test reads it only after the join.
  std::thread running([&] {
    relayed = relay.Relay(("127.0.0.1 " + std::to_string(port)).c_str(),
                          ("127.0.0.1 " + std::to_string(far.listener.port)).c_str(), dump.c_str(), "example.org");
  });
  int s = -1;
  for (int attempt = 0; attempt < 100 && s < 0; ++attempt) {
    // A connection is tried only once the relay reports its port as bound. With 100 tries and 20
    // ms between them, the wait is about two seconds at most.
    s = relay.GetBoundPort() == port ? ConnectTo(port) : -1;
    if (s < 0) usleep(20000);
  }
  ASSERT_GE(s, 0) << TraceLines::Dump();
  // Both the Host line and the Referer lose "localhost:8080", port included, in favour of
  // "example.org". A block without a Host line, or with one that has no line end, must pass
  // unchanged.
  const struct {
    std::string request;
    std::string forwarded;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost:8080\r\nReferer: http://localhost:8080/a\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: example.org\r\nReferer: http://example.org/a\r\n\r\n"},
      {"no host line here", "no host line here"},
      {"Host: unterminated", "Host: unterminated"},
  };
  // Blocks are numbered from 1, and the number names the files: the first exchange gives
  // 1_send.bin and 1_recv.bin.
  u32 number = 0;
  for (const auto& c : cases) {
    ++number;
    EXPECT_EQ(Exchange(s, c.request), "seen:" + c.forwarded);
    mode_t mode = 0;
    // The file holds the request as passed on, after the host was rewritten. Both files are read
    // as soon as the answer is in, so they must be complete by the time the relay hands the answer
    // back.
    EXPECT_EQ(FileText(dump + "/" + std::to_string(number) + "_send.bin", &mode), c.forwarded);
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(FileText(dump + "/" + std::to_string(number) + "_recv.bin", &mode), "seen:" + c.forwarded);
    EXPECT_EQ(mode, 0600u);
  }
  close(s);
  relay.StopRelay();
  // Must come before relayed is read and before relay goes out of scope, since the thread uses
  // both.
  running.join();
  EXPECT_TRUE(relayed);
  EXPECT_EQ(relay.GetState(), kCommunicationStopped);
  // No endpoint to listen on: the relay does not start.
  EXPECT_FALSE(relay.Relay("none", ("127.0.0.1 " + std::to_string(far.listener.port)).c_str(), nullptr, nullptr));
  // Nothing to pass on to: neither.
  EXPECT_FALSE(relay.Relay(("127.0.0.1 " + std::to_string(port)).c_str(), "127.0.0.1 1", nullptr, nullptr));
  // A relay that failed to start must not go on reporting the port it tried.
  EXPECT_EQ(relay.GetBoundPort(), 0);
}

// A listener opens its ports in both firewall profiles while it runs; an
// entry made by somebody else stays.
TEST_F(CommunicationNetworkTest, AListenerOpensItsFirewallPortsWhileItRuns) {
  const std::string list[] = {
      "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\DomainProfile\\GloballyOpenPorts\\List",
      "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile\\GloballyOpenPorts\\List"};
  OsHandle root = RegistryParseRoot("HKLM");
  auto value = [&](const std::string& key, const std::string& name) {
    char text[512];
    u32 size = sizeof text;
    return RegistryGetString(root, key.c_str(), name.c_str(), text, &size) == 0 ? std::string(text, size) : "<none>";
  };
  const u16 port = FreePort();
  // Entries are named by port and protocol. Port 40000 would give "40000:TCP", and the same text
  // opens the value, followed by the scope, the state and a description.
  const std::string name = std::to_string(port) + ":TCP";
  EchoState echo;
  CCommunicationNetwork server("Test", ("127.0.0.1 " + std::to_string(port)).c_str(), false);
  server.SetRequestHandler(Echo, &echo);
  ASSERT_TRUE(server.Listen(config_, 65536));
  for (const std::string& key : list)
    EXPECT_EQ(value(key, name), name + ":*:Enabled:" + ContextGet()->productName + " - Network") << key;
  // Close has to take the entries out of both profiles again.
  server.Close();
  for (const std::string& key : list) EXPECT_EQ(value(key, name), "<none>") << key;

  CCommunicationNetwork::SetFirewallPort(true, 7, "UDP", "first");
  // The entry already exists, so this call must leave it alone: the text checked below still ends
  // in "first".
  CCommunicationNetwork::SetFirewallPort(true, 7, "UDP", "second");
  EXPECT_EQ(value(list[0], "7:UDP"), std::string("7:UDP:*:Enabled:") + ContextGet()->productName + " - first");
  CCommunicationNetwork::SetFirewallPort(false, 7, "UDP", nullptr);
  // Looks at the second profile, where the check above read the first, so the two together cover
  // both lists.
  EXPECT_EQ(value(list[1], "7:UDP"), "<none>");
}

TEST_F(CommunicationNetworkTest, AListenerThatBindsNoPortFails) {
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  // The only port offered is held by a listening socket, so there is no next one to fall back on.
  CCommunicationNetwork server("Test", ("127.0.0.1 " + std::to_string(taken.port)).c_str(), false);
  EXPECT_FALSE(server.Listen(config_, 65536));
  EXPECT_EQ(server.GetState(), kCommunicationStopped);
  EXPECT_EQ(server.GetBoundPort(), 0);
  EXPECT_EQ(TraceLines::Count("CommunicationNetwork - Failed to bind socket"), 1u) << TraceLines::Dump();
}

// Frames that arrive together are answered one by one; a frame split
// across reads is gathered first.
TEST_F(CommunicationNetworkTest, FramesSplitOrJoinedAcrossReadsAreEachAnsweredOnce) {
  const u16 port = FreePort();
  EchoState echo;
  CCommunicationNetwork server("Test", ("127.0.0.1 " + std::to_string(port)).c_str(), false);
  server.SetRequestHandler(Echo, &echo);
  ASSERT_TRUE(server.Listen(config_, 65536));
  const int s = ConnectTo(port);
  ASSERT_GE(s, 0);
  // Builds a frame from four length bytes and the body. Only the lowest length byte is filled, so
  // bodies may have up to 255 bytes: "abc" becomes 0 0 0 3 a b c.
  auto frame = [](const std::string& body) {
    std::string f(4, '\0');
    f[3] = static_cast<char>(body.size());
    return f + body;
  };
  // Reads until the expected number of bytes came or the peer paused.
  auto readAll = [&](size_t expected) {
    std::string got;
    char buffer[512];
    while (got.size() < expected) {
      // The limit applies to each single read, so a slow answer may take longer in total as long
      // as pieces keep arriving.
      timeval wait{3, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, n);
    }
    return got;
  };
  // Two whole frames of 7 and 6 bytes plus the first 2 bytes of a third, 15 in one send. The cut
  // falls inside the length field, so the server cannot yet know how long the third frame is.
  const std::string joined = frame("abc") + frame("de") + frame("f").substr(0, 2);
  ASSERT_EQ(send(s, joined.data(), joined.size(), 0), static_cast<ssize_t>(joined.size()));
  const std::string expected = frame("echo:abc") + frame("echo:de");
  EXPECT_EQ(readAll(expected.size()), expected);
  // Gives the server time to read the two loose bytes on their own before the remaining three
  // follow.
  usleep(100000);
  const std::string rest = frame("f").substr(2);
  ASSERT_EQ(send(s, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  EXPECT_EQ(readAll(frame("echo:f").size()), frame("echo:f"));
  close(s);
  server.Close();
  // Exactly three: no frame was dropped, answered twice or handed over before it was complete.
  EXPECT_EQ(echo.calls.load(), 3u);
  // The sender is known from the kernel's socket table.
  EXPECT_TRUE(echo.last.known);
  // The client is this same process, so the sender's user must be our own effective user.
  EXPECT_EQ(echo.last.userId, static_cast<u32>(geteuid()));
}

// A signal to the thread that serves a client (a timer's, a child's end)
// ends no connection: every frame after it is still answered.
TEST_F(CommunicationNetworkTest, ASignalToTheServingThreadEndsNoConnection) {
  EchoState echo;
  CCommunicationNetwork server("Test", "none", false);
  // With "none" no port is opened; the test passes a connection to ServeConnection directly.
  ASSERT_TRUE(server.Listen(config_, 65536));
  server.SetRequestHandler(Echo, &echo);
  // The server works on pair[0] and the test on pair[1]. A local socket pair needs no port.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  InterruptingSignal signal;
  std::atomic<bool> ended{false};
  std::thread serving([&] {
    server.ServeConnection(pair[0]);
    ended = true;
  });
  for (const std::string body : {"one", "two", "three"}) {
    InterruptingSignal::Send(serving, ended);
    const std::string frame = std::string(3, '\0') + static_cast<char>(body.size()) + body;
    if (send(pair[1], frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      // Records the failure without leaving the test: returning here would destroy a thread that
      // is still joinable, which ends the program. After the break, the shutdown and join below
      // still run.
      ADD_FAILURE() << "the connection ended before " << body;
      break;
    }
    const std::string answer = "echo:" + body;
    std::string got;
    timeval wait{5, 0};
    setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[64];
    // The size is checked before recv, so the loop does not block once the answer and its four
    // length bytes are there.
    for (ssize_t n; got.size() < answer.size() + 4 && (n = recv(pair[1], buffer, sizeof buffer, 0)) > 0;)
      got.append(buffer, n);
    EXPECT_EQ(got, std::string(3, '\0') + static_cast<char>(answer.size()) + answer) << body;
  }
  EXPECT_FALSE(ended);
  // The server now reads an end of stream, which lets ServeConnection return; without it the join
  // would wait on a server still expecting frames.
  shutdown(pair[1], SHUT_WR);
  serving.join();
  close(pair[1]);
  server.Close();
  EXPECT_EQ(echo.calls.load(), 3u);
}

// A signal that cuts the server's wait for the rest of a frame short (as
// any handler without SA_RESTART does) keeps the connection: the frame is
// still answered.
TEST_F(CommunicationNetworkTest, ASignalDuringTheWaitKeepsTheConnection) {
  EchoState echo;
  CCommunicationNetwork server("Test", "none", false);
  ASSERT_TRUE(server.Connect(nullptr, true, 4096));
  server.SetRequestHandler(Echo, &echo);
  struct sigaction interrupt {};
  // An empty handler, not SIG_IGN: an ignored signal interrupts nothing, and the default action of
  // SIGUSR1 would end the process. The flags stay zero, so SA_RESTART is not set.
  interrupt.sa_handler = [](int) {};
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &before), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<bool> served{false};
  std::thread serving([&] {
    server.ServeConnection(pair[0]);
    served = true;
  });
  // The length 4 is given explicitly, because a string built from the bare literal would stop at
  // its first zero byte and be empty.
  const std::string frame = std::string("\0\0\0\3", 4) + "abc";
  // Sends the four length bytes and "a", 5 of 7 bytes, so that the server is left waiting for two
  // more.
  ASSERT_EQ(send(pair[1], frame.data(), 5, 0), 5);
  for (int i = 0; i < 5; ++i) {
    usleep(20000);
    // Aimed at the serving thread; a signal sent to the process could be delivered to another
    // thread and interrupt nothing here. The pause before each one lets the server return to its
    // wait.
    pthread_kill(serving.native_handle(), SIGUSR1);
  }
  EXPECT_FALSE(served.load());
  EXPECT_EQ(send(pair[1], frame.data() + 5, 2, MSG_NOSIGNAL), 2);
  timeval wait{3, 0};
  setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buffer[64];
  // 12 bytes are the whole answer: 4 for the length and 8 for "echo:abc".
  for (ssize_t n; got.size() < 12 && (n = recv(pair[1], buffer, sizeof buffer, 0)) > 0;)
    got.append(buffer, n);
  // The length is kept in a literal of its own, since "\x08" directly followed by the "e" of
  // "echo" would be read as one longer hexadecimal escape.
  EXPECT_EQ(got, std::string("\0\0\0\x08", 4) + "echo:abc");
  shutdown(pair[1], SHUT_WR);
  serving.join();
  close(pair[1]);
  // Put back only after the join, so that no signal can reach the serving thread under the old
  // action.
  sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(echo.calls.load(), 1u);
}

}  // namespace

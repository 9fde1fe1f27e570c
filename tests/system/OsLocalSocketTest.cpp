#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "system/OsLocalSocket.h"
#include "system/OsPeer.h"
#include "system/OsTestRoot.h"

namespace {

std::string UniqueName() { return "vemox-test-local-" + std::to_string(getpid()); }

TEST(OsLocalSocket, ExchangesBytesWithAPeerTheKernelNames) {
  OsTestRoot root;  // the peer's identity needs a process context
  std::string name = UniqueName();
  int listener = OsLocalListen(name.c_str());
  ASSERT_GE(listener, 0);
  EXPECT_LT(OsLocalListen(name.c_str()), 0);  // taken
  EXPECT_LT(OsLocalAccept(listener, 10), 0);  // nobody asks
  std::thread client([&] {
    int s = OsLocalConnect(name.c_str());
    ASSERT_GE(s, 0);
    EXPECT_TRUE(OsLocalSend(s, "ping", 4));
    char answer[8] = {};
    EXPECT_EQ(OsLocalReceive(s, answer, sizeof(answer), 2000), 4);
    EXPECT_EQ(std::string(answer, 4), "pong");
    OsLocalClose(s);
  });
  int s = OsLocalAccept(listener, 2000);
  ASSERT_GE(s, 0);
  char request[8] = {};
  EXPECT_EQ(OsLocalReceive(s, request, sizeof(request), 2000), 4);
  EXPECT_EQ(std::string(request, 4), "ping");
  OsPeerIdentity peer;
  ASSERT_TRUE(OsGetPeerIdentity(s, &peer));
  EXPECT_EQ(peer.userId, static_cast<u32>(geteuid()));
  EXPECT_EQ(peer.processId, static_cast<u32>(getpid()));
  EXPECT_TRUE(OsLocalSend(s, "pong", 4));
  client.join();
  EXPECT_EQ(OsLocalReceive(s, request, sizeof(request), 2000), 0);  // the peer closed
  OsLocalClose(s);
  OsLocalClose(listener);
}

TEST(OsLocalSocket, BadNamesAndMissingListeners) {
  EXPECT_LT(OsLocalListen(nullptr), 0);
  EXPECT_LT(OsLocalListen(""), 0);
  EXPECT_LT(OsLocalListen(std::string(200, 'n').c_str()), 0);
  EXPECT_LT(OsLocalConnect((UniqueName() + "-none").c_str()), 0);
  char byte;
  EXPECT_EQ(OsLocalReceive(-1, &byte, 1, 10), -1);
  EXPECT_LT(OsLocalAccept(-1, 10), 0);
  OsLocalClose(-1);
}

// The socket that has data, or whose peer has gone; none within the time.
TEST(OsLocalSocket, WaitAnyNamesTheSocketWithDataOrAtItsEnd) {
  int first[2], second[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  const int watched[] = {first[0], second[0]};
  EXPECT_EQ(OsLocalWaitAny(watched, 2, 10), -1);
  OsLocalClose(second[1]);
  EXPECT_EQ(OsLocalWaitAny(watched, 2, 1000), 1);
  EXPECT_TRUE(OsLocalSend(first[1], "x", 1));
  EXPECT_EQ(OsLocalWaitAny(watched, 1, 1000), 0);
  EXPECT_EQ(OsLocalWaitAny(nullptr, 0, 10), -1);
  for (int s : {first[0], first[1], second[0]}) OsLocalClose(s);
}

// The user of a loopback TCP peer comes from the kernel's socket table,
// also when the peer belongs to another account.
TEST(OsPeer, ALoopbackPeersUserComesFromTheKernel) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  u32 user = 12345;
  ASSERT_TRUE(OsGetLoopbackPeerUser(accepted, &user));
  EXPECT_EQ(user, static_cast<u32>(geteuid()));
  ASSERT_TRUE(OsGetLoopbackPeerUser(client, &user));
  EXPECT_EQ(user, static_cast<u32>(geteuid()));
  close(client);
  close(accepted);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(OsGetLoopbackPeerUser(pair[0], &user));
  EXPECT_FALSE(OsGetLoopbackPeerUser(-1, &user));
  close(pair[0]);
  close(pair[1]);
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() == 0 && nobody) {
    const uid_t other = nobody->pw_uid;
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(nobody->pw_gid) != 0 || setuid(other) != 0) _exit(90);
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(91);
      char byte;
      (void)!read(s, &byte, 1);
      _exit(0);
    }
    const int fromOther = accept(listener, nullptr, nullptr);
    ASSERT_GE(fromOther, 0);
    ASSERT_TRUE(OsGetLoopbackPeerUser(fromOther, &user));
    EXPECT_EQ(user, static_cast<u32>(other));
    close(fromOther);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(listener);
}

}  // namespace

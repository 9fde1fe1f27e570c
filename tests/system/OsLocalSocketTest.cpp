#include <gtest/gtest.h>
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

}  // namespace

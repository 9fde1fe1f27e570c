// The cache service between processes: the service host ("vemox -service
// system" with its Cache component) serves the cache over shared memory,
// vemox-service-server's client runs (as other users when this test may
// switch users) set and read values. The account is the one the transport
// learnt from the kernel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/ServiceHostProcess.h"
#include "core/ConfigTestRoot.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/ServiceServerProcess.h"

namespace {

class SerializeCacheProcessTest : public ConfigTestRoot {
 protected:
  // The clients of other users reach the root.
  SerializeCacheProcessTest() : ConfigTestRoot(OsTestRoot::Reach::OtherAccounts) {}
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    static int next = 0;
    prefix_ = "Global\\vcache" + std::to_string(getpid());
    connection_ = "mem CACHE-" + std::to_string(getpid()) + "-" + std::to_string(++next);
    Write(Path("Vemox/vemox.cfg"), "[Service]\nSharedPrefix=" + prefix_ + "\nMaxTransmitTime=3000\n" +
                                       ServiceHostSettings("Cache") + "[Service Cache]\nListen=" + connection_ + "\n");
    ClearPathCaches();
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }
  void TearDown() override {
    server_.Stop();
    const std::string mine = "vcache" + std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      const std::string file = entry.path().filename().string();
      if (file.find(mine) != std::string::npos) std::filesystem::remove(entry.path(), error);
    }
    ConfigTestRoot::TearDown();
  }
  std::string Client(u32 uid, const std::string& command, const std::string& a, const std::string& b = "") {
    int code = 0;
    std::string out =
        RunServiceProgram({"client", std::to_string(uid), connection_, prefix_, command, a, b}, &code);
    EXPECT_EQ(code, 0) << out;
    return out;
  }
  std::string prefix_, connection_;
  CServiceHostProcess server_{VEMOX_HOST};
};

TEST_F(SerializeCacheProcessTest, AValueOfOneProcessIsReadByAnotherOfTheSameUserOnly) {
  const u32 me = static_cast<u32>(geteuid());
  EXPECT_EQ(Client(me, "set", "shared", "hello"), "result 0\n");
  EXPECT_EQ(Client(me, "get", "shared"), "result 0\nvalue 5 'hello'\n");
  if (me != 0) GTEST_SKIP() << "other users need the system account";
  // Two other users: neither sees the other's value nor the system's.
  constexpr u32 kUserA = 40011, kUserB = 40012;
  EXPECT_EQ(Client(kUserA, "get", "shared"), "result 0\nvalue 0 ''\n");
  EXPECT_EQ(Client(kUserA, "set", "shared", "mine"), "result 0\n");
  EXPECT_EQ(Client(kUserA, "get", "shared"), "result 0\nvalue 4 'mine'\n");
  EXPECT_EQ(Client(kUserB, "get", "shared"), "result 0\nvalue 0 ''\n");
  EXPECT_EQ(Client(kUserB, "list", "", ""), "result 0\nlist '(none)'\n");
  EXPECT_EQ(Client(kUserB, "clear", "shared", "2"), "result 0\n");
  EXPECT_EQ(Client(kUserB, "set", "shared", ""), "result 6\n");
  EXPECT_EQ(Client(kUserA, "get", "shared"), "result 0\nvalue 4 'mine'\n");
  // The system account reaches every value; a user's request reaches the
  // proxy handler as that user, which refuses what only the system may do.
  EXPECT_EQ(Client(me, "list", "", ""), "result 0\nlist 'shared;shared;'\n");
  EXPECT_EQ(Client(kUserA, "action", "proxy", "stop-all"), "result 5\nreply '(none)'\n");
  EXPECT_EQ(Client(me, "action", "proxy", "stop-all"), "result 0\nreply '(none)'\n");
  // A window-station registration is the system account's alone.
  EXPECT_EQ(Client(kUserA, "set", "AABBCCDD_20000000", "RDP-Tcp#1"), "result 5\n");
  EXPECT_EQ(Client(kUserA, "set", "AABBCCDD_20000000-RDP-Tcp#1", "RDP-Tcp#1"), "result 5\n");
  EXPECT_EQ(Client(me, "set", "AABBCCDD_20000000", "RDP-Tcp#2"), "result 0\n");
  EXPECT_EQ(Client(me, "get", "AABBCCDD_20000000"), "result 0\nvalue 9 'RDP-Tcp#2'\n");
}

// A credential-wrap record written through the service by one process is
// read by another; a process of another user neither replaces nor clears
// it, and two containers sharing a key keep their own records.
TEST_F(SerializeCacheProcessTest, AWrapRecordOfOneProcessIsFoundByAnotherAndKeptFromOtherUsers) {
  const u32 me = static_cast<u32>(geteuid());
  const std::string key = "0x1234";
  const std::string mine = "CSP;box;Reader;00000001;Ann;S1;00000000;T;MAA=";
  const std::string twin = "CSP;other;Reader 2;00000001;Bo;S2;00000000;T;MAA=";
  EXPECT_EQ(Client(me, "text-insert", key, mine), "result 0\n");
  EXPECT_EQ(Client(me, "text-insert", key, twin), "result 0\n");
  EXPECT_EQ(Client(me, "text-find", key, "CSP;box"), "result 0\nrecord '" + mine + "'\n");
  EXPECT_EQ(Client(me, "text-find", key, "CSP;other"), "result 0\nrecord '" + twin + "'\n");
  EXPECT_EQ(Client(me, "text-find", key, "CSP;none"), "result 6\nrecord '(none)'\n");
  if (me != 0) GTEST_SKIP() << "other users need the system account";
  constexpr u32 kUser = 40013;
  EXPECT_EQ(Client(kUser, "text-insert", key, "CSP;box;Elsewhere;00000001;Eve;S9;00000000;T;MAA="),
            "result 5\n");
  EXPECT_EQ(Client(kUser, "text-clear", ""), "result 5\n");
  EXPECT_EQ(Client(kUser, "text-find", key, "CSP;box"), "result 5\nrecord '(none)'\n");
  EXPECT_EQ(Client(me, "text-find", key, "CSP;box"), "result 0\nrecord '" + mine + "'\n");
  EXPECT_EQ(Client(me, "text-clear", ""), "result 0\n");
  EXPECT_EQ(Client(me, "text-find", key, "CSP;box"), "result 6\nrecord '(none)'\n");
}

}  // namespace

// The cache client as the sender the library registers when it is loaded:
// named values and service requests reach the cache service of the service
// host ("vemox -service system" with its Cache component, in a process of
// its own; a client of the same user reads them back there), the
// token-management marker among them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/service/CacheClient.h"
#include "common/ServiceHostProcess.h"
#include "core/ConfigTestRoot.h"
#include "core/ServiceClient.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/ServiceServerProcess.h"
#include "system/OsModule.h"
#include "system/Protect.h"

namespace {

class CacheSenderTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    const std::string id = std::to_string(getpid());
    prefix_ = "Global\\vsend" + id;
    cache_ = "mem CACHE-S" + id;
    event_ = "mem EVENT-S" + id;
    // This program's configuration, and the service host's.
    const std::string settings = "[Service]\nActiveClient=2\nSharedPrefix=" + prefix_ + "\nMaxTransmitTime=3000\n" +
                                 ServiceHostSettings("Cache") + "[Service Cache]\nConnect=" + cache_ +
                                 "\n[Service Event]\nConnect=" + event_ + "\n";
    Write(MainPath(), settings);
    Write(Path("Vemox/vemox.cfg"), settings);
    ClearPathCaches();
    savedMask_ = ctx_->serviceClientMask;
    ctx_->serviceClientMask = 0;
  }
  void TearDown() override {
    CacheClientReleaseAll();
    ctx_->serviceClientMask = savedMask_;
    const std::string mine = "vsend" + std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
      if (entry.path().filename().string().find(mine) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    ConfigTestRoot::TearDown();
  }
  // What a client process of this user reads from the cache service, with
  // the protection of the bytes in transit taken off as our client does.
  std::string ReadThere(const std::string& name) {
    const std::string answer =
        RunServiceProgram({"client", std::to_string(geteuid()), cache_, prefix_, "get", name});
    const size_t open = answer.find('\'');
    const size_t close = answer.rfind('\'');
    if (answer.rfind("result 0\nvalue ", 0) != 0 || open == std::string::npos || close <= open) return answer;
    std::string bytes = answer.substr(open + 1, close - open - 1);
    if (bytes.empty()) return "(empty)";
    u32 n = static_cast<u32>(bytes.size());
    bytes.push_back('\0');
    if (!ProtectMemory(false, reinterpret_cast<u8*>(bytes.data()), &n, n + 1)) return "(not protected)";
    return bytes.substr(0, n);
  }
  std::string prefix_, cache_, event_;
  u32 savedMask_ = 0;
};

TEST_F(CacheSenderTest, ValuesAndRequestsReachTheCacheServiceOfAnotherProcess) {
  // No service yet: nothing is reached, and the answer says so.
  u8* value = nullptr;
  u32 length = 0;
  EXPECT_NE(ServiceClientGetValue("x", &value, &length), 0u);
  EXPECT_NE(SendServiceRequest("proxy", "status", nullptr), 0u);
  EXPECT_FALSE(ServiceClientAvailable());
  // The pause after the failed connection is not waited for here.
  CacheClientReleaseAll();

  CServiceHostProcess server(VEMOX_HOST);
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_EQ(ServiceClientSetValue("greeting", reinterpret_cast<const u8*>("hello"), 5), 0u);
  EXPECT_EQ(ReadThere("greeting"), "hello");
  ASSERT_EQ(ServiceClientGetValue("greeting", &value, &length), 0u);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length), "hello");
  std::free(value);
  EXPECT_EQ(ServiceClientGetValue("missing", &value, &length), 0u);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(length, 0u);
  char* reply = nullptr;
  EXPECT_EQ(SendServiceRequest("no-such-verb", "", &reply), 6u);
  EXPECT_EQ(reply, nullptr);

  // The marker of this program's token management is seen there.
  EXPECT_TRUE(ServiceClientAvailable());
  ASSERT_TRUE(ServiceClientHasValues());
  ASSERT_EQ(HelperPkcs11BeginTokenManagement(false), CKR_OK);
  const std::string program = OsGetProgramName();
  // Its bytes travel protected (padded to 8), and a zero byte ends what the
  // other program prints: it shows their length.
  const std::string padded = std::to_string((program.size() + 1 + 8) & ~size_t{7});
  EXPECT_EQ(RunServiceProgram({"client", std::to_string(geteuid()), cache_, prefix_, "get", "TokenManagement"})
                .rfind("result 0\nvalue " + padded + " '", 0),
            0u);
  ASSERT_EQ(ServiceClientGetValue("TokenManagement", &value, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length), std::string(program.c_str(), program.size() + 1));
  std::free(value);
  EXPECT_TRUE(HelperPkcs11IsTokenManagementBlocked());
  HelperPkcs11EndTokenManagement(false);
  EXPECT_EQ(ReadThere("TokenManagement"), "(empty)");
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
}

}  // namespace

// The cache client against the service's cache component in this process:
// the keys and the per-session protection of the kinds, a PIN of another
// session, empty values, and the pause after the service went away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/CacheServiceFixture.h"
#include "agent/service/CacheClient.h"
#include "agent/service/CacheCommand.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/HelperProcess.h"
#include "core/LogonRecord.h"
#include "core/PluginMessage.h"
#include "core/Trace.h"
#include "logon/CredentialWrapList.h"
#include "rpc/CacheStore.h"
#include "rpc/CommunicationMemory.h"
#include "system/OsTime.h"

namespace {

class CacheClientTest : public CacheServiceFixture {
 protected:
  CacheClientTest() : CacheServiceFixture("vccache") {}
  void SetUp() override {
    CacheServiceFixture::SetUp();
    if (IsSkipped()) return;
    char* station = GetWinStationName();
    station_ = station ? station : "";
    std::free(station);
  }
  // The raw stored bytes of a key, "(failed)" when it cannot be read.
  static std::string Raw(const std::string& key) {
    u8* value = nullptr;
    u32 length = 0;
    if (CacheClientGet(key.c_str(), &value, &length) != 0) return "(failed)";
    std::string text(reinterpret_cast<char*>(value), length);
    std::free(value);
    return text;
  }
  static bool Set(const char* name, u32 kind, const std::string& value) {
    return CacheSetValue(name, static_cast<u32>(std::strlen(name)), kind, reinterpret_cast<const u8*>(value.data()),
                         static_cast<u32>(value.size()));
  }
  static std::string Get(const char* name, u32 kind) {
    u8* value = nullptr;
    u32 length = 0;
    if (!CacheGetValue(name, static_cast<u32>(std::strlen(name)), kind, &value, &length)) return "(failed)";
    std::string text(reinterpret_cast<char*>(value), length);
    std::free(value);
    return text;
  }
  std::string station_;
};

TEST_F(CacheClientTest, KeysAndProtectionOfTheKinds) {
  char key[260];
  ASSERT_TRUE(CacheBuildKey("Console", "Token7", 6, kCacheKindPin, key, sizeof key));
  EXPECT_STREQ(key, "Token7_01000001-Console");
  StartService();
  struct Case {
    const char* userProtect;
    const char* name;
    u32 kind;
    bool perSession;
  } cases[] = {
      {"1", "cred", kCacheKindCredential, false}, {"1", "Token7", kCacheKindPin, true},
      {"0", "Token8", kCacheKindPin, true},       {"2", "user", kCacheKindUser, true},
      {"2", "ws_TokenList", kCacheKindTokenList, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " UserProtect=" + c.userProtect);
    Write(MainPath(), "[Service]\nCheckLocation=0\nActiveClient=2\nSharedPrefix=" + prefix_ +
                          "\n[Service Cache]\nUserProtect=" + c.userProtect + "\n");
    ASSERT_TRUE(Set(c.name, c.kind, "1234"));
    char plain[260];
    char session[260];
    const u32 n = static_cast<u32>(std::strlen(c.name));
    ASSERT_TRUE(CacheBuildKey(nullptr, c.name, n, c.kind, plain, sizeof plain));
    ASSERT_TRUE(CacheBuildKey(station_.c_str(), c.name, n, c.kind, session, sizeof session));
    if (c.perSession) {
      EXPECT_EQ(Raw(plain), "");
      // Never in the clear: the service holds the user's protected text.
      EXPECT_EQ(Raw(session).rfind("@@", 0), 0u);
    } else {
      EXPECT_EQ(Raw(plain), "1234");
    }
    EXPECT_EQ(Get(c.name, c.kind), "1234");
    // An empty value clears it.
    ASSERT_TRUE(Set(c.name, c.kind, ""));
    EXPECT_EQ(Get(c.name, c.kind), "");
    EXPECT_EQ(Raw(c.perSession ? session : plain), "");
  }
}

TEST_F(CacheClientTest, APinOfAnotherSessionIsNotFound) {
  StartService();
  const char* name = "Token7";
  ASSERT_TRUE(CacheUpdateValue(name, 6, kCacheKindPin, reinterpret_cast<const u8*>("9999"), 4, "OtherSession",
                               false));
  EXPECT_EQ(Get(name, kCacheKindPin), "");
  // A value that begins like a protected one is refused, not stored.
  EXPECT_FALSE(Set(name, kCacheKindPin, "@@1234"));
  // Not restorable for this user: cleared and reported missing.
  char key[260];
  ASSERT_TRUE(CacheBuildKey(station_.c_str(), name, 6, kCacheKindPin, key, sizeof key));
  ASSERT_EQ(CacheClientSet(key, reinterpret_cast<const u8*>("@@garbage"), 9, nullptr), 0u);
  EXPECT_EQ(Get(name, kCacheKindPin), "(failed)");
  EXPECT_EQ(Raw(key), "");
}

TEST_F(CacheClientTest, AfterTheServiceWentAwayCallsFailUntilTheReconnectTime) {
  // The retry time has whole seconds: three leave the restart at least two
  // (one flaked on a loaded machine).
  reconnect_ = 3;
  Settings("");
  StartService();
  ASSERT_TRUE(Set("cred", kCacheKindCredential, "x"));
  StopService();
  // The first call meets the broken connection and drops the client.
  EXPECT_NE(CacheClientSet("cred_00000000", reinterpret_cast<const u8*>("y"), 1, nullptr), 0u);
  StartService();
  i64 start = 0;
  OsGetTime(&start);
  EXPECT_EQ(CacheClientSet("cred_00000000", reinterpret_cast<const u8*>("y"), 1, nullptr), kCacheFailed);
  EXPECT_EQ(GetCacheClient(true, false), nullptr);
  i64 now = start;
  while (now < start + 5 && CacheClientSet("cred_00000000", reinterpret_cast<const u8*>("y"), 1, nullptr) != 0) {
    usleep(100000);
    OsGetTime(&now);
  }
  EXPECT_LE(now, start + 4);
  EXPECT_EQ(Raw("cred_00000000"), "y");
}

TEST_F(CacheClientTest, WithoutTheCacheInTheClientMaskNothingIsTried) {
  Write(MainPath(), "[Service]\nCheckLocation=0\nActiveClient=4\n");
  ctx_->serviceClientMask = 0;
  EXPECT_FALSE(CacheIsAvailable());
  EXPECT_EQ(GetCacheClient(true, false), nullptr);
  EXPECT_EQ(SendServiceAction("monitor", "start", nullptr, false), kCacheFailed);
  EXPECT_FALSE(Set("cred", kCacheKindCredential, "x"));
}

TEST_F(CacheClientTest, ProcessInformationFromTheService) {
  StartService();
  u32 parent = 0;
  char path[260];
  ASSERT_EQ(CacheGetProcessInfo(static_cast<u32>(getpid()), &parent, path, sizeof path), 0u);
  EXPECT_EQ(parent, static_cast<u32>(getppid()));
  EXPECT_EQ(CacheGetProcessInfo(static_cast<u32>(getpid()), &parent, path, 1), kCacheFailed);
  EXPECT_EQ(CacheGetProcessInfo(0, &parent, path, sizeof path), kCacheFailed);
}

TEST_F(CacheClientTest, WrappingListPingPongAndPinPadProgressGoToTheService) {
  const u32 key = WrapRecordKey("CSP", "container");
  // No service: the list of a client is the service's, which is not there.
  EXPECT_FALSE(SetWrapRecord(false, key, "CSP;container;reader;00000002;label;serial;00000000;t;c"));
  CacheClientReleaseAll();
  StartService();
  ASSERT_TRUE(IsWrapListRemote(false));
  EXPECT_FALSE(IsWrapListRemote(true));
  ASSERT_TRUE(SetWrapRecord(false, key, "CSP;container;reader;00000002;label;serial;00000000;t;c"));
  // The service here keeps it in this process's own list.
  char* local = GetWrapRecord(true, key);
  ASSERT_NE(local, nullptr);
  std::free(local);
  char* found = FindWrapRecordByField(false, 5, "serial");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "CSP;container;reader;00000002;label;serial;00000000;t;c");
  std::free(found);
  EXPECT_TRUE(UpdateWrapRecordNumber(false, key, 6, 0x10000, 0x770000));
  ClearWrapRecords(false);
  EXPECT_EQ(GetWrapRecord(true, key), nullptr);

  EXPECT_EQ(PingPongTest(kPingPongCache), 0u);

  // A pin-pad reader's progress, as the logon tile reads it.
  ASSERT_TRUE(HelperSetPinPadProgress("Reader 1", 1, 0, 4));
  u32 progress = 0;
  ASSERT_TRUE(HelperGetPinPadProgress("Reader 1", &progress));
  EXPECT_EQ(progress, 0x10004u);
  ASSERT_TRUE(HelperSetPinPadProgress("Reader 1", 0, 0, 0));
  EXPECT_FALSE(HelperGetPinPadProgress("Reader 1", &progress));
}

TEST_F(CacheClientTest, TheCacheCommand) {
  StartService();
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  EXPECT_EQ(CacheCommand("set -name Token7 -id 0x1000001 -data 4711"), 0u);
  EXPECT_EQ(CacheCommand("set -name note -id 0 -data hello"), 0u);
  EXPECT_EQ(Get("Token7", kCacheKindPin), "4711");
  EXPECT_EQ(CacheCommand("get -name Token7 -id 0x1000001"), 0u);
  EXPECT_EQ(CacheCommand("get -name note"), 0u);
  TraceSetCallback(nullptr);
  EXPECT_EQ(TraceLines::Count("Cache - Value Token7 0x01000001 ********"), 2u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Cache - Value note 0x00000000 hello"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("4711"), 0u) << TraceLines::Dump();
  // Every PIN of this session goes; other values stay.
  ASSERT_TRUE(Set("Token8", kCacheKindPin, "1111"));
  EXPECT_EQ(CacheCommand("clear all-pin"), 0u);
  EXPECT_EQ(Get("Token7", kCacheKindPin), "");
  EXPECT_EQ(Get("Token8", kCacheKindPin), "");
  EXPECT_EQ(Get("note", kCacheKindCredential), "hello");
  // The session's token values go with "clear token".
  ASSERT_TRUE(Set("Token7", kCacheKindPin, "4711"));
  EXPECT_EQ(CacheCommand("clear token"), 0u);
  EXPECT_EQ(Get("Token7", kCacheKindPin), "");
  EXPECT_EQ(CacheCommand("no such action"), 0u);
}

// A secret given as "-" comes from standard input, never from the next option.
TEST_F(CacheClientTest, TheCacheCommandReadsADashSecretFromStandardInput) {
  StartService();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "2468\n", 5), 5);
  close(fds[1]);
  const int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  const u32 rc = CacheCommand("set -name Token9 -id 0x1000001 -data -");
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(Get("Token9", kCacheKindPin), "2468");
}

}  // namespace

// The cache wrapper: a client whose cache component the service should
// serve fails its load while no service listens, unless "AllowLocal" lets
// it keep its values in this process; the service's instance listens even
// when its owner asked for no connection, and a client then sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperCache.h"
#include "rpc/CacheStore.h"
#include "rpc/CommunicationMemory.h"

namespace {

// These tests load cache wrappers as a refused client, as a local store and as a service and
// client pair, all within one process. Config builds the settings, and Get and Set turn the
// wrapper's buffers into strings. The cache store is reset around each test, and shared memory
// names carry the process id so that parallel runs stay apart and TearDown removes only its own
// objects.
class WrapperCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    CacheStoreReset(false);
    prefix_ = "Global\\vwcache" + std::to_string(getpid());
  }
  void TearDown() override {
    CacheStoreReset(false);
    const std::string mine = "vwcache" + std::to_string(getpid());
    // With the error code, a missing /dev/shm gives an empty loop instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
      if (entry.path().filename().string().find(mine) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    }
  }
  // The extra text follows the [Service] lines, so a bare "AllowLocal=1" lands in that section,
  // while text with its own header opens another.
  std::unique_ptr<CConfig> Config(const std::string& more) {
    const std::string text = "[Service]\nSharedPrefix=" + prefix_ + "\nMaxTransmitTime=2000\nActiveClient=2\n" + more;
    auto config = std::make_unique<CConfig>();
    config->OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
    return config;
  }
  // A failed call reads as "(failed)", so an empty result means the call succeeded with no value,
  // as for a missing name. The caller owns the returned buffer and frees it.
  static std::string Get(CWrapperCache& cache, const char* name) {
    u8* value = nullptr;
    u32 length = 0;
    const u32 result = cache.GetValue(name, &value, &length);
    std::string text = result == 0 ? std::string(reinterpret_cast<char*>(value), length) : "(failed)";
    std::free(value);
    return text;
  }
  static u32 Set(CWrapperCache& cache, const char* name, const std::string& value) {
    return cache.SetValue(name, reinterpret_cast<const u8*>(value.data()), static_cast<u32>(value.size()), nullptr);
  }
  std::string prefix_;
};

TEST_F(WrapperCacheTest, WithoutTheServiceOnlyAllowLocalLetsTheLoadPass) {
  // The client mask names the cache; nothing listens under this prefix.
  struct Case {
    const char* settings;
    bool loads;
  } cases[] = {{"", false},
               {"[Service Cache]\nAllowLocal=0\n", false},
               {"[Service Cache]\nAllowLocal=1\n", true},
               {"AllowLocal=1\n", true}};
  // "AllowLocal" works from the cache's own section as well as from [Service]; left out, it acts
  // like 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto config = Config(c.settings);
    CWrapperCache cache;
    cache.SetMaxTransmitTime(300);
    EXPECT_EQ(cache.Load(config.get(), false, false, false), c.loads);
    EXPECT_EQ(cache.IsLoaded(), c.loads);
    // This holds for the loads that pass too: they work locally and have no connection.
    EXPECT_FALSE(cache.IsSending());
  }
}

TEST_F(WrapperCacheTest, ALocalWrapperKeepsTheValuesOfItsOwnUser) {
  auto config = Config("");
  CWrapperCache cache;
  // The last argument asks for no connection, which is why this load passes with the same settings
  // that fail in the first case above.
  ASSERT_TRUE(cache.Load(config.get(), false, false, true));
  EXPECT_FALSE(cache.IsSending());
  EXPECT_EQ(Set(cache, "Token7_01000001-Console", "1234"), 0u);
  EXPECT_EQ(Set(cache, "Token8_01000001-Console", "5678"), 0u);
  EXPECT_EQ(Get(cache, "Token7_01000001-Console"), "1234");
  char* list = nullptr;
  // Prefix and suffix are cut from each matching name and the rest ends in a semicolon:
  // "Token8_01000001-Console" gives "8;". The value set last comes first.
  ASSERT_EQ(cache.GetNameList("Token", "_01000001-Console", &list), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "8;7;");
  std::free(list);
  EXPECT_EQ(cache.ClearValue("Console", kCacheClearToken), 0u);
  EXPECT_EQ(Get(cache, "Token7_01000001-Console"), "");
  EXPECT_EQ(Get(cache, "missing"), "");
  // A ping without its digest is refused, locally as by the service.
  u8 ping[] = {'a', 'b', 'c'};
  u32 n = sizeof ping;
  EXPECT_EQ(cache.PingPong(ping, &n), 6u);
  EXPECT_EQ(cache.ProcessInfo(0, &n, &list), 6u);
  cache.Unload();
  EXPECT_FALSE(cache.IsLoaded());
}

TEST_F(WrapperCacheTest, TheServiceInstanceListensAndAClientSends) {
  if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
  // Both wrappers must get this same name before they load, and the service must load first, since
  // a client's load fails while nobody listens.
  const std::string name = "mem CACHE-" + std::to_string(getpid());
  auto config = Config("");
  CWrapperCache service;
  service.SetSendName(name.c_str());
  // Its owner passes "without connection"; the service's cache listens anyway.
  ASSERT_TRUE(service.Load(config.get(), true, true, true));
  EXPECT_FALSE(service.IsSending());
  CWrapperCache client;
  client.SetSendName(name.c_str());
  ASSERT_TRUE(client.Load(config.get(), false, false, false));
  EXPECT_TRUE(client.IsSending());
  EXPECT_EQ(Set(client, "shared_00000000", "value"), 0u);
  EXPECT_EQ(Get(client, "shared_00000000"), "value");
  // Both ends share this process, so the equal value alone would not prove that it crossed the
  // transport; the counter does.
  EXPECT_GT(client.GetTransmissions(), 0u);
  client.Unload();
  service.Unload();
}

}  // namespace

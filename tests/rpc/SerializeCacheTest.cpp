// The cache calls between a client and a serving object of this process:
// values kept per caller's account, the name list and clear rules, the
// deferred queue, the service actions with the caller's identity, the
// credential-wrap calls and the malformed requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/CacheStore.h"
#include "rpc/DirectClient.h"
#include "rpc/SerializeCache.h"
#include "system/OsIdentity.h"
#include "system/Protect.h"

namespace {

using CCacheClient = CDirectClient<CSerializeCache>;

constexpr u32 kUserA = 40001;
constexpr u32 kUserB = 40002;

class SerializeCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    CacheStoreReset(false);
    Start("");
  }
  void TearDown() override {
    CacheStoreReset(false);
    CacheRegisterWrapFunctions(nullptr);
  }
  void Start(const std::string& settings) {
    client_.reset();
    server_.reset();
    config_ = std::make_unique<CConfig>();
    config_->OpenMemory(settings.c_str(), static_cast<u32>(settings.size()), true);
    server_ = std::make_unique<CSerializeCache>();
    ASSERT_TRUE(server_->Initialize(config_.get(), true, true));
    client_ = std::make_unique<CCacheClient>(server_.get());
    ASSERT_TRUE(client_->Initialize(config_.get(), false, true));
  }
  // The client as that account (null: this process, the system account
  // when the test runs as root).
  CCacheClient& As(const CommunicationCaller* caller) {
    client_->caller = caller;
    return *client_;
  }
  u32 Set(const CommunicationCaller* caller, const char* name, const std::string& value) {
    return As(caller).SetValue(name, reinterpret_cast<const u8*>(value.data()),
                               static_cast<u32>(value.size()), nullptr);
  }
  // The value, or "(missing)".
  std::string Get(const CommunicationCaller* caller, const char* name) {
    u8* value = nullptr;
    u32 length = 0;
    if (As(caller).GetValue(name, &value, &length) != 0) return "(failed)";
    std::string text = length ? std::string(reinterpret_cast<char*>(value), length) : "(missing)";
    EXPECT_EQ(value[length], 0);
    std::free(value);
    return text;
  }
  std::string List(const CommunicationCaller* caller, const char* prefix, const char* suffix) {
    char* list = nullptr;
    if (As(caller).GetNameList(prefix, suffix, &list) != 0) return "(failed)";
    std::string text = list ? list : "(none)";
    std::free(list);
    return text;
  }
  std::unique_ptr<CConfig> config_;
  std::unique_ptr<CSerializeCache> server_;
  std::unique_ptr<CCacheClient> client_;
  CommunicationCaller a_ = UserCaller(kUserA), b_ = UserCaller(kUserB), root_ = UserCaller(0);
};

TEST_F(SerializeCacheTest, EachAccountReachesItsOwnValuesAndTheSystemAccountAll) {
  ASSERT_EQ(Set(&a_, "pin", "alpha"), 0u);
  EXPECT_EQ(Get(&a_, "pin"), "alpha");
  EXPECT_EQ(Get(&b_, "pin"), "(missing)");
  EXPECT_EQ(List(&b_, nullptr, nullptr), "(none)");
  // Another account's value of the same name is a value of its own.
  ASSERT_EQ(Set(&b_, "pin", "beta"), 0u);
  EXPECT_EQ(Get(&a_, "pin"), "alpha");
  EXPECT_EQ(Get(&b_, "pin"), "beta");
  // Clearing and emptying touch only the caller's own.
  EXPECT_EQ(As(&b_).ClearValue("pin", kCacheClearLogon), 0u);
  EXPECT_EQ(Set(&b_, "pin", ""), 6u);
  EXPECT_EQ(Get(&a_, "pin"), "alpha");
  EXPECT_EQ(Get(&b_, "pin"), "(missing)");
  ASSERT_EQ(Set(&b_, "other", "x"), 0u);
  EXPECT_EQ(List(&root_, nullptr, nullptr), "other;pin;");
  EXPECT_EQ(Get(&root_, "pin"), "alpha");
  // A caller its transport cannot name reaches nothing.
  CommunicationCaller unknown;
  EXPECT_EQ(Set(&unknown, "pin", "gamma"), 5u);
  u8* value = nullptr;
  u32 length = 0;
  EXPECT_EQ(As(&unknown).GetValue("pin", &value, &length), 5u);
  EXPECT_EQ(value, nullptr);
}

TEST_F(SerializeCacheTest, StoreEdgesOfSetGetAndTheNameList) {
  // An empty value removes the name and answers 6.
  ASSERT_EQ(Set(&a_, "k", "v"), 0u);
  EXPECT_EQ(Set(&a_, "k", ""), 6u);
  EXPECT_EQ(Get(&a_, "k"), "(missing)");
  EXPECT_EQ(CacheStoreCount(), 0u);
  // A missing value is an empty buffer of length 0 with its zero byte.
  u8* value = nullptr;
  u32 length = 7;
  ASSERT_EQ(As(&a_).GetValue("nothing", &value, &length), 0u);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(length, 0u);
  std::free(value);
  // Binary values keep their bytes.
  const std::string binary("\0\x01\xFF", 3);
  ASSERT_EQ(Set(&a_, "bin", binary), 0u);
  EXPECT_EQ(Get(&a_, "bin"), binary);
  ASSERT_EQ(Set(&a_, "bin", ""), 6u);

  for (const char* name : {"a-T", "b-T", "a_x", "c"}) ASSERT_EQ(Set(&a_, name, "1"), 0u);
  struct Case {
    const char* prefix;
    const char* suffix;
    const char* list;
  } cases[] = {
      {nullptr, "-T", "b;a;"},    // newest first, the suffix cut off
      {"a", nullptr, "_x;-T;"},   // the prefix cut off
      {"a", "-T", "(empty)"},     // nothing is left between them
      {"x", nullptr, "(empty)"},  // no match is an empty list
      {nullptr, nullptr, "c;a_x;b-T;a-T;"},
  };
  for (const Case& c : cases) {
    std::string list = List(&a_, c.prefix, c.suffix);
    if (list.empty()) list = "(empty)";
    EXPECT_EQ(list, c.list) << (c.prefix ? c.prefix : "-") << " " << (c.suffix ? c.suffix : "-");
  }
}

TEST_F(SerializeCacheTest, ClearValueByLogonAndByToken) {
  struct Case {
    u32 flags;
    const char* name;
    std::vector<const char*> stored;
    const char* left;  // the name list afterwards
  } cases[] = {
      {kCacheClearLogon, "u", {"u_pin", "user_pin", "u"}, "u;user_pin;"},
      // The token's own entries, everything beginning with their stems, and
      // nothing else.
      {kCacheClearToken, "T", {"PIN_1-T", "PIN_1_more", "PIN_2", "X-T", "Xtra", "keep"}, "keep;PIN_2;"},
      {kCacheClearToken | kCacheClearLogon, "T", {"T_a", "S-T", "Sx", "T"}, "T;"},
      {0, "u", {"u_pin"}, "u_pin;"},
  };
  for (const Case& c : cases) {
    CacheStoreReset(false);
    for (const char* name : c.stored) ASSERT_EQ(Set(&a_, name, "v"), 0u);
    EXPECT_EQ(As(&a_).ClearValue(c.name, c.flags), 0u);
    EXPECT_EQ(List(&a_, nullptr, nullptr), c.left) << c.name << " flags " << c.flags;
  }
}

TEST_F(SerializeCacheTest, ClearTokenFollowsTheSessionsTokenList) {
  // The token list of a session is kept protected with the process key.
  char key[300];
  ASSERT_TRUE(CacheBuildKey(nullptr, "WS1_TokenList", 13, kCacheKindTokenList, key, sizeof key));
  EXPECT_STREQ(key, "WS1_TokenList_40000000");
  u8 list[64] = "tok1;tok2";
  u32 n = 9;
  ASSERT_TRUE(ProtectMemory(true, list, &n, sizeof list));
  ASSERT_TRUE(CacheStoreSet(kUserA, key, list, n, nullptr, false));
  for (const char* name : {"tok1_pin", "tok2_pin", "tok3_pin", "tok1"}) ASSERT_EQ(Set(&a_, name, "v"), 0u);
  // Another account's token list is not the caller's.
  EXPECT_EQ(As(&b_).ClearValue("WS1", kCacheClearToken), 0u);
  EXPECT_EQ(CacheStoreCount(), 5u);
  EXPECT_EQ(As(&a_).ClearValue("WS1", kCacheClearToken), 0u);
  EXPECT_EQ(List(&a_, nullptr, nullptr), "tok1;tok3_pin;");

  char longName[300];
  std::memset(longName, 'n', 255);
  longName[255] = 0;
  EXPECT_FALSE(CacheBuildKey(nullptr, longName, 255, 1, key, sizeof key));
  ASSERT_TRUE(CacheBuildKey("WS", "PIN", 3, 0x1000001, key, sizeof key));
  EXPECT_STREQ(key, "PIN_01000001-WS");
}

TEST_F(SerializeCacheTest, DeferredValuesWaitForTheirSessionAndAreDropped) {
  Start("[Service Cache]\nWinStationUpdateWait=1\nWinStationUpdateSleep=20\n");
  EXPECT_EQ(server_->GetUpdateWait(), 1000u);
  // A user queues only for its own session.
  EXPECT_EQ(As(&a_).SetValue("v", reinterpret_cast<const u8*>("xy"), 2, "SomeoneElse"), 5u);
  EXPECT_EQ(server_->CountPending(), 0u);
  // The system account queues for a session whose user never comes.
  ASSERT_EQ(As(&root_).SetValue("v", reinterpret_cast<const u8*>("xy"), 2, "NoSuchSession"), 0u);
  EXPECT_EQ(server_->CountPending(), 1u);
  EXPECT_TRUE(server_->IsResendRunning());
  for (int i = 0; i < 200 && server_->CountPending(); ++i) usleep(20000);
  EXPECT_EQ(server_->CountPending(), 0u);
  EXPECT_EQ(Get(&root_, "v"), "(missing)");
  server_->StopResend();
  EXPECT_FALSE(server_->IsResendRunning());
}

TEST_F(SerializeCacheTest, ActionsGetTheCallersRealIdentity) {
  struct Case {
    const CommunicationCaller* caller;
    const char* verb;
    const char* text;
    u32 result;
  } cases[] = {
      {&a_, "proxy", "stop-all", 5},  // only the system account drops every relay
      {&root_, "proxy", "stop-all", 0},
      {&a_, "endsession", "stop-all", 6},  // refused for a user
      {&a_, "monitor", "stop 1 KEY", 5},   // another account's process
      {&a_, "tpm", "list", 5},             // the machine's tokens
      {&a_, "no-such-verb", "", 0x54},
      // A mapping that is refused or not carried out fails.
      {&a_, "memory-mapping", "alloc 0 x", 6},
      {&a_, "memory-mapping", "free nothing", 6},
  };
  for (const Case& c : cases) {
    char* reply = nullptr;
    EXPECT_EQ(As(c.caller).Action(c.verb, c.text, &reply), c.result) << c.verb << " " << c.text;
    if (c.result != 0) {
      EXPECT_EQ(reply, nullptr);
    }
    std::free(reply);
  }
  // One carried out: made for the asking user, freed only by it.
  const CommunicationCaller self = CommunicationSelfCaller();
  CommunicationCaller other = self;
  other.userId = self.userId + 1;
  const std::string name = "Local\\vemox-cache-test-" + std::to_string(getpid());
  char* reply = nullptr;
  EXPECT_EQ(As(&self).Action("memory-mapping", ("alloc 4096 " + name).c_str(), &reply), 0u);
  EXPECT_EQ(As(&other).Action("memory-mapping", ("free " + name).c_str(), &reply), 6u);
  EXPECT_EQ(As(&self).Action("memory-mapping", ("free " + name).c_str(), &reply), 0u);
  EXPECT_EQ(As(&self).Action("memory-mapping", ("free " + name).c_str(), &reply), 6u);
  std::free(reply);
}

// A stand-in for the logon face's credential-wrap records.
std::string g_record;
const CacheWrapFunctions kWrap = {
    [](u32, u32, const char* record) {
      g_record = record ? record : "";
      return true;
    },
    [](u32) {
      g_record.clear();
      return true;
    },
    [](u32 key, const char*) -> char* { return key == 7 && !g_record.empty() ? strdup(g_record.c_str()) : nullptr; },
    [](u32, const char* text) -> char* {
      return text && g_record.find(text) != std::string::npos ? strdup(g_record.c_str()) : nullptr;
    },
    [](u32, u32, u32, u32, u32) { return !g_record.empty(); },
};

TEST_F(SerializeCacheTest, WrapRecordsAreTheServiceAccountsAndFailWithoutTheFace) {
  char* record = nullptr;
  EXPECT_EQ(As(nullptr).TextInsert(7, "r"), 6u);
  EXPECT_EQ(As(nullptr).TextFind(7, 0, nullptr, &record), 6u);
  CacheRegisterWrapFunctions(&kWrap);
  ASSERT_EQ(As(nullptr).TextInsert(7, "user|secret"), 0u);
  ASSERT_EQ(As(nullptr).TextFind(7, 0, nullptr, &record), 0u);
  EXPECT_STREQ(record, "user|secret");
  std::free(record);
  record = nullptr;
  ASSERT_EQ(As(nullptr).TextFind(0, 1, "user", &record), 0u);
  std::free(record);
  EXPECT_EQ(As(nullptr).TextFind(0, 1, "nobody", &record), 6u);
  EXPECT_EQ(As(nullptr).TextUpdate(7, 1, 2, 3), 0u);
  // Another user reaches no credential.
  EXPECT_EQ(As(&a_).TextFind(7, 0, nullptr, &record), 5u);
  EXPECT_EQ(As(&a_).TextClear(), 5u);
  EXPECT_EQ(As(nullptr).TextClear(), 0u);
  EXPECT_EQ(As(nullptr).TextFind(7, 0, nullptr, &record), 6u);
}

TEST_F(SerializeCacheTest, ProcessParentAndMalformedRequests) {
  u32 parent = 0;
  char* path = nullptr;
  ASSERT_EQ(As(&a_).ProcessInfo(static_cast<u32>(getpid()), &parent, &path), 0u);
  EXPECT_EQ(parent, static_cast<u32>(getppid()));
  std::free(path);
  EXPECT_EQ(As(&a_).ProcessInfo(0, &parent, &path), 6u);

  // Requests without their items, and unknown calls, answer 6 with nothing.
  struct Case {
    u32 call;
    std::vector<u8> items;
  } cases[] = {
      {cachecall::kSetValue, {}},
      {cachecall::kGetValue, {7, 0, 0, 0, 0}},
      {cachecall::kClearValue, {8, 2, 0, 0, 0, 'u', 0}},
      {cachecall::kAction, {8, 2, 0, 0, 0, 'x', 'y'}},   // a text without its NUL
      {cachecall::kPingPong, {7, 0xFF, 0xFF, 0, 0}},     // longer than the frame
      {cachecall::kPingPong, {7, 3, 0, 0, 0, 1, 2, 3}},  // no digest trailer
      {0x40C, {}},
      {0x499, {}},
  };
  for (const Case& c : cases) {
    // Every request ends with the call counter.
    std::vector<u8> frame(4);
    std::memcpy(frame.data(), &c.call, 4);
    frame.insert(frame.end(), c.items.begin(), c.items.end());
    frame.insert(frame.end(), {0xFF, 4, 0, 0, 0, 1, 0, 0, 0});
    std::vector<u8> reply(256);
    u32 length = static_cast<u32>(reply.size());
    ASSERT_TRUE(server_->OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length));
    ASSERT_EQ(length, 8u) << std::hex << c.call;
    u32 result = 0;
    std::memcpy(&result, reply.data() + 4, 4);
    EXPECT_EQ(result, 6u) << std::hex << c.call;
  }
}

}  // namespace

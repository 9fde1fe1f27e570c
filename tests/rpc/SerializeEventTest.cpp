// The event call between a client and a serving object of this process:
// tool command lines and action lists, the output file of a waiting
// action, background actions and the callers that may not run commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/Option.h"
#include "rpc/Communication.h"
#include "rpc/DirectClient.h"
#include "rpc/SerializeEvent.h"
#include "system/OsFile.h"
#include "system/OsFileSecurity.h"
#include "tokens/TokenList.h"

namespace {

// Stands in for the programs an action runs.
class CEventServer : public CSerializeEvent {
 public:
  u32 RunToolCommand(const char* command) override {
    std::lock_guard<std::mutex> guard(lock);
    commands.push_back(command);
    char store[260] = {};
    // A "-url" command writes its answer into the "-store" file.
    if (HelperGetOption(command, "-store", store, sizeof store)) {
      storePath = store;
      const std::string answer = "answer of " + std::string(command).substr(0, 4);
      OsWriteWholeFile(reinterpret_cast<const u8*>(answer.data()), static_cast<u32>(answer.size()), store);
    }
    if (delayMs) usleep(delayMs * 1000);
    ran++;
    return toolResult;
  }
  u32 RunEventActions(const char* list, TokenListEntry* entry, const CertListEntry* certificate,
                      const char* extra) override {
    std::lock_guard<std::mutex> guard(lock);
    lists.push_back(list);
    sawEntry = entry ? entry->slotId : 0;
    sawCertificate = certificate != nullptr;
    sawExtra = extra ? extra : "";
    ran++;
    return 0x17;
  }
  std::mutex lock;
  std::vector<std::string> commands, lists;
  std::string storePath, sawExtra;
  u32 sawEntry = 0;
  bool sawCertificate = false;
  std::atomic<int> ran{0};
  u32 toolResult = 0;
  u32 delayMs = 0;
};

using CEventClient = CDirectClient<CSerializeEvent>;

class SerializeEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_TRUE(server_.InitializeEvent(nullptr, true, true, nullptr, "Console"));
    ASSERT_TRUE(client_.InitializeEvent(nullptr, false, true, nullptr, nullptr));
  }
  CEventServer server_;
  CEventClient client_{&server_};
};

TEST_F(SerializeEventTest, ToolCommandsRunAloneAndOnlyForTheServicesUser) {
  TokenListEntry entry{};
  entry.slotId = 4;
  struct Case {
    const char* action;
    const TokenListEntry* entry;
    const char* extra;
    bool otherUser;
    u32 result;
    int runs;
  } cases[] = {
      {"-version", nullptr, nullptr, false, 0x21, 1},  // the command's own result
      {"-version", &entry, nullptr, false, 6, 0},      // a command with a token entry runs nothing
      {"-version", nullptr, "x", false, 6, 0},
      {"-version", nullptr, nullptr, true, 6, 0},   // another user runs no command of the service
      {"lock;unlock", &entry, "x", true, 0x17, 1},  // actions are everybody's
  };
  const CommunicationCaller other = UserCaller(40021);
  server_.toolResult = 0x21;
  for (const Case& c : cases) {
    const int before = server_.ran;
    client_.caller = c.otherUser ? &other : nullptr;
    u32 result = 0;
    char* output = nullptr;
    ASSERT_EQ(client_.Action(c.action, c.entry, nullptr, c.extra, &result, true, &output, 0), 0u) << c.action;
    EXPECT_EQ(result, c.result) << c.action;
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(server_.ran - before, c.runs) << c.action;
  }
  ASSERT_EQ(server_.lists.size(), 1u);
  EXPECT_EQ(server_.lists[0], "lock;unlock");
  EXPECT_EQ(server_.sawEntry, 4u);
  EXPECT_EQ(server_.sawExtra, "x");
}

TEST_F(SerializeEventTest, AWaitingActionAnswersWithItsOutputFileWhichIsThenGone) {
  u32 result = 1;
  char* output = nullptr;
  ASSERT_EQ(client_.Action("-url https://x/ -store old.txt -wait", nullptr, nullptr, nullptr, &result, true,
                           &output, 0),
            0u);
  EXPECT_EQ(result, 0u);
  ASSERT_NE(output, nullptr);
  EXPECT_STREQ(output, "answer of -url");
  std::free(output);
  // The file had a fresh name in the temporary folder, mode 0600, and is gone.
  ASSERT_EQ(server_.commands.size(), 1u);
  EXPECT_EQ(server_.commands[0].find("old.txt"), std::string::npos);
  EXPECT_NE(server_.storePath.find("/~"), std::string::npos);
  EXPECT_EQ(server_.storePath.size() - server_.storePath.rfind('_') - 1, 16u + 4u);
  EXPECT_FALSE(OsFileExists(server_.storePath.c_str()));

  // A background action wants no output: its text runs as it stands.
  char keep[] = "/tmp/vemox-event-keep-XXXXXX.txt";
  close(mkstemps(keep, 4));
  const std::string text = std::string("-url https://x/ -store ") + keep;
  ASSERT_EQ(client_.Action(text.c_str(), nullptr, nullptr, nullptr, &result, false, nullptr, 0), 0u);
  for (int i = 0; i < 300 && server_.ran < 2; ++i) usleep(10000);
  ASSERT_EQ(server_.commands.size(), 2u);
  EXPECT_EQ(server_.commands[1], text);
  EXPECT_TRUE(OsFileExists(keep));
  OsDeleteFile(keep);
}

TEST_F(SerializeEventTest, ABackgroundActionAnswersAtOnceAndRunsOnItsOwnThread) {
  server_.delayMs = 300;
  server_.toolResult = 9;
  u32 result = 5;
  char* output = reinterpret_cast<char*>(1);
  ASSERT_EQ(client_.Action("-version", nullptr, nullptr, nullptr, &result, false, &output, 0), 0u);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(output, nullptr);
  EXPECT_EQ(server_.CountRunningActions(), 1u);
  for (int i = 0; i < 300 && server_.CountRunningActions(); ++i) usleep(10000);
  EXPECT_EQ(server_.CountRunningActions(), 0u);
  EXPECT_EQ(server_.ran, 1);
}

TEST_F(SerializeEventTest, BadRequestsAndCertificates) {
  struct Case {
    std::vector<u8> items;
    u32 result;
  } cases[] = {
      {{}, 6},                                                                 // no action text
      {{8, 2, 0, 0, 0, 'x', 0}, 6},                                            // no wait flag
      {{8, 2, 0, 0, 0, 'x', 0, 6, 1, 0, 0, 0, 1, 7, 2, 0, 0, 0, 0x30, 0}, 0},  // short entry: taken as none
      // A certificate that does not decode.
      {{8, 2, 0, 0, 0, 'x', 0, 6, 1, 0, 0, 0, 1, 7, 1, 0, 0, 0, 1, 7, 2, 0, 0, 0, 0x30, 0}, 2},
  };
  for (const Case& c : cases) {
    std::vector<u8> frame = {0x01, 0x05, 0, 0};
    frame.insert(frame.end(), c.items.begin(), c.items.end());
    frame.insert(frame.end(), {0xFF, 4, 0, 0, 0, 1, 0, 0, 0});
    std::vector<u8> reply(512);
    u32 length = static_cast<u32>(reply.size());
    ASSERT_TRUE(server_.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length));
    u32 result = 0;
    std::memcpy(&result, reply.data() + 4, 4);
    if (c.result == 2) {
      // The action's own result travels in the reply.
      ASSERT_EQ(result, 0u);
      u32 actionResult = 0;
      std::memcpy(&actionResult, reply.data() + 8 + 5, 4);
      EXPECT_EQ(actionResult, 2u);
    } else {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(DlgTempFile, IsNewPrivateAndReadOnce) {
  ContextEnsure(false);
  char* path = DlgMakeTempFileName();
  ASSERT_NE(path, nullptr);
  OsFileOwnerInfo info{};
  ASSERT_TRUE(OsGetFileOwner(path, &info));
  EXPECT_EQ(info.mode & 0777, 0600u);
  char* again = DlgMakeTempFileName();
  ASSERT_NE(again, nullptr);
  EXPECT_STRNE(path, again);
  OsWriteWholeFile(reinterpret_cast<const u8*>("abc"), 3, path);
  char* text = DlgReadAndDeleteFile(path);
  EXPECT_STREQ(text, "abc");
  EXPECT_FALSE(OsFileExists(path));
  EXPECT_EQ(DlgReadAndDeleteFile(path), nullptr);
  EXPECT_EQ(DlgReadAndDeleteFile(""), nullptr);
  std::free(text);
  OsDeleteFile(again);
  std::free(again);
  std::free(path);
}

// The window station given at the start names the session's connection,
// on the serving side and the asking one.
TEST(SerializeEventStation, NamesTheConnectionOfItsSession) {
  ContextEnsure(false);
  if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
  const std::string text = "[Service]\nSharedPrefix=Global\\vevs" + std::to_string(getpid()) +
                           "\n[Service Event]\nConnect=mem EVS-{wts:win-station-name}\n";
  CConfig* config = OpenConfigMemory(text.c_str(), static_cast<u32>(text.size()));
  ASSERT_NE(config, nullptr);
  {
    CEventServer server;
    ASSERT_TRUE(server.InitializeEvent(config, true, false, nullptr, "WinSta7"));
    CSerializeEvent there, elsewhere;
    ASSERT_TRUE(there.InitializeEvent(config, false, false, nullptr, "WinSta7"));
    u32 result = 0;
    EXPECT_EQ(there.Action("lock", nullptr, nullptr, nullptr, &result, true, nullptr, 0), 0u);
    EXPECT_EQ(result, 0x17u);
    EXPECT_FALSE(elsewhere.InitializeEvent(config, false, false, nullptr, "WinSta8"));
    there.Unload();
    server.Unload();
  }
  ReleaseConfig(config);
}

}  // namespace

// The senders the library registers when it is loaded, over the
// connections the process's configuration names: a token-event action
// reaches the event service. (The cache client's are in the agent's tests.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "core/ServiceClient.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/EventActionSender.h"
#include "rpc/SerializeEvent.h"
#include "rpc/ServiceServerProcess.h"
#include "system/OsModule.h"

namespace {

class CRecordingEvent : public CSerializeEvent {
 public:
  u32 RunEventActions(const char* list, TokenListEntry*, const CertListEntry*, const char* extra) override {
    std::lock_guard<std::mutex> guard(lock);
    lists.push_back(std::string(list) + "/" + (extra ? extra : ""));
    return 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return lists.size();
  }
  std::mutex lock;
  std::vector<std::string> lists;
};

class ServiceSendersTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    const std::string id = std::to_string(getpid());
    prefix_ = "Global\\vsend" + id;
    cache_ = "mem CACHE-S" + id;
    event_ = "mem EVENT-S" + id;
    Write(MainPath(), "[Service]\nSharedPrefix=" + prefix_ +
                          "\nMaxTransmitTime=3000\n[Service Cache]\nConnect=" + cache_ +
                          "\n[Service Event]\nConnect=" + event_ + "\n");
  }
  void TearDown() override {
    ServiceClientRegister(nullptr);
    const std::string mine = "vsend" + std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
      if (entry.path().filename().string().find(mine) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    ConfigTestRoot::TearDown();
  }
  std::string prefix_, cache_, event_;
};

TEST_F(ServiceSendersTest, ATokenEventActionReachesTheEventService) {
  EXPECT_FALSE(EventSendAction("lock", nullptr, nullptr, "x", nullptr, true, 0));
  CRecordingEvent server;
  server.SetSendName(event_.c_str());
  CConfig* config = GetConfig();
  ASSERT_TRUE(server.InitializeEvent(config, true, false, nullptr, "Console"));
  ReleaseConfig(config);
  EXPECT_TRUE(EventSendAction("lock", nullptr, nullptr, "waited", nullptr, true, 3000));
  EXPECT_TRUE(EventSendAction("unlock", nullptr, nullptr, "background", nullptr, false, 3000));
  for (int i = 0; i < 200 && server.Count() < 2; ++i) usleep(10000);
  server.Unload();
  ASSERT_EQ(server.lists.size(), 2u);
  EXPECT_EQ(server.lists[0], "lock/waited");
  EXPECT_EQ(server.lists[1], "unlock/background");
}

}  // namespace

// The trace service: lines of several clients in one file (also from three
// processes), the receipt time, rotation at MaxSize, Enable and Disable,
// Copy only into a private trace folder after resolving the target, and
// the calls that are the service user's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/DirectClient.h"
#include "rpc/SerializeTrace.h"
#include "rpc/ServiceServerProcess.h"
#include "system/OsTestRoot.h"

namespace {

using CTraceClient = CDirectClient<CSerializeTrace>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SerializeTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<OsTestRoot>();
    folder_ = root_->Path("tmp");
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    path_ = folder_ + "/trace.txt";
  }
  void Start(const std::string& settings, const std::string& path) {
    client_.reset();
    server_.reset();
    config_ = std::make_unique<CConfig>();
    config_->OpenMemory(settings.c_str(), static_cast<u32>(settings.size()), true);
    server_ = std::make_unique<CSerializeTrace>();
    ASSERT_TRUE(server_->Initialize(config_.get(), true, true));
    server_->ReadTraceSettings(true, config_.get(), path.c_str());
    client_ = std::make_unique<CTraceClient>(server_.get());
    ASSERT_TRUE(client_->Initialize(config_.get(), false, true));
  }
  std::unique_ptr<OsTestRoot> root_;
  std::string folder_, path_;
  std::unique_ptr<CConfig> config_;
  std::unique_ptr<CSerializeTrace> server_;
  std::unique_ptr<CTraceClient> client_;
};

TEST_F(SerializeTraceTest, LinesOfClientsLandInOneFileWithTheReceiptTime) {
  Start("[Service Trace]\nFlushTimeout=20\nUpdateTime=1\n", path_);
  ASSERT_EQ(server_->GetTracePath(), path_);
  EXPECT_TRUE(server_->IsFlushRunning());
  bool active = false;
  ASSERT_EQ(client_->TraceActive(&active), 0u);
  EXPECT_TRUE(active);
  const std::string line = "00001234 99:99:99.999 first line\n";
  ASSERT_EQ(client_->TraceWrite(line.c_str()), 0u);
  CTraceClient second(server_.get());
  ASSERT_TRUE(second.Initialize(config_.get(), false, true));
  ASSERT_EQ(second.TraceWrite("00005678 99:99:99.999 second\n"), 0u);
  server_->Unload();  // writes what the flush thread left
  EXPECT_FALSE(server_->IsFlushRunning());
  const std::string text = ReadFile(path_);
  ASSERT_EQ(text.size(), line.size() + 29) << text;
  // Same length, the sender's time replaced by the time of receipt.
  EXPECT_EQ(text.substr(0, 9), "00001234 ");
  EXPECT_NE(text.substr(9, 12), "99:99:99.999");
  EXPECT_EQ(text[11], '.');
  EXPECT_EQ(text.substr(21, line.size() - 21), " first line\n");
  EXPECT_NE(text.find(" second\n"), std::string::npos);
}

TEST_F(SerializeTraceTest, TheFileRotatesAtMaxSizeAndIsCheckedOnceIn600Seconds) {
  {
    std::ofstream big(path_, std::ios::binary);
    big << std::string(2 * 1024 * 1024, 'x');
  }
  Start("[Service Trace]\nFlushTimeout=0\n[Trace]\nMaxSize=1\n", path_);
  EXPECT_EQ(server_->GetMaxSize(), 1024u * 1024);
  EXPECT_FALSE(server_->IsFlushRunning());
  ASSERT_EQ(client_->TraceWrite("a 1 rotates\n"), 0u);
  EXPECT_EQ(std::filesystem::file_size(path_ + ".bak"), 2u * 1024 * 1024 + 12);
  EXPECT_FALSE(std::filesystem::exists(path_));
  ASSERT_EQ(client_->TraceWrite("a 2 new file\n"), 0u);
  EXPECT_EQ(ReadFile(path_), "a 2 new file\n");
  // Large again, but not looked at again so soon.
  {
    std::ofstream big(path_, std::ios::binary | std::ios::app);
    big << std::string(2 * 1024 * 1024, 'y');
  }
  ASSERT_EQ(client_->TraceWrite("a 3 same file\n"), 0u);
  EXPECT_GT(std::filesystem::file_size(path_), 2u * 1024 * 1024);
}

TEST_F(SerializeTraceTest, EnableThenDisableDeletesTheFile) {
  Start("[Service Trace]\nFlushTimeout=0\n", "");
  bool active = true;
  ASSERT_EQ(client_->TraceActive(&active), 0u);
  EXPECT_FALSE(active);
  // Without a file the lines are dropped and still answered.
  EXPECT_EQ(client_->TraceWrite("x 0 dropped\n"), 0u);
  ASSERT_EQ(client_->TraceEnable(), 0u);
  const std::string path = server_->GetTracePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.rfind(root_->Path(""), 0), 0u) << path;
  ASSERT_EQ(client_->TraceWrite("x 1 kept\n"), 0u);
  EXPECT_EQ(ReadFile(path), "x 1 kept\n");
  ASSERT_EQ(client_->TraceDisable(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(server_->GetTracePath(), "");
  // A file outside a private trace folder is not taken.
  server_->ReadTraceSettings(true, config_.get(), (root_->Path("") + "/elsewhere.txt").c_str());
  EXPECT_EQ(server_->GetTracePath(), "");
}

TEST_F(SerializeTraceTest, CopyGoesOnlyIntoAPrivateFolderAfterResolvingTheTarget) {
  Start("[Service Trace]\nFlushTimeout=0\n", path_);
  ASSERT_EQ(client_->TraceWrite("c 1 line\n"), 0u);
  const std::string outside = root_->Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  // A folder named like a trace folder that leads elsewhere.
  const std::string link = root_->Path("link");
  ASSERT_EQ(mkdir(link.c_str(), 0700), 0);
  ASSERT_EQ(symlink(outside.c_str(), (link + "/tmp").c_str()), 0);
  // A target that is itself a link out of the folder.
  ASSERT_EQ(symlink((outside + "/victim.txt").c_str(), (folder_ + "/trap.txt").c_str()), 0);
  struct Case {
    std::string target;
    u32 result;
  } cases[] = {
      {folder_ + "/copy.txt", 0},         {outside + "/copy.txt", 6},
      {link + "/tmp/copy.txt", 6},        {folder_ + "/../outside/tmp/copy.txt", 6},
      {folder_ + "/trap.txt", 6},         {folder_ + "/copy.bin", 6},
      {folder_ + "/missing/copy.txt", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(client_->TraceCopy(c.target.c_str()), c.result) << c.target;
  EXPECT_EQ(ReadFile(folder_ + "/copy.txt"), "c 1 line\n");
  EXPECT_FALSE(std::filesystem::exists(outside + "/copy.txt"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/victim.txt"));
  // Another user neither switches, clears, copies nor stops; it writes.
  const CommunicationCaller other = UserCaller(40031);
  client_->caller = &other;
  EXPECT_EQ(client_->TraceCopy((folder_ + "/other.txt").c_str()), 5u);
  EXPECT_EQ(client_->TraceClear(), 5u);
  EXPECT_EQ(client_->TraceDisable(), 5u);
  EXPECT_EQ(client_->TraceEnable(), 5u);
  EXPECT_EQ(client_->TraceStop(), 5u);
  EXPECT_EQ(client_->TraceWrite("c 2 other\n"), 0u);
  client_->caller = nullptr;
  EXPECT_EQ(ReadFile(path_), "c 1 line\nc 2 other\n");
  ASSERT_EQ(client_->TraceClear(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SerializeTraceTest, ListensOnANetAddressAndKnowsItsLoopbackCaller) {
  const std::string port = std::to_string(41000 + getpid() % 2000);
  const std::string settings = "[Service Trace]\nFlushTimeout=0\n";
  CConfig config;
  config.OpenMemory(settings.c_str(), static_cast<u32>(settings.size()), true);
  CSerializeTrace server;
  ASSERT_TRUE(server.Listen(&config, ("127.0.0.1 " + port).c_str(), path_.c_str(), false));
  CSerializeTrace client;
  client.SetSendName(("net 127.0.0.1 " + port).c_str());
  ASSERT_TRUE(client.Initialize(&config, false, false));
  ASSERT_EQ(client.TraceWrite("n 1 over tcp\n"), 0u);
  bool active = false;
  ASSERT_EQ(client.TraceActive(&active), 0u);
  EXPECT_TRUE(active);
  EXPECT_EQ(ReadFile(path_), "n 1 over tcp\n");
  // The kernel names a loopback caller: this process's own user may clear.
  EXPECT_EQ(client.TraceClear(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path_));
  client.Unload();
  server.Unload();
}

TEST_F(SerializeTraceTest, TheLinesOfThreeProcessesLandInOneFile) {
  if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
  const std::string prefix = "Global\\vtrace" + std::to_string(getpid());
  const std::string connection = "mem TRACE-" + std::to_string(getpid());
  CServiceServerProcess server;
  ASSERT_TRUE(server.Start({"trace", connection, prefix, path_}));
  constexpr int kLines = 40;
  std::vector<std::thread> writers;
  std::vector<std::string> outputs(3);
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&, i] {
      outputs[i] = RunServiceProgram(
          {"write", connection, prefix, "proc" + std::to_string(i), std::to_string(kLines)});
    });
  for (std::thread& t : writers) t.join();
  for (const std::string& out : outputs) EXPECT_EQ(out, "ok " + std::to_string(kLines) + "\n");
  server.Stop();
  std::map<std::string, int> counts;
  std::istringstream lines(ReadFile(path_));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id, time, tag;
    words >> id >> time >> tag;
    counts[tag]++;
  }
  EXPECT_EQ(counts.size(), 3u);
  for (const auto& [tag, n] : counts) EXPECT_EQ(n, kLines) << tag;
  std::error_code error;
  const std::string mine = "vtrace" + std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
    if (entry.path().filename().string().find(mine) != std::string::npos)
      std::filesystem::remove(entry.path(), error);
}

}  // namespace

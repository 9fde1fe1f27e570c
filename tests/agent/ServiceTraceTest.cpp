// The trace service: the service host's Trace component starts the separate
// trace process, the lines of three processes land in its one file, and
// the monitor thread notices when the trace process was killed, starts it
// again and says so in its monitor file. The client side refuses lines for
// a while after a failure while forced calls may try again at once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/ServiceTrace.h"
#include "common/ServiceHostProcess.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "rpc/CommunicationMemory.h"
#include "rpc/ServiceServerProcess.h"
#include "system/OsProcess.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (generously) until the file holds the text n times.
bool WaitForText(const std::string& path, const std::string& text, size_t n = 1, int ms = 30000) {
  for (int waited = 0; waited < ms; waited += 50) {
    const std::string content = ReadText(path);
    size_t count = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++count;
    if (count >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ServiceTraceTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    const std::string id = std::to_string(getpid());
    prefix_ = "Global\\vstrace" + id;
    connection_ = "mem TRACE-T" + id;
    // The trace service writes only into a private trace folder.
    std::filesystem::create_directory(Path("tmp"));
    tracePath_ = Path("tmp/service-trace.txt");
  }
  void TearDown() override {
    const std::string mine = "vstrace" + std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
      if (entry.path().filename().string().find(mine) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    ConfigTestRoot::TearDown();
  }
  void Configure(const std::string& separate) {
    const std::string settings = "[Service]\nSharedPrefix=" + prefix_ + "\nMaxTransmitTime=3000\n" +
                                 ServiceHostSettings("Trace") + "[Service Trace]\nConnect=" + connection_ +
                                 "\nSeparateProcess=" + separate + "\nPath=" + tracePath_ + "\nFlushTimeout=20\n";
    Write(MainPath(), settings);
    Write(Path("Vemox/vemox.cfg"), settings);
    ClearPathCaches();
  }
  std::string MonitorFile() const {
    const passwd* self = getpwuid(geteuid());
    return root_.Path(std::string("users/") + (self ? self->pw_name : "") + "/tmp/vemox_trace_monitor.txt");
  }
  // The process id of the last line of the monitor file with the message.
  static u32 IdOf(const std::string& text, const std::string& message) {
    const size_t at = text.rfind(message + " (");
    return at == std::string::npos ? 0 : static_cast<u32>(std::strtoul(text.c_str() + at + message.size() + 2, nullptr, 10));
  }
  std::string Write(const std::string& tag, int lines) {
    return RunServiceProgram({"write", connection_, prefix_, tag, std::to_string(lines)});
  }
  using ConfigTestRoot::Write;

  std::string prefix_, connection_, tracePath_;
};

TEST_F(ServiceTraceTest, SeparateProcessServesThreeProcessesAndIsRestartedWhenKilled) {
  Configure("7");
  CServiceHostProcess host(VEMOX_HOST);
  ASSERT_TRUE(host.Start(30000)) << host.Output();
  const std::string monitor = MonitorFile();
  ASSERT_TRUE(WaitForText(monitor, "Monitor started")) << monitor;
  const u32 first = IdOf(ReadText(monitor), "Monitor started");
  ASSERT_NE(first, 0u);

  constexpr int kLines = 40;
  std::vector<std::thread> writers;
  std::vector<std::string> outputs(3);
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&, i] { outputs[i] = Write("proc" + std::to_string(i), kLines); });
  for (std::thread& t : writers) t.join();
  for (const std::string& out : outputs) EXPECT_EQ(out, "ok " + std::to_string(kLines) + "\n");
  ASSERT_TRUE(WaitForText(tracePath_, "proc2 " + std::to_string(kLines - 1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(WaitForText(monitor, "Service process dead")) << ReadText(monitor);
  ASSERT_TRUE(WaitForText(monitor, "Service restart success")) << ReadText(monitor);
  const u32 second = IdOf(ReadText(monitor), "Service restart success");
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(Write("after", 5), "ok 5\n") << "the new trace process serves";

  EXPECT_EQ(host.Stop(30000), 0) << host.Output();
  EXPECT_TRUE(WaitForText(monitor, "Monitor stopped")) << ReadText(monitor);
  for (int waited = 0; waited < 10000 && OsIsProcessRunning(second); waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(OsIsProcessRunning(second)) << "the stop call ends the trace process";

  std::map<std::string, int> counts;
  std::istringstream lines(ReadText(tracePath_));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string id, time, tag;
    words >> id >> time >> tag;
    counts[tag]++;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(counts["proc" + std::to_string(i)], kLines) << i;
  EXPECT_EQ(counts["after"], 5);
}

TEST_F(ServiceTraceTest, FailedClientRefusesLinesButForcedCallsTryAgain) {
  Configure("0");
  TraceServiceReset();
  // No trace service runs: the forced call fails, and lines are refused
  // from then on without trying.
  bool active = true;
  EXPECT_FALSE(TraceServiceActive(&active));
  EXPECT_FALSE(active);
  EXPECT_FALSE(TraceServiceWrite("00000001 00:00:00.000 refused\n"));
  EXPECT_EQ(GetTraceServiceClient(true, false), nullptr) << "no new client before the retry time";

  // A server of this process: the forced call connects at once.
  CServiceServerProcess server;
  ASSERT_TRUE(server.Start({"trace", connection_, prefix_, tracePath_}));
  EXPECT_TRUE(TraceServiceActive(&active));
  EXPECT_TRUE(active);
  EXPECT_TRUE(TraceServiceWrite("00000001 00:00:00.000 served\n"));
  server.Stop();
  EXPECT_TRUE(WaitForText(tracePath_, "served"));
  EXPECT_EQ(ReadText(tracePath_).find("refused"), std::string::npos);
  TraceServiceRelease();
  TraceServiceReset();
}

}  // namespace

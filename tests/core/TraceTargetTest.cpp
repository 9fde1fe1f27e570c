#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TraceTestSupport.h"
#include "core/ContextKey.h"
#include "core/GlobalLockTable.h"
#include "core/TraceTarget.h"

using trace_test::ReadLines;
using trace_test::ReadText;
using trace_test::TraceFixture;
using trace_test::WriteText;

namespace {

class TraceTargets : public TraceFixture {
 protected:
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

class MapSource : public CSettingsSource {
 public:
  std::map<std::string, std::string> texts;
  bool GetNumber(const char*, const char*, u32*) override { return false; }
  bool GetText(const char* section, const char* key, char* buffer, u32 size) override {
    auto it = texts.find(std::string(section) + "/" + key);
    if (it == texts.end() || it->second.size() >= size) return false;
    std::strcpy(buffer, it->second.c_str());
    return true;
  }
};

TEST(TraceFileNames, LogNamesEndInTxtOrLog) {
  struct Case {
    const char* name;
    bool log;
  } cases[] = {
      {"x.txt", true},      {"x.LOG", true}, {"/a/b.c/x.Txt", true}, {"C:\\t\\x.dat", false},
      {"x.txt.bak", false}, {"x", false},    {"/a.log/x", false},    {"", false},
      {nullptr, false},     {".log", true},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceIsLogFileName(c.name), c.log) << (c.name ? c.name : "(null)");
}

TEST_F(TraceTargets, PathTextsChooseTheTargets) {
  std::string file = Path("x.log");
  struct Case {
    std::string text;
    bool fileOn;
    std::string path;
  } cases[] = {
      {file, true, file},
      // The trace service is not reachable: only the file after the comma stays.
      {"server", false, ""},
      {"server 127.0.0.1|26948," + file, true, file},
      {"C:\\t\\x.dat", false, ""},
      {Path("x.txt.bak"), false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    TraceSetPath(c.text.c_str());
    EXPECT_EQ(TraceIsFileOn(), c.fileOn) << c.text;
    EXPECT_FALSE(TraceIsServiceOn()) << c.text;
    EXPECT_EQ(TraceGetPath(), c.path) << c.text;
  }
  // A text of 260 characters or more changes nothing.
  TraceSetPath(file.c_str());
  std::string tooLong = "/" + std::string(300, 'a') + ".log";
  TraceSetPath(tooLong.c_str());
  EXPECT_EQ(TraceGetPath(), file);
  TraceSetPath(nullptr);
  EXPECT_FALSE(TraceIsOn());
}

TEST_F(TraceTargets, PathMacrosAreExpanded) {
  setenv("VEMOX_TRACE_TEST_DIR", dir_.c_str(), 1);
  TraceSetPath("%VEMOX_TRACE_TEST_DIR%/x.log");
  unsetenv("VEMOX_TRACE_TEST_DIR");
  EXPECT_EQ(TraceGetPath(), Path("x.log"));
  EXPECT_TRUE(std::filesystem::exists(Path("x.log")));
}

TEST_F(TraceTargets, DataDumpsGoBesideTheTraceFile) {
  TraceSetPath(Path("x.log").c_str());
  const u8 bytes[] = {'a', 'b', 'c', 0, 1, 2};
  std::string dump = Path(std::string("~") + ContextGetKey() + ".txt");
  TraceDumpData("io-rcv1", bytes, sizeof bytes);
  EXPECT_FALSE(std::filesystem::exists(dump));  // diagnostic mode only
  SetDiagnosticMode(true);
  TraceDumpData("io-rcv1", bytes, sizeof bytes);
  std::string text = ReadText(dump);
  EXPECT_NE(text.find("<io-rcv1="), std::string::npos) << text;
  EXPECT_NE(text.find("YWJjAAEC"), std::string::npos) << text;
}

TEST_F(TraceTargets, SettingAPathWritesTheDateLine) {
  TraceSetPath(Path("x.log").c_str());
  std::vector<std::string> lines = ReadLines(Path("x.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] "), std::string::npos);
  EXPECT_NE(lines[0].find("Trace - Date "), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - Path("x.log").size() - 4), ", '" + Path("x.log") + "'");
}

TEST_F(TraceTargets, PrivateFolders) {
  std::filesystem::create_directory(Path("tmp"));
  std::filesystem::create_directory(Path("Temp"));
  std::filesystem::create_directory(Path(ContextGetKey()));
  std::filesystem::create_directory(Path("other"));
  EXPECT_TRUE(TraceIsPrivateFolder(Path("tmp/x.log").c_str()));
  EXPECT_TRUE(TraceIsPrivateFolder(Path("Temp/x.txt").c_str()));
  EXPECT_TRUE(TraceIsPrivateFolder(Path(std::string(ContextGetKey()) + "/x.txt").c_str()));
  EXPECT_FALSE(TraceIsPrivateFolder(Path("other/x.log").c_str()));
  EXPECT_FALSE(TraceIsPrivateFolder(Path("tmp/x.dat").c_str()));
  EXPECT_FALSE(TraceIsPrivateFolder(Path("missing/tmp/x.log").c_str()));
}

TEST_F(TraceTargets, RotationAtMaxSizeKeepsExactlyOneBackup) {
  std::string log = Path("x.log");
  std::string bak = log + ".bak";
  WriteText(bak, "older backup\n");
  std::string big(2 * 1048576 + 10, 'a');
  WriteText(log, big);
  TraceSetMaxSize(1);
  TraceSetPath(log.c_str());  // the date line finds the file too large
  TraceMessage("after the first rotation");
  EXPECT_EQ(std::filesystem::file_size(bak), big.size());
  std::vector<std::string> lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("after the first rotation"), std::string::npos);

  // Again: the new backup replaces the old one.
  std::string bigger(3 * 1048576, 'b');
  WriteText(log, bigger);
  TraceSetPath(log.c_str());
  TraceMessage("after the second rotation");
  EXPECT_EQ(std::filesystem::file_size(bak), bigger.size());
  EXPECT_EQ(Files(), (std::set<std::string>{"x.log", "x.log.bak"}));
  EXPECT_EQ(ReadLines(log).size(), 2u);

  // Within the limit nothing moves.
  TraceSetMaxSize(100);
  TraceMessage("small");
  EXPECT_EQ(std::filesystem::file_size(bak), bigger.size());
  EXPECT_EQ(ReadLines(log).size(), 3u);
}

TEST_F(TraceTargets, RotateWithDeleteRemovesBoth) {
  std::string log = Path("x.log");
  TraceSetPath(log.c_str());
  WriteText(log + ".bak", "b");
  TraceRotateFile(true);
  EXPECT_TRUE(Files().empty());
}

TEST_F(TraceTargets, FailedAppendsBlockUntilANewPathIsSet) {
  std::string log = Path("missing/x.log");
  TraceSetRedirectOptions(false, false, 3);
  TraceSetPath(log.c_str());  // the date line fails: 1
  for (int i = 0; i < 5; ++i) TraceMessage("lost %d", i);
  EXPECT_EQ(TraceGetWriteFailures(), 4u);  // beyond the limit nothing is tried
  std::filesystem::create_directory(Path("missing"));
  TraceMessage("still blocked");
  EXPECT_FALSE(std::filesystem::exists(log));
  TraceSetPath(log.c_str());
  TraceMessage("written again");
  EXPECT_EQ(TraceGetWriteFailures(), 0u);
  std::vector<std::string> lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("written again"), std::string::npos);
}

TEST_F(TraceTargets, RedirectAllWithoutAgentLosesTheLines) {
  std::string log = Path("x.log");
  // Everything goes to the desktop agent, which does not answer: lost.
  TraceSetRedirectOptions(true, true, 10);
  TraceSetPath(log.c_str());
  TraceMessage("to the agent");
  EXPECT_FALSE(std::filesystem::exists(log));
  TraceSetRedirectOptions(false, true, 10);
  TraceMessage("to the file");
  EXPECT_EQ(ReadLines(log).size(), 1u);
}

TEST_F(TraceTargets, FullQueueDropsTheNewestLines) {
  std::string log = Path("x.log");
  TraceSetPath(log.c_str());
  TraceSetCacheSize(2);
  // Holding the trace lock keeps the writer from taking the queue.
  ASSERT_TRUE(LockByIndex(kTraceLockIndex));
  TraceMessage("first");
  TraceMessage("second");
  TraceMessage("third");
  EXPECT_TRUE(TraceWriterRunning());
  UnlockByIndex(kTraceLockIndex);
  TraceSetPath(nullptr);  // waits for the writer
  EXPECT_FALSE(TraceWriterRunning());
  std::vector<std::string> lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Trace - Date"), std::string::npos);
  EXPECT_NE(lines[1].find("first"), std::string::npos);
  EXPECT_NE(lines[2].find("second"), std::string::npos);
}

TEST_F(TraceTargets, ReloadTakesTheUserPathFirstAndNoneDeletes) {
  std::string userLog = Path("user.log");
  std::string mainLog = Path("main.log");
  MapSource local, shared;
  shared.texts["Trace/Path"] = mainLog;
  TraceReloadPathFrom(nullptr, &shared);
  EXPECT_EQ(TraceGetPath(), mainLog);
  local.texts["Trace/Path"] = userLog;
  TraceReloadPathFrom(&local, &shared);
  EXPECT_EQ(TraceGetPath(), userLog);
  TraceReloadPathFrom(nullptr, nullptr);  // nothing known: unchanged
  EXPECT_EQ(TraceGetPath(), userLog);

  WriteText(userLog + ".bak", "old");
  local.texts["Trace/Path"] = "none";
  TraceReloadPathFrom(&local, &shared);
  EXPECT_FALSE(TraceIsFileOn());
  EXPECT_FALSE(std::filesystem::exists(userLog));
  EXPECT_FALSE(std::filesystem::exists(userLog + ".bak"));
  EXPECT_TRUE(std::filesystem::exists(mainLog));
}

TEST_F(TraceTargets, SettingsOfTheContextReachTheEngine) {
  ContextTraceSettings settings{};
  settings.hasUseCache = true;
  settings.useCache = 50;
  settings.hasCall = true;
  settings.call = 4;
  settings.useLocalTime = true;
  settings.blockWriteOnFailure = 10;
  std::strcpy(settings.path, Path("x.log").c_str());
  TraceApplySettings(settings);
  EXPECT_EQ(TraceGetCacheSize(), 50u);
  EXPECT_EQ(TraceGetCallMask(), 4u);
  EXPECT_TRUE(TraceIsFileOn());
  settings.hasCall = false;  // an absent key keeps the earlier value
  settings.path[0] = 0;
  TraceApplySettings(settings);
  EXPECT_EQ(TraceGetCallMask(), 4u);
  EXPECT_FALSE(TraceIsFileOn());
}

// Many threads at once: every line arrives whole, once, and in its
// thread's order.
void CheckThreadedFile(const std::string& path, u32 threads, u32 perThread) {
  std::regex shape(
      R"(\[(\d{8}):(\d{8})\] \d\d\.\d\d\.\d\d\.\d{3} (?:T(\d+) line (\d+) [x]{40}|CALL - T(\d+) (\d+) \.\.\. OK))");
  std::vector<std::string> lines = ReadLines(path);
  std::vector<int> next(threads, 0);
  u32 total = 0;
  for (const std::string& line : lines) {
    if (line.find("Trace - Date") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    u32 t = static_cast<u32>(std::stoul(m[3].matched ? m[3].str() : m[5].str()));
    int n = std::stoi(m[4].matched ? m[4].str() : m[6].str());
    ASSERT_LT(t, threads);
    EXPECT_EQ(n, next[t]) << line;
    next[t] = n + 1;
    ++total;
  }
  EXPECT_EQ(total, threads * perThread);
  for (u32 t = 0; t < threads; ++t) EXPECT_EQ(next[t], static_cast<int>(perThread)) << t;
}

void WriteFromThreads(u32 threads, u32 perThread) {
  std::vector<std::thread> workers;
  for (u32 t = 0; t < threads; ++t) {
    workers.emplace_back([t, perThread] {
      std::string pad(40, 'x');
      for (u32 i = 0; i < perThread; ++i) {
        if (i % 2 == 0) {
          TraceMessage("T%u line %u %s", t, i, pad.c_str());
        } else {
          std::string call = "T" + std::to_string(t) + " " + std::to_string(i);
          TraceCall(31, "CALL", call.c_str(), "OK");
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
}

TEST_F(TraceTargets, ThreadsWritingDirectlyLoseNothing) {
  std::string log = Path("x.log");
  TraceSetPath(log.c_str());
  WriteFromThreads(8, 1000);
  TraceSetPath(nullptr);
  CheckThreadedFile(log, 8, 1000);
}

TEST_F(TraceTargets, ThreadsWritingThroughTheQueueLoseNothing) {
  std::string log = Path("x.log");
  TraceSetPath(log.c_str());
  TraceSetCacheSize(100000);
  WriteFromThreads(8, 1000);
  TraceSetPath(nullptr);  // the rest of the queue reaches the file first
  EXPECT_FALSE(TraceWriterRunning());
  CheckThreadedFile(log, 8, 1000);
}

}  // namespace

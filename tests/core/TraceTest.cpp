#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TraceTestSupport.h"
#include "core/ContextKey.h"
#include "core/Trace.h"
#include "system/OsError.h"

using trace_test::Body;
using trace_test::Captured;
using trace_test::ReadLines;
using trace_test::TraceFixture;

namespace {

class TraceLines : public TraceFixture {};

std::string Id8(u32 value) {
  char id[9] = {};
  TraceFormatId(value, id);
  return id;
}

TEST(TraceFormat, IdsAndNumbersHaveFixedWidth) {
  struct Case {
    u32 value;
    const char* text;
  } cases[] = {
      {0, "00000000"},         {4660, "00004660"},       {99999999, "99999999"},
      {100000000, "05F5E100"}, {0xFFFFFFFF, "FFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Id8(c.value), c.text) << c.value;

  char digits[4] = {'x', 'x', 'x', 'x'};
  TraceFormatNumber(7, digits, 3);
  EXPECT_EQ(std::string(digits, 4), "007x");  // exactly three characters, no terminator
  TraceFormatNumber(12345, digits, 2);
  EXPECT_EQ(std::string(digits, 2), "45");
}

TEST(TraceFormat, StrFormatIsBoundedAndTerminated) {
  char buffer[8];
  EXPECT_EQ(StrFormat(buffer, sizeof buffer, "%s-%u", "abcdef", 42u), 7);
  EXPECT_STREQ(buffer, "abcdef-");
  EXPECT_EQ(StrFormat(buffer, sizeof buffer, "%u", 5u), 1);
  EXPECT_STREQ(buffer, "5");
  EXPECT_EQ(StrFormat(buffer, 0, "%u", 5u), -1);
  EXPECT_EQ(StrFormat(nullptr, 8, "%u", 5u), -1);
}

TEST_F(TraceLines, TimeFormsFollowTheOptions) {
  std::regex plain(R"(\d\d\.\d\d\.\d\d\.\d\d\d)");
  std::regex dated(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)");
  char text[32] = {};

  TraceSetTimeOptions(true, false, false);
  ASSERT_EQ(TraceFormatTime(text, sizeof text, false), 12u);
  EXPECT_TRUE(std::regex_match(std::string(text, 12), plain)) << text;
  EXPECT_EQ(TraceFormatTime(text, 11, false), 0u);

  TraceSetTimeOptions(true, true, false);
  ASSERT_EQ(TraceFormatTime(text, sizeof text, false), 23u);
  EXPECT_TRUE(std::regex_match(std::string(text, 23), dated)) << text;
  EXPECT_EQ(TraceFormatTime(text, 22, false), 0u);
  u32 date = 0;
  TraceGetTime(&date);
  EXPECT_EQ(date >> 28, 2u);  // BCD year 2xxx

  // The date needs wall-clock time: relative times carry none.
  TraceSetTimeOptions(false, true, false);
  ASSERT_EQ(TraceFormatTime(text, sizeof text, false), 12u);
  EXPECT_TRUE(std::regex_match(std::string(text, 12), plain)) << text;
  EXPECT_LT(TraceGetTime(&date), 60000u);  // measured from the first relative request
  EXPECT_EQ(date, 0u);
}

TEST_F(TraceLines, PrefixCarriesIdsTagAndTime) {
  char prefix[128];
  u32 n = TraceFormatPrefix(prefix, sizeof prefix);
  std::string expected = "[" + Id8(static_cast<u32>(getpid())) + ":" + Id8(static_cast<u32>(gettid())) + "] ";
  ASSERT_EQ(n, 33u);
  EXPECT_EQ(std::string(prefix, 20), expected);
  EXPECT_EQ(prefix[32], ' ');

  // Too small a buffer gets no prefix at all.
  EXPECT_EQ(TraceFormatPrefix(prefix, 44), 0u);
  EXPECT_STREQ(prefix, "");

  // The tag: the program's name without extension, dotted to 20.
  TraceSetTimeOptions(true, true, true);
  n = TraceFormatPrefix(prefix, sizeof prefix);
  std::string text(prefix, n);
  EXPECT_EQ(std::strlen(TraceGetProcessTag()), 20u);
  EXPECT_EQ(text.substr(18, 22), ":" + std::string(TraceGetProcessTag()) + "]");
  EXPECT_EQ(std::string(TraceGetProcessTag()).substr(0, 10), "test_core.");
  EXPECT_EQ(n, 1 + 8 + 1 + 8 + 21 + 2 + 23 + 1u);
}

TEST_F(TraceLines, OwnHostProgramIsTaggedWithKeyAndAccount) {
  ProcessContext* ctx = ContextGet();
  char saved[sizeof ctx->hostProgramName];
  std::memcpy(saved, ctx->hostProgramName, sizeof saved);
  std::strcpy(ctx->hostProgramName, "test_core");  // this program plays the host
  TraceSetTimeOptions(true, false, true);
  std::string expected = std::string(ContextGetKey()) + (geteuid() == 0 ? "@system" : "@user");
  expected.resize(20, '.');
  EXPECT_STREQ(TraceGetProcessTag(), expected.c_str());
  std::memcpy(ctx->hostProgramName, saved, sizeof saved);
}

TEST_F(TraceLines, ArgumentsAreCollectedAsTheFormatSays) {
  CaptureOnly();
  const char* volatile none = nullptr;  // unknown to the compiler
  TraceMessage("%s and %s", "a", none);
  TraceMessage("[%-5s]", none);
  TraceMessage("%.*s|%*d|%%|%5.2f", 3, "abcdef", 4, 7, 3.14159);
  TraceMessage("%llu %lx %c %zu %hhu", 123456789012ull, 0xBEEFul, 'q', static_cast<size_t>(9),
               static_cast<unsigned char>(255));
  TraceMessage("%u %u %u %u %u %u %u %u %u %u", 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u);
  TraceMessage("%u %u %u %u %u %u %u %u %u %u %u", 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u);
  TraceMessage("%.*s %.*s %.*s %.*s %.*s %u", 1, "a", 1, "b", 1, "c", 1, "d", 1, "e", 1u);
  std::vector<std::string> lines = Captured::Take();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(Body(lines[0]), "a and [null]");
  EXPECT_EQ(Body(lines[1]).find("[null]"), std::string::npos);  // only a plain %s is replaced
  EXPECT_EQ(Body(lines[2]), "abc|   7|%| 3.14");
  EXPECT_EQ(Body(lines[3]), "123456789012 beef q 9 255");
  EXPECT_EQ(Body(lines[4]), "1 2 3 4 5 6 7 8 9 10");
  EXPECT_EQ(Body(lines[5]), "INTERNAL PROBLEM, TOO MANY ARGUMENTS");
  EXPECT_EQ(Body(lines[6]), "INTERNAL PROBLEM, TOO MANY ARGUMENTS");  // each "*" takes a value
}

TEST_F(TraceLines, MessagesKeepLastErrorAndStopWhenCallMaskIsSet) {
  CaptureOnly();
  OsSetLastError(1234);
  TraceMessage("one");
  EXPECT_EQ(OsGetLastError(), 1234u);
  EXPECT_TRUE(TraceIsMessageOn());

  TraceSetCallMask(2);
  EXPECT_FALSE(TraceIsMessageOn());
  TraceMessage("two");
  TraceSetCallMask(0);
  TraceSetCallback(nullptr);
  EXPECT_FALSE(TraceIsOn());
  TraceMessage("three");
  std::vector<std::string> lines = Captured::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Body(lines[0]), "one");
}

TEST_F(TraceLines, LongTextIsCutToTheLineSize) {
  TraceSetPath(Path("x.log").c_str());
  std::string huge(kTraceLineSize * 2, 'z');
  TraceMessage("%s", huge.c_str());
  std::vector<std::string> lines = ReadLines(Path("x.log"));
  ASSERT_EQ(lines.size(), 2u);  // the date line, then the cut message
  EXPECT_EQ(lines[1].size() + 1, kTraceLineSize - 1u);
  EXPECT_EQ(lines[1].back(), 'z');
}

void Reentering(const char* text, u32 length) {
  Captured::Callback(text, length);
  TraceMessage("nested");  // reached from inside a write: dropped
}

TEST_F(TraceLines, NestedMessagesFromTheWriteAreDropped) {
  TraceSetCallback(&Reentering);
  TraceMessage("outer");
  TraceSetCallback(nullptr);
  std::vector<std::string> lines = Captured::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Body(lines[0]), "outer");
}

TEST_F(TraceLines, HexDumpsOnlyInDiagnosticMode) {
  CaptureOnly();
  std::vector<u8> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i);
  TraceHex("APDU", bytes.data(), 2);
  EXPECT_TRUE(Captured::Take().empty());

  SetDiagnosticMode(true);
  TraceHex("APDU", bytes.data(), 2);
  TraceHex("Data", bytes.data(), 300);
  TraceHex("Empty", bytes.data(), 0);
  TraceHex("Null", nullptr, 4);
  std::vector<std::string> lines = Captured::Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Body(lines[0]), "APDU 0x0001");
  std::string dump = Body(lines[1]);
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t feed = dump.find('\n', at);
    parts.push_back(dump.substr(at, feed == std::string::npos ? std::string::npos : feed - at));
    if (feed == std::string::npos) break;
    at = feed + 1;
  }
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "Data");
  EXPECT_EQ(parts[1].size(), 256u);
  EXPECT_EQ(parts[2].size(), 256u);
  EXPECT_EQ(parts[3].size(), 88u);
  EXPECT_EQ(parts[1].substr(0, 8), "00010203");
  EXPECT_EQ(parts[3].substr(parts[3].size() - 4), "2A2B");
}

TEST_F(TraceLines, HugeHexDumpIsCutWithDots) {
  CaptureOnly();
  SetDiagnosticMode(true);
  std::vector<u8> bytes(100000, 0xAB);
  TraceHex("Big", bytes.data(), static_cast<u32>(bytes.size()));
  std::vector<std::string> lines = Captured::Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "...");
  EXPECT_EQ(Body(lines[0]).size(), kTraceLineSize - 64u);
}

TEST_F(TraceLines, EventsFollowBitZeroOfTheMask) {
  CaptureOnly();
  TraceEvent("Insert", "Reader 1", nullptr);
  TraceEvent("Remove", "Reader 1", "card gone");
  TraceSetCallMask(2);
  TraceEvent("Hidden", "x", nullptr);
  TraceSetCallMask(3);
  TraceEvent("Shown", "y", nullptr);
  std::vector<std::string> lines = Captured::Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Body(lines[0]), "Event - Insert 'Reader 1'");
  EXPECT_EQ(Body(lines[1]), "Event - Remove 'Reader 1' ... card gone");
  EXPECT_EQ(Body(lines[2]), "Event - Shown 'y'");
}

TEST_F(TraceLines, BannerIsABoxOfFiveLines) {
  CaptureOnly();
  TraceBanner("Load", "EXCEPTION: External thrown 'x'");
  std::vector<std::string> lines = Captured::Take();
  ASSERT_EQ(lines.size(), 5u);
  std::string rule = "Load - |" + std::string(80, '=');
  EXPECT_EQ(Body(lines[0]), rule);
  EXPECT_EQ(Body(lines[1]), "Load - |");
  EXPECT_EQ(Body(lines[2]), "Load - |    EXCEPTION: External thrown 'x'");
  EXPECT_EQ(Body(lines[3]), "Load - |");
  EXPECT_EQ(Body(lines[4]), rule);
}

TEST_F(TraceLines, EmergencyLinesStopAfterTen) {
  std::string path = Path("x.log");
  // The count is per process and never resets: a child process of its own.
  EXPECT_EXIT(
      {
        TraceSetPath(path.c_str());
        for (u32 i = 0; i < 12; ++i) TraceEmergency("DEAD-LOCK", i, 0xFFFFFFFF, 1, 14);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 11u);  // the date line and ten emergencies
  EXPECT_NE(lines[1].find("] "), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 45), "DEAD-LOCK 00000000 FFFFFFFF 00000001 00000014");
  EXPECT_EQ(lines[10].substr(lines[10].size() - 45), "DEAD-LOCK 00000009 FFFFFFFF 00000001 00000014");
}

TEST_F(TraceLines, StartupBannerOnceAndUnloadedAfterIt) {
  ProcessContext* ctx = ContextGet();
  CaptureOnly();
  std::strcpy(ctx->installSpecial, "SP1");
  std::strcpy(ctx->installPackage, "pkg");
  std::strcpy(ctx->installTime, "2024-01-31");
  ctx->bannerPrinted = false;
  TraceStartup(false);
  TraceStartup(false);
  TraceStartup(true);
  TracePrintUnloaded();
  ctx->installSpecial[0] = ctx->installPackage[0] = ctx->installTime[0] = 0;
  std::vector<std::string> lines = Captured::Take();
  ASSERT_EQ(lines.size(), 3u);
  char program[kMaxPath];
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  ASSERT_GT(n, 0);
  program[n] = 0;
  std::string head = "Application '" + std::string(program) + "'";
  EXPECT_EQ(Body(lines[0]), head + ", version 1.4.0.35:0 SP1, package 'pkg', time '2024-01-31'");
  EXPECT_EQ(Body(lines[1]), Body(lines[0]));
  EXPECT_EQ(Body(lines[2]), head + " unloaded");
}

// The start-up line of a real process: this program run again with the
// arguments, playing the library's host program or another program, in
// diagnostic mode; the child prints the line it traced.
constexpr char kStartupChild[] = "VEMOX_STARTUP_CHILD";
constexpr char kStartupTest[] = "--gtest_filter=TraceLines.StartupLineShowsNoSecret";

std::string StartupLineOf(const std::vector<std::string>& arguments, bool own) {
  std::vector<std::string> words = {"/proc/self/exe", kStartupTest};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setenv(kStartupChild, own ? "own" : "other", 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t at = text.find("LINE:");
  if (at == std::string::npos) return "no line in: " + text;
  return text.substr(at + 5, text.find('\n', at) - at - 5);
}

TEST_F(TraceLines, StartupLineShowsNoSecret) {
  if (const char* role = std::getenv(kStartupChild)) {
    ProcessContext* ctx = ContextGet();
    // The host program's name makes this program one of the library's own.
    std::strcpy(ctx->hostProgramName, std::string(role) == "own" ? "test_core" : "vemox");
    SetDiagnosticMode(true);
    CaptureOnly();
    TraceStartup(true);
    for (const std::string& line : Captured::Take()) {
      const std::string body = Body(line);
      if (body.rfind("Startup - ", 0) == 0) std::printf("LINE:%s\n", body.substr(10).c_str());
    }
    std::fflush(stdout);
    return;
  }
  struct Case {
    std::vector<std::string> arguments;
    const char* secret;
    bool own;  // the library's program: options masked, the rest shown
  } cases[] = {
      {{"-token", "import", "-pin", "Qz4711"}, "Qz4711", true},
      {{"-x", "-password", "a Qz4712 b", "-y"}, "Qz4712", true},
      {{"--change-pin", "--new-pin", "Qz4713"}, "Qz4713", true},
      {{"--pin=Qz4714", "-label", "x"}, "Qz4714", true},
      {{"-password=Qz4715"}, "Qz4715", true},
      {{"--pin=a Qz4716"}, "Qz4716", true},
      {{"-sokey", "Qz4717", "-keyid", "5"}, "Qz4717", true},
      // Another program's options are not the library's to know.
      {{"--login", "-p", "Qz4721", "--sign"}, "Qz4721", false},
      {{"--change-pin", "--new-pin", "Qz4722"}, "Qz4722", false},
      {{"--pin=Qz4723"}, "Qz4723", false},
      {{"-password=Qz4724"}, "Qz4724", false},
      {{"login", "Qz4725"}, "Qz4725", false},
  };
  for (const Case& c : cases) {
    const std::string line = StartupLineOf(c.arguments, c.own);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find(c.secret), std::string::npos);
    if (c.own) {
      EXPECT_NE(line.find(kStartupTest), std::string::npos) << "the rest of the line is shown";
      EXPECT_NE(line.find("********"), std::string::npos);
    } else {
      EXPECT_EQ(line, "test_core (" + std::to_string(c.arguments.size() + 1) + " arguments)");
    }
  }
}

TEST_F(TraceLines, StdoutMarkerPrintsWholeLines) {
  TraceSetCallback(TraceStdoutMarker());
  EXPECT_EQ(TraceGetCallback(), TraceStdoutMarker());
  testing::internal::CaptureStdout();
  TraceMessage("to stdout %u", 7u);
  std::string out = testing::internal::GetCapturedStdout();
  TraceSetCallback(nullptr);
  ASSERT_GT(out.size(), 33u);
  EXPECT_EQ(out[0], '[');
  EXPECT_EQ(out.substr(33), "to stdout 7\n");
}

TEST(TraceNoContext, NothingHappensWithoutAContext) {
  EXPECT_EXIT(
      {
        if (ProcessContext* ctx = ContextGet()) {
          ctx->settings.clearGlobalObjectAtShutdown = true;
          ContextRelease();
        }
        TraceSetCallback(&Captured::Callback);
        TraceMessage("x");
        TraceEvent("a", "b", nullptr);
        TraceStartup(true);
        bool quiet = !TraceIsOn() && !TraceIsMessageOn() && Captured::Take().empty();
        std::exit(quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

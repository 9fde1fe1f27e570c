// The self-test tool's driver without a token: statuses, selections, the
// elapsed time and rate, the grid and summary file of the report, the
// cancel key and the menu's answers, keys fed through standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "admin/ConsoleKeys.h"
#include "admin/TestTool.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TestToolRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vemox-testtool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    TestToolSetRoot(root_.c_str());
  }
  void TearDown() override {
    TestToolSetRoot("");
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string root_;
};

TEST(TestTool, StatusNamesAndSelections) {
  const struct {
    char status;
    const char* name;
  } kNames[] = {{'#', "START"},       {'?', "INITIAL"}, {'0', "SUCCESS"},    {'1', "FAILED"},
                {'-', "UNSUPPORTED"}, {'_', "SKIPPED"}, {'2', "BAD CONFIG"}, {'3', "BAD ACCESS"},
                {'X', "CANCEL"},      {'7', "UNKNOWN"}};
  for (const auto& c : kNames) EXPECT_STREQ(TestToolStatusName(c.status), c.name) << c.status;
  const struct {
    const char* text;
    u32 mask;
  } kSelections[] = {{"all", 0x3FFFFE},
                     {"all card", 0x15F83E},
                     {"all soft", 0x2A07C0},
                     {"all pkcs11", 0x3F0000},
                     {"all csp", 0xFFFE},
                     {"ALL PKCS11", 0x3F0000},
                     {"pkcs11 sign soft", 0x80000},
                     {"csp application md", 0x8000},
                     {"0x2", 0x2},
                     {"0x2A0000", 0x2A0000},
                     {"pkcs11", 0},
                     {"", 0}};
  for (const auto& c : kSelections) EXPECT_EQ(TestToolParseSelection(c.text), c.mask) << c.text;
}

TEST(TestTool, ElapsedTimeAndRate) {
  const struct {
    u32 ms;
    const char* text;
  } kTimes[] = {{3725400, " 1 hours 2 minutes 5 seconds"},
                {59499, " 59 seconds"},
                {59500, " 1 minutes 0 seconds"},
                {3600000, " 1 hours 0 minutes 0 seconds"},
                {0, " 0 seconds"}};
  for (const auto& c : kTimes) {
    char text[96];
    TestToolFormatElapsed(c.ms, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.ms;
  }
  EXPECT_EQ(TestToolSuccessRate(3, 1), 75u);
  EXPECT_EQ(TestToolSuccessRate(0, 4), 0u);
  EXPECT_EQ(TestToolSuccessRate(0, 0), 0u);
  EXPECT_EQ(TestToolSuccessRate(2, 0), 100u);
}

// One paragraph per family, a group per label 1, wrapped after 64
// characters; '?' counts as nothing. (The summary and trace files, which
// want the library's context, are checked by the tmux test.)
TEST_F(TestToolRoot, ReportGridCountersAndSummary) {
  ConsoleKeys keys("");
  TestToolResetState(true);
  EXPECT_FALSE(TestToolReport(16, "Family", "a", "x", '?'));
  EXPECT_FALSE(TestToolReport(16, "Family", "a", "x", '#'));
  EXPECT_FALSE(TestToolReport(16, "Family", "a", "x", '0'));
  EXPECT_FALSE(TestToolReport(16, "Family", "a", "y", '1'));
  EXPECT_FALSE(TestToolReport(16, "Family", "b", "x", '-'));
  EXPECT_FALSE(TestToolReport(17, "Other", "c", "x", '_'));
  EXPECT_FALSE(TestToolReport(17, "Other", "c", "y", 'X'));
  EXPECT_FALSE(TestToolReport(17, "Other", "c", "z", '2'));
  for (int i = 0; i < 70; ++i) TestToolReport(18, "Long", ("d" + std::to_string(i)).c_str(), "x", '0');
  // Too long a label stops the family and shows nothing.
  const std::string tooLong(64, 'l');
  EXPECT_TRUE(TestToolReport(18, "Long", tooLong.c_str(), "x", '0'));
  EXPECT_TRUE(TestToolReport(18, nullptr, "d", "x", '0'));
  const std::string output = keys.Output();
  EXPECT_EQ(output.substr(0, 20), "\n\n   ?01 -\n\n   _X2\n\n");
  std::string groups = "\n\n   0";
  for (int i = 1; i < 32; ++i) groups += " 0";
  EXPECT_NE(output.find(groups + "\n   0 0"), std::string::npos) << output;
  const TestToolCounters counters = TestToolGetCounters();
  EXPECT_EQ(counters.success, 71u);
  EXPECT_EQ(counters.failed, 3u);  // '1', 'X' and '2'
  EXPECT_EQ(counters.unsupported, 1u);
  EXPECT_EQ(counters.skipped, 1u);
}

// 'Q' or 'X' waiting at the console cancels; other keys are passed over,
// and the flag stays until the next run.
TEST_F(TestToolRoot, CancelKeys) {
  for (const char* waiting : {"Q", "abX", "X"}) {
    ConsoleKeys keys(waiting);
    TestToolResetState(true);
    EXPECT_TRUE(TestToolReport(16, "Family", "a", "x", '0')) << waiting;
    EXPECT_TRUE(TestToolIsCancelled());
    keys.Output();
  }
  ConsoleKeys keys("q");
  TestToolResetState(true);
  EXPECT_FALSE(TestToolReport(16, "Family", "a", "x", '0'));
  EXPECT_FALSE(TestToolIsCancelled());
  keys.Output();
}

// Keys typed before the menu are not taken as an answer; an unknown
// "-test" name shows the menu; a cancelled or ended entry ends the tool.
// (The answers 27, a letter and 0 are typed in the tmux test.)
TEST_F(TestToolRoot, MenuIgnoresWaitingKeys) {
  for (const char* options : {"", " -test bogus", " -test \"all nothing\""}) {
    ConsoleKeys keys("4\r");
    EXPECT_EQ(TestToolCommand((std::string(options) + " -root " + root_).c_str()), 0u) << options;
    const std::string output = keys.Output();
    EXPECT_NE(output.find(" Test Tool "), std::string::npos);
    EXPECT_NE(output.find("   [26] csp application md   - Application with CSP (using MD)\n"),
              std::string::npos);
    EXPECT_EQ(Count(output, " Select: "), 1u) << output;
    EXPECT_EQ(output.find(" Status:"), std::string::npos) << output;
  }
}

}  // namespace

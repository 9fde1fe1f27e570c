#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "core/ConfigTestRoot.h"
#include "core/HelperText.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"

namespace {

TEST(HelperTextResult, OkOrTheLastErrorText) {
  ContextEnsure(false);
  EXPECT_STREQ(HelperResultText(true), "OK");
  OsSetLastError(5);
  const char* text = HelperResultText(false);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).rfind("ERROR_ACCESS_DENIED", 0), 0u) << text;
}

TEST(HelperTextTime, MillisecondsCrossOneMidnight) {
  EXPECT_EQ(MillisecondsBetween(86399900, 100), 200u);
  EXPECT_EQ(MillisecondsBetween(100, 300), 200u);
  EXPECT_EQ(MillisecondsBetween(5, 5), 0u);
  ContextEnsure(false);
  u32 stamp = MillisecondsSince(0);
  EXPECT_LT(stamp, 86400000u);
  EXPECT_LT(MillisecondsSince(stamp == 0 ? 1 : stamp), 86400000u);
}

TEST(HelperTextTime, GeneralizedTimeAndHttpDate) {
  ContextEnsure(false);
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_FALSE(HelperFormatGeneralizedTime(0, buffer, 15));
  EXPECT_EQ(buffer[0], 0);
  ASSERT_TRUE(HelperFormatGeneralizedTime(0, buffer, 16));
  EXPECT_TRUE(std::regex_match(buffer, std::regex(R"(\d{14}Z)"))) << buffer;
  // The offset moves the time: parse both back and compare.
  char later[16];
  ASSERT_TRUE(HelperFormatGeneralizedTime(86400, later, sizeof later));
  i64 difference = HelperParseTimeN(later, 15) - HelperParseTimeN(buffer, 15);
  EXPECT_GE(difference, 86400);
  EXPECT_LE(difference, 86402);

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_FALSE(HelperFormatHttpDate(buffer, 29));
  EXPECT_EQ(buffer[0], 0);
  ASSERT_TRUE(HelperFormatHttpDate(buffer, 30));
  EXPECT_TRUE(std::regex_match(
      buffer,
      std::regex(
          R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << buffer;

  i64 now = 0;
  const i64 returned = HelperGetTime(&now);
  EXPECT_EQ(returned, now);
  EXPECT_GT(now, 1600000000);
}

TEST(HelperTextTime, ParseTimeOfAnUnterminatedText) {
  ContextEnsure(false);
  const char text[] = "20240131123456Zjunk";
  EXPECT_EQ(HelperParseTimeN(text, 15), 1706704496);
  EXPECT_EQ(HelperParseTimeN("garbage", 7), 0);
  EXPECT_EQ(HelperParseTimeN(text, 0), 0);
  EXPECT_EQ(HelperParseTimeN(nullptr, 5), 0);
}

TEST(HelperTextVersion, DottedAndPackedForms) {
  struct Case {
    u32 parts;
    bool dotted;
    const char* text;  // null: fails
  } cases[] = {
      {4, true, "1.4.0.35"}, {3, true, "1.4"},   {2, true, "1.4"}, {1, true, "1"},     {4, false, "01040035"},
      {3, false, "0104"},    {2, false, "0104"}, {1, false, "01"}, {5, true, nullptr}, {0, false, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[16] = "unchanged";
    bool ok = HelperFormatVersion(c.parts, c.dotted, buffer, sizeof buffer);
    EXPECT_EQ(ok, c.text != nullptr) << c.parts << c.dotted;
    if (c.text) {
      EXPECT_STREQ(buffer, c.text) << c.parts << c.dotted;
    }
  }
  char small[8];
  EXPECT_FALSE(HelperFormatVersion(4, true, small, sizeof small));  // 8 characters need 9 bytes
  char exact[9];
  EXPECT_TRUE(HelperFormatVersion(4, true, exact, sizeof exact));
}

TEST(HelperTextSystemInfo, RecordOfThisMachineParsesBack) {
  ContextEnsure(false);
  char* record = HelperGetSystemInfo();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::count(record, record + std::strlen(record), ';'), 5);
  char* fields[6];
  ASSERT_TRUE(
      HelperParseSystemInfo(record, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5]));
  EXPECT_STREQ(fields[0], "Unknown");
  EXPECT_STREQ(fields[4], "1.4.0.35");
  char user[256];
  if (OsGetUserName(user, sizeof user)) {
    EXPECT_STREQ(fields[3], user);
  }
  EXPECT_EQ(fields[5], nullptr);  // no engine in this build
  std::free(record);

  char tiny[8];
  EXPECT_FALSE(HelperBuildSystemInfo(tiny, sizeof tiny));
  EXPECT_EQ(tiny[0], 0);
}

TEST(HelperTextSystemInfo, ParsingNeedsExactlySixFields) {
  struct Case {
    const char* record;
    bool ok;
  } cases[] = {
      {"a;b;c;d;e;f", true}, {"a;b;c;d;e", false}, {"a;b;c;d;e;f;g", false}, {";;;;;", true}, {"", false},
  };
  for (const Case& c : cases) {
    std::string copy = c.record;
    char* f[6];
    EXPECT_EQ(HelperParseSystemInfo(copy.data(), &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]), c.ok) << c.record;
  }
  EXPECT_FALSE(HelperParseSystemInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

  std::string record = "Linux%3Bx;00%3A11;host;a+b;1.4.0.35;";
  char *platform, *id, *computer, *user, *version, *engine;
  ASSERT_TRUE(HelperParseSystemInfo(record.data(), &platform, &id, &computer, &user, &version, &engine));
  EXPECT_STREQ(platform, "Linux;x");
  EXPECT_STREQ(id, "00:11");
  EXPECT_STREQ(user, "a+b");  // "+" stays
  EXPECT_EQ(engine, nullptr);
  // Out pointers may be left out.
  std::string again = "a;b;c;d;e;f";
  EXPECT_TRUE(HelperParseSystemInfo(again.data(), nullptr, nullptr, nullptr, nullptr, nullptr, &engine));
  EXPECT_STREQ(engine, "f");
}

class HelperTextDeviceId : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    saved_ = ctx_->deviceId;
    ctx_->deviceId = nullptr;
  }
  void TearDown() override {
    std::free(ctx_->deviceId);
    ctx_->deviceId = saved_;
    ConfigTestRoot::TearDown();
  }
  void Forget() {
    std::free(ctx_->deviceId);
    ctx_->deviceId = nullptr;
  }

 private:
  char* saved_ = nullptr;
};

TEST_F(HelperTextDeviceId, CreatedOnceWrittenAndReadBack) {
  Write(MainPath(), "[General]\n");
  char* id = HelperGetDeviceId(true);
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Za-z]{32}"))) << id;
  char* again = HelperGetDeviceId(false);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again, id);
  EXPECT_NE(Read(MainPath()).find(std::string("Default=") + id), std::string::npos);
  // A new process reads the same identifier from the configuration.
  Forget();
  char* read = HelperGetDeviceId(true);
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read, id);
  EXPECT_FALSE(HelperSetDeviceId("other"));
  char* kept = HelperGetDeviceId(true);
  EXPECT_STREQ(kept, id);
  for (char* p : {id, again, read, kept}) std::free(p);
}

TEST_F(HelperTextDeviceId, FirstCallWithoutCreateDecidesForTheProcess) {
  Write(MainPath(), "[DeviceID]\nDefault=0123456789abcdefABCDEF0123456789\n");
  EXPECT_EQ(HelperGetDeviceId(false), nullptr);
  EXPECT_EQ(HelperGetDeviceId(true), nullptr);  // "-" is kept
  Forget();
  char* id = HelperGetDeviceId(true);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "0123456789abcdefABCDEF0123456789");
  std::free(id);
}

}  // namespace

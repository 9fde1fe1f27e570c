#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "system/OsTime.h"

namespace {

constexpr i64 kJan31Noon = 1706702400;   // 2024-01-31 12:00:00Z
constexpr i64 kJul15Noon = 1721044800;   // 2024-07-15 12:00:00Z
constexpr i64 kSpringLast = 1711846799;  // 2024-03-31 00:59:59Z, the last CET second
constexpr i64 kAutumnLast = 1729990799;  // 2024-10-27 00:59:59Z, the last CEST second
constexpr i64 kMar5At0704 = 1709622240;  // 2024-03-05 07:04:00Z

// Sets the process time zone for the scope and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

// The zones under test: the named zone and the same rules written out, so
// the tests also hold where the zone database is missing.
const char* const kStockholmZones[] = {"Europe/Stockholm", "CET-1CEST,M3.5.0,M10.5.0/3"};

// C time locale and no custom format, restored afterwards.
class OsTimeText : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ctx_ = ContextGet();
    ASSERT_NE(ctx_, nullptr);
    std::memcpy(savedFormat_, ctx_->timeFormat, sizeof savedFormat_);
    ctx_->timeFormat[0] = 0;
    const char* locale = std::setlocale(LC_TIME, nullptr);
    savedLocale_ = locale ? locale : "C";
    std::setlocale(LC_TIME, "C");
  }
  void TearDown() override {
    std::memcpy(ctx_->timeFormat, savedFormat_, sizeof savedFormat_);
    std::setlocale(LC_TIME, savedLocale_.c_str());
  }
  void SetCustom(const char* format) { std::strcpy(ctx_->timeFormat, format); }

  ProcessContext* ctx_ = nullptr;
  char savedFormat_[sizeof ProcessContext::timeFormat];
  std::string savedLocale_;
};

TEST(OsTimeParse, AcceptedFormsGiveTheUtcInstant) {
  struct Case {
    const char* text;
    i64 value;
  } const cases[] = {
      {"20240131120000Z", kJan31Noon},
      {"240131120000Z", kJan31Noon},
      {"20240131120000.123Z", kJan31Noon},
      {"20240131120000", kJan31Noon},
      {"240131120000", kJan31Noon},
      {"2024-01-31 12:00:00", kJan31Noon},
      {"20240131120000+0100", kJan31Noon - 3600},
      {"20240131120000-0130", kJan31Noon + 5400},
      {"20240131120000.5+0100", kJan31Noon - 3600},
      {"240131120000+0100", kJan31Noon - 3600},
      {"20240715120000Z", kJul15Noon},
      {"20240715140000+0200", kJul15Noon},
      {"20240229000000Z", 1709164800},
      {"19691231235959Z", -1},
  };
  // The instant must not depend on the local zone or on whether daylight
  // saving is in force now or at the parsed date.
  const char* zones[] = {"UTC0", kStockholmZones[0], kStockholmZones[1], "EST5EDT,M3.2.0,M11.1.0"};
  for (const char* zone : zones) {
    ScopedTimeZone tz(zone);
    for (const Case& c : cases) {
      i64 value = 12345;
      EXPECT_TRUE(OsParseTime(c.text, &value)) << c.text << " in " << zone;
      EXPECT_EQ(value, c.value) << c.text << " in " << zone;
      EXPECT_EQ(OsParseTimeValue(c.text), c.value) << c.text;
    }
  }
}

TEST(OsTimeParse, BadTextsFailWithZero) {
  const char* const cases[] = {
      "",
      "2024013112000",             // 13 digits
      "202401311200000",           // 15 digits
      "20240131120000X",           // unknown zone letter
      "20240131120000Zjunk",       // text behind the zone
      "20240131120000+01",         // offset too short
      "20240131120000+01000",      // offset too long
      "20240131120000+01a0",       // offset not numeric
      "20240131120000+2400",       // offset hours out of range
      "20240131120000+0160",       // offset minutes out of range
      "240131120000.5Z",           // a fraction needs the four-digit year
      "20241331120000Z",           // month 13
      "20240001120000Z",           // month 0
      "20240230120000Z",           // 30 February
      "20230229120000Z",           // 29 February of a common year
      "20240100120000Z",           // day 0
      "20240131240000Z",           // hour 24
      "20240131126000Z",           // minute 60
      "20240131120061Z",           // second 61
      "2024-01-31T12:00:00Z",      // dashes are only dropped when a blank is present
      "2024-01-31 12:00:00-0100",  // the offset's '-' goes with the separators
      "19700101000000Z",           // the value 0 counts as a failure
  };
  for (const char* text : cases) {
    i64 value = 12345;
    EXPECT_FALSE(OsParseTime(text, &value)) << text;
    EXPECT_EQ(value, 0) << text;
    EXPECT_EQ(OsParseTimeValue(text), 0) << text;
  }
  i64 value = 12345;
  EXPECT_FALSE(OsParseTime(nullptr, &value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(OsParseTimeValue(nullptr), 0);
}

TEST(OsTimeBreakDown, LocalTimeAcrossDaylightSavingChanges) {
  struct Case {
    i64 value;
    u32 day, month, hour, minute, second;
  } const cases[] = {
      {kSpringLast, 31, 2, 1, 59, 59},    // 01:59:59 CET
      {kSpringLast + 1, 31, 2, 3, 0, 0},  // 03:00:00 CEST
      {kAutumnLast, 27, 9, 2, 59, 59},    // 02:59:59 CEST
      {kAutumnLast + 1, 27, 9, 2, 0, 0},  // 02:00:00 CET
      {kJan31Noon, 31, 0, 13, 0, 0},     {kJul15Noon, 15, 6, 14, 0, 0},
  };
  for (const char* zone : kStockholmZones) {
    ScopedTimeZone tz(zone);
    for (const Case& c : cases) {
      OsTimeRecord r;
      ASSERT_TRUE(OsBreakDownTime(c.value, 0, true, &r)) << c.value;
      EXPECT_EQ(r.seconds, c.value);
      EXPECT_EQ(r.year, 124);
      EXPECT_EQ(r.month, c.month) << c.value << " in " << zone;
      EXPECT_EQ(r.day, c.day) << c.value << " in " << zone;
      EXPECT_EQ(r.hour, c.hour) << c.value << " in " << zone;
      EXPECT_EQ(r.minute, c.minute) << c.value;
      EXPECT_EQ(r.second, c.second) << c.value;
      EXPECT_EQ(r.milliseconds, 0u);
      EXPECT_EQ(r.microseconds, 0u);
      EXPECT_EQ(r.clockTicks, 0u);
    }
  }
}

TEST(OsTimeBreakDown, UtcFieldsAndOffset) {
  ScopedTimeZone tz(kStockholmZones[1]);
  OsTimeRecord r;
  ASSERT_TRUE(OsGetTimeFields(kSpringLast, &r));
  EXPECT_EQ(r.hour, 0u);
  EXPECT_EQ(r.minute, 59u);
  EXPECT_EQ(r.weekday, 0u);  // a Sunday
  ASSERT_TRUE(OsBreakDownTime(kSpringLast, 3601, false, &r));
  EXPECT_EQ(r.seconds, kSpringLast + 3601);
  EXPECT_EQ(r.hour, 2u);
  EXPECT_EQ(r.minute, 0u);
  EXPECT_EQ(r.second, 0u);
  ASSERT_TRUE(OsGetTimeFields(-1, &r));
  EXPECT_EQ(r.year, 69);
  EXPECT_EQ(r.month, 11u);
  EXPECT_EQ(r.day, 31u);
  EXPECT_FALSE(OsBreakDownTime(INT64_MAX, 1, false, &r));
  EXPECT_FALSE(OsBreakDownTime(1, 0, false, nullptr));
}

TEST(OsTimeBreakDown, NowFillsTheSubSecondFields) {
  i64 before = 0;
  OsGetTime(&before);
  OsTimeRecord r;
  ASSERT_TRUE(OsBreakDownTime(0, 0, false, &r));
  i64 after = OsGetTime(nullptr);
  EXPECT_GE(r.seconds, before);
  EXPECT_LE(r.seconds, after);
  EXPECT_LT(r.microseconds, 1000000u);
  EXPECT_EQ(r.milliseconds, r.microseconds / 1000);
  ASSERT_TRUE(OsGetLocalTimeFields(&r));
  EXPECT_GE(r.seconds, before);
}

TEST(OsTimeBreakDown, UtcOffsetOfTheZone) {
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(OsGetUtcOffset(), 0);
  }
  {
    ScopedTimeZone tz("XST-1");  // one hour east, no daylight saving
    EXPECT_EQ(OsGetUtcOffset(), 3600);
  }
  {
    ScopedTimeZone tz("XST+5:30");
    EXPECT_EQ(OsGetUtcOffset(), -19800);
  }
}

TEST(OsTimeGeneralized, WrittenAsFarAsTheSizeAllows) {
  struct Case {
    u32 size;
    const char* text;
  } const cases[] = {
      {32, "20240131120000Z"},
      {16, "20240131120000Z"},
      {15, "20240131120000"},
      {14, "202401311200"},
      {11, "2024013112"},
      {7, "202401"},
      {5, "2024"},
      {4, ""},
  };
  for (const Case& c : cases) {
    char buffer[40];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_TRUE(OsFormatGeneralizedTime(kJan31Noon, 0, buffer, c.size)) << c.size;
    EXPECT_STREQ(buffer, c.text) << c.size;
    for (u32 i = std::strlen(c.text); i < c.size; ++i) EXPECT_EQ(buffer[i], 0) << c.size;
    EXPECT_EQ(buffer[c.size], 'x') << "written past the size " << c.size;
  }
  char buffer[16];
  ASSERT_TRUE(OsFormatGeneralizedTime(kJan31Noon, -3600, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "20240131110000Z");
  EXPECT_FALSE(OsFormatGeneralizedTime(kJan31Noon, 0, nullptr, 16));
  EXPECT_FALSE(OsFormatGeneralizedTime(kJan31Noon, 0, buffer, 0));
  // Year 10000 has no four-digit form.
  EXPECT_FALSE(OsFormatGeneralizedTime(253402300800, 0, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
}

TEST(OsTimeGeneralized, NowRoundTripsThroughTheParser) {
  i64 before = OsGetTime(nullptr);
  char buffer[16];
  ASSERT_TRUE(OsFormatGeneralizedTime(0, 0, buffer, sizeof buffer));
  i64 after = OsGetTime(nullptr);
  i64 parsed = OsParseTimeValue(buffer);
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
  for (i64 value : {kSpringLast, kAutumnLast, i64{1}, i64{-86400}, i64{4102444800}}) {
    ASSERT_TRUE(OsFormatGeneralizedTime(value, 0, buffer, sizeof buffer));
    EXPECT_EQ(OsParseTimeValue(buffer), value) << buffer;
  }
}

TEST_F(OsTimeText, CustomFormatTokens) {
  struct Case {
    const char* format;
    i64 value;
    const char* text;  // null: the call fails
  } const cases[] = {
      {"DD.MM.YYYY hh:mm", kMar5At0704, "05.03.2024 07:04"},
      {"D.M.YY h:m:s", kMar5At0704 + 9, "5.3.2024 7:4:9"},
      {"i:mm p", 1709598600, "12:30 AM"},                      // 00:30
      {"i:mm p", 1709643900, "1:05 PM"},                       // 13:05
      {"ii:mm pp", kMar5At0704 + 5 * 3600 - 240, "12:00 PM"},  // noon
      {"p M", 1709643900, "PM 3"},                             // the "M" of "PM" is no month
      {"YYYY/DDD hhhh", kMar5At0704, "2024/005 0007"},
      {"[YYYY]", kMar5At0704, "[2024]"},
      {"YYYYY", kMar5At0704, nullptr},
      {"hh:mmmmm", kMar5At0704, nullptr},
  };
  ScopedTimeZone tz("UTC0");
  for (const Case& c : cases) {
    SetCustom(c.format);
    char out[64];
    bool ok = OsFormatTimeCustom(c.value, false, out, sizeof out);
    EXPECT_EQ(ok, c.text != nullptr) << c.format;
    EXPECT_STREQ(out, c.text ? c.text : "") << c.format;
  }
}

TEST_F(OsTimeText, CustomFormatMustFit) {
  ScopedTimeZone tz("UTC0");
  SetCustom("DD.MM.YYYY");
  char out[16];
  EXPECT_TRUE(OsFormatTimeCustom(kMar5At0704, false, out, 11));
  EXPECT_STREQ(out, "05.03.2024");
  EXPECT_FALSE(OsFormatTimeCustom(kMar5At0704, false, out, 10));
  EXPECT_STREQ(out, "");
  SetCustom("p");  // the text grows past the size
  EXPECT_FALSE(OsFormatTimeCustom(kMar5At0704, false, out, 2));
  ctx_->timeFormat[0] = 0;
  EXPECT_FALSE(OsFormatTimeCustom(kMar5At0704, false, out, sizeof out));
}

TEST_F(OsTimeText, DateTimeInLocalTimeAcrossDaylightSaving) {
  for (const char* zone : kStockholmZones) {
    ScopedTimeZone tz(zone);
    char out[64];
    ASSERT_TRUE(OsFormatDateTime(kSpringLast, true, out, sizeof out));
    EXPECT_STREQ(out, "03/31/24 01:59:59") << zone;
    ASSERT_TRUE(OsFormatDateTime(kSpringLast + 1, true, out, sizeof out));
    EXPECT_STREQ(out, "03/31/24 03:00:00") << zone;
    ASSERT_TRUE(OsFormatDateTime(kAutumnLast + 1, true, out, sizeof out));
    EXPECT_STREQ(out, "10/27/24 02:00:00") << zone;
    ASSERT_TRUE(OsFormatDateTime(kSpringLast + 1, false, out, sizeof out));
    EXPECT_STREQ(out, "03/31/24 01:00:00") << zone;
    ASSERT_TRUE(OsFormatDate(kSpringLast + 1, true, out, sizeof out));
    EXPECT_STREQ(out, "03/31/24") << zone;
  }
}

TEST_F(OsTimeText, DateTimeSizesAndCustomFormat) {
  ScopedTimeZone tz("UTC0");
  char out[64];
  EXPECT_FALSE(OsFormatDateTime(kJan31Noon, false, out, 8));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(OsFormatDateTime(kJan31Noon, false, out, 18));
  EXPECT_STREQ(out, "01/31/24 12:00:00");
  EXPECT_FALSE(OsFormatDateTime(kJan31Noon, false, out, 17));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(OsFormatDate(kJan31Noon, false, out, 8));
  EXPECT_TRUE(OsFormatDate(kJan31Noon, false, out, 9));
  EXPECT_STREQ(out, "01/31/24");

  SetCustom("DD.MM.YYYY hh:mm");
  ASSERT_TRUE(OsFormatDateTime(kMar5At0704, false, out, sizeof out));
  EXPECT_STREQ(out, "05.03.2024 07:04");
  ASSERT_TRUE(OsFormatDate(kMar5At0704, false, out, sizeof out));
  EXPECT_STREQ(out, "05.03.2024");
  // A custom format that fails leaves the locale's forms.
  SetCustom("YYYYY");
  ASSERT_TRUE(OsFormatDateTime(kMar5At0704, false, out, sizeof out));
  EXPECT_STREQ(out, "03/05/24 07:04:00");
}

TEST_F(OsTimeText, SetTimeFormat) {
  EXPECT_TRUE(OsSetTimeFormat(nullptr, "hh:mm"));
  EXPECT_STREQ(ctx_->timeFormat, "hh:mm");
  EXPECT_TRUE(OsSetTimeFormat("", ""));  // neither is changed
  EXPECT_STREQ(ctx_->timeFormat, "hh:mm");
  EXPECT_TRUE(OsSetTimeFormat(nullptr, "123456789012345678901234"));  // 24 characters
  EXPECT_STREQ(ctx_->timeFormat, "123456789012345678901234");
  EXPECT_FALSE(OsSetTimeFormat(nullptr, "1234567890123456789012345"));
  EXPECT_STREQ(ctx_->timeFormat, "123456789012345678901234");

  EXPECT_TRUE(OsSetTimeFormat("C", nullptr));
  EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C");
  // A refused name leaves the user default in force.
  std::string userDefault = std::setlocale(LC_TIME, "");
  std::setlocale(LC_TIME, "C");
  EXPECT_FALSE(OsSetTimeFormat("xx_NOWHERE.invalid", nullptr));
  EXPECT_EQ(std::string(std::setlocale(LC_TIME, nullptr)), userDefault);
}

}  // namespace

#include "system/OsTime.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/Context.h"

namespace {

std::atomic<i64> shift{0};

// Seconds, and the sub-second part in microseconds, of the system clock.
i64 Now(u32* microseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (microseconds) *microseconds = static_cast<u32>(now.tv_nsec / 1000);
  return static_cast<i64>(now.tv_sec) + shift.load(std::memory_order_relaxed);
}

bool BreakDown(i64 seconds, bool local, std::tm* tm) {
  time_t t = static_cast<time_t>(seconds);
  return (local ? localtime_r(&t, tm) : gmtime_r(&t, tm)) != nullptr;
}

// The broken-down value (0 = now) for the text forms.
bool BreakDownValue(i64 value, bool local, std::tm* tm) {
  return BreakDown(value == 0 ? Now(nullptr) : value, local, tm);
}

void WriteDigits(char* at, int value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int ReadNumber(const std::string& text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = 0; i < count; ++i) value = value * 10 + (text[at + i] - '0');
  return value;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

struct TimeFields {
  int year, month, day, hour, minute, second;
};

bool FieldsValid(const TimeFields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 60;
}

bool ParseTime(const char* text, i64* value) {
  std::string copy(text);
  if (copy.find(' ') != std::string::npos) {
    std::erase_if(copy, [](char c) { return c == '-' || c == ':' || c == ' '; });
  }
  size_t digits = 0;
  while (digits < copy.size() && IsDigit(copy[digits])) ++digits;
  TimeFields f{};
  size_t at = 0;
  if (digits == 14) {
    f.year = ReadNumber(copy, 0, 4);
    at = 4;
  } else if (digits == 12) {
    f.year = 2000 + ReadNumber(copy, 0, 2);
    at = 2;
  } else {
    return false;
  }
  f.month = ReadNumber(copy, at, 2);
  f.day = ReadNumber(copy, at + 2, 2);
  f.hour = ReadNumber(copy, at + 4, 2);
  f.minute = ReadNumber(copy, at + 6, 2);
  f.second = ReadNumber(copy, at + 8, 2);

  if (digits == 14 && digits < copy.size() && copy[digits] == '.') {
    size_t end = copy.find_first_of("+-", digits);
    copy.erase(digits, end == std::string::npos ? std::string::npos : end - digits);
  }

  i64 offset = 0;
  const std::string rest = copy.substr(digits);
  if (rest.empty() || rest == "Z") {
    offset = 0;
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 5 && IsDigit(rest[1]) && IsDigit(rest[2]) &&
             IsDigit(rest[3]) && IsDigit(rest[4])) {
    int hours = ReadNumber(rest, 1, 2);
    int minutes = ReadNumber(rest, 3, 2);
    if (hours > 23 || minutes > 59) return false;
    offset = hours * 3600 + minutes * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return false;
  }
  if (!FieldsValid(f)) return false;

  // The fields read as UTC, whatever the local zone and its daylight saving.
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  i64 seconds = static_cast<i64>(timegm(&tm));
  // A text at +hhmm is ahead of UTC, so its instant is earlier.
  *value = seconds - offset;
  return *value != 0;
}

bool IsTokenLetter(char c) { return std::strchr("DMYhimsp", c) != nullptr; }

std::string TokenText(char letter, size_t run, const OsTimeRecord& r) {
  if (letter == 'p') return r.hour < 12 ? "AM" : "PM";
  const int hour = static_cast<int>(r.hour);
  const int hour12 = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
  static constexpr char kLetters[] = "DMYhims";
  const int values[] = {
      static_cast<int>(r.day),    static_cast<int>(r.month) + 1, r.year + 1900, hour, hour12,
      static_cast<int>(r.minute), static_cast<int>(r.second)};
  char digits[16];
  std::snprintf(digits, sizeof digits, "%0*d", static_cast<int>(run),
                values[std::strchr(kLetters, letter) - kLetters]);
  return digits;
}

// Fills in the tokens of a custom format; false for a run of five or more.
bool ExpandFormat(const char* format, const OsTimeRecord& r, std::string* out) {
  for (size_t i = 0; format[i];) {
    char c = format[i];
    if (!IsTokenLetter(c)) {
      out->push_back(c);
      ++i;
      continue;
    }
    size_t run = 1;
    while (format[i + run] == c) ++run;
    if (run >= 5) return false;
    // Inserted texts are never scanned again: the "M" of "AM" is no month.
    out->append(TokenText(c, run, r));
    i += run;
  }
  return true;
}

bool CopyFitting(const std::string& text, char* out, u32 size) {
  if (text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

void OsSetTimeShift(i64 seconds) { shift.store(seconds, std::memory_order_relaxed); }

i64 OsGetTime(i64* seconds) {
  i64 now = Now(nullptr);
  if (seconds) *seconds = now;
  return now;
}

bool OsBreakDownTime(i64 value, i64 offset, bool local, OsTimeRecord* record) {
  if (!record) return false;
  *record = OsTimeRecord{};
  if (value == 0) {
    record->seconds = Now(&record->microseconds);
    record->milliseconds = record->microseconds / 1000;
    record->clockTicks = static_cast<u64>(std::clock());
  } else {
    record->seconds = value;
  }
  if (__builtin_add_overflow(record->seconds, offset, &record->seconds)) return false;
  std::tm tm{};
  if (!BreakDown(record->seconds, local, &tm)) return false;
  record->weekday = static_cast<u32>(tm.tm_wday);
  record->day = static_cast<u32>(tm.tm_mday);
  record->month = static_cast<u32>(tm.tm_mon);
  record->year = tm.tm_year;
  record->hour = static_cast<u32>(tm.tm_hour);
  record->minute = static_cast<u32>(tm.tm_min);
  record->second = static_cast<u32>(tm.tm_sec);
  return true;
}

bool OsGetTimeFields(i64 value, OsTimeRecord* record) { return OsBreakDownTime(value, 0, false, record); }

bool OsGetLocalTimeFields(OsTimeRecord* record) { return OsBreakDownTime(0, 0, true, record); }

i64 OsGetUtcOffset() {
  std::tm tm{};
  if (!BreakDown(Now(nullptr), true, &tm)) return 0;
  return static_cast<i64>(tm.tm_gmtoff);
}

bool OsFormatGeneralizedTime(i64 value, i64 offset, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  std::memset(buffer, 0, size);
  OsTimeRecord r;
  if (!OsBreakDownTime(value, offset, false, &r)) return false;
  int year = r.year + 1900;
  if (year < 0 || year > 9999) return false;  // no four-digit form
  struct Group {
    int value;
    u32 at, count;
  } const groups[] = {
      {year, 0, 4},
      {static_cast<int>(r.month) + 1, 4, 2},
      {static_cast<int>(r.day), 6, 2},
      {static_cast<int>(r.hour), 8, 2},
      {static_cast<int>(r.minute), 10, 2},
      {static_cast<int>(r.second), 12, 2},
  };
  for (const Group& g : groups) {
    if (size > g.at + g.count) WriteDigits(buffer + g.at, g.value, static_cast<int>(g.count));
  }
  if (size > 15) buffer[14] = 'Z';
  return true;
}

bool OsParseTime(const char* text, i64* value) {
  i64 result = 0;
  bool ok = false;
  if (text) {
    try {
      ok = ParseTime(text, &result);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) result = 0;
  if (value) *value = result;
  return ok;
}

i64 OsParseTimeValue(const char* text) {
  i64 value = 0;
  return OsParseTime(text, &value) ? value : 0;
}

bool OsFormatTimeCustom(i64 value, bool local, char* out, u32 size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  char format[sizeof ctx->timeFormat];
  std::memcpy(format, ctx->timeFormat, sizeof format);
  format[sizeof format - 1] = 0;
  if (!format[0] || std::strlen(format) >= size) return false;
  OsTimeRecord r;
  if (!OsBreakDownTime(value, 0, local, &r)) return false;
  try {
    std::string text;
    return ExpandFormat(format, r, &text) && CopyFitting(text, out, size);
  } catch (...) {
    return false;
  }
}

bool OsFormatDateTime(i64 value, bool local, char* out, u32 size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  if (size <= 8) return false;
  if (OsFormatTimeCustom(value, local, out, size)) return true;
  std::tm tm{};
  if (!BreakDownValue(value, local, &tm)) return false;
  size_t date = std::strftime(out, size - 7, "%x", &tm);
  if (date == 0) {
    out[0] = 0;
    return false;
  }
  out[date] = ' ';
  if (std::strftime(out + date + 1, size - date - 1, "%X", &tm) == 0) {
    out[0] = 0;
    return false;
  }
  return true;
}

bool OsFormatDate(i64 value, bool local, char* out, u32 size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  char text[256];
  if (!OsFormatDateTime(value, local, text, sizeof text)) return false;
  if (char* blank = std::strchr(text, ' ')) *blank = 0;
  size_t length = std::strlen(text);
  if (length >= size) return false;
  std::memcpy(out, text, length + 1);
  return true;
}

bool OsSetTimeFormat(const char* locale, const char* format) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  bool ok = true;
  if (locale && locale[0] && !std::setlocale(LC_TIME, locale)) {
    std::setlocale(LC_TIME, "");
    ok = false;
  }
  if (format && format[0]) {
    size_t length = std::strlen(format);
    if (length < sizeof ctx->timeFormat) {
      std::memcpy(ctx->timeFormat, format, length + 1);
    } else {
      ok = false;
    }
  }
  return ok;
}

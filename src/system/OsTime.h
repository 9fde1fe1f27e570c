// Operating-system facade: time values and their text forms.
#pragma once

#include "core/Types.h"

// A broken-down time.
struct OsTimeRecord {
  i64 seconds;       // since 1970-01-01 00:00:00 UTC
  u32 milliseconds;  // 0..999, 0 unless filled for "now"
  u32 microseconds;  // whole sub-second part, 0..999999, 0 unless "now"
  u64 clockTicks;    // processor clock of the standard library for "now", else 0
  u32 weekday;       // 0 = Sunday
  u32 day;           // 1..31
  u32 month;         // 0..11
  i32 year;          // years since 1900
  u32 hour;
  u32 minute;
  u32 second;  // 0..60
};

// The current time in seconds since 1970 UTC, also stored through the pointer.
i64 OsGetTime(i64* seconds);
// Moves the clock that this facade reads by the seconds given (0: the
// system clock again), so that dates to come can be tried without
// changing the machine's clock.
void OsSetTimeShift(i64 seconds);
// Fills the record from value (0 = now) plus offset seconds, in local time or
// UTC; false when the value cannot be broken down.
bool OsBreakDownTime(i64 value, i64 offset, bool local, OsTimeRecord* record);
bool OsGetTimeFields(i64 value, OsTimeRecord* record);
bool OsGetLocalTimeFields(OsTimeRecord* record);
// Local time minus UTC in seconds for the current moment.
i64 OsGetUtcOffset();
// YYYYMMDDhhmmssZ of value (0 = now) plus offset in UTC, as far as the size
// allows; the buffer is zero-filled first.
bool OsFormatGeneralizedTime(i64 value, i64 offset, char* buffer, u32 size);
// A time text (YYYYMMDDhhmmss or YYMMDDhhmmss, optional fraction, "Z" or
// +hhmm/-hhmm) as seconds since 1970 UTC; true when the value is not 0.
bool OsParseTime(const char* text, i64* value);
i64 OsParseTimeValue(const char* text);
// Date and time text: the custom format, else the locale's date and time.
bool OsFormatDateTime(i64 value, bool local, char* out, u32 size);
// The text of OsFormatDateTime up to its first blank.
bool OsFormatDate(i64 value, bool local, char* out, u32 size);
// The custom time format filled in; false when none is set.
bool OsFormatTimeCustom(i64 value, bool local, char* out, u32 size);
// Applies a time locale (null or empty keeps the current one) and stores a
// custom time format (null or empty keeps the stored one). False when the
// locale was refused (the user default is then applied), the format is too
// long or there is no process context.
bool OsSetTimeFormat(const char* locale, const char* format);

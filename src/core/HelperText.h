// Fixed text forms of log lines, tool output and protocol headers: result
// texts, elapsed milliseconds, generalized time and HTTP date, the program
// version, the system information record and the device identifier.
// (HelperErrorName is in core/ErrorName.h.)
#pragma once

#include "core/Types.h"

// A secret option's value (HelperGetOption); the value "-" reads it from
// standard input, so that it never shows on a command line.
bool HelperGetSecretOption(const char* text, const char* option, char* buffer, u32 size);

// "OK" when the flag is set, else the error text of the thread's last error
// (a ring text of the facade).
const char* HelperResultText(bool success);

// Milliseconds since midnight UTC (0 to 86,399,999) are a stamp. Returns the
// milliseconds from the stamp to now (one midnight crossed when now is
// earlier in the day); a stamp of 0 gives the current stamp.
u32 MillisecondsSince(u32 stamp);
// The same between two stamps.
u32 MillisecondsBetween(u32 from, u32 to);

// 'YYYYMMDDhhmmssZ' of now plus the offset, UTC; false with an empty text
// when the size is 15 or less.
bool HelperFormatGeneralizedTime(i64 offset, char* buffer, u32 size);
// The current UTC time as 'Sun, 06 Nov 1994 08:49:37 GMT'; false with an
// empty text when the size is below 30.
bool HelperFormatHttpDate(char* buffer, u32 size);
// Seconds since 1970 UTC, also stored through the pointer when given.
i64 HelperGetTime(i64* out);
// Seconds since 1970 of a time text of the given length (not terminated);
// 0 when it cannot be parsed.
i64 HelperParseTimeN(const char* text, u32 length);

// The program version with 1 to 4 parts, dotted ('1.4.0.35', trailing ".0"
// parts dropped down to 3 characters) or packed ('01040035', trailing "00"
// pairs dropped down to 4 characters). False for another part count or when
// the text does not fit below the size.
bool HelperFormatVersion(u32 parts, bool dotted, char* buffer, u32 size);

// The system information record of this machine: platform name, unique id,
// computer name, user name, program version and engine, each %XX-encoded,
// joined by ";". False when the platform or version is missing, a field
// does not fit 128 bytes encoded, or the record does not fit.
bool HelperBuildSystemInfo(char* buffer, u32 size);
// A new text (std::free) with the record; null on failure.
char* HelperGetSystemInfo();
// Splits a record in place into its six fields and decodes each (%XX only,
// "+" stays). True when it has exactly six fields; an empty engine gives
// null. Out pointers may be null.
bool HelperParseSystemInfo(char* record, char** platform, char** uniqueId, char** computer, char** user,
                           char** version, char** engine);

// A new copy (std::free) of the device identifier, or null when there is
// none. The first call of the process decides (with create, an identifier is
// read from or written to section "DeviceID"); later calls answer the same.
char* HelperGetDeviceId(bool create);
// Replaces the identifier when the token layer took it; false otherwise.
bool HelperSetDeviceId(const char* text);

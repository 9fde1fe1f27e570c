// Trace lines: message, event, hex, banner and emergency lines with their
// common prefix "[pid:tid(:tag)] time ", and the start-up banner. There are
// no log levels; where a finished line goes is TraceTarget's business.
//
// Tracing never changes the caller's control flow: nothing here throws,
// fails loudly or changes the thread's last-error value.
#pragma once

#include <cstdarg>

#include "core/Types.h"

// Capacity of one formatted message line.
constexpr u32 kTraceLineSize = 66560;
// The global lock that serialises the targets, the queue and the banner.
constexpr u32 kTraceLockIndex = 14;

// Output callback: the text from the time on and its length without the
// final line feed.
using TraceOutputCallback = void (*)(const char* text, u32 length);
// The marker callback that prints every whole line to standard output.
TraceOutputCallback TraceStdoutMarker();

// Where finished lines go. The trace targets lie above the front and
// register themselves; until then no line has anywhere to go.
struct TraceSink {
  bool (*fileOn)();
  bool (*serviceOn)();
  // Rotates the file when it has grown too large.
  void (*checkSize)();
  // Hands a whole line to the targets, under the trace lock.
  void (*writeLine)(const char* line, u32 length);
  // Appends a line to the file without lock or queue.
  void (*appendToFile)(const char* line, u32 length);
  // Creates the trace lock.
  void (*ensureLock)();
};
void TraceSetSink(const TraceSink* sink);

// Writes one message line (printf-style, at most ten argument values; a
// null value for a plain "%s" prints "[null]").
void TraceMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceMessageV(const char* format, va_list arguments);

// A trace-service target, a trace file or an output callback is set.
bool TraceIsOn();
// Message lines are written: the context is initialised, the call mask is 0
// and TraceIsOn holds.
bool TraceIsMessageOn();

// Writes the prefix (no terminator unless it fits) and returns its length;
// 0 and an empty text when the buffer is too small for it.
u32 TraceFormatPrefix(char* buffer, u32 size);
// Exactly `digits` decimal characters (the low digits, zero-padded), no
// terminator.
void TraceFormatNumber(u32 value, char* buffer, u32 digits);
// An id in its 8-character form: 8 decimal digits, or 8 upper-case hex
// digits for values beyond 99,999,999. No terminator.
void TraceFormatId(u32 value, char* buffer);
// 12 characters ("12.34.56.789") or 23 with the date
// ("2024-01-31 12:34:56.789"), no terminator; 0 when the size is too small.
u32 TraceFormatTime(char* buffer, u32 size, bool withDate);
// Milliseconds of the local day and the date as BCD YYYYMMDD, or without
// local time the milliseconds since the time base and date 0.
u32 TraceGetTime(u32* date);

// Hex dump line of the bytes (diagnostic mode only).
void TraceHex(const char* message, const void* bytes, u32 length);
// "Event - name 'value'" with " ... detail" when a detail is given.
void TraceEvent(const char* name, const char* value, const char* detail);
// Five message lines forming a box around the text.
void TraceBanner(const char* tag, const char* text);
// A direct line for the lock code's dead-lock report: no lock, no queue, at
// most 10 per process.
void TraceEmergency(const char* text, u32 a, u32 b, u32 c, u32 d);
// Hands a finished line (prefix, text, line feed) to the targets and the
// callback.
void TraceWriteLine(const char* line);

// Marks the calling thread as writing trace output: trace lines it makes
// meanwhile are dropped, so that no write ever traces itself. False when
// the thread was marked already (then TraceLeaveWrite must not be called).
bool TraceEnterWrite();
void TraceLeaveWrite();

// The start-up banner (started) or the " unloaded" line.
void TracePrintBanner(bool started);
// Marks the calling thread as writing trace output: trace lines it makes
// meanwhile are dropped, so that no write ever traces itself. False when
// the thread was marked already (then TraceLeaveWrite must not be called).
bool TraceEnterWrite();
void TraceLeaveWrite();

// The start-up banner once per process, always when forced.
void TraceStartup(bool force);
// The " unloaded" banner when the start-up banner was written.
void TracePrintUnloaded();

void TraceSetCallback(TraceOutputCallback callback);
TraceOutputCallback TraceGetCallback();
// [Trace] "Call": non-zero writes call lines of the selected groups only.
void TraceSetCallMask(u32 mask);
u32 TraceGetCallMask();
// [Trace] "UseLocalTime", "UseDateTime" (only with local time) and
// "UseProcessName" (the tag of the prefix).
void TraceSetTimeOptions(bool useLocalTime, bool useDate, bool useProcessName);
// The tag of the prefix, empty when none is set.
const char* TraceGetProcessTag();
// Frees the process tag and forgets the time base (context release).
void TraceReleaseLineState();

// printf into a bounded buffer, always terminated; returns the length
// written (cut at the buffer's end), -1 on a formatting error or a buffer
// without room.
int StrFormat(char* buffer, u32 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int StrFormatV(char* buffer, u32 size, const char* format, va_list arguments);

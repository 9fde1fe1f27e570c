#include "core/Trace.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Option.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kMaxArguments = 10;
constexpr u32 kTagLength = 20;
constexpr u32 kMsPerDay = 86400000;
constexpr u32 kMaxEmergencyLines = 10;
constexpr char kTooManyArguments[] = "INTERNAL PROBLEM, TOO MANY ARGUMENTS";

struct LineState {
  std::atomic<u32> callMask{0};
  std::atomic<bool> useLocalTime{true};
  std::atomic<bool> useDate{false};
  std::atomic<bool> timeBaseTaken{false};
  std::atomic<u32> timeBase{0};
  std::atomic<TraceOutputCallback> callback{nullptr};
  std::atomic<u32> emergencyCount{0};
  std::mutex tagGuard;
  char tag[kTagLength + 1] = {};  // empty: no tag
};

LineState g_line;

constinit std::atomic<const TraceSink*> g_sink{nullptr};

const TraceSink* Sink() { return g_sink.load(std::memory_order_acquire); }

bool SinkFileOn() {
  const TraceSink* sink = Sink();
  return sink && sink->fileOn();
}

bool SinkServiceOn() {
  const TraceSink* sink = Sink();
  return sink && sink->serviceOn();
}

// Set while this thread formats or writes a line, so that a trace call
// reached from inside the write (a lock, a file helper) returns at once
// instead of recursing. Per thread: other threads must not lose their lines.
thread_local bool t_busy = false;

thread_local bool t_writing = false;

struct BusyScope {
  bool was;
  BusyScope() : was(t_busy) { t_busy = true; }
  ~BusyScope() { t_busy = was; }
};

// Restores the caller's last-error value and errno, whatever happens.
struct ErrorKeeper {
  u32 lastError = OsGetLastError();
  int savedErrno = errno;
  ~ErrorKeeper() {
    OsSetLastError(lastError);
    errno = savedErrno;
  }
};

void EnsureTraceLock() {
  if (const TraceSink* sink = Sink()) sink->ensureLock();
}

u32 TagCopy(char* out) {
  std::lock_guard<std::mutex> guard(g_line.tagGuard);
  u32 n = StrLength(g_line.tag);
  std::memcpy(out, g_line.tag, n + 1);
  return n;
}

// ---- the argument walker of TraceMessage ----

// One conversion of a printf format.
struct Conversion {
  const char* start;  // the '%'
  const char* end;    // behind the conversion character
  bool starWidth = false;
  bool starPrecision = false;
  char length[3] = {};  // "", "h", "hh", "l", "ll", "L", "j", "z", "t", "q"
  char kind = 0;        // conversion character; 0 at a cut-off end
};

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }

Conversion ParseConversion(const char* p) {
  Conversion c;
  c.start = p++;
  while (IsFlag(*p)) ++p;
  if (*p == '*') {
    c.starWidth = true;
    ++p;
  } else {
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      c.starPrecision = true;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') ++p;
    }
  }
  u32 n = 0;
  while (n < 2 && (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'q')) {
    c.length[n++] = *p++;
  }
  c.kind = *p;
  c.end = *p ? p + 1 : p;
  return c;
}

// Values a format takes: none for "%%", one per other conversion, one more
// for each "*".
u32 CountValues(const char* format) {
  u32 count = 0;
  for (const char* p = format; *p;) {
    if (*p != '%') {
      ++p;
      continue;
    }
    if (p[1] == '%') {
      p += 2;
      continue;
    }
    Conversion c = ParseConversion(p);
    if (!c.kind) break;
    count += 1 + (c.starWidth ? 1 : 0) + (c.starPrecision ? 1 : 0);
    p = c.end;
  }
  return count;
}

// Appends into a bounded buffer; the text is cut at the end, never overrun.
class LineWriter {
 public:
  LineWriter(char* buffer, u32 capacity) : buffer_(buffer), capacity_(capacity) {
    if (capacity_) buffer_[0] = 0;
  }
  void Append(const char* text, u32 n) {
    if (used_ + 1 >= capacity_) return;
    u32 room = capacity_ - 1 - used_;
    if (n > room) n = room;
    std::memcpy(buffer_ + used_, text, n);
    used_ += n;
    buffer_[used_] = 0;
  }
  // Formats one conversion with snprintf straight into the free room.
  template <typename... Values>
  void Format(const char* spec, Values... values) {
    if (used_ + 1 >= capacity_) return;
    u32 room = capacity_ - used_;
    int n = std::snprintf(buffer_ + used_, room, spec, values...);
    if (n < 0) {
      buffer_[used_] = 0;
      return;
    }
    used_ += static_cast<u32>(n) < room ? static_cast<u32>(n) : room - 1;
  }
  u32 used() const { return used_; }

 private:
  char* buffer_;
  u32 capacity_;
  u32 used_ = 0;
};

// The argument cursor, passed by reference through the helpers below.
struct Args {
  va_list list;
};

bool HasLength(const Conversion& c, const char* length) { return std::strcmp(c.length, length) == 0; }

template <typename... Stars>
void FormatSigned(LineWriter& out, const char* spec, const Conversion& c, Args& args, Stars... stars) {
  if (HasLength(c, "ll") || HasLength(c, "q")) {
    out.Format(spec, stars..., va_arg(args.list, long long));
  } else if (HasLength(c, "l")) {
    out.Format(spec, stars..., va_arg(args.list, long));
  } else if (HasLength(c, "j")) {
    out.Format(spec, stars..., va_arg(args.list, intmax_t));
  } else if (HasLength(c, "z")) {
    out.Format(spec, stars..., va_arg(args.list, ptrdiff_t));
  } else if (HasLength(c, "t")) {
    out.Format(spec, stars..., va_arg(args.list, ptrdiff_t));
  } else {
    out.Format(spec, stars..., va_arg(args.list, int));
  }
}

template <typename... Stars>
void FormatUnsigned(LineWriter& out, const char* spec, const Conversion& c, Args& args, Stars... stars) {
  if (HasLength(c, "ll") || HasLength(c, "q")) {
    out.Format(spec, stars..., va_arg(args.list, unsigned long long));
  } else if (HasLength(c, "l")) {
    out.Format(spec, stars..., va_arg(args.list, unsigned long));
  } else if (HasLength(c, "j")) {
    out.Format(spec, stars..., va_arg(args.list, uintmax_t));
  } else if (HasLength(c, "z")) {
    out.Format(spec, stars..., va_arg(args.list, size_t));
  } else if (HasLength(c, "t")) {
    out.Format(spec, stars..., va_arg(args.list, ptrdiff_t));
  } else {
    out.Format(spec, stars..., va_arg(args.list, unsigned int));
  }
}

template <typename... Stars>
void FormatValue(LineWriter& out, const char* spec, const Conversion& c, Args& args, Stars... stars) {
  switch (c.kind) {
    case 'd':
    case 'i':
      FormatSigned(out, spec, c, args, stars...);
      break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      FormatUnsigned(out, spec, c, args, stars...);
      break;
    case 'c':
      if (HasLength(c, "l")) {
        out.Format(spec, stars..., va_arg(args.list, wint_t));
      } else {
        out.Format(spec, stars..., va_arg(args.list, int));
      }
      break;
    case 's':
      if (HasLength(c, "l")) {
        out.Format(spec, stars..., va_arg(args.list, const wchar_t*));
      } else {
        out.Format(spec, stars..., va_arg(args.list, const char*));
      }
      break;
    case 'p':
      out.Format(spec, stars..., va_arg(args.list, void*));
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (HasLength(c, "L")) {
        out.Format(spec, stars..., va_arg(args.list, long double));
      } else {
        out.Format(spec, stars..., va_arg(args.list, double));
      }
      break;
    case 'n':
      // Writing through a pointer from a trace call is never wanted: the
      // value is taken and nothing is written.
      (void)va_arg(args.list, void*);
      break;
    default:
      break;
  }
}

bool IsKnownConversion(char kind) { return kind && std::strchr("diuoxXcspfFeEgGaAn", kind) != nullptr; }

// Formats the whole text; a plain "%s" of a null value prints "[null]".
void FormatText(LineWriter& out, const char* format, va_list arguments) {
  Args args;
  va_copy(args.list, arguments);
  for (const char* p = format; *p;) {
    const char* literal = p;
    while (*p && *p != '%') ++p;
    out.Append(literal, static_cast<u32>(p - literal));
    if (!*p) break;
    if (p[1] == '%') {
      out.Append("%", 1);
      p += 2;
      continue;
    }
    Conversion c = ParseConversion(p);
    p = c.end;
    if (!IsKnownConversion(c.kind)) {
      out.Append(c.start, static_cast<u32>(c.end - c.start));
      continue;
    }
    if (c.end - c.start == 2 && c.kind == 's') {
      const char* text = va_arg(args.list, const char*);
      if (!text) text = "[null]";
      out.Append(text, StrLength(text));
      continue;
    }
    char spec[32];
    u32 n = static_cast<u32>(c.end - c.start);
    if (n >= sizeof spec) {
      out.Append(c.start, n);
      continue;
    }
    std::memcpy(spec, c.start, n);
    spec[n] = 0;
    if (c.starWidth && c.starPrecision) {
      int width = va_arg(args.list, int);
      int precision = va_arg(args.list, int);
      FormatValue(out, spec, c, args, width, precision);
    } else if (c.starWidth || c.starPrecision) {
      int star = va_arg(args.list, int);
      FormatValue(out, spec, c, args, star);
    } else {
      FormatValue(out, spec, c, args);
    }
  }
  va_end(args.list);
}

// ---- prefix parts ----

u32 ToBcd(u32 value, u32 digits) {
  u32 bcd = 0;
  for (u32 i = 0; i < digits; ++i) {
    bcd |= (value % 10) << (4 * i);
    value /= 10;
  }
  return bcd;
}

u32 LocalMsOfDay(OsTimeRecord* record) {
  OsTimeRecord local{};
  if (!OsGetLocalTimeFields(&local)) return 0;
  if (record) *record = local;
  return ((local.hour % 24) * 3600 + local.minute * 60 + local.second) * 1000 + local.milliseconds;
}

void WriteBcdDigits(u32 bcd, u32 digits, char* out) {
  for (u32 i = 0; i < digits; ++i) {
    out[i] = static_cast<char>('0' + ((bcd >> (4 * (digits - 1 - i))) & 0xF));
  }
}

// Dotted product version: each byte's high nibble only when not 0, then its
// low nibble; trailing ".0" parts dropped.
std::string DottedVersion(u32 version) {
  std::string text;
  for (int part = 0; part < 4; ++part) {
    u32 byte = (version >> (24 - 8 * part)) & 0xFF;
    if (part) text += '.';
    if (byte >> 4) text += static_cast<char>('0' + (byte >> 4));
    text += static_cast<char>('0' + (byte & 0xF));
  }
  while (text.size() > 3 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

std::string PrefixText() {
  char prefix[128];
  u32 n = TraceFormatPrefix(prefix, sizeof prefix);
  return std::string(prefix, n);
}

// The library's own programs: the host program, the dialog host and the
// tools named after them ("vemox-mktoken"). Their options are the library's,
// so their secrets are known by name.
bool IsOwnProgram() {
  ProcessContext* ctx = ContextGet();
  const char* program = OsGetProgramName();
  if (!ctx || !program) return false;
  const char* host = ctx->hostProgramName;
  if (host[0] && (OsIsProgramName(host) || (StrCompareN(program, host, StrLength(host)) == 0 &&
                                            program[StrLength(host)] == '-'))) {
    return true;
  }
  return ctx->dialogHostName[0] && OsIsProgramName(ctx->dialogHostName);
}

// What the start-up line shows of the command line: for the library's own
// programs the line with every secret option's value masked; another
// program's options are unknown here (a PIN may follow "-p" or stand alone),
// so only its name and the number of its arguments.
std::string StartupText() {
  if (IsOwnProgram()) {
    char* command = OsGetCommandLine();
    if (!command) return {};
    char* masked = HelperMaskCommandLine(command);
    SecureWipe(command, StrLength(command));
    std::free(command);
    std::string text = masked ? masked : "";
    std::free(masked);
    return text;
  }
  u32 count = 0;
  const char* program = OsGetProgramName();
  if (!program || !OsGetArgumentCount(&count)) return {};
  return std::string(program) + " (" + std::to_string(count) + (count == 1 ? " argument)" : " arguments)");
}

// The tag of the prefix: the program's file name without extension, or for
// the library's own host program the key, "@" and the account kind; cut or
// padded with "." to 20 characters.
void BuildProcessTag(char* tag) {
  ProcessContext* ctx = ContextGet();
  std::string text;
  if (ctx && ctx->hostProgramName[0] && OsIsProgramName(ctx->hostProgramName)) {
    char user[256];
    bool system = OsGetUserName(user, sizeof user) && std::strcmp(user, "root") == 0;
    text = std::string(ContextGetKey()) + "@" + (system ? "system" : "user");
  } else {
    char path[kMaxPath];
    if (OsGetProgramPath(path, sizeof path)) {
      char name[kMaxPath];
      StrCopyN(name, HelperGetFileName(path), sizeof name - 1);
      HelperStripExtension(name);
      text = name;
    }
  }
  text.resize(kTagLength, '.');
  std::memcpy(tag, text.data(), kTagLength);
  tag[kTagLength] = 0;
}

}  // namespace

void TraceSetSink(const TraceSink* sink) { g_sink.store(sink, std::memory_order_release); }

TraceOutputCallback TraceStdoutMarker() { return reinterpret_cast<TraceOutputCallback>(~std::uintptr_t{0}); }

// ---- switches ----

bool TraceIsOn() {
  if (!ContextGet()) return false;
  return SinkFileOn() || SinkServiceOn() || g_line.callback.load(std::memory_order_acquire) != nullptr;
}

bool TraceIsMessageOn() {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->key[0] && g_line.callMask.load(std::memory_order_relaxed) == 0 && TraceIsOn();
}

void TraceSetCallback(TraceOutputCallback callback) {
  EnsureTraceLock();
  g_line.callback.store(callback, std::memory_order_release);
}

TraceOutputCallback TraceGetCallback() { return g_line.callback.load(std::memory_order_acquire); }

void TraceSetCallMask(u32 mask) { g_line.callMask.store(mask, std::memory_order_relaxed); }

u32 TraceGetCallMask() { return g_line.callMask.load(std::memory_order_relaxed); }

void TraceSetTimeOptions(bool useLocalTime, bool useDate, bool useProcessName) {
  try {
    g_line.useLocalTime.store(useLocalTime);
    // The date belongs to wall-clock time; relative times never carry one.
    g_line.useDate.store(useDate && useLocalTime);
    char tag[kTagLength + 1] = {};
    if (useProcessName) BuildProcessTag(tag);
    std::lock_guard<std::mutex> guard(g_line.tagGuard);
    std::memcpy(g_line.tag, tag, sizeof tag);
  } catch (...) {
  }
}

const char* TraceGetProcessTag() { return g_line.tag; }

void TraceReleaseLineState() {
  try {
    std::lock_guard<std::mutex> guard(g_line.tagGuard);
    g_line.tag[0] = 0;
  } catch (...) {
  }
  g_line.timeBaseTaken.store(false);
  g_line.timeBase.store(0);
}

// ---- prefix ----

void TraceFormatNumber(u32 value, char* buffer, u32 digits) {
  for (u32 i = digits; i > 0; --i) {
    buffer[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void TraceFormatId(u32 value, char* buffer) {
  static const char kHex[] = "0123456789ABCDEF";
  if (value <= 99999999) {
    TraceFormatNumber(value, buffer, 8);
    return;
  }
  for (int i = 7; i >= 0; --i) {
    buffer[i] = kHex[value & 0xF];
    value >>= 4;
  }
}

u32 TraceGetTime(u32* date) {
  if (date) *date = 0;
  OsTimeRecord record{};
  if (g_line.useLocalTime.load(std::memory_order_relaxed)) {
    u32 ms = LocalMsOfDay(&record);
    if (date && record.day) {
      *date = (ToBcd(static_cast<u32>(record.year + 1900), 4) << 16) | (ToBcd(record.month + 1, 2) << 8) |
              ToBcd(record.day, 2);
    }
    return ms;
  }
  u32 now = LocalMsOfDay(nullptr);
  bool expected = false;
  if (g_line.timeBaseTaken.compare_exchange_strong(expected, true)) g_line.timeBase.store(now);
  u32 base = g_line.timeBase.load();
  return (now + kMsPerDay - base % kMsPerDay) % kMsPerDay;
}

u32 TraceFormatTime(char* buffer, u32 size, bool withDate) {
  bool date = withDate || g_line.useDate.load(std::memory_order_relaxed);
  u32 need = date ? 23 : 12;
  if (!buffer || size < need) return 0;
  u32 day = 0;
  u32 ms = TraceGetTime(&day);
  char* p = buffer;
  char separator = '.';
  if (date) {
    WriteBcdDigits(day >> 16, 4, p);
    p[4] = '-';
    WriteBcdDigits((day >> 8) & 0xFF, 2, p + 5);
    p[7] = '-';
    WriteBcdDigits(day & 0xFF, 2, p + 8);
    p[10] = ' ';
    p += 11;
    separator = ':';
  }
  TraceFormatNumber((ms / 3600000) % 24, p, 2);
  p[2] = separator;
  TraceFormatNumber((ms / 60000) % 60, p + 3, 2);
  p[5] = separator;
  TraceFormatNumber((ms / 1000) % 60, p + 6, 2);
  p[8] = '.';
  TraceFormatNumber(ms % 1000, p + 9, 3);
  return need;
}

u32 TraceFormatPrefix(char* buffer, u32 size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  char tag[kTagLength + 1];
  u32 tagLength = TagCopy(tag);
  bool date = g_line.useDate.load(std::memory_order_relaxed);
  u32 need = 1 + 8 + 1 + 8 + (tagLength ? 1 + tagLength : 0) + 2 + (date ? 23 : 12) + 1;
  if (size <= 44 + tagLength || size <= need) return 0;
  char* p = buffer;
  *p++ = '[';
  TraceFormatId(OsGetCurrentProcessId(), p);
  p += 8;
  *p++ = ':';
  TraceFormatId(OsGetCurrentThreadId(), p);
  p += 8;
  if (tagLength) {
    *p++ = ':';
    std::memcpy(p, tag, tagLength);
    p += tagLength;
  }
  *p++ = ']';
  *p++ = ' ';
  p += TraceFormatTime(p, size - static_cast<u32>(p - buffer), false);
  *p++ = ' ';
  *p = 0;
  return static_cast<u32>(p - buffer);
}

// ---- lines ----

int StrFormatV(char* buffer, u32 size, const char* format, va_list arguments) {
  if (!buffer || size == 0) return -1;
  buffer[0] = 0;
  if (!format) return -1;
  int n = std::vsnprintf(buffer, size, format, arguments);
  if (n < 0) {
    buffer[0] = 0;
    return -1;
  }
  return static_cast<u32>(n) < size ? n : static_cast<int>(size - 1);
}

int StrFormat(char* buffer, u32 size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int n = StrFormatV(buffer, size, format, arguments);
  va_end(arguments);
  return n;
}

void TraceMessageV(const char* format, va_list arguments) {
  if (!format || !ContextGet() || !TraceIsMessageOn()) return;
  ErrorKeeper keeper;
  if (t_busy || t_writing) return;
  BusyScope busy;
  char* line = static_cast<char*>(std::malloc(kTraceLineSize));
  if (!line) return;
  if (const TraceSink* sink = Sink()) sink->checkSize();
  u32 used = TraceFormatPrefix(line, kTraceLineSize);
  // The text gets the rest of the buffer less the line feed.
  LineWriter text(line + used, kTraceLineSize - used - 1);
  if (CountValues(format) > kMaxArguments) {
    text.Append(kTooManyArguments, sizeof kTooManyArguments - 1);
  } else {
    va_list copy;
    va_copy(copy, arguments);
    FormatText(text, format, copy);
    va_end(copy);
  }
  used += text.used();
  line[used++] = '\n';
  line[used] = 0;
  TraceWriteLine(line);
  std::free(line);
}

void TraceMessage(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  TraceMessageV(format, arguments);
  va_end(arguments);
}

void TraceWriteLine(const char* line) {
  if (!line || !ContextGet() || !TraceEnterWrite()) return;
  u32 length = StrLength(line);
  const TraceSink* sink = Sink();
  if (sink && (sink->fileOn() || sink->serviceOn())) sink->writeLine(line, length);
  TraceOutputCallback callback = g_line.callback.load(std::memory_order_acquire);
  if (callback == TraceStdoutMarker()) {
    std::fwrite(line, 1, length, stdout);
    std::fflush(stdout);
  } else if (callback) {
    // The callback gets the text from the time on, without the line feed.
    if (const char* text = std::strchr(line, ' ')) {
      ++text;
      u32 n = length - static_cast<u32>(text - line);
      if (n > 0 && text[n - 1] == '\n') --n;
      callback(text, n);
    }
  }
  TraceLeaveWrite();
}

bool TraceEnterWrite() {
  if (t_writing) return false;
  t_writing = true;
  return true;
}

void TraceLeaveWrite() { t_writing = false; }

void TraceHex(const char* message, const void* bytes, u32 length) {
  if (!DiagnosticMode() || !TraceIsMessageOn() || !bytes || length == 0) return;
  try {
    std::string text = message ? message : "";
    // Never encode more than a line can show.
    u32 shown = length < kTraceLineSize / 2 ? length : kTraceLineSize / 2;
    u32 capacity = shown * 2 + shown / 128 + 2;
    std::string hex(capacity, '\0');
    int n = shown < 256 ? HexEncode(bytes, shown, hex.data(), capacity)
                        : HexEncodeLines(bytes, shown, hex.data(), capacity, 256);
    if (n < 0) return;
    hex.resize(static_cast<size_t>(n));
    text += shown < 256 ? " 0x" : "\n";
    text += hex;
    if (text.size() + 64 > kTraceLineSize) {
      text.resize(kTraceLineSize - 64 - 3);
      text += "...";
    }
    TraceMessage("%.*s", static_cast<int>(text.size()), text.c_str());
  } catch (...) {
  }
}

void TraceEvent(const char* name, const char* value, const char* detail) {
  if (!ContextGet()) return;
  u32 mask = TraceGetCallMask();
  if (mask != 0 && !(mask & 1)) return;
  if (!TraceIsOn()) return;
  ErrorKeeper keeper;
  try {
    std::string line = PrefixText();
    line += "Event - ";
    line += name ? name : "";
    line += " '";
    line += value ? value : "";
    line += "'";
    if (detail) {
      line += " ... ";
      line += detail;
    }
    line += '\n';
    TraceWriteLine(line.c_str());
  } catch (...) {
  }
}

void TraceBanner(const char* tag, const char* text) {
  const char* rule = "================================================================================";
  TraceMessage("%s - |%s", tag, rule);
  TraceMessage("%s - |", tag);
  TraceMessage("%s - |    %s", tag, text);
  TraceMessage("%s - |", tag);
  TraceMessage("%s - |%s", tag, rule);
}

void TraceEmergency(const char* text, u32 a, u32 b, u32 c, u32 d) {
  if (!ContextGet()) return;
  TraceOutputCallback callback = g_line.callback.load(std::memory_order_acquire);
  if (!SinkFileOn() && !callback) return;
  if (g_line.emergencyCount.fetch_add(1) >= kMaxEmergencyLines) return;
  ErrorKeeper keeper;
  char line[512];
  u32 used = TraceFormatPrefix(line, sizeof line);
  LineWriter out(line + used, sizeof line - used - 1);
  out.Append(text ? text : "", StrLength(text));
  for (u32 value : {a, b, c, d}) {
    char id[9] = {};
    TraceFormatId(value, id);
    out.Append(" ", 1);
    out.Append(id, 8);
  }
  used += out.used();
  line[used++] = '\n';
  line[used] = 0;
  if (const TraceSink* sink = Sink()) sink->appendToFile(line, used);
  if (callback == TraceStdoutMarker()) {
    std::fwrite(line, 1, used - 1, stdout);
    std::fflush(stdout);
  } else if (callback) {
    callback(line, used - 1);
  }
}

// ---- banner ----

void TracePrintBanner(bool started) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !TraceIsOn()) return;
  ErrorKeeper keeper;
  try {
    char program[kMaxPath];
    std::string line = PrefixText();
    line += "Application '";
    line += OsGetProgramPath(program, sizeof program) ? program : "UNKNOWN";
    line += "'";
    if (started) {
      // Linux has no window stations, so no name is added after the path.
      line += ", version " + DottedVersion(ctx->version ? ctx->version : kContextVersion) + ":0";
      if (ctx->installSpecial[0]) line += std::string(" ") + ctx->installSpecial;
      if (ctx->installPackage[0]) line += std::string(", package '") + ctx->installPackage + "'";
      if (ctx->installTime[0]) line += std::string(", time '") + ctx->installTime + "'";
    } else {
      line += " unloaded";
    }
    line += '\n';
    TraceWriteLine(line.c_str());
  } catch (...) {
  }
}

void TraceStartup(bool force) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  if (!force && ctx->bannerPrinted) return;
  ctx->bannerPrinted = true;
  TracePrintBanner(true);
  if (!DiagnosticMode() || !TraceIsMessageOn()) return;
  try {
    const std::string text = StartupText();
    if (!text.empty()) TraceMessage("Startup - %s", text.c_str());
  } catch (...) {
  }
}

void TracePrintUnloaded() {
  ProcessContext* ctx = ContextGet();
  if (ctx && ctx->bannerPrinted) TracePrintBanner(false);
}

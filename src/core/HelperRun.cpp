// Running commands and programs.
#include "core/HelperRun.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Command.h"
#include "core/Config.h"
#include "core/FileUtil.h"
#include "core/HelperRunClient.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/OsEnvironment.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"

namespace {

// Turns command text into running code: a tool command dispatched in this process or handed to a
// new host process, an entry function of another library, or a configured external utility.
// Commands pass through ParseRequest, which strips the prefixes, and then either DispatchCommand
// or StartHost takes the rest. Utility lines go through HelperFillCommandTemplate, which quotes
// each value for its place in the template. The two timed waits share ParseWaitText and WaitLoop
// and differ in the test they repeat. Failures come back as false, and the entry points that build
// strings catch exceptions so that none reaches their callers.
constexpr u32 kUtilityWaitSeconds = 60;
constexpr u32 kUtilityDigits = 4;
constexpr u32 kWaitDefaultMs = 10000;
constexpr u32 kWaitStepMin = 100;
constexpr u32 kWaitStepMax = 1000;
constexpr u32 kDebuggerPollMs = 999;
// Room for the environment variables of a utility template.
constexpr u32 kTemplateGrowth = 4096;

using EntryFunction = u32 (*)(void* window, void* instance, const char* commandLine, i32 show);

// A command line taken apart by its prefixes.
struct RunRequest {
  u32 bits = 0;  // 0: the host's own, else 32 or 64
  bool asUser = false;
  std::string userName;  // empty: the session's user
  std::string rest;      // the command without the prefixes
};

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The prefixes are read in a fixed order, at most one bitness and then "-user ". For example, "-64
// -user bob -setup x" gives bits 64, userName "bob" and rest "-setup x", while "-user -setup x"
// leaves the name empty because the next word is an option.
RunRequest ParseRequest(const char* command) {
  RunRequest request;
  const char* p = command;
  if (StartsWith(p, "-32 ")) {
    request.bits = 32;
    p += 4;
  } else if (StartsWith(p, "-64 ")) {
    request.bits = 64;
    p += 4;
  }
  if (StartsWith(p, "-user ")) {
    request.asUser = true;
    p += 6;
    // A name is a word of two or more characters that is not an option and
    // has a blank behind it; anything else stays part of the command.
    const char* blank = std::strchr(p, ' ');
    // The length test counts the characters before the blank, so "-user a b" has no name and keeps
    // "a b" as the command. A last word with no blank behind it also stays in the command.
    if (*p != '-' && *p != ' ' && blank && blank - p > 1) {
      request.userName.assign(p, static_cast<size_t>(blank - p));
      p = blank + 1;
    }
  }
  request.rest = p;
  return request;
}

void TraceMasked(const char* format, const char* command, const char* result) {
  if (!TraceIsMessageOn()) return;
  char* masked = HelperMaskCommandLine(command);
  // When masking fails an empty text is logged instead of the command, so a secret option value
  // never reaches the trace in plain form.
  TraceMessage(format, masked ? masked : "", result);
  std::free(masked);
}

// The host executable of the asked bitness; false when this build has no
// host of that bitness (the other-bitness folder holds none on Linux).
bool FindHost(u32 bits, char* path, u32 size) {
  if (!HelperFindHostProgram(path, size)) {
    TraceMessage("Helper - Host program not found");
    return false;
  }
  const bool host64 = IsBinary64Bit(path);
  u32 mode = 0;
  // A redirect is needed only when the host found differs from the asked bitness; 0 or a match
  // keeps the path as found. On success the redirect replaces the path in the caller's buffer.
  if (bits == 32 && host64) {
    mode = kRedirectTo32Bit;
  } else if (bits == 64 && !host64) {
    mode = kRedirectTo64Bit;
  } else {
    return true;
  }
  if (!OsRedirectSystemPath(mode, path, size)) {
    TraceMessage("Helper - Host program '%s' for %u bit FAILED", path, bits);
    return false;
  }
  return true;
}

bool StartHost(const RunRequest& request, u32* processId) {
  char host[kMaxPath];
  if (!FindHost(request.bits, host, sizeof host)) return false;
  bool started = false;
  if (request.asUser) {
    // Null stands for the session's user, so an empty name must not be passed on as an empty
    // string.
    const char* user = request.userName.empty() ? nullptr : request.userName.c_str();
    started = OsCreateUserProcess(user, host, request.rest.c_str(), 0, false, processId);
  } else {
    // Only the first seven characters are compared, ignoring case, so the blank is part of the
    // match: "-SETUP x" is elevated, a bare "-setup" is not. Starts as a user do not take this
    // branch.
    const bool elevate = StrCompareNoCaseN(request.rest.c_str(), "-setup ", 7) == 0;
    started = OsCreateProcess(host, request.rest.c_str(), 0, false, elevate, false, processId);
  }
  TraceMasked("Helper - Run command '%s' in new process %s", request.rest.c_str(), started ? "OK" : "FAILED");
  return started;
}

// Whether a value at this place of the template stands inside a quoted
// part, by the same rules the splitter applies.
bool InsideQuotes(const std::string& line, size_t end) {
  bool inside = false;
  size_t backslashes = 0;
  for (size_t i = 0; i < end; ++i) {
    const char c = line[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      if (backslashes % 2 == 0) {
        if (inside && i + 1 < end && line[i + 1] == '"') {
          ++i;  // "" inside quotes is a literal quote
        } else {
          inside = !inside;
        }
      }
    }
    // Any character other than a backslash ends the run, so only backslashes directly before a
    // quote count.
    backslashes = 0;
  }
  return inside;
}

// The value escaped so that the splitter gives it back: backslashes are
// doubled where a quote follows them, every quote is escaped.
std::string Escaped(const std::string& value, bool quoteFollows) {
  std::string out;
  size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The run is doubled and one more backslash escapes the quote itself: a\"b, with one
      // backslash, becomes a\\\"b with three. Before any other character the run is copied
      // unchanged, so ordinary paths keep their form.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(quoteFollows ? backslashes * 2 : backslashes, '\\');
  return out;
}

std::string Argument(const std::string& value, bool inside, bool quoteFollows) {
  if (inside) return Escaped(value, quoteFollows);
  if (!value.empty() && value.find_first_of(" \t\"") == std::string::npos) return value;
  return "\"" + Escaped(value, true) + "\"";
}

// Splits off the optional time: "500:abc" gives 500 and "abc", and "abc" gives the default and the
// whole text. Because a leading digit is read as the time, a target that itself begins with a
// digit needs an explicit time in front. The rest points into the caller's text, which must
// outlive the wait.
bool ParseWaitText(const char* text, u32* milliseconds, const char** rest) {
  *milliseconds = kWaitDefaultMs;
  *rest = text;
  if (*text >= '0' && *text <= '9') {
    const char* colon = std::strchr(text, ':');
    if (!colon) return false;
    *milliseconds = static_cast<u32>(TextToNumber(text));
    *rest = colon + 1;
  }
  return true;
}

// Tests first and sleeps afterwards, so even a total of 0 gets one try. A total of 250 uses the
// minimum step of 100 and tests at 0, 100 and 200; the next step would reach 300 and ends the
// wait. Only sleep steps are counted, so slow tests make the real wait longer than the total.
template <typename Test>
bool WaitLoop(u32 total, Test test) {
  u32 step = total / 10;
  if (step < kWaitStepMin) step = kWaitStepMin;
  if (step > kWaitStepMax) step = kWaitStepMax;
  u32 spent = 0;
  for (;;) {
    if (test()) return true;
    spent += step;
    if (spent > total) return false;
    OsSleep(step);
  }
}

// A debugger shows as the tracer of this process.
bool DebuggerAttached() {
  FILE* stream = HelperFileOpen("/proc/self/status", "rb");
  if (!stream) return false;
  char buffer[4096];
  u32 count = 0;
  // One byte is kept back for the terminator written below, which the text search relies on.
  HelperReadChunk(stream, reinterpret_cast<u8*>(buffer), sizeof buffer - 1, &count);
  HelperCloseFile(stream);
  buffer[count] = 0;
  const char* tracer = std::strstr(buffer, "TracerPid:");
  if (!tracer) return false;
  tracer += 10;
  while (*tracer == ' ' || *tracer == '\t') ++tracer;
  // The kernel reports 0 here when no process is tracing this one.
  return TextToNumber(tracer) != 0;
}

}  // namespace

void HelperTraceCommand(const char* tag, const char* label, const char* command) {
  if (!TraceIsMessageOn()) return;
  char* masked = HelperMaskCommandLine(command ? command : "");
  TraceMessage("%s - %s '%s'", tag ? tag : "", label ? label : "", masked ? masked : "");
  std::free(masked);
}

bool HelperRunCommandEx(const char* command, bool newProcess, u32* processId, u32* result) {
  if (processId) *processId = 0;
  if (result) *result = 0;
  if (!command) return false;
  try {
    RunRequest request = ParseRequest(command);
    // A prefix naming the bitness already running does not force a new process; only the opposite
    // one does, even if newProcess is false.
    const bool otherBitness = request.bits != 0 && (request.bits == 64) != IsBinary64Bit(nullptr);
    if (newProcess || otherBitness) return StartHost(request, processId);
    const u32 answer = DispatchCommand(nullptr, nullptr, request.rest.c_str(), 0);
    if (result) *result = answer;
    return true;
  } catch (...) {
    return false;
  }
}

bool HelperRunCommand(const char* command, bool newProcess) {
  return HelperRunCommandEx(command, newProcess, nullptr, nullptr);
}

bool HelperCallExternal(const char* libraryPath, const char* functionName, const char* commandLine,
                        u32* result) {
  if (!libraryPath || !libraryPath[0]) return false;
  const char* name = functionName ? functionName : "EntryAdmin";
  OsHandle module = OsLoadLibrary(libraryPath);
  if (!module) {
    TraceMessage("Helper - Load '%s' FAILED", libraryPath);
    return false;
  }
  bool called = false;
  try {
    // The result is written only after a completed call, so on failure the caller's variable keeps
    // its old value. An exception from the entry is swallowed here so that the unload below still
    // happens.
    auto entry = reinterpret_cast<EntryFunction>(OsGetProcAddress(module, name));
    if (entry) {
      const u32 answer = entry(nullptr, module, commandLine ? commandLine : "", 0);
      if (result) *result = answer;
      called = true;
    } else {
      TraceMessage("Helper - Function '%s' of '%s' FAILED", name, libraryPath);
    }
  } catch (...) {
  }
  OsFreeLibrary(module);
  return called;
}

// The handle is kept in a static and never released, which pins the library for the life of the
// process. The lock stops two threads from both loading it, and a failed attempt leaves the handle
// null, so a later call tries again.
bool HelperLoadMyself() {
  static std::mutex lock;
  static OsHandle held = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (held) return true;
  char path[kMaxPath];
  if (!OsGetLibraryPath(path, sizeof path)) return false;
  held = OsLoadLibrary(path);
  if (!held) return false;
  TraceMessage("Helper - Load myself enabled (will not get unloaded)");
  return true;
}

// Both waits poll without a time limit, so the calling thread stays here until the file appears or
// a tracer attaches.
void HelperWaitForDebugger(const char* setting) {
  if (!setting) return;
  if (StartsWith(setting, "exist:")) {
    const char* path = setting + 6;
    // Without a path nothing could ever end the wait.
    if (!path[0]) return;
    while (!HelperPathExists(path)) {
      TraceMessage("Helper - Wait for debugger attached");
      OsSleep(kDebuggerPollMs);
    }
  } else if (std::strcmp(setting, "1") == 0) {
    while (!DebuggerAttached()) {
      TraceMessage("Helper - Wait for debugger attached");
      OsSleep(kDebuggerPollMs);
    }
  }
}

std::string HelperFillCommandTemplate(const char* line, std::span<const HelperTemplateValue> values) {
  std::string out = line ? line : "";
  size_t from = 0;
  for (;;) {
    size_t best = std::string::npos;
    const HelperTemplateValue* chosen = nullptr;
    for (const HelperTemplateValue& v : values) {
      const size_t at = out.find(v.name, from);
      // A name not found yields npos, which is never less than best, so chosen stays null once no
      // placeholder remains. The leftmost match wins, whatever the order of the values.
      if (at < best) {
        best = at;
        chosen = &v;
      }
    }
    if (!chosen) return out;
    const size_t nameLength = std::strlen(chosen->name);
    // The quote state is worked out afresh for each placeholder, because earlier replacements have
    // changed the line and its offsets.
    const bool inside = InsideQuotes(out, best);
    const size_t after = best + nameLength;
    const bool quoteFollows = after < out.size() && out[after] == '"';
    // A value that was not given leaves no argument behind; an empty one
    // given stays an (empty) argument.
    const std::string argument = chosen->value ? Argument(chosen->value, inside, quoteFollows) : "";
    out.replace(best, nameLength, argument);
    from = best + argument.size();  // a value is never searched again
  }
}

bool HelperRunUtilityEx(const char* name, const char* parameter, const char* parameter2, u32* number,
                        u32* exitCode) {
  if (number) *number = 0;
  // Preset so that every early return reports a utility that did not end, rather than an exit code
  // of 0.
  if (exitCode) *exitCode = kOsStillActive;
  if (!name || !name[0]) return false;
  char resultPath[kMaxPath];
  if (!HelperMakeTempFileName(".res", resultPath, sizeof resultPath)) return false;
  bool ok = false;
  try {
    char* configured = GetConfigStringDup("Utility", name, false);
    if (!configured) {
      TraceMessage("Helper - Utility '%s' not configured", name);
    } else {
      // The environment goes into the template only, so that a parameter
      // is never expanded.
      std::string templ(configured);
      std::free(configured);
      // The expansion works in place, so the string is enlarged first and then cut back to its
      // terminator; without the cut, the padding zeros would stay in the template.
      templ.resize(templ.size() + kTemplateGrowth, '\0');
      OsExpandEnvironment(templ.data(), static_cast<u32>(templ.size()));
      templ.resize(std::strlen(templ.c_str()));
      const HelperTemplateValue values[] = {{"{parameter}", parameter},
                                            {"{parameter1}", parameter},
                                            {"{parameter2}", parameter2},
                                            {"{result}", resultPath}};
      const std::string line = HelperFillCommandTemplate(templ.c_str(), values);
      u32 code = kOsStillActive;
      const bool started =
          OsCreateProcessEx(nullptr, line.c_str(), kUtilityWaitSeconds, false, false, false, nullptr, &code);
      if (exitCode) *exitCode = code;
      ok = started && code == 0;
      if (started && number) {
        u8* data = nullptr;
        const u32 length = HelperReadFile(&data, resultPath);
        u32 value = 0;
        // Reading stops at the first non-digit or after four digits: "12ab" gives 12 and "12345"
        // gives 1234. The file is read even after a non-zero exit code, so a number can come with
        // a false result.
        for (u32 i = 0; i < length && i < kUtilityDigits && data[i] >= '0' && data[i] <= '9'; ++i) {
          value = value * 10 + (data[i] - '0');
        }
        std::free(data);
        *number = value;
      }
      TraceMessage("Helper - Utility '%s' (%u) %s", name, code, ok ? "OK" : "FAILED");
    }
  } catch (...) {
    ok = false;
  }
  // Reached on success, on failure and after an exception, so the temporary file does not outlive
  // the call.
  HelperDeleteFileEx(resultPath, true);
  return ok;
}

bool HelperRunUtility(const char* name, const char* parameter, const char* parameter2, u32* number) {
  return HelperRunUtilityEx(name, parameter, parameter2, number, nullptr);
}

bool HelperWaitCommunication(const char* text) {
  if (!text) return false;
  u32 total = 0;
  const char* connection = nullptr;
  if (!ParseWaitText(text, &total, &connection)) return false;
  const bool ok = WaitLoop(total, [connection] { return RunClientTestConnection(connection); });
  TraceMessage("Helper - Wait communication '%s' %s", connection, ok ? "OK" : "FAILED");
  return ok;
}

bool HelperWaitCondition(const char* text) {
  if (!text) return false;
  u32 total = 0;
  const char* condition = nullptr;
  if (!ParseWaitText(text, &total, &condition)) return false;
  // The configuration is fetched and released within each try, so no reference is held while the
  // loop sleeps. A missing configuration counts as a failed try and the wait goes on.
  const bool ok = WaitLoop(total, [condition] {
    CConfig* config = GetConfig();
    if (!config) return false;
    const bool holds = config->CheckCondition(condition);
    ReleaseConfig(config);
    return holds;
  });
  TraceMessage("Helper - Condition '%s' %s", condition, ok ? "TRUE" : "FALSE");
  return ok;
}

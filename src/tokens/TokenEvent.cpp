#include "tokens/TokenEvent.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Expand.h"
#include "core/HelperRun.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsProcess.h"

namespace {

constexpr u32 kActionNameMax = 63;
constexpr u32 kActionCommandMax = 255;
constexpr u32 kProgramNameMax = 260;
constexpr u32 kRunAsMax = 15;
constexpr u32 kEventActionMax = 31;
// A window that still matches by class after this many requests to close
// is left alone.
constexpr u32 kCloseRequestsMax = 30;

std::mutex g_callsLock;
TokenEventCalls g_calls{};

TokenEventCalls Calls() {
  std::lock_guard<std::mutex> guard(g_callsLock);
  return g_calls;
}

bool StartsNoCase(const char* text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return StrCompareNoCaseN(text, prefix, static_cast<u32>(n)) == 0;
}

std::string Masked(const std::string& text) {
  char* masked = HelperMaskCommandLine(text.c_str());
  std::string out = masked ? masked : text;
  std::free(masked);
  return out;
}

// What the placeholders of one event are filled from.
struct Values {
  TokenListEntry* entry = nullptr;
  const CertListEntry* certificate = nullptr;
  const char* extra = nullptr;
  const char* path = nullptr;
  const char* uniqueId = nullptr;
  const char* winStation = nullptr;
};

bool HasPlaceholder(const std::string& text) { return text.find('{') != std::string::npos; }

// One value: the text of a single word or target, filled on its own, so
// that whatever the value holds stays inside it.
bool Fill(const Values* values, std::string* text) {
  if (!values || !HasPlaceholder(*text)) return true;
  std::vector<char> buffer(kTokenEventCommandMax, 0);
  if (text->size() >= buffer.size()) return false;
  std::memcpy(buffer.data(), text->c_str(), text->size() + 1);
  const u32 capacity = static_cast<u32>(buffer.size());
  if (values->path) StrReplaceAll(buffer.data(), capacity, "{path}", values->path);
  if (values->uniqueId) StrReplaceAll(buffer.data(), capacity, "{uniqueid}", values->uniqueId);
  if (values->winStation)
    StrReplaceAll(buffer.data(), capacity, "{wts:win-station-name}", values->winStation);
  if (!ExpandVariablesFor(buffer.data(), capacity, values->entry, values->certificate, values->extra))
    return false;
  *text = buffer.data();
  return true;
}

// Windows command-line quoting: the facade's start splits the text back
// into exactly these words.
std::string QuoteWord(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

enum class Kind {
  kNothing,
  kParallel,
  kApplication,
  kScript,
  kOpen,
  kClose,
  kKill,
  kLock,
  kSelf,
  kSleep,
  kWait
};

struct Command {
  Kind kind = Kind::kNothing;
  std::string text;  // the command as given, for the log
  // application
  std::string program;
  std::string arguments;
  u32 waitSeconds = 60;
  std::string runAs;
  bool hasRunAs = false;
  // self, self-force
  std::string line;
  bool force = false;
  // close, kill, script, open, wait
  std::string target;
  std::string className;
  bool hasClass = false;
  // lock
  bool activeOnly = false;
  // sleep, wait
  u32 number = 0;
  std::unique_ptr<Command> inner;
};

bool Prepare(const char* command, const Values* values, Command* out);

bool PrepareApplication(const std::string& rest, const Values* values, Command* out) {
  std::string program, arguments;
  if (!rest.empty() && rest[0] == '"') {
    const size_t close = rest.find('"', 1);
    if (close == std::string::npos) return false;
    program = rest.substr(1, close - 1);
    size_t from = close + 1;
    while (from < rest.size() && rest[from] == ' ') ++from;
    arguments = rest.substr(from);
  } else if (const size_t blank = rest.find(' '); blank != std::string::npos) {
    program = rest.substr(0, blank);
    arguments = rest.substr(blank + 1);
  } else if (rest.size() < kProgramNameMax) {
    program = rest;
  } else {
    return false;
  }
  if (StrCompareNoCase(program.c_str(), "self") == 0) {
    char host[kMaxPath];
    if (!HelperFindHostProgram(host, sizeof host)) return false;
    program = host;
  } else {
    if (!Fill(values, &program)) return false;
    std::vector<char> path(kMaxPath, 0);
    if (program.size() >= path.size()) return false;
    std::memcpy(path.data(), program.c_str(), program.size() + 1);
    if (!HelperExpandPathEx(path.data(), static_cast<u32>(path.size()), false)) return false;
    program = path.data();
  }
  // The options are read from the command as configured, never from a value.
  std::string padded = " " + arguments;
  const size_t wait = padded.find(" -wait ");
  if (wait != std::string::npos) {
    size_t digits = wait + 7;
    size_t end = digits;
    while (end < padded.size() && std::isdigit(static_cast<unsigned char>(padded[end]))) ++end;
    if (end > digits) {
      out->waitSeconds =
          static_cast<u32>(std::strtoul(padded.substr(digits, end - digits).c_str(), nullptr, 10));
      padded.erase(wait, end - wait);
    }
  }
  arguments = padded.substr(padded.empty() || padded[0] != ' ' ? 0 : 1);
  std::vector<char> expanded(kTokenEventCommandMax, 0);
  if (arguments.size() >= expanded.size()) return false;
  std::memcpy(expanded.data(), arguments.c_str(), arguments.size() + 1);
  // A program alone has nothing to expand (the expansion takes an empty result for a failure).
  if (!arguments.empty() && !HelperExpandPathEx(expanded.data(), static_cast<u32>(expanded.size()), false))
    return false;
  std::vector<std::string> words = OsSplitArguments(expanded.data());
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (StrCompareNoCase(words[i].c_str(), "-runas") == 0 && i + 1 < words.size() && !out->hasRunAs) {
      std::string value = words[i + 1];
      if (!Fill(values, &value)) return false;
      out->hasRunAs = true;
      out->runAs = value.substr(0, kRunAsMax);
    }
    std::string word = words[i];
    if (!Fill(values, &word)) return false;
    if (!line.empty()) line += ' ';
    line += QuoteWord(word);
  }
  out->program = program;
  out->arguments = line;
  return true;
}

// A tool command line: the words as configured, values each one quoted word
// that the option reader takes as a single value. A value that holds a
// double quote cannot be carried so, and the command is not run.
bool PrepareSelf(const std::string& rest, const Values* values, Command* out) {
  const std::vector<std::string> words = OsSplitArguments(rest.c_str());
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    const bool value = values && HasPlaceholder(word);
    if (value && i == 0) out->force = false;  // a command word from a value runs under the policy
    if (!Fill(values, &word)) return false;
    if (value && word.find('"') != std::string::npos) {
      TraceMessage("TokenEvent - Value with a quote refused in '%s'", Masked(rest).c_str());
      return false;
    }
    const bool quote =
        word.empty() || word.find_first_of(" \t") != std::string::npos || (value && word[0] == '-');
    if (!line.empty()) line += ' ';
    if (word.find('"') != std::string::npos) {
      line += QuoteWord(word);
    } else {
      line += quote ? "\"" + word + "\"" : word;
    }
  }
  out->line = line;
  return true;
}

bool Prepare(const char* command, const Values* values, Command* out) {
  out->text = command;
  const char* rest = nullptr;
  struct Keyword {
    const char* word;
    Kind kind;
  };
  static const Keyword keywords[] = {{"parallel ", Kind::kParallel}, {"application ", Kind::kApplication},
                                     {"script ", Kind::kScript},     {"open ", Kind::kOpen},
                                     {"close ", Kind::kClose},       {"kill ", Kind::kKill},
                                     {"lock", Kind::kLock},          {"self ", Kind::kSelf},
                                     {"self-force ", Kind::kSelf},   {"sleep ", Kind::kSleep},
                                     {"wait ", Kind::kWait}};
  for (const Keyword& keyword : keywords) {
    if (StartsNoCase(command, keyword.word)) {
      out->kind = keyword.kind;
      out->force = StartsNoCase(command, "self-force ");
      rest = command + std::strlen(keyword.word);
      break;
    }
  }
  if (!rest) return true;
  std::string text = rest;
  switch (out->kind) {
    case Kind::kParallel:
      out->inner = std::make_unique<Command>();
      return Prepare(rest, values, out->inner.get());
    case Kind::kApplication:
      return PrepareApplication(text, values, out);
    case Kind::kSelf:
      return PrepareSelf(text, values, out);
    case Kind::kClose:
      if (StartsNoCase(rest, "class ")) {
        text = rest + 6;
        const size_t blank = text.find(' ');
        out->hasClass = true;
        out->className = text.substr(0, blank);
        text = blank == std::string::npos ? "" : text.substr(blank + 1);
        if (!Fill(values, &out->className)) return false;
      }
      out->target = text;
      return Fill(values, &out->target);
    case Kind::kLock:
      out->activeOnly = HelperHasOption(rest, "-active");
      return true;
    case Kind::kWait: {
      char type[32] = {}, name[256] = {};
      out->number = 0;
      if (!HelperGetOption(rest, "-type", type, sizeof type) || StrCompareNoCase(type, "window") != 0) {
        out->kind = Kind::kNothing;
        return true;
      }
      HelperGetOption(rest, "-name", name, sizeof name);
      u32 timeout = 0;
      if (HelperGetOptionNumber(rest, "-timeout", &timeout) && timeout != 0xFFFFFFFF) out->number = timeout;
      out->target = name;
      return Fill(values, &out->target);
    }
    case Kind::kSleep:
      if (!Fill(values, &text)) return false;
      out->number = static_cast<u32>(std::strtoul(text.c_str(), nullptr, 10));
      return true;
    default:
      out->target = text;
      return Fill(values, &out->target);
  }
}

u32 Run(Command& command);

u32 ParallelThread(void* parameter) {
  std::unique_ptr<Command> command(static_cast<Command*>(parameter));
  Run(*command);
  return 0;
}

void KillProcess(u32 processId) {
  if (processId == OsGetCurrentProcessId()) {
    TraceMessage("TokenEvent - Kill process self skipped");
    return;
  }
  TraceMessage("TokenEvent - Kill process %u", processId);
  OsTerminateProcess(processId);
}

u32 RunKill(const std::string& target) {
  const bool digits = !target.empty() && target.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    const u32 processId = static_cast<u32>(std::strtoul(target.c_str(), nullptr, 10));
    if (processId != 0) KillProcess(processId);
    return 1;
  }
  std::vector<char> path(kMaxPath, 0);
  if (target.size() >= path.size()) return 1;
  std::memcpy(path.data(), target.c_str(), target.size() + 1);
  if (!HelperExpandPath(path.data(), static_cast<u32>(path.size()))) return 1;
  if (!std::strchr(path.data(), '\\') && !std::strchr(path.data(), '/')) return 1;
  TraceMessage("TokenEvent - Kill application '%s'", path.data());
  u32 last = 0;
  for (u32 round = 0; round < 256; ++round) {
    const u32 processId = OsFindProcessId(path.data());
    if (processId == 0) break;
    // Our own process stays, and so does one that would not end.
    if (processId == last || processId == OsGetCurrentProcessId()) {
      KillProcess(processId);
      break;
    }
    KillProcess(processId);
    last = processId;
  }
  return 1;
}

u32 RunClose(const Command& command) {
  TraceMessage("TokenEvent - Close '%s'", command.text.c_str() + 6);
  const TokenEventCalls calls = Calls();
  if (!calls.findWindow || !calls.postClose) {
    TraceMessage("TokenEvent - Windows are not available");
    return 0;
  }
  const char* className = command.hasClass ? command.className.c_str() : nullptr;
  u64 window = 0;
  u32 processId = 0;
  for (u32 asked = 0;
       asked < kCloseRequestsMax && calls.findWindow(className, command.target.c_str(), &window, &processId);
       ++asked) {
    calls.postClose(window);
    if (command.hasClass) continue;
    // A window of this process closes when its loop takes the message;
    // this process is never waited for, nor ended.
    if (processId == OsGetCurrentProcessId()) break;
    // A program found by its title gets about three seconds to end.
    for (u32 i = 0; i < 30 && processId && OsIsProcessRunning(processId); ++i) OsSleep(99);
    if (processId && OsIsProcessRunning(processId)) KillProcess(processId);
  }
  return 1;
}

u32 RunLock(const Command& command) {
  const TokenEventCalls calls = Calls();
  if (!calls.isWorkstationLocked || !calls.lockWorkstation) {
    TraceMessage("TokenEvent - Workstation lock is not available");
    return 0;
  }
  if (calls.isWorkstationLocked()) {
    TraceMessage("TokenEvent - Workstation already locked");
    return 1;
  }
  if (command.activeOnly && !(calls.hasLogonCredential && calls.hasLogonCredential())) return 1;
  calls.lockWorkstation();
  return 1;
}

u32 RunWait(const Command& command) {
  const TokenEventCalls calls = Calls();
  if (!calls.findWindow) {
    TraceMessage("TokenEvent - Windows are not available");
    return 0;
  }
  u32 waited = 0;
  for (;;) {
    u64 window = 0;
    u32 processId = 0;
    if (calls.findWindow(command.target.c_str(), "", &window, &processId)) return 1;
    if (waited >= command.number) return 0;
    OsSleep(100);
    waited += 100;
  }
}

u32 RunApplication(const Command& command) {
  TraceMessage("TokenEvent - Application '%s'", command.program.c_str());
  u32 processId = 0;
  bool started = false;
  const char* program = command.program.c_str();
  const char* arguments = command.arguments.c_str();
  if (command.hasRunAs && StrCompareNoCase(command.runAs.c_str(), "system") == 0) {
    started = OsCreateProcess(program, arguments, command.waitSeconds, true, true, false, &processId);
  } else if (command.hasRunAs && StrCompareNoCase(command.runAs.c_str(), "user") == 0) {
    started = OsCreateUserProcess(OsIsSystemAccount() ? "Console" : nullptr, program, arguments,
                                  command.waitSeconds, false, &processId);
  } else if (command.hasRunAs) {
    started = OsCreateUserProcess(command.runAs.c_str(), program, arguments, command.waitSeconds, false,
                                  &processId);
  } else {
    started = OsCreateProcess(program, arguments, command.waitSeconds, true, false, false, &processId);
  }
  return started ? processId : 0;
}

u32 RunSelf(const Command& command) {
  ProcessContext* ctx = command.force ? ContextGet() : nullptr;
  const bool before = ctx ? ctx->commandPolicyBypass : false;
  if (ctx) ctx->commandPolicyBypass = true;
  const bool ran = HelperRunCommand(command.line.c_str(), false);
  if (ctx) ctx->commandPolicyBypass = before;
  return ran ? 1 : 0;
}

u32 Run(Command& command) {
  TraceMessage("TokenEvent - Execute command '%s'", Masked(command.text).c_str());
  switch (command.kind) {
    case Kind::kParallel: {
      Command* inner = command.inner.release();
      OsThread* thread = inner ? StartThread(ParallelThread, inner) : nullptr;
      if (!thread) {
        delete inner;
        return 0;
      }
      ThreadClose(thread);
      return 1;
    }
    case Kind::kApplication:
      return RunApplication(command);
    case Kind::kScript:
      return OsShellOpen(command.target.c_str(), true, false) ? 1 : 0;
    case Kind::kOpen:
      return OsShellOpen(command.target.c_str(), false, true) ? 1 : 0;
    case Kind::kClose:
      return RunClose(command);
    case Kind::kKill:
      return RunKill(command.target);
    case Kind::kLock:
      return RunLock(command);
    case Kind::kSelf:
      return RunSelf(command);
    case Kind::kSleep:
      OsSleep(command.number);
      return 1;
    case Kind::kWait:
      return RunWait(command);
    default:
      return 0;
  }
}

u32 RunEvent(const char* command, const Values& values) {
  char action[kEventActionMax + 1] = {};
  if (!HelperGetOption(command, "-action", action, sizeof action) || !action[0]) return 6;
  const bool wait = HelperHasOption(command, "-wait");
  u32 timeout = 0;
  if (!HelperGetOptionNumber(command, "-timeout", &timeout) || timeout == 0xFFFFFFFF) timeout = 0;
  const TokenEventCalls calls = Calls();
  if (!calls.requestEventAction) {
    TraceMessage("TokenEvent - Event component is not available");
    return 6;
  }
  return calls.requestEventAction(action, values.entry, values.certificate, values.extra, values.uniqueId,
                                  wait, timeout)
             ? 0
             : 6;
}

}  // namespace

bool TokenEventGetAction(const char* name, char* buffer, u32 size) {
  if (!name || !name[0]) return false;
  CConfig* config = GetConfig();
  if (!config) return false;
  char* command = config->FindValueByPrefix("Action", name);
  ReleaseConfig(config);
  if (!command) return false;
  bool ok = true;
  if (buffer) {
    const size_t length = std::strlen(command);
    ok = length < size;
    if (ok) std::memcpy(buffer, command, length + 1);
  }
  std::free(command);
  return ok;
}

u32 TokenEventRunCommand(const char* command, TokenListEntry* entry, const CertListEntry* certificate,
                         const char* extra, const char* path, const char* uniqueId, const char* winStation) {
  if (!command || std::strlen(command) >= kTokenEventCommandMax) return 0;
  Values values;
  values.entry = entry;
  values.certificate = certificate;
  values.extra = extra;
  values.path = path;
  values.uniqueId = uniqueId;
  values.winStation = winStation;
  try {
    if (StartsNoCase(command, "event ")) {
      // The options are the command's own; values travel in the call.
      return RunEvent(command, values);
    }
    Command prepared;
    if (!Prepare(command, &values, &prepared)) {
      TraceMessage("TokenEvent - Command '%s' skipped", Masked(command).c_str());
      return 0;
    }
    return Run(prepared);
  } catch (...) {
    return 0;
  }
}

u32 TokenEventExecute(const char* command) {
  if (!command || std::strlen(command) >= kTokenEventCommandMax) return 0;
  try {
    Command prepared;
    if (!Prepare(command, nullptr, &prepared)) return 0;
    return Run(prepared);
  } catch (...) {
    return 0;
  }
}

u32 TokenEventRunCommands(const char* actionList, TokenListEntry* entry, const CertListEntry* certificate,
                          const char* extra, const char* path, const char* uniqueId, const char* winStation) {
  if (!actionList) return 0;
  u32 result = 0;
  const char* at = actionList;
  while (*at) {
    const char* end = std::strchr(at, ';');
    const size_t length = end ? static_cast<size_t>(end - at) : std::strlen(at);
    std::string name(at, length);
    at += length + (end ? 1 : 0);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty() || name.size() > kActionNameMax) continue;
    TraceMessage("TokenEvent - Call '%s'", name.c_str());
    char command[kActionCommandMax + 1];
    if (!TokenEventGetAction(name.c_str(), command, sizeof command)) continue;
    result = TokenEventRunCommand(command, entry, certificate, extra, path, uniqueId, winStation);
  }
  return result;
}

u32 TokenEventRunCommandsShort(const char* actionList, TokenListEntry* entry,
                               const CertListEntry* certificate, const char* extra, const char* winStation) {
  return TokenEventRunCommands(actionList, entry, certificate, extra, nullptr, nullptr, winStation);
}

void TokenEventRegisterCalls(const TokenEventCalls& calls) {
  std::lock_guard<std::mutex> guard(g_callsLock);
  auto take = [](auto* into, auto from) {
    if (from) *into = from;
  };
  take(&g_calls.requestEventAction, calls.requestEventAction);
  take(&g_calls.findWindow, calls.findWindow);
  take(&g_calls.postClose, calls.postClose);
  take(&g_calls.isWorkstationLocked, calls.isWorkstationLocked);
  take(&g_calls.lockWorkstation, calls.lockWorkstation);
  take(&g_calls.hasLogonCredential, calls.hasLogonCredential);
}

void TokenEventClearCalls() {
  std::lock_guard<std::mutex> guard(g_callsLock);
  g_calls = TokenEventCalls{};
}

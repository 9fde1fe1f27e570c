// Command entry, policy and dispatch.
#include "core/Command.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/ConfigCommand.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/ConvertCommand.h"
#include "core/ErrorName.h"
#include "core/HelperProcess.h"
#include "core/HelperRun.h"
#include "core/HelperView.h"
#include "core/LanguageCommand.h"
#include "core/Monitor.h"
#include "core/Option.h"
#include "core/PluginMessage.h"
#include "core/Proxy.h"
#include "core/ServiceClient.h"
#include "core/StorageDb.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "core/TraceTool.h"
#include "system/DataStoreCommand.h"
#include "system/OsEnvironment.h"
#include "system/OsFile.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/Registry.h"

namespace {

constexpr const char* kVerbosePrefix = "-verbose ";
constexpr const char* kUrlPrefix = "-url ";
constexpr const char* kDefaultCommand = "-service user";
constexpr u32 kUrlNotRun = 6;
constexpr u32 kUrlTimeout = 600;  // seconds

// What a handler gets: the window handle, the whole line and the text
// behind the command word.
struct CommandCall {
  void* window;
  const char* line;
  const char* rest;
};

using EntryHandler = u32 (*)(const CommandCall& call);

struct CommandEntry {
  const char* word;
  EntryHandler handler;  // null: registered by a higher floor, or not part of this build
  bool handlerResult;      // the command's result is the handler's, else 0
};

// Logs a command line with the values of its secret options masked.
void TraceCommandLine(const char* label, const char* line) {
  if (!TraceIsMessageOn()) return;
  char* masked = HelperMaskCommandLine(line);
  TraceMessage("%s - %s '%s'", "Main", label, masked ? masked : "");
  std::free(masked);
}

// The command word as the user typed it, without a trailing blank.
std::string WordOf(const char* word) {
  std::string text = word;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// What the running command's failure line says beside its result.
struct Outcome {
  bool answered = false;
  std::string reason;
};
thread_local Outcome t_outcome;

void WriteLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

u32 NotAvailable(const char* word) {
  std::string name = WordOf(word);
  TraceMessage("Main - Command '%s' not available", name.c_str());
  WriteLine("Command '" + name + "' is not available in this version.");
  t_outcome.answered = true;
  return kCommandNotAvailable;
}

// A command that failed must not exit as if it had worked: scripts that
// drive the tool go by the exit code.

u32 RunConfig(const CommandCall& call) {
  if (!ConfigCommandHasVerb(call.rest)) {
    CommandSetUnknownSubcommand(call.rest);
    return kCommandFailed;
  }
  if (ConfigCommand(call.rest)) return 0;
  // Exit code 1 is the condition's answer, as test(1) gives it.
  if (ConfigCommandIsCondition(call.rest)) t_outcome.answered = true;
  return kCommandFailed;
}

u32 RunProcess(const CommandCall& call) {
  return HelperProcessCommand(call.rest) ? 0 : kCommandFailed;
}

u32 RunRegistry(const CommandCall& call) {
  return RegistryCommand(call.rest) ? 0 : kCommandFailed;
}

u32 RunNew(const CommandCall& call) { return HelperRunCommand(call.rest, true) ? 0 : kCommandFailed; }

u32 RunView(const CommandCall& call) {
  HelperViewFile(call.rest);
  return 0;
}

u32 RunClearTemp(const CommandCall&) {
  HelperClearTemp();
  return 0;
}

// Its count of converted texts is no failure code.
u32 RunLanguage(const CommandCall& call) {
  LanguageCommand(call.rest);
  return 0;
}

u32 RunMonitorProcess(const CommandCall& call) { return HelperMonitorRunCommand(call.rest); }

// The requests below are answered by the service: without a way to reach
// it they cannot run at all.
u32 RunMonitor(const CommandCall& call) {
  if (!ServiceClientAvailable()) return NotAvailable("-monitor ");
  return MonitorToolCommand(call.rest);
}

u32 RunProxy(const CommandCall& call) {
  if (StrCompareNoCaseN(call.rest, "process ", 8) != 0 && !ServiceClientAvailable()) {
    return NotAvailable("-proxy ");
  }
  return ProxyToolCommand(call.rest);
}

u32 RunEndSession(const CommandCall& call) {
  if (!ServiceClientAvailable()) return NotAvailable("-endsession ");
  return SendServiceRequest("endsession", call.rest, nullptr) == 0 ? 0 : kCommandFailed;
}

u32 RunFormat(const CommandCall& call) {
  ConvertCommand(call.rest);
  return 0;
}

u32 RunResource(const CommandCall& call) {
  const int done = DataStoreCommand(call.rest);
  if (done == kDataStoreCommandUnknown) CommandSetUnknownSubcommand(call.rest);
  return done == kDataStoreCommandDone ? 0 : kCommandFailed;
}

// Native messaging speaks binary frames; POSIX streams make no text-mode
// translation, so standard input and output serve as they are.
u32 RunPluginStdio(const CommandCall&) {
  PluginMessageLoop(stdin, stdout, false, false);
  return 0;
}

u32 RunPluginStdioVerbose(const CommandCall&) {
  PluginMessageLoop(stdin, stdout, false, true);
  return 0;
}

u32 RunPluginFile(const CommandCall& call) {
  PluginFileCommand(call.rest);
  return 0;
}

u32 RunTrace(const CommandCall& call) {
  TraceCommand(call.rest);
  return 0;
}

// The first table, in matching order: where one word begins another, the
// longer one comes first.
const CommandEntry kCommands[] = {
    {"-new ", RunNew, true},           {"-action ", nullptr, false},
    {"-cache ", nullptr, false},        {"-capi ", nullptr, false},
    {"-clear temp", RunClearTemp, false},    {"-config ", RunConfig, false},
    {"-cp test ", nullptr, false},      {"-crypt ", nullptr, true},
    {"-csp ", nullptr, false},          {"-dialog ", nullptr, true},
    {"-exitwindows ", nullptr, false},  {"-extern ", nullptr, false},
    {"-format ", RunFormat, false},       {"-ksp ", nullptr, false},
    {"-language ", RunLanguage, false},     {"-monitor run ", RunMonitorProcess, false},
    {"-monitor ", RunMonitor, false},      {"-endsession ", RunEndSession, false},
    {"-net ", nullptr, false},          {"-plugin stdio -verbose", RunPluginStdioVerbose, false},
    {"-plugin stdio", RunPluginStdio, false},  {"-plugin file ", RunPluginFile, false},
    {"-proxy ", RunProxy, false},        {"-process ", RunProcess, false},
    {"-registry ", RunRegistry, false}, {"-resource ", RunResource, false},
    {"-scs ", nullptr, false},          {"-service ", nullptr, false},
    {"-taskbar ", nullptr, false},      {"-netcontrol ", nullptr, false},
    {"-test ", nullptr, false},         {"-tpm ", nullptr, false},
    {"-trace", RunTrace, false},        {"-view ", RunView, false},
    {"-webauthn ", nullptr, false},     {"-install", nullptr, true},
    {"-uninstall", nullptr, true},      {"-setup ", nullptr, true},
};

std::atomic<const Pkcs11CommandHandlers*> g_pkcs11Handlers{nullptr};

constexpr size_t kFirstCount = sizeof kCommands / sizeof kCommands[0];
// The registered handlers of the entries without one of their own, by the
// entry's position: the first table, then the PKCS#11 table.
std::atomic<CommandHandler> g_registered[kFirstCount + 8];

u32 RunRegistered(Pkcs11CommandHandler Pkcs11CommandHandlers::*member, const char* word, const CommandCall& call) {
  const Pkcs11CommandHandlers* handlers = g_pkcs11Handlers.load();
  Pkcs11CommandHandler handler = handlers ? handlers->*member : nullptr;
  if (!handler) return NotAvailable(word);
  return handler(call.window, call.rest);
}

u32 RunToken(const CommandCall& call) { return RunRegistered(&Pkcs11CommandHandlers::token, "-token ", call); }
u32 RunLogin(const CommandCall& call) { return RunRegistered(&Pkcs11CommandHandlers::login, "-login ", call); }
u32 RunLogout(const CommandCall& call) { return RunRegistered(&Pkcs11CommandHandlers::logout, "-logout ", call); }

// Commands that run inside the initialised PKCS#11 wrapper.
const CommandEntry kPkcs11Commands[] = {
    {"-command", nullptr, true},  {"-login ", RunLogin, true}, {"-logout ", RunLogout, false},
    {"-report ", nullptr, false}, {"-token ", RunToken, true}, {"-watch ", nullptr, false},
};
static_assert(sizeof kPkcs11Commands / sizeof kPkcs11Commands[0] <= 8, "room for the registered handlers");

// The word matches over its length, ASCII case ignored. A word that does
// not end in a blank must be followed by a blank or the end, so that the
// command name the policy checked is the word that runs ("-tracex" is not
// "-trace").
bool WordMatches(const char* line, const char* word) {
  u32 n = StrLength(word);
  if (StrCompareNoCaseN(line, word, n) != 0) return false;
  return word[n - 1] == ' ' || line[n] == 0 || line[n] == ' ';
}

template <size_t N>
const CommandEntry* FindEntry(const CommandEntry (&table)[N], const char* line) {
  for (const CommandEntry& entry : table) {
    if (WordMatches(line, entry.word)) return &entry;
  }
  return nullptr;
}

std::atomic<CommandHandler>* RegisteredSlot(const CommandEntry& entry) {
  if (&entry >= kCommands && &entry < kCommands + kFirstCount) return &g_registered[&entry - kCommands];
  return &g_registered[kFirstCount + (&entry - kPkcs11Commands)];
}

u32 RunEntry(const CommandEntry& entry, void* window, const char* line) {
  CommandCall call{window, line, line + StrLength(entry.word)};
  u32 result = 0;
  if (entry.handler) {
    result = entry.handler(call);
  } else if (CommandHandler registered = RegisteredSlot(entry)->load()) {
    result = registered(window, line, call.rest);
  } else {
    return NotAvailable(entry.word);
  }
  // Handlers without a result of their own still report a failure.
  bool failed = result == kCommandFailed || result == kCommandNotAvailable;
  return entry.handlerResult || failed ? result : 0;
}

// The line's first word, and the second one behind it.
std::string FirstWord(const char* line) {
  const char* end = std::strchr(line, ' ');
  return end ? std::string(line, end) : std::string(line);
}

// The one line of a command word that no table has: one whose first word
// begins a command ("-token", "-plugin stdio2") lacks or has a wrong word
// behind it.
u32 UnknownCommand(const char* line) {
  const std::string first = FirstWord(line);
  std::string known;
  const auto search = [&](const auto& table) {
    for (const CommandEntry& entry : table) {
      if (known.empty() && StrCompareNoCase(FirstWord(entry.word).c_str(), first.c_str()) == 0)
        known = WordOf(entry.word);
    }
  };
  search(kCommands);
  search(kPkcs11Commands);
  const char* rest = line + first.size();
  while (*rest == ' ') ++rest;
  std::string text;
  if (known.empty()) {
    text = "Unknown command '" + first + "'.";
  } else if (*rest == 0) {
    text = "Command '" + first + "' needs more words (as '" + known + "').";
  } else {
    text = "Unknown subcommand '" + FirstWord(rest) + "' of '" + first + "'.";
  }
  TraceMessage("Main - %s", text.c_str());
  WriteLine(text);
  return kCommandUnknown;
}

// "Command '-x' failed: NAME (0xV): reason." for a result nobody answered.
void ReportFailure(const char* word, u32 result, bool pkcs11) {
  if (result == 0 || t_outcome.answered) return;
  const Pkcs11CommandHandlers* handlers = g_pkcs11Handlers.load();
  const char* name =
      pkcs11 && handlers && handlers->resultName ? handlers->resultName(result) : HelperErrorName(result);
  char value[16];
  std::snprintf(value, sizeof value, "0x%X", result);
  std::string text = "Command '" + WordOf(word) + "' failed: ";
  if (name && std::strncmp(name, "0x", 2) != 0) {
    text += std::string(name) + " (" + value + ")";
  } else {
    text += value;
  }
  if (!t_outcome.reason.empty()) text += ": " + t_outcome.reason;
  TraceMessage("Main - %s", text.c_str());
  WriteLine(text + ".");
}

// Without a console facade a key is one byte of standard input; a closed or
// redirected input does not hold the process.
void WaitForKey() {
  std::fputs("> Press a key to continue...", stderr);
  std::fflush(stderr);
  (void)std::getchar();
}

// The policy's command name: the characters after the dash up to the first
// blank; false when it is longer than the policy takes.
bool CommandName(const char* line, std::string* name) {
  const char* start = line + 1;
  const char* end = std::strchr(start, ' ');
  size_t n = end ? static_cast<size_t>(end - start) : std::strlen(start);
  if (n > kCommandNameMax) return false;
  name->assign(start, n);
  return true;
}

std::string Lower(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The command words run without regard to letter case, so the policy
// compares names and list items the same way.
bool PolicyListHolds(CConfig* config, const char* key, const std::string& name, bool emptyMatches,
                     bool* present) {
  *present = false;
  const char* list = nullptr;
  if (!config || !config->GetString("Command", key, &list, nullptr) || !list) return false;
  *present = true;
  return IsNameInList(name.c_str(), Lower(list).c_str(), emptyMatches);
}

bool Blocked(const char* line, const std::string* name) {
  if (name) {
    TraceMessage("Main - Command '%s' BLOCKED", name->c_str());
  } else {
    char* masked = HelperMaskCommandLine(line);
    TraceMessage("Main - Command '%s' BLOCKED", masked ? masked : (line ? line : ""));
    std::free(masked);
  }
  return false;
}

bool PolicyAllows(CConfig* config, const char* line) {
  if (!line || StrLength(line) >= kCommandLineMax) return Blocked(line, nullptr);
  ProcessContext* ctx = ContextGet();
  if (ctx && ctx->commandPolicyBypass) return true;
  if (!line[0]) return true;
  if (line[0] != '-') return Blocked(line, nullptr);
  std::string name;
  if (!CommandName(line, &name)) return Blocked(line, nullptr);
  std::string key = Lower(name.c_str());
  bool present = false;
  if (!PolicyListHolds(config, "NameAllow", key, true, &present) && present) return Blocked(line, &name);
  if (PolicyListHolds(config, "NameDeny", key, false, &present)) return Blocked(line, &name);
  if (IsRunningAsSystem()) return true;
  if (PolicyListHolds(config, "RequireSystem", key, false, &present)) return Blocked(line, &name);
  return true;
}

// The replacement of a matching redirect entry, its environment references
// expanded and a final "*" standing for the rest of the command. False when
// a reference is left unexpanded.
bool BuildRedirect(const std::string& prefix, const char* replacement, const char* command, char** out) {
  u32 capacity = StrLength(replacement) + StrLength(command) + 256;
  char* text = static_cast<char*>(std::malloc(capacity));
  if (!text) return false;
  StrCopy(text, replacement);
  if (!OsExpandEnvironment(text, capacity) || std::strchr(text, '%')) {
    std::free(text);
    return false;
  }
  u32 length = StrLength(text);
  if (length > 0 && text[length - 1] == '*') {
    // A prefix ending in "*" hands on what that star matched; any other
    // matching prefix covered the whole command up to its own length.
    size_t from = prefix.back() == '*' ? prefix.size() - 1 : prefix.size();
    u32 commandLength = StrLength(command);
    if (from > commandLength) from = commandLength;
    const char* tail = command + from;
    text[length - 1] = 0;
    if (!StrAppendBounded(text, capacity, tail)) {
      std::free(text);
      return false;
    }
  }
  *out = text;
  return true;
}

// Walks "Command Redirect"; the first entry that matches and expands
// replaces the command.
void ApplyRedirect(CConfig* config, const char** command, char** allocated) {
  u32 counter = 0;
  while (const char* value = config->GetNumbered("Command Redirect", &counter)) {
    std::string entry = value;
    size_t comma = entry.find(',');
    if (comma == std::string::npos) continue;
    std::string prefix = entry.substr(0, comma);
    if (prefix.empty() || !StrMatchWildcard(*command, prefix.c_str())) continue;
    char* text = nullptr;
    if (!BuildRedirect(prefix, entry.c_str() + comma + 1, *command, &text)) continue;
    TraceCommandLine("Redirect", text);
    *command = text;
    *allocated = text;
    return;
  }
}

bool RedirectUnguarded(const char** commandLine, char** allocated, CConfig* config) {
  const char* command = *commandLine ? *commandLine : "";
  if (command[0]) ApplyRedirect(config, &command, allocated);
  if (!command[0]) {
    command = kDefaultCommand;
    char* text = config->GetStringDup("Command", "Default", nullptr, false);
    if (text && text[0]) {
      command = text;
      *allocated = text;
    } else {
      std::free(text);
    }
  }
  *commandLine = command;

  ProcessContext* ctx = ContextGet();
  u32 role = kRoleNone;
  if (StrCompare(command, "-service system") == 0) role = kRoleSystemService;
  if (StrCompare(command, "-service user") == 0) role = kRoleUserAgent;
  if (role != kRoleNone && ctx) {
    ctx->processRole = role;
    // "mode:" conditions depend on the role.
    config->ResetConditions();
  }
  return IsCommandAllowed(config, command);
}

u32 DispatchUnguarded(void* window, const char* commandLine) {
  const char* line = commandLine ? commandLine : "";
  bool verbose = false;
  if (DiagnosticMode() && StrCompareN(line, kVerbosePrefix, StrLength(kVerbosePrefix)) == 0) {
    line += StrLength(kVerbosePrefix);
    TraceSetCallback(TraceStdoutMarker());
    verbose = true;
  }

  char* allocated = nullptr;
  u32 result = 0;
  t_outcome = Outcome{};
  if (RedirectCommand(&line, &allocated)) {
    TraceCommandLine("Command", line);
    if (StrCompareN(line, kUrlPrefix, StrLength(kUrlPrefix)) == 0) {
      result = UrlCommand(line);
      ReportFailure(kUrlPrefix, result, false);
    } else if (const CommandEntry* entry = FindEntry(kCommands, line)) {
      result = RunEntry(*entry, window, line);
      ReportFailure(entry->word, result, false);
    } else if (const CommandEntry* pkcs11 = FindEntry(kPkcs11Commands, line)) {
      result = RunEntry(*pkcs11, window, line);
      ReportFailure(pkcs11->word, result, true);
    } else {
      result = UnknownCommand(line);
    }
  }
  t_outcome = Outcome{};
  std::free(allocated);
  if (verbose) WaitForKey();
  return result;
}

}  // namespace

void CommandRegisterPkcs11(const Pkcs11CommandHandlers* handlers) { g_pkcs11Handlers.store(handlers); }

bool CommandRegister(const char* word, CommandHandler handler) {
  if (!word || !*word) return false;
  const std::string wanted = WordOf(word);
  const auto find = [&](const auto& table) -> const CommandEntry* {
    for (const CommandEntry& entry : table) {
      if (StrCompareNoCase(WordOf(entry.word).c_str(), wanted.c_str()) == 0) return &entry;
    }
    return nullptr;
  };
  const CommandEntry* entry = find(kCommands);
  if (!entry) entry = find(kPkcs11Commands);
  if (!entry || entry->handler) return false;
  RegisteredSlot(*entry)->store(handler);
  return true;
}

void CommandSetReason(const char* format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  t_outcome.reason = text;
}

void CommandSetAnswered() { t_outcome.answered = true; }

void CommandSetUnknownSubcommand(const char* rest) {
  while (rest && *rest == ' ') ++rest;
  const std::string word = FirstWord(rest ? rest : "");
  if (word.empty()) {
    CommandSetReason("a subcommand is needed");
  } else {
    CommandSetReason("unknown subcommand '%s'", word.c_str());
  }
}

extern "C" u32 EntryAdmin(void* window, void* instance, const char* commandLine, i32 show) {
  try {
    ContextEnsure(false);
    if (!ContextGet()) return 0;
    return DispatchCommand(window, instance, commandLine, show);
  } catch (...) {
    return 0;
  }
}

u32 DispatchCommand(void* window, void* /*instance*/, const char* commandLine, i32 /*show*/) {
  try {
    return DispatchUnguarded(window, commandLine);
  } catch (...) {
    return 0;
  }
}

bool RedirectCommand(const char** commandLine, char** allocated) {
  if (allocated) *allocated = nullptr;
  if (!commandLine || !allocated || !ContextGet()) return false;
  CConfig* config = GetConfig();
  if (!config) return false;
  bool allowed = false;
  try {
    allowed = RedirectUnguarded(commandLine, allocated, config);
  } catch (...) {
    allowed = false;
  }
  ReleaseConfig(config);
  return allowed;
}

bool IsCommandAllowed(CConfig* config, const char* commandLine) {
  try {
    return PolicyAllows(config, commandLine);
  } catch (...) {
    return false;
  }
}

bool IsSetupCommand(const char* commandLine) {
  if (!commandLine) return false;
  for (const char* word : {"-install", "-uninstall", "-setup"}) {
    if (StrCompareN(commandLine, word, StrLength(word)) == 0) return true;
  }
  return false;
}

u32 UrlCommand(const char* commandLine) {
  if (!commandLine || StrCompareN(commandLine, kUrlPrefix, StrLength(kUrlPrefix)) != 0) return kUrlNotRun;
  ProcessContext* ctx = ContextGet();
  char path[kMaxPath];
  if (ctx && OsGetLibraryDirectory(path, sizeof path) &&
      StrAppendBounded(path, sizeof path, ctx->dialogHostName) && OsFileExists(path)) {
    u32 timeout = kUrlTimeout;
    if (!HelperGetOptionNumber(commandLine, "-timeout", &timeout) || timeout == 0xFFFFFFFF)
      timeout = kUrlTimeout;
    if (OsCreateProcess(path, commandLine, timeout, true, false, false, nullptr)) return 0;
  }
  // The dialog library may turn out to be this very module (the loader
  // hands back a library already loaded): never call into it again.
  static thread_local bool inDialogLibrary = false;
  u32 ignored = 0;
  if (!inDialogLibrary && ctx && OsGetLibraryDirectory(path, sizeof path) &&
      StrAppendBounded(path, sizeof path, ctx->dialogLibraryName) && OsFileExists(path) &&
      [&] {
        inDialogLibrary = true;
        bool called = HelperCallExternal(path, nullptr, commandLine, &ignored);
        inDialogLibrary = false;
        return called;
      }()) {
    return 0;
  }
  // Neither the dialog host nor the dialog library is installed.
  NotAvailable(kUrlPrefix);
  return kUrlNotRun;
}

const char* CommandMatchWord(const char* commandLine) {
  if (!commandLine) return nullptr;
  if (const CommandEntry* entry = FindEntry(kCommands, commandLine)) return entry->word;
  if (const CommandEntry* entry = FindEntry(kPkcs11Commands, commandLine)) return entry->word;
  return nullptr;
}

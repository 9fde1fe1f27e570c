/*
 * Runs the commands that the configuration ties to an event. ReportEvent and its wrappers form a
 * type name, ReportIn collects the lines of the section "Report" that start with it, and RunLine
 * fills in their placeholders before RunCommand writes an event log entry, registry values or a
 * file line; action lines go to the dialog code instead. ReportCommand enters at RunCommand with a
 * finished text. The rest sets up the event log source, formats its messages and, during static
 * initialization, registers entry points with the engines, the run client and the command table.
 */
#include "agent/Report.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/dialogs/DlgFrontEnd.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/HelperRunClient.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "crypto/Engine.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/NameTables.h"
#include "pki/Certificate.h"
#include "system/LoadEventLog.h"
#include "system/OsEnvironment.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/OsTime.h"
#include "system/Registry.h"
#include "tokens/TokenList.h"

namespace {

constexpr const char* kSection = "Report";
constexpr u32 kLineMax = 16384;
constexpr u32 kPathMax = 256;
constexpr u32 kInfoMax = 256;
constexpr const char* kDefaultNames = "user;time;result;info;number";
constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr u32 kTypesSupported = 7;

// The event's details, looked up once when a line first needs them.
class ReportDetails {
 public:
  // Keeps the certificate pointer without copying the bytes, so they must stay valid until the
  // last line has run.
  ReportDetails(u32 slot, const u8* certificate, u32 length)
      : slot_(slot), certificate_(certificate), length_(length) {}
  ~ReportDetails() { CertificateFree(record_); }
  ReportDetails(const ReportDetails&) = delete;
  ReportDetails& operator=(const ReportDetails&) = delete;

  // Null when the slot is 0 or the lookup found nothing. The pointer leads into this object and
  // ends with it.
  TokenListEntry* Token() {
    Load();
    return hasToken_ ? &token_ : nullptr;
  }
  const CDerCertificate* Certificate() {
    Load();
    return record_ ? &record_->cert : nullptr;
  }
  u32 Slot() const { return slot_; }

 private:
  void Load() {
    if (loaded_) return;
    // Set before the lookups, so that a token or certificate that was not found is not searched
    // again for each further line.
    loaded_ = true;
    if (slot_) hasToken_ = TokenListFind(slot_, nullptr, &token_);
    if (certificate_ && length_) record_ = CertificateCreate(certificate_, length_);
  }

  u32 slot_;
  const u8* certificate_;
  u32 length_;
  bool loaded_ = false;
  bool hasToken_ = false;
  TokenListEntry token_{};
  CertificateRecord* record_ = nullptr;
};

std::string ResultMessage(u32 result) {
  if (!result) return {};
  char text[kInfoMax] = {};
  OsFormatErrorText(result, text, sizeof text);
  return text;
}

// The result placeholders; none of them can hold a placeholder.
bool ExpandResult(char* line, u32 capacity, u32 result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", result);
  const char* name = result ? Pkcs11ReturnCodeName(result) : "";
  return StrReplaceAllNoCase(line, capacity, "{result}", code) &&
         StrReplaceAllNoCase(line, capacity, "{result-string}", name ? name : "") &&
         StrReplaceAllNoCase(line, capacity, "{result-message}", ResultMessage(result).c_str());
}

// The configuration's part of a text: the component and the environment.
// False when a variable could not be expanded.
bool ExpandConfigured(char* text, u32 capacity, const char* component) {
  // The component goes in first, so environment variables inside its text are expanded too.
  // Without a component the placeholder stays in the text.
  if (component && !StrReplaceAll(text, capacity, "{component}", component)) return false;
  // A percent sign left after the expansion counts as an unknown variable and fails the line, even
  // if it was meant literally.
  return OsExpandEnvironment(text, capacity) && !std::strchr(text, '%');
}

std::string CurrentUser() {
  char user[256] = {};
  if (!OsGetUserName(user, sizeof user)) return {};
  return user;
}

std::string Option(const char* text, const char* name, u32 size, const char* fallback = "") {
  std::vector<char> value(size, 0);
  if (!HelperGetOption(text, name, value.data(), size)) return fallback;
  return value.data();
}

// ---- the three report commands ----

u32 ReportEventLog(const char* text) {
  std::string info = Option(text, "-info", kInfoMax);
  u32 type = kWinEventLogInformationType;
  u32 result = 0;
  // A result outranks -type and makes the entry an error. With -result 0 and no -info the message
  // is empty, so nothing is written.
  if (HelperGetOptionNumber(text, "-result", &result)) {
    type = kWinEventLogErrorType;
    if (info.empty()) info = ResultMessage(result);
  } else if (!HelperGetOptionNumber(text, "-type", &type)) {
    // Restores the default, whatever the failed read left in the variable.
    type = kWinEventLogInformationType;
  }
  if (info.empty()) return 0;
  if (type != kWinEventLogErrorType && type != kWinEventLogWarningType && type != kWinEventLogInformationType)
    return 0;
  char program[kMaxPath] = {};
  const std::string application =
      Option(text, "-application", kMaxPath, OsGetProgramPath(program, sizeof program) ? program : "-");
  const std::string number = Option(text, "-number", kInfoMax, "-");
  const std::string user = Option(text, "-user", kInfoMax, CurrentUser().c_str());

  u8 sid[68] = {};
  u32 sidSize = sizeof sid;
  const bool hasSid = !user.empty() && OsGetAccountSid(user.c_str(), sid, &sidSize, false);
  ProcessContext* ctx = ContextGet();
  CLoadEventLog& log = LoadEventLog();
  // The source name has to equal the last part of the registry key that EventLogRegisterSource
  // writes, or the event viewer does not find the message file.
  OsHandle source = log.RegisterEventSourceW(nullptr, ctx ? ctx->productName : "");
  const char* strings[3] = {application.c_str(), number.c_str(), info.c_str()};
  const bool written = source && log.ReportEventW(source, static_cast<u16>(type), 0, kReportEventId,
                                                  hasSid ? sid : nullptr, 3, 0, strings, nullptr) != 0;
  if (source) log.DeregisterEventSource(source);
  if (!written) {
    TraceMessage("EventLog - Failed to report");
    return 1;
  }
  return 0;
}

// An "HKCU" path becomes the reported user's branch under HKEY_USERS.
bool ResolveRegistryPath(const std::string& path, const std::string& user, OsHandle* root, std::string* key) {
  const size_t slash = path.find('\\');
  if (slash == std::string::npos) return false;
  const std::string rootName = path.substr(0, slash);
  *key = path.substr(slash + 1);
  *root = RegistryParseRoot(rootName.c_str());
  const bool currentUser = strcasecmp(rootName.c_str(), "HKCU") == 0 ||
                           strcasecmp(rootName.c_str(), "HKEY_CURRENT_USER") == 0;
  // HKCU means the account this process runs under, which need not be the reported user. With a
  // SID S-1-5-21-7 the key Software\X becomes S-1-5-21-7\Software\X under HKU.
  if (currentUser && !user.empty()) {
    char sid[128] = {};
    u32 size = sizeof sid;
    if (OsGetAccountSid(user.c_str(), reinterpret_cast<u8*>(sid), &size, true)) {
      const std::string users = std::string(sid) + "\\" + *key;
      // Up to 251 characters are taken; with a longer key or no SID the root stays the process's
      // own HKCU.
      if (users.size() + 4 < kPathMax) {
        *root = RegistryParseRoot("HKU");
        *key = users;
      }
    }
  }
  return *root != nullptr && !key->empty();
}

u32 ReportRegistry(const char* text, const std::string& path) {
  const std::string user = Option(text, "-user", kInfoMax, CurrentUser().c_str());
  const std::string names = Option(text, "-names", kInfoMax, kDefaultNames);
  OsHandle root = nullptr;
  std::string key;
  if (!ResolveRegistryPath(path, user, &root, &key)) return 0;
  for (const std::string& name : TextListItems(names, ';')) {
    std::string value;
    // Only user and time have a value of their own; any other name without an option stays empty
    // and is deleted below.
    if (!HelperHasOption(text, ("-" + name).c_str())) {
      if (name == "user") {
        value = user;
      } else if (name == "time") {
        char when[128] = {};
        if (OsFormatDateTime(0, false, when, sizeof when)) value = when;
      }
    } else {
      value = Option(text, ("-" + name).c_str(), kLineMax);
    }
    if (name == "result" && !value.empty()) {
      u32 code = 0;
      // The number reader wants an option, so the bare value is given a dummy one. A number
      // becomes its message, other text stays, and 0 becomes empty, which deletes the value.
      if (HelperGetOptionNumber(("-r " + value).c_str(), "-r", &code)) value = ResultMessage(code);
    }
    std::string valueName = name;
    // The stored name starts with a capital: time is written as Time. The cast keeps a negative
    // char away from toupper, for which it is undefined.
    valueName[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(valueName[0])));
    if (value.empty()) {
      // Deleting keeps a value of an earlier report from being read as part of this one.
      RegistryDelete(root, key.c_str(), valueName.c_str());
    } else {
      RegistrySetValue(root, key.c_str(), valueName.c_str(), kWinRegSz, value.c_str(),
                       static_cast<u32>(value.size() + 1));
    }
  }
  return 0;
}

u32 ReportFile(const char* text, const std::string& givenPath) {
  if (!HelperHasOption(text, "-value") || givenPath.empty()) return 0;
  char path[kMaxPath] = {};
  StrCopyN(path, givenPath.c_str(), kPathMax - 1);
  if (!HelperExpandPath(path, sizeof path)) return 1;
  std::string value = Option(text, "-value", kLineMax);
  value += '\n';
  return HelperAppendFile(reinterpret_cast<const u8*>(value.data()), static_cast<u32>(value.size()), path) ? 0 : 1;
}

bool StartsWithWord(const char* text, const char* word) { return strncasecmp(text, word, std::strlen(word)) == 0; }

// The command with the path it writes to, taken apart from its text.
u32 RunCommand(const char* text, const std::string& path) {
  // The offsets are the lengths of the words with their space: 9, 9 and 5. The space belongs to
  // the match, so fileX is not taken for file; an unknown word does nothing and returns 0.
  if (StartsWithWord(text, "eventlog ")) return ReportEventLog(text + 9);
  if (StartsWithWord(text, "registry ")) return ReportRegistry(text + 9, path);
  if (StartsWithWord(text, "file ")) return ReportFile(text + 5, path);
  return 0;
}

// The report actions get the event's token through the action runner.
void RunActions(const char* line, ReportDetails* details) {
  const u32 size = static_cast<u32>(std::strlen(line)) + 1;
  std::vector<char> actions(size, 0);
  if (!HelperGetOption(line, "-action", actions.data(), size) || !actions[0]) {
    TraceMessage("Dlg - Action missing");
    return;
  }
  DlgRunActions(actions.data(), details->Slot(), nullptr, nullptr, nullptr);
}

// One line of the section for the type; false when it was not run.
bool RunLine(const char* rest, const char* component, u32 result, ReportDetails* details) {
  std::vector<char> line(kLineMax, 0);
  StrCopyN(line.data(), rest, kLineMax - 1);
  // An action line ends here: result, token and certificate placeholders are not filled in, the
  // action runner gets the slot instead.
  if (StartsWithWord(line.data(), "-action ")) {
    if (!ExpandConfigured(line.data(), kLineMax, component)) return false;
    RunActions(line.data(), details);
    return true;
  }
  std::string path;
  // The path is taken out before the result, token and certificate values go in, so only the
  // component and the environment can shape where a report is written.
  const bool hasPath = HelperHasOption(line.data(), "-path");
  if (hasPath) {
    std::vector<char> raw(kPathMax, 0);
    HelperGetOption(line.data(), "-path", raw.data(), kPathMax);
    if (!ExpandConfigured(raw.data(), kPathMax, component)) return false;
    path = raw.data();
    // Blanks the path in the line, so that the expansions below neither change it nor trip over
    // it; RunCommand gets it separately. The returned copy is released with free.
    if (char* blanked = HelperReplaceOptionValue(line.data(), "-path", "\"\"")) {
      StrCopyN(line.data(), blanked, kLineMax - 1);
      std::free(blanked);
    }
  }
  // The order matters: the environment is expanded before foreign values go in, so a percent sign
  // in an error message or a certificate name is neither taken for a variable nor makes the line
  // fail.
  if (!ExpandConfigured(line.data(), kLineMax, component)) return false;
  if (!ExpandResult(line.data(), kLineMax, result)) return false;
  if (!ExpandVariablesEx(line.data(), kLineMax, details->Token(), details->Certificate(), nullptr, false, true))
    return false;
  TraceMessage("Report - Command '%s'", line.data());
  RunCommand(line.data(), path);
  // True means that the command was started, not that it succeeded, as its return code is dropped.
  return true;
}

u32 ReportIn(CConfig* config, const char* type, const char* component, u32 slot, const u8* certificate,
             u32 length, u32 result) {
  if (!config->HasSection(kSection)) return 0;
  TraceMessage("Report - Type '%s' ...", type);
  const size_t typeLength = std::strlen(type);
  ReportDetails details(slot, certificate, length);
  std::vector<std::string> lines;
  u32 cursor = 0;
  const char* value = nullptr;
  while (config->EnumValues(kSection, &value, &cursor)) {
    // The space after the type makes the match exact: LoginFailed takes "LoginFailed file ...",
    // with the rest starting at index 12, but not LoginFailedX. The prefix comparison comes first,
    // which makes reading value[typeLength] valid.
    if (value && std::strncmp(value, type, typeLength) == 0 && value[typeLength] == ' ')
      lines.emplace_back(value + typeLength + 1);
  }
  u32 count = 0;
  // The lines are run outside the enumeration: an action may use the
  // configuration itself.
  for (const std::string& line : lines) {
    if (RunLine(line.c_str(), component, result, &details)) ++count;
  }
  TraceMessage("Report - Type '%s' ... DONE", type);
  return count;
}

}  // namespace

u32 ReportEvent(CConfig* config, const char* type, const char* component, u32 slot, const u8* certificate,
                u32 length, u32 result) {
  if (!type || !type[0] || !ContextGet()) return 0;
  // A configuration given by the caller stays the caller's; only the shared one obtained below is
  // released here.
  if (config) return ReportIn(config, type, component, slot, certificate, length, result);
  CConfig* shared = GetConfig();
  if (!shared) return 0;
  const u32 count = ReportIn(shared, type, component, slot, certificate, length, result);
  ReleaseConfig(shared);
  return count;
}

u32 ReportType(const char* type, u32 slot, const u8* certificate, u32 length) {
  return ReportEvent(nullptr, type, nullptr, slot, certificate, length, 0);
}

u32 ReportLoginFailed(const char* suffix, u32 slot, const u8* certificate, u32 length, u32 result) {
  // A user who cancels has not failed to log in, so no line is run.
  if (result == CKR_CANCEL) return 0;
  const std::string type = std::string("LoginFailed") + (suffix ? suffix : "");
  return ReportEvent(nullptr, type.c_str(), nullptr, slot, certificate, length, result);
}

u32 ReportLoginSuccess(CConfig* config, const char* suffix, u32 slot, const u8* certificate, u32 length) {
  const std::string type = std::string("LoginSuccess") + (suffix ? suffix : "");
  return ReportEvent(config, type.c_str(), nullptr, slot, certificate, length, 0);
}

u32 ReportOperation(const char* name, const char* text, u32 slot, const u8* certificate, u32 length) {
  const std::string type = std::string("Operation") + (name ? name : "") + (text ? text : "");
  return ReportEvent(nullptr, type.c_str(), nullptr, slot, certificate, length, 0);
}

bool ReportIsOperationWanted(const char* name) {
  if (!ContextGet()) return false;
  CConfig* config = GetConfig();
  if (!config) return false;
  // Compares a prefix without the closing space, since ReportOperation may add a text to the name.
  // True therefore means that a line may match, not that one will.
  const std::string prefix = std::string("Operation") + (name ? name : "");
  bool wanted = false;
  u32 cursor = 0;
  const char* value = nullptr;
  while (!wanted && config->EnumValues(kSection, &value, &cursor))
    wanted = value && std::strncmp(value, prefix.c_str(), prefix.size()) == 0;
  ReleaseConfig(config);
  return wanted;
}

u32 ReportEventSimple(CConfig* config, const char* type, const char* component) {
  return ReportEvent(config, type, component, 0, nullptr, 0, 0);
}

u32 ReportCommand(const char* text) {
  if (!text) return 1;
  TraceMessage("Report - Command '%s'", text);
  const char* options = std::strchr(text, ' ');
  const std::string path = options ? Option(options, "-path", kPathMax) : std::string();
  return RunCommand(text, path);
}

bool EventLogRegisterSource(bool install) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  const std::string key = std::string(kSourceKey) + ctx->productName;
  OsHandle root = RegistryParseRoot("HKLM");
  if (!install) {
    RegistryDeleteKey(root, key.c_str());
    return true;
  }
  char folder[kMaxPath] = {};
  char library[kMaxPath] = {};
  OsGetInstallDirectory(folder, sizeof folder);
  OsGetLibraryPath(library, sizeof library);
  std::string file = folder;
  if (!file.empty() && file.back() != '/' && file.back() != '\\') file += '/';
  // Only the file name comes from the library path: a folder /opt/app and a library /tmp/x.so give
  // /opt/app/x.so.
  file += HelperGetFileName(library);
  if (RegistrySetValue(root, key.c_str(), "EventMessageFile", kWinRegSz, file.c_str(),
                       static_cast<u32>(file.size() + 1)) != 0) {
    TraceMessage("EventLog - Failed to set event message file");
    return false;
  }
  if (RegistrySetDword(root, key.c_str(), "TypesSupported", kTypesSupported) != 0) {
    TraceMessage("EventLog - Failed to set supported event types");
    return false;
  }
  return true;
}

void ReportSetup(bool install) {
  const bool ok = EventLogRegisterSource(install);
  TraceMessage("Setup - %s report %s", install ? "Install" : "Uninstall", ok ? "OK" : "FAILED");
}

bool ReportFormatMessage(u32 eventId, u32 language, const char* application, const char* number,
                         const char* information, char* buffer, u32 size) {
  if (eventId != kReportEventId && eventId != 0x80000003 && eventId != 0xC0000002) return false;
  const bool swedish = language == 1053;
  const int n = std::snprintf(buffer, size, "%s\r\n\r\n%s\t%s\r\n%s\t%s\r\n", information ? information : "",
                              swedish ? "Applikation:" : "Application:", application ? application : "",
                              swedish ? "Serienummer:" : "Serial number:", number ? number : "");
  // snprintf returns the length it needed, so n equal to size already means a cut text: 100
  // characters do not fit in 100 bytes with the terminator.
  return n > 0 && static_cast<u32>(n) < size;
}

namespace {

// The engines report through the agent once it is linked in.
[[maybe_unused]] const bool g_engineReport =
    (EngineRegisterReport(ReportOperation, ReportIsOperationWanted), true);

// The trace switches report through the run-client table; the trace
// service fills its own members of it.
[[maybe_unused]] const bool g_runClient = (ReportRegisterRunClient(), true);

}  // namespace

void ReportRegisterRunClient(const HelperRunClient* trace) {
  // Either registration may come first; the trace members stay.
  static std::mutex guard;
  // Local statics are built on first use, so this works when another file registers during static
  // initialization, whose order across files is not fixed. A call without a table reuses the one
  // kept.
  static HelperRunClient kept{};
  std::lock_guard<std::mutex> lock(guard);
  if (trace) kept = *trace;
  HelperRunClient client = kept;
  client.ReportNamedOperation = ReportNamedOperation;
  HelperRegisterRunClient(&client);
}

// The operation serves as the event type and the text as the component. Success needs at least one
// line run; the two numbers are not used.
u32 ReportNamedOperation(const char* operation, u32, const char* text, u32) {
  return ReportEventSimple(nullptr, operation, text) ? 0 : kReportNotAvailable;
}

namespace {

u32 RunReportCommand(void*, const char*, const char* rest) { return ReportCommand(rest); }

[[maybe_unused]] const bool g_command = CommandRegister("-report ", RunReportCommand);

}  // namespace

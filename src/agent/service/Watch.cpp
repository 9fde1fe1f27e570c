/*
 * Runs configured actions when tokens come or go, when the session changes, and when the service
 * starts or stops. Each completed round compares the host's token entries with those kept from the
 * round before and runs the lines of "Watch Remove" and "Watch Insert" for the differences;
 * session events run the lines of "Watch Session". A line is a set of options that first filter
 * and then name the actions. The entry points take the watch lock, and the helpers below them rely
 * on it, because they share the remembered logon credential, the last round's lists and the
 * started programs.
 */
#include "agent/service/Watch.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agent/TokenSelection.h"
#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "agent/service/ServiceNames.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/EndSession.h"
#include "core/GlobalLockTable.h"
#include "core/HelperProcess.h"
#include "core/LogonRecord.h"
#include "core/Match.h"
#include "core/Monitor.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "pki/CertListFilters.h"
#include "pki/Certificate.h"
#include "system/OsError.h"
#include "system/OsProcess.h"
#include "system/OsSession.h"
#include "system/OsTime.h"
#include "tokens/CertList.h"
#include "tokens/TokenEvent.h"
#include "tokens/TokenList.h"

namespace {

constexpr u32 kLockWatch = 9;
constexpr u32 kLineMax = 259;
constexpr u32 kActionNameMax = 31;
constexpr u32 kSessionValueMax = 63;
constexpr u8 kNonRepudiation = 0x40;
constexpr const char* kSessionSection = "Watch Session";

struct Terminated {
  u32 processId;
  std::string serial;
};

// Owns both certificate lists and frees them in WatchFree. The previous members hold the state of
// the last completed round and are the basis of the comparison in the next one.
struct Watch {
  CServiceHost* host = nullptr;
  bool simulated = false;  // the tool command: nothing to terminate later
  bool active = false;
  u32 rounds = 0;
  std::vector<TokenListEntry> previous;
  CertListEntry* previousCertificates = nullptr;
  CertListEntry* logon = nullptr;  // the remembered logon credential
  std::string logonWinStation;
  std::vector<Terminated> terminate;
};

// One token event: the token, its certificates and those chosen for the
// action.
struct Record {
  TokenListEntry token{};
  CertListEntry* certificates = nullptr;  // owned
  Record() = default;
  // Copying is forbidden because two records would free the same certificate list.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { CertListFree(certificates); }
};

// Holds the lock for a scope. The result of taking it is kept, so that the destructor unlocks only
// what was really locked.
class WatchLock {
 public:
  WatchLock() : held_(LockByIndex(kLockWatch)) {}
  ~WatchLock() {
    if (held_) UnlockByIndex(kLockWatch);
  }
  WatchLock(const WatchLock&) = delete;
  WatchLock& operator=(const WatchLock&) = delete;

 private:
  bool held_;
};

// An absent option and an empty value both give an empty string, so callers that must tell them
// apart also ask HelperHasOption. The extra byte is for the terminator.
std::string Option(const char* line, const char* name, u32 size) {
  std::vector<char> value(size + 1, 0);
  if (!HelperGetOption(line, name, value.data(), size + 1)) return {};
  return value.data();
}

std::vector<std::string> Split(const std::string& text, u32 itemMax) { return TextListItems(text, ';', itemMax); }

// The value lines of a section, each cut to the line length.
std::vector<std::string> SectionLines(const char* section) {
  // The lines are copied and the configuration is released before the caller runs an action, since
  // an action may take long.
  std::vector<std::string> lines;
  CConfig* config = GetConfig();
  if (!config) return lines;
  u32 cursor = 0;
  const char* value = nullptr;
  while (config->EnumValues(section, &value, &cursor)) {
    std::string line = value ? value : "";
    if (line.size() > kLineMax) line.resize(kLineMax);
    lines.push_back(line);
  }
  ReleaseConfig(config);
  return lines;
}

// A line with both options never runs: one of them refuses whichever account is in use.
bool AccountAllows(const char* line) {
  const bool system = IsRunningAsSystem();
  if (HelperHasOption(line, "-user") && system) return false;
  if (HelperHasOption(line, "-system") && !system) return false;
  return true;
}

// Empty when there is no certificate or its thumbprint cannot be made; callers compare the text as
// it is.
std::string Thumbprint(const CertListEntry* entry) {
  if (!entry || !entry->certificate) return {};
  u8* der = nullptr;
  u32 length = 0;
  char text[128] = {};
  if (entry->certificate->cert.GetData(&der, &length) != 0 || !der ||
      !CertificateGetThumbprintText(der, length, text, sizeof text))
    return {};
  return text;
}

// The remembered logon credential for the record's token (any without a
// record), with the window station of its session; null when none.
const CertListEntry* LogonCredential(Watch* watch, const Record* record, std::string* winStation) {
  // The credential is looked up once and then kept in the watch until ClearLogon. The pointer
  // returned still belongs to the watch and must not be freed by the caller.
  CertListEntry* found = watch->logon;
  if (!found) {
    char station[256] = {};
    if (IsRunningAsSystem()) {
      // The system account has to search the sessions by token label, so without a labelled record
      // there is nothing to look for.
      if (!record || !record->token.label[0]) return nullptr;
      found = reinterpret_cast<CertListEntry*>(HelperFindLogonSession(record->token.label, station, sizeof station));
    } else {
      found = reinterpret_cast<CertListEntry*>(HelperGetLogonCredential(station, sizeof station));
    }
    if (!found) return nullptr;
    TraceMessage("Watch - Logon credential '%s' '%s' '%s'", station, found->tokenSerial ? found->tokenSerial : "",
                 Thumbprint(found).c_str());
    watch->logon = found;
    watch->logonWinStation = station;
    if (winStation) *winStation = station;
  } else if (winStation) {
    *winStation = watch->logonWinStation;
  }
  // Also applied to a remembered credential: null here means that it belongs to another token, and
  // it stays remembered.
  if (record && record->token.serialNumber[0] &&
      std::strcmp(found->tokenSerial ? found->tokenSerial : "", record->token.serialNumber) != 0)
    return nullptr;
  return found;
}

// Simulated runs have no component; they remember the logon credential
// here.
Watch* Simulated() {
  static Watch* watch = [] {
    auto* made = new Watch;  // used until the very end of the process
    made->simulated = true;
    return made;
  }();
  return watch;
}

void ClearLogon(Watch* watch) {
  if (!watch->logon) return;
  CertListFree(watch->logon);
  watch->logon = nullptr;
  watch->logonWinStation.clear();
  TraceMessage("Watch - Logon credential cleared");
}

// "-empty" as a word of its own: the option readers would also find it in
// "-not-empty".
bool HasEmptyOption(const char* line) {
  for (const char* at = std::strstr(line, "-empty"); at; at = std::strstr(at + 1, "-empty")) {
    // In "-not-empty" the match is at position 4 after a "t", so it is passed over. The 6 is the
    // length of "-empty", and the start of the line is tested first so that at[-1] is not read
    // there.
    if ((at == line || at[-1] == ' ') && (at[6] == 0 || at[6] == ' ')) return true;
  }
  return false;
}

// The token tests of an entry; the certificates chosen go to *current.
bool EntryMatches(const char* line, Record* record, CertListEntry** current) {
  // Every option present must hold, and absent ones do not restrict. On a false result *current is
  // null, so the caller has nothing to free.
  const TokenListEntry& token = record->token;
  std::string pattern = Option(line, "-token", kLineMax);
  if (HelperHasOption(line, "-token") && !StrMatchWildcard(token.label, pattern.c_str())) return false;
  pattern = Option(line, "-model", kLineMax);
  if (HelperHasOption(line, "-model") && !StrMatchWildcard(token.model, pattern.c_str())) return false;
  if (HelperHasOption(line, "-number")) {
    std::vector<char> number(kLineMax + 1, 0);
    HelperGetOption(line, "-number", number.data(), kLineMax + 1);
    GuidTextToHex(number.data());
    if (!StrMatchWildcard(token.serialNumber, number.data())) return false;
  }
  u32 flags = 0;
  // One common bit is enough: 6 matches token flags 4. A given value of 0 matches no token.
  if (HelperGetOptionNumber(line, "-flags", &flags) && !(flags & token.tokenFlags)) return false;
  const u32 count = CertListCount(record->certificates);
  if (HasEmptyOption(line) && count) return false;
  if (HelperHasOption(line, "-not-empty") && !count) return false;
  const bool signature = HelperHasOption(line, "-signature");
  const bool authenticate = HelperHasOption(line, "-authenticate");
  const bool hasMatch = HelperHasOption(line, "-match");
  u32 mode = 0;
  const bool hasMode = HelperGetOptionNumber(line, "-mode", &mode);
  // With any of these options a certificate is required. The filter works on a copy, because the
  // record's own list is needed for the lines that follow.
  if (signature || authenticate || hasMatch || hasMode) {
    const std::string rule = Option(line, "-match", kLineMax);
    *current = CertListFilterTokens(CertListCopy(record->certificates), signature ? kNonRepudiation : 0,
                                    authenticate ? kNonRepudiation : 0, hasMode ? mode : 0, rule.c_str());
    return *current != nullptr;
  }
  *current = record->certificates ? CertListCopyEntry(record->certificates) : nullptr;
  // Without a certificate rule a token that holds no certificates matches too, with *current null.
  return true;
}

// Today's date, a blank and the items, each ended by ";".
bool OnceCheck(const std::string& action, const std::string& once, const Record* record,
               const CertListEntry* current) {
  std::string id;
  if (once == "token" && record) {
    id = record->token.serialNumber;
  } else if (once == "certificate" && current) {
    id = Thumbprint(current);
  } else {
    // Without a known "-once" value, or without the token or certificate it refers to, the action
    // is not limited.
    return true;
  }
  char today[64] = {};
  OsFormatDate(0, true, today, sizeof today);
  char stored[16384] = {};
  GetConfigString("Watch", "OnceList", stored, sizeof stored, true);
  std::string list = stored;
  const std::string prefix = std::string(today) + " ";
  // A list that starts with another day's date is dropped whole, so the limit begins anew each
  // day.
  list = list.compare(0, prefix.size(), prefix) == 0 ? list.substr(prefix.size()) : std::string();
  const std::string item = action + "_" + id + ";";
  for (size_t at = list.find(item); at != std::string::npos; at = list.find(item, at + 1)) {
    // The item must start the list or follow a ";". Thus "open_1;" is not taken as done because
    // "reopen_1;" is listed.
    if (at == 0 || list[at - 1] == ';') {
      TraceMessage("Watch - Already executed '%s'", item.substr(0, item.size() - 1).c_str());
      return false;
    }
  }
  list += item;
  // Recorded before the action runs, so an action that fails is not tried again that day.
  SetConfigValue("Watch", "OnceList", (prefix + list).c_str(), true);
  return true;
}

// Runs the actions of one line if all its conditions hold. Without a record, as at start-up and
// shutdown, "-match" is a general condition and not a certificate rule.
void RunEntry(Watch* watch, const std::string& text, Record* record) {
  const char* line = text.c_str();
  if (text.size() < 2 || !HelperHasOption(line, "-action")) return;
  const std::string actions = Option(line, "-action", kLineMax);
  const std::string once = Option(line, "-once", kLineMax);
  u32 delay = 0;
  // A missing or invalid delay counts as none.
  if (!HelperGetOptionNumber(line, "-delay", &delay) || delay == 0xFFFFFFFF) delay = 0;
  if (!AccountAllows(line)) return;
  CertListEntry* current = nullptr;
  if (record) {
    if (!EntryMatches(line, record, &current)) return;
  } else if (HelperHasOption(line, "-match")) {
    const std::string condition = Option(line, "-match", kLineMax);
    if (!EvaluateConditionList(nullptr, nullptr, condition.c_str())) return;
  }
  std::string winStation;
  if (HelperHasOption(line, "-logon")) {
    const CertListEntry* logon = LogonCredential(watch, record, &winStation);
    if (!logon) {
      CertListFree(current);
      return;
    }
    // When the credential comes from this very token, its certificate replaces the one chosen by
    // the filters. If no thumbprint is equal, the earlier choice stays.
    if (record && logon->tokenSerial && std::strcmp(logon->tokenSerial, record->token.serialNumber) == 0) {
      const std::string wanted = Thumbprint(logon);
      for (const CertListEntry* entry = record->certificates; entry; entry = entry->next) {
        if (Thumbprint(entry) != wanted) continue;
        TraceMessage("Watch - Logon match certificate on thumbprint '%s'", wanted.c_str());
        CertListFree(current);
        current = CertListCopyEntry(entry);
        break;
      }
    }
  }
  for (const std::string& action : Split(actions, kActionNameMax)) {
    if (!OnceCheck(action, once, record, current)) continue;
    // The delay comes before each action and not once per line: two actions with a delay of 500
    // wait 1000 ms in all.
    if (delay) OsSleep(delay);
    const u32 result = TokenEventRunCommands(action.c_str(), record ? &record->token : nullptr, current, nullptr,
                                             nullptr, nullptr, winStation.empty() ? nullptr : winStation.c_str());
    // The application keyword answers the id of the program it started.
    if (!watch->simulated && record && HelperHasOption(line, "-terminate") && result > 1 &&
        OsIsProcessRunning(result)) {
      // Kept with the token's serial number, so that Terminate can end the program when this token
      // is removed.
      watch->terminate.push_back({result, record->token.serialNumber});
    }
  }
  CertListFree(current);
}

const char* LastWord(const char* section) {
  const char* blank = std::strrchr(section, ' ');
  return blank ? blank + 1 : section;
}

void RunSection(Watch* watch, const char* section, Record* record) {
  TraceMessage("Watch - Event '%s' ...", LastWord(section));
  if (record) {
    const char* serial = record->token.serialNumber;
    // Only the trace line uses this substitute; the record itself keeps its empty serial number.
    if (!serial[0] && record->certificates && record->certificates->tokenSerial)
      serial = record->certificates->tokenSerial;
    TraceMessage("Watch - Token '%s'", serial);
  }
  for (const std::string& line : SectionLines(section)) RunEntry(watch, line, record);
  TraceMessage("Watch - Event '%s' ... done", LastWord(section));
}

// A null serial ends every remembered program. Handled entries are marked with process id 0 and
// then erased, so none is terminated twice.
void Terminate(Watch* watch, const char* serial) {
  for (Terminated& entry : watch->terminate) {
    if (!entry.processId || (serial && entry.serial != serial)) continue;
    OsTerminateProcess(entry.processId);
    entry.processId = 0;
  }
  std::erase_if(watch->terminate, [](const Terminated& entry) { return entry.processId == 0; });
}

// Equal nonzero slot ids are enough. Otherwise description and serial number must both agree,
// which keeps a token known after it changed its slot.
bool SameToken(const TokenListEntry& a, const TokenListEntry& b) {
  if (a.slotId && b.slotId && a.slotId == b.slotId) return true;
  return std::strcmp(a.description, b.description) == 0 && std::strcmp(a.serialNumber, b.serialNumber) == 0;
}

// Slots that map to another main slot are left out, so a token seen through several slots gives
// one event.
bool IsMainPresent(const TokenListEntry& entry) {
  return entry.present && entry.slotId == GetMainSlotId(entry.slotId);
}

void FirstRoundLogon(Watch* watch, CertListEntry* current) {
  const CertListEntry* logon = LogonCredential(watch, nullptr, nullptr);
  // A credential still among the current certificates means that its token is present. Otherwise
  // it went before the first round could see it, and the remove lines are run with a record built
  // from the credential.
  if (!logon || CertListFindEntry(current, logon, 0, nullptr)) return;
  Record record;
  StrCopyN(record.token.serialNumber, logon->tokenSerial ? logon->tokenSerial : "", 32);
  StrCopyN(record.token.description, logon->readerName ? logon->readerName : "", 64);
  record.token.tokenFlags = logon->tokenFlags;
  record.certificates = CertListCopyEntry(logon);
  RunSection(watch, "Watch Remove", &record);
}

void SessionEntry(Watch* watch, const std::string& text, const char* name, const char* winStation) {
  const char* line = text.c_str();
  if (!AccountAllows(line)) return;
  bool listed = false;
  // An item matches as a prefix, ignoring case: "session" covers both SessionLock and
  // SessionUnlock.
  for (const std::string& item : Split(Option(line, "-session", kSessionValueMax), kSessionValueMax))
    listed = listed || strncasecmp(item.c_str(), name, item.size()) == 0;
  if (!listed) return;
  if (HelperHasOption(line, "-match")) {
    const std::string condition = Option(line, "-match", kLineMax);
    if (!EvaluateConditionList(nullptr, nullptr, condition.c_str())) return;
  }
  const std::string action = Option(line, "-action", kLineMax);
  if (action.empty()) return;
  // A monitor line ends here even when the action has no definition; it never falls through to the
  // ordinary commands below.
  if (HelperHasOption(line, "-monitor")) {
    bool monitored = false;
    char* definition = HelperGetActionDefinition(action.c_str(), &monitored);
    if (definition) MonitorRunAction(winStation, action.c_str(), definition, false);
    std::free(definition);
    return;
  }
  if (HelperHasOption(line, "-logon")) {
    if (IsRunningAsSystem()) return;  // no token to search the sessions by
    const CertListEntry* logon = LogonCredential(watch, nullptr, nullptr);
    if (!logon) return;
    TokenListEntry token{};
    // The credential alone is not enough: its token must still be listed under the same slot and
    // reader.
    if (!TokenListFind(logon->slotId, logon->readerName, &token)) return;
    TokenEventRunCommands(action.c_str(), &token, logon, name, nullptr, nullptr, winStation);
    return;
  }
  TokenEventRunCommands(action.c_str(), nullptr, nullptr, name, nullptr, nullptr, winStation);
}

void EventIn(Watch* watch, u32, const char* name, const char* winStation) {
  TraceMessage("Watch - Event '%s' ...", name);
  for (const std::string& line : SectionLines(kSessionSection)) SessionEntry(watch, line, name, winStation);
  // Compared by name and not by code, because a simulated event arrives with code 0.
  const char* logoff = SessionEventName(6);
  const bool isLogoff = logoff && std::strcmp(name, logoff) == 0;
  const char* lock = SessionEventName(kSessionLock);
  // Cleared only after the lines have run, so that "-logon" lines for a lock or logoff can still
  // use the credential.
  if (isLogoff || (lock && std::strcmp(name, lock) == 0)) ClearLogon(watch);
  if (isLogoff && winStation) EndSessionAbortStop(winStation);
  TraceMessage("Watch - Event '%s' done", name);
}

void Round(void* component, bool complete) { WatchUpdateTokens(component, complete); }
void Event(void* component, u32 code, const char* name, const char* winStation) {
  WatchEvent(component, code, name, winStation);
}

const ServiceComponentCalls kCalls = {WatchStart, WatchShutdown, WatchFree, Round, Event, WatchHasSessionMonitor};

u32 RunCommand(void*, const char*, const char* rest) { return WatchSimulate(rest); }

// Registers the component and the "-watch " command while static objects are initialised.
[[maybe_unused]] const bool g_registered =
    (ServiceRegisterComponent(kComponentWatch, &kCalls), CommandRegister("-watch ", RunCommand), true);

}  // namespace

void* WatchStart(CServiceHost* host, CConfig*) {
  WatchLock lock;
  auto* watch = new Watch;
  watch->host = host;
  watch->active = true;
  RunSection(watch, "Watch Startup", nullptr);
  return watch;
}

void WatchShutdown(void* component) {
  auto* watch = static_cast<Watch*>(component);
  if (!watch) return;
  WatchLock lock;
  // Rounds that arrive after this are ignored by WatchUpdateTokens.
  watch->active = false;
  RunSection(watch, "Watch Shutdown", nullptr);
}

void WatchFree(void* component) {
  auto* watch = static_cast<Watch*>(component);
  if (!watch) return;
  WatchLock lock;
  // Programs started for tokens that are still inserted end here as well.
  Terminate(watch, nullptr);
  ClearLogon(watch);
  CertListFree(watch->previousCertificates);
  delete watch;
}

void WatchUpdateTokens(void* component, bool complete) {
  auto* watch = static_cast<Watch*>(component);
  // Only the completing call of a round counts, since the comparison needs the finished entries
  // and certificates.
  if (!watch || !complete) return;
  WatchLock lock;
  if (!watch->active) return;
  ++watch->rounds;
  u32 count = 0;
  TokenListEntry* entries = ServiceGetTokenEntries(watch->host, true, false, &count);
  std::vector<TokenListEntry> current(entries, entries + count);
  std::free(entries);
  CertListEntry* certificates = ServiceCopyCertificates(watch->host);

  // Removals are handled before insertions, so when one token replaces another the remove lines
  // run first.
  for (const TokenListEntry& old : watch->previous) {
    if (!IsMainPresent(old)) continue;
    bool same = false;
    const TokenListEntry* moved = nullptr;
    for (const TokenListEntry& now : current) {
      if (IsMainPresent(now) && SameToken(old, now)) same = true;
      // A match in a main slot has already set same. What is left for moved is a token now present
      // only under a slot that is not a main one; it gets a trace line but no event.
      if (now.present && std::strcmp(now.serialNumber, old.serialNumber) == 0 &&
          std::strcmp(now.description, old.description) == 0)
        moved = &now;
    }
    if (same) continue;
    if (moved) {
      TraceMessage("Watch - Token '%s' moved from slot %u to %u", old.serialNumber, old.slotId, moved->slotId);
      continue;
    }
    Record record;
    record.token = old;
    // Taken from the previous round, since the certificates of a removed token are no longer in
    // the current list.
    record.certificates = CertListCopyMatching(watch->previousCertificates, old.slotId, old.serialNumber);
    RunSection(watch, "Watch Remove", &record);
    // Follows the remove lines, so they still run while the token's programs are alive.
    Terminate(watch, old.serialNumber);
  }
  for (const TokenListEntry& now : current) {
    if (!IsMainPresent(now)) continue;
    bool known = false;
    // In the first round nothing is known yet, so each token already present runs the insert
    // lines.
    for (const TokenListEntry& old : watch->previous) known = known || (IsMainPresent(old) && SameToken(old, now));
    if (known) continue;
    Record record;
    record.token = now;
    record.certificates = CertListCopyMatching(certificates, now.slotId, now.serialNumber);
    RunSection(watch, "Watch Insert", &record);
  }
  if (watch->rounds == 1 && watch->host && watch->host->user) FirstRoundLogon(watch, certificates);
  watch->previous = std::move(current);
  CertListFree(watch->previousCertificates);
  // The new list now belongs to the watch, which is why it is not freed here and the old one was
  // freed just before.
  watch->previousCertificates = certificates;
}

void WatchEvent(void* component, u32 code, const char* name, const char* winStation) {
  if (!name) return;
  WatchLock lock;
  // Without a component the event is a simulated one and works on the simulated watch.
  EventIn(component ? static_cast<Watch*>(component) : Simulated(), code, name, winStation);
}

// True only if at least one line names the event and none of those lines is bad. The loop does not
// stop at the first bad line, so each one is traced.
bool WatchHasSessionMonitor(u32 code) {
  if (!ServiceIsClientComponent(kComponentWatch)) return false;
  const char* name = SessionEventName(code);
  if (!name) return false;
  CConfig* config = GetConfig();
  bool named = false;
  bool bad = false;
  u32 number = 0;
  for (const std::string& text : SectionLines(kSessionSection)) {
    // Counts the lines of other events too, so the number traced is the position in the section,
    // starting at 1.
    ++number;
    const char* line = text.c_str();
    // The whole value must equal the name, case included. This is stricter than SessionEntry,
    // which accepts lists and prefixes.
    if (Option(line, "-session", kActionNameMax) != name) continue;
    named = true;
    const std::string action = Option(line, "-action", kActionNameMax);
    if (!HelperHasOption(line, "-action")) {
      TraceMessage("Watch - Bad configuration '-action' missing (entry %u)", number);
      bad = true;
    } else if (!HelperHasOption(line, "-monitor")) {
      TraceMessage("Watch - Bad configuration '-monitor' missing (entry %u)", number);
      bad = true;
    } else {
      bool monitored = false;
      if (!config || !ConfigIsMonitorAction(config, action.c_str(), &monitored)) {
        TraceMessage("Watch - Bad configuration action '%s' not allowed (entry %u)", action.c_str(), number);
        bad = true;
      }
    }
  }
  if (config) ReleaseConfig(config);
  return named && !bad;
}

u32 WatchSimulate(const char* text) {
  if (!text || std::strncmp(text, "-simulate ", 10) != 0) return kCommandFailed;
  const char* rest = text + 10;
  if (std::strncmp(rest, "token ", 6) == 0) {
    u32 slot = 0;
    CertListEntry* certificates = nullptr;
    // Only the slot is needed here; the certificates are released on both paths.
    if (!DlgGetTokenOptions(rest + 6, &slot, &certificates) || !slot) {
      CertListFree(certificates);
      return kCommandFailed;
    }
    CertListFree(certificates);
    Record record;
    if (!TokenListFind(slot, nullptr, &record.token)) return kCommandFailed;
    // RunSection does not lock by itself. The session branch below takes no lock, because
    // WatchEvent does.
    WatchLock lock;
    if (HelperHasOption(rest, "-insert")) {
      record.certificates = TokenListGetCertificates(slot);
      RunSection(Simulated(), "Watch Insert", &record);
    } else if (HelperHasOption(rest, "-remove")) {
      // The record has no certificates here, so "-not-empty" lines do not run in a simulated
      // removal, while "-empty" lines can.
      RunSection(Simulated(), "Watch Remove", &record);
    } else {
      return kCommandFailed;
    }
    return 0;
  }
  if (std::strncmp(rest, "session ", 8) == 0) {
    const std::string event = Option(rest, "-event", 255);
    if (event.empty()) return kCommandFailed;
    const std::string winStation = Option(rest, "-winstation", 255);
    WatchEvent(nullptr, 0, event.c_str(), winStation.empty() ? nullptr : winStation.c_str());
    return 0;
  }
  return kCommandFailed;
}

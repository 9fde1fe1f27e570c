#include "core/Monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/ConfigCommand.h"
#include "core/GlobalLockTable.h"
#include "core/HelperProcess.h"
#include "core/HelperRun.h"
#include "core/ServiceClient.h"
#include "core/ServiceRequest.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsPeer.h"
#include "system/OsProcess.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kMonitorListLock = 23;
constexpr u32 kResultOk = 0;
constexpr u32 kResultFailed = 6;
constexpr u32 kResultDenied = 5;
constexpr const char kSelfPrefix[] = "application self ";
constexpr u32 kSelfPrefixLength = sizeof kSelfPrefix - 1;  // 17
constexpr const char kDefaultTemplate[] = "-new -new -user {name} -new -user {command}";
constexpr const char kKeySection[] = "Temp";
constexpr const char kKeyName[] = "MonitorService";
constexpr u32 kMonitorPollMs = 999;
constexpr u32 kDeadKeyReads = 3;
constexpr u32 kKeyBufferSize = 256;
constexpr auto kRestartWindow = std::chrono::seconds(60);

struct MonitorNode {
  u32 processId = 0;
  std::string key;
  std::string winStation;
  std::string actionName;
  std::string definition;
};

// Guarded by lock 23; new watches go to the front.
std::vector<MonitorNode> gWatches;

// Lock 23 too: when each action was restarted in each session lately.
std::map<std::pair<std::string, std::string>, std::deque<std::chrono::steady_clock::time_point>> gRestarts;

bool StartsWithSelf(const char* definition) {
  return definition && std::strncmp(definition, kSelfPrefix, kSelfPrefixLength) == 0;
}

std::string NewKey() {
  char key[kMonitorKeyLength];
  RandomAlphanumeric(key, kMonitorKeyLength);
  return std::string(key, kMonitorKeyLength);
}

char* ToNewText(const std::string& text) { return StrDuplicate(text.c_str()); }

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// A restart is allowed while the action has been restarted in the session
// fewer than kMonitorMaxRestarts times within the last minute.
bool TakeRestartBudget(const std::string& winStation, const std::string& actionName) {
  IndexLock lock(kMonitorListLock);
  if (!lock.Held()) return false;
  auto& times = gRestarts[{winStation, actionName}];
  const auto now = std::chrono::steady_clock::now();
  while (!times.empty() && now - times.front() > kRestartWindow) times.pop_front();
  if (times.size() >= kMonitorMaxRestarts) return false;
  times.push_back(now);
  return true;
}

std::string ReadKey() {
  char key[kKeyBufferSize];
  return HelperReadMonitorKey(key, sizeof key) ? std::string(key) : std::string();
}

// ---- the requests ----

bool Refuse(const OsPeerIdentity* peer, const char* what) {
  TraceMessage("Helper - Monitor %s refused for process %u user %u", what, peer ? peer->processId : 0,
               peer ? peer->userId : 0);
  return false;
}

// A caller watches its own process (or none: 0 starts the action once).
bool MayWatch(const OsPeerIdentity* peer, u32 processId, const char* what) {
  return peer->administrator || processId == peer->processId || Refuse(peer, what);
}

bool MayUseSession(const OsPeerIdentity* peer, const std::string& winStation, const char* what) {
  return OsPeerOwnsSession(peer, winStation.c_str()) || Refuse(peer, what);
}

using Words = std::vector<std::string>;

u32 RequestStart(const Words& words, const OsPeerIdentity* peer) {
  u32 pid = 0;
  if (words.size() != 5 || !ServiceParseNumber(words[1].c_str(), &pid)) return kResultFailed;
  if (pid != 0 && !MayWatch(peer, pid, "start")) return kResultDenied;
  if (!MayUseSession(peer, words[3], "start")) return kResultDenied;
  return MonitorAdd(pid, words[2].c_str(), words[3].c_str(), words[4].c_str());
}

u32 RequestStop(const Words& words, const OsPeerIdentity* peer) {
  u32 pid = 0;
  if (words.size() != 3 || !ServiceParseNumber(words[1].c_str(), &pid)) return kResultFailed;
  if (!MayWatch(peer, pid, "stop")) return kResultDenied;
  return MonitorRemove(pid, words[2].c_str());
}

u32 RequestCreate(const Words& words, const OsPeerIdentity* peer) {
  if (words.size() != 3 || words[1].empty() || words[2].empty()) return kResultFailed;
  if (!MayUseSession(peer, words[1], "create")) return kResultDenied;
  bool monitored = false;
  char* definition = HelperGetActionDefinition(words[2].c_str(), &monitored);
  if (!definition) return kResultFailed;
  const bool ran = MonitorRunAction(words[1].c_str(), words[2].c_str(), definition, true);
  std::free(definition);
  return ran ? kResultOk : kResultFailed;
}

u32 RequestCheck(const Words& words, const OsPeerIdentity*) {
  if (words.size() != 1) return kResultFailed;
  MonitorCheck(true);
  return kResultOk;
}

struct MonitorRequestEntry {
  const char* word;
  u32 (*run)(const Words& words, const OsPeerIdentity* peer);
};

constexpr MonitorRequestEntry kRequests[] = {
    {"start", RequestStart},
    {"stop", RequestStop},
    {"create", RequestCreate},
    {"check", RequestCheck},
};

// ---- the monitor process ----

struct ServiceWatch {
  u32 processId = 0;
  std::string key;
  std::string definition;
};

bool ParseRunText(const char* text, ServiceWatch* watch) {
  const Words words = ServiceSplitWords(text);
  if (words.size() != 3 || !ServiceParseNumber(words[0].c_str(), &watch->processId) || !watch->processId) {
    return false;
  }
  watch->key = words[1];
  if (watch->key.size() <= 7 || words[2].empty()) return false;
  if (!OsIsAdministrator()) {
    TraceMessage("Helper - Monitor service %u needs administrator", watch->processId);
    return false;
  }
  bool monitored = false;
  char* definition = HelperGetActionDefinition(words[2].c_str(), &monitored);
  const bool fit = definition && monitored && StartsWithSelf(definition);
  if (fit) watch->definition = definition;
  std::free(definition);
  return fit;
}

// The service died without an orderly stop when, after the grace reads, the
// key is still its own.
bool KeyStaysAfterDeath(const std::string& key) {
  for (u32 read = 0; read < kDeadKeyReads; ++read) {
    OsSleep(kMonitorPollMs);
    if (ReadKey() != key) return false;
  }
  return true;
}

void RestartService(const ServiceWatch& watch) {
  const char* command = watch.definition.c_str() + kSelfPrefixLength;
  if (StrCompareNoCase(command, "-service system") == 0) {
    HelperRunCommand("-service start system", true);
  } else {
    HelperRunCommand(command, true);
  }
}

// Watches until the key changes or the process dies; true when it died
// with its key in place.
bool WatchService(const ServiceWatch& watch) {
  i64 lastTime = 0;
  i64 lastRead = 0;
  for (bool first = true;; first = false) {
    const i64 changed = GetConfigTime(true, false);
    // The time has whole seconds: a change in the second of the last read
    // looks like no change, so that second is read again.
    if (first || changed != lastTime || changed >= lastRead) {
      lastTime = changed;
      lastRead = OsGetTime(nullptr);
      if (ReadKey() != watch.key) return false;
    }
    if (!OsIsProcessRunning(watch.processId)) return KeyStaysAfterDeath(watch.key);
    OsSleep(kMonitorPollMs);
  }
}

}  // namespace

u32 HelperMonitorRequest(const char* request, char** reply, const OsPeerIdentity* peer) {
  if (reply) *reply = nullptr;
  if (!peer) return Refuse(peer, "request (no peer)"), kResultDenied;
  try {
    const Words words = ServiceSplitWords(request);
    if (words.empty()) return kResultFailed;
    for (const MonitorRequestEntry& entry : kRequests) {
      if (words[0] == entry.word) return entry.run(words, peer);
    }
  } catch (...) {
    TraceMessage("Helper - Monitor request failed");
  }
  return kResultFailed;
}

u32 MonitorAdd(u32 processId, const char* key, const char* winStation, const char* actionName) {
  if (!winStation || !winStation[0] || !actionName || !actionName[0]) return kResultFailed;
  bool monitored = false;
  char* definition = HelperGetActionDefinition(actionName, &monitored);
  if (!definition) return kResultFailed;
  u32 result = kResultFailed;
  if (processId == 0) {
    MonitorRunAction(winStation, actionName, definition, false);
  } else if (monitored) {
    IndexLock lock(kMonitorListLock);
    const bool known = std::any_of(gWatches.begin(), gWatches.end(),
                                   [&](const MonitorNode& node) { return node.processId == processId; });
    if (lock.Held() && known) {
      result = kResultOk;
    } else if (lock.Held()) {
      try {
        gWatches.insert(gWatches.begin(),
                        MonitorNode{processId, key ? key : "", winStation, actionName, definition});
        TraceMessage("Helper - Monitor added %u '%s'", processId, actionName);
        result = kResultOk;
      } catch (...) {
      }
    }
  }
  std::free(definition);
  return result;
}

u32 MonitorRemove(u32 processId, const char* key) {
  IndexLock lock(kMonitorListLock);
  const std::string wanted(key ? key : "");
  auto it = std::find_if(gWatches.begin(), gWatches.end(), [&](const MonitorNode& node) {
    return node.processId == processId && node.key == wanted;
  });
  if (!lock.Held() || it == gWatches.end()) {
    TraceMessage("Helper - Monitor not found %u", processId);
    return kResultFailed;
  }
  gWatches.erase(it);
  return kResultOk;
}

void MonitorCheck(bool verbose) {
  IndexLock lock(kMonitorListLock);
  if (!lock.Held()) return;
  if (verbose) TraceMessage("Helper - Monitor check started");
  // Each restart removes its watch first; the bound keeps an action that a
  // restart runs in this process from feeding the scan for ever.
  for (size_t restarts = 0, bound = gWatches.size(); restarts < bound; ++restarts) {
    MonitorNode dead;
    bool found = false;
    for (const MonitorNode& node : gWatches) {
      if (OsIsProcessRunning(node.processId)) {
        if (verbose) TraceMessage("Helper - Process %u '%s' active", node.processId, node.actionName.c_str());
        continue;
      }
      TraceMessage("Helper - Process %u '%s' dead", node.processId, node.actionName.c_str());
      dead = node;
      found = true;
      break;
    }
    if (!found) break;
    MonitorRemove(dead.processId, dead.key.c_str());
    MonitorRunAction(dead.winStation.c_str(), dead.actionName.c_str(), dead.definition.c_str(), true);
  }
  if (verbose) TraceMessage("Helper - Monitor check complete");
}

void MonitorRemoveAll() {
  std::vector<MonitorNode> all;
  {
    IndexLock lock(kMonitorListLock);
    if (!lock.Held()) return;
    all.swap(gWatches);
    gRestarts.clear();
  }
  for (const MonitorNode& node : all) {
    TraceMessage("Helper - Monitor removed %u '%s'", node.processId, node.actionName.c_str());
  }
}

u32 MonitorCount() {
  IndexLock lock(kMonitorListLock);
  return lock.Held() ? static_cast<u32>(gWatches.size()) : 0;
}

bool MonitorRunAction(const char* winStation, const char* actionName, const char* definition, bool restart) {
  if (!winStation || !winStation[0] || !StartsWithSelf(definition)) return false;
  const char* name = actionName ? actionName : "";
  try {
    if (restart && !TakeRestartBudget(winStation, name)) {
      TraceMessage("Helper - Monitor '%s' restarted too often", name);
      return false;
    }
    TraceMessage("Helper - Monitor %s '%s'", restart ? "restart" : "start", name);
    const std::string command(definition + kSelfPrefixLength);
    char* configured = GetConfigStringDup("Service", "CreateProcess", false);
    std::string line = configured && configured[0] ? configured : kDefaultTemplate;
    std::free(configured);
    ReplaceAll(&line, "{name}", winStation);
    ReplaceAll(&line, "{command}", command);
    return HelperRunCommand(line.c_str(), false);
  } catch (...) {
    return false;
  }
}

bool ConfigIsMonitorAction(CConfig* config, const char* actionName, bool* monitored) {
  if (monitored) *monitored = false;
  if (!config || !actionName || !actionName[0]) return false;
  for (const auto& [key, flag] : {std::pair{"ActionMonitor", true}, std::pair{"ActionStart", false}}) {
    char* list = config->GetStringDup("Service", key, nullptr, false);
    const bool listed = list && HelperIsInList(actionName, list, ';', false);
    std::free(list);
    if (listed) {
      if (monitored) *monitored = flag;
      return true;
    }
  }
  return false;
}

char* ConfigFindMonitorAction(CConfig* config, const char* command) {
  if (!config || !command || !command[0]) return nullptr;
  try {
    const std::string definition = std::string(kSelfPrefix) + command;
    char* name = config->FindAction(nullptr, definition.c_str());
    bool monitored = false;
    if (name && ConfigIsMonitorAction(config, name, &monitored) && monitored) return name;
    std::free(name);
  } catch (...) {
  }
  return nullptr;
}

char* HelperGetActionDefinition(const char* actionName, bool* monitored) {
  if (monitored) *monitored = false;
  CConfig* config = GetConfig();
  if (!config) return nullptr;
  char* definition = nullptr;
  if (ConfigIsMonitorAction(config, actionName, monitored)) {
    definition = config->FindValueByPrefix("Action", actionName);
  }
  ReleaseConfig(config);
  return definition;
}

char* HelperMonitorServiceStart(const char* command) {
  if (!OsIsAdministrator()) return nullptr;
  CConfig* config = GetConfig();
  char* action = config ? ConfigFindMonitorAction(config, command) : nullptr;
  if (config) ReleaseConfig(config);
  if (!action) return nullptr;
  char* result = nullptr;
  try {
    const std::string key = NewKey();
    const std::string line =
        "-monitor run " + std::to_string(OsGetCurrentProcessId()) + " " + key + " " + action;
    if (HelperWriteMonitorKey(key.c_str()) && HelperRunCommand(line.c_str(), true)) result = ToNewText(key);
  } catch (...) {
  }
  std::free(action);
  return result;
}

void HelperMonitorServiceStop(const char* /*command*/, const char* key) {
  if (!key || !key[0]) return;
  if (ReadKey() == key) HelperWriteMonitorKey(nullptr);
}

char* HelperMonitorUserStart(const char* command) {
  CConfig* config = GetConfig();
  char* action = config ? ConfigFindMonitorAction(config, command) : nullptr;
  if (config) ReleaseConfig(config);
  char* winStation = action ? GetWinStationName() : nullptr;
  char* result = nullptr;
  if (winStation) {
    try {
      const std::string key = NewKey();
      const std::string request =
          "start " + std::to_string(OsGetCurrentProcessId()) + " " + key + " " + winStation + " " + action;
      if (SendServiceRequest("monitor", request.c_str(), nullptr) == 0) result = ToNewText(key);
    } catch (...) {
    }
  }
  std::free(winStation);
  std::free(action);
  return result;
}

void HelperMonitorUserStop(const char* /*command*/, const char* key) {
  if (!key || !key[0]) return;
  try {
    const std::string request = "stop " + std::to_string(OsGetCurrentProcessId()) + " " + key;
    SendServiceRequest("monitor", request.c_str(), nullptr);
  } catch (...) {
  }
}

u32 HelperMonitorRun(const char* text) {
  try {
    ServiceWatch watch;
    if (!ParseRunText(text, &watch)) return kResultFailed;
    TraceMessage("Helper - Monitor service %u started", watch.processId);
    if (WatchService(watch)) {
      HelperWriteMonitorKey(nullptr);
      TraceMessage("Helper - Monitor service %u dead", watch.processId);
      RestartService(watch);
      return kResultOk;
    }
    const std::string now = ReadKey();
    TraceMessage(!now.empty() && now != watch.key ? "Helper - Monitor service %u updated"
                                                  : "Helper - Monitor service %u done",
                 watch.processId);
    return kResultOk;
  } catch (...) {
    return kResultFailed;
  }
}

bool HelperReadMonitorKey(char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  if (GetConfigString(kKeySection, kKeyName, buffer, size, true) && buffer[0]) return true;
  buffer[0] = 0;
  return false;
}

bool HelperWriteMonitorKey(const char* key) {
  if (key) return SetConfigValue(kKeySection, kKeyName, key, true);
  return DeleteConfigValue(kKeySection, kKeyName, true);
}

u32 HelperMonitorRunCommand(const char* rest) {
  HelperMonitorRun(rest);
  return 0;
}

u32 MonitorToolCommand(const char* rest) {
  SendServiceRequest("monitor", rest ? rest : "", nullptr);
  return 0;
}

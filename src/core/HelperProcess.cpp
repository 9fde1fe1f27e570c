#include "core/HelperProcess.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/Expand.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "platform/PlatformProfile.h"
#include "system/OsEnvironment.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsTrust.h"

namespace {

constexpr u32 kPathSize = kMaxPath;
// Process ids are reused: a chain that comes back to an id it holds, or
// grows beyond any real depth, ends there.
constexpr u32 kMaxChainLength = 256;
constexpr u32 kWaitStepMs = 333;
constexpr u32 kWaitSecondMs = 999;
constexpr u32 kWinStationSize = 64;
constexpr u32 kSharedPrefixSize = 65;

// Cached answers of the process (0 unknown, 1 yes, 2 no) and the shared
// prefix; they belong to the process context's lifetime.
struct ProcessCache {
  std::atomic<u32> system{0};
  std::atomic<u32> protectedMode{0};
  std::mutex lock;  // guards the prefix
  std::string sharedPrefix;
};

ProcessCache& Cache() {
  static ProcessCache* cache = new ProcessCache;
  return *cache;
}

const char* Text(const char* text) { return text ? text : ""; }

bool HasSeparator(const char* text) { return std::strchr(text, '\\') || std::strchr(text, '/'); }

bool StartsWithNoCase(const char* text, const char* prefix) {
  return StrCompareNoCaseN(text, prefix, static_cast<u32>(std::strlen(prefix))) == 0;
}

HelperProcessNode* NewNode(u32 processId, const char* path) {
  auto* node = static_cast<HelperProcessNode*>(std::calloc(1, sizeof(HelperProcessNode)));
  if (!node) return nullptr;
  node->processId = processId;
  node->path = path && path[0] ? StrDuplicate(path) : nullptr;
  return node;
}

bool InChain(const HelperProcessNode* chain, u32 processId) {
  for (; chain; chain = chain->next) {
    if (chain->processId == processId) return true;
  }
  return false;
}

// The fields of an expression split at a separator, in order, up to the
// first empty field.
std::vector<std::string> Fields(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    std::string field = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (field.empty()) break;
    fields.push_back(field);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

// The item with its path macros expanded (not made absolute); false when
// nothing is left.
bool ExpandItem(const std::string& item, std::string* expanded) {
  std::vector<char> buffer(item.size() + kPathSize + 1, '\0');
  std::memcpy(buffer.data(), item.c_str(), item.size());
  if (!HelperExpandPathEx(buffer.data(), static_cast<u32>(buffer.size()), false) || !buffer[0]) return false;
  *expanded = buffer.data();
  return true;
}

void Normalize(char* text, u32 capacity) {
  static const char* const kAnd[] = {" and ", " +", "+ "};
  static const char* const kOr[] = {" or ", " |", "| "};
  for (const char* word : kAnd) StrReplaceAll(text, capacity, word, "+");
  for (const char* word : kOr) StrReplaceAll(text, capacity, word, "|");
}

void WaitCommand(const char* options, bool* ended) {
  u32 processId = 0;
  if (!HelperGetOptionNumber(options, "-id", &processId)) return;
  u32 seconds = 0;
  HelperGetOptionNumber(options, "-timeout", &seconds);
  if (seconds == 0xFFFFFFFF) seconds = 0;
  const bool limited = seconds != 0;
  u64 remaining = static_cast<u64>(seconds) * kWaitSecondMs;
  while (OsIsProcessRunning(processId)) {
    if (limited) {
      if (remaining < kWaitStepMs) break;
      remaining -= kWaitStepMs;
    }
    OsSleep(kWaitStepMs);
  }
  const bool running = OsIsProcessRunning(processId);
  char actions[1024];
  if (!running && HelperGetOption(options, "-action", actions, sizeof actions)) {
    // The configured actions run through the token actions of a later
    // layer; until it is there they are only reported.
    TraceMessage("Helper - Process %u ended, actions '%s' not available", processId, actions);
  } else if (running && HelperHasOption(options, "-terminate")) {
    OsTerminateProcess(processId);
  }
  *ended = !OsIsProcessRunning(processId);
}

struct ProtectRequest {
  std::string text;
  std::vector<char> buffer;
  bool done = false;
};

}  // namespace

// ---- the process chain ----

bool HelperGetParentProcess(u32 processId, u32* parentId, char* path, u32 size, bool askService) {
  if (parentId) *parentId = 0;
  if (path && size) path[0] = 0;
  if (!path || !size) return false;
  const u32 parent = OsGetParentProcessId(processId ? processId : OsGetCurrentProcessId());
  if (parent != 0 && OsGetProcessPath(parent, path, size)) {
    if (parentId) *parentId = parent;
    return true;
  }
  // The service's view of a parent that this account cannot read comes
  // from the cache client, which joins in a later layer.
  (void)askService;
  return false;
}

HelperProcessNode* HelperListParents(u32 processId, bool askService) {
  if (processId == 0) processId = OsGetCurrentProcessId();
  char path[kPathSize];
  if (!OsGetProcessPath(processId == OsGetCurrentProcessId() ? 0 : processId, path, sizeof path)) path[0] = 0;
  HelperProcessNode* chain = NewNode(processId, path);
  if (!chain) return nullptr;
  TraceMessage("Helper - List parents for process %u '%s'", processId, path);
  HelperProcessNode* last = chain;
  for (u32 n = 1; n < kMaxChainLength; ++n) {
    u32 parent = 0;
    if (!HelperGetParentProcess(last->processId, &parent, path, sizeof path, askService)) break;
    if (InChain(chain, parent)) break;
    HelperProcessNode* node = NewNode(parent, path);
    if (!node) break;
    TraceMessage("Helper - Found %u '%s'", parent, path);
    last->next = node;
    last = node;
  }
  return chain;
}

const HelperProcessNode* HelperFindInParents(const HelperProcessNode* chain, const char* item) {
  if (!item || !item[0]) return nullptr;
  const bool full = HasSeparator(item);
  std::string wanted(item);
  for (char& c : wanted) {
    if (c == '\\') c = '/';
  }
  for (; chain; chain = chain->next) {
    if (!chain->path) continue;
    std::string path(chain->path);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    const char* compared = full ? path.c_str() : HelperGetFileName(path.c_str());
    if (compared && StartsWithNoCase(compared, wanted.c_str())) return chain;
  }
  return nullptr;
}

void HelperFreeParents(HelperProcessNode* chain) {
  while (chain) {
    HelperProcessNode* next = chain->next;
    std::free(chain->path);
    std::free(chain);
    chain = next;
  }
}

bool HelperHasApplication(const char* expression) {
  if (!expression || !expression[0]) return false;
  const u32 capacity = static_cast<u32>(std::strlen(expression)) + 1;
  std::vector<char> copy(expression, expression + capacity);
  Normalize(copy.data(), capacity);
  const std::string text(copy.data());
  const bool isAnd = text.find('+') != std::string::npos;
  const bool isOr = text.find('|') != std::string::npos;
  if (isAnd && isOr) {
    TraceMessage("Helper - Bad compare, use either AND or OR (never both)");
    return false;
  }
  HelperProcessNode* chain = HelperListParents(0, false);
  if (!chain) return false;
  bool answer = false;
  if (!isOr) {
    u32 checked = 0;
    answer = true;
    for (const std::string& field : Fields(text, '+')) {
      std::string item;
      if (!ExpandItem(field, &item)) continue;
      ++checked;
      if (!HelperFindInParents(chain, item.c_str())) {
        answer = false;
        break;
      }
    }
    answer = answer && checked > 0;
  } else {
    for (const std::string& field : Fields(text, '|')) {
      std::string item;
      if (ExpandItem(field, &item) && HelperFindInParents(chain, item.c_str())) {
        answer = true;
        break;
      }
    }
  }
  HelperFreeParents(chain);
  return answer;
}

void HelperPrintProcessTree(u32 processId) {
  HelperProcessNode* chain = HelperListParents(processId, true);
  for (const HelperProcessNode* node = chain; node; node = node->next) {
    std::printf(node == chain ? "Process: %u '%s'\n" : "Parent:  %u '%s'\n", node->processId,
                Text(node->path));
  }
  std::fflush(stdout);
  HelperFreeParents(chain);
}

void HelperTraceProcessUsage() {
  if (!TraceIsMessageOn()) return;
  OsEnumProcesses(nullptr, [](void*, u32 processId, const char* path) {
    u32 handles = 0;
    u32 memory = 0;
    if (!OsGetProcessUsage(processId, &handles, &memory)) return true;
    char handleText[16];
    char memoryText[16];
    char idText[16];
    StrFormat(handleText, sizeof handleText, "%u", handles);
    StrFormat(memoryText, sizeof memoryText, "%u", memory);
    StrFormat(idText, sizeof idText, "%u", processId);
    StrPadLeft(handleText, 4);
    StrPadLeft(memoryText, 3);
    StrPadLeft(idText, 5);
    TraceMessage("Helper - Process use %s / %s MB (handles / memory) - %s '%s'", handleText, memoryText,
                 idText, HelperGetFileName(path));
    return true;
  });
}

bool HelperProcessCommand(const char* arguments) {
  const char* text = Text(arguments);
  if (StartsWithNoCase(text, "tree ")) {
    HelperPrintProcessTree(static_cast<u32>(TextToNumber(text + 5)));
    return true;
  }
  if (StartsWithNoCase(text, "trace")) {
    HelperTraceProcessUsage();
    return true;
  }
  if (StartsWithNoCase(text, "find ")) {
    const bool found = HelperHasApplication(text + 5);
    TraceMessage("Helper - Find '%s' %s", text + 5, found ? "found" : "not found");
    return true;
  }
  if (StartsWithNoCase(text, "wait ")) {
    bool ended = false;
    WaitCommand(text + 5, &ended);
    return ended;
  }
  return false;
}

// ---- session and account ----

char* GetWinStationName() {
  if (!ContextGet()) return nullptr;
  auto* name = static_cast<char*>(std::calloc(1, kWinStationSize));
  if (!name) return nullptr;
  StrCopyN(name, "{wts:win-station-name}", kWinStationSize - 1);
  if (ExpandVariables(name, kWinStationSize) && name[0]) return name;
  // Without the remote-session service the session is the platform
  // profile's one.
  PlatformProfile profile;
  PlatformReadProfile(&profile);
  if (profile.winStation.empty() || profile.winStation.size() >= kWinStationSize) {
    std::free(name);
    return nullptr;
  }
  std::memcpy(name, profile.winStation.c_str(), profile.winStation.size() + 1);
  return name;
}

bool IsServicesSession() {
  char* name = GetWinStationName();
  const bool services = name && StrCompareNoCase(name, "Services") == 0;
  std::free(name);
  return services;
}

bool HelperIsWinStationType(const char* prefix) {
  if (!prefix) return false;
  char* name = GetWinStationName();
  const bool match = name && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
  std::free(name);
  return match;
}

bool IsSystemAccountName(const char* name) {
  if (!name || !name[0]) return false;
  std::string account(name);
  const size_t at = account.find('@');
  if (at != std::string::npos) {
    account.resize(at);
  } else if (const size_t slash = account.find('\\'); slash != std::string::npos) {
    account.erase(0, slash + 1);
  }
  if (account == "root") return true;
  if (account.size() < 2 || account.back() != '$') return false;
  char computer[256];
  if (!OsGetComputerName(computer, sizeof computer)) return false;
  return account.compare(0, account.size() - 1, computer) == 0;
}

bool IsRunningAsSystem() {
  // The system account is the effective uid 0, whatever its name.
  if (!ContextGet()) return false;
  ProcessCache& cache = Cache();
  if (cache.system == 0) cache.system = OsIsSystemAccount() ? 1 : 2;
  return cache.system == 1;
}

void HelperResetProcessCaches() {
  ProcessCache& cache = Cache();
  cache.system = 0;
  cache.protectedMode = 0;
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.sharedPrefix.clear();
}

bool IsProtectedMode() {
  if (!ContextGet()) return false;
  ProcessCache& cache = Cache();
  u32 state = cache.protectedMode;
  if (state == 0) {
    state = PlatformIsProtectedMode() ? 1 : 2;
    u32 unknown = 0;
    if (cache.protectedMode.compare_exchange_strong(unknown, state)) {
      TraceMessage("Helper - Protected mode %s", state == 1 ? "ON" : "OFF");
    }
  }
  return state == 1;
}

bool HelperIsProgramInList(const char* list) {
  const char* program = OsGetProgramName();
  return program && HelperIsInList(program, list, ';', false);
}

bool HelperIsProcessInList(const char* list) {
  if (!list || !list[0] || StrCompareNoCase(list, "none") == 0) return false;
  const char* program = OsGetProgramName();
  if (!program) return false;
  std::string items(list);
  size_t start = 0;
  for (;;) {
    const size_t end = items.find(';', start);
    const std::string item = items.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty() && StrCompareNoCase(item.c_str(), program) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool HelperGetSharedPrefix(CConfig* config, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet() || !buffer || !size) return false;
  ProcessCache& cache = Cache();
  std::string prefix;
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    prefix = cache.sharedPrefix;
  }
  if (prefix.empty()) {
    // Computed outside the lock: the expansion may ask other questions of
    // this module.
    CConfig* own = config ? nullptr : GetConfig();
    CConfig* source = config ? config : own;
    char text[kSharedPrefixSize] = {};
    if (!source || !source->GetStringCopy("Service", "SharedPrefix", text, sizeof text, nullptr)) {
      StrFormat(text, sizeof text, "Global\\%s{version-number}", ContextGetKey());
    }
    if (own) ReleaseConfig(own);
    if (!ExpandVariables(text, sizeof text) || !text[0]) return false;
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.sharedPrefix.empty()) cache.sharedPrefix = text;
    prefix = cache.sharedPrefix;
  }
  if (prefix.size() >= size) return false;
  std::memcpy(buffer, prefix.c_str(), prefix.size() + 1);
  return true;
}

bool ProtectUserDataForSession(const char* winStation, const char* text, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!text || !buffer || !size) return false;
  ProtectRequest request;
  request.text = text;
  const bool ran = OsRunAsSessionUser(winStation, &request, [](void* object) {
    auto* r = static_cast<ProtectRequest*>(object);
    r->buffer.assign(r->text.size() + 256 + 1, '\0');
    std::memcpy(r->buffer.data(), r->text.c_str(), r->text.size());
    r->done = OsProtectUserData(true, r->buffer.data(), static_cast<u32>(r->buffer.size()));
  });
  if (!ran || !request.done) return false;
  const size_t n = std::strlen(request.buffer.data());
  if (n >= size) return false;
  std::memcpy(buffer, request.buffer.data(), n + 1);
  return true;
}

bool HelperAddToEnvironmentList(const char* name, const char* value) {
  if (!name || !value) return false;
  const char* current = OsGetEnvironmentVariable(name);
  if (current) {
    const std::string items(current);
    size_t start = 0;
    for (;;) {
      const size_t end = items.find(';', start);
      if (items.compare(start, end == std::string::npos ? std::string::npos : end - start, value) == 0) {
        return true;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The setter puts the new value in front of the old one.
  return OsSetEnvironmentVariable(name, value);
}

// ---- configuration switches ----

bool ConfigIsSectionEnabled(CConfig* config, const char* section) {
  if (!config || !section || !section[0] || !config->HasSection(section)) return false;
  return config->GetDwordDefault(section, "ComponentEnable", 1) != 0 &&
         config->GetDwordDefault(section, "ComponentDisable", 0) == 0;
}

bool ConfigIsComponentEnabled(CConfig* config, u32 kind) {
  static const char* const kSections[] = {"SmartCard", "TokenVSC",   "TokenCSP",
                                          "TokenTPM",  "TokenLocal", "TokenRTK"};
  if (kind >= sizeof kSections / sizeof kSections[0]) return false;
  return ConfigIsSectionEnabled(config, kSections[kind]);
}

bool HelperIsSectionAllowed(const char* section, CConfig* config) {
  CConfig* own = config ? nullptr : GetConfig();
  const bool allowed = ConfigIsSectionEnabled(config ? config : own, section);
  if (own) ReleaseConfig(own);
  if (!allowed) TraceMessage("Helper - Application BLOCKED configuration section '%s'", Text(section));
  return allowed;
}

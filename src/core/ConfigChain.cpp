#include "core/ConfigChain.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/Config.h"
#include "core/ConfigFile.h"
#include "core/ConfigRegistry.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/HelperProcess.h"
#include "core/Match.h"
#include "core/PathMacro.h"
#include "core/SafeLocation.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "platform/PlatformProfile.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Process-wide state of the chain: whether "ConfigurationGlobal" may be
// followed (0 not yet known, 1 yes, 2 no), and the remembered named
// conditions ('identity|{a}{b}') with the flag that they were traced.
std::atomic<u32> g_mayUseGlobal{0};
std::mutex g_namedLock;
std::vector<std::string> g_namedSets;
bool g_namedTraced = false;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWithNoCase(const char* text, const char* prefix, const char** rest) {
  u32 n = StrLength(prefix);
  if (StrCompareNoCaseN(text, prefix, n) != 0) return false;
  if (rest) *rest = text + n;
  return true;
}

bool IsRegistryPath(const char* path) { return path[0] == 'H' && path[1] == 'K'; }

bool HasRole(u32 role) {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->processRole == role;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
  }
}

using ModeTest = bool (*)(const char* argument);

struct ModeRow {
  const char* word;  // a word ending in ':' takes the rest as its argument
  ModeTest test;
};

const ModeRow kModes[] = {
    {"debug", [](const char*) { return false; }},
    {"client", [](const char*) { return PlatformIsClientEdition(); }},
    {"server", [](const char*) { return !PlatformIsClientEdition(); }},
    {"terminal-server", [](const char*) { return PlatformIsRemoteSession(); }},
    {"terminal-server-wts", [](const char*) { return PlatformIsRemoteSession(); }},
    {"terminal-server-wfapi", [](const char*) { return PlatformIsTerminalSession(); }},
    {"terminal-server-vdp", [](const char*) { return PlatformIsVdpSession(nullptr); }},
    {"terminal-server-vdp:", [](const char* name) { return PlatformIsVdpSession(name); }},
    {"terminal-server-vvc", [](const char*) { return PlatformIsVdpSession(nullptr); }},
    {"winstation-type:", [](const char* prefix) { return HelperIsWinStationType(prefix); }},
    {"user-system", [](const char*) { return IsRunningAsSystem(); }},
    {"user-admin", [](const char*) { return OsIsAdministrator(); }},
    {"user-normal", [](const char*) { return !IsRunningAsSystem() && !OsIsAdministrator(); }},
    {"sandbox", [](const char*) { return IsProtectedMode(); }},
    {"32-bit", [](const char*) { return !IsBinary64Bit(nullptr); }},
    {"64-bit", [](const char*) { return IsBinary64Bit(nullptr); }},
    {"safe-location", [](const char*) { return HelperIsLibrarySafe(); }},
    {"unsafe-location", [](const char*) { return !HelperIsLibrarySafe(); }},
    {"exist:", [](const char* path) { return HelperProgramFileExists(IsBinary64Bit(nullptr), path); }},
    {"exist-32:", [](const char* path) { return HelperProgramFileExists(false, path); }},
    {"exist-64:", [](const char* path) { return HelperProgramFileExists(true, path); }},
    {"has-application:", [](const char* expression) { return HelperHasApplication(expression); }},
    {"user-interface", [](const char*) { return OsCheckOleDlg(); }},
    {"service-system", [](const char*) { return HasRole(kRoleSystemService); }},
    {"service-user", [](const char*) { return HasRole(kRoleUserAgent); }},
};

}  // namespace

// ---- opening ----

bool CConfig::OpenSource(const char* path, bool writable, bool structured, bool followChain) {
  Guard guard(lock_);
  if (!path || !path[0]) return false;
  u32 place = FreePlace();
  if (place >= kConfigPlaces) return false;
  // Only the first place is ever written.
  bool write = writable && place == 0;
  if (IsRegistryPath(path)) {
    // A registry source never follows a chain.
    std::unique_ptr<CConfigRegistry> source(new (std::nothrow) CConfigRegistry());
    if (!source || !source->Open(path, write, false, structured)) return false;
    sources_[place] = std::move(source);
    return true;
  }
  std::unique_ptr<CConfigFile> source(new (std::nothrow) CConfigFile());
  if (!source) return false;
  // The built-in text stands in for "static", and for the main file when
  // it declares itself the main configuration.
  char* text = nullptr;
  u32 length = 0;
  bool builtIn = std::strcmp(path, "static") == 0
                     ? LoadStaticConfiguration(true, &text, &length)
                     : IsMainPath(path) && LoadStaticConfiguration(false, &text, &length);
  bool opened =
      builtIn ? source->Parse(text, length, structured) : source->Open(path, write, false, structured);
  std::free(text);
  if (!opened) return false;
  CConfigFile* file = source.get();
  sources_[place] = std::move(source);
  if (builtIn) {
    WriteInstallVersion(place);
    // The version is set in memory only; it is no change to store.
    file->SetModified(false);
  }
  if (!write && followChain) OpenGlobalChain(place);
  return true;
}

bool CConfig::OpenMemory(const char* text, u32 length, bool structured) {
  Guard guard(lock_);
  Close();
  std::unique_ptr<CConfigFile> source(new (std::nothrow) CConfigFile());
  if (!source || !source->Parse(text ? text : "", text ? length : 0, structured)) return false;
  sources_[0] = std::move(source);
  return true;
}

bool CConfig::OpenMain(bool writable) {
  Guard guard(lock_);
  Close();
  if (!ContextGet()) return false;
  char path[kMaxPath];
  if (OsGetConfigurationPath(false, path, sizeof path, writable) && OpenSource(path, writable, true, true)) {
    return true;
  }
  // A machine that was never set up has no main file: its commands run on
  // the built-in configuration instead of being refused.
  return !writable && OpenSource("static", false, true, true);
}

bool CConfig::OpenWritable(bool writable, bool virtualized) {
  Guard guard(lock_);
  Close();
  char path[kMaxPath];
  bool ok = OsGetConfigurationPath(true, path, sizeof path, writable);
  // A virtualized open reads the copy in the browser's protected-mode store.
  if (ok && virtualized) ok = HelperGetVirtualizedPath(path, sizeof path) && HelperPathExists(path);
  ok = ok && OpenSource(path, writable, true, true);
  // A writable user configuration always opens: without its file the
  // changes are kept in memory only (and the writers say so).
  if (!ok && writable && !virtualized) ok = OpenMemory("", 0, true);
  return ok;
}

bool CConfig::OpenLocalAndMain() {
  Guard guard(lock_);
  Close();
  char local[kMaxPath];
  char main[kMaxPath];
  bool hasLocal = OsGetConfigurationPath(true, local, sizeof local, false);
  bool hasMain = OsGetConfigurationPath(false, main, sizeof main, false);
  bool result = hasLocal && OpenSource(local, false, true, true);
  if (!hasLocal || !hasMain || std::strcmp(local, main) != 0)
    result = hasMain && OpenSource(main, false, true, true);
  return result;
}

bool CConfig::IsMainPath(const char* path) {
  char main[kMaxPath];
  return path && OsGetConfigurationPath(false, main, sizeof main, false) && StrCompareNoCase(main, path) == 0;
}

bool CConfig::WriteInstallVersion(u32 place) {
  Guard guard(lock_);
  CConfigSource* source = Source(place);
  if (!source) return false;
  char version[9];
  std::snprintf(version, sizeof version, "%08X", kContextVersion);
  return source->SetValue("Install", "Version", version);
}

bool CConfig::MayUseGlobal() {
  u32 known = g_mayUseGlobal.load();
  if (known == 0) {
    // A configuration named from a library that anyone may replace could
    // redirect the installation. (A running setup cannot be told in this
    // build.)
    char library[kMaxPath];
    known = OsGetLibraryPath(library, sizeof library) && HelperIsSafeLocation(library) ? 1 : 2;
    g_mayUseGlobal.store(known);
  }
  return known == 1;
}

void CConfig::OpenGlobalChain(u32 place) {
  Guard guard(lock_);
  if (!MayUseGlobal() || place + 1 >= kConfigPlaces || sources_[place + 1] || !sources_[place]) return;
  const char* named = nullptr;
  if (!sources_[place]->GetValue("Install", "ConfigurationGlobal", &named) || !named || !named[0]) return;
  std::string target;
  try {
    target = named;
  } catch (...) {
    return;
  }
  if (!OpenSource(target.c_str(), false, true, true)) return;
  // Everything the named configuration brought (itself and what it named)
  // goes in front of the configuration that named it, in its order.
  u32 end = FreePlace();
  for (u32 i = place + 1; i < end; ++i) sources_[i]->SetRestricted();
  std::rotate(sources_ + place, sources_ + place + 1, sources_ + end);
}

char* CConfig::GetIdentity() {
  Guard guard(lock_);
  Sha1State state;
  Sha1Init(&state);
  bool any = false;
  for (auto& source : sources_) {
    const char* path = source ? source->GetPath() : nullptr;
    if (!path || !path[0]) continue;
    Sha1Update(&state, path, StrLength(path));
    any = true;
  }
  if (!any) return nullptr;
  u8 digest[kSha1Length];
  Sha1Final(&state, digest);
  return HexEncodeDup(digest, 8);
}

// ---- conditions ----

const char* CConfig::ResolveAlternatives(const char* value) {
  if (!value || !std::strstr(value, "||")) return value;
  try {
    std::string copy = value;
    std::string_view rest = copy;
    while (true) {
      size_t split = rest.find("||");
      std::string_view alternative = rest.substr(0, split);
      if (alternative.empty()) break;
      size_t bar = alternative.rfind('|');
      bool taken = bar == std::string_view::npos;
      if (!taken) {
        std::string list(alternative.substr(bar + 1));
        taken = CheckConditionList(list.c_str());
        alternative = alternative.substr(0, bar);
      }
      if (taken) {
        resolved_.assign(alternative);
        return resolved_.c_str();
      }
      if (split == std::string_view::npos) break;
      rest = rest.substr(split + 2);
    }
  } catch (...) {
  }
  return nullptr;
}

bool CConfig::CheckConditionList(const char* list) {
  if (!list || !list[0]) return true;
  if (list[0] == ',') return false;
  try {
    std::string_view rest = list;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string condition(rest.substr(0, comma));
      if (condition.empty()) break;
      if (!CheckCondition(condition.c_str())) return false;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool CConfig::CheckCondition(const char* condition) {
  if (!condition) return false;
  if (!condition[0] || std::strcmp(condition, "*") == 0) return true;
  if (condition[0] >= '0' && condition[0] <= '9') return PlatformCheckWindowsVersion(condition);
  if (condition[0] == '{') return CheckNamedExpression(condition);
  if (condition[0] == '!' && condition[1] == '{') return !CheckNamedExpression(condition + 1);
  if (StrCompareNoCase(condition, "true") == 0) return true;
  if (StrCompareNoCase(condition, "false") == 0) return false;
  const char* rest = nullptr;
  if (StartsWithNoCase(condition, "mode:", &rest)) return CheckMode(rest);
  if (StartsWithNoCase(condition, "match:", &rest)) return CheckExpression(rest);
  return OsIsProgramInList(condition);
}

bool CConfig::CheckMode(const char* word) {
  if (!word) return false;
  for (const ModeRow& row : kModes) {
    u32 n = StrLength(row.word);
    bool takesArgument = row.word[n - 1] == ':';
    if (takesArgument ? StrCompareNoCaseN(word, row.word, n) == 0 : StrCompareNoCase(word, row.word) == 0) {
      return row.test(takesArgument ? word + n : nullptr);
    }
  }
  return false;
}

bool CConfig::CheckExpression(const char* text) {
  // Without token context. A reference list may join names with "}and{"
  // and "}or{", which the condition evaluator understands.
  if (!text) return false;
  if (std::strpbrk(text, "=><&")) return EvaluateComparison(nullptr, nullptr, text);
  u32 n = StrLength(text);
  if (n > 2 && text[0] == '{' && text[n - 1] == '}') return EvaluateCondition(nullptr, nullptr, text);
  return false;
}

bool CConfig::CheckNamedExpression(const char* expression) {
  if (!expression || !expression[0]) return false;
  try {
    std::string text = expression;
    for (auto [from, to] :
         {std::pair<const char*, const char*>{"} ", "}"}, {" {", "{"}, {"! ", "!"}, {" !", "!"}}) {
      ReplaceAll(text, from, to);
    }
    ReplaceAll(text, "}and", "}\t");
    ReplaceAll(text, "}or", "}\n");
    std::string_view groups = text;
    while (true) {
      size_t end = groups.find('\n');
      std::string_view group = groups.substr(0, end);
      if (group.empty()) return false;
      bool holds = true;
      while (holds && !group.empty()) {
        size_t tab = group.find('\t');
        std::string term(group.substr(0, tab));
        if (term.empty()) break;
        holds = IsNamedConditionActive(term.c_str());
        group = tab == std::string_view::npos ? std::string_view() : group.substr(tab + 1);
      }
      if (holds) return true;
      if (end == std::string_view::npos) return false;
      groups = groups.substr(end + 1);
    }
  } catch (...) {
    return false;
  }
}

void CConfig::CollectNamedConditions() {
  conditionsCollected_ = true;
  collecting_ = true;
  conditions_.clear();
  try {
    if (!LoadNamedConditions()) {
      u32 counter = 0;
      while (const char* found = GetNumbered("Condition", &counter)) {
        // '{name} condition'; the first definition of a name counts.
        std::string value = found;
        size_t close = value.find('}');
        if (value[0] != '{' || close == std::string::npos) continue;
        std::string name = value.substr(0, close + 1);
        if (conditions_.find(name) != std::string::npos) continue;
        size_t at = close + 1;
        while (at < value.size() && IsBlank(value[at])) ++at;
        if (CheckCondition(value.c_str() + at)) conditions_ += name;
      }
      StoreNamedConditions();
    }
  } catch (...) {
    conditions_.clear();
  }
  collecting_ = false;
}

bool CConfig::IsNamedConditionActive(const char* name) {
  if (!ContextGet() || !name) return false;
  Guard guard(lock_);
  if (!conditionsCollected_) CollectNamedConditions();
  if (conditions_.empty()) return false;
  if (!collecting_ && TraceIsMessageOn()) {
    bool first = false;
    {
      std::lock_guard<std::mutex> named(g_namedLock);
      first = !g_namedTraced;
      g_namedTraced = true;
    }
    // Traced outside the lock: writing a line may read the configuration.
    if (first) {
      TraceMessage("Config - Active named conditions: %.*s", static_cast<int>(conditions_.size()),
                   conditions_.c_str());
    }
  }
  bool negate = name[0] == '!';
  bool found = conditions_.find(negate ? name + 1 : name) != std::string::npos;
  return negate ? !found : found;
}

void CConfig::StoreNamedConditions() {
  if (conditions_.empty()) return;
  char* identity = GetIdentity();
  if (!identity) return;
  try {
    std::string prefix = std::string(identity) + "|";
    std::lock_guard<std::mutex> named(g_namedLock);
    bool known = std::any_of(g_namedSets.begin(), g_namedSets.end(), [&](const std::string& set) {
      return set.compare(0, prefix.size(), prefix) == 0;
    });
    if (!known) g_namedSets.push_back(prefix + conditions_);
  } catch (...) {
  }
  std::free(identity);
}

bool CConfig::LoadNamedConditions() {
  char* identity = GetIdentity();
  if (!identity) return false;
  bool found = false;
  try {
    std::string prefix = std::string(identity) + "|";
    std::lock_guard<std::mutex> named(g_namedLock);
    for (const std::string& set : g_namedSets) {
      if (set.compare(0, prefix.size(), prefix) != 0) continue;
      conditions_ = set.substr(prefix.size());
      found = !conditions_.empty();
      break;
    }
  } catch (...) {
    found = false;
  }
  std::free(identity);
  return found;
}

void CConfig::ResetConditions() {
  Guard guard(lock_);
  conditions_.clear();
  conditionsCollected_ = false;
  {
    std::lock_guard<std::mutex> named(g_namedLock);
    g_namedSets.clear();
    g_namedTraced = false;
  }
  CollectNamedConditions();
}

namespace config_internal {
void ForgetMayUseGlobal() { g_mayUseGlobal.store(0); }
}  // namespace config_internal

bool EvaluateConfigCondition(const char* condition) {
  if (!condition) return false;
  CConfig* config = GetConfigEx(false);
  bool holds = config && config->CheckCondition(condition);
  ReleaseConfig(config);
  TraceMessage("Helper - Condition '%s' %s", condition, holds ? "TRUE" : "FALSE");
  return holds;
}

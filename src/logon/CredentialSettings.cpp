/*
 * Reads the configuration for the logon code and turns its text values into flags, numbers and
 * yes/no decisions. The typed reads go through CredentialConfig, which obtains one shared object
 * on first use and keeps it until CredentialConfigRelease. A value that differs per instance type
 * takes two steps: the whole text is copied out of the configuration, then CredentialKindTextOf
 * picks the part for the type. The component, library and service functions build on that path and
 * parse the part or split it at commas.
 */
#include "logon/CredentialSettings.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/service/ServiceControl.h"
#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/Encoding.h"
#include "core/HelperRun.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "system/Load.h"
#include "system/Registry.h"

namespace {

// A function-local static is constructed on the first call, so the lock also works when a static
// initializer elsewhere reads a setting. It guards g_config and the list of loaded libraries.
std::mutex& ConfigLock() {
  static std::mutex lock;
  return lock;
}
CConfig* g_config = nullptr;

GUID g_wrappingClsid{};

// The position gives the type number, counted from 1: "pin" at index 3 is type 4. Inserting or
// reordering names would shift the numbers that callers pass.
const char* const kKindNames[] = {"std", "crt", "pwd", "pin", "change", "unlock", "enroll", "filter"};

struct ModeKey {
  const char* key;
  u32 mask;
  bool on;
};
// "ModeAllowNoNeedPIN" is off unless configured: a container that claims to
// need no PIN must not log on by itself on a machine that never chose so.
const ModeKey kModeKeys[] = {
    {"ModeDirectLoad", kModeDirectLoad, false},
    {"ModeAllowGeneration2", kModeAllowGeneration2, false},
    {"ModeConvertUPNtoSAM", kModeConvertUpnToSam, false},
    {"ModeAllowNoUPN", kModeAllowNoUpn, false},
    {"ModeSingleCertificate", kModeSingleCertificate, false},
    {"ModeRequireLogon", kModeRequireLogon, false},
    {"ModeShowMultipleEmpty", kModeShowMultipleEmpty, false},
    {"ModeSlimKerberos", kModeSlimKerberos, false},
    {"ModeUnprotectedPin", kModeUnprotectedPin, false},
    {"ModeUnknownUseFirstSid", kModeUnknownUseFirstSid, false},
    {"ModeTileAlwaysPresent", kModeTileAlwaysPresent, false},
    {"ModeCachePollContext", kModeCachePollContext, true},
    {"ModeLookupSID", kModeLookupSid, false},
    {"ModeAllowNoNeedPIN", kModeAllowNoNeedPin, false},
    {"ModeAlwaysReportResult", kModeAlwaysReportResult, false},
    {"ModeCertificateSID", kModeCertificateSid, false},
    {"ModeAutoCleanup", kModeAutoCleanup, false},
    {"ModeAutoRelease", kModeAutoRelease, false},
    {"ModeWaitUpdateAtSetSelected", kModeWaitUpdateAtSetSelected, false},
};

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// A number as the configuration writes it: decimal or "0x" hexadecimal;
// false for anything else.
bool ParseNumber(const std::string& text, u32* value) {
  // *value is written only on success, so a caller can preset a default and ignore a false result.
  const std::string t = Trimmed(text);
  if (t.empty()) return false;
  char* end = nullptr;
  const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  // The base is given outright instead of 0, so a leading zero does not mean octal: "010" is 10
  // and "0x10" is 16.
  const unsigned long long n = std::strtoull(t.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // Left-over characters refuse the whole text ("5s" fails), and so does a number above 32 bits,
  // which the cast below would cut.
  if (!end || *end || n > 0xFFFFFFFFull) return false;
  *value = static_cast<u32>(n);
  return true;
}

std::string KindValue(u32 type, const char* key, const char* defaultText) {
  char buffer[1024];
  if (!CredentialGetKindText(type, key, buffer, sizeof buffer, defaultText)) return std::string();
  return buffer;
}

// The loaded dependent libraries, kept for the process's life.
std::vector<CLoad*>& DependLibraries() {
  static std::vector<CLoad*>* libraries = new std::vector<CLoad*>();
  return *libraries;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && (path[0] == '/' || path[0] == '\\'); }

// The object goes back with the process context.
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep(CredentialConfigRelease);

}  // namespace

bool CredentialConfigOpen() { return CredentialConfig() != nullptr; }

CConfig* CredentialConfig() {
  // The pointer is used after this lock is dropped, so a release must not run while reads are
  // under way.
  std::lock_guard<std::mutex> guard(ConfigLock());
  // Obtained under the lock, so two first callers share one object. A null result is not
  // remembered: the next call tries again.
  if (!g_config) g_config = GetConfig();
  return g_config;
}

void CredentialConfigRelease() {
  std::lock_guard<std::mutex> guard(ConfigLock());
  if (g_config) ReleaseConfig(g_config);
  g_config = nullptr;
}

u32 CredentialGetFlag(const char* section, const char* key, u32 mask, bool defaultValue) {
  CConfig* config = CredentialConfig();
  // Without a configuration object the default still holds, given as the bit itself: mask or 0.
  if (!config) return defaultValue ? mask : 0;
  return config->GetFlag(section, key, mask, defaultValue);
}

bool CredentialGetBool(const char* section, const char* key, const char* defaultText) {
  CConfig* config = CredentialConfig();
  bool value = false;
  // The default text is parsed by the configuration object, so without one the answer is false
  // whatever the default says. CredentialGetDword gives 0 in the same case.
  if (!config || !config->GetBool(section, key, &value, defaultText)) return false;
  return value;
}

u32 CredentialGetDword(const char* section, const char* key, const char* defaultText) {
  CConfig* config = CredentialConfig();
  u32 value = 0;
  if (!config || !config->GetDword(section, key, &value, defaultText)) return 0;
  return value;
}

bool CredentialGetText(const char* section, const char* key, char* buffer, u32 size, const char* defaultText) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  CConfig* config = CredentialConfig();
  const char* value = nullptr;
  if (!config || !config->GetString(section, key, &value, defaultText) || !value) return false;
  StrCopyN(buffer, value, size - 1);
  buffer[size - 1] = 0;
  return buffer[0] != 0;
}

char* CredentialGetTextDup(const char* section, const char* key, const char* defaultText) {
  CConfig* config = CredentialConfig();
  const char* value = nullptr;
  if (!config || !config->GetString(section, key, &value, defaultText) || !value || !value[0]) return nullptr;
  return strdup(value);
}

bool CredentialGetWideText(const char* section, const char* key, char16_t* buffer, u32 size,
                           const char* defaultText) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  char* text = CredentialGetTextDup(section, key, defaultText);
  if (!text) return false;
  Utf8ToWideBuffer(text, buffer, size);
  std::free(text);
  return buffer[0] != 0;
}

const char* CredentialKindName(u32 type) {
  if (type >= 1 && type <= sizeof kKindNames / sizeof kKindNames[0]) return kKindNames[type - 1];
  return "?";
}

u32 CredentialKindFromPrefix(const char* item, u32 length) {
  if (!item) return 0;
  for (u32 i = 0; i < sizeof kKindNames / sizeof kKindNames[0]; ++i) {
    const u32 n = StrLength(kKindNames[i]);
    // The length test keeps item[n] inside the item, and the colon test demands the whole name:
    // "pin:1" gives 4, while "pins:1" and "pin" give 0.
    if (n < length && std::strncmp(item, kKindNames[i], n) == 0 && item[n] == ':') return i + 1;
  }
  return 0;
}

bool CredentialKindTextOf(const char* list, u32 type, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (!list) return false;
  std::string found;
  bool plain = false;
  // One pass serves both cases: an item of the type ends the search, while a plain one is only
  // remembered, since a typed one may still follow. From "5;pin:2;7" type 4 gets "2" and type 1
  // gets "7".
  for (const std::string& item : TextListItems(list, ';')) {
    const u32 kind = CredentialKindFromPrefix(item.c_str(), static_cast<u32>(item.size()));
    if (kind == type && kind != 0) {
      // An item such as "pin:" counts as found with an empty value, and so hides a plain item in
      // the same list.
      found = item.substr(item.find(':') + 1);
      StrCopyN(buffer, found.c_str(), size - 1);
      buffer[size - 1] = 0;
      return true;
    }
    if (kind == 0) {
      found = item;
      plain = true;
    }
  }
  if (!plain) return false;
  StrCopyN(buffer, found.c_str(), size - 1);
  buffer[size - 1] = 0;
  return true;
}

bool CredentialGetKindText(u32 type, const char* key, char* buffer, u32 size, const char* defaultText) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  char* list = CredentialGetTextDup(kCredentialSection, key, defaultText);
  const bool found = CredentialKindTextOf(list, type, buffer, size);
  std::free(list);
  return found;
}

char* CredentialGetKindTextDup(u32 type, const char* key, const char* defaultText) {
  const std::string value = KindValue(type, key, defaultText);
  return value.empty() ? nullptr : strdup(value.c_str());
}

GUID* CredentialWrappingClsid() { return &g_wrappingClsid; }

u32 CredentialReadMode(GUID* clsid) {
  u32 mode = 0;
  for (const ModeKey& key : kModeKeys) mode |= CredentialGetFlag(kCredentialSection, key.key, key.mask, key.on);
  char wrapping[256];
  if (!CredentialGetText(kCredentialSection, "ModeWrapping", wrapping, sizeof wrapping, "0")) return mode;
  const std::string text = wrapping;
  const size_t comma = text.find(',');
  u32 number = 0;
  // With no comma, substr takes the whole text. A number that does not parse leaves 0, so wrapping
  // stays off, but a CLSID behind the comma is still stored below.
  ParseNumber(text.substr(0, comma), &number);
  // Both bits are set, so a test for kModeWrapping alone also holds under full wrapping.
  if (number == 2) {
    mode |= kModeWrapping | kModeFullWrapping;
  } else if (number != 0) {
    mode |= kModeWrapping;
  }
  if (comma != std::string::npos && clsid) {
    GUID parsed{};
    if (!ParseGuidText(Trimmed(text.substr(comma + 1)).c_str(), &parsed)) parsed = GUID{};
    *clsid = parsed;
  }
  return mode;
}

bool IsCredentialComponentEnabled(u32 type) {
  u32 value = 0;
  // The default enables types 1, 2 and 4. A type without an entry gets an empty text, which does
  // not parse and so counts as off.
  if (!ParseNumber(KindValue(type, "ComponentEnable", "std:1;crt:1;pin:1;"), &value) || value == 0) return false;
  const std::string disable = KindValue(type, "ComponentDisable", nullptr);
  if (disable.empty()) return true;
  u32 off = 0;
  // Once a value is present, it must read as 0 to leave the component on; a text that is no number
  // disables it.
  return ParseNumber(disable, &off) && off == 0;
}

bool IsScenarioBlocked(u32 scenario) {
  char blocked[256];
  if (!CredentialGetText(kCredentialSection, "BlockScenario", blocked, sizeof blocked, "PLAP")) return false;
  const char* name = UsageScenarioName(scenario);
  // A substring search, so the separators used in the list do not matter. A scenario without a
  // name counts as not blocked.
  return name && name[0] && StrFind(blocked, name) != nullptr;
}

u32 CredentialGetActivateBits() { return CredentialGetDword(kCredentialSection, "Activate", "0"); }

bool IsActivateForScenario(u32 scenario, u32 bits) {
  // No bits at all means no restriction. Otherwise CredUI depends on 0x2 alone, and the other
  // scenarios on 0x1, or on 0x4 when the last logon used this provider. With bits 0x1, logon is
  // active and CredUI is not.
  if (bits == 0) return true;
  if (scenario == kUsageScenarioCredUI) return (bits & 0x2) != 0;
  if (bits & 0x1) return true;
  if (!(bits & 0x4)) return false;
  return IsLastLoggedOnProviderOurs();
}

bool IsActivateForCredential(u32 scenario, u32 bits) {
  if (scenario != kUsageScenarioLogon && scenario != kUsageScenarioUnlock) return false;
  // Unlike in the scenario test, bits of 0 give false here. 0x8 overrides the rest: 0x1 is active,
  // 0x9 is not.
  const bool active = (bits & 0x1) || ((bits & 0x4) && IsLastLoggedOnProviderOurs());
  return active && !(bits & 0x8);
}

u32 CredentialGetTokenEventMode() { return CredentialGetDword("Service Mover", "ModeTokenEvent", "0") & 0xF; }

u32 CredentialGetMonitorInterval() {
  // 999 gives 333; 6000 gives 2000 and is cut to 999; 0, which is also the result without a
  // configuration object, is raised to 99, so the interval cannot become zero.
  u32 interval = CredentialGetDword("SmartCardReader", "Poll", "999") / 3;
  if (interval > 999) interval = 999;
  if (interval < 99) interval = 99;
  return interval;
}

bool IsX509HintsNeeded() {
  u32 value = 0;
  const i32 rc = RegistryGetDword(RegistryParseRoot("HKLM"),
                                  "SOFTWARE\\Policies\\Microsoft\\Windows\\SmartCardCredentialProvider",
                                  "X509HintsNeeded", &value);
  return rc == 0 && value == 1;
}

bool IsLastLoggedOnProviderOurs() {
  const char* key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
  const OsHandle root = RegistryParseRoot("HKLM");
  char text[128];
  u32 length = sizeof text;
  if (RegistryGetString(root, key, "LastLoggedOnProvider", text, &length) != 0) return false;
  GUID clsid{};
  return ParseGuidText(text, &clsid) && IsCredentialProviderClsid(&clsid);
}

u32 CredentialLoadDependLibraries(u32 type) {
  const std::string list = KindValue(type, "DependLibrary", nullptr);
  if (list.empty()) return 0;
  u32 loaded = 0;
  for (const std::string& raw : TextListItems(list, ',')) {
    const std::string path = Trimmed(raw);
    if (path.empty()) continue;
    // A bare name would be searched for; a library that the logon process
    // loads must be the one the administrator named.
    if (!IsAbsolute(path)) {
      TraceMessage("CredentialProvider - Depend library '%s' refused: not an absolute path", path.c_str());
      continue;
    }
    CLoad* library = new CLoad();
    // The lock is taken after the load, not around it: it is not recursive, and code in the
    // library being loaded may itself read settings.
    if (library->Load(path.c_str())) {
      std::lock_guard<std::mutex> guard(ConfigLock());
      DependLibraries().push_back(library);
      ++loaded;
      TraceMessage("CredentialProvider - Depend library '%s' loaded", path.c_str());
    } else {
      TraceMessage("CredentialProvider - Depend library '%s' failed", path.c_str());
      delete library;
    }
  }
  return loaded;
}

bool CredentialStartDependServices(u32 type) {
  const std::string list = KindValue(type, "DependService", nullptr);
  if (list.empty()) return true;
  bool ok = true;
  // An item is a "communication:" or "condition:" wait, a service list ending in " start", or a
  // service to wait for. The prefixes are tested first, so a condition that ends in " start" stays
  // a condition. A failed item does not stop the later ones.
  for (const std::string& raw : TextListItems(list, ',')) {
    const std::string item = Trimmed(raw);
    if (item.empty()) continue;
    const std::string communication = "communication:";
    const std::string condition = "condition:";
    const std::string start = " start";
    if (item.compare(0, communication.size(), communication) == 0) {
      const std::string rest = item.substr(communication.size());
      const bool done = HelperWaitCommunication(rest.c_str());
      TraceMessage("Helper - Wait communication '%s' %s", rest.c_str(), done ? "OK" : "FAILED");
      ok = ok && done;
    } else if (item.compare(0, condition.size(), condition) == 0) {
      const std::string rest = item.substr(condition.size());
      const bool done = HelperWaitCondition(rest.c_str());
      TraceMessage("Helper - Condition '%s' %s", rest.c_str(), done ? "OK" : "FAILED");
      ok = ok && done;
    } else if (item.size() > start.size() && item.compare(item.size() - start.size(), start.size(), start) == 0) {
      ServiceStartList(Trimmed(item.substr(0, item.size() - start.size())).c_str());
    } else {
      std::string name = item;
      u32 timeout = 10000;
      const size_t wait = item.find(" wait");
      if (wait != std::string::npos) {
        name = Trimmed(item.substr(0, wait));
        u32 value = 0;
        // 5 is the length of " wait", and ParseNumber trims the blank that follows: "Svc wait
        // 0x100" waits with 256. A text that does not parse keeps 10000.
        if (ParseNumber(item.substr(wait + 5), &value)) timeout = value;
      }
      // The call stands left of && so that it runs even when an earlier item failed.
      ok = ServiceWaitRunning(name.c_str(), timeout) && ok;
      if (item == "self") TraceReloadPath();
    }
  }
  return ok;
}

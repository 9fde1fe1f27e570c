// The browser emulation entry.
#include "core/HelperBrowserEmulation.h"

#include <cstring>
#include <string>

#include "core/NumberText.h"
#include "core/Trace.h"
#include "platform/Registry.h"
#include "system/Registry.h"

namespace {

constexpr const char* kEmulationKey =
    "SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION";
constexpr const char* kExplorerKey = "SOFTWARE\\Microsoft\\Internet Explorer";
constexpr u32 kVersionSize = 32;
constexpr u32 kLowestEmulation = 7000;

std::string FileNamePart(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

bool ReadEntry(OsHandle root, const std::string& name, u32* value) {
  *value = 0;
  return RegistryGetDword(root, kEmulationKey, name.c_str(), value) == 0;
}

}  // namespace

u32 HelperGetIEVersion() {
  char text[kVersionSize] = {};
  u32 length = sizeof text;
  if (RegistryGetString(kWinHkeyLocalMachine, kExplorerKey, "Version", text, &length) != 0) return 0;
  text[kVersionSize - 1] = 0;
  const char* version = text;
  // Versions 10 and 11 report themselves as "9.1x.…".
  if (version[0] == '9' && version[1] == '.' && version[2] && version[3] && version[4] == '.') version += 2;
  if (version[0] < '0' || version[0] > '9') return 0;
  const i64 major = TextToNumber(version);
  if (major <= 0 || major > 1000) return 0;
  return static_cast<u32>(major) * 1000;
}

bool HelperSetBrowserEmulation(bool set, bool perUser, const char* programPath, u32 value) {
  if (!programPath || !programPath[0]) return false;
  const std::string name = FileNamePart(programPath);
  if (name.empty()) return false;
  OsHandle root = perUser ? kWinHkeyCurrentUser : kWinHkeyLocalMachine;
  if (!set) {
    u32 current = 0;
    if (!ReadEntry(root, name, &current) || current == 0) return true;
    if (RegistryDelete(root, kEmulationKey, name.c_str()) != 0) return false;
    TraceMessage("Helper - Removed browser emulation entry");
    return true;
  }
  if (value == 0) value = HelperGetIEVersion();
  if (value < 100) value *= 1000;
  if (value < kLowestEmulation) return false;
  if (perUser) {
    u32 machine = 0;
    if (ReadEntry(kWinHkeyLocalMachine, name, &machine) && machine == value) return true;
  }
  if (RegistrySetDword(root, kEmulationKey, name.c_str(), value) != 0) return false;
  TraceMessage("Helper - Updated browser emulation entry (%u.0)", value / 1000);
  return true;
}

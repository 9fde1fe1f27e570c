// Trace switches and the trace file path.
#include "core/HelperTraceSwitch.h"

#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/FileUtil.h"
#include "core/HelperRunClient.h"
#include "core/HelperView.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"

namespace {

// HelperGetVirtualizedPath needs room beyond a plain path.
constexpr u32 kVirtualizedSize = 2 * kMaxPath;

bool CopyOut(const char* path, char* buffer, u32 size) {
  const size_t length = std::strlen(path);
  if (length == 0 || length >= kMaxPath || length >= size) return false;
  std::memcpy(buffer, path, length + 1);
  return true;
}

// The protected-mode copy of a file, when it exists.
bool VirtualizedCopy(const char* path, char* copy) {
  if (std::strlen(path) >= kVirtualizedSize) return false;
  std::strcpy(copy, path);
  return HelperGetVirtualizedPath(copy, kVirtualizedSize) && HelperPathExists(copy);
}

bool UserPathConfigured() {
  char* value = GetConfigStringDup("Trace", "Path", true);
  const bool present = value != nullptr;
  std::free(value);
  return present;
}

}  // namespace

bool HelperGetUserTracePath(char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  char folder[kMaxPath];
  if (!HelperGetUserTempPath(true, folder, sizeof folder)) return false;
  const std::string path = std::string(folder) + ContextGetKey() + ".txt";
  return CopyOut(path.c_str(), buffer, size);
}

bool HelperGetTracePath(char* buffer, u32 size, bool localFirst, bool* servedByService) {
  if (servedByService) *servedByService = false;
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (TraceIsServiceOn()) {
    bool on = false;
    if (!RunClientTraceState(&on)) return false;
    if (servedByService) *servedByService = true;
    char user[kMaxPath];
    if (!on || !localFirst || !HelperGetUserTracePath(user, sizeof user)) return false;
    const char* own = TraceGetPath();
    if (own && StrCompareNoCase(own, user) == 0) {
      if (servedByService) *servedByService = false;
      return CopyOut(user, buffer, size);
    }
    char served[kTraceServicePathSize];
    if (!RunClientTracePath(served)) return false;
    return CopyOut(served, buffer, size);
  }
  const char* own = TraceGetPath();
  return own && CopyOut(own, buffer, size);
}

u32 HelperTraceSwitch(bool on, const char* connection) {
  bool ok = false;
  try {
    if (on && connection && connection[0]) {
      const std::string value = std::string("server ") + connection;
      ok = SetConfigValue("Trace", "Path", value.c_str(), true);
    } else if (on && TraceIsServiceOn()) {
      ok = RunClientTraceEnable();
    } else if (on) {
      char path[kMaxPath];
      ok = HelperGetUserTracePath(path, sizeof path) && SetConfigValue("Trace", "Path", path, true);
    } else if (TraceGetServiceAddress()[0] == 0 && TraceIsServiceOn()) {
      ok = RunClientTraceDisable();
    } else {
      // Tracing that was not set here is off already.
      ok = DeleteConfigValue("Trace", "Path", true) || !UserPathConfigured();
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) return kTraceSwitchFailed;
  TraceReloadPath();
  RunClientReportOperation(on ? "TraceEnable" : "TraceDisable", 0, nullptr, 0);
  return 0;
}

bool IsTraceActiveAnywhere() {
  if (TraceIsServiceOn()) {
    bool on = false;
    return RunClientTraceState(&on) && on;
  }
  return TraceIsFileOn();
}

u32 HelperTraceToggle() { return HelperTraceSwitch(!IsTraceActiveAnywhere(), nullptr); }

u32 HelperTraceClear() {
  char path[kMaxPath];
  bool served = false;
  const bool found = HelperGetTracePath(path, sizeof path, false, &served);
  if (served) {
    RunClientTraceClear();
  } else if (found) {
    HelperDeleteFileEx(path, true);
    char copy[kVirtualizedSize];
    if (VirtualizedCopy(path, copy)) HelperDeleteFileEx(copy, true);
  }
  RunClientReportOperation("TraceClear", 0, nullptr, 0);
  return 0;
}

u32 HelperTraceOpen() {
  char path[kMaxPath];
  bool served = false;
  if (!HelperGetTracePath(path, sizeof path, true, &served)) return 0;
  if (HelperPathExists(path)) HelperViewFile(path);
  char copy[kVirtualizedSize];
  if (VirtualizedCopy(path, copy)) HelperViewFile(copy);
  return 0;
}

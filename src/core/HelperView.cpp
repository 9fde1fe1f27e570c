// Showing files and URLs.
#include "core/HelperView.h"

#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/HelperRun.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/OsProcess.h"

namespace {

constexpr const char* kDefaultKinds = ".txt;.html;.htm;.cer;.crt;http;https";
constexpr u32 kViewerWaitSeconds = 600;
constexpr u32 kViewerCommandSize = 1024;

// The name without one pair of surrounding double quotes.
std::string Unquoted(const char* name) {
  std::string text = name;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

bool KindAllowed(CConfig* config, const char* kind) {
  const char* list = nullptr;
  if (!config->GetString("View", "FileExtension", &list, kDefaultKinds) || !list) return false;
  const char* p = list;
  while (*p) {
    const char* end = std::strchr(p, ';');
    const size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length > 0 && length < kFileKindSize) {
      const std::string item(p, length);
      if (StrCompareNoCase(item.c_str(), kind) == 0) return true;
    }
    if (!end) break;
    p = end + 1;
  }
  return false;
}

void FindViewer(CConfig* config, const char* kind, char* command, u32 size) {
  const size_t kindLength = std::strlen(kind);
  u32 counter = 0;
  while (const char* line = config->GetNumbered("View Open", &counter)) {
    const char* blank = std::strchr(line, ' ');
    if (!blank || static_cast<size_t>(blank - line) != kindLength) continue;
    if (std::strncmp(line, kind, kindLength) != 0) continue;
    const char* viewer = blank + 1;
    if (std::strlen(viewer) < size) std::strcpy(command, viewer);
    return;
  }
}

}  // namespace

bool HelperGetFileKind(const char* name, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!name || !buffer || size == 0) return false;
  const std::string text = Unquoted(name);
  std::string kind;
  const size_t scheme = text.find("://");
  if (scheme != std::string::npos) {
    kind = text.substr(0, scheme);
  } else {
    // The extension belongs to the file name, not to a folder of the path.
    const size_t dot = text.rfind('.');
    const size_t separator = text.find_last_of("/\\");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return false;
    kind = text.substr(dot);
  }
  if (kind.empty() || kind.size() >= size) return false;
  std::memcpy(buffer, kind.c_str(), kind.size() + 1);
  return true;
}

bool HelperIsViewableExtension(const char* extension) {
  if (!extension || !*extension) return false;
  CConfig* config = GetConfig();
  if (!config) return false;
  const bool allowed = KindAllowed(config, extension);
  ReleaseConfig(config);
  return allowed;
}

bool HelperIsViewAllowed(const char* file, char* command, u32 size) {
  if (command && size) command[0] = 0;
  if (!file) return false;
  char kind[kFileKindSize];
  bool allowed = false;
  if (HelperGetFileKind(file, kind, sizeof kind)) {
    if (CConfig* config = GetConfig()) {
      allowed = KindAllowed(config, kind);
      if (allowed && command && size) FindViewer(config, kind, command, size);
      ReleaseConfig(config);
    }
  }
  if (!allowed) TraceMessage("Helper - View BLOCKED for '%s'", file);
  return allowed;
}

bool HelperViewFile(const char* path) {
  if (!path || !path[0]) return false;
  try {
    char viewer[kViewerCommandSize];
    if (!HelperIsViewAllowed(path, viewer, sizeof viewer)) return false;
    const std::string target = Unquoted(path);
    if (!viewer[0]) return OsShellOpen(target.c_str(), false, true);
    const HelperTemplateValue values[] = {{"{path}", target.c_str()}};
    const std::string line = HelperFillCommandTemplate(viewer, values);
    u32 code = kOsStillActive;
    if (!OsCreateProcessEx(nullptr, line.c_str(), kViewerWaitSeconds, false, false, false, nullptr, &code)) {
      TraceMessage("Helper - View '%s' FAILED", target.c_str());
      return false;
    }
    // A viewer still open after the wait is showing the file.
    return code == 0 || code == kOsStillActive;
  } catch (...) {
    return false;
  }
}

// The scripted pinentry of tests/logon/pinentry first in PATH, with the
// PINs it answers in turn and the log of the lines it was sent.
#pragma once

#include <string>

#include "system/OsTestRoot.h"

class ScriptedPinentry {
 public:
  // The answers, one to a line ("CANCEL" cancels, "SILENT" hangs up).
  ScriptedPinentry(const std::string& folder, const std::string& pins)
      : log_(folder + "/pinentry.log"),
        pins_(folder + "/pinentry.pins"),
        path_("PATH", (std::string(VEMOX_SOURCE_DIR) + "/tests/logon/pinentry:" + Inherited()).c_str()),
        logVariable_("PINENTRY_LOG", log_.c_str()),
        pinsVariable_("PINENTRY_PINS", pins_.c_str()) {
    OsTestRoot::WriteText(log_, "");
    OsTestRoot::WriteText(pins_, pins);
  }
  std::string Log() const { return OsTestRoot::ReadText(log_); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

 private:
  static std::string Inherited() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
  }
  std::string log_, pins_;
  ScopedVariable path_, logVariable_, pinsVariable_;
};

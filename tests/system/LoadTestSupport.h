// Shared fixture of the loader tests: a private root with its main
// configuration (section "Load" written by the test), the trace lines of
// the test captured, and the loader settings of the context put back.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"

namespace load_test {

using Lines = TraceLines;

class LoadFixture : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Lines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(Lines::Collect);
  }

  void TearDown() override {
    TraceSetCallback(savedCallback_);
    ctx_->settings.reloadOnException = 0;
    ctx_->settings.assumePathExist = false;
    ConfigTestRoot::TearDown();
  }

  // The main configuration with this body under "[Load]".
  void WriteLoad(const std::string& body) const { Write(MainPath(), "[Load]\n" + body); }

  // True when a captured line ends with the text (the prefix varies).
  static bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> guard(Lines::Guard());
    for (const std::string& line : Lines::All()) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
        return true;
      }
    }
    return false;
  }
  static bool LoggedPart(const std::string& text) {
    std::lock_guard<std::mutex> guard(Lines::Guard());
    for (const std::string& line : Lines::All()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

}  // namespace load_test

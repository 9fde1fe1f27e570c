// Shared fixture of the trace tests: a live context, a fresh temporary
// folder and the trace engine back in its idle state around every test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/CallTrace.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"

namespace trace_test {

inline void ResetTrace() {
  TraceSetCallback(nullptr);
  TraceSetPath(nullptr);
  TraceSetCacheSize(0);
  TraceSetCallMask(0);
  TraceSetMaxSize(0);
  TraceSetRedirectOptions(false, false, 10);
  TraceSetTimeOptions(true, false, false);
  SetDiagnosticMode(false);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Collects what the output callback receives.
struct Captured {
  static std::mutex& Guard() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Callback(const char* text, u32 length) {
    std::lock_guard<std::mutex> g(Guard());
    Lines().emplace_back(text, length);
  }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(Guard());
    std::vector<std::string> out;
    out.swap(Lines());
    return out;
  }
};

// The text of a callback line behind its 12-character time and blank.
inline std::string Body(const std::string& line) { return line.size() > 13 ? line.substr(13) : ""; }

class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_NE(ContextGet(), nullptr);
    ResetTrace();
    Captured::Take();
    std::string base = std::filesystem::temp_directory_path().string() + "/vemox-trace-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back(0);
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = name.data();
  }
  void TearDown() override {
    ResetTrace();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void CaptureOnly() { TraceSetCallback(&Captured::Callback); }

  std::string dir_;
};

}  // namespace trace_test

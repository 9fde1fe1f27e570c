// The trace lines a test captured through the trace callback
// (TraceSetCallback(TraceLines::Collect)).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/Types.h"
#include "system/OsError.h"

struct TraceLines {
  static std::mutex& Guard() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& All() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Collect(const char* text, u32 length) {
    std::lock_guard<std::mutex> guard(Guard());
    All().emplace_back(text, length);
  }
  // How many lines hold the text.
  static size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> guard(Guard());
    size_t n = 0;
    for (const std::string& line : All()) n += line.find(part) != std::string::npos;
    return n;
  }
  static std::string Dump() {
    std::lock_guard<std::mutex> guard(Guard());
    std::string all;
    for (const std::string& line : All()) all += line + "\n";
    return all;
  }
  // The last lines, for the message of a failed check.
  static std::string Tail(size_t count) {
    std::lock_guard<std::mutex> guard(Guard());
    const auto& all = All();
    std::string out;
    for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  }
  static void Clear() {
    std::lock_guard<std::mutex> guard(Guard());
    All().clear();
  }
  // Waits (generously bounded) until the text has been traced n times.
  static bool WaitFor(const std::string& part, size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (Count(part) >= n) return true;
      OsSleep(5);
    }
    return false;
  }
};

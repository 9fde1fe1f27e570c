// The fuzz target of the plug-in script reader of "-test plugin ": any
// bytes as a script, run against calls that answer at once (a background
// call ends after a few polls). Every counted line gives exactly one
// output line, the text read or eight hex digits; a script either runs to
// its end or stops at an over-long line, and never waits for ever. A
// broken invariant traps, both under libFuzzer and in the corpus replay of
// the normal run.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>

#include "FuzzDriver.h"
#include "admin/TestPluginScript.h"

namespace fuzz {

inline void PluginScriptRequire(bool condition) {
  if (!condition) __builtin_trap();
}

struct PluginScriptState {
  Random* random;
  uint32_t pollsLeft = 0;
};

inline void PluginScriptSet(void*, const char* name, const char* value) { PluginScriptRequire(name && value); }
inline const char* PluginScriptGet(void* context, const char* name) {
  auto* state = static_cast<PluginScriptState*>(context);
  PluginScriptRequire(name != nullptr);
  if (std::string(name) == "InvokeResult") {
    if (state->pollsLeft == 0) return "0";
    --state->pollsLeft;
    return "144";
  }
  return state->random->Coin() ? "v" : nullptr;
}
inline const char* PluginScriptEnum(void* context, const char* list, const char* index) {
  PluginScriptRequire(list && index && *index);
  return static_cast<PluginScriptState*>(context)->random->Coin() ? "v" : nullptr;
}
inline u32 PluginScriptInvoke(void* context, const char* method) {
  auto* state = static_cast<PluginScriptState*>(context);
  PluginScriptRequire(method != nullptr);
  if (state->random->Coin()) {
    state->pollsLeft = state->random->Below(5);
    return 0x90;
  }
  return state->random->Below(0x200);
}
inline void PluginScriptPause(u32) {}

inline bool PluginScriptIsCode(const std::string& line) {
  if (line.size() != 8) return false;
  for (char c : line)
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::islower(static_cast<unsigned char>(c))) return false;
  return true;
}

inline void PluginScriptFuzzOne(const uint8_t* data, size_t size, Random& random) {
  PluginScriptState state{&random};
  const TestPluginCalls calls{&state,           PluginScriptSet,    PluginScriptGet,
                              PluginScriptEnum, PluginScriptInvoke, PluginScriptPause};
  std::string output;
  u32 lines = 0;
  TestPluginRunScript(reinterpret_cast<const char*>(data), static_cast<u32>(size), calls, &output, &lines);
  u32 counted = 0;
  for (size_t at = 0; at < output.size();) {
    const size_t end = output.find('\n', at);
    PluginScriptRequire(end != std::string::npos);
    const std::string line = output.substr(at, end - at);
    // A value read is one the calls above give, "InvokeResult" included.
    PluginScriptRequire(line == "v" || line == "0" || line == "144" || PluginScriptIsCode(line));
    ++counted;
    at = end + 1;
  }
  PluginScriptRequire(counted == lines);
}

}  // namespace fuzz

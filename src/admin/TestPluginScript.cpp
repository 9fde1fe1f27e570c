/*
 * Plays a script of plug-in calls, taken from a file or from the option text itself, against one
 * plug-in handle. TestPluginScript opens the handle, puts the embedding interface's functions into
 * a table of calls and hands it to TestPluginRunScript, which parses the lines in order and
 * collects their output in memory. The output file is written after the handle is finalized, so a
 * script that stops half way still leaves the output of its earlier lines.
 */
#include "admin/TestPluginScript.h"

#include <cstdlib>
#include <cstring>

#include "browser/PluginExports.h"
#include "core/FileUtil.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/OsError.h"

namespace {

// 0x90 is 144 in decimal, the text the wait loop compares InvokeResult with, so the two must
// change together.
constexpr u32 kInvokeBackground = 0x90;
constexpr u32 kPausePerLine = 99;
constexpr u32 kPollMs = 111;
constexpr u32 kPathRoom = 260;

// Compares the beginning of the text without regard to case, so a longer word that starts with the
// command's name matches too.
bool StartsWithNoCase(const std::string& text, const char* word) {
  const u32 n = StrLength(word);
  return text.size() >= n && StrCompareNoCaseN(text.c_str(), word, n) == 0;
}

// The first word and the rest after its blanks.
void Split(const std::string& text, std::string* word, std::string* rest) {
  // Without a blank, find gives npos and the whole text becomes the word. The first run of blanks
  // alone splits: "a  b c" gives "a" and "b c", so a property value may itself hold blanks.
  const size_t blank = text.find(' ');
  *word = text.substr(0, blank);
  rest->clear();
  if (blank == std::string::npos) return;
  const size_t start = text.find_first_not_of(' ', blank);
  if (start != std::string::npos) *rest = text.substr(start);
}

std::string Hex(u32 value) {
  char text[16] = {};
  NumberToHex(value, text, sizeof text);
  return text;
}

// The embedding interface's calls on a handle.
void SetProperty(void* handle, const char* name, const char* value) { PluginSetProperty(handle, name, value); }
const char* GetProperty(void* handle, const char* name) { return PluginGetProperty(handle, name); }
const char* EnumProperty(void* handle, const char* list, const char* index) {
  return PluginEnumProperty(handle, list, index);
}
u32 Invoke(void* handle, const char* method) { return PluginInvoke(handle, method); }

}  // namespace

bool TestPluginRunScript(const char* script, u32 length, const TestPluginCalls& calls, std::string* output,
                         u32* lines) {
  *lines = 0;
  size_t at = 0;
  while (at < length) {
    const char* start = script + at;
    const void* newline = std::memchr(start, '\n', length - at);
    const size_t size = newline ? static_cast<const char*>(newline) - start : length - at;
    // Steps over the newline; after a last line without one, at becomes length + 1 and the loop
    // ends.
    at += size + 1;
    if (size > kTestPluginLineMax) {
      TraceMessage("Plugin - Line too long (%u bytes)", static_cast<u32>(size));
      return false;
    }
    // The calls take text: a zero byte ends the line's.
    std::string line(start, strnlen(start, size));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (StartsWithNoCase(line, "break")) break;
    // "break" is tested before this because it needs no blank. Other single words are skipped,
    // neither counted nor given an output line.
    if (line.find(' ') == std::string::npos) continue;
    std::string command, argument;
    Split(line, &command, &argument);
    ++*lines;
    const char* text = nullptr;
    u32 code = 0;
    bool textual = false;
    if (StartsWithNoCase(command, "setproperty")) {
      std::string name, value;
      Split(argument, &name, &value);
      calls.setProperty(calls.context, name.c_str(), value.c_str());
    } else if (StartsWithNoCase(command, "getproperty")) {
      text = calls.getProperty(calls.context, argument.c_str());
      textual = true;
    } else if (StartsWithNoCase(command, "enumproperty")) {
      std::string list, index;
      Split(argument, &list, &index);
      // Without an index no call is made, and the line's output is the zero code.
      if (!index.empty()) {
        text = calls.enumProperty(calls.context, list.c_str(), index.c_str());
        textual = true;
      }
    } else if (StartsWithNoCase(command, "invoke")) {
      code = calls.invoke(calls.context, argument.c_str());
      // Started in the background: its result is awaited.
      for (u32 waited = 0; code == kInvokeBackground; waited += kPollMs) {
        const char* state = calls.getProperty(calls.context, "InvokeResult");
        // A null or any other text ends the wait. The code keeps 0x90, which is what the output
        // line then shows.
        if (!state || std::strcmp(state, "144") != 0) break;
        // waited adds up the requested pauses, not clock time: in steps of 111 ms the limit of
        // 600000 is reached after 5406 pauses.
        if (waited >= kTestPluginWaitMs) {
          TraceMessage("Plugin - Background call did not end");
          return false;
        }
        calls.pause(kPollMs);
      }
    } else {
      TraceMessage("Plugin - Unknown: '%s'", line.c_str());
    }
    // A null text falls back to the zero code. The temporary string from Hex lives until the whole
    // statement ends, after append has copied it.
    output->append(textual && text ? text : Hex(code).c_str()).append("\n");
    calls.pause(kPausePerLine);
  }
  return true;
}

u32 TestPluginScript(const char* text) {
  if (!text) text = "";
  TraceMessage("Plugin - Execute ...");
  char file[kPathRoom] = {}, outputPath[kPathRoom] = {};
  u8* content = nullptr;
  u32 length = 0;
  if (HelperGetOption(text, "-file", file, sizeof file)) {
    // An empty file name leaves content null, which fails below just as an unreadable file does.
    length = file[0] ? HelperReadFile(&content, file) : 0;
    if (!content) {
      TraceMessage("Plugin - Unable to read '%s'", file);
      return 1;
    }
  }
  HelperGetOption(text, "-output", outputPath, sizeof outputPath);
  void* handle = PluginInitialize(nullptr, nullptr, nullptr, nullptr);
  bool ok = handle != nullptr;
  std::string output;
  u32 lines = 0;
  if (ok) {
    const TestPluginCalls calls{handle, SetProperty, GetProperty, EnumProperty, Invoke, OsSleep};
    ok = content ? TestPluginRunScript(reinterpret_cast<const char*>(content), length, calls, &output, &lines)
                 : TestPluginRunScript(text, StrLength(text), calls, &output, &lines);
    PluginFinalize(handle);
  }
  std::free(content);
  TraceMessage("Plugin - Executed %u lines", lines);
  if (outputPath[0] &&
      !HelperWriteFile(reinterpret_cast<const u8*>(output.data()), static_cast<u32>(output.size()), outputPath))
    ok = false;
  TraceMessage("Plugin - Execute ... DONE");
  return ok ? 0 : 1;
}

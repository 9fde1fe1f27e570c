// The plug-in script executor of "-test plugin ": a file (or the text) of
// plug-in calls, one a line ("setproperty NAME VALUE", "getproperty NAME",
// "enumproperty LIST INDEX", "invoke METHOD", "break"), run against a
// plug-in handle of the embedding interface, each counted line giving one
// output line (the text read, or the call's code in eight hex digits).
#pragma once

#include <string>

#include "core/Types.h"

// The calls a script makes; the executor's own are the embedding
// interface's, a test's may be anything.
struct TestPluginCalls {
  void* context;
  void (*setProperty)(void* context, const char* name, const char* value);
  const char* (*getProperty)(void* context, const char* name);
  const char* (*enumProperty)(void* context, const char* list, const char* index);
  u32 (*invoke)(void* context, const char* method);
  void (*pause)(u32 milliseconds);
};

// Lines longer than this end the script as failed.
constexpr u32 kTestPluginLineMax = 65536;
// A background call is awaited this long at most.
constexpr u32 kTestPluginWaitMs = 10 * 60 * 1000;

// Runs the script; the counted lines' output is appended to output. False
// when a line was too long (the lines before it ran) or a background call
// did not end in time.
bool TestPluginRunScript(const char* script, u32 length, const TestPluginCalls& calls, std::string* output,
                         u32* lines);

// The "plugin " word of "-test": "-file" (else the text itself is the
// script) and "-output". 0, or 1 when the script could not be read or
// failed.
u32 TestPluginScript(const char* text);

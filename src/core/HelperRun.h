// Running commands and programs for the "Helper" module: a tool command in
// this process or in a new host process (of the other bitness, or as the
// user of a session), the "EntryAdmin" entry of another library, the
// configured external utilities, the waits for a connection or a
// condition, and the debugger wait of start-up.
//
// Configuration read here:
//   [Utility]  <name>  command-line template of an external utility with
//                      "{parameter}", "{parameter1}", "{parameter2}" and
//                      "{result}"
#pragma once

#include <span>
#include <string>

#include "core/Types.h"

// When message tracing is on, logs "<tag> - <label> '<command>'" with the
// values of the secret options masked; the caller's text is unchanged.
void HelperTraceCommand(const char* tag, const char* label, const char* command);

// Runs a tool command line: a leading "-32 " or "-64 " asks for a host of
// that bitness, then "-user " and a name (or no name: the session's user)
// for a start as a user. With newProcess, or when the asked bitness is not
// the host's own, a new host executable runs the rest as its command line
// (no wait, no window, elevated for "-setup "); otherwise the dispatcher
// runs it here. A user name goes to the facade's start for a session user
// as its session text; a start as a user never happens in process. True when it was dispatched or the process
// started.
bool HelperRunCommand(const char* command, bool newProcess);
// The same; *processId is the started process (0 in process) and *result
// the dispatcher's result (0 for a new process).
bool HelperRunCommandEx(const char* command, bool newProcess, u32* processId, u32* result);

// Loads the library, calls the function (null: "EntryAdmin") as an
// "EntryAdmin" entry (window 0, the library's handle, the command line,
// show 0), stores its result and unloads the library again (also when the
// function is missing). True when the function was found and called.
bool HelperCallExternal(const char* libraryPath, const char* functionName, const char* commandLine,
                        u32* result);

// Loads this library once more by its own path, so that it is never
// unloaded; only the first call loads. True when the library is held.
bool HelperLoadMyself();

// The start-up wait of "AttachDebugger": "exist:" and a path waits until
// that file exists, "1" until a debugger is attached (the tracer of this
// process); any other text returns at once.
void HelperWaitForDebugger(const char* setting);

// Runs the utility configured under the name with the parameters and a new
// result file, hidden, waiting up to 60 seconds. *number (optional) is the
// leading decimal digits of the result file, at most 4 (0 when none). True
// when the utility ran to its end with exit code 0.
bool HelperRunUtility(const char* name, const char* parameter, const char* parameter2, u32* number);
// The same with the utility's exit code (kOsStillActive when it did not end
// in time or did not start).
bool HelperRunUtilityEx(const char* name, const char* parameter, const char* parameter2, u32* number,
                        u32* exitCode);

// "[milliseconds:]connection": tries the connection until it succeeds or
// the time (default 10000 ms) is used up, in steps of a tenth of the time
// (100 to 1000 ms). A leading number without a colon is false.
bool HelperWaitCommunication(const char* text);
// "[milliseconds:]condition": the same with a configuration condition.
bool HelperWaitCondition(const char* text);

// One placeholder of a command-line template and the value put in for it.
struct HelperTemplateValue {
  const char* name;   // with its braces: "{path}"
  const char* value;  // null: nothing (not given), "" an empty argument
};
// Fills the placeholders of a command-line template so that each value
// arrives as exactly one argument when the line is split by the Windows
// rules (quoted where it stands outside quotes and needs them, escaped
// where it stands inside a quoted part of the template).
std::string HelperFillCommandTemplate(const char* line, std::span<const HelperTemplateValue> values);

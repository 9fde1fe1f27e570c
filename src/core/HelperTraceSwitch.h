// Switching tracing on and off for the tool commands and the
// notification-area menu, and the trace file that goes with it: the per-user
// trace file, or the file of the trace service when that is the target.
//
// Configuration written here (the user's local configuration):
//   [Trace]  Path  a file path, or "server " and a connection name
#pragma once

#include "core/Types.h"

// Result of a failed switch.
constexpr u32 kTraceSwitchFailed = 6;

// The current trace file path. With the trace service as the target, its
// state decides (a failed request is false) and *servedByService is set;
// with localFirst the per-user file is used when the engine writes to it,
// else the service is asked for its file. Otherwise the engine's own path.
// True when a path was copied out.
bool HelperGetTracePath(char* buffer, u32 size, bool localFirst, bool* servedByService);
// The per-user temporary folder, the file-name key and ".txt".
bool HelperGetUserTracePath(char* buffer, u32 size);
// On: "Path" becomes "server <connection>" with a name, else the trace
// service is asked or "Path" becomes the per-user trace file. Off: the
// trace service is asked (when it is the target without a configured
// address), else "Path" is deleted. Then the path is re-read and the
// operation reported. 0, or kTraceSwitchFailed.
u32 HelperTraceSwitch(bool on, const char* connection);
u32 HelperTraceToggle();
// The trace service's answer when it is the target, else whether a trace
// file is set.
bool IsTraceActiveAnywhere();
// Deletes the trace file and its protected-mode copy, or asks the trace
// service to clear its file; reports "TraceClear". Always 0.
u32 HelperTraceClear();
// Shows the trace file and its protected-mode copy when they exist.
// Always 0.
u32 HelperTraceOpen();

// Watch: runs configured token-event actions when tokens come and go,
// when the component starts and stops, and on session and power events.
// The token entries of successive complete update rounds are compared: a
// token that appeared runs "Watch Insert", one that went "Watch Remove"
// (a token moved to another slot of the same reader runs nothing).
//
// Every section holds value lines, one entry each, with options: "-action"
// (";" action names), "-once token|certificate", "-delay", "-terminate",
// "-user", "-system", "-logon", "-match", "-token", "-model", "-number",
// "-flags", "-empty", "-not-empty", "-mode", "-signature", "-authenticate";
// session entries "-session" and "-monitor". The actions get the token
// through the action runner, never as text of a command line.
//
// Configuration read here:
//   [Watch Startup] [Watch Shutdown] [Watch Insert] [Watch Remove]
//   [Watch Session]  value lines
//   [Watch]          OnceList (written: "<date> <action>_<id>;...")
#pragma once

#include "core/Types.h"

class CConfig;
class CServiceHost;

// The component (global lock 9 for all of these); runs "Watch Startup".
void* WatchStart(CServiceHost* host, CConfig* config);
// The stop phase: no more comparisons, "Watch Shutdown" runs.
void WatchShutdown(void* component);
// Terminates the programs started with "-terminate" and frees everything.
void WatchFree(void* component);
void WatchUpdateTokens(void* component, bool complete);
// A session or power event; the component may be null (simulation).
void WatchEvent(void* component, u32 code, const char* name, const char* winStation);
// "Watch Session" holds a valid monitor entry for the session event.
bool WatchHasSessionMonitor(u32 code);
// The tool command "-watch": "-simulate token <token options> -insert" or
// "-remove", "-simulate session -event <name> [-winstation <name>]".
u32 WatchSimulate(const char* text);

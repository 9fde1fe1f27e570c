// The service's "monitor" requests and the monitor process: processes that
// ask to be watched are restarted, through their configured action in
// their session, when they die without saying goodbye; the system service
// is watched by a separate monitor process ("-monitor run") that restarts
// it when it dies without an orderly stop.
//
// Who asks is the connection's peer: a caller that is not the system
// account may watch only its own process and run actions only in its own
// session. Restarts of one action in one session are limited to a few a
// minute, so that a program that dies at once is not started over and
// over.
//
// Configuration read here:
//   [Action]   values 'name definition'; a monitored definition begins
//              "application self " followed by a tool command
//   [Service]  ActionMonitor  ';' list (wildcards) of actions that may be
//                             monitored
//              ActionStart    ';' list of actions that may only be started
//              CreateProcess  template of an action start; default
//                             "-new -new -user {name} -new -user {command}"
//   [Temp]     MonitorService the key of the running monitor process of the
//                             system service (user configuration)
#pragma once

#include "core/Types.h"

class CConfig;
struct OsPeerIdentity;

// Length of a monitor key (0-9, A-Z, a-z).
constexpr u32 kMonitorKeyLength = 16;
// Restarts of one action in one session allowed within a minute.
constexpr u32 kMonitorMaxRestarts = 5;

// The "monitor" request of a peer: "start pid key window-station action",
// "stop pid key", "create window-station action", "check". 0 or 6; 5 when
// the peer may not ask for it (also for a null peer). *reply is always null.
u32 HelperMonitorRequest(const char* request, char** reply, const OsPeerIdentity* peer);

// Adds a watch; for process id 0 starts the action at once instead and
// answers 6. 0 when the process is watched.
u32 MonitorAdd(u32 processId, const char* key, const char* winStation, const char* actionName);
// Removes the watch of that id and key; 0, or 6 when there is none.
u32 MonitorRemove(u32 processId, const char* key);
// Restarts the actions of dead watched processes.
void MonitorCheck(bool verbose);
void MonitorRemoveAll();
// The number of watches (tests and the status lines).
u32 MonitorCount();
// Starts the action's command in the session; true when it was run.
bool MonitorRunAction(const char* winStation, const char* actionName, const char* definition, bool restart);

// CConfig::IsMonitorAction: the name is in "ActionMonitor" (flag true) or
// "ActionStart" (flag false).
bool ConfigIsMonitorAction(CConfig* config, const char* actionName, bool* monitored);
// CConfig::FindMonitorAction: new text with the name of the action whose
// definition begins "application self " and the command, when the name may
// be monitored; else null.
char* ConfigFindMonitorAction(CConfig* config, const char* command);
// New text of the action's definition when the name is allowed, else null.
char* HelperGetActionDefinition(const char* actionName, bool* monitored);

// The system service side: starts the monitor process and returns its key
// (new text), or null.
char* HelperMonitorServiceStart(const char* command);
// Deletes "MonitorService" when it still holds the key.
void HelperMonitorServiceStop(const char* command, const char* key);
// The user agent side: asks the service to watch this process; the new key,
// or null.
char* HelperMonitorUserStart(const char* command);
void HelperMonitorUserStop(const char* command, const char* key);

// The monitor process: "pid key action". Returns when the watch ends (0), or
// at once with 6 when the text or the caller is not fit to watch.
u32 HelperMonitorRun(const char* text);

bool HelperReadMonitorKey(char* buffer, u32 size);
// Writes the key, or deletes it for null.
bool HelperWriteMonitorKey(const char* key);

// Tool commands: "-monitor run " (the monitor process) and "-monitor " (the
// rest sent to the service as a "monitor" request). Always 0.
u32 HelperMonitorRunCommand(const char* rest);
u32 MonitorToolCommand(const char* rest);

// The service host as a process: the "-service" command, the service entry
// and its control handler with the status reports, the three main loops
// (service manager, agent window, status file), the status file, launch
// and stop from outside.
//
// Configuration read here:
//   [Service]  RunAsProcess (default 0): both hosts are plain processes
//              whose life line is their status file
#pragma once

#include "core/Types.h"

class CConfig;
class CServiceHost;

// The product name and " Service"; empty when it does not fit.
const char* ServiceName();
// The service name, " - " and the given name when one is given, " - Window".
bool ServiceWindowName(const char* given, char* buffer, u32 size);
// The status file of the kind: in the user's state folder, the file-name
// key, "_", "system" or "user", ".bin".
bool ServiceStatusFilePath(bool user, char* buffer, u32 size);
// The process id the status file names (0 for a stop request, missing or
// unreadable file: false).
bool ServiceReadStatusFile(bool user, u32* processId);
// Running: the own process id. Stop: "0" into a file that names a running
// process, a wait for it (30 x 333 ms), then the file deleted.
bool ServiceWriteStatusFile(bool user, bool stop);

bool ServiceRunAsProcess(CConfig* config);
// The main loop of a host run until the process is told to stop.
void ServiceMainLoop(bool user, CServiceHost* host, bool debug);
// Starts the host as a process of its own; true when the start was issued.
bool ServiceLaunch(bool system, CConfig* config);
void ServiceStopHost(bool system);
// Starts or stops the named service through the service manager; true when
// it reached the state.
bool ServiceControl(bool stop, const char* name);
bool ServiceControlSelf(bool stop);
// Whether the named service ("self" or null: this one) reports RUNNING
// within the milliseconds.
bool ServiceWaitRunning(const char* name, u32 timeout);
// The named forms of "-service start" and "-service stop": ";"-separated
// service names ("self" is this service's).
void ServiceStartList(const char* names);
void ServiceStopList(const char* names);

// The window of the given name (null: the agent's); with attempts left a
// failed creation is tried again 99 ms later. Null when a window of that
// name already exists.
void* ServiceCreateWindow(intptr_t (*procedure)(void*, u32, uintptr_t, intptr_t), const char* given, u32 attempts);
// The window of the given name (null: the agent's) in any process of this
// user, or null; unless quiet it logs whether it is there.
void* ServiceFindWindow(const char* given, bool quiet);
// The win-station name of the session (new text, std::free), also of a
// session that has just ended and was seen before; null when unknown.
char* ServiceSessionName(u32 sessionId);

// Installs the system service (command line: the host program of the
// install folder, quoted, and " -service main"; automatic start) and
// launches the host; for the agent only the launch. True.
bool ServiceInstall(bool system);
// Stops and removes the service, and the agent's "Run" value. True; the
// failures are logged.
bool ServiceUninstall();

// The service entry and its control handler, for the service manager.
void ServiceMain(u32 argc, char16_t** argv);
u32 ServiceControlHandler(u32 control, u32 eventType, void* eventData, void* context);
bool ServiceSetStatus(u32 state, u32 exitCode, u32 checkPoint, u32 waitHint);
bool ServiceIsRunning();
// Hands the process to the service control dispatcher.
bool ServiceStartDispatcher();

// The "-service" tool command, given the whole command line.
u32 ServiceCommand(const char* commandLine);

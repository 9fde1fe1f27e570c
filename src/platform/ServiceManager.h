// The service control manager's stand-in (part of the "advapi32" stand-in):
// the service database of the machine, kept in the registry stand-in under
// HKLM "SYSTEM\CurrentControlSet\Services" as the system keeps it, which
// records what is created, started, controlled and deleted. Starting a
// service runs its command line as a process of its own (an argument
// vector, never a shell); that process calls the dispatcher, which runs
// each service's main function on a thread of its own and takes the
// controls of other processes on a local socket (from the system account
// or the service's own account only). Controls reach the handler a main
// registered; a stop for a service whose process never reached the
// dispatcher ends that process.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kServiceStopped = 1;
constexpr u32 kServiceStartPending = 2;
constexpr u32 kServiceStopPending = 3;
constexpr u32 kServiceRunning = 4;
constexpr u32 kServiceControlStop = 1;
constexpr u32 kServiceControlInterrogate = 4;

constexpr u32 kWinErrorServiceAlreadyRunning = 1056;
constexpr u32 kWinErrorServiceDoesNotExist = 1060;
constexpr u32 kWinErrorServiceNotActive = 1062;
constexpr u32 kWinErrorFailedServiceControllerConnect = 1063;
constexpr u32 kWinErrorServiceMarkedForDelete = 1072;
constexpr u32 kWinErrorServiceExists = 1073;

struct WinServiceStatus {
  u32 serviceType;
  u32 currentState;
  u32 controlsAccepted;
  u32 win32ExitCode;
  u32 serviceSpecificExitCode;
  u32 checkPoint;
  u32 waitHint;
};

using WinServiceMain = void (*)(u32 argc, char16_t** argv);
using WinServiceHandlerEx = u32 (*)(u32 control, u32 eventType, void* eventData, void* context);
using WinServiceHandler = void (*)(u32 control);

struct WinServiceTableEntry {
  char16_t* name;
  WinServiceMain main;
};

struct PlatformService {
  std::string name;
  std::string displayName;
  std::string binaryPath;
  u32 startType = 0;
  u32 state = kServiceStopped;
  u32 starts = 0;
};

std::vector<PlatformService> PlatformServices();
// What the system tells a running service of its own accord: a control
// with its event type (for a session change, with the notification of the
// session), delivered to the service's process. False when it is not there.
bool PlatformServiceNotify(const char* name, u32 control, u32 eventType, u32 sessionId);
void PlatformServicesClear();

const PlatformFunction* PlatformServiceFunctions(u32* count);

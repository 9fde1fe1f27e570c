// The service control manager's stand-in (part of the "advapi32" stand-in):
// a service database of this process that records what is created, started,
// controlled and deleted. Starting a service starts no program; a process
// that runs services calls the dispatcher, which runs each service's main
// function on a thread of its own, and controls reach the handler a main
// registered.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kServiceStopped = 1;
constexpr u32 kServiceStartPending = 2;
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
void PlatformServicesClear();

const PlatformFunction* PlatformServiceFunctions(u32* count);

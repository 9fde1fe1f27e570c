// The session actions of the stand-in window system: locking the
// workstation, logging off, shutting down, restarting and suspending are
// recorded here (nothing happens to this machine) and a test can read them
// back; a locked workstation stays locked until a test unlocks it. Also
// the power library's stand-in ("powrprof").
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

// ExitWindowsEx modes.
constexpr u32 kEwxLogoff = 0;
constexpr u32 kEwxShutdown = 1;
constexpr u32 kEwxReboot = 2;
constexpr u32 kEwxForce = 4;

struct PlatformSessionAction {
  std::string action;  // "lock", "logoff", "shutdown", "restart", "sleep", "hibernate"
  bool force = false;
};

void PlatformSessionRecord(const char* action, bool force);
std::vector<PlatformSessionAction> PlatformSessionActions();
void PlatformSessionClear();
// The workstation's lock (set by a recorded lock, cleared by a test).
bool PlatformWorkstationLocked();
void PlatformSetWorkstationLocked(bool locked);
// A test makes the next requests of this kind fail (0: none).
void PlatformSessionRefuse(const char* action, u32 times);
bool PlatformSessionRefused(const char* action);

const PlatformFunction* PlatformPowrprofFunctions(u32* count);

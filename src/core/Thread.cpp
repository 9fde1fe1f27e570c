#include "core/Thread.h"

#include "system/OsError.h"

namespace {

constexpr u32 kExitCheckMs = 333;
// How long ThreadTerminate waits for a thread to act on the stop request.
constexpr u32 kTerminateWaitMs = 5000;

// Checks every 333 ms, at most the given time; true when the thread ended or
// its state cannot be read.
bool WaitForEnd(OsThread* handle, u32 milliseconds) {
  u32 waited = 0;
  for (;;) {
    if (!IsThreadHandleRunning(handle)) return true;
    if (waited >= milliseconds) return false;
    u32 pause = milliseconds - waited < kExitCheckMs ? milliseconds - waited : kExitCheckMs;
    OsSleep(pause);
    waited += pause;
  }
}

}  // namespace

OsThread* StartThread(ThreadFunction start, void* parameter) { return OsThreadCreate(start, parameter); }

void ThreadClose(OsThread* handle) { OsThreadClose(handle); }

bool ThreadJoin(OsThread* handle, u32 milliseconds) { return OsThreadJoin(handle, milliseconds); }

bool IsThreadRunning(u32 threadId) { return OsIsThreadIdRunning(threadId); }

bool IsThreadHandleRunning(OsThread* handle) {
  u32 code = 0;
  return OsThreadGetExitCode(handle, &code) && code == kOsThreadStillActive;
}

bool ThreadWaitExit(OsThread* handle, u32 milliseconds) {
  if (!handle) return false;
  if (!WaitForEnd(handle, milliseconds)) return false;
  OsThreadClose(handle);
  return true;
}

// A thread cannot be ended safely from outside on Linux: cancelling or
// killing it would leave the locks it holds taken and its memory in an
// unknown state. The stop is cooperative: the thread's function polls
// ThreadShouldStop and returns; a thread that does not is left running.
bool ThreadTerminate(OsThread* handle, u32 exitCode) {
  if (!handle) return false;
  OsThreadRequestStop(handle, exitCode);
  return WaitForEnd(handle, kTerminateWaitMs);
}

bool ThreadShouldStop() { return OsThreadStopRequested(); }

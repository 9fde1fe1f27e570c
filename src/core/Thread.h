// Threads of the library: StartThread is the one place where they begin.
#pragma once

#include "core/Types.h"
#include "system/OsThread.h"

using ThreadFunction = OsThreadFunction;

// A new running thread; its handle is the caller's, released with
// ThreadClose (or by a ThreadWaitExit that saw the end). Null on failure.
OsThread* StartThread(ThreadFunction start, void* parameter);
void ThreadClose(OsThread* handle);
// For a stopper that saw the thread say it is done: waits up to the time
// until it has wholly ended, so that nothing of it runs once the library
// may be unloaded. True when it has.
bool ThreadJoin(OsThread* handle, u32 milliseconds);
// True while a thread of this process with that id runs.
bool IsThreadRunning(u32 threadId);
// True while the handle's exit code is the still-active value 259.
bool IsThreadHandleRunning(OsThread* handle);
// Waits up to the given time, checking every 333 ms; true, and the handle
// closed, when the thread has ended.
bool ThreadWaitExit(OsThread* handle, u32 milliseconds);
// Asks the thread to stop and waits a bounded time for it to end; true when
// it did. The handle stays the caller's.
bool ThreadTerminate(OsThread* handle, u32 exitCode);
// For a thread's function: true once ThreadTerminate asked it to stop.
bool ThreadShouldStop();

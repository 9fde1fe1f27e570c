// Operating-system facade: threads.
//
// A thread is reached through an owned handle. Linux has no safe way to end
// another thread from outside (killing or cancelling one leaves its locks
// and memory in an undefined state), so a handle carries a stop request that
// the thread's function polls; the thread ends by returning.
#pragma once

#include "core/Types.h"

// The exit code of a thread that has not ended.
constexpr u32 kOsThreadStillActive = 259;

using OsThreadFunction = u32 (*)(void* parameter);

// The handle of a thread: shared by its creator and the thread itself, and
// freed when both have let go of it (the creator by OsThreadClose, the
// thread by ending), so a thread that outlives its closed handle is safe.
struct OsThread;

// Starts a thread running function(parameter) at once, with the default
// stack size; null without a context or on failure.
OsThread* OsThreadCreate(OsThreadFunction function, void* parameter);
// kOsThreadStillActive while the thread runs, else the code it ended with.
bool OsThreadGetExitCode(const OsThread* thread, u32* code);
// Asks the thread to stop; when it then ends, its exit code becomes the one
// given here.
void OsThreadRequestStop(OsThread* thread, u32 exitCode);
// True when a stop was asked of the calling thread (false for threads not
// started through OsThreadCreate).
bool OsThreadStopRequested();
// Waits up to the time until the thread has wholly ended (its function
// returned and its last instruction ran); true when it has. Never for the
// calling thread itself.
bool OsThreadJoin(OsThread* thread, u32 milliseconds);
// The creator's release of the handle.
void OsThreadClose(OsThread* thread);

// True while a thread of this process with that Linux thread id exists and
// has not ended.
bool OsIsThreadIdRunning(u32 threadId);

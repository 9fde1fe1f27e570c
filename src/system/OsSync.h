// Operating-system facade: in-process and cross-process mutual exclusion.
//
// Both kinds are robust mutexes: when the thread (or process) that holds one
// ends without releasing it, the next waiter obtains it and is told that it
// was abandoned. Creating and opening need a process context; operations on
// an existing object work without one, so that nothing leaks or stays held
// while the context goes away.
#pragma once

#include "core/Types.h"

// Wait without end.
constexpr u32 kOsInfinite = 0xFFFFFFFF;

enum class OsWaitResult {
  kObtained,
  kAbandoned,  // obtained; the previous owner ended while holding it
  kTimeout,    // held by another thread (a try that did not succeed)
  kFailed,
};

inline bool OsWaitObtained(OsWaitResult result) {
  return result == OsWaitResult::kObtained || result == OsWaitResult::kAbandoned;
}

// A recursive in-process lock (the critical section of the design).
struct OsCriticalSection;

// A new lock; null without a context or when memory runs out.
OsCriticalSection* OsCriticalSectionCreate();
OsWaitResult OsCriticalSectionEnter(OsCriticalSection* section);
// Never blocks; kTimeout while another thread holds the lock.
OsWaitResult OsCriticalSectionTryEnter(OsCriticalSection* section);
// False when the calling thread does not hold the lock.
bool OsCriticalSectionLeave(OsCriticalSection* section);
void OsCriticalSectionDelete(OsCriticalSection* section);

// A recursive lock shared by every process that opens the same name.
struct OsNamedMutex;

// Opens the named lock, creating it when no process has yet; it is not
// owned afterwards. Every local user may open it (mode 0666), as the
// default descriptor of named objects allows. A lock of one user's own
// files (userOnly) is that user's: its name carries the account and the
// per-user state root, it has mode 0600, and an object of that name that
// another account made or opened to others is refused. Null on failure.
OsNamedMutex* OsNamedMutexOpen(const char* name, bool userOnly = false);
// Waits up to the given milliseconds (kOsInfinite: without end).
OsWaitResult OsNamedMutexWait(OsNamedMutex* mutex, u32 milliseconds);
// False when the calling thread does not hold the lock.
bool OsNamedMutexRelease(OsNamedMutex* mutex);
// Closes this process's view; the shared object itself stays (see the
// source for why it is never removed).
void OsNamedMutexClose(OsNamedMutex* mutex);
// Removes the objects of the locks of users' own files under a machine
// root (the form VEMOX_ROOT names) that no process uses any more, such as a
// test's root before it goes; the number removed. A root in use keeps them
// (see OsNamedMutexClose).
u32 OsNamedMutexRemoveForRoot(const char* machineRoot);
// The shared-memory object name that backs a lock name: "/vemox." followed
// by the name with every "/" and "\" replaced by "_", for a user's lock
// then ".u", the account number, "." and 8 hexadecimal digits of the
// per-user state root. False when it does not fit the buffer or the
// system's name limit.
bool OsNamedMutexObjectName(const char* name, char* buffer, u32 size, bool userOnly = false);

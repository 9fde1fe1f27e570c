// The numbered global locks of the process context.
#pragma once

#include "core/Types.h"

class CMutex;

// Kinds of CreateGlobalLock; any other kind marks the slot disabled.
constexpr u32 kGlobalLockAnonymous = 1;
constexpr u32 kGlobalLockNamed = 2;

// Fills an empty slot: an in-process lock (the given time-out replaces the
// default when "MutexTimeout" is set and it is not 0), a named lock whose id
// is the index as 8 hexadecimal digits, or the disabled mark. Nothing for a
// filled slot, an index above 30 or a context without its version yet.
void CreateGlobalLock(u32 index, u32 kind, u32 timeoutMs);
// True when locked; an empty slot becomes an in-process lock first. False
// for an index above 30, a disabled slot or a failed lock.
bool LockByIndex(u32 index);
// Unlocks when the slot holds a lock.
void UnlockByIndex(u32 index);
// The index of a lock of the table, or -1.
i32 GlobalLockIndex(const CMutex* lock);
// Deletes every lock of the table and empties all slots.
void FreeGlobalLocks();

// Holds one lock of the table for a scope (when it could be taken).
class IndexLock {
 public:
  explicit IndexLock(u32 index) : index_(index), held_(LockByIndex(index)) {}
  ~IndexLock() {
    if (held_) UnlockByIndex(index_);
  }
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;
  bool Held() const { return held_; }

 private:
  u32 index_;
  bool held_;
};

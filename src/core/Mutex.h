// The recursive lock of every object family of the library.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "core/Types.h"

struct OsCriticalSection;
struct OsNamedMutex;

// A recursive lock: an in-process lock, or a named lock shared by every
// process that forms the same name. Levels taken by the owner are counted
// here; the system object is held once per owner.
class CMutex {
 public:
  // Takes the time-out from "MutexTimeout" of the context; a given id makes
  // the lock a named one, perUser one of the calling user's alone (for
  // locks that guard that user's own files). Without a context no lock
  // object is made.
  explicit CMutex(const char* id = nullptr, bool perUser = false);
  virtual ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // 0 locked; 5 without a lock object; 0x30 on time-out or failure; 0
  // without a context (nothing is locked then).
  CK_RV Lock(bool trace = false);
  // 0 one level released; 5 when the caller holds no level; 0x30 when the
  // lock object could not be released.
  CK_RV Unlock(bool trace = false);
  // The levels held by the calling thread (0 when another one owns it).
  u32 GetRecursion() const;
  // 0 waits without end; the time the owner took the lock is kept only from
  // 60,000 ms on.
  void SetTimeout(u32 milliseconds);
  // A fresh lock object with the same name and time-out.
  CK_RV Recreate();
  // Creates the lock object once: 0, 2 when memory runs out, 6 when the
  // named lock cannot be opened.
  CK_RV Create();
  // Closes the lock object and forgets the owner and the name.
  void Destroy();

  const char* GetName() const { return name_.empty() ? nullptr : name_.c_str(); }
  u32 GetTimeout() const { return timeout_; }

 private:
  CK_RV WaitForObject();
  CK_RV EnterTimed(u32 budget);
  CK_RV WaitNamedTimed(u32 budget);
  u32 WaitBudget() const;
  bool TakeOverFromEndedOwner(u32 self);
  void TakeOwnership(u32 self);
  void ResetOwner();
  void DestroyObject();
  bool Tracking() const;

  std::string name_;  // empty for an in-process lock
  bool perUser_ = false;
  OsCriticalSection* section_ = nullptr;
  OsNamedMutex* named_ = nullptr;
  bool created_ = false;
  // Read by waiting threads without the lock: a stale value only delays a
  // takeover.
  std::atomic<u32> owner_{0};
  std::atomic<u32> recursion_{0};
  u32 timeout_ = 0;
  std::atomic<u64> lockTime_;
  // Serialises the record's change by a new owner with a takeover, so a
  // takeover never clears the record of a thread that just obtained it.
  // A leaf: no other lock is taken while it is held.
  std::mutex recordGuard_;
};

// A recursive mutex that spins briefly before it sleeps. For locks that many
// threads take for a few hundred nanoseconds on every call: a waiter that
// sleeps at once costs the holder a wake-up system call at every unlock.
// Readers that only look may share it; a shared holder must not take it
// again in either mode.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <thread>

#include "core/Types.h"

class CRecursiveSpinMutex {
 public:
  CRecursiveSpinMutex() = default;
  CRecursiveSpinMutex(const CRecursiveSpinMutex&) = delete;
  CRecursiveSpinMutex& operator=(const CRecursiveSpinMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared();
  // The calling thread holds the lock exclusively.
  bool HeldByCaller() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // The lock for a scope that only reads: shared, or taken again by a thread
  // that holds it alone already. What runs in the scope must not take the
  // lock again.
  class ReadHold {
   public:
    explicit ReadHold(CRecursiveSpinMutex& lock) : lock_(lock), alone_(lock.HeldByCaller()) {
      if (alone_) {
        lock_.lock();
      } else {
        lock_.lock_shared();
      }
    }
    ~ReadHold() {
      if (alone_) {
        lock_.unlock();
      } else {
        lock_.unlock_shared();
      }
    }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

   private:
    CRecursiveSpinMutex& lock_;
    bool alone_;
  };

 private:
  void Take(std::thread::id self);

  std::shared_mutex mutex_;
  // Written only by the holder; a thread reads its own id here only when it
  // holds the lock.
  std::atomic<std::thread::id> owner_{};
  u32 depth_ = 0;
};

// A recursive mutex that spins briefly before it sleeps. For locks that many
// threads take for a few hundred nanoseconds on every call: a waiter that
// sleeps at once costs the holder a wake-up system call at every unlock.
#pragma once

#include <atomic>
#include <mutex>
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

 private:
  void Take(std::thread::id self);

  std::mutex mutex_;
  // Written only by the holder; a thread reads its own id here only when it
  // holds the lock.
  std::atomic<std::thread::id> owner_{};
  u32 depth_ = 0;
};

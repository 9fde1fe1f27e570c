// Wakes the threads that wait for a state another thread changes: the
// changing side tells the signal after (or with) the change, and a waiter
// goes on as soon as its condition holds instead of at its next poll. A
// wait stays bounded: a change that nobody told is seen when the time is
// up, as before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/Types.h"

class CThreadSignal {
 public:
  CThreadSignal() = default;
  CThreadSignal(const CThreadSignal&) = delete;
  CThreadSignal& operator=(const CThreadSignal&) = delete;

  // Every waiter checks its condition again.
  void Notify();

  // Runs the change under the signal's lock and wakes the waiters with it:
  // nothing touches the signal once the lock is free, so a waiter may
  // destroy it (and its owner) as soon as it sees the change.
  template <typename Change>
  void Apply(Change change) {
    std::lock_guard<std::mutex> guard(lock_);
    change();
    changed_.notify_all();
  }

  // Waits up to `milliseconds` for done() to hold; true when it does. The
  // condition reads state that the notifying side changes (atomics).
  template <typename Done>
  bool WaitFor(u32 milliseconds, Done done) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), done);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

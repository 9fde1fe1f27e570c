// A signal that cuts blocking system calls short (a handler installed
// without SA_RESTART, as timers, profilers and fuzzing drivers install
// theirs), sent to a thread while it waits inside a call.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, &old_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR2, &old_, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  // A few signals, 20 ms apart, while `done` stays false.
  static void Send(std::thread& thread, const std::atomic<bool>& done, int times = 5) {
    for (int i = 0; i < times && !done; ++i) {
      usleep(20000);
      pthread_kill(thread.native_handle(), SIGUSR2);
    }
  }

 private:
  struct sigaction old_{};
};

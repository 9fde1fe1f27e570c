#include "system/OsThread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/Context.h"

struct OsThread {
  OsThreadFunction function;
  void* parameter;
  std::atomic<u32> exitCode{kOsThreadStillActive};
  std::atomic<bool> stopRequested{false};
  std::atomic<u32> stopExitCode{0};
  std::atomic<int> references{2};  // the creator and the thread
  pthread_t id{};
  bool joined = false;  // the creator's side only
};

namespace {

thread_local OsThread* t_current = nullptr;

void Release(OsThread* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

// Publishes the end even when the thread leaves by unwinding.
struct EndGuard {
  OsThread* thread;
  u32 code = kOsThreadStillActive;
  ~EndGuard() {
    if (thread->stopRequested.load(std::memory_order_acquire)) {
      code = thread->stopExitCode.load(std::memory_order_relaxed);
    }
    thread->exitCode.store(code, std::memory_order_release);
    t_current = nullptr;
    Release(thread);
  }
};

void* Trampoline(void* argument) {
  auto* thread = static_cast<OsThread*>(argument);
  t_current = thread;
  EndGuard guard{thread};
  guard.code = thread->function(thread->parameter);
  return nullptr;
}

}  // namespace

// A thread runs the library's code until it has wholly returned, after it
// published its end: whoever unloads the library must first join it, or the
// thread's last instructions run in unmapped code. So threads are joinable;
// one whose handle is closed while it runs is detached and ends on its own.

OsThread* OsThreadCreate(OsThreadFunction function, void* parameter) {
  if (!function || !ContextGet()) return nullptr;
  auto* thread = new (std::nothrow) OsThread{};
  if (!thread) return nullptr;
  thread->function = function;
  thread->parameter = parameter;
  pthread_t id;
  if (pthread_create(&id, nullptr, Trampoline, thread) != 0) {
    delete thread;
    return nullptr;
  }
  thread->id = id;
  return thread;
}

bool OsThreadGetExitCode(const OsThread* thread, u32* code) {
  if (!thread || !code) return false;
  *code = thread->exitCode.load(std::memory_order_acquire);
  return true;
}

void OsThreadRequestStop(OsThread* thread, u32 exitCode) {
  if (!thread) return;
  thread->stopExitCode.store(exitCode, std::memory_order_relaxed);
  thread->stopRequested.store(true, std::memory_order_release);
}

bool OsThreadStopRequested() { return t_current && t_current->stopRequested.load(std::memory_order_acquire); }

bool OsThreadJoin(OsThread* thread, u32 milliseconds) {
  if (!thread) return false;
  if (thread->joined) return true;
  if (pthread_equal(thread->id, pthread_self())) return false;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  thread->joined = pthread_timedjoin_np(thread->id, nullptr, &deadline) == 0;
  return thread->joined;
}

void OsThreadClose(OsThread* thread) {
  if (!thread) return;
  if (!thread->joined) {
    // An ended thread has only its return left: joining takes no time.
    const bool ended = thread->exitCode.load(std::memory_order_acquire) != kOsThreadStillActive;
    if (ended && !pthread_equal(thread->id, pthread_self())) {
      pthread_join(thread->id, nullptr);
    } else {
      pthread_detach(thread->id);
    }
    thread->joined = true;
  }
  Release(thread);
}

bool OsIsThreadIdRunning(u32 threadId) {
  if (threadId == 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", threadId);
  FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char line[512];
  size_t length = std::fread(line, 1, sizeof line - 1, file);
  std::fclose(file);
  line[length] = 0;
  // "tid (name) S ...": the state follows the last ")"; a thread that has
  // ended but is not yet reaped shows as zombie or dead.
  const char* close = std::strrchr(line, ')');
  if (!close || close[1] != ' ') return false;
  char state = close[2];
  return state != 'Z' && state != 'X' && state != 'x';
}

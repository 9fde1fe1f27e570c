#include "core/RecursiveSpinMutex.h"

namespace {

// About a microsecond: longer than the sections these locks guard.
constexpr u32 kSpins = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void CRecursiveSpinMutex::Take(std::thread::id self) {
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

void CRecursiveSpinMutex::lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  for (u32 i = 0; i < kSpins; ++i) {
    if (mutex_.try_lock()) {
      Take(self);
      return;
    }
    CpuRelax();
  }
  mutex_.lock();
  Take(self);
}

bool CRecursiveSpinMutex::try_lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  if (!mutex_.try_lock()) return false;
  Take(self);
  return true;
}

void CRecursiveSpinMutex::lock_shared() {
  for (u32 i = 0; i < kSpins; ++i) {
    if (mutex_.try_lock_shared()) return;
    CpuRelax();
  }
  mutex_.lock_shared();
}

void CRecursiveSpinMutex::unlock_shared() { mutex_.unlock_shared(); }

void CRecursiveSpinMutex::unlock() {
  if (--depth_ != 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

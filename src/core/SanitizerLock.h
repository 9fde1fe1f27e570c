// What the thread sanitizer cannot see of the library's locks by itself,
// told to it in a thread-sanitizer build and nothing elsewhere:
// - a timed wait by pthread_mutex_clocklock: the sanitizer runtimes of
//   clang before 18 and of GCC before 15 do not intercept it, take the lock
//   so obtained for none and report its release;
// - the end of a lock inside an object on the stack: std::mutex and
//   std::recursive_mutex have nothing to destroy, so the next lock made at
//   that address would be taken for the same one, and the lock orders of the
//   two joined into a cycle neither has.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMOX_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(VEMOX_THREAD_SANITIZER)
#define VEMOX_THREAD_SANITIZER 1
#endif

#ifdef VEMOX_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#if (defined(__clang__) && __clang_major__ < 18) || (!defined(__clang__) && __GNUC__ < 15)
#define VEMOX_SANITIZER_MISSES_CLOCKLOCK 1
#endif
#endif

// The lock at this address is gone; it must not be held.
inline void SanitizerLockEnded(void* lock) {
#ifdef VEMOX_THREAD_SANITIZER
  __tsan_mutex_destroy(lock, 0);
#else
  (void)lock;
#endif
}

// Around a pthread_mutex_clocklock the runtime does not see: announced as
// the try-lock with a time-out that it is, as pthread_mutex_timedlock is.
inline void SanitizerClockLockBegins(void* lock) {
#ifdef VEMOX_SANITIZER_MISSES_CLOCKLOCK
  __tsan_mutex_pre_lock(lock, __tsan_mutex_try_lock);
#else
  (void)lock;
#endif
}

inline void SanitizerClockLockEnded(void* lock, bool obtained) {
#ifdef VEMOX_SANITIZER_MISSES_CLOCKLOCK
  __tsan_mutex_post_lock(lock, __tsan_mutex_try_lock | (obtained ? 0 : __tsan_mutex_try_lock_failed), 0);
#else
  (void)lock;
  (void)obtained;
#endif
}

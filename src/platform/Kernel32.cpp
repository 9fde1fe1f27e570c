// Stand-in for the kernel32 (and psapi) functions of the kernel32 loader,
// built on POSIX. The functions answer as the Windows ones do: results,
// last-error values and the two-call size rule of the text results.
#include "platform/Kernel32.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Encoding.h"
#include "core/SanitizerLock.h"
#include "core/StringUtil.h"
#include "platform/Advapi32.h"
#include "platform/Devices.h"
#include "platform/PlatformLibrary.h"
#include "platform/PlatformText.h"
#include "system/OsError.h"

namespace {

// ---- texts and errors ----

void SetError(u32 code) { OsSetLastError(code); }

struct ErrnoMapping {
  int error;
  u32 code;
};
constexpr ErrnoMapping kErrnoMap[] = {
    {ENOENT, kWinErrorFileNotFound},
    {ENOTDIR, kWinErrorPathNotFound},
    {EACCES, kWinErrorAccessDenied},
    {EPERM, kWinErrorAccessDenied},
    {EROFS, kWinErrorAccessDenied},
    {EISDIR, kWinErrorAccessDenied},
    {EEXIST, kWinErrorAlreadyExists},
    {ENOTEMPTY, kWinErrorDirNotEmpty},
    {ENOMEM, kWinErrorNotEnoughMemory},
    {EINVAL, kWinErrorInvalidParameter},
    {ENAMETOOLONG, 206},
    {EBUSY, 32},
};

void SetErrorFromErrno() {
  int error = errno;
  for (const ErrnoMapping& m : kErrnoMap) {
    if (m.error == error) return SetError(m.code);
  }
  SetError(31);  // ERROR_GEN_FAILURE
}

// A UTF-16 path as a native path: UTF-8, "\" turned into "/". False for a
// null or empty text.
bool NativePath(const char16_t* text, std::string* out) {
  if (!text || !text[0]) return false;
  char* utf8 = nullptr;
  if (WideToUtf8(text, &utf8) == 0 || !utf8) {
    std::free(utf8);
    return false;
  }
  out->assign(utf8);
  std::free(utf8);
  for (char& c : *out) {
    if (c == '\\') c = '/';
  }
  return true;
}

// The two-call rule of the path results: the text and its length when the
// buffer holds it with its terminator, else the size needed.
u32 PutText(const std::u16string& text, char16_t* buffer, u32 capacity) {
  u32 length = static_cast<u32>(text.size());
  if (!buffer || capacity <= length) return length + 1;
  std::memcpy(buffer, text.data(), length * sizeof(char16_t));
  buffer[length] = 0;
  return length;
}

// Runs a stand-in function so that a shortage of memory answers as the
// system would instead of throwing into the caller.
template <typename R, typename F>
R Guarded(R failure, F&& body) {
  try {
    return body();
  } catch (...) {
    SetError(kWinErrorNotEnoughMemory);
    return failure;
  }
}

// ---- robust process-shared primitives ----

void InitRobustMutex(pthread_mutex_t* mutex, bool recursive) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Takes a short-held lock; a holder that died leaves it consistent here,
// since its state is one flag that is never half written.
void LockRobust(pthread_mutex_t* mutex) {
  if (pthread_mutex_lock(mutex) == EOWNERDEAD) pthread_mutex_consistent(mutex);
}

timespec DeadlineAfter(u32 milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  u64 ns = static_cast<u64>(now.tv_nsec) + static_cast<u64>(milliseconds % 1000) * 1000000u;
  now.tv_sec += milliseconds / 1000 + static_cast<time_t>(ns / 1000000000u);
  now.tv_nsec = static_cast<long>(ns % 1000000000u);
  return now;
}

// ---- shared segments ----

enum ObjectKind : u32 { kKindEvent = 1, kKindMutex = 2, kKindMapping = 3 };

constexpr u32 kHeaderSize = 4096;  // the mapping data begins one page in

struct SegmentHeader {
  std::atomic<u32> ready;  // the creator finished initialising
  u32 kind;
  pthread_mutex_t lock;  // guards users and unlinked
  u32 users;             // open handles in every process
  u32 unlinked;          // the name is gone; an opener must start again
  u64 size;              // data size of a mapping
};

// An event is a futex word: a waiter keeps no state in the segment, so one
// killed while waiting leaves nothing that blocks the next signal (a shared
// condition variable waits for its dead waiters forever).
struct EventState {
  SegmentHeader header;
  std::atomic<u32> signalled;
  u32 manualReset;
};

struct MutexState {
  SegmentHeader header;
  pthread_mutex_t mutex;  // robust, recursive
};

static_assert(sizeof(EventState) <= kHeaderSize && sizeof(MutexState) <= kHeaderSize);

void InitEvent(EventState* state, bool manual, bool initial) {
  state->manualReset = manual;
  state->signalled.store(initial ? 1 : 0, std::memory_order_release);
}

// At most about 20 microseconds of looking before a wait sleeps, by the
// clock: a pause takes from a few to well over a hundred cycles, depending
// on the processor, so a count of them says little about the time. The
// clock is read after each short run of pauses.
constexpr i64 kEventSpinNs = 20000;
constexpr i64 kEventSpinMinNs = 1000;
constexpr u32 kPausesPerClockRead = 16;
// A wait whose looking paid looks next time twice as long as it took; one
// whose looking was in vain halves the next one's, down to none; then every
// so many waits look the full time again, as the load changes.
constexpr u32 kEventSpinRetry = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Shared (not process-private) futex calls: the word may be mapped by
// several processes.
void FutexWait(std::atomic<u32>* word, u32 expected, const timespec* relative) {
  syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAIT, expected, relative, nullptr, 0);
}

void FutexWakeAll(std::atomic<u32>* word) {
  syscall(SYS_futex, reinterpret_cast<u32*>(word), FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0);
}

i64 MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<i64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The time left until a monotonic deadline; false once it has passed.
bool TimeLeft(const timespec& deadline, timespec* left) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  i64 ns = (static_cast<i64>(deadline.tv_sec) - now.tv_sec) * 1000000000 + (deadline.tv_nsec - now.tv_nsec);
  if (ns <= 0) return false;
  left->tv_sec = static_cast<time_t>(ns / 1000000000);
  left->tv_nsec = static_cast<long>(ns % 1000000000);
  return true;
}

// Segment names: one namespace for events and mutexes as on Windows, the
// mappings beside it.
bool SegmentName(const char16_t* name, std::string* out) {
  std::string text;
  if (!NativePath(name, &text)) return false;
  for (char& c : text) {
    if (c == '/') c = '_';
  }
  // The local namespace is a session's own; a session here is its user's,
  // so another account's "Local" names never meet this one's.
  if (text.rfind("Local_", 0) == 0) text = "u" + std::to_string(geteuid()) + "." + text;
  *out = "/vemox.k32." + text;
  return out->size() < 250;
}

// One process's view of a segment: the shared header and the file behind.
struct Segment {
  std::string name;  // empty for a private segment
  int fd = -1;
  void* base = nullptr;
  size_t length = 0;
  bool existed = false;
};

void CloseSegment(Segment* segment, bool keepMapping) {
  if (segment->base) {
    auto* header = static_cast<SegmentHeader*>(segment->base);
    LockRobust(&header->lock);
    bool last = --header->users == 0;
    if (last) header->unlinked = 1;
    pthread_mutex_unlock(&header->lock);
    if (last && !segment->name.empty()) shm_unlink(segment->name.c_str());
    if (!keepMapping) munmap(segment->base, segment->length);
  }
  if (segment->fd >= 0) close(segment->fd);
  segment->fd = -1;
  segment->base = nullptr;
}

using SegmentInit = void (*)(void* base, const void* arguments);

// Who may open a segment that is created: the mode bits, and the account
// to own it when that is not the creator (the system account creating an
// object for a user).
struct SegmentSecurity {
  mode_t mode;
  bool hasOwner = false;
  uid_t owner = 0;
};

// A security record of the advapi32 stand-in decides; without one the
// caller's default stays.
SegmentSecurity SecurityOf(const WinSecurityAttributes* attributes, mode_t defaultMode) {
  SegmentSecurity security{defaultMode};
  if (!attributes || !attributes->lpSecurityDescriptor) return security;
  u32 mode = 0;
  u32 owner = 0;
  if (PlatformSecurityDescriptorMode(attributes->lpSecurityDescriptor, &mode)) security.mode = mode & 0666;
  if (PlatformSecurityDescriptorOwner(attributes->lpSecurityDescriptor, &owner) && owner != geteuid()) {
    security.hasOwner = true;
    security.owner = owner;
  }
  return security;
}

bool WaitFor(const std::atomic<u32>& flag) {
  for (int i = 0; i < 1000; ++i) {
    if (flag.load(std::memory_order_acquire)) return true;
    usleep(1000);
  }
  return false;
}

// Creates the segment (the creator initialises it), or opens the existing
// one when `create` allows or asks only to open. Sets the last error on
// failure, and to ERROR_ALREADY_EXISTS when an existing one was opened by
// a create.
bool OpenSegment(const std::string& name, u32 kind, size_t length, bool create,
                 const SegmentSecurity& security, SegmentInit init, const void* arguments, Segment* out) {
  mode_t mode = security.mode;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = -1;
    bool created = false;
    if (name.empty()) {
      fd = memfd_create("vemox.k32", MFD_CLOEXEC);
      created = true;
    } else if (create) {
      fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      created = fd >= 0;
      if (created) fchmod(fd, mode);
      // Handing the object to its user needs the system account; without
      // that the object is not made at all, rather than made as the wrong
      // account's.
      if (created && security.hasOwner && fchown(fd, security.owner, static_cast<gid_t>(-1)) != 0) {
        SetErrorFromErrno();
        close(fd);
        shm_unlink(name.c_str());
        return false;
      }
    }
    if (fd < 0) {
      if (create && errno != EEXIST) return SetErrorFromErrno(), false;
      fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        if (errno == ENOENT && create) continue;  // removed meanwhile
        return SetErrorFromErrno(), false;
      }
    }
    if (created) {
      if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
        SetErrorFromErrno();
        close(fd);
        if (!name.empty()) shm_unlink(name.c_str());
        return false;
      }
      void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) {
        SetErrorFromErrno();
        close(fd);
        if (!name.empty()) shm_unlink(name.c_str());
        return false;
      }
      auto* header = static_cast<SegmentHeader*>(base);
      header->kind = kind;
      InitRobustMutex(&header->lock, false);
      header->users = 1;
      header->unlinked = 0;
      init(base, arguments);
      header->ready.store(1, std::memory_order_release);
      *out = {name, fd, base, length, false};
      SetError(0);
      return true;
    }
    // An existing segment: wait for its creator, check its kind, join it.
    struct stat st {};
    for (int i = 0; i < 1000 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) < kHeaderSize; ++i) {
      usleep(1000);
    }
    if (static_cast<size_t>(st.st_size) < kHeaderSize) {
      close(fd);
      return SetError(kWinErrorInvalidHandle), false;
    }
    size_t existing = static_cast<size_t>(st.st_size);
    void* base = mmap(nullptr, existing, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      SetErrorFromErrno();
      close(fd);
      return false;
    }
    auto* header = static_cast<SegmentHeader*>(base);
    if (!WaitFor(header->ready) || header->kind != kind) {
      munmap(base, existing);
      close(fd);
      return SetError(kWinErrorInvalidHandle), false;
    }
    LockRobust(&header->lock);
    bool gone = header->unlinked != 0;
    if (!gone) ++header->users;
    pthread_mutex_unlock(&header->lock);
    if (gone) {
      munmap(base, existing);
      close(fd);
      continue;
    }
    *out = {name, fd, base, existing, true};
    SetError(create ? kWinErrorAlreadyExists : 0);
    return true;
  }
  SetError(kWinErrorAccessDenied);
  return false;
}

// ---- kernel objects and their handles ----

class KernelObject {
 public:
  explicit KernelObject(Segment segment) : segment_(std::move(segment)) {}
  virtual ~KernelObject() { CloseSegment(&segment_, KeepMapping()); }
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual u32 Wait(u32 milliseconds) = 0;
  virtual u32 Kind() const = 0;
  // The account that owns the object's segment, as the kernel keeps it.
  bool Owner(u32* uid) const {
    struct stat st {};
    if (segment_.fd < 0 || fstat(segment_.fd, &st) != 0) return false;
    *uid = static_cast<u32>(st.st_uid);
    return true;
  }

 protected:
  virtual bool KeepMapping() const { return false; }
  Segment segment_;
};

class EventObject : public KernelObject {
 public:
  using KernelObject::KernelObject;
  u32 Kind() const override { return kKindEvent; }
  EventState* State() const { return static_cast<EventState*>(segment_.base); }

  u32 Wait(u32 milliseconds) override {
    EventState* s = State();
    const timespec deadline = DeadlineAfter(milliseconds);
    const i64 budget = milliseconds == 0 ? 0 : SpinBudget();
    bool spinning = budget != 0;
    const i64 spinStart = spinning ? MonotonicNs() : 0;
    for (;;) {
      u32 value = s->signalled.load(std::memory_order_acquire);
      if (value != 0) {
        // An auto-reset event lets exactly one waiter through.
        if (s->manualReset || s->signalled.compare_exchange_strong(value, 0, std::memory_order_acq_rel)) {
          // Looking paid: next time as long again as this took, with room.
          if (spinning) {
            const i64 took = MonotonicNs() - spinStart;
            spinNs_.store(std::clamp<i64>(took * 2, kEventSpinMinNs, kEventSpinNs),
                          std::memory_order_relaxed);
          }
          return kWinWaitObject0;
        }
        continue;
      }
      // A reply often comes within microseconds: look a little while
      // before sleeping, since waking a sleeper costs more than that. On a
      // busy machine the looking only keeps the processor from the thread
      // that is to answer, so it shrinks while it does not pay.
      if (spinning) {
        for (u32 i = 0; i < kPausesPerClockRead && s->signalled.load(std::memory_order_relaxed) == 0; ++i)
          CpuRelax();
        spinning = MonotonicNs() - spinStart < budget;
        if (!spinning) {
          const i64 half = budget / 2;
          spinNs_.store(half < kEventSpinMinNs ? 0 : half, std::memory_order_relaxed);
        }
        continue;
      }
      if (milliseconds == kWinInfinite) {
        FutexWait(&s->signalled, 0, nullptr);
        continue;
      }
      timespec left{};
      if (!TimeLeft(deadline, &left)) return kWinWaitTimeout;
      FutexWait(&s->signalled, 0, &left);
    }
  }

  void Signal(bool on) {
    EventState* s = State();
    s->signalled.store(on ? 1 : 0, std::memory_order_release);
    if (on) FutexWakeAll(&s->signalled);
  }

 private:
  i64 SpinBudget() {
    const i64 budget = spinNs_.load(std::memory_order_relaxed);
    if (budget != 0) return budget;
    return retry_.fetch_add(1, std::memory_order_relaxed) % kEventSpinRetry == 0 ? kEventSpinNs : 0;
  }

  // This process's own measure of how long looking pays for this event.
  std::atomic<i64> spinNs_{kEventSpinNs};
  std::atomic<u32> retry_{1};
};

class MutexObject : public KernelObject {
 public:
  using KernelObject::KernelObject;
  u32 Kind() const override { return kKindMutex; }

  u32 Wait(u32 milliseconds) override {
    pthread_mutex_t* m = &static_cast<MutexState*>(segment_.base)->mutex;
    int r;
    if (milliseconds == kWinInfinite) {
      r = pthread_mutex_lock(m);
    } else if (milliseconds == 0) {
      r = pthread_mutex_trylock(m);
    } else {
      timespec deadline = DeadlineAfter(milliseconds);
      SanitizerClockLockBegins(m);
      r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
      SanitizerClockLockEnded(m, r == 0 || r == EOWNERDEAD);
    }
    if (r == EOWNERDEAD) {
      pthread_mutex_consistent(m);
      held_.fetch_add(1);
      return kWinWaitAbandoned;
    }
    if (r == 0) {
      held_.fetch_add(1);
      return kWinWaitObject0;
    }
    if (r == ETIMEDOUT || r == EBUSY) return kWinWaitTimeout;
    SetError(kWinErrorInvalidHandle);
    return kWinWaitFailed;
  }

  bool Release() {
    if (pthread_mutex_unlock(&static_cast<MutexState*>(segment_.base)->mutex) != 0) {
      SetError(kWinErrorNotOwner);
      return false;
    }
    held_.fetch_sub(1);
    return true;
  }

 protected:
  // A mutex still held by a thread of this process stays linked into that
  // thread's robust list, so its memory must outlive the handle.
  bool KeepMapping() const override { return held_.load() != 0; }

 private:
  std::atomic<i32> held_{0};
};

class MappingObject : public KernelObject {
 public:
  using KernelObject::KernelObject;
  u32 Kind() const override { return kKindMapping; }
  u32 Wait(u32) override {
    SetError(kWinErrorInvalidHandle);
    return kWinWaitFailed;
  }
  int Fd() const { return segment_.fd; }
  u64 Size() const { return static_cast<SegmentHeader*>(segment_.base)->size; }
};

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0;
  std::map<uintptr_t, size_t> views;  // mapped views and their lengths
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives every static user
  return *table;
}

// Handle values: a fixed high tag and a counter in steps of 4, as Windows
// handles are, never reused.
constexpr uintptr_t kHandleTag = uintptr_t{0x4B32} << 40;

OsHandle AddObject(std::shared_ptr<KernelObject> object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  t.next += 4;
  uintptr_t value = kHandleTag | t.next;
  t.objects.emplace(value, std::move(object));
  return reinterpret_cast<OsHandle>(value);
}

std::shared_ptr<KernelObject> FindObject(OsHandle handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

template <typename T>
std::shared_ptr<T> FindTyped(OsHandle handle) {
  auto object = std::dynamic_pointer_cast<T>(FindObject(handle));
  if (!object) SetError(kWinErrorInvalidHandle);
  return object;
}

// Opens or creates a named (or, without a name, private) event or mutex.
template <typename T>
OsHandle MakeObject(u32 kind, const char16_t* name, bool create, const WinSecurityAttributes* attributes,
                    SegmentInit init, const void* arguments) {
  std::string segmentName;
  if (name && !SegmentName(name, &segmentName)) {
    SetError(kWinErrorInvalidParameter);
    return nullptr;
  }
  if (!name && !create) {
    SetError(kWinErrorInvalidParameter);
    return nullptr;
  }
  Segment segment;
  if (!OpenSegment(segmentName, kind, kHeaderSize, create, SecurityOf(attributes, 0666), init, arguments,
                   &segment)) {
    return nullptr;
  }
  u32 error = OsGetLastError();
  OsHandle handle = AddObject(std::make_shared<T>(std::move(segment)));
  SetError(error);
  return handle;
}

// ---- files and folders ----

bool StatPath(const char16_t* name, std::string* path, struct stat* st) {
  if (!NativePath(name, path)) {
    SetError(kWinErrorInvalidParameter);
    return false;
  }
  if (stat(path->c_str(), st) != 0) {
    SetErrorFromErrno();
    return false;
  }
  return true;
}

bool CopyContents(const std::string& source, const std::string& target, bool failIfExists) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SetErrorFromErrno(), false;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return SetError(kWinErrorAccessDenied), false;
  }
  // Written beside the target and renamed over it, so the target is either
  // the old file or the whole copy.
  std::string temporary = target + ".XXXXXX";
  int out = mkstemp(temporary.data());
  if (out < 0) {
    close(in);
    return SetErrorFromErrno(), false;
  }
  char block[65536];
  bool ok = true;
  for (ssize_t n; ok && (n = read(in, block, sizeof block)) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, block + done, static_cast<size_t>(n - done));
      ok = w > 0 || (w < 0 && errno == EINTR);
      if (w > 0) done += w;
    }
  }
  ok = ok && fchmod(out, st.st_mode & 07777) == 0;
  close(in);
  if (close(out) != 0) ok = false;
  if (ok && failIfExists) {
    // link() fails on an existing target, so no file is ever replaced.
    ok = link(temporary.c_str(), target.c_str()) == 0;
  } else if (ok) {
    ok = rename(temporary.c_str(), target.c_str()) == 0;
  }
  int saved = errno;
  unlink(temporary.c_str());
  if (!ok) {
    errno = saved;
    if (errno == EEXIST) return SetError(kWinErrorFileExists), false;
    return SetErrorFromErrno(), false;
  }
  return true;
}

u32 GetFileAttributesW(const char16_t* name) {
  return Guarded(kWinInvalidFileAttributes, [&]() -> u32 {
    std::string path;
    struct stat st {};
    if (!StatPath(name, &path, &st)) return kWinInvalidFileAttributes;
    u32 attributes = 0;
    if (S_ISDIR(st.st_mode)) attributes |= kWinFileAttributeDirectory;
    if (!(st.st_mode & S_IWUSR)) attributes |= kWinFileAttributeReadOnly;
    const char* base = std::strrchr(path.c_str(), '/');
    base = base ? base + 1 : path.c_str();
    if (base[0] == '.' && base[1] && std::strcmp(base, "..") != 0) attributes |= kWinFileAttributeHidden;
    return attributes ? attributes : kWinFileAttributeNormal;
  });
}

i32 SetFileAttributesW(const char16_t* name, u32 attributes) {
  return Guarded(0, [&]() -> i32 {
    std::string path;
    struct stat st {};
    if (!StatPath(name, &path, &st)) return 0;
    mode_t mode = st.st_mode & 07777;
    mode =
        (attributes & kWinFileAttributeReadOnly) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (chmod(path.c_str(), mode) != 0) return SetErrorFromErrno(), 0;
    return 1;
  });
}

i32 CopyFileW(const char16_t* source, const char16_t* target, i32 failIfExists) {
  return Guarded(0, [&]() -> i32 {
    std::string from, to;
    if (!NativePath(source, &from) || !NativePath(target, &to)) return SetError(kWinErrorInvalidParameter), 0;
    return CopyContents(from, to, failIfExists != 0) ? 1 : 0;
  });
}

i32 MoveFileExW(const char16_t* source, const char16_t* target, u32 flags) {
  return Guarded(0, [&]() -> i32 {
    std::string from, to;
    // Moves deferred to the next start of the machine do not exist here.
    if (!NativePath(source, &from) || !NativePath(target, &to)) return SetError(kWinErrorInvalidParameter), 0;
    struct stat st {};
    if (!(flags & kWinMoveFileReplaceExisting) && lstat(to.c_str(), &st) == 0) {
      return SetError(kWinErrorAlreadyExists), 0;
    }
    if (rename(from.c_str(), to.c_str()) == 0) return 1;
    if (errno != EXDEV || !(flags & kWinMoveFileCopyAllowed)) return SetErrorFromErrno(), 0;
    if (!CopyContents(from, to, false)) return 0;
    unlink(from.c_str());
    return 1;
  });
}

i32 DeleteFileW(const char16_t* name) {
  return Guarded(0, [&]() -> i32 {
    std::string path;
    if (!NativePath(name, &path)) return SetError(kWinErrorInvalidParameter), 0;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return SetErrorFromErrno(), 0;
    if (S_ISDIR(st.st_mode)) return SetError(kWinErrorAccessDenied), 0;
    if (unlink(path.c_str()) != 0) return SetErrorFromErrno(), 0;
    return 1;
  });
}

i32 CreateDirectoryW(const char16_t* name, WinSecurityAttributes* attributes) {
  (void)attributes;
  return Guarded(0, [&]() -> i32 {
    std::string path;
    if (!NativePath(name, &path)) return SetError(kWinErrorInvalidParameter), 0;
    if (mkdir(path.c_str(), 0777) != 0) {
      if (errno == ENOENT) return SetError(kWinErrorPathNotFound), 0;
      return SetErrorFromErrno(), 0;
    }
    return 1;
  });
}

i32 RemoveDirectoryW(const char16_t* name) {
  return Guarded(0, [&]() -> i32 {
    std::string path;
    if (!NativePath(name, &path)) return SetError(kWinErrorInvalidParameter), 0;
    if (rmdir(path.c_str()) != 0) return SetErrorFromErrno(), 0;
    return 1;
  });
}

i32 SetCurrentDirectoryW(const char16_t* name) {
  return Guarded(0, [&]() -> i32 {
    std::string path;
    if (!NativePath(name, &path)) return SetError(kWinErrorInvalidParameter), 0;
    if (chdir(path.c_str()) != 0) return SetErrorFromErrno(), 0;
    return 1;
  });
}

u32 GetTempPathW(u32 capacity, char16_t* buffer) {
  return Guarded(0u, [&]() -> u32 {
    const char* variable = std::getenv("TMPDIR");
    std::string folder = variable && variable[0] == '/' ? variable : "/tmp";
    if (folder.back() != '/') folder += '/';
    return PutText(PlatformToUtf16(folder), buffer, capacity);
  });
}

u32 GetLongPathNameW(const char16_t* shortPath, char16_t* buffer, u32 capacity) {
  return Guarded(0u, [&]() -> u32 {
    std::string path;
    struct stat st {};
    if (!StatPath(shortPath, &path, &st)) return 0;
    // Linux names have no short form: the long name is the name itself.
    return PutText(std::u16string(shortPath), buffer, capacity);
  });
}

i32 GetComputerNameW(char16_t* buffer, u32* size) {
  return Guarded(0, [&]() -> i32 {
    if (!size) return SetError(kWinErrorInvalidParameter), 0;
    utsname name{};
    if (uname(&name) != 0) return SetErrorFromErrno(), 0;
    std::string host = name.nodename;
    host = host.substr(0, host.find('.'));
    std::u16string text = PlatformToUtf16(host);
    if (!buffer || *size <= text.size()) {
      *size = static_cast<u32>(text.size() + 1);
      return SetError(kWinErrorBufferOverflow), 0;
    }
    *size = PutText(text, buffer, *size);
    return 1;
  });
}

char16_t* GetCommandLineW() {
  // Made once for the process, as the system keeps it.
  static char16_t* line = []() -> char16_t* {
    try {
      std::ifstream in("/proc/self/cmdline", std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string joined;
      size_t start = 0;
      while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        std::string argument = all.substr(start, end - start);
        if (!joined.empty()) joined += ' ';
        bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
        joined += quote ? "\"" + argument + "\"" : argument;
        start = end + 1;
      }
      std::u16string wide = PlatformToUtf16(joined);
      auto* copy = static_cast<char16_t*>(std::calloc(wide.size() + 1, sizeof(char16_t)));
      if (copy) std::memcpy(copy, wide.data(), wide.size() * sizeof(char16_t));
      return copy;
    } catch (...) {
      return nullptr;
    }
  }();
  return line;
}

i32 GetBinaryTypeW(const char16_t* name, u32* type) {
  return Guarded(0, [&]() -> i32 {
    std::string path;
    if (!type || !NativePath(name, &path)) return SetError(kWinErrorInvalidParameter), 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SetErrorFromErrno(), 0;
    unsigned char ident[5] = {};
    ssize_t n = read(fd, ident, sizeof ident);
    close(fd);
    if (n != 5 ||
        std::memcmp(ident,
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        (ident[4] != 1 && ident[4] != 2)) {
      return SetError(kWinErrorBadExeFormat), 0;
    }
    *type = ident[4] == 2 ? kWinScs64BitBinary : kWinScs32BitBinary;
    return 1;
  });
}

void* LocalFree(void* memory) {
  // The stand-ins hand out their "local" memory from the C heap.
  std::free(memory);
  return nullptr;
}

i32 GetProcessHandleCount(OsHandle process, u32* count) {
  return Guarded(0, [&]() -> i32 {
    if (process != kWinCurrentProcess || !count) return SetError(kWinErrorInvalidHandle), 0;
    u32 n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
      closedir(dir);
    }
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    *count = n + static_cast<u32>(t.objects.size());
    return 1;
  });
}

// ---- events, mutexes, mappings, waits ----

struct EventArguments {
  bool manual;
  bool initial;
};

void InitEventSegment(void* base, const void* arguments) {
  auto* a = static_cast<const EventArguments*>(arguments);
  InitEvent(static_cast<EventState*>(base), a->manual, a->initial);
}

void InitMutexSegment(void* base, const void*) {
  InitRobustMutex(&static_cast<MutexState*>(base)->mutex, true);
}

void InitMappingSegment(void* base, const void* arguments) {
  static_cast<SegmentHeader*>(base)->size = *static_cast<const u64*>(arguments);
}

OsHandle CreateEventW(WinSecurityAttributes* attributes, i32 manualReset, i32 initialState,
                      const char16_t* name) {
  return Guarded<OsHandle>(nullptr, [&] {
    EventArguments a{manualReset != 0, initialState != 0};
    return MakeObject<EventObject>(kKindEvent, name, true, attributes, InitEventSegment, &a);
  });
}

OsHandle OpenEventW(u32 access, i32 inherit, const char16_t* name) {
  (void)access;
  (void)inherit;
  return Guarded<OsHandle>(nullptr, [&] {
    return MakeObject<EventObject>(kKindEvent, name, false, nullptr, InitEventSegment, nullptr);
  });
}

i32 SetEvent(OsHandle handle) {
  auto event = FindTyped<EventObject>(handle);
  if (!event) return 0;
  event->Signal(true);
  return 1;
}

i32 ResetEvent(OsHandle handle) {
  auto event = FindTyped<EventObject>(handle);
  if (!event) return 0;
  event->Signal(false);
  return 1;
}

OsHandle CreateMutexW(WinSecurityAttributes* attributes, i32 initialOwner, const char16_t* name) {
  return Guarded<OsHandle>(nullptr, [&]() -> OsHandle {
    OsHandle handle = MakeObject<MutexObject>(kKindMutex, name, true, attributes, InitMutexSegment, nullptr);
    // The creator alone takes the initial ownership; for a mutex that
    // existed the request is ignored, as the system does.
    if (handle && initialOwner && OsGetLastError() != kWinErrorAlreadyExists) {
      FindTyped<MutexObject>(handle)->Wait(kWinInfinite);
      SetError(0);
    }
    return handle;
  });
}

OsHandle OpenMutexW(u32 access, i32 inherit, const char16_t* name) {
  (void)access;
  (void)inherit;
  return Guarded<OsHandle>(nullptr, [&] {
    return MakeObject<MutexObject>(kKindMutex, name, false, nullptr, InitMutexSegment, nullptr);
  });
}

i32 ReleaseMutex(OsHandle handle) {
  auto mutex = FindTyped<MutexObject>(handle);
  return mutex && mutex->Release() ? 1 : 0;
}

OsHandle CreateFileMappingW(OsHandle file, WinSecurityAttributes* attributes, u32 protect, u32 sizeHigh,
                            u32 sizeLow, const char16_t* name) {
  return Guarded<OsHandle>(nullptr, [&]() -> OsHandle {
    // Only mappings backed by the paging file: there are no file handles.
    if (file != kWinInvalidHandle) return SetError(kWinErrorInvalidHandle), nullptr;
    if (protect != kWinPageReadWrite && protect != kWinPageReadOnly) {
      return SetError(kWinErrorInvalidParameter), nullptr;
    }
    u64 size = (static_cast<u64>(sizeHigh) << 32) | sizeLow;
    if (size == 0 || size > (u64{1} << 40)) return SetError(kWinErrorInvalidParameter), nullptr;
    std::string segmentName;
    if (name && !SegmentName(name, &segmentName)) return SetError(kWinErrorInvalidParameter), nullptr;
    std::string mappingName = segmentName.empty() ? "" : segmentName + ".map";
    // Data is the owner's unless a security record asks for the machine
    // (a record without a descriptor) or says who may open it.
    Segment segment;
    if (!OpenSegment(mappingName, kKindMapping, kHeaderSize + size, true,
                     SecurityOf(attributes, attributes ? 0666 : 0600), InitMappingSegment, &size, &segment)) {
      return nullptr;
    }
    u32 error = OsGetLastError();
    OsHandle handle = AddObject(std::make_shared<MappingObject>(std::move(segment)));
    SetError(error);
    return handle;
  });
}

OsHandle OpenFileMappingW(u32 access, i32 inherit, const char16_t* name) {
  (void)access;
  (void)inherit;
  return Guarded<OsHandle>(nullptr, [&]() -> OsHandle {
    std::string segmentName;
    if (!name || !SegmentName(name, &segmentName)) return SetError(kWinErrorInvalidParameter), nullptr;
    Segment segment;
    if (!OpenSegment(segmentName + ".map", kKindMapping, 0, false, SegmentSecurity{0}, InitMappingSegment,
                     nullptr, &segment)) {
      return nullptr;
    }
    return AddObject(std::make_shared<MappingObject>(std::move(segment)));
  });
}

void* MapViewOfFile(OsHandle mapping, u32 access, u32 offsetHigh, u32 offsetLow, size_t bytes) {
  return Guarded<void*>(nullptr, [&]() -> void* {
    auto object = FindTyped<MappingObject>(mapping);
    if (!object) return nullptr;
    u64 offset = (static_cast<u64>(offsetHigh) << 32) | offsetLow;
    u64 size = object->Size();
    if (offset % static_cast<u64>(sysconf(_SC_PAGESIZE)) != 0 || offset >= size || bytes > size - offset) {
      return SetError(kWinErrorInvalidParameter), nullptr;
    }
    size_t length = bytes ? bytes : static_cast<size_t>(size - offset);
    int protection = PROT_READ | ((access & kWinFileMapWrite) ? PROT_WRITE : 0);
    void* view =
        mmap(nullptr, length, protection, MAP_SHARED, object->Fd(), static_cast<off_t>(kHeaderSize + offset));
    if (view == MAP_FAILED) return SetErrorFromErrno(), nullptr;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.views[reinterpret_cast<uintptr_t>(view)] = length;
    return view;
  });
}

i32 UnmapViewOfFile(const void* view) {
  size_t length = 0;
  {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.views.find(reinterpret_cast<uintptr_t>(view));
    if (it == t.views.end()) {
      SetError(487);  // ERROR_INVALID_ADDRESS
      return 0;
    }
    length = it->second;
    t.views.erase(it);
  }
  munmap(const_cast<void*>(view), length);
  return 1;
}

u32 WaitForSingleObject(OsHandle handle, u32 milliseconds) {
  // The object stays alive for this wait even when its handle is closed
  // meanwhile.
  std::shared_ptr<KernelObject> object = FindObject(handle);
  if (!object) {
    SetError(kWinErrorInvalidHandle);
    return kWinWaitFailed;
  }
  return object->Wait(milliseconds);
}

// No asynchronous procedure calls exist here, so an alertable wait is a
// plain one.
u32 WaitForSingleObjectEx(OsHandle handle, u32 milliseconds, i32 alertable) {
  (void)alertable;
  return WaitForSingleObject(handle, milliseconds);
}

// ---- psapi ----

size_t StatusKilobytes(const std::string& status, const char* key) {
  size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<size_t>(std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10)) * 1024;
}

i32 GetProcessMemoryInfo(OsHandle process, WinProcessMemoryCounters* counters, u32 size) {
  return Guarded(0, [&]() -> i32 {
    if (process != kWinCurrentProcess) return SetError(kWinErrorInvalidHandle), 0;
    if (!counters || size < sizeof(WinProcessMemoryCounters)) return SetError(kWinErrorInvalidParameter), 0;
    std::ifstream in("/proc/self/status");
    std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    *counters = {};
    counters->cb = sizeof(WinProcessMemoryCounters);
    counters->PageFaultCount = static_cast<u32>(usage.ru_minflt + usage.ru_majflt);
    counters->PeakWorkingSetSize = StatusKilobytes(status, "VmHWM:");
    counters->WorkingSetSize = StatusKilobytes(status, "VmRSS:");
    counters->PagefileUsage = StatusKilobytes(status, "VmData:");
    counters->PeakPagefileUsage = StatusKilobytes(status, "VmPeak:");
    return 1;
  });
}

// The thread's user-interface language: 0 until the thread sets one,
// which reads as the user's default. A Linux account has no Windows
// language of its own, so that default is English (United States).
constexpr u16 kDefaultUiLanguage = 0x0409;
thread_local u16 t_uiLanguage = 0;

u16 GetThreadUILanguage() { return t_uiLanguage ? t_uiLanguage : kDefaultUiLanguage; }

// 0 goes back to the default and answers it; a language without a primary
// language is refused.
u16 SetThreadUILanguage(u16 language) {
  if (language != 0 && (language & 0x3FF) == 0) return SetError(kWinErrorInvalidParameter), u16{0};
  t_uiLanguage = language;
  return GetThreadUILanguage();
}

// A function-local table: a loader made during another file's static
// initialisation may ask for it before this file's statics are set.
const std::vector<PlatformFunction>& Kernel32Functions() {
  static const PlatformFunction own[] = {
    {"GetBinaryTypeW", PlatformAddress(GetBinaryTypeW)},
    {"LocalFree", PlatformAddress(LocalFree)},
    {"GetCommandLineW", PlatformAddress(GetCommandLineW)},
    {"GetLongPathNameW", PlatformAddress(GetLongPathNameW)},
    {"SetCurrentDirectoryW", PlatformAddress(SetCurrentDirectoryW)},
    {"GetTempPathW", PlatformAddress(GetTempPathW)},
    {"GetComputerNameW", PlatformAddress(GetComputerNameW)},
    {"SetFileAttributesW", PlatformAddress(SetFileAttributesW)},
    {"GetFileAttributesW", PlatformAddress(GetFileAttributesW)},
    {"CopyFileW", PlatformAddress(CopyFileW)},
    {"MoveFileExW", PlatformAddress(MoveFileExW)},
    {"DeleteFileW", PlatformAddress(DeleteFileW)},
    {"CreateDirectoryW", PlatformAddress(CreateDirectoryW)},
    {"RemoveDirectoryW", PlatformAddress(RemoveDirectoryW)},
    {"OpenMutexW", PlatformAddress(OpenMutexW)},
    {"CreateMutexW", PlatformAddress(CreateMutexW)},
    {"ReleaseMutex", PlatformAddress(ReleaseMutex)},
    {"OpenFileMappingW", PlatformAddress(OpenFileMappingW)},
    {"CreateFileMappingW", PlatformAddress(CreateFileMappingW)},
    {"MapViewOfFile", PlatformAddress(MapViewOfFile)},
    {"UnmapViewOfFile", PlatformAddress(UnmapViewOfFile)},
    {"OpenEventW", PlatformAddress(OpenEventW)},
    {"CreateEventW", PlatformAddress(CreateEventW)},
    {"SetEvent", PlatformAddress(SetEvent)},
    {"ResetEvent", PlatformAddress(ResetEvent)},
    {"WaitForSingleObject", PlatformAddress(WaitForSingleObject)},
    {"WaitForSingleObjectEx", PlatformAddress(WaitForSingleObjectEx)},
    {"GetProcessHandleCount", PlatformAddress(GetProcessHandleCount)},
    {"GetThreadUILanguage", PlatformAddress(GetThreadUILanguage)},
    {"SetThreadUILanguage", PlatformAddress(SetThreadUILanguage)},
  };
  // The device and drive functions are the device stand-in's.
  static const std::vector<PlatformFunction> all = [] {
    std::vector<PlatformFunction> functions(std::begin(own), std::end(own));
    u32 devices = 0;
    const PlatformFunction* device = PlatformDeviceFunctions(&devices);
    functions.insert(functions.end(), device, device + devices);
    return functions;
  }();
  return all;
}

const PlatformFunction kPsapiFunctions[] = {
    {"GetProcessMemoryInfo", PlatformAddress(GetProcessMemoryInfo)},
};

}  // namespace

const PlatformFunction* PlatformKernel32Functions(u32* count) {
  const std::vector<PlatformFunction>& all = Kernel32Functions();
  if (count) *count = static_cast<u32>(all.size());
  return all.data();
}

const PlatformFunction* PlatformPsapiFunctions(u32* count) {
  if (count) *count = sizeof kPsapiFunctions / sizeof kPsapiFunctions[0];
  return kPsapiFunctions;
}

bool PlatformCloseHandle(OsHandle handle) {
  if (PlatformDeviceClose(handle)) return true;
  std::shared_ptr<KernelObject> object;
  {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) {
      SetError(kWinErrorInvalidHandle);
      return false;
    }
    object = std::move(it->second);
    t.objects.erase(it);
  }
  // Released outside the table lock: the last reference may unmap memory.
  object.reset();
  return true;
}

bool PlatformKernelObjectOwner(OsHandle handle, u32* uid) {
  std::shared_ptr<KernelObject> object = FindObject(handle);
  if (!object || !uid) {
    SetError(kWinErrorInvalidHandle);
    return false;
  }
  return object->Owner(uid);
}

bool PlatformMappingSize(OsHandle handle, u64* size) {
  auto object = FindTyped<MappingObject>(handle);
  if (!object || !size) return false;
  *size = object->Size();
  return true;
}

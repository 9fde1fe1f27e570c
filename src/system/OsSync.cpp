#include "system/OsSync.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <cstdio>

#include "core/Context.h"
#include "system/OsError.h"
#include "system/OsFolder.h"

namespace {

// Who holds a lock through one object of this process, and with how many
// levels. Only the holder changes it, so a release by any other thread is
// refused before it reaches the system, and closing knows what to release.
struct HoldRecord {
  std::atomic<u32> holder{0};
  u32 levels = 0;
};

}  // namespace

struct OsCriticalSection {
  pthread_mutex_t mutex;
  HoldRecord hold;
};

namespace {

// The shared block of a named lock. The state word tells openers whether the
// mutex in it is ready; the creator may still be setting it up.
constexpr u32 kBlockFresh = 0;
constexpr u32 kBlockInitialising = 0x564D5830;
constexpr u32 kBlockReady = 0x564D5831;
// How long an opener waits for another process to finish setting up.
constexpr u32 kInitialiseWaitMs = 2000;

struct SharedBlock {
  u32 state;
  u32 reserved;
  pthread_mutex_t mutex;
};

std::atomic_ref<u32> BlockState(SharedBlock* block) { return std::atomic_ref<u32>(block->state); }

// Recursive and robust: a holder that ends without releasing leaves the lock
// to the next waiter, which is told so by EOWNERDEAD.
bool InitMutex(pthread_mutex_t* mutex, bool shared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            (!shared || pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0) &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Maps a lock call's return code; an abandoned lock is made consistent so
// that it stays usable after this owner releases it.
OsWaitResult FromLockCode(pthread_mutex_t* mutex, int rc) {
  switch (rc) {
    case 0:
      return OsWaitResult::kObtained;
    case EOWNERDEAD:
      pthread_mutex_consistent(mutex);
      return OsWaitResult::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return OsWaitResult::kTimeout;
    default:
      return OsWaitResult::kFailed;
  }
}

// An abandoned lock had one holder, now ended: its levels are gone.
OsWaitResult NoteObtained(HoldRecord& hold, OsWaitResult result) {
  if (!OsWaitObtained(result)) return result;
  u32 self = OsGetCurrentThreadId();
  if (result == OsWaitResult::kObtained && hold.holder.load(std::memory_order_relaxed) == self) {
    ++hold.levels;
  } else {
    hold.levels = 1;
    hold.holder.store(self, std::memory_order_relaxed);
  }
  return result;
}

// The record is updated before the system release: right after it another
// thread may obtain the lock and write the record.
bool ReleaseLevel(HoldRecord& hold, pthread_mutex_t* mutex) {
  if (hold.holder.load(std::memory_order_relaxed) != OsGetCurrentThreadId() || hold.levels == 0) return false;
  u32 levels = hold.levels--;
  if (levels == 1) hold.holder.store(0, std::memory_order_relaxed);
  if (pthread_mutex_unlock(mutex) == 0) return true;
  hold.levels = levels;
  hold.holder.store(OsGetCurrentThreadId(), std::memory_order_relaxed);
  return false;
}

void ReleaseAllLevels(HoldRecord& hold, pthread_mutex_t* mutex) {
  while (ReleaseLevel(hold, mutex)) {
  }
}

// Rounds of a waiter's spin before it sleeps: a few microseconds.
constexpr u32 kSpinRounds = 128;

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

timespec DeadlineAfter(u32 milliseconds) {
  timespec at{};
  clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec += milliseconds / 1000;
  at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

}  // namespace

OsCriticalSection* OsCriticalSectionCreate() {
  if (!ContextGet()) return nullptr;
  auto* section = new (std::nothrow) OsCriticalSection{};
  if (!section) return nullptr;
  if (!InitMutex(&section->mutex, false)) {
    delete section;
    return nullptr;
  }
  return section;
}

OsWaitResult OsCriticalSectionEnter(OsCriticalSection* section) {
  if (!section) return OsWaitResult::kFailed;
  // Most holds are short (a token's attribute read): a waiter that spins a
  // little while takes the lock over without the two system calls of
  // sleeping and being woken, which cost more than the hold itself.
  HoldRecord& hold = section->hold;
  if (hold.holder.load(std::memory_order_relaxed) != OsGetCurrentThreadId()) {
    for (u32 round = 0; round < kSpinRounds; ++round) {
      if (hold.holder.load(std::memory_order_relaxed) == 0) {
        const int rc = pthread_mutex_trylock(&section->mutex);
        if (rc != EBUSY) return NoteObtained(hold, FromLockCode(&section->mutex, rc));
      }
      SpinPause();
    }
  }
  return NoteObtained(hold, FromLockCode(&section->mutex, pthread_mutex_lock(&section->mutex)));
}

OsWaitResult OsCriticalSectionTryEnter(OsCriticalSection* section) {
  if (!section) return OsWaitResult::kFailed;
  return NoteObtained(section->hold, FromLockCode(&section->mutex, pthread_mutex_trylock(&section->mutex)));
}

bool OsCriticalSectionLeave(OsCriticalSection* section) {
  return section && ReleaseLevel(section->hold, &section->mutex);
}

void OsCriticalSectionDelete(OsCriticalSection* section) {
  if (!section) return;
  // A held robust mutex is linked into its holder's list of robust locks;
  // freeing it would corrupt that list. Levels of the calling thread (or of
  // a holder that ended) are released first; while another live thread
  // still holds it the memory is left alone.
  if (!OsWaitObtained(OsCriticalSectionTryEnter(section))) return;
  ReleaseAllLevels(section->hold, &section->mutex);
  pthread_mutex_destroy(&section->mutex);
  delete section;
}

struct OsNamedMutex {
  SharedBlock* block;
  HoldRecord hold;  // holds by threads of this process through this view
};

namespace {

// The creator of the object sets the mutex up; whoever opens it meanwhile
// waits for that. A block left half set up by a process that died during the
// few instructions of the set-up stays unusable.
bool EnsureReady(SharedBlock* block) {
  u32 expected = kBlockFresh;
  if (BlockState(block).compare_exchange_strong(expected, kBlockInitialising)) {
    bool ok = InitMutex(&block->mutex, true);
    BlockState(block).store(ok ? kBlockReady : kBlockFresh, std::memory_order_release);
    return ok;
  }
  for (u32 waited = 0; waited < kInitialiseWaitMs; ++waited) {
    if (BlockState(block).load(std::memory_order_acquire) == kBlockReady) return true;
    OsSleep(1);
  }
  return false;
}

// Opens the object, creating it when absent; the flag tells which.
int OpenObject(const char* objectName, mode_t mode, bool* created) {
  // An object removed between the two opens is simply created again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = shm_open(objectName, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = shm_open(objectName, O_RDWR, 0);
    if (fd >= 0) {
      *created = false;
      return fd;
    }
    if (errno != ENOENT) return -1;
  }
  return -1;
}

// The views of this process, one per object, kept after the last close:
// the objects are never removed, and a C_Initialize and C_Finalize open and
// close the same ones each time (unmapping costs more than the rest of the
// close). A view is shared only while its name still names the same object.
struct View {
  std::string name;
  u64 device;
  u64 inode;
  SharedBlock* block;
  u32 users;
};

struct ViewTable {
  std::mutex lock;
  std::vector<View> views;
};

ViewTable& Views() {
  // Never destroyed: a lock may be closed by another static's destructor.
  static ViewTable* table = new ViewTable();
  return *table;
}

// The kept view of the object, or a new one; null when mapping fails.
SharedBlock* ShareView(const char* objectName, int fd, const struct stat& info) {
  ViewTable& table = Views();
  std::lock_guard<std::mutex> hold(table.lock);
  for (auto it = table.views.begin(); it != table.views.end();) {
    if (it->name != objectName) {
      ++it;
    } else if (it->device == static_cast<u64>(info.st_dev) && it->inode == static_cast<u64>(info.st_ino)) {
      ++it->users;
      return it->block;
    } else if (it->users == 0) {
      // The name names another object now.
      munmap(it->block, sizeof(SharedBlock));
      it = table.views.erase(it);
    } else {
      ++it;
    }
  }
  void* view = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return nullptr;
  auto* block = static_cast<SharedBlock*>(view);
  try {
    table.views.push_back(
        View{objectName, static_cast<u64>(info.st_dev), static_cast<u64>(info.st_ino), block, 1});
  } catch (...) {
    munmap(view, sizeof(SharedBlock));
    return nullptr;
  }
  return block;
}

// Gives up one use of the view; a broken one is unmapped once unused.
void ReleaseView(SharedBlock* block, bool broken) {
  ViewTable& table = Views();
  std::lock_guard<std::mutex> hold(table.lock);
  for (auto it = table.views.begin(); it != table.views.end(); ++it) {
    if (it->block != block) continue;
    if (it->users) --it->users;
    if (broken && it->users == 0) {
      munmap(block, sizeof(SharedBlock));
      table.views.erase(it);
    }
    return;
  }
  munmap(block, sizeof(SharedBlock));
}

SharedBlock* MapBlock(const char* objectName, bool userOnly) {
  bool created = false;
  const mode_t mode = userOnly ? 0600 : 0666;
  int fd = OpenObject(objectName, mode, &created);
  if (fd < 0) return nullptr;
  // The mode given to shm_open is narrowed by the umask; every local user is
  // meant to reach a shared lock. Only the creator may change the mode.
  if (created) fchmod(fd, mode);
  struct stat info {};
  bool sized = fstat(fd, &info) == 0;
  // A user's lock that someone else made, or made reachable for others,
  // could be held by them to stall this user's writes.
  if (sized && userOnly && (info.st_uid != geteuid() || (info.st_mode & 077) != 0)) {
    close(fd);
    return nullptr;
  }
  // Sizing to the same length is harmless when the creator does it too.
  if (sized && info.st_size < static_cast<off_t>(sizeof(SharedBlock))) {
    sized = ftruncate(fd, sizeof(SharedBlock)) == 0;
  }
  SharedBlock* block = nullptr;
  try {
    block = sized ? ShareView(objectName, fd, info) : nullptr;
  } catch (...) {
    block = nullptr;
  }
  close(fd);
  return block;
}

}  // namespace

namespace {

constexpr char kObjectPrefix[] = "/vemox.";

// The 32-bit FNV-1a of a per-user state root: the last part of the names of
// its locks.
u32 RootHash(const char* root) {
  u32 hash = 2166136261u;
  for (const char* c = root; *c; ++c) hash = (hash ^ static_cast<u8>(*c)) * 16777619u;
  return hash;
}

}  // namespace

u32 OsNamedMutexRemoveForRoot(const char* machineRoot) {
  if (!machineRoot || machineRoot[0] != '/') return 0;
  DIR* folder = opendir("/dev/shm");
  if (!folder) return 0;
  std::vector<std::string> doomed;
  try {
    while (const dirent* entry = readdir(folder)) {
      // "vemox." ... ".u", the account number, "." and eight hexadecimal digits.
      const std::string name = entry->d_name;
      if (name.size() < 16 || name.compare(0, sizeof kObjectPrefix - 2, kObjectPrefix + 1) != 0) continue;
      const size_t dot = name.size() - 9;
      const size_t account = name.rfind(".u", dot - 1);
      if (name[dot] != '.' || account == std::string::npos || account + 2 >= dot) continue;
      char* end = nullptr;
      const unsigned long uid = std::strtoul(name.c_str() + account + 2, &end, 10);
      if (end != name.c_str() + dot) continue;
      const unsigned long hash = std::strtoul(name.c_str() + dot + 1, &end, 16);
      char root[kMaxPath];
      if (*end != 0 || !OsGetUserStateRootUnder(machineRoot, static_cast<u32>(uid), root, sizeof root)) continue;
      if (RootHash(root) == hash) doomed.push_back("/" + name);
    }
  } catch (...) {
  }
  closedir(folder);
  u32 removed = 0;
  for (const std::string& object : doomed) {
    if (shm_unlink(object.c_str()) == 0) ++removed;
  }
  return removed;
}

bool OsNamedMutexObjectName(const char* name, char* buffer, u32 size, bool userOnly) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  size_t length = name ? std::strlen(name) : 0;
  // The account and its state root: two users, or one user's two roots,
  // never share a lock of their own files.
  char owner[48] = {};
  if (userOnly && length > 0) {
    char root[kMaxPath];
    if (!OsGetStateRoot(true, root, sizeof root)) return false;
    std::snprintf(owner, sizeof owner, ".u%u.%08X", static_cast<unsigned>(geteuid()), RootHash(root));
  }
  const size_t ownerLength = std::strlen(owner);
  size_t total = sizeof kObjectPrefix - 1 + length + ownerLength;
  // The object is a file below /dev/shm: its name without the leading "/"
  // must fit a file name.
  if (length == 0 || total >= size || total - 1 > NAME_MAX) return false;
  std::memcpy(buffer, kObjectPrefix, sizeof kObjectPrefix - 1);
  char* out = buffer + sizeof kObjectPrefix - 1;
  for (size_t i = 0; i < length; ++i) out[i] = (name[i] == '/' || name[i] == '\\') ? '_' : name[i];
  std::memcpy(out + length, owner, ownerLength + 1);
  return true;
}

OsNamedMutex* OsNamedMutexOpen(const char* name, bool userOnly) {
  char objectName[kMaxPath];
  if (!ContextGet() || !OsNamedMutexObjectName(name, objectName, sizeof objectName, userOnly)) return nullptr;
  SharedBlock* block = MapBlock(objectName, userOnly);
  if (!block) return nullptr;
  auto* mutex = new (std::nothrow) OsNamedMutex{};
  if (!mutex || !EnsureReady(block)) {
    delete mutex;
    ReleaseView(block, true);
    return nullptr;
  }
  mutex->block = block;
  return mutex;
}

OsWaitResult OsNamedMutexWait(OsNamedMutex* mutex, u32 milliseconds) {
  if (!mutex) return OsWaitResult::kFailed;
  pthread_mutex_t* m = &mutex->block->mutex;
  int rc;
  if (milliseconds == kOsInfinite) {
    rc = pthread_mutex_lock(m);
  } else {
    timespec deadline = DeadlineAfter(milliseconds);
    rc = pthread_mutex_timedlock(m, &deadline);
  }
  return NoteObtained(mutex->hold, FromLockCode(m, rc));
}

bool OsNamedMutexRelease(OsNamedMutex* mutex) {
  return mutex && ReleaseLevel(mutex->hold, &mutex->block->mutex);
}

// The shared object is never removed (shm_unlink). Other processes may have
// it open or be about to open it; removing it would let the next opener
// create a second object of the same name, and two processes would then
// hold "the same" lock at once. No count of users survives a crashed
// process, so no process can know it is the last one. The object is one
// small page in /dev/shm and lives until the machine restarts, as a lock
// name of this product may be opened again at any time.
void OsNamedMutexClose(OsNamedMutex* mutex) {
  if (!mutex) return;
  pthread_mutex_t* m = &mutex->block->mutex;
  // Unmapping a mutex held by a thread of this process would corrupt that
  // thread's list of robust locks: the calling thread's levels are released
  // first, and while another thread of this process holds it through this
  // view the view is kept. A holder in another process is not affected.
  if (OsWaitObtained(NoteObtained(mutex->hold, FromLockCode(m, pthread_mutex_trylock(m))))) {
    ReleaseAllLevels(mutex->hold, m);
  } else if (mutex->hold.holder.load(std::memory_order_relaxed) != 0) {
    return;
  }
  ReleaseView(mutex->block, false);
  delete mutex;
}

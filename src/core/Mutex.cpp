#include "core/Mutex.h"


#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/SanitizerLock.h"
#include "core/Thread.h"
#include "system/OsError.h"
#include "system/OsSync.h"
#include "system/OsTime.h"

namespace {

// The owner's lock time while none is kept (time-outs below a minute).
constexpr u64 kNoLockTime = ~u64{0};
constexpr u32 kTrackingFromMs = 60000;
// Growth of the sleeps between tries of a timed wait.
constexpr u32 kSectionSleepStepMs = 9;
constexpr u32 kNamedWaitStepMs = 99;
// Added to a budget so that a wait ends just after the owner's time is up.
constexpr u32 kBudgetSlackMs = 100;

u32 SecondsToMs(u32 seconds) { return seconds > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : seconds * 1000; }

// The key of the library, "-lock-" and the id. A lock of one user's own
// files is named by the files' state root (see OsNamedMutexObjectName), not
// by the module: every library that writes them, whatever its file name,
// takes the same lock.
std::string LockName(const char* id, bool perUser) {
  std::string name = perUser ? "" : ContextGetKey();
  name += perUser ? "lock-" : "-lock-";
  name += id;
  return name;
}

}  // namespace

CMutex::CMutex(const char* id, bool perUser) : perUser_(perUser), lockTime_(kNoLockTime) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  SetTimeout(SecondsToMs(ctx->settings.mutexTimeout));
  if (id) {
    try {
      name_ = LockName(id, perUser);
    } catch (...) {
      return;  // without its name the lock would not be the shared one
    }
  }
  Create();
}

CMutex::~CMutex() {
  Destroy();
  SanitizerLockEnded(&recordGuard_);
}

bool CMutex::Tracking() const { return timeout_ >= kTrackingFromMs; }

void CMutex::SetTimeout(u32 milliseconds) {
  timeout_ = milliseconds;
  lockTime_.store(Tracking() ? 0 : kNoLockTime, std::memory_order_relaxed);
}

CK_RV CMutex::Create() {
  if (created_) return CKR_OK;
  if (name_.empty()) {
    section_ = OsCriticalSectionCreate();
    if (!section_) return CKR_HOST_MEMORY;
  } else {
    named_ = OsNamedMutexOpen(name_.c_str(), perUser_);
    if (!named_) return CKR_FUNCTION_FAILED;
  }
  created_ = true;
  return CKR_OK;
}

void CMutex::DestroyObject() {
  OsCriticalSectionDelete(section_);
  OsNamedMutexClose(named_);
  section_ = nullptr;
  named_ = nullptr;
  created_ = false;
  ResetOwner();
}

void CMutex::Destroy() {
  DestroyObject();
  name_.clear();
}

CK_RV CMutex::Recreate() {
  DestroyObject();
  return Create();
}

void CMutex::ResetOwner() {
  owner_.store(0, std::memory_order_relaxed);
  recursion_.store(0, std::memory_order_relaxed);
  lockTime_.store(Tracking() ? 0 : kNoLockTime, std::memory_order_relaxed);
}

u32 CMutex::GetRecursion() const {
  if (owner_.load(std::memory_order_relaxed) != OsGetCurrentThreadId()) return 0;
  return recursion_.load(std::memory_order_relaxed);
}

void CMutex::TakeOwnership(u32 self) {
  std::lock_guard<std::mutex> guard(recordGuard_);
  recursion_.store(1, std::memory_order_relaxed);
  owner_.store(self, std::memory_order_relaxed);
  if (Tracking()) lockTime_.store(static_cast<u64>(OsGetTime(nullptr)), std::memory_order_relaxed);
}

// The recorded owner ended while holding the lock: it can never release its
// levels, so the record is cleared for the next owner. The system lock
// needs no release on its behalf: it is robust, and the next try obtains it
// as abandoned.
bool CMutex::TakeOverFromEndedOwner(u32 self) {
  u32 owner = owner_.load(std::memory_order_relaxed);
  if (owner == 0 || owner == self || IsThreadRunning(owner)) return false;
  std::lock_guard<std::mutex> guard(recordGuard_);
  if (owner_.load(std::memory_order_relaxed) != owner) return false;  // a new owner came first
  ResetOwner();
  return true;
}

// The wait allowed for this try: what remains of the owner's time-out
// when its lock time is known, with a little slack.
u32 CMutex::WaitBudget() const {
  u64 since = lockTime_.load(std::memory_order_relaxed);
  if (timeout_ == 0 || !Tracking() || since == 0 || since == kNoLockTime) return timeout_;
  i64 now = OsGetTime(nullptr);
  u64 elapsed = now > static_cast<i64>(since) ? static_cast<u64>(now) - since : 0;
  if (elapsed < timeout_ / 1000) return timeout_ - static_cast<u32>(elapsed) * 1000 + kBudgetSlackMs;
  return timeout_ % 1000 + kBudgetSlackMs;
}

CK_RV CMutex::EnterTimed(u32 budget) {
  u32 self = OsGetCurrentThreadId();
  u32 slept = 0;
  u32 pause = 0;
  for (;;) {
    OsWaitResult result = OsCriticalSectionTryEnter(section_);
    if (OsWaitObtained(result)) return CKR_OK;
    if (result == OsWaitResult::kFailed) return CKR_DEVICE_ERROR;
    if (TakeOverFromEndedOwner(self)) continue;
    if (slept > budget) return CKR_DEVICE_ERROR;
    pause += kSectionSleepStepMs;
    OsSleep(pause);
    slept += pause;
  }
}

CK_RV CMutex::WaitNamedTimed(u32 budget) {
  u32 self = OsGetCurrentThreadId();
  u32 total = 0;
  u32 wait = 0;
  for (;;) {
    wait += kNamedWaitStepMs;
    OsWaitResult result = OsNamedMutexWait(named_, wait);
    total += wait;
    if (OsWaitObtained(result)) return CKR_OK;
    if (result == OsWaitResult::kFailed) return CKR_DEVICE_ERROR;
    // Only a holder in this process is known by thread; one in another
    // process is taken over only through an abandoned wait.
    if (TakeOverFromEndedOwner(self)) continue;
    if (total > budget) return CKR_DEVICE_ERROR;
  }
}

CK_RV CMutex::WaitForObject() {
  u32 budget = WaitBudget();
  if (section_) {
    if (timeout_ != 0) return EnterTimed(budget);
    return OsWaitObtained(OsCriticalSectionEnter(section_)) ? CKR_OK : CKR_DEVICE_ERROR;
  }
  if (timeout_ != 0) return WaitNamedTimed(budget);
  return OsWaitObtained(OsNamedMutexWait(named_, kOsInfinite)) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CMutex::Lock(bool /*trace*/) {
  if (!ContextGet()) return CKR_OK;
  if (!created_) return CKR_GENERAL_ERROR;
  u32 self = OsGetCurrentThreadId();
  if (owner_.load(std::memory_order_relaxed) == self && recursion_.load(std::memory_order_relaxed) > 0) {
    recursion_.fetch_add(1, std::memory_order_relaxed);
    return CKR_OK;
  }
  CK_RV rv = WaitForObject();
  if (rv == CKR_OK) TakeOwnership(self);
  return rv;
}

CK_RV CMutex::Unlock(bool /*trace*/) {
  if (!ContextGet()) return CKR_OK;
  u32 levels = recursion_.load(std::memory_order_relaxed);
  if (!created_ || owner_.load(std::memory_order_relaxed) != OsGetCurrentThreadId() || levels == 0) {
    return CKR_GENERAL_ERROR;
  }
  if (levels > 1) {
    recursion_.store(levels - 1, std::memory_order_relaxed);
    return CKR_OK;
  }
  ResetOwner();
  bool released = section_ ? OsCriticalSectionLeave(section_) : OsNamedMutexRelease(named_);
  return released ? CKR_OK : CKR_DEVICE_ERROR;
}

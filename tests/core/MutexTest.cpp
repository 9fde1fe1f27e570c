#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/ContextLifetime.h"
#include "core/Mutex.h"
#include "core/MutexCounter.h"
#include "core/Thread.h"
#include "system/OsSync.h"

namespace {

// Short time-outs keep the failing waits quick.
constexpr u32 kShortTimeoutMs = 300;

std::string UniqueId(const char* tag) {
  static std::atomic<u32> counter{0};
  return std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Removes the shared object behind a test's named lock at the end.
class SharedObjectCleanup {
 public:
  explicit SharedObjectCleanup(const CMutex& lock) {
    if (lock.GetName()) OsNamedMutexObjectName(lock.GetName(), name_, sizeof name_);
  }
  ~SharedObjectCleanup() {
    if (name_[0]) shm_unlink(name_);
  }

 private:
  char name_[kMaxPath] = {};
};

// The result of a timed lock tried by another thread (which releases it
// when obtained).
CK_RV LockFromOtherThread(CMutex& lock) {
  CK_RV rv = 0xFFFFFFFF;
  std::thread other([&] {
    lock.SetTimeout(kShortTimeoutMs);
    rv = lock.Lock();
    if (rv == CKR_OK) lock.Unlock();
  });
  other.join();
  return rv;
}

class Mutex : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ctx_ = ContextGet();
    ASSERT_NE(ctx_, nullptr);
    savedTimeout_ = ctx_->settings.mutexTimeout;
    ctx_->settings.mutexTimeout = 0;
  }
  void TearDown() override { ctx_->settings.mutexTimeout = savedTimeout_; }

  ProcessContext* ctx_ = nullptr;
  u32 savedTimeout_ = 0;
};

TEST_F(Mutex, TimeoutComesFromTheSettingInSeconds) {
  ctx_->settings.mutexTimeout = 60;
  CMutex sixty;
  EXPECT_EQ(sixty.GetTimeout(), 60000u);
  ctx_->settings.mutexTimeout = 0;
  CMutex none;
  EXPECT_EQ(none.GetTimeout(), 0u);
  EXPECT_EQ(none.GetName(), nullptr);
}

TEST_F(Mutex, NamedLockNameIsKeyLockAndId) {
  std::string id = UniqueId("name");
  CMutex lock(id.c_str());
  SharedObjectCleanup cleanup(lock);
  ASSERT_NE(lock.GetName(), nullptr);
  EXPECT_EQ(std::string(lock.GetName()), std::string(ContextGetKey()) + "-lock-" + id);
}

// Both kinds of lock count the owner's levels the same way.
TEST_F(Mutex, RecursionIsCountedPerOwner) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "in-process");
    std::string id = UniqueId("recursion");
    CMutex lock(named ? id.c_str() : nullptr);
    SharedObjectCleanup cleanup(lock);
    EXPECT_EQ(lock.GetRecursion(), 0u);
    ASSERT_EQ(lock.Lock(), CKR_OK);
    ASSERT_EQ(lock.Lock(), CKR_OK);
    EXPECT_EQ(lock.GetRecursion(), 2u);
    EXPECT_EQ(lock.Unlock(), CKR_OK);
    EXPECT_EQ(lock.GetRecursion(), 1u);
    EXPECT_EQ(LockFromOtherThread(lock), CKR_DEVICE_ERROR) << "still owned after one unlock";
    EXPECT_EQ(lock.GetRecursion(), 1u) << "a failed wait leaves the owner";
    EXPECT_EQ(lock.Unlock(), CKR_OK);
    EXPECT_EQ(lock.Unlock(), CKR_GENERAL_ERROR) << "third unlock";
    EXPECT_EQ(LockFromOtherThread(lock), CKR_OK) << "free again";
  }
}

TEST_F(Mutex, UnlockByANonOwnerIsRefused) {
  CMutex lock;
  ASSERT_EQ(lock.Lock(), CKR_OK);
  CK_RV rv = CKR_OK;
  std::thread other([&] { rv = lock.Unlock(); });
  other.join();
  EXPECT_EQ(rv, CKR_GENERAL_ERROR);
  EXPECT_EQ(lock.GetRecursion(), 1u);
  EXPECT_EQ(lock.Unlock(), CKR_OK);
}

TEST_F(Mutex, WithoutLockObjectNothingIsLocked) {
  CMutex lock;
  lock.SetTimeout(kShortTimeoutMs);
  lock.Destroy();
  EXPECT_EQ(lock.Lock(), CKR_GENERAL_ERROR);
  EXPECT_EQ(lock.Unlock(), CKR_GENERAL_ERROR);
  EXPECT_EQ(lock.Recreate(), CKR_OK);
  EXPECT_EQ(lock.GetTimeout(), kShortTimeoutMs);
  EXPECT_EQ(lock.Lock(), CKR_OK);
  EXPECT_EQ(lock.Unlock(), CKR_OK);
}

TEST_F(Mutex, RecreateKeepsTheName) {
  std::string id = UniqueId("recreate");
  CMutex lock(id.c_str());
  SharedObjectCleanup cleanup(lock);
  std::string name = lock.GetName();
  ASSERT_EQ(lock.Lock(), CKR_OK);
  EXPECT_EQ(lock.Recreate(), CKR_OK);
  EXPECT_EQ(lock.GetRecursion(), 0u) << "a fresh object is free";
  EXPECT_EQ(std::string(lock.GetName()), name);
  EXPECT_EQ(LockFromOtherThread(lock), CKR_OK) << "the old hold was released";
}

// A lock held by a live thread stays with it: the timed waiter gives up.
TEST_F(Mutex, TimedWaitFailsWhileAnotherThreadHolds) {
  CMutex lock;
  std::atomic<int> stage{0};
  std::thread holder([&] {
    lock.Lock();
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    lock.Unlock();
  });
  while (stage != 1) std::this_thread::yield();
  lock.SetTimeout(kShortTimeoutMs);
  EXPECT_EQ(lock.Lock(), CKR_DEVICE_ERROR);
  stage = 2;
  holder.join();
  EXPECT_EQ(lock.Lock(), CKR_OK);
  EXPECT_EQ(lock.Unlock(), CKR_OK);
}

struct EndWhileHolding {
  CMutex* lock;
  u32 levels;
};

u32 LockAndEnd(void* parameter) {
  auto* job = static_cast<EndWhileHolding*>(parameter);
  for (u32 i = 0; i < job->levels; ++i) job->lock->Lock();
  return 0;
}

// The thread ends holding the lock (with one or more levels); the next
// timed lock takes it over, and the lock then works as before.
TEST_F(Mutex, LockOfAnEndedThreadIsTakenOver) {
  for (bool named : {false, true}) {
    for (u32 levels : {1u, 3u}) {
      SCOPED_TRACE(std::string(named ? "named, " : "in-process, ") + std::to_string(levels) + " levels");
      std::string id = UniqueId("takeover");
      CMutex lock(named ? id.c_str() : nullptr);
      SharedObjectCleanup cleanup(lock);
      lock.SetTimeout(kShortTimeoutMs);
      EndWhileHolding job{&lock, levels};
      OsThread* thread = StartThread(LockAndEnd, &job);
      ASSERT_NE(thread, nullptr);
      ASSERT_TRUE(ThreadWaitExit(thread, 5000));
      ASSERT_EQ(lock.Lock(), CKR_OK);
      EXPECT_EQ(lock.GetRecursion(), 1u);
      EXPECT_EQ(lock.Unlock(), CKR_OK);
      EXPECT_EQ(lock.Unlock(), CKR_GENERAL_ERROR);
      EXPECT_EQ(LockFromOtherThread(lock), CKR_OK);
    }
  }
}

TEST_F(Mutex, GuardsSharedStateAcrossThreads) {
  CMutex lock;
  u32 total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(lock.Lock(), CKR_OK);
        ++total;
        lock.Unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(total, 8000u);
}

// Without a context nothing is locked and no lock object exists.
TEST(MutexWithoutContext, AnswersWithoutLocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CMutex lock;
        bool ok = ContextGet() == nullptr && lock.Lock() == CKR_OK && lock.GetRecursion() == 0 &&
                  lock.Unlock() == CKR_OK && lock.Create() != CKR_OK;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class CounterAt : public CMutexCounter {
 public:
  void Set(u32 value) { counter_ = value; }
};

TEST_F(Mutex, CounterStopsAtItsLimits) {
  CounterAt counter;
  u32 value = 7;
  EXPECT_FALSE(counter.Decrement(&value));
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(counter.Get(), 0u);
  EXPECT_TRUE(counter.Increment(&value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(counter.Decrement());
  counter.Set(0xFFFFFFFE);
  EXPECT_TRUE(counter.Increment(&value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_FALSE(counter.Increment(&value));
  EXPECT_EQ(counter.Get(), 0xFFFFFFFFu);
}

TEST_F(Mutex, CounterCountsEveryThread) {
  CMutexCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.Increment();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.Get(), 4000u);
}

// Two processes share a named lock. One byte each way is enough to step
// the child through its part.
class NamedLock : public Mutex {
 protected:
  void SetUp() override {
    Mutex::SetUp();
    ASSERT_EQ(pipe(toChild_), 0);
    ASSERT_EQ(pipe(toParent_), 0);
  }
  void TearDown() override {
    for (int fd : {toChild_[0], toChild_[1], toParent_[0], toParent_[1]}) close(fd);
    Mutex::TearDown();
  }

  static void Send(int fd) {
    char byte = 1;
    (void)!write(fd, &byte, 1);
  }
  static bool Receive(int fd) {
    char byte = 0;
    return read(fd, &byte, 1) == 1;
  }

  // The child locks the named lock, tells the parent, and then either ends
  // at once holding it or waits for the parent's word and unlocks. Its exit
  // code is 0 when every step succeeded.
  pid_t StartHolder(const std::string& id, bool dieHolding) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    CMutex lock(id.c_str());
    int rc = lock.Lock() == CKR_OK ? 0 : 1;
    Send(toParent_[1]);
    if (dieHolding) _exit(rc);
    if (!Receive(toChild_[0])) rc |= 2;
    if (lock.Unlock() != CKR_OK) rc |= 4;
    _exit(rc);
  }

  static int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
};

TEST_F(NamedLock, HeldByAnotherProcessTimesOut) {
  std::string id = UniqueId("process");
  CMutex lock(id.c_str());
  SharedObjectCleanup cleanup(lock);
  lock.SetTimeout(kShortTimeoutMs);
  pid_t child = StartHolder(id, false);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Receive(toParent_[0]));
  EXPECT_EQ(lock.Lock(), CKR_DEVICE_ERROR);
  EXPECT_EQ(lock.GetRecursion(), 0u);
  Send(toChild_[1]);
  EXPECT_EQ(ExitCode(child), 0);
  EXPECT_EQ(lock.Lock(), CKR_OK);
  EXPECT_EQ(lock.Unlock(), CKR_OK);
}

TEST_F(NamedLock, OwnerProcessThatDiesLeavesItAbandoned) {
  std::string id = UniqueId("dead");
  CMutex lock(id.c_str());
  SharedObjectCleanup cleanup(lock);
  lock.SetTimeout(kShortTimeoutMs);
  pid_t dead = StartHolder(id, true);
  ASSERT_GT(dead, 0);
  ASSERT_TRUE(Receive(toParent_[0]));
  EXPECT_EQ(ExitCode(dead), 0);
  ASSERT_EQ(lock.Lock(), CKR_OK) << "obtained as abandoned";
  EXPECT_EQ(lock.Unlock(), CKR_OK);

  // The lock works as before: held by a new child, then free again.
  pid_t child = StartHolder(id, false);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Receive(toParent_[0]));
  EXPECT_EQ(lock.Lock(), CKR_DEVICE_ERROR);
  Send(toChild_[1]);
  EXPECT_EQ(ExitCode(child), 0);
  EXPECT_EQ(lock.Lock(), CKR_OK);
  EXPECT_EQ(lock.Unlock(), CKR_OK);
}

// Two lock objects of one name in one process are one lock.
TEST_F(NamedLock, SameNameIsOneLockWithinAProcess) {
  std::string id = UniqueId("twin");
  CMutex first(id.c_str());
  CMutex second(id.c_str());
  SharedObjectCleanup cleanup(first);
  ASSERT_EQ(first.Lock(), CKR_OK);
  EXPECT_EQ(LockFromOtherThread(second), CKR_DEVICE_ERROR);
  EXPECT_EQ(first.Unlock(), CKR_OK);
  EXPECT_EQ(LockFromOtherThread(second), CKR_OK);
}

}  // namespace

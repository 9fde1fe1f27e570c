#include "core/RecursiveSpinMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Whether another thread gets the lock at once, in either mode.
bool OtherThreadTakes(CRecursiveSpinMutex& lock, bool shared) {
  return std::async(std::launch::async, [&] {
           const bool taken = shared ? lock.try_lock_shared() : lock.try_lock();
           if (taken && shared) lock.unlock_shared();
           if (taken && !shared) lock.unlock();
           return taken;
         })
      .get();
}

TEST(RecursiveSpinMutex, HolderTakesItAgainAndOthersWaitForTheLastUnlock) {
  CRecursiveSpinMutex lock;
  EXPECT_FALSE(lock.HeldByCaller());
  lock.lock();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_TRUE(lock.HeldByCaller());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.HeldByCaller(); }).get());
  EXPECT_FALSE(OtherThreadTakes(lock, false));
  EXPECT_FALSE(OtherThreadTakes(lock, true));
  lock.unlock();
  EXPECT_TRUE(lock.HeldByCaller());
  EXPECT_FALSE(OtherThreadTakes(lock, true));
  lock.unlock();
  EXPECT_FALSE(lock.HeldByCaller());
  EXPECT_TRUE(OtherThreadTakes(lock, false));
  EXPECT_TRUE(OtherThreadTakes(lock, true));
}

TEST(RecursiveSpinMutex, SharedHoldersCoexistAndKeepTheExclusiveOneOut) {
  CRecursiveSpinMutex lock;
  lock.lock_shared();
  EXPECT_FALSE(lock.HeldByCaller());
  EXPECT_TRUE(OtherThreadTakes(lock, true));
  EXPECT_FALSE(OtherThreadTakes(lock, false));
  // A waiting exclusive holder gets in once the shared one leaves.
  std::atomic<bool> entered{false};
  std::thread writer([&] {
    lock.lock();
    entered = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(entered);
}

// A read hold shares the lock with other readers; in a thread that holds the
// lock alone it takes it once more, and leaving it keeps the outer hold.
TEST(RecursiveSpinMutex, ReadHoldSharesOrNestsInTheHoldersOwn) {
  CRecursiveSpinMutex lock;
  {
    CRecursiveSpinMutex::ReadHold hold(lock);
    EXPECT_FALSE(lock.HeldByCaller());
    EXPECT_TRUE(OtherThreadTakes(lock, true));
    EXPECT_FALSE(OtherThreadTakes(lock, false));
  }
  EXPECT_TRUE(OtherThreadTakes(lock, false));
  lock.lock();
  {
    CRecursiveSpinMutex::ReadHold hold(lock);
    EXPECT_TRUE(lock.HeldByCaller());
    EXPECT_FALSE(OtherThreadTakes(lock, true));
  }
  EXPECT_TRUE(lock.HeldByCaller());
  EXPECT_FALSE(OtherThreadTakes(lock, true));
  lock.unlock();
  EXPECT_FALSE(lock.HeldByCaller());
  EXPECT_TRUE(OtherThreadTakes(lock, true));
}

}  // namespace

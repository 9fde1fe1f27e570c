#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/GlobalLockTable.h"
#include "core/Mutex.h"
#include "system/OsSync.h"

namespace {

class GlobalLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ctx_ = ContextGet();
    ASSERT_NE(ctx_, nullptr);
    savedTimeout_ = ctx_->settings.mutexTimeout;
    ctx_->settings.mutexTimeout = 0;
    FreeGlobalLocks();
  }
  void TearDown() override {
    FreeGlobalLocks();
    ctx_->settings.mutexTimeout = savedTimeout_;
  }

  // A timed lock of the slot tried from another thread.
  bool LockedByOtherThread(u32 index) {
    bool locked = false;
    std::thread other([&] {
      locked = LockByIndex(index);
      if (locked) UnlockByIndex(index);
    });
    other.join();
    return locked;
  }

  ProcessContext* ctx_ = nullptr;
  u32 savedTimeout_ = 0;
};

TEST_F(GlobalLock, EmptySlotBecomesAnInProcessLock) {
  ASSERT_EQ(ctx_->globalLocks[23], nullptr);
  ASSERT_TRUE(LockByIndex(23));
  CMutex* lock = ctx_->globalLocks[23];
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->GetName(), nullptr);
  EXPECT_EQ(GlobalLockIndex(lock), 23);
  EXPECT_TRUE(LockByIndex(23));
  EXPECT_EQ(lock->GetRecursion(), 2u);
  UnlockByIndex(23);
  UnlockByIndex(23);
  EXPECT_EQ(lock->GetRecursion(), 0u);
  EXPECT_TRUE(LockedByOtherThread(23));
}

TEST_F(GlobalLock, IndexesAboveThirtyAreRefused) {
  CreateGlobalLock(31, kGlobalLockAnonymous, 0);
  EXPECT_FALSE(LockByIndex(31));
  EXPECT_FALSE(LockByIndex(0xFFFFFFFF));
  UnlockByIndex(31);  // harmless
  EXPECT_TRUE(LockByIndex(30)) << "the last slot";
  UnlockByIndex(30);
  CMutex outside;
  EXPECT_EQ(GlobalLockIndex(&outside), -1);
  EXPECT_EQ(GlobalLockIndex(nullptr), -1);
}

TEST_F(GlobalLock, OtherKindsDisableTheSlot) {
  for (u32 kind : {0u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(kind);
    CreateGlobalLock(2, kind, 0);
    EXPECT_FALSE(LockByIndex(2));
    UnlockByIndex(2);  // does nothing
    CreateGlobalLock(2, kGlobalLockAnonymous, 0);
    EXPECT_FALSE(LockByIndex(2)) << "a filled slot is kept";
    FreeGlobalLocks();
    EXPECT_EQ(ctx_->globalLocks[2], nullptr) << "emptied";
  }
}

TEST_F(GlobalLock, NothingIsCreatedBeforeTheVersionIsSet) {
  u32 version = ctx_->version;
  ctx_->version = 0;
  CreateGlobalLock(5, kGlobalLockAnonymous, 0);
  EXPECT_EQ(ctx_->globalLocks[5], nullptr);
  CreateGlobalLock(5, 0, 0);
  EXPECT_EQ(ctx_->globalLocks[5], nullptr);
  ctx_->version = version;
}

// The given time-out replaces the default only while "MutexTimeout" is set.
TEST_F(GlobalLock, GivenTimeoutNeedsTheSetting) {
  ctx_->settings.mutexTimeout = 60;
  CreateGlobalLock(14, kGlobalLockAnonymous, 9999);
  CreateGlobalLock(12, kGlobalLockAnonymous, 0);
  ASSERT_NE(ctx_->globalLocks[14], nullptr);
  EXPECT_EQ(ctx_->globalLocks[14]->GetTimeout(), 9999u);
  EXPECT_EQ(ctx_->globalLocks[12]->GetTimeout(), 60000u);
  ctx_->settings.mutexTimeout = 0;
  CreateGlobalLock(13, kGlobalLockAnonymous, 9999);
  EXPECT_EQ(ctx_->globalLocks[13]->GetTimeout(), 0u);
}

TEST_F(GlobalLock, TimedLockFailsWhileAnotherThreadHolds) {
  ctx_->settings.mutexTimeout = 60;
  CreateGlobalLock(14, kGlobalLockAnonymous, 300);
  ASSERT_TRUE(LockByIndex(14));
  EXPECT_FALSE(LockedByOtherThread(14));
  UnlockByIndex(14);
  EXPECT_TRUE(LockedByOtherThread(14));
}

// A named global lock's id is its index in 8 hexadecimal digits. The key is
// made unique for the test so that no other process shares the object.
TEST_F(GlobalLock, NamedLockIdIsTheIndexInHex) {
  char savedKey[sizeof ctx_->key];
  std::memcpy(savedKey, ctx_->key, sizeof savedKey);
  std::snprintf(ctx_->key, sizeof ctx_->key, "g%04u", static_cast<unsigned>(getpid() % 10000));
  std::string expected = std::string(ctx_->key) + "-lock-00000010";
  CreateGlobalLock(16, kGlobalLockNamed, 0);
  CMutex* lock = ctx_->globalLocks[16];
  std::memcpy(ctx_->key, savedKey, sizeof savedKey);
  ASSERT_NE(lock, nullptr);
  ASSERT_NE(lock->GetName(), nullptr);
  EXPECT_EQ(std::string(lock->GetName()), expected);
  char object[kMaxPath];
  ASSERT_TRUE(OsNamedMutexObjectName(lock->GetName(), object, sizeof object));
  EXPECT_TRUE(LockByIndex(16));
  UnlockByIndex(16);
  FreeGlobalLocks();
  shm_unlink(object);
}

TEST_F(GlobalLock, FreeEmptiesEverySlot) {
  for (u32 i = 0; i < kGlobalLockCount; ++i) CreateGlobalLock(i, i % 3 == 0 ? 0 : kGlobalLockAnonymous, 0);
  FreeGlobalLocks();
  for (u32 i = 0; i < kGlobalLockCount; ++i) EXPECT_EQ(ctx_->globalLocks[i], nullptr) << i;
  EXPECT_TRUE(LockByIndex(3)) << "a freed disabled slot is empty again";
  UnlockByIndex(3);
}

}  // namespace

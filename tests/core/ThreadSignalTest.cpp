#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/ThreadSignal.h"

namespace {

TEST(ThreadSignal, AWaitEndsWithItsConditionOrItsTime) {
  CThreadSignal signal;
  EXPECT_TRUE(signal.WaitFor(0, [] { return true; }));
  EXPECT_FALSE(signal.WaitFor(5, [] { return false; }));
  std::atomic<bool> done{false};
  std::thread changer([&] {
    done = true;
    signal.Notify();
  });
  EXPECT_TRUE(signal.WaitFor(60000, [&] { return done.load(); }));
  changer.join();
}

// A stopper frees the object that owns the signal as soon as it sees the
// change, while the changing thread may still be telling it.
TEST(ThreadSignal, AWaiterMayFreeTheSignalOnceItSeesTheChange) {
  struct Owner {
    CThreadSignal signal;
    std::atomic<bool> ended{false};
  };
  for (int round = 0; round < 200; ++round) {
    auto owner = std::make_unique<Owner>();
    Owner* shared = owner.get();
    std::thread worker([shared] { shared->signal.Apply([shared] { shared->ended = true; }); });
    while (!owner->signal.WaitFor(1000, [&] { return owner->ended.load(); })) {
    }
    owner.reset();
    worker.join();
  }
}

}  // namespace

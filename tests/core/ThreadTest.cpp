#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Thread.h"
#include "system/OsError.h"
#include "system/OsThread.h"

namespace {

// What a test thread shares with the test: its id once it runs, a release
// word, and whether it reached its end.
struct Job {
  std::atomic<u32> threadId{0};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  bool pollStop = false;
  u32 result = 0;
};

u32 RunJob(void* parameter) {
  auto* job = static_cast<Job*>(parameter);
  job->threadId = OsGetCurrentThreadId();
  while (!job->release && !(job->pollStop && ThreadShouldStop())) OsSleep(1);
  job->finished = true;
  return job->result;
}

void WaitForId(const Job& job) {
  while (job.threadId == 0) OsSleep(1);
}

// The thread's id vanishes from the process shortly after its function
// returned.
bool WaitUntilGone(u32 threadId) {
  for (int i = 0; i < 2000 && IsThreadRunning(threadId); ++i) OsSleep(1);
  return !IsThreadRunning(threadId);
}

class Thread : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_NE(ContextGet(), nullptr);
  }
};

TEST_F(Thread, RunsAndReportsItsExitCode) {
  Job job;
  job.result = 42;
  OsThread* thread = StartThread(RunJob, &job);
  ASSERT_NE(thread, nullptr);
  WaitForId(job);
  EXPECT_TRUE(IsThreadRunning(job.threadId));
  EXPECT_TRUE(IsThreadHandleRunning(thread));
  u32 code = 0;
  ASSERT_TRUE(OsThreadGetExitCode(thread, &code));
  EXPECT_EQ(code, kOsThreadStillActive);

  job.release = true;
  EXPECT_TRUE(WaitUntilGone(job.threadId));
  EXPECT_FALSE(IsThreadHandleRunning(thread));
  ASSERT_TRUE(OsThreadGetExitCode(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(ThreadWaitExit(thread, 0)) << "ended: the handle is closed";
}

// A thread that says it is done still has its last steps to run: a join
// returns only after them, and a handle closed while the thread runs
// leaves it to end on its own.
struct Tail {
  std::atomic<bool> said{false};
  std::atomic<bool> last{false};
};

u32 SayThenFinish(void* parameter) {
  auto* tail = static_cast<Tail*>(parameter);
  tail->said = true;
  OsSleep(100);
  tail->last = true;
  return 0;
}

TEST_F(Thread, AJoinWaitsForTheThreadsLastStep) {
  Tail tail;
  OsThread* thread = StartThread(SayThenFinish, &tail);
  ASSERT_NE(thread, nullptr);
  while (!tail.said) OsSleep(1);
  EXPECT_FALSE(ThreadJoin(thread, 10)) << "still in its tail";
  EXPECT_TRUE(ThreadJoin(thread, 5000));
  EXPECT_TRUE(tail.last);
  EXPECT_TRUE(ThreadJoin(thread, 0)) << "joined once, answered again";
  ThreadClose(thread);

  Job job;
  OsThread* running = StartThread(RunJob, &job);
  ASSERT_NE(running, nullptr);
  WaitForId(job);
  ThreadClose(running);
  job.release = true;
  EXPECT_TRUE(WaitUntilGone(job.threadId));
}

TEST_F(Thread, WaitExitGivesUpOnAThreadThatRuns) {
  Job job;
  OsThread* thread = StartThread(RunJob, &job);
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(ThreadWaitExit(thread, 400));
  EXPECT_TRUE(IsThreadHandleRunning(thread)) << "the handle stays open";
  job.release = true;
  EXPECT_TRUE(ThreadWaitExit(thread, 5000));
  EXPECT_TRUE(job.finished);
}

TEST_F(Thread, TerminateStopsAThreadThatPolls) {
  Job job;
  job.pollStop = true;
  job.result = 1;
  OsThread* thread = StartThread(RunJob, &job);
  ASSERT_NE(thread, nullptr);
  WaitForId(job);
  EXPECT_TRUE(ThreadTerminate(thread, 77));
  EXPECT_FALSE(IsThreadHandleRunning(thread));
  u32 code = 0;
  ASSERT_TRUE(OsThreadGetExitCode(thread, &code));
  EXPECT_EQ(code, 77u) << "the terminating exit code";
  ThreadClose(thread);
}

// The handle is closed long before the thread ends; the thread's last
// steps must not reach freed memory (the sanitizer build would tell).
TEST_F(Thread, OutlivesItsClosedHandle) {
  Job job;
  OsThread* thread = StartThread(RunJob, &job);
  ASSERT_NE(thread, nullptr);
  WaitForId(job);
  ThreadClose(thread);
  job.release = true;
  EXPECT_TRUE(WaitUntilGone(job.threadId));
  EXPECT_TRUE(job.finished);
}

TEST_F(Thread, RunningIdsAreThreadsOfThisProcess) {
  EXPECT_TRUE(IsThreadRunning(OsGetCurrentThreadId()));
  EXPECT_FALSE(IsThreadRunning(0));
  EXPECT_FALSE(IsThreadRunning(0x7FFFFFFF));
  EXPECT_FALSE(IsThreadRunning(static_cast<u32>(getppid()))) << "another process";
  EXPECT_FALSE(ThreadShouldStop()) << "not a thread of StartThread";
  EXPECT_FALSE(IsThreadHandleRunning(nullptr));
  EXPECT_FALSE(ThreadWaitExit(nullptr, 0));
  EXPECT_FALSE(ThreadTerminate(nullptr, 0));
  EXPECT_EQ(StartThread(nullptr, nullptr), nullptr);
}

TEST(ThreadWithoutContext, NothingStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Job job;
        job.release = true;
        _exit(ContextGet() == nullptr && StartThread(RunJob, &job) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

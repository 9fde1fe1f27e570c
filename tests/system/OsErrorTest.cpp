#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/ErrorName.h"
#include "system/OsError.h"

namespace {

class OsError : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ctx_ = ContextGet();
    ASSERT_NE(ctx_, nullptr);
  }
  ProcessContext* ctx_ = nullptr;
};

TEST_F(OsError, FormatErrorText) {
  struct Case {
    u32 code;
    const char* text;
  } const cases[] = {
      {0, "OK"},
      {5, "ERROR_ACCESS_DENIED (Access is denied.)"},
      {259, "ERROR_NO_MORE_ITEMS (No more data is available.)"},
      {0x80090020, "NTE_FAIL (An internal error occurred.)"},
      {0x80100001, "SCARD_F_INTERNAL_ERROR (An internal consistency check failed.)"},
      {0x80100069,
       "SCARD_W_REMOVED_CARD (The smart card has been removed, so that further communication is not "
       "possible.)"},
      {0x80FFFFFF, "CKR_CONNECTION_DEAD"},  // a name without a system message
      {0x8010001F, "0x8010001F"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    EXPECT_EQ(OsFormatErrorText(c.code, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, c.text) << std::hex << c.code;
    const char* ring = OsGetErrorText(c.code);
    ASSERT_NE(ring, nullptr);
    EXPECT_STREQ(ring, c.text);
    EXPECT_STREQ(OsGetErrorString(c.code), c.text);
  }
}

TEST_F(OsError, FormatErrorTextInSmallBuffers) {
  char buffer[64];
  // The name fits but its message does not: the name stands alone.
  OsFormatErrorText(5, buffer, 20);
  EXPECT_STREQ(buffer, "ERROR_ACCESS_DENIED");
  OsFormatErrorText(5, buffer, 19);
  EXPECT_STREQ(buffer, "");
  OsFormatErrorText(0, buffer, 2);
  EXPECT_STREQ(buffer, "");
  OsFormatErrorText(0, buffer, 3);
  EXPECT_STREQ(buffer, "OK");
  EXPECT_EQ(OsFormatErrorText(5, nullptr, 10), nullptr);
}

TEST_F(OsError, SystemMessage) {
  char buffer[128];
  EXPECT_TRUE(OsGetSystemMessage(5, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Access is denied.");
  EXPECT_TRUE(OsGetSystemMessage(0x8010002E, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Cannot find a smart card reader.");
  EXPECT_FALSE(OsGetSystemMessage(0x8010001F, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(OsGetSystemMessage(0x80FFFFFF, buffer, sizeof buffer));
  EXPECT_FALSE(OsGetSystemMessage(5, buffer, 5));
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(OsGetSystemMessage(5, nullptr, 100));
  EXPECT_FALSE(OsGetSystemMessage(5, buffer, 0));
}

// Every system code that has a name has a message, and the other way round.
TEST_F(OsError, EveryNamedSystemCodeHasAMessage) {
  struct Range {
    u32 first, last;
  } const ranges[] = {{1, 2000}, {0x80090000, 0x80090040}, {0x80100000, 0x80100080}};
  int named = 0;
  for (const Range& range : ranges) {
    for (u32 code = range.first; code <= range.last; ++code) {
      const char* name = HelperErrorName(code);
      ASSERT_NE(name, nullptr);
      bool hasName = std::strncmp(name, "0x", 2) != 0;
      char message[256];
      EXPECT_EQ(OsGetSystemMessage(code, message, sizeof message), hasName) << name;
      if (hasName) {
        ++named;
        EXPECT_EQ(message[std::strlen(message) - 1], '.') << name;
      }
    }
  }
  EXPECT_EQ(named, 12 + 24 + 41);
}

TEST_F(OsError, RingKeepsTheLastTenTexts) {
  std::vector<const char*> texts;
  for (int i = 0; i < 10; ++i) texts.push_back(OsGetErrorText(0x70000000u + i));
  ASSERT_NE(ctx_->errorRing, nullptr);
  std::set<const char*> held(ctx_->errorRing, ctx_->errorRing + kErrorTextRingSize);
  for (const char* text : texts) EXPECT_TRUE(held.count(text));
  EXPECT_STREQ(texts[0], "0x70000000");
  EXPECT_STREQ(texts[9], "0x70000009");

  // The eleventh call takes the first call's slot; that text is gone.
  u32 slot = ctx_->errorRingNext;
  EXPECT_EQ(ctx_->errorRing[slot], texts[0]);
  const char* eleventh = OsGetErrorText(0x7000000A);
  EXPECT_EQ(ctx_->errorRing[slot], eleventh);
  EXPECT_EQ(ctx_->errorRingNext, (slot + 1) % kErrorTextRingSize);
  held = std::set<const char*>(ctx_->errorRing, ctx_->errorRing + kErrorTextRingSize);
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(held.count(texts[i]));
  EXPECT_STREQ(texts[1], "0x70000001");
}

TEST_F(OsError, RingFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 4000;
  std::atomic<bool> go{false};
  std::atomic<int> nulls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        // A text may be passed by ten other threads' calls at once, so it is
        // not read here; the sanitizers watch the frees.
        if (!OsGetErrorText(i % 3 == 0 ? 5u : 0x60000000u + t)) ++nulls;
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(nulls.load(), 0);
  ASSERT_NE(ctx_->errorRing, nullptr);
  EXPECT_LT(ctx_->errorRingNext, kErrorTextRingSize);
  for (u32 i = 0; i < kErrorTextRingSize; ++i) {
    const char* text = ctx_->errorRing[i];
    ASSERT_NE(text, nullptr);
    std::string s = text;
    EXPECT_TRUE(s == "ERROR_ACCESS_DENIED (Access is denied.)" || s.rfind("0x6000000", 0) == 0) << s;
  }
  // Freeing the ring and starting a new one leaves nothing behind.
  OsShutdown();
  EXPECT_EQ(ctx_->errorRing, nullptr);
  EXPECT_EQ(ctx_->errorRingNext, 0u);
  EXPECT_STREQ(OsGetErrorText(0), "OK");
  OsShutdown();
  OsShutdown();
}

TEST_F(OsError, LastErrorIsPerThread) {
  OsSetLastError(0x8010000C);
  u32 seen = 1;
  u32 after = 0;
  std::thread([&] {
    seen = OsGetLastError();
    OsSetLastError(87);
    after = OsGetLastError();
  }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(after, 87u);
  EXPECT_EQ(OsGetLastError(), 0x8010000Cu);
  EXPECT_STREQ(OsGetLastErrorText(),
               "SCARD_E_NO_SMARTCARD (The operation requires a Smart Card, but no Smart Card is "
               "currently in the device.)");
  OsSetLastError(0);
  EXPECT_STREQ(OsGetLastErrorText(), "OK");
}

TEST_F(OsError, IdentifiersAndPlatformKind) {
  EXPECT_EQ(OsGetCurrentProcessId(), static_cast<u32>(getpid()));
  EXPECT_EQ(OsGetCurrentThreadId(), static_cast<u32>(gettid()));
  u32 other = 0;
  std::thread([&] { other = OsGetCurrentThreadId(); }).join();
  EXPECT_NE(other, OsGetCurrentThreadId());
  EXPECT_NE(other, 0u);
  // The id is kept per thread; a forked child's thread has its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(OsGetCurrentThreadId() == static_cast<u32>(gettid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child answered its parent's thread id";

  i32 kind = 0;
  EXPECT_TRUE(OsGetPlatformKind(&kind));
  EXPECT_EQ(kind, 6);
  EXPECT_EQ(ctx_->platformKind, 6);
  EXPECT_TRUE(OsGetPlatformKind(nullptr));
  OsSleep(0);
}

}  // namespace

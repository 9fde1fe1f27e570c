// Closing a session while other threads are inside calls on it: with the
// automatic logout at the last session, closing used to wait for the
// session under the core lock while the calls waited for the core.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "pkcs11/FunctionList.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

// Lets several threads call into a session while the main work closes it, and checks that the
// closing returns and the callers end with acceptable codes. The fixture initialises the library
// for each test and keeps the slot of its own token. Each test body runs under a watch that turns
// a hang into a failed program. Within a round the order matters: wait until callers are running,
// close, join them, and only then look at the results.
constexpr char kLabel[] = "Locks";
constexpr char kPin[] = "1357";

u8* Bytes(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }

class Pkcs11SessionLock : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    Write(MainPath(), "[PKCS11]\nSessionToken=0\nLogoutAtLastSession=1\n[TokenVSC]\nPinFailMode=0x00000A03\n");
    ClearPathCaches();
    ASSERT_NE(Ready(kLabel, 0x40, kPin), nullptr);
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 16;
    CK_SLOT_ID slots[16];
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    // Slot 0 counts as not found, both here and in the assertion after the loop.
    for (CK_ULONG i = 0; i < count && slot_ == 0; ++i) {
      CK_TOKEN_INFO info{};
      if (fl_->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
          std::memcmp(info.label, kLabel, std::strlen(kLabel)) == 0) {
        slot_ = slots[i];
      }
    }
    ASSERT_NE(slot_, 0u);
  }
  void TearDown() override {
    // The list is fetched late in SetUp, so the pointer is still null when an earlier step there
    // failed.
    if (fl_ != nullptr) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    SoftTokenFixture::TearDown();
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  CK_SLOT_ID slot_ = 0;
};

// Runs the work on its own thread; a deadlock ends the test program with a
// message instead of hanging the whole test run.
template <typename Work>
void WithinDeadlockWatch(Work work) {
  // The launch policy is needed: a deferred task would not start, and wait_for would report it as
  // not ready at once.
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: closing a session blocked against calls on it\n");
    // Returning is no way out, because the destructor of a future from std::async waits for its
    // thread. _Exit ends the process without running destructors.
    std::_Exit(2);
  }
  // Rethrows an exception that left the work, which would otherwise be lost.
  done.get();
}

TEST_F(Pkcs11SessionLock, ClosingAUsedSessionNeitherBlocksNorBreaksTheCalls) {
  WithinDeadlockWatch([&] {
    for (int round = 0; round < 40; ++round) {
      CK_SESSION_HANDLE session = 0;
      ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                CKR_OK);
      const CK_RV login = fl_->C_Login(session, CKU_USER, Bytes(kPin), 4);
      // Either answer means the user is logged in, which is the state the closing has to undo.
      ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
      std::atomic<bool> started{false};
      std::atomic<int> unexpected{0};
      std::vector<std::thread> callers;
      for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
          for (int call = 0; call < 100000; ++call) {
            CK_SESSION_INFO info{};
            u8 random[8];
            // Even calls draw random bytes and odd ones read the session info, so the closing
            // meets two different functions.
            const CK_RV rv = (call & 1) != 0 ? fl_->C_GetSessionInfo(session, &info)
                                             : fl_->C_GenerateRandom(session, random, sizeof random);
            started = true;
            // Both codes are the normal end for a caller whose session has gone. Any other error
            // is counted and reported after the join.
            if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED) return;
            if (rv != CKR_OK) ++unexpected;
          }
        });
      }
      while (!started) std::this_thread::yield();
      EXPECT_EQ(fl_->C_CloseSession(session), CKR_OK);
      for (std::thread& caller : callers) caller.join();
      EXPECT_EQ(unexpected.load(), 0);
      // The closed session was the last one: the token is logged out.
      CK_SESSION_HANDLE probe = 0;
      ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &probe), CKR_OK);
      CK_SESSION_INFO info{};
      ASSERT_EQ(fl_->C_GetSessionInfo(probe, &info), CKR_OK);
      // A read-only session would show the user state if the login had survived, so the public
      // state proves the logout.
      EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
      ASSERT_EQ(fl_->C_CloseSession(probe), CKR_OK);
    }
  });
}

TEST_F(Pkcs11SessionLock, ClosingEverySessionOfASlotWhileTheyAreInUse) {
  WithinDeadlockWatch([&] {
    for (int round = 0; round < 20; ++round) {
      std::vector<CK_SESSION_HANDLE> sessions(4);
      for (CK_SESSION_HANDLE& session : sessions) {
        ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
      }
      std::atomic<int> running{0};
      std::vector<std::thread> callers;
      for (CK_SESSION_HANDLE session : sessions) {
        // The handle is captured by value because the loop variable is gone once the iteration
        // ends, while the thread runs on.
        callers.emplace_back([&, session] {
          ++running;
          for (int call = 0; call < 100000; ++call) {
            u8 random[8];
            if (fl_->C_GenerateRandom(session, random, sizeof random) != CKR_OK) return;
          }
        });
      }
      while (running < 4) std::this_thread::yield();
      EXPECT_EQ(fl_->C_CloseAllSessions(slot_), CKR_OK);
      for (std::thread& caller : callers) caller.join();
      for (CK_SESSION_HANDLE session : sessions) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(fl_->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
      }
    }
  });
}

}  // namespace

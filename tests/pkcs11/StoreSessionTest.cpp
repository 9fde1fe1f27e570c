/*
 * Checks how the session store hands out handles, keeps sessions alive while calls are pending and
 * destroys them in the end. A session passes to the store on a successful add, and its destructor
 * bumps a fixture counter that the tests read after a step. A removed session normally goes when
 * its last access is given back, but a full store and the end of the store do not wait for that.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pkcs11/Session.h"
#include "pkcs11/StoreSession.h"
#include "tokens/Token.h"

namespace {

// Supplies the number a CountedSession opens with, so GetSlotId later tells slot 100 from slot
// 101.
class NumberedToken : public CToken {
 public:
  explicit NumberedToken(u32 number) : number_(number) {}
  u32 GetNumber() const override { return number_; }

 private:
  u32 number_;
};

// Counts its destruction so that tests see when the store let it go.
class CountedSession : public CSession {
 public:
  CountedSession(CToken* token, int* destroyed) : CSession(token), destroyed_(destroyed) {
    Open(token->GetNumber(), CKF_SERIAL_SESSION, nullptr);
  }
  ~CountedSession() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

class StoreSessionTest : public ::testing::Test {
 protected:
  // The returned session belongs to the test until AddSession succeeds.
  CSession* Make(NumberedToken& token) { return new CountedSession(&token, &destroyed_); }

  NumberedToken slot100_{100};
  NumberedToken slot101_{101};
  int destroyed_ = 0;
};

TEST_F(StoreSessionTest, AddGivesTheSessionItsHandle) {
  CStoreSession store;
  ASSERT_EQ(store.Initialize(1, 3), CKR_OK);
  for (u32 expected = 1; expected <= 3; ++expected) {
    CSession* session = Make(slot100_);
    u32 handle = 0;
    ASSERT_EQ(store.AddSession(session, &handle), CKR_OK);
    EXPECT_EQ(handle, expected);
    EXPECT_EQ(session->GetHandle(), expected);
  }
  CSession* extra = Make(slot100_);
  // A nonzero start value proves that the zero after the refusal was written by the store.
  u32 handle = 7;
  EXPECT_EQ(store.AddSession(extra, &handle), CKR_FUNCTION_FAILED);
  EXPECT_EQ(handle, 0u);
  // A refused session stays with the caller, who has to delete it.
  delete extra;
  EXPECT_EQ(store.AddSession(nullptr, &handle), CKR_FUNCTION_FAILED);
}

TEST_F(StoreSessionTest, AFullStorePurgesDeletedSessionsEvenWithPendingCalls) {
  CStoreSession store;
  ASSERT_EQ(store.Initialize(1, 2), CKR_OK);
  u32 first = 0;
  u32 second = 0;
  ASSERT_EQ(store.AddSession(Make(slot100_), &first), CKR_OK);
  ASSERT_EQ(store.AddSession(Make(slot100_), &second), CKR_OK);
  // A thread still inside a call on the first session when it is closed.
  ASSERT_NE(store.AcquireSession(first), nullptr);
  ASSERT_NE(store.AcquireSession(first), nullptr);
  // Remove gives back one of the two accesses itself; the other stays pending and keeps the
  // session alive.
  store.Remove(first);
  EXPECT_EQ(destroyed_, 0);
  u32 handle = 0;
  ASSERT_EQ(store.AddSession(Make(slot100_), &handle), CKR_OK);
  EXPECT_EQ(handle, first);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(StoreSessionTest, RemovingASlotsSessionsSparesTheOthersAndWaitsForCalls) {
  CStoreSession store;
  ASSERT_EQ(store.Initialize(1, 16), CKR_OK);
  std::vector<u32> handles;
  for (NumberedToken* token : {&slot100_, &slot101_, &slot100_, &slot101_, &slot100_}) {
    u32 handle = 0;
    ASSERT_EQ(store.AddSession(Make(*token), &handle), CKR_OK);
    handles.push_back(handle);
  }
  CSession* busy = store.AcquireSession(handles[0]);
  ASSERT_NE(busy, nullptr);
  // Slot 100 has handles 1, 3 and 5. This call gives back no access, so the acquired 1 waits while
  // 3 and 5 are destroyed.
  EXPECT_EQ(store.RemoveSlotSessions(100), CKR_OK);
  EXPECT_EQ(store.GetCount(), 2u);
  EXPECT_EQ(destroyed_, 2) << "the busy one lives until its call ends";
  EXPECT_EQ(busy->GetSlotId(), 100u);
  EXPECT_EQ(store.AcquireSession(handles[0]), nullptr);
  store.Release(handles[0]);
  EXPECT_EQ(destroyed_, 3);

  u32 walk = 0;
  CSession* session = nullptr;
  u32 seen = 0;
  while (store.NextSession(&walk, &session)) {
    EXPECT_EQ(session->GetSlotId(), 101u);
    ++seen;
  }
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(store.DumpDeletedSessions(), 0u);
}

TEST_F(StoreSessionTest, TheStoreDestroysItsSessionsAtTheEnd) {
  {
    CStoreSession store;
    u32 handle = 0;
    ASSERT_EQ(store.AddSession(Make(slot100_), &handle), CKR_OK);
    // This access is never released, yet the store's destructor destroys the session when the
    // inner scope ends.
    ASSERT_NE(store.AcquireSession(handle), nullptr);
  }
  EXPECT_EQ(destroyed_, 1);
}

}  // namespace

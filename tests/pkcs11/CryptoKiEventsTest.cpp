// Slot events of the core: raising and merging them, the event counter of
// C_HasNewEvent, blocked waiters and their wake-up by an event or by
// C_Finalize, the session callbacks of a removed slot, and token polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Context.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/FunctionList.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

constexpr char kLabel[] = "Events";
constexpr char kPin[] = "2468";

struct Notified {
  std::vector<CK_SESSION_HANDLE> sessions;
  std::vector<CK_NOTIFICATION> events;
};

CK_RV Record(CK_SESSION_HANDLE session, CK_NOTIFICATION event, void* application) {
  auto* notified = static_cast<Notified*>(application);
  notified->sessions.push_back(session);
  notified->events.push_back(event);
  return CKR_OK;
}

// A soft token with a slot, CryptoKi initialised through the internal list;
// "Events" of the soft tokens as given.
class EventFixture : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
  }
  void TearDown() override {
    if (initialised_) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    SoftTokenFixture::TearDown();
  }

  void Start(const char* events = "4") {
    Write(MainPath(), std::string("[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\nEvents=") +
                          events + "\n");
    ClearPathCaches();
    ASSERT_NE(Ready(kLabel, 0x40, kPin), nullptr);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    slot_ = slots[0];
  }

  CK_RV Poll(CK_SLOT_ID* slot) { return fl_->C_WaitForSlotEvent(CKF_DONT_BLOCK, slot, nullptr); }

  u32 Counter() const { return ctx_->pkcs11EventCounter; }

  CK_FUNCTION_LIST* fl_ = nullptr;
  CCryptoKi* core_ = CryptoKiGet();
  bool initialised_ = false;
  CK_SLOT_ID slot_ = 0;
};

using CryptoKiEvent = EventFixture;
using Pkcs11SlotEvent = EventFixture;

TEST_F(CryptoKiEvent, EventsOnOneSlotMergeAndUnknownSlotsAreDropped) {
  Start();
  const u32 before = Counter();
  core_->SignalSlotEvent(slot_, true);
  core_->SignalSlotEvent(slot_, true);
  EXPECT_EQ(Counter(), before + 2);
  EXPECT_EQ(core_->RaiseSlotEvent(77, true), CKR_OK);  // no such slot: dropped
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(Poll(&slot), CKR_OK);
  EXPECT_EQ(slot, slot_);
  EXPECT_EQ(Poll(&slot), CKR_NO_EVENT);
  EXPECT_EQ(slot, 0u);
}

TEST_F(CryptoKiEvent, CountsOnlyWhatTheSettingsSay) {
  Start();
  const u32 before = Counter();
  core_->SignalTokenChanged(CKR_FUNCTION_FAILED, slot_);   // a failed change
  core_->SignalTokenChanged(CKR_OK, kSessionTokenSlotId);  // the session token
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(Poll(&slot), CKR_NO_EVENT);
  core_->SignalTokenChanged(CKR_OK, slot_);  // without "FastEvent": flagged, not counted
  EXPECT_EQ(Counter(), before);
  EXPECT_EQ(Poll(&slot), CKR_OK);
  EXPECT_EQ(slot, slot_);
}

TEST_F(CryptoKiEvent, NothingBeforeInitialization) {
  EXPECT_EQ(core_->RaiseSlotEvent(100, true), CKR_CRYPTOKI_NOT_INITIALIZED);
  u32 slot = 5;
  EXPECT_EQ(core_->WaitForSlotEvent(0, &slot, false), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(core_->Reinitialize(0, false), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_SLOT_ID id = 0;
  EXPECT_EQ(fl_->C_WaitForSlotEvent(0, &id, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Pkcs11SlotEvent, HasNewEventAnswersOncePerChange) {
  Start();
  u32 counter = Counter();
  EXPECT_EQ(fl_->C_HasNewEvent(&counter), CKR_NO_EVENT);
  core_->SignalSlotEvent(slot_, true);
  // A caller that starts from 0 learns of the event and gets the counter.
  counter = 0;
  EXPECT_EQ(fl_->C_HasNewEvent(&counter), CKR_OK);
  EXPECT_EQ(counter, Counter());
  EXPECT_NE(counter, 0u);
  EXPECT_EQ(fl_->C_HasNewEvent(&counter), CKR_NO_EVENT);
  // Without "FastEvent" the pending event was taken by the question.
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(Poll(&slot), CKR_NO_EVENT);
}

TEST_F(Pkcs11SlotEvent, FastEventCountsAtOnceAndLeavesTheEventPending) {
  Start();
  ctx_->settings.pkcs11FastEvent = true;
  u32 counter = Counter();
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  ASSERT_EQ(fl_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = 1;
  char value[] = "value";
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, value, 5}};
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(fl_->C_CreateObject(session, templ, 3, &object), CKR_OK);
  EXPECT_GT(Counter(), counter);
  EXPECT_EQ(fl_->C_HasNewEvent(&counter), CKR_OK);
  EXPECT_EQ(fl_->C_HasNewEvent(&counter), CKR_NO_EVENT);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(Poll(&slot), CKR_OK);
  EXPECT_EQ(slot, slot_);
  EXPECT_EQ(fl_->C_CloseSession(session), CKR_OK);
}

TEST_F(Pkcs11SlotEvent, BlockedWaitersWakeOnAnEventFromAnotherThread) {
  Start();
  constexpr int kWaiters = 2;
  std::atomic<int> done{0};
  CK_RV results[kWaiters] = {};
  CK_SLOT_ID slots[kWaiters] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      results[i] = fl_->C_WaitForSlotEvent(0, &slots[i], nullptr);
      ++done;
    });
  }
  // Give the waiters a moment to block; the outcome is the same if they
  // find the event already pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done.load(), 0);
  core_->SignalSlotEvent(slot_, true);
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kWaiters; ++i) {
    // A waiter that arrived after another had taken the event finds none.
    if (results[i] == CKR_OK) {
      EXPECT_EQ(slots[i], slot_);
    } else {
      EXPECT_EQ(results[i], CKR_NO_EVENT);
    }
  }
  EXPECT_TRUE(results[0] == CKR_OK || results[1] == CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(Poll(&slot), CKR_NO_EVENT);
}

TEST_F(Pkcs11SlotEvent, FinalizeWakesABlockedWaiter) {
  Start();
  CK_RV result = CKR_OK;
  CK_SLOT_ID slot = 7;
  std::thread waiter([&] { result = fl_->C_WaitForSlotEvent(0, &slot, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
  initialised_ = false;
  waiter.join();
  EXPECT_EQ(result, CKR_CRYPTOKI_NOT_INITIALIZED);
  // A new run waits and answers as before.
  ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
  initialised_ = true;
  EXPECT_EQ(Poll(&slot), CKR_NO_EVENT);
  core_->SignalSlotEvent(slot_, true);
  EXPECT_EQ(fl_->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, slot_);
}

TEST_F(Pkcs11SlotEvent, RemovedSlotSurrendersEachSessionOnceAndReportsOneEvent) {
  Start();
  Notified notified;
  CK_SESSION_HANDLE first = 0;
  CK_SESSION_HANDLE second = 0;
  CK_SESSION_HANDLE silent = 0;
  ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION, &notified, Record, &first), CKR_OK);
  ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION, &notified, Record, &second), CKR_OK);
  ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &silent), CKR_OK);
  // A session closed by its application is not notified later.
  CK_SESSION_HANDLE closed = 0;
  ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION, &notified, Record, &closed), CKR_OK);
  ASSERT_EQ(fl_->C_CloseSession(closed), CKR_OK);

  ASSERT_EQ(fl_->C_SetVariable("vemox-deletetoken", kLabel), CKR_OK);
  ASSERT_EQ(fl_->C_Reinitialize(0), CKR_OK);

  EXPECT_EQ(notified.sessions, (std::vector<CK_SESSION_HANDLE>{first, second}));
  EXPECT_EQ(notified.events, (std::vector<CK_NOTIFICATION>{CKN_SURRENDER, CKN_SURRENDER}));
  CK_SESSION_INFO info{};
  for (CK_SESSION_HANDLE handle : {first, second, silent}) {
    EXPECT_EQ(fl_->C_GetSessionInfo(handle, &info), CKR_SESSION_HANDLE_INVALID);
  }
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(Poll(&slot), CKR_OK);
  EXPECT_EQ(slot, slot_);
  EXPECT_EQ(Poll(&slot), CKR_NO_EVENT);
  EXPECT_EQ(notified.sessions.size(), 2u);
}

TEST_F(Pkcs11SlotEvent, ReinitializeOfOneSlotReportsThatSlot) {
  Start();
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  ASSERT_EQ(fl_->C_Reinitialize(slot_), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(Poll(&slot), CKR_OK);
  EXPECT_EQ(slot, slot_);
  EXPECT_EQ(Poll(&slot), CKR_NO_EVENT);
  // The token reloaded in place; its slot and sessions stay.
  CK_SESSION_INFO info{};
  EXPECT_EQ(fl_->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(fl_->C_CloseSession(session), CKR_OK);
}

// A soft token stored behind CryptoKi's back gets a slot only where its
// "Events" bits ask for polling at that call.
TEST_F(Pkcs11SlotEvent, PollingFollowsTheEventsBits) {
  struct Case {
    const char* events;
    bool atWait;  // seen by a non-blocking C_WaitForSlotEvent
    bool atList;  // seen by C_GetSlotList
  };
  // Bit 2 is the supervisor's detection pass; without a supervisor the
  // callers' polls stand in for it.
  const Case cases[] = {{"0", false, false}, {"4", true, true}, {"1", true, true}, {"2", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    Start(c.events);
    ASSERT_TRUE(Create("Outside", 0x40));
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(Poll(&slot) == CKR_OK, c.atWait);
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    EXPECT_EQ(count == 2, c.atList);
    ASSERT_TRUE(VscRemoveToken("Outside"));
    EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    initialised_ = false;
  }
}

}  // namespace

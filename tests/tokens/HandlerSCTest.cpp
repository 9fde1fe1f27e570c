// The smart-card handler's reader, card and profile side: which profile and
// PIN serve a slot, the slot description, card-status polling and the
// reaction to a card that another process changed.
#include <atomic>
#include <future>
#include <thread>

#include "core/Context.h"
#include "tokens/HandlerTestSupport.h"

namespace {

using namespace handler_test;

// Runs the handler against a scripted reader, scripted profiles and a counting cache. A test
// queues profiles with AddProfile, then calls Open, which normally runs card detection too;
// Open(false) leaves that to the test. After that it changes the reader or script state and checks
// return codes, trace lines and counters such as script.made, which grows with each detection.
// Slot(r) is the r-th of the three slots at the reader's position, counted from 1, so position 2
// owns slots 7, 8 and 9. Handler, reader and scripts are shared state, so loops over cases that
// need a new card call Restart first.
class HandlerSCTest : public HandlerTest {};

// Profiles take slots in the order they were added, one slot per PIN. With pinCounts {1, 2}, slot
// 1 goes to profile 0 with kind 1, and slots 2 and 3 go to profile 1 with kinds 1 and 2. A slot
// left over has profile -1 and kind 0.
struct MappingCase {
  const char* name;
  std::vector<u32> pinCounts;
  // For relative slots 1, 2, 3: the profile index (-1 none) and PIN kind.
  int profile[3];
  u8 kind[3];
};

TEST_F(HandlerSCTest, SlotsTakeTheirProfileAndPinInOrder) {
  const MappingCase cases[] = {
      {"one profile, two PINs", {2}, {0, 0, -1}, {1, 2, 0}},
      {"two profiles, one PIN each", {1, 1}, {0, 1, -1}, {1, 1, 0}},
      {"one PIN, then two", {1, 2}, {0, 1, 1}, {1, 1, 2}},
  };
  position_ = 4;
  for (const MappingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    for (u32 count : c.pinCounts) AddProfile(count);
    Open();
    // Serves as the reference for the comparison below, which can tell the first profile from a
    // later one but not later ones from each other.
    CProfile* first = handler_->GetProfile(Slot(1), nullptr);
    ASSERT_NE(first, nullptr);
    for (u32 r = 1; r <= 3; ++r) {
      CStoreObject* store = nullptr;
      CProfile* profile = handler_->GetProfile(Slot(r), &store);
      EXPECT_EQ(handler_->GetPinReference(Slot(r), true), c.kind[r - 1]) << "slot " << Slot(r);
      EXPECT_EQ(handler_->IsPresent(Slot(r)), c.profile[r - 1] >= 0) << "slot " << Slot(r);
      if (c.profile[r - 1] < 0) {
        EXPECT_EQ(profile, nullptr);
        continue;
      }
      ASSERT_NE(profile, nullptr);
      // The store handed out through the second argument must belong to the same profile that is
      // returned.
      EXPECT_EQ(store, profile->GetObjectStore());
      EXPECT_EQ(profile == first, c.profile[r - 1] == 0) << "slot " << Slot(r);
    }
  }
  // Slot 0 belongs to no position, because numbering starts at 1, so it has no PIN kind.
  EXPECT_EQ(handler_->GetPinReference(0, true), 0);
}

// With true as the second argument, GetPinReference follows the current login and gives the
// officer kind; with false it keeps giving the slot's own PIN, here kind 2. The script's last
// verified kind shows that the officer PIN was the one presented to the card.
TEST_F(HandlerSCTest, AnSoLoginTurnsTheSlotKindIntoTheOfficers) {
  AddProfile(2);
  Open();
  CBuffer pin = Pin("87654321");
  ASSERT_EQ(handler_->Login(Slot(2), CKU_SO, pin), CKR_OK);
  EXPECT_EQ(handler_->GetPinReference(Slot(2), true), kPinKindOfficer);
  EXPECT_EQ(handler_->GetPinReference(Slot(2), false), 2);
  EXPECT_EQ(Script(0).verifiedKinds.back(), kPinKindOfficer);
}

// The guard is a bit mask, and its bit number is added to the profile's first slot. The first
// profile starts at slot 7, so guard 4 (bit 2) gives 9; the second starts at 9, so guard 2 (bit 1)
// gives 10. The sum is not limited to the position's own slots. Guard 0x80 gives the profile's
// first slot and guard 0 gives slot 0.
TEST_F(HandlerSCTest, UpdateSlotNamesTheGuardingPinsOwnSlot) {
  AddProfile(2);
  AddProfile(1);
  position_ = 2;  // slots 7, 8, 9
  Open();
  CProfile* first = handler_->GetProfile(Slot(1), nullptr);
  CProfile* second = handler_->GetProfile(Slot(3), nullptr);
  ASSERT_NE(first, second);
  int other = 0;
  // An address that matches neither profile makes UpdateSlot count from the position's first slot,
  // 7. It may only be compared, since no CProfile lives there.
  CProfile* stranger = reinterpret_cast<CProfile*>(&other);  // compared, never called
  struct Case {
    CProfile* profile;
    u8 guard;
    u32 slot;
  } const cases[] = {
      {first, 0, 0},     {first, 1, 7},    {first, 2, 8},    {first, 4, 9},
      {first, 8, 10},    {first, 0x80, 7}, {second, 1, 9},   {second, 2, 10},
      {second, 0x80, 9}, {second, 0, 0},   {stranger, 1, 7}, {stranger, 0x80, 7},
  };
  for (const Case& c : cases) {
    // Any slot of the position gives the same answer.
    EXPECT_EQ(handler_->UpdateSlot(Slot(1), c.profile, c.guard), c.slot) << "guard " << int(c.guard);
    EXPECT_EQ(handler_->UpdateSlot(Slot(3), c.profile, c.guard), c.slot) << "guard " << int(c.guard);
  }
}

// No profile is queued, so detection still succeeds with the base profile, which serves the first
// slot and leaves the second empty.
TEST_F(HandlerSCTest, DetectionWithoutAProfileFallsBackToTheBaseProfile) {
  Open();
  EXPECT_EQ(TraceLines::Count("HandlerSC - No matchning profile found, using base class"), 1u);
  EXPECT_EQ(TraceLines::Count("HandlerSC - New card detected"), 1u);
  EXPECT_NE(handler_->GetProfile(Slot(1), nullptr), nullptr);
  EXPECT_EQ(handler_->GetProfile(Slot(2), nullptr), nullptr);
}

TEST_F(HandlerSCTest, DetectionWithoutACardLeavesEverySlotAbsent) {
  AddProfile(1);
  // Detection is held back so that the card can be taken away before the explicit Detect call.
  Open(false);
  reader_->present = false;
  EXPECT_EQ(Detect(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(TraceLines::Count("HandlerSC - Card not present"), 1u);
  for (u32 r = 1; r <= 3; ++r) EXPECT_FALSE(handler_->IsPresent(Slot(r)));
  // Operations that need the card say so.
  u32 count = 0;
  EXPECT_EQ(handler_->GetMechanismList(Slot(1), nullptr, &count), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(TraceLines::Count("HandlerSC - Detect failed"), 1u);
}

// A name that fits in 64 characters stays as it is, without a position. A longer one is cut and
// gets a blank and the two-digit position, which is (slot - 1) / 3: slot 13 gives 04 and slot 88
// gives 29. The cut at 61 leaves exactly the three characters that this suffix needs.
TEST_F(HandlerSCTest, SlotDescriptionsFitTheFieldWithThePosition) {
  const std::string a38(38, 'A');
  struct Case {
    std::string name;
    u32 slot;
    std::string expected;
  } const cases[] = {
      // '(' at index 40, position 4: the name before it, blanks dropped.
      {a38 + "  (" + std::string(39, 'B'), 13, a38 + " 04"},
      // Neither a bracket after 16 nor a blank after 32: cut at 61.
      {std::string(80, 'X'), 13, std::string(61, 'X') + " 04"},
      // A blank after index 32 is the cut.
      {std::string(35, 'C') + " " + std::string(40, 'D'), 88, std::string(35, 'C') + " 29"},
      {std::string(64, 'E'), 13, std::string(64, 'E')},
      {"Short Reader 0", 1, "Short Reader 0"},
  };
  Open(false);
  for (const Case& c : cases) {
    reader_->SetName(c.name);
    // The extra byte past the 64-character field must keep its '#', which shows that the text is
    // padded with blanks and gets no terminating zero.
    char out[65];
    std::memset(out, '#', sizeof out);
    handler_->FormatSlotDescription(c.slot, out, 64);
    EXPECT_EQ(out[64], '#') << c.name;
    std::string expected = c.expected;
    expected.resize(64, ' ');
    EXPECT_EQ(std::string(out, 64), expected) << c.name;
  }
}

TEST_F(HandlerSCTest, SlotInfoShowsPresenceReaderAndOrigin) {
  AddProfile(1);
  Open();
  reader_->SetName("Test Reader 00");
  CK_SLOT_INFO info;
  ASSERT_EQ(handler_->GetSlotInfo(Slot(1), &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT | 0x80000000u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 11), "Test Vendor");
  EXPECT_EQ(info.manufacturerID[31], ' ');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 15), "Test Reader 00 ");
  ASSERT_EQ(handler_->GetSlotInfo(Slot(2), &info), CKR_OK);
  // Slot 2 has no PIN behind it, so it reports no token although a card is in the reader.
  EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_EQ(handler_->GetSlotInfo(Slot(1), nullptr), CKR_ARGUMENTS_BAD);
}

// Without polling, the answer comes from the last detection, so slot 1 still counts as present
// after the card has gone. The unchanged query and command counts prove that the reader was not
// asked.
TEST_F(HandlerSCTest, CheckCardWithoutPollNeverTouchesTheReader) {
  AddProfile(1);
  Open();
  const int queries = reader_->presenceQueries;
  reader_->present = false;
  EXPECT_TRUE(handler_->CheckCard(Slot(1), false));
  EXPECT_FALSE(handler_->CheckCard(Slot(2), false));
  EXPECT_EQ(reader_->presenceQueries, queries);
  EXPECT_EQ(reader_->commands, 0);
}

TEST_F(HandlerSCTest, PolledRemovalAndInsertionCountAndRedetect) {
  AddProfile(1);
  Open();
  CBuffer pin = Pin("1234");
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  ASSERT_NE(CachedPin(), nullptr);
  ProcessContext* ctx = ContextGet();
  // The counter is compared relative to this value, because Open and Login may already have moved
  // it.
  const u32 events = ctx->pkcs11EventCounter;

  reader_->present = false;
  // Noticing the removal drops the profile, the login and the cached PIN and resets the cache
  // once. The event counter moves once per change, not once per poll, so the second poll below
  // leaves it alone.
  EXPECT_FALSE(handler_->CheckCard(Slot(1), true));
  EXPECT_EQ(TraceLines::Count("HandlerSC - Card removed"), 1u);
  EXPECT_EQ(ctx->pkcs11EventCounter, events + 1);
  EXPECT_EQ(handler_->GetProfile(Slot(1), nullptr), nullptr);
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));
  EXPECT_EQ(CachedPin(), nullptr);
  EXPECT_EQ(cache_->resets, 1);
  // Still gone: nothing more to tell.
  EXPECT_FALSE(handler_->CheckCard(Slot(1), true));
  EXPECT_EQ(ctx->pkcs11EventCounter, events + 1);

  reader_->present = true;
  EXPECT_TRUE(handler_->CheckCard(Slot(1), true));
  EXPECT_EQ(TraceLines::Count("HandlerSC - Card inserted"), 1u);
  EXPECT_EQ(ctx->pkcs11EventCounter, events + 2);
  // The insertion builds the profile a second time; the first was made by Open.
  EXPECT_EQ(Script(0).made, 2);
  EXPECT_NE(handler_->GetProfile(Slot(1), nullptr), nullptr);
  // A slot without a PIN stays absent and quiet.
  EXPECT_FALSE(handler_->CheckCard(Slot(2), true));
  EXPECT_EQ(ctx->pkcs11EventCounter, events + 2);
  EXPECT_TRUE(handler_->NeedsCardCheck(Slot(1), false));
  EXPECT_FALSE(handler_->NeedsCardCheck(Slot(1), true));
}

// In both modes the changed card is detected again, so made reaches 2. Mode 0x83 then logs the
// slot off and fails the call before the PIN change reaches the profile; mode 0x01 keeps the login
// and lets the change go through.
TEST_F(HandlerSCTest, ACardChangedElsewhereIsHandledByValidateUpdateCounter) {
  struct Case {
    u32 mode;
    CK_RV result;
    bool stillLoggedIn;
    const char* allow;
  } const cases[] = {
      {0x83, CKR_FUNCTION_FAILED, false, "FALSE"},
      {0x01, CKR_OK, true, "TRUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Restart();
    ProfileScript& script = AddProfile(1);
    Open();
    CBuffer pin = Pin("1234");
    CBuffer next = Pin("5678");
    ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
    // Set after the login, so that SetPin is the first call to meet both this mode and the changed
    // card.
    HandlerGetSettings().validateUpdateCounter = c.mode;
    script.cardUpdated = true;
    EXPECT_EQ(handler_->SetPin(Slot(1), CKU_USER, pin, next), c.result);
    EXPECT_EQ(script.made, 2);  // detected again
    EXPECT_EQ(script.changes, c.result == CKR_OK ? 1 : 0);
    EXPECT_EQ(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr), c.stillLoggedIn);
    EXPECT_EQ(
        TraceLines::Count(std::string("HandlerSC - Updated externally (allow continue ") + c.allow + ")"),
        1u);
    EXPECT_EQ(TraceLines::Count("HandlerSC - Auto logoff (slot 1)"), c.stillLoggedIn ? 0u : 1u);
  }
}

// Three ways to skip are tried in turn: the mode left as the fixture sets it,
// externCardCacheUpdate switched on, and a card that reports no change. The profile count staying
// at 1 shows that none of them led to a new detection.
TEST_F(HandlerSCTest, AnUnchangedCardOrModeZeroSkipTheCheck) {
  ProfileScript& script = AddProfile(1);
  Open();
  script.cardUpdated = true;
  // CheckExternalUpdate is called directly here, so the test itself enters the handler first and
  // must pair that with Leave.
  ASSERT_TRUE(handler_->Enter());
  EXPECT_EQ(handler_->CheckExternalUpdate(Slot(1)), CKR_OK);
  HandlerGetSettings().validateUpdateCounter = 0x83;
  HandlerGetSettings().externCardCacheUpdate = true;
  EXPECT_EQ(handler_->CheckExternalUpdate(Slot(1)), CKR_OK);
  HandlerGetSettings().externCardCacheUpdate = false;
  script.cardUpdated = false;
  EXPECT_EQ(handler_->CheckExternalUpdate(Slot(1)), CKR_OK);
  handler_->Leave(0, kLeavePlain);
  EXPECT_EQ(script.made, 1);
}

// The refusal code depends on the call: Login reports a missing token, while the other calls that
// return a CK_RV fail with CKR_FUNCTION_FAILED. SetTimeout is the exception and still succeeds.
TEST_F(HandlerSCTest, AShutDownHandlerRefusesEveryEntry) {
  AddProfile(1);
  Open();
  handler_->Shutdown();
  CBuffer pin = Pin("1234");
  u32 count = 0;
  CK_SLOT_INFO info;
  EXPECT_FALSE(handler_->Enter());
  EXPECT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(handler_->GetMechanismList(Slot(1), nullptr, &count), CKR_FUNCTION_FAILED);
  EXPECT_EQ(handler_->GetSlotInfo(Slot(1), &info), CKR_FUNCTION_FAILED);
  EXPECT_EQ(handler_->InitToken(Slot(1), pin, "x"), CKR_FUNCTION_FAILED);
  EXPECT_FALSE(handler_->HasCapability(Slot(1), 1));
  EXPECT_EQ(handler_->GetProfile(Slot(1), nullptr), nullptr);
  EXPECT_FALSE(handler_->CheckCard(Slot(1), true));
  EXPECT_EQ(handler_->SetTimeout(0), CKR_OK);
}

TEST_F(HandlerSCTest, ForwardedQueriesReachTheProfile) {
  AddProfile(2);
  Open();
  EXPECT_EQ(handler_->GetDeviceError(Slot(2)), 0x102u);
  CBuffer identity;
  EXPECT_EQ(handler_->GetIdentity(Slot(1), identity), CKR_OK);
  EXPECT_TRUE(identity.IsEqualBytes("SN-0001", 7));
  EXPECT_EQ(handler_->GetIdentity(Slot(3), identity), CKR_TOKEN_NOT_PRESENT);
  u32 value = 0;
  EXPECT_FALSE(handler_->GetSetting(Slot(1), "SmartCard", "Any", &value));
  EXPECT_FALSE(handler_->GetSetting(Slot(1), nullptr, "Any", &value));
}

// Only the slot of the profile's first PIN starts a new detection; slot 2 returns CKR_OK without
// doing anything. Passing the PIN to IsLoggedIn afterwards checks that the login survived together
// with its PIN.
TEST_F(HandlerSCTest, ReinitializeDetectsAgainKeepingTheLogins) {
  ProfileScript& script = AddProfile(2);
  Open();
  CBuffer pin = Pin("1234");
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  EXPECT_EQ(handler_->Reinitialize(Slot(2)), CKR_OK);  // not the first PIN: nothing
  EXPECT_EQ(script.made, 1);
  EXPECT_EQ(handler_->Reinitialize(Slot(1)), CKR_OK);
  EXPECT_EQ(script.made, 2);
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, &pin));
  handler_->ReloadProfile(Slot(1));
  EXPECT_EQ(script.reloads, 1);
}

TEST_F(HandlerSCTest, AStaticReaderIsDetectedAtOnceAndNeverPolled) {
  ProfileScript& script = AddProfile(1);
  // Detection is not requested, yet the profile has been made by the time Open returns, because
  // the reader is opened as static.
  Open(false, true);
  EXPECT_EQ(script.made, 1);
  EXPECT_TRUE(handler_->IsPresent(Slot(1)));
  const int queries = reader_->presenceQueries;
  reader_->present = false;
  EXPECT_TRUE(handler_->CheckCard(Slot(1), true));
  EXPECT_FALSE(handler_->NeedsCardCheck(Slot(1), false));
  EXPECT_EQ(reader_->presenceQueries, queries);
}

// A pin-pad wait on one reader must not hold up the supervisor, so card
// work never waits for the supervisor's lock.
TEST_F(HandlerSCTest, CardWorkNeverWaitsForTheSupervisorsLock) {
  AddProfile(1);
  std::recursive_mutex outer;
  Open(true, false, &outer);
  std::promise<void> locked;
  std::promise<void> done;
  std::atomic<bool> gaveUp{false};
  // The lock must be held by another thread, since a recursive mutex would let the test's own
  // thread take it again and hide the wait.
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> guard(outer);
    locked.set_value();
    // The time limit turns a wait into a test failure instead of a deadlock. If card work did
    // block on the lock, the holder would give up after 5 seconds and set gaveUp before releasing
    // it, so the check below would see it.
    if (done.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) gaveUp = true;
  });
  // Card work may start only once the lock is really held, or the test could pass without any
  // contention.
  locked.get_future().wait();
  CBuffer pin = Pin("1234");
  EXPECT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  EXPECT_TRUE(handler_->CheckCard(Slot(1), true));
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, &pin));
  EXPECT_FALSE(gaveUp.load());
  // Must come before join, or the holder would sit out its full 5 seconds.
  done.set_value();
  holder.join();
}

TEST_F(HandlerSCTest, OpenReaderRefusesNothingToOpen) {
  // A bare handler is enough here, because null arguments are rejected before a reader is opened.
  CHandlerSC handler;
  EXPECT_EQ(handler.OpenReader(nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(handler.OpenReaderByName(nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(handler.IsExternal());
  EXPECT_FALSE(handler.IsReaderOpen());
}

}  // namespace

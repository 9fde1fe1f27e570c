// The smart-card handler's login state: what counts as logged in, the PIN
// entry other processes share through the cache service, and the PIN
// operations that log a slot out when the card rejects its PIN.
#include "tokens/HandlerTestSupport.h"

namespace {

using namespace handler_test;

class HandlerSCLoginTest : public HandlerTest {};

TEST_F(HandlerSCLoginTest, AnSoLoginAnswersByUserType) {
  AddProfile(1);
  Open();
  CBuffer pin = Pin("87654321");
  ASSERT_EQ(handler_->Login(Slot(1), CKU_SO, pin), CKR_OK);
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_SO, nullptr));
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr));
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), CKU_CONTEXT_SPECIFIC, nullptr));
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), 7, nullptr));
  u32 type = kHandlerAnyUser;
  EXPECT_EQ(handler_->GetLoginPinKind(Slot(1), &type), kPinKindOfficer);
  EXPECT_EQ(type, CKU_SO);
  // The officer's PIN is never shared with other processes.
  EXPECT_EQ(cache_->stores, 0);
}

TEST_F(HandlerSCLoginTest, AGivenPinMustMatchTheLogin) {
  AddProfile(1);
  Open();
  CBuffer pin = Pin("1234");
  CBuffer wrong = Pin("9999");
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, &pin));
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr));
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), CKU_USER, &wrong));
  EXPECT_EQ(TraceLines::Count("HandlerSC - Auto logoff (bad pin)"), 1u);
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));
  EXPECT_EQ(CachedPin(), nullptr);
}

TEST_F(HandlerSCLoginTest, TheMainSlotsLoginIsSharedAndItsEntryGoesWithIt) {
  AddProfile(2);
  Open();
  CBuffer pin = Pin("1234");
  CBuffer second = Pin("4321");
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  ASSERT_NE(CachedPin(), nullptr);
  EXPECT_EQ(*CachedPin(), "1234");
  ASSERT_EQ(handler_->Login(Slot(2), CKU_USER, second), CKR_OK);
  EXPECT_EQ(*CachedPin(), "1234");  // only the main slot's PIN is shared
  EXPECT_EQ(cache_->stores, 1);
  CBuffer cached;
  EXPECT_EQ(handler_->GetCachedPin(Slot(2), CKU_USER, cached), CKR_OK);
  EXPECT_TRUE(cached.IsEqualBytes("4321", 4));
  EXPECT_EQ(handler_->GetCachedPin(Slot(3), CKU_USER, cached), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(handler_->GetCachedPin(Slot(1), 9, cached), CKR_TOKEN_NOT_PRESENT);

  ASSERT_EQ(handler_->Logout(Slot(2), false), CKR_OK);
  EXPECT_NE(CachedPin(), nullptr);
  ASSERT_EQ(handler_->Logout(Slot(1), false), CKR_OK);
  EXPECT_EQ(CachedPin(), nullptr);
  EXPECT_EQ(TraceLines::Count("HandlerSC - Slot 1 logged out"), 1u);
  EXPECT_EQ(handler_->Logout(Slot(3), false), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(HandlerSCLoginTest, AMissingCacheEntryMeansAnotherProcessLoggedOut) {
  AddProfile(1);
  Open();
  CBuffer pin = Pin("1234");
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  // A failed read of the service changes nothing.
  cache_->available = false;
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr));
  cache_->available = true;
  cache_->entries.clear();
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr));
  EXPECT_EQ(TraceLines::Count(
                "HandlerSC - PIN missing in cache (assume logout from another process and clear PIN)"),
            1u);
}

struct CacheCase {
  const char* name;
  std::string identity;
  std::string entry;
  std::vector<std::string> cardAccepts;
  bool loggedIn;
  int verifies;
  bool entryKept;
};

TEST_F(HandlerSCLoginTest, APinFromTheCacheCountsOnlyOnceTheCardTookIt) {
  const CacheCase cases[] = {
      {"accepted", "SN-0001", "1234", {"1234"}, true, 1, true},
      {"refused", "SN-0001", "9999", {"1234"}, false, 1, false},
      {"identity 0", "0", "1234", {"1234"}, false, 0, true},
      {"no identity", "", "1234", {"1234"}, false, 0, true},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    ProfileScript& script = AddProfile(1);
    script.identity = c.identity;
    script.goodPins = c.cardAccepts;
    Open();
    cache_->entries[HandlerCache::Key(c.identity.c_str(), kCacheKindUserPin)] = c.entry;
    EXPECT_EQ(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr), c.loggedIn);
    ASSERT_EQ(script.verifies, c.verifies);
    if (c.verifies) {
      EXPECT_EQ(script.verified.back(), c.entry);
    }
    EXPECT_EQ(cache_->entries.size() == 1, c.entryKept);
    // Asking again presents nothing more.
    EXPECT_EQ(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr), c.loggedIn);
    EXPECT_EQ(script.verifies, c.verifies);
  }
}

TEST_F(HandlerSCLoginTest, ARefusedPinIsNotPresentedAgainEvenWhenItsEntryStays) {
  ProfileScript& script = AddProfile(1);
  script.goodPins = {"1234"};
  Open();
  cache_->failRemove = true;
  cache_->entries[HandlerCache::Key("SN-0001", kCacheKindUserPin)] = "9999";
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr));
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr));
  EXPECT_EQ(script.verifies, 1);
  // A new value is tried.
  cache_->entries[HandlerCache::Key("SN-0001", kCacheKindUserPin)] = "1234";
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr));
  EXPECT_EQ(script.verifies, 2);
}

TEST_F(HandlerSCLoginTest, AnotherReadersLoginCountsOnceTheCardTookIt) {
  ProfileScript& script = AddProfile(1);
  script.goodPins = {"1234"};
  Open();
  CBuffer wrong = Pin("9999");
  CBuffer pin = Pin("1234");
  CBuffer none;
  EXPECT_EQ(handler_->ApplyForeignLogin(Slot(1), wrong), CKR_PIN_INCORRECT);
  EXPECT_EQ(handler_->ApplyForeignLogin(Slot(1), wrong), CKR_PIN_INCORRECT);
  EXPECT_EQ(script.verifies, 1);
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));

  EXPECT_EQ(handler_->ApplyForeignLogin(Slot(1), pin), CKR_OK);
  EXPECT_EQ(script.verifies, 2);
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, &pin));
  ASSERT_NE(CachedPin(), nullptr);
  EXPECT_EQ(*CachedPin(), "1234");
  // The same login again needs no card.
  EXPECT_EQ(handler_->ApplyForeignLogin(Slot(1), pin), CKR_OK);
  EXPECT_EQ(script.verifies, 2);

  EXPECT_EQ(handler_->ApplyForeignLogin(Slot(1), none), CKR_OK);
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));
}

TEST_F(HandlerSCLoginTest, CardsWithoutAnIdentityTakeNoForeignLogin) {
  for (const char* identity : {"0", ""}) {
    SCOPED_TRACE(identity);
    Restart();
    ProfileScript& script = AddProfile(1);
    script.identity = identity;
    Open();
    CBuffer pin = Pin("1234");
    CBuffer id;
    EXPECT_EQ(handler_->GetTokenIdentity(Slot(1), id), CKR_OK);
    EXPECT_EQ(id.GetLength(), 0u);
    EXPECT_EQ(handler_->ApplyForeignLogin(Slot(1), pin), CKR_FUNCTION_FAILED);
    EXPECT_EQ(script.verifies, 0);
    EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));
    // Its own login is not shared either.
    ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
    EXPECT_EQ(cache_->stores, 0);
  }
}

TEST_F(HandlerSCLoginTest, APinPadLoginStoresNothingInTheCache) {
  ProfileScript& script = AddProfile(1);
  script.pinPad = true;
  Open();
  CBuffer empty;
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, empty), CKR_OK);
  EXPECT_EQ(cache_->stores, 0);
  EXPECT_EQ(CachedPin(), nullptr);
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, nullptr));
  EXPECT_EQ(script.verifies, 1);
}

TEST_F(HandlerSCLoginTest, OnlyUserPinsCanBeUnlocked) {
  ProfileScript& script = AddProfile(2);
  Open();
  CBuffer so = Pin("87654321");
  CBuffer puk = Pin("11111111");
  CBuffer next = Pin("2468");
  ASSERT_EQ(handler_->Login(Slot(2), CKU_SO, so), CKR_OK);
  EXPECT_EQ(handler_->UnlockPin(Slot(2), puk, next), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("HandlerSC - Only user pin may be unlocked"), 1u);
  EXPECT_EQ(script.unlocks, 0);

  EXPECT_EQ(handler_->UnlockPin(Slot(1), puk, next), CKR_OK);
  EXPECT_EQ(script.unlockKind, kPinKindUser | kPinKindUnblock);
  // Not logged in: the new PIN is kept, yet it is no login.
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));
  CBuffer cached;
  ASSERT_EQ(handler_->GetCachedPin(Slot(1), CKU_USER, cached), CKR_OK);
  EXPECT_TRUE(cached.IsEqualBytes("2468", 4));
}

TEST_F(HandlerSCLoginTest, ResetTokenWithoutPinNeedsALogin) {
  ProfileScript& script = AddProfile(1);
  Open();
  CBuffer empty;
  CBuffer pin = Pin("1234");
  EXPECT_EQ(handler_->ResetToken(Slot(1), empty), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(script.resets, 0);
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  EXPECT_EQ(handler_->ResetToken(Slot(1), empty), CKR_OK);
  EXPECT_EQ(script.resets, 1);
  // The new detection clears every login.
  EXPECT_EQ(script.made, 2);
  EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));
}

TEST_F(HandlerSCLoginTest, AWrongPinFromTheCardLogsTheSlotOut) {
  const CK_RV refusals[] = {CKR_PIN_INCORRECT, CKR_PIN_LOCKED};
  for (CK_RV refusal : refusals) {
    SCOPED_TRACE(refusal);
    Restart();
    ProfileScript& script = AddProfile(1);
    Open();
    CBuffer pin = Pin("1234");
    CBuffer next = Pin("5678");
    ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
    script.changeResult = refusal;
    EXPECT_EQ(handler_->SetPin(Slot(1), CKU_USER, pin, next), refusal);
    EXPECT_FALSE(handler_->IsLoggedIn(Slot(1), kHandlerAnyUser, nullptr));
    EXPECT_EQ(CachedPin(), nullptr);
  }
}

// The remaining tries are asked of the card once, and again after an
// answer that may have changed them; a card layer that learns them from its
// verifications spares the question.
TEST_F(HandlerSCLoginTest, ThePinTriesAreAskedOnlyWhileUnknownOrAfterARefusal) {
  const struct {
    bool recordTries;
    int asked;
  } cases[] = {{true, 1}, {false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recordTries);
    Restart();
    ProfileScript& script = AddProfile(1);
    script.goodPins = {"1234"};
    script.recordTries = c.recordTries;
    Open();
    CBuffer pin = Pin("1234");
    CBuffer wrong = Pin("9999");
    EXPECT_EQ(handler_->Login(Slot(1), CKU_USER, wrong), CKR_PIN_INCORRECT);
    EXPECT_EQ(script.pinStates, 1);
    ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
    ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
    EXPECT_EQ(script.pinStates, c.asked);
  }
}

TEST_F(HandlerSCLoginTest, AChangedPinBecomesTheLoginAndTheSharedEntry) {
  AddProfile(1);
  Open();
  CBuffer pin = Pin("1234");
  CBuffer next = Pin("5678");
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  ASSERT_EQ(handler_->SetPin(Slot(1), CKU_USER, pin, next), CKR_OK);
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(1), CKU_USER, &next));
  EXPECT_EQ(*CachedPin(), "5678");
}

TEST_F(HandlerSCLoginTest, OverlongPinsAreRefused) {
  ProfileScript& script = AddProfile(1);
  Open();
  CBuffer longPin = Pin(std::string(65, '1'));
  CBuffer pin = Pin("1234");
  EXPECT_EQ(handler_->Login(Slot(1), CKU_USER, longPin), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(handler_->SetPin(Slot(1), CKU_USER, pin, longPin), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(handler_->SetLoginRecord(Slot(1), CKU_USER, &longPin, false), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(handler_->Login(Slot(1), 5, pin), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(script.verifies, 0);
}

TEST_F(HandlerSCLoginTest, EveryPinCopyIsWiped) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the copies lie in dead stack frames, which the sanitizer poisons";
#endif
#endif
  AddProfile(1);
  Open();
  CBuffer pin = Pin("1234");
  CBuffer next = Pin("5678");
  CBuffer puk = Pin("11111111");
  CBuffer empty;
  bool wiped = false;
  CK_RV rv;

  gSeenCount = 0;
  rv = handler_->Login(Slot(1), CKU_USER, pin);
  HANDLER_COPIES_WIPED(wiped);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_TRUE(wiped) << "Login";

  gSeenCount = 0;
  rv = handler_->SetPin(Slot(1), CKU_USER, pin, next);
  HANDLER_COPIES_WIPED(wiped);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_TRUE(wiped) << "SetPin";

  gSeenCount = 0;
  rv = handler_->UnlockPin(Slot(1), puk, next);
  HANDLER_COPIES_WIPED(wiped);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_TRUE(wiped) << "UnlockPin";

  gSeenCount = 0;
  rv = handler_->ResetToken(Slot(1), empty);
  HANDLER_COPIES_WIPED(wiped);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_TRUE(wiped) << "ResetToken";

  // The records go with the logout.
  ASSERT_EQ(handler_->Login(Slot(1), CKU_USER, pin), CKR_OK);
  ASSERT_EQ(handler_->Logout(Slot(1), false), CKR_OK);
  CBuffer cached;
  ASSERT_EQ(handler_->GetCachedPin(Slot(1), CKU_USER, cached), CKR_OK);
  EXPECT_EQ(cached.GetLength(), 0u);
}

TEST_F(HandlerSCLoginTest, AContextSpecificLoginPresentsTheUnblockingKind) {
  ProfileScript& script = AddProfile(2);
  Open();
  CBuffer code = Pin("11111111");
  ASSERT_EQ(handler_->Login(Slot(2), CKU_CONTEXT_SPECIFIC, code), CKR_OK);
  EXPECT_EQ(script.verifiedKinds.back(), kPinKindSecond | kPinKindUnblock);
  EXPECT_TRUE(handler_->IsLoggedIn(Slot(2), CKU_CONTEXT_SPECIFIC, &code));
  PinRef record;
  ASSERT_EQ(handler_->GetLoginRecord(Slot(2), &record), CKR_OK);
  EXPECT_EQ(record.kind, kPinKindUnblock);
  EXPECT_EQ(record.length, 8u);
  EXPECT_TRUE(record.verified);
  PinRefWipe(&record);
}

}  // namespace

/*
 * Tests the token list, with its keys, certificates and login states, against a fake PKCS#11
 * module whose slots and objects each test sets up. A later change to the fake is seen only after
 * an event or a forced refresh. The list is state of the whole process: TokenListOpen adds a user,
 * TokenListRelease drops one, and TearDown has to bring the mode back to 0 before the next test.
 * Returned keys, certificates and descriptions belong to the caller, who frees each kind in its
 * own way.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "tokens/FakePkcs11.h"
#include "tokens/KeyList.h"
#include "tokens/TokenList.h"
#include "tokens/TokenListTestSupport.h"

namespace {

FakePkcs11::Attributes CertificateObject(const std::vector<u8>& der, const std::string& id) {
  return {{CKA_CLASS, FakePkcs11::Ulong(CKO_CERTIFICATE)},
          {CKA_CERTIFICATE_TYPE, FakePkcs11::Ulong(CKC_X_509)},
          {CKA_TOKEN, FakePkcs11::Bool(true)},
          {CKA_ID, id},
          {CKA_VALUE, std::string(der.begin(), der.end())}};
}

FakePkcs11::Attributes PublicKeyObject(const std::string& id) {
  return {{CKA_CLASS, FakePkcs11::Ulong(CKO_PUBLIC_KEY)},
          {CKA_TOKEN, FakePkcs11::Bool(true)},
          {CKA_ID, id},
          {CKA_LABEL, "key " + id},
          {CKA_VERIFY, FakePkcs11::Bool(true)},
          {CKA_ENCRYPT, FakePkcs11::Bool(false)},
          {CKA_WRAP, FakePkcs11::Bool(false)},
          {CKA_DERIVE, FakePkcs11::Bool(false)}};
}

// TokenListNext moves the index on itself, from 0 until it returns false, and each entry is copied
// out. The walk is also what picks up a raised event, so a test may call this for that effect
// alone.
std::vector<TokenListEntry> All(bool mainOnly = false) {
  std::vector<TokenListEntry> entries;
  TokenListEntry entry{};
  u32 index = 0;
  while (TokenListNext(mainOnly, true, &entry, &index)) entries.push_back(entry);
  return entries;
}

class TokenListTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), "[SmartCard]\nPinType=2\nPinPolicy=digits\n");
    ClearPathCaches();
  }
  void TearDown() override {
    // Drops every user and a snapshot that a query made without one.
    for (int i = 0; i < 8 && TokenListGetMode() != 0; ++i) TokenListRelease(nullptr);
    // A list that has no user is not cleared by the releases above, so a user is added and
    // released again.
    if (TokenListGetMode() != 0) {
      TokenListOpen(0, nullptr, nullptr);
      TokenListRelease(nullptr);
    }
    ConfigTestRoot::TearDown();
  }
  // A failed ASSERT leaves only this helper, not the calling test.
  void Open(u32 mode = 0) { ASSERT_TRUE(TokenListOpen(mode, nullptr, nullptr)); }

  FakePkcs11 fake_;
};

TEST_F(TokenListTest, ListsPresentTokensAndChangesOnlyAfterAnEvent) {
  // Three of the six slots are to be listed: 1 and 2 hold tokens, and 4 is an empty reader marked
  // as removable. The slot with no flags, the one whose slot info fails and the session slot are
  // left out. Slots 1 and 2 form a group because they share a description.
  fake_.AddSlot(1, "Reader One   ", "Alice (PIN)", "1111");
  fake_.AddSlot(2, "Reader One   ", "Alice (Sig)", "1111").flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
  fake_.AddSlot(4, "Reader Two").flags = CKF_REMOVABLE_DEVICE;
  fake_.AddSlot(5, "Empty Slot").flags = 0;
  fake_.AddSlot(6, "Broken").slotInfoFails = true;
  fake_.AddSlot(kTokenListSessionSlot, "Session");
  Open();
  EXPECT_EQ(TokenListGetMode(), kTokenListDefaultMode) << "mode 0 stands for 0x22";

  std::vector<TokenListEntry> entries = All();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].slotId, 1u);
  EXPECT_STREQ(entries[0].description, "Reader One");
  EXPECT_STREQ(entries[0].label, "Alice (PIN)");
  EXPECT_STREQ(entries[0].serialNumber, "1111");
  EXPECT_STREQ(entries[0].manufacturer, "Maker");
  EXPECT_EQ(entries[0].tokenFlags, 0x40Du);
  EXPECT_EQ(entries[0].minPinLength, 4u);
  EXPECT_EQ(entries[0].pinType, 2);
  EXPECT_STREQ(entries[0].pinPolicy, "digits");
  EXPECT_EQ(entries[2].slotId, 4u);
  EXPECT_EQ(entries[2].present, 0);
  EXPECT_STREQ(entries[2].label, "");
  // The session slot is missing from the list but still counts as present.
  EXPECT_TRUE(TokenListIsTokenPresent(kTokenListSessionSlot));
  EXPECT_FALSE(TokenListIsTokenPresent(4));

  // Main slots only: the second slot of the reader is left out and the
  // label loses its " (" part.
  std::vector<TokenListEntry> main = All(true);
  ASSERT_EQ(main.size(), 2u);
  EXPECT_STREQ(main[0].label, "Alice");

  // Without an event nothing is read again.
  const int tokenInfoCalls = fake_.Count("C_GetTokenInfo");
  fake_.Find(1)->label = "Bob";
  fake_.Find(1)->serial = "2222";
  EXPECT_STREQ(All()[0].label, "Alice (PIN)");
  EXPECT_EQ(fake_.Count("C_GetTokenInfo"), tokenInfoCalls);

  // A card inserted in the second reader and a new token in the first.
  fake_.Find(4)->flags |= CKF_TOKEN_PRESENT;
  fake_.Find(4)->label = "Carol";
  fake_.Event();
  entries = All();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_STREQ(entries[0].label, "Bob");
  EXPECT_STREQ(entries[0].serialNumber, "2222");
  EXPECT_EQ(entries[2].present, 1);
  EXPECT_STREQ(entries[2].label, "Carol");

  // ...and removed again.
  fake_.Find(4)->flags = CKF_REMOVABLE_DEVICE;
  fake_.Event();
  EXPECT_EQ(All()[2].present, 0);
  EXPECT_FALSE(TokenListIsTokenPresent(4));

  TokenListEntry found{};
  EXPECT_TRUE(TokenListFindBySerial("2222", &found));
  EXPECT_EQ(found.slotId, 1u);
  EXPECT_TRUE(TokenListFind(0, "Reader Two", &found));
  EXPECT_EQ(found.slotId, 4u);
  EXPECT_EQ(TokenListGetSlotByDescription("Reader Two"), 4u);
  char* description = TokenListGetSlotDescription(1);
  ASSERT_NE(description, nullptr);
  EXPECT_STREQ(description, "Reader One");
  std::free(description);
  // False here because slot 4 is empty again, and for slot 1 because slot 2 has the same reader
  // name.
  EXPECT_TRUE(TokenListIsSingleToken(4) == false);
  EXPECT_FALSE(TokenListIsSingleToken(1)) << "two present tokens in the reader's group";
  u32 slot = 0;
  EXPECT_TRUE(TokenListFindSlotOfKinds(true, 1u << 0, &slot));
  EXPECT_EQ(slot, 1u);
  EXPECT_FALSE(TokenListFindSlotOfKinds(false, 1u << 1, &slot)) << "no soft-token slot";

  TokenListEntry* array = nullptr;
  EXPECT_EQ(TokenListGetEntries(true, &array), 2u);
  delete[] array;
}

TEST_F(TokenListTest, OnlyEmptySlotsGiveAnEmptyList) {
  fake_.AddSlot(1, "Empty Slot").flags = 0;
  fake_.AddSlot(2, "Virtual Slot").flags = 0;
  Open();
  EXPECT_TRUE(All().empty());
  TokenListEntry* array = nullptr;
  EXPECT_EQ(TokenListGetEntries(false, &array), 0u);
  EXPECT_EQ(array, nullptr);
}

TEST_F(TokenListTest, AFailingEventCheckLeavesTheListAsItWas) {
  fake_.AddSlot(1, "Reader One", "Alice", "1");
  Open();
  ASSERT_EQ(All().size(), 1u);
  fake_.hasNewEventFails = true;
  fake_.AddSlot(7, "Reader Seven", "Dave", "7");
  // The new slot and its event go unseen while the event check fails, and the old entry is kept.
  // The forced refresh then finds both slots.
  fake_.Event();
  EXPECT_EQ(All().size(), 1u);
  fake_.hasNewEventFails = false;
  EXPECT_TRUE(TokenListRefreshForce());
  EXPECT_EQ(All().size(), 2u);
}

TEST_F(TokenListTest, LoggedInProbesEveryPresentSlotWithItsOwnSession) {
  fake_.AddSlot(1, "Reader One", "Alice", "1");
  fake_.AddSlot(4, "Reader Two", "Bob", "2").state = CKS_RW_USER_FUNCTIONS;
  fake_.AddSlot(7, "Reader Three").flags = 0;
  Open();
  EXPECT_FALSE(TokenListIsLoggedIn(0));
  // Slot 4 is logged in already, but a question about one slot is answered from the last probe,
  // and none has run.
  EXPECT_FALSE(TokenListIsLoggedIn(4)) << "nothing probed yet";
  const int opened = fake_.Count("C_OpenSession");
  // The value 0xFFFFFFFF probes the slots that hold a token and answers true if one of them is
  // logged in. Slots 1 and 4 do, so two sessions are opened and closed again; the empty slot 7
  // gets none.
  EXPECT_TRUE(TokenListIsLoggedIn(0xFFFFFFFF));
  EXPECT_EQ(fake_.Count("C_OpenSession"), opened + 2);
  EXPECT_EQ(fake_.openSessions, 0);
  EXPECT_TRUE(TokenListIsLoggedIn(4));
  EXPECT_FALSE(TokenListIsLoggedIn(1));
  fake_.Find(4)->state = 2;
  EXPECT_FALSE(TokenListIsLoggedIn(0xFFFFFFFF));
}

TEST_F(TokenListTest, PinFlagsReplaceOnlyThePinStateBits) {
  fake_.AddSlot(1, "Reader One", "Alice", "1").tokenFlags = 0x0004040D;
  Open();
  All();
  // Of 0x00FF0000 only 0x00770000 is taken over, in place of the old 0x00040000, while the low
  // part 0x040D stays: 0x0077040D. Setting 0 then clears the same bits. For slot 9, which is not
  // listed, the value is kept as given and can be read back.
  EXPECT_EQ(TokenListSetPinFlags(1, 0x00FF0000), 0x0077040Du);
  EXPECT_EQ(All()[0].tokenFlags, 0x0077040Du);
  EXPECT_EQ(TokenListSetPinFlags(1, 0), 0x0000040Du);
  EXPECT_EQ(TokenListSetPinFlags(9, 0x1234), 0x1234u) << "a slot that is not listed";
  u32 flags = 0;
  EXPECT_TRUE(TokenListGetPinFlags(9, &flags));
  EXPECT_EQ(flags, 0x1234u);
}

TEST_F(TokenListTest, ModesUsersAndDisabling) {
  fake_.AddSlot(1, "Reader One", "Alice", "1");
  Open(0x22);
  Open(0x33);  // a second user keeps the first user's mode
  EXPECT_EQ(TokenListGetMode(), 0x22u);
  // In these cases the two hex digits are compared separately with 0x22, and a zero digit matches
  // anything: 0x20 fits, 0x30 fails on the high digit and 0x23 on the low one.
  struct Case {
    u32 mode;
    bool matches;
  } cases[] = {{0, true}, {2, true}, {3, false}, {0x20, true}, {0x30, false}, {0x22, true}, {0x23, false}};
  for (const Case& c : cases) EXPECT_EQ(TokenListModeMatches(c.mode), c.matches) << std::hex << c.mode;
  // Disabling hides the mode and the entries but keeps both users: after enabling, the list is
  // back, and it still takes two releases to end it.
  TokenListSetEnabled(false);
  EXPECT_EQ(TokenListGetMode(), 0u);
  EXPECT_TRUE(All().empty());
  TokenListSetEnabled(true);
  EXPECT_EQ(All().size(), 1u);
  TokenListRelease(nullptr);
  EXPECT_EQ(TokenListGetMode(), 0x22u);
  TokenListRelease(nullptr);
  EXPECT_EQ(TokenListGetMode(), 0u);
  EXPECT_FALSE(TokenListModeMatches(0));
  EXPECT_EQ(fake_.Count("C_Finalize"), 0) << "the list did not start the wrapper";
}

TEST_F(TokenListTest, TimerModePacesByThePeriod) {
  Write(MainPath(), "[Service Mover]\nUpdatePoll=100000\n");
  ClearPathCaches();
  // In mode 0x04 a forced refresh answers false, unlike in the default mode. No slot is added
  // here, so the walk finds nothing either.
  Open(0x04);
  EXPECT_FALSE(TokenListRefreshForce()) << "the timer changes only when refreshed";
  TokenListEntry entry{};
  u32 index = 0;
  EXPECT_FALSE(TokenListNext(false, false, &entry, &index));
}

TEST_F(TokenListTest, KeysOfTheSlotGroupAndTheirCopies) {
  fake_.AddSlot(1, "Reader One", "Alice", "1");
  fake_.AddSlot(2, "Reader One", "Alice 2", "1");
  fake_.AddSlot(4, "Reader Two", "Bob", "2");
  fake_.AddObject(1, PublicKeyObject("a1"));
  fake_.AddObject(2, PublicKeyObject("a2"));
  fake_.AddObject(4, PublicKeyObject("b1"));
  Open();
  // The first request decides what is built: the group of slot 2 is slots 1 and 2, so a1 and a2
  // are read and b1 is not. The answer is then narrowed to slot 2 itself, which leaves one key.
  KeyListEntry* keys = TokenListGetKeys(2);
  ASSERT_NE(keys, nullptr) << "built from the group of slot 2";
  EXPECT_EQ(keys->slot, 2u);
  EXPECT_EQ(keys->next, nullptr);
  FreeKeyList(keys);
  keys = TokenListGetKeys(0);
  u32 count = 0;
  for (KeyListEntry* key = keys; key; key = key->next) ++count;
  EXPECT_EQ(count, 2u) << "the key list stays as built until the next refresh";
  FreeKeyList(keys);
  // The event and the walk drop the built keys, so the next request, for slot 0, builds them for
  // all slots: a1, a2 and b1.
  fake_.Event();
  All();
  keys = TokenListGetKeys(0);
  count = 0;
  for (KeyListEntry* key = keys; key; key = key->next) ++count;
  EXPECT_EQ(count, 3u);
  FreeKeyList(keys);
}

TEST_F(TokenListTest, CertificatesBySlotBytesAndThumbprint) {
  const std::vector<u8> alice = MakeTestCertificate("/CN=Alice", 30);
  const std::vector<u8> bob = MakeTestCertificate("/CN=Bob", 300);
  if (alice.empty() || bob.empty()) GTEST_SKIP() << "openssl is not installed";
  fake_.AddSlot(1, "Reader One", "Alice", "1111");
  fake_.AddSlot(4, "Reader Two", "Bob", "2222");
  fake_.AddSlot(7, "Reader Three", "Nobody", "3333");
  fake_.AddObject(1, CertificateObject(alice, "a"));
  fake_.AddObject(4, CertificateObject(bob, "b"));
  Open();

  TokenListEntry entry{};
  ASSERT_TRUE(TokenListFindByCertificate(bob.data(), static_cast<u32>(bob.size()), &entry));
  EXPECT_EQ(entry.slotId, 4u);
  EXPECT_STREQ(entry.serialNumber, "2222");
  EXPECT_STREQ(entry.label, "Bob");
  EXPECT_EQ(TokenListGetSlotOfCertificate(alice.data(), static_cast<u32>(alice.size())), 1u);
  std::vector<u8> other = alice;
  // One changed bit in the last byte is enough for no match, and 0 stands for no slot.
  other.back() ^= 1;
  EXPECT_EQ(TokenListGetSlotOfCertificate(other.data(), static_cast<u32>(other.size())), 0u);

  CertListEntry* all = TokenListGetCertificates(0);
  ASSERT_NE(all, nullptr);
  ASSERT_NE(all->next, nullptr);
  EXPECT_EQ(all->next->next, nullptr);
  EXPECT_STREQ(all->tokenSerial, "1111");
  EXPECT_EQ(all->tokenFlags, 0x40Du);
  // The text is released with free as soon as the search has returned. The search result is a copy
  // apart from the full list, so both lists are freed.
  char* thumbprint = all->next->certificate->cert.GetThumbprintText();
  ASSERT_NE(thumbprint, nullptr);
  CertListEntry* byThumbprint = TokenListFindByThumbprint(thumbprint);
  std::free(thumbprint);
  ASSERT_NE(byThumbprint, nullptr);
  EXPECT_EQ(byThumbprint->slotId, 4u);
  CertListFree(byThumbprint);
  CertListFree(all);
  CertListEntry* four = TokenListGetCertificates(4);
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(four->next, nullptr);

  EXPECT_FALSE(TokenListHasNoCertificates(1));
  EXPECT_TRUE(TokenListHasNoCertificates(7));
  i64 days = 0;
  TokenListEntry seven{};
  seven.slotId = 7;
  EXPECT_TRUE(TokenListGetMaxValidity(&seven, true, &days));
  // A token without certificates still gets an answer: true with -1 days. Slot 0 further down is
  // refused instead.
  EXPECT_EQ(days, -1);
  TokenListEntry one{};
  one.slotId = 1;
  EXPECT_TRUE(TokenListGetMaxValidity(&one, true, &days));
  // Part of the first day has already passed since the certificate was made, so whole days may
  // come out as 29.
  EXPECT_GE(days, 29);
  EXPECT_LE(days, 30);
  TokenListEntry zero{};
  EXPECT_FALSE(TokenListGetMaxValidity(&zero, true, &days));

  // "TemporaryValidity": days below 366, seconds from there on.
  TokenListEntry bobEntry{};
  bobEntry.slotId = 4;
  // The certificate runs about 300 days. 800 is above 365 and so means seconds, far less than
  // that; 301 means days and covers it; 0 makes it not temporary. The last two rows have no
  // certificate, so the model decides: Mod matches the start of Model, Other does not.
  struct Case {
    const char* settings;
    const CertListEntry* certificate;
    bool temporary;
  } cases[] = {
      {"", four, false},                                      // 300 days against the default 90
      {"[SmartCard]\nTemporaryValidity=800\n", four, false},  // 800 seconds
      {"[SmartCard]\nTemporaryValidity=301\n", four, true},   // days
      {"[SmartCard]\nTemporaryValidity=0\n", four, false},
      {"[SmartCard]\nTemporaryModel=Mod;Other\n", nullptr, true},
      {"[SmartCard]\nTemporaryModel=Other\n", nullptr, false},
  };
  std::strcpy(bobEntry.model, "Model");
  for (const Case& c : cases) {
    Write(MainPath(), c.settings);
    ClearPathCaches();
    EXPECT_EQ(TokenListIsTemporaryToken(nullptr, &bobEntry, c.certificate), c.temporary) << c.settings;
  }
  CertListFree(four);

  // A 30-day certificate is temporary at 30 days and not at 29.
  CertListEntry* aliceCertificate = TokenListGetCertificates(1);
  ASSERT_NE(aliceCertificate, nullptr);
  TokenListEntry aliceEntry{};
  aliceEntry.slotId = 1;
  Write(MainPath(), "[SmartCard]\nTemporaryValidity=30\n");
  ClearPathCaches();
  EXPECT_TRUE(TokenListIsTemporaryToken(nullptr, &aliceEntry, aliceCertificate));
  Write(MainPath(), "[SmartCard]\nTemporaryValidity=29\n");
  ClearPathCaches();
  // The remaining time is a little under 30 days but still more than 29, so the shorter limit does
  // not cover it.
  EXPECT_FALSE(TokenListIsTemporaryToken(nullptr, &aliceEntry, aliceCertificate));
  // 400 is taken in seconds: a month is longer.
  Write(MainPath(), "[SmartCard]\nTemporaryValidity=400\n");
  ClearPathCaches();
  EXPECT_FALSE(TokenListIsTemporaryToken(nullptr, &aliceEntry, aliceCertificate));
  CertListFree(aliceCertificate);
}

TEST_F(TokenListTest, WithoutAListEveryQueryAnswersNothing) {
  TokenListEntry entry{};
  u32 index = 0;
  EXPECT_EQ(TokenListGetMode(), 0u);
  EXPECT_FALSE(TokenListIsLoggedIn(0xFFFFFFFF));
  EXPECT_EQ(TokenListGetSlotByDescription("x"), 0u);
  // The first look builds the list with the default mode, without a user.
  fake_.AddSlot(1, "Reader One", "Alice", "1");
  // No TokenListOpen accounts for this list; it is the case for which TearDown opens and releases
  // once more.
  EXPECT_TRUE(TokenListNext(false, true, &entry, &index));
}

}  // namespace

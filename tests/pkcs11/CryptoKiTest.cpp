// The PKCS#11 core on soft tokens in a private root: the slot table, empty
// slots, slot information by kind, the slot list's two-call rule, removal
// with held references, pending events and the session table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/CryptoKi.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

class CryptoKiTest : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    ASSERT_TRUE(Create("Alpha", 0x40));
    ASSERT_TRUE(Create("Beta", 0x40));
  }
  void TearDown() override {
    core_->Finalize();
    SoftTokenFixture::TearDown();
  }
  void Start(const std::string& pkcs11) {
    Write(MainPath(), "[TokenVSC]\nPinFailMode=0x00000A03\n[PKCS11]\n" + pkcs11);
    ClearPathCaches();
    ASSERT_EQ(core_->Initialize(nullptr), CKR_OK);
  }
  std::vector<CK_SLOT_ID> List(bool present) {
    u32 count = 0;
    EXPECT_EQ(core_->GetSlotList(present, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> ids(count);
    EXPECT_EQ(core_->GetSlotList(present, ids.data(), &count), CKR_OK);
    return ids;
  }
  std::string Description(u32 slotId, u32* flags = nullptr) {
    CK_SLOT_INFO info{};
    if (core_->GetSlotInfo(slotId, &info) != CKR_OK) return "<none>";
    if (flags) *flags = info.flags;
    std::string text(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  CCryptoKi* core_ = CryptoKiGet();
};

TEST_F(CryptoKiTest, SlotsByKindAndEmptySlotsFillTheList) {
  Start("InsertEmptySlots=5\n");
  const std::vector<CK_SLOT_ID> all = List(false);
  // Two soft tokens, the session token, then empty ids up to five in all.
  EXPECT_EQ(all, (std::vector<CK_SLOT_ID>{100, 101, 1000, 2000, 2001}));
  EXPECT_EQ(List(true), (std::vector<CK_SLOT_ID>{100, 101, 1000}));

  u32 flags = 0;
  EXPECT_EQ(Description(100, &flags), "Internal Soft Token 0");
  EXPECT_EQ(flags, CKF_TOKEN_PRESENT);
  EXPECT_EQ(Description(101), "Internal Soft Token 1");
  EXPECT_EQ(Description(1000, &flags), "Virtual Slot");
  EXPECT_EQ(flags, CKF_TOKEN_PRESENT);
  EXPECT_EQ(Description(2001, &flags), "Empty Slot");
  EXPECT_EQ(flags, CKF_REMOVABLE_DEVICE);

  // The empty ids are exactly those the list shows: the one after them is
  // no slot.
  EXPECT_NE(core_->GetSlot(2001), nullptr);
  EXPECT_EQ(core_->GetSlot(2002), nullptr);
  EXPECT_EQ(core_->GetSlot(0), nullptr);
  EXPECT_EQ(core_->GetSlotInfo(2002, nullptr), CKR_SLOT_ID_INVALID);

  CK_TOKEN_INFO token{};
  EXPECT_EQ(core_->GetTokenInfo(2000, &token, false, false), CKR_TOKEN_NOT_PRESENT);
  ASSERT_EQ(core_->GetTokenInfo(101, &token, false, false), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 4), "Beta");

  EXPECT_EQ(core_->CountSlots(kTokenKindAll), 3u);
  EXPECT_EQ(core_->CountSlots(kTokenKindVsc), 2u);
  EXPECT_EQ(core_->FindSlotByLabel("Beta", kTokenKindVsc), CKR_FUNCTION_FAILED);
  EXPECT_EQ(core_->FindSlotByLabel("Gamma", kTokenKindAll), CKR_OK);
}

TEST_F(CryptoKiTest, SlotListTwoCallRuleAndInitialisationState) {
  Start("SessionToken=0\n");
  u32 count = 1;
  CK_SLOT_ID one[1] = {0};
  EXPECT_EQ(core_->GetSlotList(false, one, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one[0], 100u);
  EXPECT_EQ(List(false), (std::vector<CK_SLOT_ID>{100, 101}));

  EXPECT_EQ(core_->Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(List(false).size(), 2u);

  core_->Finalize();
  count = 0;
  EXPECT_EQ(core_->GetSlotList(false, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(core_->GetSlot(100), nullptr);
  CK_INFO info{};
  EXPECT_EQ(core_->GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 11);
}

TEST_F(CryptoKiTest, RemovedSlotLivesUntilTheLastHoldEnds) {
  Start("InsertEmptySlots=0\n");
  {
    CSlotHold hold(100);
    ASSERT_NE(hold.Slot(), nullptr);
    ASSERT_EQ(core_->RemoveSlot(100), CKR_OK);
    // The table closed the gap; the held slot and its token still answer.
    EXPECT_EQ(List(false), (std::vector<CK_SLOT_ID>{101, 1000}));
    EXPECT_EQ(core_->GetSlot(100), nullptr);
    CToken* token = hold.Token(false, true);
    ASSERT_NE(token, nullptr);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(token->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 5), "Alpha");
  }
  EXPECT_EQ(core_->RemoveSlot(100), CKR_FUNCTION_FAILED);

  // The removal event stays with slot 100 although 101 now sits at its place.
  u32 slotId = 0;
  ASSERT_TRUE(core_->TakePendingEvent(&slotId));
  EXPECT_EQ(slotId, 100u);
  EXPECT_FALSE(core_->TakePendingEvent(&slotId));

  // A new slot takes the free id again.
  u32 first = kSoftSlotFirstId;
  EXPECT_TRUE(core_->AllocateSlotIds(&first, kSoftSlotCount));
  EXPECT_EQ(first, 100u);
}

TEST_F(CryptoKiTest, SessionsOpenCloseAndFollowTheirSlot) {
  Start("SessionToken=1\n");
  CK_SESSION_HANDLE a = 0, b = 0, c = 0;
  EXPECT_EQ(core_->OpenSession(100, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_OK);
  EXPECT_EQ(core_->OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &b), CKR_OK);
  EXPECT_EQ(core_->OpenSession(101, CKF_SERIAL_SESSION, nullptr, nullptr, &c), CKR_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(core_->OpenSession(555, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(core_->OpenSession(2000, CKF_SERIAL_SESSION, nullptr, nullptr, &a), CKR_SLOT_ID_INVALID);

  CSession* session = core_->GetSession(c);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->GetSlotId(), 101u);
  core_->ReleaseSession(c);
  EXPECT_EQ(core_->GetSession(0x7777), nullptr);

  EXPECT_EQ(core_->CloseAllSessions(100), CKR_OK);
  EXPECT_EQ(core_->GetSession(b), nullptr);
  EXPECT_EQ(core_->CloseSession(b), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(core_->CloseSession(c), CKR_OK);
  EXPECT_EQ(core_->CloseSession(c), CKR_SESSION_HANDLE_INVALID);

  // Removing a slot closes its sessions.
  EXPECT_EQ(core_->OpenSession(101, CKF_SERIAL_SESSION, nullptr, nullptr, &c), CKR_OK);
  EXPECT_EQ(core_->RemoveSlot(101), CKR_OK);
  EXPECT_EQ(core_->GetSession(c), nullptr);
}

TEST_F(CryptoKiTest, FailedLoginIsRememberedPerTokenAndPin) {
  Write(MainPath(), "[TokenVSC]\nRememberFailedAttempt=1\n[PKCS11]\nSessionToken=0\n");
  ClearPathCaches();
  ASSERT_EQ(core_->Initialize(nullptr), CKR_OK);
  const CBuffer wrong = softtoken::Pin("9999");
  const CBuffer other = softtoken::Pin("8888");
  bool locked = true;
  EXPECT_FALSE(core_->IsRememberedFailedLogin(100, wrong, &locked));
  // Only refusals of the PIN itself are remembered.
  core_->RememberFailedLogin(100, wrong, CKR_FUNCTION_FAILED);
  EXPECT_FALSE(core_->IsRememberedFailedLogin(100, wrong, &locked));
  core_->RememberFailedLogin(100, wrong, CKR_PIN_INCORRECT);
  EXPECT_TRUE(core_->IsRememberedFailedLogin(100, wrong, &locked));
  EXPECT_FALSE(locked);
  EXPECT_FALSE(core_->IsRememberedFailedLogin(100, other, &locked));
  EXPECT_FALSE(core_->IsRememberedFailedLogin(101, wrong, &locked));
  // Only the latest failure is kept.
  core_->RememberFailedLogin(101, other, CKR_PIN_INCORRECT);
  EXPECT_FALSE(core_->IsRememberedFailedLogin(100, wrong, &locked));
  EXPECT_TRUE(core_->IsRememberedFailedLogin(101, other, &locked));
}

TEST(SlotTest, AssignOnceFlagsAndDescription) {
  CSlot slot;
  CK_INFO library{};
  CK_SLOT_INFO info;
  SlotBuildInfo(&info, "Empty Slot", CKF_REMOVABLE_DEVICE, library);
  EXPECT_EQ(slot.Assign(2000, nullptr, info), CKR_OK);
  EXPECT_EQ(slot.Assign(2001, nullptr, info), CKR_GENERAL_ERROR);
  EXPECT_TRUE(slot.MatchDescription("Empty Slot"));
  EXPECT_FALSE(slot.MatchDescription("Empty"));
  EXPECT_FALSE(slot.IsTokenPresent(false));
  EXPECT_EQ(slot.GetToken(true, true), nullptr);
  EXPECT_TRUE(slot.UpdateFlags(0x80000000, 0));
  EXPECT_FALSE(slot.UpdateFlags(0x80000000, 0));
  CK_SLOT_INFO out{};
  // Refresh clears the present bit of a slot without a token.
  slot.UpdateFlags(CKF_TOKEN_PRESENT, 0);
  EXPECT_EQ(slot.GetSlotInfo(&out, true), CKR_OK);
  EXPECT_EQ(out.flags, CKF_REMOVABLE_DEVICE | 0x80000000u);
}

}  // namespace

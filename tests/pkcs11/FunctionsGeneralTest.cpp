// The general, slot and token bodies on a soft token in a private root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/FunctionList.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

class Pkcs11GeneralTest : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // The core serves applications only with a PKCS11 section of their own.
    Write(MainPath(), "[PKCS11]\nInsertEmptySlots=0\n[TokenVSC]\nPinFailMode=0x00000A03\n");
    ClearPathCaches();
    ASSERT_NE(Ready("Alpha", 0x40, "1234"), nullptr);
    savedCallback_ = TraceGetCallback();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    ASSERT_EQ(Pkcs11GetFunctionList(&list_), CKR_OK);
    ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    while (Pkcs11GetInitializeCount() != 0) list_->C_Finalize(nullptr);
    TraceSetCallback(savedCallback_);
    SoftTokenFixture::TearDown();
  }

  std::vector<CK_SLOT_ID> Slots(CK_BBOOL present) {
    CK_ULONG count = 0;
    if (list_->C_GetSlotList(present, nullptr, &count) != CKR_OK) return {};
    std::vector<CK_SLOT_ID> slots(count);
    if (list_->C_GetSlotList(present, slots.data(), &count) != CKR_OK) return {};
    slots.resize(count);
    return slots;
  }

  CK_FUNCTION_LIST* list_ = nullptr;
  TraceOutputCallback savedCallback_ = nullptr;
};

TEST_F(Pkcs11GeneralTest, SlotsAndTokenAreDescribed) {
  const std::vector<CK_SLOT_ID> slots = Slots(1);
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0], 100u);

  // Room for one fewer id: the full count comes back with 0x150.
  if (slots.size() > 1) {
    std::vector<CK_SLOT_ID> small(slots.size() - 1);
    CK_ULONG count = static_cast<CK_ULONG>(small.size());
    EXPECT_EQ(list_->C_GetSlotList(1, small.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, slots.size());
  }

  CK_SLOT_INFO slotInfo{};
  TraceLines::Clear();
  ASSERT_EQ(list_->C_GetSlotInfo(100, &slotInfo), CKR_OK);
  EXPECT_NE(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Description: '"), 1u) << TraceLines::Dump();

  CK_TOKEN_INFO tokenInfo{};
  TraceLines::Clear();
  ASSERT_EQ(list_->C_GetTokenInfo(100, &tokenInfo), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tokenInfo.label), 5), "Alpha");
  EXPECT_EQ(TraceLines::Count("PKCS11 - Label:    'Alpha'"), 1u) << TraceLines::Dump();
  EXPECT_EQ(list_->C_GetTokenInfo(99, &tokenInfo), CKR_SLOT_ID_INVALID);
}

TEST_F(Pkcs11GeneralTest, MechanismsFollowTheTwoCallRule) {
  CK_ULONG count = 0;
  ASSERT_EQ(list_->C_GetMechanismList(100, nullptr, &count), CKR_OK);
  ASSERT_GT(count, 1u);
  std::vector<CK_MECHANISM_TYPE> mechanisms(count - 1);
  CK_ULONG small = count - 1;
  EXPECT_EQ(list_->C_GetMechanismList(100, mechanisms.data(), &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, count);
  mechanisms.resize(count);
  TraceLines::Clear();
  ASSERT_EQ(list_->C_GetMechanismList(100, mechanisms.data(), &count), CKR_OK);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Found CKM_"), count) << TraceLines::Dump();

  CK_MECHANISM_INFO info{};
  TraceLines::Clear();
  ASSERT_EQ(list_->C_GetMechanismInfo(100, mechanisms[0], &info), CKR_OK);
  EXPECT_EQ(TraceLines::Count("PKCS11 - Mechanism CKM_"), 1u) << TraceLines::Dump();
  EXPECT_EQ(list_->C_GetMechanismInfo(100, 0x7FFFFFF0, &info), CKR_MECHANISM_INVALID);
}

}  // namespace

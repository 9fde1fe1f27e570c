// The general, slot and token bodies on a soft token in a private root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/TraceLines.h"
#include "core/StorageDb.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/FunctionList.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

std::string Take(char* text) {
  std::string value = text ? text : "";
  std::free(text);
  return value;
}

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

// Each initialisation finds the tokens and settings as the files hold them
// then, though the unchanged ones are not read again: a change between two
// initialisations of one process is seen, whoever made it.
TEST_F(Pkcs11GeneralTest, AnInitialisationSeesWhatChangedSinceTheLast) {
  const std::string mainBefore = Read(MainPath());
  ASSERT_EQ(mainBefore.rfind("[PKCS11]\n", 0), 0u);
  const std::string storage = Take(StorageGetPath());
  ASSERT_FALSE(storage.empty());
  const std::string alphaOnly = Read(storage);
  // Soft-token labels, and whether the session token has its slot.
  const auto shown = [&] {
    std::string labels;
    for (CK_SLOT_ID slot : Slots(1)) {
      CK_TOKEN_INFO info{};
      if (slot == kSessionTokenSlotId || list_->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
      std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
      label.erase(label.find_last_not_of(' ') + 1);
      labels += (labels.empty() ? "" : ";") + label;
    }
    const std::vector<CK_SLOT_ID> all = Slots(1);
    return labels + (std::find(all.begin(), all.end(), kSessionTokenSlotId) != all.end() ? " +session" : "");
  };
  struct Case {
    const char* change;
    std::function<void()> make;
    const char* shown;
  } const cases[] = {
      {"a token added by this process", [&] { ASSERT_TRUE(Create("Beta", 0x40)); }, "Alpha;Beta +session"},
      {"the tokens rewritten by another program", [&] { Write(storage, alphaOnly); }, "Alpha +session"},
      {"a setting changed", [&] { Write(MainPath(), "[PKCS11]\nSessionToken=0\n" + mainBefore.substr(9)); }, "Alpha"},
      {"the setting changed back", [&] { Write(MainPath(), mainBefore); }, "Alpha +session"},
  };
  ASSERT_EQ(shown(), "Alpha +session");
  for (const Case& c : cases) {
    // The unchanged files are read once more after their last write has
    // settled, so that what the process keeps of them is the old state.
    ASSERT_EQ(list_->C_Finalize(nullptr), CKR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(list_->C_Finalize(nullptr), CKR_OK);
    c.make();
    ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK) << c.change;
    EXPECT_EQ(shown(), c.shown) << c.change;
  }
}

}  // namespace

// The provider text and the mechanism lists: on the internal function list
// over a soft token, and on a stand-in library where calls fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Mechanisms.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

// Compared without its terminating null in SetUp, because a PKCS#11 token label is padded with
// blanks and carries no null.
constexpr char kLabel[] = "Mechanisms";

// The tests need only its address, to register a name. Were it called, it would report a failure
// and write nothing.
CK_RV NoGenerator(CK_MECHANISM_TYPE, const u8*, u32, const u8*, u32, u8*, u32*) {
  return CKR_FUNCTION_FAILED;
}

// The internal list, initialised on a soft token and registered as the
// process's wrapper.
class HelperPkcs11MechSoft : public softtoken::SoftTokenFixture {
 protected:
  // The order matters: the settings are written before the token is made and the list started, and
  // fl_ has to be filled before calls_ can refer to it. A failing ASSERT leaves the function at
  // that step.
  void SetUp() override {
    SoftTokenFixture::SetUp();
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n");
    ClearPathCaches();
    ASSERT_NE(Ready(kLabel, 0x40, "2468"), nullptr);
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    // GoogleTest runs TearDown even after a fatal failure in SetUp. This flag keeps it from
    // calling C_Finalize through a null fl_ or on a list that did not start.
    initialised_ = true;
    calls_.functions = fl_;
    HelperPkcs11RegisterWrapper(&calls_);
    CK_SLOT_ID slots[16];
    // In and out: it offers room for 16 slots and comes back as the number filled in.
    CK_ULONG count = 16;
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    // Stops at the first match. 0 stands for "not found yet", so the assertion after the loop
    // would also refuse a token on slot 0.
    for (CK_ULONG i = 0; i < count && !slot_; ++i) {
      CK_TOKEN_INFO info{};
      if (fl_->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
          std::memcmp(info.label, kLabel, sizeof kLabel - 1) == 0)
        slot_ = slots[i];
    }
    ASSERT_NE(slot_, 0u);
  }
  // The registered wrapper and the external generators belong to the process, not to the fixture.
  // Left in place, the names one test adds would turn up in the next test's provider text.
  void TearDown() override {
    HelperPkcs11RegisterWrapper(nullptr);
    HelperPkcs11FreeExternalGenerators();
    if (initialised_) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    SoftTokenFixture::TearDown();
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  Pkcs11WrapperCalls calls_{};
  bool initialised_ = false;
  CK_SLOT_ID slot_ = 0;
};

TEST_F(HelperPkcs11MechSoft, TheSlotsMechanismsComeWithTheirInformation) {
  CK_MECHANISM_TYPE* mechanisms = nullptr;
  CK_MECHANISM_INFO* infos = nullptr;
  const u32 count = HelperPkcs11GetMechanisms(slot_, &mechanisms, &infos);
  ASSERT_GT(count, 0u);
  ASSERT_NE(mechanisms, nullptr);
  ASSERT_NE(infos, nullptr);
  // The two arrays run in parallel: the record at an index must equal, byte for byte, what the
  // token reports for the mechanism at the same index.
  for (u32 i = 0; i < count; ++i) {
    CK_MECHANISM_INFO direct{};
    ASSERT_EQ(fl_->C_GetMechanismInfo(slot_, mechanisms[i], &direct), CKR_OK) << std::hex << mechanisms[i];
    EXPECT_EQ(std::memcmp(&direct, &infos[i], sizeof direct), 0) << std::hex << mechanisms[i];
  }
  // Key size 0 asks for the mechanism alone. It lies below the minimum size and is still accepted.
  ASSERT_TRUE(HelperPkcs11FindMechanism(count, mechanisms, infos, CKM_RSA_PKCS_KEY_PAIR_GEN, 0));
  const CK_MECHANISM_INFO* rsa = nullptr;
  for (u32 i = 0; i < count; ++i) {
    if (mechanisms[i] == CKM_RSA_PKCS_KEY_PAIR_GEN) rsa = &infos[i];
  }
  ASSERT_NE(rsa, nullptr);
  // With a minimum of 1 the check below for one less would ask for size 0, which skips the size
  // test and would be found.
  ASSERT_GT(rsa->ulMinKeySize, 1u);
  // Both ends of the range belong to it. For 1024 to 4096 the sizes 1024 and 4096 are found, 1023
  // and 4097 are not.
  EXPECT_TRUE(
      HelperPkcs11FindMechanism(count, mechanisms, infos, CKM_RSA_PKCS_KEY_PAIR_GEN, rsa->ulMinKeySize));
  EXPECT_TRUE(
      HelperPkcs11FindMechanism(count, mechanisms, infos, CKM_RSA_PKCS_KEY_PAIR_GEN, rsa->ulMaxKeySize));
  EXPECT_FALSE(
      HelperPkcs11FindMechanism(count, mechanisms, infos, CKM_RSA_PKCS_KEY_PAIR_GEN, rsa->ulMinKeySize - 1));
  EXPECT_FALSE(
      HelperPkcs11FindMechanism(count, mechanisms, infos, CKM_RSA_PKCS_KEY_PAIR_GEN, rsa->ulMaxKeySize + 1));
  EXPECT_FALSE(HelperPkcs11FindMechanism(count, mechanisms, infos, 0x7FFFFFF0, 0));
  // Software computes everything on a soft token.
  EXPECT_FALSE(HelperPkcs11IsHardwareMechanism(count, mechanisms, infos, CKM_RSA_PKCS_KEY_PAIR_GEN));
  // The helper allocates both arrays and the caller frees them; rsa points into the second and
  // ends with it.
  std::free(mechanisms);
  std::free(infos);
}

TEST_F(HelperPkcs11MechSoft, ASessionIsAskedThroughItsSlot) {
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(HelperPkcs11OpenSession(slot_, &session), CKR_OK);
  EXPECT_TRUE(HelperPkcs11SlotHasMechanism(session, CKM_RSA_PKCS_KEY_PAIR_GEN));
  EXPECT_FALSE(HelperPkcs11SlotHasMechanism(session, 0x7FFFFFF0));
  // The mechanism list is reached through the session's slot, so a closed handle leads nowhere and
  // the mechanism found a moment ago is refused.
  HelperPkcs11CloseSession(session);
  EXPECT_FALSE(HelperPkcs11SlotHasMechanism(session, CKM_RSA_PKCS_KEY_PAIR_GEN));  // closed
  // Values other than null, to show that a failing call resets both pointers. A caller may then
  // free them without looking at the count.
  CK_MECHANISM_TYPE* mechanisms = reinterpret_cast<CK_MECHANISM_TYPE*>(1);
  CK_MECHANISM_INFO* infos = reinterpret_cast<CK_MECHANISM_INFO*>(1);
  EXPECT_EQ(HelperPkcs11GetMechanisms(9999, &mechanisms, &infos), 0u);
  EXPECT_EQ(mechanisms, nullptr);
  EXPECT_EQ(infos, nullptr);
}

TEST_F(HelperPkcs11MechSoft, TheBuiltInProviderNamesItsGenerators) {
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_RSA_PKCS_KEY_PAIR_GEN, "Host RSA", NoGenerator), CKR_OK);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "Host EC", NoGenerator), CKR_OK);
  char text[64] = {};
  ASSERT_TRUE(HelperPkcs11GetProviderInfo(text, sizeof text));
  // The names stand in the order of registration. The text takes 17 characters and a null, 18
  // bytes in all.
  EXPECT_STREQ(text, "Host RSA, Host EC");
  // 8 bytes cannot hold those 18. The call fails and empties the buffer instead of leaving a cut
  // or old text.
  char small[8] = "stale";
  EXPECT_FALSE(HelperPkcs11GetProviderInfo(small, sizeof small));
  EXPECT_STREQ(small, "");
  // A wrapper holding a copy of the internal list is still the built-in one.
  CK_FUNCTION_LIST copy = *fl_;
  // The copy lies at another address than fl_, so comparing the list pointers alone would take it
  // for a foreign library.
  Pkcs11WrapperCalls copied{&copy};
  HelperPkcs11RegisterWrapper(&copied);
  ASSERT_TRUE(HelperPkcs11GetProviderInfo(text, sizeof text));
  EXPECT_STREQ(text, "Host RSA, Host EC");
  HelperPkcs11RegisterWrapper(&calls_);
  // One generator for both: named once.
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "Host RSA", NoGenerator), CKR_OK);
  // The new registration for the EC type took the place of "Host EC". That leaves two entries with
  // the same name, which are written as one.
  ASSERT_TRUE(HelperPkcs11GetProviderInfo(text, sizeof text));
  EXPECT_STREQ(text, "Host RSA");
}

// A foreign library: its description and versions, and mechanism calls
// that fail.
CK_RV ForeignInfo(CK_INFO* info) {
  *info = CK_INFO{};
  info->cryptokiVersion = {2, 20};
  info->libraryVersion = {3, 1};
  // The description is a fixed field padded with blanks and without a null, so the 15 characters
  // copied next have no terminator.
  std::memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
  std::memcpy(info->libraryDescription, "Foreign PKCS#11", 15);
  return CKR_OK;
}
CK_RV NoInfo(CK_INFO*) { return CKR_FUNCTION_FAILED; }

constexpr CK_MECHANISM_TYPE kForeignMechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, 0x1, 0x250};
// A null list asks for the count alone, the first half of the usual two-step query. Only slot 1
// exists; another slot makes the call fail.
CK_RV ForeignMechanisms(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (slot != 1) return CKR_SLOT_ID_INVALID;
  if (list) std::memcpy(list, kForeignMechanisms, sizeof kForeignMechanisms);
  *count = 3;
  return CKR_OK;
}
// Type 0x1 is listed but cannot be read. The others take keys of 1024 to 4096 bits, and only 0x250
// has flag 0x1, which the hardware check looks for.
CK_RV ForeignMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (type == 0x1) return CKR_MECHANISM_INVALID;
  *info = CK_MECHANISM_INFO{1024, 4096, type == 0x250 ? 0x1u : 0u};
  return CKR_OK;
}

// Only three entries of the list are set and the rest stay null, so a test here must keep to
// helpers that get by with these three.
class HelperPkcs11MechForeign : public ::testing::Test {
 protected:
  HelperPkcs11MechForeign() {
    list_.C_GetInfo = ForeignInfo;
    list_.C_GetMechanismList = ForeignMechanisms;
    list_.C_GetMechanismInfo = ForeignMechanismInfo;
  }
  // Kept out of the constructor so that a test can first check the answers without a wrapper.
  void Register() { HelperPkcs11RegisterWrapper(&calls_); }
  void TearDown() override { HelperPkcs11RegisterWrapper(nullptr); }

  CK_FUNCTION_LIST list_{};
  Pkcs11WrapperCalls calls_{&list_};
};

TEST_F(HelperPkcs11MechForeign, AnotherLibraryIsDescribedByItsInformation) {
  char text[64] = "stale";
  EXPECT_FALSE(HelperPkcs11GetProviderInfo(text, sizeof text));  // no wrapper
  EXPECT_STREQ(text, "");
  Register();
  ASSERT_TRUE(HelperPkcs11GetProviderInfo(text, sizeof text));
  // The description without its padding, then the library version, a slash and the Cryptoki
  // version: 15 + 1 + 3 + 1 + 4 = 24 characters.
  EXPECT_STREQ(text, "Foreign PKCS#11 3.1/2.20");
  // Exactly 24 characters and the null. With one byte less the call must fail.
  char exact[25];
  EXPECT_TRUE(HelperPkcs11GetProviderInfo(exact, sizeof exact));
  EXPECT_FALSE(HelperPkcs11GetProviderInfo(exact, sizeof exact - 1));
  // The registered calls lead to list_ itself, so a changed entry takes effect without registering
  // again.
  list_.C_GetInfo = NoInfo;
  EXPECT_FALSE(HelperPkcs11GetProviderInfo(text, sizeof text));
  EXPECT_FALSE(HelperPkcs11GetProviderInfo(nullptr, 64));
}

TEST_F(HelperPkcs11MechForeign, AnUnreadableMechanismIsMarkedAndNeverFound) {
  CK_MECHANISM_TYPE* mechanisms = nullptr;
  CK_MECHANISM_INFO* infos = nullptr;
  EXPECT_EQ(HelperPkcs11GetMechanisms(1, &mechanisms, &infos), 0u);  // no wrapper
  Register();
  // The count stays 3 although one information call fails. The entry is kept and its type
  // overwritten, so the indexes of both arrays still match.
  ASSERT_EQ(HelperPkcs11GetMechanisms(1, &mechanisms, &infos), 3u);
  EXPECT_EQ(mechanisms[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(mechanisms[1], 0xFFFFFFFFu);
  EXPECT_EQ(mechanisms[2], 0x250u);
  EXPECT_FALSE(HelperPkcs11FindMechanism(3, mechanisms, infos, 0x1, 0));
  // The marker is not a mechanism either: asking for its own value must not hit the marked entry.
  EXPECT_FALSE(HelperPkcs11FindMechanism(3, mechanisms, infos, 0xFFFFFFFF, 0));
  EXPECT_TRUE(HelperPkcs11FindMechanism(3, mechanisms, infos, 0x250, 2048));
  EXPECT_TRUE(HelperPkcs11IsHardwareMechanism(3, mechanisms, infos, 0x250));
  EXPECT_FALSE(HelperPkcs11IsHardwareMechanism(3, mechanisms, infos, CKM_RSA_PKCS_KEY_PAIR_GEN));
  EXPECT_FALSE(HelperPkcs11FindMechanism(3, nullptr, infos, 0x250, 0));
  std::free(mechanisms);
  std::free(infos);
  // Both pointers still hold the freed arrays here. The failing call has to set them to null, or a
  // second free would follow easily.
  EXPECT_EQ(HelperPkcs11GetMechanisms(2, &mechanisms, &infos), 0u);  // the list call fails
  EXPECT_EQ(mechanisms, nullptr);
  EXPECT_EQ(HelperPkcs11GetMechanisms(1, nullptr, &infos), 0u);
}

}  // namespace

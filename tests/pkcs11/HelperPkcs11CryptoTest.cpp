// The convenience layer's cryptography on a soft token, seen through a
// counting function list.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/CountingFunctionList.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"

namespace {

class CountingListTest : public HelperPkcs11SoftFixture {
 protected:
  CountingListTest() : HelperPkcs11SoftFixture("counting") {}
};

TEST_F(CountingListTest, CountsAndRecordsEveryCallAndPassesItOn) {
  CountingFunctionList counting(fl_);
  CK_FUNCTION_LIST* list = counting.List();
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(list->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(list->C_DigestInit(session, &mechanism), CKR_OK);
  std::vector<u8> data(100, 'a'), digest(32);
  CK_ULONG length = 32;
  ASSERT_EQ(list->C_DigestUpdate(session, data.data(), 60), CKR_OK);
  ASSERT_EQ(list->C_DigestUpdate(session, data.data() + 60, 40), CKR_OK);
  ASSERT_EQ(list->C_DigestFinal(session, digest.data(), &length), CKR_OK);
  EXPECT_EQ(list->C_CloseSession(session), CKR_OK);
  // A failing call is counted too.
  EXPECT_EQ(list->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);

  EXPECT_EQ(counting.Count("C_DigestUpdate"), 2u);
  EXPECT_EQ(counting.Count({"C_DigestInit", "C_DigestFinal"}), 2u);
  EXPECT_EQ(counting.Count("C_CloseSession"), 2u);
  EXPECT_EQ(counting.Total(), 7u);
  const std::vector<CountingFunctionList::Call> updates = counting.Calls({"C_DigestUpdate"});
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].integers, (std::vector<u64>{session, 60}));
  EXPECT_EQ(updates[1].integers, (std::vector<u64>{session, 40}));
  EXPECT_EQ(counting.Calls()[0].entry, "C_OpenSession");

  // The same digest straight from the real list.
  CK_SESSION_HANDLE direct = Session();
  u8 expected[32];
  CK_ULONG expectedLength = 32;
  ASSERT_EQ(fl_->C_DigestInit(direct, &mechanism), CKR_OK);
  ASSERT_EQ(fl_->C_Digest(direct, data.data(), 100, expected, &expectedLength), CKR_OK);
  EXPECT_EQ(std::memcmp(expected, digest.data(), 32), 0);
  EXPECT_EQ(counting.Total(), 7u);

  counting.Reset();
  EXPECT_EQ(counting.Total(), 0u);
}

TEST_F(CountingListTest, AnAbsentEntryStaysAbsent) {
  CK_FUNCTION_LIST partial;
  std::memcpy(&partial, fl_, sizeof partial);
  partial.C_SignRecover = nullptr;
  CountingFunctionList counting(&partial);
  auto signRecover = counting.List()->C_SignRecover;
  auto sign = counting.List()->C_Sign;
  EXPECT_EQ(signRecover, nullptr);
  EXPECT_NE(sign, nullptr);
  EXPECT_EQ(counting.List()->version.major, fl_->version.major);
}

}  // namespace

// Logins and token administration through the convenience layer with
// SoftHSM2 as the external library: the standard calls are made, the
// built-in provider's own ones are refused before anything is called.
#include <gtest/gtest.h>

#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11SoftHsmFixture.h"
#include "tokens/TokenList.h"

namespace {

using HelperPkcs11LoginSoftHsm = HelperPkcs11SoftHsmFixture;

// The PIN is changed to 654321 and back to kUserPin, so the token ends with the PIN it started
// with; keep the two changes paired.
TEST_F(HelperPkcs11LoginSoftHsm, LoginsAndPinChanges) {
  CK_FLAGS flags = 0;
  // A failed login has to leave the same flags in two places: in the caller's variable and in the
  // token list's entry for the slot.
  EXPECT_EQ(HelperPkcs11LoginSlot(slot_, CKU_USER, "000000", &flags), CKR_PIN_INCORRECT);
  EXPECT_NE(flags & CKF_USER_PIN_INITIALIZED, 0u);  // the token's flags after a failure
  u32 stored = 0;
  ASSERT_TRUE(TokenListGetPinFlags(static_cast<u32>(slot_), &stored));
  EXPECT_EQ(stored, static_cast<u32>(flags));
  EXPECT_EQ(HelperPkcs11LoginSlot(slot_, CKU_USER, kUserPin, &flags), CKR_OK);
  EXPECT_EQ(flags, 0u);

  const CK_SESSION_HANDLE session = LoggedIn();
  EXPECT_TRUE(HelperPkcs11IsSlotLoggedIn(slot_));
  EXPECT_FALSE(HelperPkcs11IsLoginNeeded(slot_, nullptr));
  // The counters start afresh here, so the counts below cover only the PIN calls and not the
  // logins above.
  counting_->Reset();
  EXPECT_EQ(HelperPkcs11SetPin(session, kUserPin, "654321", &flags), CKR_OK);
  EXPECT_EQ(counting_->Count("C_SetPIN"), 1u);
  // The refusal comes from the layer itself, which the count of 0 on the next line proves:
  // C_UnlockPIN was never reached.
  EXPECT_EQ(HelperPkcs11UnlockPin(session, kSoPin, kUserPin, &flags), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(counting_->Count("C_UnlockPIN"), 0u);
  EXPECT_EQ(HelperPkcs11SetPin(session, "654321", kUserPin, nullptr), CKR_OK);
  EXPECT_EQ(HelperPkcs11LogoutSlot(slot_), CKR_OK);
  EXPECT_FALSE(HelperPkcs11IsSlotLoggedIn(slot_));
  ExpectSessionsClosed();
}

TEST_F(HelperPkcs11LoginSoftHsm, TokenChangesAreTheBuiltInProvidersOnly) {
  counting_->Reset();
  // 77 is neither a result nor zero, so the later check for 0 shows that a refused creation still
  // writes its output.
  CK_SLOT_ID slot = 77;
  EXPECT_EQ(HelperPkcs11InitToken(slot_, kLabel, kSoPin, nullptr, "", nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(HelperPkcs11ResetToken(slot_, kUserPin, ""), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(HelperPkcs11CreateToken(nullptr, 0, "Other", 0, 0, 0, nullptr, nullptr, nullptr, &slot),
            CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(HelperPkcs11DeleteToken(slot_), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(counting_->Total(), 0u);
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
}

}  // namespace

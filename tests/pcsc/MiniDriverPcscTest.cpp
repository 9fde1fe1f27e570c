// The minidriver's context on the simulated PIV card, seen from inside: the
// binding to the card's slots on the caller's own PC/SC handles, the token
// texts, the PIN information of its roles, a user login through role 1
// that counts down on the card, and a re-binding after new handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/MiniDriverCaller.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "logon/CredentialWrapList.h"
#include "pcsc/MiniDriverPivSupport.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "winprov/minidriver/MiniDriver.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

class MiniDriverPcsc : public MiniDriverPiv {
 protected:
  void SetUp() override {
    MiniDriverPiv::SetUp();
    if (HasFatalFailure()) return;
    MiniDriverFreeSettings();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    ASSERT_TRUE(pcsc_.Ready());
    ASSERT_EQ(pcsc_.Establish(&context_), 0);
    ASSERT_EQ(Connect(&card_handle_), 0);
  }
  void TearDown() override {
    if (record_.data.pvVendorSpecific && record_.data.pfnCardDeleteContext)
      record_.data.pfnCardDeleteContext(&record_.data);
    TraceSetCallback(nullptr);
    if (card_handle_) pcsc_.Disconnect(card_handle_);
    if (context_) pcsc_.Release(context_);
    MiniDriverFreeSettings();
    MiniDriverPiv::TearDown();
  }

  // A card just put in may take pcscd a moment to see.
  PcscLong Connect(PcscHandle* card) {
    PcscLong rv = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      rv = pcsc_.Connect(context_, reader_.Name(), card);
      if (rv != static_cast<PcscLong>(SCARD_E_NO_SMARTCARD)) break;
      usleep(100000);
    }
    return rv;
  }

  CMiniDriverContext* Acquire() {
    record_.Fill(kCardDataVersionSeven, context_, card_handle_, pcsc_.Atr(card_handle_));
    EXPECT_EQ(CardAcquireContext(&record_.data, 0), SCARD_S_SUCCESS) << TraceLines::Dump();
    return static_cast<CMiniDriverContext*>(record_.data.pvVendorSpecific);
  }

  CK_RV Login(CMiniDriverContext* context, const std::string& pin) {
    u32 session = 0;
    u32 userType = 9;
    EXPECT_EQ(context->GetSession(ROLE_USER, &session, &userType), SCARD_S_SUCCESS);
    EXPECT_EQ(userType, CKU_USER);
    return MiniDriverLogin(context, session, userType, reinterpret_cast<const u8*>(pin.data()),
                           static_cast<u32>(pin.size()));
  }

  mdcaller::Pcsc pcsc_;
  PcscContext context_ = 0;
  PcscHandle card_handle_ = 0;
  mdcaller::Record record_;
};

TEST_F(MiniDriverPcsc, TheContextBindsTheCardsSlotsAndAWrongUserPinCountsDownOnTheCard) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  const MiniDriverTokenBinding& binding = context->binding;
  ASSERT_NE(binding.firstSlot, 0u);
  ASSERT_GE(binding.slotCount, 1u);
  EXPECT_EQ(binding.slotRecord.kind, 0u);
  EXPECT_EQ(binding.slotRecord.pcscContext, static_cast<u64>(context_));
  EXPECT_EQ(binding.slotRecord.pcscCard, static_cast<u64>(card_handle_));
  EXPECT_EQ(std::string(binding.readerName).rfind(reader_.Name(), 0), 0u) << binding.readerName;
  char serial[33] = {};
  char application[33] = {};
  ASSERT_EQ(
      HelperPkcs11ReadSerialObject(binding.firstSlot, serial, sizeof serial, application, sizeof application),
      CKR_OK);
  EXPECT_STREQ(binding.serialNumber, serial);
  EXPECT_STREQ(binding.modelText, application);
  EXPECT_STRNE(binding.tokenLabel, "");
  EXPECT_FALSE(context->dotNetModel);
  EXPECT_EQ(context->useCount, 1u);
  // The first freshness check took the token's update counter.
  EXPECT_NE(context->updateCount, 0xFFFFFFFFu);
  EXPECT_TRUE(IsModeWrapping());
  // The minidriver started PKCS#11 itself, for its external slots only.
  EXPECT_EQ(WrapperPkcs11Get().GetInitializeCount(), 1u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Running external only mode"), 1u);

  // The PINs of the card's slots and the administrator's.
  EXPECT_EQ(context->RoleOfSlot(binding.firstSlot), ROLE_USER);
  EXPECT_EQ(context->pinInfo[ROLE_USER].PinPurpose, PrimaryCardPin);
  EXPECT_EQ(context->pinInfo[ROLE_USER].dwChangePermission, PinSetOf(ROLE_USER));
  EXPECT_EQ(context->pinInfo[ROLE_USER].dwUnblockPermission, PinSetOf(ROLE_ADMIN));
  EXPECT_EQ(context->pinInfo[ROLE_ADMIN].PinType, ChallengeResponsePinType);
  EXPECT_NE(context->pinList & PinSetOf(ROLE_USER), 0u);
  EXPECT_NE(context->pinList & PinSetOf(ROLE_ADMIN), 0u);

  ASSERT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(Login(context, "999999"), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.PinTries(), 2u);
  EXPECT_EQ(Login(context, "111111"), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.PinTries(), 1u);
  EXPECT_EQ(Login(context, "123456"), CKR_OK);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(TraceLines::Count("MD - Slot " + std::to_string(binding.firstSlot) + " logged in"), 1u);
  u32 session = 0;
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  bool user = false;
  EXPECT_TRUE(MiniDriverSessionLoggedIn(session, &user));
  EXPECT_TRUE(user);
  bool admin = true;
  EXPECT_TRUE(context->LoginState(ROLE_USER, &admin, &user));
  EXPECT_FALSE(admin);
  EXPECT_TRUE(user);
  // A second login of the same user counts as done.
  EXPECT_EQ(Login(context, "123456"), CKR_OK);

  ASSERT_EQ(record_.data.pfnCardDeleteContext(&record_.data), SCARD_S_SUCCESS);
  EXPECT_EQ(record_.data.pvVendorSpecific, nullptr);
  EXPECT_EQ(mdcaller::LiveBlocks().load(), 0);
  // The last context ends the start the minidriver made.
  EXPECT_EQ(WrapperPkcs11Get().GetInitializeCount(), 0u);
}

TEST_F(MiniDriverPcsc, AfterAReconnectTheContextWorksOnANewExternalSlot) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  const u32 firstSlot = context->binding.firstSlot;
  ASSERT_EQ(Login(context, "123456"), CKR_OK);

  ASSERT_EQ(pcsc_.Disconnect(card_handle_), 0);
  card_handle_ = 0;
  ASSERT_EQ(Connect(&card_handle_), 0);
  record_.data.hScard = card_handle_;
  TraceLines::Clear();
  CARD_CAPABILITIES capabilities{CARD_CAPABILITIES_CURRENT_VERSION, 0, 0};
  EXPECT_EQ(record_.data.pfnCardQueryCapabilities(&record_.data, &capabilities), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(TraceLines::Count("MD - PC/SC handles updated"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Reinitialized pkcs11"), 1u);
  EXPECT_EQ(TraceLines::Count("MiniDriver - CardQueryCapabilities ... 0x80100022"), 1u);
  ASSERT_EQ(static_cast<CMiniDriverContext*>(record_.data.pvVendorSpecific), context);
  EXPECT_EQ(context->binding.slotRecord.pcscCard, static_cast<u64>(card_handle_));
  EXPECT_NE(context->binding.firstSlot, 0u);
  EXPECT_NE(context->binding.firstSlot, firstSlot);
  // The new slot's session is a new one, not yet logged in.
  u32 session = 0;
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  EXPECT_FALSE(MiniDriverSessionLoggedIn(session, nullptr));
  EXPECT_EQ(Login(context, "000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.PinTries(), 2u);
  EXPECT_EQ(Login(context, "123456"), CKR_OK);
  EXPECT_EQ(card_.PinTries(), 3u);
}

}  // namespace

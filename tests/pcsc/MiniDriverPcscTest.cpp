// The minidriver's context on the simulated PIV card, seen from inside: the
// binding to the card's slots on the caller's own PC/SC handles, the token
// texts, the PIN information of its roles, a user login through role 1
// that counts down on the card, and a re-binding after new handles.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/MiniDriverCaller.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "logon/CredentialWrapList.h"
#include "pcsc/MiniDriverPivSupport.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "winprov/minidriver/MiniDriver.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverElement.h"
#include "winprov/minidriver/MiniDriverKeyCalls.h"
#include "winprov/minidriver/MiniDriverPinCalls.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

// Runs a minidriver context in the test process against the simulated PIV card and looks at the
// results from three sides: the codes the card functions return, the context's own fields, and
// what the card and the trace recorded. SetUp opens a PC/SC context and a card connection, Acquire
// hands both to CardAcquireContext in a caller's record, and the tests then go through the
// function table of that record or straight to the context. Signatures are checked with OpenSSL,
// using public keys read from the token. The record, the handles and the collected trace lines are
// shared state, so a context has to be deleted before its connection closes, and counts are read
// after a clearing.
class MiniDriverPcsc : public MiniDriverPiv {
 protected:
  // Stops early if the base set-up failed, since the reader and the card come from there. The
  // trace is emptied before the collector is installed, so that the counts in a test begin with
  // its own lines. No context is acquired here, which lets a test write its configuration first.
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
  // Deletes the context while the handles it was given are still open, then closes the card
  // connection, then the PC/SC context the connection belongs to. Each step is guarded, because a
  // failed SetUp or a test that deleted its own context leaves some of them at null or zero.
  void TearDown() override {
    if (record_.data.pvVendorSpecific && record_.data.pfnCardDeleteContext)
      record_.data.pfnCardDeleteContext(&record_.data);
    // After the deletion, so that the lines it writes are still collected.
    TraceSetCallback(nullptr);
    if (card_handle_) pcsc_.Disconnect(card_handle_);
    if (context_) pcsc_.Release(context_);
    MiniDriverFreeSettings();
    MiniDriverPiv::TearDown();
  }

  // A card just put in may take pcscd a moment to see.
  PcscLong Connect(PcscHandle* card) {
    PcscLong rv = 0;
    // At most 100 tries with a pause of 100 ms, so about ten seconds before the last error goes
    // back to the caller.
    for (int attempt = 0; attempt < 100; ++attempt) {
      rv = pcsc_.Connect(context_, reader_.Name(), card);
      // Success and every error but the missing card end the loop at once; waiting would not mend
      // another error.
      if (rv != static_cast<PcscLong>(SCARD_E_NO_SMARTCARD)) break;
      usleep(100000);
    }
    return rv;
  }

  // Fills the fixture's record with the open handles and the card's ATR and acquires a context on
  // it. A failure is reported without ending the test, since ASSERT cannot be used in a function
  // that returns a value; callers therefore check the pointer for null themselves. The context
  // stays owned by record_, whose delete function TearDown calls.
  CMiniDriverContext* Acquire() {
    record_.Fill(kCardDataVersionSeven, context_, card_handle_, pcsc_.Atr(card_handle_));
    EXPECT_EQ(CardAcquireContext(&record_.data, 0), SCARD_S_SUCCESS) << TraceLines::Dump();
    return static_cast<CMiniDriverContext*>(record_.data.pvVendorSpecific);
  }

  // Logs in below the card functions, on the session of the user role, so the result is a PKCS#11
  // code such as CKR_PIN_INCORRECT and not one of the SCARD codes. The PIN goes as bytes with a
  // length, without its terminator.
  CK_RV Login(CMiniDriverContext* context, const std::string& pin) {
    u32 session = 0;
    // Starts at a value other than CKU_USER, so the check below passes only if GetSession really
    // wrote the type.
    u32 userType = 9;
    EXPECT_EQ(context->GetSession(ROLE_USER, &session, &userType), SCARD_S_SUCCESS);
    EXPECT_EQ(userType, CKU_USER);
    return MiniDriverLogin(context, session, userType, reinterpret_cast<const u8*>(pin.data()),
                           static_cast<u32>(pin.size()));
  }

  mdcaller::Pcsc pcsc_;
  PcscContext context_ = 0;
  // Zero means not connected. Tests that reconnect set it to zero between the two steps, so that a
  // failed assertion there does not make TearDown disconnect the same handle twice.
  PcscHandle card_handle_ = 0;
  // A non-null pvVendorSpecific in its data marks a live context that TearDown still has to
  // delete.
  mdcaller::Record record_;
};

// The card's own retry counter is the witness here: each login result is compared with what the
// simulator counted, so an answer made up by the minidriver without asking the card would show.
TEST_F(MiniDriverPcsc, TheContextBindsTheCardsSlotsAndAWrongUserPinCountsDownOnTheCard) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  // A reference into the context, not a copy: it must not be read after the context is deleted at
  // the end of the test.
  const MiniDriverTokenBinding& binding = context->binding;
  ASSERT_NE(binding.firstSlot, 0u);
  ASSERT_GE(binding.slotCount, 1u);
  EXPECT_EQ(binding.slotRecord.kind, 0u);
  // The slot has to work on the caller's own handles, not on a connection the minidriver opened
  // for itself, so both are compared with the fixture's.
  EXPECT_EQ(binding.slotRecord.pcscContext, static_cast<u64>(context_));
  EXPECT_EQ(binding.slotRecord.pcscCard, static_cast<u64>(card_handle_));
  // rfind with position 0 is a test for a prefix: the bound reader name has to begin with the
  // simulated reader's name and may carry more after it.
  EXPECT_EQ(std::string(binding.readerName).rfind(reader_.Name(), 0), 0u) << binding.readerName;
  char serial[33] = {};
  char application[33] = {};
  // Reads the serial object a second time, apart from the binding, and takes both texts as the
  // expected values; the test so needs no fixed serial number.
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
  // Compared for equality and not as a mask: the user's PIN may be changed by the user alone and
  // unblocked by the administrator alone, with no other role in either set.
  EXPECT_EQ(context->pinInfo[ROLE_USER].dwChangePermission, PinSetOf(ROLE_USER));
  EXPECT_EQ(context->pinInfo[ROLE_USER].dwUnblockPermission, PinSetOf(ROLE_ADMIN));
  EXPECT_EQ(context->pinInfo[ROLE_ADMIN].PinType, ChallengeResponsePinType);
  EXPECT_NE(context->pinList & PinSetOf(ROLE_USER), 0u);
  EXPECT_NE(context->pinList & PinSetOf(ROLE_ADMIN), 0u);

  // The counter goes 3, 2, 1 through two wrong PINs, and the right PIN then puts it back to 3. A
  // third wrong one would block the PIN, so the right one has to come now.
  ASSERT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(Login(context, "999999"), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.PinTries(), 2u);
  EXPECT_EQ(Login(context, "111111"), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.PinTries(), 1u);
  EXPECT_EQ(Login(context, "123456"), CKR_OK);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(TraceLines::Count("MD - Slot " + std::to_string(binding.firstSlot) + " logged in"), 1u);
  u32 session = 0;
  // The user type is optional: null is passed where only the session is wanted.
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  bool user = false;
  EXPECT_TRUE(MiniDriverSessionLoggedIn(session, &user));
  EXPECT_TRUE(user);
  // Starts as true, so that the false expected below has to be written by the call.
  bool admin = true;
  EXPECT_TRUE(context->LoginState(ROLE_USER, &admin, &user));
  EXPECT_FALSE(admin);
  EXPECT_TRUE(user);
  // A second login of the same user counts as done.
  EXPECT_EQ(Login(context, "123456"), CKR_OK);

  // Deletes the context inside the test so that its effects can be checked. The call sets
  // pvVendorSpecific to null, and TearDown then leaves the record alone.
  ASSERT_EQ(record_.data.pfnCardDeleteContext(&record_.data), SCARD_S_SUCCESS);
  EXPECT_EQ(record_.data.pvVendorSpecific, nullptr);
  EXPECT_EQ(mdcaller::LiveBlocks().load(), 0);
  // The last context ends the start the minidriver made.
  EXPECT_EQ(WrapperPkcs11Get().GetInitializeCount(), 0u);
}

TEST_F(MiniDriverPcsc, AfterAReconnectTheContextWorksOnANewExternalSlot) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  // Copied by value, because the re-binding overwrites the field in the same context object.
  const u32 firstSlot = context->binding.firstSlot;
  ASSERT_EQ(Login(context, "123456"), CKR_OK);

  ASSERT_EQ(pcsc_.Disconnect(card_handle_), 0);
  card_handle_ = 0;
  ASSERT_EQ(Connect(&card_handle_), 0);
  // The new handle is only put into the record. The context is not told; it has to notice the
  // difference at the next card function, for which the capabilities query below serves.
  record_.data.hScard = card_handle_;
  TraceLines::Clear();
  CARD_CAPABILITIES capabilities{CARD_CAPABILITIES_CURRENT_VERSION, 0, 0};
  EXPECT_EQ(record_.data.pfnCardQueryCapabilities(&record_.data, &capabilities), SCARD_S_SUCCESS);
  EXPECT_EQ(TraceLines::Count("MD - PC/SC handles updated"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Reinitialized pkcs11"), 1u);
  EXPECT_EQ(TraceLines::Count("MiniDriver - CardQueryCapabilities ... 0x00000000"), 1u);
  // The context object survives the re-binding: the caller's pointer stays valid and what changes
  // is the binding inside it.
  ASSERT_EQ(static_cast<CMiniDriverContext*>(record_.data.pvVendorSpecific), context);
  EXPECT_EQ(context->binding.slotRecord.pcscCard, static_cast<u64>(card_handle_));
  EXPECT_NE(context->binding.firstSlot, 0u);
  EXPECT_NE(context->binding.firstSlot, firstSlot);
  // The new slot's session is a new one, not yet logged in.
  u32 session = 0;
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  EXPECT_FALSE(MiniDriverSessionLoggedIn(session, nullptr));
  // The wrong PIN comes first: the counter falling from 3 to 2 shows that the new slot reaches the
  // card, and that the login made before the reconnect does not answer for it. The right PIN then
  // restores 3.
  EXPECT_EQ(Login(context, "000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.PinTries(), 2u);
  EXPECT_EQ(Login(context, "123456"), CKR_OK);
  EXPECT_EQ(card_.PinTries(), 3u);
}

// The PIN as the caller hands it.
u8* Bytes(std::string& text) { return reinterpret_cast<u8*>(text.data()); }
// Counts the characters without the terminator, so \"123456\" gives 6, as the card functions take
// it.
u32 Size(const std::string& text) { return static_cast<u32>(text.size()); }

// Walks one PIN through its whole life: wrong, right, logged out, blocked, unblocked, changed.
// Each part builds on the counter and the PIN the part before it left, so the steps cannot be
// reordered without new expected values.
TEST_F(MiniDriverPcsc, AUserPinLogsInByNameAndWrongOnesCountDownToBlockedThenUnblockWithThePuk) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = record_.data;
  char16_t user[] = u"user";
  std::string wrong = "999999";
  std::string right = "123456";
  // No possible count of tries, so the 2 expected after the first wrong PIN must have been written
  // by the call.
  u32 attempts = 77;
  EXPECT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(wrong), Size(wrong), &attempts),
            SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 2u);
  EXPECT_EQ(card_.PinTries(), 2u);
  // The mask holds a bit per role. It is set by a successful authentication through the card
  // functions and cleared by a deauthentication, as the next lines show.
  EXPECT_EQ(context->authenticated & PinSetOf(ROLE_USER), 0u);
  EXPECT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(right), Size(right), &attempts), SCARD_S_SUCCESS);
  EXPECT_NE(context->authenticated & PinSetOf(ROLE_USER), 0u);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(data.pfnCardDeauthenticate(&data, user, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(context->authenticated & PinSetOf(ROLE_USER), 0u);
  u32 session = 0;
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  // The logout has to reach the PKCS#11 session as well; clearing the bit in the mask alone would
  // leave the key usable.
  EXPECT_FALSE(MiniDriverSessionLoggedIn(session, nullptr));

  // The earlier success put the counter back to 3, so two wrong PINs leave 2 and then 1.
  for (u32 left : {2u, 1u}) {
    // Gives another wrong PIN in each round, \"299999\" and then \"199999\".
    wrong[0] = static_cast<char>('0' + left);
    EXPECT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(wrong), Size(wrong), &attempts),
              SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, left);
  }
  wrong = "555555";
  // The last try is used up here. The same kind of mistake now answers with the blocked code
  // instead of the wrong-PIN code, and zero tries are left.
  EXPECT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(wrong), Size(wrong), &attempts),
            SCARD_W_CHV_BLOCKED);
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(card_.PinTries(), 0u);
  // Once blocked, the right PIN gets the same answer as a wrong one.
  EXPECT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(right), Size(right), &attempts),
            SCARD_W_CHV_BLOCKED);

  // Unblocked with the PUK and a new PIN, which then logs in.
  std::string puk = "12345678";
  std::string fresh = "24680135";
  // Three refusals before the real call: a retry count of 3, the flag value 2 in place of 1, and
  // the administrator as the PIN to unblock. All of them carry the right PUK, so the refusal comes
  // from the other argument.
  EXPECT_EQ(data.pfnCardUnblockPin(&data, user, Bytes(puk), Size(puk), Bytes(fresh), Size(fresh), 3, 1),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardUnblockPin(&data, user, Bytes(puk), Size(puk), Bytes(fresh), Size(fresh), 0, 2),
            SCARD_E_INVALID_PARAMETER);
  char16_t admin[] = u"admin";
  EXPECT_EQ(data.pfnCardUnblockPin(&data, admin, Bytes(puk), Size(puk), Bytes(fresh), Size(fresh), 0, 1),
            SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(data.pfnCardUnblockPin(&data, user, Bytes(puk), Size(puk), Bytes(fresh), Size(fresh), 0, 1),
            SCARD_S_SUCCESS)
      << TraceLines::Dump();
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(fresh), Size(fresh), &attempts), SCARD_S_SUCCESS);

  // A change of the user's own PIN logs the new one in.
  EXPECT_EQ(data.pfnCardChangeAuthenticator(&data, user, Bytes(fresh), Size(fresh), Bytes(right), Size(right),
                                            0, kMdAuthPin, &attempts),
            SCARD_S_SUCCESS)
      << TraceLines::Dump();
  EXPECT_NE(context->authenticated & PinSetOf(ROLE_USER), 0u);
  // Logs out first, so that the two logins that follow are judged on their PINs and not on a login
  // still standing.
  ASSERT_EQ(data.pfnCardDeauthenticateEx(&data, PinSetOf(ROLE_USER), 0), SCARD_S_SUCCESS);
  // The old PIN no longer fits and costs a try, 3 to 2. The right one after it restores 3, on
  // which the 2 expected at the end of the test depends.
  EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthPin, Bytes(fresh), Size(fresh), nullptr,
                                       nullptr, &attempts),
            SCARD_W_WRONG_CHV);
  EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthPin, Bytes(right), Size(right), nullptr,
                                       nullptr, &attempts),
            SCARD_S_SUCCESS);
  // A change with the wrong current PIN counts down.
  EXPECT_EQ(data.pfnCardChangeAuthenticatorEx(&data, kMdPinChange, ROLE_USER, Bytes(wrong), Size(wrong),
                                              ROLE_USER, Bytes(fresh), Size(fresh), 0, &attempts),
            SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 2u);
}

TEST_F(MiniDriverPcsc, ASessionPinLogsInLaterAndAChangedByteOrAnotherLengthIsRefused) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = record_.data;
  std::string right = "123456";
  u8* sessionPin = nullptr;
  u32 sessionLength = 0;
  u32 attempts = 0;
  // Not allowed by the PIN's strength yet.
  EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthGenerateSessionPin, Bytes(right), Size(right),
                                       &sessionPin, &sessionLength, &attempts),
            SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(sessionPin, nullptr);
  // Sets the bit 2 in the context directly. Through the card functions this is the \"PIN Strength
  // Verify\" property, which needs the administrator.
  context->pinStrength[ROLE_USER] |= 2;
  // With the bit set, the same request without a place for the result fails on its arguments
  // instead: the answer moves from unsupported to invalid parameter.
  EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthGenerateSessionPin, Bytes(right), Size(right),
                                       nullptr, nullptr, &attempts),
            SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthGenerateSessionPin, Bytes(right), Size(right),
                                       &sessionPin, &sessionLength, &attempts),
            SCARD_S_SUCCESS);
  ASSERT_NE(sessionPin, nullptr);
  // The role is logged in, but not through an authentication of the caller's.
  EXPECT_EQ(context->authenticated & PinSetOf(ROLE_USER), 0u);
  // The blob is copied, because the block belongs to the caller and goes back through pfnCspFree
  // at once.
  std::vector<u8> blob(sessionPin, sessionPin + sessionLength);
  data.pfnCspFree(sessionPin);
  // The PIN's characters must not appear anywhere in the blob as plain text.
  EXPECT_EQ(std::search(blob.begin(), blob.end(), right.begin(), right.end()), blob.end());
  // Equal PINs never give equal blobs.
  u8* second = nullptr;
  u32 secondLength = 0;
  ASSERT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthGenerateSessionPin, Bytes(right), Size(right),
                                       &second, &secondLength, &attempts),
            SCARD_S_SUCCESS);
  EXPECT_NE(std::vector<u8>(second, second + secondLength), blob);
  data.pfnCspFree(second);

  // Ends the login, so that the next success can come from the blob alone.
  ASSERT_EQ(data.pfnCardDeauthenticateEx(&data, PinSetOf(ROLE_USER), 0), SCARD_S_SUCCESS);
  EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthSessionPin, blob.data(),
                                       static_cast<u32>(blob.size()), nullptr, nullptr, &attempts),
            SCARD_S_SUCCESS);
  EXPECT_NE(context->authenticated & PinSetOf(ROLE_USER), 0u);
  ASSERT_EQ(data.pfnCardDeauthenticateEx(&data, PinSetOf(ROLE_USER), 0), SCARD_S_SUCCESS);
  // Flips one bit in the first, the middle and the last byte in turn, so that a blob whose check
  // covered just a part of it would be found out.
  for (size_t at : {size_t{0}, blob.size() / 2, blob.size() - 1}) {
    std::vector<u8> changed = blob;
    changed[at] ^= 0x01;
    EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthSessionPin, changed.data(),
                                         static_cast<u32>(changed.size()), nullptr, nullptr, &attempts),
              SCARD_W_WRONG_CHV)
        << at;
  }
  // One byte short: the length is held to as well as the contents.
  EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthSessionPin, blob.data(),
                                       static_cast<u32>(blob.size() - 1), nullptr, nullptr, &attempts),
            SCARD_W_WRONG_CHV);
  // No try of the card's was spent on a refused blob.
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(context->authenticated & PinSetOf(ROLE_USER), 0u);
}

TEST_F(MiniDriverPcsc, HostileAuthenticationArgumentsGetErrorsAndSpendNoTry) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = record_.data;
  std::string right = "123456";
  std::string long_pin(65, '1');
  std::string empty;
  u32 attempts = 0;
  u8* out = nullptr;
  u32 outLength = 0;
  // A row is one call of CardAuthenticateEx: the text that names it in a failure, the PIN id, the
  // flags, the bytes sent and the code expected.
  struct Case {
    const char* what;
    PIN_ID pin;
    u32 flags;
    std::string* data;
    u32 expected;
  };
  // The code depends on the role and flags as well as the data: an empty PIN of the user counts as
  // a wrong PIN, while an empty response of the administrator is an invalid parameter. The rows
  // run before the strength bit is set further down; the last one expects the session PIN to be
  // still unsupported.
  const Case cases[] = {
      {"65 bytes", ROLE_USER, kMdAuthPin, &long_pin, SCARD_E_INVALID_PARAMETER},
      {"empty", ROLE_USER, kMdAuthPin, &empty, SCARD_W_WRONG_CHV},
      {"empty response", ROLE_ADMIN, kMdAuthChallengeResponse, &empty, SCARD_E_INVALID_PARAMETER},
      {"unknown flag", ROLE_USER, kMdAuthPin | 0x4, &right, SCARD_E_INVALID_PARAMETER},
      {"both session flags", ROLE_USER, kMdAuthSessionPin | kMdAuthGenerateSessionPin, &right,
       SCARD_E_INVALID_PARAMETER},
      {"no challenge", ROLE_ADMIN, kMdAuthChallengeResponse, &right, SCARD_W_WRONG_CHV},
      {"PIN id 8", 8, kMdAuthPin, &right, SCARD_E_INVALID_PARAMETER},
      {"session PIN not allowed", ROLE_USER, kMdAuthSessionPin, &right, SCARD_E_UNSUPPORTED_FEATURE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data.pfnCardAuthenticateEx(&data, c.pin, c.flags, Bytes(*c.data), Size(*c.data), &out,
                                         &outLength, &attempts),
              c.expected)
        << c.what;
  }
  // A null pointer with a length of 6 has to be refused before the bytes are read.
  EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthPin, nullptr, 6, nullptr, nullptr, &attempts),
            SCARD_E_INVALID_PARAMETER);
  // The limit of 64 bytes is not a session PIN's.
  context->pinStrength[ROLE_USER] |= 2;
  // The same 65 bytes that were an invalid parameter as a PIN are here a wrong value, which shows
  // that the length limit was not applied to them.
  EXPECT_EQ(data.pfnCardAuthenticateEx(&data, ROLE_USER, kMdAuthSessionPin, Bytes(long_pin), Size(long_pin),
                                       nullptr, nullptr, &attempts),
            SCARD_W_WRONG_CHV);
  // Either message may come, depending on whether a session key exists at that point, so the two
  // counts are added and exactly one line is expected.
  EXPECT_EQ(TraceLines::Count("MD - Pin session key not generated") +
                TraceLines::Count("MD - Bad session pin value"),
            1u);

  // One letter more than \"user\": a comparison of the beginning alone would take it for the user.
  char16_t nobody[] = u"users";
  EXPECT_EQ(data.pfnCardAuthenticatePin(&data, nobody, Bytes(right), Size(right), &attempts),
            SCARD_E_INVALID_PARAMETER);
  // Three refusals of a challenge: for a role other than the administrator, without a place for
  // the result, and with a flag set.
  EXPECT_EQ(data.pfnCardGetChallengeEx(&data, ROLE_USER, &out, &outLength, 0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardGetChallengeEx(&data, ROLE_ADMIN, nullptr, &outLength, 0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardGetChallengeEx(&data, ROLE_ADMIN, &out, &outLength, 1), SCARD_E_INVALID_PARAMETER);
  // Bit 8 of the mask, one past the PIN ids 0 to 7, then an empty mask, then a valid mask with a
  // flag: each is refused.
  EXPECT_EQ(data.pfnCardDeauthenticateEx(&data, 0x100, 0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardDeauthenticateEx(&data, 0, 0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardDeauthenticateEx(&data, PinSetOf(ROLE_USER), 1), SCARD_E_INVALID_PARAMETER);
  // A retry count is refused whatever else comes with it.
  EXPECT_EQ(data.pfnCardChangeAuthenticatorEx(&data, kMdPinChange, ROLE_USER, Bytes(right), Size(right),
                                              ROLE_USER, Bytes(right), Size(right), 3, &attempts),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardChangeAuthenticatorEx(&data, 0, 99, nullptr, 0, 99, nullptr, 0, 3, nullptr),
            SCARD_E_INVALID_PARAMETER);
  struct ChangeCase {
    const char* what;
    u32 flags;
    PIN_ID from;
    PIN_ID to;
  };
  // The data are the right PIN in all rows, so the refusal has to come from the flags or from the
  // pair of roles. A change needs the same role on both sides, and the user cannot unblock his own
  // PIN.
  const ChangeCase changes[] = {
      {"no flags", 0, ROLE_USER, ROLE_USER},
      {"flag 4", 4, ROLE_USER, ROLE_USER},
      {"target outside the list", kMdPinChange, 6, 6},
      {"another's PIN", kMdPinChange, ROLE_ADMIN, ROLE_USER},
      {"unblock by the user", kMdPinUnblock, ROLE_USER, ROLE_USER},
  };
  for (const ChangeCase& c : changes) {
    EXPECT_EQ(data.pfnCardChangeAuthenticatorEx(&data, c.flags, c.from, Bytes(right), Size(right), c.to,
                                                Bytes(right), Size(right), 0, &attempts),
              SCARD_E_INVALID_PARAMETER)
        << c.what;
  }
  EXPECT_EQ(data.pfnCardChangeAuthenticator(&data, nullptr, Bytes(right), Size(right), Bytes(right),
                                            Size(right), 0, kMdAuthPin, &attempts),
            SCARD_E_INVALID_PARAMETER);
  char16_t user[] = u"user";
  EXPECT_EQ(data.pfnCardChangeAuthenticator(&data, user, Bytes(right), Size(right), Bytes(right), Size(right),
                                            0, 0, &attempts),
            SCARD_E_INVALID_PARAMETER);
  // The counter is compared once for the whole test: not one of the calls above, the empty PIN
  // with its wrong-PIN answer included, may have cost a try.
  EXPECT_EQ(card_.PinTries(), 3u);
}

TEST_F(MiniDriverPcsc, AChallengeLastsOneCallAndIgnoreLogoutKeepsTheLogin) {
  // Written before the context is acquired, so that the setting is there when the minidriver
  // starts.
  WriteConfig("IgnoreLogout=1\n");
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = record_.data;
  u8* challenge = nullptr;
  u32 length = 0;
  ASSERT_EQ(data.pfnCardGetChallenge(&data, &challenge, &length), SCARD_S_SUCCESS) << TraceLines::Dump();
  ASSERT_EQ(length, 8u);
  // The challenge bytes are not needed: the test follows the mark in the context that one was
  // issued, not a correct response to it.
  data.pfnCspFree(challenge);
  EXPECT_EQ(context->challengeIssued, 1u);
  // Another call in between takes the challenge away.
  char16_t user[] = u"user";
  std::string right = "123456";
  u32 attempts = 0;
  ASSERT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(right), Size(right), &attempts), SCARD_S_SUCCESS);
  EXPECT_EQ(context->challengeIssued, 0u);
  TraceLines::Clear();
  // Eight zero bytes have the right length for a response. What they hold does not matter, because
  // the refusal has to come from the missing challenge, as the trace line shows.
  std::string response(8, '\0');
  EXPECT_EQ(data.pfnCardAuthenticateChallenge(&data, Bytes(response), Size(response), &attempts),
            SCARD_W_WRONG_CHV);
  EXPECT_EQ(TraceLines::Count("MD - No challenge generated"), 1u);

  // The caller is told that the logout succeeded, yet both the session and the bit in the mask
  // stay logged in.
  EXPECT_EQ(data.pfnCardDeauthenticate(&data, user, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(TraceLines::Count("MD - Logout ignored"), 1u);
  u32 session = 0;
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  EXPECT_TRUE(MiniDriverSessionLoggedIn(session, nullptr));
  EXPECT_NE(context->authenticated & PinSetOf(ROLE_USER), 0u);
}

TEST_F(MiniDriverPcsc, CardPropertiesAnswerWithTheirRecordsAndRefuseWhatTheyMayNot) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = record_.data;
  u8 buffer[64];
  u32 length = 0;
  // The flags column has a meaning that depends on the property: a key spec for \"Key Sizes\", a
  // PIN id for the \"PIN\" properties that take one, and zero for most of the others.
  struct GetCase {
    const char16_t* name;
    u32 flags;
    u32 size;
    u32 expected;
    u32 length;
  };
  // The sizes are those of the records: 12 bytes for the three 32-bit fields of the capabilities,
  // 16 for the four of the free space, 20 for the five of the key sizes. One byte less gives the
  // insufficient-buffer code. Names are compared with their case, so \"capabilities\" is an
  // unknown property.
  const GetCase cases[] = {
      {u"Capabilities", 0, 11, SCARD_E_INSUFFICIENT_BUFFER, 0},
      {u"Capabilities", 0, 12, SCARD_S_SUCCESS, 12},
      {u"Capabilities", 1, 12, SCARD_E_INVALID_PARAMETER, 0},
      {u"Free Space", 0, 16, SCARD_S_SUCCESS, 16},
      {u"Key Sizes", 1, 20, SCARD_S_SUCCESS, 20},
      {u"Key Sizes", 7, 20, SCARD_S_SUCCESS, 20},
      {u"Key Sizes", 9, 20, SCARD_E_INVALID_PARAMETER, 0},
      {u"Key Sizes", 0, 20, SCARD_E_INVALID_PARAMETER, 0},
      {u"Card Identifier", 0, 15, SCARD_E_INSUFFICIENT_BUFFER, 0},
      {u"Card Serial Number", 0, 16, SCARD_S_SUCCESS, 16},
      {u"PIN Information", ROLE_USER, 35, SCARD_E_INSUFFICIENT_BUFFER, 0},
      {u"PIN Information", ROLE_USER, 36, SCARD_S_SUCCESS, 36},
      {u"PIN Information", 8, 36, SCARD_E_INVALID_PARAMETER, 0},
      {u"PIN Information", 6, 36, SCARD_E_INVALID_PARAMETER, 0},
      {u"PIN List", 0, 4, SCARD_S_SUCCESS, 4},
      {u"Authenticated State", 0, 4, SCARD_S_SUCCESS, 4},
      {u"PIN Strength Verify", ROLE_USER, 4, SCARD_S_SUCCESS, 4},
      {u"PIN Strength Change", ROLE_USER, 4, SCARD_E_UNSUPPORTED_FEATURE, 0},
      {u"Parent Window", 0, 8, SCARD_E_UNSUPPORTED_FEATURE, 0},
      {u"capabilities", 0, 12, SCARD_E_UNSUPPORTED_FEATURE, 0},
  };
  for (const GetCase& c : cases) {
    // Set back for each row, so that the zero expected with a refusal cannot be hidden by the
    // length of the row before.
    length = 0;
    // The name is UTF-16 text, which the stream does not print, so a failed row is told by the
    // code of its first letter with the flags and the size.
    EXPECT_EQ(data.pfnCardGetProperty(&data, c.name, buffer, c.size, &length, c.flags), c.expected)
        << static_cast<u32>(c.name[0]) << " " << c.flags << " " << c.size;
    EXPECT_EQ(length, c.length);
  }
  EXPECT_EQ(data.pfnCardGetProperty(&data, u"PIN List", nullptr, 4, &length, 0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardGetProperty(&data, nullptr, buffer, 4, &length, 0), SCARD_E_INVALID_PARAMETER);

  CARD_KEY_SIZES sizes{CARD_KEY_SIZES_CURRENT_VERSION, 0, 0, 0, 0};
  // Key spec 7 answers with 384 bits as minimum, default and maximum: a curve has one size, so
  // there is no range to step through.
  ASSERT_EQ(data.pfnCardQueryKeySizes(&data, 7, 0, &sizes), SCARD_S_SUCCESS);
  EXPECT_EQ(sizes.dwMinimumBitlen, 384u);
  EXPECT_EQ(sizes.dwDefaultBitlen, 384u);
  EXPECT_EQ(sizes.dwMaximumBitlen, 384u);
  EXPECT_EQ(sizes.dwIncrementalBitlen, 1u);
  EXPECT_EQ(data.pfnCardQueryKeySizes(&data, 1, 1, &sizes), SCARD_E_INVALID_PARAMETER);
  // The caller states the version of the record it passes; one the minidriver does not know gets
  // the revision error, not an invalid parameter.
  sizes.dwVersion = 2;
  EXPECT_EQ(data.pfnCardQueryKeySizes(&data, 1, 0, &sizes), ERROR_REVISION_MISMATCH);
  // The two 7s are no values the answer would hold, so a field left unwritten would differ from
  // the context's.
  CARD_CAPABILITIES capabilities{CARD_CAPABILITIES_CURRENT_VERSION, 7, 7};
  ASSERT_EQ(data.pfnCardQueryCapabilities(&data, &capabilities), SCARD_S_SUCCESS);
  EXPECT_EQ(capabilities.fCertificateCompression, context->capabilities.fCertificateCompression);
  EXPECT_EQ(capabilities.fKeyGen, context->capabilities.fKeyGen);
  capabilities.dwVersion = 2;
  EXPECT_EQ(data.pfnCardQueryCapabilities(&data, &capabilities), ERROR_REVISION_MISMATCH);
  CARD_FREE_SPACE_INFO space{CARD_FREE_SPACE_INFO_CURRENT_VERSION, 0, 0, 0};
  ASSERT_EQ(data.pfnCardQueryFreeSpace(&data, 0, &space), SCARD_S_SUCCESS);
  // NextContainer starts from a cursor of zero, moves it on and returns null at the end; counting
  // this way gives the number that the free-space record has to report.
  u32 cursor = 0;
  u32 containers = 0;
  while (context->NextContainer(&cursor)) ++containers;
  EXPECT_GT(containers, 0u);
  EXPECT_EQ(space.dwKeyContainersAvailable, containers);
  // All bits set is the way the record says that a value is not known.
  EXPECT_EQ(space.dwBytesAvailable, 0xFFFFFFFFu);
  EXPECT_EQ(space.dwMaxKeyContainers, 0xFFFFFFFFu);
  TraceLines::Clear();
  EXPECT_EQ(data.pfnCardQueryFreeSpace(&data, 1, &space), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(TraceLines::Count("MD - Bad flag value"), 1u);

  // Settings that need the administrator.
  u32 two = 2;
  u32 four = 4;
  // Properties are set from raw bytes, so the 32-bit values are passed through byte pointers
  // together with their size.
  auto* twoBytes = reinterpret_cast<u8*>(&two);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Cache Mode", twoBytes, 4, 0), SCARD_W_SECURITY_VIOLATION);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"PIN Strength Verify", twoBytes, 4, ROLE_USER),
            SCARD_W_SECURITY_VIOLATION);
  // Puts the administrator's bit into the mask by hand, in place of an answered challenge. The
  // calls from here on are past the login check, so their refusals come from the value, the size,
  // the flags or the pointer.
  context->authenticated |= PinSetOf(ROLE_ADMIN);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Cache Mode", reinterpret_cast<u8*>(&four), 4, 0),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Cache Mode", twoBytes, 3, 0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Cache Mode", twoBytes, 4, 1), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Cache Mode", nullptr, 4, 0), SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(data.pfnCardSetProperty(&data, u"Cache Mode", twoBytes, 4, 0), SCARD_S_SUCCESS);
  ASSERT_EQ(data.pfnCardGetProperty(&data, u"Cache Mode", buffer, 4, &length, 0), SCARD_S_SUCCESS);
  // The low byte of the 32-bit answer, which comes first in memory on a little-endian machine.
  EXPECT_EQ(buffer[0], 2u);
  EXPECT_EQ(
      data.pfnCardSetProperty(&data, u"PIN Strength Verify", reinterpret_cast<u8*>(&four), 4, ROLE_USER),
      SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(data.pfnCardSetProperty(&data, u"PIN Strength Verify", twoBytes, 4, ROLE_USER), SCARD_S_SUCCESS);
  EXPECT_EQ(context->pinStrength[ROLE_USER], 2u);
  u8 info[36] = {};
  // The two calls differ in the size alone: the right size is told that the property cannot be
  // set, the wrong one that the parameter is invalid.
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"PIN Information", info, 36, ROLE_USER),
            SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"PIN Information", info, 35, ROLE_USER),
            SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Card Identifier", info, 15, 0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Read Only Mode", twoBytes, 4, 0), SCARD_E_UNSUPPORTED_FEATURE);
  // A window that is not there, and the value that clears it.
  u64 stray = 0xDEAD0000;
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Parent Window", reinterpret_cast<u8*>(&stray), 8, 0),
            SCARD_E_INVALID_PARAMETER);
  u64 none = 0;
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Parent Window", reinterpret_cast<u8*>(&none), 8, 0),
            SCARD_S_SUCCESS);
  // With a length of zero the pointer may not be followed: this one is no address that can be
  // read, and the call still has to succeed.
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"Parent Window", reinterpret_cast<u8*>(UINTPTR_MAX), 0, 0),
            SCARD_S_SUCCESS);
  std::string text = "Sign in to the bank";
  // The text goes in without its terminator, and the context has to keep a terminated copy for the
  // comparison as a C string to hold. Null with a length of zero clears it again.
  ASSERT_EQ(data.pfnCardSetProperty(&data, u"PIN Context String", Bytes(text), Size(text), 0),
            SCARD_S_SUCCESS);
  ASSERT_NE(context->pinContext, nullptr);
  EXPECT_STREQ(context->pinContext, text.c_str());
  EXPECT_EQ(data.pfnCardSetProperty(&data, u"PIN Context String", nullptr, 0, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(context->pinContext, nullptr);
}

// The RSA public key of the container's token object, for OpenSSL.
EVP_PKEY* RsaPublicKey(CMiniDriverContext* context, const MiniDriverElement* container) {
  // FindKeyObject gives the key handle together with the session it is valid in; the attributes
  // have to be read through that same session. A handle of zero means that no such object was
  // found.
  u32 session = 0;
  const u32 key = context->FindKeyObject(container, CKO_PUBLIC_KEY, &session);
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  if (!key || !f) return nullptr;
  // Room for a modulus of up to 4096 bits. For a longer one the attribute call fails and the
  // function returns null.
  u8 modulus[512];
  u8 exponent[8];
  CK_ATTRIBUTE attributes[] = {{CKA_MODULUS, modulus, sizeof modulus},
                               {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  if (f->C_GetAttributeValue(session, key, attributes, 2) != CKR_OK) return nullptr;
  // After the call ulValueLen holds the real length of each value, not the size of the buffer.
  // PKCS#11 gives these numbers with the highest byte first, which is what BN_bin2bn reads.
  BIGNUM* n = BN_bin2bn(modulus, static_cast<int>(attributes[0].ulValueLen), nullptr);
  BIGNUM* e = BN_bin2bn(exponent, static_cast<int>(attributes[1].ulValueLen), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder refers to the two numbers until this call copies them into the parameters, so n
  // and e may be freed only after it.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(make) <= 0 || EVP_PKEY_fromdata(make, &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0)
    pkey = nullptr;
  EVP_PKEY_CTX_free(make);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  // The caller owns the key and releases it with EVP_PKEY_free; null means that it could not be
  // made.
  return pkey;
}

// Takes the finished digest, not the message: naming SHA-256 as the signature hash makes OpenSSL
// expect its DigestInfo around these 32 bytes. The padding and the hash can be set only after the
// verify operation has been started. The signature has to come with its highest byte first.
bool VerifySha256(EVP_PKEY* key, const std::vector<u8>& digest, const std::vector<u8>& signature) {
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
  const bool ok =
      EVP_PKEY_verify_init(check) > 0 && EVP_PKEY_CTX_set_rsa_padding(check, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(check, EVP_sha256()) > 0 &&
      EVP_PKEY_verify(check, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(check);
  return ok;
}

// A signing request for the SHA-256 hash with the container's key.
CARD_SIGNING_INFO Sha256SigningInfo(const MiniDriverElement* container, std::vector<u8>* digest) {
  // Zeroed, so that the signing flags, the padding fields and the result pointer start empty and a
  // caller sets just what its case needs.
  CARD_SIGNING_INFO info{};
  info.dwVersion = 1;
  info.bContainerIndex = static_cast<u8>(container->index);
  info.dwKeySpec = container->keySpec;
  info.aiHashAlg = 0x800C;
  // Points into the caller's vector, which has to outlive the request and must not be resized
  // while the request is in use.
  info.pbData = digest->data();
  info.cbData = static_cast<u32>(digest->size());
  return info;
}

TEST_F(MiniDriverPcsc, AnRsaSignatureOfASha256HashVerifiesAndRawDataAreNeverSigned) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = record_.data;
  const MiniDriverElement* container = nullptr;
  u32 cursor = 0;
  while (const MiniDriverElement* next = context->NextContainer(&cursor)) {
    // Takes the first container whose key spec is 1 or 2, the two RSA ones here; the
    // elliptic-curve containers are passed over.
    if (next->keySpec == 1 || next->keySpec == 2) {
      container = next;
      break;
    }
  }
  ASSERT_NE(container, nullptr) << "no RSA container";
  std::vector<u8> digest(32);
  // Gives 1, 8, 15 and so on up to 218: 32 different bytes, so a digest that was reversed or
  // shifted on its way would not verify.
  for (u32 i = 0; i < digest.size(); ++i) digest[i] = static_cast<u8>(i * 7 + 1);
  CARD_SIGNING_INFO info = Sha256SigningInfo(container, &digest);
  // Without the user's login the key is not used.
  EXPECT_EQ(data.pfnCardSignData(&data, &info), SCARD_W_SECURITY_VIOLATION);
  char16_t user[] = u"user";
  std::string right = "123456";
  u32 attempts = 0;
  ASSERT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(right), Size(right), &attempts), SCARD_S_SUCCESS);

  // Asks for the length alone: 256 bytes for the 2048-bit key, and no block is allocated, so there
  // is nothing to free.
  info.dwSigningFlags = kMdSignSizeOnly;
  ASSERT_EQ(data.pfnCardSignData(&data, &info), SCARD_S_SUCCESS);
  EXPECT_EQ(info.cbSignedData, 256u);
  EXPECT_EQ(info.pbSignedData, nullptr);
  info.dwSigningFlags = 0;
  ASSERT_EQ(data.pfnCardSignData(&data, &info), SCARD_S_SUCCESS) << TraceLines::Dump();
  ASSERT_NE(info.pbSignedData, nullptr);
  std::vector<u8> signature(info.pbSignedData, info.pbSignedData + info.cbSignedData);
  data.pfnCspFree(info.pbSignedData);
  // The minidriver gives an RSA signature with its lowest byte first, as Windows' CryptoAPI does;
  // OpenSSL wants the highest byte first.
  std::reverse(signature.begin(), signature.end());
  EVP_PKEY* key = RsaPublicKey(context, container);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(VerifySha256(key, digest, signature));

  // A caller's PKCS#1 type-1 block of the key length is signed as such.
  const std::vector<u8> prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // Builds the padded block by hand: 00 01, a run of FF, a 00, the DigestInfo prefix and the
  // digest.
  std::vector<u8> block(256, 0xFF);
  block[0] = 0;
  block[1] = 1;
  // 19 bytes of prefix and 32 of digest make 51, so the 00 that ends the padding stands at index
  // 256 - 51 - 1 = 204 and the FF bytes fill 2 to 203.
  const size_t tail = prefix.size() + digest.size();
  block[256 - tail - 1] = 0;
  std::copy(prefix.begin(), prefix.end(), block.end() - static_cast<long>(tail));
  std::copy(digest.begin(), digest.end(), block.end() - static_cast<long>(digest.size()));
  // No hash is named now; the block has to be recognised by its form alone.
  info.aiHashAlg = 0;
  info.pbSignedData = nullptr;
  info.pbData = block.data();
  info.cbData = static_cast<u32>(block.size());
  ASSERT_EQ(data.pfnCardSignData(&data, &info), SCARD_S_SUCCESS) << TraceLines::Dump();
  std::vector<u8> second(info.pbSignedData, info.pbSignedData + info.cbSignedData);
  data.pfnCspFree(info.pbSignedData);
  std::reverse(second.begin(), second.end());
  // PKCS#1 v1.5 signatures have no random part, so the block padded here and the one the
  // minidriver padded itself must give the same bytes.
  EXPECT_EQ(second, signature);
  // Other data without a hash would be a raw private operation: refused.
  for (std::vector<u8> raw : {digest, std::vector<u8>(256, 0x42)}) {
    // The pointer still holds the address of the block freed above; it is cleared so that the null
    // expected after the refusal means something. The data tried are a bare digest, too short, and
    // 256 bytes of the right length without the padding's form.
    info.pbSignedData = nullptr;
    info.pbData = raw.data();
    info.cbData = static_cast<u32>(raw.size());
    EXPECT_EQ(data.pfnCardSignData(&data, &info), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(info.pbSignedData, nullptr);
  }
  // Turns the beginning into 00 01 00: the separator comes at once and the padding is empty.
  block[2] = 0x00;  // no FF run
  // Set again, because the pointer was left on a vector of the loop that no longer exists.
  info.pbData = block.data();
  info.cbData = 256;
  EXPECT_EQ(data.pfnCardSignData(&data, &info), SCARD_E_INVALID_PARAMETER);
  // Hostile records.
  info.pbData = digest.data();
  info.cbData = 32;
  info.aiHashAlg = 0x800C;
  // From here one field at a time is made wrong and put right again before the next, so that each
  // error code has a single cause.
  info.dwSigningFlags = 0x8;
  EXPECT_EQ(data.pfnCardSignData(&data, &info), SCARD_E_INVALID_PARAMETER);
  info.dwSigningFlags = 0;
  info.dwVersion = 3;
  EXPECT_EQ(data.pfnCardSignData(&data, &info), ERROR_REVISION_MISMATCH);
  info.dwVersion = 1;
  // The other of the two RSA key specs: the container exists, but the request does not match it.
  info.dwKeySpec = container->keySpec == 1 ? 2 : 1;
  EXPECT_EQ(data.pfnCardSignData(&data, &info), SCARD_E_INVALID_PARAMETER);
  info.dwKeySpec = container->keySpec;
  info.bContainerIndex = 99;
  EXPECT_EQ(data.pfnCardSignData(&data, &info), SCARD_E_NO_KEY_CONTAINER);
  EXPECT_EQ(data.pfnCardSignData(&data, nullptr), SCARD_E_INVALID_PARAMETER);
  // A PSS request is never answered with a PKCS#1 v1.5 signature: without
  // the caller's padding callback it fails.
  info.bContainerIndex = static_cast<u8>(container->index);
  info.dwSigningFlags = kMdSignPaddingInfo;
  info.dwPaddingType = kMdPaddingPss;
  info.pbSignedData = nullptr;
  // Kept and put back below, because the same record is used for the deletion in TearDown.
  const auto padding = data.pfnCspPadData;
  data.pfnCspPadData = nullptr;
  EXPECT_EQ(data.pfnCardSignData(&data, &info), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(info.pbSignedData, nullptr);
  data.pfnCspPadData = padding;
  EVP_PKEY_free(key);
}

// Takes the signature the minidriver returns, the public point from the token and OpenSSL's
// verification together. OpenSSL wants DER on both ends of that, so most of the test is
// conversion.
TEST_F(MiniDriverPcsc, AnEcdsaSignatureComesInTheTokensOrderAndVerifiesAsDer) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = record_.data;
  const MiniDriverElement* container = nullptr;
  u32 cursor = 0;
  while (const MiniDriverElement* next = context->NextContainer(&cursor)) {
    if (next->keySpec == 3) {
      container = next;
      break;
    }
  }
  ASSERT_NE(container, nullptr) << "no P-256 signing container";
  char16_t user[] = u"user";
  std::string right = "123456";
  u32 attempts = 0;
  ASSERT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(right), Size(right), &attempts), SCARD_S_SUCCESS);
  std::vector<u8> digest(32, 0x5A);
  CARD_SIGNING_INFO info{};
  info.dwVersion = 1;
  info.bContainerIndex = static_cast<u8>(container->index);
  info.dwKeySpec = 3;
  info.aiHashAlg = 0x800C;
  info.pbData = digest.data();
  info.cbData = 32;
  ASSERT_EQ(data.pfnCardSignData(&data, &info), SCARD_S_SUCCESS) << TraceLines::Dump();
  // Two numbers of 32 bytes each, r and then s. They are used below as they come, without the
  // reversal an RSA signature needs.
  ASSERT_EQ(info.cbSignedData, 64u) << TraceLines::Dump();
  std::vector<u8> rs(info.pbSignedData, info.pbSignedData + 64);
  data.pfnCspFree(info.pbSignedData);

  u32 session = 0;
  const u32 key = context->FindKeyObject(container, CKO_PUBLIC_KEY, &session);
  ASSERT_NE(key, 0u);
  u8 point[80];
  CK_ATTRIBUTE attribute{CKA_EC_POINT, point, sizeof point};
  ASSERT_EQ(HelperPkcs11GetFunctions()->C_GetAttributeValue(session, key, &attribute, 1), CKR_OK);
  // The DER OCTET STRING around the point, with or without its 04 form byte.
  ASSERT_GE(attribute.ulValueLen, 66u);
  // Tag 04 and one length byte are followed by 64 or 65 bytes, so the whole is 66 or 67 long. The
  // check against the length minus 2 makes sure that exactly the contents are cut out.
  ASSERT_EQ(point[0], 0x04) << static_cast<u32>(attribute.ulValueLen);
  ASSERT_EQ(point[1], attribute.ulValueLen - 2);
  std::vector<u8> uncompressed(point + 2, point + attribute.ulValueLen);
  // 64 bytes are x and y alone; OpenSSL needs the form byte 04 before them to read an uncompressed
  // point, which makes 65.
  if (uncompressed.size() == 64) uncompressed.insert(uncompressed.begin(), 0x04);
  ASSERT_EQ(uncompressed.size(), 65u);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, uncompressed.data(), 65);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  ASSERT_GT(EVP_PKEY_fromdata_init(make), 0);
  ASSERT_GT(EVP_PKEY_fromdata(make, &pkey, EVP_PKEY_PUBLIC_KEY, params), 0);
  EVP_PKEY_CTX_free(make);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Hands both numbers over to the signature object, which frees them with itself; they must not
  // be freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  // Null on entry makes i2d_ECDSA_SIG allocate the buffer, which is why it goes back through
  // OPENSSL_free.
  u8* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey, nullptr);
  EXPECT_GT(EVP_PKEY_verify_init(check), 0);
  EXPECT_EQ(EVP_PKEY_verify(check, der, static_cast<size_t>(derLength), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(check);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pkey);
}

// The commands the card answered since the last clearing, by instruction
// byte.
u32 Sent(const PivSim& card, u8 instruction) {
  u32 n = 0;
  // The instruction is the second byte of a command, after the class. The comparison adds 1 or 0,
  // and a command too short to have one is not counted.
  for (const std::vector<u8>& apdu : card.Received()) n += apdu.size() >= 2 && apdu[1] == instruction;
  return n;
}

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsGetData = 0xCB;

// How many objects of the class the session finds.
u32 CountObjects(u32 session, CK_OBJECT_CLASS objectClass) {
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  CK_ATTRIBUTE search{CKA_CLASS, &objectClass, sizeof objectClass};
  // A search that cannot start gives 1000, a number no test expects, so it is not mistaken for an
  // empty token.
  if (f->C_FindObjectsInit(session, &search, 1) != CKR_OK) return 1000;
  // At most 16 handles are fetched, so a larger number of objects would be reported as 16; the
  // tests expect 0 or 4.
  CK_OBJECT_HANDLE found[16];
  CK_ULONG count = 0;
  f->C_FindObjects(session, found, 16, &count);
  // Ends the search; while one is open, PKCS#11 refuses to start another in the same session.
  f->C_FindObjectsFinal(session);
  return static_cast<u32>(count);
}

// One signature of a SHA-256 hash with the first container's key.
u32 SignWithFirstContainer(CARD_DATA& data, CMiniDriverContext* context) {
  // Signs with whatever container comes first and returns the minidriver's code. The signature
  // itself is not verified but freed, so this tells whether the key can be used, not whether the
  // result is right.
  u32 cursor = 0;
  const MiniDriverElement* container = context->NextContainer(&cursor);
  if (!container) return SCARD_E_NO_KEY_CONTAINER;
  std::vector<u8> digest(32, 0x5A);
  CARD_SIGNING_INFO info = Sha256SigningInfo(container, &digest);
  const u32 rv = data.pfnCardSignData(&data, &info);
  if (info.pbSignedData) data.pfnCspFree(info.pbSignedData);
  return rv;
}

// Counts the commands the simulator received, since a needless read would not show in any return
// code. The list is emptied right before the part to be measured.
TEST_F(MiniDriverPcsc, ALoginReadsNoCertificateAgainAndThePinStateAsksTheCardNothing) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  CARD_DATA& data = record_.data;
  u32 cursor = 0;
  u32 containers = 0;
  while (context->NextContainer(&cursor)) ++containers;
  ASSERT_EQ(containers, 4u);
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  card_.ClearReceived();
  CK_TOKEN_INFO info{};
  // The token information has to be answered from what the minidriver's PKCS#11 side already
  // holds: not one command may reach the card.
  ASSERT_EQ(f->C_GetTokenInfo(context->binding.firstSlot, &info), CKR_OK);
  EXPECT_TRUE(card_.Received().empty()) << card_.Received().size() << " commands for the token information";

  char16_t user[] = u"user";
  std::string wrong = "000000";
  u32 attempts = 0;
  EXPECT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(wrong), Size(wrong), &attempts), SCARD_W_WRONG_CHV);
  EXPECT_EQ(attempts, 2u);
  ASSERT_EQ(f->C_GetTokenInfo(context->binding.firstSlot, &info), CKR_OK);
  // The flag follows the failed login just made and disappears after the successful one below.
  EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
  card_.ClearReceived();
  std::string right = "123456";
  ASSERT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(right), Size(right), &attempts), SCARD_S_SUCCESS);
  // The login verifies the PIN and reads no certificate a second time.
  EXPECT_EQ(Sent(card_, kInsVerify), 1u);
  EXPECT_EQ(Sent(card_, kInsGetData), 0u) << TraceLines::Tail(200);
  // The VERIFY and at most one command besides it.
  EXPECT_LE(card_.Received().size(), 2u);
  ASSERT_EQ(f->C_GetTokenInfo(context->binding.firstSlot, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);

  // The keys, the certificates and the containers are all still there, in
  // their order.
  u32 session = 0;
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  EXPECT_EQ(CountObjects(session, CKO_PRIVATE_KEY), 4u);
  EXPECT_EQ(CountObjects(session, CKO_CERTIFICATE), 4u);
  cursor = 0;
  const MiniDriverElement* first = context->NextContainer(&cursor);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(SignWithFirstContainer(data, context), SCARD_S_SUCCESS) << TraceLines::Dump();
  // The list was last emptied before the login, so this covers the login, the counting of the
  // objects and the signature together.
  EXPECT_EQ(Sent(card_, kInsGetData), 0u) << TraceLines::Tail(300);
}

TEST_F(MiniDriverPcsc, PrivateCertificatesAreReadOnceTheUserLogsIn) {
  WriteConfig("[SmartCard PIV]\nCertificateIsPrivate=1\n");
  // Drops the settings once more after the configuration was written, so that the acquisition
  // below works with the new text.
  MiniDriverFreeSettings();
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  u32 session = 0;
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  // Before the login the session finds none of the certificates, while the same session finds all
  // four after it.
  EXPECT_EQ(CountObjects(session, CKO_CERTIFICATE), 0u);
  card_.ClearReceived();
  ASSERT_EQ(Login(context, "123456"), CKR_OK);
  EXPECT_EQ(CountObjects(session, CKO_CERTIFICATE), 4u);
  // Their listing met private entries: it is walked again under the login.
  EXPECT_GE(Sent(card_, kInsGetData), 4u);
}

TEST_F(MiniDriverPcsc, ContextsOnOneConnectionShareItsSlotWhichGoesWithTheLast) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  const u32 slot = context->binding.firstSlot;
  ASSERT_NE(slot, 0u);
  card_.ClearReceived();
  // A second caller's record with the same context and card handles; sharing the slot depends on
  // both being equal. TearDown knows just record_, so this one has to be deleted in the test.
  mdcaller::Record second;
  second.Fill(kCardDataVersionSeven, context_, card_handle_, pcsc_.Atr(card_handle_));
  ASSERT_EQ(CardAcquireContext(&second.data, 0), SCARD_S_SUCCESS) << TraceLines::Dump();
  auto* other = static_cast<CMiniDriverContext*>(second.data.pvVendorSpecific);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(other, context);
  EXPECT_EQ(other->binding.firstSlot, slot);
  EXPECT_EQ(other->binding.slotCount, context->binding.slotCount);
  // The card is not read again for it.
  EXPECT_EQ(Sent(card_, kInsGetData), 0u);
  EXPECT_EQ(Sent(card_, kInsSelect), 0u);
  u32 cursor = 0;
  u32 containers = 0;
  while (other->NextContainer(&cursor)) ++containers;
  EXPECT_EQ(containers, 4u);
  char16_t user[] = u"user";
  std::string right = "123456";
  u32 attempts = 0;
  ASSERT_EQ(second.data.pfnCardAuthenticatePin(&second.data, user, Bytes(right), Size(right), &attempts),
            SCARD_S_SUCCESS);
  EXPECT_EQ(SignWithFirstContainer(second.data, other), SCARD_S_SUCCESS);

  // The first deletion keeps the slot for the other context.
  TraceLines::Clear();
  ASSERT_EQ(second.data.pfnCardDeleteContext(&second.data), SCARD_S_SUCCESS);
  EXPECT_EQ(TraceLines::Count("MD - Slot " + std::to_string(slot) + " kept for another context"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Removed slot"), 0u);
  CK_SLOT_INFO slotInfo{};
  // Asks PKCS#11 itself whether the slot is still there, apart from what the trace says.
  EXPECT_EQ(HelperPkcs11GetFunctions()->C_GetSlotInfo(slot, &slotInfo), CKR_OK);
  CARD_DATA& data = record_.data;
  ASSERT_EQ(data.pfnCardAuthenticatePin(&data, user, Bytes(right), Size(right), &attempts), SCARD_S_SUCCESS);
  EXPECT_EQ(SignWithFirstContainer(data, context), SCARD_S_SUCCESS) << TraceLines::Dump();

  // A context on another connection gets a slot of its own; after new
  // handles the one left binds anew and its old slot goes.
  mdcaller::Record third;
  PcscHandle handle = 0;
  // The same card over another connection: the handle differs, and with it the slot.
  ASSERT_EQ(Connect(&handle), 0);
  third.Fill(kCardDataVersionSeven, context_, handle, pcsc_.Atr(handle));
  ASSERT_EQ(CardAcquireContext(&third.data, 0), SCARD_S_SUCCESS);
  auto* own = static_cast<CMiniDriverContext*>(third.data.pvVendorSpecific);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->binding.firstSlot, slot);
  // Deleted before its own connection is closed, as the minidriver works on that handle.
  ASSERT_EQ(third.data.pfnCardDeleteContext(&third.data), SCARD_S_SUCCESS);
  pcsc_.Disconnect(handle);
  TraceLines::Clear();
  ASSERT_EQ(pcsc_.Disconnect(card_handle_), 0);
  card_handle_ = 0;
  ASSERT_EQ(Connect(&card_handle_), 0);
  // As after any reconnect, the next card function finds the new handle. With no other context
  // left on the old slot, the re-binding has to remove it, and asking for its information must
  // fail.
  data.hScard = card_handle_;
  CARD_CAPABILITIES capabilities{CARD_CAPABILITIES_CURRENT_VERSION, 0, 0};
  EXPECT_EQ(data.pfnCardQueryCapabilities(&data, &capabilities), SCARD_S_SUCCESS);
  EXPECT_NE(context->binding.firstSlot, slot);
  EXPECT_NE(HelperPkcs11GetFunctions()->C_GetSlotInfo(slot, &slotInfo), CKR_OK);
  EXPECT_EQ(Login(context, "123456"), CKR_OK);
}

TEST_F(MiniDriverPcsc, AContextOnASharedSlotReloadsWithoutEndingTheOthersLogin) {
  CMiniDriverContext* context = Acquire();
  ASSERT_NE(context, nullptr);
  mdcaller::Record second;
  second.Fill(kCardDataVersionSeven, context_, card_handle_, pcsc_.Atr(card_handle_));
  ASSERT_EQ(CardAcquireContext(&second.data, 0), SCARD_S_SUCCESS);
  auto* other = static_cast<CMiniDriverContext*>(second.data.pvVendorSpecific);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->binding.firstSlot, context->binding.firstSlot);
  ASSERT_EQ(Login(context, "123456"), CKR_OK);
  u32 session = 0;
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  // The counter the context last saw on the token. Setting a context's copy one lower, as below,
  // makes it look as if it had missed a change.
  const u32 counter = context->updateCount;
  ASSERT_NE(counter, 0xFFFFFFFFu);

  // The other context missed a change that this one took: it reloads its
  // files, and the token they share is current, so this login stays.
  other->updateCount = counter - 1;
  TraceLines::Clear();
  // The first context still holds the current value, so the shared token needs no new reading: the
  // other one reloads its files, takes the counter and leaves the sessions alone.
  other->CheckFreshness(false);
  EXPECT_EQ(TraceLines::Count("MD - Reload virtual file system"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Reinitialized pkcs11"), 0u);
  EXPECT_EQ(other->updateCount, counter);
  EXPECT_TRUE(MiniDriverSessionLoggedIn(session, nullptr));
  EXPECT_EQ(SignWithFirstContainer(record_.data, context), SCARD_S_SUCCESS);

  // A change neither took (another process's) reads the token afresh for
  // both: the sessions on it end, and the next call opens new ones.
  context->updateCount = counter - 1;
  other->updateCount = counter - 1;
  TraceLines::Clear();
  other->CheckFreshness(false);
  EXPECT_EQ(TraceLines::Count("MD - Reinitialized pkcs11"), 1u) << TraceLines::Dump();
  // The check ran on the other context, yet this one's session handles must be zeroed too; they
  // would otherwise refer to sessions that have ended.
  for (u32 held : context->binding.session) EXPECT_EQ(held, 0u);
  CARD_CAPABILITIES capabilities{CARD_CAPABILITIES_CURRENT_VERSION, 0, 0};
  // Any card function would do: it makes the context take up the token again, after which
  // GetSession gives a session that PKCS#11 accepts.
  EXPECT_EQ(record_.data.pfnCardQueryCapabilities(&record_.data, &capabilities), SCARD_S_SUCCESS);
  ASSERT_EQ(context->GetSession(ROLE_USER, &session, nullptr), SCARD_S_SUCCESS);
  CK_SESSION_INFO info{};
  EXPECT_EQ(HelperPkcs11GetFunctions()->C_GetSessionInfo(session, &info), CKR_OK);
  ASSERT_EQ(second.data.pfnCardDeleteContext(&second.data), SCARD_S_SUCCESS);
}

}  // namespace

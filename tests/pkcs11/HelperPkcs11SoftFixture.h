// The convenience layer's fixture: a soft token in a private root, the
// built-in function list initialised and registered as the process's wrapper.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "tokens/SoftTokenTestSupport.h"

// Brings up one token and its slot for a test, and offers helpers that create and read objects on
// it. A derived SetUp calls this one first and can then use fl_ and slot_. Session() opens and
// logs in on first use, and Data, X509Certificate and Value share that session. SessionCount opens
// none, so it includes the test's own session only once one of those has run.
class HelperPkcs11SoftFixture : public softtoken::SoftTokenFixture {
 protected:
  static constexpr char kPin[] = "1357";

  explicit HelperPkcs11SoftFixture(const char* label, std::string extraConfig = "")
      : label_(label), extraConfig_(std::move(extraConfig)) {}

  void SetUp() override {
    SoftTokenFixture::SetUp();
    // The extra text follows the last key, so lines without a section header of their own land in
    // [TokenVSC].
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n" + extraConfig_);
    ClearPathCaches();
    ASSERT_NE(Ready(label_, 0x40, kPin), nullptr);
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    // Set only after C_Initialize succeeded. A failed ASSERT leaves SetUp early but TearDown still
    // runs, and it must finalise only what was initialised.
    initialised_ = true;
    Pkcs11WrapperCalls calls{fl_};
    HelperPkcs11RegisterWrapper(&calls);
    // Room for 16 going in, number of slots found coming out. Exactly one is required, so slot_ is
    // unambiguous.
    CK_ULONG count = 16;
    CK_SLOT_ID slots[16];
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    slot_ = slots[0];
  }
  // The wrapper goes first, so that helpers no longer reach the list; the session is closed before
  // C_Finalize, which ends the validity of its handle.
  void TearDown() override {
    HelperPkcs11RegisterWrapper(nullptr);
    if (session_) fl_->C_CloseSession(session_);
    if (initialised_) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    SoftTokenFixture::TearDown();
  }

  // The test's own session, logged in as the user.
  CK_SESSION_HANDLE Session() {
    if (session_) return session_;
    EXPECT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
              CKR_OK);
    // C_Login takes a writable pointer and a length, so the PIN is copied without its terminator.
    // A kPin of another length needs both the array and the literal 4s changed.
    u8 pin[4];
    std::memcpy(pin, kPin, 4);
    EXPECT_EQ(fl_->C_Login(session_, CKU_USER, pin, 4), CKR_OK);
    return session_;
  }

  // A token data object; the extra attributes follow class and label.
  CK_OBJECT_HANDLE Data(const char* label, const std::string& value, bool modifiable = true,
                        const char* application = nullptr) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = 1, no = 0;
    CK_BBOOL mod = modifiable ? 1 : 0;
    CK_ATTRIBUTE t[6] = {{CKA_CLASS, &dataClass, 4},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &no, 1},
                         {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::strlen(label))},
                         {CKA_VALUE, const_cast<char*>(value.data()), static_cast<CK_ULONG>(value.size())},
                         {CKA_MODIFIABLE, &mod, 1}};
    CK_ULONG count = 6;
    // One entry more than the template, for the optional application: it goes to index 6 and
    // raises count to 7. The entries point at locals and arguments, which must live until
    // C_CreateObject returns.
    CK_ATTRIBUTE all[7];
    std::memcpy(all, t, sizeof t);
    if (application) {
      all[count++] = {CKA_APPLICATION, const_cast<char*>(application),
                      static_cast<CK_ULONG>(std::strlen(application))};
    }
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(fl_->C_CreateObject(Session(), all, count, &object), CKR_OK) << label;
    return object;
  }

  // A token X.509 certificate object with its key id.
  CK_OBJECT_HANDLE X509Certificate(const std::vector<u8>& der, const std::string& id) {
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ULONG x509 = CKC_X_509;
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &certificateClass, 4},
                        {CKA_CERTIFICATE_TYPE, &x509, 4},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())},
                        {CKA_VALUE, const_cast<u8*>(der.data()), static_cast<CK_ULONG>(der.size())}};
    CK_OBJECT_HANDLE object = 0;
    // The 5 must match the number of entries in the template above.
    EXPECT_EQ(fl_->C_CreateObject(Session(), t, 5, &object), CKR_OK);
    return object;
  }

  // Asks for the length with a null buffer, then fetches into a string of that size, so values
  // with zero bytes survive. A failure returns "<error>" and shows up in the caller's comparison.
  std::string Value(CK_OBJECT_HANDLE object) {
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    if (fl_->C_GetAttributeValue(Session(), object, &a, 1) != CKR_OK) return "<error>";
    std::string value(a.ulValueLen, '\0');
    a.pValue = value.data();
    if (fl_->C_GetAttributeValue(Session(), object, &a, 1) != CKR_OK) return "<error>";
    return value;
  }

  CK_ULONG SessionCount() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(fl_->C_GetTokenInfo(slot_, &info), CKR_OK);
    return info.ulSessionCount;
  }

  // Only the pointer is kept, so the label must outlive the fixture, as a static array or literal
  // does.
  const char* label_;
  std::string extraConfig_;
  CK_FUNCTION_LIST* fl_ = nullptr;
  bool initialised_ = false;
  CK_SLOT_ID slot_ = 0;
  // 0 means not opened yet; Session() and TearDown both test for it.
  CK_SESSION_HANDLE session_ = 0;
};

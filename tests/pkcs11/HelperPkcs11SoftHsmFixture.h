// SoftHSM2 as the external library of the convenience-layer tests: its own
// configuration and token folder under the test's root, one token with an SO
// and a user PIN, its list behind a counting double registered as the
// process's wrapper (as another maker's library).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/CountingFunctionList.h"
#include "core/ConfigTestRoot.h"
#include "faces/Pkcs11ExternalLibrary.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"

class HelperPkcs11SoftHsmFixture : public ConfigTestRoot {
 protected:
  static constexpr char kLibrary[] = "/usr/lib/softhsm/libsofthsm2.so";
  static constexpr char kLabel[] = "helper-hsm";
  static constexpr char kSoPin[] = "87654321";
  static constexpr char kUserPin[] = "123456";

  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access(kLibrary, R_OK) != 0) GTEST_SKIP() << kLibrary << " is not installed";
    const std::string tokens = root_.Path("softhsm");
    ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
    const std::string conf = root_.Path("softhsm2.conf");
    std::ofstream(conf) << "directories.tokendir = " << tokens << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    const char* saved = std::getenv("SOFTHSM2_CONF");
    hadConf_ = saved != nullptr;
    if (saved) savedConf_ = saved;
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    confSet_ = true;
    ASSERT_EQ(Pkcs11ExternalLoad(nullptr, kLibrary, &library_, &list_), Pkcs11ExternalResult::kLoaded);
    ASSERT_NO_FATAL_FAILURE(MakeToken());
    counting_ = std::make_unique<CountingFunctionList>(list_);
    Pkcs11WrapperCalls calls{counting_->List(), true};
    HelperPkcs11RegisterWrapper(&calls);
  }

  void TearDown() override {
    HelperPkcs11RegisterWrapper(nullptr);
    counting_.reset();
    if (session_ && list_) list_->C_CloseSession(session_);
    if (list_ && list_->C_Finalize) list_->C_Finalize(nullptr);
    if (list_) Pkcs11ExternalUnload(library_, list_);
    if (confSet_ && hadConf_) setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
    if (confSet_ && !hadConf_) unsetenv("SOFTHSM2_CONF");
    ConfigTestRoot::TearDown();
  }

  static u8* PinBytes(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }

  // SoftHSM keeps a login while one of the application's sessions is open:
  // the test's own logged-in session.
  CK_SESSION_HANDLE LoggedIn() {
    if (session_) return session_;
    EXPECT_EQ(list_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
              CKR_OK);
    const CK_RV rv = list_->C_Login(session_, CKU_USER, PinBytes(kUserPin), std::strlen(kUserPin));
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    return session_;
  }

  // Every session the helpers opened was closed again: only the test's own
  // is left.
  void ExpectSessionsClosed() {
    // SoftHSM numbers its sessions from 1 and does not count them.
    for (CK_SESSION_HANDLE handle = 1; handle < 256; ++handle) {
      CK_SESSION_INFO info{};
      if (handle != session_) {
        EXPECT_NE(list_->C_GetSessionInfo(handle, &info), CKR_OK) << "session " << handle << " left open";
      }
    }
  }

  OsHandle library_ = nullptr;
  CK_FUNCTION_LIST* list_ = nullptr;
  std::unique_ptr<CountingFunctionList> counting_;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;

 private:
  std::vector<CK_SLOT_ID> Slots() {
    CK_ULONG count = 0;
    EXPECT_EQ(list_->C_GetSlotList(true, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(list_->C_GetSlotList(true, slots.data(), &count), CKR_OK);
    slots.resize(count);
    return slots;
  }

  void MakeToken() {
    ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
    std::vector<CK_SLOT_ID> slots = Slots();
    ASSERT_FALSE(slots.empty());
    u8 label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, kLabel, std::strlen(kLabel));
    ASSERT_EQ(list_->C_InitToken(slots[0], PinBytes(kSoPin), std::strlen(kSoPin), label), CKR_OK);
    // Started again, the token sits in its final slot.
    ASSERT_EQ(list_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
    for (CK_SLOT_ID slot : Slots()) {
      CK_TOKEN_INFO info{};
      if (list_->C_GetTokenInfo(slot, &info) != CKR_OK || std::memcmp(info.label, label, 32) != 0) continue;
      slot_ = slot;
    }
    ASSERT_NE(slot_, 0u);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(list_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(list_->C_Login(session, CKU_SO, PinBytes(kSoPin), std::strlen(kSoPin)), CKR_OK);
    ASSERT_EQ(list_->C_InitPIN(session, PinBytes(kUserPin), std::strlen(kUserPin)), CKR_OK);
    ASSERT_EQ(list_->C_CloseSession(session), CKR_OK);
  }

  std::string savedConf_;
  bool confSet_ = false;
  bool hadConf_ = false;
};

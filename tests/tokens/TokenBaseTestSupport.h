// Shared pieces of the token-base tests: a private configuration root whose
// main configuration a test writes, with the mechanism policy re-read for
// each test, the trace lines captured, and a base token whose protected state
// a test can set and whose login and PIN calls it can see.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pkcs11/MechanismPolicy.h"
#include "tokens/Token.h"

class TokenBaseRoot : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    MechanismPolicyRelease();
    TraceLines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(savedCallback_);
    MechanismPolicyRelease();
    ConfigTestRoot::TearDown();
  }
  // Replaces the main configuration; the policy reads it again.
  void Configure(const std::string& text) {
    Write(MainPath(), text);
    MechanismPolicyRelease();
  }
  static size_t Logged(const std::string& part) { return TraceLines::Count(part); }

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

// A base token with its state open to the test.
class ProbeToken : public CToken {
 public:
  CK_TOKEN_INFO& Info() { return tokenInfo_; }
  CStoreObject& Objects() { return objects_; }
  std::atomic<i64>& Deadline() { return logoutDeadline_; }
  u32& Timeout() { return loginTimeout_; }
  void SetSection(const char* section) { section_ = section; }

  bool IsLoggedIn(u32 userType, const CBuffer*) override {
    return loggedIn_ != kNoUser && (userType == kNoUser || userType == loggedIn_);
  }
  CK_RV Logout() override {
    ++logouts;
    loggedIn_ = kNoUser;
    return CKR_OK;
  }
  CK_RV SetPin(CK_USER_TYPE userType, const CBuffer& oldPin, const CBuffer& newPin) override {
    pinUser = userType;
    oldPinSeen.assign(oldPin.GetData(), oldPin.GetData() + oldPin.GetLength());
    newPinSeen.assign(newPin.GetData(), newPin.GetData() + newPin.GetLength());
    return CKR_OK;
  }

  u32 loggedIn_ = kNoUser;
  u32 logouts = 0;
  u32 pinUser = 0;
  std::vector<u8> oldPinSeen;
  std::vector<u8> newPinSeen;
};

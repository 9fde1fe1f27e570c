// The CryptoAPI provider's settings record of section "CSP", the bracket of
// its calls (lock, call trace, Win32 codes) and its log names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/Protect.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspApi.h"
#include "winprov/csp/CspNames.h"

namespace {

class CspSettingsTest : public ConfigTestRoot {
 protected:
  void TearDown() override {
    TraceSetCallback(nullptr);
    TraceSetCallMask(0);
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }
  // The record of a new process with this configuration.
  const CspSettings* With(const std::string& text) {
    Write(MainPath(), text);
    CspFreeSettings();
    return CspGetSettings();
  }
};

TEST_F(CspSettingsTest, NoSectionIsOffAndAnEmptyOneHasTheDefaults) {
  EXPECT_EQ(With("[Other]\nKey=1\n"), nullptr);
  EXPECT_FALSE(CspIsEnabled());
  EXPECT_EQ(With("[CSP]\nComponentEnable=0\n"), nullptr);
  EXPECT_EQ(With("[CSP]\nComponentDisable=1\n"), nullptr);

  const CspSettings* s = With("[CSP]\n");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->version, 0u);
  EXPECT_EQ(s->type, 1u);
  // The insert dialog and CPGenRandom are off unless switched on.
  EXPECT_FALSE(s->insertAllowed);
  EXPECT_FALSE(s->randomAllowed);
  EXPECT_FALSE(s->silentDisabled);
  EXPECT_TRUE(s->softAtNewKeySet);
  EXPECT_TRUE(s->storeContainerName);
  EXPECT_FALSE(s->keepConnected);
  EXPECT_TRUE(s->rememberFailedAttempt);
  EXPECT_TRUE(s->allowEmptyMemoryStore);
  EXPECT_EQ(s->allowCustomProperty, 0xFFFFu);
  EXPECT_EQ(s->tokenPresentMode, kCspTokenPresentWait);
  EXPECT_EQ(s->tokenPresentValue, 3000u);
  EXPECT_EQ(s->providerName, "Vemox CSP");
  EXPECT_EQ(s->algorithmInfo, "DES,off;MD5,off;ECDH,off;ECDSA,off");
  EXPECT_EQ(s->defaultPin.GetLength(), 0u);
  EXPECT_EQ(s->friendlyName, "{subject:2.5.4.3} ({issuer:2.5.4.3})");
  EXPECT_EQ(s->allowToken, 255u);
  EXPECT_EQ(s->otherStoreList, "TrustedPeople;addressbook");
  EXPECT_TRUE(CspIsProviderName("Vemox CSP"));
  EXPECT_FALSE(CspIsProviderName("vemox csp"));
  char name[16];
  u32 type = 0;
  ASSERT_TRUE(CspGetProviderName(name, sizeof name, &type));
  EXPECT_STREQ(name, "Vemox CSP");
  EXPECT_EQ(type, 1u);
  EXPECT_FALSE(CspGetProviderName(name, 9, &type));
}

TEST_F(CspSettingsTest, EveryKeyIsRead) {
  const CspSettings* s = With(
      "[PKCS11]\nFriendlyName=P11 {subject:2.5.4.3}\n"
      "[CSP]\nProviderVersion=0x0102\nProviderType=24\nDisableInsert=0\nDisableRandom=0\nDisableSilent=1\n"
      "DeleteAtNewKeySet=1\nAcceptBothKeySet=1\nAllowSoftAtNewKeySet=0\nVerifySignature=1\n"
      "StoreContainerName=0\nCheckUpdateCounter=1\nKeepConnected=1\nNoInternalContainerName=1\n"
      "UniqueContainerName=3\nContainerNameMode=2\nSortCertificate=5\nBlockDuringManagement=1\n"
      "RememberFailedAttempt=0\nAllowEmptyMemoryStore=0\nAllowCustomProperty=0x21\nProviderName=Own CSP\n"
      "AllowCertificate={subject:2.5.4.3}=Alice\nAllowToken=5\nDefaultCertificate=ABCD\n"
      "OtherStoreList=Root\n");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->version, 0x102u);
  EXPECT_EQ(s->type, 24u);
  EXPECT_TRUE(s->insertAllowed);
  EXPECT_TRUE(s->randomAllowed);
  EXPECT_TRUE(s->silentDisabled);
  EXPECT_TRUE(s->deleteAtNewKeySet);
  EXPECT_TRUE(s->acceptBothKeySet);
  EXPECT_FALSE(s->softAtNewKeySet);
  EXPECT_TRUE(s->verifySignature);
  EXPECT_FALSE(s->storeContainerName);
  EXPECT_TRUE(s->checkUpdateCounter);
  EXPECT_TRUE(s->keepConnected);
  EXPECT_TRUE(s->noInternalContainerName);
  EXPECT_EQ(s->uniqueContainerName, 3u);
  EXPECT_EQ(s->containerNameMode, 2u);
  EXPECT_EQ(s->sortCertificate, 5u);
  EXPECT_TRUE(s->blockDuringManagement);
  EXPECT_FALSE(s->rememberFailedAttempt);
  EXPECT_FALSE(s->allowEmptyMemoryStore);
  EXPECT_EQ(s->allowCustomProperty, 0x21u);
  EXPECT_EQ(s->providerName, "Own CSP");
  EXPECT_EQ(s->friendlyName, "P11 {subject:2.5.4.3}");
  EXPECT_EQ(s->allowCertificate, "{subject:2.5.4.3}=Alice");
  EXPECT_EQ(s->allowToken, 5u);
  EXPECT_EQ(s->defaultCertificate, "ABCD");
  EXPECT_EQ(s->otherStoreList, "Root");
  // Read once: a changed file is seen by the next process only.
  Write(MainPath(), "[CSP]\nProviderName=Later\n");
  EXPECT_EQ(CspGetSettings()->providerName, "Own CSP");
}

TEST_F(CspSettingsTest, TokenPresentModeForms) {
  struct Row {
    const char* text;
    u8 mode;
    u32 value;
  } rows[] = {
      {"wait", kCspTokenPresentWait, 3000},    {"wait 500", kCspTokenPresentWait, 500},
      {"wait 0", kCspTokenPresentWait, 3000},  {"reload", kCspTokenPresentReload, 1},
      {"reload 3", kCspTokenPresentReload, 3}, {"none", kCspTokenPresentNone, 0},
      {"", kCspTokenPresentNone, 0},           {"wait 16777217", kCspTokenPresentWait, 1},
      {"waitx", kCspTokenPresentWait, 3000},   {"wait500", kCspTokenPresentWait, 3000},
  };
  for (const Row& row : rows) {
    const CspSettings* s = With(std::string("[CSP]\nRequireTokenPresentMode=") + row.text + "\n");
    ASSERT_NE(s, nullptr) << row.text;
    EXPECT_EQ(s->tokenPresentMode, row.mode) << row.text;
    EXPECT_EQ(s->tokenPresentValue, row.value) << row.text;
  }
}

TEST_F(CspSettingsTest, AlgorithmInfoReplacesTheWholeDefault) {
  EXPECT_EQ(With("[CSP]\nAlgorithmInfo=\n")->algorithmInfo, "");
  EXPECT_EQ(With("[CSP]\nAlgorithmInfo=RC4,off\n")->algorithmInfo, "RC4,off");
  EXPECT_EQ(With("[CSP]\nProviderName=\n")->providerName, "Vemox CSP");
}

// The default PIN may be stored protected; a plain one stays as it is, and
// neither reaches the trace.
TEST_F(CspSettingsTest, DefaultPinIsReadPlainOrProtectedAndNeverTraced) {
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  char protectedPin[128] = "Secret-2468";
  ASSERT_TRUE(ProtectText(true, "CSP", protectedPin, sizeof protectedPin, true));
  ASSERT_STRNE(protectedPin, "Secret-2468");
  for (const std::string& stored : {std::string("Secret-2468"), std::string(protectedPin)}) {
    const CspSettings* s = With("[CSP]\nDefaultPin=" + stored + "\n");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->defaultPin.GetLength(), 12u) << stored;
    EXPECT_EQ(std::memcmp(s->defaultPin.GetData(), "Secret-2468", 12), 0) << stored;
  }
  // Base64 of bytes that do not restore is a PIN of its own.
  const CspSettings* s = With("[CSP]\nDefaultPin=QUJDREVGR0g=\n");
  ASSERT_EQ(s->defaultPin.GetLength(), 13u);
  EXPECT_EQ(std::memcmp(s->defaultPin.GetData(), "QUJDREVGR0g=", 13), 0);
  EXPECT_EQ(TraceLines::Count("Secret-2468"), 0u);
  EXPECT_EQ(TraceLines::Count(protectedPin), 0u);
}

TEST_F(CspSettingsTest, CallsTraceAndLeaveWin32Codes) {
  TraceSetCallback(TraceLines::Collect);
  TraceSetCallMask(1u << kCspCallGroup);
  TraceLines::Clear();
  CspApiEnter("SignHash");
  OsSetLastError(0x80090028);  // NTE_BUFFER_TOO_SMALL
  CspApiLeave("SignHash", false);
  EXPECT_EQ(OsGetLastError(), 234u);  // ERROR_MORE_DATA
  CspApiEnter("GetProvParam");
  OsSetLastError(0x80090016);
  CspApiLeave("GetProvParam", false);
  EXPECT_EQ(OsGetLastError(), 0x80090016u);
  {
    CCspApiCall call("CreateHash");
    OsSetLastError(0);
    EXPECT_TRUE(call.Leave(true));
  }
  EXPECT_EQ(OsGetLastError(), 0u);
  EXPECT_EQ(TraceLines::Count("CSP - SignHash ..."), 2u);
  EXPECT_EQ(TraceLines::Count("CSP - SignHash ... " + std::string(OsGetErrorText(234))), 1u);
  EXPECT_EQ(TraceLines::Count("CSP - CreateHash ... OK"), 1u);
  // The call lock is given back: another thread gets through.
  bool entered = false;
  std::thread other([&] {
    CspApiEnter("Other");
    entered = true;
    CspApiLeave("Other", true);
  });
  other.join();
  EXPECT_TRUE(entered);
}

TEST(CspNames, ParametersAndProviderTypes) {
  EXPECT_STREQ(CspHashParamName(2), "HP_HASHVAL");
  EXPECT_STREQ(CspHashParamName(3), "[Unknown]");
  EXPECT_STREQ(CspKeyParamName(19), "KP_EFFECTIVE_KEYLEN");
  EXPECT_STREQ(CspKeyParamName(0x80544200), "KP_QUENBRIDGE_NO_NEED_PIN");
  EXPECT_STREQ(CspKeyParamName(20), "[Unknown]");
  EXPECT_STREQ(CspProvParamName(0x80544201), "PP_QUENBRIDGE_USER_CERT_BUFFER");
  EXPECT_STREQ(CspProvParamName(46), "PP_ROOT_CERTSTORE");
  EXPECT_STREQ(CspProvParamName(7), "[Unknown]");
  EXPECT_STREQ(CspProviderTypeName(0), "KSP");
  EXPECT_STREQ(CspProviderTypeName(24), "CSP/RSA-AES");
  EXPECT_STREQ(CspProviderTypeName(0xabc), "0x00000ABC");
}

}  // namespace

// The minidriver's settings of section "MiniDriver": defaults, every key,
// the version bounds, the consistency rules, the settings log, and the
// property values and PIN information a context derives from them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

class MiniDriverSettingsTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    MiniDriverFreeSettings();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    MiniDriverFreeSettings();
    ConfigTestRoot::TearDown();
  }
  MiniDriverSettings* Read(const std::string& keys) {
    MiniDriverFreeSettings();
    Write(MainPath(), "[MiniDriver]\nComponentEnable=1\n" + keys);
    ClearPathCaches();
    return MiniDriverGetSettings();
  }
  static std::string Text(const char* text) { return text ? text : "<none>"; }
};

TEST_F(MiniDriverSettingsTest, DefaultsStandWithoutKeysAndEveryKeyIsRead) {
  const MiniDriverSettings* s = Read("");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(Text(s->providerName), "Microsoft Base Smart Card Crypto Provider");
  EXPECT_EQ(s->providerType, 1u);
  EXPECT_EQ(s->registerCardPrefix, nullptr);
  EXPECT_EQ(s->version, 7u);
  EXPECT_TRUE(s->guidKeyId && s->replaceCertificate && s->ignoreFileCMap && s->ignoreFileCardCF);
  EXPECT_TRUE(s->keyGeneration && s->certificateCompression);
  EXPECT_FALSE(s->ignoreLogout || s->fileCacheDisable || s->pinCacheDisable || s->pinCacheNonRep ||
               s->readOnly || s->useSuppliedPadding || s->useExternCardCF || s->writePublicKey ||
               s->checkFileCMap || s->noPkcs11Keys || s->noPkcs11Certificate);
  EXPECT_EQ(s->writeBlockSize, 192u);
  EXPECT_EQ(s->keyMaxSize, 0u);
  EXPECT_EQ(s->keyMinSize, 0u);
  EXPECT_EQ(s->pinCacheTimeout, 0u);
  EXPECT_EQ(s->sortCertificate, 0u);
  EXPECT_EQ(s->allowCertificate, nullptr);
  EXPECT_EQ(s->allowToken, 1u);

  s = Read(
      "ProviderName=Vemox Card Provider\nProviderType=24\nRegisterCardPrefix=Vemox \nVersion=6\n"
      "SortCertificate=3\nGuidKeyId=0\nReplaceCertificate=0\nIgnoreFileCMap=0\nIgnoreFileCardCF=0\n"
      "IgnoreLogout=1\nFileCacheDisable=1\nPinCacheDisable=1\nPinCacheNonRep=1\nPinCacheTimeout=30\n"
      "ReadOnly=1\nWriteBlockSize=512\nKeyMaxSize=4096\nKeyMinSize=2048\nUseSuppliedPadding=1\n"
      "UseExternCardCF=1\nKeyGeneration=0\nCertificateCompression=0\nWritePublicKey=1\nCheckFileCMap=1\n"
      "NoPkcs11Keys=1\nNoPkcs11Certificate=1\nAllowCertificate=issuer:Test CA\nAllowToken=0x21\n");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Text(s->providerName), "Vemox Card Provider");
  EXPECT_EQ(s->providerType, 24u);
  EXPECT_EQ(Text(s->registerCardPrefix), "Vemox ");
  EXPECT_EQ(s->version, 6u);
  EXPECT_EQ(s->sortCertificate, 3u);
  EXPECT_FALSE(s->guidKeyId || s->replaceCertificate || s->ignoreFileCMap || s->ignoreFileCardCF ||
               s->keyGeneration || s->certificateCompression);
  EXPECT_TRUE(s->ignoreLogout && s->fileCacheDisable && s->pinCacheDisable && s->pinCacheNonRep &&
              s->readOnly && s->useSuppliedPadding && s->useExternCardCF && s->writePublicKey &&
              s->checkFileCMap && s->noPkcs11Keys && s->noPkcs11Certificate);
  EXPECT_EQ(s->pinCacheTimeout, 30u);
  EXPECT_EQ(s->writeBlockSize, 512u);
  EXPECT_EQ(s->keyMaxSize, 4096u);
  EXPECT_EQ(s->keyMinSize, 2048u);
  EXPECT_EQ(Text(s->allowCertificate), "issuer:Test CA");
  EXPECT_EQ(s->allowToken, 0x21u);

  // The record is read once: a later change waits for a new process.
  Write(MainPath(), "[MiniDriver]\nVersion=4\n");
  ClearPathCaches();
  EXPECT_EQ(MiniDriverGetSettings()->version, 6u);
}

TEST_F(MiniDriverSettingsTest, TheVersionStaysWithinFourToSeven) {
  const std::pair<const char*, u32> cases[] = {
      {"Version=3\n", 4}, {"Version=0\n", 4}, {"Version=5\n", 5}, {"Version=9\n", 7}, {"", 7}};
  for (const auto& [keys, version] : cases) {
    const MiniDriverSettings* s = Read(keys);
    ASSERT_NE(s, nullptr) << keys;
    EXPECT_EQ(s->version, version) << keys;
  }
}

TEST_F(MiniDriverSettingsTest, WithoutItsSectionOrSwitchedOffTheMinidriverIsOff) {
  Write(MainPath(), "[PKCS11]\nComponentEnable=1\n");
  ClearPathCaches();
  EXPECT_EQ(MiniDriverGetSettings(), nullptr);
  EXPECT_EQ(TraceLines::Count("Helper - Application BLOCKED configuration section 'MiniDriver'"), 1u);
  EXPECT_EQ(Read("ComponentDisable=1\n"), nullptr);
  EXPECT_EQ(Read("ComponentEnable=0\n"), nullptr);
}

TEST_F(MiniDriverSettingsTest, TheConsistencyRulesClearWhatCannotWorkTogether) {
  MiniDriverSettings* s = Read("UseExternCardCF=1\nNoPkcs11Keys=1\nCheckFileCMap=1\n");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->ignoreFileCMap && s->ignoreFileCardCF);
  MiniDriverApplyHostRules(s);
  EXPECT_FALSE(s->ignoreFileCMap);
  EXPECT_FALSE(s->ignoreFileCardCF);
  EXPECT_FALSE(s->checkFileCMap);
  EXPECT_EQ(TraceLines::Count("MD - Ignore cmapfile not allowed"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Ignore cardcf file not allowed"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Check cmapfile not allowed (or allow load pkcs11 keys)"), 1u);
  // Nothing more to clear the second time.
  TraceLines::Clear();
  MiniDriverApplyHostRules(s);
  EXPECT_EQ(TraceLines::Count("not allowed"), 0u);

  s = Read("CheckFileCMap=1\n");
  MiniDriverApplyHostRules(s);
  EXPECT_TRUE(s->checkFileCMap);
  EXPECT_TRUE(s->ignoreFileCMap);
}

TEST_F(MiniDriverSettingsTest, TheSettingsLogHasOneLinePerValue) {
  const MiniDriverSettings* s = Read("AllowToken=0x2F\nPinCacheTimeout=15\n");
  ASSERT_NE(s, nullptr);
  TraceLines::Clear();
  MiniDriverLogSettings(s);
  EXPECT_EQ(TraceLines::Count("MD - "), 29u) << TraceLines::Dump();
  for (const char* line : {"MD - Enabled:                TRUE", "MD - Version:                7",
                           "MD - AllowCertificate:       '[null]'", "MD - AllowToken:             0x2F",
                           "MD - PinCacheTimeout:        15",
                           "MD - ProviderName:           'Microsoft Base Smart Card Crypto Provider'",
                           "MD - ProviderType:           CSP/RSA-FULL",
                           "MD - RegisterCardPrefix:     '[null]'", "MD - WriteBlockSize:         192"}) {
    EXPECT_EQ(TraceLines::Count(line), 1u) << line;
  }
}

// A context on a card of `slots` slots from slot 4, with the settings.
CMiniDriverContext* ContextOn(CMiniDriverContext* context, MiniDriverSettings* settings, u32 slots,
                              bool dotNet = false) {
  std::memset(context, 0, sizeof *context);
  context->settings = settings;
  context->binding.firstSlot = 4;
  context->binding.slotCount = slots;
  context->dotNetModel = dotNet;
  return context;
}

TEST_F(MiniDriverSettingsTest, KeySizesFollowTheConfiguredBounds) {
  struct Case {
    const char* keys;
    u32 minimum, defaultSize, maximum, increment;
  };
  const Case cases[] = {
      {"", 1024, 1024, 2048, 1024},
      {"KeyMinSize=1024\nKeyMaxSize=4096\n", 1024, 1024, 4096, 3072},
      {"KeyMinSize=1024\nKeyMaxSize=1536\n", 1024, 1024, 1536, 512},
      {"KeyMinSize=4096\nKeyMaxSize=2048\n", 2048, 1024, 2048, 0},
      {"KeyMaxSize=512\n", 512, 512, 512, 0},
      {"KeyMinSize=768\nKeyMaxSize=4096\n", 768, 1024, 4096, 3840},
  };
  for (const Case& c : cases) {
    CMiniDriverContext context;
    MiniDriverComputeProperties(ContextOn(&context, Read(c.keys), 1));
    const CARD_KEY_SIZES& k = context.keySizes;
    EXPECT_EQ(k.dwVersion, 1u) << c.keys;
    EXPECT_EQ(k.dwMinimumBitlen, c.minimum) << c.keys;
    EXPECT_EQ(k.dwDefaultBitlen, c.defaultSize) << c.keys;
    EXPECT_EQ(k.dwMaximumBitlen, c.maximum) << c.keys;
    EXPECT_EQ(k.dwIncrementalBitlen, c.increment) << c.keys;
  }
}

TEST_F(MiniDriverSettingsTest, PropertiesAndThePinInformationOfEachRole) {
  CMiniDriverContext context;
  MiniDriverComputeProperties(ContextOn(&context, Read("PinCacheTimeout=60\n"), 3));
  EXPECT_EQ(context.capabilities.dwVersion, 1u);
  EXPECT_EQ(context.capabilities.fCertificateCompression, 1);
  EXPECT_EQ(context.capabilities.fKeyGen, 1);
  EXPECT_EQ(context.readOnlyMode, 0u);
  EXPECT_EQ(context.cacheMode, 1u);
  EXPECT_EQ(context.x509Enrollment, 1u);
  // Slots 4, 5, 6 are roles 1, 3, 4.
  const PIN_INFO& first = context.pinInfo[ROLE_USER];
  EXPECT_EQ(first.dwVersion, 6u);
  EXPECT_EQ(first.PinType, AlphaNumericPinType);
  EXPECT_EQ(first.PinPurpose, PrimaryCardPin);
  EXPECT_EQ(first.dwChangePermission, PinSetOf(1));
  EXPECT_EQ(first.dwUnblockPermission, PinSetOf(ROLE_ADMIN));
  EXPECT_EQ(first.PinCachePolicy.dwVersion, 6u);
  EXPECT_EQ(first.PinCachePolicy.PinCachePolicyType, PinCacheTimed);
  EXPECT_EQ(first.PinCachePolicy.dwPinCachePolicyInfo, 60u);
  const PIN_INFO& second = context.pinInfo[3];
  EXPECT_EQ(second.PinPurpose, NonRepudiationPin);
  EXPECT_EQ(second.dwChangePermission, PinSetOf(3));
  EXPECT_EQ(second.PinCachePolicy.PinCachePolicyType, PinCacheNone);
  const PIN_INFO& third = context.pinInfo[4];
  EXPECT_EQ(third.PinPurpose, AuthenticationPin);
  EXPECT_EQ(third.PinCachePolicy.PinCachePolicyType, PinCacheTimed);
  const PIN_INFO& admin = context.pinInfo[ROLE_ADMIN];
  EXPECT_EQ(admin.PinType, ChallengeResponsePinType);
  EXPECT_EQ(admin.PinPurpose, AdministratorPin);
  EXPECT_EQ(admin.dwChangePermission, PinSetOf(ROLE_ADMIN));
  EXPECT_EQ(admin.dwUnblockPermission, 0u);
  EXPECT_EQ(admin.PinCachePolicy.PinCachePolicyType, PinCacheTimed);
  EXPECT_EQ(context.pinList, PinSetOf(1) | PinSetOf(2) | PinSetOf(3) | PinSetOf(4));
  for (u32 id : {1u, 2u, 3u, 4u}) EXPECT_EQ(context.pinStrength[id], 1u) << id;
  EXPECT_EQ(context.pinStrength[0], 0u);
  EXPECT_EQ(context.pinInfo[0].dwVersion, 0u);

  // Caching switched off, the signature PIN cached as usual.
  MiniDriverComputeProperties(
      ContextOn(&context, Read("PinCacheDisable=1\nPinCacheNonRep=1\nReadOnly=1\nKeyGeneration=0\n"), 2));
  EXPECT_EQ(context.pinInfo[ROLE_USER].PinCachePolicy.PinCachePolicyType, PinCacheNone);
  EXPECT_EQ(context.pinInfo[3].PinCachePolicy.PinCachePolicyType, PinCacheNormal);
  EXPECT_EQ(context.pinInfo[ROLE_ADMIN].PinCachePolicy.PinCachePolicyType, PinCacheNone);
  EXPECT_EQ(context.readOnlyMode, 1u);
  EXPECT_EQ(context.capabilities.fKeyGen, 0);

  // A .NET card's last slot is the administrator's: its PIN stays the
  // challenge-response one.
  MiniDriverComputeProperties(ContextOn(&context, Read(""), 3, true));
  EXPECT_EQ(context.pinInfo[3].PinPurpose, NonRepudiationPin);
  EXPECT_EQ(context.pinInfo[ROLE_ADMIN].PinType, ChallengeResponsePinType);
  EXPECT_EQ(context.pinInfo[ROLE_ADMIN].PinPurpose, AdministratorPin);
  EXPECT_EQ(context.pinInfo[ROLE_USER].PinCachePolicy.PinCachePolicyType, PinCacheNormal);
  EXPECT_EQ(context.pinList, PinSetOf(1) | PinSetOf(2) | PinSetOf(3));
}

}  // namespace

// The key storage provider's core without a token: its settings of section
// "KSP", the handle table's range and kinds, the key property table, the
// memory handed to callers, the release of the table with the providers
// still open, the call frame's trace, and the mechanisms that paddings
// choose.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "rpc/KspMemory.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ksp/KspCall.h"
#include "winprov/ksp/KspFunctionTable.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspKeyList.h"
#include "winprov/ksp/KspMechanism.h"
#include "winprov/ksp/KspProvider.h"
#include "winprov/ksp/KspProviderOps.h"
#include "winprov/ksp/KspSettings.h"

namespace {

class KspCore : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Configure("[KSP]\nMaxContext=3\n");
    TraceLines::Clear();
    savedMask_ = TraceGetCallMask();
    TraceSetCallMask(0);
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    KspFreeSettings();
    TraceSetCallback(nullptr);
    TraceSetCallMask(savedMask_);
    WrapperPkcs11Get().Unload();
    ConfigTestRoot::TearDown();
  }
  void Configure(const std::string& text) {
    KspFreeSettings();
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=0\n" + text);
    ClearPathCaches();
    ReleaseCachedConfig();
  }
  // How many handles the table hands out before it is full.
  u32 Capacity() {
    static int dummy;
    std::vector<u32> handles;
    u32 handle = 0;
    while (handles.size() < 5000 && KspNewHandle(kKspKeyKind, &dummy, &handle)) handles.push_back(handle);
    for (u32 h : handles) KspRemoveHandle(h);
    return static_cast<u32>(handles.size());
  }
  u32 savedMask_ = 0;
};

TEST_F(KspCore, SettingsOfSectionKsp) {
  struct Case {
    const char* text;
    u32 flags;
  };
  const Case cases[] = {
      {"MaxContext=12\n", 0x02},
      {"DisableSilent=1\nUseInternalPin=0\n", 0x01},
      {"NoSlotIdInName=1\n", 0x06},
      {"UseKeyIdAsName=1\nNoCheckEvent=1\n", 0x1A},
      {"RegisterCardCSP=1\nUseLimitReader=1\nUseAutoCorrect=1\n", 0xE2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Configure(std::string("[KSP]\n") + c.text);
    const KspSettings* s = KspGetSettings();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, c.flags);
    EXPECT_EQ(s->implementationType, 11u);
    EXPECT_EQ(s->allowToken, 255u);
    EXPECT_TRUE(s->allowEmptyMemoryStore);
    EXPECT_EQ(s->providerName, "Vemox KSP");
    EXPECT_EQ(s->friendlyName, "{subject:2.5.4.3} ({issuer:2.5.4.3})");
  }
  Configure("[KSP]\nProviderName=My {product-name} Keys\nFriendlyName=\nImplementationType=2\nIgnoreLogout=1\n"
            "[PKCS11]\nFriendlyName={subject:2.5.4.3}\n");
  const KspSettings* s = KspGetSettings();
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->providerName.find("Keys"), std::string::npos);
  EXPECT_EQ(s->implementationType, 2u);
  EXPECT_TRUE(s->ignoreLogout);
  EXPECT_EQ(s->providerName.find('{'), std::string::npos) << s->providerName;
  // An empty name of the section lets the one of section "PKCS11" through.
  EXPECT_EQ(s->friendlyName, "{subject:2.5.4.3}");

  // Without the section the provider is off; its name is still known.
  Configure("[CSP]\nProviderName=x\n");
  EXPECT_EQ(KspGetSettings(), nullptr);
  ASSERT_NE(KspLoadSettings(true), nullptr);
  EXPECT_FALSE(KspLoadSettings(true)->enabled);
  char16_t* name = KspGetProviderName();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), u"Vemox KSP");
  std::free(name);
  KspHandle provider = 1;
  EXPECT_EQ(KspLocalFunctionTable()->OpenProvider(&provider, u"Vemox KSP", 0), kNteNotSupported);
  EXPECT_EQ(provider, 0u);
}

TEST_F(KspCore, TheTableHoldsMaxContextAndOneMoreHandle) {
  struct Case {
    const char* value;
    u32 handles;
  };
  for (const Case& c : {Case{"3", 513}, Case{"9", 513}, Case{"10", 11}, Case{"600", 601}}) {
    SCOPED_TRACE(c.value);
    Configure(std::string("[KSP]\nMaxContext=") + c.value + "\n");
    ASSERT_NE(KspGetSettings(), nullptr);
    EXPECT_EQ(Capacity(), c.handles);
  }
  static int context;
  u32 handle = 0;
  ASSERT_TRUE(KspNewHandle(kKspKeyKind, &context, &handle));
  EXPECT_EQ(handle, kKspFirstHandle);
  EXPECT_EQ(KspLookupHandle(handle, kKspKeyKind), &context);
  // A key handle where a provider is expected.
  EXPECT_EQ(KspLocalFunctionTable()->FreeProvider(handle), kNteInvalidHandle);
  EXPECT_EQ(TraceLines::Count("KSP - Bad handle 0x80000001 (type 2 not 1)"), 1u) << TraceLines::Dump();
  EXPECT_EQ(KspLookupHandle(0x180000001ull, kKspKeyKind), nullptr);
  EXPECT_EQ(KspLookupHandle(0x80000002, kKspKeyKind), nullptr);
  EXPECT_EQ(TraceLines::Count("KSP - Bad handle 0x80000002 (missing)"), 1u);
  KspRemoveHandle(handle);
}

TEST_F(KspCore, ThePropertyTable) {
  ASSERT_NE(KspGetSettings(), nullptr);
  KspKey* key = nullptr;
  ASSERT_EQ(KspNewKey(&key), 0u);
  EXPECT_EQ(key->handle, kKspFirstHandle);
  ASSERT_EQ(KspSetPropertyU32(key, u"Length", 2048), 0u);
  u32 length = 0;
  EXPECT_TRUE(KspGetPropertyU32(key, u"KeyLength", &length));
  EXPECT_EQ(length, 2048u);
  EXPECT_EQ(TraceLines::Count("KSP - Map 'KeyLength' to 'Length'"), 1u);
  EXPECT_TRUE(KspGetPropertyU32(key, u"PublicKeyLength", &length));
  KspProperty* entry = nullptr;
  struct Lookup {
    const char16_t* name;
    u32 status;
  };
  const std::u16string long65(65, u'a');
  const std::u16string long64(64, u'a');
  const Lookup lookups[] = {{u"Use Count", kNteNotSupported},
                            {u"Modified", kNteNotSupported},
                            {u"Security Descr", kNteNotSupported},
                            {u"length", kNteInvalidParameter},
                            {nullptr, kNteInvalidParameter},
                            {long65.c_str(), kNteInvalidParameter},
                            {long64.c_str(), kNteInvalidParameter},
                            {u"Length", 0}};
  for (const Lookup& l : lookups) EXPECT_EQ(KspFindProperty(key, l.name, &entry), l.status);

  // Names of at most 31 characters, values of at least one byte, 24 names.
  EXPECT_EQ(KspSetProperty(key, std::u16string(32, u'n').c_str(), "x", 1), kNteInvalidParameter);
  EXPECT_EQ(KspSetProperty(key, std::u16string(31, u'n').c_str(), "x", 1), 0u);
  EXPECT_EQ(KspSetProperty(key, u"Empty", "x", 0), kNteInvalidParameter);
  for (int i = 2; i < 24; ++i) {
    const std::u16string name = u"P" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    ASSERT_EQ(KspSetPropertyText(key, name.c_str(), u"v"), 0u) << i;
  }
  EXPECT_EQ(KspSetPropertyU32(key, u"One more", 1), kNteInternalError);
  // A name the table holds is replaced in place.
  EXPECT_EQ(KspSetPropertyAnsi(key, u"Length", "text"), 0u);
  ASSERT_EQ(KspFindProperty(key, u"Length", &entry), 0u);
  EXPECT_EQ(std::string(entry->value.begin(), entry->value.end()), std::string("text", 5));
  KspFreeKey(key);
  EXPECT_EQ(KspHandleCount(), 0u);
}

TEST_F(KspCore, FreeBufferTakesBackOnlyItsOwnBlocks) {
  ASSERT_NE(KspGetSettings(), nullptr);
  const KspFunctionTable* t = KspLocalFunctionTable();
  u8 foreign[16] = {1, 2, 3};
  EXPECT_EQ(t->FreeBuffer(foreign), 0u);
  EXPECT_EQ(TraceLines::Count("KSP - Memory area 0x"), 1u) << TraceLines::Dump();
  EXPECT_EQ(foreign[2], 3);
  void* own = KspAllocate(40);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(t->FreeBuffer(own), 0u);
  EXPECT_EQ(t->FreeBuffer(nullptr), 0u);
  EXPECT_EQ(TraceLines::Count("KSP - Memory area 0x"), 1u);
}

TEST_F(KspCore, ReleasingTheTableFreesTheOpenProviders) {
  ASSERT_NE(KspGetSettings(), nullptr);
  const KspFunctionTable* t = KspLocalFunctionTable();
  KspHandle first = 0, second = 0;
  ASSERT_EQ(t->OpenProvider(&first, u"Vemox KSP", 0), 0u);
  ASSERT_EQ(t->OpenProvider(&second, u"Vemox KSP", 0x40), 0u);
  EXPECT_EQ(first, 0x80000001u);
  EXPECT_EQ(second, 0x80000002u);
  KspReleaseHandles();
  EXPECT_EQ(TraceLines::Count("KSP - Auto release of provider context 0x80000001"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("KSP - Auto release of provider context 0x80000002"), 1u);
  EXPECT_EQ(t->FreeProvider(first), kNteInvalidHandle);
  // No table is made again while the settings stay.
  KspHandle third = 0;
  EXPECT_EQ(t->OpenProvider(&third, u"Vemox KSP", 0), kNteInternalError);
  EXPECT_EQ(third, 0u);
}

TEST_F(KspCore, AFullKeyListTakesNoMoreAndListsAllButItsLastKey) {
  ASSERT_NE(KspGetSettings(), nullptr);
  auto* provider = new KspProvider;
  provider->flags = kKspNoCheckEvent;
  ASSERT_TRUE(KspNewHandle(kKspProviderKind, provider, &provider->handle));
  for (u32 i = 0; i < kKspMaxKeys; ++i) {
    KspKey* key = nullptr;
    ASSERT_EQ(KspNewKey(&key), 0u);
    key->name = u"key " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) + KspWide(std::to_string(i));
    key->kind = kKspKindRsaSignature;
    ASSERT_EQ(KspSetPropertyText(key, u"Algorithm Name", u"RSA"), 0u);
    ASSERT_EQ(KspSetPropertyText(key, u"Name", key->name), 0u);
    provider->keys[i] = key;
  }
  const u8 der[] = {0x30, 0x00};
  EXPECT_EQ(KspAddKey(provider, 1, "Reader", nullptr, 0, "1", 0, der, sizeof der), kNteInternalError);
  const KspFunctionTable* t = KspLocalFunctionTable();
  void* state = nullptr;
  u32 listed = 0;
  u32 status = 0;
  for (KspKeyName* name = nullptr; (status = t->EnumKeys(provider->handle, nullptr, &name, &state, 0)) == 0;) {
    EXPECT_EQ(std::u16string(name->pszName), provider->keys[listed]->name);
    EXPECT_EQ(std::u16string(name->pszAlgid), u"RSA");
    EXPECT_EQ(name->dwLegacyKeySpec, kKspKindRsaSignature);
    EXPECT_EQ(t->FreeBuffer(name), 0u);
    if (++listed > kKspMaxKeys) break;
  }
  EXPECT_EQ(status, kNteNoMoreItems);
  EXPECT_EQ(listed, kKspMaxKeys - 1);
  EXPECT_EQ(TraceLines::Count("KSP - Memory area"), 0u);
  EXPECT_EQ(t->FreeProvider(provider->handle), 0u);
  EXPECT_EQ(KspHandleCount(), 0u);
}

TEST_F(KspCore, OpenProviderChecksItsArguments) {
  ASSERT_NE(KspGetSettings(), nullptr);
  const KspFunctionTable* t = KspLocalFunctionTable();
  KspHandle provider = 7;
  EXPECT_EQ(t->OpenProvider(nullptr, u"Vemox KSP", 0), kNteInvalidParameter);
  EXPECT_EQ(t->OpenProvider(&provider, nullptr, 0), kNteInvalidParameter);
  EXPECT_EQ(provider, 0u);
  EXPECT_EQ(t->OpenProvider(&provider, std::u16string(257, u'k').c_str(), 0), kNteInvalidParameter);
  ASSERT_EQ(t->OpenProvider(&provider, std::u16string(256, u'k').c_str(), 0), 0u);
  u32 size = 0;
  EXPECT_EQ(t->GetProviderProperty(provider, u"Name", nullptr, 0, &size, 0), 0u);
  EXPECT_EQ(size, 257u * 2);
  EXPECT_EQ(t->FreeProvider(provider), 0u);
  EXPECT_EQ(t->FreeProvider(provider), kNteInvalidHandle);
}

TEST_F(KspCore, TheCallFrameTracesEachOperation) {
  ASSERT_NE(KspGetSettings(), nullptr);
  const KspFunctionTable* t = KspLocalFunctionTable();
  EXPECT_EQ(t->FreeKey(0x80000009, 0x8000000A), kNteInvalidHandle);
  KspTraceFlags(0x40 | 0x100 | 0x80000000);
  KspTracePadding(0x8 | 0x2 | 0x40);
  KspTraceOperations(0x11);
  for (const char* line : {"KSP - FreeKey ...", "KSP - Flag NCRYPT_SILENT_FLAG", "KSP - Flag 0x00000100",
                           "KSP - Flag NCRYPT_PERSIST_FLAG", "KSP - Padding NCRYPT_PAD_PKCS1_FLAG",
                           "KSP - Padding NCRYPT_PAD_PSS_FLAG", "KSP - Operation NCRYPT_CIPHER_OPERATION",
                           "KSP - Operation NCRYPT_SIGNATURE_OPERATION"}) {
    EXPECT_GE(TraceLines::Count(line), 1u) << line << "\n" << TraceLines::Dump();
  }
}

// The mechanisms of the paddings, without a token.
TEST(KspMechanism, PaddingsChooseTheMechanism) {
  const u8 hash[32] = {1, 2, 3};
  KspSignPlan plan;
  KspPkcs1PaddingInfo sha256{u"SHA256"};
  ASSERT_EQ(KspSignMechanism(kKspKindRsaSignature, &sha256, kKspPadPkcs1, hash, 32, &plan), 0u);
  EXPECT_EQ(plan.mechanism.type, CKM_RSA_PKCS);
  ASSERT_TRUE(plan.prepared);
  // The SHA-256 DigestInfo and the hash.
  const u8 prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  ASSERT_EQ(plan.data.size(), sizeof prefix + 32);
  EXPECT_EQ(std::memcmp(plan.data.data(), prefix, sizeof prefix), 0);
  EXPECT_EQ(std::memcmp(plan.data.data() + sizeof prefix, hash, 32), 0);

  struct Refused {
    const char16_t* algorithm;
    u32 flags;
    u32 hashLength;
  };
  const Refused refused[] = {{u"MD5", kKspPadPkcs1, 16}, {u"sha256", kKspPadPkcs1, 32},
                             {u"SHA256", kKspPadPkcs1, 20}, {u"MD5", kKspPadPss, 16},
                             {nullptr, kKspPadPss, 32}};
  for (const Refused& r : refused) {
    KspPssPaddingInfo info{r.algorithm, 32};
    KspPkcs1PaddingInfo pkcs1{r.algorithm};
    const void* padding = r.flags == kKspPadPss ? static_cast<const void*>(&info) : &pkcs1;
    EXPECT_EQ(KspSignMechanism(kKspKindRsaSignature, padding, r.flags, hash, r.hashLength, &plan),
              kNteInvalidParameter);
  }
  // PKCS#1 without a record or its algorithm signs the bytes as given.
  KspPkcs1PaddingInfo none{nullptr};
  for (const void* padding : {static_cast<const void*>(nullptr), static_cast<const void*>(&none)}) {
    ASSERT_EQ(KspSignMechanism(kKspKindRsaSignature, padding, kKspPadPkcs1, hash, 32, &plan), 0u);
    EXPECT_FALSE(plan.prepared);
  }
  // No padding: ECDSA on an EC key, nothing on an RSA key.
  EXPECT_EQ(KspSignMechanism(kKspKindRsaExchange, nullptr, 0, hash, 32, &plan), kNteInvalidParameter);
  EXPECT_EQ(KspSignMechanism(kKspKindRsaSignature, nullptr, kKspNoPadding, hash, 32, &plan), kNteInvalidParameter);
  ASSERT_EQ(KspSignMechanism(kKspKindEcdsaP256, nullptr, 0, hash, 32, &plan), 0u);
  EXPECT_EQ(plan.mechanism.type, CKM_ECDSA);
  EXPECT_TRUE(plan.mechanism.parameter.empty());

  // PSS: the standard parameter {hash, MGF1 of it, salt length}.
  KspPssPaddingInfo pss{u"SHA256", 32};
  ASSERT_EQ(KspSignMechanism(kKspKindRsaExchange, &pss, kKspPadPss, hash, 32, &plan), 0u);
  EXPECT_EQ(plan.mechanism.type, CKM_RSA_PKCS_PSS);
  const std::vector<u8> pssParameter = {0x50, 0x02, 0, 0, 2, 0, 0, 0, 32, 0, 0, 0};
  EXPECT_EQ(plan.mechanism.parameter, pssParameter);
  CK_MECHANISM m = plan.mechanism.Get();
  EXPECT_EQ(m.ulParameterLen, 12u);
  ASSERT_EQ(KspSignMechanism(kKspKindRsaExchange, nullptr, kKspPadPss, hash, 32, &plan), 0u);
  EXPECT_TRUE(plan.mechanism.parameter.empty());

  // Decryption and encryption.
  Pkcs11CmsMechanism cipher;
  EXPECT_EQ(KspCipherMechanism(nullptr, kKspPadPkcs1, &cipher), 0u);
  EXPECT_EQ(cipher.type, CKM_RSA_PKCS);
  EXPECT_EQ(KspCipherMechanism(nullptr, kKspNoPadding, &cipher), 0u);
  EXPECT_EQ(cipher.type, CKM_RSA_X_509);
  EXPECT_EQ(KspCipherMechanism(nullptr, 0, &cipher), kNteInvalidParameter);
  u8 label[] = {'l', 'a', 'b'};
  KspOaepPaddingInfo oaep{u"SHA384", label, 3};
  ASSERT_EQ(KspCipherMechanism(&oaep, kKspPadOaep, &cipher), 0u);
  m = cipher.Get();
  EXPECT_EQ(m.mechanism, CKM_RSA_PKCS_OAEP);
  ASSERT_EQ(m.ulParameterLen, 24u);
  const u8* p = static_cast<const u8*>(m.pParameter);
  EXPECT_EQ(p[0] | p[1] << 8, 0x260);
  EXPECT_EQ(p[4], CKG_MGF1_SHA384);
  EXPECT_EQ(p[8], CKZ_DATA_SPECIFIED);
  const u8* source = nullptr;
  std::memcpy(&source, p + 12, sizeof source);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(std::memcmp(source, label, 3), 0);
  EXPECT_EQ(p[20], 3);
  KspOaepPaddingInfo badLabel{u"SHA256", nullptr, 4};
  EXPECT_EQ(KspCipherMechanism(&badLabel, kKspPadOaep, &cipher), kNteInvalidParameter);
  KspOaepPaddingInfo badHash{u"SHA224", nullptr, 0};
  EXPECT_EQ(KspCipherMechanism(&badHash, kKspPadOaep, &cipher), kNteInvalidParameter);
}

}  // namespace

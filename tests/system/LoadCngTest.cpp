// The CNG loaders: the platform's stand-in (key storage and registrations,
// no primitive), a refused library, and a library of the test's in its
// place that is complete or lacks one primitive function.
#include <gtest/gtest.h>

#include <string>

#include "system/LoadCng.h"
#include "system/LoadTestSupport.h"

namespace {

using load_test::LoadFixture;

int g_freed = 0;

CngStatus OpenStorageProvider(NCryptHandle* provider, const char16_t*, u32) {
  *provider = 77;
  return 0;
}
CngStatus FreeObject(NCryptHandle object) { return object == 77 ? 0 : static_cast<CngStatus>(0x80090026); }
CngStatus OpenAlgorithmProvider(BCryptHandle* algorithm, const char16_t*, const char16_t*, u32) {
  *algorithm = &g_freed;
  return 0;
}
CngStatus GetFipsAlgorithmMode(u8* enabled) {
  *enabled = 0;
  return 0;
}
void FreeBuffer(void*) { ++g_freed; }
// Bound and checked, never called by these tests.
void Unused() {}

// Every function name of both loaders; the test's library answers each.
PlatformFunction g_functions[] = {
    {"BCryptEnumProviders", reinterpret_cast<void*>(Unused)},
    {"BCryptGetProperty", reinterpret_cast<void*>(Unused)},
    {"BCryptOpenAlgorithmProvider", reinterpret_cast<void*>(OpenAlgorithmProvider)},
    {"BCryptCloseAlgorithmProvider", reinterpret_cast<void*>(Unused)},
    {"BCryptCreateHash", reinterpret_cast<void*>(Unused)},
    {"BCryptHashData", reinterpret_cast<void*>(Unused)},
    {"BCryptFinishHash", reinterpret_cast<void*>(Unused)},
    {"BCryptSignHash", reinterpret_cast<void*>(Unused)},
    {"BCryptVerifySignature", reinterpret_cast<void*>(Unused)},
    {"BCryptGenerateKeyPair", reinterpret_cast<void*>(Unused)},
    {"BCryptImportKeyPair", reinterpret_cast<void*>(Unused)},
    {"BCryptFinalizeKeyPair", reinterpret_cast<void*>(Unused)},
    {"BCryptDeriveKey", reinterpret_cast<void*>(Unused)},
    {"BCryptExportKey", reinterpret_cast<void*>(Unused)},
    {"BCryptDestroyKey", reinterpret_cast<void*>(Unused)},
    {"BCryptSecretAgreement", reinterpret_cast<void*>(Unused)},
    {"BCryptDestroySecret", reinterpret_cast<void*>(Unused)},
    {"BCryptGetFipsAlgorithmMode", reinterpret_cast<void*>(GetFipsAlgorithmMode)},
    {"BCryptFreeBuffer", reinterpret_cast<void*>(FreeBuffer)},
    {"BCryptRegisterProvider", reinterpret_cast<void*>(Unused)},
    {"BCryptUnregisterProvider", reinterpret_cast<void*>(Unused)},
    {"BCryptQueryProviderRegistration", reinterpret_cast<void*>(Unused)},
    {"NCryptOpenStorageProvider", reinterpret_cast<void*>(OpenStorageProvider)},
    {"NCryptGetProperty", reinterpret_cast<void*>(Unused)},
    {"NCryptSetProperty", reinterpret_cast<void*>(Unused)},
    {"NCryptIsAlgSupported", reinterpret_cast<void*>(Unused)},
    {"NCryptEnumAlgorithms", reinterpret_cast<void*>(Unused)},
    {"NCryptEnumKeys", reinterpret_cast<void*>(Unused)},
    {"NCryptOpenKey", reinterpret_cast<void*>(Unused)},
    {"NCryptExportKey", reinterpret_cast<void*>(Unused)},
    {"NCryptImportKey", reinterpret_cast<void*>(Unused)},
    {"NCryptSignHash", reinterpret_cast<void*>(Unused)},
    {"NCryptVerifySignature", reinterpret_cast<void*>(Unused)},
    {"NCryptEncrypt", reinterpret_cast<void*>(Unused)},
    {"NCryptDecrypt", reinterpret_cast<void*>(Unused)},
    {"NCryptFreeBuffer", reinterpret_cast<void*>(Unused)},
    {"NCryptFreeObject", reinterpret_cast<void*>(FreeObject)},
};
const LoadBuiltinLibrary g_library{"ncrypt", g_functions, sizeof g_functions / sizeof g_functions[0]};

class LoadCngTest : public LoadFixture {
 protected:
  // The test's library stands where the platform's stand-in stood.
  void UseTestLibrary() {
    LoadUnregisterBuiltin(LoadCngBuiltin());
    LoadRegisterBuiltin(&g_library);
    replaced_ = true;
  }
  void TearDown() override {
    if (replaced_) {
      LoadUnregisterBuiltin(&g_library);
      LoadRegisterBuiltin(LoadCngBuiltin());
    }
    LoadFixture::TearDown();
  }
  bool replaced_ = false;

  static void ExpectUnavailable(CLoadBCrypt& bcrypt, CLoadNCrypt& ncrypt) {
    BCryptHandle algorithm = nullptr;
    u8 fips = 9;
    NCryptHandle provider = 0;
    EXPECT_EQ(bcrypt.BCryptOpenAlgorithmProvider(&algorithm, u"ECDH_P256", nullptr, 0), kCngFail);
    EXPECT_EQ(bcrypt.BCryptGetFipsAlgorithmMode(&fips), kCngFail);
    EXPECT_EQ(fips, 9);
    int before = g_freed;
    bcrypt.BCryptFreeBuffer(&fips);  // does nothing and does not fail
    EXPECT_EQ(g_freed, before);
    EXPECT_EQ(ncrypt.NCryptOpenStorageProvider(&provider, u"Microsoft Software Key Storage Provider", 0),
              kCngFail);
    EXPECT_EQ(ncrypt.NCryptFreeObject(provider), kCngFail);
    EXPECT_EQ(ncrypt.NCryptFreeBuffer(nullptr), kCngFail);
  }
};

// The platform's stand-in serves the key storage functions (its own
// provider without keys for a Microsoft name) and the registrations, but no
// primitive: the primitives' loader finds it incomplete.
TEST_F(LoadCngTest, TheStandInServesKeyStorageAndRegistrationsOnly) {
  CLoadBCrypt bcrypt;
  CLoadNCrypt ncrypt;
  CLoadCngRegistration registration;
  BCryptHandle algorithm = nullptr;
  u8 fips = 9;
  EXPECT_EQ(bcrypt.BCryptOpenAlgorithmProvider(&algorithm, u"ECDH_P256", nullptr, 0), kCngFail);
  EXPECT_EQ(bcrypt.BCryptGetFipsAlgorithmMode(&fips), kCngFail);
  EXPECT_EQ(fips, 9);
  EXPECT_TRUE(bcrypt.IsUnavailable());
  NCryptHandle provider = 0;
  ASSERT_EQ(ncrypt.NCryptOpenStorageProvider(&provider, u"Microsoft Software Key Storage Provider", 0), 0);
  void* name = nullptr;
  void* state = nullptr;
  EXPECT_EQ(ncrypt.NCryptEnumKeys(provider, nullptr, &name, &state, 0), static_cast<CngStatus>(0x8009002A));
  EXPECT_EQ(ncrypt.NCryptFreeObject(provider), 0);
  EXPECT_EQ(ncrypt.NCryptFreeObject(provider), static_cast<CngStatus>(0x80090026));
  EXPECT_EQ(ncrypt.NCryptFreeBuffer(nullptr), static_cast<CngStatus>(0x80090027));
  EXPECT_EQ(ncrypt.NCryptOpenStorageProvider(&provider, u"Not Registered", 0), static_cast<CngStatus>(0x80090013));
  EXPECT_EQ(registration.BCryptUnregisterProvider(u"Not Registered"), static_cast<CngStatus>(0xC0000225));
  EXPECT_TRUE(ncrypt.IsLoaded());
  EXPECT_TRUE(registration.IsLoaded());
}

TEST_F(LoadCngTest, RefusedLibraryMakesBothUnavailable) {
  UseTestLibrary();
  WriteLoad("1=ncrypt,none\n");
  CLoadBCrypt bcrypt;
  CLoadNCrypt ncrypt;
  ExpectUnavailable(bcrypt, ncrypt);
  EXPECT_TRUE(bcrypt.IsUnavailable());
  EXPECT_TRUE(ncrypt.IsUnavailable());
}

TEST_F(LoadCngTest, PresentLibraryServesBoth) {
  UseTestLibrary();
  CLoadBCrypt bcrypt;
  CLoadNCrypt ncrypt;
  NCryptHandle provider = 0;
  EXPECT_EQ(ncrypt.NCryptOpenStorageProvider(&provider, u"Microsoft Software Key Storage Provider", 0), 0);
  EXPECT_EQ(provider, 77u);
  EXPECT_EQ(ncrypt.NCryptFreeObject(provider), 0);
  u8 fips = 9;
  EXPECT_EQ(bcrypt.BCryptGetFipsAlgorithmMode(&fips), 0);
  EXPECT_EQ(fips, 0);
  int before = g_freed;
  bcrypt.BCryptFreeBuffer(nullptr);
  EXPECT_EQ(g_freed, before + 1);
  // Each loader holds the library on its own.
  bcrypt.Unload();
  EXPECT_TRUE(ncrypt.IsLoaded());
  EXPECT_FALSE(bcrypt.IsLoaded());
}

TEST_F(LoadCngTest, MissingPrimitiveLeavesKeyStorageUsable) {
  UseTestLibrary();
  const char* saved = g_functions[16].name;  // BCryptDestroySecret
  g_functions[16].name = "BCryptDestroySecretMissing";
  CLoadBCrypt bcrypt;
  CLoadNCrypt ncrypt;
  NCryptHandle provider = 0;
  EXPECT_EQ(ncrypt.NCryptOpenStorageProvider(&provider, u"Provider", 0), 0);
  BCryptHandle algorithm = nullptr;
  EXPECT_EQ(bcrypt.BCryptOpenAlgorithmProvider(&algorithm, u"RSA", nullptr, 0), kCngFail);
  EXPECT_TRUE(bcrypt.IsUnavailable());
  EXPECT_TRUE(ncrypt.IsLoaded());
  g_functions[16].name = saved;
}

}  // namespace

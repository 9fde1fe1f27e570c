// The advapi32 stand-in's router to registered providers, over a provider
// library of the tests: handles of its own in place of the provider's, the
// provider's answers passed through, and the errors of a name that is not
// registered, an image that does not load or is no provider, a type that
// does not match, and of handles that are not what they claim.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/ConfigTestRoot.h"
#include "platform/Advapi32.h"
#include "platform/PlatformText.h"
#include "platform/ProviderRouter.h"
#include "platform/Registry.h"
#include "system/LoadAdvapi32.h"
#include "system/OsError.h"

namespace {

constexpr char kZlib[] = "/lib/x86_64-linux-gnu/libz.so.1";

class ProviderRouterTest : public ConfigTestRoot {
 protected:
  static void Register(const std::string& name, const std::string& image, u32 type) {
    OsHandle key = nullptr;
    const std::u16string path = PlatformToUtf16("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name);
    ASSERT_EQ(PlatformRegCreateKeyExW(kWinHkeyLocalMachine, path.c_str(), 0, nullptr, 0, kWinKeyAllAccess, nullptr,
                                      &key, nullptr),
              0);
    const std::u16string wide = PlatformToUtf16(image);
    if (!image.empty()) {
      EXPECT_EQ(PlatformRegSetValueExW(key, u"Image Path", 0, kWinRegSz, reinterpret_cast<const u8*>(wide.c_str()),
                                       static_cast<u32>((wide.size() + 1) * 2)),
                0);
    }
    EXPECT_EQ(PlatformRegSetValueExW(key, u"Type", 0, kWinRegDword, reinterpret_cast<const u8*>(&type), 4), 0);
    PlatformRegCloseKey(key);
  }
  // The provider's record of the handles it was last called with.
  static const uintptr_t* Last() {
    void* module = dlopen(VEMOX_FAKE_CSP, RTLD_NOW | RTLD_NOLOAD);
    return module ? static_cast<const uintptr_t*>(dlsym(module, "FakeCspLast")) : nullptr;
  }
  CLoadAdvapi32 advapi_;
};

TEST_F(ProviderRouterTest, ARegisteredProviderIsCalledBehindTheRoutersHandles) {
  Register("Fake Provider", VEMOX_FAKE_CSP, 1);
  WinCryptProv prov = 0, other = 0;
  ASSERT_TRUE(advapi_.CryptAcquireContextW(&prov, "c", "Fake Provider", 1, 0)) << std::hex << OsGetLastError();
  ASSERT_TRUE(advapi_.CryptAcquireContextW(&other, "c", "Fake Provider", 0, 0));
  EXPECT_NE(prov, 7u);
  EXPECT_NE(prov, other);
  WinCryptHash hash = 0;
  ASSERT_TRUE(advapi_.CryptCreateHash(prov, kWinCalgSha256, 0, 0, &hash));
  const u8 data[] = {1, 2, 3};
  ASSERT_TRUE(advapi_.CryptHashData(hash, data, 3, 0));
  const uintptr_t* last = Last();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last[0], 7u);  // the provider sees its own handles
  EXPECT_NE(last[1], hash);
  // The two-call rule is the provider's, passed through.
  u32 length = 0;
  ASSERT_TRUE(advapi_.CryptSignHashW(hash, 2, nullptr, 0, nullptr, &length));
  EXPECT_EQ(length, 16u);
  u8 signature[16];
  length = 8;
  EXPECT_FALSE(advapi_.CryptSignHashW(hash, 2, nullptr, 0, signature, &length));
  EXPECT_EQ(length, 16u);
  length = 16;
  ASSERT_TRUE(advapi_.CryptSignHashW(hash, 2, nullptr, 0, signature, &length));
  EXPECT_EQ(signature[15], 0xAB);
  // A FALSE without an error of its own is NTE_FAIL.
  EXPECT_FALSE(advapi_.CryptGetHashParam(hash, 2, signature, &length, 0));
  EXPECT_EQ(OsGetLastError(), 0x80090020u);
  // A handle of one kind or of nothing names nothing.
  EXPECT_FALSE(advapi_.CryptHashData(prov, data, 3, 0));
  EXPECT_EQ(OsGetLastError(), kWinNteBadHash);
  EXPECT_FALSE(advapi_.CryptCreateHash(hash, kWinCalgSha256, 0, 0, &hash));
  EXPECT_EQ(OsGetLastError(), kWinNteBadUid);
  EXPECT_FALSE(advapi_.CryptReleaseContext(7, 0));
  EXPECT_EQ(OsGetLastError(), kWinNteBadUid);
  EXPECT_FALSE(advapi_.CryptSignHashW(hash, 2, nullptr, 0, signature, nullptr));
  // The context's hashes go with it.
  ASSERT_TRUE(advapi_.CryptReleaseContext(prov, 0));
  EXPECT_FALSE(advapi_.CryptHashData(hash, data, 3, 0));
  EXPECT_EQ(OsGetLastError(), kWinNteBadHash);
  EXPECT_FALSE(advapi_.CryptReleaseContext(prov, 0));
  ASSERT_TRUE(advapi_.CryptReleaseContext(other, 0));
}

TEST_F(ProviderRouterTest, WhatCannotBeRoutedFailsWithTheSystemsCodes) {
  Register("Fake Provider", VEMOX_FAKE_CSP, 1);
  Register("Missing Image", "/nonexistent/provider.so", 1);
  Register("No Image", "", 1);
  if (access(kZlib, R_OK) == 0) Register("Not A Provider", kZlib, 1);
  Register("Microsoft Enhanced Cryptographic Provider v1.0", VEMOX_FAKE_CSP, 1);
  struct Case {
    const char* provider;
    u32 type;
    u32 error;
  };
  const Case cases[] = {
      {"Nobody", 1, kWinNteKeysetNotDef},
      {"Fake\\Provider", 1, kWinNteKeysetNotDef},
      {"Missing Image", 1, kWinNteProvDllNotFound},
      {"No Image", 1, kWinNteProvDllNotFound},
      {"Fake Provider", 24, kWinNteProvTypeNoMatch},
      // The Microsoft names stay the stand-in's own provider: no containers.
      {"Microsoft Enhanced Cryptographic Provider v1.0", 1, kWinNteBadKeyset},
      {nullptr, 1, kWinNteBadKeyset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider ? c.provider : "null");
    WinCryptProv prov = 5;
    EXPECT_FALSE(advapi_.CryptAcquireContextW(&prov, "c", c.provider, c.type, 0));
    EXPECT_EQ(OsGetLastError(), c.error);
    EXPECT_EQ(prov, 0u);
  }
  if (access(kZlib, R_OK) == 0) {
    WinCryptProv prov = 0;
    EXPECT_FALSE(advapi_.CryptAcquireContextW(&prov, "c", "Not A Provider", 1, 0));
    EXPECT_EQ(OsGetLastError(), kWinNteProviderDllFail);
  }
  EXPECT_FALSE(advapi_.CryptAcquireContextW(nullptr, "c", "Fake Provider", 1, 0));
}

}  // namespace

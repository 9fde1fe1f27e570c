// The advapi32 stand-in's router to registered providers, over a provider
// library of the tests: handles of its own in place of the provider's, the
// provider's answers passed through, and the errors of a name that is not
// registered, an image that does not load or is no provider, a type that
// does not match, and of handles that are not what they claim.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/CryptoApiBlobs.h"
#include "core/ConfigTestRoot.h"
#include "platform/Advapi32.h"
#include "platform/CertStore.h"
#include "platform/PlatformKey.h"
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

// ---- the own provider's keys ----

using Bytes = std::vector<u8>;
using testbytes::Hex;

class OwnProviderKeysTest : public ProviderRouterTest {
 protected:
  void SetUp() override {
    ProviderRouterTest::SetUp();
    ASSERT_TRUE(advapi_.CryptAcquireContextW(&prov_, nullptr, nullptr, 24, kWinCryptVerifyContext));
  }
  void TearDown() override {
    advapi_.CryptReleaseContext(prov_, 0);
    ProviderRouterTest::TearDown();
  }
  WinCryptKey Plain(u32 algid, const Bytes& value, u32 flags = kWinCryptExportable) {
    Bytes blob = {static_cast<u8>(kWinPlainTextKeyBlob), 2, 0, 0};
    for (u32 v : {algid, static_cast<u32>(value.size())})
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<u8>(v >> (8 * i)));
    blob.insert(blob.end(), value.begin(), value.end());
    WinCryptKey key = 0;
    EXPECT_TRUE(advapi_.CryptImportKey(prov_, blob.data(), static_cast<u32>(blob.size()), 0, flags, &key))
        << std::hex << OsGetLastError();
    return key;
  }
  Bytes Export(WinCryptKey key, WinCryptKey wrap, u32 type) { return CryptoApiExportKey(advapi_, key, wrap, type); }
  u32 Param(WinCryptKey key, u32 param) {
    u32 value = 0, length = 4;
    EXPECT_TRUE(advapi_.CryptGetKeyParam(key, param, reinterpret_cast<u8*>(&value), &length, 0)) << param;
    return value;
  }
  WinCryptProv prov_ = 0;
};

// AES-128 CBC of SP 800-38A, then the CryptEncrypt length rules.
TEST_F(OwnProviderKeysTest, SessionKeysEncryptAsTheSystemsDo) {
  const WinCryptKey key = Plain(kWinCalgAes128, Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(advapi_.CryptSetKeyParam(key, kWinKpIv, iv.data(), 0));
  EXPECT_EQ(Param(key, kWinKpAlgid), kWinCalgAes128);
  EXPECT_EQ(Param(key, kWinKpKeyLen), 128u);
  EXPECT_EQ(Param(key, kWinKpBlockLen), 128u);
  EXPECT_EQ(Param(key, kWinKpMode), kWinCryptModeCbc);
  Bytes data = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  data.resize(64);
  // Pieces before the last are whole blocks and chain on.
  u32 length = 16;
  ASSERT_TRUE(advapi_.CryptEncrypt(key, 0, 0, 0, data.data(), &length, 64));
  length = 16;
  ASSERT_TRUE(advapi_.CryptEncrypt(key, 0, 0, 0, data.data() + 16, &length, 48));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 32),
            Hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"));
  length = 7;
  EXPECT_FALSE(advapi_.CryptEncrypt(key, 0, 0, 0, data.data(), &length, 64));
  EXPECT_EQ(OsGetLastError(), kWinNteBadData);
  // Setting the IV starts a new message.
  ASSERT_TRUE(advapi_.CryptSetKeyParam(key, kWinKpIv, iv.data(), 0));
  struct Case {
    u32 in;
    bool withData;
    u32 size;
    bool ok;
    u32 out;
  };
  // The final piece gains its padding: a whole block when it fills its blocks.
  const Case cases[] = {
      {0, false, 0, true, 16}, {16, false, 0, true, 32}, {17, false, 0, true, 32},
      {17, true, 31, false, 32}, {17, true, 32, true, 32}, {0, true, 16, true, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Bytes buffer(64, 0x5A);
    length = c.in;
    EXPECT_EQ(advapi_.CryptEncrypt(key, 0, 1, 0, c.withData ? buffer.data() : nullptr, &length, c.size) != 0, c.ok);
    if (!c.ok) EXPECT_EQ(OsGetLastError(), kWinErrorMoreData);
    EXPECT_EQ(length, c.out);
    if (!c.ok || !c.withData) continue;
    // The chain started again from the IV: decryption gives the data back.
    ASSERT_TRUE(advapi_.CryptDecrypt(key, 0, 1, 0, buffer.data(), &length));
    EXPECT_EQ(length, c.in);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), Bytes(c.in, 0x5A));
  }
  // Bad padding, or a piece that is no whole block, is NTE_BAD_DATA.
  Bytes block(16, 0);
  length = 16;
  ASSERT_TRUE(advapi_.CryptEncrypt(key, 0, 0, 0, block.data(), &length, 16));
  EXPECT_FALSE(advapi_.CryptDecrypt(key, 0, 1, 0, block.data(), &length));
  EXPECT_EQ(OsGetLastError(), kWinNteBadData);
  length = 15;
  EXPECT_FALSE(advapi_.CryptDecrypt(key, 0, 0, 0, block.data(), &length));
  EXPECT_EQ(OsGetLastError(), kWinNteBadData);
  // ECB leaves the IV out.
  const u32 ecb = kWinCryptModeEcb;
  ASSERT_TRUE(advapi_.CryptSetKeyParam(key, kWinKpMode, reinterpret_cast<const u8*>(&ecb), 0));
  data = Hex("6bc1bee22e409f96e93d7e117393172a");
  length = 16;
  ASSERT_TRUE(advapi_.CryptEncrypt(key, 0, 0, 0, data.data(), &length, 16));
  EXPECT_EQ(data, Hex("3ad77bb40d7a3660a89ecaf32466ef97"));
  EXPECT_TRUE(advapi_.CryptDestroyKey(key));
  EXPECT_FALSE(advapi_.CryptDestroyKey(key));
}

TEST_F(OwnProviderKeysTest, KeyLengthsAndFlagsAreChecked) {
  struct Case {
    u32 algid, flags;
    u32 error;  // 0: made, with bits
    u32 bits;
  };
  const Case cases[] = {
      {kWinCalgRc4, 0, 0, 128},
      {kWinCalgRc4, 40u << 16, 0, 40},
      {kWinCalgRc2, 56u << 16, 0, 56},
      {kWinCalgDes, 56u << 16, 0, 64},
      {kWinCalg3Des, 0, 0, 192},
      {kWinCalg3Des112, 112u << 16, 0, 128},
      {kWinCalgAes192, 0, 0, 192},
      {kWinCalgAes128, 192u << 16, kWinNteBadFlags, 0},
      {kWinCalgRc4, 256u << 16, kWinNteBadFlags, 0},
      {kWinCalgRc2, 0x100, kWinNteBadFlags, 0},
      {0x6611, 0, kWinNteBadAlgid, 0},
      {kWinCalgSha1, 0, kWinNteBadAlgid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.algid) + "/" + std::to_string(c.flags));
    WinCryptKey key = 7;
    const bool made = advapi_.CryptGenKey(prov_, c.algid, c.flags, &key) != 0;
    ASSERT_EQ(made, c.error == 0);
    if (!made) {
      EXPECT_EQ(OsGetLastError(), c.error);
      EXPECT_EQ(key, 0u);
      continue;
    }
    EXPECT_EQ(Param(key, kWinKpKeyLen), c.bits);
    // Not exportable: no blob leaves.
    u32 length = 0;
    EXPECT_FALSE(advapi_.CryptExportKey(key, 0, kWinPlainTextKeyBlob, 0, nullptr, &length));
    EXPECT_EQ(OsGetLastError(), kWinNteBadKeyState);
    advapi_.CryptDestroyKey(key);
  }
}

TEST_F(OwnProviderKeysTest, ASessionKeyTravelsInASimpleBlobToThePrivateKey) {
  WinCryptKey exchange = 0;
  ASSERT_TRUE(advapi_.CryptGenKey(prov_, 1, (1024u << 16) | kWinCryptExportable, &exchange))
      << std::hex << OsGetLastError();
  EXPECT_EQ(Param(exchange, kWinKpAlgid), kWinCalgRsaKeyx);
  EXPECT_EQ(Param(exchange, kWinKpKeyLen), 1024u);
  const Bytes publicBlob = Export(exchange, 0, kWinPublicKeyBlob);
  ASSERT_EQ(publicBlob.size(), 20u + 128u);
  WinCryptProv other = 0;
  ASSERT_TRUE(advapi_.CryptAcquireContextW(&other, nullptr, nullptr, 24, kWinCryptVerifyContext));
  WinCryptKey recipient = 0, content = 0;
  ASSERT_TRUE(advapi_.CryptImportKey(other, publicBlob.data(), static_cast<u32>(publicBlob.size()), 0, 0, &recipient));
  ASSERT_TRUE(advapi_.CryptGenKey(other, kWinCalg3Des, kWinCryptExportable, &content));
  const Bytes simple = Export(content, recipient, kWinSimpleBlob);
  ASSERT_EQ(simple.size(), 12u + 128u);
  // A key of another context wraps or unwraps nothing here.
  u32 length = 0;
  EXPECT_FALSE(advapi_.CryptExportKey(content, exchange, kWinSimpleBlob, 0, nullptr, &length));
  EXPECT_EQ(OsGetLastError(), kWinNteBadKey);
  // The public key alone unwraps nothing.
  WinCryptKey key = 0;
  EXPECT_FALSE(advapi_.CryptImportKey(other, simple.data(), static_cast<u32>(simple.size()), recipient, 0, &key));
  EXPECT_EQ(OsGetLastError(), kWinNteBadKey);
  ASSERT_TRUE(advapi_.CryptImportKey(prov_, simple.data(), static_cast<u32>(simple.size()), exchange,
                                     kWinCryptExportable, &key))
      << std::hex << OsGetLastError();
  EXPECT_EQ(Export(key, 0, kWinPlainTextKeyBlob), Export(content, 0, kWinPlainTextKeyBlob));
  // What one encrypts the other decrypts; a copy keeps its own chain.
  WinCryptKey copy = 0;
  ASSERT_TRUE(advapi_.CryptDuplicateKey(key, nullptr, 0, &copy));
  Bytes data(32, 0x17);
  length = 20;
  ASSERT_TRUE(advapi_.CryptEncrypt(content, 0, 1, 0, data.data(), &length, 32));
  ASSERT_TRUE(advapi_.CryptDecrypt(copy, 0, 1, 0, data.data(), &length));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + length), Bytes(20, 0x17));
  // Damaged blobs.
  struct Case {
    const char* what;
    size_t at;
    u8 value;
    u32 length;
    u32 error;
  };
  const Case cases[] = {
      {"wrapped key", 40, 0x01, 0, kWinNteBadData},
      {"wrapping algorithm", 9, 0x24, 0, kWinNteBadAlgid},
      {"version", 1, 3, 0, kWinNteBadVer},
      {"blob type", 0, 0x0E, 0, kWinNteBadType},
      {"length", 0, 0, 139, kWinNteBadData},
      {"header only", 0, 0, 7, kWinNteBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = simple;
    bad[c.at] ^= c.value;
    WinCryptKey none = 5;
    EXPECT_FALSE(advapi_.CryptImportKey(prov_, bad.data(), c.length ? c.length : static_cast<u32>(bad.size()),
                                        exchange, 0, &none));
    EXPECT_EQ(OsGetLastError(), c.error);
    EXPECT_EQ(none, 0u);
  }
  Bytes badPublic = publicBlob;
  badPublic[8] = 'X';  // the "RSA1" magic
  EXPECT_FALSE(advapi_.CryptImportKey(prov_, badPublic.data(), static_cast<u32>(badPublic.size()), 0, 0, &key));
  EXPECT_EQ(OsGetLastError(), kWinNteBadData);
  EXPECT_FALSE(advapi_.CryptImportKey(prov_, publicBlob.data(), 100, 0, 0, &key));
  EXPECT_EQ(OsGetLastError(), kWinNteBadData);
  // A modulus shorter than the blob says.
  badPublic = publicBlob;
  badPublic.back() = 0;
  EXPECT_FALSE(advapi_.CryptImportKey(prov_, badPublic.data(), static_cast<u32>(badPublic.size()), 0, 0, &key));
  EXPECT_EQ(OsGetLastError(), kWinNteBadData);
  EXPECT_TRUE(advapi_.CryptReleaseContext(other, 0));
  EXPECT_FALSE(advapi_.CryptDestroyKey(recipient));
}

}  // namespace


// The key storage provider with SoftHSM2 as the external library of the
// PKCS#11 wrapper ("Library" of section "Service PKCS11"): its key list,
// the PIN property and the PKCS#1, PSS and ECDSA signatures of its keys,
// which OpenSSL verifies; the mechanisms' parameters reach the other
// library in its own form. Its slots lie in none of the library's token
// kinds, so "AllowToken" 0 admits them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "faces/WrapperPKCS11.h"
#include "tokens/TokenList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/KspTestSupport.h"
#include "winprov/ksp/KspSettings.h"

namespace {

using namespace ksptest;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kSoPin[] = "87654321";
constexpr char kUserPin[] = "246810";

class KspSoftHsm : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
    if (std::getenv("KSP_TRACE")) TraceSetCallback(TraceStdoutMarker());
    if (!Pki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    const std::string tokens = Path("softhsm");
    ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
    Write(Path("softhsm2.conf"), "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    const char* saved = std::getenv("SOFTHSM2_CONF");
    if (saved) savedConf_ = saved;
    hadConf_ = saved != nullptr;
    setenv("SOFTHSM2_CONF", Path("softhsm2.conf").c_str(), 1);
    Write(MainPath(), std::string("[PKCS11]\nComponentEnable=1\n[Service PKCS11]\nLibrary=") + kSoftHsm +
                          "\n[KSP]\nComponentEnable=1\nAllowToken=0\n");
    ClearPathCaches();
    ReleaseCachedConfig();
    KspFreeSettings();
    ASSERT_EQ(wrapper_.Start(), CKR_OK);
    ASSERT_FALSE(WrapperPkcs11Get().IsBuiltIn());
    ASSERT_NO_FATAL_FAILURE(MakeToken());
    ASSERT_TRUE(wrapper_.OpenList());
  }
  void TearDown() override {
    wrapper_.Stop();
    TraceSetCallback(nullptr);
    if (hadConf_) setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
    else unsetenv("SOFTHSM2_CONF");
    ConfigTestRoot::TearDown();
  }

  // A token with the user PIN and the RSA and P-256 signing leaves.
  void MakeToken() { MakeSoftHsmToken("ksp-hsm", kSoPin, kUserPin, "hsm-", {"rsa-both", "ec-sign"}, &slot_); }

  Caller ksp_;
  WrapperUse wrapper_;
  CK_SLOT_ID slot_ = 0;
  bool hadConf_ = false;
  std::string savedConf_;
};

TEST_F(KspSoftHsm, TheExternalLibrarysKeysSignForOpenssl) {
  const KspHandle provider = ksp_.Open();
  ASSERT_NE(provider, 0u);
  std::map<std::string, KspHandle> keys;
  for (const Caller::Listed& listed : ksp_.Enum(provider)) {
    KspHandle key = 0;
    ASSERT_EQ(ksp_.t->OpenKey(provider, &key, listed.name.c_str(), 0, 0), 0u);
    const Bytes certificate = ksp_.KeyProperty(provider, key, u"SmartCardKeyCertificate");
    for (const char* name : {"rsa-both", "ec-sign"}) {
      if (Pki::Get()[name].certificate == certificate) keys[name] = key;
    }
    EXPECT_EQ(listed.name.size(), 40u + 2 + std::to_string(slot_).size() + 1);
  }
  ASSERT_EQ(keys.size(), 2u);
  const KspHandle rsa = keys.at("rsa-both"), ec = keys.at("ec-sign");
  Bytes hash(32);
  u32 length = 32;
  const char message[] = "external";
  ASSERT_TRUE(DigestCompute(CKM_SHA256, message, sizeof message, hash.data(), &length));
  u32 status = 0;
  ksp_.Sign(provider, rsa, nullptr, hash, 0x2 | 0x40, &status);
  EXPECT_EQ(status, kNteSilentContext);
  EXPECT_EQ(ksp_.SetPin(provider, rsa, u"000000"), kScardWWrongChv);
  ASSERT_EQ(ksp_.SetPin(provider, rsa, u"246810"), 0u);

  KspPkcs1PaddingInfo pkcs1{u"SHA256"};
  const Bytes rsaSignature = ksp_.Sign(provider, rsa, &pkcs1, hash, 0x2, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_TRUE(OpensslVerifies(Path(""), Pki::Get()["rsa-both"], hash, rsaSignature, {"digest:sha256"}));
  KspPssPaddingInfo pss{u"SHA256", 32};
  const Bytes pssSignature = ksp_.Sign(provider, rsa, &pss, hash, 0x8, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_TRUE(OpensslVerifies(Path(""), Pki::Get()["rsa-both"], hash, pssSignature,
                              {"rsa_padding_mode:pss", "rsa_pss_saltlen:32", "digest:sha256"}));
  EXPECT_EQ(ksp_.t->VerifySignature(provider, rsa, &pss, hash.data(), 32, pssSignature.data(), 256, 0x8), 0u);
  const Bytes ecSignature = ksp_.Sign(provider, ec, nullptr, hash, 0, &status);
  ASSERT_EQ(status, 0u);
  ASSERT_EQ(ecSignature.size(), 64u);
  EXPECT_TRUE(OpensslVerifies(Path(""), Pki::Get()["ec-sign"], hash, EcdsaDer(ecSignature), {}));

  // Encrypted with the token's public key, decrypted with its private key.
  const Bytes plain = {9, 8, 7};
  Bytes cipher(256), out(256);
  ASSERT_EQ(ksp_.t->Encrypt(provider, rsa, plain.data(), 3, nullptr, cipher.data(), 256, &length, 0x2), 0u);
  ASSERT_EQ(ksp_.t->Decrypt(provider, rsa, cipher.data(), 256, nullptr, out.data(), 256, &length, 0x2), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain);
  EXPECT_EQ(ksp_.t->FreeProvider(provider), 0u);
}

}  // namespace

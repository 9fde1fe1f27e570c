// The key storage tests' soft token: every leaf of the test PKI and the CA
// on one token (the RSA key that may not decrypt is also the one that may
// leave as a private blob), the process's PKCS#11 wrapper started and the
// provider's settings read from the section's text.
#pragma once

#include <map>
#include <string>

#include "core/Config.h"
#include "core/Trace.h"
#include "common/TraceLines.h"
#include "tokens/SoftTokenTestSupport.h"
#include "winprov/ProviderAgent.h"
#include "winprov/KspTestSupport.h"

namespace ksptest {

// The leaves on the token, by the CKA_ID each is imported under.
const char* const kLeaves[] = {"rsa-sign", "rsa-both", "rsa-nodecrypt", "ec-sign", "ecdh", "no-ku"};

class KspSoftToken : public softtoken::SoftTokenFixture {
 protected:
  static constexpr char kPin[] = "1357";

  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (!Pki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    TraceLines::Clear();
  }
  void TearDown() override {
    Stop();
    TraceSetCallback(nullptr);
    SoftTokenFixture::TearDown();
  }
  // Everything Start began, ended in reverse.
  void Stop() {
    WinprovRegisterAgent(nullptr);
    wrapper_.Stop();
  }

  // The token with every leaf and the CA, the wrapper started and the
  // provider's settings read from the section's text.
  void Start(const std::string& kspSection = "") {
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n[SmartCard]\nComponentEnable=0\n"
                      "[KSP]\nComponentEnable=1\n" +
                          kspSection);
    ClearPathCaches();
    ReleaseCachedConfig();
    KspFreeSettings();
    ASSERT_NE(Ready("KspToken", 0x40, kPin), nullptr);
    ASSERT_EQ(wrapper_.Start(), CKR_OK);
    f_ = HelperPkcs11GetFunctions();
    ASSERT_NE(f_, nullptr);
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    ASSERT_EQ(f_->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    slot_ = slots[0];
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(f_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
    for (const char* name : kLeaves) {
      const std::string id = std::string("key-") + name;
      ASSERT_EQ(ImportLeaf(f_, session, Pki::Get()[name], Bytes(id.begin(), id.end()),
                           std::string(name) != "rsa-nodecrypt", std::string(name) == "rsa-nodecrypt"),
                CKR_OK)
          << name;
    }
    ASSERT_EQ(ImportCertificate(f_, session, Pki::Get().ca, Bytes{'c', 'a'}), CKR_OK);
    EXPECT_EQ(f_->C_Logout(session), CKR_OK);
    EXPECT_EQ(f_->C_CloseSession(session), CKR_OK);
    ASSERT_TRUE(wrapper_.OpenList());
    CK_SLOT_INFO info{};
    ASSERT_EQ(f_->C_GetSlotInfo(slot_, &info), CKR_OK);
    reader_.assign(reinterpret_cast<char*>(info.slotDescription), sizeof info.slotDescription);
    reader_.erase(reader_.find_last_not_of(' ') + 1);
  }

  // The keys of an open provider by the leaf of their certificate.
  std::map<std::string, KspHandle> KeysByLeaf(KspHandle provider) {
    std::map<std::string, KspHandle> keys;
    for (const Caller::Listed& listed : ksp_.Enum(provider)) {
      KspHandle key = 0;
      EXPECT_EQ(ksp_.t->OpenKey(provider, &key, listed.name.c_str(), 0, 0), 0u);
      const Bytes certificate = ksp_.KeyProperty(provider, key, u"SmartCardKeyCertificate");
      for (const char* name : kLeaves) {
        if (Pki::Get()[name].certificate == certificate) keys[name] = key;
      }
    }
    return keys;
  }

  CK_ULONG SessionCount() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
    return info.ulSessionCount;
  }
  CK_FLAGS TokenFlags() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
    return info.flags;
  }

  std::string Folder() { return Path(""); }

  Caller ksp_;
  const CK_FUNCTION_LIST* f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  std::string reader_;
  WrapperUse wrapper_;
};

}  // namespace ksptest

// The token's mechanism list, its lookups, the list helpers of the token
// kinds and the base engine factory, with and without a mechanism policy.
#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/Ecc.h"
#include "crypto/Engine.h"
#include "tokens/TokenBaseTestSupport.h"

namespace {

constexpr CK_MECHANISM_TYPE kEcmqvDerive = 0x1052;  // named, but not a software mechanism

class TokenMechanism : public TokenBaseRoot {
 protected:
  std::unique_ptr<ProbeToken> NewToken() {
    auto token = std::make_unique<ProbeToken>();
    EXPECT_EQ(token->Initialize(nullptr, 100), CKR_OK);
    return token;
  }
  static std::vector<CK_MECHANISM_TYPE> List(CToken& token) {
    u32 count = 0;
    EXPECT_EQ(token.GetMechanismList(nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    EXPECT_EQ(token.GetMechanismList(list.data(), &count), CKR_OK);
    return list;
  }
};

TEST_F(TokenMechanism, SoftwareMechanismsInTheirOrder) {
  auto token = NewToken();
  const std::vector<CK_MECHANISM_TYPE> list = List(*token);
  ASSERT_EQ(list.size(), 58u);
  EXPECT_EQ(list.front(), CKM_MD5);
  EXPECT_EQ(list[11], CKM_PKCS5_PBKD2);
  EXPECT_EQ(list[12], CKM_PBE_SHA1_DES3_EDE_CBC);
  EXPECT_EQ(list[14], CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(list[30], CKM_DES_CBC);
  EXPECT_EQ(list[48], CKM_AES_KEY_WRAP);
  EXPECT_EQ(list[49], CKM_DES3_CMS_WRAP);
  EXPECT_EQ(list[50], CKM_ECDSA);
  EXPECT_EQ(list.back(), CKM_EC_KEY_PAIR_GEN);
}

TEST_F(TokenMechanism, ListCapacityRules) {
  auto token = NewToken();
  std::vector<CK_MECHANISM_TYPE> list(58, 0xAAAAAAAA);
  u32 count = 58;
  EXPECT_EQ(token->GetMechanismList(list.data(), &count), CKR_OK);
  EXPECT_EQ(count, 58u);

  std::vector<CK_MECHANISM_TYPE> shorter(58, 0xAAAAAAAA);
  count = 57;
  EXPECT_EQ(token->GetMechanismList(shorter.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 58u);
  EXPECT_EQ(Logged("Token - Mechanism buffer too small"), 1u);
  EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(shorter.begin(), shorter.begin() + 57),
            std::vector<CK_MECHANISM_TYPE>(list.begin(), list.begin() + 57));
  EXPECT_EQ(shorter[57], 0xAAAAAAAAu);  // nothing written past the capacity
  EXPECT_EQ(token->GetMechanismList(list.data(), nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(TokenMechanism, InfoOfTheSoftwareMechanisms) {
  u32 ecMin = 0xFFFFFFFF, ecMax = 0, bits = 0, position = 0;
  while (EccEnumCurves(nullptr, &bits, &position)) {
    ecMin = std::min(ecMin, bits);
    ecMax = std::max(ecMax, bits);
  }
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    u32 minimum, maximum, flags;
  } cases[] = {
      // Only the functions a mechanism has; AES sizes in bytes.
      {CKM_RSA_PKCS, 512, 4096, 0x67B00},
      {CKM_PKCS5_PBKD2, 0, 0, 0x8400},
      {CKM_PBE_SHA1_DES3_EDE_CBC, 192, 192, 0x8000},
      {CKM_SHA256_HMAC, 0, 0, 0x2800},
      {CKM_SHA1_RSA_PKCS_PSS, 512, 4096, 0x2800},
      {CKM_DES3_KEY_GEN, 192, 192, 0x8000},
      {CKM_RC4, 40, 2048, 0x300},
      {CKM_AES_CBC_PAD, 16, 32, 0x60300},
      {CKM_ECDSA_SHA256, ecMin, ecMax, 0x2800},
      {CKM_RSA_PKCS_OAEP, 512, 4096, 0x60300},
      {CKM_AES_KEY_GEN, 16, 32, 0x8000},
      {CKM_ECDH1_DERIVE, ecMin, ecMax, 0x80000},
      {CKM_EC_KEY_PAIR_GEN, ecMin, ecMax, 0x10000},
  };
  auto token = NewToken();
  EXPECT_LT(ecMin, ecMax);
  for (const Case& c : cases) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(token->GetMechanismInfo(c.mechanism, &info), CKR_OK) << c.mechanism;
    EXPECT_EQ(info.ulMinKeySize, c.minimum) << c.mechanism;
    EXPECT_EQ(info.ulMaxKeySize, c.maximum) << c.mechanism;
    EXPECT_EQ(info.flags, c.flags) << c.mechanism;
  }
}

TEST_F(TokenMechanism, UnknownInfoLeavesTheOutputAndTheLastRecordWins) {
  auto token = NewToken();
  CK_MECHANISM_INFO info{1, 2, 3};
  EXPECT_EQ(token->GetMechanismInfo(kEcmqvDerive, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(Logged("Token - Mechanism CKM_ECMQV_DERIVE not supported"), 1u);
  EXPECT_EQ(info.ulMinKeySize, 1u);
  EXPECT_EQ(info.flags, 3u);

  EXPECT_TRUE(token->AddMechanism(CKM_RSA_PKCS, {1024, 2048, CKF_SIGN}));
  ASSERT_EQ(token->GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 1024u);
  EXPECT_EQ(info.flags, CKF_SIGN);
  EXPECT_EQ(List(*token).size(), 59u);  // adding does not look for an earlier record
}

TEST_F(TokenMechanism, DenyListLeavesMechanismsOut) {
  Configure("[PKCS11]\nMechanismDeny=CKM_MD5\n");
  auto token = NewToken();
  const std::vector<CK_MECHANISM_TYPE> list = List(*token);
  ASSERT_EQ(list.size(), 57u);
  EXPECT_EQ(list.front(), CKM_SHA_1);
  CK_MECHANISM_INFO info{};
  EXPECT_EQ(token->GetMechanismInfo(CKM_MD5, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(token->GetMechanismInfo(CKM_MD5_RSA_PKCS, &info), CKR_OK);  // exact names only
}

// The factory enforces the policy too, so a kind that keeps no list of its
// own cannot hand out a forbidden mechanism.
TEST_F(TokenMechanism, EngineFactoryRefusesAForbiddenMechanism) {
  Configure("[PKCS11]\nMechanismAllow=CKM_SHA*;CKM_RSA_PKCS\n");
  CToken token;
  std::unique_ptr<CEngine> allowed(token.CreateEngine(CKM_SHA256, nullptr));
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(allowed->GetMechanism(), CKM_SHA256);
  EXPECT_EQ(token.CreateEngine(CKM_AES_CBC, nullptr), nullptr);
  EXPECT_EQ(Logged("CryptoKi - Mechanism BLOCKED by policy: CKM_AES_CBC"), 1u);
  EXPECT_EQ(Logged("Token - Mechanism CKM_AES_CBC not supported"), 1u);
}

TEST_F(TokenMechanism, EngineFactoryChoosesTheEngineMechanism) {
  struct Case {
    CK_MECHANISM_TYPE asked;
    CK_MECHANISM_TYPE engine;
  } cases[] = {
      {CKM_RSA_PKCS_PSS, CKM_RSA_X_509},
      {CKM_RSA_PKCS_OAEP, CKM_RSA_X_509},
      {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS},
      {CKM_RSA_PKCS, CKM_RSA_PKCS},
      {CKM_AES_CBC_PAD, CKM_AES_CBC_PAD},
      {CKM_ECDSA_SHA384, CKM_ECDSA_SHA384},
  };
  CToken token;  // the factory does not need the list
  for (const Case& c : cases) {
    std::unique_ptr<CEngine> engine(token.CreateEngine(c.asked, nullptr));
    ASSERT_NE(engine, nullptr) << c.asked;
    EXPECT_EQ(engine->GetMechanism(), c.engine) << c.asked;
  }
  EXPECT_EQ(token.CreateEngine(CKM_MD2, nullptr), nullptr);
  EXPECT_EQ(Logged("Token - Mechanism 0x00000200 not supported"), 1u);
}

TEST_F(TokenMechanism, AddToMechanismArrayRules) {
  Configure("[PKCS11]\nMechanismDeny=CKM_RC4\n");
  CToken token;
  CK_MECHANISM_TYPE array[3] = {};
  u32 count = 0;
  EXPECT_TRUE(token.AddToMechanismArray(CKM_SHA_1, array, &count, 3));
  EXPECT_FALSE(token.AddToMechanismArray(CKM_SHA_1, array, &count, 3));  // already there
  EXPECT_FALSE(token.AddToMechanismArray(CKM_RC4, array, &count, 3));    // refused
  EXPECT_TRUE(token.AddToMechanismArray(CKM_SHA256, array, &count, 3));
  EXPECT_TRUE(token.AddToMechanismArray(CKM_AES_ECB, array, &count, 3));
  EXPECT_FALSE(token.AddToMechanismArray(CKM_SHA_1, array, &count, 3));  // full
  EXPECT_FALSE(token.AddToMechanismArray(CKM_AES_CBC, array, &count, 3));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(array[0], CKM_SHA_1);
  EXPECT_EQ(array[2], CKM_AES_ECB);
  EXPECT_TRUE(token.ArrayContains(CKM_SHA256, array, 3));
  EXPECT_FALSE(token.ArrayContains(CKM_AES_ECB, array, 2));
}

TEST_F(TokenMechanism, FilterKeepsTheAllowedInOrder) {
  Configure("[PKCS11]\nMechanismDeny=CKM_DES*\n");
  CToken token;
  CK_MECHANISM_TYPE array[] = {CKM_SHA_1, CKM_DES_ECB, CKM_DES3_CBC, CKM_AES_ECB};
  u32 count = 4;
  token.FilterMechanismArray(array, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(array[0], CKM_SHA_1);
  EXPECT_EQ(array[1], CKM_AES_ECB);
}

TEST_F(TokenMechanism, RemoveMechanismsByNamePart) {
  auto token = NewToken();
  token->RemoveMechanisms("");
  EXPECT_EQ(List(*token).size(), 58u);
  token->RemoveMechanisms("_RSA");
  const std::vector<CK_MECHANISM_TYPE> list = List(*token);
  EXPECT_EQ(list.size(), 58u - 16u);
  for (CK_MECHANISM_TYPE removed : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                    CKM_SHA512_RSA_PKCS_PSS, CKM_RSA_PKCS_OAEP}) {
    EXPECT_EQ(std::count(list.begin(), list.end(), removed), 0) << removed;
  }
  for (CK_MECHANISM_TYPE kept : {CKM_ECDSA, CKM_AES_CBC, CKM_SHA256, CKM_EC_KEY_PAIR_GEN}) {
    EXPECT_EQ(std::count(list.begin(), list.end(), kept), 1) << kept;
  }
  token->RemoveMechanisms("_rsa");  // case counts
  EXPECT_EQ(List(*token).size(), 58u - 16u);
}

}  // namespace

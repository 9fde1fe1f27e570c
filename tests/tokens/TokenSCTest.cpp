// The smart-card token over a scripted handler: the mechanism list and
// information it composes from the card's, the protected-PUK response, the
// duplicate check of object creation, the PIN rules and the mapping of a
// card that went away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/SoftDigest.h"
#include "tokens/ScriptedHandler.h"
#include "tokens/TokenBaseTestSupport.h"
#include "tokens/TokenSC.h"

namespace {

constexpr u32 kHardware = 0x1;  // CKF_HW
constexpr u32 kSignFlags = kHardware | CKF_SIGN | CKF_VERIFY;
constexpr u32 kRecover = CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER;

class TokenSCTest : public TokenBaseRoot {
 protected:
  void SetUp() override {
    TokenBaseRoot::SetUp();
    ASSERT_EQ(token_.Bind(nullptr, 1, &handler_), CKR_OK);
  }

  std::vector<CK_MECHANISM_TYPE> List() {
    u32 count = 0;
    EXPECT_EQ(token_.GetMechanismList(nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    EXPECT_EQ(token_.GetMechanismList(list.data(), &count), CKR_OK);
    return list;
  }
  static bool Has(const std::vector<CK_MECHANISM_TYPE>& list, CK_MECHANISM_TYPE m) {
    return std::find(list.begin(), list.end(), m) != list.end();
  }

  ScriptedHandler handler_;
  CTokenSC token_;
};

TEST_F(TokenSCTest, RawRsaOnTheCardBringsOaepAndPss) {
  const struct { bool raw; } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    ScriptedHandler handler;
    handler.mechanisms = {CKM_RSA_PKCS, CKM_ECDSA};
    if (c.raw) handler.mechanisms.push_back(CKM_RSA_X_509);
    CTokenSC token;
    ASSERT_EQ(token.Bind(nullptr, 4, &handler), CKR_OK);
    u32 count = 0;
    ASSERT_EQ(token.GetMechanismList(nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(token.GetMechanismList(list.data(), &count), CKR_OK);
    for (CK_MECHANISM_TYPE m :
         {CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA512_RSA_PKCS_PSS})
      EXPECT_EQ(Has(list, m), c.raw) << std::hex << m;
    for (CK_MECHANISM_TYPE m :
         {CKM_ECDSA, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256_RSA_PKCS, CKM_SHA_1, CKM_AES_CMAC})
      EXPECT_TRUE(Has(list, m)) << std::hex << m;
    // Every mechanism once.
    std::vector<CK_MECHANISM_TYPE> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    CK_MECHANISM_INFO info{};
    if (!c.raw) {
      EXPECT_EQ(token.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);
    }
    // A list that does not fit.
    u32 small = 2;
    EXPECT_EQ(token.GetMechanismList(list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, count);
  }
}

TEST_F(TokenSCTest, MechanismInfoComesFromTheCardMechanismThatCarriesIt) {
  handler_.mechanisms = {CKM_RSA_PKCS, CKM_RSA_X_509};
  handler_.infos[CKM_RSA_PKCS] = {1024, 2048, kSignFlags | kRecover};
  handler_.infos[CKM_RSA_X_509] = {512, 4096, kSignFlags | kRecover | CKF_DECRYPT};
  const struct {
    CK_MECHANISM_TYPE asked;
    u32 min;
    u32 max;
    u32 flags;
  } cases[] = {
      {CKM_SHA256_RSA_PKCS, 1024, 2048, kSignFlags},
      {CKM_RSA_PKCS, 1024, 2048, kSignFlags | kRecover},
      {CKM_RSA_PKCS_OAEP, 512, 4096, kSignFlags | kRecover | CKF_DECRYPT},
      {CKM_SHA384_RSA_PKCS_PSS, 512, 4096, kSignFlags | CKF_DECRYPT},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 4096, kHardware | CKF_GENERATE_KEY_PAIR},
  };
  for (const auto& c : cases) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(token_.GetMechanismInfo(c.asked, &info), CKR_OK) << std::hex << c.asked;
    EXPECT_EQ(info.ulMinKeySize, c.min) << std::hex << c.asked;
    EXPECT_EQ(info.ulMaxKeySize, c.max) << std::hex << c.asked;
    EXPECT_EQ(info.flags, c.flags) << std::hex << c.asked;
  }
  // Not on the card: the software list answers.
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(token_.GetMechanismInfo(CKM_SHA256, &info), CKR_OK);
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_DIGEST));
}

TEST_F(TokenSCTest, MechanismInfoWithoutRawRsaAsksPssItself) {
  handler_.mechanisms = {CKM_RSA_PKCS, CKM_RSA_PKCS_PSS};
  handler_.infos[CKM_RSA_PKCS_PSS] = {2048, 3072, kSignFlags};
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(token_.GetMechanismInfo(CKM_SHA256_RSA_PKCS_PSS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 2048u);
  EXPECT_EQ(info.ulMaxKeySize, 3072u);
  EXPECT_EQ(token_.GetMechanismInfo(CKM_RSA_X_509, &info), CKR_MECHANISM_INVALID);
}

// A response as the PUK service would make it: the digits packed two to a
// byte, the count in the last nibble, enciphered with the key digested from
// the card identity and the challenge.
std::vector<u8> MakeResponse(const std::string& identity, const CBuffer& challenge, std::vector<u8> plain) {
  std::vector<u8> material(identity.begin(), identity.end());
  material.insert(material.end(), challenge.GetData(), challenge.GetData() + challenge.GetLength());
  u8 key[32];
  u32 length = sizeof key;
  EXPECT_TRUE(DigestCompute(CKM_SHA256, material.data(), static_cast<u32>(material.size()), key, &length));
  std::vector<u8> out(plain.size());
  if (plain.size() == 8) {
    Des3Key schedule{};
    Des3SetKey(&schedule, key, 24);
    Des3Block(&schedule, 0, out.data(), plain.data());
  } else {
    AesKey schedule{};
    AesSetKey(&schedule, key, 32);
    AesCryptBlock(&schedule, 0, out.data(), plain.data());
  }
  return out;
}

TEST_F(TokenSCTest, ProtectedPukResponseBecomesItsDigits) {
  handler_.pukChallenge = 8;
  handler_.pukResponse = 16;
  handler_.pukDigest = CKM_SHA256;
  handler_.cardIdentity = "CARD-0001";
  const struct {
    std::vector<u8> plain;
    CK_RV rv;
    std::string puk;
  } cases[] = {
      {{0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}, CKR_OK, "12345678"},
      {{0x98, 0x76, 0x54, 0, 0, 0, 0, 0x06}, CKR_OK, "987654"},
      {{0x12, 0x3A, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}, CKR_FUNCTION_FAILED, ""},
      {{0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x50}, CKR_FUNCTION_FAILED, ""},  // 16 digits cannot fit
  };
  for (const auto& c : cases) {
    handler_.unlockedWith.clear();
    CBuffer challenge;
    ASSERT_EQ(challenge.Reserve(8), CKR_OK);
    ASSERT_EQ(token_.GenerateRandom(challenge), CKR_OK);
    ASSERT_EQ(challenge.GetLength(), 8u);
    EXPECT_EQ(handler_.cardRandom, 0);
    const std::vector<u8> response = MakeResponse(handler_.cardIdentity, challenge, c.plain);
    CBuffer value;
    ASSERT_EQ(value.SetData(response.data(), static_cast<u32>(response.size())), CKR_OK);
    CBuffer newPin;
    ASSERT_EQ(newPin.SetText("123456"), CKR_OK);
    EXPECT_EQ(token_.UnlockPin(value, newPin), c.rv);
    EXPECT_EQ(handler_.unlockedWith, c.puk);
  }
  EXPECT_GE(Logged("TokenSC - Generated protected puk challenge"), 4u);
  EXPECT_EQ(Logged("TokenSC - Opened protected puk response (8 bytes)"), 1u);
  EXPECT_EQ(Logged("TokenSC - Opened protected puk response (6 bytes)"), 1u);
  // Another length is card random, and a plain PUK goes through unchanged.
  CBuffer random;
  ASSERT_EQ(random.Reserve(16), CKR_OK);
  EXPECT_EQ(token_.GenerateRandom(random), CKR_OK);
  EXPECT_EQ(handler_.cardRandom, 1);
  CBuffer puk;
  CBuffer newPin;
  ASSERT_EQ(puk.SetText("99887766554"), CKR_OK);
  ASSERT_EQ(newPin.SetText("123456"), CKR_OK);
  EXPECT_EQ(token_.UnlockPin(puk, newPin), CKR_OK);
  EXPECT_EQ(handler_.unlockedWith, "99887766554");
}

TEST_F(TokenSCTest, CreateObjectAnswersTheCardsEqualObject) {
  const std::string der = "\x30\x03\x02\x01\x05";
  handler_.objects.push_back({0x77, CKA_VALUE, der});
  const struct {
    u32 objectClass;
    std::string value;
    CK_RV createResult;
    CK_OBJECT_HANDLE handle;
    int creates;
    const char* line;
  } cases[] = {
      {CKO_CERTIFICATE, der, CKR_OK, 0x77, 0, "TokenSC - Object already available"},
      {CKO_CERTIFICATE, "\x30\x01\x00", CKR_OK, 0x901, 1, nullptr},
      {CKO_CERTIFICATE, "\x30\x01\x00", CKR_DEVICE_MEMORY, 0, 1, "TokenSC - Failed to create object"},
  };
  for (const auto& c : cases) {
    handler_.creates = 0;
    handler_.createResult = c.createResult;
    TraceLines::Clear();
    CAttributes templ;
    ASSERT_EQ(templ.Allocate(4, 64), CKR_OK);
    ASSERT_EQ(templ.SetUlong(CKA_CLASS, c.objectClass), CKR_OK);
    ASSERT_EQ(templ.SetValue(CKA_VALUE, c.value.data(), static_cast<u32>(c.value.size())), CKR_OK);
    ASSERT_EQ(templ.SetValue(CKA_ID, "\x01", 1), CKR_OK);
    CK_OBJECT_HANDLE handle = 5;
    EXPECT_EQ(token_.CreateObject(templ, &handle), c.createResult);
    EXPECT_EQ(handle, c.handle);
    EXPECT_EQ(handler_.creates, c.creates);
    if (c.line) {
      EXPECT_EQ(Logged(c.line), 1u) << c.line;
    }
  }
}

TEST_F(TokenSCTest, UserPinChangesFollowThePinRulesButTheSoPinDoesNot) {
  Configure("[SmartCard]\nPinMinLen=6\n");
  CBuffer oldPin;
  CBuffer shortPin;
  ASSERT_EQ(oldPin.SetText("123456"), CKR_OK);
  ASSERT_EQ(shortPin.SetText("12"), CKR_OK);
  EXPECT_NE(token_.SetPin(CKU_USER, oldPin, shortPin), CKR_OK);
  EXPECT_TRUE(handler_.pinChangedFor.empty());
  EXPECT_EQ(token_.SetPin(CKU_SO, oldPin, shortPin), CKR_OK);
  ASSERT_EQ(handler_.pinChangedFor.size(), 1u);
  EXPECT_EQ(handler_.pinChangedFor[0], static_cast<u32>(CKU_SO));
}

TEST_F(TokenSCTest, ACardThatWentClosesTheSessionOperations) {
  CBuffer data;
  CBuffer signature;
  ASSERT_EQ(data.SetText("x"), CKR_OK);
  const struct {
    CK_RV card;
    CK_RV sign;
  } cases[] = {
      {CKR_TOKEN_NOT_PRESENT, CKR_SESSION_CLOSED}, {CKR_DEVICE_ERROR, CKR_DEVICE_ERROR}, {CKR_OK, CKR_OK}};
  for (const auto& c : cases) {
    handler_.signResult = c.card;
    EXPECT_EQ(token_.Sign(1, CKM_RSA_PKCS, data, signature), c.sign);
  }
  // The token information keeps the card's answer, and takes the token's
  // session counts on success.
  handler_.tokenInfoResult = CKR_TOKEN_NOT_PRESENT;
  CK_TOKEN_INFO info{};
  EXPECT_EQ(token_.GetTokenInfo(&info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(token_.OpenSession(CKF_SERIAL_SESSION), CKR_TOKEN_NOT_PRESENT);
  handler_.tokenInfoResult = CKR_OK;
  ASSERT_EQ(token_.OpenSession(CKF_SERIAL_SESSION), CKR_OK);
  ASSERT_EQ(token_.GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulSessionCount, 1u);
  EXPECT_EQ(Logged("TokenSC - Get info token 1"), 2u);
}

}  // namespace

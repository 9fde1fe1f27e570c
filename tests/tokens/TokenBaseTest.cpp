// The token base: construction, life cycle, sessions and their states,
// automatic logout, serial number and label matching, PIN initialisation,
// attribute reads, key pairs as attributes and the small helpers.
#include <cstring>
#include <string>
#include <vector>

#include "common/AttributeValue.h"
#include "core/Buffer.h"
#include "core/TextHelper.h"
#include "pki/DerKeyPair.h"
#include "system/OsTime.h"
#include "tokens/TokenBaseTestSupport.h"

namespace {

using testattributes::ValueOf;

using TokenBase = TokenBaseRoot;

std::string Field(const u8* field, size_t n) { return std::string(reinterpret_cast<const char*>(field), n); }

TEST_F(TokenBase, ConstructionPresetsTheTokenInformation) {
  ProbeToken token;
  CK_TOKEN_INFO info{};
  ASSERT_EQ(token.GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(Field(info.label, 32), std::string(32, ' '));
  EXPECT_EQ(Field(info.manufacturerID, 32), std::string(32, ' '));
  EXPECT_EQ(Field(info.model, 16), std::string(16, ' '));
  EXPECT_EQ(Field(info.serialNumber, 16), std::string(16, ' '));
  EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info.ulMaxSessionCount, ctx_->settings.pkcs11MaxSessions);
  EXPECT_EQ(info.ulMaxRwSessionCount, ctx_->settings.pkcs11MaxSessions);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(token.GetTokenInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(TokenBase, InitializeOnceUntilFinalized) {
  ProbeToken token;
  ASSERT_EQ(token.Initialize(nullptr, 7), CKR_OK);
  EXPECT_EQ(token.GetNumber(), 7u);
  EXPECT_EQ(token.Initialize(nullptr, 8), CKR_GENERAL_ERROR);
  EXPECT_EQ(Logged("Token - Reinitialize not allowed"), 1u);
  EXPECT_EQ(token.GetNumber(), 7u);
  EXPECT_EQ(token.Reinitialize(nullptr), CKR_OK);
  EXPECT_EQ(token.GetNumber(), 7u);
  u32 count = 0;
  ASSERT_EQ(token.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 58u);  // rebuilt, not doubled
  EXPECT_EQ(token.Finalize(), CKR_OK);
  ASSERT_EQ(token.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(token.Initialize(nullptr, 9), CKR_OK);
}

// With 255 sessions allowed the 256th is refused and the counts stay.
TEST_F(TokenBase, SessionCountsStayWithinTheirMaxima) {
  ProbeToken token;
  token.Info().ulMaxSessionCount = 255;
  token.Info().ulMaxRwSessionCount = 3;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(token.OpenSession(CKF_RW_SESSION | CKF_SERIAL_SESSION), CKR_OK);
  EXPECT_EQ(token.OpenSession(CKF_RW_SESSION), CKR_SESSION_COUNT);
  EXPECT_EQ(Logged("Token - Failed to open session, no free read/write sessions"), 1u);
  for (int i = 3; i < 255; ++i) ASSERT_EQ(token.OpenSession(CKF_SERIAL_SESSION), CKR_OK);
  EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION), CKR_SESSION_COUNT);
  EXPECT_EQ(Logged("Token - Failed to open session, no free sessions"), 1u);
  EXPECT_EQ(token.Info().ulSessionCount, 255u);
  EXPECT_EQ(token.Info().ulRwSessionCount, 3u);

  EXPECT_EQ(token.CloseAllSessions(), CKR_OK);
  EXPECT_EQ(token.CloseSession(CKF_RW_SESSION), CKR_OK);
  EXPECT_EQ(token.Info().ulSessionCount, 0u);
  EXPECT_EQ(token.Info().ulRwSessionCount, 0u);
}

TEST_F(TokenBase, SessionRefusalsComeBeforeTheCounts) {
  ProbeToken token;
  token.Info().flags = CKF_WRITE_PROTECTED;
  token.Info().ulMaxSessionCount = 0;
  token.Info().ulMaxRwSessionCount = 0;
  EXPECT_EQ(token.OpenSession(CKF_RW_SESSION), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_EQ(Logged("Token - Failed to open session, token is write protected"), 1u);

  token.Info().flags = 0;
  token.Info().ulMaxSessionCount = 10;
  token.Info().ulMaxRwSessionCount = 10;
  token.loggedIn_ = CKU_SO;
  EXPECT_EQ(token.OpenSession(CKF_SERIAL_SESSION), CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(Logged("Token - Failed to open session, CKU_SO logged in"), 1u);
  EXPECT_EQ(token.OpenSession(CKF_RW_SESSION), CKR_OK);
  EXPECT_EQ(token.Info().ulSessionCount, 1u);
  EXPECT_EQ(token.Info().ulRwSessionCount, 1u);
}

TEST_F(TokenBase, SessionStateFollowsTheLogin) {
  struct Case {
    u32 user;
    bool readWrite;
    CK_STATE state;
  } cases[] = {
      {kNoUser, false, CKS_RO_PUBLIC_SESSION},
      {kNoUser, true, CKS_RW_PUBLIC_SESSION},
      {CKU_USER, false, CKS_RO_USER_FUNCTIONS},
      {CKU_USER, true, CKS_RW_USER_FUNCTIONS},
      {CKU_CONTEXT_SPECIFIC, false, CKS_RO_USER_FUNCTIONS},
      {CKU_CONTEXT_SPECIFIC, true, CKS_RW_USER_FUNCTIONS},
      {CKU_SO, true, CKS_RW_SO_FUNCTIONS},
      {CKU_SO, false, CKS_RO_PUBLIC_SESSION},
  };
  ProbeToken token;
  for (const Case& c : cases) {
    token.loggedIn_ = c.user;
    EXPECT_EQ(token.GetSessionState(c.readWrite), c.state) << c.user << " " << c.readWrite;
  }
}

TEST_F(TokenBase, AutomaticLogoutAfterTheDeadlineOnlyOnEntry) {
  ProbeToken token;
  token.loggedIn_ = CKU_USER;
  token.Timeout() = 30;
  EXPECT_EQ(token.SetAutomaticLogout(30), CKR_OK);
  EXPECT_EQ(Logged("Token - Automatic logout enabled (30 seconds)"), 1u);
  const i64 now = OsGetTime(nullptr);
  EXPECT_GE(token.Deadline(), now + 29);

  // Leaving a call after the deadline only slides the window.
  token.Deadline() = now - 1;
  token.CheckAutomaticLogout(true);
  EXPECT_EQ(token.logouts, 0u);
  EXPECT_GE(token.Deadline(), now + 29);

  // Entering a call after it logs out once and disarms.
  token.Deadline() = now - 1;
  token.CheckAutomaticLogout(false);
  EXPECT_EQ(token.logouts, 1u);
  EXPECT_EQ(token.Deadline(), 0);
  EXPECT_EQ(Logged("Token - Automatic logout"), 2u);  // the arming line and the logout
  token.CheckAutomaticLogout(false);
  token.CheckAutomaticLogout(true);
  EXPECT_EQ(token.logouts, 1u);
  EXPECT_EQ(token.Deadline(), 0);
}

TEST_F(TokenBase, LoginTimeoutComesFromTheTokenSection) {
  Configure("[TokenTest]\nLoginTimeout=45\n");
  ProbeToken token;
  token.SetSection("TokenTest");
  token.LoadLoginTimeout();
  EXPECT_EQ(token.Timeout(), 45u);
  EXPECT_GE(token.Deadline(), OsGetTime(nullptr) + 44);

  ProbeToken silent;
  silent.SetSection("Elsewhere");
  silent.LoadLoginTimeout();
  EXPECT_EQ(silent.Timeout(), 0u);
  EXPECT_EQ(silent.Deadline(), 0);
}

TEST_F(TokenBase, SerialNumberMatchesTheBlankPaddedField) {
  struct Case {
    const char* field;  // 16 characters
    const char* text;
    bool match;
  } cases[] = {
      {"0123456789ABCDEF", "0123456789ABCDEF", true},
      {"ABCD            ", "ABCD", true},
      {"ABCDE           ", "ABCD", false},
      {"ABCD            ", "ABCE", false},
      {"ABCD            ", "", false},
      {"                ", "", true},
  };
  ProbeToken token;
  for (const Case& c : cases) {
    std::memcpy(token.Info().serialNumber, c.field, 16);
    EXPECT_EQ(token.MatchSerialNumber(c.text), c.match) << "'" << c.field << "' '" << c.text << "'";
  }
  EXPECT_FALSE(token.MatchSerialNumber(nullptr));
}

TEST_F(TokenBase, LongSerialNumberComesFromThePublicDataObject) {
  ProbeToken token;
  ASSERT_EQ(token.Initialize(nullptr, 100), CKR_OK);
  const std::string serial = "0123456789ABCDEF0123";
  auto* object = new CObject();
  ASSERT_EQ(object->Allocate(5, 64), CKR_OK);
  ASSERT_EQ(object->SetUlong(CKA_CLASS, CKO_DATA), CKR_OK);
  ASSERT_EQ(object->SetBool(CKA_TOKEN, true), CKR_OK);
  ASSERT_EQ(object->SetBool(CKA_PRIVATE, false), CKR_OK);
  ASSERT_EQ(object->SetString(CKA_LABEL, "TokenSerialNumber"), CKR_OK);
  ASSERT_EQ(object->SetValue(CKA_VALUE, serial.data(), static_cast<u32>(serial.size())), CKR_OK);
  u32 handle = 0;
  ASSERT_EQ(token.Objects().AddObject(object, &handle), CKR_OK);
  EXPECT_GT(handle, kTokenObjectHandleBase);
  EXPECT_TRUE(token.MatchSerialNumber(serial.c_str()));
  EXPECT_FALSE(token.MatchSerialNumber((serial + "4").c_str()));
  EXPECT_FALSE(token.MatchSerialNumber("0123456789ABCDEF0124"));
}

TEST_F(TokenBase, LabelMatchesOnlyTheWholeField) {
  ProbeToken token;
  const std::string label = "My Token";
  std::memcpy(token.Info().label, label.data(), label.size());
  EXPECT_TRUE(token.MatchLabel("My Token"));
  EXPECT_FALSE(token.MatchLabel("My Tok"));
  EXPECT_FALSE(token.MatchLabel(nullptr));
  const std::string full(32, 'L');
  std::memcpy(token.Info().label, full.data(), 32);
  EXPECT_TRUE(token.MatchLabel(full.c_str()));
  EXPECT_FALSE(token.MatchLabel((full + "L").c_str()));  // 33 characters
}

TEST_F(TokenBase, InitPinPassesAnOldPinOfMinimumLengthZeros) {
  ProbeToken token;
  CBuffer newPin;
  newPin.SetText("4321");
  EXPECT_EQ(token.InitPin(newPin), CKR_OK);
  EXPECT_EQ(token.pinUser, kNoUser);
  EXPECT_TRUE(token.oldPinSeen.empty());
  EXPECT_EQ(std::string(token.newPinSeen.begin(), token.newPinSeen.end()), "4321");

  token.Info().ulMinPinLen = 4;
  EXPECT_EQ(token.InitPin(newPin), CKR_OK);
  EXPECT_EQ(std::string(token.oldPinSeen.begin(), token.oldPinSeen.end()), "0000");
}

TEST_F(TokenBase, DeviceOperationsAreRefusedByTheBase) {
  CToken token;
  CBuffer pin, out;
  CAttributes set;
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(token.Login(CKU_USER, pin), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(token.Logout(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(token.InitToken(pin, "x"), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(token.SetPin(CKU_USER, pin, pin), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(token.Sign(1, CKM_RSA_PKCS, pin, out), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(token.CreateObject(set, &handle), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_EQ(token.DestroyObject(1), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_EQ(token.SetAttributes(1, set), CKR_TOKEN_WRITE_PROTECTED);
  EXPECT_EQ(token.GetCachedPin(CKU_SO, out), CKR_FUNCTION_FAILED);
  EXPECT_EQ(token.SetTokenTimeout(0), CKR_OK);
  EXPECT_TRUE(token.IsPresent(true));
  EXPECT_FALSE(token.IsLoggedIn(kNoUser, nullptr));
  EXPECT_FALSE(token.TakeMechanismParameters(nullptr));
}

class TokenBaseObjects : public TokenBaseRoot {
 protected:
  void SetUp() override {
    TokenBaseRoot::SetUp();
    ASSERT_EQ(token_.Initialize(nullptr, 100), CKR_OK);
    auto* object = new CObject();
    ASSERT_EQ(object->Allocate(5, 64), CKR_OK);
    ASSERT_EQ(object->SetUlong(CKA_CLASS, CKO_DATA), CKR_OK);
    ASSERT_EQ(object->SetBool(CKA_TOKEN, true), CKR_OK);
    ASSERT_EQ(object->SetBool(CKA_PRIVATE, false), CKR_OK);
    ASSERT_EQ(object->SetString(CKA_LABEL, "note"), CKR_OK);
    ASSERT_EQ(object->SetValue(CKA_VALUE, "abc", 3), CKR_OK);
    ASSERT_EQ(token_.Objects().AddObject(object, &handle_), CKR_OK);
  }
  ProbeToken token_;
  u32 handle_ = 0;
};

TEST_F(TokenBaseObjects, GetAttributesAllOrListed) {
  CAttributes all;
  ASSERT_EQ(token_.GetAttributes(handle_, all, true), CKR_OK);
  EXPECT_EQ(all.GetCount(), 5u);
  EXPECT_EQ(ValueOf(all, CKA_VALUE), (std::vector<u8>{'a', 'b', 'c'}));

  CAttributes listed;
  ASSERT_EQ(listed.Allocate(1, 0), CKR_OK);
  ASSERT_EQ(listed.SetValue(CKA_LABEL, nullptr, 0), CKR_OK);
  ASSERT_EQ(token_.GetAttributes(handle_, listed, true), CKR_OK);
  EXPECT_EQ(listed.GetCount(), 1u);
  EXPECT_EQ(ValueOf(listed, CKA_LABEL), (std::vector<u8>{'n', 'o', 't', 'e'}));

  CAttributes none;
  EXPECT_EQ(token_.GetAttributes(0x80000000 + 999, none), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Logged("Token - Object handle 0x800003E7 invalid"), 1u);
}

TEST_F(TokenBaseObjects, FindObjectsMatchesTheTemplate) {
  CAttributes search;
  ASSERT_EQ(search.Allocate(1, 4), CKR_OK);
  ASSERT_EQ(search.SetString(CKA_LABEL, "note"), CKR_OK);
  CK_OBJECT_HANDLE handles[4] = {};
  u32 count = 4;
  ASSERT_EQ(token_.FindObjects(search, handles, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(handles[0], handle_);

  CAttributes other;
  ASSERT_EQ(other.Allocate(1, 5), CKR_OK);
  ASSERT_EQ(other.SetString(CKA_LABEL, "other"), CKR_OK);
  count = 4;
  ASSERT_EQ(token_.FindObjects(other, handles, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
}

// P-256 with the private value 1: the public point is the generator.
const u8 kP256Oid[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const u8 kP256Gx[] = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6,
                      0xE5, 0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB,
                      0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
const u8 kP256Gy[] = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB,
                      0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31,
                      0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

std::vector<u8> PointElement() {
  std::vector<u8> point = {0x04, 64};
  point.insert(point.end(), kP256Gx, kP256Gx + 32);
  point.insert(point.end(), kP256Gy, kP256Gy + 32);
  return point;
}

TEST_F(TokenBase, EcKeyPairAsAttributesDerivesThePoint) {
  u8 one[32] = {};
  one[31] = 1;
  CDerKeyPair pair;
  ASSERT_EQ(pair.SetEcKey(kP256Oid, sizeof kP256Oid, 32, kP256Gx, kP256Gy, one), 0);
  CToken token;
  CAttributes publicKey;
  ASSERT_TRUE(token.KeyPairToAttributes(pair, true, publicKey));
  EXPECT_TRUE(publicKey.EqualsUlong(CKA_KEY_TYPE, CKK_EC));
  EXPECT_EQ(ValueOf(publicKey, CKA_EC_PARAMS), std::vector<u8>(kP256Oid, kP256Oid + sizeof kP256Oid));
  EXPECT_EQ(ValueOf(publicKey, CKA_EC_POINT), PointElement());

  CAttributes privateKey;
  ASSERT_TRUE(token.KeyPairToAttributes(pair, false, privateKey));
  EXPECT_TRUE(privateKey.EqualsUlong(CKA_KEY_TYPE, CKK_EC));
  EXPECT_EQ(ValueOf(privateKey, CKA_EC_POINT), PointElement());
  EXPECT_FALSE(ValueOf(privateKey, CKA_VALUE).empty());
}

TEST_F(TokenBase, RsaKeyPairAsAttributes) {
  std::vector<u8> modulus(128, 0xC5);
  const u8 exponent[] = {0x01, 0x00, 0x01};
  CDerKeyPair pair;
  ASSERT_EQ(pair.SetRsaPublicKey(exponent, 3, modulus.data(), 128, CKM_RSA_PKCS), 0);
  CToken token;
  CAttributes publicKey;
  ASSERT_TRUE(token.KeyPairToAttributes(pair, true, publicKey));
  EXPECT_TRUE(publicKey.EqualsUlong(CKA_KEY_TYPE, CKK_RSA));
  EXPECT_TRUE(publicKey.EqualsUlong(CKA_MODULUS_BITS, 1024));
  EXPECT_EQ(ValueOf(publicKey, CKA_MODULUS), modulus);
  EXPECT_EQ(ValueOf(publicKey, CKA_PUBLIC_EXPONENT), std::vector<u8>(exponent, exponent + 3));

  // A private key takes only the components it has.
  CAttributes privateKey;
  ASSERT_TRUE(token.KeyPairToAttributes(pair, false, privateKey));
  EXPECT_TRUE(privateKey.Has(CKA_MODULUS));
  EXPECT_FALSE(privateKey.Has(CKA_PRIME_1));

  CDerKeyPair empty;
  CAttributes nothing;
  EXPECT_FALSE(token.KeyPairToAttributes(empty, true, nothing));
  EXPECT_FALSE(token.KeyPairToAttributes(empty, false, nothing));
}

TEST_F(TokenBase, StaticKeyIdModelsByList) {
  struct Case {
    const char* config;
    const char* model;
    bool expected;
  } cases[] = {
      {"", "YubiKey", true},
      {"", "BeID v1.7", true},
      {"", "SP 800-73 [PIV]", true},
      {"", "Other", false},
      {"[TokenTest]\nStaticKeyId=Other*\n", "Other card", true},
      {"[TokenTest]\nStaticKeyId=Other*\n", "YubiKey", false},
      {"[TokenTest]\nStaticKeyId=\n", "YubiKey", false},
  };
  for (const Case& c : cases) {
    Configure(c.config);
    ProbeToken token;
    token.SetSection("TokenTest");
    std::memcpy(token.Info().model, c.model, std::strlen(c.model));
    EXPECT_EQ(token.IsStaticKeyIdModel(), c.expected) << c.config << " / " << c.model;
  }
}

TEST_F(TokenBase, DigestTextIsTheFirstEightSha1Bytes) {
  CToken token;
  char* text = token.DigestText("abc");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "A9993E364706816A");
  std::free(text);
  EXPECT_EQ(token.DigestText(nullptr), nullptr);
}

TEST_F(TokenBase, RandomFillsTheWholeCapacity) {
  CToken token;
  CBuffer buffer;
  ASSERT_EQ(buffer.Reserve(64), CKR_OK);
  ASSERT_EQ(token.GenerateRandom(buffer), CKR_OK);
  EXPECT_EQ(buffer.GetLength(), buffer.capacity);
  EXPECT_GE(buffer.GetLength(), 64u);
  u8 bytes[32] = {};
  ASSERT_EQ(token.GenerateRandomBytes(bytes, sizeof bytes), CKR_OK);
  EXPECT_FALSE(MemIsZero(bytes, sizeof bytes));
  EXPECT_EQ(token.SeedRandom(buffer), CKR_OK);
}

}  // namespace

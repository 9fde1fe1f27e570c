// The secret-key engines driven through a test session: known answers in every
// mode, the padding and buffer rules, multi-part runs, key wrapping, key
// generation, the card variant, and the Wycheproof AES-CBC-PKCS#7 and AES
// key-wrap files run through the engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Json.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/EngineSecretDES3CBCPAD_SC.h"
#include "crypto/EngineSecretLeaves.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/SecretCipherSelfTest.h"
#include "crypto/SecretMechanism.h"

namespace {

using namespace enginetest;
using Bytes_ = std::vector<u8>;
using json::HexField;
using testbytes::Cat;

std::unique_ptr<CEngineSecret> MakeCipher(CSession* session, CK_MECHANISM_TYPE mechanism) {
  const SecretMechanism* row = SecretMechanismFind(mechanism);
  if (row == nullptr) return nullptr;
  switch (row->keyType) {
    case CKK_AES:
      return std::make_unique<CEngineSecretAES>(session, mechanism);
    case CKK_DES:
      return std::make_unique<CEngineSecretDES>(session, mechanism);
    case CKK_DES3:
      if (mechanism == CKM_DES3_CBC_PAD) return std::make_unique<CEngineSecretDES3CBCPAD>(session, mechanism);
      return std::make_unique<CEngineSecretDES3>(session, mechanism);
    case CKK_RC2:
      return std::make_unique<CEngineSecretRC2>(session, mechanism);
    default:
      return std::make_unique<CEngineSecretRC4>(session, mechanism);
  }
}

std::unique_ptr<CEngineSecretKeyGen> MakeKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_AES_KEY_GEN:
      return std::make_unique<CEngineSecretKeyGenAES>(session, mechanism);
    case CKM_DES_KEY_GEN:
      return std::make_unique<CEngineSecretKeyGenDES>(session, mechanism);
    case CKM_DES3_KEY_GEN:
      return std::make_unique<CEngineSecretKeyGenDES3>(session, mechanism);
    case CKM_RC2_KEY_GEN:
      return std::make_unique<CEngineSecretKeyGenRC2>(session, mechanism);
    default:
      return std::make_unique<CEngineSecretKeyGenRC4>(session, mechanism);
  }
}

Bytes_ Rc2Params(u32 bits, const Bytes_& iv = {}) {
  Bytes_ p(4);
  std::memcpy(p.data(), &bits, 4);
  p.insert(p.end(), iv.begin(), iv.end());
  return p;
}

Bytes_ ValueOf(CAttributes* object) {
  if (object == nullptr || !object->Has(CKA_VALUE)) return {};
  const u8* p = static_cast<const u8*>(object->GetValuePointer(CKA_VALUE));
  return Bytes_(p, p + object->GetValueLength(CKA_VALUE));
}

class EngineSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(savedCallback_); }
  static bool Logged(const std::string& text) { return TraceLines::Count(text) > 0; }

  CK_OBJECT_HANDLE AddKey(u32 keyType, const Bytes_& value, bool extractable = true) {
    return session.Add(SecretKey(keyType, value, extractable));
  }

  // A cipher engine started for the operation, or null after a failed Init.
  std::unique_ptr<CEngineSecret> Start(CK_MECHANISM_TYPE mechanism, u32 operation, CK_OBJECT_HANDLE key,
                                       const Bytes_& parameter = {}, CK_RV* result = nullptr) {
    std::unique_ptr<CEngineSecret> engine = MakeCipher(&session, mechanism);
    const CK_MECHANISM m = Mechanism(mechanism, parameter.empty() ? nullptr : parameter.data(),
                                     static_cast<u32>(parameter.size()));
    const CK_RV rv = engine->Init(operation, &m, key);
    if (result != nullptr) *result = rv;
    return rv == CKR_OK ? std::move(engine) : nullptr;
  }

  // A single-part call the two-call way: the length first, then the result.
  static std::optional<Bytes_> Single(CEngineSecret& engine, bool encrypt, const Bytes_& input,
                                      CK_RV* result = nullptr) {
    CBuffer data = Data(input);
    CBuffer probe = Room(0);
    CK_RV rv = encrypt ? engine.Encrypt(data, probe) : engine.Decrypt(data, probe);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      CBuffer output = Room(probe.GetLength());
      data = Data(input);
      rv = encrypt ? engine.Encrypt(data, output) : engine.Decrypt(data, output);
      probe = std::move(output);
    }
    if (result != nullptr) *result = rv;
    if (rv != CKR_OK) return std::nullopt;
    return Bytes(probe);
  }

  std::optional<Bytes_> Crypt(CK_MECHANISM_TYPE mechanism, bool encrypt, u32 keyType, const Bytes_& key,
                              const Bytes_& parameter, const Bytes_& input, CK_RV* result = nullptr) {
    auto engine =
        Start(mechanism, encrypt ? kEngineEncrypt : kEngineDecrypt, AddKey(keyType, key), parameter, result);
    if (!engine) return std::nullopt;
    return Single(*engine, encrypt, input, result);
  }

  TestToken token;
  TestSession session{&token};
  TraceOutputCallback savedCallback_ = nullptr;
};

// ---- known answers in every mode ----

struct KnownAnswer {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  u32 keyType;
  const char* key;
  Bytes_ parameter;
  Bytes_ plain;
  const char* cipher;
};

TEST_F(EngineSecretTest, KnownAnswersBothDirections) {
  const Bytes_ iv8 = Hex("1122334455667788");
  const Bytes_ fox = testbytes::Text("The quick brown fox jump");
  const KnownAnswer answers[] = {
      {"AES-128 FIPS 197",
       CKM_AES_ECB,
       CKK_AES,
       "000102030405060708090a0b0c0d0e0f",
       {},
       Hex("00112233445566778899aabbccddeeff"),
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-CBC SP 800-38A", CKM_AES_CBC, CKK_AES, "2b7e151628aed2a6abf7158809cf4f3c",
       Hex("000102030405060708090a0b0c0d0e0f"),
       Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"),
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {"DES FIPS 46",
       CKM_DES_ECB,
       CKK_DES,
       "133457799BBCDFF1",
       {},
       Hex("0123456789ABCDEF"),
       "85e813540f0ab405"},
      {"DES-CBC", CKM_DES_CBC, CKK_DES, "133457799BBCDFF1", iv8, fox,
       "bc4f87d70b5a0b1942bfa55561fa03f7ab130110a94f7bc8"},
      {"3DES SP 800-67",
       CKM_DES3_ECB,
       CKK_DES3,
       "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
       {},
       testbytes::Text("The qufc"),
       "a826fd8ce53b855f"},
      {"two-key 3DES",
       CKM_DES3_ECB,
       CKK_DES2,
       "0123456789ABCDEF23456789ABCDEF01",
       {},
       testbytes::Text("The qufc"),
       "c44862f70cf2fbdc"},
      {"3DES-CBC", CKM_DES3_CBC, CKK_DES3, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", iv8, fox,
       "fcfb10161ee6f84558088694eaa31a94da51e746c0b7d6ef"},
      {"RC2 RFC 2268 63 bits", CKM_RC2_ECB, CKK_RC2, "0000000000000000", Rc2Params(63),
       Hex("0000000000000000"), "ebb773f993278eff"},
      {"RC2 RFC 2268 64 bits", CKM_RC2_ECB, CKK_RC2, "ffffffffffffffff", Rc2Params(64),
       Hex("ffffffffffffffff"), "278b27e42e2f0d49"},
      {"RC2-CBC 128 bits", CKM_RC2_CBC, CKK_RC2, "000102030405060708090a0b0c0d0e0f", Rc2Params(128, iv8), fox,
       "2c4e91f430068ff084681685230314cf46acc143bee98d28"},
      {"RC4 RFC 6229", CKM_RC4, CKK_RC4, "0102030405", {}, Bytes_(16), "b2396305f03dc027ccc3524a0a1118a8"},
      // A parameter of n bytes skips the first n bytes of the keystream.
      {"RC4 skipping 4", CKM_RC4, CKK_RC4, "0102030405", Bytes_(4, 0xEE), Bytes_(12),
       "f03dc027ccc3524a0a1118a8"},
  };
  for (const KnownAnswer& a : answers) {
    SCOPED_TRACE(a.name);
    const std::optional<Bytes_> cipher =
        Crypt(a.mechanism, true, a.keyType, Hex(a.key), a.parameter, a.plain);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(*cipher, Hex(a.cipher));
    EXPECT_EQ(Crypt(a.mechanism, false, a.keyType, Hex(a.key), a.parameter, Hex(a.cipher)), a.plain);
  }
}

TEST_F(EngineSecretTest, SelfTestAndMechanismInformation) {
  EXPECT_TRUE(SecretCipherSelfTest());

  const struct {
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_INFO info;
  } rows[] = {{CKM_RC2_KEY_GEN, {40, 1024, CKF_GENERATE}}, {CKM_RC4, {40, 2048, 0x60300}},
              {CKM_DES_CBC_PAD, {64, 64, 0x60300}},        {CKM_DES3_KEY_GEN, {192, 192, CKF_GENERATE}},
              {CKM_AES_CBC_PAD, {128, 256, 0x60300}},      {CKM_AES_KEY_GEN, {128, 256, CKF_GENERATE}}};
  for (const auto& row : rows) {
    CK_MECHANISM_INFO info{};
    EXPECT_TRUE(SecretMechanismInfo(row.mechanism, &info));
    EXPECT_EQ(std::memcmp(&info, &row.info, sizeof info), 0) << std::hex << row.mechanism;
    CK_MECHANISM_INFO fromEngine{};
    if (row.info.flags == CKF_GENERATE) {
      MakeKeyGen(&session, row.mechanism)->GetMechanismInfo(&fromEngine);
    } else {
      MakeCipher(&session, row.mechanism)->GetMechanismInfo(&fromEngine);
    }
    EXPECT_EQ(std::memcmp(&fromEngine, &row.info, sizeof info), 0) << std::hex << row.mechanism;
  }
  CK_MECHANISM_INFO info{1, 2, 3};
  EXPECT_FALSE(SecretMechanismInfo(CKM_AES_CMAC, &info));
  EXPECT_EQ(info.flags, 0u);
}

// ---- initialisation ----

TEST_F(EngineSecretTest, InitRefusesBadParametersKeysAndOperations) {
  const Bytes_ aes = Bytes_(16, 0x42), des3 = Bytes_(24, 0x42);
  const struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    u32 operation;
    u32 keyType;
    Bytes_ key;
    Bytes_ parameter;
    CK_RV expected;
  } cases[] = {
      {"ECB with a parameter", CKM_AES_ECB, kEngineEncrypt, CKK_AES, aes, Bytes_(16),
       CKR_MECHANISM_PARAM_INVALID},
      {"AES-CBC with an 8-byte IV", CKM_AES_CBC, kEngineEncrypt, CKK_AES, aes, Bytes_(8),
       CKR_MECHANISM_PARAM_INVALID},
      {"AES-CBC without IV", CKM_AES_CBC_PAD, kEngineDecrypt, CKK_AES, aes, {}, CKR_MECHANISM_PARAM_INVALID},
      {"DES3-CBC with a 16-byte IV", CKM_DES3_CBC, kEngineEncrypt, CKK_DES3, des3, Bytes_(16),
       CKR_MECHANISM_PARAM_INVALID},
      {"RC2-CBC with a bare IV", CKM_RC2_CBC, kEngineEncrypt, CKK_RC2, aes, Bytes_(8),
       CKR_MECHANISM_PARAM_INVALID},
      {"RC2-ECB without parameter",
       CKM_RC2_ECB,
       kEngineEncrypt,
       CKK_RC2,
       aes,
       {},
       CKR_MECHANISM_PARAM_INVALID},
      {"RC2 with 1025 effective bits", CKM_RC2_ECB, kEngineEncrypt, CKK_RC2, aes, Rc2Params(1025),
       CKR_MECHANISM_PARAM_INVALID},
      {"RC4 skipping 17 bytes", CKM_RC4, kEngineEncrypt, CKK_RC4, aes, Bytes_(17),
       CKR_MECHANISM_PARAM_INVALID},
      {"a DES key for AES", CKM_AES_ECB, kEngineEncrypt, CKK_DES, Bytes_(8), {}, CKR_KEY_TYPE_INCONSISTENT},
      {"a two-key 3DES key for AES",
       CKM_AES_ECB,
       kEngineEncrypt,
       CKK_DES2,
       aes,
       {},
       CKR_KEY_TYPE_INCONSISTENT},
      {"AES key of 20 bytes", CKM_AES_ECB, kEngineEncrypt, CKK_AES, Bytes_(20), {}, CKR_KEY_SIZE_RANGE},
      {"AES key of 40 bytes", CKM_AES_ECB, kEngineEncrypt, CKK_AES, Bytes_(40), {}, CKR_KEY_SIZE_RANGE},
      {"DES key of 16 bytes", CKM_DES_ECB, kEngineEncrypt, CKK_DES, aes, {}, CKR_KEY_SIZE_RANGE},
      {"3DES key of 16 bytes", CKM_DES3_ECB, kEngineEncrypt, CKK_DES3, aes, {}, CKR_KEY_SIZE_RANGE},
      {"two-key 3DES of 24 bytes", CKM_DES3_ECB, kEngineEncrypt, CKK_DES2, des3, {}, CKR_KEY_SIZE_RANGE},
      {"RC4 key of 4 bytes", CKM_RC4, kEngineEncrypt, CKK_RC4, Bytes_(4), {}, CKR_KEY_SIZE_RANGE},
      {"RC2 key of 129 bytes", CKM_RC2_ECB, kEngineEncrypt, CKK_RC2, Bytes_(129), Rc2Params(0),
       CKR_KEY_SIZE_RANGE},
      {"signing", CKM_AES_ECB, kEngineSign, CKK_AES, aes, {}, CKR_MECHANISM_INVALID},
      {"deriving", CKM_AES_CBC, kEngineDeriveKey, CKK_AES, aes, Bytes_(16), CKR_MECHANISM_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CK_RV rv = CKR_OK;
    EXPECT_EQ(Start(c.mechanism, c.operation, AddKey(c.keyType, c.key), c.parameter, &rv), nullptr);
    EXPECT_EQ(rv, c.expected);
  }
  for (const char* line :
       {"EngineSecret - Mechanism have no parameter",
        "EngineSecret - Mechanism should have 16 bytes iv as parameter",
        "EngineSecret - Mechanism should have CK_RC2_CBC_PARAMS parameter",
        "EngineSecret - Initialize vector too big (17 > 16)", "EngineSecret - Bad key",
        "EngineSecret - Bad key length", "EngineSecret - Operation not supported by mechanism",
        "EngineSecret - Failed to set mechanism parameters"})
    EXPECT_TRUE(Logged(line)) << line;
  // The usage attribute of the operation is checked.
  CK_RV rv = CKR_OK;
  const CK_OBJECT_HANDLE noEncrypt = session.Add(With(SecretKey(CKK_AES, aes), Bool(CKA_ENCRYPT, false)));
  EXPECT_EQ(Start(CKM_AES_ECB, kEngineEncrypt, noEncrypt, {}, &rv), nullptr);
  EXPECT_EQ(rv, CKR_KEY_FUNCTION_NOT_PERMITTED);
  // A two-key triple-DES key narrows the engine's key sizes to 128 bits.
  auto engine = Start(CKM_DES3_CBC, kEngineEncrypt, AddKey(CKK_DES2, aes), Bytes_(8));
  ASSERT_NE(engine, nullptr);
  CK_MECHANISM_INFO info{};
  engine->GetMechanismInfo(&info);
  EXPECT_EQ(info.ulMinKeySize, 128u);
  EXPECT_EQ(info.ulMaxKeySize, 128u);
}

// ---- padding ----

TEST_F(EngineSecretTest, CbcPadLengthsAndPaddingBlock) {
  const Bytes_ key = Hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = Bytes_(16, 0x07);
  const Bytes_ sixteen = Crypt(CKM_AES_CBC_PAD, true, CKK_AES, key, iv, Bytes_(16, 0x61)).value();
  EXPECT_EQ(sixteen.size(), 32u);
  // An empty message is one block: the encryption of sixteen bytes 0x10.
  EXPECT_EQ(Crypt(CKM_AES_CBC_PAD, true, CKK_AES, key, iv, {}),
            Crypt(CKM_AES_CBC, true, CKK_AES, key, iv, Bytes_(16, 0x10)));
  // An update of 5 bytes and a final call give the single-part result.
  auto engine = Start(CKM_AES_CBC_PAD, kEngineEncrypt, AddKey(CKK_AES, key), iv);
  CBuffer data = Data(testbytes::Text("hello")), out = Room(16);
  ASSERT_EQ(engine->EncryptUpdate(data, out), CKR_OK);
  EXPECT_EQ(out.GetLength(), 0u);
  CBuffer last = Room(16);
  ASSERT_EQ(engine->EncryptFinal(last), CKR_OK);
  EXPECT_EQ(Bytes(last), Crypt(CKM_AES_CBC_PAD, true, CKK_AES, key, iv, testbytes::Text("hello")));
  EXPECT_EQ(engine->GetOperation(), kEngineIdle);
  // Every pad length round-trips, DES3 and RC2 with 8-byte blocks too.
  for (u32 n = 0; n <= 33; ++n) {
    const Bytes_ message(n, static_cast<u8>(n));
    const Bytes_ des3 = Bytes_(24, 0x31);
    const auto c = Crypt(CKM_AES_CBC_PAD, true, CKK_AES, key, iv, message).value();
    EXPECT_EQ(c.size(), (n / 16 + 1) * 16u);
    EXPECT_EQ(Crypt(CKM_AES_CBC_PAD, false, CKK_AES, key, iv, c), message) << n;
    const auto d = Crypt(CKM_DES3_CBC_PAD, true, CKK_DES3, des3, Bytes_(8), message).value();
    EXPECT_EQ(d.size(), (n / 8 + 1) * 8u);
    EXPECT_EQ(Crypt(CKM_DES3_CBC_PAD, false, CKK_DES3, des3, Bytes_(8), d), message) << n;
    const auto r = Crypt(CKM_RC2_CBC_PAD, true, CKK_RC2, key, Rc2Params(0, Bytes_(8)), message).value();
    EXPECT_EQ(Crypt(CKM_RC2_CBC_PAD, false, CKK_RC2, key, Rc2Params(0, Bytes_(8)), r), message) << n;
  }
}

// Updates that leave a partial block held, then whole blocks, chain as one
// call does: the held bytes go first, the rest of the input in one pass.
TEST_F(EngineSecretTest, UpdatesOfOddPiecesChainAsOneCall) {
  const Bytes_ key = Hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = Bytes_(16, 0x07);
  Bytes_ message(1000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 7 + 3);
  for (CK_MECHANISM_TYPE mechanism : {CKM_AES_CBC_PAD, CKM_AES_ECB}) {
    const Bytes_ input = mechanism == CKM_AES_ECB ? Bytes_(message.begin(), message.begin() + 992) : message;
    const Bytes_ parameter = mechanism == CKM_AES_ECB ? Bytes_() : iv;
    const Bytes_ whole = Crypt(mechanism, true, CKK_AES, key, parameter, input).value();
    for (u32 piece : {1u, 15u, 17u, 33u, 100u, 500u}) {
      auto engine = Start(mechanism, kEngineEncrypt, AddKey(CKK_AES, key), parameter);
      ASSERT_TRUE(engine);
      Bytes_ joined;
      for (size_t at = 0; at < input.size(); at += piece) {
        const size_t n = std::min<size_t>(piece, input.size() - at);
        CBuffer data = Data(Bytes_(input.begin() + at, input.begin() + at + n)), out = Room(n + 16);
        ASSERT_EQ(engine->EncryptUpdate(data, out), CKR_OK) << piece;
        const Bytes_ part = Bytes(out);
        joined.insert(joined.end(), part.begin(), part.end());
      }
      CBuffer last = Room(16);
      ASSERT_EQ(engine->EncryptFinal(last), CKR_OK) << piece;
      const Bytes_ tail = Bytes(last);
      joined.insert(joined.end(), tail.begin(), tail.end());
      EXPECT_EQ(joined, whole) << mechanism << " in pieces of " << piece;
    }
    EXPECT_EQ(Crypt(mechanism, false, CKK_AES, key, parameter, whole), input) << mechanism;
  }
}

TEST_F(EngineSecretTest, BadPaddingIsRefusedWhateverByteIsWrong) {
  const Bytes_ key = Bytes_(16, 0x5A), iv = Bytes_(16, 0x01);
  Bytes_ good(32, 0x41);
  for (u32 i = 0; i < 5; ++i) good[27 + i] = 5;
  const struct {
    const char* name;
    u32 position;  // byte of the last block changed
    u8 value;
  } cases[] = {{"last byte 0x11", 31, 0x11}, {"last byte 0", 31, 0x00},     {"last byte 0xFF", 31, 0xFF},
               {"first pad byte", 27, 0x04}, {"middle pad byte", 29, 0x00}, {"count one too big", 31, 0x06}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes_ plain = good;
    plain[c.position] = c.value;
    // Made with the unpadded mode, so that any last block can be tried.
    const Bytes_ cipher = Crypt(CKM_AES_CBC, true, CKK_AES, key, iv, plain).value();
    CK_RV rv = CKR_OK;
    EXPECT_FALSE(Crypt(CKM_AES_CBC_PAD, false, CKK_AES, key, iv, cipher, &rv).has_value());
    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
    // Multi-part, the final call refuses it.
    auto engine = Start(CKM_AES_CBC_PAD, kEngineDecrypt, AddKey(CKK_AES, key), iv);
    CBuffer data = Data(cipher), out = Room(32);
    ASSERT_EQ(engine->DecryptUpdate(data, out), CKR_OK);
    EXPECT_EQ(out.GetLength(), 16u);
    CBuffer last = Room(32);
    EXPECT_EQ(engine->DecryptFinal(last), CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(engine->GetOperation(), kEngineIdle);
  }
  EXPECT_TRUE(Logged("EngineSecret - Data not correct padded")) << TraceLines::Dump();
  const Bytes_ cipher = Crypt(CKM_AES_CBC, true, CKK_AES, key, iv, good).value();
  EXPECT_EQ(Crypt(CKM_AES_CBC_PAD, false, CKK_AES, key, iv, cipher), Bytes_(good.begin(), good.begin() + 27));
  // Nothing to decrypt at all is no padding either.
  CK_RV rv = CKR_OK;
  EXPECT_FALSE(Crypt(CKM_AES_CBC_PAD, false, CKK_AES, key, iv, {}, &rv).has_value());
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
}

TEST_F(EngineSecretTest, PartialBlocksWithoutPaddingAreRefused) {
  const Bytes_ key = Bytes_(16, 0x5A);
  CK_RV rv = CKR_OK;
  // Not a whole number of blocks: a length the mechanism cannot take.
  EXPECT_FALSE(Crypt(CKM_AES_ECB, true, CKK_AES, key, {}, Bytes_(17), &rv).has_value());
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  EXPECT_FALSE(Crypt(CKM_AES_CBC, false, CKK_AES, key, Bytes_(16), Bytes_(15), &rv).has_value());
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_FALSE(Crypt(CKM_DES_CBC_PAD, false, CKK_DES, Bytes_(8), Bytes_(8), Bytes_(12), &rv).has_value());
  EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE);
  // A held-back partial block makes the final call fail.
  auto engine = Start(CKM_AES_ECB, kEngineEncrypt, AddKey(CKK_AES, key));
  CBuffer data = Data(Bytes_(20)), out = Room(32);
  ASSERT_EQ(engine->EncryptUpdate(data, out), CKR_OK);
  EXPECT_EQ(out.GetLength(), 16u);
  CBuffer last = Room(16);
  EXPECT_EQ(engine->EncryptFinal(last), CKR_DATA_LEN_RANGE);
}

// ---- multi-part and the two-call rule ----

struct Mode {
  CK_MECHANISM_TYPE mechanism;
  u32 keyType;
  Bytes_ key;
  Bytes_ parameter;
};

std::vector<Mode> AllModes() {
  const Bytes_ k16 = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes_ k24 = Cat(k16, Hex("1011121314151617"));
  return {{CKM_AES_ECB, CKK_AES, k16, {}},
          {CKM_AES_CBC, CKK_AES, k24, Bytes_(16, 3)},
          {CKM_AES_CBC_PAD, CKK_AES, Cat(k16, k16), Bytes_(16, 9)},
          {CKM_DES_ECB, CKK_DES, Bytes_(8, 0x13), {}},
          {CKM_DES_CBC, CKK_DES, Bytes_(8, 0x13), Bytes_(8, 1)},
          {CKM_DES_CBC_PAD, CKK_DES, Bytes_(8, 0x13), Bytes_(8, 2)},
          {CKM_DES3_ECB, CKK_DES3, k24, {}},
          {CKM_DES3_CBC, CKK_DES3, k24, Bytes_(8, 4)},
          {CKM_DES3_CBC_PAD, CKK_DES3, k24, Bytes_(8, 5)},
          {CKM_RC2_ECB, CKK_RC2, k16, Rc2Params(128)},
          {CKM_RC2_CBC, CKK_RC2, k16, Rc2Params(40, Bytes_(8, 6))},
          {CKM_RC2_CBC_PAD, CKK_RC2, Bytes_(5, 0x77), Rc2Params(0, Bytes_(8, 7))},
          {CKM_RC4, CKK_RC4, k16, Bytes_(3)}};
}

// Runs the input through updates of the given sizes (the last one takes what
// is left) and a final call. Each
// call is first asked for its length, then given one byte less room than
// that, then the room it asks for, so that the retry path runs every time.
// (A padded final call may fit in less than it asked for: the length it asks
// for before decrypting counts the padding.)
std::optional<Bytes_> MultiPart(CEngineSecret& engine, bool encrypt, const Bytes_& input,
                                const std::vector<u32>& pieces) {
  Bytes_ result;
  size_t position = 0;
  auto call = [&](CBuffer* data, CBuffer& out) {
    if (data == nullptr) return encrypt ? engine.EncryptFinal(out) : engine.DecryptFinal(out);
    return encrypt ? engine.EncryptUpdate(*data, out) : engine.DecryptUpdate(*data, out);
  };
  for (size_t i = 0; i <= pieces.size(); ++i) {
    const bool final = i == pieces.size();
    const size_t left = input.size() - position;
    const size_t n = final ? 0 : i + 1 == pieces.size() ? left : std::min<size_t>(pieces[i], left);
    const Bytes_ piece(input.begin() + position, input.begin() + position + n);
    position += n;
    CBuffer data = Data(piece);
    CBuffer out = Room(0);
    CK_RV rv = call(final ? nullptr : &data, out);
    for (int attempt = 0; rv == CKR_BUFFER_TOO_SMALL && attempt < 2; ++attempt) {
      const u32 asked = out.GetLength();
      if (asked == 0) return std::nullopt;  // nothing to write never needs room
      out = Room(attempt == 0 ? asked - 1 : asked);
      data = Data(piece);
      rv = call(final ? nullptr : &data, out);
      if (attempt == 1 && rv == CKR_BUFFER_TOO_SMALL) return std::nullopt;
    }
    if (rv != CKR_OK) return std::nullopt;
    const Bytes_ bytes = Bytes(out);
    result.insert(result.end(), bytes.begin(), bytes.end());
  }
  return result;
}

TEST_F(EngineSecretTest, MultiPartMatchesSinglePartInEveryMode) {
  Bytes_ message(96);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 7 + 1);
  const std::vector<std::vector<u32>> splits = {
      {96}, {1, 5, 17, 3, 31, 39}, {16, 16, 16, 16, 16, 16}, {8, 0, 8, 80}, {7, 9, 15, 17, 48}, {95, 1}};
  for (const Mode& mode : AllModes()) {
    SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << mode.mechanism);
    const CK_OBJECT_HANDLE key = AddKey(mode.keyType, mode.key);
    const std::optional<Bytes_> cipher =
        Single(*Start(mode.mechanism, kEngineEncrypt, key, mode.parameter), true, message);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(Single(*Start(mode.mechanism, kEngineDecrypt, key, mode.parameter), false, *cipher), message);
    for (const auto& split : splits) {
      auto encryptor = Start(mode.mechanism, kEngineEncrypt, key, mode.parameter);
      EXPECT_EQ(MultiPart(*encryptor, true, message, split), cipher);
      EXPECT_EQ(encryptor->GetOperation(), kEngineIdle);
      auto decryptor = Start(mode.mechanism, kEngineDecrypt, key, mode.parameter);
      EXPECT_EQ(MultiPart(*decryptor, false, *cipher, split), message);
      EXPECT_EQ(decryptor->GetOperation(), kEngineIdle);
    }
  }
}

// Random pieces, each call first given a random room: a call either fits or
// asks for more and changes nothing, so the joined output is the single-part
// result, and garbage to decrypt is refused without overrunning anything.
TEST_F(EngineSecretTest, RandomPiecesAndRooms) {
  u32 seed = 12345;
  auto next = [&seed](u32 bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (const Mode& mode : AllModes()) {
    SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << mode.mechanism);
    const CK_OBJECT_HANDLE key = AddKey(mode.keyType, mode.key);
    for (int round = 0; round < 20; ++round) {
      Bytes_ message(next(70));
      for (u8& b : message) b = static_cast<u8>(next(256));
      const u32 flags = SecretMechanismFind(mode.mechanism)->mode;
      const size_t block = mode.keyType == CKK_AES ? 16 : 8;
      if ((flags & (kSecretModePadding | kSecretModeStream)) == 0)
        message.resize(message.size() / block * block);
      const auto cipher = Single(*Start(mode.mechanism, kEngineEncrypt, key, mode.parameter), true, message);
      ASSERT_TRUE(cipher.has_value());
      for (bool encrypt : {true, false}) {
        // Garbage of a random length for decryption every other round.
        Bytes_ input = encrypt ? message : *cipher;
        const bool garbage = !encrypt && round % 2 == 1;
        if (garbage) {
          input.resize(next(50));
          for (u8& b : input) b = static_cast<u8>(next(256));
        }
        auto engine = Start(mode.mechanism, encrypt ? kEngineEncrypt : kEngineDecrypt, key, mode.parameter);
        Bytes_ joined;
        size_t position = 0;
        CK_RV rv = CKR_OK;
        while (rv == CKR_OK && engine->GetOperation() != kEngineIdle) {
          const bool final = position == input.size() && next(3) == 0;
          const size_t n = final ? 0 : std::min<size_t>(next(20), input.size() - position);
          const Bytes_ piece(input.begin() + position, input.begin() + position + n);
          u32 room = next(40);
          for (int attempt = 0; attempt < 3; ++attempt) {
            CBuffer data = Data(piece), out = Room(room);
            if (final) {
              rv = encrypt ? engine->EncryptFinal(out) : engine->DecryptFinal(out);
            } else {
              rv = encrypt ? engine->EncryptUpdate(data, out) : engine->DecryptUpdate(data, out);
            }
            if (rv != CKR_BUFFER_TOO_SMALL) {
              if (rv == CKR_OK) {
                EXPECT_LE(out.GetLength(), room) << "a result never exceeds the caller's room";
                const Bytes_ b = Bytes(out);
                joined.insert(joined.end(), b.begin(), b.end());
              }
              break;
            }
            ASSERT_GT(out.GetLength(), room);
            room = out.GetLength();
          }
          ASSERT_NE(rv, CKR_BUFFER_TOO_SMALL);
          if (rv == CKR_OK) position += n;
        }
        if (garbage) {
          EXPECT_TRUE(rv == CKR_OK || rv == CKR_ENCRYPTED_DATA_INVALID || rv == CKR_ENCRYPTED_DATA_LEN_RANGE)
              << rv;
          continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(joined, encrypt ? *cipher : message);
      }
    }
  }
}

TEST_F(EngineSecretTest, BufferTooSmallKeepsTheOperationAndItsState) {
  const Bytes_ key = Bytes_(16, 0x21), iv = Bytes_(16, 0x22);
  const CK_OBJECT_HANDLE handle = AddKey(CKK_AES, key);
  Bytes_ message(64);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i);
  const Bytes_ plainCipher = Crypt(CKM_AES_CBC, true, CKK_AES, key, iv, message).value();

  // Single-part: too small, then retried with the length asked for.
  auto engine = Start(CKM_AES_CBC_PAD, kEngineEncrypt, handle, iv);
  CBuffer data = Data(message), out = Room(79);
  EXPECT_EQ(engine->Encrypt(data, out), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.GetLength(), 80u);
  EXPECT_EQ(engine->GetOperation(), kEngineEncrypt);
  EXPECT_FALSE(engine->EndOperation(CKR_BUFFER_TOO_SMALL));
  out = Room(80);
  data = Data(message);
  ASSERT_EQ(engine->Encrypt(data, out), CKR_OK);
  EXPECT_EQ(engine->GetOperation(), kEngineIdle);
  // A finished operation takes no more calls.
  data = Data(message);
  EXPECT_EQ(engine->EncryptUpdate(data, out), CKR_OPERATION_NOT_INITIALIZED);
  const Bytes_ padded = Bytes(out);

  // Held-back bytes make an update write more than its input: 5 bytes held,
  // then 11 more give a whole block of 16.
  auto decryptor = Start(CKM_AES_CBC, kEngineDecrypt, handle, iv);
  CBuffer first = Data(Bytes_(plainCipher.begin(), plainCipher.begin() + 5)), room = Room(5);
  ASSERT_EQ(decryptor->DecryptUpdate(first, room), CKR_OK);
  EXPECT_EQ(room.GetLength(), 0u);
  CBuffer second = Data(Bytes_(plainCipher.begin() + 5, plainCipher.begin() + 16));
  room = Room(11);
  EXPECT_EQ(decryptor->DecryptUpdate(second, room), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room.GetLength(), 16u);
  room = Room(16);
  second = Data(Bytes_(plainCipher.begin() + 5, plainCipher.begin() + 16));
  ASSERT_EQ(decryptor->DecryptUpdate(second, room), CKR_OK);
  EXPECT_EQ(Bytes(room), Bytes_(message.begin(), message.begin() + 16));

  // The final call with padding: less room than the data and a block asks
  // for all it decrypts; room for the data is enough, the padding block need
  // not fit; a little less asks for exactly the data's length.
  auto unpadder = Start(CKM_AES_CBC_PAD, kEngineDecrypt, handle, iv);
  CBuffer all = Data(padded);
  room = Room(63);
  EXPECT_EQ(unpadder->Decrypt(all, room), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room.GetLength(), 80u);
  EXPECT_EQ(unpadder->GetOperation(), kEngineDecrypt);
  all = Data(padded);
  room = Room(64);
  ASSERT_EQ(unpadder->Decrypt(all, room), CKR_OK);
  EXPECT_EQ(Bytes(room), message);
  const Bytes_ shorter(message.begin(), message.begin() + 60);
  const Bytes_ shortCipher = Crypt(CKM_AES_CBC_PAD, true, CKK_AES, key, iv, shorter).value();
  unpadder = Start(CKM_AES_CBC_PAD, kEngineDecrypt, handle, iv);
  all = Data(shortCipher);
  room = Room(59);
  EXPECT_EQ(unpadder->Decrypt(all, room), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room.GetLength(), 60u);
  all = Data(shortCipher);
  room = Room(60);
  ASSERT_EQ(unpadder->Decrypt(all, room), CKR_OK);
  EXPECT_EQ(Bytes(room), shorter);

  // Operations of another direction are refused.
  auto encryptor = Start(CKM_AES_ECB, kEngineEncrypt, handle);
  CBuffer block = Data(Bytes_(16)), result = Room(16);
  EXPECT_EQ(encryptor->Decrypt(block, result), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(encryptor->DecryptFinal(result), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(encryptor->GetOperation(), kEngineEncrypt);
  EXPECT_EQ(encryptor->Init(kEngineEncrypt, nullptr, handle), CKR_OPERATION_ACTIVE);
}

TEST_F(EngineSecretTest, RawKeyOperations) {
  // Internal callers start an operation from a raw key value.
  CEngineSecretAES engine(nullptr, CKM_AES_CBC);
  const Bytes_ key = Hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = Hex("000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(engine.SetOperation(kEngineEncrypt, key.data(), 16, iv.data(), 16), CKR_OK);
  CBuffer data = Data(Hex("6bc1bee22e409f96e93d7e117393172a")), out = Room(16);
  ASSERT_EQ(engine.Encrypt(data, out), CKR_OK);
  EXPECT_EQ(Bytes(out), Hex("7649abac8119b246cee98e9b12e9197d"));
  EXPECT_EQ(engine.SetOperation(kEngineSign, key.data(), 16, iv.data(), 16), CKR_MECHANISM_INVALID);
  EXPECT_EQ(engine.SetOperation(kEngineDecrypt, key.data(), 16, iv.data(), 8), CKR_MECHANISM_PARAM_INVALID);
  // A key length the cipher cannot take is refused, not run as a zero key.
  EXPECT_EQ(engine.SetOperation(kEngineEncrypt, key.data(), 12, iv.data(), 16), CKR_KEY_SIZE_RANGE);
  data = Data(Bytes_(16));
  out = Room(16);
  EXPECT_NE(engine.Encrypt(data, out), CKR_OK);
}

// ---- wrapping ----

class EngineSecretWrapTest : public EngineSecretTest {
 protected:
  CK_RV Wrap(CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, Bytes_* wrapped,
             const Bytes_& parameter = {}) {
    CK_RV rv = CKR_OK;
    auto engine = Start(mechanism, kEngineWrapKey, wrappingKey, parameter, &rv);
    if (!engine) return rv;
    CBuffer probe = Room(0);
    rv = engine->WrapKey(key, probe);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      EXPECT_EQ(engine->GetOperation(), kEngineWrapKey);
      probe = Room(probe.GetLength());
      rv = engine->WrapKey(key, probe);
    }
    EXPECT_EQ(engine->GetOperation(), kEngineIdle);
    if (rv == CKR_OK) *wrapped = Bytes(probe);
    return rv;
  }

  CK_RV Unwrap(CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM_TYPE mechanism, const Bytes_& wrapped,
               Bytes_* value, u32 keyType = CKK_GENERIC_SECRET, const Bytes_& parameter = {}) {
    CK_RV rv = CKR_OK;
    auto engine = Start(mechanism, kEngineUnwrapKey, wrappingKey, parameter, &rv);
    if (!engine) return rv;
    auto templ =
        MakeSet({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, keyType), Bool(CKA_TOKEN, false)});
    CBuffer data = Data(wrapped);
    CK_OBJECT_HANDLE handle = 0;
    const size_t before = session.created.size();
    rv = engine->UnwrapKey(data, *templ, &handle);
    EXPECT_EQ(engine->GetOperation(), kEngineIdle);
    if (rv == CKR_OK) {
      EXPECT_NE(handle, 0u);
      *value = ValueOf(session.Object(handle));
    } else {
      EXPECT_EQ(session.created.size(), before) << "nothing is created on failure";
    }
    return rv;
  }
};

TEST_F(EngineSecretWrapTest, AesKeyWrapRoundTripsAndMatchesRfc3394) {
  const CK_OBJECT_HANDLE kek = AddKey(CKK_AES, Hex("000102030405060708090A0B0C0D0E0F"));
  const Bytes_ keyData = Hex("00112233445566778899AABBCCDDEEFF");
  const CK_OBJECT_HANDLE key = AddKey(CKK_AES, keyData);
  Bytes_ wrapped;
  // The default initial value, also given as the parameter.
  for (const Bytes_& parameter : {Bytes_{}, Bytes_(8, 0xA6)}) {
    ASSERT_EQ(Wrap(kek, CKM_AES_KEY_WRAP, key, &wrapped, parameter), CKR_OK);
    EXPECT_EQ(wrapped, Hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5"));
    Bytes_ value;
    ASSERT_EQ(Unwrap(kek, CKM_AES_KEY_WRAP, wrapped, &value, CKK_AES, parameter), CKR_OK);
    EXPECT_EQ(value, keyData);
  }
  // Another initial value gives another wrap, which only it unwraps.
  const Bytes_ other = Hex("0102030405060708");
  ASSERT_EQ(Wrap(kek, CKM_AES_KEY_WRAP, key, &wrapped, other), CKR_OK);
  Bytes_ unwrapped;
  EXPECT_EQ(Unwrap(kek, CKM_AES_KEY_WRAP, wrapped, &unwrapped, CKK_AES), CKR_WRAPPED_KEY_INVALID);
  ASSERT_EQ(Unwrap(kek, CKM_AES_KEY_WRAP, wrapped, &unwrapped, CKK_AES, other), CKR_OK);
  EXPECT_EQ(unwrapped, keyData);
  EXPECT_EQ(Wrap(kek, CKM_AES_KEY_WRAP, key, &wrapped, Bytes_(4)), CKR_MECHANISM_PARAM_INVALID);
  // RFC 3394 4.6: a 256-bit key under a 256-bit key.
  const CK_OBJECT_HANDLE kek256 =
      AddKey(CKK_AES, Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"));
  const Bytes_ data256 = Hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
  ASSERT_EQ(Wrap(kek256, CKM_AES_KEY_WRAP, AddKey(CKK_AES, data256), &wrapped), CKR_OK);
  EXPECT_EQ(wrapped,
            Hex("28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B FB988B9B7A02DD21"));

  // Lengths a wrap without padding cannot carry are refused, not filled up,
  // by the wrap call and by the wrap function itself.
  auto engine = Start(CKM_AES_KEY_WRAP, kEngineWrapKey, kek);
  for (size_t n : {8u, 20u, 31u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Wrap(kek, CKM_AES_KEY_WRAP, AddKey(CKK_GENERIC_SECRET, Bytes_(n, 1)), &wrapped),
              CKR_KEY_SIZE_RANGE);
    CBuffer raw = Data(Bytes_(n, 1));
    EXPECT_EQ(engine->WrapAes(raw), CKR_KEY_SIZE_RANGE);
  }
  // Tampered and short values are refused and create nothing.
  Bytes_ value, tampered = Hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5");
  tampered[20] ^= 1;
  EXPECT_EQ(Unwrap(kek, CKM_AES_KEY_WRAP, tampered, &value), CKR_WRAPPED_KEY_INVALID);
  EXPECT_EQ(Unwrap(kek, CKM_AES_KEY_WRAP, Bytes_(16, 0xA6), &value), CKR_WRAPPED_KEY_LEN_RANGE);
  EXPECT_EQ(Unwrap(kek, CKM_AES_KEY_WRAP, Bytes_(25), &value), CKR_WRAPPED_KEY_LEN_RANGE);
  // The scheme wraps keys only.
  EXPECT_EQ(Start(CKM_AES_KEY_WRAP, kEngineEncrypt, kek), nullptr);
}

// Every other mechanism wraps as it encrypts: the value encrypted with the
// mechanism and its IV, filled with zero bytes to whole blocks where the
// mechanism does not pad; unwrapping takes the key type's length, or the
// template's CKA_VALUE_LEN, of the result.
TEST_F(EngineSecretWrapTest, CipherMechanismsWrapTheEncryptedValue) {
  const Bytes_ aesValue = Hex("000102030405060708090A0B0C0D0E0F");
  const Bytes_ desValue = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  const Bytes_ iv16 = Hex("F0E1D2C3B4A5968778695A4B3C2D1E0F"), iv8 = Hex("1122334455667788");
  const struct Case {
    CK_MECHANISM_TYPE mechanism;
    u32 kekType;
    const Bytes_& kekValue;
    const Bytes_& iv;
    u32 keyType;
    Bytes_ keyValue;
    size_t wrappedSize;
  } cases[] = {
      {CKM_AES_ECB, CKK_AES, aesValue, {}, CKK_AES, Bytes_(32, 0x5A), 32},
      {CKM_AES_CBC, CKK_AES, aesValue, iv16, CKK_AES, Bytes_(16, 0x5A), 16},
      {CKM_AES_CBC_PAD, CKK_AES, aesValue, iv16, CKK_AES, Bytes_(16, 0x5A), 32},
      {CKM_AES_CBC_PAD, CKK_AES, aesValue, iv16, CKK_DES3, desValue, 32},
      {CKM_AES_ECB, CKK_AES, aesValue, {}, CKK_DES3, desValue, 32},
      {CKM_DES3_CBC, CKK_DES3, desValue, iv8, CKK_AES, Bytes_(24, 0x33), 24},
      {CKM_DES3_CBC_PAD, CKK_DES3, desValue, iv8, CKK_AES, Bytes_(16, 0x33), 24},
      {CKM_DES_ECB, CKK_DES, Bytes_(8, 0x0F), {}, CKK_AES, Bytes_(16, 0x44), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mechanism << " key type " << c.keyType);
    const CK_OBJECT_HANDLE kek = AddKey(c.kekType, c.kekValue);
    Bytes_ wrapped, value;
    ASSERT_EQ(Wrap(kek, c.mechanism, AddKey(c.keyType, c.keyValue), &wrapped, c.iv), CKR_OK);
    Bytes_ filled = c.keyValue;
    if (c.mechanism != CKM_AES_CBC_PAD && c.mechanism != CKM_DES3_CBC_PAD) filled.resize(c.wrappedSize, 0);
    EXPECT_EQ(wrapped.size(), c.wrappedSize);
    EXPECT_EQ(wrapped, Crypt(c.mechanism, true, c.kekType, c.kekValue, c.iv, filled));
    ASSERT_EQ(Unwrap(kek, c.mechanism, wrapped, &value, c.keyType, c.iv), CKR_OK);
    EXPECT_EQ(value, c.keyValue);
  }
  // A length no key type fixes and no template gives keeps the filled value.
  const CK_OBJECT_HANDLE kek = AddKey(CKK_AES, aesValue);
  Bytes_ wrapped, value;
  ASSERT_EQ(Wrap(kek, CKM_AES_ECB, AddKey(CKK_GENERIC_SECRET, Bytes_(20, 7)), &wrapped), CKR_OK);
  ASSERT_EQ(Unwrap(kek, CKM_AES_ECB, wrapped, &value), CKR_OK);
  EXPECT_EQ(value.size(), 32u);
  // A wrong padding is a wrong wrapped key; part of a block no wrapped key.
  Bytes_ tampered = wrapped;
  ASSERT_EQ(Wrap(kek, CKM_AES_CBC_PAD, AddKey(CKK_AES, Bytes_(16, 7)), &tampered, iv16), CKR_OK);
  tampered.back() ^= 0x55;
  EXPECT_EQ(Unwrap(kek, CKM_AES_CBC_PAD, tampered, &value, CKK_AES, iv16), CKR_WRAPPED_KEY_INVALID);
  EXPECT_EQ(Unwrap(kek, CKM_AES_CBC, Bytes_(24), &value, CKK_AES, iv16), CKR_WRAPPED_KEY_LEN_RANGE);
  // A stream cipher wraps nothing.
  EXPECT_EQ(Wrap(AddKey(CKK_RC4, Bytes_(16, 1)), CKM_RC4, AddKey(CKK_AES, Bytes_(16)), &wrapped),
            CKR_MECHANISM_INVALID);
}

TEST_F(EngineSecretWrapTest, TripleDesKeyWrapRoundTrips) {
  const CK_OBJECT_HANDLE kek = AddKey(CKK_DES3, Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"));
  const Bytes_ keyData = Hex("2923BF85E06DD6AE529149F1F1BAE9EAB3A7DA3D860D3E98");
  const CK_OBJECT_HANDLE key = AddKey(CKK_DES3, keyData);
  Bytes_ first, second, value;
  const Bytes_ iv(8);
  ASSERT_EQ(Wrap(kek, CKM_DES3_CMS_WRAP, key, &first), CKR_OK);
  ASSERT_EQ(Wrap(kek, CKM_DES3_CMS_WRAP, key, &second), CKR_OK);
  EXPECT_EQ(first.size(), 40u);
  EXPECT_NE(first, second) << "every wrap draws a fresh IV";
  ASSERT_EQ(Unwrap(kek, CKM_DES3_CMS_WRAP, first, &value, CKK_DES3), CKR_OK);
  EXPECT_EQ(value, keyData);
  ASSERT_EQ(Unwrap(kek, CKM_DES3_CMS_WRAP, second, &value, CKK_DES3), CKR_OK);
  EXPECT_EQ(value, keyData);
  EXPECT_EQ(Wrap(kek, CKM_DES3_CMS_WRAP, key, &value, iv), CKR_MECHANISM_PARAM_INVALID);
  // Every byte takes part in the checksum.
  for (size_t i = 0; i < first.size(); i += 13) {
    Bytes_ tampered = first;
    tampered[i] ^= 0x80;
    EXPECT_EQ(Unwrap(kek, CKM_DES3_CMS_WRAP, tampered, &value), CKR_WRAPPED_KEY_INVALID) << i;
  }
  EXPECT_EQ(Unwrap(kek, CKM_DES3_CMS_WRAP, Bytes_(first.begin(), first.end() - 1), &value),
            CKR_WRAPPED_KEY_LEN_RANGE);
  // Only 24-byte values: a 16-byte AES key gives 0x63 at once.
  EXPECT_EQ(Wrap(kek, CKM_DES3_CMS_WRAP, AddKey(CKK_AES, Bytes_(16, 3)), &value), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_TRUE(Logged("EngineSecret - Bad data (only allowed to wrap 3DES keys)"));
  EXPECT_TRUE(Logged("EngineSecret - Bad wrapped key value (bad checksum)"));
}

// In ECB the mechanism's own form: the value encrypted block by block.
TEST_F(EngineSecretWrapTest, TripleDesEcbWrapsTheEncryptedValue) {
  const Bytes_ kekValue = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
  const CK_OBJECT_HANDLE kek = AddKey(CKK_DES3, kekValue);
  const Bytes_ keyData = Hex("2923BF85E06DD6AE529149F1F1BAE9EAB3A7DA3D860D3E98");
  Bytes_ wrapped, value;
  ASSERT_EQ(Wrap(kek, CKM_DES3_ECB, AddKey(CKK_DES3, keyData), &wrapped), CKR_OK);
  EXPECT_EQ(wrapped, Crypt(CKM_DES3_ECB, true, CKK_DES3, kekValue, {}, keyData));
  ASSERT_EQ(Unwrap(kek, CKM_DES3_ECB, wrapped, &value, CKK_DES3), CKR_OK);
  EXPECT_EQ(value, keyData);
  // A 16-byte value is two blocks; a value of part of a block is filled up
  // with zero bytes; a wrapped key of part of a block is none.
  ASSERT_EQ(Wrap(kek, CKM_DES3_ECB, AddKey(CKK_AES, Bytes_(16, 3)), &wrapped), CKR_OK);
  EXPECT_EQ(wrapped.size(), 16u);
  ASSERT_EQ(Wrap(kek, CKM_DES3_ECB, AddKey(CKK_GENERIC_SECRET, Bytes_(12, 3)), &wrapped), CKR_OK);
  EXPECT_EQ(wrapped.size(), 16u);
  EXPECT_EQ(Unwrap(kek, CKM_DES3_ECB, Bytes_(12), &value), CKR_WRAPPED_KEY_LEN_RANGE);
}

TEST_F(EngineSecretWrapTest, KeysThatCannotBeWrapped) {
  const CK_OBJECT_HANDLE kek = AddKey(CKK_AES, Bytes_(16, 0x11));
  Bytes_ wrapped, value;
  EXPECT_EQ(Wrap(kek, CKM_AES_ECB, AddKey(CKK_AES, Bytes_(16), false), &wrapped), CKR_KEY_NOT_WRAPPABLE);
  EXPECT_EQ(Wrap(kek, CKM_AES_ECB, AddKey(CKK_GENERIC_SECRET, {}), &wrapped), CKR_KEY_NOT_WRAPPABLE);
  const CK_OBJECT_HANDLE notSecret =
      session.Add(With(SecretKey(CKK_AES, Bytes_(16)), Ulong(CKA_CLASS, CKO_PRIVATE_KEY)));
  EXPECT_EQ(Wrap(kek, CKM_AES_ECB, notSecret, &wrapped), CKR_KEY_NOT_WRAPPABLE);
  EXPECT_EQ(Wrap(kek, CKM_AES_ECB, 0x4711, &wrapped), CKR_KEY_NOT_WRAPPABLE);
  // The unwrap usage is checked at Init.
  const CK_OBJECT_HANDLE noUnwrap =
      session.Add(With(SecretKey(CKK_AES, Bytes_(16)), Bool(CKA_UNWRAP, false)));
  EXPECT_EQ(Unwrap(noUnwrap, CKM_AES_ECB, Bytes_(24), &value), CKR_KEY_FUNCTION_NOT_PERMITTED);
  // An engine started for encryption does not wrap: its key's wrap usage was
  // never checked.
  auto encryptor = Start(CKM_AES_ECB, kEngineEncrypt, kek);
  CBuffer out = Room(64);
  EXPECT_EQ(encryptor->WrapKey(AddKey(CKK_AES, Bytes_(16)), out), CKR_OPERATION_NOT_INITIALIZED);
  // The session's refusal to create the object is passed on.
  Wrap(kek, CKM_AES_ECB, AddKey(CKK_AES, Bytes_(16, 9)), &wrapped);
  session.createResult = CKR_TEMPLATE_INCONSISTENT;
  EXPECT_EQ(Unwrap(kek, CKM_AES_ECB, wrapped, &value), CKR_TEMPLATE_INCONSISTENT);
}

// ---- key generation ----

TEST_F(EngineSecretTest, KeyGenerationTemplates) {
  const struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    std::vector<Attr> attributes;
    CK_RV expected;
    u32 keyType;
    u32 length;
  } cases[] = {
      {"DES", CKM_DES_KEY_GEN, {Ulong(CKA_CLASS, CKO_SECRET_KEY)}, CKR_OK, CKK_DES, 8},
      {"DES with a length", CKM_DES_KEY_GEN, {Ulong(CKA_VALUE_LEN, 8)}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"3DES", CKM_DES3_KEY_GEN, {Ulong(CKA_KEY_TYPE, CKK_DES3)}, CKR_OK, CKK_DES3, 24},
      {"3DES with a length", CKM_DES3_KEY_GEN, {Ulong(CKA_VALUE_LEN, 24)}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"AES-128", CKM_AES_KEY_GEN, {Ulong(CKA_VALUE_LEN, 16)}, CKR_OK, CKK_AES, 16},
      {"AES-192", CKM_AES_KEY_GEN, {Ulong(CKA_VALUE_LEN, 24)}, CKR_OK, CKK_AES, 24},
      {"AES-256", CKM_AES_KEY_GEN, {Ulong(CKA_VALUE_LEN, 32)}, CKR_OK, CKK_AES, 32},
      {"AES of 20 bytes", CKM_AES_KEY_GEN, {Ulong(CKA_VALUE_LEN, 20)}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"AES without length", CKM_AES_KEY_GEN, {}, CKR_TEMPLATE_INCOMPLETE, 0, 0},
      {"RC2 without length", CKM_RC2_KEY_GEN, {}, CKR_TEMPLATE_INCOMPLETE, 0, 0},
      {"RC2 of 5 bytes", CKM_RC2_KEY_GEN, {Ulong(CKA_VALUE_LEN, 5)}, CKR_OK, CKK_RC2, 5},
      {"RC2 of 4 bytes", CKM_RC2_KEY_GEN, {Ulong(CKA_VALUE_LEN, 4)}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"RC2 of 129 bytes", CKM_RC2_KEY_GEN, {Ulong(CKA_VALUE_LEN, 129)}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"RC4 of 256 bytes", CKM_RC4_KEY_GEN, {Ulong(CKA_VALUE_LEN, 256)}, CKR_OK, CKK_RC4, 256},
      {"RC4 of 257 bytes", CKM_RC4_KEY_GEN, {Ulong(CKA_VALUE_LEN, 257)}, CKR_ATTRIBUTE_VALUE_INVALID, 0, 0},
      {"a public-key class",
       CKM_AES_KEY_GEN,
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_VALUE_LEN, 16)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       0,
       0},
      {"another key type",
       CKM_AES_KEY_GEN,
       {Ulong(CKA_KEY_TYPE, CKK_DES), Ulong(CKA_VALUE_LEN, 16)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = MakeKeyGen(&session, c.mechanism);
    const CK_MECHANISM m = Mechanism(c.mechanism);
    ASSERT_EQ(engine->Init(kEngineGenerate, &m, 0), CKR_OK);
    auto templ = MakeSet(c.attributes);
    CK_OBJECT_HANDLE handle = 0;
    TraceLines::Clear();
    ASSERT_EQ(engine->GenerateKey(*templ, &handle), c.expected);
    if (c.expected == CKR_TEMPLATE_INCOMPLETE) {
      EXPECT_TRUE(Logged("Engine SecretKeyGen - CKA_VALUE_LEN must be specified"));
    }
    EXPECT_EQ(engine->GetOperation(), kEngineIdle);
    if (c.expected != CKR_OK) continue;
    CAttributes* key = session.Object(handle);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->EqualsUlong(CKA_CLASS, CKO_SECRET_KEY));
    EXPECT_TRUE(key->EqualsUlong(CKA_KEY_TYPE, c.keyType));
    EXPECT_TRUE(key->EqualsBool(CKA_LOCAL, true));
    EXPECT_EQ(ValueOf(key).size(), c.length);
  }
  // Key generation takes neither a parameter nor a key, and nothing but
  // operation 9.
  auto engine = MakeKeyGen(&session, CKM_AES_KEY_GEN);
  const u8 parameter[4] = {};
  CK_MECHANISM m = Mechanism(CKM_AES_KEY_GEN, parameter, 4);
  EXPECT_EQ(engine->Init(kEngineGenerate, &m, 0), CKR_MECHANISM_PARAM_INVALID);
  engine = MakeKeyGen(&session, CKM_AES_KEY_GEN);
  m = Mechanism(CKM_AES_KEY_GEN);
  EXPECT_EQ(engine->Init(kEngineEncrypt, &m, 0), CKR_MECHANISM_INVALID);
}

TEST_F(EngineSecretTest, GeneratedKeysAreFreshAndUsable) {
  Bytes_ values[2];
  CK_OBJECT_HANDLE handles[2] = {};
  for (int i = 0; i < 2; ++i) {
    auto engine = MakeKeyGen(&session, CKM_AES_KEY_GEN);
    const CK_MECHANISM m = Mechanism(CKM_AES_KEY_GEN);
    ASSERT_EQ(engine->Init(kEngineGenerate, &m, 0), CKR_OK);
    auto templ = MakeSet({Ulong(CKA_VALUE_LEN, 32), Bool(CKA_TOKEN, false), Bool(CKA_ENCRYPT, true),
                          Bool(CKA_DECRYPT, true), Bool(CKA_EXTRACTABLE, true)});
    ASSERT_EQ(engine->GenerateKey(*templ, &handles[i]), CKR_OK);
    values[i] = ValueOf(session.Object(handles[i]));
    EXPECT_TRUE(session.Object(handles[i])->EqualsUlong(CKA_VALUE_LEN, 32)) << "a given length stays";
  }
  EXPECT_NE(values[0], values[1]);
  const Bytes_ message = testbytes::Text("a message of some length");
  const auto cipher = Single(*Start(CKM_AES_CBC_PAD, kEngineEncrypt, handles[0], Bytes_(16)), true, message);
  ASSERT_TRUE(cipher.has_value());
  EXPECT_EQ(Single(*Start(CKM_AES_CBC_PAD, kEngineDecrypt, handles[0], Bytes_(16)), false, *cipher), message);
  // The session's failure to store the key is passed on.
  session.createResult = CKR_DEVICE_MEMORY;
  auto engine = MakeKeyGen(&session, CKM_DES3_KEY_GEN);
  const CK_MECHANISM m = Mechanism(CKM_DES3_KEY_GEN);
  ASSERT_EQ(engine->Init(kEngineGenerate, &m, 0), CKR_OK);
  auto templ = MakeSet({});
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(engine->GenerateKey(*templ, &handle), CKR_DEVICE_MEMORY);
}

// ---- the card variant ----

class EngineSecretCardTest : public EngineSecretTest {
 protected:
  std::unique_ptr<CEngineSecretDES3CBCPAD_SC> StartCard(u32 operation, CK_OBJECT_HANDLE key, CK_RV* result) {
    auto engine = std::make_unique<CEngineSecretDES3CBCPAD_SC>(&session, CKM_DES3_CBC_PAD, &token);
    const Bytes_ iv(8, 0x44);
    const CK_MECHANISM m = Mechanism(CKM_DES3_CBC_PAD, iv.data(), 8);
    *result = engine->Init(operation, &m, key);
    return engine;
  }
  const Bytes_ keyValue = Hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
};

TEST_F(EngineSecretCardTest, KeysOnTheCardGoToTheCard) {
  const CK_OBJECT_HANDLE cardKey = token.Add(With(SecretKey(CKK_DES3, {}, false), Bool(CKA_TOKEN, true)));
  std::vector<std::pair<bool, CK_MECHANISM_TYPE>> calls;
  token.onCard = [&](bool decrypt, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const void* parameter,
                     const CBuffer& input, CBuffer& output) {
    EXPECT_EQ(key, cardKey);
    EXPECT_EQ(parameter, nullptr);
    calls.emplace_back(decrypt, mechanism);
    Bytes_ result = Bytes(input);
    for (u8& b : result) b ^= 0xFF;
    if (!decrypt) result.resize((input.GetLength() + 8) & ~7u, 0xFF);
    return output.SetData(result.data(), static_cast<u32>(result.size()));
  };
  CK_RV rv = CKR_OK;
  auto engine = StartCard(kEngineEncrypt, cardKey, &rv);
  ASSERT_EQ(rv, CKR_OK);
  CBuffer data = Data(Bytes_(13, 0x0F)), out = Room(15);
  EXPECT_EQ(engine->Encrypt(data, out), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.GetLength(), 16u);
  EXPECT_EQ(token.encryptOnCardCalls, 0u);
  out = Room(16);
  ASSERT_EQ(engine->Encrypt(data, out), CKR_OK);
  EXPECT_EQ(out.GetLength(), 16u);
  EXPECT_EQ(engine->GetOperation(), kEngineIdle);

  engine = StartCard(kEngineDecrypt, cardKey, &rv);
  ASSERT_EQ(rv, CKR_OK);
  data = Data(Bytes_(16, 0xF0));
  out = Room(15);
  EXPECT_EQ(engine->Decrypt(data, out), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.GetLength(), 16u);
  out = Room(16);
  ASSERT_EQ(engine->Decrypt(data, out), CKR_OK);
  EXPECT_EQ(Bytes(out), Bytes_(16, 0x0F));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(false, CKM_DES3_CBC_PAD));
  EXPECT_EQ(calls[1], std::make_pair(true, CKM_DES3_CBC_PAD));

  // The card's failure is passed on and ends the operation.
  token.onCard = nullptr;
  engine = StartCard(kEngineDecrypt, cardKey, &rv);
  EXPECT_EQ(engine->Decrypt(data, out), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(engine->GetOperation(), kEngineIdle);
  EXPECT_TRUE(Logged("CEngineSecretDES3CBCPAD_SC - Failed to decrypt on token"));
  // Without a key value the software path cannot run: the multi-part calls
  // are refused instead of computing with an empty key.
  engine = StartCard(kEngineEncrypt, cardKey, &rv);
  ASSERT_EQ(rv, CKR_OK);
  data = Data(Bytes_(16));
  out = Room(32);
  EXPECT_EQ(engine->EncryptUpdate(data, out), CKR_FUNCTION_NOT_SUPPORTED);
  // Only encryption and decryption.
  StartCard(kEngineWrapKey, cardKey, &rv);
  EXPECT_EQ(rv, CKR_MECHANISM_INVALID);
}

TEST_F(EngineSecretCardTest, OtherKeysRunInSoftware) {
  token.onCard = [](bool, CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const void*, const CBuffer&, CBuffer&) {
    ADD_FAILURE() << "the card is not asked";
    return CKR_FUNCTION_FAILED;
  };
  const Bytes_ message = testbytes::Text("software");
  const Bytes_ expected = Crypt(CKM_DES3_CBC_PAD, true, CKK_DES3, keyValue, Bytes_(8, 0x44), message).value();
  // An extractable token key and a session key.
  for (bool onToken : {true, false}) {
    auto attributes = With(SecretKey(CKK_DES3, keyValue, true), Bool(CKA_TOKEN, onToken));
    const CK_OBJECT_HANDLE key = session.Add(attributes);
    CK_RV rv = CKR_OK;
    auto engine = StartCard(kEngineEncrypt, key, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(Single(*engine, true, message), expected);
    engine = StartCard(kEngineDecrypt, key, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(Single(*engine, false, expected), message);
  }
  EXPECT_EQ(token.encryptOnCardCalls + token.decryptOnCardCalls, 0u);
}

// ---- Wycheproof through the engines ----

const std::string kWycheproof = VEMOX_SOURCE_DIR "/tests/data/wycheproof/";

TEST_F(EngineSecretTest, WycheproofAesCbcPkcs5) {
  const std::optional<json::Value> doc = json::LoadFile(kWycheproof + "aes_cbc_pkcs5_test.json");
  ASSERT_TRUE(doc.has_value());
  long long count = 0, valid = 0;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    for (const json::Value& test : group["tests"].Items()) {
      ++count;
      SCOPED_TRACE(testing::Message() << "tcId " << test["tcId"].Int() << " " << test["comment"].Str());
      const Bytes_ key = HexField(test, "key"), iv = HexField(test, "iv"), msg = HexField(test, "msg"),
                   ct = HexField(test, "ct");
      const CK_OBJECT_HANDLE handle = AddKey(CKK_AES, key);
      CK_RV rv = CKR_OK;
      const auto plain = Single(*Start(CKM_AES_CBC_PAD, kEngineDecrypt, handle, iv), false, ct, &rv);
      if (test["result"].Str() == "valid") {
        ++valid;
        EXPECT_EQ(plain, msg);
        EXPECT_EQ(Single(*Start(CKM_AES_CBC_PAD, kEngineEncrypt, handle, iv), true, msg), ct);
        // Multi-part in uneven pieces gives the same.
        auto decryptor = Start(CKM_AES_CBC_PAD, kEngineDecrypt, handle, iv);
        EXPECT_EQ(MultiPart(*decryptor, false, ct, {3, 13, 16, 1, 30}), msg);
      } else {
        EXPECT_FALSE(plain.has_value());
        EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
      }
    }
  }
  EXPECT_EQ(count, (*doc)["numberOfTests"].Int());
  EXPECT_GT(valid, 0);
}

TEST_F(EngineSecretWrapTest, WycheproofAesWrap) {
  const std::optional<json::Value> doc = json::LoadFile(kWycheproof + "aes_wrap_test.json");
  ASSERT_TRUE(doc.has_value());
  long long count = 0, valid = 0, refused = 0;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    for (const json::Value& test : group["tests"].Items()) {
      ++count;
      SCOPED_TRACE(testing::Message() << "tcId " << test["tcId"].Int() << " " << test["comment"].Str());
      const Bytes_ key = HexField(test, "key"), msg = HexField(test, "msg"), ct = HexField(test, "ct");
      const CK_OBJECT_HANDLE kek = AddKey(CKK_AES, key);
      Bytes_ value;
      const CK_RV unwrapped = Unwrap(kek, CKM_AES_KEY_WRAP, ct, &value);
      if (test["result"].Str() == "valid") {
        ++valid;
        ASSERT_EQ(unwrapped, CKR_OK);
        EXPECT_EQ(value, msg);
        Bytes_ wrapped;
        ASSERT_EQ(Wrap(kek, CKM_AES_KEY_WRAP, AddKey(CKK_GENERIC_SECRET, msg), &wrapped), CKR_OK);
        EXPECT_EQ(wrapped, ct);
        continue;
      }
      // Invalid vectors, and the "acceptable" 8-byte keys, which need the
      // one-block form of the newer key-wrap standards: RFC 3394 unwrapping
      // takes at least two blocks of key data.
      ++refused;
      EXPECT_TRUE(unwrapped == CKR_WRAPPED_KEY_INVALID || unwrapped == CKR_WRAPPED_KEY_LEN_RANGE)
          << unwrapped;
      if (msg.size() % 8 != 0 || msg.size() < 16) {
        Bytes_ wrapped;
        const CK_RV rv = Wrap(kek, CKM_AES_KEY_WRAP, AddKey(CKK_GENERIC_SECRET, msg), &wrapped);
        EXPECT_EQ(rv, msg.empty() ? CKR_KEY_NOT_WRAPPABLE : CKR_KEY_SIZE_RANGE);
      }
    }
  }
  EXPECT_EQ(count, (*doc)["numberOfTests"].Int());
  EXPECT_EQ(valid + refused, count);
  EXPECT_GT(valid, 0);
}

}  // namespace

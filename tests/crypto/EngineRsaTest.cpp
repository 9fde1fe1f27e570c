// The software RSA engine: what each mechanism signs and encrypts, the key
// loading at Init, the PSS hash and salt rules, the size limits of the
// paddings, and the completion of imported private keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/EngineRsa.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/SoftDigest.h"

namespace {

using namespace enginetest;
using testbytes::Cat;
using testbytes::Repeat;

const RsaParts& Key1024() {
  static const RsaParts parts = GenerateRsaParts(1024);
  return parts;
}

const RsaParts& Key2048() {
  static const RsaParts parts = GenerateRsaParts(2048);
  return parts;
}

// The raw public step, independent of the engine.
std::vector<u8> PublicStep(const RsaParts& parts, std::vector<u8> block) {
  RsaKey key;
  RsaKeyInit(&key);
  key.values[kRsaModulus] = static_cast<u8*>(std::malloc(parts.n.size()));
  std::memcpy(key.values[kRsaModulus], parts.n.data(), parts.n.size());
  key.lengths[kRsaModulus] = static_cast<u32>(parts.n.size());
  key.values[kRsaPublicExponent] = static_cast<u8*>(std::malloc(parts.e.size()));
  std::memcpy(key.values[kRsaPublicExponent], parts.e.data(), parts.e.size());
  key.lengths[kRsaPublicExponent] = static_cast<u32>(parts.e.size());
  key.modulusBits = static_cast<u32>(parts.n.size() * 8);
  const CK_RV rv = RsaPublic(&key, block.data(), static_cast<u32>(block.size()));
  RsaKeyFree(&key);
  return rv == CKR_OK ? block : std::vector<u8>{};
}

class EngineRsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_NE(ContextGet(), nullptr);
    ASSERT_FALSE(Key1024().n.empty());
    ASSERT_FALSE(Key2048().n.empty());
    TraceLines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    savedSpecial_ = ContextGet()->settings.pkcs11EngineSpecial;
  }
  void TearDown() override {
    SetEngineSpecial(nullptr, true);
    TraceSetCallback(savedCallback_);
  }

  void SetEngineSpecial(const char* text, bool restore = false) {
    char*& field = ContextGet()->settings.pkcs11EngineSpecial;
    if (field != savedSpecial_) std::free(field);
    field = restore ? savedSpecial_ : (text != nullptr ? strdup(text) : nullptr);
  }

  static bool Logged(const std::string& text) { return TraceLines::Count(text) > 0; }

  CK_RV Start(CEngineRsa& engine, u32 operation, CK_OBJECT_HANDLE key,
              const std::vector<u8>& parameter = {}) {
    CK_MECHANISM m = Mechanism(engine.GetMechanism(), parameter.empty() ? nullptr : parameter.data(),
                               static_cast<u32>(parameter.size()));
    return engine.Init(operation, &m, key);
  }

  // One signature with a fresh engine; empty on failure.
  std::vector<u8> SignWith(CK_MECHANISM_TYPE mechanism, u32 padding, CK_OBJECT_HANDLE key,
                           const std::vector<u8>& data, const std::vector<u8>& parameter = {},
                           CK_RV* result = nullptr) {
    CEngineRsa engine(&session_, mechanism, padding);
    CK_RV rv = Start(engine, kEngineSign, key, parameter);
    CBuffer in = Data(data), out = Room(512);
    if (rv == CKR_OK) rv = engine.Sign(in, out);
    if (result != nullptr) *result = rv;
    return rv == CKR_OK ? Bytes(out) : std::vector<u8>{};
  }

  CK_RV VerifyWith(CK_MECHANISM_TYPE mechanism, u32 padding, CK_OBJECT_HANDLE key,
                   const std::vector<u8>& data, const std::vector<u8>& signature,
                   const std::vector<u8>& parameter = {}) {
    CEngineRsa engine(&session_, mechanism, padding);
    CK_RV rv = Start(engine, kEngineVerify, key, parameter);
    CBuffer in = Data(data), sig = Data(signature);
    return rv == CKR_OK ? engine.Verify(sig, in) : rv;
  }

  TestToken token_;
  TestSession session_{&token_};

 private:
  TraceOutputCallback savedCallback_ = nullptr;
  char* savedSpecial_ = nullptr;
};

TEST_F(EngineRsaTest, ConstructorSetsTheMechanismInformation) {
  CEngineRsa engine(&session_, CKM_RSA_X_509, kPaddingPss);
  CK_MECHANISM_INFO info{};
  engine.GetMechanismInfo(&info);
  EXPECT_EQ(info.ulMinKeySize, 512u);
  EXPECT_EQ(info.ulMaxKeySize, 4096u);
  EXPECT_EQ(info.flags, 0x67B00u);
  EXPECT_EQ(engine.GetMechanism(), CKM_RSA_X_509);
}

TEST_F(EngineRsaTest, HashingPkcsSignsTheDigestInfoOfTheDigest) {
  const CK_OBJECT_HANDLE privateKey = session_.Add(RsaPrivateKey(Key2048()));
  const CK_OBJECT_HANDLE publicKey = session_.Add(RsaPublicKey(Key2048()));
  const std::vector<u8> abc = {'a', 'b', 'c'};
  const std::vector<u8> digestInfo =
      Hex("3031300d060960864801650304020105000420"
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::vector<u8> signature = SignWith(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, privateKey, abc);
  ASSERT_EQ(signature.size(), 256u);
  std::vector<u8> expected = {0x00, 0x01};
  expected.resize(256 - digestInfo.size() - 1, 0xFF);
  expected.push_back(0x00);
  EXPECT_EQ(PublicStep(Key2048(), signature), Cat(expected, digestInfo));
  EXPECT_EQ(SignWith(CKM_RSA_PKCS, kPaddingPkcs1, privateKey, digestInfo), signature);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, publicKey, abc, signature), CKR_OK);
  EXPECT_EQ(VerifyWith(CKM_RSA_PKCS, kPaddingPkcs1, publicKey, digestInfo, signature), CKR_OK);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, publicKey, {'a', 'b', 'd'}, signature),
            CKR_SIGNATURE_INVALID);
  std::vector<u8> changed = signature;
  changed[100] ^= 1;
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, publicKey, abc, changed), CKR_SIGNATURE_INVALID);

  // Every hashing mechanism ends its block with the digest of its hash.
  const struct {
    CK_MECHANISM_TYPE mechanism;
    u32 digest;
  } hashes[] = {{CKM_MD5_RSA_PKCS, CKM_MD5},
                {CKM_SHA1_RSA_PKCS, CKM_SHA_1},
                {CKM_SHA224_RSA_PKCS, CKM_SHA224},
                {CKM_SHA384_RSA_PKCS, CKM_SHA384},
                {CKM_SHA512_RSA_PKCS, CKM_SHA512}};
  for (const auto& h : hashes) {
    const std::vector<u8> s = SignWith(h.mechanism, kPaddingPkcs1, privateKey, abc);
    ASSERT_EQ(s.size(), 256u) << h.mechanism;
    u8 digest[64];
    u32 length = sizeof(digest);
    ASSERT_TRUE(DigestCompute(h.digest, abc.data(), 3, digest, &length));
    const std::vector<u8> block = PublicStep(Key2048(), s);
    ASSERT_EQ(block.size(), 256u);
    EXPECT_TRUE(std::equal(digest, digest + length, block.end() - length)) << h.mechanism;
    EXPECT_EQ(VerifyWith(h.mechanism, kPaddingPkcs1, publicKey, abc, s), CKR_OK) << h.mechanism;
  }
}

TEST_F(EngineRsaTest, RawSigningTakesTheInputAsAnInteger) {
  const CK_OBJECT_HANDLE privateKey = session_.Add(RsaPrivateKey(Key1024()));
  const CK_OBJECT_HANDLE publicKey = session_.Add(RsaPublicKey(Key1024()));
  const std::vector<u8> input = Hex("00112233445566778899");
  const std::vector<u8> signature = SignWith(CKM_RSA_X_509, kPaddingRaw, privateKey, input);
  ASSERT_EQ(signature.size(), 128u);
  EXPECT_EQ(PublicStep(Key1024(), signature), Cat(Repeat(0, 118), input));
  EXPECT_EQ(VerifyWith(CKM_RSA_X_509, kPaddingRaw, publicKey, input, signature), CKR_OK);
  EXPECT_EQ(VerifyWith(CKM_RSA_X_509, kPaddingRaw, publicKey, Cat(Repeat(0, 118), input), signature), CKR_OK);
  EXPECT_EQ(VerifyWith(CKM_RSA_X_509, kPaddingRaw, publicKey, Hex("01112233445566778899"), signature),
            CKR_SIGNATURE_INVALID);
  // The extra leading bytes must be zero.
  EXPECT_EQ(VerifyWith(CKM_RSA_X_509, kPaddingRaw, publicKey, Hex("2233445566778899"), signature),
            CKR_SIGNATURE_INVALID);

  CEngineRsa recoverer(&session_, CKM_RSA_X_509, kPaddingRaw);
  ASSERT_EQ(Start(recoverer, kEngineVerifyRecover, publicKey), CKR_OK);
  CBuffer sig = Data(signature), out = Room(128);
  ASSERT_EQ(recoverer.VerifyRecover(sig, out), CKR_OK);
  EXPECT_EQ(Bytes(out), Cat(Repeat(0, 118), input));
}

TEST_F(EngineRsaTest, SigningNeedsAnRsaPrivateKey) {
  const CK_OBJECT_HANDLE signingPublic = session_.Add(With(RsaPublicKey(Key1024()), Bool(CKA_SIGN, true)));
  const CK_OBJECT_HANDLE plainPublic = session_.Add(RsaPublicKey(Key1024()));
  const CK_OBJECT_HANDLE ecPrivate =
      session_.Add({Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bool(CKA_TOKEN, false),
                    Bool(CKA_SIGN, true), Bool(CKA_EXTRACTABLE, false), Bytes(CKA_VALUE, Repeat(7, 32))});
  for (CK_OBJECT_HANDLE key : {signingPublic, plainPublic, ecPrivate}) {
    CK_RV rv = CKR_OK;
    SignWith(CKM_RSA_PKCS, kPaddingPkcs1, key, {1}, {}, &rv);
    EXPECT_EQ(rv, CKR_KEY_TYPE_INCONSISTENT) << key;
  }
  EXPECT_TRUE(Logged("EngineRsa - Bad key type"));
  EXPECT_TRUE(Logged("EngineRsa - Generic initialization failed"));
}

TEST_F(EngineRsaTest, ModulusWithLeadingZeroHasTheSameKeyLength) {
  RsaParts padded = Key1024();
  padded.n.insert(padded.n.begin(), 0x00);
  const CK_OBJECT_HANDLE privateKey = session_.Add(RsaPrivateKey(padded));
  const CK_OBJECT_HANDLE publicKey = session_.Add(RsaPublicKey(Key1024()));
  const CK_OBJECT_HANDLE paddedPublic = session_.Add(RsaPublicKey(padded));
  const std::vector<u8> signature = SignWith(CKM_SHA1_RSA_PKCS, kPaddingPkcs1, privateKey, {'x'});
  ASSERT_EQ(signature.size(), 128u);
  EXPECT_EQ(VerifyWith(CKM_SHA1_RSA_PKCS, kPaddingPkcs1, publicKey, {'x'}, signature), CKR_OK);
  EXPECT_EQ(VerifyWith(CKM_SHA1_RSA_PKCS, kPaddingPkcs1, paddedPublic, {'x'}, signature), CKR_OK);
}

TEST_F(EngineRsaTest, PssDigestsItsInputUnlessPreDigestedIsAllowed) {
  const CK_OBJECT_HANDLE privateKey = session_.Add(RsaPrivateKey(Key1024()));
  const CK_OBJECT_HANDLE publicKey = session_.Add(RsaPublicKey(Key1024()));
  const std::vector<u8> message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
  std::vector<u8> digest(32);
  u32 length = 32;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, message.data(), 7, digest.data(), &length));
  const std::vector<u8> parameter = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32);

  // The generic mechanism digests the 32 bytes once more: the signature is
  // one over the digest's own digest.
  std::vector<u8> signature = SignWith(CKM_RSA_X_509, kPaddingPss, privateKey, digest, parameter);
  ASSERT_EQ(signature.size(), 128u);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, digest, signature, parameter),
            CKR_OK);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, signature, parameter),
            CKR_SIGNATURE_INVALID);

  SetEngineSpecial("encode-ecc:publickey-use-generic;rsa-pkcs-pss:allow-pre-digested");
  signature = SignWith(CKM_RSA_X_509, kPaddingPss, privateKey, digest, parameter);
  EXPECT_TRUE(Logged("EngineRsa - Data already digested (size 32)"));
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, signature, parameter),
            CKR_OK);
  // Input that is no digest of the hash is still digested.
  signature = SignWith(CKM_RSA_X_509, kPaddingPss, privateKey, message, parameter);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, signature, parameter),
            CKR_OK);
}

TEST_F(EngineRsaTest, PssSaltIsFreshUnlessGivenAndVerificationFollowsIt) {
  const CK_OBJECT_HANDLE privateKey = session_.Add(RsaPrivateKey(Key1024()));
  const CK_OBJECT_HANDLE publicKey = session_.Add(RsaPublicKey(Key1024()));
  const std::vector<u8> message = {1, 2, 3};
  const std::vector<u8> random = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32);
  const std::vector<u8> a = SignWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, privateKey, message, random);
  const std::vector<u8> b = SignWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, privateKey, message, random);
  ASSERT_EQ(a.size(), 128u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(Logged("EngineAssymetric - Salt value not provided (will auto-generate 32 bytes)"));
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, a, random), CKR_OK);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, b), CKR_OK);

  const std::vector<u8> salt = Repeat(0x5C, 20);
  const std::vector<u8> fixed = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 20, salt);
  const std::vector<u8> c = SignWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, privateKey, message, fixed);
  EXPECT_EQ(SignWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, privateKey, message, fixed), c);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, c, fixed), CKR_OK);
  EXPECT_TRUE(Logged("EngineAssymetric - Recovered salt value equal to provided value"));
  // Any salt length passes without a fixed salt, the 20-byte salt included.
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, c, random), CKR_OK);
  const std::vector<u8> other = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 20, Repeat(0x5D, 20));
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, c, other),
            CKR_SIGNATURE_INVALID);
  EXPECT_TRUE(Logged("EngineAssymetric - Recovered salt value NOT equal to provided value"));
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, a, fixed),
            CKR_SIGNATURE_INVALID);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, {1, 2, 4}, c, fixed),
            CKR_SIGNATURE_INVALID);
  // Another MGF hash unmasks to garbage.
  const std::vector<u8> otherMgf = PssParameter(CKM_SHA256, CKG_MGF1_SHA1, 32);
  EXPECT_EQ(VerifyWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, publicKey, message, a, otherMgf),
            CKR_SIGNATURE_INVALID);

  CK_RV rv = CKR_OK;
  SignWith(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, privateKey, message,
           PssParameter(CKM_SHA_1, CKG_MGF1_SHA1, 20), &rv);
  EXPECT_EQ(rv, CKR_MECHANISM_PARAM_INVALID);
  EXPECT_TRUE(Logged("EngineAssymetric - Hash algorithm mismatch (CKM_SHA256 CKM_SHA_1)"));
}

TEST_F(EngineRsaTest, EncryptionLimitsFollowThePadding) {
  const CK_OBJECT_HANDLE private1024 = session_.Add(RsaPrivateKey(Key1024()));
  const CK_OBJECT_HANDLE public1024 = session_.Add(RsaPublicKey(Key1024()));
  const CK_OBJECT_HANDLE private2048 = session_.Add(RsaPrivateKey(Key2048()));
  const CK_OBJECT_HANDLE public2048 = session_.Add(RsaPublicKey(Key2048()));
  const std::vector<u8> label = {'l', 'a', 'b', 'e', 'l'};
  const std::vector<u8> sha256Label = OaepParameter(CKM_SHA256, CKG_MGF1_SHA256, label);
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    u32 padding;
    CK_OBJECT_HANDLE publicKey, privateKey;
    std::vector<u8> parameter;
    u32 length;
    CK_RV expected;
  } cases[] = {
      {"v1.5 most", CKM_RSA_PKCS, kPaddingPkcs1, public1024, private1024, {}, 117, CKR_OK},
      {"v1.5 too long", CKM_RSA_PKCS, kPaddingPkcs1, public1024, private1024, {}, 118, CKR_DATA_LEN_RANGE},
      {"v1.5 empty", CKM_RSA_PKCS, kPaddingPkcs1, public1024, private1024, {}, 0, CKR_OK},
      {"oaep sha-1 most", CKM_RSA_X_509, kPaddingOaep, public2048, private2048, {}, 214, CKR_OK},
      {"oaep sha-1 too long",
       CKM_RSA_X_509,
       kPaddingOaep,
       public2048,
       private2048,
       {},
       215,
       CKR_ENCRYPTED_DATA_INVALID},
      {"oaep sha-256 label", CKM_RSA_X_509, kPaddingOaep, public2048, private2048, sha256Label, 190, CKR_OK},
      {"raw", CKM_RSA_X_509, kPaddingRaw, public1024, private1024, {}, 128, CKR_OK},
  };
  for (const auto& c : cases) {
    std::vector<u8> message(c.length);
    for (u32 i = 0; i < c.length; ++i) message[i] = static_cast<u8>(i * 7 + 1);
    if (c.padding == kPaddingRaw) message[0] = 0;  // below the modulus
    CEngineRsa encryptor(&session_, c.mechanism, c.padding);
    ASSERT_EQ(Start(encryptor, kEngineEncrypt, c.publicKey, c.parameter), CKR_OK) << c.name;
    CBuffer in = Data(message), encrypted = Room(256);
    EXPECT_EQ(encryptor.Encrypt(in, encrypted), c.expected) << c.name;
    if (c.expected != CKR_OK) continue;
    CEngineRsa decryptor(&session_, c.mechanism, c.padding);
    ASSERT_EQ(Start(decryptor, kEngineDecrypt, c.privateKey, c.parameter), CKR_OK) << c.name;
    CBuffer plain = Room(256);
    ASSERT_EQ(decryptor.Decrypt(encrypted, plain), CKR_OK) << c.name;
    EXPECT_EQ(Bytes(plain), message) << c.name;
  }
  // The label is part of the padding.
  CEngineRsa encryptor(&session_, CKM_RSA_X_509, kPaddingOaep);
  ASSERT_EQ(Start(encryptor, kEngineEncrypt, public2048, sha256Label), CKR_OK);
  CBuffer in = Data({1, 2, 3}), encrypted = Room(256);
  ASSERT_EQ(encryptor.Encrypt(in, encrypted), CKR_OK);
  CEngineRsa decryptor(&session_, CKM_RSA_X_509, kPaddingOaep);
  ASSERT_EQ(Start(decryptor, kEngineDecrypt, private2048, OaepParameter(CKM_SHA256, CKG_MGF1_SHA256, {})),
            CKR_OK);
  CBuffer plain = Room(256);
  EXPECT_EQ(decryptor.Decrypt(encrypted, plain), CKR_ENCRYPTED_DATA_INVALID);
  EXPECT_TRUE(Logged("EngineAssymetric - Bad OAEP padding"));
}

TEST_F(EngineRsaTest, KeySizesOutsideTheRangeOnlyWarn) {
  const RsaParts key512 = GenerateRsaParts(512);
  ASSERT_FALSE(key512.n.empty());
  const CK_OBJECT_HANDLE private512 = session_.Add(RsaPrivateKey(key512));
  const CK_OBJECT_HANDLE public512 = session_.Add(RsaPublicKey(key512));
  std::vector<u8> signature = SignWith(CKM_SHA1_RSA_PKCS, kPaddingPkcs1, private512, {'a'});
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_EQ(VerifyWith(CKM_SHA1_RSA_PKCS, kPaddingPkcs1, public512, {'a'}, signature), CKR_OK);
  EXPECT_FALSE(Logged("EngineRsa - Bad key size"));

  // A 504-bit key from two 252-bit primes.
  RsaParts small = GenerateRsaParts(504);
  if (small.n.empty()) GTEST_SKIP() << "no 504-bit key";
  const CK_OBJECT_HANDLE privateSmall = session_.Add(RsaPrivateKey(small));
  signature = SignWith(CKM_RSA_PKCS, kPaddingPkcs1, privateSmall, {'a'});
  EXPECT_EQ(signature.size(), 63u);
  EXPECT_TRUE(Logged("EngineRsa - Bad key size 504 bits (expected 512 > 4096)")) << TraceLines::Dump();
}

TEST_F(EngineRsaTest, KeysWithoutUsableComponentsFailAtInitOrAtTheStep) {
  // Extractable: the private exponent and the modulus are required.
  const CK_OBJECT_HANDLE noExponent =
      session_.Add(Without(Without(RsaPrivateKey(Key1024(), true), CKA_PRIVATE_EXPONENT), CKA_PRIME_1));
  CK_RV rv = CKR_OK;
  SignWith(CKM_RSA_PKCS, kPaddingPkcs1, noExponent, {1}, {}, &rv);
  EXPECT_EQ(rv, CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_TRUE(Logged("EngineRsa - Failed to convert private key"));
  // Without a modulus there is no block size.
  const CK_OBJECT_HANDLE noModulus = session_.Add(Without(RsaPrivateKey(Key1024()), CKA_MODULUS));
  SignWith(CKM_RSA_PKCS, kPaddingPkcs1, noModulus, {1}, {}, &rv);
  EXPECT_NE(rv, CKR_OK);
  // A key as a card delivers it: modulus and public exponent only. It loads,
  // and the software private step fails.
  const CK_OBJECT_HANDLE cardKey =
      session_.Add({Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bool(CKA_TOKEN, false),
                    Bool(CKA_EXTRACTABLE, false), Bool(CKA_SIGN, true), Bytes(CKA_MODULUS, Key1024().n),
                    Bytes(CKA_PUBLIC_EXPONENT, Key1024().e)});
  CEngineRsa engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(engine, kEngineSign, cardKey), CKR_OK);
  CBuffer in = Data({1}), out = Room(128);
  EXPECT_EQ(engine.Sign(in, out), CKR_DATA_INVALID);
  EXPECT_TRUE(Logged("EngineAssymetric - Failed to do private key operation"));
  // An unreadable key.
  session_.failAttributeReads = CKR_DEVICE_ERROR;
  SignWith(CKM_RSA_PKCS, kPaddingPkcs1, cardKey, {1}, {}, &rv);
  EXPECT_NE(rv, CKR_OK);
}

TEST_F(EngineRsaTest, MultiPartSigningEqualsOneCall) {
  const CK_OBJECT_HANDLE privateKey = session_.Add(RsaPrivateKey(Key1024()));
  const std::vector<u8> whole =
      SignWith(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, privateKey, {'a', 'b', 'c', 'd'});
  CEngineRsa engine(&session_, CKM_SHA256_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(engine, kEngineSign, privateKey), CKR_OK);
  CBuffer first = Data({'a', 'b'}), second = Data({'c', 'd'});
  ASSERT_EQ(engine.SignUpdate(first), CKR_OK);
  ASSERT_EQ(engine.SignUpdate(second), CKR_OK);
  CBuffer out = Room(128);
  ASSERT_EQ(engine.SignFinal(out), CKR_OK);
  EXPECT_EQ(Bytes(out), whole);
}

TEST_F(EngineRsaTest, CompletesOnlyRsaPrivateKeys) {
  const RsaParts& k = Key1024();
  const std::vector<Attr> imported = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA),
                                      Bytes(CKA_PUBLIC_EXPONENT, k.e), Bytes(CKA_PRIME_1, k.p),
                                      Bytes(CKA_PRIME_2, k.q)};
  auto set = MakeSet(imported);
  ASSERT_EQ(CompleteRsaPrivateAttributes(CKO_PRIVATE_KEY, *set), CKR_OK);
  EXPECT_TRUE(set->EqualsValue(CKA_MODULUS, k.n.data(), static_cast<u32>(k.n.size())));
  EXPECT_TRUE(set->Has(CKA_PRIVATE_EXPONENT));

  const struct {
    const char* name;
    CK_OBJECT_CLASS objectClass;
    std::vector<Attr> list;
  } untouched[] = {
      {"public class", CKO_PUBLIC_KEY, imported},
      {"ec key", CKO_PRIVATE_KEY, With(imported, Ulong(CKA_KEY_TYPE, CKK_EC))},
      {"no key type", CKO_PRIVATE_KEY, Without(imported, CKA_KEY_TYPE)},
  };
  for (const auto& c : untouched) {
    auto s = MakeSet(c.list);
    EXPECT_EQ(CompleteRsaPrivateAttributes(c.objectClass, *s), CKR_OK) << c.name;
    EXPECT_FALSE(s->Has(CKA_MODULUS)) << c.name;
  }
  // Primes of different lengths are refused.
  auto uneven = MakeSet(With(imported, Bytes(CKA_PRIME_2, Cat({0x01}, k.q))));
  EXPECT_EQ(CompleteRsaPrivateAttributes(CKO_PRIVATE_KEY, *uneven), CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace

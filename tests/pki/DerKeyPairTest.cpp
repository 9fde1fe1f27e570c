// CDerKeyPair: the DER forms of RSA and EC keys, built here byte by byte.
// The codec does not check the arithmetic of a key, so the components are
// patterned bytes of the right sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerKeyPair.h"

namespace {

using Bytes = std::vector<u8>;

using derwriter::Cat;
using derwriter::Integer;
using derwriter::Tlv;

// A number of n bytes with the top bit set (so its INTEGER gets a 00).
Bytes Number(size_t n, u8 seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>(seed + i * 7);
  out[0] |= 0x80;
  return out;
}

Bytes View(const DerValue& value) { return Bytes(value.data, value.data + value.length); }

const Bytes kNull = {0x05, 0x00};
const Bytes kRsaOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Bytes kEcOid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kVersion0 = {0x02, 0x01, 0x00};

struct RsaValues {
  Bytes n = Number(256, 0x11);
  Bytes e = {0x01, 0x00, 0x01};
  Bytes d = Number(256, 0x22);
  Bytes p = Number(128, 0x33);
  Bytes q = Number(128, 0x44);
  Bytes dp = Number(128, 0x55);
  Bytes dq = Number(128, 0x66);
  Bytes qinv = Number(128, 0x77);

  std::vector<Bytes> All() const { return {n, e, d, p, q, dp, dq, qinv}; }
  Bytes PublicKey() const { return Tlv(0x30, Cat({Integer(n), Integer(e)})); }
  Bytes Spki() const {
    return Tlv(0x30, Cat({Tlv(0x30, Cat({kRsaOid, kNull})), Tlv(0x03, Cat({{0x00}, PublicKey()}))}));
  }
  Bytes PrivateIntegers(size_t count) const {
    Bytes out;
    const std::vector<Bytes> all = All();
    for (size_t i = 0; i < count; ++i) out = Cat({out, Integer(all[i])});
    return out;
  }
  Bytes Pkcs8(const Bytes& rsaPrivateKey) const {
    return Tlv(0x30, Cat({kVersion0, Tlv(0x30, Cat({kRsaOid, kNull})), Tlv(0x04, rsaPrivateKey)}));
  }
  Bytes Pkcs8() const { return Pkcs8(Tlv(0x30, Cat({kVersion0, PrivateIntegers(8)}))); }
};

struct EcValues {
  Bytes d = Number(32, 0x01);
  Bytes x = Number(32, 0x02);
  Bytes y = Number(32, 0x03);

  Bytes Point(u8 form = 0x04) const { return Tlv(0x03, Cat({{0x00, form}, x, y})); }
  Bytes Spki(u8 form = 0x04) const {
    return Tlv(0x30, Cat({Tlv(0x30, Cat({kEcOid, kP256Oid})), Point(form)}));
  }
  Bytes EcPrivateKey(bool withCurve) const {
    const Bytes curve = withCurve ? Tlv(0xA0, kP256Oid) : Bytes{};
    return Tlv(0x30, Cat({{0x02, 0x01, 0x01}, Tlv(0x04, d), curve, Tlv(0xA1, Point())}));
  }
  Bytes Pkcs8(const Bytes& parameters, bool withCurve) const {
    return Tlv(0x30,
               Cat({kVersion0, Tlv(0x30, Cat({kEcOid, parameters})), Tlv(0x04, EcPrivateKey(withCurve))}));
  }
};

Bytes Encoded(CDerKeyPair& key, int* rc, u32 capacity = 4096) {
  Bytes out(capacity);
  u32 length = capacity;
  *rc = key.Encode(out.data(), &length);
  out.resize(*rc == kDerOk ? length : 0);
  return out;
}

class DerKeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(saved_); }

  static bool Logged(const std::string& text) { return TraceLines::Count(text) > 0; }

  RsaValues rsa_;
  EcValues ec_;
  CDerKeyPair key_;

 private:
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(DerKeyPairTest, RsaPublicKeyInfoLoadsAndEncodesUnchanged) {
  const Bytes spki = rsa_.Spki();
  ASSERT_EQ(key_.Load(spki.data(), static_cast<u32>(spki.size())), kDerOk);
  u32 type = 99, bits = 0;
  EXPECT_EQ(key_.GetKeyType(&type), kDerOk);
  EXPECT_EQ(type, CKK_RSA);
  EXPECT_EQ(key_.GetKeyBits(&bits), kDerOk);
  EXPECT_EQ(bits, 2048u);
  EXPECT_TRUE(key_.IsPublicOnly());
  EXPECT_EQ(View(key_.modulus.value), rsa_.n);
  EXPECT_EQ(View(key_.publicExp.value), rsa_.e);
  int rc = 0;
  EXPECT_EQ(Encoded(key_, &rc), spki);

  // The identifier is the SHA-1 of the modulus without its leading 00, cut
  // to the room given and zero-filled beyond 20 bytes.
  u8 expected[kSha1Length];
  u32 digestLength = sizeof expected;
  ASSERT_TRUE(
      DigestCompute(CKM_SHA_1, rsa_.n.data(), static_cast<u32>(rsa_.n.size()), expected, &digestLength));
  u8 id[32];
  std::memset(id, 0xEE, sizeof id);
  ASSERT_TRUE(key_.GetKeyIdentifier(id, sizeof id));
  EXPECT_EQ(Bytes(id, id + 20), Bytes(expected, expected + 20));
  EXPECT_EQ(Bytes(id + 20, id + 32), Bytes(12, 0));
  u8 shortId[8];
  ASSERT_TRUE(key_.GetKeyIdentifier(shortId, sizeof shortId));
  EXPECT_EQ(Bytes(shortId, shortId + 8), Bytes(expected, expected + 8));
}

TEST_F(DerKeyPairTest, RsaPrivateKeyInfoRoundTripsAsPkcs8) {
  const Bytes pkcs8 = rsa_.Pkcs8();
  ASSERT_EQ(key_.Load(pkcs8.data(), static_cast<u32>(pkcs8.size())), kDerOk);
  EXPECT_FALSE(key_.IsPublicOnly());
  const DerKeyComponent* components[] = {&key_.modulus, &key_.publicExp, &key_.privateExp, &key_.prime1,
                                         &key_.prime2,  &key_.exponent1, &key_.exponent2,  &key_.coefficient};
  const std::vector<Bytes> all = rsa_.All();
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(View(components[i]->value), all[i]) << "component " << i;
    EXPECT_EQ(View(components[i]->element), Integer(all[i])) << "component " << i;
  }
  // A private key is written back as PKCS#8 with its version and a PKCS#1
  // RSAPrivateKey, which is exactly the input here.
  int rc = 0;
  const Bytes written = Encoded(key_, &rc);
  ASSERT_EQ(rc, kDerOk);
  EXPECT_EQ(written, pkcs8);

  // The older private form (no versions, the key in a BIT STRING) still reads.
  const Bytes legacy = Tlv(0x30, Cat({Tlv(0x30, Cat({kRsaOid, kNull})),
                                      Tlv(0x03, Cat({{0x00}, Tlv(0x30, rsa_.PrivateIntegers(8))}))}));
  CDerKeyPair other;
  ASSERT_EQ(other.Load(legacy.data(), static_cast<u32>(legacy.size())), kDerOk);
  EXPECT_FALSE(other.IsPublicOnly());
  EXPECT_TRUE(other.MatchesKeyPair(&key_));
  EXPECT_EQ(View(other.coefficient.value), rsa_.qinv);
  EXPECT_EQ(Encoded(other, &rc), pkcs8);
}

TEST_F(DerKeyPairTest, RsaPrivateKeyFailuresNameTheirCause) {
  struct Case {
    const char* name;
    Bytes input;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {"no prime2", rsa_.Pkcs8(Tlv(0x30, Cat({kVersion0, rsa_.PrivateIntegers(4)}))), kDerBadLength,
       "DerKeyPair - Bad rsa key (no prime2)"},
      {"multi-prime version", rsa_.Pkcs8(Tlv(0x30, Cat({{0x02, 0x01, 0x01}, rsa_.PrivateIntegers(8)}))),
       kDerBadTag, "DerKeyPair - Bad rsa key"},
      {"not integer", rsa_.Pkcs8(Tlv(0x30, Cat({kVersion0, Integer(rsa_.n), Tlv(0x04, rsa_.e)}))), kDerBadTag,
       "DerKeyPair - Bad rsa key (publicExp not integer)"},
      {"bit string without 00",
       Tlv(0x30, Cat({Tlv(0x30, Cat({kRsaOid, kNull})), Tlv(0x03, Cat({{0x01}, rsa_.PublicKey()}))})),
       kDerBadTag, "DerKeyPair - Bad rsa key (first byte not zero)"},
      {"key in a SEQUENCE", Tlv(0x30, Cat({Tlv(0x30, Cat({kRsaOid, kNull})), rsa_.PublicKey()})), kDerBadTag,
       "DerKeyPair - Bad rsa key (no bit string)"},
      {"unknown algorithm",
       Tlv(0x30, Cat({Tlv(0x30, Bytes{0x06, 0x03, 0x2B, 0x65, 0x70}), Tlv(0x03, Bytes(33, 0))})),
       kDerUnsupported, "DerKeyPair - Key type 1.3.101.112 not supported"},
  };
  for (const Case& c : cases) {
    TraceLines::Clear();
    EXPECT_EQ(key_.Load(c.input.data(), static_cast<u32>(c.input.size())), c.rc) << c.name;
    EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << TraceLines::Dump();
    // A failed load leaves nothing behind.
    u32 type = 0;
    EXPECT_EQ(key_.GetKeyType(&type), kDerBadOid) << c.name;
    EXPECT_EQ(key_.modulus.value.length, 0u) << c.name;
    EXPECT_FALSE(key_.GetKeyIdentifier(nullptr, 0)) << c.name;
  }
}

TEST_F(DerKeyPairTest, EcPublicKeyInfoAndCompressedPoint) {
  const Bytes spki = ec_.Spki();
  ASSERT_EQ(key_.Load(spki.data(), static_cast<u32>(spki.size())), kDerOk);
  u32 type = 0, bits = 0;
  EXPECT_EQ(key_.GetKeyType(&type), kDerOk);
  EXPECT_EQ(type, CKK_EC);
  EXPECT_EQ(key_.GetKeyBits(&bits), kDerOk);
  EXPECT_EQ(bits, 256u);
  EXPECT_STREQ(key_.curve.text, "1.2.840.10045.3.1.7");
  EXPECT_EQ(View(key_.pointX), ec_.x);
  EXPECT_EQ(View(key_.pointY), ec_.y);
  EXPECT_TRUE(key_.IsPublicOnly());
  int rc = 0;
  EXPECT_EQ(Encoded(key_, &rc), spki);

  const Bytes compressed =
      Tlv(0x30, Cat({Tlv(0x30, Cat({kEcOid, kP256Oid})), Tlv(0x03, Cat({{0x00, 0x02}, ec_.x}))}));
  EXPECT_EQ(key_.Load(compressed.data(), static_cast<u32>(compressed.size())), kDerBadTag);
  EXPECT_TRUE(Logged("DerKeyPair - Key compression not supported (02)"));
}

TEST_F(DerKeyPairTest, EcPrivateKeyInfoRoundTrips) {
  const Bytes pkcs8 = ec_.Pkcs8(kP256Oid, true);
  ASSERT_EQ(key_.Load(pkcs8.data(), static_cast<u32>(pkcs8.size())), kDerOk);
  EXPECT_FALSE(key_.IsPublicOnly());
  EXPECT_EQ(View(key_.privateExp.value), ec_.d);
  u8 raw[96];
  u32 rawLength = sizeof raw;
  ASSERT_EQ(key_.GetEcKeyRaw(raw, &rawLength), kDerOk);
  EXPECT_EQ(Bytes(raw, raw + rawLength), Cat({ec_.d, ec_.x, ec_.y}));
  rawLength = 95;
  EXPECT_EQ(key_.GetEcKeyRaw(raw, &rawLength), kDerBufferTooSmall);

  int rc = 0;
  EXPECT_EQ(Encoded(key_, &rc), pkcs8);

  // Without [0] and with NULL parameters no curve is known.
  const Bytes noCurve = ec_.Pkcs8(kNull, false);
  CDerKeyPair other;
  ASSERT_EQ(other.Load(noCurve.data(), static_cast<u32>(noCurve.size())), kDerOk);
  u32 bits = 77;
  EXPECT_EQ(other.GetKeyBits(&bits), kDerBadOid);
  EXPECT_EQ(bits, 0u);
  EXPECT_TRUE(other.MatchesKeyPair(&key_));
}

TEST_F(DerKeyPairTest, EcPrivateKeyFailures) {
  struct Case {
    const char* name;
    Bytes input;
    const char* message;
  };
  const Bytes algorithm = Tlv(0x30, Cat({kEcOid, kP256Oid}));
  const Bytes goodPrivate = Tlv(0x04, ec_.d);
  auto wrap = [&](const Bytes& ecPrivateKey) {
    return Tlv(0x30, Cat({kVersion0, algorithm, Tlv(0x04, ecPrivateKey)}));
  };
  const Case cases[] = {
      {"version 0", wrap(Tlv(0x30, Cat({kVersion0, goodPrivate}))),
       "DerKeyPair - Private key ecc version missing or invalid"},
      {"integer scalar", wrap(Tlv(0x30, Cat({{0x02, 0x01, 0x01}, Integer(ec_.d)}))),
       "DerKeyPair - Failed to decode ecc private key component"},
      {"bad curve", wrap(Tlv(0x30, Cat({{0x02, 0x01, 0x01}, goodPrivate, Tlv(0xA0, {0x04, 0x00})}))),
       "DerKeyPair - Failed to decode ecc named curve"},
      {"bad public key",
       wrap(Tlv(0x30, Cat({{0x02, 0x01, 0x01}, goodPrivate, Tlv(0xA1, Tlv(0x03, {0x00, 0x04}))}))),
       "DerKeyPair - Failed to decode ecc public key"},
      {"no curve parameter",
       Tlv(0x30, Cat({kVersion0, Tlv(0x30, kEcOid), Tlv(0x04, ec_.EcPrivateKey(true))})),
       "DerKeyPair - Curve not specified as algorithm parameter"},
      {"key in an INTEGER", Tlv(0x30, Cat({algorithm, Tlv(0x02, {0x01, 0x02})})), "DerKeyPair - Bad ecc key"},
      {"short point", Tlv(0x30, Cat({algorithm, Tlv(0x03, Bytes(16, 0x04))})),
       "DerKeyPair - Bad ecc public key (too small)"},
      {"odd point", Tlv(0x30, Cat({algorithm, Tlv(0x03, Cat({{0x00, 0x04}, ec_.x, {0x01}}))})),
       "DerKeyPair - Bad size of key components"},
  };
  for (const Case& c : cases) {
    TraceLines::Clear();
    EXPECT_LT(key_.Load(c.input.data(), static_cast<u32>(c.input.size())), 0) << c.name;
    EXPECT_TRUE(Logged(c.message)) << c.name << "\n" << TraceLines::Dump();
    EXPECT_EQ(key_.pointX.length, 0u) << c.name;
  }
}

// Every prefix of a valid encoding, and every single-byte change of it, is
// refused or read without touching memory outside the input (the sanitizer
// build checks the latter).
TEST_F(DerKeyPairTest, DamagedInputNeverOverruns) {
  const Bytes inputs[] = {rsa_.Spki(), rsa_.Pkcs8(), ec_.Spki(), ec_.Pkcs8(kP256Oid, true), rsa_.PublicKey()};
  for (const Bytes& input : inputs) {
    for (size_t cut = 0; cut < input.size(); ++cut) {
      const Bytes prefix(input.begin(), input.begin() + static_cast<long>(cut));
      // Only an exact copy in heap memory lets the sanitizer see an overrun.
      EXPECT_NE(key_.Load(prefix.empty() ? nullptr : prefix.data(), static_cast<u32>(cut)), kDerOk) << cut;
      key_.LoadByTag(prefix.data(), static_cast<u32>(cut));
    }
    for (size_t at = 0; at < input.size() && at < 64; ++at) {
      Bytes changed = input;
      changed[at] ^= 0xFF;
      if (key_.Load(changed.data(), static_cast<u32>(changed.size())) == kDerOk) {
        Bytes out(8192);
        u32 length = static_cast<u32>(out.size());
        key_.Encode(out.data(), &length);
      }
    }
  }
}

TEST_F(DerKeyPairTest, EncodeRefusesEveryTooSmallBuffer) {
  CDerKeyPair ecKey;
  const Bytes inputs[] = {rsa_.Spki(), rsa_.Pkcs8(), ec_.Spki(), ec_.Pkcs8(kP256Oid, true)};
  for (const Bytes& input : inputs) {
    ASSERT_EQ(key_.Load(input.data(), static_cast<u32>(input.size())), kDerOk);
    for (u32 capacity = 0; capacity < input.size(); ++capacity) {
      Bytes out(capacity ? capacity : 1);
      u32 length = capacity;
      EXPECT_LT(key_.Encode(out.data(), &length), 0) << capacity;
    }
    Bytes out(input.size());
    u32 length = static_cast<u32>(out.size());
    ASSERT_EQ(key_.Encode(out.data(), &length), kDerOk);
    EXPECT_EQ(out, input);
  }
}

TEST_F(DerKeyPairTest, SetAlgorithmByMechanism) {
  struct Case {
    u32 type;
    u32 mechanism;
    int rc;
    const char* oid;
  };
  const Case cases[] = {
      {CKK_RSA, 0, kDerOk, "1.2.840.113549.1.1.1"},
      {CKK_RSA, 0x0D, kDerOk, "1.2.840.113549.1.1.10"},
      {CKK_RSA, 0x0E, kDerOk, "1.2.840.113549.1.1.10"},
      {CKK_RSA, 0x43, kDerOk, "1.2.840.113549.1.1.10"},
      {CKK_RSA, 0x45, kDerOk, "1.2.840.113549.1.1.10"},
      {CKK_RSA, 0x47, kDerOk, "1.2.840.113549.1.1.1"},
      {CKK_EC, CKM_RSA_PKCS_PSS, kDerOk, "1.2.840.10045.2.1"},
      {2, 0, kDerBadOid, nullptr},
  };
  for (const Case& c : cases) {
    CDerKeyPair key;
    EXPECT_EQ(key.SetAlgorithm(c.type, c.mechanism), c.rc) << c.mechanism;
    if (c.oid) {
      EXPECT_STREQ(key.algorithm.oid.text, c.oid) << c.mechanism;
    }
  }
}

TEST_F(DerKeyPairTest, RsaSettersBuildKeysThatEncode) {
  // After a load the setters replace the key; nothing may still point into
  // the loaded bytes.
  const Bytes pkcs8 = rsa_.Pkcs8();
  ASSERT_EQ(key_.Load(pkcs8.data(), static_cast<u32>(pkcs8.size())), kDerOk);
  ASSERT_EQ(key_.SetRsaPublicKey(rsa_.e.data(), 3, rsa_.n.data(), 256, 0), kDerOk);
  EXPECT_TRUE(key_.IsPublicOnly());
  int rc = 0;
  EXPECT_EQ(Encoded(key_, &rc), rsa_.Spki());

  // Values with redundant leading zeros still give minimal INTEGERs.
  const Bytes paddedN = Cat({{0x00, 0x00}, rsa_.n});
  const std::vector<Bytes> v = rsa_.All();
  ASSERT_EQ(key_.SetRsaPrivateKey(v[1].data(), 3, paddedN.data(), static_cast<u32>(paddedN.size()),
                                  v[2].data(), 256, v[3].data(), 128, v[4].data(), 128, v[5].data(), 128,
                                  v[6].data(), 128, v[7].data(), 128, 0),
            kDerOk);
  EXPECT_FALSE(key_.IsPublicOnly());
  EXPECT_EQ(Encoded(key_, &rc), pkcs8);

  // With a PSS mechanism the key carries the RSASSA-PSS identifier, without parameters.
  ASSERT_EQ(key_.SetPublicKey(CKK_RSA, rsa_.e.data(), 3, rsa_.n.data(), 256, CKM_SHA256_RSA_PKCS_PSS),
            kDerOk);
  const Bytes pss = Encoded(key_, &rc);
  const Bytes pssAlgorithm = Tlv(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A});
  EXPECT_EQ(pss, Tlv(0x30, Cat({pssAlgorithm, Tlv(0x03, Cat({{0x00}, rsa_.PublicKey()}))})));
  CDerKeyPair reread;
  ASSERT_EQ(reread.Load(pss.data(), static_cast<u32>(pss.size())), kDerOk);
  EXPECT_TRUE(reread.MatchesKeyPair(&key_));

  // An RSAPublicKey alone: every leading zero goes.
  const Bytes padded =
      Tlv(0x30, Cat({Tlv(0x02, Cat({{0x00, 0x00}, rsa_.n})), Tlv(0x02, Cat({{0x00}, rsa_.e}))}));
  ASSERT_EQ(key_.LoadByTag(padded.data(), static_cast<u32>(padded.size())), kDerOk);
  EXPECT_EQ(View(key_.modulus.value), rsa_.n);
  EXPECT_EQ(View(key_.publicExp.value), rsa_.e);
  EXPECT_STREQ(key_.algorithm.oid.text, "1.2.840.113549.1.1.1");
  const Bytes noExponent = Tlv(0x30, Cat({Integer(rsa_.n), Tlv(0x04, rsa_.e)}));
  EXPECT_EQ(key_.DecodeRsaPublicKey(noExponent.data(), static_cast<u32>(noExponent.size())), kDerBadTag);
  EXPECT_TRUE(Logged("DerKeyPair - Public exponent missing"));
  EXPECT_EQ(key_.modulus.value.length, 0u);
}

TEST_F(DerKeyPairTest, EcPointSetters) {
  const Bytes xy = Cat({ec_.x, ec_.y});
  const Bytes octets = Tlv(0x04, xy);
  ASSERT_EQ(key_.SetEcPoint(kP256Oid.data(), static_cast<u32>(kP256Oid.size()), octets.data(),
                            static_cast<u32>(octets.size()), nullptr, 0),
            kDerOk);
  int rc = 0;
  EXPECT_EQ(Encoded(key_, &rc), ec_.Spki());
  EXPECT_EQ(key_.SetEcPoint(kP256Oid.data(), static_cast<u32>(kP256Oid.size()), octets.data(),
                            static_cast<u32>(octets.size()), ec_.d.data(), 31),
            kDerBadTag);
  const Bytes odd = Tlv(0x04, Cat({xy, {0x01}}));
  EXPECT_EQ(key_.SetEcPoint(kP256Oid.data(), static_cast<u32>(kP256Oid.size()), odd.data(),
                            static_cast<u32>(odd.size()), nullptr, 0),
            kDerBadTag);
  ASSERT_EQ(key_.SetEcPoint(kP256Oid.data(), static_cast<u32>(kP256Oid.size()), octets.data(),
                            static_cast<u32>(octets.size()), ec_.d.data(), 32),
            kDerOk);
  EXPECT_EQ(Encoded(key_, &rc), ec_.Pkcs8(kP256Oid, true));

  // A raw OCTET STRING point sets no curve; an odd one would lose a byte.
  ASSERT_EQ(key_.LoadByTag(octets.data(), static_cast<u32>(octets.size())), kDerOk);
  EXPECT_EQ(View(key_.pointY), ec_.y);
  EXPECT_EQ(key_.curve.length, 0u);
  EXPECT_EQ(key_.SetEcPointRaw(odd.data(), static_cast<u32>(odd.size())), kDerBadTag);
  EXPECT_EQ(key_.SetEcPointRaw(octets.data(), 5), kDerBadOid);

  struct Case {
    const char* name;
    const char* curve;
    Bytes point;
    int rc;
  };
  const Case cases[] = {
      {"raw", "secp256r1", xy, kDerOk},
      {"dotted curve", "1.2.840.10045.3.1.7", xy, kDerOk},
      {"key info", "secp256r1", ec_.Spki(), kDerOk},
      {"key info of another size", "secp384r1", ec_.Spki(), kDerBadTag},
      {"with 04", "secp256r1", Cat({{0x04}, xy}), kDerBadOid},
      {"octet string", "secp256r1", octets, kDerBadOid},
      {"short", "secp256r1", ec_.x, kDerBadOid},
      {"unknown curve", "nocurve", xy, kDerBadOid},
  };
  for (const Case& c : cases) {
    CDerKeyPair key;
    EXPECT_EQ(key.SetEcPublicKey(c.curve, c.point.data(), static_cast<u32>(c.point.size())), c.rc) << c.name;
    if (c.rc != kDerOk) continue;
    EXPECT_EQ(View(key.pointX), ec_.x) << c.name;
    EXPECT_EQ(Encoded(key, &rc), ec_.Spki()) << c.name;
  }
}

TEST_F(DerKeyPairTest, GeneratedEcKeysRoundTrip) {
  struct Case {
    Bytes oid;
    u32 bits;
  };
  const Case cases[] = {{kP256Oid, 256},
                        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}, 384},
                        {{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}, 521}};
  for (const Case& c : cases) {
    CDerKeyPair key;
    ASSERT_EQ(key.GenerateEcKey(c.oid.data(), static_cast<u32>(c.oid.size())), kDerOk) << c.bits;
    u32 bits = 0;
    EXPECT_EQ(key.GetKeyBits(&bits), kDerOk);
    EXPECT_EQ(bits, c.bits);
    int rc = 0;
    const Bytes encoded = Encoded(key, &rc);
    ASSERT_EQ(rc, kDerOk);
    CDerKeyPair reread;
    ASSERT_EQ(reread.Load(encoded.data(), static_cast<u32>(encoded.size())), kDerOk);
    EXPECT_TRUE(reread.MatchesKeyPair(&key));
    EXPECT_EQ(View(reread.privateExp.value), View(key.privateExp.value));
    EXPECT_EQ(View(key.curve.der ? DerValue{key.curve.der, key.curve.length} : DerValue{}), c.oid);
  }
  const Bytes unknown = {0x06, 0x03, 0x2B, 0x65, 0x70};
  EXPECT_EQ(key_.GenerateEcKey(unknown.data(), static_cast<u32>(unknown.size())), kDerBadOid);
}

TEST_F(DerKeyPairTest, MatchesKeyPairComparesWholeValues) {
  CDerKeyPair a, b, c;
  const Bytes spki = rsa_.Spki();
  ASSERT_EQ(a.Load(spki.data(), static_cast<u32>(spki.size())), kDerOk);
  const Bytes pkcs8 = rsa_.Pkcs8();
  ASSERT_EQ(b.Load(pkcs8.data(), static_cast<u32>(pkcs8.size())), kDerOk);
  EXPECT_TRUE(a.MatchesKeyPair(&b));
  EXPECT_FALSE(a.MatchesKeyPair(nullptr));
  Bytes shorter(rsa_.n.begin(), rsa_.n.end() - 1);
  ASSERT_EQ(c.SetRsaPublicKey(rsa_.e.data(), 3, shorter.data(), static_cast<u32>(shorter.size()), 0), kDerOk);
  EXPECT_FALSE(a.MatchesKeyPair(&c));
  const Bytes ecSpki = ec_.Spki();
  ASSERT_EQ(c.Load(ecSpki.data(), static_cast<u32>(ecSpki.size())), kDerOk);
  EXPECT_FALSE(a.MatchesKeyPair(&c));
  CDerKeyPair empty;
  EXPECT_FALSE(empty.MatchesKeyPair(&empty));
}

}  // namespace

// The paddings, the MGF1 mask and the flows of the asymmetric engine base:
// parameters, key checks, the counterpart key, wrapping, unwrapping and the
// key usage of the key's certificates. The raw key steps are the software
// RSA engine's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/DerWriter.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/EngineAssymetric.h"
#include "crypto/EngineRsa.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/SoftDigest.h"

namespace {

using namespace enginetest;
using testbytes::Cat;
using testbytes::Repeat;

EnginePaddingParameters Oaep(u32 hash, u32 mgf, std::vector<u8>* label = nullptr) {
  EnginePaddingParameters p{};
  p.padding = kPaddingOaep;
  p.hashAlg = hash;
  p.mgf = mgf;
  if (label != nullptr) {
    p.label = label->data();
    p.labelLength = static_cast<u32>(label->size());
  }
  return p;
}

EnginePaddingParameters Pss(u32 hash, u32 mgf, std::vector<u8>* salt = nullptr) {
  EnginePaddingParameters p{};
  p.padding = kPaddingPss;
  p.hashAlg = hash;
  p.mgf = mgf;
  if (salt != nullptr) {
    p.salt = salt->data();
    p.saltLength = static_cast<u32>(salt->size());
  }
  return p;
}

// ---- MGF1 and leading bits ----

TEST(EngineAssymetricMgf, MasksMatchKnownValuesAndCombine) {
  const struct {
    u32 mgf;
    const char* seed;
    u32 length;
    const char* mask;
  } cases[] = {
      {CKG_MGF1_SHA1, "foo", 3, "1ac907"},
      {CKG_MGF1_SHA1, "foo", 5, "1ac9075cd4"},
      {CKG_MGF1_SHA1, "bar", 50,
       "bc0c655e016bc2931d85a2e675181adcef7f581f76df2739da74faac41627be2f7f415c89e983fd0ce80ced9878641cb487"
       "6"},
      {CKG_MGF1_SHA256, "bar", 50,
       "382576a7841021cc28fc4c0948753fb8312090cea942ea4c4e735d10dc724b155f9f6069f289d61daca0cb814502ef04eae"
       "1"},
      {CKG_MGF1_SHA512, "bar", 70,
       "8625c97145f50577911b25359975c8f942487e7aa0167e6db44239680d08547afcef6d3b7080cde5c1d9a8b17acfe7d95b9f8"
       "d77"
       "6c5227e5ddd9801de41840f04afe273c2269"},
  };
  for (const auto& c : cases) {
    std::vector<u8> mask(c.length, 0xEE);
    ASSERT_EQ(Mgf1Mask(c.mgf, reinterpret_cast<const u8*>(c.seed), 3, mask.data(), c.length, false), CKR_OK);
    EXPECT_EQ(mask, Hex(c.mask)) << c.seed << " " << c.length;
    // Combining the mask into itself clears it.
    ASSERT_EQ(Mgf1Mask(c.mgf, reinterpret_cast<const u8*>(c.seed), 3, mask.data(), c.length, true), CKR_OK);
    EXPECT_EQ(mask, std::vector<u8>(c.length, 0));
  }
  u8 out[4] = {};
  EXPECT_EQ(Mgf1Mask(0, reinterpret_cast<const u8*>("x"), 1, out, 4, false), CKR_MECHANISM_INVALID);
  EXPECT_EQ(Mgf1Mask(6, reinterpret_cast<const u8*>("x"), 1, out, 4, false), CKR_MECHANISM_INVALID);
}

TEST(EngineAssymetricMgf, ClearLeadingBitsKeepsTheKeySize) {
  const struct {
    u32 length;
    u32 keyBits;
    u8 expected;
  } cases[] = {
      {2, 16, 0x7F},  // one bit above the encoded message
      {2, 12, 0x07},  // 8 * 2 - 12 + 1 = 5 bits
      {2, 9, 0x00},   // the whole first byte
      {2, 17, 0xFF},  // beyond the block: nothing
      {2, 0, 0xFF},   // no key bits: nothing
  };
  for (const auto& c : cases) {
    u8 block[2] = {0xFF, 0xFF};
    ClearLeadingBits(block, c.length, c.keyBits);
    EXPECT_EQ(block[0], c.expected) << c.keyBits;
    EXPECT_EQ(block[1], 0xFF);
  }
}

// ---- PKCS#1 v1.5 ----

TEST(EngineAssymetricPkcs1, EncryptionBlockHasEightNonZeroBytesAtLeastAndFitsTheKey) {
  CBuffer data = Data(Repeat(0x00, 117));
  ASSERT_EQ(EngineAddPadding(kPaddingPkcs1, kBlockEncryption, data, 128, nullptr, 0), CKR_OK);
  ASSERT_EQ(data.GetLength(), 128u);
  EXPECT_EQ(data.GetByte(0), 0x00);
  EXPECT_EQ(data.GetByte(1), 0x02);
  for (u32 i = 2; i < 10; ++i) EXPECT_NE(data.GetByte(i), 0x00) << i;
  EXPECT_EQ(data.GetByte(10), 0x00);
  ASSERT_EQ(EngineRemovePadding(kPaddingPkcs1, kBlockEncryption, data, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(data), Repeat(0x00, 117));

  CBuffer tooLong = Data(Repeat(0x41, 118));
  EXPECT_EQ(EngineAddPadding(kPaddingPkcs1, kBlockEncryption, tooLong, 128, nullptr, 0), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(tooLong.GetLength(), 118u);
  CBuffer empty;
  EXPECT_EQ(EngineAddPadding(kPaddingPkcs1, kBlockSignature, empty, 11, nullptr, 0), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(EngineAddPadding(kPaddingPkcs1, 2, empty, 128, nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(EngineAddPadding(2, kBlockSignature, empty, 128, nullptr, 0), CKR_DEVICE_ERROR);
}

TEST(EngineAssymetricPkcs1, EveryBadEncryptionBlockGivesTheSameAnswer) {
  // 00 02, padding string, 00, message "hi"; k = 32.
  auto block = [](u8 first, u8 type, u32 padLength, bool separator) {
    std::vector<u8> b = {first, type};
    for (u32 i = 0; i < padLength; ++i) b.push_back(static_cast<u8>(0x11 + i));
    if (separator) b.push_back(0x00);
    while (b.size() < 30) b.push_back(0x33);
    b.resize(30, 0x33);
    b.push_back('h');
    b.push_back('i');
    return b;
  };
  const struct {
    const char* name;
    std::vector<u8> block;
    CK_RV expected;
  } cases[] = {
      {"good", block(0x00, 0x02, 8, true), CKR_OK},
      {"long padding", block(0x00, 0x02, 20, true), CKR_OK},
      {"first byte", block(0x01, 0x02, 8, true), CKR_ENCRYPTED_DATA_INVALID},
      {"block type 01", block(0x00, 0x01, 8, true), CKR_ENCRYPTED_DATA_INVALID},
      {"seven padding bytes", block(0x00, 0x02, 7, true), CKR_ENCRYPTED_DATA_INVALID},
      {"no padding", block(0x00, 0x02, 0, true), CKR_ENCRYPTED_DATA_INVALID},
      {"no separator", Repeat(0x02, 32), CKR_ENCRYPTED_DATA_INVALID},
      {"too short", {0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, CKR_ENCRYPTED_DATA_INVALID},
  };
  for (const auto& c : cases) {
    CBuffer b = Data(c.block);
    EXPECT_EQ(EngineRemovePadding(kPaddingPkcs1, kBlockEncryption, b, nullptr, 0), c.expected) << c.name;
    if (c.expected == CKR_OK) {
      EXPECT_EQ(b.GetByte(b.GetLength() - 1), 'i') << c.name;
    } else {
      EXPECT_EQ(Bytes(b), c.block) << c.name << ": a refused block stays as it was";
    }
  }
  // A separator as the last byte is an empty message.
  std::vector<u8> empty = {0x00, 0x02};
  empty.resize(31, 0x55);
  empty.push_back(0x00);
  CBuffer e = Data(empty);
  EXPECT_EQ(EngineRemovePadding(kPaddingPkcs1, kBlockEncryption, e, nullptr, 0), CKR_OK);
  EXPECT_EQ(e.GetLength(), 0u);
}

TEST(EngineAssymetricPkcs1, SignatureBlockIsOnesThenZero) {
  CBuffer data = Data({1, 2, 3});
  ASSERT_EQ(EngineAddPadding(kPaddingPkcs1, kBlockSignature, data, 16, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(data), Hex("0001 ffffffffffffffffffff 00 010203"));
  ASSERT_EQ(EngineRemovePadding(kPaddingPkcs1, kBlockSignature, data, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(data), Hex("010203"));
  const char* bad[] = {"0101 ffffffff 00 01", "0002 ffffffff 00 01", "0001 ffff fe ff 00 01",
                       "0001 ffffffffff"};
  for (const char* hex : bad) {
    CBuffer b = Data(Hex(hex));
    EXPECT_EQ(EngineRemovePadding(kPaddingPkcs1, kBlockSignature, b, nullptr, 0), CKR_DATA_INVALID) << hex;
  }
}

TEST(EngineAssymetricPkcs1, RawPadsWithZerosInFront) {
  CBuffer data = Data({7, 8});
  ASSERT_EQ(EngineAddPadding(kPaddingRaw, kBlockEncryption, data, 5, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(data), Hex("0000000708"));
  EXPECT_EQ(EngineRemovePadding(kPaddingRaw, kBlockEncryption, data, nullptr, 0), CKR_OK);
  EXPECT_EQ(data.GetLength(), 5u);
  CBuffer tooLong = Data(Repeat(1, 6));
  EXPECT_EQ(EngineAddPadding(kPaddingRaw, kBlockSignature, tooLong, 5, nullptr, 0), CKR_DATA_LEN_RANGE);
}

// ---- OAEP ----

TEST(EngineAssymetricOaep, RoundTripsWithLabelAndMixedHashes) {
  std::vector<u8> label = {'l', 'a', 'b'};
  const EnginePaddingParameters cases[] = {Oaep(CKM_SHA_1, CKG_MGF1_SHA1),
                                           Oaep(CKM_SHA256, CKG_MGF1_SHA1, &label),
                                           Oaep(CKM_SHA512, CKG_MGF1_SHA256, &label)};
  for (const auto& p : cases) {
    const u32 k = 256;
    const u32 most = k - 2 * DigestLength(p.hashAlg) - 2;
    for (u32 length : {0u, 1u, most}) {
      CBuffer data = Data(Repeat(0x5A, length));
      ASSERT_EQ(EngineAddPadding(kPaddingOaep, kBlockEncryption, data, k, &p, 0), CKR_OK) << length;
      ASSERT_EQ(data.GetLength(), k);
      EXPECT_EQ(data.GetByte(0), 0x00);
      ASSERT_EQ(EngineRemovePadding(kPaddingOaep, kBlockEncryption, data, &p, 0), CKR_OK) << length;
      EXPECT_EQ(Bytes(data), Repeat(0x5A, length));
    }
    CBuffer tooLong = Data(Repeat(0x5A, most + 1));
    EXPECT_EQ(EngineAddPadding(kPaddingOaep, kBlockEncryption, tooLong, k, &p, 0),
              CKR_ENCRYPTED_DATA_INVALID);
  }
}

TEST(EngineAssymetricOaep, RefusesEveryTamperedBlockWithOneCode) {
  std::vector<u8> label = {'l'};
  const EnginePaddingParameters p = Oaep(CKM_SHA_1, CKG_MGF1_SHA1, &label);
  CBuffer good = Data({'m', 's', 'g'});
  ASSERT_EQ(OaepEncode(good, 128, &p), CKR_OK);
  const std::vector<u8> block = Bytes(good);
  // Every single byte changed: the first byte, the masked seed, the label
  // hash, the zero run, the 0x01 and the message all take part in the check
  // or change the message.
  u32 refused = 0;
  for (u32 i = 0; i < block.size(); ++i) {
    std::vector<u8> changed = block;
    changed[i] ^= 0x80;
    CBuffer b = Data(changed);
    const CK_RV rv = OaepDecode(b, &p);
    if (rv == CKR_OK) {
      EXPECT_NE(Bytes(b), Hex("6d7367")) << i;
    } else {
      EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID) << i;
      ++refused;
    }
  }
  EXPECT_GE(refused, block.size() - 3);
  // Another label, another hash.
  std::vector<u8> other = {'x'};
  const EnginePaddingParameters wrongLabel = Oaep(CKM_SHA_1, CKG_MGF1_SHA1, &other);
  CBuffer b = Data(block);
  EXPECT_EQ(OaepDecode(b, &wrongLabel), CKR_ENCRYPTED_DATA_INVALID);
  EXPECT_EQ(Bytes(b), block);
  const EnginePaddingParameters noHash = Oaep(0, CKG_MGF1_SHA1);
  EXPECT_EQ(OaepDecode(b, &noHash), CKR_MECHANISM_INVALID);
  const EnginePaddingParameters mac = Oaep(CKM_SHA_1_HMAC, CKG_MGF1_SHA1);
  EXPECT_EQ(OaepDecode(b, &mac), CKR_MECHANISM_INVALID);
  CBuffer shortBlock = Data(Repeat(0, 41));
  EXPECT_EQ(OaepDecode(shortBlock, &p), CKR_ENCRYPTED_DATA_INVALID);
  CBuffer d = Data({1});
  EXPECT_EQ(OaepEncode(d, 40, &p), CKR_MECHANISM_INVALID);  // k not above 2 hLen
  EXPECT_EQ(EngineAddPadding(kPaddingOaep, kBlockEncryption, d, 128, nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(EngineRemovePadding(kPaddingOaep, kBlockEncryption, d, nullptr, 0), CKR_DEVICE_ERROR);
}

// ---- PSS ----

TEST(EngineAssymetricPss, FixedSaltIsDeterministicAndChecked) {
  std::vector<u8> salt = Repeat(0x5A, 20);
  const EnginePaddingParameters p = Pss(CKM_SHA_1, CKG_MGF1_SHA1, &salt);
  const std::vector<u8> mHash = Repeat(0x77, 20);
  CBuffer first = Data(mHash), second = Data(mHash);
  ASSERT_EQ(PssEncode(first, 128, &p, 1024), CKR_OK);
  ASSERT_EQ(PssEncode(second, 128, &p, 1024), CKR_OK);
  EXPECT_EQ(Bytes(first), Bytes(second));
  EXPECT_EQ(first.GetByte(127), 0xBC);
  EXPECT_EQ(first.GetByte(0) & 0x80, 0);
  // With the fixed salt the result is H, which is what the signer hashed.
  CBuffer recovered = Data(Bytes(first));
  ASSERT_EQ(PssDecode(recovered, &p, 1024), CKR_OK);
  const std::vector<u8> encoded = Bytes(first);
  EXPECT_EQ(Bytes(recovered), std::vector<u8>(encoded.begin() + 107, encoded.begin() + 127));
  // Without a fixed salt the salt comes back in front of H.
  const EnginePaddingParameters any = Pss(CKM_SHA_1, CKG_MGF1_SHA1);
  recovered = Data(Bytes(first));
  ASSERT_EQ(PssDecode(recovered, &any, 1024), CKR_OK);
  ASSERT_EQ(recovered.GetLength(), 40u);
  const std::vector<u8> saltAndH = Bytes(recovered);
  EXPECT_EQ(std::vector<u8>(saltAndH.begin(), saltAndH.begin() + 20), salt);
  // Another fixed salt of the same length is refused.
  std::vector<u8> otherSalt = Repeat(0x5B, 20);
  const EnginePaddingParameters other = Pss(CKM_SHA_1, CKG_MGF1_SHA1, &otherSalt);
  recovered = Data(Bytes(first));
  EXPECT_EQ(PssDecode(recovered, &other, 1024), CKR_SIGNATURE_INVALID);
}

TEST(EngineAssymetricPss, RandomSaltsDifferAndBadBlocksAreRefused) {
  const EnginePaddingParameters p = Pss(CKM_SHA256, CKG_MGF1_SHA256);
  CBuffer a = Data(Repeat(1, 32)), b = Data(Repeat(1, 32));
  ASSERT_EQ(PssEncode(a, 128, &p, 1024), CKR_OK);
  ASSERT_EQ(PssEncode(b, 128, &p, 1024), CKR_OK);
  EXPECT_NE(Bytes(a), Bytes(b));
  const std::vector<u8> block = Bytes(a);
  struct Case {
    const char* name;
    u32 position;
    u8 value;
  };
  const Case cases[] = {{"trailer", 127, 0xBD}, {"top bit", 0, static_cast<u8>(block[0] | 0x80)}};
  for (const Case& c : cases) {
    std::vector<u8> changed = block;
    changed[c.position] = c.value;
    CBuffer x = Data(changed);
    EXPECT_EQ(PssDecode(x, &p, 1024), CKR_SIGNATURE_INVALID) << c.name;
  }
  // Too small a block for hash and salt: no data this key signs (a C_Sign
  // code; the parameter is judged at C_SignInit, see PssFitsKey).
  std::vector<u8> salt = Repeat(9, 40);
  const EnginePaddingParameters bigSalt = Pss(CKM_SHA256, CKG_MGF1_SHA256, &salt);
  EXPECT_FALSE(PssFitsKey(64, 512, &bigSalt));
  EXPECT_TRUE(PssFitsKey(128, 1024, &bigSalt));
  CBuffer small = Data(Repeat(1, 32));
  EXPECT_EQ(PssEncode(small, 64, &bigSalt, 512), CKR_DATA_LEN_RANGE);
  CBuffer smallBlock = Data(Repeat(0xBC, 64));
  EXPECT_EQ(PssDecode(smallBlock, &bigSalt, 512), CKR_ENCRYPTED_DATA_INVALID);
}

// PKCS#11's form: the salt is of the given length, also none, and a block
// verifies only with a salt of that length.
TEST(EngineAssymetricPss, AGivenSaltLengthIsTheSaltsLength) {
  for (u32 length : {0u, 10u, 94u}) {
    SCOPED_TRACE(length);
    EnginePaddingParameters p = Pss(CKM_SHA256, CKG_MGF1_SHA256);
    p.saltGiven = 1;
    p.saltLength = length;
    CBuffer block = Data(Repeat(7, 32));
    ASSERT_EQ(PssEncode(block, 128, &p, 1024), CKR_OK);
    CBuffer recovered = Data(Bytes(block));
    ASSERT_EQ(PssDecode(recovered, &p, 1024), CKR_OK);
    EXPECT_EQ(recovered.GetLength(), length + 32) << "the salt, then H";
    EnginePaddingParameters other = p;
    other.saltLength = length == 0 ? 32 : length - 1;
    recovered = Data(Bytes(block));
    EXPECT_EQ(PssDecode(recovered, &other, 1024), CKR_SIGNATURE_INVALID);
  }
  EnginePaddingParameters tooLong = Pss(CKM_SHA256, CKG_MGF1_SHA256);
  tooLong.saltGiven = 1;
  tooLong.saltLength = 95;  // 32 + 95 + 2 > 128
  EXPECT_FALSE(PssFitsKey(128, 1024, &tooLong));
}

TEST(EngineAssymetricPss, ModulusOfEightBitsAndOneEncodesBehindAZeroByte) {
  // 1025-bit key: 129-byte blocks, the encoded message is 128 bytes.
  std::vector<u8> salt = Repeat(0x21, 20);
  const EnginePaddingParameters p = Pss(CKM_SHA_1, CKG_MGF1_SHA1, &salt);
  CBuffer odd = Data(Repeat(3, 20));
  ASSERT_EQ(PssEncode(odd, 129, &p, 1025), CKR_OK);
  ASSERT_EQ(odd.GetLength(), 129u);
  EXPECT_EQ(odd.GetByte(0), 0x00);
  // The 128 bytes behind it are what a 1024-bit key's block would be, but
  // with all eight bits of the first byte in use.
  CBuffer even = Data(Repeat(3, 20));
  ASSERT_EQ(PssEncode(even, 128, &p, 1024), CKR_OK);
  const std::vector<u8> o = Bytes(odd), e = Bytes(even);
  EXPECT_TRUE(std::equal(o.begin() + 2, o.end(), e.begin() + 1));
  CBuffer back = Data(o);
  EXPECT_EQ(PssDecode(back, &p, 1025), CKR_OK);
  std::vector<u8> lead = o;
  lead[0] = 1;
  CBuffer bad = Data(lead);
  EXPECT_EQ(PssDecode(bad, &p, 1025), CKR_SIGNATURE_INVALID);
}

// ---- the engine flows ----

// One 1024-bit key for the suite: making keys is slow.
const RsaParts& Key1024() {
  static const RsaParts parts = GenerateRsaParts(1024);
  return parts;
}

class EngineAssymetricTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_FALSE(Key1024().n.empty());
    TraceLines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    publicKey_ = session_.Add(RsaPublicKey(Key1024()));
    privateKey_ = session_.Add(RsaPrivateKey(Key1024()));
  }
  void TearDown() override { TraceSetCallback(savedCallback_); }

  static bool Logged(const std::string& text) { return TraceLines::Count(text) > 0; }

  CK_RV Start(CEngineRsa& engine, u32 operation, CK_OBJECT_HANDLE key, const void* parameter = nullptr,
              u32 length = 0) {
    CK_MECHANISM m = Mechanism(engine.GetMechanism(), parameter, length);
    return engine.Init(operation, &m, key);
  }

  TestToken token_;
  TestSession session_{&token_};
  CK_OBJECT_HANDLE publicKey_ = 0;
  CK_OBJECT_HANDLE privateKey_ = 0;

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

TEST_F(EngineAssymetricTest, ParametersAreCheckedAtInit) {
  const std::vector<u8> noLabel;
  const std::vector<u8> label = {'a'};
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    u32 padding;
    std::vector<u8> parameter;
    CK_RV expected;
    const char* log;
  } cases[] = {
      {"oaep short", CKM_RSA_X_509, kPaddingOaep, std::vector<u8>(23, 0), CKR_MECHANISM_PARAM_INVALID,
       "EngineAssymetric - Bad size of parameter (got 23 and expected 24 bytes)"},
      {"oaep md5", CKM_RSA_X_509, kPaddingOaep, OaepParameter(CKM_MD5, CKG_MGF1_SHA1, noLabel),
       CKR_MECHANISM_PARAM_INVALID, "EngineAssymetric - Unsupported hash algorithm"},
      {"oaep mgf 6", CKM_RSA_X_509, kPaddingOaep, OaepParameter(CKM_SHA256, 6, noLabel),
       CKR_MECHANISM_PARAM_INVALID, "EngineAssymetric - Unsupported mgf algorithm 0x00000006"},
      {"oaep good", CKM_RSA_X_509, kPaddingOaep, OaepParameter(CKM_SHA256, CKG_MGF1_SHA1, label), CKR_OK,
       "(source 1 bytes)"},
      {"oaep none", CKM_RSA_X_509, kPaddingOaep, {}, CKR_OK, "(source 0 bytes)"},
      {"pss short", CKM_RSA_X_509, kPaddingPss, std::vector<u8>(11, 0), CKR_MECHANISM_PARAM_INVALID,
       "EngineAssymetric - Bad size of parameter (got 11 and expected at least 12 bytes)"},
      {"pss mismatch", CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA_1, CKG_MGF1_SHA1, 20),
       CKR_MECHANISM_PARAM_INVALID, "EngineAssymetric - Hash algorithm mismatch"},
      {"pss md5", CKM_RSA_X_509, kPaddingPss, PssParameter(CKM_MD5, CKG_MGF1_SHA1, 0),
       CKR_MECHANISM_PARAM_INVALID, "EngineAssymetric - Unsupported hash algorithm"},
      {"pss mgf 0", CKM_RSA_X_509, kPaddingPss, PssParameter(CKM_SHA256, 0, 0), CKR_MECHANISM_PARAM_INVALID,
       "EngineAssymetric - Unsupported mgf algorithm"},
      {"pss salt cut", CKM_RSA_X_509, kPaddingPss, PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32), CKR_OK,
       "(salt 0 bytes)"},
      {"pss salt given", CKM_SHA256_RSA_PKCS_PSS, kPaddingPss,
       PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32, Repeat(1, 20)), CKR_OK, "(salt 20 bytes)"},
      {"pkcs with parameter",
       CKM_RSA_PKCS,
       kPaddingPkcs1,
       {1, 2},
       CKR_MECHANISM_PARAM_INVALID,
       "EngineAssymetric - No parameters for mechanism"},
  };
  for (const auto& c : cases) {
    TraceLines::Clear();
    CEngineRsa engine(&session_, c.mechanism, c.padding);
    EXPECT_EQ(Start(engine, kEngineSign, privateKey_, c.parameter.empty() ? nullptr : c.parameter.data(),
                    static_cast<u32>(c.parameter.size())),
              c.expected)
        << c.name;
    EXPECT_TRUE(Logged(c.log)) << c.name << "\n" << TraceLines::Dump();
  }
}

TEST_F(EngineAssymetricTest, InitRefusesOperationsAndMissingKeys) {
  CEngineRsa engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  EXPECT_EQ(Start(engine, kEngineDigest, 0), CKR_MECHANISM_INVALID);
  EXPECT_TRUE(Logged("EngineAssymetric - Invalid operation for mechanism"));
  CEngineRsa second(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  EXPECT_EQ(Start(second, kEngineSign, 0), CKR_KEY_HANDLE_INVALID);
  EXPECT_TRUE(Logged("EngineAssymetric - Key object not specified"));
  // A key whose class does not allow the operation.
  const CK_OBJECT_HANDLE signingPublic = session_.Add(With(RsaPublicKey(Key1024()), Bool(CKA_SIGN, true)));
  CEngineRsa third(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  EXPECT_EQ(Start(third, kEngineSign, signingPublic), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(EngineAssymetricTest, KeyUsabilityFollowsClassAndType) {
  CEngineRsa engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  const CK_OBJECT_HANDLE secret = session_.Add(SecretKey(CKK_AES, Repeat(1, 16)));
  const struct {
    u32 operation;
    CK_OBJECT_HANDLE key;
    CK_KEY_TYPE type;
    bool expected;
  } cases[] = {
      {kEngineSign, publicKey_, CKK_RSA, false},      {kEngineDeriveKey, privateKey_, CKK_RSA, true},
      {kEngineSign, privateKey_, CKK_RSA, true},      {kEngineSign, privateKey_, CKK_EC, false},
      {kEngineVerify, publicKey_, CKK_RSA, true},     {kEngineWrapKey, publicKey_, CKK_RSA, true},
      {kEngineUnwrapKey, privateKey_, CKK_RSA, true}, {kEngineEncrypt, privateKey_, CKK_RSA, false},
      {kEngineEncrypt, secret, CKK_AES, false},       {kEngineSign, 0x77, CKK_RSA, false},
  };
  for (const auto& c : cases) {
    engine.SetOperation(c.operation, nullptr, 0, nullptr, 0);
    EXPECT_EQ(engine.IsKeyUsable(c.key, c.type), c.expected) << c.operation << " " << c.key;
  }
}

TEST_F(EngineAssymetricTest, CounterpartKeyIsFoundByIdAndClass) {
  const CK_OBJECT_HANDLE privateWithId = session_.Add(With(RsaPrivateKey(Key1024()), Bytes(CKA_ID, {1, 2})));
  const CK_OBJECT_HANDLE publicWithId = session_.Add(With(RsaPublicKey(Key1024()), Bytes(CKA_ID, {1, 2})));
  const CK_OBJECT_HANDLE lonely = session_.Add(With(RsaPrivateKey(Key1024()), Bytes(CKA_ID, {9})));
  CEngineRsa engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  CK_OBJECT_HANDLE found = 0;
  ASSERT_EQ(engine.FindCounterpartKey(privateWithId, &found), CKR_OK);
  EXPECT_EQ(found, publicWithId);
  ASSERT_EQ(engine.FindCounterpartKey(publicWithId, &found), CKR_OK);
  EXPECT_EQ(found, privateWithId);
  EXPECT_EQ(engine.FindCounterpartKey(lonely, &found), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(Logged("EngineAssymetric - Failed to find corresponding key from CKA_ID"));
  EXPECT_NE(engine.FindCounterpartKey(0x999, &found), CKR_OK);
  EXPECT_TRUE(Logged("EngineAssymetric - Failed to get CKA_ID from key"));
}

TEST_F(EngineAssymetricTest, ShortOutputsKeepTheOperationAndTheInput) {
  CEngineRsa encryptor(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(encryptor, kEngineEncrypt, publicKey_), CKR_OK);
  CBuffer data = Data({'s', 'e', 'c', 'r', 'e', 't'});
  CBuffer encrypted = Room(127);
  ASSERT_EQ(encryptor.Encrypt(data, encrypted), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(encrypted.GetLength(), 128u);
  ASSERT_EQ(encryptor.Encrypt(data, encrypted), CKR_OK);
  EXPECT_EQ(encryptor.GetOperation(), static_cast<u32>(kEngineIdle));

  CEngineRsa decryptor(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(decryptor, kEngineDecrypt, privateKey_), CKR_OK);
  CBuffer plain = Room(5);
  ASSERT_EQ(decryptor.Decrypt(encrypted, plain), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(plain.GetLength(), 6u);
  EXPECT_EQ(decryptor.GetOperation(), static_cast<u32>(kEngineDecrypt));
  // The repeated call sees the same encrypted data.
  ASSERT_EQ(decryptor.Decrypt(encrypted, plain), CKR_OK);
  EXPECT_EQ(Bytes(plain), Hex("736563726574"));
  EXPECT_EQ(decryptor.Decrypt(encrypted, plain), CKR_OPERATION_NOT_INITIALIZED);

  CEngineRsa signer(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(signer, kEngineSignRecover, privateKey_), CKR_OK);
  CBuffer message = Data({1, 2, 3});
  CBuffer signature = Room(0);
  ASSERT_EQ(signer.SignRecover(message, signature), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(signer.GetOperation(), static_cast<u32>(kEngineSignRecover));
  ASSERT_EQ(signer.SignRecover(message, signature), CKR_OK);

  CEngineRsa recoverer(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(recoverer, kEngineVerifyRecover, publicKey_), CKR_OK);
  CBuffer recovered = Room(2);
  ASSERT_EQ(recoverer.VerifyRecover(signature, recovered), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(recovered.GetLength(), 3u);
  ASSERT_EQ(recoverer.VerifyRecover(signature, recovered), CKR_OK);
  EXPECT_EQ(Bytes(recovered), Hex("010203"));
}

TEST_F(EngineAssymetricTest, WrongLengthsAndWrongStatesAreRefused) {
  CEngineRsa decryptor(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(decryptor, kEngineDecrypt, privateKey_), CKR_OK);
  CBuffer shortInput = Data(Repeat(1, 127)), out = Room(128);
  EXPECT_EQ(decryptor.Decrypt(shortInput, out), CKR_ENCRYPTED_DATA_LEN_RANGE);

  CEngineRsa recoverer(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(recoverer, kEngineVerifyRecover, publicKey_), CKR_OK);
  CBuffer shortSignature = Data(Repeat(1, 127));
  EXPECT_EQ(recoverer.VerifyRecover(shortSignature, out), CKR_SIGNATURE_LEN_RANGE);

  CEngineRsa verifier(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(verifier, kEngineVerify, publicKey_), CKR_OK);
  CBuffer data = Data({1});
  EXPECT_EQ(verifier.Sign(data, out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(verifier.Encrypt(data, out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(verifier.VerifyRecover(data, out), CKR_OPERATION_NOT_INITIALIZED);
  // A signature block that is no PKCS#1 signature block.
  CBuffer garbage = Data(Repeat(0x01, 128));
  EXPECT_EQ(verifier.Verify(garbage, data), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(verifier.GetOperation(), static_cast<u32>(kEngineIdle));
}

TEST_F(EngineAssymetricTest, BadDecryptionPaddingsAllLookAlike) {
  // Blocks encrypted with the raw public step: only the good one decrypts.
  auto encryptRaw = [this](const std::vector<u8>& block) {
    CEngineRsa raw(&session_, CKM_RSA_X_509, kPaddingRaw);
    EXPECT_EQ(Start(raw, kEngineEncrypt, publicKey_), CKR_OK);
    CBuffer in = Data(block), out = Room(128);
    EXPECT_EQ(raw.Encrypt(in, out), CKR_OK);
    return Bytes(out);
  };
  auto block = [](u8 type, u32 padLength) {
    std::vector<u8> b = {0x00, type};
    b.resize(2 + padLength, 0x42);
    if (b.size() < 128) b.push_back(0x00);
    b.resize(128, 0x61);
    return b;
  };
  const struct {
    const char* name;
    std::vector<u8> block;
    CK_RV expected;
  } cases[] = {
      {"good", block(0x02, 8), CKR_OK},
      {"short padding string", block(0x02, 7), CKR_ENCRYPTED_DATA_INVALID},
      {"signature block", block(0x01, 8), CKR_ENCRYPTED_DATA_INVALID},
      {"no separator", block(0x02, 126), CKR_ENCRYPTED_DATA_INVALID},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.block.size(), 128u) << c.name;
    CBuffer encrypted = Data(encryptRaw(c.block));
    CEngineRsa decryptor(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
    ASSERT_EQ(Start(decryptor, kEngineDecrypt, privateKey_), CKR_OK);
    CBuffer plain = Room(128);
    EXPECT_EQ(decryptor.Decrypt(encrypted, plain), c.expected) << c.name;
    if (c.expected == CKR_OK) {
      EXPECT_EQ(Bytes(plain), Repeat(0x61, 128 - 11));
    }
  }
  // OAEP refuses a v1.5 block with the same code.
  CBuffer encrypted = Data(encryptRaw(block(0x02, 8)));
  CEngineRsa oaep(&session_, CKM_RSA_X_509, kPaddingOaep);
  ASSERT_EQ(Start(oaep, kEngineDecrypt, privateKey_), CKR_OK);
  CBuffer plain = Room(128);
  EXPECT_EQ(oaep.Decrypt(encrypted, plain), CKR_ENCRYPTED_DATA_INVALID);
}

TEST_F(EngineAssymetricTest, WrapsOnlyExtractableSecretKeysThatFit) {
  const CK_OBJECT_HANDLE aes = session_.Add(SecretKey(CKK_AES, Repeat(0xA5, 32)));
  const CK_OBJECT_HANDLE locked = session_.Add(SecretKey(CKK_AES, Repeat(0xA5, 32), false));
  const CK_OBJECT_HANDLE big = session_.Add(SecretKey(CKK_GENERIC_SECRET, Repeat(0x11, 118)));
  const CK_OBJECT_HANDLE huge = session_.Add(SecretKey(CKK_GENERIC_SECRET, Repeat(0x11, 300)));
  const struct {
    const char* name;
    CK_OBJECT_HANDLE key;
    CK_RV expected;
  } cases[] = {
      {"private key", privateKey_, CKR_KEY_NOT_WRAPPABLE},
      {"not extractable", locked, CKR_KEY_NOT_WRAPPABLE},
      {"too big", big, CKR_KEY_SIZE_RANGE},
      {"bigger than the output", huge, CKR_KEY_SIZE_RANGE},
      {"aes", aes, CKR_OK},
  };
  std::vector<u8> wrapped;
  for (const auto& c : cases) {
    CEngineRsa engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
    ASSERT_EQ(Start(engine, kEngineWrapKey, publicKey_), CKR_OK) << c.name;
    CBuffer output = Room(128);
    EXPECT_EQ(engine.WrapKey(c.key, output), c.expected) << c.name;
    if (c.expected == CKR_OK) wrapped = Bytes(output);
  }
  ASSERT_EQ(wrapped.size(), 128u);
  CEngineRsa unwrapper(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(unwrapper, kEngineUnwrapKey, privateKey_), CKR_OK);
  auto templ = MakeSet({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES)});
  CBuffer in = Data(wrapped);
  CK_OBJECT_HANDLE unwrapped = 0;
  ASSERT_EQ(unwrapper.UnwrapKey(in, *templ, &unwrapped), CKR_OK);
  ASSERT_NE(session_.Object(unwrapped), nullptr);
  EXPECT_TRUE(session_.Object(unwrapped)->EqualsValue(CKA_VALUE, Repeat(0xA5, 32).data(), 32));
}

TEST_F(EngineAssymetricTest, UnwrapTakesTheKeyLengthItCanTrust) {
  // Wrap blocks of chosen content: v1.5 through the engine, raw through the raw engine.
  auto wrap = [this](u32 padding, const std::vector<u8>& value) {
    CEngineRsa engine(&session_, padding == kPaddingRaw ? CKM_RSA_X_509 : CKM_RSA_PKCS, padding);
    EXPECT_EQ(Start(engine, kEngineEncrypt, publicKey_), CKR_OK);
    CBuffer in = Data(value), out = Room(128);
    EXPECT_EQ(engine.Encrypt(in, out), CKR_OK);
    return Bytes(out);
  };
  const struct {
    const char* name;
    u32 padding;
    std::vector<u8> value;
    std::vector<Attr> templ;
    CK_RV expected;
    std::vector<u8> key;
  } cases[] = {
      {"des", kPaddingPkcs1, Repeat(0x13, 8), {Ulong(CKA_KEY_TYPE, CKK_DES)}, CKR_OK, Repeat(0x13, 8)},
      {"des3", kPaddingPkcs1, Repeat(0x15, 24), {Ulong(CKA_KEY_TYPE, CKK_DES3)}, CKR_OK, Repeat(0x15, 24)},
      {"des from 16 bytes",
       kPaddingPkcs1,
       Repeat(0x13, 16),
       {Ulong(CKA_KEY_TYPE, CKK_DES)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"des3 from 32 bytes",
       kPaddingPkcs1,
       Repeat(0x15, 32),
       {Ulong(CKA_KEY_TYPE, CKK_DES3)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"des3 from 16 bytes",
       kPaddingPkcs1,
       Repeat(0x15, 16),
       {Ulong(CKA_KEY_TYPE, CKK_DES3)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"generic",
       kPaddingPkcs1,
       Repeat(0x10, 20),
       {Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)},
       CKR_OK,
       Repeat(0x10, 20)},
      {"raw des", kPaddingRaw, Repeat(0x13, 8), {Ulong(CKA_KEY_TYPE, CKK_DES)}, CKR_OK, Repeat(0x13, 8)},
      {"raw des with bytes in front",
       kPaddingRaw,
       Repeat(0x13, 9),
       {Ulong(CKA_KEY_TYPE, CKK_DES)},
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"raw with length",
       kPaddingRaw,
       Repeat(0x10, 16),
       {Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET), Ulong(CKA_VALUE_LEN, 16)},
       CKR_OK,
       Repeat(0x10, 16)},
      {"raw without length",
       kPaddingRaw,
       Repeat(0x10, 16),
       {Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)},
       CKR_TEMPLATE_INCOMPLETE,
       {}},
  };
  for (const auto& c : cases) {
    CBuffer wrapped = Data(wrap(c.padding, c.value));
    CEngineRsa engine(&session_, c.padding == kPaddingRaw ? CKM_RSA_X_509 : CKM_RSA_PKCS, c.padding);
    ASSERT_EQ(Start(engine, kEngineUnwrapKey, privateKey_), CKR_OK) << c.name;
    std::vector<Attr> list = c.templ;
    list.push_back(Ulong(CKA_CLASS, CKO_SECRET_KEY));
    auto templ = MakeSet(list);
    CK_OBJECT_HANDLE key = 0;
    const size_t before = session_.created.size();
    EXPECT_EQ(engine.UnwrapKey(wrapped, *templ, &key), c.expected) << c.name;
    if (c.expected == CKR_OK) {
      ASSERT_NE(session_.Object(key), nullptr) << c.name;
      EXPECT_TRUE(session_.Object(key)->EqualsValue(CKA_VALUE, c.key.data(), static_cast<u32>(c.key.size())))
          << c.name;
    } else {
      EXPECT_EQ(session_.created.size(), before) << c.name << ": nothing is created";
    }
  }
}

// ---- certificates ----

using derwriter::Tlv;

// A certificate skeleton with the key-usage bits (none: no extension).
std::vector<u8> Certificate(int usage, bool critical = true) {
  const std::vector<u8> algorithm = Tlv(0x30, Cat({Tlv(0x06, Hex("2a864886f70d01010b")), Tlv(0x05, {})}));
  const std::vector<u8> name =
      Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({Tlv(0x06, Hex("550403")), Tlv(0x0C, {'x'})}))));
  const std::vector<u8> validity =
      Tlv(0x30,
          Cat({Tlv(0x17, Hex("3230303130313030303030305a")), Tlv(0x17, Hex("3330303130313030303030305a"))}));
  const std::vector<u8> key = Tlv(0x30, Cat({algorithm, Tlv(0x03, Hex("00 3003020101"))}));
  std::vector<u8> tbs =
      Cat({Tlv(0xA0, Tlv(0x02, {2})), Tlv(0x02, {5}), algorithm, name, validity, name, key});
  if (usage >= 0) {
    const std::vector<u8> basic = Tlv(0x30, Cat({Tlv(0x06, Hex("551d13")), Tlv(0x04, Tlv(0x30, {}))}));
    const std::vector<u8> keyUsage =
        Tlv(0x30, Cat({Tlv(0x06, Hex("551d0f")), critical ? Tlv(0x01, {0xFF}) : std::vector<u8>{},
                       Tlv(0x04, Tlv(0x03, {0x01, static_cast<u8>(usage)}))}));
    tbs = Cat({tbs, Tlv(0xA3, Tlv(0x30, Cat({basic, keyUsage})))});
  }
  return Tlv(0x30, Cat({Tlv(0x30, tbs), algorithm, Tlv(0x03, Hex("00 0102"))}));
}

TEST_F(EngineAssymetricTest, KeyUsageIsTheUnionOverTheKeysCertificates) {
  const std::vector<u8> id = {0xC1, 0xD2};
  const CK_OBJECT_HANDLE key =
      session_.Add(With(With(RsaPrivateKey(Key1024()), Bool(CKA_TOKEN, true)), Bytes(CKA_ID, id)));
  auto certificate = [](const std::vector<u8>& der, std::vector<u8> certificateId) {
    return std::vector<Attr>{Ulong(CKA_CLASS, CKO_CERTIFICATE), Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
                             Bool(CKA_TOKEN, true), Bytes(CKA_ID, std::move(certificateId)),
                             Bytes(CKA_VALUE, der)};
  };
  CEngineRsa engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(engine, kEngineSign, key), CKR_OK);
  EXPECT_EQ(engine.GetCertificateKeyUsage(), 0u);  // no certificate yet

  token_.Add(certificate(Certificate(0x80), id));         // digitalSignature
  token_.Add(certificate(Certificate(0x20, false), id));  // keyEncipherment, not critical
  token_.Add(certificate(Certificate(-1), id));           // no key usage
  token_.Add(certificate(Certificate(0x04), {0x01}));     // another key's
  token_.Add(certificate(Repeat(0x30, 7), id));           // not DER at all
  EXPECT_EQ(engine.GetCertificateKeyUsage(), 0xA0u);

  CEngineRsa noKey(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  EXPECT_EQ(noKey.GetCertificateKeyUsage(), 0u);
}

TEST_F(EngineAssymetricTest, TruncatedCertificatesGiveNoKeyUsage) {
  const std::vector<u8> id = {0x42};
  const CK_OBJECT_HANDLE key =
      session_.Add(With(With(RsaPrivateKey(Key1024()), Bool(CKA_TOKEN, true)), Bytes(CKA_ID, id)));
  const std::vector<u8> der = Certificate(0x80);
  const CK_OBJECT_HANDLE certificate =
      token_.Add({Ulong(CKA_CLASS, CKO_CERTIFICATE), Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
                  Bool(CKA_TOKEN, true), Bytes(CKA_ID, id), Bytes(CKA_VALUE, der)});
  CEngineRsa engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1);
  ASSERT_EQ(Start(engine, kEngineSign, key), CKR_OK);
  ASSERT_EQ(engine.GetCertificateKeyUsage(), 0x80u);
  for (size_t n = 1; n < der.size(); ++n) {
    ASSERT_EQ(token_.Object(certificate)->SetValue(CKA_VALUE, der.data(), static_cast<u32>(n)), CKR_OK);
    EXPECT_EQ(engine.GetCertificateKeyUsage(), 0u) << n;
  }
}

}  // namespace

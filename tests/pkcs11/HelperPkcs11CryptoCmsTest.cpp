// The CMS algorithm tables and the readers and writers of their parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "system/OsTestRoot.h"

namespace {

using testbytes::Bytes;
using testbytes::Hex;

Bytes operator+(Bytes a, const Bytes& b) { return testbytes::Cat(std::move(a), b); }

u32 U32At(const std::vector<u8>& block, u32 at) {
  u32 value = 0;
  std::memcpy(&value, block.data() + at, 4);
  return value;
}

// An AlgorithmIdentifier of the dotted OID (short form only) and parameters.
Bytes Algorithm(const char* oidHex, const Bytes& parameters) {
  Bytes oid = Hex(oidHex);
  Bytes content = {0x06, static_cast<u8>(oid.size())};
  content.insert(content.end(), oid.begin(), oid.end());
  content.insert(content.end(), parameters.begin(), parameters.end());
  Bytes out = {0x30, static_cast<u8>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

constexpr char kAes192Cbc[] = "608648016503040116";
constexpr char kRc2Cbc[] = "2a864886f70d0302";
constexpr char kRc4[] = "2a864886f70d0304";
constexpr char kDes3Cbc[] = "2a864886f70d0307";
constexpr char kAes256Wrap[] = "60864801650304012d";
constexpr char kStdDhSha256[] = "2b8104010b01";

TEST(HelperPkcs11Cms, ContentCiphersByNameAndOid) {
  struct Case {
    const char* name;
    const char* oid;
    CK_KEY_TYPE keyType;
    CK_MECHANISM_TYPE mechanism;
    u32 keyLength;
    u32 ivLength;
    const char* wrap;
    const char* transport;
  };
  const Case cases[] = {
      {"des-cbc", "1.3.14.3.2.7", 0x13, 0x125, 8, 8, nullptr, "1.2.840.113549.1.1.1"},
      {"des3-cbc", "1.2.840.113549.3.7", 0x15, 0x136, 24, 8, "1.2.840.113549.1.9.16.3.6",
       "1.2.840.113549.1.1.1"},
      {"rc2-128-cbc", "1.2.840.113549.3.2", 0x11, 0x105, 16, 8, nullptr, "1.2.840.113549.1.1.1"},
      {"rc4-128-cbc", "1.2.840.113549.3.4", 0x12, 0x111, 16, 0, nullptr, "1.2.840.113549.1.1.1"},
      {"aes-128-cbc", "2.16.840.1.101.3.4.1.2", 0x1F, 0x1085, 16, 16, "2.16.840.1.101.3.4.1.5",
       "1.2.840.113549.1.1.7"},
      {"aes-192-cbc", "2.16.840.1.101.3.4.1.22", 0x1F, 0x1085, 24, 16, "2.16.840.1.101.3.4.1.25",
       "1.2.840.113549.1.1.7"},
      {"aes-256-cbc", "2.16.840.1.101.3.4.1.42", 0x1F, 0x1085, 32, 16, "2.16.840.1.101.3.4.1.45",
       "1.2.840.113549.1.1.7"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(HelperPkcs11GetCipherOid(c.name), c.oid) << c.name;
    const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByOid(c.oid);
    ASSERT_NE(cipher, nullptr) << c.name;
    EXPECT_EQ(cipher->keyType, c.keyType) << c.name;
    EXPECT_EQ(cipher->mechanism, c.mechanism) << c.name;
    EXPECT_EQ(cipher->keyLength, c.keyLength) << c.name;
    EXPECT_EQ(cipher->ivLength, c.ivLength) << c.name;
    EXPECT_STREQ(HelperPkcs11GetKeyWrapOid(c.oid), c.wrap) << c.name;
    EXPECT_STREQ(HelperPkcs11GetKeyTransportOid(c.oid), c.transport) << c.name;
    // Every cipher of the table is in the first key-agreement band.
    EXPECT_STREQ(HelperPkcs11GetKeyAgreementOid(c.oid), "1.3.132.1.11.1") << c.name;
  }
  EXPECT_EQ(HelperPkcs11GetCipherOid("aes-512-cbc"), nullptr);
  EXPECT_EQ(HelperPkcs11FindCipherByOid("1.2.3"), nullptr);
  EXPECT_STREQ(HelperPkcs11GetKeyAgreementOid("1.2.3"), "1.3.132.1.11.1");
}

TEST(HelperPkcs11Cms, Aes192WrapsWith192BitsInTheSharedInfo) {
  const char* wrap = HelperPkcs11GetKeyWrapOid(HelperPkcs11GetCipherOid("aes-192-cbc"));
  ASSERT_STREQ(wrap, "2.16.840.1.101.3.4.1.25");
  const Pkcs11KeyWrap* row = HelperPkcs11FindKeyWrap(wrap);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->unwrapMechanism, CKM_AES_KEY_WRAP);
  EXPECT_EQ(row->kekKeyType, CKK_AES);
  EXPECT_EQ(row->kekLength, 24u);
  u8 info[64];
  u32 length = sizeof info;
  ASSERT_EQ(HelperPkcs11BuildSharedInfo(wrap, info, &length), CKR_OK);
  // SEQUENCE { SEQUENCE { id-aes192-wrap, NULL }, [2] { OCTET STRING 000000C0 } }
  EXPECT_EQ(Bytes(info, info + length), Hex("3017 300d 0609 608648016503040119 0500 a206 0404 000000c0"));

  u32 small = 4;
  EXPECT_EQ(HelperPkcs11BuildSharedInfo(wrap, info, &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, length);
  EXPECT_EQ(HelperPkcs11BuildSharedInfo("2.16.840.1.101.3.4.1.2", info, &length), CKR_FUNCTION_FAILED);
}

TEST(HelperPkcs11Cms, ContentCipherParametersFromTheIdentifier) {
  const Bytes iv8 = Hex("0102030405060708");
  const Bytes iv16 = Hex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    const char* what;
    Bytes algorithm;
    CK_RV rv;
    CK_MECHANISM_TYPE mechanism;
    Bytes parameter;
  };
  const Case cases[] = {
      {"3DES IV", Algorithm(kDes3Cbc, Hex("0408") + iv8), CKR_OK, CKM_DES3_CBC_PAD, iv8},
      {"3DES without parameters: zero IV", Algorithm(kDes3Cbc, {}), CKR_OK, CKM_DES3_CBC_PAD, Bytes(8, 0)},
      {"AES-192 IV", Algorithm(kAes192Cbc, Hex("0410") + iv16), CKR_OK, CKM_AES_CBC_PAD, iv16},
      {"AES with NULL: zero IV", Algorithm(kAes192Cbc, Hex("0500")), CKR_OK, CKM_AES_CBC_PAD, Bytes(16, 0)},
      {"AES IV of 8 bytes", Algorithm(kAes192Cbc, Hex("0408") + iv8), CKR_ATTRIBUTE_VALUE_INVALID, 0, {}},
      {"AES IV not an OCTET STRING",
       Algorithm(kAes192Cbc, Hex("0210") + iv16),
       CKR_ATTRIBUTE_VALUE_INVALID,
       0,
       {}},
      // RC2-CBC-Parameter { version 58, iv }: the IV is the last 8 bytes,
      // the effective bits stay 0.
      {"RC2 parameters", Algorithm(kRc2Cbc, Hex("300d 02013a 0408") + iv8), CKR_OK, CKM_RC2_CBC_PAD,
       Hex("00000000") + iv8},
      {"RC2 without parameters", Algorithm(kRc2Cbc, {}), CKR_OK, CKM_RC2_CBC_PAD, {}},
      {"RC2 parameters too short", Algorithm(kRc2Cbc, Hex("0403010203")), CKR_ATTRIBUTE_VALUE_INVALID, 0, {}},
      {"RC4 with NULL", Algorithm(kRc4, Hex("0500")), CKR_OK, CKM_RC4, {}},
      {"RC4 with an IV", Algorithm(kRc4, Hex("0408") + iv8), CKR_ATTRIBUTE_VALUE_INVALID, 0, {}},
      {"unknown cipher", Algorithm("2a03", {}), CKR_FUNCTION_FAILED, 0, {}},
      {"not DER", Hex("3005 0603"), CKR_FUNCTION_FAILED, 0, {}},
  };
  for (const Case& c : cases) {
    Pkcs11CmsMechanism mechanism;
    const Pkcs11ContentCipher* cipher = nullptr;
    EXPECT_EQ(HelperPkcs11MapContentCipher(c.algorithm.data(), static_cast<u32>(c.algorithm.size()),
                                           &mechanism, &cipher),
              c.rv)
        << c.what;
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(mechanism.type, c.mechanism) << c.what;
    EXPECT_EQ(mechanism.parameter, c.parameter) << c.what;
    ASSERT_NE(cipher, nullptr) << c.what;
    const CK_MECHANISM get = mechanism.Get();
    EXPECT_EQ(get.ulParameterLen, c.parameter.size()) << c.what;
  }
}

class HelperPkcs11CmsTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(saved_); }
  OsTestRoot root_;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(HelperPkcs11CmsTrace, AGivenIvMustFitTheCipher) {
  const Bytes iv8(8, 0x11), iv16(16, 0x22);
  struct Case {
    const char* oid;
    const Bytes* iv;
    CK_RV rv;
  };
  const Case cases[] = {
      {"1.2.840.113549.3.4", &iv8, CKR_ATTRIBUTE_VALUE_INVALID},  // RC4 takes none
      {"1.2.840.113549.3.4", nullptr, CKR_OK},
      {"2.16.840.1.101.3.4.1.2", &iv8, CKR_ATTRIBUTE_VALUE_INVALID},
      {"2.16.840.1.101.3.4.1.2", &iv16, CKR_OK},
      {"1.2.840.113549.3.7", &iv16, CKR_ATTRIBUTE_VALUE_INVALID},
      {"1.2.840.113549.3.7", &iv8, CKR_OK},
      {"1.2.840.113549.3.2", &iv8, CKR_OK},
      {"1.2.3.4", nullptr, CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    TraceLines::Clear();
    Pkcs11CmsMechanism mechanism;
    const u8* iv = c.iv ? c.iv->data() : nullptr;
    const u32 ivLength = c.iv ? static_cast<u32>(c.iv->size()) : 0;
    EXPECT_EQ(HelperPkcs11GetCipherMechanism(c.oid, iv, ivLength, &mechanism, nullptr), c.rv) << c.oid;
    EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Bad iv parameter"),
              c.rv == CKR_ATTRIBUTE_VALUE_INVALID ? 1u : 0u)
        << c.oid;
  }
  // Without a given IV each call draws a fresh one.
  Pkcs11CmsMechanism first, second;
  ASSERT_EQ(HelperPkcs11GetCipherMechanism("2.16.840.1.101.3.4.1.42", nullptr, 0, &first, nullptr), CKR_OK);
  ASSERT_EQ(HelperPkcs11GetCipherMechanism("2.16.840.1.101.3.4.1.42", nullptr, 0, &second, nullptr), CKR_OK);
  EXPECT_EQ(first.parameter.size(), 16u);
  EXPECT_NE(first.parameter, second.parameter);
}

TEST(HelperPkcs11Cms, KeyAgreementSchemes) {
  struct Case {
    const char* oid;
    CK_MECHANISM_TYPE derive;
    CK_MECHANISM_TYPE hash;
  };
  const Case cases[] = {
      {"1.3.133.16.840.63.0.2", 0x1050, 0x220},  {"1.3.132.1.11.0", 0x1050, 0x255},
      {"1.3.132.1.11.1", 0x1050, 0x250},         {"1.3.132.1.11.2", 0x1050, 0x260},
      {"1.3.132.1.11.3", 0x1050, 0x270},         {"1.3.133.16.840.63.0.3", 0x1051, 0x220},
      {"1.3.132.1.14.0", 0x1051, 0x255},         {"1.3.132.1.14.3", 0x1051, 0x270},
      {"1.3.133.16.840.63.0.16", 0x1052, 0x220}, {"1.3.132.1.15.1", 0x1052, 0x250},
      {"1.3.132.1.15.2", 0x1052, 0x260},
  };
  for (const Case& c : cases) {
    CK_MECHANISM_TYPE derive = 0, hash = 0;
    ASSERT_EQ(HelperPkcs11MapKeyAgreementOid(c.oid, &derive, &hash), CKR_OK) << c.oid;
    EXPECT_EQ(derive, c.derive) << c.oid;
    EXPECT_EQ(hash, c.hash) << c.oid;
  }
  EXPECT_EQ(HelperPkcs11MapKeyAgreementOid("1.3.132.1.16.0", nullptr, nullptr), CKR_FUNCTION_FAILED);

  struct Kdf {
    CK_MECHANISM_TYPE hash;
    u32 kdf;
    u32 mgf;
  };
  const Kdf kdfs[] = {{0, 1, 0},          {CKM_SHA_1, 2, 1},  {CKM_SHA224, 5, 5}, {CKM_SHA256, 6, 2},
                      {CKM_SHA384, 7, 3}, {CKM_SHA512, 8, 4}, {CKM_MD5, 0, 0},    {0x9999, 0, 0}};
  for (const Kdf& k : kdfs) {
    EXPECT_EQ(HelperPkcs11GetKdf(k.hash), k.kdf) << k.hash;
    EXPECT_EQ(HelperPkcs11GetMgf(k.hash), k.mgf) << k.hash;
  }
}

TEST(HelperPkcs11Cms, RecipientsMapTheirAlgorithms) {
  const Bytes iv8 = Hex("0102030405060708");
  const Bytes content = Algorithm(kDes3Cbc, Hex("0408") + iv8);
  // Key agreement: dhSinglePass-stdDH-sha256kdf with id-aes256-wrap.
  const Bytes agree = Algorithm(kStdDhSha256, Algorithm(kAes256Wrap, {}));
  Pkcs11KeyAgreeRecipient agreeRecipient;
  ASSERT_EQ(HelperPkcs11MapKeyAgreeRecipient(agree.data(), static_cast<u32>(agree.size()), content.data(),
                                             static_cast<u32>(content.size()), &agreeRecipient),
            CKR_OK);
  EXPECT_EQ(agreeRecipient.deriveMechanism, CKM_ECDH1_DERIVE);
  EXPECT_EQ(agreeRecipient.kdfHash, CKM_SHA256);
  ASSERT_NE(agreeRecipient.wrap, nullptr);
  EXPECT_EQ(agreeRecipient.wrap->kekLength, 32u);
  EXPECT_EQ(agreeRecipient.unwrapMechanism.type, CKM_AES_KEY_WRAP);
  EXPECT_EQ(agreeRecipient.contentMechanism.type, CKM_DES3_CBC_PAD);
  EXPECT_EQ(agreeRecipient.contentMechanism.parameter, iv8);

  const Bytes unknownScheme = Algorithm("2b8104011001", Algorithm(kAes256Wrap, {}));
  EXPECT_EQ(
      HelperPkcs11MapKeyAgreeRecipient(unknownScheme.data(), static_cast<u32>(unknownScheme.size()),
                                       content.data(), static_cast<u32>(content.size()), &agreeRecipient),
      CKR_FUNCTION_FAILED);

  // Key transport: id-RSAES-OAEP without parameters is SHA-1, MGF1 with
  // SHA-1 and no label; rsaEncryption has no parameter.
  struct Case {
    const char* what;
    Bytes key;
    CK_MECHANISM_TYPE mechanism;
    u32 parameterLength;
  };
  const Case cases[] = {
      {"OAEP", Algorithm("2a864886f70d010107", {}), CKM_RSA_PKCS_OAEP, 24},
      {"OAEP, empty SEQUENCE", Algorithm("2a864886f70d010107", Hex("3000")), CKM_RSA_PKCS_OAEP, 24},
      {"rsaEncryption", Algorithm("2a864886f70d010101", Hex("0500")), CKM_RSA_PKCS, 0},
  };
  for (const Case& c : cases) {
    Pkcs11KeyTransRecipient recipient;
    ASSERT_EQ(HelperPkcs11MapKeyTransRecipient(c.key.data(), static_cast<u32>(c.key.size()), content.data(),
                                               static_cast<u32>(content.size()), &recipient),
              CKR_OK)
        << c.what;
    CK_MECHANISM mechanism = recipient.keyMechanism.Get();
    EXPECT_EQ(mechanism.mechanism, c.mechanism) << c.what;
    EXPECT_EQ(mechanism.ulParameterLen, c.parameterLength) << c.what;
    if (c.parameterLength == 0) continue;
    const std::vector<u8>& block = recipient.keyMechanism.parameter;
    EXPECT_EQ(U32At(block, 0), CKM_SHA_1) << c.what;
    EXPECT_EQ(U32At(block, 4), CKG_MGF1_SHA1) << c.what;
    EXPECT_EQ(U32At(block, 8), CKZ_DATA_SPECIFIED) << c.what;
    EXPECT_EQ(U32At(block, 20), 0u) << c.what;
    EXPECT_EQ(recipient.content->keyType, CKK_DES3) << c.what;
  }
}

TEST(HelperPkcs11Cms, OaepParametersWithHashAndLabel) {
  // [0] sha256, [1] mgf1(sha256), [2] pSpecified "abc"
  const Bytes sha256 = Hex("300d 0609 608648016503040201 0500");
  const Bytes parameters =
      Hex("3039"
          "a00f 300d0609608648016503040201 0500"
          "a11c 301a 0609 2a864886f70d010108 300d0609608648016503040201 0500"
          "a208 3006 0602 2a03 0400");
  Pkcs11CmsMechanism noLabel;
  ASSERT_EQ(HelperPkcs11ParseOaepParameters(parameters.data(), static_cast<u32>(parameters.size()), &noLabel),
            CKR_FUNCTION_FAILED);  // the source must be id-pSpecified

  const Bytes withLabel =
      Hex("3043"
          "a00f 300d0609608648016503040201 0500"
          "a11c 301a 0609 2a864886f70d010108 300d0609608648016503040201 0500"
          "a212 3010 0609 2a864886f70d010109 0403 616263");
  Pkcs11CmsMechanism mechanism;
  ASSERT_EQ(HelperPkcs11ParseOaepParameters(withLabel.data(), static_cast<u32>(withLabel.size()), &mechanism),
            CKR_OK);
  const CK_MECHANISM get = mechanism.Get();
  EXPECT_EQ(get.mechanism, CKM_RSA_PKCS_OAEP);
  EXPECT_EQ(U32At(mechanism.parameter, 0), CKM_SHA256);
  EXPECT_EQ(U32At(mechanism.parameter, 4), CKG_MGF1_SHA256);
  EXPECT_EQ(U32At(mechanism.parameter, 8), CKZ_DATA_SPECIFIED);
  EXPECT_EQ(U32At(mechanism.parameter, 20), 3u);
  const u8* source = nullptr;
  std::memcpy(&source, mechanism.parameter.data() + 12, sizeof source);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(source), 3), "abc");

  const Bytes badMgf = Hex("3011 a10f 300d 0609 2a864886f70d010109 0500");
  EXPECT_EQ(HelperPkcs11ParseOaepParameters(badMgf.data(), static_cast<u32>(badMgf.size()), &mechanism),
            CKR_FUNCTION_FAILED);
}

TEST(HelperPkcs11Cms, PssParametersKeepTheirSaltLength) {
  struct Case {
    const char* what;
    Bytes parameters;
    CK_RV rv;
    u32 blockLength;
    CK_MECHANISM_TYPE hash;
    u32 mgf;
    u32 salt;
  };
  const Case cases[] = {
      {"none: no block", {}, CKR_OK, 0, 0, 0, 0},
      {"empty SEQUENCE: SHA-1 defaults, salt 20", Hex("3000"), CKR_OK, 12, CKM_SHA_1, CKG_MGF1_SHA1, 20},
      {"SHA-256, salt 32",
       Hex("3034 a00f 300d0609608648016503040201 0500"
           "a11c 301a 0609 2a864886f70d010108 300d0609608648016503040201 0500"
           "a203 020120"),
       CKR_OK, 12, CKM_SHA256, CKG_MGF1_SHA256, 32},
      {"SHA-384 without salt length: 20",
       Hex("302f a00f 300d0609608648016503040202 0500"
           "a11c 301a 0609 2a864886f70d010108 300d0609608648016503040202 0500"),
       CKR_OK, 12, CKM_SHA384, CKG_MGF1_SHA384, 20},
      {"salt 0 with trailer 1", Hex("300a a203 020100 a303 020101"), CKR_OK, 12, CKM_SHA_1, CKG_MGF1_SHA1, 0},
      {"trailer 2", Hex("3005 a303 020102"), CKR_FUNCTION_FAILED, 0, 0, 0, 0},
      {"unknown hash", Hex("300b a009 3007 0603 2a0304 0500"), CKR_FUNCTION_FAILED, 0, 0, 0, 0},
      {"fields out of order", Hex("300a a203 020120 a003 300100"), CKR_FUNCTION_FAILED, 0, 0, 0, 0},
      {"cut short", Hex("3034 a00f 300d06"), CKR_FUNCTION_FAILED, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Pkcs11CmsMechanism mechanism;
    EXPECT_EQ(
        HelperPkcs11GetPssParameters(c.parameters.data(), static_cast<u32>(c.parameters.size()), &mechanism),
        c.rv)
        << c.what;
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(mechanism.type, CKM_RSA_PKCS_PSS) << c.what;
    ASSERT_EQ(mechanism.parameter.size(), c.blockLength) << c.what;
    if (c.blockLength == 0) continue;
    EXPECT_EQ(U32At(mechanism.parameter, 0), c.hash) << c.what;
    EXPECT_EQ(U32At(mechanism.parameter, 4), c.mgf) << c.what;
    EXPECT_EQ(U32At(mechanism.parameter, 8), c.salt) << c.what;
  }
}

TEST(HelperPkcs11Cms, EncodedPssParametersReadBack) {
  struct Case {
    const char* hashOid;
    CK_MECHANISM_TYPE hash;
    u32 mgf;
    u32 salt;
  };
  const Case cases[] = {{"1.3.14.3.2.26", CKM_SHA_1, CKG_MGF1_SHA1, 20},
                        {"2.16.840.1.101.3.4.2.4", CKM_SHA224, CKG_MGF1_SHA224, 28},
                        {"2.16.840.1.101.3.4.2.1", CKM_SHA256, CKG_MGF1_SHA256, 32},
                        {"2.16.840.1.101.3.4.2.2", CKM_SHA384, CKG_MGF1_SHA384, 48},
                        {"2.16.840.1.101.3.4.2.3", CKM_SHA512, CKG_MGF1_SHA512, 64}};
  for (const Case& c : cases) {
    u8 der[128];
    u32 length = sizeof der;
    ASSERT_EQ(HelperPkcs11EncodePssParameters(c.hashOid, der, &length), 0) << c.hashOid;
    if (c.hash == CKM_SHA_1) {
      EXPECT_EQ(Bytes(der, der + length), Hex("3000"));
    }
    Pkcs11CmsMechanism mechanism;
    ASSERT_EQ(HelperPkcs11GetPssParameters(der, length, &mechanism), CKR_OK) << c.hashOid;
    EXPECT_EQ(U32At(mechanism.parameter, 0), c.hash) << c.hashOid;
    EXPECT_EQ(U32At(mechanism.parameter, 4), c.mgf) << c.hashOid;
    EXPECT_EQ(U32At(mechanism.parameter, 8), c.salt) << c.hashOid;
  }
  u8 der[128];
  u32 length = sizeof der;
  EXPECT_EQ(HelperPkcs11EncodePssParameters("1.2.840.113549.2.5", der, &length), -1);
  EXPECT_EQ(HelperPkcs11EncodePssParameters("1.2.3", der, &length), -1);
}

TEST(HelperPkcs11Cms, SignatureAndKeyGenerationMechanisms) {
  struct Sign {
    CK_MECHANISM_TYPE hash;
    CK_MECHANISM_TYPE rsa;
    CK_MECHANISM_TYPE ec;
  };
  const Sign signs[] = {{0, 1, 0x1041},
                        {CKM_MD5, 5, 0},
                        {CKM_SHA_1, 6, 0x1042},
                        {CKM_SHA224, 0x46, 0x1043},
                        {CKM_SHA256, 0x40, 0x1044},
                        {CKM_SHA384, 0x41, 0x1045},
                        {CKM_SHA512, 0x42, 0x1046},
                        {0x9999, 0, 0}};
  for (const Sign& s : signs) {
    EXPECT_EQ(HelperPkcs11GetSignMechanism(CKK_RSA, s.hash), s.rsa) << s.hash;
    EXPECT_EQ(HelperPkcs11GetSignMechanism(CKK_EC, s.hash), s.ec) << s.hash;
    EXPECT_EQ(HelperPkcs11GetSignMechanism(CKK_AES, s.hash), 0u) << s.hash;
  }

  struct Verify {
    const char* oid;
    CK_RV rv;
    CK_MECHANISM_TYPE mechanism;
  };
  const Verify verifies[] = {
      {"1.2.840.113549.1.1.4", CKR_OK, 5},     {"1.2.840.113549.1.1.5", CKR_OK, 6},
      {"1.2.840.113549.1.1.10", CKR_OK, 0x0D}, {"1.2.840.113549.1.1.11", CKR_OK, 0x40},
      {"1.2.840.113549.1.1.12", CKR_OK, 0x41}, {"1.2.840.113549.1.1.13", CKR_OK, 0x42},
      {"1.2.840.113549.1.1.14", CKR_OK, 0x46}, {"1.2.840.10045.4.3.2", CKR_FUNCTION_FAILED, 0}};
  for (const Verify& v : verifies) {
    Pkcs11CmsMechanism mechanism;
    EXPECT_EQ(HelperPkcs11GetVerifyMechanism(v.oid, nullptr, 0, &mechanism), v.rv) << v.oid;
    EXPECT_EQ(mechanism.type, v.mechanism) << v.oid;
  }

  struct KeyGen {
    CK_KEY_TYPE keyType;
    CK_RV rv;
    CK_MECHANISM_TYPE mechanism;
  };
  const KeyGen keyGens[] = {{CKK_RC2, CKR_OK, 0x100},  {CKK_RC4, CKR_OK, 0x110},
                            {CKK_DES, CKR_OK, 0x120},  {CKK_DES3, CKR_OK, 0x131},
                            {CKK_AES, CKR_OK, 0x1080}, {CKK_RSA, CKR_FUNCTION_FAILED, 0}};
  for (const KeyGen& k : keyGens) {
    CK_MECHANISM_TYPE mechanism = 0;
    EXPECT_EQ(HelperPkcs11GetKeyGenMechanism(k.keyType, &mechanism), k.rv) << k.keyType;
    EXPECT_EQ(mechanism, k.mechanism) << k.keyType;
  }

  struct Unwrap {
    const char* oid;
    CK_RV rv;
    CK_MECHANISM_TYPE mechanism;
    u32 parameterLength;
  };
  const Unwrap unwraps[] = {{"1.2.840.113549.1.1.1", CKR_OK, 1, 0},
                            {"1.2.840.113549.1.1.7", CKR_OK, 9, 24},
                            {"1.2.840.113549.1.9.16.3.6", CKR_OK, CKM_DES3_CMS_WRAP, 0},
                            {"2.16.840.1.101.3.4.1.5", CKR_OK, CKM_AES_KEY_WRAP, 0},
                            {"2.16.840.1.101.3.4.1.25", CKR_OK, CKM_AES_KEY_WRAP, 0},
                            {"2.16.840.1.101.3.4.1.45", CKR_OK, CKM_AES_KEY_WRAP, 0},
                            {"2.16.840.1.101.3.4.1.2", CKR_FUNCTION_FAILED, 0, 0}};
  for (const Unwrap& u : unwraps) {
    Pkcs11CmsMechanism mechanism;
    EXPECT_EQ(HelperPkcs11GetUnwrapMechanism(u.oid, &mechanism), u.rv) << u.oid;
    EXPECT_EQ(mechanism.type, u.mechanism) << u.oid;
    EXPECT_EQ(mechanism.parameter.size(), u.parameterLength) << u.oid;
  }
}

TEST(HelperPkcs11Cms, DigestInfoPrefixes) {
  struct Case {
    CK_MECHANISM_TYPE hash;
    u32 hashLength;
    u32 expected;  // 0: refused
    const char* prefix;
  };
  const Case cases[] = {
      {CKM_MD5, 16, 34, "3020300c06082a864886f70d020505000410"},
      {CKM_SHA_1, 20, 35, "3021300906052b0e03021a05000414"},
      {CKM_SHA224, 28, 47, "302d300d06096086480165030402040500041c"},
      {CKM_SHA256, 32, 51, "3031300d060960864801650304020105000420"},
      {CKM_SHA384, 48, 67, "3041300d060960864801650304020205000430"},
      {CKM_SHA512, 64, 83, "3051300d060960864801650304020305000440"},
      {0, 20, 20, ""},
      {CKM_SHA256, 20, 0, ""},
      {0x9999, 20, 0, ""},
  };
  for (const Case& c : cases) {
    const Bytes hash(c.hashLength, 0xAB);
    u32 need = 1234;
    EXPECT_EQ(HelperPkcs11BuildDigestInfo(c.hash, hash.data(), c.hashLength, nullptr, &need), c.expected != 0)
        << c.hash;
    EXPECT_EQ(need, c.expected) << c.hash;
    u8 buffer[100];
    u32 length = sizeof buffer;
    EXPECT_EQ(HelperPkcs11BuildDigestInfo(c.hash, hash.data(), c.hashLength, buffer, &length),
              c.expected != 0);
    ASSERT_EQ(length, c.expected) << c.hash;
    if (c.expected == 0) continue;
    EXPECT_EQ(Bytes(buffer, buffer + length), Hex(c.prefix) + hash) << c.hash;
    u32 shortLength = c.expected - 1;
    EXPECT_FALSE(HelperPkcs11BuildDigestInfo(c.hash, hash.data(), c.hashLength, buffer, &shortLength));
    EXPECT_EQ(shortLength, 0u);
  }
}

}  // namespace

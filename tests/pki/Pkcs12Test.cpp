// The files come from tests/data/pkcs12/make.sh (the openssl program); the
// expected keys are what `openssl pkey` wrote for the same keys.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/CorpusReplay.h"
#include "common/DerWriter.h"
#include "common/TraceLines.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/Des.h"
#include "crypto/Pkcs12Key.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/Pkcs12KeyId.h"
#include "pki/DerKeyPair.h"
#include "pki/Pkcs12Import.h"

namespace {

using derwriter::Tlv;
using testbytes::Bytes;
using testbytes::Cat;
using testbytes::Hex;

std::vector<u8> DataFile(const std::string& name) {
  return testcorpus::ReadAll(std::filesystem::path(VEMOX_SOURCE_DIR) / "tests/data/pkcs12" / name);
}

constexpr const char* kPassword = "test1234";
constexpr const char* kLongPassword = "a password of more than thirty-two characters, with \xC3\xA9";

class Pkcs12 : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    pfx_ = std::make_unique<Pkcs12Data>();
  }
  void TearDown() override { TraceSetCallback(saved_); }

  // Decodes the file into file_ and pfx_; the import's result.
  int Import(const std::string& name, const char* password) {
    file_ = DataFile(name);
    EXPECT_FALSE(file_.empty()) << name;
    EXPECT_EQ(Pkcs12Decode(file_.data(), static_cast<u32>(file_.size()), pfx_.get()), kDerOk) << name;
    return Pkcs12Import(password, pfx_.get());
  }

  std::vector<u8> file_;
  std::unique_ptr<Pkcs12Data> pfx_;

 private:
  TraceOutputCallback saved_ = nullptr;
};

struct FileCase {
  const char* file;
  const char* password;
  const char* key;          // the expected PrivateKeyInfo
  const char* certificate;  // the key's certificate
  u32 certificates;         // certificate bags in the file
};

const FileCase kFiles[] = {
    {"legacy-rsa.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"legacy-ec.p12", kPassword, "ec-key.der", "ec-cert.der", 1},
    {"pbe-PBE-SHA1-RC4-128.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"pbe-PBE-SHA1-RC4-40.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"pbe-PBE-SHA1-3DES.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"pbe-PBE-SHA1-2DES.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"pbe-PBE-SHA1-RC2-128.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"pbe-PBE-SHA1-RC2-40.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"plain.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"mac-sha256.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"mac-sha512.p12", kPassword, "ec-key.der", "ec-cert.der", 1},
    {"long-password.p12", kLongPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"empty-password.p12", "", "ec-key.der", "ec-cert.der", 1},
    {"chain.p12", kPassword, "rsa-key.der", "rsa-cert.der", 2},
    // PBES2, as openssl writes it by default and with other ciphers and MACs.
    {"pbes2.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"pbes2-ec.p12", kPassword, "ec-key.der", "ec-cert.der", 1},
    {"pbes2-aes128-sha512.p12", kPassword, "rsa-key.der", "rsa-cert.der", 1},
    {"pbes2-aes192-3des.p12", kPassword, "ec-key.der", "ec-cert.der", 1},
};

TEST_F(Pkcs12, FilesImportWithTheirKeyAndItsCertificate) {
  for (const FileCase& c : kFiles) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(Import(c.file, c.password), 0) << TraceLines::Dump();
    const std::vector<u8> expectedKey = DataFile(c.key);
    const std::vector<u8> expectedCertificate = DataFile(c.certificate);

    std::vector<u8> key;
    u32 certificates = 0;
    u32 index = 0, kind = 0, length = 0;
    const u8* bag = nullptr;
    while (Pkcs12NextBag(*pfx_, &kind, &bag, &length, &index) == 0) {
      if (kind == kPkcs12BagKey) {
        EXPECT_TRUE(key.empty());
        key.assign(bag, bag + length);
      } else {
        EXPECT_EQ(kind, kPkcs12BagCertificate);
        ++certificates;
      }
    }
    EXPECT_EQ(key, expectedKey);
    EXPECT_EQ(certificates, c.certificates);

    const u8* certificate = nullptr;
    u32 certificateLength = 0;
    ASSERT_TRUE(Pkcs12FindCertificateForKey(*pfx_, key.data(), static_cast<u32>(key.size()), &certificate,
                                            &certificateLength));
    EXPECT_EQ(std::vector<u8>(certificate, certificate + certificateLength), expectedCertificate);
  }
}

// The same file as a BER writer may send it: indefinite lengths and the
// authSafe's octets in two parts of a constructed OCTET STRING.
TEST_F(Pkcs12, IndefiniteLengthsAndConstructedOctetsImport) {
  std::vector<u8> der = DataFile("legacy-rsa.p12");
  auto pfx = std::make_unique<Pkcs12Data>();
  ASSERT_EQ(Pkcs12Decode(der.data(), static_cast<u32>(der.size()), pfx.get()), kDerOk);
  const Bytes octets(pfx->authSafe.content.data, pfx->authSafe.content.data + pfx->authSafe.content.length);
  const u8* macStart = pfx->mac.data.data;  // inside the MacData, which is the last element
  u32 header = 0;
  DerDecodeHeader(der.data(), static_cast<u32>(der.size()), &header);
  // The MacData element: from its SEQUENCE header to the end of the file.
  size_t macAt = 0;
  for (size_t at = header; at < der.size();) {
    u32 h = 0;
    const int content = DerDecodeHeader(der.data() + at, static_cast<u32>(der.size() - at), &h);
    ASSERT_GE(content, 0);
    if (der.data() + at < macStart && macStart < der.data() + at + h + content) macAt = at;
    at += h + content;
  }
  ASSERT_GT(macAt, 0u);
  const Bytes macData(der.begin() + macAt, der.end());
  const size_t half = octets.size() / 2;
  const Bytes end = {0, 0};
  const Bytes parts = Cat({Tlv(0x04, Bytes(octets.begin(), octets.begin() + half)),
                           Tlv(0x04, Bytes(octets.begin() + half, octets.end()))});
  const Bytes data = Hex("06 09 2A 86 48 86 F7 0D 01 07 01");
  std::vector<u8> ber =
      Cat({Hex("30 80 02 01 03 30 80"), data, Hex("A0 80 24 80"), parts, end, end, end, macData, end});
  ASSERT_EQ(Pkcs12Decode(ber.data(), static_cast<u32>(ber.size()), pfx.get()), kDerOk) << TraceLines::Dump();
  EXPECT_EQ(Bytes(pfx->authSafe.content.data, pfx->authSafe.content.data + pfx->authSafe.content.length),
            octets);
  ASSERT_EQ(Pkcs12Import(kPassword, pfx.get()), 0) << TraceLines::Dump();
  u32 index = 0, kind = 0, length = 0;
  const u8* bag = nullptr;
  std::vector<u8> key;
  while (Pkcs12NextBag(*pfx, &kind, &bag, &length, &index) == 0)
    if (kind == kPkcs12BagKey) key.assign(bag, bag + length);
  EXPECT_EQ(key, DataFile("rsa-key.der"));
}

TEST_F(Pkcs12, WrongPasswordFailsOnTheChecksumBeforeDecrypting) {
  for (const char* password : {"wrong", "", kLongPassword}) {
    SCOPED_TRACE(password);
    TraceLines::Clear();
    EXPECT_EQ(Import("legacy-rsa.p12", password), -1);
    EXPECT_EQ(TraceLines::Count("PKCS12 - Checksum not equal, probably bad password"), 1u);
    EXPECT_EQ(file_, DataFile("legacy-rsa.p12"));
    EXPECT_EQ(pfx_->bagCount, 0u);
  }
  // The long password cut to 32 characters is not the file's password.
  std::string cut(kLongPassword, 32);
  EXPECT_EQ(Import("long-password.p12", cut.c_str()), -1);
}

// Encrypted keys of make-pbes2.sh: each HMAC of the derivation, each
// cipher; and a derivation and a cipher that are not run.
TEST_F(Pkcs12, Pbes2KeysDecryptUnderEachHmacAndCipher) {
  struct Case {
    const char* file;
    bool supported;
  };
  const Case cases[] = {
      {"pbes2-key-sha1-aes128.der", true},   {"pbes2-key-sha224-aes192.der", true},
      {"pbes2-key-sha256-3des.der", true},   {"pbes2-key-sha384-aes256.der", true},
      {"pbes2-key-sha512-aes128.der", true}, {"pbes2-key-scrypt.der", false},
      {"pbes2-key-camellia.der", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TraceLines::Clear();
    for (const char* password : {kPassword, "wrong"}) {
      std::vector<u8> der = DataFile(c.file);
      Pkcs12PbeAlgorithm key{};
      ASSERT_EQ(Pkcs12DecodeShroudedKeyBag(der.data(), static_cast<u32>(der.size()), &key), kDerOk);
      EXPECT_STREQ(key.algorithm.text, kPkcs12OidPbes2);
      u32 length = key.data.length;
      const int rc = Pkcs12DecryptData(password, key, const_cast<u8*>(key.data.data), &length);
      if (c.supported && password == kPassword) {
        EXPECT_EQ(key.iterations.value, 2048u);
        ASSERT_EQ(rc, 0) << TraceLines::Dump();
        EXPECT_EQ(std::vector<u8>(key.data.data, key.data.data + length), DataFile("ec-key.der"));
      } else {
        EXPECT_EQ(rc, -1);
      }
    }
    if (!c.supported) {
      EXPECT_EQ(TraceLines::Count("PKCS12 - Unsupported encryption algorithm 1.2.840.113549.1.5.13"), 2u)
          << TraceLines::Dump();
    }
  }
}

// A wrong password fails on the MAC, as for the PKCS#12 ciphers.
TEST_F(Pkcs12, Pbes2FileWithAWrongPasswordFailsOnTheChecksum) {
  EXPECT_EQ(Import("pbes2.p12", "wrong"), -1);
  EXPECT_EQ(TraceLines::Count("PKCS12 - Checksum not equal, probably bad password"), 1u);
  EXPECT_EQ(pfx_->bagCount, 0u);
}

// PBES2 parameters that are damaged, and those naming what is not run.
TEST_F(Pkcs12, Pbes2ParametersAreCheckedWhole) {
  // PBES2-params { PBKDF2 { salt, 2048, [key length], [prf] }, scheme { IV } }
  const auto params = [](const std::string& pbkdf2, const std::string& scheme) {
    const Bytes kdf = Cat({Hex("06 09 2A 86 48 86 F7 0D 01 05 0C"), Tlv(0x30, Hex(pbkdf2))});
    return Tlv(0x30, Cat({Tlv(0x30, kdf), Tlv(0x30, Hex(scheme))}));
  };
  const std::string aes128 = "06 09 60 86 48 01 65 03 04 01 02 04 10 000102030405060708090A0B0C0D0E0F";
  const std::string salt = "04 08 0102030405060708 02 02 08 00";
  const std::string sha512 = "30 0C 06 08 2A 86 48 86 F7 0D 02 0B 05 00";
  struct Case {
    const char* name;
    Bytes element;
    int rc;
    u32 digest;
  };
  const Case cases[] = {
      {"DefaultHmacIsSha1", params(salt, aes128), kDerOk, CKM_SHA_1},
      {"Sha512AndKeyLength", params(salt + " 02 01 10 " + sha512, aes128), kDerOk, CKM_SHA512},
      {"KeyLengthOfAnotherCipher", params(salt + " 02 01 20", aes128), kDerUnsupported, 0},
      {"IvOfAnotherLength", params(salt, "06 09 60 86 48 01 65 03 04 01 02 04 08 0001020304050607"),
       kDerBadLength, 0},
      {"NoIterations", params("04 08 0102030405060708", aes128), kDerBadTag, 0},
      {"ZeroIterations", params("04 08 0102030405060708 02 01 00", aes128), kDerBadLength, 0},
      {"SaltFromAnotherSource", params("30 00 02 02 08 00", aes128), kDerUnsupported, 0},
      {"UnknownHmac", params(salt + " 30 0A 06 08 2A 86 48 86 F7 0D 02 05", aes128), kDerUnsupported, 0},
      {"NoScheme", Tlv(0x30, Tlv(0x30, Cat({Hex("06 09 2A 86 48 86 F7 0D 01 05 0C"), Tlv(0x30, Hex(salt))}))),
       kDerBadTag, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkcs12Pbes2 decoded{};
    EXPECT_EQ(Pkcs12DecodePbes2Params(c.element.data(), static_cast<u32>(c.element.size()), &decoded), c.rc);
    if (c.rc == kDerOk) {
      EXPECT_EQ(decoded.digest, c.digest);
      EXPECT_EQ(decoded.iterations.value, 2048u);
      EXPECT_EQ(decoded.keyLength, 16u);
      EXPECT_EQ(decoded.cipher, Pkcs12Cipher::Aes);
      EXPECT_EQ(decoded.iv.length, 16u);
    }
  }
}

TEST_F(Pkcs12, SeventyBagsStopAtSixtyFour) {
  EXPECT_EQ(Import("many-bags.p12", kPassword), 0);
  EXPECT_EQ(pfx_->bagCount, kPkcs12MaxBags);
  for (u32 i = 0; i < pfx_->bagCount; ++i) EXPECT_EQ(pfx_->bags[i].kind, kPkcs12BagCertificate);
}

TEST_F(Pkcs12, ShroudedKeyThatDoesNotDecryptFailsTheImport) {
  // Damage the last cipher block of the key, then give the file a MAC that
  // fits again, so that only the key's decryption can fail.
  std::vector<u8> file = DataFile("legacy-rsa.p12");
  {
    std::vector<u8> scratch = file;
    auto probe = std::make_unique<Pkcs12Data>();
    ASSERT_EQ(Pkcs12Decode(scratch.data(), static_cast<u32>(scratch.size()), probe.get()), kDerOk);
    ASSERT_EQ(Pkcs12DecodeAuthenticatedSafe(probe->authSafe.content.data, probe->authSafe.content.length,
                                            probe.get()),
              kDerOk);
    for (u32 i = 0; i < probe->safeCount; ++i) {
      if (probe->safes[i].kind != kPkcs12SafeData) continue;
      u32 decoded = 0;
      ASSERT_EQ(Pkcs12DecodeSafeContents(probe->safes[i].content.data, probe->safes[i].content.length,
                                         probe.get(), &decoded),
                kDerOk);
      probe->bagCount += decoded;
    }
    ASSERT_EQ(probe->bagCount, 1u);
    ASSERT_EQ(probe->bags[0].kind, kPkcs12BagShroudedKey);
    const DerValue& cipher = probe->bags[0].shroudedKey.data;
    file[cipher.data + cipher.length - 9 - scratch.data()] ^= 0x01;
  }
  auto pfx = std::make_unique<Pkcs12Data>();
  ASSERT_EQ(Pkcs12Decode(file.data(), static_cast<u32>(file.size()), pfx.get()), kDerOk);
  int n = Pkcs12PasswordToBytes(kPassword, nullptr, 0);
  std::vector<u8> pass(n);
  Pkcs12PasswordToBytes(kPassword, pass.data(), n);
  u8 key[20], mac[20];
  ASSERT_EQ(Pkcs12DeriveKeyFromBytes(CKM_SHA_1, pass.data(), n, kPkcs12IdMac, pfx->mac.salt.data,
                                     pfx->mac.salt.length, pfx->mac.iterations.value, key, 20),
            0);
  Pkcs12Hmac(pfx->authSafe.content.data, pfx->authSafe.content.length, key, 20, mac);
  std::memcpy(file.data() + (pfx->mac.data.data - file.data()), mac, 20);

  EXPECT_EQ(Pkcs12Import(kPassword, pfx.get()), -1);
  EXPECT_EQ(TraceLines::Count("PKCS12 - Failed to decrypt key bag 1 (algorithm 1.2.840.113549.1.12.1.3)"), 1u)
      << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Checksum not equal"), 0u);
}

// Cipher texts made here with triple DES in CBC mode under the key and IV
// the derivation gives, each with its own last block.
TEST_F(Pkcs12, CbcPaddingIsCheckedInFull) {
  struct Case {
    const char* name;
    const char* lastBlock;
    int result;
    u32 plainLength;
  };
  const Case cases[] = {
      {"FullBlockOfPadding", "0808080808080808", 0, 8}, {"OneBytePad", "4142434445464701", 0, 15},
      {"ThreeBytePad", "4142434445030303", 0, 13},      {"LastByteNine", "4142434445464709", -1, 0},
      {"LastByteZero", "4142434445464700", -1, 0},      {"PadBytesDiffer", "4142434445020303", -1, 0},
  };
  const Bytes salt = Hex("0102030405060708");
  u8 key[24], iv[8];
  const int n = Pkcs12PasswordToBytes(kPassword, nullptr, 0);
  std::vector<u8> pass(n);
  Pkcs12PasswordToBytes(kPassword, pass.data(), n);
  ASSERT_EQ(Pkcs12DeriveKeyFromBytes(CKM_SHA_1, pass.data(), n, kPkcs12IdKey, salt.data(), 8, 5, key, 24), 0);
  ASSERT_EQ(Pkcs12DeriveKeyFromBytes(CKM_SHA_1, pass.data(), n, kPkcs12IdIv, salt.data(), 8, 5, iv, 8), 0);
  Des3Key des{};
  Des3SetKey(&des, key, 24);

  Pkcs12PbeAlgorithm algorithm{};
  const Bytes oid = Hex("06 0A 2A 86 48 86 F7 0D 01 0C 01 03");
  ASSERT_EQ(DerDecodeOid(oid.data(), static_cast<u32>(oid.size()), &algorithm.algorithm), kDerOk);
  algorithm.salt = {salt.data(), 8};
  algorithm.iterations = {5, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = Hex("6162636465666768");
    const Bytes last = Hex(c.lastBlock);
    data.insert(data.end(), last.begin(), last.end());
    u8 previous[8];
    std::memcpy(previous, iv, 8);
    for (size_t at = 0; at < data.size(); at += 8) {
      for (int k = 0; k < 8; ++k) data[at + k] ^= previous[k];
      Des3Block(&des, kCipherEncrypt, &data[at], &data[at]);
      std::memcpy(previous, &data[at], 8);
    }
    u32 length = static_cast<u32>(data.size());
    EXPECT_EQ(Pkcs12DecryptData(kPassword, algorithm, data.data(), &length), c.result);
    if (c.result == 0) {
      EXPECT_EQ(length, c.plainLength);
      EXPECT_EQ(std::memcmp(data.data(), "abcdefgh", 8), 0);
    }
  }
  u32 notWhole = 12;
  u8 bytes[12] = {};
  EXPECT_EQ(Pkcs12DecryptData(kPassword, algorithm, bytes, &notWhole), -1);
}

TEST_F(Pkcs12, IsPfxTellsAPfxFromOtherData) {
  const std::vector<u8> pfx = DataFile("legacy-rsa.p12");
  const std::vector<u8> certificate = DataFile("rsa-cert.der");
  const std::vector<u8> noMac = DataFile("no-mac.p12");
  EXPECT_TRUE(Pkcs12IsPfx(pfx.data(), static_cast<u32>(pfx.size())));
  EXPECT_FALSE(Pkcs12IsPfx(certificate.data(), static_cast<u32>(certificate.size())));
  EXPECT_FALSE(Pkcs12IsPfx(noMac.data(), static_cast<u32>(noMac.size())));
  EXPECT_FALSE(Pkcs12IsPfx(pfx.data(), 4));
  EXPECT_FALSE(Pkcs12IsPfx(nullptr, 0));
  EXPECT_GE(TraceLines::Count("DerPkcs12 - Mac value missing"), 1u);
}

TEST_F(Pkcs12, MacDataWithoutIterationsMeansOne) {
  // MacData { DigestInfo { sha1, digest }, salt } with no iteration count.
  const Bytes mac =
      Hex("30 23 30 1D 30 09 06 05 2B 0E 03 02 1A 05 00 04 10 000102030405060708090A0B0C0D0E0F"
          "04 02 AA BB");
  Pkcs12PbeAlgorithm decoded{};
  ASSERT_EQ(Pkcs12DecodeMacData(mac.data(), static_cast<u32>(mac.size()), &decoded), kDerOk);
  EXPECT_STREQ(decoded.algorithm.text, "1.3.14.3.2.26");
  EXPECT_EQ(decoded.iterations.value, 1u);
  EXPECT_EQ(decoded.salt.length, 2u);
  EXPECT_EQ(decoded.data.length, 16u);
}

TEST_F(Pkcs12, JoinOctetStringsInPlace) {
  Bytes data = Hex("04 02 AA BB 04 01 CC 00 00");
  u32 length = static_cast<u32>(data.size());
  ASSERT_EQ(Pkcs12JoinOctetStrings(data.data(), length, data.data(), &length), kDerOk);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + length), Hex("AA BB CC"));

  Bytes other = Hex("30 01 00");
  u8 out[3];
  length = 3;
  ASSERT_EQ(Pkcs12JoinOctetStrings(other.data(), 3, out, &length), kDerOk);
  EXPECT_EQ(Bytes(out, out + length), other);
  length = 2;
  EXPECT_EQ(Pkcs12JoinOctetStrings(other.data(), 3, out, &length), kDerBufferTooSmall);
}

TEST_F(Pkcs12, NextBagSkipsWhatIsNeitherKeyNorX509Certificate) {
  auto pfx = std::make_unique<Pkcs12Data>();
  const Bytes sdsi = Hex("06 0A 2A 86 48 86 F7 0D 01 09 16 02");  // 1.2.840.113549.1.9.22.2
  ASSERT_EQ(DerDecodeOid(sdsi.data(), static_cast<u32>(sdsi.size()), &pfx->bags[0].certId), kDerOk);
  const Bytes key = Hex("30 00");
  pfx->bags[0].kind = kPkcs12BagCertificate;
  pfx->bags[1].kind = kPkcs12BagKey;
  pfx->bags[1].key = {key.data(), 2};
  pfx->bags[2].kind = kPkcs12BagShroudedKey;
  pfx->bagCount = 3;
  u32 index = 0, kind = 0, length = 0;
  const u8* bag = nullptr;
  ASSERT_EQ(Pkcs12NextBag(*pfx, &kind, &bag, &length, &index), 0);
  EXPECT_EQ(kind, kPkcs12BagKey);
  EXPECT_EQ(bag, key.data());
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(Pkcs12NextBag(*pfx, &kind, &bag, &length, &index), -1);
  EXPECT_EQ(TraceLines::Count("PKCS12 - Unknown bag"), 2u);
}

TEST_F(Pkcs12, FilePasswordsEnterWholeWithTheirTerminator) {
  struct Case {
    const char* name;
    const char* password;
    const char* bytes;
  };
  const Case cases[] = {
      {"ThreeCharacters", "abc", "00 61 00 62 00 63 00 00"},
      {"Empty", "", ""},
      {"NonAscii", "\xC3\xA9\xE2\x82\xAC", "00 E9 20 AC 00 00"},
      {"ThirtyThreeCharacters", "0123456789abcdef0123456789abcdefX",
       "0030 0031 0032 0033 0034 0035 0036 0037 0038 0039 0061 0062 0063 0064 0065 0066"
       "0030 0031 0032 0033 0034 0035 0036 0037 0038 0039 0061 0062 0063 0064 0065 0066 0058 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = Hex(c.bytes);
    ASSERT_EQ(Pkcs12PasswordToBytes(c.password, nullptr, 0), static_cast<int>(expected.size()));
    Bytes out(expected.size() + 1, 0xEE);
    ASSERT_EQ(Pkcs12PasswordToBytes(c.password, out.data(), static_cast<u32>(out.size())),
              static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
    EXPECT_EQ(out.back(), 0xEE);
  }
  EXPECT_EQ(Pkcs12PasswordToBytes(nullptr, nullptr, 0), 0);
}

TEST_F(Pkcs12, KeyIdWithoutATokenKeyIsThePublicKeyIdentifier) {
  ASSERT_EQ(Import("chain.p12", kPassword), 0);
  const std::vector<u8> keyDer = DataFile("rsa-key.der");
  CDerKeyPair pair;
  ASSERT_EQ(pair.Load(keyDer.data(), static_cast<u32>(keyDer.size())), kDerOk);
  u8 expected[8];
  ASSERT_TRUE(pair.GetKeyIdentifier(expected, 8));

  u32 index = 0, kind = 0, length = 0;
  const u8* bag = nullptr;
  u32 seen = 0;
  while (Pkcs12NextBag(*pfx_, &kind, &bag, &length, &index) == 0) {
    u8 id[64];
    u32 idLength = sizeof id;
    const bool found = Pkcs12GetKeyId(*pfx_, 0, bag, length, id, &idLength);
    const std::vector<u8> certificate(bag, bag + length);
    if (kind == kPkcs12BagKey || certificate == DataFile("rsa-cert.der")) {
      ASSERT_TRUE(found);
      EXPECT_EQ(Bytes(id, id + idLength), Bytes(expected, expected + 8));
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2u);
  u8 id[8];
  u32 idLength = 8;
  const Bytes unknown = Hex("30 00");
  EXPECT_FALSE(Pkcs12GetKeyId(*pfx_, 0, unknown.data(), 2, id, &idLength));
}

}  // namespace

// The CryptoAPI families' shared checks and their independent side: the
// capability lists' support and applicability answers, the CNG blob
// names, software key blobs in both formats, a signature of our own RSA
// code checked by libcrypto (and refused once changed), and ECDH agreeing
// from both ends on every curve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "admin/TestCng.h"
#include "admin/TestCsp.h"
#include "core/ConfigTestRoot.h"
#include "crypto/Rsa.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/CapiNames.h"
#include "system/LoadOpenSSL.h"

namespace {

// Reads four bytes as a little-endian number, so 07 02 00 00 gives 0x00000207. The index is not
// checked; callers assert the size of the blob first. Each byte is widened before its shift, as a
// high byte shifted by 24 in a signed int could run into the sign bit.
u32 Word(const TestBytes& blob, size_t at) {
  return static_cast<u32>(blob[at]) | static_cast<u32>(blob[at + 1]) << 8 | static_cast<u32>(blob[at + 2]) << 16 |
         static_cast<u32>(blob[at + 3]) << 24;
}

// A list entry is a name with its smallest and largest size in bits, both included: RSA_KEYX takes
// 2048 and 4096 but not 1024 or 4097. Size 0 asks for the algorithm at any size, and algorithm 0
// is supported whatever the list says.
TEST(TestCsp, SupportAndApplicabilityOfTheLists) {
  const std::string keys = "CALG_RSA_KEYX,2048,4096;CALG_RSA_SIGN,512,16384;CALG_ECDSA,256,521";
  const std::string hashes = "CALG_SHA1,160,160;CALG_SHA_256,256,256;CALG_SHA_384,384,384;CALG_SHA_512,512,512";
  const struct {
    const std::string* list;
    u32 algorithm, bits;
    bool supported;
  } kSupport[] = {{&keys, 0, 0, true},
                  {&keys, kCalgRsaKeyx, 1024, false},
                  {&keys, kCalgRsaKeyx, 2048, true},
                  {&keys, kCalgRsaKeyx, 4096, true},
                  {&keys, kCalgRsaKeyx, 4097, false},
                  {&keys, kCalgRsaKeyx, 0, true},
                  {&keys, kCalgEcdh, 256, false},
                  {&keys, kCalgEcdsa, 384, true},
                  {&hashes, kCalgSha384, 0, true},
                  {&hashes, kCalgRc4, 0, false}};
  for (const auto& c : kSupport)
    EXPECT_EQ(TestCspHasAlgorithm(*c.list, c.algorithm, c.bits), c.supported) << c.algorithm << " " << c.bits;
  EXPECT_FALSE(TestCspHasAlgorithm("", kCalgSha1, 0));
  // A hash fits when it is no longer than the key, and is long enough when it is no shorter. SHA-1
  // has 160 bits: against 168 it fits but is too short, against 128 the reverse. SHA-256 against
  // 256 meets both. MD5 is not in the list, so both answers are false whatever the sizes.
  const struct {
    u32 hash, bits;
    bool fits, longEnough;
  } kFit[] = {{kCalgSha384, 256, false, true},  {kCalgSha512, 256, false, true}, {kCalgSha256, 256, true, true},
              {kCalgSha512, 1024, true, false}, {kCalgSha1, 168, true, false},   {kCalgSha1, 128, false, true},
              {kCalgMd5, 1024, false, false}};
  for (const auto& c : kFit) {
    EXPECT_EQ(TestCspHashFitsKey(hashes, c.hash, c.bits), c.fits) << c.hash << " " << c.bits;
    EXPECT_EQ(TestCspHashLongEnough(hashes, c.hash, c.bits), c.longEnough) << c.hash << " " << c.bits;
  }
  EXPECT_EQ(TestCspContainer("TestSofty", "GEN_", "0301"), "\\\\.\\TestSofty\\GEN_0301");
  EXPECT_EQ(TestCspKeyLabel(kCalgRsaSign, 1024), "RSA_SIGN (1024 bits)");
}

// In the elliptic names the digit gives both curve and kind: 1 and 2 are P-256, 3 and 4 P-384, 5
// and 6 P-521, odd for public and even for private. 7 is past the end. RSA3 has no name here,
// although the full private blobs made further down begin with it.
TEST(TestCsp, CngNamesOfBlobsAndAlgorithms) {
  const struct {
    const char* magic;
    const char *algorithm, *type;
  } kNames[] = {{"RSA1", "RSA", "RSAPUBLICBLOB"},         {"RSA2", "RSA", "RSAPRIVATEBLOB"},
                {"ECS1", "ECDSA_P256", "ECCPUBLICBLOB"},  {"ECS4", "ECDSA_P384", "ECCPRIVATEBLOB"},
                {"ECK5", "ECDH_P521", "ECCPUBLICBLOB"},   {"ECK2", "ECDH_P256", "ECCPRIVATEBLOB"},
                {"ECS7", nullptr, nullptr},               {"RSA3", nullptr, nullptr},
                {"XYZ1", nullptr, nullptr}};
  for (const auto& c : kNames) {
    // Four bytes are copied, without the terminator, into an eight-byte blob, since the magic
    // alone is too short to be accepted.
    u8 blob[8] = {};
    std::memcpy(blob, c.magic, 4);
    const char *algorithm = nullptr, *type = nullptr;
    ASSERT_EQ(TestCngBlobNames(blob, sizeof blob, &algorithm, &type), c.algorithm != nullptr) << c.magic;
    if (!c.algorithm) continue;
    EXPECT_STREQ(algorithm, c.algorithm) << c.magic;
    EXPECT_STREQ(type, c.type) << c.magic;
  }
  const char *algorithm = nullptr, *type = nullptr;
  // The magic is a valid one, so only the length of four can be the reason for the refusal.
  EXPECT_FALSE(TestCngBlobNames(reinterpret_cast<const u8*>("RSA1"), 4, &algorithm, &type));
  EXPECT_STREQ(TestCngAlgorithmName(kCalgRsaKeyx, 2048), "RSA");
  EXPECT_STREQ(TestCngAlgorithmName(kCalgEcdh, 384), "ECDH_P384");
  EXPECT_STREQ(TestCngAlgorithmName(kCalgEcdsa, 521), "ECDSA_P521");
  EXPECT_STREQ(TestCngAlgorithmName(kCalgSha512, 0), "SHA512");
  // 1024 bits is a valid RSA size but no curve, and the answer is null instead of a name.
  EXPECT_EQ(TestCngAlgorithmName(kCalgEcdsa, 1024), nullptr);
}

class TestCng : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A fatal failure in SetUp keeps googletest from running the test body, so a machine without
    // libcrypto reports this one cause and not a row of failed checks.
    ASSERT_NE(LoadOpenSSL().GetVersion(0), nullptr) << "libcrypto is not installed";
  }
};

// The same call makes two formats: with true a CryptoAPI blob, with false a CNG one. The second
// key signs through our RSA code and is then verified from its public blob alone, so an error in
// either half shows.
TEST_F(TestCng, RsaBlobsAndAnIndependentCheckOfOurSignature) {
  TestBytes converted, publicBlob;
  ASSERT_TRUE(TestCspMakeKeyBlob(kCalgRsaKeyx, 1024, true, &converted, nullptr));
  // 20 bytes of headers come before the numbers. The modulus and private exponent take 128 bytes
  // each and the five half-size values 64 each, together 9 * 64, which makes 596 bytes.
  ASSERT_EQ(converted.size(), 20u + 9 * 64);
  EXPECT_EQ(Word(converted, 0), 0x00000207u);
  EXPECT_EQ(Word(converted, 4), kCalgRsaKeyx);
  EXPECT_EQ(std::memcmp(converted.data() + 8, "RSA2", 4), 0);
  EXPECT_EQ(Word(converted, 12), 1024u);
  EXPECT_EQ(Word(converted, 16), 65537u);

  TestBytes full;
  ASSERT_TRUE(TestCspMakeKeyBlob(kCalgRsaSign, 1024, false, &full, &publicBlob));
  // A 24-byte header and a 4-byte exponent, then modulus and private exponent at 128 each and five
  // values of 64: 604 bytes. The pointers below rely on this size, hence the assertion.
  ASSERT_EQ(full.size(), 24u + 4 + 128 * 2 + 64 * 5);
  EXPECT_EQ(std::memcmp(full.data(), "RSA3", 4), 0);
  ASSERT_EQ(publicBlob.size(), 24u + 4 + 128);
  EXPECT_EQ(std::memcmp(publicBlob.data(), "RSA1", 4), 0);
  // Our own RSA code signs with the primes of the blob.
  const u8* e = full.data() + 24;
  // The modulus follows the 4-byte exponent, so the first prime starts at offset 24 + 4 + 128 =
  // 156 and the second 64 bytes later.
  const u8* p = e + 4 + 128;
  RsaKey key;
  RsaKeyInit(&key);
  ASSERT_EQ(RsaKeyFromPrimes(1024, 4, e, p, 64, p + 64, 64, &key), 0u);
  // Both blobs must hold the same modulus, or the public one could not verify what these primes
  // sign.
  EXPECT_EQ(std::memcmp(publicBlob.data() + 28, e + 4, 128), 0);
  const u8 data[] = "TEST TEST TEST";
  u8 block[128];
  // Builds the PKCS #1 v1.5 signature block by hand: 00 01, a run of FF, a 00, the prefix and the
  // digest.
  std::memset(block, 0xFF, sizeof block);
  block[0] = 0;
  block[1] = 1;
  // The DER header that names SHA-256; its last byte, 0x20, announces the 32 digest bytes that
  // follow.
  const u8 prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // 128 - 32 - 19 = 77, so the zero separator lands at 76 and the FF bytes fill 2 to 75.
  const u32 at = sizeof block - 32 - sizeof prefix;
  block[at - 1] = 0;
  std::memcpy(block + at, prefix, sizeof prefix);
  u32 digestLength = 32;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, data, 14, block + at + sizeof prefix, &digestLength));
  // libcrypto hashes the same.
  u8 check[32];
  // Comparing the digests first means that a later verification failure points to the RSA step and
  // not to the hash.
  ASSERT_TRUE(LoadOpenSSL().Digest(32, data, 14, check));
  ASSERT_EQ(std::memcmp(check, block + at + sizeof prefix, 32), 0);
  // Works in place: the padded block goes in and the signature, most significant byte first, comes
  // out in the same 128 bytes.
  ASSERT_EQ(RsaPrivate(&key, block, sizeof block), 0u);
  RsaKeyFree(&key);
  // CryptoAPI hands the signature over little-endian.
  TestBytes signature(block, block + sizeof block);
  std::reverse(signature.begin(), signature.end());
  const u32 length = static_cast<u32>(signature.size());
  EXPECT_TRUE(TestCngVerify(publicBlob.data(), static_cast<u32>(publicBlob.size()), kCalgSha256, data, 14,
                            signature.data(), length));
  // The signature is still intact here and in the next check; only the hash algorithm, then the
  // data length, differs from what was signed.
  EXPECT_FALSE(TestCngVerify(publicBlob.data(), static_cast<u32>(publicBlob.size()), kCalgSha1, data, 14,
                             signature.data(), length));
  EXPECT_FALSE(TestCngVerify(publicBlob.data(), static_cast<u32>(publicBlob.size()), kCalgSha256, data, 13,
                             signature.data(), length));
  signature[5] ^= 1;
  EXPECT_FALSE(TestCngVerify(publicBlob.data(), static_cast<u32>(publicBlob.size()), kCalgSha256, data, 14,
                             signature.data(), length));
  EXPECT_FALSE(TestCngVerify(publicBlob.data(), 20, kCalgSha256, data, 14, signature.data(), length));
}

// Key lengths are the curve's bits rounded up to whole bytes, so 521 bits need 66. One side comes
// in CryptoAPI form and the other in CNG form, so agreement also shows that both forms carry
// usable keys.
TEST_F(TestCng, EcBlobsAndAgreementFromBothEnds) {
  const u8 shared[] = "SHARED DATA";
  const struct {
    u32 bits, keyLength;
    const char *publicMagic, *privateMagic;
  } kCurves[] = {{256, 32, "ECK1", "ECK2"}, {384, 48, "ECK3", "ECK4"}, {521, 66, "ECK5", "ECK6"}};
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.bits);
    TestBytes aConverted, aPublic, bPrivate, bPublic;
    ASSERT_TRUE(TestCspMakeKeyBlob(kCalgEcdh, c.bits, true, &aConverted, &aPublic));
    ASSERT_TRUE(TestCspMakeKeyBlob(kCalgEcdh, c.bits, false, &bPrivate, &bPublic));
    // Eight bytes of CryptoAPI header, eight of magic and key length, then X, Y and the private
    // number: 112 bytes for P-256 and 214 for P-521.
    ASSERT_EQ(aConverted.size(), 8 + 8 + 3u * c.keyLength);
    EXPECT_EQ(Word(aConverted, 4), kCalgEcdh);
    EXPECT_EQ(std::memcmp(aConverted.data() + 8, c.privateMagic, 4), 0);
    EXPECT_EQ(std::memcmp(bPublic.data(), c.publicMagic, 4), 0);
    ASSERT_EQ(bPublic.size(), 8 + 2u * c.keyLength);
    // Without its first eight bytes the CryptoAPI blob is a CNG private blob, the form
    // TestCngDerive is given on the other side too.
    const TestBytes aPrivate(aConverted.begin() + 8, aConverted.end());
    for (u32 hash : {kCalgSha1, kCalgSha512}) {
      TestBytes one, two;
      // The length of 12 counts the terminator of the 11-letter text. The two calls swap whose
      // private and whose public key is used, and must reach the same secret.
      ASSERT_TRUE(TestCngDerive(aPrivate, bPublic, hash, shared, 12, &one));
      ASSERT_TRUE(TestCngDerive(bPrivate, aPublic, hash, shared, 12, &two));
      EXPECT_EQ(one, two);
      EXPECT_EQ(one.size(), hash == kCalgSha1 ? 20u : 64u);
      TestBytes other;
      // One byte less of the shared data must change the result; otherwise the data would not
      // enter the derivation at all.
      ASSERT_TRUE(TestCngDerive(bPrivate, aPublic, hash, shared, 11, &other));
      EXPECT_NE(one, other);
    }
    // A public blob where a private one belongs, and keys of two curves.
    TestBytes out;
    EXPECT_FALSE(TestCngDerive(aPublic, bPublic, kCalgSha1, shared, 12, &out));
  }
  TestBytes p256, p256Public, p384, p384Public, out;
  ASSERT_TRUE(TestCspMakeKeyBlob(kCalgEcdh, 256, false, &p256, &p256Public));
  ASSERT_TRUE(TestCspMakeKeyBlob(kCalgEcdh, 384, false, &p384, &p384Public));
  // Each key is valid by itself, so it is the mix of curves that has to be refused.
  EXPECT_FALSE(TestCngDerive(p256, p384Public, kCalgSha1, shared, 12, &out));
  // 300 bits matches no curve, and DES has no key pair to put in a blob; both must fail instead of
  // falling back to some other key.
  EXPECT_FALSE(TestCspMakeKeyBlob(kCalgEcdsa, 300, false, &out, nullptr));
  EXPECT_FALSE(TestCspMakeKeyBlob(kCalgDes, 56, false, &out, nullptr));
}

}  // namespace

// CDerCertificate: decoding of real certificates, queries on their fields,
// refusal of damaged input, and certificates assembled with the setters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/CertificateFuzzTarget.h"
#include "common/Bytes.h"
#include "common/CorpusReplay.h"
#include "pki/DerCertificate.h"

namespace {

using testbytes::Hex;

// A self-signed P-256 CA (a two-attribute RDN, basicConstraints CA:TRUE,
// keyUsage keyCertSign|cRLSign, subject and authority key identifiers) and
// an end-entity certificate it issued (e-mail in subject and altName, EKU).
const char* kCaHex =
    "308201d230820177a003020102020400a1b2c3300a06082a8648ce3d040302303e310b3009060355040613025345311d300b0603"
    "55"
    "040b0c04556e6974300e060355040a0c074578616d706c653110300e06035504030c0754657374204341301e170d323631323136"
    "31"
    "31333435335a170d3336313231333131333435335a303e310b3009060355040613025345311d300b060355040b0c04556e69743"
    "00e060355040a0c074578616d706c653110300e06035504030c07546573742043413059301306072a8648ce3d020106082a8648c"
    "e"
    "3d0301070342000460da0f4cde58dffcd93c988cb393dce96a3c7a9f60663f5c608526dada10941d68cd056cfac40b4f0ca8ba0e"
    "676e57556b1db9d0baec8d3de084acd2f969ffdca3633061301f0603551d23041830168014192032c0d18bf5794909927d0fa380"
    "71710c419b300f0603551d130101ff040530030101ff300e0603551d0f0101ff040403020106301d0603551d0e04160414192032"
    "c0"
    "d18bf5794909927d0fa38071710c419b300a06082a8648ce3d0403020349003046022100dab0a02505615110fe73fee3f222e108"
    "593a9b246d2179735e794d2eabc09cd70221008c3f2514369ce6ef78594a35ecfeff68e1c3578faaaefe1aa90012410825b980";
// Digest over exactly the bytes of kCaHex, in upper-case hex: 20 bytes, 40 digits. It has to be
// renewed whenever the CA certificate above is replaced.
const char* kCaThumbprint = "AD61E88E6C07F2DE3E17D1A400439A91A3473888";
const char* kLeafHex =
    "308201ef30820195a0030201020203008001300a06082a8648ce3d040302303e310b3009060355040613025345311d300b060355"
    "040b0c04556e6974300e060355040a0c074578616d706c653110300e06035504030c0754657374204341301e170d323631323136"
    "31"
    "31333435335a170d3237313231363131333435335a3030310d300b06035504030c044c656166311f301d06092a864886f70d0109"
    "0116106c656166406578616d706c652e636f6d3059301306072a8648ce3d020106082a8648ce3d030107034200045bd0ed51b3a7"
    "93601fa8c92dc8a95d9f527729ae332a756679922947a73877b87c6324ece9629ab95438419fb2ab34366f4879a86e28bb550def"
    "8e3cacf5b631a3818f30818c300e0603551d0f0101ff0404030205a0301d0603551d250416301406082b0601050507030206082b"
    "06010505070304301d0603551d0e04160414aedb5b1d05c36ed2b1a588ed39d7d6cd3763232b301f0603551d2304183016801419"
    "2"
    "032c0d18bf5794909927d0fa38071710c419b301b0603551d110414301281106c656166406578616d706c652e636f6d300a06082"
    "a"
    "8648ce3d0403020348003045022100e240efba14472ecdcaf761ff8140e122c328a31b9f222e71a03a2688d6e6c8e5022006ee63"
    "ab5879b741ed76860101c88d49a222975e339c7fa41a50746d6459facb";

// Gives each test freshly decoded certificates, so a test may alter them. A failed ASSERT in SetUp
// keeps the test body from running on half-loaded objects.
class DerCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caBytes = Hex(kCaHex);
    leafBytes = Hex(kLeafHex);
    ASSERT_EQ(ca.Load(caBytes.data(), static_cast<u32>(caBytes.size())), 0);
    ASSERT_EQ(leaf.Load(leafBytes.data(), static_cast<u32>(leafBytes.size())), 0);
  }
  std::vector<u8> caBytes, leafBytes;
  // Declared after the byte vectors and therefore destroyed before them, so the input bytes
  // outlive both certificates.
  CDerCertificate ca, leaf;
};

TEST_F(DerCertificateTest, DecodesFieldsOfARealCertificate) {
  // The odd start value proves that the getter writes its output. The encoded version counts from
  // zero, so 2 means an X.509 v3 certificate.
  u32 version = 9;
  ca.GetVersion(&version);
  EXPECT_EQ(version, 2u);
  // Attribute types appear as dotted OIDs. A comma parts the RDNs and a plus sign joins attributes
  // of the same RDN, so Unit and Example belong together.
  EXPECT_STREQ(ca.subjectText, "2.5.4.6=SE, 2.5.4.11=Unit + 2.5.4.10=Example, 2.5.4.3=Test CA");
  EXPECT_STREQ(leaf.issuerText, ca.subjectText);
  EXPECT_STREQ(leaf.subjectText, "2.5.4.3=Leaf, 1.2.840.113549.1.9.1=leaf@example.com");
  char text[128];
  ASSERT_EQ(ca.GetSerialNumberHex(text, sizeof text), 0);
  EXPECT_STREQ(text, "00A1B2C3");  // the leading 00 stays
  // Eight digits need nine bytes with the terminator; a buffer of 8 is refused instead of getting
  // a shortened number.
  EXPECT_EQ(ca.GetSerialNumberHex(text, 8), kDerBufferTooSmall);
  EXPECT_STREQ(ca.tbsSignature.oid.text, "1.2.840.10045.4.3.2");
  EXPECT_TRUE(ca.IsSelfIssued());
  EXPECT_TRUE(ca.IsCa(false));
  EXPECT_TRUE(ca.IsRootCa());
  EXPECT_FALSE(leaf.IsCa(false));
  EXPECT_TRUE(leaf.IsIssuedBy(ca));
  EXPECT_FALSE(ca.IsIssuedBy(leaf));
  // Depends on the clock of the machine: it holds until the notAfter that ValidityTextsAndPeriod
  // spells out.
  EXPECT_FALSE(ca.IsExpired());
  EXPECT_EQ(ca.GetKeyType(), 3);
  EXPECT_EQ(ca.GetKeyBits(), 256u);
  u8 usage = 0;
  ASSERT_EQ(ca.GetKeyUsage(&usage), 0);
  // Key usage bits count from the top of the byte: keyCertSign is bit 5 (0x04) and cRLSign is bit
  // 6 (0x02), together 0x06.
  EXPECT_EQ(usage, 0x06);
  // 0xA0 is digitalSignature (0x80) plus keyEncipherment (0x20), both set in the leaf; the next
  // check asks for keyCertSign, which the leaf lacks.
  EXPECT_TRUE(leaf.HasKeyUsage(0xA0));
  EXPECT_FALSE(leaf.HasKeyUsage(0x04));
  EXPECT_TRUE(leaf.HasExtendedKeyUsage("1.3.6.1.5.5.7.3.4"));
  EXPECT_FALSE(leaf.HasExtendedKeyUsage("1.3.6.1.5.5.7.3.1"));
  // The CA has no extended key usage extension, and its absence counts as not having the usage
  // rather than as having them all.
  EXPECT_FALSE(ca.HasExtendedKeyUsage("1.3.6.1.5.5.7.3.4"));
  ASSERT_TRUE(leaf.GetAuthorityKeyIdHex(text, sizeof text));
  EXPECT_STREQ(text, "192032C0D18BF5794909927D0FA38071710C419B");
  // The argument is a list parted by semicolons. The first entry fails and the second matches
  // despite its lower-case digits; a mere prefix of the identifier, as in the next check, does
  // not.
  EXPECT_TRUE(leaf.MatchAuthorityKeyId("0011;192032c0d18bf5794909927d0fa38071710c419b"));
  EXPECT_FALSE(leaf.MatchAuthorityKeyId("192032C0"));
  ASSERT_TRUE(ca.GetSubjectKeyIdHex(text, sizeof text));
  EXPECT_STREQ(text, "192032C0D18BF5794909927D0FA38071710C419B");
  ASSERT_EQ(leaf.GetAltName(text, sizeof text, true), 0);
  EXPECT_STREQ(text, "leaf@example.com");
  // The result is a code and not a truth value: -1 for absent, 0 for present. The 0 is no index
  // either, since the altName is the last of the leaf's five extensions.
  EXPECT_EQ(ca.HasExtension("2.5.29.17"), -1);
  EXPECT_EQ(leaf.HasExtension("2.5.29.17"), 0);
  const char* oid = nullptr;
  // Indexes follow the order in the certificate: authority key identifier, basicConstraints, key
  // usage, subject key identifier. Outputs that are not wanted may be null.
  ASSERT_EQ(ca.GetExtensionByIndex(1, &oid, nullptr, nullptr), 0);
  EXPECT_STREQ(oid, "2.5.29.19");
  EXPECT_EQ(ca.extensions[1].critical, 1u);
  // This extension leaves out the critical flag, whose DER default is FALSE; entry 1 encodes it as
  // FF and reads back as 1.
  EXPECT_EQ(ca.extensions[0].critical, 0u);
  // The CA has four extensions, so 4 is the first index past the end. Index 32 lies past the whole
  // table, which holds 32 entries.
  EXPECT_EQ(ca.GetExtensionByIndex(4, &oid, nullptr, nullptr), -1);
  EXPECT_EQ(ca.GetExtensionByIndex(32, &oid, nullptr, nullptr), -1);
}

TEST_F(DerCertificateTest, ValidityTextsAndPeriod) {
  char notBefore[20], notAfter[20];
  ASSERT_TRUE(ca.GetValidityText(notBefore, sizeof notBefore, notAfter, sizeof notAfter, false, false));
  // The certificate stores a two-digit year (261216113453Z); the text comes out with four digits.
  // That makes 15 characters plus the terminator, so the 13 bytes offered below cannot hold it.
  EXPECT_STREQ(notBefore, "20261216113453Z");
  EXPECT_STREQ(notAfter, "20361213113453Z");
  EXPECT_FALSE(ca.GetValidityText(notBefore, 13, notAfter, sizeof notAfter, false, false));
  u32 remaining = 0, total = 0, notYet = 7;
  ASSERT_EQ(ca.GetValidityPeriod(true, &remaining, &total, &notYet), 0);
  // The total is in days and depends on the certificate alone: ten years with three leap days are
  // 3653 days, and notAfter falls three days short of that. The remaining days change with the
  // clock, so they are only checked against this limit.
  EXPECT_EQ(total, 3650u);
  EXPECT_LE(remaining, total);
}

TEST_F(DerCertificateTest, Thumbprints) {
  char hex[41];
  ASSERT_EQ(ca.GetThumbprintHex(hex, sizeof hex), 0);
  EXPECT_STREQ(hex, kCaThumbprint);
  char shortHex[11];
  // A short buffer gives a shortened thumbprint and still returns 0, unlike the serial number: 11
  // bytes hold 10 digits, or five digest bytes, and the terminator.
  ASSERT_EQ(ca.GetThumbprintHex(shortHex, sizeof shortHex), 0);
  EXPECT_STREQ(shortHex, "AD61E88E6C");
  char* text = ca.GetThumbprintText();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, kCaThumbprint);
  // The text belongs to the caller and is released with free, not delete.
  std::free(text);
  u8 digest[20];
  u32 n = 19;
  // One byte too few fails, but the length is set to the 20 bytes needed, so a caller can allocate
  // and ask again.
  EXPECT_EQ(ca.GetThumbprint(digest, &n), kDerBufferTooSmall);
  EXPECT_EQ(n, 20u);
  // Only the whole value selects a certificate.
  std::string lower(kCaThumbprint);
  // The inner cast is needed because tolower is undefined for negative values other than EOF, and
  // plain char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(ca.MatchThumbprint(lower.c_str()));
  EXPECT_FALSE(ca.MatchThumbprint(""));
  EXPECT_FALSE(ca.MatchThumbprint("ad61e88e"));
  EXPECT_FALSE(ca.MatchThumbprint((std::string(kCaThumbprint) + "0").c_str()));
  EXPECT_FALSE(leaf.MatchThumbprint(kCaThumbprint));
}

TEST_F(DerCertificateTest, TrailingBytesAfterAndInsideTheCertificate) {
  std::vector<u8> extra = caBytes;
  extra.insert(extra.end(), {0x05, 0x00, 0xFF});
  CDerCertificate cert;
  ASSERT_EQ(cert.Load(extra.data(), static_cast<u32>(extra.size())), 0);
  u8* data = nullptr;
  u32 length = 0;
  cert.GetData(&data, &length);
  // The outer SEQUENCE length decides where the certificate ends. The three extra bytes are left
  // out of the data, and so out of the thumbprint and the comparison that follow.
  EXPECT_EQ(length, caBytes.size());
  EXPECT_TRUE(cert.MatchThumbprint(kCaThumbprint));
  EXPECT_EQ(cert.CompareEncoding(ca), 0);
  EXPECT_EQ(leaf.CompareEncoding(ca), -1);

  // A fourth element inside the top SEQUENCE: 30 82 01 d2 -> 01 d4, plus 05 00.
  std::vector<u8> fourth = caBytes;
  // Byte 3 is the low byte of the two-byte outer length. D2 plus 2 gives D4 without a carry, so
  // byte 2 can stay; now the extra element counts as content and is refused.
  fourth[3] = static_cast<u8>(fourth[3] + 2);
  fourth.insert(fourth.end(), {0x05, 0x00});
  EXPECT_EQ(cert.Load(fourth.data(), static_cast<u32>(fourth.size())), -1);
}

// Every prefix and every single-byte change of a real certificate either
// loads or fails with a code; the address sanitizer watches the reads.
TEST_F(DerCertificateTest, DamagedInputFailsCleanly) {
  // One object takes every load, so each attempt also starts from whatever the one before left
  // behind.
  CDerCertificate cert;
  for (size_t n = 0; n < leafBytes.size(); ++n) {
    // Each prefix gets a vector of its own size; reading past its end leaves the valid elements,
    // which the sanitizer can report. Passing leafBytes with a smaller length would hide such a
    // read.
    std::vector<u8> prefix(leafBytes.begin(), leafBytes.begin() + static_cast<long>(n));
    EXPECT_NE(cert.Load(prefix.data(), static_cast<u32>(n)), 0) << n;
  }
  for (size_t i = 0; i < leafBytes.size(); ++i) {
    // The three masks change the lowest bit, the highest bit and the whole byte. On a length byte,
    // 0x80 switches between the short and the long form.
    for (u8 flip : {0x01, 0x80, 0xFF}) {
      std::vector<u8> bad = leafBytes;
      bad[i] ^= flip;
      // Some changes, such as one inside the signature bytes, leave the structure intact and still
      // load. The queries then run on the damaged fields; their results are ignored because only
      // the memory accesses matter here.
      if (cert.Load(bad.data(), static_cast<u32>(bad.size())) == 0) {
        char text[256];
        cert.GetExtensionText("2.5.29.17", text, sizeof text);
        cert.GetAltName(text, sizeof text, false);
        u32 remaining = 0;
        cert.GetValidityPeriod(false, &remaining, nullptr, nullptr);
        cert.GetKeyBits();
      }
    }
  }
  EXPECT_EQ(cert.Load(nullptr, 10), kDerBadTag);
  // The length is right and only the tag is wrong: 31 is a SET where a certificate needs the
  // SEQUENCE tag 30.
  const u8 notSequence[] = {0x31, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(cert.Load(notSequence, sizeof notSequence), kDerBadTag);
}

TEST(DerCertificateTime, NormalizeTime) {
  // The size is the claimed buffer capacity. A two-digit year below 50 gets 20 in front, others
  // get 19; 13 characters grow to 15, so 16 bytes are the least with the terminator and 15 are
  // refused. A zone offset or a missing digit is refused too, and a refused text stays as it was.
  struct Case {
    const char* in;
    u32 size;
    bool ok;
    const char* out;
  } cases[] = {
      {"490101000000Z", 16, true, "20490101000000Z"},    {"500101000000Z", 16, true, "19500101000000Z"},
      {"20500101000000Z", 16, true, "20500101000000Z"},  {"490101000000Z", 15, false, "490101000000Z"},
      {"4901010000+0100", 20, false, "4901010000+0100"}, {"49010100000Z", 16, false, "49010100000Z"},
  };
  for (const Case& c : cases) {
    // Larger than each claimed size, so the copy fits even in the cases that pretend to have too
    // little room.
    char text[32];
    std::strcpy(text, c.in);
    EXPECT_EQ(CDerCertificate::NormalizeTime(text, c.size), c.ok) << c.in;
    EXPECT_STREQ(text, c.out);
  }
}

// A certificate built with the setters encodes and loads back with the same
// fields. The key info is the CA's.
TEST_F(DerCertificateTest, AssemblesAndEncodes) {
  u8* info = nullptr;
  u32 infoLength = 0;
  // A null buffer only asks for the length; the second call fills a buffer of that size.
  ASSERT_EQ(ca.GetPublicKeyInfo(nullptr, &infoLength), 0);
  std::vector<u8> key(infoLength);
  ASSERT_EQ(ca.GetPublicKeyInfo(key.data(), &infoLength), 0);
  (void)info;

  CDerCertificate made;
  made.SetVersion(2);
  const u8 serial[] = {0x02, 0x01, 0x05};
  // The field takes a pointer and a length for the complete INTEGER, tag and length bytes
  // included, so the array has to live until Encode has run.
  made.serialNumber = {serial, sizeof serial};
  // False sets the issuer and true the subject, as the texts read back below confirm.
  ASSERT_EQ(made.SetName(false, "CN=Test,O=Org"), 0);
  ASSERT_EQ(made.SetName(true, "CN=Subject"), 0);
  ASSERT_EQ(made.SetValidity("20260101000000Z", "20510101000000Z"), 0);
  EXPECT_EQ(made.notBefore.data[0], 0x17);  // 2026 as UTCTime
  // Tag and length take two bytes and the UTCTime text 13. RFC 5280 wants UTCTime through 2049 and
  // GeneralizedTime from 2050 on, hence the two different tags.
  EXPECT_EQ(made.notBefore.length, 15u);
  EXPECT_EQ(made.notAfter.data[0], 0x18);  // 2051 as GeneralizedTime
  // A well-formed SEQUENCE, but it holds just an INTEGER instead of an algorithm and a key. After
  // the refusal the real key can still be set.
  const u8 badKey[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(made.SetPublicKey(badKey, sizeof badKey), -1);
  ASSERT_EQ(made.SetPublicKey(key.data(), infoLength), 0);
  EXPECT_TRUE(made.IsSamePublicKey(key.data(), infoLength));
  // Extension values are passed with their OCTET STRING wrapper (04 04). Inside is a BIT STRING
  // with 7 unused bits and the value 80, which is digitalSignature.
  const u8 usage[] = {0x04, 0x04, 0x03, 0x02, 0x07, 0x80};
  ASSERT_EQ(made.AddExtension("2.5.29.15", usage, sizeof usage), 0);
  const u8 text[] = {0x04, 0x03, 0x0C, 0x01, 0x41};
  ASSERT_EQ(made.AddExtension("1.2.3.4", text, sizeof text), 0);
  const u8 signature[] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
  ASSERT_EQ(made.SetSignatureAlgorithm("1.2.840.10045.4.3.2", signature, sizeof signature), 0);
  // ECDSA identifiers carry no parameters.
  EXPECT_EQ(made.signatureAlgorithm.encoding.length, 12u);

  std::vector<u8> out(2048);
  u32 outLength = static_cast<u32>(out.size());
  ASSERT_EQ(made.Encode(out.data(), &outLength), 0);
  CDerCertificate back;
  ASSERT_EQ(back.Load(out.data(), outLength), 0);
  EXPECT_STREQ(back.issuerText, "2.5.4.3=Test, 2.5.4.10=Org");
  EXPECT_STREQ(back.subjectText, "2.5.4.3=Subject");
  u8 bits = 0;
  ASSERT_EQ(back.GetKeyUsage(&bits), 0);
  EXPECT_EQ(bits, 0x80);
  char buffer[64];
  ASSERT_EQ(back.GetExtensionText("1.2.3.4", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "A");
  // AddExtension is given no critical flag, and the extension reads back as not critical.
  EXPECT_EQ(back.extensions[0].critical, 0u);
  EXPECT_FALSE(back.IsExpired());
  char notBefore[20], notAfter[20];
  ASSERT_TRUE(back.GetValidityText(notBefore, 20, notAfter, 20, false, false));
  EXPECT_STREQ(notBefore, "20260101000000Z");
  EXPECT_STREQ(notAfter, "20510101000000Z");
  u8 sig[16];
  u32 sigLength = sizeof sig;
  char oid[64];
  u8 parameters[8];
  u32 parametersLength = sizeof parameters;
  ASSERT_EQ(back.GetSignatureValue(oid, sizeof oid, parameters, &parametersLength, sig, &sigLength), 0);
  EXPECT_STREQ(oid, "1.2.840.10045.4.3.2");
  EXPECT_EQ(parametersLength, 0u);
  // The value comes back as the eight bytes that were set, without the unused-bits byte of the BIT
  // STRING around it.
  EXPECT_EQ(sigLength, sizeof signature);

  // Re-encoding a decoded certificate reproduces its bytes.
  std::vector<u8> again(2048);
  u32 againLength = static_cast<u32>(again.size());
  ASSERT_EQ(leaf.Encode(again.data(), &againLength), 0);
  ASSERT_EQ(againLength, leafBytes.size());
  EXPECT_EQ(std::memcmp(again.data(), leafBytes.data(), againLength), 0);
}

TEST(DerCertificateAlgorithm, SignatureAlgorithmParameters) {
  // PKCS#1 v1.5 signatures carry a NULL. RSA-PSS without a hash gets an empty SEQUENCE, which
  // means the defaults; with a hash OID after the comma, that hash is used for the message and for
  // MGF1, and the salt length is 0x20, the 32 bytes of a SHA-256 digest.
  struct Case {
    const char* text;
    const char* parametersHex;  // as encoded inside the identifier
  } cases[] = {
      {"1.2.840.113549.1.1.11", "0500"},
      {"1.2.840.113549.1.1.10", "3000"},
      {"1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1",
       "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d06096086480165030402010500a20"
       "302"
       "0120"},
  };
  for (const Case& c : cases) {
    CDerCertificate cert;
    const u8 signature[] = {1, 2, 3};
    ASSERT_EQ(cert.SetSignatureAlgorithm(c.text, signature, sizeof signature), 0) << c.text;
    const std::vector<u8> expected = Hex(c.parametersHex);
    ASSERT_EQ(cert.tbsSignature.parameters.length, expected.size()) << c.text;
    EXPECT_EQ(std::memcmp(cert.tbsSignature.parameters.data, expected.data(), expected.size()), 0) << c.text;
    // A certificate names its algorithm twice, and the two must agree. Comparing the pointers
    // shows that both fields refer to one encoding.
    EXPECT_EQ(cert.signatureAlgorithm.encoding.data, cert.tbsSignature.encoding.data);
    // The three signature bytes are stored as a BIT STRING: tag, length and unused-bits byte come
    // first, which makes six.
    EXPECT_EQ(cert.signatureValue.length, 6u);
  }
}

TEST(DerCertificateExtensions, ExtensionTextsAndTableLimit) {
  // String types become plain text, with two bytes per character in the BMPString case; other
  // types, such as the INTEGER, become the hex of the whole element after 0x. In the last case the
  // header promises five bytes where three follow.
  struct Case {
    std::vector<u8> value;
    int rc;
    const char* text;
  } cases[] = {
      {{0x04, 0x03, 0x0C, 0x01, 0x41}, 0, "A"},
      {{0x04, 0x03, 0x02, 0x01, 0x05}, 0, "0x020105"},
      {{0x04, 0x06, 0x1E, 0x04, 0x00, 0x41, 0x00, 0x42}, 0, "AB"},
      {{0x04, 0x05, 0x0C, 0x01, 0x41}, -1, ""},  // length disagrees
  };
  for (const Case& c : cases) {
    CDerCertificate cert;
    // Adding succeeds even for the value with the wrong length; the mismatch only shows when the
    // text is read, which then leaves an empty string.
    ASSERT_EQ(cert.AddExtension("1.2.3", c.value.data(), static_cast<u32>(c.value.size())), 0);
    char text[32];
    EXPECT_EQ(cert.GetExtensionText("1.2.3", text, sizeof text), c.rc);
    EXPECT_STREQ(text, c.text);
    // The name "0" reaches the extension as well, although its OID is 1.2.3.
    EXPECT_EQ(cert.GetExtensionText("0", text, sizeof text), c.rc);
  }
  CDerCertificate cert;
  const u8 value[] = {0x04, 0x00};
  // Fills the table with 32 different OIDs, 1.2.0 to 1.2.31, so a new one is refused while 1.2.5
  // still finds its place.
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(cert.AddExtension(("1.2." + std::to_string(i)).c_str(), value, sizeof value), 0);
  EXPECT_EQ(cert.AddExtension("1.2.99", value, sizeof value), -1);
  EXPECT_EQ(cert.AddExtension("1.2.5", value, sizeof value), 0);  // same OID reuses its entry
}

// The certificate fuzz corpus stays a regression test of the normal run.
TEST(DerCertificateCorpus, ReplaysEveryInput) {
  const std::filesystem::path folder = testcorpus::Folder("certificate");
  // Must stay fatal: directory_iterator throws on a folder that does not exist.
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  size_t loaded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::vector<u8> input = testcorpus::ReadAll(entry.path());
    EXPECT_TRUE(fuzz::RunOne(input.data(), input.size(), fuzz::CertificateFuzzOne));
    CDerCertificate cert;
    if (cert.Load(input.data(), static_cast<u32>(input.size())) == 0) ++loaded;
  }
  // Guards against a corpus that is empty or holds nothing but refused inputs, with which the loop
  // would pass without reaching a decoded certificate.
  EXPECT_GT(loaded, 0u);
}

}  // namespace

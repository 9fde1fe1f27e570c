/*
 * Checks the translation between mechanism numbers, dotted OID texts and DER AlgorithmIdentifiers.
 * The OID text is the hub: mechanisms are written to it and read back, it is split into digest,
 * raw and combined mechanism, and decoded DER is reduced to it. For RSASSA-PSS the text can be a
 * pair, scheme OID, comma and hash OID, since the scheme alone names no hash. The table of
 * encodings is built with small DER helpers and goes through DerDecodeAlgorithm before the
 * mapping, while the last two tests fill the decoded struct by hand to reach inputs the helpers do
 * not produce.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/Der.h"
#include "pki/SignatureAlgorithm.h"

namespace {

using Bytes = std::vector<u8>;

constexpr const char* kPss = "1.2.840.113549.1.1.10";
constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kSha224 = "2.16.840.1.101.3.4.2.4";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kSha384 = "2.16.840.1.101.3.4.2.2";
constexpr const char* kSha512 = "2.16.840.1.101.3.4.2.3";
// Asks CertificateSignatureMechanism for the mechanism without a digest. It differs from 0, which
// is refused: CKK_RSA with this value gives 0x1, CKK_RSA with 0 gives 0.
constexpr u32 kNoDigest = 0xFFFFFFFF;

// ---- DER building helpers (short and long definite lengths) ---------------

using derwriter::Cat;
using derwriter::Tlv;
// Gives the whole element, tag and length included, so it can be placed straight into a SEQUENCE.
// The length goes in as the buffer's capacity and comes back as the bytes written. EXPECT is used
// because ASSERT cannot return from a function with a result.
Bytes Oid(const char* text) {
  u8 buffer[64];
  u32 length = sizeof buffer;
  EXPECT_EQ(DerEncodeOid(text, buffer, &length), 0) << text;
  return Bytes(buffer, buffer + length);
}

const Bytes kNull{0x05, 0x00};

// Empty parameters leave the field out altogether, which is a different encoding from an explicit
// NULL. For kSha1 the result is 30 07 06 05 2B 0E 03 02 1A; with kNull the outer length becomes 09
// and 05 00 follows.
Bytes AlgorithmId(const char* oid, const Bytes& parameters = {}) {
  return Tlv(0x30, Cat({Oid(oid), parameters}));
}

// RSASSA-PSS-params as the common encoders write them.
Bytes PssParams(const char* hash, u8 salt, bool hashNull = true) {
  // The same hash identifier serves as the hash field and as the parameter of the mask function,
  // so the two agree. The salt length is a one-byte INTEGER, so values from 0x80 up would read as
  // negative. The trailer field is left out and takes its default.
  const Bytes hashId = AlgorithmId(hash, hashNull ? kNull : Bytes{});
  return Tlv(0x30, Cat({Tlv(0xA0, hashId), Tlv(0xA1, AlgorithmId("1.2.840.113549.1.1.8", hashId)),
                        Tlv(0xA2, Bytes{0x02, 0x01, salt})}));
}

// Decodes the encoding as the certificate codec would and maps it.
struct Mapped {
  // The numbers start at 0x5A5A so that an output the mapping did not write cannot pass for a real
  // answer of 0, which rsaEncryption gives as its digest.
  const char* text = nullptr;
  u32 digest = 0x5A5A;
  u32 raw = 0x5A5A;
  u32 combined = 0x5A5A;
};

// Decoding has to succeed even for encodings the mapping refuses; a refusal shows as a null text.
// DerAlgorithm refers to its parameters by pointer and length, so the encoding must stay alive
// until the mapping is done.
Mapped MapEncoding(const Bytes& encoding) {
  DerAlgorithm algorithm{};
  EXPECT_EQ(DerDecodeAlgorithm(encoding.data(), static_cast<u32>(encoding.size()), &algorithm), 0);
  Mapped m;
  m.text = DerAlgorithmToMechanism(algorithm, &m.digest, &m.raw, &m.combined);
  return m;
}

// Building a std::string from a null pointer is undefined, so a refused mapping is turned into a
// visible word that matches no OID text.
std::string Text(const char* text) { return text ? text : "(null)"; }

// ---- Mechanism <-> OID text -------------------------------------------------

TEST(SignatureAlgorithmTest, EveryWrittenOidReadsBackAsItsMechanism) {
  const u32 mechanisms[] = {0x1,   0x5,   0x6,    0xD,    0xE,    0x40,   0x41,   0x42,
                            0x43,  0x44,  0x45,   0x46,   0x210,  0x220,  0x250,  0x255,
                            0x260, 0x270, 0x1041, 0x1042, 0x1043, 0x1044, 0x1045, 0x1046};
  for (u32 mechanism : mechanisms) {
    const char* oid = CertificateMechanismToOid(mechanism);
    ASSERT_NE(oid, nullptr) << std::hex << mechanism;
    EXPECT_EQ(CertificateOidToMechanism(oid), mechanism) << oid;
  }
  // The round trip above would also pass if both directions shared the same wrong text, so two
  // texts are pinned literally, one of them a PSS pair.
  EXPECT_STREQ(CertificateMechanismToOid(CKM_SHA256_RSA_PKCS_PSS),
               "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1");
  EXPECT_STREQ(CertificateMechanismToOid(CKM_ECDSA_SHA384), "1.2.840.10045.4.3.3");
}

// 0x1050 and 0x221 are one-way: the next test reads OIDs into them, but no OID is written for
// them. That is why they are missing from the round-trip list.
TEST(SignatureAlgorithmTest, MechanismsWithoutOidGiveNull) {
  for (u32 mechanism : {0u, 0x3u, 0x47u, 0x108Au, 0x1050u, 0x221u, 0xFFFFFFFFu})
    EXPECT_EQ(CertificateMechanismToOid(mechanism), nullptr) << std::hex << mechanism;
}

struct OidCase {
  const char* text;
  u32 mechanism;
};

TEST(SignatureAlgorithmTest, OidTextsMapToMechanisms) {
  // The table keeps bare pointers, so the joined texts need named strings that live until the loop
  // ends.
  const std::string pssSha224 = std::string(kPss) + "," + kSha224;
  const std::string pssSha384 = std::string(kPss) + "," + kSha384;
  const OidCase cases[] = {
      {"1.2.840.113549.1.1.11", 0x40},
      {"1.2.840.113549.1.1.11,anything", 0x40},  // the text before the comma decides
      {kPss, 0xD},
      {pssSha384.c_str(), 0x44},
      {pssSha224.c_str(), 0xD},  // a PSS hash without a mechanism of its own
      {"1.2.840.10045.2.1", 0x1041},
      {"1.3.133.16.840.63.0.2", 0x1050},
      {"1.2.840.113549.2.7", 0x221},
      {"1.2.840.113549.2.8", 0x256},
      {"1.2.840.113549.2.9", 0x251},
      {"1.2.840.113549.2.10", 0x261},
      {"1.2.840.113549.2.11", 0x271},
      {"2.16.840.1.101.3.4.1.7", 0x1088},  // id-aes128-CCM is CKM_AES_CCM, never CMAC
      // Comparisons are exact: prefixes, extensions and empty texts are unknown.
      {"1.2.840.113549.1.1", 0},
      {"1.2.840.113549.1.1.1.1", 0},
      {"1.2.840.113549.1.1.10x", 0},
      {"", 0},
      {",1.3.14.3.2.26", 0},
  };
  // An unknown text gives 0. PSS with SHA-224 still gives the plain 0xD here, although
  // CertificateSplitMechanism refuses the same text, so a nonzero result does not mean that the
  // hash is supported.
  for (const OidCase& c : cases) EXPECT_EQ(CertificateOidToMechanism(c.text), c.mechanism) << c.text;
  EXPECT_EQ(CertificateOidToMechanism(nullptr), 0u);
}

// ---- Splitting ----------------------------------------------------------------

struct SplitCase {
  // Owns its text, so the table can hold joined strings directly. The three numbers count only
  // when ok is true.
  std::string text;
  bool ok;
  u32 digest;
  u32 raw;
  u32 combined;
};

// Raw is the mechanism that signs a finished digest, combined the one that hashes as well. PSS
// with SHA-256 splits into digest 0x250, raw 0xD and combined 0x43; a bare key OID has digest 0
// and the same value for raw and combined.
TEST(SignatureAlgorithmTest, SplitGivesDigestAndRawMechanism) {
  const std::string pss = kPss;
  const SplitCase cases[] = {
      {"1.2.840.113549.1.1.1", true, 0, 0x1, 0x1},
      {"1.2.840.113549.1.1.4", true, 0x210, 0x1, 0x5},
      {"1.2.840.113549.1.1.5", true, 0x220, 0x1, 0x6},
      {"1.2.840.113549.1.1.11", true, 0x250, 0x1, 0x40},
      {"1.2.840.113549.1.1.12", true, 0x260, 0x1, 0x41},
      {"1.2.840.113549.1.1.13", true, 0x270, 0x1, 0x42},
      {"1.2.840.113549.1.1.14", true, 0x255, 0x1, 0x46},
      // A bare RSASSA-PSS identifier stands for the SHA-1 defaults of RFC 4055.
      {pss, true, 0x220, 0xD, 0xE},
      {pss + "," + kSha1, true, 0x220, 0xD, 0xE},
      {pss + "," + kSha256, true, 0x250, 0xD, 0x43},
      {pss + "," + kSha384, true, 0x260, 0xD, 0x44},
      {pss + "," + kSha512, true, 0x270, 0xD, 0x45},
      // A named hash that cannot be honoured must not fall back to another.
      {pss + "," + kSha224, false, 0, 0, 0},
      {pss + ",", false, 0, 0, 0},
      {"1.2.840.10045.2.1", true, 0, 0x1041, 0x1041},
      {"1.2.840.10045.4.1", true, 0x220, 0x1041, 0x1042},
      {"1.2.840.10045.4.3.1", true, 0x255, 0x1041, 0x1043},
      {"1.2.840.10045.4.3.2", true, 0x250, 0x1041, 0x1044},
      {"1.2.840.10045.4.3.3", true, 0x260, 0x1041, 0x1045},
      {"1.2.840.10045.4.3.4", true, 0x270, 0x1041, 0x1046},
      // Digests, MACs, key agreement and unknown texts are no signatures.
      {kSha256, false, 0, 0, 0},
      {"1.2.840.113549.2.9", false, 0, 0, 0},
      {"2.16.840.1.101.3.4.1.7", false, 0, 0, 0},
      {"1.3.133.16.840.63.0.2", false, 0, 0, 0},
      {"1.2.3.4", false, 0, 0, 0},
  };
  for (const SplitCase& c : cases) {
    u32 digest = 0x5A5A, raw = 0x5A5A, combined = 0x5A5A;
    ASSERT_EQ(CertificateSplitMechanism(c.text.c_str(), &digest, &raw, &combined), c.ok) << c.text;
    // What a refused split leaves in the outputs is not pinned, so callers should not read them
    // after false.
    if (!c.ok) continue;
    EXPECT_EQ(digest, c.digest) << c.text;
    EXPECT_EQ(raw, c.raw) << c.text;
    EXPECT_EQ(combined, c.combined) << c.text;
  }
  EXPECT_FALSE(CertificateSplitMechanism(nullptr, nullptr, nullptr, nullptr));
  // Each output may be null, so a caller can use the split just to ask whether a text names a
  // signature.
  EXPECT_TRUE(CertificateSplitMechanism("1.2.840.10045.4.3.2", nullptr, nullptr, nullptr));
}

TEST(SignatureAlgorithmTest, KeyTypeAndDigestGiveSignatureMechanism) {
  struct Case {
    u32 keyType, digest, combined;
  };
  // A result of 0 means that no mechanism fits. Digest 0x210 works with RSA but has no ECDSA
  // partner, and key type 1 is neither CKK_RSA nor CKK_EC.
  const Case cases[] = {
      {CKK_RSA, 0x210, 0x5},
      {CKK_RSA, 0x220, 0x6},
      {CKK_RSA, 0x250, 0x40},
      {CKK_RSA, 0x255, 0x46},
      {CKK_RSA, 0x260, 0x41},
      {CKK_RSA, 0x270, 0x42},
      {CKK_RSA, kNoDigest, 0x1},
      {CKK_EC, 0x220, 0x1042},
      {CKK_EC, 0x250, 0x1044},
      {CKK_EC, 0x255, 0x1043},
      {CKK_EC, 0x260, 0x1045},
      {CKK_EC, 0x270, 0x1046},
      {CKK_EC, kNoDigest, 0x1041},
      {CKK_EC, 0x210, 0},
      {CKK_RSA, 0, 0},
      {CKK_EC, 0, 0},
      {1, 0x250, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CertificateSignatureMechanism(c.keyType, c.digest), c.combined)
        << std::hex << c.keyType << " " << c.digest;
}

// CKK_RSA is also the answer for unknown and null texts, so it does not prove that the OID was
// recognised.
TEST(SignatureAlgorithmTest, EcdsaOidsHaveEcKeyType) {
  EXPECT_EQ(CertificateAlgorithmKeyType("1.2.840.10045.4.3.2"), CKK_EC);
  EXPECT_EQ(CertificateAlgorithmKeyType("1.2.840.10045.2.1"), CKK_EC);
  EXPECT_EQ(CertificateAlgorithmKeyType("1.2.840.113549.1.1.11"), CKK_RSA);
  EXPECT_EQ(CertificateAlgorithmKeyType(kPss), CKK_RSA);
  EXPECT_EQ(CertificateAlgorithmKeyType("1.2.3"), CKK_RSA);
  EXPECT_EQ(CertificateAlgorithmKeyType(nullptr), CKK_RSA);
}

// ---- Decoded AlgorithmIdentifiers ---------------------------------------------

struct AlgorithmCase {
  const char* name;
  Bytes encoding;
  const char* text;  // null: refused
  u32 digest, raw, combined;
};

TEST(SignatureAlgorithmTest, DecodedAlgorithmsGiveMechanisms) {
  // These strings must outlive the table, which stores their c_str() pointers.
  const std::string pss256 = std::string(kPss) + "," + kSha256;
  const std::string pss384 = std::string(kPss) + "," + kSha384;
  const std::string pss512 = std::string(kPss) + "," + kSha512;
  const std::string pss1 = std::string(kPss) + "," + kSha1;
  // Present but empty parameters select every PSS default, just as absent ones do, whereas NULL
  // parameters are refused.
  const Bytes emptySequence{0x30, 0x00};
  const AlgorithmCase cases[] = {
      {"sha256WithRSA, NULL", AlgorithmId("1.2.840.113549.1.1.11", kNull), "1.2.840.113549.1.1.11", 0x250,
       0x1, 0x40},
      {"sha1WithRSA, absent", AlgorithmId("1.2.840.113549.1.1.5"), "1.2.840.113549.1.1.5", 0x220, 0x1, 0x6},
      {"ecdsa-with-SHA256", AlgorithmId("1.2.840.10045.4.3.2"), "1.2.840.10045.4.3.2", 0x250, 0x1041, 0x1044},
      {"ecdsa-with-SHA512", AlgorithmId("1.2.840.10045.4.3.4"), "1.2.840.10045.4.3.4", 0x270, 0x1041, 0x1046},
      {"PSS bare", AlgorithmId(kPss), pss1.c_str(), 0x220, 0xD, 0xE},
      {"PSS defaults", AlgorithmId(kPss, emptySequence), pss1.c_str(), 0x220, 0xD, 0xE},
      {"PSS SHA-256", AlgorithmId(kPss, PssParams(kSha256, 32)), pss256.c_str(), 0x250, 0xD, 0x43},
      {"PSS SHA-384 hash without NULL", AlgorithmId(kPss, PssParams(kSha384, 48, false)), pss384.c_str(),
       0x260, 0xD, 0x44},
      {"PSS SHA-512", AlgorithmId(kPss, PssParams(kSha512, 64)), pss512.c_str(), 0x270, 0xD, 0x45},
      {"PSS SHA-1 spelled out", AlgorithmId(kPss, PssParams(kSha1, 20)), pss1.c_str(), 0x220, 0xD, 0xE},
      {"PSS hash only", AlgorithmId(kPss, Tlv(0x30, Tlv(0xA0, AlgorithmId(kSha256, kNull)))), pss256.c_str(),
       0x250, 0xD, 0x43},
      {"PSS salt only", AlgorithmId(kPss, Tlv(0x30, Tlv(0xA2, Bytes{0x02, 0x01, 0x10}))), pss1.c_str(), 0x220,
       0xD, 0xE},
      {"PSS trailer 1",
       AlgorithmId(kPss,
                   Tlv(0x30, Cat({Tlv(0xA0, AlgorithmId(kSha512)), Tlv(0xA3, Bytes{0x02, 0x01, 0x01})}))),
       pss512.c_str(), 0x270, 0xD, 0x45},
      // Refused: hashes without a PSS mechanism, broken or foreign parameters.
      {"PSS SHA-224", AlgorithmId(kPss, PssParams(kSha224, 28)), nullptr, 0, 0, 0},
      {"PSS trailer 2", AlgorithmId(kPss, Tlv(0x30, Tlv(0xA3, Bytes{0x02, 0x01, 0x02}))), nullptr, 0, 0, 0},
      {"PSS NULL parameters", AlgorithmId(kPss, kNull), nullptr, 0, 0, 0},
      {"PSS fields out of order",
       AlgorithmId(kPss,
                   Tlv(0x30, Cat({Tlv(0xA2, Bytes{0x02, 0x01, 0x20}), Tlv(0xA0, AlgorithmId(kSha256))}))),
       nullptr, 0, 0, 0},
      {"PSS unknown field", AlgorithmId(kPss, Tlv(0x30, Tlv(0xA4, Bytes{0x02, 0x01, 0x01}))), nullptr, 0, 0,
       0},
      {"PSS bytes after the parameters", AlgorithmId(kPss, Cat({emptySequence, kNull})), nullptr, 0, 0, 0},
      {"PSS hash field not an AlgorithmIdentifier", AlgorithmId(kPss, Tlv(0x30, Tlv(0xA0, Oid(kSha256)))),
       nullptr, 0, 0, 0},
      {"PSS indefinite parameters", AlgorithmId(kPss, Bytes{0x30, 0x80, 0x00, 0x00}), nullptr, 0, 0, 0},
      {"HMAC", AlgorithmId("1.2.840.113549.2.9", kNull), nullptr, 0, 0, 0},
      {"rsaEncryption key", AlgorithmId("1.2.840.113549.1.1.1", kNull), "1.2.840.113549.1.1.1", 0, 0x1, 0x1},
      {"unknown", AlgorithmId("1.2.3.4.5"), nullptr, 0, 0, 0},
  };
  for (const AlgorithmCase& c : cases) {
    const Mapped m = MapEncoding(c.encoding);
    if (!c.text) {
      // For a refusal only the null text is checked; the numbers in the table are placeholders.
      EXPECT_EQ(m.text, nullptr) << c.name << " gave " << Text(m.text);
      continue;
    }
    // Compares the characters and not the pointers, and a null result fails as "(null)" without
    // being dereferenced.
    EXPECT_EQ(Text(m.text), c.text) << c.name;
    EXPECT_EQ(m.digest, c.digest) << c.name;
    EXPECT_EQ(m.raw, c.raw) << c.name;
    EXPECT_EQ(m.combined, c.combined) << c.name;
  }
}

// Every cut of valid PSS parameters is refused without reading past them.
TEST(SignatureAlgorithmTest, TruncatedPssParametersAreRefused) {
  const Bytes full = PssParams(kSha256, 32);
  // Starts at 1 because zero bytes would mean absent parameters, which are valid and select SHA-1.
  // The full encoding has 54 bytes, so the cuts run from 1 to 53.
  for (size_t length = 1; length < full.size(); ++length) {
    Bytes cut(full.begin(), full.begin() + static_cast<long>(length));  // exact size for ASan
    DerAlgorithm algorithm{};
    // Filling the struct by hand takes the cut past DerDecodeAlgorithm, so the mapping's own
    // reading of the parameters has to notice it.
    std::strcpy(algorithm.oid.text, kPss);
    algorithm.parameters = {cut.data(), static_cast<u32>(cut.size())};
    u32 digest = 0;
    EXPECT_EQ(DerAlgorithmToMechanism(algorithm, &digest, nullptr, nullptr), nullptr) << length;
  }
}

TEST(SignatureAlgorithmTest, UnterminatedOidTextIsRefused) {
  DerAlgorithm algorithm{};
  // Fills the whole array and leaves no terminator, so treating the text as a C string would run
  // past its end. The mapping has to bound its search by the array size.
  std::memset(algorithm.oid.text, '1', sizeof algorithm.oid.text);
  EXPECT_EQ(DerAlgorithmToMechanism(algorithm, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace

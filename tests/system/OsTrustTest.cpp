// Trust and identity of the facade: signer check of detached signatures,
// byte blocks, SIDs and hex pairs, user and machine protection, and the
// Windows version tables over the platform profile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/DerWriter.h"
#include "core/ConfigTestRoot.h"
#include "crypto/Ecc.h"
#include "crypto/Rsa.h"
#include "crypto/SoftDigest.h"
#include "system/OsError.h"
#include "system/OsTrust.h"
#include "system/Protect.h"

namespace {

using Bytes = std::vector<u8>;

class TrustTest : public ConfigTestRoot {
 protected:
  void TearDown() override {
    // The external protector is state outside the fixture, so it is cleared here; otherwise a test
    // that runs after ComputerDataGoesToTheHostProtector would still have its data reversed by
    // Reverse.
    ProtectSetExternalProtector(nullptr, nullptr);
    ConfigTestRoot::TearDown();
  }
};

// ---- a minimal DER writer for the test's certificates ----

using derwriter::Cat;
using derwriter::Integer;
using derwriter::Tlv;
using testbytes::Text;
// Joins the parts in the order given and wraps them in tag 0x30, a DER SEQUENCE. Each part must
// already be a complete element.
Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }

// This and the following constants are whole elements, with tag 0x06 and a length byte in front,
// so they go into Seq without a further Tlv.
const Bytes kOidEcPublicKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kOidP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes kOidEcdsaSha256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const Bytes kOidRsa = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Bytes kOidRsaSha256 = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const Bytes kNull = {0x05, 0x00};

// Builds an X.509 certificate around the given public key, with one name serving as issuer and
// subject. Its signature field is two zero bytes, so the outcome in these tests rests on the key,
// the end date and the detached signature beside it.
Bytes Certificate(const Bytes& spki, const Bytes& signatureAlgorithm, const std::string& notAfter) {
  Bytes name = Seq({Tlv(0x31, Seq({Tlv(0x06, {0x55, 0x04, 0x0A}), Tlv(0x0C, Text("Vemox Test"))}))});
  // The start is a UTCTime (0x17) with a two-digit year, 1 January 2020. The end is a
  // GeneralizedTime (0x18) with four digits, because in X.509 a UTCTime year reaches no further
  // than 2049 and the tests need 2099.
  Bytes validity = Seq({Tlv(0x17, Text("200101000000Z")), Tlv(0x18, Text(notAfter))});
  // Tag 0xA0 is the explicit field 0 of the certificate; the value 2 in it means version 3, as
  // X.509 counts versions from zero.
  Bytes tbs = Seq({Tlv(0xA0, Integer({2})), Integer({0x01, 0x23}), Seq({signatureAlgorithm}), name, validity,
                   name, spki});
  return Seq({tbs, Seq({signatureAlgorithm}), Tlv(0x03, {0x00, 0x00})});
}

// Lays out the .sig file as a SEQUENCE of format version 1, the certificate, the algorithm number
// and the signature as an OCTET STRING. The certificate is already DER and goes in unwrapped,
// which is why the check can hand it back byte for byte.
Bytes SignatureFile(const Bytes& certificate, u8 algorithm, const Bytes& signature) {
  return Seq({Integer({1}), certificate, Integer({algorithm}), Tlv(0x04, signature)});
}

Bytes Sha256(const Bytes& data) {
  Sha256State state;
  Sha256Init(&state);
  Sha256Update(&state, data.data(), static_cast<u32>(data.size()));
  Bytes hash(32);
  Sha256Final(&state, hash.data());
  return hash;
}

// A fresh P-256 key pair per object, so two signers in one test have different keys. The object
// owns its curve until the destructor, so use it in place and do not copy it.
struct EcSigner {
  EccCurveParams* curve = EccFindCurve("secp256r1");
  Bytes d = Bytes(32), x = Bytes(32), y = Bytes(32);
  // EXPECT is used because a gtest ASSERT returns from the function and cannot stand in a
  // constructor. The && keeps key generation from running when the curve was not found.
  EcSigner() { EXPECT_TRUE(curve && EccGeneratePrivate(d.data(), x.data(), y.data(), curve)); }
  ~EcSigner() { EccFreeCurve(curve); }
  Bytes Spki() const {
    // In the BIT STRING the first 0x00 counts the unused bits and 0x04 marks an uncompressed
    // point; x and y follow with 32 bytes each, 66 bytes in all.
    Bytes point = Cat({{0x00, 0x04}, x, y});
    return Seq({Seq({kOidEcPublicKey, kOidP256}), Tlv(0x03, point)});
  }
  // Signs the SHA-256 of the data, not the data itself, and returns the fixed 64 bytes without a
  // DER wrapping.
  Bytes Sign(const Bytes& data) const {
    Bytes hash = Sha256(data), signature(64);
    EXPECT_TRUE(EcdsaSign(signature.data(), d.data(), nullptr, hash.data(), 32, curve));
    return signature;
  }
};

class TrustSignerTest : public TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    library_ = Path("libexample.so");
    // The space after \x46 matters: a hex escape takes in every hex digit that follows it, so an
    // "a" directly behind would become part of the escape.
    Write(library_, "library bytes \x7f\x45\x4c\x46 and more");
  }
  // Reads the file at the moment of the call, so a signature covers the contents as they then are;
  // a later Write to the library makes it stale.
  Bytes LibraryBytes() const {
    std::string s = Read(library_);
    return Bytes(s.begin(), s.end());
  }
  // The checker is given just the library path and finds the signature by name, here
  // libexample.so.sig in the same directory.
  void WriteSignature(const Bytes& file) const {
    Write(library_ + ".sig", std::string(file.begin(), file.end()));
  }
  bool Check(OsByteBlock* block) const { return OsGetFileSigner(library_.c_str(), block); }

  std::string library_;
};

// The two failures have different codes: no .sig file gives kTrustNoSignature, while a file that
// is there but cannot be parsed gives kTrustBadDigest.
TEST_F(TrustSignerTest, UnsignedAndUnreadable) {
  OsByteBlock block{};
  EXPECT_FALSE(Check(&block));
  EXPECT_EQ(block.data, nullptr);
  EXPECT_EQ(OsGetLastError(), kTrustNoSignature);
  WriteSignature(Text("not DER at all"));
  EXPECT_FALSE(Check(&block));
  EXPECT_EQ(OsGetLastError(), kTrustBadDigest);
  EXPECT_FALSE(OsGetFileSigner(Path("missing.so").c_str(), nullptr));
}

TEST_F(TrustSignerTest, EcdsaSignatureGivesTheCertificate) {
  EcSigner signer;
  const Bytes certificate = Certificate(signer.Spki(), kOidEcdsaSha256, "20991231235959Z");
  WriteSignature(SignatureFile(certificate, kOsSignatureEcdsaSha256, signer.Sign(LibraryBytes())));
  OsByteBlock block{};
  ASSERT_TRUE(Check(&block));
  EXPECT_EQ(Bytes(block.data, block.data + block.length), certificate);
  // The block carries a zero byte behind the data that is not counted in its length.
  EXPECT_EQ(block.data[block.length], 0);
  OsByteBlockFree(&block);
  // A caller that wants the verdict without the certificate may pass no block.
  EXPECT_TRUE(Check(nullptr));
  // The library changed after signing.
  Write(library_, "library bytes, patched");
  // The .sig is still the old one, so its signature no longer fits the hash of the new contents.
  // The free above had emptied the block, so the null pointer expected below shows that a refused
  // check puts nothing into it.
  EXPECT_FALSE(Check(&block));
  EXPECT_EQ(OsGetLastError(), kTrustBadDigest);
  EXPECT_EQ(block.data, nullptr);
}

// Each row spoils one thing in a file that would otherwise pass. The expired row carries a good
// signature and has an error code of its own, so callers can tell it from the other rows, which
// end in kTrustBadDigest.
TEST_F(TrustSignerTest, RefusedSignatures) {
  EcSigner signer, other;
  const Bytes good = signer.Sign(LibraryBytes());
  Bytes flipped = good;
  flipped[10] ^= 1;
  struct Case {
    const char* what;
    Bytes file;
    u32 error;
  } cases[] = {
      {"another key's signature",
       SignatureFile(Certificate(signer.Spki(), kOidEcdsaSha256, "20991231235959Z"), 2,
                     other.Sign(LibraryBytes())),
       kTrustBadDigest},
      {"changed signature",
       SignatureFile(Certificate(signer.Spki(), kOidEcdsaSha256, "20991231235959Z"), 2, flipped),
       kTrustBadDigest},
      {"RSA named for an EC key",
       SignatureFile(Certificate(signer.Spki(), kOidEcdsaSha256, "20991231235959Z"), 1, good),
       kTrustBadDigest},
      {"expired certificate",
       SignatureFile(Certificate(signer.Spki(), kOidEcdsaSha256, "20010101000000Z"), 2, good), 0x800B0101},
      {"version 2 file",
       Seq({Integer({2}), Certificate(signer.Spki(), kOidEcdsaSha256, "20991231235959Z"), Integer({2}),
            Tlv(0x04, good)}),
       kTrustBadDigest},
  };
  for (const Case& c : cases) {
    WriteSignature(c.file);
    OsByteBlock block{};
    EXPECT_FALSE(Check(&block)) << c.what;
    EXPECT_EQ(OsGetLastError(), c.error) << c.what;
    EXPECT_EQ(block.data, nullptr) << c.what;
    // Every truncation of the file is refused without harm.
    for (size_t n = 0; n < c.file.size(); n += 7) {
      // The cuts keep 0, 7, 14 and so on bytes, starting with an empty file and stopping below the
      // full size. This places breaks inside headers, the certificate and the signature.
      WriteSignature(Bytes(c.file.begin(), c.file.begin() + static_cast<long>(n)));
      EXPECT_FALSE(Check(nullptr)) << c.what << " cut to " << n;
    }
  }
}

TEST_F(TrustSignerTest, RsaSignature) {
  RsaKey key;
  RsaKeyInit(&key);
  const u8 e[] = {0x01, 0x00, 0x01};
  ASSERT_EQ(RsaGenerateKey(1024, e, sizeof e, &key), 0u);
  // The modulus is copied out because the key is freed before the certificate is built.
  Bytes n(key.values[kRsaModulus], key.values[kRsaModulus] + key.lengths[kRsaModulus]);
  // An RSA key is a SEQUENCE of modulus and exponent inside the BIT STRING, again behind a byte
  // for the unused bits, and its algorithm carries an explicit NULL as parameter.
  Bytes spki =
      Seq({Seq({kOidRsa, kNull}), Tlv(0x03, Cat({{0x00}, Seq({Integer(n), Integer({0x01, 0x00, 0x01})})}))});
  // The PKCS #1 DigestInfo header for SHA-256, 19 bytes; its last two announce an octet string of
  // 32 bytes, the hash that is copied in behind it.
  const u8 prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // Builds the PKCS #1 v1.5 block 00 01 FF...FF 00 header hash, as long as the modulus. Filling
  // with 0xFF first means that only the other bytes have to be set.
  Bytes block(n.size(), 0xFF);
  block[0] = 0;
  block[1] = 1;
  Bytes hash = Sha256(LibraryBytes());
  // With a 1024-bit modulus the block has 128 bytes and the tail 19 + 32 = 51: the zero separator
  // falls on index 76, the header on 77 to 95 and the hash on 96 to 127.
  const size_t tail = sizeof prefix + 32;
  block[n.size() - tail - 1] = 0;
  std::memcpy(&block[n.size() - tail], prefix, sizeof prefix);
  std::memcpy(&block[n.size() - 32], hash.data(), 32);
  // The private operation works in place: afterwards the block holds the signature, and it goes
  // into the file as it is.
  ASSERT_EQ(RsaPrivate(&key, block.data(), static_cast<u32>(block.size())), 0u);
  RsaKeyFree(&key);
  const Bytes certificate = Certificate(spki, kOidRsaSha256, "20991231235959Z");
  WriteSignature(SignatureFile(certificate, kOsSignatureRsaSha256, block));
  OsByteBlock signer{};
  ASSERT_TRUE(Check(&signer));
  EXPECT_EQ(Bytes(signer.data, signer.data + signer.length), certificate);
  OsByteBlockFree(&signer);
  // The same certificate has just been accepted, so the one changed bit in the signature is what
  // makes this check fail.
  block[5] ^= 1;
  WriteSignature(SignatureFile(certificate, kOsSignatureRsaSha256, block));
  EXPECT_FALSE(Check(nullptr));
}

// ---- byte blocks, SIDs, hex pairs, administrator ----

TEST_F(TrustTest, ByteBlock) {
  OsByteBlock block{};
  ASSERT_TRUE(OsByteBlockAssign(&block, "abc", 3));
  EXPECT_EQ(block.length, 3u);
  EXPECT_STREQ(reinterpret_cast<char*>(block.data), "abc");
  OsByteBlockFree(&block);
  EXPECT_EQ(block.data, nullptr);
  // Freeing resets pointer and length together, which is what lets a second free of the same block
  // do no harm.
  EXPECT_EQ(block.length, 0u);
  // An empty assignment from a null source still yields a block with a terminator, so its data can
  // be read as an empty string.
  ASSERT_TRUE(OsByteBlockAssign(&block, nullptr, 0));
  EXPECT_EQ(block.data[0], 0);
  OsByteBlockFree(&block);
  OsByteBlockFree(&block);  // twice is harmless
}

TEST_F(TrustTest, AccountSids) {
  char text[64];
  u32 size = sizeof text;
  ASSERT_TRUE(OsGetAccountSid("root", reinterpret_cast<u8*>(text), &size, true));
  EXPECT_STREQ(text, "S-1-5-21-0-0-0-0");
  // The size goes in as the capacity and comes back as the text length without terminator, here
  // 16.
  EXPECT_EQ(size, std::strlen(text));
  // The last call reduced size to 16, so it is set again before each new use; otherwise the next
  // call would take 16 for the capacity.
  size = sizeof text;
  ASSERT_TRUE(OsGetAccountSid("BUILTIN\\Administrators", reinterpret_cast<u8*>(text), &size, true));
  EXPECT_STREQ(text, "S-1-5-32-544");
  u8 binary[32];
  // The 0xCC pattern makes the zero fill visible: byte 20 lies behind the 16-byte SID and would
  // otherwise keep 0xCC.
  std::memset(binary, 0xCC, sizeof binary);
  size = sizeof binary;
  ASSERT_TRUE(OsGetAccountSid("Administrators", binary, &size, false));
  // Revision 1, two sub-authorities, the authority 5 as six big-endian bytes, then 32 and 544 as
  // little-endian words (544 is 0x0220). That makes 8 + 2 * 4 = 16 bytes, so the size of 15 below
  // is one short.
  const u8 expected[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  ASSERT_EQ(size, sizeof expected);
  EXPECT_EQ(std::memcmp(binary, expected, sizeof expected), 0);
  EXPECT_EQ(binary[20], 0) << "the rest of the buffer is zero-filled";
  size = 15;
  EXPECT_FALSE(OsGetAccountSid("Administrators", binary, &size, false));
  size = 12;  // "S-1-5-32-544" needs 13 with its terminator
  EXPECT_FALSE(OsGetAccountSid("Administrators", reinterpret_cast<u8*>(text), &size, true));
  // The full size is restored so that the next two refusals come from the names and not from a
  // lack of room.
  size = sizeof text;
  EXPECT_FALSE(OsGetAccountSid("", reinterpret_cast<u8*>(text), &size, true));
  EXPECT_FALSE(OsGetAccountSid("no-such-account-here", reinterpret_cast<u8*>(text), &size, true));
  // An authority above 32 bits is written in hexadecimal.
  const u8 wide[] = {1, 1, 0x01, 0x02, 0, 0, 0, 5, 7, 0, 0, 0};
  ASSERT_TRUE(OsFormatSid(wide, sizeof wide, text, sizeof text));
  EXPECT_STREQ(text, "S-1-0x010200000005-7");
  // The count byte promises one sub-authority, which needs 8 + 4 = 12 bytes; with 10 it would be
  // read past the given length.
  EXPECT_FALSE(OsFormatSid(wide, 10, text, sizeof text));
}

TEST_F(TrustTest, HexPairsAndAdministrator) {
  const u8 mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
  // Six pairs take 12 digits, 5 colons and a terminator, 18 bytes in all, so 17 is refused below.
  char buffer[18];
  ASSERT_TRUE(OsFormatHexPairs(mac, 6, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "00:1A:2B:3C:4D:FE");
  EXPECT_FALSE(OsFormatHexPairs(mac, 6, buffer, 17));
  EXPECT_STREQ(buffer, "");
  const u8 zeros[6] = {};
  // An address of zeros counts as no address: the call fails and leaves an empty string.
  EXPECT_FALSE(OsFormatHexPairs(zeros, 6, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  // Administrator means effective user 0 here; comparing with geteuid lets the test hold for root
  // and for ordinary users.
  EXPECT_EQ(OsIsAdministrator(), geteuid() == 0);
  EXPECT_EQ(OsIsAdminGroupMember(), geteuid() == 0);
  char name[64];
  ASSERT_TRUE(OsGetUserNameFormat(name, sizeof name, 0));
  char plain[64];
  ASSERT_TRUE(OsGetUserName(plain, sizeof plain));
  EXPECT_STREQ(name, plain);
}

// ---- protection for the user and the machine ----

TEST_F(TrustTest, UserDataRoundTrip) {
  // Empty text succeeds and stays empty, without the mark, so even a 4-byte buffer is enough.
  char empty[4] = "";
  EXPECT_TRUE(OsProtectUserData(true, empty, sizeof empty));
  EXPECT_STREQ(empty, "");
  // The two-byte UTF-8 letter checks that bytes above 0x7F come back unchanged.
  char text[512] = "p\xc3\xa4ssword";
  ASSERT_TRUE(OsProtectUserData(true, text, sizeof text));
  EXPECT_EQ(std::string(text).substr(0, 3), "@@V");
  ASSERT_TRUE(OsProtectUserData(false, text, sizeof text));
  EXPECT_STREQ(text, "p\xc3\xa4ssword");
  // A protected form that does not fit is refused, the text kept.
  char small[24] = "secret";
  EXPECT_FALSE(OsProtectUserData(true, small, sizeof small));
  EXPECT_STREQ(small, "secret");
  // The mark at the front is not enough: what follows must be real protected data, or the call
  // fails.
  char bad[64] = "@@Vbm90IGEgYmxvYg==";
  EXPECT_FALSE(OsProtectUserData(false, bad, sizeof bad));
}

TEST_F(TrustTest, ComputerDataRoundTrip) {
  EXPECT_EQ(OsProtectComputerData(true, nullptr), nullptr);
  // Without root, protection for the machine returns null, and the round trip below cannot be
  // tested.
  if (geteuid() != 0) {
    EXPECT_EQ(OsProtectComputerData(true, "x"), nullptr);
    return;
  }
  char* form = OsProtectComputerData(true, "machine secret");
  ASSERT_NE(form, nullptr);
  char* back = OsProtectComputerData(false, form);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, "machine secret");
  std::string changed = form;
  // Swaps one letter in the middle for another from the Base64 alphabet, and the choice between A
  // and B ensures a real change. The text still decodes, so the refusal must come from the
  // protected contents.
  changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(OsProtectComputerData(false, changed.c_str()), nullptr);
  EXPECT_EQ(OsProtectComputerData(false, "not base64!"), nullptr);
  // Results of OsProtectComputerData belong to the caller and are released with free.
  std::free(form);
  std::free(back);
}

// Reversing twice gives the input back, so one function serves as both protector and unprotector.
// It writes exactly n bytes and no terminator; a return of 0 means success.
u32 Reverse(const u8* in, u32 n, u8* out, u32* outLength) {
  for (u32 i = 0; i < n; ++i) out[i] = in[n - 1 - i];
  *outLength = n;
  return 0;
}

TEST_F(TrustTest, ComputerDataGoesToTheHostProtector) {
  // With a protector installed the data goes through it and is then put in Base64. No root check
  // is needed here, unlike in ComputerDataRoundTrip.
  ProtectSetExternalProtector(Reverse, Reverse);
  char* form = OsProtectComputerData(true, "abc");
  ASSERT_NE(form, nullptr);
  EXPECT_STREQ(form, "Y2Jh");  // Base64 of "cba"
  char* back = OsProtectComputerData(false, form);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, "abc");
  std::free(form);
  std::free(back);
}

// ---- Windows version ----

TEST_F(TrustTest, NoFittingRowIsUnknown) {
  // No table row fits 5.0, so the version is 0 and the names fall back to empty and "Unknown".
  // Even a check for "5.0" fails, because there is no known version to compare with.
  WriteProfile("Version=5.0\n");
  EXPECT_EQ(OsGetWindowsVersion(nullptr, nullptr), 0u);
  EXPECT_STREQ(OsGetProductName(), "");
  EXPECT_STREQ(OsGetPlatformNameText(), "Unknown");
  EXPECT_TRUE(OsIsClientEdition());
  EXPECT_FALSE(OsCheckWindowsVersion("5.0"));
}

// Versions are packed as major << 16 | minor, so 10.0 is 0xA0000 and 6.3 is 0x60003. The build can
// outweigh the version line: 22631 gives Windows 11 with the number still 10.0, and server build
// 9600 gives 6.3. A release that does not parse, such as "Preview", is dropped from the result and
// the name.
TEST_F(TrustTest, VersionTables) {
  struct Case {
    const char* profile;
    u32 version;
    bool client;
    const char* product;
    const char* release;
  } cases[] = {
      {"Version=10.0\nRelease=22H2\n", 0xA0000, true, "Microsoft Windows 10 - 22H2", "22H2"},
      {"Version=10.0\nBuild=22631\nRelease=23H2\n", 0xA0000, true, "Microsoft Windows 11 - 23H2", "23H2"},
      {"Version=10.0\nBuild=26100\nRelease=Preview\n", 0xA0000, true, "Microsoft Windows 11", nullptr},
      {"Version=10.0\nEdition=server\nBuild=17763\nRelease=1809\n", 0xA0000, false,
       "Microsoft Windows Server 2019 - 1809", "1809"},
      {"Version=10.0\nEdition=server\nBuild=9600\n", 0x60003, false, "Microsoft Windows Server 2012 R2",
       nullptr},
      {"Version=10.0\nEdition=server\nBuild=26100\nRelease=24H2\n", 0xA0000, false,
       "Microsoft Windows Server 2025 - 24H2", "24H2"},
      {"Version=6.1\n", 0x60001, true, "Microsoft Windows 7", nullptr},
      {"Version=6.1\nEdition=server\n", 0x60001, false, "Microsoft Windows Server 2008 R2", nullptr},
      {"Version=5.2\nEdition=server\n", 0x50002, false, "Microsoft Windows Server 2003", nullptr},
  };
  for (const Case& c : cases) {
    WriteProfile(c.profile);
    // Starts at the opposite of the expected value, so an output that was not written is noticed.
    bool client = !c.client;
    char* release = nullptr;
    EXPECT_EQ(OsGetWindowsVersion(&client, &release), c.version) << c.profile;
    EXPECT_EQ(client, c.client) << c.profile;
    EXPECT_EQ(release ? std::string(release) : "<none>", c.release ? c.release : "<none>") << c.profile;
    std::free(release);
    EXPECT_STREQ(OsGetProductName(), c.product) << c.profile;
    EXPECT_EQ(OsIsClientEdition(), c.client) << c.profile;
  }
  // With neither build nor release in the profile, the name still ends in 22H2, the default for
  // this row.
  WriteProfile("Version=10.0\n");
  char name[64], address[32];
  ASSERT_TRUE(OsGetPlatformName(name, sizeof name, address, sizeof address));
  EXPECT_STREQ(name, "Microsoft Windows 10 - 22H2");
  EXPECT_FALSE(OsGetPlatformName(name, 10, address, sizeof address));
}

// The trailing sign becomes the comparison: 0 for none, 1 for "-" and 2 for "+". Releases are
// packed as year << 16 | month, with H1 as month 4 and H2 as 9, so "2009" and "20H2" would share
// the form 20 and 9.
TEST_F(TrustTest, ParseVersion) {
  struct Case {
    const char* text;
    u32 value;
    u32 comparison;
  } cases[] = {{"6.1", 0x60001, 0},
               {"10+", 0xA0000, 2},
               {"21H2", 21u << 16 | 9, 0},
               {"2009", 20u << 16 | 9, 0},
               {"6.1-", 0x60001, 1},
               {"22H1+", 22u << 16 | 4, 2},
               {"", 0, 0},
               {"x", 0, 0}};
  for (const Case& c : cases) {
    u32 comparison = 99;
    EXPECT_EQ(OsParseVersion(c.text, &comparison), c.value) << c.text;
    EXPECT_EQ(comparison, c.comparison) << c.text;
  }
}

// A release text is compared with the release and a plain version with the version number. The
// signs include equality, so "6.1-" holds on 6.1. Windows 7 has no release, so "21H2+" fails
// there, and empty text does not match.
TEST_F(TrustTest, CheckVersion) {
  struct Case {
    const char* profile;
    const char* text;
    bool expected;
  } cases[] = {
      {"Version=10.0\nRelease=22H2\n", "10+", true},
      {"Version=10.0\nRelease=22H2\n", "6.1-", false},
      {"Version=10.0\nRelease=22H2\n", "10", true},
      {"Version=10.0\nRelease=22H2\n", "22H2", true},
      {"Version=10.0\nRelease=22H2\n", "21H2+", true},
      {"Version=10.0\nRelease=22H2\n", "23H2+", false},
      {"Version=10.0\nBuild=22631\nRelease=23H2\n", "10+", true},
      {"Version=6.1\n", "6.1-", true},
      {"Version=6.1\n", "10+", false},
      {"Version=6.1\n", "21H2+", false},
      {"Version=10.0\n", "", false},
  };
  for (const Case& c : cases) {
    WriteProfile(c.profile);
    EXPECT_EQ(OsCheckWindowsVersion(c.text), c.expected) << c.profile << " / " << c.text;
  }
  WriteProfile("Version=6.3\n");
  EXPECT_TRUE(OsIsWindowsVersionAtLeast(6, 2));
  EXPECT_FALSE(OsIsWindowsVersionAtLeast(10, 0));
}

}  // namespace

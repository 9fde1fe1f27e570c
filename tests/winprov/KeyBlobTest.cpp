// The key blob codec on a soft token, against what OpenSSL writes and reads:
// RSA blobs equal OpenSSL's MSBLOB output byte for byte, EC values agree
// with `openssl ec -text`, and hostile blobs are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/RunProgram.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pki/CapiNames.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSoftFixture.h"
#include "winprov/certs/KeyBlob.h"

namespace {

const std::string kSsl = "/usr/bin/openssl";

std::vector<u8> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<u8>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string Hex(const u8* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
  }
  return text;
}

// The hexadecimal digits of one labelled block of `openssl ec -text`.
std::string TextBlock(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  std::string hex;
  for (size_t i = text.find('\n', at) + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' && i + 1 < text.size() && text[i + 1] != ' ') break;
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

class KeyBlobTest : public CspSoftFixture {
 protected:
  void SetUp() override {
    CspSoftFixture::SetUp();
    if (access(kSsl.c_str(), X_OK) != 0) GTEST_SKIP() << "no openssl program";
    char folder[] = "/tmp/vemox-keyblob-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    MakeToken("Blobs");
    Start();
    session_ = Session(SlotOf("Blobs"));
  }
  void TearDown() override {
    if (session_) fl_->C_CloseSession(session_);
    if (!dir_.empty()) RunProgram({"/bin/rm", "-rf", dir_});
    CspSoftFixture::TearDown();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::vector<u8> ExportPrivate(u32 key, u32 keySpec) {
    u32 size = 0;
    EXPECT_TRUE(KeyBlobExportPrivate(session_, key, keySpec, nullptr, &size));
    std::vector<u8> blob(size);
    EXPECT_TRUE(KeyBlobExportPrivate(session_, key, keySpec, blob.data(), &size));
    blob.resize(size);
    return blob;
  }
  std::vector<u8> ExportPublic(u32 key, u32 keySpec, bool withHeader) {
    u32 size = 0;
    EXPECT_TRUE(KeyBlobExportPublic(session_, key, keySpec, withHeader, nullptr, &size));
    std::vector<u8> blob(size);
    EXPECT_TRUE(KeyBlobExportPublic(session_, key, keySpec, withHeader, blob.data(), &size));
    blob.resize(size);
    return blob;
  }
  u32 PrivateOf(u32 publicKey) {
    CK_OBJECT_HANDLE key = 0;
    EXPECT_TRUE(HelperPkcs11FindKeyForObject(session_, publicKey, true, &key));
    return static_cast<u32>(key);
  }

  std::string dir_;
  CK_SESSION_HANDLE session_ = 0;
};

TEST_F(KeyBlobTest, RsaBlobsMatchOpenSslAndSignForIt) {
  RunProgram({kSsl, "genrsa", "-out", Path("rsa.pem"), "2048"});
  RunProgram({kSsl, "rsa", "-in", Path("rsa.pem"), "-outform", "MSBLOB", "-out", Path("rsa.blob")});
  RunProgram({kSsl, "rsa", "-in", Path("rsa.pem"), "-pubout", "-outform", "MSBLOB", "-out", Path("rsa.pub")});
  RunProgram({kSsl, "rsa", "-in", Path("rsa.pem"), "-pubout", "-out", Path("rsa.pub.pem")});
  const std::vector<u8> privateBlob = ReadAll(Path("rsa.blob"));
  const std::vector<u8> publicBlob = ReadAll(Path("rsa.pub"));
  ASSERT_EQ(privateBlob.size(), 1172u);
  ASSERT_EQ(publicBlob.size(), 276u);

  u32 handle = 0;
  ASSERT_TRUE(KeyBlobImportPrivate(kCapiAtKeyExchange, session_, true, true, true, nullptr, 0, privateBlob.data(),
                                   static_cast<u32>(privateBlob.size()), &handle));
  EXPECT_EQ(ExportPublic(handle, kCapiAtKeyExchange, true), publicBlob);
  const u32 privateKey = PrivateOf(handle);
  // The soft token keeps its own private exponent (modulo (p-1)(q-1), where
  // OpenSSL's is modulo their least common multiple): every other value is
  // OpenSSL's, and OpenSSL writes the exported blob back unchanged.
  const std::vector<u8> exported = ExportPrivate(privateKey, kCapiAtKeyExchange);
  ASSERT_EQ(exported.size(), privateBlob.size());
  const size_t privateExponent = 20 + 256 + 5 * 128;
  EXPECT_TRUE(std::equal(exported.begin(), exported.begin() + privateExponent, privateBlob.begin()));
  WriteAll(Path("ours.blob"), exported);
  EXPECT_NE(RunProgram({kSsl, "rsa", "-inform", "MSBLOB", "-in", Path("ours.blob"), "-check", "-noout"}), "");
  RunProgram({kSsl, "rsa", "-inform", "MSBLOB", "-in", Path("ours.blob"), "-outform", "MSBLOB", "-out",
              Path("again.blob")});
  EXPECT_EQ(ReadAll(Path("again.blob")), exported);
  EXPECT_TRUE(HelperPkcs11GetBoolAttribute(session_, privateKey, CKA_DECRYPT));
  // As a signature key only the algorithm of the header differs.
  std::vector<u8> signature = ExportPublic(handle, kCapiAtSignature, true);
  EXPECT_EQ(signature[5], 0x24);

  // The imported key signs so that OpenSSL verifies.
  const std::string message = "key blob message";
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(fl_->C_SignInit(session_, &mechanism, privateKey), CKR_OK);
  u8 out[256];
  CK_ULONG outLength = sizeof out;
  ASSERT_EQ(fl_->C_Sign(session_, reinterpret_cast<u8*>(const_cast<char*>(message.data())), message.size(), out,
                        &outLength),
            CKR_OK);
  WriteAll(Path("message"), std::vector<u8>(message.begin(), message.end()));
  WriteAll(Path("signature"), std::vector<u8>(out, out + outLength));
  EXPECT_NE(RunProgram({kSsl, "dgst", "-sha256", "-verify", Path("rsa.pub.pem"), "-signature", Path("signature"),
                        Path("message")}),
            "");

  // OpenSSL's public blob alone becomes a session key of the same modulus.
  u32 publicOnly = 0, keySpec = 0;
  ASSERT_TRUE(KeyBlobImportPublic(session_, false, publicBlob.data(), static_cast<u32>(publicBlob.size()),
                                  &publicOnly, &keySpec));
  EXPECT_EQ(keySpec, kCapiAtKeyExchange);
  EXPECT_FALSE(HelperPkcs11GetBoolAttribute(session_, publicOnly, CKA_TOKEN));
  EXPECT_EQ(ExportPublic(publicOnly, kCapiAtKeyExchange, true), publicBlob);
}

TEST_F(KeyBlobTest, SizeQueriesAndShortBuffers) {
  u32 publicKey = 0, privateKey = 0;
  ASSERT_TRUE(KeyPairGenerate(kCapiAtKeyExchange, 1024, session_, false, true, nullptr, 0, nullptr, nullptr,
                              &publicKey, &privateKey));
  u32 size = 0;
  ASSERT_TRUE(KeyBlobExportPrivate(session_, privateKey, 1, nullptr, &size));
  EXPECT_EQ(size, 20u + 9 * 128 / 2);
  std::vector<u8> blob(size - 1);
  u32 shorter = size - 1;
  EXPECT_FALSE(KeyBlobExportPrivate(session_, privateKey, 1, blob.data(), &shorter));
  EXPECT_EQ(OsGetLastError(), kNteBufferTooSmall);
  EXPECT_EQ(shorter, size);

  // A key that may not leave the token.
  ASSERT_TRUE(KeyPairGenerate(kCapiAtSignature, 1024, session_, false, false, nullptr, 0, nullptr, nullptr,
                              &publicKey, &privateKey));
  EXPECT_FALSE(KeyBlobExportPrivate(session_, privateKey, 2, nullptr, &size));
  EXPECT_EQ(OsGetLastError(), kNteBadKeyState);
}

TEST_F(KeyBlobTest, EcBlobsAgreeWithOpenSsl) {
  u8 value[80];
  u32 valueLength = sizeof value;
  u32 publicKey = 0, privateKey = 0;
  ASSERT_TRUE(KeyPairGenerate(kCapiAtEcdsaP256, 256, session_, true, true, reinterpret_cast<const u8*>("ec"), 2,
                              value, &valueLength, &publicKey, &privateKey));
  const std::vector<u8> withHeader = ExportPublic(publicKey, kCapiAtEcdsaP256, true);
  const std::vector<u8> bare = ExportPublic(publicKey, kCapiAtEcdsaP256, false);
  const std::vector<u8> secret = ExportPrivate(privateKey, kCapiAtEcdsaP256);
  ASSERT_EQ(withHeader.size(), 80u);
  ASSERT_EQ(bare.size(), 72u);
  ASSERT_EQ(secret.size(), 112u);
  EXPECT_EQ(std::vector<u8>(withHeader.begin() + 8, withHeader.end()), bare);
  EXPECT_EQ(std::memcmp(bare.data(), "ECS1", 4), 0);
  EXPECT_EQ(std::memcmp(secret.data() + 8, "ECS2", 4), 0);
  EXPECT_EQ(std::memcmp(secret.data() + 16, bare.data() + 8, 64), 0);

  // d alone in a SEC1 key: OpenSSL computes the public point from it.
  std::vector<u8> sec1 = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
  sec1.insert(sec1.end(), secret.begin() + 80, secret.end());
  const u8 curve[] = {0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  sec1.insert(sec1.end(), curve, curve + sizeof curve);
  sec1[1] = static_cast<u8>(sec1.size() - 2);
  WriteAll(Path("ec.der"), sec1);
  const std::string text = RunProgram({kSsl, "ec", "-inform", "DER", "-in", Path("ec.der"), "-text", "-noout"});
  ASSERT_NE(text, "");
  EXPECT_EQ(TextBlock(text, "priv:"), Hex(secret.data() + 80, 32));
  EXPECT_EQ(TextBlock(text, "pub:"), "04" + Hex(bare.data() + 8, 64));

  // The blob comes back as an ECDH key whose values are the same.
  u32 imported = 0;
  ASSERT_TRUE(KeyBlobImportPrivate(kCapiAtEcdsaP256, session_, false, true, true, nullptr, 0, secret.data(),
                                   static_cast<u32>(secret.size()), &imported));
  EXPECT_EQ(ExportPublic(imported, kCapiAtEcdsaP256, false), bare);
  EXPECT_EQ(ExportPrivate(PrivateOf(imported), kCapiAtEcdsaP256), secret);
  std::vector<u8> ecdh = ExportPublic(imported, kCapiAtEcdheP256, true);
  EXPECT_EQ(std::memcmp(ecdh.data() + 8, "ECK1", 4), 0);
}

// A point that still carries its 04 format byte (as other libraries keep
// it) is read without it, wrapped or bare; anything else stays as it is.
TEST(KeyBlobPoint, FormatByteIsDropped) {
  std::vector<u8> xy(64);
  for (u32 i = 0; i < 64; ++i) xy[i] = static_cast<u8>(i + 1);
  auto with = [&](std::vector<u8> prefix) {
    prefix.insert(prefix.end(), xy.begin(), xy.end());
    return prefix;
  };
  const std::vector<u8> forms[] = {with({0x04, 0x40}), with({0x04, 0x41, 0x04}), with({0x04}), xy};
  for (const std::vector<u8>& form : forms) {
    std::vector<u8> out;
    EXPECT_TRUE(KeyBlobPointXY(form.data(), static_cast<u32>(form.size()), &out));
    EXPECT_EQ(out, xy);
  }
  std::vector<u8> out;
  const std::vector<u8> odd = with({0x04, 0x41, 0x02});
  EXPECT_FALSE(KeyBlobPointXY(odd.data(), static_cast<u32>(odd.size()), &out));
  EXPECT_FALSE(KeyBlobPointXY(nullptr, 0, &out));
}

TEST_F(KeyBlobTest, HostileBlobsAreRefused) {
  RunProgram({kSsl, "genrsa", "-out", Path("small.pem"), "1024"});
  RunProgram({kSsl, "rsa", "-in", Path("small.pem"), "-outform", "MSBLOB", "-out", Path("small.blob")});
  const std::vector<u8> good = ReadAll(Path("small.blob"));
  ASSERT_EQ(good.size(), 8u + 12 + 1024 * 9 / 16);
  struct Case {
    const char* what;
    std::vector<u8> blob;
    u32 keySpec;
  };
  std::vector<u8> publicMagic = good;
  std::memcpy(publicMagic.data() + 8, "RSA1", 4);
  std::vector<u8> shortened(good.begin(), good.end() - 1);
  std::vector<u8> hugeBits = good;
  hugeBits[14] = 0xFF;
  std::vector<u8> ecLength(8 + 8 + 96);
  std::memcpy(ecLength.data() + 8, "ECS2", 4);
  ecLength[12] = 0xFF;
  ecLength[15] = 0x55;  // 3 x length overflows 32 bits
  std::vector<u8> ecMagic(8 + 8 + 96);
  std::memcpy(ecMagic.data() + 8, "ECS1", 4);
  ecMagic[12] = 32;
  std::vector<u8> ecCurve(8 + 8 + 144);
  std::memcpy(ecCurve.data() + 8, "ECS2", 4);
  ecCurve[12] = 48;
  const Case cases[] = {{"public magic", publicMagic, 1}, {"one byte short", shortened, 1},
                        {"huge bit length", hugeBits, 2}, {"EC length overflow", ecLength, 3},
                        {"EC public magic", ecMagic, 3},  {"EC key length of another curve", ecCurve, 3},
                        {"empty", {}, 1},                 {"key spec 9", good, 9}};
  for (const Case& c : cases) {
    KeyBlobKey key;
    OsSetLastError(0);
    EXPECT_FALSE(KeyBlobParsePrivate(c.keySpec, c.blob.data(), static_cast<u32>(c.blob.size()), &key)) << c.what;
    EXPECT_EQ(OsGetLastError(), kNteBadData) << c.what;
  }
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  KeyBlobKey key;
  EXPECT_FALSE(KeyBlobParsePrivate(1, publicMagic.data(), static_cast<u32>(publicMagic.size()), &key));
  EXPECT_TRUE(TraceLines::Count("Helper - Bad private key data, magic number not RSA2") > 0);

  const std::vector<u8> truncated[] = {{6, 2, 0, 0, 0, 0xA4, 0, 0},
                                       {6, 2, 0, 0, 0, 0xA4, 0, 0, 'R', 'S', 'A', '1', 0, 4, 0, 0},
                                       {7, 2, 0, 0, 0, 0xA4, 0, 0, 'R', 'S', 'A', '1', 0, 4, 0, 0, 1, 0, 1, 0},
                                       {6, 2, 0, 0, 0x03, 0x22, 0, 0, 'E', 'C', 'S', '1', 32, 0, 0, 0},
                                       {6, 2, 0, 0, 0x10, 0x66, 0, 0, 1}};
  for (const std::vector<u8>& blob : truncated) {
    u32 handle = 0, keySpec = 0;
    EXPECT_FALSE(KeyBlobImportPublic(session_, true, blob.data(), static_cast<u32>(blob.size()), &handle, &keySpec));
    EXPECT_EQ(OsGetLastError(), kNteBadData);
  }
}

}  // namespace

// The provider's ciphers on a soft token, openssl the oracle: RSA key
// transport with an RSA key openssl made and the provider imported
// (PKCS#1 and OAEP both ways, the raw mechanism for full-length data),
// ECDH through Encrypt, AES and 3DES in CBC and ECB over three calls, the
// two open operations kept apart, and hostile input.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "pki/CapiNames.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspOpenSsl.h"
#include "winprov/CspSoftFixture.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/csp/CspEncryption.h"
#include "winprov/csp/CspHashes.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspKeys.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u32 kMoreData = 234;
constexpr u32 kFunctionFailed = 1627;
constexpr u32 kInvalidParameter = 87;

Bytes Pattern(size_t n, u8 seed) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<u8>(seed + 7 * i);
  return data;
}

class CspEncryptionTest : public CspSoftFixture {
 protected:
  void SetUp() override {
    CspSoftFixture::SetUp();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    if (!cspssl::Available()) GTEST_SKIP() << "openssl is missing";
    dir_ = std::string(std::getenv("VEMOX_ROOT")) + "/ssl";
    std::filesystem::create_directories(dir_);
    MakeToken("Cipher");
    Start();
    slot_ = SlotOf("Cipher");
    context_ = CspTestAcquire("Slot" + std::to_string(slot_));
    ASSERT_NE(context_, 0u);
  }
  void TearDown() override {
    if (HasFailure()) std::printf("%s\n", TraceLines::Dump().c_str());
    CspSoftFixture::TearDown();
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // An RSA-2048 exchange key of openssl's, imported as a PRIVATEKEYBLOB.
  u32 ImportRsa() {
    EXPECT_TRUE(cspssl::Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                             Path("rsa.pem")}));
    EXPECT_TRUE(cspssl::Run({"rsa", "-in", Path("rsa.pem"), "-outform", "MSBLOB", "-out", Path("rsa.blob")}));
    EXPECT_TRUE(cspssl::Run({"rsa", "-in", Path("rsa.pem"), "-pubout", "-out", Path("rsa.pub")}));
    const Bytes blob = cspssl::Read(Path("rsa.blob"));
    // The pair goes onto the token, into a new key set.
    context_ = CspTestAcquire("Transport", 0x8);
    fl_->C_CloseSession(Session(slot_));
    u32 key = 0;
    EXPECT_TRUE(ImportKey(context_, blob.data(), static_cast<u32>(blob.size()), 0, 0, &key))
        << std::hex << OsGetLastError();
    return key;
  }
  // A secret key of the value, imported unprotected.
  u32 ImportSecret(u32 algId, const Bytes& value) {
    Bytes blob = {kBlobTypeSimple, kBlobVersion, 0, 0};
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<u8>(algId >> (8 * i)));
    blob.insert(blob.end(), value.rbegin(), value.rend());
    u32 key = 0;
    EXPECT_TRUE(ImportKey(context_, blob.data(), static_cast<u32>(blob.size()), 0, kCspCryptExportable, &key))
        << std::hex << OsGetLastError();
    return key;
  }

  // The data through the key in calls of the sizes (the last final).
  bool Crypt(bool encrypt, u32 key, const Bytes& data, const std::vector<size_t>& sizes, Bytes* out) {
    out->clear();
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const bool final = i + 1 == sizes.size();
      Bytes buffer(data.begin() + at, data.begin() + at + sizes[i]);
      at += sizes[i];
      u32 length = static_cast<u32>(buffer.size());
      buffer.resize(buffer.size() + 64);
      const bool ok = encrypt ? Encrypt(context_, key, 0, final, 0, buffer.data(), &length,
                                        static_cast<u32>(buffer.size()))
                              : Decrypt(context_, key, 0, final, 0, buffer.data(), &length);
      if (!ok) return false;
      out->insert(out->end(), buffer.begin(), buffer.begin() + length);
    }
    return true;
  }

  std::string dir_;
  u32 slot_ = 0, context_ = 0;
};

TEST_F(CspEncryptionTest, RsaKeyTransportBothWays) {
  const u32 key = ImportRsa();
  ASSERT_NE(key, 0u);
  const Bytes secret = Pattern(32, 0x11);
  cspssl::Write(Path("secret"), secret);
  for (const bool oaep : {false, true}) {
    SCOPED_TRACE(oaep ? "OAEP" : "PKCS#1");
    // openssl encrypts, the provider decrypts the little-endian blob.
    std::vector<std::string> args = {"pkeyutl", "-encrypt", "-pubin", "-inkey", Path("rsa.pub"),
                                     "-in",     Path("secret"), "-out", Path("wrapped")};
    if (oaep) args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:oaep"});
    ASSERT_TRUE(cspssl::Run(args));
    Bytes blob = cspssl::Read(Path("wrapped"));
    ASSERT_EQ(blob.size(), 256u);
    std::reverse(blob.begin(), blob.end());
    u32 length = 256;
    ASSERT_TRUE(Decrypt(context_, key, 0, true, oaep ? kCspCryptOaep : 0, blob.data(), &length))
        << std::hex << OsGetLastError();
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + length), secret);

    // The provider encrypts, openssl decrypts.
    Bytes buffer(256, 0);
    std::copy(secret.begin(), secret.end(), buffer.begin());
    length = static_cast<u32>(secret.size());
    ASSERT_TRUE(Encrypt(context_, key, 0, true, oaep ? kCspCryptOaep : 0, buffer.data(), &length, 256))
        << std::hex << OsGetLastError();
    ASSERT_EQ(length, 256u);
    std::reverse(buffer.begin(), buffer.end());
    cspssl::Write(Path("cipher"), buffer);
    args = {"pkeyutl", "-decrypt", "-inkey", Path("rsa.pem"), "-in", Path("cipher"), "-out", Path("plain")};
    if (oaep) args.insert(args.end(), {"-pkeyopt", "rsa_padding_mode:oaep"});
    ASSERT_TRUE(cspssl::Run(args));
    EXPECT_EQ(cspssl::Read(Path("plain")), secret);
  }
  // Data as long as the modulus goes raw.
  Bytes full = Pattern(256, 0x21);
  full[0] = 0x00;
  u32 length = 256;
  Bytes buffer = full;
  ASSERT_TRUE(Encrypt(context_, key, 0, true, 0, buffer.data(), &length, 256)) << std::hex << OsGetLastError();
  std::reverse(buffer.begin(), buffer.end());
  cspssl::Write(Path("cipher"), buffer);
  ASSERT_TRUE(cspssl::Run({"pkeyutl", "-decrypt", "-inkey", Path("rsa.pem"), "-pkeyopt", "rsa_padding_mode:none",
                           "-in", Path("cipher"), "-out", Path("plain")}));
  EXPECT_EQ(cspssl::Read(Path("plain")), full);

  // Lengths: a query, too much data, too small a buffer.
  length = 16;
  ASSERT_TRUE(Encrypt(context_, key, 0, true, 0, nullptr, &length, 0));
  EXPECT_EQ(length, 256u);
  Bytes big(300, 1);
  length = 257;
  EXPECT_FALSE(Encrypt(context_, key, 0, true, 0, big.data(), &length, 300));
  EXPECT_EQ(OsGetLastError(), kNteBadData);
  length = 16;
  EXPECT_FALSE(Encrypt(context_, key, 0, true, 0, big.data(), &length, 100));
  EXPECT_EQ(OsGetLastError(), kNteBadLen);
  EXPECT_EQ(length, 256u);
  length = 16;
  EXPECT_FALSE(Encrypt(context_, key, 0, false, 0, big.data(), &length, 300));
  EXPECT_EQ(OsGetLastError(), kInvalidParameter);
  u32 hash = 0;
  ASSERT_TRUE(CreateHash(context_, 0x8004, 0, 0, &hash));
  EXPECT_FALSE(Encrypt(context_, key, hash, true, 0, big.data(), &length, 300));
  EXPECT_EQ(OsGetLastError(), kInvalidParameter);
  EXPECT_FALSE(Decrypt(context_, key, hash, true, 0, big.data(), &length));
  EXPECT_EQ(OsGetLastError(), kInvalidParameter);

  // Garbage padding decrypts to nothing, and the caller's bytes stay.
  Bytes garbage = Pattern(256, 0x5A);
  garbage[255] = 0x01;
  const Bytes before = garbage;
  length = 256;
  EXPECT_FALSE(Decrypt(context_, key, 0, true, kCspCryptOaep, garbage.data(), &length));
  EXPECT_EQ(OsGetLastError(), kFunctionFailed);
  EXPECT_EQ(garbage, before);
  EXPECT_EQ(length, 256u);
  length = 256;
  EXPECT_FALSE(Decrypt(context_, key, 0, true, 0, garbage.data(), &length));
  EXPECT_EQ(OsGetLastError(), kFunctionFailed);
  length = 0;
  EXPECT_FALSE(Decrypt(context_, key, 0, true, 0, garbage.data(), &length));
  EXPECT_FALSE(Decrypt(context_, key + 1000, 0, true, 0, garbage.data(), &length));
  EXPECT_EQ(OsGetLastError(), kNteBadKey);
  EXPECT_FALSE(Decrypt(0, key, 0, true, 0, garbage.data(), &length));
  EXPECT_EQ(OsGetLastError(), kNteBadUid);
}

// A public key that may not encrypt encrypts nothing: no secret is wrapped
// in its place.
TEST_F(CspEncryptionTest, AKeyThatMayNotEncryptEncryptsNothing) {
  testcert::Spec spec;
  spec.rsa = true;
  spec.subject = "Verify only";
  const SoftKey signer = AddKey(slot_, "verify-only", spec);
  // The token's default lets a public key encrypt: this one may not.
  CK_SESSION_HANDLE session = Session(slot_);
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                           {CKA_ID, const_cast<u8*>(signer.id.data()), static_cast<CK_ULONG>(signer.id.size())}};
  CK_OBJECT_HANDLE publicKey = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(fl_->C_FindObjectsInit(session, search, 2), CKR_OK);
  fl_->C_FindObjects(session, &publicKey, 1, &found);
  fl_->C_FindObjectsFinal(session);
  ASSERT_EQ(found, 1u);
  CK_BBOOL no = 0;
  CK_ATTRIBUTE encrypt{CKA_ENCRYPT, &no, 1};
  ASSERT_EQ(fl_->C_SetAttributeValue(session, publicKey, &encrypt, 1), CKR_OK);
  fl_->C_CloseSession(session);
  const u32 context = CspTestAcquire(signer.thumbprint);
  u32 key = 0;
  ASSERT_TRUE(GetUserKey(context, kCapiAtKeyExchange, &key)) << std::hex << OsGetLastError();
  Bytes buffer(256, 0x33);
  u32 length = 16;
  EXPECT_FALSE(Encrypt(context, key, 0, true, 0, buffer.data(), &length, 256));
  EXPECT_EQ(OsGetLastError(), kNteBadKey);
}

TEST_F(CspEncryptionTest, EcdhAgreesWithOpenssl) {
  testcert::Spec spec;
  spec.subject = "Agreement";
  spec.keyUsage = 0x08;
  const SoftKey ours = AddKey(slot_, "agreement", spec, true, true);
  const u32 context = CspTestAcquire(ours.thumbprint);
  u32 key = 0;
  ASSERT_TRUE(GetUserKey(context, 6, &key)) << std::hex << OsGetLastError();
  ASSERT_TRUE(cspssl::CertificatePublicKey(ours.der, Path("ours.pem")));
  Bytes point;
  ASSERT_TRUE(cspssl::PeerKey(Path("peer.pem"), &point));
  ASSERT_TRUE(cspssl::Run({"pkeyutl", "-derive", "-inkey", Path("peer.pem"), "-peerkey", Path("ours.pem"), "-out",
                           Path("shared")}));
  const Bytes expected = cspssl::Read(Path("shared"));
  ASSERT_EQ(expected.size(), 32u);
  Bytes buffer = point;
  u32 length = static_cast<u32>(point.size());
  ASSERT_TRUE(Encrypt(context, key, 0, true, 0, buffer.data(), &length, static_cast<u32>(buffer.size())))
      << std::hex << OsGetLastError();
  // The length is the secret's.
  ASSERT_EQ(length, 32u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32), expected);
  length = static_cast<u32>(point.size());
  EXPECT_FALSE(Encrypt(context, key, 0, true, 0, buffer.data(), &length, 10));
  EXPECT_EQ(OsGetLastError(), kNteBadLen);
  EXPECT_FALSE(Encrypt(context, key, 0, false, 0, buffer.data(), &length, 65));
  EXPECT_EQ(OsGetLastError(), kInvalidParameter);
  // A point that is none derives nothing.
  Bytes bad(65, 0x04);
  length = 65;
  EXPECT_FALSE(Encrypt(context, key, 0, true, 0, bad.data(), &length, 65));
  EXPECT_EQ(OsGetLastError(), kNteBadKey);
  // A key without derivation.
  spec.subject = "No agreement";
  spec.serial = 9;
  const SoftKey plain = AddKey(slot_, "no-agreement", spec);
  const u32 other = CspTestAcquire(plain.thumbprint);
  ASSERT_TRUE(GetUserKey(other, 6, &key));
  length = 65;
  buffer = point;
  EXPECT_FALSE(Encrypt(other, key, 0, true, 0, buffer.data(), &length, 65));
  EXPECT_EQ(OsGetLastError(), kNteBadKey);
}

TEST_F(CspEncryptionTest, SymmetricCiphersOverThreeCallsMatchOpenssl) {
  struct Case {
    const char* name;
    u32 algId;
    u32 keyLength, block;
    const char* cbc;
    const char* ecb;
  };
  const Case cases[] = {
      {"AES-128", kCalgAes128, 16, 16, "-aes-128-cbc", "-aes-128-ecb"},
      {"AES-256", kCalgAes256, 32, 16, "-aes-256-cbc", "-aes-256-ecb"},
      {"3DES", kCalg3Des, 24, 8, "-des-ede3-cbc", "-des-ede3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes value = Pattern(c.keyLength, 0x40);
    const Bytes iv = Pattern(c.block, 0x90);
    const u32 key = ImportSecret(c.algId, value);
    ASSERT_NE(key, 0u);
    ASSERT_TRUE(SetKeyParam(context_, key, kCspKpIv, iv.data(), 0));
    for (const bool ecb : {false, true}) {
      SCOPED_TRACE(ecb ? "ECB" : "CBC");
      const u32 mode = ecb ? kCspModeEcb : kCspModeCbc;
      ASSERT_TRUE(SetKeyParam(context_, key, kCspKpMode, reinterpret_cast<const u8*>(&mode), 0));
      // ECB has no padding: whole blocks only.
      const Bytes plain = Pattern(ecb ? 6 * c.block : 100, 0x03);
      const std::vector<size_t> sizes =
          ecb ? std::vector<size_t>{2 * c.block, 3 * c.block, c.block} : std::vector<size_t>{32, 40, 28};
      Bytes cipher;
      ASSERT_TRUE(Crypt(true, key, plain, sizes, &cipher)) << std::hex << OsGetLastError();
      cspssl::Write(Path("plain"), plain);
      std::vector<std::string> args = {"enc", ecb ? c.ecb : c.cbc, "-K", cspssl::Hex(value), "-in", Path("plain"),
                                        "-out", Path("enc")};
      if (!ecb) args.insert(args.end(), {"-iv", cspssl::Hex(iv)});
      if (ecb) args.push_back("-nopad");
      ASSERT_TRUE(cspssl::Run(args));
      EXPECT_EQ(cipher, cspssl::Read(Path("enc")));
      // And back, in three calls of whole blocks and in one.
      Bytes back;
      const size_t third = cipher.size() / c.block / 3 * c.block;
      ASSERT_TRUE(Crypt(false, key, cipher, {third, third, cipher.size() - 2 * third}, &back))
          << std::hex << OsGetLastError();
      EXPECT_EQ(back, plain);
      ASSERT_TRUE(Crypt(false, key, cipher, {cipher.size()}, &back)) << std::hex << OsGetLastError();
      EXPECT_EQ(back, plain);
      if (ecb) continue;
      // A cipher text whose padding is broken, over three calls.
      cipher.back() ^= 0x5A;
      EXPECT_FALSE(Crypt(false, key, cipher, {third, third, cipher.size() - 2 * third}, &back));
      EXPECT_EQ(OsGetLastError(), kFunctionFailed);
    }
  }
}

// An open decryption and an open encryption are two operations: neither
// takes the other's calls for its own.
TEST_F(CspEncryptionTest, EncryptionAndDecryptionKeepTheirOwnMarks) {
  const Bytes value = Pattern(16, 0x40);
  const u32 key = ImportSecret(kCalgAes128, value);
  Bytes cipher;
  ASSERT_TRUE(Crypt(true, key, Pattern(64, 1), {64}, &cipher));
  Bytes part(cipher.begin(), cipher.begin() + 32);
  u32 length = 32;
  ASSERT_TRUE(Decrypt(context_, key, 0, false, 0, part.data(), &length));
  CspContext* record = CspGetContext(context_);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->decryptionOpen);
  EXPECT_FALSE(record->encryptionOpen);
  CspReleaseContextRef(record);
  // The session has one operation at a time: the encryption is refused
  // with an error of its own, not run inside the decryption.
  Bytes more = Pattern(32, 2);
  length = 32;
  more.resize(64);
  EXPECT_FALSE(Encrypt(context_, key, 0, true, 0, more.data(), &length, 64));
  EXPECT_EQ(OsGetLastError(), kFunctionFailed);
  record = CspGetContext(context_);
  EXPECT_TRUE(record->decryptionOpen);
  EXPECT_FALSE(record->encryptionOpen);
  CspReleaseContextRef(record);
  // The decryption goes on to its end.
  Bytes rest(cipher.begin() + 32, cipher.end());
  length = static_cast<u32>(rest.size());
  ASSERT_TRUE(Decrypt(context_, key, 0, true, 0, rest.data(), &length)) << std::hex << OsGetLastError();
  record = CspGetContext(context_);
  EXPECT_FALSE(record->decryptionOpen);
  CspReleaseContextRef(record);
  // A decryption fed garbage padding fails and closes its operation.
  Bytes garbage = Pattern(32, 0x77);
  length = 32;
  EXPECT_FALSE(Decrypt(context_, key, 0, true, 0, garbage.data(), &length));
  EXPECT_EQ(OsGetLastError(), kFunctionFailed);
  record = CspGetContext(context_);
  EXPECT_FALSE(record->decryptionOpen);
  CspReleaseContextRef(record);
  // A short buffer asks for more, the encryption still open for the retry.
  Bytes plain = Pattern(20, 3);
  length = 20;
  plain.resize(24);
  EXPECT_FALSE(Encrypt(context_, key, 0, true, 0, plain.data(), &length, 24));
  EXPECT_EQ(OsGetLastError(), kMoreData);
  EXPECT_EQ(length, 32u);
  plain.resize(32);
  length = 20;
  EXPECT_TRUE(Encrypt(context_, key, 0, true, 0, plain.data(), &length, 32)) << std::hex << OsGetLastError();
  EXPECT_EQ(length, 32u);
}

}  // namespace

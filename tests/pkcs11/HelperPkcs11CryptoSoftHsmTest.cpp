// The convenience layer's cryptography with SoftHSM2 as the external
// library: a standard library ends chunked operations with the Final call,
// and what it encrypts and signs through the helpers interoperates with
// openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/CountingFunctionList.h"
#include "core/ConfigTestRoot.h"
#include "faces/Pkcs11ExternalLibrary.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"

namespace {

using cryptotest::Bytes;
using cryptotest::Openssl;
using cryptotest::OpensslOk;
using cryptotest::ReadFile;
using cryptotest::WriteFile;
using testbytes::Hex;
using testbytes::ToHex;

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kSoPin[] = "5678";
constexpr char kUserPin[] = "1234";

u8* Pin(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }

class HelperPkcs11CryptoSoftHsm : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << kSoftHsm << " is not installed";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
    const std::string tokens = root_.Path("tokens");
    ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
    const std::string conf = root_.Path("softhsm2.conf");
    std::ofstream(conf) << "directories.tokendir = " << tokens
                        << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    const char* saved = std::getenv("SOFTHSM2_CONF");
    hadConf_ = saved != nullptr;
    if (saved) savedConf_ = saved;
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    confSet_ = true;
    ASSERT_EQ(Pkcs11ExternalLoad(nullptr, kSoftHsm, &library_, &list_), Pkcs11ExternalResult::kLoaded);
    ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
    initialised_ = true;
    ASSERT_NO_FATAL_FAILURE(MakeToken());
    counting_ = std::make_unique<CountingFunctionList>(list_);
    Pkcs11WrapperCalls calls{counting_->List()};
    HelperPkcs11RegisterWrapper(&calls);
  }

  void TearDown() override {
    HelperPkcs11RegisterWrapper(nullptr);
    counting_.reset();
    if (initialised_) list_->C_Finalize(nullptr);
    if (list_) Pkcs11ExternalUnload(library_, list_);
    if (confSet_ && hadConf_) setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
    if (confSet_ && !hadConf_) unsetenv("SOFTHSM2_CONF");
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
    ConfigTestRoot::TearDown();
  }

  void MakeToken() {
    CK_ULONG count = 8;
    CK_SLOT_ID slots[8];
    ASSERT_EQ(list_->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_GE(count, 1u);
    u8 label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "crypto", 6);
    ASSERT_EQ(list_->C_InitToken(slots[0], Pin(kSoPin), 4, label), CKR_OK);
    // The token sits in its final slot once the library is started again.
    ASSERT_EQ(list_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
    count = 8;
    ASSERT_EQ(list_->C_GetSlotList(true, slots, &count), CKR_OK);
    for (CK_ULONG i = 0; i < count && slot_ == 0; ++i) {
      CK_TOKEN_INFO info{};
      if (list_->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, label, 32) == 0)
        slot_ = slots[i];
    }
    ASSERT_NE(slot_, 0u);
    ASSERT_EQ(list_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
              CKR_OK);
    ASSERT_EQ(list_->C_Login(session_, CKU_SO, Pin(kSoPin), 4), CKR_OK);
    ASSERT_EQ(list_->C_InitPIN(session_, Pin(kUserPin), 4), CKR_OK);
    ASSERT_EQ(list_->C_Logout(session_), CKR_OK);
    ASSERT_EQ(list_->C_Login(session_, CKU_USER, Pin(kUserPin), 4), CKR_OK);
  }

  std::string File(const char* name) { return root_.Path(name); }

  CK_OBJECT_HANDLE Secret(CK_KEY_TYPE keyType, const Bytes& value, bool encrypt, bool decrypt) {
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_BBOOL no = 0, enc = encrypt, dec = decrypt, yes = 1;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, 4},
                        {CKA_KEY_TYPE, &keyType, 4},
                        {CKA_TOKEN, &no, 1},
                        {CKA_VALUE, const_cast<u8*>(value.data()), static_cast<CK_ULONG>(value.size())},
                        {CKA_ENCRYPT, &enc, 1},
                        {CKA_DECRYPT, &dec, 1},
                        {CKA_WRAP, &yes, 1}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(list_->C_CreateObject(session_, t, 7, &key), CKR_OK);
    return key;
  }

  void RsaPair(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey, bool decrypt = false) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    u8 exponent[] = {1, 0, 1};
    CK_BBOOL no = 0, yes = 1, dec = decrypt;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1},
                          {CKA_MODULUS_BITS, &bits, 4},
                          {CKA_PUBLIC_EXPONENT, exponent, 3},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_ENCRYPT, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &dec, 1}};
    ASSERT_EQ(list_->C_GenerateKeyPair(session_, &mechanism, pub, 5, priv, 3, publicKey, privateKey), CKR_OK);
  }

  void EcPair(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL no = 0, yes = 1;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_DERIVE, &yes, 1}};
    ASSERT_EQ(list_->C_GenerateKeyPair(session_, &mechanism, pub, 3, priv, 3, publicKey, privateKey), CKR_OK);
  }

  Bytes Point(CK_OBJECT_HANDLE publicKey) {
    Bytes point = cryptotest::ReadAttribute(list_, session_, publicKey, CKA_EC_POINT);
    // As an OCTET STRING of 04 || X || Y, or of X || Y alone.
    if (point.size() == 67 && point[0] == 0x04) point.erase(point.begin(), point.begin() + 2);
    if (point.size() == 66 && point[0] == 0x04 && point[1] == 64) {
      point.erase(point.begin(), point.begin() + 2);
      point.insert(point.begin(), 0x04);
    }
    return point;
  }

  std::string savedConf_, cwd_;
  bool confSet_ = false, hadConf_ = false, initialised_ = false;
  OsHandle library_ = nullptr;
  CK_FUNCTION_LIST* list_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = 0;
  std::unique_ptr<CountingFunctionList> counting_;
};

TEST_F(HelperPkcs11CryptoSoftHsm, ChunkedOperationsEndWithTheStandardFinalCall) {
  const CK_OBJECT_HANDLE aes = Secret(CKK_AES, Hex("000102030405060708090a0b0c0d0e0f"), true, true);
  struct Case {
    u32 length;
    std::vector<u64> updates;
    u32 finals;
    u32 singles;  // one piece is a single-part call
  };
  const Case cases[] = {{2 * 16384 + 100, {16384, 16384, 100}, 1, 0}, {16384, {}, 0, 1}, {0, {}, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes plain = cryptotest::Pattern(c.length);
    u8 iv[16] = {3};
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, 16};
    ASSERT_EQ(list_->C_EncryptInit(session_, &cbc, aes), CKR_OK);
    Bytes cipher(c.length + 16);
    u32 length = static_cast<u32>(cipher.size());
    counting_->Reset();
    ASSERT_EQ(HelperPkcs11EncryptChunked(session_, true, plain.data(), c.length, cipher.data(), &length),
              CKR_OK);
    std::vector<u64> updates;
    for (const auto& call : counting_->Calls({"C_EncryptUpdate"})) updates.push_back(call.integers[1]);
    EXPECT_EQ(updates, c.updates);
    EXPECT_EQ(counting_->Count("C_EncryptFinal"), c.finals);
    EXPECT_EQ(counting_->Count("C_Encrypt"), c.singles);
    if (c.length == 0) {
      EXPECT_EQ(length, 0u);
      CK_ULONG room = 16;
      EXPECT_EQ(list_->C_EncryptFinal(session_, cipher.data(), &room), CKR_OK);
      continue;
    }
    ASSERT_EQ(length, (c.length / 16 + 1) * 16);
    ASSERT_EQ(list_->C_DecryptInit(session_, &cbc, aes), CKR_OK);
    Bytes back(length);
    u32 backLength = length;
    counting_->Reset();
    ASSERT_EQ(HelperPkcs11DecryptChunked(session_, true, cipher.data(), length, back.data(), &backLength),
              CKR_OK);
    back.resize(backLength);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(counting_->Count("C_DecryptFinal"), 1u);
    EXPECT_EQ(counting_->Count("C_Decrypt"), 0u);
  }
}

TEST_F(HelperPkcs11CryptoSoftHsm, SymmetricCiphersInteroperateWithOpensslEnc) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  struct Case {
    const char* name;
    const char* openssl;
  };
  const Case cases[] = {
      {"aes-128-cbc", "-aes-128-cbc"}, {"aes-256-cbc", "-aes-256-cbc"}, {"des3-cbc", "-des-ede3-cbc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByName(c.name);
    ASSERT_NE(cipher, nullptr);
    Bytes key = cryptotest::Pattern(cipher->keyLength);
    // SoftHSM2 refuses DES keys whose parity bits are wrong.
    if (cipher->keyType == CKK_DES3) {
      for (u8& b : key) b = static_cast<u8>((b & 0xFE) | (__builtin_popcount(b & 0xFE) % 2 == 0));
    }
    const Bytes iv(cipher->ivLength, 0x6B);
    const Bytes plain = cryptotest::Pattern(40000);
    WriteFile(File("plain.bin"), plain);
    u8* output = nullptr;
    u32 outputLength = 0;
    ASSERT_EQ(HelperPkcs11CryptWithKeyData(true, slot_, cipher->oid, key.data(), cipher->keyLength, iv.data(),
                                           cipher->ivLength, plain.data(), 40000, &output, &outputLength),
              CKR_OK);
    WriteFile(File("ours.bin"), Bytes(output, output + outputLength));
    std::free(output);
    ASSERT_TRUE(OpensslOk({"enc", "-d", c.openssl, "-K", ToHex(key), "-iv", ToHex(iv), "-in",
                           File("ours.bin"), "-out", File("back.bin")}));
    EXPECT_EQ(ReadFile(File("back.bin")), plain);

    ASSERT_TRUE(OpensslOk({"enc", c.openssl, "-K", ToHex(key), "-iv", ToHex(iv), "-in", File("plain.bin"),
                           "-out", File("theirs.bin")}));
    const Bytes theirs = ReadFile(File("theirs.bin"));
    ASSERT_EQ(HelperPkcs11CryptWithKeyData(false, slot_, cipher->oid, key.data(), cipher->keyLength,
                                           iv.data(), cipher->ivLength, theirs.data(),
                                           static_cast<u32>(theirs.size()), &output, &outputLength),
              CKR_OK);
    EXPECT_EQ(Bytes(output, output + outputLength), plain);
    std::free(output);
  }
}

TEST_F(HelperPkcs11CryptoSoftHsm, SignaturesInPiecesVerifyWithOpenssl) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0, ecPublic = 0, ecPrivate = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&rsaPublic, &rsaPrivate));
  ASSERT_NO_FATAL_FAILURE(EcPair(&ecPublic, &ecPrivate));
  WriteFile(File("rsa.der"),
            cryptotest::RsaSpki(cryptotest::ReadAttribute(list_, session_, rsaPublic, CKA_MODULUS),
                                cryptotest::ReadAttribute(list_, session_, rsaPublic, CKA_PUBLIC_EXPONENT)));
  WriteFile(File("ec.der"), cryptotest::P256Spki(Point(ecPublic)));
  const Bytes data = cryptotest::Pattern(16385);
  WriteFile(File("data.bin"), data);
  ASSERT_TRUE(OpensslOk({"dgst", "-sha256", "-binary", "-out", File("data.sha256"), File("data.bin")}));

  CK_ULONG pss[3] = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  struct Case {
    const char* what;
    CK_MECHANISM mechanism;
    CK_OBJECT_HANDLE key;
    const char* publicKey;
    std::vector<std::string> options;
    bool ecdsa;
  };
  const Case cases[] = {
      {"PKCS#1", {CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaPrivate, "rsa.der", {}, false},
      {"PSS",
       {CKM_SHA256_RSA_PKCS_PSS, pss, 12},
       rsaPrivate,
       "rsa.der",
       {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"},
       false},
      // SoftHSM2 signs ECDSA over the hash only.
      {"ECDSA", {CKM_ECDSA, nullptr, 0}, ecPrivate, "ec.der", {}, true},
  };
  const Bytes hash = ReadFile(File("data.sha256"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_MECHANISM mechanism = c.mechanism;
    u8 signature[256];
    u32 length = sizeof signature;
    const Bytes& input = c.ecdsa ? hash : data;
    const u32 inputLength = static_cast<u32>(input.size());
    const u32 pieces = c.ecdsa ? 0 : 2;
    counting_->Reset();
    ASSERT_EQ(
        HelperPkcs11SignData(session_, c.key, &mechanism, input.data(), inputLength, signature, &length),
        CKR_OK);
    EXPECT_EQ(counting_->Count("C_SignUpdate"), pieces);
    EXPECT_EQ(counting_->Count("C_SignFinal"), pieces / 2);
    EXPECT_EQ(counting_->Count("C_Sign"), 1 - pieces / 2);
    const Bytes produced(signature, signature + length);
    WriteFile(File("sig.bin"), c.ecdsa ? cryptotest::EcdsaToDer(produced) : produced);
    std::vector<std::string> verify = {
        "pkeyutl",       "-verify",         "-pubin",       "-keyform",          "DER",
        "-inkey",        File(c.publicKey), "-in",          File("data.sha256"), "-sigfile",
        File("sig.bin"), "-pkeyopt",        "digest:sha256"};
    verify.insert(verify.end(), c.options.begin(), c.options.end());
    EXPECT_NE(Openssl(verify).find("Signature Verified Successfully"), std::string::npos);

    counting_->Reset();
    EXPECT_EQ(HelperPkcs11VerifyData(session_, c.key == rsaPrivate ? rsaPublic : ecPublic, &mechanism,
                                     input.data(), inputLength, signature, length),
              CKR_OK);
    EXPECT_EQ(counting_->Count("C_VerifyUpdate"), pieces);
    EXPECT_EQ(counting_->Count("C_VerifyFinal"), pieces / 2);
  }
}

TEST_F(HelperPkcs11CryptoSoftHsm, AKeyIsUsedOnlyForWhatItAllows) {
  const CK_OBJECT_HANDLE wrapOnly = Secret(CKK_AES, Bytes(16, 0x42), false, false);
  Bytes buffer(48, 0x11);
  u32 length = 48;
  u8 iv[16] = {};
  CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, 16};
  counting_->Reset();
  EXPECT_EQ(HelperPkcs11EncryptOrWrap(session_, wrapOnly, &cbc, buffer.data(), 32, &length),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(counting_->Count({"C_WrapKey", "C_CreateObject", "C_EncryptInit"}), 0u);
  EXPECT_EQ(buffer, Bytes(48, 0x11));

  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&publicKey, &privateKey));  // CKA_DECRYPT false
  Bytes wrapped(256, 0x22);
  length = 256;
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  counting_->Reset();
  EXPECT_EQ(HelperPkcs11DecryptKey(session_, privateKey, &pkcs, wrapped.data(), &length),
            CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(counting_->Count({"C_UnwrapKey", "C_CreateObject", "C_DecryptInit"}), 0u);

  // A key that may decrypt does, in one single-part call.
  CK_OBJECT_HANDLE decryptPublic = 0, decryptPrivate = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&decryptPublic, &decryptPrivate, true));
  const Bytes secret = cryptotest::Pattern(32);
  CK_ULONG wrappedLength = 256;
  ASSERT_EQ(list_->C_EncryptInit(session_, &pkcs, decryptPublic), CKR_OK);
  ASSERT_EQ(list_->C_Encrypt(session_, const_cast<u8*>(secret.data()), 32, wrapped.data(), &wrappedLength),
            CKR_OK);
  length = 256;
  counting_->Reset();
  ASSERT_EQ(HelperPkcs11DecryptKey(session_, decryptPrivate, &pkcs, wrapped.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + length), secret);
  EXPECT_EQ(counting_->Count("C_Decrypt"), 1u);
  EXPECT_EQ(counting_->Count({"C_DecryptUpdate", "C_DecryptFinal", "C_UnwrapKey"}), 0u);
}

TEST_F(HelperPkcs11CryptoSoftHsm, EcdhBlocksReachTheLibrary) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  CK_OBJECT_HANDLE ourPublic = 0, ourPrivate = 0;
  ASSERT_NO_FATAL_FAILURE(EcPair(&ourPublic, &ourPrivate));
  WriteFile(File("our.der"), cryptotest::P256Spki(Point(ourPublic)));
  ASSERT_TRUE(OpensslOk(
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", File("peer.pem")}));
  ASSERT_TRUE(
      OpensslOk({"pkey", "-in", File("peer.pem"), "-pubout", "-outform", "DER", "-out", File("peer.der")}));
  const Bytes peer = ReadFile(File("peer.der"));
  ASSERT_EQ(peer.size(), 91u);
  const Bytes peerPoint(peer.end() - 65, peer.end());
  ASSERT_TRUE(OpensslOk({"pkeyutl", "-derive", "-inkey", File("peer.pem"), "-peerkey", File("our.der"),
                         "-peerform", "DER", "-out", File("z.bin")}));
  const Bytes z = ReadFile(File("z.bin"));
  u8 value[32];
  u32 length = 32;
  ASSERT_EQ(HelperPkcs11DeriveEcdh(session_, CKM_ECDH1_DERIVE, ourPrivate, 0, peerPoint.data(), 65, nullptr,
                                   0, value, &length),
            CKR_OK);
  EXPECT_EQ(Bytes(value, value + length), z);
  EXPECT_EQ(counting_->Count("C_DestroyObject"), 1u);

  // SoftHSM2 derives with CKD_NULL only: the KEK is refused cleanly, and no
  // key is left behind.
  u8 kek[32];
  counting_->Reset();
  const CK_RV rv = HelperPkcs11DeriveCmsKek(session_, CKM_ECDH1_DERIVE, ourPrivate, CKM_SHA256,
                                            peerPoint.data(), 65, "2.16.840.1.101.3.4.1.45", 32, kek);
  if (rv == CKR_OK) {
    const Bytes info = Hex("3017 300d 0609 60864801650304012d 0500 a206 0404 00000100");
    const std::string expected =
        Openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "hexsecret:" + ToHex(z),
                 "-kdfopt", "hexinfo:" + ToHex(info), "X963KDF"});
    EXPECT_EQ(Hex(expected), Bytes(kek, kek + 32));
  } else {
    EXPECT_EQ(counting_->Count("C_DeriveKey"), 1u);
    EXPECT_EQ(counting_->Count("C_DestroyObject"), 0u);
  }
}

TEST_F(HelperPkcs11CryptoSoftHsm, EncryptionWithATokenKeyOfTheLabel) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  const Bytes value = cryptotest::Pattern(32);
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  CK_BBOOL yes = 1, no = 0;
  char label[] = "content key";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, 4},
                      {CKA_KEY_TYPE, &aes, 4},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, label, sizeof label - 1},
                      {CKA_VALUE, const_cast<u8*>(value.data()), 32},
                      {CKA_ENCRYPT, &yes, 1},
                      {CKA_SENSITIVE, &no, 1}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(list_->C_CreateObject(session_, t, 7, &key), CKR_OK);
  const Bytes plain = cryptotest::Pattern(40000);
  for (const char* which : {"content key", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(which ? which : "any");
    u8* output = nullptr;
    u32 length = 0;
    counting_->Reset();
    ASSERT_EQ(HelperPkcs11CryptWithTokenKey(slot_, "2.16.840.1.101.3.4.1.42", which, plain.data(), 40000,
                                            &output, &length),
              CKR_OK);
    EXPECT_EQ(length, 40016u);
    EXPECT_EQ(counting_->Count("C_EncryptUpdate"), 3u);
    EXPECT_EQ(counting_->Count("C_EncryptFinal"), 1u);
    EXPECT_EQ(counting_->Count("C_OpenSession"), counting_->Count("C_CloseSession"));
    // The IV is a fresh one that is not handed out: with any other IV only
    // the first block comes out wrong.
    WriteFile(File("ours.bin"), Bytes(output, output + length));
    std::free(output);
    ASSERT_TRUE(OpensslOk({"enc", "-d", "-aes-256-cbc", "-K", ToHex(value), "-iv", std::string(32, '0'),
                           "-in", File("ours.bin"), "-out", File("back.bin")}));
    const Bytes back = ReadFile(File("back.bin"));
    ASSERT_EQ(back.size(), plain.size());
    EXPECT_EQ(Bytes(back.begin() + 16, back.end()), Bytes(plain.begin() + 16, plain.end()));
  }
}

TEST_F(HelperPkcs11CryptoSoftHsm, OpensslSignaturesVerifyThroughTheHelpers) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  const Bytes data = cryptotest::Pattern(20000);
  WriteFile(File("data.bin"), data);
  ASSERT_TRUE(
      OpensslOk({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File("r.pem")}));
  ASSERT_TRUE(OpensslOk(
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", File("e.pem")}));
  const std::string modulusText = Openssl({"rsa", "-in", File("r.pem"), "-noout", "-modulus"});
  ASSERT_EQ(modulusText.rfind("Modulus=", 0), 0u);
  Bytes modulus = Hex(modulusText.substr(8));
  ASSERT_EQ(modulus.size(), 256u);
  ASSERT_TRUE(OpensslOk({"pkey", "-in", File("e.pem"), "-pubout", "-outform", "DER", "-out", File("e.der")}));
  const Bytes ecSpki = ReadFile(File("e.der"));
  ASSERT_EQ(ecSpki.size(), 91u);
  Bytes point = {0x04, 0x41};
  point.insert(point.end(), ecSpki.end() - 65, ecSpki.end());

  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA, ec = CKK_EC;
  CK_BBOOL no = 0, yes = 1;
  u8 exponent[] = {1, 0, 1};
  u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE rsaTemplate[] = {{CKA_CLASS, &publicClass, 4},
                                {CKA_KEY_TYPE, &rsa, 4},
                                {CKA_TOKEN, &no, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_MODULUS, modulus.data(), 256},
                                {CKA_PUBLIC_EXPONENT, exponent, 3}};
  CK_ATTRIBUTE ecTemplate[] = {{CKA_CLASS, &publicClass, 4},
                               {CKA_KEY_TYPE, &ec, 4},
                               {CKA_TOKEN, &no, 1},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_EC_PARAMS, p256, sizeof p256},
                               {CKA_EC_POINT, point.data(), 67}};
  CK_OBJECT_HANDLE rsaKey = 0, ecKey = 0;
  ASSERT_EQ(list_->C_CreateObject(session_, rsaTemplate, 6, &rsaKey), CKR_OK);
  ASSERT_EQ(list_->C_CreateObject(session_, ecTemplate, 6, &ecKey), CKR_OK);
  ASSERT_TRUE(OpensslOk({"dgst", "-sha256", "-binary", "-out", File("data.sha256"), File("data.bin")}));
  const Bytes hash = ReadFile(File("data.sha256"));

  CK_ULONG pss[3] = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  struct Case {
    const char* what;
    const char* key;
    std::vector<std::string> options;
    CK_MECHANISM mechanism;
    CK_OBJECT_HANDLE handle;
    bool ecdsa;
  };
  const Case cases[] = {
      {"PKCS#1", "r.pem", {}, {CKM_SHA256_RSA_PKCS, nullptr, 0}, rsaKey, false},
      {"PSS",
       "r.pem",
       {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"},
       {CKM_SHA256_RSA_PKCS_PSS, pss, 12},
       rsaKey,
       false},
      {"ECDSA", "e.pem", {}, {CKM_ECDSA, nullptr, 0}, ecKey, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> sign = {"dgst", "-sha256", "-sign", File(c.key), "-out", File("theirs.bin")};
    sign.insert(sign.end(), c.options.begin(), c.options.end());
    sign.push_back(File("data.bin"));
    ASSERT_TRUE(OpensslOk(sign));
    Bytes signature = ReadFile(File("theirs.bin"));
    if (c.ecdsa) signature = cryptotest::EcdsaFromDer(signature, 32);
    const Bytes& input = c.ecdsa ? hash : data;
    CK_MECHANISM mechanism = c.mechanism;
    EXPECT_EQ(
        HelperPkcs11VerifyData(session_, c.handle, &mechanism, input.data(), static_cast<u32>(input.size()),
                               signature.data(), static_cast<u32>(signature.size())),
        CKR_OK);
    signature[5] ^= 1;
    EXPECT_EQ(
        HelperPkcs11VerifyData(session_, c.handle, &mechanism, input.data(), static_cast<u32>(input.size()),
                               signature.data(), static_cast<u32>(signature.size())),
        CKR_SIGNATURE_INVALID);
  }
}

}  // namespace

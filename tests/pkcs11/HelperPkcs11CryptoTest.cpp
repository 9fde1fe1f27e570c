// The convenience layer's cryptography on a soft token, seen through a
// counting function list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/CountingFunctionList.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "crypto/Engine.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"

namespace {

class CountingListTest : public HelperPkcs11SoftFixture {
 protected:
  CountingListTest() : HelperPkcs11SoftFixture("counting") {}
};

TEST_F(CountingListTest, CountsAndRecordsEveryCallAndPassesItOn) {
  CountingFunctionList counting(fl_);
  CK_FUNCTION_LIST* list = counting.List();
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(list->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
  CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(list->C_DigestInit(session, &mechanism), CKR_OK);
  std::vector<u8> data(100, 'a'), digest(32);
  CK_ULONG length = 32;
  ASSERT_EQ(list->C_DigestUpdate(session, data.data(), 60), CKR_OK);
  ASSERT_EQ(list->C_DigestUpdate(session, data.data() + 60, 40), CKR_OK);
  ASSERT_EQ(list->C_DigestFinal(session, digest.data(), &length), CKR_OK);
  EXPECT_EQ(list->C_CloseSession(session), CKR_OK);
  // A failing call is counted too.
  EXPECT_EQ(list->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);

  EXPECT_EQ(counting.Count("C_DigestUpdate"), 2u);
  EXPECT_EQ(counting.Count({"C_DigestInit", "C_DigestFinal"}), 2u);
  EXPECT_EQ(counting.Count("C_CloseSession"), 2u);
  EXPECT_EQ(counting.Total(), 7u);
  const std::vector<CountingFunctionList::Call> updates = counting.Calls({"C_DigestUpdate"});
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].integers, (std::vector<u64>{session, 60}));
  EXPECT_EQ(updates[1].integers, (std::vector<u64>{session, 40}));
  EXPECT_EQ(counting.Calls()[0].entry, "C_OpenSession");

  // The same digest straight from the real list.
  CK_SESSION_HANDLE direct = Session();
  u8 expected[32];
  CK_ULONG expectedLength = 32;
  ASSERT_EQ(fl_->C_DigestInit(direct, &mechanism), CKR_OK);
  ASSERT_EQ(fl_->C_Digest(direct, data.data(), 100, expected, &expectedLength), CKR_OK);
  EXPECT_EQ(std::memcmp(expected, digest.data(), 32), 0);
  EXPECT_EQ(counting.Total(), 7u);

  counting.Reset();
  EXPECT_EQ(counting.Total(), 0u);
}

TEST_F(CountingListTest, AnAbsentEntryStaysAbsent) {
  CK_FUNCTION_LIST partial;
  std::memcpy(&partial, fl_, sizeof partial);
  partial.C_SignRecover = nullptr;
  CountingFunctionList counting(&partial);
  auto signRecover = counting.List()->C_SignRecover;
  auto sign = counting.List()->C_Sign;
  EXPECT_EQ(signRecover, nullptr);
  EXPECT_NE(sign, nullptr);
  EXPECT_EQ(counting.List()->version.major, fl_->version.major);
}

using cryptotest::Bytes;
using cryptotest::Openssl;
using cryptotest::OpensslOk;
using cryptotest::ReadFile;
using cryptotest::WriteFile;
using testbytes::Hex;
using testbytes::ToHex;

// The soft token behind a counting list, which is the registered wrapper.
class HelperPkcs11CryptoTest : public HelperPkcs11SoftFixture {
 protected:
  HelperPkcs11CryptoTest() : HelperPkcs11SoftFixture("crypto") {}

  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    if (HasFatalFailure()) return;
    counting_ = std::make_unique<CountingFunctionList>(fl_);
    Pkcs11WrapperCalls calls{counting_->List()};
    HelperPkcs11RegisterWrapper(&calls);
    TraceLines::Clear();
    savedTrace_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(savedTrace_);
    HelperPkcs11RegisterWrapper(nullptr);
    HelperPkcs11SoftFixture::TearDown();
    counting_.reset();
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
                        {CKA_WRAP, &yes, 1},
                        {CKA_UNWRAP, &yes, 1}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(fl_->C_CreateObject(Session(), t, 8, &key), CKR_OK);
    return key;
  }

  void RsaPair(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey, bool decrypt = true) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    u32 bits = 2048;
    u8 exponent[] = {1, 0, 1};
    CK_BBOOL no = 0, yes = 1, dec = decrypt;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1},
                          {CKA_MODULUS_BITS, &bits, 4},
                          {CKA_PUBLIC_EXPONENT, exponent, 3},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_ENCRYPT, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &dec, 1}};
    ASSERT_EQ(fl_->C_GenerateKeyPair(Session(), &mechanism, pub, 5, priv, 3, publicKey, privateKey), CKR_OK);
  }

  void EcPair(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_BBOOL no = 0, yes = 1;
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_DERIVE, &yes, 1}};
    ASSERT_EQ(fl_->C_GenerateKeyPair(Session(), &mechanism, pub, 3, priv, 3, publicKey, privateKey), CKR_OK);
  }

  // The uncompressed point of an EC public key (CKA_EC_POINT is its OCTET STRING).
  Bytes Point(CK_OBJECT_HANDLE publicKey) {
    Bytes point = cryptotest::ReadAttribute(fl_, Session(), publicKey, CKA_EC_POINT);
    // As an OCTET STRING of 04 || X || Y, or of X || Y alone.
    if (point.size() == 67 && point[0] == 0x04) point.erase(point.begin(), point.begin() + 2);
    if (point.size() == 66 && point[0] == 0x04 && point[1] == 64) {
      point.erase(point.begin(), point.begin() + 2);
      point.insert(point.begin(), 0x04);
    }
    return point;
  }

  Bytes RsaPublicDer(CK_OBJECT_HANDLE publicKey) {
    return cryptotest::RsaSpki(cryptotest::ReadAttribute(fl_, Session(), publicKey, CKA_MODULUS),
                               cryptotest::ReadAttribute(fl_, Session(), publicKey, CKA_PUBLIC_EXPONENT));
  }

  std::unique_ptr<CountingFunctionList> counting_;
  TraceOutputCallback savedTrace_ = nullptr;
};

TEST_F(HelperPkcs11CryptoTest, ChunkedOperationsGoThroughTheInterfaceInPieces) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  const CK_OBJECT_HANDLE aes = Secret(CKK_AES, key, true, true);
  struct Case {
    u32 length;
    bool final;
    std::vector<u64> updates;  // input lengths of the update calls
    std::vector<u64> singles;  // of the single-part calls
  };
  const Case cases[] = {
      {2 * 16384 + 100, true, {16384, 16384}, {100}}, {16384, true, {}, {16384}}, {16385, true, {16384}, {1}},
      {3 * 16384, false, {16384, 16384, 16384}, {}},  {0, true, {}, {}},          {0, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes plain = cryptotest::Pattern(c.length);
    u8 iv[16] = {9};
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, 16};
    ASSERT_EQ(fl_->C_EncryptInit(Session(), &cbc, aes), CKR_OK);
    Bytes cipher(c.length + 16);
    u32 length = static_cast<u32>(cipher.size());
    counting_->Reset();
    ASSERT_EQ(HelperPkcs11EncryptChunked(Session(), c.final, plain.data(), c.length, cipher.data(), &length),
              CKR_OK);
    std::vector<u64> updates, singles;
    for (const auto& call : counting_->Calls({"C_EncryptUpdate"})) updates.push_back(call.integers[1]);
    for (const auto& call : counting_->Calls({"C_Encrypt"})) singles.push_back(call.integers[1]);
    EXPECT_EQ(updates, c.updates);
    EXPECT_EQ(singles, c.singles);
    EXPECT_EQ(counting_->Total(), c.updates.size() + c.singles.size());
    if (c.length == 0) {
      EXPECT_EQ(length, 0u);
      // The operation is still open: the caller ends it.
      CK_ULONG room = 16;
      EXPECT_EQ(fl_->C_EncryptFinal(Session(), cipher.data(), &room), CKR_OK);
      continue;
    }
    if (!c.final) {
      u32 tail = 16;
      ASSERT_EQ(fl_->C_EncryptFinal(Session(), cipher.data() + length, &tail), CKR_OK);
      length += tail;
    }
    // Padding makes the cipher text one block more than the whole blocks.
    EXPECT_EQ(length, (c.length / 16 + 1) * 16);
    cipher.resize(length);

    ASSERT_EQ(fl_->C_DecryptInit(Session(), &cbc, aes), CKR_OK);
    Bytes back(length);
    u32 backLength = length;
    counting_->Reset();
    ASSERT_EQ(HelperPkcs11DecryptChunked(Session(), true, cipher.data(), length, back.data(), &backLength),
              CKR_OK);
    back.resize(backLength);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(counting_->Count("C_Decrypt"), 1u);
    EXPECT_EQ(counting_->Count("C_DecryptUpdate"), (length - 1) / 16384);
  }
}

TEST_F(HelperPkcs11CryptoTest, SigningAndVerifyingGoInPiecesBeyond16384Bytes) {
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&publicKey, &privateKey));
  struct Case {
    u32 length;
    u32 single;
    u32 updates;
    u32 finals;
  };
  const Case cases[] = {{16384, 1, 0, 0}, {16385, 0, 2, 1}, {3 * 16384, 0, 3, 1}, {10, 1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes data = cryptotest::Pattern(c.length);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    u8 signature[256];
    u32 length = sizeof signature;
    counting_->Reset();
    ASSERT_EQ(
        HelperPkcs11SignData(Session(), privateKey, &mechanism, data.data(), c.length, signature, &length),
        CKR_OK);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(counting_->Count("C_SignInit"), 1u);
    EXPECT_EQ(counting_->Count("C_Sign"), c.single);
    EXPECT_EQ(counting_->Count("C_SignUpdate"), c.updates);
    EXPECT_EQ(counting_->Count("C_SignFinal"), c.finals);

    counting_->Reset();
    EXPECT_EQ(
        HelperPkcs11VerifyData(Session(), publicKey, &mechanism, data.data(), c.length, signature, length),
        CKR_OK);
    EXPECT_EQ(counting_->Count("C_Verify"), c.single);
    EXPECT_EQ(counting_->Count("C_VerifyUpdate"), c.updates);
    EXPECT_EQ(counting_->Count("C_VerifyFinal"), c.finals);
    signature[7] ^= 1;
    EXPECT_EQ(
        HelperPkcs11VerifyData(Session(), publicKey, &mechanism, data.data(), c.length, signature, length),
        CKR_SIGNATURE_INVALID);
  }
}

TEST_F(HelperPkcs11CryptoTest, SignaturesInteroperateWithOpensslPkeyutl) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0, ecPublic = 0, ecPrivate = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&rsaPublic, &rsaPrivate));
  ASSERT_NO_FATAL_FAILURE(EcPair(&ecPublic, &ecPrivate));
  WriteFile(File("rsa.der"), RsaPublicDer(rsaPublic));
  WriteFile(File("ec.der"), cryptotest::P256Spki(Point(ecPublic)));
  const Bytes data = cryptotest::Pattern(20000);
  WriteFile(File("data.bin"), data);
  ASSERT_TRUE(OpensslOk({"dgst", "-sha256", "-binary", "-out", File("data.sha256"), File("data.bin")}));
  const Bytes hash = ReadFile(File("data.sha256"));
  ASSERT_EQ(hash.size(), 32u);

  u8 pss[12];
  const u32 pssValues[3] = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  std::memcpy(pss, pssValues, sizeof pss);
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
       {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32", "-pkeyopt",
        "rsa_mgf1_md:sha256"},
       false},
      {"ECDSA", {CKM_ECDSA_SHA256, nullptr, 0}, ecPrivate, "ec.der", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CK_MECHANISM mechanism = c.mechanism;
    u8 signature[256];
    u32 length = sizeof signature;
    ASSERT_EQ(HelperPkcs11SignData(Session(), c.key, &mechanism, data.data(), 20000, signature, &length),
              CKR_OK);
    Bytes produced(signature, signature + length);
    WriteFile(File("sig.bin"), c.ecdsa ? cryptotest::EcdsaToDer(produced) : produced);
    std::vector<std::string> verify = {
        "pkeyutl",       "-verify",         "-pubin",       "-keyform",          "DER",
        "-inkey",        File(c.publicKey), "-in",          File("data.sha256"), "-sigfile",
        File("sig.bin"), "-pkeyopt",        "digest:sha256"};
    verify.insert(verify.end(), c.options.begin(), c.options.end());
    EXPECT_NE(Openssl(verify).find("Signature Verified Successfully"), std::string::npos);
    // A changed byte is no longer accepted.
    produced[produced.size() / 2] ^= 0x10;
    WriteFile(File("sig.bin"), c.ecdsa ? cryptotest::EcdsaToDer(produced) : produced);
    EXPECT_EQ(Openssl(verify).find("Signature Verified Successfully"), std::string::npos);
  }

  // OpenSSL's own signatures verify here.
  ASSERT_TRUE(
      OpensslOk({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", File("k.pem")}));
  ASSERT_TRUE(OpensslOk({"pkey", "-in", File("k.pem"), "-pubout", "-outform", "DER", "-out", File("k.der")}));
  const Bytes spki = ReadFile(File("k.der"));
  ASSERT_FALSE(spki.empty());
  u8 pssDer[128];
  u32 pssDerLength = sizeof pssDer;
  ASSERT_EQ(HelperPkcs11EncodePssParameters("2.16.840.1.101.3.4.2.1", pssDer, &pssDerLength), 0);
  struct Theirs {
    const char* what;
    const char* oid;
    std::vector<std::string> options;
    bool overHash;  // a standard library's raw PSS takes the hash
  };
  const Theirs theirs[] = {
      {"PKCS#1 SHA-256", "1.2.840.113549.1.1.11", {}, false},
      {"PSS SHA-256",
       "1.2.840.113549.1.1.10",
       {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-sigopt", "rsa_mgf1_md:sha256"},
       false},  // our engines hash for raw PSS too
  };
  for (const Theirs& t : theirs) {
    SCOPED_TRACE(t.what);
    std::vector<std::string> sign = {"dgst", "-sha256", "-sign", File("k.pem"), "-out", File("theirs.bin")};
    sign.insert(sign.end(), t.options.begin(), t.options.end());
    sign.push_back(File("data.bin"));
    ASSERT_TRUE(OpensslOk(sign));
    Bytes signature = ReadFile(File("theirs.bin"));
    ASSERT_EQ(signature.size(), 256u);
    const Bytes& signed_ = t.overHash ? hash : data;
    const bool pssCase = std::string(t.oid) == "1.2.840.113549.1.1.10";
    EXPECT_EQ(HelperPkcs11VerifyWithPublicKey(t.oid, pssCase ? pssDer : nullptr, pssCase ? pssDerLength : 0,
                                              spki.data(), static_cast<u32>(spki.size()), signed_.data(),
                                              static_cast<u32>(signed_.size()), signature.data(), 256),
              CKR_OK);
    signature[3] ^= 1;
    EXPECT_EQ(HelperPkcs11VerifyWithPublicKey(t.oid, pssCase ? pssDer : nullptr, pssCase ? pssDerLength : 0,
                                              spki.data(), static_cast<u32>(spki.size()), signed_.data(),
                                              static_cast<u32>(signed_.size()), signature.data(), 256),
              CKR_SIGNATURE_INVALID);
  }
  EXPECT_EQ(HelperPkcs11VerifyWithPublicKey("1.2.840.10045.4.3.2", nullptr, 0, spki.data(),
                                            static_cast<u32>(spki.size()), data.data(), 10, data.data(), 64),
            CKR_FUNCTION_FAILED);

  // An ECDSA signature of OpenSSL with the key imported as a public key.
  ASSERT_TRUE(OpensslOk(
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", File("e.pem")}));
  ASSERT_TRUE(OpensslOk({"pkey", "-in", File("e.pem"), "-pubout", "-outform", "DER", "-out", File("e.der")}));
  ASSERT_TRUE(
      OpensslOk({"dgst", "-sha256", "-sign", File("e.pem"), "-out", File("esig.der"), File("data.bin")}));
  const Bytes ecSpki = ReadFile(File("e.der"));
  ASSERT_EQ(ecSpki.size(), 91u);
  Bytes point = {0x04, 0x41};
  point.insert(point.end(), ecSpki.end() - 65, ecSpki.end());
  u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE ec = CKK_EC;
  CK_BBOOL no = 0, yes = 1;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &publicClass, 4},
                      {CKA_KEY_TYPE, &ec, 4},
                      {CKA_TOKEN, &no, 1},
                      {CKA_VERIFY, &yes, 1},
                      {CKA_EC_PARAMS, p256, sizeof p256},
                      {CKA_EC_POINT, point.data(), 67}};
  CK_OBJECT_HANDLE imported = 0;
  if (fl_->C_CreateObject(Session(), t, 6, &imported) != CKR_OK) {
    // The soft token keeps the point as an OCTET STRING of X || Y.
    point.erase(point.begin() + 2);
    point[1] = 64;
    t[5].ulValueLen = 66;
    ASSERT_EQ(fl_->C_CreateObject(Session(), t, 6, &imported), CKR_OK);
  }
  Bytes raw = cryptotest::EcdsaFromDer(ReadFile(File("esig.der")), 32);
  ASSERT_EQ(raw.size(), 64u);
  CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
  EXPECT_EQ(HelperPkcs11VerifyData(Session(), imported, &ecdsa, data.data(), 20000, raw.data(), 64), CKR_OK);
  raw[0] ^= 1;
  EXPECT_EQ(HelperPkcs11VerifyData(Session(), imported, &ecdsa, data.data(), 20000, raw.data(), 64),
            CKR_SIGNATURE_INVALID);
}

TEST_F(HelperPkcs11CryptoTest, SymmetricCiphersInteroperateWithOpensslEnc) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  struct Case {
    const char* name;
    const char* openssl;
  };
  Session();  // logged in: the temporary keys need it
  const Case cases[] = {{"aes-128-cbc", "-aes-128-cbc"},
                        {"aes-192-cbc", "-aes-192-cbc"},
                        {"aes-256-cbc", "-aes-256-cbc"},
                        {"des3-cbc", "-des-ede3-cbc"}};
  for (const Case& c : cases) {
    for (u32 length : {5u, 40000u, 2u * 16384u}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
      const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByName(c.name);
      ASSERT_NE(cipher, nullptr);
      const Bytes key = cryptotest::Pattern(cipher->keyLength);
      Bytes iv(cipher->ivLength, 0x5A);
      const Bytes plain = cryptotest::Pattern(length);
      WriteFile(File("plain.bin"), plain);
      u8* output = nullptr;
      u32 outputLength = 0;
      ASSERT_EQ(HelperPkcs11CryptWithKeyData(true, 0, cipher->oid, key.data(), cipher->keyLength, iv.data(),
                                             cipher->ivLength, plain.data(), length, &output, &outputLength),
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
  // No temporary key or session stays behind.
  CK_SESSION_INFO info{};
  EXPECT_EQ(SessionCount(), 1u);
  (void)info;
}

TEST_F(HelperPkcs11CryptoTest, KeyDataAndIvsThatDoNotFitAreRefused) {
  const Bytes key16(16, 1), iv8(8, 2), data(10, 3);
  struct Case {
    const char* what;
    const char* oid;
    u32 keyLength;
    const Bytes* iv;
    CK_RV rv;
    const char* message;
  };
  const Case cases[] = {
      {"AES key of 15 bytes", "2.16.840.1.101.3.4.1.2", 15, nullptr, CKR_ATTRIBUTE_VALUE_INVALID,
       "HelperPKCS11 - Bad key data, expected 16 bytes"},
      {"RC4 with an IV", "1.2.840.113549.3.4", 16, &iv8, CKR_ATTRIBUTE_VALUE_INVALID,
       "HelperPKCS11 - Bad iv parameter"},
      {"AES with an 8-byte IV", "2.16.840.1.101.3.4.1.2", 16, &iv8, CKR_ATTRIBUTE_VALUE_INVALID,
       "HelperPKCS11 - Bad iv parameter"},
      {"unknown cipher", "1.2.3.4", 16, nullptr, CKR_FUNCTION_FAILED,
       "HelperPKCS11 - Failed to get mechanism info"},
  };
  for (const Case& c : cases) {
    TraceLines::Clear();
    u8* output = reinterpret_cast<u8*>(1);
    u32 outputLength = 7;
    EXPECT_EQ(
        HelperPkcs11CryptWithKeyData(true, 0, c.oid, key16.data(), c.keyLength, c.iv ? c.iv->data() : nullptr,
                                     c.iv ? 8 : 0, data.data(), 10, &output, &outputLength),
        c.rv)
        << c.what;
    EXPECT_EQ(output, nullptr) << c.what;
    EXPECT_EQ(outputLength, 0u) << c.what;
    EXPECT_EQ(TraceLines::Count(c.message), 1u) << c.what << "\n" << TraceLines::Dump();
  }
  EXPECT_EQ(counting_->Count("C_CreateObject"), 0u);
}

TEST_F(HelperPkcs11CryptoTest, AKeyIsUsedOnlyForWhatItAllows) {
  const Bytes value(16, 0x42);
  const CK_OBJECT_HANDLE encryptOnly = Secret(CKK_AES, value, true, false);
  const CK_OBJECT_HANDLE wrapOnly = Secret(CKK_AES, value, false, false);
  const Bytes secret = cryptotest::Pattern(32);

  struct Case {
    const char* what;
    CK_OBJECT_HANDLE key;
    CK_RV rv;
  };
  const Case cases[] = {{"encrypt allowed", encryptOnly, CKR_OK},
                        {"only wrap allowed", wrapOnly, CKR_KEY_FUNCTION_NOT_PERMITTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes buffer = secret;
    buffer.resize(64);
    u32 length = 64;
    u8 iv[16] = {};
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, 16};
    counting_->Reset();
    EXPECT_EQ(HelperPkcs11EncryptOrWrap(Session(), c.key, &cbc, buffer.data(), 32, &length), c.rv);
    // Nothing is wrapped or made in place of the encryption.
    EXPECT_EQ(counting_->Count({"C_WrapKey", "C_CreateObject"}), 0u);
    if (c.rv != CKR_OK) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 32), secret);
      EXPECT_EQ(counting_->Count("C_EncryptInit"), 0u);
      continue;
    }
    EXPECT_EQ(length, 48u);
    const CK_OBJECT_HANDLE decryptor = Secret(CKK_AES, value, false, true);
    ASSERT_EQ(fl_->C_DecryptInit(Session(), &cbc, decryptor), CKR_OK);
    Bytes back(48);
    CK_ULONG backLength = 48;
    ASSERT_EQ(fl_->C_Decrypt(Session(), buffer.data(), 48, back.data(), &backLength), CKR_OK);
    back.resize(backLength);
    EXPECT_EQ(back, secret);
  }

  // Decrypting a wrapped key: only with a key that may decrypt.
  CK_OBJECT_HANDLE publicKey = 0, noDecrypt = 0, publicKey2 = 0, withDecrypt = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&publicKey, &noDecrypt, false));
  ASSERT_NO_FATAL_FAILURE(RsaPair(&publicKey2, &withDecrypt, true));
  for (auto [pub, priv, rv] : {std::tuple{publicKey, noDecrypt, CKR_KEY_FUNCTION_NOT_PERMITTED},
                               std::tuple{publicKey2, withDecrypt, CKR_OK}}) {
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes wrapped(256);
    CK_ULONG wrappedLength = 256;
    ASSERT_EQ(fl_->C_EncryptInit(Session(), &pkcs, pub), CKR_OK);
    ASSERT_EQ(fl_->C_Encrypt(Session(), const_cast<u8*>(secret.data()), 32, wrapped.data(), &wrappedLength),
              CKR_OK);
    u32 length = 256;
    counting_->Reset();
    EXPECT_EQ(HelperPkcs11DecryptKey(Session(), priv, &pkcs, wrapped.data(), &length), rv);
    EXPECT_EQ(counting_->Count({"C_UnwrapKey", "C_CreateObject"}), 0u);
    if (rv == CKR_OK) {
      EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + length), secret);
    } else {
      EXPECT_EQ(counting_->Count("C_DecryptInit"), 0u);
    }
  }
}

TEST_F(HelperPkcs11CryptoTest, CmsKekIsOneX963KdfOverTheSharedInfo) {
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
                         "-keyform", "PEM", "-peerform", "DER", "-out", File("z.bin")}));
  const Bytes z = ReadFile(File("z.bin"));
  ASSERT_EQ(z.size(), 32u);

  struct Case {
    CK_MECHANISM_TYPE hash;
    const char* digest;
    const char* wrap;
    const char* wrapName;
    u32 keyLength;
    const char* bits;
  };
  const Case cases[] = {
      {CKM_SHA256, "SHA256", "2.16.840.1.101.3.4.1.45", "id-aes256-wrap", 32, "00000100"},
      // Beyond one SHA-1 block the KDF's own counter goes on: still one call.
      {CKM_SHA_1, "SHA1", "2.16.840.1.101.3.4.1.45", "id-aes256-wrap", 32, "00000100"},
      {CKM_SHA384, "SHA384", "2.16.840.1.101.3.4.1.5", "id-aes128-wrap", 16, "00000080"},
      {CKM_SHA_1, "SHA1", "1.2.840.113549.1.9.16.3.6", "id-smime-alg-CMS3DESwrap", 24, "000000C0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " " + c.wrapName);
    u8 info[64];
    u32 infoLength = sizeof info;
    ASSERT_EQ(HelperPkcs11BuildSharedInfo(c.wrap, info, &infoLength), CKR_OK);
    WriteFile(File("info.der"), Bytes(info, info + infoLength));
    const std::string parsed = Openssl({"asn1parse", "-inform", "DER", "-in", File("info.der")});
    EXPECT_NE(parsed.find(c.wrapName), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("cont [ 2 ]"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(std::string("[HEX DUMP]:") + c.bits), std::string::npos) << parsed;

    const std::string expected =
        Openssl({"kdf", "-keylen", std::to_string(c.keyLength), "-kdfopt", std::string("digest:") + c.digest,
                 "-kdfopt", "hexsecret:" + ToHex(z), "-kdfopt",
                 "hexinfo:" + ToHex(Bytes(info, info + infoLength)), "X963KDF"});
    ASSERT_FALSE(expected.empty());
    Bytes kek(c.keyLength);
    counting_->Reset();
    ASSERT_EQ(HelperPkcs11DeriveCmsKek(Session(), CKM_ECDH1_DERIVE, ourPrivate, c.hash, peerPoint.data(), 65,
                                       c.wrap, c.keyLength, kek.data()),
              CKR_OK);
    EXPECT_EQ(Hex(expected), kek);
    const auto derives = counting_->Calls({"C_DeriveKey"});
    ASSERT_EQ(derives.size(), 1u);
    EXPECT_EQ(counting_->Count("C_DestroyObject"), 1u);

    const Pkcs11KeyWrap* row = HelperPkcs11FindKeyWrap(c.wrap);
    ASSERT_NE(row, nullptr);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(HelperPkcs11CreateDerivedKey(Session(), CKM_ECDH1_DERIVE, ourPrivate, c.hash, peerPoint.data(),
                                           65, c.wrap, row->kekLength, row->kekKeyType, &key),
              CKR_OK);
    // The key made from the KEK encrypts as a key of the same bytes does.
    const CK_OBJECT_HANDLE same = Secret(row->kekKeyType, kek, true, true);
    Bytes block(16, 0x33), ours(16), theirs(16);
    CK_MECHANISM ecb{row->kekKeyType == CKK_AES ? CKM_AES_ECB : CKM_DES3_ECB, nullptr, 0};
    CK_ULONG oursLength = 16, theirsLength = 16;
    ASSERT_EQ(fl_->C_EncryptInit(Session(), &ecb, key), CKR_OK);
    ASSERT_EQ(fl_->C_Encrypt(Session(), block.data(), 16, ours.data(), &oursLength), CKR_OK);
    ASSERT_EQ(fl_->C_EncryptInit(Session(), &ecb, same), CKR_OK);
    ASSERT_EQ(fl_->C_Encrypt(Session(), block.data(), 16, theirs.data(), &theirsLength), CKR_OK);
    EXPECT_EQ(ours, theirs);
    fl_->C_DestroyObject(Session(), key);
    fl_->C_DestroyObject(Session(), same);
  }
  u8 kek[16];
  EXPECT_EQ(HelperPkcs11DeriveCmsKek(Session(), CKM_ECDH1_DERIVE, ourPrivate, CKM_SHA256, peerPoint.data(),
                                     65, "2.16.840.1.101.3.4.1.2", 16, kek),
            CKR_FUNCTION_FAILED);
}

TEST_F(HelperPkcs11CryptoTest, EcdhDerivationCapsAtTheDigestAndBoundsItsSharedData) {
  CK_OBJECT_HANDLE ourPublic = 0, ourPrivate = 0, peerPublic = 0, peerPrivate = 0;
  ASSERT_NO_FATAL_FAILURE(EcPair(&ourPublic, &ourPrivate));
  ASSERT_NO_FATAL_FAILURE(EcPair(&peerPublic, &peerPrivate));
  const Bytes ourPoint = Point(ourPublic), peerPoint = Point(peerPublic);
  const Bytes shared = Hex("0102030405");
  struct Case {
    CK_MECHANISM_TYPE hash;
    u32 wanted;
    u32 got;
  };
  const Case cases[] = {{CKM_SHA256, 48, 32}, {CKM_SHA_1, 32, 20}, {CKM_SHA512, 40, 40}};
  for (const Case& c : cases) {
    u8 a[64], b[64];
    u32 aLength = c.wanted, bLength = c.wanted;
    ASSERT_EQ(HelperPkcs11DeriveEcdh(Session(), CKM_ECDH1_DERIVE, ourPrivate, c.hash, peerPoint.data(), 65,
                                     shared.data(), 5, a, &aLength),
              CKR_OK);
    ASSERT_EQ(HelperPkcs11DeriveEcdh(Session(), CKM_ECDH1_DERIVE, peerPrivate, c.hash, ourPoint.data(), 65,
                                     shared.data(), 5, b, &bLength),
              CKR_OK);
    EXPECT_EQ(aLength, c.got);
    EXPECT_EQ(Bytes(a, a + aLength), Bytes(b, b + bLength));
  }
  u8 value[32];
  u32 length = 32;
  EXPECT_EQ(HelperPkcs11DeriveEcdh(Session(), CKM_ECDH1_DERIVE, ourPrivate, CKM_MD5, peerPoint.data(), 65,
                                   nullptr, 0, value, &length),
            CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Key derivation function invalid or missing"), 1u);

  const Bytes big(62, 1), other(62, 2);
  counting_->Reset();
  EXPECT_EQ(
      HelperPkcs11DeriveEcdhWithInfo(Session(), CKM_ECDH1_DERIVE, ourPrivate, CKM_SHA256, peerPoint.data(),
                                     65, big.data(), 62, other.data(), 62, value, &length),
      CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Shared data too big (62 + 62 bytes)"), 1u);
  EXPECT_EQ(counting_->Total(), 0u);
  length = 32;
  EXPECT_EQ(
      HelperPkcs11DeriveEcdhWithInfo(Session(), CKM_ECDH1_DERIVE, ourPrivate, CKM_SHA256, peerPoint.data(),
                                     65, big.data(), 61, other.data(), 62, value, &length),
      CKR_OK);
  EXPECT_EQ(length, 32u);
}

TEST_F(HelperPkcs11CryptoTest, DigestsAndMacsMatchOpenssl) {
  if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
  const Bytes data = cryptotest::Pattern(40000);
  WriteFile(File("data.bin"), data);
  const Bytes key = Hex("00112233445566778899aabbccddeeff0011");
  Session();
  struct Case {
    const char* oid;
    bool keyed;
    std::vector<std::string> openssl;
  };
  const Case cases[] = {
      {"2.16.840.1.101.3.4.2.1", false, {"dgst", "-sha256", "-hex", "-r"}},
      {"1.3.14.3.2.26", false, {"dgst", "-sha1", "-hex", "-r"}},
      {"2.16.840.1.101.3.4.2.3", false, {"dgst", "-sha512", "-hex", "-r"}},
      {"1.2.840.113549.2.9",
       true,
       {"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + ToHex(key), "-hex", "-r"}},
      {"1.2.840.113549.2.7",
       true,
       {"dgst", "-sha1", "-mac", "HMAC", "-macopt", "hexkey:" + ToHex(key), "-hex", "-r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oid);
    std::vector<std::string> args = c.openssl;
    args.push_back(File("data.bin"));
    const std::string printed = Openssl(args);
    const Bytes expected = Hex(printed.substr(0, printed.find(' ')));
    ASSERT_FALSE(expected.empty());
    u8* output = nullptr;
    u32 outputLength = 0;
    counting_->Reset();
    ASSERT_EQ(HelperPkcs11DigestOrMac(0, c.oid, data.data(), 40000, c.keyed ? key.data() : nullptr,
                                      c.keyed ? static_cast<u32>(key.size()) : 0, &output, &outputLength),
              CKR_OK);
    EXPECT_EQ(Bytes(output, output + outputLength), expected);
    std::free(output);
    EXPECT_EQ(counting_->Count(c.keyed ? "C_SignUpdate" : "C_DigestUpdate"), 3u);
  }
  u8* output = nullptr;
  u32 outputLength = 0;
  EXPECT_EQ(HelperPkcs11DigestOrMac(0, "1.2.3.4", data.data(), 10, nullptr, 0, &output, &outputLength),
            CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Unknown algorithm 1.2.3.4"), 1u);
}

TEST_F(HelperPkcs11CryptoTest, KeySizes) {
  CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0, ecPublic = 0, ecPrivate = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&rsaPublic, &rsaPrivate));
  ASSERT_NO_FATAL_FAILURE(EcPair(&ecPublic, &ecPrivate));
  const CK_OBJECT_HANDLE aes = Secret(CKK_AES, Bytes(16, 1), true, true);
  const u32 ecPointLength =
      static_cast<u32>(cryptotest::ReadAttribute(fl_, Session(), ecPublic, CKA_EC_POINT).size());
  ASSERT_GE(ecPointLength, 66u);
  struct Case {
    CK_OBJECT_HANDLE key;
    bool ok;
    u32 bytes;
  };
  const Case cases[] = {
      {rsaPublic, true, 256}, {rsaPrivate, true, 256}, {ecPublic, true, ecPointLength - 2}, {aes, false, 0}};
  for (const Case& c : cases) {
    u32 bytes = 0;
    EXPECT_EQ(HelperPkcs11GetKeySize(Session(), c.key, &bytes), c.ok) << c.key;
    EXPECT_EQ(bytes, c.bytes) << c.key;
  }
}

// The encryption itself is seen on SoftHSM2; here the ways it is refused.
TEST_F(HelperPkcs11CryptoTest, EncryptionWithATokenKeyIsRefusedWithoutSlotKeyOrCipher) {
  const Bytes value(16, 0x24);
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  CK_BBOOL yes = 1, no = 0;
  char label[] = "content key";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, 4},
                      {CKA_KEY_TYPE, &aes, 4},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_LABEL, label, sizeof label - 1},
                      {CKA_VALUE, const_cast<u8*>(value.data()), 16},
                      {CKA_ENCRYPT, &yes, 1},
                      {CKA_SENSITIVE, &no, 1}};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(fl_->C_CreateObject(Session(), t, 7, &key), CKR_OK);
  struct Case {
    CK_SLOT_ID slot;
    const char* oid;
    const char* label;
    CK_RV rv;
    const char* message;
  };
  const Case cases[] = {
      {0, "2.16.840.1.101.3.4.1.2", "content key", CKR_TOKEN_NOT_PRESENT,
       "HelperPKCS11 - Failed to get session info"},
      {slot_, "2.16.840.1.101.3.4.1.2", "other key", CKR_ATTRIBUTE_VALUE_INVALID,
       "HelperPKCS11 - Failed to find key"},
      {slot_, "1.2.3", "content key", CKR_FUNCTION_FAILED, "HelperPKCS11 - Failed to get mechanism info"},
  };
  const Bytes data = cryptotest::Pattern(20000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label ? c.label : "no label");
    TraceLines::Clear();
    u8* output = nullptr;
    u32 length = 0;
    EXPECT_EQ(HelperPkcs11CryptWithTokenKey(c.slot, c.oid, c.label, data.data(), 20000, &output, &length),
              c.rv);
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(TraceLines::Count(c.message), 1u) << TraceLines::Dump();
  }
  EXPECT_EQ(SessionCount(), 1u);
}

u32 g_reports = 0;
std::string g_reportName;
Bytes g_reportIdentification;
u32 g_reportSlot = 0;

u32 RecordReport(const char* name, const char*, u32 slot, const u8* certificate, u32 length) {
  ++g_reports;
  g_reportName = name;
  g_reportSlot = slot;
  g_reportIdentification.assign(certificate, certificate + length);
  return 1;
}

TEST_F(HelperPkcs11CryptoTest, ASignatureWithIdentificationIsReported) {
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&publicKey, &privateKey));
  const EngineReportCall saved = EngineGetReport();
  EngineRegisterReport(RecordReport);
  g_reports = 0;
  const Bytes identification = Hex("3082010a0282010100");
  const Bytes data(100, 1);
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  u8 signature[256];
  u32 length = sizeof signature;
  EXPECT_EQ(
      HelperPkcs11SignDataReport(identification.data(), static_cast<u32>(identification.size()), Session(),
                                 privateKey, &mechanism, data.data(), 100, signature, &length),
      CKR_OK);
  EXPECT_EQ(g_reports, 1u);
  EXPECT_EQ(g_reportName, "Sign");
  EXPECT_EQ(g_reportSlot, slot_);
  EXPECT_EQ(g_reportIdentification, identification);
  // Without identification, or when the signature fails, nothing is reported.
  length = sizeof signature;
  EXPECT_EQ(HelperPkcs11SignDataReport(nullptr, 0, Session(), privateKey, &mechanism, data.data(), 100,
                                       signature, &length),
            CKR_OK);
  length = sizeof signature;
  EXPECT_NE(
      HelperPkcs11SignDataReport(identification.data(), static_cast<u32>(identification.size()), Session(),
                                 publicKey, &mechanism, data.data(), 100, signature, &length),
      CKR_OK);
  EXPECT_EQ(g_reports, 1u);
  EngineRegisterReport(saved);
}

// The soft token's list without CKM_RSA_X_509, for the fallback to
// CKM_RSA_PKCS.
const CK_FUNCTION_LIST* g_withRawRsa = nullptr;

CK_RV WithoutRawRsa(CK_SLOT_ID slot, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count) {
  CK_ULONG all = 0;
  CK_RV rv = g_withRawRsa->C_GetMechanismList(slot, nullptr, &all);
  if (rv != CKR_OK) return rv;
  std::vector<CK_MECHANISM_TYPE> list(all);
  rv = g_withRawRsa->C_GetMechanismList(slot, list.data(), &all);
  if (rv != CKR_OK) return rv;
  list.resize(all);
  std::erase(list, CKM_RSA_X_509);
  const CK_ULONG room = *count;
  *count = static_cast<CK_ULONG>(list.size());
  if (mechanisms == nullptr) return CKR_OK;
  if (room < list.size()) return CKR_BUFFER_TOO_SMALL;
  std::copy(list.begin(), list.end(), mechanisms);
  return CKR_OK;
}

TEST_F(HelperPkcs11CryptoTest, RawRsaFallsBackToPkcs1AndIsReencodedAsATypeTwoBlock) {
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_NO_FATAL_FAILURE(RsaPair(&publicKey, &privateKey));
  CK_FUNCTION_LIST hidden;
  std::memcpy(&hidden, fl_, sizeof hidden);
  g_withRawRsa = fl_;
  hidden.C_GetMechanismList = WithoutRawRsa;
  CountingFunctionList counting(&hidden);
  Pkcs11WrapperCalls calls{counting.List()};
  HelperPkcs11RegisterWrapper(&calls);

  const Bytes secret = cryptotest::Pattern(32);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  Bytes buffer(256);
  CK_ULONG wrappedLength = 256;
  ASSERT_EQ(fl_->C_EncryptInit(Session(), &pkcs, publicKey), CKR_OK);
  ASSERT_EQ(fl_->C_Encrypt(Session(), const_cast<u8*>(secret.data()), 32, buffer.data(), &wrappedLength),
            CKR_OK);
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  u32 length = 256;
  ASSERT_EQ(HelperPkcs11DecryptKey(Session(), privateKey, &raw, buffer.data(), &length), CKR_OK);
  EXPECT_EQ(raw.mechanism, CKM_RSA_PKCS);
  ASSERT_EQ(length, 256u);
  EXPECT_EQ(buffer[0], 0x00);
  EXPECT_EQ(buffer[1], 0x02);
  EXPECT_EQ(buffer[256 - 33], 0x00);
  EXPECT_EQ(Bytes(buffer.end() - 32, buffer.end()), secret);
  for (u32 i = 2; i < 256 - 33; ++i) EXPECT_NE(buffer[i], 0x00) << i;
  HelperPkcs11RegisterWrapper(nullptr);
}

TEST_F(HelperPkcs11CryptoTest, TemporarySecretsAndUnwrapping) {
  Session();
  const Bytes kek = cryptotest::Pattern(16);
  const CK_OBJECT_HANDLE wrapping = Secret(CKK_AES, kek, true, true);
  const Bytes content = cryptotest::Pattern(24);
  CK_OBJECT_HANDLE generic = 0;
  ASSERT_EQ(HelperPkcs11CreateGenericSecret(Session(), content.data(), 24, &generic), CKR_OK);
  CK_KEY_TYPE type = 0;
  CK_BBOOL onToken = 1;
  CK_ATTRIBUTE read[2] = {{CKA_KEY_TYPE, &type, 4}, {CKA_TOKEN, &onToken, 1}};
  ASSERT_EQ(fl_->C_GetAttributeValue(Session(), generic, read, 2), CKR_OK);
  EXPECT_EQ(type, CKK_GENERIC_SECRET);
  EXPECT_EQ(onToken, 0);

  // The generic secret wrapped with the KEK comes back as a 3DES key.
  u8 iv[16] = {};
  CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, 16};
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE genericType = CKK_GENERIC_SECRET;
  CK_BBOOL no = 0, yes = 1;
  CK_ATTRIBUTE extractable[] = {{CKA_CLASS, &secretClass, 4},
                                {CKA_KEY_TYPE, &genericType, 4},
                                {CKA_TOKEN, &no, 1},
                                {CKA_EXTRACTABLE, &yes, 1},
                                {CKA_VALUE, const_cast<u8*>(content.data()), 24}};
  CK_OBJECT_HANDLE wrappable = 0;
  ASSERT_EQ(fl_->C_CreateObject(Session(), extractable, 5, &wrappable), CKR_OK);
  Bytes wrapped(64);
  CK_ULONG wrappedSize = 64;
  ASSERT_EQ(fl_->C_WrapKey(Session(), &cbc, wrapping, wrappable, wrapped.data(), &wrappedSize), CKR_OK);
  CK_OBJECT_HANDLE unwrapped = 0;
  ASSERT_EQ(HelperPkcs11UnwrapSecretKey(Session(), wrapping, &cbc, wrapped.data(), wrappedSize, CKK_DES3,
                                        &unwrapped),
            CKR_OK);
  CK_BBOOL decrypt = 0, unwrap = 0;
  CK_ATTRIBUTE flags[4] = {{CKA_KEY_TYPE, &type, 4},
                           {CKA_TOKEN, &onToken, 1},
                           {CKA_DECRYPT, &decrypt, 1},
                           {CKA_UNWRAP, &unwrap, 1}};
  ASSERT_EQ(fl_->C_GetAttributeValue(Session(), unwrapped, flags, 4), CKR_OK);
  EXPECT_EQ(type, CKK_DES3);
  EXPECT_EQ(onToken, 0);
  EXPECT_EQ(decrypt, 1);
  EXPECT_EQ(unwrap, 1);

  // A plain encryption with the KEK decrypts through the helper.
  ASSERT_EQ(fl_->C_EncryptInit(Session(), &cbc, wrapping), CKR_OK);
  u32 wrappedLength = 48;
  ASSERT_EQ(HelperPkcs11EncryptChunked(Session(), true, content.data(), 24, wrapped.data(), &wrappedLength),
            CKR_OK);
  ASSERT_EQ(wrappedLength, 32u);
  Bytes out(48);
  u32 outLength = 48;
  TraceLines::Clear();
  ASSERT_EQ(HelperPkcs11DecryptWithKey(Session(), wrapping, &cbc, wrapped.data(), 32, out.data(), &outLength),
            CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + outLength), content);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Decrypt successful (24 bytes)"), 1u);
  outLength = 48;
  EXPECT_NE(HelperPkcs11DecryptWithKey(Session(), wrapping, &cbc, wrapped.data(), 5, out.data(), &outLength),
            CKR_OK);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Decrypt failed"), 1u);
  EXPECT_NE(HelperPkcs11UnwrapSecretKey(Session(), wrapping, &cbc, wrapped.data(), 5, CKK_DES3, &unwrapped),
            CKR_OK);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Failed to unwrap key"), 1u);
}

}  // namespace

// The engine base: the key checks of Init, the operation state, the data
// gathering of multi-part signing and verification, the operation reports,
// the key-object search and the option helper. A small signing engine drives
// the base the way the derived engines do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/Engine.h"
#include "crypto/EngineTestSupport.h"
#include "pkcs11/NameTables.h"

namespace {

using namespace enginetest;

constexpr CK_RV kSignatureInvalid = 0xC0;

// "Signs" by reversing the data. Like real engines it may transform its input
// in place, answers 0x150 for a short output and goes idle when it is done.
class ReverseEngine : public CEngine {
 public:
  using CEngine::CEngine;

  CK_RV Sign(CBuffer& data, CBuffer& signature) override {
    ++signCalls;
    std::reverse(data.GetData(), data.GetData() + data.GetLength());
    if (signature.GetLength() < data.GetLength()) {
      signature.SetLength(data.GetLength());
      return CKR_BUFFER_TOO_SMALL;
    }
    signature.SetData(data.GetData(), data.GetLength());
    operation_ = kEngineIdle;
    return CKR_OK;
  }

  CK_RV Verify(CBuffer& signature, CBuffer& data) override {
    std::reverse(data.GetData(), data.GetData() + data.GetLength());
    operation_ = kEngineIdle;
    return data.IsEqual(signature) ? CKR_OK : kSignatureInvalid;
  }

  CK_OBJECT_CLASS KeyClass() const { return keyClass_; }
  u8 KeyOnToken() const { return keyOnToken_; }
  u8 KeyExtractable() const { return keyExtractable_; }
  CK_OBJECT_HANDLE Key() const { return key_; }

  u32 signCalls = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(savedCallback_); }

  static bool Logged(const std::string& text) { return TraceLines::Count(text) > 0; }

  TestToken token_;
  TestSession session_{&token_};

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

std::vector<Attr> PrivateKey(bool onToken = false) {
  std::vector<Attr> key = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA),
                           Bool(CKA_TOKEN, onToken), Bool(CKA_EXTRACTABLE, true), Bytes(CKA_ID, {1, 2, 3})};
  for (Attr& a : AllUsages()) key.push_back(a);
  return key;
}

std::vector<Attr> PublicKey(bool onToken = false) {
  return With(Without(PrivateKey(onToken), CKA_EXTRACTABLE), Ulong(CKA_CLASS, CKO_PUBLIC_KEY));
}

// ---- Init ----

TEST_F(EngineTest, InitReadsKeyAttributesAndChecksUsage) {
  ReverseEngine engine(&session_, CKM_RSA_PKCS);
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  const CK_OBJECT_HANDLE key = session_.Add(With(PrivateKey(true), Bool(CKA_EXTRACTABLE, false)));
  ASSERT_GT(key, kTokenObjectHandleBase);

  EXPECT_EQ(engine.Init(kEngineSign, &mechanism, key), CKR_OK);
  EXPECT_EQ(engine.GetOperation(), kEngineSign);
  EXPECT_EQ(engine.Key(), key);
  EXPECT_EQ(engine.KeyClass(), CKO_PRIVATE_KEY);
  EXPECT_EQ(engine.KeyOnToken(), 1);
  EXPECT_EQ(engine.KeyExtractable(), 0);
  char line[128];
  std::snprintf(line, sizeof(line), "Engine - Mechanism %s with key 0x%.8X",
                Pkcs11MechanismName(CKM_RSA_PKCS), key);
  EXPECT_TRUE(Logged(line)) << TraceLines::Dump();
}

// Each operation checks its own usage attribute: allowed alone it passes,
// refused alone it gives 0x68.
TEST_F(EngineTest, InitChecksTheUsageAttributeOfEachOperation) {
  const struct {
    u32 operation;
    u32 usage;
  } cases[] = {
      {kEngineEncrypt, CKA_ENCRYPT},  {kEngineDecrypt, CKA_DECRYPT},
      {kEngineSign, CKA_SIGN},        {kEngineSignRecover, CKA_SIGN_RECOVER},
      {kEngineVerify, CKA_VERIFY},    {kEngineVerifyRecover, CKA_VERIFY_RECOVER},
      {kEngineWrapKey, CKA_WRAP},     {kEngineUnwrapKey, CKA_UNWRAP},
      {kEngineDeriveKey, CKA_DERIVE},
  };
  std::vector<Attr> noUsage = SecretKey(CKK_AES, std::vector<u8>(16, 7));
  for (const Attr& a : AllUsages()) noUsage = With(noUsage, Bool(a.type, false));
  const CK_MECHANISM mechanism = Mechanism(CKM_AES_ECB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    ReverseEngine allowed(&session_, CKM_AES_ECB);
    EXPECT_EQ(allowed.Init(c.operation, &mechanism, session_.Add(With(noUsage, Bool(c.usage, true)))),
              CKR_OK);
    EXPECT_EQ(allowed.KeyExtractable(), 1);

    std::vector<Attr> refusedKey = SecretKey(CKK_AES, std::vector<u8>(16, 7));
    refusedKey = With(refusedKey, Bool(c.usage, false));
    ReverseEngine refused(&session_, CKM_AES_ECB);
    TraceLines::Clear();
    EXPECT_EQ(refused.Init(c.operation, &mechanism, session_.Add(refusedKey)),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_TRUE(Logged("Engine - Key function not permitted"));
    // The operation code stays set; the session deletes the engine.
    EXPECT_EQ(refused.GetOperation(), c.operation);
  }
}

TEST_F(EngineTest, InitMapsFailedAttributeReads) {
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  const struct {
    const char* name;
    std::vector<Attr> key;
    u32 operation;
    CK_RV forcedRead;
    CK_RV expected;
    const char* log;
  } cases[] = {
      {"session rejects the type", PrivateKey(), kEngineSign, CKR_ATTRIBUTE_TYPE_INVALID,
       CKR_KEY_TYPE_INCONSISTENT, "Engine - Failed to get key attributes"},
      {"session cannot read the key", PrivateKey(), kEngineSign, CKR_OBJECT_HANDLE_INVALID,
       CKR_KEY_HANDLE_INVALID, "Engine - Failed to get key attributes"},
      {"key lacks the usage attribute", Without(PrivateKey(), CKA_SIGN), kEngineSign, 0,
       CKR_KEY_TYPE_INCONSISTENT, "Engine - Failed to get key attributes"},
      {"key lacks its class", Without(PrivateKey(), CKA_CLASS), kEngineSign, 0, CKR_KEY_TYPE_INCONSISTENT,
       "Engine - Failed to get key attributes"},
      {"operation without usage attribute", PrivateKey(), kEngineDigest, 0, CKR_KEY_TYPE_INCONSISTENT,
       "Engine - Failed to get key attributes"},
      {"private key without CKA_EXTRACTABLE", Without(PrivateKey(), CKA_EXTRACTABLE), kEngineSign, 0,
       CKR_KEY_HANDLE_INVALID, "Engine - Failed to get key extractable"},
      {"secret key without CKA_EXTRACTABLE",
       Without(SecretKey(CKK_AES, std::vector<u8>(16, 1)), CKA_EXTRACTABLE), kEngineEncrypt, 0,
       CKR_KEY_HANDLE_INVALID, "Engine - Failed to get key extractable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    const CK_OBJECT_HANDLE key = session_.Add(c.key);
    session_.failAttributeReads = c.forcedRead;
    ReverseEngine engine(&session_, CKM_RSA_PKCS);
    EXPECT_EQ(engine.Init(c.operation, &mechanism, key), c.expected);
    EXPECT_TRUE(Logged(c.log)) << TraceLines::Dump();
    session_.failAttributeReads = 0;
  }
  // An unknown handle through the real lookup path.
  ReverseEngine engine(&session_, CKM_RSA_PKCS);
  EXPECT_EQ(engine.Init(kEngineSign, &mechanism, 0x4711), CKR_KEY_HANDLE_INVALID);
}

TEST_F(EngineTest, InitOfAPublicKeyNeedsNoExtractableFlag) {
  ReverseEngine engine(&session_, CKM_RSA_PKCS);
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  EXPECT_EQ(engine.Init(kEngineVerify, &mechanism, session_.Add(PublicKey())), CKR_OK);
  EXPECT_EQ(engine.KeyClass(), CKO_PUBLIC_KEY);
  EXPECT_EQ(engine.KeyExtractable(), 0);
  EXPECT_EQ(engine.KeyOnToken(), 0);
}

TEST_F(EngineTest, InitWithoutKeyReadsNothing) {
  ReverseEngine engine(&session_, CKM_SHA256);
  const CK_MECHANISM mechanism = Mechanism(CKM_SHA256);
  EXPECT_EQ(engine.Init(kEngineDigest, &mechanism, 0), CKR_OK);
  EXPECT_EQ(session_.attributeValueCalls, 0u);
  EXPECT_EQ(engine.GetOperation(), kEngineDigest);
  EXPECT_TRUE(Logged(std::string("Engine - Mechanism ") + Pkcs11MechanismName(CKM_SHA256)))
      << TraceLines::Dump();

  // Engines made inside the library have no session; without a key that is fine.
  ReverseEngine inner(nullptr, CKM_SHA256);
  EXPECT_EQ(inner.Init(kEngineDigest, &mechanism, 0), CKR_OK);
}

TEST_F(EngineTest, InitWithKeyButWithoutSessionIsRefused) {
  ReverseEngine engine(nullptr, CKM_RSA_PKCS);
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  EXPECT_EQ(engine.Init(kEngineSign, &mechanism, 5), CKR_SESSION_CLOSED);
  EXPECT_TRUE(Logged("Engine - Session object missing"));
}

TEST_F(EngineTest, InitOnABusyEngineKeepsTheBusyOperation) {
  ReverseEngine engine(&session_, CKM_RSA_PKCS);
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  const CK_OBJECT_HANDLE signing = session_.Add(PrivateKey());
  ASSERT_EQ(engine.Init(kEngineSign, &mechanism, signing), CKR_OK);
  CBuffer part = Data({1, 2});
  ASSERT_EQ(engine.SignUpdate(part), CKR_OK);
  const u32 reads = session_.attributeValueCalls;

  EXPECT_EQ(engine.Init(kEngineVerify, &mechanism, session_.Add(PublicKey())), CKR_OPERATION_ACTIVE);
  EXPECT_TRUE(Logged("Engine - Operation active"));
  EXPECT_EQ(session_.attributeValueCalls, reads);
  EXPECT_EQ(engine.GetOperation(), kEngineSign);
  EXPECT_EQ(engine.Key(), signing);
  // The gathered data is still there.
  CBuffer signature = Room(16);
  EXPECT_EQ(engine.SignFinal(signature), CKR_OK);
  EXPECT_EQ(Bytes(signature), (std::vector<u8>{2, 1}));
}

// ---- state ----

TEST_F(EngineTest, EndOperationKeepsTheOperationOnlyForBufferTooSmall) {
  const struct {
    CK_RV result;
    bool idle;
  } cases[] = {
      {CKR_BUFFER_TOO_SMALL, false}, {CKR_OK, false}, {CKR_FUNCTION_FAILED, true}, {kSignatureInvalid, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    CEngine engine(&session_, CKM_RSA_PKCS);
    ASSERT_EQ(engine.SetOperation(kEngineSign, nullptr, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(engine.EndOperation(c.result), c.idle);
    EXPECT_EQ(engine.GetOperation(), c.idle ? u32{kEngineIdle} : u32{kEngineSign});
  }
  // An engine that finished its work by itself is idle after success.
  CEngine idle(&session_, CKM_RSA_PKCS);
  EXPECT_TRUE(idle.EndOperation(CKR_OK));
}

TEST_F(EngineTest, TheBaseRefusesEveryOperationItDoesNotOffer) {
  CEngine engine(&session_, CKM_RSA_PKCS);
  CBuffer in = Data({1, 2, 3});
  CBuffer out = Room(64);
  CAttributes a;
  CAttributes b;
  CK_OBJECT_HANDLE h1 = 0;
  CK_OBJECT_HANDLE h2 = 0;
  const struct {
    const char* log;
    std::function<CK_RV()> call;
  } cases[] = {
      {"Engine - Encrypt not permitted", [&] { return engine.Encrypt(in, out); }},
      {"Engine - Encrypt update not permitted", [&] { return engine.EncryptUpdate(in, out); }},
      {"Engine - Encrypt final not permitted", [&] { return engine.EncryptFinal(out); }},
      {"Engine - Decrypt not permitted", [&] { return engine.Decrypt(in, out); }},
      {"Engine - Decrypt update not permitted", [&] { return engine.DecryptUpdate(in, out); }},
      {"Engine - Decrypt final not permitted", [&] { return engine.DecryptFinal(out); }},
      {"Engine - Digest not permitted", [&] { return engine.Digest(in, out); }},
      {"Engine - Digest update not permitted", [&] { return engine.DigestUpdate(in); }},
      {"Engine - Digest key not permitted", [&] { return engine.DigestKey(1); }},
      {"Engine - Digest final not permitted", [&] { return engine.DigestFinal(out); }},
      {"Engine - Sign not permitted", [&] { return engine.Sign(in, out); }},
      {"Engine - Sign update not permitted", [&] { return engine.SignUpdate(in); }},
      {"Engine - Sign final not permitted", [&] { return engine.SignFinal(out); }},
      {"Engine - Sign recover not permitted", [&] { return engine.SignRecover(in, out); }},
      {"Engine - Verify not permitted", [&] { return engine.Verify(in, out); }},
      {"Engine - Verify update not permitted", [&] { return engine.VerifyUpdate(in); }},
      {"Engine - Verify final not permitted", [&] { return engine.VerifyFinal(in); }},
      {"Engine - Verify recover not permitted", [&] { return engine.VerifyRecover(in, out); }},
      {"Engine - Generate key not permitted", [&] { return engine.GenerateKey(a, &h1); }},
      {"Engine - Generate key pair not permitted", [&] { return engine.GenerateKeyPair(a, b, &h1, &h2); }},
      {"Engine - Wrap key not permitted", [&] { return engine.WrapKey(1, out); }},
      {"Engine - Unwrap key not permitted", [&] { return engine.UnwrapKey(in, a, &h1); }},
      {"Engine - Derive key not permitted", [&] { return engine.DeriveKey(a, &h1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    TraceLines::Clear();
    EXPECT_EQ(c.call(), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_TRUE(Logged(c.log));
  }
  EXPECT_EQ(session_.created.size(), 0u);

  EXPECT_EQ(engine.GetOperationState(out), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(Logged("Engine - Get operation state not supported"));
  EXPECT_EQ(engine.SetOperationState(in, 0, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(Logged("Engine - Set operation state not supported"));

  EXPECT_EQ(engine.GetMechanism(), CKM_RSA_PKCS);
  CK_MECHANISM_INFO info{1, 2, 3};
  engine.GetMechanismInfo(&info);
  EXPECT_EQ(info.ulMinKeySize | info.ulMaxKeySize | info.flags, 0u);
  EXPECT_EQ(engine.GetCertificateKeyUsage(), 0u);
  EXPECT_EQ(engine.GetOperation(), kEngineIdle);
}

// ---- multi-part signing and verification ----

TEST_F(EngineTest, SignUpdatesGiveTheSignatureOfTheJoinedData) {
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  const CK_OBJECT_HANDLE key = session_.Add(PrivateKey());

  ReverseEngine single(&session_, CKM_RSA_PKCS);
  ASSERT_EQ(single.Init(kEngineSign, &mechanism, key), CKR_OK);
  CBuffer all = Data({1, 2, 3, 4, 5});
  CBuffer expected = Room(16);
  ASSERT_EQ(single.Sign(all, expected), CKR_OK);

  ReverseEngine parts(&session_, CKM_RSA_PKCS);
  ASSERT_EQ(parts.Init(kEngineSign, &mechanism, key), CKR_OK);
  CBuffer first = Data({1, 2});
  CBuffer empty;
  CBuffer second = Data({3, 4, 5});
  EXPECT_EQ(parts.SignUpdate(first), CKR_OK);
  EXPECT_EQ(parts.SignUpdate(empty), CKR_OK);
  EXPECT_EQ(parts.SignUpdate(second), CKR_OK);

  // Too small: the needed size comes back and the data stays for the retry,
  // even though Sign reversed its input in place.
  CBuffer shortRoom = Room(2);
  EXPECT_EQ(parts.SignFinal(shortRoom), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortRoom.GetLength(), 5u);
  EXPECT_FALSE(parts.EndOperation(CKR_BUFFER_TOO_SMALL));
  CBuffer nullRoom;
  EXPECT_EQ(parts.SignFinal(nullRoom), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(nullRoom.GetLength(), 5u);
  CBuffer oneShort = Room(4);
  EXPECT_EQ(parts.SignFinal(oneShort), CKR_BUFFER_TOO_SMALL);

  CBuffer signature = Room(16);
  EXPECT_EQ(parts.SignFinal(signature), CKR_OK);
  EXPECT_EQ(Bytes(signature), Bytes(expected));
  EXPECT_TRUE(parts.EndOperation(CKR_OK));
}

TEST_F(EngineTest, VerifyUpdatesCheckTheJoinedData) {
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  const CK_OBJECT_HANDLE key = session_.Add(PublicKey());
  const struct {
    std::vector<u8> signature;
    CK_RV expected;
  } cases[] = {{{4, 3, 2, 1}, CKR_OK}, {{4, 3, 2, 0}, kSignatureInvalid}, {{3, 2, 1}, kSignatureInvalid}};
  for (const auto& c : cases) {
    ReverseEngine engine(&session_, CKM_RSA_PKCS);
    ASSERT_EQ(engine.Init(kEngineVerify, &mechanism, key), CKR_OK);
    CBuffer first = Data({1, 2});
    CBuffer second = Data({3, 4});
    EXPECT_EQ(engine.VerifyUpdate(first), CKR_OK);
    EXPECT_EQ(engine.VerifyUpdate(second), CKR_OK);
    CBuffer signature = Data(c.signature);
    EXPECT_EQ(engine.VerifyFinal(signature), c.expected);
    EXPECT_TRUE(engine.EndOperation(c.expected));
  }
}

TEST_F(EngineTest, UpdatesOfTheOtherOperationAreRefused) {
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  CBuffer data = Data({1});
  CBuffer out = Room(8);

  ReverseEngine signing(&session_, CKM_RSA_PKCS);
  ASSERT_EQ(signing.Init(kEngineSign, &mechanism, session_.Add(PrivateKey())), CKR_OK);
  EXPECT_EQ(signing.VerifyUpdate(data), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_TRUE(Logged("Engine - Verify update not permitted"));
  EXPECT_EQ(signing.VerifyFinal(data), CKR_KEY_FUNCTION_NOT_PERMITTED);

  ReverseEngine verifying(&session_, CKM_RSA_PKCS);
  ASSERT_EQ(verifying.Init(kEngineVerify, &mechanism, session_.Add(PublicKey())), CKR_OK);
  EXPECT_EQ(verifying.SignUpdate(data), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(verifying.SignFinal(out), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(verifying.signCalls, 0u);

  ReverseEngine idle(&session_, CKM_RSA_PKCS);
  EXPECT_EQ(idle.SignUpdate(data), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// A new operation on the same engine starts without the data of an earlier
// one that failed.
TEST_F(EngineTest, ANewOperationDropsDataGatheredBefore) {
  const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
  const CK_OBJECT_HANDLE key = session_.Add(PrivateKey());
  ReverseEngine engine(&session_, CKM_RSA_PKCS);
  ASSERT_EQ(engine.Init(kEngineSign, &mechanism, key), CKR_OK);
  CBuffer stale = Data({9, 9});
  ASSERT_EQ(engine.SignUpdate(stale), CKR_OK);
  EXPECT_TRUE(engine.EndOperation(CKR_FUNCTION_FAILED));

  ASSERT_EQ(engine.Init(kEngineSign, &mechanism, key), CKR_OK);
  CBuffer fresh = Data({1, 2});
  ASSERT_EQ(engine.SignUpdate(fresh), CKR_OK);
  CBuffer signature = Room(8);
  EXPECT_EQ(engine.SignFinal(signature), CKR_OK);
  EXPECT_EQ(Bytes(signature), (std::vector<u8>{2, 1}));
}

// ---- operation reports ----

class EngineReportTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    savedReport_ = EngineGetReport();
    savedWanted_ = EngineGetReportWanted();
    reported_.clear();
    EngineRegisterReport(Record, Wanted);
  }
  void TearDown() override {
    EngineRegisterReport(savedReport_, savedWanted_);
    EngineTest::TearDown();
  }

  // The names a report line is configured for, and what was reported.
  static inline std::vector<std::string> wanted_{"Sign", "Verify", "Encrypt", "Decrypt", "Derive"};
  static inline std::vector<std::pair<std::string, std::vector<u8>>> reported_;
  static bool Wanted(const char* name) {
    return std::find(wanted_.begin(), wanted_.end(), name) != wanted_.end();
  }
  static u32 Record(const char* name, const char*, u32, const u8* certificate, u32 length) {
    reported_.emplace_back(name, std::vector<u8>(certificate, certificate + length));
    return 1;
  }

  // A token key pair with CKA_ID 01 02 03 and the given number of
  // certificates with that id (plus one with another id).
  void AddCertificates(u32 matching) {
    other_ = token_.Add({Ulong(CKA_CLASS, CKO_CERTIFICATE), Bytes(CKA_ID, {7}), Bytes(CKA_VALUE, {0x30, 7})});
    for (u32 i = 0; i < matching; ++i) {
      certificates_.push_back(token_.Add({Ulong(CKA_CLASS, CKO_CERTIFICATE), Bytes(CKA_ID, {1, 2, 3}),
                                          Bytes(CKA_VALUE, {0x30, static_cast<u8>(i)})}));
    }
  }

  // Runs a successful operation with the key and reports it.
  void Report(CK_OBJECT_HANDLE key, u32 operation, CK_RV result = CKR_OK) {
    ReverseEngine engine(&session_, CKM_RSA_PKCS);
    const CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
    ASSERT_EQ(engine.Init(operation, &mechanism, key), CKR_OK);
    token_.attributeReads.clear();
    token_.findObjectsCalls = 0;
    engine.ReportOperation(result, operation);
  }

  CK_OBJECT_HANDLE other_ = 0;
  std::vector<CK_OBJECT_HANDLE> certificates_;

 private:
  EngineReportCall savedReport_ = nullptr;
  EngineReportWanted savedWanted_ = nullptr;
};

TEST_F(EngineReportTest, ATokenKeyIsReportedWithItsFirstCertificate) {
  AddCertificates(2);
  const CK_OBJECT_HANDLE key = session_.Add(PrivateKey(true));
  Report(key, kEngineSign);
  EXPECT_EQ(token_.findObjectsCalls, 1u);
  EXPECT_EQ(token_.attributeReads, (std::vector<CK_OBJECT_HANDLE>{key, certificates_[0]}));
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].first, "Sign");
  EXPECT_EQ(reported_[0].second, (std::vector<u8>{0x30, 0}));
  EXPECT_TRUE(Logged("Reported with multiple certificates available"));

  const CK_OBJECT_HANDLE publicKey = session_.Add(PublicKey(true));
  for (u32 operation : {kEngineEncrypt, kEngineVerify, kEngineVerifyRecover}) {
    SCOPED_TRACE(operation);
    Report(publicKey, operation);
    EXPECT_EQ(token_.attributeReads, (std::vector<CK_OBJECT_HANDLE>{publicKey, certificates_[0]}));
  }
}

TEST_F(EngineReportTest, OnlySuccessfulOperationsOnTokenKeyPairsAreReported) {
  AddCertificates(1);
  const CK_OBJECT_HANDLE tokenKey = session_.Add(PrivateKey(true));
  const CK_OBJECT_HANDLE sessionKey = session_.Add(PrivateKey(false));
  auto secret = With(SecretKey(CKK_AES, std::vector<u8>(16, 1)), Bool(CKA_TOKEN, true));
  const CK_OBJECT_HANDLE secretKey = session_.Add(With(secret, Bytes(CKA_ID, {1, 2, 3})));
  const struct {
    const char* name;
    CK_OBJECT_HANDLE key;
    u32 operation;
    CK_RV result;
  } cases[] = {
      {"failed operation", tokenKey, kEngineSign, kSignatureInvalid},
      {"session key", sessionKey, kEngineSign, CKR_OK},
      {"secret key", secretKey, kEngineEncrypt, CKR_OK},
      {"wrap is not reported by name", tokenKey, kEngineWrapKey, CKR_OK},
      {"unwrap is not reported by name", tokenKey, kEngineUnwrapKey, CKR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report(c.key, c.operation, c.result);
    EXPECT_TRUE(token_.attributeReads.empty());
    EXPECT_EQ(token_.findObjectsCalls, 0u);
  }
  // Derive is reported.
  Report(tokenKey, kEngineDeriveKey);
  EXPECT_EQ(token_.attributeReads.size(), 2u);
}

TEST_F(EngineReportTest, NoLookupIsMadeForAReportNoLineWants) {
  AddCertificates(1);
  const CK_OBJECT_HANDLE key = session_.Add(PrivateKey(true));
  wanted_ = {"Verify"};
  Report(key, kEngineSign);
  wanted_ = {"Sign", "Verify", "Encrypt", "Decrypt", "Derive"};
  EXPECT_TRUE(token_.attributeReads.empty());
  EXPECT_EQ(token_.findObjectsCalls, 0u);
  EXPECT_TRUE(reported_.empty());
  // Nor without any report at all.
  EngineRegisterReport(nullptr);
  Report(key, kEngineSign);
  EXPECT_TRUE(token_.attributeReads.empty());
  EXPECT_EQ(token_.findObjectsCalls, 0u);
}

TEST_F(EngineReportTest, AKeyWithoutCertificateOrIdEndsSilently) {
  AddCertificates(0);
  Report(session_.Add(PrivateKey(true)), kEngineSign);
  EXPECT_EQ(token_.findObjectsCalls, 1u);
  EXPECT_EQ(token_.attributeReads.size(), 1u);  // the key's id only

  Report(session_.Add(Without(PrivateKey(true), CKA_ID)), kEngineSign);
  EXPECT_EQ(token_.findObjectsCalls, 0u);

  // An engine without key or without session reports nothing and does not crash.
  CEngine bare(nullptr, CKM_RSA_PKCS);
  bare.ReportOperation(CKR_OK, kEngineSign);
}

// ---- key objects ----

TEST_F(EngineTest, HasKeyObjectLooksForTheClassAndIdOnTheToken) {
  token_.Add(With(PrivateKey(true), Bytes(CKA_ID, {0xAA})));
  token_.Add(With(Without(PrivateKey(true), CKA_ID), Bytes(CKA_ID, {})));
  session_.Add(With(PublicKey(false), Bytes(CKA_ID, {0xBB})));
  auto set = [](std::vector<Attr> list) { return MakeSet(list); };
  CEngine engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN);
  const struct {
    const char* name;
    CK_OBJECT_CLASS objectClass;
    std::vector<Attr> attributes;
    bool expected;
  } cases[] = {
      {"same class and id", CKO_PRIVATE_KEY, {Bytes(CKA_ID, {0xAA})}, true},
      {"other id", CKO_PRIVATE_KEY, {Bytes(CKA_ID, {0xAB})}, false},
      {"other class", CKO_PUBLIC_KEY, {Bytes(CKA_ID, {0xAA})}, false},
      {"session objects do not count", CKO_PUBLIC_KEY, {Bytes(CKA_ID, {0xBB})}, false},
      {"no id means the empty id", CKO_PRIVATE_KEY, {Ulong(CKA_KEY_TYPE, CKK_RSA)}, true},
      {"certificates are not key objects", CKO_CERTIFICATE, {Bytes(CKA_ID, {0xAA})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine.HasKeyObject(c.objectClass, *set(c.attributes)), c.expected);
  }
  CEngine inner(nullptr, CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_FALSE(inner.HasKeyObject(CKO_PRIVATE_KEY, *set({Bytes(CKA_ID, {0xAA})})));
  TestSession tokenless;
  CEngine noToken(&tokenless, CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_FALSE(noToken.HasKeyObject(CKO_PRIVATE_KEY, *set({Bytes(CKA_ID, {0xAA})})));
}

// ---- options ----

class EngineOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_NE(ContextGet(), nullptr);
    saved_ = ContextGet()->settings.pkcs11EngineSpecial;
  }
  void TearDown() override { Set(nullptr, true); }

  void Set(const char* text, bool restore = false) {
    char*& field = ContextGet()->settings.pkcs11EngineSpecial;
    if (field != saved_) std::free(field);
    field = restore ? saved_ : (text != nullptr ? strdup(text) : nullptr);
  }

 private:
  char* saved_ = nullptr;
};

TEST_F(EngineOptionTest, OptionsAreFoundUnderTheirFeatureOnly) {
  const struct {
    const char* setting;
    const char* feature;
    const char* option;
    bool expected;
  } cases[] = {
      {"encode-ecc:publickey-use-generic;rsa-pkcs-pss:allow-pre-digested", "rsa-pkcs-pss",
       "allow-pre-digested", true},
      {"rsa-pkcs-pss:other,allow-pre-digested", "rsa-pkcs-pss", "allow-pre-digested", true},
      {"encode-ecc:allow-pre-digested;rsa-pkcs-pss:other", "rsa-pkcs-pss", "allow-pre-digested", false},
      {"rsa-pkcs-pss:allow-*", "rsa-pkcs-pss", "allow-pre-digested", true},
      {"rsa-pkcs-pss:", "rsa-pkcs-pss", "allow-pre-digested", false},
      {"rsa-pkcs-pss", "rsa-pkcs-pss", "rsa-pkcs-pss", false},
      {"RSA-PKCS-PSS:allow-pre-digested", "rsa-pkcs-pss", "allow-pre-digested", false},
      {"rsa-pkcs-pss-2:allow-pre-digested", "rsa-pkcs-pss", "allow-pre-digested", false},
      {";;rsa-pkcs-pss:allow-pre-digested;", "rsa-pkcs-pss", "allow-pre-digested", true},
      {"encode-pkcs7-encrypt:single-data,default-append-certificate", "encode-pkcs7-encrypt",
       "default-append-certificate", true},
      {"", "rsa-pkcs-pss", "allow-pre-digested", false},
      {nullptr, "rsa-pkcs-pss", "allow-pre-digested", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "(none)");
    Set(c.setting);
    EXPECT_EQ(EngineIsOptionSet(c.feature, c.option), c.expected);
  }
}

TEST_F(EngineOptionTest, AFieldIsReadUpTo255Characters) {
  const std::string padding(240, 'x');
  // The option lies beyond the 255 characters of its field and is cut off.
  Set(("rsa-pkcs-pss:" + padding + ",allow-pre-digested").c_str());
  EXPECT_FALSE(EngineIsOptionSet("rsa-pkcs-pss", "allow-pre-digested"));
  // A long field before does not hide the next one.
  Set(("encode-ecc:" + padding + padding + ";rsa-pkcs-pss:allow-pre-digested").c_str());
  EXPECT_TRUE(EngineIsOptionSet("rsa-pkcs-pss", "allow-pre-digested"));
}

}  // namespace

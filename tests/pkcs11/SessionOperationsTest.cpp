// The cryptographic operations of a session: engine places, the end of an
// operation, the logout after signing, key usage and saved states.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "crypto/Engine.h"
#include "crypto/EngineTestSupport.h"
#include "pkcs11/Session.h"

namespace {

using enginetest::Attr;
using enginetest::Bool;
using enginetest::Room;
using enginetest::TestSession;
using enginetest::TestToken;

// A token whose policy, engines and logout after signing the test sets.
class OpToken : public TestToken {
 public:
  // Empty by default, which allows every mechanism.
  std::set<CK_MECHANISM_TYPE> refused;
  // The session takes over the engine this returns and destroys it when the operation ends.
  std::function<CEngine*(CK_MECHANISM_TYPE, CSession*)> makeEngine;  // null: the software engines
  bool logoutAfterSign = false;
  u32 logouts = 0;

  bool IsMechanismAllowed(CK_MECHANISM_TYPE mechanism) override { return refused.count(mechanism) == 0; }
  CEngine* CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override {
    return makeEngine ? makeEngine(mechanism, session) : TestToken::CreateEngine(mechanism, session);
  }
  bool IsLogoutAfterSign() override { return logoutAfterSign; }
  // Counts the call and does nothing else, so a test can compare the number of logouts with what
  // it expects.
  CK_RV Logout() override {
    ++logouts;
    return CKR_OK;
  }
};

// What the scripted engines did, shared by every engine of one test.
struct Journal {
  std::vector<CK_RV> results;  // answers of the data calls, in order; 0 when it runs out
  // The result and the operation kind of each ReportOperation call, in the order they came.
  std::vector<std::pair<CK_RV, u32>> reports;
  // Counted by the engine's constructor and destructor; the difference from destroyed is the
  // number of engines alive.
  u32 created = 0;
  u32 destroyed = 0;
  // Also the index of the next answer in results, so it must not be changed apart from them.
  u32 calls = 0;
  // Answered by Init, which takes nothing from results.
  CK_RV initResult = CKR_OK;
};

// An engine that answers the data calls from the journal. A successful
// single-part or final call makes it idle, as the real engines do.
class ScriptedEngine : public CEngine {
 public:
  // Keeps a reference, so the journal has to outlive the engine, whose destructor still writes to
  // it.
  ScriptedEngine(CSession* session, CK_MECHANISM_TYPE mechanism, Journal& journal)
      : CEngine(session, mechanism), journal_(journal) {
    ++journal_.created;
  }
  ~ScriptedEngine() override { ++journal_.destroyed; }

  // The kind is stored even when the scripted answer is a failure; it is left to the session to
  // discard an engine whose Init failed.
  CK_RV Init(u32 operation, const CK_MECHANISM*, CK_OBJECT_HANDLE) override {
    operation_ = operation;
    return journal_.initResult;
  }
  void ReportOperation(CK_RV result, u32 operation) override {
    journal_.reports.emplace_back(result, operation);
  }

  CK_RV Encrypt(CBuffer&, CBuffer& out) override { return Final(out); }
  CK_RV EncryptUpdate(CBuffer&, CBuffer& out) override { return Part(&out); }
  CK_RV EncryptFinal(CBuffer& out) override { return Final(out); }
  CK_RV Decrypt(CBuffer&, CBuffer& out) override { return Final(out); }
  CK_RV Digest(CBuffer&, CBuffer& out) override { return Final(out); }
  CK_RV DigestUpdate(CBuffer&) override { return Part(nullptr); }
  CK_RV Sign(CBuffer&, CBuffer& out) override { return Final(out); }
  CK_RV SignUpdate(CBuffer&) override { return Part(nullptr); }
  CK_RV SignFinal(CBuffer& out) override { return Final(out); }
  CK_RV SignRecover(CBuffer&, CBuffer& out) override { return Final(out); }
  // Has no output to fill, but ends the operation on success, hence Part with its final flag.
  CK_RV Verify(CBuffer&, CBuffer&) override { return Part(nullptr, true); }
  // The handle 5 is written whatever the scripted result, and a test can recognise it as coming
  // from this engine.
  CK_RV GenerateKey(CAttributes&, CK_OBJECT_HANDLE* key) override {
    *key = 5;
    return Part(nullptr, true);
  }
  CK_RV WrapKey(CK_OBJECT_HANDLE, CBuffer& out) override { return Final(out); }

 private:
  // Hands out the scripted answers one by one. With {CKR_BUFFER_TOO_SMALL, CKR_OK}, the first call
  // gets the short buffer, the second success, and a third, past the end, CKR_OK again. The
  // counter goes on past the end.
  CK_RV Next() {
    const CK_RV rv = journal_.calls < journal_.results.size() ? journal_.results[journal_.calls] : CKR_OK;
    ++journal_.calls;
    return rv;
  }
  // Serves the calls that don't fill a final output. out is null where there is nothing to write,
  // and final marks a call that ends the operation although it has no output.
  CK_RV Part(CBuffer* out, bool final = false) {
    const CK_RV rv = Next();
    if (out != nullptr && rv == CKR_OK) out->SetData("p", 1);
    if (final && rv == CKR_OK) operation_ = kEngineIdle;
    return rv;
  }
  // Becomes idle on success alone. After a failure the engine still counts as busy, so whether the
  // operation ends is the decision of the session, which is what these tests look at.
  CK_RV Final(CBuffer& out) {
    const CK_RV rv = Next();
    if (rv == CKR_BUFFER_TOO_SMALL) {
      // Stands in for the size a real engine would ask for; the tests check that the session
      // passes it on.
      out.SetLength(64);
    } else if (rv == CKR_OK) {
      out.SetData("result", 6);
      operation_ = kEngineIdle;
    }
    return rv;
  }
  Journal& journal_;
};

// The factory below returns the same scripted engine for any mechanism, so this value serves
// signing, wrapping and key generation alike.
constexpr CK_MECHANISM_TYPE kScripted = CKM_SHA256;

// Runs a real session on scripted engines: the journal decides what an engine answers, and the
// tests observe what the session does with the engine afterwards.
class SessionOpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_.makeEngine = [this](CK_MECHANISM_TYPE mechanism, CSession* session) {
      return new ScriptedEngine(session, mechanism, journal_);
    };
  }
  // SetEngine and InitOperation, as an initialising call does.
  CK_RV Start(u32 kind, bool keyManagement = false) {
    // SetEngine creates the engine and InitOperation starts it. When the first fails there is
    // nothing to start, so its code is returned at once. keyManagement has to be the same in both
    // calls, as it chooses the engine's place.
    const CK_RV rv = session_.SetEngine(kScripted, keyManagement);
    if (rv != CKR_OK) return rv;
    CK_MECHANISM mechanism{kScripted, nullptr, 0};
    return session_.InitOperation(kind, &mechanism, 0, keyManagement);
  }
  CK_RV Sign() {
    // The data is empty because the scripted engine ignores it; the room is more than enough for
    // its six-byte answer.
    CBuffer data, out = Room(128);
    return session_.Sign(data, out);
  }
  u32 LiveEngines() const { return journal_.created - journal_.destroyed; }

  // Members are destroyed in reverse order, so the session goes first, while the token and the
  // journal that its remaining engines use still exist. Keep this order.
  Journal journal_;
  OpToken token_;
  TestSession session_{&token_};
};

TEST_F(SessionOpEngineTest, SecondInitIsRefusedAndTheFirstOperationStillSigns) {
  ASSERT_EQ(Start(kEngineSign), CKR_OK);
  // Both steps of an initialising call refuse on their own while an operation is active.
  EXPECT_EQ(session_.SetEngine(kScripted, false), CKR_OPERATION_ACTIVE);
  CK_MECHANISM mechanism{kScripted, nullptr, 0};
  EXPECT_EQ(session_.InitOperation(kEngineSign, &mechanism, 0, false), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(LiveEngines(), 1u);
  EXPECT_EQ(Sign(), CKR_OK);
  EXPECT_EQ(LiveEngines(), 0u);
  ASSERT_EQ(journal_.reports.size(), 1u);
  // The braces give the second member the type u32, the same as in reports.
  EXPECT_EQ(journal_.reports[0], std::make_pair(CKR_OK, u32{kEngineSign}));
  EXPECT_EQ(Sign(), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SessionOpEngineTest, ShortBufferKeepsTheOperationAndOtherFailuresEndIt) {
  journal_.results = {CKR_BUFFER_TOO_SMALL, CKR_OK};
  ASSERT_EQ(Start(kEngineSign), CKR_OK);
  // out has no room, but the refusal comes from the journal, not from the size of this buffer.
  CBuffer data, out;
  EXPECT_EQ(session_.Sign(data, out), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.GetLength(), 64u);
  // A short buffer is the caller's to mend, so the operation has to survive for the second
  // attempt.
  EXPECT_EQ(LiveEngines(), 1u);
  EXPECT_EQ(Sign(), CKR_OK);
  EXPECT_EQ(LiveEngines(), 0u);

  // Resets the counters in place; an engine keeps a reference to this object, not a copy. Do this
  // with no engine alive, or destroyed would later exceed created.
  journal_ = Journal{};
  journal_.results = {CKR_DATA_LEN_RANGE};
  ASSERT_EQ(Start(kEngineSign), CKR_OK);
  EXPECT_EQ(Sign(), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(LiveEngines(), 0u);
  EXPECT_EQ(Sign(), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SessionOpEngineTest, FailedUpdateKeepsSignAndVerifyButNotOtherFamilies) {
  journal_.results = {CKR_DEVICE_ERROR, CKR_OK};
  ASSERT_EQ(Start(kEngineSign), CKR_OK);
  CBuffer part;
  // A failed part leaves the sign operation open, and SignFinal still completes it.
  EXPECT_EQ(session_.SignUpdate(part), CKR_DEVICE_ERROR);
  EXPECT_EQ(LiveEngines(), 1u);
  CBuffer out = Room(16);
  EXPECT_EQ(session_.SignFinal(out), CKR_OK);
  EXPECT_EQ(LiveEngines(), 0u);

  journal_ = Journal{};
  journal_.results = {CKR_DEVICE_ERROR};
  ASSERT_EQ(Start(kEngineDigest), CKR_OK);
  // For a digest the same failure ends the operation at once.
  EXPECT_EQ(session_.DigestUpdate(part), CKR_DEVICE_ERROR);
  EXPECT_EQ(LiveEngines(), 0u);
}

TEST_F(SessionOpEngineTest, LogoutAfterSigningFollowsTheResult) {
  struct Case {
    u32 kind;
    CK_RV result;
    // Expected after the one call. Plain signing logs out on success alone; signing with recovery
    // does so after a device error too.
    u32 logouts;
  } cases[] = {
      {kEngineSign, CKR_OK, 1},
      {kEngineSign, CKR_DEVICE_ERROR, 0},
      {kEngineSign, CKR_BUFFER_TOO_SMALL, 0},
      {kEngineSignRecover, CKR_OK, 1},
      {kEngineSignRecover, CKR_DEVICE_ERROR, 1},
  };
  token_.logoutAfterSign = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.result);
    // Guards the reset of the journal on the next line, which would spoil the engine counts if one
    // were still alive.
    ASSERT_EQ(LiveEngines(), 0u);
    journal_ = Journal{};
    journal_.results = {c.result};
    token_.logouts = 0;
    ASSERT_EQ(Start(c.kind), CKR_OK);
    CBuffer data, out = Room(16);
    EXPECT_EQ(c.kind == kEngineSign ? session_.Sign(data, out) : session_.SignRecover(data, out), c.result);
    EXPECT_EQ(token_.logouts, c.logouts);
    // The short-buffer case leaves its engine in place. The closing Sign finds the journal used
    // up, gets CKR_OK and empties the place for the next case. It also logs out, which is why the
    // counter is reset afterwards.
    if (LiveEngines() != 0) {
      EXPECT_EQ(Sign(), CKR_OK);
    }
    token_.logouts = 0;
  }
  // A token that keeps its login is not logged out.
  token_.logoutAfterSign = false;
  token_.logouts = 0;
  journal_ = Journal{};
  ASSERT_EQ(Start(kEngineSign), CKR_OK);
  EXPECT_EQ(Sign(), CKR_OK);
  EXPECT_EQ(token_.logouts, 0u);
}

TEST_F(SessionOpEngineTest, CallsWithoutAnEngineOfTheirFamilyChangeNothing) {
  CBuffer a, b;
  CAttributes set;
  CK_OBJECT_HANDLE h = 0;
  // The order matters: the loop further down picks out SignFinal by its index and leaves out the
  // last entry by its position.
  const std::function<CK_RV()> calls[] = {
      [&] { return session_.Encrypt(a, b); },       [&] { return session_.EncryptUpdate(a, b); },
      [&] { return session_.EncryptFinal(b); },     [&] { return session_.Decrypt(a, b); },
      [&] { return session_.DecryptUpdate(a, b); }, [&] { return session_.DecryptFinal(b); },
      [&] { return session_.Digest(a, b); },        [&] { return session_.DigestKey(1); },
      [&] { return session_.DigestFinal(b); },      [&] { return session_.SignFinal(b); },
      [&] { return session_.SignRecover(a, b); },   [&] { return session_.Verify(a, b); },
      [&] { return session_.VerifyUpdate(a); },     [&] { return session_.VerifyFinal(a); },
      [&] { return session_.VerifyRecover(a, b); }, [&] { return session_.GenerateKey(set, &h); },
      [&] { return session_.WrapKey(1, b); },       [&] { return session_.UnwrapKey(a, set, &h); },
      [&] { return session_.DeriveKey(set, &h); },  [&] { return session_.GetOperationState(b); },
  };
  // In a session without any engine, the answer is the same for each call of the list.
  for (const auto& call : calls) EXPECT_EQ(call(), CKR_OPERATION_NOT_INITIALIZED);

  // With a sign operation active, the calls of the other families still find
  // no engine of theirs, and the sign operation is untouched.
  ASSERT_EQ(Start(kEngineSign), CKR_OK);
  // SignFinal (9) belongs to the family; sign with recovery (10) does not.
  // The saved state (the last one) is asked of the engine itself.
  for (size_t i = 0; i + 1 < std::size(calls); ++i) {
    if (i != 9) {
      EXPECT_EQ(calls[i](), CKR_OPERATION_NOT_INITIALIZED) << i;
    }
  }
  // The refusals come from the session: not one data call reached the sign engine.
  EXPECT_EQ(journal_.calls, 0u);
  EXPECT_EQ(LiveEngines(), 1u);
  EXPECT_EQ(Sign(), CKR_OK);
}

TEST_F(SessionOpEngineTest, RefusedMechanismOrMissingEngineAnswersMechanismInvalid) {
  token_.refused.insert(kScripted);
  EXPECT_EQ(session_.SetEngine(kScripted, false), CKR_MECHANISM_INVALID);
  // The policy is asked before the factory, so no engine is made for a refused mechanism.
  EXPECT_EQ(journal_.created, 0u);
  token_.refused.clear();
  token_.makeEngine = [](CK_MECHANISM_TYPE, CSession*) { return nullptr; };
  EXPECT_EQ(session_.SetEngine(kScripted, false), CKR_MECHANISM_INVALID);
  // A missing engine is refused in both places, for ordinary operations and for key management.
  EXPECT_EQ(session_.SetEngine(kScripted, true), CKR_MECHANISM_INVALID);
}

TEST_F(SessionOpEngineTest, FailedInitEmptiesThePlace) {
  // By the time Init fails, SetEngine has already put the engine in its place, so the session has
  // to remove it again.
  journal_.initResult = CKR_KEY_TYPE_INCONSISTENT;
  EXPECT_EQ(Start(kEngineSign), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(LiveEngines(), 0u);
  EXPECT_EQ(Sign(), CKR_OPERATION_NOT_INITIALIZED);
  journal_.initResult = CKR_OK;
  // The place is free for a new operation after the failure.
  EXPECT_EQ(Start(kEngineSign), CKR_OK);
}

TEST_F(SessionOpEngineTest, KeyEngineServesOneCallBesideAnActiveOperation) {
  ASSERT_EQ(Start(kEngineSign), CKR_OK);
  // Starting an operation takes no answer from the journal, so this one goes to the first WrapKey.
  journal_.results = {CKR_DEVICE_ERROR};
  ASSERT_EQ(Start(kEngineWrapKey, true), CKR_OK);
  CBuffer wrapped = Room(32);
  EXPECT_EQ(session_.WrapKey(1, wrapped), CKR_DEVICE_ERROR);
  EXPECT_EQ(LiveEngines(), 1u);  // the sign engine
  // The failed call already used up the key engine, and this one is refused before reaching any
  // engine. The journal therefore still stands at one call.
  EXPECT_EQ(session_.WrapKey(1, wrapped), CKR_OPERATION_NOT_INITIALIZED);

  // A buffer too short still ends the one call of the key engine.
  journal_.results.push_back(CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(Start(kEngineWrapKey, true), CKR_OK);
  EXPECT_EQ(session_.WrapKey(1, wrapped), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(LiveEngines(), 1u);

  // Takes the third answer, past the end of the two scripted ones, and so gets CKR_OK.
  ASSERT_EQ(Start(kEngineGenerate, true), CKR_OK);
  CAttributes set;
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(session_.GenerateKey(set, &key), CKR_OK);
  EXPECT_EQ(key, 5u);
  EXPECT_EQ(LiveEngines(), 1u);
  // The key engine of one kind serves no other kind.
  ASSERT_EQ(Start(kEngineGenerate, true), CKR_OK);
  EXPECT_EQ(session_.WrapKey(1, wrapped), CKR_OPERATION_NOT_INITIALIZED);

  // The sign operation started first has outlasted all the key calls.
  EXPECT_EQ(Sign(), CKR_OK);
  // The successful GenerateKey is missing here on purpose: the session made no report for it,
  // while the two failed wraps and the signature each left one.
  const std::vector<std::pair<CK_RV, u32>> reports = {
      {CKR_DEVICE_ERROR, kEngineWrapKey}, {CKR_BUFFER_TOO_SMALL, kEngineWrapKey}, {CKR_OK, kEngineSign}};
  EXPECT_EQ(journal_.reports, reports);
}

// ---- the software engines ----

class SessionOpSoftTest : public ::testing::Test {
 protected:
  // Does the same two steps as its scripted namesake, with a real key and an optional parameter.
  // The token has no makeEngine here, so the software engines answer.
  CK_RV Start(CK_MECHANISM_TYPE type, u32 kind, CK_OBJECT_HANDLE key, bool keyManagement = false,
              const void* parameter = nullptr, u32 parameterLength = 0) {
    const CK_RV rv = session_.SetEngine(type, keyManagement);
    if (rv != CKR_OK) return rv;
    // CK_MECHANISM holds a pointer to non-const data, hence the cast; the parameter is input
    // alone.
    CK_MECHANISM mechanism{type, const_cast<void*>(parameter), parameterLength};
    return session_.InitOperation(kind, &mechanism, key, keyManagement);
  }
  static std::vector<u8> Bytes(const CBuffer& b) { return enginetest::Bytes(b); }

  OpToken token_;
  TestSession session_{&token_};
};

// Sixteen bytes make an AES-128 key. Each call builds a new attribute list, so a test can alter
// one copy with With() and keep another as it is.
std::vector<Attr> AesKey() { return enginetest::SecretKey(CKK_AES, std::vector<u8>(16, 0x2A)); }
std::vector<Attr> HmacKey() { return enginetest::SecretKey(CKK_GENERIC_SECRET, std::vector<u8>(32, 0x11)); }

// Generated on first use and then shared, as making an RSA key is slow. The 1024 bits fix the
// signature length of 128 bytes that AesAndRsaRoundTrips expects.
const enginetest::RsaParts& RsaKey() {
  static const enginetest::RsaParts parts = enginetest::GenerateRsaParts(1024);
  return parts;
}

TEST_F(SessionOpSoftTest, KeyWithoutTheUsageFlagIsRefusedOnEveryPath) {
  // An empty modulus means that no key could be generated, and the RSA cases would have nothing to
  // work with.
  ASSERT_FALSE(RsaKey().n.empty());
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    u32 kind;
    bool keyManagement;
    // A function pointer, which both the named helpers and the lambdas without captures convert
    // to; the key is built when its case runs.
    std::vector<Attr> (*key)();
    u32 flag;
  } cases[] = {
      {CKM_AES_ECB, kEngineEncrypt, false, AesKey, CKA_ENCRYPT},
      {CKM_AES_ECB, kEngineDecrypt, false, AesKey, CKA_DECRYPT},
      {CKM_SHA256_HMAC, kEngineSign, false, HmacKey, CKA_SIGN},
      {CKM_SHA256_HMAC, kEngineVerify, false, HmacKey, CKA_VERIFY},
      {CKM_RSA_PKCS, kEngineSign, false, [] { return enginetest::RsaPrivateKey(RsaKey()); }, CKA_SIGN},
      {CKM_RSA_PKCS, kEngineSignRecover, false, [] { return enginetest::RsaPrivateKey(RsaKey()); },
       CKA_SIGN_RECOVER},
      {CKM_RSA_PKCS, kEngineVerify, false, [] { return enginetest::RsaPublicKey(RsaKey()); }, CKA_VERIFY},
      {CKM_RSA_PKCS, kEngineVerifyRecover, false, [] { return enginetest::RsaPublicKey(RsaKey()); },
       CKA_VERIFY_RECOVER},
      {CKM_RSA_PKCS, kEngineEncrypt, false, [] { return enginetest::RsaPublicKey(RsaKey()); }, CKA_ENCRYPT},
      {CKM_RSA_PKCS, kEngineDecrypt, false, [] { return enginetest::RsaPrivateKey(RsaKey()); }, CKA_DECRYPT},
      {CKM_AES_ECB, kEngineWrapKey, true, AesKey, CKA_WRAP},
      {CKM_AES_ECB, kEngineUnwrapKey, true, AesKey, CKA_UNWRAP},
      {CKM_ECDH1_DERIVE, kEngineDeriveKey, true, HmacKey, CKA_DERIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mechanism " << c.mechanism << " kind " << c.kind);
    // A session of its own for each case, so that an operation left by the previous one cannot
    // answer CKR_OPERATION_ACTIVE here.
    TestSession session(&token_);
    const CK_OBJECT_HANDLE withFlag = session.Add(c.key());
    // The same key with just this one flag turned off, so the flag alone explains a different
    // answer.
    const CK_OBJECT_HANDLE without = session.Add(enginetest::With(c.key(), Bool(c.flag, false)));
    auto start = [&](CK_OBJECT_HANDLE key) {
      const CK_RV rv = session.SetEngine(c.mechanism, c.keyManagement);
      if (rv != CKR_OK) return rv;
      CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
      return session.InitOperation(c.kind, &mechanism, key, c.keyManagement);
    };

    EXPECT_EQ(start(without), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Nothing is left behind for a data call to use.
    CBuffer in, out = Room(256);
    CAttributes set;
    CK_OBJECT_HANDLE h = 0;
    // Looks in the place the case has used: WrapKey for key management, Encrypt for the others.
    EXPECT_EQ(c.keyManagement ? session.WrapKey(1, out) : session.Encrypt(in, out),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(session.DeriveKey(set, &h), CKR_OPERATION_NOT_INITIALIZED);
    // Not compared with CKR_OK, because some cases may still fail for another reason: the ECDH
    // case, for one, has a generic secret key and no parameter. What counts is that the usage flag
    // is no longer the cause.
    EXPECT_NE(start(withFlag), CKR_KEY_FUNCTION_NOT_PERMITTED);
  }
}

TEST_F(SessionOpSoftTest, EncryptOnlyKeyCannotBeMadeToDecrypt) {
  const CK_OBJECT_HANDLE key = session_.Add(enginetest::With(AesKey(), Bool(CKA_DECRYPT, false)));
  ASSERT_EQ(Start(CKM_AES_ECB, kEngineEncrypt, key), CKR_OK);
  CBuffer block = enginetest::Data(std::vector<u8>(16, 7)), out = Room(16);
  // The active AES engine belongs to an encryption. If the session let a decrypt call through to
  // it, the check of CKA_DECRYPT made at initialisation would be bypassed.
  EXPECT_EQ(session_.Decrypt(block, out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(session_.DecryptUpdate(block, out), CKR_OPERATION_NOT_INITIALIZED);
  // The refused calls have not disturbed the encryption.
  EXPECT_EQ(session_.Encrypt(block, out), CKR_OK);
  EXPECT_EQ(out.GetLength(), 16u);
  EXPECT_NE(Bytes(out), std::vector<u8>(16, 7));
}

TEST_F(SessionOpSoftTest, AesAndRsaRoundTrips) {
  const CK_OBJECT_HANDLE aes = session_.Add(AesKey());
  const std::vector<u8> plain(32, 0x5C);
  // Two whole blocks: ECB adds no padding, so the ciphertext needs exactly 32 bytes of room as
  // well.
  CBuffer in = enginetest::Data(plain), cipher = Room(32);
  ASSERT_EQ(Start(CKM_AES_ECB, kEngineEncrypt, aes), CKR_OK);
  ASSERT_EQ(session_.Encrypt(in, cipher), CKR_OK);
  CBuffer back = Room(32);
  ASSERT_EQ(Start(CKM_AES_ECB, kEngineDecrypt, aes), CKR_OK);
  ASSERT_EQ(session_.Decrypt(cipher, back), CKR_OK);
  EXPECT_EQ(Bytes(back), plain);

  ASSERT_FALSE(RsaKey().n.empty());
  const CK_OBJECT_HANDLE priv = session_.Add(enginetest::RsaPrivateKey(RsaKey()));
  const CK_OBJECT_HANDLE pub = session_.Add(enginetest::RsaPublicKey(RsaKey()));
  ASSERT_EQ(Start(CKM_SHA256_RSA_PKCS, kEngineSign, priv), CKR_OK);
  CBuffer part1 = enginetest::Data({1, 2, 3}), part2 = enginetest::Data({4, 5});
  ASSERT_EQ(session_.SignUpdate(part1), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(part2), CKR_OK);
  CBuffer signature;
  // A buffer without room asks for the size: 1024 bits are 128 bytes. The operation stays open,
  // and the same buffer, now of that length, is the room for the second call.
  ASSERT_EQ(session_.SignFinal(signature), CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(signature.GetLength(), 128u);
  ASSERT_EQ(session_.SignFinal(signature), CKR_OK);

  ASSERT_EQ(Start(CKM_SHA256_RSA_PKCS, kEngineVerify, pub), CKR_OK);
  // The signature was made over {1, 2, 3} and {4, 5} in two parts; in one piece, the same five
  // bytes must verify. Verify takes the signature first, then the data.
  CBuffer whole = enginetest::Data({1, 2, 3, 4, 5});
  EXPECT_EQ(session_.Verify(signature, whole), CKR_OK);
  // The first Verify ended its operation, so a new one is needed for the altered data.
  ASSERT_EQ(Start(CKM_SHA256_RSA_PKCS, kEngineVerify, pub), CKR_OK);
  CBuffer other = enginetest::Data({1, 2, 3, 4, 6});
  EXPECT_EQ(session_.Verify(signature, other), CKR_SIGNATURE_INVALID);
}

class SessionOpStateTest : public SessionOpSoftTest {
 protected:
  // Gives the reference value: a one-part digest in a separate session. The results of the first
  // two steps are not checked, since a failure there makes Digest fail too; the empty vector then
  // matches no 32-byte digest.
  std::vector<u8> DigestOf(const std::vector<u8>& data) {
    TestSession fresh(&token_);
    fresh.SetEngine(CKM_SHA256, false);
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    fresh.InitOperation(kEngineDigest, &mechanism, 0, false);
    CBuffer in = enginetest::Data(data), out = Room(32);
    return fresh.Digest(in, out) == CKR_OK ? Bytes(out) : std::vector<u8>{};
  }
};

TEST_F(SessionOpStateTest, SavedDigestStateCarriesItsMechanismAndReplacesAnActiveOperation) {
  ASSERT_EQ(Start(CKM_SHA256, kEngineDigest, 0), CKR_OK);
  CBuffer first = enginetest::Data({'a', 'b', 'c'});
  ASSERT_EQ(session_.DigestUpdate(first), CKR_OK);

  CBuffer state;
  // A buffer without room learns the size needed, as with a signature, and the digest goes on.
  ASSERT_EQ(session_.GetOperationState(state), CKR_BUFFER_TOO_SMALL);
  const u32 needed = state.GetLength();
  ASSERT_GT(needed, 4u);
  // One byte short is the nearest refusal; the full size must be reported again.
  CBuffer tooShort = Room(needed - 1);
  EXPECT_EQ(session_.GetOperationState(tooShort), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooShort.GetLength(), needed);
  CBuffer saved = Room(needed);
  ASSERT_EQ(session_.GetOperationState(saved), CKR_OK);
  ASSERT_EQ(saved.GetLength(), needed);
  u32 trailer = 0;
  // The last four bytes of a saved state name its mechanism, which lets a session choose the
  // engine without being told. They are copied in the byte order of the machine.
  std::memcpy(&trailer, saved.GetData() + needed - 4, 4);
  EXPECT_EQ(trailer, CKM_SHA256);

  // Another session busy with an encryption takes the digest over.
  TestSession other(&token_);
  const CK_OBJECT_HANDLE aes = other.Add(AesKey());
  ASSERT_EQ(other.SetEngine(CKM_AES_ECB, false), CKR_OK);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  ASSERT_EQ(other.InitOperation(kEngineEncrypt, &ecb, aes, false), CKR_OK);
  // Replaces the encryption without CKR_OPERATION_ACTIVE, unlike SetEngine; the Encrypt below then
  // finds no engine of its family.
  ASSERT_EQ(other.SetOperationState(saved, 0, 0), CKR_OK);
  CBuffer block = enginetest::Data(std::vector<u8>(16, 0)), out = Room(16);
  EXPECT_EQ(other.Encrypt(block, out), CKR_OPERATION_NOT_INITIALIZED);
  CBuffer second = enginetest::Data({'d', 'e', 'f'});
  ASSERT_EQ(other.DigestUpdate(second), CKR_OK);
  CBuffer digest = Room(32);
  ASSERT_EQ(other.DigestFinal(digest), CKR_OK);
  // "abc" was digested before saving and "def" after restoring in the other session, so the result
  // must be the digest of the six bytes together.
  EXPECT_EQ(Bytes(digest), DigestOf({'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST_F(SessionOpStateTest, BadSavedStatesAreRefused) {
  ASSERT_EQ(Start(CKM_SHA256, kEngineDigest, 0), CKR_OK);
  // Larger than the state needs; the call sets the length to what it wrote, so good holds the
  // state alone.
  CBuffer saved = Room(1024);
  ASSERT_EQ(session_.GetOperationState(saved), CKR_OK);
  const std::vector<u8> good = Bytes(saved);
  CBuffer end = Room(32);
  // Ends the operation, so that the session is empty when the refused states are tried.
  ASSERT_EQ(session_.DigestFinal(end), CKR_OK);

  // Keeps the saved bytes and exchanges just the mechanism at the end.
  auto withTrailer = [&good](u32 mechanism) {
    std::vector<u8> bytes = good;
    std::memcpy(bytes.data() + bytes.size() - 4, &mechanism, 4);
    return bytes;
  };
  // The states go from nothing, to four bytes with room for a mechanism alone, to a single byte of
  // state before them. The last case drops the first byte of a good state: its mechanism is still
  // right, but the body is one byte short.
  struct Case {
    std::vector<u8> state;
    CK_RV result;
  } cases[] = {
      {{}, CKR_SAVED_STATE_INVALID},
      {{0x50, 0x02, 0, 0}, CKR_SAVED_STATE_INVALID},
      {{1, 0x50, 0x02, 0, 0}, CKR_SAVED_STATE_INVALID},
      {withTrailer(0x7FFFFFF0), CKR_SAVED_STATE_INVALID},  // no engine for the mechanism
      {withTrailer(CKM_SHA_1), CKR_SAVED_STATE_INVALID},   // state of another digest
      {std::vector<u8>(good.begin() + 1, good.end()), CKR_SAVED_STATE_INVALID},
  };
  for (const Case& c : cases) {
    CBuffer state = enginetest::Data(c.state);
    EXPECT_EQ(session_.SetOperationState(state, 0, 0), c.result);
    // A refused state leaves no operation behind.
    CBuffer out = Room(32);
    EXPECT_EQ(session_.DigestFinal(out), CKR_OPERATION_NOT_INITIALIZED);
  }
  CBuffer state = enginetest::Data(good);
  // A digest uses no key, so a key handle, here 3, is refused even with a good state; the next
  // line shows that the same state is accepted without one.
  EXPECT_EQ(session_.SetOperationState(state, 3, 0), CKR_KEY_NOT_NEEDED);
  ASSERT_EQ(session_.SetOperationState(state, 0, 0), CKR_OK);
  CBuffer out = Room(32);
  EXPECT_EQ(session_.DigestFinal(out), CKR_OK);
  // Nothing had been digested when the state was saved, so the restored operation ends with the
  // digest of the empty message.
  EXPECT_EQ(Bytes(out), DigestOf({}));
}

}  // namespace

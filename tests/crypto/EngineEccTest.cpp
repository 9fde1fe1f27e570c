// The ECDSA and ECDH engines on keys of a test session: signing and
// verification on every curve, the signature forms, the "EngineMode" paths,
// the ECDH parameter checks, the KDFs and the plain helpers of the card code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Bytes.h"
#include "core/ConfigTestRoot.h"
#include "crypto/EccEngineTestKeys.h"
#include "crypto/EccEngineUtil.h"
#include "crypto/EngineEcc.h"
#include "crypto/EngineEccDH.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

using ecctest::ByteVector;
using ecctest::EcdhParameter;
using ecctest::EcKeyValues;
using ecctest::KeyHandles;
using enginetest::Bool;
using enginetest::Bytes;
using enginetest::Data;
using enginetest::Room;
using enginetest::Ulong;
using testbytes::Cat;

// From the shortest to the longest field. The last one matters for padding, since 521 bits do not
// fill whole bytes and its values take 66.
const char* const kCurves[] = {"secp160r1", "secp192r1", "secp224r1", "secp256r1", "secp384r1", "secp521r1"};

// One-shot hash that serves as the reference value in the tests. The buffer has room for the
// longest digest, and length goes in as that room and comes back as the real size. A failed digest
// gives an empty vector, which shows up as a mismatch in the comparison that follows.
ByteVector Digest(u32 mechanism, const ByteVector& data) {
  u8 out[kDigestMaxLength];
  u32 length = sizeof(out);
  if (!DigestCompute(mechanism, data.data(), static_cast<u32>(data.size()), out, &length)) return {};
  return ByteVector(out, out + length);
}

// Lets CurvePtr release what EccFindCurve hands out. unique_ptr skips the deleter for a null
// pointer, so an unsuccessful lookup needs no special care here.
struct CurveDeleter {
  void operator()(EccCurveParams* curve) const { EccFreeCurve(curve); }
};
using CurvePtr = std::unique_ptr<EccCurveParams, CurveDeleter>;

// X of d * Q by the curve primitive.
ByteVector SharedX(const EcKeyValues& own, const EcKeyValues& peer) {
  // This bypasses the engines, so the ECDH tests compare against a value the code under test did
  // not produce. The primitive gets the peer point as bare X || Y and a buffer for two
  // coordinates.
  CurvePtr curve(EccFindCurve(own.curve.c_str()));
  ByteVector out(2 * own.size);
  u32 length = static_cast<u32>(out.size());
  const ByteVector point = peer.Xy();
  if (!curve || !EcdhDerive(own.d.data(), point.data(), static_cast<u32>(point.size()), out.data(), &length,
                            curve.get())) {
    // An empty result marks failure; EcdhNullKdfGivesTheSharedXOnBothPaths asserts the size first
    // so that it does not go on with an empty expectation.
    return {};
  }
  // Only the leading coordinate is the shared secret Z; whatever follows it in the double-width
  // buffer is dropped.
  out.resize(own.size);
  return out;
}

// Fixture with one session per test and the means to switch "EngineMode" in the test
// configuration. The helper functions build a new engine for each call, so the outcome of one
// operation cannot carry over into the next; what is shared are the keys in session_ and the
// process state.
class EngineEccTest : public ConfigTestRoot {
 protected:
  // The base class must have set up the test configuration before the process state is dropped, so
  // that the settings are then taken from it and not from an earlier test.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    HelperPkcs11ReleaseProcessState();
  }
  // Reverse order of SetUp: the process state goes while the test configuration still exists.
  void TearDown() override {
    HelperPkcs11ReleaseProcessState();
    ConfigTestRoot::TearDown();
  }
  // Writes the mode and then drops the process state. The order matters: state built from the old
  // file would otherwise keep the old mode in force. Keys already added stay usable, because
  // session_ is not touched, and tests rely on that when they change modes midway.
  void SetMode(u32 mode) {
    char text[16];
    // Ten characters and the terminator, for example "0x84000000", so 16 bytes are enough for any
    // u32.
    std::snprintf(text, sizeof(text), "0x%08X", mode);
    Write(MainPath(), std::string("[PKCS11]\nEngineMode=") + text + "\n");
    HelperPkcs11ReleaseProcessState();
  }

  // Init and Sign in one go. An Init error comes back as it is and leaves the signature untouched,
  // while after Sign the output is copied whatever the result, so callers must check the code
  // first. The default room of 200 bytes covers the longest signature here, 2 * 66 = 132 bytes for
  // secp521r1.
  CK_RV SignWith(u32 mechanism, CK_OBJECT_HANDLE key, const ByteVector& data, ByteVector* signature,
                 u32 room = 200) {
    CEngineEcc engine(&session_, mechanism);
    const CK_MECHANISM m = enginetest::Mechanism(mechanism);
    CK_RV rv = engine.Init(kEngineSign, &m, key);
    if (rv != CKR_OK) return rv;
    CBuffer in = Data(data);
    CBuffer out = Room(room);
    rv = engine.Sign(in, out);
    *signature = enginetest::Bytes(out);
    return rv;
  }
  // Errors of Init and of Verify come back through the same value, so a test that expects
  // CKR_SIGNATURE_INVALID also proves that Init accepted the key. Mind the argument order: Verify
  // takes the signature first, whereas Sign takes the data first.
  CK_RV VerifyWith(u32 mechanism, CK_OBJECT_HANDLE key, const ByteVector& data, const ByteVector& signature) {
    CEngineEcc engine(&session_, mechanism);
    const CK_MECHANISM m = enginetest::Mechanism(mechanism);
    CK_RV rv = engine.Init(kEngineVerify, &m, key);
    if (rv != CKR_OK) return rv;
    CBuffer in = Data(data);
    CBuffer sig = Data(signature);
    return engine.Verify(sig, in);
  }
  // C_DeriveKey of a generic secret (or the key type) of the length with the
  // private key and the ECDH parameter; the value of the new key out.
  CK_RV Derive(CK_OBJECT_HANDLE privateKey, const ByteVector& parameter, u32 length, ByteVector* value,
               u32 keyType = CKK_GENERIC_SECRET) {
    // The new key becomes an object of session_, from which its value is read back. On an error
    // the caller's value keeps what it held before.
    CEngineEccDH engine(&session_);
    const CK_MECHANISM m =
        enginetest::Mechanism(CKM_ECDH1_DERIVE, parameter.data(), static_cast<u32>(parameter.size()));
    CK_RV rv = engine.Init(kEngineDeriveKey, &m, privateKey);
    if (rv != CKR_OK) return rv;
    std::vector<enginetest::Attr> list = {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, keyType),
                                          Bool(CKA_TOKEN, false)};
    // Zero means that the template has no CKA_VALUE_LEN at all, which is not the same as a length
    // of 0. The tests use it for the missing-length error and for DES keys.
    if (length != 0) list.push_back(Ulong(CKA_VALUE_LEN, length));
    auto set = enginetest::MakeSet(list);
    CK_OBJECT_HANDLE handle = 0;
    rv = engine.DeriveKey(*set, &handle);
    if (rv != CKR_OK) return rv;
    // A derivation that reports success but leaves no readable object becomes CKR_GENERAL_ERROR, a
    // code no test expects.
    CAttributes* object = session_.Object(handle);
    if (object == nullptr || !object->Has(CKA_VALUE)) return CKR_GENERAL_ERROR;
    const u8* v = static_cast<const u8*>(object->GetValuePointer(CKA_VALUE));
    value->assign(v, v + object->GetValueLength(CKA_VALUE));
    return CKR_OK;
  }

  // The engines get its address, so it has to outlive each of them; they are locals of the helpers
  // and tests, which ensures that.
  enginetest::TestSession session_;
  // Counts up with each Add, so that two pairs in one session, such as those of Alice and Bob, do
  // not share an id.
  u8 nextId_ = 1;
  KeyHandles Add(const EcKeyValues& key) { return ecctest::AddKeyPair(session_, key, nextId_++); }
};

// ---- ECDSA ----

TEST_F(EngineEccTest, SignsAndVerifiesOnEveryCurve) {
  const ByteVector message = {'a', 'b', 'c'};
  // Pairs each hashing mechanism with its bare digest, so that the test can compute the hash
  // itself and check the signature apart from the engine.
  struct Case {
    u32 mechanism;
    u32 digest;
  } const mechanisms[] = {{CKM_ECDSA_SHA1, CKM_SHA_1},
                          {CKM_ECDSA_SHA224, CKM_SHA224},
                          {CKM_ECDSA_SHA256, CKM_SHA256},
                          {CKM_ECDSA_SHA384, CKM_SHA384},
                          {CKM_ECDSA_SHA512, CKM_SHA512}};
  for (const char* name : kCurves) {
    const EcKeyValues key = ecctest::NewKey(name);
    // An empty curve name is how NewKey reports failure; without the stop the remaining checks
    // would run on a key with no values.
    ASSERT_FALSE(key.curve.empty()) << name;
    const KeyHandles h = Add(key);
    CurvePtr curve(EccFindCurve(name));
    for (const Case& c : mechanisms) {
      SCOPED_TRACE(std::string(name) + " mechanism " + std::to_string(c.mechanism));
      ByteVector signature;
      const ByteVector hash = Digest(c.digest, message);
      // The engine takes a hash of at most twice the coordinate size. On secp224r1 the limit is 2
      // * 28 = 56 bytes: SHA-384 with 48 passes, SHA-512 with 64 is refused. The refusal is part
      // of the expected behaviour, so it is checked before the case is left.
      if (hash.size() > 2 * key.size) {
        EXPECT_EQ(SignWith(c.mechanism, h.privateKey, message, &signature), CKR_DATA_LEN_RANGE);
        continue;
      }
      ASSERT_EQ(SignWith(c.mechanism, h.privateKey, message, &signature), CKR_OK);
      ASSERT_EQ(signature.size(), 2 * key.size);
      // Checked with the curve primitive first: if signing and verifying in the engine shared the
      // same mistake, they would still agree with each other.
      EXPECT_TRUE(EcdsaVerify(signature.data(), key.x.data(), key.y.data(), hash.data(),
                              static_cast<u32>(hash.size()), curve.get()));
      EXPECT_EQ(VerifyWith(c.mechanism, h.publicKey, message, signature), CKR_OK);
      ByteVector other = signature;
      // The middle index is the first byte of s, so r stays intact and the length stays right;
      // only the mathematics can reject this signature.
      other[other.size() / 2] ^= 0x01;
      EXPECT_EQ(VerifyWith(c.mechanism, h.publicKey, message, other), CKR_SIGNATURE_INVALID);
      // The counterpart of the previous check: genuine signature, message changed in its last
      // letter.
      EXPECT_EQ(VerifyWith(c.mechanism, h.publicKey, {'a', 'b', 'd'}, signature), CKR_SIGNATURE_INVALID);
    }
  }
}

TEST_F(EngineEccTest, RawEcdsaTakesAtMostTwiceTheSize) {
  const EcKeyValues key = ecctest::NewKey("secp256r1");
  const KeyHandles h = Add(key);
  ByteVector signature;
  // Plain CKM_ECDSA signs the caller's bytes as the hash, so the length check is the engine's own.
  // 65 is one byte over the limit of 2 * 32 for this curve.
  EXPECT_EQ(SignWith(CKM_ECDSA, h.privateKey, ByteVector(65, 0x11), &signature), CKR_DATA_LEN_RANGE);
  const ByteVector hash(32, 0x5A);
  ASSERT_EQ(SignWith(CKM_ECDSA, h.privateKey, hash, &signature), CKR_OK);
  EXPECT_EQ(VerifyWith(CKM_ECDSA, h.publicKey, hash, signature), CKR_OK);
}

TEST_F(EngineEccTest, ShortOutputGivesTheLengthAndKeepsTheOperation) {
  const EcKeyValues key = ecctest::NewKey("secp384r1");
  const KeyHandles h = Add(key);
  CEngineEcc engine(&session_, CKM_ECDSA_SHA384);
  const CK_MECHANISM m = enginetest::Mechanism(CKM_ECDSA_SHA384);
  ASSERT_EQ(engine.Init(kEngineSign, &m, h.privateKey), CKR_OK);
  CBuffer data = Data({1, 2, 3});
  // One byte short of the 2 * 48 = 96 that secp384r1 needs.
  CBuffer out = Room(95);
  EXPECT_EQ(engine.Sign(data, out), CKR_BUFFER_TOO_SMALL);
  // The buffer now carries the required length, and the next call passes the same buffer again.
  EXPECT_EQ(out.GetLength(), 96u);
  // Works without a second Init, so the short buffer did not end the operation. The successful
  // call does end it, which the third Sign shows.
  EXPECT_EQ(engine.Sign(data, out), CKR_OK);
  EXPECT_EQ(engine.Sign(data, out), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(EngineEccTest, VerifyTakesTheDerFormAndRefusesOversizedIntegers) {
  const EcKeyValues key = ecctest::NewKey("secp256r1");
  const KeyHandles h = Add(key);
  const ByteVector message = {'a', 'b', 'c'};
  ByteVector signature;
  ASSERT_EQ(SignWith(CKM_ECDSA_SHA256, h.privateKey, message, &signature), CKR_OK);
  u8* der = nullptr;
  u32 derLength = 0;
  // The function allocates the DER form and the caller releases it with std::free. The bytes are
  // copied into a vector first, so the assertions below do not depend on that memory.
  ASSERT_TRUE(EcdsaSigToDer(signature.data(), static_cast<u32>(signature.size()), &der, &derLength));
  const ByteVector derSignature(der, der + derLength);
  std::free(der);
  EXPECT_EQ(VerifyWith(CKM_ECDSA_SHA256, h.publicKey, message, derSignature), CKR_OK);
  // 33-byte integers without a leading zero do not fit the curve.
  ByteVector wide = {0x30, 0x46, 0x02, 0x21, 0x01};
  // Each integer is 0x01 followed by the real 32 bytes of r or s. Code that simply kept the low 32
  // bytes would get the valid signature back and accept it, so the refusal proves that nothing is
  // cut off. The lengths add up: 2 * (2 + 33) = 70 = 0x46.
  wide.insert(wide.end(), signature.begin(), signature.begin() + 32);
  wide.insert(wide.end(), {0x02, 0x21, 0x01});
  wide.insert(wide.end(), signature.begin() + 32, signature.end());
  EXPECT_EQ(VerifyWith(CKM_ECDSA_SHA256, h.publicKey, message, wide), CKR_SIGNATURE_INVALID);
  // Neither form applies: one byte less than r || s, and the first byte is not a SEQUENCE tag.
  EXPECT_EQ(VerifyWith(CKM_ECDSA_SHA256, h.publicKey, message, ByteVector(63, 1)), CKR_SIGNATURE_INVALID);
}

TEST_F(EngineEccTest, EngineModeChoosesThePath) {
  const EcKeyValues p256 = ecctest::NewKey("secp256r1");
  const EcKeyValues p160 = ecctest::NewKey("secp160r1");
  const KeyHandles h256 = Add(p256);
  const KeyHandles h160 = Add(p160);
  const ByteVector message = {'a', 'b', 'c'};
  ByteVector good;
  // Made before the mode changes, because the modes that cannot sign would leave nothing to
  // verify.
  ASSERT_EQ(SignWith(CKM_ECDSA_SHA256, h256.privateKey, message, &good), CKR_OK);
  struct Case {
    u32 mode;
    bool works;
  } const cases[] = {
      {0x00000001, false},  // neither CNG nor the built-in arithmetic
      {0x04000000, false},  // CNG only, and this platform has none
      {0x80000000, true},
      {0x84000000, true},  // CNG fails over to the built-in arithmetic
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetMode(c.mode);
    // Guards the cases against passing for the wrong reason, such as a mode that was written but
    // not picked up.
    ASSERT_EQ(HelperPkcs11GetEngineMode(), c.mode);
    for (const KeyHandles* h : {&h256, &h160}) {
      ByteVector signature;
      EXPECT_EQ(SignWith(CKM_ECDSA_SHA256, h->privateKey, message, &signature),
                c.works ? CKR_OK : CKR_FUNCTION_FAILED);
    }
    // A mode without a usable path looks different from the two sides: signing reports
    // CKR_FUNCTION_FAILED, while verifying reports even this good signature as
    // CKR_SIGNATURE_INVALID.
    EXPECT_EQ(VerifyWith(CKM_ECDSA_SHA256, h256.publicKey, message, good),
              c.works ? CKR_OK : CKR_SIGNATURE_INVALID);
  }
}

TEST_F(EngineEccTest, KeyErrorsAtInit) {
  const EcKeyValues key = ecctest::NewKey("secp256r1");
  const KeyHandles h = Add(key);
  const CK_OBJECT_HANDLE aes = session_.Add(enginetest::SecretKey(CKK_AES, ByteVector(16, 1)));
  // A complete private key, value included, whose id belongs to no public key in the session. Init
  // for signing must refuse it, so the private value alone is not enough.
  const CK_OBJECT_HANDLE orphan = session_.Add(
      {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bool(CKA_TOKEN, false),
       Bytes(CKA_ID, {0x77}), Bytes(CKA_VALUE, key.d), Bool(CKA_EXTRACTABLE, true), Bool(CKA_SIGN, true)});
  // The point is a good one, which leaves the curve parameters as the only reason for the refusal.
  const CK_OBJECT_HANDLE unknownCurve =
      session_.Add({Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bool(CKA_TOKEN, false),
                    Bytes(CKA_ID, {0x78}), Bytes(CKA_EC_PARAMS, {0x06, 0x03, 0x2B, 0x06, 0x01}),
                    Bytes(CKA_EC_POINT, ecctest::EcPointAttribute(key.Xy())), Bool(CKA_VERIFY, true)});
  // The other way round: correct curve parameters, but an encoded point of just three bytes.
  const CK_OBJECT_HANDLE badPoint =
      session_.Add({Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bool(CKA_TOKEN, false),
                    Bytes(CKA_ID, {0x79}), Bytes(CKA_EC_PARAMS, key.params),
                    Bytes(CKA_EC_POINT, {0x04, 0x03, 1, 2, 3}), Bool(CKA_VERIFY, true)});
  // The table fixes only whether Init fails, not the code, which is printed for diagnosis. The two
  // good keys at the end show that the refusals do not come from the setup.
  struct Case {
    const char* what;
    u32 operation;
    CK_OBJECT_HANDLE key;
    bool fails;
  } const cases[] = {
      {"secret key", kEngineSign, aes, true},
      {"public key for signing", kEngineSign, h.publicKey, true},
      {"no public counterpart", kEngineSign, orphan, true},
      {"unknown curve", kEngineVerify, unknownCurve, true},
      {"point of the wrong size", kEngineVerify, badPoint, true},
      {"good private key", kEngineSign, h.privateKey, false},
      {"good public key", kEngineVerify, h.publicKey, false},
  };
  for (const Case& c : cases) {
    CEngineEcc engine(&session_, CKM_ECDSA);
    const CK_MECHANISM m = enginetest::Mechanism(CKM_ECDSA);
    const CK_RV rv = engine.Init(c.operation, &m, c.key);
    EXPECT_EQ(rv != CKR_OK, c.fails) << c.what << " 0x" << std::hex << rv;
  }
  CEngineEcc engine(&session_, CKM_ECDSA);
  const u8 parameter[4] = {};
  // ECDSA has no mechanism parameter, so one that is present is an error even with a good key.
  const CK_MECHANISM withParameter = enginetest::Mechanism(CKM_ECDSA, parameter, 4);
  EXPECT_EQ(engine.Init(kEngineVerify, &withParameter, h.publicKey), CKR_MECHANISM_PARAM_INVALID);
  CBuffer data = Data({1});
  CBuffer signature = Data(ByteVector(64, 1));
  // A separate engine that has never seen Init, so the result cannot stem from the failed Init
  // above.
  CEngineEcc idle(&session_, CKM_ECDSA);
  EXPECT_EQ(idle.Verify(signature, data), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(EngineEccTest, MechanismInfoSpansTheNamedCurves) {
  CK_MECHANISM_INFO info{};
  CEngineEcc ecdsa(&session_, CKM_ECDSA_SHA256);
  ecdsa.GetMechanismInfo(&info);
  // Sizes are in bits and match the ends of kCurves; a curve added beyond them would change these
  // values for both engines.
  EXPECT_EQ(info.ulMinKeySize, 160u);
  EXPECT_EQ(info.ulMaxKeySize, 521u);
  EXPECT_EQ(info.flags, 0x82800u);
  CEngineEccDH ecdh(&session_);
  ecdh.GetMechanismInfo(&info);
  EXPECT_EQ(info.ulMinKeySize, 160u);
  EXPECT_EQ(info.ulMaxKeySize, 521u);
  EXPECT_EQ(info.flags, 0x80000u);
}

// ---- DER signatures and shared data ----

TEST(EngineEccHelpers, EcdsaSignatureFromDer) {
  // The size passed is 4, so the raw form is 8 bytes. Valid DER is rewritten in place as r || s,
  // each left-filled to 4 bytes: integers 05 and 01 06 give 00 00 00 05 00 00 01 06. Length alone
  // does not tell the forms apart, since the second case is DER of exactly 8 bytes and still
  // converts. A leading zero is accepted only where the next byte has its top bit set.
  struct Case {
    const char* what;
    ByteVector input;
    ByteVector expected;
  } const cases[] = {
      {"raw form stays", ByteVector(8, 7), ByteVector(8, 7)},
      {"DER as long as r || s converts",
       {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06},
       {0, 0, 0, 5, 0, 0, 0, 6}},
      {"empty integer stays",
       {0x30, 0x05, 0x02, 0x01, 0x05, 0x02, 0x00},
       {0x30, 0x05, 0x02, 0x01, 0x05, 0x02, 0x00}},
      {"short integers are left-filled",
       {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x02, 0x01, 0x06},
       {0, 0, 0, 5, 0, 0, 1, 6}},
      {"leading zero dropped",
       {0x30, 0x0C, 0x02, 0x05, 0x00, 0x81, 0x02, 0x03, 0x04, 0x02, 0x03, 0x7F, 0x01, 0x02},
       {0x81, 2, 3, 4, 0, 0x7F, 1, 2}},
      {"integer too wide stays",
       {0x30, 0x0B, 0x02, 0x05, 0x01, 0x81, 0x02, 0x03, 0x04, 0x02, 0x02, 0x01, 0x02},
       {0x30, 0x0B, 0x02, 0x05, 0x01, 0x81, 0x02, 0x03, 0x04, 0x02, 0x02, 0x01, 0x02}},
      {"trailing byte stays",
       {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06, 0x00},
       {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06, 0x00}},
      {"truncated integer stays",
       {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x09, 0x06, 0x01},
       {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x09, 0x06, 0x01}},
      {"negative integer stays",
       {0x30, 0x06, 0x02, 0x01, 0x85, 0x02, 0x01, 0x06},
       {0x30, 0x06, 0x02, 0x01, 0x85, 0x02, 0x01, 0x06}},
      {"needless zero stays",
       {0x30, 0x07, 0x02, 0x02, 0x00, 0x05, 0x02, 0x01, 0x06},
       {0x30, 0x07, 0x02, 0x02, 0x00, 0x05, 0x02, 0x01, 0x06}},
      {"wrong tag stays",
       {0x31, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06, 0x00},
       {0x31, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x06, 0x00}},
  };
  for (const Case& c : cases) {
    CBuffer signature = Data(c.input);
    // The result is CKR_OK even for input that is left as it was; rejecting a malformed signature
    // is left to the verification that follows.
    EXPECT_EQ(EcdsaSignatureFromDer(signature, 4), CKR_OK) << c.what;
    EXPECT_EQ(enginetest::Bytes(signature), c.expected) << c.what;
  }
}

// Shared data may be a SEQUENCE of two OCTET STRINGs, to be hashed after and before Z. Every
// length must fit exactly: in the first case 7 = (2 + 2) + (2 + 1). Otherwise the split returns
// false and the whole input, tags included, is the data to append.
TEST(EngineEccHelpers, SplitSharedData) {
  struct Case {
    const char* what;
    ByteVector input;
    bool twoStrings;
    // The first string in the encoding is the appended one, the reverse of the order in which the
    // hash takes them.
    ByteVector append, prepend;
  } const cases[] = {
      {"two strings", {0x30, 0x07, 0x04, 0x02, 0xA1, 0xA2, 0x04, 0x01, 0xB1}, true, {0xA1, 0xA2}, {0xB1}},
      {"plain data", {1, 2, 3}, false, {1, 2, 3}, {}},
      {"first string runs past the end",
       {0x30, 0x07, 0x04, 0x09, 0xA1, 0xA2, 0x04, 0x01, 0xB1},
       false,
       {0x30, 0x07, 0x04, 0x09, 0xA1, 0xA2, 0x04, 0x01, 0xB1},
       {}},
      {"second string runs past the end",
       {0x30, 0x07, 0x04, 0x02, 0xA1, 0xA2, 0x04, 0x05, 0xB1},
       false,
       {0x30, 0x07, 0x04, 0x02, 0xA1, 0xA2, 0x04, 0x05, 0xB1},
       {}},
      {"outer length wrong",
       {0x30, 0x08, 0x04, 0x02, 0xA1, 0xA2, 0x04, 0x01, 0xB1},
       false,
       {0x30, 0x08, 0x04, 0x02, 0xA1, 0xA2, 0x04, 0x01, 0xB1},
       {}},
  };
  for (const Case& c : cases) {
    EcdhSharedParts parts;
    EXPECT_EQ(SplitSharedData(c.input.data(), static_cast<u32>(c.input.size()), &parts), c.twoStrings)
        << c.what;
    // An unused part has length 0 and so compares equal to an empty vector.
    EXPECT_EQ(ByteVector(parts.append, parts.append + parts.appendLength), c.append) << c.what;
    EXPECT_EQ(ByteVector(parts.prepend, parts.prepend + parts.prependLength), c.prepend) << c.what;
  }
}

// ---- ECDH ----

TEST_F(EngineEccTest, EcdhNullKdfGivesTheSharedXOnBothPaths) {
  const EcKeyValues alice = ecctest::NewKey("secp256r1");
  const EcKeyValues bob = ecctest::NewKey("secp256r1");
  const KeyHandles a = Add(alice);
  const KeyHandles b = Add(bob);
  // Computed once from Alice's side. Bob's derivation below must give the same bytes, since both
  // sides reach the same point.
  const ByteVector expected = SharedX(alice, bob);
  ASSERT_EQ(expected.size(), 32u);
  // All bits set, then the built-in arithmetic alone; both must give the same secret.
  for (u32 mode : {0xFFFFFFFFu, 0x80000000u}) {
    SetMode(mode);
    // The two peers are given in different forms, one with the leading 04 and one as bare X || Y,
    // so both are covered in each mode.
    const ByteVector bobPoint = bob.Point();
    const ByteVector alicePoint = alice.Xy();
    ByteVector value, other;
    ASSERT_EQ(Derive(a.privateKey, EcdhParameter(CKD_NULL, {}, bobPoint), 32, &value, CKK_AES), CKR_OK);
    EXPECT_EQ(value, expected);
    ASSERT_EQ(Derive(b.privateKey, EcdhParameter(CKD_NULL, {}, alicePoint), 32, &other, CKK_AES), CKR_OK);
    EXPECT_EQ(other, expected);
    ASSERT_EQ(Derive(a.privateKey, EcdhParameter(CKD_NULL, {}, bobPoint), 16, &value), CKR_OK);
    // A shorter key takes the leading bytes of X, not the trailing ones.
    EXPECT_EQ(value, ByteVector(expected.begin(), expected.begin() + 16));
    // More bytes than the secret has would be copies of it.
    EXPECT_EQ(Derive(a.privateKey, EcdhParameter(CKD_NULL, {}, bobPoint), 33, &value),
              CKR_MECHANISM_PARAM_INVALID);
  }
  // With CNG as the only choice the derivation has no path on this platform, just as signing has
  // none in EngineModeChoosesThePath.
  SetMode(0x04000000);
  ByteVector value;
  EXPECT_EQ(Derive(a.privateKey, EcdhParameter(CKD_NULL, {}, bob.Point()), 32, &value), CKR_FUNCTION_FAILED);
}

TEST_F(EngineEccTest, X963KdfCarriesTheCounterOnceOnEveryPath) {
  const EcKeyValues alice = ecctest::NewKey("secp256r1");
  const EcKeyValues bob = ecctest::NewKey("secp256r1");
  const KeyHandles a = Add(alice);
  const ByteVector z = SharedX(alice, bob);
  const ByteVector shared = {0x61, 0x62, 0x63};
  // The lengths cover one exact block, a part of one and several. SHA-1 with 50 bytes needs three
  // blocks of 20 and drops the last 10; SHA-256 with 80 needs three of 32 and drops 16; SHA-512
  // with 100 takes two.
  struct Case {
    u32 kdf;
    u32 hash;
    u32 length;
  } const cases[] = {{CKD_SHA1_KDF, CKM_SHA_1, 50},    {CKD_SHA224_KDF, CKM_SHA224, 28},
                     {CKD_SHA256_KDF, CKM_SHA256, 32}, {CKD_SHA256_KDF, CKM_SHA256, 80},
                     {CKD_SHA384_KDF, CKM_SHA384, 24}, {CKD_SHA512_KDF, CKM_SHA512, 100}};
  for (u32 mode : {0xFFFFFFFFu, 0x80000000u, 0x84000000u}) {
    SetMode(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(mode) + " kdf " + std::to_string(c.kdf) + " length " +
                   std::to_string(c.length));
      ByteVector expected;
      for (u8 counter = 1; expected.size() < c.length; ++counter) {
        // Block i is Hash(Z || counter || shared data), with the counter as four big-endian bytes
        // starting at 1. No case needs more than three blocks, so setting the lowest byte is
        // enough.
        const ByteVector block = Digest(c.hash, Cat({z, {0, 0, 0, counter}, shared}));
        expected.insert(expected.end(), block.begin(), block.end());
      }
      expected.resize(c.length);
      ByteVector value;
      ASSERT_EQ(Derive(a.privateKey, EcdhParameter(c.kdf, shared, bob.Point()), c.length, &value), CKR_OK);
      EXPECT_EQ(value, expected);
    }
  }
  ByteVector value;
  // Without shared data the hash input ends with the counter; nothing stands in for the missing
  // part.
  const ByteVector expected = Digest(CKM_SHA256, Cat({z, {0, 0, 0, 1}}));
  ASSERT_EQ(Derive(a.privateKey, EcdhParameter(CKD_SHA256_KDF, {}, bob.Point()), 32, &value), CKR_OK);
  EXPECT_EQ(value, expected);
}

TEST_F(EngineEccTest, TwoStringSharedDataWrapsZWithoutCounter) {
  const EcKeyValues alice = ecctest::NewKey("secp384r1");
  const EcKeyValues bob = ecctest::NewKey("secp384r1");
  const KeyHandles a = Add(alice);
  const ByteVector z = SharedX(alice, bob);
  // The encoding SplitSharedData accepts, passed through the whole derivation this time.
  const ByteVector shared = {0x30, 0x07, 0x04, 0x02, 0xA1, 0xA2, 0x04, 0x01, 0xB1};
  ByteVector value;
  ASSERT_EQ(Derive(a.privateKey, EcdhParameter(CKD_SHA256_KDF, shared, bob.Point()), 32, &value), CKR_OK);
  // Second string, Z, first string, and no counter between them. Data that did not split would be
  // hashed as Z || counter || data instead.
  EXPECT_EQ(value, Digest(CKM_SHA256, Cat({{0xB1}, z, {0xA1, 0xA2}})));
  // Without a counter a second block would repeat the first.
  EXPECT_EQ(Derive(a.privateKey, EcdhParameter(CKD_SHA256_KDF, shared, bob.Point()), 33, &value),
            CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(EngineEccTest, EcdhRefusesBadParametersAndPoints) {
  const EcKeyValues alice = ecctest::NewKey("secp256r1");
  const EcKeyValues bob = ecctest::NewKey("secp256r1");
  const EcKeyValues carol = ecctest::NewKey("secp384r1");
  const KeyHandles a = Add(alice);
  ByteVector offCurve = bob.Point();
  // Only the last bit of Y changes, so the length and the leading 04 stay right and only a check
  // of the curve equation can find it.
  offCurve.back() ^= 0x01;
  // OCTET STRING header for the 65 bytes of 04 || X || Y, 0x41 being 65.
  ByteVector wrapped = {0x04, 0x41};
  const ByteVector bobPoint = bob.Point();
  wrapped.insert(wrapped.end(), bobPoint.begin(), bobPoint.end());
  // The record is 28 bytes long and cannot contain a 65-byte point, so it refers to the caller's
  // memory. That is why the points and shared data of the table are named locals: a temporary
  // would be gone once the table is built, long before Derive reads it.
  const ByteVector good = EcdhParameter(CKD_NULL, {}, bobPoint);
  // 65536 bytes, one more than a 16-bit length can express.
  const ByteVector big(0x10000, 1);
  const ByteVector two = {1, 2};
  const ByteVector carolPoint = carol.Point();
  const ByteVector bobXy = bob.Xy();
  const ByteVector truncated(bobPoint.begin(), bobPoint.end() - 1);
  struct Case {
    const char* what;
    ByteVector parameter;
    // Passed on to Derive, where 0 leaves CKA_VALUE_LEN out of the template.
    u32 length;
    CK_RV expected;
  } const cases[] = {
      {"27-byte parameter", ByteVector(good.begin(), good.end() - 1), 32, CKR_MECHANISM_PARAM_INVALID},
      {"29-byte parameter", Cat({good, {0}}), 32, CKR_MECHANISM_PARAM_INVALID},
      {"CKD_SHA1_KDF_ASN1", EcdhParameter(CKD_SHA1_KDF_ASN1, {}, bobPoint), 32, CKR_MECHANISM_PARAM_INVALID},
      {"unknown kdf", EcdhParameter(99, {}, bobPoint), 32, CKR_MECHANISM_PARAM_INVALID},
      {"CKD_NULL with shared data", EcdhParameter(CKD_NULL, two, bobPoint), 32, CKR_MECHANISM_PARAM_INVALID},
      {"shared data too big", EcdhParameter(CKD_SHA256_KDF, big, bobPoint), 32, CKR_MECHANISM_PARAM_INVALID},
      {"point of another curve", EcdhParameter(CKD_NULL, {}, carolPoint), 32, CKR_MECHANISM_PARAM_INVALID},
      {"point off the curve", EcdhParameter(CKD_NULL, {}, offCurve), 32, CKR_MECHANISM_PARAM_INVALID},
      {"no point", EcdhParameter(CKD_NULL, {}, {}), 32, CKR_MECHANISM_PARAM_INVALID},
      {"truncated point", EcdhParameter(CKD_NULL, {}, truncated), 32, CKR_MECHANISM_PARAM_INVALID},
      {"no key length", good, 0, CKR_TEMPLATE_INCOMPLETE},
      {"X || Y", EcdhParameter(CKD_NULL, {}, bobXy), 32, CKR_OK},
      {"OCTET STRING of 04 || X || Y", EcdhParameter(CKD_NULL, {}, wrapped), 32, CKR_OK},
  };
  for (const Case& c : cases) {
    ByteVector value;
    EXPECT_EQ(Derive(a.privateKey, c.parameter, c.length, &value), c.expected) << c.what;
  }
  // A parameter record whose pointer is null but announces data.
  ByteVector nullShared = good;
  const u32 three = 3;
  // Offset 4 holds the length of the shared data, after the four bytes of the KDF. Setting it to 3
  // while the pointer stays null must be refused before anything is read through it.
  std::memcpy(nullShared.data() + 4, &three, 4);
  ByteVector value;
  EXPECT_EQ(Derive(a.privateKey, nullShared, 32, &value), CKR_MECHANISM_PARAM_INVALID);
  // DES keys take their length from the key type.
  ASSERT_EQ(Derive(a.privateKey, EcdhParameter(CKD_SHA256_KDF, {}, bobPoint), 0, &value, CKK_DES3), CKR_OK);
  // One SHA-256 block gives 32 bytes, of which the three-key DES key takes 24.
  EXPECT_EQ(value.size(), 24u);
}

TEST_F(EngineEccTest, DeriveNeedsTheDeriveOperation) {
  CEngineEccDH engine(&session_);
  // The template has a length, so the missing Init is what gets reported.
  auto set = enginetest::MakeSet({Ulong(CKA_VALUE_LEN, 16)});
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(engine.DeriveKey(*set, &handle), CKR_OPERATION_NOT_INITIALIZED);
}

// ---- the helpers of the card code ----

TEST_F(EngineEccTest, RawSecretAndSigningWithKeyValues) {
  // One curve with whole bytes and one whose top byte is only partly used, where lost leading
  // zeros would show.
  for (const char* name : {"secp256r1", "secp521r1"}) {
    SCOPED_TRACE(name);
    const EcKeyValues alice = ecctest::NewKey(name);
    const EcKeyValues bob = ecctest::NewKey(name);
    CurvePtr curve(EccFindCurve(name));
    ByteVector secret(alice.size);
    // Arguments run from the own private value through the peer's X and Y to the own X and Y. The
    // room passed last must be at least one coordinate.
    ASSERT_EQ(EcdhRawSecret(curve.get(), alice.d.data(), bob.x.data(), bob.y.data(), alice.x.data(),
                            alice.y.data(), secret.data(), alice.size),
              CKR_OK);
    // Compared with the result from Bob's private key, so mixing up own and peer values would be
    // noticed.
    EXPECT_EQ(secret, SharedX(bob, alice));
    // One byte too little room is a plain CKR_FUNCTION_FAILED here, unlike the signing helper
    // below, which reports the length it needs.
    EXPECT_EQ(EcdhRawSecret(curve.get(), alice.d.data(), bob.x.data(), bob.y.data(), alice.x.data(),
                            alice.y.data(), secret.data(), alice.size - 1),
              CKR_FUNCTION_FAILED);
    // With its last bit flipped, Y no longer belongs to X, and the helper must refuse the peer
    // point.
    ByteVector badY = bob.y;
    badY.back() ^= 1;
    EXPECT_EQ(EcdhRawSecret(curve.get(), alice.d.data(), bob.x.data(), badY.data(), alice.x.data(),
                            alice.y.data(), secret.data(), alice.size),
              CKR_FUNCTION_FAILED);

    const ByteVector message = {'a', 'b', 'c'};
    const ByteVector point = alice.Point();
    ByteVector signature(2 * alice.size);
    // Too small on purpose. The first call replaces it with the required length, and the second
    // call uses that as the room it has.
    u32 length = 10;
    EXPECT_EQ(EccSignWithKey(name, point.data(), static_cast<u32>(point.size()), alice.d.data(), alice.size,
                             0, message.data(), 3, signature.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 2 * alice.size);
    ASSERT_EQ(EccSignWithKey(name, point.data(), static_cast<u32>(point.size()), alice.d.data(), alice.size,
                             0, message.data(), 3, signature.data(), &length),
              CKR_OK);
    // Passing 0 as the mechanism leaves the hash to the helper. The check here shows that it is
    // the one EccHashForSize names for the coordinate size.
    const ByteVector hash = Digest(EccHashForSize(alice.size), message);
    EXPECT_TRUE(EcdsaVerify(signature.data(), alice.x.data(), alice.y.data(), hash.data(),
                            static_cast<u32>(hash.size()), curve.get()));
  }
  // Without a bit of the top byte of "EngineMode" nothing signs.
  const EcKeyValues key = ecctest::NewKey("secp224r1");
  const ByteVector point = key.Point();
  ByteVector signature(56);
  u32 length = 56;
  // The control for the call after SetMode, with the same arguments. The point has 1 + 2 * 28 = 57
  // bytes, and its first three also serve as the message, whose content does not matter.
  EXPECT_EQ(EccSignWithKey("secp224r1", point.data(), 57, key.d.data(), key.size, CKM_SHA224, point.data(), 3,
                           signature.data(), &length),
            CKR_OK);
  // Many bits are set but the top byte is zero, so lower bits cannot make up for it.
  SetMode(0x00FF00FF);
  EXPECT_EQ(EccSignWithKey("secp224r1", point.data(), 57, key.d.data(), key.size, CKM_SHA224, point.data(), 3,
                           signature.data(), &length),
            CKR_FUNCTION_FAILED);
}

}  // namespace

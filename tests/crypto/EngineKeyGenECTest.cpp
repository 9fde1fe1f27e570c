// CEngineKeyGenEC: template checks, the curve of CKA_EC_PARAMS, the attributes
// of the generated pair, object creation through the session, and the
// generator chain as "EngineMode" and registered external generators choose
// it. Every test runs under a private configuration root.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/AttributeValue.h"
#include "core/ConfigTestRoot.h"
#include "crypto/Ecc.h"
#include "crypto/EccEngineTestKeys.h"
#include "crypto/EngineKeyGenEC.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

using ByteVector = std::vector<u8>;
using ecctest::CurveOid;
using ecctest::EcPointAttribute;
using enginetest::Attr;
using enginetest::Bool;
using enginetest::Bytes;
using enginetest::MakeSet;
using enginetest::TestSession;
using enginetest::Ulong;
using enginetest::With;
using enginetest::Without;
using testattributes::ValueOf;

// Expected from LoadCurve for each curve it refuses, and from GenerateKeyPair when CKA_EC_PARAMS
// holds such a curve.
constexpr CK_RV kKeyParamsInvalid = 0x6B;
// Registers a generator for any mechanism. The generator then receives this same value as its
// mechanism, not the one of the key being made.
constexpr CK_MECHANISM_TYPE kAnyMechanism = 0xFFFFFFFF;

std::string Text(const CAttributes& set, u32 type) {
  const ByteVector value = ValueOf(set, type);
  return std::string(value.begin(), value.end());
}

// The curve is given only here; the private template has none, so the engine has to carry
// CKA_EC_PARAMS over to the private key.
std::vector<Attr> PublicTemplate(const ByteVector& params) {
  return {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bool(CKA_TOKEN, false),
          Bytes(CKA_EC_PARAMS, params), Bool(CKA_VERIFY, true)};
}

// Sensitive and not extractable, the combination for which the engine is expected to set both
// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE to true.
std::vector<Attr> PrivateTemplate() {
  return {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_EC),  Bool(CKA_TOKEN, false),
          Bool(CKA_SENSITIVE, true),         Bool(CKA_EXTRACTABLE, false), Bool(CKA_SIGN, true)};
}

// d * G of the curve as X || Y.
ByteVector PublicFromPrivate(const char* curve, const ByteVector& d) {
  // Recomputes the point from the private value alone, so tests can compare it with what the
  // engine stored. A failed derivation gives an empty vector, which cannot equal a real point.
  const ByteVector oid = CurveOid(curve);
  CEccKey key;
  if (!key.SetPrivateAndDerive(oid.data(), static_cast<u32>(oid.size()), static_cast<u32>(d.size()),
                               d.data()))
    return {};
  // Both coordinates take the full byte size of the curve, so a 32-byte curve yields 64 bytes with
  // no 04 prefix.
  ByteVector point(key.x, key.x + key.bytes);
  point.insert(point.end(), key.y, key.y + key.bytes);
  return point;
}

// ---- the external generator of the tests ----

struct ExternalCall {
  // The fields down to outputRoom record what the last call received, with calls counting them;
  // result and value are set by a test beforehand and decide what the generator answers.
  u32 calls = 0;
  CK_MECHANISM_TYPE mechanism = 0;
  std::string parameter;
  bool parameterNull = false;
  u32 seedLength = 0;
  u32 outputRoom = 0;
  // The answer: the result and the private value written.
  CK_RV result = CKR_OK;
  ByteVector value;
};
// Global because the generator signature has no context argument through which a test could pass
// its own state. SetUp resets it for each test.
ExternalCall g_external;

CK_RV TestGenerator(CK_MECHANISM_TYPE mechanism, const u8* parameter, u32 parameterLength, const u8* seed,
                    u32 seedLength, u8* output, u32* outputLength) {
  ExternalCall& call = g_external;
  // The call is recorded before any answer is chosen, so generators that are told to fail are
  // counted too.
  ++call.calls;
  call.mechanism = mechanism;
  // Kept apart from the text, because a null parameter and an empty one both end up as an empty
  // string below.
  call.parameterNull = parameter == nullptr;
  call.parameter = parameter ? std::string(reinterpret_cast<const char*>(parameter), parameterLength) : "";
  call.seedLength = seed ? seedLength : 0;
  // outputLength is the room on entry and the written length on return, so it has to be read
  // before it is overwritten at the end.
  call.outputRoom = *outputLength;
  if (call.result != CKR_OK) return call.result;
  // A value larger than the offered room is refused here, which keeps the copy below inside the
  // caller's buffer.
  if (call.value.size() > *outputLength) return CKR_FUNCTION_FAILED;
  std::memcpy(output, call.value.data(), call.value.size());
  *outputLength = static_cast<u32>(call.value.size());
  return CKR_OK;
}

// A fixed private value of the byte size below every order.
ByteVector FixedValue(u32 bytes) {
  // Gives 01 5A 5A and so on. For secp521r1 the 66-byte order starts with 01 FF, so 01 5A stays
  // below it; a first byte of 5A would not. The size must be at least 1, since the first byte is
  // written.
  ByteVector d(bytes, 0x5A);
  d[0] = 0x01;
  return d;
}

class EngineKeyGenECTest : public ConfigTestRoot {
 protected:
  // The private root has to exist before remembered state is dropped, so that whatever is read
  // next comes from it and not from an earlier test.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    HelperPkcs11ReleaseProcessState();
    g_external = ExternalCall{};
  }
  // The reverse order of SetUp: mode and generators are forgotten while the root still exists, so
  // neither reaches the next test.
  void TearDown() override {
    HelperPkcs11ReleaseProcessState();
    ConfigTestRoot::TearDown();
  }

  // "EngineMode" of section "PKCS11" for the next generation. Forgetting the
  // remembered mode drops the registered generators too.
  void SetMode(u32 mode) {
    char line[64];
    std::snprintf(line, sizeof line, "[PKCS11]\nEngineMode=0x%08X\n", mode);
    Write(MainPath(), line);
    // The file is written first and the state dropped afterwards; otherwise a mode remembered
    // earlier would still be in force. For the same reason tests register their generators after
    // SetMode, never before.
    HelperPkcs11ReleaseProcessState();
    // A fatal failure here returns only from SetMode; the calling test is marked failed but keeps
    // running.
    ASSERT_EQ(HelperPkcs11GetEngineMode(), mode);
  }

  // Generates on the curve without a session; the key values land in the
  // two sets.
  CK_RV Generate(const char* curve, CAttributes& publicSet, CAttributes& privateSet) {
    // Both sets are filled from the standard templates, so callers pass empty ones and read the
    // key from them afterwards. Null handle pointers go with the null session, as no objects are
    // created.
    enginetest::Fill(publicSet, PublicTemplate(CurveOid(curve)));
    enginetest::Fill(privateSet, PrivateTemplate());
    CEngineKeyGenEC engine(nullptr);
    return engine.GenerateKeyPair(publicSet, privateSet, nullptr, nullptr);
  }
};

TEST_F(EngineKeyGenECTest, MechanismInfoAndInit) {
  CEngineKeyGenEC engine(nullptr);
  EXPECT_EQ(engine.GetMechanism(), CKM_EC_KEY_PAIR_GEN);
  CK_MECHANISM_INFO info{};
  engine.GetMechanismInfo(&info);
  EXPECT_EQ(info.ulMinKeySize, 160u);
  EXPECT_EQ(info.ulMaxKeySize, 521u);
  EXPECT_EQ(info.flags, CKF_GENERATE_KEY_PAIR);

  // The same buffer is passed with length 0 and with length 4, and only the latter is refused: the
  // length decides whether a parameter counts as present.
  const u8 parameter[4] = {};
  struct Case {
    u32 operation;
    u32 parameterLength;
    CK_RV expected;
  } cases[] = {
      {kEngineGenerate, 0, CKR_OK},
      {kEngineSign, 0, CKR_MECHANISM_INVALID},
      {kEngineDeriveKey, 0, CKR_MECHANISM_INVALID},
      {kEngineGenerate, 4, CKR_MECHANISM_PARAM_INVALID},
  };
  for (const Case& c : cases) {
    // A new engine for each case, so an operation started by one Init cannot influence the result
    // of the next.
    CEngineKeyGenEC fresh(nullptr);
    const CK_MECHANISM mechanism = enginetest::Mechanism(CKM_EC_KEY_PAIR_GEN, parameter, c.parameterLength);
    EXPECT_EQ(fresh.Init(c.operation, &mechanism, 0), c.expected) << c.operation << " " << c.parameterLength;
  }
  // A key is refused already by the base, which finds no key usage for key
  // generation.
  CEngineKeyGenEC withKey(nullptr);
  const CK_MECHANISM mechanism = enginetest::Mechanism(CKM_EC_KEY_PAIR_GEN);
  EXPECT_NE(withKey.Init(kEngineGenerate, &mechanism, 1), CKR_OK);
}

TEST_F(EngineKeyGenECTest, LoadCurveTakesOnlyTheOidOfANamedCurve) {
  CEngineKeyGenEC engine(nullptr);
  const char* name = nullptr;
  u32 bits = 0;
  // The enumeration keeps its place in position and ends the loop by returning false, so curves
  // added to the table are covered without a change here.
  for (u32 position = 0; EccEnumCurves(&name, &bits, &position);) {
    const ByteVector oid = CurveOid(name);
    // Starts with a text that is no curve name, so a LoadCurve that reports success without
    // writing a name fails the comparison.
    char found[32] = "x";
    EXPECT_EQ(engine.LoadCurve(oid.data(), static_cast<u32>(oid.size()), found, sizeof found), CKR_OK)
        << name;
    EXPECT_STREQ(found, name);
  }
  // Keys of earlier versions name secp160r1 by another OID.
  u8* legacy = nullptr;
  u32 legacyLength = 0;
  ASSERT_TRUE(OidTextToDerAlloc(kEccSecp160r1LegacyOid, &legacy, &legacyLength));
  char found[32] = {};
  EXPECT_EQ(engine.LoadCurve(legacy, legacyLength, found, sizeof found), CKR_OK);
  EXPECT_STREQ(found, "secp160r1");
  // The DER form was allocated by OidTextToDerAlloc and belongs to the caller, which releases it
  // with free.
  std::free(legacy);

  ByteVector p256 = CurveOid("secp256r1");
  ByteVector trailing = p256;
  trailing.push_back(0x00);
  // The length byte is unchanged and now promises one byte more than is there.
  ByteVector truncated(p256.begin(), p256.end() - 1);
  ByteVector overlong = p256;
  // Replaces the DER length with 127, far more than the content that follows; trusting it would
  // read past the buffer.
  overlong[1] = 0x7F;
  // A SEQUENCE (0x30) where an OID (0x06) is required. Its own length is right, 0x0B for the 11
  // bytes behind it, so it is the tag and not broken encoding that has to cause the refusal.
  ByteVector explicitCurve = {0x30, 0x0B, 0x02, 0x01, 0x01, 0x30, 0x06, 0x06, 0x04, 0x2A, 0x86, 0x48, 0xCE};
  struct Case {
    const char* label;
    ByteVector bytes;
    u32 nameRoom;
  } cases[] = {
      {"explicit parameters", explicitCurve, 32},
      {"too short", {0x06, 0x01}, 32},
      {"empty", {}, 32},
      {"unknown curve (secp256k1)", {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A}, 32},
      {"trailing byte", trailing, 32},
      {"truncated", truncated, 32},
      {"length beyond the data", overlong, 32},
      {"NULL (implicit curve)", {0x05, 0x00, 0x00}, 32},
      {"name does not fit", p256, 9},
  };
  // In the last row the name secp256r1 has 9 characters and needs 10 bytes with its terminator, so
  // room for 9 must give an error and not a cut name. The empty row passes a null pointer with
  // length 0.
  for (const Case& c : cases) {
    char out[32] = {};
    EXPECT_EQ(engine.LoadCurve(c.bytes.empty() ? nullptr : c.bytes.data(), static_cast<u32>(c.bytes.size()),
                               out, c.nameRoom),
              kKeyParamsInvalid)
        << c.label;
  }
}

TEST_F(EngineKeyGenECTest, TemplateErrors) {
  const ByteVector p256 = CurveOid("secp256r1");
  // Each row spoils a single attribute of an otherwise valid pair of templates, so the result can
  // be traced to that attribute.
  struct Case {
    const char* label;
    std::vector<Attr> publicTemplate;
    std::vector<Attr> privateTemplate;
    CK_RV expected;
  } cases[] = {
      {"public class", With(PublicTemplate(p256), Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), PrivateTemplate(),
       CKR_TEMPLATE_INCONSISTENT},
      {"private class", PublicTemplate(p256), With(PrivateTemplate(), Ulong(CKA_CLASS, CKO_PUBLIC_KEY)),
       CKR_TEMPLATE_INCONSISTENT},
      {"public key type", With(PublicTemplate(p256), Ulong(CKA_KEY_TYPE, CKK_RSA)), PrivateTemplate(),
       CKR_TEMPLATE_INCONSISTENT},
      {"private key type", PublicTemplate(p256), With(PrivateTemplate(), Ulong(CKA_KEY_TYPE, CKK_RSA)),
       CKR_TEMPLATE_INCONSISTENT},
      {"no CKA_EC_PARAMS", Without(PublicTemplate(p256), CKA_EC_PARAMS), PrivateTemplate(),
       CKR_TEMPLATE_INCOMPLETE},
      {"explicit curve", With(PublicTemplate(p256), Bytes(CKA_EC_PARAMS, {0x30, 0x03, 0x02, 0x01, 0x01})),
       PrivateTemplate(), kKeyParamsInvalid},
  };
  for (const Case& c : cases) {
    TestSession session;
    auto publicSet = MakeSet(c.publicTemplate);
    auto privateSet = MakeSet(c.privateTemplate);
    CEngineKeyGenEC engine(&session);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), c.expected)
        << c.label;
    // A refused template must leave nothing behind: no object in the session and no private value
    // in the caller's set.
    EXPECT_TRUE(session.created.empty()) << c.label;
    EXPECT_FALSE(privateSet->Has(CKA_VALUE)) << c.label;
  }
}

TEST_F(EngineKeyGenECTest, GeneratesBothObjectsWithTheKeyAttributes) {
  // Only the built-in generator is enabled, which is why the generator name is expected to be
  // present but empty further down.
  SetMode(0x00800000);
  const ByteVector p256 = CurveOid("secp256r1");
  TestSession session;
  auto publicSet = MakeSet(PublicTemplate(p256));
  auto privateSet = MakeSet(PrivateTemplate());
  CEngineKeyGenEC engine(&session);
  const CK_MECHANISM mechanism = enginetest::Mechanism(CKM_EC_KEY_PAIR_GEN);
  ASSERT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_OK);
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), CKR_OK);
  // A finished generation ends the operation that Init started, so the engine is idle again.
  EXPECT_EQ(engine.GetOperation(), static_cast<u32>(kEngineIdle));
  ASSERT_EQ(session.created.size(), 2u);
  // The private object is created first and the public one second. FailingPublicSession depends on
  // this order when it fails the second creation.
  EXPECT_EQ(session.created[0], privateKey);
  EXPECT_EQ(session.created[1], publicKey);

  CAttributes* priv = session.Object(privateKey);
  CAttributes* pub = session.Object(publicKey);
  ASSERT_NE(priv, nullptr);
  ASSERT_NE(pub, nullptr);
  EXPECT_TRUE(priv->EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY));
  EXPECT_TRUE(pub->EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY));
  // What both halves must share. The private template named no curve, so its CKA_EC_PARAMS can
  // only have come from the public one.
  for (CAttributes* set : {priv, pub}) {
    EXPECT_TRUE(set->EqualsUlong(CKA_KEY_TYPE, CKK_EC));
    EXPECT_TRUE(set->EqualsBool(CKA_LOCAL, true));
    EXPECT_EQ(ValueOf(*set, CKA_EC_PARAMS), p256);
    EXPECT_TRUE(set->Has(CKA_GENERATOR_NAME));
    EXPECT_EQ(Text(*set, CKA_GENERATOR_NAME), "");  // the built-in generator has none
  }
  EXPECT_TRUE(priv->EqualsBool(CKA_NEVER_EXTRACTABLE, true));
  EXPECT_TRUE(priv->EqualsBool(CKA_ALWAYS_SENSITIVE, true));
  EXPECT_FALSE(pub->Has(CKA_VALUE));

  const ByteVector d = ValueOf(*priv, CKA_VALUE);
  // The private value has the full 32 bytes of the curve.
  ASSERT_EQ(d.size(), 32u);
  const ByteVector point = ValueOf(*pub, CKA_EC_POINT);
  // The point is derived again from the stored private value, which proves that the two objects
  // belong together and not merely that each looks valid.
  EXPECT_EQ(point, EcPointAttribute(PublicFromPrivate("secp256r1", d)));
  EXPECT_EQ(ValueOf(*priv, CKA_EC_POINT), point);
  EXPECT_TRUE(EcValidatePublicPoint(p256.data(), static_cast<u32>(p256.size()), point.data(),
                                    static_cast<u32>(point.size())));
}

// Without a CKA_ID a pair is named by the SHA-1 of its point 04 || X || Y.
TEST_F(EngineKeyGenECTest, APairWithoutIdIsNamedByItsPoint) {
  SetMode(0x00800000);
  const ByteVector p256 = CurveOid("secp256r1");
  TestSession session;
  std::vector<ByteVector> ids;
  for (int i = 0; i < 2; ++i) {
    auto publicSet = MakeSet(PublicTemplate(p256));
    auto privateSet = MakeSet(PrivateTemplate());
    CEngineKeyGenEC engine(&session);
    const CK_MECHANISM mechanism = enginetest::Mechanism(CKM_EC_KEY_PAIR_GEN);
    ASSERT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_OK);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), CKR_OK);
    const ByteVector d = ValueOf(*session.Object(privateKey), CKA_VALUE);
    ByteVector point = PublicFromPrivate("secp256r1", d);
    // The helper returns X || Y, 64 bytes, and the hash covers the uncompressed form, so 04 goes
    // in front to make 65. After a failed derivation the vector is empty, stays so, and the
    // assertion stops the test.
    if (point.size() == 64) point.insert(point.begin(), 0x04);
    ASSERT_EQ(point.size(), 65u);
    Sha1State state;
    u8 digest[kSha1Length];
    Sha1Init(&state);
    Sha1Update(&state, point.data(), static_cast<u32>(point.size()));
    Sha1Final(&state, digest);
    const ByteVector id(digest, digest + sizeof digest);
    EXPECT_EQ(ValueOf(*session.Object(publicKey), CKA_ID), id);
    EXPECT_EQ(ValueOf(*session.Object(privateKey), CKA_ID), id);
    ids.push_back(id);
  }
  // Two generations must give different names, which rules out a constant ID.
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(EngineKeyGenECTest, SensitivityFlagsFollowThePrivateTemplate) {
  SetMode(0x00800000);
  // The last row leaves both attributes out and expects false twice: the engine must not claim a
  // history of protection that the template did not state.
  struct Case {
    std::vector<Attr> privateTemplate;
    bool alwaysSensitive;
    bool neverExtractable;
  } cases[] = {
      {PrivateTemplate(), true, true},
      {With(With(PrivateTemplate(), Bool(CKA_SENSITIVE, false)), Bool(CKA_EXTRACTABLE, true)), false, false},
      {Without(Without(PrivateTemplate(), CKA_SENSITIVE), CKA_EXTRACTABLE), false, false},
  };
  for (const Case& c : cases) {
    auto publicSet = MakeSet(PublicTemplate(CurveOid("secp256r1")));
    auto privateSet = MakeSet(c.privateTemplate);
    CEngineKeyGenEC engine(nullptr);
    ASSERT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, nullptr, nullptr), CKR_OK);
    EXPECT_TRUE(privateSet->EqualsBool(CKA_ALWAYS_SENSITIVE, c.alwaysSensitive));
    EXPECT_TRUE(privateSet->EqualsBool(CKA_NEVER_EXTRACTABLE, c.neverExtractable));
    // Without a session the templates carry the pair and nothing else happens.
    EXPECT_EQ(ValueOf(*privateSet, CKA_VALUE).size(), 32u);
    EXPECT_TRUE(publicSet->Has(CKA_EC_POINT));
  }
}

// A session whose second object creation fails.
class FailingPublicSession : public TestSession {
 public:
  CK_RV CreateObject(CAttributes& attributes, CK_OBJECT_HANDLE* handle) override {
    // Counts first, then fails exactly the second call without reaching the base class, so the
    // failed object never enters created.
    if (++calls_ == 2) return CKR_DEVICE_ERROR;
    return TestSession::CreateObject(attributes, handle);
  }

 private:
  u32 calls_ = 0;
};

TEST_F(EngineKeyGenECTest, FailedPublicObjectLeavesNoPrivateKey) {
  SetMode(0x00800000);
  FailingPublicSession session;
  auto publicSet = MakeSet(PublicTemplate(CurveOid("secp384r1")));
  auto privateSet = MakeSet(PrivateTemplate());
  CEngineKeyGenEC engine(&session);
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  EXPECT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), CKR_DEVICE_ERROR);
  // The list still holds the handle of the private key that was made, while looking it up finds
  // nothing: the engine destroyed that object once the public one failed.
  ASSERT_EQ(session.created.size(), 1u);
  EXPECT_EQ(session.Object(session.created[0]), nullptr);
  // Neither handle may be handed out after a failure, as the private one would refer to a
  // destroyed object.
  EXPECT_EQ(publicKey, 0u);
  EXPECT_EQ(privateKey, 0u);

  // Here the first creation already fails, so there is nothing to undo. The two sets are reused
  // and still come from the failed run above.
  TestSession refusing;
  refusing.createResult = CKR_DEVICE_ERROR;
  CEngineKeyGenEC second(&refusing);
  EXPECT_EQ(second.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), CKR_DEVICE_ERROR);
  EXPECT_TRUE(refusing.created.empty());
}

TEST_F(EngineKeyGenECTest, ModeChoosesTheGenerators) {
  g_external.value = FixedValue(32);
  // The generators are chosen by bits 16 to 23 of the mode: 0x80 stands for the built-in one and
  // 0x01 for the external one, so 0x00810000 enables both and the external one is asked first.
  struct Case {
    u32 mode;
    const char* curve;
    CK_RV expected;
    u32 externalCalls;
  } cases[] = {
      // Only the built-in generator: the registered one is not asked.
      {0x00800000, "secp256r1", CKR_OK, 0},
      // CNG, CryptoAPI or both: this platform has neither, nothing delivers.
      {0x00040000, "secp160r1", CKR_FUNCTION_FAILED, 0},
      {0x00040000, "secp256r1", CKR_FUNCTION_FAILED, 0},
      {0x00080000, "secp521r1", CKR_FUNCTION_FAILED, 0},
      {0x000C0000, "secp224r1", CKR_FUNCTION_FAILED, 0},
      // The external generator alone, and before the built-in one.
      {0x00010000, "secp256r1", CKR_OK, 1},
      {0x00810000, "secp256r1", CKR_OK, 1},
      // Other bytes of the mode leave the EC byte 0: everything enabled.
      {0x0000FFFF, "secp256r1", CKR_OK, 1},
  };
  for (const Case& c : cases) {
    SetMode(c.mode);
    // Registered anew for every case because SetMode has just dropped the previous registration.
    ASSERT_EQ(HelperPkcs11AddExternalGenerator(kAnyMechanism, "Host generator", TestGenerator), CKR_OK);
    g_external.calls = 0;
    CAttributes publicSet, privateSet;
    EXPECT_EQ(Generate(c.curve, publicSet, privateSet), c.expected) << std::hex << c.mode << " " << c.curve;
    EXPECT_EQ(g_external.calls, c.externalCalls) << std::hex << c.mode;
    // A private value may be present only after success; a failed generation leaves none in the
    // set.
    EXPECT_EQ(privateSet.Has(CKA_VALUE), c.expected == CKR_OK);
    if (c.externalCalls != 0 && c.expected == CKR_OK) {
      EXPECT_EQ(ValueOf(privateSet, CKA_VALUE), g_external.value);
      EXPECT_EQ(Text(publicSet, CKA_GENERATOR_NAME), "Host generator");
    }
  }
}

TEST_F(EngineKeyGenECTest, ExternalGeneratorCalls) {
  SetMode(0x00010000);
  // Registered only for any mechanism: called with that mechanism and no name.
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(kAnyMechanism, "Any", TestGenerator), CKR_OK);
  // 521 bits need 66 bytes, the same size that the generator is offered as output room.
  g_external.value = FixedValue(66);
  CAttributes publicSet, privateSet;
  ASSERT_EQ(Generate("secp521r1", publicSet, privateSet), CKR_OK);
  EXPECT_EQ(g_external.mechanism, 0xFFFFFFFFu);
  // The null pointer is checked, not an empty text, because for any mechanism the generator gets
  // no curve name at all.
  EXPECT_TRUE(g_external.parameterNull);
  EXPECT_EQ(g_external.seedLength, 256u);
  EXPECT_EQ(g_external.outputRoom, 66u);
  EXPECT_EQ(ValueOf(privateSet, CKA_VALUE), g_external.value);
  EXPECT_EQ(ValueOf(publicSet, CKA_EC_POINT),
            EcPointAttribute(PublicFromPrivate("secp521r1", g_external.value)));
  EXPECT_EQ(Text(privateSet, CKA_GENERATOR_NAME), "Any");
  EXPECT_EQ(Text(publicSet, CKA_GENERATOR_NAME), "Any");

  // One registered for EC comes first and gets the curve's name.
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "EC", TestGenerator), CKR_OK);
  // secp192r1 takes 24 bytes. The generator for any mechanism is still registered, so the recorded
  // mechanism and the name "EC" show which of the two was asked.
  g_external.value = FixedValue(24);
  CAttributes publicSet2, privateSet2;
  ASSERT_EQ(Generate("secp192r1", publicSet2, privateSet2), CKR_OK);
  EXPECT_EQ(g_external.mechanism, CKM_EC_KEY_PAIR_GEN);
  EXPECT_EQ(g_external.parameter, "secp192r1");
  EXPECT_EQ(g_external.outputRoom, 24u);
  EXPECT_EQ(Text(publicSet2, CKA_GENERATOR_NAME), "EC");

  // A name longer than 255 characters is not kept.
  const std::string longName(300, 'n');
  // The pair is still generated and the name attribute exists, but empty. Since the earlier
  // registration would have left "EC", this also shows that the new one answered.
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, longName.c_str(), TestGenerator), CKR_OK);
  CAttributes publicSet3, privateSet3;
  ASSERT_EQ(Generate("secp192r1", publicSet3, privateSet3), CKR_OK);
  EXPECT_TRUE(publicSet3.Has(CKA_GENERATOR_NAME));
  EXPECT_EQ(Text(publicSet3, CKA_GENERATOR_NAME), "");
}

TEST_F(EngineKeyGenECTest, ExternalValuesOutsideTheGroupAreNotUsed) {
  const ByteVector order =
      enginetest::Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  // The largest usable value: the last byte goes from 51 to 50 without a borrow. Usable values run
  // from 1 to order - 1, and the rows probe both ends.
  ByteVector belowOrder = order;
  belowOrder.back() -= 1;
  ByteVector short31(31, 0x33);
  struct Case {
    const char* label;
    CK_RV answer;
    ByteVector value;
    bool used;
  } cases[] = {
      {"zero", CKR_OK, ByteVector(32, 0), false},
      {"the order", CKR_OK, order, false},
      {"all ones", CKR_OK, ByteVector(32, 0xFF), false},
      {"order - 1", CKR_OK, belowOrder, true},
      {"failure", CKR_FUNCTION_FAILED, FixedValue(32), false},
      {"empty", CKR_OK, {}, false},
      {"31 bytes", CKR_OK, short31, true},
  };
  for (const Case& c : cases) {
    // With the external generator alone nothing can stand in for it, so a rejected value shows up
    // as CKR_FUNCTION_FAILED.
    SetMode(0x00010000);
    ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "Host", TestGenerator), CKR_OK);
    g_external.result = c.answer;
    g_external.value = c.value;
    CAttributes publicSet, privateSet;
    EXPECT_EQ(Generate("secp256r1", publicSet, privateSet), c.used ? CKR_OK : CKR_FUNCTION_FAILED) << c.label;
    if (c.used) {
      // A short value is padded with zeros in front, as a big-endian number: 31 bytes of 33 become
      // 00 followed by those 31 bytes. The subtraction relies on used rows having at most 32
      // bytes.
      ByteVector expected(32 - c.value.size(), 0);
      expected.insert(expected.end(), c.value.begin(), c.value.end());
      EXPECT_EQ(ValueOf(privateSet, CKA_VALUE), expected) << c.label;
      EXPECT_EQ(ValueOf(publicSet, CKA_EC_POINT), EcPointAttribute(PublicFromPrivate("secp256r1", expected)));
    }
    // With the built-in generator behind it the pair still comes.
    SetMode(0x00810000);
    ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "Host", TestGenerator), CKR_OK);
    CAttributes publicSet2, privateSet2;
    EXPECT_EQ(Generate("secp256r1", publicSet2, privateSet2), CKR_OK) << c.label;
    // The result is CKR_OK either way, so the name is what tells the source: "Host" for an
    // accepted external value, empty when the built-in generator had to step in.
    EXPECT_EQ(Text(publicSet2, CKA_GENERATOR_NAME), c.used ? "Host" : "") << c.label;
  }
}

TEST_F(EngineKeyGenECTest, BackendsAndCurveRows) {
  SetMode(0x00800000);
  CEccKey key;
  EXPECT_EQ(EcGenerateWithBackends("no such curve", &key), CKR_FUNCTION_FAILED);
  // A failed request must not leave a half-filled key; its size still reads 0.
  EXPECT_EQ(key.bits, 0u);
  EXPECT_EQ(EcGenerateWithBackends(nullptr, &key), CKR_FUNCTION_FAILED);
  EXPECT_EQ(EcGenerateWithBackends("secp256r1", nullptr), CKR_FUNCTION_FAILED);

  // Curve names are matched without regard to case, and the key carries the table's own spelling,
  // not the caller's.
  ASSERT_EQ(EcGenerateWithBackends("SECP384R1", &key), CKR_OK);
  EXPECT_STREQ(key.curveName, "secp384r1");
  EXPECT_STREQ(key.curveOid, "1.3.132.0.34");
  EXPECT_EQ(key.bits, 384u);
  ASSERT_NE(key.generatorName, nullptr);
  EXPECT_STREQ(key.generatorName, "");

  // Starts behind the first row and stops at a row without a name or with 0 bits, so each curve in
  // between is generated once.
  for (const EccCurve* row = kEccCurves + 1; row->name != nullptr && row->bits != 0; ++row) {
    // EcGenerateForCurve gets no lengths, so the buffers must match the row: bytes for the private
    // value and twice that for X || Y.
    ByteVector d(row->bytes), point(2 * row->bytes);
    ASSERT_EQ(EcGenerateForCurve(*row, d.data(), point.data()), CKR_OK) << row->name;
    EXPECT_EQ(point, PublicFromPrivate(row->name, d)) << row->name;
    EXPECT_FALSE(std::all_of(d.begin(), d.end(), [](u8 b) { return b == 0; })) << row->name;
  }
  SetMode(0x00040000);
  // Picked by position, so the name is asserted right after; reordering the table then fails there
  // with a clear message.
  const EccCurve& p256 = kEccCurves[4];
  ASSERT_STREQ(p256.name, "secp256r1");
  ByteVector d(32), point(64);
  // The mode applies to this direct call as well: without a generator that can deliver, it fails
  // just like EcGenerateWithBackends.
  EXPECT_EQ(EcGenerateForCurve(p256, d.data(), point.data()), CKR_FUNCTION_FAILED);
}

}  // namespace

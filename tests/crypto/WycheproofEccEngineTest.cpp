// Wycheproof ECDSA and ECDH vectors through the engines: every valid
// signature verifies with CEngineEcc and every invalid one is refused; every
// valid ECDH vector derives its shared secret with CEngineEccDH (CKD_NULL)
// and every invalid public point is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Json.h"
#include "crypto/EccEngineTestKeys.h"
#include "crypto/EngineEcc.h"
#include "crypto/EngineEccDH.h"

namespace {

using ecctest::ByteVector;
using enginetest::Bool;
using enginetest::Bytes;
using enginetest::Ulong;

const std::string kFolder = VEMOX_SOURCE_DIR "/tests/data/wycheproof/";

// These mechanisms hash the message themselves, so the engine is given the raw message. An unknown
// name gives 0, which the caller refuses.
u32 MechanismFor(const std::string& sha) {
  if (sha == "SHA-256") return CKM_ECDSA_SHA256;
  if (sha == "SHA-384") return CKM_ECDSA_SHA384;
  if (sha == "SHA-512") return CKM_ECDSA_SHA512;
  return 0;
}

struct Tally {
  int valid = 0;
  int refused = 0;
};

// One session serves the whole file and holds one public key object per group, while each vector
// gets its own engine.
void RunEcdsaFile(const char* file) {
  SCOPED_TRACE(file);
  const auto doc = json::LoadFile(kFolder + file);
  ASSERT_TRUE(doc);
  enginetest::TestSession session;
  Tally tally;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    const json::Value& key = group["publicKey"];
    const std::string curve = key["curve"].Str();
    const ByteVector point = testbytes::StrictHex(key["uncompressed"].Str());
    // Guarantees that begin() + 1 is valid and that something remains after the format byte is
    // dropped.
    ASSERT_GT(point.size(), 1u);
    const ByteVector xy(point.begin() + 1, point.end());
    const CK_OBJECT_HANDLE handle =
        session.Add({Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bool(CKA_TOKEN, false),
                     Bytes(CKA_EC_PARAMS, ecctest::CurveOid(curve.c_str())),
                     Bytes(CKA_EC_POINT, ecctest::EcPointAttribute(xy)), Bool(CKA_VERIFY, true)});
    const u32 mechanism = MechanismFor(group["sha"].Str());
    ASSERT_NE(mechanism, 0u);
    for (const json::Value& test : group["tests"].Items()) {
      SCOPED_TRACE("tcId " + test["tcId"].Str() + ": " + test["comment"].Str());
      // A new engine for each vector keeps the state of one verification, refused or not, from
      // reaching the next.
      CEngineEcc engine(&session, mechanism);
      const CK_MECHANISM m = enginetest::Mechanism(mechanism);
      // Init must succeed for invalid vectors too. Otherwise a key or mechanism that failed to set
      // up would look like a refused signature.
      ASSERT_EQ(engine.Init(kEngineVerify, &m, handle), CKR_OK);
      CBuffer message = enginetest::Data(testbytes::StrictHex(test["msg"].Str()));
      CBuffer signature = enginetest::Data(testbytes::StrictHex(test["sig"].Str()));
      // The signature comes first and the message second; both are CBuffer, so swapping them would
      // still compile.
      const CK_RV rv = engine.Verify(signature, message);
      const std::string& result = test["result"].Str();
      if (result == "valid") {
        EXPECT_EQ(rv, CKR_OK);
        ++tally.valid;
      } else if (result == "invalid") {
        // Any error code counts as a refusal; the particular code is not checked.
        EXPECT_NE(rv, CKR_OK);
        ++tally.refused;
      }
    }
  }
  EXPECT_GT(tally.valid, 0);
  EXPECT_GT(tally.refused, 0);
}

TEST(WycheproofEccEngine, EcdsaSecp192r1Sha256) { RunEcdsaFile("ecdsa_secp192r1_sha256_test.json"); }
TEST(WycheproofEccEngine, EcdsaSecp224r1Sha256) { RunEcdsaFile("ecdsa_secp224r1_sha256_test.json"); }
TEST(WycheproofEccEngine, EcdsaSecp256r1Sha256) { RunEcdsaFile("ecdsa_secp256r1_sha256_test.json"); }
// Nothing tells the engine that these signatures are r || s and not DER. The call is the same as
// for the other files, so the engine has to accept both forms.
TEST(WycheproofEccEngine, EcdsaSecp256r1Sha256P1363) {
  RunEcdsaFile("ecdsa_secp256r1_sha256_p1363_test.json");
}
TEST(WycheproofEccEngine, EcdsaSecp384r1Sha384) { RunEcdsaFile("ecdsa_secp384r1_sha384_test.json"); }
TEST(WycheproofEccEngine, EcdsaSecp521r1Sha512) { RunEcdsaFile("ecdsa_secp521r1_sha512_test.json"); }

// The private value to exactly the byte size; false when wider.
bool FitNumber(const ByteVector& bytes, u32 size, ByteVector* out) {
  // Only significant bytes count towards the width: for size 66, a 67-byte value with a leading 00
  // fits, and a 65-byte value gains one zero in front.
  size_t skip = 0;
  while (skip < bytes.size() && bytes[skip] == 0) ++skip;
  if (bytes.size() - skip > size) return false;
  out->assign(size - (bytes.size() - skip), 0);
  out->insert(out->end(), bytes.begin() + static_cast<long>(skip), bytes.end());
  return true;
}

// Each vector builds its own key pair, derives through a new engine, and then removes its objects
// from the shared session.
void RunEcdhFile(const char* file) {
  SCOPED_TRACE(file);
  const auto doc = json::LoadFile(kFolder + file);
  ASSERT_TRUE(doc);
  enginetest::TestSession session;
  Tally tally;
  // Raised before use, so the first pair gets 1. Being a u8 it wraps after 255, but a repeated id
  // meets no living pair because each pair is destroyed at the end of its vector.
  u8 id = 0;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    const std::string curve = group["curve"].Str();
    u32 bits = 0;
    ASSERT_TRUE(EccGetCurveBits(curve.c_str(), &bits)) << curve;
    // Rounds up to whole bytes: 521 bits give 528 / 8 = 66, and 224 bits give 28.
    const u32 size = (bits + 7) / 8;
    const ByteVector oid = ecctest::CurveOid(curve.c_str());
    for (const json::Value& test : group["tests"].Items()) {
      SCOPED_TRACE("tcId " + test["tcId"].Str() + ": " + test["comment"].Str());
      ByteVector d;
      ASSERT_TRUE(FitNumber(testbytes::StrictHex(test["private"].Str()), size, &d));
      CEccKey own;
      // The test reads only a private value from the vector, so the matching public point is
      // computed here. It must succeed before own.x and own.y are read for the key objects.
      ASSERT_TRUE(own.SetPrivateAndDerive(oid.data(), static_cast<u32>(oid.size()), size, d.data()));
      const ecctest::EcKeyValues values = ecctest::ValuesOf(curve.c_str(), d, ByteVector(own.x, own.x + size),
                                                            ByteVector(own.y, own.y + size));
      const ecctest::KeyHandles keys = ecctest::AddKeyPair(session, values, ++id);
      const ByteVector peer = testbytes::StrictHex(test["public"].Str());
      // CKD_NULL with empty shared data asks for the raw secret, which is what the vector lists.
      // The peer point travels inside this parameter.
      const ByteVector parameter = ecctest::EcdhParameter(CKD_NULL, {}, peer);
      CEngineEccDH engine(&session);
      const CK_MECHANISM m =
          enginetest::Mechanism(CKM_ECDH1_DERIVE, parameter.data(), static_cast<u32>(parameter.size()));
      // Init is expected to accept even an invalid peer point, so the refusal has to come from
      // DeriveKey.
      ASSERT_EQ(engine.Init(kEngineDeriveKey, &m, keys.privateKey), CKR_OK);
      // A generic secret has no length of its own, so CKA_VALUE_LEN asks for the full field width,
      // 32 bytes on secp256r1.
      auto set =
          enginetest::MakeSet({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                               Bool(CKA_TOKEN, false), Ulong(CKA_VALUE_LEN, size)});
      CK_OBJECT_HANDLE derived = 0;
      const CK_RV rv = engine.DeriveKey(*set, &derived);
      const std::string& result = test["result"].Str();
      if (result == "valid") {
        // Fatal because the handle is looked up next, and it names an object only after success.
        ASSERT_EQ(rv, CKR_OK);
        CAttributes* object = session.Object(derived);
        ASSERT_NE(object, nullptr);
        const u8* value = static_cast<const u8*>(object->GetValuePointer(CKA_VALUE));
        // The copy takes its length from the object, so a secret that is too short or too long
        // fails the comparison as well.
        EXPECT_EQ(ByteVector(value, value + object->GetValueLength(CKA_VALUE)),
                  testbytes::StrictHex(test["shared"].Str()));
        ++tally.valid;
      } else if (result == "invalid") {
        EXPECT_NE(rv, CKR_OK);
        ++tally.refused;
      }
      session.DestroyObject(keys.publicKey);
      session.DestroyObject(keys.privateKey);
      // Decided by rv and not by the expected result, since a vector that is neither valid nor
      // invalid, or one wrongly accepted, may also have created an object.
      if (rv == CKR_OK) session.DestroyObject(derived);
    }
  }
  // Both kinds must occur, so a file that yields no vectors cannot pass.
  EXPECT_GT(tally.valid, 0);
  EXPECT_GT(tally.refused, 0);
}

TEST(WycheproofEccEngine, EcdhSecp224r1) { RunEcdhFile("ecdh_secp224r1_ecpoint_test.json"); }
TEST(WycheproofEccEngine, EcdhSecp256r1) { RunEcdhFile("ecdh_secp256r1_ecpoint_test.json"); }
TEST(WycheproofEccEngine, EcdhSecp384r1) { RunEcdhFile("ecdh_secp384r1_ecpoint_test.json"); }
TEST(WycheproofEccEngine, EcdhSecp521r1) { RunEcdhFile("ecdh_secp521r1_ecpoint_test.json"); }

}  // namespace

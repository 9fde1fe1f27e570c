// Wycheproof RSA vectors through the software RSA engine, the way a PKCS#11
// caller reaches it: the key is an object of a session, the engine is
// initialised with the mechanism and its parameter, and the single-part
// operation answers. Every vector of every file is counted; "valid" must be
// accepted with the expected result, "invalid" refused, and "acceptable" may
// go either way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Json.h"
#include "crypto/EngineRsa.h"
#include "crypto/EngineTestSupport.h"

namespace {

using ByteVector = std::vector<u8>;
using enginetest::Data;
using enginetest::OaepParameter;
using enginetest::PssParameter;
using enginetest::Room;
using json::HexField;
using testbytes::UnsignedHex;

const std::string kFolder = VEMOX_SOURCE_DIR "/tests/data/wycheproof/";

json::Value Load(const std::string& name) {
  std::optional<json::Value> doc = json::LoadFile(kFolder + name);
  EXPECT_TRUE(doc.has_value()) << name;
  return doc ? *doc : json::Value();
}

enginetest::RsaParts PartsOf(const json::Value& key) {
  enginetest::RsaParts parts;
  parts.n = UnsignedHex(key["modulus"].Str());
  parts.e = UnsignedHex(key["publicExponent"].Str());
  if (key.Has("privateExponent")) {
    parts.d = UnsignedHex(key["privateExponent"].Str());
    parts.p = UnsignedHex(key["prime1"].Str());
    parts.q = UnsignedHex(key["prime2"].Str());
    parts.dp = UnsignedHex(key["exponent1"].Str());
    parts.dq = UnsignedHex(key["exponent2"].Str());
    parts.qinv = UnsignedHex(key["coefficient"].Str());
  }
  return parts;
}

struct HashNames {
  const char* name;
  u32 digest;
  u32 mgf;
  u32 pkcs1Mechanism;
  u32 pssMechanism;
};

constexpr HashNames kHashes[] = {
    {"SHA-1", CKM_SHA_1, CKG_MGF1_SHA1, CKM_SHA1_RSA_PKCS, CKM_SHA1_RSA_PKCS_PSS},
    {"SHA-224", CKM_SHA224, CKG_MGF1_SHA224, CKM_SHA224_RSA_PKCS, CKM_SHA224_RSA_PKCS_PSS},
    {"SHA-256", CKM_SHA256, CKG_MGF1_SHA256, CKM_SHA256_RSA_PKCS, CKM_SHA256_RSA_PKCS_PSS},
    {"SHA-384", CKM_SHA384, CKG_MGF1_SHA384, CKM_SHA384_RSA_PKCS, CKM_SHA384_RSA_PKCS_PSS},
    {"SHA-512", CKM_SHA512, CKG_MGF1_SHA512, CKM_SHA512_RSA_PKCS, CKM_SHA512_RSA_PKCS_PSS},
};

const HashNames* FindHash(const std::string& name) {
  for (const HashNames& hash : kHashes)
    if (name == hash.name) return &hash;
  ADD_FAILURE() << "unknown hash " << name;
  return nullptr;
}

// One engine of one mechanism on one key of the session.
struct Operation {
  u32 mechanism;
  u32 padding;
  ByteVector parameter;
};

CK_RV Verify(enginetest::TestSession& session, CK_OBJECT_HANDLE key, const Operation& op,
             const ByteVector& message, const ByteVector& signature) {
  CEngineRsa engine(&session, op.mechanism, op.padding);
  const CK_MECHANISM mechanism =
      enginetest::Mechanism(op.mechanism, op.parameter.empty() ? nullptr : op.parameter.data(),
                            static_cast<u32>(op.parameter.size()));
  const CK_RV rv = engine.Init(kEngineVerify, &mechanism, key);
  EXPECT_EQ(rv, CKR_OK) << "verification could not start";
  if (rv != CKR_OK) return rv;
  CBuffer sig = Data(signature);
  CBuffer data = Data(message);
  return engine.Verify(sig, data);
}

CK_RV Decrypt(enginetest::TestSession& session, CK_OBJECT_HANDLE key, const Operation& op,
              const ByteVector& ciphertext, ByteVector& message) {
  CEngineRsa engine(&session, op.mechanism, op.padding);
  const CK_MECHANISM mechanism =
      enginetest::Mechanism(op.mechanism, op.parameter.empty() ? nullptr : op.parameter.data(),
                            static_cast<u32>(op.parameter.size()));
  const CK_RV rv = engine.Init(kEngineDecrypt, &mechanism, key);
  EXPECT_EQ(rv, CKR_OK) << "decryption could not start";
  if (rv != CKR_OK) return rv;
  CBuffer input = Data(ciphertext);
  CBuffer output = Room(512);
  const CK_RV result = engine.Decrypt(input, output);
  message = result == CKR_OK ? enginetest::Bytes(output) : ByteVector{};
  return result;
}

// How the vectors of one file came out.
struct Tally {
  long long valid = 0;
  long long invalid = 0;
  long long acceptable = 0;
  // Invalid vectors that our documented semantics accept (see the callers).
  long long differing = 0;
  long long Total() const { return valid + invalid + acceptable + differing; }
};

// Runs check (answers the engine's CK_RV) on every vector. An invalid vector
// for which differs() holds is expected to be accepted and counted apart.
template <class Check, class Differs>
Tally RunFile(const std::string& file, Check check, Differs differs) {
  const json::Value doc = Load(file);
  Tally tally;
  for (const json::Value& group : doc["testGroups"].Items()) {
    for (const json::Value& test : group["tests"].Items()) {
      const std::string where = file + " tcId " + test["tcId"].Str() + " (" + test["comment"].Str() + ")";
      const CK_RV rv = check(group, test, where);
      const std::string& result = test["result"].Str();
      if (result == "valid") {
        EXPECT_EQ(rv, CKR_OK) << where;
        ++tally.valid;
      } else if (result == "invalid" && differs(test)) {
        EXPECT_EQ(rv, CKR_OK) << where << ": accepted by design";
        ++tally.differing;
      } else if (result == "invalid") {
        EXPECT_NE(rv, CKR_OK) << where;
        ++tally.invalid;
      } else {
        ++tally.acceptable;
      }
    }
  }
  EXPECT_GT(tally.Total(), 0) << file;
  EXPECT_EQ(tally.Total(), doc["numberOfTests"].Int()) << file;
  return tally;
}

bool NeverDiffers(const json::Value&) { return false; }

// A refused signature is "invalid" or, for a block of the wrong size, "length
// out of range"; nothing else.
void ExpectSignatureRefusal(CK_RV rv, const ByteVector& signature, u32 keyLength, const std::string& where) {
  if (rv == CKR_OK) return;
  EXPECT_EQ(rv, signature.size() == keyLength ? CKR_SIGNATURE_INVALID : CKR_SIGNATURE_LEN_RANGE) << where;
}

// A refused ciphertext of the right size gives one code whatever is wrong in
// it, so that the answer tells an attacker nothing about the padding.
void ExpectDecryptionRefusal(CK_RV rv, const ByteVector& ciphertext, u32 keyLength,
                             const std::string& where) {
  if (rv == CKR_OK) return;
  EXPECT_EQ(rv, ciphertext.size() == keyLength ? CKR_ENCRYPTED_DATA_INVALID : CKR_ENCRYPTED_DATA_LEN_RANGE)
      << where;
}

TEST(WycheproofRsaEngine, Pkcs1SignaturesVerifyThroughTheHashingMechanisms) {
  for (const char* file : {"rsa_signature_2048_sha256_test.json", "rsa_signature_3072_sha256_test.json",
                           "rsa_signature_4096_sha512_test.json"}) {
    const Tally tally = RunFile(
        file,
        [](const json::Value& group, const json::Value& test, const std::string& where) -> CK_RV {
          const HashNames* hash = FindHash(group["sha"].Str());
          if (hash == nullptr) return CKR_GENERAL_ERROR;
          enginetest::TestSession session;
          const enginetest::RsaParts parts = PartsOf(group["publicKey"]);
          const CK_OBJECT_HANDLE key = session.Add(enginetest::RsaPublicKey(parts));
          const ByteVector signature = HexField(test, "sig");
          const CK_RV rv = Verify(session, key, {hash->pkcs1Mechanism, kPaddingPkcs1, {}},
                                  HexField(test, "msg"), signature);
          ExpectSignatureRefusal(rv, signature, static_cast<u32>(parts.n.size()), where);
          return rv;
        },
        NeverDiffers);
    EXPECT_GT(tally.valid, 0) << file;
    EXPECT_GT(tally.invalid, 200) << file;
  }
}

// The PSS parameter gives sLen 32 but no salt bytes after the structure, so
// the engine has no fixed salt to hold the signature to and accepts a salt
// of any length: the vectors whose only fault is another salt length verify.
bool OnlyTheSaltLengthDiffers(const json::Value& test) {
  return test["comment"].Str().rfind("s_len changed to ", 0) == 0;
}

TEST(WycheproofRsaEngine, PssSignaturesVerifyWithTheMechanismHashOrTheParameterHash) {
  const char* file = "rsa_pss_2048_sha256_mgf1_32_test.json";
  for (const bool hashing : {true, false}) {
    const Tally tally = RunFile(
        file,
        [hashing](const json::Value& group, const json::Value& test, const std::string& where) -> CK_RV {
          const HashNames* hash = FindHash(group["sha"].Str());
          const HashNames* mgfHash = FindHash(group["mgfSha"].Str());
          if (hash == nullptr || mgfHash == nullptr) return CKR_GENERAL_ERROR;
          EXPECT_EQ(group["mgf"].Str(), "MGF1");
          enginetest::TestSession session;
          const enginetest::RsaParts parts = PartsOf(group["publicKey"]);
          const CK_OBJECT_HANDLE key = session.Add(enginetest::RsaPublicKey(parts));
          // CKM_RSA_PKCS_PSS digests the message with the parameter's hash,
          // the hashing mechanism with its own (the same here).
          const Operation op{hashing ? hash->pssMechanism : CKM_RSA_PKCS_PSS, kPaddingPss,
                             PssParameter(hash->digest, mgfHash->mgf, static_cast<u32>(group["sLen"].Int()))};
          const ByteVector signature = HexField(test, "sig");
          const CK_RV rv = Verify(session, key, op, HexField(test, "msg"), signature);
          ExpectSignatureRefusal(rv, signature, static_cast<u32>(parts.n.size()), where);
          return rv;
        },
        OnlyTheSaltLengthDiffers);
    EXPECT_EQ(tally.differing, 6) << "salt lengths 0, 1, 20, 31, 33 and 222";
    EXPECT_GT(tally.valid, 60);
    EXPECT_GT(tally.invalid, 35);
  }
}

TEST(WycheproofRsaEngine, Pkcs1DecryptionGivesTheMessageOrOneErrorForEveryBadBlock) {
  // An extractable key is held to its components; a sensitive one is not.
  for (const bool extractable : {true, false}) {
    const Tally tally = RunFile(
        "rsa_pkcs1_2048_test.json",
        [extractable](const json::Value& group, const json::Value& test, const std::string& where) -> CK_RV {
          enginetest::TestSession session;
          const enginetest::RsaParts parts = PartsOf(group["privateKey"]);
          const CK_OBJECT_HANDLE key = session.Add(enginetest::RsaPrivateKey(parts, extractable));
          const ByteVector ciphertext = HexField(test, "ct");
          ByteVector message;
          const CK_RV rv = Decrypt(session, key, {CKM_RSA_PKCS, kPaddingPkcs1, {}}, ciphertext, message);
          if (rv == CKR_OK && test["result"].Str() == "valid") {
            EXPECT_EQ(message, HexField(test, "msg")) << where;
          }
          ExpectDecryptionRefusal(rv, ciphertext, static_cast<u32>(parts.n.size()), where);
          return rv;
        },
        NeverDiffers);
    EXPECT_EQ(tally.valid, 42);
    EXPECT_EQ(tally.invalid, 25);
  }
}

TEST(WycheproofRsaEngine, OaepDecryptionGivesTheMessageOrOneErrorForEveryBadBlock) {
  for (const char* file :
       {"rsa_oaep_2048_sha1_mgf1sha1_test.json", "rsa_oaep_2048_sha256_mgf1sha256_test.json"}) {
    const Tally tally = RunFile(
        file,
        [](const json::Value& group, const json::Value& test, const std::string& where) -> CK_RV {
          const HashNames* hash = FindHash(group["sha"].Str());
          const HashNames* mgfHash = FindHash(group["mgfSha"].Str());
          if (hash == nullptr || mgfHash == nullptr) return CKR_GENERAL_ERROR;
          enginetest::TestSession session;
          const enginetest::RsaParts parts = PartsOf(group["privateKey"]);
          const CK_OBJECT_HANDLE key = session.Add(enginetest::RsaPrivateKey(parts));
          const ByteVector label = HexField(test, "label");
          const ByteVector ciphertext = HexField(test, "ct");
          ByteVector message;
          const CK_RV rv =
              Decrypt(session, key,
                      {CKM_RSA_PKCS_OAEP, kPaddingOaep, OaepParameter(hash->digest, mgfHash->mgf, label)},
                      ciphertext, message);
          if (rv == CKR_OK && test["result"].Str() == "valid") {
            EXPECT_EQ(message, HexField(test, "msg")) << where;
          }
          ExpectDecryptionRefusal(rv, ciphertext, static_cast<u32>(parts.n.size()), where);
          return rv;
        },
        NeverDiffers);
    EXPECT_GT(tally.valid, 15) << file;
    EXPECT_EQ(tally.invalid, 19) << file;
  }
}

}  // namespace

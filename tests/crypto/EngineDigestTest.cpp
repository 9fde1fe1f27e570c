// The digest, MAC and PBKDF2 engines, driven as a session drives them, and
// the Wycheproof HMAC and AES-CMAC vectors through C_SignInit/C_Sign and
// C_VerifyInit/C_Verify with the key as a session object.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Json.h"
#include "crypto/EngineDigest.h"
#include "crypto/EngineDigestParam.h"
#include "crypto/EngineTestSupport.h"

namespace {

using enginetest::Attr;
using enginetest::Bool;
using enginetest::Bytes;
using enginetest::Data;
using enginetest::Hex;
using enginetest::MakeSet;
using enginetest::Mechanism;
using enginetest::Room;
using enginetest::SecretKey;
using enginetest::TestSession;
using enginetest::Ulong;
using enginetest::With;
using testbytes::Text;

std::vector<u8> Reference(u32 mechanism, const std::vector<u8>& data) {
  u8 out[kDigestMaxLength];
  u32 length = sizeof out;
  EXPECT_TRUE(DigestCompute(mechanism, data.data(), static_cast<u32>(data.size()), out, &length));
  return std::vector<u8>(out, out + length);
}

// ---- digests ----

struct DigestCase {
  u32 mechanism;
  const char* abc;  // digest of "abc"
};

constexpr DigestCase kDigests[] = {
    {CKM_MD5, "900150983cd24fb0d6963f7d28e17f72"},
    {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CKM_SHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {CKM_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {CKM_SHA384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {CKM_SHA512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
     "23643ce80e2a9ac94fa54ca49f"},
};

TEST(EngineDigest, EveryDigestOneCallAndInParts) {
  for (const DigestCase& c : kDigests) {
    SCOPED_TRACE(c.mechanism);
    const CK_MECHANISM mechanism = Mechanism(c.mechanism);
    // Without a session, as the asymmetric engines hash.
    CEngineDigest engine(nullptr, c.mechanism);
    CK_MECHANISM_INFO info;
    engine.GetMechanismInfo(&info);
    EXPECT_EQ(info.ulMinKeySize, 0u);
    EXPECT_EQ(info.ulMaxKeySize, 0u);
    EXPECT_EQ(info.flags, CKF_DIGEST);
    ASSERT_EQ(engine.Init(kEngineDigest, &mechanism, 0), CKR_OK);
    CBuffer data = Data(Text("abc")), out = Room(kDigestMaxLength);
    ASSERT_EQ(engine.Digest(data, out), CKR_OK);
    EXPECT_EQ(Bytes(out), Hex(c.abc));
    EXPECT_EQ(engine.GetOperation(), kEngineIdle);

    // 200 bytes in pieces of 1, 63, 64 and 72, plus an empty update.
    std::vector<u8> message(200);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 7 + 1);
    CEngineDigest parts(nullptr, c.mechanism);
    ASSERT_EQ(parts.Init(kEngineDigest, &mechanism, 0), CKR_OK);
    size_t at = 0;
    for (size_t piece : {1, 0, 63, 64, 72}) {
      CBuffer chunk = Data(std::vector<u8>(message.begin() + at, message.begin() + at + piece));
      ASSERT_EQ(parts.DigestUpdate(chunk), CKR_OK);
      at += piece;
    }
    CBuffer final = Room(kDigestMaxLength);
    ASSERT_EQ(parts.DigestFinal(final), CKR_OK);
    EXPECT_EQ(Bytes(final), Reference(c.mechanism, message));
    EXPECT_EQ(parts.GetOperation(), kEngineIdle);
  }
}

TEST(EngineDigest, ShortOutputKeepsTheOperationForTheRetry) {
  const CK_MECHANISM mechanism = Mechanism(CKM_SHA256);
  CEngineDigest engine(nullptr, CKM_SHA256);
  ASSERT_EQ(engine.Init(kEngineDigest, &mechanism, 0), CKR_OK);
  CBuffer data = Data(Text("abc"));
  for (u32 room : {0u, 16u, 31u}) {
    CBuffer out = Room(room);
    EXPECT_EQ(engine.Digest(data, out), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(out.GetLength(), 32u);
    EXPECT_TRUE(!engine.EndOperation(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(engine.GetOperation(), kEngineDigest);
  }
  CBuffer out = Room(32);
  ASSERT_EQ(engine.Digest(data, out), CKR_OK);
  EXPECT_EQ(Bytes(out), Hex(kDigests[3].abc));

  // The same for DigestFinal, with room to spare on the retry.
  ASSERT_EQ(engine.Init(kEngineDigest, &mechanism, 0), CKR_OK);
  ASSERT_EQ(engine.DigestUpdate(data), CKR_OK);
  CBuffer small = Room(16);
  EXPECT_EQ(engine.DigestFinal(small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.GetLength(), 32u);
  CBuffer large = Room(100);
  ASSERT_EQ(engine.DigestFinal(large), CKR_OK);
  EXPECT_EQ(Bytes(large), Hex(kDigests[3].abc));
}

TEST(EngineDigest, InitRefusals) {
  TestSession session;
  const CK_OBJECT_HANDLE key = session.Add(SecretKey(CKK_GENERIC_SECRET, std::vector<u8>(32, 0x11)));
  const u8 parameter[4] = {};
  struct Case {
    const char* name;
    u32 engineMechanism;
    u32 operation;
    CK_MECHANISM mechanism;
    CK_OBJECT_HANDLE key;
    CK_RV expected;
  } cases[] = {
      {"digest with a key", CKM_SHA256, kEngineDigest, Mechanism(CKM_SHA256), key,
       CKR_MECHANISM_PARAM_INVALID},
      {"digest with a parameter", CKM_SHA256, kEngineDigest, Mechanism(CKM_SHA256, parameter, 4), 0,
       CKR_MECHANISM_PARAM_INVALID},
      {"encrypt", CKM_SHA256, kEngineEncrypt, Mechanism(CKM_SHA256), 0, CKR_MECHANISM_INVALID},
      {"HMAC sign without key", CKM_SHA256_HMAC, kEngineSign, Mechanism(CKM_SHA256_HMAC), 0,
       CKR_MECHANISM_PARAM_INVALID},
      // A plain digest has no key, so it can be no MAC: nobody may verify
      // "MACs" that anyone can compute.
      {"verify with a plain digest", CKM_SHA256, kEngineVerify, Mechanism(CKM_SHA256), key,
       CKR_MECHANISM_INVALID},
      {"sign with a plain digest", CKM_SHA_1, kEngineSign, Mechanism(CKM_SHA_1), key, CKR_MECHANISM_INVALID},
      {"HMAC as a digest", CKM_SHA256_HMAC, kEngineDigest, Mechanism(CKM_SHA256_HMAC), 0,
       CKR_MECHANISM_INVALID},
      {"CMAC with a 32-byte key", CKM_AES_CMAC, kEngineSign, Mechanism(CKM_AES_CMAC), key,
       CKR_MECHANISM_INVALID},
  };
  for (const Case& c : cases) {
    CEngineDigest engine(&session, c.engineMechanism);
    EXPECT_EQ(engine.Init(c.operation, &c.mechanism, c.key), c.expected) << c.name;
  }

  // A busy engine stays busy.
  const CK_MECHANISM sha = Mechanism(CKM_SHA256);
  CEngineDigest busy(&session, CKM_SHA256);
  ASSERT_EQ(busy.Init(kEngineDigest, &sha, 0), CKR_OK);
  CBuffer part = Data(Text("ab"));
  ASSERT_EQ(busy.DigestUpdate(part), CKR_OK);
  EXPECT_EQ(busy.Init(kEngineDigest, &sha, 0), CKR_OPERATION_ACTIVE);
  CBuffer out = Room(32);
  ASSERT_EQ(busy.DigestFinal(out), CKR_OK);
  EXPECT_EQ(Bytes(out), Reference(CKM_SHA256, Text("ab")));
}

TEST(EngineDigest, CallsOutsideTheirOperationAreRefused) {
  TestSession session;
  const CK_OBJECT_HANDLE key = session.Add(SecretKey(CKK_GENERIC_SECRET, std::vector<u8>(20, 0x22)));
  CBuffer data = Data(Text("abc")), out = Room(64), mac = Room(32);

  CEngineDigest idle(&session, CKM_SHA256);
  EXPECT_EQ(idle.Digest(data, out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(idle.DigestUpdate(data), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(idle.DigestFinal(out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(idle.Sign(data, out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(idle.Verify(mac, data), CKR_OPERATION_NOT_INITIALIZED);

  const CK_MECHANISM hmac = Mechanism(CKM_SHA256_HMAC);
  CEngineDigest signer(&session, CKM_SHA256_HMAC);
  ASSERT_EQ(signer.Init(kEngineSign, &hmac, key), CKR_OK);
  EXPECT_EQ(signer.Digest(data, out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(signer.Verify(mac, data), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(signer.GetOperation(), kEngineSign);
  ASSERT_EQ(signer.Sign(data, mac), CKR_OK);
  // Finished: a second Sign has no operation.
  EXPECT_EQ(signer.Sign(data, mac), CKR_OPERATION_NOT_INITIALIZED);
}

TEST(EngineDigest, DigestKeyAddsTheKeyValue) {
  TestSession session;
  const std::vector<u8> value = Hex("000102030405060708090a0b0c0d0e0f");
  const CK_OBJECT_HANDLE key = session.Add(SecretKey(CKK_AES, value, false));
  const CK_OBJECT_HANDLE noValue = session.Add(enginetest::Without(SecretKey(CKK_AES, value), CKA_VALUE));
  const CK_MECHANISM mechanism = Mechanism(CKM_SHA_1);

  CEngineDigest engine(&session, CKM_SHA_1);
  ASSERT_EQ(engine.Init(kEngineDigest, &mechanism, 0), CKR_OK);
  CBuffer prefix = Data(Text("key:"));
  ASSERT_EQ(engine.DigestUpdate(prefix), CKR_OK);
  // Sensitive or not, the engine reads the value as the library does.
  ASSERT_EQ(engine.DigestKey(key), CKR_OK);
  CBuffer out = Room(20);
  ASSERT_EQ(engine.DigestFinal(out), CKR_OK);
  std::vector<u8> joined = Text("key:");
  joined.insert(joined.end(), value.begin(), value.end());
  EXPECT_EQ(Bytes(out), Reference(CKM_SHA_1, joined));

  // Keys whose value cannot be read are indigestible and end nothing.
  ASSERT_EQ(engine.Init(kEngineDigest, &mechanism, 0), CKR_OK);
  EXPECT_EQ(engine.DigestKey(noValue), CKR_KEY_INDIGESTIBLE);
  EXPECT_EQ(engine.DigestKey(0), CKR_KEY_INDIGESTIBLE);
  EXPECT_EQ(engine.DigestKey(0x7777), CKR_KEY_INDIGESTIBLE);
  session.failAttributeReads = CKR_GENERAL_ERROR;
  EXPECT_EQ(engine.DigestKey(key), CKR_KEY_INDIGESTIBLE);
  EXPECT_EQ(engine.GetOperation(), kEngineDigest);
  CEngineDigest noSession(nullptr, CKM_SHA_1);
  ASSERT_EQ(noSession.Init(kEngineDigest, &mechanism, 0), CKR_OK);
  EXPECT_EQ(noSession.DigestKey(key), CKR_KEY_INDIGESTIBLE);
}

// ---- saved operation state ----

CBuffer SavedState(u32 mechanismType, const std::vector<u8>& firstPart) {
  const CK_MECHANISM mechanism = Mechanism(mechanismType);
  CEngineDigest engine(nullptr, mechanismType);
  EXPECT_EQ(engine.Init(kEngineDigest, &mechanism, 0), CKR_OK);
  CBuffer part = Data(firstPart);
  EXPECT_EQ(engine.DigestUpdate(part), CKR_OK);
  CBuffer state = Room(511);
  EXPECT_EQ(engine.GetOperationState(state), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(state.GetLength(), 512u);
  state = Room(600);
  EXPECT_EQ(engine.GetOperationState(state), CKR_OK);
  EXPECT_EQ(state.GetLength(), 512u);
  return state;
}

TEST(EngineDigest, SavedStateResumesInAnotherEngine) {
  const std::vector<u8> first(100, 0x61), second = Text("the rest of the message");
  std::vector<u8> whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  for (u32 mechanism : {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
    SCOPED_TRACE(mechanism);
    const CBuffer state = SavedState(mechanism, first);
    CEngineDigest resumed(nullptr, mechanism);
    ASSERT_EQ(resumed.SetOperationState(state, 0, 0), CKR_OK);
    EXPECT_EQ(resumed.GetOperation(), kEngineDigest);
    CBuffer rest = Data(second), out = Room(64);
    ASSERT_EQ(resumed.DigestUpdate(rest), CKR_OK);
    ASSERT_EQ(resumed.DigestFinal(out), CKR_OK);
    EXPECT_EQ(Bytes(out), Reference(mechanism, whole));
  }
}

TEST(EngineDigest, SavedStateRefusals) {
  const CBuffer state = SavedState(CKM_SHA256, Text("abc"));
  auto withLength = [&](u32 length) {
    std::vector<u8> bytes = Bytes(state);
    bytes.resize(length, 0);
    return Data(bytes);
  };
  // The record as a caller could have changed it.
  auto patched = [&](auto change) {
    CSoftDigest record;
    std::memcpy(&record, state.GetData(), sizeof record);
    change(record);
    CBuffer b;
    b.SetData(&record, sizeof record);
    return b;
  };
  struct Case {
    const char* name;
    CBuffer state;
    CK_OBJECT_HANDLE encryptionKey, authenticationKey;
    CK_RV expected;
  } cases[] = {
      {"511 bytes", withLength(511), 0, 0, CKR_SAVED_STATE_INVALID},
      {"513 bytes", withLength(513), 0, 0, CKR_SAVED_STATE_INVALID},
      {"empty", Room(0), 0, 0, CKR_SAVED_STATE_INVALID},
      {"authentication key", withLength(512), 0, 5, CKR_KEY_NOT_NEEDED},
      {"encryption key", withLength(512), 5, 0, CKR_KEY_NOT_NEEDED},
      {"another digest", patched([](CSoftDigest& r) { r.mechanism = CKM_SHA_1; }), 0, 0,
       CKR_SAVED_STATE_INVALID},
      // Final copies as many bytes as the record says.
      {"output length", patched([](CSoftDigest& r) { r.outputLength = 4096; }), 0, 0,
       CKR_SAVED_STATE_INVALID},
  };
  for (Case& c : cases) {
    CEngineDigest engine(nullptr, CKM_SHA256);
    EXPECT_EQ(engine.SetOperationState(c.state, c.encryptionKey, c.authenticationKey), c.expected) << c.name;
    EXPECT_EQ(engine.GetOperation(), kEngineIdle) << c.name;
  }

  // A key address in the saved bytes is never followed.
  CBuffer forged = patched([](CSoftDigest& r) {
    r.key = reinterpret_cast<const u8*>(uintptr_t{0x10});
    r.keyLength = 64;
  });
  CEngineDigest engine(nullptr, CKM_SHA256);
  ASSERT_EQ(engine.SetOperationState(forged, 0, 0), CKR_OK);
  CBuffer out = Room(32);
  ASSERT_EQ(engine.DigestFinal(out), CKR_OK);
  EXPECT_EQ(Bytes(out), Hex(kDigests[3].abc));

  // MAC states carry no key, so they cannot be resumed.
  TestSession session;
  const CK_OBJECT_HANDLE key = session.Add(SecretKey(CKK_GENERIC_SECRET, std::vector<u8>(32, 1)));
  const CK_MECHANISM hmac = Mechanism(CKM_SHA256_HMAC);
  CEngineDigest signer(&session, CKM_SHA256_HMAC);
  ASSERT_EQ(signer.Init(kEngineSign, &hmac, key), CKR_OK);
  CBuffer macState = Room(512);
  ASSERT_EQ(signer.GetOperationState(macState), CKR_OK);
  CSoftDigest exported;
  std::memcpy(&exported, macState.GetData(), sizeof exported);
  EXPECT_EQ(exported.key, nullptr);
  CEngineDigest resumed(&session, CKM_SHA256_HMAC);
  EXPECT_EQ(resumed.SetOperationState(macState, 0, 0), CKR_SAVED_STATE_INVALID);
}

// ---- HMAC and CMAC ----

struct MacCase {
  u32 mechanism;
  u32 length;
  void (*reference)(const void*, u32, const u8*, u32, u8*);
};

constexpr MacCase kMacs[] = {
    {CKM_SHA_1_HMAC, 20, HmacSha1},    {CKM_SHA224_HMAC, 28, HmacSha224}, {CKM_SHA256_HMAC, 32, HmacSha256},
    {CKM_SHA384_HMAC, 48, HmacSha384}, {CKM_SHA512_HMAC, 64, HmacSha512},
};

TEST(EngineDigest, MacInPartsEqualsOneCallAndVerifies) {
  TestSession session;
  const std::vector<u8> keyValue = Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  const CK_OBJECT_HANDLE key = session.Add(SecretKey(CKK_GENERIC_SECRET, keyValue, false));
  const std::vector<u8> pieces[] = {Text("Hi "), Text(""), Text("There, in three parts")};
  std::vector<u8> joined;
  for (const auto& p : pieces) joined.insert(joined.end(), p.begin(), p.end());

  for (const MacCase& c : kMacs) {
    SCOPED_TRACE(c.mechanism);
    const CK_MECHANISM mechanism = Mechanism(c.mechanism);
    std::vector<u8> expected(c.length);
    c.reference(joined.data(), static_cast<u32>(joined.size()), keyValue.data(),
                static_cast<u32>(keyValue.size()), expected.data());

    CEngineDigest one(&session, c.mechanism);
    ASSERT_EQ(one.Init(kEngineSign, &mechanism, key), CKR_OK);
    CBuffer data = Data(joined), small = Room(c.length - 1);
    EXPECT_EQ(one.Sign(data, small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.GetLength(), c.length);
    EXPECT_EQ(one.GetOperation(), kEngineSign);
    CBuffer mac = Room(c.length + 10);
    ASSERT_EQ(one.Sign(data, mac), CKR_OK);
    EXPECT_EQ(Bytes(mac), expected);
    EXPECT_EQ(one.GetOperation(), kEngineIdle);

    CEngineDigest parts(&session, c.mechanism);
    ASSERT_EQ(parts.Init(kEngineSign, &mechanism, key), CKR_OK);
    for (const auto& p : pieces) {
      CBuffer b = Data(p);
      ASSERT_EQ(parts.SignUpdate(b), CKR_OK);
    }
    CBuffer partsMac = Room(c.length);
    ASSERT_EQ(parts.SignFinal(partsMac), CKR_OK);
    EXPECT_EQ(Bytes(partsMac), expected);

    // Verification: exact MAC, one byte short, one bit changed, in parts.
    std::vector<u8> shorter(expected.begin(), expected.end() - 1), changed = expected;
    changed[c.length / 2] ^= 0x01;
    const std::pair<std::vector<u8>, CK_RV> checks[] = {
        {expected, CKR_OK}, {shorter, CKR_SIGNATURE_INVALID}, {changed, CKR_SIGNATURE_INVALID}};
    for (const auto& [signature, result] : checks) {
      CEngineDigest verifier(&session, c.mechanism);
      ASSERT_EQ(verifier.Init(kEngineVerify, &mechanism, key), CKR_OK);
      CBuffer s = Data(signature), d = Data(joined);
      EXPECT_EQ(verifier.Verify(s, d), result);
      EXPECT_EQ(verifier.GetOperation(), kEngineIdle);
    }
    CEngineDigest verifier(&session, c.mechanism);
    ASSERT_EQ(verifier.Init(kEngineVerify, &mechanism, key), CKR_OK);
    for (const auto& p : pieces) {
      CBuffer b = Data(p);
      ASSERT_EQ(verifier.VerifyUpdate(b), CKR_OK);
    }
    CBuffer s = Data(expected);
    EXPECT_EQ(verifier.VerifyFinal(s), CKR_OK);
  }
}

TEST(EngineDigest, MacKeyChecks) {
  TestSession session;
  const std::vector<u8> value(16, 0x2B);
  const CK_OBJECT_HANDLE noSign = session.Add(With(SecretKey(CKK_AES, value), Bool(CKA_SIGN, false)));
  const CK_OBJECT_HANDLE emptyValue = session.Add(SecretKey(CKK_GENERIC_SECRET, {}));
  const CK_MECHANISM cmac = Mechanism(CKM_AES_CMAC);
  CEngineDigest engine(&session, CKM_AES_CMAC);
  EXPECT_EQ(engine.Init(kEngineSign, &cmac, noSign), CKR_KEY_FUNCTION_NOT_PERMITTED);
  CEngineDigest empty(&session, CKM_AES_CMAC);
  EXPECT_EQ(empty.Init(kEngineSign, &cmac, emptyValue), CKR_MECHANISM_PARAM_INVALID);
  // The key may verify although it must not sign.
  CEngineDigest verifier(&session, CKM_AES_CMAC);
  ASSERT_EQ(verifier.Init(kEngineVerify, &cmac, noSign), CKR_OK);
  u8 expected[16];
  ASSERT_TRUE(AesCmac("abc", 3, value.data(), 16, expected));
  CBuffer s = Data(std::vector<u8>(expected, expected + 16)), d = Data(Text("abc"));
  EXPECT_EQ(verifier.Verify(s, d), CKR_OK);
}

// ---- Wycheproof through the engine ----

const std::string kFolder = VEMOX_SOURCE_DIR "/tests/data/wycheproof/";

struct MacFile {
  const char* file;
  u32 mechanism;
  u32 length;
};

// One vector: C_SignInit and C_Sign, then C_VerifyInit and C_Verify of the
// file's tag. Returns the Init result of signing.
struct VectorResult {
  CK_RV init;
  std::vector<u8> mac;
  CK_RV verify;
};

VectorResult RunVector(u32 mechanismType, const std::vector<u8>& key, const std::vector<u8>& msg,
                       const std::vector<u8>& tag) {
  TestSession session;
  const CK_OBJECT_HANDLE handle = session.Add(SecretKey(CKK_GENERIC_SECRET, key, false));
  const CK_MECHANISM mechanism = Mechanism(mechanismType);
  VectorResult r{};
  CEngineDigest signer(&session, mechanismType);
  r.init = signer.Init(kEngineSign, &mechanism, handle);
  if (r.init != CKR_OK) return r;
  CBuffer data = Data(msg), mac = Room(kDigestMaxLength);
  EXPECT_EQ(signer.Sign(data, mac), CKR_OK);
  r.mac = Bytes(mac);
  CEngineDigest verifier(&session, mechanismType);
  EXPECT_EQ(verifier.Init(kEngineVerify, &mechanism, handle), CKR_OK);
  CBuffer signature = Data(tag), verifyData = Data(msg);
  r.verify = verifier.Verify(signature, verifyData);
  return r;
}

class EngineDigestWycheproof : public ::testing::TestWithParam<MacFile> {};

TEST_P(EngineDigestWycheproof, Vectors) {
  const MacFile& f = GetParam();
  const std::optional<json::Value> doc = json::LoadFile(kFolder + f.file);
  ASSERT_TRUE(doc.has_value()) << f.file;
  long long count = 0, valid = 0, truncated = 0, refusedKeys = 0;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    const u32 tagBytes = static_cast<u32>(group["tagSize"].Int() / 8);
    for (const json::Value& test : group["tests"].Items()) {
      ++count;
      const std::vector<u8> key = testbytes::StrictHex(test["key"].Str()),
                            msg = testbytes::StrictHex(test["msg"].Str()),
                            tag = testbytes::StrictHex(test["tag"].Str());
      const bool isValid = test["result"].Str() == "valid";
      const std::string where = std::string(f.file) + " tcId " + std::to_string(test["tcId"].Int());
      const VectorResult r = RunVector(f.mechanism, key, msg, tag);
      if (r.init != CKR_OK) {
        // AES-CMAC is offered with 16-byte keys only: the others, valid or
        // not, are refused when the operation starts.
        ASSERT_EQ(f.mechanism, CKM_AES_CMAC) << where;
        EXPECT_NE(key.size(), 16u) << where;
        EXPECT_EQ(r.init, key.empty() ? CKR_MECHANISM_PARAM_INVALID : CKR_MECHANISM_INVALID) << where;
        ++refusedKeys;
        continue;
      }
      ASSERT_EQ(r.mac.size(), f.length) << where;
      ASSERT_LE(tag.size(), r.mac.size()) << where;
      const bool matches = std::equal(tag.begin(), tag.end(), r.mac.begin());
      EXPECT_EQ(matches, isValid) << where << " " << test["comment"].Str();
      if (tagBytes == f.length) {
        EXPECT_EQ(r.verify, isValid ? CKR_OK : CKR_SIGNATURE_INVALID) << where;
      } else {
        // There are no truncated-MAC mechanisms: a short tag never verifies.
        EXPECT_EQ(r.verify, CKR_SIGNATURE_INVALID) << where;
        ++truncated;
      }
      valid += isValid;
    }
  }
  EXPECT_EQ(count, (*doc)["numberOfTests"].Int());
  EXPECT_GT(valid, 0);
  if (f.mechanism == CKM_AES_CMAC) {
    EXPECT_EQ(refusedKeys, 209);  // 192- and 256-bit groups and the odd key sizes
  } else {
    EXPECT_EQ(refusedKeys, 0);
    EXPECT_GT(truncated, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(, EngineDigestWycheproof,
                         ::testing::Values(MacFile{"hmac_sha1_test.json", CKM_SHA_1_HMAC, 20},
                                           MacFile{"hmac_sha256_test.json", CKM_SHA256_HMAC, 32},
                                           MacFile{"hmac_sha384_test.json", CKM_SHA384_HMAC, 48},
                                           MacFile{"hmac_sha512_test.json", CKM_SHA512_HMAC, 64},
                                           MacFile{"aes_cmac_test.json", CKM_AES_CMAC, 16}),
                         [](const ::testing::TestParamInfo<MacFile>& info) {
                           return info.param.mechanism == CKM_AES_CMAC
                                      ? std::string("AesCmac")
                                      : "HmacSha" + std::to_string(
                                                        info.param.length == 20 ? 1 : info.param.length * 8);
                         });

// ---- PBKDF2 ----

class EngineDigestPbkdf2 : public ::testing::Test {
 protected:
  std::vector<u8> password = Text("password"), salt = Text("saltSALTsaltSALT");
  CK_PKCS5_PBKD2_PARAMS Parameters() {
    return CK_PKCS5_PBKD2_PARAMS{CKZ_SALT_SPECIFIED,
                                 salt.data(),
                                 static_cast<u32>(salt.size()),
                                 1000,
                                 CKP_PKCS5_PBKD2_HMAC_SHA1,
                                 nullptr,
                                 0,
                                 password.data(),
                                 static_cast<u32>(password.size())};
  }
  std::vector<u8> Expected(u32 iterations) {
    std::vector<u8> out(20);
    EXPECT_TRUE(Pbkdf2HmacSha1(password.data(), static_cast<u32>(password.size()), salt.data(),
                               static_cast<u32>(salt.size()), iterations, out.data(), 20));
    return out;
  }
  TestSession session;
};

TEST_F(EngineDigestPbkdf2, DigestAnswersTheFirstBlock) {
  CK_PKCS5_PBKD2_PARAMS parameters = Parameters();
  const CK_MECHANISM mechanism = Mechanism(CKM_PKCS5_PBKD2, &parameters, sizeof parameters);
  CEngineDigestParam engine(&session, CKM_PKCS5_PBKD2);
  ASSERT_EQ(engine.Init(kEngineDigest, &mechanism, 0), CKR_OK);
  // The engine keeps its own copies: the caller's buffers may change now.
  std::vector<u8> expected = Expected(1000);
  password.assign(password.size(), 0);
  salt.assign(salt.size(), 0);
  CBuffer data = Data(Text("ignored")), out = Room(19);
  EXPECT_EQ(engine.Digest(data, out), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.GetLength(), 20u);
  EXPECT_EQ(engine.GetOperation(), kEngineDigest);
  out = Room(32);
  ASSERT_EQ(engine.Digest(data, out), CKR_OK);
  EXPECT_EQ(Bytes(out), expected);
  EXPECT_EQ(engine.GetOperation(), kEngineIdle);

  // RFC 6070, two iterations.
  password = Text("password");
  salt = Text("salt");
  parameters = Parameters();
  parameters.iterations = 2;
  const CK_MECHANISM rfc = Mechanism(CKM_PKCS5_PBKD2, &parameters, sizeof parameters);
  CEngineDigestParam known(&session, CKM_PKCS5_PBKD2);
  ASSERT_EQ(known.Init(kEngineDigest, &rfc, 0), CKR_OK);
  CBuffer result = Room(20);
  ASSERT_EQ(known.Digest(data, result), CKR_OK);
  EXPECT_EQ(Bytes(result), Hex("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"));

  CBuffer part = Data(Text("x"));
  EXPECT_EQ(known.DigestUpdate(part), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(known.DigestKey(1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(known.DigestFinal(result), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(known.Digest(data, result), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(EngineDigestPbkdf2, InitRefusals) {
  const CK_OBJECT_HANDLE key = session.Add(SecretKey(CKK_GENERIC_SECRET, std::vector<u8>(16, 3)));
  std::vector<u8> longSalt(125, 0x5A);
  struct Case {
    const char* name;
    void (*change)(CK_PKCS5_PBKD2_PARAMS&, std::vector<u8>&);
    u32 length;
    u32 operation;
    bool withKey;
    CK_RV expected;
  } cases[] = {
      {"47 bytes", nullptr, 47, kEngineDigest, false, CKR_MECHANISM_PARAM_INVALID},
      {"no parameter", nullptr, 0, kEngineDigest, false, CKR_MECHANISM_PARAM_INVALID},
      {"prf 2", [](CK_PKCS5_PBKD2_PARAMS& p, std::vector<u8>&) { p.prf = 2; }, 48, kEngineDigest, false,
       CKR_MECHANISM_PARAM_INVALID},
      {"salt source 2", [](CK_PKCS5_PBKD2_PARAMS& p, std::vector<u8>&) { p.saltSource = 2; }, 48,
       kEngineDigest, false, CKR_MECHANISM_PARAM_INVALID},
      {"key", nullptr, 48, kEngineDigest, true, CKR_MECHANISM_PARAM_INVALID},
      {"sign", nullptr, 48, kEngineSign, true, CKR_MECHANISM_INVALID},
      {"null password of 8 bytes", [](CK_PKCS5_PBKD2_PARAMS& p, std::vector<u8>&) { p.pPassword = nullptr; },
       48, kEngineDigest, false, CKR_MECHANISM_PARAM_INVALID},
      {"null salt of 16 bytes",
       [](CK_PKCS5_PBKD2_PARAMS& p, std::vector<u8>&) { p.pSaltSourceData = nullptr; }, 48, kEngineDigest,
       false, CKR_MECHANISM_PARAM_INVALID},
      // The derivation holds at most 124 salt bytes.
      {"125-byte salt",
       [](CK_PKCS5_PBKD2_PARAMS& p, std::vector<u8>& s) {
         p.pSaltSourceData = s.data();
         p.ulSaltSourceDataLen = static_cast<u32>(s.size());
       },
       48, kEngineDigest, false, CKR_MECHANISM_PARAM_INVALID},
  };
  for (const Case& c : cases) {
    CK_PKCS5_PBKD2_PARAMS parameters = Parameters();
    if (c.change) c.change(parameters, longSalt);
    const CK_MECHANISM mechanism = Mechanism(CKM_PKCS5_PBKD2, c.length ? &parameters : nullptr, c.length);
    CEngineDigestParam engine(&session, CKM_PKCS5_PBKD2);
    EXPECT_EQ(engine.Init(c.operation, &mechanism, c.withKey ? key : 0), c.expected) << c.name;
  }
}

// Key generation: the key the template asks for, under the HMAC the
// parameters name, readable unless the template says otherwise.
TEST_F(EngineDigestPbkdf2, GeneratesTheKeyOfTheTemplate) {
  struct Case {
    u32 prf;
    u32 digest;
    u32 keyType;
    u32 length;  // 0: no CKA_VALUE_LEN
    u32 expected;
  };
  const Case cases[] = {
      {CKP_PKCS5_PBKD2_HMAC_SHA1, CKM_SHA_1, CKK_AES, 16, 16},
      {CKP_PKCS5_PBKD2_HMAC_SHA224, CKM_SHA224, CKK_AES, 24, 24},
      {CKP_PKCS5_PBKD2_HMAC_SHA256, CKM_SHA256, CKK_AES, 32, 32},
      {CKP_PKCS5_PBKD2_HMAC_SHA384, CKM_SHA384, CKK_DES3, 0, 24},
      {CKP_PKCS5_PBKD2_HMAC_SHA512, CKM_SHA512, CKK_GENERIC_SECRET, 100, 100},
  };
  // A salt longer than the digest's form takes.
  salt.assign(150, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    CK_PKCS5_PBKD2_PARAMS parameters = Parameters();
    parameters.prf = c.prf;
    const CK_MECHANISM mechanism = Mechanism(CKM_PKCS5_PBKD2, &parameters, sizeof parameters);
    CEngineDigestParam engine(&session, CKM_PKCS5_PBKD2);
    ASSERT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_OK);
    std::vector<Attr> attributes = {Ulong(CKA_KEY_TYPE, c.keyType), Bool(CKA_TOKEN, false)};
    if (c.length) attributes.push_back(Ulong(CKA_VALUE_LEN, c.length));
    auto set = MakeSet(attributes);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(engine.GenerateKey(*set, &key), CKR_OK);
    CAttributes* made = session.Object(key);
    ASSERT_NE(made, nullptr);
    std::vector<u8> expected(c.expected);
    ASSERT_TRUE(Pbkdf2Hmac(c.digest, password.data(), static_cast<u32>(password.size()), salt.data(),
                           static_cast<u32>(salt.size()), 1000, expected.data(), c.expected));
    const void* value = nullptr;
    u32 valueLength = 0;
    ASSERT_EQ(made->GetValueRef(CKA_VALUE, &value, &valueLength), CKR_OK);
    EXPECT_EQ(std::vector<u8>(static_cast<const u8*>(value), static_cast<const u8*>(value) + valueLength),
              expected);
    EXPECT_TRUE(made->EqualsUlong(CKA_CLASS, CKO_SECRET_KEY));
    EXPECT_TRUE(made->EqualsUlong(CKA_KEY_GEN_MECHANISM, CKM_PKCS5_PBKD2));
    EXPECT_TRUE(made->EqualsBool(CKA_SENSITIVE, false));
    EXPECT_TRUE(made->EqualsBool(CKA_EXTRACTABLE, true));
    EXPECT_EQ(engine.GetOperation(), kEngineIdle);
  }
  // What the template says of sensitivity holds.
  CK_PKCS5_PBKD2_PARAMS parameters = Parameters();
  const CK_MECHANISM mechanism = Mechanism(CKM_PKCS5_PBKD2, &parameters, sizeof parameters);
  CEngineDigestParam engine(&session, CKM_PKCS5_PBKD2);
  ASSERT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_OK);
  auto set = MakeSet({Ulong(CKA_KEY_TYPE, CKK_AES), Ulong(CKA_VALUE_LEN, 16), Bool(CKA_SENSITIVE, true)});
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(engine.GenerateKey(*set, &key), CKR_OK);
  EXPECT_TRUE(session.Object(key)->EqualsBool(CKA_SENSITIVE, true));
}

TEST_F(EngineDigestPbkdf2, GenerationRefusals) {
  struct Case {
    const char* name;
    std::vector<Attr> attributes;
    CK_RV expected;
  };
  const Case cases[] = {
      {"AES of 17 bytes",
       {Ulong(CKA_KEY_TYPE, CKK_AES), Ulong(CKA_VALUE_LEN, 17)},
       CKR_TEMPLATE_INCONSISTENT},
      {"AES without a length", {Ulong(CKA_KEY_TYPE, CKK_AES)}, CKR_TEMPLATE_INCONSISTENT},
      {"triple DES of 16 bytes",
       {Ulong(CKA_KEY_TYPE, CKK_DES3), Ulong(CKA_VALUE_LEN, 16)},
       CKR_TEMPLATE_INCONSISTENT},
      {"RSA", {Ulong(CKA_KEY_TYPE, CKK_RSA), Ulong(CKA_VALUE_LEN, 16)}, CKR_TEMPLATE_INCONSISTENT},
      {"a public key",
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_VALUE_LEN, 16)},
       CKR_TEMPLATE_INCONSISTENT},
      {"a generic secret of nothing", {Ulong(CKA_VALUE_LEN, 0)}, CKR_TEMPLATE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    CK_PKCS5_PBKD2_PARAMS parameters = Parameters();
    const CK_MECHANISM mechanism = Mechanism(CKM_PKCS5_PBKD2, &parameters, sizeof parameters);
    CEngineDigestParam engine(&session, CKM_PKCS5_PBKD2);
    ASSERT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_OK) << c.name;
    auto set = MakeSet(c.attributes);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(engine.GenerateKey(*set, &key), c.expected) << c.name;
    EXPECT_EQ(key, 0u) << c.name;
  }
  EXPECT_TRUE(session.created.empty());
  // An HMAC the library does not have; a count that would run for minutes.
  for (u32 field : {0u, 1u}) {
    CK_PKCS5_PBKD2_PARAMS parameters = Parameters();
    if (field == 0) parameters.prf = 2;
    if (field == 1) parameters.iterations = 20000000;
    const CK_MECHANISM mechanism = Mechanism(CKM_PKCS5_PBKD2, &parameters, sizeof parameters);
    CEngineDigestParam engine(&session, CKM_PKCS5_PBKD2);
    EXPECT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_MECHANISM_PARAM_INVALID) << field;
  }
  CEngineDigestParam engine(&session, CKM_PKCS5_PBKD2);
  auto set = MakeSet({Ulong(CKA_VALUE_LEN, 16)});
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(engine.GenerateKey(*set, &key), CKR_OPERATION_NOT_INITIALIZED);
}

// ---- the plain functions ----

TEST(EngineDigest, PlainFunctionsPassThrough) {
  const struct {
    u32 mechanism;
    u32 size;
  } sizes[] = {{CKM_MD5, 16},        {CKM_SHA_1, 20},  {CKM_SHA224, 28},   {CKM_SHA256, 32},
               {CKM_SHA384, 48},     {CKM_SHA512, 64}, {CKM_AES_CMAC, 16}, {CKM_SHA256_HMAC, 32},
               {CKM_PKCS5_PBKD2, 0}, {0x222, 0}};
  for (const auto& s : sizes) EXPECT_EQ(EngineDigestSize(s.mechanism), s.size) << s.mechanism;

  CSoftDigest context;
  ASSERT_EQ(EngineDigestInit(&context, CKM_SHA384, nullptr, 0), CKR_OK);
  ASSERT_EQ(EngineDigestUpdate(&context, "ab", 2), CKR_OK);
  ASSERT_EQ(EngineDigestUpdate(&context, "c", 1), CKR_OK);
  u8 out[64];
  u32 length = 47;
  EXPECT_EQ(EngineDigestFinal(&context, out, &length), CKR_BUFFER_TOO_SMALL);
  length = sizeof out;
  ASSERT_EQ(EngineDigestFinal(&context, out, &length), CKR_OK);
  EXPECT_EQ(std::vector<u8>(out, out + length), Hex(kDigests[4].abc));

  EXPECT_EQ(EngineDigestInit(&context, 0x222, nullptr, 0), CKR_MECHANISM_INVALID);
  EXPECT_NE(EngineDigestUpdate(nullptr, "a", 1), CKR_OK);
  EXPECT_NE(EngineDigestFinal(nullptr, out, &length), CKR_OK);
}

}  // namespace

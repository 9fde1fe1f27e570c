/*
 * Tests the RSA key-pair engine: its template checks, the choice between external, platform and
 * built-in generators, the two objects it creates, and the search for an existing pair. A test
 * writes an engine mode into the configuration, registers HostGenerator if an outside source is
 * wanted, and runs the engine through Generate. HostGenerator answers as the shared variable
 * external tells it and records the request there, so a test sets the answer first and reads the
 * record afterwards. ExpectPair then reloads the stored private key and holds the public object
 * against it. Pair search and generator naming have their own fixtures at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "crypto/EngineKeyGenRsa.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/KeyGenBackendName.h"
#include "crypto/Rsa.h"
#include "crypto/RsaKeyAttributes.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/LoadOpenSSL.h"

namespace {

using namespace enginetest;
using ByteList = std::vector<u8>;

// Big-endian exponent 65537: 1 * 65536 + 0 * 256 + 1.
const ByteList kF4 = {0x01, 0x00, 0x01};

// What the host program's generator saw and how it is to answer.
struct ExternalState {
  // Counts failed requests too, so a test can tell "never asked" (0) from "asked until the
  // attempts ran out" (5).
  u32 calls = 0;
  // The request block as received: the modulus size in bits as four little-endian bytes, then the
  // public exponent.
  ByteList parameter;
  u32 seedLength = 0;
  // The output room offered on entry, saved before the generator overwrites the length with what
  // it delivered.
  u32 room = 0;
  // kGarbage and kShort both report success, with useless bytes or with a sound key of half the
  // size, so the engine has to notice by checking the result. kFail is the one answer that returns
  // an error code.
  enum Answer { kGood, kGarbage, kShort, kFail } answer = kGood;
};
// Global because HostGenerator is a plain function without a context argument. SetUp resets it; a
// test that loops over answers has to reset it for each case, or the call counts add up.
ExternalState external;

// Writes a key component right-aligned into a field of fixed size, with zeros in front. A 63-byte
// prime in a 64-byte field gives out[0] = 0 and the value from out[1] on. A component longer than
// the field leaves it all zero.
void CopyRight(const RsaKey& key, u32 component, u8* out, u32 size) {
  std::memset(out, 0, size);
  const u32 length = key.lengths[component];
  if (length <= size) std::memcpy(out + size - length, key.values[component], length);
}

// Stands in for a generator of the host program. It makes a real RSA key from the request and
// delivers just the two primes, each in half of the output: for 1024 bits, 64 bytes of the first
// and 64 of the second, 128 in all.
CK_RV HostGenerator(CK_MECHANISM_TYPE, const u8* parameter, u32 parameterLength, const u8*, u32 seedLength,
                    u8* output, u32* outputLength) {
  // Recorded before any early return, so refused and garbage answers are counted as well.
  ++external.calls;
  external.parameter.assign(parameter, parameter + parameterLength);
  external.seedLength = seedLength;
  external.room = *outputLength;
  if (external.answer == ExternalState::kFail) return CKR_FUNCTION_FAILED;
  if (external.answer == ExternalState::kGarbage) {
    // The length stays untouched, so the whole room counts as delivered. For 1024 bits each half
    // then reads as 2^512 - 1, which is divisible by 3 and so no prime.
    std::memset(output, 0xFF, *outputLength);
    return CKR_OK;
  }
  u32 bits = 0;
  std::memcpy(&bits, parameter, 4);  // little-endian host
  // A request for 1024 bits is served with a valid 512-bit key: two primes of 32 bytes, 64 bytes
  // delivered into a room of 128.
  if (external.answer == ExternalState::kShort) bits /= 2;
  RsaKey key;
  RsaKeyInit(&key);
  if (RsaGenerateKey(bits, parameter + 4, parameterLength - 4, &key) != CKR_OK) return CKR_FUNCTION_FAILED;
  // Bytes per prime: half the modulus bits, divided by 8. 1024 / 16 = 64.
  const u32 half = bits / 16;
  CopyRight(key, kRsaPrime1, output, half);
  CopyRight(key, kRsaPrime2, output + half, half);
  *outputLength = 2 * half;
  RsaKeyFree(&key);
  return CKR_OK;
}

// A session whose second object creation fails.
class SecondCreateFails : public TestSession {
 public:
  CK_RV CreateObject(CAttributes& attributes, CK_OBJECT_HANDLE* handle) override {
    // The engine creates the private object first, so the second call is the one for the public
    // object. It fails without reaching the base class, so nothing is recorded for it.
    if (++calls_ == 2) return CKR_DEVICE_MEMORY;
    return TestSession::CreateObject(attributes, handle);
  }

 private:
  u32 calls_ = 0;
};

// Gives each test its own configuration root and fresh process-wide PKCS#11 helper state. The
// state is released before and after a test, so neither mode nor registered generators pass from
// one test to the next.
class EngineKeyGenRsaTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    HelperPkcs11ReleaseProcessState();
    external = ExternalState{};
  }
  void TearDown() override {
    HelperPkcs11ReleaseProcessState();
    ConfigTestRoot::TearDown();
  }
  // Writes the mode, then releases the helper's process state so that the new value is read. Tests
  // register external generators after this call, not before it. A failed assertion in here ends
  // just this helper, not the calling test.
  void SetMode(u32 mode) {
    Write(MainPath(), "[PKCS11]\nEngineMode=" + std::to_string(mode) + "\n");
    HelperPkcs11ReleaseProcessState();
    // A configured mode of 0 is reported as 0xFFFFFFFF, that is, with every generator bit set.
    ASSERT_EQ(HelperPkcs11GetEngineMode(), mode ? mode : 0xFFFFFFFF);
  }
  // Leaves out CKA_CLASS and CKA_KEY_TYPE, so the engine has to supply them; ExpectPair checks the
  // classes. CKA_VERIFY is there to show that a caller's attribute reaches the public object.
  static std::vector<Attr> PublicTemplate(u32 bits, ByteList exponent = kF4) {
    return {Ulong(CKA_MODULUS_BITS, bits), Bytes(CKA_PUBLIC_EXPONENT, std::move(exponent)),
            Bool(CKA_VERIFY, true)};
  }
  // Generates with the templates; the private and public object handles.
  CK_RV Generate(CSession* session, const std::vector<Attr>& publicList, const std::vector<Attr>& privateList,
                 CK_OBJECT_HANDLE* publicKey = nullptr, CK_OBJECT_HANDLE* privateKey = nullptr) {
    CEngineKeyGenRsa engine(session);
    CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN);
    // An error from Init returns before the handle arguments are written, so they keep the
    // caller's values.
    CK_RV rv = engine.Init(kEngineGenerate, &mechanism, 0);
    if (rv != CKR_OK) return rv;
    auto publicSet = MakeSet(publicList);
    auto privateSet = MakeSet(privateList);
    // The engine works on zeroed locals, and these are copied out even when generation fails. A
    // caller's preset of 9 therefore becomes whatever the engine left here.
    CK_OBJECT_HANDLE publicHandle = 0;
    CK_OBJECT_HANDLE privateHandle = 0;
    rv = engine.GenerateKeyPair(*publicSet, *privateSet, &publicHandle, &privateHandle);
    if (publicKey) *publicKey = publicHandle;
    if (privateKey) *privateKey = privateHandle;
    return rv;
  }
  static std::string Name(const CAttributes& object) {
    const void* value = object.GetValuePointer(CKA_GENERATOR_NAME);
    return value ? std::string(static_cast<const char*>(value), object.GetValueLength(CKA_GENERATOR_NAME))
                 : "<none>";
  }
  // The private object is a working key of the size, and the public one
  // holds its modulus and exponent.
  static void ExpectPair(TestSession& session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                         u32 bits) {
    CAttributes* privateObject = session.Object(privateKey);
    CAttributes* publicObject = session.Object(publicKey);
    ASSERT_NE(privateObject, nullptr);
    ASSERT_NE(publicObject, nullptr);
    RsaKey key;
    RsaKeyInit(&key);
    // The private object is the reference: the key is rebuilt from its stored attributes, tested
    // for consistency, and the public object is then compared with it.
    ASSERT_EQ(RsaKeyLoadPrivate(true, *privateObject, &key), CKR_OK);
    EXPECT_EQ(RsaKeyTest(&key), CKR_OK);
    // Lengths count whole bytes, so this fits sizes divisible by 8: 128 bytes for 1024 bits. The
    // next check wants the top bit set, since a modulus of 128 bytes that starts with 0x7F would
    // have 1023 bits.
    EXPECT_EQ(key.lengths[kRsaModulus] * 8, bits);
    EXPECT_GE(key.values[kRsaModulus][0], 0x80);
    EXPECT_TRUE(publicObject->EqualsValue(CKA_MODULUS, key.values[kRsaModulus], key.lengths[kRsaModulus]));
    // Private components must not leak into the public object.
    EXPECT_FALSE(publicObject->Has(CKA_PRIVATE_EXPONENT));
    EXPECT_FALSE(publicObject->Has(CKA_PRIME_1));
    EXPECT_TRUE(publicObject->EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY));
    EXPECT_TRUE(privateObject->EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY));
    EXPECT_TRUE(publicObject->EqualsBool(CKA_LOCAL, true));
    EXPECT_TRUE(privateObject->EqualsBool(CKA_LOCAL, true));
    EXPECT_TRUE(publicObject->EqualsBool(CKA_VERIFY, true));
    // Both objects carry the same generator name, so the tests need to check the name on one of
    // them only.
    EXPECT_EQ(Name(*publicObject), Name(*privateObject));
    RsaKeyFree(&key);
  }
};

TEST_F(EngineKeyGenRsaTest, InitTakesOnlyKeyGenerationWithoutParameters) {
  CEngineKeyGenRsa engine(nullptr);
  CK_MECHANISM_INFO info{};
  engine.GetMechanismInfo(&info);
  EXPECT_EQ(info.ulMinKeySize, 512u);
  EXPECT_EQ(info.ulMaxKeySize, 4096u);
  EXPECT_EQ(info.flags, CKF_GENERATE_KEY_PAIR);
  CK_MECHANISM plain = Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN);
  // A fresh engine takes each refused Init, so that no refusal can influence the accepted one at
  // the end. No session is needed up to this point.
  EXPECT_EQ(CEngineKeyGenRsa(nullptr).Init(kEngineSign, &plain, 0), CKR_MECHANISM_INVALID);
  u8 parameter[4] = {};
  CK_MECHANISM withParameter = Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, parameter, sizeof parameter);
  EXPECT_EQ(CEngineKeyGenRsa(nullptr).Init(kEngineGenerate, &withParameter, 0), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(engine.Init(kEngineGenerate, &plain, 0), CKR_OK);
}

TEST_F(EngineKeyGenRsaTest, BadTemplatesAreRefusedBeforeAnyGeneration) {
  // External generator only. The exponent cases below end with CKR_FUNCTION_FAILED, the same code
  // that used-up attempts give, so the zero call count at the end is what proves that the refusal
  // came first.
  SetMode(0x01);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "host", HostGenerator), CKR_OK);
  // The sizes 511 and 4097 lie one outside the range 512 to 4096. The exponent 00 01 is refused
  // for its value 1 despite the leading zero, and the nine bytes of 01 form an odd number, so
  // there it is not evenness that causes the refusal.
  struct Case {
    const char* name;
    std::vector<Attr> publicList;
    std::vector<Attr> privateList;
    CK_RV expected;
  } cases[] = {
      {"511 bits", PublicTemplate(511), {}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"4097 bits", PublicTemplate(4097), {}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"bits of the wrong size",
       With(PublicTemplate(1024), Bytes(CKA_MODULUS_BITS, {4})),
       {},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"no exponent", Without(PublicTemplate(1024), CKA_PUBLIC_EXPONENT), {}, CKR_TEMPLATE_INCOMPLETE},
      {"no size", Without(PublicTemplate(1024), CKA_MODULUS_BITS), {}, CKR_TEMPLATE_INCOMPLETE},
      {"public class private",
       With(PublicTemplate(1024), Ulong(CKA_CLASS, CKO_PRIVATE_KEY)),
       {},
       CKR_TEMPLATE_INCONSISTENT},
      {"private class public",
       PublicTemplate(1024),
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY)},
       CKR_TEMPLATE_INCONSISTENT},
      {"public type EC",
       With(PublicTemplate(1024), Ulong(CKA_KEY_TYPE, CKK_EC)),
       {},
       CKR_TEMPLATE_INCONSISTENT},
      {"private type EC", PublicTemplate(1024), {Ulong(CKA_KEY_TYPE, CKK_EC)}, CKR_TEMPLATE_INCONSISTENT},
      {"even exponent", PublicTemplate(1024, {0x01, 0x00, 0x00}), {}, CKR_FUNCTION_FAILED},
      {"exponent 1", PublicTemplate(1024, {0x00, 0x01}), {}, CKR_FUNCTION_FAILED},
      {"empty exponent", PublicTemplate(1024, {}), {}, CKR_FUNCTION_FAILED},
      {"exponent of 9 bytes", PublicTemplate(1024, ByteList(9, 0x01)), {}, CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    TestSession session;
    EXPECT_EQ(Generate(&session, c.publicList, c.privateList), c.expected) << c.name;
    EXPECT_TRUE(session.created.empty()) << c.name;
  }
  EXPECT_EQ(external.calls, 0u);
}

TEST_F(EngineKeyGenRsaTest, BuiltInGeneratorMakesBothObjectsWithoutName) {
  // Built-in generator only; the host's generator is registered all the same, to show that the
  // mode keeps it out.
  SetMode(0x80);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "host", HostGenerator), CKR_OK);
  TestSession session;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  ASSERT_EQ(Generate(&session, PublicTemplate(1024),
                     {Bool(CKA_SENSITIVE, true), Bool(CKA_EXTRACTABLE, false), Bool(CKA_SIGN, true)},
                     &publicKey, &privateKey),
            CKR_OK);
  EXPECT_EQ(external.calls, 0u);
  // Fixes the order of creation, private before public. SecondCreateFails depends on it.
  EXPECT_EQ(session.created, (std::vector<CK_OBJECT_HANDLE>{privateKey, publicKey}));
  ExpectPair(session, publicKey, privateKey, 1024);
  CAttributes* privateObject = session.Object(privateKey);
  EXPECT_EQ(Name(*privateObject), "");
  // The template did not ask for these two. The engine derives them: sensitive from the start
  // gives CKA_ALWAYS_SENSITIVE, not extractable from the start gives CKA_NEVER_EXTRACTABLE.
  EXPECT_TRUE(privateObject->EqualsBool(CKA_ALWAYS_SENSITIVE, true));
  EXPECT_TRUE(privateObject->EqualsBool(CKA_NEVER_EXTRACTABLE, true));
  EXPECT_TRUE(privateObject->EqualsBool(CKA_SIGN, true));

  // Without the flags the private key was never protected.
  ASSERT_EQ(Generate(&session, PublicTemplate(512), {}, &publicKey, &privateKey), CKR_OK);
  EXPECT_TRUE(session.Object(privateKey)->EqualsBool(CKA_ALWAYS_SENSITIVE, false));
  EXPECT_TRUE(session.Object(privateKey)->EqualsBool(CKA_NEVER_EXTRACTABLE, false));
}

// Without a CKA_ID in either template a pair is named by the SHA-1 of its
// modulus, so a second pair does not meet the first's empty identifier; a
// given identifier stays.
TEST_F(EngineKeyGenRsaTest, APairWithoutIdIsNamedByItsModulus) {
  SetMode(0x80);
  TestSession session;
  std::vector<std::vector<u8>> ids;
  // Both pairs go into one session, where two equal identifiers would collide.
  for (int i = 0; i < 2; ++i) {
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(Generate(&session, PublicTemplate(512), {}, &publicKey, &privateKey), CKR_OK);
    const CAttributes* pub = session.Object(publicKey);
    const CAttributes* priv = session.Object(privateKey);
    ASSERT_NE(pub, nullptr);
    ASSERT_NE(priv, nullptr);
    const u8* modulus = static_cast<const u8*>(pub->GetValuePointer(CKA_MODULUS));
    ASSERT_NE(modulus, nullptr);
    // The expected identifier is computed here from the stored modulus, independently of the
    // engine.
    Sha1State state;
    u8 digest[kSha1Length];
    Sha1Init(&state);
    Sha1Update(&state, modulus, pub->GetValueLength(CKA_MODULUS));
    Sha1Final(&state, digest);
    EXPECT_TRUE(pub->EqualsValue(CKA_ID, digest, sizeof digest));
    EXPECT_TRUE(priv->EqualsValue(CKA_ID, digest, sizeof digest));
    ids.emplace_back(digest, digest + sizeof digest);
  }
  EXPECT_NE(ids[0], ids[1]);
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  // The identifier is given in the private template alone. That is enough to switch the naming off
  // for both objects, and it is not copied to the public one.
  ASSERT_EQ(Generate(&session, PublicTemplate(512), {Bytes(CKA_ID, {0x42})}, &publicKey, &privateKey), CKR_OK);
  EXPECT_TRUE(session.Object(privateKey)->EqualsValue(CKA_ID, "\x42", 1));
  EXPECT_FALSE(session.Object(publicKey)->Has(CKA_ID)) << "an identifier the caller gave is left as given";
}

TEST_F(EngineKeyGenRsaTest, ExternalGeneratorGetsItsBlockAndNamesTheKeys) {
  SetMode(0x01);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "Host primes 1.0", HostGenerator), CKR_OK);
  TestSession session;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  // The exponent has a leading zero byte, which must not reach the generator.
  ASSERT_EQ(Generate(&session, PublicTemplate(1024, {0x00, 0x01, 0x00, 0x01}), {}, &publicKey, &privateKey),
            CKR_OK);
  EXPECT_EQ(external.calls, 1u);
  // 1024 is 0x0400, so 00 04 00 00 in little-endian order, followed by the exponent cut to 01 00
  // 01.
  EXPECT_EQ(external.parameter, (ByteList{0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(external.seedLength, 256u);
  // Room for two primes of 64 bytes.
  EXPECT_EQ(external.room, 128u);
  ExpectPair(session, publicKey, privateKey, 1024);
  EXPECT_EQ(Name(*session.Object(publicKey)), "Host primes 1.0");
}

// An external generator gets five attempts per pair. Then mode 0x01 gives up, while 0x81 (0x80 +
// 0x01) goes on to the built-in generator, and the pair carries its empty name instead of "host".
TEST_F(EngineKeyGenRsaTest, APairThatFailsUsesUpTheAttemptsThenTheBuiltInGeneratorDecides) {
  struct Case {
    const char* name;
    u32 mode;
    ExternalState::Answer answer;
    u32 calls;
    CK_RV expected;
  } cases[] = {
      {"garbage, external only", 0x01, ExternalState::kGarbage, 5, CKR_FUNCTION_FAILED},
      {"failure, external only", 0x01, ExternalState::kFail, 5, CKR_FUNCTION_FAILED},
      {"key of half the size, external only", 0x01, ExternalState::kShort, 5, CKR_FUNCTION_FAILED},
      {"garbage, then built-in", 0x81, ExternalState::kGarbage, 5, CKR_OK},
  };
  for (const Case& c : cases) {
    SetMode(c.mode);
    // The reset has to come before the answer is set, since it also puts the answer back to kGood.
    external = ExternalState{};
    external.answer = c.answer;
    ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "host", HostGenerator), CKR_OK);
    TestSession session;
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    EXPECT_EQ(Generate(&session, PublicTemplate(1024), {}, &publicKey, &privateKey), c.expected) << c.name;
    EXPECT_EQ(external.calls, c.calls) << c.name;
    if (c.expected == CKR_OK) {
      ExpectPair(session, publicKey, privateKey, 1024);
      EXPECT_EQ(Name(*session.Object(privateKey)), "") << c.name;
    } else {
      EXPECT_TRUE(session.created.empty()) << c.name;
    }
  }
}

// Mode 0x8D is 0x80 + 0x08 + 0x04 + 0x01: three sources that deliver nothing here, then the
// built-in one. The 64-character name is accepted at registration, but the generator is passed
// over when a key is made.
TEST_F(EngineKeyGenRsaTest, GeneratorsThisPlatformLacksDeliverNothing) {
  struct Case {
    u32 mode;
    ByteList exponent;
    CK_RV expected;
  } cases[] = {
      {0x04, kF4, CKR_FUNCTION_FAILED},  // CNG
      {0x08, kF4, CKR_FUNCTION_FAILED},  // CryptoAPI
      {0x01, kF4, CKR_FUNCTION_FAILED},  // a generator whose name is too long is never called
      {0x8D, {0x03}, CKR_OK},            // all of them pass the work on to the built-in one
  };
  for (const Case& c : cases) {
    SetMode(c.mode);
    ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, std::string(64, 'n').c_str(), HostGenerator), CKR_OK);
    TestSession session;
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    EXPECT_EQ(Generate(&session, PublicTemplate(512, c.exponent), {}, &publicKey, &privateKey), c.expected)
        << c.mode;
    if (c.expected == CKR_OK) {
      // One byte is compared because the only case expected to succeed uses the one-byte exponent
      // 3.
      EXPECT_TRUE(session.Object(publicKey)->EqualsValue(CKA_PUBLIC_EXPONENT, c.exponent.data(), 1));
      EXPECT_EQ(Name(*session.Object(privateKey)), "");
    }
  }
  EXPECT_EQ(external.calls, 0u);
}

TEST_F(EngineKeyGenRsaTest, WithoutSessionOnlyThePrivateTemplateIsFilled) {
  SetMode(0x80);
  // Without a session there is nowhere to create objects, so the new key is written into the
  // caller's private attribute set, which the engine must allocate itself. The public set does not
  // receive the modulus.
  CEngineKeyGenRsa engine(nullptr);
  CAttributes publicSet;
  Fill(publicSet, PublicTemplate(512));
  CAttributes privateSet;  // never allocated
  CK_OBJECT_HANDLE publicKey = 7;
  CK_OBJECT_HANDLE privateKey = 7;
  ASSERT_EQ(engine.GenerateKeyPair(publicSet, privateSet, &publicKey, &privateKey), CKR_OK);
  RsaKey key;
  RsaKeyInit(&key);
  ASSERT_EQ(RsaKeyLoadPrivate(true, privateSet, &key), CKR_OK);
  EXPECT_EQ(RsaKeyTest(&key), CKR_OK);
  RsaKeyFree(&key);
  EXPECT_FALSE(publicSet.Has(CKA_MODULUS));
}

TEST_F(EngineKeyGenRsaTest, AFailedPublicKeyLeavesNoPrivateKeyBehind) {
  SetMode(0x80);
  SecondCreateFails session;
  CK_OBJECT_HANDLE publicKey = 9;
  CK_OBJECT_HANDLE privateKey = 9;
  EXPECT_EQ(Generate(&session, PublicTemplate(512), {}, &publicKey, &privateKey), CKR_DEVICE_MEMORY);
  // The list of created handles keeps the private key's entry, while looking it up gives null: the
  // object was created and then destroyed again.
  ASSERT_EQ(session.created.size(), 1u);
  EXPECT_EQ(session.Object(session.created[0]), nullptr);
  EXPECT_EQ(publicKey, 0u);
  EXPECT_EQ(privateKey, 0u);

  TestSession refusing;
  // Here the very first creation fails, and its code must come through unchanged.
  refusing.createResult = CKR_TOKEN_NOT_PRESENT;
  EXPECT_EQ(Generate(&refusing, PublicTemplate(512), {}), CKR_TOKEN_NOT_PRESENT);
}

// Searches a token for a stored pair. No configuration is involved, since nothing is generated.
class FindExistingKeyPairTest : public ::testing::Test {
 protected:
  // Keys of either class share the modulus C5 01, so the identifier and the class tell them apart
  // unless a test changes the modulus.
  std::vector<Attr> Key(CK_OBJECT_CLASS keyClass, ByteList id) {
    return {Ulong(CKA_CLASS, keyClass),   Ulong(CKA_KEY_TYPE, CKK_RSA), Bool(CKA_TOKEN, true),
            Bytes(CKA_ID, std::move(id)), Bool(CKA_MODIFIABLE, true),   Bytes(CKA_MODULUS, {0xC5, 0x01})};
  }
  CK_RV Find(TestSession& session, const std::vector<Attr>& list, CK_OBJECT_HANDLE* publicKey,
             CK_OBJECT_HANDLE* privateKey) {
    CEngineKeyGenRsa engine(&session);
    auto set = MakeSet(list);
    return engine.FindExistingKeyPair(*set, publicKey, privateKey);
  }
  // A fixture member, so it outlives the sessions that the tests build on its address.
  TestToken token_;
};

TEST_F(FindExistingKeyPairTest, FindsThePairOfAnIdOrOfTheLoosenedTemplate) {
  TestSession session(&token_);
  const CK_OBJECT_HANDLE publicKey = token_.Add(Key(CKO_PUBLIC_KEY, {0x01}));
  const CK_OBJECT_HANDLE privateKey = token_.Add(Key(CKO_PRIVATE_KEY, {0x01}));
  const u8 otherModulus[] = {0xC7, 0x01};
  // The third key gets another modulus; otherwise the search by modulus below would match two
  // public keys and fail.
  token_.Object(token_.Add(Key(CKO_PUBLIC_KEY, {0x02})))->SetValue(CKA_MODULUS, otherModulus, 2);
  CK_OBJECT_HANDLE foundPublic = 0;
  CK_OBJECT_HANDLE foundPrivate = 0;
  // The stored keys have neither CKA_MODULUS_BITS nor CKA_VERIFY_RECOVER, and the pair is found
  // all the same: with an identifier given, those attributes do not narrow the search.
  ASSERT_EQ(
      Find(session, {Bytes(CKA_ID, {0x01}), Ulong(CKA_MODULUS_BITS, 2048), Bool(CKA_VERIFY_RECOVER, true)},
           &foundPublic, &foundPrivate),
      CKR_OK);
  EXPECT_EQ(foundPublic, publicKey);
  EXPECT_EQ(foundPrivate, privateKey);

  // Without an id: the stored key is not modifiable and cannot encrypt as asked.
  foundPublic = foundPrivate = 0;
  token_.Object(publicKey)->SetBool(CKA_MODIFIABLE, false);
  ASSERT_EQ(Find(session,
                 {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Bytes(CKA_MODULUS, {0xC5, 0x01}),
                  Bool(CKA_MODIFIABLE, true), Bool(CKA_ENCRYPT, true), Bool(CKA_VERIFY_RECOVER, true)},
                 &foundPublic, &foundPrivate),
            CKR_OK);
  EXPECT_EQ(foundPublic, publicKey);
  EXPECT_EQ(foundPrivate, privateKey);
}

// A result must be unambiguous: exactly one public and one private key. The handles start at 5 to
// show that a failed search sets them to zero.
TEST_F(FindExistingKeyPairTest, NoPairTwoPairsOrNoTokenFindNothing) {
  TestSession session(&token_);
  token_.Add(Key(CKO_PUBLIC_KEY, {0x01}));
  token_.Add(Key(CKO_PUBLIC_KEY, {0x01}));
  token_.Add(Key(CKO_PRIVATE_KEY, {0x01}));
  token_.Add(Key(CKO_PUBLIC_KEY, {0x03}));  // no private key
  struct Case {
    const char* name;
    std::vector<Attr> search;
  } cases[] = {
      {"two public keys", {Bytes(CKA_ID, {0x01})}},
      {"no private key", {Bytes(CKA_ID, {0x03})}},
      {"no key", {Bytes(CKA_ID, {0x04})}},
      {"loose template matching many", {Ulong(CKA_CLASS, CKO_PUBLIC_KEY)}},
  };
  for (const Case& c : cases) {
    CK_OBJECT_HANDLE publicKey = 5;
    CK_OBJECT_HANDLE privateKey = 5;
    EXPECT_EQ(Find(session, c.search, &publicKey, &privateKey), CKR_FUNCTION_FAILED) << c.name;
    EXPECT_EQ(publicKey, 0u) << c.name;
    EXPECT_EQ(privateKey, 0u) << c.name;
  }
  TestSession withoutToken;
  CK_OBJECT_HANDLE publicKey = 5;
  CK_OBJECT_HANDLE privateKey = 5;
  EXPECT_EQ(Find(withoutToken, {Bytes(CKA_ID, {0x01})}, &publicKey, &privateKey), CKR_FUNCTION_FAILED);
}

// Derived for SetMode and the clean-up of the registered generators.
class KeyGenBackendNameTest : public EngineKeyGenRsaTest {};

// The low byte of the mode rules RSA and the third byte rules EC: 0x00800001 gives RSA 0x01 and EC
// 0x80. The function reports the first generator that has a name; the built-in one has none and
// yields false.
TEST_F(KeyGenBackendNameTest, NamesTheFirstGeneratorTheModeByteAllows) {
  char version[kGeneratorNameSize] = "";
  // Whether OpenSSL can be loaded depends on the machine, so the expected names of the OpenSSL
  // cases are worked out at run time.
  const bool haveOpenSsl = LoadOpenSSL().GetVersionText(version, sizeof version);
  struct Case {
    u32 mode;
    CK_MECHANISM_TYPE mechanism;
    std::string name;  // "" for none
  } cases[] = {
      {0x00010001, 0, "rsa host"},
      {0x00010001, CKM_EC_KEY_PAIR_GEN, "ec host"},
      {0x00800001, CKM_EC_KEY_PAIR_GEN, ""},         // EC: built-in only
      {0x00000080, CKM_EC_KEY_PAIR_GEN, "ec host"},  // a zero EC byte allows every generator
      {0x00000080, 0, ""},
      {0x0000000C, 0, ""},  // no CNG or CryptoAPI provider here
      {0x00000002, 0, haveOpenSsl ? version : ""},
      {0x00020000, CKM_EC_KEY_PAIR_GEN, haveOpenSsl ? version : ""},
  };
  for (const Case& c : cases) {
    SetMode(c.mode);
    ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "rsa host", HostGenerator), CKR_OK);
    ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "ec host", HostGenerator), CKR_OK);
    // Starts as "x", so a call that finds no generator must also clear the buffer to pass.
    char name[kGeneratorNameSize] = "x";
    EXPECT_EQ(KeyGenBackendName(c.mechanism, name, sizeof name), !c.name.empty()) << std::hex << c.mode;
    EXPECT_EQ(name, c.name) << std::hex << c.mode;
  }
  // Five bytes hold four characters and the terminator: "rsa host" is cut to "rsa " and still
  // counts as success.
  char small[5];
  SetMode(0x01);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "rsa host", HostGenerator), CKR_OK);
  EXPECT_TRUE(KeyGenBackendName(0, small, sizeof small));
  EXPECT_STREQ(small, "rsa ");
  EXPECT_FALSE(KeyGenBackendName(0x1234, small, sizeof small));
}

}  // namespace

// The engines of the smart-card token: which keys go to the card, what the
// card receives (mechanism and bytes) for each padding it declares, the
// software path for every other key, and the key-pair generation on the card.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "core/Trace.h"
#include "crypto/EccEngineTestKeys.h"
#include "crypto/EngineEccDHSC.h"
#include "crypto/EngineEccSC.h"
#include "crypto/EngineKeyGenEccSC.h"
#include "crypto/EngineKeyGenRsaSC.h"
#include "crypto/EngineRsaSC.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

using namespace enginetest;
using testbytes::Cat;

// Stands for each mechanism that CardDeclares lists: key sizes 1024 to 2048, usable for signing
// and decryption. The shared RSA key has 1024 bits and so sits exactly on the lower limit; a
// smaller test key would fall outside what the card reports.
constexpr CK_MECHANISM_INFO kCardInfo = {1024, 2048, CKF_SIGN | CKF_DECRYPT};

// Generated on the first call and then kept for the whole process, so the card object, the public
// object, CardPrivateStep and PublicStep share one modulus. With separate keys no card signature
// would verify in software. 1024 bits make a 128-byte modulus, which is where the 128 in the RSA
// tests comes from.
const RsaParts& CardRsaKey() {
  static const RsaParts parts = GenerateRsaParts(1024);
  return parts;
}

// Hashes the data in one call to give the value the card is expected to receive. A failed
// computation gives an empty vector, which then fails the comparison with the card's input.
std::vector<u8> Digest(u32 mechanism, const std::vector<u8>& data) {
  std::vector<u8> out(kDigestMaxLength);
  // Goes in as the room available and comes back as the digest's real length, for example 32 for
  // SHA-256; the vector is then cut to it.
  u32 length = kDigestMaxLength;
  if (!DigestCompute(mechanism, data.data(), static_cast<u32>(data.size()), out.data(), &length)) return {};
  out.resize(length);
  return out;
}

// The PKCS#1 v1.5 signature block of the key's size around the content.
std::vector<u8> SignatureBlock(const std::vector<u8>& content, size_t size) {
  // The resize counts the two header bytes. A 51-byte content in a 128-byte block grows the header
  // to 128 - 51 - 1 = 76 bytes, so 74 of them are 0xFF; the zero separator and the content fill
  // the rest. The content must be at most size - 3 bytes, or the resize would cut into the header.
  std::vector<u8> block = {0x00, 0x01};
  block.resize(size - content.size() - 1, 0xFF);
  block.push_back(0x00);
  return Cat(block, content);
}

// The raw private step with the full key, as the card does it.
CK_RV CardPrivateStep(const CBuffer& input, CBuffer& output) {
  // Builds the set from the key with its private parts, not from the object in the session:
  // cardKey_ has had those parts removed, so this is where the simulated card keeps its secret.
  auto set = MakeSet(RsaPrivateKey(CardRsaKey(), true));
  RsaKey key;
  // Comes before the load, so that RsaKeyFree below works on an initialised key even when loading
  // fails.
  RsaKeyInit(&key);
  // RsaPrivate works in place, so the input is copied and the caller's buffer, which tests look at
  // afterwards as the card's input, stays as it was.
  std::vector<u8> block = Bytes(input);
  CK_RV rv = RsaKeyLoadPrivate(true, *set, &key);
  if (rv == CKR_OK) rv = RsaPrivate(&key, block.data(), static_cast<u32>(block.size()));
  RsaKeyFree(&key);
  if (rv == CKR_OK) rv = output.SetData(block.data(), static_cast<u32>(block.size()));
  return rv;
}

// Applies the public exponent to a signature, which gives back the padded block that the private
// step was given. Tests use it to look at the padding itself, where a verify would just say yes or
// no. On failure the result is empty and cannot equal a 128-byte block.
std::vector<u8> PublicStep(const std::vector<u8>& signature) {
  auto set = MakeSet(RsaPublicKey(CardRsaKey()));
  RsaKey key;
  RsaKeyInit(&key);
  std::vector<u8> block = signature;
  CK_RV rv = RsaKeyLoadPublic(*set, &key);
  if (rv == CKR_OK) rv = RsaPublic(&key, block.data(), static_cast<u32>(block.size()));
  RsaKeyFree(&key);
  return rv == CKR_OK ? block : std::vector<u8>{};
}

// The card's view of its RSA key: the public parts only, a token object
// that cannot leave the card.
std::vector<Attr> CardRsaPrivate(bool extractable = false) {
  // Starts from the complete key and takes away what a card would not show. With extractable set,
  // the private numbers stay in the list, which gives a token object that software can still sign
  // with.
  std::vector<Attr> list = RsaPrivateKey(CardRsaKey(), extractable);
  for (u32 type :
       {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
    // Without these six values the software path has no private key to load, so a signature that
    // verifies for this object must have come from the card callback.
    if (!extractable) list = Without(list, type);
  }
  // The token flag is set in both variants; the extractable one therefore shows that being on the
  // card is not enough to be sent to the card.
  list = With(list, Bool(CKA_TOKEN, true));
  return With(list, Bytes(CKA_ID, {0xC1, 0xD0}));
}

// A card whose profile reports the capabilities of the mask (bit n - 1 for
// capability n).
class CardToken : public TestToken {
 public:
  // Zero means that the card reports no capability. The recovery test sets 1 for capability 1 and
  // 2 for capability 2.
  u32 capabilities = 0;
  // Capability 1 tests bit 0 and capability 32 tests bit 31. The range check comes before the
  // shift, because a shift by 32 or more, or the wrapped value for number 0, is undefined in C++.
  bool HasCapability(u32 number) override {
    return number >= 1 && number <= 32 && (capabilities & (1u << (number - 1))) != 0;
  }
};

// Gives each test a simulated card, a session on it and one RSA key pair, plus helpers that run
// one engine operation from Init to result. Tests script the card through the callbacks of token_,
// run a card engine, and then check two sides: what the token recorded (mechanism, key, input,
// call counts) and whether a pure software engine accepts the outcome. Trace lines are collected
// throughout so that messages can be checked too.
class EngineCardTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // Drops process-wide state left by an earlier test, so that settings written through SetMode
    // there do not carry over. TearDown does the same for the next test.
    HelperPkcs11ReleaseProcessState();
    // A fatal failure in SetUp keeps the test body from running, so a failed key generation shows
    // up here and not as a row of confusing mismatches later.
    ASSERT_FALSE(CardRsaKey().n.empty());
    TraceLines::Clear();
    // Read before the collector is installed, otherwise TearDown would put the collector back
    // instead of the callback that was there.
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  // Undoes SetUp in reverse order: the trace callback first, then the process state, and the base
  // class with its configuration root last.
  void TearDown() override {
    TraceSetCallback(savedCallback_);
    HelperPkcs11ReleaseProcessState();
    ConfigTestRoot::TearDown();
  }

  // Writes the engine mode into the main configuration file as eight hex digits, for example
  // EngineMode=0x04000000. The process state is released after the write, so that settings read
  // from the previous file are not kept. The text needs 10 characters and a terminator, which fits
  // the 16 bytes.
  void SetMode(u32 mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", mode);
    Write(MainPath(), std::string("[PKCS11]\nEngineMode=") + text + "\n");
    HelperPkcs11ReleaseProcessState();
  }

  // Looks at the lines collected since the last TraceLines::Clear. Loops over cases clear first,
  // or a message from an earlier case could satisfy a later one.
  static bool Logged(const std::string& text) { return TraceLines::Count(text) > 0; }

  // Replaces the card's mechanism list and does not add to it, so a test can call it again
  // half-way to turn the card into a different one. A mechanism that is not named counts as
  // unsupported.
  void CardDeclares(std::initializer_list<CK_MECHANISM_TYPE> mechanisms) {
    token_.cardMechanisms.clear();
    for (CK_MECHANISM_TYPE m : mechanisms) token_.cardMechanisms[m] = kCardInfo;
  }

  // A card that signs whatever it gets with its raw private step.
  void CardSignsRaw() {
    // Ignores the handle and the mechanism, so it would sign even when the engine picked the wrong
    // one; tests therefore check lastKey and lastMechanism separately. The data must already be a
    // full padded block, since nothing is added here.
    token_.onSign = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer& data, CBuffer& signature) {
      return CardPrivateStep(data, signature);
    };
  }

  // Runs Init with a mechanism record that lives on this stack frame and points into the parameter
  // vector. Both may be gone when Sign or Decrypt runs, so the tests depend on the engine keeping
  // what it needs from Init. An empty parameter is passed as a null pointer with length 0.
  CK_RV Start(CEngine& engine, u32 operation, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
              const std::vector<u8>& parameter = {}) {
    CK_MECHANISM m = Mechanism(mechanism, parameter.empty() ? nullptr : parameter.data(),
                               static_cast<u32>(parameter.size()));
    return engine.Init(operation, &m, key);
  }

  // One card-engine signature; empty on failure (the code in *result).
  std::vector<u8> CardSign(CK_MECHANISM_TYPE mechanism, u32 padding, CK_OBJECT_HANDLE key,
                           const std::vector<u8>& data, const std::vector<u8>& parameter = {},
                           CK_RV* result = nullptr) {
    // The engine chooses between card and software by the key, so this helper also serves the
    // tests that expect the card to stay unused. Each call has its own engine, and no operation
    // state passes from one call to the next.
    CEngineRsaSC engine(&session_, mechanism, padding, &token_);
    CK_RV rv = Start(engine, kEngineSign, key, mechanism, parameter);
    // 256 bytes is more than the 128 a signature needs, so the short-buffer path is never hit
    // here; tests of that path drive an engine directly.
    CBuffer in = Data(data), out = Room(256);
    if (rv == CKR_OK) rv = engine.Sign(in, out);
    // Set on success as well as on failure, and the only way to tell which error led to an empty
    // result.
    if (result != nullptr) *result = rv;
    return rv == CKR_OK ? Bytes(out) : std::vector<u8>{};
  }

  // Checks a card signature with the plain software engine and the public key, so that the card
  // engine is not judged by its own code. An Init failure is returned as the verify result. Verify
  // takes the signature first and the data second.
  CK_RV SoftwareVerify(CK_MECHANISM_TYPE mechanism, u32 padding, const std::vector<u8>& data,
                       const std::vector<u8>& signature, const std::vector<u8>& parameter = {}) {
    CEngineRsa engine(&session_, mechanism, padding);
    CK_RV rv = Start(engine, kEngineVerify, publicKey_, mechanism, parameter);
    CBuffer in = Data(data), sig = Data(signature);
    return rv == CKR_OK ? engine.Verify(sig, in) : rv;
  }

  // Makes the ciphertexts that the card is later asked to decrypt. Padding is chosen separately
  // from the mechanism: OAEP tests pass CKM_RSA_X_509 together with kPaddingOaep.
  std::vector<u8> SoftwareEncrypt(CK_MECHANISM_TYPE mechanism, u32 padding, const std::vector<u8>& data,
                                  const std::vector<u8>& parameter = {}) {
    CEngineRsa engine(&session_, mechanism, padding);
    CBuffer in = Data(data), out = Room(256);
    if (Start(engine, kEngineEncrypt, publicKey_, mechanism, parameter) != CKR_OK) return {};
    return engine.Encrypt(in, out) == CKR_OK ? Bytes(out) : std::vector<u8>{};
  }

  // Declaration order matters for these four members. The session takes the token's address, and
  // both handles are initialised by adding objects to the session, so moving a handle above
  // session_ would use an object that is not yet constructed. Googletest builds a new fixture for
  // each test, so recorded calls and objects start empty.
  CardToken token_;
  TestSession session_{&token_};
  const CK_OBJECT_HANDLE cardKey_ = session_.Add(CardRsaPrivate());
  const CK_OBJECT_HANDLE publicKey_ = session_.Add(RsaPublicKey(CardRsaKey()));

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

// ---- RSA signatures: who pads, and what the card gets ----

TEST_F(EngineCardTest, RawCardGetsEveryRsaSignatureAsAFullyPaddedBlock) {
  // The card offers PKCS#1 and PSS as well, yet the checks below expect CKM_RSA_X_509: for
  // signatures the raw mechanism wins when it is there, and the engine does the padding.
  CardDeclares({CKM_RSA_X_509, CKM_RSA_PKCS, CKM_RSA_PKCS_PSS});
  CardSignsRaw();
  const std::vector<u8> abc = {'a', 'b', 'c'};
  // Written out in full, so the expectation does not depend on the library's own digest code: a
  // 19-byte prefix and a 32-byte hash make 51 bytes.
  const std::vector<u8> digestInfo =
      Hex("3031300d060960864801650304020105000420"
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::vector<u8> signature = CardSign(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, cardKey_, abc);
  ASSERT_EQ(signature.size(), 128u) << TraceLines::Dump();
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_X_509);
  EXPECT_EQ(token_.lastKey, cardKey_);
  EXPECT_EQ(token_.lastInput, SignatureBlock(digestInfo, 128));
  // Undoing the signature must give the same block that the card recorded, which shows that the
  // card's answer reached the caller unchanged.
  EXPECT_EQ(PublicStep(signature), SignatureBlock(digestInfo, 128));
  EXPECT_EQ(SoftwareVerify(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, abc, signature), CKR_OK);

  // The plain PKCS#1 mechanism pads the caller's bytes as they are.
  const std::vector<u8> plain = CardSign(CKM_RSA_PKCS, kPaddingPkcs1, cardKey_, digestInfo);
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_X_509);
  // PKCS#1 v1.5 signatures have no random part. Handing in the ready digest info without hashing
  // must therefore give exactly the same bytes as hashing and wrapping inside the engine.
  EXPECT_EQ(plain, signature);

  // Raw RSA: the block is the input, right-aligned.
  const std::vector<u8> raw = CardSign(CKM_RSA_X_509, kPaddingRaw, cardKey_, {0x12, 0x34});
  ASSERT_EQ(raw.size(), 128u);
  EXPECT_EQ(token_.lastInput.size(), 128u);
  // Two input bytes in a 128-byte block land at 126 and 127. Right alignment keeps the number the
  // same, while left alignment would multiply it by a power of 256 and the verification below
  // would fail.
  EXPECT_EQ(token_.lastInput[126], 0x12);
  EXPECT_EQ(token_.lastInput[127], 0x34);
  EXPECT_EQ(SoftwareVerify(CKM_RSA_X_509, kPaddingRaw, {0x12, 0x34}, raw), CKR_OK);
}

TEST_F(EngineCardTest, PssOnARawCardIsPaddedByTheEngineAndVerifies) {
  CardDeclares({CKM_RSA_X_509});
  CardSignsRaw();
  const std::vector<u8> message = {'m', 's', 'g'};
  // The same parameter goes to signing and to verification; a different hash, mask function or
  // salt length on one side would make the verify fail.
  const std::vector<u8> parameter = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32);
  const std::vector<u8> signature =
      CardSign(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, cardKey_, message, parameter);
  ASSERT_EQ(signature.size(), 128u) << TraceLines::Dump();
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_X_509);
  EXPECT_EQ(token_.lastInput.size(), 128u);
  // A PSS block ends in 0xBC. The salt makes the rest differ from run to run, so the block cannot
  // be compared with a fixed value and the software verify has to confirm it.
  EXPECT_EQ(token_.lastInput.back(), 0xBC);
  EXPECT_EQ(SoftwareVerify(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, message, signature, parameter), CKR_OK);
}

TEST_F(EngineCardTest, PssCardReceivesThePssDigestOfTheMessage) {
  // Leaves out CKM_RSA_X_509, so the engine has to fall back to the card's own PSS mechanism.
  CardDeclares({CKM_RSA_PKCS, CKM_RSA_PKCS_PSS});
  // Answers with a fixed pattern, not a real signature. That is enough here, because the test
  // follows the bytes in and out and does not verify them.
  token_.onSign = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer& signature) {
    return signature.SetData(std::vector<u8>(128, 0x5A).data(), 128);
  };
  const std::vector<u8> message = {'m', 's', 'g'};
  CEngineRsaSC engine(&session_, CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, &token_);
  ASSERT_EQ(Start(engine, kEngineSign, cardKey_, CKM_SHA256_RSA_PKCS_PSS,
                  PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32)),
            CKR_OK);
  // Already known after Init: the hashing mechanism the caller asked for has been replaced by the
  // one the card will be given.
  EXPECT_EQ(engine.GetMechanism(), CKM_RSA_PKCS_PSS);
  CBuffer in = Data(message), out = Room(128);
  ASSERT_EQ(engine.Sign(in, out), CKR_OK);
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_PKCS_PSS);
  // The engine hashes the message and sends the bare 32-byte digest; adding PSS padding as well
  // would have it applied twice.
  EXPECT_EQ(token_.lastInput, Digest(CKM_SHA256, message));
  EXPECT_EQ(Bytes(out), std::vector<u8>(128, 0x5A));
  // A successful signature ends the operation, so another one needs a new Init.
  EXPECT_EQ(engine.GetOperation(), kEngineIdle);
}

TEST_F(EngineCardTest, CardWithoutRawRsaGetsTheDigestInfoWithPkcs) {
  CardDeclares({CKM_RSA_PKCS});
  // Pads inside the card, as CKM_RSA_PKCS implies, and then does the private step. If the engine
  // sent an already padded block, it would be wrapped a second time and the software verify would
  // reject the signature.
  token_.onSign = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer& data, CBuffer& signature) {
    CBuffer block;
    block.SetData(SignatureBlock(Bytes(data), 128).data(), 128);
    return CardPrivateStep(block, signature);
  };
  const std::vector<u8> abc = {'a', 'b', 'c'};
  // 15 prefix bytes and the 20-byte SHA-1 digest make 35 bytes, much less than the 128-byte block
  // a raw card would get.
  const std::vector<u8> digestInfo = Cat(Hex("3021300906052b0e03021a05000414"), Digest(CKM_SHA_1, abc));
  const std::vector<u8> signature = CardSign(CKM_SHA1_RSA_PKCS, kPaddingPkcs1, cardKey_, abc);
  ASSERT_EQ(signature.size(), 128u) << TraceLines::Dump();
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_PKCS);
  EXPECT_EQ(token_.lastInput, digestInfo);
  EXPECT_EQ(SoftwareVerify(CKM_SHA1_RSA_PKCS, kPaddingPkcs1, abc, signature), CKR_OK);

  // Without a digest the caller's bytes go to the card with the engine's mechanism.
  CardSign(CKM_RSA_PKCS, kPaddingPkcs1, cardKey_, {7, 7, 7});
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_PKCS);
  // Three bytes go over as three bytes: neither hashing nor padding takes place in the engine when
  // the card does PKCS#1 and the caller asked for no digest.
  EXPECT_EQ(token_.lastInput, (std::vector<u8>{7, 7, 7}));
  // The card's mechanism list was asked only for what the padding needs.
  EXPECT_EQ(token_.mechanismInfoAsked.back(), CKM_RSA_X_509);
}

// A card with neither raw RSA nor the padding mechanism cannot take a
// request that needs one: Init refuses it instead of sending a raw block.
TEST_F(EngineCardTest, CardWithNeitherRawRsaNorThePaddingIsRefusedAtInit) {
  CardDeclares({CKM_RSA_PKCS});
  // Each row needs OAEP, PSS or raw RSA, none of which this card offers. The log text names the
  // mechanism that was looked for: padded requests name the padding mechanism after the raw one,
  // while raw requests name CKM_RSA_X_509 alone.
  const struct {
    CK_MECHANISM_TYPE mechanism;
    u32 padding;
    u32 operation;
    std::vector<u8> parameter;
    const char* log;
  } cases[] = {
      {CKM_RSA_X_509, kPaddingOaep, kEngineDecrypt, {}, "nor CKM_RSA_PKCS_OAEP"},
      {CKM_RSA_X_509, kPaddingOaep, kEngineUnwrapKey, {}, "nor CKM_RSA_PKCS_OAEP"},
      {CKM_RSA_PKCS_PSS, kPaddingPss, kEngineSign, PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32),
       "nor CKM_RSA_PKCS_PSS"},
      {CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, kEngineSign, {}, "nor CKM_RSA_PKCS_PSS"},
      {CKM_RSA_X_509, kPaddingRaw, kEngineSign, {}, "EngineRsaSC - Card does not support CKM_RSA_X_509"},
      {CKM_RSA_X_509, kPaddingRaw, kEngineDecrypt, {}, "EngineRsaSC - Card does not support CKM_RSA_X_509"},
  };
  for (const auto& c : cases) {
    TraceLines::Clear();
    CEngineRsaSC engine(&session_, c.mechanism, c.padding, &token_);
    // The refusal has to come from Init. A caller that got CKR_OK here would find out only after
    // handing over its data.
    EXPECT_EQ(Start(engine, c.operation, cardKey_, c.mechanism, c.parameter), CKR_MECHANISM_INVALID)
        << c.mechanism << " " << c.padding;
    EXPECT_TRUE(Logged(c.log)) << TraceLines::Dump();
  }
  // Checked after the loop for all rows together: neither signing nor decryption may have been
  // tried on the card.
  EXPECT_EQ(token_.signCalls, 0u);
  EXPECT_EQ(token_.decryptOnCardCalls, 0u);

  // Keys outside the card are not affected: software does the padding.
  const CK_OBJECT_HANDLE sessionKey = session_.Add(RsaPrivateKey(CardRsaKey()));
  const std::vector<u8> parameter = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32);
  CK_RV rv = CKR_OK;
  const std::vector<u8> signature =
      CardSign(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, sessionKey, {1, 2}, parameter, &rv);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(SoftwareVerify(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, {1, 2}, signature, parameter), CKR_OK);
  EXPECT_EQ(token_.signCalls, 0u);
}

TEST_F(EngineCardTest, KeysThatLeaveTheCardAndPublicOperationsRunInSoftware) {
  CardDeclares({CKM_RSA_X_509});
  CardSignsRaw();
  // A token object whose private parts can be read. Together with the plain session key below it
  // covers the two reasons to sign in software: a readable value, and a key the card does not
  // hold.
  const CK_OBJECT_HANDLE extractable = session_.Add(CardRsaPrivate(true));
  const CK_OBJECT_HANDLE sessionKey = session_.Add(RsaPrivateKey(CardRsaKey()));
  for (CK_OBJECT_HANDLE key : {extractable, sessionKey}) {
    const std::vector<u8> signature = CardSign(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, key, {'x'});
    EXPECT_EQ(SoftwareVerify(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, {'x'}, signature), CKR_OK) << key;
  }
  // The card could have signed, since it declares raw RSA and has a working callback; a count of
  // zero therefore shows that the engine chose not to ask it.
  EXPECT_EQ(token_.signCalls, 0u);

  // Verification and encryption never ask the card.
  token_.mechanismInfoAsked.clear();
  for (u32 operation : {kEngineVerify, kEngineEncrypt, kEngineVerifyRecover}) {
    CEngineRsaSC engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
    EXPECT_EQ(Start(engine, operation, publicKey_, CKM_RSA_PKCS), CKR_OK) << operation;
    // The mechanism stays the caller's own for public-key operations, where a card signature on
    // this card would have switched to CKM_RSA_X_509.
    EXPECT_EQ(engine.GetMechanism(), CKM_RSA_PKCS);
  }
  CEngineRsaSC verifier(&session_, CKM_SHA256_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(verifier, kEngineVerify, publicKey_, CKM_SHA256_RSA_PKCS), CKR_OK);
  // Made while the verifier is already set up, to show that a card signature by another engine on
  // the same session does not disturb the open verification.
  const std::vector<u8> signature = CardSign(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, cardKey_, {'y'});
  CBuffer sig = Data(signature), in = Data({'y'});
  EXPECT_EQ(verifier.Verify(sig, in), CKR_OK);
  // One signature asks once, because the card has raw RSA and no second question about a padding
  // mechanism is needed.
  EXPECT_EQ(token_.mechanismInfoAsked.size(), 1u);  // the one card signature
}

TEST_F(EngineCardTest, InitRefusesOperationsTheMechanismDoesNotOffer) {
  CardDeclares({CKM_RSA_X_509});
  // The hashing mechanisms are tried with decryption, encryption and sign-recover, and plain
  // PKCS#1 with key derivation. The derive row uses a key with CKA_DERIVE set, so the refusal
  // cannot come from a missing permission on the key.
  const struct {
    CK_MECHANISM_TYPE mechanism;
    u32 padding;
    u32 operation;
    CK_OBJECT_HANDLE key;
  } cases[] = {
      {CKM_SHA256_RSA_PKCS, kPaddingPkcs1, kEngineDecrypt, cardKey_},
      {CKM_SHA256_RSA_PKCS, kPaddingPkcs1, kEngineSignRecover, cardKey_},
      {CKM_SHA256_RSA_PKCS, kPaddingPkcs1, kEngineEncrypt, publicKey_},
      {CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, kEngineDecrypt, cardKey_},
      {CKM_RSA_PKCS, kPaddingPkcs1, kEngineDeriveKey,
       session_.Add(With(CardRsaPrivate(), Bool(CKA_DERIVE, true)))},
  };
  for (const auto& c : cases) {
    TraceLines::Clear();
    CEngineRsaSC engine(&session_, c.mechanism, c.padding, &token_);
    EXPECT_EQ(Start(engine, c.operation, c.key, c.mechanism), CKR_MECHANISM_INVALID)
        << c.mechanism << " " << c.operation;
    EXPECT_TRUE(Logged("EngineRsaSC - Invalid operation for mechanism")) << TraceLines::Dump();
  }
  // A failure of the software set-up is passed on.
  const CK_OBJECT_HANDLE noSign = session_.Add(With(CardRsaPrivate(), Bool(CKA_SIGN, false)));
  CEngineRsaSC engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  EXPECT_EQ(Start(engine, kEngineSign, noSign, CKM_RSA_PKCS), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_TRUE(Logged("EngineRsaSC - Generic initialization failed"));
}

TEST_F(EngineCardTest, CardSignatureKeepsTheOperationForAShortBufferAndPassesCardErrors) {
  CardDeclares({CKM_RSA_X_509});
  CardSignsRaw();
  CEngineRsaSC engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(engine, kEngineSign, cardKey_, CKM_RSA_PKCS), CKR_OK);
  // One byte less than the 128 that the signature needs, the tightest case for the size check.
  CBuffer in = Data({1, 2, 3}), shortOut = Room(127);
  EXPECT_EQ(engine.Sign(in, shortOut), CKR_BUFFER_TOO_SMALL);
  // The needed size is reported through the caller's buffer, so the caller can allocate and try
  // again.
  EXPECT_EQ(shortOut.GetLength(), 128u);
  EXPECT_EQ(engine.GetOperation(), kEngineSign);
  // The size is checked before the card is used, so a caller that asks for the size first does not
  // cost a card signature.
  EXPECT_EQ(token_.signCalls, 0u);
  CBuffer out = Room(128);
  // Same engine, same data, no new Init: the failed attempt must have left the operation as it
  // was.
  ASSERT_EQ(engine.Sign(in, out), CKR_OK);
  EXPECT_EQ(SoftwareVerify(CKM_RSA_PKCS, kPaddingPkcs1, {1, 2, 3}, Bytes(out)), CKR_OK);
  // A second Sign without Init is refused.
  CBuffer again = Data({1}), room = Room(128);
  EXPECT_EQ(engine.Sign(again, room), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_TRUE(Logged("EngineRsaSC - Operation not initialized"));

  // Stays installed for the rest of the test, including the case with too much data below.
  token_.onSign = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
    return CKR_PIN_INCORRECT;
  };
  CK_RV rv = CKR_OK;
  CardSign(CKM_RSA_PKCS, kPaddingPkcs1, cardKey_, {1}, {}, &rv);
  EXPECT_EQ(rv, CKR_PIN_INCORRECT);
  EXPECT_TRUE(Logged("EngineRsaSC - Failed to sign on token"));

  // Data too long for the block fails in the engine's padding.
  rv = CKR_OK;
  // PKCS#1 v1.5 needs at least 11 bytes around the content, so a 128-byte block holds 117 bytes
  // and 120 do not fit.
  CardSign(CKM_RSA_PKCS, kPaddingPkcs1, cardKey_, std::vector<u8>(120, 1), {}, &rv);
  EXPECT_NE(rv, CKR_OK);
  // The card callback would fail as well at this point, so the error code alone proves little; the
  // message shows that the engine stopped in its padding step.
  EXPECT_TRUE(Logged("EngineRsaSC - Failed to add padding"));
}

// A card learns the key size from the room of the signature it is given:
// the caller's larger buffer is offered as exactly the key's length.
TEST_F(EngineCardTest, CardSignatureRoomIsTheKeyLength) {
  CardDeclares({CKM_RSA_X_509});
  CardSignsRaw();
  // Copied before onSign is replaced, so that the wrapper can note the room and still produce a
  // real signature. Without the copy the wrapper would call itself.
  const auto sign = token_.onSign;
  u32 room = 0;
  token_.onSign = [&](CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data,
                      CBuffer& signature) {
    room = signature.capacity;
    return sign(key, mechanism, data, signature);
  };
  CK_RV rv = CKR_OK;
  CardSign(CKM_RSA_PKCS, kPaddingPkcs1, cardKey_, {1, 2, 3}, {}, &rv);
  EXPECT_EQ(rv, CKR_OK);
  // CardSign offers 256 bytes, and the card still sees 128. Passing the larger buffer through
  // would make a card that goes by the room assume a 2048-bit key.
  EXPECT_EQ(room, 128u);
}

TEST_F(EngineCardTest, SignRecoverOnTheCardSignsThroughSign) {
  CardDeclares({CKM_RSA_X_509});
  CardSignsRaw();
  CEngineRsaSC engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  // Goes the same way as Sign on the card, but under its own operation code, which has to survive
  // a short buffer in the same manner.
  ASSERT_EQ(Start(engine, kEngineSignRecover, cardKey_, CKM_RSA_PKCS), CKR_OK);
  CBuffer in = Data({9, 8}), shortOut = Room(10);
  EXPECT_EQ(engine.SignRecover(in, shortOut), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(engine.GetOperation(), kEngineSignRecover);
  CBuffer out = Room(128);
  ASSERT_EQ(engine.SignRecover(in, out), CKR_OK);
  // The two data bytes sit behind 123 filler bytes: 128 - 2 - 1 = 125 bytes of header, two of them
  // 0x00 and 0x01.
  EXPECT_EQ(PublicStep(Bytes(out)), SignatureBlock({9, 8}, 128));
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_X_509);

  // An operation opened for Sign cannot be finished by SignRecover, even though both end in the
  // same card call.
  CEngineRsaSC signer(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(signer, kEngineSign, cardKey_, CKM_RSA_PKCS), CKR_OK);
  EXPECT_EQ(signer.SignRecover(in, out), CKR_OPERATION_NOT_INITIALIZED);
}

// ---- RSA decryption ----

TEST_F(EngineCardTest, OaepCardGetsTheParameterRecordAndRawCardIsUnpaddedByTheEngine) {
  const std::vector<u8> label = {'l', 'b', 'l'};
  const std::vector<u8> parameter = OaepParameter(CKM_SHA256, CKG_MGF1_SHA256, label);
  const std::vector<u8> secret = {0xAA, 0xBB, 0xCC, 0xDD};
  // Encrypted once in software and then decrypted by two different cards, so both routes have to
  // arrive at the same four bytes.
  const std::vector<u8> encrypted = SoftwareEncrypt(CKM_RSA_X_509, kPaddingOaep, secret, parameter);
  ASSERT_EQ(encrypted.size(), 128u);

  // The card does OAEP: it receives the engine's record with its copies.
  CardDeclares({CKM_RSA_PKCS_OAEP, CKM_RSA_X_509});
  const void* seenParameter = nullptr;
  EnginePaddingParameters seen{};
  std::vector<u8> seenLabel;
  // Takes its copies while the card call is running. The label in the record is just a pointer, so
  // its bytes are saved in seenLabel and not read through the pointer later. The callback returns
  // the secret itself, since this card removes the padding.
  token_.onCard = [&](bool decrypt, CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const void* p, const CBuffer&,
                      CBuffer& output) {
    EXPECT_TRUE(decrypt);
    seenParameter = p;
    seen = *static_cast<const EnginePaddingParameters*>(p);
    seenLabel.assign(seen.label, seen.label + seen.labelLength);
    return output.SetData(secret.data(), static_cast<u32>(secret.size()));
  };
  {
    CEngineRsaSC engine(&session_, CKM_RSA_X_509, kPaddingOaep, &token_);
    ASSERT_EQ(Start(engine, kEngineDecrypt, cardKey_, CKM_RSA_PKCS_OAEP, parameter), CKR_OK);
    // Decryption prefers the card's own OAEP although raw RSA is declared too, the opposite of the
    // signature case, where the raw mechanism wins.
    EXPECT_EQ(engine.GetMechanism(), CKM_RSA_PKCS_OAEP);
    CBuffer in = Data(encrypted), out = Room(128);
    ASSERT_EQ(engine.Decrypt(in, out), CKR_OK);
    EXPECT_EQ(Bytes(out), secret);
    // Guards the checks that follow: if the engine had passed no record, the callback would not
    // have filled in seen.
    ASSERT_NE(seenParameter, nullptr);
    EXPECT_EQ(seen.padding, kPaddingOaep);
    EXPECT_EQ(seen.hashAlg, CKM_SHA256);
    EXPECT_EQ(seen.mgf, CKG_MGF1_SHA256);
    EXPECT_EQ(seenLabel, label);
    EXPECT_EQ(token_.decryptOnCardCalls, 1u);
  }

  // The card does only raw RSA: the engine removes the OAEP padding.
  CardDeclares({CKM_RSA_X_509});
  CK_MECHANISM_TYPE cardMechanism = 0;
  token_.onCard = [&](bool, CK_OBJECT_HANDLE, CK_MECHANISM_TYPE m, const void*, const CBuffer& input,
                      CBuffer& output) {
    cardMechanism = m;
    // Returns the whole 128-byte block with the OAEP encoding still in it; finding the secret is
    // left to the engine.
    return CardPrivateStep(input, output);
  };
  CEngineRsaSC engine(&session_, CKM_RSA_X_509, kPaddingOaep, &token_);
  ASSERT_EQ(Start(engine, kEngineDecrypt, cardKey_, CKM_RSA_PKCS_OAEP, parameter), CKR_OK);
  EXPECT_EQ(engine.GetMechanism(), CKM_RSA_X_509);
  CBuffer in = Data(encrypted), out = Room(128);
  ASSERT_EQ(engine.Decrypt(in, out), CKR_OK) << TraceLines::Dump();
  // The same result as from the OAEP card, so a caller cannot tell which side removed the padding.
  EXPECT_EQ(Bytes(out), secret);
  EXPECT_EQ(cardMechanism, CKM_RSA_X_509);

  // A block that is no OAEP encoding of the label fails as bad data.
  const std::vector<u8> otherLabel =
      SoftwareEncrypt(CKM_RSA_X_509, kPaddingOaep, secret, OaepParameter(CKM_SHA256, CKG_MGF1_SHA256, {}));
  CEngineRsaSC second(&session_, CKM_RSA_X_509, kPaddingOaep, &token_);
  ASSERT_EQ(Start(second, kEngineDecrypt, cardKey_, CKM_RSA_PKCS_OAEP, parameter), CKR_OK);
  CBuffer bad = Data(otherLabel);
  EXPECT_EQ(second.Decrypt(bad, out), CKR_ENCRYPTED_DATA_INVALID);
  EXPECT_TRUE(Logged("EngineRsaSC - Failed to remove padding"));
}

TEST_F(EngineCardTest, CardDecryptionLengthsAndShortBuffers) {
  CardDeclares({CKM_RSA_PKCS});
  const std::vector<u8> secret(20, 0x42);
  const std::vector<u8> encrypted = SoftwareEncrypt(CKM_RSA_PKCS, kPaddingPkcs1, secret);
  ASSERT_EQ(encrypted.size(), 128u);
  // Read by the callback through a reference, so the test changes the card's behaviour between
  // calls by assigning to it, without installing a new callback.
  CK_RV cardAnswer = CKR_OK;
  token_.onCard = [&](bool, CK_OBJECT_HANDLE, CK_MECHANISM_TYPE m, const void*, const CBuffer&,
                      CBuffer& output) {
    EXPECT_EQ(m, CKM_RSA_PKCS);
    // The card writes into a buffer of 512 bytes that does not depend on the caller's, which has
    // 19 or 128. The plain text length is known only after the card has answered, so the
    // comparison with the caller's room comes later.
    EXPECT_EQ(output.GetLength(), 512u);
    if (cardAnswer != CKR_OK) return cardAnswer;
    return output.SetData(secret.data(), static_cast<u32>(secret.size()));
  };
  CEngineRsaSC engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(engine, kEngineDecrypt, cardKey_, CKM_RSA_PKCS), CKR_OK);

  // A short output keeps the operation and names the size.
  CBuffer in = Data(encrypted), shortOut = Room(19);
  EXPECT_EQ(engine.Decrypt(in, shortOut), CKR_BUFFER_TOO_SMALL);
  // The secret has 20 bytes and the caller offered 19. Unlike for signatures, the card has already
  // done its work when this size is reported.
  EXPECT_EQ(shortOut.GetLength(), 20u);
  EXPECT_EQ(engine.GetOperation(), kEngineDecrypt);
  // So does a card that finds its own output too short.
  cardAnswer = CKR_BUFFER_TOO_SMALL;
  CBuffer out = Room(128);
  EXPECT_EQ(engine.Decrypt(in, out), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(engine.GetOperation(), kEngineDecrypt);
  cardAnswer = CKR_OK;
  // Third attempt with the same engine and input; two short-buffer answers, one from the engine
  // and one from the card, have not used up the operation.
  ASSERT_EQ(engine.Decrypt(in, out), CKR_OK);
  EXPECT_EQ(Bytes(out), secret);
  EXPECT_EQ(engine.GetOperation(), kEngineIdle);

  // Other card failures end the operation with the card's code.
  cardAnswer = CKR_DEVICE_ERROR;
  // A new engine, because the successful decryption above closed the first one.
  CEngineRsaSC failing(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(failing, kEngineDecrypt, cardKey_, CKM_RSA_PKCS), CKR_OK);
  EXPECT_EQ(failing.Decrypt(in, out), CKR_DEVICE_ERROR);
  // Only the short-buffer answer leaves the operation open; after a device error the caller has to
  // start again with Init.
  EXPECT_EQ(failing.GetOperation(), kEngineIdle);
  EXPECT_TRUE(Logged("EngineRsaSC - Failed to decrypt on token"));

  // Input of another length than the key never reaches the card.
  const u32 calls = token_.decryptOnCardCalls;
  CEngineRsaSC wrong(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(wrong, kEngineDecrypt, cardKey_, CKM_RSA_PKCS), CKR_OK);
  // 129 bytes for a 128-byte key. The added byte stands at the end, so the engine has to look at
  // the length and cannot drop a leading zero.
  CBuffer longer = Data(Cat(encrypted, {0}));
  EXPECT_EQ(wrong.Decrypt(longer, out), CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_TRUE(Logged("EngineRsaSC - Invalid length of encrypted data"));
  EXPECT_EQ(token_.decryptOnCardCalls, calls);
}

// ---- ECDSA and ECDH ----

using ecctest::ByteVector;
using ecctest::EcKeyValues;
using ecctest::KeyHandles;

// Releases curves from EccFindCurve on each way out of the callbacks below. A null result for an
// unknown curve is harmless, since unique_ptr does not call its deleter for null.
struct CurveDeleter {
  void operator()(EccCurveParams* curve) const { EccFreeCurve(curve); }
};
using CurvePtr = std::unique_ptr<EccCurveParams, CurveDeleter>;

// Adds elliptic-curve keys to the card fixture. A test creates a key pair, stores it as card
// objects without the private value through AddCardPair, and gives the value to the simulated card
// through CardHolds. Card engines then have to go through the callbacks, while plain software
// engines with the public key, or with a readable copy of the pair, supply the expected results.
class EngineCardEccTest : public EngineCardTest {
 protected:
  // The pair as the card shows it: token objects, the private one without
  // its value.
  KeyHandles AddCardPair(const EcKeyValues& key, u8 id) {
    KeyHandles h;
    h.publicKey = session_.Add({Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC),
                                Bool(CKA_TOKEN, true), Bytes(CKA_ID, {id}), Bytes(CKA_EC_PARAMS, key.params),
                                Bytes(CKA_EC_POINT, ecctest::EcPointAttribute(key.Xy())),
                                Bool(CKA_VERIFY, true), Bool(CKA_DERIVE, true)});
    // CKA_VALUE is left out on purpose: software has nothing to sign or derive with, so the engine
    // can succeed only through the card. Both halves carry the same ID.
    h.privateKey =
        session_.Add({Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bool(CKA_TOKEN, true),
                      Bytes(CKA_ID, {id}), Bytes(CKA_EC_PARAMS, key.params), Bool(CKA_SENSITIVE, true),
                      Bool(CKA_EXTRACTABLE, false), Bool(CKA_SIGN, true), Bool(CKA_DERIVE, true)});
    return h;
  }

  // The card signs and multiplies with the private value it holds.
  void CardHolds(const EcKeyValues& key) {
    // Kept in the fixture because the callbacks run long after this call and read the key through
    // this. The handle they receive is ignored, so the card holds one key at a time and a second
    // call replaces the first.
    cardKey_ = key;
    token_.onSign = [this](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer& data, CBuffer& signature) {
      CurvePtr curve(EccFindCurve(cardKey_.curve.c_str()));
      // The length is set before signing because EcdsaSign writes straight into the buffer. A
      // signature is two numbers of the key's size: 2 * 48 = 96 bytes on a 384-bit curve.
      if (!curve || signature.SetLength(2 * cardKey_.size) != CKR_OK) return CKR_FUNCTION_FAILED;
      return EcdsaSign(signature.GetData(), cardKey_.d.data(), nullptr, data.GetData(), data.GetLength(),
                       curve.get())
                 ? CKR_OK
                 : CKR_FUNCTION_FAILED;
    };
    token_.onDeriveKeyOnCard = [this](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer& point,
                                      CBuffer& output) {
      CurvePtr curve(EccFindCurve(cardKey_.curve.c_str()));
      // Starts as the room in the output and comes back as the number of bytes written; the buffer
      // is cut to that length at the end.
      u32 written = output.GetLength();
      if (!curve || !EcdhDerive(cardKey_.d.data(), point.GetData(), point.GetLength(), output.GetData(),
                                &written, curve.get())) {
        return CKR_FUNCTION_FAILED;
      }
      return output.SetLength(written);
    };
  }

  // Runs one card-engine signature. The output is copied out even after a failure, so callers have
  // to check the code before they use the signature. The default room of 200 is more than the 96
  // bytes of the largest curve used here.
  CK_RV CardSignEc(u32 mechanism, CK_OBJECT_HANDLE key, const ByteVector& data, ByteVector* signature,
                   u32 room = 200) {
    CEngineEccSC engine(&session_, mechanism, &token_);
    CK_RV rv = Start(engine, kEngineSign, key, mechanism);
    CBuffer in = Data(data), out = Room(room);
    if (rv == CKR_OK) rv = engine.Sign(in, out);
    *signature = Bytes(out);
    return rv;
  }

  // Uses the software engine and the public half alone, so a signature from the card callback is
  // checked independently of the card engine.
  CK_RV VerifyEc(u32 mechanism, CK_OBJECT_HANDLE key, const ByteVector& data, const ByteVector& signature) {
    CEngineEcc engine(&session_, mechanism);
    CK_RV rv = Start(engine, kEngineVerify, key, mechanism);
    CBuffer in = Data(data), sig = Data(signature);
    return rv == CKR_OK ? engine.Verify(sig, in) : rv;
  }

  // C_DeriveKey of a generic secret of the length; the new key's value out.
  CK_RV Derive(bool card, CK_OBJECT_HANDLE key, const ByteVector& parameter, u32 length, ByteVector* value) {
    // Both engines are driven through the software class as a common base, so the same steps run
    // for card and software and a difference in the results can only come from the engine.
    std::unique_ptr<CEngineEccDH> engine =
        card ? std::make_unique<CEngineEccDHSC>(&session_, CKM_ECDH1_DERIVE, &token_)
             : std::make_unique<CEngineEccDH>(&session_);
    CK_RV rv = Start(*engine, kEngineDeriveKey, key, CKM_ECDH1_DERIVE, parameter);
    if (rv != CKR_OK) return rv;
    // Describes the secret to be made: a session object with the wanted length. The length decides
    // how many bytes are taken from the shared value or from the key derivation function.
    auto set = MakeSet({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                        Bool(CKA_TOKEN, false), Ulong(CKA_VALUE_LEN, length)});
    CK_OBJECT_HANDLE handle = 0;
    rv = engine->DeriveKey(*set, &handle);
    if (rv != CKR_OK) return rv;
    // DeriveKey returns just a handle, so the value is read back from the session object. On an
    // early return the caller's vector is left untouched.
    CAttributes* object = session_.Object(handle);
    if (object == nullptr) return CKR_GENERAL_ERROR;
    const u8* v = static_cast<const u8*>(object->GetValuePointer(CKA_VALUE));
    value->assign(v, v + object->GetValueLength(CKA_VALUE));
    return CKR_OK;
  }

  // The private key inside the simulated card. It hides the RSA handle of the same name in the
  // base fixture, so in these tests cardKey_ means the curve key.
  EcKeyValues cardKey_;
};

TEST_F(EngineCardEccTest, HashingEcdsaGivesTheCardEcdsaWithTheDigest) {
  const EcKeyValues key = ecctest::NewKey("secp384r1");
  ASSERT_EQ(key.size, 48u);
  const KeyHandles h = AddCardPair(key, 1);
  CardHolds(key);
  const ByteVector message = {'c', 'a', 'r', 'd'};
  ByteVector signature;
  ASSERT_EQ(CardSignEc(CKM_ECDSA_SHA384, h.privateKey, message, &signature), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(token_.signCalls, 1u);
  EXPECT_EQ(token_.lastKey, h.privateKey);
  // The caller asked for CKM_ECDSA_SHA384; hashing is done in the engine and the card is given the
  // plain mechanism.
  EXPECT_EQ(token_.lastMechanism, CKM_ECDSA);
  EXPECT_EQ(token_.lastInput, Digest(CKM_SHA384, message));
  ASSERT_EQ(signature.size(), 96u);
  EXPECT_EQ(VerifyEc(CKM_ECDSA_SHA384, h.publicKey, message, signature), CKR_OK);

  // CKM_ECDSA hands the caller's hash over as it is.
  const ByteVector hash(48, 0x3C);
  ASSERT_EQ(CardSignEc(CKM_ECDSA, h.privateKey, hash, &signature), CKR_OK);
  EXPECT_EQ(token_.lastMechanism, CKM_ECDSA);
  EXPECT_EQ(token_.lastInput, hash);
  EXPECT_EQ(VerifyEc(CKM_ECDSA, h.publicKey, hash, signature), CKR_OK);
}

TEST_F(EngineCardEccTest, CardSignatureBufferStateAndErrors) {
  const EcKeyValues key = ecctest::NewKey("secp256r1");
  const KeyHandles h = AddCardPair(key, 2);
  CardHolds(key);
  CEngineEccSC engine(&session_, CKM_ECDSA_SHA256, &token_);
  ASSERT_EQ(Start(engine, kEngineSign, h.privateKey, CKM_ECDSA_SHA256), CKR_OK);
  // A 256-bit curve needs 2 * 32 = 64 bytes, so 63 is one too few.
  CBuffer in = Data({1, 2, 3}), shortOut = Room(63);
  EXPECT_EQ(engine.Sign(in, shortOut), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortOut.GetLength(), 64u);
  EXPECT_EQ(engine.GetOperation(), kEngineSign);
  // As with RSA, the size check comes before the card call, and the retry below needs no new Init.
  EXPECT_EQ(token_.signCalls, 0u);
  CBuffer out = Room(64);
  ASSERT_EQ(engine.Sign(in, out), CKR_OK);
  EXPECT_EQ(VerifyEc(CKM_ECDSA_SHA256, h.publicKey, {1, 2, 3}, Bytes(out)), CKR_OK);
  EXPECT_EQ(engine.Sign(in, out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_TRUE(Logged("EngineEccSC - Operation not initialized"));

  token_.onSign = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
    return CKR_PIN_INCORRECT;
  };
  ByteVector signature;
  EXPECT_EQ(CardSignEc(CKM_ECDSA_SHA256, h.privateKey, {1}, &signature), CKR_PIN_INCORRECT);
  EXPECT_TRUE(Logged("EngineEccSC - Failed to sign on token"));
}

TEST_F(EngineCardEccTest, CardSignatureRoomIsTheKeyLength) {
  const EcKeyValues key = ecctest::NewKey("secp256r1");
  const KeyHandles h = AddCardPair(key, 2);
  CardHolds(key);
  const auto sign = token_.onSign;
  u32 room = 0;
  token_.onSign = [&](CK_OBJECT_HANDLE handle, CK_MECHANISM_TYPE mechanism, const CBuffer& data,
                      CBuffer& signature) {
    // The room must be read before the real callback runs, which sets the length of the same
    // buffer.
    room = signature.capacity;
    return sign(handle, mechanism, data, signature);
  };
  ByteVector signature;
  ASSERT_EQ(CardSignEc(CKM_ECDSA_SHA256, h.privateKey, {1}, &signature, 512), CKR_OK);
  // 512 bytes were offered by the caller; the card gets 2 * 32 = 64, the signature length of this
  // curve.
  EXPECT_EQ(room, 64u);
}

TEST_F(EngineCardEccTest, KeysWithAReadablePrivateValueSignInSoftware) {
  const EcKeyValues key = ecctest::NewKey("secp256r1");
  // Not extractable, but a session key: the card has no such key.
  const KeyHandles sessionPair = ecctest::AddKeyPair(session_, key, 3, false);
  // Extractable, so its private value may be read. The two pairs share one key value, under
  // different IDs.
  const KeyHandles extractablePair = ecctest::AddKeyPair(session_, key, 4, true);
  for (const KeyHandles& h : {sessionPair, extractablePair}) {
    ByteVector signature;
    ASSERT_EQ(CardSignEc(CKM_ECDSA_SHA256, h.privateKey, {'s'}, &signature), CKR_OK);
    EXPECT_EQ(VerifyEc(CKM_ECDSA_SHA256, h.publicKey, {'s'}, signature), CKR_OK);
  }
  // No callback was installed with CardHolds either, so the signatures verified above can only
  // come from software.
  EXPECT_EQ(token_.signCalls, 0u);
}

TEST_F(EngineCardEccTest, EcdhOnTheCardFeedsTheEnginesKdf) {
  const EcKeyValues own = ecctest::NewKey("secp256r1");
  const EcKeyValues peer = ecctest::NewKey("secp256r1");
  const KeyHandles card = AddCardPair(own, 5);
  // The same private value once more, this time readable. The software engine derives from it what
  // the card is expected to give.
  const KeyHandles soft = ecctest::AddKeyPair(session_, own, 6, true);
  CardHolds(own);
  const ByteVector peerPoint = peer.Point();
  const ByteVector shared = {1, 2, 3};

  ByteVector raw, expected;
  ASSERT_EQ(Derive(true, card.privateKey, ecctest::EcdhParameter(CKD_NULL, {}, peerPoint), 32, &raw), CKR_OK)
      << TraceLines::Dump();
  EXPECT_EQ(token_.deriveKeyOnCardCalls, 1u);
  EXPECT_EQ(token_.lastMechanism, CKM_ECDH1_DERIVE);
  // The card gets the bare coordinates of the peer's point, 64 bytes for this curve, and not the
  // encoded point that the caller passed in the parameter.
  EXPECT_EQ(token_.lastInput, peer.Xy());
  ASSERT_EQ(Derive(false, soft.privateKey, ecctest::EcdhParameter(CKD_NULL, {}, peerPoint), 32, &expected),
            CKR_OK);
  // With CKD_NULL the 32 bytes asked for are the shared x coordinate itself, so this compares the
  // card's raw output with the software result.
  EXPECT_EQ(raw, expected);

  ByteVector hashed;
  // 48 bytes are more than one SHA-256 output, so the function has to run twice: 32 bytes from the
  // first round and 16 from the second.
  ASSERT_EQ(
      Derive(true, card.privateKey, ecctest::EcdhParameter(CKD_SHA256_KDF, shared, peerPoint), 48, &hashed),
      CKR_OK);
  ASSERT_EQ(Derive(false, soft.privateKey, ecctest::EcdhParameter(CKD_SHA256_KDF, shared, peerPoint), 48,
                   &expected),
            CKR_OK);
  EXPECT_EQ(hashed, expected);
  ByteVector z = raw;
  // Rebuilds the input of the first round by hand: the shared value, the counter 1 as four
  // big-endian bytes, then the shared info 1, 2, 3. Its hash has to be the first 32 bytes of the
  // result, which checks the function itself and not just that both engines agree.
  z.insert(z.end(), {0, 0, 0, 1, 1, 2, 3});
  EXPECT_EQ(ByteVector(hashed.begin(), hashed.begin() + 32), Digest(CKM_SHA256, z));

  // The card does the curve work whatever the host's arithmetic settings.
  SetMode(0x04000000);
  ByteVector again;
  ASSERT_EQ(Derive(true, card.privateKey, ecctest::EcdhParameter(CKD_NULL, {}, peerPoint), 32, &again),
            CKR_OK);
  // Nothing but the configured mode changed since the first derivation, so the value must be the
  // same.
  EXPECT_EQ(again, raw);

  // An error from the card has to reach the caller as it is, before any key object is made from
  // the output.
  token_.onDeriveKeyOnCard = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
    return CKR_DEVICE_REMOVED;
  };
  EXPECT_EQ(Derive(true, card.privateKey, ecctest::EcdhParameter(CKD_NULL, {}, peerPoint), 32, &again),
            CKR_DEVICE_REMOVED);
  EXPECT_TRUE(Logged("EngineEccSC - Failed to derive key on token"));
}

TEST_F(EngineCardEccTest, EcdhWithAReadableKeyStaysInSoftware) {
  const EcKeyValues own = ecctest::NewKey("secp256r1");
  const EcKeyValues peer = ecctest::NewKey("secp256r1");
  const KeyHandles soft = ecctest::AddKeyPair(session_, own, 7, true);
  ByteVector card, software;
  // Uses the card engine with a key whose value can be read; the result must match the plain
  // software engine, and the card's counter below must stay at zero.
  ASSERT_EQ(Derive(true, soft.privateKey, ecctest::EcdhParameter(CKD_NULL, {}, peer.Point()), 32, &card),
            CKR_OK);
  ASSERT_EQ(Derive(false, soft.privateKey, ecctest::EcdhParameter(CKD_NULL, {}, peer.Point()), 32, &software),
            CKR_OK);
  EXPECT_EQ(card, software);
  EXPECT_EQ(token_.deriveKeyOnCardCalls, 0u);
}

// ---- key-pair generation ----

bool HasBool(const CAttributes& set, u32 type, bool value) { return set.EqualsBool(type, value); }

// Carries neither CKA_CLASS nor CKA_KEY_TYPE, so the engine has to add them before the card sees
// the template. The exponent bytes 1, 0, 1 are 65537. Both halves use the ID 0x77.
std::vector<Attr> RsaPublicTemplate(bool token, u32 bits = 1024) {
  return {Bool(CKA_TOKEN, token), Ulong(CKA_MODULUS_BITS, bits), Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}),
          Bytes(CKA_ID, {0x77}),  Text(CKA_LABEL, "card key"),   Bool(CKA_VERIFY, true)};
}
// Asks for a sensitive key that cannot be extracted, two attributes that the engine is expected to
// take out again before it calls the card.
std::vector<Attr> RsaPrivateTemplate(bool token) {
  return {Bool(CKA_TOKEN, token), Bytes(CKA_ID, {0x77}), Bool(CKA_SENSITIVE, true),
          Bool(CKA_EXTRACTABLE, false), Bool(CKA_SIGN, true)};
}

TEST_F(EngineCardTest, RsaKeyPairOfTokenTemplatesIsGeneratedByTheCard) {
  // Makes the card keep the templates it receives as its new objects, so the test can look at both
  // the templates and the stored pair.
  token_.onGenerateKeyPair = token_.StoreTemplates();
  CEngineKeyGenRsaSC engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
  ASSERT_EQ(Start(engine, kEngineGenerate, 0, CKM_RSA_PKCS_KEY_PAIR_GEN), CKR_OK);
  auto publicSet = MakeSet(RsaPublicTemplate(true));
  auto privateSet = MakeSet(RsaPrivateTemplate(true));
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), CKR_OK);
  EXPECT_EQ(engine.GetOperation(), kEngineIdle);
  EXPECT_EQ(token_.generateKeyPairCalls, 1u);
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
  // These are the templates as the card saw them. The caller's own sets went in without class and
  // key type.
  const CAttributes& pub = token_.lastPublicTemplate;
  const CAttributes& priv = token_.lastPrivateTemplate;
  EXPECT_TRUE(pub.EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY));
  EXPECT_TRUE(pub.EqualsUlong(CKA_KEY_TYPE, CKK_RSA));
  EXPECT_TRUE(pub.Has(CKA_LABEL));
  EXPECT_TRUE(priv.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY));
  EXPECT_TRUE(priv.EqualsUlong(CKA_KEY_TYPE, CKK_RSA));
  // The caller's template named both attributes, so their absence shows that the engine removed
  // them.
  EXPECT_FALSE(priv.Has(CKA_EXTRACTABLE));
  EXPECT_FALSE(priv.Has(CKA_SENSITIVE));
  EXPECT_NE(token_.Object(publicKey), nullptr);
  EXPECT_NE(token_.Object(privateKey), nullptr);
  // The pair exists on the token alone; a copy in the session would mean that the software path
  // had run as well.
  EXPECT_TRUE(session_.created.empty());
}

TEST_F(EngineCardTest, KeyPairsThatAreNotBothTokenObjectsAreMadeInSoftware) {
  token_.onGenerateKeyPair = token_.StoreTemplates();
  {
    CEngineKeyGenRsaSC engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
    ASSERT_EQ(Start(engine, kEngineGenerate, 0, CKM_RSA_PKCS_KEY_PAIR_GEN), CKR_OK);
    // A token public half with a session private half: one flag is not enough for the card. 512
    // bits give the 64-byte modulus checked below.
    auto publicSet = MakeSet(RsaPublicTemplate(true, 512));
    auto privateSet = MakeSet(RsaPrivateTemplate(false));
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), CKR_OK);
    CAttributes* made = session_.Object(privateKey);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetValueLength(CKA_MODULUS), 64u);
    // The private exponent can be read from the object, which a key made by the card would not
    // allow.
    EXPECT_TRUE(made->Has(CKA_PRIVATE_EXPONENT));
  }
  {
    CEngineKeyGenEccSC engine(&session_, CKM_EC_KEY_PAIR_GEN, &token_);
    ASSERT_EQ(Start(engine, kEngineGenerate, 0, CKM_EC_KEY_PAIR_GEN), CKR_OK);
    // The opposite mix for the curve engine: the public half is a session object and the private
    // one a token object.
    auto publicSet = MakeSet({Bool(CKA_TOKEN, false), Bytes(CKA_EC_PARAMS, ecctest::CurveOid("secp256r1"))});
    auto privateSet = MakeSet({Bool(CKA_TOKEN, true), Bool(CKA_SIGN, true)});
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), CKR_OK);
    EXPECT_NE(session_.Object(privateKey), nullptr);
  }
  EXPECT_EQ(token_.generateKeyPairCalls, 0u);
  // Two pairs of two objects each. Even the halves marked as token objects are created through the
  // session on the software path.
  EXPECT_EQ(session_.created.size(), 4u);
}

TEST_F(EngineCardTest, RsaCardGenerationRefusesBadTemplates) {
  // Takes the ID 0x99 for a public key and 0x98 for a private one. The last two rows use these IDs
  // one at a time, so each half's check is tested without the other.
  const CK_OBJECT_HANDLE usedPublic =
      token_.Add({Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bytes(CKA_ID, {0x99})});
  const CK_OBJECT_HANDLE usedPrivate =
      token_.Add({Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bytes(CKA_ID, {0x98})});
  ASSERT_NE(usedPublic, usedPrivate);
  // Each row spoils one thing in templates that are otherwise good, and names the code and the
  // message expected for it. The sizes 511 and 4097 lie just outside 512 and 4096.
  const struct {
    std::vector<Attr> publicTemplate;
    std::vector<Attr> privateTemplate;
    CK_RV expected;
    const char* message;
  } cases[] = {
      {With(RsaPublicTemplate(true), Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), RsaPrivateTemplate(true),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenRsaSC - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY"},
      {RsaPublicTemplate(true), With(RsaPrivateTemplate(true), Ulong(CKA_CLASS, CKO_PUBLIC_KEY)),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenRsaSC - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY"},
      {With(RsaPublicTemplate(true), Ulong(CKA_KEY_TYPE, CKK_EC)), RsaPrivateTemplate(true),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenRsaSC - Specified CKA_KEY_TYPE in public key template not CKK_RSA"},
      {RsaPublicTemplate(true), With(RsaPrivateTemplate(true), Ulong(CKA_KEY_TYPE, CKK_EC)),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenRsaSC - Specified CKA_KEY_TYPE in private key template not CKK_RSA"},
      {Without(RsaPublicTemplate(true), CKA_PUBLIC_EXPONENT), RsaPrivateTemplate(true),
       CKR_TEMPLATE_INCOMPLETE, "EngineKeyGenRsaSC - CKA_PUBLIC_EXPONENT missing"},
      {Without(RsaPublicTemplate(true), CKA_MODULUS_BITS), RsaPrivateTemplate(true), CKR_TEMPLATE_INCOMPLETE,
       "EngineKeyGenRsaSC - CKA_MODULUS_BITS missing"},
      {RsaPublicTemplate(true, 511), RsaPrivateTemplate(true), CKR_ATTRIBUTE_VALUE_INVALID,
       "EngineKeyGenRsaSC - CKA_MODULUS_BITS too big or too small"},
      {RsaPublicTemplate(true, 4097), RsaPrivateTemplate(true), CKR_ATTRIBUTE_VALUE_INVALID,
       "EngineKeyGenRsaSC - CKA_MODULUS_BITS too big or too small"},
      {With(RsaPublicTemplate(true), Bytes(CKA_ID, {0x99})), RsaPrivateTemplate(true),
       CKR_ATTRIBUTE_VALUE_INVALID, "EngineKeyGenRsaSC - CKA_ID already in use"},
      {RsaPublicTemplate(true), With(RsaPrivateTemplate(true), Bytes(CKA_ID, {0x98})),
       CKR_ATTRIBUTE_VALUE_INVALID, "EngineKeyGenRsaSC - CKA_ID already in use"},
  };
  // The card would accept whatever it is asked, so each refusal below has to come from the engine.
  token_.onGenerateKeyPair = token_.StoreTemplates();
  for (const auto& c : cases) {
    TraceLines::Clear();
    CEngineKeyGenRsaSC engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
    ASSERT_EQ(Start(engine, kEngineGenerate, 0, CKM_RSA_PKCS_KEY_PAIR_GEN), CKR_OK);
    auto publicSet = MakeSet(c.publicTemplate);
    auto privateSet = MakeSet(c.privateTemplate);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), c.expected)
        << c.message;
    EXPECT_TRUE(Logged(c.message)) << TraceLines::Dump();
  }
  // The templates are checked before the card is used; a refused request leaves no half-made pair
  // on it.
  EXPECT_EQ(token_.generateKeyPairCalls, 0u);

  CEngineKeyGenRsaSC engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
  // A key generation engine accepts no signing operation; the refusal comes from the common set-up
  // and is logged under the card engine's name.
  EXPECT_EQ(Start(engine, kEngineSign, 0, CKM_RSA_PKCS_KEY_PAIR_GEN), CKR_MECHANISM_INVALID);
  EXPECT_TRUE(Logged("EngineKeyGenRsaSC - Generic initialization failed"));
}

TEST_F(EngineCardTest, FailedCardGenerationIsRecoveredOnlyWithTheCapability) {
  // The card reports an error in each row. With mask 1 the engine looks for the pair anyway: found
  // means success, not found turns the device error into CKR_DEVICE_MEMORY. With mask 2, which is
  // capability 2, the error is passed on although the pair is there.
  const struct {
    u32 capabilities;
    bool cardStoresPair;
    CK_RV expected;
    const char* message;
  } cases[] = {
      {1, true, CKR_OK, "EngineKeyGenRsaSC - A matching key pair found"},
      {1, false, CKR_DEVICE_MEMORY, "EngineKeyGenRsaSC - No matching key pair found"},
      {2, true, CKR_DEVICE_ERROR, "EngineKeyGenRsaSC - Failed to generate key pair on token"},
      {0, false, CKR_DEVICE_ERROR, "EngineKeyGenRsaSC - Failed to generate key pair on token"},
  };
  for (const auto& c : cases) {
    TraceLines::Clear();
    // A token and a session of its own for each row. Pairs stored by an earlier row would
    // otherwise be found by the search or be refused as an ID in use.
    CardToken token;
    TestSession session(&token);
    token.capabilities = c.capabilities;
    CK_OBJECT_HANDLE storedPublic = 0, storedPrivate = 0;
    // Stores the pair if the row says so and then still reports failure, without writing the
    // handles. The engine can learn them only by searching the token.
    token.onGenerateKeyPair = [&](const CK_MECHANISM*, CAttributes& publicTemplate,
                                  CAttributes& privateTemplate, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
      if (c.cardStoresPair) {
        storedPublic = token.Store(publicTemplate);
        storedPrivate = token.Store(privateTemplate);
      }
      return CKR_DEVICE_ERROR;
    };
    CEngineKeyGenRsaSC engine(&session, CKM_RSA_PKCS_KEY_PAIR_GEN, &token);
    ASSERT_EQ(Start(engine, kEngineGenerate, 0, CKM_RSA_PKCS_KEY_PAIR_GEN), CKR_OK);
    auto publicSet = MakeSet(RsaPublicTemplate(true));
    auto privateSet = MakeSet(RsaPrivateTemplate(true));
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), c.expected)
        << c.capabilities << " " << c.cardStoresPair;
    EXPECT_TRUE(Logged(c.message)) << TraceLines::Dump();
    if (c.expected == CKR_OK) {
      // The handles have to be those of the stored objects, so the search found this pair and did
      // not make another.
      EXPECT_EQ(publicKey, storedPublic);
      EXPECT_EQ(privateKey, storedPrivate);
      // After a recovery the caller's public set no longer has its label, although
      // RsaPublicTemplate put one in.
      EXPECT_FALSE(publicSet->Has(CKA_LABEL));
    }
  }
}

// Sets encryption and wrapping to true, uses that the engine is expected to switch off for a curve
// key before the card sees the template.
std::vector<Attr> EcPublicTemplate(bool token) {
  return {Bool(CKA_TOKEN, token),  Bytes(CKA_EC_PARAMS, ecctest::CurveOid("secp256r1")),
          Bytes(CKA_ID, {0x55}),   Bool(CKA_VERIFY, true),
          Bool(CKA_ENCRYPT, true), Bool(CKA_WRAP, true)};
}
// Has no curve parameters, which the engine must take from the public half, and sets decryption
// and sign-recover, which it must switch off.
std::vector<Attr> EcPrivateTemplate(bool token) {
  return {Bool(CKA_TOKEN, token),      Bytes(CKA_ID, {0x55}),        Bool(CKA_SIGN, true),
          Bool(CKA_SENSITIVE, true),   Bool(CKA_EXTRACTABLE, false), Bool(CKA_DECRYPT, true),
          Bool(CKA_SIGN_RECOVER, true)};
}

TEST_F(EngineCardTest, EcKeyPairOfTokenTemplatesIsGeneratedByTheCard) {
  token_.onGenerateKeyPair = token_.StoreTemplates();
  CEngineKeyGenEccSC engine(&session_, CKM_EC_KEY_PAIR_GEN, &token_);
  ASSERT_EQ(Start(engine, kEngineGenerate, 0, CKM_EC_KEY_PAIR_GEN), CKR_OK);
  auto publicSet = MakeSet(EcPublicTemplate(true));
  auto privateSet = MakeSet(EcPrivateTemplate(true));
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), CKR_OK)
      << TraceLines::Dump();
  EXPECT_EQ(token_.generateKeyPairCalls, 1u);
  EXPECT_EQ(token_.lastMechanism, CKM_EC_KEY_PAIR_GEN);
  const CAttributes& pub = token_.lastPublicTemplate;
  const CAttributes& priv = token_.lastPrivateTemplate;
  const ByteVector oid = ecctest::CurveOid("secp256r1");
  // The private template came without the curve, so this value was copied over from the public
  // one.
  EXPECT_TRUE(priv.EqualsValue(CKA_EC_PARAMS, oid.data(), static_cast<u32>(oid.size())));
  EXPECT_TRUE(pub.EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY));
  EXPECT_TRUE(pub.EqualsUlong(CKA_KEY_TYPE, CKK_EC));
  EXPECT_TRUE(priv.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY));
  EXPECT_TRUE(priv.EqualsUlong(CKA_KEY_TYPE, CKK_EC));
  // Wrapping and encryption were true in the template and are overruled; CKA_VERIFY_RECOVER was
  // not there at all and is added as false.
  for (u32 type : {CKA_VERIFY_RECOVER, CKA_WRAP, CKA_ENCRYPT}) EXPECT_TRUE(HasBool(pub, type, false)) << type;
  // The same for the private half: sign-recover and decryption change from true to false, and
  // CKA_UNWRAP is added.
  for (u32 type : {CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DECRYPT})
    EXPECT_TRUE(HasBool(priv, type, false)) << type;
  EXPECT_TRUE(HasBool(pub, CKA_VERIFY, true));
  EXPECT_TRUE(HasBool(priv, CKA_SIGN, true));
  EXPECT_FALSE(priv.Has(CKA_EXTRACTABLE));
  EXPECT_FALSE(priv.Has(CKA_SENSITIVE));
  EXPECT_NE(token_.Object(privateKey), nullptr);

  // The card's failure is passed on; there is no search for EC pairs.
  token_.capabilities = 1;
  // Fails without storing anything. Capability 1 is set, which for RSA would start the search and
  // end in CKR_DEVICE_MEMORY; here the device error has to come back as it is.
  token_.onGenerateKeyPair = [](const CK_MECHANISM*, CAttributes&, CAttributes&, CK_OBJECT_HANDLE*,
                                CK_OBJECT_HANDLE*) { return CKR_DEVICE_ERROR; };
  CEngineKeyGenEccSC failing(&session_, CKM_EC_KEY_PAIR_GEN, &token_);
  ASSERT_EQ(Start(failing, kEngineGenerate, 0, CKM_EC_KEY_PAIR_GEN), CKR_OK);
  // A new ID, because the first half of this test left a pair with 0x55 on the token, and the
  // engine would refuse that ID before it reached the card.
  auto otherPublic = MakeSet(With(EcPublicTemplate(true), Bytes(CKA_ID, {0x56})));
  auto otherPrivate = MakeSet(With(EcPrivateTemplate(true), Bytes(CKA_ID, {0x56})));
  EXPECT_EQ(failing.GenerateKeyPair(*otherPublic, *otherPrivate, &publicKey, &privateKey), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Logged("EngineKeyGenEccSC - Failed to generate key pair on token"));
}

TEST_F(EngineCardTest, EcCardGenerationRefusesBadTemplates) {
  // The ID that the templates use is taken from the start. The earlier rows still get their own
  // errors, so class, key type and curve are checked before the ID; the last row passes unchanged
  // templates and fails on the ID alone.
  token_.Add({Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bytes(CKA_ID, {0x55})});
  const struct {
    std::vector<Attr> publicTemplate;
    std::vector<Attr> privateTemplate;
    CK_RV expected;
    const char* message;
  } cases[] = {
      {With(EcPublicTemplate(true), Ulong(CKA_CLASS, CKO_PRIVATE_KEY)), EcPrivateTemplate(true),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenEccSC - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY"},
      {EcPublicTemplate(true), With(EcPrivateTemplate(true), Ulong(CKA_CLASS, CKO_SECRET_KEY)),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenEccSC - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY"},
      {With(EcPublicTemplate(true), Ulong(CKA_KEY_TYPE, CKK_RSA)), EcPrivateTemplate(true),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenEccSC - Specified CKA_KEY_TYPE in public key template not CKK_EC"},
      {EcPublicTemplate(true), With(EcPrivateTemplate(true), Ulong(CKA_KEY_TYPE, CKK_RSA)),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenEccSC - Specified CKA_KEY_TYPE in private key template not CKK_EC"},
      {Without(EcPublicTemplate(true), CKA_EC_PARAMS), EcPrivateTemplate(true), CKR_TEMPLATE_INCOMPLETE,
       "EngineKeyGenEccSC - CKA_EC_PARAMS missing"},
      {EcPublicTemplate(true), EcPrivateTemplate(true), CKR_ATTRIBUTE_VALUE_INVALID,
       "EngineKeyGenEccSC - CKA_ID already in use"},
  };
  // A willing card again, so that the count of zero after the loop shows that the engine itself
  // refused each row.
  token_.onGenerateKeyPair = token_.StoreTemplates();
  for (const auto& c : cases) {
    TraceLines::Clear();
    CEngineKeyGenEccSC engine(&session_, CKM_EC_KEY_PAIR_GEN, &token_);
    ASSERT_EQ(Start(engine, kEngineGenerate, 0, CKM_EC_KEY_PAIR_GEN), CKR_OK);
    auto publicSet = MakeSet(c.publicTemplate);
    auto privateSet = MakeSet(c.privateTemplate);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey), c.expected)
        << c.message;
    EXPECT_TRUE(Logged(c.message)) << TraceLines::Dump();
  }
  EXPECT_EQ(token_.generateKeyPairCalls, 0u);

  CEngineKeyGenEccSC engine(&session_, CKM_EC_KEY_PAIR_GEN, &token_);
  // Key generation is the operation this mechanism is for; decryption is turned away at Init, as
  // signing is for the RSA engine.
  EXPECT_EQ(Start(engine, kEngineDecrypt, 0, CKM_EC_KEY_PAIR_GEN), CKR_MECHANISM_INVALID);
  EXPECT_TRUE(Logged("EngineKeyGenEccSC - Generic initialization failed"));
}

}  // namespace

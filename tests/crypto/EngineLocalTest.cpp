// The engines of tokens whose keys live in a local key store: which keys go
// to the token and which stay in software, what the token is asked for
// (mechanism, prepared data, parameter record), how its answers and errors
// come back, and the template work of the token key-pair generation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/EccEngineTestKeys.h"
#include "crypto/EngineEccDHLocal.h"
#include "crypto/EngineEccLocal.h"
#include "crypto/EngineKeyGenEccLocal.h"
#include "crypto/EngineKeyGenRsaLocal.h"
#include "crypto/EngineRsaLocal.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/SoftDigest.h"

namespace {

using namespace enginetest;
using ecctest::EcdhParameter;
using testbytes::Cat;

// Generated once per process and shared by the tests, since making an RSA key is slow. SetUp
// checks that it worked, so the tests can use the parts without asking.
const RsaParts& Key1024() {
  static const RsaParts parts = GenerateRsaParts(1024);
  return parts;
}

// The length goes in as the room and comes back as the digest size. A failed digest gives an empty
// vector, which no comparison with a real digest will match.
std::vector<u8> Sha256(const std::vector<u8>& data) {
  u8 digest[kDigestMaxLength];
  u32 length = sizeof(digest);
  if (!DigestCompute(CKM_SHA256, data.data(), static_cast<u32>(data.size()), digest, &length)) return {};
  return std::vector<u8>(digest, digest + length);
}

// Where the key lives: a session object, an extractable token object, or a
// token object that never leaves the token.
enum class Place { kSession, kTokenExtractable, kTokenHeld };

// Sets a test token that counts and records its calls beside plain software engines that check the
// results. An engine under test gets both the session and the token, and the call counters show
// which way it went.
class EngineLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    ASSERT_NE(ContextGet(), nullptr);
    ASSERT_FALSE(Key1024().n.empty());
    // The collected trace lines are shared between tests, so they are cleared before collecting
    // starts. The previous callback is kept and put back in TearDown.
    TraceLines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(savedCallback_); }

  // Looks at the lines collected since the last clear. A test that expects the same message in
  // several cases has to clear between them, or an earlier case could satisfy a later one.
  static bool Logged(const std::string& text) { return TraceLines::Count(text) > 0; }

  // ---- RSA ----

  CK_OBJECT_HANDLE RsaPrivate(Place place) {
    // Only a kTokenHeld key is marked as not extractable. Together with CKA_TOKEN, this is what
    // sends the engine to the token.
    std::vector<Attr> list = RsaPrivateKey(Key1024(), place != Place::kTokenHeld);
    if (place != Place::kSession) list = With(list, Bool(CKA_TOKEN, true));
    // The store keeps the private components of its own keys to itself.
    if (place == Place::kTokenHeld) {
      // With these six gone, a software attempt has no private key to work with, so a correct
      // result can only have come from the token's callback.
      for (u32 type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                       CKA_COEFFICIENT}) {
        list = Without(list, type);
      }
    }
    return session_.Add(list);
  }
  CK_OBJECT_HANDLE RsaPublic() { return session_.Add(With(RsaPublicKey(Key1024()), Bool(CKA_TOKEN, true))); }

  // A software engine's answer with the full key: what the store would do.
  CK_RV SoftwareRun(u32 operation, CK_MECHANISM_TYPE mechanism, u32 padding, const std::vector<u8>& parameter,
                    const CBuffer& input, CBuffer& output) {
    // The full key is added on first use and kept for the rest of the test. It is a session object
    // of its own, apart from the key the engine under test was started with.
    if (softwareKey_ == 0) softwareKey_ = session_.Add(RsaPrivateKey(Key1024(), true));
    CEngineRsa engine(&session_, mechanism, padding);
    CK_MECHANISM m = Mechanism(mechanism, parameter.empty() ? nullptr : parameter.data(),
                               static_cast<u32>(parameter.size()));
    CK_RV rv = engine.Init(operation, &m, softwareKey_);
    // The callback's input is const while the engines take a modifiable buffer, hence the copy.
    CBuffer in;
    in.SetData(input.GetData(), input.GetLength());
    // Any operation other than kEngineSign is run as a decryption.
    if (rv == CKR_OK) rv = operation == kEngineSign ? engine.Sign(in, output) : engine.Decrypt(in, output);
    return rv;
  }

  // The store signs and decrypts raw blocks and PKCS#1 v1.5.
  void StoreDoesRsa() {
    // Raw blocks run without padding, anything else with PKCS#1 v1.5. No parameter is passed on,
    // so a PSS or OAEP request that reached this callback with its own mechanism would not be
    // served as such.
    token_.onSign = [this](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE mechanism, const CBuffer& data, CBuffer& out) {
      return SoftwareRun(kEngineSign, mechanism, mechanism == CKM_RSA_X_509 ? kPaddingRaw : kPaddingPkcs1, {},
                         data, out);
    };
    token_.onDecrypt = [this](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE mechanism, const CBuffer& data,
                              CBuffer& out) {
      return SoftwareRun(kEngineDecrypt, mechanism, mechanism == CKM_RSA_X_509 ? kPaddingRaw : kPaddingPkcs1,
                         {}, data, out);
    };
  }

  // Starts an engine with its own mechanism number. The mechanism structure lives only for the
  // duration of Init, and an empty parameter is passed as a null pointer with length 0.
  CK_RV Start(CEngine& engine, u32 operation, CK_OBJECT_HANDLE key, const std::vector<u8>& parameter = {}) {
    CK_MECHANISM m = Mechanism(engine.GetMechanism(), parameter.empty() ? nullptr : parameter.data(),
                               static_cast<u32>(parameter.size()));
    return engine.Init(operation, &m, key);
  }

  // Checks with the plain software engine and the public key, so a signature from the token is
  // judged without the class under test. Each call adds another public key object.
  CK_RV VerifyRsa(CK_MECHANISM_TYPE mechanism, u32 padding, const std::vector<u8>& data,
                  const std::vector<u8>& signature, const std::vector<u8>& parameter = {}) {
    CEngineRsa engine(&session_, mechanism, padding);
    CK_RV rv = Start(engine, kEngineVerify, RsaPublic(), parameter);
    CBuffer in = Data(data), sig = Data(signature);
    return rv == CKR_OK ? engine.Verify(sig, in) : rv;
  }

  // Makes ciphertext for the decryption tests in software. The room of 512 bytes is ample for the
  // 128 of a 1024-bit key, and an empty result stands for failure.
  std::vector<u8> EncryptRsa(CK_MECHANISM_TYPE mechanism, u32 padding, const std::vector<u8>& data,
                             const std::vector<u8>& parameter = {}) {
    CEngineRsa engine(&session_, mechanism, padding);
    CBuffer in = Data(data), out = Room(512);
    CK_RV rv = Start(engine, kEngineEncrypt, RsaPublic(), parameter);
    if (rv == CKR_OK) rv = engine.Encrypt(in, out);
    return rv == CKR_OK ? Bytes(out) : std::vector<u8>{};
  }

  // Declared before session_, which takes its address: members are built in this order and
  // destroyed in reverse.
  TestToken token_;
  TestSession session_{&token_};
  // Zero means that SoftwareRun has not added the key yet.
  CK_OBJECT_HANDLE softwareKey_ = 0;

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

const std::vector<u8> kAbc = {'a', 'b', 'c'};

// ---- CEngineRsaLocal ----

TEST_F(EngineLocalTest, OnlyANonExtractableTokenKeySignsOnTheToken) {
  // The three places run through the same steps and must give equally valid signatures; only the
  // number of token calls differs.
  StoreDoesRsa();
  const struct {
    Place place;
    u32 tokenCalls;
  } cases[] = {{Place::kSession, 0}, {Place::kTokenExtractable, 0}, {Place::kTokenHeld, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.place));
    // The token is shared by the cases, so the counter restarts for each one.
    token_.signCalls = 0;
    CEngineRsaLocal engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
    ASSERT_EQ(Start(engine, kEngineSign, RsaPrivate(c.place)), CKR_OK);
    // A 1024-bit key needs 1024 / 8 = 128 bytes of room.
    CBuffer data = Data(kAbc), signature = Room(128);
    ASSERT_EQ(engine.Sign(data, signature), CKR_OK);
    EXPECT_EQ(token_.signCalls, c.tokenCalls);
    EXPECT_EQ(VerifyRsa(CKM_RSA_PKCS, kPaddingPkcs1, kAbc, Bytes(signature)), CKR_OK);
    EXPECT_EQ(engine.GetOperation(), kEngineIdle);
  }
  // The held key is the last case and the only one that reached the token. It got the bare data
  // with CKM_RSA_PKCS, so the PKCS#1 padding is left to the token.
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_PKCS);
  EXPECT_EQ(token_.lastInput, kAbc);
}

// The token is not asked to hash. The engine computes the digest, puts the DigestInfo header in
// front and requests plain CKM_RSA_PKCS, so a token without the combined mechanism can still serve
// it.
TEST_F(EngineLocalTest, HashingMechanismGivesTheTokenTheDigestInfo) {
  StoreDoesRsa();
  CEngineRsaLocal engine(&session_, CKM_SHA256_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(engine, kEngineSign, RsaPrivate(Place::kTokenHeld)), CKR_OK);
  CBuffer data = Data(kAbc), signature = Room(128);
  ASSERT_EQ(engine.Sign(data, signature), CKR_OK);
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_PKCS);
  const std::vector<u8> digestInfo = Cat(Hex("3031300d060960864801650304020105000420"), Sha256(kAbc));
  EXPECT_EQ(token_.lastInput, digestInfo);
  // 19 header bytes and 32 digest bytes.
  ASSERT_EQ(token_.lastInput.size(), 51u);
  EXPECT_EQ(VerifyRsa(CKM_SHA256_RSA_PKCS, kPaddingPkcs1, kAbc, Bytes(signature)), CKR_OK);
}

// A mechanism that hashes can sign and verify, but its input cannot be recovered, so decryption
// and sign-recover are refused at Init and the engine stays idle.
TEST_F(EngineLocalTest, InitRefusesWhatTheMechanismCannotDo) {
  const CK_OBJECT_HANDLE key = RsaPrivate(Place::kTokenHeld);
  CEngineRsaLocal decrypt(&session_, CKM_SHA256_RSA_PKCS, kPaddingPkcs1, &token_);
  EXPECT_EQ(Start(decrypt, kEngineDecrypt, key), CKR_MECHANISM_INVALID);
  EXPECT_TRUE(Logged("EngineRsaLocal - Invalid operation for mechanism"));
  EXPECT_EQ(decrypt.GetOperation(), kEngineIdle);
  CEngineRsaLocal recover(&session_, CKM_SHA256_RSA_PKCS, kPaddingPkcs1, &token_);
  EXPECT_EQ(Start(recover, kEngineSignRecover, key), CKR_MECHANISM_INVALID);
  CEngineRsaLocal verify(&session_, CKM_SHA256_RSA_PKCS, kPaddingPkcs1, &token_);
  EXPECT_EQ(Start(verify, kEngineVerify, RsaPublic()), CKR_OK);
  CEngineRsaLocal noKey(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  // No object has this handle. The error code comes from the general initialization, so the test
  // asks only for a failure and for the engine's own trace line.
  EXPECT_NE(Start(noKey, kEngineSign, 0x7777), CKR_OK);
  EXPECT_TRUE(Logged("EngineRsaLocal - Generic initialization failed"));
}

TEST_F(EngineLocalTest, PublicKeyOperationsRunInSoftware) {
  StoreDoesRsa();
  CEngineRsaLocal engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(engine, kEngineEncrypt, RsaPublic()), CKR_OK);
  CBuffer data = Data(kAbc), cipher = Room(128);
  ASSERT_EQ(engine.Encrypt(data, cipher), CKR_OK);
  // One sum covers three counters: it is zero only if the token was asked neither to sign, nor to
  // decrypt, nor to take padding parameters.
  EXPECT_EQ(token_.signCalls + token_.decryptCalls + token_.paddingParametersCalls, 0u);
  CBuffer plain = Room(128);
  // Calls the software helper directly, not through the token, so the counters above keep their
  // meaning.
  ASSERT_EQ(SoftwareRun(kEngineDecrypt, CKM_RSA_PKCS, kPaddingPkcs1, {}, cipher, plain), CKR_OK);
  EXPECT_EQ(Bytes(plain), kAbc);
}

TEST_F(EngineLocalTest, ShortSignatureRoomKeepsTheOperation) {
  StoreDoesRsa();
  CEngineRsaLocal engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(engine, kEngineSign, RsaPrivate(Place::kTokenHeld)), CKR_OK);
  // Ten bytes are too few for 128. The engine reports the size it needs in the buffer's length,
  // leaves the token alone and stays ready, so the caller can repeat the call without a new Init.
  CBuffer data = Data(kAbc), signature = Room(10);
  EXPECT_EQ(engine.Sign(data, signature), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(signature.GetLength(), 128u);
  EXPECT_EQ(token_.signCalls, 0u);
  EXPECT_EQ(engine.GetOperation(), kEngineSign);
  ASSERT_EQ(engine.Sign(data, signature), CKR_OK);
  EXPECT_EQ(VerifyRsa(CKM_RSA_PKCS, kPaddingPkcs1, kAbc, Bytes(signature)), CKR_OK);
  // A finished operation is not repeated.
  EXPECT_EQ(engine.Sign(data, signature), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(EngineLocalTest, TokenSignFailureIsPassedOn) {
  // An error from the token comes back unchanged, and unlike a short buffer it ends the operation:
  // a new Init is needed.
  token_.onSign = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
    return CKR_DEVICE_ERROR;
  };
  CEngineRsaLocal engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(engine, kEngineSign, RsaPrivate(Place::kTokenHeld)), CKR_OK);
  CBuffer data = Data(kAbc), signature = Room(128);
  EXPECT_EQ(engine.Sign(data, signature), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Logged("EngineRsaLocal - Failed to sign on token"));
  EXPECT_EQ(engine.GetOperation(), kEngineIdle);
}

TEST_F(EngineLocalTest, SignRecoverGoesThroughTheToken) {
  StoreDoesRsa();
  CEngineRsaLocal engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(engine, kEngineSignRecover, RsaPrivate(Place::kTokenHeld)), CKR_OK);
  // Follows the same rule for short room as Sign: the needed size comes first, and the operation
  // stays open.
  CBuffer data = Data(kAbc), signature = Room(4);
  EXPECT_EQ(engine.SignRecover(data, signature), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(engine.GetOperation(), kEngineSignRecover);
  signature = Room(128);
  ASSERT_EQ(engine.SignRecover(data, signature), CKR_OK);
  // One call in total: the attempt with four bytes did not reach the token, and the good one used
  // the token's ordinary signing.
  EXPECT_EQ(token_.signCalls, 1u);
  EXPECT_EQ(VerifyRsa(CKM_RSA_PKCS, kPaddingPkcs1, kAbc, Bytes(signature)), CKR_OK);
  CEngineRsaLocal sign(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(sign, kEngineSign, RsaPrivate(Place::kTokenHeld)), CKR_OK);
  // The started operation must match the call. An engine set up for Sign refuses SignRecover
  // although key and mechanism would allow it.
  EXPECT_EQ(sign.SignRecover(data, signature), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_TRUE(Logged("EngineRsaLocal - Operation not initialized"));
}

// The engine offers the PSS parameters to the token at Init. This token does not keep them, so the
// engine hashes and pads by itself and asks for a raw RSA operation on a finished block as long as
// the modulus, 128 bytes.
TEST_F(EngineLocalTest, PssOnATokenWithoutParametersIsPaddedHere) {
  StoreDoesRsa();
  const std::vector<u8> parameter = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32);
  CEngineRsaLocal engine(&session_, CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, &token_);
  ASSERT_EQ(Start(engine, kEngineSign, RsaPrivate(Place::kTokenHeld), parameter), CKR_OK);
  EXPECT_EQ(token_.lastParameterMechanism, CKM_SHA256_RSA_PKCS_PSS);
  EXPECT_EQ(token_.PaddingParameters(), nullptr);
  CBuffer data = Data(kAbc), signature = Room(128);
  ASSERT_EQ(engine.Sign(data, signature), CKR_OK);
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_X_509);
  EXPECT_EQ(token_.lastInput.size(), 128u);
  // PSS uses a random salt, so the signature cannot be compared with a fixed value; verification
  // with the same parameters is the test.
  EXPECT_EQ(VerifyRsa(CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, kAbc, Bytes(signature), parameter), CKR_OK);
}

TEST_F(EngineLocalTest, TokenThatTakesParametersGetsTheRecordUntilTheEngineGoes) {
  // Has to be set before Start, because the engine offers its parameters during Init.
  token_.appliesMechanismParameters = true;
  std::vector<u8> seenData;
  token_.onSign = [&](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer& data, CBuffer& out) {
    // The token sees the engine's record through this pointer. A missing or wrong record makes the
    // callback fail, which then shows as a failed Sign below.
    const auto* record = static_cast<const EnginePaddingParameters*>(token_.PaddingParameters());
    if (record == nullptr || record->padding != kPaddingPss || record->hashAlg != CKM_SHA256) {
      return CKR_FUNCTION_FAILED;
    }
    seenData = Bytes(data);
    // A made-up answer of two bytes. The engine must hand it back as it is, without checking it
    // against the key's 128 bytes.
    const u8 answer[2] = {0x51, 0x51};
    return out.SetData(answer, 2);
  };
  const std::vector<u8> parameter = PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32);
  {
    CEngineRsaLocal engine(&session_, CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, &token_);
    ASSERT_EQ(Start(engine, kEngineSign, RsaPrivate(Place::kTokenHeld), parameter), CKR_OK);
    EXPECT_NE(token_.PaddingParameters(), nullptr);
    CBuffer data = Data(kAbc), signature = Room(128);
    ASSERT_EQ(engine.Sign(data, signature), CKR_OK);
    // The token pads and hashes itself: it gets the data as it is.
    EXPECT_EQ(token_.lastMechanism, CKM_SHA256_RSA_PKCS_PSS);
    EXPECT_EQ(seenData, kAbc);
    EXPECT_EQ(Bytes(signature), Hex("5151"));
  }
  // The token must not keep the pointer once the engine is gone, or a later operation would read a
  // record that no longer exists.
  EXPECT_EQ(token_.PaddingParameters(), nullptr);
}

// Decryption in two parts: the token does the raw RSA step and the engine removes the OAEP
// padding. Both rounds use the same ciphertext and must give the same ten bytes.
TEST_F(EngineLocalTest, OaepOnATokenWithoutParametersIsRemovedHere) {
  StoreDoesRsa();
  const std::vector<u8> label = {'L'};
  const std::vector<u8> parameter = OaepParameter(CKM_SHA256, CKG_MGF1_SHA256, label);
  const std::vector<u8> message = Hex("00112233445566778899");
  const std::vector<u8> cipher = EncryptRsa(CKM_RSA_PKCS_OAEP, kPaddingOaep, message, parameter);
  ASSERT_EQ(cipher.size(), 128u);
  // A store that hands the raw block back as a number, without its leading
  // zero byte, must decrypt just the same.
  for (bool stripZeros : {false, true}) {
    SCOPED_TRACE(stripZeros);
    token_.onDecrypt = [&, stripZeros](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE mechanism, const CBuffer& data,
                                       CBuffer& out) {
      // An OAEP block begins with a zero byte, so stripping leaves 127 bytes or fewer. The engine
      // must put the zeros back in front before it looks for the padding, or each field would be
      // read from the wrong place.
      CK_RV rv = SoftwareRun(kEngineDecrypt, mechanism, kPaddingRaw, {}, data, out);
      while (rv == CKR_OK && stripZeros && out.GetLength() > 0 && out.GetData()[0] == 0) out.RemoveFront(1);
      return rv;
    };
    CEngineRsaLocal engine(&session_, CKM_RSA_PKCS_OAEP, kPaddingOaep, &token_);
    ASSERT_EQ(Start(engine, kEngineDecrypt, RsaPrivate(Place::kTokenHeld), parameter), CKR_OK);
    CBuffer in = Data(cipher), out = Room(128);
    ASSERT_EQ(engine.Decrypt(in, out), CKR_OK);
    EXPECT_EQ(token_.lastMechanism, CKM_RSA_X_509);
    EXPECT_EQ(Bytes(out), message);
  }
}

TEST_F(EngineLocalTest, DecryptOnTheTokenKeepsTheOperationForShortRoom) {
  StoreDoesRsa();
  const std::vector<u8> cipher = EncryptRsa(CKM_RSA_PKCS, kPaddingPkcs1, kAbc);
  CEngineRsaLocal engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
  ASSERT_EQ(Start(engine, kEngineDecrypt, RsaPrivate(Place::kTokenHeld)), CKR_OK);
  // The token removes the padding here, so the length of the plaintext is known only after it has
  // answered. The engine gives it a buffer of its own, 512 bytes, and then compares the 3 bytes of
  // plaintext with the caller's room of 1.
  CBuffer in = Data(cipher), out = Room(1);
  EXPECT_EQ(engine.Decrypt(in, out), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out.GetLength(), 3u);
  EXPECT_EQ(engine.GetOperation(), kEngineDecrypt);
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_PKCS);
  EXPECT_EQ(token_.lastOutputRoom, 512u);
  // The same buffer object is used again; the failed call has left its length at the needed 3.
  ASSERT_EQ(engine.Decrypt(in, out), CKR_OK);
  EXPECT_EQ(Bytes(out), kAbc);
}

TEST_F(EngineLocalTest, DecryptErrorsOfInputAndToken) {
  const std::vector<u8> cipher = EncryptRsa(CKM_RSA_PKCS, kPaddingPkcs1, kAbc);
  const CK_OBJECT_HANDLE key = RsaPrivate(Place::kTokenHeld);
  {
    CEngineRsaLocal engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
    ASSERT_EQ(Start(engine, kEngineDecrypt, key), CKR_OK);
    // 127 bytes instead of 128. The engine checks the length before it calls the token, and here
    // the error ends the operation, as the next Decrypt shows.
    CBuffer in = Data(std::vector<u8>(cipher.begin(), cipher.end() - 1)), out = Room(128);
    EXPECT_EQ(engine.Decrypt(in, out), CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_TRUE(Logged("EngineRsaLocal - Invalid length of encrypted data"));
    EXPECT_EQ(token_.decryptCalls, 0u);
    EXPECT_EQ(engine.Decrypt(in, out), CKR_OPERATION_NOT_INITIALIZED);
  }
  // The token's own "too small" keeps the operation; any other error ends it.
  const struct {
    CK_RV tokenResult;
    u32 operationAfter;
  } cases[] = {{CKR_BUFFER_TOO_SMALL, kEngineDecrypt}, {CKR_ENCRYPTED_DATA_INVALID, kEngineIdle}};
  // Decides by the token's code alone whether the caller may try again. A new engine is started
  // for each case because the second result leaves it idle.
  for (const auto& c : cases) {
    token_.onDecrypt = [&c](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
      return c.tokenResult;
    };
    CEngineRsaLocal engine(&session_, CKM_RSA_PKCS, kPaddingPkcs1, &token_);
    ASSERT_EQ(Start(engine, kEngineDecrypt, key), CKR_OK);
    CBuffer in = Data(cipher), out = Room(128);
    EXPECT_EQ(engine.Decrypt(in, out), c.tokenResult);
    EXPECT_EQ(engine.GetOperation(), c.operationAfter);
  }
  EXPECT_TRUE(Logged("EngineRsaLocal - Failed to decrypt on token"));
}

TEST_F(EngineLocalTest, OaepBlockTheTokenGarbledIsRefused) {
  token_.onDecrypt = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer& out) {
    // The block has the right length, so the length check passes and the padding check has to
    // refuse it: an OAEP block starts with 00, not 5A.
    return out.SetData(std::vector<u8>(128, 0x5A).data(), 128);
  };
  const std::vector<u8> parameter = OaepParameter(CKM_SHA_1, CKG_MGF1_SHA1, {});
  const std::vector<u8> cipher = EncryptRsa(CKM_RSA_PKCS_OAEP, kPaddingOaep, kAbc, parameter);
  CEngineRsaLocal engine(&session_, CKM_RSA_PKCS_OAEP, kPaddingOaep, &token_);
  ASSERT_EQ(Start(engine, kEngineDecrypt, RsaPrivate(Place::kTokenHeld), parameter), CKR_OK);
  CBuffer in = Data(cipher), out = Room(128);
  EXPECT_EQ(engine.Decrypt(in, out), CKR_ENCRYPTED_DATA_INVALID);
  EXPECT_TRUE(Logged("EngineRsaLocal - Failed to remove padding"));
}

// ---- elliptic curves ----

const std::vector<u8> kP256 = Hex("06082A8648CE3D030107");

// The coordinates of the public point and the private value, each as long as the curve's field, 32
// bytes for P-256. An empty d marks a pair that could not be generated.
struct EcPair {
  std::vector<u8> x, y, d;
};

// Copies the numbers out because the key object ends with this function. On failure the vectors
// stay empty, which SetUp of the elliptic-curve fixture checks.
EcPair GeneratePair() {
  CEccKey key;
  EcPair pair;
  if (EcGenerateKeyPair("secp256r1", &key) == CKR_OK && key.x != nullptr && key.d != nullptr) {
    pair.x.assign(key.x, key.x + key.bytes);
    pair.y.assign(key.y, key.y + key.bytes);
    pair.d.assign(key.d, key.d + key.bytes);
  }
  return pair;
}

// The pair behind the keys that EcPrivate stores. PeerPair below is a separate run and plays the
// other party of a key agreement.
const EcPair& OwnPair() {
  static const EcPair pair = GeneratePair();
  return pair;
}
const EcPair& PeerPair() {
  static const EcPair pair = GeneratePair();
  return pair;
}

// Adds P-256 keys for the three places and token callbacks for ECDSA and ECDH. The stored pairs
// share the numbers of OwnPair and differ in identifier and flags, so a signature made with one of
// them verifies with another.
class EngineLocalEccTest : public EngineLocalTest {
 protected:
  void SetUp() override {
    EngineLocalTest::SetUp();
    ASSERT_FALSE(OwnPair().d.empty());
    ASSERT_FALSE(PeerPair().d.empty());
  }

  // A key pair of the place; the handle of the private key.
  CK_OBJECT_HANDLE EcPrivate(Place place) {
    // A fresh identifier per call ties the two halves of a pair together and keeps them apart from
    // earlier pairs in the same test. It is a single byte, so 255 calls give distinct values.
    const std::vector<u8> id = {static_cast<u8>(++nextId_)};
    const bool onToken = place != Place::kSession;
    const bool extractable = place != Place::kTokenHeld;
    // The public half is stored for each place, including the held key, so the point is on hand
    // even where the private value is withheld.
    std::vector<Attr> publicKey = {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC),
                                   Bool(CKA_TOKEN, onToken),         Bytes(CKA_ID, id),
                                   Bytes(CKA_EC_PARAMS, kP256),      Bytes(CKA_EC_POINT, Point()),
                                   Bool(CKA_VERIFY, true),           Bool(CKA_DERIVE, true)};
    std::vector<Attr> privateKey = {Ulong(CKA_CLASS, CKO_PRIVATE_KEY),
                                    Ulong(CKA_KEY_TYPE, CKK_EC),
                                    Bool(CKA_TOKEN, onToken),
                                    Bytes(CKA_ID, id),
                                    Bytes(CKA_EC_PARAMS, kP256),
                                    Bool(CKA_EXTRACTABLE, extractable),
                                    Bool(CKA_SENSITIVE, !extractable),
                                    Bool(CKA_SIGN, true),
                                    Bool(CKA_DERIVE, true)};
    // The store keeps the private value of its own keys to itself.
    if (extractable) privateKey.push_back(Bytes(CKA_VALUE, OwnPair().d));
    // Kept by identifier, because the function itself returns just the private handle; EcPublic
    // reads the entry of the latest one.
    publicKeys_[id[0]] = session_.Add(publicKey);
    return session_.Add(privateKey);
  }
  CK_OBJECT_HANDLE EcPublic() {
    // Creates a whole new pair to get at its public half. The private key added along with it is
    // not used.
    EcPrivate(Place::kTokenExtractable);
    return publicKeys_[static_cast<u8>(nextId_)];
  }
  static std::vector<u8> Point() {
    // Two bytes in front, the second being 0x40 = 64, the length of X and Y together: 66 bytes in
    // all.
    std::vector<u8> point = {0x04, 0x40};
    point = Cat(Cat(point, OwnPair().x), OwnPair().y);
    return point;
  }
  // One leading byte and two coordinates of 32 bytes make the 65 that StoreDoesEcdh expects in the
  // record.
  static std::vector<u8> PeerPublicData() { return Cat(Cat({0x04}, PeerPair().x), PeerPair().y); }

  // Like VerifyRsa, this uses the plain software engine, so a pass does not depend on the class
  // under test.
  CK_RV VerifyEc(CK_MECHANISM_TYPE mechanism, const std::vector<u8>& data, const std::vector<u8>& signature) {
    CEngineEcc engine(&session_, mechanism);
    CK_RV rv = Start(engine, kEngineVerify, EcPublic());
    CBuffer in = Data(data), sig = Data(signature);
    return rv == CKR_OK ? engine.Verify(sig, in) : rv;
  }

  // The store signs plain ECDSA with the full key.
  void StoreDoesEcdsa() {
    // Signs with a session key that has the same private value as the held key, so the result fits
    // the held key's public half. Each request adds another pair to the session.
    token_.onSign = [this](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE mechanism, const CBuffer& data, CBuffer& out) {
      CEngineEcc engine(&session_, mechanism);
      CK_RV rv = Start(engine, kEngineSign, EcPrivate(Place::kSession));
      CBuffer in;
      in.SetData(data.GetData(), data.GetLength());
      return rv == CKR_OK ? engine.Sign(in, out) : rv;
    };
  }

  // The store agrees with the full key: the product of the point in the
  // record, X || Y.
  void StoreDoesEcdh() {
    // Reads the parameter record by its offsets: the length of the peer's public data at 16 and an
    // 8-byte pointer to that data at 20, 28 bytes in total.
    token_.onDeriveKey = [this](CK_OBJECT_HANDLE, const CK_MECHANISM* mechanism, CBuffer& out) {
      if (mechanism == nullptr || mechanism->ulParameterLen != 28) return CKR_MECHANISM_PARAM_INVALID;
      const u8* record = static_cast<const u8*>(mechanism->pParameter);
      u32 publicLength = 0;
      const u8* publicData = nullptr;
      // Copied out with memcpy because offset 20 is not a multiple of 8, so the pointer field may
      // not be aligned.
      std::memcpy(&publicLength, record + 16, 4);
      std::memcpy(&publicData, record + 20, 8);
      if (publicLength != 65 || publicData == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      CEngineEccDH engine(&session_);
      const std::vector<u8> peer = PeerPublicData();
      const std::vector<u8> parameter = EcdhParameter(CKD_NULL, {}, peer);
      // Start needs some valid parameter, so the known peer is used. The product itself is
      // computed from the point in the record, and a wrong point there would give a different key.
      CK_RV rv = Start(engine, kEngineDeriveKey, EcPrivate(Place::kSession), parameter);
      // Skips the leading byte: bytes 1 to 64 of the 65 are X and Y.
      CBuffer point = Data(std::vector<u8>(publicData + 1, publicData + 65));
      return rv == CKR_OK ? engine.EcdhMultiply(point, out) : rv;
    };
  }

  // The value of a derived key; empty on failure.
  std::vector<u8> Derive(CEngineEccDH& engine, CK_OBJECT_HANDLE key, const std::vector<u8>& parameter,
                         CK_RV* result = nullptr) {
    // Runs Init and DeriveKey in one go and reads back the new object's value. A failure of either
    // gives an empty vector, with the code in result if the caller asked for it.
    CK_RV rv = Start(engine, kEngineDeriveKey, key, parameter);
    // A 32-byte secret in the session, as long as the X coordinate and as a SHA-256 digest, so
    // both kinds of derivation can fill it.
    auto attributes = MakeSet({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                               Bool(CKA_TOKEN, false), Ulong(CKA_VALUE_LEN, 32)});
    CK_OBJECT_HANDLE handle = 0;
    if (rv == CKR_OK) rv = engine.DeriveKey(*attributes, &handle);
    if (result != nullptr) *result = rv;
    CAttributes* object = rv == CKR_OK ? session_.Object(handle) : nullptr;
    if (object == nullptr) return {};
    const u8* value = static_cast<const u8*>(object->GetValuePointer(CKA_VALUE));
    return std::vector<u8>(value, value + object->GetValueLength(CKA_VALUE));
  }

  // The identifier last used; EcPrivate increases it first, so identifiers start at 1.
  u32 nextId_ = 0;
  std::map<u8, CK_OBJECT_HANDLE> publicKeys_;
};

// As with RSA, the place of the key decides. The engine hashes the data and sends the 32-byte
// digest with plain CKM_ECDSA; the answer is r and s, 32 bytes each.
TEST_F(EngineLocalEccTest, TokenKeySignsTheDigestOnTheTokenOthersInSoftware) {
  StoreDoesEcdsa();
  const struct {
    Place place;
    u32 tokenCalls;
  } cases[] = {{Place::kSession, 0}, {Place::kTokenExtractable, 0}, {Place::kTokenHeld, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.place));
    token_.signCalls = 0;
    CEngineEccLocal engine(&session_, CKM_ECDSA_SHA256, &token_);
    ASSERT_EQ(Start(engine, kEngineSign, EcPrivate(c.place)), CKR_OK);
    CBuffer data = Data(kAbc), signature = Room(64);
    ASSERT_EQ(engine.Sign(data, signature), CKR_OK);
    EXPECT_EQ(token_.signCalls, c.tokenCalls);
    EXPECT_EQ(signature.GetLength(), 64u);
    // ECDSA signatures usually differ from run to run, so they are verified and not compared.
    EXPECT_EQ(VerifyEc(CKM_ECDSA_SHA256, kAbc, Bytes(signature)), CKR_OK);
  }
  EXPECT_EQ(token_.lastMechanism, CKM_ECDSA);
  EXPECT_EQ(token_.lastInput, Sha256(kAbc));
  EXPECT_EQ(token_.lastOutputRoom, 64u);
}

TEST_F(EngineLocalEccTest, TokenSignErrors) {
  StoreDoesEcdsa();
  const CK_OBJECT_HANDLE key = EcPrivate(Place::kTokenHeld);
  CEngineEccLocal engine(&session_, CKM_ECDSA, &token_);
  // One byte less than the 64 of a P-256 signature. CKM_ECDSA does no hashing, so the digest given
  // here reaches the token unchanged.
  CBuffer data = Data(Sha256(kAbc)), signature = Room(63);
  ASSERT_EQ(Start(engine, kEngineSign, key), CKR_OK);
  EXPECT_EQ(engine.Sign(data, signature), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(signature.GetLength(), 64u);
  EXPECT_EQ(token_.signCalls, 0u);
  // Replaces the callback between two calls of the same engine. The first call stopped before the
  // token, so the operation is still open and the second one meets the error.
  token_.onSign = [](CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
    return CKR_DEVICE_ERROR;
  };
  EXPECT_EQ(engine.Sign(data, signature), CKR_DEVICE_ERROR);
  EXPECT_EQ(token_.lastMechanism, CKM_ECDSA);
  EXPECT_EQ(token_.lastInput, Sha256(kAbc));
  EXPECT_TRUE(Logged("EngineEccLocal - Failed to sign on token"));
  EXPECT_EQ(engine.GetOperation(), kEngineIdle);
  // The device error has ended the operation, so the third call is refused before the token is
  // asked.
  EXPECT_EQ(engine.Sign(data, signature), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_TRUE(Logged("EngineEccLocal - Operation not initialized"));
}

TEST_F(EngineLocalEccTest, TokenAgreementGoesThroughTheEnginesKdf) {
  StoreDoesEcdh();
  const std::vector<u8> peer = PeerPublicData();
  const std::vector<u8> shared = {'s', 'h', 'a', 'r', 'e', 'd'};
  // The token returns just the point product in both cases. The second one shows that the key
  // derivation with the shared data takes place in the engine.
  const struct {
    u32 kdf;
    std::vector<u8> shared;
  } cases[] = {{CKD_NULL, {}}, {CKD_SHA256_KDF, shared}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kdf);
    const std::vector<u8> parameter = EcdhParameter(c.kdf, c.shared, peer);
    CEngineEccDH software(&session_);
    // The software engine with the same private value and peer supplies the expected key, so the
    // comparison covers product and derivation together.
    const std::vector<u8> expected = Derive(software, EcPrivate(Place::kSession), parameter);
    ASSERT_EQ(expected.size(), 32u);
    token_.deriveKeyCalls = 0;
    CEngineEccDHLocal local(&session_, CKM_ECDH1_DERIVE, &token_);
    EXPECT_EQ(Derive(local, EcPrivate(Place::kTokenHeld), parameter), expected);
    EXPECT_EQ(token_.deriveKeyCalls, 1u);
    EXPECT_EQ(token_.lastMechanism, CKM_ECDH1_DERIVE);
    ASSERT_EQ(token_.lastParameter.size(), 28u);
    u32 kdf = 0;
    // The first four bytes of the record name the derivation function. The token is told about it,
    // although the callback here ignores it.
    std::memcpy(&kdf, token_.lastParameter.data(), 4);
    EXPECT_EQ(kdf, c.kdf);
    // An extractable token key derives in software.
    CEngineEccDHLocal extractable(&session_, CKM_ECDH1_DERIVE, &token_);
    EXPECT_EQ(Derive(extractable, EcPrivate(Place::kTokenExtractable), parameter), expected);
    // Still 1 from the held key: the extractable key did not go to the token.
    EXPECT_EQ(token_.deriveKeyCalls, 1u);
  }
  // CKD_NULL takes the raw X of the product.
  EXPECT_EQ(token_.lastOutputRoom, 64u);
}

TEST_F(EngineLocalEccTest, TokenAgreementFailuresCreateNoKey) {
  const std::vector<u8> peer = PeerPublicData();
  const std::vector<u8> parameter = EcdhParameter(CKD_SHA256_KDF, {}, peer);
  const struct {
    // An error code wins even if 64 bytes were delivered. With CKR_OK the amount decides: 31 is
    // one byte short of the X coordinate of a P-256 point.
    CK_RV tokenResult;
    u32 delivered;
    CK_RV expected;
  } cases[] = {
      {CKR_DEVICE_ERROR, 64, CKR_DEVICE_ERROR},
      // Success with nothing (or less than X) delivered must not become a
      // key hashed from an empty secret.
      {CKR_OK, 0, CKR_FUNCTION_FAILED},
      {CKR_OK, 31, CKR_FUNCTION_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delivered);
    token_.onDeriveKey = [&c](CK_OBJECT_HANDLE, const CK_MECHANISM*, CBuffer& out) {
      // Only the length is set. The bytes do not matter, since none of these cases may get as far
      // as using them.
      out.SetLength(c.delivered);
      return c.tokenResult;
    };
    // EcPrivate adds its two keys after this reading, so the comparison also relies on Add leaving
    // the list of created objects alone.
    const size_t before = session_.created.size();
    CEngineEccDHLocal engine(&session_, CKM_ECDH1_DERIVE, &token_);
    CK_RV rv = CKR_OK;
    EXPECT_TRUE(Derive(engine, EcPrivate(Place::kTokenHeld), parameter, &rv).empty());
    EXPECT_EQ(rv, c.expected);
    EXPECT_EQ(session_.created.size(), before);
  }
  EXPECT_TRUE(Logged("EngineEccLocal - Failed to derive key on token"));
}

// ---- key-pair generation ----

std::vector<Attr> RsaPublicTemplate() {
  // Names neither class nor key type; the engine has to complete them before the token sees the
  // template.
  return {Bool(CKA_TOKEN, true), Ulong(CKA_MODULUS_BITS, 1024), Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}),
          Bytes(CKA_ID, {7}), Bool(CKA_VERIFY, true)};
}
std::vector<Attr> RsaPrivateTemplate() {
  // The flags are the opposite of those in EcPrivateTemplate. The token receives neither of the
  // two from either engine, whatever value the caller gave.
  return {Bool(CKA_TOKEN, true), Bytes(CKA_ID, {7}), Bool(CKA_EXTRACTABLE, true), Bool(CKA_SENSITIVE, false),
          Bool(CKA_SIGN, true)};
}

TEST_F(EngineLocalTest, RsaTokenPairIsGeneratedByTheTokenWithCompletedTemplates) {
  // This callback lets the test token keep what it is given as objects, so the handles returned
  // below can be looked up.
  token_.onGenerateKeyPair = token_.StoreTemplates();
  CEngineKeyGenRsaLocal engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
  ASSERT_EQ(Start(engine, kEngineGenerate, 0), CKR_OK);
  auto publicTemplate = MakeSet(RsaPublicTemplate());
  auto privateTemplate = MakeSet(RsaPrivateTemplate());
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(engine.GenerateKeyPair(*publicTemplate, *privateTemplate, &publicKey, &privateKey), CKR_OK);
  EXPECT_EQ(token_.generateKeyPairCalls, 1u);
  EXPECT_EQ(token_.lastMechanism, CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_TRUE(token_.lastPublicTemplate.EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY));
  EXPECT_TRUE(token_.lastPublicTemplate.EqualsUlong(CKA_KEY_TYPE, CKK_RSA));
  EXPECT_TRUE(token_.lastPrivateTemplate.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY));
  EXPECT_TRUE(token_.lastPrivateTemplate.EqualsUlong(CKA_KEY_TYPE, CKK_RSA));
  // Left out of the request instead of being passed on with the caller's values. CKA_SIGN stays,
  // so the template is trimmed and not replaced.
  EXPECT_FALSE(token_.lastPrivateTemplate.Has(CKA_EXTRACTABLE));
  EXPECT_FALSE(token_.lastPrivateTemplate.Has(CKA_SENSITIVE));
  EXPECT_TRUE(token_.lastPrivateTemplate.EqualsBool(CKA_SIGN, true));
  EXPECT_NE(token_.Object(publicKey), nullptr);
  EXPECT_NE(token_.Object(privateKey), nullptr);
  // The token made both objects itself; the engine must not create them a second time in the
  // session.
  EXPECT_TRUE(session_.created.empty());
  EXPECT_EQ(engine.GetOperation(), kEngineIdle);
}

TEST_F(EngineLocalTest, RsaTokenPairTemplateErrorsReachNoToken) {
  // Each row changes one attribute of otherwise good templates. With remove set, only the type of
  // the change counts and its value is ignored.
  const struct {
    bool isPublic;
    Attr change;
    bool remove;
    CK_RV expected;
    const char* message;
  } cases[] = {
      {true, Ulong(CKA_CLASS, CKO_PRIVATE_KEY), false, CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenRsaLocal - Specified CKA_CLASS in public template not CKO_PUBLIC_KEY"},
      {false, Ulong(CKA_CLASS, CKO_PUBLIC_KEY), false, CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenRsaLocal - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY"},
      {true, Ulong(CKA_KEY_TYPE, CKK_EC), false, CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenRsaLocal - Specified CKA_KEY_TYPE in public key template not CKK_RSA"},
      {false, Ulong(CKA_KEY_TYPE, CKK_DSA), false, CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenRsaLocal - Specified CKA_KEY_TYPE in private key template not CKK_RSA"},
      {true, Attr{CKA_PUBLIC_EXPONENT, {}}, true, CKR_TEMPLATE_INCOMPLETE,
       "EngineKeyGenRsaLocal - CKA_PUBLIC_EXPONENT missing"},
      {true, Attr{CKA_MODULUS_BITS, {}}, true, CKR_TEMPLATE_INCOMPLETE,
       "EngineKeyGenRsaLocal - CKA_MODULUS_BITS missing"},
      {true, Ulong(CKA_MODULUS_BITS, 511), false, CKR_ATTRIBUTE_VALUE_INVALID,
       "EngineKeyGenRsaLocal - CKA_MODULUS_BITS too big or too small"},
      {true, Ulong(CKA_MODULUS_BITS, 4097), false, CKR_ATTRIBUTE_VALUE_INVALID,
       "EngineKeyGenRsaLocal - CKA_MODULUS_BITS too big or too small"},
  };
  // A working callback is in place, so a request that slipped through would succeed and show up in
  // the counters at the end.
  token_.onGenerateKeyPair = token_.StoreTemplates();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Needed because the rows for 511 and 4097 bits expect the same message.
    TraceLines::Clear();
    std::vector<Attr> publicList = RsaPublicTemplate(), privateList = RsaPrivateTemplate();
    std::vector<Attr>& list = c.isPublic ? publicList : privateList;
    list = c.remove ? Without(list, c.change.type) : With(list, c.change);
    auto publicTemplate = MakeSet(publicList);
    auto privateTemplate = MakeSet(privateList);
    CEngineKeyGenRsaLocal engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
    // Init succeeds each time: it does not see the templates, so their errors appear in
    // GenerateKeyPair.
    ASSERT_EQ(Start(engine, kEngineGenerate, 0), CKR_OK);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(engine.GenerateKeyPair(*publicTemplate, *privateTemplate, &publicKey, &privateKey), c.expected);
    EXPECT_TRUE(Logged(c.message));
  }
  EXPECT_EQ(token_.generateKeyPairCalls, 0u);
  EXPECT_EQ(token_.ObjectCount(), 0u);
}

TEST_F(EngineLocalTest, RsaSessionPairAndTokenFailure) {
  // The token refuses to generate, so the software run below can succeed only if the engine leaves
  // the token alone.
  token_.onGenerateKeyPair = [](const CK_MECHANISM*, CAttributes&, CAttributes&, CK_OBJECT_HANDLE*,
                                CK_OBJECT_HANDLE*) { return CKR_DEVICE_MEMORY; };
  {
    // A session private key is made in software.
    CEngineKeyGenRsaLocal engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
    ASSERT_EQ(Start(engine, kEngineGenerate, 0), CKR_OK);
    auto publicTemplate = MakeSet(RsaPublicTemplate());
    // Only the private template is turned into a session key while the public one still asks for
    // the token. The private template decides where the pair is generated.
    auto privateTemplate = MakeSet(With(RsaPrivateTemplate(), Bool(CKA_TOKEN, false)));
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    ASSERT_EQ(engine.GenerateKeyPair(*publicTemplate, *privateTemplate, &publicKey, &privateKey), CKR_OK);
    EXPECT_EQ(token_.generateKeyPairCalls, 0u);
    ASSERT_NE(session_.Object(privateKey), nullptr);
    EXPECT_EQ(session_.Object(privateKey)->GetValueLength(CKA_MODULUS), 128u);
  }
  CEngineKeyGenRsaLocal engine(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
  ASSERT_EQ(Start(engine, kEngineGenerate, 0), CKR_OK);
  auto publicTemplate = MakeSet(RsaPublicTemplate());
  auto privateTemplate = MakeSet(RsaPrivateTemplate());
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  // The same engine type with unchanged templates now goes to the token, and the token's code is
  // returned as it is, with no fallback to software.
  EXPECT_EQ(engine.GenerateKeyPair(*publicTemplate, *privateTemplate, &publicKey, &privateKey),
            CKR_DEVICE_MEMORY);
  EXPECT_TRUE(Logged("EngineKeyGenRsaLocal - Failed to generate key pair on token"));
  // Key generation takes no mechanism parameter.
  const u8 parameter[4] = {};
  CEngineKeyGenRsaLocal withParameter(&session_, CKM_RSA_PKCS_KEY_PAIR_GEN, &token_);
  CK_MECHANISM m = Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, parameter, sizeof(parameter));
  EXPECT_EQ(withParameter.Init(kEngineGenerate, &m, 0), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_TRUE(Logged("EngineKeyGenRsaLocal - No parameters for mechanism"));
}

std::vector<Attr> EcPublicTemplate() {
  // Asks for encryption, which the engine turns off for a token pair.
  return {Bool(CKA_TOKEN, true), Bytes(CKA_EC_PARAMS, kP256), Bytes(CKA_ID, {9}), Bool(CKA_ENCRYPT, true),
          Bool(CKA_VERIFY, true)};
}
std::vector<Attr> EcPrivateTemplate() {
  // Decryption and sign-recover are asked for here, so the test can tell that the engine overrides
  // them and does not just fill in missing values.
  return {Bool(CKA_TOKEN, true),       Bytes(CKA_ID, {9}),      Bool(CKA_EXTRACTABLE, false),
          Bool(CKA_SENSITIVE, true),   Bool(CKA_DECRYPT, true), Bool(CKA_SIGN, true),
          Bool(CKA_SIGN_RECOVER, true)};
}

TEST_F(EngineLocalTest, EcTokenPairIsGeneratedByTheTokenAsASigningPair) {
  token_.onGenerateKeyPair = token_.StoreTemplates();
  CEngineKeyGenEccLocal engine(&session_, CKM_EC_KEY_PAIR_GEN, &token_);
  ASSERT_EQ(Start(engine, kEngineGenerate, 0), CKR_OK);
  auto publicTemplate = MakeSet(EcPublicTemplate());
  auto privateTemplate = MakeSet(EcPrivateTemplate());
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(engine.GenerateKeyPair(*publicTemplate, *privateTemplate, &publicKey, &privateKey), CKR_OK);
  EXPECT_EQ(token_.generateKeyPairCalls, 1u);
  EXPECT_EQ(token_.lastMechanism, CKM_EC_KEY_PAIR_GEN);
  const CAttributes& pub = token_.lastPublicTemplate;
  const CAttributes& priv = token_.lastPrivateTemplate;
  EXPECT_TRUE(pub.EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY));
  EXPECT_TRUE(pub.EqualsUlong(CKA_KEY_TYPE, CKK_EC));
  EXPECT_TRUE(priv.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY));
  EXPECT_TRUE(priv.EqualsUlong(CKA_KEY_TYPE, CKK_EC));
  // The private template did not name the curve; the engine copied it from the public one.
  EXPECT_TRUE(priv.EqualsValue(CKA_EC_PARAMS, kP256.data(), static_cast<u32>(kP256.size())));
  // CKA_ENCRYPT was true and the other two were absent, yet the token receives an explicit false
  // for each. The loop for the private key checks the matching set.
  for (u32 type : {CKA_VERIFY_RECOVER, CKA_WRAP, CKA_ENCRYPT})
    EXPECT_TRUE(pub.EqualsBool(type, false)) << type;
  for (u32 type : {CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DECRYPT})
    EXPECT_TRUE(priv.EqualsBool(type, false)) << type;
  EXPECT_TRUE(pub.EqualsBool(CKA_VERIFY, true));
  EXPECT_TRUE(priv.EqualsBool(CKA_SIGN, true));
  EXPECT_FALSE(priv.Has(CKA_EXTRACTABLE));
  EXPECT_FALSE(priv.Has(CKA_SENSITIVE));
  EXPECT_NE(token_.Object(privateKey), nullptr);
}

TEST_F(EngineLocalTest, EcTokenPairRefusesAUsedIdAndBadTemplates) {
  token_.onGenerateKeyPair = token_.StoreTemplates();
  // The first two rows show that a key of either class blocks the identifier. The others leave the
  // token empty and spoil a template.
  const struct {
    const char* name;
    std::vector<Attr> existing;  // a key already on the token
    std::vector<Attr> publicList, privateList;
    CK_RV expected;
    const char* message;
  } cases[] = {
      {"public id used",
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Bytes(CKA_ID, {9})},
       EcPublicTemplate(),
       EcPrivateTemplate(),
       CKR_ATTRIBUTE_VALUE_INVALID,
       "EngineKeyGenEccLocal - CKA_ID already in use"},
      {"private id used",
       {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Bytes(CKA_ID, {9})},
       EcPublicTemplate(),
       EcPrivateTemplate(),
       CKR_ATTRIBUTE_VALUE_INVALID,
       "EngineKeyGenEccLocal - CKA_ID already in use"},
      {"no params",
       {},
       Without(EcPublicTemplate(), CKA_EC_PARAMS),
       EcPrivateTemplate(),
       CKR_TEMPLATE_INCOMPLETE,
       "EngineKeyGenEccLocal - CKA_EC_PARAMS missing"},
      {"public type",
       {},
       With(EcPublicTemplate(), Ulong(CKA_KEY_TYPE, CKK_RSA)),
       EcPrivateTemplate(),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenEccLocal - Specified CKA_KEY_TYPE in public key template not CKK_EC"},
      {"private class",
       {},
       EcPublicTemplate(),
       With(EcPrivateTemplate(), Ulong(CKA_CLASS, CKO_SECRET_KEY)),
       CKR_TEMPLATE_INCONSISTENT,
       "EngineKeyGenEccLocal - Specified CKA_CLASS in private template not CKO_PRIVATE_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a token of its own, so a key stored for one case cannot block the identifier 9
    // in the next.
    TestToken token;
    token.onGenerateKeyPair = token.StoreTemplates();
    TestSession session(&token);
    if (!c.existing.empty()) token.Add(c.existing);
    TraceLines::Clear();
    CEngineKeyGenEccLocal engine(&session, CKM_EC_KEY_PAIR_GEN, &token);
    ASSERT_EQ(Start(engine, kEngineGenerate, 0), CKR_OK);
    auto publicTemplate = MakeSet(c.publicList);
    auto privateTemplate = MakeSet(c.privateList);
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(engine.GenerateKeyPair(*publicTemplate, *privateTemplate, &publicKey, &privateKey), c.expected);
    EXPECT_TRUE(Logged(c.message));
    EXPECT_EQ(token.generateKeyPairCalls, 0u);
    // The key that was there before is still the only object, or there is none: a refused request
    // leaves the token as it was.
    EXPECT_EQ(token.ObjectCount(), c.existing.empty() ? 0u : 1u);
  }
}

TEST_F(EngineLocalTest, EcSessionPairIsMadeInSoftware) {
  token_.onGenerateKeyPair = token_.StoreTemplates();
  // The token's key with the same CKA_ID does not matter to a session pair.
  token_.Add({Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Bytes(CKA_ID, {9})});
  CEngineKeyGenEccLocal engine(&session_, CKM_EC_KEY_PAIR_GEN, &token_);
  ASSERT_EQ(Start(engine, kEngineGenerate, 0), CKR_OK);
  // Both templates ask for session objects, so the pair is made in software and the search for a
  // used identifier on the token does not apply.
  auto publicTemplate = MakeSet(With(EcPublicTemplate(), Bool(CKA_TOKEN, false)));
  auto privateTemplate = MakeSet(With(EcPrivateTemplate(), Bool(CKA_TOKEN, false)));
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(engine.GenerateKeyPair(*publicTemplate, *privateTemplate, &publicKey, &privateKey), CKR_OK);
  EXPECT_EQ(token_.generateKeyPairCalls, 0u);
  ASSERT_NE(session_.Object(privateKey), nullptr);
  // The private value of a P-256 key is 32 bytes. It can be read here because the session object
  // holds the whole key.
  EXPECT_EQ(session_.Object(privateKey)->GetValueLength(CKA_VALUE), 32u);
  const u8 parameter[2] = {5, 0};
  CEngineKeyGenEccLocal withParameter(&session_, CKM_EC_KEY_PAIR_GEN, &token_);
  CK_MECHANISM m = Mechanism(CKM_EC_KEY_PAIR_GEN, parameter, sizeof(parameter));
  // Only a failure is required, not a certain code, because the refusal comes from the general
  // initialization; the trace line shows that this engine reported it.
  EXPECT_NE(withParameter.Init(kEngineGenerate, &m, 0), CKR_OK);
  EXPECT_TRUE(Logged("EngineKeyGenEccLocal - Generic initialization failed"));
}

}  // namespace

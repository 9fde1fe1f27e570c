// The session, object and cryptographic bodies of the internal function
// list on a soft token: the codes they map, the two-call rule, template and
// argument checks, and what they answer before CryptoKi is initialised.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pkcs11/FunctionList.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

// Calls the entries of the function list in the order an application would and compares each
// return code, length and handle with a fixed expectation. The fixture writes the configuration,
// prepares a labelled soft token and fetches the list, but leaves C_Initialize to Start, so a test
// can also call before initialisation. Start finds the token by its label and stores a logged-in
// read-write session in session_, which the key helpers and the tests then share. Teardown
// finalises only when Start got as far as initialising.
constexpr char kLabel[] = "Bodies";
constexpr char kPin[] = "2468";

// The API takes non-const pointers even for input, so the cast only satisfies the signatures. Pass
// the result only as an input argument, because writing through it would modify a string literal.
u8* Bytes(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }

class Pkcs11Bodies : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // CryptoKi reads its own section; the soft tokens keep their PIN rules.
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n");
    ClearPathCaches();
    // The label and PIN given here are the ones Start searches for and logs in with, so they have
    // to stay in step.
    ASSERT_NE(Ready(kLabel, 0x40, kPin), nullptr);
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
  }
  void TearDown() override {
    // C_Finalize answers CKR_OK only after a successful C_Initialize. Without the flag, a test
    // that never calls Start would fail here.
    if (initialised_) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    SoftTokenFixture::TearDown();
  }

  // Initialised, a read-write session on the soft token, the user logged in.
  void Start() {
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    // Set before the remaining assertions, so that a failure further down in Start still leads to
    // C_Finalize in TearDown.
    initialised_ = true;
    CK_ULONG count = 16;
    CK_SLOT_ID slots[16];
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    // A session handle of 0 means none opened yet, so the search ends at the first matching token.
    for (CK_ULONG i = 0; i < count && session_ == 0; ++i) {
      CK_TOKEN_INFO info{};
      if (fl_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      // A token label is a fixed field padded with blanks and has no terminator, so only the six
      // characters of the wanted label are compared.
      if (std::memcmp(info.label, kLabel, std::strlen(kLabel)) != 0) continue;
      ASSERT_EQ(
          fl_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
          CKR_OK);
    }
    // Still 0 when no listed slot carried the label; the login below would then have no session to
    // work on.
    ASSERT_NE(session_, 0u);
    ASSERT_EQ(fl_->C_Login(session_, CKU_USER, Bytes(kPin), 4), CKR_OK);
  }

  // Makes a 16-byte AES session key whose encrypt and derive flags the caller chooses, while
  // decrypting, wrapping and extracting are always allowed. Aes(false) therefore gives a key that
  // decrypts but must be refused for encryption.
  CK_OBJECT_HANDLE Aes(bool encrypt, bool derive = false) {
    CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
    u32 length = 16;
    CK_BBOOL no = 0, yes = 1;
    CK_BBOOL enc = encrypt ? 1 : 0, der = derive ? 1 : 0;
    // The key length is a u32, so its attribute length is 4. The count of 7 passed to
    // C_GenerateKey must follow the number of entries here.
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &no, 1},       {CKA_VALUE_LEN, &length, 4}, {CKA_ENCRYPT, &enc, 1},
                        {CKA_DECRYPT, &yes, 1},    {CKA_WRAP, &yes, 1},         {CKA_DERIVE, &der, 1},
                        {CKA_EXTRACTABLE, &yes, 1}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(fl_->C_GenerateKey(session_, &mechanism, t, 7, &key), CKR_OK);
    return key;
  }

  // Returns the handles through pointers because ASSERT_EQ needs a void function. Both keys are
  // session objects.
  void RsaPair(CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // A modulus of 1024 bits gives signatures of 1024 / 8 = 128 bytes, the size of the signature
    // buffer in the recovery test.
    u32 bits = 1024;
    // Big-endian bytes: 1 * 65536 + 0 * 256 + 1 = 65537.
    u8 exponent[] = {1, 0, 1};
    CK_BBOOL no = 0, yes = 1;
    // The recover flags are separate attributes from CKA_VERIFY and CKA_SIGN, and the recovery
    // test depends on them.
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1},
                          {CKA_MODULUS_BITS, &bits, 4},
                          {CKA_PUBLIC_EXPONENT, exponent, 3},
                          {CKA_VERIFY, &yes, 1},
                          {CKA_VERIFY_RECOVER, &yes, 1}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_SIGN_RECOVER, &yes, 1}};
    ASSERT_EQ(fl_->C_GenerateKeyPair(session_, &mechanism, pub, 5, priv, 3, publicKey, privateKey), CKR_OK);
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  bool initialised_ = false;
  CK_SESSION_HANDLE session_ = 0;
};

using Pkcs11SessionBodies = Pkcs11Bodies;
using Pkcs11CryptoBodies = Pkcs11Bodies;

// Every body of these groups checks the initialisation first.
TEST_F(Pkcs11SessionBodies, BeforeInitializeEveryBodyAnswersNotInitialised) {
  CK_SESSION_HANDLE handle = 0;
  CK_SESSION_INFO info{};
  CK_ULONG length = 0;
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  u8 buffer[8] = {};
  // Wrapped in lambdas so that they run in the loop below, where a failure prints its index: 0 is
  // C_OpenSession, 9 is C_GenerateRandom. C_GetObjectSize and C_DigestEncryptUpdate are
  // unsupported even after Start, so their answer here shows that the initialisation check comes
  // before that refusal.
  const std::vector<std::function<CK_RV()>> calls = {
      [&] { return fl_->C_OpenSession(100, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); },
      [&] { return fl_->C_CloseSession(1); },
      [&] { return fl_->C_GetSessionInfo(1, &info); },
      [&] { return fl_->C_Login(1, CKU_USER, Bytes(kPin), 4); },
      [&] { return fl_->C_GetObjectSize(1, 1, &length); },
      [&] { return fl_->C_FindObjectsInit(1, nullptr, 0); },
      [&] { return fl_->C_DigestInit(1, &sha); },
      [&] { return fl_->C_Sign(1, buffer, 8, nullptr, &length); },
      [&] { return fl_->C_DigestEncryptUpdate(1, buffer, 8, buffer, &length); },
      [&] { return fl_->C_GenerateRandom(1, buffer, 8); },
  };
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i](), CKR_CRYPTOKI_NOT_INITIALIZED) << "call " << i;
}

TEST_F(Pkcs11SessionBodies, UnknownSessionsAndUnofferedFunctions) {
  Start();
  CK_SESSION_INFO info{};
  CK_ULONG length = 0;
  u8 data[4] = {};
  EXPECT_EQ(fl_->C_Login(0x7777, CKU_USER, Bytes(kPin), 4), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_GetSessionInfo(0x7777, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_Sign(0x7777, data, 4, nullptr, &length), CKR_SESSION_HANDLE_INVALID);
  // These three calls get a valid session, so the refusal concerns the function and not the
  // handle.
  EXPECT_EQ(fl_->C_GetObjectSize(session_, 1, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(fl_->C_DigestEncryptUpdate(session_, data, 4, data, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(fl_->C_DecryptVerifyUpdate(session_, data, 4, data, &length), CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(fl_->C_GetSessionInfo(session_, &info), CKR_OK);
  // This state exists only for a read-write session with the user logged in, so it also confirms
  // what Start set up.
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(Pkcs11SessionBodies, TemplatesObjectsAndSearches) {
  Start();
  // A null template with a count is refused before the session sees it.
  EXPECT_EQ(fl_->C_FindObjectsInit(session_, nullptr, 2), CKR_TEMPLATE_INCONSISTENT);
  CK_OBJECT_HANDLE object = 0;
  EXPECT_EQ(fl_->C_CreateObject(session_, nullptr, 2, &object), CKR_TEMPLATE_INCONSISTENT);

  u32 dataClass = CKO_DATA;
  CK_BBOOL no = 0;
  char label[] = "mine";
  char value[] = "some value";
  // The lengths leave out the terminating zero: 4 for "mine" and 10 for "some value". CKA_TOKEN is
  // false, so the object lives only as long as its session.
  CK_ATTRIBUTE t[] = {
      {CKA_CLASS, &dataClass, 4}, {CKA_TOKEN, &no, 1}, {CKA_LABEL, label, 4}, {CKA_VALUE, value, 10}};
  ASSERT_EQ(fl_->C_CreateObject(session_, t, 4, &object), CKR_OK);
  CK_OBJECT_HANDLE copy = 0;
  char other[] = "copy";
  // Only the label is replaced. The value must come over from the source object, which the reads
  // below check, and the new label lets the later search single out the copy.
  CK_ATTRIBUTE relabel = {CKA_LABEL, other, 4};
  ASSERT_EQ(fl_->C_CopyObject(session_, object, &relabel, 1, &copy), CKR_OK);
  EXPECT_NE(copy, object);

  // Two-call rule per attribute: the length, a short buffer, the value.
  CK_ATTRIBUTE read = {CKA_VALUE, nullptr, 0};
  ASSERT_EQ(fl_->C_GetAttributeValue(session_, copy, &read, 1), CKR_OK);
  EXPECT_EQ(read.ulValueLen, 10u);
  char small[4];
  // The buffer holds 4 bytes and the value needs 10, so the call must fail instead of returning a
  // truncated value.
  read = {CKA_VALUE, small, 4};
  EXPECT_EQ(fl_->C_GetAttributeValue(session_, copy, &read, 1), CKR_BUFFER_TOO_SMALL);
  char whole[16] = {};
  read = {CKA_VALUE, whole, 16};
  ASSERT_EQ(fl_->C_GetAttributeValue(session_, copy, &read, 1), CKR_OK);
  // The call has lowered ulValueLen from the 16 offered to the 10 written, so it marks the end of
  // the text.
  EXPECT_EQ(std::string(whole, read.ulValueLen), "some value");

  // An empty template finds both; a label search one, then nothing more.
  ASSERT_EQ(fl_->C_FindObjectsInit(session_, nullptr, 0), CKR_OK);
  EXPECT_EQ(fl_->C_FindObjectsInit(session_, nullptr, 0), CKR_OPERATION_ACTIVE);
  CK_OBJECT_HANDLE handles[8];
  CK_ULONG count = 0;
  ASSERT_EQ(fl_->C_FindObjects(session_, handles, 8, &count), CKR_OK);
  // A lower bound, because other objects visible to the session may match an empty template too.
  EXPECT_GE(count, 2u);
  ASSERT_EQ(fl_->C_FindObjectsFinal(session_), CKR_OK);
  EXPECT_EQ(fl_->C_FindObjectsFinal(session_), CKR_OPERATION_NOT_INITIALIZED);
  CK_ATTRIBUTE byLabel = {CKA_LABEL, other, 4};
  ASSERT_EQ(fl_->C_FindObjectsInit(session_, &byLabel, 1), CKR_OK);
  // Room for one handle only, so the next call shows whether the search is exhausted. An exhausted
  // search answers CKR_OK with a count of 0, not an error.
  ASSERT_EQ(fl_->C_FindObjects(session_, handles, 1, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(handles[0], copy);
  ASSERT_EQ(fl_->C_FindObjects(session_, handles, 1, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(fl_->C_FindObjectsFinal(session_), CKR_OK);

  EXPECT_EQ(fl_->C_DestroyObject(session_, copy), CKR_OK);
  // The handle died with the first call, so destroying it twice is an error and not a silent
  // success.
  EXPECT_EQ(fl_->C_DestroyObject(session_, copy), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Pkcs11SessionBodies, OperationStateTravelsWithItsMechanism) {
  Start();
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(fl_->C_DigestInit(session_, &sha), CKR_OK);
  ASSERT_EQ(fl_->C_DigestUpdate(session_, Bytes("ab"), 2), CKR_OK);
  // A length query answers 0 and the size, the operation untouched.
  CK_ULONG length = 0;
  ASSERT_EQ(fl_->C_GetOperationState(session_, nullptr, &length), CKR_OK);
  // The mechanism takes the last 4 bytes of the state; this check keeps the subtraction below from
  // wrapping around.
  ASSERT_GT(length, 4u);
  std::vector<u8> state(length);
  ASSERT_EQ(fl_->C_GetOperationState(session_, state.data(), &length), CKR_OK);
  u32 mechanism = 0;
  // The offset has no guaranteed alignment for a u32, hence memcpy and not a pointer cast.
  std::memcpy(&mechanism, state.data() + length - 4, 4);
  EXPECT_EQ(mechanism, CKM_SHA256);

  // Restored in another session, the digest goes on where it stopped.
  CK_SESSION_INFO info{};
  // Supplies the slot of the first session, so that the second one is opened on the same token.
  ASSERT_EQ(fl_->C_GetSessionInfo(session_, &info), CKR_OK);
  CK_SESSION_HANDLE second = 0;
  ASSERT_EQ(fl_->C_OpenSession(info.slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_OK);
  // Both key handles are 0 because a digest uses neither an encryption nor an authentication key.
  ASSERT_EQ(fl_->C_SetOperationState(second, state.data(), length, 0, 0), CKR_OK);
  ASSERT_EQ(fl_->C_DigestUpdate(second, Bytes("c"), 1), CKR_OK);
  u8 digest[32];
  CK_ULONG digestLength = sizeof digest;
  ASSERT_EQ(fl_->C_DigestFinal(second, digest, &digestLength), CKR_OK);
  // The first session hashed "ab" and the second only "c", so this value appears only if the
  // restored state carried the first two bytes over.
  EXPECT_EQ(digest[0], 0xBA);  // SHA-256("abc")
  EXPECT_EQ(digest[31], 0xAD);
  // Four bytes have room for the trailing mechanism but for no digest state.
  EXPECT_EQ(fl_->C_SetOperationState(second, state.data(), 4, 0, 0), CKR_SAVED_STATE_INVALID);
  EXPECT_EQ(fl_->C_CloseSession(second), CKR_OK);
}

TEST_F(Pkcs11CryptoBodies, OutputBuffersFollowTheTwoCallRule) {
  Start();
  const CK_OBJECT_HANDLE key = Aes(true);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  // Two AES blocks of 16 bytes. ECB adds no padding, so the output is 32 bytes as well.
  u8 data[32] = {1, 2, 3};
  ASSERT_EQ(fl_->C_EncryptInit(session_, &ecb, key), CKR_OK);
  // The query answers 0 with the size; the short buffer 0x150 with the size;
  // the operation stays until a call with room ends it.
  CK_ULONG length = 0;
  ASSERT_EQ(fl_->C_Encrypt(session_, data, 32, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 32u);
  u8 out[64];
  length = 8;
  EXPECT_EQ(fl_->C_Encrypt(session_, data, 32, out, &length), CKR_BUFFER_TOO_SMALL);
  // The failed call has replaced the 8 passed in by the size needed, so a caller can retry without
  // a separate query.
  EXPECT_EQ(length, 32u);
  length = sizeof out;
  ASSERT_EQ(fl_->C_Encrypt(session_, data, 32, out, &length), CKR_OK);
  EXPECT_EQ(length, 32u);
  // The successful call ended the operation; another encryption needs a new C_EncryptInit.
  EXPECT_EQ(fl_->C_Encrypt(session_, data, 32, out, &length), CKR_OPERATION_NOT_INITIALIZED);

  // Sign with recovery: a length query of the recovered data answers 0.
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  RsaPair(&publicKey, &privateKey);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(fl_->C_SignRecoverInit(session_, &rsa, privateKey), CKR_OK);
  u8 signature[128];
  CK_ULONG signatureLength = sizeof signature;
  ASSERT_EQ(fl_->C_SignRecover(session_, Bytes("hello"), 5, signature, &signatureLength), CKR_OK);
  ASSERT_EQ(fl_->C_VerifyRecoverInit(session_, &rsa, publicKey), CKR_OK);
  CK_ULONG recoveredLength = 0;
  ASSERT_EQ(fl_->C_VerifyRecover(session_, signature, signatureLength, nullptr, &recoveredLength), CKR_OK);
  // A query may report an upper bound instead of the exact size, so only the minimum is checked.
  // The second call sets the real length, which cuts the vector down to "hello".
  ASSERT_GE(recoveredLength, 5u);
  std::vector<u8> recovered(recoveredLength);
  ASSERT_EQ(fl_->C_VerifyRecover(session_, signature, signatureLength, recovered.data(), &recoveredLength),
            CKR_OK);
  EXPECT_EQ(std::string(recovered.begin(), recovered.begin() + recoveredLength), "hello");
}

TEST_F(Pkcs11CryptoBodies, KeyCodesAreThoseOfTheCallingFunction) {
  Start();
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  // The same unknown handle goes to every function below, so a difference in the code comes from
  // the role the key has in that call.
  const CK_OBJECT_HANDLE missing = 0x4444;
  EXPECT_EQ(fl_->C_SignInit(session_, &rsa, missing), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_EncryptInit(session_, &ecb, missing), CKR_KEY_HANDLE_INVALID);
  const CK_OBJECT_HANDLE key = Aes(true);
  u8 wrapped[64];
  CK_ULONG wrappedLength = sizeof wrapped;
  EXPECT_EQ(fl_->C_WrapKey(session_, &ecb, missing, key, wrapped, &wrappedLength),
            CKR_WRAPPING_KEY_HANDLE_INVALID);
  u32 secretClass = CKO_SECRET_KEY, aesType = CKK_AES;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secretClass, 4}, {CKA_KEY_TYPE, &aesType, 4}};
  CK_OBJECT_HANDLE unwrapped = 0;
  EXPECT_EQ(fl_->C_UnwrapKey(session_, &ecb, missing, wrapped, 16, t, 2, &unwrapped),
            CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  // A null mechanism is refused as invalid rather than read.
  EXPECT_EQ(fl_->C_SignInit(session_, nullptr, key), CKR_MECHANISM_INVALID);
  // A null template with a count of 0 is consistent, which leaves the mechanism as the reason for
  // the refusal.
  EXPECT_EQ(fl_->C_GenerateKey(session_, nullptr, nullptr, 0, &unwrapped), CKR_MECHANISM_INVALID);
}

TEST_F(Pkcs11CryptoBodies, KeyUsageFlagsAreHonoured) {
  Start();
  const CK_OBJECT_HANDLE decryptOnly = Aes(false);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(fl_->C_EncryptInit(session_, &ecb, decryptOnly), CKR_KEY_FUNCTION_NOT_PERMITTED);
  // The same key and mechanism work in the permitted direction, so the refusal above came from the
  // usage flag alone.
  ASSERT_EQ(fl_->C_DecryptInit(session_, &ecb, decryptOnly), CKR_OK);
  // A base key without CKA_DERIVE keeps the code that says why.
  CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_BBOOL no = 0;
  u8 id[] = {0x1D};
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_ID, id, 1}};
  // CKA_DERIVE is turned off explicitly, so the refusal at the end does not depend on a default.
  // Both halves carry the same CKA_ID.
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_DERIVE, &no, 1}, {CKA_ID, id, 1}};
  CK_OBJECT_HANDLE ecPublic = 0, ecPrivate = 0;
  ASSERT_EQ(fl_->C_GenerateKeyPair(session_, &ecGen, pub, 3, priv, 3, &ecPublic, &ecPrivate), CKR_OK);
  // An uncompressed P-256 point takes 65 bytes, or 67 inside a DER octet string, so 80 is enough
  // for either form.
  u8 point[80] = {};
  CK_ATTRIBUTE readPoint = {CKA_EC_POINT, point, sizeof point};
  ASSERT_EQ(fl_->C_GetAttributeValue(session_, ecPublic, &readPoint, 1), CKR_OK);
#pragma pack(push, 1)
  // Packed, so no padding separates a length from the pointer after it. With 8-byte pointers the
  // size is 4 + 4 + 8 + 4 + 8 = 28, where natural alignment would give 32; sizeof params passes
  // that size on.
  struct {
    u32 kdf;
    u32 sharedLength;
    void* shared;
    u32 publicLength;
    void* publicData;
  } params{CKD_NULL, 0, nullptr, readPoint.ulValueLen, point};
#pragma pack(pop)
  CK_MECHANISM ecdh{CKM_ECDH1_DERIVE, &params, sizeof params};
  u32 secretClass = CKO_SECRET_KEY, genericType = CKK_GENERIC_SECRET, length = 32;
  CK_ATTRIBUTE t[] = {
      {CKA_CLASS, &secretClass, 4}, {CKA_KEY_TYPE, &genericType, 4}, {CKA_VALUE_LEN, &length, 4}};
  CK_OBJECT_HANDLE derived = 0;
  // The point, the parameters and the template are filled in properly, so the missing derive
  // permission is what remains to be refused.
  EXPECT_EQ(fl_->C_DeriveKey(session_, &ecdh, ecPrivate, t, 3, &derived), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// Each start reads the key as it is then: a change between two starts is
// seen by the second, and so is a counterpart gone.
TEST_F(Pkcs11CryptoBodies, EachStartReadsTheKeyAfresh) {
  Start();
  CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_BBOOL no = 0, yes = 1;
  u8 id[] = {0x2E};
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_ID, id, 1}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, 1}};
  CK_OBJECT_HANDLE ecPublic = 0, ecPrivate = 0;
  ASSERT_EQ(fl_->C_GenerateKeyPair(session_, &ecGen, pub, 3, priv, 3, &ecPublic, &ecPrivate), CKR_OK);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  u8 hash[32] = {7};
  // An ECDSA signature on P-256 is two 32-byte numbers, r and s, one after the other.
  u8 signature[64];
  CK_ULONG length = sizeof signature;
  ASSERT_EQ(fl_->C_SignInit(session_, &ecdsa, ecPrivate), CKR_OK);
  ASSERT_EQ(fl_->C_Sign(session_, hash, sizeof hash, signature, &length), CKR_OK);
  ASSERT_EQ(fl_->C_VerifyInit(session_, &ecdsa, ecPublic), CKR_OK);
  // A complete sign and verify round first, so the failures below can be put down to the changes
  // made in between.
  EXPECT_EQ(fl_->C_Verify(session_, hash, sizeof hash, signature, length), CKR_OK);

  CK_ATTRIBUTE noSign = {CKA_SIGN, &no, 1};
  ASSERT_EQ(fl_->C_SetAttributeValue(session_, ecPrivate, &noSign, 1), CKR_OK);
  EXPECT_EQ(fl_->C_SignInit(session_, &ecdsa, ecPrivate), CKR_KEY_FUNCTION_NOT_PERMITTED);
  CK_ATTRIBUTE sign = {CKA_SIGN, &yes, 1};
  // Signing is allowed again before the public key goes; otherwise the last start would fail
  // because of the flag and prove nothing about the missing counterpart.
  ASSERT_EQ(fl_->C_SetAttributeValue(session_, ecPrivate, &sign, 1), CKR_OK);
  ASSERT_EQ(fl_->C_DestroyObject(session_, ecPublic), CKR_OK);
  // Only the failure itself is required here; the test does not fix which code it carries.
  EXPECT_NE(fl_->C_SignInit(session_, &ecdsa, ecPrivate), CKR_OK);
}

TEST_F(Pkcs11CryptoBodies, TemplateChecksOfTheKeyMakingBodies) {
  Start();
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE a = 0, b = 0;
  u32 bits = 1024;
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, 4}};
  // The null template with a count of 1 stands first in the public and then in the private
  // position, so each of the two is checked separately.
  EXPECT_EQ(fl_->C_GenerateKeyPair(session_, &rsaGen, nullptr, 1, pub, 1, &a, &b), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(fl_->C_GenerateKeyPair(session_, &rsaGen, pub, 1, nullptr, 1, &a, &b), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(fl_->C_GenerateKey(session_, &aesGen, nullptr, 3, &a), CKR_TEMPLATE_INCONSISTENT);
  // A value the generation sets itself may not be given.
  u8 value[16] = {};
  u32 length = 16;
  CK_ATTRIBUTE withValue[] = {{CKA_VALUE_LEN, &length, 4}, {CKA_VALUE, value, 16}};
  EXPECT_EQ(fl_->C_GenerateKey(session_, &aesGen, withValue, 2, &a), CKR_ATTRIBUTE_TYPE_INVALID);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  // ECB is no derivation mechanism and no base key was made, yet the answer names the template, so
  // that check comes first. The same holds for the unwrapping below.
  EXPECT_EQ(fl_->C_DeriveKey(session_, &ecb, 1, nullptr, 1, &a), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(fl_->C_UnwrapKey(session_, &ecb, 1, value, 16, nullptr, 1, &a), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(Pkcs11CryptoBodies, RandomNumbers) {
  Start();
  u8 random[64] = {};
  EXPECT_EQ(fl_->C_GenerateRandom(session_, random, 0), CKR_OK);
  // A request for 0 bytes succeeds and leaves the zeroed buffer alone.
  EXPECT_EQ(random[0], 0);
  ASSERT_EQ(fl_->C_GenerateRandom(session_, random, sizeof random), CKR_OK);
  int zeros = 0;
  for (u8 byte : random) zeros += byte == 0;
  // Among 64 random bytes about 64 / 256 = 0.25 zeros are expected, so 16 will practically never
  // occur by chance. Filling only the first 48 bytes would leave at least 16 zeros and fail.
  EXPECT_LT(zeros, 16);
  EXPECT_EQ(fl_->C_GenerateRandom(session_, nullptr, 8), CKR_ARGUMENTS_BAD);
}

}  // namespace

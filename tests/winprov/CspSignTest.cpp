// The provider's hashes and signatures on a soft token: the key a key
// spec finds, the mechanism the token gets, the byte order of
// the answer, the login and what a hostile caller gets.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/SoftDigest.h"
#include "pki/CapiNames.h"
#include "rpc/ConnectionLogins.h"
#include "rpc/SerializeCSP.h"
#include "pkcs11/HelperPkcs11Cms.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSoftFixture.h"
#include "winprov/ProviderAgent.h"
#include "winprov/csp/CspFunctionTable.h"
#include "winprov/csp/CspHashStore.h"
#include "winprov/csp/CspHashes.h"
#include "winprov/csp/CspKeyLookup.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspLogin.h"
#include "winprov/csp/CspSign.h"

namespace {

constexpr u32 kAtKeyExchange = 1;
constexpr u32 kAtSignature = 2;

using Bytes = std::vector<u8>;

struct Digest {
  u32 algorithm;
  CK_MECHANISM_TYPE rsa;
  CK_MECHANISM_TYPE ec;
  u32 size;
};
const Digest kDigests[] = {
    {kCalgSha1, CKM_SHA1_RSA_PKCS, CKM_ECDSA_SHA1, 20},
    {kCalgSha256, CKM_SHA256_RSA_PKCS, CKM_ECDSA_SHA256, 32},
    {kCalgSha384, CKM_SHA384_RSA_PKCS, CKM_ECDSA_SHA384, 48},
    {kCalgSha512, CKM_SHA512_RSA_PKCS, CKM_ECDSA_SHA512, 64},
};

class CspSignTest : public CspSoftFixture {
 protected:
  // "Rsa": an RSA signature key (non-repudiation) and a P-256 exchange key;
  // "Ec": the other way round.
  void Tokens() {
    MakeToken("Rsa");
    MakeToken("Ec");
    Start();
    rsaSlot_ = SlotOf("Rsa");
    ecSlot_ = SlotOf("Ec");
    testcert::Spec spec;
    spec.rsa = true;
    spec.keyUsage = 0xC0;
    spec.subject = "Rsa Signer";
    rsaSign_ = AddKey(rsaSlot_, "rsa-sign", spec);
    spec.rsa = false;
    spec.keyUsage = 0x80;
    spec.subject = "Ec Exchange";
    spec.serial = 2;
    ecExchange_ = AddKey(rsaSlot_, "ec-exchange", spec);
    spec.keyUsage = 0x40;
    spec.subject = "Ec Signer";
    spec.serial = 3;
    ecSign_ = AddKey(ecSlot_, "ec-sign", spec);
    spec.rsa = true;
    spec.keyUsage = 0xA0;
    spec.subject = "Rsa Exchange";
    spec.serial = 4;
    rsaExchange_ = AddKey(ecSlot_, "rsa-exchange", spec);
  }

  u32 Context(u32 slot, u32 flags = 0) { return CspTestAcquire("Slot" + std::to_string(slot), flags); }

  u32 Hash(u32 context, u32 algorithm, const Bytes& data) {
    u32 hash = 0;
    EXPECT_TRUE(CreateHash(context, algorithm, 0, 0, &hash));
    if (!data.empty()) {
      EXPECT_TRUE(HashData(context, hash, data.data(), static_cast<u32>(data.size()), 0));
    }
    return hash;
  }

  // The public key object of the key spec, with its session.
  CK_OBJECT_HANDLE PublicKey(u32 context, u32 keySpec, u32* session) {
    CspContext* record = CspGetContext(context);
    u32 object = 0;
    EXPECT_TRUE(CspFindKey(record, keySpec, false, session, &object));
    CspReleaseContextRef(record);
    return object;
  }

  // The signature of the hash: the size a null buffer gives first.
  Bytes Sign(u32 context, u32 hash, u32 keySpec, u32 flags = 0) {
    u32 size = 0;
    EXPECT_TRUE(SignHash(context, hash, keySpec, nullptr, flags, nullptr, &size)) << std::hex << OsGetLastError();
    Bytes signature(size);
    u32 length = size;
    EXPECT_TRUE(SignHash(context, hash, keySpec, nullptr, flags, signature.data(), &length))
        << std::hex << OsGetLastError();
    signature.resize(length);
    return signature;
  }

  // The token's verdict on a signature in the token's byte order.
  CK_RV Verify(u32 session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const Bytes& data,
               const Bytes& signature) {
    CK_MECHANISM m{mechanism, nullptr, 0};
    return HelperPkcs11VerifyData(session, key, &m, data.data(), static_cast<u32>(data.size()), signature.data(),
                                  static_cast<u32>(signature.size()));
  }

  static Bytes Reversed(Bytes bytes) {
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
  }

  u32 rsaSlot_ = 0, ecSlot_ = 0;
  SoftKey rsaSign_, ecExchange_, ecSign_, rsaExchange_;
};

// Each key spec finds the key its certificate's usage suits, and
// every digest signs: RSA little-endian, EC as r then s.
TEST_F(CspSignTest, EachKeySpecificationSignsEveryDigest) {
  Tokens();
  const Bytes message = {'a', 'b', 'c'};
  struct Case {
    u32 slot;
    u32 keySpec;
    bool rsa;
  };
  const Case cases[] = {{rsaSlot_, kAtSignature, true},
                        {rsaSlot_, kAtKeyExchange, false},
                        {ecSlot_, kAtSignature, false},
                        {ecSlot_, kAtKeyExchange, true}};
  for (const Case& c : cases) {
    const u32 context = Context(c.slot);
    u32 session = 0;
    const CK_OBJECT_HANDLE publicKey = PublicKey(context, c.keySpec, &session);
    for (const Digest& d : kDigests) {
      SCOPED_TRACE(testing::Message() << "slot " << c.slot << " key " << c.keySpec << " alg " << d.algorithm);
      const u32 hash = Hash(context, d.algorithm, message);
      u32 size = 0;
      ASSERT_TRUE(SignHash(context, hash, c.keySpec, nullptr, 0, nullptr, &size));
      // For EC an upper bound: the point's length less its header.
      EXPECT_TRUE(c.rsa ? size == 256 : size == 64 || size == 65) << size;
      const Bytes signature = Sign(context, hash, c.keySpec);
      ASSERT_EQ(signature.size(), c.rsa ? 256u : 64u);
      EXPECT_EQ(Verify(session, publicKey, c.rsa ? d.rsa : d.ec, message, c.rsa ? Reversed(signature) : signature),
                CKR_OK);
      // The provider's own verification with a key record of the public key.
      u32 keyHandle = 0;
      CspKey* key = CspNewKey(context, c.keySpec, &keyHandle);
      ASSERT_NE(key, nullptr);
      key->object = static_cast<u32>(publicKey);
      const u32 again = Hash(context, d.algorithm, message);
      EXPECT_TRUE(VerifySignature(context, again, signature.data(), static_cast<u32>(signature.size()), keyHandle,
                                  nullptr, 0));
      Bytes wrong = signature;
      wrong[wrong.size() / 2] ^= 1;
      EXPECT_FALSE(VerifySignature(context, again, wrong.data(), static_cast<u32>(wrong.size()), keyHandle,
                                   nullptr, 0));
      EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteFail));
      EXPECT_TRUE(DestroyHash(context, hash));
      EXPECT_TRUE(DestroyHash(context, again));
    }
    EXPECT_TRUE(ReleaseContext(context, 0));
  }
}

// Raw data up to 65536 bytes goes to the token with the combined
// mechanism; a bigger hash, a set value and CRYPT_NOHASHOID go as a
// DigestInfo or the bare value with CKM_RSA_PKCS.
TEST_F(CspSignTest, TheTokenHashesOnlyWhatIsStillRaw) {
  Tokens();
  const u32 context = Context(rsaSlot_);
  u32 session = 0;
  const CK_OBJECT_HANDLE publicKey = PublicKey(context, kAtSignature, &session);
  CspContext* record = CspGetContext(context);
  u32 keySession = 0, privateKey = 0;
  ASSERT_TRUE(CspFindKey(record, kAtSignature, true, &keySession, &privateKey));
  CspReleaseContextRef(record);

  const Bytes full(kCspHashRawLimit, 0x5A);
  Bytes over = full;
  over.push_back(0x5A);
  u8 value[32];
  u32 valueLength = sizeof value;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, over.data(), static_cast<u32>(over.size()), value, &valueLength));
  const Bytes overValue(value, value + 32);
  u8 info[64];
  u32 infoLength = sizeof info;
  ASSERT_TRUE(HelperPkcs11BuildDigestInfo(CKM_SHA256, value, 32, info, &infoLength));
  const Bytes overInfo(info, info + infoLength);

  struct Case {
    const char* name;
    bool setValue;  // HP_HASHVAL instead of data
    const Bytes* data;
    u32 flags;
    CK_MECHANISM_TYPE mechanism;
    Bytes signed_;  // what the token signs; empty: the data itself
  };
  const std::vector<Case> cases = {
      {"raw", false, &full, 0, CKM_SHA256_RSA_PKCS, {}},
      {"digested", false, &over, 0, CKM_RSA_PKCS, overInfo},
      {"set", true, &over, 0, CKM_RSA_PKCS, overInfo},
      {"bare", false, &over, kCspCryptNoHashOid, CKM_RSA_PKCS, overValue},
      {"bare raw", false, &full, kCspCryptNoHashOid, CKM_RSA_PKCS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u32 hash = 0;
    if (c.setValue) {
      hash = Hash(context, kCalgSha256, {});
      ASSERT_TRUE(SetHashParam(context, hash, kCspHpHashVal, overValue.data(), 0));
    } else {
      hash = Hash(context, kCalgSha256, *c.data);
    }
    // Preparing takes the raw data from the hash it is given: ask a copy.
    u32 copy = 0;
    ASSERT_TRUE(DuplicateHash(context, hash, nullptr, 0, &copy));
    u32 mechanism = 0;
    CBuffer data;
    ASSERT_TRUE(CspPrepareSignData(c.flags, CspGetContextHash(context, copy), keySession, privateKey, &mechanism,
                                   &data));
    EXPECT_EQ(mechanism, c.mechanism);
    Bytes expected = c.signed_;
    if (expected.empty()) {
      if (c.mechanism == CKM_RSA_PKCS) {
        u8 bare[32];
        u32 n = sizeof bare;
        ASSERT_TRUE(DigestCompute(CKM_SHA256, c.data->data(), static_cast<u32>(c.data->size()), bare, &n));
        expected.assign(bare, bare + n);
      } else {
        expected = *c.data;
      }
    }
    EXPECT_EQ(Bytes(data.GetData(), data.GetData() + data.GetLength()), expected);
    const Bytes signature = Sign(context, hash, kAtSignature, c.flags);
    EXPECT_EQ(Verify(session, publicKey, c.mechanism, c.mechanism == CKM_RSA_PKCS ? expected : *c.data,
                     Reversed(signature)),
              CKR_OK);
  }
  EXPECT_TRUE(ReleaseContext(context, 0));
}

// The three states of a hash, and the algorithms without a digest here.
TEST_F(CspSignTest, AHashCollectsDigestsOrHoldsASetValue) {
  Tokens();
  const u32 context = Context(rsaSlot_);
  const u32 hash = Hash(context, kCalgSha256, Bytes(kCspHashRawLimit, 1));
  CspHash* record = CspGetContextHash(context, hash);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(CspHashIsRaw(*record));
  u8 first[32], second[32];
  u32 length = 0;
  ASSERT_TRUE(GetHashParam(context, hash, kCspHpHashVal, nullptr, &length, 0));
  EXPECT_EQ(length, 32u);
  length = 31;
  EXPECT_FALSE(GetHashParam(context, hash, kCspHpHashVal, first, &length, 0));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBufferTooSmall));
  length = 32;
  ASSERT_TRUE(GetHashParam(context, hash, kCspHpHashVal, first, &length, 0));
  // Reading the value keeps the hash open; the next byte digests it.
  const u8 one = 1;
  ASSERT_TRUE(HashData(context, hash, &one, 1, 0));
  EXPECT_FALSE(CspHashIsRaw(*record));
  ASSERT_TRUE(GetHashParam(context, hash, kCspHpHashVal, second, &length, 0));
  u8 expected[32];
  u32 n = sizeof expected;
  const Bytes all(kCspHashRawLimit + 1, 1);
  ASSERT_TRUE(DigestCompute(CKM_SHA256, all.data(), static_cast<u32>(all.size()), expected, &n));
  EXPECT_EQ(std::memcmp(second, expected, 32), 0);
  EXPECT_NE(std::memcmp(first, second, 32), 0);
  u32 word = 0;
  length = 4;
  ASSERT_TRUE(GetHashParam(context, hash, kCspHpAlgid, reinterpret_cast<u8*>(&word), &length, 0));
  EXPECT_EQ(word, kCalgSha256);
  ASSERT_TRUE(GetHashParam(context, hash, kCspHpHashSize, reinterpret_cast<u8*>(&word), &length, 0));
  EXPECT_EQ(word, 32u);
  EXPECT_FALSE(GetHashParam(context, hash, 3, reinterpret_cast<u8*>(&word), &length, 0));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadType));
  // A set value ends the data.
  ASSERT_TRUE(SetHashParam(context, hash, kCspHpHashVal, expected, 0));
  EXPECT_FALSE(HashData(context, hash, &one, 1, 0));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteFail));
  EXPECT_FALSE(SetHashParam(context, hash, kCspHpAlgid, expected, 0));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadType));

  // The SSL3 hash takes only a value of 36 bytes.
  const u32 ssl = Hash(context, kCalgSsl3ShaMd5, {});
  EXPECT_FALSE(HashData(context, ssl, &one, 1, 0));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteFail));
  const Bytes value36(36, 0x36);
  ASSERT_TRUE(SetHashParam(context, ssl, kCspHpHashVal, value36.data(), 0));
  u8 back[36];
  length = sizeof back;
  ASSERT_TRUE(GetHashParam(context, ssl, kCspHpHashVal, back, &length, 0));
  EXPECT_EQ(Bytes(back, back + 36), value36);

  u32 none = 0;
  EXPECT_FALSE(CreateHash(context, 0x8009, 0, 0, &none));  // HMAC
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadAlgid));
  EXPECT_FALSE(CreateHash(context, kCalgSha1, 0, 1, &none));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteInvalidParameter));
  EXPECT_TRUE(ReleaseContext(context, 0));
}

// Without a PIN a null buffer still gives the size; the signature asks
// for a PIN: a silent context refuses, the dialog (none yet) cancels.
TEST_F(CspSignTest, OnlyTheSignatureItselfNeedsThePin) {
  Tokens();
  Configure("", false);
  const u32 context = Context(rsaSlot_);
  const u32 hash = Hash(context, kCalgSha256, {'x'});
  u32 size = 0;
  ASSERT_TRUE(SignHash(context, hash, kAtSignature, nullptr, 0, nullptr, &size));
  EXPECT_EQ(size, 256u);
  Bytes signature(size);
  u32 length = size;
  EXPECT_FALSE(SignHash(context, hash, kAtSignature, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(OsGetLastError(), kCspErrorCancelled);
  const u32 silent = Context(rsaSlot_, kCryptSilent);
  const u32 quiet = Hash(silent, kCalgSha256, {'x'});
  EXPECT_FALSE(SignHash(silent, quiet, kAtSignature, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteSilentContext));
  EXPECT_TRUE(ReleaseContext(silent, 0));
  EXPECT_TRUE(ReleaseContext(context, 0));
}

// The PIN dialog of a soft token's signature key, which logs out before
// each signature, names the key's certificate also for a container whose
// key was found by its identifier: the simulated answers go by it.
u32 g_certificateLength = 0;
u32 RecordingEnterPin(void*, bool, WinprovPinRequest* request) {
  g_certificateLength = request->certificateLength;
  return HelperPkcs11LoginSlot(request->slotId, CKU_USER, "1357", nullptr) == CKR_OK ? kWinprovPinLoggedIn
                                                                                     : kWinprovPinLoginFailed;
}
const WinprovAgentCalls kRecordingAgent = {RecordingEnterPin, nullptr, nullptr, nullptr};

TEST_F(CspSignTest, TheDialogOfAContainerKeyNamesItsCertificate) {
  MakeToken("Rsa");
  Start();
  rsaSlot_ = SlotOf("Rsa");
  testcert::Spec spec;
  spec.rsa = true;
  spec.keyUsage = 0xC0;
  spec.subject = "Box Signer";
  AddKey(rsaSlot_, "\\\\.\\Rsa\\box>2", spec);
  Configure("", false);
  WinprovRegisterAgent(&kRecordingAgent);
  g_certificateLength = 0;
  const u32 context = CspTestAcquire("\\\\.\\Rsa\\box");
  ASSERT_NE(context, 0u);
  const u32 hash = Hash(context, kCalgSha256, {'x'});
  EXPECT_EQ(Sign(context, hash, kAtSignature).size(), 256u);
  EXPECT_GT(g_certificateLength, 100u);
  EXPECT_TRUE(ReleaseContext(context, 0));
  WinprovRegisterAgent(nullptr);
}

// The private key found for a signature is used again only while it still
// is a private key of the public key's CKA_ID: one that took another
// identifier or went away signs nothing.
TEST_F(CspSignTest, APrivateKeyThatChangedOrWentIsNotUsedAgain) {
  Tokens();
  const u32 context = Context(rsaSlot_);
  ASSERT_EQ(Sign(context, Hash(context, kCalgSha256, {'a'}), kAtSignature).size(), 256u);
  CK_SESSION_HANDLE session = Session(rsaSlot_);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                           {CKA_ID, rsaSign_.id.data(), static_cast<CK_ULONG>(rsaSign_.id.size())}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(fl_->C_FindObjectsInit(session, search, 2), CKR_OK);
  fl_->C_FindObjects(session, &key, 1, &found);
  fl_->C_FindObjectsFinal(session);
  ASSERT_EQ(found, 1u);
  const auto signFails = [&] {
    const u32 hash = Hash(context, kCalgSha256, {'b'});
    Bytes signature(256);
    u32 length = 256;
    const bool signedIt = SignHash(context, hash, kAtSignature, nullptr, 0, signature.data(), &length);
    EXPECT_TRUE(DestroyHash(context, hash));
    return !signedIt && OsGetLastError() == CspErrorToWin32(kNteBadKey);
  };
  u8 other[] = {'o', 't', 'h', 'e', 'r'};
  CK_ATTRIBUTE changed{CKA_ID, other, sizeof other};
  ASSERT_EQ(fl_->C_SetAttributeValue(session, key, &changed, 1), CKR_OK);
  EXPECT_TRUE(signFails());
  CK_ATTRIBUTE restored{CKA_ID, rsaSign_.id.data(), static_cast<CK_ULONG>(rsaSign_.id.size())};
  ASSERT_EQ(fl_->C_SetAttributeValue(session, key, &restored, 1), CKR_OK);
  EXPECT_EQ(Sign(context, Hash(context, kCalgSha256, {'c'}), kAtSignature).size(), 256u);
  ASSERT_EQ(fl_->C_DestroyObject(session, key), CKR_OK);
  EXPECT_TRUE(signFails());
  fl_->C_CloseSession(session);
  EXPECT_TRUE(ReleaseContext(context, 0));
}

// In a serving process a token another connection logged in is not logged
// in for this one: it proves the PIN itself, and its logins end with it.
TEST_F(CspSignTest, EachServedConnectionProvesThePinItself) {
  Tokens();
  // An exchange key: a signature key on these slots logs the token out
  // before each signature made without a stored PIN.
  int first = 0, second = 0;
  Bytes signature(256);
  u32 length = 256;
  u32 firstContext = 0;
  {
    CServingConnectionScope serving(&first);
    // Its context stays open: the token stays logged in.
    firstContext = Context(rsaSlot_);
    const u32 hash = Hash(firstContext, kCalgSha256, {'x'});
    ASSERT_TRUE(SignHash(firstContext, hash, kAtKeyExchange, nullptr, 0, signature.data(), &length));
    EXPECT_TRUE(ConnectionLogins().Holds(&first, rsaSlot_));
  }
  Configure("", false);
  {
    CServingConnectionScope serving(&second);
    const u32 context = Context(rsaSlot_);
    const u32 hash = Hash(context, kCalgSha256, {'x'});
    length = 256;
    // The token is logged in, but not for this connection: without a PIN
    // the private key is out of its reach.
    EXPECT_FALSE(SignHash(context, hash, kAtKeyExchange, nullptr, 0, signature.data(), &length));
    EXPECT_FALSE(ConnectionLogins().Holds(&second, rsaSlot_));
    Configure("");
    length = 256;
    EXPECT_TRUE(SignHash(context, hash, kAtKeyExchange, nullptr, 0, signature.data(), &length));
    EXPECT_TRUE(ConnectionLogins().Holds(&second, rsaSlot_));
    EXPECT_TRUE(ReleaseContext(context, 0));
  }
  // The in-process caller sees the token's own state.
  u32 session = 0;
  PublicKey(firstContext, kAtKeyExchange, &session);
  EXPECT_TRUE(CspCallerHoldsLogin(session));
  // A connection's end takes its logins.
  EXPECT_EQ(ConnectionLogins().TakeAll(&first), std::vector<u32>{rsaSlot_});
  EXPECT_TRUE(ConnectionLogins().OtherHolds(&first, rsaSlot_));
  EXPECT_EQ(ConnectionLogins().TakeAll(&second), std::vector<u32>{rsaSlot_});
  EXPECT_FALSE(ConnectionLogins().OtherHolds(&first, rsaSlot_));
  EXPECT_TRUE(ReleaseContext(firstContext, 0));
}

// Unknown and foreign handles, short buffers and bad flags are errors.
TEST_F(CspSignTest, AHostileCallerGetsErrors) {
  Tokens();
  const u32 context = Context(rsaSlot_);
  const u32 other = Context(ecSlot_);
  const u32 hash = Hash(context, kCalgSha1, {'x'});
  const u32 foreign = Hash(other, kCalgSha1, {'x'});
  u8 buffer[256];
  u32 length = sizeof buffer;
  struct Case {
    const char* name;
    u32 context;
    u32 hash;
    u32 keySpec;
    u32 flags;
    u32 length;
    u32 error;
  };
  const Case cases[] = {
      {"unknown context", 0x7777, hash, kAtSignature, 0, 256, kNteBadUid},
      {"unknown hash", context, 0x7777, kAtSignature, 0, 256, kNteBadHash},
      {"foreign hash", context, foreign, kAtSignature, 0, 256, kNteBadHash},
      {"bad flags", context, hash, kAtSignature, 2, 256, kNteBadFlags},
      {"short buffer", context, hash, kAtSignature, 0, 255, kNteBufferTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    length = c.length;
    EXPECT_FALSE(SignHash(c.context, c.hash, c.keySpec, nullptr, c.flags, buffer, &length));
    EXPECT_EQ(OsGetLastError(), CspErrorToWin32(c.error));
  }
  EXPECT_EQ(length, 256u);  // the short buffer learns the size
  EXPECT_FALSE(SignHash(context, hash, kAtSignature, nullptr, 0, buffer, nullptr));
  EXPECT_FALSE(HashData(context, foreign, buffer, 1, 0));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadHash));
  EXPECT_FALSE(HashData(context, hash, buffer, 1, 1));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadFlags));
  EXPECT_FALSE(VerifySignature(context, hash, buffer, 256, 0x7777, nullptr, 0));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadKey));
  // Destroying what is not there fails and changes nothing.
  EXPECT_FALSE(DestroyHash(context, foreign));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadHash));
  EXPECT_FALSE(DestroyHash(0x7777, hash));
  EXPECT_NE(CspGetContextHash(other, foreign), nullptr);
  // Through the table a handle beyond 32 bits names nothing.
  CspFunctionTable table{};
  ASSERT_TRUE(CspFillFunctionTable(&table));
  length = sizeof buffer;
  EXPECT_FALSE(table.CPSignHash(0x100000000ull | context, hash, kAtSignature, nullptr, 0, buffer, &length));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadUid));
  EXPECT_FALSE(table.CPHashData(context, 0x100000000ull | hash, buffer, 1, 0));
  EXPECT_EQ(OsGetLastError(), CspErrorToWin32(kNteBadHash));
  EXPECT_TRUE(ReleaseContext(other, 0));
  EXPECT_TRUE(ReleaseContext(context, 0));
}

}  // namespace

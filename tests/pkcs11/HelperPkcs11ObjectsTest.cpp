// Searches, key facts, chains and the writing and deleting of certificates
// and keys through the convenience layer, on the built-in list with soft
// tokens, and the slot choice of writes on a reader's card slots on the
// stand-in library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/CountingFunctionList.h"
#include "common/TraceLines.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11FakeCards.h"
#include "pkcs11/HelperPkcs11ListDouble.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pkcs11/HelperPkcs11TestPki.h"
#include "pkcs11/HelperPkcs11Write.h"
#include "pki/Certificate.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"

namespace {

using Bytes = std::vector<u8>;

u32 Size(const Bytes& bytes) { return static_cast<u32>(bytes.size()); }

// The modulus of a certificate's or key's RSA key, and the identifier the
// layer gives it: the first 8 bytes of its SHA-1.
Bytes Modulus(const Bytes& der, bool certificate) {
  CDerKeyPair pair;
  if (certificate) {
    CDerCertificate cert;
    if (cert.Load(der.data(), Size(der)) != 0 || cert.GetPublicKey(pair) != 0) return {};
  } else if (pair.Load(der.data(), Size(der)) != 0) {
    return {};
  }
  // Copied out, because pair ends with this function.
  return Bytes(pair.modulus.value.data, pair.modulus.value.data + pair.modulus.value.length);
}

// The size goes in as 8, so only the first 8 of the digest's 20 bytes are taken. A failure gives
// an empty vector, which the tests' length check or comparison then catches.
Bytes DefaultId(const Bytes& modulus) {
  Bytes id(8);
  u32 size = 8;
  if (!CertificateGetSha1(modulus.data(), Size(modulus), id.data(), &size)) return {};
  return id;
}

// The expected encoding comes from the certificate itself, independent of the token. The size goes
// in as the room of 1024 bytes and comes back as the length used.
Bytes PublicKeyInfo(const Bytes& certificate) {
  CDerCertificate cert;
  Bytes info(1024);
  u32 size = Size(info);
  if (cert.Load(certificate.data(), Size(certificate)) != 0 || cert.GetPublicKeyInfo(info.data(), &size) != 0)
    return {};
  info.resize(size);
  return info;
}

// Adds to the soft token fixture the test certificates, a collected trace and helpers that call
// the function list directly. What the convenience layer did is thus checked without relying on
// the layer itself.
class HelperPkcs11Objects : public HelperPkcs11SoftFixture {
 protected:
  HelperPkcs11Objects() : HelperPkcs11SoftFixture("ObjectsToken") {}
  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    if (!Pki().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    // Emptied before collecting begins, so that the counts in a test start at zero and leave out
    // the set-up of the token.
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    // Collecting ends before the base class cleans up, and it runs after a skip as well, when no
    // callback was set.
    TraceSetCallback(nullptr);
    HelperPkcs11SoftFixture::TearDown();
  }
  static const HelperPkcs11TestPki& Pki() { return HelperPkcs11TestPki::Get(); }

  // A logged-in session of the test's own (the soft token keeps its login).
  CK_SESSION_HANDLE LoggedIn() {
    // The session is opened once and kept, so LoggedIn() can stand as an argument in many calls
    // without opening more sessions.
    if (session_) return session_;
    EXPECT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
    const CK_RV rv = fl_->C_Login(session_, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4);
    // The login belongs to the token and not to one session. If another session has logged in
    // already, that answer is as good as CKR_OK.
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    return session_;
  }
  // The first call, with a null pValue, gives the length, the second the bytes. Errors return the
  // single byte 0xEE, so an empty result means that the attribute could be read and has length 0.
  Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (fl_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {0xEE};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (fl_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {0xEE};
    return value;
  }
  // The leaf's private key without CKA_ID.
  CK_OBJECT_HANDLE PrivateKey() {
    CDerKeyPair pair;
    EXPECT_EQ(pair.Load(Pki().leafKey.data(), Size(Pki().leafKey)), 0);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    // The unsigned long of this interface has 4 bytes, which is why the class and key type records
    // give 4 as their length.
    u32 keyType = CKK_RSA;
    CK_BBOOL yes = 1;
    // The record points into pair and copies nothing, so pair has to live until C_CreateObject has
    // returned.
    auto value = [](CK_ATTRIBUTE_TYPE type, const DerKeyComponent& part) {
      return CK_ATTRIBUTE{type, const_cast<u8*>(part.value.data), part.value.length};
    };
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, 4},
                        {CKA_KEY_TYPE, &keyType, 4},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &yes, 1},
                        value(CKA_MODULUS, pair.modulus),
                        value(CKA_PUBLIC_EXPONENT, pair.publicExp),
                        value(CKA_PRIVATE_EXPONENT, pair.privateExp),
                        value(CKA_PRIME_1, pair.prime1),
                        value(CKA_PRIME_2, pair.prime2),
                        value(CKA_EXPONENT_1, pair.exponent1),
                        value(CKA_EXPONENT_2, pair.exponent2),
                        value(CKA_COEFFICIENT, pair.coefficient)};
    CK_OBJECT_HANDLE key = 0;
    // 12 is the number of records in t and must change with the table.
    EXPECT_EQ(fl_->C_CreateObject(LoggedIn(), t, 12, &key), CKR_OK);
    return key;
  }
  // The class and label of every token object.
  std::vector<std::string> TokenObjects() {
    // Yields texts such as "0 UpdateCount": the class number, a blank and the label. A failed
    // search gives "<error>", which cannot be mistaken for an empty token.
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE t{CKA_TOKEN, &yes, 1};
    std::vector<std::string> objects;
    if (fl_->C_FindObjectsInit(LoggedIn(), &t, 1) != CKR_OK) return {"<error>"};
    // One call fetches at most 64 handles and there is no second one, so a test must stay below
    // that number of token objects.
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG count = 0;
    fl_->C_FindObjects(LoggedIn(), handles, 64, &count);
    // A session holds one search at a time. Without this call the next C_FindObjectsInit on it
    // would be refused.
    fl_->C_FindObjectsFinal(LoggedIn());
    for (CK_ULONG i = 0; i < count; ++i) {
      const Bytes label = Attribute(LoggedIn(), handles[i], CKA_LABEL);
      // The class is a little-endian number and the standard classes are small, so its first byte
      // is enough.
      objects.push_back(std::to_string(Attribute(LoggedIn(), handles[i], CKA_CLASS)[0]) + " " +
                        std::string(label.begin(), label.end()));
    }
    return objects;
  }
  // An RSA public key object with the leaf's modulus and the given CKA_ID.
  CK_OBJECT_HANDLE PublicKey(const Bytes& id, bool withId = true) {
    // This and the values below are only pointed to by the template and must live until the object
    // is created.
    const Bytes modulus = Modulus(Pki().leaf, true);
    const u8 exponent[] = {0x01, 0x00, 0x01};
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    u32 keyType = CKK_RSA;
    CK_BBOOL yes = 1;
    // CKA_ID has to stay the last record: without an identifier the count passed is 5 instead of
    // 6, which simply cuts it off.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, 4},
                        {CKA_KEY_TYPE, &keyType, 4},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_MODULUS, const_cast<u8*>(modulus.data()), Size(modulus)},
                        {CKA_PUBLIC_EXPONENT, const_cast<u8*>(exponent), 3},
                        {CKA_ID, const_cast<u8*>(id.data()), Size(id)}};
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(fl_->C_CreateObject(LoggedIn(), t, withId ? 6 : 5, &key), CKR_OK);
    return key;
  }
};

TEST_F(HelperPkcs11Objects, ACertificateLandsBesideItsKeyAndIsFoundAndDeleted) {
  const HelperPkcs11TestPki& pki = Pki();
  EXPECT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot_, true, pki.leafPublicKey.data(),
                                         Size(pki.leafPublicKey), nullptr),
            CKR_ATTRIBUTE_VALUE_INVALID);  // a public key has no private values
  ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot_, true, pki.leafKey.data(), Size(pki.leafKey),
                                         "Leaf key"),
            CKR_OK) << TraceLines::Dump();
  // Computed here from the key file, so the test does not take the layer's word for the
  // identifier.
  const Bytes id = DefaultId(Modulus(pki.leafKey, false));
  ASSERT_EQ(id.size(), 8u);
  EXPECT_TRUE(HelperPkcs11HasPublicKeyWithId(slot_, id.data(), Size(id)));

  // Neither a slot nor an identifier is given. The import above left the matching key on the
  // token, and the certificate takes its identifier.
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, 0, pki.leaf.data(), Size(pki.leaf), "Leaf"), CKR_OK);
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE certificate = 0;
  ASSERT_TRUE(HelperPkcs11FindCertificateAnySlot(pki.leaf.data(), Size(pki.leaf), 0, &session, &certificate));
  EXPECT_EQ(Attribute(session, certificate, CKA_ID), id);
  CK_OBJECT_HANDLE byId = 0;
  // The object passed in lends its identifier for the search. Here it is the certificate, which
  // therefore finds itself.
  EXPECT_TRUE(HelperPkcs11FindCertificateById(session, certificate, &byId));
  EXPECT_EQ(byId, certificate);
  HelperPkcs11CloseSession(session);

  // The key facts of the pair.
  CK_SLOT_ID slot = 0;
  CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
  ASSERT_TRUE(HelperPkcs11FindCertificateAndKey(pki.leaf.data(), Size(pki.leaf), true, &slot, &session, &privateKey));
  EXPECT_EQ(slot, slot_);
  // CKO_PRIVATE_KEY is 3, stored as 4 bytes with the lowest first.
  EXPECT_EQ(Attribute(session, privateKey, CKA_CLASS), Bytes({3, 0, 0, 0}));
  EXPECT_TRUE(HelperPkcs11FindKeyById(session, id.data(), Size(id), false, &publicKey));
  EXPECT_EQ(HelperPkcs11GetKeyType(session, publicKey), CKK_RSA);
  // 0x80 + 0x20 + 0x10 in the order named.
  EXPECT_EQ(HelperPkcs11GetKeyUsageBits(session, publicKey), 0xB0u);  // verify, wrap, encrypt
  EXPECT_EQ(HelperPkcs11GetCertificateKeyUsageById(session, id.data(), Size(id)), 0xA0);
  EXPECT_TRUE(HelperPkcs11GetBoolAttribute(session, privateKey, CKA_SENSITIVE));
  // CKA_VERIFY is no attribute of a private key. The helper has no error result, so such a
  // question is answered with false.
  EXPECT_FALSE(HelperPkcs11GetBoolAttribute(session, privateKey, CKA_VERIFY));
  u8* encoded = nullptr;
  u32 encodedLength = 0;
  ASSERT_TRUE(HelperPkcs11EncodePublicKey(session, publicKey, true, &encoded, &encodedLength));
  EXPECT_EQ(Bytes(encoded, encoded + encodedLength), PublicKeyInfo(pki.leaf));
  std::free(encoded);
  CK_OBJECT_HANDLE found = 0;
  // The false asks for the public key. The certificate serves only as the source of the key value;
  // the same search follows with the key file as its source.
  EXPECT_TRUE(HelperPkcs11FindKeyByPublicKey(pki.leaf.data(), Size(pki.leaf), session, false, &found));
  EXPECT_EQ(found, publicKey);
  EXPECT_TRUE(HelperPkcs11FindKeyByKeyPair(pki.leafKey.data(), Size(pki.leafKey), session, false, &found));
  EXPECT_EQ(found, publicKey);
  HelperPkcs11CloseSession(session);
  EXPECT_FALSE(HelperPkcs11IsKeyPublic(pki.leaf.data(), Size(pki.leaf)));  // the private key needs a login
  // Set back to 0 so that the right slot below can only come from the call.
  slot = 0;
  EXPECT_TRUE(HelperPkcs11HasCertificateKey(&slot, pki.leaf.data(), Size(pki.leaf)));
  EXPECT_EQ(slot, slot_);

  ASSERT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, 0, pki.leaf.data(), Size(pki.leaf)), CKR_OK);
  EXPECT_FALSE(HelperPkcs11FindCertificateAnySlot(pki.leaf.data(), Size(pki.leaf), 0, &session, &certificate));
  // A certificate search without a hit closes its session and clears the handle, so there is
  // nothing for the caller to close.
  EXPECT_EQ(session, 0u);
  // Deleting what is no longer there is an error and not a silent success.
  EXPECT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, 0, pki.leaf.data(), Size(pki.leaf)),
            CKR_FUNCTION_FAILED);
  ASSERT_EQ(HelperPkcs11DeleteKeyPairById(nullptr, kPin, slot_, id.data(), Size(id)), CKR_OK);
  EXPECT_FALSE(HelperPkcs11HasPublicKeyWithId(slot_, id.data(), Size(id)));
  // Unlike the certificate search above, this one keeps its session open when no key is found. The
  // caller must close it in both cases.
  EXPECT_FALSE(HelperPkcs11OpenAndFindKeyById(slot_, "", true, &session, &found));
  EXPECT_NE(session, 0u);  // handed over also without a key
  HelperPkcs11CloseSession(session);

  // Base64 text is decoded first; without a key the certificate has no
  // identifier.
  char* text = nullptr;
  const u32 textLength = Base64EncodeDup(&text, pki.leaf.data(), Size(pki.leaf));
  ASSERT_GT(textLength, 0u);
  // A certificate begins with byte 0x30. Its upper six bits are 12, the Base64 letter M, so the
  // buffer holds text and not the binary form.
  ASSERT_EQ(text[0], 'M');
  EXPECT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, reinterpret_cast<u8*>(text), textLength, nullptr),
            CKR_OK);
  std::free(text);
  ASSERT_TRUE(HelperPkcs11FindCertificateOnSlot(pki.leaf.data(), Size(pki.leaf), slot_, &session, &certificate));
  // The key pair was deleted above, so there is no key to take an identifier from.
  EXPECT_TRUE(Attribute(session, certificate, CKA_ID).empty());
  HelperPkcs11CloseSession(session);
  EXPECT_EQ(SessionCount(), session_ ? 1u : 0u);  // every helper session was closed
}

TEST_F(HelperPkcs11Objects, LogoutForACertificateAndPkcs12Failures) {
  const HelperPkcs11TestPki& pki = Pki();
  ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot_, true, pki.leafKey.data(), Size(pki.leafKey), nullptr),
            CKR_OK);
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, pki.leaf.data(), Size(pki.leaf), nullptr), CKR_OK);
  ASSERT_EQ(HelperPkcs11LoginSlot(slot_, CKU_USER, kPin, nullptr), CKR_OK);
  ASSERT_TRUE(HelperPkcs11IsSlotLoggedIn(slot_));
  // Only the certificate is passed. The slot to log out of is found through it, which is why both
  // the key and the certificate were written first.
  HelperPkcs11LogoutForCertificate(pki.leaf.data(), Size(pki.leaf));
  EXPECT_FALSE(HelperPkcs11IsSlotLoggedIn(slot_));
  HelperPkcs11LogoutForCertificate(pki.ecLeaf.data(), Size(pki.ecLeaf));  // not on a token: nothing happens

  // The failing step of a PKCS#12 import is logged and its code returned.
  const u8 data[] = {0x30, 0x03, 0x02, 0x01, 0x03};
  // The calls each break a different step: a wrong PIN, a slot that does not exist, then data that
  // is no PKCS#12 file. The trace line names the step and the code is that of the failed call.
  EXPECT_EQ(HelperPkcs11ImportPkcs12(slot_, false, true, "0000", "pass", nullptr, data, sizeof data),
            CKR_PIN_INCORRECT);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Failed to login session"), 2u);  // the direct login's and this one
  EXPECT_EQ(HelperPkcs11ImportPkcs12(999, false, true, kPin, "pass", nullptr, data, sizeof data),
            CKR_SLOT_ID_INVALID);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Failed to open session"), 1u);
  // Slot and PIN are right here, so the failure comes from the data. Its code is left open and
  // only success is ruled out.
  EXPECT_NE(HelperPkcs11ImportPkcs12(slot_, false, true, kPin, "pass", "p12", data, sizeof data), CKR_OK);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Failed to create pkcs12 object"), 1u);
  EXPECT_EQ(HelperPkcs11ImportPkcs12(slot_, false, true, kPin, nullptr, nullptr, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
}

// The initializer is a plain function pointer without a context argument, so its list and its
// counter have to be globals.
CK_FUNCTION_LIST* g_startList = nullptr;
int g_starts = 0;
// Registers the list, as a real start would. The next search then finds a wrapper and does not
// come here again, which the counter proves.
CK_RV StartWrapper() {
  ++g_starts;
  Pkcs11WrapperCalls calls{g_startList};
  HelperPkcs11RegisterWrapper(&calls);
  return CKR_OK;
}

TEST_F(HelperPkcs11Objects, TheSearchOverAllSlotsStartsTheWrapper) {
  const HelperPkcs11TestPki& pki = Pki();
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, pki.root.data(), Size(pki.root), nullptr), CKR_OK);
  HelperPkcs11RegisterWrapper(nullptr);
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE handle = 0;
  HelperPkcs11RegisterInitializer(nullptr);
  // With neither a wrapper nor an initializer the search has nothing to start and reports no
  // certificate.
  EXPECT_FALSE(HelperPkcs11FindCertificateAnySlot(pki.root.data(), Size(pki.root), 0, &session, &handle));
  g_startList = fl_;
  g_starts = 0;
  HelperPkcs11RegisterInitializer(StartWrapper);
  EXPECT_TRUE(HelperPkcs11FindCertificateAnySlot(pki.root.data(), Size(pki.root), 0, &session, &handle));
  HelperPkcs11CloseSession(session);
  // The session may be null when only the answer and the handle are wanted; the caller then gets
  // no session to close.
  EXPECT_TRUE(HelperPkcs11FindCertificateAnySlot(pki.root.data(), Size(pki.root), slot_, nullptr, &handle));
  EXPECT_EQ(g_starts, 1);  // started once, then registered
  // The initializer is registered for the whole process and would otherwise start this list in
  // later tests.
  HelperPkcs11RegisterInitializer(nullptr);
}

TEST_F(HelperPkcs11Objects, OnlyAnOberthurIasEccTokenKeepsAKeyContainerList) {
  const HelperPkcs11TestPki& pki = Pki();
  // The last member is the number of container objects expected after the write. Manufacturer and
  // model must both fit: the second row fails on the model, the third on the manufacturer. "IAS
  // ECC v2" shows that text after the model name does no harm.
  struct Case {
    const char* manufacturer;
    const char* model;
    size_t tries;
  } const cases[] = {{"Oberthur Technologies", "IAS ECC v2", 1}, {"Oberthur Technologies", "Other", 0},
                     {"Someone", "IAS ECC", 0}};
  // The certificate takes its key's identifier, which names the container.
  ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, slot_, true, pki.leafKey.data(), Size(pki.leafKey),
                                         "Leaf key"),
            CKR_OK);
  // The container objects (application "CSP") on the token.
  auto containers = [&]() {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    // The application is compared as 3 bytes, without the terminating null.
    CK_ATTRIBUTE search[2] = {{CKA_CLASS, &dataClass, 4}, {CKA_APPLICATION, const_cast<char*>("CSP"), 3}};
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(fl_->C_FindObjectsInit(LoggedIn(), search, 2), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjects(LoggedIn(), found, 8, &count), CKR_OK);
    fl_->C_FindObjectsFinal(LoggedIn());
    return static_cast<size_t>(count);
  };
  for (const Case& c : cases) {
    // The double passes calls on to fl_ but reports the manufacturer and model of the case for
    // this slot, so an ordinary soft token can play the card.
    HelperPkcs11ListDouble list;
    list.Install(fl_);
    list.rewriteSlot = slot_;
    list.manufacturer = c.manufacturer;
    list.model = c.model;
    // Cleared in each pass so that the failure count below speaks of this case alone.
    TraceLines::Clear();
    ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, pki.leaf.data(), Size(pki.leaf), nullptr), CKR_OK);
    EXPECT_EQ(containers(), c.tries) << c.model;
    EXPECT_EQ(TraceLines::Count("Oberthur - Failed"), 0u) << TraceLines::Dump();
    ASSERT_EQ(HelperPkcs11DeleteCertificate(nullptr, kPin, slot_, pki.leaf.data(), Size(pki.leaf)), CKR_OK);
    // Deleting the certificate takes its container object along. The next case relies on that, as
    // it counts from zero.
    EXPECT_EQ(containers(), 0u) << c.model;
    // The plain list is registered again before the double ends with this pass of the loop.
    Pkcs11WrapperCalls calls{fl_};
    HelperPkcs11RegisterWrapper(&calls);
  }
}

TEST_F(HelperPkcs11Objects, IdentifierTexts) {
  // The identifier is the two bytes 0x0A and 0x0B. The three keys below carry characters instead,
  // two of them beginning with a literal "0x".
  const CK_OBJECT_HANDLE hex = PublicKey({0x0A, 0x0B});
  const CK_OBJECT_HANDLE odd = PublicKey({'0', 'x', '0', 'A', '0'});
  const CK_OBJECT_HANDLE bad = PublicKey({'0', 'x', 'Z', 'Z'});
  const CK_OBJECT_HANDLE plain = PublicKey({'a', 'b'});
  // The prefix "0x" followed by whole pairs of hex digits is decoded, in either case of letters.
  // Other text is compared as it stands: "0x0A0" has an odd digit and "0xZZ" no digits, so they
  // match the keys with those very characters. "0A0B" lacks the prefix and is four characters that
  // no key has.
  struct Case {
    const char* text;
    CK_OBJECT_HANDLE key;  // 0: none
  } const cases[] = {
      {"0x0A0B", hex}, {"0x0a0b", hex}, {"0x0A0", odd}, {"0xZZ", bad}, {"ab", plain}, {"0x", 0}, {"0A0B", 0},
  };
  for (const Case& c : cases) {
    CK_OBJECT_HANDLE key = 0;
    // The handle starts at 0 and must still be 0 when nothing is found, which the next line
    // checks.
    EXPECT_EQ(HelperPkcs11FindKeyByIdText(LoggedIn(), c.text, false, &key), c.key != 0) << c.text;
    EXPECT_EQ(key, c.key) << c.text;
  }
  EXPECT_FALSE(HelperPkcs11FindKeyByIdText(LoggedIn(), "0x0A0B", true, nullptr));  // no private key
}

TEST_F(HelperPkcs11Objects, KeyPairIdentifiers) {
  const CK_OBJECT_HANDLE publicKey = PublicKey({}, false);
  const CK_OBJECT_HANDLE privateKey = PrivateKey();
  // Makes sure that the pair starts without an identifier, since one that is present would not be
  // replaced.
  ASSERT_TRUE(Attribute(LoggedIn(), publicKey, CKA_ID).empty());
  // With a null identifier the layer derives one from the modulus. Both halves must get the same
  // value, as it is what ties them together.
  ASSERT_TRUE(HelperPkcs11SetKeyPairId(LoggedIn(), CKK_RSA, publicKey, privateKey, nullptr, 0));
  const Bytes id = DefaultId(Modulus(Pki().leaf, true));
  EXPECT_EQ(Attribute(LoggedIn(), publicKey, CKA_ID), id);
  EXPECT_EQ(Attribute(LoggedIn(), privateKey, CKA_ID), id);
  // A pair that has an identifier stays as it is.
  const u8 other[] = {1, 2};
  // The refusal is visible in the result, and the identifier passed in has not replaced the first
  // one.
  EXPECT_FALSE(HelperPkcs11SetKeyPairId(LoggedIn(), CKK_RSA, publicKey, privateKey, other, 2));
  EXPECT_EQ(Attribute(LoggedIn(), publicKey, CKA_ID), id);
  // An identifier once set stays, so the case with a given identifier needs a new pair.
  ASSERT_EQ(fl_->C_DestroyObject(LoggedIn(), publicKey), CKR_OK);
  ASSERT_EQ(fl_->C_DestroyObject(LoggedIn(), privateKey), CKR_OK);
  const CK_OBJECT_HANDLE fresh = PublicKey({}, false);
  const CK_OBJECT_HANDLE freshPrivate = PrivateKey();
  ASSERT_TRUE(HelperPkcs11SetKeyPairId(LoggedIn(), CKK_RSA, fresh, freshPrivate, other, 2));
  // The given two bytes are used as they are, neither hashed nor padded to 8.
  EXPECT_EQ(Attribute(LoggedIn(), fresh, CKA_ID), Bytes({1, 2}));
  EXPECT_EQ(Attribute(LoggedIn(), freshPrivate, CKA_ID), Bytes({1, 2}));
}

TEST_F(HelperPkcs11Objects, EcPublicKeysAreCreatedForACertificateWhenAsked) {
  const Bytes& ec = Pki().ecLeaf;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  // The token has no such key and creating one was not asked for, so the call fails and leaves no
  // session open.
  EXPECT_FALSE(HelperPkcs11FindPublicKeyOnSlot(ec.data(), Size(ec), false, slot_, &session, &key));
  EXPECT_EQ(session, 0u);
  // With slot 0 the layer chooses the slot itself. The session must come back with the key,
  // because the key exists only as long as that session.
  ASSERT_TRUE(HelperPkcs11FindPublicKeyOnSlot(ec.data(), Size(ec), true, 0, &session, &key));
  EXPECT_NE(session, 0u);
  EXPECT_FALSE(HelperPkcs11GetBoolAttribute(session, key, CKA_TOKEN));  // a session object
  // 0x80 + 0x08 in the order named.
  EXPECT_EQ(HelperPkcs11GetKeyUsageBits(session, key), 0x88u);  // verify, derive
  u8* encoded = nullptr;
  u32 length = 0;
  ASSERT_TRUE(HelperPkcs11EncodePublicKey(session, key, true, &encoded, &length));
  EXPECT_EQ(Bytes(encoded, encoded + length), PublicKeyInfo(ec));
  std::free(encoded);
  CK_OBJECT_HANDLE again = 0;
  // The search runs in the session that made the key and must find that object instead of making a
  // second one.
  EXPECT_TRUE(HelperPkcs11FindKeyByPublicKey(ec.data(), Size(ec), session, false, &again));
  EXPECT_EQ(again, key);
  HelperPkcs11CloseSession(session);
  const u8 junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  // Data that is not a certificate yields no public key, even with creation allowed.
  EXPECT_FALSE(HelperPkcs11FindPublicKeyOnSlot(junk, sizeof junk, true, slot_, &session, &key));
}

TEST_F(HelperPkcs11Objects, DeleteAllObjectsAndChainsFromTheTokens) {
  const HelperPkcs11TestPki& pki = Pki();
  // Only the two issuers go on the token. The leaf is the start of each chain below and is
  // supplied by the test.
  for (const Bytes* certificate : {&pki.root, &pki.intermediate}) {
    ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot_, certificate->data(), Size(*certificate), nullptr),
              CKR_OK);
  }
  // room is the size of the array and count the number of entries afterwards. One place holds only
  // the leaf, so nothing is added; two take the intermediate and three the root as well. With five
  // it still ends at three, since the root is its own issuer.
  struct Case {
    u32 room;
    u32 count;
    bool answer;
  } const cases[] = {{1, 1, false}, {2, 2, true}, {3, 3, true}, {5, 3, true}};
  for (const Case& c : cases) {
    std::vector<CertificateRecord*> chain(c.room, nullptr);
    chain[0] = CertificateCreate(pki.leaf.data(), Size(pki.leaf));
    ASSERT_NE(chain[0], nullptr);
    u32 count = 1;
    // Counts the calls that reach the token, to tell a refusal for want of room from a search
    // without a hit.
    CountingFunctionList counting(fl_);
    Pkcs11WrapperCalls calls{counting.List()};
    HelperPkcs11RegisterWrapper(&calls);
    EXPECT_EQ(HelperPkcs11ExtendChainFromTokens(chain.data(), c.room, &count), c.answer) << c.room;
    EXPECT_EQ(counting.Total() == 0, c.room == 1) << c.room;  // without room no token is read
    // Puts the plain list back before the counting one ends with this pass.
    Pkcs11WrapperCalls direct{fl_};
    HelperPkcs11RegisterWrapper(&direct);
    EXPECT_EQ(count, c.count) << c.room;
    if (count >= 2) {
      // Starts as the opposite of the expected value, so the check fails if the call does not set
      // it.
      bool selfIssued = true;
      CertificateRecord* intermediate = CertificateCreate(pki.intermediate.data(), Size(pki.intermediate));
      ASSERT_NE(intermediate, nullptr);
      EXPECT_TRUE(chain[1]->cert.CompareEncoding(intermediate->cert) == 0);
      CertificateFree(intermediate);
      EXPECT_TRUE(HelperPkcs11IsIssuedBy(pki.leaf.data(), Size(pki.leaf), pki.intermediate.data(),
                                         Size(pki.intermediate), &selfIssued));
      EXPECT_FALSE(selfIssued);
    }
    if (count == 3) {
      EXPECT_TRUE(chain[2]->cert.IsSelfIssued());
    }
    // Frees the leaf made here and the records the call added; the places after the last
    // certificate are null.
    for (CertificateRecord* record : chain) CertificateFree(record);
  }
  bool selfIssued = false;
  EXPECT_TRUE(HelperPkcs11IsIssuedBy(pki.intermediate.data(), Size(pki.intermediate), pki.root.data(),
                                     Size(pki.root), &selfIssued));
  // The flag speaks of the issuer: true for the root, which signed itself, and false above for the
  // intermediate.
  EXPECT_TRUE(selfIssued);
  // Leaf and root swapped: the order of the arguments counts. The flag may be null when it is not
  // wanted.
  EXPECT_FALSE(HelperPkcs11IsIssuedBy(pki.root.data(), Size(pki.root), pki.leaf.data(), Size(pki.leaf), nullptr));

  LoggedIn();
  Data("Note", "value");
  // Taken before deleting, because the call reports how many objects it removed and that must be
  // all of them.
  const std::vector<std::string> before = TokenObjects();
  EXPECT_EQ(HelperPkcs11DeleteAllObjects(slot_), before.size());
  // Only the token's own update counter comes back.
  EXPECT_EQ(TokenObjects(), std::vector<std::string>{"0 UpdateCount"}) << before.size();
}

TEST_F(HelperPkcs11Objects, TheSearchOverSlotsPrefersItsSlot) {
  const HelperPkcs11TestPki& pki = Pki();
  CK_SLOT_ID second = 0;
  ASSERT_EQ(HelperPkcs11CreateToken(nullptr, 0, "SecondToken", 0, 0, 0, nullptr, nullptr, nullptr, &second),
            CKR_OK);
  // C_InitToken takes the label as 32 bytes padded with blanks and without a null.
  u8 label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "SecondToken", 11);
  ASSERT_EQ(fl_->C_InitToken(second, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4, label), CKR_OK);
  CK_SLOT_ID* slots = nullptr;
  ASSERT_EQ(HelperPkcs11GetSlotList(true, &slots), 2u);
  // Taken from the list and not from the order of creation, since the searches go by the order of
  // the list.
  const CK_SLOT_ID first = slots[0], last = slots[1];
  std::free(slots);

  // The certificate on both slots, its key on the last one only.
  ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kPin, last, true, pki.leafKey.data(), Size(pki.leafKey), nullptr),
            CKR_OK);
  // Both certificates go on both slots. The leaf's key is on the last slot only and the EC
  // certificate has none, which gives the later searches their different endings.
  for (CK_SLOT_ID slot : {first, last}) {
    for (const Bytes* certificate : {&pki.leaf, &pki.ecLeaf}) {
      ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kPin, slot, certificate->data(), Size(*certificate), nullptr),
                CKR_OK);
    }
  }
  // 0 prefers no slot and 999 does not exist, so both end at the first slot that has the
  // certificate. A preferred slot that has it wins, even when it comes last.
  struct Case {
    CK_SLOT_ID preferred;
    CK_SLOT_ID found;
  } const cases[] = {{0, first}, {first, first}, {last, last}, {999, first}};
  for (const Case& c : cases) {
    // In and out: the preferred slot goes in and the slot of the hit comes back.
    CK_SLOT_ID slot = c.preferred;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_TRUE(HelperPkcs11FindCertificate(pki.leaf.data(), Size(pki.leaf), &slot, &session, &handle));
    EXPECT_EQ(slot, c.found) << c.preferred;
    HelperPkcs11CloseSession(session);
  }
  CK_SLOT_ID slot = first;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  ASSERT_TRUE(HelperPkcs11FindCertificateAndKey(pki.leaf.data(), Size(pki.leaf), false, &slot, &session, &key));
  EXPECT_EQ(slot, last);  // the first slot's certificate has no key there
  HelperPkcs11CloseSession(session);
  slot = first;
  // The search for the public key follows the same rule and moves on from the preferred slot when
  // the key is missing there.
  ASSERT_TRUE(HelperPkcs11FindPublicKeyForCertificate(pki.leaf.data(), Size(pki.leaf), false, &slot, &session, &key));
  EXPECT_EQ(slot, last);
  HelperPkcs11CloseSession(session);
  // Without a key anywhere the slot still moves to where the certificate is.
  slot = first;
  EXPECT_FALSE(HelperPkcs11FindCertificateAndKey(pki.ecLeaf.data(), Size(pki.ecLeaf), false, &slot, &session, &key));
  EXPECT_EQ(slot, last);
  EXPECT_EQ(session, 0u);
  EXPECT_EQ(HelperPkcs11DeleteToken(second), CKR_OK);
}

// ---- a reader's card slots on the stand-in library ----------------------------

CK_RV FakeCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object) {
  // The session leads to its slot, and an unknown handle is refused as a real library would do.
  auto it = fakecards::Fake().sessions.find(session);
  if (it == fakecards::Fake().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  // The object is bound to the slot of the session that made it, which is how a test sees where a
  // write ended up.
  fakecards::Object created{it->second, {}};
  for (CK_ULONG i = 0; i < count; ++i) {
    // The bytes are copied, because the template belongs to the caller and may be gone after the
    // call.
    created.attributes[CK_ATTRIBUTE_TYPE{templ[i].type}] =
        std::string(static_cast<const char*>(templ[i].pValue), templ[i].ulValueLen);
  }
  // The handle is the position counted from 1, so 0 stays free for "none". After one key in the
  // list the certificate gets handle 2.
  fakecards::Fake().objects.push_back(created);
  *object = static_cast<CK_OBJECT_HANDLE>(fakecards::Fake().objects.size());
  return CKR_OK;
}

// Pairs of slot and handle, kept for the whole process. A test has to clear it before each case.
std::vector<std::pair<CK_SLOT_ID, CK_OBJECT_HANDLE>>& FakeDestroyed() {
  static std::vector<std::pair<CK_SLOT_ID, CK_OBJECT_HANDLE>> destroyed;
  return destroyed;
}

// Only notes the call and leaves the object in the list, so the positions and thus the handles
// stay valid for the checks.
CK_RV FakeDestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  auto it = fakecards::Fake().sessions.find(session);
  if (it == fakecards::Fake().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  FakeDestroyed().push_back({it->second, object});
  return CKR_OK;
}

CK_RV FakeLogin(CK_SESSION_HANDLE session, CK_USER_TYPE, u8*, CK_ULONG) {
  auto it = fakecards::Fake().sessions.find(session);
  if (it == fakecards::Fake().sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  // insert tells whether the slot is new in the set: the first login succeeds, a further one is
  // answered as already logged in. The PIN is not looked at.
  return fakecards::Fake().loggedIn.insert(it->second).second ? CKR_OK : CKR_USER_ALREADY_LOGGED_IN;
}

class HelperPkcs11ObjectCards : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (!HelperPkcs11TestPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    CK_FUNCTION_LIST list = fakecards::List();
    list.C_CreateObject = FakeCreateObject;
    list.C_Login = FakeLogin;
    list.C_DestroyObject = FakeDestroyObject;
    fake_ = std::make_unique<fakecards::Registration>(list);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    // Null when SetUp skipped the test before registering. The open sessions are checked before
    // the registration is given up.
    if (fake_) {
      EXPECT_EQ(fakecards::Fake().openSessions, 0) << "a session was left open";
    }
    fake_.reset();
    ConfigTestRoot::TearDown();
  }
  std::unique_ptr<fakecards::Registration> fake_;
};

TEST_F(HelperPkcs11ObjectCards, CertificateWritesFollowTheKeyOrTheReadersFirstSlot) {
  const Bytes& leaf = HelperPkcs11TestPki::Get().leaf;
  CDerCertificate cert;
  CDerKeyPair pair;
  ASSERT_EQ(cert.Load(leaf.data(), Size(leaf)), 0);
  ASSERT_EQ(cert.GetPublicKey(pair), 0);
  // The key lies on slot 2. Without settings the write goes from there to the reader's first slot,
  // 1. NoWriteMapping=Sign keeps it on 2, and a request for 3 is then moved to 2. With a PIN the
  // requested slot 3 stands, and the message says that the key's slot was passed over.
  struct Case {
    const char* what;
    const char* config;
    const char* pin;
    CK_SLOT_ID requested;
    CK_SLOT_ID written;
    const char* message;  // null: none
  } const cases[] = {
      {"mapped", "", nullptr, 0, 1, "HelperPKCS11 - Will use first slot for write certificate (changed from 2 to 1)"},
      {"named token", "[SmartCard]\nNoWriteMapping=Sign\n", nullptr, 0, 2, nullptr},
      {"key slot", "[SmartCard]\nNoWriteMapping=Sign\n", nullptr, 3, 2,
       "HelperPKCS11 - Will use key slot for write certificate (changed from 3 to 2)"},
      {"PIN keeps the slot", "", "1234", 3, 3,
       "HelperPKCS11 - Will not write certificate to key slot (changed from 2 to 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each case, so that the last object in the list is the one written in this
    // pass.
    fakecards::Fake() = fakecards::State{};
    // Three slots of one reader, told apart only by the text in brackets.
    fakecards::Registration::AddSlot(1, "Card", "M1");
    fakecards::Registration::AddSlot(2, "Card (Sign)", "M1");
    fakecards::Registration::AddSlot(3, "Card (Extra)", "M1");
    fakecards::Registration::AddDataObject(2, "TokenSerialNumber", "1234", "Sign");
    // Counted as logged in already, so that the cases without a PIN can write.
    fakecards::Fake().loggedIn = {1, 2, 3};
    fakecards::Object key{2, {}};
    key.attributes[CKA_CLASS] = fakecards::Ulong(CKO_PUBLIC_KEY);
    key.attributes[CKA_KEY_TYPE] = fakecards::Ulong(CKK_RSA);
    // The certificate's own modulus, which makes this the key that belongs to it.
    key.attributes[CKA_MODULUS] =
        std::string(reinterpret_cast<const char*>(pair.modulus.value.data), pair.modulus.value.length);
    key.attributes[CKA_ID] = "KEY-ID";
    key.attributes[CKA_TOKEN] = fakecards::Bool(true);
    fakecards::Fake().objects.push_back(key);
    Write(MainPath(), c.config);
    // Drops what was cached from the previous case, so that the new settings are read.
    ClearPathCaches();
    TraceLines::Clear();

    ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, c.pin, c.requested, leaf.data(), Size(leaf), "Mine"), CKR_OK);
    const fakecards::Object& written = fakecards::Fake().objects.back();
    EXPECT_EQ(written.slot, c.written);
    // The identifier comes from the key on slot 2 even when the certificate is written to slot 1
    // or 3.
    EXPECT_EQ(written.attributes.at(CKA_ID), "KEY-ID");
    EXPECT_EQ(written.attributes.at(CKA_CLASS), fakecards::Ulong(CKO_CERTIFICATE));
    EXPECT_EQ(written.attributes.at(CKA_LABEL), "Mine");
    if (c.message) {
      EXPECT_EQ(TraceLines::Count(c.message), 1u) << TraceLines::Dump();
    }
    // The common part of the messages: it catches a change of slot that a case does not expect, or
    // a second one.
    EXPECT_EQ(TraceLines::Count("changed from"), c.message ? 1u : 0u);
    EXPECT_EQ(fakecards::Fake().openSessions, 0);
  }
}

TEST_F(HelperPkcs11ObjectCards, CertificateDeletesFollowTheSameSlotChoice) {
  const Bytes& leaf = HelperPkcs11TestPki::Get().leaf;
  // The certificate lies on slot 2. Its handle is found there, but the deleting session follows
  // the rule for writes: first slot 1, with NoWriteMapping=Sign slot 2, and with a PIN the
  // requested slot 3.
  struct Case {
    const char* what;
    const char* config;
    const char* pin;
    CK_SLOT_ID requested;
    CK_SLOT_ID session;  // where the destroying session runs
    const char* message;
  } const cases[] = {
      {"mapped", "", nullptr, 0, 1, "HelperPKCS11 - Will use first slot for delete certificate (changed from 2 to 1)"},
      {"named token", "[SmartCard]\nNoWriteMapping=Sign\n", nullptr, 0, 2, nullptr},
      {"PIN keeps the slot", "", "1234", 3, 3,
       "HelperPKCS11 - Will not delete certificate on key slot (changed from 2 to 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakecards::Fake() = fakecards::State{};
    // The record outlives a test and a case, and the check below expects exactly one entry.
    FakeDestroyed().clear();
    fakecards::Registration::AddSlot(1, "Card", "M1");
    fakecards::Registration::AddSlot(2, "Card (Sign)", "M1");
    fakecards::Registration::AddSlot(3, "Card (Extra)", "M1");
    fakecards::Registration::AddDataObject(2, "TokenSerialNumber", "1234", "Sign");
    fakecards::Fake().loggedIn = {1, 2, 3};
    fakecards::Object certificate{2, {}};
    certificate.attributes[CKA_CLASS] = fakecards::Ulong(CKO_CERTIFICATE);
    // The whole encoding is the value, since the certificate to delete is found by its content.
    certificate.attributes[CKA_VALUE] = std::string(leaf.begin(), leaf.end());
    certificate.attributes[CKA_TOKEN] = fakecards::Bool(true);
    fakecards::Fake().objects.push_back(certificate);
    Write(MainPath(), c.config);
    ClearPathCaches();
    TraceLines::Clear();
    ASSERT_EQ(HelperPkcs11DeleteCertificate(nullptr, c.pin, c.requested, leaf.data(), Size(leaf)), CKR_OK);
    ASSERT_EQ(FakeDestroyed().size(), 1u);
    EXPECT_EQ(FakeDestroyed()[0].first, c.session);
    EXPECT_EQ(FakeDestroyed()[0].second, fakecards::Fake().objects.size());  // the certificate's handle
    EXPECT_EQ(TraceLines::Count("changed from"), c.message ? 1u : 0u);
    if (c.message) {
      EXPECT_EQ(TraceLines::Count(c.message), 1u) << TraceLines::Dump();
    }
    EXPECT_EQ(fakecards::Fake().openSessions, 0);
  }
}

TEST(HelperPkcs11Templates, TypesAndValues) {
  u32 four = 4;
  u8 one = 1;
  // CKA_CLASS occurs twice, first with 4 bytes and then with 1, to show which record is used and
  // that the length is checked.
  const CK_ATTRIBUTE t[] = {{CKA_CLASS, &four, 4}, {CKA_TOKEN, &one, 1}, {CKA_CLASS, &one, 1}};
  EXPECT_TRUE(HelperPkcs11TemplateHasType(t, 3, CKA_TOKEN));
  EXPECT_FALSE(HelperPkcs11TemplateHasType(t, 3, CKA_ID));
  // A null template has no types, whatever count comes with it.
  EXPECT_FALSE(HelperPkcs11TemplateHasType(nullptr, 3, CKA_CLASS));
  EXPECT_TRUE(HelperPkcs11TemplateUlongEquals(t, 3, CKA_CLASS, 4));  // the first record counts
  EXPECT_FALSE(HelperPkcs11TemplateUlongEquals(t, 3, CKA_CLASS, 1));
  EXPECT_FALSE(HelperPkcs11TemplateUlongEquals(t, 3, CKA_TOKEN, 1));  // not 4 bytes long
  // A missing type equals nothing, not even 0.
  EXPECT_FALSE(HelperPkcs11TemplateUlongEquals(t, 3, CKA_ID, 0));
}

}  // namespace

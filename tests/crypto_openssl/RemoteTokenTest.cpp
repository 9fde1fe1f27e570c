// Remote tokens, checked by OpenSSL: the library's own remote-token table on
// a soft token (listing, certificates, logins, signatures, decryption and
// derivation), its export's size rule, and the remote-token slots that a
// kit library (the test kit, OpenSSL's keys) brings into the PKCS#11 slot
// list.
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/DerWriter.h"
#include "common/RemoteTokenOracle.h"
#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "core/Config.h"
#include "rpc/Communication.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "core/Encoding.h"
#include "faces/Pkcs11ExternalLibrary.h"
#include "faces/RemoteTokenTable.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WrapperRTK.h"
#include "pkcs11/FunctionList.h"
#include "pki/Certificate.h"
#include "tokens/RtkTokenList.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

using Bytes = std::vector<u8>;
using namespace rtkoracle;
// Four characters, and the PKCS#11 calls that take it pass the length as a literal 4 (C_Login,
// C_InitPIN, C_InitToken). A PIN of another length has to be changed in those calls as well.
constexpr char kPin[] = "2468";
// The three arrays are complete encoded elements, tag and length included, so SubjectPublicKeyInfo
// pastes them in without wrapping. This one also serves as the CKA_EC_PARAMS value when MakeKey
// generates the EC pair.
constexpr u8 kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr u8 kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr u8 kEcOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

// Builds the DER form that PublicKey turns into an OpenSSL key, from values as a token returns
// them. For RSA, first is the modulus and second the exponent. For EC, first is the CKA_EC_POINT
// value and second is ignored.
Bytes SubjectPublicKeyInfo(bool ec, const Bytes& first, const Bytes& second) {
  using derwriter::Cat;
  using derwriter::Integer;
  using derwriter::Tlv;
  // A BIT STRING starts with a byte that counts the unused bits of its last byte. Keys are whole
  // bytes, so that count is zero.
  auto bits = [](const Bytes& bytes) {
    Bytes content{0x00};
    content.insert(content.end(), bytes.begin(), bytes.end());
    return Tlv(0x03, content);
  };
  // The RSA key is a SEQUENCE of modulus and exponent inside the BIT STRING, while an EC point
  // goes into it bare.
  if (!ec) {
    const Bytes algorithm = Tlv(0x30, Bytes(std::begin(kRsaOid), std::end(kRsaOid)));
    return Tlv(0x30, Cat({algorithm, bits(Tlv(0x30, Cat({Integer(first), Integer(second)})))}));
  }
  // The point, out of its OCTET STRING.
  Bytes point = first;
  // A P-256 point wrapped in an OCTET STRING has 67 bytes: tag 0x04, length 0x41 (65), then the
  // 65-byte point. Since 65 equals 67 - 2, the two header bytes are dropped.
  if (point.size() > 2 && point[0] == 0x04 && point[1] == point.size() - 2) point.erase(point.begin(), point.begin() + 2);
  // An uncompressed point has odd length: the byte 0x04 and two coordinates of equal size. An even
  // length therefore means the bare coordinates, and 64 bytes become 65 with the marker put in
  // front.
  if (point.size() % 2 == 0) point.insert(point.begin(), 0x04);
  const Bytes algorithm =
      Tlv(0x30, Cat({Bytes(std::begin(kEcOid), std::end(kEcOid)), Bytes(std::begin(kP256), std::end(kP256))}));
  return Tlv(0x30, Cat({algorithm, bits(point)}));
}

// A certificate for the public key, signed by a key of its own.
Bytes Certificate(EVP_PKEY* subject, const char* name, X509** out = nullptr) {
  // The signing key lives only as long as this call, and the issuer is set to the subject's own
  // name. The signature therefore matches neither the subject's key nor any key a test could look
  // up; the tests use the certificate for its bytes, its name and its public key.
  PKey signer(EVP_EC_gen("P-256"));
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid for one hour from now, so the certificate has to be made afresh in each run.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* subjectName = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subjectName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1,
                             -1, 0);
  X509_set_issuer_name(cert, subjectName);
  X509_set_pubkey(cert, subject);
  X509_sign(cert, signer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  // i2d_X509 returns a negative length on failure. It is treated as zero here, which gives an
  // empty result instead of a range that runs backwards.
  Bytes bytes(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  // With out given, the X509 object passes to the caller, who must free it, as WriteKey does.
  // Otherwise it is freed here and the DER bytes are what remains.
  if (out)
    *out = cert;
  else
    X509_free(cert);
  return bytes;
}

// PKCS#11 text fields are padded with blanks and have no terminating NUL, so the width must be
// passed in and the padding cut off before comparing.
std::string Text(const u8* field, size_t width) {
  std::string text(reinterpret_cast<const char*>(field), width);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A key pair of a logged-in session's token and a certificate object for it,
// through a function list or a PKCS#11 wrapper.
template <typename P11>
void MakeKey(P11* fl, CK_SESSION_HANDLE session, bool ec, PKey* publicKey, Bytes* certificate) {
  // The same CKA_ID goes on the public key, the private key and the certificate. It is what ties a
  // certificate to its private key on the token. Its length leaves out the terminating NUL.
  const char* id = ec ? "ec" : "rsa";
  const u32 idLength = static_cast<u32>(std::strlen(id));
  CK_BBOOL yes = 1;
  CK_ULONG bits = 2048;
  u8 exponent[] = {1, 0, 1};
  CK_MECHANISM mechanism{ec ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, 1}, {CKA_ID, const_cast<char*>(id), idLength}};
  if (ec) {
    pub.push_back({CKA_EC_PARAMS, const_cast<u8*>(kP256), sizeof kP256});
  } else {
    // The size 4 is in bytes. The class, type and length attributes in these tests are passed with
    // the same fixed size.
    pub.push_back({CKA_MODULUS_BITS, &bits, 4});
    pub.push_back({CKA_PUBLIC_EXPONENT, exponent, 3});
  }
  std::vector<CK_ATTRIBUTE> priv = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1},
                                    {CKA_ID, const_cast<char*>(id), idLength}};
  // The two keys differ on purpose: the RSA key may decrypt and the EC key may derive. A later
  // test relies on this when it expects decryption with the EC key to be refused as not permitted.
  priv.push_back({ec ? CKA_DERIVE : CKA_DECRYPT, &yes, 1});
  CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
  // ASSERT macros return without a value, so they need a function that returns void. That is why
  // the key and the certificate come back through pointers.
  ASSERT_EQ(fl->C_GenerateKeyPair(session, &mechanism, pub.data(), static_cast<u32>(pub.size()), priv.data(),
                                   static_cast<u32>(priv.size()), &publicHandle, &privateHandle),
            CKR_OK);
  // Reads an attribute in two calls. With a null pValue the first one reports the length, and the
  // second fills a buffer of just that size.
  auto read = [&](u32 type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(fl->C_GetAttributeValue(session, publicHandle, &a, 1), CKR_OK);
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(fl->C_GetAttributeValue(session, publicHandle, &a, 1), CKR_OK);
    return value;
  };
  *publicKey = ec ? PublicKey(SubjectPublicKeyInfo(true, read(CKA_EC_POINT), {}))
                  : PublicKey(SubjectPublicKeyInfo(false, read(CKA_MODULUS), read(CKA_PUBLIC_EXPONENT)));
  // Stops here when the token's public values did not form a key that OpenSSL accepts, since the
  // certificate below is built around that key.
  ASSERT_TRUE(*publicKey);
  *certificate = Certificate(publicKey->get(), id);
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  u32 x509 = CKC_X_509;
  // SoftHSM2 wants the subject too.
  const unsigned char* der = certificate->data();
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy of the
  // pointer and not the vector's own data.
  X509* decoded = d2i_X509(nullptr, &der, static_cast<long>(certificate->size()));
  ASSERT_NE(decoded, nullptr);
  unsigned char* subject = nullptr;
  const int subjectLength = i2d_X509_NAME(X509_get_subject_name(decoded), &subject);
  X509_free(decoded);
  // OpenSSL allocated the encoded name. It is copied into a vector, which must stay alive until
  // C_CreateObject below, because the template holds only a pointer to it.
  Bytes subjectBytes(subject, subject + (subjectLength > 0 ? subjectLength : 0));
  OPENSSL_free(subject);
  CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certificateClass, 4},
                         {CKA_CERTIFICATE_TYPE, &x509, 4},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_ID, const_cast<char*>(id), idLength},
                         {CKA_SUBJECT, subjectBytes.data(), static_cast<u32>(subjectBytes.size())},
                         {CKA_VALUE, certificate->data(), static_cast<u32>(certificate->size())}};
  CK_OBJECT_HANDLE handle = 0;
  // The 6 is the number of entries in cert and must follow when an attribute is added to the
  // template or taken out.
  ASSERT_EQ(fl->C_CreateObject(session, cert, 6, &handle), CKR_OK);
}


// A soft token with an RSA and an EC key, each with its certificate.
template <typename P11>
void MakeKeys(P11* fl, CK_SLOT_ID slot, PKey* rsa, Bytes* rsaCert, PKey* ec, Bytes* ecCert) {
  // Either a function list or a wrapper object works as P11, since both are called through a
  // pointer with the same method names. The session is read-write because the keys and
  // certificates are stored as token objects.
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(fl->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  // Comes before the key generation because the private keys are made with CKA_PRIVATE set, and
  // such objects need a logged-in user.
  ASSERT_EQ(fl->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
  MakeKey(fl, session, false, rsa, rsaCert);
  MakeKey(fl, session, true, ec, ecCert);
  // Login state belongs to the application and the token, not to one session. Without this logout
  // the tests that expect signing to fail before Open would start from a token that is already
  // logged in.
  fl->C_Logout(session);
  fl->C_CloseSession(session);
}

// The thumbprint text is 16 characters and a NUL, hence the 17. The remote-token calls address
// both a certificate and its key by this text, so a string of sixteen zeros serves the tests as a
// well-formed name that matches nothing.
std::string Name(const Bytes& certificate) {
  char name[17];
  EXPECT_TRUE(CertificateGetThumbprintText(certificate.data(), static_cast<u32>(certificate.size()), name, sizeof name));
  return name;
}

// ---- the own table on a soft token ----

class RemoteTokenTable : public softtoken::SoftTokenFixture {
 protected:
  // The order matters. The settings file must be in place and the path caches cleared before
  // C_Initialize, and the token needs its keys before the table connects. The count of exactly one
  // slot lets the tests take slots[0] as the token.
  void SetUp() override {
    SoftTokenFixture::SetUp();
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n");
    ClearPathCaches();
    ASSERT_NE(Ready("RtkSoft", 0x40, kPin), nullptr);
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 4;
    CK_SLOT_ID slots[4];
    ASSERT_EQ(fl_->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    slot_ = slots[0];
    MakeKeys(fl_, slot_, &rsa_, &rsaCert_, &ec_, &ecCert_);
    // The caller states how much room the table has before asking for it to be filled. 96 is more
    // than the 88 that the export test sees reported back, so this setup also goes through the
    // case of a larger caller.
    table_.size = 96;
    ASSERT_TRUE(RtkFillFunctionList(&table_));
    ASSERT_EQ(table_.Connect(), CKR_OK);
  }
  void TearDown() override {
    // The pointer is null if SetUp stopped before the table was filled, or if a test has already
    // given up its connections and cleared it. The table lets go before the module under it is
    // finalized.
    if (table_.Disconnect) table_.Disconnect();
    if (fl_) fl_->C_Finalize(nullptr);
    SoftTokenFixture::TearDown();
  }

  // Update allocates the text and the caller frees it with free. The counter goes both ways: a
  // zero brings the full list, and the value written back stands for the state just seen.
  RtkTokenList List(u32* counter) {
    char* text = nullptr;
    EXPECT_EQ(table_.Update(counter, &text), CKR_OK);
    RtkTokenList list = ParseRtkTokenList(text);
    std::free(text);
    return list;
  }

  // Checks the result code against the expected one and returns the signature, or an empty vector
  // when a failure was expected. The mechanism is copied, but its parameter block is not, so the
  // caller must keep that block alive during the call.
  Bytes Sign(const std::string& name, CK_MECHANISM mechanism, const Bytes& data, CK_RV expected = CKR_OK) {
    Bytes out(512);
    u32 length = static_cast<u32>(out.size());
    EXPECT_EQ(table_.Sign(name.c_str(), &mechanism, data.data(), static_cast<u32>(data.size()), out.data(), &length),
              expected);
    out.resize(expected == CKR_OK ? length : 0);
    return out;
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  // Zeroed, so TearDown can tell a table that was never filled by its null Disconnect.
  RtkFunctionList table_{};
  PKey rsa_, ec_;
  Bytes rsaCert_, ecCert_;
};

TEST(RemoteTokenExport, RefusesASmallTableAndFillsALargerOne) {
  // The library is opened by path and the entry looked up by name, the way an outside program
  // would reach it. The fixtures call RtkFillFunctionList directly instead.
  void* library = dlopen(VEMOX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto get = reinterpret_cast<RtkGetFunctionList>(dlsym(library, "R_GetFunctionList"));
  ASSERT_NE(get, nullptr);
  RtkFunctionList small{};
  // 80 bytes is 8 short of the full table of 88. The call must return 0 and leave the entries
  // untouched, which the null Connect shows.
  small.size = 80;
  EXPECT_EQ(get(&small), 0u);
  EXPECT_EQ(small.Connect, nullptr);
  // The 8 bytes after the list make the claimed size of 96 real memory: 88 for the list and 8
  // more.
  struct {
    RtkFunctionList list;
    u8 more[8];
  } large{};
  large.list.size = 96;
  EXPECT_NE(get(&large.list), 0u);
  // The size field is rewritten from 96 to the 88 bytes that are really filled, so a caller can
  // tell which entries it got.
  EXPECT_EQ(large.list.size, 88u);
  EXPECT_NE(large.list.DeriveKey, nullptr);
  EXPECT_EQ(get(nullptr), 0u);
}

TEST_F(RemoteTokenTable, ListsTheTokenWithItsCertificatesAndReadsThem) {
  u32 counter = 0;
  const RtkTokenList list = List(&counter);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, slot_);
  EXPECT_EQ(list[0].label, "RtkSoft");
  ASSERT_EQ(list[0].certificates.size(), 2u);
  const std::string rsa = Name(rsaCert_), ec = Name(ecCert_);
  // The order of the two certificates in the list is not fixed, so each name may match either one.
  for (const RtkCertificate& c : list[0].certificates) EXPECT_TRUE(c.name == rsa || c.name == ec) << c.name;
  char* text = nullptr;
  ASSERT_EQ(table_.Read(rsa.c_str(), &text), CKR_OK);
  // Read returns the certificate as Base64 text. Both that text and the expected one are allocated
  // for the caller and released with free.
  char* expected = Base64Encode(rsaCert_.data(), static_cast<u32>(rsaCert_.size()));
  EXPECT_STREQ(text, expected);
  std::free(text);
  std::free(expected);
  text = nullptr;
  EXPECT_EQ(table_.Read("0000000000000000", &text), CKR_FUNCTION_FAILED);
  // Nothing changed: no text.
  char* again = nullptr;
  // Passes the counter just received, in a copy, so that a change made by the call would show up
  // in the comparison below.
  u32 same = counter;
  EXPECT_EQ(table_.Update(&same, &again), CKR_OK);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(same, counter);
}

TEST_F(RemoteTokenTable, OpenCountsDownThenSignsDecryptsAndDerives) {
  u32 counter = 0;
  const RtkTokenList list = List(&counter);
  ASSERT_EQ(list.size(), 1u);
  const u32 key = list[0].key;
  const std::string rsa = Name(rsaCert_), ec = Name(ecCert_);
  const Bytes message = {'r', 'e', 'm', 'o', 't', 'e'};
  // Before a login the key is not found.
  Sign(rsa, {CKM_SHA256_RSA_PKCS, nullptr, 0}, message, CKR_FUNCTION_FAILED);
  u32 flags = 0;
  // Even a refused login fills the flags: after one wrong PIN they already carry the warning that
  // few tries are left.
  EXPECT_EQ(table_.Open(key, "1111", &flags), CKR_PIN_INCORRECT);
  EXPECT_NE(flags & CKF_USER_PIN_COUNT_LOW, 0u) << std::hex << flags;
  // With a key that matches no token the answer is about the token, although the PIN would have
  // been right.
  EXPECT_EQ(table_.Open(0x7777, kPin, &flags), CKR_TOKEN_NOT_PRESENT);
  ASSERT_EQ(table_.Open(key, kPin, &flags), CKR_OK);
  CK_BBOOL loggedIn = 0;
  EXPECT_EQ(table_.Status(key, &flags, &loggedIn), CKR_OK);
  EXPECT_EQ(loggedIn, 1);

  // The second argument of VerifyRsa chooses the padding: false for PKCS#1 v1.5, true for PSS.
  EXPECT_TRUE(VerifyRsa(rsa_.get(), false, message, Sign(rsa, {CKM_SHA256_RSA_PKCS, nullptr, 0}, message)));
  // The salt length of 32 is that of a SHA-256 digest.
  PssParams pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  EXPECT_TRUE(VerifyRsa(rsa_.get(), true, message, Sign(rsa, {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, message)));
  // CKM_ECDSA signs a finished digest and does no hashing, so the message is hashed first.
  // VerifyEcdsa is still given the message itself.
  EXPECT_TRUE(VerifyEcdsa(ec_.get(), message, Sign(ec, {CKM_ECDSA, nullptr, 0}, Sha256(message))));
  Sign("0000000000000000", {CKM_SHA256_RSA_PKCS, nullptr, 0}, message, CKR_FUNCTION_FAILED);

  const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes cipher = OaepEncrypt(rsa_.get(), secret);
  ASSERT_FALSE(cipher.empty());
  // These parameters must agree with what OaepEncrypt uses when given no further arguments:
  // SHA-256 and the label kLabel. The label's length leaves out its terminating NUL.
  OaepParams oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, kLabel, sizeof kLabel - 1};
  CK_MECHANISM oaepMechanism{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  // A 2048-bit RSA block is 256 bytes and OAEP plaintext is shorter than that, so this buffer is
  // large enough. The call sets length to the real size, here 16.
  Bytes plain(256);
  u32 length = static_cast<u32>(plain.size());
  ASSERT_EQ(table_.Decrypt(rsa.c_str(), &oaepMechanism, cipher.data(), static_cast<u32>(cipher.size()), plain.data(),
                           &length),
            CKR_OK);
  plain.resize(length);
  EXPECT_EQ(plain, secret);
  // A key without CKA_DECRYPT decrypts nothing, by no road.
  length = 256;
  plain.resize(256);
  EXPECT_EQ(table_.Decrypt(ec.c_str(), &oaepMechanism, cipher.data(), static_cast<u32>(cipher.size()), plain.data(),
                           &length),
            CKR_KEY_FUNCTION_NOT_PERMITTED);

  Peer peer;
  const Bytes point = peer.Point();
  // With CKD_NULL the derived value is the raw shared secret, with no key derivation function
  // applied. For P-256 that is one 32-byte coordinate, which the peer can compute from its own
  // private key and the token's public key.
  EcdhParams ecdh{CKD_NULL, 0, nullptr, static_cast<u32>(point.size()), point.data()};
  CK_MECHANISM derive{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
  Bytes derived(32);
  length = 32;
  ASSERT_EQ(table_.DeriveKey(ec.c_str(), &derive, derived.data(), &length), CKR_OK);
  derived.resize(length);
  EXPECT_EQ(derived, peer.Secret(ec_.get()));
  EXPECT_EQ(table_.DeriveKey("0000000000000000", &derive, derived.data(), &length), CKR_FUNCTION_FAILED);

  // Close ends the login but not the connection, so Status still answers afterwards and reports
  // the user as logged out.
  EXPECT_EQ(table_.Close(key, &flags), CKR_OK);
  EXPECT_EQ(table_.Status(key, &flags, &loggedIn), CKR_OK);
  EXPECT_EQ(loggedIn, 0);
}

TEST_F(RemoteTokenTable, TwoConnectsAndOneDisconnectKeepTheRecord) {
  // SetUp has already connected once, so this makes two. The first Disconnect leaves one and the
  // list can still be read; the second leaves none and Update fails.
  ASSERT_EQ(table_.Connect(), CKR_OK);
  EXPECT_EQ(table_.Disconnect(), CKR_OK);
  u32 counter = 0;
  EXPECT_EQ(List(&counter).size(), 1u);
  EXPECT_EQ(table_.Disconnect(), CKR_OK);
  char* text = nullptr;
  EXPECT_EQ(table_.Update(&counter, &text), CKR_FUNCTION_FAILED);
  u32 flags = 0;
  // Without a connection no token is known, so Open reports a missing token where Update reports a
  // general failure.
  EXPECT_EQ(table_.Open(slot_, kPin, &flags), CKR_TOKEN_NOT_PRESENT);
  // One Disconnect more than there were connects still returns CKR_OK.
  EXPECT_EQ(table_.Disconnect(), CKR_OK);
  // Tells TearDown that nothing is left to disconnect.
  table_.Disconnect = nullptr;
}

// ---- the own table on SoftHSM2 ("PKCS11" of section "TokenRTK") ----

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

class RemoteTokenSoftHsm : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // A skip leaves SetUp at once, so connected_ stays false and TearDown does not call through
    // the empty table.
    if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << kSoftHsm << " is not installed";
    const std::string tokens = Path("softhsm");
    std::filesystem::create_directories(tokens);
    const std::string conf = Path("softhsm2.conf");
    Write(conf, "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // SoftHSM2 finds its configuration through this variable, so it must be set before the library
    // is initialized. It points to a token directory of this test's own.
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    Write(MainPath(), std::string("[PKCS11]\nSessionToken=0\n[TokenRTK]\nPKCS11=") + kSoftHsm + "\n");
    ClearPathCaches();
    // The token and its keys, made on SoftHSM2 itself.
    OsHandle library = nullptr;
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(Pkcs11ExternalLoad(nullptr, kSoftHsm, &library, &list), Pkcs11ExternalResult::kLoaded);
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 4;
    CK_SLOT_ID slots[4];
    ASSERT_EQ(list->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_GE(count, 1u);
    // A token label is exactly 32 bytes, padded with blanks and without a NUL. The array has 33
    // only because the string literal brings one.
    u8 label[33] = "RtkHsm                          ";
    u8* so = reinterpret_cast<u8*>(const_cast<char*>("87654321"));
    ASSERT_EQ(list->C_InitToken(slots[0], so, 8, label), CKR_OK);
    // SoftHSM2 can give a newly initialized token another slot number once the library starts
    // again. So it is restarted, the slots are listed anew and the token is found by its label.
    ASSERT_EQ(list->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    count = 4;
    ASSERT_EQ(list->C_GetSlotList(true, slots, &count), CKR_OK);
    // Zero stands for not found here, which the assertion after the loop checks.
    CK_SLOT_ID slot = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      if (list->C_GetTokenInfo(slots[i], &info) == CKR_OK && std::memcmp(info.label, label, 32) == 0) slot = slots[i];
    }
    ASSERT_NE(slot, 0u);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(list->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    // The user's PIN can be set only in a read-write session of the security officer. Closing that
    // session, the only one open, also ends the officer's login, which MakeKeys needs because it
    // logs in as the user.
    ASSERT_EQ(list->C_Login(session, CKU_SO, so, 8), CKR_OK);
    ASSERT_EQ(list->C_InitPIN(session, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
    list->C_CloseSession(session);
    MakeKeys(list, slot, &rsa_, &rsaCert_, &ec_, &ecCert_);
    list->C_Finalize(nullptr);
    // The table's own wrapper loads the library anew.
    Pkcs11ExternalUnload(library, list);
    table_.size = kRtkFunctionListSize;
    ASSERT_TRUE(RtkFillFunctionList(&table_));
    ASSERT_EQ(table_.Connect(), CKR_OK);
    // Set last, so TearDown disconnects only after the whole setup has succeeded.
    connected_ = true;
  }
  void TearDown() override {
    if (connected_) table_.Disconnect();
    unsetenv("SOFTHSM2_CONF");
    SoftTokenFixture::TearDown();
  }

  RtkFunctionList table_{};
  bool connected_ = false;
  PKey rsa_, ec_;
  Bytes rsaCert_, ecCert_;
};

TEST_F(RemoteTokenSoftHsm, ListsSignsDecryptsAndDerivesThroughTheLibrary) {
  u32 counter = 0;
  char* text = nullptr;
  ASSERT_EQ(table_.Update(&counter, &text), CKR_OK);
  const RtkTokenList list = ParseRtkTokenList(text);
  std::free(text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "RtkHsm");
  EXPECT_EQ(list[0].certificates.size(), 2u);
  u32 flags = 0;
  EXPECT_EQ(table_.Open(list[0].key, "0000", &flags), CKR_PIN_INCORRECT);
  ASSERT_EQ(table_.Open(list[0].key, kPin, &flags), CKR_OK);
  const Bytes message = {'h', 's', 'm'};
  Bytes out(512);
  u32 length = 512;
  CK_MECHANISM pkcs1{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(table_.Sign(Name(rsaCert_).c_str(), &pkcs1, message.data(), 3, out.data(), &length), CKR_OK);
  out.resize(length);
  EXPECT_TRUE(VerifyRsa(rsa_.get(), false, message, out));
  PssParams pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM pssMechanism{CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss};
  // The buffer was cut to the last result's length, and length is both input and output. Both are
  // put back to 512 before each further call.
  out.resize(512);
  length = 512;
  ASSERT_EQ(table_.Sign(Name(rsaCert_).c_str(), &pssMechanism, message.data(), 3, out.data(), &length), CKR_OK);
  out.resize(length);
  EXPECT_TRUE(VerifyRsa(rsa_.get(), true, message, out));
  const Bytes digest = Sha256(message);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  out.resize(512);
  length = 512;
  ASSERT_EQ(table_.Sign(Name(ecCert_).c_str(), &ecdsa, digest.data(), 32, out.data(), &length), CKR_OK);
  out.resize(length);
  EXPECT_TRUE(VerifyEcdsa(ec_.get(), message, out));
  const Bytes secret = {4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Here OAEP runs with SHA-1 and without a label. The two extra arguments give OpenSSL the same
  // choice, to match the parameter block below with its null label of length 0.
  const Bytes cipher = OaepEncrypt(rsa_.get(), secret, EVP_sha1(), false);
  ASSERT_FALSE(cipher.empty());
  OaepParams oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM oaepMechanism{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
  out.resize(512);
  length = 512;
  ASSERT_EQ(table_.Decrypt(Name(rsaCert_).c_str(), &oaepMechanism, cipher.data(), static_cast<u32>(cipher.size()),
                           out.data(), &length),
            CKR_OK);
  out.resize(length);
  EXPECT_EQ(out, secret);
  Peer peer;
  const Bytes point = peer.Point();
  EcdhParams ecdh{CKD_NULL, 0, nullptr, static_cast<u32>(point.size()), point.data()};
  CK_MECHANISM derive{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
  Bytes derived(32);
  length = 32;
  ASSERT_EQ(table_.DeriveKey(Name(ecCert_).c_str(), &derive, derived.data(), &length), CKR_OK);
  derived.resize(length);
  EXPECT_EQ(derived, peer.Secret(ec_.get()));
  EXPECT_EQ(table_.Close(list[0].key, &flags), CKR_OK);
}

// ---- the service's remote-token component, in send mode ----

class RemoteTokenService : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // Skips before prefix_ is set. TearDown takes an empty prefix to mean that there are no
    // channel objects to remove.
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    // The process id keeps test runs at the same time from sharing channels. The service and both
    // kinds of client must be given the same prefix to meet.
    prefix_ = "vemox-rtk-" + std::to_string(getpid());
    const std::string settings = "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=1\nPinFailMode=0x00000A03\n"
                                 "[Service]\nSharedPrefix=" + prefix_ + "\n" + ServiceHostSettings("PKCS11,RTK");
    Write(MainPath(), settings);
    Write(Path("Vemox/vemox.cfg"), settings);
    ClearPathCaches();
    // The token is made by the module's own tool, as the service will look
    // for it, and gets its keys through the service's PKCS#11 component.
    ASSERT_NE(RunProgram({VEMOX_MKTOKEN, "--module", VEMOX_LIBRARY, "--pin-min", "4", "--pin-max", "16", "RtkSent"}),
              "");
    ASSERT_TRUE(server_.Start()) << server_.Output();
    const std::string p11 = "[Service]\nSharedPrefix=" + prefix_ + "\nActiveClient=4\nAllowLocal=0\n";
    CConfig p11Config;
    p11Config.OpenMemory(p11.c_str(), static_cast<u32>(p11.size()), true);
    CWrapperPKCS11 sender;
    ASSERT_TRUE(sender.Load(&p11Config, false, false, false));
    // Makes sure the calls go to the service and are not answered inside this process; otherwise
    // the keys would not be made by the service's component.
    ASSERT_TRUE(sender.IsSending());
    ASSERT_EQ(sender.C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 4;
    CK_SLOT_ID slots[4];
    ASSERT_EQ(sender.C_GetSlotList(1, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    u8 label[33] = "RtkSent                         ";
    // No C_InitPIN follows, unlike with SoftHSM2, yet MakeKeys logs in as the user with kPin. On
    // this token the PIN given to C_InitToken is the one that the later user logins take.
    ASSERT_EQ(sender.C_InitToken(slots[0], reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4, label), CKR_OK);
    MakeKeys(&sender, slots[0], &rsa_, &rsaCert_, &ec_, &ecCert_);
    sender.C_Finalize(nullptr);
    sender.Unload();
    client_ = "[Service]\nSharedPrefix=" + prefix_ + "\nActiveClient=0x40\nAllowLocal=0\n";
    config_.OpenMemory(client_.c_str(), static_cast<u32>(client_.size()), true);
    // Two wrappers in one process give two separate connections to the service, which the test
    // plays against each other.
    for (auto& wrapper : wrappers_) {
      wrapper = std::make_unique<CWrapperRTK>();
      ASSERT_TRUE(wrapper->Load(&config_, false, false, false));
      ASSERT_TRUE(wrapper->IsSending());
    }
  }
  void TearDown() override {
    // A wrapper is null if SetUp ended early. The clients unload while the service still runs,
    // then the service stops, and last the shared channel objects are removed.
    for (auto& wrapper : wrappers_)
      if (wrapper) wrapper->Unload();
    server_.Stop();
    if (!prefix_.empty()) RemoveChannelObjects(prefix_);
    SoftTokenFixture::TearDown();
  }

  // Signs a fixed message through one connection and, if success is expected, verifies the
  // signature as well, so callers need not look at the result.
  Bytes Sign(CWrapperRTK& wrapper, const std::string& name, CK_RV expected) {
    const Bytes message = {'s', 'e', 'n', 't'};
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes out(512);
    u32 length = static_cast<u32>(out.size());
    EXPECT_EQ(wrapper.Sign(name.c_str(), &mechanism, message.data(), 4, out.data(), &length), expected);
    out.resize(expected == CKR_OK ? length : 0);
    if (expected == CKR_OK) EXPECT_TRUE(VerifyRsa(rsa_.get(), false, message, out));
    return out;
  }

  CServiceHostProcess server_{VEMOX_HOST};
  std::string prefix_, client_;
  CConfig config_;
  // Declared after config_, from which they are loaded, and so destroyed before it.
  std::unique_ptr<CWrapperRTK> wrappers_[2];
  PKey rsa_, ec_;
  Bytes rsaCert_, ecCert_;
};

TEST_F(RemoteTokenService, EachConnectionSignsOnlyWithItsOwnOpen) {
  CWrapperRTK& first = *wrappers_[0];
  CWrapperRTK& second = *wrappers_[1];
  ASSERT_EQ(first.Connect(), CKR_OK);
  ASSERT_EQ(second.Connect(), CKR_OK);
  u32 counter = 0;
  char* text = nullptr;
  ASSERT_EQ(first.Update(&counter, &text), CKR_OK);
  const RtkTokenList list = ParseRtkTokenList(text);
  std::free(text);
  ASSERT_EQ(list.size(), 1u);
  const u32 key = list[0].key;
  // Back to zero, so that the second connection is sent the full list and not told that nothing
  // has changed.
  counter = 0;
  text = nullptr;
  ASSERT_EQ(second.Update(&counter, &text), CKR_OK);
  std::free(text);
  char* value = nullptr;
  ASSERT_EQ(second.Read(Name(rsaCert_).c_str(), &value), CKR_OK);
  char* expected = Base64Encode(rsaCert_.data(), static_cast<u32>(rsaCert_.size()));
  EXPECT_STREQ(value, expected);
  std::free(value);
  std::free(expected);

  u32 flags = 0;
  EXPECT_EQ(first.Open(key, "0000", &flags), CKR_PIN_INCORRECT);
  ASSERT_EQ(first.Open(key, kPin, &flags), CKR_OK);
  Sign(first, Name(rsaCert_), CKR_OK);
  // The first connection's login is not the second's.
  Sign(second, Name(rsaCert_), CKR_USER_NOT_LOGGED_IN);
  // Starts at 1, so the zero expected below must have been written by Status.
  CK_BBOOL loggedIn = 1;
  EXPECT_EQ(second.Status(key, &flags, &loggedIn), CKR_OK);
  EXPECT_EQ(loggedIn, 0);
  ASSERT_EQ(second.Open(key, kPin, &flags), CKR_OK);
  Sign(second, Name(rsaCert_), CKR_OK);
  // The second one's logout leaves the first one's login.
  EXPECT_EQ(second.Close(key, &flags), CKR_OK);
  Sign(second, Name(rsaCert_), CKR_USER_NOT_LOGGED_IN);
  Sign(first, Name(rsaCert_), CKR_OK);
  EXPECT_EQ(first.Disconnect(), CKR_OK);
  EXPECT_EQ(second.Disconnect(), CKR_OK);
}

// ---- a kit library's tokens as PKCS#11 slots ----

class RemoteTokenKit : public softtoken::SoftTokenFixture {
 protected:
  // The kit's key files and environment variables must be ready before C_Initialize, which brings
  // the kit's tokens in as slots. Both keys are generated here, so the tests can check the kit's
  // results against OpenSSL's own copies.
  void SetUp() override {
    SoftTokenFixture::SetUp();
    const std::string dir = Path("kit");
    std::filesystem::create_directories(dir);
    rsaKey_.reset(EVP_RSA_gen(2048));
    ecKey_.reset(EVP_EC_gen("P-256"));
    WriteKey(dir + "/rsa", rsaKey_.get());
    WriteKey(dir + "/ec", ecKey_.get());
    setenv("VEMOX_TEST_KIT_DIR", dir.c_str(), 1);
    // Set only when a derived fixture names a failure; the empty string of the base class leaves
    // the kit working.
    if (*FailMode()) setenv("VEMOX_TEST_KIT_FAIL", FailMode(), 1);
    // No supervisor: the callers' event polls look at the remote tokens.
    Write(MainPath(), std::string("[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n[Service RTK]\nLibrary=") +
                          Library() + "\n");
    ClearPathCaches();
    // The remote-token wrapper that brings the kit (a unit test links only
    // what it names).
    (void)WrapperRtkGet();
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    TraceLines::Clear();
    // Collects trace lines during C_Initialize only. The listing test prints them if the slots are
    // not as expected.
    TraceSetCallback(TraceLines::Collect);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    TraceSetCallback(nullptr);
  }
  void TearDown() override {
    if (session_) fl_->C_CloseSession(session_);
    if (fl_) fl_->C_Finalize(nullptr);
    unsetenv("VEMOX_TEST_KIT_FAIL");
    // The token-list test sets this variable, and the environment outlives the fixture. Without
    // the reset, later tests in the same process would see fewer tokens.
    unsetenv("VEMOX_TEST_KIT_TOKENS");
    SoftTokenFixture::TearDown();
  }
  // Derived fixtures override these two to choose another library or a failure. The overrides take
  // effect in SetUp because it runs after the object has been constructed.
  virtual std::string Library() const { return VEMOX_TEST_RTK_KIT; }
  virtual const char* FailMode() const { return ""; }

  static void WriteKey(const std::string& stem, EVP_PKEY* key) {
    FILE* f = std::fopen((stem + ".key").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509* cert = nullptr;
    // Only the X509 object is wanted here, and the DER bytes returned are dropped. The object
    // belongs to this function, which frees it at the end.
    Certificate(key, "kit", &cert);
    f = std::fopen((stem + ".crt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
  }

  // Asks for the number of slots first and then for the slots. The final resize follows the count
  // that the second call reports.
  std::vector<CK_SLOT_ID> Slots() {
    CK_ULONG count = 0;
    EXPECT_EQ(fl_->C_GetSlotList(true, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(fl_->C_GetSlotList(true, slots.data(), &count), CKR_OK);
    slots.resize(count);
    return slots;
  }

  // One session is opened on first use and kept. The slot matters only on that first call; a later
  // call with another slot still returns the first session, so a test has to stay with one slot.
  CK_SESSION_HANDLE Session(CK_SLOT_ID slot) {
    if (!session_)
      EXPECT_EQ(fl_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_), CKR_OK);
    return session_;
  }

  std::vector<CK_OBJECT_HANDLE> Find(CK_SLOT_ID slot, std::vector<CK_ATTRIBUTE> templ) {
    CK_SESSION_HANDLE s = Session(slot);
    EXPECT_EQ(fl_->C_FindObjectsInit(s, templ.data(), static_cast<u32>(templ.size())), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(32);
    CK_ULONG count = 0;
    EXPECT_EQ(fl_->C_FindObjects(s, found.data(), 32, &count), CKR_OK);
    // A session can run one search at a time, so this one is ended before the next can begin. At
    // most 32 handles are returned.
    fl_->C_FindObjectsFinal(s);
    found.resize(count);
    return found;
  }

  // Expects exactly one match. If there is none the test is marked as failed and 0 is returned.
  CK_OBJECT_HANDLE PrivateKey(CK_SLOT_ID slot, const char* id) {
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const auto found = Find(slot, {{CKA_CLASS, &privateClass, 4}, {CKA_ID, const_cast<char*>(id), 
                                   static_cast<u32>(std::strlen(id))}});
    EXPECT_EQ(found.size(), 1u) << id;
    return found.empty() ? 0 : found[0];
  }

  Bytes Run(bool sign, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes& input) {
    // Uses the stored session directly, so Session must have been called before, and the login
    // done where the key needs one.
    CK_SESSION_HANDLE s = session_;
    EXPECT_EQ(sign ? fl_->C_SignInit(s, &mechanism, key) : fl_->C_DecryptInit(s, &mechanism, key), CKR_OK);
    Bytes out(512);
    CK_ULONG length = static_cast<CK_ULONG>(out.size());
    // The PKCS#11 calls take a pointer to non-const data, hence the copy of the input.
    Bytes data = input;
    const CK_RV rv = sign ? fl_->C_Sign(s, data.data(), static_cast<u32>(data.size()), out.data(), &length)
                          : fl_->C_Decrypt(s, data.data(), static_cast<u32>(data.size()), out.data(), &length);
    EXPECT_EQ(rv, CKR_OK);
    out.resize(rv == CKR_OK ? length : 0);
    return out;
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  PKey rsaKey_, ecKey_;
};

TEST_F(RemoteTokenKit, ListsTheKitTokensFromSlot400WithTheirObjects) {
  const std::vector<CK_SLOT_ID> slots = Slots();
  ASSERT_EQ(slots.size(), 4u) << TraceLines::Dump();
  // Slot numbers follow the token's place in the kit's list: token 0 is slot 400 and token 3 is
  // slot 403, which is why slot 403 shows R3 and serial number KIT0003 below.
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(slots[i], 400u + i);
  CK_SLOT_INFO slotInfo{};
  ASSERT_EQ(fl_->C_GetSlotInfo(403, &slotInfo), CKR_OK);
  EXPECT_EQ(Text(slotInfo.slotDescription, sizeof slotInfo.slotDescription), "Remote R3");
  CK_TOKEN_INFO info{};
  ASSERT_EQ(fl_->C_GetTokenInfo(403, &info), CKR_OK);
  EXPECT_EQ(Text(info.label, sizeof info.label), "Kit Token 3");
  EXPECT_EQ(Text(info.serialNumber, sizeof info.serialNumber), "KIT0003");
  // Token 0: a certificate, a private and a public key per kit key, and the
  // serial number.
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE, publicClass = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, dataClass = CKO_DATA;
  EXPECT_EQ(Find(400, {{CKA_CLASS, &certificateClass, 4}}).size(), 2u);
  EXPECT_EQ(Find(400, {{CKA_CLASS, &publicClass, 4}}).size(), 2u);
  EXPECT_EQ(Find(400, {{CKA_CLASS, &privateClass, 4}}).size(), 2u);
  EXPECT_EQ(Find(400, {{CKA_CLASS, &dataClass, 4}}).size(), 1u);
  CK_KEY_TYPE ecType = CKK_EC;
  // The search narrows with each attribute: of the two public keys just counted, one is left when
  // the key type must be EC.
  EXPECT_EQ(Find(400, {{CKA_CLASS, &publicClass, 4}, {CKA_KEY_TYPE, &ecType, 4}}).size(), 1u);
}

TEST_F(RemoteTokenKit, LogsInThroughTheKitAndSignsDecryptsAndDerives) {
  CK_SESSION_HANDLE s = Session(400);
  u8 pin[] = {'1', '2', '3', '4'};
  u8 wrong[] = {'9', '9', '9', '9'};
  // The security officer's role is refused as a user type, even with the PIN that works for the
  // user.
  EXPECT_EQ(fl_->C_Login(s, CKU_SO, pin, 4), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(fl_->C_Login(s, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(fl_->C_GetTokenInfo(400, &info), CKR_OK);
  // The single wrong PIN above is already visible in the token's flags.
  EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u) << std::hex << info.flags;
  ASSERT_EQ(fl_->C_Login(s, CKU_USER, pin, 4), CKR_OK);
  const CK_OBJECT_HANDLE rsa = PrivateKey(400, "K0RSA");
  const CK_OBJECT_HANDLE ec = PrivateKey(400, "K0EC");
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE keyType{CKA_KEY_TYPE, &type, 4};
  ASSERT_EQ(fl_->C_GetAttributeValue(s, ec, &keyType, 1), CKR_OK);
  EXPECT_EQ(type, CKK_EC);

  const Bytes message = {'k', 'i', 't'};
  EXPECT_TRUE(VerifyRsa(rsaKey_.get(), false, message, Run(true, {CKM_SHA256_RSA_PKCS, nullptr, 0}, rsa, message)));
  PssParams pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  EXPECT_TRUE(VerifyRsa(rsaKey_.get(), true, message, Run(true, {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}, rsa, message)));
  // The same PSS parameters with a mechanism that does not hash: the digest is passed in, and the
  // signature must still verify against the whole message.
  EXPECT_TRUE(VerifyRsa(rsaKey_.get(), true, message,
                        Run(true, {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, rsa, Sha256(message))));
  EXPECT_TRUE(VerifyEcdsa(ecKey_.get(), message, Run(true, {CKM_ECDSA_SHA256, nullptr, 0}, ec, message)));

  const Bytes secret = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  OaepParams oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, kLabel, sizeof kLabel - 1};
  EXPECT_EQ(Run(false, {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, rsa, OaepEncrypt(rsaKey_.get(), secret)), secret);

  Peer peer;
  const Bytes point = peer.Point();
  EcdhParams ecdh{CKD_NULL, 0, nullptr, static_cast<u32>(point.size()), point.data()};
  CK_MECHANISM derive{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_ULONG length = 32;
  CK_BBOOL yes = 1, no = 0;
  // The derived key is a session object, extractable and not sensitive. Without those two settings
  // its CKA_VALUE could not be read back and compared with the peer's secret.
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &secretClass, 4}, {CKA_KEY_TYPE, &generic, 4}, {CKA_TOKEN, &no, 1},
                          {CKA_EXTRACTABLE, &yes, 1},  {CKA_SENSITIVE, &no, 1},    {CKA_VALUE_LEN, &length, 4}};
  CK_OBJECT_HANDLE derived = 0;
  ASSERT_EQ(fl_->C_DeriveKey(s, &derive, ec, templ, 6, &derived), CKR_OK);
  Bytes value(32);
  CK_ATTRIBUTE read{CKA_VALUE, value.data(), 32};
  ASSERT_EQ(fl_->C_GetAttributeValue(s, derived, &read, 1), CKR_OK);
  EXPECT_EQ(value, peer.Secret(ecKey_.get()));

  EXPECT_EQ(fl_->C_Logout(s), CKR_OK);
  CK_SESSION_INFO sessionInfo{};
  ASSERT_EQ(fl_->C_GetSessionInfo(s, &sessionInfo), CKR_OK);
  // Logging out does not close the session; it falls back to the public state and stays
  // read-write.
  EXPECT_EQ(sessionInfo.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(RemoteTokenKit, FollowsTheKitsTokenList) {
  ASSERT_EQ(Slots().size(), 4u);
  // Polled for events, the core removes the slots of tokens no longer listed
  // and adds the new ones.
  auto until = [&](size_t wanted) {
    // Gives up after 50 rounds of 100 ms, about five seconds, and ends early once the count is
    // right. The caller then compares the exact slots, so a timeout appears as a wrong list and
    // not as an endless wait.
    for (int round = 0; round < 50 && Slots().size() != wanted; ++round) {
      u32 counter = 0;
      fl_->C_HasNewEvent(&counter);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Slots();
  };
  setenv("VEMOX_TEST_KIT_TOKENS", "2", 1);
  EXPECT_EQ(until(2), (std::vector<CK_SLOT_ID>{400, 401}));
  setenv("VEMOX_TEST_KIT_TOKENS", "3", 1);
  // The third token returns under number 402, which it had at the start, so a freed slot number is
  // used again.
  EXPECT_EQ(until(3), (std::vector<CK_SLOT_ID>{400, 401, 402}));
  CK_SLOT_INFO info{};
  ASSERT_EQ(fl_->C_GetSlotInfo(402, &info), CKR_OK);
  EXPECT_EQ(Text(info.slotDescription, sizeof info.slotDescription), "Remote R2");
}

// A kit that cannot be loaded, or whose Connect fails, brings no slots and
// its calls fail cleanly.
class RemoteTokenKitMissing : public RemoteTokenKit {
 protected:
  // The base SetUp creates the directory but never a file of this name, so loading must fail.
  std::string Library() const override { return Path("kit/none.so"); }
};

TEST_F(RemoteTokenKitMissing, BringsNoSlotsAndCleanErrors) {
  // Other slots may exist, but the range from 400 up, where kit tokens appear, must be empty.
  for (CK_SLOT_ID slot : Slots()) EXPECT_LT(slot, 400u);
  EXPECT_EQ(TokenRemoteTokenTable()->Connect(), CKR_FUNCTION_FAILED);
  u32 flags = 0;
  // Without a loaded kit Open gives the same general failure as Connect, whatever key is passed.
  EXPECT_EQ(TokenRemoteTokenTable()->Open(0x100, "1234", &flags), CKR_FUNCTION_FAILED);
}

class RemoteTokenKitFailing : public RemoteTokenKit {
 protected:
  // SetUp hands this word to the kit through VEMOX_TEST_KIT_FAIL.
  const char* FailMode() const override { return "connect"; }
};

TEST_F(RemoteTokenKitFailing, BringsNoSlots) {
  for (CK_SLOT_ID slot : Slots()) EXPECT_LT(slot, 400u);
  char* text = nullptr;
  u32 counter = 0;
  // Here the kit does load, and its failing Connect is reported as a device error. A kit that
  // cannot be loaded gives CKR_FUNCTION_FAILED instead, so the two cases can be told apart.
  EXPECT_EQ(TokenRemoteTokenTable()->Connect(), CKR_DEVICE_ERROR);
  EXPECT_EQ(TokenRemoteTokenTable()->Update(&counter, &text), CKR_FUNCTION_FAILED);
}

}  // namespace

// The internal function list end to end on a soft token in a private storage
// root: initialise, slots, sessions, login, objects and searches, key
// generation, signatures (checked by the openssl tool), encryption, digests,
// wrapping, derivation, and threads whose sessions keep their handles apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/DerWriter.h"
#include "core/Match.h"
#include "crypto_openssl/OpenSslToolSupport.h"
#include "pkcs11/FunctionList.h"
#include "tokens/SoftTokenTestSupport.h"

using namespace openssltool;

namespace {

// SoftSlot compares this text with the first eight characters of each token's label, so another
// token whose label starts the same way could be picked instead.
constexpr char kLabel[] = "EndToEnd";
// The logins pass the PIN length as a literal 4, so a PIN of another length needs those calls
// changed too.
constexpr char kPin[] = "2468";
// Used twice as it stands: GenerateEc passes it as CKA_EC_PARAMS and EcPublicKeyInfo puts it in
// the algorithm field. The curve of the generated key and the curve named to openssl therefore
// stay the same.
constexpr u8 kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr u8 kRsaOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
constexpr u8 kEcOid[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

#pragma pack(push, 1)
// Parameter block for CKM_ECDH1_DERIVE, passed by address in the mechanism. With 8-byte pointers
// the packed fields take 4 + 4 + 8 + 4 + 8 = 28 bytes; natural alignment would put 4 bytes of
// padding before publicData and make it 32.
struct EcdhParams {
  u32 kdf;
  u32 sharedDataLength;
  void* sharedData;
  u32 publicDataLength;
  void* publicData;
};
#pragma pack(pop)
// Stops the build if the packing is lost or pointers are not 8 bytes wide, since either would
// shift the fields the library reads.
static_assert(sizeof(EcdhParams) == 28);

// ---- a little DER for the openssl tool ----

using derwriter::Cat;
using derwriter::Integer;
using derwriter::Tlv;

// The leading zero octet is the count of unused bits in the last byte, which DER requires in front
// of the content. Whole bytes are passed here, so it is zero.
ByteVector BitString(const ByteVector& bytes) {
  ByteVector content{0x00};
  content.insert(content.end(), bytes.begin(), bytes.end());
  return Tlv(0x03, content);
}

// Nests the key as openssl expects it: a sequence of the algorithm and a bit string, whose content
// is itself a sequence of modulus and exponent. The modulus must come first, because the two
// integers carry no names.
ByteVector RsaPublicKeyInfo(const ByteVector& modulus, const ByteVector& exponent) {
  const ByteVector algorithm = Tlv(0x30, ByteVector(std::begin(kRsaOid), std::end(kRsaOid)));
  return Tlv(0x30, Cat({algorithm, BitString(Tlv(0x30, Cat({Integer(modulus), Integer(exponent)})))}));
}

// The uncompressed point 04 || X || Y from CKA_EC_POINT, which may be
// wrapped in an OCTET STRING and may lack the leading 04.
ByteVector UncompressedPoint(ByteVector point, size_t coordinateSize) {
  // The total length tells a wrapped point from a bare one, since both may begin with 04. With
  // 32-byte coordinates, 67 bytes starting 04 41 leave 65 after the header, so the header goes. A
  // bare 65-byte point would leave 63, which matches neither 64 nor 65, so it is kept whole.
  if (point.size() > 2 && point[0] == 0x04 && point[1] == point.size() - 2 &&
      (point.size() - 2 == 2 * coordinateSize || point.size() - 2 == 2 * coordinateSize + 1)) {
    point.erase(point.begin(), point.begin() + 2);
  }
  // Bare X || Y gets its format byte: 64 bytes become 65. A point of any other length passes
  // through unchanged, so callers check the size of the result.
  if (point.size() == 2 * coordinateSize) point.insert(point.begin(), 0x04);
  return point;
}

// Unlike the RSA form, the point goes into the bit string directly, with no inner sequence, and
// the algorithm field names the curve beside the key type.
ByteVector EcPublicKeyInfo(const ByteVector& point) {
  const ByteVector algorithm = Tlv(0x30, Cat({ByteVector(std::begin(kEcOid), std::end(kEcOid)),
                                              ByteVector(std::begin(kP256), std::end(kP256))}));
  return Tlv(0x30, Cat({algorithm, BitString(point)}));
}

// The token returns r and s as two equal halves, while openssl reads a sequence of two integers. A
// 64-byte signature is split at 32. The input must have an even length, or the halves would not
// line up with r and s.
ByteVector EcdsaDer(const ByteVector& rs) {
  const size_t half = rs.size() / 2;
  return Tlv(0x30, Cat({Integer(ByteVector(rs.begin(), rs.begin() + static_cast<long>(half))),
                        Integer(ByteVector(rs.begin() + static_cast<long>(half), rs.end()))}));
}

// ---- templates ----

struct Template {
  // Runs parallel to values: entry i of both describes one attribute. Bytes is the one place that
  // adds to them, which keeps them the same length.
  std::vector<u32> types;
  // Owns a copy of each value, so callers may pass temporaries and locals, as Bool does with its
  // one byte.
  std::vector<ByteVector> values;
  // A view rebuilt by Get. It goes stale when another attribute is added, so Get must be called
  // again before the next use.
  std::vector<CK_ATTRIBUTE> records;

  // The other setters end up here, and returning the template itself is what allows the calls to
  // be chained.
  Template& Bytes(u32 type, const void* bytes, size_t length) {
    types.push_back(type);
    values.emplace_back(static_cast<const u8*>(bytes), static_cast<const u8*>(bytes) + length);
    return *this;
  }
  Template& Bool(u32 type, bool value) {
    const u8 byte = value ? 1 : 0;
    return Bytes(type, &byte, 1);
  }
  // Stores the four bytes of the u32 in host order, so a numeric attribute has length 4 here.
  Template& Ulong(u32 type, u32 value) { return Bytes(type, &value, 4); }
  Template& Text(u32 type, const std::string& text) { return Bytes(type, text.data(), text.size()); }
  // The records, pointing into the stored values.
  CK_ATTRIBUTE* Get() {
    // Starting from empty lets the same template be passed to several calls without its records
    // doubling. The returned pointer holds until the next Get or change, or until the template is
    // destroyed.
    records.clear();
    for (size_t i = 0; i < types.size(); ++i) {
      records.push_back({types[i], values[i].data(), static_cast<u32>(values[i].size())});
    }
    return records.data();
  }
  // Counts the types and not the records, so the result is right even when a call's argument list
  // evaluates Count before Get.
  u32 Count() const { return static_cast<u32>(types.size()); }
};

// Gives each test an initialised function list and one soft token. Helpers that return a value
// report trouble with EXPECT and carry on, so a test sees a zero handle or an empty result after a
// failure and must check where that matters.
class Pkcs11EndToEnd : public softtoken::SoftTokenFixture {
 protected:
  // The settings file is written and the cached paths are dropped before C_Initialize runs. The
  // tool check comes before the token is set up, so a machine without openssl skips the test with
  // nothing to finalise.
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // CryptoKi reads its own section; the soft tokens keep their PIN rules.
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n" + ExtraSettings() + "[TokenVSC]\nPinFailMode=0x00000A03\n");
    // The text from ExtraSettings sits at the end of the [PKCS11] section, so an override may add
    // keys to that section and then open sections of its own.
    ClearPathCaches();
    if (!RunCommand("openssl version")) GTEST_SKIP() << "the openssl tool is not available";
    folder_ = Path("openssl");
    std::filesystem::create_directories(folder_);
    ASSERT_NE(Ready(kLabel, 0x40, kPin), nullptr);
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    // Reached only when every assertion above has passed. TearDown runs after a skip or a failed
    // assertion as well, and this flag tells it whether C_Finalize is due.
    initialised_ = true;
  }
  void TearDown() override {
    // The library is finalised before the base fixture takes down the storage that the token lives
    // in.
    if (initialised_) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    SoftTokenFixture::TearDown();
  }

  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  // Hook for derived fixtures. SetUp calls it on the finished object, so the override of the
  // derived class is the one that runs.
  virtual std::string ExtraSettings() const { return ""; }

  // The slot of the soft token, found through the slot list.
  CK_SLOT_ID SoftSlot() {
    CK_ULONG count = 0;
    EXPECT_EQ(fl_->C_GetSlotList(true, nullptr, &count), CKR_OK);
    // One spare element keeps data() from being null when no slot is reported. A null pointer
    // would turn the second call into another length query.
    std::vector<CK_SLOT_ID> slots(count + 1);
    EXPECT_EQ(fl_->C_GetSlotList(true, slots.data(), &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      // A slot that cannot describe its token is passed over, since other slots need not hold a
      // usable token.
      if (fl_->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
      // PKCS#11 pads the label with blanks and does not end it with a zero, so only as many
      // characters as kLabel has are taken: eight for "EndToEnd".
      if (std::string(reinterpret_cast<char*>(info.label), std::strlen(kLabel)) == kLabel) return slots[i];
    }
    // Stands for "not found"; callers compare with it before they use the slot.
    return CK_UNAVAILABLE_INFORMATION;
  }

  CK_SESSION_HANDLE Open(CK_SLOT_ID slot) {
    // Stays 0 if opening fails, which is the value the first test checks against.
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(fl_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    return session;
  }

  // One attribute value by the two-call rule.
  ByteVector Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, u32 type) {
    // A null value pointer asks for the length alone, which the call writes into ulValueLen.
    CK_ATTRIBUTE query{type, nullptr, 0};
    EXPECT_EQ(fl_->C_GetAttributeValue(session, object, &query, 1), CKR_OK);
    ByteVector value(query.ulValueLen);
    CK_ATTRIBUTE read{type, value.data(), query.ulValueLen};
    EXPECT_EQ(fl_->C_GetAttributeValue(session, object, &read, 1), CKR_OK);
    // The second call reports the length it really wrote, so the value is cut to that.
    value.resize(read.ulValueLen);
    return value;
  }

  // Runs a produce call twice: the length query, then the real call.
  template <typename F>
  ByteVector TwoCalls(F&& call) {
    // The first length may be an upper bound, as when decryption cannot yet know how much padding
    // will fall away. The buffer is allocated at that size and trimmed to what the second call
    // reports. The operation passed in must survive a length query, since it is initialised only
    // once, before both calls.
    CK_ULONG length = 0;
    EXPECT_EQ(call(nullptr, &length), CKR_OK);
    EXPECT_GT(length, 0u);
    ByteVector out(length);
    EXPECT_EQ(call(out.data(), &length), CKR_OK);
    out.resize(length);
    return out;
  }

  ByteVector Sign(CK_SESSION_HANDLE session, u32 mechanismType, CK_OBJECT_HANDLE key,
                  const std::string& message) {
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    EXPECT_EQ(fl_->C_SignInit(session, &mechanism, key), CKR_OK);
    // The interface takes a non-const data pointer, hence the cast.
    auto* data = reinterpret_cast<u8*>(const_cast<char*>(message.data()));
    const u32 n = static_cast<u32>(message.size());
    // The length query keeps the operation; the second call signs and ends it.
    return TwoCalls([&](u8* out, CK_ULONG* length) { return fl_->C_Sign(session, data, n, out, length); });
  }

  // Returns the result of C_Verify instead of expecting success, so that a test can also ask for
  // CKR_SIGNATURE_INVALID. The signature is taken by value because the interface wants a writable
  // pointer.
  CK_RV Verify(CK_SESSION_HANDLE session, u32 mechanismType, CK_OBJECT_HANDLE key, const std::string& message,
               ByteVector signature) {
    CK_MECHANISM mechanism{mechanismType, nullptr, 0};
    EXPECT_EQ(fl_->C_VerifyInit(session, &mechanism, key), CKR_OK);
    return fl_->C_Verify(session, reinterpret_cast<u8*>(const_cast<char*>(message.data())),
                         static_cast<u32>(message.size()), signature.data(),
                         static_cast<u32>(signature.size()));
  }

  // Gives openssl the message itself and lets it hash with SHA-256, so this suits only signatures
  // from mechanisms that hash with SHA-256. The tag names the three files, so two checks in one
  // test need different tags to keep both sets. The result is true when the tool reports success.
  bool OpensslVerifies(const ByteVector& publicKeyInfo, const ByteVector& signature,
                       const std::string& message, const std::string& tag) {
    WriteFile(File(tag + ".pub.der"), publicKeyInfo);
    WriteFile(File(tag + ".sig"), signature);
    WriteFile(File(tag + ".msg"), ByteVector(message.begin(), message.end()));
    return RunCommand("openssl dgst -sha256 -keyform DER -verify " + Quote(File(tag + ".pub.der")) +
                      " -signature " + Quote(File(tag + ".sig")) + " " + Quote(File(tag + ".msg")));
  }

  // Both halves are token objects and share the label "rsa", which lets one search find the pair.
  // ASSERT_EQ leaves only this helper, so after a failure the calling test goes on with the
  // handles as they were.
  void GenerateRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // Big-endian bytes of the usual public exponent 65537.
    const u8 exponent[] = {0x01, 0x00, 0x01};
    Template pub;
    // 2048 bits make a modulus of 256 bytes, the size the test later expects for signatures,
    // ciphertexts and the wrapped key.
    pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 2048).Bytes(CKA_PUBLIC_EXPONENT, exponent, 3);
    pub.Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true).Bool(CKA_WRAP, true).Text(CKA_LABEL, "rsa");
    Template priv;
    priv.Bool(CKA_TOKEN, true).Bool(CKA_SIGN, true).Bool(CKA_DECRYPT, true).Bool(CKA_UNWRAP, true);
    priv.Text(CKA_LABEL, "rsa");
    ASSERT_EQ(fl_->C_GenerateKeyPair(session, &mechanism, pub.Get(), pub.Count(), priv.Get(), priv.Count(),
                                     publicKey, privateKey),
              CKR_OK);
  }

  // Makes session objects, which end with the session. The label doubles as CKA_ID, so pairs that
  // exist together need different labels, or the lookup of a public half by id would be ambiguous.
  void GenerateEc(CK_SESSION_HANDLE session, const char* label, CK_OBJECT_HANDLE* publicKey,
                  CK_OBJECT_HANDLE* privateKey) {
    CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    Template pub;
    pub.Bool(CKA_TOKEN, false).Bytes(CKA_EC_PARAMS, kP256, sizeof kP256).Bool(CKA_VERIFY, true);
    // The private key finds its public half by CKA_ID.
    pub.Text(CKA_LABEL, label).Text(CKA_ID, label);
    Template priv;
    priv.Bool(CKA_TOKEN, false).Bool(CKA_SIGN, true).Bool(CKA_DERIVE, true).Text(CKA_LABEL, label);
    priv.Text(CKA_ID, label);
    ASSERT_EQ(fl_->C_GenerateKeyPair(session, &mechanism, pub.Get(), pub.Count(), priv.Get(), priv.Count(),
                                     publicKey, privateKey),
              CKR_OK);
  }

  // The key has 32 bytes and lives in the session. Pass true for extractable if the key is to go
  // through C_WrapKey, as PKCS#11 refuses to wrap a key that is not extractable.
  CK_OBJECT_HANDLE GenerateAes(CK_SESSION_HANDLE session, bool extractable) {
    CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
    Template t;
    t.Bool(CKA_TOKEN, false).Ulong(CKA_VALUE_LEN, 32).Bool(CKA_ENCRYPT, true).Bool(CKA_DECRYPT, true);
    t.Bool(CKA_EXTRACTABLE, extractable).Bool(CKA_WRAP, true).Bool(CKA_UNWRAP, true);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(fl_->C_GenerateKey(session, &mechanism, t.Get(), t.Count(), &key), CKR_OK);
    return key;
  }

  // The direction must be the same at init and in the calls that follow, so one flag picks both.
  // The input is a copy that stays alive through the length query and the real call.
  ByteVector Crypt(bool encrypt, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                   ByteVector input) {
    EXPECT_EQ(
        encrypt ? fl_->C_EncryptInit(session, mechanism, key) : fl_->C_DecryptInit(session, mechanism, key),
        CKR_OK);
    const u32 n = static_cast<u32>(input.size());
    return TwoCalls([&](u8* out, CK_ULONG* length) {
      return encrypt ? fl_->C_Encrypt(session, input.data(), n, out, length)
                     : fl_->C_Decrypt(session, input.data(), n, out, length);
    });
  }

  // Takes a non-const template because Get rebuilds its records. The loop ends on a count of 0 or
  // on an error, so a failing C_FindObjects looks like the end of the matches.
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, Template& search) {
    EXPECT_EQ(fl_->C_FindObjectsInit(session, search.Get(), search.Count()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG count = 0;
    // One at a time: every match comes back exactly once.
    while (fl_->C_FindObjects(session, &handle, 1, &count) == CKR_OK && count == 1) found.push_back(handle);
    // Ends the search. While it is open, PKCS#11 refuses to start another one in the same session.
    EXPECT_EQ(fl_->C_FindObjectsFinal(session), CKR_OK);
    return found;
  }

  // A read-write session on the soft token with the user logged in.
  CK_SESSION_HANDLE LoggedIn() {
    const CK_SLOT_ID slot = SoftSlot();
    EXPECT_NE(slot, CK_UNAVAILABLE_INFORMATION);
    const CK_SESSION_HANDLE session = Open(slot);
    EXPECT_EQ(fl_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
    return session;
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  bool initialised_ = false;
  std::string folder_;
};

// The steps share one session and build on each other: the RSA pair made for signing also encrypts
// and wraps, and the AES ciphertext is used again to prove the unwrapped key.
TEST_F(Pkcs11EndToEnd, SessionsObjectsKeysAndOperations) {
  const CK_SLOT_ID slot = SoftSlot();
  ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
  const CK_SESSION_HANDLE session = Open(slot);
  ASSERT_NE(session, 0u);
  CK_SESSION_INFO info{};
  ASSERT_EQ(fl_->C_GetSessionInfo(session, &info), CKR_OK);
  // The state is read before and after the login, so the test sees the session move from public to
  // user functions.
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  u8 wrongPin[] = {'1', '3', '5', '7'};
  // A refused PIN must leave the session open and not logged in, since the right PIN is tried next
  // in the same session.
  EXPECT_EQ(fl_->C_Login(session, CKU_USER, wrongPin, 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(fl_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
  ASSERT_EQ(fl_->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);

  // A data object, found again by its label, its value read by two calls.
  const u32 dataClass = CKO_DATA;
  Template data;
  data.Ulong(CKA_CLASS, dataClass).Bool(CKA_TOKEN, false).Text(CKA_LABEL, "note").Text(CKA_VALUE, "payload");
  CK_OBJECT_HANDLE note = 0;
  ASSERT_EQ(fl_->C_CreateObject(session, data.Get(), data.Count(), &note), CKR_OK);
  Template byLabel;
  byLabel.Text(CKA_LABEL, "note");
  // Compares the whole list, so a second match or a repeated handle fails as well.
  EXPECT_EQ(Find(session, byLabel), std::vector<CK_OBJECT_HANDLE>{note});
  const ByteVector value = Attribute(session, note, CKA_VALUE);
  EXPECT_EQ(std::string(value.begin(), value.end()), "payload");

  // RSA: the signature verifies here and with openssl; encryption round trip.
  CK_OBJECT_HANDLE rsaPublic = 0, rsaPrivate = 0;
  GenerateRsa(session, &rsaPublic, &rsaPrivate);
  Template rsaKeys;
  rsaKeys.Text(CKA_LABEL, "rsa");
  // The public and the private key answer to the same label, hence two matches.
  EXPECT_EQ(Find(session, rsaKeys).size(), 2u);
  const std::string message = "signed through the function list";
  const ByteVector rsaSignature = Sign(session, CKM_SHA256_RSA_PKCS, rsaPrivate, message);
  EXPECT_EQ(rsaSignature.size(), 256u);
  EXPECT_EQ(Verify(session, CKM_SHA256_RSA_PKCS, rsaPublic, message, rsaSignature), CKR_OK);
  ByteVector forged = rsaSignature;
  // Changing a single bit must be enough for the signature to be rejected, and with that exact
  // code.
  forged[10] ^= 1;
  EXPECT_EQ(Verify(session, CKM_SHA256_RSA_PKCS, rsaPublic, message, forged), CKR_SIGNATURE_INVALID);
  // The key for openssl is built from attributes read back from the token, so this also checks
  // that the exported modulus and exponent belong to the signing key.
  const ByteVector rsaInfo = RsaPublicKeyInfo(Attribute(session, rsaPublic, CKA_MODULUS),
                                              Attribute(session, rsaPublic, CKA_PUBLIC_EXPONENT));
  EXPECT_TRUE(OpensslVerifies(rsaInfo, rsaSignature, message, "rsa"));
  CK_MECHANISM rsaPkcs{CKM_RSA_PKCS, nullptr, 0};
  const ByteVector secret = {'s', 'e', 'c', 'r', 'e', 't'};
  const ByteVector rsaCipher = Crypt(true, session, &rsaPkcs, rsaPublic, secret);
  // The six bytes of the secret are padded to the size of the modulus, so the output is 256 bytes
  // however short the input is.
  EXPECT_EQ(rsaCipher.size(), 256u);
  EXPECT_EQ(Crypt(false, session, &rsaPkcs, rsaPrivate, rsaCipher), secret);

  // AES-CBC with padding, both ways.
  const CK_OBJECT_HANDLE aes = GenerateAes(session, true);
  // The mechanism holds only a pointer to this array. Each use of cbc starts from the same vector,
  // which decryption needs to match encryption.
  u8 iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, 16};
  const ByteVector plain(std::begin(message), std::end(message));
  const ByteVector aesCipher = Crypt(true, session, &cbc, aes, plain);
  // The message has 32 bytes, an exact multiple of the 16-byte block, so the padding adds a full
  // block: 32 + 16 = 48.
  EXPECT_EQ(aesCipher.size(), 48u);
  EXPECT_EQ(Crypt(false, session, &cbc, aes, aesCipher), plain);

  // SHA-256 of "abc" in one part and in parts.
  const ByteVector expected = {0xBA, 0x78, 0x16, 0xBF, 0x8F, 0x01, 0xCF, 0xEA, 0x41, 0x41, 0x40,
                               0xDE, 0x5D, 0xAE, 0x22, 0x23, 0xB0, 0x03, 0x61, 0xA3, 0x96, 0x17,
                               0x7A, 0x9C, 0xB4, 0x10, 0xFF, 0x61, 0xF2, 0x00, 0x15, 0xAD};
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  u8 abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(fl_->C_DigestInit(session, &sha256), CKR_OK);
  EXPECT_EQ(TwoCalls([&](u8* out, CK_ULONG* length) { return fl_->C_Digest(session, abc, 3, out, length); }),
            expected);
  ASSERT_EQ(fl_->C_DigestInit(session, &sha256), CKR_OK);
  // Split as one byte and two, so the state has to carry over between updates to reach the same
  // digest.
  ASSERT_EQ(fl_->C_DigestUpdate(session, abc, 1), CKR_OK);
  ASSERT_EQ(fl_->C_DigestUpdate(session, abc + 1, 2), CKR_OK);
  EXPECT_EQ(TwoCalls([&](u8* out, CK_ULONG* length) { return fl_->C_DigestFinal(session, out, length); }),
            expected);

  // Wrap the AES key under RSA, unwrap it as a new key that decrypts alike.
  const ByteVector wrapped = TwoCalls([&](u8* out, CK_ULONG* length) {
    return fl_->C_WrapKey(session, &rsaPkcs, rsaPublic, aes, out, length);
  });
  // The wrapped 32-byte key also fills one full RSA block of 256 bytes.
  EXPECT_EQ(wrapped.size(), 256u);
  const u32 secretClass = CKO_SECRET_KEY;
  const u32 aesType = CKK_AES;
  Template unwrapTemplate;
  // The template says what the unwrapped bytes become. It gives no length, as that follows from
  // the wrapped key.
  unwrapTemplate.Ulong(CKA_CLASS, secretClass).Ulong(CKA_KEY_TYPE, aesType).Bool(CKA_TOKEN, false);
  unwrapTemplate.Bool(CKA_DECRYPT, true);
  CK_OBJECT_HANDLE unwrapped = 0;
  // C_UnwrapKey takes a writable pointer, and wrapped is const.
  ByteVector wrappedCopy = wrapped;
  ASSERT_EQ(
      fl_->C_UnwrapKey(session, &rsaPkcs, rsaPrivate, wrappedCopy.data(), static_cast<u32>(wrapped.size()),
                       unwrapTemplate.Get(), unwrapTemplate.Count(), &unwrapped),
      CKR_OK);
  // Decrypting the earlier ciphertext shows that the key value survived the round trip without
  // reading the value itself.
  EXPECT_EQ(Crypt(false, session, &cbc, unwrapped, aesCipher), plain);

  // Random bytes, then the end of the session.
  u8 random[32] = {};
  ASSERT_EQ(fl_->C_GenerateRandom(session, random, sizeof random), CKR_OK);
  // Fails only if all 32 bytes are still zero, which real random output gives with a chance of 1
  // in 2^256.
  EXPECT_NE(std::count(std::begin(random), std::end(random), 0), 32);
  EXPECT_EQ(fl_->C_Logout(session), CKR_OK);
  EXPECT_EQ(fl_->C_CloseSession(session), CKR_OK);
  // The handle must stop working once its session is closed.
  EXPECT_EQ(fl_->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
}

// Off for now: the EC engines look up the public half of a private key by
// reading all of its attributes into an empty set, and the session answers
// such a read with no attributes, so every EC sign and derive fails at init.
TEST_F(Pkcs11EndToEnd, EcKeysSignAndDerive) {
  const CK_SESSION_HANDLE session = LoggedIn();
  const std::string message = "signed with an EC key";
  const u32 secretClass = CKO_SECRET_KEY;
  // ECDH: both sides derive the same secret.
  CK_OBJECT_HANDLE ecPublic = 0, ecPrivate = 0;
  GenerateEc(session, "ec-a", &ecPublic, &ecPrivate);
  CK_OBJECT_HANDLE otherPublic = 0, otherPrivate = 0;
  GenerateEc(session, "ec-b", &otherPublic, &otherPrivate);
  // Combines a private key of one pair with the public point of the other. peerPoint must live
  // until C_DeriveKey returns, because params holds only its address.
  auto derive = [&](CK_OBJECT_HANDLE own, CK_OBJECT_HANDLE peer) {
    ByteVector peerPoint = Attribute(session, peer, CKA_EC_POINT);
    // CKD_NULL means no derivation function is applied, so there is no shared data to pass.
    EcdhParams params{CKD_NULL, 0, nullptr, static_cast<u32>(peerPoint.size()), peerPoint.data()};
    CK_MECHANISM ecdh{CKM_ECDH1_DERIVE, &params, sizeof params};
    const u32 genericType = CKK_GENERIC_SECRET;
    Template t;
    t.Ulong(CKA_CLASS, secretClass).Ulong(CKA_KEY_TYPE, genericType).Ulong(CKA_VALUE_LEN, 32);
    // Not sensitive and extractable, or the derived value could not be read back for the
    // comparison.
    t.Bool(CKA_TOKEN, false).Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, true);
    CK_OBJECT_HANDLE derived = 0;
    EXPECT_EQ(fl_->C_DeriveKey(session, &ecdh, own, t.Get(), t.Count(), &derived), CKR_OK);
    return Attribute(session, derived, CKA_VALUE);
  };
  const ByteVector ours = derive(ecPrivate, otherPublic);
  EXPECT_EQ(ours.size(), 32u);
  // The second derivation swaps the roles; both sides must reach the same 32 bytes.
  EXPECT_EQ(ours, derive(otherPrivate, ecPublic));

  // EC: ECDSA verified by openssl (the raw r || s turned into DER).
  const ByteVector ecSignature = Sign(session, CKM_ECDSA_SHA256, ecPrivate, message);
  // r and s take 32 bytes each on this curve.
  ASSERT_EQ(ecSignature.size(), 64u);
  EXPECT_EQ(Verify(session, CKM_ECDSA_SHA256, ecPublic, message, ecSignature), CKR_OK);
  const ByteVector point = UncompressedPoint(Attribute(session, ecPublic, CKA_EC_POINT), 32);
  ASSERT_EQ(point.size(), 65u);
  EXPECT_TRUE(OpensslVerifies(EcPublicKeyInfo(point), EcdsaDer(ecSignature), message, "ec"));
}

// Each thread opens a session, creates and finds objects under its own label, digests, and then
// tries to destroy an object of its neighbour. The data objects are public, so no login is needed.
TEST_F(Pkcs11EndToEnd, ThreadsKeepTheirSessionsAndHandlesApart) {
  const CK_SLOT_ID slot = SoftSlot();
  ASSERT_NE(slot, CK_UNAVAILABLE_INFORMATION);
  constexpr int kThreads = 4;
  constexpr int kObjects = 5;
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // these vectors need no lock.
  std::vector<std::vector<CK_OBJECT_HANDLE>> created(kThreads);
  std::vector<std::vector<CK_OBJECT_HANDLE>> found(kThreads);
  std::vector<CK_SESSION_HANDLE> sessions(kThreads, 0);
  std::atomic<int> failures{0};
  // Counts the threads that have finished their own work and serves as a barrier before any of
  // them touches another's handles.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE session = 0;
      if (fl_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
          CKR_OK) {
        ++failures;
        // A thread that gives up must still be counted, or the others would wait at the barrier
        // forever.
        ++ready;
        return;
      }
      sessions[t] = session;
      const std::string label = "thread-" + std::to_string(t);
      for (int i = 0; i < kObjects; ++i) {
        Template data;
        data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, false).Text(CKA_LABEL, label);
        data.Text(CKA_VALUE, label + "/" + std::to_string(i));
        CK_OBJECT_HANDLE handle = 0;
        if (fl_->C_CreateObject(session, data.Get(), data.Count(), &handle) != CKR_OK) ++failures;
        created[t].push_back(handle);
      }
      Template search;
      search.Text(CKA_LABEL, label);
      if (fl_->C_FindObjectsInit(session, search.Get(), search.Count()) != CKR_OK) ++failures;
      // Room for 16 handles against 5 created, so one call returns all matches and would also show
      // a few too many.
      CK_OBJECT_HANDLE handles[16];
      CK_ULONG count = 0;
      if (fl_->C_FindObjects(session, handles, 16, &count) != CKR_OK) ++failures;
      found[t].assign(handles, handles + count);
      if (fl_->C_FindObjectsFinal(session) != CKR_OK) ++failures;
      // Each digest runs in its own session's engine.
      CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
      u8 digest[32];
      // The buffer already has the full 32 bytes of a SHA-256 digest, so no length query is
      // needed.
      CK_ULONG length = sizeof digest;
      if (fl_->C_DigestInit(session, &sha256) != CKR_OK ||
          fl_->C_Digest(session, reinterpret_cast<u8*>(const_cast<char*>(label.data())),
                        static_cast<u32>(label.size()), digest, &length) != CKR_OK) {
        ++failures;
      }
      // The atomic counter also publishes created[t]: a thread that sees the full count sees the
      // handles written before each increment.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Only the creating session may destroy its session objects.
      const CK_OBJECT_HANDLE foreign = created[(t + 1) % kThreads].front();
      // Thread 3 wraps round to the objects of thread 0. The call must fail with exactly this
      // code; success would mean that a session can reach into another.
      if (fl_->C_DestroyObject(session, foreign) != CKR_OBJECT_HANDLE_INVALID) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Checked after the join, when no thread can change the counter any more. The comparisons below
  // make sense only if every call succeeded.
  ASSERT_EQ(failures.load(), 0);
  std::set<CK_SESSION_HANDLE> distinctSessions(sessions.begin(), sessions.end());
  EXPECT_EQ(distinctSessions.size(), static_cast<size_t>(kThreads));
  std::set<CK_OBJECT_HANDLE> all;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<CK_OBJECT_HANDLE> mine = created[t];
    std::vector<CK_OBJECT_HANDLE> seen = found[t];
    // The order in which a search returns its matches is not part of the test, so both lists are
    // sorted first.
    std::sort(mine.begin(), mine.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, mine) << "thread " << t;
    all.insert(mine.begin(), mine.end());
  }
  // A set drops duplicates, so 4 * 5 = 20 entries prove that no handle value was given out twice
  // across the sessions.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kObjects));
  for (CK_SESSION_HANDLE session : sessions) EXPECT_EQ(fl_->C_CloseSession(session), CKR_OK);
}

// With "DisableNonRep" a search for certificates in general hides the
// non-repudiation certificates; a search by id still finds them.
class Pkcs11SessionFindFilters : public Pkcs11EndToEnd {
 protected:
  std::string ExtraSettings() const override { return "DisableNonRep=1\n"; }

  // Makes a self-signed certificate and returns its DER bytes. The name becomes both the file stem
  // and the common name; keyUsage holds the whole text of the openssl configuration, not just the
  // usage. The name goes into a quoted shell argument, so it must stay a plain word.
  ByteVector Certificate(const std::string& name, const std::string& keyUsage) {
    const std::string config = File(name + ".cnf");
    WriteFile(config, ByteVector(keyUsage.begin(), keyUsage.end()));
    // -nodes leaves the key without a passphrase, so the tool does not stop to ask for one. The
    // extensions come from the [ext] section of the configuration.
    EXPECT_TRUE(RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(File(name + ".key")) +
                           " -outform DER -out " + Quote(File(name + ".der")) + " -subj '/CN=" + name +
                           "' -days 2 -config " + Quote(config) + " -extensions ext"));
    return ReadFile(File(name + ".der"));
  }
};

TEST_F(Pkcs11SessionFindFilters, NonRepudiationCertificatesHiddenFromGeneralSearches) {
  // Ends in "critical," so that each certificate appends its own usage. The [dn] section can be
  // empty because -subj supplies the name.
  const std::string head = "[req]\ndistinguished_name=dn\n[dn]\n[ext]\nkeyUsage=critical,";
  const ByteVector signing = Certificate("signing", head + "digitalSignature\n");
  const ByteVector nonRep = Certificate("nonrep", head + "nonRepudiation\n");
  ASSERT_FALSE(signing.empty());
  ASSERT_FALSE(nonRep.empty());
  const CK_SESSION_HANDLE session = LoggedIn();
  CK_OBJECT_HANDLE handles[2] = {};
  const ByteVector* certificates[2] = {&signing, &nonRep};
  for (int i = 0; i < 2; ++i) {
    Template t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, false);
    // Different ids let the later search pick out one certificate alone.
    t.Text(CKA_ID, i == 0 ? "s" : "n").Bytes(CKA_VALUE, certificates[i]->data(), certificates[i]->size());
    ASSERT_EQ(fl_->C_CreateObject(session, t.Get(), t.Count(), &handles[i]), CKR_OK);
  }
  // An empty template matches every object, which makes this the most general search. Other
  // objects may turn up too, so the handles are counted and not compared as a list.
  Template all;
  const std::vector<CK_OBJECT_HANDLE> everything = Find(session, all);
  EXPECT_EQ(std::count(everything.begin(), everything.end(), handles[0]), 1);
  EXPECT_EQ(std::count(everything.begin(), everything.end(), handles[1]), 0);
  Template byClass;
  byClass.Ulong(CKA_CLASS, CKO_CERTIFICATE);
  // Naming only the class still counts as a general search, so the non-repudiation certificate
  // stays hidden.
  EXPECT_EQ(Find(session, byClass), std::vector<CK_OBJECT_HANDLE>{handles[0]});
  Template byId;
  byId.Text(CKA_ID, "n");
  // The id makes the search specific and brings the hidden certificate back, which also proves
  // that it was stored all along.
  EXPECT_EQ(Find(session, byId), std::vector<CK_OBJECT_HANDLE>{handles[1]});
}

// With "AllowCertificate" a search for certificates in general finds only
// the certificates that pass the filter.
class Pkcs11SessionAllowCertificate : public Pkcs11SessionFindFilters {
 protected:
  // Replaces the parent's setting, so DisableNonRep is not in force here. The text opens a [Match]
  // section of its own after the key that belongs to [PKCS11].
  std::string ExtraSettings() const override {
    return "AllowCertificate={allowed}\n[Match]\n1={allowed} {subject:2.5.4.3}=signing\n";
  }
};

TEST_F(Pkcs11SessionAllowCertificate, CertificatesOutsideTheFilterAreHidden) {
  FreeMatchList();
  const std::string head = "[req]\ndistinguished_name=dn\n[dn]\n[ext]\nkeyUsage=critical,";
  const ByteVector allowed = Certificate("signing", head + "digitalSignature\n");
  // Has the same key usage as the allowed certificate, so the name is the only difference that the
  // filter can act on.
  const ByteVector other = Certificate("other", head + "digitalSignature\n");
  ASSERT_FALSE(allowed.empty());
  ASSERT_FALSE(other.empty());
  const CK_SESSION_HANDLE session = LoggedIn();
  CK_OBJECT_HANDLE handles[2] = {};
  const ByteVector* certificates[2] = {&allowed, &other};
  for (int i = 0; i < 2; ++i) {
    Template t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, false);
    t.Text(CKA_ID, i == 0 ? "a" : "o").Bytes(CKA_VALUE, certificates[i]->data(), certificates[i]->size());
    ASSERT_EQ(fl_->C_CreateObject(session, t.Get(), t.Count(), &handles[i]), CKR_OK);
  }
  Template byClass;
  byClass.Ulong(CKA_CLASS, CKO_CERTIFICATE);
  // Both certificates have this class, but only the one named "signing" passes the filter.
  EXPECT_EQ(Find(session, byClass), std::vector<CK_OBJECT_HANDLE>{handles[0]});
  Template byId;
  byId.Text(CKA_ID, "o");
  // As with the non-repudiation setting, a search by id finds the certificate that the filter
  // hides.
  EXPECT_EQ(Find(session, byId), std::vector<CK_OBJECT_HANDLE>{handles[1]});
  FreeMatchList();
}

}  // namespace

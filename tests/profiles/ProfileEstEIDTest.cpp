// The EstEID profile on the EstEID simulator in process: the two PINs, the
// serial number from the holder's records, the certificates in their fixed
// files, private keys that appear only once their certificate was read
// (and stay single however often it is read), key usage from the
// certificate, both keys signing under their own PIN, and files that are
// short, missing or not DER.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardEstEID.h"
#include "cards/CardTestSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileEstEID.h"
#include "profiles/ProfileFactory.h"
#include "sim/EstEidSim.h"
#include "sim/EstEidSimKeys.h"

namespace {

using SimKey = EstEidSim::Key;

// The profile addresses a file by its full path, the simulator by the last two bytes alone, so
// kAuthFile below is the same file as this one.
const Bytes kAuthPath = Hex("3F00 EEEE AACE");
const Bytes kSignPath = Hex("3F00 EEEE DDCE");
constexpr u16 kAuthFile = 0xAACE;
constexpr u16 kKeyInformationFile = 0x0033;
constexpr u16 kUserInfoFile = 0x5044;

// The length excludes the terminating zero, and the rest of the record stays zeroed, including the
// reference. The text must fit into pin.value, as nothing checks that here.
PinRef Pin(u8 kind, const char* value) {
  PinRef pin{};
  pin.kind = kind;
  pin.length = static_cast<u32>(std::strlen(value));
  std::memcpy(pin.value, value, pin.length);
  return pin;
}

// A certificate of the simulator's authentication key with the key usage
// given (none: no key usage extension).
Bytes CertificateWithUsage(const char* usage) {
  // The key remains with EstEidSimKeys and is not released here. The certificate, the extension
  // and the DER buffer belong to this function and are freed before it returns.
  EVP_PKEY* key = EstEidSimKeys(2048).auth;
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the first one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const u8*>("usage"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (usage) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, usage);
    // X509_add_ext stores a copy, so the original extension still has to be freed afterwards.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields set above. Issuer and subject
  // are the same name, and the key signs its own certificate.
  X509_sign(cert, key, EVP_sha256());
  u8* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. A negative result on failure is
  // treated as length 0 and gives an empty certificate.
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Holds copies, so that a listed object stays valid when the next enumeration call overwrites the
// entry it was taken from.
struct Listed {
  Bytes path;
  u32 reference;
  Bytes id;
  std::string label;
  u32 flags;
  u32 type;
};

Listed Of(const ProfileObjectEntry& entry) {
  return {Bytes(entry.path.value, entry.path.value + entry.path.length), entry.path.reference,
          Bytes(entry.id.value, entry.id.value + entry.id.length),
          std::string(reinterpret_cast<const char*>(entry.label.value), entry.label.length), entry.flags, entry.type};
}

// The objects form a chain: the simulator answers the reader, the reader serves the card object,
// and the profile works on the card. They are declared in that order, so the profile is destroyed
// first and no object outlives one it points to.
class ProfileEstEid : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    reader_.card = &sim_;
    // The ATR has to be in place in the reader before the card object is created on top of it.
    reader_.atrBytes = sim_.Atr();
    card_ = std::make_unique<CCardEstEID>(&reader_, sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()));
  }
  // The profile is created and initialized at the first use, not in SetUp, so a test can change
  // the simulator's files beforehand. After profile_.reset() the next call builds a new one that
  // has registered no keys yet. There is no cache, so content comes from the card.
  CProfileEstEID& Profile() {
    if (!profile_) {
      profile_.reset(static_cast<CProfileEstEID*>(CProfileEstEID::Create(card_.get(), nullptr)));
      EXPECT_EQ(profile_->Initialize(), CKR_OK);
    }
    return *profile_;
  }
  CK_RV Read(const Bytes& path, Bytes* out) {
    CardPath p{};
    CardPathSet(&p, path.data(), static_cast<u32>(path.size()));
    out->assign(4096, 0);
    ByteString s{4096, out->data()};
    // A zeroed record stands for no PIN.
    PinRef none{};
    const CK_RV rv = Profile().ReadData(&p, &s, &none, 0);
    out->resize(rv == CKR_OK ? s.length : 0);
    return rv;
  }
  CK_RV ReadTag(u32 tag, Bytes* out) {
    CardPath p{};
    Profile().MakeTag3(&p, tag);
    out->assign(256, 0);
    ByteString s{256, out->data()};
    const CK_RV rv = Profile().ReadData(&p, &s, nullptr, 0);
    out->resize(rv == CKR_OK ? s.length : 0);
    return rv;
  }
  // Each call starts again at cursor 0 and returns the keys registered at that moment, which is
  // how tests watch the list grow.
  std::vector<Listed> Keys() {
    std::vector<Listed> keys;
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    while (Profile().NextPrivateKey(&cursor, &entry, nullptr) == CKR_OK) keys.push_back(Of(entry));
    return keys;
  }
  std::vector<Listed> Certificates() {
    std::vector<Listed> certificates;
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    CK_RV rv;
    while ((rv = Profile().NextCertificate(&cursor, &entry)) == CKR_OK) certificates.push_back(Of(entry));
    // CKR_DEVICE_ERROR is this profile's end of the list. Checking it reveals an enumeration that
    // broke off for a different reason.
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    return certificates;
  }

  EstEidSim sim_{EstEidSim::Generation::V35};
  ScriptReader reader_;
  std::unique_ptr<CCardEstEID> card_;
  std::unique_ptr<CProfileEstEID> profile_;
};

TEST_F(ProfileEstEid, IsTheFixedProfileOfEstEidCardsOnly) {
  CProfile* found = nullptr;
  ASSERT_TRUE(ProfileCreateByType(card_.get(), nullptr, 0, &found));
  // The factory hands over ownership of the new profile, so it is wrapped before any check can
  // leave the test.
  std::unique_ptr<CProfile> owned(found);
  ASSERT_NE(dynamic_cast<CProfileEstEID*>(found), nullptr);
  EXPECT_EQ(found->GetProfileId(), 8);
  TestCard other(&reader_);
  EXPECT_EQ(CProfileEstEID::Create(&other, nullptr), nullptr);
  // A card of the type that is no EstEID card object reads nothing.
  other.SetType(kCardTypeEstEid);
  // Create looks only at the card type, so it succeeds once the type is set. The loading functions
  // must then notice that the object behind it is of another class, and report false and 0 instead
  // of using it as a CCardEstEID.
  std::unique_ptr<CProfileEstEID> stray(static_cast<CProfileEstEID*>(CProfileEstEID::Create(&other, nullptr)));
  ASSERT_NE(stray, nullptr);
  EXPECT_FALSE(stray->LoadInformation());
  EXPECT_EQ(stray->ReadKeyInformation(true), 0u);
}

TEST_F(ProfileEstEid, TokenTextsComeFromTheHoldersRecordsAndTheAtr) {
  CProfileEstEID& profile = Profile();
  char field[32];
  ASSERT_EQ(profile.GetSerialNumberText(field, sizeof field), CKR_OK);
  const Bytes serial = sim_.PersonalRecord(7);
  // The text fills the whole field with spaces after the number and has no terminating zero, so
  // the comparison takes the field's full size. The identity checked below holds the same record
  // without the padding.
  EXPECT_EQ(std::string(field, sizeof field),
            std::string(serial.begin(), serial.end()) + std::string(sizeof field - serial.size(), ' '));
  EXPECT_EQ(profile.GetSerialNumberText(field, 4), CKR_BUFFER_TOO_SMALL);
  EXPECT_TRUE(profile.GetIdentity().IsEqualBytes(serial.data(), static_cast<u32>(serial.size())));

  char label[32];
  ASSERT_EQ(profile.GetPinLabel(2, label, sizeof label, true), CKR_OK);
  // "EstEID (PIN2)" has 13 characters, which leaves 19 spaces in the field of 32. The same kind of
  // label cannot fit into the 8 bytes offered further down.
  EXPECT_EQ(std::string(label, sizeof label), "EstEID (PIN2)" + std::string(sizeof label - 13, ' '));
  ASSERT_EQ(profile.GetPinLabel(1, label, sizeof label, false), CKR_OK);
  EXPECT_EQ(std::string(label, 7), "EstEID ");
  EXPECT_EQ(profile.GetPinLabel(1, label, 8, true), CKR_BUFFER_TOO_SMALL);
  char manufacturer[32];
  ASSERT_EQ(profile.GetManufacturer(manufacturer, sizeof manufacturer), CKR_OK);
  // The literal is split because a hex escape takes in every hex digit that follows, and the b
  // would become part of it. The two escaped bytes are one letter in UTF-8, so the expected text
  // is 16 bytes long.
  EXPECT_EQ(std::string(manufacturer, 16), "Tr\xC3\xBC" "b Baltic AS ");

  Bytes value;
  ASSERT_EQ(ReadTag(0xFFFF02, &value), CKR_OK);
  EXPECT_EQ(value, sim_.PersonalRecord(10));
  ASSERT_EQ(ReadTag(kTagSerialNumber, &value), CKR_OK);
  EXPECT_EQ(value, serial);
}

TEST_F(ProfileEstEid, TwoPinsWithTheirLengthsNamesAndTries) {
  CProfileEstEID& profile = Profile();
  EXPECT_EQ(profile.GetPinCount(), 2u);
  // One wrong attempt is spent on purpose, so that the first row of the table has a try count to
  // report. GetPinReference has to run first, as it fills in the reference the card needs.
  PinRef pin1 = Pin(1, "0000");
  ASSERT_EQ(profile.GetPinReference(&pin1), CKR_OK);
  EXPECT_NE(card_->VerifyPin(&pin1), CKR_OK);  // wrong: two tries left
  struct Case {
    u8 kind;
    CK_RV rv;
    u8 minLength;
    const char* name;
    u32 triesFlag;
  } cases[] = {
      {1, CKR_OK, 4, "PIN1", kPinFlagTwoTriesLeft},
      {2, CKR_OK, 5, "PIN2", 0},
      {0x41, CKR_OK, 8, "", 0},
      {0x42, CKR_OK, 8, "", 0},
      {4, CKR_FUNCTION_FAILED, 0, "", 0},
      {0x80, CKR_FUNCTION_FAILED, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    PinInfo info{};
    ASSERT_EQ(profile.GetPinInfo(c.kind, &info), c.rv);
    // A refused kind has no information to compare, and its expected values in the table are only
    // fillers.
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(info.minLength, c.minLength);
    EXPECT_EQ(info.maxLength, 12);
    EXPECT_EQ(info.flags, kPinFlagInitialized | c.triesFlag);
    EXPECT_STREQ(info.label, c.name);
    PinRef ref{};
    ref.kind = c.kind;
    ASSERT_EQ(profile.GetPinReference(&ref), CKR_OK);
    EXPECT_EQ(ref.reference, c.kind);
  }
}

TEST_F(ProfileEstEid, KeysAppearOnceTheirCertificateWasReadAndStaySingle) {
  // Listing the certificates reports their fixed files without reading them, so the key list is
  // still empty after it.
  const std::vector<Listed> certificates = Certificates();
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[0].path, kAuthPath);
  // The certificate's path doubles as its id. The key gets the same id, and this is what ties the
  // two objects together.
  EXPECT_EQ(certificates[0].id, kAuthPath);
  EXPECT_EQ(certificates[0].label, "Authentication");
  EXPECT_EQ(certificates[0].flags, 1u);
  EXPECT_EQ(certificates[1].path, kSignPath);
  EXPECT_EQ(certificates[1].label, "Signature");
  EXPECT_EQ(certificates[1].flags, 2u);
  EXPECT_TRUE(Keys().empty());

  Bytes value;
  // Read twice before the other: the key is refreshed, not registered
  // again, and the other certificate's key still finds a record.
  ASSERT_EQ(Read(kAuthPath, &value), CKR_OK);
  EXPECT_EQ(value, sim_.Certificate(SimKey::Authentication));
  ASSERT_EQ(Read(kAuthPath, &value), CKR_OK);
  ASSERT_EQ(Keys().size(), 1u);
  ASSERT_EQ(Read(kSignPath, &value), CKR_OK);
  EXPECT_EQ(value, sim_.Certificate(SimKey::Signature));
  ASSERT_EQ(Read(kSignPath, &value), CKR_OK);

  const std::vector<Listed> keys = Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].path, kAuthPath);
  EXPECT_EQ(keys[0].id, kAuthPath);
  // The key shares its path with the certificate, so the reference is what selects the key on the
  // card when signing.
  EXPECT_EQ(keys[0].reference, EstEidSim::kAuthKeyReference);
  EXPECT_EQ(keys[0].label, "Authentication");
  EXPECT_EQ(keys[0].type, static_cast<u32>(CKK_RSA));
  // digitalSignature, keyEncipherment and dataEncipherment.
  EXPECT_EQ(keys[0].flags, 1u | 0x150000u | kObjectSign | kObjectRecover | kObjectWrap | kObjectEncrypt);
  EXPECT_EQ(keys[1].path, kSignPath);
  EXPECT_EQ(keys[1].reference, EstEidSim::kSignKeyReference);
  // The low bits, 1 and 2, match the kind of the PIN each key is used with. This key lacks the
  // wrap and encrypt uses of the first one.
  EXPECT_EQ(keys[1].flags, 2u | 0x150000u | kObjectSign | kObjectRecover);
}

TEST_F(ProfileEstEid, KeyUsageOfTheCertificateGivesTheKeysUses) {
  // Each usage bit adds its own uses: digitalSignature gives sign and recover, keyEncipherment
  // adds wrap. A usage that maps to nothing, such as keyAgreement, still yields a key, only
  // without uses. A certificate without the extension gets encrypt, sign and wrap, but not
  // recover.
  struct Case {
    const char* usage;
    u32 expected;
  } cases[] = {
      {"critical,digitalSignature,keyEncipherment", kObjectSign | kObjectRecover | kObjectWrap},
      {"nonRepudiation", kObjectSign | kObjectRecover},
      {"dataEncipherment", kObjectEncrypt},
      {"keyAgreement", 0},
      {nullptr, kObjectEncrypt | kObjectSign | kObjectWrap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage ? c.usage : "none");
    // A new profile is needed for each row, or the key registered for the previous certificate
    // would still be listed.
    profile_.reset();
    Bytes file = CertificateWithUsage(c.usage);
    // The file is longer than the certificate and filled up with zeros, so the profile has to find
    // the end of the certificate from its DER length.
    file.resize(1536, 0x00);
    ASSERT_TRUE(sim_.SetFileContent(kAuthFile, file));
    Bytes value;
    ASSERT_EQ(Read(kAuthPath, &value), CKR_OK);
    const std::vector<Listed> keys = Keys();
    ASSERT_EQ(keys.size(), 1u);
    // The mask removes the PIN number and the other flag bits, leaving only the uses.
    EXPECT_EQ(keys[0].flags & kObjectUsageMask, c.expected);
  }
}

TEST_F(ProfileEstEid, BadFilesGiveNoKeysAndNoFailure) {
  // The first three rows spoil the key information and keep a good certificate; the last two do
  // the reverse. An empty certificate field selects the simulator's own file. The header 30 82 05
  // 00 announces 1280 bytes, but only three follow.
  struct Case {
    const char* what;
    std::vector<Bytes> keyInformation;
    Bytes certificate;
  } cases[] = {
      {"key information of 20 bytes", {Bytes(20, 0x11)}, {}},
      {"no key information record", {}, {}},
      {"zero key value", {Bytes(21, 0x00)}, {}},
      {"certificate not DER", {sim_.KeyReferenceRecord()}, Hex("30 82 05 00 01 02 03")},
      {"empty certificate file", {sim_.KeyReferenceRecord()}, Bytes(64, 0x00)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    profile_.reset();
    ASSERT_TRUE(sim_.SetFileRecords(kKeyInformationFile, c.keyInformation));
    ASSERT_TRUE(sim_.SetFileContent(kAuthFile, c.certificate.empty() ? sim_.CertificateFile(SimKey::Authentication)
                                                                     : c.certificate));
    Bytes value;
    // The result is left unchecked on purpose, since a row may or may not deliver bytes. What
    // counts is that no key gets registered.
    Read(kAuthPath, &value);
    EXPECT_TRUE(Keys().empty());
    // The value is taken from bytes 9 and 10 of the record, high byte first, and only if the
    // record has more than 20 bytes. The row of 20 bytes of 0x11 therefore gives 0 and not 0x1111,
    // while the row of 21 zero bytes is long enough but has the value 0.
    EXPECT_EQ(Profile().ReadKeyInformation(false), c.keyInformation.empty() || c.keyInformation[0].size() <= 20
                                                       ? 0u
                                                       : (u32{c.keyInformation[0][9]} << 8 | c.keyInformation[0][10]));
  }
}

TEST_F(ProfileEstEid, AnUnreadableHoldersFileLeavesTheSerialNumberEmpty) {
  // The file now has a single one-byte record, so the serial number in record 7 is missing. It is
  // replaced before the profile is created, because the identity is filled in during
  // initialization.
  ASSERT_TRUE(sim_.SetFileRecords(kUserInfoFile, {Bytes{'X'}}));
  CProfileEstEID& profile = Profile();
  EXPECT_EQ(profile.GetIdentity().GetLength(), 0u);
  char field[16];
  // An empty serial number is not an error: the field is filled with spaces, and the tag read
  // below succeeds with no bytes.
  ASSERT_EQ(profile.GetSerialNumberText(field, sizeof field), CKR_OK);
  EXPECT_EQ(std::string(field, sizeof field), std::string(sizeof field, ' '));
  Bytes value;
  ASSERT_EQ(ReadTag(0xFFFF02, &value), CKR_OK);
  EXPECT_TRUE(value.empty());
}

TEST_F(ProfileEstEid, DataObjectsAreTheSerialAtrUpdateCountAndHoldersFile) {
  CProfileEstEID& profile = Profile();
  struct Expected {
    const char* label;
    Bytes path;
    u32 flags;
    const char* application;
  } expected[] = {
      {"TokenSerialNumber", Hex("FFFF00"), 0xFF, "EstEID"},
      {"ATR", Hex("FFFF01"), 0xFF, "EstEID"},
      {"UpdateCount", Hex("FFFF02"), 0x1000FF, "EstEID"},
      {"Card User Info", Hex("3F00EEEE5044"), 0x2000FF, "EstEID"},
  };
  // The cursor lives outside the loop, so the table also fixes the order of the objects.
  u32 cursor = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.label);
    ProfileObjectEntry entry{};
    ASSERT_EQ(profile.NextDataObject(&cursor, &entry), CKR_OK);
    const Listed listed = Of(entry);
    EXPECT_EQ(listed.label, e.label);
    EXPECT_EQ(listed.path, e.path);
    EXPECT_EQ(listed.flags, e.flags);
    EXPECT_EQ(entry.type, kDataTypePlain);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.application.value), entry.application.length),
              e.application);
    if (listed.label == "Card User Info") {
      ASSERT_TRUE(entry.path.hasInlineValue);
      // The entry itself carries 512 bytes of 0xAA instead of the records. The Read below builds a
      // path without inline content, so it does reach the file on the card.
      EXPECT_EQ(Bytes(entry.path.inlineValue, entry.path.inlineValue + entry.path.inlineLength), Bytes(512, 0xAA));
      Bytes records;
      ASSERT_EQ(Read(listed.path, &records), CKR_OK);
      // All sixteen records, each tagged.
      EXPECT_EQ(records[0], 0x81);
      // Each record is preceded by a tag byte and a length byte, so the first record's data starts
      // at offset 2 and is records[1] bytes long.
      EXPECT_EQ(Bytes(records.begin() + 2, records.begin() + 2 + records[1]), sim_.PersonalRecord(1));
    }
  }
  ProfileObjectEntry entry{};
  EXPECT_EQ(profile.NextDataObject(&cursor, &entry), CKR_DEVICE_ERROR);
}

TEST_F(ProfileEstEid, EachKeySignsUnderItsOwnPin) {
  Bytes value;
  // Both certificates have to be read first, since that is what registers the keys.
  ASSERT_EQ(Read(kAuthPath, &value), CKR_OK);
  ASSERT_EQ(Read(kSignPath, &value), CKR_OK);
  const std::vector<Listed> keys = Keys();
  ASSERT_EQ(keys.size(), 2u);
  Bytes digestInfo = Hex("3031300d060960864801650304020105000420");
  // CKM_RSA_PKCS takes a finished DigestInfo: 19 bytes of SHA-256 header and a 32-byte digest make
  // 51 bytes, which agrees with the header's 30 31 (49 bytes after the first two).
  digestInfo.resize(digestInfo.size() + 32, 0x5A);
  struct Case {
    u32 key;
    u8 kind;
    const char* value;
    SimKey simKey;
  } cases[] = {{0, 1, "1234", SimKey::Authentication}, {1, 2, "12345", SimKey::Signature}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CardPath path{};
    CardPathSet(&path, keys[c.key].path.data(), static_cast<u32>(keys[c.key].path.size()));
    path.reference = keys[c.key].reference;
    PinRef pin = Pin(c.kind, c.value);
    // The input is a copy, so the signature is checked against a digestInfo that the call could
    // not have changed.
    Bytes in = digestInfo;
    Bytes signature(512, 0);
    ByteString input{static_cast<u32>(in.size()), in.data()};
    ByteString output{512, signature.data()};
    ASSERT_EQ(Profile().Sign(CKM_RSA_PKCS, &path, &pin, &input, &output), CKR_OK);
    signature.resize(output.length);
    EXPECT_TRUE(sim_.CheckSignature(c.simKey, digestInfo, signature));
  }
  // The wrong PIN for the signature key costs a try and signs nothing.
  CardPath path{};
  CardPathSet(&path, kSignPath.data(), static_cast<u32>(kSignPath.size()));
  path.reference = EstEidSim::kSignKeyReference;
  // Five digits meet the minimum length of PIN2, so the length is no reason to refuse it. The
  // right PIN2 was accepted in the loop just before, and that earlier success must not carry over
  // to this signature.
  PinRef wrong = Pin(2, "99999");
  Bytes in = digestInfo;
  Bytes signature(512, 0);
  ByteString input{static_cast<u32>(in.size()), in.data()};
  ByteString output{512, signature.data()};
  EXPECT_NE(Profile().Sign(CKM_RSA_PKCS, &path, &wrong, &input, &output), CKR_OK);
  EXPECT_EQ(sim_.Tries(EstEidSim::kPin2), 2);
}

}  // namespace

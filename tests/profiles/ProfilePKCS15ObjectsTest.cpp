// The PKCS#15 profile's enumerators: keys, derived public keys,
// certificates in their three tables, secret keys and the data objects with
// the synthetic ones in front.
#include "ProfilePKCS15TestSupport.h"

namespace p15 {
namespace {

using ObjectsTest = Pkcs15Test;

// Owning copy of one enumerated entry. The label, id and path are cut by their length fields, so
// they compare directly with strings and Bytes and outlive the entry they came from.
struct Listed {
  u32 type;
  std::string label;
  Bytes id;
  Bytes path;
  u32 flags;
};

// Calls next with one running cursor from 0 until it returns something other than CKR_OK. A real
// error therefore looks like a normal end of the list, which is why tests that care about the
// return code call the enumerator themselves. The guard stops an enumerator that never ends after
// 600 entries, so a size check fails instead of the run hanging.
template <typename Next>
std::vector<Listed> ListAll(Next next) {
  std::vector<Listed> out;
  u32 cursor = 0;
  for (int guard = 0; guard < 600; ++guard) {
    // Zeroed anew for each round, so a field the enumerator leaves unset cannot show a value from
    // the entry before.
    ProfileObjectEntry entry{};
    if (next(&cursor, &entry) != CKR_OK) break;
    out.push_back({entry.type, std::string(entry.label.value, entry.label.value + entry.label.length),
                   Bytes(entry.id.value, entry.id.value + entry.id.length),
                   Bytes(entry.path.value, entry.path.value + entry.path.length), entry.flags});
  }
  return out;
}

// The auth id of a key decides its slot bits: Key A names 0x01 and shows 0x0101, Sign B names 0x02
// and shows 0x0202, and the EC key names 0x03, the officer PIN, and shows 0x8080. RSA keys have
// type 0 and the EC key type 3, as CKK_RSA and CKK_EC in PKCS#11.
TEST_F(ObjectsTest, PrivateKeysCarryTheirPinAndFlags) {
  Image image;
  image.aodf = StandardAodf();
  Key consent{"Sign B", {0x02}, {0x02}, AppFile(0x4B, 0x02)};
  consent.userConsent = 1;
  // A key with an empty path is known only by its key reference. It has to come out marked as a
  // card key, with 0x85 handed on in the entry.
  Key onCard{"Card key", {0x03}, {0x01}, {}};
  onCard.keyReference = 0x85;
  Key ec{"EC", {0x04}, {0x03}, AppFile(0x4B, 0x04)};
  ec.ec = true;
  image.prkdf = Cat({KeyObject(Key{"Key A", {0x01}, {0x01}, AppFile(0x4B, 0x01)}), KeyObject(consent),
                     KeyObject(onCard), KeyObject(ec)});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  PinRef none{};
  const auto keys =
      ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextPrivateKey(c, e, &none); });
  ASSERT_EQ(keys.size(), 4u);
  const u32 usage = kObjectEncrypt | kObjectSign;
  EXPECT_EQ(keys[0].type, 0u);
  EXPECT_EQ(keys[0].path, AppFile(0x4B, 0x01));
  // The card key bit is masked out because this check leaves it open for a key with a file. The
  // rest must match exactly, so an additional flag such as always-authenticate would fail here.
  EXPECT_EQ(keys[0].flags & ~kObjectCardKey, usage | 0x0101u);
  EXPECT_EQ(keys[1].flags & 0xFFFF, 0x0202u);
  EXPECT_TRUE(keys[1].flags & kObjectAlwaysAuthenticate);
  EXPECT_TRUE(keys[2].flags & kObjectCardKey);
  EXPECT_EQ(keys[3].type, 3u);
  EXPECT_EQ(keys[3].flags & 0xFFFF, 0x8080u);

  // Set after Start and without a new one: the enumerator has to follow the changed setting on the
  // next walk.
  card.Set("SmartCard PKCS15", "IgnoreUserConsent", "TRUE");
  const auto ignored =
      ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextPrivateKey(c, e, &none); });
  EXPECT_FALSE(ignored[1].flags & kObjectAlwaysAuthenticate);

  // The key reference travels in the path record, without a length.
  u32 cursor = 2;
  // The cursor counts keys from zero, so 2 leads straight to the third one, the card key, without
  // walking over the first two.
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, &none), CKR_OK);
  EXPECT_EQ(entry.path.reference, 0x85u);
  EXPECT_EQ(entry.path.maxLength, 0u);
}

// Key 1 shares id 0x01 with a certificate, so its public key takes the label and path of that
// certificate. Key 2 has no certificate and its public key is derived from the private key entry
// alone.
TEST_F(ObjectsTest, PublicKeysComeFromCertificatesOrPrivateKeys) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = Cat({KeyObject(Key{"Key 1", {0x01}, {0x01}, AppFile(0x4B, 0x01)}),
                     KeyObject(Key{"Key 2", {0x02}, {0x02}, AppFile(0x4B, 0x02)})});
  image.cdf = CertificateObject(Certificate{"Cert 1", {0x01}, AppFile(0x43, 0x01)});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const auto keys = ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextPublicKey(c, e); });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].label, "Cert 1");
  EXPECT_EQ(keys[0].path, AppFile(0x43, 0x01));
  EXPECT_EQ(keys[0].type, 0u);
  EXPECT_FALSE(keys[0].flags & kObjectModifiable);
  EXPECT_EQ(keys[1].label, "Key 2");
  // The derived public key is not private although its private key needs a PIN, yet its low byte
  // still names slot 0x02 of that PIN.
  EXPECT_FALSE(keys[1].flags & (kObjectPrivate | kObjectModifiable));
  EXPECT_EQ(keys[1].flags & 0xFF, 0x02u);
}

// The EC key stands first on purpose: it must be passed over without ending the list, or the RSA
// key behind it would be missed.
TEST_F(ObjectsTest, OnlyRsaKeysGetDerivedPublicKeys) {
  Image image;
  image.aodf = StandardAodf();
  Key ec{"EC", {0x01}, {0x01}, AppFile(0x4B, 0x01)};
  ec.ec = true;
  image.prkdf = Cat({KeyObject(ec), KeyObject(Key{"RSA", {0x02}, {0x01}, AppFile(0x4B, 0x02)})});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const auto keys = ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextPublicKey(c, e); });
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label, "RSA");
}

// Neither stored public key has an auth id. Pub B has id 0x02 like Key B and inherits slot 0x02
// from it, giving 0x0102, while Lone matches no private key and gets 0xFF as its low byte. The
// size of two also shows that Key B does not yield a second, derived public key.
TEST_F(ObjectsTest, StoredPublicKeysAreShownWithTheirPrivateKeysPin) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = KeyObject(Key{"Key B", {0x02}, {0x02}, AppFile(0x4B, 0x02)});
  Key lone{"Lone", {0x09}, {}, AppFile(0x55, 0x09)};
  image.pukdf = Cat({KeyObject(Key{"Pub B", {0x02}, {}, AppFile(0x55, 0x02)}), KeyObject(lone)});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const auto keys = ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextPublicKey(c, e); });
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].label, "Pub B");
  EXPECT_EQ(keys[0].flags & 0xFFFF, 0x0102u);
  EXPECT_EQ(keys[1].flags & 0xFFFF, 0x01FFu);
}

// The own certificates are put into the image first but must be listed last, after the trusted and
// the useful one. Own B gets slot 0x02 through the private key with its id; Own lone has no such
// key and gets slot 0x01 from its own {0x01}.
TEST_F(ObjectsTest, CertificatesInTrustedUsefulOwnOrder) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = KeyObject(Key{"Key B", {0x02}, {0x02}, AppFile(0x4B, 0x02)});
  image.cdf = Cat({CertificateObject(Certificate{"Own B", {0x02}, AppFile(0x43, 0x02)}),
                   CertificateObject(Certificate{"Own lone", {0x07}, AppFile(0x43, 0x07), {0x01}})});
  image.trustedCdf = CertificateObject(Certificate{"Root", {0x10}, AppFile(0x43, 0x10)});
  image.usefulCdf = CertificateObject(Certificate{"Useful", {0x11}, AppFile(0x43, 0x11)});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const auto certificates =
      ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextCertificate(c, e); });
  ASSERT_EQ(certificates.size(), 4u);
  struct Expected {
    const char* label;
    u32 low16;
    bool trusted;
  };
  const Expected expected[] = {{"Root", 0x00FF, true},
                               {"Useful", 0x01FF, false},
                               {"Own B", 0x0102, false},
                               {"Own lone", 0x0101, false}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(certificates[i].label, expected[i].label);
    EXPECT_EQ(certificates[i].flags & 0xFFFF, expected[i].low16);
    EXPECT_EQ((certificates[i].flags & kObjectTrusted) != 0, expected[i].trusted);
  }
}

TEST_F(ObjectsTest, SecretKeysOfKnownKinds) {
  Image image;
  image.aodf = StandardAodf();
  // A DES3 key ([4]) and a generic secret: corpus entries of the codec.
  const Bytes des3 = Hex(
      "a42f30100c0e547269706c6520444553206b65793007040152030206c0a1123010300e04063f0050154a02020100800118");
  // The inner SEQUENCE claims five bytes but only two follow. It is placed before the good key, so
  // the test also shows that a malformed entry is skipped and does not end the enumeration.
  const Bytes broken = Tlv(0xA4, Bytes{0x30, 0x05, 0x0C, 0x09});
  image.skdf = Cat({broken, des3});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const auto keys = ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextSecretKey(c, e); });
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].type, 0x15u);
  EXPECT_EQ(keys[0].label, "Triple DES key");
  EXPECT_EQ(keys[0].id, Bytes{0x52});
}

// Three synthetic objects and three stored ones make six, with the stored ones in DODF order from
// index 3 on.
TEST_F(ObjectsTest, DataObjectsStartWithTheSyntheticOnes) {
  Image image;
  image.aodf = StandardAodf();
  image.dodf = Cat({DataObject(Data{"Holder", "App", AppFile(0x50, 0x01), {0x02}}),
                    DataObject(Data{"UpdateCount", "Vemox", AppFile(0x50, 0x02)}),
                    DataObject(Data{"Officer", "App", AppFile(0x50, 0x03), {0x03}})});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const auto objects = ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextDataObject(c, e); });
  ASSERT_EQ(objects.size(), 6u);
  EXPECT_EQ(objects[0].label, "TokenSerialNumber");
  EXPECT_EQ(objects[0].path, (Bytes{0xFF, 0xFF, 0x00}));
  EXPECT_EQ(objects[0].flags, 0x200FFu);
  EXPECT_EQ(objects[1].label, "ATR");
  EXPECT_EQ(objects[2].label, "TokenLabel");
  EXPECT_EQ(objects[2].flags, 0x5200FFu);
  EXPECT_EQ(objects[3].label, "Holder");
  EXPECT_EQ(objects[3].type, 0x80000001u);
  EXPECT_EQ(objects[3].flags, kObjectModifiable | 0x0202u);
  EXPECT_EQ(objects[4].flags, 0x1200FFu);
  // The officer's object carries slot 0x80 in the second byte and 0xFF in the low byte, unlike
  // Holder, whose slot 0x02 stands in both.
  EXPECT_EQ(objects[5].flags, kObjectModifiable | 0x80FFu);

  // From cookie 3 on the stored objects follow directly.
  u32 cursor = 3;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile->NextDataObject(&cursor, &entry), CKR_OK);
  EXPECT_EQ(Text(entry.label), "Holder");
  // The application name is checked on the raw entry because Listed does not keep it.
  EXPECT_EQ(Text(entry.application), "App");
}

TEST_F(ObjectsTest, LastUpdateFileIsTheFourthSyntheticObject) {
  Image image;
  image.aodf = StandardAodf();
  image.tokenInfo.lastUpdatePath = AppFile(0x50, 0x10);
  Load(image);
  // The time value takes 2 + 15 = 17 bytes and the zeros fill the file up to 32, so the reader has
  // to cope with padding after the DER value.
  card.files[PathKey(AppFile(0x50, 0x10))] = Cat({Tlv(0x18, Str("20261201093000Z")), Bytes(15, 0)});
  ASSERT_EQ(Start(), CKR_OK);
  const auto objects = ListAll([&](u32* c, ProfileObjectEntry* e) { return profile->NextDataObject(c, e); });
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[3].label, "UpdateCount");
  EXPECT_EQ(objects[3].path, AppFile(0x50, 0x10));
  EXPECT_EQ(objects[3].flags, 0x1200FFu);
}

// Start succeeds although two directory files are gone; the failure shows only when the
// enumerators are called. The secret key directory is present but holds a SEQUENCE with just a
// NULL in it, and that ends its list in the same way. Public keys need the private keys or
// certificates here, so they end too.
TEST_F(ObjectsTest, EnumeratorsEndOnAnUnreadableDirectory) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = KeyObject(Key{"Key", {0x01}, {0x01}, AppFile(0x4B, 0x01)});
  image.cdf = CertificateObject(Certificate{"Cert", {0x01}, AppFile(0x43, 0x01)});
  image.skdf = Bytes{0x30, 0x02, 0x05, 0x00};
  Load(image);
  card.files.erase(PathKey(AppFile(0x44, 0x02)));
  card.files.erase(PathKey(AppFile(0x44, 0x03)));
  ASSERT_EQ(Start(), CKR_OK);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  EXPECT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_DEVICE_ERROR);
  // The enumerators share this cursor variable, so it goes back to 0 to make each one begin at its
  // first entry.
  cursor = 0;
  EXPECT_EQ(profile->NextCertificate(&cursor, &entry), CKR_DEVICE_ERROR);
  cursor = 0;
  EXPECT_EQ(profile->NextSecretKey(&cursor, &entry), CKR_DEVICE_ERROR);
  cursor = 0;
  EXPECT_EQ(profile->NextPublicKey(&cursor, &entry), CKR_DEVICE_ERROR);
  // Cookies beyond the tables end at once.
  cursor = 500;
  EXPECT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_DEVICE_ERROR);
  // A cookie with its top bits set must not be taken for a valid place in one of the certificate
  // tables.
  cursor = 0xC0000000;
  EXPECT_EQ(profile->NextCertificate(&cursor, &entry), CKR_DEVICE_ERROR);
}

}  // namespace
}  // namespace p15

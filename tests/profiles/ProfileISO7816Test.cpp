// The ISO/IEC 7816-15 profiles: the access rules IAS-ECC cards want on new
// keys, and the cards of type 0x0403 that show private keys only after a
// PIN and keep public objects out of protected directories.
#include "ProfilePKCS15TestSupport.h"
#include "profiles/ProfileISO7816Ex.h"

namespace p15 {
namespace {

struct RuleSeen {
  u32 mode;
  bool always;
  Bytes authId;
  bool operator==(const RuleSeen&) const = default;
};

std::vector<RuleSeen> Decode(const u8* content, u32 length) {
  Pkcs15AccessRules rules{};
  std::vector<RuleSeen> out;
  if (DerPkcs15DecodeAccessRules(&rules, content, length) != 0) return out;
  for (u32 r = 0; r < rules.count; ++r) {
    const Pkcs15AccessRule& rule = rules.rules[r];
    u32 mode = 0;
    for (u32 b = 0; b < 4; ++b) mode |= u32{b < rule.accessMode.length ? rule.accessMode.data[b] : u8{0}} << (24 - 8 * b);
    out.push_back({mode, rule.condition.kind == kPkcs15ConditionAlways,
                   Bytes(rule.condition.authId.data, rule.condition.authId.data + rule.condition.authId.length)});
  }
  return out;
}

class Iso7816Test : public Pkcs15Test {
 protected:
  // The application's directory is there to be selected.
  void Load(const Image& image) {
    Pkcs15Test::Load(image);
    card.files[PathKey(kApp)] = {};
  }
  // The profile CreatePkcs15Profile makes for the ISO/IEC 7816-15 AID.
  CK_RV StartIso() {
    const Bytes record = DirRecord(kApp);
    CProfile* made = CreatePkcs15Profile(false, &card, &cache, record.data(), static_cast<u32>(record.size()));
    iso.reset(static_cast<CProfilePKCS15*>(made));
    return iso->Initialize();
  }
  std::vector<std::string> PrivateKeys() {
    std::vector<std::string> out;
    PinRef none{};
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    while (out.size() < 200 && iso->NextPrivateKey(&cursor, &entry, &none) == CKR_OK)
      out.emplace_back(entry.label.value, entry.label.value + entry.label.length);
    return out;
  }
  std::unique_ptr<CProfilePKCS15> iso;
};

TEST_F(Iso7816Test, AccessRulesOfNewKeys) {
  const Bytes id = {0x01, 0x02};
  const DerValue authId{id.data(), 2};
  struct Case {
    const char* name;
    CardType family;
    u32 objectClass;
    std::vector<RuleSeen> rules;  // empty: none built
  };
  const Case cases[] = {
      {"IAS-ECC private key", kCardFamilyIasEcc, 3,
       {{0x40000000, false, id}, {0x10000000, false, id}, {0x01000000, false, id}, {0x00400000, false, id}}},
      {"IAS-ECC public key", kCardFamilyIasEcc, 2,
       {{0x40000000, false, id},
        {0x10000000, false, id},
        {0x00800000, true, {}},
        {0x00200000, true, {}},
        {0x80000000, true, {}}}},
      {"another card", 0x0403, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card.SetFamily(c.family);
    CProfileISO7816 profile(&card, &cache);
    u8 out[256];
    u32 length = sizeof out;
    const CK_RV rv = profile.BuildAccessRules(c.objectClass, authId, out, &length);
    if (c.rules.empty()) {
      EXPECT_NE(rv, CKR_OK);
      continue;
    }
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(Decode(out, length), c.rules);
  }
}

TEST_F(Iso7816Test, IasEccKeysCarryRulesWhenTheirPinDoes) {
  // PIN A's object carries access rules.
  const Bytes rules = Tlv(0x30, Tlv(0x30, Cat({Tlv(0x03, Bytes{0x00, 0x80}), Tlv(0x04, Bytes{0x01})})));
  const Bytes common = Tlv(0x30, Cat({Tlv(0x0C, Str("PIN A")), rules}));
  Bytes pin = PinObject(UserPin("PIN A", 0x01));
  // Replace the plain common part (it starts after the outer header).
  const Bytes plain = CommonValue(Common{"PIN A", {}, {}});
  Bytes body(pin.begin() + 2, pin.end());
  body.erase(body.begin(), body.begin() + static_cast<long>(plain.size()));
  pin = Tlv(0x30, Cat({common, body}));
  for (CardType family : {kCardFamilyIasEcc, CardType{0x0201}}) {
    SCOPED_TRACE(family);
    Image image;
    image.aodf = pin;
    image.prkdf = Bytes(512, 0x00);
    Load(image);
    card.offsetWrites = false;
    card.SetFamily(family);
    ASSERT_EQ(StartIso(), CKR_OK);
    CardKeyRecord key{};
    key.keyType = kCardKeyRsa;
    key.modulusBits = 1024;
    key.generate = 1;
    const Bytes keyId = {0x09};
    ByteString i{1, const_cast<u8*>(keyId.data())};
    ByteString l{0, nullptr};
    PinRef user = MakePin(kPinKindUser, "1234");
    CardPath path{};
    ASSERT_EQ(iso->CreatePrivateKey(&key, &i, &l, kObjectSign | kObjectPrivate, &user, &path), CKR_OK)
        << TraceLines::Dump();
    const Pkcs15KeyEntry& written = iso->PrivateKeyAt(0);
    const auto seen = Decode(written.common.accessControlRules.data, written.common.accessControlRules.length);
    EXPECT_EQ(seen.size(), family == kCardFamilyIasEcc ? 4u : 0u);
  }
}

TEST_F(Iso7816Test, Type0403ShowsPrivateKeysAfterAPin) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = KeyObject(Key{"Key 1", {0x01}, {0x01}, AppFile(0x4B, 0x01)});
  image.cdf = CertificateObject(Certificate{"Cert 1", {0x01}, AppFile(0x43, 0x01)});
  Load(image);
  card.SetFamily(kCardTypeGemaltoSis);
  ASSERT_EQ(StartIso(), CKR_OK);
  ASSERT_NE(dynamic_cast<CProfileISO7816Ex*>(iso.get()), nullptr);
  EXPECT_TRUE(PrivateKeys().empty());
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  EXPECT_EQ(iso->NextCertificate(&cursor, &entry), CKR_OK);
  PinRef user = MakePin(kPinKindUser, "1234");
  ASSERT_EQ(iso->VerifyPin(&user, false), CKR_OK);
  EXPECT_EQ(PrivateKeys(), (std::vector<std::string>{"Key 1"}));
}

TEST_F(Iso7816Test, Type0403PublicCertificateSkipsAProtectedCdf) {
  Image image;
  image.aodf = StandardAodf();
  // ODF entry 0 is the PrKDF, 1 the protected CDF, 3 the open one.
  image.prkdf = Bytes(256, 0x00);
  image.cdf = Bytes(256, 0x00);
  image.extraOdf = OdfEntry(4, AppFile(0x44, 0x13));
  Load(image);
  card.files[PathKey(AppFile(0x44, 0x13))] = Bytes(256, 0x00);
  card.SetFamily(kCardTypeGemaltoSis);
  card.answerKeyAccess = true;
  card.refusedAccess.insert(PathKey(AppFile(0x44, 0x03)));
  ASSERT_EQ(StartIso(), CKR_OK);
  const Bytes value(30, 0x30);
  ByteString v{static_cast<u32>(value.size()), const_cast<u8*>(value.data())};
  const Bytes text = Str("Public");
  ByteString l{static_cast<u32>(text.size()), const_cast<u8*>(text.data())};
  const Bytes id = {0x44};
  ByteString i{1, const_cast<u8*>(id.data())};
  PinRef user = MakePin(kPinKindUser, "1234");
  CardPath path{};
  ASSERT_EQ(iso->WriteCertificate(0, &l, &i, &v, 0, &user, &path), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(iso->CertificateAt(0).directory, 3u);
  // Written to its full size, as ISO/IEC 7816-15 directories are.
  EXPECT_EQ(card.files[PathKey(AppFile(0x44, 0x13))].size(), 256u);
}

}  // namespace
}  // namespace p15

// The GemSAFE profile on a card of the test's own that holds the object
// lists and options file: the layout by card type, the options with the PIN
// format, certificates and keys paired by ID or by the computed key
// identifier, private-list keys only after login, and lists that are cut,
// overfull or hold attributes that do not parse.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardTestSupport.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfileGemSafe.h"

namespace {

const Bytes kAidV2 = Hex("A0000000180F000001630001");
const Bytes kAidV1 = Hex("A0000000180F0001630001");
const Bytes kAidV1Subtype3 = Hex("A0000000180A00000163420000");

constexpr u32 kId = 0x0004;
constexpr u32 kLabel = 0x0010;
constexpr u32 kValue = 0x0100;
constexpr u32 kParam = 0x0200;
constexpr u32 kSign = 0x1000;
constexpr u32 kDecrypt = 0x2000;

class GemCard : public TestCard {
 public:
  explicit GemCard(CReader* reader) : TestCard(reader) {
    SetType(0x0103);
    files[Key({0x3F, 0x00})] = {};
    files[Key({0x3F, 0x00, 0x16, 0x00})] = {};
  }
  CK_RV SelectApplication(const u8* aid, u32 length, PinRef*) override {
    log.push_back("aid " + testbytes::ToHex(aid, length));
    return CKR_OK;
  }
  CK_RV SelectPath(CardPath* path) override {
    log.push_back("path " + testbytes::ToHex(path->value, path->length));
    return TestCard::SelectPath(path);
  }
  CK_RV GetSerialNumber(char* text, u32* length) override {
    std::memcpy(text, "GS0001", 6);
    *length = 6;
    return CKR_OK;
  }
  u32 GetPinTries(const PinRef*, bool) override { return tries; }
  void SetFile(u16 id, const Bytes& content) {
    files[Key({static_cast<u8>(id >> 8), static_cast<u8>(id)})] = content;
  }

  std::vector<std::string> log;
  u32 tries = kPinTriesUnknown;
};

struct Object {
  u8 type;
  u32 flags;
  u8 second;
  u8 key;
  std::vector<Bytes> attributes;  // in the order of the flag bits
};

Bytes Chunk(u8 index, const Bytes& data) {
  Bytes out;
  if (data.size() < 0x80) {
    out.push_back(static_cast<u8>(data.size()));
  } else {
    out.push_back(static_cast<u8>(0x80 | data.size() >> 8));
    out.push_back(static_cast<u8>(data.size()));
  }
  out.push_back(index);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// An object list: records, the end marker, then each object's chunks.
Bytes List(const std::vector<Object>& objects, bool secondGeneration = true) {
  Bytes out;
  if (secondGeneration) out = {0x00, 0x00};
  for (const Object& o : objects) {
    out.push_back(o.type);
    out.push_back(static_cast<u8>(o.flags >> 8));
    out.push_back(static_cast<u8>(o.flags));
    out.push_back(o.second);
    out.push_back(o.key);
  }
  out.push_back(0x00);
  for (size_t i = 0; i < objects.size(); ++i) {
    for (const Bytes& a : objects[i].attributes) {
      const Bytes c = Chunk(static_cast<u8>(i), a);
      out.insert(out.end(), c.begin(), c.end());
    }
  }
  return out;
}

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

Bytes FakeCertificate(u8 fill, size_t size = 300) {
  Bytes der = {0x30, 0x82, static_cast<u8>((size - 4) >> 8), static_cast<u8>(size - 4)};
  der.resize(size, fill);
  return der;
}

Bytes Options(const char* label, const Bytes& options) {
  Bytes out(32, ' ');
  std::memcpy(out.data(), label, std::strlen(label));
  out.insert(out.end(), options.begin(), options.end());
  return out;
}

struct Listed {
  Bytes id;
  std::string label;
  u32 flags;
  Bytes value;
  u32 reference;
};

class ProfileGemSafeTest : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    card_ = std::make_unique<GemCard>(&reader_);
  }
  CProfileGemSafe& Profile() {
    if (!profile_) {
      profile_.reset(static_cast<CProfileGemSafe*>(CProfileGemSafe::Create(card_.get(), nullptr)));
      EXPECT_EQ(profile_->Initialize(), CKR_OK);
    }
    return *profile_;
  }
  std::vector<Listed> Certificates() {
    std::vector<Listed> out;
    u32 cursor = 0;
    ProfileObjectEntry e{};
    while (Profile().NextCertificate(&cursor, &e) == CKR_OK) {
      out.push_back({Bytes(e.id.value, e.id.value + e.id.length),
                     std::string(reinterpret_cast<const char*>(e.label.value), e.label.length), e.flags,
                     Bytes(e.path.inlineValue, e.path.inlineValue + e.path.inlineLength), 0});
    }
    return out;
  }
  std::vector<Listed> Keys() {
    std::vector<Listed> out;
    u32 cursor = 0;
    ProfileObjectEntry e{};
    while (Profile().NextPrivateKey(&cursor, &e, nullptr) == CKR_OK) {
      EXPECT_EQ(e.type, static_cast<u32>(CKK_RSA));
      EXPECT_EQ(Bytes(e.path.value, e.path.value + e.path.length), Hex("3F00"));
      out.push_back({Bytes(e.id.value, e.id.value + e.id.length),
                     std::string(reinterpret_cast<const char*>(e.label.value), e.label.length), e.flags, {},
                     e.path.reference});
    }
    return out;
  }
  PinInfo Info() {
    PinInfo info{};
    EXPECT_EQ(Profile().GetPinInfo(1, &info), CKR_OK);
    return info;
  }

  ScriptReader reader_;
  std::unique_ptr<GemCard> card_;
  std::unique_ptr<CProfileGemSafe> profile_;
};

TEST_F(ProfileGemSafeTest, TheLayoutFollowsTheCardType) {
  struct Case {
    CardType type;
    u8 generation;
    u8 major;
    u32 capacity;
    std::vector<std::string> selection;
    u8 reference;
  } cases[] = {
      {0x0103, 2, 2, 24, {"aid " + testbytes::ToHex(kAidV2), "path 3f001600"}, 1},
      {0x0203, 1, 1, 24, {"path 3f00", "aid " + testbytes::ToHex(kAidV1)}, 0},
      {0x0303, 1, 3, 16, {"path 3f00", "aid " + testbytes::ToHex(kAidV1Subtype3)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    profile_.reset();
    card_->SetType(c.type);
    card_->log.clear();
    CProfileGemSafe& profile = Profile();
    EXPECT_EQ(profile.Generation(), c.generation);
    EXPECT_EQ(profile.ListCapacity(), c.capacity);
    u8 major = 0, minor = 0;
    profile.GetVersion(&major, &minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(profile.GetProfileId(), 3);
    ASSERT_GE(card_->log.size(), c.selection.size());
    EXPECT_EQ(std::vector<std::string>(card_->log.begin(), card_->log.begin() + c.selection.size()), c.selection);
    PinRef pin{};
    pin.kind = 0x41;
    ASSERT_EQ(profile.GetPinReference(&pin), CKR_OK);
    EXPECT_EQ(pin.reference, c.reference);
    pin.kind = 2;
    EXPECT_EQ(profile.GetPinReference(&pin), CKR_DEVICE_ERROR);
  }
  // Subtype 3 cards take PIN format 4 once the public objects are read.
  EXPECT_EQ(Info().padChar, 0x00);
  char label[16];
  Profile().GetPinLabel(1, label, sizeof label, false);
  EXPECT_EQ(Profile().PinFormat(), 4);
  PinInfo info = Info();
  EXPECT_EQ(info.padChar, 0xFF);
  EXPECT_EQ(info.appendNul, 1);
}

TEST_F(ProfileGemSafeTest, OptionsGiveTheLabelAndThePinFormat) {
  struct Case {
    const char* what;
    Bytes options;
    u32 flags;
    u8 pad;
    const char* label;
  } cases[] = {
      {"change required, may change", Options("Alice", {0x05, 0x07}), 0x30 | 0x800, 0x00, "Alice"},
      {"BCD", Options("Bob", {0x01}), 0x230 | 0x800 | 0xC, 0xFF, "Bob"},
      {"digest, a later format ignored", Options("Carol", {0x03, 0x01}), 0x8010 | 0xC | 0x800, 0x00, "Carol"},
      {"a zero before other options", Options("Dan", {0x00, 0x00, 0x07, 0x06, 0x09}), 0x30, 0x00, "Dan"},
      {"trailing zeros end the scan", Options("Eve", {0x02, 0x00, 0x00}), 0x30 | 0xC, 0x00, "Eve"},
      {"no options file", {}, 0x30 | 0xC, 0x00, "GemSAFE"},
      {"a blank label", Options("", {0x07}), 0x30, 0x00, "GemSAFE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    profile_.reset();
    card_->SetFile(0x0003, c.options);
    char label[40];
    ASSERT_EQ(Profile().GetPinLabel(1, label, sizeof label, true), CKR_OK);
    EXPECT_EQ(std::string(label, sizeof label), c.label + std::string(sizeof label - std::strlen(c.label), ' '));
    const PinInfo info = Info();
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(info.padChar, c.pad);
    EXPECT_EQ(info.minLength, 4);
    EXPECT_EQ(info.maxLength, 8);
    EXPECT_EQ(info.storedLength, 8);
  }
  // First-generation cards read no options.
  profile_.reset();
  card_->SetType(0x0203);
  card_->SetFile(0x0003, Options("Frank", {0x03}));
  EXPECT_EQ(Info().flags, 0x30u | 0xC);
  card_->tries = 1;
  EXPECT_EQ(Info().flags, 0x30u | 0xC | kPinFlagOneTryLeft);
}

TEST_F(ProfileGemSafeTest, CertificatesAndKeysPairedByIdPrivateOnesAfterLogin) {
  const Bytes signCert = FakeCertificate(0x11);
  const Bytes decryptCert = FakeCertificate(0x22, 100);
  card_->SetFile(0x0004, List({
                             {0x05, kId | kLabel | kValue | kSign | 0x8000, 1, 1, {{0x45}, Text("Sign"), signCert}},
                             {0x05, kId | kLabel | kValue | kDecrypt, 2, 2, {{0x46}, Text("Crypt"), decryptCert}},
                             {0x03, kId | kSign, 1, 1, {{0x45}}},
                         }));
  card_->SetFile(0x0002, List({{0x03, kId | kDecrypt, 2, 2, {{0x46}}}}));
  const std::vector<Listed> certificates = Certificates();
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(certificates[0].id, Bytes{0x45});
  EXPECT_EQ(certificates[0].label, "Sign");
  EXPECT_EQ(certificates[0].value, signCert);
  EXPECT_EQ(certificates[0].flags, 0x1u | kObjectModifiable | kObjectSign | kObjectRecover);
  EXPECT_EQ(certificates[1].value, decryptCert);
  EXPECT_EQ(certificates[1].flags, 0x1u | kObjectSign | kObjectRecover | kObjectEncrypt | kObjectWrap);

  std::vector<Listed> keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, Bytes{0x45});
  EXPECT_EQ(keys[0].label, "Sign");
  EXPECT_EQ(keys[0].reference, 1u);
  EXPECT_EQ(keys[0].flags, certificates[0].flags | kObjectSensitive);

  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.length = 4;
  std::memcpy(pin.value, "1234", 4);
  ASSERT_EQ(Profile().VerifyPin(&pin, true), CKR_OK);
  keys = Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].id, Bytes{0x46});
  EXPECT_EQ(keys[1].reference, 2u);
  EXPECT_EQ(keys[1].flags, certificates[1].flags | kObjectSensitive | kObjectPrivate);

  ProfileObjectEntry entry{};
  u32 cursor = 0;
  ASSERT_EQ(Profile().NextDataObject(&cursor, &entry), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.label.value), entry.label.length), "TokenSerialNumber");
  EXPECT_EQ(Bytes(entry.path.inlineValue, entry.path.inlineValue + entry.path.inlineLength), Text("GS0001"));
  EXPECT_EQ(entry.flags, 0xFFu);
  EXPECT_EQ(Profile().NextDataObject(&cursor, &entry), CKR_DEVICE_ERROR);
  char field[16];
  ASSERT_EQ(Profile().GetSerialNumberText(field, sizeof field), CKR_OK);
  EXPECT_EQ(std::string(field, sizeof field), "GS0001          ");
}

TEST_F(ProfileGemSafeTest, WithoutIdTheKeyIdentifierIsComputedFromTheCertificate) {
  const Bytes cert = FakeCertificate(0x33);
  card_->SetFile(0x0004, List({{0x05, kLabel | kValue | kSign, 7, 4, {Text("NoId"), cert}},
                               {0x03, kLabel | kSign, 7, 4, {Text("k")}}}));
  // The blob: each attribute behind its 2-byte length.
  Bytes blob = {0x00, 0x04};
  const Bytes label = Text("NoId");
  blob.insert(blob.end(), label.begin(), label.end());
  blob.push_back(static_cast<u8>(cert.size() >> 8));
  blob.push_back(static_cast<u8>(cert.size()));
  blob.insert(blob.end(), cert.begin(), cert.end());
  Sha1State state;
  Sha1Init(&state);
  Sha1Update(&state, blob.data(), static_cast<u32>(blob.size()));
  u8 digest[kSha1Length];
  Sha1Final(&state, digest);
  const Bytes expected(digest, digest + 8);

  const std::vector<Listed> certificates = Certificates();
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates[0].id, expected);
  const std::vector<Listed> keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, expected);
  EXPECT_EQ(keys[0].reference, 4u);
}

TEST_F(ProfileGemSafeTest, ObjectsThatDoNotParseAreLeftOut) {
  const Bytes cert = FakeCertificate(0x44);
  struct Case {
    const char* what;
    Bytes list;
    size_t certificates;
    size_t keys;
  } cases[] = {
      {"a key with a PARAM of two bytes",
       List({{0x05, kId | kValue | kSign, 1, 1, {{0x01}, cert}}, {0x03, kId | kParam | kSign, 1, 1, {{0x01}, {1, 2}}}}),
       1, 0},
      {"a missing attribute is only logged",
       List({{0x05, kId | kLabel | kValue | kSign, 1, 1, {{0x01}}}, {0x03, kId | kSign, 1, 1, {{0x01}}}}), 1, 1},
      {"a record without attribute bits is not kept: the next takes its index",
       Hex("0000 05 1000 01 01 05 1104 01 01 00 01 00 02"), 1, 0},
      {"a list cut inside a chunk", [&] {
         Bytes l = List({{0x05, kId | kValue | kSign, 1, 1, {{0x01}, cert}}});
         l.resize(l.size() - 10);
         return l;
       }(), 1, 0},
      {"a list cut inside the records", Hex("0000 05 11"), 0, 0},
      {"records only: no value, identifiers computed", Hex("0000 05 1004 01 01 03 1004 01 01"), 1, 1},
      {"garbage", Hex("FFFF FF FF FF 7F 7F 81"), 0, 0},
      {"empty", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    profile_.reset();
    card_->SetFile(0x0004, c.list);
    EXPECT_EQ(Certificates().size(), c.certificates);
    EXPECT_EQ(Keys().size(), c.keys);
  }
  // A list holds at most its capacity of records.
  std::vector<Object> many;
  for (u8 i = 0; i < 30; ++i) many.push_back({0x05, kId | kSign, i, i, {{i}}});
  profile_.reset();
  card_->SetFile(0x0004, List(many));
  EXPECT_EQ(Certificates().size(), 24u);
  EXPECT_EQ(Profile().PublicObjects().size(), 24u);
}

TEST_F(ProfileGemSafeTest, NamedWithoutLayoutAndFoundByItsApplets) {
  // "GemSAFE" names the second generation with empty lists.
  std::strcpy(ProfileGetSettings().defaultProfile, "GemSAFE");
  std::unique_ptr<CProfile> named(ProfileCreateByName(card_.get(), nullptr));
  ProfileGetSettings().defaultProfile[0] = 0;
  auto* gemsafe = dynamic_cast<CProfileGemSafe*>(named.get());
  ASSERT_NE(gemsafe, nullptr);
  EXPECT_EQ(gemsafe->Generation(), 2);
  EXPECT_TRUE(gemsafe->PublicObjects().empty());
  // A base that cannot be selected fails the initialisation.
  card_->files.erase(TestCard::Key({0x3F, 0x00, 0x16, 0x00}));
  std::unique_ptr<CProfile> unselectable(CProfileGemSafe::Create(card_.get(), nullptr));
  EXPECT_EQ(unselectable->Initialize(), CKR_DEVICE_ERROR);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  EXPECT_EQ(unselectable->NextCertificate(&cursor, &entry), CKR_DEVICE_ERROR);
}

}  // namespace

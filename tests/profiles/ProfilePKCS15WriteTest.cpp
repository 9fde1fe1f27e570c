// The PKCS#15 profile writing the card: new objects and their directories,
// EF(UnusedSpace) allocation and release, changes, deletion and the token
// reset, on the fake card with writes at their offsets.
#include <functional>

#include "ProfilePKCS15TestSupport.h"
#include "pki/DerPkcs15Files.h"

namespace p15 {
namespace {

const Bytes kValueFile = {0x3F, 0x00, 0x50, 0x15, 0x43, 0x00};

struct Rule {
  u8 mode;    // first byte of the access mode
  Bytes id;   // empty: always
};

struct Free {
  Bytes path;
  u32 index;
  u32 length;
  Bytes authId = {};
  std::vector<Rule> rules = {};
};

Bytes UnusedEntry(const Free& f) {
  Bytes inner = Tlv(0x30, Cat({Tlv(0x04, f.path), Tlv(0x02, Int(f.index)), Tlv(0x80, Int(f.length))}));
  if (!f.authId.empty()) inner = Cat({inner, Tlv(0x04, f.authId)});
  if (!f.rules.empty()) {
    Bytes rules;
    for (const Rule& r : f.rules) {
      const Bytes condition = r.id.empty() ? Bytes{0x05, 0x00} : Tlv(0x04, r.id);
      rules = Cat({rules, Tlv(0x30, Cat({Tlv(0x03, Bytes{0x00, r.mode}), condition}))});
    }
    inner = Cat({inner, Tlv(0x30, rules)});
  }
  return Tlv(0x30, inner);
}

Bytes UnusedFile(const std::vector<Free>& entries, const Bytes& tail = {0x00, 0x00}) {
  Bytes out;
  for (const Free& f : entries) out = Cat({out, UnusedEntry(f)});
  out = Cat({out, tail});
  out.resize(std::max<size_t>(out.size(), 256), 0x00);
  return out;
}

struct Area {
  Bytes path;
  u32 index;
  u32 length;
  bool operator==(const Area&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Area& a) {
  return os << testbytes::ToHex(a.path) << " @" << a.index << "+" << a.length;
}

// Every entry of an EF(UnusedSpace) image as (path, index, length).
std::vector<Area> Entries(const Bytes& file) {
  std::unique_ptr<Pkcs15UnusedSpaceList> list(new Pkcs15UnusedSpaceList());
  FakeReader reader;
  FakeCard card(&reader);
  Profile decoder(&card, nullptr);
  decoder.DecodeUnusedSpace(file.data(), static_cast<u32>(file.size()), list.get());
  std::vector<Area> out;
  for (u32 i = 0; i < list->count; ++i) {
    const Pkcs15UnusedSpace& e = list->entries[i];
    out.push_back({Bytes(e.path.path.data, e.path.path.data + e.path.path.length), e.path.index.value,
                   e.path.length.value});
  }
  return out;
}

class WriteTest : public Pkcs15Test {
 protected:
  // The application's directory is there to be selected.
  void Load(const Image& image) {
    Pkcs15Test::Load(image);
    card.files[PathKey(kApp)] = {};
  }
  void SetUp() override {
    Pkcs15Test::SetUp();
    card.offsetWrites = true;
    card.freeIdPrefix = kApp;
  }
  Bytes& File(const Bytes& path) { return card.files[PathKey(path)]; }
  Bytes Unused() { return File(AppFile(0x50, 0x33)); }
  // A card with empty directories of every kind but the AODF's.
  Image EmptyImage() {
    Image image;
    image.aodf = StandardAodf();
    const Bytes empty(512, 0x00);
    image.prkdf = empty;
    image.pukdf = empty;
    image.cdf = empty;
    image.dodf = empty;
    return image;
  }
  template <typename Next>
  std::vector<std::string> Labels(Next next) {
    std::vector<std::string> out;
    u32 cursor = 0;
    for (int guard = 0; guard < 300; ++guard) {
      ProfileObjectEntry entry{};
      if (next(&cursor, &entry) != CKR_OK) break;
      out.emplace_back(entry.label.value, entry.label.value + entry.label.length);
    }
    return out;
  }
  std::vector<std::string> Certificates() {
    return Labels([&](u32* c, ProfileObjectEntry* e) { return profile->NextCertificate(c, e); });
  }
  std::vector<std::string> PrivateKeys() {
    PinRef none{};
    return Labels([&](u32* c, ProfileObjectEntry* e) { return profile->NextPrivateKey(c, e, &none); });
  }
  std::vector<std::string> StoredData() {
    PinRef none{};
    return Labels([&](u32* c, ProfileObjectEntry* e) { return profile->NextStoredDataObject(c, e, &none); });
  }
  CK_RV AddCertificate(const std::string& label, const Bytes& id, const Bytes& value, u8 pinKind,
                       CardPath* path, u32 flags = 0) {
    PinRef pin = MakePin(pinKind, "1234");
    const Bytes text = Str(label);
    ByteString l{static_cast<u32>(text.size()), const_cast<u8*>(text.data())};
    ByteString i{static_cast<u32>(id.size()), const_cast<u8*>(id.data())};
    ByteString v{static_cast<u32>(value.size()), const_cast<u8*>(value.data())};
    return profile->WriteCertificate(0, &l, &i, &v, flags, &pin, path);
  }
  CK_RV AddData(const std::string& label, const Bytes& value, CardPath* path, u8 pinKind = kPinKindUser) {
    PinRef pin = MakePin(pinKind, "1234");
    const Bytes text = Str(label);
    const Bytes app = Str("App");
    ByteString l{static_cast<u32>(text.size()), const_cast<u8*>(text.data())};
    ByteString a{static_cast<u32>(app.size()), const_cast<u8*>(app.data())};
    ByteString o{0, nullptr};
    ByteString v{static_cast<u32>(value.size()), const_cast<u8*>(value.data())};
    return profile->CreateDataObject(kPkcs15DataTypeOpaque, &l, &a, &o, &v, kObjectModifiable, &pin, path);
  }
  // A small RSA key record (the values need not make a working key).
  static CardKeyRecord Rsa() {
    CardKeyRecord key{};
    key.keyType = kCardKeyRsa;
    key.form = 2;
    key.modulusBits = 512;
    auto fill = [](auto* part, u32 n, u8 v) {
      part->length = n;
      std::memset(part->value, v, n);
    };
    fill(&key.modulus, 64, 0xC1);
    fill(&key.privateExponent, 64, 0x31);
    key.publicExponent.length = 3;
    key.publicExponent.value[0] = 0x01;
    key.publicExponent.value[2] = 0x01;
    fill(&key.prime1, 32, 0xE3);
    fill(&key.prime2, 32, 0xE5);
    fill(&key.exponent1, 32, 0x17);
    fill(&key.exponent2, 32, 0x19);
    fill(&key.coefficient, 32, 0x1B);
    return key;
  }
  CK_RV AddKey(const std::string& label, const Bytes& id, u8 pinKind, u32 flags, CardPath* path,
               CardKeyRecord* out = nullptr) {
    CardKeyRecord key = Rsa();
    PinRef pin = MakePin(pinKind, "1234");
    const Bytes text = Str(label);
    ByteString l{static_cast<u32>(text.size()), const_cast<u8*>(text.data())};
    ByteString i{static_cast<u32>(id.size()), const_cast<u8*>(id.data())};
    const CK_RV rv = profile->CreatePrivateKey(&key, &i, &l, flags, &pin, path);
    if (out) *out = key;
    return rv;
  }
};

// ---- free space ----------------------------------------------------------

// The free-space rules as one table: what an allocation takes, what a
// release gives back, and the list the card holds afterwards.
TEST_F(WriteTest, FreeSpaceTable) {
  const Bytes other = AppFile(0x43, 0x01);
  struct Case {
    const char* name;
    std::vector<Free> before;
    std::function<void(Profile&, Area*, CK_RV*)> run;
    CK_RV result;
    Area area;  // the area handed out (allocations)
    std::vector<Area> after;
  };
  auto allocate = [](u32 size, u32 flags, u8 pinKind = kPinKindUser) {
    return [=](Profile& p, Area* area, CK_RV* rv) {
      PinRef pin = MakePin(pinKind, "1234");
      const DerValue owner = p.AuthObjectAt(pinKind == kPinKindUser ? 0 : 3).authId;
      CardPath path{};
      path.maxLength = size;
      *rv = p.AllocateArea(0, flags, owner, &pin, &path);
      *area = {Bytes(path.value, path.value + path.length), path.reference, path.maxLength};
    };
  };
  auto release = [](const Bytes& file, u32 index, u32 length) {
    return [=](Profile& p, Area*, CK_RV* rv) {
      PinRef pin = MakePin(kPinKindUser, "1234");
      const DerValue owner = p.AuthObjectAt(0).authId;
      CardPath path = MakePath(file);
      path.reference = index;
      path.maxLength = length;
      *rv = p.ReleaseArea(0, owner, path, &pin);
    };
  };
  const Case cases[] = {
      {"500 bytes from the front of a free file",
       {{kValueFile, 0, 2048}},
       allocate(500, 0),
       CKR_OK,
       {kValueFile, 0, 500},
       {{kValueFile, 500, 1548}}},
      {"exactly the rest takes the entry away",
       {{kValueFile, 500, 1548}},
       allocate(1548, 0),
       CKR_OK,
       {kValueFile, 500, 1548},
       {}},
      {"the front given back joins the rest",
       {{kValueFile, 500, 1548}},
       release(kValueFile, 0, 500),
       CKR_OK,
       {},
       {{kValueFile, 0, 2048}}},
      {"a gap between two entries closes",
       {{kValueFile, 0, 100}, {kValueFile, 300, 100}},
       release(kValueFile, 100, 200),
       CKR_OK,
       {},
       {{kValueFile, 0, 400}}},
      {"a gap between two entries closes, the later one listed first",
       {{kValueFile, 300, 100}, {kValueFile, 0, 100}},
       release(kValueFile, 100, 200),
       CKR_OK,
       {},
       {{kValueFile, 0, 400}}},
      {"touching entries are one before any use",
       {{kValueFile, 0, 100}, {kValueFile, 100, 50}},
       allocate(120, 0),
       CKR_OK,
       {kValueFile, 0, 120},
       {{kValueFile, 120, 30}}},
      {"a generated key takes the area its PIN may execute",
       {{kValueFile, 0, 1024, {0x01}, {{0x20, {0x01}}}}, {other, 0, 1024, {0x01}, {{0x80, {0x01}}}}},
       allocate(0, kObjectCardKey | kObjectPrivate),
       CKR_OK,
       {kValueFile, 0, 0},
       {{other, 0, 1024}}},
      {"a public value never takes an area only its PIN may read",
       {{kValueFile, 0, 1024, {0x01}, {{0x40, {0x01}}}}, {other, 0, 1024, {0x01}, {{0x80, {0x01}}}}},
       allocate(100, 0),
       CKR_OK,
       {kValueFile, 0, 100},
       {{kValueFile, 100, 924}, {other, 0, 1024}}},
      {"a private value never takes an area nothing protects",
       {{kValueFile, 0, 1024}},
       allocate(100, kObjectPrivate),
       CKR_OK,
       {AppFile(0x43, 0x11), 0, 100},
       {{kValueFile, 0, 1024}}},
      {"an area of another PIN is not taken",
       {{kValueFile, 0, 1024, {0x02}}},
       allocate(100, 0),
       CKR_OK,
       {AppFile(0x43, 0x11), 0, 100},
       {{kValueFile, 0, 1024}}},
      {"too small an area gives a new file",
       {{kValueFile, 0, 50}},
       allocate(100, 0),
       CKR_OK,
       {AppFile(0x43, 0x11), 0, 100},
       {{kValueFile, 0, 50}}},
      {"an area at the start of a file no object uses deletes the file",
       {},
       release(other, 0, 300),
       CKR_OK,
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card.files.clear();
    card.calls.clear();
    card.nextFreeId = 0x11;
    Load(EmptyImage());
    File(AppFile(0x50, 0x33)) = UnusedFile(c.before);
    File(kValueFile) = Bytes(2048, 0x5A);
    File(other) = Bytes(1024, 0x5A);
    // The new files are made below the application.
    ASSERT_EQ(Start(), CKR_OK);
    Area area{};
    CK_RV rv = CKR_OK;
    c.run(*profile, &area, &rv);
    EXPECT_EQ(rv, c.result);
    if (!c.area.path.empty()) {
      EXPECT_EQ(area, c.area);
    }
    EXPECT_EQ(Entries(Unused()), c.after);
  }
  // The released file was deleted, and only that one.
  EXPECT_EQ(card.Count("DeleteFile"), 1u);
  EXPECT_FALSE(card.files.count(PathKey(other)));
}

TEST_F(WriteTest, FreeSpaceTotalsByWhoMayRead) {
  Load(EmptyImage());
  const Bytes a = {0x01};
  File(AppFile(0x50, 0x33)) = UnusedFile({{kValueFile, 0, 100, a},              // the PIN's: private
                                         {AppFile(0x43, 0x01), 0, 20, {0x02}},  // another PIN's
                                         {AppFile(0x43, 0x02), 0, 30, {}, {{0x80, {}}}},
                                         {AppFile(0x43, 0x03), 0, 40, {}, {{0x80, a}}},
                                         {AppFile(0x43, 0x04), 0, 50, {}, {{0x40, a}}},
                                         {AppFile(0x43, 0x05), 0, 60, {}, {{0x40, a}, {0x80, {}}}},
                                         {AppFile(0x43, 0x06), 0, 70, {}, {{0x80, {0x02}}}}});
  ASSERT_EQ(Start(), CKR_OK);
  u32 privateBytes = 0;
  u32 publicBytes = 0;
  ASSERT_TRUE(profile->GetUnusedSpaceTotals(DerValue{a.data(), 1}, &privateBytes, &publicBytes));
  EXPECT_EQ(privateBytes, 140u);
  EXPECT_EQ(publicBytes, 80u);
}

TEST_F(WriteTest, UnusedSpaceEndsAtFfFfAndIsWrittenWithZeros) {
  Load(EmptyImage());
  File(AppFile(0x50, 0x33)) = UnusedFile({{kValueFile, 0, 2048}}, Cat({Bytes{0xFF, 0xFF}, UnusedEntry({kValueFile, 4000, 8})}));
  File(kValueFile) = Bytes(2048, 0x00);
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_EQ(Entries(Unused()).size(), 1u);
  CardPath path{};
  ASSERT_EQ(AddCertificate("C", {0x09}, Bytes(10, 0x30), kPinKindUser, &path), CKR_OK);
  const Bytes written = Unused();
  const Bytes entry = UnusedEntry({kValueFile, 10, 2038});
  ASSERT_GE(written.size(), entry.size() + 2);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + entry.size() + 2), Cat({entry, Bytes{0x00, 0x00}}));
}

TEST_F(WriteTest, ReleasingTheStartOfASharedFileKeepsTheFile) {
  // Two data objects share a file that EF(UnusedSpace) does not list.
  Image image = EmptyImage();
  image.dodf = Cat({DataObject(Data{"First", "App", kValueFile, {0x01}, {0x06, 0x40}, 100}),
                    Tlv(0x30, Cat({CommonValue(Common{"Second", {0x06, 0x40}, {0x01}}),
                                   Tlv(0x30, Tlv(0x0C, Str("App"))),
                                   Tlv(0xA1, Tlv(0x30, Cat({Tlv(0x04, kValueFile), Tlv(0x02, Int(100)),
                                                            Tlv(0x80, Int(50))})))}))});
  Load(image);
  File(AppFile(0x50, 0x33)) = UnusedFile({});
  File(kValueFile) = Bytes(150, 0x41);
  ASSERT_EQ(Start(), CKR_OK);
  ASSERT_EQ(StoredData().size(), 2u);
  CardPath first = MakePath(kValueFile);
  PinRef pin = MakePin(kPinKindUser, "1234");
  ASSERT_EQ(profile->DeleteDataObject(&first, &pin), CKR_OK);
  EXPECT_EQ(card.Count("DeleteFile"), 0u);
  EXPECT_TRUE(card.files.count(PathKey(kValueFile)));
  EXPECT_EQ(Entries(Unused()), (std::vector<Area>{{kValueFile, 0, 100}}));
  EXPECT_EQ(StoredData(), (std::vector<std::string>{"Second"}));
}

TEST_F(WriteTest, NewPathFallsBackToF0Identifiers) {
  Load(EmptyImage());
  ASSERT_EQ(Start(), CKR_OK);
  card.Script("FindFreeFileId", {CKR_FUNCTION_FAILED, CKR_FUNCTION_FAILED});
  File(AppFile(0xF0, 0x00)) = {};
  CardPath path{};
  ASSERT_EQ(profile->GetNewObjectPath(0, 0, 10, nullptr, &path), CKR_OK);
  EXPECT_EQ(Bytes(path.value, path.value + path.length), AppFile(0xF0, 0x01));
  EXPECT_GT(TraceLines::Count("ProfilePKCS15 - Unused path"), 0u);
  for (u32 low = 0; low <= 0xFE; ++low) File(AppFile(0xF0, static_cast<u8>(low))) = {};
  EXPECT_EQ(profile->GetNewObjectPath(0, 0, 10, nullptr, &path), CKR_FUNCTION_FAILED);
}

// ---- writing objects -----------------------------------------------------

TEST_F(WriteTest, CertificatesGoWhereTheirKeyAndPinSay) {
  Image image = EmptyImage();
  image.prkdf = KeyObject(Key{"Key 1", {0x01}, {0x01}, AppFile(0x4B, 0x01)});
  image.trustedCdf = Bytes(256, 0x00);
  image.usefulCdf = Bytes(256, 0x00);
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  CardPath path{};
  ASSERT_EQ(AddCertificate("Own", {0x01}, Bytes(40, 0x30), kPinKindUser, &path), CKR_OK);
  ASSERT_EQ(AddCertificate("CA", {0x07}, Bytes(40, 0x31), kPinKindOfficer, &path), CKR_OK);
  ASSERT_EQ(AddCertificate("Other", {0x08}, Bytes(40, 0x32), kPinKindUser, &path,
                           kObjectPrivate | kObjectModifiable),
            CKR_OK);
  // A new profile reads back what was written.
  ASSERT_EQ(Start(), CKR_OK);
  Certificates();
  EXPECT_EQ(profile->CertificateAt(0).kind, kPkcs15CertificateX509);
  EXPECT_EQ(Text(View(profile->CertificateAt(0).common.label)), "Own");
  EXPECT_EQ(Text(View(profile->TrustedCertificateAt(0).common.label)), "CA");
  const Pkcs15CertificateEntry& useful = profile->UsefulCertificateAt(0);
  EXPECT_EQ(Text(View(useful.common.label)), "Other");
  ASSERT_EQ(useful.common.flags.length, 1u);
  EXPECT_EQ(useful.common.flags.data[0], 0xC0);
  // Each value went into a file of its own, whole.
  EXPECT_EQ(File(AppFile(0x43, 0x11)), Bytes(40, 0x30));
  EXPECT_EQ(card.Count("CreateFile"), 3u);
  // The private certificate's file is readable with the PIN only.
  EXPECT_EQ(card.createAccess.back(), (Bytes{kPinKindUser, kPinKindUser}));
  EXPECT_EQ(card.createAccess.front(), (Bytes{0xFF, kPinKindUser}));
}

TEST_F(WriteTest, WithoutUsefulDirectoryACertificateGoesToTheCdf) {
  Load(EmptyImage());
  ASSERT_EQ(Start(), CKR_OK);
  CardPath path{};
  ASSERT_EQ(AddCertificate("Other", {0x08}, Bytes(40, 0x32), kPinKindUser, &path), CKR_OK);
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_EQ(Certificates(), (std::vector<std::string>{"Other"}));
}

TEST_F(WriteTest, KeysGoIntoTheDirectoryOfTheirPin) {
  // Two PrKDFs: the first holds PIN 1's keys, the second PIN 2's.
  Image image = EmptyImage();
  image.prkdf = Cat({KeyObject(Key{"Key A", {0x01}, {0x01}, AppFile(0x4B, 0x01)}), Bytes(512, 0)});
  image.extraOdf = OdfEntry(0, AppFile(0x44, 0x12));
  Load(image);
  File(AppFile(0x44, 0x12)) = Cat({KeyObject(Key{"Key B", {0x02}, {0x02}, AppFile(0x4B, 0x02)}), Bytes(512, 0)});
  ASSERT_EQ(Start(), CKR_OK);
  CardPath path{};
  ASSERT_EQ(AddKey("New B", {0x12}, kPinKindSecond, kObjectSign | kObjectPrivate, &path), CKR_OK);
  ASSERT_EQ(AddKey("New A", {0x11}, kPinKindUser, kObjectSign | kObjectPrivate, &path), CKR_OK);
  ASSERT_EQ(AddKey("Same id", {0x11}, kPinKindUser, kObjectSign, &path), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(AddKey("Extractable", {0x13}, kPinKindUser, kObjectExtractable, &path), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(Start(), CKR_OK);
  PrivateKeys();
  u32 inFirst = 0;
  u32 inSecond = 0;
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    const Pkcs15KeyEntry& key = profile->PrivateKeyAt(i);
    if (key.kind == 0) break;
    const std::string label = Text(View(key.common.label));
    if (label.rfind("New", 0) != 0) continue;
    (key.directory == 0 ? inFirst : inSecond) += 1;
    // The second PrKDF comes after the standard ODF entries.
    EXPECT_EQ(key.directory, label == "New A" ? 0u : 5u) << label;
    if (label == "New B") {
      // The signature PIN's sign-only key is a non-repudiation key with
      // user consent.
      EXPECT_TRUE(key.common.userConsent.present && key.common.userConsent.value == 1);
      ASSERT_EQ(key.key.usage.length, 2u);
      EXPECT_EQ(key.key.usage.data[0], 0x00);
      EXPECT_EQ(key.key.usage.data[1], 0x40);
    }
  }
  EXPECT_EQ(inFirst, 1u);
  EXPECT_EQ(inSecond, 1u);
  EXPECT_EQ(PrivateKeys().size(), 4u);
}

TEST_F(WriteTest, SignaturePinKeyGainsUserConsentInTheCallersFlags) {
  Load(EmptyImage());
  ASSERT_EQ(Start(), CKR_OK);
  CardPath path{};
  CardKeyRecord key{};
  // Not extractable, as PKCS#11 clients import keys: imported into a key of
  // the card (the record not marked for generation), never into a file.
  ASSERT_EQ(AddKey("Sig", {0x21}, kPinKindSecond, kObjectSign | kObjectPrivate | kObjectCardKey, &path, &key),
            CKR_OK);
  EXPECT_EQ(card.Count("GenerateKeyPair"), 1u);
  EXPECT_EQ(key.generate, 0);
  EXPECT_TRUE(key.objectFlags & kObjectAlwaysAuthenticate);
  EXPECT_TRUE(key.objectFlags & kObjectNonRepudiation);
  EXPECT_FALSE(key.objectFlags & kObjectSign);
}

// What an import hands the card carries the private key: the card is told,
// so that no trace shows it; a generated key's exchanges are ordinary.
TEST_F(WriteTest, AnImportIsASecretExchange) {
  Load(EmptyImage());
  ASSERT_EQ(Start(), CKR_OK);
  CardPath path{};
  card.calls.clear();
  ASSERT_EQ(AddKey("Imported", {0x31}, kPinKindUser, kObjectSign | kObjectPrivate, &path), CKR_OK);
  ASSERT_FALSE(card.calls.empty());
  for (const FakeCardCall& call : card.calls) EXPECT_TRUE(call.secret) << call.name;
  EXPECT_FALSE(card.InSecretExchange());
  card.calls.clear();
  CardKeyRecord key = Rsa();
  key.generate = 1;
  PinRef pin = MakePin(kPinKindUser, "1234");
  const Bytes id = {0x32};
  ByteString i{1, const_cast<u8*>(id.data())};
  ASSERT_EQ(profile->CreatePrivateKey(&key, &i, nullptr, kObjectSign | kObjectPrivate, &pin, &path), CKR_OK);
  ASSERT_FALSE(card.calls.empty());
  for (const FakeCardCall& call : card.calls) EXPECT_FALSE(call.secret) << call.name;
}

TEST_F(WriteTest, The129thKeyFindsNoEntry) {
  Load(EmptyImage());
  File(AppFile(0x44, 0x02)) = Bytes(kPkcs15DirectoryFileMax, 0x00);
  ASSERT_EQ(Start(), CKR_OK);
  card.keyFileSize = 8;
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    CardPath path{};
    CardKeyRecord key = Rsa();
    key.generate = 1;
    const Bytes id = {0x70, static_cast<u8>(i)};
    ByteString l{0, nullptr};
    ByteString identifier{2, const_cast<u8*>(id.data())};
    PinRef pin = MakePin(kPinKindUser, "1234");
    card.nextFreeId = static_cast<u8>(i);
    ASSERT_EQ(profile->CreatePrivateKey(&key, &identifier, &l, kObjectSign, &pin, &path), CKR_OK) << i;
  }
  TraceLines::Clear();
  CardPath path{};
  CardKeyRecord key = Rsa();
  key.generate = 1;
  const Bytes id = {0x71};
  ByteString l{0, nullptr};
  ByteString identifier{1, const_cast<u8*>(id.data())};
  PinRef pin = MakePin(kPinKindUser, "1234");
  EXPECT_EQ(profile->CreatePrivateKey(&key, &identifier, &l, kObjectSign, &pin, &path), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("PKCS15 - Internal limitation, can't handle more objects"), 1u);
}

TEST_F(WriteTest, GeneratedPairOnTheCard) {
  Load(EmptyImage());
  ASSERT_EQ(Start(), CKR_OK);
  CardKeyRecord key = Rsa();
  key.modulusBits = 2048;
  const Bytes id = {0x31};
  const Bytes privateLabel = Str("Gen key");
  const Bytes publicLabel = Str("Gen pub");
  ByteString i{1, const_cast<u8*>(id.data())};
  ByteString pl{static_cast<u32>(privateLabel.size()), const_cast<u8*>(privateLabel.data())};
  ByteString ul{static_cast<u32>(publicLabel.size()), const_cast<u8*>(publicLabel.data())};
  PinRef pin = MakePin(kPinKindUser, "1234");
  CardPath publicPath{};
  CardPath privatePath{};
  ASSERT_EQ(profile->GenerateKeyPair(&key, &i, &ul, &pl, kObjectEncrypt, kObjectSign | kObjectPrivate, &pin,
                                     &publicPath, &privatePath),
            CKR_OK);
  ASSERT_EQ(card.generatedBits, (std::vector<u32>{2048}));
  // The key file was made by the generation, not as a value file.
  EXPECT_EQ(card.Count("CreateFile"), 1u);
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_EQ(PrivateKeys(), (std::vector<std::string>{"Gen key"}));
  const Pkcs15KeyEntry& written = profile->PrivateKeyAt(0);
  EXPECT_EQ(written.modulusLength.value, 2048u);
  EXPECT_EQ(written.value.path.length.value, card.keyFileSize);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile->NextPublicKey(&cursor, &entry), CKR_OK);
  EXPECT_EQ(profile->PublicKeyAt(0).kind, kPkcs15KeyRsa);
  EXPECT_EQ(Text(View(profile->PublicKeyAt(0).common.label)), "Gen pub");
}

TEST_F(WriteTest, AGeneratedKeyLeavesAFileOfOtherValuesAlone) {
  Load(EmptyImage());
  File(AppFile(0x50, 0x33)) = UnusedFile({{kValueFile, 0, 2048}});
  File(kValueFile) = Bytes(2048, 0x00);
  ASSERT_EQ(Start(), CKR_OK);
  CardPath data{};
  ASSERT_EQ(AddData("Note", Str("kept"), &data), CKR_OK);
  CardKeyRecord key = Rsa();
  key.generate = 1;
  const Bytes id = {0x31};
  ByteString i{1, const_cast<u8*>(id.data())};
  ByteString l{0, nullptr};
  PinRef pin = MakePin(kPinKindUser, "1234");
  CardPath path{};
  ASSERT_EQ(profile->CreatePrivateKey(&key, &i, &l, kObjectSign | kObjectPrivate, &pin, &path), CKR_OK);
  EXPECT_NE(Bytes(path.value, path.value + path.length), kValueFile);
  EXPECT_EQ(Bytes(File(kValueFile).begin(), File(kValueFile).begin() + 4), Str("kept"));
  EXPECT_EQ(Entries(Unused()), (std::vector<Area>{{kValueFile, 4, 2044}}));
}

TEST_F(WriteTest, DataObjectsNeedAValueAndTheOpaqueType) {
  Load(EmptyImage());
  ASSERT_EQ(Start(), CKR_OK);
  CardPath path{};
  EXPECT_EQ(AddData("Empty", {}, &path), CKR_DEVICE_ERROR);
  PinRef pin = MakePin(kPinKindUser, "1234");
  ByteString v{1, const_cast<u8*>(kValueFile.data())};
  EXPECT_EQ(profile->CreateDataObject(0x80000002, &v, &v, &v, &v, 0, &pin, &path), CKR_FUNCTION_FAILED);
  ASSERT_EQ(AddData("Note", Str("hello"), &path), CKR_OK);
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_EQ(StoredData(), (std::vector<std::string>{"Note"}));
}

TEST_F(WriteTest, Iso7816DirectoriesArePaddedToTheFileSize) {
  Load(EmptyImage());
  ASSERT_EQ(Start(), CKR_OK);
  profile->SetProfileId(kProfileIdIso7816_15);
  CardPath path{};
  ASSERT_EQ(AddCertificate("Long label for one certificate", {0x01}, Bytes(40, 0x30), kPinKindUser, &path),
            CKR_OK);
  const Bytes& cdf = File(AppFile(0x44, 0x03));
  EXPECT_EQ(cdf.size(), 512u);
  // Version 0 of EF(TokenInfo): the fill byte is 00.
  EXPECT_EQ(cdf.back(), 0x00);
}

TEST_F(WriteTest, DirectObjectsInTheOdfAreReadOnly) {
  Image image = EmptyImage();
  image.cdf.clear();
  image.extraOdf = Tlv(0xA4, Tlv(0xA0, CertificateObject(Certificate{"Inline", {0x05}, AppFile(0x43, 0x05)})));
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_EQ(Certificates(), (std::vector<std::string>{"Inline"}));
  CardPath path{};
  EXPECT_EQ(AddCertificate("New", {0x06}, Bytes(10, 0x30), kPinKindUser, &path), CKR_FUNCTION_FAILED);
  EXPECT_GT(TraceLines::Count("PKCS15 - We only support writing with indirect DF values"), 0u);
  // The value's file was given back.
  EXPECT_EQ(card.Count("DeleteFile"), 1u);
}

// ---- changing and deleting -------------------------------------------------

TEST_F(WriteTest, DeletingWhatIsNotThereSucceeds) {
  Load(EmptyImage());
  ASSERT_EQ(Start(), CKR_OK);
  CardPath path = MakePath(AppFile(0x43, 0x77));
  PinRef pin = MakePin(kPinKindUser, "1234");
  EXPECT_EQ(profile->DeleteCertificate(&path, &pin), CKR_OK);
  EXPECT_EQ(TraceLines::Count("PKCS15 - Certificate not found, so assume success"), 1u);
}

TEST_F(WriteTest, AFailedDirectoryRewriteKeepsTheKeyAndItsValue) {
  Image image = EmptyImage();
  image.prkdf = Cat({KeyObject(Key{"Key 1", {0x01}, {0x01}, AppFile(0x4B, 0x01)}), Bytes(64, 0)});
  Load(image);
  File(AppFile(0x4B, 0x01)) = Bytes(512, 0x11);
  ASSERT_EQ(Start(), CKR_OK);
  ASSERT_EQ(PrivateKeys().size(), 1u);
  card.Script("WriteFile", {CKR_DEVICE_ERROR, CKR_DEVICE_ERROR});
  CardPath path = MakePath(AppFile(0x4B, 0x01));
  PinRef pin = MakePin(kPinKindUser, "1234");
  EXPECT_EQ(profile->DeletePrivateKey(&path, &pin), CKR_DEVICE_ERROR);
  EXPECT_EQ(PrivateKeys(), (std::vector<std::string>{"Key 1"}));
  EXPECT_EQ(card.Count("DeleteFile"), 0u);
  // Once the directory can be written the key goes, then its file.
  EXPECT_EQ(profile->DeletePrivateKey(&path, &pin), CKR_OK);
  EXPECT_TRUE(PrivateKeys().empty());
  const auto names = card.Names();
  const auto write = std::find(names.rbegin(), names.rend(), "WriteFile");
  const auto erase = std::find(names.rbegin(), names.rend(), "DeleteFile");
  ASSERT_NE(erase, names.rend());
  EXPECT_LT(erase - names.rbegin(), write - names.rbegin()) << "the file went before the directory";
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_TRUE(PrivateKeys().empty());
}

TEST_F(WriteTest, LabelsIdsAndValues) {
  Image image = EmptyImage();
  // A key and its public key share the key file.
  image.prkdf = Cat({KeyObject(Key{"Key", {0x01}, {0x01}, AppFile(0x4B, 0x01)}), Bytes(64, 0)});
  image.pukdf = Cat({Tlv(0x30, Cat({CommonValue(Common{"Pub", {}, {0x01}}),
                                    Tlv(0x30, Cat({Tlv(0x04, Bytes{0x01}), Tlv(0x03, Bytes{0x06, 0x40})})),
                                    Tlv(0xA1, Tlv(0x30, Cat({PathValue(AppFile(0x4B, 0x01)),
                                                             Tlv(0x02, Bytes{0x08, 0x00})})))})),
                     Bytes(64, 0)});
  Load(image);
  File(AppFile(0x50, 0x33)) = UnusedFile({{kValueFile, 0, 2048}});
  File(kValueFile) = Bytes(2048, 0x00);
  // Room for a rewritten EF(TokenInfo).
  File(AppFile(0x50, 0x32)).resize(256, 0x00);
  ASSERT_EQ(Start(), CKR_OK);
  PinRef pin = MakePin(kPinKindUser, "1234");

  CardPath keyPath = MakePath(AppFile(0x4B, 0x01));
  const Bytes name = Str("Renamed");
  ByteString label{static_cast<u32>(name.size()), const_cast<u8*>(name.data())};
  ASSERT_EQ(profile->UpdateLabel(&keyPath, 3, &label, &pin), CKR_OK);
  const Bytes id = {0x01};
  ByteString sameId{1, const_cast<u8*>(id.data())};
  const size_t writes = card.Count("WriteFile");
  EXPECT_EQ(profile->UpdateId(&keyPath, 3, &sameId, &pin), CKR_OK);
  EXPECT_EQ(card.Count("WriteFile"), writes) << "an unchanged iD is not written";
  const Bytes newId = {0x42};
  ByteString otherId{1, const_cast<u8*>(newId.data())};
  ASSERT_EQ(profile->UpdateId(&keyPath, 3, &otherId, &pin), CKR_OK);

  // A value grows: it moves to a new area and the DODF names it first.
  CardPath data{};
  ASSERT_EQ(AddData("Note", Bytes(100, 0x61), &data), CKR_OK);
  EXPECT_EQ(Bytes(data.value, data.value + data.length), kValueFile);
  CardPath next{};
  ASSERT_EQ(AddData("Other", Bytes(50, 0x63), &next), CKR_OK);
  EXPECT_EQ(next.reference, 100u);
  const Bytes longer(300, 0x62);
  ByteString value{static_cast<u32>(longer.size()), const_cast<u8*>(longer.data())};
  CardPath certificate = MakePath(kValueFile);
  EXPECT_EQ(profile->UpdateValue(&certificate, 1, &value, &pin), CKR_ATTRIBUTE_READ_ONLY);
  CardPath missing = MakePath(AppFile(0x43, 0x55));
  const size_t before = card.Count("WriteFile");
  EXPECT_EQ(profile->UpdateValue(&missing, 0, &value, &pin), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(card.Count("WriteFile"), before) << "nothing is written for an object not found";
  card.calls.clear();
  ASSERT_EQ(profile->UpdateValue(&data, 0, &value, &pin), CKR_OK);
  EXPECT_EQ(data.reference, 150u);
  EXPECT_EQ(Bytes(File(kValueFile).begin() + 150, File(kValueFile).begin() + 450), longer);
  EXPECT_EQ(Bytes(File(kValueFile).begin() + 100, File(kValueFile).begin() + 150), Bytes(50, 0x63));
  // The old area is free again, wiped with the fill byte.
  EXPECT_EQ(Entries(Unused()), (std::vector<Area>{{kValueFile, 450, 1598}, {kValueFile, 0, 100}}));
  EXPECT_EQ(Bytes(File(kValueFile).begin(), File(kValueFile).begin() + 100), Bytes(100, 0x00));
  size_t directoryAt = 0;
  size_t valueAt = 0;
  for (size_t i = 0; i < card.calls.size(); ++i) {
    if (card.calls[i].name != "WriteFile") continue;
    if (card.calls[i].path == AppFile(0x44, 0x04)) directoryAt = i;
    if (card.calls[i].path == kValueFile) valueAt = i;
  }
  EXPECT_LT(directoryAt, valueAt) << "the DODF names the new area before the value lands there";

  // The token label through its pseudo path.
  CardPath tokenLabel{};
  profile->MakeTag3(&tokenLabel, kTagPinLabel);
  const Bytes text = Str("New token");
  ByteString labelValue{static_cast<u32>(text.size()), const_cast<u8*>(text.data())};
  ASSERT_EQ(profile->UpdateValue(&tokenLabel, 0, &labelValue, &pin), CKR_OK);

  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_EQ(std::string(profile->GetLabelText()), "New token");
  EXPECT_EQ(PrivateKeys(), (std::vector<std::string>{"Renamed"}));
  EXPECT_EQ(Text(View(profile->PrivateKeyAt(0).key.iD)), std::string("\x42"));
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  profile->NextPublicKey(&cursor, &entry);
  EXPECT_EQ(Text(View(profile->PublicKeyAt(0).common.label)), "Renamed");
  EXPECT_EQ(StoredData(), (std::vector<std::string>{"Note", "Other"}));
  const Pkcs15DataObjectEntry* note = nullptr;
  for (u32 i = 0; i < kPkcs15TableEntries && !note; ++i) {
    if (Text(View(profile->DataObjectAt(i).common.label)) == "Note") note = &profile->DataObjectAt(i);
  }
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->value.path.index.value, 150u);
  EXPECT_EQ(note->value.path.length.value, 300u);
}

// ---- token reset ----------------------------------------------------------

TEST_F(WriteTest, ResetWipesThePinsAreasAndDirectories) {
  Image image = EmptyImage();
  image.dodf = Cat({DataObject(Data{"One", "App", kValueFile, {0x01}, {0x06, 0x40}, 100}), Bytes(64, 0)});
  Load(image);
  const Bytes pin2File = AppFile(0x43, 0x02);
  File(AppFile(0x50, 0x33)) = UnusedFile({{kValueFile, 100, 1948, {0x01}},
                                         {pin2File, 0, 64, {0x02}},
                                         {kValueFile, 0, 10, {0x01}},
                                         {AppFile(0x43, 0x03), 0, 20, {0x09}}});
  File(kValueFile) = Bytes(2048, 0x77);
  File(pin2File) = Bytes(64, 0x77);
  File(AppFile(0x43, 0x03)) = Bytes(20, 0x77);
  ASSERT_EQ(Start(), CKR_OK);
  ASSERT_EQ(StoredData(), (std::vector<std::string>{"One"}));
  PinRef pin = MakePin(kPinKindUser, "1234");
  ASSERT_EQ(profile->ResetToken(&pin), CKR_OK);
  EXPECT_EQ(File(kValueFile), Bytes(2048, 0x00));
  EXPECT_EQ(File(pin2File), Bytes(64, 0x77)) << "another PIN's area stays";
  // An entry of an unknown id counts as PIN 1's; the repeated file goes.
  EXPECT_EQ(Entries(Unused()), (std::vector<Area>{{kValueFile, 0, 2048},
                                                  {pin2File, 0, 64},
                                                  {AppFile(0x43, 0x03), 0, 20}}));
  EXPECT_EQ(File(AppFile(0x43, 0x03)), Bytes(20, 0x00));
  EXPECT_EQ(Unused().size(), 256u) << "EF(UnusedSpace) keeps its size";
  const Bytes& dodf = File(AppFile(0x44, 0x04));
  EXPECT_EQ(dodf, Bytes(dodf.size(), 0x00));
  // The PINs stay.
  EXPECT_EQ(File(AppFile(0x44, 0x01)), StandardAodf());
  EXPECT_TRUE(StoredData().empty());
  EXPECT_GT(profile->GetPinCount(), 0u);
}

TEST_F(WriteTest, ResetWithoutUnusedSpaceDeletesEveryKeyFileFirst) {
  Image image = EmptyImage();
  image.prkdf = Cat({KeyObject(Key{"K1", {0x01}, {0x01}, AppFile(0x4B, 0x01)}),
                     KeyObject(Key{"K2", {0x02}, {0x01}, AppFile(0x4B, 0x02)}),
                     KeyObject(Key{"K3", {0x03}, {0x01}, AppFile(0x4B, 0x03)}), Bytes(64, 0)});
  Load(image);
  for (u8 low : {0x01, 0x02, 0x03}) File(AppFile(0x4B, low)) = Bytes(64, 0x11);
  ASSERT_EQ(Start(), CKR_OK);
  PinRef pin = MakePin(kPinKindUser, "1234");
  ASSERT_EQ(profile->ResetToken(&pin), CKR_OK);
  EXPECT_EQ(card.Count("DeleteFile"), 3u);
  for (u8 low : {0x01, 0x02, 0x03}) EXPECT_FALSE(card.files.count(PathKey(AppFile(0x4B, low))));
  const Bytes& prkdf = File(AppFile(0x44, 0x02));
  EXPECT_EQ(prkdf, Bytes(prkdf.size(), 0x00));
  EXPECT_TRUE(PrivateKeys().empty());
  // During the reset a missing object was a failure; afterwards it is not.
  CardPath path = MakePath(AppFile(0x4B, 0x01));
  EXPECT_EQ(profile->DeletePrivateKey(&path, &pin), CKR_OK);
}

}  // namespace
}  // namespace p15

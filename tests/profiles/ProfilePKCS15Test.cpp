// The PKCS#15 profile's card structure, loading and serial number, against
// PKCS#15 images on the fake card.
#include "ProfilePKCS15TestSupport.h"
#include "profiles/ProfileFactory.h"

namespace p15 {
namespace {

using LoadTest = Pkcs15Test;

TEST_F(LoadTest, DirRecordNamesTheOdf) {
  struct Case {
    const char* name;
    Bytes ddo;
    Bytes odfPath;
  };
  const Bytes oid = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0F, 0x04, 0x05};
  const Case cases[] = {
      {"file id", Cat({oid, PathValue({0x44, 0x00})}), AppFile(0x44, 0x00)},
      {"full path", Cat({oid, PathValue({0x3F, 0x00, 0x46, 0x00})}), {0x3F, 0x00, 0x46, 0x00}},
      {"no ddo", {}, AppFile(0x50, 0x31)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCard fresh(&reader);
    const Bytes record = DirRecord(kApp, c.ddo);
    CProfile* made =
        CreatePkcs15Profile(true, &fresh, &cache, record.data(), static_cast<u32>(record.size()));
    ASSERT_NE(made, nullptr);
    std::unique_ptr<CProfile> owned(made);
    EXPECT_EQ(owned->Initialize(), 6u);  // no ODF on the card
    bool read = false;
    for (const FakeCardCall& call : fresh.calls)
      read = read || (call.name == "ReadFile" && call.path == c.odfPath);
    EXPECT_TRUE(read) << testbytes::ToHex(c.odfPath);
    EXPECT_TRUE(TraceLines::Count("PKCS15 - Failed to read EF(ODF)") > 0u);
    EXPECT_EQ(fresh.Last("SelectApplication"), nullptr);
    // A reload reads the same ODF again.
    fresh.calls.clear();
    owned->Reload();
    EXPECT_EQ(fresh.Last("ReadFile") ? fresh.Last("ReadFile")->path : Bytes{}, c.odfPath);
  }
}

TEST_F(LoadTest, TwoPrivateKeyFilesFillOneTable) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = Cat({KeyObject(Key{"Key 1", {0x01}, {0x01}, AppFile(0x4B, 0x01)}),
                     KeyObject(Key{"Key 2", {0x02}, {0x01}, AppFile(0x4B, 0x02)})});
  Load(image);
  const Bytes second = KeyObject(Key{"Key 3", {0x03}, {0x02}, AppFile(0x4B, 0x03)});
  card.files[PathKey(AppFile(0x44, 0x0A))] = second;
  image.extraOdf = OdfEntry(0, AppFile(0x44, 0x0A));
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  // Keys are read on first use, the AODF at start.
  EXPECT_FALSE(profile->GetLoadedKinds() & Pkcs15KindBit(kPkcs15PrivateKeys));
  EXPECT_TRUE(profile->GetLoadedKinds() & Pkcs15KindBit(kPkcs15AuthObjects));

  std::vector<std::string> labels;
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  PinRef none{};
  while (profile->NextPrivateKey(&cursor, &entry, &none) == CKR_OK) labels.push_back(Text(entry.label));
  EXPECT_EQ(labels, (std::vector<std::string>{"Key 1", "Key 2", "Key 3"}));
  EXPECT_EQ(profile->PrivateKeyAt(0).directory, 0u);
  EXPECT_EQ(profile->PrivateKeyAt(1).directory, 0u);
  EXPECT_EQ(profile->PrivateKeyAt(2).directory, profile->GetOdf().count - 1);
  EXPECT_EQ(profile->PrivateKeyAt(3).directory, kPkcs15NoDirectory);
}

// A card's ODF file is longer than its entries: the fill bytes behind them
// end the file, as in the directory files.
TEST_F(LoadTest, FillBytesAfterTheOdfEntriesEndIt) {
  for (const Bytes& fill : {Bytes(12, 0x00), Bytes(5, 0xFF)}) {
    Image image;
    image.aodf = StandardAodf();
    image.prkdf = KeyObject(Key{"Key 1", {0x01}, {0x01}, AppFile(0x4B, 0x01)});
    image.extraOdf = fill;
    Load(image);
    ASSERT_EQ(Start(), CKR_OK);
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    PinRef none{};
    ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, &none), CKR_OK);
    EXPECT_EQ(Text(entry.label), "Key 1");
  }
}

TEST_F(LoadTest, ObjectsBeyondTheTableAreNotDecoded) {
  Image image;
  image.aodf = StandardAodf();
  for (u8 i = 0; i < 130; ++i)
    image.prkdf = Cat({image.prkdf, KeyObject(Key{"K", {i}, {0x01}, AppFile(0x4B, i)})});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  u32 cursor = 0;
  u32 count = 0;
  ProfileObjectEntry entry{};
  while (profile->NextPrivateKey(&cursor, &entry, nullptr) == CKR_OK) ++count;
  EXPECT_EQ(count, 128u);
  EXPECT_EQ(TraceLines::Count("PKCS15 - Failed to decode private key info"), 2u);
}

TEST_F(LoadTest, MalformedObjectIsSkippedAndFillBytesEndTheFile) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = Cat({KeyObject(Key{"Good 1", {0x01}, {0x01}, AppFile(0x4B, 0x01)}), Tlv(0x30, {0x05, 0x00}),
                     KeyObject(Key{"Good 2", {0x02}, {0x01}, AppFile(0x4B, 0x02)}), Bytes(40, 0x00)});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  std::vector<std::string> labels;
  while (profile->NextPrivateKey(&cursor, &entry, nullptr) == CKR_OK) labels.push_back(Text(entry.label));
  EXPECT_EQ(labels, (std::vector<std::string>{"Good 1", "Good 2"}));
  EXPECT_EQ(TraceLines::Count("PKCS15 - Failed to decode private key info"), 1u);
}

TEST_F(LoadTest, UnreadableDirectoryIsReadAgainNextTime) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = KeyObject(Key{"Key", {0x01}, {0x01}, AppFile(0x4B, 0x01)});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const Bytes prkdf = card.files[PathKey(AppFile(0x44, 0x02))];
  card.files.erase(PathKey(AppFile(0x44, 0x02)));
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  EXPECT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_DEVICE_ERROR);
  EXPECT_TRUE(TraceLines::Count("PKCS15 - Failed to read xDF") > 0u);
  EXPECT_FALSE(profile->GetLoadedKinds() & Pkcs15KindBit(kPkcs15PrivateKeys));
  card.files[PathKey(AppFile(0x44, 0x02))] = prkdf;
  cursor = 0;
  EXPECT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  EXPECT_EQ(Text(entry.label), "Key");
}

TEST_F(LoadTest, StartingAgainForgetsTheOldTables) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = KeyObject(Key{"Old", {0x01}, {0x01}, AppFile(0x4B, 0x01)});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  card.files[PathKey(AppFile(0x44, 0x02))] = KeyObject(Key{"New", {0x01}, {0x01}, AppFile(0x4B, 0x01)});
  cache.values.clear();
  ASSERT_EQ(profile->Initialize(), CKR_OK);
  cursor = 0;
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  EXPECT_EQ(Text(entry.label), "New");
  EXPECT_EQ(profile->GetPinCount(), 2u);
}

TEST_F(LoadTest, CardWithoutUserPinIsRefused) {
  Image image;
  image.aodf = Cat({PinObject(SoPin("SO PIN", 0x03)), PinObject(Puk("PUK", 0x11))});
  Load(image);
  EXPECT_EQ(Start(), CKR_DEVICE_ERROR);
  EXPECT_TRUE(TraceLines::Count("PKCS15 - No pin objects defined, EF(AODF) corrupt or missing") > 0u);
}

TEST_F(LoadTest, HostileFilesGetCleanErrors) {
  struct Case {
    const char* name;
    Bytes odf;
    Bytes aodf;
    CK_RV expected;
  };
  const Bytes aodfEntry = OdfEntry(8, AppFile(0x44, 0x01));
  const Bytes aodf = StandardAodf();
  const Case cases[] = {
      {"odf not der", Bytes{0xA8, 0x85, 0xFF}, StandardAodf(), CKR_DEVICE_ERROR},
      {"aodf garbage", aodfEntry, Bytes{0x30, 0x82, 0xFF, 0xFF, 0x01}, CKR_DEVICE_ERROR},
      {"aodf truncated", aodfEntry, Bytes(aodf.begin(), aodf.begin() + 20), CKR_DEVICE_ERROR},
      {"aodf missing", aodfEntry, {}, 6},
      {"empty odf", {}, StandardAodf(), CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card.files.clear();
    cache.values.clear();
    card.files[PathKey(AppFile(0x50, 0x31))] = c.odf;
    card.files[PathKey(AppFile(0x50, 0x32))] = TokenInfoFile(TokenInfo(Bytes{0x12, 0x34}));
    if (!c.aodf.empty()) card.files[PathKey(AppFile(0x44, 0x01))] = c.aodf;
    EXPECT_EQ(Start(), c.expected);
  }
}

TEST_F(LoadTest, SerialNumberFromTokenInfo) {
  struct Case {
    const char* name;
    Bytes serial;
    std::string cardSerial;
    u32 room;
    std::string expected;
  };
  const Case cases[] = {
      {"hex", {0xAB, 0x12}, "", 16, "AB12"},
      {"hex, last characters", {0xAB, 0x12}, "", 3, "B12"},
      {"counted bcd", {0x04, 0x12, 0x34}, "", 16, "1234"},
      {"card serial", {}, "77665544", 16, "77665544"},
      {"fifteen zeros", {}, "000000000000000", 16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    image.aodf = StandardAodf();
    image.tokenInfo.serial = c.serial;
    Load(image);
    card.serial = c.cardSerial;
    ASSERT_EQ(Start(), CKR_OK);
    char text[32] = {};
    u32 length = c.room;
    ASSERT_EQ(profile->GetSerialNumber(text, &length), CKR_OK);
    EXPECT_EQ(std::string(text, length), c.expected);
  }
}

TEST_F(LoadTest, TokenInfoSetsVersionManufacturerAndLabel) {
  Image image;
  image.aodf = StandardAodf();
  image.tokenInfo = TokenInfo(Bytes{0x01, 0x02}, "My Card", "Maker");
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  u8 major = 0;
  u8 minor = 9;
  profile->GetVersion(&major, &minor);
  EXPECT_EQ(major, 1);  // version 0 + 1
  EXPECT_EQ(minor, 0);
  char field[8];
  ASSERT_EQ(profile->GetManufacturer(field, sizeof field), CKR_OK);
  EXPECT_EQ(std::string(field, sizeof field), "Maker   ");
  EXPECT_STREQ(profile->GetLabelText(), "My Card");
  EXPECT_EQ(profile->GetFillByte(), 0x00);
}

TEST_F(LoadTest, DiscoveryCreatesTheProfileForThePkcs15Application) {
  ProfileLoadSettings(nullptr);
  Image image;
  image.aodf = StandardAodf();
  Load(image);
  card.files[PathKey(Bytes{0x3F, 0x00, 0x2F, 0x00})] = DirRecord(kApp);
  ProfileDetection detection;
  std::unique_ptr<CProfile> found(ProfileFind(&card, &cache, 0, &detection));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetProfileId(), kProfileIdPkcs15);
  ASSERT_NE(dynamic_cast<CProfilePKCS15*>(found.get()), nullptr);
  EXPECT_EQ(found->Initialize(), CKR_OK);
  EXPECT_EQ(found->GetPinCount(), 2u);
}

}  // namespace
}  // namespace p15

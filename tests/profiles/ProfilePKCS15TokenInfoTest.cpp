// The PKCS#15 profile's token information (label and serial writes, the
// personalisation step of initialisation scripts) and the update marks
// handed to the card-data cache.
#include <ctime>

#include "ProfilePKCS15TestSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileFactory.h"

namespace p15 {
namespace {

class TokenInfoTest : public Pkcs15Test {
 protected:
  void SetUp() override {
    Pkcs15Test::SetUp();
    ProfileGetSettings().createUpdateCounter = true;
    ProfileGetSettings().useLastUpdate = true;
  }
  Pkcs15TokenInfo WrittenTokenInfo() {
    written = card.files[PathKey(AppFile(0x50, 0x32))];
    Pkcs15TokenInfo info{};
    EXPECT_EQ(DerPkcs15DecodeTokenInfo(&info, written.data(), static_cast<u32>(written.size())), kDerOk);
    return info;
  }
  static Bytes Of(const DerValue& value) { return Bytes(value.data, value.data + value.length); }
  static Bytes Counter(u32 objectTime, u32 pinTime) {
    return Bytes{0x02,
                 0x04,
                 static_cast<u8>(objectTime >> 24),
                 static_cast<u8>(objectTime >> 16),
                 static_cast<u8>(objectTime >> 8),
                 static_cast<u8>(objectTime),
                 0x02,
                 0x04,
                 static_cast<u8>(pinTime >> 24),
                 static_cast<u8>(pinTime >> 16),
                 static_cast<u8>(pinTime >> 8),
                 static_cast<u8>(pinTime)};
  }
  // A card whose DODF holds the update-counter object in file 5002.
  void LoadWithCounter(const Bytes& value, int length = -1) {
    Image image;
    image.aodf = StandardAodf();
    image.dodf = DataObject(Data{"UpdateCount", "Vemox", AppFile(0x50, 0x02), {}, {0x06, 0x40}, length});
    Load(image);
    card.files[PathKey(AppFile(0x50, 0x02))] = value;
  }

  Bytes written;
};

TEST_F(TokenInfoTest, SerialNumberEncodings) {
  struct Case {
    const char* text;
    Bytes serial;
    const char* message;
  };
  const Case cases[] = {
      {"123", {0x03, 0x12, 0x3F}, nullptr},
      {"12AB", {0x12, 0xAB}, "PKCS15 - New card serial number contain non-digits"},
      {"12-A", {'1', '2', '-', 'A'}, "PKCS15 - New card serial number contain non-hexdecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Image image;
    image.aodf = StandardAodf();
    Load(image);
    ASSERT_EQ(Start(), CKR_OK);
    TraceLines::Clear();
    PinRef so = MakePin(0x80, "12345678");
    ASSERT_EQ(profile->SetSerialNumber(reinterpret_cast<const u8*>(c.text),
                                       static_cast<u32>(std::strlen(c.text)), &so),
              CKR_OK);
    const Pkcs15TokenInfo info = WrittenTokenInfo();
    EXPECT_EQ(Of(info.serialNumber), c.serial);
    EXPECT_EQ(Text(View(info.label)), "Test Token");
    // Two fill bytes follow the TokenInfo.
    EXPECT_EQ(written.back(), 0x00);
    EXPECT_EQ(card.Last("WriteFile")->pinKind, 0x80);
    char text[16] = {};
    u32 length = sizeof text;
    ASSERT_EQ(profile->GetSerialNumber(text, &length), CKR_OK);
    EXPECT_EQ(std::string(text, length), c.text);
    if (c.message) {
      EXPECT_GT(TraceLines::Count(c.message), 0u);
    }
    EXPECT_NE(std::find(cache.log.begin(), cache.log.end(), "Invalidate"), cache.log.end());
  }
}

TEST_F(TokenInfoTest, LabelWriteKeepsTheSerialNumber) {
  Image image;
  image.aodf = StandardAodf();
  image.tokenInfo.serial = {0x04, 0x12, 0x34};
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  CK_TOKEN_INFO token{};
  std::memset(token.label, ' ', sizeof token.label);
  std::memcpy(token.label, "New Label", 9);
  PinRef so = MakePin(0x80, "12345678");
  ASSERT_EQ(profile->SetTokenInfo(&token, &so), CKR_OK);
  const Pkcs15TokenInfo info = WrittenTokenInfo();
  EXPECT_EQ(Text(View(info.label)), "New Label");
  EXPECT_EQ(Of(info.serialNumber), (Bytes{0x04, 0x12, 0x34}));
  EXPECT_STREQ(profile->GetLabelText(), "New Label");

  // A card that refuses the write keeps the old label.
  card.Script("WriteFile", {0x101});
  std::memcpy(token.label, "Other", 5);
  EXPECT_EQ(profile->SetTokenInfo(&token, &so), 0x101u);
  EXPECT_STREQ(profile->GetLabelText(), "New Label");
  EXPECT_GT(TraceLines::Count("PKCS15 - Failed to set token info"), 0u);
}

TEST_F(TokenInfoTest, PersonalisationTouchesOnlyTheTokenInfo) {
  Image image;
  image.aodf = StandardAodf();
  image.tokenInfo.serial = {0x12, 0x34};
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const Bytes original = TokenInfoFile(TokenInfo(Bytes{0x99}, "Script"));
  Bytes content = original;
  content.resize(64, 0xFF);
  ByteString buffer{static_cast<u32>(original.size()), content.data()};
  CardPath odf = MakePath(AppFile(0x50, 0x31));
  ASSERT_EQ(profile->SpecialPkcs15Handling(nullptr, &odf, kScriptTypeFile, 64, &buffer), CKR_OK);
  EXPECT_EQ(buffer.length, original.size());
  EXPECT_EQ(Bytes(content.begin(), content.begin() + original.size()), original);

  CardPath tokenInfo = MakePath(AppFile(0x50, 0x32));
  buffer.length = static_cast<u32>(original.size());
  ASSERT_EQ(profile->SpecialPkcs15Handling(nullptr, &tokenInfo, kScriptTypeFile, 64, &buffer), CKR_OK);
  Pkcs15TokenInfo info{};
  ASSERT_EQ(DerPkcs15DecodeTokenInfo(&info, content.data(), buffer.length), kDerOk);
  EXPECT_EQ(Text(View(info.label)), "Script");
}

TEST_F(TokenInfoTest, PinChangeKeepsTheObjectTime) {
  LoadWithCounter(Counter(0x5F000000, 1));
  ASSERT_EQ(Start(), CKR_OK);
  PinRef pin = MakePin(0x01, "1234");
  const u32 before = static_cast<u32>(std::time(nullptr));
  profile->UpdateCounter(&pin, false);
  const Bytes value = card.files[PathKey(AppFile(0x50, 0x02))];
  ASSERT_EQ(value.size(), 12u);
  EXPECT_EQ(Bytes(value.begin(), value.begin() + 6), (Bytes{0x02, 0x04, 0x5F, 0x00, 0x00, 0x00}));
  const u32 pinTime = u32{value[8]} << 24 | u32{value[9]} << 16 | u32{value[10]} << 8 | value[11];
  EXPECT_GE(pinTime, before);
  EXPECT_LE(pinTime, before + 5);
  EXPECT_GT(TraceLines::Count("PKCS15 - Card update object modified"), 0u);
  EXPECT_EQ(profile->ReadUpdateCounter(1), 0x5F000000u);
  EXPECT_EQ(profile->ReadUpdateCounter(0), pinTime);
}

TEST_F(TokenInfoTest, ChangeFromOutsideGivesTheCacheANewMark) {
  LoadWithCounter(Counter(0x60000000, 0x60000000));
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_NE(std::find(cache.log.begin(), cache.log.end(), "SetUpdateCounter " + std::to_string(0x60000000u)),
            cache.log.end());
  card.files[PathKey(AppFile(0x50, 0x02))] = Counter(0x60000100, 0x60000000);
  cache.counterChanged = true;
  EXPECT_TRUE(profile->IsUpdateCounterChanged(false));
  EXPECT_EQ(cache.log.back(), "SetUpdateCounter " + std::to_string(0x60000100u));
  EXPECT_EQ(profile->counterCache_, kPkcs15CounterUnread);
}

TEST_F(TokenInfoTest, LastUpdateFileIsTheMark) {
  Image image;
  image.aodf = StandardAodf();
  image.dodf = DataObject(Data{"Other", "App", AppFile(0x50, 0x05)});
  image.tokenInfo.lastUpdatePath = AppFile(0x50, 0x10);
  Load(image);
  card.files[PathKey(AppFile(0x50, 0x10))] = Cat({Tlv(0x18, Str("20261201093000Z")), Bytes(15, 0)});
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_GT(TraceLines::Count("PKCS15 - Last update '20261201093000Z'"), 0u);
  const u32 december = 1796117400;  // 2026-12-01 09:30:00 UTC
  EXPECT_EQ(profile->ReadUpdateCounter(1), december);

  PinRef pin = MakePin(0x01, "1234");
  profile->UpdateCounter(&pin, true);
  EXPECT_GT(TraceLines::Count("PKCS15 - Not using card update object"), 0u);
  const Bytes file = card.files[PathKey(AppFile(0x50, 0x10))];
  ASSERT_EQ(file.size(), 32u);
  EXPECT_EQ(file[0], 0x18);
  EXPECT_EQ(file[1], 15);
  EXPECT_NE(Bytes(file.begin(), file.begin() + 17), Cat({Tlv(0x18, Str("20261201093000Z"))}));
  EXPECT_GT(profile->GetLastUpdateTime(), december);

  // A lastUpdate file that went away is forgotten.
  card.files.erase(PathKey(AppFile(0x50, 0x10)));
  EXPECT_FALSE(profile->ReadLastUpdate());
  EXPECT_EQ(profile->lastUpdatePath_.length, 0u);
}

TEST_F(TokenInfoTest, BadCounterObjectIsDroppedAndMadeAgain) {
  LoadWithCounter(Bytes(10, 0x02));
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_GT(TraceLines::Count("PKCS15 - Bad update counter"), 0u);
  EXPECT_GT(TraceLines::Count("PKCS15 - Data object 'UpdateCount' will be removed at next update"), 0u);
  EXPECT_EQ(profile->DataObjectAt(0).kind, kPkcs15DataRemoved);
  PinRef pin = MakePin(0x01, "1234");
  profile->UpdateCounter(&pin, true);
  // The object is no longer found, so a new one is asked for.
  EXPECT_EQ(TraceLines::Count("PKCS15 - Card update object modified"), 0u);
  EXPECT_GT(TraceLines::Count("PKCS15 - Failed to create card update object") +
                TraceLines::Count("PKCS15 - Card update object created"),
            0u);
}

TEST_F(TokenInfoTest, CounterOfAnotherSizeIsRemoved) {
  LoadWithCounter(Counter(1, 2), 10);
  ASSERT_EQ(Start(), CKR_OK);
  PinRef pin = MakePin(0x01, "1234");
  profile->UpdateCounter(&pin, true);
  EXPECT_GT(TraceLines::Count("PKCS15 - Remove bad update counter (10 bytes)"), 0u);
}

TEST_F(TokenInfoTest, OnlyTheFirstProfileKeepsMarks) {
  LoadWithCounter(Counter(0x60000000, 0x60000000));
  ASSERT_EQ(Start(1), CKR_OK);
  EXPECT_FALSE(profile->IsUpdateCounterChanged(false));
  EXPECT_GT(TraceLines::Count("PKCS15 - Only update counter for first profile (1)"), 0u);
  PinRef pin = MakePin(0x01, "1234");
  EXPECT_EQ(profile->UpdateCounter(&pin, true), 0u);
  EXPECT_EQ(profile->ReadUpdateCounter(1), 0u);
}

}  // namespace
}  // namespace p15

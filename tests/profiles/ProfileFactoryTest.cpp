// Profile discovery: fixed profiles by card type, the EF(DIR) scan in
// "ProfileOrder" order, AID probing, the limits and the pre-identification
// commands, and the profile named by "DefaultProfile".
#include "core/Config.h"
#include "profiles/Profile.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfileScriptTestSupport.h"

namespace {

const char* kPkcs15Aid = "A000000063504B43532D3135";
const char* kGemSafe1Aid = "A0000000180A0000016342 00";
const char* kGemSafe2Aid = "A0000000180F000001630001 04";

// Application templates: tag 61, the AID (4F) and a two-letter label (50).
const Bytes kPkcs15First = Hex("61 12 4F 0C A000000063504B43532D3135 50 02 41 31");
const Bytes kPkcs15Second = Hex("61 12 4F 0C A000000063504B43532D3135 50 02 42 32");
const Bytes kBuypass = Hex("61 0E 4F 08 A000000088102201 50 02 42 50");
const Bytes kGemSafe1 = Hex("61 10 4F 0C A0000000180A000001634200 50 00");

Bytes DirRecord(const CProfile* profile) {
  const CBuffer& record = profile->GetDirRecord();
  return Bytes(record.GetData(), record.GetData() + record.GetLength());
}

// A profile of a test family, telling what its row was given.
class MarkedProfile : public CProfile {
 public:
  MarkedProfile(CCard* card, CCardCache* cache, u32 variant) : CProfile(card, cache), variant(variant) {}
  u32 variant;
};

CProfile* CreateMarked(CCard* card, CCardCache* cache) { return new MarkedProfile(card, cache, 0); }
CProfile* Decline(CCard*, CCardCache*) { return nullptr; }
bool AcceptsNone(CCard*) { return false; }

class ProfileFactoryTest : public ProfileTestRoot {
 protected:
  void SetUp() override {
    ProfileTestRoot::SetUp();
    Settings("");
    card_.SetAtr(Hex("3B02145F").data(), 4);
  }
  void TearDown() override {
    profile_factory_internal::SetTypeTable(nullptr);
    profile_factory_internal::SetKindTable(nullptr);
    Settings("");
    ProfileTestRoot::TearDown();
  }

  void Settings(const std::string& text) {
    CConfig config;
    ASSERT_TRUE(config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true));
    ProfileLoadSettings(&config);
  }
  void EfDir(const std::vector<Bytes>& records) {
    Bytes all;
    for (const Bytes& record : records) all.insert(all.end(), record.begin(), record.end());
    card_.files["3F002F00"] = all;
  }
  std::unique_ptr<CProfile> Find(u32 index) {
    return std::unique_ptr<CProfile>(ProfileFind(&card_, nullptr, index, &detection_));
  }

  CountingReader reader_;
  RecordingCard card_{&reader_};
  ProfileDetection detection_;
};

TEST_F(ProfileFactoryTest, FixedTypesGetTheirProfileAtIndexZeroOnly) {
  EfDir({kPkcs15First, kPkcs15Second});
  card_.aids.insert(kPkcs15Aid);
  for (CardType type : {6, 7, 14, 15, 16, 17, 0x0106, 4, 12, 11, 0x503, 23, 254}) {
    SCOPED_TRACE(type);
    card_.SetType(type);
    card_.calls.clear();
    std::unique_ptr<CProfile> first = Find(0);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(DirRecord(first.get()).empty());
    EXPECT_EQ(Find(1), nullptr);
    EXPECT_TRUE(card_.calls.empty()) << card_.calls.front();
  }
  // A MIFARE card gets its profile only once its card number is read; this
  // card answers no storage-card command.
  card_.SetType(21);
  EXPECT_EQ(Find(0), nullptr);
}

TEST_F(ProfileFactoryTest, TypesWithoutFixedProfileAreDiscovered) {
  EfDir({kPkcs15First});
  // IDPrime MD is a subtype: its family without the subtype is no such card.
  for (CardType type : {CardType{0x003}, CardType{0x603}, kCardTypeUnknown, CardType{0}, CardType{2}}) {
    SCOPED_TRACE(type);
    card_.SetType(type);
    CProfile* fixed = nullptr;
    EXPECT_FALSE(ProfileCreateByType(&card_, nullptr, 0, &fixed));
    std::unique_ptr<CProfile> found = Find(0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(DirRecord(found.get()), kPkcs15First);
  }
}

TEST_F(ProfileFactoryTest, TypeTableRowsDecideAlone) {
  const ProfileTypeEntry table[] = {
      {0x42, nullptr, &CreateMarked},
      {0x43, nullptr, &Decline},
      {0x44, &AcceptsNone, &CreateMarked},
      {0, nullptr, nullptr},
  };
  profile_factory_internal::SetTypeTable(table);
  EfDir({kPkcs15First});

  card_.SetType(0x42);
  std::unique_ptr<CProfile> own = Find(0);
  EXPECT_NE(dynamic_cast<MarkedProfile*>(own.get()), nullptr);
  EXPECT_EQ(Find(1), nullptr);

  // A declining family leaves the card without profile: no discovery.
  card_.SetType(0x43);
  card_.calls.clear();
  CProfile* made = nullptr;
  EXPECT_TRUE(ProfileCreateByType(&card_, nullptr, 0, &made));
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(Find(0), nullptr);
  EXPECT_TRUE(card_.calls.empty());

  // A row that does not accept the card lets discovery run.
  card_.SetType(0x44);
  std::unique_ptr<CProfile> found = Find(0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(DirRecord(found.get()), kPkcs15First);

  // The PIV type is not in this table.
  card_.SetType(6);
  EXPECT_FALSE(ProfileCreateByType(&card_, nullptr, 0, &made));
}

TEST_F(ProfileFactoryTest, TwoTemplatesGiveTwoProfilesEachWithItsRecord) {
  EfDir({kPkcs15First, kPkcs15Second});
  std::unique_ptr<CProfile> first = Find(0);
  std::unique_ptr<CProfile> second = Find(1);
  std::unique_ptr<CProfile> third = Find(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_EQ(DirRecord(first.get()), kPkcs15First);
  EXPECT_EQ(DirRecord(second.get()), kPkcs15Second);
  // EF(DIR) is read once per detection, and the later indexes never probe.
  EXPECT_EQ(card_.Calls("read").size(), 1u);
  EXPECT_TRUE(card_.Calls("select-aid").empty());
  EXPECT_EQ(TraceLines::Count("Profile - EF(DIR) element 20 bytes (1)"), 2u);
  const std::string id = std::to_string(first->GetProfileId());
  EXPECT_EQ(TraceLines::Count("Profile - Found " + id + " (0)"), 1u);
  EXPECT_EQ(TraceLines::Count("Profile - Found " + id + " (1)"), 1u);
}

TEST_F(ProfileFactoryTest, ProfileOrderDecidesWhichApplicationComesFirst) {
  Settings("[SmartCard]\nProfileOrder=Buypass,PKCS#15\n");
  EfDir({kPkcs15First, kBuypass});
  std::unique_ptr<CProfile> first = Find(0);
  std::unique_ptr<CProfile> second = Find(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(DirRecord(first.get()), kBuypass);
  EXPECT_EQ(DirRecord(second.get()), kPkcs15First);
  EXPECT_EQ(TraceLines::Count("Profile - EF(DIR) element 16 bytes (4)"), 1u);
}

TEST_F(ProfileFactoryTest, ProfileOrderEntries) {
  EfDir({kPkcs15First, kBuypass});
  struct Case {
    const char* order;
    Bytes first;  // empty: nothing found
  };
  const Case cases[] = {
      {"Foo,Buypass", kBuypass},
      {"Buypass-Extended,PKCS#15", kPkcs15First},  // 12 characters and more name no kind
      {"buypass,PKCS#15", kPkcs15First},           // names are compared exactly
      {"PKCS#15,,Buypass", kPkcs15First},
      {",Buypass", {}},  // an empty entry ends the list
      {"Foo", {}},
      {"", kPkcs15First},  // empty: the built-in order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    Settings(std::string("[SmartCard]\nProfileOrder=") + c.order + "\n");
    std::unique_ptr<CProfile> found = Find(0);
    if (c.first.empty()) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(DirRecord(found.get()), c.first);
    }
  }
  // A kind named twice serves its application once.
  Settings("[SmartCard]\nProfileOrder=PKCS#15,PKCS#15\n");
  EXPECT_NE(Find(0), nullptr);
  EXPECT_EQ(Find(1), nullptr);
}

TEST_F(ProfileFactoryTest, AidProbingAtIndexZeroOnly) {
  card_.aids.insert(kPkcs15Aid);
  std::unique_ptr<CProfile> first = Find(0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(DirRecord(first.get()).empty());
  EXPECT_EQ(card_.Calls("select-aid"), std::vector<std::string>{std::string("select-aid ") + kPkcs15Aid});
  card_.calls.clear();
  EXPECT_EQ(Find(1), nullptr);
  EXPECT_TRUE(card_.Calls("select-aid").empty());
}

TEST_F(ProfileFactoryTest, ProbingTriesTheKindsInOrderAndGemSafeByVersion) {
  std::vector<u32> variants;
  static std::vector<u32>* seen = nullptr;
  seen = &variants;
  const u8 gemSafe1[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0A, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
  const u8 gemSafe2[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00, 0x00, 0x01, 0x63, 0x00, 0x01, 0x04};
  const u8 buypass[] = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x22, 0x01};
  auto create = [](CCard* card, CCardCache* cache, const u8*, u32, u32 variant) -> CProfile* {
    seen->push_back(variant);
    return new MarkedProfile(card, cache, variant);
  };
  const ProfileKindEntry kinds[] = {
      {"GemSAFE", 3, {{gemSafe1, sizeof gemSafe1}, {gemSafe2, sizeof gemSafe2}}, create},
      {"Buypass", 4, {{buypass, sizeof buypass}, {nullptr, 0}}, create},
      {nullptr, 0, {{nullptr, 0}, {nullptr, 0}}, nullptr},
  };
  profile_factory_internal::SetKindTable(kinds);
  Settings("[SmartCard]\nProfileOrder=Buypass,GemSAFE\n");
  card_.aids.insert(ToHexUpper(Hex(kGemSafe2Aid)));
  std::unique_ptr<CProfile> found = Find(0);
  auto* marked = dynamic_cast<MarkedProfile*>(found.get());
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->variant, 2u);
  EXPECT_EQ(
      card_.Calls("select-aid"),
      (std::vector<std::string>{"select-aid A000000088102201", "select-aid " + ToHexUpper(Hex(kGemSafe1Aid)),
                                "select-aid " + ToHexUpper(Hex(kGemSafe2Aid))}));

  // In EF(DIR) only the first version is looked for.
  card_.aids.clear();
  EfDir({kGemSafe1});
  variants.clear();
  found = Find(0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(variants, std::vector<u32>{1});
  EXPECT_EQ(DirRecord(found.get()), Bytes{});  // the test row keeps no record
}

TEST_F(ProfileFactoryTest, MaxProfilesLimitsDiscovery) {
  Settings("[SmartCard]\nMaxProfiles=1\n");
  EfDir({kPkcs15First, kPkcs15Second});
  EXPECT_NE(Find(0), nullptr);
  EXPECT_EQ(Find(1), nullptr);
  Settings("[SmartCard]\nMaxProfiles=0\n");
  card_.aids.insert(kPkcs15Aid);
  card_.calls.clear();
  EXPECT_EQ(Find(0), nullptr);
  EXPECT_TRUE(card_.calls.empty());
  // Fixed profiles do not count against it.
  card_.SetType(6);
  EXPECT_NE(Find(0), nullptr);
}

TEST_F(ProfileFactoryTest, EfDirReadingAndMalformedContent) {
  card_.aids.insert(kPkcs15Aid);
  struct Case {
    std::string settings;
    Bytes efDir;
    Bytes first;  // the record of index 0, empty: found by probing
    size_t reads;
  };
  const Case cases[] = {
      {"", testbytes::Cat(kPkcs15First, Hex("0000FFFF")), kPkcs15First, 1},
      {"IgnoreEFDIR=1\n", kPkcs15First, {}, 0},
      {"", testbytes::Cat(Hex("61FF"), kPkcs15First), {}, 1},  // a record beyond the content
      {"", Hex("61 05 4F 03 A00000"), {}, 1},                  // too short for the AID
      {"", testbytes::Cat(Hex("8300"), kPkcs15First), kPkcs15First, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testbytes::ToHex(c.efDir));
    Settings("[SmartCard]\n" + c.settings);
    card_.files["3F002F00"] = c.efDir;
    card_.calls.clear();
    std::unique_ptr<CProfile> found = Find(0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(DirRecord(found.get()), c.first);
    EXPECT_EQ(card_.Calls("read").size(), c.reads);
  }
  // An unreadable EF(DIR) leaves nothing for the next card's detection.
  card_.files.clear();
  card_.aids.clear();
  EXPECT_EQ(Find(0), nullptr);
  EXPECT_EQ(detection_.efDir.GetLength(), 0u);
}

TEST_F(ProfileFactoryTest, PreIdentificationCommands) {
  Settings(
      "[SmartCard PreIdentify]\n"
      "a=* reconnect 5\n"
      "b=3B0214-F 00A4040C02 64\n"
      "c=3B0000 00B00000 16\n"
      "d=* 00B0000000\n"
      "e=* 00CA0000 8;* reconnect\n"
      "f=nonsense\n"
      "g=* 00XX 8\n");
  EXPECT_EQ(Find(0), nullptr);
  ASSERT_GE(reader_.calls.size(), 2u);
  EXPECT_EQ(reader_.calls[0], "disconnect");
  EXPECT_EQ(reader_.calls[1], "connect");
  std::vector<std::string> apdus;
  for (const std::string& call : reader_.calls) {
    if (call.rfind("apdu", 0) == 0) apdus.push_back(call);
  }
  EXPECT_EQ(apdus, std::vector<std::string>{"apdu 00A4040C02 room 64"});
  EXPECT_EQ(TraceLines::Count("Profile - Bad pre-identification command '* 00XX 8'"), 1u);
  // Index 1 runs none of them.
  reader_.calls.clear();
  EXPECT_EQ(Find(1), nullptr);
  EXPECT_TRUE(reader_.calls.empty());
}

TEST_F(ProfileFactoryTest, SettingsAreReadAndPutBack) {
  Settings(
      "[SmartCard]\nPinType=2\nMaxProfiles=2\nDefaultProfile=GemSAFE v1\nProfileOrder=Buypass\n"
      "CreateUpdateCounter=false\nValidateUpdateCounter=3\nObjectSortMode=1\nAutoUpdateKeyId=no\n"
      "LabelFromEFDIR=yes\nIgnoreEFDIR=true\nUseLastUpdate=0\n"
      "[SmartCard PreIdentify]\na=* reconnect\nb=* 00A40000 2\n");
  const ProfileSettings& s = ProfileGetSettings();
  EXPECT_EQ(s.pinType, 2u);
  EXPECT_EQ(s.maxProfiles, 2u);
  EXPECT_STREQ(s.defaultProfile, "GemSAFE v1");
  EXPECT_STREQ(s.profileOrder, "Buypass");
  EXPECT_FALSE(s.createUpdateCounter);
  EXPECT_EQ(s.validateUpdateCounter, 3u);
  EXPECT_EQ(s.objectSortMode, 1u);
  EXPECT_FALSE(s.autoUpdateKeyId);
  EXPECT_TRUE(s.labelFromEfDir);
  EXPECT_TRUE(s.ignoreEfDir);
  EXPECT_FALSE(s.useLastUpdate);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.preIdentify.GetData()), s.preIdentify.GetLength()),
            "* reconnect;* 00A40000 2");
  Settings("[SmartCard]\nDefaultProfile=A name far longer than thirty-one characters\n");
  EXPECT_EQ(s.maxProfiles, 3u);
  EXPECT_TRUE(s.useLastUpdate);
  EXPECT_EQ(std::strlen(s.defaultProfile), 31u);
  EXPECT_STREQ(s.profileOrder, "");
  EXPECT_EQ(s.preIdentify.GetLength(), 0u);
}

TEST_F(ProfileFactoryTest, DefaultProfileByName) {
  auto create = [](CCard* card, CCardCache* cache, const u8*, u32, u32 variant) -> CProfile* {
    // The version-2 factory declines this card.
    return variant == 2 ? nullptr : new MarkedProfile(card, cache, variant);
  };
  const ProfileKindEntry kinds[] = {
      {"PKCS#15", 1, {{nullptr, 0}, {nullptr, 0}}, create},
      {"GemSAFE", 3, {{nullptr, 0}, {nullptr, 0}}, create},
      {"Buypass", 4, {{nullptr, 0}, {nullptr, 0}}, create},
      {nullptr, 0, {{nullptr, 0}, {nullptr, 0}}, nullptr},
  };
  profile_factory_internal::SetKindTable(kinds);
  struct Case {
    const char* name;
    int variant;  // -1: the plain base
  };
  const Case cases[] = {
      {"PKCS#15", 0},  {"GemSAFE v1", 1}, {"GemSAFE v2", -1}, {"GemSAFE", 0}, {"Buypass", -1},
      {"gemsafe", -1}, {"", -1},          {"ISO7816-15", -1},  // no such row in this table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(std::string("[SmartCard]\nDefaultProfile=") + c.name + "\n");
    std::unique_ptr<CProfile> profile(ProfileCreateByName(&card_, nullptr));
    ASSERT_NE(profile, nullptr);
    auto* marked = dynamic_cast<MarkedProfile*>(profile.get());
    if (c.variant < 0) {
      EXPECT_EQ(marked, nullptr);
      const CProfile& plain = *profile;
      EXPECT_EQ(typeid(plain), typeid(CProfile));
    } else {
      ASSERT_NE(marked, nullptr);
      EXPECT_EQ(marked->variant, static_cast<u32>(c.variant));
    }
  }
}

}  // namespace

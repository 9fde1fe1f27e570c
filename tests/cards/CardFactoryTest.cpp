// ATR patterns, the families' ATR tables and the card factory: the allow
// and deny lists, the configured assignments of section "ATR", the walk
// over the card-type table and the "LastUnknown"/"LastUsed" records.
#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardMifare.h"
#include "cards/CardTestSupport.h"
#include "core/ConfigTestRoot.h"

namespace {

// Two test families with tables of their own, so that the table walk and
// the table helpers are seen at work.
const AtrRecord kFirstTable[] = {
    {"3B8F8001804F0CA000000306----------------", "First", "First Card", 1, 23, 0x1},
    {"3BFE1300008131FE45------", "First", "First Other", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};
const AtrRecord kSecondTable[] = {
    {"3B8F8001804F0CA000000306030001000000006A", "Second", "Second Card", 2, 0, 0},
    {"3B02145F", nullptr, "Second Short", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

class FamilyCard : public CCard {
 public:
  FamilyCard(CReader* reader, const AtrRecord* table, CardType type, const u8* atr, u32 length) : CCard(reader) {
    cardType_ = type;
    ApplyAtrRecord(table, atr, length, 0);
  }
  CK_RV SetAtr(const u8* atr, u32 length) override { return failInit ? CKR_FUNCTION_FAILED : CCard::SetAtr(atr, length); }
  static inline bool failInit = false;
};

template <const AtrRecord* Table, u32 Id>
struct Family {
  static CK_RV List(char* text, u32* length, bool names) { return AtrRecordListText(Table, text, length, names); }
  static CCard* Create(CReader* reader, const u8* atr, u32 length) {
    return new FamilyCard(reader, Table, static_cast<CardType>(Id), atr, length);
  }
  static CCard* ByName(const char* name, CReader* reader, const u8* atr, u32 length) {
    if (!CardMatchName(name, Id == 8 ? "BeID" : "ActivCard", nullptr)) return nullptr;
    return Create(reader, atr, length);
  }
};
using First = Family<kFirstTable, 8>;
using Second = Family<kSecondTable, 12>;

const CardTypeEntry kTestTable[] = {
    {0, nullptr, nullptr, nullptr, true},
    {8, &First::List, &First::Create, &First::ByName, true},
    {12, &Second::List, &Second::Create, &Second::ByName, true},
    {kCardTypeMifare, nullptr, nullptr, &CCardMifare::CreateByName, false},
    {kCardTypeEnd, nullptr, nullptr, nullptr, false},
};

class CardFactoryTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    card_factory_internal::SetTable(kTestTable);
    FamilyCard::failInit = false;
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(saved_);
    card_factory_internal::SetTable(nullptr);
    ConfigTestRoot::TearDown();
  }
  void Config(const std::string& text) { Write(MainPath(), text); }
  std::string UserValue(const std::string& key) {
    CConfig* user = GetWritableConfig(false);
    std::string value = ValueOf(user, "ATR", key.c_str());
    ReleaseConfig(user);
    return value;
  }
  std::unique_ptr<CCard> Make(const std::string& atrHex) {
    reader_.atrBytes = Hex(atrHex);
    return std::unique_ptr<CCard>(CreateCard(&reader_));
  }

  ScriptReader reader_;
  TraceOutputCallback saved_ = nullptr;
};

TEST(AtrPattern, ComparesHexDigitsAndPassesWildcards) {
  struct Case {
    const char* pattern;
    const char* text;
    u32 n;
    bool match;
  } cases[] = {
      {"3B8F", "3B8F", 4, true},  {"3B-F", "3B8F", 4, true}, {"3B8F", "3B8E", 4, false},
      {"3b8f", "3B8F", 4, false}, {"3B8F", "3B-F", 4, true}, {"3B", "3B8F", 4, false},
      {"3B8F", "3B", 4, false},   {"", "", 0, false},        {"3B  ", "3B8F", 4, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AtrPatternCompare(c.pattern, c.text, c.n), c.match) << c.pattern << " " << c.text;
  }
  EXPECT_TRUE(MatchAtrPattern("3B02145F;3B8A--011122", "3B8A80011122"));
  EXPECT_FALSE(MatchAtrPattern("3B8A--0111;3B8A", "3B8A80011122"));
  EXPECT_FALSE(MatchAtrPattern("3B8A;", "3B8A"));  // entries of 4 characters never match
  EXPECT_TRUE(MatchAtrPattern("3B8A-", "3B8A0"));
}

TEST(AtrPattern, TableHelpersFollowTheTwoCallRule) {
  u32 length = 0;
  ASSERT_EQ(AtrRecordListText(kSecondTable, nullptr, &length, false), CKR_OK);
  EXPECT_EQ(length, std::strlen("3B8F8001804F0CA000000306030001000000006A;3B02145F;") + 1);
  std::vector<char> text(length);
  u32 shortLength = length - 1;
  EXPECT_EQ(AtrRecordListText(kSecondTable, text.data(), &shortLength, false), CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(AtrRecordListText(kSecondTable, text.data(), &length, false), CKR_OK);
  EXPECT_STREQ(text.data(), "3B8F8001804F0CA000000306030001000000006A;3B02145F;");
  length = 0;
  AtrRecordListText(kSecondTable, nullptr, &length, true);
  text.resize(length);
  ASSERT_EQ(AtrRecordListText(kSecondTable, text.data(), &length, true), CKR_OK);
  EXPECT_STREQ(text.data(), "Second Card,3B8F8001804F0CA000000306030001000000006A;Second Short,3B02145F;");

  const Bytes atr = Hex("3B02145F");
  u32 index = 99;
  ASSERT_TRUE(FindAtrRecord(kSecondTable, atr.data(), 4, &index, 0));
  EXPECT_EQ(index, 1u);
  const Bytes other = Hex("3B02145E");
  EXPECT_FALSE(FindAtrRecord(kSecondTable, other.data(), 4, &index, 0));
}

// Every row of every table is found by its own pattern (wildcards filled
// in) and gives its vendor, model, version and flags.
TEST(AtrPattern, EveryRowOfTheTablesRecognisesItsCard) {
  for (const AtrRecord* table : {kFirstTable, kSecondTable}) {
    for (u32 i = 0; table[i].pattern; ++i) {
      std::string hex = table[i].pattern;
      for (char& c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) c = '0';
      const Bytes atr = Hex(hex);
      u32 index = 99;
      ASSERT_TRUE(FindAtrRecord(table, atr.data(), static_cast<u32>(atr.size()), &index, 0)) << hex;
      // An earlier row with a wider pattern would shadow this one.
      EXPECT_LE(index, i) << hex;
    }
  }
}

TEST_F(CardFactoryTest, WalksTheTableInOrder) {
  // Matches a row of both families: the earlier row wins.
  auto card = Make("3B8F8001804F0CA000000306030001000000006A");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->GetFamily(), 8);
  char model[16];
  card->GetModel(model, sizeof model);
  EXPECT_EQ(std::string(model, sizeof model), "First Card      ");
  EXPECT_EQ(card->GetAtrFlags(), 1u);
  EXPECT_EQ(UserValue("LastUsed"), "3B8F8001804F0CA000000306030001000000006A,First Card v1.2.3");
  EXPECT_EQ(TraceLines::Count("Card - Last 'First Card v1.2.3'"), 1u) << TraceLines::Dump();

  auto second = Make("3B02145F");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetFamily(), 12);
  char vendor[10];
  second->GetVendor(vendor, sizeof vendor);
  EXPECT_EQ(std::string(vendor, sizeof vendor), "<Unknown> ");
  EXPECT_EQ(UserValue("LastUsed"), "3B02145F,Second Short");
}

TEST_F(CardFactoryTest, AFamilyThatFailsToInitialiseIsPassedOver) {
  FamilyCard::failInit = true;
  auto card = Make("3B02145F");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->GetCardType(), kCardTypeUnknown);
  EXPECT_EQ(TraceLines::Count("Card - Initialize failed"), 1u);
}

TEST_F(CardFactoryTest, UnknownCardsAreRecorded) {
  auto card = Make("3B 01 02");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->GetCardType(), kCardTypeUnknown);
  EXPECT_EQ(UserValue("LastUnknown"), "3B0102");
  char hex[16];
  ASSERT_EQ(card->GetAtrHex(hex, sizeof hex), CKR_OK);
  EXPECT_STREQ(hex, "3B0102");
  // No ATR: no card.
  reader_.atrBytes.clear();
  EXPECT_EQ(CreateCard(&reader_), nullptr);
}

TEST_F(CardFactoryTest, AllowAndDenyLists) {
  Config("[SmartCard]\nAtrAllow=3B02145F\nAtrDeny=\n");
  EXPECT_EQ(Make("3B8F8001804F0CA000000306030001000000006A"), nullptr);
  EXPECT_EQ(TraceLines::Count("Card - ATR 3B8F8001804F0CA000000306030001000000006A not allowed"), 1u);
  EXPECT_NE(Make("3B02145F"), nullptr);
  Config("[SmartCard]\nAtrDeny=3B0214--;3B8F\n");
  EXPECT_EQ(Make("3B02145F"), nullptr);
  EXPECT_NE(Make("3B8F8001804F0CA000000306030001000000006A"), nullptr);
  EXPECT_TRUE(IsAtrAllowed("3B02145F", nullptr, "Other Section"));
}

TEST_F(CardFactoryTest, ConfiguredAssignmentsComeFirst) {
  Config(
      "[ATR]\n"
      "1=3B0102,NoSuchFamily\n"
      "2=3B01,ActivCard\n"            // shorter than the ATR: never matches
      "3=3B0102,  ActivCard v2.1\n"
      "4=3B0103    ,Unsupported\n"    // trailing blanks cover the ATR
      "5=3B0104,MIFARE\n"
      "6=no comma here\n");
  auto card = Make("3B0102");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->GetFamily(), 12);
  u8 major = 0;
  u8 minor = 0;
  card->GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 1);
  char vendor[9];
  card->GetVendor(vendor, sizeof vendor);
  EXPECT_EQ(std::string(vendor, sizeof vendor), "<Unknown>");
  EXPECT_EQ(UserValue("LastUsed"), "3B0102,<Unknown> v2.0.1");

  auto unsupported = Make("3B0103");
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->GetCardType(), kCardTypeUnsupported);
  auto mifare = Make("3B0104");
  ASSERT_TRUE(mifare);
  EXPECT_EQ(mifare->GetCardType(), kCardTypeMifare);

  // The user's configuration is asked after the shared one.
  Write(UserPath(), "[ATR]\n1=3B0105,BeID v1.2.3\n");
  auto user = Make("3B0105");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->GetFamily(), 8);
  user->GetVersion(&major, &minor);
  EXPECT_EQ(minor, 23);
}

TEST_F(CardFactoryTest, SupportedListHonoursAllowAndDeny) {
  Config("[SmartCard]\nAtrDeny=3B02145F\n");
  char* list = GetSupportedAtrList();
  ASSERT_NE(list, nullptr);
  const std::string text = list;
  std::free(list);
  EXPECT_NE(text.find("First Card,3B8F8001804F0CA000000306----------------;"), std::string::npos) << text;
  EXPECT_EQ(text.find("3B02145F"), std::string::npos) << text;
}

TEST(CardNames, MatchIgnoresCaseAndNeedsTheSecondWord) {
  EXPECT_TRUE(CardMatchName("setcos v4.4", "SetCOS", nullptr));
  EXPECT_TRUE(CardMatchName("SetCOS v4.4", "SetCOS", "V4.4"));
  EXPECT_FALSE(CardMatchName("SetCOS", "SetCOS", "v4.4"));
  EXPECT_FALSE(CardMatchName("SetCO", "SetCOS", nullptr));
  EXPECT_FALSE(CardMatchName("SetCOSv4.4", "SetCOS", "v4.4"));
}

TEST(CardNames, VersionTextsByModel) {
  struct Case {
    const char* model;
    u16 version;
    const char* text;
  } cases[] = {
      {"IDPrime MD", 0x0417, "IDPrime MD v4.2.3"},
      {"CardOS", 0x0501, "CardOS v5.01"},
      {"GemXpresso", 0x020A, "GemXpresso v2.10"},
      {"VSC", 0x0117, "VSC v1.3"},
      {"Virtual Card", 0x0101, "Virtual Card v1.1"},
  };
  for (const Case& c : cases) {
    char text[32] = {};
    std::strcpy(text, c.model);
    ASSERT_TRUE(FormatVersionText(text, sizeof text, " v", c.version));
    EXPECT_STREQ(text, c.text);
  }
  char tight[12] = "IDPrime";
  EXPECT_FALSE(FormatVersionText(tight, sizeof tight, " v", 0x0101));
  EXPECT_STREQ(tight, "IDPrime");
}

}  // namespace

// The smart-card database of the registry stand-in as the system reads its
// own registrations back: ATR matching with masks, the cards registered
// under the configured prefix with their provider and token name, the
// provider counts, and the card GUID texts both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "platform/Registry.h"
#include "system/Registry.h"
#include "tokens/CardDatabase.h"
#include "tokens/SmartCardGuid.h"

namespace {

using Bytes = std::vector<u8>;

const std::string kCards = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";

void Card(const std::string& name, const Bytes& atr, const Bytes& mask, const char* csp = nullptr,
          const char* ksp = nullptr) {
  const std::string key = kCards + name;
  ASSERT_EQ(
      RegistrySetBinary(kWinHkeyLocalMachine, key.c_str(), "ATR", atr.data(), static_cast<u32>(atr.size())),
      0);
  ASSERT_EQ(RegistrySetBinary(kWinHkeyLocalMachine, key.c_str(), "ATRMask", mask.data(),
                              static_cast<u32>(mask.size())),
            0);
  if (csp)
    ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, key.c_str(), "Crypto Provider", kWinRegSz, csp,
                               static_cast<u32>(std::strlen(csp) + 1)),
              0);
  if (ksp)
    ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, key.c_str(), "Smart Card Key Storage Provider",
                               kWinRegSz, ksp, static_cast<u32>(std::strlen(ksp) + 1)),
              0);
}

class CardDatabaseTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), "[CSP]\nRegisterCardPrefix=Vemox Card\n[MiniDriver]\nRegisterCardPrefix=Vemox MD\n");
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    RegistryDeleteKey(kWinHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards");
    ConfigTestRoot::TearDown();
  }
  static void Provider(const std::string& name) {
    const std::string key = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name;
    ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, key.c_str(), "Image Path", kWinRegSz, "vemox.so", 9), 0);
    ASSERT_EQ(RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "Type", 1), 0);
  }
  static std::string Find(const Bytes& atr) {
    std::string name;
    return CalaisFindCardByAtrBytes(atr.data(), static_cast<u32>(atr.size()), &name) ? name : "<none>";
  }
};

const Bytes kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x56, 0x65, 0x6D, 0x6F, 0x78, 0x01};
const Bytes kAll(kAtr.size(), 0xFF);

TEST_F(CardDatabaseTest, AnAtrFindsTheSmallestMatchingCardName) {
  Bytes loose = kAll, alpha = kAtr;
  loose.back() = 0x00;  // the last byte does not count
  alpha.back() = 0x09;
  Card("Zeta Card", kAtr, kAll);
  Card("Alpha Card", alpha, loose);
  Card("Short Mask", kAtr, Bytes(kAll.begin(), kAll.end() - 1));
  Card("Too Long", Bytes(65, 0x3B), Bytes(65, 0xFF));
  TraceSetCallback(TraceLines::Collect);
  TraceLines::Clear();
  EXPECT_EQ(Find(kAtr), "Alpha Card");
  EXPECT_EQ(TraceLines::Count("CAPI - ATR match 'Alpha Card'"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("CAPI - ATR match 'Zeta Card'"), 1u);
  EXPECT_EQ(TraceLines::Count("Short Mask"), 0u);
  Bytes other = kAtr;
  other.back() = 0x02;
  EXPECT_EQ(Find(other), "Alpha Card");
  other[1] = 0x00;
  EXPECT_EQ(Find(other), "<none>");
  EXPECT_EQ(Find(Bytes(65, 0x3B)), "<none>");
  EXPECT_EQ(Find({}), "<none>");
  char name[6];
  EXPECT_FALSE(
      HelperGetCardNameByAtr(kAtr.data(), static_cast<u32>(kAtr.size()), name, sizeof name, nullptr, 0))
      << "a name that does not fit";
}

TEST_F(CardDatabaseTest, TheSystemsCardsGiveTheirProviderAndTokenName) {
  Provider("Vemox CSP");
  Card("Vemox Card Alpha", kAtr, kAll, "Vemox CSP", "Vemox KSP");
  Card("Vemox MD Beta", {0x3B, 0x01}, {0xFF, 0xFF}, "Vemox CSP");
  Card("Vemox CardGamma", {0x3B, 0x02}, {0xFF, 0xFF}, "Vemox CSP");
  Card("Vemox Card Delta", {0x3B, 0x03}, {0xFF, 0xFF}, "Unregistered CSP", "Other KSP");
  Card("Foreign", {0x3B, 0x04}, {0xFF, 0xFF});
  struct Case {
    const char* card;
    bool ours;
    const char* token;
  } cases[] = {
      {"Vemox Card Alpha", true, "Alpha"}, {"Vemox MD Beta", true, "Beta"}, {"Vemox CardGamma", false, ""},
      {"Vemox Card Delta", false, ""},     {"Foreign", false, ""},          {"Missing", false, ""}};
  OsHandle key = nullptr;
  ASSERT_TRUE(CalaisOpen(&key));
  for (const Case& c : cases) {
    std::string provider, token;
    u32 type = 9;
    EXPECT_EQ(CalaisCardProvider(key, c.card, &provider, &type, &token), c.ours) << c.card;
    EXPECT_EQ(token, c.token) << c.card;
    EXPECT_EQ(provider, c.ours ? "Vemox CSP" : "") << c.card;
    EXPECT_EQ(type, c.ours ? 1u : 0u) << c.card;
  }
  RegistryCloseKey(key);

  char token[4], guid[40] = "x";
  // The token name is cut to the buffer; a provider of this product is
  // never asked for the GUID.
  EXPECT_TRUE(CalaisLookupAtr("Reader 0", "3B8A800156656D6F7801", token, sizeof token, guid, sizeof guid));
  EXPECT_STREQ(token, "Alp");
  EXPECT_STREQ(guid, "");
  EXPECT_FALSE(CalaisLookupAtr(nullptr, "3B03", token, sizeof token, guid, sizeof guid));
  EXPECT_FALSE(CalaisLookupAtr(nullptr, "not hex", token, sizeof token, nullptr, 0));
  EXPECT_FALSE(CalaisReadTokenGuid("Vemox CSP", 1, "Reader 0", guid, sizeof guid));

  u32 same = 9, other = 9;
  ASSERT_TRUE(CalaisCountProviders(true, "Vemox CSP", &same, &other));
  EXPECT_EQ(same, 3u);
  EXPECT_EQ(other, 1u);
  ASSERT_TRUE(CalaisCountProviders(false, "Vemox KSP", &same, &other));
  EXPECT_EQ(same, 1u);
  EXPECT_EQ(other, 1u);
  RegistryDeleteKey(kWinHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards");
  EXPECT_FALSE(CalaisCountProviders(true, "Vemox CSP", &same, &other));
}

class CardDatabaseToken : public HelperPkcs11SoftFixture {
 protected:
  CardDatabaseToken() : HelperPkcs11SoftFixture("calais") {}
  void TearDown() override {
    RegistryDeleteKey(kWinHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards");
    HelperPkcs11SoftFixture::TearDown();
  }
};

TEST_F(CardDatabaseToken, TheSlotsTokenIsFoundByTheAtrItKeeps) {
  std::string name;
  EXPECT_FALSE(CalaisCardNameForSlot(static_cast<u32>(slot_), &name)) << "no ATR object yet";
  Data("ATR", std::string(kAtr.begin(), kAtr.end()));
  EXPECT_FALSE(CalaisCardNameForSlot(static_cast<u32>(slot_), &name)) << "no card entry yet";
  Card("Vemox Card Soft", kAtr, kAll);
  ASSERT_TRUE(CalaisCardNameForSlot(static_cast<u32>(slot_), &name));
  EXPECT_EQ(name, "Vemox Card Soft");
}

Bytes Hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

Bytes Chars(const std::string& text) {
  Bytes bytes = {0xEE};
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.resize(16, 0);
  return bytes;
}

TEST(SmartCardGuid, TextsToGuidsAndBack) {
  struct Case {
    const char* text;
    Bytes guid;
    const char* back;
  } cases[] = {
      // A short serial is padded with "F" and comes back with two of them.
      {"1234", Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFF1234"), "FF1234"},
      {"12345678", Hex("FFFFFFFFFFFFFFFFFFFFFFFF12345678"), "12345678"},
      // All 32 digits: the first three fields in GUID byte order.
      {"00112233445566778899AABBCCDDEEFF", Hex("33221100554477668899AABBCCDDEEFF"),
       "33221100554477668899AABBCCDDEEFF"},
      // Only the last 32 characters count.
      {"ZZ00112233445566778899aabbccddeeff", Hex("33221100554477668899AABBCCDDEEFF"),
       "33221100554477668899AABBCCDDEEFF"},
      // Other text: 0xEE and its last 15 characters.
      {"Card-7", Chars("Card-7"), "Card-7"},
      {"A long serial: 0123456789", Chars("ial: 0123456789"), nullptr},
  };
  for (const Case& c : cases) {
    u8 guid[16] = {};
    ASSERT_TRUE(SmartCardGuidFromText(c.text, guid, 16)) << c.text;
    EXPECT_EQ(Bytes(guid, guid + 16), c.guid) << c.text;
    char text[33] = {};
    ASSERT_TRUE(SmartCardGuidToText(guid, 16, text, sizeof text)) << c.text;
    if (c.back) EXPECT_STREQ(text, c.back) << c.text;
  }
  u8 guid[16] = {};
  char text[33];
  EXPECT_FALSE(SmartCardGuidFromText("1234", guid, 15));
  EXPECT_FALSE(SmartCardGuidToText(guid, 15, text, sizeof text));
  EXPECT_FALSE(SmartCardGuidToText(guid, 16, text, 32));
  // An 0xEE identifier with a control character is shown as digits.
  Bytes odd = Chars("ab");
  odd[2] = 0x07;
  ASSERT_TRUE(SmartCardGuidToText(odd.data(), 16, text, sizeof text));
  EXPECT_STREQ(text, "EE610700000000000000000000000000");
}

}  // namespace

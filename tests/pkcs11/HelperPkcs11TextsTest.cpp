// PIN and error texts, the secondary card-slot gates, smart-card profile
// lines, the PIN placeholder and the label helpers, on a stand-in library
// with card slots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/Buffer.h"
#include "core/ConfigTestRoot.h"
#include "core/Language.h"
#include "pkcs11/HelperPkcs11FakeCards.h"
#include "pkcs11/HelperPkcs11Texts.h"

namespace {

using fakecards::Fake;
using fakecards::Registration;

// Several codes share a text, for example 0x68, 0x69 and 0x6A give 1309. The cases include
// neighbours of the known codes, such as 0x67, 0x6B and 0xA3, which fall back to the general text
// 1300 and so pin down the edges of the ranges.
TEST(HelperPkcs11Text, ErrorCodesMapToTheirTexts) {
  struct Case {
    CK_RV code;
    u32 text;
  } const cases[] = {
      {0x0, 1300},        {0x1, 1301},        {0x2, 1304},        {0x31, 1304},       {0x6, 1307},
      {0x13, 1308},       {0x67, 1300},       {0x68, 1309},       {0x69, 1309},       {0x6A, 1309},
      {0x6B, 1300},       {0xA0, 1311},       {0xA1, 1312},       {0xA2, 1313},       {0xA3, 1300},
      {0xA4, 1314},       {0xE0, 1305},       {0x80000000, 1300}, {0x80000001, 1302}, {0x80000002, 1306},
      {0x80000003, 1303}, {0x80000004, 1300}, {0xFFFFFFFF, 1300},
  };
  for (const Case& c : cases) EXPECT_EQ(HelperPkcs11GetErrorTextId(c.code), c.text) << std::hex << c.code;
}

// When several flags are set the most severe one decides: locked gives 0 before final try gives 1
// before count low gives 2. Flags outside these three leave the state at 3.
TEST(HelperPkcs11Text, PinStatesFollowTheirPrecedence) {
  struct Case {
    CK_FLAGS flags;
    u32 state;
  } const cases[] = {
      {0, 3},
      {CKF_USER_PIN_COUNT_LOW, 2},
      {CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, 1},
      {CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, 0},
      {CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_INITIALIZED, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(HelperPkcs11GetPinState(c.flags), c.state) << std::hex << c.flags;
}

// A pattern without a wildcard matches the whole name or the name up to a " (" suffix: "CardOS"
// takes "CardOS (V5.3)" but not "CardOS V5". The suffix is dropped from the name and not from the
// pattern, so the reverse pair fails. Case counts, and an empty pattern matches just an empty
// name.
TEST(HelperPkcs11Text, NamesMatchExactlyUpToASuffixOrByWildcard) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } const cases[] = {
      {"CardOS", "CardOS", true},
      {"CardOS", "CardOS (V5.3)", true},
      {"CardOS", "CardOS V5", false},
      {"CardOS", "Card", false},
      {"CardOS (V5.3)", "CardOS", false},
      {"Card*", "CardOS V5", true},
      {"*OS", "CardOS", true},
      {"*OS", "CardOS V5", false},
      {"any", "whatever", false},
      {"cardos", "CardOS", false},
      {"", "CardOS", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HelperPkcs11MatchName(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
  }
  EXPECT_FALSE(HelperPkcs11MatchName(nullptr, "x"));
  EXPECT_FALSE(HelperPkcs11MatchName("x", nullptr));
}

TEST(HelperPkcs11Text, BlanksAreTrimmedWithinTheBound) {
  char text[16] = "label   ";
  EXPECT_EQ(HelperPkcs11TrimBlanks(text, sizeof text), 5u);
  EXPECT_STREQ(text, "label");
  // A blank-padded field without a terminator: the cut writes one.
  char field[8];
  // Copies exactly eight bytes, so the field has no terminator and the helper has to stop at the
  // bound it was given.
  std::memcpy(field, "ab      ", 8);
  EXPECT_EQ(HelperPkcs11TrimBlanks(field, 8), 2u);
  EXPECT_STREQ(field, "ab");
  // Full of text: nothing is cut and nothing written past the bound.
  char full[5] = {'a', 'b', 'c', 'd', 'X'};
  // The bound is 4 although the array has 5 bytes; the X behind it would be lost if a terminator
  // were written at index 4.
  EXPECT_EQ(HelperPkcs11TrimBlanks(full, 4), 4u);
  EXPECT_EQ(full[4], 'X');
  char blanks[4] = "   ";
  EXPECT_EQ(HelperPkcs11TrimBlanks(blanks, sizeof blanks), 0u);
  EXPECT_STREQ(blanks, "");
  EXPECT_EQ(HelperPkcs11TrimBlanks(nullptr, 4), 0u);

  // The cut is made at the first " (", so both suffixes go at once. In "Token(1)" no blank stands
  // before the bracket, and the label stays whole.
  char label[32] = "Token (Backup) (2)";
  HelperPkcs11CutLabelSuffix(label);
  EXPECT_STREQ(label, "Token");
  char plain[32] = "Token(1)";
  HelperPkcs11CutLabelSuffix(plain);
  EXPECT_STREQ(plain, "Token(1)");
  HelperPkcs11CutLabelSuffix(nullptr);
}

// A private configuration and the stand-in library with reader slots 1..3.
class HelperPkcs11TextCards : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    fake_ = std::make_unique<Registration>();
  }
  void TearDown() override {
    EXPECT_EQ(Fake().openSessions, 0) << "a session was left open";
    fake_.reset();
    // Language texts are process-wide and would otherwise stay loaded for the next test.
    LanguageObject().Unload();
    ConfigTestRoot::TearDown();
  }
  // The path caches are cleared after each write because several tests change the configuration
  // repeatedly within one body.
  void Configure(const std::string& text) {
    Write(MainPath(), text);
    ClearPathCaches();
  }
  static std::string Profile(CK_SLOT_ID slot, const char* name) {
    char* line = HelperPkcs11FindProfileSetting(slot, name);
    std::string text = line ? line : "<none>";
    std::free(line);
    return text;
  }

  std::unique_ptr<Registration> fake_;
};

TEST_F(HelperPkcs11TextCards, PinStatusTextIsTranslatedOnlyForAnInitialisedPin) {
  // The ids belong to the PIN states: 1314 is shown for a locked PIN, 1209 for the final try and
  // 1208 for a low count.
  Configure("[Language en_US]\n1314=PIN locked\n1209=Last try\n1208=Few tries\n");
  ASSERT_TRUE(LanguageObject().Reload());  // an earlier test may have loaded other texts
  char text[64] = "stale";
  // The locked flag alone is not enough: without CKF_USER_PIN_INITIALIZED the call returns false
  // and empties the stale buffer.
  EXPECT_FALSE(HelperPkcs11GetPinStatusText(CKF_USER_PIN_LOCKED, text, sizeof text));
  EXPECT_STREQ(text, "");
  // An initialised PIN with nothing to report returns true with an empty text, so the return value
  // does not say that there is a message.
  EXPECT_TRUE(HelperPkcs11GetPinStatusText(CKF_USER_PIN_INITIALIZED, text, sizeof text));
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(
      HelperPkcs11GetPinStatusText(CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW, text, sizeof text));
  EXPECT_STREQ(text, "Few tries");
  EXPECT_TRUE(HelperPkcs11GetPinStatusText(
      CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, text, sizeof text));
  EXPECT_STREQ(text, "Last try");
  EXPECT_TRUE(
      HelperPkcs11GetPinStatusText(CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED, text, sizeof text));
  // Tests the beginning only, as the locked text may be followed by more.
  EXPECT_EQ(std::string(text).rfind("PIN locked", 0), 0u) << text;
  EXPECT_TRUE(HelperPkcs11GetPinStatusText(CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_LOCKED, nullptr, 0));
}

// Slots 1 to 3 are the slots of one reader, and a write meant for 2 or 3 is turned to 1 unless
// NoWriteMapping names an exception. A false result leaves the slot number as it was.
TEST_F(HelperPkcs11TextCards, WritesOnASecondaryCardSlotGoToTheFirst) {
  Registration::AddSlot(1, "Card", "M1");
  Registration::AddSlot(2, "Card (Sign)", "M1");
  Registration::AddSlot(3, "Card (Extra)", "M1");
  Registration::AddSlot(100, "Soft", "VSC");
  // Both secondary slots carry the same serial number but differ in the last argument, Sign or
  // Other, so a list naming Sign keeps slot 2 in place and still maps slot 3.
  Registration::AddDataObject(2, "TokenSerialNumber", "1234", "Sign");
  Registration::AddDataObject(3, "TokenSerialNumber", "1234", "Other");

  struct Case {
    const char* config;
    CK_SLOT_ID slot;
    bool mapped;
    CK_SLOT_ID after;
  } const cases[] = {
      {"", 1, false, 1},                               // already the first
      {"", 2, true, 1},                                // no exceptions configured
      {"", 100, false, 100},                           // not a card slot
      {"[SmartCard]\nNoWriteMapping=\n", 3, true, 1},  // empty list
      {"[SmartCard]\nNoWriteMapping=A; Sign\n", 2, false, 2},
      {"[SmartCard]\nNoWriteMapping=A;Sign\n", 3, true, 1},
      {"[SmartCard]\nNoWriteMapping=Sign\n", 0, false, 0},
  };
  for (const Case& c : cases) {
    Configure(c.config);
    // The helper changes the slot in place, so each case works on its own copy.
    CK_SLOT_ID slot = c.slot;
    EXPECT_EQ(HelperPkcs11MapWriteToFirstSlot(&slot), c.mapped) << c.config << " slot " << c.slot;
    EXPECT_EQ(slot, c.after) << c.config << " slot " << c.slot;
  }
  EXPECT_FALSE(HelperPkcs11MapWriteToFirstSlot(nullptr));
}

// With exceptions configured the serial object has to be read to know whether the slot is one of
// them. If that gives no single answer, the slot is kept, and a write is not redirected on a
// guess.
TEST_F(HelperPkcs11TextCards, AnUnreadableSerialObjectKeepsTheSlotWhenExceptionsExist) {
  Registration::AddSlot(4, "Card", "M1");
  Registration::AddSlot(5, "Card (Sign)", "M1");
  Configure("[SmartCard]\nNoWriteMapping=Sign\n");
  CK_SLOT_ID slot = 5;
  EXPECT_FALSE(HelperPkcs11MapWriteToFirstSlot(&slot));
  EXPECT_EQ(slot, 5u);
  // Two serial objects are no answer either.
  Registration::AddDataObject(5, "TokenSerialNumber", "1", "X");
  Registration::AddDataObject(5, "TokenSerialNumber", "2", "Y");
  EXPECT_FALSE(HelperPkcs11MapWriteToFirstSlot(&slot));
  EXPECT_EQ(slot, 5u);
}

// Slots 4, 5 and 6 form one group of three and 7 starts the next. From the first or third slot the
// choice moves to the second, provided that it holds a token and that MayCreateWithSecondaryPIN is
// absent or lists its Sign entry.
TEST_F(HelperPkcs11TextCards, TheSecondarySlotIsChosenWhenItsTokenIsAllowed) {
  Registration::AddSlot(4, "Card", "M1");
  Registration::AddSlot(5, "Card (Sign)", "M1");
  Registration::AddSlot(6);
  Registration::AddSlot(7, "Lone", "M1");
  Registration::AddSlot(8);
  Registration::AddDataObject(5, "TokenSerialNumber", "1234", "Sign");

  struct Case {
    const char* config;
    CK_SLOT_ID slot;
    bool moved;
    CK_SLOT_ID after;
  } const cases[] = {
      {"", 4, true, 5},
      {"", 6, true, 5},   // from the third slot as well
      {"", 7, false, 7},  // no token in slot 8
      {"", 100, false, 100},
      {"[SmartCard]\nMayCreateWithSecondaryPIN=Sign\n", 4, true, 5},
      {"[SmartCard]\nMayCreateWithSecondaryPIN=Auth;Sign\n", 4, true, 5},
      {"[SmartCard]\nMayCreateWithSecondaryPIN=Auth\n", 4, false, 4},
  };
  for (const Case& c : cases) {
    Configure(c.config);
    CK_SLOT_ID slot = c.slot;
    EXPECT_EQ(HelperPkcs11SelectSecondarySlot(&slot), c.moved) << c.config << " slot " << c.slot;
    EXPECT_EQ(slot, c.after) << c.config << " slot " << c.slot;
  }
}

// A profile section is a numbered list of lines, each with a pattern before the first bar. The
// first line whose pattern fits the token's label, model or ATR is returned whole, pattern
// included.
TEST_F(HelperPkcs11TextCards, ProfileLinesMatchLabelModelOrAtr) {
  Registration::AddSlot(1, "CardOS (Sign)", "M4.01");
  Registration::AddSlot(2, "Other", "X1");
  Registration::AddSlot(100, "Soft", "VSC");
  // The length is given because ATR bytes may be zero, as in the value for slot 2, where a plain C
  // string would end early.
  Registration::AddDataObject(1, "ATR", std::string("\x3B\x8F\x80\x01", 4), "", false);
  Registration::AddDataObject(2, "ATR", std::string("\x3B\xD5\x18\x00", 4), "", false);
  Registration::AddDataObject(100, "ATR", std::string("\x3B\xD5\x18\x00", 4), "", false);
  Configure(
      "[SmartCardProfile InitToken]\n"
      "1=no bar at all\n"
      "2=Nothing*|never\n"
      "3=CardOS|by label|x\n"
      "[SmartCardProfile ResetToken]\n"
      "1=M4.01|by model\n"
      "[SmartCardProfile Atr]\n"
      "1=3bd5----|by atr\n"
      "2=VSC|by model\n");
  EXPECT_EQ(Profile(1, "InitToken"), "CardOS|by label|x");
  EXPECT_EQ(Profile(2, "InitToken"), "<none>");
  EXPECT_EQ(Profile(1, "ResetToken"), "M4.01|by model");
  // The ATR 3B D5 18 00 is compared as hex digits without regard to case, and each dash stands for
  // one digit of any value.
  EXPECT_EQ(Profile(2, "Atr"), "3bd5----|by atr");
  EXPECT_EQ(Profile(100, "Atr"), "VSC|by model");  // the ATR counts on card slots only
  EXPECT_EQ(Profile(1, "Missing"), "<none>");
  EXPECT_EQ(Profile(9, "InitToken"), "<none>");  // no such slot
  EXPECT_EQ(HelperPkcs11FindProfileSetting(1, nullptr), nullptr);
}

// A placeholder is a non-empty PIN made of tabs alone. The return value tells whether the PIN is
// one, and the separate output tells whether the token is logged in.
TEST_F(HelperPkcs11TextCards, APlaceholderPinTellsTheLoginState) {
  Registration::AddSlot(1, "Card", "M1");
  CBuffer pin;
  bool loggedIn = true;
  // The output starts as true, so the check also shows that it is reset when the PIN is no
  // placeholder.
  EXPECT_FALSE(HelperPkcs11IsPinPlaceholder(1, pin, &loggedIn));  // empty
  EXPECT_FALSE(loggedIn);
  pin.SetData("\t\t1", 3);
  EXPECT_FALSE(HelperPkcs11IsPinPlaceholder(1, pin, &loggedIn));
  pin.SetData("\t\t\t\t", 4);
  EXPECT_TRUE(HelperPkcs11IsPinPlaceholder(1, pin, &loggedIn));
  EXPECT_FALSE(loggedIn);
  Fake().loggedIn.insert(1);
  EXPECT_TRUE(HelperPkcs11IsPinPlaceholder(1, pin, &loggedIn));
  EXPECT_TRUE(loggedIn);
  EXPECT_TRUE(HelperPkcs11IsPinPlaceholder(2, pin, &loggedIn));  // no such token: not logged in
  EXPECT_FALSE(loggedIn);
  EXPECT_TRUE(HelperPkcs11IsPinPlaceholder(1, pin, nullptr));
}

// The token must be present in the given slot as well as in the following one, and the given slot
// must be a card slot: 100 fails although 101 holds a token.
TEST_F(HelperPkcs11TextCards, TheNextSlotCountsOnlyWhenBothHoldTokens) {
  Registration::AddSlot(1, "Card", "M1");
  Registration::AddSlot(2, "Card (Sign)", "M1");
  Registration::AddSlot(3);
  Registration::AddSlot(4);
  Registration::AddSlot(5, "Lone", "M1");
  Registration::AddSlot(100, "Soft", "VSC");
  Registration::AddSlot(101, "Soft 2", "VSC");
  EXPECT_TRUE(HelperPkcs11IsNextSlotPresent(1));
  EXPECT_FALSE(HelperPkcs11IsNextSlotPresent(2));    // slot 3 is empty
  EXPECT_FALSE(HelperPkcs11IsNextSlotPresent(4));    // slot 4 itself is empty
  EXPECT_FALSE(HelperPkcs11IsNextSlotPresent(100));  // not a card slot
  // Dropping the registration early is harmless for TearDown, since resetting an empty unique_ptr
  // does nothing.
  fake_.reset();
  EXPECT_FALSE(HelperPkcs11IsNextSlotPresent(1));  // no wrapper
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "tokens/PinPolicy.h"

namespace {

class PinPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(saved_); }

  static CK_RV Value(const std::string& pin, u32 minimum, u32 maximum, u8 type) {
    return CheckPinValue(reinterpret_cast<const u8*>(pin.data()), static_cast<u32>(pin.size()), minimum,
                         maximum, type);
  }
  static CK_RV Classes(const std::string& pin, u32 policy) {
    return CheckCharacterClasses(reinterpret_cast<const u8*>(pin.data()), static_cast<u32>(pin.size()),
                                 policy);
  }

  TraceOutputCallback saved_ = nullptr;
};

struct ValueCase {
  const char* pin;
  u32 minimum;
  u32 maximum;
  u8 type;
  CK_RV expected;
};

TEST_F(PinPolicyTest, LengthBoundsAndTypes) {
  const std::string pin64(64, 'x');
  const std::string pin65(65, 'x');
  const ValueCase cases[] = {
      // Bounds: a maximum of 0, below the minimum or above 64 becomes 64; a
      // minimum above that becomes 64.
      {"123", 4, 0, 0, 0xA2},
      {"1234", 4, 0, 0, 0},
      {"123456789", 10, 6, 0, 0xA2},
      {"1234567890", 10, 6, 0, 0},
      {pin64.c_str(), 80, 0, 0, 0},
      {"x", 80, 0, 0, 0xA2},
      {pin65.c_str(), 0, 0, 0, 0xA2},
      {"1", 0, 0, 0, 0},
      // Type 2: runs of 3, counting and keyboard windows of 3, any case.
      {"1357", 0, 0, 2, 0},
      {"1115", 0, 0, 2, 0xA1},
      {"xabcx", 0, 0, 2, 0xA1},
      {"1QWe9", 0, 0, 2, 0xA1},
      {"1QWe9", 0, 0, 3, 0},
      {"9 8", 0, 0, 3, 0},
      {"19 9", 0, 0, 3, 0xA1},  // "9 9" spans two words of the counting list
      // Type 4: runs only.
      {"abcd", 0, 0, 4, 0},
      {"aAa1", 0, 0, 4, 0xA1},
      // Type 6 and 7: runs and windows of 4.
      {"1112", 0, 0, 6, 0},
      {"11112", 0, 0, 6, 0xA1},
      {"71234", 0, 0, 6, 0xA1},
      {"asdf1", 0, 0, 6, 0xA1},
      {"asdf1", 0, 0, 7, 0},
      {"123", 0, 0, 6, 0},  // shorter than the window
      {"2222", 0, 0, 8, 0xA1},
      // Type 5: digits only.
      {"12a4", 0, 0, 5, 0xA1},
      {"1111", 0, 0, 5, 0},
      // Types without rules check the length only.
      {"1111", 0, 0, 1, 0},
      {"1111", 0, 0, 9, 0},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(Value(c.pin, c.minimum, c.maximum, c.type), c.expected)
        << "pin '" << c.pin << "' min " << c.minimum << " max " << c.maximum << " type " << int(c.type);
  }
}

TEST_F(PinPolicyTest, EmptyPinPassesOnlyWithoutMinimum) {
  EXPECT_EQ(CheckPinValue(nullptr, 0, 0, 0, 5), 0u);
  EXPECT_EQ(CheckPinValue(nullptr, 0, 0, 8, 2), 0u);
  // A required length is not escaped by giving no PIN at all.
  EXPECT_EQ(CheckPinValue(nullptr, 0, 4, 8, 0), 0xA2u);
  EXPECT_EQ(CheckPinValue(reinterpret_cast<const u8*>(""), 0, 1, 0, 5), 0xA2u);
  // A length without bytes is refused, not read.
  EXPECT_EQ(CheckPinValue(nullptr, 4, 0, 0, 0), CKR_ARGUMENTS_BAD);
}

TEST_F(PinPolicyTest, MessagesOfRefusals) {
  EXPECT_EQ(Value("123", 4, 0, 0), 0xA2u);
  EXPECT_EQ(TraceLines::Count("Policy - New value to short or to long (4 -> 64)"), 1u) << TraceLines::Dump();
  TraceLines::Clear();
  EXPECT_EQ(Value("12a4", 0, 0, 5), 0xA1u);
  EXPECT_EQ(TraceLines::Count("Policy - New value invalid, must have 4 to 4 digits"), 1u);
  EXPECT_EQ(TraceLines::Count("Policy - New value not allowed, only digits allowed"), 1u);
  TraceLines::Clear();
  // Only the first run is reported; every sequence window is.
  EXPECT_EQ(Value("aaabbb", 0, 0, 4), 0xA1u);
  EXPECT_EQ(TraceLines::Count("('aaa' not allowed)"), 1u);
  EXPECT_EQ(TraceLines::Count("('bbb' not allowed)"), 0u);
  TraceLines::Clear();
  EXPECT_EQ(Value("ABCDE", 0, 0, 3), 0xA1u);
  EXPECT_EQ(TraceLines::Count("('abc' not allowed)"), 1u);
  EXPECT_EQ(TraceLines::Count("('cde' not allowed)"), 1u);
  EXPECT_EQ(TraceLines::Count("Policy - New value not allowed"), 1u);
}

struct ClassCase {
  const char* pin;
  u32 policy;
  CK_RV expected;
};

TEST_F(PinPolicyTest, CharacterClasses) {
  const ClassCase cases[] = {
      {"a1bcd", 0x2FFFFFF1, 0xA1},   // one digit, two required
      {"12ab!?", 0x2FFFFFF1, 0xA1},  // two specials, one allowed
      {"12ab!", 0x2FFFFFF1, 0},      //
      {"AB12", 0xFFF0FFFF, 0},       // no lower case: none there
      {"ab12", 0xFFF0FFFF, 0xA1},    //
      {"a b c", 0xFFFFFF00, 0},      // blanks are in no class
      {"\x80\xff", 0xFFFFFF22, 0},   // bytes above 127 are special
      {"Aa1!", 0x11111111, 0},       // exactly one of each
      {"", 0xFFFF1FFF, 0xA1},        // an upper-case letter required
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(Classes(c.pin, c.policy), c.expected)
        << "pin '" << c.pin << "' policy " << std::hex << c.policy;
  }
  TraceLines::Clear();
  EXPECT_EQ(Classes("ab", 0xFFF0FFFF), 0xA1u);
  EXPECT_EQ(TraceLines::Count("Policy - Not fulfilled: 2 lower case characters (max 0 allowed)"), 1u)
      << TraceLines::Dump();
  TraceLines::Clear();
  // Every failing class is logged.
  EXPECT_EQ(Classes("", 0x1F1F1F1F), 0xA1u);
  EXPECT_EQ(TraceLines::Count("(min 1 required)"), 4u);
}

TEST_F(PinPolicyTest, HelpersOnShortAndOddInput) {
  const u8 bytes[] = {'a', 'a'};
  EXPECT_FALSE(CheckRepeats(3, bytes, 2));
  EXPECT_TRUE(CheckRepeats(2, bytes, 2));
  EXPECT_FALSE(CheckRepeats(0, bytes, 2));
  EXPECT_FALSE(CheckSequences(9, reinterpret_cast<const u8*>("abcdefghij"), 10, false));  // window too wide
  EXPECT_TRUE(CheckSequences(8, reinterpret_cast<const u8*>("abcdefgh"), 8, false));
  EXPECT_FALSE(CheckSequences(3, reinterpret_cast<const u8*>("ab"), 2, true));
  EXPECT_TRUE(CheckDigitCount(reinterpret_cast<const u8*>("a12"), 3, 1, 2));
  EXPECT_FALSE(CheckDigitCount(reinterpret_cast<const u8*>("a123"), 4, 1, 2));
}

}  // namespace

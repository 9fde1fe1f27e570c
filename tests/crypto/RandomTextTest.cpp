// Random texts of chosen character classes and the Luhn check digit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Buffer.h"
#include "crypto/RandomText.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

// The Luhn test over a whole number, check digit included.
bool LuhnValid(const std::string& digits) {
  u32 sum = 0;
  bool doubled = false;
  for (size_t i = digits.size(); i-- > 0; doubled = !doubled) {
    u32 d = static_cast<u32>(digits[i] - '0');
    if (doubled) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  return sum % 10 == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

TEST(RandomTextLuhn, KnownNumbersGetTheirCheckDigit) {
  const struct {
    const char* number;  // the last character is the expected check digit
  } cases[] = {{"79927398713"}, {"4539148803436467"}, {"0"}, {"18"}, {"59"}, {"0104123456782"}, {"12345674"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    std::string text = c.number;
    text.back() = 'x';
    ASSERT_EQ(LuhnCheckDigit(text.data(), static_cast<u32>(text.size())), CKR_OK);
    EXPECT_EQ(text, c.number);
    EXPECT_TRUE(LuhnValid(text));
  }
}

TEST(RandomTextLuhn, RefusesTextsThatAreNotDecimal) {
  char text[] = "12a45";
  EXPECT_EQ(LuhnCheckDigit(text, 5), CKR_ARGUMENTS_BAD);
  EXPECT_STREQ(text, "12a45");
  // Nothing to do for an empty text; only the check position may be anything.
  EXPECT_EQ(LuhnCheckDigit(nullptr, 0), CKR_OK);
  char check[] = "12#";
  EXPECT_EQ(LuhnCheckDigit(check, 3), CKR_OK);
  EXPECT_TRUE(LuhnValid(check));
}

TEST(RandomTextGenerate, TextsHoldOnlyTheirClasses) {
  const struct {
    u8 flags;
    bool (*accepts)(char);
    bool luhn;
  } cases[] = {
      {0x40, [](char c) { return IsDigit(c); }, true},
      {0x20, [](char c) { return c >= 'A' && c <= 'Z'; }, false},
      {0x10, [](char c) { return c >= 'a' && c <= 'z'; }, false},
      {0x30, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }, false},
      {0x70, [](char c) { return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    bool sawLetterOrNonLuhn = false;
    for (int round = 0; round < 40; ++round) {
      char text[9] = {};
      ASSERT_EQ(GenerateRandomText(c.flags, text, 8), CKR_OK);
      EXPECT_EQ(text[8], 0);  // no terminator written, nothing beyond count
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(c.accepts(text[i])) << text;
      if (c.luhn) {
        EXPECT_TRUE(LuhnValid(text)) << text;
      } else {
        sawLetterOrNonLuhn |= !IsDigit(text[7]);
      }
    }
    // Texts with letters keep a random last character.
    if (!c.luhn) {
      EXPECT_TRUE(sawLetterOrNonLuhn);
    }
  }
}

TEST(RandomTextGenerate, ByteClassesStayRandom) {
  std::vector<u8> bytes(8192, 0);
  ASSERT_EQ(GenerateRandomText(0xFE, bytes.data(), static_cast<u32>(bytes.size())), CKR_OK);
  for (u8 b : bytes) ASSERT_NE(b, 0);

  // The last byte is random data too, not a check digit.
  u32 lastNotDigit = 0;
  u32 zeros = 0;
  for (int round = 0; round < 64; ++round) {
    for (u8 flags : {u8{0xFE}, u8{0xFF}}) {
      u8 block[16] = {};
      ASSERT_EQ(GenerateRandomText(flags, block, sizeof(block)), CKR_OK);
      lastNotDigit += !IsDigit(static_cast<char>(block[15]));
      if (flags == 0xFF) {
        for (u8 b : block) zeros += b == 0;
      }
    }
  }
  EXPECT_GT(lastNotDigit, 64u);
  std::vector<u8> any(8192, 0xAA);
  ASSERT_EQ(GenerateRandomText(0xFF, any.data(), static_cast<u32>(any.size())), CKR_OK);
  for (u8 b : any) zeros += b == 0;
  EXPECT_GT(zeros, 0u);  // 0xFF includes the zero byte
}

TEST(RandomTextGenerate, FlagsWithoutAClassAreRefused) {
  for (u8 flags : {u8{0x00}, u8{0x01}, u8{0x80}, u8{0x0F}, u8{0x8E}}) {
    SCOPED_TRACE(static_cast<int>(flags));
    char text[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(GenerateRandomText(flags, text, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(std::memcmp(text, "abcd", 4), 0);
  }
  EXPECT_EQ(GenerateRandomText(0x40, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(GenerateRandomText(0x40, nullptr, 0), CKR_OK);
}

TEST(RandomTextGenerate, BufferIsFilledToItsCapacity) {
  CBuffer buffer;
  ASSERT_EQ(buffer.Reserve(20), CKR_OK);
  ASSERT_EQ(buffer.GetLength(), 0u);
  ASSERT_EQ(GenerateRandomBuffer(0x40, buffer), CKR_OK);
  ASSERT_EQ(buffer.GetLength(), 20u);
  const std::string text(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetLength());
  for (char c : text) EXPECT_TRUE(IsDigit(c)) << text;
  EXPECT_TRUE(LuhnValid(text)) << text;

  CBuffer empty;
  EXPECT_EQ(GenerateRandomBuffer(0xFF, empty), CKR_OK);
  EXPECT_EQ(empty.GetLength(), 0u);
}

}  // namespace

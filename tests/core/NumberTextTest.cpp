#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/NumberText.h"
#include "core/SystemText.h"
#include "crypto/SoftDigest.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"

namespace {

using testbytes::Hex;
using testbytes::ToHexUpper;

// A buffer with guard bytes after the given size, to catch writes past it.
struct Guarded {
  static constexpr u8 kGuard = 0xA5;
  explicit Guarded(u32 size) : size(size), bytes(size + 16, kGuard) {}
  char* data() { return reinterpret_cast<char*>(bytes.data()); }
  bool Intact() const {
    for (size_t i = size; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
  u32 size;
  std::vector<u8> bytes;
};

// ---- Number to text ----

TEST(NumberText, HexWritersFollowTheSize) {
  struct Case {
    u32 value;
    u32 size;
    const char* text;
  } cases[] = {
      {0x12, 9, "00000012"}, {0xDEADBEEF, 9, "DEADBEEF"},
      {0x12, 5, "0012"},     {0xFFFF, 8, "FFFF"},
      {0x10000, 5, ""},      {0x12, 3, "12"},
      {0xFF, 4, "FF"},       {0x100, 3, ""},
      {0x1, 2, ""},          {0xabc, 9, "00000ABC"},
  };
  for (const Case& c : cases) {
    Guarded buffer(c.size);
    EXPECT_EQ(NumberToHex(c.value, buffer.data(), c.size), c.text[0] != 0) << c.value << "/" << c.size;
    EXPECT_STREQ(buffer.data(), c.text) << c.value << "/" << c.size;
    EXPECT_TRUE(buffer.Intact());
  }
  EXPECT_FALSE(NumberToHex(1, nullptr, 0));

  char* dup = NumberToHexDup(0x1A2B);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "00001A2B");
  std::free(dup);

  char wide[17];
  EXPECT_FALSE(NumberToHex64(1, wide, 16));
  EXPECT_STREQ(wide, "");
  char wider[18];
  EXPECT_TRUE(NumberToHex64(0x0123456789ABCDEFull, wider, sizeof wider));
  EXPECT_STREQ(wider, "0123456789ABCDEF");
}

TEST(NumberText, DecimalWriters) {
  struct Case {
    i32 value;
    u32 size;
    const char* text;
  } cases[] = {
      {-5, 3, ""},
      {-5, 4, "-5"},
      {12345, 4, "345"},
      {12345, 6, "12345"},
      {0, 2, "0"},
      {7, 1, ""},
      {-12, 5, "-12"},
      {-123, 5, ""},
      {INT32_MIN, 13, "-2147483648"},
      {INT32_MIN, 12, ""},
      {INT32_MAX, 11, "2147483647"},
  };
  for (const Case& c : cases) {
    Guarded buffer(c.size);
    EXPECT_EQ(NumberToDecimal(c.value, buffer.data(), c.size), c.text[0] != 0) << c.value << "/" << c.size;
    EXPECT_STREQ(buffer.data(), c.text) << c.value << "/" << c.size;
    EXPECT_TRUE(buffer.Intact());
  }
  char untouched = 'x';
  EXPECT_FALSE(NumberToDecimal(1, &untouched, 0));
  EXPECT_EQ(untouched, 'x');

  struct UCase {
    u32 value;
    u32 size;
    bool pad;
    const char* text;
  } ucases[] = {
      {42, 6, false, "42"},  {42, 6, true, "00042"},
      {0, 2, true, "0"},     {4294967295u, 11, false, "4294967295"},
      {12345, 4, false, ""}, {12345, 4, true, ""},
      {5, 1, true, ""},
  };
  for (const UCase& c : ucases) {
    Guarded buffer(c.size);
    EXPECT_EQ(UnsignedToDecimal(c.value, buffer.data(), c.size, c.pad), c.text[0] != 0) << c.value;
    EXPECT_STREQ(buffer.data(), c.text) << c.value << "/" << c.size;
    EXPECT_TRUE(buffer.Intact());
  }
}

TEST(NumberText, PadAndDays) {
  char text[8] = "42";
  PadLeftZeros(text, 5);
  EXPECT_STREQ(text, "00042");
  PadLeftZeros(text, 3);  // longer already
  EXPECT_STREQ(text, "00042");

  struct Case {
    u32 seconds;
    u32 days;
  } cases[] = {{0, 0}, {1, 1}, {86400, 1}, {86401, 2}, {0xFFFFFFFFu, 49711}};
  for (const Case& c : cases) EXPECT_EQ(SecondsToDays(c.seconds), c.days) << c.seconds;
}

// ---- Text to number ----

TEST(NumberText, ParseNumberNForms) {
  struct Case {
    const char* text;
    u32 n;
    i64 value;
  } cases[] = {
      {"-0x10", 100, -16},
      {"0x1F", 100, 31},
      {"0xaBc", 100, 0xABC},
      {"0X10", 100, 0},
      {"12abc", 100, 12},
      {"-42", 100, -42},
      {"0x", 100, 0},
      {"", 100, 0},
      {"-", 100, 0},
      {"1234", 2, 12},
      {"0x10", 1, 0},
      {"0x10", 3, 1},
      {"-0x", 100, 0},
      {"abc", 100, 0},
      {"0x7FFFFFFFFFFFFFFF", 100, INT64_MAX},
      {"-9223372036854775808", 100, INT64_MIN},
      {"4294967296", 100, 4294967296LL},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumberN(c.text, c.n), c.value) << c.text << "/" << c.n;
  EXPECT_EQ(TextToNumber("12abc"), 12);
  EXPECT_EQ(TextToNumber(nullptr), 0);
  EXPECT_EQ(TextToNumberN("98765", 3), 987);

  // The count bounds the read even without a terminator.
  const char unterminated[3] = {'4', '2', '7'};
  EXPECT_EQ(TextToNumberN(unterminated, 2), 42);
}

TEST(NumberText, ParseNumber32) {
  struct Case {
    const char* text;
    u32 value;
  } cases[] = {
      {"-0x10", 0},
      {"0x10", 16},
      {"0xABC", 0xABC},
      {"0x123456789", 0x23456789},
      {"0x1122334455667788", 0x55667788},
      {"0x", 0},
      {"0x1", 1},
      {"0x12", 0x12},
      {"42", 42},
      {"-1", 0xFFFFFFFFu},
      {"4294967297", 1},
      {"7z", 7},
      {"", 0},
      {"0xFFz", 0xFF},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text), c.value) << c.text;

  struct HexCase {
    const char* text;
    u32 value;
  } hex[] = {{"ff", 0xFF}, {"0xFF", 0xFF}, {"123456789", 0x12345678}, {"12g4", 0x12}, {"", 0}, {"0x", 0}};
  for (const HexCase& c : hex) EXPECT_EQ(HexToNumber(c.text), c.value) << c.text;
}

TEST(NumberText, DigitChecks) {
  EXPECT_EQ(ParseDigitsAt("ab12-34cd", 2, 5), 1234u);  // the dash is skipped
  EXPECT_EQ(ParseDigitsAt("20240131", 4, 2), 1u);
  EXPECT_EQ(ParseDigitsAt("123", 1, 3), 0u);  // text too short
  EXPECT_EQ(ParseDigitsAt("123", 0, 0), 0u);
  EXPECT_EQ(ParseDigitsAt("123", 0, 3), 123u);

  EXPECT_TRUE(IsDigits("12a", 2));
  EXPECT_FALSE(IsDigits("12a", 3));
  EXPECT_FALSE(IsDigits("12", 5));  // stops at the terminator
  EXPECT_TRUE(IsDigits("", 0));
  EXPECT_TRUE(IsDigitString("0123456789"));
  EXPECT_FALSE(IsDigitString("12 3"));
  EXPECT_TRUE(IsDigitString(""));

  struct Case {
    const char* text;
    const char* valid;
  } stamps[] = {
      {"20240131235959Z", "yes"},    {"19991231000000Z", "yes"},
      {"30240131235959Z", nullptr},  {"00240131235959Z", nullptr},
      {"20242131235959Z", nullptr},  {"20240141235959Z", nullptr},
      {"20240131335959Z", nullptr},  {"20240131236959Z", nullptr},
      {"20240131235969Z", nullptr},  {"20240131235959", nullptr},
      {"20240131235959ZZ", nullptr}, {"2024013123595aZ", nullptr},
      {"20240131235959z", nullptr},  {"", nullptr},
  };
  for (const Case& c : stamps) EXPECT_EQ(IsTimestampText(c.text), c.valid != nullptr) << c.text;
  EXPECT_FALSE(IsTimestampText(nullptr));
}

TEST(NumberText, TimeTextToDate) {
  ContextEnsure(false);
  struct Case {
    const char* text;
    bool dateOnly;
    u32 size;
    const char* result;
  } cases[] = {
      {"20240131235959Z", false, 64, "01/31/24 23:59:59"},
      {"20240131235959Z", true, 64, "01/31/24"},
      {"20240131235959Z", true, 9, "01/31/24"},
      {"20240131235959Z", true, 8, ""},  // no room for the terminator
      {"not a time", false, 64, ""},
      {"", true, 64, ""},
  };
  for (const Case& c : cases) {
    Guarded buffer(c.size);
    std::memset(buffer.data(), 'x', c.size);
    EXPECT_EQ(TimeTextToDate(c.text, buffer.data(), c.size, c.dateOnly), c.result[0] != 0) << c.text;
    EXPECT_STREQ(buffer.data(), c.result) << c.text << "/" << c.size;
    EXPECT_TRUE(buffer.Intact());
  }

  // In place: the text is replaced on success and kept on failure.
  char text[64] = "20240131235959Z";
  ASSERT_TRUE(TimeTextToDate(text, text, sizeof text, false));
  EXPECT_STREQ(text, "01/31/24 23:59:59");
  char bad[64] = "2024-01-31";
  EXPECT_FALSE(TimeTextToDate(bad, bad, 5, true));
  EXPECT_STREQ(bad, "2024-01-31");
}

TEST(NumberText, VersionBytes) {
  struct Case {
    const char* text;
    bool ok;
    u8 major, minor;
  } cases[] = {
      {"5.1.3", true, 5, 13}, {"5", false, 0, 0}, {"2.40", true, 2, 40}, {"1.2.34", true, 1, 24},
      {"300.1", true, 44, 1}, {".7", true, 0, 7}, {"", false, 0, 0},     {"0x10.0x2", true, 16, 2},
  };
  for (const Case& c : cases) {
    u8 version[2] = {0xEE, 0xEE};
    EXPECT_EQ(VersionToBytes(c.text, version), c.ok) << c.text;
    EXPECT_EQ(version[0], c.major) << c.text;
    EXPECT_EQ(version[1], c.minor) << c.text;
  }
}

TEST(NumberText, FormatNumberGroups) {
  struct Case {
    const char* text;
    u32 size;
    const char* grouped;
  } cases[] = {
      {"1234567890123456789", 24, "1234 5678 901 2345 6789"},
      {"1234567890123456789", 23, "1234567890123456789"},  // too small for any grouping
      {"123456789012345", 18, "12345 67890 12345"},
      {"1234567", 10, "1 234 567"},
      {"12345678", 11, "12 345 678"},
      {"123456789", 12, "123 456 789"},
      {"123456789", 10, "123456789"},  // 3-3-3 needs 12 bytes
      {"123456789", 11, "123456789"},
      {"1234567890ABCDEF", 21, "1234 5678 90AB CDEF"},
      {"1234567890ABCDEF", 20, "1234567890ABCDEF"},
      {"33221100554477668899AABBCCDDEEFF", 39, "{00112233-4455-6677-9988-AABBCCDDEEFF}"},
      {"ABCDE", 7, "ABCD E"},
      {"ABCDE", 6, "ABCDE"},
      {"", 4, ""},
  };
  for (const Case& c : cases) {
    Guarded buffer(c.size);
    std::strcpy(buffer.data(), c.text);
    FormatNumberGroups(buffer.data(), c.size);
    EXPECT_STREQ(buffer.data(), c.grouped) << c.text << "/" << c.size;
    EXPECT_TRUE(buffer.Intact()) << c.text << "/" << c.size;
  }
}

// ---- GUID text ----

constexpr GUID kSample = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

TEST(Guid, TextForms) {
  struct Case {
    u32 size;
    bool braces;
    bool ok;
    const char* text;
  } cases[] = {
      {36, false, false, ""},
      {37, false, true, "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {37, true, true, "00112233-4455-6677-8899-AABBCCDDEEFF"},  // no room for braces
      {38, true, true, "00112233-4455-6677-8899-AABBCCDDEEFF"},
      {39, true, true, "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {64, false, true, "00112233-4455-6677-8899-AABBCCDDEEFF"},
  };
  for (const Case& c : cases) {
    Guarded buffer(c.size);
    EXPECT_EQ(GuidToText(kSample, buffer.data(), c.size, c.braces), c.ok) << c.size;
    EXPECT_STREQ(buffer.data(), c.text) << c.size;
    EXPECT_TRUE(buffer.Intact());
  }

  u8 blob[17];
  std::memcpy(blob, &kSample, 16);
  char text[40];
  EXPECT_TRUE(GuidBlobToText(blob, 16, text, sizeof text, true));
  EXPECT_STREQ(text, "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_FALSE(GuidBlobToText(blob, 17, text, sizeof text, true));
  EXPECT_STREQ(text, "");
  EXPECT_FALSE(GuidBlobToText(blob, 15, text, sizeof text, false));
}

TEST(Guid, TextToHex) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", "33221100554477668899AABBCCDDEEFF"},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", "00112233-4455-6677-8899-AABBCCDDEEFF"},  // no braces
      {" 12 34 ", "1234"},
      {"{00112233-4455-6677-8899-AABBCCDDEEF}", "{00112233-4455-6677-8899-AABBCCDDEEF}"},  // 37 characters
      {"", ""},
  };
  for (const Case& c : cases) {
    char text[64];
    std::strcpy(text, c.text);
    GuidTextToHex(text);
    EXPECT_STREQ(text, c.hex) << c.text;
  }
}

TEST(Guid, NewGuidTextIsRandom) {
  char a[37], b[37];
  ASSERT_TRUE(NewGuidText(a, sizeof a));
  ASSERT_TRUE(NewGuidText(b, sizeof b));
  EXPECT_EQ(std::strlen(a), 36u);
  EXPECT_STRNE(a, b);
  for (u32 i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(a[i], '-');
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) &&
                  !std::islower(static_cast<unsigned char>(a[i])));
  }
  char small[36];
  EXPECT_FALSE(NewGuidText(small, sizeof small));
  EXPECT_STREQ(small, "");
}

// Python's uuid module is an independent reference for the GUID byte order:
// bytes_le is the memory image of the Windows GUID structure.
std::vector<std::string> PythonBytesLe(const std::vector<std::string>& texts) {
  std::string command =
      "python3 -c \"import uuid,sys; [print(uuid.UUID(t).bytes_le.hex()) for t in sys.argv[1:]]\"";
  for (const std::string& text : texts) command += " " + text;
  command += " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return lines;
  char line[128];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string hex(line);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    lines.push_back(hex);
  }
  pclose(pipe);
  return lines;
}

TEST(Guid, GuidOracle) {
  const std::vector<std::string> texts = {
      "00112233-4455-6677-8899-AABBCCDDEEFF",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "DE305D54-75B4-431B-ADB2-EB6B9E546014",
      "FFFFFFFF-0000-8000-0102-FEDCBA987654",
  };
  const std::vector<std::string> oracle = PythonBytesLe(texts);
  if (oracle.empty()) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(oracle.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const char* text = texts[i].c_str();
    const std::string& bytesLe = oracle[i];
    ASSERT_EQ(bytesLe.size(), 32u) << text;

    GUID guid;
    const std::vector<u8> memory = Hex(bytesLe);
    std::memcpy(&guid, memory.data(), sizeof guid);
    char out[39];
    ASSERT_TRUE(GuidToText(guid, out, 37, false));
    EXPECT_STREQ(out, text);
    ASSERT_TRUE(GuidToText(guid, out, sizeof out, true));
    EXPECT_EQ(std::string(out), "{" + std::string(text) + "}");

    char braced[64];
    std::snprintf(braced, sizeof braced, "{%s}", text);
    GuidTextToHex(braced);
    EXPECT_EQ(std::string(braced), bytesLe) << text;
  }
}

// ---- Digit blocks ----

TEST(Bcd, EncodeDecodeRoundTrip) {
  u8 block[4];
  ASSERT_EQ(BcdEncodeDigits("12345", 5, block, sizeof block), 0);
  EXPECT_EQ(ToHexUpper(block, 4), "0512345F");
  char digits[8];
  EXPECT_EQ(BcdDecodeDigits(block, 4, digits, sizeof digits), 5);
  EXPECT_STREQ(digits, "12345");

  u8 longer[8];
  ASSERT_EQ(BcdEncodeDigits("1234", 4, longer, sizeof longer), 0);
  EXPECT_EQ(ToHexUpper(longer, 8), "041234FFFFFFFFFF");  // the rest is filled with FF

  std::string many(99, '7');
  u8 big[51];
  ASSERT_EQ(BcdEncodeDigits(many.c_str(), 99, big, sizeof big), 0);
  EXPECT_EQ(big[0], 0x99);
  char back[100];
  EXPECT_EQ(BcdDecodeDigits(big, sizeof big, back, sizeof back), 99);
  EXPECT_EQ(std::string(back), many);
  EXPECT_EQ(BcdDecodeDigits(big, sizeof big, back, 99), -1);  // no room for the terminator

  u8 empty[2];
  ASSERT_EQ(BcdEncodeDigits("", 0, empty, sizeof empty), 0);
  EXPECT_EQ(ToHexUpper(empty, 2), "00FF");
  EXPECT_EQ(BcdDecodeDigits(empty, 2, digits, sizeof digits), 0);
  EXPECT_STREQ(digits, "");
}

TEST(Bcd, EncodeRefusesBadInput) {
  const std::string hundred(100, '1');
  struct Case {
    const char* digits;
    u32 count;
    u32 size;
  } cases[] = {
      {"12345", 5, 3},  // needs 4 bytes
      {"12a45", 5, 4},
      {hundred.c_str(), 100, 60},
      {"12", 2, 1},
  };
  for (const Case& c : cases) {
    u8 block[64];
    std::memset(block, 0x3C, sizeof block);
    EXPECT_EQ(BcdEncodeDigits(c.digits, c.count, block, c.size), -1) << c.digits;
    EXPECT_EQ(block[0], 0x3C) << "nothing is written on failure";
  }
}

TEST(Bcd, Validation) {
  struct Case {
    const char* hex;
    bool valid;
  } cases[] = {
      {"0512345F", true},
      {"05123450", true},  // 0 accepted as filler nibble
      {"0512345F11", false},
      {"0512345FFF00", true},
      {"05123451", false},
      {"051234", false},
      {"0A12", false},
      {"A012", false},
      {"05", false},
      {"00FF", true},
      {"0000", true},
      {"041234", true},
      {"04123400FF", true},
      {"1012345678901234", false},
      {"10123456789012", false},
      {"101234567890", true},
  };
  for (const Case& c : cases) {
    const std::vector<u8> block = Hex(c.hex);
    EXPECT_EQ(BcdIsValid(block.data(), static_cast<u32>(block.size())), c.valid) << c.hex;
  }
  EXPECT_FALSE(BcdIsValid(nullptr, 4));

  // Count 10 needs 6 bytes: exactly 6 given through a heap copy so that the
  // sanitizer sees any read past them.
  const std::vector<u8> exact = Hex("101234567890");
  auto* heap = static_cast<u8*>(std::malloc(exact.size()));
  std::memcpy(heap, exact.data(), exact.size());
  EXPECT_TRUE(BcdIsValid(heap, 6));
  EXPECT_FALSE(BcdIsValid(heap, 5));
  std::free(heap);

  char digits[8] = "junk";
  EXPECT_EQ(BcdDecodeDigits(Hex("0512345F11").data(), 5, digits, sizeof digits), -1);
  EXPECT_STREQ(digits, "");
  EXPECT_EQ(BcdDecodeDigits(Hex("0312A4FF").data(), 4, digits, sizeof digits), -1);  // A is no digit
  EXPECT_EQ(BcdDecodeDigits(Hex("0512345F").data(), 4, digits, 5), -1);              // count not below size
}

TEST(Bcd, PinDigitsFromBlock) {
  struct Case {
    const char* hex;
    u32 size;
    CK_RV rv;
    const char* digits;
  } cases[] = {
      {"1234567890123454", 16, CKR_OK, "1234"},
      {"1234567890123459", 16, CKR_OK, "123456789"},
      {"123456789012345F", 16, CKR_OK, "123456789012345"},
      {"1234567890123450", 17, CKR_OK, "1234567890123450"},
      {"1234567890123450", 16, CKR_FUNCTION_FAILED, ""},
      {"12345678901234", 16, CKR_FUNCTION_FAILED, ""},  // 7 bytes
      {"12345678901234A4", 16, CKR_OK, "1234"},         // a nibble beyond the count is not read
      {"12A4567890123453", 16, CKR_FUNCTION_FAILED, ""},
      {"1234FFFFFFFFFFFFFFFFFFFFFFFFFFFF04", 16, CKR_FUNCTION_FAILED, ""},  // 17 bytes
      {"1234FFFFFFFFFFFFFFFFFFFFFFFFFF04", 16, CKR_OK, "1234"},             // 16 bytes
  };
  for (const Case& c : cases) {
    const std::vector<u8> block = Hex(c.hex);
    Guarded buffer(c.size);
    EXPECT_EQ(PinDigitsFromBlock(block.data(), static_cast<u32>(block.size()), buffer.data(), c.size), c.rv)
        << c.hex;
    if (c.rv == CKR_OK) {
      EXPECT_STREQ(buffer.data(), c.digits) << c.hex;
    }
    EXPECT_TRUE(buffer.Intact());
  }
}

TEST(Bcd, DecimalToBytes) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"256", "0100"},
      {"5", "05"},
      {"0", ""},
      {"", ""},
      {"000255", "FF"},
      {"65536", "010000"},
      {"18446744073709551616", "010000000000000000"},
      {"340282366920938463463374607431768211455", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"12x34", "0C"},  // reading stops at the first non-digit
  };
  for (const Case& c : cases) {
    u32 length = 99;
    u8* bytes = DecimalToBytes(c.text, &length);
    ASSERT_NE(bytes, nullptr) << c.text;
    EXPECT_EQ(ToHexUpper(bytes, length), c.hex) << c.text;
    std::free(bytes);
  }
}

TEST(Bcd, NibblesMulAdd) {
  u8 nibbles[4] = {0, 0, 0xF, 0xF};  // 255
  NibblesMulAdd(nibbles, 4, 3);      // 2553 = 0x9F9
  EXPECT_EQ(ToHexUpper(nibbles, 4), "00090F09");
  u8 full[2] = {0xF, 0xF};    // overflow beyond the first nibble is dropped
  NibblesMulAdd(full, 2, 0);  // 2550 = 0x9F6
  EXPECT_EQ(ToHexUpper(full, 2), "0F06");
}

// ---- Identity ----

TEST(Identity, NeedsAProcessContext) {
  if (ContextGet()) GTEST_SKIP() << "a context exists already in this process";
  char text[25] = "junk";
  EXPECT_FALSE(ConnectionIdentityText(text, sizeof text));
  EXPECT_STREQ(text, "");
}

std::string ExpectedIdentity() {
  ProcessContext* ctx = ContextGet();
  Sha1State sha;
  Sha1Init(&sha);
  const u32 version = ctx->version;
  const u8 le[4] = {static_cast<u8>(version), static_cast<u8>(version >> 8), static_cast<u8>(version >> 16),
                    static_cast<u8>(version >> 24)};
  Sha1Update(&sha, le, 4);
  std::string joined = std::string(ctx->installSpecial) + ctx->installPackage;
  char text[kMaxPath];
  EXPECT_TRUE(OsGetProgramPath(text, sizeof text));
  joined += text;
  if (OsGetMacAddress(text, sizeof text)) joined += text;
  if (OsGetUserName(text, sizeof text)) joined += text;
  Sha1Update(&sha, joined.data(), static_cast<u32>(joined.size()));
  u8 digest[20];
  Sha1Final(&sha, digest);
  return ToHexUpper(digest, 20);
}

TEST(Identity, ConnectionIdentityText) {
  ContextEnsure(false);
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->version, 0x01040035u);
  const std::string digest = ExpectedIdentity();

  struct Case {
    u32 size;
    std::string text;
  } cases[] = {
      {25, digest.substr(0, 24)},  // what the remote-call layer asks for
      {24, digest.substr(0, 22)},  // an even size keeps room for the terminator
      {45, digest + "0000"},
      {1, ""},
  };
  for (const Case& c : cases) {
    Guarded buffer(c.size);
    EXPECT_TRUE(ConnectionIdentityText(buffer.data(), c.size));
    EXPECT_EQ(std::string(buffer.data()), c.text) << c.size;
    EXPECT_TRUE(buffer.Intact()) << c.size;
  }

  // The installation texts are part of the identity.
  char saved[sizeof ctx->installSpecial];
  std::memcpy(saved, ctx->installSpecial, sizeof saved);
  std::strcpy(ctx->installSpecial, "other");
  char changed[25];
  ASSERT_TRUE(ConnectionIdentityText(changed, sizeof changed));
  std::memcpy(ctx->installSpecial, saved, sizeof saved);
  EXPECT_NE(std::string(changed), digest.substr(0, 24));
}

}  // namespace

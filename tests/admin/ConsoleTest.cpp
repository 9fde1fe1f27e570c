// The console primitives read keys from standard input one at a time: fed
// through a pipe here, with standard output caught in a file.
#include <gtest/gtest.h>

#include <string>

#include "admin/CommandTool.h"
#include "admin/CommandToolActions.h"
#include "admin/Console.h"
#include "admin/ConsoleKeys.h"
#include "admin/UpdateCounter.h"

namespace {

// Feeds keys to the line reader, the number selection, the menu and the confirmation, and checks
// the value returned, the abort flag and the echo. The later tests cover the text helpers, the
// wrapped and error output, and how the command tool advances and shows an update counter. Most
// cases sit in tables; where keys or printed text matter, a ConsoleKeys object spans the call
// under test and its Output gives the printed text back.
TEST(Console, ReadLineKeysEchoAndAbort) {
  const struct {
    const char* keys;
    bool masked;
    const char* text;
    bool abort;
    const char* echo;  // what follows the prompt
  } kCases[] = {
      {"1234\r", true, "1234", false, "****\n"},
      {"ab c\n", false, "abc", false, "abc\n"},           // the blank is ignored
      {"ab\x7f" "c\r", false, "ac", false, "ab\b \bc\n"},  // Delete takes one back
      {"\b\bx\r", false, "x", false, "x\n"},               // nothing to take back
      {"12\x1b" "34\r", true, "12", true, "**\n"},         // Escape
      {"9\x03", true, "9", true, "*\n"},                  // Ctrl-C
      {"56", false, "56", true, "56\n"},                  // the input ends
      {"", false, "", true, "\n"},
      {"\xe4\x01x\r", false, "x", false, "x\n"},          // keys outside 33..126
  };
  for (const auto& c : kCases) {
    char buffer[16] = {};
    bool abort = false;
    ConsoleKeys keys(c.keys);
    const u32 length = ConsoleReadLine("Enter:", c.masked, buffer, sizeof buffer, &abort);
    // Taken before the checks because it puts standard output back; a failure message printed
    // earlier would end up in the captured file.
    const std::string output = keys.Output();
    EXPECT_STREQ(buffer, c.text) << c.keys;
    EXPECT_EQ(length, std::string(c.text).size()) << c.keys;
    EXPECT_EQ(abort, c.abort) << c.keys;
    EXPECT_EQ(output, std::string(" Enter: ") + c.echo) << c.keys;
  }
}

TEST(Console, ReadLineStopsAtCapacity) {
  // Five bytes hold four characters and the terminator, so the line ends at "abcd" without Enter,
  // and this counts as a normal end, not as an abort.
  char buffer[5] = {};
  bool abort = false;
  ConsoleKeys keys("abcdefgh\r");
  EXPECT_EQ(ConsoleReadLine("X", false, buffer, sizeof buffer, &abort), 4u) << "an over-long line ends itself";
  keys.Output();
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_FALSE(abort);
}

// The upper bound sets how many characters are read: one hexadecimal digit up to 15, two
// characters from 16, three for 120. Enter ends a shorter input, and two characters are read as
// decimal, so "16" is sixteen. After an abort the result can still be a number, as with "e" and
// Escape giving 14, so a caller has to look at the flag and not at the sign.
TEST(Console, SelectNumberWidthAndDigits) {
  const struct {
    u32 high;
    const char* keys;
    i32 chosen;
    bool abort;
  } kCases[] = {
      {15, "3", 3, false},        // one key, no Enter
      {15, "a", 10, false},       // a hexadecimal digit
      {15, "F", 15, false},
      {15, "\r7", 7, false},      // an empty input asks again
      {12, "d5", 5, false},       // 13 is out of range: asked again
      {16, "16\r", 16, false},    // sixteen needs two characters
      {16, "a\r", 10, false},
      {16, "1\r", 1, false},
      {99, "42", 42, false},      // two characters end the input
      {120, "105", 105, false},
      {15, "\x1b", -1, true},
      {12, "e\x1b", 14, true},    // the last value out of range
      {15, "", -1, true},         // a closed input never hangs
  };
  for (const auto& c : kCases) {
    bool abort = false;
    ConsoleKeys keys(c.keys);
    EXPECT_EQ(ConsoleSelectNumber(0, c.high, &abort), c.chosen) << c.high << " " << c.keys;
    keys.Output();
    EXPECT_EQ(abort, c.abort) << c.keys;
  }
  bool abort = false;
  // No ConsoleKeys here: with equal bounds the call returns without reading a key.
  EXPECT_EQ(ConsoleSelectNumber(4, 4, &abort), 4) << "a single choice asks nothing";
}

// Each block ends its ConsoleKeys before the next one starts, so the real streams are back in
// place between the cases.
TEST(Console, MenuAbortAndConfirm) {
  {
    ConsoleKeys keys("4");
    // The Abort entry is numbered one past the upper bound, 4 for the range 0 to 3, and is
    // reported as -1 and not as its number.
    EXPECT_EQ(ConsoleSelectMenu(0, 3), -1) << "the Abort entry";
    EXPECT_NE(keys.Output().find("    [4] Abort\n\n"), std::string::npos);
  }
  {
    ConsoleKeys keys("2");
    EXPECT_EQ(ConsoleSelectMenu(0, 3), 2);
  }
  {
    ConsoleKeys keys("1");
    EXPECT_TRUE(ConsoleConfirm());
    EXPECT_NE(keys.Output().find("\n Continue?\n\n    [0] NO\n    [1] YES\n\n"), std::string::npos);
  }
  {
    ConsoleKeys keys("0");
    EXPECT_FALSE(ConsoleConfirm());
  }
  {
    ConsoleKeys keys("");
    EXPECT_FALSE(ConsoleConfirm()) << "a closed input is no YES";
  }
}

TEST(Console, Texts) {
  char out[64];
  // Printable text of two or more bytes is quoted. A single byte, an unprintable one or a quote
  // inside the text turns the whole value into hexadecimal: a'b becomes 61 27 62.
  const struct {
    const char* bytes;
    u32 length;
    const char* text;
  } kBytes[] = {{"AB", 2, "'AB'"}, {"A", 1, "41"}, {"a'b", 3, "612762"}, {"\x01\xff", 2, "01FF"}, {"", 0, ""}};
  for (const auto& c : kBytes) {
    ConsoleFormatBytes(reinterpret_cast<const u8*>(c.bytes), c.length, out, sizeof out);
    EXPECT_STREQ(out, c.text) << c.bytes;
  }
  // The quoted text would need eight characters and a terminator; with room for four bytes the
  // result is empty, not cut.
  ConsoleFormatBytes(reinterpret_cast<const u8*>("abcdef"), 6, out, 4);
  EXPECT_STREQ(out, "") << "what does not fit is empty";

  // The number picks the word that replaces PIN: 0 gives SO-KEY, 2 gives PUK and 1 keeps PIN. This
  // text holds the word twice, so both places have to change.
  ConsoleCredentialText("Enter old PIN: PIN", 0, out, sizeof out);
  EXPECT_STREQ(out, "Enter old SO-KEY: SO-KEY");
  ConsoleCredentialText("Token PIN changed", 2, out, sizeof out);
  EXPECT_STREQ(out, "Token PUK changed");
  ConsoleCredentialText("Token PIN changed", 1, out, sizeof out);
  EXPECT_STREQ(out, "Token PIN changed");

  ConsoleGroupText("00112233445566778899AABBCCDDEEFF", out, sizeof out);
  EXPECT_STREQ(out, "0011 2233 4455 6677 8899 AABB CCDD EEFF") << "16 bytes in eight groups";

  // An array and not a literal, since the label is trimmed in place; the blanks at the end and the
  // "(PIN)" both go.
  char label[32] = "PIV Card (PIN)  ";
  ConsoleTrimLabel(label);
  EXPECT_STREQ(label, "PIV Card");
}

// An indent of 22 leaves 78 - 22 = 56 columns, so 100 characters split into 56 and 44. The first
// line gets no indent, the next one gets 22 blanks. An empty text still ends its line, while an
// indent of 78 leaves no column and prints nothing.
TEST(Console, WrappedAtColumn78) {
  const std::string text(100, 'x');
  ConsoleKeys keys("");
  ConsolePrintWrapped(text.c_str(), 22);
  ConsolePrintWrapped("", 22);
  ConsolePrintWrapped("never", 78);
  const std::string output = keys.Output();
  EXPECT_EQ(output, std::string(56, 'x') + "\n" + std::string(22, ' ') + std::string(44, 'x') + "\n\n");
}

TEST(Console, ErrorNamesTheCode) {
  ConsoleKeys keys("");
  ConsolePrintError("Login failed", 0xA0);
  ConsolePrintError("New and confirm PIN not equal", kConsolePinsNotEqual);
  ConsolePrintError("Plain");
  EXPECT_EQ(keys.Output(),
            "\n ERROR - Login failed: CKR_PIN_INCORRECT\n"
            "\n ERROR - New and confirm PIN not equal: CKR_PINS_NOT_EQUAL\n"
            "\n ERROR - Plain\n");
}

TEST(CommandTool, UpdateCounterChanges) {
  const char* now = "20261219235959Z";
  // The first form counts big-endian with a carry, 000001FF to 00000200, and clears the second
  // number. The second keeps its number 0005 and clears the four bytes after it. The six-byte form
  // clears byte 0, adds one to byte 1 and to two little-endian pairs: FF 00 becomes 00 01, and 10
  // 20 becomes 11 20.
  const struct {
    std::vector<u8> before;
    std::vector<u8> after;
  } kCases[] = {
      {{0x02, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x02, 0x04, 0x5F, 0x01, 0x02, 0x03},
       {0x02, 0x04, 0x00, 0x00, 0x02, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00}},
      {{0x02, 0x02, 0x00, 0x05, 0x04, 0x04, 0x5F, 0x00, 0x00, 0x00},
       {0x02, 0x02, 0x00, 0x05, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00}},
      {{0x07, 0x09, 0xFF, 0x00, 0x10, 0x20}, {0x00, 0x0A, 0x00, 0x01, 0x11, 0x20}},
  };
  for (const auto& c : kCases) {
    std::vector<u8> value = c.before;
    ASSERT_TRUE(CommandToolAdvanceCounter(value.data(), static_cast<u32>(value.size()), now));
    EXPECT_EQ(value, c.after);
  }
  // A tag and length of 18 0F announce 15 characters of time. They are overwritten with the given
  // time, and the two bytes behind them, at 17 and 18, become zero.
  std::vector<u8> general = {0x18, 0x0F};
  const std::string old = "20200101000000Z";
  general.insert(general.end(), old.begin(), old.end());
  general.insert(general.end(), {0xAA, 0xBB});
  ASSERT_TRUE(CommandToolAdvanceCounter(general.data(), static_cast<u32>(general.size()), now));
  EXPECT_EQ(std::string(general.begin() + 2, general.begin() + 17), now);
  EXPECT_EQ(general[17], 0);
  EXPECT_EQ(general[18], 0);
  std::vector<u8> unknown = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_FALSE(CommandToolAdvanceCounter(unknown.data(), 7, now));
  // Ten bytes like the second form above, but with an inner length of 3 instead of 2: the size
  // alone does not select a form.
  std::vector<u8> wrongTag = {0x02, 0x03, 0, 5, 4, 4, 0, 0, 0, 0};
  EXPECT_FALSE(CommandToolAdvanceCounter(wrongTag.data(), 10, now));
}

TEST(CommandTool, UpdateCounterTexts) {
  // The layout follows the size and, for ten bytes, the tags: 02 02 with 04 04 gives number and
  // time, other ten-byte values are just grouped. Four zero bytes read as 'Never', and sizes
  // without a layout come back as they are.
  const struct {
    const char* hex;
    const char* text;
  } kCases[] = {
      {"00000000", "'Never'"},
      {"0102", "0102"},
      {"010203040506", "01 02 0304 0506"},
      {"02020005040400000000", "0005 / 'Never'"},
      {"0A0B0C0D0E0F10111213", "0A 0B 0C0D 0E 0F 10111213"},
      {"020400000001020400000000", "020400000001020400000000"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CommandToolCounterText(c.hex), c.text) << c.hex;
  const std::string timed = CommandToolCounterText("0202000504045F000000");
  // The checks cover the frame of the time and that it is not 'Never', not the date text itself.
  EXPECT_EQ(timed.rfind("0005 / '", 0), 0u) << timed;
  EXPECT_EQ(timed.back(), '\'');
  EXPECT_NE(timed, "0005 / 'Never'");
}

}  // namespace

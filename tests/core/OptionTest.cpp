#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Option.h"

namespace {

std::string Owned(char* text) {
  std::string result = text ? text : "<null>";
  std::free(text);
  return result;
}

struct GetCase {
  const char* text;
  const char* name;
  bool present;
  const char* value;
};

TEST(OptionRead, ValuesFlagsAndQuotes) {
  const GetCase cases[] = {
      {"-file a.txt -id 5", "-id", true, "5"},
      {"-file a.txt -id 5", "-file", true, "a.txt"},
      {"-file a.txt -id 5", "-fi", false, ""},  // followed by a letter
      {"-identity 4 -id 7", "-id", true, "7"},  // the search goes on past -identity
      {"-content \"a b\" -x", "-content", true, "a b"},
      {"-content \"a b", "-content", true, "a b"},  // no closing quote: to the end
      {"-force -id 3", "-force", true, ""},         // a flag
      {"-id \"-3\"", "-id", true, "-3"},            // quoted values may begin with a dash
      {"-id -3", "-id", true, ""},
      {"run -id", "-id", true, ""},  // at the very end
      {"-id   5", "-id", true, "5"},
      {"-id \"\" -x 1", "-id", true, ""},
      {"", "-id", false, ""},
      {"-id 5", "", false, ""},
  };
  for (const GetCase& c : cases) {
    char value[32] = "stale";
    EXPECT_EQ(HelperGetOption(c.text, c.name, value, sizeof value), c.present) << c.text << " " << c.name;
    EXPECT_STREQ(value, c.value) << c.text << " " << c.name;
    EXPECT_EQ(HelperHasOption(c.text, c.name), c.present) << c.text << " " << c.name;
  }
  EXPECT_FALSE(HelperGetOption(nullptr, "-id", nullptr, 0));
  EXPECT_FALSE(HelperGetOption("-id 5", nullptr, nullptr, 0));
}

TEST(OptionRead, BufferBounds) {
  char value[4] = "xyz";
  EXPECT_TRUE(HelperGetOption("-name abcdefgh", "-name", value, sizeof value));
  EXPECT_STREQ(value, "abc");  // cut to size - 1 and still a success
  char one[1] = {'x'};
  EXPECT_TRUE(HelperGetOption("-name abc", "-name", one, 1));
  EXPECT_EQ(one[0], '\0');
  char none[2] = {'q', 'q'};
  EXPECT_FALSE(HelperGetOption("-name abc", "-name", none, 0));  // no room for any value
  EXPECT_EQ(none[0], 'q');
}

TEST(OptionRead, Numbers) {
  u32 n = 7;
  EXPECT_TRUE(HelperGetOptionNumber("-force -id 3", "-force", &n));
  EXPECT_EQ(n, 0xFFFFFFFFu);
  EXPECT_TRUE(HelperGetOptionNumber("-force -id 3", "-id", &n));
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(HelperGetOptionNumber("-t 0x1F", "-t", &n));
  EXPECT_EQ(n, 0x1Fu);
  EXPECT_TRUE(HelperGetOptionNumber("-t -5", "-t", &n));  // a flag: empty
  EXPECT_EQ(n, 0xFFFFFFFFu);
  EXPECT_TRUE(HelperGetOptionNumber("-t \"-5\"", "-t", &n));
  EXPECT_EQ(n, static_cast<u32>(-5));
  n = 7;
  EXPECT_FALSE(HelperGetOptionNumber("-x 1", "-t", &n));
  EXPECT_EQ(n, 7u);
}

// A lone "-" behind the first whole option word: the value read from
// standard input.
TEST(OptionRead, DashValue) {
  const struct {
    const char* text;
    bool dash;
  } kCases[] = {
      {"-pin - -slot 1", true}, {"-pin   -", true},    {"-x 1 -pin -", true}, {"-pin 123", false},
      {"-pin -slot 1", false},  {"-pin", false},       {"-pin1 -", false},    {"a-pin -", false},
      {"-pin 1 -pin -", false}, {"-pin \"-\"", false}, {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(HelperIsDashOptionValue(c.text, "-pin"), c.dash) << c.text;
  EXPECT_FALSE(HelperIsDashOptionValue(nullptr, "-pin"));
}

TEST(OptionReplace, ValuesAndRefusals) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
    const char* result;
  } cases[] = {
      {"-a 1 -b 2", "-a", "X", "-a X -b 2"},
      {"-a 1", "-a", "longer", "-a longer"},
      {"-a \"x y\" -b", "-a", "Z", "-a \"Z\" -b"},
      {"-abc 1 -a 2", "-a", "", "-abc 1 -a "},
      {"-b 2", "-a", "X", "<null>"},
      {"-b 2 -a", "-a", "X", "<null>"},        // no blank behind the name
      {"-a \"open end", "-a", "X", "<null>"},  // unclosed quote
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Owned(HelperReplaceOptionValue(c.text, c.name, c.value)), c.result) << c.text;
  }
  EXPECT_EQ(Owned(HelperReplaceOptionValue(nullptr, "-a", "X")), "<null>");
}

TEST(OptionMask, SingleName) {
  char text[] = "-pin \"12 34\" -pwd x -PINPAD 5";
  HelperMaskOption(text, "pin");
  EXPECT_STREQ(text, "-pin \"*****\" -pwd x -PINPAD *");
  HelperMaskOption(text, "pwd");
  EXPECT_STREQ(text, "-pin \"*****\" -pwd * -PINPAD *");

  char spaced[] = "-pin   9876 -x";
  HelperMaskOption(spaced, "pin");
  EXPECT_STREQ(spaced, "-pin   **** -x");
  char open[] = "-pin \"12 34";
  HelperMaskOption(open, "pin");
  EXPECT_STREQ(open, "-pin \"*****");
  char end[] = "-a -pin";
  HelperMaskOption(end, "pin");
  EXPECT_STREQ(end, "-a -pin");
  HelperMaskOption(nullptr, "pin");
}

TEST(OptionMask, SecretNames) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"-pin", true},        {"pin", true},       {"-newpin", true}, {"-PIN2", true},   {"-pinpad", true},
      {"-sokey", true},      {"-adminkey", true}, {"-key", true},    {"-puk", true},    {"-password", true},
      {"-passphrase", true}, {"-pwd", true},      {"-oldpwd", true}, {"-secret", true}, {"-totp", true},
      {"-keyid", false},     {"-token", false},   {"-file", false},  {"-id", false},    {"-", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HelperIsSecretOption(c.name), c.secret) << c.name;
  }
  EXPECT_FALSE(HelperIsSecretOption(nullptr));
}

TEST(OptionMask, CommandLines) {
  const struct {
    const char* command;
    const char* masked;
  } cases[] = {
      {"-config set -pin 1234 -x y", "-config set -pin ******** -x y"},
      {"-newpin 1 -oldpin \"a b\" -sokey 0102", "-newpin ******** -oldpin \"********\" -sokey ********"},
      {"-pin -pwd s3cr3t", "-pin -pwd ********"},  // the next option hides its own value
      {"-pin -force", "-pin ********"},            // whatever else follows is hidden
      {"-pin   1234", "-pin   ********"},
      {"-pin \"open 12", "-pin \"********"},
      {"-token T -keyid 5 -pin", "-token T -keyid 5 -pin"},
      {"-pin \"\" -x", "-pin \"\" -x"},
      {"-login -PassWord hunter2 -user bob", "-login -PassWord ******** -user bob"},
      {"--change-pin --new-pin 4711", "--change-pin --new-pin ********"},
      {"--pin=4711 -x y", "--pin=******** -x y"},
      {"-password=hunter2", "-password=********"},
      {"\"--pin=47 11\" -x", "\"--pin=********\" -x"},
      {"-pin= -x", "-pin= -x"},
      {"-label=pin 1", "-label=pin 1"},  // the name is what comes before the '='
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Owned(HelperMaskCommandLine(c.command)), c.masked) << c.command;
  }
  EXPECT_EQ(Owned(HelperMaskCommandLine(nullptr)), "<null>");
}

// Whatever a reader would take as the value of a secret option must be gone
// from the masked line.
TEST(OptionMask, NoReadableSecretSurvives) {
  const char* commands[] = {
      "-pin 4711 -puk 99887766",
      "-x -pin \"47 11\" -pwd hunter2",
      "-pin -pwd hunter2",
      "-a-pin 4711",
      "-sopin  4711",
      "-pin 1 -pin 4711",
      "-y \"-pin 4711\"",
  };
  const char* names[] = {"-pin", "-puk", "-pwd", "-sopin"};
  for (const char* command : commands) {
    std::string masked = Owned(HelperMaskCommandLine(command));
    for (const char* name : names) {
      char value[64];
      if (HelperGetOption(command, name, value, sizeof value) && value[0]) {
        EXPECT_EQ(masked.find(value), std::string::npos) << command << " -> " << masked;
      }
    }
  }
}

}  // namespace

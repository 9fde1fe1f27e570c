// The JSON pieces of the native-messaging wrapper: string tokens with every
// escape, values passed over whole, and the string token of a text.
#include <gtest/gtest.h>

#include <string>

#include "core/JsonText.h"

namespace {

// The decoded string token, or "<bad>"; the bytes left behind it.
std::string Decode(const std::string& token, std::string* rest = nullptr) {
  const char* at = token.data();
  std::string out(token.size(), '\0');
  u32 length = 0;
  if (!JsonDecodeString(&at, token.data() + token.size(), out.data(), &length)) return "<bad>";
  if (rest) rest->assign(at, token.data() + token.size());
  out.resize(length);
  return out;
}

TEST(JsonText, StringTokens) {
  struct Case {
    std::string token;
    std::string decoded;
  };
  const Case kCases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      // Refused: no closing quote, bad escapes, lone or reversed surrogates,
      // raw control characters, bytes that are not UTF-8.
      {R"("open)", "<bad>"},
      {R"("\x")", "<bad>"},
      {R"("\u12")", "<bad>"},
      {R"("\u12G4")", "<bad>"},
      {R"("\ud83d")", "<bad>"},
      {R"("\ud83d\u0041")", "<bad>"},
      {R"("\ude00\ud83d")", "<bad>"},
      {"\"tab\there\"", "<bad>"},
      {"\"\xC3\"", "<bad>"},
      {"\"\xC0\xAF\"", "<bad>"},
      {"\"\xED\xA0\x80\"", "<bad>"},
      {"\"\xF4\x90\x80\x80\"", "<bad>"},
      {"plain", "<bad>"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Decode(c.token), c.decoded) << c.token;
  std::string rest;
  EXPECT_EQ(Decode(R"("a" , "b")", &rest), "a");
  EXPECT_EQ(rest, R"( , "b")");
}

TEST(JsonText, DecodingInPlaceNeverOvertakesTheReader) {
  std::string buffer = R"(  "\u00e9\ud83d\ude00\n x\"")";
  const char* at = buffer.data() + 2;
  u32 length = 0;
  ASSERT_TRUE(JsonDecodeString(&at, buffer.data() + buffer.size(), buffer.data(), &length));
  EXPECT_EQ(buffer.substr(0, length), "\xC3\xA9\xF0\x9F\x98\x80\n x\"");
}

TEST(JsonText, ValuesPassedOverWhole) {
  struct Case {
    std::string text;
    bool ok;
    size_t rest;  // bytes left after the value
  };
  const Case kCases[] = {
      {"0", true, 0},
      {"-12.5e+3 ", true, 1},
      {"true", true, 0},
      {"null,", true, 1},
      {" [1, \"a\", {}] x", true, 2},
      {R"({"a":{"b":[]},"c":false})", true, 0},
      {"01", true, 1},
      {"-", false, 0},
      {"1.", false, 0},
      {"1e", false, 0},
      {"tru", false, 0},
      {"[1,]", false, 0},
      {"{\"a\" 1}", false, 0},
      {"{1:2}", false, 0},
      {"[", false, 0},
      {"", false, 0},
  };
  for (const Case& c : kCases) {
    const char* at = c.text.data();
    const char* end = c.text.data() + c.text.size();
    EXPECT_EQ(JsonSkipValue(&at, end), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(static_cast<size_t>(end - at), c.rest) << c.text;
    }
    if (!c.ok) {
      EXPECT_EQ(at, c.text.data()) << c.text;
    }
  }
  // Nesting is bounded.
  const std::string deep = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  const std::string fits = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  const char* at = deep.data();
  EXPECT_FALSE(JsonSkipValue(&at, deep.data() + deep.size()));
  at = fits.data();
  EXPECT_TRUE(JsonSkipValue(&at, fits.data() + fits.size()));
}

TEST(JsonText, EncodedStringsDecodeBack) {
  EXPECT_EQ(JsonEncodeString("say \"hi\" \\ /"), R"("say \"hi\" \\ /")");
  EXPECT_EQ(JsonEncodeString("\b\f\n\r\t\x01\x1F\x7F"), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7F\"");
  EXPECT_EQ(JsonEncodeString("\xC3\xA9\xF0\x9F\x98\x80"), "\"\xC3\xA9\xF0\x9F\x98\x80\"");
  // A byte that is not part of UTF-8 stays readable as its own value.
  EXPECT_EQ(JsonEncodeString("a\xE9z"), R"("a\u00e9z")");
  for (const std::string& text :
       {std::string("plain"), std::string("\"\\\n\x01 \xC3\xA9", 7), std::string()}) {
    EXPECT_EQ(Decode(JsonEncodeString(text)), text);
  }
}

}  // namespace

// The WebAuthn request reader and base64url; the whole command runs
// against a security key and python3-fido2 in tests/admin/webauthn.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../fuzz/WebAuthnJsonFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/Encoding.h"
#include "core/WebAuthn.h"

namespace {

std::string Value(const char* text, const char* name, u32 n = 0) {
  char* value = JsonGetNthValue(text, name, n);
  std::string out = value ? value : "<none>";
  std::free(value);
  return out;
}

TEST(JsonGetValue, ReadsEachKindOfValue) {
  struct Case {
    const char* text;
    const char* name;
    u32 n;
    const char* want;
  };
  const Case cases[] = {
      {R"({"challenge": "abc"})", "challenge", 0, "abc"},
      {R"({"challenge":"abc"})", "challenge", 0, "abc"},
      {R"({"challenge" : "abc"})", "challenge", 0, "abc"},
      // No escapes: a quoted value stops at its first quote.
      {R"({"challenge": "ab\"cd"})", "challenge", 0, "ab\\"},
      {R"({"rp": {"id": "x", "o": {"a": 1}}, "id": "y"})", "rp", 0, R"({"id": "x", "o": {"a": 1}})"},
      {R"({"p": [{"alg": -7}, [1, 2]], "q": 1})", "p", 0, R"([{"alg": -7}, [1, 2]])"},
      {R"([{"alg": -7}, {"alg": -257}, {"alg" : 3 }])", "alg", 0, "-7"},
      {R"([{"alg": -7}, {"alg": -257}, {"alg" : 3 }])", "alg", 1, "-257"},
      {R"([{"alg": -7}, {"alg": -257}, {"alg" : 3 }])", "alg", 2, "3"},
      {R"([{"alg": -7}, {"alg": -257}, {"alg" : 3 }])", "alg", 3, "<none>"},
      {R"({"hmacCreateSecret": true})", "hmacCreateSecret", 0, "true"},
      {R"({"a": 12)", "a", 0, "12"},
      // A quoted name not followed by a colon is no member.
      {R"({"list": ["id", "x"], "id": "real"})", "id", 0, "real"},
      // The first occurrence anywhere, nested or not.
      {R"({"user": {"id": "u"}, "id": "top"})", "id", 0, "u"},
      {R"({"challenge": "abc)", "challenge", 0, "<none>"},
      {R"({"challenge": ""})", "challenge", 0, "<none>"},
      {R"({"rp": {"id": "x")", "rp", 0, "<none>"},
      {R"({"p": [[1])", "p", 0, "<none>"},
      {R"({"a": })", "a", 0, "<none>"},
      {R"({"a":)", "a", 0, "<none>"},
      {R"({"b": 1})", "a", 0, "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Value(c.text, c.name, c.n), c.want) << c.text << " " << c.name << " " << c.n;
  }
  EXPECT_EQ(JsonGetValue(nullptr, "a"), nullptr);
  EXPECT_EQ(JsonGetValue("{}", nullptr), nullptr);
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBothAlphabets) {
  const u8 bytes[] = {0xFB, 0xFF, 0xBF, 0x01};
  char* text = Base64UrlEncode(bytes, sizeof bytes);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "-_-_AQ");
  u8* back = nullptr;
  ASSERT_EQ(Base64UrlDecode(&back, text, static_cast<u32>(std::strlen(text))), 4);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  std::free(back);
  std::free(text);
  ASSERT_EQ(Base64UrlDecode(&back, "+/+/AQ==", 8), 4);
  EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
  std::free(back);
  EXPECT_EQ(Base64UrlEncode(bytes, 0), nullptr);
  EXPECT_EQ(Base64UrlDecode(&back, "", 0), -1);
  EXPECT_EQ(back, nullptr);
}

TEST(WebAuthnTemplates, BuiltInsHoldTheirMarkers) {
  for (const char* marker : {"{CHALLENGE}", "{ORIGIN}", "{CROSS-ORIGIN}"}) {
    EXPECT_NE(std::strstr(kWebAuthnClientDataTemplate, marker), nullptr) << marker;
  }
  for (const char* marker : {"{CRED-ID}", "{CLIENT-DATA}", "{ATTESTATION-OBJECT}", "{HMAC-SECRET}",
                             "{CRED-DISPLAY-NAME}"}) {
    EXPECT_NE(std::strstr(kWebAuthnCreateResultTemplate, marker), nullptr) << marker;
  }
}

TEST(WebAuthnJsonCorpus, ReplaysEveryInput) { testcorpus::Replay("webauthnjson", fuzz::WebAuthnJsonFuzzOne); }

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "pkcs11/HelperPkcs11TokenValue.h"
#include "tokens/TokenPinTestSupport.h"

namespace {

FakePinToken* g_token = nullptr;

CToken* Resolve(u32 slotId) { return slotId == 100 ? g_token : nullptr; }

class TokenPinValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    g_token = &token_;
    HelperPkcs11SetTokenResolver(Resolve);
  }
  void TearDown() override {
    HelperPkcs11SetTokenResolver(nullptr);
    g_token = nullptr;
  }

  std::string Get(bool isPrivate, const char* name, u32 capacity = 64) {
    std::string buffer(capacity, 'x');
    if (!HelperPkcs11GetTokenValue(100, isPrivate, name, buffer.data(), capacity)) return "<none>";
    return buffer.c_str();
  }

  FakePinToken token_;
};

TEST_F(TokenPinValueStoreTest, SetGetReplaceRemove) {
  EXPECT_EQ(Get(false, "A"), "<none>");
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "A", "one"));
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "AB", "two=2; x"));
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "Empty", "kept"));
  EXPECT_EQ(Get(false, "A"), "one");
  EXPECT_EQ(Get(false, "AB"), "two=2; x");
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "A", "uno"));
  EXPECT_EQ(Get(false, "A"), "uno");
  EXPECT_EQ(Get(false, "AB"), "two=2; x");
  // An empty text removes the value; the other values stay.
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "A", ""));
  EXPECT_EQ(Get(false, "A"), "<none>");
  EXPECT_EQ(Get(false, "AB"), "two=2; x");
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "AB", nullptr));
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "Empty", nullptr));
  // Nothing left: the object goes.
  EXPECT_TRUE(token_.objects.empty());
  // Removing what was never there is no failure and makes no object.
  EXPECT_TRUE(HelperPkcs11SetTokenValue(100, false, "Never", nullptr));
  EXPECT_TRUE(token_.objects.empty());
}

TEST_F(TokenPinValueStoreTest, ValueMustFitWithItsTerminator) {
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "N", "12345"));
  EXPECT_EQ(Get(false, "N", 6), "12345");
  EXPECT_EQ(Get(false, "N", 5), "<none>");
  char one[1] = {'x'};
  EXPECT_FALSE(HelperPkcs11GetTokenValue(100, false, "N", one, 1));
  EXPECT_EQ(one[0], '\0');
  EXPECT_FALSE(HelperPkcs11GetTokenValue(100, false, "N", nullptr, 10));
}

TEST_F(TokenPinValueStoreTest, PrivateValuesNeedALogin) {
  EXPECT_FALSE(HelperPkcs11SetTokenValue(100, true, "S", "secret"));
  EXPECT_TRUE(token_.objects.empty());
  token_.loggedIn = true;
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, true, "S", "secret"));
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "S", "public"));
  EXPECT_EQ(Get(true, "S"), "secret");
  EXPECT_EQ(Get(false, "S"), "public");
  EXPECT_EQ(token_.objects.size(), 2u);
  token_.loggedIn = false;
  EXPECT_EQ(Get(true, "S"), "<none>");
  EXPECT_EQ(Get(false, "S"), "public");
  // Without the login no second private object is made.
  EXPECT_FALSE(HelperPkcs11SetTokenValue(100, true, "T", "x"));
  EXPECT_EQ(token_.objects.size(), 2u);
}

TEST_F(TokenPinValueStoreTest, RefusesWhatTheEncodingCannotCarry) {
  const struct {
    const char* name;
    const char* value;
  } refused[] = {
      {nullptr, "v"},       {"", "v"},     {"a=b", "v"}, {"a\nb", "v"}, {"a\rb", "v"},
      {"a", "line\nbreak"}, {"a", "cr\r"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(HelperPkcs11SetTokenValue(100, false, c.name, c.value)) << (c.name ? c.name : "(null)");
  }
  EXPECT_TRUE(token_.objects.empty());
  // Unknown slots and a missing resolver give nothing.
  EXPECT_FALSE(HelperPkcs11SetTokenValue(7, false, "a", "v"));
  HelperPkcs11SetTokenResolver(nullptr);
  EXPECT_FALSE(HelperPkcs11SetTokenValue(100, false, "a", "v"));
  EXPECT_EQ(Get(false, "a"), "<none>");
}

TEST_F(TokenPinValueStoreTest, ForeignLinesSurviveAndFailedWritesReport) {
  token_.PutObject("TokenValues", false, "junk without separator\nA=1\n=odd\nB=2");
  EXPECT_EQ(Get(false, "A"), "1");
  EXPECT_EQ(Get(false, "B"), "2");
  ASSERT_TRUE(HelperPkcs11SetTokenValue(100, false, "A", "3"));
  const std::string text = token_.ObjectValue("TokenValues");
  EXPECT_NE(text.find("junk without separator\n"), std::string::npos) << text;
  EXPECT_NE(text.find("=odd\n"), std::string::npos) << text;
  EXPECT_EQ(Get(false, "A"), "3");
  EXPECT_EQ(Get(false, "B"), "2");
  token_.failWrites = true;
  EXPECT_FALSE(HelperPkcs11SetTokenValue(100, false, "A", "4"));
  EXPECT_EQ(Get(false, "A"), "3");
}

}  // namespace

// The system's PIN prompt through a scripted pinentry: what it is told,
// the PIN it answers, cancelling, and the texts that must not break the
// protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "logon/PromptPin.h"
#include "logon/ScriptedPinentry.h"
#include "system/OsTestRoot.h"

namespace {

TEST(PromptPinEscape, TextsAndDataLines) {
  EXPECT_EQ(PromptPinEscape("PIN of card"), "PIN of card");
  // A line end in a text cannot start a command of its own.
  EXPECT_EQ(PromptPinEscape("a\nGETPIN\r%"), "a%0AGETPIN%0D%25");
  EXPECT_EQ(PromptPinEscape(nullptr), "");
  const struct {
    const char* line;
    bool ok;
    const char* text;
  } cases[] = {
      {"1234", true, "1234"},
      {"12%2534", true, "12%34"},
      {"%0a%0D", true, "\n\r"},
      {"12%", false, "12"},
      {"12%4", false, "12"},
      {"12%zz", false, "12"},
      {"12%00", false, "12"},  // no zero byte inside a PIN
  };
  for (const auto& c : cases) {
    char text[32];
    std::strcpy(text, c.line);
    EXPECT_EQ(PromptPinUnescape(text), c.ok) << c.line;
    EXPECT_STREQ(text, c.text) << c.line;
  }
}

TEST(PromptPin, AsksThroughPinentry) {
  OsTestRoot root;
  ScriptedPinentry pinentry(root.Path(""), "12%2534\nCANCEL\n\nSILENT\n" + std::string(80, '7') + "\n");
  char pin[64];
  std::memset(pin, 'z', sizeof pin);
  ASSERT_TRUE(PromptPinByCredUI(nullptr, "Log in", "Card\nGETPIN", nullptr, 0, pin, sizeof pin, 30));
  EXPECT_STREQ(pin, "12%34");
  std::string log = pinentry.Log();
  EXPECT_NE(log.find("SETTITLE Log in\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SETDESC Card%0AGETPIN\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SETTIMEOUT 30\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SETERROR"), std::string::npos) << log;
  EXPECT_EQ(ScriptedPinentry::Count(log, "\nGETPIN\n"), 1u) << log;
  EXPECT_NE(log.find("BYE\n"), std::string::npos) << log;

  // A repeated prompt names the error of the last one; cancelling fails.
  EXPECT_FALSE(PromptPinByCredUI(nullptr, "Log in", nullptr, nullptr, 0xA0, pin, sizeof pin));
  EXPECT_STREQ(pin, "");
  log = pinentry.Log();
  EXPECT_NE(log.find("SETERROR CKR_PIN_INCORRECT\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SETTIMEOUT 600\n"), std::string::npos) << log;
  // An empty PIN is a PIN; a program that hangs up, or a PIN that does not
  // fit, is none.
  std::memset(pin, 'z', sizeof pin);
  EXPECT_TRUE(PromptPinByCredUI(nullptr, "x", "y", nullptr, 0, pin, sizeof pin));
  EXPECT_STREQ(pin, "");
  EXPECT_FALSE(PromptPinByCredUI(nullptr, "x", "y", nullptr, 0, pin, sizeof pin));
  EXPECT_FALSE(PromptPinByCredUI(nullptr, "x", "y", nullptr, 0, pin, sizeof pin));
  EXPECT_STREQ(pin, "");
}

TEST(PromptPin, NoPinentryNoPin) {
  OsTestRoot root;
  ScopedVariable path("PATH", root.Path("").c_str());
  char pin[16] = "z";
  EXPECT_FALSE(PromptPinByCredUI(nullptr, "x", "y", nullptr, 0, pin, sizeof pin));
  EXPECT_STREQ(pin, "");
}

}  // namespace

// The PIN prompt through the credential dialog's stand-in: the dialog is
// pre-filled with the container's certificate logon and shows the mapped
// error of the last try; its answer's PIN arrives protected and is
// unprotected; cancelled and hostile answers give no PIN; without a test's
// answer the stand-in asks a scripted pinentry. No PIN reaches the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Trace.h"
#include "logon/KerberosLogon.h"
#include "logon/PromptPin.h"
#include "logon/ScriptedPinentry.h"
#include "platform/Credui.h"
#include "platform/PlatformText.h"
#include "system/LoadCredui.h"
#include "system/LoadOle32.h"
#include "system/OsPinentry.h"
#include "system/OsTestRoot.h"

namespace {

using Bytes = std::vector<u8>;

std::string Narrow(const char16_t* text) { return PlatformToUtf8(text); }

class PromptPin : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformCredUiClear();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    PlatformCredUiClear();
  }
  // The fixed texts and the default container are the values the tests later read back from the
  // recorded prompt. The parent 0x1234 is no real window, only a value to recognise when it
  // arrives at the dialog.
  bool Ask(u32 lastResult, char* pin, u32 size, const char* container = "c-1") {
    return PromptPinByCredUI(reinterpret_cast<void*>(0x1234), "Log in", "Card PIN", nullptr, "Vemox CSP",
                             container, lastResult, pin, size);
  }
  OsTestRoot root_;
};

TEST_F(PromptPin, TheDialogIsPrefilledAndItsProtectedPinIsTaken) {
  PlatformCredUiAnswerPin("1234");
  char pin[64];
  // The filler has no terminator, so the string compared below ends only where the call itself
  // wrote a zero.
  std::memset(pin, 'z', sizeof pin);
  ASSERT_TRUE(Ask(0, pin, sizeof pin));
  EXPECT_STREQ(pin, "1234");
  const auto prompts = PlatformCredUiPrompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].parent, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(Narrow(prompts[0].caption.c_str()), "Log in");
  EXPECT_EQ(Narrow(prompts[0].message.c_str()), "Card PIN");
  EXPECT_EQ(prompts[0].authError, 0u);
  EXPECT_EQ(prompts[0].flags, kCredUiWinInCredOnly);
  char16_t *csp = nullptr, *container = nullptr, *given = nullptr;
  // Starting at 7 makes the later check for 0 prove that the parser wrote the value.
  u32 keySpec = 7;
  ASSERT_TRUE(ParseCertificateLogon(prompts[0].input.data(), static_cast<u32>(prompts[0].input.size()),
                                    nullptr, nullptr, &given, nullptr, &csp, &container, nullptr, &keySpec));
  EXPECT_EQ(Narrow(csp), "Vemox CSP");
  EXPECT_EQ(Narrow(container), "c-1");
  EXPECT_EQ(Narrow(given), "");
  EXPECT_EQ(keySpec, 0u);
  std::free(csp);
  std::free(container);
  std::free(given);
  EXPECT_EQ(TraceLines::Dump().find("1234"), std::string::npos) << TraceLines::Dump();

  // What the dialog hands back: the logon with the PIN protected, never in
  // the clear.
  WinCredUiInfo info{sizeof(WinCredUiInfo), nullptr, u"m", u"c", nullptr};
  void* answer = nullptr;
  u32 size = 0;
  PlatformCredUiAnswerPin("2468");
  ASSERT_EQ(LoadCredui().CredUIPromptForWindowsCredentialsW(&info, 0, nullptr, prompts[0].input.data(),
                                                            static_cast<u32>(prompts[0].input.size()),
                                                            &answer, &size, nullptr, kCredUiWinInCredOnly),
            0u);
  // The bytes are copied out first, since the answer belongs to the caller and is freed on the
  // next line.
  const Bytes bytes(static_cast<u8*>(answer), static_cast<u8*>(answer) + size);
  LoadOle32().CoTaskMemFree(answer);
  const std::u16string clear = u"2468";
  // The search is over the UTF-16 form: four digits are 8 bytes, and the terminator is left out so
  // that a PIN without one would be found too.
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), reinterpret_cast<const u8*>(clear.data()),
                        reinterpret_cast<const u8*>(clear.data()) + 8),
            bytes.end());
  ASSERT_TRUE(ParseCertificateLogon(bytes.data(), static_cast<u32>(bytes.size()), nullptr, nullptr, &given,
                                    nullptr, &csp, &container, nullptr, nullptr));
  // A match of rfind at position 0 tests the prefix alone. "@@" is the mark of a protected
  // credential.
  EXPECT_EQ(Narrow(given).rfind("@@", 0), 0u) << Narrow(given);
  EXPECT_EQ(Narrow(container), "c-1");
  std::free(csp);
  std::free(container);
  std::free(given);

  // A CREDUI_INFOW of another size, or no output, is refused.
  info.size = 48;
  EXPECT_EQ(LoadCredui().CredUIPromptForWindowsCredentialsW(&info, 0, nullptr, nullptr, 0, &answer, &size,
                                                            nullptr, 0),
            kCredUiErrorInvalidParameter);
  EXPECT_EQ(LoadCredui().CredUIPromptForWindowsCredentialsW(nullptr, 0, nullptr, nullptr, 0, nullptr, &size,
                                                            nullptr, 0),
            kCredUiErrorInvalidParameter);
}

TEST_F(PromptPin, TheLastResultIsShownAsTheSmartCardError) {
  // Results 0xA0 and 0xA1 share one shown error, 0xA4 has its own, 0x100 shows none just as 0
  // does, and 0x05 and 0xE0 both come out as 0x8009002D.
  const struct {
    u32 result;
    u32 shown;
  } cases[] = {
      {0, 0},     {0xA0, 0x8010006B}, {0xA1, 0x8010006B}, {0xA4, 0x8010006C},
      {0x100, 0}, {0x05, 0x8009002D}, {0xE0, 0x8009002D},
  };
  for (const auto& c : cases) {
    // Clearing in every round keeps the recorded prompts at one, so prompts[0] belongs to the case
    // at hand.
    PlatformCredUiClear();
    PlatformCredUiAnswerCancel();
    char pin[16];
    std::memset(pin, 'z', sizeof pin);
    // Cancelled: false and an empty PIN buffer.
    EXPECT_FALSE(Ask(c.result, pin, sizeof pin)) << c.result;
    EXPECT_EQ(pin[0], 0) << c.result;
    const auto prompts = PlatformCredUiPrompts();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].authError, c.shown) << std::hex << c.result;
  }
  // Two is the least, as both 0xA0 and 0xA1 are shown as 0x8010006B and each is cancelled once.
  EXPECT_GE(TraceLines::Count("Logon - Credential prompt (error 0x8010006B) CANCEL"), 2u)
      << TraceLines::Dump();
}

// Builds a logon buffer that is zero except for the message type and the PIN's string descriptor:
// length at 40, maximum at 42, offset at 48. Domain, user and CSP information stay empty. The
// PIN's own bytes are left to the caller.
Bytes Logon(u32 type, u32 pinLength, u64 pinOffset, u32 size) {
  Bytes b(size, 0);
  if (size >= 4) std::memcpy(b.data(), &type, 4);
  // The descriptor ends at 48 + 8 = 56. A shorter buffer goes without it, which is how the
  // truncated header is made.
  if (size >= 56) {
    const u16 length = static_cast<u16>(pinLength);
    std::memcpy(&b[40], &length, 2);
    std::memcpy(&b[42], &length, 2);
    std::memcpy(&b[48], &pinOffset, 8);
  }
  return b;
}

TEST_F(PromptPin, AHostileAnswerGivesNoPin) {
  // The 8 PIN bytes start right behind the 72-byte header and end at 80, the full size, so the
  // layout is valid and only the missing protection is wrong.
  Bytes clear = Logon(13, 8, 72, 80);
  std::memcpy(&clear[72], u"1234", 8);  // a PIN that was never protected
  // The PIN offsets each miss in their own way: 200 is past the 80 bytes, 8 points back into the
  // header, and the last is 2^64 - 4, where adding the length 8 wraps to 4 and would pass a check
  // made on the sum.
  const struct {
    const char* what;
    Bytes answer;
  } cases[] = {
      {"empty", {}},
      {"truncated header", Logon(13, 0, 0, 40)},
      {"interactive logon", Logon(2, 0, 0, 120)},
      {"PIN outside", Logon(13, 8, 200, 80)},
      {"PIN into the header", Logon(13, 8, 8, 80)},
      {"PIN offset wraps", Logon(13, 8, ~u64{0} - 3, 80)},
      {"PIN in the clear", clear},
  };
  for (const auto& c : cases) {
    PlatformCredUiAnswerBuffer(c.answer);
    char pin[32];
    std::memset(pin, 'z', sizeof pin);
    EXPECT_FALSE(Ask(0, pin, sizeof pin)) << c.what;
    EXPECT_EQ(pin[0], 0) << c.what;
  }
  // The bound is six for seven cases, so one of them may be refused under another trace line.
  EXPECT_GE(TraceLines::Count("Logon - Credential answer not readable"), 6u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Dump().find("1234"), std::string::npos);

  // A PIN that does not fit the caller's buffer is no PIN, nor an empty one.
  PlatformCredUiAnswerPin("123456789");
  // Nine digits and a terminator need 10 bytes, but the buffer has 8. The PIN must be refused
  // whole, not cut short.
  char small[8] = "z";
  EXPECT_FALSE(Ask(0, small, sizeof small));
  EXPECT_STREQ(small, "");
  PlatformCredUiAnswerPin("");
  EXPECT_FALSE(Ask(0, small, sizeof small));
}

TEST_F(PromptPin, WithoutATestsAnswerPinentryAsks) {
  // The three answers serve the three prompts of this test in order. The first is percent-escaped:
  // %25 stands for a percent sign, so "12%2534" is the PIN "12%34".
  ScriptedPinentry pinentry(root_.Path(""), "12%2534\nCANCEL\nSILENT\n");
  char pin[64];
  ASSERT_TRUE(
      PromptPinByCredUI(nullptr, "Log in", "Card\nGETPIN", nullptr, "Vemox CSP", "c-1", 0, pin, sizeof pin));
  EXPECT_STREQ(pin, "12%34");
  std::string log = pinentry.Log();
  EXPECT_NE(log.find("SETTITLE Log in\n"), std::string::npos) << log;
  // The message holds a line end followed by GETPIN. Sent as %0A it stays inside the description,
  // and the count of one on the next line shows that no second command came of it.
  EXPECT_NE(log.find("SETDESC Card%0AGETPIN\n"), std::string::npos) << log;
  EXPECT_EQ(ScriptedPinentry::Count(log, "\nGETPIN\n"), 1u) << log;
  EXPECT_NE(log.find("BYE\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SETTIMEOUT 600\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SETERROR"), std::string::npos) << log;

  // A repeated prompt names the error of the last try, within a caller's
  // time limit; cancelling or hanging up gives no PIN.
  const u32 before = PlatformCredUiSetTimeLimit(30);
  EXPECT_FALSE(Ask(0xA0, pin, sizeof pin));
  // The limit outlasts the prompt, so the earlier value is put back for whatever runs next.
  PlatformCredUiSetTimeLimit(before);
  EXPECT_STREQ(pin, "");
  log = pinentry.Log();
  EXPECT_NE(log.find("SETERROR The card cannot be accessed because the wrong PIN was presented.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("SETTIMEOUT 30\n"), std::string::npos) << log;
  // This prompt takes the SILENT answer. The log grows over the whole test, hence three GETPIN
  // lines in the count below.
  EXPECT_FALSE(Ask(0, pin, sizeof pin));
  EXPECT_EQ(ScriptedPinentry::Count(pinentry.Log(), "\nGETPIN\n"), 3u);
  EXPECT_EQ(TraceLines::Dump().find("12%34"), std::string::npos);
}

TEST(PromptPinNoPinentry, NoProgramNoPin) {
  OsTestRoot root;
  PlatformCredUiClear();
  ScopedVariable path("PATH", root.Path("").c_str());
  char pin[16] = "z";
  EXPECT_FALSE(PromptPinByCredUI(nullptr, "x", "y", nullptr, "p", "c", 0, pin, sizeof pin));
  EXPECT_STREQ(pin, "");
}

TEST(OsPinentryEscape, TextsAndDataLines) {
  EXPECT_EQ(OsPinentryEscape("PIN of card"), "PIN of card");
  // A line end in a text cannot start a command of its own.
  EXPECT_EQ(OsPinentryEscape("a\nGETPIN\r%"), "a%0AGETPIN%0D%25");
  EXPECT_EQ(OsPinentryEscape(nullptr), "");
  // On a bad escape the text keeps what was decoded before it: "12%4" fails and leaves "12". Hex
  // digits count in either case, as "%0a%0D" shows.
  const struct {
    const char* line;
    bool ok;
    const char* text;
  } cases[] = {
      {"1234", true, "1234"}, {"12%2534", true, "12%34"}, {"%0a%0D", true, "\n\r"}, {"12%", false, "12"},
      {"12%4", false, "12"},  {"12%zz", false, "12"},     {"12%00", false, "12"},  // no zero byte inside a
                                                                                   // PIN
  };
  for (const auto& c : cases) {
    char text[32];
    // The line is copied to a writable buffer because the decoding happens in place.
    std::strcpy(text, c.line);
    EXPECT_EQ(OsPinentryUnescape(text), c.ok) << c.line;
    EXPECT_STREQ(text, c.text) << c.line;
  }
}

}  // namespace

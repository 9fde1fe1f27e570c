// The dialog base: the dialog's configuration line, the page and the exact
// command line of the host program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "agent/dialogs/DlgWeb.h"
#include "core/ConfigRegistry.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "pkcs11/HelperPkcs11Variables.h"
#include "pki/Certificate.h"

namespace {

// A dialog with arguments of its own, as the dialog classes add them.
class TestDialog : public CDlgWeb {
 public:
  // Only the pointer is kept, so the arguments text must outlive the dialog. The tests pass string
  // literals, which do.
  explicit TestDialog(const char* name, const char* arguments = "text=Enter") : CDlgWeb(name), own_(arguments) {}
  std::string Parameters() {
    u32 n = 0;
    if (!GetParameters(nullptr, &n)) return "<none>";
    std::string text(n, '\0');
    if (!GetParameters(text.data(), &n)) return "<none>";
    text.resize(n);
    return text;
  }

 protected:
  // Hands out a heap copy rather than own_ itself, so the literal is never freed. A failed strdup
  // is reported as false.
  bool BuildArguments(char** arguments) override {
    *arguments = strdup(own_);
    return *arguments != nullptr;
  }

 private:
  const char* own_;
};

class DlgWebTest : public ConfigTestRoot {
 protected:
  // pin.html has to exist before a dialog loads, since a line naming a missing page makes
  // LoadDialog fail. root_ ends in a slash, so a page's URL is simply root_ + "pin.html".
  void SetUp() override {
    ConfigTestRoot::SetUp();
    mkdir(Path("pages").c_str(), 0700);
    Write(Path("pages/pin.html"), "<html/>");
    root_ = "file://" + Path("pages") + "/";
  }
  // The text lands inside [Dialog] and may open further sections itself, as the field text test
  // does with [Dialog Field]. Each call replaces the whole file.
  void WriteMain(const std::string& dialog) {
    Write(MainPath(), "[Dialog]\nPathResource=" + root_ + "\n" + dialog);
  }
  // The parameters with the random context replaced by "CTX".
  static std::string Masked(const std::string& parameters, const char* context) {
    std::string text = parameters;
    // Only the first occurrence is masked. If the context is absent the text stays as it is, and
    // the comparison with "CTX" then fails.
    const size_t at = text.find(context);
    if (at != std::string::npos) text.replace(at, std::strlen(context), "CTX");
    return text;
  }

  std::string root_;
};

// Each line has the form page;size;;options. Size 300 comes out as 0x0000012C and an empty one as
// 0x01400200. The type, theme and mode also go into the page's query, mode 0x12 as 00000012, while
// "-secure 2" and "-timeout 0" do not reach the host's command line.
TEST_F(DlgWebTest, ExactCommandLines) {
  const std::string page = root_ + "pin.html";
  const struct {
    const char* line;   // the value of "InfoPIN"
    const char* extra;  // [Dialog] "Parameters"
    bool noClose;
    std::string expected;
  } cases[] = {
      {"pin.html", "", false,
       "-url \"" + page + "?context=CTX&type=&theme=&text=Enter\" -title \"Vemox\" -size 0x01400200"},
      {"pin.html;0x1200180;;-type pin -theme dark -title Login -center", "-noplugin", true,
       "-url \"" + page + "?context=CTX&type=pin&theme=dark&text=Enter\" -title \"Login\" -size 0x01200180"
       " -noclose -type pin -theme dark -title Login -center -noplugin"},
      {"pin.html;300;;-mode 0x12 -secure 2 -timeout 30", "", false,
       "-url \"" + page + "?context=CTX&type=&theme=&mode=00000012&text=Enter\" -title \"Vemox\" -size 0x0000012C"
       " -mode 0x12 -timeout 30"},
      {"pin.html;;;-timeout 0 -center", "", false,
       "-url \"" + page + "?context=CTX&type=&theme=&text=Enter\" -title \"Vemox\" -size 0x01400200 -center"},
  };
  for (const auto& c : cases) {
    WriteMain(std::string("InfoPIN=") + c.line + "\n" + (c.extra[0] ? std::string("Parameters=") + c.extra + "\n" : ""));
    TestDialog dialog("PIN");
    dialog.SetNoClose(c.noClose);
    ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0)) << c.line;
    // regex_match must cover the whole string, so a context that is shorter, longer or in lower
    // case fails here.
    EXPECT_TRUE(std::regex_match(dialog.Context(), std::regex("[0-9A-F]{32}"))) << dialog.Context();
    EXPECT_EQ(Masked(dialog.Parameters(), dialog.Context()), c.expected) << c.line;
  }
  // "-secure" without a number counts as mode 1, and "-timeout 0" gives a wait time of 0.
  WriteMain("InfoPIN=pin.html;;;-secure -timeout 0\n");
  TestDialog secure("PIN");
  ASSERT_TRUE(secure.LoadDialog(0, nullptr, 0));
  EXPECT_EQ(secure.SecureMode(), 1u);
  EXPECT_EQ(secure.WaitTime(), 0u);
  // Without "-timeout" in the dialog's line, the section's Timeout supplies the wait time.
  WriteMain("Timeout=42\nInfoPIN=pin.html\n");
  TestDialog timed("PIN");
  ASSERT_TRUE(timed.LoadDialog(0, nullptr, 0));
  EXPECT_EQ(timed.WaitTime(), 42u);
}

TEST_F(DlgWebTest, EachBuildHasANewContext) {
  WriteMain("InfoPIN=pin.html\n");
  TestDialog dialog("PIN");
  ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
  // A std::string copy is needed, because the second load replaces the context of this same
  // dialog.
  const std::string first = dialog.Context();
  ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
  EXPECT_NE(first, dialog.Context());
}

// A token with flag 0x100 prefers the "-PAD" line and falls back to the plain one, so a
// configuration with InfoPIN alone still serves it. Without such a token the "-PAD" line is
// ignored even when present. Another dialog's line or a missing page lets the load fail.
TEST_F(DlgWebTest, PinPadFallBackAndMissingLines) {
  TokenListEntry pad{};
  pad.slotId = 3;
  pad.tokenFlags = 0x100;
  const struct {
    const char* config;
    const char* name;
    bool padToken;
    const char* page;  // null: cannot be loaded
  } cases[] = {
      {"InfoPIN=pin.html\nInfoPIN-PAD=pad.html\n", "PIN", true, "pad.html"},
      {"InfoPIN=pin.html\n", "PIN", true, "pin.html"},
      {"InfoPIN=pin.html\nInfoPIN-PAD=pad.html\n", "PIN", false, "pin.html"},
      {"InfoPUK=pin.html\n", "PUK", true, "pin.html"},
      {"InfoChangePIN=pin.html\n", "ChangePIN", true, "pin.html"},
      {"InfoOther=pin.html\n", "PIN", true, nullptr},
      {"InfoPIN=missing.html\n", "PIN", false, nullptr},
  };
  Write(Path("pages/pad.html"), "<html/>");
  for (const auto& c : cases) {
    WriteMain(c.config);
    TestDialog dialog(c.name);
    // The token has to be set before LoadDialog, which picks the configuration line by it.
    if (c.padToken) dialog.UseToken(pad);
    const bool loaded = dialog.LoadDialog(0, nullptr, 0);
    EXPECT_EQ(loaded, c.page != nullptr) << c.config << c.name;
    if (loaded) {
      // The "?" after the page ties the match to the full page name at the start of the query.
      EXPECT_NE(dialog.Parameters().find(root_ + c.page + "?"), std::string::npos) << dialog.Parameters();
    }
  }
}

TEST_F(DlgWebTest, ValuesCannotLeaveTheirArgument) {
  // A title that a placeholder or a card label filled stays one argument.
  WriteMain("InfoPIN=pin.html;;;-title a\"b\n");
  // The label tries to close the -url argument and add a "-store" of its own. Its quotes come out
  // as \" and "-store x" stays inside the URL's quotes.
  TestDialog dialog("PIN", "label=a\"\" -store x");
  ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
  const std::string line = dialog.Parameters();
  EXPECT_NE(line.find("&label=a\\\"\\\" -store x\" -title \"a\\\"b\" -size"), std::string::npos) << line;
  char* text = nullptr;
  // A quote gains a backslash, and a backslash in front of a quote is doubled first, so \" becomes
  // \\\". The trailing backslash is doubled too; otherwise it would escape the closing quote.
  CDlgWeb::AppendQuoted("say \"hi\" \\\" end\\", &text);
  EXPECT_STREQ(text, "\"say \\\"hi\\\" \\\\\\\" end\\\\\"");
  std::free(text);
}

TEST(DlgWebHelpers, ArgumentsSizesAndTexts) {
  // The room is tight on purpose. After "a=1&raw" (7 characters), "&long=0123456789012345" needs
  // 22 more plus the terminator, which exceeds 24. The refused argument must leave the buffer
  // unchanged, so that "&c=3" still fits. An empty value succeeds but adds nothing.
  char buffer[24] = "";
  EXPECT_TRUE(CDlgWeb::AppendArgument("a", "1", buffer, sizeof buffer));
  EXPECT_TRUE(CDlgWeb::AppendArgument("b", "", buffer, sizeof buffer));
  EXPECT_TRUE(CDlgWeb::AppendArgument(nullptr, "raw", buffer, sizeof buffer));
  EXPECT_FALSE(CDlgWeb::AppendArgument("long", "0123456789012345", buffer, sizeof buffer));
  EXPECT_TRUE(CDlgWeb::AppendArgument("c", "3", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "a=1&raw&c=3");

  // A writable array, since CleanText replaces the separators in place.
  char text[] = "a&b;c:d,e";
  CDlgWeb::CleanText(text);
  EXPECT_STREQ(text, "a b c d e");

  // 0x010A20 splits into base count 1, margin 0x0A and step 0x20. For count 3 the size grows by (3
  // - 1) x 0x20 = 0x40. The last size has a low half of 0x10, below 0x20 x 1 + 0x0A = 0x2A, and is
  // left alone.
  const struct {
    u32 adjust, size, count, expected;
  } sizes[] = {
      {0x010A20, 0x01400200, 1, 0x01400200},          // the base count: unchanged
      {0x010A20, 0x01400200, 3, 0x01400200 + 0x40},   // two more of step 0x20
      {0x010A20, 0x01400200, 0, 0x01400200 - 0x20},   // one fewer
      {0x010A20, 0x01400010, 3, 0x01400010},          // below step x base + margin
  };
  for (const auto& s : sizes) {
    EXPECT_EQ(CDlgWeb::AdjustSize(s.adjust, s.size, s.count), s.expected) << std::hex << s.adjust << " " << s.count;
  }
}

}  // namespace

namespace {

// The second text has two alternatives: "for {NoSuchValue}" does not expand, so "the token" is
// taken. The texts come back URL-encoded, a space as %20.
TEST_F(DlgWebTest, FieldTextsAndPinLabels) {
  WriteMain(
      "InfoPIN=pin.html\n"
      "[Dialog Field]\n"
      "Text=dlg-PIN:pin\n"
      "1=pin:Enter the PIN,for {NoSuchValue};the token\n"
      "Edit=PIN;New PIN;Repeat;Again;PUK,Second PUK;Spare;Response\n");
  TokenListEntry pad{};
  pad.slotId = 0;
  pad.tokenFlags = 0x100;
  TestDialog dialog("PIN");
  dialog.UseToken(pad);
  EXPECT_STREQ(dialog.Name(), "PIN-PAD");
  // The bits select labels from Edit, but not in its order: 0x01 is PIN, 0x02 is PUK (the fifth
  // entry) and 0x10 is New PIN (the second).
  dialog.SetPinFieldMask(0x01 | 0x02 | 0x10);
  u32 count = 0;
  char** texts = dialog.GetFieldTexts(&count);
  ASSERT_NE(texts, nullptr);
  std::vector<std::string> got;
  // Each text is an allocation of its own, freed here before the array that holds them.
  for (u32 i = 0; i < count; ++i) {
    got.emplace_back(texts[i]);
    std::free(texts[i]);
  }
  std::free(texts);
  // The "-PAD"-less field name; the labels in bit order (PIN, PUK, new PIN).
  const std::vector<std::string> expected = {"Enter%20the%20PIN", "the%20token", "PIN", "PUK", "New%20PIN"};
  EXPECT_EQ(got, expected);

  TestDialog plain("Other");
  // count still holds 5 from the dialog above, so the check for 0 proves that it is reset even
  // when there are no texts.
  EXPECT_EQ(plain.GetFieldTexts(&count), nullptr);
  EXPECT_EQ(count, 0u);
  char* common = plain.GetCommonArguments();
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(std::string(common).rfind("buttons=", 0), 0u) << common;
  EXPECT_EQ(std::string(common).find("certificate="), std::string::npos) << common;
  std::free(common);
}

// The dialog front end's reader of token options, as a test gives it.
struct OptionsReader {
  // The slot is filled in even when the result is false, so the "-token x" case shows that the
  // dialog goes by the result and not by the slot.
  static bool Read(const char* options, u32* slotId, CertificateRecord** certificate) {
    ++calls;
    *slotId = slot;
    if (withCertificate) *certificate = CertificateCreate(kCertificate, sizeof kCertificate);
    return std::strstr(options, "-slot") != nullptr;
  }
  // Static, because the reader is registered as a plain function and gets no object to keep its
  // state in.
  static inline int calls = 0;
  static inline u32 slot = 0;
  static inline bool withCertificate = false;
  // Not a certificate any token holds; its bytes need only decode.
  static inline const u8 kCertificate[] = {0x30, 0x03, 0x02, 0x01, 0x01};
};

TEST_F(DlgWebTest, TokenOptionsResultAndSystemInfo) {
  WriteMain("InfoPIN=pin.html\n");
  {
    TestDialog dialog("PIN");
    EXPECT_FALSE(dialog.LoadTokenOptions("-slot 3"));  // no reader: nothing is known
    EXPECT_FALSE(dialog.GetResult());
  }
  // The reader is registered for the whole process, so the test has to take it out again at its
  // end, or later dialogs would still use it.
  DlgSetTokenOptionsReader(&OptionsReader::Read);
  struct {
    const char* options;
    u32 slot;
    bool certificate;
    bool loaded;
  } cases[] = {
      {"-token x", 3, false, false},  // the reader finds nothing
      {"-slot 3", 3, false, false},   // a slot without a token
      {"-slot 3", 0, true, false},    // a certificate no token holds
  };
  for (const auto& c : cases) {
    OptionsReader::slot = c.slot;
    OptionsReader::withCertificate = c.certificate;
    TestDialog dialog("PIN");
    EXPECT_EQ(dialog.LoadTokenOptions(c.options), c.loaded) << c.options;
  }
  // A known token asks no reader.
  OptionsReader::calls = 0;
  TokenListEntry entry{};
  entry.slotId = 5;
  TestDialog known("PIN");
  known.UseToken(entry);
  // Succeeds although the options name slot 9: the token set by UseToken, slot 5, wins.
  EXPECT_TRUE(known.LoadTokenOptions("-slot 9"));
  EXPECT_EQ(OptionsReader::calls, 0);
  DlgSetTokenOptionsReader(nullptr);

  // The system information, URL-encoded as one argument.
  char* plain = HelperPkcs11BuildSystemInfo();
  char* info = known.GetSystemInfo();
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(info, nullptr);
  // The plain text must contain a semicolon, or its absence from the encoded text would prove
  // nothing. Decoding then has to restore the text exactly.
  EXPECT_NE(std::string(plain).find(';'), std::string::npos);
  EXPECT_EQ(std::string(info).find(';'), std::string::npos);
  char* decoded = nullptr;
  UrlDecode(&decoded, info);
  EXPECT_STREQ(decoded, plain);
  std::free(decoded);
  std::free(info);
  std::free(plain);
}

// The Setup dialog runs on the built-in configuration, finds its page under
// the current folder and waits for no answer file.
TEST_F(DlgWebTest, TheSetupDialogUsesTheBuiltInConfiguration) {
  mkdir(Path("install").c_str(), 0700);
  Write(Path("install/setup.html"), "<html/>");
  WriteMain("InfoPIN=pin.html\n");
  // Long enough to be taken as the whole built-in text.
  const std::string builtIn =
      "[Install]\nConfigurationGlobal=" + Path("none.cfg") +
      "\n[Dialog]\nInfoSetup=file:///%INSTALL%setup.html\nApplication=none\n[Test]\nFill=" + std::string(300, 'x') + "\n";
  // Replaces the built-in configuration for the whole process until ForgetStaticConfiguration at
  // the end of the test.
  ASSERT_TRUE(SetStaticConfiguration(builtIn.c_str(), static_cast<u32>(builtIn.size())));
  ProcessContext* ctx = ContextGet();
  // A copy, since changing the folder overwrites the context's own buffer.
  const std::string saved = ctx->currentDirectory;
  ASSERT_TRUE(HelperSetCurrentDirectory(Path("install").c_str()));
  {
    TestDialog setup("setup");
    // The name "setup" finds InfoSetup despite its case, and %INSTALL% in the page's address
    // becomes the current folder.
    const bool loaded = setup.LoadDialog(0, nullptr, 0);
    EXPECT_TRUE(loaded);
    EXPECT_NE(setup.Parameters().find(Path("install") + "/setup.html?context="), std::string::npos)
        << setup.Parameters();
    // The main configuration's dialogs are not the Setup dialog's.
    TestDialog pin("PIN");
    EXPECT_TRUE(pin.LoadDialog(0, nullptr, 0));
    TestDialog other("Setup");
    // The main configuration now has an InfoSetup line as well, written before the load. The Setup
    // dialog must still take the built-in page and not pin.html.
    WriteMain("InfoPIN=pin.html\nInfoSetup=pin.html\n");
    EXPECT_TRUE(other.LoadDialog(0, nullptr, 0));
    EXPECT_EQ(other.Parameters().find("pin.html"), std::string::npos) << other.Parameters();
  }
  // Folder and configuration are put back only after the dialogs above have gone out of scope.
  std::strcpy(ctx->currentDirectory, saved.c_str());
  config_internal::ForgetStaticConfiguration();
}

}  // namespace

// The dialog pages in headless Chromium: each dialog class builds its
// arguments as for the host, the page renders them, a harness acts as the
// user, and the page's answer hook gives what the dialog's Show expects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/dialogs/DlgWebAbout.h"
#include "agent/dialogs/DlgWebChangePIN.h"
#include "agent/dialogs/DlgWebCustom.h"
#include "agent/dialogs/DlgWebInsert.h"
#include "agent/dialogs/DlgWebNotify.h"
#include "agent/dialogs/DlgWebPIN.h"
#include "agent/dialogs/DlgWebSelect.h"
#include "agent/dialogs/DlgWebUnlockPIN.h"
#include "agent/dialogs/DlgWebViewToken.h"
#include "common/Json.h"
#include "common/RunProgram.h"
#include "core/ConfigTestRoot.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "system/OsProcess.h"
#include "tokens/CertList.h"

namespace {

// Checks the dialogs from two sides: what a page answers once a user has acted on it, and what the
// classes settle before a page is opened. For the first, a dialog is prepared with a token or
// certificates made here, the address is taken out of its host command line and passed through the
// harness page to the browser, and the result comes back as JSON inside the dumped DOM. For the
// second no browser runs; names, text ids, masks and arguments are compared directly. Both
// fixtures write the configuration before a dialog is prepared, and an empty address means that
// preparing it failed.
constexpr const char* kChromium = "/usr/bin/chromium";
// Set in the token's flags, this turns the PIN dialog into "PIN-PAD", and it reaches the page's
// arguments as "&flags=00000100".
constexpr u32 kPinPadFlag = 0x100;

// A dialog whose slot is a token of the test's making.
template <typename Dialog>
class WithToken : public Dialog {
 public:
  // The first argument is the token's flags; whatever follows goes on to the constructor of the
  // dialog under test.
  template <typename... Args>
  explicit WithToken(u32 flags, Args... args) : Dialog(args...), flags_(flags) {}
  // Replaces the lookup of a real slot, so no reader is needed. It accepts whatever slot number it
  // is given, which means a test that expects a slot to be refused cannot use this wrapper.
  bool LoadSlot(u32 slotId) override {
    // Value-initialised, so the fields not set below are zero. The texts are copied without a
    // length check and have to fit the entry's arrays; the label and the serial number are looked
    // for again in the rendered pages.
    TokenListEntry entry{};
    entry.slotId = slotId;
    entry.present = 1;
    std::strcpy(entry.label, "Test card (reader)");
    std::strcpy(entry.serialNumber, "A1B2C3D4");
    std::strcpy(entry.model, "PIV");
    std::strcpy(entry.manufacturer, "Vemox");
    std::strcpy(entry.description, "Vemox Sim 0 00 00");
    entry.tokenFlags = flags_;
    // The base class depends on the template parameter, so the inherited method is found only
    // through "this->".
    this->UseToken(entry);
    return true;
  }

 private:
  u32 flags_;
};

// An unlock dialog for a token that answers challenges: 8 characters, 30 s.
class ChallengeUnlock : public WithToken<CDlgWebUnlockPIN> {
 public:
  ChallengeUnlock() : WithToken<CDlgWebUnlockPIN>(0) {}

 protected:
  // Returning true selects the challenge form, "UnlockPIN-CHV", instead of the PUK form. The two
  // numbers come back in the mode word: 8 in the upper half and 30 (0x1E) in the lower give
  // 0x8001E.
  bool GetChallengeResponseInfo(u32, u32* length, u32* timeout) override {
    *length = 8;
    *timeout = 30;
    return true;
  }
};

// The page of the dialog's host command line, without its query.
std::string PageOfLine(CDlgWeb& dialog) {
  // The first call, without a buffer, only asks for the length; the second fills the line. The
  // extra zeroed byte keeps the text terminated whether or not the length counts the terminator.
  u32 length = 0;
  if (!dialog.GetParameters(nullptr, &length)) return "";
  std::vector<char> line(length + 1, 0);
  if (!dialog.GetParameters(line.data(), &length)) return "";
  const std::vector<std::string> words = OsSplitArguments(line.data());
  if (words.size() < 2 || words[0] != "-url") return "";
  // Without a '?' the find gives npos, and substr then returns the whole address.
  return words[1].substr(0, words[1].find('?'));
}

std::string Thumbprint(const std::vector<u8>& der) {
  // Room for 40 characters and the terminator. The select case uses this text both as the choice
  // to make on the page and as the answer expected from it.
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
  return text;
}

// Needs the real pages and a browser, so its tests are skipped where Chromium is not installed.
class DlgPages : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to be
    // asked for here before going on.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is missing";
    // The dialog lines the library ships, on the pages of the source tree.
    std::ifstream in(VEMOX_SOURCE_DIR "/src/vemox.cfg");
    const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t dialog = shipped.find("[Dialog]");
    ASSERT_NE(dialog, std::string::npos);
    // "[Dialog]" has 8 characters, and the ninth skipped is its line break. The section is opened
    // anew so that the source tree's page path and the custom dialog's line stand in it ahead of
    // the shipped lines; what the shipped file has before the section is left out.
    Write(MainPath(), "[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR "/src/agent/dialogs/pages/\n"
                      "InfoGreeting=index.html;;;-type custom\n" +
                          shipped.substr(dialog + 9));
  }

  // The page's address of the dialog's host command line.
  static std::string PageOf(CDlgWeb& dialog) {
    // Asks for the line in the same two steps as PageOfLine, but keeps the query, because the page
    // draws what it shows from these arguments.
    u32 length = 0;
    if (!dialog.GetParameters(nullptr, &length)) return "";
    std::vector<char> line(length + 1, 0);
    if (!dialog.GetParameters(line.data(), &length)) return "";
    const std::vector<std::string> words = OsSplitArguments(line.data());
    return words.size() > 1 && words[0] == "-url" ? words[1] : "";
  }

  // What the harness wrote: the answer and the page's text.
  std::string Render(const std::string& page, const std::string& fill, const std::string& choose,
                     const std::string& click) {
    auto encode = [](const std::string& text) {
      // The encoded text belongs to the caller and is released with free; a null result becomes an
      // empty parameter.
      char* encoded = CDlgWeb::Encode(text.c_str());
      std::string result = encoded ? encoded : "";
      std::free(encoded);
      return result;
    };
    // The page's address has its own '?' and '&', so it must be encoded to remain a single
    // parameter of the harness.
    const std::string url = "file://" VEMOX_SOURCE_DIR "/tests/agent/pages/harness.html?page=" + encode(page) +
                            "&fill=" + encode(fill) + "&choose=" + encode(choose) + "&click=" + encode(click);
    // File access between file addresses lets the harness work on a page loaded from another file.
    // The virtual time budget lets the page's timers run, up to 5000 ms of virtual time, before
    // the DOM is printed, and the profile stays in the test's own directory.
    const std::string dom = RunProgram({kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                        "--allow-file-access-from-files", "--user-data-dir=" + Path("chromium"),
                                        "--virtual-time-budget=5000", "--dump-dom", url});
    const size_t start = dom.find("<pre id=\"result\">");
    const size_t end = dom.find("</pre>", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    // 17 is the length of the opening tag searched for above. If the tag is missing, an empty text
    // is returned, which the caller then reports as a document that does not parse.
    std::string text = dom.substr(start + 17, end - start - 17);
    // The dumped DOM is escaped, so the JSON has to be restored. "&amp;" must come last:
    // "&amp;lt;" then ends as the text "&lt;", whereas replacing it first would turn that into
    // "<".
    for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      // The search resumes behind the replacement, so a '&' just produced is not taken as the
      // start of another entity.
      for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + plain.size()))
        text.replace(at, entity.size(), plain);
    }
    return text;
  }
};

// Values in "fill" are split by '|', one for each field. The change and unlock pages answer with
// the first two joined by a tab: "123456|654321|654321" gives "123456\t654321", the repetition
// serving only as a check. The protect mark is expected on accepted answers of the PIN dialogs,
// even the pin pad's plain "OK", but not on a cancelled one.
TEST_F(DlgPages, EachClassRendersItsArgumentsAndAnswers) {
  testcert::Spec signer;
  signer.subject = "Alice Signer";
  signer.keyUsage = 0x40;
  testcert::Spec login;
  login.subject = "Alice Login";
  // A serial number of its own keeps the two certificates distinct, so the thumbprint answered
  // tells which one was chosen.
  login.serial = 2;
  const std::vector<u8> first = testcert::Build(signer);
  const std::vector<u8> second = testcert::Build(login);
  const struct {
    const char* name;
    std::function<std::string()> page;  // the page of a prepared dialog
    std::string fill, choose, click;
    const char* answer;  // null: the page answers nothing
    bool protect;
    std::string shows;  // a text the page shows
  } cases[] = {
      {"PIN",
       [] {
         WithToken<CDlgWebPIN> d(0);
         return d.SetPinKind(0, 3, nullptr, 0) ? PageOf(d) : "";
       },
       "1234", "", "ok", "1234", true, "Enter the PIN of your token"},
      {"PIN for a secure connection",
       [] {
         WithToken<CDlgWebPIN> d(0);
         return d.SetPinKind(2, 3, nullptr, 0) ? PageOf(d) : "";
       },
       "4711", "", "ok", "4711", true, "Enter the PIN to open the secure connection"},
      {"PIN, cancelled",
       [] {
         WithToken<CDlgWebPIN> d(0);
         return d.SetPinKind(0, 3, nullptr, 0) ? PageOf(d) : "";
       },
       "1234", "", "cancel", "CANCEL", false, "Test card"},
      {"PIN, empty",
       [] {
         WithToken<CDlgWebPIN> d(0);
         return d.SetPinKind(0, 3, nullptr, 0) ? PageOf(d) : "";
       },
       "", "", "ok", nullptr, false, "Enter the PIN."},
      {"pin pad",
       [] {
         WithToken<CDlgWebPIN> d(kPinPadFlag);
         return d.SetPinKind(0, 3, nullptr, 0) && std::strcmp(d.Name(), "PIN-PAD") == 0 ? PageOf(d) : "";
       },
       "", "", "ok", "OK", true, "keypad"},
      {"change",
       [] {
         WithToken<CDlgWebChangePIN> d(0);
         return d.LoadDialog(3, nullptr, 0) ? PageOf(d) : "";
       },
       "123456|654321|654321", "", "ok", "123456\t654321", true, "Repeat new PIN"},
      {"change, repeated wrongly",
       [] {
         WithToken<CDlgWebChangePIN> d(0);
         return d.LoadDialog(3, nullptr, 0) ? PageOf(d) : "";
       },
       "123456|654321|654322", "", "ok", nullptr, false, "The new PINs differ."},
      {"unlock with PUK",
       [] {
         WithToken<CDlgWebUnlockPIN> d(0);
         return d.LoadDialog(3, nullptr, 0) && std::strcmp(d.Name(), "UnlockPIN-PUK") == 0 ? PageOf(d) : "";
       },
       "12345678|1111|1111", "", "ok", "12345678\t1111", true, "PUK"},
      {"unlock by challenge response",
       [] {
         ChallengeUnlock d;
         // The name, mode word and field mask are checked here as well; if one differs the address
         // is empty, and the test stops at the check for that.
         return d.LoadDialog(3, nullptr, 0) && std::strcmp(d.Name(), "UnlockPIN-CHV") == 0 &&
                        d.ModeWord() == 0x8001E && d.PinFieldMask() == 0x68
                    ? PageOf(d)
                    : "";
       },
       "ABCDEFGH|2222|2222", "", "ok", "ABCDEFGH\t2222", true, "Response of 8 characters, valid for 30 seconds"},
      {"error",
       [] {
         CDlgWebNotify d;
         return d.SetError("The card is blocked") ? PageOf(d) : "";
       },
       "", "", "ok", "OK", false, "blocked"},
      {"question, no",
       [] {
         CDlgWebNotify d;
         return d.SetQuestion("Delete the key?") ? PageOf(d) : "";
       },
       "", "", "cancel", "CANCEL", false, "Delete the key?"},
      {"notification",
       [] {
         CDlgWebNotify d;
         // "Fine" is the button's text only; the answer expected from the page is still "OK".
         return d.LoadTokenOptions("-kind information -text \"Token ready\" -ok Fine") ? PageOf(d) : "";
       },
       "", "", "ok", "OK", false, "Token ready"},
      {"select",
       [&] {
         CertListEntry* list = CertListAddDer(nullptr, nullptr, 0, 3, nullptr, nullptr, 0, nullptr, 0, 0, first.data(),
                                              static_cast<u32>(first.size()));
         list = CertListAddDer(list, nullptr, 0, 3, nullptr, nullptr, 0, nullptr, 0, 0, second.data(),
                              static_cast<u32>(second.size()));
         CDlgWebSelect d;
         // The address is a string of its own by the time the list is freed, so rendering it later
         // does not need the entries. The dialog gets the list's address, so it is the caller's
         // variable that is freed afterwards.
         const std::string page = d.LoadCertificates(0, &list) ? PageOf(d) : "";
         CertListFree(list);
         return page;
       },
       "", Thumbprint(second), "ok", nullptr, false, "Select certificate"},
      {"view token",
       [] {
         WithToken<CDlgWebViewToken> d(0);
         // An empty list is enough here: the serial number looked for on the page comes from the
         // token entry.
         CertListEntry* none = nullptr;
         return d.LoadCertificates(3, &none) ? PageOf(d) : "";
       },
       "", "", "ok", "OK", false, "A1B2C3D4"},
      {"insert",
       [] {
         CDlgWebInsert d;
         return d.LoadDialog(3, nullptr, 0) ? PageOf(d) : "";
       },
       "", "", "ok", "OK", false, "Insert a token into the reader"},
      {"about",
       [] {
         CDlgWebAbout d;
         return d.LoadDialog(0, nullptr, 0) ? PageOf(d) : "";
       },
       "", "", "ok", "OK", false, "About"},
      {"custom",
       [] {
         CDlgWebCustom d;
         return d.SetType("Greeting", "Morning", "Good morning") ? PageOf(d) : "";
       },
       "", "", "ok", "OK", false, "Good morning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = c.page();
    // An assertion rather than an expectation: it ends the whole test, so the cases after a
    // failing one do not run.
    ASSERT_FALSE(page.empty());
    const std::string rendered = Render(page, c.fill, c.choose, c.click);
    std::optional<json::Value> result = json::Parser(rendered).ParseDocument();
    ASSERT_TRUE(result.has_value()) << rendered;
    // The harness reports its own trouble in this member, apart from what the page answered.
    EXPECT_EQ((*result)["error"].Str(), "");
    EXPECT_NE((*result)["text"].Str().find(c.shows), std::string::npos) << (*result)["text"].Str();
    const json::Value& answer = (*result)["answer"];
    const char* expected = c.answer;
    // Where a certificate is chosen, its thumbprint is the expected answer. The null in the select
    // row therefore does not mean that the page stays silent.
    if (!c.choose.empty()) expected = c.choose.c_str();
    // No answer means the page kept the dialog open, as with an empty PIN or differing new PINs.
    // There are no members to compare then, so the loop moves on.
    if (!expected) {
      EXPECT_TRUE(answer.IsNull()) << rendered;
      continue;
    }
    EXPECT_EQ(answer["answer"].Str(), expected) << rendered;
    EXPECT_EQ(answer["protect"].Bool(), c.protect) << rendered;
  }
}

// What the classes fix without a page: names, titles, masks and the
// arguments of the PIN index and the pin-pad's fall-back line.
class DlgClasses : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    WriteMain("InfoPIN-PAD=pad.html\n");
  }
  // Writes the whole configuration again, so a dialog line given in an earlier call is gone unless
  // it is passed again. The pages are bare files, because only their names in the address are
  // compared.
  void WriteMain(const std::string& more) {
    Write(Path("pin.html"), "<html/>");
    Write(Path("pad.html"), "<html/>");
    Write(MainPath(), "[Dialog]\nPathResource=file://" + Path("") + "\nInfoPIN=pin.html\n" + more);
  }
};

// The index expected in the arguments is the slot number less one, so slot 3 gives "&index=2&".
// Title and subtitle do not rise in step with the kind: kind 1 has 1006 and 1207, while kind 2 has
// 1005 and 1206.
TEST_F(DlgClasses, PinDialogsOfTheirTokens) {
  const struct {
    u32 slot, kind, flags;
    const char* more;  // further dialog lines
    const char* name;
    u32 title, subtitle;
    const char* has;  // in the arguments
    const char* page;
  } cases[] = {
      {1, 0, 0, "", "PIN", 1004, 1205, "&index=0&", "pin.html"},
      {3, 0, 0, "", "PIN", 1004, 1205, "&index=2&", "pin.html"},  // the third slot of the reader
      {2, 1, 0, "", "PIN", 1006, 1207, "action=1&slotid=2&index=1&", "pin.html"},
      {1, 2, 0, "", "PIN", 1005, 1206, "&flags=00000000", "pin.html"},
      {1, 0, kPinPadFlag, "", "PIN-PAD", 1004, 1205, "&flags=00000100", "pad.html"},
  };
  for (const auto& c : cases) {
    // Labels a failure with slot and kind as two digits: slot 2 with kind 1 reads 21.
    SCOPED_TRACE(c.slot * 10 + c.kind);
    WithToken<CDlgWebPIN> dialog(c.flags);
    ASSERT_TRUE(dialog.SetPinKind(c.kind, c.slot, nullptr, 0));
    EXPECT_STREQ(dialog.Name(), c.name);
    EXPECT_EQ(dialog.TitleId(), c.title);
    EXPECT_EQ(dialog.SubtitleId(), c.subtitle);
    EXPECT_EQ(dialog.PinFieldMask(), 0x01u);
    EXPECT_NE(std::string(dialog.Arguments()).find(c.has), std::string::npos) << dialog.Arguments();
    EXPECT_NE(PageOfLine(dialog).find(c.page), std::string::npos);
  }
  // Without its own line the pin-pad dialog takes the PIN dialog's.
  WriteMain("");
  WithToken<CDlgWebPIN> pad(kPinPadFlag);
  ASSERT_TRUE(pad.SetPinKind(0, 1, nullptr, 0));
  EXPECT_STREQ(pad.Name(), "PIN-PAD");
  EXPECT_NE(PageOfLine(pad).find("pin.html"), std::string::npos);
  // Slot 0 prepares nothing.
  CDlgWebPIN none;
  // Uses the plain class, since the LoadSlot of WithToken would accept slot 0 too.
  EXPECT_FALSE(none.SetPinKind(0, 0, nullptr, 0));
}

TEST_F(DlgClasses, OtherClassesFixTheirNamesAndTexts) {
  // Not loaded before the checks: name, title and mask are expected to hold from construction on.
  WithToken<CDlgWebChangePIN> change(0);
  EXPECT_STREQ(change.Name(), "ChangePIN");
  EXPECT_EQ(change.TitleId(), 1007u);
  EXPECT_EQ(change.PinFieldMask(), 0x70u);
  WithToken<CDlgWebUnlockPIN> unlock(0);
  // The result is not looked at, as this configuration has no line for the dialog. The call is
  // made for the name and mask, which depend on whether the token answers challenges.
  unlock.LoadDialog(1, nullptr, 0);
  EXPECT_STREQ(unlock.Name(), "UnlockPIN-PUK");
  // The masks of the change dialog (0x70), the PUK form (0x62) and the challenge form (0x68) share
  // 0x60 and differ in one further bit each.
  EXPECT_EQ(unlock.PinFieldMask(), 0x62u);
  EXPECT_EQ(unlock.ModeWord(), 0u);
  CDlgWebInsert insert;
  // An empty DER sequence: well-formed bytes that hold no certificate data.
  const u8 der[] = {0x30, 0x00};
  insert.LoadDialog(0, der, sizeof der);
  EXPECT_EQ(insert.TitleId(), 1011u);
  EXPECT_EQ(insert.SubtitleId(), 1215u);
  char version[20];
  EXPECT_TRUE(CDlgWebAbout::FormatVersion("01040035", version, sizeof version));
  EXPECT_STREQ(version, "1.4.0.35");
  EXPECT_FALSE(CDlgWebAbout::FormatVersion("1040035", version, sizeof version));
  EXPECT_FALSE(CDlgWebAbout::FormatVersion("01040035", version, 19));
  // The notification widens by its image and cancel texts.
  EXPECT_EQ(CDlgWebNotify::AdjustNotifySize(0x300020, 0x1400100, true, true), 0x1400100u + 0x30 + 0x20);
  EXPECT_EQ(CDlgWebNotify::AdjustNotifySize(0x300020, 0x1400100, false, true), 0x1400100u + 0x20);
  EXPECT_EQ(CDlgWebNotify::AdjustNotifySize(0x20, 0x1400100, true, false), 0x1400100u);
  CDlgWebCustom custom;
  // A type name of 32 characters is already too long and is refused.
  EXPECT_FALSE(custom.SetType(std::string(32, 'x').c_str(), "", ""));
}

}  // namespace

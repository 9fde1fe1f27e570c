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

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr u32 kPinPadFlag = 0x100;

// A dialog whose slot is a token of the test's making.
template <typename Dialog>
class WithToken : public Dialog {
 public:
  template <typename... Args>
  explicit WithToken(u32 flags, Args... args) : Dialog(args...), flags_(flags) {}
  bool LoadSlot(u32 slotId) override {
    TokenListEntry entry{};
    entry.slotId = slotId;
    entry.present = 1;
    std::strcpy(entry.label, "Test card (reader)");
    std::strcpy(entry.serialNumber, "A1B2C3D4");
    std::strcpy(entry.model, "PIV");
    std::strcpy(entry.manufacturer, "Vemox");
    std::strcpy(entry.description, "Vemox Sim 0 00 00");
    entry.tokenFlags = flags_;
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
  bool GetChallengeResponseInfo(u32, u32* length, u32* timeout) override {
    *length = 8;
    *timeout = 30;
    return true;
  }
};

std::string Thumbprint(const std::vector<u8>& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
  return text;
}

class DlgPages : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is missing";
    // The dialog lines the library ships, on the pages of the source tree.
    std::ifstream in(VEMOX_SOURCE_DIR "/src/vemox.cfg");
    const std::string shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t dialog = shipped.find("[Dialog]");
    ASSERT_NE(dialog, std::string::npos);
    Write(MainPath(), "[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR "/src/agent/dialogs/pages/\n"
                      "InfoGreeting=index.html;;;-type custom\n" +
                          shipped.substr(dialog + 9));
  }

  // The page's address of the dialog's host command line.
  static std::string PageOf(CDlgWeb& dialog) {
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
      char* encoded = CDlgWeb::Encode(text.c_str());
      std::string result = encoded ? encoded : "";
      std::free(encoded);
      return result;
    };
    const std::string url = "file://" VEMOX_SOURCE_DIR "/tests/agent/pages/harness.html?page=" + encode(page) +
                            "&fill=" + encode(fill) + "&choose=" + encode(choose) + "&click=" + encode(click);
    const std::string dom = RunProgram({kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                        "--allow-file-access-from-files", "--user-data-dir=" + Path("chromium"),
                                        "--virtual-time-budget=5000", "--dump-dom", url});
    const size_t start = dom.find("<pre id=\"result\">");
    const size_t end = dom.find("</pre>", start);
    if (start == std::string::npos || end == std::string::npos) return "";
    std::string text = dom.substr(start + 17, end - start - 17);
    for (const auto& [entity, plain] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
      for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + plain.size()))
        text.replace(at, entity.size(), plain);
    }
    return text;
  }
};

TEST_F(DlgPages, EachClassRendersItsArgumentsAndAnswers) {
  testcert::Spec signer;
  signer.subject = "Alice Signer";
  signer.keyUsage = 0x40;
  testcert::Spec login;
  login.subject = "Alice Login";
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
      {"PIN for signing",
       [] {
         WithToken<CDlgWebPIN> d(0);
         return d.SetPinKind(2, 3, nullptr, 0) ? PageOf(d) : "";
       },
       "4711", "", "ok", "4711", true, "Enter the PIN to sign"},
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
         const std::string page = d.LoadCertificates(0, &list) ? PageOf(d) : "";
         CertListFree(list);
         return page;
       },
       "", Thumbprint(second), "ok", nullptr, false, "Select certificate"},
      {"view token",
       [] {
         WithToken<CDlgWebViewToken> d(0);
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
    ASSERT_FALSE(page.empty());
    const std::string rendered = Render(page, c.fill, c.choose, c.click);
    std::optional<json::Value> result = json::Parser(rendered).ParseDocument();
    ASSERT_TRUE(result.has_value()) << rendered;
    EXPECT_EQ((*result)["error"].Str(), "");
    EXPECT_NE((*result)["text"].Str().find(c.shows), std::string::npos) << (*result)["text"].Str();
    const json::Value& answer = (*result)["answer"];
    const char* expected = c.answer;
    if (!c.choose.empty()) expected = c.choose.c_str();
    if (!expected) {
      EXPECT_TRUE(answer.IsNull()) << rendered;
      continue;
    }
    EXPECT_EQ(answer["answer"].Str(), expected) << rendered;
    EXPECT_EQ(answer["protect"].Bool(), c.protect) << rendered;
  }
}

}  // namespace

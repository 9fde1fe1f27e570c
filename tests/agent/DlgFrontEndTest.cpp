// The dialog front end against the stand-in host, which answers as a user
// would: the results of the message boxes, the exit values of "-dialog",
// the answer actions and the simulated PINs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent/dialogs/DlgCommand.h"
#include "agent/dialogs/DlgFrontEnd.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "pkcs11/HelperPkcs11Texts.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "system/Protect.h"
#include "tokens/CertList.h"

namespace {

class DlgFrontEnd : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    answer_ = std::make_unique<ScopedVariable>("VEMOX_TEST_HOST_ANSWER", Path("answer").c_str());
    // A desktop of this process's own: the host starts as its child.
    display_ = std::make_unique<ScopedVariable>("DISPLAY", ":vemox-test");
    WriteMain("");
  }
  void WriteMain(const std::string& more) {
    Write(MainPath(), "[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR "/src/agent/dialogs/pages/\n"
                      "Application=" VEMOX_TEST_DIALOG_HOST "\nModeRedirectSystem=0\nTimeout=20\n"
                      "InfoNotify=index.html;0x1400120;0x400020;-type notify\n"
                      "InfoAbout=index.html;;;-type about\nInfoGreeting=index.html;;;-type custom\n"
                      "InfoSelect=index.html;;;-type select\n"
                      "[Action]\n1=good application /bin/sh -c true\n2=bad application /no/such/program\n"
                      "[Language en_US]\n" + ErrorTextKey() + "=The PIN is wrong\n[Trace]\nPath=" + Path("trace.txt") + "\n" +
                          more);
  }
  static std::string ErrorTextKey() {
    char key[8];
    std::snprintf(key, sizeof key, "%04u", HelperPkcs11GetErrorTextId(0xA0));
    return key;
  }
  std::string TokenEventLines() {
    const std::string trace = Read(Path("trace.txt"));
    std::string lines;
    for (size_t at = trace.find("TokenEvent"); at != std::string::npos; at = trace.find("TokenEvent", at + 1))
      lines += trace.substr(at, trace.find('\n', at) - at) + "\n";
    return lines;
  }
  void Answer(const std::string& text) { Write(Path("answer"), text); }

  std::unique_ptr<ScopedVariable> answer_;
  std::unique_ptr<ScopedVariable> display_;
};

TEST_F(DlgFrontEnd, MessageBoxesAnswerAsTheirButtons) {
  const struct {
    u32 style;
    const char* answer;
    u32 result;
  } cases[] = {
      {0x30, "OK", kDlgOk},        {0x30, "CKR_OK", kDlgOk},   {0x30, "cancel", kDlgCancel},
      {0x30, "maybe", kDlgCancel},  // only "OK" or "CKR_OK" is OK
      {0x10 | 0x20, "OK", kDlgOk},  // an error, not a question
      {0x40, "ok", kDlgOk},        {0x24, "OK", kDlgYes},      {0x24, "CANCEL", kDlgNo},
      {0x24, "", kDlgNo},          {0x01, "OK", kDlgCancel},  // no kind of notice
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    EXPECT_EQ(DlgMessageBox(nullptr, "The text", c.style, false), c.result) << c.style << " " << c.answer;
  }
  // Without the notification's line nothing can be prepared.
  Write(MainPath(), "[Dialog]\nApplication=" VEMOX_TEST_DIALOG_HOST "\n");
  Answer("OK");
  EXPECT_EQ(DlgMessageBox(nullptr, "The text", 0x30, false), kDlgCancel);
  EXPECT_EQ(DlgQuestion(nullptr, 0, ""), kDlgCancel);
}

TEST_F(DlgFrontEnd, DialogCommandExitValues) {
  const struct {
    const char* command;
    const char* answer;
    u32 exit;
  } cases[] = {
      {"error -text \"No card\"", "OK", 0},
      {"message -text Done", "OK", 0},
      {"question -text \"Go on?\"", "OK", 0},
      {"question -text \"Go on?\"", "CANCEL", 1},
      {"error -pkcs11 0xA0", "OK", 0},
      {"error -native", "OK", 1},  // no text: CANCEL
      {"error -text Fails -action-cancel good", "CANCEL", 0},
      {"error -text Fails -action-cancel bad", "CANCEL", 1},
      {"error -text Fine -action-ok bad", "OK", 1},
      {"question -text Yes? -action-yes good", "OK", 0},
      {"question -text No? -action-no good", "CANCEL", 0},
      {"about", "OK", 0},
      {"about", "CANCEL", 1},
      {"Greeting", "OK", 0},           // one word: the custom dialog of that name
      {"Unconfigured", "OK", 1},       // a custom dialog without its line
      {"two words", "CANCEL", 0},      // nothing shown: OK
      {"custom -type Greeting -mode Evening -param x", "OK", 0},  // falls back to the type's line
      {"custom -mode x", "OK", 1},
      {"enterpin -force", "OK", 1},    // no token named
      {"changepin -oldpin 1234", "OK", 1},
      {"select -match {no-token}", "OK", 1},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    EXPECT_EQ(DlgCommand(nullptr, c.command), c.exit) << c.command << " / " << c.answer << TokenEventLines();
  }
}

TEST_F(DlgFrontEnd, SelectingOfOneCertificateShowsNothing) {
  Write(MainPath(), "[Dialog]\nApplication=none\nInfoSelect=index.html\n");
  testcert::Spec spec;
  const std::vector<u8> der = testcert::Build(spec);
  CertListEntry* list =
      CertListAddDer(nullptr, nullptr, 0, 3, nullptr, nullptr, 0, nullptr, 0, 0, der.data(), static_cast<u32>(der.size()));
  ASSERT_NE(list, nullptr);
  CertListEntry* const only = list;
  EXPECT_EQ(DlgSelectCertificate(nullptr, &list), only);
  // Two certificates need the dialog, which cannot be shown here.
  testcert::Spec other;
  other.serial = 2;
  const std::vector<u8> second = testcert::Build(other);
  list = CertListAddDer(list, nullptr, 0, 3, nullptr, nullptr, 0, nullptr, 0, 0, second.data(),
                        static_cast<u32>(second.size()));
  EXPECT_EQ(DlgSelectCertificate(nullptr, &list), nullptr);
  CertListFree(list);
}

TEST_F(DlgFrontEnd, SimulatedPinsAreStoredProtected) {
  testcert::Spec spec;
  const std::vector<u8> der = testcert::Build(spec);
  char thumbprint[41] = {};
  ASSERT_TRUE(CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), thumbprint, sizeof thumbprint));
  ASSERT_TRUE(DlgSetSimulatedPin("246810", der.data(), static_cast<u32>(der.size())));
  const std::string stored = Read(UserPath()) + Read(MainPath());
  EXPECT_EQ(stored.find("246810"), std::string::npos) << stored;
  EXPECT_NE(stored.find(std::string(thumbprint) + "=@@"), std::string::npos) << stored;
  // The simulated PIN stands in for the dialog; without a token there is
  // nothing to log in.
  Answer("CANCEL");
  DlgPinRequest request{};
  request.certificate = der.data();
  request.certificateLength = static_cast<u32>(der.size());
  EXPECT_EQ(DlgEnterPinLogin(nullptr, false, &request), kDlgOk);
  EXPECT_STREQ(request.pin, "246810");
  // The older form, protected under the thumbprint, is still read.
  char old[256] = "135790";
  ASSERT_TRUE(ProtectText(true, thumbprint, old, sizeof old, false));
  WriteMain(std::string("[DialogSimulate]\n") + thumbprint + "=" + old + "\n");
  Write(UserPath(), "");
  DlgPinRequest again{};
  again.certificate = der.data();
  again.certificateLength = static_cast<u32>(der.size());
  EXPECT_EQ(DlgEnterPinLogin(nullptr, false, &again), kDlgOk);
  EXPECT_STREQ(again.pin, "135790");
  // Removed, the dialog is asked again: cancelled.
  ASSERT_TRUE(DlgSetSimulatedPin(nullptr, der.data(), static_cast<u32>(der.size())));
  WriteMain("");
  DlgPinRequest third{};
  third.certificate = der.data();
  third.certificateLength = static_cast<u32>(der.size());
  EXPECT_EQ(DlgEnterPinLogin(nullptr, false, &third), kDlgCancel);
}

}  // namespace

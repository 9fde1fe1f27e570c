// Showing a dialog: the show modes, the answers of the response file, and a
// dialog shown by the stand-in host program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/dialogs/DlgDisplay.h"
#include "agent/dialogs/DlgWeb.h"
#include "common/OtherAccount.h"
#include "core/ConfigTestRoot.h"
#include "core/ContextLifetime.h"
#include "core/Encoding.h"
#include "logon/PromptPin.h"
#include "logon/ScriptedPinentry.h"
#include "system/Protect.h"

namespace {

TEST(DlgAnswer, ResponsesOfTheHost) {
  const struct {
    std::string response;
    bool present;
    u32 result;
    const char* answer;
  } cases[] = {
      {"1234", true, kDlgOk, "1234"},
      {"1234\r\n", true, kDlgOk, "1234"},
      {"cancel", true, kDlgCancel, ""},
      {"Cancel\n", true, kDlgCancel, ""},
      {"CKR_CANCEL", true, kDlgCancel, ""},
      {"ckr_Cancel", true, kDlgCancel, ""},
      {"", true, kDlgCancel, ""},           // an empty file: no answer
      {"", false, kDlgCancel, ""},          // no file: no answer
      {"\n", true, kDlgCancel, ""},
      {std::string("12\0" "34", 5), true, kDlgCancel, ""},
      {std::string(63, 'x'), true, kDlgOk, nullptr},
      {std::string(64, 'x'), true, kDlgCancel, ""},  // does not fit the answer
      {std::string(100000, 'x'), true, kDlgCancel, ""},
  };
  for (const auto& c : cases) {
    char answer[64];
    std::memset(answer, 'z', sizeof answer);
    const u32 result = DlgAnswerFromResponse(c.present ? c.response.data() : nullptr,
                                             static_cast<u32>(c.response.size()), false, nullptr, answer,
                                             sizeof answer);
    EXPECT_EQ(result, c.result) << c.response.substr(0, 20);
    EXPECT_STREQ(answer, c.answer ? c.answer : c.response.c_str()) << c.response.substr(0, 20);
  }
}

// A protected answer counts only when it restores to a typed text: one
// under another context may restore to nothing at all.
TEST(DlgAnswer, AProtectedAnswerRestoresToText) {
  ContextEnsure(false);
  const char* context = "00112233445566778899AABBCCDDEEFF";
  const struct {
    const char* typed;
    u32 result;
  } cases[] = {{"123456", kDlgOk}, {"", kDlgCancel}};
  for (const auto& c : cases) {
    char response[128] = {};
    std::strcpy(response, c.typed);
    ASSERT_TRUE(ProtectText(true, context, response, sizeof response, false));
    char answer[64];
    EXPECT_EQ(DlgAnswerFromResponse(response, static_cast<u32>(std::strlen(response)), true, context, answer,
                                    sizeof answer),
              c.result)
        << c.typed;
    EXPECT_STREQ(answer, c.result == kDlgOk ? c.typed : "");
  }
  // A block whose last byte looks like padding and the bytes before it do
  // not, as a text protected under another context deciphers now and then:
  // the restore takes it for "12345", which protects back to another text.
  u8 block[8] = {'1', '2', '3', '4', '5', '6', '7', 3};
  ASSERT_TRUE(ProtectBuffer(true, reinterpret_cast<const u8*>(context), static_cast<u32>(std::strlen(context)),
                            block, sizeof block, false));
  char response[32] = {};
  ASSERT_GT(Base64EncodeTo(response, sizeof response, block, sizeof block), 0);
  char answer[64];
  EXPECT_EQ(DlgAnswerFromResponse(response, static_cast<u32>(std::strlen(response)), true, context, answer,
                                  sizeof answer),
            kDlgCancel);
  EXPECT_STREQ(answer, "");
}

class DlgDisplayTest : public ConfigTestRoot {
 protected:
  DlgDisplayTest() : ConfigTestRoot(OsTestRoot::Reach::OtherAccounts) {}
  void SetUp() override {
    ConfigTestRoot::SetUp();
    mkdir(Path("pages").c_str(), 0755);
    Write(Path("pages/pin.html"), "<html/>");
  }
  void WriteMain(const std::string& dialog) {
    Write(MainPath(), "[Dialog]\nPathResource=file://" + Path("pages") + "/\nInfoPIN=pin.html\n" + dialog);
  }
};

TEST_F(DlgDisplayTest, ModesFromTheConfiguration) {
  const std::string host = std::string("Application=") + VEMOX_TEST_DIALOG_HOST + "\n";
  const struct {
    std::string config;
    u32 mode;
  } cases[] = {
      {"Application=none\n", kDlgModeNoUserInterface},
      {"Application=none\nModeLibraryWeb=1\n", kDlgModeLibrary},
      {"Application=none\nModeLibraryNative=1\nModeLibraryWeb=1\n", kDlgModeNative},
      {host + "ModeNoUserInterface=1\n", kDlgModeNoUserInterface},
      {host, kDlgModeHost | kDlgModeRedirectSystem},
      {host + "ModeRedirectSystem=0\nModeRedirectAll=1\nModeRedirectNoSecure=1\nModePreloadPlugin=1\n",
       kDlgModeHost | kDlgModeRedirectAll | kDlgModeRedirectNoSecure | kDlgModePreloadPlugin},
      {"Application=no-such-host\n", kDlgModeNoUserInterface},
  };
  for (const auto& c : cases) {
    WriteMain(c.config);
    CDlgWeb dialog("PIN");
    EXPECT_EQ(dialog.GetMode(), c.mode) << c.config;
  }
  // Nothing to show: CANCEL, and the host is never asked.
  WriteMain("Application=none\n");
  CDlgWeb dialog("PIN");
  ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
  char answer[32] = "x";
  EXPECT_EQ(dialog.Show(nullptr, answer, sizeof answer), kDlgCancel);
  EXPECT_STREQ(answer, "");
}

// The host runs as the dialog's user; a system process would start it as
// the session's user, so the dialog is shown from an unprivileged child.
TEST_F(DlgDisplayTest, TheHostAnswers) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the account 'nobody'";
  if (!OtherAccountReaches(VEMOX_TEST_DIALOG_HOST) || !OtherAccountReaches(Path("shared")))
    GTEST_SKIP() << "another account cannot reach the build folder";
  const std::string shared = Path("shared");
  mkdir(shared.c_str(), 0777);
  chmod(shared.c_str(), 0777);
  chmod(Path("Vemox").c_str(), 0755);
  const std::string home = Path("users/nobody");
  mkdir(Path("users").c_str(), 0711);
  mkdir(home.c_str(), 0700);
  ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  WriteMain(std::string("Application=") + VEMOX_TEST_DIALOG_HOST + "\nModeRedirectSystem=0\nTimeout=20\n");
  chmod(MainPath().c_str(), 0644);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(100);
    setenv("TEMP", shared.c_str(), 1);
    setenv("TMPDIR", shared.c_str(), 1);
    const std::string answerFile = shared + "/answer";
    const std::string logFile = shared + "/host.log";
    setenv("VEMOX_TEST_HOST_ANSWER", answerFile.c_str(), 1);
    setenv("VEMOX_TEST_HOST_LOG", logFile.c_str(), 1);
    int code = 0;
    auto write = [&](const std::string& text) { OsTestRoot::WriteText(answerFile, text); };
    char answer[64];
    {
      // A PIN protected under the context comes back in clear.
      CDlgWeb dialog("PIN");
      dialog.SetProtectResult(true);
      if (!dialog.LoadDialog(0, nullptr, 0)) _exit(101);
      char pin[128] = "123456";
      if (!ProtectText(true, dialog.Context(), pin, sizeof pin, false)) _exit(102);
      write(pin);
      if (dialog.Show(nullptr, answer, sizeof answer) != kDlgOk || std::strcmp(answer, "123456") != 0) code |= 1;
      const std::string log = OsTestRoot::ReadText(logFile);
      if (log.find("\n-store\n") == std::string::npos || log.find("-timeout\n20\n") == std::string::npos) {
        code |= 2;
        std::fprintf(stderr, "host log: %s\n", log.c_str());
      }
      // Under another build's context the same answer is refused.
      if (!dialog.LoadDialog(0, nullptr, 0)) _exit(103);
      if (dialog.Show(nullptr, answer, sizeof answer) != kDlgCancel) {
        code |= 4;
      }
      write("garbage-that-is-no-protected-text");
      if (dialog.Show(nullptr, answer, sizeof answer) != kDlgCancel) code |= 8;
    }
    {
      CDlgWeb dialog("PIN");
      if (!dialog.LoadDialog(0, nullptr, 0)) _exit(104);
      write("CaNcEl");
      if (dialog.Show(nullptr, answer, sizeof answer) != kDlgCancel) code |= 16;
      unlink(answerFile.c_str());
      if (dialog.Show(nullptr, answer, sizeof answer) != kDlgCancel) code |= 32;
    }
    {
      // Closing every dialog ends the wait for the host.
      setenv("VEMOX_TEST_HOST_SLEEP", "30", 1);
      write("late");
      CDlgWeb dialog("PIN");
      if (!dialog.LoadDialog(0, nullptr, 0)) _exit(105);
      std::thread closer([] {
        usleep(700 * 1000);
        DlgCloseAll();
      });
      const time_t start = time(nullptr);
      if (dialog.Show(nullptr, answer, sizeof answer) != kDlgCancel) code |= 64;
      if (time(nullptr) - start > 10) code |= 128;
      closer.join();
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 protected PIN, 2 command line, 4 old context, 8 garbage, 16 cancel, "
                                       "32 no answer, 64/128 closed; 100+ setup";
}

// A PIN dialog as the PIN family makes it: the system prompt with the
// page's title and text, the PIN checked by the dialog.
class CNativePinDialog : public CDlgWeb {
 public:
  CNativePinDialog() : CDlgWeb("PIN") {}
  DlgNativePrompt* CreateNativePrompt() override {
    SetProtectResult(false);
    return NewNativePrompt();
  }
  u32 VerifyNativePin(const char* pin) override {
    tried.push_back(pin);
    return std::strcmp(pin, "1234") == 0 ? 0 : 0xA0;
  }
  std::vector<std::string> tried;

 protected:
  bool BuildArguments(char** arguments) override {
    *arguments = strdup("title=Log%20in&text2=PIN%20of%20the%20card");
    return *arguments != nullptr;
  }
};

TEST_F(DlgDisplayTest, TheNativePromptRepeatsUntilThePinIsTaken) {
  WriteMain("Application=none\nModeLibraryNative=1\nTimeout=40\n");
  // The system prompt: the credential dialog, which asks pinentry.
  DlgRegisterNativePinPrompt(PromptPinByCredUI);
  ScriptedPinentry pinentry(Path(""), "1111\n1234\nCANCEL\n");
  CNativePinDialog dialog;
  ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
  char answer[64] = "x";
  ASSERT_EQ(dialog.Show(nullptr, answer, sizeof answer), kDlgOk);
  EXPECT_STREQ(answer, "1234");
  EXPECT_STREQ(dialog.Context(), "");  // the answer is in clear
  EXPECT_EQ(dialog.tried, (std::vector<std::string>{"1111", "1234"}));
  const std::string log = pinentry.Log();
  EXPECT_EQ(ScriptedPinentry::Count(log, "\nGETPIN\n"), 2u) << log;
  EXPECT_EQ(ScriptedPinentry::Count(
                log, "SETERROR The card cannot be accessed because the wrong PIN was presented.\n"),
            1u)
      << log;
  EXPECT_LT(log.find("\nGETPIN\n"), log.find("SETERROR")) << log;
  EXPECT_NE(log.find("SETTITLE Log in\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SETDESC PIN of the card\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SETTIMEOUT 40\n"), std::string::npos) << log;

  // Cancelled: CANCEL and no answer.
  ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
  EXPECT_EQ(dialog.Show(nullptr, answer, sizeof answer), kDlgCancel);
  EXPECT_STREQ(answer, "");
  EXPECT_EQ(dialog.tried.size(), 2u);

  // A dialog without a system prompt shows nothing.
  CDlgWeb other("PIN");
  ASSERT_TRUE(other.LoadDialog(0, nullptr, 0));
  EXPECT_EQ(other.Show(nullptr, answer, sizeof answer), kDlgCancel);
  EXPECT_EQ(ScriptedPinentry::Count(pinentry.Log(), "\nGETPIN\n"), 3u);
}

}  // namespace

// A dialog redirected through the service: a system process's PIN dialog
// goes to the Event component of the session's agent, which runs as the
// session's user, starts the host there with the dialog's command line and
// sends its answer back; a process of another user is refused, and so is
// an agent that is not the session user's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/EventAgent.h"
#include "agent/dialogs/DlgDisplay.h"
#include "agent/dialogs/DlgWeb.h"
#include "common/OtherAccount.h"
#include "core/ConfigTestRoot.h"
#include "rpc/CommunicationMemory.h"
#include "system/OsProcess.h"
#include "system/Protect.h"

namespace {

// An account that is neither the session user's nor the system's.
constexpr uid_t kOtherUser = 40021;

class DlgRedirectTest : public ConfigTestRoot {
 protected:
  DlgRedirectTest() : ConfigTestRoot(OsTestRoot::Reach::OtherAccounts) {}
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account 'nobody' for the session's user";
    if (!OtherAccountReaches(VEMOX_TEST_DIALOG_HOST)) GTEST_SKIP() << "another account cannot reach the build folder";
    sessionUid_ = nobody->pw_uid;
    sessionGid_ = nobody->pw_gid;
    WriteProfile("WinStation=Console\n");
    sessionUser_ = std::make_unique<ScopedVariable>("VEMOX_SESSION_USER", "nobody");
    ctx_->settings.checkLocation = false;
    chmod(Path("Vemox").c_str(), 0755);
    shared_ = Path("shared");
    mkdir(shared_.c_str(), 0777);
    chmod(shared_.c_str(), 0777);
    mkdir(Path("pages").c_str(), 0755);
    Write(Path("pages/pin.html"), "<html/>");
    const std::string id = std::to_string(getpid());
    event_ = "mem EVENT-D" + id;
    const std::string host = VEMOX_TEST_DIALOG_HOST;
    Write(MainPath(), "[Service]\nSharedPrefix=Global\\vdlg" + id + "\nMaxTransmitTime=30000\nActiveClient=0x100\n" +
                          "[Service Event]\nConnect=" + event_ + "\n[Dialog]\nPathResource=file://" + Path("pages") +
                          "/\nInfoPIN=pin.html\nApplication=" + host + "\nModeRedirectAll=1\nTimeout=20\n");
    chmod(MainPath().c_str(), 0644);
    answerFile_ = shared_ + "/answer";
    logFile_ = shared_ + "/host.log";
  }
  void TearDown() override {
    agent_.Stop();
    sessionUser_.reset();
    const std::string mine = "vdlg" + std::to_string(getpid());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
      if (entry.path().filename().string().find(mine) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    ConfigTestRoot::TearDown();
  }

  bool StartAgent(uid_t user, gid_t group) {
    return agent_.Start(event_, VEMOX_TEST_DIALOG_HOST, shared_, answerFile_, logFile_, user, group);
  }

  std::string shared_, event_, answerFile_, logFile_;
  uid_t sessionUid_ = 0;
  gid_t sessionGid_ = 0;
  std::unique_ptr<ScopedVariable> sessionUser_;
  EventAgent agent_;
};

TEST_F(DlgRedirectTest, ASystemProcessAsksInTheUsersSessionAndAnotherUserIsRefused) {
  ASSERT_TRUE(StartAgent(sessionUid_, sessionGid_));
  char answer[64];
  {
    CDlgWeb dialog("PIN");
    dialog.SetProtectResult(true);
    ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
    char pin[128] = "123456";
    ASSERT_TRUE(ProtectText(true, dialog.Context(), pin, sizeof pin, false));
    Write(answerFile_, pin);
    chmod(answerFile_.c_str(), 0644);
    ASSERT_EQ(dialog.Show(nullptr, answer, sizeof answer), kDlgOk);
    EXPECT_STREQ(answer, "123456");
    // The host ran there, as the session's user, with the dialog's own
    // command line, its response file the agent's.
    struct stat made {};
    ASSERT_EQ(stat(logFile_.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, sessionUid_);
    const std::string log = Read(logFile_);
    u32 length = 0;
    ASSERT_TRUE(dialog.GetParameters(nullptr, &length));
    std::string parameters(length, '\0');
    ASSERT_TRUE(dialog.GetParameters(parameters.data(), &length));
    parameters.resize(length);
    const std::vector<std::string> words = OsSplitArguments(parameters.c_str());
    std::string expected;
    for (const std::string& word : words) expected += word + "\n";
    EXPECT_EQ(log.compare(0, expected.size(), expected), 0) << log;
    const size_t store = log.find("\n-store\n");
    ASSERT_NE(store, std::string::npos) << log;
    EXPECT_NE(log.find("/~", store), std::string::npos) << log;
    EXPECT_NE(log.find("\n-timeout\n20\n"), std::string::npos) << log;
  }
  {
    // "cancel" there is CANCEL here.
    Write(answerFile_, "Cancel");
    CDlgWeb dialog("PIN");
    ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
    EXPECT_EQ(dialog.Show(nullptr, answer, sizeof answer), kDlgCancel);
  }

  // Another user's process asks the agent: its Event component runs no
  // command line for it, and nothing is shown.
  unlink(logFile_.c_str());
  Write(answerFile_, "654321");
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(100);
    setenv("TEMP", shared_.c_str(), 1);
    setenv("TMPDIR", shared_.c_str(), 1);
    CDlgWeb dialog("PIN");
    if (!dialog.LoadDialog(0, nullptr, 0)) _exit(101);
    char refused[64] = "x";
    const u32 result = dialog.Show(nullptr, refused, sizeof refused);
    _exit(result == kDlgCancel && refused[0] == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(logFile_)) << Read(logFile_);
}

TEST_F(DlgRedirectTest, AnAgentOfAnotherUserGetsNoDialog) {
  // It serves the session's connection name, but it is not the session
  // user's: the system process does not take its objects.
  ASSERT_TRUE(StartAgent(kOtherUser, kOtherUser));
  Write(answerFile_, "123456");
  chmod(answerFile_.c_str(), 0644);
  CDlgWeb dialog("PIN");
  ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
  char answer[64] = "x";
  EXPECT_EQ(dialog.Show(nullptr, answer, sizeof answer), kDlgCancel);
  EXPECT_STREQ(answer, "");
  EXPECT_FALSE(std::filesystem::exists(logFile_)) << Read(logFile_);
}

TEST_F(DlgRedirectTest, NoAgentNoDialog) {
  CDlgWeb dialog("PIN");
  ASSERT_TRUE(dialog.LoadDialog(0, nullptr, 0));
  char answer[64] = "x";
  EXPECT_EQ(dialog.Show(nullptr, answer, sizeof answer), kDlgCancel);
  EXPECT_STREQ(answer, "");
}

}  // namespace

// The session-end prompt against the stand-in dialog host, which answers as
// a user would; the session actions land in the session stand-in's record
// and are never performed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/dialogs/DlgCommand.h"
#include "agent/dialogs/DlgExitWindows.h"
#include "core/Command.h"
#include "core/ConfigTestRoot.h"
#include "platform/SessionActions.h"
#include "platform/User32.h"
#include "system/OsSession.h"
#include "tokens/TokenEvent.h"

namespace {

class DlgExitWindows : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    answer_ = std::make_unique<ScopedVariable>("VEMOX_TEST_HOST_ANSWER", Path("answer").c_str());
    log_ = std::make_unique<ScopedVariable>("VEMOX_TEST_HOST_LOG", Path("host.log").c_str());
    display_ = std::make_unique<ScopedVariable>("DISPLAY", ":vemox-test");
    PlatformSessionClear();
    PlatformUser32Clear();
    ctx_->sessionStatus = kSessionStatusUnknown;
    WriteMain("");
  }
  void TearDown() override {
    ctx_->sessionStatus = kSessionStatusUnknown;
    PlatformSessionClear();
    PlatformUser32Clear();
    ConfigTestRoot::TearDown();
  }
  // More lines of section "Action".
  void WriteMain(const std::string& actions) {
    Write(MainPath(), "[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR "/src/agent/dialogs/pages/\n"
                      "Application=" VEMOX_TEST_DIALOG_HOST "\nModeRedirectSystem=0\nTimeout=20\n"
                      "InfoExitWindows=index.html;0x1E00140;;-type exitwindows\n"
                      "[Action]\n1=good application /bin/sh -c true\n" + actions);
  }
  void Answer(const std::string& text) { Write(Path("answer"), text); }
  // The recorded actions as "lock", "logoff!" (forced) ... joined by " ".
  static std::string Recorded() {
    std::string text;
    for (const PlatformSessionAction& action : PlatformSessionActions())
      text += (text.empty() ? "" : " ") + action.action + (action.force ? "!" : "");
    return text;
  }
  bool HostRan() { return access(Path("host.log").c_str(), F_OK) == 0; }
  std::string HostArguments() { return Read(Path("host.log")); }

  std::unique_ptr<ScopedVariable> answer_;
  std::unique_ptr<ScopedVariable> log_;
  std::unique_ptr<ScopedVariable> display_;
};

TEST_F(DlgExitWindows, DialogTypeRunsThePromptAndPerformsTheChoice) {
  const struct {
    const char* options;
    const char* answer;  // null: the host stores no answer (closed)
    const char* recorded;
    u32 exit;
    bool asks;
  } cases[] = {
      {"-timeout 0", "Logout", "lock", 0, false},  // no countdown: the default at once
      {"-settings 0x0F", "Lock", "", 1, false},  // no countdown and no default: nothing
      {"", "Logout", "logoff", 0, true},
      {"-timeout 5", "Restart", "restart", 0, true},
      {"-actions lock,restart", "Logout", "lock", 0, true},  // not allowed: the default
      {"-actions lock,restart -default restart", "Shutdown", "restart", 0, true},
      {"", nullptr, "", 1, true},                   // closed: nothing
      {"-nocancel", nullptr, "lock", 0, true},      // closed without cancel: the default
      {"", "None", "", 1, true},                    // the cancel button
      {"-nocancel", "None", "lock", 0, true},
      {"-force -actions sleep -default sleep", "Sleep", "sleep!", 0, true},
      {"-default bogus -timeout 0", "Lock", "", 1, false},  // unknown default word: none
      {"-actions shutdown,waytoolongactionword -default shutdown -timeout 0", "", "shutdown", 0, false},
  };
  for (const auto& c : cases) {
    PlatformSessionClear();
    PlatformSetWorkstationLocked(false);
    unlink(Path("host.log").c_str());
    unlink(Path("answer").c_str());
    if (c.answer) Answer(c.answer);
    const std::string command = std::string("exitwindows ") + c.options;
    EXPECT_EQ(DlgCommand(nullptr, command.c_str()), c.exit) << c.options << " / " << (c.answer ? c.answer : "-");
    EXPECT_EQ(Recorded(), c.recorded) << c.options;
    EXPECT_EQ(HostRan(), c.asks) << c.options;
  }
}

TEST_F(DlgExitWindows, PromptShowsTheAllowedButtonsInOrder) {
  Answer("Lock");
  EXPECT_EQ(DlgExitWindowsPrompt(0x0A017F), kSessionActionLock);
  const std::string arguments = HostArguments();
  // Lock, log off, sleep, hibernate, disconnect, restart, shut down, then
  // cancel; the default's label in the information text.
  for (const char* word : {"Lock%2CLock%3ALock%20the%20computer%3B", "Logout%2C", "Sleep%2C", "Hibernate%2C",
                           "Disconnect%2C", "Restart%2C", "Shutdown%2C", "None%2CCancel%3B"}) {
    EXPECT_NE(arguments.find(word), std::string::npos) << word << "\n" << arguments;
  }
  const size_t lock = arguments.find("Lock%2C");
  const size_t logout = arguments.find("Logout%2C");
  const size_t sleep = arguments.find("Sleep%2C");
  const size_t restart = arguments.find("Restart%2C");
  const size_t shutdown = arguments.find("Shutdown%2C");
  EXPECT_TRUE(lock < logout && logout < sleep && sleep < restart && restart < shutdown) << arguments;
  EXPECT_NE(arguments.find("timeout=10"), std::string::npos);
  EXPECT_NE(arguments.find("default=Lock"), std::string::npos);
  // Without cancel there is no cancel button.
  Answer("Lock");
  EXPECT_EQ(DlgExitWindowsPrompt(0x1050103), kSessionActionLock);
  EXPECT_EQ(HostArguments().find("None%2C"), std::string::npos);
}

TEST_F(DlgExitWindows, LockedWorkstationAndLogonCredential) {
  // Already locked: a lock without force does nothing, with force it locks.
  OsSetSessionStatus(kSessionLock);
  EXPECT_EQ(DlgShowExitWindows("-timeout 0"), 0u);
  EXPECT_EQ(Recorded(), "");
  // The force passes the prompt's test; the system's lock is asked for.
  EXPECT_EQ(DlgShowExitWindows("-timeout 0 -force"), kSessionActionLock);
  OsSetSessionStatus(kSessionUnlock);
  // A locked desktop cannot show the prompt: the default without asking.
  PlatformSessionClear();
  PlatformSetWorkstationLocked(true);
  EXPECT_EQ(DlgShowExitWindows("-default logout"), kSessionActionLogout);
  EXPECT_FALSE(HostRan());
  EXPECT_EQ(Recorded(), "logoff");
  PlatformSetWorkstationLocked(false);
  // Not logged on with the program's credential.
  PlatformSessionClear();
  EXPECT_EQ(DlgShowExitWindows("-active -timeout 0"), 0u);
  EXPECT_EQ(Recorded(), "");
}

TEST_F(DlgExitWindows, RedirectedActionsAndTheToolCommand) {
  const std::string marker = Path("redirected");
  WriteMain("2=ExitWindowsRedirectLock application /bin/touch " + marker + "\n");
  // The answer actions see lock as OK.
  EXPECT_EQ(DlgCommand(nullptr, "exitwindows -timeout 0 -action-ok good"), 0u);
  EXPECT_EQ(Recorded(), "");
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  // Log off is not redirected, and counts as CANCEL for the answer actions.
  Answer("Logout");
  EXPECT_EQ(DlgCommand(nullptr, "exitwindows -action-cancel good"), 0u);
  EXPECT_EQ(Recorded(), "logoff");

  // A token action (as a Watch remove action runs it) locks at once.
  WriteMain("");
  PlatformSessionClear();
  TokenEventRunCommand("self -dialog exitwindows -timeout 0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Recorded(), "lock");

  const struct {
    const char* line;
    const char* recorded;
  } commands[] = {
      {"-exitwindows ", "lock"},
      {"-exitwindows -action sleep -force", "sleep!"},
      {"-exitwindows -action restart", "restart"},
      {"-exitwindows -action none", ""},
      {"-exitwindows -action reboot", ""},
      {"-exitwindows -force", ""},
  };
  for (const auto& c : commands) {
    PlatformSessionClear();
    PlatformSetWorkstationLocked(false);
    EXPECT_EQ(DispatchCommand(nullptr, nullptr, c.line, 0), 0u) << c.line;
    EXPECT_EQ(Recorded(), c.recorded) << c.line;
  }
}

}  // namespace

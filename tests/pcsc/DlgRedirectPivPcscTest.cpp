// A system process's PIN dialog for the simulated PIV card behind the real
// pcscd, redirected to the Event component of the session's agent, which
// runs as the session's user: the host runs there, and the PIN of its
// answer logs the card in.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/EventAgent.h"
#include "agent/dialogs/DlgWeb.h"
#include "common/OtherAccount.h"
#include "core/ConfigTestRoot.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "rpc/CommunicationMemory.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/Protect.h"
#include "tokens/TokenList.h"

namespace {

// The test process plays the system process as root, while the forked agent runs as "nobody" in
// the role of the session's user. The two meet over the shared memory connection named in event_,
// and the files under shared_ carry the prepared answer to the host and its log back.
class DlgRedirectPivPcsc : public ConfigTestRoot {
 protected:
  // The agent and the host it starts run under another account, so the test root has to be
  // reachable for that account too.
  DlgRedirectPivPcsc() : ConfigTestRoot(OsTestRoot::Reach::OtherAccounts) {}
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    // These conditions are checked before the reader is claimed, so a machine that cannot run the
    // test skips it without touching the card side.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!CommunicationIsProtocolUsable("mem")) GTEST_SKIP() << "shared memory is not usable here";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account 'nobody' for the session's user";
    if (!OtherAccountReaches(VEMOX_TEST_DIALOG_HOST)) GTEST_SKIP() << "another account cannot reach the build folder";
    // Copied at once, because getpwnam returns a static record that a later lookup may overwrite.
    const uid_t sessionUid = nobody->pw_uid;
    const gid_t sessionGid = nobody->pw_gid;
    WriteProfile("WinStation=Console\n");
    sessionUser_ = std::make_unique<ScopedVariable>("VEMOX_SESSION_USER", "nobody");
    ctx_->settings.checkLocation = false;
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    ASSERT_TRUE(ProvisionPivSim(&card_, ""));
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());

    chmod(Path("Vemox").c_str(), 0755);
    shared_ = Path("shared");
    mkdir(shared_.c_str(), 0777);
    // mkdir applies the umask, so 0777 would become 0755 under the usual 022; the explicit chmod
    // gives the session's user the right to write here.
    chmod(shared_.c_str(), 0777);
    mkdir(Path("pages").c_str(), 0755);
    Write(Path("pages/pin.html"), "<html/>");
    // The process id in the names keeps test runs at the same time apart, and lets TearDown find
    // the shared memory objects of this run.
    const std::string id = std::to_string(getpid());
    event_ = "mem EVENT-P" + id;
    // The Connect value is the same event_ that the agent is started with below; if the two
    // differed, the request would not reach the agent.
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
              reader_.Name() + "\nDetect=1\n[Service]\nSharedPrefix=Global\\vdlp" + id +
              "\nMaxTransmitTime=30000\nActiveClient=0x100\n[Service Event]\nConnect=" + event_ +
              "\n[Dialog]\nPathResource=file://" + Path("pages") + "/\nInfoPIN=pin.html\nApplication=" +
              VEMOX_TEST_DIALOG_HOST + "\nTimeout=20\n");
    // The agent's account must be able to read the configuration that root has written.
    chmod(MainPath().c_str(), 0644);
    ClearPathCaches();
    answerFile_ = shared_ + "/answer";
    logFile_ = shared_ + "/host.log";
    // The agent is forked before the card and the library start threads.
    ASSERT_TRUE(
        agent_.Start(event_, VEMOX_TEST_DIALOG_HOST, shared_, answerFile_, logFile_, sessionUid, sessionGid));

    // Threads may exist from here on. A fork copies only the calling thread, and a lock held by
    // another one would stay locked in the child for good.
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    ASSERT_EQ(Pkcs11GetFunctionList(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    running_ = true;
    Pkcs11WrapperCalls calls{f_};
    HelperPkcs11RegisterWrapper(&calls);
    CK_SLOT_ID slot = WaitForSlotOfReader(f_, reader_.Name());
    slot_ = static_cast<u32>(slot);
    ASSERT_NE(slot_, 0u) << "no PIV token in " << reader_.Name();
  }
  // The agent is stopped before the library and the card go away. Since a skipped or failed SetUp
  // ends here as well, the library and the client are touched only if they were set up.
  void TearDown() override {
    agent_.Stop();
    sessionUser_.reset();
    HelperPkcs11RegisterWrapper(nullptr);
    if (running_) EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    if (client_) client_->Remove();
    const std::string mine = "vdlp" + std::to_string(getpid());
    std::error_code error;
    // The error_code overloads do not throw, so a missing /dev/shm or an object already gone does
    // not stop the base class from cleaning up.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
      if (entry.path().filename().string().find(mine) != std::string::npos)
        std::filesystem::remove(entry.path(), error);
    ConfigTestRoot::TearDown();
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool running_ = false;
  u32 slot_ = 0;
  std::string shared_, event_, answerFile_, logFile_;
  std::unique_ptr<ScopedVariable> sessionUser_;
  EventAgent agent_;
};

// The answer is prepared before the dialog is shown: the PIN is protected for this dialog's
// context and put where the host finds it. Show then has to return it as plain text, and that
// text, not the literal, is used for the login.
TEST_F(DlgRedirectPivPcsc, TheAnsweredPinLogsTheCardIn) {
  ASSERT_TRUE(TokenListOpen(0, nullptr, nullptr));
  char answer[64];
  {
    CDlgWeb dialog("PIN");
    dialog.SetProtectResult(true);
    ASSERT_TRUE(dialog.LoadDialog(slot_, nullptr, 0));
    // The buffer is far larger than the six digits because ProtectText replaces the PIN in place
    // with its protected form.
    char pin[128] = "123456";
    ASSERT_TRUE(ProtectText(true, dialog.Context(), pin, sizeof pin, false));
    Write(answerFile_, pin);
    // Written by root but read under the session user's account.
    chmod(answerFile_.c_str(), 0644);
    ASSERT_EQ(dialog.Show(nullptr, answer, sizeof answer), kDlgOk);
  }
  TokenListRelease(nullptr);
  EXPECT_STREQ(answer, "123456");
  // Only the first five characters are compared, which shows that the host was started with -url
  // as its first argument; the rest of the log is left open.
  EXPECT_EQ(Read(logFile_).compare(0, 5, "-url\n"), 0) << Read(logFile_);

  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  EXPECT_EQ(f_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(answer), std::strlen(answer)), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(f_->C_GetSessionInfo(session, &info), CKR_OK);
  // This state needs both a read-write session and a logged-in user, so it confirms the login on
  // the token's side.
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
  f_->C_Logout(session);
  f_->C_CloseSession(session);
}

}  // namespace

// The dialogs shown by the real dialog host on a private X display, for the
// simulated PIV card behind the real pcscd: xdotool types what a user
// would. Beside them the commands that need no window: the direct PIN
// change from standard input, the certificate selection and the actions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/dialogs/DlgCommand.h"
#include "common/PipedChild.h"
#include "common/RunProgram.h"
#include "common/XvfbDisplay.h"
#include "core/ConfigTestRoot.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/Certificate.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "tokens/TokenList.h"

namespace {

// The exit status of a program, -1 when it did not end in the seconds.
int WaitExit(pid_t pid, int seconds) {
  // One try per 100 ms, so a limit of 90 seconds means 900 tries. A child that a signal ended
  // gives -2, which no real exit status can equal.
  for (int i = 0; i < seconds * 10; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // SIGKILL cannot be caught, so the blocking waitpid that follows returns soon and leaves neither
  // a running child nor a zombie behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Starts a program without waiting for it; the caller collects it with WaitExit. execv does not
// search PATH, so the first argument must be the path of the program. When it cannot be executed
// the child ends with 127, which WaitExit hands on like any exit status.
pid_t Spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and the stdio buffers that the child inherited from the test
    // process by the fork.
    _exit(127);
  }
  return pid;
}

// Puts the simulated PIV card in a claimed reader and opens the PKCS#11 library in the test
// process itself. The tests then either spawn the host as a separate program or call the dialog
// commands directly, and LoginWith, Trace and the recorder script show what came of it.
class DlgHostPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked again here before the reader is claimed.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    certs_ = Path("certs");
    std::filesystem::create_directories(certs_);
    ASSERT_TRUE(ProvisionPivSim(&card_, certs_, 0, 0x9C));
    // This short configuration is in place just for the wait for an empty reader; the full one is
    // written to the same path below.
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
    recorder_ = Path("record.sh");
    // The script writes to a .part file and renames it at the end, so a test that polls for
    // "recorded" finds either no file or the complete line, not a half-written one.
    Write(recorder_, "#!/bin/sh\necho \"$@\" > " + Path("recorded") + ".part\nmv " + Path("recorded") + ".part " +
                         Path("recorded") + "\n");
    chmod(recorder_.c_str(), 0755);
    // NameAllow carries the name of the claimed reader, the trace path is the file that Trace()
    // reads, and action 1 binds the name "record" to the script with its two placeholders.
    const std::string config =
        "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
        reader_.Name() + "\nDetect=1\n[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR "/src/agent/dialogs/pages/\n"
        "Application=" VEMOX_DIALOG_APP "\nModeRedirectSystem=0\nTimeout=90\nInfoPIN=index.html;0x1400160;;-type pin\n"
        "InfoChangePIN=index.html;0x14001C0;;-type changepin\n"
        "[Dialog Field]\nEdit=PIN;Current PIN;New PIN;Repeat new PIN;PUK;Code;Response\n"
        "[Action]\n1=record application " + recorder_ + " {path} {uniqueid}\n[Trace]\nPath=" + Path("trace.txt") + "\n";
    Write(MainPath(), config);
    if (MainPath() != Path("Vemox/vemox.cfg")) Write(Path("Vemox/vemox.cfg"), config);
    // The path caches are cleared after the last write and before C_Initialize.
    ClearPathCaches();
    client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
    ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
    ASSERT_EQ(Pkcs11GetFunctionList(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    // Set only once C_Initialize has succeeded. TearDown also runs after a failed assertion in
    // SetUp and must not finalize a library that was not initialized.
    running_ = true;
    Pkcs11WrapperCalls calls{f_};
    HelperPkcs11RegisterWrapper(&calls);
    CK_SLOT_ID slot = WaitForSlotOfReader(f_, reader_.Name());
    slot_ = slot;
    ASSERT_NE(slot_, 0u) << "no PIV token in " << reader_.Name();
    char serial[65] = {};
    ASSERT_TRUE(HelperPkcs11GetTokenSerial(slot_, serial, sizeof serial));
    // The serial goes to the host as its -number argument, which names the token the command is
    // meant for.
    serial_ = serial;
    ASSERT_TRUE(TokenListOpen(0, nullptr, nullptr));
    listed_ = true;
  }
  // Undoes SetUp in reverse: the token list goes first, then the wrapper, the library and at last
  // the card. The two flags and the client pointer tell how far SetUp came.
  void TearDown() override {
    if (listed_) TokenListRelease(nullptr);
    HelperPkcs11RegisterWrapper(nullptr);
    if (running_) EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }
  // Tries a PIN in a session of its own and returns the result of C_Login alone. Login state in
  // PKCS#11 belongs to the token and is shared by the sessions of a process, so without the logout
  // a second call could get "already logged in" instead of a verdict on its PIN.
  CK_RV LoginWith(const char* pin) {
    CK_SESSION_HANDLE session = 0;
    if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
      return CKR_GENERAL_ERROR;
    const CK_RV rv = f_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin)),
                                 std::strlen(pin));
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    return rv;
  }
  std::string Thumbprint(const std::string& file) {
    std::ifstream in(certs_ + "/" + file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<u8> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Room for 40 characters and the terminator.
    char text[41] = {};
    CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
    return text;
  }
  // Reads the whole file anew at each call, since the spawned host may have added to it; a file
  // that is not there gives an empty string.
  std::string Trace() {
    std::ifstream in(Path("trace.txt"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  SimReader reader_;
  PivSim card_;
  // Declared after card_, whose address it is given, and so destroyed before it.
  std::unique_ptr<VpcdClient> client_;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool running_ = false;
  bool listed_ = false;
  CK_SLOT_ID slot_ = 0;
  std::string serial_, certs_, recorder_;
};

// Runs the host twice as a separate process, once with the right PIN and once with a wrong one,
// and takes its exit status as the result of the login.
TEST_F(DlgHostPivPcsc, TheTypedPinLogsTheCardIn) {
  std::string why;
  if (!XvfbDisplay::Available(&why)) GTEST_SKIP() << why;
  if (access(VEMOX_DIALOG_APP, X_OK) != 0) GTEST_SKIP() << "no dialog host was built";
  XvfbDisplay display;
  ASSERT_TRUE(display.Start());
  const pid_t tool = Spawn({VEMOX_HOST, "-dialog", "enterpin", "-number", serial_});
  ASSERT_GT(tool, 0);
  const std::string window = XvfbDisplay::WaitForWindow("Enter PIN", 90);
  // An expectation and not an assertion: without a window the test must still go on to WaitExit,
  // or the host would be left running.
  EXPECT_FALSE(window.empty()) << Trace();
  if (!window.empty()) XvfbDisplay::TypeInto(window, "123456");
  EXPECT_EQ(WaitExit(tool, 90), 0) << Trace();
  EXPECT_NE(Trace().find("Dlg - Enter pin ... OK"), std::string::npos) << Trace();
  // A wrong PIN is typed as readily, and the login fails: exit value 1.
  const pid_t again = Spawn({VEMOX_HOST, "-dialog", "enterpin", "-number", serial_});
  const std::string second = XvfbDisplay::WaitForWindow("Enter PIN", 90);
  if (!second.empty()) XvfbDisplay::TypeInto(second, "999999");
  EXPECT_EQ(WaitExit(again, 90), 1) << Trace();
  // The one wrong try has not blocked the card, and the right PIN still logs in from this process.
  EXPECT_EQ(LoginWith("123456"), CKR_OK);
}

// The cases share one card and depend on their order. The first must leave 123456 valid, because
// the second gives it as the current PIN; after the second only 654321 is expected to log in.
TEST_F(DlgHostPivPcsc, ChangePinReadsTheSecretsFromStandardInput) {
  const struct {
    const char* input;
    int exit;
    const char* valid;  // the PIN that logs in afterwards
  } cases[] = {
      {"000000\n654321\n", 1, "123456"},  // wrong current PIN: nothing changes
      {"123456\n654321\n", 0, "654321"},
  };
  for (const auto& c : cases) {
    PipedChild child;
    // Both PINs are given as "-", so the first line of the input is the current PIN and the second
    // the new one.
    ASSERT_TRUE(StartPipedChild({VEMOX_HOST, "-dialog", "changepin", "-number", serial_, "-oldpin", "-", "-newpin",
                                 "-"},
                                &child, true));
    ASSERT_EQ(write(child.input, c.input, std::strlen(c.input)), static_cast<ssize_t>(std::strlen(c.input)));
    // Closing the write end gives the child an end of file after the two lines.
    close(child.input);
    std::string output;
    char buffer[4096];
    // The output is read to its end before the wait for the exit; a child blocked on a full pipe
    // would never end.
    for (ssize_t n; (n = read(child.output, buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    close(child.output);
    const std::string trace = Trace();
    // A failure prints at most the last 9000 characters of the trace: with 12000 it starts at
    // position 3000.
    EXPECT_EQ(WaitExit(child.pid, 60), c.exit) << c.input << output << trace.substr(trace.size() > 9000 ? trace.size() - 9000 : 0);
    EXPECT_EQ(LoginWith(c.valid), CKR_OK) << c.input;
  }
  // Neither secret is written to the trace.
  EXPECT_EQ(Trace().find("654321"), std::string::npos);
}

// The commands run inside the test process, and the variable "last-certificate" shows which
// certificate was chosen. It is reset first so that the comparison does not rest on an earlier
// choice.
TEST_F(DlgHostPivPcsc, SelectWithSignatureTakesTheNonRepudiationCertificate) {
  HelperPkcs11SetVariable("last-certificate", nullptr);
  EXPECT_EQ(DlgCommand(nullptr, "select -signature"), 0u);
  char last[64] = "";
  ASSERT_EQ(HelperPkcs11GetVariable("last-certificate", last, sizeof last), CKR_OK);
  EXPECT_STREQ(last, Thumbprint("9c.der").c_str());
  // Without it, "-authenticate" keeps the others; "-first" takes the first.
  EXPECT_EQ(DlgCommand(nullptr, "select -authenticate -first"), 0u);
  ASSERT_EQ(HelperPkcs11GetVariable("last-certificate", last, sizeof last), CKR_OK);
  EXPECT_STRNE(last, Thumbprint("9c.der").c_str());
  // -first does not help when the match leaves no certificate to take: the command returns 1.
  EXPECT_EQ(DlgCommand(nullptr, "select -match {no-such-certificate} -first"), 1u);
}

// The configured {path} and {uniqueid} are filled from the command's options, and the script
// echoes them with a space between, which gives the one line expected below.
TEST_F(DlgHostPivPcsc, ActionRunsWithItsArguments) {
  const std::string command = "-action record -path /var/some/path -uniqueid unique-7 -number " + serial_;
  EXPECT_EQ(DlgActionCommand(nullptr, command.c_str()), 0u);
  std::string recorded;
  // The script may still be running when the command returns, so its file is awaited for up to 100
  // times 100 ms, about 10 seconds.
  for (int i = 0; i < 100 && recorded.empty(); ++i) {
    std::ifstream in(Path("recorded"));
    recorded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (recorded.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(recorded, "/var/some/path unique-7\n") << Trace();
  // An answer action of a dialog runs the same way: the question has no
  // text, answers CANCEL and runs the cancel action, whose success is OK.
  std::filesystem::remove(Path("recorded"));
  EXPECT_EQ(DlgCommand(nullptr, "question -action-cancel record"), 0u);
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    // The file's existence is proof enough here, as the one from the first action was removed
    // before the command.
    ran = std::filesystem::exists(Path("recorded"));
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ran);
}

}  // namespace

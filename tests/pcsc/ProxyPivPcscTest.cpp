// The proxy process as users meet it: pkcs11-tool on vemox.so sends its
// calls to the connection "proxy console", which starts "vemox -proxy
// process run PKCS11 console"; the proxy relays them to the service host
// ("vemox -service system", component PKCS11), which runs them on the
// simulated PIV card behind pcscd. openssl verifies the signature. The
// proxy announces its process id, is shared by the next client, survives a
// session lock and ends on a remote disconnect or "-proxy process stop"; a
// stop asked by another account is refused.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/OtherAccount.h"
#include "common/RunProgram.h"
#include "common/ServiceHostProcess.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "faces/WrapperProxy.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "platform/User32.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/OsProcess.h"
#include "system/OsWindow.h"

namespace {

constexpr char kPkcs11Tool[] = "/usr/bin/pkcs11-tool";

class ProxyPivPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access(kPkcs11Tool, X_OK) != 0 || access("/usr/bin/openssl", X_OK) != 0)
      GTEST_SKIP() << "pkcs11-tool or openssl is missing";
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, Path(""), MainPath()));
  }
  void TearDown() override {
    if (proxyId_ && OsIsProcessRunning(proxyId_)) kill(static_cast<pid_t>(proxyId_), SIGKILL);
    host_.Stop();
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  // The service serves PKCS11 on "mem PKCS11-srv"; the clients send to
  // "proxy console", whose process listens on "usr Proxy-PKCS11-console".
  void Configure(const std::string& protect, bool remove) {
    const std::string text = "[Service]\n" + ServiceHostSettings("PKCS11") + "ActiveClient=4\nAllowLocal=0\n" +
                             "SharedPrefix=Global\\vproxy" + std::to_string(getpid()) + "\n" +
                             "ProxyListen=usr Proxy-{type}-{name}\nProxyConnect=mem {type}-srv\n" +
                             "ProxyRemoveProtection=" + (remove ? "1" : "0") + "\n" +
                             "[Service PKCS11]\nListen=mem PKCS11-srv\nConnect=proxy console\n" +
                             "ProtectAlgorithm=" + protect + "\n[Service Generic]\nProtectAlgorithm=" + protect +
                             "\n[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\n"
                             "ComponentEnable=1\n[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\n"
                             "NameAllow=" +
                             reader_.Name() + "\n[Trace]\nPath=" + Path("trace.txt") + "\n";
    Write(MainPath(), text);
    Write(Path("Vemox/vemox.cfg"), text);
    // The library starts the proxy with the host program of its install
    // folder: here the build's, without the sanitizer runtime that
    // pkcs11-tool needed preloaded (the host carries its own).
    Write(Path("Vemox/vemox"), std::string("#!/bin/sh\nunset LD_PRELOAD\nexec '") + VEMOX_HOST + "' \"$@\"\n");
    chmod(Path("Vemox/vemox").c_str(), 0755);
    ClearPathCaches();
    ReleaseCachedConfig();
  }

  static std::string Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
#ifdef VEMOX_SANITIZER_RUNTIME
    command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
  }
  static std::string Tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {kPkcs11Tool, "--module", VEMOX_LIBRARY};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return Run(command);
  }
  // The reader's slot as pkcs11-tool lists it; the first listing starts
  // the proxy process.
  std::string Slot() { return PivToolSlot(Tool, reader_.Name()); }
  // A signature with the PIV authentication key through the proxy.
  void SignAndVerify(const std::string& slot) {
    PivToolSignAndVerify(Tool, slot, Path(""), [this] { return ReadTrace(); });
  }
  std::string ReadTrace() {
    std::ifstream in(Path("trace.txt"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The announced process id (0 when none runs).
  u32 Announced() {
    CConfig* config = GetConfig();
    CWrapperProxy proxy;
    const u32 id = config ? proxy.FindRunningProcess("PKCS11", "console", config, nullptr) : 0;
    if (config) ReleaseConfig(config);
    return id;
  }
  bool WaitEnded(u32 processId) {
    for (int i = 0; i < 200 && OsIsProcessRunning(processId); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !OsIsProcessRunning(processId);
  }
  // Posts a session change to the proxy's window. Windows reach across
  // the processes of the module's name: this program goes by that name for
  // the time of the look-up.
  bool PostSessionChange(u32 processId, u32 code) {
    char key[sizeof ctx_->key];
    char data[sizeof ctx_->userDataDirectory];
    std::memcpy(key, ctx_->key, sizeof key);
    std::memcpy(data, ctx_->userDataDirectory, sizeof data);
    std::snprintf(ctx_->key, sizeof ctx_->key, "%s", "vemox");
    ctx_->userDataDirectory[0] = 0;
    const std::string name = "console_" + std::to_string(processId);
    void* window = OsFindWindow(name.c_str(), name.c_str());
    const bool posted = window && OsSendWindowMessage(window, kWmWtsSessionChange, code, 0, true) != 0;
    std::memcpy(ctx_->key, key, sizeof key);
    std::memcpy(ctx_->userDataDirectory, data, sizeof data);
    return posted;
  }
  void StartAll(const std::string& protect, bool remove) {
    Configure(protect, remove);
    ASSERT_TRUE(host_.Start(20000)) << host_.Output();
    slot_ = Slot();
    ASSERT_FALSE(slot_.empty()) << "no slot of " << reader_.Name() << " through the proxy\n" << Tool({"-L"})
                                << ReadTrace();
    proxyId_ = Announced();
    ASSERT_NE(proxyId_, 0u) << "the proxy process announces itself";
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  CServiceHostProcess host_{VEMOX_HOST};
  std::string slot_;
  u32 proxyId_ = 0;
};

TEST_F(ProxyPivPcsc, RelaysASignatureAndEndsOnARemoteDisconnect) {
  ASSERT_NO_FATAL_FAILURE(StartAll("none", false));
  ASSERT_NO_FATAL_FAILURE(SignAndVerify(slot_));
  // The next client shares the running proxy.
  EXPECT_NE(Tool({"-L"}).find(reader_.Name()), std::string::npos);
  EXPECT_EQ(Announced(), proxyId_);
  // A lock of the session leaves it running; a remote disconnect ends it.
  ASSERT_TRUE(PostSessionChange(proxyId_, 7)) << ReadTrace();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(OsIsProcessRunning(proxyId_));
  EXPECT_EQ(Announced(), proxyId_);
  ASSERT_TRUE(PostSessionChange(proxyId_, 4));
  EXPECT_TRUE(WaitEnded(proxyId_));
  EXPECT_EQ(Announced(), 0u);
}

// Client and service agree their keys through the relay, which passes the
// protected calls on as they are. (The relay's removal of a protection is
// shown in process: here the client and the service read one section.)
TEST_F(ProxyPivPcsc, KeepsTheClientsProtectionEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(StartAll("secp256r1,aes-128-cbc", false));
  ASSERT_NO_FATAL_FAILURE(SignAndVerify(slot_));
  const std::string stop = RunProgram({VEMOX_HOST, "-proxy", "process", "stop", "PKCS11", "console"});
  EXPECT_TRUE(WaitEnded(proxyId_)) << stop;
}

TEST_F(ProxyPivPcsc, StopsOnlyForItsOwnAccount) {
  ASSERT_NO_FATAL_FAILURE(StartAll("none", false));
  if (geteuid() == 0 && getpwnam("nobody") && OtherAccountReaches(MainPath())) {
    const passwd* nobody = getpwnam("nobody");
    for (const std::string& folder : {Path(""), Path("Vemox")}) chmod(folder.c_str(), 0755);
    for (const std::string& file : {MainPath(), Path("Vemox/vemox.cfg")}) chmod(file.c_str(), 0644);
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(90);
      ProxyCommand("stop PKCS11 console");
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(OsIsProcessRunning(proxyId_)) << "another account's stop is refused";
  }
  // Its own account's stop ends it, and its announcement says so.
  const std::string stop = RunProgram({VEMOX_HOST, "-proxy", "process", "stop", "PKCS11", "console"});
  EXPECT_TRUE(WaitEnded(proxyId_)) << stop;
  EXPECT_EQ(Announced(), 0u);
  // A stop without a running process does nothing.
  RunProgram({VEMOX_HOST, "-proxy", "process", "stop", "PKCS11", "console"});
  EXPECT_EQ(Announced(), 0u);
}

}  // namespace

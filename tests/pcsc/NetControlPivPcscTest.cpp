// NetControl with the agent's NetControl and Watch components on the
// simulated PIV card behind the real pcscd: a logon application of its own
// process signs the TLS 1.0/1.1 digest pair through the CryptoAPI provider,
// is recorded under the card's slot, and goes when the card is removed, by
// its main window (the window stand-in) or terminated; a recorded process
// of another account stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/NetControl.h"
#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "agent/service/Watch.h"
#include "common/OtherAccount.h"
#include "common/PipedChild.h"
#include "common/ServingProcess.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"
#include "platform/User32.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"
#include "system/OsProcess.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/CspHarnessSupport.h"

namespace {

constexpr const char* kProvider = "Vemox NetControl CSP";
constexpr const char* kSubject = "PIV Authentication";
constexpr u32 kSessionLock = 7;

class NetControlPivPcsc : public ConfigTestRoot {
 protected:
  // Another account passes through the root to a program's copy.
  NetControlPivPcsc() : ConfigTestRoot(OsTestRoot::Reach::OtherAccounts) {}
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, "", MainPath()));
    dir_ = Path("harness");
    // The harness loads the library under this program's name: it reads the
    // same configuration and records into the same store.
    library_ = CspTestInstallHarness(dir_, kProvider).library;
    Configure("");
    ASSERT_EQ(Pkcs11GetFunctionList(&f_), CKR_OK);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    running_ = true;
    // The token list's calls reach the library this test initialised.
    Pkcs11WrapperCalls calls{f_};
    HelperPkcs11RegisterWrapper(&calls);
    CK_SLOT_ID slot = WaitForSlotOfReader(f_, reader_.Name());
    ASSERT_NE(slot, 0u) << "no PIV token in " << reader_.Name();
    slot_ = static_cast<u32>(slot);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    PlatformUser32Clear();
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    if (started_) {
      ServiceStop(&host_);
      ServiceCleanup(&host_);
      ServiceSetTokenEntries(&host_, nullptr, 0);
    }
    PlatformUser32Clear();
    if (harness_.pid > 0) {
      kill(harness_.pid, SIGKILL);
      waitpid(harness_.pid, nullptr, 0);
    }
    if (harness_.input >= 0) close(harness_.input);
    HelperPkcs11RegisterWrapper(nullptr);
    if (running_) EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  void Configure(const std::string& more) {
    const u32 client = (1u << kComponentNetControl) | (1u << kComponentWatch);
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
              reader_.Name() +
              "\nDetect=1\n[CSP]\nContainerNameMode=1\nRequireTokenPresentMode=none\nAcceptBothKeySet=1\n"
              "DefaultPin=123456\nProviderName=" +
              kProvider + "\n[Service]\nCheckLocation=0\nActiveClient=" + std::to_string(client) +
              "\n[Service NetControl]\nLogonApplications=vemox-csp-harness\n" + more +
              "[Trace]\nPath=" + dir_ + "/trace.txt\n");
    ClearPathCaches();
    ReleaseCachedConfig();
  }

  // The agent's host with NetControl and Watch on the token list's entries.
  void StartAgent() {
    Rounds();
    // Asking Watch links its component in, which registers itself; no
    // "Watch Session" entries are configured.
    EXPECT_FALSE(WatchHasSessionMonitor(kSessionLock));
    host_.componentMask = (1u << kComponentNetControl) | (1u << kComponentWatch);
    CConfig* config = GetConfig();
    ServiceStart(&host_, config);
    ReleaseConfig(config);
    started_ = true;
    ASSERT_NE(host_.components[kComponentNetControl], nullptr);
    ASSERT_NE(host_.components[kComponentWatch], nullptr);
  }
  // One token round of the agent on the entries the token list has now;
  // whether the card's slot holds a token.
  bool Rounds() {
    TokenListRefresh(0);
    bool present = false;
    if (TokenListOpen(0, nullptr, nullptr)) {
      TokenListEntry* entries = nullptr;
      const u32 count = TokenListGetEntries(false, &entries);
      TokenListRelease(nullptr);
      for (u32 i = 0; i < count; ++i) present = present || (entries[i].slotId == slot_ && entries[i].present);
      ServiceSetTokenEntries(&host_, entries, count);
      delete[] entries;
    }
    if (started_) ServiceUpdateRound(&host_, false);
    return present;
  }

  // The thumbprint of the card's RSA authentication certificate: the
  // container name that opens a context with it.
  std::string Container() {
    CertListEntry* list = TokenListGetCertificates(0);
    std::string container;
    for (const CertListEntry* entry = list; entry; entry = entry->next) {
      u8* der = nullptr;
      u32 length = 0;
      entry->certificate->cert.GetData(&der, &length);
      const std::string bytes(reinterpret_cast<const char*>(der), length);
      char text[41] = {};
      if (bytes.find(kSubject) != std::string::npos &&
          CertificateGetThumbprintText(der, length, text, sizeof text))
        container = text;
    }
    CertListFree(list);
    return container;
  }

  // The harness signs the digest pair and waits with its signature made.
  void Sign() {
    const std::string container = Container();
    ASSERT_FALSE(container.empty()) << "no container of the " << kSubject << " key";
    std::ofstream(dir_ + "/message") << "unused";
    std::ofstream(dir_ + "/value", std::ios::binary) << std::string(36, '\x5A');
    ASSERT_TRUE(
        StartPipedChild({VEMOX_CSP_HARNESS, library_, dir_, kProvider, container, "1", "ssl3:set", "--pause"},
                        &harness_, true));
    std::string output;
    ASSERT_TRUE(ReadOutputUntil(harness_.output, "ready", 60000, &output)) << output;
    EXPECT_NE(output.find("size 256"), std::string::npos) << output;
    std::ifstream signature(dir_ + "/1-1-ssl3:set.sig", std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<long>(signature.tellg()), 256) << output;
  }

  std::string Stored() {
    char value[1024] = {};
    if (!GetConfigString("NetControl Store", ("Slot" + std::to_string(slot_)).c_str(), value, sizeof value,
                         true))
      return "<none>";
    return value;
  }

  // Removes the card; the agent's rounds run until its token is gone.
  void RemoveCard() {
    client_->Remove();
    client_.reset();
    for (int i = 0; i < 120 && Rounds(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  bool HarnessEnded() {
    const int status = WaitOrKill(&harness_.pid, 30000);
    return status != -1;
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  CK_FUNCTION_LIST* f_ = nullptr;
  bool running_ = false;
  CServiceHost host_;
  bool started_ = false;
  std::string dir_;
  std::string library_;
  PipedChild harness_;
  u32 slot_ = 0;
};

TEST_F(NetControlPivPcsc, RemovingTheCardTerminatesTheSigningLogonApplication) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Sign());
  EXPECT_EQ(Stored(), std::to_string(harness_.pid));
  // A process of another account recorded under the slot: never stopped on
  // the store's word.
  pid_t foreign = 0;
  const std::string copy = Path("other/vemox-csp-harness");
  std::filesystem::create_directories(Path("other"));
  chmod(Path("other").c_str(), 0755);
  std::filesystem::copy_file("/bin/sleep", copy);
  chmod(copy.c_str(), 0755);
  if (geteuid() == 0 && OtherAccountReaches(copy)) {
    foreign = fork();
    if (foreign == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
      execl(copy.c_str(), copy.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      char path[4096] = {};
      if (OsGetProcessPath(static_cast<u32>(foreign), path, sizeof path) && copy == path) break;
      usleep(5000);
    }
    ASSERT_TRUE(NetControlRegister(slot_, static_cast<u32>(foreign)));
  }
  RemoveCard();
  EXPECT_TRUE(HarnessEnded()) << TraceLines::Dump();
  EXPECT_GE(TraceLines::Count("NetControl - Terminate process OK"), 1u) << TraceLines::Dump();
  EXPECT_EQ(Stored(), "<none>");
  if (foreign > 0) {
    EXPECT_TRUE(OsIsProcessRunning(static_cast<u32>(foreign)));
    EXPECT_EQ(TraceLines::Count("of another user not stopped"), 1u);
    kill(foreign, SIGKILL);
    waitpid(foreign, nullptr, 0);
  } else {
    std::printf("the other account's process was left out: it cannot run here\n");
  }
}

TEST_F(NetControlPivPcsc, RemovingTheCardClosesTheMainWindow) {
  Configure("CloseWindow=1\nTabNames=MozillaWindowClass\n");
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_NO_FATAL_FAILURE(Sign());
  EXPECT_EQ(Stored(), std::to_string(harness_.pid));
  ASSERT_NE(
      PlatformWindowAdd(u"MozillaWindowClass", u"Bank - Browser", static_cast<u32>(harness_.pid), nullptr),
      nullptr);
  // The program ends when its main window is asked to close.
  const pid_t program = harness_.pid;
  std::thread closer([program] {
    if (TraceLines::WaitFor("NetControl - Found process window class 'MozillaWindowClass'", 1))
      kill(program, SIGTERM);
  });
  RemoveCard();
  closer.join();
  EXPECT_TRUE(HarnessEnded());
  EXPECT_EQ(TraceLines::Count("NetControl - Close process main window OK"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("NetControl - Terminate process"), 0u);
}

}  // namespace

// The token component of the system service as a real process behind the
// real pcscd: the service manager's stand-in starts "vemox -service main",
// inserting and removing the simulated PIV card starts a token round and
// the host's entries follow the card, a session lock that the stand-in
// delivers pauses the rounds and the unlock resumes them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "pcsc/VpcdReaderSupport.h"
#include "platform/ServiceManager.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr u32 kControlSessionChange = 14;
constexpr u32 kUserSession = 1;

class ServiceTokenPcsc : public ConfigTestRoot {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "installing a service needs the administrator";
    ConfigTestRoot::SetUp();
    ASSERT_TRUE(reader_.Claim()) << reader_.Error();
    ASSERT_TRUE(ProvisionPivSim(&card_, ""));
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
    WaitForEmptyReader(reader_.Name());
    root_ = RootPath();
    bin_ = root_ + "/bin";
    fs::create_directories(bin_);
    fs::path host(VEMOX_HOST);
    fs::copy_file(host, bin_ + "/vemox");
    fs::copy_file(host.parent_path() / "vemox.so", bin_ + "/vemox.so");
    Write(bin_ + "/vemox.cfg",
          "[Service]\nCheckLocation=0\nActiveSystem=Token\n[Service Mover]\nPauseSessionEvent=1\n"
          "[PKCS11]\nSessionToken=0\n[TokenVSC]\nComponentEnable=0\n[SmartCard]\nComponentEnable=1\n"
          "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nPoll=300\nDetect=1\nNameAllow=" +
              reader_.Name() + "\n[Trace]\nPath=" + root_ + "/trace.txt\n");
    Write(root_ + "/service.reg",
          "Windows Registry Editor Version 5.00\n\n"
          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vemox Service]\n"
          "\"ImagePath\"=\"\\\"" + bin_ + "/vemox\\\" -service main\"\n"
          "\"Type\"=dword:00000010\n\"Start\"=dword:00000002\n");
    ASSERT_EQ(Host({"-registry", "import", root_ + "/service.reg"}), 0);
  }
  void TearDown() override {
    if (service_ > 0 && !Gone(service_)) Host({"-service", "stop", "system"});
    if (client_) client_->Remove();
    if (!root_.empty()) ConfigTestRoot::TearDown();
  }

  std::string RootPath() {
    const char* root = std::getenv("VEMOX_ROOT");
    return root ? root : "";
  }

  // Runs the host copy with the arguments in this root; its exit code.
  int Host(const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {bin_ + "/vemox"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!std::freopen((root_ + "/host.out").c_str(), "a", stdout) || !std::freopen("/dev/null", "r", stdin)) {
        _exit(126);
      }
      execve(argv[0], argv.data(), environ);
      _exit(127);
    }
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // The lines of the service's process in the trace.
  std::string ServiceTrace() {
    std::ifstream in(root_ + "/trace.txt");
    std::string lines;
    char id[16];
    std::snprintf(id, sizeof id, "[%08d:", static_cast<int>(service_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(id, 0) == 0) lines += line + "\n";
    }
    return lines;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Waits until the service's trace holds the text at least n times.
  bool WaitFor(const std::string& part, size_t n, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 100) {
      if (Count(ServiceTrace(), part) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static bool Gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }
  // The process that wrote the first line holding the text.
  pid_t ProcessOf(const std::string& text) {
    std::ifstream in(root_ + "/trace.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos && line.size() > 1) {
        return static_cast<pid_t>(std::strtol(line.c_str() + 1, nullptr, 10));
      }
    }
    return 0;
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  std::string root_;
  std::string bin_;
  pid_t service_ = 0;
};

TEST_F(ServiceTokenPcsc, CardEventsStartRoundsAndALockPausesThem) {
  ASSERT_EQ(Host({"-service", "start", "system"}), 0);
  for (int wait = 0; wait < 200 && service_ <= 0; ++wait) {
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service_ = ProcessOf("Service - Set service status 'RUNNING' ... OK");
  }
  ASSERT_GT(service_, 0) << ServiceTrace();
  // The first pass starts a round although nothing changed; the reader is
  // empty.
  ASSERT_TRUE(WaitFor("Service - Update round complete ... DONE", 1)) << ServiceTrace();
  const std::string slot = "Service - Slot '" + reader_.Name();
  EXPECT_EQ(Count(ServiceTrace(), "Service - New token event"), 1u) << ServiceTrace();

  client_ = std::make_unique<VpcdClient>(&card_, reader_.Port());
  ASSERT_TRUE(client_->Insert()) << "no vpcd on port " << reader_.Port();
  ASSERT_TRUE(WaitFor("Service - New token event", 2)) << ServiceTrace();
  // The host's entry of the reader's slot holds the card's token (with its
  // serial number), where the first round found it empty (a loaded machine
  // may see it empty in one more round before the card answers).
  ASSERT_TRUE(WaitFor(slot + "' '", 1)) << ServiceTrace();
  const size_t empties = Count(ServiceTrace(), slot + "' empty");
  EXPECT_GE(empties, 1u);

  // A lock pauses the rounds: the card goes and no round starts.
  ASSERT_TRUE(PlatformServiceNotify("Vemox Service", kControlSessionChange, 7, kUserSession));
  ASSERT_TRUE(WaitFor("Service - Token event pause", 1)) << ServiceTrace();
  EXPECT_EQ(Count(ServiceTrace(), "Service - Event 'SessionLock' '"), 1u);
  const size_t rounds = Count(ServiceTrace(), "Service - New token event");
  client_->Remove();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Count(ServiceTrace(), "Service - New token event"), rounds) << "a round while locked";

  // The unlock resumes them: the removal starts the next round, and the
  // entry of the slot is empty.
  ASSERT_TRUE(PlatformServiceNotify("Vemox Service", kControlSessionChange, 8, kUserSession));
  ASSERT_TRUE(WaitFor("Service - Token event continue", 1)) << ServiceTrace();
  ASSERT_TRUE(WaitFor("Service - New token event", rounds + 1)) << ServiceTrace();
  ASSERT_TRUE(WaitFor(slot + "' empty", empties + 1)) << ServiceTrace();

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Host({"-service", "stop", "system"}), 0);
  bool gone = false;
  for (int i = 0; i < 250 && !(gone = Gone(service_)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

}  // namespace

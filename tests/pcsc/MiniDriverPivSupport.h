// The simulated PIV card in a vpcd reader of the shared pcscd, with a
// configuration that switches the minidriver on, pkcs11-tool on vemox.so
// for that card, and the caller programs that drive vemox.so's minidriver
// from their own processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/PipedChild.h"
#include "common/RunProgram.h"
#include "core/ConfigTestRoot.h"
#include "pcsc/PivToolSupport.h"
#include "pcsc/VpcdReaderSupport.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"

class MiniDriverPiv : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    ASSERT_NO_FATAL_FAILURE(PutProvisionedPivCard(&reader_, &card_, &client_, Path(""), MainPath()));
    certs_ = Path("certs");
    WriteConfig("");
  }
  void TearDown() override {
    if (client_) client_->Remove();
    ConfigTestRoot::TearDown();
  }

  // The minidriver on, the smart card of this test's reader as its token
  // (other tests' cards sit in the other readers of the shared pcscd, and
  // a module that looked at them would send their cards commands in the
  // middle of those tests' own); `miniDriver` adds keys of section
  // "MiniDriver". The test program reads its own file name's configuration,
  // the caller programs, which load vemox.so, the library's.
  void WriteConfig(const std::string& miniDriver) {
    const std::string text =
        "[PKCS11]\nComponentEnable=1\nSessionToken=0\n[SmartCard]\nComponentEnable=1\n"
        "[SmartCardReader PCSC]\nComponentEnable=1\n[SmartCardReader]\nNameAllow=" +
        reader_.Name() + "\n[MiniDriver]\nComponentEnable=1\n" + miniDriver;
    Write(MainPath(), text);
    Write(Path("Vemox/vemox.cfg"), text);
    ClearPathCaches();
  }

  // pkcs11-tool on vemox.so; a sanitizer build's library needs its runtime
  // loaded first.
  // Other tests' cards sit in other readers of the same pcscd: the slot is
  // that of this test's reader.
  std::string Tool(std::vector<std::string> arguments, bool anySlot = false) {
    std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
#ifdef VEMOX_SANITIZER_RUNTIME
    command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
    command.insert(command.end(), {"/usr/bin/pkcs11-tool", "--module", VEMOX_LIBRARY});
    if (!anySlot) {
      if (toolSlot_.empty()) {
        toolSlot_ = PivToolSlot([this](const std::vector<std::string>& all) { return Tool(all, true); },
                                reader_.Name());
      }
      command.insert(command.end(), {"--slot", toolSlot_});
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
  }

  SimReader reader_;
  PivSim card_;
  std::unique_ptr<VpcdClient> client_;
  // The card's certificates and their authority's (9a.der ... ca.der).
  std::string certs_;
  std::string toolSlot_;
};

// One vemox-md-harness process: a line in, a line out.
class HarnessProcess {
 public:
  HarnessProcess(const std::string& reader, const std::string& program = VEMOX_MD_HARNESS) {
    PipedChild child;
    if (!StartPipedChild({program, VEMOX_LIBRARY, reader}, &child)) return;
    pid_ = child.pid;
    toChild_ = child.input;
    fromChild_ = child.output;
  }
  ~HarnessProcess() {
    // What the minidriver did last tells why a check failed.
    if (toChild_ >= 0 && ::testing::Test::HasFailure()) Send("tail 400");
    if (toChild_ >= 0) {
      const std::string quit = "quit\n";
      [[maybe_unused]] ssize_t n = write(toChild_, quit.data(), quit.size());
      close(toChild_);
    }
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (fromChild_ >= 0) close(fromChild_);
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  bool Started() const { return pid_ > 0; }

  // The answer to one command; "<no answer>" after a minute of silence or
  // when the process ended.
  std::string Send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<no answer>";
    std::string answer;
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      pollfd wait{fromChild_, POLLIN, 0};
      if (poll(&wait, 1, 60000) <= 0) return "<no answer>";
      char buffer[512];
      const ssize_t n = read(fromChild_, buffer, sizeof buffer);
      if (n <= 0) return "<no answer>";
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  // How many trace lines of the process hold the text.
  int Count(const std::string& text) {
    const std::string answer = Send("log " + text);
    return answer.rfind("count ", 0) == 0 ? std::stoi(answer.substr(6)) : -1;
  }

 private:
  pid_t pid_ = 0;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
};

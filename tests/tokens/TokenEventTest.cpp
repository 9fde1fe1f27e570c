#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "system/OsError.h"
#include "tokens/TokenEvent.h"
#include "tokens/TokenList.h"
#include "tokens/TokenListTestSupport.h"

namespace {

// The window and session stand-ins as the tests drive them.
struct FakeDesktop {
  // The registered calls are plain static functions without a context argument, so the state they
  // share has to be reachable from anywhere. It outlives a test, which is why SetUp assigns a
  // fresh FakeDesktop.
  static FakeDesktop& Get() {
    static FakeDesktop desktop;
    return desktop;
  }
  bool windowOpen = false;
  bool ignoresClose = false;
  int closeRequests = 0;
  bool locked = false;
  bool credential = false;
  int lockCalls = 0;

  // Ignores the class and title and reports the one window under a fixed handle; only the return
  // value tells whether it is open.
  static bool Find(const char*, const char*, u64* window, u32* processId) {
    *window = 7;
    *processId = 0;
    return Get().windowOpen;
  }
  // Returns true even when the window stays open: the result means the request was posted, not
  // obeyed.
  static bool Close(u64) {
    ++Get().closeRequests;
    if (!Get().ignoresClose) Get().windowOpen = false;
    return true;
  }
  static bool IsLocked() { return Get().locked; }
  static bool Lock() {
    ++Get().lockCalls;
    Get().locked = true;
    return true;
  }
  static bool Credential() { return Get().credential; }
};

class TokenEventTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    TokenEventClearCalls();
    FakeDesktop::Get() = FakeDesktop{};
    // A program that writes each of its arguments on a line of its own.
    recorder_ = root_.Path("record.sh");
    // The script first empties its output file, so a run without arguments still leaves a file
    // behind. The brackets show where each argument begins and ends. The temporary stream is
    // destroyed at the end of the statement, so the script is written and closed before a command
    // starts it.
    std::ofstream(recorder_) << "#!/bin/sh\n: > \"$0.out\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> "
                                "\"$0.out\"; done\n";
    chmod(recorder_.c_str(), 0700);
  }
  void TearDown() override {
    TokenEventClearCalls();
    TraceSetCallback(saved_);
    ConfigTestRoot::TearDown();
  }
  void Desktop() {
    TokenEventCalls calls{};
    calls.findWindow = FakeDesktop::Find;
    calls.postClose = FakeDesktop::Close;
    calls.isWorkstationLocked = FakeDesktop::IsLocked;
    calls.lockWorkstation = FakeDesktop::Lock;
    calls.hasLogonCredential = FakeDesktop::Credential;
    TokenEventRegisterCalls(calls);
  }
  // A file that does not exist yet reads as an empty string, the same as an empty file, so a test
  // can poll with this before the script has run.
  std::string Recorded() {
    std::ifstream in(recorder_ + ".out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string recorder_;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(TokenEventTest, ValuesArriveAsOneArgumentEach) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Jane \"J\" Doe -x", 30);
  if (der.empty()) GTEST_SKIP() << "openssl is not installed";
  CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
  ASSERT_NE(record, nullptr);
  CertListEntry node{};
  node.certificate = record;
  TokenListEntry entry{};
  entry.slotId = 4;
  entry.present = 1;
  std::strcpy(entry.label, "My \"card\"; -runas system");
  std::strcpy(entry.serialNumber, "-wait");
  std::strcpy(entry.model, "M");
  std::strcpy(entry.description, "Reader");
  // The values must not be read as part of the command, so -runas system in the label stays text.
  // The closing -wait 20 belongs to the command and is not passed on; the [-wait] expected below
  // is the serial number.
  const std::string command =
      "application " + recorder_ + " {token-label} -flag {subject:CN} {token-number} -wait 20";
  const u32 pid = TokenEventRunCommand(command.c_str(), &entry, &node, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(pid, 0u) << TraceLines::Dump();
  EXPECT_EQ(Recorded(), "[My \"card\"; -runas system]\n[-flag]\n[Jane \"J\" Doe -x]\n[-wait]\n");
  EXPECT_EQ(TraceLines::Count("TokenEvent - Application '" + recorder_ + "'"), 1u) << TraceLines::Dump();
  CertificateFree(record);
}

TEST_F(TokenEventTest, AProgramWithoutArgumentsRuns) {
  TokenListEntry entry{};
  entry.slotId = 4;
  entry.present = 1;
  std::strcpy(entry.model, "M");
  const std::string command = "application " + recorder_ + " -wait 20";
  EXPECT_NE(TokenEventRunCommand(command.c_str(), &entry, nullptr, nullptr, nullptr, nullptr, nullptr), 0u)
      << TraceLines::Dump();
  EXPECT_NE(TokenEventRunCommand(("application " + recorder_).c_str(), &entry, nullptr, nullptr, nullptr, nullptr,
                                 nullptr),
            0u)
      << TraceLines::Dump();
  for (int i = 0; i < 100 && Recorded().empty() && !std::ifstream(recorder_ + ".out"); ++i) usleep(50000);
  EXPECT_TRUE(std::ifstream(recorder_ + ".out").good());
}

TEST_F(TokenEventTest, ToolCommandValuesStayValues) {
  TokenListEntry entry{};
  entry.slotId = 4;
  entry.present = 1;
  // Set between quotes, this label would end its own value and add an option: "x" -file "y".
  std::strcpy(entry.label, "x\" -file \"y");
  std::strcpy(entry.model, "M");
  std::strcpy(entry.serialNumber, "1");
  // A value that holds a quote cannot be one value of a tool command.
  EXPECT_EQ(TokenEventRunCommand("self -config get {token-label}", &entry, nullptr, nullptr, nullptr, nullptr,
                                 nullptr),
            0u);
  EXPECT_EQ(TraceLines::Count("TokenEvent - Value with a quote refused"), 1u);
}

// With the call table empty, close by title, lock and event give their results for a service that
// is not there: 0, 0 and 6. Keywords are accepted in upper or lower case. A null trace means that
// only the result is checked.
TEST_F(TokenEventTest, KeywordsAndTheirResults) {
  const std::string own = std::to_string(getpid());
  struct Case {
    std::string command;
    u32 result;
    const char* trace;
  } cases[] = {
      {"sleep 10", 1, nullptr},
      {"SLEEP 1", 1, nullptr},
      {"bogus command", 0, nullptr},
      {"kill " + own, 1, "TokenEvent - Kill process self skipped"},
      {"kill 0", 1, nullptr},
      {"kill record.sh", 1, nullptr},  // a bare name kills nothing
      {"close Some window", 0, "TokenEvent - Windows are not available"},
      {"lock", 0, "TokenEvent - Workstation lock is not available"},
      {"wait -type window -name Cls -timeout 0", 0, nullptr},
      {"wait -type other -name Cls", 0, nullptr},
      {"event -action Go", 6, "TokenEvent - Event component is not available"},
      {"event -wait", 6, nullptr},
      {"open /nothing/there", 0, nullptr},
      {"self -nosuchcommand", 1, nullptr},
      {"SELF-FORCE -nosuchcommand", 1, nullptr},
      {std::string(kTokenEventCommandMax, 'a'), 0, nullptr},
  };
  for (const Case& c : cases) {
    TraceLines::Clear();
    EXPECT_EQ(TokenEventRunCommand(c.command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              c.result)
        << c.command.substr(0, 40);
    if (c.trace) {
      EXPECT_EQ(TraceLines::Count(c.trace), 1u) << c.command << "\n" << TraceLines::Dump();
    }
  }
}

TEST_F(TokenEventTest, ParallelReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TokenEventExecute("parallel sleep 3000"), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // The thread goes on with its own copy of the command.
  const std::string command = "parallel application " + recorder_ + " {token-label} -wait 20";
  TokenListEntry entry{};
  entry.slotId = 4;
  entry.present = 1;
  std::strcpy(entry.label, "late value");
  std::strcpy(entry.model, "M");
  std::strcpy(entry.serialNumber, "1");
  EXPECT_EQ(TokenEventRunCommand(command.c_str(), &entry, nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
  // Changing the caller's entry shows that the values were taken before the call returned. Here
  // -wait holds up the thread and not the caller, so the output has to be polled.
  std::strcpy(entry.label, "changed after the call");
  for (int i = 0; i < 100 && Recorded().empty(); ++i) OsSleep(50);
  EXPECT_EQ(Recorded(), "[late value]\n");
}

TEST_F(TokenEventTest, WindowsAndTheWorkstation) {
  Desktop();
  FakeDesktop& desktop = FakeDesktop::Get();
  desktop.windowOpen = true;
  EXPECT_EQ(TokenEventExecute("close class Dialog Title"), 1u);
  EXPECT_EQ(desktop.closeRequests, 1);
  EXPECT_FALSE(desktop.windowOpen);
  // A window matched by class that ignores WM_CLOSE is asked a bounded
  // number of times.
  desktop.windowOpen = true;
  desktop.ignoresClose = true;
  desktop.closeRequests = 0;
  // The result is 1 although the window is still open after the last request.
  EXPECT_EQ(TokenEventExecute("close class Stubborn x"), 1u);
  EXPECT_EQ(desktop.closeRequests, 30);

  // The stubborn window is still open, so the wait succeeds; once it is gone, the wait must use up
  // its whole 300 ms before it answers 0.
  EXPECT_EQ(TokenEventExecute("wait -type window -name Stubborn -timeout 500"), 1u);
  desktop.windowOpen = false;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TokenEventExecute("wait -type window -name Gone -timeout 300"), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  EXPECT_EQ(TokenEventExecute("lock -active"), 1u);
  EXPECT_FALSE(desktop.locked) << "no logon credential is remembered";
  EXPECT_EQ(TokenEventExecute("lock"), 1u);
  EXPECT_TRUE(desktop.locked);
  // An already locked workstation counts as success, but the lock call is not made again, so
  // lockCalls stays at 1.
  EXPECT_EQ(TokenEventExecute("lock"), 1u);
  EXPECT_EQ(desktop.lockCalls, 1);
  EXPECT_EQ(TraceLines::Count("TokenEvent - Workstation already locked"), 1u);
}

TEST_F(TokenEventTest, EventCommandsReachTheService) {
  struct Seen {
    std::string action;
    bool wait = false;
    u32 timeout = 0;
    const TokenListEntry* entry = nullptr;
  };
  // The lambda captures nothing, so what it saw has to go into a static; the assignment below
  // clears what an earlier run of the test left.
  static Seen seen;
  seen = Seen{};
  TokenEventCalls calls{};
  calls.requestEventAction = [](const char* action, TokenListEntry* entry, const CertListEntry*, const char*,
                                const char*, bool wait, u32 timeout) {
    seen.action = action;
    seen.wait = wait;
    seen.timeout = timeout;
    seen.entry = entry;
    // For event commands, 0 means that the service accepted the action and 6 that it did not,
    // unlike the 1 and 0 of keywords such as close and lock.
    return seen.action == "Go";
  };
  TokenEventRegisterCalls(calls);
  TokenListEntry entry{};
  EXPECT_EQ(TokenEventRunCommand("event -action Go -wait -timeout 5000", &entry, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
            0u);
  EXPECT_EQ(seen.action, "Go");
  EXPECT_TRUE(seen.wait);
  EXPECT_EQ(seen.timeout, 5000u);
  EXPECT_EQ(seen.entry, &entry);
  EXPECT_EQ(TokenEventRunCommand("event -action Other", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            6u);
}

TEST_F(TokenEventTest, ActionListsRunInOrder) {
  Write(MainPath(), "[Action]\n1=first sleep 1\n2=second bogus\n3=third application " + recorder_ +
                        " {path} {uniqueid} -wait 20\n");
  ClearPathCaches();
  char command[64];
  EXPECT_TRUE(TokenEventGetAction("first", command, sizeof command));
  EXPECT_STREQ(command, "sleep 1");
  // The text "sleep 1" takes 7 characters and a terminator, so 8 bytes are needed, and a buffer of
  // 7 is refused.
  EXPECT_FALSE(TokenEventGetAction("first", command, 7)) << "too small a buffer";
  EXPECT_TRUE(TokenEventGetAction("third", nullptr, 0));
  EXPECT_FALSE(TokenEventGetAction("fourth", nullptr, 0));

  EXPECT_EQ(TokenEventRunCommandsShort("first;second", nullptr, nullptr, nullptr, nullptr), 0u)
      << "the second one's result";
  // An undefined name is traced and passed over; the list goes on, and the result 1 is that of the
  // last name, first.
  EXPECT_EQ(TokenEventRunCommandsShort("second;missing;first", nullptr, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(TraceLines::Count("TokenEvent - Call 'missing'"), 1u);
  // The blank and the semicolon come through inside one argument each, though a semicolon
  // separates names in the action list.
  EXPECT_NE(TokenEventRunCommands("first;third", nullptr, nullptr, nullptr, "/a path/x", "id;1", nullptr),
            0u);
  EXPECT_EQ(Recorded(), "[/a path/x]\n[id;1]\n");
}

}  // namespace

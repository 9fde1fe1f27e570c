// NetControl: programs that sign are recorded under the token's slot, and
// when the token goes the recorded logon applications of this user are
// closed by their main window or terminated; other programs and other
// users' processes stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/NetControl.h"
#include "agent/service/ServiceHost.h"
#include "common/FileBytes.h"
#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "platform/User32.h"
#include "system/OsProcess.h"
#include "tokens/TokenList.h"

namespace {

// A child that sleeps until it is killed, as another account when one is
// given.
pid_t Start(const std::string& program, uid_t account = 0) {
  // The child leaves through _exit, so the exit handlers and buffered output it inherited from the
  // test program do not run a second time. The account changes before the program starts; a
  // refused change ends with 126, a program that cannot be started with 127.
  const pid_t pid = fork();
  if (pid == 0) {
    if (account && setuid(account) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Until the program runs, /proc names the test program.
  for (int i = 0; i < 400; ++i) {
    // Only the file names are compared, so a program reached through a link in its folder still
    // matches. The wait is bounded at 400 tries of 5 ms, about 2 s, and the pid is returned even
    // when the name never appeared.
    char path[4096] = {};
    if (OsGetProcessPath(static_cast<u32>(pid), path, sizeof path) &&
        std::filesystem::path(path).filename() == std::filesystem::path(program).filename())
      break;
    usleep(5000);
  }
  return pid;
}

// Reaps the child; true when it had been killed.
bool Ended(pid_t pid) {
  // The wait does not block: 400 tries of 5 ms give the child about 2 s to end. A true result also
  // means the child is reaped, so its pid must not be given to Stop afterwards.
  int status = 0;
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    usleep(5000);
  }
  return false;
}

// SIGKILL cannot be ignored, which is why the blocking wait returns. Reaping matters too: until
// then the ended child would keep its pid as a zombie.
void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The two programs are copies of the same sleep binary, so only the file name tells a listed logon
// application from one that is not listed.
class NetControlTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // Lines of an earlier test are dropped before the collector is set, because the tests check
    // exact counts of trace lines.
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    browser_ = Path("testbrowser");
    std::filesystem::copy_file("/bin/sleep", browser_);
    chmod(browser_.c_str(), 0755);
    other_ = Path("otherprogram");
    std::filesystem::copy_file("/bin/sleep", other_);
    chmod(other_.c_str(), 0755);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    // The token list is emptied while host_ still exists, after the trace callback is gone, so
    // this step adds no lines.
    ServiceSetTokenEntries(&host_, nullptr, 0);
    ConfigTestRoot::TearDown();
  }

  void Settings(const std::string& extra) {
    // The list says "TestBrowser" while the file is "testbrowser", so the match has to ignore
    // case. "sleep" is there for the test that runs /bin/sleep itself, and "otherprogram" is left
    // out on purpose. The extra lines land in the NetControl section because it comes last.
    Write(MainPath(), "[Service]\nCheckLocation=0\n[Service NetControl]\nLogonApplications=TestBrowser;sleep\n" + extra);
  }
  // Replaces the host's whole token list, so a slot left out counts as a removed token. Slot 7
  // becomes a present "Reader 7" with the serial number "7777"; an empty list takes all tokens
  // away.
  void Slots(std::initializer_list<u32> slots) {
    std::vector<TokenListEntry> entries;
    for (u32 slot : slots) {
      TokenListEntry entry{};
      entry.slotId = slot;
      entry.present = 1;
      std::snprintf(entry.description, sizeof entry.description, "Reader %u", slot);
      std::snprintf(entry.serialNumber, sizeof entry.serialNumber, "%u", slot * 1111);
      entries.push_back(entry);
    }
    ServiceSetTokenEntries(&host_, entries.data(), static_cast<u32>(entries.size()));
  }
  std::string Stored(u32 slot) {
    char value[1024] = {};
    if (!GetConfigString("NetControl Store", ("Slot" + std::to_string(slot)).c_str(), value, sizeof value, true))
      return "<none>";
    return value;
  }

  CServiceHost host_;
  std::string browser_;
  std::string other_;
};

TEST(NetControlShapes, ClientAuthenticationAndTitles) {
  // A padded signature block: 00 01, then FF bytes, a zero separator at index 91 and 36 bytes
  // after it, which fill the 128 bytes. The broken copy has the wrong second byte, the other one
  // has no separator.
  std::vector<u8> block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[128 - 37] = 0x00;
  std::vector<u8> broken = block;
  broken[1] = 0x02;
  std::vector<u8> noSeparator = block;
  noSeparator[128 - 37] = 0xFF;
  const std::vector<u8> pair(36, 0x11), shorter(35, 0x11), sha256(32, 0x22);
  struct Case {
    const std::vector<u8>* data;
    u32 signatureLength;
    bool expected;
  };
  // The bare 36 bytes count whatever the signature length, while 35 or 32 bytes do not. A padded
  // block counts only when it is as long as the signature: 128 bytes pass for 128 and fail for
  // 256.
  const Case cases[] = {{&pair, 256, true},        {&shorter, 256, false}, {&sha256, 256, false},
                        {&block, 128, true},       {&block, 256, false},   {&broken, 128, false},
                        {&noSeparator, 128, false}};
  for (const Case& c : cases)
    EXPECT_EQ(NetControlIsClientAuthentication(c.data->data(), static_cast<u32>(c.data->size()), c.signatureLength),
              c.expected)
        << c.data->size() << " " << c.signatureLength;

  const std::string longPage(70, 'p');
  struct Title {
    std::string title;
    std::string shown;
  };
  // Titles of up to 60 characters stay whole. Longer ones are split at " - " and the browser's
  // name goes to a second line; a page part over 50 characters is cut to 47 plus "...". So 70
  // letters are cut, exactly 50 are kept, and 61 without a separator become 47 and the dots.
  const Title titles[] = {
      {"Bank - Browser", "Bank - Browser"},
      {std::string(60, 'x'), std::string(60, 'x')},
      {longPage + " - Browser", std::string(47, 'p') + "...\nBrowser"},
      {std::string(50, 'q') + " - A long browser name here", std::string(50, 'q') + "\nA long browser name here"},
      {std::string(61, 'z'), std::string(47, 'z') + "..."},
  };
  for (const Title& t : titles) EXPECT_EQ(NetControlShortTitle(t.title.c_str()), t.shown) << t.title;
}

TEST_F(NetControlTest, RecordsRunningProcessesPerSlot) {
  Settings("");
  const pid_t first = Start(browser_);
  const pid_t second = Start(other_);
  EXPECT_TRUE(NetControlRegister(5, static_cast<u32>(first)));
  EXPECT_TRUE(NetControlRegister(5, static_cast<u32>(second)));
  // The newest process stands first in the list.
  EXPECT_EQ(Stored(5), std::to_string(second) + ";" + std::to_string(first));
  EXPECT_TRUE(NetControlRegister(5, static_cast<u32>(second)));
  EXPECT_EQ(Stored(5), std::to_string(second) + ";" + std::to_string(first)) << "listed once";
  // Stop also reaps the child, so its pid no longer names a process when the next call looks
  // through the list.
  Stop(first);
  EXPECT_TRUE(NetControlRegister(5, 0));  // this process; the ended one drops out
  EXPECT_EQ(Stored(5), std::to_string(getpid()) + ";" + std::to_string(second));
  // Slot 0 is refused even for a running process. An ended process is refused for a good slot, and
  // that attempt must not leave an empty key behind.
  EXPECT_FALSE(NetControlRegister(0, static_cast<u32>(second)));
  EXPECT_FALSE(NetControlRegister(6, static_cast<u32>(first)));
  EXPECT_EQ(Stored(6), "<none>");
  Stop(second);
}

// A certificate of the given key usage, made by the openssl tool.
std::vector<u8> Certificate(const std::string& folder, const std::string& usage) {
  // The usage names the certificate file, so the two certificates do not overwrite each other.
  // They share key.pem, which no test reads.
  const std::string file = folder + "/" + usage + ".der";
  // A P-256 key gives signatures of 64 bytes, two numbers of 32, which is the length the test
  // passes along.
  RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", folder + "/key.pem", "-subj", "/CN=NetControl", "-addext", "keyUsage=critical," + usage,
              "-outform", "DER", "-out", file});
  return ReadBytes(file);
}

TEST_F(NetControlTest, ProviderSignaturesThatLookLikeClientAuthentication) {
  Settings("");
  const std::vector<u8> signing = Certificate(Path(""), "digitalSignature");
  const std::vector<u8> encrypting = Certificate(Path(""), "keyAgreement");
  ASSERT_FALSE(signing.empty());
  ASSERT_FALSE(encrypting.empty());
  const std::vector<u8> pair(36, 0x5A), digest(32, 0x5A);
  // The test program is no logon application: only the TLS shape counts.
  NetControlOnSignature(11, signing.data(), static_cast<u32>(signing.size()), digest.data(), 32, 64);
  EXPECT_EQ(Stored(11), "<none>");
  NetControlOnSignature(11, encrypting.data(), static_cast<u32>(encrypting.size()), pair.data(), 36, 64);
  EXPECT_EQ(Stored(11), "<none>") << "without digital signature nothing is recorded";
  NetControlOnSignature(11, signing.data(), static_cast<u32>(signing.size()), pair.data(), 36, 64);
  EXPECT_EQ(Stored(11), std::to_string(getpid()));
}

TEST_F(NetControlTest, RemovedTokenStopsOnlyItsLogonApplications) {
  Settings("");
  Slots({7, 8});
  // The component must start before anything is registered, since its start empties the store.
  void* component = NetControlStart(&host_, nullptr);
  ASSERT_NE(component, nullptr);
  const pid_t onSeven = Start(browser_);
  const pid_t notListed = Start(other_);
  const pid_t onEight = Start(browser_);
  ASSERT_TRUE(NetControlRegister(7, static_cast<u32>(onSeven)));
  ASSERT_TRUE(NetControlRegister(7, static_cast<u32>(notListed)));
  ASSERT_TRUE(NetControlRegister(8, static_cast<u32>(onEight)));

  NetControlRound(component, false);  // incomplete rounds change nothing
  Slots({8});
  NetControlRound(component, false);
  // The text is a prefix of the "OK" line as well, so a count of zero rules out successful
  // attempts too.
  EXPECT_EQ(TraceLines::Count("NetControl - Terminate process"), 0u);
  NetControlRound(component, true);
  EXPECT_TRUE(Ended(onSeven));
  EXPECT_EQ(TraceLines::Count("NetControl - Terminate process OK"), 1u);
  EXPECT_TRUE(OsIsProcessRunning(static_cast<u32>(notListed))) << "a program not listed is never stopped";
  EXPECT_TRUE(OsIsProcessRunning(static_cast<u32>(onEight))) << "another token's process stays";
  // The whole key of the removed slot goes, including the unlisted program that still runs.
  EXPECT_EQ(Stored(7), "<none>");
  EXPECT_EQ(Stored(8), std::to_string(onEight));

  Slots({});
  NetControlRound(component, true);
  EXPECT_TRUE(Ended(onEight));
  NetControlFree(component);
  Stop(notListed);
}

TEST_F(NetControlTest, ClosesTheMainWindowFirst) {
  // The window made below has the second class, so the search has to go on after the first class
  // finds nothing.
  Settings("CloseWindow=1\nTabNames=OtherClass;MozillaWindowClass\n");
  Slots({3});
  void* component = NetControlStart(&host_, nullptr);
  const pid_t browser = Start(browser_);
  ASSERT_TRUE(NetControlRegister(3, static_cast<u32>(browser)));
  void* window = PlatformWindowAdd(u"MozillaWindowClass", u"Bank - Browser", static_cast<u32>(browser), nullptr);
  ASSERT_NE(window, nullptr);
  // The browser ends when its main window is asked to close.
  std::thread closer([browser] {
    // The copied sleep program has no message loop and cannot react to a close request, so this
    // thread ends it instead. It needs a thread of its own because the round on the main thread is
    // still busy with the process.
    if (TraceLines::WaitFor("NetControl - Found process window class 'MozillaWindowClass'", 1)) kill(browser, SIGTERM);
  });
  Slots({});
  NetControlRound(component, true);
  closer.join();
  EXPECT_EQ(TraceLines::Count("NetControl - Close process main window OK"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("NetControl - Terminate process"), 0u);
  EXPECT_TRUE(Ended(browser));

  // No window of a listed class: terminated at once.
  Slots({3});
  // The component must see slot 3 present in a complete round again; otherwise the next round
  // would find no token that went away.
  NetControlRound(component, true);
  const pid_t windowless = Start(browser_);
  ASSERT_TRUE(NetControlRegister(3, static_cast<u32>(windowless)));
  Slots({});
  NetControlRound(component, true);
  EXPECT_EQ(TraceLines::Count("NetControl - Process main window not found"), 1u);
  EXPECT_TRUE(Ended(windowless));
  NetControlFree(component);
}

TEST_F(NetControlTest, AnotherUsersProcessStays) {
  // Only root can switch the child to another account.
  if (geteuid() != 0) GTEST_SKIP() << "needs to start a process as another account";
  Settings("");
  Slots({4});
  void* component = NetControlStart(&host_, nullptr);
  // The file name "sleep" is among the logon applications, so nothing but the foreign account can
  // keep this process running.
  const pid_t foreign = Start("/bin/sleep", 65534);
  ASSERT_TRUE(NetControlRegister(4, static_cast<u32>(foreign)));
  Slots({});
  NetControlRound(component, true);
  EXPECT_TRUE(OsIsProcessRunning(static_cast<u32>(foreign)));
  EXPECT_EQ(TraceLines::Count("of another user not stopped"), 1u);
  // The record goes with the token even though its process was spared.
  EXPECT_EQ(Stored(4), "<none>");
  NetControlFree(component);
  Stop(foreign);
}

TEST_F(NetControlTest, StartEmptiesTheStoreAndAQuestionNotAnsweredYesKeepsTheProcess) {
  // With this setting the user is asked before a process is stopped, and in the test nobody
  // answers yes.
  Settings("AskStringId=999999\n");
  const pid_t browser = Start(browser_);
  ASSERT_TRUE(NetControlRegister(2, static_cast<u32>(browser)));
  Slots({2});
  void* component = NetControlStart(&host_, nullptr);
  EXPECT_EQ(Stored(2), "<none>") << "the agent starts with an empty store";
  // Registered a second time because the start has just removed the first record.
  ASSERT_TRUE(NetControlRegister(2, static_cast<u32>(browser)));
  Slots({});
  NetControlRound(component, true);
  EXPECT_TRUE(OsIsProcessRunning(static_cast<u32>(browser)));
  EXPECT_EQ(Stored(2), "<none>") << "the key goes all the same";
  NetControlFree(component);

  // The tool command stops a list of processes.
  EXPECT_EQ(NetControlCommand(("find " + std::to_string(browser)).c_str()), 0u);
  EXPECT_EQ(TraceLines::Count("NetControl - Main window '[not found]'"), 1u);
  // The question is taken out of the settings again, so the stop command can end the process
  // without an answer.
  Settings("");
  EXPECT_EQ(NetControlCommand(("stop " + std::to_string(browser)).c_str()), 0u);
  EXPECT_TRUE(Ended(browser));
  EXPECT_NE(NetControlCommand("unknown"), 0u);
}

}  // namespace

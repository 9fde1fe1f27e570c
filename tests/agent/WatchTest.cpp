// Watch: complete update rounds of a host compare the tokens and run the
// insert and remove entries with their options; session events run the
// session entries; programs started with "-terminate" end with their token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/service/ServiceHost.h"
#include "agent/service/Watch.h"
#include "common/FileBytes.h"
#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/Command.h"
#include "core/ConfigTestRoot.h"
#include "core/HelperProcess.h"
#include "core/Trace.h"
#include "system/OsProcess.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

// Runs the watch component against a host whose token and certificate lists the tests replace at
// will. A test writes its configuration with Configure, starts a watch on host_, sets the next
// situation with State and reports it with WatchUpdateTokens. The configured actions start a
// script that appends its arguments to a file; Recorded returns those lines and deletes the file,
// so a check sees just what ran since the last read. The configuration has to be in place before
// WatchStart, because the startup entries run inside that call. Collected trace lines show what
// leaves no record, such as skipped entries and started sleep programs.
class WatchTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    recorder_ = Path("record.sh");
    // The script appends, so several actions of one round leave their lines in the order in which
    // they ran.
    Write(recorder_, "#!/bin/sh\necho \"$@\" >> " + Path("recorded") + "\n");
    chmod(recorder_.c_str(), 0755);
    host_.user = true;
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    ServiceSetTokenEntries(&host_, nullptr, 0);
    ServiceSetCertificates(&host_, nullptr);
    ConfigTestRoot::TearDown();
  }

  // The configuration with actions that record their name and arguments.
  void Configure(const std::string& sections) {
    std::string actions = "[Action]\n";
    u32 n = 1;
    for (const char* name : {"ins", "sig", "once1", "once2", "rem", "sess", "sess2", "start", "stop"})
      actions += std::to_string(n++) + "=" + name + " application " + recorder_ + " " + name +
                 " {token-number} {subject:2.5.4.3}\n";
    // The loop used the numbers 1 to 9, so this becomes entry 10. It sleeps for 60 seconds, longer
    // than the checks take, so a program found gone was ended and did not just finish. It bypasses
    // the recorder and adds no line to Recorded.
    actions += std::to_string(n++) + "=long application /bin/sleep 60 -wait 0\n";
    // The sections of the caller follow the actions, so their text has to begin with a section
    // header. ActionMonitor names mon, which is no entry of [Action]; monitor entries are accepted
    // with this name and refused with another.
    Write(MainPath(), "[Service]\nCheckLocation=0\nActionMonitor=mon\n" + actions + sections);
  }
  std::vector<std::string> Recorded() {
    std::vector<std::string> lines;
    std::ifstream in(Path("recorded"));
    // A missing file ends the loop at once and gives an empty list, which is how the tests see
    // that nothing ran. Trailing blanks are cut because an empty subject leaves one behind: "once1
    // BBB " is compared as "once1 BBB".
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(line);
    }
    unlink(Path("recorded").c_str());
    return lines;
  }
  std::vector<u8> Certificate(const std::string& name, const std::string& usage) {
    const std::string file = Path(name + ".der");
    // A configuration without the CA extensions the tool adds by default.
    Write(Path("req.cnf"), "[req]\ndistinguished_name=dn\n[dn]\n");
    // Makes a self-signed certificate whose key usage is the given one. The key and the request
    // configuration are overwritten by the next call; only the DER file, named after the subject,
    // is read back. The insert test asserts that its first certificate has bytes before relying on
    // it.
    RunProgram({"/usr/bin/openssl", "req", "-x509", "-config", Path("req.cnf"), "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", Path("key.pem"), "-subj", "/CN=" + name, "-addext", "keyUsage=critical," + usage,
                "-outform", "DER", "-out", file});
    return ReadBytes(file);
  }
  struct Token {
    u32 slot;
    const char* serial;
  };
  // The host's state after a round: the tokens and the certificates.
  void State(std::initializer_list<Token> tokens) {
    std::vector<TokenListEntry> entries;
    CertListEntry* list = nullptr;
    for (const Token& token : tokens) {
      TokenListEntry entry{};
      entry.slotId = token.slot;
      entry.present = 1;
      std::snprintf(entry.description, sizeof entry.description, "Reader %s", token.serial);
      std::snprintf(entry.serialNumber, sizeof entry.serialNumber, "%s", token.serial);
      std::snprintf(entry.label, sizeof entry.label, "Label %s", token.serial);
      entries.push_back(entry);
      // The certificates are a list of pairs and not a map, so one serial number can own several:
      // AAA gets both SignA and AuthA. A token whose serial is not listed, such as BBB, stays
      // without certificates.
      for (const auto& [serial, der] : certificates_) {
        if (serial != token.serial) continue;
        // The list head is taken back after each addition. The order in certificates_ matters to
        // the tests: AuthA, added after SignA, is the one the remove entry later reports as the
        // token's first certificate.
        list = CertListAddDer(list, "", 0, token.slot, entry.description, token.serial, 0, nullptr, 0, 0, der.data(),
                              static_cast<u32>(der.size()));
      }
    }
    ServiceSetTokenEntries(&host_, entries.data(), static_cast<u32>(entries.size()));
    host_.detailsFilled = true;
    ServiceSetCertificates(&host_, list);
  }

  CServiceHost host_;
  std::string recorder_;
  std::vector<std::pair<std::string, std::vector<u8>>> certificates_;
};

using Lines = std::vector<std::string>;

TEST_F(WatchTest, InsertAndRemoveEntries) {
  certificates_ = {{"AAA", Certificate("SignA", "nonRepudiation,digitalSignature")},
                   {"AAA", Certificate("AuthA", "digitalSignature")}};
  ASSERT_FALSE(certificates_[0].second.empty());
  // Entries 5 and 6 name no action and must be passed over without disturbing the others. Entry 3
  // names two actions, which run one after the other and are remembered per token by -once.
  Configure("[Watch Insert]\n1=-action ins -not-empty\n2=-action sig -signature\n3=-action once1;once2 -once token\n"
            "4=-action long -terminate\n5=x\n6=-not-empty\n"
            "[Watch Remove]\n1=-action rem\n");
  void* watch = WatchStart(&host_, nullptr);

  State({{1, "AAA"}});
  WatchUpdateTokens(watch, false);
  EXPECT_TRUE(Recorded().empty()) << "only complete rounds compare";
  WatchUpdateTokens(watch, true);
  const Lines first = Recorded();
  // Four lines come from three entries: ins, sig, once1 and once2. The long action runs as well
  // but records nothing, so it is counted through the trace further down.
  ASSERT_EQ(first.size(), 4u) << ::testing::PrintToString(first);
  EXPECT_EQ(first[0].rfind("ins AAA ", 0), 0u);
  EXPECT_EQ(first[1], "sig AAA SignA") << "the signature certificate goes to the action";
  EXPECT_EQ(first[2].rfind("once1 AAA", 0), 0u);
  EXPECT_EQ(first[3].rfind("once2 AAA", 0), 0u);

  State({{1, "AAA"}, {4, "BBB"}});
  WatchUpdateTokens(watch, true);
  EXPECT_EQ(Recorded(), (Lines{"once1 BBB", "once2 BBB"})) << "an empty token runs neither -not-empty nor -signature";

  // The same token in another slot of its reader: nothing fires.
  State({{7, "AAA"}, {4, "BBB"}});
  // AAA moved from slot 1 to slot 7 with the same reader description and serial number, so the
  // slot number alone must not make a token look removed and inserted.
  WatchUpdateTokens(watch, true);
  EXPECT_TRUE(Recorded().empty());

  const u32 longRuns = TraceLines::Count("TokenEvent - Application '/bin/sleep'");
  // One start for AAA and one for BBB. A third would mean that the change of slot had fired the
  // insert entries again.
  EXPECT_EQ(longRuns, 2u);
  State({{4, "BBB"}});
  WatchUpdateTokens(watch, true);
  EXPECT_EQ(Recorded(), (Lines{"rem AAA AuthA"})) << "the first certificate of the token";

  // Back on the same day: the once entries stay quiet; on the next day
  // they run again.
  State({{1, "AAA"}, {4, "BBB"}});
  WatchUpdateTokens(watch, true);
  // Only ins and sig run again, because once1 and once2 are already noted for AAA today.
  EXPECT_EQ(Recorded().size(), 2u);
  EXPECT_EQ(TraceLines::Count("Watch - Already executed 'once1_AAA'"), 1u);
  // Replaces the stored list with one of a past date that still names both actions for AAA. The
  // names alone must not hold the actions back; the date has to be today's.
  Write(UserPath(), "[Watch]\nOnceList=1999-01-01 once1_AAA;once2_AAA;\n");
  // AAA has to leave first, since insert entries run on a change between two rounds. The line of
  // the remove entry is then read and dropped, so that the final count covers the insertion alone:
  // ins, sig, once1 and once2.
  State({{4, "BBB"}});
  WatchUpdateTokens(watch, true);
  Recorded();
  State({{1, "AAA"}, {4, "BBB"}});
  WatchUpdateTokens(watch, true);
  EXPECT_EQ(Recorded().size(), 4u);
  WatchShutdown(watch);
  State({{4, "BBB"}});
  WatchUpdateTokens(watch, true);
  EXPECT_TRUE(Recorded().empty()) << "no comparisons after the stop phase";
  WatchFree(watch);
}

TEST_F(WatchTest, TerminateEndsTheProgramsOfTheRemovedToken) {
  Configure("[Watch Insert]\n1=-action long -terminate\n[Watch Remove]\n1=-action rem\n");
  void* watch = WatchStart(&host_, nullptr);
  State({{1, "AAA"}, {4, "BBB"}});
  WatchUpdateTokens(watch, true);
  // The programs the actions started: sleeping children of this process.
  std::vector<u32> started;
  // The callback captures nothing and gets its vector through the context pointer. Both paths are
  // accepted because /bin may be a link to /usr/bin, and the parent check leaves out sleep
  // programs that others started.
  OsEnumProcesses(&started, [](void* context, u32 id, const char* path) {
    if (std::string(path) == "/usr/bin/sleep" || std::string(path) == "/bin/sleep") {
      if (OsGetParentProcessId(id) == OsGetCurrentProcessId()) static_cast<std::vector<u32>*>(context)->push_back(id);
    }
    return true;
  });
  ASSERT_EQ(started.size(), 2u);
  State({{4, "BBB"}});
  WatchUpdateTokens(watch, true);
  u32 running = 0;
  for (u32 id : started) running += OsIsProcessRunning(id) ? 1 : 0;
  EXPECT_EQ(running, 1u) << "the removed token's program ends, the other stays";
  WatchFree(watch);
  for (u32 id : started) EXPECT_FALSE(OsIsProcessRunning(id)) << "the component's end ends the rest";
}

TEST_F(WatchTest, StartupShutdownAndSessionEntries) {
  Configure("[Watch Startup]\n1=-action start\n[Watch Shutdown]\n1=-action stop -system\n2=-action stop\n"
            "[Watch Session]\n1=-session SessionLock -action sess\n2=-session PowerSuspend;SessionUn -action sess2\n"
            "3=-session SessionLock -action sess2 -match {no-such-value}\n4=-session SessionLock -action sess -system\n"
            "5=-session SessionAbortEnd -action mon -monitor\n");
  void* watch = WatchStart(&host_, nullptr);
  EXPECT_EQ(Recorded(), (Lines{"start"}));
  struct Case {
    u32 code;
    const char* name;
    Lines recorded;
  };
  // Entry 4 runs only as the system account (the tests may run as root).
  const bool system = IsRunningAsSystem();
  // On a lock, entry 1 runs for everyone and entry 4 only as the system account. Entry 3 names the
  // same event but stays quiet, as its -match placeholder has no value.
  const Lines lock = system ? Lines{"sess", "sess"} : Lines{"sess"};
  // Entry 2 lists two events, separated by a semicolon. Its SessionUn is only the beginning of
  // SessionUnlock and still matches it, while SessionLock and SessionLogon do not match.
  const Case cases[] = {{7, "SessionLock", lock},
                        {8, "SessionUnlock", {"sess2"}},
                        {4, "PowerSuspend", {"sess2"}},
                        {5, "SessionLogon", {}}};
  for (const Case& c : cases) {
    WatchEvent(watch, c.code, c.name, "WinSta0");
    EXPECT_EQ(Recorded(), c.recorded) << c.name;
  }
  EXPECT_TRUE(WatchHasSessionMonitor(0x80000003));
  EXPECT_FALSE(WatchHasSessionMonitor(7)) << "a lock entry without -monitor";
  // Entry 1 names the lock event but lacks -monitor, so the question for code 7 is answered with
  // no and leaves this line in the trace.
  EXPECT_EQ(TraceLines::Count("Watch - Bad configuration '-monitor' missing (entry 1)"), 1u);

  // The tool command fires session entries by hand.
  EXPECT_EQ(CommandMatchWord("-watch -simulate session -event SessionLock") != nullptr, true);
  EXPECT_EQ(WatchSimulate("-simulate session -event SessionLock -winstation WinSta0"), 0u);
  EXPECT_EQ(Recorded(), lock);
  // An unknown kind of simulation and an option without its dash both return an error instead of
  // being ignored.
  EXPECT_NE(WatchSimulate("-simulate other"), 0u);
  EXPECT_NE(WatchSimulate("simulate session -event SessionLock"), 0u);

  WatchShutdown(watch);
  EXPECT_EQ(Recorded(), system ? (Lines{"stop", "stop"}) : (Lines{"stop"})) << "-system only as the system account";
  WatchFree(watch);
}

TEST_F(WatchTest, MonitorEntriesMustBeComplete) {
  struct Case {
    const char* entry;
    bool valid;
    const char* log;
  };
  const Case cases[] = {
      {"-session SessionAbortEnd -action mon -monitor", true, nullptr},
      {"-session SessionAbortEnd -monitor", false, "'-action' missing (entry 1)"},
      {"-session SessionAbortEnd -action other -monitor", false, "action 'other' not allowed (entry 1)"},
      {"-session SessionLock -action mon -monitor", false, nullptr},  // names another event
  };
  for (const Case& c : cases) {
    // Cleared per case, so that a count of 1 belongs to this entry and not to an earlier one with
    // a similar message.
    TraceLines::Clear();
    Configure(std::string("[Watch Session]\n1=") + c.entry + "\n");
    // No watch is started here: the answer follows the configuration just written, which each case
    // replaces.
    EXPECT_EQ(WatchHasSessionMonitor(0x80000003), c.valid) << c.entry;
    if (c.log) EXPECT_EQ(TraceLines::Count(c.log), 1u) << c.entry;
  }
}

}  // namespace

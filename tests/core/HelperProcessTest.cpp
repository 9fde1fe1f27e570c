#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/Config.h"
#include "core/HelperProcess.h"
#include "system/OsEnvironment.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsTestRoot.h"
#include "system/OsTrust.h"

namespace {

std::string SelfPath() {
  char link[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

std::string SelfName() { return SelfPath().substr(SelfPath().rfind('/') + 1); }

std::string SelfFolder() { return SelfPath().substr(0, SelfPath().rfind('/')); }

class ProcessHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(root_.Context(), nullptr);
    OsSetProgramPath(SelfPath().c_str());
  }
  OsTestRoot root_;
};

TEST_F(ProcessHelper, ChainOfThisProcessFollowsItsParents) {
  HelperProcessNode* chain = HelperListParents(0, false);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->processId, static_cast<u32>(getpid()));
  ASSERT_NE(chain->path, nullptr);
  EXPECT_EQ(chain->path, SelfPath());
  std::set<u32> seen;
  for (const HelperProcessNode* node = chain; node; node = node->next) {
    EXPECT_TRUE(seen.insert(node->processId).second) << "repeated " << node->processId;
    if (node->next) {
      EXPECT_EQ(node->next->processId, OsGetParentProcessId(node->processId));
      EXPECT_NE(node->next->path, nullptr);
    }
  }
  HelperFreeParents(chain);

  u32 parent = 0;
  char path[kMaxPath];
  if (HelperGetParentProcess(0, &parent, path, sizeof path, false)) {
    EXPECT_EQ(parent, static_cast<u32>(getppid()));
  }
  EXPECT_FALSE(HelperGetParentProcess(0x7FFFFFF0u, &parent, path, sizeof path, true));
  EXPECT_EQ(parent, 0u);
}

TEST_F(ProcessHelper, PrintedTreeStartsWithThisProcess) {
  testing::internal::CaptureStdout();
  HelperProcessCommand("tree 0");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string first = "Process: " + std::to_string(getpid()) + " '" + SelfPath() + "'\n";
  EXPECT_EQ(out.compare(0, first.size(), first), 0) << out;
  if (out.size() > first.size()) {
    EXPECT_EQ(out.compare(first.size(), 9, "Parent:  "), 0) << out;
  }
}

TEST(ProcessChain, FindComparesFileNamesOrFullPathsByPrefix) {
  HelperProcessNode cmd{20, const_cast<char*>("/opt/x/cmd.exe"), nullptr};
  HelperProcessNode none{15, nullptr, &cmd};
  HelperProcessNode explorer{10, const_cast<char*>("/usr/bin/Explorer.exe"), &none};
  struct Case {
    const char* item;
    const HelperProcessNode* found;
  };
  const Case cases[] = {
      {"explorer.exe", &explorer}, {"EXPL", &explorer}, {"cmd", &cmd},     {"/opt/x/", &cmd},
      {"\\opt\\x\\CMD.EXE", &cmd}, {"x", nullptr},      {"/bin", nullptr}, {"", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(HelperFindInParents(&explorer, c.item), c.found) << c.item;
  EXPECT_EQ(HelperFindInParents(&explorer, nullptr), nullptr);
}

TEST_F(ProcessHelper, HasApplicationJoinsItemsWithAndOrOr) {
  ScopedVariable folder("VEMOX_T_FOLDER", SelfFolder().c_str());
  const std::string self = SelfName();
  const std::string prefix = self.substr(0, 4);
  struct Case {
    std::string expression;
    bool expected;
  };
  const Case cases[] = {
      {self, true},
      {prefix, true},
      {"%VEMOX_T_FOLDER%\\" + self, true},
      {"/no/such/folder/" + self, false},
      {self + " and vemox-none", false},
      {self + " + " + prefix, true},
      {self + "+vemox-none", false},
      {self + " or vemox-none", true},
      {"vemox-none | " + self, true},
      {"vemox-none|vemox-other", false},
      {"%VEMOX_T_UNSET% and " + self, true},              // an item that expands to nothing is skipped
      {"%VEMOX_T_UNSET%", false},                         // nothing checked
      {self + " and " + self + " or vemox-none", false},  // never both
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HelperHasApplication(c.expression.c_str()), c.expected) << c.expression;
}

TEST_F(ProcessHelper, SystemAccountNamesAreRootOrTheComputerAccount) {
  char computer[256];
  ASSERT_TRUE(OsGetComputerName(computer, sizeof computer));
  const std::string pc = computer;
  std::string otherCase = pc;
  for (char& c : otherCase) c = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  struct Case {
    std::string name;
    bool expected;
  };
  const Case cases[] = {
      {"root", true},
      {"DOMAIN\\root", true},
      {"root@REALM", true},
      {"WORKGROUP\\" + pc + "$", true},
      {pc + "$@EXAMPLE.ORG", true},
      {pc + "$", true},
      {pc, false},
      {pc + "x$", false},
      {"$", false},
      {"rooty", false},
      {"Root", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSystemAccountName(c.name.c_str()), c.expected) << c.name;
  if (otherCase != pc) {
    EXPECT_FALSE(IsSystemAccountName((otherCase + "$").c_str()));
  }
  EXPECT_FALSE(IsSystemAccountName(nullptr));
  EXPECT_EQ(IsRunningAsSystem(), geteuid() == 0);
}

TEST_F(ProcessHelper, ProgramAndProcessLists) {
  const std::string self = SelfName();
  EXPECT_TRUE(HelperIsProgramInList(("a;" + self.substr(0, 3) + "*").c_str()));
  EXPECT_FALSE(HelperIsProgramInList("vemox-none"));
  EXPECT_FALSE(HelperIsProgramInList(""));
  struct Case {
    std::string list;
    bool expected;
  };
  std::string upper = self;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {"none", false},
      {"", false},
      {self, true},
      {"x;;" + upper + ";y", true},
      {self.substr(0, 3), false},  // whole names only
      {self.substr(0, 3) + "*", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HelperIsProcessInList(c.list.c_str()), c.expected) << c.list;
  EXPECT_FALSE(HelperIsProcessInList(nullptr));
}

TEST_F(ProcessHelper, WindowStationComesFromTheSession) {
  struct Case {
    const char* profile;
    const char* name;
    bool services;
  };
  const Case cases[] = {
      {"", "Console", false},
      {"[Platform]\nWinStation=Services\n", "Services", true},
      {"[Platform]\nWinStation=services\n", "services", true},
      {"[Platform]\nSessionKind=rdp\n", "RDP-Tcp#0", false},
  };
  for (const Case& c : cases) {
    OsTestRoot::WriteText(root_.Path("platform.cfg"), c.profile);
    char* name = GetWinStationName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
    std::free(name);
    EXPECT_EQ(IsServicesSession(), c.services) << c.name;
  }
  EXPECT_TRUE(HelperIsWinStationType("RDP"));
  EXPECT_FALSE(HelperIsWinStationType("rdp"));  // letter case counts
  EXPECT_FALSE(HelperIsWinStationType("ICA"));
}

TEST_F(ProcessHelper, EnvironmentListGetsTheValueInFrontOnce) {
  ScopedVariable list("VEMOX_T_LIST", "C:\\a;C:\\x");
  EXPECT_TRUE(HelperAddToEnvironmentList("VEMOX_T_LIST", "C:\\x"));
  EXPECT_STREQ(std::getenv("VEMOX_T_LIST"), "C:\\a;C:\\x");
  EXPECT_TRUE(HelperAddToEnvironmentList("VEMOX_T_LIST", "C:\\"));  // a prefix of an item is no item
  EXPECT_STREQ(std::getenv("VEMOX_T_LIST"), "C:\\;C:\\a;C:\\x");
  ScopedVariable fresh("VEMOX_T_FRESH", nullptr);
  EXPECT_TRUE(HelperAddToEnvironmentList("VEMOX_T_FRESH", "/opt/bin"));
  EXPECT_STREQ(std::getenv("VEMOX_T_FRESH"), "/opt/bin");
}

TEST_F(ProcessHelper, SectionSwitches) {
  const char text[] =
      "[SmartCard]\nx=1\n[TokenVSC]\nComponentEnable=0\n[TokenCSP]\nComponentDisable=1\n"
      "[TokenTPM]\nComponentEnable=1\nComponentDisable=0\n[TokenLocal]\ny=2\n";
  CConfig* config = OpenConfigMemory(text, sizeof text - 1);
  ASSERT_NE(config, nullptr);
  const bool expected[] = {true, false, false, true, true, false};  // TokenRTK is absent
  for (u32 kind = 0; kind < 6; ++kind)
    EXPECT_EQ(ConfigIsComponentEnabled(config, kind), expected[kind]) << kind;
  EXPECT_FALSE(ConfigIsComponentEnabled(config, 6));
  EXPECT_TRUE(HelperIsSectionAllowed("SmartCard", config));
  EXPECT_FALSE(HelperIsSectionAllowed("TokenVSC", config));
  EXPECT_FALSE(ConfigIsSectionEnabled(config, ""));
  EXPECT_FALSE(ConfigIsSectionEnabled(nullptr, "SmartCard"));
  ReleaseConfig(config);
}

TEST_F(ProcessHelper, SharedPrefixIsReadOnceAndKept) {
  const char text[] = "[Service]\nSharedPrefix=Local\\vx\n";
  CConfig* config = OpenConfigMemory(text, sizeof text - 1);
  ASSERT_NE(config, nullptr);
  char prefix[65];
  ASSERT_TRUE(HelperGetSharedPrefix(config, prefix, sizeof prefix));
  EXPECT_STREQ(prefix, "Local\\vx");
  char small[4];
  EXPECT_FALSE(HelperGetSharedPrefix(config, small, sizeof small));
  EXPECT_STREQ(small, "");
  ReleaseConfig(config);
  ASSERT_TRUE(HelperGetSharedPrefix(nullptr, prefix, sizeof prefix));
  EXPECT_STREQ(prefix, "Local\\vx");
}

TEST_F(ProcessHelper, WaitGivesUpAtItsLimitAndTerminatesWhenAsked) {
  u32 pid = 0;
  ASSERT_TRUE(OsCreateProcess("/bin/sleep", "30", 0, false, false, false, &pid));
  const std::string id = std::to_string(pid);
  EXPECT_FALSE(HelperProcessCommand(("wait -id " + id + " -timeout 1").c_str()));
  EXPECT_TRUE(OsIsProcessRunning(pid));
  EXPECT_FALSE(HelperProcessCommand(("WAIT -id " + id + " -timeout 1 -action a;b").c_str()));
  EXPECT_TRUE(OsIsProcessRunning(pid));
  EXPECT_TRUE(HelperProcessCommand(("wait -id " + id + " -timeout 1 -terminate").c_str()));
  EXPECT_FALSE(OsIsProcessRunning(pid));
  // An ended process needs no waiting; without an id nothing happens.
  EXPECT_TRUE(HelperProcessCommand(("wait -id " + id).c_str()));
  EXPECT_FALSE(HelperProcessCommand("wait -timeout 1"));
  EXPECT_FALSE(HelperProcessCommand("unknown"));
  EXPECT_FALSE(HelperProcessCommand(nullptr));
  EXPECT_TRUE(HelperProcessCommand(("find " + SelfName()).c_str()));
}

TEST_F(ProcessHelper, ProtectedTextForTheSessionUserReadsBack) {
  char user[256];
  ASSERT_TRUE(OsGetUserName(user, sizeof user));
  OsTestRoot::WriteText(root_.Path("platform.cfg"), "[Platform]\nWinStation=Console\n");
  ScopedVariable session("VEMOX_SESSION_USER", user);
  char protectedText[1024];
  if (!ProtectUserDataForSession("Console", "secret text", protectedText, sizeof protectedText)) {
    GTEST_SKIP() << "user data protection not available";
  }
  EXPECT_STRNE(protectedText, "secret text");
  EXPECT_TRUE(OsProtectUserData(false, protectedText, sizeof protectedText));
  EXPECT_STREQ(protectedText, "secret text");
  char tiny[8];
  EXPECT_FALSE(ProtectUserDataForSession("Console", "secret text", tiny, sizeof tiny));
  EXPECT_FALSE(ProtectUserDataForSession("Elsewhere", "secret text", protectedText, sizeof protectedText));
}

}  // namespace

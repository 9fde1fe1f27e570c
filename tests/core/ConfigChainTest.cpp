/*
 * Checks how configuration sources are chained and how conditions choose between alternative
 * values. The tests write configuration and profile files below the test root, open them through
 * GetConfig, GetWritableConfig or OpenConfigFile, or build a configuration from text with Memory,
 * and compare what ValueOf and the condition methods return. The fixture changes the shared
 * context, above all its library path, because a chain is followed only for a library in an
 * accepted location. Answers are remembered between calls, so tests that change the path, the
 * profile or the definitions have to drop or avoid the remembered ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/ConfigChain.h"
#include "core/ConfigSource.h"
#include "core/ConfigTestRoot.h"
#include "core/HelperProcess.h"
#include "core/SafeLocation.h"
#include "platform/PlatformProfile.h"

namespace {

// Puts a system file in place of the library path for the length of a test. SetUp saves the real
// path before UseLibrary overwrites it, and TearDown puts it back and forgets the derived answer
// before the base class cleans up.
class ConfigChain : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    std::memcpy(savedLibrary_, ctx_->libraryPath, sizeof savedLibrary_);
    // The chain is followed only for a library in a safe location: stand
    // in for the library with a file of the system.
    for (const char* candidate : {"/usr/bin/env", "/bin/sh", "/usr/bin/ls"}) {
      // The first candidate that passes is taken. If none does, safeLibrary_ stays empty, the
      // library path becomes an empty string, and tests that need a chain skip themselves.
      if (HelperIsSafeLocation(candidate)) {
        safeLibrary_ = candidate;
        break;
      }
    }
    UseLibrary(safeLibrary_.c_str());
  }
  void TearDown() override {
    std::memcpy(ctx_->libraryPath, savedLibrary_, sizeof savedLibrary_);
    config_internal::ForgetMayUseGlobal();
    ConfigTestRoot::TearDown();
  }
  // Each change of the path has to be followed by ForgetMayUseGlobal, or a decision made for the
  // previous path could be used for the new one. The path must fit into the context's buffer
  // together with its terminator.
  void UseLibrary(const char* path) {
    std::strcpy(ctx_->libraryPath, path);
    config_internal::ForgetMayUseGlobal();
  }
  CConfig* Memory(const std::string& text) {
    return OpenConfigMemory(text.c_str(), static_cast<u32>(text.size()));
  }

  std::string safeLibrary_;

 private:
  char savedLibrary_[kMaxPath]{};
};

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body; inside a helper it would leave only the helper.
#define REQUIRE_SAFE_LIBRARY() \
  if (safeLibrary_.empty()) GTEST_SKIP() << "no file of the system in a safe location"

TEST_F(ConfigChain, GlobalConfigurationIsReadFirstAndRestricted) {
  REQUIRE_SAFE_LIBRARY();
  std::string global = Path("Global.cfg");
  Write(global, "[Install]\nDirectory=/evil\nContactMail=admin@example.org\n[Trace]\nCall=0x10\n");
  Write(UserPath(),
        "[Install]\nConfigurationGlobal=" + global + "\nDirectory=/mine\n[Trace]\nCall=0x1\nMaxSize=5\n");
  CConfig* config = GetWritableConfig(false);
  ASSERT_NE(config, nullptr);
  // Asserted before Source(1) is dereferenced below; without a followed chain there is only one
  // source.
  ASSERT_NE(config->Source(1), nullptr);
  EXPECT_STREQ(config->Source(0)->GetPath(), global.c_str());
  EXPECT_TRUE(config->Source(0)->IsRestricted());
  EXPECT_STREQ(config->Source(1)->GetPath(), UserPath().c_str());
  EXPECT_FALSE(config->Source(1)->IsRestricted());
  // Both files set Call, and the source in front wins: 0x10 from the global file hides 0x1.
  // MaxSize stands only in the user's file and is found there.
  EXPECT_EQ(ValueOf(config, "Trace", "Call"), "0x10");
  EXPECT_EQ(ValueOf(config, "Trace", "MaxSize"), "5");
  // The restriction at work: the global file is in front and names /evil, yet its Directory is
  // passed over and the user's /mine is returned. ContactMail from the same section of the same
  // file is accepted.
  EXPECT_EQ(ValueOf(config, "Install", "Directory"), "/mine");
  EXPECT_EQ(ValueOf(config, "Install", "ContactMail"), "admin@example.org");
  ReleaseConfig(config);

  // A writable open never follows the chain.
  config = GetWritableConfig(true);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Source(1), nullptr);
  EXPECT_EQ(ValueOf(config, "Trace", "Call"), "0x1");
  ReleaseConfig(config);

  // Nor does any open for a library that others could replace.
  std::string open = Path("open");
  mkdir(open.c_str(), 0777);
  // mkdir reduces the mode by the umask, so only the chmod makes the folder writable for others,
  // which is the condition this part is about.
  chmod(open.c_str(), 0777);
  Write(open + "/vemox.so", "");
  UseLibrary((open + "/vemox.so").c_str());
  config = GetWritableConfig(false);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Source(1), nullptr);
  EXPECT_EQ(ValueOf(config, "Trace", "Call"), "0x1");
  ReleaseConfig(config);
}

// The main file names first.cfg and that one names second.cfg. Each goes to the front, which gives
// the order second, first, main; Call is therefore 2, from the file furthest along the chain. Only
// the main file, which nobody named, is unrestricted.
TEST_F(ConfigChain, EachNamedConfigurationGoesInFrontOfItsNamer) {
  REQUIRE_SAFE_LIBRARY();
  std::string second = Path("second.cfg");
  std::string first = Path("first.cfg");
  Write(second, "[Trace]\nCall=2\n");
  Write(first, "[Install]\nConfigurationGlobal=" + second + "\n[Trace]\nCall=1\n");
  Write(MainPath(), "[Install]\nConfigurationGlobal=" + first + "\n[Trace]\nCall=0\n");
  CConfig* config = GetConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_STREQ(config->Source(0)->GetPath(), second.c_str());
  EXPECT_STREQ(config->Source(1)->GetPath(), first.c_str());
  EXPECT_STREQ(config->Source(2)->GetPath(), MainPath().c_str());
  EXPECT_TRUE(config->Source(0)->IsRestricted());
  EXPECT_TRUE(config->Source(1)->IsRestricted());
  EXPECT_FALSE(config->Source(2)->IsRestricted());
  EXPECT_EQ(ValueOf(config, "Trace", "Call"), "2");
  ReleaseConfig(config);
}

// A registry key, a missing file and an empty name all leave the main file as the only source, and
// the open still succeeds. No accepted library is required here, because an unfollowed chain gives
// the same result.
TEST_F(ConfigChain, UnavailableGlobalConfigurationsAreLeftOut) {
  for (const char* target : {"HKLM\\SOFTWARE\\Vemox", "/no/such/file.cfg", ""}) {
    Write(MainPath(), std::string("[Install]\nConfigurationGlobal=") + target + "\n[Trace]\nCall=3\n");
    CConfig* config = GetConfig();
    ASSERT_NE(config, nullptr) << target;
    EXPECT_EQ(config->Source(1), nullptr) << target;
    EXPECT_EQ(ValueOf(config, "Trace", "Call"), "3");
    ReleaseConfig(config);
  }
}

TEST_F(ConfigChain, AlternativesChooseByCondition) {
  // A value is split at "||" into alternatives of the form text|conditions, and the first one
  // whose conditions hold is read. A single comma joins conditions that must all hold, a double
  // comma separates groups of which one is enough: in "a|true,false||b|true,,false||c" the a fails
  // and b is read. Without any "||" the text is not split at all, so "100|false" is returned
  // whole. An empty alternative that is reached counts as no value.
  struct Case {
    const char* value;
    const char* read;  // "<none>" when every alternative fails
  } cases[] = {
      {"100||200", "100"},
      {"100|false||200", "200"},
      {"100|false||", "<none>"},
      {"100|false", "100|false"},
      {"a|true,false||b|true,,false||c", "b"},
      {"a|,true||b", "b"},
      {"500|mode:64-bit||100", "500"},
      {"500|mode:32-bit||100", "100"},
      {"x|mode:nonsense||y|*||z", "y"},
      {"||later", "<none>"},
      {"p|mode:debug||q|mode:DEBUG||r", "r"},
  };
  for (const Case& c : cases) {
    CConfig* config = Memory(std::string("[S]\nPoll=") + c.value + "\n");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(ValueOf(config, "S", "Poll"), c.read) << c.value;
    ReleaseConfig(config);
  }
  CConfig* config = Memory("[S]\nPoll=100|false||\nNum=100|false\n");
  // Poll runs out at its empty last alternative, so the default 42 applies. Num has no "||" and
  // stays the text "100|false", whose leading number 100 is used, not the default.
  EXPECT_EQ(config->GetDwordDefault("S", "Poll", 42), 42u);
  EXPECT_EQ(config->GetDwordDefault("S", "Num", 42), 100u);
  EXPECT_EQ(ValueOf(config, "S", "Missing"), "<none>");
  const char* value = nullptr;
  // The default text goes through the same choice as a stored value: "1|false||2" gives 2, and the
  // call reports success although the key is missing.
  EXPECT_TRUE(config->GetString("S", "Missing", &value, "1|false||2"));
  EXPECT_STREQ(value, "2");
  ReleaseConfig(config);
}

TEST_F(ConfigChain, PlatformProfileAnswersTheModeWords) {
  // An empty profile means the defaults, such as version 10.0 and release 22H2. A trailing plus
  // means at least and a minus at most, so "6.1+" holds and "6.1-" does not. Release 2009 equals
  // 20H2, as both have the same number. RemoteSession=0 overrules what SessionKind=rdp implies for
  // mode:terminal-server. The mode words ignore letter case, but the station name after
  // winstation-type does not: RDP matches and rdp fails.
  struct Case {
    const char* profile;
    const char* condition;
    bool holds;
  } cases[] = {
      {"", "mode:client", true},
      {"", "mode:server", false},
      {"Edition=server\n", "mode:server", true},
      {"", "mode:terminal-server", false},
      {"SessionKind=rdp\n", "mode:terminal-server", true},
      {"SessionKind=rdp\n", "mode:Terminal-Server-WTS", true},
      {"SessionKind=rdp\nRemoteSession=0\n", "mode:terminal-server", false},
      {"SessionKind=ica\n", "mode:terminal-server-wfapi", true},
      {"SessionKind=vdp\n", "mode:terminal-server-wfapi", false},
      {"SessionKind=vdp\n", "mode:terminal-server-vdp", true},
      {"SessionKind=vdp\n", "mode:terminal-server-vvc", true},
      {"SessionKind=vdp\nVdpChannels=usb;print\n", "mode:terminal-server-vdp:print", true},
      {"SessionKind=vdp\n", "mode:terminal-server-vdp:print", false},
      {"SessionKind=vdp\n", "mode:terminal-server-vdp:default", true},
      {"", "mode:winstation-type:Con", true},
      {"SessionKind=rdp\n", "mode:winstation-type:RDP", true},
      {"SessionKind=rdp\n", "mode:winstation-type:rdp", false},
      {"WinStation=Services\n", "mode:winstation-type:Serv", true},
      {"", "mode:sandbox", false},
      {"ProtectedMode=1\n", "mode:sandbox", true},
      {"", "mode:user-interface", true},
      {"", "mode:no-such-word", false},
      {"", "10", true},
      {"", "10+", true},
      {"", "6.1-", false},
      {"", "6.1+", true},
      {"", "22H2", true},
      {"", "21H2+", true},
      {"", "23H2", false},
      {"Version=6.1\n", "6.1", true},
      {"Release=2009\n", "20H2", true},
      {"", "64-bit", true},  // without "mode:" a version (release 22H2 is at most 64)
      {"", "true", true},
      {"", "FALSE", false},
      {"", "*", true},
      {"", "", true},
  };
  CConfig* config = Memory("[S]\n");
  ASSERT_NE(config, nullptr);
  for (const Case& c : cases) {
    WriteProfile(c.profile);
    HelperResetProcessCaches();  // the answers are cached for the context's life
    EXPECT_EQ(config->CheckCondition(c.condition), c.holds) << c.profile << " / " << c.condition;
  }
  EXPECT_TRUE(config->CheckConditionList(nullptr));
  // The double comma is an "or" between groups, the single comma on the next line an "and". A
  // leading comma makes the list fail, although an empty condition on its own holds, as the last
  // row of the table shows.
  EXPECT_TRUE(config->CheckConditionList("true,,false"));
  EXPECT_FALSE(config->CheckConditionList("true,false"));
  EXPECT_FALSE(config->CheckConditionList(",true"));
  EXPECT_TRUE(config->CheckExpression("{a}={b}"));  // unknown names are removed: "" = ""

  Write(Path("present.txt"), "x");
  EXPECT_TRUE(config->CheckCondition(("mode:exist:" + Path("present.txt")).c_str()));
  EXPECT_TRUE(config->CheckCondition(("mode:EXIST-64:" + Path("present.txt")).c_str()));
  EXPECT_FALSE(config->CheckCondition(("mode:exist:" + Path("absent.txt")).c_str()));
  // The expected value is asked of the helper because it depends on where the tests run. The line
  // after it only demands that the two words give opposite answers.
  EXPECT_EQ(config->CheckCondition("mode:safe-location"), HelperIsLibrarySafe());
  EXPECT_NE(config->CheckCondition("mode:safe-location"), config->CheckCondition("mode:unsafe-location"));

  ctx_->processRole = kRoleSystemService;
  EXPECT_TRUE(config->CheckCondition("mode:service-system"));
  EXPECT_FALSE(config->CheckCondition("mode:service-user"));
  ctx_->processRole = kRoleUserAgent;
  EXPECT_TRUE(config->CheckCondition("mode:service-user"));
  ReleaseConfig(config);
}

TEST_F(ConfigChain, ExampleValuesOfTheSessionAndEdition) {
  // Shows the order of alternatives in one value. An rdp session satisfies the first, giving 2000.
  // A vdp session with RemoteSession=0 fails mode:terminal-server but meets both conditions of the
  // second, giving 500. The empty profile fails both and reaches the unconditional 100.
  const char text[] =
      "[S]\nPoll=2000|mode:terminal-server||500|mode:64-bit,mode:terminal-server-vdp||100\n"
      "Edition=1|mode:client||0\n";
  CConfig* config = OpenConfigMemory(text, sizeof text - 1);
  WriteProfile("SessionKind=rdp\n");
  EXPECT_EQ(config->GetDwordDefault("S", "Poll", 0), 2000u);
  WriteProfile("SessionKind=vdp\nRemoteSession=0\n");
  EXPECT_EQ(config->GetDwordDefault("S", "Poll", 0), 500u);
  WriteProfile("");
  EXPECT_EQ(config->GetDwordDefault("S", "Poll", 0), 100u);
  // The default 9 is neither of the two possible results, so a value that was not read could not
  // pass for a match.
  EXPECT_EQ(config->GetDwordDefault("S", "Edition", 9), 1u);
  WriteProfile("Edition=server\n");
  EXPECT_EQ(config->GetDwordDefault("S", "Edition", 9), 0u);
  ReleaseConfig(config);
}

TEST_F(ConfigChain, NamedConditionsBuildOnLowerNumbers) {
  WriteProfile("SessionKind=rdp\n");
  // Definitions are evaluated in the order of their numbers and see only the ones before them. In
  // the first row {big} is number 2 and can use {rdp}; in the second it is number 1, {rdp} is
  // still unknown, and {big} fails. An operator with nothing after it does not change the result:
  // "{a}or" is as true as {a}.
  struct Case {
    const char* conditions;
    const char* expression;
    bool holds;
  } cases[] = {
      {"1={rdp} mode:terminal-server\n2={big} {rdp}\n", "{big}", true},
      {"1={big} {rdp}\n2={rdp} mode:terminal-server\n", "{big}", false},
      {"1={a} true\n2={b} false\n", "{a}and!{b}", true},
      {"1={a} true\n2={b} true\n", "{a}and!{b}", false},
      {"1={a} true\n2={b} true\n", "{a} and ! {b}", false},
      {"1={a} false\n2={c} true\n", "{a}and{b}or{c}", true},
      {"1={a} true\n2={b} false\n", "{a}and{b}or{c}", false},
      {"1={a} true\n2={a} false\n", "{a}", true},  // the first definition counts
      {"1={a} true\n", "!{a}", false},
      {"1={a} true\n", "{a}or", true},
      {"1={a} false\n", "{a}or", false},
      {"1=no braces\n", "{no}", false},
      {"", "{a}", false},
  };
  for (const Case& c : cases) {
    // Remembered sets follow the paths of an object; a fresh file name
    // keeps the cases apart.
    static int n = 0;
    std::string path = Path("named" + std::to_string(n++) + ".cfg");
    // The same expression is tested twice, directly through CheckCondition and as the condition of
    // a stored value. The value falls back to "no" when the expression fails.
    Write(path, std::string("[Condition]\n") + c.conditions + "[S]\nv=yes|" + c.expression + "||no\n");
    CConfig* config = OpenConfigFile(path.c_str(), false, true, false);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->CheckCondition(c.expression), c.holds) << c.conditions << c.expression;
    EXPECT_EQ(ValueOf(config, "S", "v"), c.holds ? "yes" : "no") << c.conditions << c.expression;
    ReleaseConfig(config);
  }
}

TEST_F(ConfigChain, NamedConditionsAreSharedByIdentityUntilReset) {
  Write(MainPath(), "[Condition]\n1={x} true\n");
  CConfig* config = GetConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->IsNamedConditionActive("{x}"));
  // The identity is a separate allocation that the caller frees. It outlives the configuration,
  // which is why it can still be compared after the release below.
  char* identity = config->GetIdentity();
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(std::strlen(identity), 16u);
  EXPECT_EQ(std::strspn(identity, "0123456789ABCDEF"), 16u);
  ReleaseConfig(config);

  // New content under the same path: the identity comes from the paths and stays the same, so the
  // remembered set with {x} is still used and {y} is not seen until ResetConditions drops it.
  Write(MainPath(), "[Condition]\n1={y} true\n");
  config = GetConfig();
  char* same = config->GetIdentity();
  EXPECT_STREQ(same, identity);
  EXPECT_TRUE(config->IsNamedConditionActive("{x}"));  // remembered for these paths
  EXPECT_FALSE(config->IsNamedConditionActive("{y}"));
  config->ResetConditions();
  EXPECT_FALSE(config->IsNamedConditionActive("{x}"));
  EXPECT_TRUE(config->IsNamedConditionActive("{y}"));
  ReleaseConfig(config);
  std::free(identity);
  std::free(same);

  CConfig* memory = Memory("[Condition]\n1={m} true\n");
  // A configuration from memory has no path and so no identity, but its own named conditions still
  // work.
  EXPECT_EQ(memory->GetIdentity(), nullptr);
  EXPECT_TRUE(memory->IsNamedConditionActive("{m}"));
  ReleaseConfig(memory);
}

TEST_F(ConfigChain, EvaluateConfigConditionUsesTheMainConfiguration) {
  Write(MainPath(), "[Condition]\n1={here} true\n");
  // A null condition does not hold here, whereas CheckConditionList accepts a null list.
  EXPECT_FALSE(EvaluateConfigCondition(nullptr));
  EXPECT_FALSE(EvaluateConfigCondition("mode:debug"));
  EXPECT_TRUE(EvaluateConfigCondition("{here}"));
  EXPECT_TRUE(EvaluateConfigCondition("mode:client"));
}

TEST_F(ConfigChain, PlatformVersionTexts) {
  // The number before the dot or the H goes into the upper 16 bits and the rest into the lower:
  // 6.1 is 0x60001. For releases H1 counts as 4 and H2 as 9, so 20H1 is 20 and 4. The comparison
  // is 0 for equal, 1 for a trailing minus and 2 for a plus.
  struct Case {
    const char* text;
    u32 value;
    u32 comparison;
  } cases[] = {
      {"6.1", 0x60001, 0},
      {"10+", 0xA0000, 2},
      {"21H2", 21u << 16 | 9, 0},
      {"2009", 20u << 16 | 9, 0},
      {"20H1-", 20u << 16 | 4, 1},
      {"x", 0, 0},
      {"", 0, 0},
      {"6.", 0x60000, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so a 0 proves that the function wrote it, even for text
    // without a number.
    u32 comparison = 9;
    EXPECT_EQ(PlatformParseVersion(c.text, &comparison), c.value) << c.text;
    EXPECT_EQ(comparison, c.comparison) << c.text;
  }
  PlatformProfile profile;
  ASSERT_TRUE(PlatformReadProfile(&profile));  // no file: the defaults
  EXPECT_EQ(profile.version, 0xA0000u);
  EXPECT_EQ(profile.release, "22H2");
  EXPECT_TRUE(profile.clientEdition);
  EXPECT_EQ(profile.sessionKind, "console");
  EXPECT_FALSE(profile.remoteSession);
  EXPECT_EQ(profile.winStation, "Console");
  WriteProfile("garbage without a section");
  ASSERT_TRUE(PlatformReadProfile(&profile));
  EXPECT_EQ(profile.sessionKind, "console");
  // Values that can't be understood leave the defaults in place, and reading the profile still
  // succeeds.
  WriteProfile("SessionKind=nonsense\nVersion=bad\n");
  ASSERT_TRUE(PlatformReadProfile(&profile));
  EXPECT_EQ(profile.sessionKind, "console");
  EXPECT_EQ(profile.version, 0xA0000u);
}

}  // namespace

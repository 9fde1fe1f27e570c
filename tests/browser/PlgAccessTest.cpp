// The access control of the plug-in object: the default rule tables, the
// value checks, the site patterns, the caller's level from the host
// program, the site and the user's answer, configured rules and the
// blocking fail mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "browser/PlgAccess.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"

namespace {

// An access base whose host program the test names.
class TestAccess : public CPlgAccess {
 public:
  // The default program path matches no AllowApp rule unless a test writes one, so an object made
  // without arguments and without a site stands at "use".
  explicit TestAccess(std::string program = "/usr/bin/some-browser") : program_(std::move(program)) {}
  std::string HostProgramPath() override { return program_; }
  // Collects the settings as "name=value;" in call order instead of applying them, so a comparison
  // with the whole string also catches a setting that should not have come through.
  void ApplySiteSetting(const char* name, const char* value) override { applied += std::string(name) + "=" + value + ";"; }
  std::string applied;

 private:
  std::string program_;
};

// Each test starts with the rules of WriteMain, no collected trace lines and a dialog answer it
// can script. A test that needs other rules calls WriteMain again and only then creates its
// TestAccess, an order to keep in new tests.
class PlgAccessTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A skip or a fatal failure in the base ends only the base's own function, so it has to be
    // checked here before anything is written to the test root.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    // The variable holds the path of the file that Answer writes, not the answer itself, so a test
    // can change the reply between two objects without touching the environment again.
    answer_ = std::make_unique<ScopedVariable>("VEMOX_TEST_HOST_ANSWER", Path("answer").c_str());
    display_ = std::make_unique<ScopedVariable>("DISPLAY", ":vemox-test");
    WriteMain("");
    // Cleared before the collector is installed, so lines left by an earlier test cannot add to
    // the counts of this one.
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  // gtest calls this even after SetUp returned early, so no step may rely on a finished set-up.
  // The floors are set through a free function and not on an object, so the default is put back
  // here to keep them from reaching the next test.
  void TearDown() override {
    TraceSetCallback(nullptr);
    PlgSetSiteFloors(PlgSiteFloors{});
    ConfigTestRoot::TearDown();
  }
  void WriteMain(const std::string& more) {
    Write(MainPath(), "[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR "/src/agent/dialogs/pages/\n"
                      "Application=" VEMOX_TEST_DIALOG_HOST "\nModeRedirectSystem=0\nTimeout=20\n"
                      "InfoNotify=index.html;0x1400120;0x400020;-type notify\n"
                      "[Plugin]\n" +
                          more +
                          "\n[Plugin AllowURL]\n1=https://*.low.example,low\n2=https://ask.example,ask-once\n"
                          "3=https://multi.example,ask-multi\n4=https://www.long.low.example,use;Dialog=true,Other=7\n"
                          "5=http://port.example:8080,use\n6=file:///srv/pages,low\n");
  }
  void Answer(const std::string& text) { Write(Path("answer"), text); }

  // Held by pointer because they can only be made in SetUp, once the root exists. They are
  // destroyed with the fixture object and so stay in force until after TearDown.
  std::unique_ptr<ScopedVariable> answer_;
  std::unique_ptr<ScopedVariable> display_;
};

TEST_F(PlgAccessTest, DefaultTablesHoldEveryNameWithTheNarrowerRuleFirst) {
  TestAccess access;
  // Exact counts in the order of the kinds 0 to 3, so adding or removing a default rule means
  // changing the number here.
  const size_t sizes[] = {62, 114, 18, 49};  // the writes hold "CSP"
  for (u32 kind = 0; kind < 4; ++kind) {
    const auto* table = access.Table(kind);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size(), sizes[kind]) << kind;
  }
  // The first match decides: a narrower pattern stands before the wider.
  const auto first = [&](u32 kind, const char* name) -> const ParameterRule* {
    for (const ParameterRule& rule : *access.Table(kind)) {
      const size_t star = rule.name.find('*');
      // A rule without a star must equal the name; otherwise only the text before the star is
      // compared and anything behind it is ignored. A rule "Config:*" has its star at 7, so it
      // would match "Config:Other" by its first seven characters.
      if (star == std::string::npos ? rule.name == name : std::string(name).compare(0, star, rule.name, 0, star) == 0)
        return &rule;
    }
    return nullptr;
  };
  EXPECT_EQ(first(kPlgGetProperty, "Config:Language:Current")->level, kPlgLow);
  EXPECT_EQ(first(kPlgGetProperty, "Config:Other")->level, kPlgFull);
  EXPECT_EQ(first(kPlgSetProperty, "Config:Language:Current")->level, kPlgLow);
  EXPECT_EQ(first(kPlgSetProperty, "ConfigLocal:Temp:x")->level, kPlgLow);
  // The order affects the value check as well as the level: the name under Reset gets an upper
  // limit of 65536, the plain one 256.
  EXPECT_EQ(first(kPlgSetProperty, "ConfigLocal:Reset:x")->maximum, 65536u);
  EXPECT_EQ(first(kPlgSetProperty, "ConfigLocal:x")->maximum, 256u);
  // The kinds end at 3, and the first number beyond gives null instead of a table.
  EXPECT_EQ(access.Table(4), nullptr);
}

TEST_F(PlgAccessTest, ValuesAreCheckedByTheirType) {
  const struct {
    // The limits change meaning with the type: a range for numbers, bytes for hex, characters for
    // strings. With a maximum of 2, "0xABCD" passes as two bytes and "ABCDEF" fails as three,
    // while "0x100" passes a number limit of 256 because it is read as 256.
    u32 type, minimum, maximum;
    const char* value;
    bool passes;
  } cases[] = {
      {kPlgIgnore, 0, 0, "\x01 anything", true},
      {kPlgBool, 0, 0, "TRUE", true},       {kPlgBool, 0, 0, "no", true},     {kPlgBool, 0, 0, "on", false},
      {kPlgBool, 0, 0, nullptr, false},
      {kPlgNumber, 0, 0, "123456789012345", true},  // 15 characters, no range
      {kPlgNumber, 0, 0, "1234567890123456", false},
      {kPlgNumber, 0, 0, "abc", true},  // no range: only the length counts
      {kPlgNumber, 0, 256, "0x100", true},  {kPlgNumber, 0, 256, "257", false},
      {kPlgNumber, 1, 256, "-1", false},    {kPlgNumber, 0, 256, "x", false},
      {kPlgHex, 0, 2, "0xABCD", true},      {kPlgHex, 0, 2, "ABCDEF", false}, {kPlgHex, 1, 2, "0x", false},
      {kPlgHex, 0, 2, "AG", false},
      {kPlgBase64, 0, 0, "QUJD", true},     {kPlgBase64, 0, 0, "QU!D", false}, {kPlgBase64, 0, 2, "0xAB", true},
      {kPlgBase64, 8, 16, "QUJD", false},
      {kPlgOid, 0, 0, "1.2.840;2.5", true}, {kPlgOid, 0, 0, "", true},      {kPlgOid, 0, 0, "1.2a", false},
      {kPlgString, 0, 4, "abcd", true},     {kPlgString, 0, 4, "abcde", false}, {kPlgString, 0, 0, "a\nb", false},
      {kPlgUrl, 0, 0, "https://x/y", true}, {kPlgUrl, 0, 0, "https://x/ y", false},
      {99, 0, 0, "x", false},
  };
  for (const auto& c : cases) {
    // The null value is replaced for the message, since a null character pointer must not be put
    // into a stream.
    EXPECT_EQ(CPlgAccess::CheckValue(c.type, c.minimum, c.maximum, c.value), c.passes)
        << c.type << " " << (c.value ? c.value : "(null)");
  }
}

// Case does not count in scheme and host, and a port counts only when the pattern names one. The
// star has to end at a dot, so evil-example.com fails although it ends in "example.com". File
// patterns match the start of the path, with backslashes and the drive letter's case evened out.
TEST_F(PlgAccessTest, SitesMatchPatternsBySchemeHostAndPort) {
  const struct {
    const char* site;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"https://www.example.com:8443", "https://*.example.com", true},
      {"https://example.com", "https://*.example.com", true},  // the bare domain too
      {"https://evil-example.com", "https://*.example.com", false},
      {"http://www.example.com", "https://*.example.com", false},
      {"https://www.example.com:8443", "https://www.example.com:8443", true},
      {"https://www.example.com:8444", "https://www.example.com:8443", false},
      {"HTTPS://WWW.Example.COM", "https://www.example.com", true},
      {"file:///srv/pages/a.html", "file:///srv/pages", true},
      {"file:///srv/other/a.html", "file:///srv/pages", false},
      {"file:///C:\\srv\\pages\\a.html", "file:///c:/srv/pages", true},
      {"no scheme", "https://*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CPlgAccess::MatchSite(c.site, c.pattern), c.matches) << c.site << " " << c.pattern;
}

TEST_F(PlgAccessTest, TheCallerLevelComesFromProgramAndSite) {
  const struct {
    // Rule lines for [Plugin AllowApp], whose heading the loop puts in front; an empty text leaves
    // that section without rules.
    const char* apps;
    // Null leaves the object without a site, so the program alone decides. In the rows with a site
    // the result is the level of the site's rule, or "block" where none matches, even for a
    // program listed as "full".
    const char* site;
    const char* level;
  } cases[] = {
      // An unknown host program without a site: "full" held at "use".
      {"", nullptr, "use"},
      {"1=/usr/bin/some-browser,full\n", nullptr, "full"},
      {"1=/usr/bin/,low\n2=/usr/bin/some-browser,full\n", nullptr, "full"},  // the longer pattern wins
      {"1=*,block\n", nullptr, "block"},
      {"1=/usr/bin/some-browser,full\n", "https://www.low.example/page", "low"},
      {"1=/usr/bin/some-browser,full\n", "https://unlisted.example", "block"},
      {"", "https://unlisted.example", "block"},
      {"", "https://www.low.example", "low"},
      // The longer URL pattern wins over the shorter "*.low.example".
      {"", "https://www.long.low.example", "use"},
      {"", "http://port.example:8080/x", "use"},
      {"", "http://port.example:8081/x", "block"},
      {"", "file:///srv/pages/index.html", "low"},
  };
  for (const auto& c : cases) {
    // The rules are written before the object is made, and each row needs a new object because a
    // site can be set only once.
    WriteMain(std::string("[Plugin AllowApp]\n") + c.apps);
    TestAccess access;
    if (c.site) access.SetServer(c.site);
    EXPECT_STREQ(PlgLevelName(access.GetAccessLevel(false)), c.level) << c.apps << " " << (c.site ? c.site : "-");
  }
  // Only a lower bound, because more than one row runs without a rule for its program.
  EXPECT_GE(TraceLines::Count("Plugin - WARNING: Unknown application (access limited use)"), 1u);
}

TEST_F(PlgAccessTest, ASiteIsKeptOnceAsSchemeHostAndPortAndBringsItsSettings) {
  TestAccess access;
  // Path and query are dropped, and the fourth URL rule, the longest that fits, supplies the
  // settings that reach ApplySiteSetting.
  access.SetServer("https://www.long.low.example/some/page?q=1");
  EXPECT_STREQ(access.GetSite(), "https://www.long.low.example");
  EXPECT_EQ(access.applied, "Dialog=true;");  // "Other=7" is no true/false setting
  access.SetServer("https://www.low.example");
  EXPECT_STREQ(access.GetSite(), "https://www.long.low.example");
  EXPECT_EQ(TraceLines::Count("PlgAccess - Server value already set (https://www.long.low.example)"), 1u);
}

TEST_F(PlgAccessTest, LevelsDecideWhatACallerMayDo) {
  TestAccess low;
  low.SetServer("https://www.low.example");
  EXPECT_TRUE(low.MaySetProperty("Data", "to be signed"));
  EXPECT_TRUE(low.MayInvoke("Sign"));
  EXPECT_FALSE(low.MayInvoke("Login"));
  EXPECT_FALSE(low.MayGetProperty("Certificate"));
  EXPECT_TRUE(low.MayGetProperty("Config:Language:Current"));
  EXPECT_FALSE(low.MayGetProperty("Config:Other:Key"));
  EXPECT_FALSE(low.MayEnumProperty("Slot", "0"));

  TestAccess blocked;
  blocked.SetServer("https://unlisted.example");
  // These names stay readable even at "block", and the site may still be written, whereas "Abort"
  // and "InvokeResult" need a higher level.
  for (const char* name : {"Version", "ProductInfo", "AccessLevel", "Scaling", "UserAgentId"})
    EXPECT_TRUE(blocked.MayGetProperty(name)) << name;
  EXPECT_TRUE(blocked.MaySetProperty("Server", "https://x"));
  EXPECT_FALSE(blocked.MayGetProperty("InvokeResult"));
  EXPECT_FALSE(blocked.MayInvoke("Abort"));
  EXPECT_FALSE(blocked.MaySetProperty("Data", "x"));

  TestAccess use;
  EXPECT_TRUE(use.MayInvoke("Login"));
  // The index of an enumeration is checked like a value: 100 is the last one admitted, 101 is out
  // of range and "one" is no number.
  EXPECT_TRUE(use.MayEnumProperty("Slot", "100"));
  EXPECT_FALSE(use.MayEnumProperty("Slot", "101"));
  EXPECT_FALSE(use.MayEnumProperty("Slot", "one"));
  EXPECT_FALSE(use.MayInvoke("View"));  // "full"
  EXPECT_FALSE(use.MaySetProperty("MaxResponse", "1234567890123456"));
  EXPECT_TRUE(use.MaySetProperty("MaxResponse", "123456789012345"));
  // The name itself is checked too: 257 characters, a control character, an empty text and null
  // are all refused. "Version" passes in between, so these refusals do not block the object.
  EXPECT_FALSE(use.MayGetProperty(std::string(257, 'N').c_str()));
  EXPECT_TRUE(use.MayGetProperty("Version"));
  EXPECT_FALSE(use.MayGetProperty("Ver\x01sion"));
  EXPECT_FALSE(use.MayGetProperty(""));
  EXPECT_FALSE(use.MayInvoke(nullptr));
  EXPECT_GE(TraceLines::Count("Plugin - Parameter name BLOCKED (bad size)"), 3u);
  EXPECT_GE(TraceLines::Count("Plugin - Parameter name 'MaxResponse' BLOCKED (bad value)"), 1u);
  EXPECT_GE(TraceLines::Count("Plugin - Access BLOCKED"), 1u);
}

TEST_F(PlgAccessTest, ConfiguredRulesChangeAndExtendTheTables) {
  // Semicolons separate the rules and commas their fields: name, level and, for a writable name,
  // type, minimum and maximum. "Short" thus takes at most three characters, and the empty entry in
  // ";;" is passed over.
  WriteMain("AccessInvoke=Sign,use;NewMethod,low;;Login,nonsense\n"
            "AccessSetProperty=Short,low,string,0,3\nAccessFailMode=0\n");
  TestAccess low;
  low.SetServer("https://www.low.example");
  EXPECT_TRUE(low.MaySetProperty("Short", "abc"));
  EXPECT_FALSE(low.MaySetProperty("Short", "abcd"));  // a bad value blocks at fail mode 0
  // The same call passed before; at fail mode 0 the one refusal in between has blocked the whole
  // object and not just that value.
  EXPECT_FALSE(low.MaySetProperty("Short", "abc"));
  EXPECT_TRUE(low.MayGetProperty("Version"));  // "always" still passes

  WriteMain("AccessInvoke=Sign,use;NewMethod,low;Login,nonsense\n");
  TestAccess other;
  other.SetServer("https://www.low.example");
  // The default rule lets a "low" site call Sign, so this refusal shows that the configured rule
  // has replaced it.
  EXPECT_FALSE(other.MayInvoke("Sign"));
  EXPECT_TRUE(other.MayInvoke("NewMethod"));
  EXPECT_TRUE(other.MayInvoke("Reset"));  // fail mode 1: a refusal blocks nothing else
  // Without a site this object stands at "use", where the default rule would admit Login, so the
  // refusal can only come from the unreadable level.
  TestAccess plain;
  EXPECT_FALSE(plain.MayInvoke("Login"));  // a bad level blocks the name
  EXPECT_GE(TraceLines::Count("Plugin - Parameter name 'Login' BLOCKED"), 1u);
}

TEST_F(PlgAccessTest, AskOnceStoresAYesForTheSiteAndANoBlocksOnlyThisObject) {
  Answer("CANCEL");
  {
    TestAccess asked;
    asked.SetServer("https://ask.example/page");
    // Asking for the level puts no question: it comes back as the open "ask-once" until a call
    // needs more than "low".
    EXPECT_STREQ(PlgLevelName(asked.GetAccessLevel(false)), "ask-once");
    EXPECT_TRUE(asked.MayInvoke("Sign"));  // "low" asks nobody
    EXPECT_FALSE(asked.MayInvoke("Login"));
    EXPECT_STREQ(PlgLevelName(asked.GetAccessLevel(false)), "block");
  }
  u32 stored = 0;
  // A no must leave no entry. The key is the site as scheme and host, without "/page", so it does
  // not depend on which page asked.
  EXPECT_FALSE(GetConfigNumber("Allowed", "https://ask.example", &stored, true));
  Answer("OK");
  {
    TestAccess asked;
    asked.SetServer("https://ask.example");
    EXPECT_TRUE(asked.MayInvoke("Login"));
    EXPECT_STREQ(PlgLevelName(asked.GetAccessLevel(false)), "use");
  }
  EXPECT_TRUE(GetConfigNumber("Allowed", "https://ask.example", &stored, true));
  EXPECT_EQ(stored, 2u);
  // The stored yes serves the next object without a question.
  Answer("CANCEL");
  // The scripted answer is now CANCEL, so Login can pass only if nobody is asked.
  TestAccess again;
  again.SetServer("https://ask.example");
  EXPECT_TRUE(again.MayInvoke("Login"));
  // "ask-multi" stores nothing: the next object asks again.
  Answer("OK");
  {
    TestAccess multi;
    multi.SetServer("https://multi.example");
    EXPECT_TRUE(multi.MayInvoke("Login"));
  }
  Answer("CANCEL");
  // With CANCEL scripted again, the refusal proves that the earlier yes was not carried over to
  // this object.
  TestAccess multi;
  multi.SetServer("https://multi.example");
  EXPECT_FALSE(multi.MayInvoke("Login"));
  EXPECT_FALSE(GetConfigNumber("Allowed", "https://multi.example", &stored, true));
}

TEST_F(PlgAccessTest, TheCallLogIsAScriptWithSecretsMasked) {
  TestAccess access;
  access.SetCallLogPath(Path("calls.log").c_str());
  // After the kind come the name, the index, the written value and the answer, with null for a
  // part the call does not have. An answer gets its own "# " line, and an empty one still writes
  // that line, as the Slot call shows.
  access.LogCall(kPlgSetProperty, "Password", nullptr, "1234", nullptr);
  // The line break must become a space, or the rest of the value would stand in the log as a call
  // of its own.
  access.LogCall(kPlgSetProperty, "Label", nullptr, "my\nlabel", nullptr);
  access.LogCall(kPlgGetProperty, "PrivateData|pin", nullptr, nullptr, "4711");
  access.LogCall(kPlgEnumProperty, "Slot", "0", nullptr, "");
  access.LogCall(kPlgInvoke, "Sign", nullptr, nullptr, "84");
  EXPECT_EQ(Read(Path("calls.log")),
            "SetProperty Password ********\nSetProperty Label my label\nGetProperty PrivateData|pin\n# ********\n"
            "EnumProperty Slot 0\n# \nInvoke Sign\n# 84\n");
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "core/ExpandTestSupport.h"
#include "core/Match.h"
#include "core/TextList.h"

namespace {

using namespace expand_test;

// Entries {t} and {f} always and never hold; {loop} names itself.
constexpr const char* kMatchSection =
    "[Match]\n"
    "1={t} 1=1\n"
    "2={f} 1=2\n"
    "3={product} {product-name}=Vem*\n"
    "4={loop} {loop}\n"
    "5={f2} 1=2\n"
    "6={f2} 2=2\n"
    "7={pair} {t}and{product}\n";

class Match : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), kMatchSection);
    FreeMatchList();
  }
  void TearDown() override {
    FreeMatchList();
    ExpandClearServices();
    ConfigTestRoot::TearDown();
  }
  static bool Condition(const char* text) { return EvaluateCondition(nullptr, nullptr, text); }
};

TEST_F(Match, ComparisonsFollowTheirOperator) {
  struct Case {
    const char* text;
    bool holds;
  } cases[] = {
      {"a=a", true},
      {"A=a", false},  // letter case significant
      {"{product-name}=Vem*", true},
      {"*mox={product-name}", true},  // a pattern on the left side
      {"{product-name} = Vemox", true},
      {"{product-name}!=Vemox", false},
      {"{product-name} != Other", true},
      {"{session}=", true},  // unknown placeholders are removed
      {"0x105&0x100", true},
      {"0x005&0x100", false},
      {"0x005!&0x100", true},
      {"2<3", true},
      {"3<3", false},
      {"3<2", false},
      {"10>9", true},
      {"1.10>1.9", true},  // dotted versions, not numbers
      {"1.10<1.9", false},
      {"{version-string}>1.3", true},
      {"{version-string}<1.3", false},
      {"3<", false},
      {"<3", false},
      {">3", false},
      {"3>", false},
      {"=a", false},
      {"no operator", false},
      {"%7Bproduct-name%7D=Vemox", true},  // percent-decoded before expanding
      {"a%2Bb=a+b", true},
      {"{nothing}=", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvaluateComparison(nullptr, nullptr, c.text), c.holds) << c.text;
  }
  std::string longSide(2559, 'a');
  EXPECT_TRUE(EvaluateComparison(nullptr, nullptr, (longSide + "=" + longSide).c_str()));
  std::string tooLong(2560, 'a');
  EXPECT_FALSE(EvaluateComparison(nullptr, nullptr, (tooLong + "=" + tooLong).c_str()));
  EXPECT_FALSE(EvaluateComparison(nullptr, nullptr, nullptr));
}

TEST_F(Match, AndOrTruthTables) {
  struct Case {
    const char* text;
    bool holds;
  } cases[] = {
      {"{t}", true},
      {"{f}", false},
      {"!{f}", true},
      {"!{t}", false},
      {"{t}and{t}", true},
      {"{t}and{f}", false},
      {"{f}and{t}", false},
      {"{f}and{f}", false},
      {"{t}or{t}", true},
      {"{t}or{f}", true},
      {"{f}or{t}", true},
      {"{f}or{f}", false},
      {"{t}and!{f}", true},
      {"{t}and!{t}", false},
      {"{f}or!{f}", true},
      {"{f}or!{t}", false},
      {"{t} and {f} or {t}", true},  // and binds closer than or
      {"{f}and{t}or{f}", false},
      {"{t} and ! {f}", true},
      {"{t}AND{t}", false},  // the joining words are case-sensitive
      {"{f2}", true},        // entries of one name are tried in order
      {"{pair}", true},
      {"{missing}", false},
      {"{loop}", false},  // a name that refers to itself ends as false
      {"{product-name}=Vemox", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Condition(c.text), c.holds) << c.text;
}

TEST_F(Match, IncludeAndExcludeLists) {
  struct Case {
    const char* text;
    bool holds;
  } cases[] = {
      {"", true},
      {"*", true},
      {"{t};{f}", true},
      {"{t};{t}", false},
      {"*;{f}", true},
      {"{f};{f}", false},
      {"!{f}", true},
      {"!{t};{f}", false},
      {"{f}\n{t}", true},
      {"{t}\t{f}", false},
      {"{t}\t!{f}", true},
      {" {t} \t {t} ", true},
      {"!{f}\t{t}\n{f};{f}", true},
      {"t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EvaluateConditionList(nullptr, nullptr, c.text), c.holds) << c.text;
  EXPECT_TRUE(EvaluateConditionList(nullptr, nullptr, nullptr));
}

TEST_F(Match, ListIsLoadedOnceAndReloadedAfterFree) {
  char** list = GetMatchList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0], "-");
  EXPECT_STREQ(list[1], "{t} 1=1");
  EXPECT_EQ(TextListCount(list), 8u);
  Write(MainPath(), "[Match]\n1={t} 1=2\n");
  EXPECT_TRUE(Condition("{t}"));  // still the list loaded before
  FreeMatchList();
  EXPECT_FALSE(Condition("{t}"));
  EXPECT_EQ(TextListCount(GetMatchList()), 2u);
}

TEST_F(Match, ConditionsSeeTheTokenAndCertificate) {
  RegisterFakeServices();
  FakeToken token;
  token.model = "PIV 2";
  token.flags = 0x100;
  FakeCertificate certificate;
  FakeNode node{0, "", &certificate};
  EXPECT_TRUE(EvaluateCondition(AsToken(&token), nullptr, "{token-model}=PIV*"));
  EXPECT_TRUE(EvaluateCondition(AsToken(&token), nullptr, "{token-flags}&0x100"));
  EXPECT_FALSE(EvaluateCondition(nullptr, nullptr, "{token-model}=PIV*"));
  EXPECT_TRUE(EvaluateCondition(nullptr, AsNode(&node), "{subject:2.5.4.3}=Alice"));
  EXPECT_TRUE(EvaluateCondition(nullptr, AsNode(&node), "{expire:days}<6"));
}

TEST_F(Match, ConfigurationMatchConditions) {
  Write(MainPath(), std::string(kMatchSection) +
                        "[Test]\n"
                        "A=yes|match:{product-name}=Vemox||no\n"
                        "B=yes|match:{product-name}=Other||no\n"
                        "C=yes|match:{t}and{product}||no\n"
                        "D=yes|match:{t}and{f}||no\n"
                        "E=yes|match:{f}or!{f}||no\n");
  CConfig* config = GetConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ValueOf(config, "Test", "A"), "yes");
  EXPECT_EQ(ValueOf(config, "Test", "B"), "no");
  EXPECT_EQ(ValueOf(config, "Test", "C"), "yes");
  EXPECT_EQ(ValueOf(config, "Test", "D"), "no");
  EXPECT_EQ(ValueOf(config, "Test", "E"), "yes");
  EXPECT_FALSE(config->CheckExpression("x"));
  EXPECT_FALSE(config->CheckExpression("{}"));
  ReleaseConfig(config);
}

TEST_F(Match, ThreadsLoadAndFreeTheListTogether) {
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        if (i == 0 && round % 5 == 0) FreeMatchList();
        if (!Condition("{t}and!{f}")) wrong = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(wrong);
}

TEST_F(Match, WithoutMatchSectionEveryReferenceFails) {
  Write(MainPath(), "[Other]\nx=1\n");
  FreeMatchList();
  EXPECT_FALSE(Condition("{t}"));
  EXPECT_TRUE(Condition("!{t}"));
  EXPECT_EQ(TextListCount(GetMatchList()), 1u);
}

}  // namespace

// Variable names with the product prefix, numbered variables read through
// the registered wrapper, the challenge/response facts of a slot and the
// system text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/ConfigTestRoot.h"
#include "core/ContextVariables.h"
#include "core/HelperText.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Variables.h"

namespace {

// A wrapper that answers variables from a table and remembers the names
// it was asked for.
struct FakeVariables {
  static std::map<std::string, std::string>& Values() {
    static std::map<std::string, std::string> values;
    return values;
  }
  static std::string& LastName() {
    static std::string name;
    return name;
  }
  static CK_RV Get(const char* name, char* buffer, u32 size) {
    LastName() = name;
    auto found = Values().find(name);
    if (found == Values().end()) return CKR_FUNCTION_FAILED;
    if (found->second.size() >= size) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
    return CKR_OK;
  }
};

class Pkcs11VariableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeVariables::Values().clear();
    FakeVariables::LastName().clear();
    list_.C_GetVariable = FakeVariables::Get;
    calls_.functions = &list_;
    HelperPkcs11RegisterWrapper(&calls_);
  }
  void TearDown() override { HelperPkcs11RegisterWrapper(nullptr); }

  CK_FUNCTION_LIST list_{};
  Pkcs11WrapperCalls calls_{};
};

TEST(Pkcs11VariableNames, MadeCheckedAndRecognised) {
  struct Case {
    const char* part;
    const char* name;
    u32 number;
    u32 size;
    bool made;
    const char* text;
  } cases[] = {
      {nullptr, "createtoken", 0, 64, true, "vemox-createtoken"},
      {"", "chv-rsp-", 12, 64, true, "vemox-chv-rsp-12"},
      {"tpm", "policy", 0, 64, true, "vemox-tpm-policy"},
      {"card", "pin", 3, 64, true, "vemox-card-pin3"},
      {nullptr, "puk", 0, 10, true, "vemox-puk"},  // exactly fits with its terminator
      {nullptr, "puk", 0, 9, false, ""},
      {nullptr, "", 1, 64, false, ""},
      {nullptr, nullptr, 1, 64, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + std::to_string(c.size));
    char buffer[64] = "x";
    EXPECT_EQ(HelperPkcs11MakeVariableName(c.part, c.name, c.number, buffer, c.size), c.made);
    EXPECT_STREQ(buffer, c.text);
  }
  EXPECT_FALSE(HelperPkcs11MakeVariableName(nullptr, "x", 0, nullptr, 8));

  EXPECT_TRUE(HelperPkcs11IsVariableName("vemox-tpm-policy", "tpm", "policy"));
  EXPECT_FALSE(HelperPkcs11IsVariableName("vemox-tpm-policy2", "tpm", "policy"));
  EXPECT_FALSE(HelperPkcs11IsVariableName("vemox-tpm-polic", "tpm", "policy"));
  EXPECT_FALSE(HelperPkcs11IsVariableName("VEMOX-tpm-policy", "tpm", "policy"));
  EXPECT_FALSE(HelperPkcs11IsVariableName(nullptr, "tpm", "policy"));

  u32 length = 99;
  EXPECT_TRUE(HelperPkcs11HasVariablePrefix("card", "vemox-card-pin", &length));
  EXPECT_EQ(length, 11u);
  EXPECT_TRUE(HelperPkcs11HasVariablePrefix("card", "vemox-card-", nullptr));
  EXPECT_FALSE(HelperPkcs11HasVariablePrefix("card", "vemox-cardpin", &length));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(HelperPkcs11HasVariablePrefix("card", "vemox-car", &length));
  EXPECT_FALSE(HelperPkcs11HasVariablePrefix("card", nullptr, &length));
  EXPECT_FALSE(HelperPkcs11HasVariablePrefix("", "vemox--x", &length));
}

TEST_F(Pkcs11VariableTest, NumberedVariablesGoThroughTheWrapper) {
  FakeVariables::Values()["vemox-number7"] = "seven";
  FakeVariables::Values()["vemox-number"] = "plain";
  char buffer[16];
  EXPECT_EQ(HelperPkcs11GetVariableNumbered("number", 7, buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "seven");
  EXPECT_EQ(HelperPkcs11GetVariableNumbered("number", 0, buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "plain");
  EXPECT_EQ(HelperPkcs11GetVariableNumbered("number", 7, buffer, 5), CKR_BUFFER_TOO_SMALL);
  const std::string longName(200, 'n');
  EXPECT_EQ(HelperPkcs11GetVariableNumbered(longName.c_str(), 1, buffer, sizeof buffer), CKR_FUNCTION_FAILED);
  EXPECT_STREQ(buffer, "");
  HelperPkcs11RegisterWrapper(nullptr);
  EXPECT_EQ(HelperPkcs11GetVariableNumbered("number", 7, buffer, sizeof buffer), 0x190u);
}

TEST_F(Pkcs11VariableTest, ChallengeResponseFactsInRange) {
  struct Case {
    const char* value;  // null: no variable
    u32 length;
    u32 timeout;
    bool answer;
  } cases[] = {
      {"16,30", 16, 30, true},  {"4,10", 4, 10, true},  {"32,3600", 32, 3600, true},
      {"40,5000", 0, 0, false}, {"3,9", 0, 0, false},   {"16,5000", 16, 0, false},
      {"40,60", 0, 60, false},  {"16", 0, 0, false},    {"", 0, 0, false},
      {"abc,def", 0, 0, false}, {nullptr, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    FakeVariables::Values().clear();
    if (c.value) FakeVariables::Values()["vemox-chv-rsp-5"] = c.value;
    u32 length = 77, timeout = 77;
    EXPECT_EQ(HelperPkcs11GetChallengeResponseInfo(5, &length, &timeout), c.answer);
    EXPECT_EQ(FakeVariables::LastName(), "vemox-chv-rsp-5");
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(timeout, c.timeout);
  }
  EXPECT_FALSE(HelperPkcs11GetChallengeResponseInfo(5, nullptr, nullptr));
}

class Pkcs11VariableSystemInfo : public ConfigTestRoot {};

TEST_F(Pkcs11VariableSystemInfo, FourGroupsWithTheVersionFacts) {
  char* text = HelperPkcs11BuildSystemInfo();
  ASSERT_NE(text, nullptr);
  const std::string info = text;
  std::free(text);
  EXPECT_EQ(std::count(info.begin(), info.end(), ';'), 3) << info;
  const std::string head = std::string(ctx_->productName) + ";" + ctx_->companyName + ";";
  EXPECT_EQ(info.rfind(head, 0), 0u) << info;
  char version[32];
  ASSERT_TRUE(HelperFormatVersion(4, true, version, sizeof version));
  const std::string facts = info.substr(head.size(), info.rfind(';') - head.size());
  EXPECT_EQ(facts, std::string(version) + "," + ctx_->installSpecial + "," + ctx_->installPackage + ",false")
      << info;
}

}  // namespace

namespace {

// The same calls on the internal list: the core answers them.
class Pkcs11VariableThroughList : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n");
    ClearPathCaches();
    ASSERT_EQ(Pkcs11GetFunctionList(&list_), CKR_OK);
    ASSERT_EQ(list_->C_Initialize(nullptr), CKR_OK);
    calls_.functions = list_;
    HelperPkcs11RegisterWrapper(&calls_);
  }
  void TearDown() override {
    HelperPkcs11RegisterWrapper(nullptr);
    list_->C_Finalize(nullptr);
    ContextVariablesRelease();
    ConfigTestRoot::TearDown();
  }
  CK_FUNCTION_LIST* list_ = nullptr;
  Pkcs11WrapperCalls calls_{};
};

TEST_F(Pkcs11VariableThroughList, NumberedAndChallengeVariablesReachTheCore) {
  ASSERT_EQ(list_->C_SetVariable("vemox-number5", "12345"), CKR_OK);
  char buffer[16];
  EXPECT_EQ(HelperPkcs11GetVariableNumbered("number", 5, buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "12345");
  // Too small: a failure (the list's filter decides which code), no cut value.
  EXPECT_NE(HelperPkcs11GetVariableNumbered("number", 5, buffer, 5), CKR_OK);
  EXPECT_STREQ(buffer, "");
  // No slot answers a challenge here.
  u32 length = 1, timeout = 1;
  EXPECT_FALSE(HelperPkcs11GetChallengeResponseInfo(1, &length, &timeout));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(timeout, 0u);
  // Secrets stay unreadable on this path too.
  ASSERT_EQ(list_->C_SetVariable("vemox-puk", "11223344"), CKR_OK);
  EXPECT_EQ(HelperPkcs11GetVariableNumbered("puk", 0, buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "");
}

}  // namespace

// The soft-token requests of the "createtoken" and "deletetoken" variables.
#include <cstdlib>
#include <string>

#include "core/ContextVariables.h"
#include "tokens/TokenBaseTestSupport.h"
#include "tokens/VscAdmin.h"

namespace {

using TokenBaseRequest = TokenBaseRoot;

std::string Text(const char* text) { return text ? text : "<null>"; }

TEST_F(TokenBaseRequest, ParseTheEightFields) {
  struct Case {
    const char* text;
    bool ok;
    const char* kind;
    u8 mode, pinMin, pinMax, pinType;
    const char* policy;
    const char* label;
    const char* data;
  } cases[] = {
      {"VSC;1;4;8;2;pol;Alice;blob", true, "VSC", 1, 4, 8, 2, "pol", "Alice", "blob"},
      {"tpm;0x3;0x10;0x40;0;;Bob;", true, "tpm", 3, 16, 64, 0, "", "Bob", ""},
      {"VSC;;;;;;Carol", true, "VSC", 0, 0, 0, 0, "", "Carol", ""},
      {"VSC;1;4;8;2;pol;;data", false, "VSC", 1, 4, 8, 2, "pol", "", "data"},
      {"VSC", false, "VSC", 0, 0, 0, 0, "", "", ""},
      {"", false, "", 0, 0, 0, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SoftTokenRequest request{};
    EXPECT_EQ(ParseCreateTokenText(c.text, &request), c.ok) << c.text;
    EXPECT_EQ(Text(request.kind), c.kind) << c.text;
    EXPECT_EQ(request.mode, c.mode) << c.text;
    EXPECT_EQ(request.pinMin, c.pinMin) << c.text;
    EXPECT_EQ(request.pinMax, c.pinMax) << c.text;
    EXPECT_EQ(request.pinType, c.pinType) << c.text;
    EXPECT_EQ(Text(request.policy), c.policy) << c.text;
    EXPECT_EQ(Text(request.label), c.label) << c.text;
    EXPECT_EQ(Text(request.data), c.data) << c.text;
    SoftTokenRequestFree(&request);
    EXPECT_EQ(request.label, nullptr);
  }
  SoftTokenRequest request{};
  EXPECT_FALSE(ParseCreateTokenText(nullptr, &request));
  EXPECT_FALSE(ParseCreateTokenText("VSC;1;4;8;2;p;L;d", nullptr));
}

// A long data field (an imported blob) is kept whole.
TEST_F(TokenBaseRequest, LongDataFieldIsKept) {
  const std::string data(5000, 'D');
  SoftTokenRequest request{};
  ASSERT_TRUE(ParseCreateTokenText(("VSC;1;4;8;0;;Label;" + data).c_str(), &request));
  EXPECT_EQ(Text(request.data), data);
  SoftTokenRequestFree(&request);
}

TEST_F(TokenBaseRequest, VariablesAreClearedAfterUse) {
  ContextVariablesRelease();
  EXPECT_FALSE(CreateTokenFromVariable());  // nothing asked

  // Without a label nothing is created, and the request is still used up.
  ASSERT_EQ(ContextVariablePut("createtoken", "VSC;1;4;8;0;;;"), CKR_OK);
  EXPECT_FALSE(CreateTokenFromVariable());
  char buffer[64] = "x";
  ASSERT_EQ(ContextVariableGet("createtoken", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "");

  // A kind whose section is not enabled creates nothing.
  ASSERT_EQ(ContextVariablePut("createtoken", "TPM;1;4;8;0;;Tpm;"), CKR_OK);
  EXPECT_FALSE(CreateTokenFromVariable());
  ASSERT_EQ(ContextVariableGet("createtoken", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "");

  ASSERT_EQ(ContextVariablePut("deletetoken", "Nobody"), CKR_OK);
  EXPECT_FALSE(DeleteTokenFromVariable());
  ASSERT_EQ(ContextVariableGet("deletetoken", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "");
}

// This platform has no TPM virtual smart card manager: a TPM request with
// the TPM kind enabled still creates and removes nothing.
TEST_F(TokenBaseRequest, TpmKindCreatesNothing) {
  Configure("[TokenTPM]\nComponentEnable=1\n");
  EXPECT_FALSE(CreateSoftToken("TPM;1;4;8;0;;Tpm;"));
  EXPECT_FALSE(DeleteSoftToken("Tpm"));
  EXPECT_FALSE(DeleteSoftToken(""));
  EXPECT_FALSE(DeleteSoftToken(nullptr));
  EXPECT_FALSE(CreateSoftToken(nullptr));
}

// Through the variables, as an administration tool asks before
// C_Reinitialize: the soft token is stored, then removed again.
TEST_F(TokenBaseRequest, SoftTokenCreatedAndDeletedThroughTheVariables) {
  Configure("[TokenVSC]\nComponentEnable=1\n");
  ContextVariablesRelease();
  ASSERT_EQ(ContextVariablePut("createtoken", "vsc;1;4;8;0;;Request Token;"), CKR_OK);
  EXPECT_TRUE(CreateTokenFromVariable());
  bool isProtected = false;
  char* stored = VscReadStorage("Request Token", &isProtected);
  EXPECT_NE(stored, nullptr);
  std::free(stored);

  ASSERT_EQ(ContextVariablePut("deletetoken", "Request Token"), CKR_OK);
  EXPECT_TRUE(DeleteTokenFromVariable());
  stored = VscReadStorage("Request Token", &isProtected);
  EXPECT_EQ(stored, nullptr);
  std::free(stored);
  EXPECT_FALSE(DeleteSoftToken("Request Token"));  // nothing left to remove

  Configure("[TokenVSC]\nComponentEnable=0\n");
  EXPECT_FALSE(CreateSoftToken("VSC;1;4;8;0;;Request Token;"));
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenSession.h"

using softtoken::DataTemplate;
using softtoken::Pin;

namespace {

class TokenSession : public softtoken::SoftTokenFixture {
 protected:
  static std::string Take(char* text) {
    std::string value = text != nullptr ? text : "";
    std::free(text);
    return value;
  }
  static std::unique_ptr<CTokenSession> OpenSession() {
    auto token = std::make_unique<CTokenSession>();
    EXPECT_EQ(token->Load(nullptr, 1000, nullptr, nullptr), CKR_OK);
    return token;
  }
  static u32 Count(CToken& token, const std::string& hiddenName) {
    CAttributes search;
    search.Allocate(2, 32);
    search.SetUlong(CKA_CLASS, CKO_DATA);
    if (!hiddenName.empty()) search.SetString(CKA_HIDDEN_NAME, hiddenName.c_str());
    CK_OBJECT_HANDLE handles[8];
    u32 count = 8;
    EXPECT_EQ(token.FindObjects(search, handles, &count), CKR_OK);
    return count;
  }
};

TEST_F(TokenSession, AnswersAsTheInstallationsOwnToken) {
  auto token = OpenSession();
  CK_TOKEN_INFO info{};
  ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Virtual" + std::string(25, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 16), "Virtual" + std::string(9, ' '));
  EXPECT_EQ(info.flags, CKF_RNG | CKF_TOKEN_INITIALIZED) << "no login is demanded";
  EXPECT_EQ(info.hardwareVersion.major, 1);
  EXPECT_EQ(info.hardwareVersion.minor, 4);
  EXPECT_EQ(token->SetPin(kNoUser, Pin(""), Pin("1234")), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(TokenSession, OnlyTheDerivedPasswordLogsInAndNothingIsCounted) {
  auto token = OpenSession();
  const std::string password = Take(VscDerivedPassword());
  ASSERT_EQ(password.size(), 32u);
  EXPECT_EQ(token->Login(CKU_USER, Pin("quivelom")), CKR_PIN_INCORRECT);
  EXPECT_EQ(token->Login(CKU_SO, Pin(password.c_str())), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(token->FailureCount(), 0u);
  EXPECT_EQ(token->Login(CKU_USER, Pin(password.c_str())), CKR_OK);
  EXPECT_TRUE(token->IsLoggedIn(CKU_USER, nullptr));
}

TEST_F(TokenSession, ObjectsAreFoundOnlyWithTheHiddenNameAndSurviveARestart) {
  const std::string password = Take(VscDerivedPassword());
  const std::string hidden = Take(VscHiddenName());
  ASSERT_EQ(hidden.size(), 16u);
  {
    auto token = OpenSession();
    ASSERT_EQ(token->Login(CKU_USER, Pin(password.c_str())), CKR_OK);
    CAttributes templ;
    DataTemplate(templ, "installation secret", "s3cr3t", true);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(token->CreateObject(templ, &handle), CKR_OK);
    EXPECT_EQ(Count(*token, ""), 0u) << "a search without the hidden name finds nothing";
    EXPECT_EQ(Count(*token, "wrong name 12345"), 0u);
    EXPECT_EQ(Count(*token, hidden), 2u) << "the secret and the update counter";
  }
  auto token = OpenSession();
  EXPECT_EQ(Count(*token, hidden), 1u) << "logged out only the public counter";
  ASSERT_EQ(token->Login(CKU_USER, Pin(password.c_str())), CKR_OK);
  EXPECT_EQ(Count(*token, hidden), 2u);
  EXPECT_EQ(Count(*token, ""), 0u);
}

TEST_F(TokenSession, InitialisationNeedsAnEmptySoPinAndALabel) {
  const std::string password = Take(VscDerivedPassword());
  const std::string hidden = Take(VscHiddenName());
  auto token = OpenSession();
  ASSERT_EQ(token->Login(CKU_USER, Pin(password.c_str())), CKR_OK);
  CAttributes templ;
  DataTemplate(templ, "x", "y", false);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(token->CreateObject(templ, &handle), CKR_OK);
  const u32 stored = token->Blob().GetLength();
  EXPECT_EQ(token->InitToken(Pin("1234"), "Virtual"), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(token->InitToken(Pin(""), ""), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(OpenSession()->Blob().GetLength(), stored);
  ASSERT_EQ(token->InitToken(Pin(""), "Virtual"), CKR_OK);
  EXPECT_EQ(token->Blob().GetLength(), 22u);
  EXPECT_EQ(Count(*token, hidden), 0u);
  EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));
}

}  // namespace

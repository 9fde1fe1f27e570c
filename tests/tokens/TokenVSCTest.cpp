#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tokens/SoftPinKeyCache.h"
#include "tokens/SoftTokenTestSupport.h"

using softtoken::DataTemplate;
using softtoken::FindLabel;
using softtoken::Pin;
using softtoken::ValueOf;

namespace {

constexpr CK_RV kPinLenRange = 0xA2;

class TokenVSC : public softtoken::SoftTokenFixture {};

TEST_F(TokenVSC, PinComesFromInitialisationNeverFromTheFirstLogin) {
  ASSERT_TRUE(Create("Alpha", 0x40));
  auto token = Open("Alpha");
  EXPECT_EQ(Flags(*token) & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_NE(Flags(*token) & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_USER_PIN_NOT_INITIALIZED);
  EXPECT_EQ(StoredBlob("Alpha").substr(2, 8), std::string(8, '\0')) << "no salt may be drawn by a login";
  EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));

  ASSERT_EQ(token->InitToken(Pin("1234"), "Alpha"), CKR_OK);
  EXPECT_NE(Flags(*token) & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_NE(StoredBlob("Alpha").substr(2, 8), std::string(8, '\0'));
  EXPECT_EQ(token->Login(CKU_SO, Pin("1234")), CKR_USER_TYPE_INVALID);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  EXPECT_TRUE(token->IsLoggedIn(CKU_USER, nullptr));

  // Initialising again needs the token's PIN; a wrong one is a failed PIN.
  CAttributes templ;
  DataTemplate(templ, "kept?", "x", false);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(token->CreateObject(templ, &handle), CKR_OK);
  EXPECT_EQ(token->InitToken(Pin("9999"), "Alpha"), CKR_PIN_INCORRECT);
  EXPECT_EQ(token->FailureCount(), 1u);
  EXPECT_EQ(FindLabel(*token, "kept?").size(), 1u);
  ASSERT_EQ(token->InitToken(Pin("1234"), "Alpha"), CKR_OK);
  EXPECT_EQ(token->FailureCount(), 0u);
  EXPECT_TRUE(FindLabel(*token, "kept?").empty()) << "initialisation empties the token";
  EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));
  EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
}

TEST_F(TokenVSC, PinChangeSetsAFirstPinWithAnEmptyOldOne) {
  ASSERT_TRUE(Create("Beta", 0x40));
  auto token = Open("Beta");
  EXPECT_EQ(token->SetPin(kNoUser, Pin(""), Pin("12")), kPinLenRange) << "the PIN rules apply";
  ASSERT_EQ(token->SetPin(kNoUser, Pin(""), Pin("5678")), CKR_OK);
  EXPECT_NE(Flags(*token) & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_EQ(token->SetPin(kNoUser, Pin(""), Pin("1111")), CKR_PIN_INCORRECT) << "now the old PIN is needed";
  ASSERT_EQ(token->SetPin(kNoUser, Pin("5678"), Pin("8765")), CKR_OK);
  token->Logout();
  EXPECT_EQ(token->Login(CKU_USER, Pin("5678")), CKR_PIN_INCORRECT);
  EXPECT_EQ(Open("Beta")->Login(CKU_USER, Pin("8765")), CKR_OK);
}

TEST_F(TokenVSC, WrongPinsCountDownBlockAndTheCountSurvivesReopening) {
  ASSERT_NE(Ready("Gamma", 0x40, "1234"), nullptr);
  struct Step {
    CK_RV result;
    CK_FLAGS flag;
  } const steps[] = {
      {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY},
      {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  u32 count = 0;
  for (const Step& step : steps) {
    auto token = Open("Gamma");  // every attempt from a fresh process view
    EXPECT_EQ(token->FailureCount(), count);
    EXPECT_EQ(token->Login(CKU_USER, Pin("0000")), step.result) << count;
    EXPECT_NE(Flags(*token) & step.flag, 0u) << count;
    ++count;
  }
  auto token = Open("Gamma");
  EXPECT_NE(Flags(*token) & CKF_USER_PIN_LOCKED, 0u);
  EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_PIN_LOCKED) << "blocked even for the right PIN";
  EXPECT_EQ(token->SetPin(kNoUser, Pin("1234"), Pin("4321")), CKR_PIN_LOCKED);
  // The state objects cannot be changed, removed or forged from outside.
  const std::vector<CK_OBJECT_HANDLE> locked = FindLabel(*token, "LockedDate");
  const std::vector<CK_OBJECT_HANDLE> failures = FindLabel(*token, "PinFailCount");
  ASSERT_EQ(locked.size(), 1u);
  ASSERT_EQ(failures.size(), 1u);
  CAttributes zero;
  zero.Allocate(1, 4);
  zero.SetValue(CKA_VALUE, "\0\0\0\0", 4);
  EXPECT_EQ(token->SetAttributes(failures[0], zero), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(token->DestroyObject(failures[0]), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(token->DestroyObject(locked[0]), CKR_ATTRIBUTE_READ_ONLY);
  CAttributes forged;
  DataTemplate(forged, "PinFailCount", std::string(4, '\0'), false);
  forged.SetString(CKA_APPLICATION, "Vemox");
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(token->CreateObject(forged, &handle), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Open("Gamma")->Login(CKU_USER, Pin("1234")), CKR_PIN_LOCKED);
}

TEST_F(TokenVSC, AnEndedBlockLetsTheRightPinIn) {
  Settings("PinFailMode=0x00000002\n");  // two attempts, no block time
  auto token = Ready("Delta", 0x40, "1234");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->Login(CKU_USER, Pin("0000")), CKR_PIN_INCORRECT);
  EXPECT_EQ(token->Login(CKU_USER, Pin("0000")), CKR_PIN_LOCKED);
  EXPECT_TRUE(FindLabel(*token, "LockedDate").empty()) << "no block time, no block end";
  EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  EXPECT_EQ(token->FailureCount(), 0u);
  EXPECT_EQ(Flags(*token) & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW), 0u);
  EXPECT_EQ(Open("Delta")->FailureCount(), 0u);
}

TEST_F(TokenVSC, WithoutCountingWrongPinsNeverBlock) {
  auto token = Ready("Epsilon", 0x00, "1234");
  ASSERT_NE(token, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(token->Login(CKU_USER, Pin("0000")), CKR_PIN_INCORRECT);
  EXPECT_EQ(Flags(*token) & CKF_USER_PIN_LOCKED, 0u);
  EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
}

TEST_F(TokenVSC, PinTypeOneIgnoresLetterCase) {
  auto token = Ready("Zeta", 0x01, "AbCd");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->Login(CKU_USER, Pin("abcd")), CKR_OK);
  token->Logout();
  EXPECT_EQ(token->Login(CKU_USER, Pin("ABCD")), CKR_OK);
}

TEST_F(TokenVSC, ObjectsSurviveARestartAndPrivateOnesNeedTheLogin) {
  {
    auto token = Ready("Eta", 0x40, "1234");
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    CAttributes open, secret;
    DataTemplate(open, "open", "public value", false);
    DataTemplate(secret, "secret", "private value 0123456789", true);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(token->CreateObject(open, &handle), CKR_OK);
    ASSERT_EQ(token->CreateObject(secret, &handle), CKR_OK);
  }
  const std::string stored = StoredBlob("Eta");
  ASSERT_GE(stored.size(), 22u);
  EXPECT_EQ(stored.substr(0, 2), std::string("\x01\x04", 2));
  EXPECT_EQ(stored.substr(18, 3), std::string("\x20\x00\x00", 3));
  EXPECT_NE(stored.find("public value"), std::string::npos);
  EXPECT_EQ(stored.find("private value"), std::string::npos) << "private values are stored enciphered";

  auto token = Open("Eta");
  ASSERT_EQ(FindLabel(*token, "open").size(), 1u);
  EXPECT_EQ(ValueOf(*token, FindLabel(*token, "open")[0]), "public value");
  EXPECT_TRUE(FindLabel(*token, "secret").empty());
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  ASSERT_EQ(FindLabel(*token, "secret").size(), 1u);
  EXPECT_EQ(ValueOf(*token, FindLabel(*token, "secret")[0]), "private value 0123456789");
  token->Logout();
  EXPECT_TRUE(FindLabel(*token, "secret").empty());
  EXPECT_EQ(StoredBlob("Eta"), stored) << "a logout writes nothing";
}

TEST_F(TokenVSC, DestroyRenumbersTheLaterObjectsAndChangesStayWithTheRecord) {
  auto token = Ready("Theta", 0x40, "1234");
  ASSERT_NE(token, nullptr);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  const char* labels[] = {"o1", "o2", "o3", "o4"};
  for (const char* label : labels) {
    CAttributes templ;
    DataTemplate(templ, label, std::string("value of ") + label, label[1] == '2');
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(token->CreateObject(templ, &handle), CKR_OK) << label;
  }
  const std::vector<CK_OBJECT_HANDLE> o2 = FindLabel(*token, "o2");
  ASSERT_EQ(o2.size(), 1u);
  ASSERT_EQ(token->DestroyObject(o2[0]), CKR_OK);
  EXPECT_EQ(token->DestroyObject(o2[0]), CKR_OBJECT_HANDLE_INVALID);

  CAttributes change;
  change.Allocate(1, 8);
  change.SetValue(CKA_VALUE, "changed", 7);
  ASSERT_EQ(token->SetAttributes(FindLabel(*token, "o4")[0], change), CKR_OK);
  token->Logout();

  auto reopened = Open("Theta");
  ASSERT_EQ(reopened->Login(CKU_USER, Pin("1234")), CKR_OK);
  EXPECT_TRUE(FindLabel(*reopened, "o2").empty());
  EXPECT_EQ(ValueOf(*reopened, FindLabel(*reopened, "o1")[0]), "value of o1");
  EXPECT_EQ(ValueOf(*reopened, FindLabel(*reopened, "o3")[0]), "value of o3");
  EXPECT_EQ(ValueOf(*reopened, FindLabel(*reopened, "o4")[0]), "changed");
  // The positions stay dense: removing the first object keeps the rest readable.
  ASSERT_EQ(reopened->DestroyObject(FindLabel(*reopened, "o1")[0]), CKR_OK);
  ASSERT_EQ(reopened->SetAttributes(FindLabel(*reopened, "o3")[0], change), CKR_OK);
  auto third = Open("Theta");
  ASSERT_EQ(FindLabel(*third, "o3").size(), 1u);
  EXPECT_EQ(ValueOf(*third, FindLabel(*third, "o3")[0]), "changed");
}

// A key's identifier is its own: setting it again (as NSS does when it
// names an imported key) is no clash, taking another key's is.
TEST_F(TokenVSC, AKeySetsItsOwnIdentifierAgain) {
  auto token = Ready("Kappa", 0x40, "1234");
  ASSERT_NE(token, nullptr);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  CK_OBJECT_HANDLE keys[2] = {};
  const char* ids[2] = {"id-a", "id-b"};
  for (int i = 0; i < 2; ++i) {
    CAttributes templ;
    ASSERT_EQ(templ.Allocate(8, 128), CKR_OK);
    templ.SetUlong(CKA_CLASS, CKO_SECRET_KEY);
    templ.SetUlong(CKA_KEY_TYPE, CKK_AES);
    templ.SetBool(CKA_TOKEN, true);
    templ.SetValue(CKA_VALUE, "0123456789abcdef", 16);
    templ.SetValue(CKA_ID, ids[i], 4);
    ASSERT_EQ(token->CreateObject(templ, &keys[i]), CKR_OK) << ids[i];
  }
  CAttributes same;
  ASSERT_EQ(same.Allocate(2, 32), CKR_OK);
  same.SetValue(CKA_ID, ids[0], 4);
  same.SetString(CKA_LABEL, "named");
  EXPECT_EQ(token->SetAttributes(keys[0], same), CKR_OK);
  CAttributes other;
  ASSERT_EQ(other.Allocate(1, 16), CKR_OK);
  other.SetValue(CKA_ID, ids[1], 4);
  EXPECT_EQ(token->SetAttributes(keys[0], other), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(FindLabel(*token, "named").size(), 1u);
}

TEST_F(TokenVSC, RefusedChangesLeaveTheStoredBlobAsItWas) {
  auto token = Ready("Iota", 0x40, "1234");
  ASSERT_NE(token, nullptr);
  CAttributes open;
  DataTemplate(open, "open", "v", false);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(token->CreateObject(open, &handle), CKR_OK);
  const std::string before = StoredBlob("Iota");

  CAttributes secret;
  DataTemplate(secret, "secret", "s", true);
  EXPECT_EQ(token->CreateObject(secret, &handle), CKR_ATTRIBUTE_VALUE_INVALID) << "private without login";
  EXPECT_EQ(StoredBlob("Iota"), before);
  EXPECT_EQ(token->Blob().GetLength(), before.size());

  CAttributes absent;
  absent.Allocate(1, 32);
  absent.SetString(CKA_SUBJECT, "not in the record");
  const CK_OBJECT_HANDLE object = FindLabel(*token, "open")[0];
  EXPECT_EQ(token->SetAttributes(object, absent), CKR_DEVICE_ERROR);
  EXPECT_EQ(StoredBlob("Iota"), before);
  EXPECT_EQ(token->SetAttributes(0x80000999, absent), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(TokenVSC, ResetKeepsTheTokenInfoAndTheUpdateCounter) {
  auto token = Ready("Kappa", 0x40, "1234");
  ASSERT_NE(token, nullptr);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  for (const char* label : {"a", "b", "c"}) {
    CAttributes templ;
    DataTemplate(templ, label, "v", label[0] == 'b');
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(token->CreateObject(templ, &handle), CKR_OK);
  }
  ASSERT_EQ(FindLabel(*token, "UpdateCount").size(), 1u);
  const std::string counter = ValueOf(*token, FindLabel(*token, "UpdateCount")[0]);
  ASSERT_EQ(counter.size(), 12u);
  EXPECT_EQ(counter.substr(0, 2), std::string("\x02\x04", 2));
  EXPECT_EQ(token->ResetToken(Pin("0000")), CKR_PIN_INCORRECT);
  ASSERT_EQ(token->ResetToken(Pin("1234")), CKR_OK);
  for (const char* label : {"a", "b", "c"}) EXPECT_TRUE(FindLabel(*token, label).empty()) << label;
  EXPECT_EQ(FindLabel(*token, "TokenInfo").size(), 1u);
  EXPECT_EQ(FindLabel(*token, "UpdateCount").size(), 1u);
}

TEST_F(TokenVSC, DefaultPasswordIsASetting) {
  struct Case {
    const char* settings;
    const char* pin;
    bool loggedIn;
  } const cases[] = {
      {"", "quivelom", true},
      {"DefaultPassword=\n", "quivelom", false},
      {"DefaultPassword=open4me\n", "open4me", true},
      {"DefaultPassword=open4me\n", "quivelom", false},
  };
  for (const Case& c : cases) {
    Settings(std::string("PinFailMode=0x00000A03\n") + c.settings);
    ASSERT_NE(Ready("Lambda", 0x40, c.pin), nullptr) << c.settings;
    auto token = Open("Lambda");
    EXPECT_EQ(token->IsLoggedIn(CKU_USER, nullptr), c.loggedIn) << c.settings << c.pin;
    EXPECT_EQ(token->FailureCount(), 0u) << "trying the default is no failed PIN";
  }
}

TEST_F(TokenVSC, AReloadDerivesNoPinKeyAgainUntilThePinOrTheDefaultChanges) {
  ASSERT_NE(Ready("Mu", 0x40, "1234"), nullptr);
  struct Step {
    const char* what;
    const char* settings;  // null: as before
    bool changePin;
    u64 derivations;
  } const steps[] = {
      {"first load tries the default", nullptr, false, 1},
      {"second load", nullptr, false, 0},
      {"another default", "DefaultPassword=open4me\n", false, 1},
      {"the same again", nullptr, false, 0},
      {"after a PIN change", nullptr, true, 1},
  };
  for (const Step& step : steps) {
    if (step.settings != nullptr) Settings(std::string("PinFailMode=0x00000A03\n") + step.settings);
    if (step.changePin) {
      auto token = Open("Mu");
      ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
      ASSERT_EQ(token->SetPin(CKU_USER, Pin("1234"), Pin("5678")), CKR_OK);
    }
    const u64 before = SoftPinKeyDerivationCount();
    auto token = Open("Mu");
    EXPECT_EQ(SoftPinKeyDerivationCount() - before, step.derivations) << step.what;
    EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr)) << step.what;
  }
  auto token = Open("Mu");
  u64 before = SoftPinKeyDerivationCount();
  ASSERT_EQ(token->Login(CKU_USER, Pin("5678")), CKR_OK);
  EXPECT_EQ(SoftPinKeyDerivationCount() - before, 2u) << "the new PIN's keys went with the old verifier";
  token->Logout();
  before = SoftPinKeyDerivationCount();
  ASSERT_EQ(token->Login(CKU_USER, Pin("5678")), CKR_OK);
  EXPECT_EQ(SoftPinKeyDerivationCount() - before, 2u) << "the keys of a login go with its logout";
  token->Logout();
  EXPECT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_PIN_INCORRECT);
}

TEST_F(TokenVSC, BrokenStoredBlobsAreRefusedWithoutHarm) {
  const std::string header("\x01\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x20\x00\x00", 21);
  const std::string record = std::string("\x01\x00", 2) + std::string("\0\0\0\x03\0\0\0\0\0\0\0\x02hi", 14);
  struct Case {
    const char* name;
    std::string blob;
  } const cases[] = {
      {"short header", std::string("\x01\x04\0\0", 4)},
      {"record count past the end", header + "\x02" + record},
      {"attribute length past the end", header + "\x01" + record.substr(0, 10) + "\xFF\xFF" + "hi"},
      {"attribute count past the end", header + "\x01" + "\x09\x00" + record.substr(2)},
  };
  for (const Case& c : cases) {
    char* text = Base64Encode(c.blob.data(), static_cast<u32>(c.blob.size()));
    bool protect = false;
    ASSERT_EQ(VscWriteStorage("Broken", text, &protect), CKR_OK) << c.name;
    std::free(text);
    CK_RV rv = CKR_OK;
    auto token = Open("Broken", &rv);
    EXPECT_NE(rv, CKR_OK) << c.name;
    EXPECT_NE(Flags(*token) & CKF_WRITE_PROTECTED, 0u) << c.name;
    EXPECT_NE(token->Login(CKU_USER, Pin("1234")), CKR_OK) << c.name;
  }
}

TEST_F(TokenVSC, ABlobWrittenByOneProcessIsReadByAnother) {
  ASSERT_NE(Ready("Mu", 0x40, "1234"), nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    {
      auto token = Open("Mu");
      CAttributes templ;
      DataTemplate(templ, "from the child", "written elsewhere", true);
      CK_OBJECT_HANDLE handle = 0;
      if (token->Login(CKU_USER, Pin("1234")) == CKR_OK && token->CreateObject(templ, &handle) == CKR_OK)
        code = 0;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto token = Open("Mu");
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  ASSERT_EQ(FindLabel(*token, "from the child").size(), 1u);
  EXPECT_EQ(ValueOf(*token, FindLabel(*token, "from the child")[0]), "written elsewhere");
}

TEST_F(TokenVSC, AChangedBlobIsReloadedByPolling) {
  auto watcher = Ready("Nu", 0x40, "1234");
  ASSERT_NE(watcher, nullptr);
  EXPECT_FALSE(watcher->PollChange());
  {
    auto writer = Open("Nu");
    CAttributes templ;
    DataTemplate(templ, "late", "v", false);
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(writer->CreateObject(templ, &handle), CKR_OK);
  }
  EXPECT_TRUE(watcher->PollChange());
  EXPECT_EQ(FindLabel(*watcher, "late").size(), 1u);
  EXPECT_FALSE(watcher->PollChange());
  ASSERT_TRUE(VscRemoveToken("Nu"));
  EXPECT_TRUE(watcher->PollChange());
  EXPECT_FALSE(VscRemoveToken("Nu"));
}

TEST_F(TokenVSC, CreationKeepsBacksUpOrReplacesAnOldToken) {
  ASSERT_NE(Ready("Xi", 0x40, "1234"), nullptr);
  const std::string original = StoredBlob("Xi");
  SoftTokenRequest keep{
      const_cast<char*>("VSC"), 1, 4, 16, 0x40, const_cast<char*>(""), const_cast<char*>("Xi"),
      const_cast<char*>("")};
  ASSERT_TRUE(VscCreateToken(&keep, nullptr));
  EXPECT_EQ(StoredBlob("Xi"), original);
  SoftTokenRequest backup = keep;
  backup.mode = 2;
  ASSERT_TRUE(VscCreateToken(&backup, nullptr));
  EXPECT_NE(StoredBlob("Xi"), original);
  char* list = VscListTokens();
  ASSERT_NE(list, nullptr);
  std::free(list);
  SoftTokenRequest bad = keep;
  bad.label = const_cast<char*>("no/slash");
  EXPECT_FALSE(VscCreateToken(&bad, nullptr));
}

TEST_F(TokenVSC, EveryChangeOfTheObjectsStoresTheUpdateCounterWithIt) {
  auto token = Ready("Omicron", 0x40, "1234");
  ASSERT_NE(token, nullptr);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  // Without a counter the next change makes one.
  ASSERT_EQ(FindLabel(*token, "UpdateCount").size(), 1u);
  ASSERT_EQ(token->DestroyObject(FindLabel(*token, "UpdateCount")[0]), CKR_OK);
  ASSERT_TRUE(FindLabel(*Open("Omicron"), "UpdateCount").empty());
  // Another process reads the counter this token holds, and every object as
  // this token has it.
  auto storedAsHeld = [&](const char* step, std::vector<const char*> labels) {
    auto other = Open("Omicron");
    ASSERT_EQ(other->Login(CKU_USER, Pin("1234")), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> held = FindLabel(*token, "UpdateCount");
    const std::vector<CK_OBJECT_HANDLE> stored = FindLabel(*other, "UpdateCount");
    ASSERT_EQ(held.size(), 1u) << step;
    ASSERT_EQ(stored.size(), 1u) << step;
    const std::string value = ValueOf(*token, held[0]);
    ASSERT_EQ(value.size(), 12u) << step;
    EXPECT_EQ(value.substr(0, 2), std::string("\x02\x04", 2)) << step;
    EXPECT_NE(value.substr(2, 4), std::string(4, '\0')) << step << ": the time of the last change";
    EXPECT_EQ(ValueOf(*other, stored[0]), value) << step;
    for (const char* label : labels) {
      ASSERT_EQ(FindLabel(*other, label).size(), 1u) << step << " " << label;
      EXPECT_EQ(ValueOf(*other, FindLabel(*other, label)[0]), ValueOf(*token, FindLabel(*token, label)[0]))
          << step << " " << label;
    }
  };
  CAttributes first, second;
  DataTemplate(first, "first", "private, before the counter", true);
  DataTemplate(second, "second", "public, after it", false);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(token->CreateObject(first, &handle), CKR_OK);
  storedAsHeld("the first object makes a counter", {"first"});
  ASSERT_EQ(token->CreateObject(second, &handle), CKR_OK);
  storedAsHeld("a second object", {"first", "second"});
  // The counter's record moves up when a record before it goes.
  ASSERT_EQ(token->DestroyObject(FindLabel(*token, "first")[0]), CKR_OK);
  storedAsHeld("a destroyed object", {"second"});
  CAttributes change;
  change.Allocate(1, 16);
  change.SetValue(CKA_VALUE, "a longer value than before", 26);
  ASSERT_EQ(token->SetAttributes(FindLabel(*token, "second")[0], change), CKR_OK);
  storedAsHeld("a changed object", {"second"});
  auto reopened = Open("Omicron");
  EXPECT_EQ(ValueOf(*reopened, FindLabel(*reopened, "second")[0]), "a longer value than before");
}

// A token whose storage database would outgrow what can be read back
// refuses the object that does not fit as memory running out, as the object
// limit does, and keeps every earlier object: held, stored and read again.
// The stored form takes the room of the values and their records in the
// database's Base64.
TEST_F(TokenVSC, AFullStoreRefusesTheObjectThatDoesNotFitAndLosesNothing) {
  auto token = Ready("Sigma", 0x40, "1234");
  ASSERT_NE(token, nullptr);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  std::vector<std::string> values;
  CK_RV rv = CKR_OK;
  size_t valueBytes = 0;
  std::string lastStored;
  while (values.size() < 200) {
    std::string value(24 * 1024 + 1000 * values.size(), '\0');
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>((i * 7 + values.size()) & 0xFF);
    const std::string label = "big" + std::to_string(values.size());
    CAttributes templ;
    DataTemplate(templ, label.c_str(), value, values.size() % 2 == 1);
    CK_OBJECT_HANDLE handle = 0;
    rv = token->CreateObject(templ, &handle);
    if (rv != CKR_OK) break;
    values.push_back(value);
    valueBytes += value.size();
    lastStored = StoredBlob("Sigma");
  }
  EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
  // The database holds up to 1 MiB of text, the Base64 of the sealed blob's
  // bytes: at most three quarters of it can be values, and nearly all is.
  EXPECT_GT(valueBytes, 700u * 1024) << values.size() << " objects";
  EXPECT_EQ(StoredBlob("Sigma"), lastStored) << "the refused object changed nothing stored";
  auto check = [&](CTokenVSC& holder, const char* who) {
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string label = "big" + std::to_string(i);
      const std::vector<CK_OBJECT_HANDLE> found = FindLabel(holder, label.c_str());
      ASSERT_EQ(found.size(), 1u) << who << " " << label;
      EXPECT_EQ(ValueOf(holder, found[0]), values[i]) << who << " " << label;
    }
    EXPECT_TRUE(FindLabel(holder, ("big" + std::to_string(values.size())).c_str()).empty()) << who;
  };
  check(*token, "the token that refused");
  auto reopened = Open("Sigma");
  ASSERT_EQ(reopened->Login(CKU_USER, Pin("1234")), CKR_OK);
  check(*reopened, "a token reading the store");
  // Room made by a destruction takes the next object.
  ASSERT_EQ(token->DestroyObject(FindLabel(*token, "big0")[0]), CKR_OK);
  CAttributes small;
  DataTemplate(small, "small", "fits again", false);
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(token->CreateObject(small, &handle), CKR_OK);
}

}  // namespace

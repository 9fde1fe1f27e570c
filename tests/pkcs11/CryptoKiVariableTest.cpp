// The core's variables on a soft token in a private root: every source of a
// read, every action of a write, the token-kind selection, that secrets are
// never read back, and that machine-changing actions are refused for remote
// callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/TraceLines.h"
#include "core/ContextVariables.h"
#include "core/Expand.h"
#include "core/Language.h"
#include "pkcs11/CallerScope.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/Slot.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/VscAdmin.h"

namespace {

constexpr char kLabel[] = "Alpha";

class CryptoKiVariableTest : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    ASSERT_TRUE(Create(kLabel, 0x40));
    Start("SessionToken=0\n");
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(saved_);
    SetDiagnosticMode(false);
    core_->Finalize();
    ContextVariablesRelease();
    SoftTokenFixture::TearDown();
  }
  void Start(const std::string& extra) {
    Write(MainPath(), "[TokenVSC]\nPinFailMode=0x00000A03\n[PKCS11]\n" + extra);
    ClearPathCaches();
    ASSERT_EQ(core_->Initialize(nullptr), CKR_OK);
  }
  // The slot id of the soft token, 0 when it has none.
  u32 SoftSlot() {
    CK_SLOT_ID ids[32];
    u32 count = 32;
    if (core_->GetSlotList(true, ids, &count) != CKR_OK) return 0;
    for (u32 i = 0; i < count; ++i) {
      if (ids[i] >= kSoftSlotFirstId && ids[i] < kSoftSlotFirstId + kSoftSlotCount) return ids[i];
    }
    return 0;
  }
  u32 CountSoftSlots() {
    CK_SLOT_ID ids[32];
    u32 count = 32, soft = 0;
    if (core_->GetSlotList(true, ids, &count) != CKR_OK) return 0;
    for (u32 i = 0; i < count; ++i)
      soft += ids[i] >= kSoftSlotFirstId && ids[i] < kSoftSlotFirstId + kSoftSlotCount;
    return soft;
  }
  std::string Description(u32 slotId) {
    CK_SLOT_INFO info{};
    if (core_->GetSlotInfo(slotId, &info) != CKR_OK) return "";
    std::string text(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  struct Read {
    CK_RV result;
    std::string value;
  };
  Read Get(const char* name, u32 size = 256) {
    std::string buffer(size + 1, 'x');
    const CK_RV result = core_->GetVariable(name, buffer.data(), size);
    return {result, size ? std::string(buffer.c_str()) : std::string()};
  }
  std::string ListValue(const char* name) {
    char buffer[256];
    EXPECT_EQ(ContextVariableGet(name, buffer, sizeof buffer), CKR_OK);
    return buffer;
  }

  CCryptoKi* core_ = CryptoKiGet();
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(CryptoKiVariableTest, ReadsEverySource) {
  ScopedVariable present("VEMOX_R1_VALUE", "abc");
  ScopedVariable empty("VEMOX_R1_EMPTY", "");
  ScopedVariable absent("VEMOX_R1_ABSENT", nullptr);
  Write(MainPath(), "[TokenVSC]\nPinFailMode=0x00000A03\n[PKCS11]\nSessionToken=0\n[Custom]\nColour=blue\n");
  ClearPathCaches();
  ASSERT_EQ(core_->SetVariable("vemox-number", "1234567"), CKR_OK);
  char kinds[256];
  ASSERT_TRUE(VscGetTokenKinds(kinds, sizeof kinds));
  const std::string chv = "vemox-chv-rsp-" + std::to_string(SoftSlot());

  struct Case {
    const char* name;
    u32 size;
    CK_RV result;
    std::string value;
  } cases[] = {
      {"vemox-soft-token-type", 256, CKR_OK, kinds},
      {"vemox-soft-token-type", 4, CKR_OK, ""},  // does not fit: empty
      {chv.c_str(), 64, CKR_OK, ""},             // the soft token has no challenge
      {"vemox-chv-rsp-", 64, CKR_OK, ""},
      {"vemox-pin-0123456789AB", 64, CKR_OK, ""},
      {"vemox-MIFARE:supported", 6, CKR_OK, "false"},
      {"vemox-mifare:supported", 5, CKR_FUNCTION_FAILED, ""},
      {"vemox-Mifare:uid", 64, CKR_FUNCTION_FAILED, ""},  // no MIFARE token
      {"vemox-number", 8, CKR_OK, "1234567"},
      {"vemox-number", 7, CKR_BUFFER_TOO_SMALL, ""},
      {"vemox-nothing", 8, CKR_OK, ""},
      {"vemox-", 8, CKR_OK, ""},
      {"custom:Colour", 64, CKR_OK, "blue"},
      {"custom:Missing", 64, CKR_OK, ""},
      {"string:", 2, CKR_OK, ""},  // "{string:}" does not fit
      {"VEMOX_R1_VALUE", 4, CKR_OK, "abc"},
      {"VEMOX_R1_VALUE", 3, CKR_BUFFER_TOO_SMALL, ""},
      {"VEMOX_R1_EMPTY", 64, CKR_FUNCTION_FAILED, ""},
      {"VEMOX_R1_ABSENT", 64, CKR_FUNCTION_FAILED, ""},
      {"", 64, CKR_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
    const Read read = Get(c.name, c.size);
    EXPECT_EQ(read.result, c.result);
    EXPECT_EQ(read.value, c.value);
  }
  EXPECT_EQ(core_->GetVariable(nullptr, nullptr, 0), CKR_OK);
  // Without a buffer the answer still tells whether a value is there.
  EXPECT_EQ(core_->GetVariable("vemox-number", nullptr, 0), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(core_->GetVariable("VEMOX_R1_VALUE", nullptr, 0), CKR_BUFFER_TOO_SMALL);
}

TEST_F(CryptoKiVariableTest, SystemInfoPathAndPlaceholders) {
  const Read info = Get("vemox-system-info", 1024);
  EXPECT_EQ(info.result, CKR_OK);
  EXPECT_EQ(std::count(info.value.begin(), info.value.end(), ';'), 5) << info.value;
  EXPECT_EQ(Get("vemox-system-info", 8).value, "");  // does not fit: empty, still 0

  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  const Read read = Get("PATH", 65536);
  EXPECT_EQ(read.result, CKR_OK);
  EXPECT_EQ(read.value, path);

  // A translated text by its number, as the placeholder engine gives it.
  LanguageRegisterServices();
  ASSERT_TRUE(LanguageObject().EnsureLoaded());
  char expected[256];
  LanguageObject().GetText(100, expected, sizeof expected);
  const Read text = Get("string:100", 256);
  ExpandClearServices();
  LanguageObject().Unload();  // the next test loads its own configuration
  EXPECT_EQ(text.result, CKR_OK);
  EXPECT_FALSE(text.value.empty());
  EXPECT_EQ(text.value, expected);

  // A placeholder that does not expand leaves an empty text and answers 0.
  const Read unknown = Get("string:no-such-text", 64);
  EXPECT_EQ(unknown.result, CKR_OK);
  EXPECT_EQ(unknown.value, "");
}

TEST_F(CryptoKiVariableTest, MifareSupportFollowsTheConfiguration) {
  core_->Finalize();
  Start("SessionToken=0\n[SmartCard Mifare]\nEnable=1\n");
  EXPECT_EQ(Get("vemox-MIFARE:Supported", 6).value, "true");
  EXPECT_EQ(core_->GetMifareVariable("VSC", "supported", nullptr, 0), CKR_FUNCTION_FAILED);
  char buffer[8];
  EXPECT_EQ(core_->GetMifareVariable("VSC", "supported", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "false");  // only the MIFARE kind is supported
}

TEST_F(CryptoKiVariableTest, ListValuesAreSetReplacedAndDeleted) {
  EXPECT_EQ(core_->SetVariable("vemox-deletetoken", "Nobody"), CKR_OK);
  EXPECT_EQ(Get("vemox-deletetoken").value, "Nobody");
  EXPECT_EQ(core_->SetPrefixedVariable("deletetoken", "Somebody"), CKR_OK);
  EXPECT_EQ(Get("vemox-deletetoken").value, "Somebody");
  char buffer[32];
  EXPECT_EQ(core_->GetPrefixedVariable("deletetoken", buffer, sizeof buffer), CKR_OK);
  EXPECT_STREQ(buffer, "Somebody");
  EXPECT_EQ(core_->SetVariable("vemox-deletetoken", nullptr), CKR_OK);
  const Read gone = Get("vemox-deletetoken");
  EXPECT_EQ(gone.result, CKR_OK);
  EXPECT_EQ(gone.value, "");

  EXPECT_EQ(core_->SetVariable(nullptr, "x"), CKR_OK);
  EXPECT_EQ(core_->SetVariable("", "x"), CKR_OK);
  EXPECT_EQ(core_->GetPrefixedVariable(nullptr, buffer, sizeof buffer), CKR_FUNCTION_FAILED);
  EXPECT_EQ(core_->SetPrefixedVariable("", "x"), CKR_FUNCTION_FAILED);
  const std::string longName(300, 'n');
  EXPECT_EQ(core_->SetPrefixedVariable(longName.c_str(), "x"), CKR_FUNCTION_FAILED);
}

TEST_F(CryptoKiVariableTest, DeleteTokenWaitsForReinitialisation) {
  const u32 slot = SoftSlot();
  ASSERT_NE(slot, 0u);
  ASSERT_EQ(core_->SetVariable("vemox-deletetoken", kLabel), CKR_OK);
  EXPECT_EQ(SoftSlot(), slot);  // nothing happens yet
  EXPECT_EQ(ListValue("deletetoken"), kLabel);
  EXPECT_EQ(core_->Reinitialize(0, false), CKR_OK);
  EXPECT_EQ(ListValue("deletetoken"), "");
  char* names = VscListTokens();
  EXPECT_TRUE(names == nullptr || std::string(names).find(kLabel) == std::string::npos);
  std::free(names);
}

TEST_F(CryptoKiVariableTest, ActionsOfPlainAndPrefixedNames) {
  EXPECT_EQ(core_->SetVariable("vemox-trace", nullptr), CKR_OK);
  EXPECT_EQ(core_->SetVariable("vemox-refresh", ""), CKR_OK);
  EXPECT_EQ(core_->SetVariable("language", "en_US"), CKR_OK);
  EXPECT_EQ(core_->SetVariable("language", nullptr), CKR_OK);
  EXPECT_EQ(core_->SetVariable("sleep", "1"), CKR_OK);
  EXPECT_EQ(core_->SetVariable("sleep", "-5"), CKR_OK);
  // The token's answer to a MIFARE variable is not passed on.
  EXPECT_EQ(core_->SetVariable("vemox-MIFARE:key", "00"), CKR_OK);

  // The environment: a value already among the entries changes nothing.
  ScopedVariable restore("VEMOX_R1_PATH", "/a;/b");
  EXPECT_EQ(core_->SetVariable("VEMOX_R1_PATH", "/b"), CKR_OK);
  EXPECT_STREQ(std::getenv("VEMOX_R1_PATH"), "/a;/b");
  EXPECT_EQ(core_->SetVariable("VEMOX_R1_PATH", "/c"), CKR_OK);
  const char* now = std::getenv("VEMOX_R1_PATH");
  ASSERT_NE(now, nullptr);
  EXPECT_NE(std::string(now).find("/c"), std::string::npos);
  ScopedVariable fresh("VEMOX_R1_NEW", nullptr);
  EXPECT_EQ(core_->SetVariable("VEMOX_R1_NEW", "v1"), CKR_OK);
  EXPECT_EQ(Get("VEMOX_R1_NEW").value, "v1");
}

TEST_F(CryptoKiVariableTest, ImportTokenAddsTheTokenAndRefusesBadText) {
  bool isProtected = false;
  char* blob = VscReadStorage(kLabel, &isProtected);
  ASSERT_NE(blob, nullptr);
  const std::string text = std::string("Gamma|") + blob;
  std::free(blob);

  EXPECT_EQ(core_->SetVariable("vemox-importtoken", "no bar here"), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(core_->SetVariable("vemox-importtoken", nullptr), CKR_ARGUMENTS_BAD);
  const u32 before = CountSoftSlots();
  EXPECT_EQ(core_->SetVariable("vemox-importtoken", text.c_str()), CKR_OK);
  EXPECT_EQ(CountSoftSlots(), before + 1);  // the new token got its slot at once
  char* names = VscListTokens();
  ASSERT_NE(names, nullptr);
  EXPECT_NE(std::string(names).find("Gamma"), std::string::npos);
  std::free(names);
  // An existing token is never overwritten, and nothing of the text stays.
  EXPECT_EQ(core_->SetVariable("vemox-importtoken", text.c_str()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(Get("vemox-importtoken").value, "");
}

TEST_F(CryptoKiVariableTest, TokenKindSelectionFallsBackToTheWholeTable) {
  core_->Finalize();
  Start("SessionToken=1\n");
  const u32 soft = SoftSlot();
  ASSERT_NE(soft, 0u);
  CToken* softToken = core_->GetToken(soft, false, false);
  CToken* sessionToken = core_->GetToken(kSessionTokenSlotId, false, false);
  ASSERT_NE(softToken, nullptr);
  ASSERT_NE(sessionToken, nullptr);
  EXPECT_EQ(core_->FindTokenByText("vsc"), softToken);
  EXPECT_EQ(core_->FindTokenByText("Virtual"), sessionToken);
  EXPECT_EQ(core_->FindTokenByText("MIFARE"), nullptr);
  EXPECT_EQ(core_->FindTokenByText("0123456789ABCDEF"), nullptr);  // 16 characters: too long
  EXPECT_EQ(core_->FindTokenByText(nullptr), nullptr);

  // A selected slot whose token is of another kind: the lookup clears the
  // selection and still finds the kind elsewhere in the table.
  const std::string sessionSlot = Description(kSessionTokenSlotId);
  ASSERT_FALSE(sessionSlot.empty());
  EXPECT_EQ(core_->SetVariable("vemox-MIFARE:slot", sessionSlot.c_str()), CKR_OK);
  EXPECT_EQ(core_->FindTokenByText("VSC"), softToken);
  EXPECT_EQ(core_->SetTokenVariable("MIFARE", "READER", Description(soft).c_str()), CKR_OK);
  EXPECT_EQ(core_->FindTokenByText("VSC"), softToken);
  EXPECT_EQ(core_->FindTokenByText("Virtual"), sessionToken);
  EXPECT_EQ(core_->SelectSlotByText("No such slot"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(core_->SelectSlotByText((Description(soft) + " x").c_str()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(core_->SetTokenVariable("MIFARE", "slot", nullptr), CKR_FUNCTION_FAILED);

  // The token's own variables: the soft token has none.
  char buffer[16];
  EXPECT_EQ(core_->GetMifareVariable("VSC", "uid", buffer, sizeof buffer), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(core_->SetTokenVariable("VSC", "key", "00"), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(core_->SetTokenVariable("MIFARE", "key", "00"), CKR_FUNCTION_FAILED);
}

TEST_F(CryptoKiVariableTest, SecretsAreNeverReadBack) {
  const char* secrets[] = {"puk", "init", "reset", "createtoken", "user-pin", "so-PIN", "Password", "secret"};
  for (const char* name : secrets) {
    SCOPED_TRACE(name);
    const std::string full = std::string("vemox-") + name;
    ASSERT_EQ(core_->SetVariable(full.c_str(), "12345678"), CKR_OK);
    const Read read = Get(full.c_str());
    EXPECT_EQ(read.result, CKR_OK);
    EXPECT_EQ(read.value, "");
    // The module that consumes it still finds it.
    EXPECT_EQ(ListValue(name), "12345678");
  }
  EXPECT_EQ(core_->SetVariable("vemox-puk", nullptr), CKR_OK);
  EXPECT_EQ(ListValue("puk"), "");
}

// The card profiles read the initialisation script and the PUK through the
// prefixed accessor: there the secrets are found, as set.
TEST_F(CryptoKiVariableTest, ConsumersReadSecretsThroughThePrefixedAccessor) {
  for (const char* name : {"init", "puk", "reset"}) {
    SCOPED_TRACE(name);
    const std::string full = std::string("vemox-") + name;
    ASSERT_EQ(core_->SetVariable(full.c_str(), "3F005015=DF:auto"), CKR_OK);
    char buffer[32] = "x";
    EXPECT_EQ(core_->GetPrefixedVariable(name, buffer, sizeof buffer), CKR_OK);
    EXPECT_STREQ(buffer, "3F005015=DF:auto");
    EXPECT_EQ(Get(full.c_str()).value, "");
    ASSERT_EQ(core_->SetVariable(full.c_str(), nullptr), CKR_OK);
    EXPECT_EQ(core_->GetPrefixedVariable(name, buffer, sizeof buffer), CKR_OK);
    EXPECT_STREQ(buffer, "");
  }
}

TEST_F(CryptoKiVariableTest, RemoteCallersMayNotChangeTheMachine) {
  ScopedVariable restore("VEMOX_R1_REMOTE", "old");
  {
    CCallerScope remote;
    EXPECT_FALSE(CallerIsLocal());
    struct Case {
      const char* name;
      const char* value;
    } refused[] = {
        {"VEMOX_R1_REMOTE", "new"},   {"vemox-refresh", ""},         {"vemox-importtoken", "A|B"},
        {"vemox-createtoken", "VSC"}, {"vemox-deletetoken", kLabel},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(c.name);
      TraceLines::Clear();
      EXPECT_EQ(core_->SetVariable(c.name, c.value), CKR_FUNCTION_FAILED);
      EXPECT_EQ(
          TraceLines::Count(std::string("CryptoKi - Variable '") + c.name + "' refused for a remote caller"),
          1u)
          << TraceLines::Dump();
    }
    EXPECT_STREQ(std::getenv("VEMOX_R1_REMOTE"), "old");
    EXPECT_EQ(ListValue("createtoken"), "");
    EXPECT_EQ(ListValue("deletetoken"), "");
    // Reading and harmless values stay open.
    EXPECT_EQ(Get("VEMOX_R1_REMOTE").value, "old");
    EXPECT_EQ(core_->SetVariable("vemox-number", "7"), CKR_OK);
    // Another thread of the process is a local caller.
    bool otherLocal = false;
    std::thread([&] { otherLocal = CallerIsLocal(); }).join();
    EXPECT_TRUE(otherLocal);
    { CCallerScope nested; }
    EXPECT_FALSE(CallerIsLocal());
  }
  EXPECT_TRUE(CallerIsLocal());
  EXPECT_EQ(core_->SetVariable("vemox-createtoken", "VSC;1;4;8;0;;Local;"), CKR_OK);
  EXPECT_EQ(ListValue("createtoken"), "VSC;1;4;8;0;;Local;");
}

TEST_F(CryptoKiVariableTest, DetailLinesShowValuesButNoSecrets) {
  SetDiagnosticMode(true);
  ScopedVariable a("VEMOX_R1_NAME", nullptr);
  ScopedVariable b("VEMOX_R1_PIN", nullptr);
  ScopedVariable c("VEMOX_R1_LONG", nullptr);
  ScopedVariable d("VEMOX_R1_MISSING", nullptr);
  EXPECT_EQ(core_->SetVariable("VEMOX_R1_NAME", "hello"), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CryptoKi - Variable 'VEMOX_R1_NAME' = 'hello' (5 bytes)"), 1u)
      << TraceLines::Dump();
  EXPECT_EQ(core_->SetVariable("VEMOX_R1_PIN", "97531"), CKR_OK);
  EXPECT_EQ(Get("VEMOX_R1_PIN").value, "97531");
  EXPECT_EQ(core_->SetVariable("vemox-puk", "86420"), CKR_OK);
  EXPECT_EQ(core_->SetVariable("language", ""), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CryptoKi - Variable 'language' = ''"), 1u);

  const std::string longValue(1500, 'L');
  EXPECT_EQ(core_->SetVariable("VEMOX_R1_LONG", longValue.c_str()), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CryptoKi - Variable 'VEMOX_R1_LONG' = '" + std::string(1024, 'L') +
                              " ...' (1500 bytes)"),
            1u);
  EXPECT_EQ(Get("VEMOX_R1_MISSING").result, CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("CryptoKi - Variable 'VEMOX_R1_MISSING' missing"), 1u);
  EXPECT_EQ(Get("vemox-nothing").result, CKR_OK);
  EXPECT_EQ(TraceLines::Count("CryptoKi - Variable 'vemox-nothing' empty"), 1u);
  EXPECT_EQ(TraceLines::Count("97531"), 0u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("86420"), 0u) << TraceLines::Dump();

  // Without the detail switch nothing is written.
  SetDiagnosticMode(false);
  TraceLines::Clear();
  EXPECT_EQ(core_->SetVariable("VEMOX_R1_NAME", "again"), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CryptoKi - Variable"), 0u);
}

}  // namespace

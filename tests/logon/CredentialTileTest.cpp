// The logon tile's own fields walked as LogonUI walks them: which fields a
// token's state shows (PIN, PUK unlock, PIN change, loading, missing and
// empty tiles), the texts' mode keys, the positions text with its mask, the
// 256-byte text buffers and their limits, the submit button's neighbour
// and the field options.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonTestPki.h"
#include "logon/LogonUiHarness.h"
#include "pki/Certificate.h"
#include "platform/Ole32.h"
#include "system/LoadOle32.h"
#include "system/OleForwarding.h"
#include "tokens/TokenList.h"

namespace {

constexpr i32 kUnexpected = static_cast<i32>(0x8000FFFF);
constexpr i32 kInvalidArgument = static_cast<i32>(0x80070057);

// Field ids of the table (own fields only, so the index is the id).
enum : u32 {
  kImage = 0, kTitle = 1, kSubtitle = 2, kInformation = 3, kUsername = 4, kDomain = 5, kPin = 6,
  kHint = 7, kChallenge = 8, kResponse = 9, kPuk = 10, kNewPin = 11, kConfirmPin = 12, kExtraInformation = 13,
  kLink = 14,
  kSubmit = 15
};

using logonui::CredentialEvents;
using logonui::TileWalk;

std::vector<u32> TableTypes() {
  std::vector<u32> types;
  for (u32 field = 0; field < kFieldCount; ++field) types.push_back(CredentialFieldTable()[field].descriptor.fieldType);
  return types;
}

class CredentialTile : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // Every component, so that a locked card gets the unlock fields.
    Write(MainPath(), "[CredentialProvider]\nComponentEnable=1\n");
    CredentialConfigRelease();
  }
  void TearDown() override {
    for (CCredential* tile : tiles_) tile->Release();
    for (CCredentialProvider* provider : providers_) provider->Release();
    CredentialConfigRelease();
    ConfigTestRoot::TearDown();
  }

  // A tile of the kind and scenario with all 16 table fields of its own.
  CCredential* Tile(u32 kind, u32 scenario) {
    auto* provider = new CCredentialProvider(kind);
    providers_.push_back(provider);
    auto* tile = new CCredential(scenario, false, provider);
    tiles_.push_back(tile);
    EXPECT_EQ(tile->Initialize(0, CredentialFieldTable(), kFieldCount, nullptr, 0), 0);
    return tile;
  }

  std::vector<CCredentialProvider*> providers_;
  std::vector<CCredential*> tiles_;
};

// How the tile is given its token.
enum class Token { Certificate, Loading, Missing, Empty };

struct StateCase {
  const char* name;
  u32 scenario;
  Token token;
  u32 flags;
  const char* modeKey;
  std::vector<u32> shown;  // besides Submit, the information fields and the descriptor-decided ones
  i32 focused;             // the field with the focus, -1 none
  u32 submitNeighbour;
};

const StateCase kStateCases[] = {
    {"pin", kUsageScenarioLogon, Token::Certificate, 0x8, "cp-std", {kPin}, kPin, kPin},
    {"locked", kUsageScenarioLogon, Token::Certificate, 0x40008, "cp-unlockpin-puk",
     {kPuk, kNewPin, kConfirmPin}, kPuk, kConfirmPin},
    {"change", kUsageScenarioChangePassword, Token::Certificate, 0x8, "cp-changepin",
     {kPin, kNewPin, kConfirmPin}, kPin, kConfirmPin},
    {"loading", kUsageScenarioLogon, Token::Loading, 0, "cp-load", {}, -1, 0xFFFFFFFF},
    {"missing", kUsageScenarioLogon, Token::Missing, 0, "cp-missing", {}, -1, kPin},
    {"empty", kUsageScenarioLogon, Token::Empty, 0x8, "cp-empty", {}, -1, kPin},
};

TEST_F(CredentialTile, FieldStatesPerMode) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  const auto& der = logontest::LogonPki::Get()["ann"].certificate;
  for (const StateCase& c : kStateCases) {
    SCOPED_TRACE(c.name);
    CCredential* tile = Tile(1, c.scenario);
    TokenListEntry entry{};
    std::strcpy(entry.description, "Reader 0");
    entry.present = 1;
    entry.tokenFlags = c.flags;
    CertificateRecord* certificate = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    ASSERT_NE(certificate, nullptr);
    switch (c.token) {
      case Token::Certificate:
        ASSERT_EQ(tile->SetInformation(1, nullptr, false, certificate, "csp", "container", 1, &entry, nullptr), 0);
        break;
      case Token::Loading:
        ASSERT_EQ(tile->SetInformation(1, "Reader 0", true, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
        break;
      case Token::Missing:
        ASSERT_EQ(tile->SetInformation(1, "Reader 0", false, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
        break;
      case Token::Empty:
        ASSERT_EQ(tile->SetInformation(1, nullptr, false, nullptr, nullptr, nullptr, 0, &entry, nullptr), 0);
        break;
    }
    CertificateFree(certificate);
    u32 index = 9;
    const char* key = tile->GetModeTextKey(kTitle, &index);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, c.modeKey);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(tile->GetModeTextKey(kPin, &index), nullptr);

    CredentialEvents events;
    const TileWalk walk = logonui::WalkTile(tile, TableTypes(), &events, &CoTaskMemFree);
    EXPECT_EQ(walk.advise, 0);
    EXPECT_EQ(walk.selected, 0);
    EXPECT_EQ(walk.autoLogon, 0);
    EXPECT_EQ(walk.deselected, 0);
    EXPECT_EQ(walk.unadvise, 0);
    EXPECT_EQ(events.references.load(), 1u);
    for (u32 field = 0; field < kFieldCount; ++field) {
      SCOPED_TRACE(field);
      const logonui::TileField& f = walk.fields[field];
      EXPECT_EQ(f.stateResult, 0);
      u32 expected = kFieldStateHidden;
      if (field == kImage || field == kTitle || field == kSubtitle)
        expected = kFieldStateBoth;
      else if (field == kSubmit || field == kInformation || field == kExtraInformation)
        expected = kFieldStateSelected;
      for (u32 shown : c.shown)
        if (shown == field) expected = kFieldStateSelected;
      EXPECT_EQ(f.state, expected);
      // Hidden fields keep their descriptor's interactive state.
      if (f.state != kFieldStateHidden)
        EXPECT_EQ(f.interactive == kFieldInteractiveFocused, static_cast<i32>(field) == c.focused);
    }
    // Without configured texts the information fields hide once read.
    for (u32 field : {kInformation, kExtraInformation}) {
      EXPECT_EQ(events.states.count(field), 1u) << field;
      u32 state = 99, interactive = 99;
      EXPECT_EQ(tile->GetFieldState(field, &state, &interactive), 0);
      EXPECT_EQ(state, kFieldStateHidden) << field;
    }
    EXPECT_EQ(events.states.count(kPin), 0u);
    u32 neighbour = 0;
    EXPECT_EQ(tile->GetSubmitButtonValue(kSubmit, &neighbour), 0);
    EXPECT_EQ(neighbour, c.submitNeighbour);
  }
}

TEST_F(CredentialTile, PositionsTextAndMask) {
  CCredential* tile = Tile(1, kUsageScenarioLogon);
  EXPECT_EQ(tile->RoleField(CCredential::RoleTitle), static_cast<i32>(kTitle));
  EXPECT_EQ(tile->RoleField(CCredential::RoleSubmit), static_cast<i32>(kSubmit));
  struct Case {
    const char* text;
    i32 image, submit, title;
    u32 mask;
  };
  const Case cases[] = {
      {"0,1,2:0x10", 0, 1, 2, 0x10},
      {"0,1,-:0x10", 0, 1, -1, 0x10},
      // Items longer than three characters count with their first three.
      {"0x0004,,0x3", 0, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tile->SetFieldPositions(c.text);
    EXPECT_EQ(tile->RoleField(CCredential::RoleImage), c.image);
    EXPECT_EQ(tile->RoleField(CCredential::RoleSubmit), c.submit);
    EXPECT_EQ(tile->RoleField(CCredential::RoleTitle), c.title);
    // The roles after the three keep the fields of their table keys.
    EXPECT_EQ(tile->RoleField(CCredential::RoleUsername), static_cast<i32>(kUsername));
    EXPECT_EQ(tile->RoleField(CCredential::RolePin), static_cast<i32>(kPin));
    EXPECT_EQ(tile->HiddenMask(), c.mask);
  }
  // The mask hides a field that would be shown.
  u32 state = 99, interactive = 99;
  tile->SetFieldPositions("0,1,2");
  EXPECT_EQ(tile->GetFieldState(kInformation, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateSelected);
  tile->SetFieldPositions("0,1,2:0x8");
  EXPECT_EQ(tile->GetFieldState(kInformation, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateHidden);
  tile->SetFieldPositions("0,1,2:0x10");
  EXPECT_EQ(tile->GetFieldState(kUsername, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateHidden);
  // Field 1 now holds the Submit role.
  EXPECT_EQ(tile->GetFieldState(1, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateSelected);
  tile->SetFieldPositions(nullptr);
  EXPECT_EQ(tile->RoleField(CCredential::RoleImage), -1);
  EXPECT_EQ(tile->RoleField(CCredential::RoleConfirmPin), -1);
  EXPECT_EQ(tile->RoleField(CCredential::RoleHint), static_cast<i32>(kHint));  // not set by the text
  EXPECT_EQ(tile->HiddenMask(), 0u);
}

std::u16string ReadText(CCredential* tile, u32 field) {
  char16_t* text = nullptr;
  EXPECT_EQ(tile->GetStringValue(field, &text), 0);
  std::u16string value = text ? text : u"";
  CoTaskMemFree(text);
  return value;
}

TEST_F(CredentialTile, TextBuffersAndTheirLimits) {
  CCredential* tile = Tile(1, kUsageScenarioLogon);
  const std::u16string ascii255(255, u'a');
  const std::u16string ascii256(256, u'a');
  const std::u16string twoByte127(127, u'\u00e9');  // 254 bytes
  const std::u16string twoByte128(128, u'\u00e9');  // 256 bytes: no room for the terminator
  for (u32 field : {kUsername, kDomain, kPin, kPuk, kResponse, kNewPin, kConfirmPin}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(tile->SetStringValue(field, u"start"), 0);
    struct Case {
      const std::u16string* text;
      i32 rv;
      std::u16string after;
    };
    const Case cases[] = {
        {&ascii256, kInvalidArgument, u"start"},
        {&twoByte128, kInvalidArgument, u"start"},
        {&ascii255, 0, ascii255},
        {&twoByte127, 0, twoByte127},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(tile->SetStringValue(field, c.text->c_str()), c.rv) << c.text->size();
      EXPECT_EQ(ReadText(tile, field), c.after) << c.text->size();
      EXPECT_EQ(tile->SetStringValue(field, u"start"), 0);
    }
    EXPECT_EQ(tile->SetStringValue(field, nullptr), 0);
    EXPECT_EQ(ReadText(tile, field), u"");
  }
  // The PUK and the response share one buffer; the hint keeps UTF-16.
  EXPECT_EQ(tile->SetStringValue(kPuk, u"12345678"), 0);
  EXPECT_EQ(ReadText(tile, kResponse), u"12345678");
  EXPECT_EQ(tile->SetStringValue(kHint, ascii255.c_str()), 0);
  // Fields of no input and unknown fields are refused.
  EXPECT_EQ(tile->SetStringValue(kSubmit, u"x"), kInvalidArgument);
  EXPECT_EQ(tile->SetStringValue(99, u"x"), kInvalidArgument);
  u32 state = 99, interactive = 99;
  EXPECT_EQ(tile->GetFieldState(99, &state, &interactive), kInvalidArgument);
  EXPECT_EQ(state, kFieldStateHidden);
  // Without a challenge the challenge field reads empty.
  EXPECT_EQ(ReadText(tile, kChallenge), u"");

  // New information wipes what was typed.
  EXPECT_EQ(tile->SetStringValue(kPin, u"123456"), 0);
  EXPECT_EQ(tile->SetStringValue(kNewPin, u"654321"), 0);
  ASSERT_EQ(tile->SetInformation(1, "Reader 0", true, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(ReadText(tile, kPin), u"");
  EXPECT_EQ(ReadText(tile, kNewPin), u"");
  EXPECT_EQ(ReadText(tile, kPuk), u"");
}

TEST_F(CredentialTile, OptionsCommandsAndLogonCalls) {
  CCredential* tile = Tile(1, kUsageScenarioLogon);
  for (u32 field = 0; field < kFieldCount; ++field) {
    u32 options = 99;
    EXPECT_EQ(tile->GetFieldOptions(field, &options), 0);
    const bool secret = field == kPin || field == kPuk || field == kNewPin || field == kConfirmPin;
    EXPECT_EQ(options, secret ? 1u : 0u) << field;
  }
  // The interface of the options is not given out.
  void* object = nullptr;
  EXPECT_NE(tile->QueryInterface(&kIidCredentialProviderCredentialWithFieldOptions, &object), 0);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(tile->QueryInterface(&kIidCredentialProviderCredential3, &object), 0);
  ASSERT_NE(object, nullptr);
  static_cast<WinUnknown*>(object)->Release();

  i32 checked = 0;
  char16_t* label = nullptr;
  EXPECT_EQ(tile->GetCheckboxValue(kPin, &checked, &label), kUnexpected);
  u32 count = 0, selected = 0;
  EXPECT_EQ(tile->GetComboBoxValueCount(kPin, &count, &selected), kInvalidArgument);
  EXPECT_EQ(tile->CommandLinkClicked(kLink), kUnexpected);
  u32 response = 0, icon = 0;
  CredentialSerialization serialization{};
  char16_t* status = nullptr;
  // A tile without a certificate has nothing to serialize.
  EXPECT_EQ(tile->GetSerialization(&response, &serialization, &status, &icon), 0);
  EXPECT_EQ(response, 0u);
  EXPECT_EQ(serialization.bytes, nullptr);
  EXPECT_EQ(status, nullptr);
}

}  // namespace

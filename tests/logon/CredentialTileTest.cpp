// The logon tile's own fields walked as LogonUI walks them: which fields a
// token's state shows (PIN, PUK unlock, PIN change, loading, missing and
// empty tiles), the texts' mode keys, the positions text with its mask, the
// 256-byte text buffers and their limits, the submit button's neighbour
// and the field options.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonTestPki.h"
#include "logon/LogonUiHarness.h"
#include "pki/Certificate.h"
#include "logon/LogonHelpers.h"
#include "platform/Gdi32.h"
#include "platform/Ole32.h"
#include "system/IconImages.h"
#include "system/LoadGDI32.h"
#include "system/LoadOle32.h"
#include "system/OleForwarding.h"
#include "system/OsFolder.h"
#include "system/OsResource.h"
#include "system/OsTrust.h"
#include "system/OsWindow.h"
#include "tokens/TokenList.h"
#include "tokens/TokenListTestSupport.h"

namespace {

// COM result codes as signed values: the literals have the top bit set, so the cast keeps the bit
// pattern and yields the negative number that the tile's methods return and the tests compare
// with.
constexpr i32 kNotImplemented = static_cast<i32>(0x80004001);
constexpr i32 kUnexpected = static_cast<i32>(0x8000FFFF);
constexpr i32 kInvalidArgument = static_cast<i32>(0x80070057);

// Field ids of the table (own fields only, so the index is the id).
enum : u32 {
  // The order must match CredentialFieldTable(). These ids hold only for a tile without a wrapped
  // credential. Fields of a wrapped credential come first and shift the own ones: with two of them
  // the PIN is field 2 + 6 = 8.
  kImage = 0, kTitle = 1, kSubtitle = 2, kInformation = 3, kUsername = 4, kDomain = 5, kPin = 6,
  kHint = 7, kChallenge = 8, kResponse = 9, kPuk = 10, kNewPin = 11, kConfirmPin = 12, kExtraInformation = 13,
  kLink = 14,
  kSubmit = 15
};

using logonui::CredentialEvents;
using logonui::TileWalk;

// The vector's index is the field id, so TileWalk::fields can be indexed with the same constants
// after WalkTile has received this list.
std::vector<u32> TableTypes() {
  std::vector<u32> types;
  for (u32 field = 0; field < kFieldCount; ++field) types.push_back(CredentialFieldTable()[field].descriptor.fieldType);
  return types;
}

// Keeps every provider and tile that a test makes through Tile() and releases them after the test.
// Tests that build a tile by hand either add it to these lists or release it themselves.
class CredentialTile : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // Every component, so that a locked card gets the unlock fields.
    Write(MainPath(), "[CredentialProvider]\nComponentEnable=1\n");
    // Each time the tests rewrite the configuration they release the loaded one as well, so tiles
    // made afterwards work with the new text.
    CredentialConfigRelease();
  }
  void TearDown() override {
    // Tiles go before providers because a tile is constructed with a pointer to its provider. The
    // configuration is released after both, and the base class takes down the test root last.
    for (CCredential* tile : tiles_) tile->Release();
    for (CCredentialProvider* provider : providers_) provider->Release();
    CredentialConfigRelease();
    ConfigTestRoot::TearDown();
  }

  // A tile of the kind and scenario with all 16 table fields of its own.
  CCredential* Tile(u32 kind, u32 scenario) {
    // The provider is listed for TearDown before the tile is made. Initialize then gets mode 0,
    // the whole table and no wrapped credential. The check is an EXPECT because ASSERT can't be
    // used in a function that returns a value.
    auto* provider = new CCredentialProvider(kind);
    providers_.push_back(provider);
    auto* tile = new CCredential(scenario, false, provider);
    tiles_.push_back(tile);
    EXPECT_EQ(tile->Initialize(0, CredentialFieldTable(), kFieldCount, nullptr, 0), 0);
    return tile;
  }

  // Each entry stands for one reference that TearDown gives back. A test that releases a listed
  // tile itself has to take it out of the vector first, or it would be released twice.
  std::vector<CCredentialProvider*> providers_;
  std::vector<CCredential*> tiles_;
};

// How the tile is given its token.
enum class Token { Certificate, Loading, Missing, Empty };

// One row of the mode table: the inputs are the scenario, the way the token is given and its
// flags; the rest is what the tile must answer.
struct StateCase {
  const char* name;
  u32 scenario;
  Token token;
  // Token flags of the list entry. Only the rows that hand an entry to SetInformation use them, so
  // the loading and missing rows leave them 0.
  u32 flags;
  const char* modeKey;
  std::vector<u32> shown;  // besides Submit, the information fields and the descriptor-decided ones
  i32 focused;             // the field with the focus, -1 none
  // The id that GetSubmitButtonValue must answer. The loading row expects 0xFFFFFFFF, which is no
  // field of the table.
  u32 submitNeighbour;
};

// Where input fields show, the first has the focus and the last is Submit's neighbour: the locked
// row shows 10, 11 and 12, focuses 10 (PUK) and puts Submit next to 12 (the confirmation). The
// missing and empty rows show no input, yet still name the hidden PIN field as neighbour.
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

// For each row a fresh tile gets its token, is asked for its mode key, is walked from Advise to
// UnAdvise, and is then asked again for what the walk has changed.
TEST_F(CredentialTile, FieldStatesPerMode) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  const auto& der = logontest::LogonPki::Get()["ann"].certificate;
  for (const StateCase& c : kStateCases) {
    SCOPED_TRACE(c.name);
    CCredential* tile = Tile(1, c.scenario);
    // Zeroed first, so the strings not filled in here are empty and the one copied in is
    // terminated.
    TokenListEntry entry{};
    std::strcpy(entry.description, "Reader 0");
    entry.present = 1;
    entry.tokenFlags = c.flags;
    // Made for every row, though only the Certificate case passes it on; that way the single free
    // below fits all cases.
    CertificateRecord* certificate = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    ASSERT_NE(certificate, nullptr);
    // The arguments alone tell the four situations apart: a certificate with an entry is a usable
    // card, a reader name with the flag true is loading, the same name with false is missing, and
    // an entry without a certificate is an empty card.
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
    // The test's record is gone before the walk starts, so the tile has to answer everything below
    // without the caller's pointer.
    CertificateFree(certificate);
    // Preset to a value that is not expected, so the later comparison with 0 shows that the call
    // wrote the index.
    u32 index = 9;
    const char* key = tile->GetModeTextKey(kTitle, &index);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, c.modeKey);
    EXPECT_EQ(index, 0u);
    // Only text fields have a mode key; for an input field such as the PIN the answer is null.
    EXPECT_EQ(tile->GetModeTextKey(kPin, &index), nullptr);

    CredentialEvents events;
    // CoTaskMemFree is handed along as the function that frees the texts the tile gives out, the
    // same one that ReadText uses.
    const TileWalk walk = logonui::WalkTile(tile, TableTypes(), &events, &CoTaskMemFree);
    EXPECT_EQ(walk.advise, 0);
    EXPECT_EQ(walk.selected, 0);
    EXPECT_EQ(walk.autoLogon, 0);
    EXPECT_EQ(walk.deselected, 0);
    EXPECT_EQ(walk.unadvise, 0);
    // The sink starts with one reference of its own. Finding one again after UnAdvise shows that
    // the tile gave back what Advise took.
    EXPECT_EQ(events.references.load(), 1u);
    // The expected state is built in three layers: hidden by default, then the fixed states of
    // image, titles, Submit and information fields, then the row's own list. In the locked row
    // field 10 ends as selected, while field 6 (PIN) stays hidden.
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
      // The walk saw these fields as selected; reading their empty text then made the tile tell
      // the sink a new state. A count of 1 says that the field was told, not how often.
      EXPECT_EQ(events.states.count(field), 1u) << field;
      // 99 is neither a state nor an interactive state, so values left unwritten by the call would
      // show up in the comparison.
      u32 state = 99, interactive = 99;
      EXPECT_EQ(tile->GetFieldState(field, &state, &interactive), 0);
      EXPECT_EQ(state, kFieldStateHidden) << field;
    }
    // The PIN field's state is settled before the walk begins, so no change of it may reach the
    // sink.
    EXPECT_EQ(events.states.count(kPin), 0u);
    u32 neighbour = 0;
    EXPECT_EQ(tile->GetSubmitButtonValue(kSubmit, &neighbour), 0);
    EXPECT_EQ(neighbour, c.submitNeighbour);
  }
}

// Positions are given as image, submit and title ids, optionally followed by a colon and a mask of
// hidden fields. The same tile takes one text after the other, so each must fully replace what the
// one before had set.
TEST_F(CredentialTile, PositionsTextAndMask) {
  CCredential* tile = Tile(1, kUsageScenarioLogon);
  EXPECT_EQ(tile->RoleField(CCredential::RoleTitle), static_cast<i32>(kTitle));
  EXPECT_EQ(tile->RoleField(CCredential::RoleSubmit), static_cast<i32>(kSubmit));
  struct Case {
    const char* text;
    i32 image, submit, title;
    u32 mask;
  };
  // "0,1,2:0x10" gives image 0, submit 1, title 2 and mask 0x10, and a "-" gives -1, no field. In
  // the last text "0x0004" is cut to "0x0" and reads 0, "0x3" reads 3, and the empty item in the
  // middle reads 1, not -1. Without a colon the mask is 0, although the previous text had set
  // 0x10.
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
  // Bit n of the mask hides field n. Without a mask field 3 (information) is selected; 0x8 is bit
  // 3 and hides it, and 0x10 is bit 4 and hides field 4 (user name).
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
  // A null text leaves the roles it would place, as well as the confirmation role, without a field
  // (-1) and clears the mask.
  tile->SetFieldPositions(nullptr);
  EXPECT_EQ(tile->RoleField(CCredential::RoleImage), -1);
  EXPECT_EQ(tile->RoleField(CCredential::RoleConfirmPin), -1);
  EXPECT_EQ(tile->RoleField(CCredential::RoleHint), static_cast<i32>(kHint));  // not set by the text
  EXPECT_EQ(tile->HiddenMask(), 0u);
}

// Reads a field as a string value and frees the tile's copy. A null text counts as empty, so a
// test that must tell null from empty can't use this helper.
std::u16string ReadText(CCredential* tile, u32 field) {
  char16_t* text = nullptr;
  EXPECT_EQ(tile->GetStringValue(field, &text), 0);
  std::u16string value = text ? text : u"";
  CoTaskMemFree(text);
  return value;
}

// Input is kept as UTF-8 in 256 bytes including the terminator, so the limit counts bytes and not
// characters: 255 letters "a" just fit, while "é" takes two bytes and only 127 of them fit.
TEST_F(CredentialTile, TextBuffersAndTheirLimits) {
  CCredential* tile = Tile(1, kUsageScenarioLogon);
  const std::u16string ascii255(255, u'a');
  const std::u16string ascii256(256, u'a');
  const std::u16string twoByte127(127, u'\u00e9');  // 254 bytes
  const std::u16string twoByte128(128, u'\u00e9');  // 256 bytes: no room for the terminator
  // Each field is finished before the next one starts. This matters for the PUK and the response,
  // which share a buffer and would otherwise overwrite each other's text.
  for (u32 field : {kUsername, kDomain, kPin, kPuk, kResponse, kNewPin, kConfirmPin}) {
    SCOPED_TRACE(field);
    // A known text to start from: a refused input must leave exactly this behind, neither a cut
    // text nor an empty one.
    EXPECT_EQ(tile->SetStringValue(field, u"start"), 0);
    struct Case {
      const std::u16string* text;
      i32 rv;
      std::u16string after;
    };
    // The refused lengths expect the old text, the accepted ones their own. 256 letters need 257
    // bytes with the terminator; 127 times two bytes plus the terminator make 255.
    const Case cases[] = {
        {&ascii256, kInvalidArgument, u"start"},
        {&twoByte128, kInvalidArgument, u"start"},
        {&ascii255, 0, ascii255},
        {&twoByte127, 0, twoByte127},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(tile->SetStringValue(field, c.text->c_str()), c.rv) << c.text->size();
      EXPECT_EQ(ReadText(tile, field), c.after) << c.text->size();
      // Puts the known text back, so the next row does not depend on what this one stored.
      EXPECT_EQ(tile->SetStringValue(field, u"start"), 0);
    }
    // Null is accepted as input and clears the field.
    EXPECT_EQ(tile->SetStringValue(field, nullptr), 0);
    EXPECT_EQ(ReadText(tile, field), u"");
  }
  // The PUK and the response share one buffer; the hint keeps UTF-16.
  EXPECT_EQ(tile->SetStringValue(kPuk, u"12345678"), 0);
  EXPECT_EQ(ReadText(tile, kResponse), u"12345678");
  // 255 characters are accepted here as well; the text is not read back, only the result is
  // checked.
  EXPECT_EQ(tile->SetStringValue(kHint, ascii255.c_str()), 0);
  // Fields of no input and unknown fields are refused.
  EXPECT_EQ(tile->SetStringValue(kSubmit, u"x"), kInvalidArgument);
  EXPECT_EQ(tile->SetStringValue(99, u"x"), kInvalidArgument);
  u32 state = 99, interactive = 99;
  // Even with an unknown id the state is written, as hidden, so a caller that ignores the result
  // does not show the field.
  EXPECT_EQ(tile->GetFieldState(99, &state, &interactive), kInvalidArgument);
  EXPECT_EQ(state, kFieldStateHidden);
  // Without a challenge the challenge field reads empty.
  EXPECT_EQ(ReadText(tile, kChallenge), u"");

  // New information wipes what was typed.
  EXPECT_EQ(tile->SetStringValue(kPin, u"123456"), 0);
  EXPECT_EQ(tile->SetStringValue(kNewPin, u"654321"), 0);
  // The switch to a loading tile alone has to do the wiping; nothing clears the fields in between.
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
    // Only the four fields that take a PIN or PUK answer 1. The response answers 0, although it
    // shares its buffer with the PUK.
    const bool secret = field == kPin || field == kPuk || field == kNewPin || field == kConfirmPin;
    EXPECT_EQ(options, secret ? 1u : 0u) << field;
  }
  // The interface of the options is not given out.
  void* object = nullptr;
  // GetFieldOptions can be called on the class directly, but QueryInterface must refuse its
  // interface and set the pointer to null.
  EXPECT_NE(tile->QueryInterface(&kIidCredentialProviderCredentialWithFieldOptions, &object), 0);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(tile->QueryInterface(&kIidCredentialProviderCredential3, &object), 0);
  ASSERT_NE(object, nullptr);
  // A successful QueryInterface hands out a reference, which has to go back here, or the tile
  // would outlive TearDown.
  static_cast<WinUnknown*>(object)->Release();

  i32 checked = 0;
  char16_t* label = nullptr;
  // The refusals differ by method: the checkbox call answers E_UNEXPECTED, the combo box call
  // E_INVALIDARG. The link is refused too, as no CommandLink is configured.
  EXPECT_EQ(tile->GetCheckboxValue(kPin, &checked, &label), kUnexpected);
  u32 count = 0, selected = 0;
  EXPECT_EQ(tile->GetComboBoxValueCount(kPin, &count, &selected), kInvalidArgument);
  EXPECT_EQ(tile->CommandLinkClicked(kLink), kUnexpected);
  u32 response = 0, icon = 0;
  // Zeroed, so the null check on the bytes below also holds when the call leaves the structure
  // alone.
  CredentialSerialization serialization{};
  char16_t* status = nullptr;
  // A tile without a certificate has nothing to serialize.
  EXPECT_EQ(tile->GetSerialization(&response, &serialization, &status, &icon), 0);
  EXPECT_EQ(response, 0u);
  EXPECT_EQ(serialization.bytes, nullptr);
  EXPECT_EQ(status, nullptr);
}

// A tile of the card's certificate on "Reader 0" with the card's serial
// number and token flags.
void GiveCard(CCredential* tile, u32 flags, const char* serial = "SN-4711") {
  TokenListEntry entry{};
  std::strcpy(entry.description, "Reader 0");
  std::strcpy(entry.label, "Ann's card");
  // OnTokenUnlocked names a card by this number, so it decides whether the news concerns this
  // tile.
  std::strcpy(entry.serialNumber, serial);
  entry.present = 1;
  entry.tokenFlags = flags;
  const auto& der = logontest::LogonPki::Get()["ann"].certificate;
  CertificateRecord* certificate = CertificateCreate(der.data(), static_cast<u32>(der.size()));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(tile->SetInformation(1, nullptr, false, certificate, "csp", "container", 1, &entry, nullptr), 0);
  CertificateFree(certificate);
}

// Another tile of the card unlocked its PIN: this tile turns from PUK to
// PIN at its next selection, the changes told in one batch (or one by one
// to a sink without batches); news of another card changes nothing.
TEST_F(CredentialTile, AnUnlockByAnotherTileShowsAtTheNextSelection) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  // The second round uses a sink without batches, where the same changes must arrive one by one.
  // Each round makes a new tile, since the first ends in PIN mode.
  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches);
    CCredential* tile = Tile(1, kUsageScenarioLogon);
    // 0x40008 makes the card a locked one, so the walk below has to find the PUK shown and the PIN
    // hidden.
    ASSERT_NO_FATAL_FAILURE(GiveCard(tile, 0x40008));
    CredentialEvents events;
    events.batches = batches;
    const TileWalk walk = logonui::WalkTile(tile, TableTypes(), &events, &CoTaskMemFree);
    ASSERT_EQ(walk.fields[kPuk].state, kFieldStateSelected);
    ASSERT_EQ(walk.fields[kPin].state, kFieldStateHidden);
    // The walk ended with UnAdvise, so the sink has to be connected again before any change can
    // reach it.
    ASSERT_EQ(tile->Advise(&events), 0);
    // Drops what the walk reported. The two counters can't be cleared this way, so their values
    // are remembered and compared later.
    events.states.clear();
    const u32 begun = events.begun.load(), outside = events.statesOutsideBatch.load();
    i32 autoLogon = 0;
    // A serial number other than the card's: the next selection must tell no state and open no
    // batch.
    tile->OnTokenUnlocked("SN-0815", false);
    ASSERT_EQ(tile->SetSelected(&autoLogon), 0);
    EXPECT_TRUE(events.states.empty());
    EXPECT_EQ(events.begun.load(), begun);

    // With the card's own number the news is only noted; the fields change in SetSelected, which
    // is why the states are checked after that call.
    tile->OnTokenUnlocked("SN-4711", false);
    ASSERT_EQ(tile->SetSelected(&autoLogon), 0);
    // PIN and PUK trade places: the PIN field is told as selected, the three unlock fields as
    // hidden.
    EXPECT_EQ(events.states[kPin], kFieldStateSelected);
    for (u32 field : {kPuk, kNewPin, kConfirmPin}) EXPECT_EQ(events.states[field], kFieldStateHidden) << field;
    // With batches, at least one was opened and no state came outside of one. Without them the
    // counter must still be 0 from the start of this round.
    if (batches) {
      EXPECT_GT(events.begun.load(), begun);
      EXPECT_EQ(events.statesOutsideBatch.load(), outside);
    } else {
      EXPECT_EQ(events.begun.load(), 0u);
    }
    // Every batch that was begun has to be ended; this holds for both sinks, as 0 equals 0 without
    // batches.
    EXPECT_EQ(events.begun.load(), events.ended.load());
    // The tile's own answers must agree with what the sink was told, and the focus has moved to
    // the PIN.
    u32 state = 99, interactive = 99;
    EXPECT_EQ(tile->GetFieldState(kPin, &state, &interactive), 0);
    EXPECT_EQ(state, kFieldStateSelected);
    EXPECT_EQ(interactive, kFieldInteractiveFocused);
    u32 index = 0;
    EXPECT_STREQ(tile->GetModeTextKey(kTitle, &index), "cp-std");
    // A failed unlock elsewhere leaves the PIN locked; the fields are told
    // again at the next selection all the same.
    const u32 before = events.begun.load();
    // The second argument tells whether the unlock failed.
    tile->OnTokenUnlocked("SN-4711", true);
    ASSERT_EQ(tile->SetSelected(&autoLogon), 0);
    if (batches) EXPECT_GT(events.begun.load(), before);
    // The sink is a local of this round while the tile lives until TearDown, so the tile must let
    // go of it here.
    EXPECT_EQ(tile->UnAdvise(), 0);
    EXPECT_EQ(events.references.load(), 1u);
  }
}

// The lines written about the token before a logon: its names and the PIN
// state of the flags, the strongest first.
TEST_F(CredentialTile, TracedInformation) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  struct Case {
    // The rows add one bit at a time: 0x10000 alone gives COUNT LOW, with 0x20000 as well it is
    // FINAL TRY, and with 0x40000 too it is LOCKED. 0x70000 has the same three bits but lacks 0x8
    // and gets no status line. 0x100 adds the line about the protected path.
    u32 flags;
    const char* status;  // null: no status line
    bool protectedPath;
  } cases[] = {
      {0x8, nullptr, false},          {0x10008, "COUNT LOW", false}, {0x30008, "FINAL TRY", false},
      {0x70008, "LOCKED", false},     {0x70000, nullptr, false},     {0x108, nullptr, true},
  };
  TraceLines::Clear();
  // Trace lines go to the collector until the callback is set back to null at the end of the test.
  TraceSetCallback(TraceLines::Collect);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    CCredential* tile = Tile(1, kUsageScenarioLogon);
    ASSERT_NO_FATAL_FAILURE(GiveCard(tile, c.flags));
    // Giving the card may write lines of its own; clearing here leaves only those of
    // TraceInformation to be counted.
    TraceLines::Clear();
    tile->TraceInformation();
    EXPECT_EQ(TraceLines::Count("Credential - CSP: 'csp'"), 1u);
    EXPECT_EQ(TraceLines::Count("Credential - Container: 'container'"), 1u);
    EXPECT_EQ(TraceLines::Count("Credential - Slot: 'Reader 0'"), 1u);
    EXPECT_EQ(TraceLines::Count("Credential - Label: 'Ann's card'"), 1u);
    EXPECT_EQ(TraceLines::Count("Credential - Number: 'SN-4711'"), 1u);
    // Counting the bare prefix first shows that there is a single status line; the next check
    // shows that it is the right one. A weaker status written in addition would be caught here.
    EXPECT_EQ(TraceLines::Count("Credential - PIN status: "), c.status ? 1u : 0u) << TraceLines::Dump();
    if (c.status) EXPECT_EQ(TraceLines::Count(std::string("Credential - PIN status: ") + c.status), 1u);
    EXPECT_EQ(TraceLines::Count("PROTECTED AUTHENTICATION PATH"), c.protectedPath ? 1u : 0u);
  }
  TraceSetCallback(nullptr);
}

// Whether the PIN field is skipped is decided once, and only for a tile
// with a key container and ModeAllowNoNeedPIN that is not unlocking: a
// container the key storage does not know asks for the PIN.
TEST_F(CredentialTile, SkippingThePinIsDecidedOnce) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  // The first row meets all conditions and decides once. The second lacks the mode and the third
  // is unlocking (0x40008), so neither may decide at all.
  struct Case {
    u32 mode;
    u32 flags;
    u32 decisions;
  } cases[] = {{kModeAllowNoNeedPin, 0x8, 1}, {0, 0x8, 0}, {kModeAllowNoNeedPin, 0x40008, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + c.flags);
    // Built by hand because Tile() initializes with mode 0; both objects are still listed for
    // TearDown.
    auto* provider = new CCredentialProvider(1);
    providers_.push_back(provider);
    auto* tile = new CCredential(kUsageScenarioLogon, false, provider);
    tiles_.push_back(tile);
    ASSERT_EQ(tile->Initialize(c.mode, CredentialFieldTable(), kFieldCount, nullptr, 0), 0);
    TraceLines::Clear();
    ASSERT_NO_FATAL_FAILURE(GiveCard(tile, c.flags));
    // Three questions but at most one trace line: the answer of the first has to be kept for the
    // others.
    for (int i = 0; i < 3; ++i) {
      u32 neighbour = 0;
      EXPECT_EQ(tile->GetSubmitButtonValue(kSubmit, &neighbour), 0);
      // The PIN stays Submit's neighbour, so it was not skipped; the locked card has the
      // confirmation field there instead.
      EXPECT_EQ(neighbour, c.flags == 0x8 ? kPin : kConfirmPin);
    }
    // The first count takes decisions of either outcome, the second only OFF. As both are equal,
    // no decision was ON.
    EXPECT_EQ(TraceLines::Count("Credential - Skip PIN input field: "), c.decisions) << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("Credential - Skip PIN input field: OFF"), c.decisions);
  }
  TraceSetCallback(nullptr);
}


// ---- the tile image ----

using iconimages::Bytes;

// An icon file of one 32-bit image of the side.
Bytes IconFile(u32 side) {
  const Bytes dib = iconimages::Dib(side, 32, 5);
  Bytes file(22);
  iconimages::Put16(file, 2, 1);
  iconimages::Put16(file, 4, 1);
  file[6] = static_cast<u8>(side);
  file[7] = static_cast<u8>(side);
  iconimages::Put16(file, 10, 1);
  iconimages::Put16(file, 12, 32);
  iconimages::Put32(file, 14, static_cast<u32>(dib.size()));
  iconimages::Put32(file, 18, 22);
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

// The side of a bitmap handle, 0 for none.
i32 Side(void* bitmap) {
  if (!bitmap) return 0;
  i32 width = 0, height = 0;
  PlatformGdiBitmapPixels(bitmap, &width, &height);
  EXPECT_EQ(width, height);
  LoadGDI32().DeleteObject(bitmap);
  return width;
}

// Mirrors the scaling expected of the tile, with integer division: at 150 percent 64 becomes 96.
// At 100 percent or less the side stays as it is.
u32 Scaled(u32 side) {
  const u32 scale = OsGetDpiScale();
  return scale > 100 ? side * scale / 100 : side;
}

TEST_F(CredentialTile, TileImagesAtTheirSizes) {
  const std::string icon = root_.Path("tile.ico");
  const Bytes iconBytes = IconFile(16);
  OsTestRoot::WriteText(icon, std::string(iconBytes.begin(), iconBytes.end()));
  // The eight bytes of the PNG signature followed by plain text. That is enough, because the
  // buffer call is expected to return the file's bytes unchanged and nothing here decodes them.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "transparent tile";
  OsTestRoot::WriteText(root_.Path("tile.png"), png);
  // The module's icon 170 for the scenarios without a configured image.
  char system[kMaxPath];
  ASSERT_TRUE(OsGetSystemDirectory(system, sizeof system));
  const std::string module = root_.Path("tiles.so");
  // A copy of a system library serves as a module that can be loaded and can take resources; the
  // original stays untouched.
  OsTestRoot::WriteText(module, OsTestRoot::ReadText(std::string(system) + "libz.so.1"));
  chmod(module.c_str(), 0755);
  // The image itself goes in as icon 1 and the group that lists it as 170. Both have to be written
  // before dlopen below loads the file.
  ASSERT_TRUE(OsUpdateResource(module.c_str(), kRtIcon, {1, nullptr}, 0,
                               iconimages::Dib(48, 32, 1).data(),
                               static_cast<u32>(iconimages::Dib(48, 32, 1).size())));
  const Bytes group = iconimages::Group({{48, 32, 1}});
  ASSERT_TRUE(OsUpdateResource(module.c_str(), kRtGroupIcon, {170, nullptr}, 0, group.data(),
                               static_cast<u32>(group.size())));
  // RTLD_LOCAL keeps the copied library's symbols out of the lookup for libraries loaded later.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  OsSetIconModule(handle);

  // The size setting packs two sides: 0x0040 in the high half is 64 for logon and unlock, 0x0020
  // in the low half is 32 for CredUI. The icon file is given to LOGON and the PNG to CREDUI, so
  // unlock has no image of its own.
  Write(MainPath(), "[CredentialProvider]\nComponentEnable=1\nImageSizeTile=0x00400020\n[Dialog Image]\n1=file://" +
                        icon + " -credential LOGON\n2=file://" + root_.Path("tile.png") + " -credential CREDUI\n");
  CredentialConfigRelease();
  struct Case {
    u32 scenario;
    u32 size;        // the tile's image size
    i32 bitmap;      // the side of GetBitmapValue's bitmap
    bool transparent;  // GetBitmapBufferValue gives the PNG
  } cases[] = {
      {kUsageScenarioLogon, Scaled(64), static_cast<i32>(Scaled(64)), false},       // the configured icon, scaled
      {kUsageScenarioCredUI, Scaled(32), static_cast<i32>(Scaled(32)), true},        // a PNG: the module's icon
      {kUsageScenarioUnlock, Scaled(64), static_cast<i32>(Scaled(64)), false},       // nothing configured
  };
  // A tile asks for its image in two ways. Every scenario gets a bitmap of the expected side, but
  // only the one with the PNG gets a buffer as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    CCredential* tile = Tile(1, c.scenario);
    EXPECT_EQ(tile->GetImageSize(), c.size);
    void* bitmap = nullptr;
    ASSERT_EQ(tile->GetBitmapValue(kImage, &bitmap), 0);
    EXPECT_EQ(Side(bitmap), c.bitmap);
    u32 size = 0;
    u8* buffer = nullptr;
    if (c.transparent) {
      ASSERT_EQ(tile->GetBitmapBufferValue(kImage, &size, &buffer), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), png);
      // The buffer belongs to the caller and is task memory.
      CoTaskMemFree(buffer);
    } else {
      // An icon is no transparent image.
      EXPECT_EQ(tile->GetBitmapBufferValue(kImage, &size, &buffer), kNotImplemented);
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
    }
    // Fields out of range are refused.
    EXPECT_EQ(tile->GetBitmapValue(kFieldCount + 3, &bitmap), kUnexpected);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(tile->GetBitmapBufferValue(99, &size, &buffer), kUnexpected);
  }
  // Without an image and without a provider there is nothing to show.
  CCredential* lone = Tile(1, kUsageScenarioUnlock);
  // Cuts the tile off from its provider, which leaves it without any source for an image.
  lone->DetachProvider();
  // A pointer that is not null, so the check below shows that the failing call cleared it.
  void* bitmap = reinterpret_cast<void*>(1);
  EXPECT_EQ(lone->GetBitmapValue(kImage, &bitmap), kUnexpected);
  EXPECT_EQ(bitmap, nullptr);
  // The icon module must be unset before dlclose, or later tiles would look for icons in an
  // unloaded library.
  OsSetIconModule(nullptr);
  dlclose(handle);

  // Unset sizes follow the Windows version.
  Write(MainPath(), "[CredentialProvider]\nComponentEnable=1\n");
  CredentialConfigRelease();
  // Packed like the setting above: 0x00C00030 is 192 and 48, 0x00C80040 is 200 and 64, 0x007E0040
  // is 126 and 64. The newest version is asked first, since a later Windows also passes the older
  // "at least" checks.
  const u32 both = OsIsWindowsVersionAtLeast(10, 0)  ? 0x00C00030
                   : OsIsWindowsVersionAtLeast(6, 2) ? 0x00C80040
                                                     : 0x007E0040;
  EXPECT_EQ(Tile(1, kUsageScenarioLogon)->GetImageSize(), Scaled(both >> 16));
  EXPECT_EQ(Tile(1, kUsageScenarioCredUI)->GetImageSize(), Scaled(both & 0xFFFF));
}

// ---- link and select commands ----

class CredentialTileCommands : public CredentialTile {
 protected:
  void SetUp() override {
    CredentialTile::SetUp();
    // Each run appends its arguments as one line; a run whose URL is a
    // page stays until a "stop" run comes.
    script_ = root_.Path("dialog.sh");
    // Every argument is put in brackets, which shows where one ends even if it holds blanks. The
    // second argument steers the run: "stop" creates a marker file, and an https address waits for
    // that file for at most 300 times 0.1 seconds, then logs "end".
    std::ofstream(script_) << "#!/bin/sh\nline=''\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                              "echo \"$line\" >> \"$0.out\"\n"
                              "case \"$2\" in\n stop) : > \"$0.stop\" ;;\n"
                              " https*) n=0; while [ ! -e \"$0.stop\" ] && [ $n -lt 300 ]; do sleep 0.1; "
                              "n=$((n+1)); done; echo end >> \"$0.out\" ;;\nesac\n";
    chmod(script_.c_str(), 0700);
  }
  // Gives the whole log so far; if no run has written yet, the file is absent and the result is
  // empty.
  std::string Runs() {
    std::ifstream in(script_ + ".out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The script runs as a process of its own, so its lines appear some time after the call that
  // started it and have to be waited for.
  bool WaitForRuns(const std::string& part) {
    return logonui::LogonUi::WaitFor([&] { return Runs().find(part) != std::string::npos; });
  }
  // The link and select texts are lines of the [CredentialProvider] section and must bring their
  // own line ends, as [Action] follows directly.
  void Configure(const std::string& link, const std::string& select, const std::string& actions) {
    Write(MainPath(), "[CredentialProvider]\nComponentEnable=1\n" + link + select + "[Action]\n" + actions);
    CredentialConfigRelease();
  }
  // A tile with a certificate whose subject holds quotes and blanks, on a
  // token whose label holds them and a semicolon.
  CCredential* TokenTile(u32 flags = 0x8) {
    if (der_.empty()) der_ = MakeTestCertificate("/CN=Jane \"J\" Doe -x", 30);
    if (der_.empty()) return nullptr;
    CCredential* tile = Tile(1, kUsageScenarioLogon);
    TokenListEntry entry{};
    // The same slot number that SetInformation gets below.
    entry.slotId = 4;
    entry.present = 1;
    entry.tokenFlags = flags;
    std::strcpy(entry.description, "Reader 0");
    // Quotes, a semicolon, a blank and a word like an option: if a placeholder's value were split
    // or parsed again, the logged arguments would show it.
    std::strcpy(entry.label, "My \"card\"; -x");
    std::strcpy(entry.model, "PIV");
    CertificateRecord* certificate = CertificateCreate(der_.data(), static_cast<u32>(der_.size()));
    EXPECT_EQ(tile->SetInformation(4, nullptr, false, certificate, "csp", "container", 1, &entry, nullptr), 0);
    CertificateFree(certificate);
    return tile;
  }
  std::string script_;
  std::vector<u8> der_;
};

TEST_F(CredentialTileCommands, LinkOpensTheDialogThread) {
  // Items of other scenarios and failing conditions are passed over.
  Configure("CommandLink=portal_UNLOCK_WORKSTATION,Other,;model_LOGON,Model,{token-model}=Nope*;"
            "portal_LOGON,Open {token-label},\n",
            "", "1=portal_LOGON application " + script_ +
                    " -url \"https://portal/a b\" -unique tile1 -subject {subject:CN} -wait 30\n"
                    "2=model_LOGON application " + script_ + " model -wait 30\n");
  // Of the three items only the last fits: the first is for unlocking, and the second asks for a
  // model like "Nope*" while the token's is "PIV".
  CCredential* tile = TokenTile();
  if (!tile) GTEST_SKIP() << "openssl is not installed";
  EXPECT_EQ(ReadText(tile, kLink), u"Open My \"card\"; -x");
  u32 state = 99, interactive = 99;
  EXPECT_EQ(tile->GetFieldState(kLink, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateSelected);

  EXPECT_EQ(tile->CommandLinkClicked(kLink), 0);
  EXPECT_TRUE(tile->IsDialogRunning());
  // The first line end means that the first run has logged all its arguments, so the comparison
  // below doesn't see half a line.
  ASSERT_TRUE(WaitForRuns("\n")) << Runs();
  // Blanks of the address become %20; the subject stays one argument.
  EXPECT_EQ(Runs(), "[-url][https://portal/a%20b][-unique][tile1][-subject][Jane \"J\" Doe -x]\n");
  // A second click while it runs hides it, and answers E_UNEXPECTED.
  EXPECT_EQ(tile->CommandLinkClicked(kLink), kUnexpected);
  EXPECT_TRUE(WaitForRuns("[-url][hide][-unique][tile1]"));
  EXPECT_EQ(tile->CommandLinkClicked(kLink), kUnexpected);
  EXPECT_TRUE(WaitForRuns("[-url][show][-unique][tile1]"));
  // Closing stops it; the page's run ends.
  tile->CloseDialog();
  EXPECT_TRUE(WaitForRuns("[-url][stop][-unique][tile1]"));
  EXPECT_TRUE(WaitForRuns("end\n")) << Runs();
  EXPECT_FALSE(tile->IsDialogRunning());
  // The action of the item that was passed over must never have been started.
  EXPECT_EQ(Runs().find("model"), std::string::npos);
}

TEST_F(CredentialTileCommands, LinkWithoutDialogAndRefusedLinks) {
  // The expected click result, whether the script starts, and the arguments it must log. In none
  // of the rows may a dialog be left running.
  struct Case {
    const char* name;
    std::string command;
    i32 rv;
    bool runs;
    std::string arguments;
  } cases[] = {
      // No "-url": a token-event command; the placeholders stay one argument each.
      {"command", "application " + script_ + " run {subject:CN} {token-label} -wait 30", 0, true,
       "[run][Jane \"J\" Doe -x][My \"card\"; -x]\n"},
      {"url none", "application " + script_ + " -url none {subject:CN} -wait 30", 0, true,
       "[-url][none][Jane \"J\" Doe -x]\n"},
      // A dialog command needs "-unique": no thread starts.
      {"no unique", "application " + script_ + " -url https://x -wait 30", kUnexpected, false, ""},
      // An unbalanced quote and an unknown placeholder (dropped) add nothing.
      {"quotes", "application " + script_ + " \"run {nothing} -wait 30", 0, true, "[run]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the log of the row before, so the first line found belongs to this one.
    std::remove((script_ + ".out").c_str());
    Configure("CommandLink=go_LOGON,Go,\n", "", "1=go_LOGON " + c.command + "\n");
    CCredential* tile = TokenTile();
    if (!tile) GTEST_SKIP() << "openssl is not installed";
    EXPECT_EQ(tile->CommandLinkClicked(kLink), c.rv);
    EXPECT_FALSE(tile->IsDialogRunning());
    if (c.runs && !c.arguments.empty()) {
      EXPECT_TRUE(WaitForRuns("\n"));
      EXPECT_EQ(Runs(), c.arguments);
    } else if (!c.runs) {
      EXPECT_EQ(Runs(), "");
    }
    // The other fields' commands are not link clicks.
    EXPECT_EQ(tile->CommandLinkClicked(kPin), kUnexpected);
    EXPECT_EQ(tile->CommandLinkClicked(99), kUnexpected);
  }
  // Without a configured link the field is hidden and a click is refused.
  Configure("", "", "");
  // Not checked for null: the loop has already filled der_, so the certificate is at hand.
  CCredential* plain = TokenTile();
  u32 state = 99, interactive = 99;
  EXPECT_EQ(plain->GetFieldState(kLink, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateHidden);
  EXPECT_EQ(plain->CommandLinkClicked(kLink), kUnexpected);
}

TEST_F(CredentialTileCommands, SelectCommandFollowsTheSelection) {
  Configure("", "CommandSelect=side_LOGON\n",
            "1=side_LOGON application " + script_ + " -url https://side -unique side1 -wait 30\n");
  // This tile has a select command and no link, so the dialog is driven by SetSelected and
  // SetDeselected alone.
  CCredential* tile = TokenTile();
  if (!tile) GTEST_SKIP() << "openssl is not installed";
  // Deselecting a tile whose dialog never ran starts nothing.
  EXPECT_EQ(tile->SetDeselected(), 0);
  EXPECT_FALSE(tile->IsDialogRunning());
  // 7 is a value the tile would not set, so finding it again shows that the variable was left
  // alone.
  i32 autoLogon = 7;
  EXPECT_EQ(tile->SetSelected(&autoLogon), 0);
  EXPECT_EQ(autoLogon, 7);  // not written without a wrapped credential
  EXPECT_TRUE(tile->IsDialogRunning());
  EXPECT_TRUE(tile->IsDialogVisible());
  EXPECT_TRUE(WaitForRuns("[-url][https://side][-unique][side1]\n"));
  // Deselecting only hides the dialog; it keeps running, and so the next selection sends "show"
  // instead of opening the page a second time.
  EXPECT_EQ(tile->SetDeselected(), 0);
  EXPECT_FALSE(tile->IsDialogVisible());
  EXPECT_TRUE(WaitForRuns("[-url][hide][-unique][side1]\n"));
  EXPECT_EQ(tile->SetSelected(&autoLogon), 0);
  EXPECT_TRUE(tile->IsDialogVisible());
  EXPECT_TRUE(WaitForRuns("[-url][show][-unique][side1]\n"));
  // The tile's end stops its dialog.
  tiles_.erase(std::find(tiles_.begin(), tiles_.end(), tile));
  // The tile was taken out of tiles_ just before, so TearDown won't release it again. An answer of
  // 0 also shows that the running dialog holds no reference to the tile.
  EXPECT_EQ(tile->Release(), 0u);
  EXPECT_TRUE(WaitForRuns("[-url][stop][-unique][side1]\n"));
  EXPECT_TRUE(WaitForRuns("end\n")) << Runs();
}


TEST_F(CredentialTileCommands, FieldTextsFillTheTilesCertificateAndToken) {
  // "Text" maps a mode key to the letter of an item, and the item lists title, subtitle and
  // information separated by commas. The token's flags are 0x8, so the mode is cp-std and item "s"
  // is used; the unlock item must not appear.
  Write(MainPath(), "[CredentialProvider]\nComponentEnable=1\n[Dialog Field]\nText=cp-std:s;cp-unlockpin-puk:u\n"
                    "1=s:For {subject:CN},On {token-label}:,{nothing}\n2=u:Unlock {token-label}\n");
  CredentialConfigRelease();
  CCredential* tile = TokenTile();
  if (!tile) GTEST_SKIP() << "openssl is not installed";
  EXPECT_EQ(ReadText(tile, kTitle), u"For Jane \"J\" Doe -x");
  // A trailing colon goes; an unknown placeholder leaves an empty text,
  // which hides its field.
  EXPECT_EQ(ReadText(tile, kSubtitle), u"On My \"card\"; -x");
  // Read before the state is asked for, since the field hides only once its text has turned out to
  // be empty.
  EXPECT_EQ(ReadText(tile, kInformation), u"");
  u32 state = 99, interactive = 99;
  EXPECT_EQ(tile->GetFieldState(kInformation, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateHidden);
}

TEST_F(CredentialTileCommands, ModelLists) {
  // An item matches when the model starts with it: "PI" fits "PIV", but "PIVX" is longer than the
  // model and does not. No setting, an empty one and "*" let every model through.
  const struct {
    const char* value;  // null: not set
    bool matches;
  } cases[] = {
      {nullptr, true}, {"", true}, {"*", true}, {"PIV", true}, {"Other;PI", true},
      {"Other", false}, {"Other;;PIV", false},  // an empty item ends the list
      {"PIVX", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    // The null row leaves the line out altogether, while the empty row writes "ModelStd=" without
    // a value; both must behave alike.
    Write(MainPath(), std::string("[CredentialProvider]\nComponentEnable=1\n") +
                          (c.value ? std::string("ModelStd=") + c.value + "\n" : ""));
    CredentialConfigRelease();
    CCredential* tile = TokenTile();
    if (!tile) GTEST_SKIP() << "openssl is not installed";
    // The name is completed to the setting's key, here ModelStd. A null name matches nothing,
    // whatever is configured.
    EXPECT_EQ(tile->MatchesModelList("Std"), c.matches);
    EXPECT_FALSE(tile->MatchesModelList(nullptr));
  }
  // Without a token nothing matches.
  EXPECT_FALSE(Tile(1, kUsageScenarioLogon)->MatchesModelList("Std"));
}

TEST_F(CredentialTileCommands, ALockedTemporaryTokenOffersNoCertificate) {
  // The tile's certificate holds for 30 days.
  const struct {
    u32 flags;
    const char* settings;
    bool offered;
  } cases[] = {
      {0x40008, "TemporaryModel=PIV\n", false},                  // locked, a temporary model
      {0x40008, "TemporaryValidity=31\n", false},                // locked, a short-lived certificate
      {0x8, "TemporaryModel=PIV\n", true},                       // its PIN still works
      {0x40008, "TemporaryModel=Other\nTemporaryValidity=0\n", true},  // no temporary token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " " + c.settings);
    Write(MainPath(), std::string("[CredentialProvider]\nComponentEnable=1\n[SmartCard]\n") + c.settings);
    ClearPathCaches();
    CredentialConfigRelease();
    CCredential* tile = TokenTile(c.flags);
    if (!tile) GTEST_SKIP() << "openssl is not installed";
    // Null if the tile withholds its certificate, and IsEmpty must then agree. The copy belongs to
    // the caller and goes back through the class's own function.
    CertificateRecord* copy = tile->GetCertificateCopy();
    EXPECT_EQ(copy != nullptr, c.offered);
    EXPECT_EQ(tile->IsEmpty(), !c.offered);
    CCredential::FreeCertificateCopy(copy);
  }
}

// ---- a wrapped credential ----

// A credential of another provider: it records each call and answers with
// a code of its own per method.
class RecordingCredential final : public WinCredentialProviderCredential2,
                                  public WinCredentialProviderCredentialWithFieldOptions {
 public:
  // Distinct codes that are neither 0 nor negative, so a tile that replaces the wrapped result
  // with its own is noticed: method 6 answers 0x00040106.
  static i32 Code(u32 n) { return static_cast<i32>(0x00040100 + n); }
  i32 QueryInterface(const GUID* iid, void** object) override {
    *object = nullptr;
    // Each interface needs the cast to its own base, as the two bases lie at different addresses
    // in the object. IUnknown always takes the path through the same base, so its pointer stays
    // the same.
    if (std::memcmp(iid, &kIidCredentialProviderCredentialWithFieldOptions, sizeof(GUID)) == 0) {
      *object = static_cast<WinCredentialProviderCredentialWithFieldOptions*>(this);
    } else if (std::memcmp(iid, &kIidUnknown, sizeof(GUID)) == 0 ||
               std::memcmp(iid, &kIidCredentialProviderCredential, sizeof(GUID)) == 0 ||
               std::memcmp(iid, &kIidCredentialProviderCredential2, sizeof(GUID)) == 0) {
      *object = static_cast<WinCredentialProviderCredential2*>(this);
    } else {
      // The COM code E_NOINTERFACE; the pointer was already set to null above, and no reference is
      // counted.
      return static_cast<i32>(0x80004002);
    }
    ++references;
    return 0;
  }
  u32 AddRef() override { return ++references; }
  // Only counts and never deletes, because the tests keep this object on the stack. It must
  // therefore outlive the tile that holds it.
  u32 Release() override { return --references; }
  // The sink is ignored and no reference to it is taken, so a count that is too high afterwards
  // comes from the tile.
  i32 Advise(WinCredentialProviderCredentialEvents*) override { return Note("Advise", 0, 1); }
  i32 UnAdvise() override { return Note("UnAdvise", 0, 2); }
  i32 SetSelected(i32* autoLogon) override {
    *autoLogon = 1;
    return Note("SetSelected", 0, 3);
  }
  i32 SetDeselected() override { return Note("SetDeselected", 0, 4); }
  i32 GetFieldState(u32 field, u32* state, u32* interactive) override {
    *state = kFieldStateBoth;
    *interactive = kFieldInteractiveNone;
    return Note("GetFieldState", field, 5);
  }
  // The text is an allocated copy that passes to the caller, who frees it with CoTaskMemFree.
  i32 GetStringValue(u32 field, char16_t** text) override {
    CredentialAllocWideCopy(u"theirs", text);
    return Note("GetStringValue", field, 6);
  }
  i32 GetBitmapValue(u32 field, void** bitmap) override {
    *bitmap = nullptr;
    return Note("GetBitmapValue", field, 7);
  }
  i32 GetCheckboxValue(u32 field, i32*, char16_t**) override { return Note("GetCheckboxValue", field, 8); }
  i32 GetSubmitButtonValue(u32 field, u32* adjacent) override {
    *adjacent = 0;
    return Note("GetSubmitButtonValue", field, 9);
  }
  i32 GetComboBoxValueCount(u32 field, u32*, u32*) override { return Note("GetComboBoxValueCount", field, 10); }
  i32 GetComboBoxValueAt(u32 field, u32, char16_t**) override { return Note("GetComboBoxValueAt", field, 11); }
  i32 SetStringValue(u32 field, const char16_t*) override { return Note("SetStringValue", field, 12); }
  i32 SetCheckboxValue(u32 field, i32) override { return Note("SetCheckboxValue", field, 13); }
  i32 SetComboBoxSelectedValue(u32 field, u32) override { return Note("SetComboBoxSelectedValue", field, 14); }
  i32 CommandLinkClicked(u32 field) override { return Note("CommandLinkClicked", field, 15); }
  i32 GetSerialization(u32*, CredentialSerialization*, char16_t**, u32*) override {
    return Note("GetSerialization", 0, 16);
  }
  i32 ReportResult(i32, i32, char16_t**, u32*) override { return Note("ReportResult", 0, 17); }
  i32 GetUserSid(char16_t** sid) override {
    *sid = nullptr;
    return Note("GetUserSid", 0, 18);
  }
  i32 GetFieldOptions(u32 field, u32* options) override {
    *options = 0;
    return Note("GetFieldOptions", field, 19);
  }
  // Returns the calls since the last Take and empties the list, so each check sees only what its
  // own step caused. An empty result means that nothing was forwarded.
  std::string Take() {
    std::string all;
    for (const std::string& call : calls) all += call + ";";
    calls.clear();
    return all;
  }
  // The first reference is the test's own. Once the tile is gone the count must be back at 1.
  u32 references = 1;
  std::vector<std::string> calls;

 private:
  // Methods without a field pass 0 and are recorded as such, for example "Advise 0".
  i32 Note(const char* name, u32 field, u32 n) {
    calls.push_back(std::string(name) + " " + std::to_string(field));
    return Code(n);
  }
};

TEST_F(CredentialTile, AWrappedCredentialWithoutOwnFieldsGetsEveryCall) {
  RecordingCredential wrapped;
  auto* provider = new CCredentialProvider(1);
  providers_.push_back(provider);
  auto* tile = new CCredential(kUsageScenarioLogon, false, provider);
  // No table and two wrapped fields: the tile has nothing of its own and takes one reference to
  // the wrapped credential, which makes two.
  ASSERT_EQ(tile->Initialize(0, nullptr, 0, &wrapped, 2), 0);
  EXPECT_EQ(wrapped.references, 2u);
  CredentialEvents events;
  i32 autoLogon = 0;
  u32 a = 0, b = 0;
  i32 checked = 0;
  char16_t* text = nullptr;
  void* bitmap = nullptr;
  CredentialSerialization serialization{};
  // The order counts: Advise comes first and UnAdvise last, as a logon screen would call them.
  // Each row runs one method and names the single call that must arrive and the number of its
  // code.
  const struct {
    std::function<i32()> call;
    const char* recorded;
    u32 code;
  } cases[] = {
      {[&] { return tile->Advise(&events); }, "Advise 0;", 1},
      {[&] { return tile->SetSelected(&autoLogon); }, "SetSelected 0;", 3},
      {[&] { return tile->GetFieldState(1, &a, &b); }, "GetFieldState 1;", 5},
      {[&] { return tile->GetStringValue(1, &text); }, "GetStringValue 1;", 6},
      {[&] { return tile->GetBitmapValue(0, &bitmap); }, "GetBitmapValue 0;", 7},
      {[&] { return tile->GetCheckboxValue(1, &checked, &text); }, "GetCheckboxValue 1;", 8},
      {[&] { return tile->GetSubmitButtonValue(1, &a); }, "GetSubmitButtonValue 1;", 9},
      {[&] { return tile->GetComboBoxValueCount(1, &a, &b); }, "GetComboBoxValueCount 1;", 10},
      {[&] { return tile->GetComboBoxValueAt(1, 0, &text); }, "GetComboBoxValueAt 1;", 11},
      {[&] { return tile->SetStringValue(1, u"x"); }, "SetStringValue 1;", 12},
      {[&] { return tile->SetCheckboxValue(1, 1); }, "SetCheckboxValue 1;", 13},
      {[&] { return tile->SetComboBoxSelectedValue(1, 0); }, "SetComboBoxSelectedValue 1;", 14},
      {[&] { return tile->CommandLinkClicked(1); }, "CommandLinkClicked 1;", 15},
      {[&] { return tile->GetSerialization(&a, &serialization, &text, &b); }, "GetSerialization 0;", 16},
      {[&] { return tile->ReportResult(0, 0, &text, &a); }, "ReportResult 0;", 17},
      {[&] { return tile->GetUserSid(&text); }, "GetUserSid 0;", 18},
      {[&] { return tile->GetFieldOptions(1, &a); }, "GetFieldOptions 1;", 19},
      {[&] { return tile->SetDeselected(); }, "SetDeselected 0;", 4},
      {[&] { return tile->UnAdvise(); }, "UnAdvise 0;", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    EXPECT_EQ(c.call(), RecordingCredential::Code(c.code));
    EXPECT_EQ(wrapped.Take(), c.recorded);
    // Only some rows fill the text. Freeing null does nothing, and the reset keeps the next row
    // from freeing the same text twice.
    CoTaskMemFree(text);
    text = nullptr;
  }
  // The auto-logon answer is the wrapped credential's.
  EXPECT_EQ(autoLogon, 1);
  EXPECT_EQ(events.references.load(), 1u);
  // This tile is not in tiles_, so it is released here, while the wrapped credential on the stack
  // still exists.
  EXPECT_EQ(tile->Release(), 0u);
  EXPECT_EQ(wrapped.references, 1u);
}

TEST_F(CredentialTile, WrappedFieldsFirstAndOwnFieldsAfter) {
  RecordingCredential wrapped;
  auto* provider = new CCredentialProvider(1);
  providers_.push_back(provider);
  // The tile holds the wrapped credential: it goes before the test's end.
  auto* tile = new CCredential(kUsageScenarioLogon, false, provider);
  ASSERT_EQ(tile->Initialize(0, CredentialFieldTable(), kFieldCount, &wrapped, 2), 0);
  // Field 1 is theirs, 2 + key ours.
  char16_t* theirs = nullptr;
  EXPECT_EQ(tile->GetStringValue(1, &theirs), RecordingCredential::Code(6));
  EXPECT_EQ(std::u16string(theirs ? theirs : u""), u"theirs");
  CoTaskMemFree(theirs);
  EXPECT_EQ(wrapped.Take(), "GetStringValue 1;");
  EXPECT_EQ(tile->SetStringValue(1, u"pass"), RecordingCredential::Code(12));
  // Field 2 + 6 = 8 is the own PIN. The text must be kept by the tile and not reach the wrapped
  // credential; the list taken below holds only the call for field 1.
  EXPECT_EQ(tile->SetStringValue(2 + kPin, u"123456"), 0);
  EXPECT_EQ(ReadText(tile, 2 + kPin), u"123456");
  EXPECT_EQ(wrapped.Take(), "SetStringValue 1;");
  // The wrapped positions of the kind place the roles; the submit role's
  // field shows.
  const i32 submit = tile->RoleField(CCredential::RoleSubmit);
  // Checked before the cast: a role without a field is -1 and would turn into a huge field id.
  ASSERT_GE(submit, 0);
  u32 state = 99, interactive = 99;
  EXPECT_EQ(tile->GetFieldState(static_cast<u32>(submit), &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateSelected);
  // An own Domain field stays hidden.
  EXPECT_EQ(tile->GetFieldState(2 + kDomain, &state, &interactive), 0);
  EXPECT_EQ(state, kFieldStateHidden);
  // Neither of the two states was asked of the wrapped credential, as both fields are the tile's
  // own.
  EXPECT_EQ(wrapped.Take(), "");
  EXPECT_EQ(tile->CommandLinkClicked(1), RecordingCredential::Code(15));
  EXPECT_EQ(tile->CommandLinkClicked(2 + kLink), kUnexpected);
  u32 options = 9;
  EXPECT_EQ(tile->GetFieldOptions(2 + kPin, &options), 0);
  EXPECT_EQ(options, 1u);
  // Only the click on their field was passed on. The refused click on the own link and the
  // question for the own PIN's options stayed within the tile.
  EXPECT_EQ(wrapped.Take(), "CommandLinkClicked 1;");
  EXPECT_EQ(tile->Release(), 0u);
  EXPECT_EQ(wrapped.references, 1u);
}

}  // namespace

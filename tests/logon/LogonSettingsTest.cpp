// The logon code's settings, field table and helpers over a private
// configuration root: type-prefixed values, the mode word, components,
// scenarios and activation, the Windows registry values (also of the wrong
// type), the field table with its "Edit" labels and wrapped providers, the
// GUID and hexadecimal helpers and the name tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/NumberText.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/Registry.h"

namespace {

std::string GuidText(const GUID* guid) {
  if (!guid) return "<none>";
  char text[64];
  GuidToText(*guid, text, sizeof text, false);
  return text;
}

// The settings are cached in process-wide state, so the fixture has two duties: give every test
// its own configuration root, and drop whatever the logon code remembered whenever the text under
// it changes.
class LogonSettings : public ConfigTestRoot {
 protected:
  void SetUp() override {
    // The base must run first, since Configure writes below the root it sets up. The empty section
    // then lets a test begin with the built-in defaults.
    ConfigTestRoot::SetUp();
    Configure("");
  }
  void TearDown() override {
    // Cached values outlive a test, so they are dropped while the root still exists. The wrapping
    // CLSID needs its own reset: a mode read without a CLSID keeps the stored GUID, so a leftover
    // would still be there when ModeWord expects zeros.
    CredentialConfigRelease();
    CredentialResetWrappedClsids();
    *CredentialWrappingClsid() = GUID{};
    ConfigTestRoot::TearDown();
  }
  // The whole [CredentialProvider] section and any further sections.
  void Configure(const std::string& provider, const std::string& more = "") {
    // The main file is replaced as a whole, so nothing of an earlier Configure remains. Lines in
    // provider must end with a line break, and more must bring its own section header, or its
    // values would land in [CredentialProvider]. Both caches are dropped afterwards because
    // lookups could otherwise answer from the previous text.
    Write(MainPath(), "[CredentialProvider]\n" + provider + more);
    CredentialConfigRelease();
    CredentialResetWrappedClsids();
  }
};

// A list holds items separated by semicolons, and an item may begin with a type name and a colon.
// An item of the wanted type wins wherever it stands; otherwise the last plain item counts. In
// "1;std:0" type 1 gets "0" and type 4 gets "1".
TEST_F(LogonSettings, TypePrefixedValues) {
  const struct {
    const char* list;
    u32 type;
    const char* value;  // null: nothing
  } cases[] = {
      {"std:0;1", 1, "0"},   {"std:0;1", 2, "1"},  {"1;std:0", 1, "0"},  {"1;std:0", 4, "1"},
      {"a;b;crt:x", 3, "b"},  // the last plain item
      {"std:a;std:b", 1, "a"},  // the first item of the type
      {"crt:1", 1, nullptr},  {"", 1, nullptr},     {"std:", 1, ""},
      {"std", 1, "std"},       // a name alone is a plain item
      {"Std:1;2", 1, "2"},     // exact case
      {"pin:a:b", 4, "a:b"},   // the text after the first colon
  };
  for (const auto& c : cases) {
    char buffer[64];
    // The result tells "nothing found" apart from "found but empty": "std:" gives true and an
    // empty text for type 1, while "crt:1" gives false. The buffer is compared only after a
    // success, so its content after a failure is left open here.
    EXPECT_EQ(CredentialKindTextOf(c.list, c.type, buffer, sizeof buffer), c.value != nullptr) << c.list;
    if (c.value) EXPECT_STREQ(buffer, c.value) << c.list << " " << c.type;
  }
  EXPECT_STREQ(CredentialKindName(8), "filter");
  // Numbers just outside the range 1 to 8 give a printable "?" and not null, so the result can go
  // straight into a message.
  EXPECT_STREQ(CredentialKindName(9), "?");
  EXPECT_STREQ(CredentialKindName(0), "?");
}

TEST_F(LogonSettings, Components) {
  // The defaults: "std", "crt" and "pin".
  const bool defaults[] = {true, true, false, true, false, false, false, false};
  for (u32 type = 1; type <= 8; ++type) EXPECT_EQ(IsCredentialComponentEnabled(type), defaults[type - 1]) << type;
  // Both orders must act alike: type 1 reads its own "0" and is off, while types 2 to 8 fall to
  // the plain "1", which also turns on those that are off by default.
  for (const char* enable : {"std:0;1", "1;std:0"}) {
    Configure(std::string("ComponentEnable=") + enable + "\n");
    EXPECT_FALSE(IsCredentialComponentEnabled(1)) << enable;
    for (u32 type = 2; type <= 8; ++type) EXPECT_TRUE(IsCredentialComponentEnabled(type)) << enable << type;
  }
  // Two keys meet here. The plain "1" enables every type, then "pin:1" in ComponentDisable takes
  // type 4 away again, so disabling wins. "crt:0" is an explicit no and leaves type 2 on.
  Configure("ComponentEnable=1\nComponentDisable=pin:1;crt:0\n");
  EXPECT_TRUE(IsCredentialComponentEnabled(1));  // no value of its own, no plain item
  EXPECT_TRUE(IsCredentialComponentEnabled(2));
  EXPECT_FALSE(IsCredentialComponentEnabled(4));
  // A value that is present but no number switches the component off; it does not fall back to the
  // default, which is on for type 1.
  Configure("ComponentEnable=std:x\n");
  EXPECT_FALSE(IsCredentialComponentEnabled(1));
}

TEST_F(LogonSettings, ModeWord) {
  // CredentialReadMode returns the mode bits and also writes the CLSID through its argument. The
  // reference is to the process-wide GUID, so each read below starts from what the previous one
  // left there.
  GUID& stored = *CredentialWrappingClsid();
  EXPECT_EQ(CredentialReadMode(&stored), kModeCachePollContext);  // and no container logs on without PIN
  EXPECT_EQ(GuidText(&stored), "00000000-0000-0000-0000-000000000000");

  // The value 2 sets both wrapping bits, and the text after the comma becomes the stored CLSID.
  // ModeCachePollContext has to be set to 0 explicitly, because it is on by default and would
  // otherwise show up in the exact comparison.
  Configure("ModeWrapping=2,{E74E57B0-6C6D-44D5-9CDA-FB2DF5ED7435}\nModeAllowNoNeedPIN=1\nModeCachePollContext=0\n");
  EXPECT_EQ(CredentialReadMode(&stored), kModeWrapping | kModeFullWrapping | kModeAllowNoNeedPin);
  EXPECT_EQ(GuidText(&stored), "E74E57B0-6C6D-44D5-9CDA-FB2DF5ED7435");
  // A value without CLSID keeps the stored one; a broken one stores zero.
  Configure("ModeWrapping=1\n");
  // The mask keeps the default poll-cache bit out of the comparison. The value 1 sets
  // kModeWrapping without the full bit, and the GUID from the previous read stays because this
  // text names none.
  EXPECT_EQ(CredentialReadMode(&stored) & (kModeWrapping | kModeFullWrapping), kModeWrapping);
  EXPECT_EQ(GuidText(&stored), "E74E57B0-6C6D-44D5-9CDA-FB2DF5ED7435");
  // Two rules in one line: a number other than 2, here 7, gives plain wrapping, and a CLSID
  // lacking its last group clears the stored GUID instead of keeping the old one.
  Configure("ModeWrapping=7,E74E57B0-6C6D-44D5-9CDA\n");
  EXPECT_EQ(CredentialReadMode(&stored) & (kModeWrapping | kModeFullWrapping), kModeWrapping);
  EXPECT_EQ(GuidText(&stored), "00000000-0000-0000-0000-000000000000");
  Configure("ModeWrapping=0\nModeSlimKerberos=1\nModeAutoRelease=1\nModeWaitUpdateAtSetSelected=1\n");
  // A null pointer is accepted when just the bits are wanted. ModeWrapping=0 contributes no bit,
  // and the poll-cache bit is back since its key is absent again.
  EXPECT_EQ(CredentialReadMode(nullptr),
            kModeCachePollContext | kModeSlimKerberos | kModeAutoRelease | kModeWaitUpdateAtSetSelected);
}

TEST_F(LogonSettings, ScenariosActivationAndPoll) {
  EXPECT_TRUE(IsScenarioBlocked(kUsageScenarioPlap));
  EXPECT_FALSE(IsScenarioBlocked(kUsageScenarioCredUI));
  EXPECT_FALSE(IsScenarioBlocked(kUsageScenarioLogon));
  // Naming a scenario replaces the default list and does not add to it: PLAP, blocked a moment
  // ago, is open in this loop. The loop also runs over numbers without a constant here, which must
  // not be blocked.
  Configure("BlockScenario=CREDUI\n");
  for (u32 s = 0; s <= 6; ++s) EXPECT_EQ(IsScenarioBlocked(s), s == kUsageScenarioCredUI) << s;

  // With bits 0 the scenario passes. Bit 0x1 admits scenario 1 and refuses 4, bit 0x2 does the
  // reverse, and bit 0x4 asks the registry for the last logged-on provider, which this root does
  // not hold.
  const struct {
    u32 scenario, bits;
    bool active;
  } activation[] = {
      {1, 0, true}, {4, 0, true}, {4, 0x2, true}, {4, 0x1, false}, {1, 0x1, true},
      {1, 0x2, false}, {2, 0x4, false},  // the last logged-on provider is not ours
  };
  for (const auto& a : activation)
    EXPECT_EQ(IsActivateForScenario(a.scenario, a.bits), a.active) << a.scenario << " " << a.bits;
  EXPECT_TRUE(IsActivateForCredential(1, 0x1));
  // The value 0x9 is 0x8 plus 0x1. Bit 0x1 alone would admit scenario 1, as the line before shows,
  // so it is 0x8 that turns the credential's activation off.
  EXPECT_FALSE(IsActivateForCredential(1, 0x9));
  EXPECT_FALSE(IsActivateForCredential(4, 0x1));

  // The interval is a third of Poll, held between 99 and 999. So 600 gives 200, 150 would give 50
  // and is raised to 99, and 6000 would give 2000 and is cut to 999. Hexadecimal works too: 0x12C
  // is 300 and gives 100. A null row leaves the whole section out.
  const struct {
    const char* poll;
    u32 interval;
  } polls[] = {{nullptr, 333}, {"30", 99}, {"150", 99}, {"600", 200}, {"6000", 999}, {"10000", 999}, {"0x12C", 100}};
  for (const auto& p : polls) {
    Configure("", p.poll ? std::string("[SmartCardReader]\nPoll=") + p.poll + "\n" : "");
    EXPECT_EQ(CredentialGetMonitorInterval(), p.interval) << (p.poll ? p.poll : "default");
  }
  Configure("", "[Service Mover]\nModeTokenEvent=0x34\n");
  // Of 0x34 just the low part 4 comes back; the higher digit must not leak into the event mode.
  EXPECT_EQ(CredentialGetTokenEventMode(), 4u);
}

TEST_F(LogonSettings, RegistryValuesOfWindows) {
  const char* hints = "SOFTWARE\\Policies\\Microsoft\\Windows\\SmartCardCredentialProvider";
  const char* logonUi = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";
  EXPECT_FALSE(IsX509HintsNeeded());
  EXPECT_FALSE(IsLastLoggedOnProviderOurs());
  // The length passed for a text value counts the terminating zero, so "1" is 2 bytes long. The
  // same value name is then written again as a DWORD, which shows that the type decides and not
  // the content.
  ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, hints, "X509HintsNeeded", kWinRegSz, "1", 2), 0);
  EXPECT_FALSE(IsX509HintsNeeded());  // a text is not the number
  ASSERT_EQ(RegistrySetDword(kWinHkeyLocalMachine, hints, "X509HintsNeeded", 1), 0);
  EXPECT_TRUE(IsX509HintsNeeded());

  // Our CLSID is recognised with a foreign first field, but a changed last digit, a missing digit,
  // an empty text and plain words all have to answer no.
  const struct {
    const char* value;
    bool ours;
  } last[] = {
      {"{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471A}", true},
      {"{00000001-5D28-4A6F-8E13-2B9F0C6D471A}", true},  // the first field is the instance's
      {"{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471B}", false},
      {"{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471}", false},
      {"", false},
      {"not a guid", false},
  };
  for (const auto& l : last) {
    ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, logonUi, "LastLoggedOnProvider", kWinRegSz, l.value,
                               static_cast<u32>(std::strlen(l.value) + 1)),
              0);
    EXPECT_EQ(IsLastLoggedOnProviderOurs(), l.ours) << l.value;
  }
  // The value now changes its type under the same name. A DWORD and a binary block must both be
  // refused, even though the number equals the first field of our CLSID.
  ASSERT_EQ(RegistrySetDword(kWinHkeyLocalMachine, logonUi, "LastLoggedOnProvider", 0x7C3E91B4), 0);
  EXPECT_FALSE(IsLastLoggedOnProviderOurs());
  const u8 blob[16] = {0xB4, 0x91, 0x3E, 0x7C};
  ASSERT_EQ(RegistrySetBinary(kWinHkeyLocalMachine, logonUi, "LastLoggedOnProvider", blob, sizeof blob), 0);
  EXPECT_FALSE(IsLastLoggedOnProviderOurs());
  // Activation bit 0x4 follows it.
  ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, logonUi, "LastLoggedOnProvider", kWinRegSz,
                             "{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471A}", 39),
            0);
  EXPECT_TRUE(IsActivateForScenario(kUsageScenarioLogon, 0x4));

  const std::string providers =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\{X}";
  // The empty value name stands for the key's default value, where the provider's display name
  // lives. CredentialProviderNameFromRegistry gets just the last part of the key path, here "{X}".
  ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, providers.c_str(), "", kWinRegSz, "Smartcard", 10), 0);
  char name[64];
  CredentialProviderNameFromRegistry("{X}", name, sizeof name);
  EXPECT_STREQ(name, "Smartcard");
  // The buffer still holds "Smartcard" from the call before, so the empty result shows that a
  // missing key clears it.
  CredentialProviderNameFromRegistry("{Y}", name, sizeof name);
  EXPECT_STREQ(name, "");
}

TEST_F(LogonSettings, DependLibrariesLoadOnlyByAbsolutePath) {
  // VEMOX_LIBRARY is a string literal joined in by the preprocessor and has to be an absolute path
  // that can be loaded. The result counts loaded libraries: type 1 has two items split by a comma,
  // of which neither loads, type 4 has no item at all, and type 2 loads one.
  Configure("DependLibrary=std:/nonexistent/lib.so,relative.so;crt:" VEMOX_LIBRARY "\n");
  EXPECT_EQ(CredentialLoadDependLibraries(1), 0u);
  EXPECT_EQ(CredentialLoadDependLibraries(4), 0u);
  EXPECT_EQ(CredentialLoadDependLibraries(2), 1u);
  // No items: nothing to wait for.
  EXPECT_TRUE(CredentialStartDependServices(1));
  Configure("DependService=condition:200:false\n");
  // Without a DependService value the start succeeds at once. A condition that is never fulfilled
  // must make it fail, so the caller can tell the two apart.
  EXPECT_FALSE(CredentialStartDependServices(1));
}

TEST_F(LogonSettings, FieldTableCopies) {
  // The array is used again for each copy. A copy gives its rows labels that must be released, so
  // freeRows runs with the returned count before the next copy overwrites the pointers.
  CredentialFieldRow rows[kFieldCount];
  const auto ids = [&](u32 n) {
    std::string text;
    for (u32 i = 0; i < n; ++i) text += std::to_string(rows[i].descriptor.fieldId) + " ";
    return text;
  };
  const auto freeRows = [&](u32 n) {
    for (u32 i = 0; i < n; ++i) FieldRowFreeLabel(&rows[i]);
  };
  u32 n = CredentialCopyFieldTable(1, false, rows, kFieldCount);
  EXPECT_EQ(n, 16u);
  // In an uncut copy the row index equals the field id, which is why rows[6] can be read as field
  // 6 here and in the label loop below.
  EXPECT_EQ(PlatformToUtf8(rows[6].descriptor.label), "PIN");
  EXPECT_EQ(rows[9].interactiveState, kFieldInteractiveFocused);
  EXPECT_EQ(GuidText(&rows[6].descriptor.fieldGuid), "4FE5263B-9181-46C1-B0A4-9DEDD4DB7DEA");
  freeRows(n);
  // "crt" with a wrapped provider keeps only its extra texts.
  n = CredentialCopyFieldTable(2, true, rows, kFieldCount);
  EXPECT_EQ(ids(n), "13 14 ");
  freeRows(n);
  // With a wrapped provider type 1 loses fields 0 to 3 and the last field 15, and the remaining
  // rows move up: rows[0] is then field 4.
  n = CredentialCopyFieldTable(1, true, rows, kFieldCount);
  EXPECT_EQ(ids(n), "4 5 6 7 8 9 10 11 12 13 14 ");
  freeRows(n);
  // A capacity smaller than the table ends the copy after that many rows. The count returned is
  // what was written, not what would have been needed.
  n = CredentialCopyFieldTable(4, false, rows, 3);
  EXPECT_EQ(ids(n), "0 1 2 ");
  freeRows(n);

  // Items of "Edit" go to fields by a fixed order, not by field id. In the row
  // "0;1;2;3;4;5;6;7;8;9" each item is its own position, so field 4 showing "7" means that it
  // takes item 7. Text after a comma in an item is dropped, and an empty or absent item leaves the
  // built-in label.
  const struct {
    const char* edit;
    u32 field;
    const char* label;
  } labels[] = {
      {"Card PIN,ignored;x;New;Again;Unblock code", 6, "Card PIN"},
      {"Card PIN,ignored;x;New;Again;Unblock code", 11, "New"},
      {"Card PIN,ignored;x;New;Again;Unblock code", 12, "Again"},
      {"Card PIN,ignored;x;New;Again;Unblock code", 10, "Unblock code"},
      {"Card PIN,ignored;x;New;Again;Unblock code", 4, "Username"},  // no item 7
      {";;;;;;;;;;", 6, "PIN"},                                      // only separators
      {",a;", 6, "PIN"},                                             // empty before the comma
      {"0;1;2;3;4;5;6;7;8;9", 4, "7"},
      {"0;1;2;3;4;5;6;7;8;9", 5, "8"},
      {"0;1;2;3;4;5;6;7;8;9", 7, "9"},
      {"0;1;2;3;4;5;6;7;8;9", 9, "6"},
      {"0;1;2;3;4;5;6;7;8;9", 8, "Challenge"},  // a row without an "Edit" item
  };
  for (const auto& l : labels) {
    Configure("", std::string("[Dialog Field]\nEdit=") + l.edit + "\n");
    n = CredentialCopyFieldTable(1, false, rows, kFieldCount);
    // The assertion stops the test before rows[l.field] is read, since rows beyond n would hold
    // nothing from this copy.
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(PlatformToUtf8(rows[l.field].descriptor.label), l.label) << l.edit << " field " << l.field;
    freeRows(n);
  }

  CredentialFieldDescriptor* clone = nullptr;
  ASSERT_EQ(FieldDescriptorClone(&CredentialFieldTable()[15].descriptor, &clone), 0);
  EXPECT_EQ(clone->fieldId, 15u);
  EXPECT_EQ(PlatformToUtf8(clone->label), "Submit");
  // Different pointers show that the clone has its own label. Freeing it must therefore leave the
  // static table untouched.
  EXPECT_NE(clone->label, CredentialFieldTable()[15].descriptor.label);
  FieldDescriptorFree(clone);
  // A null source reports an error and also sets the out pointer to null, so a caller that cleans
  // up afterwards does not free an earlier clone twice.
  EXPECT_NE(FieldDescriptorClone(nullptr, &clone), 0);
  EXPECT_EQ(clone, nullptr);

  // LabelField=3 moves the provider label. Field 3 receives the label GUID, field 2 loses the one
  // it had and is left with zeros, and field 4 keeps its own, so a single label remains among the
  // three.
  Configure("LabelField=3\n");
  CredentialFieldDescriptor wrapped[3] = {{3, kFieldTypeSmallText, nullptr, kFieldGuidLogonPassword},
                                          {2, kFieldTypeLargeText, nullptr, kFieldGuidProviderLabel},
                                          {4, kFieldTypeEditText, nullptr, kFieldGuidLogonPassword}};
  for (auto& d : wrapped) CredentialApplyLabelField(&d);
  EXPECT_EQ(GuidText(&wrapped[0].fieldGuid), GuidText(&kFieldGuidProviderLabel));
  EXPECT_EQ(GuidText(&wrapped[1].fieldGuid), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(GuidText(&wrapped[2].fieldGuid), GuidText(&kFieldGuidLogonPassword));
}

TEST_F(LogonSettings, WrappedProviders) {
  // The built-in CLSIDs depend on the Windows version in the profile. Types 1, 2 and 4 have one,
  // while 3 and 5 yield null.
  WriteProfile("Version=10.0\n");
  ClearPathCaches();
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(1)), "8FD7E19C-3BF7-489B-A72C-846AB3678C96");
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(2)), "E74E57B0-6C6D-44D5-9CDA-FB2DF5ED7435");
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(3)), "<none>");
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(4)), "94596C7E-3744-41CE-893E-BBF09122F76A");
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(5)), "<none>");
  char position[64];
  ASSERT_TRUE(CredentialGetWrappedFieldPosition(1, position, sizeof position));
  EXPECT_STREQ(position, "13,15,0,1,2,,-,-,6:0x00020000");
  ASSERT_TRUE(CredentialGetWrappedFieldPosition(2, position, sizeof position));
  EXPECT_STREQ(position, "0,-,1,2,3,4,-,-,-:0x00000000");
  EXPECT_FALSE(CredentialGetWrappedFieldPosition(3, position, sizeof position));

  // Changing the version needs both resets: ClearPathCaches for the profile, and Configure for the
  // CLSIDs already looked up. Without them the 10.0 answers could stay in place. For type 1 both
  // the CLSID and the field positions change.
  WriteProfile("Version=6.1\n");
  ClearPathCaches();
  Configure("");
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(1)), "8BF9A910-A8FF-457F-999F-A5CA10B4A885");
  ASSERT_TRUE(CredentialGetWrappedFieldPosition(1, position, sizeof position));
  EXPECT_STREQ(position, "11,12,0,1,4,,-,-,5:0x00000000");

  // Once WrappedGUID exists, the built-in CLSIDs no longer step in. Type 2 has an unreadable item
  // of its own and gets null, just like type 1, which has none.
  Configure("WrappedGUID=pwd:{11111111-2222-3333-4444-555555555555};crt:broken\n");
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(3)), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(1)), "<none>");  // no item of its own, no plain item
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(2)), "<none>");
  // A plain item serves the types without an item of their own, and it may be written without
  // braces.
  Configure("WrappedGUID=pwd:{11111111-2222-3333-4444-555555555555};00000000-0000-0000-0000-000000000001\n");
  EXPECT_EQ(GuidText(CredentialGetWrappedClsid(1)), "00000000-0000-0000-0000-000000000001");
}

TEST(LogonHelpers, GuidsHexAndTexts) {
  const struct {
    const char* text;
    bool ok;
  } guids[] = {
      {"7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471A", true},
      {"{7c3e91b4-5d28-4a6f-8e13-2b9f0c6d471a}", true},
      {"{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471A", false},
      {"7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471", false},
      {"7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471AB", false},
      {"7C3E91B4+5D28-4A6F-8E13-2B9F0C6D471A", false},
      {"7C3E91B4-5D28-4A6F-8E13-2B9F0C6D47GA", false},
      {"{}", false},
      {"", false},
  };
  // The accepted texts are spellings of the provider's own CLSID, so the second check also proves
  // the parsed value and not just the result. Braces must come as a pair, letter case is free, and
  // length, separators and digits are exact.
  for (const auto& g : guids) {
    GUID guid{};
    EXPECT_EQ(ParseGuidText(g.text, &guid), g.ok) << g.text;
    if (g.ok) EXPECT_TRUE(IsCredentialProviderClsid(&guid)) << g.text;
  }
  GUID guid{};
  EXPECT_FALSE(ParseGuidText(nullptr, &guid));
  // The first field is free, every other byte counts.
  GUID other = kClsidCredentialProvider;
  other.Data1 = 1;
  EXPECT_TRUE(IsCredentialProviderClsid(&other));
  other = kClsidCredentialProvider;
  // Flipping the lowest bit of the last byte is the smallest possible difference, and it must
  // already break the match.
  other.Data4[7] ^= 1;
  EXPECT_FALSE(IsCredentialProviderClsid(&other));
  other = kClsidCredentialProvider;
  other.Data2 ^= 1;
  EXPECT_FALSE(IsCredentialProviderClsid(&other));

  // A blank follows every second byte if more bytes come: two bytes give "ABCD", three give "0102
  // 03". The last row passes its length because its first byte is zero and would otherwise end the
  // string at once.
  const struct {
    std::string bytes;
    const char* text;
  } hex[] = {{"", ""}, {"\x01", "01"}, {"\xAB\xCD", "ABCD"}, {"\x01\x02\x03", "0102 03"},
             {std::string("\x00\xFF\x10\x20", 4), "00FF 1020"}};
  for (const auto& h : hex) {
    char text[32];
    // The function gets no buffer size, so the caller must provide room: two digits per byte, a
    // blank between pairs and the terminating zero. Four bytes need 8 + 1 + 1 = 10 characters.
    CredentialHexText(reinterpret_cast<const u8*>(h.bytes.data()), static_cast<u32>(h.bytes.size()), text);
    EXPECT_STREQ(text, h.text);
  }

  // The marker is a blank followed by an opening parenthesis. Without the blank the text stays as
  // it is, and without a closing parenthesis everything up to the end is taken. The change is made
  // in place.
  const struct {
    const char* in;
    const char* out;
  } strip[] = {{"The card (SCARD_W_WRONG_CHV) failed", "SCARD_W_WRONG_CHV"},
               {"No parentheses", "No parentheses"},
               {"Open (unclosed", "unclosed"},
               {"x(no blank)", "x(no blank)"}};
  for (const auto& s : strip) {
    char text[64];
    std::strcpy(text, s.in);
    StripParenthesized(text);
    EXPECT_STREQ(text, s.out) << s.in;
  }

  char16_t* copy = nullptr;
  ASSERT_EQ(CredentialAllocWideCopy(u"Täst", &copy), 0);
  EXPECT_EQ(PlatformToUtf8(copy), "Täst");
  CredentialFreeWideText(copy);
  // A null input still yields an allocated empty text, which has to be freed like any other. This
  // helper reports success as true, whereas CredentialAllocWideCopy above reports it as 0.
  ASSERT_TRUE(CredentialAllocWideFromUtf8(nullptr, &copy));
  EXPECT_EQ(PlatformToUtf8(copy), "");
  CredentialFreeWideText(copy);
  char narrow[6];
  // Six bytes hold five characters and the terminating zero. One character more is refused, not
  // cut off, while a null input counts as an empty text.
  EXPECT_TRUE(CredentialWideToUtf8Buffer(u"12345", narrow, 6));
  EXPECT_STREQ(narrow, "12345");
  EXPECT_FALSE(CredentialWideToUtf8Buffer(u"123456", narrow, 6));
  EXPECT_TRUE(CredentialWideToUtf8Buffer(nullptr, narrow, 6));
  EXPECT_STREQ(narrow, "");
}

// Unknown numbers are treated in two ways. Scenario, message type and option names fall back to a
// printable text, such as "7" or "0x00000003"; field type, field state and status icon names
// return null, so their callers must check before printing.
TEST(LogonHelpers, NameTables) {
  EXPECT_STREQ(UsageScenarioName(7), "7");
  EXPECT_STREQ(UsageScenarioName(5), "PLAP");
  EXPECT_STREQ(UsageScenarioName(4294967295u), "4294967295");
  EXPECT_STREQ(LogonMessageTypeName(0x10D), "CertificateLogon");
  EXPECT_STREQ(LogonMessageTypeName(3), "UnknownLogon");
  EXPECT_STREQ(FieldTypeName(9), "SUBMIT_BUTTON");
  EXPECT_EQ(FieldTypeName(10), nullptr);
  EXPECT_STREQ(FieldOptionName(8), "NUMBERS_ONLY");
  EXPECT_STREQ(FieldOptionName(3), "0x00000003");
  EXPECT_STREQ(FieldStateName(2), "DISPLAY_DESELECTED");
  EXPECT_EQ(FieldStateName(4), nullptr);
  EXPECT_STREQ(StatusIconName(3), "SUCCESS");
  EXPECT_EQ(StatusIconName(4), nullptr);
}

TEST_F(LogonSettings, ProtectPinForTheUser) {
  char16_t* protectedPin = nullptr;
  // The first argument picks the direction: true protects, false restores. Both directions
  // allocate a result that is released with free.
  ASSERT_TRUE(ProtectPin(true, u"123456", &protectedPin));
  EXPECT_EQ(PlatformToUtf8(protectedPin).rfind("@@", 0), 0u) << PlatformToUtf8(protectedPin);
  EXPECT_EQ(PlatformToUtf8(protectedPin).find("123456"), std::string::npos);
  char16_t* plain = nullptr;
  ASSERT_TRUE(ProtectPin(false, protectedPin, &plain));
  EXPECT_EQ(PlatformToUtf8(plain), "123456");
  std::free(plain);
  // A changed blob does not come back.
  std::u16string broken = protectedPin;
  // The replacement always differs from the character it replaces, and the length stays the same,
  // so the refusal is due to the content. The copy leaves protectedPin itself intact for the free
  // at the end.
  broken[broken.size() / 2] = broken[broken.size() / 2] == u'A' ? u'B' : u'A';
  EXPECT_FALSE(ProtectPin(false, broken.c_str(), &plain));
  // The failed call must set the out pointer to null, since the earlier text it pointed to has
  // already been freed.
  EXPECT_EQ(plain, nullptr);
  std::free(protectedPin);
}

}  // namespace

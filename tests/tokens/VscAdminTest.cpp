/*
 * Checks the Vsc* administration functions from outside: label rules, value names, the round trip
 * through storage, import, listing, name derivation, the move of older tokens and the parsing of
 * token kinds. The storage tests work in a private root whose configuration is written before the
 * storage is touched. They write through one function and read back through another, or read the
 * raw cache value when the stored form matters. Results handed out as heap strings go through one
 * helper that frees them and turns null into a comparable text. The migration fixture builds on
 * the storage fixture, so its imported tokens land in the same kind of private store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "core/ContextKey.h"
#include "core/Encoding.h"
#include "core/StorageDb.h"
#include "core/TraceTestSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/OsFolder.h"
#include "tokens/VscAdmin.h"

namespace {

// Takes ownership of a malloc'ed string and frees it after copying. Null becomes "<null>", so a
// test can tell a missing value from an empty one in a plain string comparison.
std::string Take(char* text) {
  std::string value = text ? text : "<null>";
  std::free(text);
  return value;
}

// Drops empty items, order and duplicates, so a test does not depend on the order in which the
// list was built. "Alice;Bob" gives Alice from 0 to 5, then Bob from 6 to 9, and start becomes 10,
// past the size of 9, which ends the loop.
std::set<std::string> Split(const std::string& list) {
  std::set<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) items.insert(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

struct LabelCase {
  const char* label;
  bool valid;
};

TEST(VscAdminLabel, Rules) {
  // The second and third rows fix the length limit: 32 characters pass and 33 do not. The dated
  // rows come in near misses, each breaking one part of the pattern of a dot, fourteen digits and
  // Z at the end of the label.
  const LabelCase cases[] = {
      {"Alice", true},
      {"12345678901234567890123456789012", true},
      {"123456789012345678901234567890123", false},
      {"", false},
      {"Team.20250101120000Z", false},
      {"Team.2025", true},
      {"Team.30250101120000Z", true},  // a year cannot begin with 3
      {"Team.20252101120000Z", true},  // nor a month with 2
      {"Team.20250101120000", true},   // no Z
      {"A.20250101120000Z.b", true},   // the date must end the label
      {"My Token (2)", true},
      {"a\"b", false},
      {"a*b", false},
      {"a,b", false},
      {"a/b", false},
      {"a:b", false},
      {"a;b", false},
      {"a<b", false},
      {"a=b", false},
      {"a>b", false},
      {"a?b", false},
      {"a\\b", false},
      {"a|b", false},
  };
  for (const LabelCase& c : cases) EXPECT_EQ(VscIsValidTokenLabel(c.label, true), c.valid) << c.label;
  EXPECT_FALSE(VscIsValidTokenLabel(nullptr, true));
}

class VscAdminLabelLog : public trace_test::TraceFixture {};

TEST_F(VscAdminLabelLog, EachBreachIsLoggedUnlessQuiet) {
  CaptureOnly();
  // This label breaks the rules three times, with two semicolons and one date. The counts below
  // therefore show that the check goes on after the first breach and logs a repeated character
  // once per occurrence.
  EXPECT_FALSE(VscIsValidTokenLabel("a;b;c.20250101120000Z", false));
  std::vector<std::string> lines = trace_test::Captured::Take();
  u32 semicolons = 0, dates = 0;
  for (const std::string& line : lines) {
    if (line.find("VSC - Character ';' not allowed in token label") != std::string::npos) ++semicolons;
    if (line.find("VSC - Date string '.20250101120000Z' not allowed in token label") != std::string::npos) {
      ++dates;
    }
  }
  EXPECT_EQ(semicolons, 2u);
  EXPECT_EQ(dates, 1u);
  // The captured lines were taken above, so what the next check looks at can come from this quiet
  // call alone.
  EXPECT_FALSE(VscIsValidTokenLabel("a;b", true));
  EXPECT_TRUE(trace_test::Captured::Take().empty());
}

// A private root with the storage database beside the default local
// configuration of the emulated user profile.
class VscAdminStorage : public ConfigTestRoot {
 protected:
  // The base SetUp has to come first because ctx_ is used right after it. The path caches are
  // cleared once the variable and the setting have changed, and before WriteMain asks for a path.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    noUserConfig_ = std::make_unique<ScopedVariable>(ctx_->configEnvName, nullptr);
    ctx_->settings.dataStoreUseConfiguration = false;
    ClearPathCaches();
    WriteMain("");
  }
  // Undone in the reverse order of SetUp: the scoped variable goes while the base fixture still
  // stands.
  void TearDown() override {
    noUserConfig_.reset();
    ConfigTestRoot::TearDown();
  }
  // Replaces the whole main configuration. The extra text follows directly in the [TokenVSC]
  // section, so "ProtectLocal=1\n" belongs to that section, while text that starts with its own
  // header, such as "[Install]\n", opens a new one.
  void WriteMain(const std::string& extra) { Write(MainPath(), "[TokenVSC]\nLocalProtect=0\n" + extra); }

 private:
  std::unique_ptr<ScopedVariable> noUserConfig_;
};

TEST_F(VscAdminStorage, ValueNamesUseTheProductIdOrDefault) {
  EXPECT_EQ(Take(VscValueName("Alice")), "vsc_default_Alice");
  std::string session = Take(VscValueName(nullptr));
  // A null label names the session value: a prefix of 16 characters, then 16 derived ones, 32 in
  // total.
  ASSERT_EQ(session.size(), std::strlen("session_default_") + 16) << session;
  EXPECT_EQ(session.compare(0, 16, "session_default_"), 0);
  EXPECT_EQ(session.substr(16), Take(VscDeriveName("Virtual", 16)));
  WriteMain("[Install]\nProductID=P7\n");
  EXPECT_EQ(Take(VscValueName("Alice")), "vsc_P7_Alice");
}

TEST_F(VscAdminStorage, PlainAndProtectedValuesRoundTrip) {
  bool protect = false;
  ASSERT_EQ(VscWriteStorage("Alice", "AQQAAA==", &protect), CKR_OK);
  // Starts as true so that a write of false would show; the plain read has to leave it alone.
  bool wasProtected = true;
  EXPECT_EQ(Take(VscReadStorage("Alice", &wasProtected)), "AQQAAA==");
  EXPECT_TRUE(wasProtected);  // untouched for a plain value

  protect = true;
  ASSERT_EQ(VscWriteStorage("Bob", "AQQBBB==", &protect), CKR_OK);
  // Reads the raw value past VscReadStorage to see the stored form, which carries the "**" mark
  // and must not contain the plain text.
  std::string stored = Take(HelperCacheGet("vsc_default_Bob"));
  EXPECT_EQ(stored.compare(0, 2, "**"), 0);
  EXPECT_EQ(stored.find("AQQBBB=="), std::string::npos);
  wasProtected = false;
  EXPECT_EQ(Take(VscReadStorage("Bob", &wasProtected)), "AQQBBB==");
  EXPECT_TRUE(wasProtected);

  // "**" alone is a plain value.
  ASSERT_EQ(HelperCacheSet("vsc_default_Star", "**"), 0u);
  wasProtected = false;
  EXPECT_EQ(Take(VscReadStorage("Star", &wasProtected)), "**");
  EXPECT_FALSE(wasProtected);

  // Writing null removes the value, whatever the protect flag says; the read that follows finds
  // nothing.
  ASSERT_EQ(VscWriteStorage("Bob", nullptr, &protect), CKR_OK);
  EXPECT_EQ(Take(VscReadStorage("Bob", nullptr)), "<null>");
}

TEST_F(VscAdminStorage, AnUnreadableProtectedValueIsNotNothing) {
  ASSERT_EQ(HelperCacheSet("vsc_default_Broken", "**not-a-protected-text"), 0u);
  // A pointer that is neither null nor valid shows that the call itself sets the result to null on
  // failure. The return code then separates the two null results: CKR_FUNCTION_FAILED for a value
  // that cannot be unprotected, CKR_OK for one that does not exist.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(VscReadStorageEx("Broken", &text, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(VscReadStorageEx("Missing", &text, nullptr), CKR_OK);
  EXPECT_EQ(text, nullptr);
}

TEST_F(VscAdminStorage, ListLeavesOutDatedBackupsAndOtherValues) {
  bool protect = false;
  // The third name would fail the label rules, yet the write accepts it. Leaving dated names out
  // is the work of the listing, not of the storage.
  for (const char* name : {"Alice", "Bob", "Alice.20250101120000Z"}) {
    ASSERT_EQ(VscWriteStorage(name, "AQQ=", &protect), CKR_OK) << name;
  }
  ASSERT_EQ(HelperCacheSet("other_value", "x"), 0u);
  // Stores the session value, which must not appear in the list either and which
  // VscDeleteSessionValue removes below.
  ASSERT_EQ(VscWriteStorage(nullptr, "AQQ=", &protect), CKR_OK);
  EXPECT_EQ(Split(Take(VscListTokens())), (std::set<std::string>{"Alice", "Bob"}));
  EXPECT_NE(VscStorageChangeTime(), 0);
  ASSERT_EQ(VscDeleteSessionValue(), CKR_OK);
  EXPECT_EQ(Take(VscReadStorage(nullptr, nullptr)), "<null>");
}

TEST_F(VscAdminStorage, ImportNeverOverwrites) {
  EXPECT_EQ(VscImportSoftToken("Carol|AQQAAAAA"), CKR_OK);
  EXPECT_EQ(Take(VscReadStorage("Carol", nullptr)), "AQQAAAAA");
  EXPECT_EQ(VscImportSoftToken("Carol|BBBBBBBB"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(Take(VscReadStorage("Carol", nullptr)), "AQQAAAAA");
  // A well-formed text with a forbidden label fails like an existing token does, with
  // CKR_FUNCTION_FAILED. CKR_ARGUMENTS_BAD is kept for input that lacks the bar, the label or the
  // value.
  EXPECT_EQ(VscImportSoftToken("Ca;rol|AQQA"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(Take(VscListTokens()), "Carol");
  for (const char* bad : {"", "Carol", "|AQQA", "Dave|"})
    EXPECT_EQ(VscImportSoftToken(bad), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(VscImportSoftToken(nullptr), CKR_ARGUMENTS_BAD);
  // "ProtectLocal" protects what is imported.
  WriteMain("ProtectLocal=1\n");
  ASSERT_EQ(VscImportSoftToken("Erin|AQQAAAAA"), CKR_OK);
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_Erin")).compare(0, 2, "**"), 0);
  EXPECT_EQ(Take(VscReadStorage("Erin", nullptr)), "AQQAAAAA");
}

TEST_F(VscAdminStorage, KindsFollowTheEnabledSections) {
  char buffer[64];
  ASSERT_TRUE(VscGetTokenKinds(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "VSC,Internal Soft Token");
  // The text has 23 characters, so 24 bytes is the smallest buffer that works.
  EXPECT_FALSE(VscGetTokenKinds(buffer, 23));  // no room for the terminator
  EXPECT_TRUE(VscGetTokenKinds(buffer, 24));
  // With the section disabled the call still succeeds and gives an empty text, whereas
  // VscTokenKindList answers null.
  Write(MainPath(), "[TokenVSC]\nComponentDisable=1\n");
  ASSERT_TRUE(VscGetTokenKinds(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(VscTokenKindList(), nullptr);
}

TEST_F(VscAdminStorage, DerivedNamesAreStableLettersAndDigits) {
  // The length has to lie between 8 and 256; 7 and 257 fall just outside, and the loop below
  // includes both limits.
  EXPECT_EQ(VscDeriveName("x", 7), nullptr);
  EXPECT_EQ(VscDeriveName("x", 257), nullptr);
  EXPECT_EQ(VscDeriveName(nullptr, 16), nullptr);
  for (u32 length : {8u, 16u, 32u, 256u}) {
    std::string name = Take(VscDeriveName("Virtual", length));
    ASSERT_EQ(name.size(), length);
    EXPECT_TRUE(
        std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<u8>(c)); }));
    EXPECT_EQ(Take(VscDeriveName("Virtual", length)), name);
  }
  // A longer name starts with the shorter one: the rounds only append.
  EXPECT_EQ(Take(VscDeriveName("Virtual", 32)).substr(0, 16), Take(VscDeriveName("Virtual", 16)));
  EXPECT_NE(Take(VscDeriveName("Virtual", 16)), Take(VscDeriveName("hidden", 16)));
  EXPECT_EQ(Take(VscHiddenName()), Take(VscDeriveName("hidden", 16)));
  std::string password = Take(VscDerivedPassword());
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(Take(VscDerivedPassword()), password);
}

// The soft tokens of an older installation: <parent>/vmq/vmq.cfg beside the
// per-user data folder, the token files in <parent>/vmq/tokens/.
class VscAdminMigration : public VscAdminStorage {
 protected:
  void SetUp() override {
    VscAdminStorage::SetUp();
    char folder[kMaxPath];
    ASSERT_TRUE(OsGetUserDataDirectory(false, folder, sizeof folder, true));
    std::string data = folder;
    while (!data.empty() && data.back() == '/') data.pop_back();
    // Goes from the data folder to its sibling: "/r/data" is cut after its last slash to "/r/" and
    // becomes "/r/vmq/". Trailing slashes had to go first, or the cut would stay inside the data
    // folder.
    old_ = data.substr(0, data.rfind('/') + 1) + "vmq/";
    ASSERT_EQ(mkdir(old_.c_str(), 0700), 0) << old_;
    ASSERT_EQ(mkdir((old_ + "tokens").c_str(), 0700), 0);
  }
  // Puts the header in front of the content as four bytes, highest first: 22 becomes 00 00 00 16,
  // and with the top bit set 80 00 00 16.
  static std::string OldFile(u32 header, const std::string& content) {
    std::string file;
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<char>(header >> shift));
    return file + content;
  }
  std::string old_;
};

TEST_F(VscAdminMigration, PlainOldTokensAreImportedAndRenamed) {
  std::string key = ContextGetKey();
  Write(old_ + "vmq.cfg",
        "[SoftToken]\n1=Dave.tok\n2=nodot\n3=" + key + "_Old.tok\n4=Bad.tok\n5=Noise.tok\n6=Text.tok\n");
  std::string blob(22, '\0');
  blob[0] = 1;
  blob[1] = 4;
  blob[18] = 0x20;
  // Three bytes follow the 22 that the header announces. The value expected below encodes just
  // those 22, so the surplus must not reach the storage.
  Write(old_ + "tokens/Dave.tok", OldFile(22, blob + "xyz"));
  // The content is as good as Dave's; the key prefix in the name alone marks this file as already
  // moved.
  Write(old_ + "tokens/" + key + "_Old.tok", OldFile(22, blob));
  Write(old_ + "tokens/Bad.tok", OldFile(30, blob));  // shorter than it says
  Write(old_ + "tokens/Noise.tok", OldFile(0x80000000u | 22, std::string(24, 'n')));
  Write(old_ + "tokens/Text.tok", OldFile(3, "abc"));

  EXPECT_TRUE(VscMoveSoftTokens(nullptr, false));
  char* expected = Base64Encode(blob.data(), 22);
  EXPECT_EQ(Take(VscReadStorage("Dave", nullptr)), expected);
  std::free(expected);
  EXPECT_EQ(Take(VscListTokens()), "Dave");
  EXPECT_FALSE(OsFileExists((old_ + "tokens/Dave.tok").c_str()));
  EXPECT_TRUE(OsFileExists((old_ + "tokens/" + key + "_Dave.tok").c_str()));
  // The configuration entry follows the renamed file, which is also what keeps the second run from
  // importing it again.
  EXPECT_NE(Read(old_ + "vmq.cfg").find("1=" + key + "_Dave.tok"), std::string::npos)
      << Read(old_ + "vmq.cfg");
  for (const char* kept : {"Bad.tok", "Noise.tok", "Text.tok"}) {
    EXPECT_TRUE(OsFileExists((old_ + "tokens/" + kept).c_str())) << kept;
  }

  // A second run finds nothing left to move.
  EXPECT_FALSE(VscMoveSoftTokens(nullptr, false));
}

TEST_F(VscAdminMigration, NoOldConfigurationMovesNothing) {
  EXPECT_FALSE(VscMoveSoftTokens("other", false));
  // With no tokens the list is null rather than an empty string.
  EXPECT_EQ(Take(VscListTokens()), "<null>");
}

// A wrapper that answers the kind variable with a fixed text.
CK_RV AnswerKinds(const char* name, char* buffer, u32 size) {
  // Follows the contract of C_GetVariable as the parser needs it: another name is refused, and a
  // buffer without room for the terminator is too small. The text mixes an empty entry, a kind
  // without a description and a kind that is too long.
  std::string expected = "vemox-soft-token-type";
  if (expected != name) return CKR_ARGUMENTS_BAD;
  const char* text =
      "TPM,Trusted Platform Module;VSC,Internal Soft Token;;XYZ;"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ,cut";
  if (std::strlen(text) >= size) return CKR_BUFFER_TOO_SMALL;
  std::strcpy(buffer, text);
  return CKR_OK;
}

TEST(VscAdminKinds, ParsedFromTheVariable) {
  ContextEnsure(false);
  VscTokenKind kinds[8];
  EXPECT_EQ(VscParseTokenKinds(kinds, 8), 0u);  // no wrapper
  CK_FUNCTION_LIST list{};
  list.C_GetVariable = AnswerKinds;
  Pkcs11WrapperCalls calls{&list};
  HelperPkcs11RegisterWrapper(&calls);
  u32 count = VscParseTokenKinds(kinds, 8);
  // Unregistered before the first assertion, since ASSERT_EQ may leave the test early while calls
  // and list are locals that end with it.
  HelperPkcs11RegisterWrapper(nullptr);
  // The text has five entries between semicolons; the empty one is skipped and takes no slot.
  ASSERT_EQ(count, 4u);
  EXPECT_STREQ(kinds[0].kind, "TPM");
  EXPECT_STREQ(kinds[0].description, "Trusted Platform Module");
  EXPECT_STREQ(kinds[1].kind, "VSC");
  EXPECT_STREQ(kinds[1].description, "Internal Soft Token");
  EXPECT_STREQ(kinds[2].kind, "XYZ");
  EXPECT_STREQ(kinds[2].description, "");
  EXPECT_STREQ(kinds[3].kind, "ABCDEFGHIJKLMNO");  // cut to the field
  EXPECT_STREQ(kinds[3].description, "cut");
}

}  // namespace

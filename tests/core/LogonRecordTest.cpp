#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/LogonRecord.h"
#include "system/OsTestRoot.h"

// The fake certificate list of these tests: the text form is
// "label|cn|upn|email" and the token list maps a common name to a label.
struct CertRecord {
  std::string label;
  std::string commonName;
  std::string principal;
  std::string email;
};

namespace {

std::map<std::string, std::vector<u8>> gValues;
bool gProtected = true;
bool gFailText = false;
std::map<std::string, std::string> gTokens;  // common name -> label
std::vector<LogonSession> gSessions;

std::string Key(const char* name, u32 kind, const char* suffix) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", kind);
  std::string key = std::string(name) + "_" + hex;
  if (suffix) key += std::string("-") + suffix;
  return key;
}

bool FakeGet(const char* name, u32 kind, const char* suffix, u8** value, u32* length) {
  auto found = gValues.find(Key(name, kind, suffix));
  if (found == gValues.end()) return false;
  *length = static_cast<u32>(found->second.size());
  *value = static_cast<u8*>(std::malloc(*length + 1));
  std::memcpy(*value, found->second.data(), *length);
  return true;
}

bool FakeSet(const char* name, u32 kind, const char* suffix, const u8* value, u32 length) {
  if (length == 0) {
    gValues.erase(Key(name, kind, suffix));
  } else {
    gValues[Key(name, kind, suffix)].assign(value, value + length);
  }
  return true;
}

bool FakeSetText(const char* name, u32 kind, const char* suffix, const char* text) {
  if (gFailText) return false;
  return FakeSet(name, kind, suffix, reinterpret_cast<const u8*>(text), static_cast<u32>(std::strlen(text)));
}

bool FakeIsProtected(u32 kind) { return gProtected && kind == kCacheKindProtected; }

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find('|', start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

CertRecord* FromText(const char* text) {
  std::vector<std::string> p = Split(text);
  if (p.size() != 4) return nullptr;
  return new CertRecord{p[0], p[1], p[2], p[3]};
}

char* ToText(const CertRecord* r) {
  std::string text = r->label + "|" + r->commonName + "|" + r->principal + "|" + r->email;
  return strdup(text.c_str());
}

void Free(CertRecord* r) { delete r; }
const char* Label(const CertRecord* r) { return r->label.c_str(); }
bool Complete(CertRecord* r) {
  auto found = gTokens.find(r->commonName);
  if (found == gTokens.end()) return false;
  r->label = found->second;
  return true;
}
bool HasTokens() { return !gTokens.empty(); }
bool LabelByCertificate(const CertRecord* r, char* buffer, u32 size) {
  auto found = gTokens.find(r->commonName);
  return found != gTokens.end() && std::snprintf(buffer, size, "%s", found->second.c_str()) > 0;
}
CertRecord* ByName(const char* label) {
  for (const auto& [cn, l] : gTokens) {
    if (l == label) return new CertRecord{l, cn, "", ""};
  }
  return nullptr;
}
bool Field(const CertRecord* r, u32 field, char* buffer, u32 size) {
  const std::string* value = field == kLogonFieldPrincipalName    ? &r->principal
                             : field == kLogonFieldEmailAttribute ? &r->email
                             : field == kLogonFieldCommonName     ? &r->commonName
                                                                  : nullptr;
  std::string thumb = "A1B2";
  if (field == kLogonFieldThumbprint) value = &thumb;
  return value && !value->empty() && std::snprintf(buffer, size, "%s", value->c_str()) > 0;
}
bool Sessions(LogonSession** sessions, u32* count) {
  *count = static_cast<u32>(gSessions.size());
  *sessions = static_cast<LogonSession*>(std::malloc(sizeof(LogonSession) * (gSessions.size() + 1)));
  std::memcpy(*sessions, gSessions.data(), sizeof(LogonSession) * gSessions.size());
  return true;
}

const LogonCacheClient kCache = {FakeGet, FakeSet, FakeSetText, FakeSet, FakeIsProtected};
const LogonCredentialServices kServices = {FromText,           ToText, Free,  Label,   Complete, HasTokens,
                                           LabelByCertificate, ByName, Field, Sessions};

std::string Take(char* text) {
  std::string value = text ? text : "<null>";
  std::free(text);
  return value;
}

class LogonRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(root_.Context(), nullptr);
    gValues.clear();
    gTokens.clear();
    gSessions.clear();
    gProtected = true;
    gFailText = false;
    LogonRegisterCacheClient(&kCache);
    LogonRegisterCredentialServices(&kServices);
    station_ = Take(GetWinStationName());
  }
  void TearDown() override {
    LogonRegisterCacheClient(nullptr);
    LogonRegisterCredentialServices(nullptr);
  }
  static std::string Value(const std::string& key) {
    auto found = gValues.find(key);
    return found == gValues.end() ? "<none>" : std::string(found->second.begin(), found->second.end());
  }
  std::string SessionKey() const { return Take(HelperLogonCredentialName(station_.c_str())) + "_00000000"; }

  OsTestRoot root_;
  std::string station_;
};

using LogonRecordCredential = LogonRecordTest;
using LogonRecordPinPad = LogonRecordTest;

TEST(LogonRecordName, ServicesAndMissingStationsAreTheConsole) {
  struct Case {
    const char* station;
    const char* name;
  } const cases[] = {{nullptr, "Console_Logon"},
                     {"", "Console_Logon"},
                     {"Services", "Console_Logon"},
                     {"Console", "Console_Logon"},
                     {"RDP-Tcp#3", "RDP-Tcp#3_Logon"}};
  for (const Case& c : cases) EXPECT_EQ(Take(HelperLogonCredentialName(c.station)), c.name);
}

TEST(LogonRecordUnavailable, WithoutACacheEveryRequestFails) {
  OsTestRoot root;
  CertRecord record{"L", "cn", "", ""};
  EXPECT_EQ(HelperGetCredential("RDP-Tcp#3"), nullptr);
  EXPECT_TRUE(HelperNoLogonCredential());
  EXPECT_FALSE(HelperSetLogonCredential("RDP-Tcp#3", &record, "1234"));
  EXPECT_FALSE(HelperResetLogonCredential());
  u32 progress = 7;
  EXPECT_FALSE(HelperSetPinPadProgress("reader", 3, 1, 4));
  EXPECT_FALSE(HelperGetPinPadProgress("reader", &progress));
  EXPECT_EQ(progress, 0u);
}

TEST_F(LogonRecordCredential, SetAndGetKeepTheTerminatedTextForm) {
  CertRecord record{"Token A", "Alice", "alice@corp", ""};
  ASSERT_TRUE(HelperSetLogonCredential("RDP-Tcp#3", &record, nullptr));
  std::string stored = Value("RDP-Tcp#3_Logon_00000000");
  ASSERT_EQ(stored, std::string("Token A|Alice|alice@corp|") + '\0');
  CertRecord* read = HelperGetCredential("RDP-Tcp#3");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->label, "Token A");
  delete read;

  // Cut short (no terminating zero): absent.
  gValues["RDP-Tcp#3_Logon_00000000"].pop_back();
  EXPECT_EQ(HelperGetCredential("RDP-Tcp#3"), nullptr);
  gValues["RDP-Tcp#3_Logon_00000000"] = {0};
  EXPECT_EQ(HelperGetCredential("RDP-Tcp#3"), nullptr);
}

TEST_F(LogonRecordCredential, ARecordWithoutLabelIsCompletedFromTheTokenList) {
  gTokens["Bob"] = "Token B";
  const char text[] = "|Bob||";
  gValues[SessionKey()].assign(text, text + sizeof text);
  char station[64];
  CertRecord* read = HelperGetLogonCredential(station, sizeof station);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->label, "Token B");
  EXPECT_EQ(station, station_);
  delete read;
  EXPECT_FALSE(HelperNoLogonCredential());
}

TEST_F(LogonRecordCredential, APinIsStoredOnlyWhereTheCacheProtectsIt) {
  struct Case {
    bool isProtected;
    const char* label;  // of the record
    bool tokenList;     // the certificate is in the token list as "Listed"
    bool failText;
    const char* pinKey;  // where the PIN lands, null: nowhere
    bool result;
  } const cases[] = {
      {true, "Token A", false, false, "Token A_01000001-RDP-Tcp#3", true},
      {false, "Token A", false, false, nullptr, true},
      {true, "", true, false, "Listed_01000001-RDP-Tcp#3", true},
      {true, "", false, false, nullptr, true},  // no label to store it under
      {true, "Token A", false, true, nullptr, false},
  };
  for (const Case& c : cases) {
    gValues.clear();
    gTokens.clear();
    if (c.tokenList) gTokens["Carol"] = "Listed";
    gProtected = c.isProtected;
    gFailText = c.failText;
    CertRecord record{c.label, "Carol", "", ""};
    EXPECT_EQ(HelperSetLogonCredential("RDP-Tcp#3", &record, "123456"), c.result) << c.label;
    EXPECT_NE(Value("RDP-Tcp#3_Logon_00000000"), "<none>");
    size_t values = 0;
    for (const auto& [key, value] : gValues) {
      if (key.find("_01000001") != std::string::npos) {
        ++values;
        EXPECT_EQ(c.pinKey ? key : "<none>", key);
        EXPECT_EQ(std::string(value.begin(), value.end()), "123456");
      }
    }
    EXPECT_EQ(values, c.pinKey ? 1u : 0u) << c.label;
  }
}

TEST_F(LogonRecordCredential, ByTokenStoresForThisSessionAndAnEmptyLabelResets) {
  gTokens["Dave"] = "Token D";
  ASSERT_TRUE(HelperSetLogonCredentialByToken("Token D", nullptr));
  EXPECT_EQ(Value(SessionKey()), std::string("Token D|Dave||") + '\0');
  EXPECT_FALSE(HelperSetLogonCredentialByToken("Unknown", nullptr));
  ASSERT_TRUE(HelperSetLogonCredentialByToken("", nullptr));
  EXPECT_EQ(Value(SessionKey()), "<none>");
  EXPECT_TRUE(HelperNoLogonCredential());
}

TEST_F(LogonRecordCredential, FindLogonSessionTakesTheFirstActiveSessionOfTheLabel) {
  auto add = [](const char* station, bool active, const char* label) {
    LogonSession session{};
    std::snprintf(session.winStation, sizeof session.winStation, "%s", station);
    session.active = active;
    gSessions.push_back(session);
    std::string text = std::string(label) + "|cn||";
    gValues[std::string(station) + "_Logon_00000000"].assign(text.c_str(), text.c_str() + text.size() + 1);
  };
  add("RDP-Tcp#1", true, "X");
  add("RDP-Tcp#2", false, "Y");
  add("RDP-Tcp#3", true, "Y");
  add("RDP-Tcp#4", true, "Y");
  char station[64];
  CertRecord* found = HelperFindLogonSession("Y", station, sizeof station);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(station, "RDP-Tcp#3");
  delete found;
  EXPECT_EQ(HelperFindLogonSession("y", station, sizeof station), nullptr);  // labels keep their case
  EXPECT_STREQ(station, "");
  char small[5];
  EXPECT_EQ(HelperFindLogonSession("Y", small, sizeof small), nullptr);  // names that do not fit are skipped
}

TEST_F(LogonRecordCredential, UserNameTakesTheFirstFieldTheCertificateGives) {
  struct Case {
    CertRecord record;
    const char* name;
  } const cases[] = {
      {{"", "Alice", "alice@corp.example", "a@mail"}, "alice@corp.example"},
      {{"", "Alice", "", "a@mail"}, "a@mail"},
      {{"", "Alice", "", ""}, "Alice"},
      {{"", "", "", ""}, "A1B2"},
  };
  for (const Case& c : cases) {
    char name[256];
    EXPECT_TRUE(HelperGetCertificateUserName(&c.record, name, sizeof name));
    EXPECT_STREQ(name, c.name);
  }
}

TEST_F(LogonRecordPinPad, ProgressPacksKindPinsAndDigits) {
  ASSERT_TRUE(HelperSetPinPadProgress("Reader 0", 3, 1, 4));
  u32 progress = 0;
  ASSERT_TRUE(HelperGetPinPadProgress("Reader 0", &progress));
  EXPECT_EQ(progress, 0x00030104u);
  EXPECT_EQ(Value("Reader 0_10000000").size(), 4u);
  ASSERT_TRUE(HelperSetPinPadProgress("Reader 0", 0, 1, 4));
  EXPECT_EQ(Value("Reader 0_10000000"), "<none>");
  EXPECT_FALSE(HelperGetPinPadProgress("Reader 0", &progress));
  gValues["Reader 0_10000000"] = {1, 2, 3};  // not a 4-byte number
  EXPECT_FALSE(HelperGetPinPadProgress("Reader 0", &progress));
}

}  // namespace

// The tile's logon operations without a token: the certificate logon and
// unlock buffers as the LSA stand-in reads them (protected or clear PIN,
// the slim form), the password tile's interactive buffer with its
// "domain\user" split, the checks of PIN change and PUK unlock that come
// before any token is asked, the result report's texts, the wiping of
// every typed secret, and auto logon only where it is configured.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Language.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "logon/LogonTestPki.h"
#include "logon/LogonUiHarness.h"
#include "logon/LsaStandIn.h"
#include "pki/Certificate.h"
#include "platform/Ole32.h"
#include "system/OleForwarding.h"
#include "tokens/TokenList.h"
#include "winprov/CspSettings.h"

namespace {

// Field ids of the table (own fields only, so the index is the id).
enum : u32 { kTitle = 1, kUsername = 4, kDomain = 5, kPin = 6, kPuk = 10, kNewPin = 11, kConfirmPin = 12 };

using logonui::CredentialEvents;

std::u16string Text(u32 number) {
  char16_t buffer[512] = {};
  CredentialGetTranslatedText(number, buffer, 512);
  return buffer;
}

class CredentialLogon : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Settings("");
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    for (CCredential* tile : tiles_) {
      tile->UnAdvise();
      tile->Release();
    }
    for (CCredentialProvider* provider : providers_) provider->Release();
    CredentialConfigRelease();
    CredentialResetSources();
    // The certificate registration read the provider's settings of this root.
    CspFreeSettings();
    // The texts were read from this test's configuration.
    // LanguageObject().Unload();
    ConfigTestRoot::TearDown();
  }
  void Settings(const std::string& more) {
    // No token layer: certificates come from a key storage provider.
    Write(MainPath(), "[Service Mover]\nModeReadCertificate=Vemox KSP,KSP\n[CredentialProvider]\nComponentEnable=1\n" + more);
    CredentialConfigRelease();
  }

  // A tile of the kind and scenario with all table fields, advised to the
  // test's events sink, holding the holder's certificate on "Reader 0".
  CCredential* Tile(u32 kind, u32 scenario, u32 tokenFlags = 0x8, bool certificate = true,
                    const char* holder = "ann", u32 mode = 0) {
    auto* provider = new CCredentialProvider(kind);
    providers_.push_back(provider);
    auto* tile = new CCredential(scenario, false, provider);
    tiles_.push_back(tile);
    EXPECT_EQ(tile->Initialize(mode, CredentialFieldTable(), kFieldCount, nullptr, 0), 0);
    TokenListEntry entry{};
    std::strcpy(entry.description, "Reader 0");
    std::strcpy(entry.serialNumber, "SN-4711");
    entry.present = 1;
    entry.tokenFlags = tokenFlags;
    CertificateRecord* record = nullptr;
    if (certificate) {
      const auto& der = logontest::LogonPki::Get()[holder].certificate;
      record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    }
    EXPECT_EQ(tile->SetInformation(1, nullptr, false, record, "Vemox CSP", "ann-container", 1, &entry, nullptr), 0);
    if (record) CertificateFree(record);
    EXPECT_EQ(tile->Advise(&events_), 0);
    return tile;
  }

  CredentialEvents events_;
  std::vector<CCredentialProvider*> providers_;
  std::vector<CCredential*> tiles_;
};

struct BufferCase {
  const char* name;
  u32 scenario;
  const char* mode;
  u32 messageType;
  bool protectedPin;
  const char* reader;
};

const BufferCase kBufferCases[] = {
    {"logon", kUsageScenarioLogon, "", 13, true, "Reader 0"},
    {"slim logon", kUsageScenarioLogon, "ModeSlimKerberos=1\n", 13, true, ""},
    {"slim unlock", kUsageScenarioUnlock, "ModeSlimKerberos=1\n", 15, true, "Reader 0"},
    {"unprotected", kUsageScenarioLogon, "ModeUnprotectedPin=1\n", 13, false, "Reader 0"},
    {"unprotected unlock", kUsageScenarioUnlock, "ModeUnprotectedPin=1\n", 15, false, "Reader 0"},
};

TEST_F(CredentialLogon, CertificateBuffersAsTheLsaReadsThem) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  u32 kerberos = 0;
  ASSERT_EQ(LookupKerberosPackage(true, &kerberos), 0u);
  for (const BufferCase& c : kBufferCases) {
    SCOPED_TRACE(c.name);
    Settings(c.mode);
    CCredential* tile = Tile(1, c.scenario);
    logonui::Type(tile, {{kPin, u"2468013"}});
    logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.response, 2u);
    EXPECT_TRUE(s.status.empty());
    EXPECT_EQ(s.icon, 0u);
    EXPECT_EQ(s.serialization.authenticationPackage, kerberos);
    EXPECT_TRUE(IsCredentialProviderClsid(&s.serialization.clsidCredentialProvider));
    EXPECT_EQ(tile->ReportState(), 1u);
    lsa::Logon logon;
    ASSERT_TRUE(lsa::Decode(s.serialization.bytes, s.serialization.size, &logon));
    EXPECT_EQ(logon.messageType, c.messageType);
    EXPECT_EQ(logon.secret, "2468013");
    EXPECT_EQ(logon.secretWasProtected, c.protectedPin);
    EXPECT_EQ(PlatformToUtf8(logon.csp.c_str()), "Vemox CSP");
    EXPECT_EQ(PlatformToUtf8(logon.container.c_str()), "ann-container");
    EXPECT_EQ(PlatformToUtf8(logon.reader.c_str()), c.reader);
    EXPECT_EQ(logon.keySpec, 1u);
    logonui::FreeSerialization(&s, &CoTaskMemFree);

    // The typed PIN is gone, from the tile and from LogonUI's field.
    char16_t* pin = nullptr;
    ASSERT_EQ(tile->GetStringValue(kPin, &pin), 0);
    EXPECT_EQ(pin ? std::u16string(pin) : u"x", u"");
    CoTaskMemFree(pin);
    EXPECT_EQ(events_.strings[kPin], u"");
  }
  EXPECT_EQ(TraceLines::Count("2468013"), 0u) << TraceLines::Dump();
  EXPECT_GE(TraceLines::Count("Credential - Get certificate logon info ... OK"), 5u);
}

TEST_F(CredentialLogon, TileWithoutCertificateGivesNothing) {
  CCredential* tile = Tile(1, kUsageScenarioLogon, 0x8, false);
  logonui::Type(tile, {{kPin, u"1234"}});
  const logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(s.response, 0u);
  EXPECT_EQ(s.serialization.bytes, nullptr);
  EXPECT_TRUE(s.status.empty());
  EXPECT_EQ(tile->ReportState(), 0u);
}

struct PasswordCase {
  const char* name;
  u32 scenario;
  const char16_t* user;
  const char16_t* domain;
  const char* sentUser;
  const char* sentDomain;
  u32 messageType;
};

const PasswordCase kPasswordCases[] = {
    {"plain", kUsageScenarioLogon, u"ann", u"CORP", "ann", "CORP", 2},
    {"domain in the name", kUsageScenarioLogon, u"EAST\\ann", u"CORP", "ann", "EAST", 2},
    {"principal name", kUsageScenarioLogon, u"ann@corp.example", u"CORP", "ann@corp.example", "", 2},
    {"unlock", kUsageScenarioUnlock, u"WEST\\bob", u"", "bob", "WEST", 7},
};

TEST_F(CredentialLogon, PasswordTileSendsTheTypedPinAsPassword) {
  u32 negotiate = 0;
  ASSERT_EQ(LookupKerberosPackage(false, &negotiate), 0u);
  for (const PasswordCase& c : kPasswordCases) {
    SCOPED_TRACE(c.name);
    CCredential* tile = Tile(3, c.scenario, 0x8, false);
    logonui::Type(tile, {{kUsername, c.user}, {kDomain, c.domain}, {kPin, u"s3cret pass"}});
    logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
    EXPECT_EQ(s.result, 0);
    ASSERT_EQ(s.response, 2u) << PlatformToUtf8(s.status.c_str());
    EXPECT_EQ(s.serialization.authenticationPackage, negotiate);
    lsa::Logon logon;
    ASSERT_TRUE(lsa::Decode(s.serialization.bytes, s.serialization.size, &logon));
    EXPECT_EQ(logon.messageType, c.messageType);
    EXPECT_EQ(PlatformToUtf8(logon.user.c_str()), c.sentUser);
    EXPECT_EQ(PlatformToUtf8(logon.domain.c_str()), c.sentDomain);
    EXPECT_EQ(logon.secret, "s3cret pass");
    EXPECT_TRUE(logon.secretWasProtected);
    logonui::FreeSerialization(&s, &CoTaskMemFree);
  }
  EXPECT_EQ(TraceLines::Count("s3cret"), 0u);
}

// Each is refused before the token is asked: no token session exists here,
// so reaching the token would answer "function failed" instead.
struct PinCheckCase {
  const char* name;
  u32 scenario;
  u32 tokenFlags;
  std::map<u32, std::u16string> typing;
  u32 text;
};

const PinCheckCase kPinCheckCases[] = {
    {"change, confirmation differs in its last digit", kUsageScenarioChangePassword, 0x8,
     {{kPin, u"123456"}, {kNewPin, u"654321"}, {kConfirmPin, u"654322"}}, 1306},
    {"change, new PIN empty", kUsageScenarioChangePassword, 0x8, {{kPin, u"123456"}}, 1313},
    {"change, new PIN unchanged", kUsageScenarioChangePassword, 0x8,
     {{kPin, u"123456"}, {kNewPin, u"123456"}, {kConfirmPin, u"123456"}}, 1333},
    {"unlock, confirmation differs", kUsageScenarioLogon, 0x40008,
     {{kPuk, u"12345678"}, {kNewPin, u"111111"}, {kConfirmPin, u"1111111"}}, 1306},
    {"unlock, PUK empty with a locked PIN", kUsageScenarioLogon, 0x40008,
     {{kNewPin, u"111111"}, {kConfirmPin, u"111111"}}, 1315},
    {"unlock, new PIN empty", kUsageScenarioLogon, 0x40008, {{kPuk, u"12345678"}}, 1313},
};

TEST_F(CredentialLogon, PinChecksBeforeTheTokenIsAsked) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  for (const PinCheckCase& c : kPinCheckCases) {
    SCOPED_TRACE(c.name);
    CCredential* tile = Tile(1, c.scenario, c.tokenFlags);
    logonui::Type(tile, c.typing);
    const logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.response, 0u);
    EXPECT_EQ(s.serialization.bytes, nullptr);
    EXPECT_EQ(s.status, Text(c.text));
    EXPECT_EQ(s.icon, 1u);
    for (u32 field : {kPin, kPuk, kNewPin, kConfirmPin}) {
      char16_t* text = nullptr;
      ASSERT_EQ(tile->GetStringValue(field, &text), 0);
      EXPECT_EQ(text ? std::u16string(text) : u"x", u"") << field;
      CoTaskMemFree(text);
    }
  }
  EXPECT_EQ(TraceLines::Count("Credential - Pkcs11 not available"), 0u);
  for (const char* secret : {"123456", "654321", "12345678", "111111"}) EXPECT_EQ(TraceLines::Count(secret), 0u);
}

TEST_F(CredentialLogon, ResultReportTexts) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  CCredential* tile = Tile(1, kUsageScenarioLogon);
  logonui::Type(tile, {{kPin, u"2468013"}});
  logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
  ASSERT_EQ(s.response, 2u);
  logonui::FreeSerialization(&s, &CoTaskMemFree);
  // The card refused the PIN (STATUS_SMARTCARD_WRONG_PIN).
  const logonui::Report failed = logonui::ReportResult(tile, lsa::kStatusSmartcardWrongPin, 0, &CoTaskMemFree);
  EXPECT_EQ(failed.result, 0);
  EXPECT_EQ(failed.icon, 1u);
  EXPECT_FALSE(failed.text.empty());
  EXPECT_EQ(tile->ReportState(), 2u);
  const logonui::Report ok = logonui::ReportResult(tile, 0, 0, &CoTaskMemFree);
  EXPECT_EQ(ok.result, 0);
  EXPECT_TRUE(ok.text.empty());
  EXPECT_EQ(ok.icon, 0u);
  // Without its outputs the call fails, and still reports.
  EXPECT_EQ(tile->ReportResult(0, 0, nullptr, nullptr), static_cast<i32>(0x8000FFFF));
  EXPECT_EQ(TraceLines::Count("Credential - Extern report result ... DONE"), 3u);
  EXPECT_EQ(TraceLines::Count("2468013"), 0u);
}

// The logon record that a successful logon hands on names the
// certificate's user: its principal name, else its common name.
TEST_F(CredentialLogon, TheLogonRecordNamesItsUser) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  const struct {
    const char* holder;
    const char* user;
  } cases[] = {{"ann", "ann@example.test"}, {"noupn", "Logon noupn"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    TraceLines::Clear();
    CCredential* tile = Tile(1, kUsageScenarioLogon, 0x8, true, c.holder);
    logonui::Type(tile, {{kPin, u"2468013"}});
    logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
    ASSERT_EQ(s.response, 2u);
    logonui::FreeSerialization(&s, &CoTaskMemFree);
    logonui::ReportResult(tile, 0, 0, &CoTaskMemFree);
    // No cache service here: the record is named, not kept.
    EXPECT_EQ(TraceLines::Count(std::string("_Logon' for '") + c.user + "'"), 1u)
        << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("2468013"), 0u);
  }
}

// LogonUI lets go of a tile whose serialization it took without telling
// the result: with ModeAlwaysReportResult the logon is reported as made,
// once; without it, or after a result, nothing more is reported.
TEST_F(CredentialLogon, UnAdviseReportsAResultLogonUiNeverGave) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  struct Case {
    const char* name;
    u32 mode;
    bool reported;  // ReportResult before UnAdvise
    size_t reports;
  } cases[] = {{"always", kModeAlwaysReportResult, false, 1},
               {"not configured", 0, false, 0},
               {"already reported", kModeAlwaysReportResult, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCredential* tile = Tile(1, kUsageScenarioLogon, 0x8, true, "ann", c.mode);
    logonui::Type(tile, {{kPin, u"2468013"}});
    logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
    ASSERT_EQ(s.response, 2u);
    logonui::FreeSerialization(&s, &CoTaskMemFree);
    if (c.reported) logonui::ReportResult(tile, 0, 0, &CoTaskMemFree);
    TraceLines::Clear();
    EXPECT_EQ(tile->UnAdvise(), 0);
    EXPECT_EQ(tile->ReportState(), 2u);
    // A second UnAdvise (after a new Advise) reports nothing more.
    EXPECT_EQ(tile->Advise(&events_), 0);
    EXPECT_EQ(tile->UnAdvise(), 0);
    EXPECT_EQ(TraceLines::Count("Credential - Extern report result ... DONE"), c.reports);
    EXPECT_EQ(events_.references.load(), 1u);
  }
  EXPECT_EQ(TraceLines::Count("2468013"), 0u);
}

TEST_F(CredentialLogon, AutoLogonOnlyWhereConfigured) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  struct Case {
    const char* settings;
    bool autoLogon;
  } cases[] = {{"", false}, {"AutoLogonEnable=0\n", false}, {"AutoLogonEnable=1\n", true},
               {"AutoLogonEnable=1\nAutoLogonDisable=1\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Settings(c.settings);
    auto* provider = new CCredentialProvider(1);
    providers_.push_back(provider);
    auto* tile = new CCredential(kUsageScenarioLogon, false, provider);
    tiles_.push_back(tile);
    ASSERT_EQ(tile->Initialize(0, CredentialFieldTable(), kFieldCount, nullptr, 0), 0);
    TokenListEntry entry{};
    std::strcpy(entry.description, "Reader 0");
    entry.present = 1;
    entry.tokenFlags = 0x8;
    const auto& der = logontest::LogonPki::Get()["ann"].certificate;
    CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    // A PIN handed with the tile, as from a serialization.
    ASSERT_EQ(tile->SetInformation(1, nullptr, false, record, "Vemox CSP", "c", 1, &entry, u"2468"), 0);
    CertificateFree(record);
    EXPECT_EQ(tile->EvaluateAutoLogon(), c.autoLogon);
    // Once a serialization was made, the tile never asks again.
    logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
    logonui::FreeSerialization(&s, &CoTaskMemFree);
    EXPECT_FALSE(tile->EvaluateAutoLogon());
  }
}

// The fields a PIN pad does without, and the mark of a logon with the
// last certificate: set by a PIN, gone once the tile gave a serialization.
TEST_F(CredentialLogon, PinPadFieldsAndTheLastCertificatesAutoLogon) {
  if (!logontest::LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  struct Case {
    u32 kind;
    u32 tokenFlags;
    bool editFields;
  } cases[] = {{1, 0x8, true}, {1, 0x8 | 0x100, false}, {4, 0x8 | 0x100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << std::hex << c.tokenFlags);
    CCredential* tile = Tile(c.kind, kUsageScenarioLogon, c.tokenFlags);
    tile->HideEditFields();
    for (CCredential::Role role : {CCredential::RolePin, CCredential::RolePuk, CCredential::RoleNewPin,
                                   CCredential::RoleConfirmPin})
      EXPECT_EQ(tile->RoleField(role) >= 0, c.editFields) << role;
    if (c.editFields) EXPECT_EQ(tile->RoleField(CCredential::RolePin), static_cast<i32>(kPin));
    EXPECT_EQ(TraceLines::Count("Credential - Hide all edit fields") > 0, !c.editFields);
    TraceLines::Clear();
  }

  CCredential* tile = Tile(1, kUsageScenarioLogon);
  EXPECT_FALSE(tile->IsAutoLogonLastCertificate());
  tile->SetAutoLogonPin(u"");
  EXPECT_FALSE(tile->IsAutoLogonLastCertificate());
  tile->SetAutoLogonPin(u"2468");
  EXPECT_TRUE(tile->IsAutoLogonLastCertificate());
  EXPECT_EQ(TraceLines::Count("Credential - Auto logon last certificate ON"), 1u);
  // The PIN given is the one the serialization carries.
  logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
  ASSERT_EQ(s.response, 2u);
  lsa::Logon logon;
  ASSERT_TRUE(lsa::Decode(s.serialization.bytes, s.serialization.size, &logon));
  const std::string pin = logon.secret;
  logonui::FreeSerialization(&s, &CoTaskMemFree);
  EXPECT_EQ(pin, "2468");
  EXPECT_FALSE(tile->IsAutoLogonLastCertificate());
  EXPECT_EQ(TraceLines::Dump().find("2468"), std::string::npos);
}

}  // namespace

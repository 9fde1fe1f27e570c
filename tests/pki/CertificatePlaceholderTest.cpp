// The certificate service of the placeholder engine, driven through the
// engine on real certificates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ConfigTestRoot.h"
#include "core/Expand.h"
#include "pki/Certificate.h"
#include "pki/CertificatePlaceholders.h"
#include "system/OsTime.h"

namespace {

// RSA end entity "CN=Bob Example,O=Example,C=SE" issued by "CN=Test Issuing
// CA,O=Example": serial 0123456789ABCDEF01, valid 2026-01-01 to 2051-01-01,
// keyUsage digitalSignature|keyEncipherment|decipherOnly, UPN
// bob@corp.example, key identifiers, an NTDS security identifier and the
// UTF8String extension 1.2.3.4.5.6 "Hello extension".
const char kRsaPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDNTCCAtugAwIBAgIJASNFZ4mrze8BMAoGCCqGSM49BAMCMCwxGDAWBgNVBAMM\n"
    "D1Rlc3QgSXNzdWluZyBDQTEQMA4GA1UECgwHRXhhbXBsZTAgFw0yNjAxMDEwMDAw\n"
    "MDBaGA8yMDUxMDEwMTAwMDAwMFowNTEUMBIGA1UEAwwLQm9iIEV4YW1wbGUxEDAO\n"
    "BgNVBAoMB0V4YW1wbGUxCzAJBgNVBAYTAlNFMIIBIjANBgkqhkiG9w0BAQEFAAOC\n"
    "AQ8AMIIBCgKCAQEAm2kq8TYjBFu6Wm1VT94H/HywHeuHUnYeK/uXGL6T8ojLS0MZ\n"
    "jLyqGjmZV9RtqYqwHGeE0ccBaZGRIJTbtNW9tbu9PHTq+lT/9kplCFjIY5YpkdSK\n"
    "tRKa5oh6rA29DMyHNOM0Dbl8UOn4gBYDV5YqwGLc1olcgrfFLixTWv9bsJ8ViCkf\n"
    "W2YClULLA101NNdaKpD0+CoqAtlsaD6ox8fyqNV8/fecK3GPDlGFpA7sihchndKy\n"
    "NnepUjf5V+vNMq3BJeWcfYr8L+JcDguNaZ3p896CE5LQ20lYpvay2FnnQiy4EmEz\n"
    "XSQRSpUn3IM0f9/qhX+/vGDDiKwkU6xOGYcDYQIDAQABo4IBDjCCAQowDAYDVR0T\n"
    "AQH/BAIwADAPBgNVHQ8BAf8EBQMDB6CAMB0GA1UdDgQWBBQ8jhaoAJm+qPfSokko\n"
    "3eWQPGcmfzAfBgNVHSMEGDAWgBQwix3+dw48oz3NhJqTyChq9pqUSjA9BgNVHREE\n"
    "NjA0oCAGCisGAQQBgjcUAgOgEgwQYm9iQGNvcnAuZXhhbXBsZYEQYm9iQG1haWwu\n"
    "ZXhhbXBsZTBOBgkrBgEEAYI3GQIEQTA/oD0GCisGAQQBgjcZAgGgLwQtUy0xLTUt\n"
    "MjEtMTAwNDMzNjM0OC0xMTc3MjM4OTE1LTY4MjAwMzMzMC0xMTA0MBoGBSoDBAUG\n"
    "BBEMD0hlbGxvIGV4dGVuc2lvbjAKBggqhkjOPQQDAgNIADBFAiBsx64HKY1xhWhd\n"
    "nr9jLP/LruHMi+QnwRF6V3S+n/CHTAIhAKVitaNwAU6DEKIqMOJJH4aQyrvb0jXV\n"
    "pjDvEHgpzCdX\n"
    "-----END CERTIFICATE-----\n";

// EC end entity "CN=Carol Short" of the same issuer: serial 7F, valid for
// the 30 days 2020-01-01 to 2020-01-31 (expired), no keyUsage, only an
// e-mail alternative name.
const char kEcPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBoTCCAUagAwIBAgIBfzAKBggqhkjOPQQDAjAsMRgwFgYDVQQDDA9UZXN0IElz\n"
    "c3VpbmcgQ0ExEDAOBgNVBAoMB0V4YW1wbGUwHhcNMjAwMTAxMDAwMDAwWhcNMjAw\n"
    "MTMxMDAwMDAwWjAWMRQwEgYDVQQDDAtDYXJvbCBTaG9ydDBZMBMGByqGSM49AgEG\n"
    "CCqGSM49AwEHA0IABCwhWKghHBTUpDF41s+E+1cy08xSKMk4kQrlm5sz5+0CT1dE\n"
    "xHY6A9TCed3qak+VDboD91K8z0JCzbc+r7S+BfSjbzBtMAwGA1UdEwEB/wQCMAAw\n"
    "HQYDVR0RBBYwFIESY2Fyb2xAbWFpbC5leGFtcGxlMB0GA1UdDgQWBBRUZJke5lKm\n"
    "iJoD9m13XTbkWHOQyzAfBgNVHSMEGDAWgBQwix3+dw48oz3NhJqTyChq9pqUSjAK\n"
    "BggqhkjOPQQDAgNJADBGAiEAraN10aFUo3kxcXBI1/bCHR7eiqi8GOQ/ERd/a8XS\n"
    "g5ICIQDxZIo3TsMj719STycJwxaZo7yRA7wG3RxUGvrGvytHBA==\n"
    "-----END CERTIFICATE-----\n";

constexpr i64 kRsaNotBefore = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr i64 kRsaNotAfter = 2556144000;   // 2051-01-01 00:00:00 UTC

// The PEM body as one line.
std::string Base64Of(const char* pem) {
  std::string text;
  for (const char* p = std::strchr(pem, '\n') + 1; *p != '-'; ++p) {
    if (*p != '\n') text += *p;
  }
  return text;
}

std::string WithCrLf(const char* pem) {
  std::string text;
  for (const char* p = pem; *p; ++p) text += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
  return text;
}

std::string Utc(i64 time, bool dateOnly) {
  char text[128] = {};
  EXPECT_TRUE(dateOnly ? OsFormatDate(time, false, text, sizeof text)
                       : OsFormatDateTime(time, false, text, sizeof text));
  return text;
}

// A token context as the token service reads it.
struct FakeToken {
  u32 slotId;
};

TokenListEntry* AsToken(FakeToken* token) { return reinterpret_cast<TokenListEntry*>(token); }

bool FakeTokenFields(const TokenListEntry* context, ExpandTokenFields* fields) {
  *fields = {};
  fields->slotId = reinterpret_cast<const FakeToken*>(context)->slotId;
  fields->present = true;
  return true;
}

bool FakeText(u32 id, char* buffer, u32 size) {
  const char* text = id == 1255 ? "Expired: {subject:2.5.4.3}" : nullptr;
  if (!text || std::strlen(text) >= size) return false;
  std::strcpy(buffer, text);
  return true;
}

class CertificatePlaceholderTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    CertificateRegisterServices();
    rsa = CertificateCreate(reinterpret_cast<const u8*>(kRsaPem), sizeof kRsaPem - 1);
    ec = CertificateCreate(reinterpret_cast<const u8*>(kEcPem), sizeof kEcPem - 1);
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(ec, nullptr);
  }
  void TearDown() override {
    ExpandClearServices();
    CertificateFree(rsa);
    CertificateFree(ec);
    ConfigTestRoot::TearDown();
  }

  // The template expanded with the certificate; unknown placeholders fail
  // and stay.
  static bool Expand(const std::string& text, const CertificateRecord* record, std::string* out,
                     TokenListEntry* token = nullptr) {
    char buffer[4096] = {};
    std::strcpy(buffer, text.c_str());
    const bool ok = ExpandVariablesEx(buffer, sizeof buffer, token, record ? &record->cert : nullptr, nullptr,
                                      false, true);
    *out = buffer;
    return ok;
  }
  static std::string Value(const std::string& text, const CertificateRecord* record,
                           TokenListEntry* token = nullptr) {
    std::string out;
    EXPECT_TRUE(Expand(text, record, &out, token)) << text;
    return out;
  }

  CertificateRecord* rsa = nullptr;
  CertificateRecord* ec = nullptr;
};

TEST_F(CertificatePlaceholderTest, ValuesOfTheCertificate) {
  struct Case {
    const char* text;
    bool ofEc;
    std::string expected;
  };
  const Case cases[] = {
      {"{certificate-serialnumber}", false, "0123456789ABCDEF01"},
      {"{certificate-serialnumber}", true, "7F"},
      {"{certificate-thumbprint}", false, "F7CAA2C6320FE9A86CB72390179784552DD02FC7"},
      {"{certificate-THUMBPRINT}", false, "F7CAA2C6320FE9A86CB72390179784552DD02FC7"},
      {"{certificate-thumbprint}", true, "CCC363E732B44B57980E94A0D72B063DEAADAE6B"},
      {"{certificate-value}", false, Base64Of(kRsaPem)},
      {"{certificate-string}", true, WithCrLf(kEcPem)},
      {"{certificate-extension:1.2.3.4.5.6}", false, "Hello extension"},
      {"{certificate-extension-present:1.3.6.1.4.1.311.25.2}", false, "yes"},
      {"{certificate-extension-present:1.3.6.1.4.1.311.25.2}", true, "no"},
      {"{certificate-auth-id}", false, "308B1DFE770E3CA33DCD849A93C8286AF69A944A"},
      {"{certificate-key-id}", false, "3C8E16A80099BEA8F7D2A24928DDE5903C67267F"},
      {"{certificate-key-id}", true, "5464991EE652A6889A03F66D775D36E4587390CB"},
      {"{certificate-sid}", false, "S-1-5-21-1004336348-1177238915-682003330-1104"},
      {"{subject:2.5.4.3}", false, "Bob Example"},
      {"{subject:CN}/{subject:o}/{subject:2.5.4.6}", false, "Bob Example/Example/SE"},
      {"{issuer:2.5.4.3}", true, "Test Issuing CA"},
      {"{upn}", false, "bob@corp.example"},
      {"{upn:user} at {upn:domain}", false, "bob at corp.example"},
      {"{expire} {expire:days}", true, "0 0"},
      {"{expire-status}", true, "Expired: Carol Short"},
      {"{valid-from}", false, Utc(kRsaNotBefore, false)},
      {"{valid-to}", false, Utc(kRsaNotAfter, false)},
      {"{valid-to:days}", false, Utc(kRsaNotAfter, true)},
      {"{keyusage}", false, std::to_string(0x80 | 0x20 | 0x8000)},
      {"{keytype}", false, "rsa"},
      {"{keytype}", true, "ecc"},
  };
  ExpandServices texts{};
  texts.translatedText = FakeText;
  ExpandRegisterServices(texts);
  for (const Case& c : cases) {
    EXPECT_EQ(Value(c.text, c.ofEc ? ec : rsa), c.expected) << c.text;
  }
}

TEST_F(CertificatePlaceholderTest, RemainingValidityOfAValidCertificate) {
  const i64 before = OsGetTime(nullptr);
  const std::string seconds = Value("{expire}", rsa);
  const std::string days = Value("{expire:days}", rsa);
  const i64 after = OsGetTime(nullptr);
  const i64 left = std::strtoll(seconds.c_str(), nullptr, 10);
  EXPECT_LE(left, kRsaNotAfter - before);
  EXPECT_GE(left, kRsaNotAfter - after);
  const i64 leftDays = std::strtoll(days.c_str(), nullptr, 10);
  EXPECT_EQ(leftDays, (left + 86399) / 86400);
}

TEST_F(CertificatePlaceholderTest, NamesWithoutAValueAreUnknown) {
  struct Case {
    const char* text;
    bool ofEc;
  };
  const Case cases[] = {
      {"{certificate-no-pin}", false},
      {"{certificate-bogus}", false},
      {"{certificate-extension:1.2.3.9}", false},
      {"{certificate-extension:}", false},
      {"{certificate-sid}", true},
      {"{subject:}", false},
      {"{subject:2.5.4.99}", false},
      {"{issuer:2.5.4.6}", false},
      {"{upn}", true},  // an e-mail name only
      {"{upn:user}", true},
      {"{keyusage}", true},
      {"{input}", false},
      {"{Subject:2.5.4.3}", false},  // the group is chosen with letter case
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_FALSE(Expand(c.text, c.ofEc ? ec : rsa, &out)) << c.text;
    EXPECT_EQ(out, c.text);
  }
}

TEST_F(CertificatePlaceholderTest, NothingWithoutACertificate) {
  std::string out;
  EXPECT_FALSE(Expand("{certificate-thumbprint}", nullptr, &out));
  EXPECT_FALSE(Expand("{keytype}", nullptr, &out));
  char value[64] = "stale";
  EXPECT_FALSE(CertificateExpandValue({nullptr, nullptr, nullptr}, "certificate-thumbprint", value, 64));
  EXPECT_STREQ(value, "");
}

TEST_F(CertificatePlaceholderTest, DirectCallsAnswerOnlyTheirNamesAndWhatFits) {
  const ExpandScope scope{nullptr, &rsa->cert, nullptr};
  char value[64] = {};
  EXPECT_FALSE(CertificateExpandValue(scope, "token-label", value, sizeof value));
  EXPECT_FALSE(CertificateExpandValue(scope, "upn:user", value, sizeof value));  // made by the engine
  EXPECT_FALSE(CertificateExpandValue(scope, "upn", nullptr, 64));
  EXPECT_FALSE(CertificateExpandValue(scope, "upn", value, 0));

  struct Case {
    const char* name;
    const char* expected;
  };
  // Some getters cut their text to the buffer: a cut value must not pass.
  const Case cases[] = {
      {"certificate-thumbprint", "F7CAA2C6320FE9A86CB72390179784552DD02FC7"},
      {"subject:2.5.4.3", "Bob Example"},
      {"certificate-extension:1.2.3.4.5.6", "Hello extension"},
      {"upn", "bob@corp.example"},
      {"certificate-serialnumber", "0123456789ABCDEF01"},
  };
  for (const Case& c : cases) {
    const u32 fits = static_cast<u32>(std::strlen(c.expected)) + 1;
    std::memset(value, 'x', sizeof value);
    EXPECT_FALSE(CertificateExpandValue(scope, c.name, value, fits - 1)) << c.name;
    EXPECT_STREQ(value, "") << c.name;
    EXPECT_FALSE(CertificateExpandValue(scope, c.name, value, 2)) << c.name;
    EXPECT_TRUE(CertificateExpandValue(scope, c.name, value, fits)) << c.name;
    EXPECT_STREQ(value, c.expected);
  }
}

TEST_F(CertificatePlaceholderTest, TemporaryByTheValidityOfTheTokenKind) {
  ExpandServices tokens{};
  tokens.tokenFields = FakeTokenFields;
  ExpandRegisterServices(tokens);
  FakeToken smartCard{5};
  FakeToken softToken{150};
  FakeToken sessionToken{1000};
  struct Case {
    const char* config;
    FakeToken* token;
    bool ofEc;  // 30 days of validity; the RSA certificate has 25 years
    const char* expected;
  };
  const Case cases[] = {
      {"", nullptr, true, "no"},  // no slot, so no kind
      {"", &smartCard, true, "yes"},
      {"", &smartCard, false, "no"},
      {"", &sessionToken, true, "no"},
      {"[SmartCard]\nTemporaryValidity=30\n", &smartCard, true, "yes"},
      {"[SmartCard]\nTemporaryValidity=29\n", &smartCard, true, "no"},
      {"[SmartCard]\nTemporaryValidity=0\n", &smartCard, true, "no"},
      {"[SmartCard]\nTemporaryValidity=10\n", &softToken, true, "yes"},  // another section
      {"[TokenVSC]\nTemporaryValidity=400\n", &softToken, true, "no"},   // seconds
      {"[TokenVSC]\nTemporaryValidity=2592000\n", &softToken, true, "yes"},
      {"[TokenVSC]\nTemporaryValidity=365\n", &softToken, true, "yes"},
  };
  for (const Case& c : cases) {
    Write(MainPath(), c.config);
    EXPECT_EQ(Value("{certificate-temporary}", c.ofEc ? ec : rsa, c.token ? AsToken(c.token) : nullptr),
              c.expected)
        << c.config << " slot " << (c.token ? c.token->slotId : 0);
  }
}

TEST_F(CertificatePlaceholderTest, FriendlyNameOfTheDefaultTemplate) {
  char name[256] = {};
  ASSERT_TRUE(rsa->cert.FormatName("{subject:2.5.4.3} ({issuer:2.5.4.3})", name, sizeof name));
  EXPECT_STREQ(name, "Bob Example (Test Issuing CA)");
  ASSERT_TRUE(CertificateGetFriendlyName(nullptr, ec, name, sizeof name));
  EXPECT_STREQ(name, "Carol Short (Test Issuing CA)");
}

}  // namespace

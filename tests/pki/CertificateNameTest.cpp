#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "core/Expand.h"
#include "pki/CertificateName.h"

namespace {

using Bytes = std::vector<u8>;

using derwriter::Cat;
using derwriter::Tlv;

const Bytes kOidCn{0x06, 0x03, 0x55, 0x04, 0x03};
const Bytes kOidO{0x06, 0x03, 0x55, 0x04, 0x0A};
const Bytes kOidC{0x06, 0x03, 0x55, 0x04, 0x06};

Bytes Attribute(const Bytes& oid, u8 tag, const std::string& value) {
  return Tlv(0x30, Cat({oid, Tlv(tag, Bytes(value.begin(), value.end()))}));
}

Bytes Name(std::initializer_list<Bytes> rdns) { return Tlv(0x30, Cat(rdns)); }

std::string ToText(const Bytes& name, bool shortNames = false, int* rc = nullptr) {
  char text[256];
  const int result =
      CertificateNameToText(name.data(), static_cast<u32>(name.size()), text, sizeof text, shortNames);
  if (rc) *rc = result;
  return text;
}

TEST(CertificateNameTest, NameToTextKeepsEncodingOrderAndSeparators) {
  const Bytes name = Name({Tlv(0x31, Attribute(kOidC, 0x13, "SE")),
                           Tlv(0x31, Cat({Attribute(kOidCn, 0x0C, "A"), Attribute(kOidO, 0x13, "B")}))});
  int rc = 1;
  EXPECT_EQ(ToText(name, false, &rc), "2.5.4.6=SE, 2.5.4.3=A + 2.5.4.10=B");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ToText(name, true, &rc), "C=SE, CN=A + O=B");
  EXPECT_EQ(rc, 0);
  // An OID without a short name keeps its dotted key.
  const Bytes other = Name({Tlv(0x31, Attribute({0x06, 0x03, 0x55, 0x04, 0x29}, 0x0C, "N"))});
  EXPECT_EQ(ToText(other, true), "2.5.4.41=N");
}

TEST(CertificateNameTest, NameToTextConvertsValuesByTag) {
  struct Case {
    Bytes value;
    const char* text;
  } cases[] = {
      {{0x0C, 0x04, 'A', ',', ' ', 'B'}, "A B"},                  // separators dropped, no escaping
      {{0x13, 0x07, 'a', '+', 'b', ';', 'c', '=', 'd'}, "abcd"},  // every separator character
      {{0x1E, 0x04, 0x00, 0x41, 0x00, 0x42}, "AB"},               // BMPString, big-endian UTF-16
      {{0x1E, 0x02, 0x00, 0xE9}, "\xC3\xA9"},                     // BMPString to UTF-8
      {{0x14, 0x02, 0xE9, 0x80}, "\xC3\xA9\xE2\x82\xAC"},         // TeletexString from Windows-1252
      {{0x0C, 0x02, 0xC3, 0xA9}, "\xC3\xA9"},                     // UTF8String byte for byte
  };
  for (const Case& c : cases) {
    const Bytes attr = Name({Tlv(0x31, Tlv(0x30, Cat({kOidCn, c.value})))});
    int rc = 1;
    EXPECT_EQ(ToText(attr, true, &rc), std::string("CN=") + c.text);
    EXPECT_EQ(rc, 0);
  }
}

TEST(CertificateNameTest, NameToTextEmptyValuesAndEmptyName) {
  const Bytes empty = Name({Tlv(0x31, Cat({Attribute(kOidCn, 0x0C, ""), Attribute(kOidO, 0x13, "B")})),
                            Tlv(0x31, Attribute(kOidC, 0x13, "SE"))});
  EXPECT_EQ(ToText(empty, true), " + O=B, C=SE");
  EXPECT_EQ(ToText({0x30, 0x00}), "");
}

TEST(CertificateNameTest, NameToTextRefusesBadStructure) {
  const Bytes good = Name({Tlv(0x31, Attribute(kOidCn, 0x0C, "Name"))});
  struct Case {
    const char* what;
    Bytes name;
    int rc;
  } cases[] = {
      {"not a SEQUENCE", {0x31, 0x00}, kDerBadTag},
      {"RDN not SET", Name({Tlv(0x30, Attribute(kOidCn, 0x0C, "A"))}), kDerBadTag},
      {"attribute not SEQUENCE", Name({Tlv(0x31, Tlv(0x31, Cat({kOidCn})))}), kDerBadTag},
      {"no OID", Name({Tlv(0x31, Tlv(0x30, Cat({Tlv(0x0C, {'A'}), Tlv(0x0C, {'A'})})))}), kDerBadTag},
      {"empty attribute", Name({Tlv(0x31, Tlv(0x30, {}))}), kDerBadTag},
  };
  for (const Case& c : cases) {
    int rc = 0;
    ToText(c.name, false, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
  }
  // Every cut of a valid Name fails cleanly and never reads past the cut.
  for (size_t n = 0; n < good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    char text[64];
    EXPECT_NE(CertificateNameToText(cut.data(), static_cast<u32>(n), text, sizeof text, false), 0) << n;
  }
  // Inner lengths that run past their parents.
  Bytes lying = good;
  lying[3] = 0x7F;  // the attribute SEQUENCE claims more than the SET holds
  char text[64];
  EXPECT_NE(CertificateNameToText(lying.data(), static_cast<u32>(lying.size()), text, sizeof text, false), 0);
}

TEST(CertificateNameTest, NameToTextBufferTooSmallKeepsWhatFits) {
  const Bytes name =
      Name({Tlv(0x31, Attribute(kOidC, 0x13, "SE")), Tlv(0x31, Attribute(kOidCn, 0x0C, "Name"))});
  const std::string full = ToText(name);
  for (u32 size = 1; size <= full.size(); ++size) {
    std::vector<char> text(size + 8, 'x');
    const int rc =
        CertificateNameToText(name.data(), static_cast<u32>(name.size()), text.data(), size, false);
    EXPECT_EQ(rc, kDerBufferTooSmall) << size;
    EXPECT_LT(std::strlen(text.data()), size);
    EXPECT_EQ(full.compare(0, std::strlen(text.data()), text.data()), 0);
    EXPECT_EQ(text[size], 'x');  // nothing written beyond the buffer
  }
}

TEST(CertificateNameTest, NameToTextLongOidTextStaysInBuffer) {
  // Small arcs print as more characters than twice their element length.
  const Bytes oid{0x06, 0x0A, 0x55, 0x04, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64};
  const Bytes name = Name({Tlv(0x31, Tlv(0x30, Cat({oid, Tlv(0x0C, {'v'})})))});
  std::vector<char> text(40, 'x');
  EXPECT_EQ(CertificateNameToText(name.data(), static_cast<u32>(name.size()), text.data(), 30, false),
            kDerBufferTooSmall);
  EXPECT_EQ(text[30], 'x');
  EXPECT_EQ(CertificateNameToText(name.data(), static_cast<u32>(name.size()), text.data(), 40, false), 0);
  EXPECT_STREQ(text.data(), "2.5.4.100.100.100.100.100.100.100.100=v");
}

TEST(CertificateNameTest, DecodeText) {
  char text[8];
  u32 n = sizeof text;
  const u8 one[] = {0x0C};
  EXPECT_EQ(CertificateDecodeText(one, 1, text, &n), kDerBadLength);
  const u8 longer[] = {0x0C, 0x05, 'a'};
  n = sizeof text;
  EXPECT_LT(CertificateDecodeText(longer, sizeof longer, text, &n), 0);
  const u8 eight[] = {0x0C, 0x08, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  n = sizeof text;
  EXPECT_EQ(CertificateDecodeText(eight, sizeof eight, text, &n), kDerBufferTooSmall);
  n = sizeof text;
  const u8 seven[] = {0x0C, 0x08, 'a', 'b', 'c', '=', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(CertificateDecodeText(seven, sizeof seven, text, &n), 0);
  EXPECT_EQ(n, 7u);
  EXPECT_STREQ(text, "abcefgh");
}

TEST(CertificateNameTest, EncodeText) {
  u8 out[130];
  u32 n = sizeof out;
  ASSERT_EQ(CertificateEncodeText("Org", 3, out, &n), 0);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{0x13, 0x03, 'O', 'r', 'g'}));
  // PrintableString where its letters do; UTF8String for other text; the
  // TeletexString only for bytes that are not UTF-8.
  struct Case {
    const char* text;
    u8 tag;
  };
  const Case cases[] = {
      {"Vemox (Test) 1-2+3/4,5.6:7=8?'", 0x13},
      {"J\xC3\xBCrgen", 0x0C},
      {"a@example.org", 0x0C},
      {"under_score", 0x0C},
      {"\xE2\x82\xAC", 0x0C},
      {"\xE9t\xE9", 0x14},
      {"\xC3", 0x14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const u32 length = static_cast<u32>(std::strlen(c.text));
    n = sizeof out;
    ASSERT_EQ(CertificateEncodeText(c.text, length, out, &n), 0);
    ASSERT_EQ(n, length + 2);
    EXPECT_EQ(out[0], c.tag);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 2), length), c.text);
  }
  const std::string big(126, 'a');
  n = sizeof out;
  EXPECT_EQ(CertificateEncodeText(big.c_str(), 126, out, &n), kDerBadLength);
  n = sizeof out;
  EXPECT_EQ(CertificateEncodeText(big.c_str(), 125, out, &n), 0);
  EXPECT_EQ(n, 127u);
  n = 4;
  EXPECT_EQ(CertificateEncodeText("Org", 3, out, &n), kDerBadLength);
}

Bytes FromText(const char* text, int* rc) {
  u8 out[512];
  u32 n = sizeof out;
  *rc = CertificateNameFromText(text, out, &n);
  return *rc == 0 ? Bytes(out, out + n) : Bytes();
}

TEST(CertificateNameTest, NameFromTextBuildsRdnsInTextOrder) {
  int rc = 1;
  const Bytes expected{0x30, 0x1D, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x03,
                       0x13, 0x04, 0x54, 0x65, 0x73, 0x74, 0x31, 0x0C, 0x30, 0x0A, 0x06,
                       0x03, 0x55, 0x04, 0x0A, 0x13, 0x03, 0x4F, 0x72, 0x67};
  EXPECT_EQ(FromText("CN=Test,O=Org", &rc), expected);
  EXPECT_EQ(rc, 0);
  // Short names in any case and dotted keys, with leading blanks, give the same.
  EXPECT_EQ(FromText("cn=Test, 2.5.4.10=Org", &rc), expected);
  // Round trips through the text form; "+" makes a multi-valued RDN.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C=SE,O=Example+OU=Unit,CN=Name", "2.5.4.6=SE, 2.5.4.10=Example + 2.5.4.11=Unit, 2.5.4.3=Name"},
      {"serialnumber=123,E=a@b", "2.5.4.5=123, 1.2.840.113549.1.9.1=a@b"},
      {"CN= Blank ", "2.5.4.3= Blank "},
      {"CN=\xC3\xA9t\xC3\xA9", "2.5.4.3=\xC3\xA9t\xC3\xA9"},  // a UTF8String reads back as written
  };
  for (const Case& c : cases) {
    const Bytes name = FromText(c.in, &rc);
    ASSERT_EQ(rc, 0) << c.in;
    EXPECT_EQ(ToText(name), c.out) << c.in;
  }
  // An attribute without "=" holds only its OID.
  EXPECT_EQ(FromText("CN", &rc), (Bytes{0x30, 0x09, 0x31, 0x07, 0x30, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03}));
}

TEST(CertificateNameTest, NameFromTextFailures) {
  int rc = 0;
  FromText("XX=Test", &rc);
  EXPECT_EQ(rc, kDerBadOid);
  FromText("CN=Test,", &rc);
  EXPECT_EQ(rc, kDerBadOid);
  FromText("", &rc);
  EXPECT_EQ(rc, kDerBadOid);
  const std::string longValue = "CN=" + std::string(126, 'a');
  FromText(longValue.c_str(), &rc);
  EXPECT_EQ(rc, kDerBadLength);
  u8 out[10];
  u32 n = sizeof out;
  EXPECT_EQ(CertificateNameFromText("CN=Test,O=Org", out, &n), kDerBufferTooSmall);
}

TEST(CertificateNameTest, NameBuildAppendsToBuildBuffer) {
  std::vector<u8> buffer(64, 0);
  u32 used = 10;
  DerValue name{};
  ASSERT_EQ(CertificateNameBuild("CN=Test,O=Org", buffer.data(), &used, 64, &name), 0);
  EXPECT_EQ(name.data, buffer.data() + 10);
  EXPECT_EQ(name.length, 31u);
  EXPECT_EQ(used, 41u);
  EXPECT_EQ(ToText(Bytes(name.data, name.data + name.length), true), "CN=Test, O=Org");
  DerValue second{};
  EXPECT_EQ(CertificateNameBuild("CN=Test,O=Org", buffer.data(), &used, 64, &second), kDerBadOid);
  EXPECT_EQ(used, 41u);
  EXPECT_EQ(second.data, nullptr);
}

TEST(CertificateNameTest, Wildcards) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*ab", "abab", true},   {"*ab", "abba", false}, {"ab*", "abc", true},   {"ab*", "cab", false},
      {"a?c", "abc", true},    {"abc", "a?c", true},   {"*b*", "abc", true},   {"*d*", "abc", false},
      {"ABC", "abc", false},   {" abc ", "abc", true}, {"abc", "  abc", true}, {"abc", "abcd", false},
      {"*", "anything", true}, {"*", "", true},        {"**", "x", true},      {"", "", true},
      {"", "a", false},        {"  ", "", true},       {"*abc*", "ab", false}, {"*a?c", "xxabc", true},
      {"abc*", "ab", false},   {"a", "", false},       {"*bc*", "abcd", true}, {"J*", "John", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DerMatchWildcard(c.pattern, c.text), c.match) << "'" << c.pattern << "' vs '" << c.text << "'";
  }
  EXPECT_TRUE(DerMatchChars("a?c", "abc", 3));
  EXPECT_FALSE(DerMatchChars("abd", "abc", 3));
  EXPECT_TRUE(DerMatchChars("x", "y", 0));
}

TEST(CertificateNameTest, MatchNameTextAndPatterns) {
  const char* subject = "2.5.4.6=SE, 2.5.4.10=Org + 2.5.4.11=Unit, 2.5.4.3=John Smith, 2.5.4.3=Other";
  struct Case {
    const char* pattern;
    bool match;
  } cases[] = {
      {nullptr, true},           {"", true},
      {"CN=J*, O=Org", true},    {"CN=J*,O=Org", true},
      {"cn=Other", true},  // any value of the key; short names in any case
      {"2.5.4.3=J*", true},      {"CN=J*+OU=Unit", true},
      {"CN=J*, O=Other", false}, {"CN=X", false},
      {"O=Unit", false},         {"CN=X;CN=J*", true},
      {"  CN=X; CN=J*", true},   {"CN=X;", false},  // an empty entry selects nothing
      {"CN=X;;O=Org", true},     {"Smith", false},  // no key=value pair: nothing to compare
      {"CN=j*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameTextMatchPattern(subject, c.pattern), c.match) << (c.pattern ? c.pattern : "(null)");
  }
  EXPECT_TRUE(NameTextMatch(subject, "C=SE, CN=John Smith"));
  EXPECT_FALSE(NameTextMatch(subject, "CN=X;CN=J*"));  // ";" is no separator here
  EXPECT_FALSE(NameTextMatch(nullptr, "CN=J*"));
  EXPECT_TRUE(NameTextMatch(nullptr, ""));
  EXPECT_FALSE(NameTextMatchPattern(nullptr, "CN=J*"));
  EXPECT_TRUE(DerNameMatchAttribute("E", "*@b", "1.2.840.113549.1.9.1=a@b"));
  EXPECT_FALSE(DerNameMatchAttribute("CN", "a@b", "1.2.840.113549.1.9.1=a@b"));
}

TEST(CertificateNameTest, GetAttribute) {
  const char* name = "2.5.4.35=pw, 2.5.4.6=SE, 2.5.4.3=First + 2.5.4.10=Org, 2.5.4.3=Second";
  char buffer[32];
  struct Case {
    const char* key;
    int rc;
    const char* value;
  } cases[] = {
      {"2.5.4.3", 0, "First"},  // the whole key, never 2.5.4.35
      {"2.5.4.10", 0, "Org"},  {"2.5.4.6", 0, "SE"}, {"2.5.4.35", 0, "pw"},
      {"2.5.4.7", -1, ""},     {"2.5.4", -1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameTextGetAttribute(name, c.key, buffer, sizeof buffer), c.rc) << c.key;
    EXPECT_STREQ(buffer, c.value) << c.key;
  }
  char small[4];
  EXPECT_EQ(NameTextGetAttribute("2.5.4.3=Longer", "2.5.4.3", small, sizeof small), 0);
  EXPECT_STREQ(small, "Lon");
  EXPECT_EQ(NameTextGetAttribute("2.5.4.3=A", "2.5.4.3", small, 1), -1);
  EXPECT_EQ(NameTextGetAttribute("2.5.4.3", "2.5.4.3", buffer, sizeof buffer), -1);
  EXPECT_EQ(NameTextGetAttribute("2.5.4.3=, 2.5.4.6=SE", "2.5.4.3", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(CertificateNameTest, DisplayName) {
  struct Case {
    const char* name;
    const char* display;
  } cases[] = {
      {"2.5.4.3=CN, 2.5.4.41=Nick, 2.5.4.41=Two", "Nick, Two"},
      {"2.5.4.10=Org, 2.5.4.11=Unit, 2.5.4.5=42, 2.5.4.3=John", "John, 42, Unit, Org"},
      {"2.5.4.3=A + 2.5.4.10=B", "A, B"},
      {"2.5.4.3=A, 2.5.4.3=B", "A, B"},
      {"2.5.4.6=SE", ""},
  };
  char buffer[64];
  for (const Case& c : cases) {
    EXPECT_EQ(NameTextGetDisplayName(c.name, buffer, sizeof buffer), c.display[0] != 0) << c.name;
    EXPECT_STREQ(buffer, c.display) << c.name;
  }
  char small[8];
  EXPECT_TRUE(NameTextGetDisplayName("2.5.4.3=John, 2.5.4.10=Organisation", small, sizeof small));
  EXPECT_STREQ(small, "John");
}

TEST(CertificateNameTest, ExpandName) {
  const char* subject = "2.5.4.6=SE, 2.5.4.3=John + 2.5.4.10=Org, 2.5.4.3=Second";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{subject}", "2.5.4.6=SE, 2.5.4.3=John + 2.5.4.10=Org, 2.5.4.3=Second"},
      {"Hi {subject:2.5.4.3}!", "Hi John!"},
      {"{SUBJECT:2.5.4.10}/{Subject:2.5.4.6}", "Org/SE"},
      {"[{subject:2.5.4.7}]", "[]"},
      {"{issuer:2.5.4.3} {subject:2.5.4.3", "{issuer:2.5.4.3} {subject:2.5.4.3"},
      {"{subjectx}{subject:2.5.4.3}", "{subjectx}John"},
  };
  for (const Case& c : cases) {
    char text[128];
    std::strcpy(text, c.in);
    EXPECT_EQ(CertificateExpandName("subject", subject, text, sizeof text), 0);
    EXPECT_STREQ(text, c.out) << c.in;
  }
  // Values are inserted as they are and never expanded again.
  char text[128] = "{subject:2.5.4.3}";
  CertificateExpandName("subject", "2.5.4.3={subject:2.5.4.6}, 2.5.4.6=SE", text, sizeof text);
  EXPECT_STREQ(text, "{subject:2.5.4.6}");
  std::strcpy(text, "{subject:2.5.4.3} by {issuer:2.5.4.3}");
  EXPECT_EQ(CertificateExpandNames("2.5.4.3=User", "2.5.4.3=CA", text, sizeof text), 0);
  EXPECT_STREQ(text, "User by CA");
  // A value that does not fit is left out; the text stays within its size.
  char tight[12] = "<{subject}>";
  CertificateExpandName("subject", "2.5.4.3=A long name", tight, sizeof tight);
  EXPECT_STREQ(tight, "<>");
}

// Stands in for the certificate service of the placeholder engine.
bool FakeCertificateValue(const ExpandScope&, const char* name, char* value, u32 size) {
  if (std::strcmp(name, "subject:2.5.4.3") != 0) return false;
  std::snprintf(value, size, "%s", "John");
  return true;
}

class CertificateNameFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExpandServices services{};
    services.certificateValue = FakeCertificateValue;
    ExpandRegisterServices(services);
  }
  void TearDown() override { ExpandClearServices(); }

  const CDerCertificate* certificate = reinterpret_cast<const CDerCertificate*>(&storage);
  int storage = 0;
  const char* subject = "2.5.4.6=SE, 2.5.4.3=Fallback Name";
};

TEST_F(CertificateNameFormatTest, FirstTemplateThatExpands) {
  char buffer[64];
  EXPECT_TRUE(CertificateFormatName(certificate, 100, subject, "{subject:2.5.4.3} ({issuer:2.5.4.3})", buffer,
                                    sizeof buffer));
  EXPECT_STREQ(buffer, "John");
  // An unknown placeholder fails the first pass; the next template that
  // expands fully wins.
  EXPECT_TRUE(CertificateFormatName(certificate, 100, subject, "{issuer:2.5.4.3};x {subject:2.5.4.3}", buffer,
                                    sizeof buffer));
  EXPECT_STREQ(buffer, "x John");
  // Without a certificate value the subject's common name is taken.
  EXPECT_TRUE(CertificateFormatName(certificate, 100, subject, "{issuer:2.5.4.3}", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Fallback Name");
  EXPECT_FALSE(
      CertificateFormatName(certificate, 100, "2.5.4.6=SE", "{issuer:2.5.4.3}", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  char small[16];
  EXPECT_FALSE(CertificateFormatName(certificate, 100, subject, "text", small, sizeof small));
}

TEST_F(CertificateNameFormatTest, LongTextIsCut) {
  char buffer[32];
  const std::string text(40, 'a');
  EXPECT_TRUE(CertificateFormatName(certificate, 100, subject, text.c_str(), buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), std::string(27, 'a') + " ...");
  const std::string fits(31, 'b');
  EXPECT_TRUE(CertificateFormatName(certificate, 100, subject, fits.c_str(), buffer, sizeof buffer));
  EXPECT_EQ(std::string(buffer), fits);
}

// subjectAltName value element: 04 L 30 L GeneralNames.
Bytes AltName(const Bytes& names) { return Tlv(0x04, Tlv(0x30, names)); }

const Bytes kOidUpn{0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x14, 0x02, 0x03};

Bytes OtherName(const Bytes& oid, const std::string& value) {
  return Tlv(0xA0, Cat({oid, Tlv(0xA0, Tlv(0x0C, Bytes(value.begin(), value.end())))}));
}

TEST(CertificateNameTest, AltName) {
  const Bytes rfc822 = Tlv(0x81, {'m', '@', 'x'});
  const Bytes dns = Tlv(0x82, {'h', 'o', 's', 't'});
  const Bytes upn = OtherName(kOidUpn, "user@domain");
  const Bytes notUpn = OtherName({0x06, 0x03, 0x2B, 0x06, 0x01}, "other");
  struct Case {
    const char* what;
    const char* subject;
    Bytes alt;
    bool email;
    int rc;
    const char* text;
  } cases[] = {
      {"subject e-mail", "2.5.4.3=A, 1.2.840.113549.1.9.1=s@x + 2.5.4.10=O", AltName(rfc822), true, 0, "s@x"},
      {"rfc822Name", "2.5.4.3=A", AltName(Cat({dns, rfc822})), true, 0, "m@x"},
      {"UPN", "2.5.4.3=A", AltName(Cat({dns, rfc822, upn})), false, 0, "user@domain"},
      {"first otherName decides", "2.5.4.3=A", AltName(Cat({notUpn, upn})), false, -1, ""},
      {"no rfc822Name", "2.5.4.3=A", AltName(Cat({dns, upn})), true, -1, ""},
      {"not an OCTET STRING", "2.5.4.3=A", Tlv(0x30, Cat({rfc822})), true, -1, ""},
      {"empty names", "", AltName({}), false, -1, ""},
  };
  for (const Case& c : cases) {
    char buffer[64];
    EXPECT_EQ(CertificateGetAltName(c.subject, c.alt.data(), static_cast<u32>(c.alt.size()), buffer,
                                    sizeof buffer, c.email),
              c.rc)
        << c.what;
    EXPECT_STREQ(buffer, c.text) << c.what;
  }
  char buffer[5];
  const Bytes alt = AltName(upn);
  EXPECT_EQ(
      CertificateGetAltName(nullptr, alt.data(), static_cast<u32>(alt.size()), buffer, sizeof buffer, false),
      0);
  EXPECT_STREQ(buffer, "user");
  EXPECT_EQ(CertificateGetAltName(nullptr, nullptr, 0, buffer, sizeof buffer, false), -1);
  // Every cut of the extension fails cleanly.
  const Bytes full = AltName(Cat({dns, upn}));
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
    EXPECT_EQ(CertificateGetAltName(nullptr, cut.data(), static_cast<u32>(n), buffer, sizeof buffer, false),
              -1);
  }
}

TEST(CertificateNameTest, NtdsSecurityId) {
  const std::string sid = "S-1-5-21-1-2-3-500";
  const Bytes oid{0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x19, 0x02, 0x01};
  const Bytes value =
      Tlv(0x04, Tlv(0x30, Tlv(0xA0, Cat({oid, Tlv(0xA0, Tlv(0x04, Bytes(sid.begin(), sid.end())))}))));
  char buffer[64];
  ASSERT_EQ(CertificateGetNtdsSecurityId(value.data(), static_cast<u32>(value.size()), buffer, sizeof buffer),
            0);
  EXPECT_EQ(buffer, sid);
  EXPECT_EQ(CertificateGetNtdsSecurityId(value.data(), static_cast<u32>(value.size()), buffer, 18),
            kDerBadTag);
  EXPECT_EQ(CertificateGetNtdsSecurityId(value.data(), static_cast<u32>(value.size()), buffer, 19), 0);
  Bytes otherOid = value;
  otherOid[17] = 0x03;  // last arc of the type OID
  EXPECT_EQ(
      CertificateGetNtdsSecurityId(otherOid.data(), static_cast<u32>(otherOid.size()), buffer, sizeof buffer),
      kDerBadTag);
  for (size_t n = 0; n < value.size(); ++n) {
    EXPECT_EQ(CertificateGetNtdsSecurityId(value.data(), static_cast<u32>(n), buffer, sizeof buffer),
              kDerBadTag)
        << n;
  }
}

}  // namespace

// Every certificate of the system's CA folder decodes, and its subject,
// issuer, serial, validity, public key, extensions and SHA-1 thumbprint
// agree with what the openssl tool prints for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "OpenSslToolSupport.h"
#include "pki/DerCertificate.h"

namespace {

using openssltool::ByteVector;
using openssltool::Quote;

constexpr const char* kFolder = "/usr/share/ca-certificates";

std::string ReadText(const std::string& path) {
  const ByteVector bytes = openssltool::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The command's output, or false when it fails.
bool Capture(const std::string& command, const std::string& outPath, std::string* text) {
  if (std::system((command + " >" + Quote(outPath) + " 2>/dev/null").c_str()) != 0) return false;
  *text = ReadText(outPath);
  return true;
}

std::string Field(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// The stored name texts drop the separator characters from values, so both
// sides are compared without them.
std::string Squeeze(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return c == ',' || c == '+' || c == ';' || c == '=' || c == ' '; }),
             text.end());
  return text;
}

std::string StripHex(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ':' || c == ' '; }),
             text.end());
  if (text.rfind("keyid", 0) == 0) text = text.substr(5);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string LineAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = text.find('\n', at);
  if (start == std::string::npos) return {};
  const size_t end = text.find('\n', start + 1);
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Extension headers of the -text output: 12 blanks, then the name.
void CountExtensions(const std::string& text, u32* count, u32* critical) {
  *count = *critical = 0;
  const size_t begin = text.find("X509v3 extensions:");
  if (begin == std::string::npos) return;
  std::istringstream lines(text.substr(begin));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (line.rfind("    Signature", 0) == 0) break;
    if (line.size() > 12 && line.compare(0, 12, std::string(12, ' ')) == 0 && line[12] != ' ') {
      ++*count;
      if (line.find(": critical") != std::string::npos) ++*critical;
    }
  }
}

std::string IsoTime(const char* generalized) {
  const std::string t(generalized);  // YYYYMMDDhhmmssZ
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) + ":" +
         t.substr(10, 2) + ":" + t.substr(12, 2) + "Z";
}

std::string StripLeadingZeros(std::string hex) {
  while (hex.size() > 2 && hex.compare(0, 2, "00") == 0) hex = hex.substr(2);
  return hex;
}

TEST(OpenSslCertificate, CaFolderAgreesWithOpenSsl) {
  if (!openssltool::RunCommand("openssl version")) GTEST_SKIP() << "openssl missing";
  if (!std::filesystem::is_directory(kFolder)) GTEST_SKIP() << "no CA folder";
  char folderTemplate[] = "/tmp/vemox-certXXXXXX";
  ASSERT_NE(mkdtemp(folderTemplate), nullptr);
  const std::string dir = folderTemplate;
  const std::string derPath = dir + "/cert.der", keyPath = dir + "/key.der", outPath = dir + "/out.txt";
  size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kFolder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".crt") continue;
    const std::string pem = entry.path().string();
    SCOPED_TRACE(pem);
    std::string fields, unused;
    ASSERT_TRUE(
        Capture("openssl x509 -in " + Quote(pem) + " -outform DER -out " + Quote(derPath), outPath, &unused));
    ASSERT_TRUE(Capture("openssl x509 -in " + Quote(pem) +
                            " -noout -subject -issuer -serial -dates -fingerprint -sha1"
                            " -nameopt sep_comma_plus_space,oid,utf8 -dateopt iso_8601 -text",
                        outPath, &fields));
    const std::string& text = fields;
    const ByteVector der = openssltool::ReadFile(derPath);

    CDerCertificate cert;
    ASSERT_EQ(cert.Load(der.data(), static_cast<u32>(der.size())), 0);
    ++checked;
    EXPECT_EQ(Squeeze(cert.subjectText), Squeeze(Field(fields, "subject")));
    EXPECT_EQ(Squeeze(cert.issuerText), Squeeze(Field(fields, "issuer")));
    char hex[256];
    ASSERT_EQ(cert.GetSerialNumberHex(hex, sizeof hex), 0);
    EXPECT_EQ(StripLeadingZeros(hex), StripLeadingZeros(Field(fields, "serial")));
    char notBefore[20], notAfter[20];
    ASSERT_TRUE(cert.GetValidityText(notBefore, sizeof notBefore, notAfter, sizeof notAfter, false, false));
    EXPECT_EQ(IsoTime(notBefore), Field(fields, "notBefore"));
    EXPECT_EQ(IsoTime(notAfter), Field(fields, "notAfter"));
    char thumbprint[41];
    ASSERT_EQ(cert.GetThumbprintHex(thumbprint, sizeof thumbprint), 0);
    EXPECT_EQ(std::string(thumbprint), StripHex(Field(fields, "sha1 Fingerprint")));
    EXPECT_TRUE(cert.MatchThumbprint(thumbprint));

    // Public key: the SubjectPublicKeyInfo bytes and the size in bits.
    if (Capture("openssl x509 -in " + Quote(pem) +
                    " -noout -pubkey | openssl pkey -pubin -outform DER -out " + Quote(keyPath),
                outPath, &unused)) {
      const ByteVector key = openssltool::ReadFile(keyPath);
      EXPECT_TRUE(cert.IsSamePublicKey(key.data(), static_cast<u32>(key.size())));
    }
    const size_t bitsAt = text.find("Public-Key: (");
    if (bitsAt != std::string::npos) {
      EXPECT_EQ(cert.GetKeyBits(), static_cast<u32>(std::stoul(text.substr(bitsAt + 13))));
    }

    // Extensions: count, critical flags, CA flag and key identifiers.
    u32 count = 0, critical = 0;
    CountExtensions(text, &count, &critical);
    u32 ownCount = 0, ownCritical = 0;
    for (const CertificateExtension& extension : cert.extensions) {
      if (!extension.oid.text[0]) continue;
      ++ownCount;
      ownCritical += extension.critical;
    }
    EXPECT_EQ(ownCount, count);
    EXPECT_EQ(ownCritical, critical);
    EXPECT_EQ(cert.isCa != 0, text.find("CA:TRUE") != std::string::npos);
    const std::string ski = StripHex(LineAfter(text, "X509v3 Subject Key Identifier:"));
    if (cert.GetSubjectKeyIdHex(hex, sizeof hex)) {
      EXPECT_EQ(std::string(hex), ski);
    }
    const std::string aki = StripHex(LineAfter(text, "X509v3 Authority Key Identifier:"));
    if (cert.GetAuthorityKeyIdHex(hex, sizeof hex)) {
      EXPECT_EQ(std::string(hex), aki);
    }
  }
  std::filesystem::remove_all(dir);
  EXPECT_GT(checked, 0u);
}

}  // namespace

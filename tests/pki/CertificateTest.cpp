#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "core/Encoding.h"
#include "pki/Certificate.h"
#include "system/LoadCrypt32.h"
#include "system/OsTestRoot.h"

namespace {

using testbytes::Hex;
using testbytes::ToHexUpper;

// RSA end entity: CA:FALSE, keyUsage digitalSignature|keyEncipherment, UPN and
// e-mail alternative names, subjectKeyIdentifier, valid until 2051.
const char kRsaPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDgjCCAmqgAwIBAgIUYNmFaVVvgshziocQEC75BC6nkDwwDQYJKoZIhvcNAQEL\n"
    "BQAwNzELMAkGA1UEBhMCU0UxEDAOBgNVBAoMB0V4YW1wbGUxFjAUBgNVBAMMDUFs\n"
    "aWNlIEV4YW1wbGUwIBcNMjYxMjE2MTE0ODMxWhgPMjA1MTA4MDcxMTQ4MzFaMDcx\n"
    "CzAJBgNVBAYTAlNFMRAwDgYDVQQKDAdFeGFtcGxlMRYwFAYDVQQDDA1BbGljZSBF\n"
    "eGFtcGxlMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA2nelrTrY9+2O\n"
    "Kv39EcxWhn+da/OfhFpuwQgGhPPhPwTbb4VMlOdu1uthLLTF4M0tDYs/mIawZTex\n"
    "pWlWSG+iT4XUZmqtW3CLUH7NB0YEW/WqxLeDi5PklEI/Q731v3SXfEYcMEIRoWai\n"
    "xtWjV+CkxNYbqFmde1xkq0qjXzKPpHAohnZKR2XmmQyQDUy8fRANupRve4QyJFt4\n"
    "PhaKVxfB2c7OAwN7YP3R9VGL1rbcZiSrxVh5te8axnXbOyTKGrAgscXi3Bka1u5D\n"
    "CjaY0UhZ/Cfc/ITTWsL9z9pAaeIV9OzbWBMBqGzc0CR/bbZkB4D+1zWbK+CA1UAz\n"
    "jnCxO+HgRwIDAQABo4GDMIGAMAwGA1UdEwEB/wQCMAAwDgYDVR0PAQH/BAQDAgWg\n"
    "MEEGA1UdEQQ6MDigIgYKKwYBBAGCNxQCA6AUDBJhbGljZUBjb3JwLmV4YW1wbGWB\n"
    "EmFsaWNlQG1haWwuZXhhbXBsZTAdBgNVHQ4EFgQU+9F3TuZgN5RcPnH5fRUlQ/sL\n"
    "9qIwDQYJKoZIhvcNAQELBQADggEBAIhT7gg+EJ3DJoFn3mwMPk8ugsKAxOKa/30m\n"
    "O5rTF7DeOJCY8D0u46OduagJUCb+J+XY45eLkKeMJq7vsVTDOtJiJbZ8xS8MvXQV\n"
    "Sk/3xZH58rv6Qa9Iwd4hN7R5YCfMrzro+O2nJehtRnTBxXJvlyL0B+j4buj5s7RU\n"
    "AFBlpf7xBPKF/qkdQhf9ezUZ0FiSGmceuP8RU3e5Fmr18RSOGQFSuDkC2rIdOKDK\n"
    "dsBluT/GrzM0SqmxBXU0/IoMRyrcEK41fkH3ho1Oqp/UGugCHiKui8Uf5+njLETw\n"
    "PitHjykkoOHQJtucZwAE1LJ4m22V6JL1K59elswR3CjMUe0XZrI=\n"
    "-----END CERTIFICATE-----\n";
// EC root without key identifiers, signed with ECDSA-SHA384, valid until 2051.
const char kEcPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBRjCB7qADAgECAhQzScHQTRUV6GW3LE9+1WMNAWV8QjAKBggqhkjOPQQDAzAS\n"
    "MRAwDgYDVQQDDAdFQyBSb290MCAXDTI2MTIxNjExNDgzMloYDzIwNTEwODA3MTE0\n"
    "ODMyWjASMRAwDgYDVQQDDAdFQyBSb290MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcD\n"
    "QgAEEr1cFpkRvkhRiW7/JStHi1kTCZFOh5Ma56yqu/0dmqLtDOTXfnr7FMV6z++j\n"
    "0KIsj1KCgKu5jEaq11n9szvWaqMgMB4wDwYDVR0TAQH/BAUwAwEB/zALBgNVHQ8E\n"
    "BAMCAgQwCgYIKoZIzj0EAwMDRwAwRAIgEdHaWjyS3olHYO9HmqiNbM05ViOEBwJ9\n"
    "sjhdNhEvdugCIHVe3hgTpy2Ja6CaS2W9qiFKr0mlfOxPpZeF/ib4E8Xa\n"
    "-----END CERTIFICATE-----\n";
// Expired in 2012.
const char kOldPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIICoDCCAYgCAQEwDQYJKoZIhvcNAQELBQAwFjEUMBIGA1UEAwwLT2xkIEV4YW1w\n"
    "bGUwHhcNMTAwMTAxMDAwMDAwWhcNMTIwMTAxMDAwMDAwWjAWMRQwEgYDVQQDDAtP\n"
    "bGQgRXhhbXBsZTCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBAL5TSOFY\n"
    "MB9n9k6JkmY90ceVE35OpHbV0X0cC3yMWM0lSQFmW4dF3vXKYim5lUKbuZUVQ079\n"
    "FKvRftHwZoNfju6k2zM0/VGUyYU+qnADitb4ZDIUd9abSRbZMyZ5TNdDnxzz52rw\n"
    "UJqZS8Ey2cFemoPF05lrZvSSj8oQKk8AIYu6U/J+zFQoUwwqXuxAqes6QgYVW2bS\n"
    "wqqOo+9ZVd0yxiXmHtZkF1DvfDfidxzDzuC5ablnZRInM2OROXy7YEzwAp3cndhT\n"
    "YqIVgSksAOMIzb5VAOLXdqNGfVuGC/uZXTlm8FrXgxs2cp6ONETzAtGUOqXyKukB\n"
    "cj7YHO/3cJGR3X8CAwEAATANBgkqhkiG9w0BAQsFAAOCAQEAfnRPXZskSaiUNiRQ\n"
    "4Hn7DVTAPExCZ3srAJcE8apiumQB5l4FMeG32St2IG6p3Fl3TzlB94LD64CBjzQQ\n"
    "sV9nI/U/SbRgC78Uhbe85pbXahIVX1fH0eIFnxGW2l3CnJvcEulTbaI3eNHszulm\n"
    "bEksQ5TvXCSySEFf892mdzYcal+RF4SKB3LKCWy4YF8R36L5q7ymaOFY1UCTXzz8\n"
    "dD7PpO+zbyTOD4kpyfsyGSPLqQGvD+Ch6R4OQF9ivis8MSFyV2BjmJlQ6S7lD47T\n"
    "ayXA4a/LhFa/YNG0JnelOulHnLM0KcNm1sT5F501qECEZWisicRxozUcMqXtJGzM\n"
    "rBq9sw==\n"
    "-----END CERTIFICATE-----\n";

constexpr const char* kRsaThumbprint = "4718A897B3303435530F198B41BC65F0496337A6";
constexpr const char* kEcThumbprint = "85F055F552019CCFF02CAB8EBE10D7DE44FDE583";
constexpr const char* kRsaSki = "FBD1774EE66037945C3E71F97D152543FB0BF6A2";
constexpr const char* kEcPointSha1 = "8BAA68E0324CEEFFB7CA73FE43041A10FA37C866";

std::vector<u8> Der(const char* pem) {
  u8* bytes = nullptr;
  const int n = Base64Decode(&bytes, pem, static_cast<u32>(std::strlen(pem)));
  std::vector<u8> out(bytes, bytes + (n > 0 ? n : 0));
  std::free(bytes);
  return out;
}

struct RecordDeleter {
  void operator()(CertificateRecord* r) const { CertificateFree(r); }
};
using RecordPtr = std::unique_ptr<CertificateRecord, RecordDeleter>;

RecordPtr Create(const std::vector<u8>& d) {
  return RecordPtr(CertificateCreate(d.data(), static_cast<u32>(d.size())));
}

class CertificateTest : public ::testing::Test {
 protected:
  std::vector<u8> rsa = Der(kRsaPem);
  std::vector<u8> ec = Der(kEcPem);
  std::vector<u8> old = Der(kOldPem);
  u32 Len(const std::vector<u8>& d) { return static_cast<u32>(d.size()); }
};

TEST_F(CertificateTest, CreateFromPemBase64AndDerGivesSameCertificate) {
  const std::string pem = kRsaPem;
  std::string bare;
  for (const std::string& line : {pem}) {
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find('\n', at);
      std::string part = line.substr(at, end - at);
      if (part.rfind("-----", 0) != 0) bare += part;
      at = end + 1;
    }
  }
  ASSERT_EQ(bare.rfind("MII", 0), 0u);
  std::vector<std::vector<u8>> inputs = {std::vector<u8>(pem.begin(), pem.end()),
                                         std::vector<u8>(bare.begin(), bare.end()), rsa};
  for (const auto& input : inputs) {
    RecordPtr r = Create(input);
    ASSERT_NE(r, nullptr);
    u8* bytes = nullptr;
    u32 count = 0;
    ASSERT_EQ(r->cert.GetData(&bytes, &count), 0);
    EXPECT_EQ(std::vector<u8>(bytes, bytes + count), rsa);
    EXPECT_EQ(r->tag, 0u);
    EXPECT_EQ(r->identifierLength, 0u);
  }
}

TEST_F(CertificateTest, CreateRejectsBadInput) {
  std::vector<u8> truncated(rsa.begin(), rsa.begin() + 100);
  std::vector<u8> other = rsa;
  other[0] = 0x31;
  const std::vector<std::vector<u8>> bad = {{}, truncated, other, {'x', 'y', 'z'}, {'-', '-', '-'}, {'M'}};
  for (const auto& input : bad) EXPECT_EQ(Create(input), nullptr);
  EXPECT_EQ(CertificateCreate(nullptr, 10), nullptr);
  EXPECT_EQ(CertificateDuplicate(nullptr), nullptr);
  CertificateFree(nullptr);
}

TEST_F(CertificateTest, CreateFromFileRefusesMissingAndOversizedFiles) {
  OsTestRoot root;
  const std::string good = root.Path("good.cer");
  const std::string big = root.Path("big.cer");
  OsTestRoot::WriteText(good, std::string(rsa.begin(), rsa.end()));
  std::string padded(rsa.begin(), rsa.end());
  padded.resize(70000, '\0');
  OsTestRoot::WriteText(big, padded);
  RecordPtr r(CertificateCreateFromFile(good.c_str()));
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(CertificateCreateFromFile(big.c_str()), nullptr);
  EXPECT_EQ(CertificateCreateFromFile(root.Path("none").c_str()), nullptr);
  EXPECT_EQ(CertificateCreateFromFile(nullptr), nullptr);
}

TEST_F(CertificateTest, DuplicateKeepsTagAndIdentifier) {
  RecordPtr r = Create(rsa);
  ASSERT_NE(r, nullptr);
  r->tag = 7;
  r->identifierLength = 3;
  std::memcpy(r->identifier, "\x01\x02\x03", 3);
  RecordPtr copy(CertificateDuplicate(r.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->tag, 7u);
  EXPECT_EQ(copy->identifierLength, 3u);
  EXPECT_EQ(std::memcmp(copy->identifier, "\x01\x02\x03", 3), 0);
  EXPECT_EQ(copy->cert.CompareEncoding(r->cert), 0);
}

TEST_F(CertificateTest, ThumbprintsAndSha1) {
  char text[41] = {};
  ASSERT_TRUE(CertificateGetThumbprintText(rsa.data(), Len(rsa), text, sizeof(text)));
  EXPECT_STREQ(text, kRsaThumbprint);
  char shortText[9] = {};
  ASSERT_TRUE(CertificateGetThumbprintText(rsa.data(), Len(rsa), shortText, sizeof(shortText)));
  EXPECT_EQ(std::string(shortText), std::string(kRsaThumbprint, 8));
  EXPECT_FALSE(CertificateGetThumbprintText(rsa.data(), 0, text, sizeof(text)));

  u8 out[20];
  u32 n = 7;
  EXPECT_FALSE(CertificateGetSha1(rsa.data(), Len(rsa), out, &n));
  n = 10;
  ASSERT_TRUE(CertificateGetSha1(rsa.data(), Len(rsa), out, &n));
  EXPECT_EQ(ToHexUpper(out, n), std::string(kRsaThumbprint, 20));
}

TEST_F(CertificateTest, ThumbprintMatchNeedsTheWholeValue) {
  std::string lower = kRsaThumbprint;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  struct Case {
    std::string text;
    bool match;
  } cases[] = {{kRsaThumbprint, true},
               {lower, true},
               {"", false},
               {std::string(kRsaThumbprint, 10), false},
               {std::string(kRsaThumbprint, 39), false},
               {std::string(kRsaThumbprint) + "0", false},
               {kEcThumbprint, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CertificateMatchThumbprint(rsa.data(), Len(rsa), c.text.c_str()), c.match) << c.text;
  }
  EXPECT_FALSE(CertificateMatchThumbprint(rsa.data(), Len(rsa), nullptr));
}

TEST_F(CertificateTest, KeyIdentifiers) {
  u8 out[64];
  u32 n = sizeof(out);
  ASSERT_TRUE(CertificateGetKeyIdentifier(rsa.data(), Len(rsa), out, &n));
  EXPECT_EQ(ToHexUpper(out, n), std::string("04160414") + kRsaSki);
  // Too small for the stored element: the key hash instead, which for RSA is
  // the same method the issuer used.
  n = 20;
  ASSERT_TRUE(CertificateGetKeyIdentifier(rsa.data(), Len(rsa), out, &n));
  EXPECT_EQ(ToHexUpper(out, n), kRsaSki);
  // No subjectKeyIdentifier: the SHA-1 of the EC point.
  n = sizeof(out);
  ASSERT_TRUE(CertificateGetKeyIdentifier(ec.data(), Len(ec), out, &n));
  EXPECT_EQ(ToHexUpper(out, n), kEcPointSha1);
  EXPECT_FALSE(CertificateGetKeyIdentifier(rsa.data(), 50, out, &n));
}

TEST_F(CertificateTest, KeyIdMatchComparesWholeIdentifiers) {
  const std::vector<u8> ski = Hex(kRsaSki);
  const std::vector<u8> element = Hex((std::string("04160414") + kRsaSki).c_str());
  const std::vector<u8> tail(ski.end() - 4, ski.end());
  const std::vector<u8> longer = Hex((std::string(kRsaSki) + "00").c_str());
  const std::vector<u8> point = Hex(kEcPointSha1);
  struct Case {
    const std::vector<u8>* id;
    const std::vector<u8>* cert;
    bool match;
  } cases[] = {{&ski, &rsa, true},     {&element, &rsa, true}, {&tail, &rsa, false},
               {&longer, &rsa, false}, {&point, &ec, true},    {&ski, &ec, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CertificateMatchKeyId(c.id->data(), static_cast<u32>(c.id->size()), c.cert->data(),
                                    static_cast<u32>(c.cert->size())),
              c.match);
  }
  EXPECT_FALSE(CertificateMatchKeyId(ski.data(), 0, rsa.data(), Len(rsa)));
}

TEST_F(CertificateTest, UsageCaAndValidity) {
  u8 usage = 0;
  EXPECT_TRUE(CertificateGetKeyUsage(rsa.data(), Len(rsa), &usage));
  EXPECT_EQ(usage, 0xA0);
  EXPECT_FALSE(CertificateGetKeyUsage(old.data(), Len(old), &usage));
  EXPECT_TRUE(CertificateHasExtension(rsa.data(), Len(rsa), "2.5.29.17"));
  EXPECT_FALSE(CertificateHasExtension(ec.data(), Len(ec), "2.5.29.14"));
  EXPECT_TRUE(CertificateIsValidEndEntity(rsa.data(), Len(rsa)));
  EXPECT_FALSE(CertificateIsValidEndEntity(ec.data(), Len(ec)));
  EXPECT_FALSE(CertificateIsValidEndEntity(old.data(), Len(old)));

  RecordPtr r = Create(rsa), e = Create(ec), o = Create(old);
  ASSERT_TRUE(r && e && o);
  EXPECT_FALSE(CertificateIsCa(r.get()));
  EXPECT_TRUE(CertificateIsCa(e.get()));
  EXPECT_FALSE(CertificateIsExpired(r.get()));
  EXPECT_TRUE(CertificateIsExpired(o.get()));
  i64 total = 0;
  EXPECT_EQ(CertificateGetRemainingValidity(o.get(), true, &total), 0);
  EXPECT_EQ(total, 730);
  EXPECT_GT(CertificateGetRemainingValidity(r.get(), false, nullptr), 0);
}

TEST_F(CertificateTest, SignatureAlgorithms) {
  RecordPtr r = Create(rsa), e = Create(ec);
  ASSERT_TRUE(r && e);
  EXPECT_STREQ(CertificateGetSignatureOid(r.get(), true), "1.2.840.113549.1.1.1");
  EXPECT_STREQ(CertificateGetSignatureOid(e.get(), true), "1.2.840.10045.2.1");
  EXPECT_STREQ(CertificateGetSignatureOid(r.get(), false), "1.2.840.113549.1.1.11");
  EXPECT_STREQ(CertificateGetSignatureOid(e.get(), false), "1.2.840.10045.4.3.3");
  u32 digest = 0, raw = 0;
  ASSERT_TRUE(CertificateGetSignatureMechanisms(ec.data(), Len(ec), &digest, &raw));
  EXPECT_EQ(raw, 0x1041u);
}

TEST_F(CertificateTest, AltNamesAndText) {
  RecordPtr r = Create(rsa);
  ASSERT_NE(r, nullptr);
  char buffer[64] = {};
  ASSERT_TRUE(CertificateGetUpnPart(r.get(), 1, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "alice");
  ASSERT_TRUE(CertificateGetUpnPart(r.get(), 2, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "corp.example");
  ASSERT_TRUE(CertificateGetAltName(r.get(), buffer, 6, true));
  EXPECT_STREQ(buffer, "alice");
  char* principal = CertificateGetPrincipalName(r.get());
  ASSERT_NE(principal, nullptr);
  EXPECT_STREQ(principal, "alice@corp.example");
  std::free(principal);

  char* bare = CertificateToText(r.get(), true);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(std::string(bare).rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  RecordPtr back(CertificateCreate(reinterpret_cast<u8*>(bare), static_cast<u32>(std::strlen(bare))));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->cert.CompareEncoding(r->cert), 0);
  std::free(bare);
  char* full = CertificateToText(r.get(), false);
  ASSERT_NE(full, nullptr);
  EXPECT_NE(std::string(full).find(std::string("\r\n") + kRsaThumbprint + "\r\n\r\n-----BEGIN"),
            std::string::npos);
  std::free(full);
}

TEST_F(CertificateTest, ContainerTextAndNames) {
  char buffer[128] = {};
  ASSERT_TRUE(CertificateDefaultContainerName(rsa.data(), Len(rsa), 4, buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer), std::string(kRsaThumbprint) + " (4)");
  ASSERT_TRUE(CertificateDefaultContainerName(nullptr, 0, 12, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "12");
  EXPECT_FALSE(CertificateDefaultContainerName(rsa.data(), Len(rsa), 4, buffer, 15));
  char16_t wide[128] = {};
  ASSERT_TRUE(CertificateDefaultContainerNameWide(rsa.data(), Len(rsa), 4, wide, 128));
  EXPECT_EQ(wide[0], u'4');
  EXPECT_EQ(wide[42], u'4');

  ASSERT_TRUE(CertificateContainerName("Microsoft Smart Card Key Storage Provider", rsa.data(), Len(rsa),
                                       nullptr, 0, 4, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "4718A897-B330-3435-530F-198B41BC65F0");
  EXPECT_FALSE(CertificateContainerName("Microsoft Smart Card Key Storage Provider", rsa.data(), Len(rsa),
                                        nullptr, 0, 4, buffer, 37));
  ASSERT_TRUE(
      CertificateContainerName("Other", rsa.data(), Len(rsa), "my key>1", 8, 4, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "my key");
  ASSERT_TRUE(
      CertificateContainerName("Other", rsa.data(), Len(rsa), "my key>3", 8, 4, buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer), std::string(kRsaThumbprint) + " (4)");
  EXPECT_FALSE(CertificateContainerHint("a\x01>2", 4, buffer, sizeof(buffer)));
  EXPECT_FALSE(CertificateContainerHint(">1", 2, buffer, sizeof(buffer)));
}

TEST_F(CertificateTest, MatchContainer) {
  EXPECT_EQ(GetMainSlotId(5), 4u);
  EXPECT_EQ(GetMainSlotId(91), 91u);
  for (u32 slot : {4u, 5u, 6u}) EXPECT_TRUE(CertificateMatchContainer("sLoT5", slot, nullptr, 0)) << slot;
  EXPECT_FALSE(CertificateMatchContainer("Slot5", 7, nullptr, 0));
  const std::string withSlot = std::string(kRsaThumbprint) + " (4)";
  EXPECT_TRUE(CertificateMatchContainer(withSlot.c_str(), 4, rsa.data(), Len(rsa)));
  EXPECT_TRUE(CertificateMatchContainer(kRsaThumbprint, 0, rsa.data(), Len(rsa)));
  EXPECT_FALSE(CertificateMatchContainer(kRsaThumbprint, 4, rsa.data(), Len(rsa)));
  EXPECT_FALSE(CertificateMatchContainer("4718", 0, rsa.data(), Len(rsa)));
  EXPECT_FALSE(CertificateMatchContainer("", 0, rsa.data(), Len(rsa)));
  const std::string path = std::string("\\\\.\\Reader 0\\") + kRsaThumbprint + " (4)";
  EXPECT_TRUE(CertificateMatchContainer(path.c_str(), 0, rsa.data(), Len(rsa)));
  EXPECT_FALSE(CertificateMatchContainer("\\\\.\\Reader 0\\4718A897", 0, rsa.data(), Len(rsa)));
  RecordPtr r = Create(rsa);
  r->tag = 4;
  EXPECT_TRUE(CertificateMatchContainerRecord(withSlot.c_str(), r.get()));
}

TEST_F(CertificateTest, CheckFilterNamesTheFirstFailure) {
  RecordPtr r = Create(rsa);
  ASSERT_NE(r, nullptr);
  const char* failing = nullptr;
  EXPECT_TRUE(CertificateCheckFilter(r.get(), 0x80, nullptr, nullptr, nullptr, &failing));
  EXPECT_EQ(failing, nullptr);
  EXPECT_FALSE(CertificateCheckFilter(r.get(), 0x04, nullptr, nullptr, nullptr, &failing));
  EXPECT_STREQ(failing, "key usage");
  EXPECT_FALSE(CertificateCheckFilter(r.get(), 0, "00112233", nullptr, nullptr, &failing));
  EXPECT_STREQ(failing, "auth id");
}

TEST_F(CertificateTest, EqualityAndCertificateContexts) {
  RecordPtr r = Create(rsa);
  RecordPtr same = Create(rsa);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(CertificateIsEqual(r.get(), same.get()));
  EXPECT_FALSE(CertificateIsEqual(r.get(), nullptr));
  const WinCertContext* context = CertificateToContext(r.get());
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(CertificateIsEqualContext(same.get(), context));
  RecordPtr back(CertificateFromContext(context));
  EXPECT_TRUE(CertificateIsEqual(back.get(), r.get()));
  LoadCrypt32().CertFreeCertificateContext(context);
  EXPECT_EQ(CertificateToContext(nullptr), nullptr);
  EXPECT_EQ(CertificateFromContext(nullptr), nullptr);
  EXPECT_FALSE(CertificateIsEqualContext(r.get(), nullptr));
}

TEST(CertificateEncodings, HostInfoIsTwoPrintableStrings) {
  u8 out[64];
  u32 length = sizeof out;
  ASSERT_EQ(DerEncodeHostInfo("host", "10.0.0.1", out, &length), 0);
  const std::vector<u8> expected = {0x30, 0x10, 0x13, 0x04, 'h', 'o', 's', 't', 0x13, 0x08,
                                    '1',  '0',  '.',  '0',  '.', '0', '.', '1'};
  EXPECT_EQ(std::vector<u8>(out, out + length), expected);
  u32 needed = 0;
  ASSERT_EQ(DerEncodeHostInfo("host", "10.0.0.1", nullptr, &needed), 0);
  EXPECT_EQ(needed, expected.size());
  length = 5;
  EXPECT_EQ(DerEncodeHostInfo("host", "10.0.0.1", out, &length), -5);
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(DerEncodeHostInfo(nullptr, "10.0.0.1", out, &length), -1);
  const std::string name(200, 'n');
  u8 big[256];
  length = sizeof big;
  ASSERT_EQ(DerEncodeHostInfo(name.c_str(), "::1", big, &length), 0);
  EXPECT_EQ(big[1], 0x81);  // a long length form
  EXPECT_EQ(length, 3u + 3u + 200u + 5u);
}

}  // namespace

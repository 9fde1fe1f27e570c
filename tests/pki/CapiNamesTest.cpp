// Key-spec and algorithm names, the key specs of certificates made by
// openssl req with the key usages Windows reads them by, the curves of the
// key specs and the CryptoAPI providers of the registry stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "core/ConfigTestRoot.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "platform/Registry.h"
#include "system/Registry.h"

namespace {

// A self-signed certificate of openssl req with exactly these extensions.
std::vector<u8> RequestCertificate(const std::string& folder, const std::string& key,
                                   const std::string& extensions) {
  const std::string config = folder + "/req.cnf";
  std::ofstream(config) << "[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN=Key Spec\n"
                        << "[ext]\n"
                        << extensions << "\n";
  const std::string out = folder + "/cert.der";
  RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", key, "-nodes", "-keyout", folder + "/key.pem",
              "-out", out, "-outform", "DER", "-config", config, "-days", "2"});
  std::ifstream in(out, std::ios::binary);
  std::vector<u8> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(out.c_str());
  return der;
}

TEST(CapiNames, NamesAndNumbers) {
  const std::pair<u32, const char*> names[] = {
      {0, "NONE"},
      {1, "AT_KEYEXCHANGE"},
      {2, "AT_SIGNATURE"},
      {5, "AT_ECDSA_P521"},
      {8, "AT_ECDHE_P521"},
      {0x2203, "CALG_ECDSA"},
      {0x800C, "CALG_SHA_256"},
      {0xAA05, "CALG_ECDH"},
      {0x6610, "CALG_AES_256"},
      {9, "0x0009"},
      {0x12345, "0x2345"},
      {0xFFFF0000, "0x0000"},
  };
  for (const auto& [value, name] : names) EXPECT_STREQ(CapiAlgName(value), name) << value;
  EXPECT_STREQ(CapiAlgShortName(0x8004), "SHA1");
  EXPECT_STREQ(CapiAlgShortName(2), "SIGNATURE");
  EXPECT_STREQ(CapiAlgShortName(0), "NONE");
  EXPECT_STREQ(CapiAlgShortName(0x4242), "0x4242");

  const std::pair<const char*, u32> texts[] = {
      {"calg_sha_256", 0},
      {"CALG_sha_256", 0x800C},
      {"AT_SIGNATURE", 2},
      {"CALG_AT_ECDHE_P384", 7},
      {"keyexchange", 1},
      {"CALG_RSA_KEYX", 0xA400},
      {"3des", 0x6603},
      {"SHA256", 0},
      {"", 0},
      {"at_signature", 0},
      {"CALG_ECDH", 0xAA05},
      {"ECDSA", 0x2203},
  };
  for (const auto& [text, value] : texts) EXPECT_EQ(CapiAlgFromName(text), value) << text;
  EXPECT_EQ(CapiAlgFromName(nullptr), 0u);
}

TEST(CapiNames, KeySpecsOfAlgorithmsKeyTypesAndCurves) {
  EXPECT_EQ(CapiKeySpecFromAlg(kCalgRsaKeyx, 0), 1u);
  EXPECT_EQ(CapiKeySpecFromAlg(kCalgRsaSign, 2048), 2u);
  EXPECT_EQ(CapiKeySpecFromAlg(kCalgEcdsa, 384), 4u);
  EXPECT_EQ(CapiKeySpecFromAlg(kCalgEcdh, 521), 8u);
  EXPECT_EQ(CapiKeySpecFromAlg(kCalgEcdh, 224), 0u);
  EXPECT_EQ(CapiKeySpecFromAlg(kCalgSha1, 256), 0u);
  EXPECT_EQ(KeySpecFromKeyType(true, 0, 2048), 2u);
  EXPECT_EQ(KeySpecFromKeyType(false, 0, 2048), 1u);
  EXPECT_EQ(KeySpecFromKeyType(true, 3, 256), 3u);
  EXPECT_EQ(KeySpecFromKeyType(false, 3, 384), 7u);
  EXPECT_EQ(KeySpecFromKeyType(true, 1, 256), 0u);
  EXPECT_EQ(CapiKeySpecFromKeyType(0, 0x40, 2048), 2u);
  EXPECT_EQ(CapiKeySpecFromKeyType(0, 0x80, 2048), 1u);
  EXPECT_EQ(CapiKeySpecFromKeyType(3, 0x08, 521), 8u);
  EXPECT_EQ(CapiKeySpecFromKeyType(3, 0x80, 521), 5u);
  for (u32 spec = 0; spec <= 9; ++spec)
    EXPECT_EQ(CapiIsSignatureKeySpec(spec), spec >= 2 && spec <= 5) << spec;

  const std::vector<u8> p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  const std::vector<u8> p384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
  const std::vector<u8> p521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
  const std::vector<u8>* curves[] = {&p256, &p384, &p521};
  for (u32 spec = 3; spec <= 8; ++spec) {
    u8 der[16];
    u32 length = sizeof der;
    ASSERT_TRUE(CurveOidForKeySpec(spec, der, &length)) << spec;
    EXPECT_EQ(std::vector<u8>(der, der + length), *curves[(spec - 3) % 3]) << spec;
    EXPECT_EQ(CurveBitsForKeySpec(spec), (spec - 3) % 3 == 0 ? 256u : (spec - 3) % 3 == 1 ? 384u : 521u);
  }
  u8 der[16];
  u32 length = sizeof der;
  EXPECT_FALSE(CurveOidForKeySpec(1, der, &length));
  EXPECT_EQ(CurveBitsForKeySpec(2), 0u);
  length = 4;
  EXPECT_FALSE(CurveOidForKeySpec(3, der, &length));
}

// The key spec Windows is told for a token certificate follows its key usage.
TEST(CapiNames, KeySpecsOfCertificatesMadeByOpenssl) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  char folder[] = "/tmp/vemox-keyspec-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  struct Row {
    const char* key;
    const char* extensions;
    u32 keySpec;
  } rows[] = {
      {"rsa:2048", "keyUsage=critical,digitalSignature", 1},
      {"rsa:2048", "keyUsage=critical,digitalSignature,nonRepudiation", 2},
      {"rsa:2048", "keyUsage=keyEncipherment", 1},
      {"rsa:2048", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign,nonRepudiation", 0},
      {"rsa:2048", "subjectKeyIdentifier=hash", 0},
      {"P-256", "keyUsage=digitalSignature", 3},
      {"P-384", "keyUsage=keyAgreement", 7},
      {"P-521", "keyUsage=digitalSignature,nonRepudiation", 5},
      {"P-521", "keyUsage=digitalSignature,keyAgreement", 8},
      {"P-256", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyAgreement", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " / " + row.extensions);
    std::string key = row.key;
    if (key.rfind("P-", 0) == 0) {
      // An EC key takes its curve from a parameter file.
      const std::string params = std::string(folder) + "/params.pem";
      RunProgram({"/usr/bin/openssl", "genpkey", "-genparam", "-algorithm", "EC", "-pkeyopt",
                  "ec_paramgen_curve:" + key, "-out", params});
      key = "ec:" + params;
    }
    const std::vector<u8> der = RequestCertificate(folder, key, row.extensions);
    ASSERT_FALSE(der.empty());
    CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(CapiKeySpecForCertificate(record), row.keySpec);
    CertificateFree(record);
  }
  EXPECT_EQ(CapiKeySpecForCertificate(nullptr), 0u);
  RunProgram({"/bin/rm", "-rf", folder});
}

class CapiProviders : public ConfigTestRoot {
 protected:
  void Register(const std::string& name, const char* image, bool withType, u32 type = 1) {
    const std::string key = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name;
    if (image) {
      ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, key.c_str(), "Image Path", kWinRegSz, image,
                                 static_cast<u32>(std::strlen(image) + 1)),
                0);
    }
    if (withType) {
      ASSERT_EQ(RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "Type", type), 0);
    }
  }
};

TEST_F(CapiProviders, RegisteredProvidersNeedAnImageThatCanBeFound) {
  const std::string existing = Path("provider.so");
  Write(existing, "not a library");
  Register("Bare Name", "provider.so", true, 24);
  Register("Full Path", existing.c_str(), true, 1);
  Register("Missing File", (Path("gone") + "/provider.so").c_str(), true, 1);
  Register("Windows Path", "C:\\Windows\\System32\\gone.dll", true, 1);
  Register("Type Only", nullptr, true, 12);
  Register("No Type", "provider.so", false);
  struct Row {
    const char* name;
    bool registered;
    u32 type;
    u32 registryType;
  } rows[] = {
      {"Bare Name", true, 24, 24},   {"Full Path", true, 1, 1},   {"Missing File", false, 0, 1},
      {"Windows Path", false, 0, 1}, {"Type Only", false, 0, 12}, {"No Type", true, 0, 0},
      {"Nobody", false, 0, 0},
  };
  for (const Row& row : rows) {
    u32 type = 77;
    EXPECT_EQ(CapiProviderRegistered(row.name, &type), row.registered) << row.name;
    EXPECT_EQ(type, row.type) << row.name;
    EXPECT_EQ(CapiGetProviderType(row.name, &type), row.registered) << row.name;
    EXPECT_EQ(CapiProviderTypeFromRegistry(row.name), row.registryType) << row.name;
  }
  EXPECT_FALSE(CapiProviderRegistered(nullptr, nullptr));
  EXPECT_EQ(CapiProviderTypeFromRegistry(""), 0u);
}

TEST_F(CapiProviders, FriendlyNamesFollowTheProvidersTemplate) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
  char folder[] = "/tmp/vemox-friendly-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::vector<u8> der = RequestCertificate(folder, "rsa:2048", "keyUsage=digitalSignature");
  RunProgram({"/bin/rm", "-rf", folder});
  ASSERT_FALSE(der.empty());
  char text[128];
  const u32 n = static_cast<u32>(der.size());
  ASSERT_TRUE(CspGetCertificateFriendlyName(der.data(), n, text, sizeof text));
  EXPECT_STREQ(text, "Key Spec (Key Spec)");
  Write(MainPath(), "[PKCS11]\nFriendlyName=P {subject:2.5.4.3}\n");
  ASSERT_TRUE(CspGetCertificateFriendlyName(der.data(), n, text, sizeof text));
  EXPECT_STREQ(text, "P Key Spec");
  Write(MainPath(), "[PKCS11]\nFriendlyName=P {subject:2.5.4.3}\n[CSP]\nFriendlyName=C {subject:2.5.4.3}\n");
  ASSERT_TRUE(CspGetCertificateFriendlyName(der.data(), n, text, sizeof text));
  EXPECT_STREQ(text, "C Key Spec");
  EXPECT_FALSE(CspGetCertificateFriendlyName(der.data(), 3, text, sizeof text));
  EXPECT_STREQ(text, "");
}

}  // namespace

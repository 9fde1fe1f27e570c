// EC key pairs of CEngineKeyGenEC checked by `openssl ec -check` on every
// curve of the table that the openssl tool knows, for the built-in, the
// OpenSSL and an external generator. Everything runs in a fresh mkdtemp
// folder under a private configuration root.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/AttributeValue.h"
#include "common/DerWriter.h"
#include "core/ConfigTestRoot.h"
#include "crypto/Ecc.h"
#include "crypto/EccEngineTestKeys.h"
#include "crypto/EngineKeyGenEC.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/Random.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/LoadOpenSSL.h"

namespace {

using ByteVector = std::vector<u8>;
using enginetest::Bool;
using enginetest::Bytes;
using enginetest::MakeSet;
using enginetest::Ulong;

bool WriteFile(const std::string& path, const ByteVector& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// The command's exit code and its standard output and error.
int RunTool(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char chunk[256];
  output->clear();
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) *output += chunk;
  return pclose(pipe);
}

using derwriter::Cat;
using derwriter::Tlv;
using ecctest::CurveOid;
using testattributes::ValueOf;

// The ECPrivateKey of RFC 5915 from CKA_EC_PARAMS, CKA_VALUE and our
// CKA_EC_POINT (an OCTET STRING of X || Y).
ByteVector EcPrivateKeyDer(const ByteVector& params, const ByteVector& d, const ByteVector& pointAttribute) {
  const size_t header = pointAttribute.size() - d.size() * 2;
  ByteVector publicKey = {0x00, 0x04};
  publicKey.insert(publicKey.end(), pointAttribute.begin() + static_cast<long>(header), pointAttribute.end());
  return Tlv(0x30,
             Cat({Tlv(0x02, {0x01}), Tlv(0x04, d), Tlv(0xA0, params), Tlv(0xA1, Tlv(0x03, publicKey))}));
}

CK_RV RandomGenerator(CK_MECHANISM_TYPE, const u8*, u32, const u8*, u32, u8* output, u32* outputLength) {
  RandomBytes(output, *outputLength);
  output[0] = 0x01;  // below the order of every curve, and never zero
  return CKR_OK;
}

class OpenSslKeyGenEc : public ConfigTestRoot {
 protected:
  static void SetUpTestSuite() {
    std::string ignored;
    if (RunTool("openssl version", &ignored) != 0) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "vemox-ec-keygen-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = new std::string(pattern);
  }
  static void TearDownTestSuite() {
    if (folder_ != nullptr) {
      std::error_code ignored;
      std::filesystem::remove_all(*folder_, ignored);
    }
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    ConfigTestRoot::SetUp();
    HelperPkcs11ReleaseProcessState();
    if (folder_ == nullptr) GTEST_SKIP() << "the openssl tool is not available";
  }
  void TearDown() override {
    HelperPkcs11ReleaseProcessState();
    ConfigTestRoot::TearDown();
  }

  static std::string Path(const std::string& name) { return *folder_ + "/" + name; }

  // Forgetting the remembered mode drops the registered generators too.
  void SetMode(u32 mode) {
    char line[64];
    std::snprintf(line, sizeof line, "[PKCS11]\nEngineMode=0x%08X\n", mode);
    Write(MainPath(), line);
    HelperPkcs11ReleaseProcessState();
  }

  // The tool reads the curve's parameters (its OID alone).
  static bool OpenSslKnows(const char* curve) {
    const std::string file = Path(std::string(curve) + ".params.der");
    std::string output;
    return WriteFile(file, CurveOid(curve)) &&
           RunTool("openssl ecparam -inform DER -in " + Quote(file) + " -noout", &output) == 0;
  }

  // The names of the table's curves that the tool knows; secp256r1 must be one.
  static std::vector<const char*> KnownCurves() {
    std::vector<const char*> curves;
    const char* name = nullptr;
    u32 bits = 0;
    for (u32 position = 0; EccEnumCurves(&name, &bits, &position);) {
      if (OpenSslKnows(name)) curves.push_back(name);
    }
    return curves;
  }

  // One generated pair through the engine; the output of `openssl ec -check`
  // on it.
  std::string GenerateAndCheck(const char* curve, const std::string& tag, std::string* generator) {
    const ByteVector params = CurveOid(curve);
    auto publicSet = MakeSet(
        {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bytes(CKA_EC_PARAMS, params)});
    auto privateSet = MakeSet({Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Bool(CKA_SENSITIVE, false)});
    CEngineKeyGenEC engine(nullptr);
    if (engine.GenerateKeyPair(*publicSet, *privateSet, nullptr, nullptr) != CKR_OK) return "no key pair";
    const ByteVector name = ValueOf(*publicSet, CKA_GENERATOR_NAME);
    generator->assign(name.begin(), name.end());
    const ByteVector d = ValueOf(*privateSet, CKA_VALUE);
    const ByteVector point = ValueOf(*publicSet, CKA_EC_POINT);
    if (point.size() < 2 * d.size()) return "no point";
    const std::string file = Path(tag + "-" + curve + ".der");
    if (!WriteFile(file, EcPrivateKeyDer(params, d, point))) return "not written";
    std::string output;
    RunTool("openssl ec -inform DER -in " + Quote(file) + " -check -noout", &output);
    return output;
  }

  static std::string* folder_;
};

std::string* OpenSslKeyGenEc::folder_ = nullptr;

constexpr const char* kValid = "EC Key valid.";

TEST_F(OpenSslKeyGenEc, TheCheckRefusesABrokenKey) {
  // The same check would report a key whose point is not d * G.
  SetMode(0x00800000);
  const ByteVector params = CurveOid("secp256r1");
  auto publicSet = MakeSet({Bytes(CKA_EC_PARAMS, params)});
  auto privateSet = MakeSet({Bool(CKA_SENSITIVE, false)});
  CEngineKeyGenEC engine(nullptr);
  ASSERT_EQ(engine.GenerateKeyPair(*publicSet, *privateSet, nullptr, nullptr), CKR_OK);
  ByteVector d = ValueOf(*privateSet, CKA_VALUE);
  const ByteVector point = ValueOf(*publicSet, CKA_EC_POINT);
  d.back() ^= 0x01;
  const std::string file = Path("broken.der");
  ASSERT_TRUE(WriteFile(file, EcPrivateKeyDer(params, d, point)));
  std::string output;
  RunTool("openssl ec -inform DER -in " + Quote(file) + " -check -noout", &output);
  EXPECT_EQ(output.find(kValid), std::string::npos) << output;
}

TEST_F(OpenSslKeyGenEc, BuiltInAndExternalKeysPassTheCheckOnEveryKnownCurve) {
  const std::vector<const char*> curves = KnownCurves();
  ASSERT_NE(std::find_if(curves.begin(), curves.end(),
                         [](const char* c) { return std::strcmp(c, "secp256r1") == 0; }),
            curves.end());
  struct Case {
    u32 mode;
    const char* tag;
    const char* generator;
  } cases[] = {{0x00800000, "builtin", ""}, {0x00010000, "external", "Host"}};
  for (const Case& c : cases) {
    SetMode(c.mode);  // drops the registrations too
    ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "Host", RandomGenerator), CKR_OK);
    for (const char* curve : curves) {
      // Several pairs per curve, so that values with a short top byte come up.
      for (int round = 0; round < 3; ++round) {
        std::string generator;
        EXPECT_NE(GenerateAndCheck(curve, c.tag, &generator).find(kValid), std::string::npos)
            << c.tag << " " << curve;
        EXPECT_EQ(generator, c.generator) << c.tag << " " << curve;
      }
    }
  }
}

TEST_F(OpenSslKeyGenEc, OpenSslGeneratorKeysPassTheCheckAndCarryItsVersion) {
  char version[256] = {};
  if (!LoadOpenSSL().GetVersionText(version, sizeof version)) GTEST_SKIP() << "libcrypto is not loadable";
  SetMode(0x00020000);
  for (const char* curve : KnownCurves()) {
    std::string generator;
    EXPECT_NE(GenerateAndCheck(curve, "openssl", &generator).find(kValid), std::string::npos) << curve;
    EXPECT_EQ(generator, version) << curve;
  }
  // With every generator enabled and none registered, OpenSSL comes first.
  SetMode(0xFFFFFFFF);
  std::string generator;
  EXPECT_NE(GenerateAndCheck("secp384r1", "default", &generator).find(kValid), std::string::npos);
  EXPECT_EQ(generator, version);
}

}  // namespace

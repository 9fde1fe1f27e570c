// Key pairs of the RSA key-generation engine checked by `openssl rsa -check`:
// pairs of the built-in generator and of the OpenSSL library bound at run
// time, written as RSAPrivateKey DER into a fresh mkdtemp folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/DerWriter.h"
#include "core/ConfigTestRoot.h"
#include "crypto/EngineKeyGenRsa.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/KeyGenBackendName.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/LoadOpenSSL.h"

namespace {

using namespace enginetest;
using ByteList = std::vector<u8>;

// RSAPrivateKey of PKCS #1: version 0 and the eight components in order.
ByteList RsaPrivateKeyDer(const CAttributes& object) {
  ByteList body = derwriter::Integer({0x00});
  for (u32 type : kRsaAttributeTypes) {
    const u8* value = static_cast<const u8*>(object.GetValuePointer(type));
    if (!value) return {};
    const ByteList integer = derwriter::Integer(ByteList(value, value + object.GetValueLength(type)));
    body.insert(body.end(), integer.begin(), integer.end());
  }
  return derwriter::Tlv(0x30, body);
}

// The tool's verdict on the key: its output, "" when it did not run.
std::string CheckWithOpenSsl(const std::string& folder, const ByteList& der) {
  const std::string path = folder + "/key.der";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  const std::string command = "openssl rsa -check -noout -inform DER -in '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
  const int status = pclose(pipe);
  return status == 0 ? output : "failed: " + output;
}

class OpenSslKeyGenRsaTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    HelperPkcs11ReleaseProcessState();
    folder_ = Path("keys");
    mkdir(folder_.c_str(), 0700);
  }
  void TearDown() override {
    HelperPkcs11ReleaseProcessState();
    ConfigTestRoot::TearDown();
  }
  void SetMode(const char* mode) {
    Write(MainPath(), std::string("[PKCS11]\n") + (mode ? std::string("EngineMode=") + mode + "\n" : ""));
    HelperPkcs11ReleaseProcessState();
  }
  // Generates a pair; the private object, or null.
  CAttributes* Generate(TestSession& session, u32 bits, ByteList exponent) {
    CEngineKeyGenRsa engine(&session);
    CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN);
    if (engine.Init(kEngineGenerate, &mechanism, 0) != CKR_OK) return nullptr;
    auto publicSet =
        MakeSet({Ulong(CKA_MODULUS_BITS, bits), Bytes(CKA_PUBLIC_EXPONENT, std::move(exponent))});
    auto privateSet = MakeSet({Bool(CKA_SENSITIVE, true)});
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    if (engine.GenerateKeyPair(*publicSet, *privateSet, &publicKey, &privateKey) != CKR_OK) return nullptr;
    return session.Object(privateKey);
  }
  static std::string Name(const CAttributes& object) {
    const void* value = object.GetValuePointer(CKA_GENERATOR_NAME);
    return value ? std::string(static_cast<const char*>(value), object.GetValueLength(CKA_GENERATOR_NAME))
                 : "";
  }
  std::string folder_;
};

TEST_F(OpenSslKeyGenRsaTest, PairsOfEveryGeneratorPassTheToolsCheck) {
  char version[kGeneratorNameSize] = "";
  const bool haveLibrary = LoadOpenSSL().GetVersionText(version, sizeof version);
  struct Case {
    const char* mode;
    u32 bits;
    ByteList exponent;
    bool library;  // made by the OpenSSL library
  } cases[] = {
      {"0x80", 512, {0x01, 0x00, 0x01}, false},
      {"0x80", 1024, {0x03}, false},
      {"0x80", 2048, {0x01, 0x00, 0x01}, false},
      {"0x80", 1536, {0x00, 0x01, 0x00, 0x01}, false},
      {"0x02", 2048, {0x01, 0x00, 0x01}, true},
      {"0x02", 3072, {0x01, 0x00, 0x01}, true},
      {"0x02", 1024, {0x03}, true},
      {nullptr, 2048, {0x01, 0x00, 0x01}, true},
  };
  for (const Case& c : cases) {
    if (c.library && !haveLibrary) continue;
    SetMode(c.mode);
    TestSession session;
    CAttributes* key = Generate(session, c.bits, c.exponent);
    ASSERT_NE(key, nullptr) << c.bits;
    EXPECT_EQ(key->GetValueLength(CKA_MODULUS) * 8, c.bits);
    EXPECT_EQ(Name(*key), c.library ? version : "") << c.bits;
    const std::string verdict = CheckWithOpenSsl(folder_, RsaPrivateKeyDer(*key));
    EXPECT_NE(verdict.find("RSA key ok"), std::string::npos) << c.bits << ": " << verdict;
  }
  if (!haveLibrary) GTEST_SKIP() << "no OpenSSL library to bind at run time";
}

TEST_F(OpenSslKeyGenRsaTest, TheLibraryNamesTheGeneratorByItsVersion) {
  char version[kGeneratorNameSize] = "";
  if (!LoadOpenSSL().GetVersionText(version, sizeof version)) GTEST_SKIP() << "no OpenSSL library";
  EXPECT_EQ(std::string(version).rfind("OpenSSL ", 0), 0u) << version;
  SetMode("0x02");
  char name[kGeneratorNameSize];
  ASSERT_TRUE(KeyGenBackendName(0, name, sizeof name));
  EXPECT_STREQ(name, version);
}

}  // namespace

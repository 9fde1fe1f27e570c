// CDerKeyPair against the `openssl pkey` tool: keys that openssl makes are
// read and written back, and keys that CDerKeyPair builds are read and
// checked by openssl. Everything runs in a fresh mkdtemp folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto_openssl/OpenSslToolSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerKeyPair.h"

namespace {

using openssltool::ByteVector;
using openssltool::Quote;
using openssltool::ReadFile;
using openssltool::RunCommand;
using openssltool::WriteFile;

struct KeyCase {
  const char* name;
  const char* genpkey;  // arguments of `openssl genpkey`
  u32 type;
  u32 bits;
};

constexpr KeyCase kKeys[] = {
    {"rsa2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", CKK_RSA, 2048},
    {"rsa3072-e3", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072 -pkeyopt rsa_keygen_pubexp:3", CKK_RSA,
     3072},
    {"rsapss2048", "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048", CKK_RSA, 2048},
    {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", CKK_EC, 256},
    {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", CKK_EC, 384},
    {"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521", CKK_EC, 521},
};

class OpenSslKeyPair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!RunCommand("openssl version")) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "vemox-keypair-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = new std::string(pattern);
    for (const KeyCase& c : kKeys) {
      const std::string stem = Path(c.name);
      // genpkey writes DER keys in their traditional forms; pkcs8 makes them PKCS#8.
      if (!RunCommand("openssl genpkey " + std::string(c.genpkey) + " -outform DER -out " +
                      Quote(stem + ".raw.der")) ||
          !RunCommand(Pkcs8Command(stem + ".raw.der", stem + ".der")) ||
          !RunCommand("openssl pkey -inform DER -in " + Quote(stem + ".der") + " -pubout -outform DER -out " +
                      Quote(stem + ".pub.der"))) {
        ADD_FAILURE() << "openssl made no " << c.name << " key";
      }
    }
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
    if (folder_ == nullptr) GTEST_SKIP() << "the openssl tool is not available";
  }

  static std::string Path(const std::string& name) { return *folder_ + "/" + name; }
  static std::string Pkcs8Command(const std::string& in, const std::string& out) {
    return "openssl pkcs8 -topk8 -nocrypt -inform DER -in " + Quote(in) + " -outform DER -out " + Quote(out);
  }

  static int Load(CDerKeyPair& key, const ByteVector& der) {
    return key.Load(der.data(), static_cast<u32>(der.size()));
  }
  static ByteVector Encode(CDerKeyPair& key) {
    ByteVector out(8192);
    u32 length = static_cast<u32>(out.size());
    if (key.Encode(out.data(), &length) != kDerOk) return {};
    out.resize(length);
    return out;
  }
  // What openssl writes back for our DER; empty when it cannot read it.
  static ByteVector Rewritten(const ByteVector& der, const std::string& stem, bool publicKey) {
    const std::string in = Path(stem + ".ours.der");
    const std::string out = Path(stem + ".back.der");
    std::filesystem::remove(out);
    if (!WriteFile(in, der)) return {};
    const std::string command =
        publicKey ? "openssl pkey -pubin -inform DER -in " + Quote(in) + " -outform DER -out " + Quote(out)
                  : Pkcs8Command(in, out);
    if (!RunCommand(command)) return {};
    return ReadFile(out);
  }
  static bool OpensslChecks(const ByteVector& der, const std::string& stem) {
    const std::string in = Path(stem + ".check.der");
    return WriteFile(in, der) && RunCommand("openssl pkey -inform DER -in " + Quote(in) + " -check -noout");
  }

  static std::string* folder_;
};

std::string* OpenSslKeyPair::folder_ = nullptr;

TEST_F(OpenSslKeyPair, PublicKeyInfosReadAndWriteUnchanged) {
  for (const KeyCase& c : kKeys) {
    const ByteVector spki = ReadFile(Path(std::string(c.name) + ".pub.der"));
    CDerKeyPair key;
    ASSERT_EQ(Load(key, spki), kDerOk) << c.name;
    u32 type = 99, bits = 0;
    EXPECT_EQ(key.GetKeyType(&type), kDerOk) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(key.GetKeyBits(&bits), kDerOk) << c.name;
    EXPECT_EQ(bits, c.bits) << c.name;
    EXPECT_TRUE(key.IsPublicOnly()) << c.name;
    EXPECT_EQ(Encode(key), spki) << c.name;
  }
}

TEST_F(OpenSslKeyPair, PrivateKeysRoundTripThroughOpenssl) {
  for (const KeyCase& c : kKeys) {
    const std::string stem = c.name;
    const ByteVector pkcs8 = ReadFile(Path(stem + ".der"));
    const ByteVector spki = ReadFile(Path(stem + ".pub.der"));
    CDerKeyPair key, publicKey;
    ASSERT_EQ(Load(key, pkcs8), kDerOk) << c.name;
    ASSERT_EQ(Load(publicKey, spki), kDerOk) << c.name;
    EXPECT_FALSE(key.IsPublicOnly()) << c.name;
    EXPECT_TRUE(key.MatchesKeyPair(&publicKey)) << c.name;
    u8 privateId[20], publicId[20];
    ASSERT_TRUE(key.GetKeyIdentifier(privateId, sizeof privateId));
    ASSERT_TRUE(publicKey.GetKeyIdentifier(publicId, sizeof publicId));
    EXPECT_EQ(ByteVector(privateId, privateId + 20), ByteVector(publicId, publicId + 20)) << c.name;

    const ByteVector ours = Encode(key);
    ASSERT_FALSE(ours.empty()) << c.name;
    if (c.type == CKK_RSA) {
      EXPECT_EQ(ours, pkcs8) << c.name;
    }
    // openssl reads our PKCS#8 as the very key it wrote, and finds it sound.
    EXPECT_EQ(Rewritten(ours, stem, false), pkcs8) << c.name;
    EXPECT_TRUE(OpensslChecks(ours, stem)) << c.name;
  }
}

TEST_F(OpenSslKeyPair, RsaPrivateKeyIsPkcs1) {
  const std::string stem = "rsa2048";
  const std::string traditional = Path(stem + ".pkcs1.der");
  ASSERT_TRUE(RunCommand("openssl pkey -inform DER -in " + Quote(Path(stem + ".der")) +
                         " -outform DER -out " + Quote(traditional)));
  CDerKeyPair key;
  ASSERT_EQ(Load(key, ReadFile(Path(stem + ".der"))), kDerOk);
  ByteVector out(4096);
  u32 length = static_cast<u32>(out.size());
  ASSERT_EQ(key.EncodeRsaKey(out.data(), &length), kDerOk);
  out.resize(length);
  // The key travels in an OCTET STRING whose content is openssl's RSAPrivateKey.
  ByteVector content;
  openssltool::DerReader reader{out};
  ASSERT_TRUE(reader.Next(0x04, &content));
  EXPECT_EQ(content, ReadFile(traditional));
}

TEST_F(OpenSslKeyPair, KeysBuiltFromValuesAreSoundForOpenssl) {
  // RSA from its eight components, as a token hands them over.
  for (const char* stem : {"rsa2048", "rsa3072-e3"}) {
    CDerKeyPair loaded, built;
    ASSERT_EQ(Load(loaded, ReadFile(Path(std::string(stem) + ".der"))), kDerOk);
    auto v = [](const DerKeyComponent& component) { return component.value; };
    const DerValue parts[] = {v(loaded.publicExp), v(loaded.modulus),    v(loaded.privateExp),
                              v(loaded.prime1),    v(loaded.prime2),     v(loaded.exponent1),
                              v(loaded.exponent2), v(loaded.coefficient)};
    ASSERT_EQ(built.SetRsaPrivateKey(parts[0].data, parts[0].length, parts[1].data, parts[1].length,
                                     parts[2].data, parts[2].length, parts[3].data, parts[3].length,
                                     parts[4].data, parts[4].length, parts[5].data, parts[5].length,
                                     parts[6].data, parts[6].length, parts[7].data, parts[7].length, 0),
              kDerOk);
    const ByteVector ours = Encode(built);
    EXPECT_TRUE(OpensslChecks(ours, stem)) << stem;
    EXPECT_EQ(Rewritten(ours, stem, false), ReadFile(Path(std::string(stem) + ".der"))) << stem;
  }

  // EC keys generated here, private and public.
  const ByteVector curves[] = {{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07},
                               {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22},
                               {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23}};
  for (const ByteVector& curve : curves) {
    CDerKeyPair key;
    ASSERT_EQ(key.GenerateEcKey(curve.data(), static_cast<u32>(curve.size())), kDerOk);
    const ByteVector ours = Encode(key);
    ASSERT_FALSE(ours.empty());
    EXPECT_TRUE(OpensslChecks(ours, "generated")) << key.curve.text;
    const ByteVector rewritten = Rewritten(ours, "generated", false);
    ASSERT_FALSE(rewritten.empty()) << key.curve.text;
    CDerKeyPair reread;
    ASSERT_EQ(Load(reread, rewritten), kDerOk);
    EXPECT_TRUE(reread.MatchesKeyPair(&key));
    EXPECT_EQ(ByteVector(reread.privateExp.value.data,
                         reread.privateExp.value.data + reread.privateExp.value.length),
              ByteVector(key.privateExp.value.data, key.privateExp.value.data + key.privateExp.value.length));

    // The public half alone.
    const ByteVector octets = [&] {
      ByteVector point = {0x04, static_cast<u8>(2 * key.pointX.length)};
      if (2 * key.pointX.length >= 0x80) point = {0x04, 0x81, static_cast<u8>(2 * key.pointX.length)};
      point.insert(point.end(), key.pointX.data, key.pointX.data + key.pointX.length);
      point.insert(point.end(), key.pointY.data, key.pointY.data + key.pointY.length);
      return point;
    }();
    CDerKeyPair publicKey;
    ASSERT_EQ(publicKey.SetPublicKey(CKK_EC, curve.data(), static_cast<u32>(curve.size()), octets.data(),
                                     static_cast<u32>(octets.size()), 0),
              kDerOk);
    const ByteVector spki = Encode(publicKey);
    EXPECT_EQ(Rewritten(spki, "generated-public", true), spki) << key.curve.text;
  }
}

}  // namespace

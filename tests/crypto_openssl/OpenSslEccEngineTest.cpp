// The ECDSA and ECDH engines against the openssl command-line tool, on every
// curve of the table that OpenSSL knows: keys made by `openssl ecparam`, our
// signatures checked by `openssl dgst -verify` and OpenSSL's by the engine,
// shared secrets against `openssl pkeyutl -derive`, and the X9.63 KDF of the
// engine against `openssl kdf X963KDF`. Everything runs in a fresh mkdtemp
// folder.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "crypto/EccEngineTestKeys.h"
#include "crypto/EngineEcc.h"
#include "crypto/EngineEccDH.h"
#include "crypto_openssl/OpenSslToolSupport.h"

namespace {

using openssltool::DerReader;
using openssltool::Quote;
using openssltool::ReadFile;
using openssltool::RunCommand;
using openssltool::WriteFile;

using ecctest::ByteVector;
using ecctest::EcKeyValues;
using enginetest::Bool;
using enginetest::Ulong;
using testbytes::Hex;
using testbytes::ToHex;

// The command's standard output; empty when it fails.
std::string CommandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>/dev/null").c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// ---- the SEC 1 ECPrivateKey that `openssl ec -outform DER` writes ----

bool ParseEcPrivateKey(const ByteVector& der, u32 size, ByteVector* d, ByteVector* x, ByteVector* y) {
  DerReader reader{der};
  ByteVector version, value, oid, bits;
  if (!reader.Next(0x30, nullptr) || !reader.Next(0x02, &version) || !reader.Next(0x04, &value) ||
      !reader.Next(0xA0, nullptr) || !reader.Next(0x06, &oid) || !reader.Next(0xA1, nullptr) ||
      !reader.Next(0x03, &bits)) {
    return false;
  }
  // The value may carry the order's length, a byte more than the field's.
  while (value.size() > size && value[0] == 0) value.erase(value.begin());
  if (value.size() > size || bits.size() != 2 + 2 * size || bits[0] != 0 || bits[1] != 0x04) return false;
  d->assign(size - value.size(), 0);
  d->insert(d->end(), value.begin(), value.end());
  x->assign(bits.begin() + 2, bits.begin() + 2 + size);
  y->assign(bits.begin() + 2 + size, bits.end());
  return true;
}

struct CurveCase {
  const char* ours;
  const char* openssl;
};

const CurveCase kCurves[] = {{"secp160r1", "secp160r1"}, {"secp192r1", "prime192v1"},
                             {"secp224r1", "secp224r1"}, {"secp256r1", "prime256v1"},
                             {"secp384r1", "secp384r1"}, {"secp521r1", "secp521r1"}};

struct TestKey {
  EcKeyValues values;
  std::string pem;
  std::string publicPem;
};

class OpenSslEccEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!RunCommand("openssl version")) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "vemox-ecc-engine-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = new std::string(pattern);
    keys_ = new std::vector<TestKey>();
    for (const CurveCase& c : kCurves) {
      for (const char* party : {"a", "b"}) {
        const std::string stem = Path(std::string(c.ours) + "-" + party);
        TestKey key{{}, stem + ".pem", stem + ".pub.pem"};
        u32 bits = 0;
        EccGetCurveBits(c.ours, &bits);
        const u32 size = (bits + 7) / 8;
        ByteVector d, x, y;
        if (!RunCommand(std::string("openssl ecparam -name ") + c.openssl + " -genkey -noout -out " +
                        Quote(key.pem)) ||
            !RunCommand("openssl ec -in " + Quote(key.pem) + " -pubout -out " + Quote(key.publicPem)) ||
            !RunCommand("openssl ec -in " + Quote(key.pem) + " -outform DER -out " + Quote(stem + ".der")) ||
            !ParseEcPrivateKey(ReadFile(stem + ".der"), size, &d, &x, &y)) {
          ADD_FAILURE() << "no " << c.ours << " key from openssl";
          keys_->push_back({});
          continue;
        }
        key.values = ecctest::ValuesOf(c.ours, d, x, y);
        keys_->push_back(std::move(key));
      }
    }
  }
  static void TearDownTestSuite() {
    if (folder_ != nullptr) {
      std::error_code ignored;
      std::filesystem::remove_all(*folder_, ignored);
    }
    delete folder_;
    delete keys_;
    folder_ = nullptr;
    keys_ = nullptr;
  }
  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "the openssl tool is not available";
    ASSERT_EQ(keys_->size(), 2 * std::size(kCurves));
  }

  static std::string Path(const std::string& name) { return *folder_ + "/" + name; }
  static const TestKey& Key(size_t curve, size_t party) { return (*keys_)[2 * curve + party]; }

  ecctest::KeyHandles Add(const TestKey& key) { return ecctest::AddKeyPair(session_, key.values, nextId_++); }

  CK_RV Derive(CK_OBJECT_HANDLE privateKey, u32 kdf, const ByteVector& shared, const ByteVector& peer,
               u32 length, ByteVector* value) {
    const ByteVector parameter = ecctest::EcdhParameter(kdf, shared, peer);
    CEngineEccDH engine(&session_);
    const CK_MECHANISM m =
        enginetest::Mechanism(CKM_ECDH1_DERIVE, parameter.data(), static_cast<u32>(parameter.size()));
    CK_RV rv = engine.Init(kEngineDeriveKey, &m, privateKey);
    if (rv != CKR_OK) return rv;
    auto set = enginetest::MakeSet({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                                    Bool(CKA_TOKEN, false), Ulong(CKA_VALUE_LEN, length)});
    CK_OBJECT_HANDLE handle = 0;
    rv = engine.DeriveKey(*set, &handle);
    if (rv != CKR_OK) return rv;
    const CAttributes* object = session_.Object(handle);
    const u8* v = static_cast<const u8*>(object->GetValuePointer(CKA_VALUE));
    value->assign(v, v + object->GetValueLength(CKA_VALUE));
    return CKR_OK;
  }

  static std::string* folder_;
  static std::vector<TestKey>* keys_;
  enginetest::TestSession session_;
  u8 nextId_ = 1;
};

std::string* OpenSslEccEngine::folder_ = nullptr;
std::vector<TestKey>* OpenSslEccEngine::keys_ = nullptr;

const ByteVector kMessage = {'v', 'e', 'm', 'o', 'x', ' ', 'e', 'c', 'd', 's', 'a'};

TEST_F(OpenSslEccEngine, OpenSslVerifiesOurSignatures) {
  const std::string message = Path("message.bin");
  ASSERT_TRUE(WriteFile(message, kMessage));
  for (size_t i = 0; i < std::size(kCurves); ++i) {
    const TestKey& key = Key(i, 0);
    SCOPED_TRACE(kCurves[i].ours);
    ASSERT_FALSE(key.values.curve.empty());
    const ecctest::KeyHandles h = Add(key);
    CEngineEcc engine(&session_, CKM_ECDSA_SHA256);
    const CK_MECHANISM m = enginetest::Mechanism(CKM_ECDSA_SHA256);
    ASSERT_EQ(engine.Init(kEngineSign, &m, h.privateKey), CKR_OK);
    CBuffer data = enginetest::Data(kMessage);
    CBuffer signature = enginetest::Room(200);
    ASSERT_EQ(engine.Sign(data, signature), CKR_OK);
    ASSERT_EQ(signature.GetLength(), 2 * key.values.size);
    u8* der = nullptr;
    u32 derLength = 0;
    ASSERT_TRUE(EcdsaSigToDer(signature.GetData(), signature.GetLength(), &der, &derLength));
    const std::string sigPath = Path("ours.der");
    ASSERT_TRUE(WriteFile(sigPath, ByteVector(der, der + derLength)));
    std::free(der);
    EXPECT_TRUE(RunCommand("openssl dgst -sha256 -verify " + Quote(key.publicPem) + " -signature " +
                           Quote(sigPath) + " " + Quote(message)));
    // The same signature over other data must not pass: the check is real.
    const std::string other = Path("other.bin");
    ASSERT_TRUE(WriteFile(other, {'x'}));
    EXPECT_FALSE(RunCommand("openssl dgst -sha256 -verify " + Quote(key.publicPem) + " -signature " +
                            Quote(sigPath) + " " + Quote(other)));
  }
}

TEST_F(OpenSslEccEngine, WeVerifyOpenSslSignatures) {
  const std::string message = Path("message.bin");
  ASSERT_TRUE(WriteFile(message, kMessage));
  struct Digest {
    const char* name;
    u32 mechanism;
  } const digests[] = {{"sha1", CKM_ECDSA_SHA1}, {"sha256", CKM_ECDSA_SHA256}, {"sha512", CKM_ECDSA_SHA512}};
  for (size_t i = 0; i < std::size(kCurves); ++i) {
    const TestKey& key = Key(i, 0);
    ASSERT_FALSE(key.values.curve.empty());
    const ecctest::KeyHandles h = Add(key);
    for (const Digest& digest : digests) {
      SCOPED_TRACE(std::string(kCurves[i].ours) + " " + digest.name);
      const std::string sigPath = Path("theirs.der");
      ASSERT_TRUE(RunCommand(std::string("openssl dgst -") + digest.name + " -sign " + Quote(key.pem) +
                             " -out " + Quote(sigPath) + " " + Quote(message)));
      for (const bool tamper : {false, true}) {
        CEngineEcc engine(&session_, digest.mechanism);
        const CK_MECHANISM m = enginetest::Mechanism(digest.mechanism);
        ASSERT_EQ(engine.Init(kEngineVerify, &m, h.publicKey), CKR_OK);
        ByteVector signed_ = kMessage;
        if (tamper) signed_.back() ^= 1;
        CBuffer data = enginetest::Data(signed_);
        CBuffer signature = enginetest::Data(ReadFile(sigPath));
        EXPECT_EQ(engine.Verify(signature, data), tamper ? CKR_SIGNATURE_INVALID : CKR_OK);
      }
    }
  }
}

TEST_F(OpenSslEccEngine, EcdhAgreesWithPkeyutlDerive) {
  for (size_t i = 0; i < std::size(kCurves); ++i) {
    SCOPED_TRACE(kCurves[i].ours);
    const TestKey& alice = Key(i, 0);
    const TestKey& bob = Key(i, 1);
    ASSERT_FALSE(alice.values.curve.empty());
    ASSERT_FALSE(bob.values.curve.empty());
    const std::string out = Path("z.bin");
    std::filesystem::remove(out);
    ASSERT_TRUE(RunCommand("openssl pkeyutl -derive -inkey " + Quote(alice.pem) + " -peerkey " +
                           Quote(bob.publicPem) + " -out " + Quote(out)));
    const ByteVector expected = ReadFile(out);
    ASSERT_EQ(expected.size(), alice.values.size);
    const ecctest::KeyHandles a = Add(alice);
    const ecctest::KeyHandles b = Add(bob);
    ByteVector value;
    ASSERT_EQ(Derive(a.privateKey, CKD_NULL, {}, bob.values.Point(), alice.values.size, &value), CKR_OK);
    EXPECT_EQ(value, expected);
    ASSERT_EQ(Derive(b.privateKey, CKD_NULL, {}, alice.values.Xy(), alice.values.size, &value), CKR_OK);
    EXPECT_EQ(value, expected);
  }
}

TEST_F(OpenSslEccEngine, X963KdfAgreesWithOpenSsl) {
  struct Case {
    u32 kdf;
    const char* digest;
    u32 length;
    ByteVector shared;
  } const cases[] = {
      {CKD_SHA1_KDF, "SHA1", 16, {1, 2, 3}},
      {CKD_SHA1_KDF, "SHA1", 75, ByteVector(40, 0x5C)},
      {CKD_SHA224_KDF, "SHA224", 60, {0xA0, 0x06, 0x04, 0x04, 0x00, 0x00, 0x00, 0x80}},
      {CKD_SHA256_KDF, "SHA256", 32, {}},
      {CKD_SHA256_KDF, "SHA256", 100, {0x61, 0x62, 0x63}},
      {CKD_SHA384_KDF, "SHA384", 48, ByteVector(17, 0x11)},
      {CKD_SHA512_KDF, "SHA512", 130, {0xFF}},
  };
  for (const size_t curve : {size_t{3}, size_t{5}}) {
    const TestKey& alice = Key(curve, 0);
    const TestKey& bob = Key(curve, 1);
    ASSERT_FALSE(alice.values.curve.empty());
    const ecctest::KeyHandles a = Add(alice);
    ByteVector z;
    ASSERT_EQ(Derive(a.privateKey, CKD_NULL, {}, bob.values.Point(), alice.values.size, &z), CKR_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kCurves[curve].ours) + " " + c.digest + " " + std::to_string(c.length));
      std::string command = "openssl kdf -keylen " + std::to_string(c.length) +
                            " -kdfopt digest:" + c.digest + " -kdfopt hexkey:" + ToHex(z);
      if (!c.shared.empty()) command += " -kdfopt hexinfo:" + ToHex(c.shared);
      // `openssl kdf` prints "AB:CD:...", nothing when it fails.
      const ByteVector expected = Hex(CommandOutput(command + " X963KDF"));
      ASSERT_EQ(expected.size(), c.length);
      ByteVector value;
      ASSERT_EQ(Derive(a.privateKey, c.kdf, c.shared, bob.values.Point(), c.length, &value), CKR_OK);
      EXPECT_EQ(value, expected);
    }
  }
}

}  // namespace

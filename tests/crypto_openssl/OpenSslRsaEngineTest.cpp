// The software RSA engine against the openssl command-line tool: keys made
// by `openssl genpkey`, our signatures checked by `openssl pkeyutl -verify`,
// blocks that `openssl pkeyutl -encrypt` made decrypted by the engine, and
// the other way round. Everything runs in a fresh mkdtemp folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "crypto/EngineRsa.h"
#include "crypto/EngineTestSupport.h"
#include "crypto_openssl/OpenSslToolSupport.h"

namespace {

using openssltool::DerReader;
using openssltool::Quote;
using openssltool::ReadFile;
using openssltool::RunCommand;
using openssltool::WriteFile;

using ByteVector = std::vector<u8>;
using enginetest::Data;
using enginetest::OaepParameter;
using enginetest::PssParameter;
using enginetest::Room;

// ---- files and commands ----

// ---- the RSAPrivateKey DER that `openssl rsa -traditional` writes ----

bool ParseRsaPrivateKey(const ByteVector& der, enginetest::RsaParts& parts) {
  DerReader reader{der};
  ByteVector version;
  if (!reader.Next(0x30, nullptr) || !reader.Next(0x02, &version)) return false;
  ByteVector* const fields[] = {&parts.n, &parts.e,  &parts.d,  &parts.p,
                                &parts.q, &parts.dp, &parts.dq, &parts.qinv};
  for (ByteVector* field : fields) {
    if (!reader.Next(0x02, field)) return false;
    *field = testbytes::WithoutLeadingZeros(*field);
  }
  return true;
}

// ---- the engine ----

struct Operation {
  u32 mechanism;
  u32 padding;
  ByteVector parameter;
};

// Runs one single-part operation; the output has room for 1024 bytes.
CK_RV RunEngine(enginetest::TestSession& session, CK_OBJECT_HANDLE key, const Operation& op, u32 operation,
                const ByteVector& input, ByteVector& output) {
  CEngineRsa engine(&session, op.mechanism, op.padding);
  const CK_MECHANISM mechanism =
      enginetest::Mechanism(op.mechanism, op.parameter.empty() ? nullptr : op.parameter.data(),
                            static_cast<u32>(op.parameter.size()));
  CK_RV rv = engine.Init(operation, &mechanism, key);
  if (rv != CKR_OK) return rv;
  CBuffer in = Data(input);
  CBuffer out = Room(1024);
  switch (operation) {
    case kEngineSign:
      rv = engine.Sign(in, out);
      break;
    case kEngineEncrypt:
      rv = engine.Encrypt(in, out);
      break;
    case kEngineDecrypt:
      rv = engine.Decrypt(in, out);
      break;
    default:
      return CKR_GENERAL_ERROR;
  }
  output = rv == CKR_OK ? enginetest::Bytes(out) : ByteVector{};
  return rv;
}

CK_RV EngineVerify(enginetest::TestSession& session, CK_OBJECT_HANDLE key, const Operation& op,
                   const ByteVector& message, const ByteVector& signature) {
  CEngineRsa engine(&session, op.mechanism, op.padding);
  const CK_MECHANISM mechanism =
      enginetest::Mechanism(op.mechanism, op.parameter.empty() ? nullptr : op.parameter.data(),
                            static_cast<u32>(op.parameter.size()));
  const CK_RV rv = engine.Init(kEngineVerify, &mechanism, key);
  if (rv != CKR_OK) return rv;
  CBuffer sig = Data(signature);
  CBuffer data = Data(message);
  return engine.Verify(sig, data);
}

// ---- the fixture: keys made by openssl, loaded into a session ----

struct TestKey {
  u32 bits;
  std::string pem;      // private key
  std::string public_;  // public key
  enginetest::RsaParts parts;
  size_t Length() const { return parts.n.size(); }
};

class OpenSslRsaEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!RunCommand("openssl version")) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "vemox-rsa-engine-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = new std::string(pattern);
    keys_ = new std::vector<TestKey>();
    // 1025 bits: the encoded PSS block is one byte shorter than the modulus.
    for (const u32 bits : {2048u, 3072u, 1025u}) {
      TestKey key{
          bits, Path("key" + std::to_string(bits) + ".pem"), Path("pub" + std::to_string(bits) + ".pem"), {}};
      const std::string der = Path("key" + std::to_string(bits) + ".der");
      if (!RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                      " -out " + Quote(key.pem)) ||
          !RunCommand("openssl pkey -in " + Quote(key.pem) + " -pubout -out " + Quote(key.public_)) ||
          !RunCommand("openssl rsa -in " + Quote(key.pem) + " -traditional -outform DER -out " +
                      Quote(der)) ||
          !ParseRsaPrivateKey(ReadFile(der), key.parts)) {
        ADD_FAILURE() << "no " << bits << "-bit key from openssl";
        continue;
      }
      keys_->push_back(std::move(key));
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
    ASSERT_EQ(keys_->size(), 3u);
  }

  static std::string Path(const std::string& name) { return *folder_ + "/" + name; }

  // A message of the length, the same for every run.
  static ByteVector Message(size_t length, u8 seed = 0x11) {
    ByteVector message(length);
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<u8>(seed + i * 131 + (i >> 3));
    return message;
  }

  // The digest openssl computes, so that none of our code decides what is signed.
  static ByteVector OpenSslDigest(const char* name, const ByteVector& message) {
    const std::string in = Path("message.bin"), out = Path("digest.bin");
    std::filesystem::remove(out);
    if (!WriteFile(in, message) ||
        !RunCommand(std::string("openssl dgst -") + name + " -binary -out " + Quote(out) + " " + Quote(in))) {
      ADD_FAILURE() << "openssl dgst -" << name;
      return {};
    }
    return ReadFile(out);
  }

  // `openssl pkeyutl -verify` of the signature over the input (a digest, or
  // the raw block content without a digest option).
  static bool OpenSslVerifies(const TestKey& key, const ByteVector& input, const ByteVector& signature,
                              const std::string& options) {
    const std::string in = Path("input.bin"), sig = Path("signature.bin");
    return WriteFile(in, input) && WriteFile(sig, signature) &&
           RunCommand("openssl pkeyutl -verify -pubin -inkey " + Quote(key.public_) + " -in " + Quote(in) +
                      " -sigfile " + Quote(sig) + " " + options);
  }

  static ByteVector OpenSslRun(const TestKey& key, const char* action, const ByteVector& input,
                               const std::string& options) {
    const std::string in = Path("input.bin"), out = Path("output.bin");
    std::filesystem::remove(out);
    const bool usePublic = std::string(action) == "-encrypt";
    if (!WriteFile(in, input) ||
        !RunCommand(std::string("openssl pkeyutl ") + action +
                    (usePublic ? " -pubin -inkey " + Quote(key.public_) : " -inkey " + Quote(key.pem)) +
                    " -in " + Quote(in) + " -out " + Quote(out) + " " + options)) {
      return {};
    }
    return ReadFile(out);
  }

  static std::string* folder_;
  static std::vector<TestKey>* keys_;
};

std::string* OpenSslRsaEngine::folder_ = nullptr;
std::vector<TestKey>* OpenSslRsaEngine::keys_ = nullptr;

std::string Pss(const char* digest, const char* mgf, int saltLength) {
  return std::string("-pkeyopt rsa_padding_mode:pss -pkeyopt digest:") + digest +
         " -pkeyopt rsa_mgf1_md:" + mgf + " -pkeyopt rsa_pss_saltlen:" + std::to_string(saltLength);
}

struct SignCase {
  const char* name;
  Operation op;
  const char* digest;    // the message digest openssl checks (the engine's input for the raw mechanisms)
  bool digestIsInput;    // the engine signs the openssl digest itself, not the message
  bool digestInfoInput;  // CKM_RSA_PKCS: the engine signs a DigestInfo, openssl compares the block raw
  std::string options;
  u32 minBits;  // smaller keys cannot hold the block
};

// DER prefix of the SHA-256 DigestInfo.
const ByteVector kSha256DigestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

TEST_F(OpenSslRsaEngine, OurSignaturesVerifyWithOpenSsl) {
  const ByteVector salt20 = Message(20, 0x5C);
  const SignCase cases[] = {
      {"SHA-1 PKCS#1",
       {CKM_SHA1_RSA_PKCS, kPaddingPkcs1, {}},
       "sha1",
       false,
       false,
       "-pkeyopt digest:sha1",
       0},
      {"SHA-224 PKCS#1",
       {CKM_SHA224_RSA_PKCS, kPaddingPkcs1, {}},
       "sha224",
       false,
       false,
       "-pkeyopt digest:sha224",
       0},
      {"SHA-256 PKCS#1",
       {CKM_SHA256_RSA_PKCS, kPaddingPkcs1, {}},
       "sha256",
       false,
       false,
       "-pkeyopt digest:sha256",
       0},
      {"SHA-384 PKCS#1",
       {CKM_SHA384_RSA_PKCS, kPaddingPkcs1, {}},
       "sha384",
       false,
       false,
       "-pkeyopt digest:sha384",
       0},
      {"SHA-512 PKCS#1",
       {CKM_SHA512_RSA_PKCS, kPaddingPkcs1, {}},
       "sha512",
       false,
       false,
       "-pkeyopt digest:sha512",
       0},
      {"raw PKCS#1 over a DigestInfo", {CKM_RSA_PKCS, kPaddingPkcs1, {}}, "sha256", false, true, "", 0},
      {"SHA-256 PSS, fresh salt",
       {CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32)},
       "sha256",
       false,
       false,
       Pss("sha256", "sha256", 32),
       0},
      {"SHA-256 PSS, fixed 20-byte salt",
       {CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 20, salt20)},
       "sha256",
       false,
       false,
       Pss("sha256", "sha256", 20),
       0},
      {"SHA-1 PSS without parameter",
       {CKM_SHA1_RSA_PKCS_PSS, kPaddingPss, {}},
       "sha1",
       false,
       false,
       Pss("sha1", "sha1", 20),
       0},
      {"SHA-384 PSS with MGF1-SHA-1",
       {CKM_SHA384_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA384, CKG_MGF1_SHA1, 48)},
       "sha384",
       false,
       false,
       Pss("sha384", "sha1", 48),
       0},
      {"SHA-512 PSS",
       {CKM_SHA512_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA512, CKG_MGF1_SHA512, 64)},
       "sha512",
       false,
       false,
       Pss("sha512", "sha512", 64),
       2048},
      {"raw PSS, message digested by the engine",
       {CKM_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32)},
       "sha256",
       false,
       false,
       Pss("sha256", "sha256", 32),
       0},
      {"raw PSS, hash taken from the digest length",
       {CKM_RSA_PKCS_PSS, kPaddingPss, PssParameter(0, CKG_MGF1_SHA256, 32)},
       "sha256",
       true,
       false,
       Pss("sha256", "sha256", 32),
       0},
  };
  const ByteVector message = Message(1000);
  for (const TestKey& key : *keys_) {
    enginetest::TestSession session;
    const CK_OBJECT_HANDLE privateKey = session.Add(enginetest::RsaPrivateKey(key.parts));
    for (const SignCase& c : cases) {
      if (key.bits < c.minBits) continue;
      const std::string where = std::string(c.name) + ", " + std::to_string(key.bits) + " bits";
      const ByteVector digest = OpenSslDigest(c.digest, message);
      ByteVector input = c.digestIsInput ? digest : message;
      ByteVector openSslInput = digest;
      if (c.digestInfoInput) {
        input = kSha256DigestInfo;
        input.insert(input.end(), digest.begin(), digest.end());
        openSslInput = input;
      }
      ByteVector signature;
      ASSERT_EQ(RunEngine(session, privateKey, c.op, kEngineSign, input, signature), CKR_OK) << where;
      ASSERT_EQ(signature.size(), key.Length()) << where;
      EXPECT_TRUE(OpenSslVerifies(key, openSslInput, signature, c.options)) << where;
      // The harness can tell a bad signature from a good one.
      signature[signature.size() / 2] ^= 0x01;
      EXPECT_FALSE(OpenSslVerifies(key, openSslInput, signature, c.options)) << where << ", damaged";
    }
  }
}

TEST_F(OpenSslRsaEngine, OpenSslSignaturesVerifyThroughTheEngine) {
  struct Case {
    const char* name;
    Operation op;
    const char* digest;
    std::string options;
  };
  const Case cases[] = {
      {"SHA-256 PKCS#1", {CKM_SHA256_RSA_PKCS, kPaddingPkcs1, {}}, "sha256", "-pkeyopt digest:sha256"},
      {"SHA-1 PKCS#1", {CKM_SHA1_RSA_PKCS, kPaddingPkcs1, {}}, "sha1", "-pkeyopt digest:sha1"},
      // Without a fixed salt the engine takes a salt of any length.
      {"SHA-256 PSS, salt 32",
       {CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32)},
       "sha256",
       Pss("sha256", "sha256", 32)},
      {"SHA-256 PSS, salt 0",
       {CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32)},
       "sha256",
       Pss("sha256", "sha256", 0)},
      {"SHA-256 PSS, largest salt",
       {CKM_SHA256_RSA_PKCS_PSS, kPaddingPss, PssParameter(CKM_SHA256, CKG_MGF1_SHA256, 32)},
       "sha256",
       "-pkeyopt rsa_padding_mode:pss -pkeyopt digest:sha256 -pkeyopt rsa_mgf1_md:sha256 -pkeyopt "
       "rsa_pss_saltlen:max"},
      {"SHA-1 PSS, salt 20", {CKM_SHA1_RSA_PKCS_PSS, kPaddingPss, {}}, "sha1", Pss("sha1", "sha1", 20)},
  };
  const ByteVector message = Message(333, 0x2B);
  for (const TestKey& key : *keys_) {
    enginetest::TestSession session;
    const CK_OBJECT_HANDLE publicKey = session.Add(enginetest::RsaPublicKey(key.parts));
    for (const Case& c : cases) {
      const std::string where = std::string(c.name) + ", " + std::to_string(key.bits) + " bits";
      const ByteVector signature = OpenSslRun(key, "-sign", OpenSslDigest(c.digest, message), c.options);
      ASSERT_EQ(signature.size(), key.Length()) << where;
      EXPECT_EQ(EngineVerify(session, publicKey, c.op, message, signature), CKR_OK) << where;
      ByteVector other = message;
      other[0] ^= 0x80;
      EXPECT_EQ(EngineVerify(session, publicKey, c.op, other, signature), CKR_SIGNATURE_INVALID) << where;
    }
  }
}

struct CipherCase {
  const char* name;
  u32 mechanism;
  u32 padding;
  u32 hashAlg;   // OAEP
  u32 mgf;       // OAEP
  u32 overhead;  // the bytes of the block the padding takes
  std::string options;
};

std::vector<CipherCase> CipherCases() {
  const std::string oaep = "-pkeyopt rsa_padding_mode:oaep";
  return {
      {"PKCS#1 v1.5", CKM_RSA_PKCS, kPaddingPkcs1, 0, 0, 11, "-pkeyopt rsa_padding_mode:pkcs1"},
      {"OAEP SHA-1", CKM_RSA_PKCS_OAEP, kPaddingOaep, CKM_SHA_1, CKG_MGF1_SHA1, 42, oaep},
      {"OAEP SHA-256", CKM_RSA_PKCS_OAEP, kPaddingOaep, CKM_SHA256, CKG_MGF1_SHA256, 66,
       oaep + " -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
      {"OAEP SHA-256 with MGF1-SHA-1", CKM_RSA_PKCS_OAEP, kPaddingOaep, CKM_SHA256, CKG_MGF1_SHA1, 66,
       oaep + " -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha1"},
  };
}

TEST_F(OpenSslRsaEngine, OpenSslCiphertextsDecryptThroughTheEngine) {
  const ByteVector label = {'v', 'e', 'm', 'o', 'x'};
  for (const TestKey& key : *keys_) {
    enginetest::TestSession session;
    const CK_OBJECT_HANDLE privateKey = session.Add(enginetest::RsaPrivateKey(key.parts));
    for (const CipherCase& c : CipherCases()) {
      for (const bool withLabel : {false, true}) {
        if (withLabel && c.padding != kPaddingOaep) continue;
        const ByteVector& used = withLabel ? label : ByteVector{};
        const std::string options =
            c.options + (withLabel ? " -pkeyopt rsa_oaep_label:" + testbytes::ToHex(label) : "");
        const Operation op{c.mechanism, c.padding,
                           c.padding == kPaddingOaep ? OaepParameter(c.hashAlg, c.mgf, used) : ByteVector{}};
        const size_t most = key.Length() - c.overhead;
        for (const size_t length : {size_t{0}, size_t{1}, size_t{32}, most}) {
          const std::string where = std::string(c.name) + (withLabel ? " with label" : "") + ", " +
                                    std::to_string(key.bits) + " bits, " + std::to_string(length) + " bytes";
          const ByteVector message = Message(length, static_cast<u8>(length));
          const ByteVector ciphertext = OpenSslRun(key, "-encrypt", message, options);
          ASSERT_EQ(ciphertext.size(), key.Length()) << where;
          ByteVector plain;
          ASSERT_EQ(RunEngine(session, privateKey, op, kEngineDecrypt, ciphertext, plain), CKR_OK) << where;
          EXPECT_EQ(plain, message) << where;
        }
      }
    }
    // A block decrypted with the wrong scheme is refused with the one code.
    const ByteVector sha256Block = OpenSslRun(key, "-encrypt", Message(16), CipherCases()[2].options);
    ByteVector plain;
    EXPECT_EQ(RunEngine(session, privateKey,
                        {CKM_RSA_PKCS_OAEP, kPaddingOaep, OaepParameter(CKM_SHA_1, CKG_MGF1_SHA1, {})},
                        kEngineDecrypt, sha256Block, plain),
              CKR_ENCRYPTED_DATA_INVALID);
    // An OAEP block is random to the PKCS#1 v1.5 check (it passes about once in 400 blocks),
    // so that check gets a raw block whose second byte is not 02.
    ByteVector notPkcs1(key.Length(), 0x5A);
    notPkcs1[0] = 0x00;
    notPkcs1[1] = 0x01;
    const ByteVector rawBlock = OpenSslRun(key, "-encrypt", notPkcs1, "-pkeyopt rsa_padding_mode:none");
    EXPECT_EQ(
        RunEngine(session, privateKey, {CKM_RSA_PKCS, kPaddingPkcs1, {}}, kEngineDecrypt, rawBlock, plain),
        CKR_ENCRYPTED_DATA_INVALID);
    // The default OAEP parameters are SHA-1 with MGF1-SHA-1, as openssl's.
    const ByteVector sha1Block = OpenSslRun(key, "-encrypt", Message(16), CipherCases()[1].options);
    ASSERT_EQ(RunEngine(session, privateKey, {CKM_RSA_PKCS_OAEP, kPaddingOaep, {}}, kEngineDecrypt, sha1Block,
                        plain),
              CKR_OK);
    EXPECT_EQ(plain, Message(16));
  }
}

TEST_F(OpenSslRsaEngine, OurCiphertextsDecryptWithOpenSsl) {
  const ByteVector label = {'l', 'a', 'b', 'e', 'l'};
  for (const TestKey& key : *keys_) {
    enginetest::TestSession session;
    const CK_OBJECT_HANDLE publicKey = session.Add(enginetest::RsaPublicKey(key.parts));
    for (const CipherCase& c : CipherCases()) {
      const bool withLabel = c.padding == kPaddingOaep;
      const Operation op{c.mechanism, c.padding,
                         withLabel ? OaepParameter(c.hashAlg, c.mgf, label) : ByteVector{}};
      const std::string options =
          c.options + (withLabel ? " -pkeyopt rsa_oaep_label:" + testbytes::ToHex(label) : "");
      for (const size_t length : {size_t{1}, key.Length() - c.overhead}) {
        const std::string where = std::string(c.name) + ", " + std::to_string(key.bits) + " bits, " +
                                  std::to_string(length) + " bytes";
        const ByteVector message = Message(length, 0x77);
        ByteVector ciphertext;
        ASSERT_EQ(RunEngine(session, publicKey, op, kEngineEncrypt, message, ciphertext), CKR_OK) << where;
        ASSERT_EQ(ciphertext.size(), key.Length()) << where;
        EXPECT_EQ(OpenSslRun(key, "-decrypt", ciphertext, options), message) << where;
      }
    }
  }
}

}  // namespace

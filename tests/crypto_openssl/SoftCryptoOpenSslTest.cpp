// Differential tests of the digests, MACs and ciphers against OpenSSL's EVP
// functions: random lengths, keys and split points, on the portable code and
// on the processor's extensions.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "OpenSslLegacy.h"
#include "common/Bytes.h"
#include "crypto/Aes.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Des.h"
#include "crypto/Rc2.h"
#include "crypto/Rc4.h"
#include "crypto/SoftDigest.h"

namespace {

using testbytes::ToHex;

using Bytes = std::vector<u8>;

class Rng {
 public:
  explicit Rng(u32 seed) : engine_(seed) {}
  u32 Below(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(engine_); }
  Bytes Fill(size_t n) {
    Bytes v(n);
    for (u8& b : v) b = static_cast<u8>(engine_());
    return v;
  }

 private:
  std::mt19937 engine_;
};

// Split points for feeding n bytes in pieces.
std::vector<size_t> Splits(Rng& rng, size_t n) {
  std::vector<size_t> cuts;
  const u32 pieces = rng.Below(6);
  for (u32 i = 0; i < pieces && n > 0; ++i) cuts.push_back(rng.Below(static_cast<u32>(n) + 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(n);
  return cuts;
}

class OpenSslDiff : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { CpuSetExtensionsEnabled(GetParam()); }
  void TearDown() override { CpuSetExtensionsEnabled(true); }
};

// ---- Digests ----

struct DigestPair {
  u32 mechanism;
  const EVP_MD* (*md)();
};

const DigestPair kDigests[] = {{CKM_MD5, EVP_md5},       {CKM_SHA_1, EVP_sha1},    {CKM_SHA224, EVP_sha224},
                               {CKM_SHA256, EVP_sha256}, {CKM_SHA384, EVP_sha384}, {CKM_SHA512, EVP_sha512}};

Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

TEST_P(OpenSslDiff, DigestsWithRandomLengthsAndSplits) {
  Rng rng(1);
  for (const DigestPair& d : kDigests)
    for (int round = 0; round < 300; ++round) {
      const size_t n = round < 260 ? rng.Below(600) : rng.Below(20000);
      const Bytes data = rng.Fill(n);
      CSoftDigest context;
      ASSERT_EQ(CSoftDigest::Init(&context, d.mechanism, nullptr, 0), CKR_OK);
      size_t from = 0;
      for (size_t cut : Splits(rng, n)) {
        ASSERT_EQ(context.Update(data.data() + from, static_cast<u32>(cut - from)), CKR_OK);
        from = cut;
      }
      Bytes ours(DigestLength(d.mechanism));
      u32 length = static_cast<u32>(ours.size());
      ASSERT_EQ(context.Final(ours.data(), &length), CKR_OK);
      ASSERT_EQ(ToHex(ours), ToHex(OpenSslDigest(d.md(), data))) << d.mechanism << " length " << n;
    }
}

// ---- MACs and PBKDF2 ----

TEST_P(OpenSslDiff, HmacWithRandomKeysAndMessages) {
  using Function = void (*)(const void*, u32, const u8*, u32, u8*);
  const struct {
    Function ours;
    const EVP_MD* (*md)();
  } pairs[] = {{HmacSha1, EVP_sha1},
               {HmacSha224, EVP_sha224},
               {HmacSha256, EVP_sha256},
               {HmacSha384, EVP_sha384},
               {HmacSha512, EVP_sha512}};
  Rng rng(2);
  for (const auto& p : pairs)
    for (int round = 0; round < 200; ++round) {
      const Bytes key = rng.Fill(rng.Below(300)), data = rng.Fill(rng.Below(1000));
      Bytes expected(EVP_MAX_MD_SIZE);
      unsigned length = 0;
      HMAC(p.md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), expected.data(),
           &length);
      expected.resize(length);
      Bytes ours(length);
      p.ours(data.data(), static_cast<u32>(data.size()), key.data(), static_cast<u32>(key.size()),
             ours.data());
      ASSERT_EQ(ToHex(ours), ToHex(expected)) << "key " << key.size() << " data " << data.size();
    }
}

Bytes OpenSslCmac(const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  const char* cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
      OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t length = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &length, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  out.resize(length);
  return out;
}

TEST_P(OpenSslDiff, CmacWithRandomKeysAndMessages) {
  Rng rng(3);
  for (int round = 0; round < 300; ++round) {
    const Bytes key = rng.Fill(16 + 8 * rng.Below(3)), data = rng.Fill(rng.Below(200));
    Bytes ours(16);
    ASSERT_TRUE(AesCmac(data.data(), static_cast<u32>(data.size()), key.data(), static_cast<u32>(key.size()),
                        ours.data()));
    ASSERT_EQ(ToHex(ours), ToHex(OpenSslCmac(key, data))) << "key " << key.size() << " data " << data.size();
  }
}

TEST(OpenSslDiffPbkdf2, HmacSha1) {
  Rng rng(4);
  for (int round = 0; round < 40; ++round) {
    const Bytes password = rng.Fill(rng.Below(100)), salt = rng.Fill(rng.Below(125));
    const u32 iterations = 1 + rng.Below(300), length = 1 + rng.Below(90);
    Bytes ours(length), expected(length);
    ASSERT_TRUE(Pbkdf2HmacSha1(password.data(), static_cast<u32>(password.size()), salt.data(),
                               static_cast<u32>(salt.size()), iterations, ours.data(), length));
    PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                           salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
                           static_cast<int>(length), expected.data());
    ASSERT_EQ(ToHex(ours), ToHex(expected));
  }
}

TEST(OpenSslDiffPbkdf2, EveryHmacDigest) {
  struct Digest {
    u32 mechanism;
    const EVP_MD* (*md)();
  };
  const Digest kDigests[] = {{CKM_SHA_1, EVP_sha1},
                             {CKM_SHA224, EVP_sha224},
                             {CKM_SHA256, EVP_sha256},
                             {CKM_SHA384, EVP_sha384},
                             {CKM_SHA512, EVP_sha512}};
  Rng rng(5);
  for (const Digest& digest : kDigests) {
    for (int round = 0; round < 20; ++round) {
      // Salts beyond the 124 bytes of the SHA-1 fast form as well.
      const Bytes password = rng.Fill(rng.Below(150)), salt = rng.Fill(rng.Below(200));
      const u32 iterations = 1 + rng.Below(200), length = 1 + rng.Below(150);
      Bytes ours(length), expected(length);
      ASSERT_TRUE(Pbkdf2Hmac(digest.mechanism, password.data(), static_cast<u32>(password.size()),
                             salt.data(), static_cast<u32>(salt.size()), iterations, ours.data(), length));
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), digest.md(),
                        static_cast<int>(length), expected.data());
      ASSERT_EQ(ToHex(ours), ToHex(expected)) << "digest 0x" << std::hex << digest.mechanism;
    }
  }
  u8 out[4];
  EXPECT_FALSE(Pbkdf2Hmac(CKM_MD5, nullptr, 0, nullptr, 0, 1, out, sizeof out));
  EXPECT_FALSE(Pbkdf2Hmac(CKM_SHA256, nullptr, 0, nullptr, 0, 1, out, 0));
}

// ---- Block and stream ciphers ----

// OpenSSL without padding; key length and RC2 key bits set when asked.
Bytes OpenSslCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes* iv, const Bytes& data,
                    bool encrypt, int rc2Bits = 0) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  if (rc2Bits) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr);
  EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv ? iv->data() : nullptr, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size() + 32);
  int n = 0, last = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &last);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + last));
  return out;
}

const EVP_CIPHER* AesCipher(size_t keyLength, bool cbc) {
  if (keyLength == 16) return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  if (keyLength == 24) return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
  return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
}

TEST_P(OpenSslDiff, AesEcbAndCbcInPieces) {
  Rng rng(5);
  for (int round = 0; round < 600; ++round) {
    const Bytes key = rng.Fill(16 + 8 * rng.Below(3));
    const u32 blocks = rng.Below(40);
    const Bytes data = rng.Fill(16 * blocks);
    const bool cbc = rng.Below(2), encrypt = rng.Below(2);
    Bytes iv = rng.Fill(16);
    const Bytes expected = OpenSslCipher(AesCipher(key.size(), cbc), key, &iv, data, encrypt);
    AesKey k;
    AesSetKey(&k, key.data(), static_cast<u32>(key.size()));
    Bytes ours(data.size());
    size_t from = 0;
    for (size_t cut : Splits(rng, blocks)) {
      AesCryptBlocks(&k, encrypt ? kCipherEncrypt : kCipherDecrypt, ours.data() + 16 * from,
                     data.data() + 16 * from, static_cast<u32>(cut - from), cbc ? iv.data() : nullptr);
      from = cut;
    }
    ASSERT_EQ(ToHex(ours), ToHex(expected)) << "key " << key.size() << " blocks " << blocks << " cbc " << cbc;
    if (blocks > 0) {
      // One block at a time agrees as well.
      Bytes single(16);
      AesCryptBlock(&k, encrypt ? kCipherEncrypt : kCipherDecrypt, single.data(), data.data());
      const Bytes ecb = OpenSslCipher(AesCipher(key.size(), false), key, nullptr,
                                      Bytes(data.begin(), data.begin() + 16), encrypt);
      ASSERT_EQ(ToHex(single), ToHex(ecb));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, OpenSslDiff, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Native" : "Portable";
});

// DES and triple DES in ECB and, built from the block functions, CBC.
TEST(OpenSslDiffCipher, DesAndTripleDes) {
  if (!OpenSslLoadLegacy()) GTEST_SKIP() << "the OpenSSL legacy provider is not available";
  Rng rng(6);
  for (int round = 0; round < 600; ++round) {
    const u32 keyLength = 8 * (1 + rng.Below(3));
    const Bytes key = rng.Fill(keyLength);
    const u32 blocks = rng.Below(20);
    const Bytes data = rng.Fill(8 * blocks);
    const bool cbc = rng.Below(2), encrypt = rng.Below(2);
    const Bytes iv = rng.Fill(8);
    const EVP_CIPHER* cipher = keyLength == 8    ? (cbc ? EVP_des_cbc() : EVP_des_ecb())
                               : keyLength == 16 ? (cbc ? EVP_des_ede_cbc() : EVP_des_ede_ecb())
                                                 : (cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb());
    const Bytes expected = OpenSslCipher(cipher, key, &iv, data, encrypt);
    Des3Key k;
    Des3SetKey(&k, key.data(), keyLength);
    Bytes ours(data.size()), chain = iv;
    const u32 flags = encrypt ? kCipherEncrypt : kCipherDecrypt;
    for (u32 b = 0; b < blocks; ++b) {
      u8 in[8], out[8];
      std::memcpy(in, data.data() + 8 * b, 8);
      if (cbc && encrypt)
        for (int i = 0; i < 8; ++i) in[i] ^= chain[i];
      if (keyLength == 8)
        DesBlock(&k, flags, out, in);
      else
        Des3Block(&k, flags, out, in);
      if (cbc && !encrypt)
        for (int i = 0; i < 8; ++i) out[i] ^= chain[i];
      if (cbc) std::memcpy(chain.data(), encrypt ? out : data.data() + 8 * b, 8);
      std::memcpy(ours.data() + 8 * b, out, 8);
    }
    ASSERT_EQ(ToHex(ours), ToHex(expected)) << "key " << keyLength << " blocks " << blocks << " cbc " << cbc;
  }
}

TEST(OpenSslDiffCipher, Rc2WithRandomKeysAndEffectiveBits) {
  if (!OpenSslLoadLegacy()) GTEST_SKIP() << "the OpenSSL legacy provider is not available";
  Rng rng(7);
  for (int round = 0; round < 500; ++round) {
    const Bytes key = rng.Fill(1 + rng.Below(128));
    const int bits = round % 5 == 0 ? 0 : static_cast<int>(1 + rng.Below(1024));
    const Bytes data = rng.Fill(8 * (1 + rng.Below(8)));
    const bool encrypt = rng.Below(2);
    // Effective bits 0 mean eight times the key length.
    const Bytes expected = OpenSslCipher(EVP_rc2_ecb(), key, nullptr, data, encrypt,
                                         bits ? bits : static_cast<int>(8 * key.size()));
    Rc2Key k;
    k.effectiveBits = bits;
    Rc2SetKey(&k, key.data(), static_cast<u32>(key.size()));
    Bytes ours(data.size());
    for (size_t b = 0; b < data.size(); b += 8)
      Rc2Block(&k, encrypt ? kCipherEncrypt : kCipherDecrypt, ours.data() + b, data.data() + b);
    ASSERT_EQ(ToHex(ours), ToHex(expected)) << "key " << key.size() << " bits " << bits;
  }
}

TEST(OpenSslDiffCipher, Rc4WithRandomKeysAndSplits) {
  if (!OpenSslLoadLegacy()) GTEST_SKIP() << "the OpenSSL legacy provider is not available";
  Rng rng(8);
  for (int round = 0; round < 300; ++round) {
    const Bytes key = rng.Fill(1 + rng.Below(256));
    const Bytes data = rng.Fill(rng.Below(3000));
    const Bytes expected = OpenSslCipher(EVP_rc4(), key, nullptr, data, true);
    Rc4State state;
    Rc4SetKey(&state, key.data(), static_cast<u32>(key.size()));
    Bytes ours(data.size());
    size_t from = 0;
    for (size_t cut : Splits(rng, data.size())) {
      Rc4Crypt(&state, ours.data() + from, data.data() + from, static_cast<u32>(cut - from));
      from = cut;
    }
    ASSERT_EQ(ToHex(ours), ToHex(expected)) << "key " << key.size() << " data " << data.size();
  }
}

}  // namespace

// Wycheproof vectors for the digests, MACs, PBKDF2 and the AES block cipher.
// Every file is read whole and every vector is counted, so that none is
// skipped unnoticed; a vector marked "invalid" must be refused.
//
// AES-CBC with PKCS#7 padding and AES key wrap are modes of the secret-key
// engines; here they run as small test-side modes over AesCryptBlocks and
// AesCryptBlock, to check the block cipher on the files' many keys, IVs and
// lengths. The padding and integrity checks themselves belong to the engine
// tests.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Json.h"
#include "crypto/Aes.h"
#include "crypto/SoftCryptoTestUtil.h"
#include "crypto/SoftDigest.h"

namespace {

using json::HexField;
using testbytes::ToHex;

const std::string kFolder = VEMOX_SOURCE_DIR "/tests/data/wycheproof/";

json::Value Load(const char* name) {
  std::optional<json::Value> doc = json::LoadFile(kFolder + name);
  EXPECT_TRUE(doc.has_value()) << name;
  return doc ? *doc : json::Value();
}

// Runs check on every test of every group and returns how many ran.
template <class Check>
long long ForEachTest(const json::Value& doc, Check check) {
  long long count = 0;
  for (const json::Value& group : doc["testGroups"].Items())
    for (const json::Value& test : group["tests"].Items()) {
      check(group, test);
      ++count;
    }
  return count;
}

bool IsValid(const json::Value& test) { return test["result"].Str() == "valid"; }

// ---- HMAC ----

using HmacFunction = void (*)(const void*, u32, const u8*, u32, u8*);

struct HmacFile {
  const char* file;
  HmacFunction function;
  u32 mechanism;
  u32 length;
};

class WycheproofHmac : public ::testing::TestWithParam<HmacFile> {};

TEST_P(WycheproofHmac, Vectors) {
  const HmacFile& f = GetParam();
  const json::Value doc = Load(f.file);
  long long valid = 0;
  const long long count = ForEachTest(doc, [&](const json::Value& group, const json::Value& test) {
    const std::vector<u8> key = HexField(test, "key"), msg = HexField(test, "msg"),
                          tag = HexField(test, "tag");
    const u32 tagBytes = static_cast<u32>(group["tagSize"].Int() / 8);
    ASSERT_EQ(tag.size(), tagBytes);
    u8 mac[64];
    f.function(msg.data(), static_cast<u32>(msg.size()), key.data(), static_cast<u32>(key.size()), mac);
    // Through the context too, as the sign and verify engines use it.
    CSoftDigest context;
    ASSERT_EQ(CSoftDigest::Init(&context, f.mechanism, key.data(), static_cast<u32>(key.size())), CKR_OK);
    ASSERT_EQ(context.Update(msg.data(), static_cast<u32>(msg.size())), CKR_OK);
    u8 viaContext[64];
    u32 length = sizeof viaContext;
    ASSERT_EQ(context.Final(viaContext, &length), CKR_OK);
    ASSERT_EQ(length, f.length);
    EXPECT_EQ(ToHex(viaContext, f.length), ToHex(mac, f.length));
    // Truncated tags compare the leading bytes.
    const bool matches = std::memcmp(mac, tag.data(), tagBytes) == 0;
    EXPECT_EQ(matches, IsValid(test))
        << f.file << " tcId " << test["tcId"].Int() << " " << test["comment"].Str();
    valid += IsValid(test);
  });
  EXPECT_EQ(count, doc["numberOfTests"].Int());
  EXPECT_GT(valid, 0);
}

INSTANTIATE_TEST_SUITE_P(, WycheproofHmac,
                         ::testing::Values(HmacFile{"hmac_sha1_test.json", HmacSha1, CKM_SHA_1_HMAC, 20},
                                           HmacFile{"hmac_sha256_test.json", HmacSha256, CKM_SHA256_HMAC, 32},
                                           HmacFile{"hmac_sha384_test.json", HmacSha384, CKM_SHA384_HMAC, 48},
                                           HmacFile{"hmac_sha512_test.json", HmacSha512, CKM_SHA512_HMAC,
                                                    64}),
                         [](const ::testing::TestParamInfo<HmacFile>& info) {
                           return std::string("Sha") +
                                  std::to_string(info.param.length == 20 ? 1 : info.param.length * 8);
                         });

// ---- AES-CMAC ----

TEST(WycheproofAesCmac, Vectors) {
  const json::Value doc = Load("aes_cmac_test.json");
  long long refusedKeys = 0;
  const long long count = ForEachTest(doc, [&](const json::Value& group, const json::Value& test) {
    const std::vector<u8> key = HexField(test, "key"), msg = HexField(test, "msg"),
                          tag = HexField(test, "tag");
    const u32 tagBytes = static_cast<u32>(group["tagSize"].Int() / 8);
    u8 mac[16];
    const bool computed =
        AesCmac(msg.data(), static_cast<u32>(msg.size()), key.data(), static_cast<u32>(key.size()), mac);
    const bool matches = computed && tagBytes <= 16 && std::memcmp(mac, tag.data(), tagBytes) == 0;
    EXPECT_EQ(matches, IsValid(test)) << "tcId " << test["tcId"].Int() << " " << test["comment"].Str();
    if (!computed) {
      ++refusedKeys;
      EXPECT_TRUE(json::HasFlag(test, "InvalidKeySize")) << "tcId " << test["tcId"].Int();
    }
    // The context takes 16-byte keys only and refuses the others at Init.
    CSoftDigest context;
    const CK_RV rv = CSoftDigest::Init(&context, CKM_AES_CMAC, key.data(), static_cast<u32>(key.size()));
    EXPECT_EQ(rv, key.size() == 16 ? CKR_OK : CKR_MECHANISM_INVALID);
    if (rv == CKR_OK) {
      ASSERT_EQ(context.Update(msg.data(), static_cast<u32>(msg.size())), CKR_OK);
      u32 length = sizeof mac;
      u8 viaContext[16];
      ASSERT_EQ(context.Final(viaContext, &length), CKR_OK);
      EXPECT_EQ(ToHex(viaContext, 16), ToHex(mac, 16));
    }
  });
  EXPECT_EQ(count, doc["numberOfTests"].Int());
  EXPECT_GT(refusedKeys, 0);
}

// ---- PBKDF2 ----

TEST(WycheproofPbkdf2, HmacSha1Vectors) {
  const json::Value doc = Load("pbkdf2_hmacsha1_test.json");
  const long long count = ForEachTest(doc, [&](const json::Value&, const json::Value& test) {
    const std::vector<u8> password = HexField(test, "password"), salt = HexField(test, "salt"),
                          dk = HexField(test, "dk");
    const long long iterations = test["iterationCount"].Int();
    std::vector<u8> out(static_cast<size_t>(test["dkLen"].Int()));
    const bool ok = Pbkdf2HmacSha1(password.data(), static_cast<u32>(password.size()), salt.data(),
                                   static_cast<u32>(salt.size()), static_cast<u32>(iterations), out.data(),
                                   static_cast<u32>(out.size()));
    EXPECT_EQ(ok && out == dk, IsValid(test))
        << "tcId " << test["tcId"].Int() << " " << test["comment"].Str();
  });
  EXPECT_EQ(count, doc["numberOfTests"].Int());
}

// ---- AES through test-side modes ----

AesKey MakeKey(const std::vector<u8>& key) {
  AesKey k;
  AesSetKey(&k, key.data(), static_cast<u32>(key.size()));
  return k;
}

std::vector<u8> CbcPkcs7Encrypt(const AesKey& key, std::vector<u8> iv, std::vector<u8> data) {
  const size_t pad = 16 - data.size() % 16;
  data.insert(data.end(), pad, static_cast<u8>(pad));
  AesCryptBlocks(&key, kCipherEncrypt, data.data(), data.data(), static_cast<u32>(data.size() / 16),
                 iv.data());
  return data;
}

// Strict: every pad byte is checked.
std::optional<std::vector<u8>> CbcPkcs7Decrypt(const AesKey& key, std::vector<u8> iv, std::vector<u8> data) {
  if (data.empty() || data.size() % 16 != 0) return std::nullopt;
  AesCryptBlocks(&key, kCipherDecrypt, data.data(), data.data(), static_cast<u32>(data.size() / 16),
                 iv.data());
  const u8 pad = data.back();
  if (pad == 0 || pad > 16) return std::nullopt;
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (data[i] != pad) return std::nullopt;
  data.resize(data.size() - pad);
  return data;
}

TEST(WycheproofAesCbc, Pkcs5Vectors) {
  const json::Value doc = Load("aes_cbc_pkcs5_test.json");
  const long long count = ForEachTest(doc, [&](const json::Value&, const json::Value& test) {
    const std::vector<u8> key = HexField(test, "key"), iv = HexField(test, "iv"), msg = HexField(test, "msg"),
                          ct = HexField(test, "ct");
    const AesKey k = MakeKey(key);
    ASSERT_NE(k.rounds, 0);
    const std::optional<std::vector<u8>> plain = CbcPkcs7Decrypt(k, iv, ct);
    if (IsValid(test)) {
      EXPECT_EQ(ToHex(CbcPkcs7Encrypt(k, iv, msg)), ToHex(ct)) << "tcId " << test["tcId"].Int();
      ASSERT_TRUE(plain.has_value()) << "tcId " << test["tcId"].Int();
      EXPECT_EQ(ToHex(*plain), ToHex(msg));
    } else {
      EXPECT_FALSE(plain.has_value()) << "tcId " << test["tcId"].Int() << " " << test["comment"].Str();
    }
  });
  EXPECT_EQ(count, doc["numberOfTests"].Int());
}

constexpr u8 kWrapIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

// RFC 3394 wrap, six rounds over n 64-bit blocks.
std::vector<u8> Wrap(const AesKey& key, const std::vector<u8>& plain) {
  const size_t n = plain.size() / 8;
  std::vector<u8> r(plain);
  u8 a[8], b[16];
  std::memcpy(a, kWrapIv, 8);
  for (u64 j = 0; j < 6; ++j)
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(b, a, 8);
      std::memcpy(b + 8, &r[8 * i], 8);
      AesCryptBlock(&key, kCipherEncrypt, b, b);
      const u64 t = n * j + i + 1;
      for (int m = 0; m < 8; ++m) a[m] = b[m] ^ static_cast<u8>(t >> (56 - 8 * m));
      std::memcpy(&r[8 * i], b + 8, 8);
    }
  std::vector<u8> out(a, a + 8);
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Refuses what the unwrap of the engines refuses: lengths that are not a
// multiple of 8 or below 24, and a wrong integrity value.
std::optional<std::vector<u8>> Unwrap(const AesKey& key, const std::vector<u8>& wrapped) {
  if (wrapped.size() % 8 != 0 || wrapped.size() < 24) return std::nullopt;
  const size_t n = wrapped.size() / 8 - 1;
  u8 a[8], b[16];
  std::memcpy(a, wrapped.data(), 8);
  std::vector<u8> r(wrapped.begin() + 8, wrapped.end());
  for (u64 j = 6; j-- > 0;)
    for (size_t i = n; i-- > 0;) {
      const u64 t = n * j + i + 1;
      for (int m = 0; m < 8; ++m) b[m] = a[m] ^ static_cast<u8>(t >> (56 - 8 * m));
      std::memcpy(b + 8, &r[8 * i], 8);
      AesCryptBlock(&key, kCipherDecrypt, b, b);
      std::memcpy(a, b, 8);
      std::memcpy(&r[8 * i], b + 8, 8);
    }
  if (std::memcmp(a, kWrapIv, 8) != 0) return std::nullopt;
  return r;
}

TEST(WycheproofAesWrap, Vectors) {
  const json::Value doc = Load("aes_wrap_test.json");
  const long long count = ForEachTest(doc, [&](const json::Value&, const json::Value& test) {
    const std::vector<u8> key = HexField(test, "key"), msg = HexField(test, "msg"), ct = HexField(test, "ct");
    const AesKey k = MakeKey(key);
    ASSERT_NE(k.rounds, 0);
    const std::optional<std::vector<u8>> unwrapped = Unwrap(k, ct);
    if (IsValid(test)) {
      EXPECT_EQ(ToHex(Wrap(k, msg)), ToHex(ct)) << "tcId " << test["tcId"].Int();
      ASSERT_TRUE(unwrapped.has_value()) << "tcId " << test["tcId"].Int();
      EXPECT_EQ(ToHex(*unwrapped), ToHex(msg));
    } else {
      // "acceptable" (an 8-byte key) is refused too: the minimum is 24 bytes.
      EXPECT_FALSE(unwrapped.has_value()) << "tcId " << test["tcId"].Int() << " " << test["comment"].Str();
    }
  });
  EXPECT_EQ(count, doc["numberOfTests"].Int());
}

}  // namespace

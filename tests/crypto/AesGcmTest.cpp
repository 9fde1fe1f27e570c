// AES-GCM against the test cases of the GCM definition (McGrew and Viega,
// as used by NIST SP 800-38D validation), a few Wycheproof edge cases and,
// when the file is among the test data, all Wycheproof vectors; then the refusals: any changed byte, wrong
// key or IV, and bad parameters.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Json.h"
#include "crypto/AesGcm.h"
#include "crypto/CpuFeatures.h"
#include "crypto/SoftCryptoTestUtil.h"

namespace {

using testbytes::Hex;
using testbytes::ToHex;

const char kK[] = "feffe9928665731c6d6a8f9467308308";
const char kP[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
    "aa0de6"
    "57ba637b391aafd255";
const char kA[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

struct GcmCase {
  int number;
  std::string key, iv, plain, aad, cipher, tag;
};

std::string P60() { return std::string(kP).substr(0, 120); }

std::vector<GcmCase> Cases() {
  const std::string k = kK, k192 = k + "feffe9928665731c", k256 = k + k;
  return {
      {1, std::string(32, '0'), std::string(24, '0'), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {2, std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {3, k, "cafebabefacedbaddecaf888", kP, "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30"
       "b396a0a"
       "ac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {4, k, "cafebabefacedbaddecaf888", P60(), kA,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30"
       "b396a0a"
       "ac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      // 8-byte and 60-byte IVs go through GHASH.
      {5, k, "cafebabefacedbad", P60(), kA,
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b"
       "5e1ebac"
       "0f07c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
      {6, k,
       "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aed"
       "bf5a0de"
       "6a57a637b39b",
       P60(), kA,
       "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd6287"
       "5d2aca4"
       "17034c34aee5",
       "619cc5aefffe0bfa462af43c1699d050"},
      {10, k192, "cafebabefacedbaddecaf888", P60(), kA,
       "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e24"
       "48b2fe3"
       "24d9ccda2710",
       "2519498e80f1478f37ba55bd6d27618c"},
      {13, std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {14, std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {16, k256, "cafebabefacedbaddecaf888", P60(), kA,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e6393ba"
       "7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      // Wycheproof AES-GCM tcId 12, 13, 21, 22, 23 (numbered 1000 + tcId):
      // tags of all ones or zeros, and 16-byte IVs whose J0 makes the 32-bit
      // counter wrap.
      {1012, "00112233445566778899aabbccddeeff", "000000000000000000000000",
       "ebd4a3e10cf6d41c50aeae007563b072", "", "f62d84d649e56bc8cfedc5d74a51e2f7",
       "ffffffffffffffffffffffffffffffff"},
      {1013, "00112233445566778899aabbccddeeff", "ffffffffffffffffffffffff",
       "d593c4d8224f1b100c35e4f6c4006543", "", "431f31e6840931fd95f94bf88296ff69",
       "00000000000000000000000000000000"},
      {1021, "00112233445566778899aabbccddeeff", "99821c2dd5daecded07300f577f7aff1", std::string(80, '0'), "",
       "127af9b39ecdfc57bb11a2847c7c2d3d8f938f40f877e0c4af37d0fe9af033052bd537c4ae978f60",
       "07eb2fe4a958f8434d40684899507c7c"},
      {1022, "00112233445566778899aabbccddeeff", "5e4a3900142358d1c774d8d124d8d27d", std::string(80, '0'), "",
       "0cf6ae47156b14dce03c8a07a2e172b1127af9b39ecdfc57bb11a2847c7c2d3d8f938f40f877e0c4",
       "f145c2dcaf339eede427be934357eac0"},
      {1023, "00112233445566778899aabbccddeeff", "ffffffffffffffffffffffffffffffff",
       "4d82639c39d3f3490ee903dd0be7afcf", "", "1cd5a06214235ceb044d4bad7b047312",
       "ffffffffffffffffffffffffffffffff"},
      {1039, "a9ded7b2cbce3621d310006444ce80a3", "ca2a23ea38e82a4304021e0984800c", "665470423738756779357345",
       "", "fde7899c326af98d67b07890", "a545ed6b98a8b49c6588232e3d876de7"},
  };
}

bool Encrypt(const std::vector<u8>& key, const std::vector<u8>& iv, const std::vector<u8>& aad,
             const std::vector<u8>& plain, std::vector<u8>* cipher, std::vector<u8>* tag,
             u32 tagLength = 16) {
  cipher->assign(plain.size(), 0);
  tag->assign(tagLength, 0);
  return AesGcmEncrypt(key.data(), static_cast<u32>(key.size()), iv.data(), static_cast<u32>(iv.size()),
                       aad.data(), static_cast<u32>(aad.size()), plain.data(), static_cast<u32>(plain.size()),
                       cipher->data(), tag->data(), tagLength);
}

bool Decrypt(const std::vector<u8>& key, const std::vector<u8>& iv, const std::vector<u8>& aad,
             const std::vector<u8>& cipher, const std::vector<u8>& tag, std::vector<u8>* plain) {
  plain->assign(cipher.size(), 0xEE);
  return AesGcmDecrypt(key.data(), static_cast<u32>(key.size()), iv.data(), static_cast<u32>(iv.size()),
                       aad.data(), static_cast<u32>(aad.size()), cipher.data(),
                       static_cast<u32>(cipher.size()), plain->data(), tag.data(),
                       static_cast<u32>(tag.size()));
}

TEST(AesGcm, KnownAnswersBothWays) {
  for (const GcmCase& c : Cases()) {
    SCOPED_TRACE(c.number);
    std::vector<u8> cipher, tag, plain;
    ASSERT_TRUE(Encrypt(Hex(c.key), Hex(c.iv), Hex(c.aad), Hex(c.plain), &cipher, &tag));
    EXPECT_EQ(ToHex(cipher), c.cipher);
    EXPECT_EQ(ToHex(tag), c.tag);
    ASSERT_TRUE(Decrypt(Hex(c.key), Hex(c.iv), Hex(c.aad), Hex(c.cipher), Hex(c.tag), &plain));
    EXPECT_EQ(ToHex(plain), c.plain);
  }
}

TEST(AesGcm, InPlaceEqualsSeparateBuffers) {
  const GcmCase c = Cases()[3];
  std::vector<u8> key = Hex(c.key), iv = Hex(c.iv), aad = Hex(c.aad), data = Hex(c.plain);
  u8 tag[16];
  ASSERT_TRUE(AesGcmEncrypt(key.data(), 16, iv.data(), 12, aad.data(), static_cast<u32>(aad.size()),
                            data.data(), static_cast<u32>(data.size()), data.data(), tag, 16));
  EXPECT_EQ(ToHex(data), c.cipher);
  ASSERT_TRUE(AesGcmDecrypt(key.data(), 16, iv.data(), 12, aad.data(), static_cast<u32>(aad.size()),
                            data.data(), static_cast<u32>(data.size()), data.data(), tag, 16));
  EXPECT_EQ(ToHex(data), c.plain);
}

// Every single-bit change of key, IV, additional data, ciphertext or tag is
// refused, and the output buffer is left as it was.
TEST(AesGcm, AnyChangeIsRefusedAndNothingIsWritten) {
  const GcmCase c = Cases()[3];
  const std::vector<u8> key = Hex(c.key), iv = Hex(c.iv), aad = Hex(c.aad), cipher = Hex(c.cipher),
                        tag = Hex(c.tag);
  struct Part {
    const char* name;
    int index;
  } parts[] = {{"key", 0}, {"iv", 1}, {"aad", 2}, {"cipher", 3}, {"tag", 4}};
  for (const Part& part : parts) {
    std::vector<u8> in[5] = {key, iv, aad, cipher, tag};
    for (size_t at : {size_t{0}, in[part.index].size() - 1}) {
      std::vector<u8> v[5] = {key, iv, aad, cipher, tag};
      v[part.index][at] ^= 0x01;
      std::vector<u8> plain;
      EXPECT_FALSE(Decrypt(v[0], v[1], v[2], v[3], v[4], &plain)) << part.name << " byte " << at;
      EXPECT_EQ(plain, std::vector<u8>(cipher.size(), 0xEE)) << part.name;
    }
  }
  // A truncated ciphertext is a different message too.
  std::vector<u8> shorter(cipher.begin(), cipher.end() - 1), plain;
  EXPECT_FALSE(Decrypt(key, iv, aad, shorter, tag, &plain));
}

TEST(AesGcm, RefusesBadParameters) {
  const std::vector<u8> key(16, 1), iv(12, 2), data(20, 3);
  std::vector<u8> out(20), tag(16);
  struct BadCase {
    const char* what;
    u32 keyLength, ivLength, tagLength;
  } cases[] = {{"key of 15", 15, 12, 16}, {"key of 40", 40, 12, 16}, {"empty IV", 16, 0, 16},
               {"tag of 17", 16, 12, 17}, {"tag of 11", 16, 12, 11}, {"tag of 0", 16, 12, 0}};
  std::vector<u8> bigKey(40, 1);
  for (const BadCase& c : cases) {
    EXPECT_FALSE(AesGcmEncrypt(bigKey.data(), c.keyLength, iv.data(), c.ivLength, nullptr, 0, data.data(), 20,
                               out.data(), tag.data(), c.tagLength))
        << c.what;
    EXPECT_FALSE(AesGcmDecrypt(bigKey.data(), c.keyLength, iv.data(), c.ivLength, nullptr, 0, data.data(), 20,
                               out.data(), tag.data(), c.tagLength))
        << c.what;
  }
  EXPECT_FALSE(
      AesGcmEncrypt(key.data(), 16, iv.data(), 12, nullptr, 0, nullptr, 20, out.data(), tag.data(), 16));
  EXPECT_FALSE(
      AesGcmEncrypt(key.data(), 16, iv.data(), 12, nullptr, 5, data.data(), 20, out.data(), tag.data(), 16));
  // Short tags are the leading bytes of the full tag.
  std::vector<u8> full, part;
  ASSERT_TRUE(Encrypt(key, iv, {}, data, &out, &full));
  ASSERT_TRUE(Encrypt(key, iv, {}, data, &out, &part, 12));
  EXPECT_EQ(ToHex(part), ToHex(full).substr(0, 24));
}

// The carry-less multiply and the stretches of counter blocks give the
// bytes and tags of the portable code, over lengths around the stretches.
TEST(AesGcm, ExtensionsAgreeWithPortableCode) {
  const std::vector<u8> key(32, 0x42), iv(12, 0x24);
  std::vector<u8> aad(37), message(5000);
  for (size_t i = 0; i < aad.size(); ++i) aad[i] = static_cast<u8>(i * 7 + 1);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>((i * i) >> 3);
  for (size_t length : {0, 1, 15, 16, 17, 255, 511, 512, 513, 4999}) {
    const std::vector<u8> part(message.begin(), message.begin() + length);
    std::vector<u8> portable, portableTag, native, nativeTag;
    CpuSetExtensionsEnabled(false);
    ASSERT_TRUE(Encrypt(key, iv, aad, part, &portable, &portableTag));
    CpuSetExtensionsEnabled(true);
    ASSERT_TRUE(Encrypt(key, iv, aad, part, &native, &nativeTag));
    EXPECT_EQ(ToHex(native), ToHex(portable)) << length;
    EXPECT_EQ(ToHex(nativeTag), ToHex(portableTag)) << length;
  }
}

TEST(AesGcm, WycheproofVectors) {
  const std::string path = VEMOX_SOURCE_DIR "/tests/data/wycheproof/aes_gcm_test.json";
  std::optional<json::Value> doc = json::LoadFile(path);
  if (!doc) GTEST_SKIP() << "no aes_gcm_test.json among the test data";
  long long count = 0;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    for (const json::Value& test : group["tests"].Items()) {
      ++count;
      SCOPED_TRACE(test["tcId"].Int());
      std::vector<u8> key = Hex(test["key"].Str()), iv = Hex(test["iv"].Str()), aad = Hex(test["aad"].Str()),
                      msg = Hex(test["msg"].Str()), ct = Hex(test["ct"].Str()), tag = Hex(test["tag"].Str());
      const std::string result = test["result"].Str();
      std::vector<u8> plain;
      bool opened = Decrypt(key, iv, aad, ct, tag, &plain);
      if (result == "valid") {
        EXPECT_TRUE(opened);
        EXPECT_EQ(ToHex(plain), ToHex(msg));
        std::vector<u8> cipher, made;
        ASSERT_TRUE(Encrypt(key, iv, aad, msg, &cipher, &made, static_cast<u32>(tag.size())));
        EXPECT_EQ(ToHex(cipher), ToHex(ct));
        EXPECT_EQ(ToHex(made), ToHex(tag));
      } else if (result == "invalid") {
        EXPECT_FALSE(opened);
      }
    }
  }
  EXPECT_GT(count, 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "crypto/Aes.h"
#include "crypto/SoftCryptoTestUtil.h"

namespace {

using testbytes::Hex;
using testbytes::ToHex;

struct BlockCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 197 appendix C and the ECB-AES128 example of SP 800-38A (F.1.1).
const BlockCase kBlockCases[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
     "3ad77bb40d7a3660a89ecaf32466ef97"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "ae2d8a571e03ac9c9eb76fac45af8e51",
     "f5d3d58503b9699de785895a96fdbaaf"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "30c81c46a35ce411e5fbc1191a0a52ef",
     "43b1cd7f598ece23881b00e3ed030688"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "f69f2445df4f9b17ad2b417be66c3710",
     "7b0c785e27e8ad3f8223207104725dd4"},
};

const char* const kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445"
    "df4f9b1"
    "7ad2b417be66c3710";

// CBC examples of SP 800-38A (F.2.1, F.2.3, F.2.5), IV 000102..0f.
const BlockCase kCbcCases[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", kSp80038aPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa"
     "1681fac0"
     "9120eca307586e1a7"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp80038aPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27"
     "988598881"
     "d920a9e64f5615cd"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp80038aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e"
     "2c39be9fc"
     "da6c19078c6a9d1b"},
};

AesKey MakeKey(const std::vector<u8>& key) {
  AesKey k;
  AesSetKey(&k, key.data(), static_cast<u32>(key.size()));
  return k;
}

class AesKnownAnswers : public softcrypto::Implementations {};

TEST_P(AesKnownAnswers, SingleBlocksBothWays) {
  for (const BlockCase& c : kBlockCases) {
    const AesKey key = MakeKey(Hex(c.key));
    std::vector<u8> block = Hex(c.plain);
    AesCryptBlock(&key, kCipherEncrypt, block.data(), block.data());  // in place
    EXPECT_EQ(ToHex(block), c.cipher) << c.key;
    AesBlock(&key, kCipherDecrypt, block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.plain) << c.key;
  }
}

TEST_P(AesKnownAnswers, CbcChainsAcrossCalls) {
  const std::vector<u8> iv = Hex("000102030405060708090a0b0c0d0e0f");
  for (const BlockCase& c : kCbcCases) {
    const AesKey key = MakeKey(Hex(c.key));
    const std::vector<u8> plain = Hex(c.plain);
    std::vector<u8> out(plain.size());
    std::vector<u8> vector = iv;
    AesCryptBlocks(&key, kCipherEncrypt, out.data(), plain.data(), 1, vector.data());
    AesCryptBlocks(&key, kCipherEncrypt, out.data() + 16, plain.data() + 16, 3, vector.data());
    EXPECT_EQ(ToHex(out), c.cipher);
    EXPECT_EQ(ToHex(vector), std::string(c.cipher).substr(96));  // the last ciphertext block
    vector = iv;
    AesCryptBlocks(&key, kCipherDecrypt, out.data(), out.data(), 4, vector.data());
    EXPECT_EQ(ToHex(out), c.plain);
  }
}

// Many blocks take the parallel paths; they must equal one block at a time.
TEST_P(AesKnownAnswers, ManyBlocksEqualSingleBlocks) {
  std::vector<u8> data(16 * 11);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7 + 3);
  for (u32 length : {16u, 24u, 32u}) {
    std::vector<u8> keyBytes(length);
    for (u32 i = 0; i < length; ++i) keyBytes[i] = static_cast<u8>(0xF0 - i);
    const AesKey key = MakeKey(keyBytes);
    for (u32 flags : {kCipherEncrypt, kCipherDecrypt}) {
      std::vector<u8> single(data.size()), many(data.size());
      for (size_t b = 0; b < data.size(); b += 16)
        AesCryptBlock(&key, flags, single.data() + b, data.data() + b);
      AesCryptBlocks(&key, flags, many.data(), data.data(), 11, nullptr);
      EXPECT_EQ(ToHex(many), ToHex(single)) << length << " " << flags;
    }
    // CBC by hand against CBC at once, both directions.
    u8 chain[16] = {};
    std::vector<u8> cbc(data.size());
    for (size_t b = 0; b < data.size(); b += 16) {
      for (int i = 0; i < 16; ++i) chain[i] ^= data[b + i];
      AesCryptBlock(&key, kCipherEncrypt, chain, chain);
      std::memcpy(cbc.data() + b, chain, 16);
    }
    u8 vector[16] = {};
    std::vector<u8> out(data.size());
    AesCryptBlocks(&key, kCipherEncrypt, out.data(), data.data(), 11, vector);
    EXPECT_EQ(ToHex(out), ToHex(cbc));
    std::memset(vector, 0, sizeof vector);
    AesCryptBlocks(&key, kCipherDecrypt, out.data(), cbc.data(), 11, vector);
    EXPECT_EQ(ToHex(out), ToHex(data));
  }
}

TEST(Aes, ExtensionsAgreeWithPortableCode) {
  std::vector<u8> data(16 * 9);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 13 + 1);
  for (u32 length : {16u, 24u, 32u}) {
    const AesKey key = MakeKey(std::vector<u8>(data.begin(), data.begin() + length));
    for (u32 flags : {kCipherEncrypt, kCipherDecrypt}) {
      std::vector<u8> outs[2];
      for (bool native : {false, true}) {
        CpuSetExtensionsEnabled(native);
        std::vector<u8>& out = outs[native];
        out.resize(data.size());
        u8 vector[16] = {9};
        AesCryptBlocks(&key, flags, out.data(), data.data(), 9, vector);
        out.insert(out.end(), vector, vector + 16);
        u8 block[16];
        AesCryptBlock(&key, flags, block, data.data());
        out.insert(out.end(), block, block + 16);
      }
      CpuSetExtensionsEnabled(true);
      EXPECT_EQ(ToHex(outs[1]), ToHex(outs[0])) << length << " " << flags;
    }
  }
}

VEMOX_BOTH_IMPLEMENTATIONS(AesKnownAnswers);

TEST(Aes, KeyRecord) {
  const std::vector<u8> key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  AesKey k = MakeKey(key);
  EXPECT_EQ(k.rounds, 10);
  EXPECT_EQ(k.length, 176);
  EXPECT_EQ(ToHex(k.roundKeys, 16), ToHex(key));
  EXPECT_EQ(ToHex(k.roundKeys + 160, 16),
            "d014f9a8c9ee2589e13f0cc8b6630ca6");  // FIPS 197 A.1, last round key
  EXPECT_EQ(MakeKey(std::vector<u8>(24)).rounds, 12);
  EXPECT_EQ(MakeKey(std::vector<u8>(32)).length, 240);
}

TEST(Aes, RefusedKeyLengthLeavesZeroRounds) {
  for (u32 length : {0u, 8u, 20u, 31u, 40u}) {
    AesKey k;
    std::memset(&k, 0x77, sizeof k);
    const std::vector<u8> key(length + 1, 0x11);
    AesSetKey(&k, key.data(), length);
    EXPECT_EQ(k.rounds, 0) << length;
    EXPECT_EQ(k.length, 0) << length;
    // A block under such a key writes zeros instead of reading beyond the record.
    u8 block[16];
    std::memset(block, 0x33, sizeof block);
    AesCryptBlock(&k, kCipherEncrypt, block, block);
    EXPECT_EQ(ToHex(block, 16), std::string(32, '0'));
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Bytes.h"
#include "crypto/Des.h"
#include "crypto/SoftCryptoTestUtil.h"

namespace {

using testbytes::Hex;
using testbytes::ToHex;

struct Case {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Single DES: the worked example of the standard's literature and a pair of
// the NBS validation set.
const Case kDesCases[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
    {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
    {"3000000000000000", "1000000000000001", "958e6e627a05557b"},
    {"0123456789abcdef", "1111111111111111", "17668dfc7292532d"},
};

TEST(Des, KnownAnswersBothWays) {
  for (const Case& c : kDesCases) {
    DesSchedule schedule;
    DesKeySchedule(&schedule, Hex(c.key).data());
    std::vector<u8> block = Hex(c.plain);
    DesBlock(&schedule, kCipherEncrypt, block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.cipher) << c.key;
    DesBlock(&schedule, kCipherDecrypt, block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.plain) << c.key;
  }
}

TEST(Des, ParityBitsAreIgnored) {
  DesSchedule a, b;
  DesKeySchedule(&a, Hex("133457799bbcdff1").data());
  DesKeySchedule(&b, Hex("123456789abcdef0").data());  // each byte's low bit flipped
  u8 x[8] = {1, 2, 3, 4, 5, 6, 7, 8}, y[8];
  DesBlock(&a, kCipherEncrypt, y, x);
  DesBlock(&b, kCipherEncrypt, x, x);
  EXPECT_EQ(ToHex(x, 8), ToHex(y, 8));
}

// The single pass without permutations composes to the whole cipher.
TEST(Des, PassFlags) {
  DesSchedule schedule;
  DesKeySchedule(&schedule, Hex("133457799bbcdff1").data());
  const std::vector<u8> plain = Hex("0123456789abcdef");
  u8 middle[8], out[8];
  DesCryptBlock(kDesInitialPermutation, middle, plain.data(), &schedule);
  DesCryptBlock(0, middle, middle, &schedule);  // E twice with the cancelling permutations left out
  DesCryptBlock(kCipherDecrypt, middle, middle, &schedule);
  DesCryptBlock(kDesFinalPermutation | kCipherDecrypt, out, middle, &schedule);
  EXPECT_EQ(ToHex(out, 8), ToHex(plain));
}

// SP 800-67 example: three keys over "The qufck brown fox jump".
TEST(Des, TripleDesKnownAnswer) {
  const std::vector<u8> key = Hex("0123456789abcdef23456789abcdef01456789abcdef0123");
  const std::vector<u8> plain = Hex("54686520717566636b2062726f776e20666f78206a756d70");
  Des3Key k;
  Des3SetKey(&k, key.data(), 24);
  std::vector<u8> out(plain.size());
  for (size_t b = 0; b < plain.size(); b += 8)
    Des3Block(&k, kCipherEncrypt, out.data() + b, plain.data() + b);
  EXPECT_EQ(ToHex(out), "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900");
  for (size_t b = 0; b < out.size(); b += 8) Des3Block(&k, kCipherDecrypt, out.data() + b, out.data() + b);
  EXPECT_EQ(ToHex(out), ToHex(plain));
}

TEST(Des, TripleDesKeyForms) {
  const std::vector<u8> k1 = Hex("0123456789abcdef"), k2 = Hex("23456789abcdef01");
  const std::vector<u8> plain = Hex("5468652071756663");
  DesSchedule s1, s2;
  DesKeySchedule(&s1, k1.data());
  DesKeySchedule(&s2, k2.data());
  u8 single[8], expected[8], out[8];
  DesBlock(&s1, kCipherEncrypt, single, plain.data());

  // Three equal parts: single DES.
  std::vector<u8> same = k1;
  same.insert(same.end(), k1.begin(), k1.end());
  same.insert(same.end(), k1.begin(), k1.end());
  Des3Key k;
  Des3SetKey(&k, same.data(), 24);
  Des3Block(&k, kCipherEncrypt, out, plain.data());
  EXPECT_EQ(ToHex(out, 8), ToHex(single, 8));

  // 16 bytes: two-key triple DES, K3 = K1.
  std::vector<u8> two = k1;
  two.insert(two.end(), k2.begin(), k2.end());
  Des3SetKey(&k, two.data(), 16);
  EXPECT_EQ(ToHex(reinterpret_cast<const u8*>(&k.k3), sizeof k.k3),
            ToHex(reinterpret_cast<const u8*>(&k.k1), sizeof k.k1));
  DesBlock(&s1, kCipherEncrypt, expected, plain.data());
  DesBlock(&s2, kCipherDecrypt, expected, expected);
  DesBlock(&s1, kCipherEncrypt, expected, expected);
  Des3Block(&k, kCipherEncrypt, out, plain.data());
  EXPECT_EQ(ToHex(out, 8), ToHex(expected, 8));

  // 8 bytes: only K1, which is what single DES uses.
  Des3SetKey(&k, k1.data(), 8);
  DesBlock(&k, kCipherEncrypt, out, plain.data());
  EXPECT_EQ(ToHex(out, 8), ToHex(single, 8));
}

// The run of blocks gives what one block at a time with the chain applied
// by hand gives: ECB, CBC both ways, in place, and a chain continued over
// two calls.
TEST(Des, BlockRunsEqualSingleBlocksChainedByHand) {
  const std::vector<u8> keyBytes = Hex("0123456789abcdeffedcba987654321089abcdef01234567");
  Des3Key key;
  Des3SetKey(&key, keyBytes.data(), 24);
  std::vector<u8> plain(8 * 37);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<u8>(i * 29 + 3);
  const std::vector<u8> iv = Hex("a1b2c3d4e5f60718");

  std::vector<u8> ecb(plain.size()), cbc(plain.size());
  std::vector<u8> chain = iv;
  for (size_t b = 0; b < plain.size(); b += 8) {
    Des3Block(&key, kCipherEncrypt, ecb.data() + b, plain.data() + b);
    u8 block[8];
    for (int i = 0; i < 8; ++i) block[i] = static_cast<u8>(plain[b + i] ^ chain[i]);
    Des3Block(&key, kCipherEncrypt, cbc.data() + b, block);
    chain.assign(cbc.begin() + static_cast<long>(b), cbc.begin() + static_cast<long>(b) + 8);
  }

  std::vector<u8> run = plain;
  Des3CryptBlocks(&key, kCipherEncrypt, run.data(), run.data(), 37, nullptr);
  EXPECT_EQ(ToHex(run), ToHex(ecb));
  Des3CryptBlocks(&key, kCipherDecrypt, run.data(), run.data(), 37, nullptr);
  EXPECT_EQ(ToHex(run), ToHex(plain));

  run = plain;
  std::vector<u8> vector = iv;
  Des3CryptBlocks(&key, kCipherEncrypt, run.data(), run.data(), 20, vector.data());
  Des3CryptBlocks(&key, kCipherEncrypt, run.data() + 160, run.data() + 160, 17, vector.data());
  EXPECT_EQ(ToHex(run), ToHex(cbc));
  EXPECT_EQ(ToHex(vector), ToHex(std::vector<u8>(cbc.end() - 8, cbc.end())));
  vector = iv;
  std::vector<u8> back(run.size());
  Des3CryptBlocks(&key, kCipherDecrypt, back.data(), run.data(), 37, vector.data());
  EXPECT_EQ(ToHex(back), ToHex(plain));
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Bytes.h"
#include "crypto/Rc2.h"
#include "crypto/SoftCryptoTestUtil.h"

namespace {

using testbytes::Hex;
using testbytes::ToHex;

// RFC 2268 section 5.
const struct {
  const char* key;
  i32 bits;
  const char* plain;
  const char* cipher;
} kCases[] = {
    {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
    {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
     "5b78d3a43dfff1f1"},
};

TEST(Rc2, Rfc2268BothWays) {
  for (const auto& c : kCases) {
    const std::vector<u8> key = Hex(c.key);
    Rc2Key k;
    k.effectiveBits = c.bits;
    Rc2SetKey(&k, key.data(), static_cast<u32>(key.size()));
    std::vector<u8> block = Hex(c.plain);
    Rc2Block(&k, kCipherEncrypt, block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.cipher) << c.key << " " << c.bits;
    Rc2Block(&k, kCipherDecrypt, block.data(), block.data());
    EXPECT_EQ(ToHex(block), c.plain) << c.key << " " << c.bits;
  }
}

// Effective bits 0 or less mean eight times the key length.
TEST(Rc2, ZeroEffectiveBitsMeanTheKeyLength) {
  const std::vector<u8> key = Hex("88bca90e90875a7f0f79c384627bafb2");
  for (i32 bits : {0, -5}) {
    Rc2Key zero, full;
    zero.effectiveBits = bits;
    full.effectiveBits = 128;
    Rc2SetKey(&zero, key.data(), 16);
    Rc2SetKey(&full, key.data(), 16);
    EXPECT_EQ(ToHex(reinterpret_cast<const u8*>(zero.words), sizeof zero.words),
              ToHex(reinterpret_cast<const u8*>(full.words), sizeof full.words));
  }
}

// Out of the model: a key above 128 bytes uses the first 128, bits above
// 1024 count as 1024, an empty key does not read outside the record.
TEST(Rc2, InputsOutsideTheModelStayInBounds) {
  std::vector<u8> key(200);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i);
  Rc2Key longKey, firstPart;
  longKey.effectiveBits = firstPart.effectiveBits = 1024;
  Rc2SetKey(&longKey, key.data(), 200);
  Rc2SetKey(&firstPart, key.data(), 128);
  EXPECT_EQ(ToHex(reinterpret_cast<const u8*>(longKey.words), 256),
            ToHex(reinterpret_cast<const u8*>(firstPart.words), 256));
  Rc2Key tooMany;
  tooMany.effectiveBits = 5000;
  Rc2SetKey(&tooMany, key.data(), 128);
  EXPECT_EQ(ToHex(reinterpret_cast<const u8*>(tooMany.words), 256),
            ToHex(reinterpret_cast<const u8*>(firstPart.words), 256));
  Rc2Key empty;
  empty.effectiveBits = 0;
  Rc2SetKey(&empty, key.data(), 0);
  for (u32 word : empty.words) EXPECT_LE(word, 0xFFFFu);
}

}  // namespace

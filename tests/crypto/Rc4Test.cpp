#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Bytes.h"
#include "crypto/Rc4.h"
#include "crypto/SoftCryptoTestUtil.h"

namespace {

using testbytes::Hex;
using testbytes::ToHex;

std::string Keystream(const std::vector<u8>& key, u32 offset, u32 length) {
  Rc4State state;
  Rc4SetKey(&state, key.data(), static_cast<u32>(key.size()));
  std::vector<u8> zeros(offset + length, 0), out(offset + length);
  Rc4Crypt(&state, out.data(), zeros.data(), offset + length);
  return ToHex(out.data() + offset, length);
}

// RFC 6229 keystreams.
TEST(Rc4, Rfc6229) {
  const struct {
    const char* key;
    u32 offset;
    const char* stream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {"0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297"},
      {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Keystream(Hex(c.key), c.offset, 16), c.stream) << c.key << " " << c.offset;
}

TEST(Rc4, SplitCallsContinueTheStream) {
  const std::vector<u8> key = Hex("0102030405");
  const std::vector<u8> data = Hex("00112233445566778899");
  Rc4State whole, split;
  Rc4SetKey(&whole, key.data(), 5);
  Rc4SetKey(&split, key.data(), 5);
  u8 a[8], b[8];
  Rc4Crypt(&whole, a, data.data(), 8);
  Rc4Crypt(&split, b, data.data(), 3);
  Rc4Crypt(&split, b + 3, data.data() + 3, 5);
  EXPECT_EQ(ToHex(a, 8), ToHex(b, 8));
  // And back: the same stream deciphers in place.
  Rc4SetKey(&whole, key.data(), 5);
  Rc4Crypt(&whole, a, a, 8);
  EXPECT_EQ(ToHex(a, 8), ToHex(data.data(), 8));
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "crypto/Pkcs12Key.h"

namespace {

using testbytes::Hex;
using testbytes::ToHexUpper;

// Expected values come from OpenSSL's PKCS12KDF (password given as the
// big-endian UTF-16 bytes the derivation is defined to use).
struct DeriveCase {
  const char* name;
  const char* password;
  u8 id;
  const char* salt;
  u32 iterations;
  const char* expected;
};

const DeriveCase kDeriveCases[] = {
    {"ClassicSmeg", "smeg", 1, "0A58CF64530D823F", 1, "8AAAE6297B6CB04642AB5B077851284EB7128F1A2A7FBCA3"},
    {"ThousandIterations", "queeg", 1, "642B99AB44FB4B1F", 1000,
     "25357DC600C5802E650F8F5DD4EB51883A29E6FAD238F2BD"},
    // Seven output blocks: each later block depends on the I adjustment.
    {"SoftTokenMacKey", "1234", 3, "0102030405060708", 2000,
     "B5A4B99CD1F3AF3646399E4783860DFCC94CD90D17D23E71F9CEA7ECCB29EEE2EADC9AEF9F085B278987CA6FB16C8D5FD1CB"
     "81F976249BC262361636B3A93B93B18368343E72772AE23F12BF855A0CC3014BCD614DF6B93AE2E3E8669C87B3A526C6E939"
     "83987F867ACE7BC46B8804A362AD9E1F7A62E76B014544BCB5F6F4F1"},
    {"SoftTokenCipherKey", "1234", 1, "0102030405060708", 2000,
     "7060C35015F457A7214B7E2BCC9906881313657DE4A4F26873C7B666C23325B239055B875C6629B7AC2FB08795D385E37A1A"
     "7C340914DDEDAEDE94B75749B1ACB0FE3172A93A87CE28B28E8AE50284D3433D916FE27A1975F4A5BC829E1E2D6FAB56F1C2"
     "6974D49AD1ECA1890BEE4178F990B1B110F96B42AB31FE2DAE4C57A5"},
    {"NonAsciiPassword", "caf\xC3\xA9", 3, "A1A2A3A4A5A6A7A8", 1,
     "6D1F67C528F57C3129A8E4855AFDED55B8225CB21FB87D732432BFFFB459C5382D0476A55A030A52"},
    // 31 characters still carry the terminator.
    {"ThirtyOneCharacters", "abcdefghijklmnopqrstuvwxyz01234", 1, "A1A2A3A4A5A6A7A8", 3,
     "4005B2787002716543B70C105DEADE4FC37674EE"},
    // 32 characters and more: the first 32, no terminator.
    {"ThirtyTwoCharacters", "abcdefghijklmnopqrstuvwxyz012345", 1, "A1A2A3A4A5A6A7A8", 3,
     "004785466FAB51E6A8322FBD14CBA86319E20ACB861EE586764FC95761EA0B80EB7A191E25C0105F"},
    {"LongerIsCutToThirtyTwo", "abcdefghijklmnopqrstuvwxyz0123456789", 1, "A1A2A3A4A5A6A7A8", 3,
     "004785466FAB51E6A8322FBD14CBA86319E20ACB861EE586764FC95761EA0B80EB7A191E25C0105F"},
    {"EmptyPasswordIsNothing", "", 1, "A1A2A3A4A5A6A7A8", 1, "39304B160A1B5D1B7CDB67C6D7A70D34BF92B446"},
    {"NullPasswordIsEmpty", nullptr, 1, "A1A2A3A4A5A6A7A8", 1, "39304B160A1B5D1B7CDB67C6D7A70D34BF92B446"},
    {"NoSalt", "a", 1, "", 1, "F1750286E0297AB79523DAE6678F50873AECE2B8"},
    // Zero iterations hash once, as one does.
    {"ZeroIterationsIsOne", "smeg", 1, "0A58CF64530D823F", 0,
     "8AAAE6297B6CB04642AB5B077851284EB7128F1A2A7FBCA3"},
};

TEST(Pkcs12KeyDerive, KnownVectors) {
  for (const DeriveCase& c : kDeriveCases) {
    std::vector<u8> salt = Hex(c.salt);
    std::vector<u8> out(std::strlen(c.expected) / 2, 0xEE);
    EXPECT_EQ(
        Pkcs12DeriveKey(c.password, c.id, salt.empty() ? nullptr : salt.data(), static_cast<u32>(salt.size()),
                        c.iterations, out.data(), static_cast<u32>(out.size())),
        0)
        << c.name;
    EXPECT_EQ(ToHexUpper(out), c.expected) << c.name;
  }
}

TEST(Pkcs12KeyDerive, ShorterOutputIsAPrefixAndNothingBeyondIsWritten) {
  std::vector<u8> salt = Hex("0A58CF64530D823F");
  u8 out[12];
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(Pkcs12DeriveKey("smeg", 1, salt.data(), 8, 1, out, 7), 0);
  EXPECT_EQ(ToHexUpper(std::vector<u8>(out, out + 7)), "8AAAE6297B6CB0");
  for (u32 i = 7; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE);
}

TEST(Pkcs12KeyDerive, BadArgumentsFailCleanly) {
  EXPECT_EQ(Pkcs12DeriveKey("smeg", 1, nullptr, 0, 1, nullptr, 8), -1);
  EXPECT_EQ(Pkcs12DeriveKey("smeg", 1, nullptr, 0, 1, nullptr, 0), 0);
}

TEST(Pkcs12KeyHmac, Rfc2202Vectors) {
  u8 out[kPkcs12HmacLength];
  const char* data = "what do ya want for nothing?";
  Pkcs12Hmac(reinterpret_cast<const u8*>(data), static_cast<u32>(std::strlen(data)),
             reinterpret_cast<const u8*>("Jefe"), 4, out);
  EXPECT_EQ(ToHexUpper(std::vector<u8>(out, out + sizeof out)), "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79");
  // A key longer than the block is hashed first.
  std::vector<u8> key(80, 0xAA);
  const char* big = "Test Using Larger Than Block-Size Key - Hash Key First";
  Pkcs12Hmac(reinterpret_cast<const u8*>(big), static_cast<u32>(std::strlen(big)), key.data(), 80, out);
  EXPECT_EQ(ToHexUpper(std::vector<u8>(out, out + sizeof out)), "AA4AE5E15272D00E95705637CE8A3B55ED402112");
}

TEST(Pkcs12KeyRepeat, LastCopyIsCut) {
  u8 out[7];
  const u8 source[3] = {1, 2, 3};
  Pkcs12Repeat(out, sizeof out, source, 3);
  EXPECT_EQ(ToHexUpper(std::vector<u8>(out, out + 7)), "01020301020301");
  Pkcs12Repeat(out, sizeof out, nullptr, 0);
  EXPECT_EQ(ToHexUpper(std::vector<u8>(out, out + 7)), "00000000000000");
}

}  // namespace

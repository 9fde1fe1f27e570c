// The TLS key schedule against OpenSSL's TLS 1.2 PRF (values made with
// `openssl kdf ... TLS1-PRF`): PRF outputs, the master secret with and
// without the session hash, the key block and its split, HMAC limits and
// what goes into Finished.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/Pkcs11Definitions.h"
#include "rpc/TlsContext.h"
#include "rpc/TlsKeySchedule.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Range(u8 first, u32 count) {
  Bytes out(count);
  for (u32 i = 0; i < count; ++i) out[i] = static_cast<u8>(first + i);
  return out;
}

struct KeyContext {
  TlsContext context{};
  TlsKeyState keys{};
  KeyContext(u16 suite, bool ems) {
    context.keys = &keys;
    context.selectedSuite = suite;
    context.extendedMasterSecret = ems;
    const Bytes client = Range(0, 32), server = Range(32, 32);
    std::memcpy(context.clientRandom, client.data(), 32);
    std::memcpy(context.serverRandom, server.data(), 32);
    keys.premaster.bytes[0] = 3;
    keys.premaster.bytes[1] = 3;
    std::memset(keys.premaster.bytes + 2, 0xAB, 46);
    keys.premaster.length = 48;
  }
  Bytes Of(const TlsBytes& b) const { return Bytes(b.bytes, b.bytes + b.length); }
};

const char kMaster[] =
    "DC486F9FC407E5E50152551BAC2467F87A5A9498B1162C91F48ED43E63EAEE32558BD2E89AEEE41D04DA2D6D4A98A65C";
const char kKeyBlock002F[] =
    "28BB1D8EFA5DD2C79522D4709EC0402CE727CFB37DB4CD585692B459E7D8BFB5248C85582796077B0CC75A397F12BB16F8BDF3F942"
    "206D0FA3D33079F175AFAA7D59079E6A43DA4897DD3E299B33E1B3AFBE71E1AB0A422E6A34CA866FC2F46150D544369766FC6E";
const char kExtendedMaster[] =
    "3BEA5FD38E8CEE3C87114E2C8E14B90F9DFAB3DE4BD6D37A77AF7E0B0635B4EE86D93E808CBB0E3CB866D4806BE47C47";

TEST(TlsKeySchedule, PrfMatchesTheReferenceAtEveryLength) {
  const Bytes secret = Hex("9bbe436ba940f017b17652849a71db35");
  const Bytes seed = Hex("a0ba9f936cda311827a6f796ffd5198c");
  const Bytes expected = Hex(
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f707"
      "7def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
  const TlsSeedPart parts[2] = {{seed.data(), 7}, {seed.data() + 7, 9}};  // parts join into one seed
  for (u32 length : {1u, 12u, 32u, 33u, 64u, 100u}) {
    Bytes out(length + 1, 0xEE);
    ASSERT_TRUE(TlsPrf("test label", secret.data(), 16, parts, 2, out.data(), length));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), Bytes(expected.begin(), expected.begin() + length)) << length;
    EXPECT_EQ(out[length], 0xEE) << "nothing past the requested length";
  }
}

TEST(TlsKeySchedule, MasterSecretAndKeyBlockSplitFor002F) {
  KeyContext k(0x002F, false);
  ASSERT_TRUE(TlsDeriveKeys(&k.context));
  EXPECT_EQ(k.Of(k.keys.master), Hex(kMaster));
  const Bytes block = Hex(kKeyBlock002F);
  ASSERT_EQ(block.size(), 104u);
  auto slice = [&](u32 from, u32 to) { return Bytes(block.begin() + from, block.begin() + to + 1); };
  EXPECT_EQ(k.Of(k.keys.clientMacKey), slice(0, 19));
  EXPECT_EQ(k.Of(k.keys.serverMacKey), slice(20, 39));
  EXPECT_EQ(k.Of(k.keys.clientKey), slice(40, 55));
  EXPECT_EQ(k.Of(k.keys.serverKey), slice(56, 71));
  EXPECT_EQ(k.Of(k.keys.clientIv), slice(72, 87));
  EXPECT_EQ(k.Of(k.keys.serverIv), slice(88, 103));
}

TEST(TlsKeySchedule, KeyBlockLengthsAndNames) {
  const struct {
    u16 suite;
    u32 block;
    const char* name;
  } cases[] = {{0x002F, 104, "rsa-aes128cbc-sha1"},       {0xC013, 104, "ecdhe-rsa-aes128cbc-sha1"},
               {0x003C, 128, "rsa-aes128cbc-sha256"},     {0x0035, 136, "rsa-aes256cbc-sha1"},
               {0xC014, 136, "ecdhe-rsa-aes256cbc-sha1"}, {0x003D, 160, "rsa-aes256cbc-sha256"}};
  char buffer[8];
  for (const auto& c : cases) {
    const TlsSuite* suite = TlsFindSuite(c.suite);
    ASSERT_NE(suite, nullptr) << c.name;
    EXPECT_EQ(TlsKeyBlockLength(suite), c.block) << c.name;
    EXPECT_STREQ(TlsSuiteName(c.suite, buffer), c.name);
  }
  EXPECT_EQ(TlsFindSuite(0), nullptr);
  EXPECT_EQ(TlsFindSuite(0xC02B), nullptr) << "named but not a row of the table";
  EXPECT_STREQ(TlsSuiteName(0xC02B, buffer), "ecdhe-ecdsa-aes128gcm-sha256");
  EXPECT_STREQ(TlsSuiteName(0x1301, buffer), "0x1301");
}

TEST(TlsKeySchedule, DerivationRefusesWhatItCannotUse) {
  KeyContext noPremaster(0x002F, false);
  noPremaster.keys.premaster.length = 0;
  EXPECT_FALSE(TlsDeriveKeys(&noPremaster.context));
  KeyContext unknownSuite(0xC02B, false);
  EXPECT_FALSE(TlsDeriveKeys(&unknownSuite.context));
  u8 out[12];
  EXPECT_FALSE(TlsComputeFinished(&noPremaster.context, true, out, 12)) << "no master secret yet";
}

TEST(TlsKeySchedule, HmacByDigestAndItsLengthLimit) {
  const Bytes key = Range(1, 20), data = Range(100, 50);
  u8 out[64];
  const struct {
    u32 digest;
    u32 length;
    bool ok;
  } cases[] = {{CKM_SHA_1, 20, true},    {CKM_SHA_1, 21, false},  {CKM_SHA224, 28, true}, {CKM_SHA256, 32, true},
               {CKM_SHA256, 33, false},  {CKM_SHA384, 48, true},  {CKM_SHA512, 64, true}, {CKM_MD5, 16, false},
               {CKM_SHA256_HMAC, 1, false}};
  for (const auto& c : cases)
    EXPECT_EQ(TlsHmac(c.digest, key.data(), 20, data.data(), 50, out, c.length), c.ok) << c.digest << "/" << c.length;
  // The output is the leading bytes of the full HMAC.
  u8 full[32], cut[10];
  ASSERT_TRUE(TlsHmac(CKM_SHA256, key.data(), 20, data.data(), 50, full, 32));
  ASSERT_TRUE(TlsHmac(CKM_SHA256, key.data(), 20, data.data(), 50, cut, 10));
  EXPECT_EQ(0, std::memcmp(full, cut, 10));
}

TEST(TlsKeySchedule, ExtendedMasterSecretFollowsTheSessionHashUpToClientKeyExchange) {
  KeyContext k(0x002F, true);
  const std::string input = "session hash input";
  TlsHashSession(&k.context, reinterpret_cast<const u8*>(input.data()), static_cast<u32>(input.size()));
  ASSERT_TRUE(TlsDeriveKeys(&k.context));
  EXPECT_EQ(k.Of(k.keys.master), Hex(kExtendedMaster));

  // Two messages, then a ClientKeyExchange, then one more.
  const Bytes a = {1, 0, 0, 1, 0xAA}, b = {2, 0, 0, 1, 0xBB}, cke = {16, 0, 0, 1, 0xCC}, late = {20, 0, 0, 1, 0xDD};
  auto master = [&](std::vector<const Bytes*> order) {
    KeyContext m(0x002F, true);
    for (const Bytes* message : order) TlsHashSession(&m.context, message->data(), static_cast<u32>(message->size()));
    EXPECT_TRUE(TlsDeriveKeys(&m.context));
    return m.Of(m.keys.master);
  };
  const Bytes base = master({&a, &b, &cke});
  EXPECT_NE(master({&b, &a, &cke}), base) << "order before the ClientKeyExchange counts";
  EXPECT_EQ(master({&a, &b, &cke, &late}), base) << "frozen after the ClientKeyExchange";
  KeyContext plain(0x002F, false);
  ASSERT_TRUE(TlsDeriveKeys(&plain.context));
  EXPECT_NE(plain.Of(plain.keys.master), base);
}

TEST(TlsKeySchedule, FinishedCoversEveryMessageBeforeIt) {
  const Bytes hello = {1, 0, 0, 2, 3, 3}, server = {2, 0, 0, 1, 9}, done = {14, 0, 0, 0};
  KeyContext k(0x002F, false);
  ASSERT_TRUE(TlsDeriveKeys(&k.context));
  for (const Bytes* m : {&hello, &server, &done}) TlsHashHandshake(&k.context, m->data(), static_cast<u32>(m->size()));
  u8 finished[12], again[12], client[12];
  ASSERT_TRUE(TlsComputeFinished(&k.context, true, finished, 12));
  ASSERT_TRUE(TlsComputeFinished(&k.context, true, again, 12));
  EXPECT_EQ(0, std::memcmp(finished, again, 12)) << "taking the value keeps the running hash";
  ASSERT_TRUE(TlsComputeFinished(&k.context, false, client, 12));
  EXPECT_NE(0, std::memcmp(finished, client, 12)) << "the labels differ";

  // The same from the master secret and the hash of the three messages.
  Bytes all;
  for (const Bytes* m : {&hello, &server, &done}) all.insert(all.end(), m->begin(), m->end());
  u8 hash[32];
  u32 hashLength = 32;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, all.data(), static_cast<u32>(all.size()), hash, &hashLength));
  const TlsSeedPart part{hash, 32};
  u8 expected[12];
  ASSERT_TRUE(TlsPrf("server finished", k.keys.master.bytes, 48, &part, 1, expected, 12));
  EXPECT_EQ(0, std::memcmp(finished, expected, 12));
  // A hello request is never hashed.
  const Bytes request = {0, 0, 0, 0};
  TlsHashHandshake(&k.context, request.data(), 4);
  ASSERT_TRUE(TlsComputeFinished(&k.context, true, again, 12));
  EXPECT_EQ(0, std::memcmp(finished, again, 12));
}

}  // namespace

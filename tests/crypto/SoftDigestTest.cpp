#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/Bytes.h"
#include "crypto/SoftCryptoTestUtil.h"
#include "crypto/SoftDigest.h"

namespace {

using testbytes::Hex;
using testbytes::Text;
using testbytes::ToHex;

std::string DigestOf(u32 mechanism, const std::vector<u8>& message) {
  CSoftDigest context;
  EXPECT_EQ(CSoftDigest::Init(&context, mechanism, nullptr, 0), CKR_OK);
  EXPECT_EQ(context.Update(message.data(), static_cast<u32>(message.size())), CKR_OK);
  u8 out[kDigestMaxLength];
  u32 length = sizeof out;
  EXPECT_EQ(context.Final(out, &length), CKR_OK);
  EXPECT_EQ(length, DigestLength(mechanism));
  return ToHex(out, length);
}

// Fed in pieces of the given size, the last one shorter.
std::string DigestInPieces(u32 mechanism, const std::vector<u8>& message, size_t piece) {
  CSoftDigest context;
  EXPECT_EQ(CSoftDigest::Init(&context, mechanism, nullptr, 0), CKR_OK);
  for (size_t pos = 0; pos < message.size(); pos += piece) {
    const size_t n = std::min(piece, message.size() - pos);
    EXPECT_EQ(context.Update(message.data() + pos, static_cast<u32>(n)), CKR_OK);
  }
  u8 out[kDigestMaxLength];
  u32 length = sizeof out;
  EXPECT_EQ(context.Final(out, &length), CKR_OK);
  return ToHex(out, length);
}

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopq"
    "rstu";

struct DigestCase {
  u32 mechanism;
  std::string message;
  const char* digest;
};

// FIPS 180-4 example messages and the RFC 1321 test suite.
const DigestCase kDigestCases[] = {
    {CKM_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {CKM_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {CKM_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {CKM_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {CKM_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {CKM_MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {CKM_SHA_1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {CKM_SHA_1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CKM_SHA_1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {CKM_SHA_1, k896, "a49b2446a02c645bf419f995b67091253a04a259"},
    {CKM_SHA224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {CKM_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {CKM_SHA224, k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {CKM_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {CKM_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {CKM_SHA256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {CKM_SHA384, "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {CKM_SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {CKM_SHA384, k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {CKM_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931b"
     "d47417a81a5"
     "38327af927da3e"},
    {CKM_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce80e2a"
     "9ac94fa54ca49f"},
    {CKM_SHA512, k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329e"
     "eb6dd265"
     "45e96e55b874be909"},
};

const DigestCase kMillionA[] = {
    {CKM_MD5, "", "7707d6ae4e027c70eea2a935c2296f21"},
    {CKM_SHA_1, "", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {CKM_SHA224, "", "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {CKM_SHA256, "", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {CKM_SHA384, "",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {CKM_SHA512, "",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5"
     "c2c49aa2e"
     "4eadb217ad8cc09b"},
};

class SoftDigestKnownAnswers : public softcrypto::Implementations {};

TEST_P(SoftDigestKnownAnswers, StandardMessages) {
  for (const DigestCase& c : kDigestCases)
    EXPECT_EQ(DigestOf(c.mechanism, Text(c.message)), c.digest)
        << std::hex << c.mechanism << " " << c.message;
}

TEST_P(SoftDigestKnownAnswers, MillionTimesA) {
  const std::vector<u8> message(1000000, 'a');
  for (const DigestCase& c : kMillionA) {
    EXPECT_EQ(DigestOf(c.mechanism, message), c.digest) << std::hex << c.mechanism;
    EXPECT_EQ(DigestInPieces(c.mechanism, message, 4093), c.digest) << std::hex << c.mechanism;
  }
}

// Padding edges: one byte either side of where the length field no longer
// fits the last block, and whole blocks.
TEST_P(SoftDigestKnownAnswers, PiecesAndPaddingEdgesMatchOneUpdate) {
  const u32 mechanisms[] = {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512};
  std::vector<u8> message(1000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 37 + 11);
  for (u32 mechanism : mechanisms) {
    const std::string whole = DigestOf(mechanism, message);
    for (size_t piece : {1, 63, 64, 65, 127, 128, 129, 999})
      EXPECT_EQ(DigestInPieces(mechanism, message, piece), whole) << std::hex << mechanism << " " << piece;
  }
  // Lengths around the block edges, in pieces, against one update.
  for (u32 mechanism : mechanisms)
    for (size_t length : {55, 56, 63, 64, 111, 112, 119, 120, 127, 128}) {
      const std::vector<u8> part(message.begin(), message.begin() + length);
      EXPECT_EQ(DigestInPieces(mechanism, part, 7), DigestOf(mechanism, part)) << mechanism << " " << length;
    }
}

// SHA-384 and SHA-512 of one to nine blocks, in one update and in pieces
// that cut the blocks unevenly: the vector code takes the blocks two at a
// time, so even and odd counts, a lone last block and the padding blocks each
// get their turn. The message is byte i = i * 37 + 11; digests from OpenSSL.
struct ManyBlocksCase {
  size_t length;
  const char* sha384;
  const char* sha512;
};

const ManyBlocksCase kManyBlocks[] = {
    {112, "76078618f7c580d9ca1f9990c2adb38a899f7feda86153dda507b72f1bbafb046ab835aa8d325a89a67e3deb81ad1ad5",
     "dfb715ca3478a894302ace39c42d1d6646e1044f2247a6274d8b42d155d2fdbe7017195e85cfba96bedc51f84c44638978a5400"
     "39ff09c64cef6c0c5ccc8f7b6"},
    {127, "17ed2932ea5246073ae8240a06ec458b15bfd72d792520d0c319b84f97532d408fb7d2c39cd3710165914994f44a70f8",
     "f93a0e7465b294188e8aa2b1cc2e98bc8d5115d46f51c7a9ec599b9d9f96a80fef6a4f226b648c89bd9eac23b3d64264898b568"
     "d915c66666c44cd0319e2ef56"},
    {128, "13274b7eaabb6a3203608240e792e825ddb816853a66fde047b368cc7638d61b9f215323c4160677301ae4d178cd8579",
     "0b4815d35f9d07b1a30de2790e1be2a720234295cd7b4d9e9af51719ff90019f1fe6d4e402a7dcc4177085023dc460ab743dad9"
     "b2c1dda42662bda5d3b2e155b"},
    {239, "deab1b6724fe65a6558d3a64056cb7f34259d0fc8eb2e1b6f9612415f675e4dae1812c69962089f93d98df892dae72c8",
     "e7d76d3071c75958d9ad998aaef85cc6aed7239af8624555fab079b97f83b71895080a8fc394fc4f084dcb3851351d9f68db41d"
     "c899898fae64c55471adf13e3"},
    {256, "a6ddab74745c724b373a19d6f4d1e1d1cbac23f59da57a019fb77408dfd2ab4103d9dd675b909137d7817321ed7a1bd9",
     "00086aa6fcb4bb59f284fe8079038293aa2c430c4c635663cc04239e5c13d38d97eaf425edf0aab91cfaec9915a6e297efe64db"
     "da38d3886862ab5232b1e7160"},
    {383, "5529e1c3c12176485a4178bf28efd165514e606295b64696062cd47c0eb27a31bbd436283adf03293fab7be5ef436dce",
     "546b67ab0e68c14c13fee60af66ae3645dde558387a457089c3042ded2b80405ec621c3828c2314850e987c92255d4f57cdaef2"
     "42e2deda5d2dced1c47896323"},
    {640, "5c5b92601b35e4b9d51eba872e0bc3865153b59485ebb7c801a428191131b55cfc70a8806fdb3ba403725ff70df85f14",
     "44cc9906c547c637dc238d377d4f0a45fd20733bb8a45b3ba4177ac880c492ffc2eea44e5cf1a18a1a8bb43f34d84a01e4f3c97"
     "e9eb602221e1684f69b1bd8e8"},
    {1000, "3aa25dd557693c4a4e154df751c7f944773881c39cd6bf329a25d0719bae1ce27c57c17fcb1581b4b454fffee556c8d5",
     "bef824658455c75d8ed438db9b1c2c26c705f5f0423c3b42834e0a5aded3123efc6be2da589e55e43f3d1d03e6a83134bb97813"
     "33bc63f72a0e2559d1263209d"},
    {1152, "14c9a1ac693afc237e9936a9749a712070e7fb783b9ea55a38c89fa89bd2f48bda1c63de6e07da6c0fe29dedee7984a4",
     "097fe6bb80d47c2fbd2015ed8fdaab35a7b7d222ccb9ff3003f6d3f55b65b2eb7887150803bf4a487ecd8ec04f2d586124faf11"
     "d7ea4a0cc01ab11a6c7b63328"},
};

TEST_P(SoftDigestKnownAnswers, Sha384AndSha512OverManyBlocks) {
  std::vector<u8> message(1152);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 37 + 11);
  for (const ManyBlocksCase& c : kManyBlocks) {
    const std::vector<u8> part(message.begin(), message.begin() + c.length);
    for (const auto& [mechanism, digest] :
         {std::pair{CKM_SHA384, c.sha384}, std::pair{CKM_SHA512, c.sha512}}) {
      EXPECT_EQ(DigestOf(mechanism, part), digest) << std::hex << mechanism << std::dec << " " << c.length;
      for (size_t piece : {1, 100, 129, 300})
        EXPECT_EQ(DigestInPieces(mechanism, part, piece), digest)
            << std::hex << mechanism << std::dec << " " << c.length << " in " << piece;
    }
  }
}

// The accelerated compression must agree with the portable one everywhere,
// not only on the standard messages.
TEST(SoftDigest, ExtensionsAgreeWithPortableCode) {
  std::vector<u8> message(3000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>((i * i) >> 3);
  for (u32 mechanism : {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512})
    for (size_t length : {0, 1, 55, 64, 65, 111, 112, 128, 129, 200, 1000, 3000}) {
      const std::vector<u8> part(message.begin(), message.begin() + length);
      CpuSetExtensionsEnabled(false);
      const std::string portable = DigestOf(mechanism, part);
      CpuSetExtensionsEnabled(true);
      EXPECT_EQ(DigestOf(mechanism, part), portable) << mechanism << " " << length;
    }
}

VEMOX_BOTH_IMPLEMENTATIONS(SoftDigestKnownAnswers);

// The iterated hash on the compression function gives what hashing the
// digest again each round gives, with the extensions and without.
TEST(SoftDigest, IteratedSha1IsTheDigestOfTheDigest) {
  for (bool extensions : {true, false}) {
    CpuSetExtensionsEnabled(extensions);
    for (u32 rounds : {0u, 1u, 2u, 3u, 17u, 2000u}) {
      u8 expected[kSha1Length];
      for (u32 i = 0; i < kSha1Length; ++i) expected[i] = static_cast<u8>(0xA0 + i);
      u8 iterated[kSha1Length];
      std::memcpy(iterated, expected, sizeof iterated);
      for (u32 r = 0; r < rounds; ++r) {
        Sha1State state;
        Sha1Init(&state);
        Sha1Update(&state, expected, sizeof expected);
        Sha1Final(&state, expected);
      }
      Sha1Iterate(iterated, rounds);
      EXPECT_EQ(std::memcmp(iterated, expected, sizeof expected), 0) << rounds << " " << extensions;
    }
  }
  CpuSetExtensionsEnabled(true);
}

TEST(SoftDigest, RecordLayout) {
  EXPECT_EQ(sizeof(CSoftDigest), 512u);
  EXPECT_EQ(offsetof(CSoftDigest, md5), 0u);
  EXPECT_EQ(offsetof(CSoftDigest, sha1), 84u);
  EXPECT_EQ(offsetof(CSoftDigest, sha256), 172u);
  EXPECT_EQ(offsetof(CSoftDigest, sha512), 272u);
  EXPECT_EQ(offsetof(CSoftDigest, cmac), 472u);
  EXPECT_EQ(offsetof(CSoftDigest, mechanism), 488u);
  EXPECT_EQ(offsetof(CSoftDigest, outputLength), 492u);
  EXPECT_EQ(offsetof(CSoftDigest, key), 496u);
  EXPECT_EQ(offsetof(CSoftDigest, keyLength), 504u);
  EXPECT_EQ(offsetof(Sha1State, count), 20u);
  EXPECT_EQ(offsetof(Sha1State, block), 24u);
}

// Init zero-fills, and only the selected algorithm's state is used.
TEST(SoftDigest, InitTouchesOnlyTheSelectedState) {
  CSoftDigest context;
  std::memset(&context, 0xA5, sizeof context);
  ASSERT_EQ(CSoftDigest::Init(&context, CKM_SHA256, nullptr, 0), CKR_OK);
  ASSERT_EQ(context.Update("abc", 3), CKR_OK);
  EXPECT_EQ(context.sha256.chain[0], 0x6A09E667u);
  EXPECT_EQ(context.sha256.count, 3u);
  for (size_t i = 0; i < sizeof context.sha1; ++i)
    EXPECT_EQ(reinterpret_cast<const u8*>(&context.sha1)[i], 0);
  for (size_t i = 0; i < sizeof context.sha512; ++i)
    EXPECT_EQ(reinterpret_cast<const u8*>(&context.sha512)[i], 0);
  EXPECT_EQ(context.mechanism, CKM_SHA256);
  EXPECT_EQ(context.outputLength, 32u);
  EXPECT_EQ(context.key, nullptr);
}

TEST(SoftDigest, RestoredRecordContinues) {
  // The digest engine exports the record as bytes and later restores it.
  const std::vector<u8> message = Text(k896);
  for (u32 mechanism : {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
    CSoftDigest context;
    ASSERT_EQ(CSoftDigest::Init(&context, mechanism, nullptr, 0), CKR_OK);
    ASSERT_EQ(context.Update(message.data(), 50), CKR_OK);
    u8 saved[sizeof(CSoftDigest)];
    std::memcpy(saved, &context, sizeof saved);
    CSoftDigest restored;
    std::memcpy(&restored, saved, sizeof saved);
    ASSERT_EQ(restored.Update(message.data() + 50, static_cast<u32>(message.size() - 50)), CKR_OK);
    u8 out[kDigestMaxLength];
    u32 length = sizeof out;
    ASSERT_EQ(restored.Final(out, &length), CKR_OK);
    EXPECT_EQ(ToHex(out, length), DigestOf(mechanism, message)) << mechanism;
  }
}

TEST(SoftDigest, UnknownMechanisms) {
  CSoftDigest context;
  EXPECT_EQ(CSoftDigest::Init(&context, 0x222, nullptr, 0), CKR_MECHANISM_INVALID);
  EXPECT_EQ(context.Update("abc", 3), CKR_MECHANISM_INVALID);
  u8 out[64];
  u32 length = sizeof out;
  EXPECT_EQ(context.Final(out, &length), CKR_MECHANISM_INVALID);
  EXPECT_EQ(length, 0u);  // set before the mechanism is looked at
  EXPECT_EQ(DigestLength(0x222), 0u);
  length = sizeof out;
  EXPECT_FALSE(DigestCompute(0x222, "abc", 3, out, &length));
}

TEST(SoftDigest, Md5HmacIsAcceptedButNotComputed) {
  CSoftDigest context;
  const u8 key[4] = {1, 2, 3, 4};
  EXPECT_EQ(CSoftDigest::Init(&context, CKM_MD5_HMAC, key, sizeof key), CKR_OK);
  EXPECT_EQ(context.Update("abc", 3), CKR_FUNCTION_NOT_SUPPORTED);
  u8 out[16];
  u32 length = sizeof out;
  EXPECT_EQ(context.Final(out, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(context.key, nullptr);
  EXPECT_EQ(DigestLength(CKM_MD5_HMAC), 16u);
}

TEST(SoftDigest, ShortFinalKeepsTheLength) {
  CSoftDigest context;
  ASSERT_EQ(CSoftDigest::Init(&context, CKM_SHA256, nullptr, 0), CKR_OK);
  ASSERT_EQ(context.Update("abc", 3), CKR_OK);
  u8 out[32] = {};
  u32 length = 31;
  EXPECT_EQ(context.Final(out, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 31u);
  EXPECT_EQ(ToHex(out, sizeof out), std::string(64, '0'));  // nothing written
}

// A 32-bit byte count that would wrap is refused instead of giving a wrong
// digest; the state stays usable.
TEST(SoftDigest, CountThatWouldWrapIsRefused) {
  CSoftDigest context;
  ASSERT_EQ(CSoftDigest::Init(&context, CKM_SHA256, nullptr, 0), CKR_OK);
  context.sha256.count = 0xFFFFFFF0u;
  const u8 data[32] = {};
  EXPECT_EQ(context.Update(data, 32), 0x21u);
  EXPECT_EQ(context.sha256.count, 0xFFFFFFF0u);
  EXPECT_EQ(context.Update(data, 15), CKR_OK);
  ASSERT_EQ(CSoftDigest::Init(&context, CKM_SHA512, nullptr, 0), CKR_OK);
  context.sha512.count = 0xFFFFFFF0u;
  EXPECT_EQ(context.Update(data, 32), CKR_OK);  // 64-bit count
}

TEST(SoftDigest, FinalCopyLeavesTheContextRunning) {
  const std::vector<u8> message = Text(k896);
  CSoftDigest context;
  ASSERT_EQ(CSoftDigest::Init(&context, CKM_SHA384, nullptr, 0), CKR_OK);
  ASSERT_EQ(context.Update(message.data(), 10), CKR_OK);
  u8 out[48];
  u32 length = sizeof out;
  ASSERT_EQ(CSoftDigest::FinalCopy(&context, out, &length), CKR_OK);
  EXPECT_EQ(ToHex(out, length), DigestOf(CKM_SHA384, std::vector<u8>(message.begin(), message.begin() + 10)));
  ASSERT_EQ(context.Update(message.data() + 10, static_cast<u32>(message.size() - 10)), CKR_OK);
  length = sizeof out;
  ASSERT_EQ(context.Final(out, &length), CKR_OK);
  EXPECT_EQ(ToHex(out, length), DigestOf(CKM_SHA384, message));
}

TEST(SoftDigest, OneShotFunctions) {
  u8 out[64];
  u32 length = 4;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, "abc", 3, out, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(ToHex(out, 4), "ba7816bf");
  length = sizeof out;
  ASSERT_TRUE(DigestCompute(CKM_SHA224, "abc", 3, out, &length));
  EXPECT_EQ(length, 28u);
  ASSERT_TRUE(DigestCompute8(CKM_SHA_1, "abc", 3, out));
  EXPECT_EQ(ToHex(out, 8), "a9993e364706816a");
  ASSERT_TRUE(DigestHash32("abc", 3, out));
  EXPECT_EQ(ToHex(out, 4), "a9993e36");
  // HMAC runs with an empty key here; CMAC has none and fails.
  length = sizeof out;
  ASSERT_TRUE(DigestCompute(CKM_SHA256_HMAC, "abc", 3, out, &length));
  u8 expected[32];
  HmacSha256("abc", 3, nullptr, 0, expected);
  EXPECT_EQ(ToHex(out, length), ToHex(expected, 32));
  length = sizeof out;
  EXPECT_FALSE(DigestCompute(CKM_AES_CMAC, "abc", 3, out, &length));
  EXPECT_FALSE(DigestCompute(CKM_MD5_HMAC, "abc", 3, out, &length));
}

TEST(SoftDigest, LengthTables) {
  struct {
    u32 length;
    u32 mechanism;
  } const cases[] = {{16, CKM_MD5},    {34, CKM_MD5},    {20, CKM_SHA_1},  {35, CKM_SHA_1},  {28, CKM_SHA224},
                     {47, CKM_SHA224}, {32, CKM_SHA256}, {51, CKM_SHA256}, {48, CKM_SHA384}, {67, CKM_SHA384},
                     {64, CKM_SHA512}, {83, CKM_SHA512}, {36, 0},          {0, 0},           {21, 0}};
  for (const auto& c : cases) EXPECT_EQ(DigestMechanismFromLength(c.length), c.mechanism) << c.length;
  EXPECT_EQ(DigestLength(CKM_AES_CMAC), 16u);
  EXPECT_EQ(DigestLength(CKM_SHA384_HMAC), 48u);
}

TEST(SoftDigest, SwapBytesInWords) {
  u8 data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  SwapBytesInWords(data, sizeof data, 4);
  EXPECT_EQ(ToHex(data, sizeof data), "0403020108070605090a");  // the partial word stays
  SwapBytesInWords(data, 8, 8);
  EXPECT_EQ(ToHex(data, 8), "0506070801020304");
  SwapBytesInWords(data, sizeof data, 1);
  SwapBytesInWords(nullptr, 8, 4);
}

TEST(SoftDigest, Sha256BareState) {
  Sha256State state;
  Sha256Init(&state);
  Sha256Update(&state, "ab", 2);
  Sha256Update(&state, "c", 1);
  u8 digest[kSha256Length];
  Sha256Final(&state, digest);
  EXPECT_EQ(ToHex(digest, sizeof digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- HMAC ----

struct HmacCase {
  std::vector<u8> key;
  std::vector<u8> data;
  const char* sha224;
  const char* sha256;
  const char* sha384;
  const char* sha512;
};

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates the output).
const HmacCase kRfc4231[] = {
    {std::vector<u8>(20, 0x0b), Text("Hi There"), "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914"
     "eeb61f1702e"
     "696c203a126854"},
    {Text("Jefe"), Text("what do ya want for nothing?"),
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a"
     "34d4a6b4b63"
     "6e070a38bce737"},
    {std::vector<u8>(20, 0xaa), std::vector<u8>(50, 0xdd),
     "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a33"
     "7bee894267"
     "4278859e13292fb"},
    {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<u8>(50, 0xcd),
     "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f1974"
     "1120c4f2de2"
     "adebeb10a298dd"},
    {std::vector<u8>(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
     "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f7"
     "3f63f0aec8b"
     "915a985d786598"},
    {std::vector<u8>(131, 0xaa),
     Text("This is a test using a larger than block-size key and a larger than block-size data. The key "
          "needs to be "
          "hashed before being used by the HMAC algorithm."),
     "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676f"
     "b6de044606"
     "5c97440fa8c6a58"},
};

// RFC 2202 HMAC-SHA-1 cases 1-4, 6 and 7.
const struct {
  std::vector<u8> key;
  std::vector<u8> data;
  const char* mac;
} kRfc2202[] = {
    {std::vector<u8>(20, 0x0b), Text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
    {Text("Jefe"), Text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {std::vector<u8>(20, 0xaa), std::vector<u8>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<u8>(50, 0xcd),
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {std::vector<u8>(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {std::vector<u8>(80, 0xaa),
     Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

std::string ContextMac(u32 mechanism, const std::vector<u8>& key, const std::vector<u8>& data) {
  CSoftDigest context;
  EXPECT_EQ(CSoftDigest::Init(&context, mechanism, key.data(), static_cast<u32>(key.size())), CKR_OK);
  EXPECT_EQ(context.Update(data.data(), static_cast<u32>(data.size())), CKR_OK);
  u8 out[kDigestMaxLength];
  u32 length = sizeof out;
  EXPECT_EQ(context.Final(out, &length), CKR_OK);
  EXPECT_EQ(context.key, nullptr);  // the reference ends with Final
  return ToHex(out, length);
}

class HmacKnownAnswers : public softcrypto::Implementations {};

TEST_P(HmacKnownAnswers, Rfc4231) {
  for (const HmacCase& c : kRfc4231) {
    const u32 n = static_cast<u32>(c.data.size()), kn = static_cast<u32>(c.key.size());
    u8 out[64];
    HmacSha224(c.data.data(), n, c.key.data(), kn, out);
    EXPECT_EQ(ToHex(out, 28), c.sha224);
    HmacSha256(c.data.data(), n, c.key.data(), kn, out);
    EXPECT_EQ(ToHex(out, 32), c.sha256);
    HmacSha384(c.data.data(), n, c.key.data(), kn, out);
    EXPECT_EQ(ToHex(out, 48), c.sha384);
    HmacSha512(c.data.data(), n, c.key.data(), kn, out);
    EXPECT_EQ(ToHex(out, 64), c.sha512);
    EXPECT_EQ(ContextMac(CKM_SHA224_HMAC, c.key, c.data), c.sha224);
    EXPECT_EQ(ContextMac(CKM_SHA256_HMAC, c.key, c.data), c.sha256);
    EXPECT_EQ(ContextMac(CKM_SHA384_HMAC, c.key, c.data), c.sha384);
    EXPECT_EQ(ContextMac(CKM_SHA512_HMAC, c.key, c.data), c.sha512);
  }
}

TEST_P(HmacKnownAnswers, Rfc2202) {
  for (const auto& c : kRfc2202) {
    u8 out[20];
    HmacSha1(c.data.data(), static_cast<u32>(c.data.size()), c.key.data(), static_cast<u32>(c.key.size()),
             out);
    EXPECT_EQ(ToHex(out, sizeof out), c.mac);
    EXPECT_EQ(ContextMac(CKM_SHA_1_HMAC, c.key, c.data), c.mac);
  }
}

VEMOX_BOTH_IMPLEMENTATIONS(HmacKnownAnswers);

// A key of exactly one block is used as it is; one byte more is hashed first.
TEST(Hmac, KeyOfOneBlockAndOneMore) {
  const std::vector<u8> data = Text("message");
  std::vector<u8> key(65);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i + 1);
  u8 hashed[32], viaHash[32], direct[32], padded[32];
  HmacSha256(data.data(), 7, key.data(), 65, hashed);
  Sha256State sha;
  Sha256Init(&sha);
  Sha256Update(&sha, key.data(), 65);
  u8 keyDigest[32];
  Sha256Final(&sha, keyDigest);
  HmacSha256(data.data(), 7, keyDigest, 32, viaHash);
  EXPECT_EQ(ToHex(hashed, 32), ToHex(viaHash, 32));
  // 64 bytes: not hashed, so a key padded with zeros gives the same MAC.
  std::vector<u8> key64(key.begin(), key.begin() + 64);
  key64[63] = 0;
  HmacSha256(data.data(), 7, key64.data(), 64, direct);
  HmacSha256(data.data(), 7, key64.data(), 63, padded);
  EXPECT_EQ(ToHex(direct, 32), ToHex(padded, 32));
}

TEST(Hmac, MacIsStoredAtUpdate) {
  const HmacCase& c = kRfc4231[1];
  CSoftDigest context;
  ASSERT_EQ(CSoftDigest::Init(&context, CKM_SHA256_HMAC, c.key.data(), static_cast<u32>(c.key.size())),
            CKR_OK);
  ASSERT_EQ(context.Update(c.data.data(), static_cast<u32>(c.data.size())), CKR_OK);
  u8 out[32];
  u32 length = 31;
  EXPECT_EQ(context.Final(out, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(context.key, nullptr);  // cleared on the failed call too
  length = 32;
  ASSERT_EQ(context.Final(out, &length), CKR_OK);
  EXPECT_EQ(ToHex(out, 32), c.sha256);
  EXPECT_EQ(ToHex(reinterpret_cast<const u8*>(&context.sha256), 32), c.sha256);
}

TEST(Hmac, Sha256Expand) {
  const std::vector<u8> key = Text("key"), data = Text("seed");
  u8 t1[32], t2[32], t3[32];
  HmacSha256(data.data(), 4, key.data(), 3, t1);
  HmacSha256(t1, 32, key.data(), 3, t2);
  HmacSha256(t2, 32, key.data(), 3, t3);
  u8 out[80];
  HmacSha256Expand(data.data(), 4, key.data(), 3, out, sizeof out);
  EXPECT_EQ(ToHex(out, sizeof out), ToHex(t1, 32) + ToHex(t2, 32) + ToHex(t3, 16));
  u8 shortOut[5];
  HmacSha256Expand(data.data(), 4, key.data(), 3, shortOut, sizeof shortOut);
  EXPECT_EQ(ToHex(shortOut, 5), ToHex(t1, 5));
}

// ---- CMAC ----

const std::vector<u8> kRfc4493Key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<u8> kRfc4493Message =
    Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 30c81c46a35ce411e5fbc1191a0a52ef "
        "f69f2445df4f9b17ad2b417be66c3710");

class CmacKnownAnswers : public softcrypto::Implementations {};

TEST_P(CmacKnownAnswers, Rfc4493) {
  const struct {
    u32 length;
    const char* mac;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const auto& c : cases) {
    u8 out[16];
    ASSERT_TRUE(AesCmac(kRfc4493Message.data(), c.length, kRfc4493Key.data(), 16, out));
    EXPECT_EQ(ToHex(out, 16), c.mac) << c.length;
    const std::vector<u8> part(kRfc4493Message.begin(), kRfc4493Message.begin() + c.length);
    EXPECT_EQ(ContextMac(CKM_AES_CMAC, kRfc4493Key, part), c.mac) << c.length;
  }
}

VEMOX_BOTH_IMPLEMENTATIONS(CmacKnownAnswers);

TEST(Cmac, KeyLengths) {
  u8 out[16];
  const u8 key[32] = {};
  for (u32 length : {16u, 24u, 32u}) EXPECT_TRUE(AesCmac("x", 1, key, length, out)) << length;
  for (u32 length : {0u, 8u, 15u, 20u, 40u}) EXPECT_FALSE(AesCmac("x", 1, key, length, out)) << length;
  // The context takes 16-byte keys only.
  CSoftDigest context;
  EXPECT_EQ(CSoftDigest::Init(&context, CKM_AES_CMAC, key, 24), CKR_MECHANISM_INVALID);
  EXPECT_EQ(CSoftDigest::Init(&context, CKM_AES_CMAC, key, 0), CKR_MECHANISM_INVALID);
  EXPECT_EQ(CSoftDigest::Init(&context, CKM_AES_CMAC, key, 16), CKR_OK);
}

// ---- PBKDF2 ----

// RFC 6070 test vectors.
TEST(Pbkdf2, Rfc6070) {
  const struct {
    std::string password;
    std::string salt;
    u32 iterations;
    u32 length;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    std::vector<u8> out(c.length);
    ASSERT_TRUE(Pbkdf2HmacSha1(reinterpret_cast<const u8*>(c.password.data()),
                               static_cast<u32>(c.password.size()),
                               reinterpret_cast<const u8*>(c.salt.data()), static_cast<u32>(c.salt.size()),
                               c.iterations, out.data(), c.length));
    EXPECT_EQ(ToHex(out), c.key) << c.password << " " << c.iterations;
  }
}

TEST(Pbkdf2, ZeroIterationsCountAsOneAndLimits) {
  const u8 password[] = {'p'};
  const u8 salt[125] = {};
  u8 one[30], zero[30];
  ASSERT_TRUE(Pbkdf2HmacSha1(password, 1, salt, 8, 1, one, sizeof one));
  ASSERT_TRUE(Pbkdf2HmacSha1(password, 1, salt, 8, 0, zero, sizeof zero));
  EXPECT_EQ(ToHex(one, sizeof one), ToHex(zero, sizeof zero));
  EXPECT_TRUE(Pbkdf2HmacSha1(password, 1, salt, 124, 1, one, sizeof one));
  std::memset(one, 0x5A, sizeof one);
  EXPECT_FALSE(Pbkdf2HmacSha1(password, 1, salt, 125, 1, one, sizeof one));
  EXPECT_EQ(one[0], 0x5A);  // nothing written
  EXPECT_FALSE(Pbkdf2HmacSha1(password, 1, salt, 8, 1, one, 0));
}

}  // namespace

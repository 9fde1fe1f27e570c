// Random bytes from CryptoAPI and OpenSSL, and seeding our generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "core/Buffer.h"
#include "crypto/RandomSeed.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "system/LoadOpenSSL.h"

namespace {

using Block = std::array<u8, 64>;

bool AllZero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](u8 b) { return b == 0; });
}

TEST(RandomSeedSources, DeliverFreshBytesOrAnswerFalse) {
  const bool openssl = LoadOpenSSL().GetVersionText(nullptr, 0);
  const struct {
    const char* name;
    bool (*source)(void*, u32);
    bool available;
  } sources[] = {{"CryptoAPI", RandomFromCryptoApi, true}, {"OpenSSL", RandomFromOpenSsl, openssl}};
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    Block first{}, second{};
    ASSERT_EQ(s.source(first.data(), first.size()), s.available);
    ASSERT_EQ(s.source(second.data(), second.size()), s.available);
    if (s.available) {
      EXPECT_FALSE(AllZero(first));
      EXPECT_NE(first, second);
    } else {
      EXPECT_TRUE(AllZero(first));
    }
    // Nothing to write into is refused; nothing asked for is delivered.
    EXPECT_FALSE(s.source(nullptr, 16));
    EXPECT_EQ(s.source(nullptr, 0), s.available);
  }
}

TEST(RandomSeedSources, OpenSslRefusesLengthsItCannotTake) {
  u8 byte = 0;
  EXPECT_FALSE(RandomFromOpenSsl(&byte, 0x80000000u));
  EXPECT_EQ(byte, 0);
}

TEST(RandomSeedFeed, SeedsFromBytesAndBuffers) {
  const u8 bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(RandomSeedBytes(bytes, sizeof bytes), CKR_OK);
  EXPECT_EQ(RandomSeedBytes(nullptr, 0), CKR_OK);
  EXPECT_EQ(RandomSeedBytes(nullptr, 8), CKR_ARGUMENTS_BAD);

  CBuffer buffer;
  EXPECT_EQ(RandomSeedBuffer(buffer), CKR_OK);  // empty: nothing to stir
  ASSERT_EQ(buffer.SetData(bytes, sizeof bytes), CKR_OK);
  EXPECT_EQ(RandomSeedBuffer(buffer), CKR_OK);
}

}  // namespace

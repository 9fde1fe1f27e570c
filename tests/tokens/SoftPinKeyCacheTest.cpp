#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/Pkcs12Key.h"
#include "tokens/SoftPinKeyCache.h"

namespace {

struct Input {
  const char* pin;
  u8 id;
  u8 salt[8];
  u32 iterations;
  u32 length;
};

int Derive(const Input& in, u8* out) {
  return SoftPinKeyDerive(reinterpret_cast<const u8*>(in.pin), static_cast<u32>(std::strlen(in.pin)), in.id,
                          in.salt, sizeof in.salt, in.iterations, out, in.length);
}

// Each of these differs from the first in one thing that goes into the
// derivation: none may be answered with another's key.
const Input kInputs[] = {
    {"1234", 3, {1, 2, 3, 4, 5, 6, 7, 8}, 2000, 128},
    {"1235", 3, {1, 2, 3, 4, 5, 6, 7, 8}, 2000, 128},
    {"1234", 1, {1, 2, 3, 4, 5, 6, 7, 8}, 2000, 128},
    {"1234", 3, {1, 2, 3, 4, 5, 6, 7, 9}, 2000, 128},
    {"1234", 3, {1, 2, 3, 4, 5, 6, 7, 8}, 2001, 128},
    {"1234", 3, {1, 2, 3, 4, 5, 6, 7, 8}, 2000, 64},
    {"", 3, {1, 2, 3, 4, 5, 6, 7, 8}, 2000, 128},
};

TEST(SoftPinKeyCache, EachInputIsDerivedOnceAndAlwaysGivesItsOwnKey) {
  SoftPinKeyForgetAll();
  for (int round = 0; round < 2; ++round) {
    for (const Input& in : kInputs) {
      const u64 before = SoftPinKeyDerivationCount();
      u8 key[128] = {}, expected[128] = {};
      ASSERT_EQ(Derive(in, key), 0);
      ASSERT_EQ(Pkcs12DeriveKey(in.pin, in.id, in.salt, 8, in.iterations, expected, in.length), 0);
      EXPECT_EQ(std::memcmp(key, expected, sizeof key), 0) << in.pin << " " << round;
      EXPECT_EQ(SoftPinKeyDerivationCount() - before, round == 0 ? 1u : 0u) << in.pin << " " << round;
    }
  }
}

TEST(SoftPinKeyCache, AForgottenSaltIsDerivedAgainAndTheOthersStay) {
  SoftPinKeyForgetAll();
  u8 key[128];
  ASSERT_EQ(Derive(kInputs[0], key), 0);
  ASSERT_EQ(Derive(kInputs[3], key), 0);
  SoftPinKeyForgetSalt(kInputs[0].salt, 8);
  u64 before = SoftPinKeyDerivationCount();
  ASSERT_EQ(Derive(kInputs[3], key), 0);
  EXPECT_EQ(SoftPinKeyDerivationCount(), before);
  ASSERT_EQ(Derive(kInputs[0], key), 0);
  EXPECT_EQ(SoftPinKeyDerivationCount(), before + 1);
}

TEST(SoftPinKeyCache, KeysTooLongToKeepAndBadInputAreNotCached) {
  u8 big[200], expected[200];
  const u8 salt[8] = {7};
  for (int round = 0; round < 2; ++round) {
    const u64 before = SoftPinKeyDerivationCount();
    ASSERT_EQ(SoftPinKeyDerive(reinterpret_cast<const u8*>("pin"), 3, 1, salt, 8, 2000, big, sizeof big), 0);
    EXPECT_EQ(SoftPinKeyDerivationCount(), before + 1);
  }
  ASSERT_EQ(Pkcs12DeriveKey("pin", 1, salt, 8, 2000, expected, sizeof expected), 0);
  EXPECT_EQ(std::memcmp(big, expected, sizeof big), 0);
  EXPECT_EQ(SoftPinKeyDerive(nullptr, 3, 1, salt, 8, 2000, big, 16), -1);
  EXPECT_EQ(SoftPinKeyDerive(reinterpret_cast<const u8*>("pin"), 3, 1, nullptr, 8, 2000, big, 16), -1);
  EXPECT_EQ(SoftPinKeyDerive(reinterpret_cast<const u8*>("pin"), 3, 1, salt, 8, 2000, nullptr, 16), -1);
}

}  // namespace

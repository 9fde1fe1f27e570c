// The provider's algorithm table as PP_ENUMALGS and PP_ENUMALGS_EX give it,
// with the overrides of [CSP] "AlgorithmInfo", and the error map.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "winprov/CspAlgorithms.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"

namespace {

u32 Le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

class CspAlgorithmsTest : public ConfigTestRoot {
 protected:
  // The settings are read once per process: a new text drops them.
  void UseConfig(const std::string& text) {
    Write(MainPath(), text);
    CspFreeSettings();
  }
  void TearDown() override {
    CspFreeSettings();
    ConfigTestRoot::TearDown();
  }

  // The short names PP_ENUMALGS_EX walks through from CRYPT_FIRST.
  std::vector<std::string> Walk() {
    std::vector<std::string> names;
    u32 position = 77, code = 0;
    for (bool first = true;; first = false) {
      u8 record[kCspEnumAlgsExSize];
      u32 length = sizeof record;
      if (!CspEnumAlgorithmEx(&position, first, record, &length, &code)) break;
      names.emplace_back(reinterpret_cast<char*>(record + 24));
    }
    EXPECT_EQ(code, kNteNoMoreItems);
    return names;
  }
};

TEST_F(CspAlgorithmsTest, DefaultsLeaveOutFourAlgorithms) {
  UseConfig("[CSP]\nProviderType=1\n");
  const std::vector<std::string> names = Walk();
  EXPECT_EQ(names, (std::vector<std::string>{"RC2", "RC4", "3DES", "SHA-1", "SHA-256", "SHA-384", "SHA-512",
                                             "SSL3 SHAMD5", "RSA_SIGN", "RSA_KEYX", "AES 128", "AES 192",
                                             "AES 256"}));
  // An empty override switches every row on.
  UseConfig("[CSP]\nProviderType=1\nAlgorithmInfo=\n");
  EXPECT_EQ(Walk().size(), 17u);
}

TEST_F(CspAlgorithmsTest, RecordsHaveTheProviderInterfaceLayout) {
  UseConfig("[CSP]\nProviderType=1\n");
  u8 ex[kCspEnumAlgsExSize];
  u32 position = 0, code = 0, length = sizeof ex;
  ASSERT_TRUE(CspEnumAlgorithmEx(&position, true, ex, &length, &code));
  EXPECT_EQ(length, 88u);
  std::vector<u8> expected(88, 0);
  const u32 numbers[] = {0x6602, 128, 40, 128, 0, 4};
  for (u32 i = 0; i < 6; ++i)
    for (u32 b = 0; b < 4; ++b) expected[i * 4 + b] = static_cast<u8>(numbers[i] >> (8 * b));
  std::memcpy(expected.data() + 24, "RC2", 3);
  const char kLong[] = "RSA Data Security's RC2";
  expected[44] = sizeof kLong;
  std::memcpy(expected.data() + 48, kLong, sizeof kLong - 1);
  EXPECT_EQ(std::vector<u8>(ex, ex + 88), expected);
  // PROV_ENUMALGS: ALG_ID, default length, name length, 20-byte name.
  u8 small[kCspEnumAlgsSize];
  length = sizeof small;
  position = 0;
  ASSERT_TRUE(CspEnumAlgorithm(&position, true, small, &length, &code));
  ASSERT_TRUE(CspEnumAlgorithm(&position, false, small, &length, &code));
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(Le32(small), 0x6801u);
  EXPECT_EQ(Le32(small + 4), 128u);
  EXPECT_EQ(Le32(small + 8), 4u);
  EXPECT_STREQ(reinterpret_cast<char*>(small + 12), "RC4");
}

TEST_F(CspAlgorithmsTest, TheTwoCallRuleKeepsThePosition) {
  UseConfig("[CSP]\nProviderType=1\n");
  u32 position = 0, code = 0, length = 0;
  // Without a record: the size, success, nothing moves.
  ASSERT_TRUE(CspEnumAlgorithmEx(&position, true, nullptr, &length, &code));
  EXPECT_EQ(length, 88u);
  EXPECT_EQ(code, 0u);
  u8 record[kCspEnumAlgsExSize];
  length = 88;
  ASSERT_TRUE(CspEnumAlgorithmEx(&position, true, record, &length, &code));
  EXPECT_EQ(position, 0u);
  length = 87;
  EXPECT_FALSE(CspEnumAlgorithmEx(&position, false, record, &length, &code));
  EXPECT_EQ(code, kNteBufferTooSmall);
  EXPECT_EQ(length, 87u);
  EXPECT_EQ(position, 0u);
  // The next row after RC2 is RC4, then 3DES (DES is off).
  length = 88;
  ASSERT_TRUE(CspEnumAlgorithmEx(&position, false, record, &length, &code));
  EXPECT_EQ(Le32(record), 0x6801u);
  ASSERT_TRUE(CspEnumAlgorithmEx(&position, false, record, &length, &code));
  EXPECT_EQ(Le32(record), 0x6603u);
  // Past the end, and again.
  position = 16;
  EXPECT_FALSE(CspEnumAlgorithmEx(&position, false, record, &length, &code));
  EXPECT_EQ(code, kNteNoMoreItems);
  EXPECT_FALSE(CspEnumAlgorithmEx(&position, false, record, &length, &code));
  EXPECT_EQ(code, kNteNoMoreItems);
}

TEST_F(CspAlgorithmsTest, OverridesChangeLengthsAndSwitchRowsOff) {
  struct Row {
    const char* overrides;
    u32 algId;
    bool found;
    u32 defaultLength, minLength, maxLength;
  };
  const Row rows[] = {
      {"RSA_SIGN,1024,4096", 2, true, 1024, 1024, 4096},
      {"RSA_SIGN,2048,", 0x2400, true, 2048, 2048, 2048},
      {"RSA_KEYX,,0x1000", 1, true, 1024, 512, 4096},
      {"DES,off", 0x6601, false, 0, 0, 0},
      // The first item for a name decides.
      {"AES 128,off;AES 128,64,64", 0x660E, false, 0, 0, 0},
      {"ECDSA,,;ECDH,off", 4, true, 256, 256, 521},
      {"ECDSA,,;ECDH,off", 7, false, 0, 0, 0},
      // The default switches MD5 off; an unrelated override does not.
      {"RC2,40,128", 0x8003, true, 128, 128, 128},
      {"SHA-1,abc,12x", 0x8004, true, 160, 160, 160},
      {"", 0x1234, false, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.overrides) + " / " + std::to_string(row.algId));
    UseConfig(std::string("[CSP]\nAlgorithmInfo=") + row.overrides + "\n");
    u8 record[kCspEnumAlgsExSize];
    ASSERT_EQ(CspGetAlgorithmInfo(row.algId, record), row.found);
    if (!row.found) continue;
    EXPECT_EQ(Le32(record + 4), row.defaultLength);
    EXPECT_EQ(Le32(record + 8), row.minLength);
    EXPECT_EQ(Le32(record + 12), row.maxLength);
  }
}

TEST_F(CspAlgorithmsTest, ProviderNameDefaultsToTheProduct) {
  UseConfig("[Other]\n");
  EXPECT_EQ(CspGetSettings(), nullptr);
  UseConfig("[CSP]\nComponentDisable=1\n");
  EXPECT_EQ(CspGetSettings(), nullptr);
  UseConfig("[CSP]\nProviderType=1\n");
  ASSERT_NE(CspGetSettings(), nullptr);
  EXPECT_EQ(CspGetSettings()->providerName, "Vemox CSP");
  UseConfig("[CSP]\nProviderName=Other Provider\n");
  ASSERT_NE(CspGetSettings(), nullptr);
  EXPECT_EQ(CspGetSettings()->providerName, "Other Provider");
}

TEST(CspErrorMap, NteCodesBecomeWin32Codes) {
  const u32 pairs[][2] = {{0x8009000E, 8},  {0x80090011, 1168}, {0x80090020, 1627}, {0x80090026, 6},
                          {0x80090027, 87}, {0x80090028, 234},  {0x80090029, 120},  {0x8009002A, 259},
                          {0x80090016, 0x80090016}, {0, 0}, {234, 234}};
  for (const auto& pair : pairs) EXPECT_EQ(CspErrorToWin32(pair[0]), pair[1]) << std::hex << pair[0];
}

}  // namespace

// Per-card settings, secure-messaging keys chosen by ATR, compressed card
// data and session keys, with the configuration of a private root.
#include <random>

#include "cards/CardSettings.h"
#include "cards/CardTestSupport.h"
#include "core/ConfigTestRoot.h"
#include "crypto/SoftDigest.h"
#include "system/Protect.h"

namespace {

class CardSettingsTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    saved_ = CardGetSettings();
    TraceLines::Clear();
    savedTrace_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(savedTrace_);
    CardGetSettings() = saved_;
    ConfigTestRoot::TearDown();
  }
  void Config(const std::string& text) { Write(MainPath(), text); }
  CardSettings saved_;
  TraceOutputCallback savedTrace_ = nullptr;
};

const Bytes kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x11, 0x22};  // "3B8A80011122"

TEST_F(CardSettingsTest, ReadsTheProcessWideSettings) {
  Config("[SmartCard]\nCommandChaining=0\nCalculateUsedTime=no\nKeySizeRSA=0x08000400\nBlockRawAlgorithm=yes\n");
  LoadCardSettings();
  EXPECT_EQ(CardGetSettings().commandChaining, 0u);
  EXPECT_FALSE(CardGetSettings().calculateUsedTime);
  EXPECT_TRUE(CardGetSettings().blockRawAlgorithm);
  EXPECT_EQ(CardGetSettings().keySizeRsa, 0x08000400u);
  EXPECT_EQ(CardGetSettings().keySizeEcc, 0u);
}

TEST_F(CardSettingsTest, PerCardListsChooseByAtrModelAndFlags) {
  Config(
      "[SmartCard PIV]\n"
      "Words=1 2 3 4,3B8A--011122\n"
      "Models=gem,Gemalto*;plain\n"
      "Long=" + std::string(300, 'x') + "\n"
      "Bool=yes,3B8A*;no\n"
      "Auto=auto\n"
      "Number=0x20\n");
  ScriptReader reader;
  TestCard card(&reader);
  card.SetAtr(kAtr.data(), static_cast<u32>(kAtr.size()));
  char text[32];
  ASSERT_TRUE(card.GetSettingText("SmartCard PIV", "Words", 0x04, text, sizeof text));
  EXPECT_STREQ(text, "3");
  ASSERT_TRUE(card.GetSettingText("SmartCard PIV", "Words", 0x40, text, sizeof text));
  EXPECT_STREQ(text, "1");
  ASSERT_TRUE(card.GetSettingText("SmartCard PIV", "Words", 0x08, text, sizeof text));
  EXPECT_STREQ(text, "4");
  EXPECT_FALSE(card.GetSettingText("SmartCard PIV", "Words", 0x02, text, 1));  // does not fit
  ASSERT_TRUE(card.GetSettingText("SmartCard PIV", "Models", 0, text, sizeof text));
  EXPECT_STREQ(text, "plain");
  card.SetModelText("Gemalto", "Gemalto IDPrime");
  ASSERT_TRUE(card.GetSettingText("SmartCard PIV", "Models", 0, text, sizeof text));
  EXPECT_STREQ(text, "gem");
  EXPECT_FALSE(card.GetSettingText("SmartCard PIV", "Long", 0, text, sizeof text));
  EXPECT_FALSE(card.GetSettingText("SmartCard PIV", "Missing", 0, text, sizeof text));
  bool flag = false;
  EXPECT_TRUE(card.GetSettingBool("SmartCard PIV", "Bool", 0, &flag));
  EXPECT_FALSE(card.GetSettingBool("SmartCard PIV", "Auto", 0, &flag));
  i32 number = 0;
  ASSERT_TRUE(card.GetSettingInt("SmartCard PIV", "Number", 0, &number));
  EXPECT_EQ(number, 0x20);

  // Another card: the ATR pattern does not apply.
  ScriptReader other;
  TestCard second(&other);
  const Bytes atr = Hex("3B 02 14 50");
  second.SetAtr(atr.data(), 4);
  EXPECT_FALSE(second.GetSettingText("SmartCard PIV", "Words", 0x04, text, sizeof text));
  // No ATR, or one longer than 31 bytes: no per-card setting at all.
  TestCard none(&other);
  EXPECT_FALSE(none.GetSettingText("SmartCard PIV", "Models", 0, text, sizeof text));
  const Bytes longAtr(32, 0x3B);
  none.SetAtr(longAtr.data(), 32);
  EXPECT_FALSE(none.GetSettingText("SmartCard PIV", "Models", 0, text, sizeof text));
}

TEST_F(CardSettingsTest, SecureMessagingKeysPreferTheExactPattern) {
  const std::string enc = "00112233445566778899AABBCCDDEEFF";
  const std::string mac = "FFEEDDCCBBAA99887766554433221100";
  Config("[SmartCard Keys]\n1=0x" + mac + ";0x" + enc + " 3B8A--01--22\n2=0x" + enc + ";0x" + mac +
         " 3B02145F;3B8A80011122\n3=none 3B8A80011122\n");
  ScriptReader reader;
  TestCard card(&reader);
  card.SetAtr(kAtr.data(), static_cast<u32>(kAtr.size()));
  u8 encKey[16];
  u8 macKey[16];
  ASSERT_TRUE(card.GetSecureMessagingKey(encKey, macKey, 16));
  EXPECT_EQ(Bytes(encKey, encKey + 16), Hex(enc));
  EXPECT_EQ(Bytes(macKey, macKey + 16), Hex(mac));
  EXPECT_EQ(TraceLines::Count(enc), 0u);
  // Wrong key length: no key.
  u8 longKey[24];
  EXPECT_FALSE(card.GetSecureMessagingKey(longKey, nullptr, 24));

  Config("[SmartCard Keys]\n1=none 3B8A80011122\n");
  EXPECT_FALSE(card.GetSecureMessagingKey(encKey, macKey, 16));
  Config("[SmartCard Keys]\n1=TEST 3B8A80011122\n");
  ASSERT_TRUE(card.GetSecureMessagingKey(encKey, macKey, 16));
  EXPECT_EQ(std::string(encKey, encKey + 16), "ZK_SAMP_CIP_CHKA");
  EXPECT_EQ(std::string(macKey, macKey + 16), "ZK_SAMP_AUT_CHKA");
  Config("[SmartCard Keys]\n1=0x0011 3B8A80011122\n");
  EXPECT_FALSE(card.GetSecureMessagingKey(encKey, macKey, 16));
}

TEST_F(CardSettingsTest, SecureMessagingKeysInTheProtectedForm) {
  const std::string plain = "0x00112233445566778899AABBCCDDEEFF;0xFFEEDDCCBBAA99887766554433221100";
  std::vector<char> buffer(512, 0);
  std::memcpy(buffer.data(), plain.c_str(), plain.size());
  ASSERT_TRUE(ProtectText(true, "SmartCard Keys", buffer.data(), static_cast<u32>(buffer.size()), true));
  ASSERT_EQ(std::string(buffer.data()).find(' '), std::string::npos);
  Config("[SmartCard Keys]\n1=" + std::string(buffer.data()) + " 3B8A80011122\n");
  ScriptReader reader;
  TestCard card(&reader);
  card.SetAtr(kAtr.data(), static_cast<u32>(kAtr.size()));
  u8 encKey[16];
  u8 macKey[16];
  ASSERT_TRUE(card.GetSecureMessagingKey(encKey, macKey, 16));
  EXPECT_EQ(Bytes(encKey, encKey + 16), Hex("00112233445566778899AABBCCDDEEFF"));
  EXPECT_EQ(TraceLines::Count("Card - Secure messaging key info '********'"), 1u) << TraceLines::Dump();
}

TEST_F(CardSettingsTest, CompressesOnlyWhatShrinks) {
  ScriptReader reader;
  TestCard card(&reader);
  Bytes small(200, 0x41);
  u32 length = 200;
  EXPECT_FALSE(card.CompressData(small.data(), &length, 1));
  Bytes noise(300);
  std::mt19937 random(7);
  for (u8& b : noise) b = static_cast<u8>(random());
  const Bytes original = noise;
  length = 300;
  EXPECT_FALSE(card.CompressData(noise.data(), &length, 1));
  EXPECT_EQ(noise, original);
  Bytes text(1000, 0x41);
  length = 1000;
  ASSERT_TRUE(card.CompressData(text.data(), &length, 1));
  EXPECT_LT(length, 1000u);
  EXPECT_EQ(text[0], 0x01);
  EXPECT_EQ(text[1], 0x00);
  EXPECT_EQ(text[2], 0xE8);  // 1000 little-endian
  EXPECT_EQ(text[3], 0x03);
  u32 stored = length;
  EXPECT_FALSE(card.DecompressData(text.data(), &stored, 999));  // does not fit
  EXPECT_EQ(stored, length);
  ASSERT_TRUE(card.DecompressData(text.data(), &stored, 1000));
  EXPECT_EQ(stored, 1000u);
  EXPECT_EQ(text, Bytes(1000, 0x41));
}

TEST_F(CardSettingsTest, DerivesSessionKeysInBothLayouts) {
  ScriptReader reader;
  TestCard card(&reader);
  const Bytes secret = Hex("01 02 03 04 05");
  u8 mac[16];
  u8 enc[16];
  constexpr u32 kSha1 = 0x220;
  ASSERT_TRUE(card.DeriveSessionKeys(kSha1, secret.data(), 5, mac, enc, 16));
  u8 digest[20];
  u32 n = sizeof digest;
  Bytes block = secret;
  block.insert(block.end(), {0, 0, 0, 1});
  ASSERT_TRUE(DigestCompute(kSha1, block.data(), static_cast<u32>(block.size()), digest, &n));
  EXPECT_EQ(Bytes(enc, enc + 16), Bytes(digest, digest + 16));
  ASSERT_TRUE(card.DeriveSessionKeysEx(kSha1, secret.data(), 5, true, mac, enc, 16));
  block = {0, 0, 0, 2};
  block.insert(block.end(), secret.begin(), secret.end());
  block.push_back(0x20);
  n = sizeof digest;
  ASSERT_TRUE(DigestCompute(kSha1, block.data(), static_cast<u32>(block.size()), digest, &n));
  EXPECT_EQ(Bytes(mac, mac + 16), Bytes(digest, digest + 16));
  u8 big[32];
  EXPECT_FALSE(card.DeriveSessionKeys(kSha1, secret.data(), 5, big, big, 32));
  EXPECT_FALSE(card.DeriveSessionKeys(0x12345, secret.data(), 5, mac, enc, 16));
}

}  // namespace

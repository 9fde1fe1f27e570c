// The TPM token's card layouts and rules without a card: the card
// identifier's text, the container map walk, the public-key blobs, the
// key-import blob and the PIN policy; and the fuzz corpus of its readers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../fuzz/TpmCardFilesFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"
#include "pki/CapiNames.h"
#include "tokens/TokenTPM.h"

namespace {

std::vector<u8> Record(const char* name, u8 flags, u16 signatureBits, u16 exchangeBits) {
  std::vector<u8> record(kMdContainerRecordSize, 0);
  for (size_t i = 0; name[i]; ++i) record[2 * i] = static_cast<u8>(name[i]);
  record[80] = flags;
  record[82] = static_cast<u8>(signatureBits);
  record[83] = static_cast<u8>(signatureBits >> 8);
  record[84] = static_cast<u8>(exchangeBits);
  record[85] = static_cast<u8>(exchangeBits >> 8);
  return record;
}

TEST(TpmCardFilesCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("tpmcardfiles", fuzz::TpmCardFilesFuzzOne);
}

TEST(TokenTPM, CardIdentifierTextIsShortenedOnlyBehindThirteenZeros) {
  u8 id[16] = {};
  id[15] = 0x12;
  EXPECT_EQ(TpmFormatCardIdentifier(id), "0012");
  u8 back[16];
  ASSERT_TRUE(TpmParseCardIdentifier("0012", back));
  EXPECT_EQ(std::memcmp(id, back, 16), 0);
  // The first field is byte-reversed: its first byte ends up fourth.
  u8 early[16] = {0x01};
  EXPECT_EQ(TpmFormatCardIdentifier(early), "00000001000000000000000000000000");
  u8 twelve[16] = {};
  twelve[4] = 0x01;  // the second field reversed: eleven zero digits lead
  const std::string text = TpmFormatCardIdentifier(twelve);
  EXPECT_EQ(text.size(), 32u) << text;
  ASSERT_TRUE(TpmParseCardIdentifier(text.c_str(), back));
  EXPECT_EQ(std::memcmp(twelve, back, 16), 0);
  for (const char* bad : {"", "00g1", "abcd", "000000000000000000000000000000001"})
    EXPECT_FALSE(TpmParseCardIdentifier(bad, back)) << bad;
}

TEST(TokenTPM, ContainerMapYieldsExchangeThenSignatureKeysOfWholeRecords) {
  std::vector<u8> map = Record("Alpha", 0x3, 0, 2048);
  const std::vector<u8> second = Record("Beta", 0, 256, 384);
  map.insert(map.end(), second.begin(), second.end());
  map.insert(map.end(), 40, 0);  // a torn last record is no record
  u32 iterator = 0;
  TpmContainerKey key;
  ASSERT_TRUE(TpmNextContainerKey(map.data(), static_cast<u32>(map.size()), &iterator, &key));
  EXPECT_EQ(key.name, "Alpha");
  EXPECT_EQ(key.spec, 1u);
  EXPECT_TRUE(key.valid);
  ASSERT_TRUE(TpmNextContainerKey(map.data(), static_cast<u32>(map.size()), &iterator, &key));
  EXPECT_EQ(key.index, 1u);
  EXPECT_EQ(key.spec, 7u);  // ECDH P-384 first
  ASSERT_TRUE(TpmNextContainerKey(map.data(), static_cast<u32>(map.size()), &iterator, &key));
  EXPECT_EQ(key.spec, 3u);
  EXPECT_EQ(key.name, "Beta");
  EXPECT_FALSE(TpmNextContainerKey(map.data(), static_cast<u32>(map.size()), &iterator, &key));
}

TEST(TokenTPM, PublicBlobsHoldWhatTheirKeyKindSays) {
  std::vector<u8> ec = {6, 2, 0, 0, 0x03, 0x22, 0, 0, 'E', 'C', 'S', '2', 32, 0, 0, 0};
  ec.resize(80, 0x11);
  TpmPublicKey key;
  ASSERT_TRUE(TpmParsePublicBlob(3, ec.data(), 80, &key));
  EXPECT_TRUE(key.ec);
  EXPECT_EQ(key.point.GetLength(), 64u);
  EXPECT_FALSE(TpmParsePublicBlob(3, ec.data(), 79, &key));
  EXPECT_FALSE(TpmParsePublicBlob(6, ec.data(), 80, &key)) << "an ECDSA blob is no ECDH key";
  std::vector<u8> rsa = {6, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '1', 0, 4, 0, 0, 1, 0, 1, 0};
  rsa.resize(20 + 128, 0x22);
  ASSERT_TRUE(TpmParsePublicBlob(1, rsa.data(), static_cast<u32>(rsa.size()), &key));
  EXPECT_EQ(key.bits, 1024u);
  EXPECT_EQ(key.modulus.GetLength(), 128u);
  EXPECT_EQ(key.exponent.GetLength(), 3u);
  EXPECT_FALSE(TpmParsePublicBlob(1, rsa.data(), static_cast<u32>(rsa.size() - 1), &key));
  rsa[13] = 0x40;  // a bit length beyond the blob
  EXPECT_FALSE(TpmParsePublicBlob(1, rsa.data(), static_cast<u32>(rsa.size()), &key));
}

TEST(TokenTPM, RsaImportBlobTakesTheSevenFieldsLittleEndian) {
  CBuffer modulus, exponent, half;
  modulus.SetLength(256);
  std::memset(modulus.GetData(), 0xA5, 256);
  const u8 e[] = {0x01, 0x00, 0x01};
  exponent.SetData(e, sizeof e);
  half.SetLength(128);
  std::memset(half.GetData(), 0x5A, 128);
  half.GetData()[127] = 0x01;
  CBuffer blob;
  ASSERT_TRUE(TpmBuildRsaImportBlob(1, modulus, exponent, half, half, half, half, half, blob));
  ASSERT_EQ(blob.GetLength(), 20u + 7 * 128);
  EXPECT_EQ(std::memcmp(blob.GetData() + 8, "RSA2", 4), 0);
  EXPECT_EQ(blob.GetData()[13], 0x08);  // 2048 bits
  EXPECT_EQ(blob.GetData()[16], 0x01);
  EXPECT_EQ(blob.GetData()[18], 0x01);
  EXPECT_EQ(blob.GetData()[20 + 256], 0x01) << "the prime's last byte comes first";
  const u8 wide[] = {0x01, 0x00, 0x00, 0x01};
  CBuffer big;
  big.SetData(wide, sizeof wide);
  EXPECT_FALSE(TpmBuildRsaImportBlob(1, modulus, big, half, half, half, half, half, blob));
  CBuffer longer;
  longer.SetLength(129);
  std::memset(longer.GetData(), 0x11, 129);
  EXPECT_FALSE(TpmBuildRsaImportBlob(1, modulus, exponent, longer, half, half, half, half, blob));
}

TEST(TokenTPM, EcImportBlobFieldsHaveTheCoordinateSize) {
  ContextEnsure(false);
  for (const u32 spec : {3u, 5u, 8u}) {
    u8 oid[16];
    u32 oidLength = sizeof oid;
    ASSERT_TRUE(CurveOidForKeySpec(spec <= 5 ? spec : spec - 3, oid, &oidLength));
    CBuffer value, blob;
    value.SetLength(2);
    value.GetData()[0] = 0;  // a leading zero byte is no part of the value
    value.GetData()[1] = 7;
    ASSERT_TRUE(TpmBuildEcImportBlob(spec, oid, oidLength, value, blob)) << spec;
    const u32 size = spec == 3 ? 32 : 66;
    ASSERT_EQ(blob.GetLength(), 20 + 3 * size) << spec;
    EXPECT_EQ(blob.GetData()[blob.GetLength() - 1], 7);
    EXPECT_EQ(blob.GetData()[blob.GetLength() - 2], 0);
    EXPECT_EQ(std::memcmp(blob.GetData() + 8, spec == 3 ? "ECS2" : spec == 5 ? "ECS6" : "ECK6", 4), 0);
    value.SetLength(size + 1);
    std::memset(value.GetData(), 0x01, size + 1);
    EXPECT_FALSE(TpmBuildEcImportBlob(spec, oid, oidLength, value, blob)) << "a value longer than the curve";
  }
}

std::string PolicyText(u32 minimum, u32 maximum, u32 option) {
  const u32 words[8] = {1, minimum, maximum, option, 0, 0, 0, 0};
  std::string text;
  char hex[3];
  for (u32 word : words) {
    for (u32 b = 0; b < 4; ++b) {
      std::snprintf(hex, sizeof hex, "%02X", (word >> (8 * b)) & 0xFF);
      text += hex;
    }
  }
  return text;
}

TEST(TokenTPM, PinPolicyRefusesWhatTheCardCannotHold) {
  ContextEnsure(false);
  CTokenTPM token;
  EXPECT_TRUE(token.SetPinPolicyFromText(PolicyText(6, 12, 1).c_str()));
  EXPECT_TRUE(token.HasPinPolicy());
  EXPECT_FALSE(token.SetPinPolicyFromText(PolicyText(9, 12, 0).c_str())) << "minimum above 8";
  EXPECT_FALSE(token.HasPinPolicy()) << "a failing policy is cleared";
  EXPECT_FALSE(token.SetPinPolicyFromText(PolicyText(4, 65, 0).c_str()));
  EXPECT_FALSE(token.SetPinPolicyFromText(PolicyText(4, 8, 3).c_str())) << "options are 0, 1 or 2";
  EXPECT_FALSE(token.SetPinPolicyFromText(PolicyText(0, 0, 1).c_str())) << "a required class needs room";
  std::string none = PolicyText(4, 8, 0);
  none[1] = '0';  // first word 0: no policy
  EXPECT_TRUE(token.SetPinPolicyFromText(none.c_str()));
  EXPECT_FALSE(token.HasPinPolicy());
  EXPECT_FALSE(token.SetPinPolicyFromText("0102"));
}

}  // namespace

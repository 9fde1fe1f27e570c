#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/MinidriverFiles.h"

namespace {

TEST(MinidriverCacheFile, ParsesTheLittleEndianCountersAndCombinesThem) {
  const u8 bytes[] = {0x01, 0x05, 0x34, 0x12, 0x78, 0x06};
  MdCacheFile file;
  ASSERT_TRUE(file.Parse(bytes, sizeof bytes));
  EXPECT_EQ(file.version, 1);
  EXPECT_EQ(file.pinsFreshness, 5);
  EXPECT_EQ(file.containersFreshness, 0x1234);
  EXPECT_EQ(file.filesFreshness, 0x0678);
  EXPECT_EQ(file.CombinedCounter(), 0x05234678u);
  EXPECT_EQ(file.FilesCounter(), 0x0678u);
  EXPECT_EQ(file.Bytes(), std::vector<u8>(bytes, bytes + sizeof bytes));
}

TEST(MinidriverCacheFile, RefusesAnythingButSixBytes) {
  const u8 bytes[7] = {0, 9, 9, 9, 9, 9, 9};
  MdCacheFile file;
  file.filesFreshness = 42;
  for (u32 length : {0u, 5u, 7u}) {
    EXPECT_FALSE(file.Parse(bytes, length)) << length;
    EXPECT_EQ(file.filesFreshness, 42);
  }
  EXPECT_FALSE(file.Parse(nullptr, 6));
}

TEST(MinidriverCacheFile, BumpsEachCounterWithinItsWidth) {
  MdCacheFile zero;
  EXPECT_EQ(zero.CombinedCounter(), 0u);
  MdCacheFile file;
  file.Bump(false, true, false);
  EXPECT_EQ(file.CombinedCounter(), 0x00001000u);

  // Only twelve bits of the containers counter take part.
  MdCacheFile high;
  high.containersFreshness = 0x1000;
  EXPECT_EQ(high.CombinedCounter(), 0u);

  MdCacheFile full;
  full.pinsFreshness = 0xFF;
  full.containersFreshness = 0xFFFF;
  full.filesFreshness = 0xFFFF;
  full.Bump(true, true, true);
  EXPECT_EQ(full, MdCacheFile());

  MdCacheFile some;
  some.Bump(true, false, true);
  EXPECT_EQ(some.pinsFreshness, 1);
  EXPECT_EQ(some.containersFreshness, 0);
  EXPECT_EQ(some.filesFreshness, 1);
  EXPECT_NE(some, MdCacheFile());
}

std::vector<u8> Record(const std::string& name, u8 flags, u16 signatureBits, u16 exchangeBits) {
  std::vector<u8> out(kMdContainerRecordSize, 0);
  for (size_t i = 0; i < name.size(); ++i) out[2 * i] = static_cast<u8>(name[i]);
  out[80] = flags;
  out[82] = static_cast<u8>(signatureBits);
  out[83] = static_cast<u8>(signatureBits >> 8);
  out[84] = static_cast<u8>(exchangeBits);
  out[85] = static_cast<u8>(exchangeBits >> 8);
  return out;
}

TEST(MinidriverContainerMap, ReadsWholeRecordsUpToTheLimit) {
  std::vector<u8> file = Record("first", 3, 0, 2048);
  std::vector<u8> second = Record("second", 1, 256, 0);
  file.insert(file.end(), second.begin(), second.end());
  file.push_back(0x55);  // a partial record is not one

  std::vector<MdContainerRecord> records = MdParseContainerMap(file.data(), static_cast<u32>(file.size()), 15);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].NameBytes(), "first");
  EXPECT_TRUE(records[0].IsValid());
  EXPECT_EQ(records[0].flags, 3);
  EXPECT_EQ(records[0].KeyBits(kMdKeySpecExchange), 2048);
  EXPECT_EQ(records[0].KeyBits(kMdKeySpecSignature), 0);
  EXPECT_EQ(records[1].NameBytes(), "second");
  EXPECT_EQ(records[1].signatureKeyBits, 256);
  EXPECT_EQ(records[1].KeyBits(3), 0);
  EXPECT_FALSE(records[1].IsEmpty());

  EXPECT_TRUE(MdParseContainerMap(file.data(), 85, 15).empty());
  EXPECT_EQ(MdParseContainerMap(file.data(), static_cast<u32>(file.size()), 1).size(), 1u);

  std::vector<u8> big(1290 + 86, 0);
  EXPECT_EQ(MdParseContainerMap(big.data(), static_cast<u32>(big.size()), 15).size(), 15u);

  std::vector<u8> again = MdEncodeContainerMap(records, 2);
  EXPECT_EQ(again, std::vector<u8>(file.begin(), file.end() - 1));
}

TEST(MinidriverContainerMap, NamesOfFortyCharactersHaveNoTerminator) {
  std::string forty(40, 'x');
  forty[39] = 'Z';
  std::vector<u8> file = Record(forty, 1, 0, 1024);
  std::vector<MdContainerRecord> records = MdParseContainerMap(file.data(), 86, 15);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].NameBytes(), forty);

  MdContainerRecord record;
  EXPECT_TRUE(record.SetName(reinterpret_cast<const u8*>(forty.data()), 40));
  EXPECT_EQ(record.NameBytes(), forty);
  std::string longer(41, 'y');
  EXPECT_FALSE(record.SetName(reinterpret_cast<const u8*>(longer.data()), 41));
  EXPECT_EQ(record.NameBytes(), forty);
  // A shorter name zero-fills what the longer one left.
  EXPECT_TRUE(record.SetName(reinterpret_cast<const u8*>("ab"), 2));
  EXPECT_EQ(record.NameBytes(), "ab");
  u8 out[kMdContainerRecordSize];
  record.Serialize(out);
  for (u32 i = 4; i < 80; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(MinidriverContainerMap, UsedCountEndsAtTheLastNonEmptyRecord) {
  std::vector<MdContainerRecord> records(6);
  EXPECT_EQ(MdContainerMapUsedCount(records), 1u);
  records[0].exchangeKeyBits = 2048;
  records[3].signatureKeyBits = 256;
  EXPECT_EQ(MdContainerMapUsedCount(records), 4u);
  EXPECT_EQ(MdEncodeContainerMap(records, MdContainerMapUsedCount(records)).size(), 344u);
  EXPECT_EQ(MdEncodeContainerMap(records, 99).size(), 6u * 86);
}

TEST(MinidriverFiles, CertificateFileNames) {
  struct Case {
    u32 index;
    u32 spec;
    bool decimal;
    const char* name;
  } cases[] = {
      {7, kMdKeySpecExchange, true, "kxc07"},  {10, kMdKeySpecSignature, false, "ksc0a"},
      {10, kMdKeySpecSignature, true, "ksc10"}, {0, kMdKeySpecExchange, false, "kxc00"},
      {99, kMdKeySpecExchange, false, "kxc63"}, {99, kMdKeySpecSignature, true, "ksc99"},
      {100, kMdKeySpecExchange, false, ""},     {100, kMdKeySpecSignature, true, ""},
      {1, 3, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MdCertificateFileName(c.index, c.spec, c.decimal), c.name) << c.index << " " << c.spec;
  }
}

TEST(MinidriverFiles, KeyAlgorithmAndCompressionFromTheBytes) {
  for (u32 bits : {256u, 384u, 521u}) EXPECT_TRUE(MdIsEllipticSize(bits)) << bits;
  for (u32 bits : {0u, 512u, 1024u, 2048u, 255u, 520u}) EXPECT_FALSE(MdIsEllipticSize(bits)) << bits;
  const u8 der[] = {0x30, 0x82};
  const u8 packed[] = {0x01, 0x00, 0x10};
  EXPECT_FALSE(MdIsCompressedCertificate(der, 2));
  EXPECT_TRUE(MdIsCompressedCertificate(packed, 3));
  EXPECT_FALSE(MdIsCompressedCertificate(packed, 0));
}

}  // namespace

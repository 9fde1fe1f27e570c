#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/PrimeMdFiles.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Entry(u16 fid, u16 size, const std::string& name, const std::string& directory, u8 kind) {
  Bytes e(kPrimeFileEntrySize, 0);
  e[0] = static_cast<u8>(fid >> 8);
  e[1] = static_cast<u8>(fid);
  e[2] = static_cast<u8>(size >> 8);
  e[3] = static_cast<u8>(size);
  std::copy(name.begin(), name.end(), e.begin() + 4);
  std::copy(directory.begin(), directory.end(), e.begin() + 12);
  e[20] = kind;
  return e;
}

TEST(PrimeMdFiles, FileListTakesTheSmallerOfCountAndRoom) {
  // 22 bytes hold one entry whatever the count byte says.
  Bytes file = {5};
  const Bytes one = Entry(0xC000, 0x0345, "kxc00", "mscp", kPrimeFilePublic);
  file.insert(file.end(), one.begin(), one.end());
  std::vector<PrimeFileEntry> entries;
  ASSERT_TRUE(PrimeParseFileList(file.data(), static_cast<u32>(file.size()), &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fileId, 0xC000);
  EXPECT_EQ(entries[0].size, 0x0345);
  EXPECT_EQ(entries[0].name, "kxc00");
  EXPECT_EQ(entries[0].directory, "mscp");
  // The count byte limits a longer file.
  const Bytes two = Entry(0x7001, 34, "tinfo", "p11", kPrimeFilePublic);
  file.insert(file.end(), two.begin(), two.end());
  file[0] = 1;
  ASSERT_TRUE(PrimeParseFileList(file.data(), static_cast<u32>(file.size()), &entries));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_FALSE(PrimeParseFileList(file.data(), 1, &entries));

  // Written back: the count is the entries before the first free one.
  std::vector<PrimeFileEntry> list(3);
  list[0].fileId = 0xD000;
  list[0].name = "dat00";
  list[0].directory = "Vemox";
  list[2].fileId = 0xD002;
  Bytes out;
  ASSERT_TRUE(PrimeEncodeFileList(list, &out));
  EXPECT_EQ(out.size(), 1 + 3 * kPrimeFileEntrySize);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0xD0);
  list[0].name = "ninechars";
  EXPECT_FALSE(PrimeEncodeFileList(list, &out));
}

TEST(PrimeMdFiles, KeyIdentifiersAndContainerNames) {
  struct Case {
    std::string id;
    std::string name;
  } cases[] = {
      {"abc", "Vemox-0-abc"},
      {std::string("\x00\xFF", 2), "Vemox-1-AP8="},
      {"", "Vemox-0-"},
      {std::string(32, 'p'), "Vemox-0-" + std::string(32, 'p')},
      {std::string(35, 'q'), std::string(35, 'q')},
  };
  for (const Case& c : cases) {
    std::string name;
    ASSERT_TRUE(PrimeNameFromKeyId(reinterpret_cast<const u8*>(c.id.data()), static_cast<u32>(c.id.size()), &name));
    EXPECT_EQ(name, c.name);
    std::string id;
    ASSERT_TRUE(PrimeKeyIdFromName(name, &id));
    EXPECT_EQ(id, c.id);
  }
  std::string name;
  const std::string printable41(41, 'r');
  EXPECT_FALSE(PrimeNameFromKeyId(reinterpret_cast<const u8*>(printable41.data()), 41, &name));
  // 25 binary bytes make 36 Base64 characters: more than 32.
  const Bytes binary(25, 0x01);
  EXPECT_FALSE(PrimeNameFromKeyId(binary.data(), 25, &name));
  const Bytes fits(24, 0x01);
  EXPECT_TRUE(PrimeNameFromKeyId(fits.data(), 24, &name));
  EXPECT_EQ(name.size(), 40u);
}

TEST(PrimeMdFiles, DataRecordsRoundTripAndRejectBrokenElements) {
  PrimeDataRecord record;
  record.dataType = 0x80000001;
  record.flags = 1;
  record.application = "app";
  record.label = "label";
  record.value = std::string(300, 'v');
  const Bytes encoded = PrimeEncodeDataRecord(record);
  // The data type's top bit takes a leading zero byte.
  EXPECT_EQ(Bytes(encoded.begin() + 4, encoded.begin() + 11), Bytes({0x80, 0x05, 0x00, 0x80, 0x00, 0x00, 0x01}));
  PrimeDataRecord back;
  ASSERT_TRUE(PrimeParseDataRecord(encoded.data(), static_cast<u32>(encoded.size()), &back));
  EXPECT_EQ(back.dataType, record.dataType);
  EXPECT_EQ(back.flags, 1u);
  EXPECT_EQ(back.application, "app");
  EXPECT_EQ(back.objectId, "");
  EXPECT_EQ(back.value, record.value);

  // Any order, unknown tags skipped.
  const Bytes reordered = {0x30, 0x0A, 0x85, 0x01, 'x', 0x99, 0x01, 0x00, 0x80, 0x02, 0x01, 0x02};
  ASSERT_TRUE(PrimeParseDataRecord(reordered.data(), static_cast<u32>(reordered.size()), &back));
  EXPECT_EQ(back.value, "x");
  EXPECT_EQ(back.dataType, 0x0102u);
  for (const Bytes& broken : {Bytes{0x30, 0x05, 0x85, 0x09, 'x'}, Bytes{0x31, 0x00}, Bytes{0x30},
                              Bytes{0x30, 0x07, 0x80, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}}) {
    EXPECT_FALSE(PrimeParseDataRecord(broken.data(), static_cast<u32>(broken.size()), &back));
  }
}

TEST(PrimeMdFiles, LabelsFileLeavesOutEmptyLabels) {
  std::vector<PrimeLabelNode> nodes(3);
  nodes[0].container = 2;
  nodes[0].privateKey = "pk";
  nodes[0].certificate = "ct";
  nodes[1].container = 5;  // nothing to keep
  nodes[2].container = 0;
  nodes[2].publicKey = "pub";
  const Bytes encoded = PrimeEncodeLabels(nodes);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 13),
            Bytes({0x30, 0x0B, 0x04, 0x01, 0x02, 0x80, 0x02, 'p', 'k', 0x82, 0x02, 'c', 't'}));
  std::vector<PrimeLabelNode> back;
  ASSERT_TRUE(PrimeParseLabels(encoded.data(), static_cast<u32>(encoded.size()), &back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].container, 0);
  EXPECT_EQ(back[1].publicKey, "pub");
  const Bytes broken = {0x30, 0x03, 0x04, 0x02, 0x01};
  EXPECT_FALSE(PrimeParseLabels(broken.data(), static_cast<u32>(broken.size()), &back));
  EXPECT_TRUE(PrimeEncodeLabels({}).empty());
}

TEST(PrimeMdFiles, KeyMapRecordsAndTokenInfo) {
  const u8 record[8] = {0x01, 0x10, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01};
  PrimeKeyMapEntry entry = PrimeParseKeyMapRecord(record);
  EXPECT_EQ(entry.keyId, 0x10);
  EXPECT_EQ(entry.pinRole, 1);
  EXPECT_EQ(entry.bits, 2048u);
  EXPECT_TRUE(entry.exchange);
  EXPECT_EQ(entry.container, 0);
  EXPECT_EQ(PrimeDescribeKey(entry), "0x10 rsa-2048 pin1 (keyexchange / container 0)");
  const u8 free[8] = {0x00, 0x13, 0x04, 0x01, 0x01, 0x01, 0x00, 0x04};
  entry = PrimeParseKeyMapRecord(free);
  EXPECT_EQ(entry.container, 0xFF);
  EXPECT_EQ(PrimeDescribeKey(entry), "0x13 ecc-256  pin2 (signature / unused)");
  EXPECT_EQ(PrimeKeyType(true, true, 384), 7);
  EXPECT_EQ(PrimeKeyType(true, false, 521), 5);
  EXPECT_EQ(PrimeKeyType(false, false, 2048), kPrimeKeyRsaSignature);

  Bytes info = {0x01, 0x20, 'C', 'a', 'r', 'd'};
  info.resize(34, ' ');
  std::string label;
  ASSERT_TRUE(PrimeParseTokenInfo(info.data(), 34, &label));
  EXPECT_EQ(label, "Card");
  EXPECT_FALSE(PrimeParseTokenInfo(info.data(), 33, &label));
  info[1] = 0x21;
  EXPECT_FALSE(PrimeParseTokenInfo(info.data(), 34, &label));
}

}  // namespace

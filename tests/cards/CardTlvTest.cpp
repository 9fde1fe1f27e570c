// The BER-TLV helpers on well-formed, short and hostile input.
#include "cards/CardTlv.h"

#include "cards/CardTestSupport.h"

namespace {

// Checks the functions that read, remove, add, sum and search TLV headers, using small hex inputs
// whose lengths are exact, too large or cut off. Stripping and prepending work in place and take
// the length as input and output, so the refused cases also check that the length stays as it was.
// Prepended headers are read back with the parser, which ties the two directions together.
TEST(CardTlv, ParsesTheThreeLengthForms) {
  struct Case {
    const char* hex;
    bool ok;
    u32 header;
    u32 value;
  } cases[] = {
      {"5A 02 01 02", true, 2, 2},         {"5A 81 01 AA", true, 3, 1},
      {"5A 82 00 01 AA", true, 4, 1},      {"5A 03 01 02", false, 0, 0},  // value runs past the end
      {"5A", false, 0, 0},                 {"5A 83 00 00 01 AA", false, 0, 0},
      {"5A 81", false, 0, 0},              {"5A 82 01", false, 0, 0},
      {"5A 82 FF FF 00", false, 0, 0},     {"5A 00", true, 2, 0},
  };
  for (const Case& c : cases) {
    Bytes b = Hex(c.hex);
    // 99 is not an expected result of any case, so an output that was never written shows up as a
    // mismatch.
    u32 header = 99;
    u32 value = 99;
    EXPECT_EQ(CardParseTlvLength(b.data(), static_cast<u32>(b.size()), &header, &value), c.ok) << c.hex;
    if (c.ok) {
      EXPECT_EQ(header, c.header) << c.hex;
      EXPECT_EQ(value, c.value) << c.hex;
    }
  }
}

TEST(CardTlv, StripsOnlyAnExactElementOfTheTag) {
  Bytes b = Hex("7F 03 01 02 03");
  u32 length = static_cast<u32>(b.size());
  ASSERT_EQ(CardStripTlvHeader(0x7F, b.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + length), Hex("01 02 03"));

  // In turn: another tag, a length past the end, one byte left over, and a tag without a length.
  for (const char* hex : {"7E 01 00", "7F 02 01", "7F 01 01 02", "7F"}) {
    Bytes bad = Hex(hex);
    u32 n = static_cast<u32>(bad.size());
    EXPECT_EQ(CardStripTlvHeader(0x7F, bad.data(), &n), 0x13u) << hex;
    EXPECT_EQ(n, bad.size()) << hex;
  }
}

TEST(CardTlv, PrependsTheShortestHeaderWithinTheCapacity) {
  // The sizes sit on both sides of each change of form: 127 and 128, 255 and 256. 65535 is the
  // most two length bytes can hold.
  for (u32 size : {0u, 1u, 127u, 128u, 255u, 256u, 65535u}) {
    std::vector<u8> b(size + 4, 0xEE);
    for (u32 i = 0; i < size; ++i) b[i] = static_cast<u8>(i);
    u32 length = size;
    ASSERT_EQ(CardPrependTlvHeader(0x53, b.data(), &length, static_cast<u32>(b.size())), CKR_OK) << size;
    const u32 header = size < 128 ? 2 : size <= 255 ? 3 : 4;
    EXPECT_EQ(length, size + header);
    u32 h = 0;
    u32 v = 0;
    ASSERT_TRUE(CardParseTlvLength(b.data(), length, &h, &v));
    EXPECT_EQ(h, header);
    EXPECT_EQ(v, size);
    if (size) {
      // The last value byte proves the whole value moved up behind the header: for size 256 it is
      // b[259], which must be 0xFF.
      EXPECT_EQ(b[header + size - 1], static_cast<u8>(size - 1));
    }
  }
  // Three value bytes and a two-byte header need 5 bytes, one more than the capacity of 4.
  Bytes small(4, 0);
  u32 length = 3;
  EXPECT_EQ(CardPrependTlvHeader(0x53, small.data(), &length, 4), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 3u);
  // There is room for value and header here, but 65536 no longer fits two length bytes, so the
  // error differs from the one for a small buffer.
  std::vector<u8> big(65540);
  length = 65536;
  EXPECT_EQ(CardPrependTlvHeader(0x53, big.data(), &length, static_cast<u32>(big.size())), 0x13u);
}

TEST(CardTlv, TotalLengthOfConsecutiveElements) {
  struct Case {
    const char* hex;
    u32 count;
    u32 total;
  } cases[] = {
      {"30 02 01 02 31 01 05", 2, 7},
      {"30 02 01 02 31 01 05", 1, 4},
      {"30 02 01 02 FF FF 00", 5, 4},       // padding ends the sum
      {"30 02 01 02 31 00", 5, 4},          // an empty element too
      {"30 83 00 00 01", 1, 0},             // a longer length form counts 0
      {"30 05 01", 1, 7},                   // claims more than remains
      {"00 01", 1, 2},                      // below 3 bytes: the whole when not all zero
      {"00 00", 1, 0},
      {"30 81", 3, 2},
  };
  // The count is an upper limit: 30 02 01 02 gives 4 and 31 01 05 gives 3, so two elements sum to
  // 7 and one to 4. Both functions must agree on every row.
  for (const Case& c : cases) {
    Bytes b = Hex(c.hex);
    EXPECT_EQ(CardTlvTotalLength(b.data(), static_cast<u32>(b.size()), c.count), c.total) << c.hex;
    EXPECT_EQ(CardTlvLength(b.data(), static_cast<u32>(b.size()), c.count), c.total) << c.hex;
  }
}

TEST(CardTlv, FindsTaggedRecordsInsideTheBuffer) {
  // Each record is a four-byte tag, one length byte and the value, so finding the second means
  // stepping over the 4 + 1 + 2 bytes of the first.
  Bytes b = Hex("5F C1 05 01 02 AA BB  5F C1 05 02 01 CC  5F C1 05 03 04 01");
  const u8* value = nullptr;
  u32 length = 0;
  ASSERT_TRUE(CardFindTaggedRecord(0x5FC10502, b.data(), static_cast<u32>(b.size()), &value, &length));
  EXPECT_EQ(Bytes(value, value + length), Hex("CC"));
  ASSERT_TRUE(CardFindTaggedRecord(0x5FC10501, b.data(), static_cast<u32>(b.size()), &value, &length));
  EXPECT_EQ(length, 2u);
  // The last entry claims four bytes and has one: never read past the end.
  EXPECT_FALSE(CardFindTaggedRecord(0x5FC10503, b.data(), static_cast<u32>(b.size()), &value, &length));
  EXPECT_FALSE(CardFindTaggedRecord(0x11223344, b.data(), static_cast<u32>(b.size()), &value, &length));
  // Four bytes hold the whole tag but not its length byte, so the record does not count as found.
  EXPECT_FALSE(CardFindTaggedRecord(0x5FC10501, b.data(), 4, &value, &length));
}

}  // namespace

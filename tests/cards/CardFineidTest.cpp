// The FINEID file header: the FCP of a file, a directory (with and without
// its name) and a key file, the access nibbles of the generic conditions,
// and the room it needs.
#include <gtest/gtest.h>

#include "cards/CardFineid.h"
#include "common/Bytes.h"

namespace {

using testbytes::Bytes;
using testbytes::Hex;

TEST(CardFineid, FormatsFileHeadersWithAccessNibbles) {
  CCardFineid card(nullptr);
  const Bytes name = Hex("A000000063504B43532D3135");
  // read, update, key use, create, delete: never, PIN 1, PIN 2, officer, always.
  const u8 mixed[5] = {0x00, 0x01, 0x02, 0x80, 0xFF};
  const u8 open[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const struct {
    u32 kind;
    u16 fid;
    u32 size;
    const u8* access;
    bool named;
    const char* header;
  } cases[] = {
      {kSetecFileTransparent, 0x4301, 0x0123, mixed, false,
       "6217 80020123 820101 83024301 8603F10FFF 85020000 8A0100"},
      {kSetecFileDirectory, 0x5015, 0, mixed, true,
       "6225 81020000 820138 83025015 860333 0FFF 85020000 8A0100 840CA000000063504B43532D3135"},
      {kSetecFileDirectory, 0x4B00, 0, open, false,
       "6217 81020000 820138 83024B00 8603000FFF 85020000 8A0100"},
      {kSetecFileKey, 0x4B01, 2048, mixed, false, "6217 81020800 820111 83024B01 86032222FF 85020000 8A0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    u8 header[kSetecHeaderSize];
    u32 length = sizeof header;
    ASSERT_EQ(card.FormatFileHeader(c.kind, c.fid, c.size, c.access, c.named ? name.data() : nullptr,
                                    c.named ? static_cast<u32>(name.size()) : 0, header, &length),
              CKR_OK);
    EXPECT_EQ(Bytes(header, header + length), Hex(c.header));
  }
  u8 small[kSetecHeaderSize - 1];
  u32 length = sizeof small;
  EXPECT_EQ(card.FormatFileHeader(kSetecFileTransparent, 0x4301, 1, open, nullptr, 0, small, &length),
            CKR_DEVICE_ERROR);
  u8 header[kSetecHeaderSize];
  length = sizeof header;
  EXPECT_EQ(card.FormatFileHeader(kSetecFilePin, 0x0001, 1, open, nullptr, 0, header, &length),
            CKR_DEVICE_ERROR);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>

#include "core/Memory.h"

namespace {

TEST(MemoryTest, SecureWipeEndsWithZerosAndStaysInBounds) {
  u8 block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SecureWipe(block + 1, 6);
  const u8 expected[8] = {1, 0, 0, 0, 0, 0, 0, 8};
  EXPECT_EQ(0, std::memcmp(block, expected, sizeof block));
  SecureWipe(nullptr, 5);  // must not crash
  SecureWipe(block, 0);
  EXPECT_EQ(1, block[0]);
}

TEST(MemoryTest, MemCompareTable) {
  const u8 low[] = {0x01, 0x7F, 0x00};
  const u8 high[] = {0x01, 0x80, 0x00};
  struct Case {
    const void* a;
    const void* b;
    u32 n;
    i32 expected;
  } cases[] = {
      {low, high, 3, -1},     // bytes are unsigned: 0x80 is above 0x7F
      {high, low, 3, 1},      //
      {low, low, 3, 0},       //
      {low, high, 1, 0},      // difference beyond n is not seen
      {low, high, 0, 0},      //
      {nullptr, high, 3, 0},  // a null pointer compares equal
      {low, nullptr, 3, 0},   //
      {nullptr, nullptr, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, MemCompare(c.a, c.b, c.n)) << "n=" << c.n;
  }
}

TEST(MemoryTest, MemEqualConstantTimeTable) {
  const u8 mac[] = {0x10, 0x20, 0x30, 0x40};
  const u8 lastWrong[] = {0x10, 0x20, 0x30, 0x41};
  const u8 firstWrong[] = {0x90, 0x20, 0x30, 0x40};
  struct Case {
    const void* a;
    const void* b;
    u32 n;
    bool expected;
  } cases[] = {
      {mac, mac, 4, true},          //
      {mac, lastWrong, 4, false},   // a difference in the last byte counts
      {mac, firstWrong, 4, false},  // and in the first
      {mac, lastWrong, 3, true},    // beyond n it is not seen
      {mac, nullptr, 4, false},     // nothing to compare is no match
      {nullptr, nullptr, 0, true},  //
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, MemEqualConstantTime(c.a, c.b, c.n)) << "n=" << c.n;
}

TEST(MemoryTest, MemCopyCopiesFromTheFrontAndIgnoresNulls) {
  char text[] = "abcdef";
  MemCopy(text, "XY", 2);
  EXPECT_STREQ("XYcdef", text);
  MemCopy(text, nullptr, 3);
  MemCopy(nullptr, "abc", 3);
  MemCopy(text, text, 6);
  MemCopy(text, "Q", 0);
  EXPECT_STREQ("XYcdef", text);
  // From the front, one byte at a time: an upward overlap repeats the head.
  char run[] = "ab____";
  MemCopy(run + 2, run, 4);
  EXPECT_STREQ("ababab", run);
}

TEST(MemoryTest, MemMoveHandlesOverlapBothWays) {
  char up[] = "abcdef";
  MemMove(up + 2, up, 4);
  EXPECT_STREQ("ababcd", up);
  char down[] = "abcdef";
  MemMove(down, down + 2, 4);
  EXPECT_STREQ("cdefef", down);
  MemMove(nullptr, down, 3);
  MemMove(down, nullptr, 3);
  EXPECT_STREQ("cdefef", down);
}

TEST(MemoryTest, MemSetFillsOnlyN) {
  u8 block[4] = {9, 9, 9, 9};
  MemSet(block, 0x5A, 3);
  EXPECT_EQ(0x5A, block[2]);
  EXPECT_EQ(9, block[3]);
  MemSet(nullptr, 0, 4);
  MemSet(block, 0, 0);
  EXPECT_EQ(0x5A, block[0]);
}

TEST(MemoryTest, MemFindTable) {
  const char block[] = "abcabd";  // searched over 6 bytes
  struct Case {
    const void* block;
    u32 length;
    const void* pattern;
    u32 patternLength;
    int expectedOffset;  // -1 for not found
  } cases[] = {
      {block, 6, "abd", 3, 3},    //
      {block, 6, "ab", 2, 0},     //
      {block, 6, "d", 1, 5},      // last byte
      {block, 5, "abd", 3, -1},   // block cut before the match
      {block, 6, "abx", 3, -1},   //
      {block, 2, "abc", 3, -1},   // pattern longer than the block
      {block, 6, "", 0, 0},       // empty pattern at the start
      {block, 6, nullptr, 0, 0},  //
      {block, 6, nullptr, 2, -1}, {nullptr, 6, "a", 1, -1}, {nullptr, 0, "", 0, -1},
  };
  for (const Case& c : cases) {
    const void* found = MemFind(c.block, c.length, c.pattern, c.patternLength);
    if (c.expectedOffset < 0) {
      EXPECT_EQ(nullptr, found) << c.length << "/" << c.patternLength;
    } else {
      EXPECT_EQ(static_cast<const char*>(c.block) + c.expectedOffset, found)
          << c.length << "/" << c.patternLength;
    }
  }
}

}  // namespace

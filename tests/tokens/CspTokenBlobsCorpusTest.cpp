// Replays the CryptoAPI-backed token's blob fuzz corpus through its target
// in the normal run, and the encodings' edge cases.
#include <gtest/gtest.h>

#include "../../fuzz/CspTokenBlobsFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"

namespace {

TEST(CspTokenBlobsCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("csptokenblobs", fuzz::CspTokenBlobsFuzzOne);
}

TEST(CspTokenBlobs, DataObjectsNeedAValueAndNamesNeedTheirShape) {
  CBuffer empty, application, value, out;
  application.SetText("app");
  EXPECT_NE(TokenCspEncodeDataObject(application, empty, empty, empty, out), 0u);
  value.SetText("v");
  ASSERT_EQ(TokenCspEncodeDataObject(application, empty, empty, value, out), 0u);
  const u8 expected[] = {0x30, 0x0C, 0x80, 0x03, 'a', 'p', 'p', 0x81, 0x00, 0x82, 0x00, 0x04, 0x01, 'v'};
  ASSERT_EQ(out.GetLength(), sizeof expected);
  EXPECT_EQ(std::memcmp(out.GetData(), expected, sizeof expected), 0);
  CBuffer a, l, o, v;
  EXPECT_TRUE(TokenCspDecodeDataObject(out.GetData(), out.GetLength(), a, l, o, v));
  EXPECT_TRUE(v.IsEqual(value));
  // Without its value the encoding is none.
  const u8 noValue[] = {0x30, 0x05, 0x80, 0x03, 'a', 'p', 'p'};
  EXPECT_FALSE(TokenCspDecodeDataObject(noValue, sizeof noValue, a, l, o, v));

  EXPECT_TRUE(TokenCspIsOwnContainerName("01040000-0203-2026-1219-163000000000"));
  EXPECT_FALSE(TokenCspIsOwnContainerName("abcdefab-cdef-abcd-efab-cdefabcdefab"));
  EXPECT_FALSE(TokenCspIsOwnContainerName("01040000-0203-2026-1219-16300000000"));
  EXPECT_EQ(TokenCspHashAlgForLength(35), 0x8004u);
  EXPECT_EQ(TokenCspHashAlgForLength(51), 0x800Cu);
  EXPECT_EQ(TokenCspHashAlgForLength(36), 0u);
  EXPECT_EQ(TokenCspHashLengthForAlg(0x800D), 48u);
}

}  // namespace

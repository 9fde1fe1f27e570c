// "Custom Key Info": the text a key's token data makes, and the reader of
// texts that come back from Windows, as a table and over the fuzz corpus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/KspCustomKeyInfoFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"
#include "winprov/ksp/KspCustomKeyInfo.h"

namespace {

TEST(KspCustomKeyInfo, TheTextOfAKeysToken) {
  std::string text;
  ASSERT_TRUE(KspCustomKeyInfo("R", "1234", 0x0D, 5, &text));
  EXPECT_EQ(text, "R,1234,13,5");
  ASSERT_TRUE(KspCustomKeyInfo(nullptr, nullptr, 0, 100, &text));
  EXPECT_EQ(text, ",,0,100");
  EXPECT_FALSE(KspCustomKeyInfo("Reader, A", "1", 0, 1, &text));
  EXPECT_FALSE(KspCustomKeyInfo("Reader", "1,2", 0, 1, &text));
}

TEST(KspCustomKeyInfo, ReadingTextsBack) {
  ContextEnsure(false);
  struct Case {
    std::string bytes;  // with its NUL where it has one
    int lengthChange;   // added to the bytes' length
    bool ok;
    const char* reader;
    const char* serial;
    u32 flags;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"R,1234,13,5" + nul, 0, true, "R", "1234", 13},
      {"No Such Reader,ABC,0x10" + nul, 0, true, "No Such Reader", "ABC", 16},
      {",,7" + nul, 0, true, "", "", 7},
      {"R,1234,x" + nul, 0, true, "R", "1234", 0},
      {"R,1234,13,5" + nul, -1, false, nullptr, nullptr, 0},  // the length without the NUL
      {"R,1234,13,5" + nul + "x", 0, false, nullptr, nullptr, 0},
      {"R,1234,13,5", 0, false, nullptr, nullptr, 0},
      {"R,1234," + nul, 0, false, nullptr, nullptr, 0},
      {"R,1234" + nul, 0, false, nullptr, nullptr, 0},
      {"R" + nul + ",1,2" + nul, 0, false, nullptr, nullptr, 0},
      {nul, 0, false, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<char> text(c.bytes.begin(), c.bytes.end());
    u32 slot = 99, flags = 0;
    const char* reader = nullptr;
    const char* serial = nullptr;
    const bool ok = KspParseCustomKeyInfo(text.data(), static_cast<u32>(text.size() + c.lengthChange), &slot,
                                          &reader, &serial, &flags);
    ASSERT_EQ(ok, c.ok);
    if (!ok) continue;
    EXPECT_STREQ(reader, c.reader);
    EXPECT_STREQ(serial, c.serial);
    EXPECT_EQ(flags, c.flags);
    // No token list entry has that reader name here.
    EXPECT_EQ(slot, 0u);
  }
  u32 slot = 0, flags = 0;
  const char* reader = nullptr;
  const char* serial = nullptr;
  EXPECT_FALSE(KspParseCustomKeyInfo(nullptr, 4, &slot, &reader, &serial, &flags));
}

TEST(KspCustomKeyInfoCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("kspkeyinfo", fuzz::KspCustomKeyInfoFuzzOne);
}

}  // namespace

// The remote-token list text: what is read from it, what is skipped, the
// text written for a list and its room, and the corpus of the fuzz target.
#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/RtkTokenListFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "core/ContextLifetime.h"
#include "tokens/RtkTokenList.h"
#include "tokens/TokenRTK.h"

namespace {

TEST(RtkTokenList, ReadsRecordsAndSkipsIncompleteOnes) {
  const struct {
    const char* text;
    size_t records;
    size_t namesOfFirst;
  } cases[] = {
      {"0x00000100,Remote 9;L,S,M,Mo,0x0000040C,0x01020304;A,B", 1, 2},
      {"100,D;L,S,M,Mo,40C,1020304;", 1, 1},  // no "0x", an empty rest: one empty name
      {"0x1,D;L,S,M,Mo,0x1|0x2,D;L,S,M,Mo,0x1,0x2;N", 1, 1},  // first lacks the versions
      {"0x1,D;L,S,M,Mo,0x1,0x2", 0, 0},                      // no second ";"
      {"0x1;L,S,M,Mo,0x1,0x2;N", 0, 0},                      // no description
      {"0x5,D;L,S,M,Mo,0,0;A|0x5,E;L,S,M,Mo,0,0;B,C", 1, 3},  // a key twice adds its names
      {"", 0, 0},
      {"|||", 0, 0},
  };
  for (const auto& c : cases) {
    const RtkTokenList list = ParseRtkTokenList(c.text);
    ASSERT_EQ(list.size(), c.records) << c.text;
    if (c.records) {
      EXPECT_EQ(list[0].certificates.size(), c.namesOfFirst) << c.text;
    }
  }
  EXPECT_TRUE(ParseRtkTokenList(nullptr).empty());
  const RtkTokenList list = ParseRtkTokenList("0x00000100,Remote 9;L,S,M,Mo,0x0000040C,0x01020304;A,B");
  EXPECT_EQ(list[0].key, 0x100u);
  EXPECT_EQ(list[0].description, "Remote 9");
  EXPECT_EQ(list[0].model, "Mo");
  EXPECT_EQ(list[0].flags, 0x40Cu);
  EXPECT_EQ(list[0].versions, 0x01020304u);
  EXPECT_EQ(list[0].certificates[1].name, "B");
  EXPECT_TRUE(list[0].certificates[1].value.empty());
}

TEST(RtkTokenList, WritesTheTextItReads) {
  RtkTokenList list(2);
  list[0] = {0x64, "Soft", "Label", "0001", "Maker", "Model", 0x40D, 0x01000200, {{"AB12", "x"}, {"CD34", "y"}}, 0};
  list[1] = {0x65, "Card", "Other", "0002", "Maker", "Model", 0, 0, {{"EF56", "z"}}, 0};
  const std::string text = RtkFormatTokenList(list);
  EXPECT_EQ(text,
            "0x00000064,Soft;Label,0001,Maker,Model,0x0000040D,0x01000200;AB12,CD34|"
            "0x00000065,Card;Other,0002,Maker,Model,0x00000000,0x00000000;EF56");
  EXPECT_EQ(ParseRtkTokenList(text.c_str()).size(), 2u);
  EXPECT_EQ(RtkFormatTokenList({}), "");
  // Names that would overrun the room of the list are left out.
  RtkTokenList big(1);
  big[0].certificates = {{std::string(400, 'N'), ""}, {"SHORT", ""}};
  const std::string cut = RtkFormatTokenList(big);
  EXPECT_EQ(cut.find('N'), std::string::npos);
  EXPECT_NE(cut.find("SHORT"), std::string::npos);
  const u8 field[8] = {'a', ',', 'b', ';', 'c', '|', ' ', ' '};
  EXPECT_EQ(RtkFieldText(field, sizeof field), "abc");
}

TEST(RtkTokenList, RemoteSlotDescriptions) {
  EXPECT_EQ(CTokenRTK::MakeSlotDescription(403, "Remote 12"), "Remote R3");
  EXPECT_EQ(CTokenRTK::MakeSlotDescription(400, "Reader 1 2  "), "Reader R0");
  EXPECT_EQ(CTokenRTK::MakeSlotDescription(431, std::string(70, 'x')), std::string(59, 'x') + " R31");
  EXPECT_EQ(CTokenRTK::MakeSlotDescription(12, "Remote 12"), "Remote 12");
}

TEST(RtkTokenListCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("rtktokenlist", fuzz::RtkTokenListFuzzOne);
}

}  // namespace

// The ISO 7816-4 card simulator on its own, without a reader in between.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "common/Bytes.h"
#include "sim/CardSim.h"
#include "sim/SimApdu.h"

namespace {

using Bytes = std::vector<u8>;
using testbytes::Counting;

u16 Sw(const Bytes& response) {
  return response.size() < 2 ? 0 : static_cast<u16>((response[response.size() - 2] << 8) | response.back());
}
Bytes Data(const Bytes& response) { return Bytes(response.begin(), response.end() - 2); }

TEST(PcscSimApdu, ParsesEveryCaseAndRefusesBrokenLengths) {
  struct Case {
    Bytes bytes;
    bool ok;
    size_t nc;
    bool hasLe;
    u32 le;
    bool extended;
  };
  const Case cases[] = {
      {{0x00, 0xA4, 0x00, 0x00}, true, 0, false, 0, false},                               // case 1
      {{0x00, 0xB0, 0x00, 0x00, 0x10}, true, 0, true, 16, false},                         // case 2S
      {{0x00, 0xB0, 0x00, 0x00, 0x00}, true, 0, true, 256, false},                        // Le 00 is 256
      {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, true, 2, false, 0, false},             // case 3S
      {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00}, true, 2, true, 256, false},      // case 4S
      {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00}, true, 0, true, 256, true},             // case 2E
      {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00}, true, 0, true, 65536, true},           // Le 0000 is 65536
      {{0x00, 0xA4, 0x00, 0x0C, 0x00, 0x00, 0x02, 0x3F, 0x00}, true, 2, false, 0, true},  // case 3E
      {{0x00, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00, 0x10}, true, 2, true, 16, true},  // 4E
      {{}, false, 0, false, 0, false},
      {{0x00, 0xA4, 0x00}, false, 0, false, 0, false},
      {{0x00, 0xA4, 0x00, 0x00, 0x03, 0x3F, 0x00}, false, 0, false, 0, false},  // Lc beyond the data
      {{0x00, 0xA4, 0x00, 0x00, 0x01, 0x3F, 0x00, 0x00, 0x00}, false, 0, false, 0, false},  // bytes left over
      {{0x00, 0xA4, 0x00, 0x00, 0x00, 0x00}, false, 0, false, 0, false},              // 6 bytes, 00 first
      {{0x00, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F}, false, 0, false, 0, false},  // extended Lc 0
      {{0x00, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x03, 0x3F, 0x00}, false, 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SimApdu apdu;
    ASSERT_EQ(SimApdu::Parse(c.bytes, &apdu), c.ok) << ::testing::PrintToString(c.bytes);
    if (!c.ok) continue;
    EXPECT_EQ(apdu.data.size(), c.nc);
    EXPECT_EQ(apdu.hasLe, c.hasLe);
    EXPECT_EQ(apdu.le, c.le);
    EXPECT_EQ(apdu.extended, c.extended);
  }
}

// MF 3F00 / DF 5000 / EF 5001 (300 bytes), EF 2F00 (10 bytes) under the MF.
class PcscCardSim : public ::testing::Test {
 protected:
  void SetUp() override {
    const u16 df[] = {0x5000};
    const u16 deep[] = {0x5000, 0x5001};
    const u16 top[] = {0x2F00};
    ASSERT_TRUE(card_.Files().AddDf(df));
    ASSERT_TRUE(card_.Files().AddEf(deep, Counting(300, 7, 1)));
    ASSERT_TRUE(card_.Files().AddEf(top, Counting(10, 7, 1)));
  }
  Bytes Send(std::initializer_list<u8> apdu) { return card_.Process(Bytes(apdu)); }

  CardSim card_;
};

TEST_F(PcscCardSim, TreeRefusesDuplicatesAndMissingParents) {
  const u16 again[] = {0x5000};
  const u16 orphan[] = {0x6000, 0x6001};
  const u16 underEf[] = {0x2F00, 0x0001};
  const u16 master[] = {0x3F00};
  EXPECT_FALSE(card_.Files().AddDf(again));
  EXPECT_FALSE(card_.Files().AddEf(orphan, {}));
  EXPECT_FALSE(card_.Files().AddEf(underEf, {}));
  EXPECT_FALSE(card_.Files().AddDf(master));
}

TEST_F(PcscCardSim, SelectFindsFilesByIdAndPath) {
  struct Case {
    Bytes apdu;
    u16 sw;
    u16 selected;  // id of the file selected afterwards
  };
  // Each row starts from the master file.
  const Case cases[] = {
      {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x00}, 0x9000, 0x5000},
      {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}, 0x9000, 0x2F00},
      {{0x00, 0xA4, 0x00, 0x0C}, 0x9000, 0x3F00},                    // no data: the MF
      {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x01}, 0x6A82, 0x3F00},  // not a child of the MF
      {{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x00, 0x50, 0x01}, 0x9000, 0x5001},
      {{0x00, 0xA4, 0x08, 0x0C, 0x06, 0x3F, 0x00, 0x50, 0x00, 0x50, 0x01}, 0x9000, 0x5001},
      {{0x00, 0xA4, 0x09, 0x0C, 0x04, 0x50, 0x00, 0x50, 0x01}, 0x9000, 0x5001},
      {{0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x00, 0x50, 0x02}, 0x6A82, 0x3F00},
      {{0x00, 0xA4, 0x08, 0x0C, 0x03, 0x50, 0x00, 0x50}, 0x6A80, 0x3F00},  // odd path
      {{0x00, 0xA4, 0x08, 0x0C}, 0x6700, 0x3F00},                          // path missing
      {{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x2F, 0x00}, 0x6A86, 0x3F00},
      {{0x00, 0xA4, 0x00, 0x01, 0x02, 0x2F, 0x00}, 0x6A86, 0x3F00},
  };
  for (const Case& c : cases) {
    card_.PowerOn();
    Bytes response = card_.Process(c.apdu);
    EXPECT_EQ(Sw(response), c.sw) << ::testing::PrintToString(c.apdu);
    EXPECT_EQ(Data(response).size(), 0u);
    EXPECT_EQ(card_.Files().Selected()->id, c.selected) << ::testing::PrintToString(c.apdu);
  }
  // From inside DF 5000: its child by id, the parent, and a sibling of it.
  EXPECT_EQ(Sw(Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x00})), 0x9000);
  EXPECT_EQ(Sw(Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x01})), 0x9000);
  EXPECT_EQ(Sw(Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00})), 0x9000);
  EXPECT_EQ(card_.Files().CurrentEf()->id, 0x2F00);
}

TEST_F(PcscCardSim, SelectAnswersFileControlParametersWhenAsked) {
  Bytes ef = Send({0x00, 0xA4, 0x08, 0x04, 0x04, 0x50, 0x00, 0x50, 0x01, 0x00});
  EXPECT_EQ(Sw(ef), 0x9000);
  EXPECT_EQ(Data(ef), (Bytes{0x62, 0x0B, 0x82, 0x01, 0x01, 0x83, 0x02, 0x50, 0x01, 0x80, 0x02, 0x01, 0x2C}));
  Bytes df = Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x00, 0x00});
  EXPECT_EQ(Data(df), (Bytes{0x62, 0x07, 0x82, 0x01, 0x38, 0x83, 0x02, 0x50, 0x00}));
  // Without Le (case 3) no data comes back; a short Le cuts the template.
  EXPECT_EQ(Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}), (Bytes{0x90, 0x00}));
  EXPECT_EQ(Data(Send({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x03})), (Bytes{0x62, 0x07, 0x82}));
}

TEST_F(PcscCardSim, ReadBinaryHonoursOffsetAndLength) {
  const Bytes content = Counting(300, 7, 1);
  EXPECT_EQ(Sw(Send({0x00, 0xB0, 0x00, 0x00, 0x10})), 0x6986);  // no EF selected yet
  ASSERT_EQ(Sw(Send({0x00, 0xA4, 0x08, 0x0C, 0x04, 0x50, 0x00, 0x50, 0x01})), 0x9000);
  struct Case {
    Bytes apdu;
    size_t offset;
    size_t count;
    u16 sw;
  };
  const Case cases[] = {
      {{0x00, 0xB0, 0x00, 0x00, 0x10}, 0, 16, 0x9000},
      {{0x00, 0xB0, 0x00, 0x00, 0x00}, 0, 256, 0x9000},
      {{0x00, 0xB0, 0x01, 0x00, 0x00}, 256, 44, 0x6282},             // fewer bytes than asked for
      {{0x00, 0xB0, 0x01, 0x2C, 0x01}, 300, 0, 0x6282},              // at the end
      {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x2C}, 0, 300, 0x9000},  // extended Le
      {{0x00, 0xB0, 0x01, 0x2D, 0x01}, 0, 0, 0x6B00},                // beyond the end
      {{0x00, 0xB0, 0x00, 0x00}, 0, 0, 0x6700},                      // no Le
      {{0x00, 0xB0, 0x00, 0x00, 0x01, 0xAA, 0x10}, 0, 0, 0x6700},    // data where none belongs
      {{0x00, 0xB0, 0x81, 0x00, 0x10}, 0, 0, 0x6A81},                // short EF identifier
  };
  for (const Case& c : cases) {
    Bytes response = card_.Process(c.apdu);
    ASSERT_EQ(Sw(response), c.sw) << ::testing::PrintToString(c.apdu);
    Bytes expected(content.begin() + static_cast<std::ptrdiff_t>(c.offset),
                   content.begin() + static_cast<std::ptrdiff_t>(c.offset + c.count));
    EXPECT_EQ(Data(response), expected) << ::testing::PrintToString(c.apdu);
  }
  // Selecting a DF leaves no current EF.
  ASSERT_EQ(Sw(Send({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x00})), 0x9000);
  EXPECT_EQ(Sw(Send({0x00, 0xB0, 0x00, 0x00, 0x01})), 0x6986);
}

TEST_F(PcscCardSim, GetChallengeGivesFreshBytesOfTheLengthAsked) {
  Bytes a = Send({0x00, 0x84, 0x00, 0x00, 0x08});
  Bytes b = Send({0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_EQ(Sw(a), 0x9000);
  EXPECT_EQ(Data(a).size(), 8u);
  EXPECT_NE(Data(a), Data(b));
  EXPECT_EQ(Data(Send({0x00, 0x84, 0x00, 0x00, 0x00})).size(), 256u);
  EXPECT_EQ(Sw(Send({0x00, 0x84, 0x00, 0x00})), 0x6700);
  EXPECT_EQ(Sw(Send({0x00, 0x84, 0x01, 0x00, 0x08})), 0x6A86);
}

TEST_F(PcscCardSim, UnknownCommandsGetTheirStatusWords) {
  struct Case {
    Bytes apdu;
    u16 sw;
  };
  const Case cases[] = {
      {{0x00, 0xCA, 0x00, 0x00, 0x00}, 0x6D00},  // no such instruction here
      {{0x80, 0xA4, 0x00, 0x00}, 0x6E00},        // proprietary class
      {{0x10, 0xA4, 0x00, 0x0C}, 0x6884},        // chaining
      {{0x0C, 0xA4, 0x00, 0x0C}, 0x6882},        // secure messaging
      {{0x01, 0xA4, 0x00, 0x0C}, 0x6881},        // logical channel
      {{0x40, 0xA4, 0x00, 0x0C}, 0x6E00},        // further interindustry class
      {{0x00, 0xA4}, 0x6700},                    // not an APDU
  };
  for (const Case& c : cases) EXPECT_EQ(Sw(card_.Process(c.apdu)), c.sw) << ::testing::PrintToString(c.apdu);
  EXPECT_EQ(card_.CommandCount(), std::size(cases));
}

// A card family adds its instructions to the table.
class EchoCard : public CardSim {
 public:
  EchoCard() {
    SetHandler(0xEE, [](const SimApdu& apdu) { return SimResponse{apdu.data, 0x9000}; });
    SetHandler(0x84, nullptr);
  }
};

TEST(PcscCardSimFamily, DerivedCardAddsAndRemovesInstructions) {
  EchoCard card;
  EXPECT_EQ(card.Process(Bytes{0x00, 0xEE, 0x00, 0x00, 0x02, 0xAB, 0xCD}), (Bytes{0xAB, 0xCD, 0x90, 0x00}));
  EXPECT_EQ(card.Process(Bytes{0x00, 0x84, 0x00, 0x00, 0x08}), (Bytes{0x6D, 0x00}));
  EXPECT_EQ(card.Process(Bytes{0x00, 0xA4, 0x00, 0x0C}), (Bytes{0x90, 0x00}));
}

TEST(PcscCardSimAtr, DefaultAtrHasAValidCheckByte) {
  Bytes atr = CardSim::DefaultAtr();
  ASSERT_GE(atr.size(), 4u);
  EXPECT_EQ(atr[0], 0x3B);
  u8 x = 0;
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  EXPECT_EQ(x, 0);
  EXPECT_EQ(atr[1] & 0x0F, atr.size() - 5);  // historical bytes between TD2 and TCK
}

}  // namespace

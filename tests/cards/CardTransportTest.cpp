// The APDU transport of the card base on a scripted reader: chaining, short
// and extended lengths with the T=0 and T=1 Le rules, status words, the
// base's own commands and what the APDU trace may show.
#include "cards/CardSettings.h"
#include "cards/CardTestSupport.h"
#include "common/Bytes.h"

namespace {

using testbytes::Counting;

// Sends commands through the card base and compares the exact bytes the scripted reader recorded,
// then the return code, status word, response and trace lines. Answers are queued before the call
// they belong to; with an empty queue the reader gives 90 00. The chaining setting is shared by
// the whole process and several tests change it through the reference from CardGetSettings, so the
// fixture copies the settings before each test and puts them back after it.
class CardTransport : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    saved_ = CardGetSettings();
  }
  void TearDown() override {
    CardGetSettings() = saved_;
    CardTraceTest::TearDown();
  }
  // Hides the private field of the same name in CardTraceTest, which holds the trace callback. The
  // two are separate and each class restores its own.
  CardSettings saved_;
};

TEST_F(CardTransport, ChainsLongDataInPartsOfTheSetting) {
  ScriptReader reader(kProtocolT1);
  TestCard card(&reader);
  // 600 bytes split into 255 + 255 + 90, hence three commands and three queued answers, of which
  // the last one carries data.
  const Bytes data = Counting(600);
  u8 response[16];
  u32 length = sizeof response;
  u16 sw = 0;
  reader.answers = {Hex("90 00"), Hex("90 00"), Hex("AA BB 90 00")};
  ASSERT_EQ(card.SendCommand(0x00, 0xDB, 0x3F, 0xFF, data.data(), 600, response, &length, &sw), CKR_OK);
  ASSERT_EQ(reader.commands.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const Bytes& c = reader.commands[i];
    ASSERT_EQ(c.size(), 5u + 255) << i;  // chained parts carry no Le
    // Class bit 0x10 marks a part that has more to follow; the last part goes back to the caller's
    // class 00.
    EXPECT_EQ(c[0], 0x10);
    EXPECT_EQ(c[4], 0xFF);
    // Part i begins at data offset 255 * i, so its first byte is 0 and then 255. The last part
    // begins at 510, whose low byte is 0xFE.
    EXPECT_EQ(c[5], static_cast<u8>(255 * i));
  }
  const Bytes& last = reader.commands[2];
  ASSERT_EQ(last.size(), 5u + 90 + 1);
  EXPECT_EQ(last[0], 0x00);
  EXPECT_EQ(last[4], 90);
  EXPECT_EQ(last[5], static_cast<u8>(510));
  EXPECT_EQ(last.back(), sizeof response);  // T=1: case 4
  EXPECT_EQ(sw, 0x9000);
  EXPECT_EQ(Bytes(response, response + length), Hex("AA BB"));
}

TEST_F(CardTransport, SendsOneExtendedCommandWithoutChaining) {
  for (bool bySetting : {true, false}) {
    ScriptReader reader(kProtocolT1);
    TestCard card(&reader);
    if (bySetting) {
      CardGetSettings().commandChaining = 0;
    } else {
      // The first round left the setting at 0. It goes back to 255 so that the card's own flag is
      // what prevents chaining in this round.
      CardGetSettings().commandChaining = 255;
      card.SetNoChaining(true);
    }
    const Bytes data = Counting(600);
    u16 sw = 0;
    ASSERT_EQ(card.SendCommand(0x00, 0xDB, 0x3F, 0xFF, data.data(), 600, nullptr, nullptr, &sw), CKR_OK);
    ASSERT_EQ(reader.commands.size(), 1u);
    const Bytes& c = reader.commands[0];
    // Four header bytes, a zero and a two-byte length come before the data: 600 is 0x0258. No Le
    // follows, as the caller gave no response buffer.
    ASSERT_EQ(c.size(), 7u + 600);
    EXPECT_EQ(Bytes(c.begin() + 4, c.begin() + 7), Hex("00 02 58"));
  }
}

// Le follows from the response capacity: 20 gives 14 and 256 gives 00 in one byte, while 258 gives
// 01 02 and 65536 gives 00 00 after an extended length. Under T=0 a command that carries data gets
// no Le at all.
TEST_F(CardTransport, AppliesTheLeRulesOfBothProtocols) {
  struct Case {
    i32 protocol;
    u32 dataLength;
    u32 capacity;
    const char* tail;  // the bytes after the data; "" none
  } cases[] = {
      {kProtocolT1, 300, 258, "01 02"}, {kProtocolT0, 300, 258, ""},   {kProtocolT1, 0, 256, "00"},
      {kProtocolT0, 0, 256, "00"},      {kProtocolT1, 5, 256, "00"},    {kProtocolT0, 5, 256, ""},
      {kProtocolT1, 300, 65536, "00 00"}, {kProtocolT0, 0, 20, "14"},
  };
  for (const Case& c : cases) {
    CardGetSettings().commandChaining = 0;
    ScriptReader reader(c.protocol);
    TestCard card(&reader);
    const Bytes data = Counting(c.dataLength);
    std::vector<u8> response(c.capacity);
    u32 length = c.capacity;
    u16 sw = 0;
    ASSERT_EQ(card.BuildAndTransmit(0x00, 0xCB, 0x3F, 0xFF, c.dataLength ? data.data() : nullptr, c.dataLength,
                                    response.data(), &length, &sw),
              CKR_OK);
    const Bytes& sent = reader.commands.at(0);
    // Width of the length field: none without data, one byte up to 255, three above. For 300 data
    // bytes the tail therefore begins at 4 + 3 + 300 = 307.
    const size_t lc = c.dataLength == 0 ? 0 : c.dataLength > 255 ? 3 : 1;
    const Bytes tail(sent.begin() + static_cast<std::ptrdiff_t>(4 + lc + c.dataLength), sent.end());
    EXPECT_EQ(tail, Hex(c.tail)) << c.protocol << " " << c.dataLength << " " << c.capacity;
  }
}

// The last two bytes of an answer are the status word and the rest is data. A word other than 9000
// still returns CKR_OK, so callers must look at it themselves; an answer below two bytes has no
// word and is a device error.
TEST_F(CardTransport, SplitsTheAnswerAndRefusesShortOnes) {
  ScriptReader reader;
  TestCard card(&reader);
  u8 response[4];
  struct Case {
    const char* answer;
    CK_RV rv;
    u16 sw;
    const char* data;
  } cases[] = {
      {"01 02 03 90 00", CKR_OK, 0x9000, "01 02 03"},
      {"61 10", CKR_OK, 0x6110, ""},
      {"63 C2", CKR_OK, 0x63C2, ""},
      {"90", CKR_DEVICE_ERROR, 0, ""},
      {"", CKR_DEVICE_ERROR, 0, ""},
  };
  for (const Case& c : cases) {
    reader.answers = {Hex(c.answer)};
    u32 length = sizeof response;
    u16 sw = 0;
    EXPECT_EQ(card.SendCommand(0x00, 0xB0, 0, 0, nullptr, 0, response, &length, &sw), c.rv) << c.answer;
    // Checked for failed rows as well: after 63C2 the one-byte answer must leave 0, not the word
    // of the previous exchange.
    EXPECT_EQ(card.GetLastStatusWord(), c.sw) << c.answer;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(sw, c.sw);
      EXPECT_EQ(Bytes(response, response + length), Hex(c.data)) << c.answer;
    }
  }
  // An answer longer than the capacity never writes beyond it.
  reader.answers = {Hex("01 02 03 04 05 06 90 00")};
  // A marker just behind the declared capacity of 2. The array really has 4 bytes, so a write too
  // far would be noticed here without damaging other memory.
  response[2] = 0xEE;
  u32 length = 2;
  u16 sw = 0;
  card.SendCommand(0x00, 0xB0, 0, 0, nullptr, 0, response, &length, &sw);
  EXPECT_LE(length, 2u);
  EXPECT_EQ(response[2], 0xEE);
  reader.failTransmit = true;
  length = sizeof response;
  EXPECT_EQ(card.SendCommand(0x00, 0xB0, 0, 0, nullptr, 0, response, &length, &sw), CKR_DEVICE_ERROR);
  Bytes tooMuch(65536);
  EXPECT_EQ(card.BuildAndTransmit(0x00, 0xD6, 0, 0, tooMuch.data(), 65536, nullptr, nullptr, &sw), CKR_DEVICE_ERROR);
  // The reader is still set to fail, so the return code alone would not tell why the command
  // ended. The trace line shows that the size check refused it.
  EXPECT_EQ(TraceLines::Count("Card - Too much data (65536 bytes)"), 1u);
}

TEST_F(CardTransport, SendsTextApdusAndMapsTheirStatusWord) {
  ScriptReader reader;
  TestCard card(&reader);
  EXPECT_EQ(card.SendApduText("00 A4 04 00 A0 00 00 00 03"), CKR_FUNCTION_FAILED);  // the base maps every word to 6
  // The text holds only the header and the data; the length byte 05 is put in between when the
  // command is built.
  EXPECT_EQ(reader.commands.at(0), Hex("00 A4 04 00 05 A0 00 00 00 03"));
  EXPECT_EQ(card.SendApduText("00A4"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(card.SendApduText(""), CKR_FUNCTION_FAILED);
  // Neither the two-byte text nor the empty one was sent: the count is still 1 from the first
  // call.
  EXPECT_EQ(reader.commands.size(), 1u);
  reader.failTransmit = true;
  // A transport failure comes back as it is, without the mapping that turns status words into
  // CKR_FUNCTION_FAILED.
  EXPECT_EQ(card.SendApduText("00B00000"), CKR_DEVICE_ERROR);
}

TEST_F(CardTransport, GetChallengeFillsInRoundsAndIsBounded) {
  ScriptReader reader;
  CardSim sim;
  reader.card = &sim;
  TestCard card(&reader);
  card.SetClassByte(0x80);
  u8 bytes[20] = {};
  ByteString out{sizeof bytes, bytes};
  // The simulator answers class 80 with 6E00.
  EXPECT_EQ(card.GetChallenge(0, &out), CKR_DEVICE_ERROR);
  card.SetClassByte(0x00);
  // The length is the request on entry and the result on return, so it is set again after the
  // failed call.
  out.length = sizeof bytes;
  ASSERT_EQ(card.GetChallenge(0, &out), CKR_OK);
  EXPECT_EQ(out.length, 20u);
  // One refused command, then three rounds for 20 bytes, as 8 + 8 leaves 4 open. The last round
  // still asks for 8.
  ASSERT_EQ(reader.commands.size(), 4u);
  EXPECT_EQ(reader.commands.back(), Hex("00 84 00 00 08"));

  // A card that answers 9000 without bytes ends the rounds.
  ScriptReader empty;
  TestCard mute(&empty);
  out.length = 8;
  EXPECT_EQ(mute.GetChallenge(0, &out), CKR_DEVICE_ERROR);
  // The number of tries is left open; the bound only proves that a card without random bytes
  // cannot keep the loop running.
  EXPECT_LE(empty.commands.size(), 8u);
}

TEST_F(CardTransport, ExternalAuthenticateNeedsNineThousand) {
  ScriptReader reader;
  TestCard card(&reader);
  card.SetClassByte(0x80);
  const Bytes cryptogram = Hex("01 02 03 04 05 06 07 08");
  // The second answer, 63 00, must come back as 0xA0 and not as success.
  reader.answers = {Hex("90 00"), Hex("63 00")};
  EXPECT_EQ(card.ExternalAuthenticate(cryptogram.data(), 8), CKR_OK);
  EXPECT_EQ(card.ExternalAuthenticate(cryptogram.data(), 8), 0xA0u);
  EXPECT_EQ(reader.commands[0], Hex("80 82 00 00 08 01 02 03 04 05 06 07 08"));
}

TEST_F(CardTransport, TraceShowsNoPinKeyOrDecryptedData) {
  ScriptReader reader;
  TestCard card(&reader);
  const Bytes pin = Hex("31 32 33 34 FF FF FF FF");
  u16 sw = 0;
  // Both trace modes run the same commands, since detail tracing must not bring the PIN bytes
  // back. The header and length of VERIFY stay visible in either mode.
  for (bool detail : {false, true}) {
    SetDiagnosticMode(detail);
    TraceLines::Clear();
    card.SendCommand(0x00, 0x20, 0x00, 0x80, pin.data(), 8, nullptr, nullptr, &sw);  // VERIFY
    card.SendCommand(0x00, 0x24, 0x00, 0x80, pin.data(), 8, nullptr, nullptr, &sw);  // CHANGE REFERENCE DATA
    card.SendCommand(0x80, 0xDA, 0x00, 0x00, pin.data(), 8, nullptr, nullptr, &sw);  // proprietary
    EXPECT_EQ(TraceLines::Count("31323334"), 0u) << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("   00 20 00 80 08 "), 1u) << TraceLines::Dump();
  }
  // SELECT shows in full; other commands only with detail tracing.
  const Bytes aid = Hex("A0 00 00 03 08");
  TraceLines::Clear();
  SetDiagnosticMode(false);
  card.SendCommand(0x00, 0xA4, 0x04, 0x00, aid.data(), 5, nullptr, nullptr, &sw);
  // The same command is sent again below with detail on: its data is missing from the trace here
  // and appears there.
  card.SendCommand(0x00, 0xD6, 0x00, 0x00, aid.data(), 5, nullptr, nullptr, &sw);
  EXPECT_EQ(TraceLines::Count("00 A4 04 00 05 A000000308"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("00 D6 00 00 05 A0"), 0u);
  SetDiagnosticMode(true);
  card.SendCommand(0x00, 0xD6, 0x00, 0x00, aid.data(), 5, nullptr, nullptr, &sw);
  EXPECT_EQ(TraceLines::Count("00 D6 00 00 05 A000000308"), 1u) << TraceLines::Dump();

  // Decrypted answers and their GET RESPONSE continuation: the length only.
  TraceLines::Clear();
  // The first answer has six data bytes and 61 04, meaning four more are waiting; the second
  // delivers those four.
  reader.answers = {Hex("53 45 43 52 45 54 61 04"), Hex("4B 45 59 21 90 00")};
  u8 out[16];
  u32 length = sizeof out;
  card.SendCommand(0x00, 0x2A, 0x80, 0x86, aid.data(), 5, out, &length, &sw);
  length = sizeof out;
  // Nothing in this command says that its answer is decrypted data. The trace must remember that
  // from the 2A 80 86 command just before it.
  card.SendCommand(0x00, 0xC0, 0x00, 0x00, nullptr, 0, out, &length, &sw);
  EXPECT_EQ(TraceLines::Count("534543"), 0u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("4B4559"), 0u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("[6 bytes] 6104"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("[4 bytes] 9000"), 1u) << TraceLines::Dump();
  // An ordinary answer shows in full.
  reader.answers = {Hex("01 02 90 00")};
  length = sizeof out;
  card.SendCommand(0x00, 0xB0, 0x00, 0x00, nullptr, 0, out, &length, &sw);
  // Also shows that the hiding ended with the continuation and does not spread to the next
  // command.
  EXPECT_EQ(TraceLines::Count("-> 01029000 ("), 1u) << TraceLines::Dump();
}

TEST_F(CardTransport, EveryExchangeEndsTheChallengeAndCarriesTheTimeout) {
  ScriptReader reader;
  TestCard card(&reader);
  card.SetChallengeMode(true);
  EXPECT_TRUE(card.IsChallengeMode());
  u16 sw = 0;
  // The last argument must reach TransmitRaw unchanged as its extra value. The exchange also ends
  // challenge mode, although 84 is itself the command that requests a challenge.
  card.SendCommand(0x00, 0x84, 0, 0, nullptr, 0, nullptr, nullptr, &sw, kCardTimeoutKeyGeneration);
  EXPECT_FALSE(card.IsChallengeMode());
  EXPECT_EQ(reader.extras.at(0), kCardTimeoutKeyGeneration);
  EXPECT_EQ(TraceLines::Count("Card - Challenge: ON"), 1u);
  EXPECT_EQ(TraceLines::Count("Card - Challenge: OFF"), 1u);
}

}  // namespace

// The Buypass card family against its simulator in process: the factory
// rows, the status words, selection and the file size from the FCI, the
// card status file and the mechanisms it opens, binary and record files,
// the PINs (the second one in its own applet) with their counters, the
// challenge and its refusal, key generation with its P1 values, PERFORM
// SECURITY OPERATION and the 3DES decryption checked against the
// simulator's keys, the request status, and cards that answer badly.
#include <cstring>
#include <memory>
#include <string>

#include "cards/CardBuypass.h"
#include "cards/CardFactory.h"
#include "cards/CardTestSupport.h"
#include "sim/BuypassSim.h"

namespace {

using testbytes::Cat;
using testbytes::Counting;
using testbytes::Text;

// SetUp installs this key in the simulator and the 3DES test encrypts with the same constant, so
// both sides must go on sharing it: a second copy with another value would make that decryption
// fail.
const Bytes kSecretKey = Hex("0123456789ABCDEF FEDCBA9876543210");

// The braces zero the whole record first, so the bytes of value after the text stay zero while
// length keeps the true count: "1234" gives length 4. Nothing here checks the size, so the text
// must fit the value array of PinRef.
PinRef Pin(u8 reference, const std::string& text, u8 kind = kPinKindUser) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(text.size());
  std::memcpy(pin.value, text.data(), text.size());
  return pin;
}

// The reference is stored after CardPathSet, so the caller's value stands whatever that call did
// with the field. For ReadFile it is a start position: 5 on a binary file begins at byte 5, and 1
// on a record file begins at the second record.
CardPath PathOf(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}

// The order of the members matters. The card is made with a raw pointer to a reader, and the
// reader points at the simulator, so card_ is declared last and is destroyed first, while the
// things it was built on still exist.
class CardBuypassSim : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    // 600 bytes are chosen to need several commands: with a transfer limit of 255 the file comes
    // as 255 + 255 + 90.
    sim_.AddFile(0x5001, Counting(600, 3));
    // One TLV element followed by filler. Its header 30 03 announces three bytes, so the element
    // ends after 2 + 3 = 5 bytes and the five FF bytes must be left out when a read stops at the
    // element's end.
    sim_.AddFile(0x5002, Hex("30 03 02 01 05 FF FF FF FF FF"));
    sim_.AddRecords(0x5003, {Text("one"), Text("two"), Text("three")});
    // This is the pocket that Generate uses by default, with the key path 12 01. The test of the
    // larger keys adds pocket 2 itself.
    sim_.AddPocket(1, 1024);
    sim_.SetSecretKey(kSecretKey);
    sim_.PowerOn();
    reader_.card = &sim_;
    Open(&reader_);
  }
  // An ASSERT in here leaves just this function. When SetUp calls it, googletest then skips the
  // test body, but a test that calls Open itself would run on after the failure.
  void Open(ScriptReader* reader) {
    // The new card is created before reset destroys the old one, so for a moment both exist on the
    // same reader. A test that wants the old card gone first has to reset card_ itself before
    // calling Open.
    card_.reset(static_cast<CCardBuypass*>(
        CCardBuypass::CreateForAtr(reader, sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()))));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    const Bytes aid = BuypassSim::ApplicationAid();
    // Tests therefore start with the application selected. The path tests rely on this: a path
    // below 3F00 is sent without a selection of its own.
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  }
  // The length in the ByteString goes in as the room and comes back as the number of bytes read.
  // On an error the result is emptied, so a test sees no partial data. A count of 1 asks for a
  // stop at the end of the TLV element, 0 for the whole file.
  CK_RV Read(const Bytes& path, Bytes* out, u32 capacity = 1024, u32 reference = 0, u32 count = 0) {
    CardPath p = PathOf(path, reference);
    out->assign(capacity, 0);
    ByteString o{capacity, out->data()};
    CK_RV rv = card_->ReadFile(&p, &o, nullptr, count);
    out->resize(rv == CKR_OK ? o.length : 0);
    return rv;
  }
  // The pocket number becomes the last byte of the path, so pocket 2 gives 12 02, and the card
  // shows up there again when the public key is read. PIN 1 must still be "1234" for this to work.
  CK_RV Generate(u32 bits, u8 pocket = 1) {
    CardKeyPair key{};
    key.keyType = kCardKeyRsa;
    key.generate = 1;
    key.modulusBits = bits;
    CardPath path = PathOf(Bytes{0x12, pocket});
    PinRef pin = Pin(1, "1234");
    return card_->GenerateKeyPair(&key, nullptr, &pin, &path);
  }
  // Gives copies of the commands with this INS byte in the order they were sent, so back() is the
  // latest one. It looks at reader_, not at t0Reader_, and counts from the last time a test
  // cleared the commands. The size check keeps c[1] inside the command.
  std::vector<Bytes> Sent(u8 ins) const {
    std::vector<Bytes> out;
    for (const Bytes& c : reader_.commands) {
      if (c.size() > 1 && c[1] == ins) out.push_back(c);
    }
    return out;
  }

  BuypassSim sim_;
  ScriptReader reader_{kProtocolT1};
  ScriptReader t0Reader_{kProtocolT0};
  std::unique_ptr<CCardBuypass> card_;
};

// The readers have an ATR but no simulator behind them, so the type must be found from the ATR
// alone. The version variables start at 0 and 9, values that differ from the expected 1 and 0, so
// GetVersion has to write both.
TEST(CardBuypassFactory, EveryAtrRowAndTheConfiguredName) {
  const char* atrs[] = {
      "3B6F00008031E0112233445566778899AABBCC",
      "3BFF1300FFC11031FE558031E042757970617373204265494401",
      "3B9F1150800A8031E0112233445566778899AABBCC",
      "3B9F96400A8031E06B112233445566778899AABB",
  };
  for (const char* text : atrs) {
    ScriptReader reader;
    reader.atrBytes = Hex(text);
    std::unique_ptr<CCard> card(CreateCard(&reader));
    ASSERT_TRUE(card) << text;
    EXPECT_EQ(card->GetCardType(), kCardTypeBuypass) << text;
    EXPECT_EQ(card->GetClassByte(), 0xA0);
    u8 major = 0;
    u8 minor = 9;
    card->GetVersion(&major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
  }
  ScriptReader reader;
  std::unique_ptr<CCard> named(CCardBuypass::CreateByName("BeID", &reader, nullptr, 0));
  EXPECT_TRUE(named);
  EXPECT_FALSE(CCardBuypass::CreateByName("ActivCard", &reader, nullptr, 0));
}

// The last digit of 63Cx is the number of tries left, so 63C1 is a wrong PIN (0xA0) while 63C0 is
// already a locked one (0xA4). 6110 and 9F08 count as success because they announce waiting data.
// 6D00 and 6A89 show what words without a meaning of their own become: the device error 0x30.
TEST(CardBuypassStatus, MapsEveryStatusWordOfTheTable) {
  ScriptReader reader;
  CCardBuypass card(&reader);
  const struct {
    u16 sw;
    CK_RV rv;
  } table[] = {
      {0x9000, 0},    {0x6110, 0},    {0x9F08, 0},    {0x6C20, 0x30}, {0x63C0, 0xA4}, {0x6983, 0xA4},
      {0x6984, 0xA4}, {0x9840, 0xA4}, {0x9880, 0xA4}, {0x63C1, 0xA0}, {0x6A82, 0x30}, {0x9400, 0x30},
      {0x9402, 0x30}, {0x9404, 0x30}, {0x9408, 0x30}, {0x9802, 0x30}, {0x9804, 0x30}, {0x9808, 0x30},
      {0x9810, 0x30}, {0x6A84, 0x31}, {0x9210, 0x31}, {0x9240, 0x31}, {0x9850, 0x31}, {0x6A81, 0x80000004},
      {0x6A89, 0x30}, {0x6D00, 0x30},
  };
  for (const auto& row : table) EXPECT_EQ(card.MapStatusWord(row.sw), row.rv) << std::hex << row.sw;
}

TEST_F(CardBuypassSim, SerialNumberAsTextOrHex) {
  char text[20];
  // The length is the room on the way in and the number of characters on the way out. The text is
  // built from that number, so the test does not depend on a closing zero.
  u32 length = sizeof text;
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "BP123456");
  // Kept: the card is not asked again.
  const size_t sent = reader_.commands.size();
  // Four bytes cannot take the eight characters "BP123456". The call fails although the number is
  // known, and the unchanged command count shows that the kept value was looked at, not the card.
  length = 4;
  EXPECT_EQ(card_->GetSerialNumber(text, &length), CKR_DEVICE_ERROR);
  EXPECT_EQ(reader_.commands.size(), sent);

  BuypassSim other;
  // The answer is 16 bytes and then the 8 bytes of the number. These are not printable text, so
  // each becomes two hex digits, 16 characters in all, which fit the 20 of the buffer. A new card
  // object is needed because card_ keeps its first number.
  other.SetSerialAnswer(Cat(Bytes(16, 0), Hex("01 02 03 04 0A 0B 0C 0D")));
  ScriptReader reader;
  reader.card = &other;
  CCardBuypass card(&reader);
  length = sizeof text;
  ASSERT_EQ(card.GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "010203040A0B0C0D");
  // An answer of another length leaves it unknown.
  BuypassSim odd;
  // 0x31 is a printable digit, so the content would pass as text. The refusal can come just from
  // the length, 20 bytes where the good answer has 24.
  odd.SetSerialAnswer(Bytes(20, 0x31));
  ScriptReader oddReader;
  oddReader.card = &odd;
  CCardBuypass oddCard(&oddReader);
  length = sizeof text;
  EXPECT_NE(oddCard.GetSerialNumber(text, &length), CKR_OK);
}

TEST_F(CardBuypassSim, CardStatusSetsTheModelAndTheMechanisms) {
  u32 count = 0;
  // This call must come before ReadCardStatus: the list has one mechanism until the status file
  // has been read and two afterwards, so the state of the card object decides the answer.
  ASSERT_EQ(card_->GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  u8 variant = 9;
  u8 second = 9;
  u8 status = 9;
  u8 record[6];
  ASSERT_TRUE(card_->ReadCardStatus(&variant, &second, &status, record));
  EXPECT_EQ(variant, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(Bytes(record, record + 6), Hex("00 07 01 02 03 04"));
  char model[16] = {};
  // One byte less than the array is offered, so the last zero stays in place and the text ends
  // there even if the model fills the rest.
  card_->GetModel(model, sizeof model - 1);
  EXPECT_EQ(std::string(model).substr(0, 5), "BeIDo");
  u32 list[2] = {};
  count = 2;
  ASSERT_EQ(card_->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list[1], 0x136u);
  MechanismInfo info{};
  EXPECT_EQ(card_->GetMechanismInfo(3, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(card_->GetMechanismInfo(0x136, &info), CKR_MECHANISM_INVALID);
  // A status file of one byte is refused.
  sim_.AddFile(0x3020, {0x01});
  EXPECT_FALSE(card_->ReadCardStatus(&variant, &second, &status, record));
}

TEST_F(CardBuypassSim, BinaryAndRecordFiles) {
  // The old card goes before the limit changes and the new one is made after it, so whatever a
  // card takes from its reader at the start already sees 255. Clearing the commands then leaves
  // out those of Open.
  card_.reset();
  reader_.SetMaxTransfer(255);
  Open(&reader_);
  reader_.commands.clear();
  Bytes out;
  ASSERT_EQ(Read(Hex("5001"), &out), CKR_OK);
  EXPECT_EQ(out, Counting(600, 3));
  const auto reads = Sent(0xB0);
  // The offsets follow from the limit: the second command starts at 255 = 00FF and the third at
  // 510 = 01FE, leaving 90 bytes. P1 and P2 hold the offset, high byte first.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(Bytes(reads[1].begin() + 2, reads[1].begin() + 4), Hex("00 FF"));
  EXPECT_EQ(Bytes(reads[2].begin() + 2, reads[2].begin() + 4), Hex("01 FE"));
  EXPECT_EQ(card_->SelectedFileSize(), 600u);
  // From an offset, and up to the end of the TLV elements.
  ASSERT_EQ(Read(Hex("5001"), &out, 10, 5), CKR_OK);
  const Bytes content = Counting(600, 3);
  EXPECT_EQ(out, Bytes(content.begin() + 5, content.begin() + 15));
  ASSERT_EQ(Read(Hex("5002"), &out, 1024, 0, 1), CKR_OK);
  EXPECT_EQ(out, Hex("30 03 02 01 05"));
  // Records: all of them, then from the second.
  ASSERT_EQ(Read(Hex("5003"), &out), CKR_OK);
  EXPECT_EQ(out, Text("onetwothree"));
  ASSERT_EQ(Read(Hex("5003"), &out, 1024, 1), CKR_OK);
  EXPECT_EQ(out, Text("twothree"));
  // "one" and "two" fill the six bytes exactly. "three" no longer fits, and the call still
  // succeeds with the whole records that did.
  ASSERT_EQ(Read(Hex("5003"), &out, 6), CKR_OK);
  EXPECT_EQ(out, Text("onetwo"));
  EXPECT_EQ(Read(Hex("5009"), &out), CKR_DEVICE_ERROR);

  // Writing needs the PIN and goes in chunks.
  PinRef pin = Pin(1, "1234");
  // Offset 300 plus 300 bytes ends exactly at the file's 600, so the write does not need to grow
  // the file.
  CardPath path = PathOf(Hex("5001"), 300);
  Bytes data(300, 0x77);
  ByteString in{300, data.data()};
  ASSERT_EQ(card_->WriteFile(&path, &in, &pin), CKR_OK);
  const Bytes written = sim_.File(0x5001);
  EXPECT_EQ(Bytes(written.begin() + 300, written.end()), data);
  // WriteFile verifies the PIN itself. Its error must reach the caller as a PIN error, not as a
  // general write error, and leave one line in the trace.
  PinRef wrong = Pin(1, "9999");
  EXPECT_EQ(card_->WriteFile(&path, &in, &wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(TraceLines::Count("CardBuypass - Failed to verify pin"), 1u);
}

TEST_F(CardBuypassSim, SelectionKeepsTheSizeOfShortReplies) {
  CardPath path = PathOf(Hex("5001"));
  // Both paths lead to the same file but send different commands. The one from 3F00 makes a single
  // command, so one scripted answer below is certain to be the reply to the file selection. The
  // short path would spend it on the application selection.
  CardPath direct = PathOf(Hex("3F005001"));
  ASSERT_EQ(card_->SelectPath(&path), CKR_OK);
  EXPECT_EQ(card_->SelectedFileSize(), 600u);
  // A reply of 8 bytes leaves the size; one of 9 sets it from bytes 7-8.
  reader_.answers.push_back(Hex("01 02 03 04 05 06 07 08 90 00"));
  ASSERT_EQ(card_->SelectPath(&direct), CKR_OK);
  EXPECT_EQ(card_->SelectedFileSize(), 600u);
  // Counted from 0, bytes 7 and 8 are 01 22, high byte first: 0x122 = 290. The final 90 00 is the
  // status word and is not counted in the nine.
  reader_.answers.push_back(Hex("01 02 03 04 05 06 07 01 22 90 00"));
  ASSERT_EQ(card_->SelectPath(&direct), CKR_OK);
  EXPECT_EQ(card_->SelectedFileSize(), 0x122u);
  // The commands each form of path makes.
  const struct {
    const char* path;
    const char* header;
  } forms[] = {
      {"3F00", "00 A4 00 00"},
      {"3F002F00", "00 A4 08 00"},
      {"3F005001", "A0 A4 02 04"},
      {"5001", "A0 A4 02 04"},
  };
  for (const auto& form : forms) {
    reader_.commands.clear();
    CardPath p = PathOf(Hex(form.path));
    // The result is left unchecked since the header is what counts here. The last command is taken
    // because the short path sends the application selection first.
    card_->SelectPath(&p);
    ASSERT_FALSE(reader_.commands.empty());
    const Bytes& last = reader_.commands.back();
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 4), Hex(form.header)) << form.path;
  }
  // Below 3F00 the path goes without 3F00 and without a new application
  // selection; any other path after one.
  reader_.commands.clear();
  CardPath below = PathOf(Hex("3F005001"));
  card_->SelectPath(&below);
  ASSERT_EQ(reader_.commands.size(), 1u);
  EXPECT_EQ(reader_.commands[0], Hex("A0 A4 02 04 02 50 01 00"));
  reader_.commands.clear();
  card_->SelectPath(&path);
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(reader_.commands[0][1], 0xA4);
  EXPECT_EQ(reader_.commands[0][2], 0x04);
}

TEST_F(CardBuypassSim, PinsWithTheirCounters) {
  // The counter starts at 3, so one wrong try leaves 2. It is asked for twice, from the kept value
  // and refreshed from the card, and both must agree.
  PinRef wrong = Pin(1, "0000");
  EXPECT_EQ(card_->VerifyPinChecked(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, false), 2u);
  EXPECT_EQ(card_->GetPinTries(&wrong, true), 2u);
  PinRef right = Pin(1, "1234");
  EXPECT_EQ(card_->VerifyPin(&right), CKR_OK);
  EXPECT_EQ(card_->GetPinTries(&right, false), 3u);
  PinRef none = Pin(1, "", kPinKindNone);
  reader_.commands.clear();
  EXPECT_EQ(card_->VerifyPin(&none), CKR_OK);
  EXPECT_TRUE(reader_.commands.empty());

  // Change: old and new zero-padded to 8 bytes each.
  PinRef fresh = Pin(1, "24681357");
  ASSERT_EQ(card_->ChangePin(&right, &fresh), CKR_OK);
  EXPECT_EQ(sim_.PinValue(1), Text("24681357"));
  // Lc 10 is 16 bytes: "1234" with four zero bytes, then the eight characters of the new PIN.
  // Without the padding the card could not tell where the old value ends.
  EXPECT_EQ(Sent(0x24).back(), Cat(Hex("A0 24 00 01 10"), Cat(BuypassSim::Padded("1234"), Text("24681357"))));
  EXPECT_EQ(card_->ChangePin(&wrong, &right), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, false), 2u);
  // A PIN longer than the card's 8 bytes is refused, never cut.
  PinRef longPin = Pin(1, "123456789");
  // The nine characters are tried in both places, as the new PIN of a change and as the PUK of an
  // unblock. Both must be refused before a command goes out, so no try is lost.
  reader_.commands.clear();
  EXPECT_EQ(card_->ChangePin(&fresh, &longPin), 0xA1u);
  EXPECT_EQ(card_->UnblockPin(&longPin, &fresh), 0xA1u);
  EXPECT_TRUE(reader_.commands.empty());

  // Blocked, then unblocked with the PUK.
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  EXPECT_EQ(card_->VerifyPin(&fresh), CKR_PIN_LOCKED_CARD);
  EXPECT_EQ(card_->GetPinTries(&fresh, true), 0u);
  PinRef puk = Pin(1, "87654321", kPinKindUser | kPinKindUnblock);
  ASSERT_EQ(card_->UnblockPin(&puk, &right), CKR_OK);
  EXPECT_EQ(sim_.PinTries(1), 3u);
  EXPECT_EQ(card_->GetPinTries(&right, false), 3u);
  EXPECT_EQ(card_->VerifyPin(&right), CKR_OK);

  // The second PIN lives in its own applet.
  PinRef second = Pin(0x82, "5555", kPinKindSecond);
  PinRef secondNew = Pin(0x82, "6666", kPinKindSecond);
  ASSERT_EQ(card_->ChangePin(&second, &secondNew), CKR_OK);
  EXPECT_EQ(sim_.PinValue(0x82), BuypassSim::Padded("6666"));
  PinRef secondPuk = Pin(0x82, "99999999", kPinKindSecond | kPinKindUnblock);
  ASSERT_EQ(card_->UnblockPin(&secondPuk, &second), CKR_OK);
  // The value is back at "5555", and both operations name the PIN by its kind and the reference
  // 0x82, apart from PIN 1.
  EXPECT_EQ(sim_.PinValue(0x82), BuypassSim::Padded("5555"));

  // A PIN the card has not had set yet.
  sim_.SetPinNotSet(true);
  EXPECT_EQ(card_->VerifyPin(&right), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("CardBuypass - PIN not set, must be changed before use"), 1u);
}

TEST_F(CardBuypassSim, ChallengeAndTheResponseUnblock) {
  const Bytes unlock = Hex("00112233445566778899AABBCCDDEEFF");
  sim_.SetUnblockKey(unlock);
  u8 bytes[8];
  ByteString challenge{8, bytes};
  ASSERT_EQ(card_->GetChallenge(0, &challenge), CKR_OK);
  EXPECT_EQ(Bytes(bytes, bytes + 8), sim_.Challenge());
  EXPECT_TRUE(card_->IsChallengeMode());
  Bytes response;
  // The response is the card's own challenge encrypted under the unblock key, as a help desk would
  // work it out. It has to be made from the challenge just given out.
  ASSERT_TRUE(ActivIdSimKey::Des3Cbc(unlock, sim_.Challenge(), true, &response));
  PinRef value{};
  // After a successful GetChallenge the card is in challenge mode, and UnblockPin takes this
  // 8-byte value as the response where it would otherwise expect a PUK.
  value.kind = kPinKindUnblock;
  value.length = 8;
  std::memcpy(value.value, response.data(), 8);
  PinRef fresh = Pin(1, "4321");
  ASSERT_EQ(card_->UnblockPin(&value, &fresh), CKR_OK);
  EXPECT_EQ(sim_.PinValue(1), BuypassSim::Padded("4321"));
  EXPECT_EQ(Sent(0x34).size(), 1u);

  // Only 8 bytes, and a refusal is an error, not a made-up challenge.
  ByteString four{4, bytes};
  EXPECT_EQ(card_->GetChallenge(0, &four), CKR_FUNCTION_FAILED);
  // The mode is cleared by hand so that the check after the refusal means something: a refused
  // challenge must not switch it on.
  card_->SetChallengeMode(false);
  sim_.SetChallengeRefused(0x6A81);
  challenge.length = 8;
  EXPECT_EQ(card_->GetChallenge(0, &challenge), CKR_OBJECT_EXISTS_CARD);
  EXPECT_FALSE(card_->IsChallengeMode());
  sim_.SetChallengeRefused(0x6985);
  EXPECT_EQ(card_->GetChallenge(0, &challenge), CKR_DEVICE_ERROR);
  // 6D00: the application is selected and the command sent again.
  sim_.SetChallengeRefused(0x9000);
  // The refusal is armed for one command, so the first challenge gets 6D00 and the repeat gets a
  // real answer. That makes two commands with INS 30.
  sim_.ArmOnInstruction(0x30, CardSim::Hostile::None, 0x6D00, 1);
  reader_.commands.clear();
  EXPECT_EQ(card_->GetChallenge(0, &challenge), CKR_OK);
  EXPECT_EQ(Sent(0x30).size(), 2u);
}

TEST_F(CardBuypassSim, KeysGeneratedOnTheCardSignAndDecrypt) {
  ASSERT_EQ(Generate(1024), CKR_OK);
  EXPECT_EQ(Sent(0x46).back(), Hex("A0 46 80 01"));
  ASSERT_TRUE(sim_.Key(1));
  CardKeyPair pub{};
  CardPath path = PathOf(Hex("1201"));
  ASSERT_EQ(card_->ReadPublicKey(&path, &pub), CKR_OK);
  // The size follows from the modulus: 2 + 5/2 x 128 = 322 bytes for 1024 bits.
  EXPECT_EQ(sim_.File(0x1201).size(), 322u);
  EXPECT_EQ(pub.modulusBits, 1024u);
  EXPECT_EQ(Bytes(pub.modulus.value, pub.modulus.value + pub.modulus.length), sim_.Key(1)->Modulus());
  EXPECT_EQ(Bytes(pub.publicExponent.value, pub.publicExponent.value + 3), Hex("01 00 01"));

  PinRef pin = Pin(1, "1234");
  Bytes block = Counting(128, 5, 1);
  // A zero first byte keeps the number below the modulus. A larger one would be reduced by the RSA
  // operation and would not come back as the same block.
  block[0] = 0;
  Bytes cipher = sim_.Key(1)->PublicRaw(block);
  Bytes plain(128);
  ByteString in{128, cipher.data()};
  ByteString out{128, plain.data()};
  ASSERT_EQ(card_->Decrypt(3, nullptr, &path, &pin, &in, &out), CKR_OK);
  EXPECT_EQ(plain, block);
  const Bytes pso = Sent(0x2A).back();
  EXPECT_EQ(Bytes(pso.begin(), pso.begin() + 4), Hex("A0 2A 80 84"));
  EXPECT_EQ(card_->Decrypt(1, nullptr, &path, &pin, &in, &out), CKR_MECHANISM_INVALID);

  // The signature: the card pads what it is given.
  const Bytes digestInfo = Cat(Hex("3031300d060960864801650304020105000420"), Bytes(32, 0xAB));
  Bytes input = digestInfo;
  Bytes signature(128);
  ByteString signIn{static_cast<u32>(input.size()), input.data()};
  ByteString signOut{128, signature.data()};
  ASSERT_EQ(card_->Sign(1, &path, &pin, &signIn, &signOut), CKR_OK);
  const Bytes recovered = sim_.Key(1)->PublicRaw(signature);
  // Undoing the signature with the public key shows the padded block. Its end must be the 51 bytes
  // sent and its start 00 01, which the card must have added, since the input held no padding.
  EXPECT_EQ(Bytes(recovered.end() - static_cast<std::ptrdiff_t>(digestInfo.size()), recovered.end()), digestInfo);
  EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + 2), Hex("00 01"));

  // The key sizes and their P1; others are refused before any command.
  const struct {
    u32 bits;
    u8 p1;
  } sizes[] = {{1536, 0xC0}, {2048, 0x00}};
  // The P1 values match the modulus bytes cut to one byte: 1536 / 8 = 192 = 0xC0, and 2048 / 8 =
  // 256 leaves 00. The order of the sizes matters, because the chained decryption further down
  // needs the 2048-bit key left in pocket 2.
  sim_.AddPocket(2, 2048);
  for (const auto& size : sizes) {
    ASSERT_EQ(Generate(size.bits, 2), CKR_OK) << size.bits;
    EXPECT_EQ(Sent(0x46).back()[2], size.p1);
  }
  reader_.commands.clear();
  EXPECT_EQ(Generate(4096), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Generate(1000), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_TRUE(reader_.commands.empty());
  CardKeyPair value{};
  value.keyType = kCardKeyRsa;
  value.modulusBits = 1024;
  EXPECT_EQ(card_->GenerateKeyPair(&value, nullptr, &pin, &path), CKR_FUNCTION_NOT_SUPPORTED);
  // generate is still 0 here, yet the error changes. The key type is therefore judged before the
  // question whether the pair is to be generated or loaded.
  value.keyType = kCardKeyEc;
  EXPECT_EQ(card_->GenerateKeyPair(&value, nullptr, &pin, &path), CKR_ATTRIBUTE_VALUE_INVALID);

  // 2048 bits: the 256-byte input is chained.
  CardPath wide = PathOf(Hex("1202"));
  ASSERT_EQ(card_->ReadPublicKey(&wide, &pub), CKR_OK);
  EXPECT_EQ(pub.modulus.length, 256u);
  Bytes wideBlock = Counting(256, 3, 2);
  wideBlock[0] = 0;
  Bytes wideCipher = sim_.Key(2)->PublicRaw(wideBlock);
  Bytes widePlain(256);
  ByteString wideIn{256, wideCipher.data()};
  ByteString wideOut{256, widePlain.data()};
  ASSERT_EQ(card_->Decrypt(3, nullptr, &wide, &pin, &wideIn, &wideOut), CKR_OK);
  EXPECT_EQ(widePlain, wideBlock);
}

TEST_F(CardBuypassSim, PublicKeyReadsStopAtTheRecordsRoom) {
  // A file of 2 + 5/2 x 600 bytes would give 600 modulus bytes.
  sim_.AddFile(0x1203, Bytes(2 + 1500, 0x5A));
  CardKeyPair pub{};
  CardPath path = PathOf(Hex("1203"));
  ASSERT_EQ(card_->ReadPublicKey(&path, &pub), CKR_OK);
  // The length is cut to 512 and the call still succeeds. The limit keeps an oversized file from
  // writing past the modulus array.
  EXPECT_EQ(pub.modulus.length, 512u);
}

TEST_F(CardBuypassSim, SecretKeyDecryptionWaitsBehind61xx) {
  const Bytes plain = Text("a secret of more than one block!");
  Bytes padded = plain;
  // The text is 32 bytes, a multiple of the block size, so the padding is a whole extra block of
  // eight 08 bytes. The cipher has 40 bytes, and the decryption must hand back 32.
  padded.insert(padded.end(), 8, 0x08);
  Bytes cipher;
  ASSERT_TRUE(ActivIdSimKey::Des3Cbc(kSecretKey, padded, true, &cipher));
  PinRef pin = Pin(1, "1234");
  Bytes out(64);
  ByteString in{static_cast<u32>(cipher.size()), cipher.data()};
  ByteString o{64, out.data()};
  CardPath key = PathOf(Hex("1301"));
  ASSERT_EQ(card_->SecretKeyDecrypt(0x136, &key, &pin, &in, &o), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + o.length), plain);
  EXPECT_EQ(Sent(0x4A).back().size(), 5 + cipher.size());  // no Le
  EXPECT_FALSE(Sent(0xC0).empty());
  o.length = 64;
  EXPECT_EQ(card_->SecretKeyDecrypt(3, &key, &pin, &in, &o), CKR_MECHANISM_INVALID);
  // A card that keeps saying 61xx without data ends at an error.
  reader_.answers = {Hex("61 10"), Hex("61 10")};
  o.length = 64;
  card_->SetChallengeMode(false);
  // With a PIN of kind none no verify command is sent, so it cannot use up one of the two scripted
  // answers.
  PinRef none = Pin(0, "", kPinKindNone);
  EXPECT_EQ(card_->SecretKeyDecrypt(0x136, &key, &none, &in, &o), CKR_DEVICE_ERROR);
}

TEST_F(CardBuypassSim, RequestStatusRoundTrip) {
  Bytes value = Hex("05 01 02 03");
  ByteString in{4, value.data()};
  ASSERT_EQ(card_->SetRequestInfo(2, &in), CKR_OK);
  // The first byte of the value travels as P2 and the rest as data: 05 goes into the header, and
  // 01 02 03 follow with Lc 03. P1 is the number given by the caller.
  EXPECT_EQ(Sent(0x50).back(), Hex("A0 50 02 05 03 01 02 03"));
  EXPECT_EQ(sim_.RequestStatus(2), value);
  u8 bytes[12];
  ByteString out{12, bytes};
  ASSERT_EQ(card_->GetRequestInfo(2, &out), CKR_OK);
  // Reading gives back the first byte and eight data bytes, filled up with zeros, however short
  // the value was when set. Hence an 8-byte buffer is refused below.
  EXPECT_EQ(out.length, 9u);
  EXPECT_EQ(Bytes(bytes, bytes + 9), Hex("05 01 02 03 00 00 00 00 00"));
  // From F0 on the first byte goes alone.
  Bytes high = Hex("F1 AA");
  ByteString highIn{2, high.data()};
  ASSERT_EQ(card_->SetRequestStatus(3, &highIn), CKR_OK);
  EXPECT_EQ(Sent(0x50).back(), Hex("A0 50 03 F1"));
  Bytes ten(10, 1);
  ByteString tooLong{10, ten.data()};
  EXPECT_EQ(card_->SetRequestStatus(3, &tooLong), CKR_ATTRIBUTE_VALUE_INVALID);
  ByteString small{8, bytes};
  EXPECT_EQ(card_->GetRequestStatus(2, &small), CKR_BUFFER_TOO_SMALL);
  // A card answering more than 9 bytes.
  reader_.answers = {Hex("90 00"), Cat(Bytes(10, 7), Hex("90 00"))};
  out.length = 12;
  EXPECT_EQ(card_->GetRequestStatus(2, &out), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(CardBuypassSim, WorksOnT0ThroughGetResponse) {
  t0Reader_.card = &sim_;
  // The simulator is switched before Open, because Open already sends commands. The files and keys
  // are those of SetUp, so the results must equal those on T=1.
  sim_.SetT0(true);
  Open(&t0Reader_);
  Bytes out;
  ASSERT_EQ(Read(Hex("5001"), &out), CKR_OK);
  EXPECT_EQ(out, Counting(600, 3));
  ASSERT_EQ(Read(Hex("5003"), &out), CKR_OK);
  EXPECT_EQ(out, Text("onetwothree"));
  ASSERT_EQ(Generate(1024), CKR_OK);
  PinRef pin = Pin(1, "1234");
  CardPath path = PathOf(Hex("1201"));
  Bytes block(128, 0x31);
  block[0] = 0;
  Bytes cipher = sim_.Key(1)->PublicRaw(block);
  Bytes plain(128);
  ByteString in{128, cipher.data()};
  ByteString o{128, plain.data()};
  ASSERT_EQ(card_->Decrypt(3, nullptr, &path, &pin, &in, &o), CKR_OK);
  EXPECT_EQ(plain, block);
}

TEST_F(CardBuypassSim, BadAnswersEndWithCleanErrors) {
  Bytes out;
  // READ BINARY answered with success and no data.
  sim_.ArmOnInstruction(0xB0, CardSim::Hostile::None, 0x9000, 1);
  EXPECT_EQ(Read(Hex("5001"), &out), CKR_DEVICE_ERROR);
  for (CardSim::Hostile mode :
       {CardSim::Hostile::ShortAnswer, CardSim::Hostile::EmptyAnswer, CardSim::Hostile::LongAnswer}) {
    sim_.ArmOnInstruction(0xB0, mode, 0, 1);
    EXPECT_NE(Read(Hex("5001"), &out), CKR_OK);
  }
  // 6A86 ends a read early with what came.
  sim_.ArmOnInstruction(0xB0, CardSim::Hostile::None, 0x6A86, 1);
  EXPECT_EQ(Read(Hex("5001"), &out), CKR_OK);
  EXPECT_TRUE(out.empty());
  // Armed before Generate on purpose: key generation does not send INS 2A, so the refusal waits
  // until Sign.
  sim_.ArmOnInstruction(0x2A, CardSim::Hostile::None, 0x6982, 1);
  ASSERT_EQ(Generate(1024), CKR_OK);
  PinRef pin = Pin(1, "1234");
  CardPath path = PathOf(Hex("1201"));
  Bytes block(128, 1);
  block[0] = 0;
  Bytes result(128);
  ByteString in{128, block.data()};
  ByteString o{128, result.data()};
  EXPECT_EQ(card_->Sign(3, &path, &pin, &in, &o), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("CardBuypass - Failed to perform security operation"), 1u);
  reader_.failTransmit = true;
  EXPECT_NE(Read(Hex("5001"), &out), CKR_OK);
  // The same card object is used again after the link failed. The full 600 bytes show that the
  // failure left no state behind that spoils later reads.
  reader_.failTransmit = false;
  ASSERT_EQ(Read(Hex("5001"), &out), CKR_OK);
  EXPECT_EQ(out.size(), 600u);
}

}  // namespace

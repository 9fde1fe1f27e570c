// The ActivIdentity card family against its simulator in process: the
// factory row, the status words, the serial number from the CPLC data, the
// tag and value buffers of container applets, the user PIN and the
// officer's key, key generation and import with raw RSA checked against the
// simulator's keys, and cards that answer badly.
#include <cstring>
#include <memory>
#include <string>

#include "cards/CardActivId.h"
#include "cards/CardFactory.h"
#include "cards/CardTestSupport.h"
#include "core/ConfigTestRoot.h"
#include "sim/ActivIdSim.h"

namespace {

using testbytes::Cat;
using testbytes::Counting;
using testbytes::Text;

// Most object tests share this container applet. SetUp gives it 64 and 1200 as sizes, and the test
// that runs out of room depends on the 1200.
const Bytes kContainer = Hex("A0 00 00 00 79 02 00");
const Bytes kUserPin = Text("12345678");
const Bytes kOfficerKey = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

// Fields not set here stay zero. The copy takes its size from value and does not check it, so
// value must fit in PinRef::value.
PinRef User(const Bytes& value = kUserPin) {
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

// Builds on User and changes the kind alone, so the key bytes travel in the same value field as a
// PIN would.
PinRef Officer(const Bytes& key) {
  PinRef pin = User(key);
  pin.kind = kPinKindOfficer;
  return pin;
}

// The reference carries the object identifier for a container applet and the key number for a key
// applet. Its default of 0 asks for the whole applet instead of one object.
CardPath PathOf(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}

// Lets a test hand the tag helpers a buffer image written out byte by byte, malformed ones
// included.
CBuffer Buffer(const Bytes& bytes) {
  CBuffer b;
  b.SetData(bytes.data(), static_cast<u32>(bytes.size()));
  return b;
}

Bytes Of(const CBuffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetLength()); }

// Joins the driver, a scripted reader and the simulator. A command goes from card_ through reader_
// to sim_, and reader_ keeps a copy. Tests can therefore check the result code, the bytes sent and
// the state left on the card.
class CardActivIdSim : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    // The applets and the PIN are in place before power-on, and the reader knows its card and ATR
    // before the driver is created on top of it.
    sim_.AddApplet(kContainer, 64, 1200);
    // Applets 0 and 1 take 1024-bit keys and applet 2 takes 2048-bit keys. Tests must ask Generate
    // for the matching size.
    for (u8 n = 0; n < 3; ++n) sim_.AddKeyApplet(n, n == 2 ? 2048 : 1024);
    sim_.SetPin(kUserPin);
    sim_.PowerOn();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    // The cast gives access to the methods of CCardActivId itself. A null result stays null
    // through the cast and is caught by the assertion below, before any test body uses it.
    card_.reset(static_cast<CCardActivId*>(
        CCardActivId::CreateForAtr(&reader_, sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()))));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
  }

  // Stores one object under the user PIN. An id already on the card is updated, and one that is
  // new is added.
  CK_RV Write(u32 id, const Bytes& value) {
    CardPath path = PathOf(kContainer, id);
    PinRef pin = User();
    // ByteString points to writable bytes, so the const argument is copied first.
    Bytes data = value;
    ByteString in{static_cast<u32>(data.size()), data.data()};
    return card_->WriteFile(&path, &in, &pin);
  }
  // Reads without a PIN. The capacity goes in as out.length and the true length comes back in the
  // same field. After a failure value is empty, so a test cannot mistake old bytes for an answer.
  CK_RV Read(u32 id, Bytes* value, u32 capacity = 4096, const Bytes& aid = kContainer) {
    CardPath path = PathOf(aid, id);
    value->assign(capacity, 0);
    ByteString out{capacity, value->data()};
    CK_RV rv = card_->ReadFile(&path, &out, nullptr, 0);
    value->resize(rv == CKR_OK ? out.length : 0);
    return rv;
  }
  // The number n picks both the applet and the path reference, so the two cannot drift apart.
  CK_RV Generate(u8 n, u32 bits) {
    CardKeyPair key{};
    key.keyType = kCardKeyRsa;
    key.generate = 1;
    key.modulusBits = bits;
    key.publicExponent.length = 3;
    // The middle byte stays zero from the initialisation, which makes the exponent 01 00 01, or
    // 65537.
    key.publicExponent.value[0] = 0x01;
    key.publicExponent.value[2] = 0x01;
    CardPath path = PathOf(ActivIdSim::KeyAppletAid(n), n);
    PinRef pin = User();
    return card_->GenerateKeyPair(&key, nullptr, &pin, &path);
  }
  // Runs mechanism 3, raw RSA, with an output buffer exactly as long as the input. That is the
  // smallest size the driver accepts, as the end of the generated key test shows.
  CK_RV Raw(bool sign, u8 n, const Bytes& input, Bytes* output) {
    CardPath path = PathOf(ActivIdSim::KeyAppletAid(n), n);
    PinRef pin = User();
    Bytes in = input;
    output->assign(input.size(), 0);
    ByteString inString{static_cast<u32>(in.size()), in.data()};
    ByteString outString{static_cast<u32>(output->size()), output->data()};
    CK_RV rv = sign ? card_->Sign(3, &path, &pin, &inString, &outString)
                    : card_->Decrypt(3, nullptr, &path, &pin, &inString, &outString);
    output->resize(rv == CKR_OK ? outString.length : 0);
    return rv;
  }
  // Picks the recorded commands by their instruction byte, the second of the header. It looks at
  // reader_ alone, so a test on the T=0 reader has to search that reader's commands itself.
  std::vector<Bytes> Sent(u8 ins) const {
    std::vector<Bytes> out;
    for (const Bytes& c : reader_.commands) {
      if (c.size() > 1 && c[1] == ins) out.push_back(c);
    }
    return out;
  }

  // Members are destroyed in reverse order. card_ comes last so that it goes first, while the
  // readers it may still call on destruction, and the simulator behind them, exist.
  ActivIdSim sim_;
  ScriptReader reader_{kProtocolT1};
  ScriptReader t0Reader_{kProtocolT0};
  std::unique_ptr<CCardActivId> card_;
};

// Checks both ways to a card object: the general factory, which has just the reader to go by, and
// creation by name, which must refuse a name of another family.
TEST(CardActivIdFactory, TheRowRecognisesTheAtrAndTheConfiguredName) {
  ScriptReader reader;
  const Bytes atr = ActivIdSim::ActivIdAtr();
  reader.atrBytes = atr;
  std::unique_ptr<CCard> card(CreateCard(&reader));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->GetCardType(), kCardTypeActivId);
  EXPECT_EQ(card->GetClassByte(), 0x80);
  // The text calls get one byte less than the array, so the zero from the initialisation ends the
  // string.
  char vendor[32] = {};
  char model[32] = {};
  card->GetVendor(vendor, sizeof vendor - 1);
  card->GetModel(model, sizeof model - 1);
  EXPECT_EQ(std::string(vendor).substr(0, 13), "ActivIdentity");
  EXPECT_EQ(std::string(model).substr(0, 9), "ActivCard");
  std::unique_ptr<CCard> named(CCardActivId::CreateByName("ActivCard", &reader, atr.data(), 18));
  EXPECT_TRUE(named);
  EXPECT_FALSE(CCardActivId::CreateByName("BeID", &reader, atr.data(), 18));
  // A null list is a size query: the count is filled in and the call succeeds.
  u32 count = 0;
  EXPECT_EQ(card->GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  MechanismInfo info{};
  EXPECT_EQ(card->GetMechanismInfo(0, &info), CKR_OK);
  // In PKCS#11 terms, hardware (1) plus key pair generation (0x10000). Mechanism 0 has an entry
  // here although the list above counts one mechanism.
  EXPECT_EQ(info.flags, 0x10001u);
  EXPECT_EQ(card->GetMechanismInfo(3, &info), CKR_OK);
  // For raw RSA the bits are hardware, encrypt, decrypt, sign and verify, both also with recovery,
  // wrap and unwrap.
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(info.maxKeySize, 2048u);
  EXPECT_EQ(card->GetMechanismInfo(1, &info), CKR_MECHANISM_INVALID);
}

// 63Cx carries the tries left in its last digit, so 63C0 means locked (A4) while 63C2 means a
// wrong PIN (A0). The words that announce a length, such as 6110 and 6C20, count as success. A
// word without a row of its own, even 0000, ends as the device error 30.
TEST(CardActivIdStatus, MapsEveryStatusWordOfTheTable) {
  ScriptReader reader;
  CCardActivId card(&reader);
  const struct {
    u16 sw;
    CK_RV rv;
  } table[] = {
      {0x9000, 0},    {0x6110, 0},    {0x6C20, 0},    {0x9F08, 0},    {0x63C0, 0xA4}, {0x6983, 0xA4},
      {0x9840, 0xA4}, {0x9880, 0xA4}, {0x63C2, 0xA0}, {0x6300, 0xA0}, {0x6A82, 0x30}, {0x9400, 0x30},
      {0x9402, 0x30}, {0x9404, 0x30}, {0x9408, 0x30}, {0x9802, 0x30}, {0x9804, 0x30}, {0x9808, 0x30},
      {0x9810, 0x30}, {0x6A84, 0x31}, {0x9210, 0x31}, {0x9240, 0x31}, {0x9850, 0x31}, {0x6A89, 0x80000004},
      {0x6D00, 0x30}, {0x6982, 0x30}, {0x0000, 0x30},
  };
  for (const auto& row : table) EXPECT_EQ(card.MapStatusWord(row.sw), row.rv) << std::hex << row.sw;
}

// The tag helpers need no card behind them.
class CardActivIdTags : public CardTraceTest {};

// The tag is the top byte of an identifier. A key size takes the second byte, 14 for 1024 and 15
// for 2048 bits, so tag 02, number 3 and 1024 bits give 02140003. Without a key size the number
// may fill all three lower bytes, as FF123456 shows. Splitting must return exactly what was
// composed.
TEST_F(CardActivIdTags, ComposesAndSplitsObjectIdentifiers) {
  ScriptReader reader;
  CCardActivId card(&reader);
  const struct {
    u8 tag;
    u32 number;
    u32 bits;
    u32 id;
  } table[] = {
      {0x01, 0x0002, 0, 0x01000002},
      {0x02, 0x0003, 1024, 0x02140003},
      {0x02, 0x0003, 2048, 0x02150003},
      {0xFF, 0x123456, 0, 0xFF123456},
  };
  for (const auto& row : table) {
    u32 id = 0;
    EXPECT_TRUE(card.ComposeObjectId(row.tag, row.number, row.bits, &id));
    EXPECT_EQ(id, row.id);
    EXPECT_EQ(CCardActivId::MakeContainerTag(row.tag, row.number, row.bits), row.id);
    u8 tag = 0;
    u32 number = 0;
    // Starts at a value no row expects, so a split that leaves the size unset is noticed.
    u32 bits = 99;
    EXPECT_TRUE(card.SplitObjectId(id, &tag, &number, &bits));
    EXPECT_EQ(tag, row.tag);
    EXPECT_EQ(number, row.number);
    EXPECT_EQ(bits, row.bits);
  }
  u32 id = 1;
  // An identifier made of zeros alone is refused. As a reference, 0 already means the whole
  // applet.
  EXPECT_FALSE(card.ComposeObjectId(0, 0, 0, &id));
}

// The tag buffer lists identifiers and lengths, and the value buffer holds the values in the same
// order. A value has no offset of its own: it is found by adding up the lengths before it. Each
// change must therefore touch both buffers, or later objects would be read from the wrong place.
TEST_F(CardActivIdTags, KeepsTagAndValueBuffersInStep) {
  ScriptReader reader;
  CCardActivId card(&reader);
  CBuffer tags;
  CBuffer values;  // shorter than its length bytes: empty
  // 254 is the last length that fits in one byte, and 255 is the first that needs the long form.
  const Bytes v254(254, 0x11);
  const Bytes v255(255, 0x22);
  ASSERT_EQ(card.AddTag(0x01000001, v254.data(), 254, &tags, &values), CKR_OK);
  ASSERT_EQ(card.AddTag(0x01000002, v255.data(), 255, &tags, &values), CKR_OK);
  ASSERT_EQ(card.AddTag(0x02140003, Text("abc").data(), 3, &tags, &values), CKR_OK);
  // Two bytes of count, low byte first, come before the entries: 6 + 8 + 6 = 20, or 14 00. An
  // entry is the tag byte, a zero, the three lower identifier bytes and the length. A length from
  // 255 up is written as FF and two bytes, low byte first, hence FF FF 00.
  EXPECT_EQ(Of(tags), Hex("14 00 01 00 00 00 01 FE 01 00 00 00 02 FF FF 00 02 00 14 00 03 03"));
  EXPECT_EQ(values.GetLength(), 2u + 254 + 255 + 3);
  // The value buffer starts with its own count, low byte first. Here it is 512, stored as 00 02,
  // and the count does not include its own two bytes.
  EXPECT_EQ(values.GetByte(0) | values.GetByte(1) << 8, 254 + 255 + 3);
  CBuffer value;
  ASSERT_TRUE(card.FindTag(0x01000002, tags, values, &value));
  EXPECT_EQ(Of(value), v255);
  // The same lookup by parts: tag 02, number 3 and 1024 bits are joined to 02140003 before the
  // search.
  ASSERT_TRUE(card.GetContainerTagValue(0x02, 3, 1024, tags, values, &value));
  EXPECT_EQ(Of(value), Text("abc"));
  EXPECT_TRUE(card.HasContainerTag(0x02, 3, 1024, tags));
  // The key size is part of the identifier, so the same tag and number without it are a different
  // object.
  EXPECT_FALSE(card.HasTag(0x02000003, tags));
  u32 id = 0;
  // Positions count from 0, so 2 is the last of the three entries and 3 is past the end.
  ASSERT_TRUE(card.GetTagAt(2, tags, &id));
  EXPECT_EQ(id, 0x02140003u);
  EXPECT_FALSE(card.GetTagAt(3, tags, &id));

  ASSERT_EQ(card.RemoveTag(0x01000002, &tags, &values), CKR_OK);
  // The 8-byte entry is gone, so the count falls from 20 to 12, or 0C.
  EXPECT_EQ(Of(tags), Hex("0C 00 01 00 00 00 01 FE 02 00 14 00 03 03"));
  // The value of this object moved from offset 2 + 254 + 255 = 511 to 256. Finding it shows that
  // both buffers were closed up together.
  ASSERT_TRUE(card.FindTag(0x02140003, tags, values, &value));
  EXPECT_EQ(Of(value), Text("abc"));
  EXPECT_EQ(values.GetLength(), 2u + 254 + 3);
  EXPECT_NE(card.RemoveTag(0x01000002, &tags, &values), CKR_OK);

  // An entry whose value runs past the value buffer ends the walk.
  CBuffer badTags = Buffer(Hex("06 00 01 00 00 00 01 10"));
  // The tag entry claims 10 hex, or 16 bytes, while this buffer holds two.
  CBuffer badValues = Buffer(Hex("02 00 AA BB"));
  // Earlier lines are dropped so that the count below covers this one lookup.
  TraceLines::Clear();
  EXPECT_FALSE(card.FindTag(0x01000001, badTags, badValues, &value));
  EXPECT_EQ(TraceLines::Count("CardActivId - Bad tag and/or value buffer"), 1u);
  // A cut entry too.
  CBuffer cut = Buffer(Hex("04 00 01 00 00 00"));
  // The count of 4 is less than an identifier needs in an entry. The identifier asked for
  // resembles the bytes that are there, so a walk that did not check the length could match it.
  EXPECT_FALSE(card.HasTag(0x01000000, cut));
}

// The serial number is ten bytes written as 20 hex digits.
TEST_F(CardActivIdSim, SerialNumberComesFromTheCplcData) {
  char text[24] = {};
  u32 length = sizeof text;
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "409078610A0B01020304");
  // The length is both capacity and result, so it must be set again before each call. 19 is one
  // short of the digits needed.
  length = 19;
  EXPECT_EQ(card_->GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);
  // Short CPLC data are refused.
  sim_.SetCplc(Hex("9F 7F 10 01 02 03"));
  length = sizeof text;
  EXPECT_EQ(card_->GetSerialNumber(text, &length), CKR_FUNCTION_FAILED);
}

// Follows one container through its whole life. The steps build on each other: later ones rely on
// which objects, and how many bytes, the earlier ones left on the card.
TEST_F(CardActivIdSim, ContainerObjectsAreWrittenReadUpdatedAndDeleted) {
  // 700 bytes need the long length form in the tag entry and do not fit in one short command.
  const Bytes big = Counting(700, 3);
  ASSERT_EQ(Write(0x01000001, Text("first")), CKR_OK);
  ASSERT_EQ(Write(0x01000002, big), CKR_OK);
  // The value buffer went out before the tag buffer, in chunks.
  const auto updates = Sent(0x58);
  // Two writes, each updating a value buffer and a tag buffer, make at least four commands.
  ASSERT_GE(updates.size(), 4u);
  Bytes value;
  ASSERT_EQ(Read(0x01000002, &value), CKR_OK);
  EXPECT_EQ(value, big);
  // The count is 6 + 8 = 14, or 0E. The second length is the long form: FF, then BC 02 for 700.
  EXPECT_EQ(sim_.TagBuffer(kContainer), Hex("0E 00 01 00 00 00 01 05 01 00 00 00 02 FF BC 02"));
  // An update replaces the value in place of the old one.
  ASSERT_EQ(Write(0x01000001, Text("second!")), CKR_OK);
  EXPECT_EQ(TraceLines::Count("already used, will update value"), 1u);
  ASSERT_EQ(Read(0x01000001, &value), CKR_OK);
  EXPECT_EQ(value, Text("second!"));
  ASSERT_EQ(Read(0x01000002, &value), CKR_OK);
  EXPECT_EQ(value, big);
  EXPECT_EQ(Read(0x01000009, &value), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("CardActivId - Failed to find tag for specified buffer"), 1u);
  // The object exists, but its 700 bytes do not fit in 100. This must not look like a missing
  // object.
  EXPECT_EQ(Read(0x01000002, &value, 100), CKR_BUFFER_TOO_SMALL);

  // Both buffers at once, and back as a whole image.
  Bytes image;
  ASSERT_EQ(Read(0, &image), CKR_OK);
  EXPECT_EQ(image, Cat(sim_.TagBuffer(kContainer), sim_.ValueBuffer(kContainer)));
  // Added after the image was taken, so that writing the image back has something to undo.
  ASSERT_EQ(Write(0x01000003, Text("x")), CKR_OK);
  {
    CardPath path = PathOf(kContainer, 0);
    PinRef pin = User();
    ByteString in{static_cast<u32>(image.size()), image.data()};
    // With reference 0 the input replaces both buffers at once. The third object disappears
    // because the image does not contain it.
    ASSERT_EQ(card_->WriteFile(&path, &in, &pin), CKR_OK);
    EXPECT_EQ(Read(0x01000003, &value), CKR_FUNCTION_FAILED);
    Bytes bad = image;
    // One byte less, and the counts inside the image no longer match its length.
    bad.pop_back();
    ByteString badIn{static_cast<u32>(bad.size()), bad.data()};
    EXPECT_EQ(card_->WriteFile(&path, &badIn, &pin), CKR_FUNCTION_FAILED);
    EXPECT_EQ(TraceLines::Count("CardActivId - Bad data, expect T/V buffers"), 1u);
  }
  // No room: the buffers on the card stay as they were.
  const Bytes before = sim_.ValueBuffer(kContainer);
  // The card holds 7 + 700 bytes of values here. Another 600 would make 1307, more than the 1200
  // the applet was given. The new tag entry alone would still fit.
  EXPECT_EQ(Write(0x01000004, Bytes(600, 0x44)), CKR_DEVICE_MEMORY_CARD);
  EXPECT_EQ(sim_.ValueBuffer(kContainer), before);

  // Deleting one object, then everything.
  PinRef pin = User();
  CardPath one = PathOf(kContainer, 0x01000001);
  ASSERT_EQ(card_->DeleteFile(&one, &pin), CKR_OK);
  EXPECT_EQ(Read(0x01000001, &value), CKR_FUNCTION_FAILED);
  ASSERT_EQ(Read(0x01000002, &value), CKR_OK);
  EXPECT_EQ(value, big);
  // The reference FFFFFFFF deletes all objects of the container. The applet stays readable, with
  // two zero counts as its image.
  CardPath all = PathOf(kContainer, 0xFFFFFFFF);
  ASSERT_EQ(card_->DeleteFile(&all, &pin), CKR_OK);
  ASSERT_EQ(Read(0, &image), CKR_OK);
  EXPECT_EQ(image, Hex("00 00 00 00"));
}

// Applets without tag and value buffers answer a read with their 32 bytes of properties.
TEST_F(CardActivIdSim, AppletObjectsReadTheirProperties) {
  Bytes properties;
  ASSERT_EQ(Read(0, &properties, 64, ActivIdSim::PinAppletAid()), CKR_OK);
  ASSERT_EQ(properties.size(), 32u);
  EXPECT_EQ(properties[28] | properties[29] << 8, 64);
  // The first GET PROPERTIES asked for 64 and was told the length.
  const auto asked = Sent(0x56);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].back(), 0x40);
  // The command is repeated with 20 hex, the true length of 32, where the first one asked for 40
  // hex, or 64.
  EXPECT_EQ(asked[1].back(), 0x20);
  // The reference is not looked up as an object here: a key applet gives its properties for a
  // nonzero reference too.
  ASSERT_EQ(Read(0x12345, &properties, 64, ActivIdSim::KeyAppletAid(1)), CKR_OK);
  EXPECT_EQ(properties.size(), 32u);
}

// The order matters because the tries run down on the card: one wrong PIN leaves two of three, and
// a right one restores all three.
TEST_F(CardActivIdSim, UserPinVerifyChangeAndCounters) {
  PinRef wrong = User(Text("00000000"));
  EXPECT_EQ(card_->VerifyPinChecked(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, false), 2u);
  EXPECT_EQ(card_->GetPinTries(&wrong, true), 2u);
  PinRef right = User();
  EXPECT_EQ(card_->VerifyPin(&right), CKR_OK);
  EXPECT_EQ(sim_.PinTries(), 3u);

  PinRef fresh = User(Text("87654321"));
  // A wrong old PIN costs a try as well. The successful change after it brings the counter back,
  // so the lock below needs three fresh failures.
  EXPECT_EQ(card_->ChangePin(&wrong, &fresh), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->ChangePin(&right, &fresh), CKR_OK);
  EXPECT_EQ(sim_.Pin(), Text("87654321"));
  const auto change = Sent(0x24);
  ASSERT_FALSE(change.empty());
  // The last change command is checked, since the failed attempt may have sent one too. The four
  // bytes are class, instruction, P1 and P2.
  EXPECT_EQ(Bytes(change.back().begin(), change.back().begin() + 4), Hex("80 24 01 00"));

  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  // After three failures even the correct PIN gets the locked error, for a verify and for a change
  // alike.
  EXPECT_EQ(card_->VerifyPin(&fresh), CKR_PIN_LOCKED_CARD);
  EXPECT_EQ(card_->ChangePin(&fresh, &right), CKR_PIN_LOCKED_CARD);
}

// Takes the officer from a card without a key, through setting one, to unblocking the user PIN
// with it. Each stage uses the card state left by the one before.
TEST_F(CardActivIdSim, OfficerKeyIsSetFromTheInitialStateAndUnblocksThePin) {
  // Fresh from the maker: the user PIN is the initial PIN, no officer key.
  sim_.SetPin(Text("58203617"));
  sim_.SetOfficerKey({});
  PinRef zero = Officer(Bytes(16, 0));
  EXPECT_EQ(card_->VerifyPin(&zero), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CardActivId - Initial pin verified"), 1u);
  // The officer was verified through the initial PIN, so no command with instruction 42 went out.
  EXPECT_TRUE(Sent(0x42).empty());
  PinRef key = Officer(kOfficerKey);
  EXPECT_EQ(card_->ChangePin(&zero, &key), CKR_OK);
  EXPECT_EQ(sim_.OfficerKey(), kOfficerKey);
  // A two-key triple DES key has 16 bytes, so 8 are refused and the key set above stays in use.
  PinRef shortKey = Officer(Bytes(8, 1));
  EXPECT_EQ(card_->ChangePin(&key, &shortKey), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("CardActivId - New so pin must be a 2des key"), 1u);

  // The key proves itself by the challenge alone.
  sim_.PowerOn();
  EXPECT_EQ(card_->VerifyPin(&key), CKR_OK);

  // Unblocking sets a new user PIN.
  PinRef wrong = User(Text("00000000"));
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  // The unblock has to start from a PIN that is really locked, otherwise the tries checked
  // afterwards would prove little.
  ASSERT_EQ(sim_.PinTries(), 0u);
  PinRef fresh = User(Text("11223344"));
  EXPECT_EQ(card_->UnblockPin(&key, &fresh), CKR_OK);
  EXPECT_EQ(sim_.Pin(), Text("11223344"));
  EXPECT_EQ(sim_.PinTries(), 3u);
  EXPECT_FALSE(sim_.ForceChange());
  // Back to the initial PIN: the card is told to force a change.
  PinRef initial = User(Text("58203617"));
  // This is the same call as before with another new PIN. The initial PIN as the new value is what
  // makes the flag go up.
  EXPECT_EQ(card_->UnblockPin(&key, &initial), CKR_OK);
  EXPECT_TRUE(sim_.ForceChange());
  // A wrong key is refused and sets nothing.
  PinRef other = Officer(Hex("FF EE DD CC BB AA 99 88 77 66 55 44 33 22 11 00"));
  EXPECT_EQ(card_->UnblockPin(&other, &fresh), CKR_PIN_INCORRECT_CARD);
  // The PIN is still the one from the last successful unblock, not the 11223344 of the refused
  // call.
  EXPECT_EQ(sim_.Pin(), Text("58203617"));
  EXPECT_EQ(TraceLines::Count("CardActivId - Failed to unlock pin"), 1u);
  PinRef second = fresh;
  // Unblocking serves the user PIN. Another kind is refused even with the right officer key.
  second.kind = kPinKindSecond;
  EXPECT_EQ(card_->UnblockPin(&key, &second), CKR_FUNCTION_FAILED);
}

// The simulator's own key is the reference: the driver's result is checked with the public
// operation and not against stored bytes.
TEST_F(CardActivIdSim, KeysGeneratedOnTheCardSignAndDecryptRaw) {
  ASSERT_EQ(Generate(1, 1024), CKR_OK);
  ASSERT_TRUE(sim_.HasKey(1));
  CardKeyPair pub{};
  CardPath path = PathOf(ActivIdSim::KeyAppletAid(1), 1);
  ASSERT_EQ(card_->ReadPublicKey(&path, &pub), CKR_OK);
  EXPECT_EQ(Bytes(pub.modulus.value, pub.modulus.value + pub.modulus.length), sim_.Key(1)->Modulus());
  EXPECT_EQ(pub.modulusBits, 1024u);
  EXPECT_EQ(Bytes(pub.publicExponent.value, pub.publicExponent.value + pub.publicExponent.length),
            Hex("01 00 01"));
  // Applet 0 has had no key generated, so there is no public key to read.
  CardPath other = PathOf(ActivIdSim::KeyAppletAid(0), 0);
  EXPECT_EQ(card_->ReadPublicKey(&other, &pub), CKR_FUNCTION_FAILED);

  Bytes block = Counting(128, 5, 1);
  // Raw RSA works on a number smaller than the modulus. A leading zero byte ensures that whatever
  // the modulus is.
  block[0] = 0x00;
  Bytes signature;
  ASSERT_EQ(Raw(true, 1, block, &signature), CKR_OK);
  EXPECT_EQ(sim_.Key(1)->PublicRaw(signature), block);
  Bytes plain;
  // The block is first encrypted with the public key, so decrypting on the card must return it.
  ASSERT_EQ(Raw(false, 1, sim_.Key(1)->PublicRaw(block), &plain), CKR_OK);
  EXPECT_EQ(plain, block);
  // The 128 bytes of a 1024-bit key fit in one command, which is therefore the last one and has P1
  // 00.
  EXPECT_EQ(Sent(0x42).front()[2], 0x00);

  // 2048 bits: the input goes out in two halves, the first with P1 80.
  ASSERT_EQ(Generate(2, 2048), CKR_OK);
  Bytes wide = Counting(256, 7, 3);
  wide[0] = 0x00;
  // Forgets the commands of the 1024-bit key, so that exactly the two halves are counted below.
  reader_.commands.clear();
  ASSERT_EQ(Raw(true, 2, wide, &signature), CKR_OK);
  EXPECT_EQ(sim_.Key(2)->PublicRaw(signature), wide);
  const auto computes = Sent(0x42);
  ASSERT_EQ(computes.size(), 2u);
  EXPECT_EQ(computes[0][2], 0x80);
  // A short command carries at most 255 data bytes and the block has 256, so it goes as 128 + 128.
  // P1 80 says that more follows, and 00 ends the input.
  EXPECT_EQ(computes[0][4], 128);
  EXPECT_EQ(computes[1][2], 0x00);

  // Only raw RSA, and an output at least as long as the input.
  Bytes out(64);
  ByteString in{static_cast<u32>(block.size()), block.data()};
  ByteString small{64, out.data()};
  // The output is too short in both calls. The first still reports the mechanism, so that check
  // comes before the one on the length.
  EXPECT_EQ(card_->Sign(1, &path, nullptr, &in, &small), CKR_FUNCTION_FAILED);
  EXPECT_EQ(card_->Sign(3, &path, nullptr, &in, &small), CKR_BUFFER_TOO_SMALL);
}

// Import uses the same GenerateKeyPair call as generation on the card. The generate flag stays
// zero and the key components are filled in.
TEST_F(CardActivIdSim, ImportedKeysAndDeletedKeys) {
  auto made = ActivIdSimKey::Generate(1024, {0x01, 0x00, 0x01});
  ASSERT_TRUE(made);
  Bytes parts[5];
  ASSERT_TRUE(made->Crt(parts));
  CardKeyPair key{};
  key.keyType = kCardKeyRsa;
  key.form = 2;
  key.modulusBits = 1024;
  const Bytes modulus = made->Modulus();
  key.modulus.length = static_cast<u32>(modulus.size());
  std::memcpy(key.modulus.value, modulus.data(), modulus.size());
  key.publicExponent.length = 3;
  std::memcpy(key.publicExponent.value, Hex("01 00 01").data(), 3);
  // The order must match the parts returned by Crt: both primes, both exponents, then the
  // coefficient. A swap would give a key whose signatures fail the check below.
  CardKeyValue256* fields[5] = {&key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient};
  for (int i = 0; i < 5; ++i) {
    fields[i]->length = static_cast<u32>(parts[i].size());
    std::memcpy(fields[i]->value, parts[i].data(), parts[i].size());
  }
  CardPath path = PathOf(ActivIdSim::KeyAppletAid(0), 0);
  PinRef pin = User();
  ASSERT_EQ(card_->GenerateKeyPair(&key, nullptr, &pin, &path), CKR_OK);
  ASSERT_TRUE(sim_.HasKey(0));
  EXPECT_EQ(sim_.Key(0)->Modulus(), modulus);
  const auto puts = Sent(0xD8);
  ASSERT_EQ(puts.size(), 5u);
  // Each of the five components has a command of its own. P1 is 01 while more follow and 00 on the
  // last.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(puts[i][2], i < 4 ? 0x01 : 0x00);
  Bytes block = Counting(128, 9, 2);
  block[0] = 0;
  Bytes signature;
  ASSERT_EQ(Raw(true, 0, block, &signature), CKR_OK);
  EXPECT_EQ(made->PublicRaw(signature), block);

  // A component of the wrong size is refused before anything is sent, and
  // the key applet is emptied.
  key.prime2.length = 60;
  reader_.commands.clear();
  EXPECT_EQ(card_->GenerateKeyPair(&key, nullptr, &pin, &path), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_FALSE(sim_.HasKey(0));
  // A public exponent of 5 bytes.
  key.publicExponent.length = 5;
  EXPECT_EQ(card_->GenerateKeyPair(&key, nullptr, &pin, &path), CKR_ATTRIBUTE_VALUE_INVALID);

  ASSERT_EQ(Generate(1, 1024), CKR_OK);
  CardPath applet = PathOf(ActivIdSim::KeyAppletAid(1), 1);
  // Deleting the path of a key applet removes its key. Reading the public key then fails as it
  // does for an applet that had none.
  ASSERT_EQ(card_->DeleteFile(&applet, &pin), CKR_OK);
  EXPECT_FALSE(sim_.HasKey(1));
  CardKeyPair pub{};
  EXPECT_EQ(card_->ReadPublicKey(&applet, &pub), CKR_FUNCTION_FAILED);
}

// Repeats writing, reading, generating and signing over T=0, where a command that sends data gets
// its answer through a separate GET RESPONSE.
TEST_F(CardActivIdSim, WorksOnT0ThroughGetResponse) {
  // The reader is a fixture member because card_ outlives the test body. A local reader would be
  // gone when the card is destroyed.
  ScriptReader& t0 = t0Reader_;
  t0.card = &sim_;
  card_.reset(new CCardActivId(&t0));
  sim_.SetT0Behaviour(true);
  // 300 bytes are more than one short command or answer can carry.
  ASSERT_EQ(Write(0x01000001, Counting(300)), CKR_OK);
  Bytes value;
  ASSERT_EQ(Read(0x01000001, &value), CKR_OK);
  EXPECT_EQ(value, Counting(300));
  ASSERT_EQ(Generate(1, 1024), CKR_OK);
  Bytes block(128, 0x42);
  block[0] = 0;
  Bytes signature;
  ASSERT_EQ(Raw(true, 1, block, &signature), CKR_OK);
  EXPECT_EQ(sim_.Key(1)->PublicRaw(signature), block);
  bool fetched = false;
  // C0 is GET RESPONSE. Without this check the test could pass even if the simulator had answered
  // directly.
  for (const Bytes& c : t0.commands) fetched |= c.size() > 1 && c[1] == 0xC0;
  EXPECT_TRUE(fetched);
}

// Spoils one answer at a time and expects an error code each time. The object written first is
// read again at the end, to show that the failures did not harm it.
TEST_F(CardActivIdSim, BadAnswersEndWithCleanErrors) {
  ASSERT_EQ(Write(0x01000001, Text("kept")), CKR_OK);
  Bytes value;
  // A buffer that claims more than the applet holds.
  sim_.SetBuffers(kContainer, Hex("FF FF 01 00 00 00 01 04"), sim_.ValueBuffer(kContainer));
  EXPECT_EQ(Read(0x01000001, &value), CKR_DEVICE_ERROR);
  // Repairs the tag buffer with one 6-byte entry of length 4, so that the next failures come from
  // the armed answers and not from this buffer.
  sim_.SetBuffers(kContainer, Hex("06 00 01 00 00 00 01 04"), sim_.ValueBuffer(kContainer));
  ASSERT_EQ(Read(0x01000001, &value), CKR_OK);
  // READ BUFFER answered with 9000 and no data.
  sim_.ArmOnInstruction(0x52, CardSim::Hostile::None, 0x9000, 1);
  EXPECT_EQ(Read(0x01000001, &value), CKR_DEVICE_ERROR);
  // No status word, nothing at all, wrong status words.
  for (CardSim::Hostile mode : {CardSim::Hostile::ShortAnswer, CardSim::Hostile::EmptyAnswer}) {
    sim_.ArmOnInstruction(0x52, mode, 0, 1);
    EXPECT_NE(Read(0x01000001, &value), CKR_OK);
  }
  sim_.ArmOnInstruction(0x56, CardSim::Hostile::None, 0x6A82, 1);
  // 6A82 maps to the device error, as in the status word table, and comes back to the caller
  // unchanged.
  EXPECT_EQ(Read(0x01000001, &value), CKR_DEVICE_ERROR);
  sim_.ArmOnInstruction(0x58, CardSim::Hostile::None, 0x6A84, 1);
  EXPECT_EQ(Write(0x01000002, Text("y")), CKR_DEVICE_MEMORY_CARD);
  sim_.ArmOnInstruction(0x46, CardSim::Hostile::ShortAnswer, 0, 1);
  EXPECT_NE(Generate(1, 1024), CKR_OK);
  // Now the reader itself fails, so there is no answer from the card to judge.
  reader_.failTransmit = true;
  char text[24];
  u32 length = sizeof text;
  EXPECT_NE(card_->GetSerialNumber(text, &length), CKR_OK);
  reader_.failTransmit = false;
  ASSERT_EQ(Read(0x01000001, &value), CKR_OK);
  EXPECT_EQ(value, Text("kept"));
}

// The initial PIN of a fresh card is a setting with the maker's value as
// its default.
class CardActivIdSetting : public ConfigTestRoot {};

// Write is the settings file helper of this fixture here, not the object writer of CardActivIdSim.
TEST_F(CardActivIdSetting, InitialPinComesFromTheSettings) {
  ActivIdSim sim;
  // The simulated card starts with an initial PIN other than the default, so verification must
  // fail until the setting names the same value.
  sim.SetInitialPin(Text("11223344"));
  sim.SetPin(Text("11223344"));
  ScriptReader reader;
  reader.card = &sim;
  CCardActivId card(&reader);
  card.SetAtr(sim.Atr().data(), static_cast<u32>(sim.Atr().size()));
  // Exactly eight characters are returned, with no terminating zero.
  u8 pin[8];
  card.InitialPin(pin);
  EXPECT_EQ(Bytes(pin, pin + 8), Text("58203617"));
  PinRef zero = Officer(Bytes(16, 0));
  EXPECT_EQ(card.VerifyPin(&zero), CKR_PIN_INCORRECT_CARD);
  Write(MainPath(), "[SmartCard]\nActivIdInitialPin=11223344\n");
  card.InitialPin(pin);
  EXPECT_EQ(Bytes(pin, pin + 8), Text("11223344"));
  // The same card object now succeeds, so the setting is read again when needed and not kept from
  // the first call.
  EXPECT_EQ(card.VerifyPin(&zero), CKR_OK);
  // A value that is not 8 characters long keeps the default.
  Write(MainPath(), "[SmartCard]\nActivIdInitialPin=123\n");
  card.InitialPin(pin);
  EXPECT_EQ(Bytes(pin, pin + 8), Text("58203617"));
}

}  // namespace

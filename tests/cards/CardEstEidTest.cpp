// The EstEID card family against the simulated EstEID card in process: the
// generations told apart by ATR and version data, files and records, the
// PIN counters, PIN verify, change and unblock, signatures and decryption
// checked with the simulator's OpenSSL keys, the status-word map, and
// hostile answers.
#include <cstring>
#include <memory>
#include <string>

#include "cards/AtrTable.h"
#include "cards/CardEstEID.h"
#include "cards/CardFactory.h"
#include "cards/CardTestSupport.h"
#include "sim/EstEidSim.h"

namespace {

using Generation = EstEidSim::Generation;
using SimKey = EstEidSim::Key;

// These are the AIDs expected in the SELECT that the card's constructor sends. Their lengths
// differ, 15 bytes for the first two and 16 for the third, so the tests build Lc from the size.
const Bytes kAidV35 = Hex("D2 33 00 00 00 45 73 74 45 49 44 20 76 33 35");
const Bytes kAidVersion10 = Hex("F0 45 73 74 45 49 44 20 76 65 72 20 31 2E 30");
const Bytes kAid16 = Hex("D2 33 00 00 01 00 00 01 00 00 00 00 00 00 00 00");

// The bytes of value after the text stay zero from the braces, and length holds the true count.
// The copy has no size check, so the text must fit the value array.
PinRef Pin(u8 kind, u8 reference, const std::string& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}
// The defaults of these helpers are the values the simulated card starts with, so a call without
// an argument gives a PIN that is right until a test changes it. The reference becomes P2 of the
// PIN commands.
PinRef Pin1(const std::string& value = "1234") { return Pin(kPinKindUser, 1, value); }
PinRef Pin2(const std::string& value = "12345") { return Pin(kPinKindSecond, 2, value); }
// The PUK carries reference 0 because it does not say which PIN to unblock. That comes from the
// new PIN passed next to it.
PinRef Puk(const std::string& value = "12345678") { return Pin(kPinKindUnblock | kPinKindUser, 0, value); }

// The reference has two uses in these tests: a byte offset when a file is read and the number of
// the key when something is decrypted.
CardPath Path(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}
// Signing is given the path of a certificate as well. What counts there is the directory EEEE in
// it, which is selected as the key directory.
const Bytes kAuthCertPath = Hex("3F00 EEEE AACE");
const Bytes kSignCertPath = Hex("3F00 EEEE DDCE");
const Bytes kPersonalPath = Hex("3F00 EEEE 5044");

class CardEstEid : public CardTraceTest {
 protected:
  // The old card goes first because it was made with a pointer to the reader that is replaced
  // next. The reader must be joined to the simulator before the card is made, since the
  // constructor of most generations already sends commands.
  void Open(Generation generation, i32 protocol = kProtocolT1) {
    card_.reset();
    sim_ = std::make_unique<EstEidSim>(generation);
    reader_ = std::make_unique<ScriptReader>(protocol);
    reader_->card = sim_.get();
    reader_->atrBytes = sim_->Atr();
    card_ = std::make_unique<CCardEstEID>(reader_.get(), sim_->Atr().data(), static_cast<u32>(sim_->Atr().size()));
  }
  void SetUp() override {
    CardTraceTest::SetUp();
    Open(Generation::V35);
  }
  // The result is cut to the length reported even after an error, unlike in Sign and Decrypt
  // below. A test that finds it empty after a failure thus shows that ReadFile itself set the
  // length to 0.
  CK_RV Read(const Bytes& path, Bytes* out, u32 count = 0, u32 capacity = 4096, u32 reference = 0) {
    CardPath p = Path(path, reference);
    out->assign(capacity, 0);
    ByteString s{capacity, out->data()};
    CK_RV rv = card_->ReadFile(&p, &s, nullptr, count);
    out->resize(s.length);
    return rv;
  }
  // The data is copied because ByteString needs a pointer it may write through. The length goes in
  // as the room and comes back as the size of the signature. After an error the signature is
  // emptied, so no leftover bytes can be checked by mistake.
  CK_RV Sign(const Bytes& keyPath, PinRef* pin, const Bytes& data, Bytes* signature, u32 capacity = 512) {
    CardPath p = Path(keyPath);
    Bytes in = data;
    signature->assign(capacity, 0);
    ByteString input{static_cast<u32>(in.size()), in.data()};
    ByteString output{capacity, signature->data()};
    CK_RV rv = card_->Sign(1, &p, pin, &input, &output);
    signature->resize(rv == CKR_OK ? output.length : 0);
    return rv;
  }
  // The path is the same for both keys. Which key is used depends on the reference, and the caller
  // must pass the PIN that belongs to it.
  CK_RV Decrypt(u32 keyReference, PinRef* pin, const Bytes& cryptogram, Bytes* plain) {
    CardPath p = Path(kAuthCertPath, keyReference);
    Bytes in = cryptogram;
    plain->assign(512, 0);
    ByteString input{static_cast<u32>(in.size()), in.data()};
    ByteString output{512, plain->data()};
    CK_RV rv = card_->Decrypt(1, nullptr, &p, pin, &input, &output);
    plain->resize(rv == CKR_OK ? output.length : 0);
    return rv;
  }
  // The header bytes (CLA INS P1 P2) of every command sent.
  std::vector<Bytes> Headers() const {
    std::vector<Bytes> out;
    for (const Bytes& c : reader_->commands) out.emplace_back(c.begin(), c.begin() + std::min<size_t>(4, c.size()));
    return out;
  }
  // Looks for a command that starts with these bytes, wherever it stands in the log. It therefore
  // proves that a command was sent but says nothing about the order.
  bool Sent(const Bytes& prefix) const {
    for (const Bytes& c : reader_->commands) {
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) return true;
    }
    return false;
  }

  std::unique_ptr<EstEidSim> sim_;
  std::unique_ptr<ScriptReader> reader_;
  std::unique_ptr<CCardEstEID> card_;
};

TEST_F(CardEstEid, IsTheFactoryRowOfItsAtrsAndName) {
  const CardTypeEntry* row = CardTypeTable();
  while (row->id != kCardTypeEnd && row->id != kCardTypeEstEid) ++row;
  // The search stops at the wanted row or at the end mark. Without this check a missing family
  // would go on with the end row and call through its pointers.
  ASSERT_EQ(row->id, kCardTypeEstEid);
  u32 length = 0;
  // The first call has no buffer and asks for the length. The second fills a string of that size.
  ASSERT_EQ(row->atrList(nullptr, &length, false), CKR_OK);
  std::string patterns(length, '\0');
  ASSERT_EQ(row->atrList(patterns.data(), &length, false), CKR_OK);
  for (Generation g : {Generation::V10, Generation::V11, Generation::V30, Generation::V35}) {
    const Bytes atr = EstEidSim::AtrOf(g);
    // Two hex digits for a byte and one place for the closing zero.
    char text[2 * kAtrMaxBytes + 1];
    ASSERT_TRUE(AtrToHex(atr.data(), static_cast<u32>(atr.size()), text, sizeof text));
    EXPECT_TRUE(MatchAtrPattern(patterns.c_str(), text)) << text;
  }
  std::unique_ptr<CCard> byName(row->createByName("EstEID v3.5", reader_.get(), nullptr, 0));
  ASSERT_TRUE(byName);
  EXPECT_TRUE(byName->IsType(kCardTypeEstEid));
  EXPECT_EQ(row->createByName("JCOP", reader_.get(), nullptr, 0), nullptr);
  // The model takes exactly the six bytes offered, so the seventh, zeroed here, is what ends the
  // string for the comparison.
  char model[7] = {};
  card_->GetModel(model, 6);
  EXPECT_STREQ(model, "EstEID");
  char vendor[16] = {};
  card_->GetVendor(vendor, 15);
  // The literal is split on purpose. A hex escape takes in as many hex digits as follow, so the
  // letter b right after BC would become part of it. With the two-byte letter the name is 15 bytes
  // long.
  EXPECT_EQ(std::string(vendor, 15), "Tr\xC3\xBC" "b Baltic AS");
}

// The ATR row picks the AID and the version data's form.
TEST_F(CardEstEid, TellsTheGenerationsByAtrAndVersionData) {
  struct Case {
    Generation generation;
    Bytes versionData;
    Bytes aid;         // selected at construction, empty when none
    bool fci;          // the SELECT by AID asks for the FCI
    u32 versionBytes;  // Le of GET DATA, 0 when not asked
    u8 major;
    u8 minor;
  } cases[] = {
      {Generation::V10, {}, {}, false, 0, 1, 0},
      {Generation::V11, Hex("01 01"), kAid16, true, 2, 1, 10},
      {Generation::V30, Hex("03 00"), kAidVersion10, false, 2, 3, 0},
      {Generation::V35, Hex("03 05 00"), kAidV35, false, 3, 3, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.generation));
    Open(c.generation);
    u8 major = 0;
    u8 minor = 0;
    card_->GetVersion(&major, &minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    // The oldest generation is known from the ATR alone. Its version is fixed at 1.0 and the
    // constructor sends nothing.
    if (c.aid.empty()) {
      EXPECT_TRUE(reader_->commands.empty());
      continue;
    }
    // The constructor sends exactly two commands, the selection by AID and then GET DATA for the
    // version. Tests that index into the command log count on this and start at 2 unless they
    // clear it.
    ASSERT_EQ(reader_->commands.size(), 2u);
    Bytes select = Hex("00 A4 04 00");
    select.push_back(static_cast<u8>(c.aid.size()));
    select.insert(select.end(), c.aid.begin(), c.aid.end());
    if (c.fci) select.push_back(39);
    EXPECT_EQ(reader_->commands[0], select);
    EXPECT_EQ(reader_->commands[1], (Bytes{0x00, 0xCA, 0x01, 0x00, static_cast<u8>(c.versionBytes)}));
  }
}

TEST_F(CardEstEid, AnUnknownAtrTakesTheV35AidAndThreeVersionBytes) {
  // The reader points at the old simulator, which this line destroys, until its card is set again.
  // Nothing may be sent in between.
  sim_ = std::make_unique<EstEidSim>(Generation::V35);
  sim_->SetVersionData(Hex("03 04 05"));
  reader_->card = sim_.get();
  reader_->commands.clear();
  // The card goes by the ATR passed to its constructor, which matches none of the known rows,
  // while the simulator behind it still behaves as a V35 card.
  const Bytes unknown = Hex("3B 88 80 01 11 22 33 44 55 66 77 88 99");
  card_ = std::make_unique<CCardEstEID>(reader_.get(), unknown.data(), static_cast<u32>(unknown.size()));
  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 3);
  // The minor version joins the last two bytes as decimal digits: 04 and 05 give 4 x 10 + 5 = 45.
  // In the same way 03 05 00 gives 3.50 in the test above.
  EXPECT_EQ(minor, 45);
  ASSERT_FALSE(reader_->commands.empty());
  EXPECT_TRUE(Sent(Bytes{0x00, 0xA4, 0x04, 0x00, 0x0F, 0xD2, 0x33}));
}

TEST_F(CardEstEid, ReadsTheCertificatesWholeOrAsFarAsTheirDer) {
  Bytes out;
  ASSERT_EQ(Read(kAuthCertPath, &out), CKR_OK);
  EXPECT_EQ(out, sim_->CertificateFile(SimKey::Authentication));
  EXPECT_EQ(card_->SelectedFileSize(), 1536u);
  // Version 3: no MF selection; the DF then the EF with its FCP.
  EXPECT_EQ(reader_->commands[2], Hex("00 A4 01 0C 02 EE EE"));
  // The index is 3 because the constructor's two commands come first and the selection of the
  // directory is the third.
  EXPECT_EQ(reader_->commands[3], Hex("00 A4 02 04 02 AA CE 00"));

  reader_->commands.clear();
  // With count 1 the read stops at the end of the certificate's DER, so the filler behind it, part
  // of the 1536 bytes of the file, is not returned.
  ASSERT_EQ(Read(kSignCertPath, &out, 1), CKR_OK);
  EXPECT_EQ(out, sim_->Certificate(SimKey::Signature));
  // The element's end is in the fourth chunk at the latest; nothing after.
  size_t reads = 0;
  for (const Bytes& h : Headers()) reads += h[1] == 0xB0;
  // The division rounds up to whole chunks of 256: a certificate of 700 bytes would need (700 +
  // 255) / 256 = 3 reads. One read more would mean that the card was asked beyond the element's
  // end.
  EXPECT_EQ(reads, (out.size() + 255) / 256);

  // A buffer smaller than the file takes what fits.
  ASSERT_EQ(Read(kAuthCertPath, &out, 0, 300), CKR_OK);
  EXPECT_EQ(out.size(), 300u);
  // From an offset.
  ASSERT_EQ(Read(kAuthCertPath, &out, 0, 4096, 1500), CKR_OK);
  const Bytes file = sim_->CertificateFile(SimKey::Authentication);
  EXPECT_EQ(out, Bytes(file.begin() + 1500, file.end()));
}

TEST_F(CardEstEid, ReadsRecordsSingleOrTaggedAll) {
  CardPath personal = Path(kPersonalPath);
  // ReadRecord takes no path and works on the selected file, so the selection has to come first.
  ASSERT_EQ(card_->SelectPath(&personal), CKR_OK);
  EXPECT_TRUE(card_->SelectedIsRecordFile());
  EXPECT_EQ(card_->SelectedRecordCount(), EstEidSim::kPersonalRecords);
  u8 buffer[256];
  u32 length = sizeof buffer;
  // A single record comes back bare, without the tag and length that several records in one buffer
  // get.
  ASSERT_EQ(card_->ReadRecord(7, buffer, &length, 1), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "47101010033");
  EXPECT_EQ(reader_->commands.back(), Hex("00 B2 07 04 00"));

  // Three short records in a row: 81 L r1 82 L r2 83 L r3.
  Bytes out(256);
  ByteString s{256, out.data()};
  // The start 0 means the first record here, while ReadRecord counts from 1. The tag is 0x80 plus
  // the record number, so the first is 81.
  ASSERT_EQ(card_->ReadRecords(0, &s, 3), CKR_OK);
  Bytes expected;
  for (u32 i = 1; i <= 3; ++i) {
    const Bytes r = sim_->PersonalRecord(i);
    expected.push_back(static_cast<u8>(0x80 + i));
    expected.push_back(static_cast<u8>(r.size()));
    expected.insert(expected.end(), r.begin(), r.end());
  }
  out.resize(s.length);
  EXPECT_EQ(out, expected);

  // ReadFile with count 0 reads every record of the file.
  ASSERT_EQ(Read(kPersonalPath, &out, 0), CKR_OK);
  u32 at = 0;
  u32 records = 0;
  while (at + 2 <= out.size()) {
    // The walk steps over tag, length and content each time. If a record were cut or out of order,
    // a tag would not match or the walk would not end exactly at the size of the output.
    EXPECT_EQ(out[at], 0x81 + records);
    at += 2 + out[at + 1];
    ++records;
  }
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(records, EstEidSim::kPersonalRecords);

  // A record number past the file's: the card's refusal.
  length = sizeof buffer;
  EXPECT_EQ(card_->ReadRecord(17, buffer, &length, 1), CKR_DEVICE_ERROR);
  // A failed read must also clear the length. Otherwise the caller could take the old contents of
  // the buffer for a record.
  EXPECT_EQ(length, 0u);
  length = sizeof buffer;
  EXPECT_NE(card_->ReadRecord(0, buffer, &length, 1), CKR_OK);
  // Records that do not fit are skipped, the rest still read.
  u8 small[12];
  length = sizeof small;
  ASSERT_EQ(card_->SelectPath(&personal), CKR_OK);
  // The first record takes 2 + 6 = 8 of the 12 bytes. The second needs more than the 4 that are
  // left and is dropped, yet the call succeeds with what fitted.
  ASSERT_EQ(card_->ReadRecord(1, small, &length, 2), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), length), "\x81\x06MANNIK");
}

TEST_F(CardEstEid, PinCountersComeFromTheirRecords) {
  PinRef pin1 = Pin1();
  PinRef pin2 = Pin2();
  PinRef puk = Puk();
  // The counters are changed in the simulator, so the card object can learn the new values just by
  // asking the card.
  sim_->SetTries(EstEidSim::kPin1, 2);
  sim_->SetTries(EstEidSim::kPin2, 1);
  reader_->commands.clear();
  EXPECT_EQ(card_->GetPinTries(&pin1, true), 2u);
  EXPECT_EQ(reader_->commands.back(), Hex("00 B2 01 04 00"));
  EXPECT_EQ(card_->GetPinTries(&pin2, true), 1u);
  EXPECT_EQ(reader_->commands.back(), Hex("00 B2 02 04 00"));
  // Every PIN but PIN1 reads record 2.
  EXPECT_EQ(card_->GetPinTries(&puk, true), 1u);
  // The 1 returned for the PUK is the counter of PIN2 set above, since both go to the same record.
  // The PUK's own tries have to be read from the simulator.
  EXPECT_EQ(reader_->commands.back(), Hex("00 B2 02 04 00"));
  // Without a refresh the cache answers.
  const size_t sent = reader_->commands.size();
  EXPECT_EQ(card_->GetPinTries(&pin1, false), 2u);
  EXPECT_EQ(reader_->commands.size(), sent);
}

TEST_F(CardEstEid, VerifiesChangesAndUnblocksPins) {
  PinRef wrong = Pin1("9999");
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, false), 2u);
  // VERIFY is still the last command although the counter was asked for after it, so the 2 came
  // from the kept value. The PIN is sent in its true length, Lc 04, with no padding.
  EXPECT_EQ(reader_->commands.back(), Hex("00 20 00 01 04 39 39 39 39"));
  wrong.length = 4;
  std::memcpy(wrong.value, "9998", 4);
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, false), 1u);
  PinRef pin1 = Pin1();
  EXPECT_EQ(card_->VerifyPin(&pin1), CKR_OK);
  // A correct PIN sets the counter back to 3. The later parts of the test need that, since they
  // count from full again.
  EXPECT_EQ(card_->GetPinTries(&pin1, false), 3u);
  // Kind 0 is not presented.
  PinRef none{};
  const size_t sent = reader_->commands.size();
  EXPECT_EQ(card_->VerifyPin(&none), CKR_OK);
  EXPECT_EQ(reader_->commands.size(), sent);

  // Change: old and new value in one command; a wrong old value counts.
  PinRef newPin2 = Pin2("54321");
  PinRef badOld = Pin2("11111");
  EXPECT_EQ(card_->ChangePin(&badOld, &newPin2), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&badOld, false), 2u);
  PinRef pin2 = Pin2();
  EXPECT_EQ(card_->ChangePin(&pin2, &newPin2), CKR_OK);
  // Lc 0A is 5 + 5: the old value and the new one stand next to each other without a separator or
  // padding.
  EXPECT_EQ(reader_->commands.back(), Hex("00 24 00 02 0A 31 32 33 34 35 35 34 33 32 31"));
  EXPECT_EQ(sim_->PinValue(EstEidSim::kPin2), "54321");
  EXPECT_EQ(card_->GetPinTries(&pin2, false), 3u);

  // Unblock only a blocked PIN: an unblocked one is refused without more.
  PinRef puk = Puk();
  // The reference 1 of this new PIN tells the card which PIN to unblock. It ends up as P2 of the
  // unblock command.
  PinRef fresh = Pin1("4321");
  TraceLines::Clear();
  EXPECT_EQ(card_->UnblockPin(&puk, &fresh), CKR_FUNCTION_FAILED);
  EXPECT_TRUE((TraceLines::Count("CardEstEID - PIN not locked (must be locked before unlock)") > 0));
  EXPECT_EQ(sim_->PinValue(EstEidSim::kPin1), "1234");
  // PIN1 is back at 3 tries here, so three wrong ones block it exactly. The right value is then
  // refused as locked and the unblock becomes possible.
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  EXPECT_EQ(card_->VerifyPin(&pin1), CKR_PIN_LOCKED_CARD);
  EXPECT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  EXPECT_EQ(reader_->commands.back(), Hex("00 2C 00 01 0C 31 32 33 34 35 36 37 38 34 33 32 31"));
  EXPECT_EQ(sim_->PinValue(EstEidSim::kPin1), "4321");
  EXPECT_EQ(card_->GetPinTries(&fresh, false), 3u);
  EXPECT_EQ(card_->VerifyPin(&fresh), CKR_OK);
  // A wrong PUK counts against the PUK.
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  PinRef badPuk = Puk("00000000");
  EXPECT_EQ(card_->UnblockPin(&badPuk, &fresh), CKR_PIN_INCORRECT_CARD);
  // Read from the simulator, because GetPinTries would return PIN2's counter for the PUK. PIN1 had
  // to be blocked again first, or the PUK would not have been sent at all.
  EXPECT_EQ(sim_->Tries(EstEidSim::kPuk), 2);
}

TEST_F(CardEstEid, SignsWithTheKeyOfThePin) {
  const Bytes digestInfo = testbytes::Cat(Hex("3031300D060960864801650304020105000420"), Bytes(32, 0xAB));
  for (bool authentication : {true, false}) {
    SCOPED_TRACE(authentication);
    // Cleared so that the commands can be checked from index 0: directory, security environment,
    // PIN, operation. The PIN must come right before the operation, after the environment is
    // restored.
    reader_->commands.clear();
    PinRef pin = authentication ? Pin1() : Pin2();
    Bytes signature;
    ASSERT_EQ(Sign(authentication ? kAuthCertPath : kSignCertPath, &pin, digestInfo, &signature), CKR_OK);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(sim_->CheckSignature(authentication ? SimKey::Authentication : SimKey::Signature, digestInfo,
                                     signature));
    const std::vector<Bytes> headers = Headers();
    ASSERT_GE(headers.size(), 4u);
    EXPECT_EQ(reader_->commands[0], Hex("00 A4 01 0C 02 EE EE"));
    EXPECT_EQ(reader_->commands[1], Hex("00 22 F3 01"));
    EXPECT_EQ(headers[2], (Bytes{0x00, 0x20, 0x00, pin.reference}));
    // The two keys are used through different commands: the authentication key through INTERNAL
    // AUTHENTICATE (INS 88), the signature key through PERFORM SECURITY OPERATION (INS 2A).
    EXPECT_EQ(headers[3], authentication ? Hex("00 88 00 00") : Hex("00 2A 9E 9A"));
  }
  EXPECT_EQ(sim_->RestoredEnvironment(), 1);
  // A wrong PIN stops before the operation.
  PinRef wrong = Pin2("00000");
  Bytes signature;
  TraceLines::Clear();
  EXPECT_EQ(Sign(kSignCertPath, &wrong, digestInfo, &signature), CKR_PIN_INCORRECT_CARD);
  EXPECT_TRUE((TraceLines::Count("CardEstEID - Failed to verify pin") > 0));
  // The last command must not be the signature operation. A refused PIN ends the sequence there,
  // and its own error code reaches the caller.
  EXPECT_NE(Headers().back(), Hex("00 2A 9E 9A"));
}

TEST_F(CardEstEid, AVersionOneCardSelectsTheMasterFileFirst) {
  Open(Generation::V10);
  EXPECT_EQ(sim_->KeyBits(), 1024u);
  Bytes out;
  // The certificate read leaves DF EEEE current: a 1.x card would not find
  // the key directory from there.
  ASSERT_EQ(Read(kAuthCertPath, &out, 1), CKR_OK);
  EXPECT_EQ(out, sim_->Certificate(SimKey::Authentication));
  // Index 0 holds the read's first command because this generation sends nothing from its
  // constructor.
  EXPECT_EQ(reader_->commands[0], Hex("00 A4 00 0C"));
  reader_->commands.clear();
  PinRef pin = Pin1();
  const Bytes data(36, 0x5C);
  Bytes signature;
  ASSERT_EQ(Sign(kAuthCertPath, &pin, data, &signature), CKR_OK);
  EXPECT_TRUE(sim_->CheckSignature(SimKey::Authentication, data, signature));
  EXPECT_EQ(reader_->commands[0], Hex("00 A4 00 0C"));
  EXPECT_EQ(reader_->commands[1], Hex("00 A4 01 0C 02 EE EE"));
}

TEST_F(CardEstEid, DecryptsWithTheReferencedKey) {
  const Bytes secret = Hex("00112233445566778899AABBCCDDEEFF");
  PinRef pin1 = Pin1();
  Bytes plain;
  ASSERT_EQ(Decrypt(EstEidSim::kAuthKeyReference, &pin1, sim_->Encrypt(SimKey::Authentication, secret), &plain),
            CKR_OK);
  EXPECT_EQ(plain, secret);
  // Decryption restores environment 6 where signing restored 1, so neither operation can count on
  // what the other left behind.
  EXPECT_EQ(sim_->RestoredEnvironment(), 6);
  EXPECT_TRUE(Sent(Hex("00 22 F3 06")));
  // The key references for authentication and signature are emptied first (83 00), and then the
  // decryption key is set in the B8 template. Its Lc 05 covers 83 03 and the three bytes of the
  // reference.
  EXPECT_TRUE(Sent(Hex("00 22 41 A4 02 83 00")));
  EXPECT_TRUE(Sent(Hex("00 22 41 B6 02 83 00")));
  EXPECT_TRUE(Sent(Hex("00 22 41 B8 05 83 03 80 11 00")));
  // 00 and a 256-byte cryptogram: chained in two parts.
  EXPECT_TRUE(Sent(Hex("10 2A 80 86 FF 00")));
  // The signature key by its reference, under PIN2.
  PinRef pin2 = Pin2();
  // The helper still passes the path of the authentication certificate, so the success shows that
  // the reference alone picks the key.
  ASSERT_EQ(Decrypt(EstEidSim::kSignKeyReference, &pin2, sim_->Encrypt(SimKey::Signature, secret), &plain), CKR_OK);
  EXPECT_EQ(plain, secret);
  // An unknown key reference: the card refuses the environment.
  TraceLines::Clear();
  EXPECT_EQ(Decrypt(0x4242, &pin1, sim_->Encrypt(SimKey::Authentication, secret), &plain), CKR_DEVICE_ERROR);
  EXPECT_TRUE((TraceLines::Count("CardEstEID - Failed to set new security enviroment key") > 0));
}

// On T=0 the card keeps answers behind 61xx; the family fetches them.
TEST_F(CardEstEid, FetchesAnswersBehind61OnT0) {
  Open(Generation::V35, kProtocolT0);
  // Switched on after Open, so the constructor's two commands were still answered directly and the
  // reads and key operations below are the ones that meet 61xx.
  sim_->SetT0Behaviour(true);
  Bytes out;
  ASSERT_EQ(Read(kSignCertPath, &out, 1), CKR_OK);
  EXPECT_EQ(out, sim_->Certificate(SimKey::Signature));
  PinRef pin = Pin2();
  const Bytes data(51, 0x11);
  Bytes signature;
  ASSERT_EQ(Sign(kSignCertPath, &pin, data, &signature), CKR_OK);
  EXPECT_TRUE(sim_->CheckSignature(SimKey::Signature, data, signature));
  EXPECT_EQ(Headers().back(), Hex("00 C0 00 00"));
  PinRef pin1 = Pin1();
  const Bytes secret(24, 0x42);
  Bytes plain;
  ASSERT_EQ(Decrypt(EstEidSim::kAuthKeyReference, &pin1, sim_->Encrypt(SimKey::Authentication, secret), &plain),
            CKR_OK);
  EXPECT_EQ(plain, secret);
}

TEST_F(CardEstEid, OffersItsMechanismsWithTheTwoCallRule) {
  u32 count = 0;
  ASSERT_EQ(card_->GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 5u);
  u32 list[5] = {};
  count = 4;
  // Four places are too few although just two mechanisms are listed in the end: the room asked for
  // is that of the full table of five. The refused call sets count to 5, which the next call then
  // uses as the room.
  EXPECT_EQ(card_->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(card_->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list[0], 0x0000u);
  EXPECT_EQ(list[1], 0x0001u);
  struct Row {
    u32 mechanism;
    MechanismInfo info;
  } rows[] = {{0x0000, {1024, 2048, 0x10001}}, {0x0001, {1024, 2048, 0x67B01}}, {0x1040, {256, 256, 0x10001}},
              {0x1041, {256, 256, 0x2801}},    {0x1050, {256, 256, 0x80001}}};
  // Details are given for the three mechanisms from 0x1040 up as well, although the list for this
  // card left them out.
  for (const Row& r : rows) {
    MechanismInfo info{};
    ASSERT_EQ(card_->GetMechanismInfo(r.mechanism, &info), CKR_OK);
    EXPECT_EQ(info.minKeySize, r.info.minKeySize);
    EXPECT_EQ(info.maxKeySize, r.info.maxKeySize);
    EXPECT_EQ(info.flags, r.info.flags);
  }
  MechanismInfo info{};
  EXPECT_EQ(card_->GetMechanismInfo(0x0003, &info), CKR_MECHANISM_INVALID);
  char serial[32];
  u32 length = sizeof serial;
  EXPECT_EQ(card_->GetSerialNumber(serial, &length), CKR_FUNCTION_FAILED);
}

TEST(CardEstEidStatusWords, MapAsBuypassCards) {
  const struct {
    u16 sw;
    CK_RV rv;
  } table[] = {
      {0x9000, CKR_OK},           {0x6100, CKR_OK},          {0x61FF, CKR_OK},
      {0x9F10, CKR_OK},           {0x63C0, 0xA4},            {0x6983, 0xA4},
      {0x6984, 0xA4},             {0x9840, 0xA4},            {0x9880, 0xA4},
      {0x63C2, 0xA0},             {0x6300, 0xA0},            {0x6A82, CKR_DEVICE_ERROR},
      {0x9400, CKR_DEVICE_ERROR}, {0x9810, CKR_DEVICE_ERROR}, {0x6A84, 0x31},
      {0x9210, 0x31},             {0x9240, 0x31},            {0x9850, 0x31},
      {0x6A81, 0x80000004},       {0x6D00, CKR_DEVICE_ERROR}, {0x6282, CKR_DEVICE_ERROR},
  };
  // The function is static, so the table can be checked without a reader or a card. 6300 has no
  // counter and still means a wrong PIN, while 63C0 means no tries left and so a locked one.
  for (const auto& row : table) EXPECT_EQ(CCardEstEID::MapStatusWordTable(row.sw), row.rv) << std::hex << row.sw;
}

TEST_F(CardEstEid, HostileAnswersGiveCleanErrors) {
  Bytes out;
  // An answer of one byte, or none: no status word.
  for (auto mode : {CardSim::Hostile::ShortAnswer, CardSim::Hostile::EmptyAnswer}) {
    sim_->SetHostile(mode, 1);
    EXPECT_EQ(Read(kAuthCertPath, &out), CKR_DEVICE_ERROR);
    EXPECT_TRUE(out.empty());
  }
  // More data than asked for.
  sim_->ArmOnInstruction(0xB0, CardSim::Hostile::LongAnswer);
  EXPECT_EQ(Read(kAuthCertPath, &out), CKR_DEVICE_ERROR);
  // A refused selection.
  sim_->ArmOnInstruction(0xA4, CardSim::Hostile::None, 0x6A82);
  EXPECT_EQ(Read(kAuthCertPath, &out), CKR_DEVICE_ERROR);
  // The link gone mid-read.
  reader_->failTransmit = true;
  EXPECT_EQ(Read(kAuthCertPath, &out), CKR_DEVICE_ERROR);
  PinRef pin = Pin1();
  Bytes signature;
  EXPECT_EQ(Sign(kAuthCertPath, &pin, Bytes(20, 1), &signature), CKR_DEVICE_ERROR);
  // When the refresh fails the counter becomes unknown. The older value must not be returned, as
  // it could promise tries that are gone.
  EXPECT_EQ(card_->GetPinTries(&pin, true), kPinTriesUnknown);
  reader_->failTransmit = false;

  // A card that answers READ BINARY with 90 00 and no data: the read ends.
  reader_->answers = {Hex("90 00"), Hex("62 0B 82 01 01 83 02 AA CE 85 02 06 00 90 00")};
  for (int i = 0; i < 10; ++i) reader_->answers.push_back(Hex("90 00"));
  CardPath file = Path(Hex("AACE"));
  out.assign(4096, 0);
  ByteString s{4096, out.data()};
  const size_t before = reader_->commands.size();
  EXPECT_EQ(card_->ReadFile(&file, &s, nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(reader_->commands.size() - before, 3u);
  reader_->answers.clear();

  // An FCP too short for a size: nothing to read.
  reader_->answers = {Hex("90 00"), Hex("62 03 82 01 90 00")};
  s.length = 4096;
  EXPECT_EQ(card_->ReadFile(&file, &s, nullptr, 0), CKR_OK);
  EXPECT_EQ(s.length, 0u);
  reader_->answers.clear();

  // A signature answered 61 00 but nothing behind it.
  reader_->answers = {Hex("90 00"), Hex("90 00"), Hex("90 00"), Hex("61 00"), Hex("6A 88")};
  TraceLines::Clear();
  EXPECT_EQ(Sign(kAuthCertPath, &pin, Bytes(20, 1), &signature), CKR_DEVICE_ERROR);
  EXPECT_TRUE((TraceLines::Count("CardEstEID - Failed to get signature") > 0));
  reader_->answers.clear();

  // A key path too short for a key directory.
  TraceLines::Clear();
  EXPECT_NE(Sign(Hex("3F00"), &pin, Bytes(20, 1), &signature), CKR_OK);
  EXPECT_TRUE((TraceLines::Count("CardEstEID - Failed to select key directory") > 0));
  // A path of an odd length.
  CardPath odd = Path(Hex("3F00 EEEE AA"));
  EXPECT_NE(card_->SelectPath(&odd), CKR_OK);
}

}  // namespace

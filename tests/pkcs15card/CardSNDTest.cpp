// The CosmopolIC card against the simulator's CosmopolIC mode: the factory
// row, the officer's PIN after the user's (remembered or from the PIN
// cache), the raw RSA command in one or two parts, the corrected private-key
// directory, and the family's status words.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardSND.h"
#include "cards/CardTestSupport.h"
#include "sim/Pkcs15Sim.h"

namespace {

// File ids below the master file, without 3F00: the simulator's calls take paths in this form,
// while Sign puts 3F 00 in front for the card class.
const std::vector<u16> kKey = {0x5015, 0x4B01};
// Made by the one test that signs with it. At 2048 bits its block of 256 bytes is too long for a
// single short command.
const std::vector<u16> kBigKey = {0x5015, 0x4B02};

// The text is copied without a length check, so it must fit the value array; the bytes behind it
// stay zero from the braces.
PinRef Pin(u8 kind, u8 reference, const std::string& text) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(text.size());
  std::memcpy(pin.value, text.data(), text.size());
  return pin;
}

CardPath PathOf(const Bytes& bytes) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  return path;
}

// Plays the PIN cache for the identity "card-1" and knows no other. The value comes from malloc
// and is not freed here, so it passes to the caller; it has no terminating zero, and length alone
// tells its end.
bool CachedPin(const char* identity, u8** value, u32* length) {
  if (std::string(identity) != "card-1") return false;
  *value = static_cast<u8*>(std::malloc(4));
  std::memcpy(*value, "1234", 4);
  *length = 4;
  return true;
}

// Joins the card class to the simulator through reader_, which keeps the commands sent. Tests can
// so check both what a call returns and which commands it took to get there.
class CardSndSim : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    // The directory comes first, since the key is made in a file below it.
    ASSERT_TRUE(sim_.Files().AddDf(std::vector<u16>{0x5015}));
    ASSERT_TRUE(sim_.GenerateKey(kKey, 1024, 0x01));
    sim_.SetPin(0x01, Pkcs15Sim::Text("1234"));
    sim_.SetPin(0x02, Pkcs15Sim::Text("87654321"));
    sim_.SetPuk(0x01, Pkcs15Sim::Text("11112222"));
    // From here on the simulator refuses PIN 02 until PIN 01 is verified, which is what makes the
    // officer's tests depend on the user's PIN.
    sim_.RequireUserPinFirst(0x02, 0x01);
    sim_.PowerOn();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    // card_ takes ownership of the new object. CreateForAtr may give null for an ATR, so the
    // assertion stands before the first use.
    card_.reset(CCardSND::CreateForAtr(&reader_, sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
  }
  void TearDown() override {
    // The lookup is registered with the class and not with one card object, so without this it
    // would stay in force for the tests that follow.
    CCardSND::RegisterPinLookup(nullptr);
    CardTraceTest::TearDown();
  }
  // Counts by instruction (byte 1) and P2 (byte 3), and passes over commands too short to have a
  // P2. For VERIFY (20) P2 is the PIN reference, for the RSA command (DA) it tells the part; P1 is
  // not compared.
  size_t Sent(u8 ins, u8 p2) const {
    size_t n = 0;
    for (const Bytes& c : reader_.commands) n += c.size() > 3 && c[1] == ins && c[3] == p2;
    return n;
  }
  // Runs the raw private-key operation with the user's PIN. The path is built in full, so kKey
  // becomes 3F 00 50 15 4B 01, and the output buffer is as long as the block because a shorter one
  // is refused. On failure the signature is left empty.
  CK_RV Sign(const std::vector<u16>& key, const Bytes& block, Bytes* signature) {
    Bytes path = {0x3F, 0x00};
    for (u16 id : key) {
      path.push_back(static_cast<u8>(id >> 8));
      path.push_back(static_cast<u8>(id));
    }
    CardPath keyPath = PathOf(path);
    Bytes in = block;
    signature->assign(block.size(), 0);
    ByteString inString{static_cast<u32>(in.size()), in.data()};
    ByteString outString{static_cast<u32>(signature->size()), signature->data()};
    PinRef pin = Pin(kPinKindUser, 0x01, "1234");
    // 3 is the mechanism that GetMechanismList reports in the StatusWords test.
    CK_RV rv = card_->Sign(3, &keyPath, &pin, &inString, &outString);
    signature->resize(rv == CKR_OK ? outString.length : 0);
    return rv;
  }

  // reader_ points to sim_ and card_ to reader_. Members are destroyed in reverse order, so each
  // one goes before what it points to; keep this order.
  Pkcs15Sim sim_{Pkcs15Sim::Mode::CosmopolIC};
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCard> card_;
};

TEST_F(CardSndSim, IsTheFactoryRowOfItsAtrAndName) {
  // The table ends with a kCardTypeEnd row. A missing entry therefore stops the loop there and
  // fails the assertion, instead of running past the end.
  const CardTypeEntry* row = CardTypeTable();
  while (row->id != kCardTypeEnd && row->id != kCardTypeCosmopolIc) ++row;
  ASSERT_EQ(row->id, kCardTypeCosmopolIc);
  std::unique_ptr<CCard> card(CreateCard(&reader_));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->IsType(kCardTypeCosmopolIc));
  u8 major = 0;
  u8 minor = 0;
  card->GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 40);
  // No ATR is given, so the name alone decides; a name of another family yields null.
  std::unique_ptr<CCard> byName(CCardSND::CreateByName("cosmopolic 2.4", &reader_, nullptr, 0));
  EXPECT_TRUE(byName);
  std::unique_ptr<CCard> other(CCardSND::CreateByName("SetCOS", &reader_, nullptr, 0));
  EXPECT_FALSE(other);
}

TEST_F(CardSndSim, VerifiesTheOfficerAfterTheUser) {
  PinRef officer = Pin(kPinKindSecond, 0x02, "87654321");
  PinRef user = Pin(kPinKindUser, 0x01, "1234");
  // Nobody remembered and no PIN cache: only the officer's VERIFY, which
  // the card refuses.
  EXPECT_NE(card_->VerifyPin(&officer), CKR_OK);
  EXPECT_EQ(Sent(0x20, 0x01), 0u);
  EXPECT_EQ(Sent(0x20, 0x02), 1u);
  ASSERT_EQ(card_->VerifyPin(&user), CKR_OK);
  // The simulated card forgets its verified PINs, while card_ still remembers 1234 from the call
  // before. The officer's VERIFY can then succeed only if card_ sends the user's PIN by itself
  // first.
  sim_.PowerOn();
  reader_.commands.clear();
  EXPECT_EQ(card_->VerifyPin(&officer), CKR_OK);
  EXPECT_EQ(Sent(0x20, 0x01), 1u);
  EXPECT_TRUE(sim_.PinVerified(0x02));
  // The remembered value no longer fits: the officer's VERIFY stays unsent.
  sim_.SetPin(0x01, Pkcs15Sim::Text("9999"));
  reader_.commands.clear();
  // With no VERIFY for 02 sent, this code is the failure of the user's PIN, passed on as the
  // result of the officer's call.
  EXPECT_EQ(card_->VerifyPin(&officer), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(Sent(0x20, 0x02), 0u);
}

TEST_F(CardSndSim, TakesTheUserPinFromTheCache) {
  const char identity[] = "card-1";
  // The serial number is the identity under which the lookup is asked, so it must match the one
  // CachedPin answers for. No user PIN was verified before in this test, so the value can come
  // from the lookup alone.
  card_->SetSerialNumber(reinterpret_cast<const u8*>(identity), 6);
  CCardSND::RegisterPinLookup(&CachedPin);
  PinRef officer = Pin(kPinKindSecond, 0x02, "87654321");
  EXPECT_EQ(card_->VerifyPin(&officer), CKR_OK);
  EXPECT_EQ(Sent(0x20, 0x01), 1u);
}

TEST_F(CardSndSim, SignsInOneOrTwoParts) {
  ASSERT_TRUE(sim_.GenerateKey(kBigKey, 2048, 0x01));
  for (const auto* key : {&kKey, &kBigKey}) {
    const size_t size = key == &kKey ? 128 : 256;
    Bytes block(size, 0x33);
    // A zero first byte keeps the block's number below the modulus, as raw RSA requires.
    block[0] = 0x00;
    Bytes signature;
    reader_.commands.clear();
    ASSERT_EQ(Sign(*key, block, &signature), CKR_OK);
    // The public operation must give back the whole block with its leading zero, which shows that
    // no padding was added on the way.
    EXPECT_EQ(sim_.PublicRaw(*key, signature), block);
    if (size == 256) {
      // A short command carries at most 255 data bytes, so 256 go out as parts 01 and 02. The
      // result is then fetched by GET RESPONSE, whose last byte 00 asks for 256 bytes.
      EXPECT_EQ(Sent(0xDA, 0x01), 1u);
      EXPECT_EQ(Sent(0xDA, 0x02), 1u);
      EXPECT_EQ(reader_.commands.back(), Hex("00 C0 00 00 00"));
    } else {
      EXPECT_EQ(Sent(0xDA, 0x00), 1u);
    }
  }
  Bytes signature;
  // One byte more than a 2048-bit block.
  EXPECT_EQ(Sign(kKey, Bytes(257), &signature), CKR_FUNCTION_FAILED);
  // The output must take the input.
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  Bytes in(128);
  Bytes out(64);
  ByteString inString{128, in.data()};
  ByteString outString{64, out.data()};
  EXPECT_EQ(card_->Decrypt(3, nullptr, &path, nullptr, &inString, &outString), CKR_BUFFER_TOO_SMALL);
}

TEST_F(CardSndSim, KeepsThePlainTextOutOfTheTrace) {
  SetDiagnosticMode(true);
  Bytes block(128, 0x00);
  // Even positions hold DE and odd ones C0, so the plain text ends in a pattern that is easy to
  // find in a dump.
  for (size_t i = 100; i < 128; ++i) block[i] = i % 2 ? 0xC0 : 0xDE;
  const Bytes cryptogram = sim_.PublicRaw(kKey, block);
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  PinRef pin = Pin(kPinKindUser, 0x01, "1234");
  Bytes in = cryptogram;
  Bytes out(128);
  ByteString inString{128, in.data()};
  ByteString outString{128, out.data()};
  ASSERT_EQ(card_->Decrypt(3, nullptr, &path, &pin, &inString, &outString), CKR_OK);
  EXPECT_EQ(out, block);
  const std::string trace = TraceLines::Dump();
  // The command itself must be in the trace; otherwise the missing pattern below would prove
  // nothing.
  EXPECT_NE(trace.find("DA 01 00"), std::string::npos);
  EXPECT_EQ(trace.find("DEC0DEC0"), std::string::npos);
}

TEST_F(CardSndSim, ReplacesThePrivateKeyDirectoryOfTheRightSize) {
  // The replacement is logged with its dump.
  SetDiagnosticMode(true);
  for (u32 size : {164u, 163u}) {
    SCOPED_TRACE(size);
    Bytes content(size);
    // Each byte holds its own offset, so a range in the result tells where it was copied from.
    for (u32 i = 0; i < size; ++i) content[i] = static_cast<u8>(i);
    // Only the directory file goes: the simulator knows its key files by
    // address, and a new file at a freed key file's address would be one.
    auto& children = sim_.Files().Find(std::vector<u16>{0x5015})->children;
    children.erase(std::remove_if(children.begin(), children.end(), [](const auto& f) { return f->id == 0x4401; }),
                   children.end());
    ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x4401}, content));
    CardPath path = PathOf(Hex("4401"));
    Bytes out(300);
    ByteString outString{300, out.data()};
    ASSERT_EQ(card_->SelectApplication(nullptr, 0, nullptr), CKR_OK);
    // The path 4401 is relative, so its directory must be selected before ReadFile.
    CardPath app = PathOf(Hex("3F00 5015"));
    ASSERT_EQ(card_->SelectPath(&app), CKR_OK);
    ASSERT_EQ(card_->ReadFile(&path, &outString, nullptr, 0), CKR_OK);
    out.resize(outString.length);
    // One byte off the expected size and the content comes back untouched.
    if (size == 163) {
      EXPECT_EQ(out, content);
      continue;
    }
    // Five bytes fewer than the 164 on the card: offsets 30 to 49 stay where they were, while 116
    // to 135 come from 121 to 140.
    ASSERT_EQ(out.size(), 159u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Hex("30 46 30 16"));
    EXPECT_EQ(Bytes(out.begin() + 30, out.begin() + 50), Bytes(content.begin() + 30, content.begin() + 50));
    EXPECT_EQ(Bytes(out.begin() + 116, out.begin() + 136),
              Bytes(content.begin() + 121, content.begin() + 141));
    EXPECT_EQ(TraceLines::Count("CardSND - Updated 4401 content"), 1u);
  }
}

TEST_F(CardSndSim, PinTriesChangeAndUnblock) {
  PinRef user = Pin(kPinKindUser, 0x01, "1234");
  PinRef wrong = Pin(kPinKindUser, 0x01, "0000");
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  // One wrong PIN of three leaves two tries, and the two that follow use them up.
  EXPECT_EQ(card_->GetPinTries(&user, true), 2u);
  card_->VerifyPin(&wrong);
  card_->VerifyPin(&wrong);
  // Blocked: no tries left.
  EXPECT_EQ(card_->GetPinTries(&user, true), 0u);
  // The unblocking value goes under the reference of the PIN it unblocks, with the unblock bit
  // added to the kind.
  PinRef puk = Pin(kPinKindUser | kPinKindUnblock, 0x01, "11112222");
  PinRef fresh = Pin(kPinKindUser, 0x01, "5678");
  EXPECT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  // Not blocked any more: the card's "conditions not satisfied".
  EXPECT_EQ(card_->UnblockPin(&puk, &fresh), CKR_FUNCTION_FAILED);
  PinRef newer = Pin(kPinKindUser, 0x01, "2468");
  EXPECT_EQ(card_->ChangePin(&fresh, &newer), CKR_OK);
  EXPECT_EQ(sim_.PinValue(0x01), Pkcs15Sim::Text("2468"));
}

TEST(CardSndCodes, StatusWords) {
  ScriptReader reader;
  CCardSND card(&reader);
  const struct {
    u16 sw;
    CK_RV rv;
  } words[] = {{0x9000, CKR_OK},
               {0x6108, CKR_OK},
               {0x63C0, CKR_PIN_LOCKED_CARD},
               {0x6983, CKR_PIN_LOCKED_CARD},
               {0x63C1, CKR_PIN_INCORRECT_CARD},
               {0x6981, CKR_OBJECT_EXISTS_CARD},
               {0x9210, CKR_DEVICE_MEMORY_CARD},
               {0x9404, CKR_DEVICE_ERROR},
               {0x6A82, CKR_DEVICE_ERROR},
               // 9x00 other than 9000 is an error too.
               {0x9100, CKR_DEVICE_ERROR},
               {0x9F00, CKR_DEVICE_ERROR}};
  // The last digit of 63Cx is the number of tries left: 63C0 means blocked, 63C1 a wrong PIN with
  // one try to go. 61xx announces waiting data and counts as success.
  for (const auto& row : words) EXPECT_EQ(card.MapStatusWord(row.sw), row.rv) << std::hex << row.sw;
  u32 mechanisms[1];
  u32 count = 1;
  ASSERT_EQ(card.GetMechanismList(mechanisms, &count), CKR_OK);
  EXPECT_EQ(mechanisms[0], 3u);
  MechanismInfo info{};
  EXPECT_EQ(card.GetMechanismInfo(1, &info), CKR_MECHANISM_INVALID);
  CardKeyPair* none = nullptr;
  EXPECT_EQ(card.ReadPublicKey(nullptr, none), CKR_FUNCTION_FAILED);
}

}  // namespace

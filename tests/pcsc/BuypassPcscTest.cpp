// The Buypass card through the real pcscd: the factory recognises the
// simulated BeID card in a vpcd reader, and the operations its profile uses
// run against it: the serial number, the card status, files and records,
// the PIN with its counter, change and unblock, a key generated in a
// pocket signing and deciphering with results checked against the
// simulator's key, the 3DES decryption behind 61xx, the request status,
// and a card that drops off in the middle of a command.
#include <cstring>

#include "cards/CardBuypass.h"
#include "common/Bytes.h"
#include "pcsc/CardFamilyPcsc.h"
#include "sim/BuypassSim.h"

namespace {

using testbytes::Counting;
using testbytes::Hex;
using testbytes::Text;
using Bytes = std::vector<u8>;

// The text is copied without a bounds check, so it must fit in pin.value. The rest of the struct
// stays zero, and length alone marks where the PIN ends.
PinRef Pin(u8 reference, const std::string& text, u8 kind = kPinKindUser) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(text.size());
  std::memcpy(pin.value, text.data(), text.size());
  return pin;
}

CardPath PathOf(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}

// GoogleTest builds a new fixture for each test, so a PIN blocked or a key generated in one test
// does not carry over to the next. SetUp sets no PIN: the tests rely on the simulator starting
// with 1234 and the unblock code 87654321.
class BuypassPcsc : public CardFamilyPcsc {
 protected:
  void SetUp() override {
    CardFamilyPcsc::SetUp();
    // 700 bytes exceed the 256 that one short response can carry, so the read back has to join
    // several pieces.
    card_sim_.AddFile(0x5001, Counting(700, 9));
    card_sim_.AddRecords(0x5003, {Text("alpha"), Text("beta")});
    card_sim_.AddPocket(1, 1024);
    card_sim_.SetSecretKey(Hex("0123456789ABCDEF FEDCBA9876543210"));
  }
  // The cast is unchecked: call this only after Open has filled card_ with a Buypass card, which
  // the card type assertion confirms first.
  CCardBuypass* Card() { return static_cast<CCardBuypass*>(card_.get()); }

  BuypassSim card_sim_;
};

TEST_F(BuypassPcsc, TheProfilesOperationsRunThroughPcscd) {
  ASSERT_NO_FATAL_FAILURE(Open(&card_sim_));
  ASSERT_EQ(card_->GetCardType(), kCardTypeBuypass);
  const Bytes aid = BuypassSim::ApplicationAid();
  ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  char serial[20];
  // Goes in as the buffer's capacity and comes back as the serial's length, so the string below
  // needs no terminator.
  u32 length = sizeof serial;
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(std::string(serial, length), "BP123456");
  u8 variant = 0;
  u8 second = 0;
  u8 status = 0;
  u8 record[6];
  ASSERT_TRUE(Card()->ReadCardStatus(&variant, &second, &status, record));
  EXPECT_EQ(variant, 1);

  Bytes out(1024);
  CardPath file = PathOf(Hex("5001"));
  ByteString o{1024, out.data()};
  ASSERT_EQ(card_->ReadFile(&file, &o, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + o.length), Counting(700, 9));
  CardPath records = PathOf(Hex("5003"));
  // The previous read left 700 here; the full capacity has to be restored before the buffer is
  // offered again.
  o.length = 1024;
  ASSERT_EQ(card_->ReadFile(&records, &o, nullptr, 0), CKR_OK);
  // Records come back joined in order with no separator: 5 bytes of "alpha" and 4 of "beta" give
  // 9.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + o.length), Text("alphabeta"));

  PinRef wrong = Pin(1, "0000");
  EXPECT_EQ(card_->VerifyPinChecked(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, true), 2u);
  PinRef pin = Pin(1, "1234");
  PinRef fresh = Pin(1, "97531");
  ASSERT_EQ(card_->ChangePin(&pin, &fresh), CKR_OK);
  // Three wrong tries block the PIN whether or not the change restored the try used up above. The
  // next check presents the right PIN, so the locked result cannot come from a wrong value.
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  EXPECT_EQ(card_->VerifyPin(&fresh), CKR_PIN_LOCKED_CARD);
  PinRef puk = Pin(1, "87654321", kPinKindUser | kPinKindUnblock);
  // The unblock also sets a new value: the PIN goes from 97531 back to 1234, which the following
  // verification and the key operations use.
  ASSERT_EQ(card_->UnblockPin(&puk, &pin), CKR_OK);
  ASSERT_EQ(card_->VerifyPin(&pin), CKR_OK);

  CardKeyPair key{};
  key.keyType = kCardKeyRsa;
  key.generate = 1;
  key.modulusBits = 1024;
  CardPath pocket = PathOf(Hex("1201"));
  ASSERT_EQ(card_->GenerateKeyPair(&key, nullptr, &pin, &pocket), CKR_OK);
  CardKeyPair pub{};
  ASSERT_EQ(card_->ReadPublicKey(&pocket, &pub), CKR_OK);
  EXPECT_EQ(Bytes(pub.modulus.value, pub.modulus.value + pub.modulus.length), card_sim_.Key(1)->Modulus());
  Bytes block = Counting(128, 7, 1);
  // Raw RSA only returns values below the modulus. A 1024-bit modulus has its top bit set, so a
  // leading zero byte keeps the 128-byte block smaller.
  block[0] = 0;
  Bytes signature(128);
  ByteString in{128, block.data()};
  ByteString sig{128, signature.data()};
  ASSERT_EQ(card_->Sign(3, &pocket, &pin, &in, &sig), CKR_OK);
  // Applying the public key to the signature must give back the exact input block, which shows
  // that the card signed with this key and added no padding.
  EXPECT_EQ(card_sim_.Key(1)->PublicRaw(signature), block);
  Bytes cipher = card_sim_.Key(1)->PublicRaw(block);
  Bytes plain(128);
  ByteString cin{128, cipher.data()};
  ByteString pout{128, plain.data()};
  ASSERT_EQ(card_->Decrypt(3, nullptr, &pocket, &pin, &cin, &pout), CKR_OK);
  EXPECT_EQ(plain, block);

  Bytes secret = Text("sixteen bytes...");
  // Eight bytes of 08 pad the 16-byte text to 24, three DES blocks. The card's result is expected
  // without them, so cout.length drops from 64 to 16.
  secret.insert(secret.end(), 8, 0x08);
  Bytes enciphered;
  ASSERT_TRUE(ActivIdSimKey::Des3Cbc(Hex("0123456789ABCDEF FEDCBA9876543210"), secret, true, &enciphered));
  Bytes clear(64);
  ByteString ein{static_cast<u32>(enciphered.size()), enciphered.data()};
  ByteString cout{64, clear.data()};
  ASSERT_EQ(card_->SecretKeyDecrypt(0x136, &pocket, &pin, &ein, &cout), CKR_OK);
  EXPECT_EQ(Bytes(clear.begin(), clear.begin() + cout.length), Text("sixteen bytes..."));

  Bytes request = Hex("07 01 02");
  ByteString rin{3, request.data()};
  ASSERT_EQ(Card()->SetRequestInfo(4, &rin), CKR_OK);
  u8 back[9];
  ByteString rout{9, back};
  ASSERT_EQ(Card()->GetRequestInfo(4, &rout), CKR_OK);
  // Three bytes were stored but nine are read: the remaining six come back as zeros.
  EXPECT_EQ(Bytes(back, back + 9), Hex("07 01 02 00 00 00 00 00 00"));
}

TEST_F(BuypassPcsc, ACardThatDropsOffMidCommandGivesAnError) {
  ASSERT_NO_FATAL_FAILURE(Open(&card_sim_));
  const Bytes aid = BuypassSim::ApplicationAid();
  ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  // Armed only after the application is selected, so the disconnect hits the READ BINARY (B0) that
  // ReadFile sends and not the setup.
  card_sim_.ArmOnInstruction(0xB0, CardSim::Hostile::Disconnect);
  Bytes out(1024);
  CardPath file = PathOf(Hex("5001"));
  ByteString o{1024, out.data()};
  EXPECT_NE(card_->ReadFile(&file, &o, nullptr, 0), CKR_OK);
  // The reader notices the removal some time after the failed command, so the state is polled
  // instead of checked once.
  EXPECT_TRUE(Eventually([&] { return !reader_->IsCardPresent(); }));
}

}  // namespace

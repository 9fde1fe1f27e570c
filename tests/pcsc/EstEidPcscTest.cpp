// The EstEID card through the real pcscd: the simulated card in a vpcd
// reader, recognised by the card factory from its ATR, and the operations
// of its profile (certificates, personal data records, PIN counters, PIN
// verify, change and unblock, signature and decryption checked with the
// simulator's keys), then the card pulled out in the middle of a command.
#include <cstring>
#include <memory>
#include <string>

#include "cards/CardEstEID.h"
#include "common/Bytes.h"
#include "pcsc/CardFamilyPcsc.h"
#include "sim/EstEidSim.h"

namespace {

using testbytes::Bytes;
using testbytes::Cat;
using testbytes::Hex;
using SimKey = EstEidSim::Key;

// The value must fit into the array of PinRef, as the copy has no bound of its own; the PINs here
// have 4 to 8 digits. The length counts the digits without a terminator.
PinRef Pin(u8 kind, u8 reference, const std::string& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

CardPath CardPathOf(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  // Set after CardPathSet, so that call cannot overwrite it.
  path.reference = reference;
  return path;
}

// Adds the simulator and a typed view of the card to the base fixture, which holds the reader and
// the card object. Each test calls Insert first; it may be called again to change the generation.
class EstEidPcsc : public CardFamilyPcsc {
 protected:
  void Insert(EstEidSim::Generation generation) {
    // The old card has to leave the reader first, because the next line destroys the simulator
    // behind it.
    TakeOut();
    card_sim_ = std::make_unique<EstEidSim>(generation);
    // A fatal failure in a helper returns only from that helper; this macro makes Insert stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(InsertCard(card_sim_.get()));
    u8 atr[64];
    u32 length = sizeof atr;
    ASSERT_EQ(reader_->ReadAtr(atr, &length), CKR_OK);
    // vpcd passes commands on as they come: the card keeps T=0's rules.
    card_sim_->SetT0Behaviour(reader_->GetProtocol() == kProtocolT0);
    card_.reset(CreateCard(reader_.get()));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->GetCardType(), kCardTypeEstEid);
    // The downcast is valid only because the card type was checked just before. The pointer does
    // not own the card and is stale once card_ is reset by the next Insert.
    estEid_ = static_cast<CCardEstEID*>(card_.get());
  }
  // The length of the ByteString goes in as the capacity, 4096, and comes back as the number of
  // bytes read, to which the buffer is cut. This happens on an error too, so a caller can see how
  // much arrived.
  CK_RV Read(const Bytes& path, Bytes* out, u32 count) {
    CardPath p = CardPathOf(path);
    out->assign(4096, 0);
    ByteString s{4096, out->data()};
    CK_RV rv = card_->ReadFile(&p, &s, nullptr, count);
    out->resize(s.length);
    return rv;
  }

  std::unique_ptr<EstEidSim> card_sim_;
  CCardEstEID* estEid_ = nullptr;
};

// Goes through the whole profile once for each generation. Insert creates a new simulator each
// time, so the PINs changed and tries used in the first round do not reach the second.
TEST_F(EstEidPcsc, ServesItsProfileThroughPcscd) {
  for (auto generation : {EstEidSim::Generation::V35, EstEidSim::Generation::V10}) {
    SCOPED_TRACE(static_cast<int>(generation));
    ASSERT_NO_FATAL_FAILURE(Insert(generation));
    u8 major = 0;
    u8 minor = 0;
    card_->GetVersion(&major, &minor);
    EXPECT_EQ(major, generation == EstEidSim::Generation::V35 ? 3 : 1);

    Bytes out;
    ASSERT_EQ(Read(Hex("3F00 EEEE AACE"), &out, 1), CKR_OK);
    EXPECT_EQ(out, card_sim_->Certificate(SimKey::Authentication));
    ASSERT_EQ(Read(Hex("3F00 EEEE DDCE"), &out, 1), CKR_OK);
    EXPECT_EQ(out, card_sim_->Certificate(SimKey::Signature));
    ASSERT_EQ(Read(Hex("3F00 EEEE 0033"), &out, 0), CKR_OK);
    EXPECT_EQ(out, card_sim_->KeyReferenceRecord());
    CardPath personal = CardPathOf(Hex("3F00 EEEE 5044"));
    // ReadRecord takes no path and works on the selected file, so the selection has to come first.
    ASSERT_EQ(card_->SelectPath(&personal), CKR_OK);
    u8 record[256];
    u32 length = sizeof record;
    ASSERT_EQ(estEid_->ReadRecord(7, record, &length, 1), CKR_OK);
    EXPECT_EQ(Bytes(record, record + length), card_sim_->PersonalRecord(7));

    PinRef pin1 = Pin(kPinKindUser, 1, "1234");
    PinRef pin2 = Pin(kPinKindSecond, 2, "12345");
    PinRef puk = Pin(kPinKindUnblock | kPinKindUser, 0, "12345678");
    PinRef wrong = Pin(kPinKindUser, 1, "0000");
    EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
    // The wrong PIN has taken one of three tries, which leaves 2; the right one puts the counter
    // back to 3.
    EXPECT_EQ(card_->GetPinTries(&pin1, true), 2u);
    EXPECT_EQ(card_->VerifyPin(&pin1), CKR_OK);
    EXPECT_EQ(card_->GetPinTries(&pin1, true), 3u);

    // Signatures with both keys, checked with the card's public keys.
    const Bytes digestInfo = Cat(Hex("3031300D060960864801650304020105000420"), Bytes(32, 0x3C));
    for (PinRef* pin : {&pin1, &pin2}) {
      // Each PIN goes with its own key: PIN1 with the authentication key at AACE, PIN2 with the
      // signature key at DDCE.
      CardPath key = CardPathOf(pin == &pin1 ? Hex("3F00 EEEE AACE") : Hex("3F00 EEEE DDCE"));
      // A copy, because ByteString needs a pointer to writable bytes, while the constant original
      // serves the check of the signature afterwards.
      Bytes in = digestInfo;
      Bytes signature(512);
      ByteString input{static_cast<u32>(in.size()), in.data()};
      ByteString output{512, signature.data()};
      ASSERT_EQ(card_->Sign(1, &key, pin, &input, &output), CKR_OK);
      signature.resize(output.length);
      EXPECT_TRUE(card_sim_->CheckSignature(pin == &pin1 ? SimKey::Authentication : SimKey::Signature,
                                            digestInfo, signature));
    }
    // Decryption with the authentication key by its reference.
    const Bytes secret = Hex("01529110E9A61CC35789427C9336AFD3");
    Bytes cryptogram = card_sim_->Encrypt(SimKey::Authentication, secret);
    // The path is the one used for signing with this key; here the key reference is given along
    // with it.
    CardPath key = CardPathOf(Hex("3F00 EEEE AACE"), EstEidSim::kAuthKeyReference);
    Bytes plain(512);
    ByteString input{static_cast<u32>(cryptogram.size()), cryptogram.data()};
    ByteString output{512, plain.data()};
    ASSERT_EQ(card_->Decrypt(1, nullptr, &key, &pin1, &input, &output), CKR_OK);
    plain.resize(output.length);
    EXPECT_EQ(plain, secret);

    // PIN2 changed, blocked and unblocked with the PUK.
    PinRef newPin2 = Pin(kPinKindSecond, 2, "67890");
    ASSERT_EQ(card_->ChangePin(&pin2, &newPin2), CKR_OK);
    PinRef wrong2 = Pin(kPinKindSecond, 2, "00000");
    // Three wrong tries bring the counter from 3 to 0. Their results do not matter; what counts is
    // that even the right PIN is refused as locked afterwards.
    for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong2);
    EXPECT_EQ(card_->VerifyPin(&newPin2), CKR_PIN_LOCKED_CARD);
    EXPECT_EQ(card_->GetPinTries(&newPin2, true), 0u);
    // Unblocking also sets a new value: PIN2 is 12345 again instead of 67890, with all three tries
    // back.
    ASSERT_EQ(card_->UnblockPin(&puk, &pin2), CKR_OK);
    EXPECT_EQ(card_->GetPinTries(&pin2, true), 3u);
    EXPECT_EQ(card_->VerifyPin(&pin2), CKR_OK);
  }
}

// The card vanishes during a file read; the read and the command after it must both come back with
// an error.
TEST_F(EstEidPcsc, ACardPulledMidCommandGivesAnError) {
  ASSERT_NO_FATAL_FAILURE(Insert(EstEidSim::Generation::V35));
  Bytes out;
  // Armed only after Insert, so the recognition of the card runs undisturbed and the first
  // instruction 0xB0 (READ BINARY) of the read sets it off.
  card_sim_->ArmOnInstruction(0xB0, CardSim::Hostile::Disconnect);
  EXPECT_NE(Read(Hex("3F00 EEEE AACE"), &out, 0), CKR_OK);
  // Nothing or a part of the file may have arrived, but not all of it.
  EXPECT_TRUE(out.empty() || out.size() < card_sim_->CertificateFile(SimKey::Authentication).size());
  PinRef pin1 = Pin(kPinKindUser, 1, "1234");
  // The PIN is the right one, so the error can only come from the missing card.
  EXPECT_NE(card_->VerifyPin(&pin1), CKR_OK);
}

}  // namespace

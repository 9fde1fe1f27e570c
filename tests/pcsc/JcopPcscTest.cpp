// The JCOP card through the real pcscd: the simulated applet in a vpcd
// reader, recognised by the card factory from its ATR, and the operations
// of a key-store profile (the data file read and written, PIN verify,
// change and unblock, public keys, key generation, signature and
// decryption checked with the simulator's keys), then the card pulled out
// in the middle of a command.
#include <cstring>
#include <memory>
#include <string>

#include "cards/CardJcop.h"
#include "common/Bytes.h"
#include "pcsc/CardFamilyPcsc.h"
#include "sim/JcopSim.h"

namespace {

using testbytes::Bytes;
using testbytes::Cat;
using testbytes::Hex;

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
  path.reference = reference;
  return path;
}

class JcopPcsc : public CardFamilyPcsc {
 protected:
  void Insert() {
    ASSERT_NO_FATAL_FAILURE(Open(&card_sim_));
    ASSERT_EQ(card_->GetCardType(), kCardTypeJcop);
    card_sim_.SetT0Behaviour(reader_->GetProtocol() == kProtocolT0);
    const Bytes aid = JcopSim::AppletAid();
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  }

  JcopSim card_sim_;
};

TEST_F(JcopPcsc, ServesAKeyStoreThroughPcscd) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 41);

  PinRef pin = Pin(kPinKindUser, JcopSim::kUserPin, "123456");
  PinRef wrong = Pin(kPinKindUser, JcopSim::kUserPin, "000000");
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_sim_.Tries(JcopSim::kUserPin), 2);
  ASSERT_EQ(card_->VerifyPin(&pin), CKR_OK);

  // The data file read whole and written in pieces.
  CardPath data = CardPathOf(Hex("3F00 5015 4401"));
  Bytes out(1024);
  ByteString read{1024, out.data()};
  ASSERT_EQ(card_->ReadFile(&data, &read, nullptr, 0), CKR_OK);
  out.resize(read.length);
  EXPECT_EQ(out, card_sim_.DataFile());
  Bytes content = testbytes::Counting(300, 5);
  ByteString written{300, content.data()};
  ASSERT_EQ(card_->WriteFile(&data, &written, &pin), CKR_OK);
  EXPECT_EQ(card_sim_.DataFile(), content);

  // A key generated in the empty key file, its public key as the card has it.
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->generate = 1;
  CardPath keyFile = CardPathOf(Hex("3F00 5015 4B02"));
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &pin, &keyFile), CKR_OK);
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length),
            card_sim_.Modulus(JcopSim::kEmptyKeyFile));
  // The 2048-bit key file's public key, 258 bytes with its header.
  std::memset(key.get(), 0, sizeof *key);
  key->valid = 1;
  CardPath bigKey = CardPathOf(Hex("3F00 5015 4B01"));
  ASSERT_EQ(card_->ReadPublicKey(&bigKey, key.get()), CKR_OK);
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length),
            card_sim_.Modulus(JcopSim::kKeyFile));

  // Signing and decryption with a key reference and a key file.
  const Bytes digestInfo = Cat(Hex("3031300D060960864801650304020105000420"), Bytes(32, 0x6E));
  for (bool byReference : {true, false}) {
    SCOPED_TRACE(byReference);
    CardPath path = byReference ? CardPathOf({}, 0x01) : CardPathOf(Hex("3F00 5015 4B01"));
    const u32 which = byReference ? JcopSim::kKeyReference1 : JcopSim::kKeyFile;
    Bytes in = digestInfo;
    Bytes signature(256);
    ByteString input{static_cast<u32>(in.size()), in.data()};
    ByteString output{256, signature.data()};
    ASSERT_EQ(card_->Sign(1, &path, &pin, &input, &output), CKR_OK);
    signature.resize(output.length);
    EXPECT_TRUE(card_sim_.CheckSignature(which, digestInfo, signature));
    const Bytes secret = Hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    Bytes cryptogram = card_sim_.Encrypt(which, secret);
    Bytes plain(256);
    ByteString cin{static_cast<u32>(cryptogram.size()), cryptogram.data()};
    ByteString pout{256, plain.data()};
    ASSERT_EQ(card_->Decrypt(1, nullptr, &path, &pin, &cin, &pout), CKR_OK);
    plain.resize(pout.length);
    EXPECT_EQ(plain, secret);
  }

  // Blocked, then unblocked with the PUK under the PIN's reference.
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  EXPECT_EQ(card_->VerifyPin(&pin), CKR_PIN_LOCKED_CARD);
  PinRef puk = Pin(kPinKindUnblock | kPinKindUser, JcopSim::kUserPin, "12345678");
  PinRef fresh = Pin(kPinKindUser, JcopSim::kUserPin, "654321");
  ASSERT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  EXPECT_EQ(card_->VerifyPin(&fresh), CKR_OK);
  PinRef changed = Pin(kPinKindUser, JcopSim::kUserPin, "111111");
  ASSERT_EQ(card_->ChangePin(&fresh, &changed), CKR_OK);
  EXPECT_EQ(card_sim_.PinValue(JcopSim::kUserPin), "111111");
}

TEST_F(JcopPcsc, ACardPulledMidCommandGivesAnError) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  card_sim_.ArmOnInstruction(0xB0, CardSim::Hostile::Disconnect);
  CardPath data = CardPathOf(Hex("3F00 5015 4401"));
  Bytes out(1024);
  ByteString read{1024, out.data()};
  EXPECT_NE(card_->ReadFile(&data, &read, nullptr, 0), CKR_OK);
  PinRef pin = Pin(kPinKindUser, JcopSim::kUserPin, "123456");
  EXPECT_NE(card_->VerifyPin(&pin), CKR_OK);
}

}  // namespace

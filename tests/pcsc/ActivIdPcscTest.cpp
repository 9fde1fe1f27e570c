// The ActivIdentity card through the real pcscd: the factory recognises the
// simulated ActivCard in a vpcd reader, and the operations its profile uses
// run against it: the serial number, container objects, the user PIN with
// its counter, the officer's key and the unblock, keys generated and
// imported with raw RSA checked against the simulator's keys, and a card
// that drops off in the middle of a command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cards/CardActivId.h"
#include "common/Bytes.h"
#include "pcsc/CardFamilyPcsc.h"
#include "sim/ActivIdSim.h"

namespace {

using testbytes::Counting;
using testbytes::Hex;
using testbytes::Text;
using Bytes = std::vector<u8>;

const Bytes kContainer = Hex("A0 00 00 00 79 02 00");

PinRef Pin(u8 kind, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

CardPath PathOf(const Bytes& bytes, u32 reference) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}

class ActivIdPcsc : public CardFamilyPcsc {
 protected:
  void SetUp() override {
    CardFamilyPcsc::SetUp();
    card_sim_.AddApplet(kContainer, 128, 2048);
    card_sim_.AddKeyApplet(0);
    card_sim_.AddKeyApplet(1, 2048);
    card_sim_.SetPin(Text("12345678"));
  }
  CCardActivId* Card() { return static_cast<CCardActivId*>(card_.get()); }

  ActivIdSim card_sim_;
};

TEST_F(ActivIdPcsc, TheProfilesOperationsRunThroughPcscd) {
  ASSERT_NO_FATAL_FAILURE(Open(&card_sim_));
  ASSERT_EQ(card_->GetCardType(), kCardTypeActivId);
  char serial[20];
  u32 length = sizeof serial;
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(std::string(serial, length), "409078610A0B01020304");

  // Containers: a value longer than one chunk, read back.
  PinRef user = Pin(kPinKindUser, Text("12345678"));
  const Bytes value = Counting(600, 7);
  Bytes data = value;
  CardPath object = PathOf(kContainer, 0x01000001);
  ByteString in{static_cast<u32>(data.size()), data.data()};
  ASSERT_EQ(card_->WriteFile(&object, &in, &user), CKR_OK);
  Bytes back(1024);
  ByteString out{static_cast<u32>(back.size()), back.data()};
  ASSERT_EQ(card_->ReadFile(&object, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + out.length), value);

  // The PIN and its counter.
  PinRef wrong = Pin(kPinKindUser, Text("00000000"));
  EXPECT_EQ(card_->VerifyPinChecked(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, true), 2u);
  PinRef changed = Pin(kPinKindUser, Text("24681357"));
  ASSERT_EQ(card_->ChangePin(&user, &changed), CKR_OK);
  EXPECT_EQ(card_sim_.Pin(), Text("24681357"));

  // The officer's key, then an unblock of the blocked PIN.
  card_sim_.SetOfficerKey(Hex("0102030405060708 1112131415161718"));
  PinRef officer = Pin(kPinKindOfficer, Hex("0102030405060708 1112131415161718"));
  EXPECT_EQ(card_->VerifyPin(&officer), CKR_OK);
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  EXPECT_EQ(card_->VerifyPin(&changed), CKR_PIN_LOCKED_CARD);
  ASSERT_EQ(card_->UnblockPin(&officer, &user), CKR_OK);
  EXPECT_EQ(card_sim_.PinTries(), 3u);
  ASSERT_EQ(card_->VerifyPin(&user), CKR_OK);

  // A key made on the card, 2048 bits: the signature in two commands.
  CardKeyPair key{};
  key.keyType = kCardKeyRsa;
  key.generate = 1;
  key.modulusBits = 2048;
  key.publicExponent.length = 3;
  std::memcpy(key.publicExponent.value, Hex("01 00 01").data(), 3);
  CardPath keyPath = PathOf(ActivIdSim::KeyAppletAid(1), 1);
  ASSERT_EQ(card_->GenerateKeyPair(&key, nullptr, &user, &keyPath), CKR_OK);
  CardKeyPair pub{};
  ASSERT_EQ(card_->ReadPublicKey(&keyPath, &pub), CKR_OK);
  EXPECT_EQ(Bytes(pub.modulus.value, pub.modulus.value + pub.modulus.length), card_sim_.Key(1)->Modulus());
  Bytes block = Counting(256, 3, 1);
  block[0] = 0;
  Bytes signature(256);
  ByteString blockIn{256, block.data()};
  ByteString signatureOut{256, signature.data()};
  ASSERT_EQ(card_->Sign(3, &keyPath, &user, &blockIn, &signatureOut), CKR_OK);
  EXPECT_EQ(card_sim_.Key(1)->PublicRaw(signature), block);

  // A key imported from its CRT parts decrypts what its public half made.
  auto made = ActivIdSimKey::Generate(1024, {0x01, 0x00, 0x01});
  ASSERT_TRUE(made);
  Bytes parts[5];
  ASSERT_TRUE(made->Crt(parts));
  CardKeyPair import{};
  import.keyType = kCardKeyRsa;
  import.modulusBits = 1024;
  const Bytes modulus = made->Modulus();
  import.modulus.length = 128;
  std::memcpy(import.modulus.value, modulus.data(), 128);
  import.publicExponent.length = 3;
  std::memcpy(import.publicExponent.value, Hex("01 00 01").data(), 3);
  CardKeyValue256* fields[5] = {&import.prime1, &import.prime2, &import.exponent1, &import.exponent2,
                                &import.coefficient};
  for (int i = 0; i < 5; ++i) {
    fields[i]->length = static_cast<u32>(parts[i].size());
    std::memcpy(fields[i]->value, parts[i].data(), parts[i].size());
  }
  CardPath importPath = PathOf(ActivIdSim::KeyAppletAid(0), 0);
  ASSERT_EQ(card_->GenerateKeyPair(&import, nullptr, &user, &importPath), CKR_OK);
  Bytes secret = Counting(128, 11, 2);
  secret[0] = 0;
  Bytes cipher = made->PublicRaw(secret);
  Bytes plain(128);
  ByteString cipherIn{128, cipher.data()};
  ByteString plainOut{128, plain.data()};
  ASSERT_EQ(card_->Decrypt(3, nullptr, &importPath, &user, &cipherIn, &plainOut), CKR_OK);
  EXPECT_EQ(plain, secret);
}

TEST_F(ActivIdPcsc, ACardThatDropsOffMidCommandGivesAnError) {
  ASSERT_NO_FATAL_FAILURE(Open(&card_sim_));
  card_sim_.ArmOnInstruction(0x52, CardSim::Hostile::Disconnect);
  CardPath object = PathOf(kContainer, 0x01000001);
  Bytes back(64);
  ByteString out{64, back.data()};
  EXPECT_NE(card_->ReadFile(&object, &out, nullptr, 0), CKR_OK);
  EXPECT_TRUE(Eventually([&] { return !reader_->IsCardPresent(); }));
  out.length = 64;
  EXPECT_NE(card_->ReadFile(&object, &out, nullptr, 0), CKR_OK);
}

}  // namespace

namespace {

std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char line[512];
  while (fgets(line, sizeof line, pipe)) out += line;
  pclose(pipe);
  return out;
}

// OpenSC's cac driver looks for the same key applets and asks them for
// their tag buffer with READ BUFFER; it sends the command with class 00,
// where the ActivCard takes class 80, and reads CAC's own entry layout, so
// it does not take the card for one of its own. What is checked is that
// the simulated card's applets are where a GSC-IS reader looks for them.
TEST_F(ActivIdPcsc, OpenScCacDriverLooksForTheSameApplets) {
  if (std::system("command -v opensc-tool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no opensc-tool";
  ASSERT_NO_FATAL_FAILURE(Open(&card_sim_));
  card_.reset();
  card_sim_.ClearReceived();
  const std::string output = RunTool("opensc-tool --reader \"" + sim_.Name() + "\" -c cac --name");
  const Bytes keyApplet = ActivIdSim::KeyAppletAid(0);
  bool selected = false;
  bool bufferRead = false;
  for (const Bytes& command : card_sim_.Received()) {
    if (command.size() >= 12 && command[1] == 0xA4 && command[2] == 0x04 &&
        Bytes(command.begin() + 5, command.begin() + 12) == keyApplet) {
      selected = true;
    } else if (selected && command.size() >= 7 && command[1] == 0x52 && command[4] == 0x02 && command[5] == 0x01) {
      bufferRead = true;
    }
  }
  EXPECT_TRUE(selected) << output;
  EXPECT_TRUE(bufferRead) << output;
}

}  // namespace

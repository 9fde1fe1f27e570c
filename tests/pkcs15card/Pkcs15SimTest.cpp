// The SetCOS 4.4 simulator on its own, APDU by APDU: the selections and
// their control parameters, reading and writing, the PIN counters, and the
// key operations checked with the simulator's public keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Bytes.h"
#include "sim/Pkcs15Sim.h"

using testbytes::Bytes;
using testbytes::Hex;

namespace {

// The last seven bytes spell PKCS-15 in ASCII.
const Bytes kAid = Hex("A0 00 00 00 63 50 4B 43 53 2D 31 35");
const std::vector<u16> kApp = {0x5015};
const std::vector<u16> kKey = {0x5015, 0x4B01};

// Joins the last two bytes of an answer, so 90 00 becomes 0x9000. Like Data below, it needs an
// answer of at least two bytes.
u16 Sw(const Bytes& answer) { return static_cast<u16>(answer[answer.size() - 2] << 8 | answer.back()); }
Bytes Data(const Bytes& answer) { return Bytes(answer.begin(), answer.end() - 2); }

class Pkcs15SimCommands : public ::testing::Test {
 protected:
  // The files, key and PIN are loaded directly into the simulator, and PowerOn comes last so that
  // the commands start from a fresh session. PIN 1 is stored padded with FF to eight bytes.
  void SetUp() override {
    ASSERT_TRUE(sim_.Files().AddDf(kApp));
    ASSERT_TRUE(sim_.SetAid(kApp, kAid));
    ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x5032}, Hex("30 03 02 01 00")));
    ASSERT_TRUE(sim_.GenerateKey(kKey, 1024, 0x01));
    sim_.SetPin(0x01, Hex("31 32 33 34 FF FF FF FF"));
    sim_.SetPuk(0x01, Sim::Text("87654321"));
    sim_.PowerOn();
  }
  using Sim = Pkcs15Sim;
  Bytes Send(const std::string& hex) { return sim_.Process(Hex(hex)); }

  // GoogleTest builds a new fixture for each test, so used-up tries and deleted files don't carry
  // over to the next one.
  Pkcs15Sim sim_;
};

TEST_F(Pkcs15SimCommands, SelectsByAidPathAndIdWithSizeAndLifeCycle) {
  Bytes answer = Send("00 A4 04 00 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 00");
  ASSERT_EQ(Sw(answer), 0x9000);
  EXPECT_EQ(Data(answer)[0], 0x62);
  answer = Send("00 A4 08 00 04 50 15 50 32 00");
  ASSERT_EQ(Sw(answer), 0x9000);
  const Bytes fcp = Data(answer);
  // Size at bytes 4-5, the life cycle in the last element.
  EXPECT_EQ((fcp[2] << 8 | fcp[3]), 0x8002);
  EXPECT_EQ((fcp[4] << 8 | fcp[5]), 5);
  EXPECT_EQ(Bytes(fcp.end() - 3, fcp.end()), Hex("8A 01 05"));
  EXPECT_EQ(Sw(Send("00 A4 00 00 02 50 32 00")), 0x9000);
  EXPECT_EQ(Data(Send("00 B0 00 00 05")), Hex("30 03 02 01 00"));
  // Offset 4 is the last byte of the five-byte file, so one byte fits. The two-byte write at the
  // same offset further down would end at 6 and gets 6B00.
  EXPECT_EQ(Sw(Send("00 D6 00 04 01 07")), 0x9000);
  EXPECT_EQ(Data(Send("00 B0 00 04 01")), Hex("07"));
  EXPECT_EQ(Sw(Send("00 D6 00 04 02 07 07")), 0x6B00);
  EXPECT_EQ(Sw(Send("00 A4 08 00 02 50 99 00")), 0x6A82);
  EXPECT_EQ(Sw(Send("00 A4 04 00 02 A0 01 00")), 0x6A82);
}

TEST_F(Pkcs15SimCommands, PinCountersDownBlocksAndUnblocks) {
  // A VERIFY without data only reports the tries left: the wrong PIN that follows still finds
  // three and leaves two.
  EXPECT_EQ(Sw(Send("00 20 00 81")), 0x63C3);
  EXPECT_EQ(Sw(Send("00 20 00 81 08 39 39 39 39 FF FF FF FF")), 0x63C2);
  EXPECT_EQ(sim_.PinTries(0x01), 2u);
  // Four digits without padding match the stored value padded with FF, and success puts the
  // counter back to three.
  EXPECT_EQ(Sw(Send("00 20 00 81 04 31 32 33 34")), 0x9000);
  EXPECT_EQ(sim_.PinTries(0x01), 3u);
  EXPECT_TRUE(sim_.PinVerified(0x01));
  // Unblocking an unblocked PIN is refused.
  EXPECT_EQ(Sw(Send("00 2C 00 01 0C 38 37 36 35 34 33 32 31 35 35 35 35")), 0x6985);
  for (const char* sw : {"63C2", "63C1", "63C0"}) {
    EXPECT_EQ(Sw(Send("00 20 00 01 04 30 30 30 30")), Hex(sw)[0] << 8 | Hex(sw)[1]);
  }
  // Once the counter is at zero even the right PIN is refused, with 6983 instead of 63Cx.
  EXPECT_EQ(Sw(Send("00 20 00 01 04 31 32 33 34")), 0x6983);
  EXPECT_EQ(Sw(Send("00 20 00 01")), 0x6983);
  // The data is the eight-digit unblocking value followed by the new PIN. Its last digit is wrong
  // here, which costs one of its own tries.
  EXPECT_EQ(Sw(Send("00 2C 00 01 0C 38 37 36 35 34 33 32 30 35 35 35 35")), 0x63C2);
  EXPECT_EQ(Sw(Send("00 2C 00 01 0C 38 37 36 35 34 33 32 31 35 35 35 35")), 0x9000);
  EXPECT_EQ(Sw(Send("00 20 00 01 04 35 35 35 35")), 0x9000);
  // Old and new PIN follow each other without a separator, four bytes each: 5555, then 6666.
  EXPECT_EQ(Sw(Send("00 24 00 01 08 35 35 35 35 36 36 36 36")), 0x9000);
  EXPECT_EQ(sim_.PinValue(0x01), Sim::Text("6666"));
}

TEST_F(Pkcs15SimCommands, SignsAndDeciphersAfterThePin) {
  Send("00 A4 08 00 04 50 15 4B 01 00");
  // Key components: information, modulus, exponent.
  Bytes info = Data(Send("00 CA 01 00 06"));
  // 04 00 is the key size of 1024 bits given in SetUp.
  EXPECT_EQ(info, Hex("00 20 04 00 00 11"));
  Bytes modulus = Data(Send("00 CA 01 01 00"));
  // Two bytes precede the 128 bytes of the modulus; the comparison below skips them.
  ASSERT_EQ(modulus.size(), 130u);
  EXPECT_EQ(Bytes(modulus.begin() + 2, modulus.end()), sim_.Modulus(kKey));

  const Bytes digest(20, 0xAB);
  Bytes pso = Hex("00 2A 9E 9A 14");
  pso.insert(pso.end(), digest.begin(), digest.end());
  pso.push_back(0x00);
  // The template names the algorithm under 80 and the key file 4B01 under 81. It is accepted
  // before the PIN is verified; the signature itself is what gets 6982. The setting survives the
  // VERIFY, so the same command then succeeds without a second MSE.
  EXPECT_EQ(Sw(Send("00 22 41 B6 07 80 01 02 81 02 4B 01")), 0x9000);
  EXPECT_EQ(Sw(sim_.Process(pso)), 0x6982);
  ASSERT_EQ(Sw(Send("00 20 00 81 04 31 32 33 34")), 0x9000);
  Bytes signature = sim_.Process(pso);
  ASSERT_EQ(Sw(signature), 0x9000);
  // The public key operation turns the signature back into its padded block, which starts with 00
  // 01 and ends with the digest.
  const Bytes block = sim_.PublicRaw(kKey, Data(signature));
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 2), Hex("00 01"));
  EXPECT_EQ(Bytes(block.end() - 20, block.end()), digest);

  const Bytes secret = Hex("01 02 03 04 05 06 07 08");
  const Bytes cryptogram = sim_.EncryptPkcs1(kKey, secret);
  ASSERT_EQ(cryptogram.size(), 128u);
  // With 02 the card strips the PKCS #1 padding and returns the secret alone; with 00 it returns
  // the whole 128-byte block, the secret in its last eight bytes.
  for (u8 algorithm : {0x02, 0x00}) {
    Bytes mse = Hex("00 22 41 B8 07 80 01 00 81 02 4B 01");
    // Index 7 is the value of the tag 80 element, after the five header bytes, the tag and its
    // length.
    mse[7] = algorithm;
    ASSERT_EQ(Sw(sim_.Process(mse)), 0x9000);
    // The cryptogram in two chained parts, behind the padding indicator.
    Bytes first = Hex("10 2A 80 86 40 00");
    first.insert(first.end(), cryptogram.begin(), cryptogram.begin() + 63);
    ASSERT_EQ(Sw(sim_.Process(first)), 0x9000);
    Bytes last = Hex("00 2A 80 86 41");
    last.insert(last.end(), cryptogram.begin() + 63, cryptogram.end());
    last.push_back(0x00);
    const Bytes plain = Data(sim_.Process(last));
    if (algorithm == 0x02) {
      EXPECT_EQ(plain, secret);
    } else {
      ASSERT_EQ(plain.size(), 128u);
      EXPECT_EQ(Bytes(plain.end() - 8, plain.end()), secret);
    }
  }
}

TEST_F(Pkcs15SimCommands, CreatesFilesPinsAndKeysAndDeletesThem) {
  Send("00 A4 08 00 02 50 15");
  // An EF of 32 bytes: created, written, activated; the same id again exists.
  EXPECT_EQ(Sw(Send("00 E0 00 00 10 6F 0E 81 02 00 20 82 01 01 83 02 44 00 8A 01 01")), 0x9000);
  EXPECT_EQ(sim_.LifeCycle(std::vector<u16>{0x5015, 0x4400}), 0x01);
  // No SELECT is needed, as the new file is already the current one. That is also why the
  // directory is selected again before the next create.
  EXPECT_EQ(Sw(Send("00 D6 00 00 02 AA BB")), 0x9000);
  EXPECT_EQ(Sw(Send("00 44 00 00")), 0x9000);
  EXPECT_EQ(sim_.LifeCycle(std::vector<u16>{0x5015, 0x4400}), 0x05);
  Send("00 A4 08 00 02 50 15");
  EXPECT_EQ(Sw(Send("00 E0 00 00 10 6F 0E 81 02 00 20 82 01 01 83 02 44 00 8A 01 01")), 0x6A89);
  // A key file whose use needs PIN 1, with a key generated in it.
  EXPECT_EQ(
      Sw(Send(
          "00 E0 00 00 1A 6F 18 81 02 02 00 82 01 11 83 02 4B 02 86 0B 84 02 46 2A 01 82 01 CA 82 01 E4")),
      0x9000);
  // 04 00 asks for 1024 bits, hence the 128-byte modulus below. No PIN has been verified at this
  // point: generating works without it, while the signature further down gets 6982.
  EXPECT_EQ(Sw(Send("00 46 00 00 09 92 00 04 00 00 11 01 00 01")), 0x9000);
  const std::vector<u16> generated = {0x5015, 0x4B02};
  ASSERT_TRUE(sim_.HasKey(generated));
  EXPECT_EQ(sim_.Modulus(generated).size(), 128u);
  EXPECT_EQ(Sw(Send("00 22 41 B6 07 80 01 02 81 02 4B 02")), 0x9000);
  EXPECT_EQ(Sw(Send("00 2A 9E 9A 02 01 02 00")), 0x6982);
  // A PIN object with its unblocking value and tries.
  EXPECT_EQ(Sw(Send("00 DA 01 01 13 02 39 39 39 39 FF FF FF FF 30 30 30 30 30 30 30 30 05 02")), 0x9000);
  EXPECT_EQ(sim_.PinTries(0x02), 5u);
  EXPECT_EQ(Sw(Send("00 20 00 82 04 39 39 39 39")), 0x9000);
  // The listing of files and directories, deletion of a file and of all.
  Send("00 A4 08 00 02 50 15");
  Bytes files = Send("00 AA 00 00");
  // The low byte of 6108 says that eight bytes wait for GET RESPONSE: four file ids of two bytes,
  // the two from SetUp first and then the new ones in order of creation.
  ASSERT_EQ(Sw(files), 0x6108);
  EXPECT_EQ(Data(Send("00 C0 00 00 08")), Hex("50 32 4B 01 44 00 4B 02"));
  EXPECT_EQ(Sw(Send("00 E4 00 00 02 44 00")), 0x9000);
  EXPECT_EQ(Sw(Send("00 A4 00 00 02 44 00")), 0x6A82);
  // Without Le the control parameters wait behind 61xx.
  EXPECT_EQ(Sw(Send("00 A4 08 00")) >> 8, 0x61);
  // Without a file id the delete takes the application directory too, and PIN 1 goes with it.
  EXPECT_EQ(Sw(Send("00 E4 00 00")), 0x9000);
  EXPECT_EQ(Sw(Send("00 A4 08 00 02 50 15")), 0x6A82);
  EXPECT_FALSE(sim_.HasPin(0x01));
}

TEST(Pkcs15SimCosmopolIc, OfficerAfterUserAndTheRawKeyOperation) {
  Pkcs15Sim sim(Pkcs15Sim::Mode::CosmopolIC);
  const std::vector<u16> key = {0x5015, 0x4B01};
  ASSERT_TRUE(sim.Files().AddDf(kApp));
  ASSERT_TRUE(sim.GenerateKey(key, 2048, 0x01));
  sim.SetPin(0x01, Pkcs15Sim::Text("1234"));
  sim.SetPin(0x02, Pkcs15Sim::Text("87654321"));
  sim.RequireUserPinFirst(0x02, 0x01);
  sim.PowerOn();
  auto send = [&](const std::string& hex) { return sim.Process(Hex(hex)); };
  // The value is right, but PIN 2 is refused with 6985 until PIN 1 has been verified.
  EXPECT_EQ(Sw(send("00 20 00 02 08 38 37 36 35 34 33 32 31")), 0x6985);
  EXPECT_EQ(Sw(send("00 20 00 01 04 31 32 33 34")), 0x9000);
  EXPECT_EQ(Sw(send("00 20 00 02 08 38 37 36 35 34 33 32 31")), 0x9000);
  send("00 A4 08 00 04 50 15 4B 01 00");
  Bytes block(256, 0x11);
  // The leading zero keeps the block below the 2048-bit modulus; a larger number would come back
  // reduced and the final comparison would fail.
  block[0] = 0x00;
  // A short APDU carries at most 255 data bytes, so the 256-byte block goes out as 255 plus 1,
  // with P2 numbering the parts.
  Bytes first = Hex("80 DA 01 01 FF");
  first.insert(first.end(), block.begin(), block.begin() + 255);
  ASSERT_EQ(Sw(sim.Process(first)), 0x9000);
  Bytes second = Hex("80 DA 01 02 01");
  second.push_back(block.back());
  // A low byte of 00 stands for 256 waiting bytes, and the Le of 00 in the next command asks for
  // as many.
  ASSERT_EQ(Sw(sim.Process(second)), 0x6100);
  const Bytes result = Data(send("00 C0 00 00 00"));
  EXPECT_EQ(sim.PublicRaw(key, result), block);
  EXPECT_EQ(Sw(send("80 24 00 01 08 31 32 33 34 35 35 35 35")), 0x9000);
  EXPECT_EQ(sim.PinValue(0x01), Pkcs15Sim::Text("5555"));
}

}  // namespace

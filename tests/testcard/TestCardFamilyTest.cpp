// The test card family and its profile against the card simulator in
// process: recognition through the card-type table, the serial number,
// the PIN's retry counter, the signature and the hostile answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cards/CardFactory.h"
#include "cards/CardTestSupport.h"
#include "core/ConfigTestRoot.h"
#include "crypto/Rsa.h"
#include "data/testcard/TestCardKey.inc"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileFactory.h"
#include "sim/TestCardSim.h"
#include "testcard/CardTestCard.h"
#include "testcard/ProfileTestCard.h"
#include "testcard/TestCardTables.h"

namespace {

PinRef UserPin(const char* value) {
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.length = static_cast<u32>(std::strlen(value));
  std::memcpy(pin.value, value, pin.length);
  return pin;
}

CardPath PathOf(std::initializer_list<u8> bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, std::data(bytes), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}

// A SHA-256 DigestInfo over a made-up digest.
Bytes DigestInfo() {
  Bytes info = Hex("3031300D060960864801650304020105000420");
  for (u8 i = 0; i < 32; ++i) info.push_back(static_cast<u8>(i * 7));
  return info;
}

class TestCardFamily : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TestCardInstallTables();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    card_.reset(CreateCard(&reader_));
    ASSERT_NE(card_, nullptr);
  }
  void TearDown() override {
    card_.reset();
    TestCardRemoveTables();
    ConfigTestRoot::TearDown();
  }
  CCardTestCard* Card() { return static_cast<CCardTestCard*>(card_.get()); }

  TestCardSim sim_{7};
  ScriptReader reader_;
  std::unique_ptr<CCard> card_;
};

TEST_F(TestCardFamily, IsRecognisedByItsAtrOnlyWithTheTables) {
  EXPECT_TRUE(card_->IsType(kTestCardFamily));
  char model[16];
  ASSERT_EQ(card_->GetModel(model, sizeof model), CKR_OK);
  EXPECT_EQ(std::string(model, 9), "Test Card");
  TestCardRemoveTables();
  std::unique_ptr<CCard> plain(CreateCard(&reader_));
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->IsType(kCardTypeUnknown));
}

TEST_F(TestCardFamily, ReadsItsSerialFileAndItsFiles) {
  char serial[32];
  u32 length = sizeof serial;
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(std::string(serial, length), "000420000000007");

  u8 buffer[2048];
  ByteString out{sizeof buffer, buffer};
  CardPath certificate = PathOf({0x3F, 0x00, 0x50, 0x00, 0x50, 0x01});
  ASSERT_EQ(card_->ReadFile(&certificate, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(buffer, buffer + out.length), kTestCardCertificate);
  // A buffer too small is told the size.
  ByteString small{100, buffer};
  EXPECT_EQ(card_->ReadFile(&certificate, &small, nullptr, 0), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.length, kTestCardCertificate.size());
  CardPath missing = PathOf({0x3F, 0x00, 0x77, 0x77});
  EXPECT_NE(card_->ReadFile(&missing, &out, nullptr, 0), CKR_OK);

  CardKeyPair key{};
  CardPath keyPath = PathOf({0x3F, 0x00, 0x50, 0x00}, CCardTestCard::kKeyReference);
  ASSERT_EQ(card_->ReadPublicKey(&keyPath, &key), CKR_OK);
  EXPECT_EQ(key.modulusBits, 2048u);
  EXPECT_EQ(Bytes(key.publicExponent.value, key.publicExponent.value + key.publicExponent.length),
            kTestCardPublicExponent);
}

TEST_F(TestCardFamily, CountsWrongPinsDownOnTheCardAndUnblocks) {
  struct Step {
    const char* pin;
    CK_RV result;
    u32 tries;
  };
  const Step steps[] = {
      {"1111", CKR_PIN_INCORRECT, 2}, {"123456", CKR_OK, 3},       {"1111", CKR_PIN_INCORRECT, 2},
      {"2222", CKR_PIN_INCORRECT, 1}, {"3333", CKR_PIN_LOCKED, 0}, {"123456", CKR_PIN_LOCKED, 0},
  };
  for (const Step& step : steps) {
    PinRef pin = UserPin(step.pin);
    EXPECT_EQ(card_->VerifyPinChecked(&pin), step.result) << step.pin;
    EXPECT_EQ(card_->GetPinTries(&pin, false), step.tries) << step.pin;
    EXPECT_EQ(card_->GetPinTries(&pin, true), step.tries) << step.pin;
    EXPECT_EQ(sim_.PinTries(), step.tries) << step.pin;
  }
  PinRef puk{};
  puk.kind = kPinKindUser | kPinKindUnblock;
  puk.length = 8;
  std::memcpy(puk.value, "12345678", 8);
  PinRef fresh = UserPin("654321");
  ASSERT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  EXPECT_EQ(sim_.PinTries(), 3u);
  PinRef changed = UserPin("111111");
  EXPECT_EQ(card_->ChangePin(&fresh, &changed), CKR_OK);
  EXPECT_EQ(card_->VerifyPinChecked(&changed), CKR_OK);
  PinRef tooLong = UserPin("123456789");
  EXPECT_EQ(card_->VerifyPin(&tooLong), CKR_PIN_LEN_RANGE);
}

TEST_F(TestCardFamily, SignsPkcs1BlocksWithThePinVerified) {
  Bytes input = DigestInfo();
  ByteString data{static_cast<u32>(input.size()), input.data()};
  u8 signature[256];
  ByteString out{sizeof signature, signature};
  CardPath key = PathOf({0x3F, 0x00, 0x50, 0x00}, CCardTestCard::kKeyReference);
  PinRef none{};
  EXPECT_EQ(card_->Sign(CKM_RSA_PKCS, &key, &none, &data, &out), CKR_USER_NOT_LOGGED_IN);
  PinRef pin = UserPin("123456");
  ASSERT_EQ(card_->Sign(CKM_RSA_PKCS, &key, &pin, &data, &out), CKR_OK);
  ASSERT_EQ(out.length, 256u);
  EXPECT_EQ(sim_.SignatureCount(), 1u);

  // The public operation gives back the block type 1 padding of the input.
  RsaKey rsa;
  RsaKeyInit(&rsa);
  ASSERT_EQ(RsaKeyFromPrimes(2048, 3, kTestCardPublicExponent.data(), kTestCardPrime1.data(), 128,
                             kTestCardPrime2.data(), 128, &rsa),
            CKR_OK);
  ASSERT_EQ(RsaPublic(&rsa, signature, 256), CKR_OK);
  RsaKeyFree(&rsa);
  Bytes expected(256, 0xFF);
  expected[0] = 0x00;
  expected[1] = 0x01;
  expected[256 - input.size() - 1] = 0x00;
  std::copy(input.begin(), input.end(), expected.end() - static_cast<std::ptrdiff_t>(input.size()));
  EXPECT_EQ(Bytes(signature, signature + 256), expected);

  struct Refusal {
    u32 mechanism;
    u32 length;
    u32 room;
    CK_RV result;
  };
  const Refusal refusals[] = {
      {0x40 /* CKM_SHA256_RSA_PKCS */, 51, 256, CKR_MECHANISM_INVALID},
      {CKM_RSA_PKCS, 246, 256, CKR_DATA_LEN_RANGE},
      {CKM_RSA_PKCS, 0, 256, CKR_DATA_LEN_RANGE},
      {CKM_RSA_PKCS, 51, 255, CKR_BUFFER_TOO_SMALL},
  };
  Bytes big(300, 0x11);
  for (const Refusal& r : refusals) {
    ByteString in{r.length, big.data()};
    ByteString room{r.room, signature};
    EXPECT_EQ(card_->Sign(r.mechanism, &key, &pin, &in, &room), r.result) << r.length;
  }
  EXPECT_EQ(sim_.SignatureCount(), 1u);
}

TEST_F(TestCardFamily, HostileAnswersGiveErrorsAndTheCardGoesOn) {
  u8 buffer[64];
  CardPath serial = PathOf({0x3F, 0x00, 0x00, 0x02});
  struct Case {
    CardSim::Hostile mode;
    u16 status;
    u8 armedIns;  // 0: the next command, else the next READ BINARY or SELECT
    CK_RV result;
  };
  const Case cases[] = {
      {CardSim::Hostile::ShortAnswer, 0, 0, CKR_DEVICE_ERROR},
      {CardSim::Hostile::EmptyAnswer, 0, 0, CKR_DEVICE_ERROR},
      {CardSim::Hostile::LongAnswer, 0, 0, CKR_DEVICE_ERROR},
      {CardSim::Hostile::None, 0x6F00, 0, CKR_DEVICE_ERROR},
      {CardSim::Hostile::None, 0x6982, 0, CKR_USER_NOT_LOGGED_IN},
      {CardSim::Hostile::ShortAnswer, 0, 0xB0, CKR_DEVICE_ERROR},
      {CardSim::Hostile::None, 0x6A82, 0xA4, CKR_FUNCTION_FAILED},
      {CardSim::Hostile::None, 0x1234, 0xB0, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    if (c.armedIns) {
      sim_.ArmOnInstruction(c.armedIns, c.mode, c.status);
    } else {
      if (c.mode != CardSim::Hostile::None) sim_.SetHostile(c.mode, 1);
      if (c.status) sim_.InjectStatus({c.status});
    }
    ByteString out{sizeof buffer, buffer};
    EXPECT_EQ(card_->ReadFile(&serial, &out, nullptr, 0), c.result) << c.status;
    ByteString again{sizeof buffer, buffer};
    ASSERT_EQ(card_->ReadFile(&serial, &again, nullptr, 0), CKR_OK);
    EXPECT_EQ(again.length, 8u);
  }
}

TEST_F(TestCardFamily, ProfileIsTheFixedOneAndShowsItsObjects) {
  ProfileDetection detection;
  std::unique_ptr<CProfile> profile(ProfileFind(card_.get(), nullptr, 0, &detection));
  ASSERT_NE(profile, nullptr);
  EXPECT_NE(dynamic_cast<CProfileTestCard*>(profile.get()), nullptr);
  EXPECT_EQ(std::unique_ptr<CProfile>(ProfileFind(card_.get(), nullptr, 1, &detection)), nullptr);

  u32 cursor = 0;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile->NextCertificate(&cursor, &entry), CKR_OK);
  EXPECT_EQ(Bytes(entry.path.value, entry.path.value + entry.path.length), Hex("3F0050005001"));
  EXPECT_EQ(Bytes(entry.id.value, entry.id.value + entry.id.length), Hex("01"));
  EXPECT_NE(profile->NextCertificate(&cursor, &entry), CKR_OK);
  cursor = 0;
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  EXPECT_EQ(entry.path.reference, CCardTestCard::kKeyReference);
  EXPECT_TRUE(entry.flags & kObjectPrivate);
  EXPECT_TRUE(entry.flags & kObjectSign);
  EXPECT_EQ(entry.flags & kObjectSlotMask, kPinKindUser);

  // The PIN's flags follow the card's own counter.
  PinInfo info{};
  ASSERT_EQ(profile->GetPinInfo(kPinKindUser, &info), CKR_OK);
  EXPECT_EQ(info.flags & 0x7000, 0u);
  EXPECT_EQ(info.storedLength, 8);
  EXPECT_EQ(info.padChar, 0xFF);
  const u32 expected[] = {kPinFlagTwoTriesLeft, kPinFlagOneTryLeft, kPinFlagNoTryLeft};
  for (u32 flag : expected) {
    PinRef wrong = UserPin("0000");
    wrong.reference = CCardTestCard::kPinReference;
    card_->VerifyPinChecked(&wrong);
    info = PinInfo{};
    ASSERT_EQ(profile->GetPinInfo(kPinKindUser, &info), CKR_OK);
    EXPECT_EQ(info.flags & 0x7000, flag);
  }
  PinRef reference{};
  reference.kind = kPinKindUser | kPinKindUnblock;
  ASSERT_EQ(profile->GetPinReference(&reference), CKR_OK);
  EXPECT_EQ(reference.reference, CCardTestCard::kPukReference);
  char serial[16];
  ASSERT_EQ(profile->GetSerialNumberText(serial, sizeof serial), CKR_OK);
  EXPECT_EQ(std::string(serial, sizeof serial), "000420000000007 ");
}

}  // namespace

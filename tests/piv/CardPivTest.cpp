// The PIV card family against the simulated PIV card in process: selection,
// the PIN and PUK with their tries, the management key with 3DES and AES,
// the management key's witness handed out as a challenge and answered by the
// caller, data objects in chained parts, signatures, decryption, key agreement and
// key generation checked with the simulator's own cryptography, and hostile
// answers.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardPIV.h"
#include "cards/CardTestSupport.h"
#include "crypto/Des.h"
#include "sim/PivSim.h"

namespace {

const Bytes kPivAid = Hex("A0 00 00 03 08 00 00 10 00 01 00");
const Bytes kFactoryKey = Hex("010203040506070801020304050607080102030405060708");

PinRef Pin(u8 kind, u8 reference, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

Bytes PaddedPin(const std::string& text) {
  Bytes value(text.begin(), text.end());
  value.resize(8, 0xFF);
  return value;
}

PinRef UserPin(const std::string& text = "123456") { return Pin(kPinKindUser, 0x80, PaddedPin(text)); }
PinRef ManagementKey(const Bytes& key = kFactoryKey) { return Pin(kPinKindOfficer, 0x9B, key); }

CardPath KeyPath(u8 reference) {
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = reference;
  return path;
}

// Per-card settings of the tests' choosing.
class SettingCard : public CCardPIV {
 public:
  using CCardPIV::CCardPIV;
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = settings.find(std::string(section) + "/" + key);
    if (it == settings.end() || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }
  std::map<std::string, std::string> settings;
};

class CardPiv : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    card_ = std::make_unique<CCardPIV>(&reader_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    ASSERT_EQ(card_->SelectApplication(kPivAid.data(), static_cast<u32>(kPivAid.size()), nullptr), CKR_OK);
  }
  // A fresh card object: the management-key algorithm is decided once per
  // object.
  void NewCard() {
    card_ = std::make_unique<CCardPIV>(&reader_);
    ASSERT_EQ(card_->SelectApplication(kPivAid.data(), static_cast<u32>(kPivAid.size()), nullptr), CKR_OK);
  }
  CK_RV Login() {
    PinRef pin = UserPin();
    return card_->VerifyPin(&pin);
  }
  CK_RV Admin(const Bytes& key = kFactoryKey) {
    PinRef pin = ManagementKey(key);
    return card_->VerifyPin(&pin);
  }
  CK_RV Sign(u32 mechanism, u8 reference, const Bytes& input, u32 capacity, Bytes* output) {
    CardPath path = KeyPath(reference);
    Bytes in = input;
    output->assign(capacity, 0);
    ByteString inString{static_cast<u32>(in.size()), in.data()};
    ByteString outString{capacity, output->data()};
    CK_RV rv = card_->Sign(mechanism, &path, nullptr, &inString, &outString);
    output->resize(rv == CKR_OK ? outString.length : 0);
    return rv;
  }
  Bytes Commands(u8 ins) const {
    Bytes out;
    for (const Bytes& c : reader_.commands) {
      if (c.size() > 1 && c[1] == ins) out.push_back(c[0]);
    }
    return out;
  }

  PivSim sim_;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCardPIV> card_;
};

TEST_F(CardPiv, IsTheFactoryRowOfItsAtrAndName) {
  const CardTypeEntry* row = CardTypeTable();
  while (row->id != kCardTypeEnd && row->id != kCardTypePiv) ++row;
  ASSERT_EQ(row->id, kCardTypePiv);
  char atrText[2 * kAtrMaxBytes + 1];
  ASSERT_TRUE(AtrToHex(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()), atrText, sizeof atrText));
  u32 length = 0;
  ASSERT_EQ(row->atrList(nullptr, &length, false), CKR_OK);
  std::string patterns(length, '\0');
  ASSERT_EQ(row->atrList(patterns.data(), &length, false), CKR_OK);
  EXPECT_TRUE(MatchAtrPattern(patterns.c_str(), atrText));
  std::unique_ptr<CCard> byName(row->createByName("SP 800-73 [PIV]", &reader_, nullptr, 0));
  ASSERT_TRUE(byName);
  EXPECT_TRUE(byName->IsType(kCardTypePiv));
  EXPECT_EQ(row->createByName("CardOS", &reader_, nullptr, 0), nullptr);
  char vendor[16] = {};
  card_->GetVendor(vendor, 4);
  EXPECT_EQ(std::string(vendor, 4), "NIST");
}

TEST_F(CardPiv, OffersItsMechanismsWithTheTwoCallRule) {
  u32 count = 0;
  ASSERT_EQ(card_->GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 5u);
  u32 list[5] = {};
  count = 4;
  EXPECT_EQ(card_->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(card_->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], 0x0000u);
  EXPECT_EQ(list[4], 0x1050u);
  MechanismInfo info{};
  ASSERT_EQ(card_->GetMechanismInfo(0x0003, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(info.maxKeySize, 2048u);
  EXPECT_EQ(card_->GetMechanismInfo(0x1051, &info), CKR_MECHANISM_INVALID);
}

TEST_F(CardPiv, SelectsTheApplicationAndReturnsItsPropertyTemplate) {
  u8 out[128];
  u32 length = sizeof out;
  ASSERT_EQ(card_->SelectAid(kPivAid.data(), static_cast<u32>(kPivAid.size()), out, &length), CKR_OK);
  ASSERT_GT(length, 10u);
  EXPECT_EQ(out[0], 0x61);
  EXPECT_EQ(out[2], 0x4F);
  length = 4;
  ASSERT_EQ(card_->SelectAid(kPivAid.data(), static_cast<u32>(kPivAid.size()), out, &length), CKR_OK);
  EXPECT_EQ(length, 4u);
  const Bytes other = Hex("A0 00 00 00 99 01");
  EXPECT_NE(card_->SelectApplication(other.data(), static_cast<u32>(other.size()), nullptr), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CardPIV - Failed to select aid"), 1u);
}

TEST_F(CardPiv, SelectsTheApplicationAgainOnlyWhenTheCardMayHaveBeenLetGo) {
  const auto selects = [&] { return Commands(0xA4).size(); };
  const auto select = [&] {
    return card_->SelectApplication(kPivAid.data(), static_cast<u32>(kPivAid.size()), nullptr);
  };
  // A reader that lets the card go after each command: every time.
  size_t before = selects();
  ASSERT_EQ(select(), CKR_OK);
  ASSERT_EQ(select(), CKR_OK);
  EXPECT_EQ(selects(), before + 2);

  // Held: once, also across data objects read in between.
  reader_.SetKeepConnected(true);
  before = selects();
  ASSERT_EQ(select(), CKR_OK);
  u8 room[512];
  ByteString out{sizeof room, room};
  card_->GetData(0x5FC107, &out);
  ASSERT_EQ(select(), CKR_OK);
  EXPECT_EQ(selects(), before + 1);

  // Another application, a failed selection, the caller's own commands and
  // a new hold each ask for the SELECT again.
  char serial[21] = {};
  u32 length = sizeof serial;
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  before = selects();
  ASSERT_EQ(select(), CKR_OK);
  EXPECT_EQ(selects(), before + 1);
  const Bytes other = Hex("A0 00 00 00 99 01");
  EXPECT_NE(card_->SelectApplication(other.data(), static_cast<u32>(other.size()), nullptr), CKR_OK);
  ASSERT_EQ(select(), CKR_OK);
  EXPECT_EQ(selects(), before + 3);
  card_->SendApduText("00CA9F7F00");
  ASSERT_EQ(select(), CKR_OK);
  EXPECT_EQ(selects(), before + 4);
  reader_.EndSession();
  reader_.SetKeepConnected(true);
  ASSERT_EQ(select(), CKR_OK);
  EXPECT_EQ(selects(), before + 5);
  reader_.EndSession();
}

TEST_F(CardPiv, ReadsTheSerialNumberFromTheProductionData) {
  char text[21] = {};
  u32 length = sizeof text;
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(length, 20u);
  EXPECT_STREQ(text, "1011121320211C1D1E1F");
  length = 10;
  EXPECT_EQ(card_->GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);
}

TEST_F(CardPiv, GivesACardWithoutIdentityOneOfItsOwn) {
  char first[64];
  char again[64];
  char other[64];
  u32 n = sizeof first;
  ASSERT_EQ(card_->GetOwnIdentity(first, &n), CKR_OK);
  n = sizeof again;
  ASSERT_EQ(card_->GetOwnIdentity(again, &n), CKR_OK);
  CCardPIV second(&reader_);
  n = sizeof other;
  ASSERT_EQ(second.GetOwnIdentity(other, &n), CKR_OK);
  EXPECT_STREQ(first, again);
  EXPECT_STRNE(first, other);
  EXPECT_STRNE(first, "0");
}

TEST_F(CardPiv, CountsPinTriesDownToTheLockAndUnblocksWithThePuk) {
  PinRef wrong = UserPin("000000");
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, false), 2u);
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_LOCKED_CARD);
  EXPECT_EQ(card_->GetPinTries(&wrong, false), 0u);
  EXPECT_EQ(sim_.PinTries(), 0u);
  EXPECT_EQ(Login(), CKR_PIN_LOCKED_CARD);

  PinRef puk = Pin(kPinKindUser | kPinKindUnblock, 0x81, PaddedPin("12345678"));
  PinRef fresh = UserPin("654321");
  ASSERT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  EXPECT_EQ(card_->GetPinTries(&fresh, false), 3u);
  PinRef next = UserPin("654321");
  EXPECT_EQ(card_->VerifyPin(&next), CKR_OK);
  PinRef changed = UserPin("111111");
  ASSERT_EQ(card_->ChangePin(&next, &changed), CKR_OK);
  EXPECT_EQ(card_->VerifyPin(&changed), CKR_OK);
}

TEST_F(CardPiv, VerifiesThePukByChangingItToItself) {
  reader_.commands.clear();
  PinRef puk = Pin(kPinKindUser | kPinKindUnblock, 0x81, PaddedPin("12345678"));
  ASSERT_EQ(card_->VerifyPin(&puk), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 1u);
  Bytes expected = Hex("00 24 00 81 10");
  for (int i = 0; i < 2; ++i) {
    const Bytes puk8 = PaddedPin("12345678");
    expected.insert(expected.end(), puk8.begin(), puk8.end());
  }
  EXPECT_EQ(reader_.commands[0], expected);
  PinRef wrong = Pin(kPinKindUser | kPinKindUnblock, 0x81, PaddedPin("87654321"));
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(sim_.PukTries(), 2u);
}

TEST_F(CardPiv, AuthenticatesTheManagementKeyWithEachAlgorithm) {
  struct Case {
    const char* key;
    u8 algorithm;
  } cases[] = {
      {"010203040506070801020304050607080102030405060708", 0x03},
      {"00112233445566778899AABBCCDDEEFF", 0x08},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 0x0C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes key = Hex(c.key);
    sim_.SetManagementKey(key, c.algorithm);
    NewCard();
    Bytes wrong = key;
    wrong[0] ^= 0x10;  // not a DES parity bit
    EXPECT_NE(Admin(wrong), CKR_OK);
    NewCard();
    EXPECT_EQ(Admin(key), CKR_OK);
    const Bytes data = Hex("0102");
    ByteString in{2, const_cast<u8*>(data.data())};
    CardPath path = KeyPath(0);
    path.reference = 0x5FC10D;
    EXPECT_EQ(card_->WriteFile(&path, &in, nullptr), CKR_OK);
  }
}

TEST_F(CardPiv, TakesTheAlgorithmAndTheFactoryKeyFromTheSettings) {
  const Bytes aes192 = Hex("000102030405060708090A0B0C0D0E0F1011121314151617");
  sim_.SetManagementKey(aes192, 0x0A);
  {
    SettingCard card(&reader_);
    card.settings["SmartCard PIV/ManagementKeyAES"] = "yes";
    ASSERT_EQ(card.SelectApplication(kPivAid.data(), static_cast<u32>(kPivAid.size()), nullptr), CKR_OK);
    PinRef key = ManagementKey(aes192);
    EXPECT_EQ(card.VerifyPin(&key), CKR_OK);
    EXPECT_EQ(reader_.commands.back()[2], 0x0A);
  }
  {
    // No key given: the factory key of the setting.
    SettingCard card(&reader_);
    card.settings["SmartCard PIV/ManagementKeyAES"] = "yes";
    card.settings["SmartCard PIV/FactoryManagementKey"] = "000102030405060708090A0B0C0D0E0F1011121314151617";
    ASSERT_EQ(card.SelectApplication(kPivAid.data(), static_cast<u32>(kPivAid.size()), nullptr), CKR_OK);
    PinRef key = ManagementKey(Bytes{});
    EXPECT_EQ(card.VerifyPin(&key), CKR_OK);
  }
  {
    // Neither a setting nor a published key: refused before any command.
    SettingCard card(&reader_);
    const size_t before = reader_.commands.size();
    PinRef key = ManagementKey(Bytes{});
    EXPECT_EQ(card.VerifyPin(&key), CKR_PIN_INCORRECT_CARD);
    card.settings["SmartCard PIV/FactoryManagementKey"] = "0102";
    EXPECT_EQ(card.VerifyPin(&key), CKR_PIN_INCORRECT_CARD);
    EXPECT_EQ(reader_.commands.size(), before);
  }
}

TEST_F(CardPiv, GivesTheManagementKeysWitnessAsAChallengeThatItsResponseAnswersOnce) {
  auto challenge = [&](Bytes* block) {
    block->assign(8, 0);
    ByteString out{8, block->data()};
    const CK_RV rv = card_->GetChallenge(0, &out);
    EXPECT_EQ(out.length, rv == CKR_OK ? 8u : 0u);
    return rv;
  };
  auto respond = [&](const Bytes& response) {
    ByteString in{static_cast<u32>(response.size()), const_cast<u8*>(response.data())};
    return card_->ExternalAuthenticateRecord(&in);
  };
  auto encrypted = [](const Bytes& block, const Bytes& key) {
    Des3Key des3;
    Des3SetKey(&des3, key.data(), static_cast<u32>(key.size()));
    Bytes out(8);
    Des3Block(&des3, kCipherEncrypt, out.data(), block.data());
    return out;
  };
  const Bytes data = Hex("0102");
  ByteString in{2, const_cast<u8*>(data.data())};
  CardPath path = KeyPath(0);
  path.reference = 0x5FC10D;

  // No witness asked for: nothing to answer.
  EXPECT_EQ(respond(Bytes(8, 0)), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(TraceLines::Count("CardPIV - No challenge for the response"), 1u);
  Bytes block;
  // A wrong response, then the right one to a fresh witness.
  ASSERT_EQ(challenge(&block), CKR_OK);
  EXPECT_EQ(respond(encrypted(block, Bytes(24, 0x11))), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_->WriteFile(&path, &in, nullptr), CKR_DEVICE_ERROR);
  ASSERT_EQ(challenge(&block), CKR_OK);
  EXPECT_EQ(respond(Bytes(7, 0)), CKR_PIN_INCORRECT_CARD);
  ASSERT_EQ(challenge(&block), CKR_OK);
  const Bytes response = encrypted(block, kFactoryKey);
  EXPECT_EQ(respond(response), CKR_OK);
  EXPECT_EQ(card_->WriteFile(&path, &in, nullptr), CKR_OK);
  EXPECT_TRUE(sim_.HasObject(0x5FC10D));
  // The answered witness does not open again.
  EXPECT_EQ(respond(response), CKR_PIN_INCORRECT_CARD);
  // The witness is GENERAL AUTHENTICATE of the key; other lengths are the
  // card's plain challenge.
  EXPECT_EQ(Commands(0x87).size(), 5u);
  Bytes random(32, 0);
  ByteString out{32, random.data()};
  EXPECT_EQ(card_->GetChallenge(0, &out), CKR_OK);
  EXPECT_FALSE(Commands(0x84).empty());
}

TEST_F(CardPiv, RefusesDataWritesWithoutTheManagementKey) {
  const Bytes data = Hex("0102");
  ByteString in{2, const_cast<u8*>(data.data())};
  CardPath path = KeyPath(0);
  path.reference = 0x5FC10D;
  EXPECT_EQ(card_->WriteFile(&path, &in, nullptr), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("CardPIV - Failed to put data"), 1u);
  EXPECT_FALSE(sim_.HasObject(0x5FC10D));
}

TEST_F(CardPiv, WritesAndReadsALargeObjectInChainedParts) {
  ASSERT_EQ(Admin(), CKR_OK);
  Bytes content(3000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<u8>(i * 7);
  reader_.commands.clear();
  CardPath path = KeyPath(0);
  path.reference = 0x5FC105;
  ByteString in{static_cast<u32>(content.size()), content.data()};
  ASSERT_EQ(card_->WriteFile(&path, &in, nullptr), CKR_OK);
  EXPECT_EQ(sim_.Object(0x5FC105), content);
  const Bytes classes = Commands(0xDB);
  ASSERT_EQ(classes.size(), 12u);  // 3009 bytes of command data
  for (size_t i = 0; i + 1 < classes.size(); ++i) EXPECT_EQ(classes[i], 0x10) << i;
  EXPECT_EQ(classes.back(), 0x00);
  EXPECT_EQ(Bytes(reader_.commands[0].begin() + 5, reader_.commands[0].begin() + 14),
            Hex("5C 03 5F C1 05 53 82 0B B8"));

  Bytes out(4096);
  ByteString read{static_cast<u32>(out.size()), out.data()};
  ASSERT_EQ(card_->ReadFile(&path, &read, nullptr, 0), CKR_OK);
  ASSERT_EQ(read.length, 3004u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Hex("53 82 0B B8"));
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 3004), content);

  ByteString small{1000, out.data()};
  EXPECT_EQ(card_->ReadFile(&path, &small, nullptr, 0), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.length, 0u);
}

TEST_F(CardPiv, WritesAOneByteTagInItsShortForm) {
  ASSERT_EQ(Admin(), CKR_OK);
  const Bytes discovery = Hex("4F 0B A0 00 00 03 08 00 00 10 00 01 00 5F 2F 02 40 00");
  reader_.commands.clear();
  ByteString in{static_cast<u32>(discovery.size()), const_cast<u8*>(discovery.data())};
  ASSERT_EQ(card_->PutData(0x7E, &in), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 1u);
  EXPECT_EQ(Bytes(reader_.commands[0].begin() + 5, reader_.commands[0].begin() + 7), Hex("7E 12"));
  u8 out[64];
  ByteString read{sizeof out, out};
  reader_.commands.clear();
  ASSERT_EQ(card_->GetData(0x7E, &read), CKR_OK);
  EXPECT_EQ(reader_.commands[0], Hex("00 CB 3F FF 03 5C 01 7E 00"));
  EXPECT_EQ(Bytes(out + 2, out + read.length), discovery);
}

TEST_F(CardPiv, BlocksThePinAndOverwritesAKey) {
  EXPECT_EQ(card_->BlockPin(kPinKindUser, 0x80), CKR_PIN_LOCKED_CARD);
  EXPECT_EQ(sim_.PinTries(), 0u);
  EXPECT_EQ(card_->BlockPin(kPinKindUser | kPinKindUnblock, 0x81), CKR_PIN_LOCKED_CARD);
  EXPECT_EQ(sim_.PukTries(), 0u);

  ASSERT_TRUE(sim_.GenerateKey(0x9A, true, 256));
  PinRef admin = ManagementKey();
  CardPath path = KeyPath(0x9A);
  ASSERT_EQ(card_->DeleteKey(&path, &admin), CKR_OK);
  EXPECT_EQ(sim_.PublicKey(0x9A).size(), 256u);  // now RSA-2048
  auto key = std::make_unique<CardKeyPair>();
  EXPECT_NE(card_->ReadPublicKey(&path, key.get()), CKR_OK);
}

TEST_F(CardPiv, Sends300BytesAsTwoParts) {
  ASSERT_EQ(Admin(), CKR_OK);
  Bytes content(291, 0x33);  // with 5C 03 tag 53 82 01 23: 300 bytes
  reader_.commands.clear();
  ByteString in{static_cast<u32>(content.size()), content.data()};
  ASSERT_EQ(card_->PutData(0x5FC101, &in), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(Bytes(reader_.commands[0].begin(), reader_.commands[0].begin() + 5), Hex("10 DB 3F FF FF"));
  EXPECT_EQ(Bytes(reader_.commands[1].begin(), reader_.commands[1].begin() + 5), Hex("00 DB 3F FF 2D"));
  EXPECT_EQ(sim_.Object(0x5FC101), content);
}

TEST_F(CardPiv, ReadsAPinGuardedObjectWithThePin) {
  sim_.SetObject(0x5FC108, Hex("AABB"));
  CardPath path = KeyPath(0);
  path.reference = 0x5FC108;
  u8 out[16];
  ByteString read{sizeof out, out};
  EXPECT_EQ(card_->ReadFile(&path, &read, nullptr, 0), CKR_DEVICE_ERROR);
  PinRef pin = UserPin();
  read.length = sizeof out;
  ASSERT_EQ(card_->ReadFile(&path, &read, &pin, 0), CKR_OK);
  EXPECT_EQ(Bytes(out, out + read.length), Hex("53 02 AA BB"));
}

TEST_F(CardPiv, SignsWithRsa2048AndP256) {
  ASSERT_TRUE(sim_.GenerateKey(0x9A, false, 2048));
  ASSERT_TRUE(sim_.GenerateKey(0x9C, true, 256));
  Bytes out;
  const Bytes hash = Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  EXPECT_EQ(Sign(0x0003, 0x9A, hash, 256, &out), CKR_DEVICE_ERROR);  // no PIN yet
  ASSERT_EQ(Login(), CKR_OK);

  Bytes block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[256 - 33] = 0x00;
  std::copy(hash.begin(), hash.end(), block.end() - 32);
  reader_.commands.clear();
  ASSERT_EQ(Sign(0x0003, 0x9A, block, 256, &out), CKR_OK);
  EXPECT_TRUE(sim_.VerifySignature(0x9A, block, out));
  ASSERT_EQ(reader_.commands.size(), 3u);
  EXPECT_EQ(reader_.commands[0][0], 0x10);
  EXPECT_EQ(reader_.commands[2], Hex("00 C0 00 00 08"));
  EXPECT_EQ(Bytes(reader_.commands[0].begin() + 5, reader_.commands[0].begin() + 15),
            Hex("7C 82 01 06 82 00 81 82 01 00"));
  EXPECT_EQ(reader_.commands[1][4], 11);

  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Sign(0x1041, 0x9C, hash, 64, &out), CKR_OK);
    ASSERT_EQ(out.size(), 64u);
    EXPECT_TRUE(sim_.VerifySignature(0x9C, hash, out));
  }
  EXPECT_NE(Sign(0x1041, 0x9C, hash, 100, &out), CKR_OK);
  EXPECT_NE(Sign(0x0001, 0x9A, block, 256, &out), CKR_OK);
}

TEST_F(CardPiv, DecryptsAndAgreesKeys) {
  ASSERT_TRUE(sim_.GenerateKey(0x9D, false, 2048));
  ASSERT_TRUE(sim_.GenerateKey(0x9E, true, 256));
  ASSERT_EQ(Login(), CKR_OK);
  Bytes block(256, 0x5A);
  block[0] = 0x00;
  block[1] = 0x02;
  block[200] = 0x00;
  Bytes cipher = sim_.EncryptRaw(0x9D, block);
  ASSERT_EQ(cipher.size(), 256u);
  Bytes plain(256);
  ByteString in{256, cipher.data()};
  ByteString out{256, plain.data()};
  CardPath path = KeyPath(0x9D);
  ASSERT_EQ(card_->Decrypt(0x0003, nullptr, &path, nullptr, &in, &out), CKR_OK);
  EXPECT_EQ(plain, block);

  Bytes peer;
  Bytes secret;
  ASSERT_TRUE(sim_.MakePeer(0x9E, &peer, &secret));
  ASSERT_EQ(peer.size(), 64u);
  Bytes derived(64);
  ByteString peerString{64, peer.data()};
  ByteString derivedString{64, derived.data()};
  CardPath ecPath = KeyPath(0x9E);
  ASSERT_EQ(card_->DeriveKey(0x1050, &ecPath, nullptr, &peerString, &derivedString), CKR_OK);
  ASSERT_EQ(derivedString.length, 32u);
  EXPECT_EQ(Bytes(derived.begin(), derived.begin() + 32), secret);
}

TEST_F(CardPiv, TakesASharedSecretThatLooksLikeASequenceAsItIs) {
  Bytes answer = Hex("7C 22 82 20 30 1E 02 01 01 02 19");
  answer.resize(4 + 32, 0x44);
  answer.push_back(0x90);
  answer.push_back(0x00);
  reader_.answers = {answer};
  Bytes peer(64, 0x01);
  Bytes derived(64);
  ByteString peerString{64, peer.data()};
  ByteString derivedString{64, derived.data()};
  CardPath path = KeyPath(0x9E);
  ASSERT_EQ(card_->DeriveKey(0x1050, &path, nullptr, &peerString, &derivedString), CKR_OK);
  ASSERT_EQ(derivedString.length, 32u);
  EXPECT_EQ(Bytes(derived.begin(), derived.begin() + 32), Bytes(answer.begin() + 4, answer.end() - 2));
}

TEST_F(CardPiv, GeneratesKeyPairsOnTheCard) {
  PinRef admin = ManagementKey();
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->generate = 1;
  key->modulusBits = 2048;
  key->publicExponent.length = 1;
  key->publicExponent.value[0] = 0x03;
  CardPath path = KeyPath(0x9A);
  reader_.commands.clear();
  // Another exponent travels in the template; this card refuses it.
  EXPECT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &admin, &path), CKR_DEVICE_ERROR);
  EXPECT_EQ(reader_.commands.back(), Hex("00 47 00 9A 08 AC 06 80 01 07 81 01 03 00"));
  key->publicExponent.length = 3;
  std::memcpy(key->publicExponent.value, "\x01\x00\x01", 3);
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &admin, &path), CKR_OK);
  bool sent = false;
  for (const Bytes& c : reader_.commands) sent |= c == Hex("00 47 00 9A 05 AC 03 80 01 07 00");
  EXPECT_TRUE(sent);
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length), sim_.PublicKey(0x9A));
  EXPECT_EQ(Bytes(key->publicExponent.value, key->publicExponent.value + key->publicExponent.length),
            Hex("010001"));
  auto read = std::make_unique<CardKeyPair>();
  ASSERT_EQ(card_->ReadPublicKey(&path, read.get()), CKR_OK);
  EXPECT_EQ(read->modulus.length, 256u);

  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyEc;
  key->generate = 1;
  key->coordinateLength = 32;
  CardPath ecPath = KeyPath(0x9C);
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &admin, &ecPath), CKR_OK);
  Bytes point(key->x, key->x + 32);
  point.insert(point.end(), key->y, key->y + 32);
  EXPECT_EQ(point, sim_.PublicKey(0x9C));
  EXPECT_EQ(Bytes(key->curve, key->curve + key->curveLength), Hex("06 08 2A 86 48 CE 3D 03 01 07"));
  CardPath other = KeyPath(0x9D);
  EXPECT_NE(card_->ReadPublicKey(&other, read.get()), CKR_OK);

  ASSERT_EQ(Login(), CKR_OK);
  const Bytes hash(32, 0x42);
  Bytes signature;
  ASSERT_EQ(Sign(0x1041, 0x9C, hash, 64, &signature), CKR_OK);
  EXPECT_TRUE(sim_.VerifySignature(0x9C, hash, signature));

  key->keyType = 3;
  EXPECT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &admin, &ecPath), CKR_FUNCTION_FAILED);
  key->keyType = kCardKeyRsa;
  key->generate = 0;
  EXPECT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &admin, &ecPath), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST(CardPivT0, FetchesAnswersThatWaitBehind61xx) {
  ContextEnsure(false);
  PivSim sim;
  sim.SetT0Behaviour(true);
  ASSERT_TRUE(sim.GenerateKey(0x9C, true, 256));
  sim.SetObject(0x5FC102, Hex("0102030405"));
  ScriptReader reader(kProtocolT0);
  reader.card = &sim;
  CCardPIV card(&reader);
  u8 apt[64];
  u32 aptLength = sizeof apt;
  ASSERT_EQ(card.SelectAid(kPivAid.data(), static_cast<u32>(kPivAid.size()), apt, &aptLength), CKR_OK);
  EXPECT_EQ(apt[0], 0x61);
  PinRef admin = ManagementKey();
  EXPECT_EQ(card.VerifyPin(&admin), CKR_OK);
  PinRef pin = UserPin();
  ASSERT_EQ(card.VerifyPin(&pin), CKR_OK);
  u8 out[16];
  ByteString read{sizeof out, out};
  CardPath object = KeyPath(0);
  object.reference = 0x5FC102;
  ASSERT_EQ(card.ReadFile(&object, &read, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(out, out + read.length), Hex("53 05 01 02 03 04 05"));
  const Bytes hash(32, 0x24);
  Bytes in = hash;
  Bytes signature(64);
  ByteString inString{32, in.data()};
  ByteString outString{64, signature.data()};
  CardPath key = KeyPath(0x9C);
  ASSERT_EQ(card.Sign(0x1041, &key, nullptr, &inString, &outString), CKR_OK);
  EXPECT_TRUE(sim.VerifySignature(0x9C, hash, signature));
}

TEST_F(CardPiv, MapsStatusWords) {
  const struct {
    u16 sw;
    CK_RV rv;
  } cases[] = {
      {0x9000, CKR_OK},
      {0x6110, CKR_OK},
      {0x63C2, CKR_PIN_INCORRECT_CARD},
      {0x63C0, 0xA4},
      {0x6983, 0xA4},
      {0x6A82, CKR_DEVICE_ERROR},
      {0x6A84, 0x31},
      {0x6A89, 0x80000004},
      {0x6C10, CKR_DEVICE_ERROR},
      {0x6C00, CKR_DEVICE_ERROR},
      {0x6982, CKR_DEVICE_ERROR},
      {0x1234, CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(card_->MapStatusWord(c.sw), c.rv) << std::hex << c.sw;
}

TEST_F(CardPiv, ResendsOn6CxxWithTheNamedLength) {
  sim_.SetObject(0x5FC102, Hex("AABBCC"));
  reader_.answers = {Hex("6C 05")};
  CardPath path = KeyPath(0);
  path.reference = 0x5FC102;
  u8 out[16];
  ByteString read{sizeof out, out};
  ASSERT_EQ(card_->ReadFile(&path, &read, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(out, out + read.length), Hex("53 03 AA BB CC"));
  EXPECT_EQ(reader_.commands.back().back(), 0x05);

  reader_.answers = {Hex("6C 05"), Hex("6C 05")};
  read.length = sizeof out;
  EXPECT_EQ(card_->ReadFile(&path, &read, nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(read.length, 0u);
}

TEST_F(CardPiv, RecordsTriesFromTheStatusWord) {
  const struct {
    const char* answer;
    CK_RV rv;
    u32 tries;
  } cases[] = {
      {"63 C2", CKR_PIN_INCORRECT_CARD, 2},
      {"69 83", CKR_PIN_LOCKED_CARD, 0},
      {"90 00", CKR_OK, 3},
      {"6A 80", CKR_DEVICE_ERROR, kPinTriesUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    NewCard();
    reader_.answers = {Hex(c.answer)};
    PinRef pin = UserPin();
    EXPECT_EQ(card_->VerifyPin(&pin), c.rv);
    EXPECT_EQ(card_->GetPinTries(&pin, false), c.tries);
  }
}

TEST_F(CardPiv, GivesCleanErrorsForHostileAnswers) {
  ASSERT_TRUE(sim_.GenerateKey(0x9C, true, 256));
  ASSERT_TRUE(sim_.GenerateKey(0x9A, false, 2048));
  ASSERT_EQ(Login(), CKR_OK);
  const Bytes hash(32, 0x11);
  const struct {
    const char* answer;
    u32 mechanism;
    CK_RV rv;
  } cases[] = {
      {"90", 0x1041, CKR_DEVICE_ERROR},                                   // no status word
      {"", 0x1041, CKR_DEVICE_ERROR},                                     // nothing
      {"6A 82", 0x1041, CKR_DEVICE_ERROR},                                // wrong status
      {"7C 05 82 02 AA 90 00", 0x1041, 0x13},                             // length beyond the data
      {"7C 04 82 02 AA BB 90 00", 0x1041, CKR_DEVICE_ERROR},              // neither a sequence nor a point
      {"7C 08 82 06 30 04 02 01 01 02 90 00", 0x1041, CKR_DEVICE_ERROR},  // s cut short
      {"7C 03 83 01 AA 90 00", 0x1041, 0x13},                             // no response element
      {"7C 84 90 00", 0x1041, 0x13},                                      // bad length form
      {"6C 08", 0x1041, CKR_DEVICE_ERROR},                                // 6Cxx, then short answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    reader_.answers = {Hex(c.answer)};
    if (std::string(c.answer) == "6C 08") reader_.answers.push_back(Hex("01"));
    Bytes out;
    EXPECT_EQ(Sign(c.mechanism, 0x9C, hash, 64, &out), c.rv);
    EXPECT_TRUE(out.empty());
    reader_.answers.clear();
  }
  // An RSA answer longer than the output.
  Bytes answer = Hex("7C 81 85 82 81 82");
  answer.resize(answer.size() + 130, 0x01);
  answer.push_back(0x90);
  answer.push_back(0x00);
  const Bytes block(128, 0x00);
  reader_.answers = {answer};
  Bytes out;
  EXPECT_EQ(Sign(0x0003, 0x9A, block, 128, &out), CKR_DEVICE_ERROR);
  EXPECT_TRUE(out.empty());
}

TEST_F(CardPiv, RefusesMalformedPublicKeys) {
  const char* answers[] = {
      "7F 48 03 81 01 01",     // wrong tag
      "7F 49 10 81 01 01",     // length beyond the data
      "7F 49 03 81 01 01",     // no exponent
      "7F 49 84 00 00 00 00",  // bad length form
  };
  for (const char* a : answers) {
    SCOPED_TRACE(a);
    const Bytes bytes = Hex(a);
    auto key = std::make_unique<CardKeyPair>();
    std::memset(key.get(), 0, sizeof *key);
    EXPECT_EQ(card_->DecodeRsaPublicKey(bytes.data(), static_cast<u32>(bytes.size()), key.get()),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(card_->DecodeEcPublicKey(bytes.data(), static_cast<u32>(bytes.size()), key.get()),
              CKR_DEVICE_ERROR);
    EXPECT_FALSE(key->valid);
  }
  const Bytes evenPoint = Hex("7F 49 06 86 04 04 01 02 03");
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  EXPECT_EQ(card_->DecodeEcPublicKey(evenPoint.data(), static_cast<u32>(evenPoint.size()), key.get()),
            CKR_DEVICE_ERROR);
}

}  // namespace

// The SetCOS card family against the simulated SetCOS 4.4 card in process:
// the factory's version classes, selection and transparent files, the PIN
// commands with the card's counters, the key operations checked with the
// simulator's public keys, and the family's own number form and status
// words.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardSetec.h"
#include "cards/CardSetecVersions.h"
#include "cards/CardTestSupport.h"
#include "sim/Pkcs15Sim.h"

namespace {

const Bytes kAid = Hex("A0 00 00 00 63 50 4B 43 53 2D 31 35");
const std::vector<u16> kApp = {0x5015};
const std::vector<u16> kKey = {0x5015, 0x4B01};
const std::vector<u16> kBigKey = {0x5015, 0x4B02};
const Bytes kTokenInfo = Hex("30 0A 02 01 00 04 02 12 34 80 01 41");

// A PIN as the profile hands it over: padded with FF to the 8 bytes the
// card stores.
PinRef Pin(u8 reference, const std::string& text, u8 kind = kPinKindUser) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  Bytes value(text.begin(), text.end());
  if (!value.empty()) value.resize(std::max<size_t>(value.size(), 8), 0xFF);
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

CardPath PathOf(const Bytes& bytes) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  return path;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CardSetecSim : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    ASSERT_TRUE(sim_.Files().AddDf(kApp));
    ASSERT_TRUE(sim_.SetAid(kApp, kAid));
    ASSERT_TRUE(sim_.SetAid(std::vector<u16>{}, Hex("A0 00 00 00 18 43 4D 00")));
    ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x5032}, kTokenInfo));
    Bytes padded = kTokenInfo;
    padded.resize(64, 0x00);
    ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x4401}, padded));
    ASSERT_TRUE(sim_.GenerateKey(kKey, 1024, 0x01));
    sim_.SetPin(0x01, Hex("31 32 33 34 FF FF FF FF"));
    sim_.SetPuk(0x01, Pkcs15Sim::Text("87654321"));
    sim_.SetExternalKey(Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"));
    sim_.PowerOn();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    card_.reset(CCardSetec::CreateForAtr(&reader_, sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    ASSERT_EQ(card_->SelectApplication(kAid.data(), static_cast<u32>(kAid.size()), nullptr), CKR_OK);
  }

  CK_RV Sign(u32 mechanism, const std::vector<u16>& key, const Bytes& input, u32 capacity, Bytes* output,
             PinRef* pin = nullptr) {
    CardPath path = PathOf(Hex("3F00") + Ids(key));
    Bytes in = input;
    output->assign(capacity, 0);
    ByteString inString{static_cast<u32>(in.size()), in.data()};
    ByteString outString{capacity, output->data()};
    CK_RV rv = card_->Sign(mechanism, &path, pin, &inString, &outString);
    output->resize(rv == CKR_OK ? outString.length : 0);
    return rv;
  }
  CK_RV Decrypt(u32 mechanism, const std::vector<u16>& key, const Bytes& input, Bytes* output) {
    CardPath path = PathOf(Hex("3F00") + Ids(key));
    Bytes in = input;
    output->assign(512, 0);
    ByteString inString{static_cast<u32>(in.size()), in.data()};
    ByteString outString{512, output->data()};
    CK_RV rv = card_->Decrypt(mechanism, nullptr, &path, nullptr, &inString, &outString);
    output->resize(rv == CKR_OK ? outString.length : 0);
    return rv;
  }
  static Bytes Ids(const std::vector<u16>& ids) {
    Bytes out;
    for (u16 id : ids) {
      out.push_back(static_cast<u8>(id >> 8));
      out.push_back(static_cast<u8>(id));
    }
    return out;
  }
  Bytes Commands(u8 ins) const {
    Bytes out;
    for (const Bytes& c : reader_.commands) {
      if (c.size() > 1 && c[1] == ins) out.push_back(c[0]);
    }
    return out;
  }
  void Login() {
    PinRef pin = Pin(0x01, "1234");
    ASSERT_EQ(card_->VerifyPin(&pin), CKR_OK);
  }

  Pkcs15Sim sim_;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCard> card_;
  CCardSetec* Setec() { return static_cast<CCardSetec*>(card_.get()); }
};

TEST(CardSetecFactory, PicksTheVersionClassFromTheAtrOrTheName) {
  ScriptReader reader;
  const struct {
    const char* atr;
    CardType type;
    u8 cla;
    u8 major;
    u8 minor;
  } byAtr[] = {
      {"3B9F94801FC30068104405014649534531C8079000", kCardTypeSetCos44, 0x00, 4, 41},
      {"3B9F94801FC30068104305014649534531C8079000", kCardTypeSetCos43, 0x80, 4, 31},
      {"3B9F94801FC30068105005014649534531C8079000", kCardTypeSetCos50, 0x00, 5, 1},
      {"3B9F94801FC30068103405014649534531C8079000", kCardTypeSetCos34, 0xA0, 3, 40},
      // No version marker, and a marker with another major: the Xpresso.
      {"3B7D96000080318065B0831100C883009000", kCardTypeSetCos44, 0x00, 2, 10},
      {"3B9F94801FC30068109405014649534531C8079000", kCardTypeSetCos44, 0x00, 2, 10},
  };
  for (const auto& row : byAtr) {
    SCOPED_TRACE(row.atr);
    const Bytes atr = Hex(row.atr);
    std::unique_ptr<CCard> card(CCardSetec::CreateForAtr(&reader, atr.data(), static_cast<u32>(atr.size())));
    ASSERT_TRUE(card);
    ASSERT_EQ(card->SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
    EXPECT_EQ(card->GetCardType(), row.type);
    EXPECT_EQ(card->GetClassByte(), row.cla);
    u8 major = 0;
    u8 minor = 0;
    card->GetVersion(&major, &minor);
    EXPECT_EQ(major, row.major);
    EXPECT_EQ(minor, row.minor);
  }
  const Bytes sixth = Hex("3B9F94801FC30068106405014649534531C8079000");
  const struct {
    const char* name;
    bool made;
    CardType type;
    const char* model;
  } byName[] = {
      {"SetCOS v3.4", true, kCardTypeSetCos34, "SetCOS"},
      {"setcos V4.3", true, kCardTypeSetCos43, "SetCOS"},
      {"SetCOS v4.4.1", true, kCardTypeSetCos44, "SetCOS"},
      {"SetCOS v5.0", true, kCardTypeSetCos50, "SetCOS"},
      {"SetCosXpresso", true, kCardTypeSetCos44, "SetCosXpresso"},
      // The base class keeps the type of a version it does not know.
      {"SetCOS", true, kCardTypeUnknown, "SetCOS"},
      {"CardOS", false, 0, nullptr},
  };
  for (const auto& row : byName) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CCard> card(CCardSetec::CreateByName(row.name, &reader, sixth.data(), 21));
    if (!row.made) {
      EXPECT_FALSE(card);
      continue;
    }
    ASSERT_TRUE(card);
    ASSERT_EQ(card->SetAtr(sixth.data(), static_cast<u32>(sixth.size())), CKR_OK);
    EXPECT_EQ(card->GetCardType(), row.type);
    char model[32] = {};
    card->GetModel(model, sizeof model - 1);
    EXPECT_EQ(std::string(model).substr(0, std::strlen(row.model)), row.model);
    if (row.type == kCardTypeUnknown) {
      EXPECT_EQ(card->GetClassByte(), 0x00);
    }
  }
}

TEST_F(CardSetecSim, IsTheFactoryRowOfTheSimulatedCard) {
  const CardTypeEntry* row = CardTypeTable();
  while (row->id != kCardTypeEnd && row->id != kCardTypeSetec) ++row;
  ASSERT_EQ(row->id, kCardTypeSetec);
  char atrText[2 * kAtrMaxBytes + 1];
  ASSERT_TRUE(AtrToHex(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()), atrText, sizeof atrText));
  u32 length = 0;
  ASSERT_EQ(row->atrList(nullptr, &length, false), CKR_OK);
  std::string patterns(length, '\0');
  ASSERT_EQ(row->atrList(patterns.data(), &length, false), CKR_OK);
  EXPECT_TRUE(MatchAtrPattern(patterns.c_str(), atrText));
  std::unique_ptr<CCard> card(CreateCard(&reader_));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->GetCardType(), kCardTypeSetCos44);
  EXPECT_TRUE(dynamic_cast<CCardSetCos44*>(card.get()));
}

TEST_F(CardSetecSim, SelectsReadsAndWritesFiles) {
  CardPath master = PathOf(Hex("3F00"));
  reader_.commands.clear();
  ASSERT_EQ(card_->SelectPath(&master), CKR_OK);
  EXPECT_EQ(reader_.commands.back(), Hex("00 A4 00 00 00"));
  CardPath tokenInfo = PathOf(Hex("3F00 5015 5032"));
  ASSERT_EQ(card_->SelectPath(&tokenInfo), CKR_OK);
  EXPECT_EQ(reader_.commands.back(), Hex("00 A4 08 00 04 50 15 50 32 00"));
  // A file id alone: the application first.
  CardPath byId = PathOf(Hex("5032"));
  reader_.commands.clear();
  ASSERT_EQ(card_->SelectPath(&byId), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(reader_.commands[0][2], 0x04);
  CardPath missing = PathOf(Hex("3F00 5015 5099"));
  EXPECT_EQ(card_->SelectPath(&missing), CKR_DEVICE_ERROR);

  // Whole file, and with a TLV count the first element of the padded file.
  for (const auto& [file, count] :
       {std::pair{Hex("3F00 5015 5032"), 0u}, std::pair{Hex("3F00 5015 4401"), 1u}}) {
    CardPath path = PathOf(file);
    Bytes out(300);
    ByteString outString{static_cast<u32>(out.size()), out.data()};
    ASSERT_EQ(card_->ReadFile(&path, &outString, nullptr, count), CKR_OK);
    out.resize(outString.length);
    EXPECT_EQ(out, kTokenInfo);
  }
  CardPath path = PathOf(Hex("3F00 5015 4401"));
  path.reference = 60;
  Bytes data = Hex("01 02 03 04");
  ByteString dataString{4, data.data()};
  ASSERT_EQ(card_->WriteFile(&path, &dataString, nullptr), CKR_OK);
  EXPECT_EQ(Bytes(sim_.Files().Find(std::vector<u16>{0x5015, 0x4401})->content.end() - 4,
                  sim_.Files().Find(std::vector<u16>{0x5015, 0x4401})->content.end()),
            data);
  // Past the end of the file nothing is sent.
  path.reference = 62;
  reader_.commands.clear();
  EXPECT_EQ(card_->WriteFile(&path, &dataString, nullptr), CKR_DEVICE_MEMORY_CARD);
  EXPECT_TRUE(Commands(0xD6).empty());
}

TEST_F(CardSetecSim, PinTriesVerifyChangeAndUnblock) {
  PinRef wrong = Pin(0x01, "9999");
  PinRef right = Pin(0x01, "1234");
  reader_.commands.clear();
  PinRef probe = Pin(0x81, "");
  EXPECT_EQ(card_->GetPinTries(&probe, false), 3u);
  EXPECT_EQ(reader_.commands.back(), Hex("00 20 00 81"));
  PinRef odd = Pin(0x90, "");
  reader_.commands.clear();
  EXPECT_EQ(card_->GetPinTries(&odd, true), kPinTriesUnknown);
  EXPECT_TRUE(reader_.commands.empty());

  EXPECT_EQ(card_->VerifyPinChecked(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(sim_.PinTries(0x01), 2u);
  EXPECT_EQ(card_->GetPinTries(&wrong, false), 2u);
  EXPECT_EQ(card_->GetPinTries(&wrong, true), 2u);
  // A local PIN on SetCOS 4.4 has bit 0x80 in its reference.
  right.local = 1;
  reader_.commands.clear();
  EXPECT_EQ(card_->VerifyPin(&right), CKR_OK);
  EXPECT_EQ(reader_.commands.back()[3], 0x81);
  EXPECT_EQ(sim_.PinTries(0x01), 3u);

  PinRef newer = Pin(0x01, "5678");
  EXPECT_EQ(card_->ChangePin(&right, &newer), CKR_OK);
  EXPECT_EQ(sim_.PinValue(0x01), Hex("35 36 37 38 FF FF FF FF"));
  EXPECT_EQ(card_->CCard::GetPinTries(&right, false), kPinTriesUnknown);

  // Unblocking a PIN that is not blocked, with the value it has: nothing
  // more is sent.
  PinRef puk = Pin(0x01, "87654321", kPinKindUser | kPinKindUnblock);
  reader_.commands.clear();
  EXPECT_EQ(card_->UnblockPin(&puk, &newer), CKR_OK);
  EXPECT_EQ(Commands(0x2C).size(), 1u);
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  EXPECT_EQ(card_->VerifyPin(&newer), CKR_PIN_LOCKED_CARD);
  PinRef fresh = Pin(0x01, "2468");
  EXPECT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  EXPECT_EQ(card_->VerifyPin(&fresh), CKR_OK);

  // The officer: a key and the card's challenge.
  PinRef officer{};
  officer.kind = kPinKindOfficer;
  const Bytes key = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  officer.length = static_cast<u32>(key.size());
  std::memcpy(officer.value, key.data(), key.size());
  EXPECT_EQ(card_->VerifyPin(&officer), CKR_OK);
  officer.value[0] ^= 0x10;
  EXPECT_NE(card_->VerifyPin(&officer), CKR_OK);
}

TEST_F(CardSetecSim, UnblocksAPinThatIsNotBlockedByBlockingItFirst) {
  PinRef puk = Pin(0x01, "87654321", kPinKindUser | kPinKindUnblock);
  PinRef fresh = Pin(0x01, "5678");
  EXPECT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  EXPECT_EQ(Commands(0x2C).size(), 2u);
  EXPECT_EQ(sim_.PinValue(0x01), Hex("35 36 37 38 FF FF FF FF"));
  EXPECT_EQ(sim_.PinTries(0x01), 3u);
  // The unblocking value itself is wrong: the PIN stays blocked.
  PinRef wrong = Pin(0x01, "0000");
  for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
  PinRef wrongPuk = Pin(0x01, "00000000", kPinKindUser | kPinKindUnblock);
  EXPECT_EQ(card_->UnblockPin(&wrongPuk, &fresh), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(sim_.PinTries(0x01), 0u);
}

TEST_F(CardSetecSim, SignsWithCardOrHostPaddingAndRaw) {
  PinRef pin = Pin(0x01, "1234");
  const struct {
    u32 mechanism;
    u32 length;
    u8 algorithm;  // of the first MSE
  } rows[] = {{1, 35, 0x02}, {1, 60, 0x00}, {3, 128, 0x00}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    Bytes input(row.length, 0x5A);
    if (row.mechanism == 3) input[0] = 0x00;
    Bytes signature;
    reader_.commands.clear();
    ASSERT_EQ(Sign(row.mechanism, kKey, input, 128, &signature, &pin), CKR_OK);
    ASSERT_EQ(signature.size(), 128u);
    const Bytes block = sim_.PublicRaw(kKey, signature);
    if (row.mechanism == 3) {
      EXPECT_EQ(block, input);
    } else {
      EXPECT_EQ(Bytes(block.begin(), block.begin() + 2), Hex("00 01"));
      EXPECT_EQ(Bytes(block.end() - row.length, block.end()), input);
    }
    bool seen = false;
    for (const Bytes& c : reader_.commands) {
      if (c.size() > 7 && c[1] == 0x22) {
        EXPECT_EQ(c[7], row.algorithm);
        seen = true;
      }
    }
    EXPECT_TRUE(seen);
  }
  Bytes signature;
  EXPECT_EQ(Sign(0x40, kKey, Bytes(20), 128, &signature), CKR_MECHANISM_INVALID);
  // Without the PIN the card refuses.
  sim_.PowerOn();
  EXPECT_NE(Sign(3, kKey, Bytes(128), 128, &signature), CKR_OK);
}

TEST_F(CardSetecSim, SendsALongRawBlockInPartsOf192) {
  reader_.commands.clear();
  Bytes signature;
  Sign(3, kKey, Bytes(512, 0x01), 512, &signature);
  std::vector<std::pair<u8, size_t>> parts;
  for (const Bytes& c : reader_.commands) {
    if (c.size() > 4 && c[1] == 0x2A) parts.emplace_back(c[0], c[4]);
  }
  const std::vector<std::pair<u8, size_t>> expected = {{0x10, 192}, {0x10, 192}, {0x00, 128}};
  EXPECT_EQ(parts, expected);
}

TEST_F(CardSetecSim, DecryptsWithAndWithoutPadding) {
  ASSERT_TRUE(sim_.GenerateKey(kBigKey, 2048, 0));
  Login();
  const Bytes secret = Hex("10 20 30 40 50 60 70 80 90 A0 B0 C0 D0 E0 F0 00");
  for (const auto* key : {&kKey, &kBigKey}) {
    const Bytes cryptogram = sim_.EncryptPkcs1(*key, secret);
    Bytes plain;
    ASSERT_EQ(Decrypt(1, *key, cryptogram, &plain), CKR_OK);
    EXPECT_EQ(plain, secret);
    ASSERT_EQ(Decrypt(3, *key, cryptogram, &plain), CKR_OK);
    EXPECT_EQ(plain.size(), cryptogram.size());
    EXPECT_EQ(Bytes(plain.end() - 16, plain.end()), secret);
  }
  // A block that is no cryptogram of the key: a clean error.
  Bytes plain;
  EXPECT_NE(Decrypt(1, kKey, Bytes(128, 0x00), &plain), CKR_OK);
}

TEST_F(CardSetecSim, KeepsPinsKeysAndPlainTextOutOfTheTrace) {
  SetDiagnosticMode(true);
  Login();
  const Bytes secret = Hex("C0 FF EE C0 FF EE 5A 5A");
  Bytes plain;
  ASSERT_EQ(Decrypt(3, kKey, sim_.EncryptPkcs1(kKey, secret), &plain), CKR_OK);
  auto key = std::make_unique<CardKeyPair>();
  key->form = 2;
  key->modulusBits = 1024;
  key->publicExponent.length = 3;
  std::memcpy(key->publicExponent.value, "\x01\x00\x01", 3);
  key->prime1.length = key->prime2.length = 64;
  std::memset(key->prime1.value, 0xC7, 64);
  std::memset(key->prime2.value, 0xC9, 64);
  u8 data[300];
  u32 length = sizeof data;
  ASSERT_EQ(Setec()->FormatKey(key.get(), data, &length), CKR_OK);
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  Setec()->WriteKey(&path, data, length);
  // Plain file data does reach the trace.
  CardPath file = PathOf(Hex("3F00 5015 4401"));
  Bytes open = Hex("AB CD EF 12");
  ByteString openString{4, open.data()};
  ASSERT_EQ(card_->WriteFile(&file, &openString, nullptr), CKR_OK);
  const std::string trace = TraceLines::Dump();
  EXPECT_NE(trace.find("ABCDEF12"), std::string::npos);
  EXPECT_EQ(trace.find("C0FFEE"), std::string::npos);
  EXPECT_EQ(trace.find("313233"), std::string::npos);
  EXPECT_EQ(trace.find("C7C7C7"), std::string::npos);
}

TEST_F(CardSetecSim, ReadsThePublicKeyAndRefusesComponentsTooBig) {
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  auto key = std::make_unique<CardKeyPair>();
  ASSERT_EQ(card_->ReadPublicKey(&path, key.get()), CKR_OK);
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length), sim_.Modulus(kKey));
  EXPECT_EQ(Bytes(key->publicExponent.value, key->publicExponent.value + key->publicExponent.length),
            Hex("01 00 01"));
  EXPECT_EQ(key->modulusBits, 1024u);
  EXPECT_EQ(key->keyType, kCardKeyRsa);
  // 4104 bits: 513 bytes would not fit the record.
  reader_.answers = {Hex("90 00"), Hex("00 20 10 08 00 11 90 00")};
  EXPECT_EQ(card_->ReadPublicKey(&path, key.get()), CKR_GENERAL_ERROR);
  EXPECT_EQ(TraceLines::Count("CardSetec - Key component too big"), 1u);
}

TEST_F(CardSetecSim, SerialNumberAndMechanisms) {
  char serial[16] = {};
  u32 length = sizeof serial;
  sim_.SetSerial(Hex("01 02 03 04 05 06 12 34 AB CD 00 00 00 00 00 00"));
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  ASSERT_EQ(length, 14u);
  EXPECT_EQ(Bytes(serial, serial + 6), Hex("01 02 03 04 05 06"));
  EXPECT_EQ(std::string(serial + 6, 8), std::string("1234:;<=", 8));
  EXPECT_EQ(Bytes(card_->GetApplicationId().GetData(),
                  card_->GetApplicationId().GetData() + card_->GetApplicationId().GetLength()),
            Hex("A0 00 00 00 18 43 4D 00"));
  length = 13;
  EXPECT_EQ(card_->GetSerialNumber(serial, &length), CKR_BUFFER_TOO_SMALL);

  u32 mechanisms[2] = {};
  u32 count = 1;
  EXPECT_EQ(card_->GetMechanismList(mechanisms, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  count = 2;
  ASSERT_EQ(card_->GetMechanismList(mechanisms, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(mechanisms[0], 3u);
  MechanismInfo info{};
  ASSERT_EQ(card_->GetMechanismInfo(3, &info), CKR_OK);
  EXPECT_EQ(info.maxKeySize, 1024u);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(card_->GetMechanismInfo(1, &info), CKR_MECHANISM_INVALID);
  ScriptReader reader;
  const Bytes old = Hex("3B9F94801FC30068103405014649534531C8079000");
  std::unique_ptr<CCard> cos34(CCardSetec::CreateForAtr(&reader, old.data(), static_cast<u32>(old.size())));
  cos34->SetAtr(old.data(), static_cast<u32>(old.size()));
  length = sizeof serial;
  EXPECT_EQ(cos34->GetSerialNumber(serial, &length), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(CardSetecSim, HostileAnswersGiveCleanErrors) {
  const CardSim::Hostile modes[] = {CardSim::Hostile::ShortAnswer, CardSim::Hostile::EmptyAnswer,
                                    CardSim::Hostile::LongAnswer, CardSim::Hostile::Disconnect};
  // The instruction that goes wrong in each operation.
  const u8 instructions[] = {0xA4, 0xB0, 0x20, 0x22, 0x2A, 0xCA};
  for (CardSim::Hostile mode : modes) {
    for (u8 ins : instructions) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(mode) << " " << std::hex << int{ins});
      sim_.ArmOnInstruction(ins, mode);
      CK_RV rv = CKR_OK;
      if (ins == 0xA4 || ins == 0xB0) {
        CardPath path = PathOf(Hex("3F00 5015 5032"));
        Bytes out(300);
        ByteString outString{300, out.data()};
        rv = card_->ReadFile(&path, &outString, nullptr, 0);
      } else if (ins == 0x20) {
        PinRef pin = Pin(0x01, "1234");
        rv = card_->VerifyPin(&pin);
      } else if (ins == 0xCA) {
        CardPath path = PathOf(Hex("3F00 5015 4B01"));
        auto key = std::make_unique<CardKeyPair>();
        rv = card_->ReadPublicKey(&path, key.get());
      } else {
        Login();
        Bytes signature;
        rv = Sign(3, kKey, Bytes(128, 0x01), 128, &signature);
      }
      EXPECT_NE(rv, CKR_OK);
      sim_.ArmOnInstruction(ins, CardSim::Hostile::None, 0x9000, 0);
      sim_.TakeDisconnect();
    }
  }
}

TEST(CardSetecCodes, StatusWordsAndTheNumberForm) {
  ScriptReader reader;
  CCardSetec card(&reader);
  const struct {
    u16 sw;
    CK_RV rv;
  } words[] = {{0x9000, CKR_OK},
               {0x6110, CKR_OK},
               {0x9F20, CKR_OK},
               {0x63C2, CKR_PIN_INCORRECT_CARD},
               {0x6300, CKR_PIN_INCORRECT_CARD},
               {0x63C0, CKR_PIN_LOCKED_CARD},
               {0x6983, CKR_PIN_LOCKED_CARD},
               {0x9840, CKR_PIN_LOCKED_CARD},
               {0x6981, CKR_OBJECT_EXISTS_CARD},
               {0x6A84, CKR_DEVICE_MEMORY_CARD},
               {0x9850, CKR_DEVICE_MEMORY_CARD},
               {0x6A82, CKR_DEVICE_ERROR},
               {0x9100, CKR_DEVICE_ERROR}};
  for (const auto& row : words) EXPECT_EQ(card.MapStatusWord(row.sw), row.rv) << std::hex << row.sw;

  const struct {
    const char* number;
    u8 shift;
    const char* encoded;
  } numbers[] = {{"01 80", 0xFF, "07 C0 00"},
                 {"00 FF", 0xFF, "08 FF 00"},
                 {"80 01", 0xFF, "00 80 01"},
                 {"12 34", 0, "00 12 34"},
                 {"0F F0", 0xFF, "04 FF 00"}};
  for (const auto& row : numbers) {
    SCOPED_TRACE(row.number);
    const Bytes number = Hex(row.number);
    u8 out[8];
    u32 length = sizeof out;
    u8 shift = row.shift;
    ASSERT_EQ(
        card.NormalizeNumber(true, number.data(), static_cast<u32>(number.size()), out, &length, &shift),
        CKR_OK);
    EXPECT_EQ(Bytes(out, out + length), Hex(row.encoded));
    u8 back[8];
    u32 backLength = sizeof back;
    ASSERT_EQ(card.NormalizeNumber(false, out, length, back, &backLength, nullptr), CKR_OK);
    EXPECT_EQ(Bytes(back, back + backLength), number);
  }
  u8 out[4];
  u32 length = sizeof out;
  EXPECT_EQ(card.NormalizeNumber(true, out, 0, out, &length, nullptr), CKR_DEVICE_ERROR);
}

TEST(CardSetecCodes, OlderVersionsFrameTheRsaCommand) {
  ScriptReader reader;
  const Bytes atr = Hex("3B9F94801FC30068103405014649534531C8079000");
  std::unique_ptr<CCard> card(CCardSetec::CreateForAtr(&reader, atr.data(), static_cast<u32>(atr.size())));
  card->SetAtr(atr.data(), static_cast<u32>(atr.size()));
  ASSERT_EQ(card->GetCardType(), kCardTypeSetCos34);
  const Bytes block(64, 0x07);
  Bytes answer = Hex("41 00");
  answer.insert(answer.end(), block.begin(), block.end());
  answer.push_back(0x90);
  answer.push_back(0x00);
  reader.answers = {Hex("90 00"), Hex("61 42"), answer};
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  Bytes in = block;
  Bytes out(64);
  ByteString inString{64, in.data()};
  ByteString outString{64, out.data()};
  ASSERT_EQ(card->Sign(3, &path, nullptr, &inString, &outString), CKR_OK);
  EXPECT_EQ(out, block);
  ASSERT_EQ(reader.commands.size(), 3u);
  EXPECT_EQ(Bytes(reader.commands[1].begin(), reader.commands[1].begin() + 7), Hex("A0 8C 00 00 42 41 00"));
  EXPECT_EQ(reader.commands[2], Hex("A0 C0 00 00 42"));
}

TEST(CardSetecCodes, SecureMessagingKeysNeedAConfiguredIssuer) {
  ScriptReader reader;
  CCardSetCos44 card(&reader);
  u8 keys[3][16] = {};
  bool derived = true;
  reader.commands.clear();
  EXPECT_EQ(card.DeriveSecureMessagingKeys(keys[0], keys[1], keys[2], &derived), CKR_OK);
  EXPECT_FALSE(derived);
  EXPECT_TRUE(reader.commands.empty());
}

// The per-model settings of the tests' choosing.
class SettingCard : public CCardSetCos44 {
 public:
  using CCardSetCos44::CCardSetCos44;
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    if (std::string(section) != "SmartCard" || std::string(key) != "SecureMessagingIssuers") return false;
    if (issuers.size() >= capacity) return false;
    std::memcpy(text, issuers.c_str(), issuers.size() + 1);
    return true;
  }
  std::string issuers;
};

TEST_F(CardSetecSim, SecureMessagingKeysFromAConfiguredIssuer) {
  sim_.SetSerial(Hex("01 02 03 04 05 06 12 34 56 78 00 00 00 00 00 00"));
  SettingCard card(&reader_);
  card.SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()));
  const Bytes master = Hex("0123456789ABCDEFFEDCBA9876543210");
  card.issuers =
      "AABBCCDDEEFF:00000000000000000000000000000000|010203040506:0123456789ABCDEFFEDCBA9876543210";
  u8 keys[3][16] = {};
  bool derived = false;
  ASSERT_EQ(card.DeriveSecureMessagingKeys(keys[0], keys[1], keys[2], &derived), CKR_OK);
  ASSERT_TRUE(derived);
  for (u8 k = 1; k <= 3; ++k) {
    Bytes block = Hex("05 06 12 34 56 78 F0 00 05 06 12 34 56 78 0F 00");
    block[7] = block[15] = k;
    Bytes expected(32);
    int n = 0;
    const u8 iv[8] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, master.data(), iv), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, block.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(16);
    EXPECT_EQ(Bytes(keys[k - 1], keys[k - 1] + 16), expected) << int{k};
  }
  // No matching row: nothing.
  card.issuers = "AABBCCDDEEFF:00000000000000000000000000000000";
  ASSERT_EQ(card.DeriveSecureMessagingKeys(keys[0], keys[1], keys[2], &derived), CKR_OK);
  EXPECT_FALSE(derived);
}

}  // namespace

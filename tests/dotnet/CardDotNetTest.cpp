// The .NET card's invocation protocol byte for byte on a scripted reader:
// the call header and each argument kind, one APDU or chunks, GET RESPONSE
// assembly, each answer kind and hostile answers, the exception table and
// version texts; then the operations' edge cases against the card-module
// simulator in process.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "cards/AtrTable.h"
#include "cards/CardDotNet.h"
#include "cards/CardFactory.h"
#include "cards/CardTestSupport.h"
#include "gemplus/GemplusKeyOracle.h"
#include "sim/DotNetSim.h"

namespace {

const Bytes kHeaderStart = Hex("D8 00 05 6F 00 C0 4B 4E 7F BD");
const Bytes kService = Hex("00 04 4D 53 43 4D");
const Bytes kOk = Hex("90 00");

Bytes Call(u16 method, const Bytes& arguments) {
  Bytes out = kHeaderStart;
  out.push_back(static_cast<u8>(method >> 8));
  out.push_back(static_cast<u8>(method));
  out.insert(out.end(), kService.begin(), kService.end());
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

Bytes Apdu(const Bytes& data) {
  Bytes out = {0x80, 0xC2, 0x00, 0x00, static_cast<u8>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes WithSw(Bytes data, u16 sw = 0x9000) {
  data.push_back(static_cast<u8>(sw >> 8));
  data.push_back(static_cast<u8>(sw));
  return data;
}

PinRef Pin(u8 kind, u8 role, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = role;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

CardPath KeyPath(u8 container, u8 spec) {
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = (u32{container} << 8) | spec;
  return path;
}

// The card on a scripted reader: canned answers first, then the simulator.
class CardDotNetScript : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    reader_.atrBytes = sim_.Atr();
    card_ = std::make_unique<CCardDotNet>(&reader_);
  }
  // The simulator behind the reader and the card's information read.
  void UseSim() {
    reader_.card = &sim_;
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    reader_.commands.clear();
  }
  void Answer(std::initializer_list<Bytes> answers) {
    for (const Bytes& a : answers) reader_.answers.push_back(a);
  }

  DotNetSim sim_;
  ScriptReader reader_{kProtocolT0};
  std::unique_ptr<CCardDotNet> card_;
};

TEST_F(CardDotNetScript, IsTheFactoryRowOfItsAtrAndName) {
  const CardTypeEntry* row = CardTypeTable();
  while (row->id != kCardTypeEnd && row->id != kCardTypeDotNet) ++row;
  ASSERT_EQ(row->id, kCardTypeDotNet);
  ASSERT_TRUE(row->atrList && row->createForAtr && row->createByName);
  char atrText[2 * kAtrMaxBytes + 1];
  ASSERT_TRUE(AtrToHex(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()), atrText, sizeof atrText));
  EXPECT_STREQ(atrText, "3B1696417374726964");
  u32 length = 0;
  ASSERT_EQ(row->atrList(nullptr, &length, false), CKR_OK);
  std::string patterns(length, '\0');
  ASSERT_EQ(row->atrList(patterns.data(), &length, false), CKR_OK);
  EXPECT_TRUE(MatchAtrPattern(patterns.c_str(), atrText));
  std::unique_ptr<CCard> byName(row->createByName(".NET Smart Card", &reader_, nullptr, 0));
  ASSERT_TRUE(byName);
  EXPECT_TRUE(byName->IsType(kCardTypeDotNet));
  EXPECT_EQ(row->createByName("JCOP", &reader_, nullptr, 0), nullptr);
  char model[16] = {};
  byName->GetModel(model, 15);
  EXPECT_EQ(std::string(model, 15), ".NET Smart Card");
}

// Each argument kind as the card reads it, behind the 18-byte header.
TEST_F(CardDotNetScript, WritesTheHeaderAndEveryArgumentKind) {
  struct Row {
    const char* name;
    std::function<CK_RV(CCardDotNet&)> call;
    Bytes data;
  };
  const Bytes pin = {'1', '2', '3', '4'};
  const Row rows[] = {
      {"no arguments",
       [](CCardDotNet& c) {
         char t[24];
         return c.ModuleGetVersion(t, sizeof t);
       },
       Call(0xDEEC, {})},
      {"byte and byte array", [&](CCardDotNet& c) { return c.ModuleVerifyPin(1, pin.data(), 4); },
       Call(0x506B, Hex("01 00 00 00 04 31 32 33 34"))},
      {"string and Int32",
       [](CCardDotNet& c) {
         u8 b[16];
         u32 n = sizeof b;
         return c.ReadCardFile("cardid", b, &n);
       },
       Call(0x744C, Hex("00 06 63 61 72 64 69 64 00 00 00 10"))},
      {"null byte array", [](CCardDotNet& c) { return c.SetCardProperty(0x21, nullptr, 0, 0x00, nullptr); },
       Call(0xB0E4, Hex("21 FF FF FF FF 00"))},
      {"Int32 of -1",
       [&](CCardDotNet& c) { return c.ChangeReferenceData(0, 1, pin.data(), 4, pin.data(), 2); },
       Call(0xE08A, Hex("00 01 00 00 00 04 31 32 33 34 00 00 00 02 31 32 FF FF FF FF"))},
      {"bool and key size",
       [](CCardDotNet& c) {
         const u8 blob[] = {0xAA};
         return c.CreateCapiContainer(2, true, 1, 1024, blob, 1);
       },
       Call(0x0234, Hex("02 01 01 00 00 04 00 00 00 00 01 AA"))},
      {"null key value", [](CCardDotNet& c) { return c.CreateCapiContainer(2, false, 2, 2048, nullptr, 0); },
       Call(0x0234, Hex("02 00 02 00 00 08 00 FF FF FF FF"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reader_.commands.clear();
    Answer({kOk});
    row.call(*card_);
    ASSERT_EQ(reader_.commands.size(), 1u);
    EXPECT_EQ(reader_.commands[0], Apdu(row.data));
  }
}

// 255 bytes of header and arguments go as one APDU, 256 in two chunks of
// 244 and 12 that name the argument length and their place.
TEST_F(CardDotNetScript, SendsLongCallsInChunks) {
  const Bytes data230(230, 0x11);
  Answer({kOk});
  ASSERT_EQ(card_->WriteCardFile("p", data230.data(), 230), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 1u);
  EXPECT_EQ(reader_.commands[0].size(), 5u + 255u);

  reader_.commands.clear();
  const Bytes data231(231, 0x22);
  Answer({kOk, kOk});
  ASSERT_EQ(card_->WriteCardFile("p", data231.data(), 231), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 2u);
  Bytes call = Call(0xF20E, Hex("00 01 70 00 00 00 E7"));
  call.insert(call.end(), data231.begin(), data231.end());
  ASSERT_EQ(call.size(), 256u);
  Bytes first = Hex("D8 FF FF 00 00 00 EE 00 00 00 E2");
  first.insert(first.end(), call.begin(), call.begin() + 244);
  Bytes second = Hex("D8 FF FF 00 00 00 E2 00 00 00 0C");
  second.insert(second.end(), call.begin() + 244, call.end());
  EXPECT_EQ(reader_.commands[0], Apdu(first));
  EXPECT_EQ(reader_.commands[1], Apdu(second));

  // 61xx ends the sending and the answer is fetched; another word fails.
  reader_.commands.clear();
  Answer({Hex("61 06"), WithSw(Hex("00 D5 E6 DB 07 EB"))});
  EXPECT_EQ(card_->WriteCardFile("p", data231.data(), 231), CKR_DEVICE_ERROR);
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(reader_.commands[1], Hex("00 C0 00 00 06"));
  EXPECT_EQ(TraceLines::Count("CardDotNet - Got response while sending APDU payloads"), 1u);
  Answer({Hex("6A 80")});
  EXPECT_EQ(card_->WriteCardFile("p", data231.data(), 231), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("CardDotNet - Bad response for send APDU payloads"), 1u);
}

// The answer is the first response's data and the data of every GET
// RESPONSE, cut to the caller's room.
TEST_F(CardDotNetScript, AssemblesAnswersFromGetResponse) {
  const Bytes tries = Hex("00 D2 5D 1C 61 C0 00 00 00 03");
  u32 value = 0;
  Answer({Hex("61 0A"), WithSw(tries)});
  ASSERT_EQ(card_->GetTriesRemaining(1, &value), CKR_OK);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(reader_.commands.back(), Hex("00 C0 00 00 0A"));

  // Data with 61xx, then the rest; and data with 90 00 at once.
  Answer({WithSw(Bytes(tries.begin(), tries.begin() + 4), 0x6106),
          WithSw(Bytes(tries.begin() + 4, tries.end()))});
  value = 0;
  ASSERT_EQ(card_->GetTriesRemaining(1, &value), CKR_OK);
  EXPECT_EQ(value, 3u);
  reader_.commands.clear();
  Answer({WithSw(tries)});
  value = 0;
  ASSERT_EQ(card_->GetTriesRemaining(1, &value), CKR_OK);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(reader_.commands.size(), 1u);

  // More than the room: the rest is dropped and counted.
  u8 room[4];
  u32 length = sizeof room;
  Answer({WithSw(Hex("00 D2 5D 1C 45 A3 00 00 00 08 01 02 03 04 05 06 07 08"))});
  ASSERT_EQ(card_->GetCardProperty(6, 0, room, &length), CKR_OK);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(Bytes(room, room + 4), Hex("01 02 03 04"));
  EXPECT_EQ(TraceLines::Count("CardDotNet - More data available, ignored 4 bytes"), 1u);
}

TEST_F(CardDotNetScript, ReadsEveryAnswerKind) {
  u32 numbers[4] = {};
  Answer({WithSw(Hex("00 D2 5D 1C 61 C1 00 00 00 03 00 00 04 00 00 00 08 00 00 00 02 00"))});
  ASSERT_EQ(card_->QueryKeySizes(numbers, 4), CKR_OK);
  EXPECT_EQ(numbers[0], 1024u);
  EXPECT_EQ(numbers[2], 512u);
  EXPECT_EQ(numbers[3], 0u);
  Answer({WithSw(Hex("00 D2 5D 1C 61 C1 00 00 00 01 00 00 00 05"))});
  ASSERT_EQ(card_->QueryFreeSpace(numbers, 3), CKR_OK);
  EXPECT_EQ(numbers[0], 5u);
  EXPECT_EQ(numbers[1], 0xFFFFFFFFu);

  char text[24];
  Answer({WithSw(Hex("00 D2 5D 1C 11 27 00 03 37 2E 31"))});
  ASSERT_EQ(card_->ModuleGetVersion(text, sizeof text), CKR_OK);
  EXPECT_STREQ(text, "7.1");

  char list[32];
  Answer({WithSw(Hex("00 D2 5D 1C 11 28 00 00 00 02 00 02 61 62 00 01 63"))});
  ASSERT_EQ(card_->GetFiles("mscp", list, sizeof list), CKR_OK);
  EXPECT_EQ(std::string(list, 6), std::string("ab\0c\0\0", 6));

  u8 value[16];
  u32 length = sizeof value;
  Answer({WithSw(Hex("00 D2 5D 1C 45 A3 FF FF FF FF"))});
  ASSERT_EQ(card_->Authenticate(1, 4, nullptr, 0, value, &length), CKR_OK);
  EXPECT_EQ(length, 0u);
  // A byte array announcing more than came is cut to what came.
  length = sizeof value;
  Answer({WithSw(Hex("00 D2 5D 1C 45 A3 00 00 01 00 AA BB"))});
  ASSERT_EQ(card_->GetCardProperty(6, 0, value, &length), CKR_OK);
  EXPECT_EQ(length, 2u);
}

// Hostile answers give 0x30 and write nothing past the buffers.
TEST_F(CardDotNetScript, RefusesHostileAnswers) {
  struct Row {
    const char* name;
    Bytes answer;
    std::function<CK_RV(CCardDotNet&)> call;
  };
  auto tries = [](CCardDotNet& c) {
    u32 t;
    return c.GetTriesRemaining(1, &t);
  };
  auto version = [](CCardDotNet& c) {
    char t[24];
    return c.ModuleGetVersion(t, sizeof t);
  };
  auto files = [](CCardDotNet& c) {
    char l[16];
    return c.GetFiles("mscp", l, sizeof l);
  };
  auto challenge = [](CCardDotNet& c) {
    u8 b[8];
    return c.ModuleGetChallenge(b, 8);
  };
  auto verify = [](CCardDotNet& c) { return c.ModuleVerifyPin(1, nullptr, 0); };
  auto sizes = [](CCardDotNet& c) {
    u32 n[4];
    return c.QueryKeySizes(n, 4);
  };
  auto container = [](CCardDotNet& c) {
    u8 b[8];
    u32 n = sizeof b;
    return c.GetCapiContainer(0, b, &n);
  };
  const Row rows[] = {
      {"wrong namespace", Hex("00 D2 5D 1D 61 C0 00 00 00 03"), tries},
      {"wrong type code", Hex("00 D2 5D 1C 61 C1 00 00 00 03"), tries},
      {"short Int32", Hex("00 D2 5D 1C 61 C0 00 00"), tries},
      {"long Int32", Hex("00 D2 5D 1C 61 C0 00 00 00 03 00"), tries},
      {"string length beyond the data", Hex("00 D2 5D 1C 11 27 00 09 37 2E 31"), version},
      {"short string", Hex("00 D2 5D 1C 11 27 00"), version},
      {"string as string array", Hex("00 D2 5D 1C 11 28 00 00 00 01"), version},
      {"short string array", Hex("00 D2 5D 1C 11 28 00 00"), files},
      {"challenge of the wrong length", Hex("00 D2 5D 1C 45 A3 00 00 00 09 01 02 03 04 05 06 07 08"),
       challenge},
      {"short challenge", Hex("00 D2 5D 1C 45 A3 00 00 00 08 01 02"), challenge},
      {"value to a method without one", Hex("00 D2 5D 1C 45 A3 00 00 00 00"), verify},
      {"exception of the file system to a PIN", Hex("00 D5 E6 DB 46 97"), verify},
      {"short number array", Hex("00 D2 5D 1C 61 C1 00 00"), sizes},
      {"container as Int32", Hex("00 D2 5D 1C 61 C0 00 00 00 03"), container},
      {"bare namespace", Hex("00 D2 5D 1C"), container},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer({WithSw(row.answer)});
    EXPECT_EQ(row.call(*card_), CKR_DEVICE_ERROR);
  }
  // A bad final status word, and a card that never stops announcing data.
  Answer({Hex("6A 82")});
  EXPECT_EQ(tries(*card_), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("CardDotNet - Bad send response"), 1u);
  for (int i = 0; i < 1100; ++i) reader_.answers.push_back(WithSw(Hex("00"), 0x6101));
  EXPECT_EQ(tries(*card_), CKR_DEVICE_ERROR);
  reader_.answers.clear();
  // A list whose name reaches past the answer keeps the names before it.
  char list[16];
  Answer({WithSw(Hex("00 D2 5D 1C 11 28 00 00 00 02 00 01 61 00 09 62"))});
  ASSERT_EQ(card_->GetFiles("mscp", list, sizeof list), CKR_OK);
  EXPECT_EQ(std::string(list, 3), std::string("a\0\0", 3));
}

TEST_F(CardDotNetScript, MapsEveryExceptionOfTheTable) {
  struct Row {
    u16 type;
    const char* name;
    CK_RV rv;
  };
  const Row rows[] = {{0x048E, "TypeLoad", 0x30},
                      {0x07EB, "FileNotFound", 0x30},
                      {0x4697, "UnauthorizedAccess", 0xA0},
                      {0x975A, "DirectoryNotFound", 0x30},
                      {0xE14E, "OutOfMemory", 0x31},
                      {0xFAB4, "InvalidOperation", 0x30},
                      {0x1234, nullptr, 0x30}};
  for (const Row& row : rows) {
    const char* name = "unset";
    EXPECT_EQ(card_->MapException(row.type, &name), row.rv);
    if (row.name) {
      EXPECT_STREQ(name, row.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(card_->GetLastStatusWord(), row.type);
  }
  // Exceptions as answers of the methods of each namespace.
  Answer({WithSw(Hex("00 D2 5D 1C 46 97"))});
  EXPECT_EQ(card_->ModuleVerifyPin(1, nullptr, 0), 0xA0u);
  Answer({WithSw(Hex("00 D5 E6 DB 07 EB"))});
  EXPECT_EQ(card_->ModuleDeleteFile("mscp\\x"), 0x30u);
  Answer({WithSw(Hex("00 D2 5D 1C 46 97 00 00"))});
  EXPECT_EQ(card_->ModuleExternalAuthenticate(nullptr, 0), 0xA0u);
  Answer({WithSw(Hex("00 D5 E6 DB 07 EB"))});
  u8 buffer[4];
  u32 length = sizeof buffer;
  EXPECT_EQ(card_->ReadCardFile("mscp\\x", buffer, &length), 0x30u);
  EXPECT_EQ(TraceLines::Count("CardDotNet - Failed to read file (FileNotFound)"), 1u);
}

// OutOfMemory on a version 7 card: the card collects its garbage and
// refreshes its information before the code is returned; an exception
// during that refresh starts no second one.
TEST_F(CardDotNetScript, CollectsGarbageOnceForMemoryExceptions) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  sim_.ThrowNext(kDotNetVerifyPin, 0xE14E);
  sim_.ThrowNext(kDotNetQueryKeySizes, 0xE14E);
  EXPECT_EQ(card_->ModuleVerifyPin(1, nullptr, 0), 0x31u);
  EXPECT_EQ(sim_.GarbageCollections(), 1u);
  EXPECT_EQ(TraceLines::Count("CardDotNet - Garbage collector successfully forced"), 1u);
}

TEST_F(CardDotNetScript, ReadsTheVersionText) {
  struct Row {
    const char* text;
    u8 major;
    u8 minor;
  };
  const Row rows[] = {{"2.2.0.1", 2, 20}, {"7.1.0.5", 7, 10}, {"6.0.", 6, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string text = row.text;
    Bytes answer = Hex("00 D2 5D 1C 11 27 00");
    answer.push_back(static_cast<u8>(text.size()));
    answer.insert(answer.end(), text.begin(), text.end());
    Answer({WithSw(answer)});
    card_->RefreshCardInfo(false);
    u8 major = 0;
    u8 minor = 0;
    card_->GetVersion(&major, &minor);
    EXPECT_EQ(major, row.major);
    EXPECT_EQ(minor, row.minor);
  }
  // "2.2" sets the major only; a failed GetVersion means 6.0.
  card_->SetVersion(9, 45);
  Answer({WithSw(Hex("00 D2 5D 1C 11 27 00 03 32 2E 32"))});
  card_->RefreshCardInfo(false);
  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 45);
  Answer({Hex("6D 00")});
  card_->RefreshCardInfo(false);
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 6);
  EXPECT_EQ(minor, 0);
}

TEST_F(CardDotNetScript, OffersRawRsaAndKeyGeneration) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  u32 list[2] = {};
  u32 count = 1;
  EXPECT_EQ(card_->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  count = 2;
  ASSERT_EQ(card_->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], 0u);
  EXPECT_EQ(list[1], 3u);
  MechanismInfo info{};
  EXPECT_EQ(card_->GetMechanismInfo(1, &info), CKR_MECHANISM_INVALID);
  ASSERT_EQ(card_->GetMechanismInfo(3, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(info.minKeySize, 1024u);
  EXPECT_EQ(info.maxKeySize, 2048u);
  ASSERT_EQ(card_->GetMechanismInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x10001u);
}

TEST_F(CardDotNetScript, ReadsTheCardIdentifierAsDigitsOrHex) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  sim_.SetFile("cardid", Hex("08 31 41 59 26 FF FF FF FF FF FF FF FF FF FF FF"));
  char text[40] = {};
  u32 length = sizeof text;
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "31415926");
  sim_.SetFile("cardid", Hex("A1 B2 C3 D4 E5 F6 07 18 29 3A 4B 5C 6D 7E 8F 90"));
  length = sizeof text;
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "A1B2C3D4E5F60718293A4B5C6D7E8F90");
  length = 4;
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "8F90");
}

// An 8-byte administrator key is the response itself: no challenge.
TEST_F(CardDotNetScript, SendsAnEightByteAdministratorKeyAsTheResponse) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  const Bytes response = Hex("01 02 03 04 05 06 07 08");
  PinRef old = Pin(kPinKindOfficer, 2, response);
  PinRef fresh = Pin(kPinKindOfficer, 2, Bytes(24, 0x33));
  card_->ChangePin(&old, &fresh);
  for (u16 method : sim_.Calls()) EXPECT_NE(method, kDotNetGetChallenge);
  ASSERT_TRUE(std::find(sim_.Calls().begin(), sim_.Calls().end(), kDotNetChangeReferenceData) !=
              sim_.Calls().end());
  Bytes expected = Hex("00 02 00 00 00 08");
  expected.insert(expected.end(), response.begin(), response.end());
  bool seen = false;
  for (const Bytes& command : reader_.commands) {
    const Bytes call = Call(kDotNetChangeReferenceData, expected);
    if (command.size() >= 5 + call.size() && std::equal(call.begin(), call.end(), command.begin() + 5))
      seen = true;
  }
  EXPECT_TRUE(seen);
}

// A role PIN's new value is padded with n bytes of n to a multiple of 8;
// more than 64 bytes after padding are refused.
TEST_F(CardDotNetScript, PadsANewRolePinAndRefusesATooLongOne) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  PinRef old = Pin(kPinKindSecond, 4, Hex("35 36 37 38"));
  PinRef fresh = Pin(kPinKindSecond, 4, Bytes(56, 0x41));
  ASSERT_EQ(card_->ChangePin(&old, &fresh), CKR_OK);
  EXPECT_EQ(fresh.length, 64u);
  EXPECT_EQ(Bytes(fresh.value + 56, fresh.value + 64), Bytes(8, 0x08));
  EXPECT_EQ(sim_.Pin(4), Bytes(56, 0x41));
  // The old authenticator replaced the old value.
  EXPECT_EQ(old.length, 20u);

  PinRef again = Pin(kPinKindSecond, 4, Bytes(56, 0x41));
  PinRef tooLong = Pin(kPinKindSecond, 4, Bytes(64, 0x42));
  EXPECT_EQ(card_->ChangePin(&again, &tooLong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(TraceLines::Count("CardDotNet - New pin too big"), 1u);
  EXPECT_EQ(sim_.Pin(4), Bytes(56, 0x41));
  sim_.SetPin(4, Bytes(56, 0x41), 0);
  PinRef locked = Pin(kPinKindSecond, 4, Bytes(56, 0x41));
  PinRef tooLongAgain = Pin(kPinKindSecond, 4, Bytes(64, 0x42));
  EXPECT_EQ(card_->ChangePin(&locked, &tooLongAgain), CKR_PIN_LOCKED_CARD);
}

TEST_F(CardDotNetScript, KeepsUnknownPinsInFreeEntriesOnly) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  sim_.SetPin(8, {'8'}, 5);
  sim_.SetPin(16, {'9'}, 7);
  const u8 kinds[] = {kPinKindUser, kPinKindOfficer, kPinKindSecond, 0x04};
  const u8 roles[] = {1, 2, 4, 8};
  for (u32 i = 0; i < 4; ++i) {
    PinRef pin = Pin(kinds[i], roles[i], {});
    card_->GetPinTries(&pin, true);
  }
  PinRef fifth = Pin(0x08, 16, {});
  EXPECT_EQ(card_->GetPinTries(&fifth, true), 7u);
  for (u32 i = 0; i < 4; ++i) {
    PinRef pin = Pin(kinds[i], roles[i], {});
    EXPECT_EQ(card_->GetPinTries(&pin, false), i == 3 ? 5u : 3u);
  }
  EXPECT_EQ(card_->GetPinTries(&fifth, false), kPinTriesUnknown);
}

TEST_F(CardDotNetScript, RefusesBadKeyReferencesAndLongModuli) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  CardPath path = KeyPath(15, 1);
  EXPECT_EQ(card_->ReadPublicKey(&path, key.get()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("CardDotNet - Bad key information"), 1u);
  path = KeyPath(0, 3);
  EXPECT_EQ(card_->ReadPublicKey(&path, key.get()), CKR_FUNCTION_FAILED);

  // A record announcing 33 x 16 modulus bytes is refused, not cut.
  Bytes record = Hex("03 01 01 01 03 01 00 01 02 21");
  record.insert(record.end(), 33 * 16, 0xC3);
  Bytes answer = Hex("00 D2 5D 1C 45 A3");
  const u32 n = static_cast<u32>(record.size());
  answer.insert(answer.end(), {static_cast<u8>(n >> 24), static_cast<u8>(n >> 16), static_cast<u8>(n >> 8),
                               static_cast<u8>(n)});
  answer.insert(answer.end(), record.begin(), record.end());
  sim_.AnswerNext(kDotNetGetCapiContainer, answer);
  path = KeyPath(1, 1);
  EXPECT_EQ(card_->ReadPublicKey(&path, key.get()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("CardDotNet - Key not available"), 1u);
  EXPECT_EQ(key->modulus.length, 0u);
}

// Sign right-aligns the input in a zero block of the output's room.
TEST_F(CardDotNetScript, SignsAZeroPaddedBlock) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  Bytes input(20, 0x7A);
  Bytes output(256);
  ByteString in{20, input.data()};
  ByteString out{256, output.data()};
  CardPath path = KeyPath(0, 1);
  card_->Sign(3, &path, nullptr, &in, &out);
  Bytes expected = Hex("00 01 00 00 01 00");
  expected.insert(expected.end(), 236, 0x00);
  expected.insert(expected.end(), input.begin(), input.end());
  EXPECT_EQ(sim_.Calls().back(), kDotNetPrivateKeyDecrypt);
  EXPECT_EQ(sim_.LastArguments(), expected);
  ByteString small{19, output.data()};
  EXPECT_EQ(card_->Sign(3, &path, nullptr, &in, &small), CKR_DATA_LEN_RANGE_CARD);
  ByteString wide{256, output.data()};
  EXPECT_EQ(card_->Decrypt(1, nullptr, &path, nullptr, &in, &wide), CKR_MECHANISM_INVALID);
}

// Containers of other roles need a card of version 6 or later: an older
// card refuses instead of pretending a key was made.
TEST_F(CardDotNetScript, RefusesOtherRolesKeysOnOldCards) {
  sim_.SetVersion("5.2.0.0");
  ASSERT_NO_FATAL_FAILURE(UseSim());
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->generate = 1;
  key->modulusBits = 1024;
  CardPath path = KeyPath(1, 1);
  PinRef pin = Pin(kPinKindSecond, 4, Hex("35 36 37 38"));
  EXPECT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &pin, &path), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_FALSE(sim_.HasKey(1, 1));
  for (u16 method : sim_.Calls()) EXPECT_NE(method, kDotNetCreateCapiContainer);
  key->keyType = kCardKeyEc;
  EXPECT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &pin, &path), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(CardDotNetScript, BuildsAccessRulesAndDataFilePaths) {
  struct Row {
    u8 conditions[3];
    Bytes rules;
  };
  const Row rows[] = {
      {{0xFF, 0x01, 0x80}, Hex("07 06 04")},
      {{0x01, 0x80, 0x00}, Hex("06 04 00")},
      {{0x02, 0x02, 0x02}, Hex("07 00 00")},
  };
  for (const Row& row : rows) {
    u8 rules[3];
    DotNetAccessRules(row.conditions, rules);
    EXPECT_EQ(Bytes(rules, rules + 3), row.rules);
  }
  char path[16];
  CCardDotNet::GetDataFilePath(7, path, sizeof path);
  EXPECT_STREQ(path, "mscp\\vmq07");
  CCardDotNet::GetDataFilePath(123, path, sizeof path);
  EXPECT_STREQ(path, "mscp\\vmq23");
  CCardDotNet::GetDataFilePath(-1, path, sizeof path);
  EXPECT_STREQ(path, "mscp\\vmqinfo");
  CCardDotNet::GetDataFilePath(1, path, 13);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(DotNetRoleToPinKind(8), 0x04);
  EXPECT_EQ(DotNetPinKindToRole(0x40), 0);
}

}  // namespace

namespace {

// A decryption the card refuses for want of the PIN is made again once the
// PIN is presented.
TEST_F(CardDotNetScript, PresentsThePinWhenTheKeyNeedsIt) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  PinRef pin = Pin(kPinKindUser, 1, Hex("31 32 33 34"));
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->generate = 1;
  key->modulusBits = 1024;
  CardPath path = KeyPath(4, 2);
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &pin, &path), CKR_OK);
  ASSERT_EQ(card_->Deauthenticate(1), CKR_OK);
  ASSERT_FALSE(sim_.Authenticated(1));
  Bytes input(20, 0x01);
  Bytes output(128);
  ByteString in{20, input.data()};
  ByteString out{128, output.data()};
  PinRef again = Pin(kPinKindUser, 1, Hex("31 32 33 34"));
  ASSERT_EQ(card_->Sign(3, &path, &again, &in, &out), CKR_OK);
  EXPECT_EQ(out.length, 128u);
  EXPECT_TRUE(sim_.Authenticated(1));
  ASSERT_EQ(card_->Deauthenticate(1), CKR_OK);
  out.length = 128;
  PinRef wrong = Pin(kPinKindUser, 1, Hex("30 30 30 30"));
  EXPECT_EQ(card_->Sign(3, &path, &wrong, &in, &out), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(TraceLines::Count("CardDotNet - Failed to verify pin before decrypt"), 1u);
}

}  // namespace

namespace {

// At the highest diagnostic level neither the PIN, nor an imported key's
// private parts, nor what the card deciphered reaches the trace.
TEST_F(CardDotNetScript, KeepsPinsKeysAndPlainTextOutOfTheDetailTrace) {
  ASSERT_NO_FATAL_FAILURE(UseSim());
  SetDiagnosticMode(true);
  TraceLines::Clear();
  PinRef pin = Pin(kPinKindUser, 1, Hex("31 32 33 34"));
  ASSERT_EQ(card_->VerifyPin(&pin), CKR_OK);
  gemplustest::PKey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  gemplustest::RsaRecord(rsa.get(), key.get());
  const Bytes d = gemplustest::Bn(rsa.get(), OSSL_PKEY_PARAM_RSA_D);
  gemplustest::Put(&key->privateExponent, d);
  const Bytes prime(key->prime1.value, key->prime1.value + key->prime1.length);
  CardPath path = KeyPath(3, 1);
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &pin, &path), CKR_OK);
  ASSERT_TRUE(sim_.KeyImported(3, 1));
  const Bytes plain = {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't', ' ', 'o', 'f', ' ', 'i', 't'};
  Bytes input = sim_.EncryptPkcs1(3, 1, plain);
  Bytes output(128);
  ByteString in{static_cast<u32>(input.size()), input.data()};
  ByteString out{128, output.data()};
  ASSERT_EQ(card_->Decrypt(3, nullptr, &path, &pin, &in, &out), CKR_OK);
  output.resize(out.length);
  ASSERT_TRUE(std::equal(plain.rbegin(), plain.rend(), output.rbegin()));
  for (const Bytes& secret : {Hex("31 32 33 34"), Bytes(prime.begin(), prime.begin() + 12),
                              Bytes(d.begin() + 20, d.begin() + 32), plain}) {
    const std::string hex = testbytes::ToHexUpper(secret);
    EXPECT_EQ(TraceLines::Count(hex), 0u) << hex << "\n" << TraceLines::Dump();
  }
}

}  // namespace

// Gemplus secure messaging against the in-process IDPrime simulator, on the
// scripted reader so that every command's layout can be looked at: each
// method opened from its "SmartCard Keys" entry, protected reads and
// writes, the cryptogram objects, chaining under protection and the
// refusals of a wrong key or an untrusted terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "cards/CardGemplus.h"
#include "cards/CardIdPrimeMd.h"
#include "cards/CardIdPrimeSis.h"
#include "cards/CardTestSupport.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "gemplus/GemplusTestSetup.h"
#include "sim/IdPrimeSim.h"

namespace {

using gemplustest::HexOf;
using gemplustest::Method;

std::string Recent() { return TraceLines::Tail(30); }

constexpr u16 kPlainFile = 0x0201;
constexpr u16 kSecureFile = 0x0202;

// The MD card class with the version and the key reference it needs.
class SmCard : public CCardIdPrimeMd {
 public:
  SmCard(CReader* reader, const Bytes& atr)
      : CCardIdPrimeMd(reader, atr.data(), static_cast<u32>(atr.size()), nullptr) {}
  void SetVersionBytes(u8 major, u8 minor) {
    versionMajor_ = major;
    versionMinor_ = minor;
  }
};

class GemplusSm : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    NewSim();
  }
  void TearDown() override {
    card_.reset();
    TraceSetCallback(saved_);
    ConfigTestRoot::TearDown();
  }

  // A fresh card in the reader, for each round of a table.
  void NewSim() {
    card_.reset();
    reader_.commands.clear();
    reader_.answers.clear();
    sim_ = std::make_unique<IdPrimeSim>();
    sim_->SetMasterKey(gemplustest::DesMaster());
    sim_->SetPin(0x11, "1234", "87654321");
    sim_->AddFile(kPlainFile, Bytes(64, 0x21), 0x00, 0x00);
    sim_->AddFile(kSecureFile, Bytes(600, 0x42), 0x40, 0x40);
    sim_->SetChaining(true);
    reader_.SetMaxTransfer(255);
    reader_.card = sim_.get();
  }

  void Configure(Method method, bool trusted = true) {
    if (method == Method::Aes) sim_->SetMasterKey(gemplustest::AesMaster());
    const std::string atr = HexOf(IdPrimeSim::MdAtr());
    Write(MainPath(), gemplustest::KeySettings(method, atr, sim_.get(), true, trusted));
  }
  void Make() {
    card_ = std::make_unique<SmCard>(&reader_, IdPrimeSim::MdAtr());
    CBuffer home;
    ASSERT_EQ(card_->SelectDefaultApplication(&home), CKR_OK);
  }
  CK_RV Read(u16 fid, Bytes* out, u32 length) {
    const u8 bytes[] = {0x3F, 0x00, static_cast<u8>(fid >> 8), static_cast<u8>(fid)};
    CardPath path{};
    path.value = path.inlineStorage;
    CardPathSet(&path, bytes, sizeof bytes);
    out->assign(length, 0);
    ByteString result{length, out->data()};
    const CK_RV rv = card_->ReadFile(&path, &result, nullptr, 0);
    out->resize(result.length);
    return rv;
  }
  CK_RV WriteAt(u16 fid, const Bytes& data) {
    const u8 bytes[] = {0x3F, 0x00, static_cast<u8>(fid >> 8), static_cast<u8>(fid)};
    CardPath path{};
    path.value = path.inlineStorage;
    CardPathSet(&path, bytes, sizeof bytes);
    ByteString in{static_cast<u32>(data.size()), const_cast<u8*>(data.data())};
    return card_->WriteFile(&path, &in, nullptr);
  }

  ScriptReader reader_;
  std::unique_ptr<IdPrimeSim> sim_;
  std::unique_ptr<SmCard> card_;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(GemplusSm, EachMethodOpensForTheSecureFile) {
  for (Method method : {Method::Des, Method::Aes, Method::Ecc}) {
    SCOPED_TRACE(static_cast<int>(method));
    NewSim();
    Configure(method);
    ASSERT_NO_FATAL_FAILURE(Make());
    Bytes data;
    ASSERT_EQ(Read(kSecureFile, &data, 600), CKR_OK);
    EXPECT_EQ(data, Bytes(600, 0x42));
    EXPECT_TRUE(card_->SecureMessagingOn());
    EXPECT_TRUE(card_->OpenedForFile());
    EXPECT_TRUE(sim_->SessionOpen());
    // Protection shrinks the parts to whole blocks of at most 176 bytes.
    EXPECT_EQ(card_->ReadChunk(), 176u);
    const Bytes update(300, 0x5A);
    ASSERT_EQ(WriteAt(kSecureFile, update), CKR_OK) << Recent();
    EXPECT_TRUE(std::equal(update.begin(), update.end(), sim_->FileContent(kSecureFile).begin()));
    EXPECT_EQ(sim_->BadMacCount(), 0u);
    // The PIN under protection: tries, a wrong value, change and unblock.
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.reference = 0x11;
    pin.length = 4;
    std::memcpy(pin.value, "1234", 4);
    EXPECT_EQ(card_->VerifyPin(&pin), CKR_OK);
    PinRef wrong = pin;
    std::memcpy(wrong.value, "9999", 4);
    EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
    EXPECT_EQ(card_->GetPinTries(&pin, true), 2u);
    PinRef fresh = pin;
    std::memcpy(fresh.value, "4321", 4);
    EXPECT_EQ(card_->ChangePin(&pin, &fresh), CKR_OK);
    EXPECT_EQ(sim_->PinValue(0x11), "4321");
    PinRef puk = pin;
    puk.length = 8;
    std::memcpy(puk.value, "87654321", 8);
    EXPECT_EQ(card_->UnblockPin(&puk, &pin), CKR_OK);
    EXPECT_EQ(sim_->PinValue(0x11), "1234");
    EXPECT_EQ(sim_->BadMacCount(), 0u);
  }
}

TEST_F(GemplusSm, ObjectLayoutUnderEachMethod) {
  // 3DES: a READ BINARY without data goes plain; AES: it is protected with
  // its Le object and a 16-byte MAC.
  for (Method method : {Method::Des, Method::Aes}) {
    SCOPED_TRACE(static_cast<int>(method));
    NewSim();
    Configure(method);
    ASSERT_NO_FATAL_FAILURE(Make());
    Bytes data;
    ASSERT_EQ(Read(kSecureFile, &data, 16), CKR_OK) << Recent();
    const Bytes& read = reader_.commands.back();
    if (method == Method::Des) {
      EXPECT_EQ(HexOf(Bytes(read.begin(), read.begin() + 4)), "00B00000");
    } else {
      EXPECT_EQ(HexOf(Bytes(read.begin(), read.begin() + 4)), "0CB00000");
      // Lc, 97 01 Le, 8E 10 MAC, Le.
      ASSERT_EQ(read.size(), 4u + 1 + 3 + 18 + 1);
      EXPECT_EQ(HexOf(Bytes(read.begin() + 5, read.begin() + 8)), "970110");
      EXPECT_EQ(read[8], 0x8E);
      EXPECT_EQ(read[9], 0x10);
    }
  }
}

TEST_F(GemplusSm, OddInstructionCryptogramByVersion) {
  const struct {
    u8 major;
    u8 tag;
  } rows[] = {{4, 0x85}, {3, 0x87}};
  for (const auto& row : rows) {
    NewSim();
    Configure(Method::Des);
    ASSERT_NO_FATAL_FAILURE(Make());
    ASSERT_TRUE(card_->ForceSecureMessaging()) << Recent();
    card_->SetVersionBytes(row.major, 10);
    const Bytes data(10, 0x33);
    u16 sw = 0;
    ASSERT_EQ(card_->SendCommand(0x00, 0xD7, 0x00, 0x00, data.data(), 10, nullptr, nullptr, &sw), CKR_OK);
    const Bytes& sent = reader_.commands.back();
    EXPECT_EQ(sent[0], 0x0C);
    EXPECT_EQ(sent[5], row.tag);
    // 16 bytes of cryptogram, and the padding indicator only in 87.
    EXPECT_EQ(sent[6], row.tag == 0x87 ? 17 : 16);
    if (row.tag == 0x87) {
      EXPECT_EQ(sent[7], 0x01);
    }
    EXPECT_EQ(sim_->LastPlainCommand(),
              (Bytes{0x00, 0xD7, 0x00, 0x00, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}));
  }
}

TEST_F(GemplusSm, LongProtectedCommandIsChained) {
  Configure(Method::Des);
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(card_->ForceSecureMessaging()) << Recent();
  EXPECT_EQ(card_->WriteChunk(), 176u);
  reader_.commands.clear();
  const Bytes data(300, 0x44);
  u16 sw = 0;
  ASSERT_EQ(card_->SendCommand(0x00, 0xD6, 0x00, 0x00, data.data(), 300, nullptr, nullptr, &sw), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(reader_.commands[0][0], 0x1C);
  EXPECT_EQ(reader_.commands[0][4], 176);
  EXPECT_EQ(reader_.commands[1][0], 0x0C);
  EXPECT_EQ(sim_->BadMacCount(), 0u);
}

TEST_F(GemplusSm, GenericVariantSplitsUnderProtection) {
  sim_ = std::make_unique<IdPrimeSim>(IdPrimeSim::SisAtr());
  sim_->SetMasterKey(gemplustest::DesMaster());
  sim_->SetChaining(true);
  sim_->AddFile(kSecureFile, Bytes(600, 0x42), 0x40, 0x40);
  reader_.card = sim_.get();
  Write(MainPath(), gemplustest::KeySettings(Method::Des, HexOf(IdPrimeSim::SisAtr()), sim_.get(), false));
  const Bytes atr = IdPrimeSim::SisAtr();
  CCardIdPrimeSis card(&reader_, atr.data(), static_cast<u32>(atr.size()));
  ASSERT_TRUE(card.ForceSecureMessaging());
  reader_.commands.clear();
  const Bytes data(300, 0x44);
  u16 sw = 0;
  ASSERT_EQ(card.SendCommand(0x00, 0xD6, 0x00, 0x00, data.data(), 300, nullptr, nullptr, &sw), CKR_OK);
  EXPECT_EQ(sw, 0x6986);  // no file selected: the card's answer comes back through the channel
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(reader_.commands[0][0], 0x1C);
  EXPECT_EQ(reader_.commands[0][4], 176);
  EXPECT_EQ(reader_.commands[1][0], 0x0C);
  EXPECT_EQ(sim_->BadMacCount(), 0u);
}

TEST_F(GemplusSm, RefusalsLeaveSecureMessagingOff) {
  // A wrong master key, a too short AES key and an untrusted terminal.
  const struct {
    Method method;
    const char* settings;  // null: from the method
    bool trusted;
  } rows[] = {
      {Method::Des, "[SmartCard Keys]\n1=clear,000102030405060708090A0B0C0D0E0F ", true},
      {Method::Aes, "[SmartCard Keys]\n1=AES,clear,000102030405060708090A0B0C0D0E0F ", true},
      {Method::Ecc, nullptr, false},
  };
  for (const auto& row : rows) {
    NewSim();
    if (row.settings) {
      Write(MainPath(), std::string(row.settings) + HexOf(IdPrimeSim::MdAtr()) + "\n");
    } else {
      Configure(row.method, row.trusted);
    }
    ASSERT_NO_FATAL_FAILURE(Make());
    TraceLines::Clear();
    Bytes data;
    EXPECT_EQ(Read(kSecureFile, &data, 16), CKR_DEVICE_ERROR);
    EXPECT_FALSE(card_->SecureMessagingOn());
    EXPECT_GE(TraceLines::Count("CardGemplus - Secure messaging BUSY"), 1u);
    // The key never reaches the trace.
    EXPECT_EQ(TraceLines::Count("000102030405060708090A0B0C0D0E0F"), 0u);
    if (row.method == Method::Des) {
      EXPECT_EQ(sim_->MutualAuthenticateFailures(), 1u);
    }
    if (row.method == Method::Ecc) {
      EXPECT_EQ(sim_->RefusedCertificates(), 1u);
    }
    // No second attempt on this card object.
    EXPECT_EQ(Read(kSecureFile, &data, 16), CKR_DEVICE_ERROR);
    if (row.method == Method::Des) {
      EXPECT_EQ(sim_->MutualAuthenticateFailures(), 1u);
    }
  }
}

TEST_F(GemplusSm, ChipWithoutCardKeysIsAcceptedAndSaidSo) {
  const std::string atr = HexOf(IdPrimeSim::MdAtr());
  Write(MainPath(), gemplustest::KeySettings(Method::Ecc, atr, sim_.get(), true, true, false));
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(card_->ForceSecureMessaging()) << Recent();
  EXPECT_EQ(TraceLines::Count("CardGemplus - Chip accepted without verification"), 1u);
}

// The bytes 5F 20 can turn up in a certificate before its holder reference
// (here in the authority reference; in a random point by chance): the
// identifier comes from the holder reference all the same.
TEST_F(GemplusSm, HolderReferenceFoundByStructure) {
  sim_->SetAuthorityReference({0x5F, 0x20, 0x08, 'S', 'I', 'M', 'C', 'A', '0', '0', '1'});
  Configure(Method::Ecc);
  ASSERT_NO_FATAL_FAILURE(Make());
  Bytes data;
  ASSERT_EQ(Read(kSecureFile, &data, 32), CKR_OK) << Recent();
  EXPECT_EQ(data, Bytes(32, 0x42));
}

TEST_F(GemplusSm, BadAnswerMacFailsTheCommand) {
  Configure(Method::Aes);
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(card_->ForceSecureMessaging()) << Recent();
  // The card's answer to the next command has a flipped MAC byte.
  reader_.card = nullptr;
  reader_.answers = {{0x99, 0x02, 0x90, 0x00, 0x8E, 0x10, 1,  2,  3,  4,  5,    6,
                      7,    8,    9,    10,   11,   12,   13, 14, 15, 16, 0x90, 0x00}};
  u8 answer[16];
  u32 length = sizeof answer;
  u16 sw = 0;
  EXPECT_EQ(card_->SendCommand(0x00, 0xB0, 0x00, 0x00, nullptr, 0, answer, &length, &sw), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("CardGemplus - Bad mac for response"), 1u);
}

TEST_F(GemplusSm, ClearingWipesTheState) {
  Configure(Method::Ecc);
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_TRUE(card_->ForceSecureMessaging()) << Recent();
  EXPECT_NE(card_->SmState().curve, nullptr);
  card_->CloseSecureMessaging(true);
  const auto* bytes = reinterpret_cast<const u8*>(&card_->SmState());
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(SecureMessagingState), [](u8 b) { return b == 0; }));
}

}  // namespace

namespace {

// A card whose answers break the transport rules, in process: each ends in
// a clean error, and the card works again afterwards.
TEST_F(GemplusSm, HostileAnswers) {
  ASSERT_NO_FATAL_FAILURE(Make());
  const struct {
    u8 ins;
    CardSim::Hostile mode;
  } rows[] = {
      {0xB0, CardSim::Hostile::ShortAnswer}, {0xB0, CardSim::Hostile::EmptyAnswer},
      {0xB0, CardSim::Hostile::LongAnswer},  {0xA4, CardSim::Hostile::LongAnswer},
      {0xCA, CardSim::Hostile::ShortAnswer}, {0xCB, CardSim::Hostile::LongAnswer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.ins));
    sim_->ArmOnInstruction(row.ins, row.mode);
    Bytes data;
    if (row.ins == 0xCA) {
      u8 serial[8];
      EXPECT_NE(card_->ReadChipSerial(serial, 8), CKR_OK);
    } else if (row.ins == 0xCB) {
      PinRef pin{};
      pin.kind = kPinKindUser;
      pin.reference = 0x11;
      EXPECT_EQ(card_->GetPinTries(&pin, true), 3u);
    } else {
      EXPECT_NE(Read(kPlainFile, &data, 64), CKR_OK);
      EXPECT_LE(data.size(), 64u);
    }
    ASSERT_EQ(card_->SelectDefaultApplication(nullptr), CKR_OK);
    ASSERT_EQ(Read(kPlainFile, &data, 64), CKR_OK);
    EXPECT_EQ(data, Bytes(64, 0x21));
  }
  // A card that answers 61xx to every GET RESPONSE without data.
  reader_.card = nullptr;
  reader_.answers.clear();
  for (int i = 0; i < 8; ++i) reader_.answers.push_back({0x61, 0x10});
  reader_.commands.clear();
  u8 serial[8];
  EXPECT_EQ(card_->ReadChipSerial(serial, 8), CKR_DEVICE_ERROR);
  EXPECT_EQ(reader_.commands.size(), 2u);
}

}  // namespace

namespace {

// Without secure messaging a PIN-protected file is read once the PIN given
// with the read is verified.
TEST_F(GemplusSm, PinProtectedFileInPlain) {
  sim_->AddFile(0x0203, Bytes(40, 0x31), 0x11, 0x11);
  ASSERT_NO_FATAL_FAILURE(Make());
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.reference = 0x11;
  pin.length = 4;
  std::memcpy(pin.value, "1234", 4);
  Bytes data;
  EXPECT_EQ(Read(0x0203, &data, 40), CKR_DEVICE_ERROR);
  const u8 bytes[] = {0x3F, 0x00, 0x02, 0x03};
  CardPath path{};
  path.value = path.inlineStorage;
  CardPathSet(&path, bytes, sizeof bytes);
  data.assign(40, 0);
  ByteString result{40, data.data()};
  ASSERT_EQ(card_->ReadFile(&path, &result, &pin, 0), CKR_OK) << Recent();
  EXPECT_EQ(result.length, 40u);
}

}  // namespace

namespace {

// The P-521 terminal of an MD card: the longer secret's key layout and
// 32-byte session keys.
TEST_F(GemplusSm, EccOnP521) {
  sim_->SetCurve("secp521r1");
  const std::string atr = HexOf(IdPrimeSim::MdAtr());
  Write(MainPath(), gemplustest::KeySettings(Method::Ecc, atr, sim_.get(), true, true, true, "secp521r1"));
  ASSERT_NO_FATAL_FAILURE(Make());
  Bytes data;
  ASSERT_EQ(Read(kSecureFile, &data, 300), CKR_OK) << Recent();
  EXPECT_EQ(data, Bytes(300, 0x42));
  EXPECT_EQ(card_->SmState().keyLength, 32u);
  EXPECT_EQ(card_->SmState().coordinateSize, 66u);
  // The key came from the certificate, of the expected curve.
  EXPECT_EQ(TraceLines::Count("CardGemplus - Public key available"), 1u);
  EXPECT_EQ(TraceLines::Count("CardGemplus - Public key curve"), 0u);
  EXPECT_EQ(sim_->BadMacCount(), 0u);
}

}  // namespace

namespace {

// Between card and host, the answers to protected commands of one
// instruction are replaced by a bare status word.
class StrippingReader : public ScriptReader {
 public:
  CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra) override {
    const CK_RV rv = ScriptReader::TransmitRaw(command, length, response, responseLength, extra);
    if (rv == CKR_OK && length > 1 && (command[0] & 0x0C) == 0x0C && command[1] == strippedIns &&
        *responseLength >= 2) {
      response[0] = 0x90;
      response[1] = 0x00;
      *responseLength = 2;
      ++stripped;
    }
    return rv;
  }
  u8 strippedIns = 0x20;
  int stripped = 0;
};

// A wrong PIN whose protected answer is cut down to 90 00 must not log in,
// nor a right one whose answer lost its MAC, under every method.
TEST_F(GemplusSm, StrippedAnswerFailsTheLogin) {
  for (Method method : {Method::Des, Method::Aes, Method::Ecc}) {
    for (const char* value : {"9999", "1234"}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(method)) + " " + value);
      NewSim();
      Configure(method);
      StrippingReader stripping;
      stripping.SetMaxTransfer(255);
      stripping.card = sim_.get();
      card_ = std::make_unique<SmCard>(&stripping, IdPrimeSim::MdAtr());
      CBuffer home;
      ASSERT_EQ(card_->SelectDefaultApplication(&home), CKR_OK);
      ASSERT_TRUE(card_->ForceSecureMessaging()) << Recent();
      PinRef pin{};
      pin.kind = kPinKindUser;
      pin.reference = 0x11;
      pin.length = 4;
      std::memcpy(pin.value, value, 4);
      TraceLines::Clear();
      EXPECT_EQ(card_->VerifyPin(&pin), CKR_DEVICE_ERROR);
      EXPECT_EQ(stripping.stripped, 1);
      EXPECT_EQ(TraceLines::Count("CardGemplus - Bad mac for response"), 1u) << Recent();
      // The card did see the wrong value; nothing taken from the forged answer.
      EXPECT_EQ(sim_->PinTries(0x11), value[0] == '9' ? 2u : 3u);
      EXPECT_NE(card_->GetLastStatusWord(), 0x9000);
      card_.reset();
    }
  }
}

}  // namespace

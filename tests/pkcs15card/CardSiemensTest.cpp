// The CardOS card family against the simulated CardOS 4.3 and 5 cards in
// process: the factory's classes, the mechanism lists, the status words,
// the administration key from the factory state to the issuer's key, the
// secured channel whose MAC the card checks, formatting and file creation,
// on-card RSA generation with its ATR switch, and CardOS 5's RSA, ECDSA and
// ECDH checked with OpenSSL.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <span>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardCardOs5.h"
#include "cards/CardFactory.h"
#include "cards/CardSiemens.h"
#include "cards/CardTestSupport.h"
#include "sim/Pkcs15Sim.h"
#include "system/Protect.h"

namespace {

using Mode = Pkcs15Sim::Mode;

const Bytes kIssuerKey = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

PinRef Pin(u8 reference, const Bytes& value) {
  PinRef pin{};
  pin.kind = reference ? kPinKindUser : kPinKindOfficer;
  pin.reference = reference;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

CardPath PathOf(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}

EVP_PKEY* PublicKey(const Bytes& der) {
  const u8* p = der.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

// A PKCS#1 v1.5 signature block check with the public key.
bool VerifyRsa(const Bytes& spki, const Bytes& digestInfo, const Bytes& signature) {
  EVP_PKEY* key = PublicKey(spki);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  size_t n = out.size();
  const bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify_recover(ctx, out.data(), &n, signature.data(), signature.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  out.resize(ok ? n : 0);
  return ok && out == digestInfo;
}

class CardOsSim : public CardTraceTest, public ::testing::WithParamInterface<Mode> {
 protected:
  explicit CardOsSim(Mode mode) : sim_(mode) {}
  CardOsSim() : sim_(GetParam()) {}

  void SetUp() override {
    CardTraceTest::SetUp();
    sim_.PowerOn();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    card_.reset(static_cast<CCardSiemens*>(
        CCardSiemens::CreateForAtr(&reader_, sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()))));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
  }
  CCardSiemens* Card() { return card_.get(); }
  bool Five() const { return sim_.CardMode() == Mode::CardOs5; }
  // Commands with this class and instruction sent since the last Clear().
  size_t Sent(u8 cla, u8 ins) const {
    size_t n = 0;
    for (const Bytes& c : reader_.commands) n += c.size() > 1 && c[0] == cla && c[1] == ins;
    return n;
  }
  std::vector<Bytes> SentData(u8 ins, u8 p2) const {
    std::vector<Bytes> out;
    for (const Bytes& c : reader_.commands) {
      if (c.size() > 5 && c[1] == ins && c[3] == p2) out.emplace_back(c.begin() + 5, c.begin() + 5 + c[4]);
    }
    return out;
  }
  // A blank card formatted under the issuer's key with application 5015
  // and user PIN 01 (unblocked by the PUK object).
  void Personalise() {
    sim_.SetAdminKey(kIssuerKey);
    PinRef officer = Pin(0, kIssuerKey);
    ASSERT_EQ(card_->EraseCard(&officer), CKR_OK);
    ASSERT_FALSE(sim_.MasterFilePresent());
    CardPath mf = PathOf(Hex("3F00"));
    const u8 access[5] = {0xFF, 0x80, 0x80, 0x80, 0x80};
    ASSERT_EQ(card_->CreateDirectory(0x2000, nullptr, access, &officer, &mf), CKR_OK);
    ASSERT_EQ(sim_.AdminKey(), kIssuerKey);
    CardPath app = PathOf(Hex("3F00 5015"));
    Bytes aid = Hex("A0 00 00 00 63 50 4B 43 53 2D 31 35");
    ByteString name{static_cast<u32>(aid.size()), aid.data()};
    ASSERT_EQ(card_->CreateDirectory(0x1000, &name, access, &officer, &app), CKR_OK);
    CardPath puk = PathOf(Hex("3F00 5015 0040"));
    ASSERT_EQ(card_->CreatePinObject(0, nullptr, access, &officer, &puk, "87654321"), CKR_OK);
    CardPath user = PathOf(Hex("3F00 5015 0001"));
    Bytes value = Hex("31 32 33 34 FF FF FF FF");
    ByteString content{8, value.data()};
    ASSERT_EQ(card_->CreatePinObject(0, &content, access, &officer, &user, nullptr), CKR_OK);
  }

  Pkcs15Sim sim_;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCardSiemens> card_;
};

class CardOs43Sim : public CardOsSim {
 protected:
  CardOs43Sim() : CardOsSim(Mode::CardOs43) {}
};
class CardOs5Sim : public CardOsSim {
 protected:
  CardOs5Sim() : CardOsSim(Mode::CardOs5) {}
};

INSTANTIATE_TEST_SUITE_P(Generations, CardOsSim, ::testing::Values(Mode::CardOs43, Mode::CardOs5),
                         [](const auto& info) { return info.param == Mode::CardOs5 ? "CardOs5" : "CardOs43"; });

// ---- identity ----

TEST(CardSiemens, FactoryMakesTheGenerationOfEachAtr) {
  ContextEnsure(false);
  struct Case {
    const char* atr;
    bool made;
    bool five;
    const char* vendor;
    u8 minor;
  } cases[] = {
      {"3BF29800FFC11031FE55C80412", true, false, "Siemens", 1},
      {"3BF21800FFC10A31FE55C8068A", true, false, "Siemens", 2},
      {"3BF2180002C10A31FE55C80776", true, false, "Siemens", 3},
      {"3BF2180002C10A31FE58C80874", true, false, "Siemens", 3},
      {"3BD218008131FE58C90114", true, true, "Atos", 0},
      {"3BD218008131FE58C90217", false, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atr);
    const Bytes atr = Hex(c.atr);
    ScriptReader reader;
    std::unique_ptr<CCard> card(CCardSiemens::CreateForAtr(&reader, atr.data(), static_cast<u32>(atr.size())));
    ASSERT_EQ(card != nullptr, c.made);
    if (!card) continue;
    ASSERT_EQ(card->SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
    EXPECT_EQ(dynamic_cast<CCardCardOs5*>(card.get()) != nullptr, c.five);
    char vendor[33] = {};
    card->GetVendor(vendor, 32);
    std::string text(vendor, 32);
    text = text.substr(0, text.find_first_of(std::string(" \0", 2)));
    EXPECT_EQ(text, c.vendor);
    u8 major = 0;
    u8 minor = 0;
    card->GetVersion(&major, &minor);
    EXPECT_EQ(major, c.five ? 5 : 4);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(card->GetFamily(), kCardTypeCardOs);
  }
  struct Named {
    const char* name;
    int kind;  // 0 none, 4 or 5
  } names[] = {{"CardOS v5.0", 5}, {"cardos M4.3", 4}, {"CardOS", 4}, {"SetCOS", 0}};
  for (const Named& n : names) {
    ScriptReader reader;
    std::unique_ptr<CCard> card(CCardSiemens::CreateByName(n.name, &reader, nullptr, 0));
    EXPECT_EQ(card ? (dynamic_cast<CCardCardOs5*>(card.get()) ? 5 : 4) : 0, n.kind) << n.name;
  }
}

TEST_P(CardOsSim, ListsTheMechanismsOfItsGeneration) {
  u32 list[8] = {};
  u32 count = 2;
  EXPECT_EQ(Card()->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 7u);
  count = 8;
  ASSERT_EQ(Card()->GetMechanismList(list, &count), CKR_OK);
  const std::vector<u32> got(list, list + count);
  EXPECT_EQ(got, Five() ? std::vector<u32>({0, 1, 0x1040, 0x1041, 0x1050}) : std::vector<u32>({0, 3}));
  MechanismInfo info{};
  EXPECT_EQ(Card()->GetMechanismInfo(9, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(Card()->GetMechanismInfo(0x1234, &info), CKR_MECHANISM_INVALID);
}

TEST(CardSiemens, MapsStatusWords) {
  ContextEnsure(false);
  CCardSiemens card(nullptr);
  const std::pair<u16, CK_RV> cases[] = {
      {0x9000, 0},    {0x6110, 0},    {0x9F20, 0},    {0x63C0, 0xA0}, {0x63C2, 0xA0}, {0x6981, 0x80000004},
      {0x6983, 0xA4}, {0x9840, 0xA4}, {0x9880, 0xA4}, {0x6A84, 0x31}, {0x9210, 0x31}, {0x9240, 0x31},
      {0x9850, 0x31}, {0x6A82, 0x30}, {0x6988, 0x30},
  };
  for (const auto& [sw, rv] : cases) EXPECT_EQ(card.MapStatusWord(sw), rv) << std::hex << sw;
}

TEST_P(CardOsSim, SerialNumberIsTheProductionDataInDecimal) {
  char text[32] = {};
  u32 length = 8;
  EXPECT_EQ(Card()->GetSerialNumber(text, &length), CKR_DEVICE_ERROR);
  length = sizeof text;
  ASSERT_EQ(Card()->GetSerialNumber(text, &length), CKR_OK);
  // 04D2 = 1234, 0001E240 = 123456.
  EXPECT_EQ(std::string(text, length), "1234123456");
}

TEST_P(CardOsSim, SelectAnsweredInstructionUnknownLogsCardInfoOnce) {
  CardPath path = PathOf(Hex("3F00 5015"));
  sim_.InjectStatus({0x6D00});
  EXPECT_EQ(Card()->SelectPath(&path), CKR_DEVICE_ERROR);
  sim_.InjectStatus({0x6D00});
  EXPECT_EQ(Card()->SelectPath(&path), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("CardSiemens - Info: 'CardOS"), 1u);
  EXPECT_EQ(TraceLines::Count("CardSiemens - Life-cycle: 0x34"), 1u);
}

// ---- the administration key ----

TEST_P(CardOsSim, AdministrationKeyReachesTheIssuersKeyFromEveryStartingState) {
  enum Start { Factory, Default, Issuer };
  for (Start start : {Factory, Default, Issuer}) {
    SCOPED_TRACE(start);
    if (start == Factory) sim_.SetFactoryState();
    if (start == Default) sim_.SetAdminKey(sim_.DefaultAdminKey());
    if (start == Issuer) sim_.SetAdminKey(kIssuerKey);
    PinRef key = Pin(0, kIssuerKey);
    ASSERT_EQ(Card()->InitializeAdminKey(&key), CKR_OK);
    EXPECT_EQ(sim_.AdminKey(), kIssuerKey);
    EXPECT_TRUE(Card()->HasChannelKey());
  }
  // Back to the maker's default.
  PinRef key = Pin(0, kIssuerKey);
  ASSERT_EQ(Card()->ResetAdminKey(&key), CKR_OK);
  EXPECT_EQ(sim_.AdminKey(), sim_.DefaultAdminKey());
  EXPECT_FALSE(Card()->HasChannelKey());
}

TEST_P(CardOsSim, AdministrationKeyChangeRefusedBeforeAnyChange) {
  struct Case {
    u8 phase;
    Bytes key;
  } cases[] = {{0x10, kIssuerKey}, {0x34, Hex("01 02 03")}};
  for (const Case& c : cases) {
    sim_.SetLifeCycle(c.phase);
    reader_.commands.clear();
    PinRef key = Pin(0, c.key);
    EXPECT_EQ(Card()->InitializeAdminKey(&key), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Sent(0x84, 0x24), 0u);
    EXPECT_EQ(sim_.AdminKey(), sim_.DefaultAdminKey());
  }
}

TEST_P(CardOsSim, WrongAdministrationKeyIsRefusedByTheCardAndLeavesFilesReadable) {
  ASSERT_TRUE(sim_.Files().AddDf(std::vector<u16>{0x5015}));
  ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x5031}, Hex("A8 06 30 04 04 02 3F 00")));
  sim_.SetAdminKey(kIssuerKey);
  PinRef wrong = Pin(0, Hex("FF EE DD CC BB AA 99 88 77 66 55 44 33 22 11 00"));
  EXPECT_EQ(Card()->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(sim_.RefusedMacs(), 1u);
  EXPECT_FALSE(Card()->HasChannelKey());
  // An erase under the wrong key changes nothing.
  EXPECT_NE(Card()->EraseCard(&wrong), CKR_OK);
  EXPECT_TRUE(sim_.MasterFilePresent());
  Bytes out(64);
  ByteString read{64, out.data()};
  CardPath odf = PathOf(Hex("3F00 5015 5031"));
  ASSERT_EQ(Card()->ReadFile(&odf, &read, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + read.length), Hex("A8 06 30 04 04 02 3F 00"));
  // The right key logs in, once the card accepted a command under it.
  PinRef right = Pin(0, kIssuerKey);
  const u32 secured = sim_.SecuredCommands();
  EXPECT_EQ(Card()->VerifyPin(&right), CKR_OK);
  EXPECT_EQ(sim_.SecuredCommands(), secured + 1);
  EXPECT_EQ(Card()->VerifyPin(&right), CKR_OK);
  EXPECT_EQ(sim_.SecuredCommands(), secured + 1);
}

TEST_P(CardOsSim, SecuredCommandCarriesMacThenPaddingEnciphered) {
  sim_.SetAdminKey(kIssuerKey);
  PinRef key = Pin(0, kIssuerKey);
  ASSERT_EQ(Card()->VerifyPin(&key), CKR_OK);
  const std::vector<Bytes> data = SentData(0x24, 0x00);
  ASSERT_EQ(data.size(), 1u);
  // 16 bytes of key, 8 of MAC and the padding to the block size.
  EXPECT_EQ(data[0].size(), Five() ? 32u : 32u);
  EXPECT_NE(Bytes(data[0].begin(), data[0].begin() + 16), kIssuerKey);
  u8 mac[8];
  ASSERT_EQ(Card()->ComputeCommandMac(0x24, 0, 0, kIssuerKey.data(), 16, mac), CKR_OK);
  // The MAC changes with every byte of the header.
  u8 other[8];
  ASSERT_EQ(Card()->ComputeCommandMac(0x24, 0, 1, kIssuerKey.data(), 16, other), CKR_OK);
  EXPECT_NE(std::memcmp(mac, other, 8), 0);
}

// The transport values from the settings of the tests' choosing.
class SettingCard : public CCardSiemens {
 public:
  using CCardSiemens::CCardSiemens;
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = values.find(std::string(section) + "/" + key);
    if (it == values.end() || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }
  std::map<std::string, std::string> values;
};

TEST(CardSiemens, TransportValuesComeFromSettingsPlainOrProtected) {
  ContextEnsure(false);
  const std::string key = "00112233445566778899aabbccddeeff";
  char protectedKey[160] = {};
  std::memcpy(protectedKey, ("0x" + key).c_str(), key.size() + 2);
  ASSERT_TRUE(ProtectText(true, "SmartCard", protectedKey, sizeof protectedKey, true));
  struct Case {
    std::string setting;  // empty: not set
    bool ok;
    Bytes expected;
  } cases[] = {
      {"", true, Hex("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5")},
      {"0x" + key, true, Hex(key)},
      {protectedKey, true, Hex(key)},
      {"0x0011", false, {}},
      {"not a key", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ScriptReader reader;
    SettingCard card(&reader);
    if (!c.setting.empty()) card.values["SmartCard/CardOsDefaultKey4"] = c.setting;
    u8 change[32];
    u8 defaultKey[16];
    ASSERT_EQ(card.TransportValues(change, defaultKey), c.ok);
    if (c.ok) {
      EXPECT_EQ(Bytes(defaultKey, defaultKey + 16), c.expected);
    }
    // A bad setting stops the key change before any command.
    if (!c.ok) {
      reader.answers = {Hex("34 90 00")};
      PinRef pin = Pin(0, kIssuerKey);
      EXPECT_EQ(card.InitializeAdminKey(&pin), CKR_FUNCTION_FAILED);
      EXPECT_EQ(reader.commands.size(), 1u);
    }
  }
}

// ---- formatting and creation (CardOS 4) ----

TEST_F(CardOs43Sim, FormatsAndCreatesDirectoriesFilesAndPinObjects) {
  Personalise();
  EXPECT_TRUE(Card()->PukObjectCreated());
  // The user PIN names the PUK object as its unblocking condition.
  const std::vector<Bytes> objects = SentData(0xDA, 0x6E);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[1][16 + 2], 0x40);
  EXPECT_EQ(objects[0][16 + 2], 0xFF);
  PinRef user = Pin(0x01, Hex("31 32 33 34 FF FF FF FF"));
  EXPECT_EQ(Card()->VerifyPin(&user), CKR_OK);

  // A file with content, its access conditions put last.
  reader_.commands.clear();
  CardPath file = PathOf(Hex("3F00 5015 4401"));
  Bytes content = Hex("30 03 02 01 05");
  ByteString data{static_cast<u32>(content.size()), content.data()};
  const u8 access[5] = {0xFF, 0x01, 0x01, 0x80, 0x80};
  ASSERT_EQ(Card()->CreateFile(64, &data, access, nullptr, &file), CKR_OK);
  ASSERT_FALSE(reader_.commands.empty());
  EXPECT_EQ(Bytes(reader_.commands.back().begin(), reader_.commands.back().begin() + 4), Hex("00 DA 01 6F"));
  EXPECT_EQ(file.length, 6u);
  Bytes out(64);
  ByteString read{64, out.data()};
  ASSERT_EQ(Card()->ReadFile(&file, &read, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), content);

  // 3F00 again: the master file is there, nothing but the select.
  reader_.commands.clear();
  PinRef officer = Pin(0, kIssuerKey);
  CardPath mf = PathOf(Hex("3F00"));
  EXPECT_EQ(Card()->CreateDirectory(0, nullptr, access, &officer, &mf), CKR_OK);
  EXPECT_EQ(Sent(0x84, 0x40) + Sent(0x00, 0xE0), 0u);
  EXPECT_EQ(TraceLines::Count("CardSiemens - Already created MF"), 1u);
}

TEST_F(CardOs43Sim, PinsChangeBlockAndUnblockOnTheCardsObjects) {
  Personalise();
  PinRef user = Pin(0x01, Hex("31 32 33 34 FF FF FF FF"));
  PinRef fresh = Pin(0x01, Hex("35 36 37 38 FF FF FF FF"));
  ASSERT_EQ(Card()->ChangePin(&user, &fresh), CKR_OK);
  EXPECT_EQ(Card()->VerifyPin(&fresh), CKR_OK);
  // 63C0 counts as a wrong PIN; the blocked PIN answers 6983.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Card()->VerifyPin(&user), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(Card()->VerifyPin(&user), CKR_PIN_LOCKED_CARD);
  PinRef puk = Pin(0x01, Pkcs15Sim::Text("87654321"));
  ASSERT_EQ(Card()->UnblockPin(&puk, &user), CKR_OK);
  EXPECT_EQ(Card()->VerifyPin(&user), CKR_OK);
  // The officer's key: the old one, then the new, both secured.
  PinRef oldKey = Pin(0, kIssuerKey);
  const Bytes next = Hex("F0 E1 D2 C3 B4 A5 96 87 78 69 5A 4B 3C 2D 1E 0F");
  PinRef newKey = Pin(0, next);
  const u32 refused = sim_.RefusedMacs();
  ASSERT_EQ(Card()->ChangePin(&oldKey, &newKey), CKR_OK);
  EXPECT_EQ(sim_.AdminKey(), next);
  EXPECT_EQ(sim_.RefusedMacs(), refused);
  EXPECT_EQ(Card()->VerifyPin(&newKey), CKR_OK);
}

TEST_F(CardOs43Sim, DirectoryThatAlreadyExistsCountsOnlyWhenItSelects) {
  Personalise();
  PinRef officer = Pin(0, kIssuerKey);
  const u8 access[5] = {0xFF, 0x80, 0x80, 0x80, 0x80};
  struct Case {
    const char* path;
    CK_RV expected;
  } cases[] = {{"3F00 5015", CKR_OK}, {"3F00 5016", CKR_DEVICE_ERROR}};
  for (const Case& c : cases) {
    CardPath path = PathOf(Hex(c.path));
    sim_.ArmOnInstruction(0xE0, CardSim::Hostile::None, 0x6981);
    EXPECT_EQ(Card()->CreateDirectory(0x100, nullptr, access, &officer, &path), c.expected) << c.path;
  }
}

TEST_F(CardOs43Sim, DeleteFailsWhenItsDirectoryCannotBeSelected) {
  Personalise();
  const u8 access[5] = {0xFF, 0xFF, 0xFF, 0x80, 0x80};
  CardPath file = PathOf(Hex("3F00 5015 4402"));
  Bytes content = Hex("01 02");
  ByteString data{2, content.data()};
  ASSERT_EQ(Card()->CreateFile(16, &data, access, nullptr, &file), CKR_OK);
  CardPath lost = PathOf(Hex("3F00 5099 4402"));
  EXPECT_NE(Card()->DeleteFile(&lost, nullptr), CKR_OK);
  EXPECT_EQ(Card()->DeleteFile(&file, nullptr), CKR_OK);
  EXPECT_TRUE(Card()->IsFileMissing(&file) || Card()->SelectPath(&file) != CKR_OK);
  // A file gone already counts as deleted.
  EXPECT_EQ(Card()->DeleteFile(&file, nullptr), CKR_OK);
}

TEST_F(CardOs43Sim, PinObjectsNeedTheirEightByteSecrets) {
  Personalise();
  PinRef officer = Pin(0, kIssuerKey);
  const u8 access[5] = {0xFF, 0x80, 0x80, 0x80, 0x80};
  Bytes shortValue = Hex("31 32 33");
  ByteString content{3, shortValue.data()};
  CardPath pin = PathOf(Hex("3F00 5015 0002"));
  EXPECT_EQ(Card()->CreatePinObject(0, &content, access, &officer, &pin, nullptr), CKR_GENERAL_ERROR);
  CardPath puk = PathOf(Hex("3F00 5015 0040"));
  EXPECT_EQ(Card()->CreatePinObject(0, nullptr, access, &officer, &puk, "1234"), CKR_GENERAL_ERROR);
  // The officer's object holds the channel's key.
  CardPath so = PathOf(Hex("3F00 5015 004F"));
  EXPECT_EQ(Card()->CreatePinObject(0, nullptr, access, &officer, &so, nullptr), CKR_OK);
  EXPECT_EQ(sim_.PinValue(0x4F), Bytes(kIssuerKey.begin(), kIssuerKey.begin() + 8));
}

// ---- key generation ----

TEST_P(CardOsSim, GeneratesRsa2048WithTheAtrSwitchAndSignsWithIt) {
  sim_.SetAdminKey(kIssuerKey);
  ASSERT_TRUE(sim_.Files().AddDf(std::vector<u16>{0x5015}));
  sim_.SetPin(0x01, Hex("31 32 33 34 FF FF FF FF"));
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->generate = 1;
  key->modulusBits = 2048;
  key->publicExponent.length = 3;
  key->publicExponent.value[0] = 1;
  key->publicExponent.value[2] = 1;
  PinRef user = Pin(0x01, Hex("31 32 33 34 FF FF FF FF"));
  CardPath path = PathOf(Hex("3F00 5015 2289"));
  ASSERT_EQ(Card()->GenerateKeyPair(key.get(), nullptr, &user, &path), CKR_OK);
  EXPECT_EQ(key->modulus.length, 256u);
  EXPECT_EQ(key->keyId, 0x89);
  EXPECT_TRUE(key->valid);
  std::vector<size_t> lengths;
  for (const Bytes& oci : SentData(0xDA, 0x6E)) lengths.push_back(oci.size() - 25);
  EXPECT_EQ(lengths, std::vector<size_t>({129, 127, 129, 127, 129}));
  ASSERT_EQ(sim_.AtrWrites().size(), 2u);
  EXPECT_EQ(sim_.AtrWrites()[0][9], 0x9F);
  EXPECT_EQ(sim_.AtrWrites()[1][9], 0x55);
  ASSERT_TRUE(sim_.HasKeyReference(0x89));
  const Bytes spki = sim_.KeyPublicDer(0x89);

  // The public-key file now holds DER, which the next read decodes.
  auto again = std::make_unique<CardKeyPair>();
  std::memset(again.get(), 0, sizeof *again);
  CardPath file = PathOf(Hex("3F00 5015 2289"));
  ASSERT_EQ(Card()->ReadPublicKey(&file, again.get()), CKR_OK);
  EXPECT_EQ(Bytes(again->modulus.value, again->modulus.value + 256), Bytes(key->modulus.value, key->modulus.value + 256));
  Bytes stored(8);
  ByteString head{8, stored.data()};
  ASSERT_EQ(Card()->ReadFile(&file, &head, nullptr, 0), CKR_OK);
  EXPECT_EQ(stored[0], 0x30);

  // A PKCS#1 signature with it.
  const Bytes digestInfo = Hex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14") + Bytes(20, 0xAB);
  Bytes block(256, 0xFF);
  block[0] = 0;
  block[1] = 1;
  block[256 - digestInfo.size() - 1] = 0;
  std::copy(digestInfo.begin(), digestInfo.end(), block.end() - static_cast<std::ptrdiff_t>(digestInfo.size()));
  const Bytes& input = Five() ? digestInfo : block;
  Bytes in = input;
  Bytes out(256);
  ByteString inString{static_cast<u32>(in.size()), in.data()};
  ByteString outString{256, out.data()};
  // The key is the directory's, by its reference.
  EXPECT_EQ(key->generatedPathLength, 4u);
  CardPath keyPath = PathOf(Hex("3F00 5015"), 0x89);
  ASSERT_EQ(Card()->Sign(Five() ? 1 : 3, &keyPath, &user, &inString, &outString), CKR_OK);
  ASSERT_EQ(outString.length, 256u);
  EXPECT_TRUE(VerifyRsa(spki, digestInfo, out));
}

TEST_P(CardOsSim, KeyGenerationRefusesWhatTheCardCannotMake) {
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  CardPath path = PathOf(Hex("3F00 5015 2289"));
  key->keyType = kCardKeyEc;
  key->generate = 1;
  EXPECT_EQ(Card()->GenerateKeyPair(key.get(), nullptr, nullptr, &path), CKR_ATTRIBUTE_VALUE_INVALID);
  key->keyType = kCardKeyRsa;
  key->generate = 0;
  EXPECT_EQ(Card()->GenerateKeyPair(key.get(), nullptr, nullptr, &path), CKR_FUNCTION_NOT_SUPPORTED);
  key->generate = 1;
  key->modulusBits = 4096;
  EXPECT_EQ(Card()->GenerateKeyPair(key.get(), nullptr, nullptr, &path), CKR_ATTRIBUTE_VALUE_INVALID);
  // The normal answer to reset is back in every case.
  ASSERT_FALSE(sim_.AtrWrites().empty());
  EXPECT_EQ(sim_.AtrWrites().back()[9], 0x55);
}

// ---- CardOS 4 signature fall-backs ----

TEST_F(CardOs43Sim, RefusedFullBlockIsRetriedWithTheDigestInfoThenAsDecipher) {
  ASSERT_TRUE(sim_.Files().AddDf(std::vector<u16>{0x5015}));
  // A key object of the application, named by its reference.
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  ASSERT_NE(rsa, nullptr);
  u8* der = nullptr;
  const int derLength = i2d_PrivateKey(rsa, &der);
  EVP_PKEY_free(rsa);
  ASSERT_GT(derLength, 0);
  const bool added = sim_.AddKey(0x01, std::span<const u8>(der, static_cast<size_t>(derLength)), 0);
  OPENSSL_clear_free(der, static_cast<size_t>(derLength));
  ASSERT_TRUE(added);
  const Bytes digestInfo = Hex("30 21 30 09 06 05 2B 0E 03 02 1A 05 00 04 14") + Bytes(20, 0x5A);
  Bytes block(128, 0xFF);
  block[0] = 0;
  block[1] = 1;
  block[128 - digestInfo.size() - 1] = 0;
  std::copy(digestInfo.begin(), digestInfo.end(), block.end() - static_cast<std::ptrdiff_t>(digestInfo.size()));
  const Bytes spki = sim_.KeyPublicDer(0x01);
  for (int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    reader_.commands.clear();
    sim_.ArmOnInstruction(0x2A, CardSim::Hostile::None, 0x6A80, static_cast<u32>(refusals));
    Bytes in = block;
    Bytes out(128);
    ByteString inString{128, in.data()};
    ByteString outString{128, out.data()};
    CardPath key = PathOf(Hex("3F00 5015"), 0x01);
    ASSERT_EQ(Card()->Sign(3, &key, nullptr, &inString, &outString), CKR_OK);
    EXPECT_EQ(Sent(0x00, 0x2A), static_cast<size_t>(refusals + 1));
    EXPECT_TRUE(VerifyRsa(spki, digestInfo, Bytes(out.begin(), out.begin() + outString.length)));
  }
}

// ---- CardOS 5 ----

TEST_F(CardOs5Sim, CreationIsNotSupportedAndSendsNothing) {
  PinRef officer = Pin(0, kIssuerKey);
  const u8 access[5] = {0xFF, 0x80, 0x80, 0x80, 0x80};
  Bytes value = Hex("31 32 33 34 FF FF FF FF");
  ByteString content{8, value.data()};
  CardPath mf = PathOf(Hex("3F00"));
  CardPath df = PathOf(Hex("3F00 5015"));
  CardPath ef = PathOf(Hex("3F00 5015 4401"));
  CardPath pin = PathOf(Hex("3F00 5015 0001"));
  sim_.Files().AddDf(std::vector<u16>{0x5015});
  reader_.commands.clear();
  EXPECT_EQ(Card()->CreateDirectory(0, nullptr, access, &officer, &mf), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(Card()->CreateDirectory(0, nullptr, access, &officer, &df), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(Card()->CreateFile(16, &content, access, &officer, &ef), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(Card()->CreatePinObject(0, &content, access, &officer, &pin, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(Sent(0x00, 0xE0) + Sent(0x84, 0x40) + Sent(0x00, 0xDA), 0u);
}

TEST_F(CardOs5Sim, EcdsaAndEcdhAgreeWithOpenSsl) {
  ASSERT_TRUE(sim_.Files().AddDf(std::vector<u16>{0x5015}));
  ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x4B05}, Bytes(16, 0)));
  ASSERT_TRUE(sim_.GenerateEcKey(0x05, 0x01));
  sim_.SetPin(0x01, Hex("31 32 33 34 FF FF FF FF"));
  PinRef user = Pin(0x01, Hex("31 32 33 34 FF FF FF FF"));
  EVP_PKEY* cardKey = PublicKey(sim_.KeyPublicDer(0x05));
  ASSERT_TRUE(cardKey);
  CardPath key = PathOf(Hex("3F00 5015 4B05"), 0x05);

  // ECDSA over a SHA-256 hash: r and s, checked as DER by OpenSSL.
  Bytes hash(32, 0x42);
  Bytes out(64);
  ByteString in{32, hash.data()};
  ByteString sig{64, out.data()};
  ASSERT_EQ(Card()->Sign(0x1041, &key, &user, &in, &sig), CKR_OK);
  ASSERT_EQ(sig.length, 64u);
  ECDSA_SIG* ecdsa = ECDSA_SIG_new();
  ECDSA_SIG_set0(ecdsa, BN_bin2bn(out.data(), 32, nullptr), BN_bin2bn(out.data() + 32, 32, nullptr));
  u8* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(ecdsa, &der);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(cardKey, nullptr);
  EXPECT_EQ(EVP_PKEY_verify_init(check), 1);
  EXPECT_EQ(EVP_PKEY_verify(check, der, static_cast<size_t>(derLength), hash.data(), hash.size()), 1);
  EVP_PKEY_CTX_free(check);
  OPENSSL_free(der);
  ECDSA_SIG_free(ecdsa);

  // A hash of no digest's length.
  Bytes odd(36, 0x01);
  ByteString oddIn{36, odd.data()};
  sig.length = 64;
  EXPECT_EQ(Card()->Sign(0x1041, &key, &user, &oddIn, &sig), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("Only SHA-1/SHA-224/SHA-256/SHA-384/SHA-512"), 1u);

  // ECDH with a peer key: both sides find the same secret.
  EVP_PKEY* peer = EVP_EC_gen("P-256");
  u8 point[65];
  size_t pointLength = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer, "pub", point, sizeof point, &pointLength), 1);
  ASSERT_EQ(pointLength, 65u);
  Bytes secret(64);
  ByteString peerPoint{64, point + 1};
  ByteString agreed{64, secret.data()};
  ASSERT_EQ(Card()->DeriveKey(0x1050, &key, &user, &peerPoint, &agreed), CKR_OK);
  EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(peer, nullptr);
  Bytes expected(32);
  size_t n = expected.size();
  ASSERT_EQ(EVP_PKEY_derive_init(derive), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(derive, cardKey), 1);
  ASSERT_EQ(EVP_PKEY_derive(derive, expected.data(), &n), 1);
  EXPECT_EQ(Bytes(secret.begin(), secret.begin() + agreed.length), expected);
  Bytes small(16);
  ByteString tooSmall{16, small.data()};
  EXPECT_EQ(Card()->DeriveKey(0x1050, &key, &user, &peerPoint, &tooSmall), CKR_BUFFER_TOO_SMALL);
  EVP_PKEY_CTX_free(derive);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(cardKey);
}

TEST_F(CardOs5Sim, RsaSignatureBehind6100FetchesWhatFitsTheCapacity) {
  for (u32 capacity : {256u, 128u}) {
    SCOPED_TRACE(capacity);
    reader_.commands.clear();
    // Select, environment, the signature behind 61 00, its 256 bytes.
    reader_.answers = {Hex("90 00"), Hex("90 00"), Hex("61 00"), Bytes(256, 0x5C) + Hex("90 00")};
    Bytes block(256, 0x01);
    Bytes out(capacity);
    ByteString in{256, block.data()};
    ByteString result{capacity, out.data()};
    CardPath key = PathOf(Hex("3F00 5015 4B01"), 0x01);
    const CK_RV rv = Card()->Sign(3, &key, nullptr, &in, &result);
    if (capacity == 256) {
      ASSERT_EQ(rv, CKR_OK);
      EXPECT_EQ(result.length, 256u);
      EXPECT_EQ(out, Bytes(256, 0x5C));
      ASSERT_EQ(reader_.commands.size(), 4u);
      EXPECT_EQ(reader_.commands[3], Hex("00 C0 00 00 00"));
      // Without chaining the 256 bytes went in one extended command.
      EXPECT_EQ(reader_.commands[2][0], 0x00);
    } else {
      EXPECT_EQ(rv, CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ(reader_.commands.size(), 3u);
    }
    reader_.answers.clear();
  }
}

}  // namespace

// The PIV token families against a scripted reader: their factory rows and
// names, key sizes refused before any command, the resets that need a
// factory key or reset PIN from the settings, serial numbers from the
// families' own answers, the Crescendo's challenge operations and object
// set, and the Swissbit's management-key algorithm.
#include <memory>
#include <string>

#include "PivVariantSupport.h"
#include "cards/AtrTable.h"
#include "cards/CardCrescendo.h"
#include "cards/CardFactory.h"
#include "cards/CardFeitian.h"
#include "cards/CardIdentiv.h"
#include "cards/CardSwissbit.h"
#include "cards/CardYubiKey.h"

namespace {

using namespace piv_test;

class CardPivVariants : public CardTraceTest {
 protected:
  template <class Family>
  std::unique_ptr<WithSettings<Family>> Make(const char* atr) {
    auto card = std::make_unique<WithSettings<Family>>(&reader_);
    const Bytes bytes = Hex(atr);
    EXPECT_EQ(card->SetAtr(bytes.data(), static_cast<u32>(bytes.size())), CKR_OK);
    return card;
  }
  void Script(std::initializer_list<const char*> answers) {
    reader_.answers.clear();
    for (const char* a : answers) reader_.answers.push_back(Hex(a));
  }
  static Bytes Command(const char* head, const Bytes& data) {
    Bytes out = Hex(head);
    out.push_back(static_cast<u8>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  ScriptReader reader_{kProtocolT1};
};

const char* kYubiKeyAtr = "3BFD1300008131FE158073C021C057597562694B657940";
const char* kFeitianAtr = "3BFD1300008131FE4541373030354347203234325231D5";
const char* kCrescendoAtr = "3BD996FF8191FE1FC343323330302D4B4559BA";
const char* kIdentivAtr = "3B961181217575547275737473";
const char* kSwissbitAtr = "3BD518FF81B1FE451FC38073C821106F";
const char* kSwissbitNfcAtr = "3B8580018073C821100E";

TEST_F(CardPivVariants, AreTheFactoryRowsOfTheirAtrsAndNames) {
  const struct {
    u32 type;
    const char* atr;
    const char* name;
    const char* vendor;
    const char* model;
  } cases[] = {
      {7, kYubiKeyAtr, "YubiKey 5 NFC", "Yubico", "YubiKey"},
      {7, "3B8D80018073C021C057597562694B6579F9", "yubikey", "Yubico", "YubiKey"},
      {14, kFeitianAtr, "ePass FIDO", "Feitian", "ePass FIDO"},
      {14, "3B9C958131FE9F9067464A010371050172FE00D8", "EPASS FIDO-NFC", "Feitian", "iePass FIDO"},
      {15, kCrescendoAtr, "Crescendo Key v1.0", "HID Global", "Crescendo Key"},
      {16, kIdentivAtr, "uTrust FIDO2", "Identiv", "uTrust"},
      {17, kSwissbitAtr, "iShield Key Pro", "Swissbit", "iShield"},
      {17, kSwissbitNfcAtr, "ishield", "Swissbit", "iShield"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atr);
    const CardTypeEntry* row = CardTypeTable();
    while (row->id != kCardTypeEnd && row->id != c.type) ++row;
    ASSERT_EQ(row->id, c.type);
    u32 length = 0;
    ASSERT_EQ(row->atrList(nullptr, &length, false), CKR_OK);
    std::string patterns(length, '\0');
    ASSERT_EQ(row->atrList(patterns.data(), &length, false), CKR_OK);
    EXPECT_TRUE(MatchAtrPattern(patterns.c_str(), c.atr));
    const Bytes atr = Hex(c.atr);
    std::unique_ptr<CCard> card(row->createForAtr(&reader_, atr.data(), static_cast<u32>(atr.size())));
    ASSERT_TRUE(card);
    ASSERT_EQ(card->SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
    EXPECT_TRUE(card->IsType(static_cast<CardType>(c.type)));
    char vendor[32] = {};
    char model[32] = {};
    card->GetVendor(vendor, static_cast<u32>(std::strlen(c.vendor)));
    card->GetModel(model, static_cast<u32>(std::strlen(c.model)));
    EXPECT_STREQ(vendor, c.vendor);
    EXPECT_STREQ(model, c.model);
    std::unique_ptr<CCard> byName(
        row->createByName(c.name, &reader_, atr.data(), static_cast<u32>(atr.size())));
    ASSERT_TRUE(byName);
    EXPECT_TRUE(byName->IsType(static_cast<CardType>(c.type)));
    EXPECT_EQ(row->createByName("SP 800-73 [PIV]", &reader_, nullptr, 0), nullptr);
  }
  EXPECT_EQ(TraceLines::Count("CardSwissbit - Contactless mode detected (NFC/VCI)"), 2u);
}

TEST_F(CardPivVariants, RefuseANewManagementKeyOfTheWrongSizeBeforeAnyCommand) {
  auto yubiKey = Make<CCardYubiKey>(kYubiKeyAtr);
  auto feitian = Make<CCardFeitian>(kFeitianAtr);
  auto crescendo = Make<CCardCrescendo>(kCrescendoAtr);
  auto identiv = Make<CCardIdentiv>(kIdentivAtr);
  auto swissbit = Make<CCardSwissbit>(kSwissbitAtr);
  const struct {
    CCardPIV* card;
    u32 length;
    const char* message;
  } cases[] = {
      {feitian.get(), 16, "CardFeitian - Bad key size (must be 24 bytes)"},
      {identiv.get(), 32, "CardIdentiv - Bad key size (must be 24 bytes)"},
      {crescendo.get(), 24, "CardCrescendo - Bad key size (must be 16 bytes)"},
      {swissbit.get(), 20, "CardSwissbit - Bad key size (must be 16 bytes)"},
      {yubiKey.get(), 8, "CardYubiKey - Bad key size (must be 16/24/32 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    PinRef old = KeyPin(FactoryKey());
    PinRef fresh = KeyPin(Bytes(c.length, 0x11));
    EXPECT_EQ(c.card->SetManagementKey(&old, &fresh), 0xA2u);
    EXPECT_EQ(TraceLines::Count(c.message), 1u);
  }
  EXPECT_TRUE(reader_.commands.empty());
}

TEST_F(CardPivVariants, SetANewManagementKeyWithTheirOwnCommands) {
  const Bytes key24 = Hex("101112131415161718191A1B1C1D1E1F2021222324252627");
  const Bytes key16 = Hex("303132333435363738393A3B3C3D3E3F");
  // The old key's challenge and its verification, then the set command.
  const char* desChallenge = "7C 0A 81 08 01 02 03 04 05 06 07 08 90 00";
  {
    auto card = Make<CCardIdentiv>(kIdentivAtr);
    Script({desChallenge, "90 00", "90 00"});
    PinRef old = KeyPin(FactoryKey());
    PinRef fresh = KeyPin(key24);
    ASSERT_EQ(card->SetManagementKey(&old, &fresh), CKR_OK);
    Bytes data = Hex("03 9B 18");
    data.insert(data.end(), key24.begin(), key24.end());
    EXPECT_EQ(reader_.commands.back(), Command("00 CF FF FF", data));
  }
  {
    auto card = Make<CCardSwissbit>(kSwissbitAtr);
    reader_.commands.clear();
    Script({"90 00"});
    PinRef fresh = KeyPin(key16);
    ASSERT_EQ(card->SetManagementKey(nullptr, &fresh), CKR_OK);  // no old key: none verified
    Bytes data = Hex("08 9B 10");
    data.insert(data.end(), key16.begin(), key16.end());
    ASSERT_EQ(reader_.commands.size(), 1u);
    EXPECT_EQ(reader_.commands[0], Command("00 FF FF FF", data));
  }
  {
    auto card = Make<CCardCrescendo>(kCrescendoAtr);
    reader_.commands.clear();
    Script({"6A 82"});
    PinRef fresh = KeyPin(key16);
    EXPECT_EQ(card->SetManagementKey(nullptr, &fresh), CKR_DEVICE_ERROR);
    Bytes data = Hex("00 08 11 10");
    data.insert(data.end(), key16.begin(), key16.end());
    data.push_back(0x00);
    EXPECT_EQ(reader_.commands.back(), Command("00 D8 01 00", data));
    EXPECT_EQ(TraceLines::Count("CardCrescendo - Failed to set new management key"), 1u);
  }
  {
    // The old key refused: nothing is set.
    auto card = Make<CCardFeitian>(kFeitianAtr);
    reader_.commands.clear();
    Script({desChallenge, "69 82"});
    PinRef old = KeyPin(FactoryKey());
    PinRef fresh = KeyPin(key24);
    EXPECT_NE(card->SetManagementKey(&old, &fresh), CKR_OK);
    EXPECT_TRUE(WithIns(reader_.commands, 0xCF).empty());
    EXPECT_EQ(TraceLines::Count("CardFeitian - Unable to verify old management key"), 1u);
  }
}

TEST_F(CardPivVariants, RefuseAResetKeyOfTheWrongSizeAndLeaveTheTokenAlone) {
  auto yubiKey = Make<CCardYubiKey>(kYubiKeyAtr);
  auto feitian = Make<CCardFeitian>(kFeitianAtr);
  auto crescendo = Make<CCardCrescendo>(kCrescendoAtr);
  auto identiv = Make<CCardIdentiv>(kIdentivAtr);
  auto swissbit = Make<CCardSwissbit>(kSwissbitAtr);
  const struct {
    CCardPIV* card;
    u32 length;
    CK_RV rv;
    const char* message;
  } cases[] = {
      {yubiKey.get(), 16, 0xA2, "CardYubiKey - Bad key size (must be 24 bytes)"},
      {feitian.get(), 32, 0xA2, "CardFeitian - Bad key size (must be 24 bytes)"},
      {swissbit.get(), 16, 0xA2, "CardSwissbit - Bad key size (must be 24 bytes)"},
      {crescendo.get(), 24, 0xA2, "CardCrescendo - Bad key size (must be 16 bytes)"},
      {identiv.get(), 24, CKR_FUNCTION_NOT_SUPPORTED, nullptr},
  };
  for (const auto& c : cases) {
    PinRef key = KeyPin(Bytes(c.length, 0x22));
    EXPECT_EQ(c.card->ResetCard(&key), c.rv);
    if (c.message) {
      EXPECT_EQ(TraceLines::Count(c.message), 1u) << c.message;
    }
  }
  EXPECT_TRUE(reader_.commands.empty());
}

TEST_F(CardPivVariants, ResetOnlyWithAFactoryKeyOrResetPinThatIsKnown) {
  auto feitian = Make<CCardFeitian>(kFeitianAtr);
  auto swissbit = Make<CCardSwissbit>(kSwissbitAtr);
  auto crescendo = Make<CCardCrescendo>(kCrescendoAtr);
  PinRef key24 = KeyPin(Bytes(24, 0x33));
  PinRef key16 = KeyPin(Bytes(16, 0x33));
  EXPECT_EQ(feitian->ResetCard(&key24), CKR_FUNCTION_FAILED);
  EXPECT_EQ(swissbit->ResetCard(&key24), CKR_FUNCTION_FAILED);
  EXPECT_EQ(crescendo->ResetCard(&key16), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(reader_.commands.empty());
  EXPECT_EQ(
      TraceLines::Count("CardFeitian - Factory management key unknown, setting FactoryManagementKey needed"),
      1u);
  EXPECT_EQ(TraceLines::Count("CardCrescendo - Reset PIN unknown, setting ResetPin needed"), 1u);

  // With the setting: the Swissbit resets without blocking PIN and PUK and
  // sets nothing when the new key is the factory key.
  swissbit->settings["SmartCard PIV/FactoryManagementKey"] =
      "333333333333333333333333333333333333333333333333";
  Script({"05 02 01 90 00", "90 00"});
  ASSERT_EQ(swissbit->ResetCard(&key24), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(reader_.commands[0][1], 0xFD);
  EXPECT_EQ(reader_.commands[1], Hex("00 FB 00 00"));
  u8 major = 0;
  u8 minor = 0;
  swissbit->GetVersion(&major, &minor);
  EXPECT_EQ(major, 5);
  EXPECT_EQ(minor, 21);

  // The Feitian blocks PIN and PUK first and resets with its own command.
  feitian->settings["SmartCard PIV/FactoryManagementKey"] =
      "333333333333333333333333333333333333333333333333";
  reader_.commands.clear();
  Script({"6A 82", "69 83", "69 83", "90 00"});
  ASSERT_EQ(feitian->ResetCard(&key24), CKR_OK);
  const auto verifies = WithIns(reader_.commands, 0x20);
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0][3], 0x80);
  EXPECT_EQ(WithIns(reader_.commands, 0x24).size(), 1u);  // the PUK, by changing it
  EXPECT_EQ(reader_.commands.back(), Hex("00 FC 00 00"));
}

TEST_F(CardPivVariants, ResetsTheCrescendoThroughItsResetApplication) {
  auto card = Make<CCardCrescendo>(kCrescendoAtr);
  card->settings["SmartCard PIV/ResetPin"] = "11223344";
  const Bytes key = Hex("404142434445464748494A4B4C4D4E4F");
  PinRef pin = KeyPin(key);
  // Select, PIN refused; then the new key's challenge and response refused,
  // reset, PIN, new key.
  Script({"90 00", "63 C2", "90 00", "00112233445566778899AABBCCDDEEFF 90 00", "69 82", "90 00", "90 00",
          "90 00"});
  ASSERT_EQ(card->ResetCard(&pin), CKR_OK);
  const auto& c = reader_.commands;
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(Bytes(c[0].begin(), c[0].begin() + 12), Command("00 A4 04 00", Hex("A0 00 00 00 79 10 00")));
  EXPECT_EQ(c[1], Command("00 20 00 00", Hex("3131323233333434")));
  EXPECT_EQ(Bytes(c[3].begin(), c[3].begin() + 4), Hex("00 84 00 00"));
  EXPECT_EQ(Bytes(c[4].begin(), c[4].begin() + 5), Hex("00 82 00 01 10"));
  EXPECT_EQ(c[5], Hex("00 38 00 00"));
  EXPECT_EQ(c[6], c[1]);
  EXPECT_EQ(Bytes(c[7].begin(), c[7].begin() + 4), Hex("00 D8 01 00"));
  EXPECT_EQ(TraceLines::Count("CardCrescendo - Failed to verify credentials"), 1u);
}

TEST_F(CardPivVariants, OffersTheCrescendosObjectsOnly) {
  auto card = Make<CCardCrescendo>(kCrescendoAtr);
  EXPECT_TRUE(card->IsDataObjectSupported(0x5FC102));
  EXPECT_FALSE(card->IsDataObjectSupported(0x5FC107));
  for (u32 tag : {0x5FC105u, 0x5FC109u, 0x5FC10Au, 0x5FC10Bu, 0x5FC10Cu, 0x5FC10Du, 0x5FC10Eu})
    EXPECT_TRUE(card->IsDataObjectSupported(tag)) << std::hex << tag;
  EXPECT_FALSE(card->IsDataObjectSupported(0x7E));
  Script({"53 02 AA BB 90 00"});
  u8 out[16];
  ByteString read{sizeof out, out};
  ASSERT_EQ(card->GetData(0x5FC102, &read), CKR_OK);
  EXPECT_EQ(read.length, 4u);
  ASSERT_EQ(reader_.commands.size(), 1u);  // no version query first
  char text[16];
  u32 length = sizeof text;
  EXPECT_EQ(card->GetSerialNumber(text, &length), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(CardPivVariants, ProvesTheCrescendoKeyAndUnblocksWithAChallenge) {
  auto card = Make<CCardCrescendo>(kCrescendoAtr);
  const Bytes challenge = Hex("000102030405060708090A0B0C0D0E0F");
  Script({"90 00", "000102030405060708090A0B0C0D0E0F 90 00", "90 00"});
  PinRef admin = KeyPin(Hex("2B7E151628AED2A6ABF7158809CF4F3C"));
  ASSERT_EQ(card->VerifyPin(&admin), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 3u);
  // AES-128 of the block under the FIPS-197 example key.
  EXPECT_EQ(reader_.commands[2], Command("00 82 00 01", Hex("50FE67CC996D32B6DA0937E99BAFEC60")));

  // A challenge outstanding: the unblock value is its response.
  ByteString out{16, const_cast<u8*>(challenge.data())};
  Bytes buffer(16);
  out.value = buffer.data();
  Script({"90 00", "000102030405060708090A0B0C0D0E0F 90 00"});
  ASSERT_EQ(card->GetChallenge(0, &out), CKR_OK);
  EXPECT_TRUE(card->IsChallengeMode());
  Script({"90 00", "69 83"});
  PinRef response = Pin(kPinKindUnblock, 0x81, Hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"));
  PinRef fresh = UserPin("246810");
  reader_.commands.clear();
  EXPECT_EQ(card->UnblockPin(&response, &fresh), CKR_PIN_LOCKED_CARD);
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(reader_.commands[0], Command("00 82 00 01", Hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF")));
  EXPECT_EQ(Bytes(reader_.commands[1].begin(), reader_.commands[1].begin() + 4), Hex("00 2C 02 00"));
  EXPECT_EQ(TraceLines::Count("CardCrescendo - Unlock pin is locked"), 1u);

  // A refused response.
  Script({"63 00"});
  ByteString wrong{16, buffer.data()};
  EXPECT_EQ(card->ExternalAuthenticateRecord(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(TraceLines::Count("CardCrescendo - Failed to verify response"), 1u);
}

TEST_F(CardPivVariants, ReadTheirSerialNumbersFromTheirOwnAnswers) {
  const struct {
    bool swissbit;
    const char* answer;
    CK_RV rv;
    const char* serial;
  } cases[] = {
      // Feitian: the printable run from the twelfth byte before the end.
      {false, "9F7F2A 0102030405060708 FF 4654313233343536 00010203 90 00", CKR_OK, "FT123456"},
      {false, "9F7F2A 0102030405060708 4142 0003040506070809 90 00", CKR_FUNCTION_FAILED, nullptr},
      {false, "41424344 90 00", CKR_FUNCTION_FAILED, nullptr},
      {false, "6A 82", CKR_DEVICE_ERROR, nullptr},
      // Swissbit: bytes 3 to 7 as a 40-bit number.
      {true, "AABBCC 0100000001 DD 90 00", CKR_OK, "4294967297"},
      {true, "AABBCC 01000000 90 00", CKR_FUNCTION_FAILED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::unique_ptr<CCardPIV> card;
    if (c.swissbit) {
      card = Make<CCardSwissbit>(kSwissbitAtr);
    } else {
      card = Make<CCardFeitian>(kFeitianAtr);
    }
    reader_.commands.clear();
    Script({"90 00", c.answer, "90 00"});
    char text[32] = {};
    u32 length = sizeof text;
    EXPECT_EQ(card->GetSerialNumber(text, &length), c.rv);
    if (c.serial) {
      EXPECT_EQ(std::string(text, length), c.serial);
      // Kept: the second call sends nothing.
      const size_t sent = reader_.commands.size();
      length = sizeof text;
      EXPECT_EQ(card->GetSerialNumber(text, &length), CKR_OK);
      EXPECT_EQ(reader_.commands.size(), sent);
    }
    EXPECT_EQ(reader_.commands[1][1], c.swissbit ? 0x28 : 0xCA);
  }
  EXPECT_EQ(TraceLines::Count("CardSwissbit - Serial number (decimal): 4294967297"), 1u);
  EXPECT_EQ(TraceLines::Count("CardSwissbit - Response too short for serial number"), 1u);
  EXPECT_EQ(TraceLines::Count("CardIdentiv - Bad key size (must be 24 bytes)"), 0u);
  auto identiv = Make<CCardIdentiv>(kIdentivAtr);
  char text[32];
  u32 length = sizeof text;
  EXPECT_EQ(identiv->GetSerialNumber(text, &length), CKR_FUNCTION_FAILED);
}

TEST_F(CardPivVariants, ReadTheFeitianVersionAndIdentifierBeforeTheFirstObject) {
  const struct {
    const char* version;
    bool identifier;
  } cases[] = {
      {"0000000000000000 7101 0A0B0C 90 00", true},
      {"0000000000000000 7001 0A0B0C 90 00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto card = Make<CCardFeitian>(kFeitianAtr);
    reader_.commands.clear();
    if (c.identifier) {
      Script({c.version, "90 00", "31323334353637 90 00", "90 00", "53 00 90 00"});
    } else {
      Script({c.version, "53 00 90 00"});
    }
    u8 out[16];
    ByteString read{sizeof out, out};
    ASSERT_EQ(card->GetData(0x5FC102, &read), CKR_OK);
    EXPECT_EQ(Bytes(reader_.commands[0].begin(), reader_.commands[0].begin() + 10),
              Hex("80 E2 80 00 05 DF FF 02 80 01"));
    u8 major = 0;
    u8 minor = 0;
    card->GetVersion(&major, &minor);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(reader_.commands.size(), c.identifier ? 5u : 2u);
    if (c.identifier) {
      EXPECT_EQ(Bytes(reader_.commands[2].begin(), reader_.commands[2].begin() + 4), Hex("80 E3 03 00"));
      char text[16] = {};
      u32 length = sizeof text;
      ASSERT_EQ(card->GetSerialNumber(text, &length), CKR_OK);
      EXPECT_STREQ(text, "1234567");
    }
    read.length = sizeof out;
    const size_t sent = reader_.commands.size();
    Script({"53 00 90 00"});
    ASSERT_EQ(card->GetData(0x5FC102, &read), CKR_OK);
    EXPECT_EQ(reader_.commands.size(), sent + 1);
  }
  EXPECT_EQ(TraceLines::Count("CardFeitian - Version 113.1 (0A-0B-0C)"), 1u);
}

TEST_F(CardPivVariants, ChooseTheSwissbitAlgorithmOnEveryCall) {
  auto card = Make<CCardSwissbit>(kSwissbitAtr);
  const struct {
    u32 length;
    const char* setting;
    u8 algorithm;
  } cases[] = {{16, nullptr, 0x08}, {24, nullptr, 0x03}, {24, "yes", 0x0A}, {24, "no", 0x03},
               {32, nullptr, 0x0C}, {8, nullptr, 0x03},  {16, "yes", 0x08}};
  for (const auto& c : cases) {
    card->settings.clear();
    if (c.setting) card->settings["SmartCard PIV/ManagementKeyAES"] = c.setting;
    EXPECT_EQ(card->ManagementKeyAlgorithm(c.length), c.algorithm) << c.length;
  }
  EXPECT_EQ(TraceLines::Count("CardSwissbit - Using management key algorithm: 0x0A for key length 24"), 1u);
}

TEST_F(CardPivVariants, RetriesTheSwissbitChallengeWithTheOtherCipher) {
  auto card = Make<CCardSwissbit>(kSwissbitAtr);
  // 3DES refused; AES-192 gives a challenge whose response is refused.
  Script({"6A 80", "7C 12 81 10 000102030405060708090A0B0C0D0E0F 90 00", "69 82"});
  PinRef admin = KeyPin(FactoryKey());
  EXPECT_EQ(card->VerifyPin(&admin), CKR_DEVICE_ERROR);
  ASSERT_EQ(reader_.commands.size(), 3u);
  EXPECT_EQ(reader_.commands[0], Hex("00 87 03 9B 04 7C 02 81 00 0C"));
  EXPECT_EQ(reader_.commands[1], Hex("00 87 0A 9B 04 7C 02 81 00 20"));
  EXPECT_EQ(Bytes(reader_.commands[2].begin(), reader_.commands[2].begin() + 9),
            Hex("00 87 0A 9B 14 7C 12 82 10"));
  // An AES key asks for 32 bytes.
  reader_.commands.clear();
  Script({"6A 80", "6A 80"});
  PinRef aes = KeyPin(Bytes(16, 0x01));
  EXPECT_NE(card->VerifyPin(&aes), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 2u);
  EXPECT_EQ(reader_.commands[0], Hex("00 87 08 9B 04 7C 02 81 00 20"));
  EXPECT_EQ(reader_.commands[1], Hex("00 87 03 9B 04 7C 02 81 00 20"));
}

TEST_F(CardPivVariants, KeepNewManagementKeysOutOfTheDetailTrace) {
  SetDiagnosticMode(true);
  const Bytes key = Hex("5A5B5C5D5E5F606162636465666768696A6B6C6D6E6F7071");
  {
    auto card = Make<CCardYubiKey>(kYubiKeyAtr);
    Script({"05 07 01 90 00", "7C 12 81 10 000102030405060708090A0B0C0D0E0F 90 00", "90 00", "90 00"});
    PinRef old = KeyPin(FactoryKey());
    PinRef fresh = KeyPin(key);
    ASSERT_EQ(card->SetManagementKey(&old, &fresh), CKR_OK);
    EXPECT_EQ(reader_.commands.back()[1], 0xFF);
    EXPECT_EQ(reader_.commands.back()[5], 0x0A);  // the firmware's AES-192
  }
  {
    auto card = Make<CCardIdentiv>(kIdentivAtr);
    Script({"7C 0A 81 08 0102030405060708 90 00", "90 00", "90 00"});
    PinRef old = KeyPin(FactoryKey());
    PinRef fresh = KeyPin(key);
    ASSERT_EQ(card->SetManagementKey(&old, &fresh), CKR_OK);
  }
  EXPECT_EQ(TraceLines::Count("5A5B5C5D5E5F"), 0u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("00 FF FF FF ["), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("00 CF FF FF ["), 1u);
  // Other commands still show their data.
  auto card = Make<CCardIdentiv>(kIdentivAtr);
  u8 out[16];
  ByteString read{sizeof out, out};
  Script({"53 00 90 00"});
  card->GetData(0x5FC102, &read);
  EXPECT_EQ(TraceLines::Count("5C035FC102"), 1u) << TraceLines::Dump();
}

// A reader that names its serial number.
class SerialReader : public ScriptReader {
 public:
  CK_RV GetAttribute(u32 id, u8* buffer, u32* length) override {
    if (id != 0x10103 || serial.size() > *length) return CKR_FUNCTION_NOT_SUPPORTED;
    std::memcpy(buffer, serial.data(), serial.size());
    *length = static_cast<u32>(serial.size());
    return CKR_OK;
  }
  std::string serial;
};

TEST_F(CardPivVariants, TakeAnOlderYubiKeysSerialNumberFromTheReader) {
  const struct {
    const char* serial;
    CK_RV rv;
  } cases[] = {{"0004711", CKR_OK}, {"12", CKR_FUNCTION_FAILED}, {"", CKR_FUNCTION_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    SerialReader reader;
    reader.serial = c.serial;
    reader.answers.push_back(Hex("04 03 05 90 00"));
    CCardYubiKey card(&reader);
    char text[16] = {};
    u32 length = sizeof text;
    EXPECT_EQ(card.GetSerialNumber(text, &length), c.rv);
    if (c.rv == CKR_OK) {
      EXPECT_STREQ(text, c.serial);
    }
    ASSERT_EQ(reader.commands.size(), 1u);  // the version only, no serial command
    EXPECT_EQ(reader.commands[0][1], 0xFD);
  }
}

// The data of each command, chained parts joined.
std::vector<Bytes> Joined(const std::vector<Bytes>& commands) {
  std::vector<Bytes> out;
  bool open = false;
  for (const Bytes& c : commands) {
    Bytes data(c.begin() + 5, c.begin() + 5 + c[4]);
    if (open) {
      out.back().insert(out.back().end(), data.begin(), data.end());
    } else {
      Bytes head(c.begin(), c.begin() + 4);
      head[0] &= 0xEF;
      head.insert(head.end(), data.begin(), data.end());
      out.push_back(head);
    }
    open = c[0] & 0x10;
  }
  return out;
}

TEST_F(CardPivVariants, ImportKeysWithTheirOwnCommands) {
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->keyId = 0x9A;
  key->modulusBits = 2048;
  key->modulus.length = 256;
  std::memset(key->modulus.value, 0xC1, 256);
  key->publicExponent.length = 3;
  std::memcpy(key->publicExponent.value, "\x01\x00\x01", 3);
  key->privateExponent.length = 256;
  std::memset(key->privateExponent.value, 0xD1, 256);
  for (CardKeyValue256* part :
       {&key->prime1, &key->prime2, &key->exponent1, &key->exponent2, &key->coefficient}) {
    part->length = 128;
    std::memset(part->value, 0xE1, 128);
  }
  {
    auto card = Make<CCardSwissbit>(kSwissbitAtr);
    ASSERT_EQ(card->ImportKey(key.get()), CKR_OK);
    const auto sent = Joined(reader_.commands);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 12), Hex("00 24 07 9A 30 82 01 04 81 82 01 00"));
    EXPECT_EQ(sent[1], Hex("00 24 07 9A 30 05 82 03 01 00 01"));
    EXPECT_EQ(Bytes(sent[2].begin(), sent[2].begin() + 12), Hex("00 24 07 9A 30 82 01 04 83 82 01 00"));
    EXPECT_EQ(sent[2].size(), 4u + 8 + 256);
    EXPECT_EQ(TraceLines::Count("CardSwissbit - RSA key fully imported"), 1u);
    reader_.commands.clear();
    Script({"90 00", "90 00", "6A 80"});
    EXPECT_EQ(card->ImportKey(key.get()), CKR_DEVICE_ERROR);
    EXPECT_EQ(TraceLines::Count("CardSwissbit - Failed to import RSA public exponent, status: 0x6A80"), 1u);
  }
  {
    auto card = Make<CCardCrescendo>(kCrescendoAtr);
    reader_.commands.clear();
    ASSERT_EQ(card->ImportKey(key.get()), CKR_OK);
    ASSERT_EQ(reader_.commands.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const Bytes& c = reader_.commands[i];
      EXPECT_EQ(Bytes(c.begin(), c.begin() + 11),
                Hex(i < 4 ? "80 D8 80 9A 87 00 A3 81 82 81 80" : "80 D8 00 9A 87 00 A3 81 82 81 80"));
      EXPECT_EQ(c[5 + 0x87 - 1], 0x00);
    }
    reader_.commands.clear();
    Script({"90 00", "6A 80"});
    EXPECT_EQ(card->ImportKey(key.get()), CKR_FUNCTION_FAILED);
    EXPECT_EQ(reader_.commands.size(), 2u);
    key->keyType = kCardKeyEc;
    EXPECT_EQ(card->ImportKey(key.get()), CKR_FUNCTION_NOT_SUPPORTED);
  }
  // EC: the scalar, left-padded to the curve size.
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyEc;
  key->keyId = 0x9C;
  key->coordinateLength = 32;
  key->privateLength = 31;
  std::memset(key->privateValue, 0x77, 31);
  Bytes expected = Hex("06 20 00");
  expected.insert(expected.end(), 31, 0x77);
  {
    auto card = Make<CCardSwissbit>(kSwissbitAtr);
    reader_.commands.clear();
    ASSERT_EQ(card->ImportKey(key.get()), CKR_OK);
    EXPECT_EQ(reader_.commands.back(), Command("00 24 11 9C", expected));
  }
  {
    auto card = Make<CCardYubiKey>(kYubiKeyAtr);
    reader_.commands.clear();
    ASSERT_EQ(card->ImportKey(key.get()), CKR_OK);
    EXPECT_EQ(reader_.commands.back(), Command("00 FE 11 9C", expected));
  }
}

}  // namespace

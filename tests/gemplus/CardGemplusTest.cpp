// The Gemplus card base on a scripted reader: the classes the ATR table and
// configured names make, the status-word table, mechanisms by version,
// GPK transcripts (chip subtype, reads counted in words, serial number),
// version data, the FCP conditions, the MAC and key-derivation rules
// against known answers and OpenSSL, and the protected command layout
// against the in-process IDPrime simulator.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardGemXpresso.h"
#include "cards/CardGemplus.h"
#include "cards/CardGemplusGpk.h"
#include "cards/CardIdPrime940P15.h"
#include "cards/CardIdPrimeMd.h"
#include "cards/CardIdPrimeSis.h"
#include "cards/CardSettings.h"
#include "cards/CardTestSupport.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "gemplus/GemplusTestSetup.h"
#include "sim/IdPrimeSim.h"

namespace {

using gemplustest::HexOf;

// Reads two hex digits per byte. An odd last digit is dropped by the i + 1 bound, and empty text
// gives no bytes. std::stoi throws when a pair does not begin with a hex digit, so a mistyped
// constant normally ends the test instead of giving a wrong byte.
Bytes FromHex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// A card class with the protected state a test sets.
class ProbeCard : public CCardGemplus {
 public:
  // The version is written after the base constructor has run, so a test starts from 4.51 unless
  // it passes another, whatever the base class set. An empty ATR is passed on as length 0.
  ProbeCard(CReader* reader, const Bytes& atr, CardType type, u8 major = 4, u8 minor = 51)
      : CCardGemplus(reader, atr.data(), static_cast<u32>(atr.size())) {
    cardType_ = type;
    versionMajor_ = major;
    versionMinor_ = minor;
  }
  // Changes the length alone and loads no key. DeriveEcdhSessionKeys fills the session keys to
  // this length.
  void SetKeyLength(u32 length) { sm_.keyLength = length; }
  // The block size picks the MAC: the tests expect the 8-byte retail MAC with 8 and AES CMAC with
  // 16. It is also the width of the counter that is incremented.
  void SetBlockSize(u32 size) { sm_.blockSize = size; }
  // Points into the card's own state, so a test can write the counter before a call and read it
  // after. It is valid only while the card lives.
  u8* Counter() { return sm_.counter; }
  void SetVersionBytes(u8 major, u8 minor) {
    versionMajor_ = major;
    versionMinor_ = minor;
  }
};

// The blank-padded vendor or model field as text.
std::string Trimmed(const CCard& card, bool vendor) {
  // The field is not taken as zero-terminated: all 64 bytes go into the string, and the loop below
  // strips blanks and zeros from the end. Blanks inside a name stay, as in "IDPrime SIS".
  char field[64];
  if (vendor) {
    card.GetVendor(field, sizeof field);
  } else {
    card.GetModel(field, sizeof field);
  }
  std::string text(field, sizeof field);
  while (!text.empty() && (text.back() == ' ' || text.back() == 0)) text.pop_back();
  return text;
}

CardPath PathOf(std::initializer_list<u8> bytes) {
  CardPath path{};
  path.value = path.inlineStorage;
  const Bytes b(bytes);
  CardPathSet(&path, b.data(), static_cast<u32>(b.size()));
  return path;
}

// ---- factory -------------------------------------------------------------------------

TEST(CardGemplusFactory, AtrRowsChooseTheClass) {
  // Each row goes through the factory by ATR alone. Several rows share a class but not their
  // texts, so vendor and model are checked apart from the kind.
  const struct {
    const char* atr;
    int kind;  // 1 GPK, 2 GemXpresso, 3 SIS, 4 MD, 5 940 P15
    const char* vendor;
    const char* model;
    CardType type;
  } rows[] = {
      {"3BA70040188065A209010352", 1, "Gemalto", "GPK", kCardTypeGemplusGpk},
      {"3B7D96000080318065B083111111830A9000", 2, "Gemalto", "GemXpresso", kCardTypeGemXpresso},
      {"3B7F96000080318065B08523001F1202F0829000", 3, "Gemalto", "IDPrime SIS", kCardTypeGemXpresso},
      {"3B7F96000080318065B08503010F120FFE829000", 4, "Gemalto", "IDPrime MD", kCardTypeIdPrimeMd},
      {"3B7F96000080318065B0850400111202F0829000", 4, "Thales", "IDPrime 940 SIS", kCardTypeIdPrimeMd},
      {"3B7F96000080318065B0850401020304FF829000", 5, "Thales", "IDPrime 940 P15", kCardTypeIdPrime940P15},
      {"3BFF9600008131FE4380318065B0855956FB120FFE82900000", 4, "Thales", "eToken 5110", kCardTypeIdPrimeMd},
      {"3B88800132F35E1177879500E2", 4, "Thales", "IDPrime 3930", kCardTypeIdPrimeMd},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.atr);
    ScriptReader reader;
    const Bytes atr = FromHex(row.atr);
    // The factory returns a raw pointer that the caller owns. The reader is declared before the
    // card, so it outlives the card at the end of each pass.
    std::unique_ptr<CCard> card(
        CCardGemplus::CreateGemplusCardForAtr(&reader, atr.data(), static_cast<u32>(atr.size())));
    ASSERT_TRUE(card);
    EXPECT_EQ(dynamic_cast<CCardGemplusGpk*>(card.get()) != nullptr, row.kind == 1);
    EXPECT_EQ(dynamic_cast<CCardGemXpresso*>(card.get()) != nullptr, row.kind == 2);
    EXPECT_EQ(dynamic_cast<CCardIdPrimeSis*>(card.get()) != nullptr, row.kind == 3);
    EXPECT_EQ(dynamic_cast<CCardIdPrime940P15*>(card.get()) != nullptr, row.kind == 5);
    // Kinds 4 and 5 both pass this cast, because the 940 P15 class derives from the MD class. The
    // line above is what tells the two apart.
    EXPECT_EQ(dynamic_cast<CCardIdPrimeMd*>(card.get()) != nullptr, row.kind >= 4);
    EXPECT_EQ(Trimmed(*card, true), row.vendor);
    EXPECT_EQ(Trimmed(*card, false), row.model);
    EXPECT_EQ(card->GetCardType(), row.type);
  }
  ScriptReader reader;
  // An ATR that no row matches gives null, not a default card, so callers must test the result.
  const Bytes other = FromHex("3B8F8001804F0CA000000306030001000000006A");
  EXPECT_EQ(CCardGemplus::CreateGemplusCardForAtr(&reader, other.data(), static_cast<u32>(other.size())),
            nullptr);
}

TEST(CardGemplusFactory, ConfiguredNamesChooseTheClass) {
  const struct {
    const char* name;
    int kind;  // 0 none, 1 GPK, 2 GemXpresso, 3 SIS, 4 MD, 5 940 P15
    const char* model;
  } rows[] = {
      {"GPK", 1, "GPK"},
      {"GemXpresso Pro", 2, "GemXpresso"},
      {"IDPrime SIS", 3, "IDPrime SIS"},
      {"IDPrime 940 P15", 5, "IDPrime 940 P15"},
      // The first row whose model begins the name, with that row's texts.
      {"IDPrime MD 3810 v4.40", 4, "IDPrime MD 3810"},
      {"eToken Fusion", 4, "eToken Fusion"},
      {"IDPrime MD", 4, "IDPrime MD"},
      {"IDPrime MD 9999", 4, "IDPrime MD"},
      {"CardOS", 0, nullptr},
  };
  // All rows use this one ATR, which the ATR table gives to an IDPrime MD. A GPK or SIS result can
  // therefore come only from the name.
  const Bytes atr = FromHex("3B7F96000080318065B08503010F120FFE829000");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptReader reader;
    std::unique_ptr<CCard> card(
        CCardGemplus::CreateGemplusCardByName(row.name, &reader, atr.data(), static_cast<u32>(atr.size())));
    // Null is the right answer for kind 0, and the next line then leaves the pass before the card
    // is used.
    ASSERT_EQ(card != nullptr, row.kind != 0);
    if (!card) continue;
    // Kind 4 has no cast of its own here. It shows as four failed casts together with the expected
    // model text, so "IDPrime MD 9999" must fall back to the plain "IDPrime MD" row.
    EXPECT_EQ(dynamic_cast<CCardGemplusGpk*>(card.get()) != nullptr, row.kind == 1);
    EXPECT_EQ(dynamic_cast<CCardGemXpresso*>(card.get()) != nullptr, row.kind == 2);
    EXPECT_EQ(dynamic_cast<CCardIdPrimeSis*>(card.get()) != nullptr, row.kind == 3);
    EXPECT_EQ(dynamic_cast<CCardIdPrime940P15*>(card.get()) != nullptr, row.kind == 5);
    EXPECT_EQ(Trimmed(*card, false), row.model);
  }
}

TEST(CardGemplusFactory, ListsEveryRow) {
  u32 length = 0;
  // With a null buffer the call only reports the length needed; the second call fills a string of
  // that size. Both calls must pass the same flag, or the length may not fit the text.
  ASSERT_EQ(CCardGemplus::GetGemplusAtrList(nullptr, &length, true), CKR_OK);
  std::string text(length, '\0');
  ASSERT_EQ(CCardGemplus::GetGemplusAtrList(text.data(), &length, true), CKR_OK);
  // Every row ends in one semicolon, so their count proves that no row was left out. The entry
  // below shows the form: model, comma, ATR, semicolon, with two dashes in the places of the third
  // and the last byte.
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), static_cast<long>(kGemplusAtrRows));
  EXPECT_NE(text.find("IDPrime 940 SIS,3BFF--00008131FE4380318065B0850400111202F0829000--;"),
            std::string::npos);
}

// ---- status words and mechanisms --------------------------------------------------------

TEST(CardGemplus, StatusWordTable) {
  ScriptReader reader;
  // The mapping works on the number alone: no answer is scripted and no command is needed.
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  // The expected values are PKCS #11 return codes: 0x30 device error, 0x31 device memory, 0xA0
  // wrong PIN, 0xA4 locked PIN. 0x6112 and 0x6C08 carry a length in their low byte and count as
  // success, while 0x63C2, which carries the tries left, is a wrong PIN.
  const struct {
    u16 sw;
    CK_RV rv;
  } rows[] = {
      {0x9000, 0},
      {0x6112, 0},
      {0x6C08, 0},
      {0x63C2, 0xA0},
      {0x6981, 0x80000004},
      {0x6983, 0xA4},
      {0x6984, 0xA4},
      {0x9840, 0xA4},
      {0x9880, 0xA4},
      {0x6A84, 0x31},
      {0x9210, 0x31},
      {0x9240, 0x31},
      {0x9850, 0x31},
      {0x9400, 0x30},
      {0x9404, 0x30},
      {0x9804, 0x30},
      {0x9810, 0x30},
      {0x6700, 0x30},
      {0x6982, 0x30},
      {0x6A82, 0x30},
      {0x6D00, 0x30},
      {0x6F00, 0x30},
      {0x9504, 0xA0},
      // Other 9x00 answers are not success.
      {0x9300, 0x30},
      {0x9F00, 0x30},
  };
  for (const auto& row : rows) EXPECT_EQ(card.MapStatusWord(row.sw), row.rv) << std::hex << row.sw;
  // A 62xx warning is not taken as success either, although data may come with such an answer.
  EXPECT_EQ(card.MapStatusWord(0x6283), CKR_DEVICE_ERROR);
}

TEST(CardGemplus, MechanismsFollowTheVersion) {
  ScriptReader reader;
  // Version 3.0 lies below what the further mechanisms need, so the list shrinks to two and 0x1041
  // is unknown to the card.
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd, 3, 0);
  MechanismInfo info{};
  EXPECT_EQ(card.GetMechanismInfo(0x1041, &info), CKR_MECHANISM_INVALID);
  u32 list[7] = {};
  u32 count = 7;
  ASSERT_EQ(card.GetMechanismList(list, &count), CKR_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0], 0x0000u);
  EXPECT_EQ(list[1], 0x0001u);
  // Room for three would hold the two mechanisms of this version, yet the call fails: the capacity
  // is compared with the full seven. The null query below also answers seven, so a caller should
  // size its array by that and then use the count of the filled call.
  count = 3;
  EXPECT_EQ(card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(card.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 7u);

  // From here the same card object answers as version 4.40. The list follows the version at the
  // time of the call, not the one at construction.
  card.SetVersionBytes(4, 40);
  count = 7;
  ASSERT_EQ(card.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 7u);
  info = {};
  ASSERT_EQ(card.GetMechanismInfo(0x0001, &info), CKR_OK);
  EXPECT_EQ(info.maxKeySize, 4096u);
  EXPECT_EQ(info.flags, 0x67B01u);
  ASSERT_EQ(card.GetMechanismInfo(0x1050, &info), CKR_OK);
  EXPECT_EQ(info.minKeySize, 256u);
  EXPECT_EQ(info.maxKeySize, 521u);
  EXPECT_EQ(card.GetMechanismInfo(0x0003, &info), CKR_MECHANISM_INVALID);
  // At 4.30 the key size limit is 2048, where 4.40 gave 4096 above. The version is compared down
  // to the minor number, not by the major number alone.
  card.SetVersionBytes(4, 30);
  ASSERT_EQ(card.GetMechanismInfo(0x0000, &info), CKR_OK);
  EXPECT_EQ(info.maxKeySize, 2048u);
}

// ---- GPK transcripts ----------------------------------------------------------------------

TEST(CardGemplusGpk, ChipSubtypeAndReadsCountedInWords) {
  ScriptReader reader;
  // Reads are addressed in four-byte words, so a part must be a multiple of four: with 255
  // allowed, the largest is 252 (0xFC). That leaves 300 - 252 = 48 (0x30) bytes for the second
  // part.
  reader.SetMaxTransfer(255);
  // The order matters. Construction uses up the first three answers; the fourth stays in the queue
  // for the file selection that ReadFile makes later.
  reader.answers = {
      {0x01, 0x08, 0x00, 0x00, 0x90, 0x00},  // chip information
      {0x90, 0x00},                          // card manager
      {0x6A, 0x88},                          // no version data
      {0x62, 0x03, 0x82, 0x01, 0x01, 0x90, 0x00},
  };
  const Bytes atr = FromHex("3BA70040188065A209010352");
  CCardGemplusGpk card(&reader, atr.data(), static_cast<u32>(atr.size()));
  // The second byte of the chip information, 0x08, makes the subtype. The answer is shorter than
  // the 0x0D bytes asked for and is still accepted.
  EXPECT_EQ(card.GetCardType(), kCardTypeGemplusGpk8);
  EXPECT_EQ(HexOf(reader.commands[0]), "80C002A40D");
  EXPECT_EQ(HexOf(reader.commands[1]), "00A4040008A000000018434D0000");
  Bytes part1(0xFC, 0x11);
  part1.push_back(0x90);
  part1.push_back(0x00);
  Bytes part2(0x30, 0x22);
  part2.push_back(0x90);
  part2.push_back(0x00);
  reader.answers.push_back(part1);
  reader.answers.push_back(part2);
  // Drops the commands sent at construction, so the indexes below start at the file selection.
  reader.commands.clear();
  CardPath path = PathOf({0x00, 0x10});
  // The reference serves here as a starting offset in bytes, and the first read sends it as word
  // 2.
  path.reference = 8;
  Bytes buffer(300);
  ByteString out{300, buffer.data()};
  ASSERT_EQ(card.ReadFile(&path, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(out.length, 300u);
  // The file answer holds no size element (tag 81), so 4096 is a default and not something the
  // card said.
  EXPECT_EQ(card.FileSize(), 4096u);
  // The version was read at construction; the words of offsets 8 and 260.
  ASSERT_EQ(reader.commands.size(), 3u);
  EXPECT_EQ(HexOf(reader.commands[0]), "00A4000002001000");
  // The offset field counts words: 8 / 4 = 2 for the first part, then (8 + 252) / 4 = 65, which is
  // 0x41, for the second. A start that is not a multiple of four could not be written this way.
  EXPECT_EQ(HexOf(reader.commands[1]), "00B00002FC");
  EXPECT_EQ(HexOf(reader.commands[2]), "00B0004130");

  reader.commands.clear();
  reader.answers = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB, 0x90, 0x00}};
  char serial[17] = {};
  // The capacity of 17 goes in and the number of digits comes out, 16 for eight bytes, without the
  // terminator.
  u32 length = sizeof serial;
  ASSERT_EQ(card.GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(length, 16u);
  EXPECT_STREQ(serial, "01020304050607AB");
  EXPECT_EQ(HexOf(reader.commands[0]), "80C002A008");
  // Fifteen characters cannot hold the sixteen digits. The failure is a device error, not
  // CKR_BUFFER_TOO_SMALL, so a caller cannot learn the needed size from it.
  length = 15;
  EXPECT_EQ(card.GetSerialNumber(serial, &length), CKR_DEVICE_ERROR);
}

TEST(CardGemplusGpk, OtherChipsKeepTheBaseType) {
  // Only a good answer with 08 or 09 in the second byte names a subtype. The third row has the 08
  // but a failing status word, and the fourth is too short to hold a status word at all; both keep
  // the base type.
  const struct {
    Bytes answer;
    CardType type;
  } rows[] = {
      {{0x01, 0x09, 0x90, 0x00}, kCardTypeGemplusGpk9},
      {{0x01, 0x07, 0x90, 0x00}, kCardTypeGemplusGpk},
      {{0x01, 0x08, 0x6A, 0x82}, kCardTypeGemplusGpk},
      {{0x90}, kCardTypeGemplusGpk},
  };
  for (const auto& row : rows) {
    ScriptReader reader;
    reader.answers = {row.answer};
    CCardGemplusGpk card(&reader, nullptr, 0);
    EXPECT_EQ(card.GetCardType(), row.type) << HexOf(row.answer);
  }
}

// ---- version data and conditions ------------------------------------------------------------

TEST(CardGemplus, VersionDataForms) {
  const struct {
    Bytes answer;
    u8 major;
    u8 minor;
  } rows[] = {
      {{0xDF, 0x30, 0x05, 'v', '4', '.', '4', '1', 0x90, 0x00}, 4, 41},
      {{0xDF, 0x30, 0x07, '3', '.', '2', '.', '5', '.', '0', 0x90, 0x00}, 3, 25},
      {{0xDF, 0x30, 0x05, 'x', '4', '.', '4', '1', 0x90, 0x00}, 1, 0},
      {{0xDF, 0x30, 0x05, 'v', '4', '.', '4', 0x90, 0x00}, 1, 0},
      {{0x6A, 0x88}, 1, 0},
  };
  for (const auto& row : rows) {
    ScriptReader reader;
    reader.answers = {{0x90, 0x00}, row.answer};
    // Starts at 0.0, so an expected 1.0 proves that the selection wrote the fallback and did not
    // just leave the old value.
    ProbeCard card(&reader, {}, kCardTypeIdPrimeMd, 0, 0);
    const Bytes aid = IdPrimeSim::MdAid();
    ASSERT_EQ(card.SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
    u8 major = 0;
    u8 minor = 0;
    card.GetVersion(&major, &minor);
    EXPECT_EQ(major, row.major) << HexOf(row.answer);
    EXPECT_EQ(minor, row.minor) << HexOf(row.answer);
    // Command 0 is the selection itself. The version request follows it at once and asks for ten
    // bytes, room for the tag, its length and seven characters.
    EXPECT_EQ(HexOf(reader.commands[1]), "00CADF300A");
  }
}

TEST(CardGemplus, GetDataExactFollowsTheLength) {
  ScriptReader reader;
  // The first answer, 6C05, says that five bytes are right. The request is then repeated with 05
  // as its length, and the data of the second answer is returned without its status word.
  reader.answers = {{0x6C, 0x05}, {1, 2, 3, 4, 5, 0x90, 0x00}};
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  u8 buffer[16];
  u32 length = 0;
  EXPECT_TRUE(card.GetDataExact(0xDF, 0x30, buffer, &length, 10, sizeof buffer));
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(HexOf(reader.commands[1]), "00CADF3005");
  // Asking for 20 bytes with room for 16 is refused.
  EXPECT_FALSE(card.GetDataExact(0xDF, 0x30, buffer, &length, 20, sizeof buffer));
  // The card names 0x40 = 64 bytes, more than the 16 there is room for, so nothing may be copied.
  // The length still comes back as 64, which tells the caller what a larger buffer needs.
  reader.answers = {{0x6C, 0x40}};
  EXPECT_FALSE(card.GetDataExact(0xDF, 0x30, buffer, &length, 10, sizeof buffer));
  EXPECT_EQ(length, 0x40u);
}

TEST(CardGemplus, FcpConditions) {
  // Tag 81 gives the size and tag 8C the conditions. The first byte of 8C says which are present:
  // bit 0x01 for read, taken from the last byte, and bit 0x02 for update, taken from the byte
  // before it. So 03 40 00 gives update 0x40 and read 0x00, while 01 12 34 gives read 0x34 and
  // leaves 0x12 unused, as the update bit is clear.
  const struct {
    Bytes fcp;
    u8 read;
    u8 update;
    u32 size;
  } rows[] = {
      {{0x62, 0x0B, 0x81, 0x02, 0x01, 0x00, 0x8C, 0x03, 0x03, 0x40, 0x00}, 0x00, 0x40, 0x100},
      {{0x62, 0x0B, 0x81, 0x02, 0x00, 0x20, 0x8C, 0x03, 0x01, 0x12, 0x34}, 0x34, 0x00, 0x20},
      {{0x62, 0x05, 0x82, 0x01, 0x01, 0x00, 0x00}, 0x00, 0x00, 0},
      // A condition value that runs past the answer names nothing.
      {{0x62, 0x07, 0x81, 0x02, 0x00, 0x10, 0x8C, 0x09, 0x03}, 0x00, 0x00, 0x10},
  };
  for (const auto& row : rows) {
    ScriptReader reader;
    Bytes answer = row.fcp;
    answer.push_back(0x90);
    answer.push_back(0x00);
    reader.answers = {answer};
    ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
    CardPath path = PathOf({0x3F, 0x00, 0x02, 0x01});
    ASSERT_EQ(card.SelectPath(&path), CKR_OK);
    EXPECT_EQ(card.ReadCondition(), row.read) << HexOf(row.fcp);
    EXPECT_EQ(card.UpdateCondition(), row.update) << HexOf(row.fcp);
    EXPECT_EQ(card.FileSize(), row.size) << HexOf(row.fcp);
    // The leading 3F00 is not sent: the selection by path starts at the master file, so only 0201
    // goes out.
    EXPECT_EQ(HexOf(reader.commands[0]), "00A4080002020100");
  }
}

// A file that asks for secure messaging on a card that has no key: the
// selection is made once, and its READ BINARY is refused rather than sent in
// plain.
TEST(CardGemplus, SecureFileWithoutKeyFailsClosed) {
  ScriptReader reader;
  // The 8C value 01 40 holds a read condition alone, and 0x40 is what asks for secure messaging.
  reader.answers = {{0x62, 0x0A, 0x81, 0x02, 0x00, 0x20, 0x8C, 0x02, 0x01, 0x40, 0x90, 0x00}};
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  CardPath path = PathOf({0x3F, 0x00, 0x02, 0x01});
  Bytes buffer(32);
  ByteString out{32, buffer.data()};
  EXPECT_EQ(card.ReadFile(&path, &out, nullptr, 0), CKR_DEVICE_ERROR);
  EXPECT_EQ(card.ReadCondition(), 0x40);
  EXPECT_FALSE(card.SecureMessagingOn());
  // Byte 1 of a command is its instruction, and 0xB0 is READ BINARY. The return code alone would
  // not show whether a plain read had gone out first, so every command is checked.
  for (const Bytes& command : reader.commands) EXPECT_NE(command[1], 0xB0) << HexOf(command);
}

// Likewise a write to a file whose update condition asks for it.
TEST(CardGemplus, SecureUpdateWithoutKeyFailsClosed) {
  ScriptReader reader;
  // Here only the update condition is 0x40; the read condition is 0x00. The refusal must therefore
  // come from the condition of the operation asked for, not from any condition of the file.
  reader.answers = {{0x62, 0x0B, 0x81, 0x02, 0x00, 0x20, 0x8C, 0x03, 0x03, 0x40, 0x00, 0x90, 0x00}};
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  CardPath path = PathOf({0x3F, 0x00, 0x02, 0x01});
  Bytes data(16, 0x01);
  ByteString in{16, data.data()};
  EXPECT_EQ(card.WriteFile(&path, &in, nullptr), CKR_DEVICE_ERROR);
  EXPECT_EQ(card.UpdateCondition(), 0x40);
  // 0xD6 is UPDATE BINARY: the data must not leave in plain even if the call then fails.
  for (const Bytes& command : reader.commands) EXPECT_NE(command[1], 0xD6) << HexOf(command);
}

TEST(CardGemplus, PinReferenceAndTriesFromGetData) {
  ScriptReader reader;
  IdPrimeSim sim;
  sim.SetPin(0x11, "1234", "87654321", 2);
  // While a card is set, the reader takes its answers from the simulator; the test sets it back to
  // null below to use scripted bytes again.
  reader.card = &sim;
  ProbeCard card(&reader, IdPrimeSim::MdAtr(), kCardTypeIdPrimeMd);
  EXPECT_EQ(card.GetPinReference(1), 0x11);
  // An index with no PIN behind it gives 0, so callers must treat 0 as no reference.
  EXPECT_EQ(card.GetPinReference(5), 0x00);
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.reference = 0x11;
  EXPECT_EQ(card.GetPinTries(&pin, true), 2u);
  // A malformed list gives no reference.
  reader.card = nullptr;
  // The outer length says 9 but only 8 bytes follow. The inner element is whole and names 0x11, so
  // the expected 0 shows that the outer length is checked before its content is used.
  reader.answers = {{0x7B, 0x09, 0xA4, 0x06, 0x83, 0x01, 0x11, 0x95, 0x01, 0x08, 0x90, 0x00}};
  EXPECT_EQ(card.GetPinReference(1), 0x00);
}

TEST(CardGemplus, ChangeAndUnblockForms) {
  // The extended form puts one byte with the length of the old secret before the two values. For
  // the change that is 1 + 4 + 4 = 9 data bytes, against 8 in the plain form. The unblock takes
  // that form only on the GemXpresso row, 1 + 8 + 4 = 13 (0x0D); the MD card sends 8 + 4 = 12
  // (0x0C) in both versions.
  const struct {
    CardType type;
    u8 minor;
    const char* change;
    const char* unblock;
  } rows[] = {
      // Extended commands: odd tens digit of the minor version.
      {kCardTypeIdPrimeMd, 51, "8024001109043132333435363738", "002C00110C383736353433323135363738"},
      {kCardTypeIdPrimeMd, 41, "00240011083132333435363738", "002C00110C383736353433323135363738"},
      {kCardTypeGemXpresso, 51, "8024001109043132333435363738", "802C00110D08383736353433323135363738"},
  };
  for (const auto& row : rows) {
    ScriptReader reader;
    ProbeCard card(&reader, {}, row.type, 4, row.minor);
    PinRef oldPin{};
    oldPin.kind = kPinKindUser;
    oldPin.reference = 0x11;
    oldPin.length = 4;
    std::memcpy(oldPin.value, "1234", 4);
    // The copy brings the kind, the reference and the length of 4 along, so a new value of another
    // size would need its length set too.
    PinRef newPin = oldPin;
    std::memcpy(newPin.value, "5678", 4);
    // The PUK keeps reference 0x11, since the command names the PIN to unblock and not the PUK.
    PinRef puk = oldPin;
    puk.length = 8;
    std::memcpy(puk.value, "87654321", 8);
    ASSERT_EQ(card.ChangePin(&oldPin, &newPin), CKR_OK);
    ASSERT_EQ(card.UnblockPin(&puk, &newPin), CKR_OK);
    ASSERT_EQ(reader.commands.size(), 2u);
    EXPECT_EQ(HexOf(reader.commands[0]), row.change);
    EXPECT_EQ(HexOf(reader.commands[1]), row.unblock);
  }
}

// ---- MAC, cipher and session keys against known answers ---------------------------------------

TEST(CardGemplusCrypto, RetailMacKnownAnswer) {
  ScriptReader reader;
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  card.SetBlockSize(8);
  // The ICAO 9303 worked example of secure messaging.
  const Bytes key = FromHex("F1CB1F1FB5ADF208806B89DC579DC1F8");
  const Bytes counter = FromHex("887022120C06C227");
  // These 19 bytes hold the command header already padded to eight, then the data object.
  // SmComputeMac puts the counter in front and pads the end itself: 8 + 19 + 5 = 32 bytes.
  const Bytes data = FromHex("0CA4020C800000008709016375432908C044F6");
  u8 mac[8];
  ASSERT_TRUE(
      card.SmComputeMac(key.data(), 16, counter.data(), data.data(), static_cast<u32>(data.size()), mac));
  EXPECT_EQ(HexOf(Bytes(mac, mac + 8)), "BF8B92D635FF24F8");
  // SmVerifyMac expects the MAC as the last block of the data and is given the size of both
  // together.
  Bytes framed = data;
  framed.insert(framed.end(), mac, mac + 8);
  EXPECT_TRUE(
      card.SmVerifyMac(key.data(), 16, counter.data(), framed.data(), static_cast<u32>(framed.size())));
  // One changed bit in the header part must be enough to refuse the message.
  framed[3] ^= 1;
  EXPECT_FALSE(
      card.SmVerifyMac(key.data(), 16, counter.data(), framed.data(), static_cast<u32>(framed.size())));
  // Eight bytes are the size of the MAC alone. With no data before it there is nothing to verify,
  // and the call fails.
  EXPECT_FALSE(card.SmVerifyMac(key.data(), 16, counter.data(), framed.data(), 8));
}

// An independent reference for the card's CMAC. It adds neither counter nor padding, so the caller
// passes the input exactly as the card is expected to build it. The key must have 16 bytes for the
// cipher named here.
Bytes OpenSslCmac(const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0), OSSL_PARAM_END};
  Bytes out(16);
  size_t n = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

TEST(CardGemplusCrypto, AesCmacOfPaddedInput) {
  ScriptReader reader;
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  card.SetBlockSize(16);
  const Bytes key = FromHex("2B7E151628AED2A6ABF7158809CF4F3C");
  const Bytes counter = FromHex("000102030405060708090A0B0C0D0E0F");
  // The lengths lie on both sides of the block border. With 16 bytes the 0x80 no longer fits in
  // the data's block, so a whole block is added: 16 + 16 + 1 grows to 48. With 15 it just fits and
  // the total stays 32.
  for (size_t length : {size_t{1}, size_t{4}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
    const Bytes data(length, 0x5C);
    Bytes padded = counter;
    padded.insert(padded.end(), data.begin(), data.end());
    padded.push_back(0x80);
    while (padded.size() % 16) padded.push_back(0);
    u8 mac[16];
    ASSERT_TRUE(
        card.SmComputeMac(key.data(), 16, counter.data(), data.data(), static_cast<u32>(length), mac));
    EXPECT_EQ(HexOf(Bytes(mac, mac + 16)), HexOf(OpenSslCmac(key, padded))) << length;
  }
  // Without a counter the zero block leads.
  const Bytes data(4, 0x99);
  // A null counter does not shorten the input: 16 zero bytes take its place, and 16 + 4 + 1 = 21
  // bytes are filled up to 32.
  Bytes padded(16, 0);
  padded.insert(padded.end(), data.begin(), data.end());
  padded.push_back(0x80);
  padded.resize(32, 0);
  u8 mac[16];
  ASSERT_TRUE(card.SmComputeMac(key.data(), 16, nullptr, data.data(), 4, mac));
  EXPECT_EQ(HexOf(Bytes(mac, mac + 16)), HexOf(OpenSslCmac(key, padded)));
}

TEST(CardGemplusCrypto, CounterIncrement) {
  // The counter is one big-endian number as wide as the block. FF at the end carries into the byte
  // before it, and all FF wraps to zero without an error.
  const struct {
    u32 block;
    const char* before;
    const char* after;
  } rows[] = {
      {8, "00000000000000FF", "0000000000000100"},
      {8, "FFFFFFFFFFFFFFFF", "0000000000000000"},
      {16, "000000000000000000000000000000FF", "00000000000000000000000000000100"},
      {16, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "00000000000000000000000000000000"},
  };
  for (const auto& row : rows) {
    ScriptReader reader;
    ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
    card.SetBlockSize(row.block);
    const Bytes before = FromHex(row.before);
    std::memcpy(card.Counter(), before.data(), before.size());
    card.IncrementSendSequenceCounter();
    EXPECT_EQ(HexOf(Bytes(card.Counter(), card.Counter() + row.block)), row.after);
  }
}

Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

TEST(CardGemplusCrypto, EcdhSessionKeys) {
  ScriptReader reader;
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  // The P-256 shared secret of RFC 5903, and a P-521-sized one.
  const Bytes z256 = FromHex("D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE");
  // Made-up bytes serve here, as only the length matters to the derivation: 521 bits need 66
  // bytes.
  Bytes z521(66);
  for (size_t i = 0; i < z521.size(); ++i) z521[i] = static_cast<u8>(i * 7 + 1);
  // The two rows differ in the order of the hash input. The first hashes the secret and then the
  // four-byte counter; the second hashes the counter, the secret and one more byte, 0x20, which
  // makes 4 + 66 + 1 = 71 bytes.
  const struct {
    const Bytes* z;
    bool counterFirst;
    u32 keyLength;
  } rows[] = {{&z256, false, 16}, {&z521, true, 32}};
  for (const auto& row : rows) {
    card.SetKeyLength(row.keyLength);
    ASSERT_TRUE(card.DeriveEcdhSessionKeys(row.z->data(), static_cast<u32>(row.z->size())));
    // Counter 1 gives the encryption key and counter 2 the MAC key, from the same secret. Swapping
    // them would still give two valid-looking keys, so each is compared with its own digest.
    for (u8 counter : {u8{1}, u8{2}}) {
      Bytes input;
      const Bytes be = {0, 0, 0, counter};
      if (row.counterFirst) {
        input = be;
        input.insert(input.end(), row.z->begin(), row.z->end());
        input.push_back(0x20);
      } else {
        input = *row.z;
        input.insert(input.end(), be.begin(), be.end());
      }
      const Bytes expected = Sha256(input);
      const u8* got = counter == 1 ? card.SmState().sessionEncKey : card.SmState().sessionMacKey;
      // The key is the front of the SHA-256 digest: its first 16 bytes in the first row, all 32 in
      // the second.
      const u32 keyLength = card.SmState().keyLength;
      EXPECT_EQ(HexOf(Bytes(got, got + keyLength)),
                HexOf(Bytes(expected.begin(), expected.begin() + keyLength)));
    }
  }
}

TEST(CardGemplusCrypto, UnmaskInvertsTheMask) {
  ScriptReader reader;
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  Bytes key(66);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(i);
  const std::string certificate = "7F2112345678";
  Bytes masked = gemplustest::Mask(key, certificate);
  // Without this check a mask that changes nothing would let the test pass.
  EXPECT_NE(masked, key);
  // Works in place and keeps the length. The certificate text must be the very one used for
  // masking, since the mask is made from it.
  card.UnmaskTerminalKey(masked.data(), static_cast<u32>(masked.size()), certificate.c_str());
  EXPECT_EQ(masked, key);
}

TEST(CardGemplusCrypto, MasterKeyNames) {
  ScriptReader reader;
  ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
  u8 key[32];
  // After "clear," the key stands in hex and must have exactly the size asked for: 32 digits make
  // 16 bytes. The same text is refused for 32 bytes below, and so is a text with an odd number of
  // digits.
  EXPECT_TRUE(card.GetMasterKey("clear,00112233445566778899AABBCCDDEEFF", key, 16));
  EXPECT_EQ(HexOf(Bytes(key, key + 16)), "00112233445566778899AABBCCDDEEFF");
  EXPECT_FALSE(card.GetMasterKey("clear,00112233445566778899AABBCCDDEEFF", key, 32));
  EXPECT_FALSE(card.GetMasterKey("clear,0011223344556677889", key, 16));
  EXPECT_FALSE(card.GetMasterKey("Unknown", key, 16));
  // No issuer key is built in: without its protected setting there is none.
  EXPECT_FALSE(card.GetMasterKey("RPS", key, 16));
  EXPECT_TRUE(card.GetMasterKey("Comda", key, 16));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16), "VELKO_DEMOTOKENS");
  // The key behind this name has 16 bytes, and a request for 32 is refused, not filled up.
  EXPECT_FALSE(card.GetMasterKey("Comda", key, 32));
}

}  // namespace

namespace {

using gemplustest::HexOf;

TEST(CardGemplusCrypto, MalformedEccInfoSendsNothing) {
  // Each text breaks the form in another way: a number of one digit, a digit that is not hex, a
  // semicolon for the comma, three digits, and no fields at all.
  for (const char* info : {"ECC,1", "ECC,0G,secp256r1", "ECC;01", "ECC,012,secp256r1", "ECC"}) {
    ScriptReader reader;
    ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
    u8 secret[66];
    u32 length = 0;
    EXPECT_FALSE(card.AgreeEcdhSessionKey(info, secret, &length, sizeof secret)) << info;
    // The text must be checked in full before the first command, so a bad setting leaves the
    // card's state as it was.
    EXPECT_TRUE(reader.commands.empty()) << info;
  }
}

TEST(CardGemplus, KeyAccessFromTheReadCondition) {
  // What counts as allowed depends on the object. A card key must be unreadable (0xFF), so free
  // reading (0x00) refuses it. A private object needs the condition of its own PIN: reference 0x81
  // goes with 0x11 but not with 0x12. The equal pair 0x01 and 0x01 is refused, so plain equality
  // is not the rule. An object with neither flag must be free to read.
  const struct {
    u8 condition;
    u32 flags;
    u32 reference;
    bool allowed;
  } rows[] = {
      {0xFF, kObjectCardKey, 1, true},
      {0x00, kObjectCardKey, 1, false},
      {0x11, kObjectPrivate, 0x81, true},
      {0x12, kObjectPrivate, 0x81, false},
      {0x01, kObjectPrivate, 0x01, false},
      {0x00, 0, 0, true},
      {0x11, 0, 0, false},
  };
  for (const auto& row : rows) {
    ScriptReader reader;
    reader.answers = {
        {0x62, 0x0B, 0x81, 0x02, 0x00, 0x20, 0x8C, 0x03, 0x01, 0x00, row.condition, 0x90, 0x00}};
    ProbeCard card(&reader, {}, kCardTypeIdPrimeMd);
    CardPath path = PathOf({0x3F, 0x00, 0x02, 0x01});
    // Starts as the opposite of the expected value, so a call that returns CKR_OK without writing
    // the result fails the test.
    bool allowed = !row.allowed;
    ASSERT_EQ(card.CheckKeyAccess(&path, row.reference, row.flags, &allowed), CKR_OK);
    EXPECT_EQ(allowed, row.allowed) << std::hex << int{row.condition} << " " << row.flags;
  }
}

TEST(CardGemplus, ReadStopsAtTheEndOfTheElementsOrAZeroPart) {
  // With a TLV count the read ends with the first element; on a GemXpresso
  // a part of zeros ends it without one.
  const struct {
    CardType type;
    u32 count;
    Bytes first;
    u32 expected;
  } rows[] = {
      {kCardTypeIdPrimeMd, 1,
       [] {
         // The element is 2 + 3 = 5 bytes long. The 0x55 filling after it stands for the unused
         // rest of the file and must not be counted in the length.
         Bytes b = {0x30, 0x03, 1, 2, 3};
         b.resize(16, 0x55);
         return b;
       }(),
       5},
      {kCardTypeIdPrimeMd, 1, Bytes(16, 0x00), 0},
      {kCardTypeGemXpresso, 0, Bytes(16, 0x00), 16},
      {kCardTypeIdPrimeMd, 0, Bytes(16, 0x00), 32},
  };
  for (const auto& row : rows) {
    ScriptReader reader;
    // Splits the 32-byte file into two reads of 16, so the length shows where reading stopped: 16
    // means that the zero part itself still counts but the second part does not.
    reader.SetMaxTransfer(16);
    Bytes first = row.first;
    first.push_back(0x90);
    first.push_back(0x00);
    // The second part is not zero, so a read that wrongly goes on is seen in the length, as in the
    // last row, where going on to 32 is right.
    Bytes second(16, 0x66);
    second.push_back(0x90);
    second.push_back(0x00);
    reader.answers = {{0x62, 0x06, 0x81, 0x02, 0x00, 0x20, 0x90, 0x00}, first, second};
    ProbeCard card(&reader, {}, row.type);
    CardPath path = PathOf({0x3F, 0x00, 0x02, 0x01});
    Bytes buffer(32);
    ByteString out{32, buffer.data()};
    ASSERT_EQ(card.ReadFile(&path, &out, nullptr, row.count), CKR_OK);
    EXPECT_EQ(out.length, row.expected) << row.type << " " << row.count;
  }
}

}  // namespace

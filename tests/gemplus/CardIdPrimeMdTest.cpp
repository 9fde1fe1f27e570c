// IDPrime MD and 940 P15 cards against the in-process simulator: the
// security environments and the access rules they make, the model name
// from the card's entries, the administrator key and its change, files
// and directories created with their FCP bytes, the application cache and
// the contactless switch.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardGemplus.h"
#include "cards/CardIdPrime940P15.h"
#include "cards/CardIdPrimeMd.h"
#include "cards/CardTestSupport.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "gemplus/GemplusTestSetup.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "sim/IdPrimeSim.h"

namespace {

using gemplustest::HexOf;

// Opens two protected version fields of the card class to a test, so that a test can pick a
// firmware version without the card being asked for it. The base depends on the template argument,
// which is why its members are reached through this->.
template <class Base>
class VersionedCard : public Base {
 public:
  VersionedCard(CReader* reader, const Bytes& atr, const AtrRecord* row = nullptr)
      : Base(reader, atr.data(), static_cast<u32>(atr.size()), row) {}
  // The minor byte holds two digits: 4 and 51 are what the card reports as '4.5.1', and 4 and 30
  // stand for a card before 4.40.
  void SetVersionBytes(u8 major, u8 minor) {
    this->versionMajor_ = major;
    this->versionMinor_ = minor;
  }
};
using MdCard = VersionedCard<CCardIdPrimeMd>;
using P15Card = VersionedCard<CCardIdPrime940P15>;

// A card whose channel block size a test sets, for the MAC alone.
template <class Base>
class MacCard : public VersionedCard<Base> {
 public:
  using VersionedCard<Base>::VersionedCard;
  // Stands in for opening a channel. SmComputeMac takes its key as an argument, so the block size
  // is all these tests have to set: 16 for the AES key, 8 for the DES one.
  void SetBlock(u32 block) { this->sm_.blockSize = block; }
};

// Runs one cipher over whole blocks with a zero IV. The input length has to be a multiple of the
// cipher's block, since no padding is added, and the output is then as long as the input.
Bytes Cipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt) {
  Bytes out(in.size() + 32);
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sixteen zero bytes cover the 8-byte DES IV as well, and ECB ignores them. The temporary lives
  // until the call returns, by which time OpenSSL has taken its own copy.
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), Bytes(16, 0).data(), encrypt ? 1 : 0);
  // Without this an 8-byte DES block would encrypt to 16 bytes, and decrypting a bare block would
  // fail on its missing padding. It has to follow the init, which sets the context up.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Reference CMAC from OpenSSL, to compare with the card class's own. The cipher name fixes the key
// at 32 bytes.
Bytes OpenSslCmac(const Bytes& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-256-CBC";
  // The parameter takes a non-const char pointer, hence the local array, and a size of 0 makes
  // OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
  Bytes out(16);
  size_t n = 0;
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

// ISO/IEC 9797-1 MAC algorithm 3 over whole blocks, single DES as
// two-key 3DES with equal halves.
Bytes OpenSslRetailMac(const Bytes& key, const Bytes& data) {
  // The 16-byte key splits into K1 and K2. Doubling a half to K1 K1 makes encrypt-decrypt-encrypt
  // collapse to one DES encryption, because the middle step undoes the first.
  Bytes k1(key.begin(), key.begin() + 8);
  Bytes k2(key.begin() + 8, key.begin() + 16);
  Bytes k11 = k1, k22 = k2;
  k11.insert(k11.end(), k1.begin(), k1.end());
  k22.insert(k22.end(), k2.begin(), k2.end());
  // CBC over the whole input under K1 leaves the chaining value in the last 8 bytes. For 72 bytes
  // that is the ninth block; the first eight are dropped. The last block is then decrypted under
  // K2 and encrypted again under K1.
  const Bytes chained = Cipher(EVP_des_ede_cbc(), k11, data, true);
  Bytes last(chained.end() - 8, chained.end());
  last = Cipher(EVP_des_ede_ecb(), k22, last, false);
  return Cipher(EVP_des_ede_ecb(), k11, last, true);
}

// For a single 8-byte block the zero IV makes CBC equal to ECB, so this gives the answer to a card
// challenge under a 24-byte key.
Bytes DesEde3(const Bytes& key, const Bytes& block) { return Cipher(EVP_des_ede3_cbc(), key, block, true); }

// The 24 bytes 0x10 to 0x27, the key that SetUp gives the simulator. No two bytes are equal, so
// the three DES subkeys differ.
Bytes AdminKey() {
  Bytes key;
  for (u8 i = 0; i < 24; ++i) key.push_back(static_cast<u8>(0x10 + i));
  return key;
}

// Puts the raw key bytes into the PIN structure's value. An empty key gives length 0, which the
// tests use to ask for an authentication already made.
PinRef Administrator(const Bytes& key) {
  PinRef pin{};
  pin.kind = kPinKindOfficer;
  pin.reference = kPinKindOfficer;
  pin.length = static_cast<u32>(key.size());
  std::memcpy(pin.value, key.data(), key.size());
  return pin;
}

CardPath PathOf(const Bytes& bytes) {
  CardPath path{};
  path.value = path.inlineStorage;
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  return path;
}

// Joins a card object, a scripted reader and the simulator behind it, and collects the trace lines
// for the tests to count. Some tests call SetUp and TearDown themselves to start each case on a
// new simulator.
class IdPrimeMd : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    sim_ = std::make_unique<IdPrimeSim>();
    sim_->SetPin(0x11, "1234", "87654321");
    sim_->SetAdminKey(AdminKey());
    reader_.SetMaxTransfer(255);
    // The reader holds a plain pointer, so it has to be set again each time a new simulator is
    // made. The fixture keeps ownership.
    reader_.card = sim_.get();
  }
  void TearDown() override {
    // The card goes first, while its reader, the simulator and the trace collector are all still
    // in place.
    card_.reset();
    TraceSetCallback(saved_);
    ConfigTestRoot::TearDown();
  }
  // Sets the version, then selects the home application. A failed ASSERT returns from this method
  // alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Make(u8 minor = 51) {
    card_ = std::make_unique<MdCard>(&reader_, IdPrimeSim::MdAtr());
    card_->SetVersionBytes(4, minor);
    CBuffer home;
    ASSERT_EQ(card_->SelectDefaultApplication(&home), CKR_OK);
  }

  // The order of declaration matters: members are destroyed in reverse, so the card goes before
  // the simulator and the reader it talks to.
  ScriptReader reader_;
  std::unique_ptr<IdPrimeSim> sim_;
  std::unique_ptr<MdCard> card_;
  TraceOutputCallback saved_ = nullptr;
};

// Needs no simulator: the environments and rules are computed from tables, and both cards sit on a
// bare scripted reader.
TEST_F(IdPrimeMd, SecurityEnvironmentsAndAccessRules) {
  ScriptReader reader;
  MdCard md(&reader, IdPrimeSim::MdAtr());
  P15Card p15(&reader, IdPrimeSim::MdAtr());
  // 0xFF in a result column means that the card has no environment for that kind, while kind 0xFF
  // itself gives 0x00. The combined kind 0x81 has an entry of its own on the MD card, 0x18, and is
  // not made from those of 0x01 and 0x80.
  const struct {
    u8 kind;
    u8 md;
    u8 p15;
  } table[] = {{0x01, 0x11, 0x12}, {0x02, 0x13, 0x15}, {0x04, 0x14, 0xFF},
               {0x08, 0x15, 0xFF}, {0x40, 0xFF, 0x13}, {0x80, 0x12, 0xFF},
               {0x81, 0x18, 0x12}, {0x20, 0xFF, 0xFF}, {0xFF, 0x00, 0x00}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(md.GetSecurityEnvironment(row.kind), row.md);
    EXPECT_EQ(p15.GetSecurityEnvironment(row.kind), row.p15);
  }
  // The rules follow from the table above. In the file rule 43 18 13 11, kind 0x02 gives 13, kind
  // 0x01 gives 11, and 18 is the administrator's environment. The first byte has one bit set for
  // each byte after it: three in 43 and 46, seven in EF, four in F0.
  const u8 access[kAccessDescriptorSize] = {0x01, 0x02, 0x04, 0x08, 0x80};
  u8 rules[8];
  ASSERT_TRUE(md.BuildDfAccessRules(access, rules));
  EXPECT_EQ(HexOf(Bytes(rules, rules + 4)), "46181515");
  ASSERT_TRUE(md.BuildEfAccessRules(access, rules));
  EXPECT_EQ(HexOf(Bytes(rules, rules + 4)), "43181311");
  ASSERT_TRUE(md.BuildKeyAccessRules(access, rules));
  EXPECT_EQ(HexOf(Bytes(rules, rules + 8)), "EF00181414181400");
  ASSERT_TRUE(md.BuildPinAccessRules(access, rules));
  EXPECT_EQ(HexOf(Bytes(rules, rules + 5)), "F014121414");
  EXPECT_FALSE(md.BuildDfAccessRules(nullptr, rules));
  // Five numbers replace the first five entries; the last two stay.
  Write(MainPath(), "[SmartCard PrimeMD]\nCurrentSE=0x21,0x22,35,0x24,0x25\n");
  // The object built before the entry was written sees the new values, so they are not fixed at
  // construction. Hexadecimal and decimal numbers may be mixed, as 35 shows. The fifth number
  // belongs to kind 0x40, not 0x80, which keeps 0x12.
  EXPECT_EQ(md.GetSecurityEnvironment(0x01), 0x21);
  EXPECT_EQ(md.GetSecurityEnvironment(0x02), 0x22);
  EXPECT_EQ(md.GetSecurityEnvironment(0x04), 35);
  EXPECT_EQ(md.GetSecurityEnvironment(0x40), 0x25);
  EXPECT_EQ(md.GetSecurityEnvironment(0x80), 0x12);
  EXPECT_EQ(md.GetAdminSecurityEnvironment(), 0x18);
  // PIN references by kind.
  const struct {
    u8 kind;
    u8 reference;
  } pins[] = {{0x01, 0x11}, {0x02, 0x83}, {0x04, 0x84}, {0x08, 0x85}, {0x80, 0x12}, {0x10, 0x00}};
  // The references are not computed from the kind's bits: 0x02, 0x04 and 0x08 give the consecutive
  // 0x83, 0x84 and 0x85. An unknown kind gives 0. The cast prints the kind as a number instead of
  // a character.
  for (const auto& row : pins) EXPECT_EQ(md.GetPinReference(row.kind), row.reference) << int(row.kind);
}

TEST_F(IdPrimeMd, ModelNameFromTheCardsEntries) {
  // A name over 16 characters is cut to 16 and then loses its trailing filler, but not when too
  // little would remain. The 20 characters of the third case become ABCDEFGHIJK, a stem of ten is
  // trimmed too, and a stem of nine keeps its spaces up to 16.
  const struct {
    std::string name;
    std::string model;
  } cases[] = {
      {"IDPrime 940", "IDPrime 940"},
      {"IDPrime MD 840 B", "IDPrime MD 840 B"},
      {"ABCDEFGHIJK-----FIDO", "ABCDEFGHIJK"},
      {"ABCDEFGHI1      FIDO", "ABCDEFGHI1"},
      {"ABCDEFGHI       FIDO", "ABCDEFGHI       "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a card that has read nothing yet, because the entries are kept after the
    // first read.
    SetUp();
    // Two entries, each a four-byte tag, a length and the text. The model is the second, so the
    // reading code has to step over "N/A" by its length 3 to reach it.
    Bytes entries = {0x01, 0x80, 0x00, 0x11, 0x02, 0x03, 'N',
                     '/',  'A',  0x80, 0x00, 0x11, 0x01, static_cast<u8>(c.name.size())};
    entries.insert(entries.end(), c.name.begin(), c.name.end());
    sim_->AddFile(0x0025, entries, 0x00, 0xFF);
    ASSERT_NO_FATAL_FAILURE(Make());
    char serial[32] = {};
    u32 length = sizeof serial;
    ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, length), HexOf(sim_->CardSerial()));
    char model[65] = {};
    card_->GetModel(model, 64);
    std::string text(model);
    EXPECT_EQ(text.substr(0, c.model.size()), c.model);
    if (c.name.size() > 16) {
      // The comparison above checks just the beginning of the model. The closing quote in this
      // trace line pins down where the name was cut.
      EXPECT_EQ(TraceLines::Count("too long, using '" + c.model + "'"), 1u) << TraceLines::Dump();
    }
    // Read once: a second call sends nothing.
    const u32 before = sim_->CommandCount();
    // The length goes in as the capacity and comes back as the length used, so it is set again
    // before each call.
    length = sizeof serial;
    ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(sim_->CommandCount(), before);
    // A buffer too small for the serial number is refused even though the value is already known.
    length = 4;
    EXPECT_EQ(card_->GetSerialNumber(serial, &length), CKR_FUNCTION_FAILED);
    TearDown();
  }
  // Leaves the fixture set up for the TearDown that the framework runs after the body.
  SetUp();
}

TEST_F(IdPrimeMd, AdministratorKey) {
  ASSERT_NO_FATAL_FAILURE(Make());
  sim_->ClearReceived();
  // Of the wrong length, and without a value before any authentication:
  // refused without a command.
  PinRef shortKey = Administrator(Bytes(16, 0x10));
  EXPECT_EQ(card_->VerifyPin(&shortKey), CKR_PIN_LEN_RANGE);
  PinRef none = Administrator({});
  EXPECT_EQ(card_->VerifyPin(&none), CKR_PIN_INCORRECT);
  EXPECT_TRUE(sim_->Received().empty());
  PinRef wrong = Administrator(Bytes(24, 0x55));
  EXPECT_NE(card_->VerifyPin(&wrong), CKR_OK);
  EXPECT_FALSE(sim_->AdminAuthenticated());
  // The failed attempt has left nothing behind that an empty value could rely on.
  EXPECT_EQ(card_->VerifyPin(&none), CKR_PIN_INCORRECT);
  PinRef right = Administrator(AdminKey());
  ASSERT_EQ(card_->VerifyPin(&right), CKR_OK) << TraceLines::Dump();
  EXPECT_TRUE(sim_->AdminAuthenticated());
  // After a success the empty value is accepted, as the authentication is remembered.
  EXPECT_EQ(card_->VerifyPin(&none), CKR_OK);
  bool sent = false;
  // Looks for an EXTERNAL AUTHENTICATE to reference 0x31 with 8 data bytes. That is the size of an
  // encrypted challenge and too short to hold the 24-byte key. Searching backwards from position 0
  // tests for a prefix.
  for (const Bytes& c : sim_->Received()) sent = sent || HexOf(c).rfind("0082003108", 0) == 0;
  EXPECT_TRUE(sent);
  // Changed by DF29, then the new key verifies and the old one not.
  Bytes fresh = AdminKey();
  fresh[0] ^= 0xFF;
  PinRef next = Administrator(fresh);
  ASSERT_EQ(card_->ChangePin(&right, &next), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->AdminKey(), fresh);
  PinRef shortNew = Administrator(Bytes(20, 1));
  // The new key's length is checked as well, and the next line shows that the refused change left
  // the current key in force.
  EXPECT_EQ(card_->ChangePin(&next, &shortNew), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(card_->VerifyPin(&next), CKR_OK);
  EXPECT_NE(card_->VerifyPin(&right), CKR_OK);
}

TEST_F(IdPrimeMd, FilesAndDirectoriesWithTheirFcp) {
  ASSERT_NO_FATAL_FAILURE(Make());
  PinRef admin = Administrator(AdminKey());
  const u8 access[kAccessDescriptorSize] = {0x01, 0x02, 0x04, 0x08, 0x80};
  // A directory with an AID.
  const Bytes aid = {0xA0, 0x00, 0x00, 0x00, 0x77, 0x01};
  // ByteString holds a non-const pointer, hence the cast on constant data.
  ByteString name{static_cast<u32>(aid.size()), const_cast<u8*>(aid.data())};
  CardPath dir = PathOf({0x3F, 0x00, 0x70, 0x00});
  ASSERT_EQ(card_->CreateDirectory(0, &name, access, &admin, &dir), CKR_OK) << TraceLines::Dump();
  // The template holds 27 bytes, 1B: 82 marks a directory, 83 carries its identifier 7000, 8C and
  // 9C repeat the same directory rule, and 84 carries the 6-byte AID.
  EXPECT_EQ(HexOf(sim_->LastCreated()),
            "621B82013883027000"
            "8C0446181515"
            "9C0446181515"
            "8406A00000007701");
  // A file written at once.
  const Bytes content(40, 0x5C);
  ByteString data{static_cast<u32>(content.size()), const_cast<u8*>(content.data())};
  CardPath file = PathOf({0x3F, 0x00, 0x70, 0x01});
  ASSERT_EQ(card_->CreateFile(0, &data, access, &admin, &file), CKR_OK) << TraceLines::Dump();
  // Tag 81 holds the size, 0028 or 40 bytes, taken from the content since the size argument is 0.
  // The rule in 8C and 9C is the file rule 43 18 13 11 for the same access bytes.
  EXPECT_EQ(HexOf(sim_->LastCreated()),
            "621A810200288201018302700"
            "18A01058C04431813119C0443181311");
  EXPECT_EQ(sim_->FileContent(0x7001), content);
  // Deleted by path.
  ASSERT_EQ(card_->DeleteFile(&file, &admin), CKR_OK);
  EXPECT_FALSE(sim_->HasFile(0x7001));
  // Malformed requests: no command.
  sim_->ClearReceived();
  CardPath longDir = PathOf({0x3F, 0x00, 0x70, 0x00, 0x70, 0x02});
  EXPECT_EQ(card_->CreateDirectory(0, &name, access, &admin, &longDir), CKR_FUNCTION_FAILED);
  EXPECT_EQ(card_->CreateFile(40000, nullptr, access, &admin, &file), CKR_FUNCTION_FAILED);
  CardPath shortPath = PathOf({0x70, 0x01});
  EXPECT_EQ(card_->CreateFile(10, nullptr, access, &admin, &shortPath), CKR_FUNCTION_FAILED);
  // One byte more than the 16 an AID may have.
  const Bytes longAid(17, 0xA0);
  ByteString tooLong{17, const_cast<u8*>(longAid.data())};
  CardPath other = PathOf({0x3F, 0x00, 0x70, 0x03});
  EXPECT_EQ(card_->CreateDirectory(0, &tooLong, access, &admin, &other), CKR_FUNCTION_FAILED);
  EXPECT_EQ(card_->CreatePinObject(0, nullptr, access, &admin, &other, nullptr), CKR_FUNCTION_FAILED);
  // Looks for CREATE FILE, instruction E0, alone; other commands would not fail the test.
  for (const Bytes& c : sim_->Received()) EXPECT_NE(c[1], 0xE0) << HexOf(c);
}

TEST_F(IdPrimeMd, ApplicationCacheAndContactlessSwitch) {
  ASSERT_NO_FATAL_FAILURE(Make());
  const Bytes aid = IdPrimeSim::MdAid();
  ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  const u32 before = sim_->CommandCount();
  ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  EXPECT_EQ(sim_->CommandCount(), before);
  // A failed selection empties the cache.
  const Bytes unknown = {0xA0, 0x00, 0x00, 0x09, 0x99};
  EXPECT_NE(card_->SelectApplication(unknown.data(), static_cast<u32>(unknown.size()), nullptr), CKR_OK);
  EXPECT_EQ(card_->SelectedApplication().GetLength(), 0u);

  // The contactless reader's ATR asks the reader for type B.
  const AtrRecord* row = nullptr;
  for (u32 i = 0; i < kGemplusAtrRows; ++i)
    if (std::strcmp(GemplusAtrTable[i].pattern, "3B8F8001804F0CA0000003060300020000000069") == 0)
      row = &GemplusAtrTable[i];
  ASSERT_NE(row, nullptr);
  for (const u16 status : {u16{0x9000}, u16{0x6A81}}) {
    ScriptReader reader;
    reader.answers = {{static_cast<u8>(status >> 8), static_cast<u8>(status)}};
    TraceLines::Clear();
    // The constructor itself sends the switch, so the command can be checked at once.
    MdCard contactless(&reader, IdPrimeSim::MdAtr(), row);
    ASSERT_FALSE(reader.commands.empty());
    EXPECT_EQ(HexOf(reader.commands[0]).substr(0, 18), "FFC20002048F020104");
    // The trace line appears when the reader accepts with 9000. A refusal such as 6A81 leaves the
    // card object usable and says nothing.
    EXPECT_EQ(TraceLines::Count("CardGemplus - Contactless Type B detected, switching protocols"),
              status == 0x9000 ? 1u : 0u);
  }
}

// The selected application outlives a card session only while the reader
// held the card; the serial number of a card before 4.40 (its CPLC data)
// does not select the home application the profile's load selected.
TEST_F(IdPrimeMd, SelectionKeptWhileTheCardIsHeld) {
  const Bytes aid = IdPrimeSim::MdAid();
  // Counts the SELECT by name commands, instruction A4 with P1 04, that a step sends. Starting
  // from the commands already recorded lets the steps share one reader. The size check keeps the
  // index within short commands.
  const auto selects = [&](const std::function<void()>& step) {
    const size_t from = reader_.commands.size();
    step();
    u32 n = 0;
    for (size_t i = from; i < reader_.commands.size(); ++i)
      if (reader_.commands[i].size() > 2 && reader_.commands[i][1] == 0xA4 && reader_.commands[i][2] == 0x04) ++n;
    return n;
  };
  const auto select = [&] {
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  };
  reader_.SetKeepConnected(true);
  ASSERT_NO_FATAL_FAILURE(Make());
  EXPECT_EQ(selects([&] {
              card_->ClearSessionCache();
              select();
            }),
            0u);
  // A failed exchange may have been a reset.
  reader_.failTransmit = true;
  u8 answer[8];
  u32 got = sizeof answer;
  // Which command is sent does not matter; it has to fail in the reader so that the card class can
  // no longer rely on its selection.
  EXPECT_NE(card_->SendCommand(0x00, 0xCA, 0xDF, 0x30, nullptr, 0, answer, &got, nullptr), CKR_OK);
  reader_.failTransmit = false;
  EXPECT_EQ(selects([&] {
              card_->ClearSessionCache();
              select();
            }),
            1u);
  // Released at the end of the session: another program may have selected
  // its own application since.
  reader_.EndSession();
  EXPECT_EQ(selects([&] {
              card_->ClearSessionCache();
              select();
            }),
            1u);
  // Each exchange on a connection of its own: the same.
  EXPECT_EQ(selects([&] {
              card_->ClearSessionCache();
              select();
            }),
            1u);

  card_ = std::make_unique<MdCard>(&reader_, IdPrimeSim::MdAtr());
  card_->SetVersionBytes(4, 30);
  CBuffer home;
  ASSERT_EQ(card_->SelectDefaultApplication(&home), CKR_OK);
  char serial[32] = {};
  u32 length = sizeof serial;
  const size_t from = reader_.commands.size();
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  // One GET DATA for 9F7F with 2D, or 45, bytes expected, and no SELECT before it.
  ASSERT_EQ(reader_.commands.size(), from + 1);
  EXPECT_EQ(HexOf(reader_.commands[from]), "00CA9F7F2D");
  card_ = std::make_unique<MdCard>(&reader_, IdPrimeSim::MdAtr());
  card_->SetVersionBytes(4, 30);
  length = sizeof serial;
  char again[32] = {};
  // This card never selected its home application, so reading the serial number has to do it,
  // once.
  EXPECT_EQ(selects([&] { ASSERT_EQ(card_->GetSerialNumber(again, &length), CKR_OK); }), 1u);
  EXPECT_STREQ(again, serial);
}

TEST_F(IdPrimeMd, PinTriesFromTheSecurityDataObject) {
  // The last argument leaves two tries, a value that cannot be mistaken for the 3 returned when
  // the count is unknown.
  sim_->SetPin(0x11, "1234", "87654321", 2);
  ASSERT_NO_FATAL_FAILURE(Make());
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.reference = kPinKindUser;
  sim_->ClearReceived();
  EXPECT_EQ(card_->GetPinTries(&pin, true), 2u);
  ASSERT_EQ(sim_->Received().size(), 1u);
  // GET DATA with a 5-byte request: template A0 of 3 bytes, holding 83 01 11, which names the PIN
  // by its reference 0x11.
  EXPECT_EQ(HexOf(sim_->Received()[0]).substr(0, 20), "00CB00FF05A003830111");
  // Known now: no command without force.
  sim_->ClearReceived();
  EXPECT_EQ(card_->GetPinTries(&pin, false), 2u);
  EXPECT_TRUE(sim_->Received().empty());
  // A PUK kind, and an unreadable object.
  PinRef puk = pin;
  puk.kind = kPinKindUser | kPinKindUnblock;
  // A PUK's counter is not read at all: 3 comes back without a command, even when a read is
  // forced.
  EXPECT_EQ(card_->GetPinTries(&puk, true), 3u);
  EXPECT_TRUE(sim_->Received().empty());
  PinRef other{};
  other.kind = 0x08;
  other.reference = 0x08;
  EXPECT_EQ(card_->GetPinTries(&other, true), 3u);
  // Unknown in challenge mode: 3 without a command.
  PinRef second{};
  second.kind = 0x02;
  second.reference = 0x02;
  // In challenge mode a count that is not yet known is not fetched, so no command goes to the card
  // while a challenge is open.
  card_->SetChallengeMode(true);
  sim_->ClearReceived();
  EXPECT_EQ(card_->GetPinTries(&second, false), 3u);
  EXPECT_TRUE(sim_->Received().empty());
}

TEST_F(IdPrimeMd, UnblockByTheAdministratorKey) {
  ASSERT_NO_FATAL_FAILURE(Make());
  // No tries left, so the PIN is blocked and just an unblock can bring it back.
  sim_->SetPin(0x11, "1234", "87654321", 0);
  auto newPin = [](const char* value) {
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.reference = kPinKindUser;
    pin.length = static_cast<u32>(std::strlen(value));
    std::memcpy(pin.value, value, pin.length);
    return pin;
  };
  // A wrong key: the card refuses the response and no reset is asked for.
  PinRef wrong = Administrator(Bytes(24, 0x55));
  PinRef fresh = newPin("2468");
  sim_->ClearReceived();
  EXPECT_NE(card_->UnblockPin(&wrong, &fresh), CKR_OK);
  // Instruction 2C is RESET RETRY COUNTER. It may follow a successful authentication and nothing
  // else.
  for (const Bytes& c : sim_->Received()) EXPECT_NE(c[1], 0x2C) << HexOf(c);
  EXPECT_FALSE(card_->IsChallengeMode());
  // The administrator key answers a fresh challenge, then the counter is
  // reset with the new PIN (class 80: extended commands).
  PinRef key = Administrator(AdminKey());
  sim_->ClearReceived();
  ASSERT_EQ(card_->UnblockPin(&key, &fresh), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->AdminUnblocks(), 1u);
  EXPECT_EQ(sim_->PinValue(0x11), "2468");
  // P1 10 says that the data is the new PIN alone: reference 11, four bytes, "2468" in ASCII.
  EXPECT_EQ(HexOf(sim_->Received().back()), "802C10110432343638");
  EXPECT_FALSE(card_->IsChallengeMode());
  // An 8-byte value in challenge mode is the response itself.
  u8 challenge[8] = {};
  ByteString out{8, challenge};
  ASSERT_EQ(card_->GetChallenge(0, &out), CKR_OK);
  EXPECT_TRUE(card_->IsChallengeMode());
  const Bytes response = DesEde3(AdminKey(), Bytes(challenge, challenge + 8));
  PinRef cryptogram{};
  // The same kind and length as the PUK further down. What makes these 8 bytes a response is
  // challenge mode being on.
  cryptogram.kind = kPinKindUser | kPinKindUnblock;
  cryptogram.length = 8;
  std::memcpy(cryptogram.value, response.data(), 8);
  PinRef third = newPin("1357");
  ASSERT_EQ(card_->UnblockPin(&cryptogram, &third), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->PinValue(0x11), "1357");
  // The mode ends with its one use. If it stayed on, the next 8-byte PUK would be taken for a
  // response.
  EXPECT_FALSE(card_->IsChallengeMode());
  // A PUK goes the family's way.
  PinRef puk{};
  puk.kind = kPinKindUser | kPinKindUnblock;
  puk.length = 8;
  std::memcpy(puk.value, "87654321", 8);
  PinRef fourth = newPin("9999");
  sim_->ClearReceived();
  ASSERT_EQ(card_->UnblockPin(&puk, &fourth), CKR_OK);
  // Here P1 is 00 and the data is 0C, or 12, bytes: the 8 of the PUK followed by the 4 of the new
  // PIN.
  EXPECT_EQ(HexOf(sim_->Received().back()).substr(0, 10), "002C00110C");
  EXPECT_EQ(sim_->PinValue(0x11), "9999");
  EXPECT_EQ(sim_->AdminUnblocks(), 2u);
  // Fewer than 8 challenge bytes leave challenge mode off.
  ByteString four{4, challenge};
  ASSERT_EQ(card_->GetChallenge(0, &four), CKR_OK);
  EXPECT_FALSE(card_->IsChallengeMode());
}

TEST_F(IdPrimeMd, PinPadForms) {
  const std::string sixteen = "1234567890123456";
  // Version 4.51 has its own command form for a PIN pad reader, while 4.40 uses the ordinary one.
  const struct {
    u8 minor;
    bool padForm;
  } versions[] = {{51, true}, {40, false}};
  for (const auto& v : versions) {
    SCOPED_TRACE(v.minor);
    SetUp();
    sim_->SetPin(0x11, sixteen, "87654321");
    reader_.SetPinPad(true);
    ASSERT_NO_FATAL_FAILURE(Make(v.minor));
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.reference = 0x11;
    pin.length = 16;
    std::memcpy(pin.value, sixteen.data(), 16);
    sim_->ClearReceived();
    EXPECT_EQ(card_->VerifyPin(&pin), CKR_OK);
    EXPECT_EQ(sim_->Received().back()[2], v.padForm ? 0xFA : 0x00);
    const u8 policy[2] = {8, 8};
    PinRef next = pin;
    std::memset(next.value, 'F', 16);
    next.lengthPolicy = policy;
    sim_->ClearReceived();
    // The result is left unchecked; the test is about the command that was sent.
    card_->ChangePin(&pin, &next);
    const Bytes sent = sim_->Received().back();
    if (v.padForm) {
      // CHANGE REFERENCE DATA with 21, or 33, data bytes: the length 08 from the policy, then room
      // for two 16-byte values.
      EXPECT_EQ(HexOf(sent).substr(0, 12), "802440112108");
      EXPECT_EQ(sent.size(), 5u + 33u);
      EXPECT_EQ(reader_.GetPinLengthLimits(), 0x0808);
      // A policy of unequal ends is refused without a command.
      const u8 loose[2] = {4, 8};
      next.lengthPolicy = loose;
      sim_->ClearReceived();
      EXPECT_EQ(card_->ChangePin(&pin, &next), CKR_FUNCTION_FAILED);
      EXPECT_TRUE(sim_->Received().empty());
      EXPECT_EQ(TraceLines::Count("CardGemplus - Unable to change pin (bad length policy)"), 1u);
    } else {
      EXPECT_EQ(HexOf(sent).substr(0, 8), "00240011");
    }
    TearDown();
  }
  SetUp();
}

TEST_F(IdPrimeMd, AppletDataWithTheVersion) {
  for (const u16 memory : {u16{0x7FFF}, u16{0x1000}}) {
    SCOPED_TRACE(memory);
    SetUp();
    sim_->SetAppletMemory(memory);
    // Built here instead of by Make, which would set the version bytes that ReadCardVersion is
    // meant to fill from the card.
    MdCard card(&reader_, IdPrimeSim::MdAtr());
    CBuffer home;
    ASSERT_EQ(card.SelectDefaultApplication(&home), CKR_OK);
    card.ReadCardVersion();
    u8 major = 0, minor = 0;
    card.GetVersion(&major, &minor);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 51);
    EXPECT_EQ(TraceLines::Count("CardGemplus - Applet label:   'IDPrime MD'"), 1u) << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("CardGemplus - Applet version: '4.5.1'"), 1u);
    // 0x7FFF is the largest value the card reports, so it is traced as a lower bound; 0x1000 is
    // traced as exactly 4096.
    EXPECT_EQ(TraceLines::Count(memory == 0x7FFF ? "CardGemplus - Applet memory:  32767 bytes (or more)"
                                                 : "CardGemplus - Applet memory:  4096 bytes"),
              1u);
    // Read once.
    const u32 before = sim_->CommandCount();
    card.ReadCardVersion();
    EXPECT_EQ(sim_->CommandCount(), before);
    TearDown();
  }
  SetUp();
}

TEST(IdPrime940P15Mac, NoPaddingBlockWithoutACounter) {
  ScriptReader reader;
  MacCard<CCardIdPrime940P15> p15(&reader, IdPrimeSim::P15Atr());
  MacCard<CCardIdPrimeMd> md(&reader, IdPrimeSim::MdAtr());
  Bytes data(70);
  // Runs from 1 to 208 in steps of 3, so all 70 bytes differ and a misplaced block changes the
  // MAC.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(3 * i + 1);
  const struct {
    u32 block;
    Bytes key;
  } rows[] = {{16, gemplustest::AesMaster()}, {8, gemplustest::DesMaster()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.block);
    p15.SetBlock(row.block);
    md.SetBlock(row.block);
    const u32 keyLength = static_cast<u32>(row.key.size());
    // The authentication block: a zero block and 64 bytes, no padding.
    Bytes input(row.block, 0);
    input.insert(input.end(), data.begin(), data.begin() + 64);
    const Bytes expected = row.block == 16 ? OpenSslCmac(row.key, input) : OpenSslRetailMac(row.key, input);
    u8 mac[16] = {};
    ASSERT_TRUE(p15.SmComputeMac(row.key.data(), keyLength, nullptr, data.data(), 64, mac));
    EXPECT_EQ(HexOf(Bytes(mac, mac + row.block)),
              HexOf(Bytes(expected.begin(), expected.begin() + row.block)));
    // Cut to whole blocks: the bytes past them do not count.
    u8 cut[16] = {};
    // 70 bytes are cut to 64 for either block size, four blocks of 16 or eight of 8, so the MAC
    // has to equal the one before.
    ASSERT_TRUE(p15.SmComputeMac(row.key.data(), keyLength, nullptr, data.data(), 70, cut));
    EXPECT_EQ(Bytes(cut, cut + row.block), Bytes(mac, mac + row.block));
    // The family pads: another MAC.
    u8 padded[16] = {};
    ASSERT_TRUE(md.SmComputeMac(row.key.data(), keyLength, nullptr, data.data(), 64, padded));
    EXPECT_NE(Bytes(padded, padded + row.block), Bytes(mac, mac + row.block));
    // With a counter both are the family's.
    const Bytes counter(16, 0x3C);
    u8 a[16] = {}, b[16] = {};
    // 21 bytes are not a whole number of blocks. With a counter the P15 card has to pad them as
    // the MD card does, instead of cutting them to 16.
    ASSERT_TRUE(p15.SmComputeMac(row.key.data(), keyLength, counter.data(), data.data(), 21, a));
    ASSERT_TRUE(md.SmComputeMac(row.key.data(), keyLength, counter.data(), data.data(), 21, b));
    EXPECT_EQ(Bytes(a, a + row.block), Bytes(b, b + row.block));
  }
}

}  // namespace

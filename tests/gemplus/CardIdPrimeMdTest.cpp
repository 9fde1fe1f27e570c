// IDPrime MD and 940 P15 cards against the in-process simulator: the
// security environments and the access rules they make, the model name
// from the card's entries, the administrator key and its change, files
// and directories created with their FCP bytes, the application cache and
// the contactless switch.
#include <gtest/gtest.h>

#include <cstring>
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

template <class Base>
class VersionedCard : public Base {
 public:
  VersionedCard(CReader* reader, const Bytes& atr, const AtrRecord* row = nullptr)
      : Base(reader, atr.data(), static_cast<u32>(atr.size()), row) {}
  void SetVersionBytes(u8 major, u8 minor) {
    this->versionMajor_ = major;
    this->versionMinor_ = minor;
  }
};
using MdCard = VersionedCard<CCardIdPrimeMd>;
using P15Card = VersionedCard<CCardIdPrime940P15>;

Bytes AdminKey() {
  Bytes key;
  for (u8 i = 0; i < 24; ++i) key.push_back(static_cast<u8>(0x10 + i));
  return key;
}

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
    reader_.card = sim_.get();
  }
  void TearDown() override {
    card_.reset();
    TraceSetCallback(saved_);
    ConfigTestRoot::TearDown();
  }
  void Make(u8 minor = 51) {
    card_ = std::make_unique<MdCard>(&reader_, IdPrimeSim::MdAtr());
    card_->SetVersionBytes(4, minor);
    CBuffer home;
    ASSERT_EQ(card_->SelectDefaultApplication(&home), CKR_OK);
  }

  ScriptReader reader_;
  std::unique_ptr<IdPrimeSim> sim_;
  std::unique_ptr<MdCard> card_;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(IdPrimeMd, SecurityEnvironmentsAndAccessRules) {
  ScriptReader reader;
  MdCard md(&reader, IdPrimeSim::MdAtr());
  P15Card p15(&reader, IdPrimeSim::MdAtr());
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
  for (const auto& row : pins) EXPECT_EQ(md.GetPinReference(row.kind), row.reference) << int(row.kind);
}

TEST_F(IdPrimeMd, ModelNameFromTheCardsEntries) {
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
    SetUp();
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
      EXPECT_EQ(TraceLines::Count("too long, using '" + c.model + "'"), 1u) << TraceLines::Dump();
    }
    // Read once: a second call sends nothing.
    const u32 before = sim_->CommandCount();
    length = sizeof serial;
    ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(sim_->CommandCount(), before);
    length = 4;
    EXPECT_EQ(card_->GetSerialNumber(serial, &length), CKR_FUNCTION_FAILED);
    TearDown();
  }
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
  EXPECT_EQ(card_->VerifyPin(&none), CKR_PIN_INCORRECT);
  PinRef right = Administrator(AdminKey());
  ASSERT_EQ(card_->VerifyPin(&right), CKR_OK) << TraceLines::Dump();
  EXPECT_TRUE(sim_->AdminAuthenticated());
  EXPECT_EQ(card_->VerifyPin(&none), CKR_OK);
  bool sent = false;
  for (const Bytes& c : sim_->Received()) sent = sent || HexOf(c).rfind("0082003108", 0) == 0;
  EXPECT_TRUE(sent);
  // Changed by DF29, then the new key verifies and the old one not.
  Bytes fresh = AdminKey();
  fresh[0] ^= 0xFF;
  PinRef next = Administrator(fresh);
  ASSERT_EQ(card_->ChangePin(&right, &next), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->AdminKey(), fresh);
  PinRef shortNew = Administrator(Bytes(20, 1));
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
  ByteString name{static_cast<u32>(aid.size()), const_cast<u8*>(aid.data())};
  CardPath dir = PathOf({0x3F, 0x00, 0x70, 0x00});
  ASSERT_EQ(card_->CreateDirectory(0, &name, access, &admin, &dir), CKR_OK) << TraceLines::Dump();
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
  const Bytes longAid(17, 0xA0);
  ByteString tooLong{17, const_cast<u8*>(longAid.data())};
  CardPath other = PathOf({0x3F, 0x00, 0x70, 0x03});
  EXPECT_EQ(card_->CreateDirectory(0, &tooLong, access, &admin, &other), CKR_FUNCTION_FAILED);
  EXPECT_EQ(card_->CreatePinObject(0, nullptr, access, &admin, &other, nullptr), CKR_FUNCTION_FAILED);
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
    MdCard contactless(&reader, IdPrimeSim::MdAtr(), row);
    ASSERT_FALSE(reader.commands.empty());
    EXPECT_EQ(HexOf(reader.commands[0]).substr(0, 18), "FFC20002048F020104");
    EXPECT_EQ(TraceLines::Count("CardGemplus - Contactless Type B detected, switching protocols"),
              status == 0x9000 ? 1u : 0u);
  }
}

}  // namespace

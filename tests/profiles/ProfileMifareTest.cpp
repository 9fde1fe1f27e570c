// The MIFARE profile against the MIFARE Classic simulator in process: the
// card number and model, the three data objects, values read from their
// sectors and written back without touching a trailer, private values
// enciphered under the PIN's key across a PIN change, wrong sector keys,
// values too long for their sector, keys in the protected form, and the
// values by sector and key through the token's variables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardMifare.h"
#include "cards/CardTestSupport.h"
#include "core/ConfigTestRoot.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfileMifare.h"
#include "sim/MifareSim.h"
#include "system/Protect.h"

namespace {

const MifareSim::Key kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const MifareSim::Key kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

class ContactlessReader : public ScriptReader {
 public:
  ContactlessReader() {
    kind_ = kReaderKindPcsc;
    name_ = "Test Contactless Reader 00 00";
  }
};

PinRef Pin(const char* value) {
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.length = static_cast<u32>(std::strlen(value));
  std::memcpy(pin.value, value, pin.length);
  return pin;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

Bytes List(const Entries& entries) {
  Bytes list{0x00};
  for (const auto& [name, value] : entries) {
    list.push_back(0x00);
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0x00);
    list.insert(list.end(), value.begin(), value.end());
    list.push_back(0x00);
  }
  return list;
}

MifareSim::Block BlockOf(const std::string& text) {
  MifareSim::Block block{};
  std::memcpy(block.data(), text.data(), std::min<size_t>(text.size(), block.size()));
  return block;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class ProfileMifare : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    for (u32 sector = 1; sector < 6; ++sector) sim_.SetKeys(sector, kKeyA, kKeyB);
    sim_.SetBlock(4, BlockOf("Alice"));
    sim_.SetBlock(8, BlockOf("Bob\0junk"));
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    Configure(kObjects);
  }
  void TearDown() override {
    profile_.reset();
    card_.reset();
    TraceSetCallback(saved_);
    ConfigTestRoot::TearDown();
  }

  static constexpr const char* kObjects =
      "1=Name,public;1;A0A1A2A3A4A5;B0B1B2B3B4B5\n"
      "2=Nick,public;2;A0A1A2A3A4A5,A;B0B1B2B3B4B5,B\n"
      "3=Secret,private;3;A0A1A2A3A4A5;B0B1B2B3B4B5\n"
      "4=Missing,public;4;000000000000\n";

  void Configure(const std::string& objects, const std::string& more = "") {
    Write(MainPath(), "[SmartCard Mifare]\nEnable=1\n" + more + objects);
  }
  // A card object and its profile for the card in the reader, as discovery
  // makes them.
  CProfileMifare& Start() {
    profile_.reset();
    card_ = std::make_unique<CCardMifare>(&reader_);
    EXPECT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    profile_.reset(static_cast<CProfileMifare*>(CProfileMifare::Create(card_.get(), nullptr)));
    EXPECT_NE(profile_, nullptr);
    return *profile_;
  }
  Entries Values(bool privateValues) {
    u8 buffer[kMifareListSize];
    ByteString out{sizeof buffer, buffer};
    CardPath path{};
    path.reference = privateValues ? kMifarePrivateObject : kMifarePublicObject;
    PinRef none{};
    EXPECT_EQ(profile_->ReadData(&path, &out, &none, 0), CKR_OK);
    Entries entries;
    EXPECT_TRUE(CProfileMifare::SplitValueList(buffer, out.length, &entries));
    return entries;
  }
  CK_RV Update(bool privateValues, const Entries& entries) {
    Bytes list = List(entries);
    CardPath path{};
    path.reference = privateValues ? kMifarePrivateObject : kMifarePublicObject;
    ByteString value{static_cast<u32>(list.size()), list.data()};
    PinRef none{};
    return profile_->UpdateValue(&path, CKO_DATA, &value, &none);
  }
  std::vector<MifareSim::Block> Trailers() {
    std::vector<MifareSim::Block> trailers;
    for (u32 sector = 0; sector < sim_.Sectors(); ++sector) trailers.push_back(sim_.GetBlock(4 * sector + 3));
    return trailers;
  }

  MifareSim sim_;
  ContactlessReader reader_;
  std::unique_ptr<CCardMifare> card_;
  std::unique_ptr<CProfileMifare> profile_;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(ProfileMifare, ShowsCardNumberModelAndItsThreeObjects) {
  CProfileMifare& profile = Start();
  EXPECT_STREQ(profile.CardNumber(), "C3B2A104");
  char serial[32] = {};
  u32 length = sizeof serial;
  ASSERT_EQ(profile.GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(std::string(serial, length), "C3B2A104");
  char label[32] = {};
  profile.GetPinLabel(kPinKindUser, label, sizeof label, false);
  EXPECT_STREQ(label, "MIFARE Standard 1K");
  EXPECT_EQ(profile.GetProfileId(), 10);
  EXPECT_EQ(card_->GetSerialNumberBuffer().GetLength(), 8u);

  struct Row {
    u32 reference;
    std::string label;
    std::string application;
    u32 flags;
  };
  const Row rows[] = {{kMifareSerialObject, "TokenSerialNumber", "MIFARE", 0xFF},
                      {kMifarePublicObject, "", "Vemox", 0x200FF},
                      {kMifarePrivateObject, "", "Vemox", 0x300FF}};
  u32 cursor = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reference);
    ProfileObjectEntry entry{};
    ASSERT_EQ(profile.NextDataObject(&cursor, &entry), CKR_OK);
    EXPECT_EQ(entry.type, kDataTypePlain);
    EXPECT_EQ(entry.path.reference, row.reference);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.label.value), entry.label.length), row.label);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.application.value), entry.application.length),
              row.application);
    EXPECT_EQ(entry.flags, row.flags);
  }
  ProfileObjectEntry past{};
  EXPECT_NE(profile.NextDataObject(&cursor, &past), CKR_OK);

  // The sector whose key does not open it is left out; values end at their
  // first zero byte.
  EXPECT_EQ(Values(false), (Entries{{"Name", "Alice"}, {"Nick", "Bob"}}));
  ASSERT_EQ(profile.Objects().size(), 3u);
  EXPECT_GE(TraceLines::Count("ProfileMifare - Failed to authenticate block 16"), 1u);
  EXPECT_EQ(TraceLines::Count("A0A1A2A3A4A5"), 0u) << "keys never reach the trace";
}

TEST_F(ProfileMifare, ModelComesFromTheAtrsCardNameByte) {
  struct Case {
    u8 code;
    const char* model;
  };
  for (const Case& c : {Case{0x02, "MIFARE Standard 4K"}, Case{0x26, "MIFARE Mini"}, Case{0x03, "MIFARE Ultralight"},
                        Case{0x44, "MIFARE"}}) {
    SCOPED_TRACE(c.model);
    const Bytes atr = MifareSim::StorageAtr(c.code);
    reader_.atrBytes = atr;
    card_ = std::make_unique<CCardMifare>(&reader_);
    ASSERT_EQ(card_->SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
    std::unique_ptr<CProfile> profile(CProfileMifare::Create(card_.get(), nullptr));
    ASSERT_NE(profile, nullptr);
    char label[32] = {};
    profile->GetPinLabel(kPinKindUser, label, sizeof label, false);
    EXPECT_STREQ(label, c.model);
  }
}

TEST_F(ProfileMifare, DiscoveryTakesAnUnknownCardThatAnswersTheUidCommand) {
  struct Case {
    std::string enable;
    bool pcsc;
    bool taken;
  };
  for (const Case& c : {Case{"1", true, true}, Case{"0", true, false}, Case{"1", false, false}}) {
    SCOPED_TRACE(c.enable + (c.pcsc ? " pcsc" : " other"));
    Write(MainPath(), "[SmartCard Mifare]\nEnable=" + c.enable + "\n" + kObjects);
    ContactlessReader reader;
    reader.card = &sim_;
    reader.atrBytes = sim_.Atr();
    ScriptReader plain;
    plain.card = &sim_;
    CCardMifare card(c.pcsc ? static_cast<CReader*>(&reader) : &plain);
    EXPECT_EQ(card.IsMifareCard(), c.taken);
  }
}

TEST_F(ProfileMifare, WrittenValuesLandInTheirSectorsAndNoTrailerIsTouched) {
  Start();
  const auto trailers = Trailers();
  // A value of exactly one block, then a shorter one: the second must not
  // run into the first's bytes.
  ASSERT_EQ(Update(false, {{"Name", std::string(16, 'x')}, {"Nick", "Caf\xc3\xa9"}}), CKR_OK);
  EXPECT_EQ(Text(sim_.SectorData(1)).substr(0, 17), std::string(16, 'x') + '\0');
  EXPECT_EQ(Text(sim_.SectorData(2)).substr(0, 5), std::string("Caf\xe9") + '\0') << "stored in Latin-1";
  ASSERT_EQ(Update(false, {{"Name", "short"}}), CKR_OK);
  EXPECT_EQ(Text(sim_.SectorData(1)).substr(0, 6), std::string("short") + '\0');
  EXPECT_EQ(Trailers(), trailers);
  for (u32 sector = 0; sector < sim_.Sectors(); ++sector) EXPECT_EQ(sim_.Writes(4 * sector + 3), 0u);

  // A new session reads what was written.
  Start();
  EXPECT_EQ(Values(false), (Entries{{"Name", "short"}, {"Nick", "Caf\xc3\xa9"}}));
  // An empty value clears its sector's first block.
  ASSERT_EQ(Update(false, {{"Nick", ""}}), CKR_OK);
  Start();
  EXPECT_EQ(Values(false), (Entries{{"Name", "short"}, {"Nick", ""}}));
}

TEST_F(ProfileMifare, BadListsAndValuesTooLongChangeNothing) {
  Start();
  const u32 writes = sim_.TotalWrites();
  PinRef x = Pin("1234");
  ASSERT_EQ(profile_->VerifyPin(&x, false), CKR_OK);
  struct Case {
    const char* what;
    bool privateValues;
    Bytes list;
    CK_RV result;
  };
  const Case cases[] = {
      {"first byte not zero", false, Hex("01 00 4E 61 6D 65 00 41 00"), CKR_ATTRIBUTE_VALUE_INVALID},
      {"unknown name", false, List({{"Name", "ok"}, {"Other", "x"}}), CKR_ATTRIBUTE_VALUE_INVALID},
      {"private name in public list", false, List({{"Secret", "x"}}), CKR_ATTRIBUTE_VALUE_INVALID},
      {"public too long", false, List({{"Name", "ok"}, {"Nick", std::string(49, 'n')}}), CKR_ATTRIBUTE_VALUE_INVALID},
      {"private too long", true, List({{"Secret", std::string(25, 's')}}), CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CardPath path{};
    path.reference = c.privateValues ? kMifarePrivateObject : kMifarePublicObject;
    Bytes list = c.list;
    ByteString value{static_cast<u32>(list.size()), list.data()};
    EXPECT_EQ(profile_->WriteData(&path, &value, &x), c.result);
    EXPECT_EQ(sim_.TotalWrites(), writes);
    EXPECT_EQ(Values(false), (Entries{{"Name", "Alice"}, {"Nick", "Bob"}}));
  }
  // The longest values that fit are written whole.
  ASSERT_EQ(Update(false, {{"Nick", std::string(48, 'n')}}), CKR_OK);
  ASSERT_EQ(Update(true, {{"Secret", std::string(24, 's')}}), CKR_OK);
  Start();
  ASSERT_EQ(profile_->VerifyPin(&x, false), CKR_OK);
  EXPECT_EQ(Values(false)[1].second, std::string(48, 'n'));
  EXPECT_EQ(Values(true), (Entries{{"Secret", std::string(24, 's')}}));

  CardPath serial{};
  serial.reference = kMifareSerialObject;
  Bytes any = List({{"Name", "x"}});
  ByteString value{static_cast<u32>(any.size()), any.data()};
  EXPECT_EQ(profile_->WriteData(&serial, &value, &x), CKR_FUNCTION_FAILED);
  CardPath other{};
  other.reference = 0x80000009;
  EXPECT_EQ(profile_->WriteData(&other, &value, &x), CKR_DEVICE_ERROR);
  EXPECT_EQ(profile_->UpdateValue(&serial, CKO_CERTIFICATE, &value, &x), CKR_FUNCTION_FAILED);
}

TEST_F(ProfileMifare, PrivateValuesAreEncipheredUnderThePinAndSurviveAPinChange) {
  Start();
  PinRef x = Pin("1234");
  EXPECT_EQ(Update(true, {{"Secret", "top secret"}}), CKR_USER_NOT_LOGGED_IN) << "no key before the login";
  ASSERT_EQ(profile_->VerifyPin(&x, false), CKR_OK);
  EXPECT_EQ(sim_.TotalWrites(), 0u);
  ASSERT_EQ(Update(true, {{"Secret", "top secret"}}), CKR_OK);
  // On the card: the hexadecimal text of two cipher blocks.
  const std::string stored = Text(sim_.SectorData(3)).substr(0, 33);
  EXPECT_EQ(stored.find("top secret"), std::string::npos);
  EXPECT_EQ(stored.size(), 33u);
  EXPECT_EQ(stored[32], '\0');
  for (size_t i = 0; i < 32; ++i) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(stored[i]))) << stored;

  // Read back in a new session with the same PIN, and with another.
  Start();
  ASSERT_EQ(profile_->VerifyPin(&x, false), CKR_OK);
  EXPECT_EQ(Values(true), (Entries{{"Secret", "top secret"}}));
  PinRef y = Pin("98765");
  ASSERT_EQ(profile_->VerifyPin(&y, false), CKR_OK);
  EXPECT_NE(Values(true), (Entries{{"Secret", "top secret"}}));

  // A PIN change needs the PIN of the login as the old one.
  const u32 writes = sim_.TotalWrites();
  ASSERT_EQ(profile_->VerifyPin(&x, false), CKR_OK);
  PinRef wrong = Pin("1111");
  EXPECT_EQ(profile_->ChangePin(&wrong, &y), CKR_PIN_INCORRECT);
  EXPECT_EQ(sim_.TotalWrites(), writes);
  EXPECT_EQ(Values(true), (Entries{{"Secret", "top secret"}}));
  ASSERT_EQ(profile_->ChangePin(&x, &y), CKR_OK);
  EXPECT_EQ(Values(true), (Entries{{"Secret", "top secret"}}));
  EXPECT_NE(Text(sim_.SectorData(3)).substr(0, 32), stored.substr(0, 32));

  Start();
  ASSERT_EQ(profile_->VerifyPin(&y, false), CKR_OK);
  EXPECT_EQ(Values(true), (Entries{{"Secret", "top secret"}}));
  ASSERT_EQ(profile_->VerifyPin(&x, false), CKR_OK);
  EXPECT_NE(Values(true), (Entries{{"Secret", "top secret"}}));
}

TEST_F(ProfileMifare, StoredPrivateTextThatIsNoCipherTextIsListedAsStored) {
  sim_.SetBlock(12, BlockOf("ABCDEF012345678"));  // 15 hexadecimal characters
  Start();
  PinRef x = Pin("1234");
  ASSERT_EQ(profile_->VerifyPin(&x, false), CKR_OK);
  std::string text = "ABCDEF012345678";
  EXPECT_EQ(profile_->CryptPrivateValue(false, &text), CKR_ATTRIBUTE_VALUE_INVALID);
  std::string notHex = "ABCDEF012345678G";
  EXPECT_EQ(profile_->CryptPrivateValue(false, &notHex), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Values(true), (Entries{{"Secret", "ABCDEF012345678"}}));
  EXPECT_EQ(TraceLines::Count("ProfileMifare - Failed to process private value"), 1u);
}

TEST_F(ProfileMifare, WrongSectorKeyIsACleanErrorAndWritesNothing) {
  struct Case {
    const char* objects;
    const char* failed;
  };
  const Case cases[] = {
      {"1=Name,public;1;A0A1A2A3A4A5;B0B1B2B3B4B6\n", "ProfileMifare - Failed to update 'Name' value"},
      // Key A opens the sector but may not write it.
      {"1=Name,public;1;A0A1A2A3A4A5;A0A1A2A3A4A5,A\n", "ProfileMifare - Failed to update 'Name' value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    TraceLines::Clear();
    Configure(c.objects);
    Start();
    const u32 writes = sim_.TotalWrites();
    const CK_RV rv = Update(false, {{"Name", "Mallory"}});
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(sim_.TotalWrites(), writes);
    EXPECT_EQ(Text(sim_.SectorData(1)).substr(0, 6), std::string("Alice") + '\0');
    EXPECT_EQ(TraceLines::Count(c.failed), 1u);
    EXPECT_EQ(Values(false), (Entries{{"Name", "Alice"}})) << "the token keeps what the card holds";
  }
}

TEST_F(ProfileMifare, KeysInTheProtectedFormOpenTheirSectorsAndStayOutOfTheTrace) {
  char protectedKey[256] = "B0B1B2B3B4B5,B";
  ASSERT_TRUE(ProtectText(true, "SmartCard Mifare", protectedKey, sizeof protectedKey, true));
  ASSERT_EQ(std::string(protectedKey).find(','), std::string::npos);
  Configure(std::string("1=Name,public;1;A0A1A2A3A4A5;") + protectedKey + "\n");
  SetDiagnosticMode(true);
  Start();
  ASSERT_EQ(Update(false, {{"Name", "Carol"}}), CKR_OK);
  SetDiagnosticMode(false);
  EXPECT_EQ(Text(sim_.SectorData(1)).substr(0, 6), std::string("Carol") + '\0');
  EXPECT_EQ(TraceLines::Count("B0B1B2B3B4B5"), 0u);
  EXPECT_EQ(TraceLines::Count("A0A1A2A3A4A5"), 0u);
  // A protected text that does not restore ends the list.
  Configure("1=Name,public;1;A0A1A2A3A4A5;notaprotectedkey\n2=Nick,public;2;A0A1A2A3A4A5\n");
  Start();
  EXPECT_TRUE(profile_->Objects().empty());
  EXPECT_EQ(TraceLines::Count("ProfileMifare - Missing key for object 1"), 1u);
}

TEST_F(ProfileMifare, ConfigurationEntriesEndAtTheFirstBadOne) {
  struct Case {
    const char* objects;
    size_t count;
    const char* trace;
  };
  const Case cases[] = {
      {"1=Name,public;1;A0A1A2A3A4A5\n2=;2;A0A1A2A3A4A5\n3=Nick,public;2;A0A1A2A3A4A5\n", 1,
       "ProfileMifare - Missing name for object 2"},
      {"1=Name,public;1\n2=Nick,public;2;A0A1A2A3A4A5\n", 0, "ProfileMifare - Missing key for object 1"},
      {"1=Name,secret;1;A0A1A2A3A4A5\n", 0, "ProfileMifare - Missing public/private type for object 1"},
      {"1=Name,public;1;A0A1A2A3A4A5A0A1A2A3A4A5A0A1\n", 0, "ProfileMifare - Missing key for object 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objects);
    TraceLines::Clear();
    Configure(c.objects);
    Start();
    EXPECT_EQ(profile_->Objects().size(), c.count);
    EXPECT_EQ(TraceLines::Count(c.trace), 1u);
  }
}

TEST_F(ProfileMifare, PinLengthsFromTheSettings) {
  struct Case {
    std::string settings;
    u8 minimum;
    u8 maximum;
  };
  const Case cases[] = {{"", 4, 8},
                        {"PinMinLen=1\nPinMaxLen=100\n", 2, 64},
                        {"PinMinLen=6\n", 6, 8},
                        {"PinMinLen=12\n", 8, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Configure(kObjects, c.settings);
    Start();
    PinInfo info{};
    ASSERT_EQ(profile_->GetPinInfo(kPinKindUser, &info), CKR_OK);
    EXPECT_EQ(info.minLength, c.minimum);
    EXPECT_EQ(info.maxLength, c.maximum);
    EXPECT_EQ(info.flags, 0x18u);
  }
}

TEST_F(ProfileMifare, ValuesBySectorAndKeyThroughVariables) {
  Start();
  char value[200];
  struct Read {
    const char* name;
    u32 size;
    CK_RV result;
    std::string text;
  };
  const Read reads[] = {
      {"reader", sizeof value, CKR_OK, "Test Contactless Reader 00 00"},
      {"NUMBER", sizeof value, CKR_OK, "C3B2A104"},
      {"info:FileVersion", 8, CKR_FUNCTION_FAILED, ""},
      {"info:FileVersion", sizeof value, CKR_OK, "1.4.0.35"},
      {"info:Other", sizeof value, CKR_OK, "???"},
      {"1:A0A1A2A3A4A5", 13, CKR_OK, "0x416C696365"}, // cut to the buffer
      {"1;A0A1A2A3A4A5,A", sizeof value, CKR_OK,
       "0x416C6963650000000000000000000000" + std::string(64, '0') + "000000000000FF078069B0B1B2B3B4B5"},
      {"1:B0B1B2B3B4B5", sizeof value, CKR_FUNCTION_FAILED, ""},
      {"99:A0A1A2A3A4A5", sizeof value, CKR_FUNCTION_FAILED, ""},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    std::memset(value, 'z', sizeof value);
    EXPECT_EQ(profile_->GetVariable(r.name, value, r.size), r.result);
    if (r.result == CKR_OK) {
      EXPECT_EQ(std::string(value), r.text);
    }
  }
  const auto trailers = Trailers();
  ASSERT_EQ(profile_->SetVariable("5:B0B1B2B3B4B5", "0x41424344"), CKR_OK);
  EXPECT_EQ(Text(sim_.SectorData(5)).substr(0, 5), std::string("ABCD") + '\0');
  const u32 writes = sim_.TotalWrites();
  EXPECT_EQ(profile_->SetVariable("5:A0A1A2A3A4A5", "0x45"), CKR_FUNCTION_FAILED) << "key A writes nothing";
  EXPECT_EQ(profile_->SetVariable("5:B0B1B2B3B4B5", ("0x" + std::string(98, '4')).c_str()), CKR_FUNCTION_FAILED);
  EXPECT_EQ(profile_->SetVariable("5:B0B1B2B3B4B5", "0x"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(profile_->SetVariable("5:B0B1B2B3B4B5", "0x4G"), CKR_FUNCTION_FAILED);
  EXPECT_EQ(profile_->SetVariable("5:B0B1B2B3B4B5,7", "0x45"), CKR_FUNCTION_FAILED) << "no such key type";
  EXPECT_EQ(sim_.TotalWrites(), writes);
  // A full sector takes the three data blocks.
  ASSERT_EQ(profile_->SetVariable("5:B0B1B2B3B4B5", ("0x" + std::string(96, '4')).c_str()), CKR_OK);
  EXPECT_EQ(sim_.TotalWrites(), writes + 3);
  EXPECT_EQ(Trailers(), trailers);
}

}  // namespace

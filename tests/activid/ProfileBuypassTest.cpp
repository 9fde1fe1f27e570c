// The Buypass profile on its card family and the simulated card in process,
// found by discovery through EF(DIR): the PIN roles as PINs, the objects
// each pocket state shows, key generation in a pocket of the PIN's role,
// certificate import into the pocket whose key matches, the refusals under
// UPINC, the status objects and secret key of newer cards, request info,
// PIN-change dates and expiry, and files that do not add up.
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "cards/CardBuypass.h"
#include "cards/CardTestSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfileBuypass.h"
#include "profiles/ProfileFactory.h"
#include "sim/ActivIdSimKey.h"
#include "sim/BuypassSim.h"
#include "system/OsTime.h"

namespace {

using testbytes::Cat;
using testbytes::Text;

// The card family with settings of the test's own.
class SettingBuypass : public CCardBuypass {
 public:
  using CCardBuypass::CCardBuypass;
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = settings.find(std::string(section) + "/" + key);
    if (it == settings.end() || it->second.size() + 1 > capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }
  std::map<std::string, std::string> settings;
};

PinRef Pin(u8 kind, const std::string& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

Bytes PathBytes(const CardPath& p) { return Bytes(p.value, p.value + p.length); }
ByteString In(const Bytes& b) { return ByteString{static_cast<u32>(b.size()), const_cast<u8*>(b.data())}; }

class ProfileBuypassTest : public CardTraceTest {
 protected:
  void SetUp() override { CardTraceTest::SetUp(); }

  CProfileBuypass* Start(const std::vector<u8>& roles, u8 version = 5,
                         const std::map<std::string, std::string>& settings = {}) {
    if (!contentAdded_) sim_->AddTokenContent(roles, version);
    contentAdded_ = true;
    sim_->PowerOn();
    reader_.card = sim_.get();
    reader_.atrBytes = sim_->Atr();
    profile_.reset();
    card_ = std::make_unique<SettingBuypass>(&reader_);
    card_->settings = settings;
    EXPECT_EQ(card_->SetAtr(sim_->Atr().data(), static_cast<u32>(sim_->Atr().size())), CKR_OK);
    ProfileDetection detection;
    profile_.reset(dynamic_cast<CProfileBuypass*>(ProfileFind(card_.get(), &cache_, 0, &detection)));
    EXPECT_TRUE(profile_);
    if (profile_) {
      EXPECT_EQ(profile_->Initialize(), CKR_OK);
    }
    return profile_.get();
  }

  std::vector<std::string> Objects(u32 which) {
    std::vector<std::string> out;
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    for (;;) {
      const CK_RV rv = which == 0   ? profile_->NextPrivateKey(&cursor, &entry, nullptr)
                       : which == 1 ? profile_->NextPublicKey(&cursor, &entry)
                       : which == 2 ? profile_->NextCertificate(&cursor, &entry)
                                    : profile_->NextDataObject(&cursor, &entry);
      if (rv != CKR_OK) break;
      if (which == 3) {
        out.emplace_back(reinterpret_cast<const char*>(entry.label.value), entry.label.length);
      } else {
        char text[8];
        std::snprintf(text, sizeof text, "%02X%02X/%X", entry.path.value[0], entry.path.value[1],
                      entry.flags & 0xFF);
        out.emplace_back(text);
      }
    }
    return out;
  }

  CK_RV Generate(u8 kind, const std::string& pin, CardPath* path) {
    CardKeyRecord key{};
    key.keyType = kCardKeyRsa;
    key.modulusBits = 1024;
    key.publicExponent.length = 3;
    key.publicExponent.value[0] = 0x01;
    key.publicExponent.value[2] = 0x01;
    PinRef record = Pin(kind, pin);
    CardPath publicPath{};
    CardPath other{};
    return profile_->GenerateKeyPair(&key, nullptr, nullptr, nullptr, 0, kObjectCardKey | kObjectSign,
                                     &record, &publicPath, path ? path : &other);
  }
  CK_RV Import(u8 kind, const std::string& pin, const Bytes& certificate) {
    PinRef record = Pin(kind, pin);
    ByteString value = In(certificate);
    CardPath path{};
    return profile_->WriteCertificate(CKC_X_509, nullptr, nullptr, &value, 0, &record, &path);
  }

  std::unique_ptr<BuypassSim> sim_ = std::make_unique<BuypassSim>();
  bool contentAdded_ = false;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<SettingBuypass> card_;
  CCardCache cache_;
  std::unique_ptr<CProfileBuypass> profile_;
};

TEST_F(ProfileBuypassTest, PinRolesBecomePinsInTheirOrder) {
  struct Case {
    std::vector<u8> roles;
    std::vector<u8> rolesOfKinds;  // of kinds 1, 2, 4
    u32 count;
  };
  const Case cases[] = {
      {{kRoleBidPin, kRoleUpino}, {kRoleUpino, kRoleBidPin, 0}, 2},
      {{kRoleUpinc, kRoleBidPin, kRoleUpino, kRoleUpino}, {kRoleUpino, kRoleBidPin, kRoleUpinc}, 3},
      {{kRoleUpinc}, {kRoleUpinc, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    contentAdded_ = false;
    sim_ = std::make_unique<BuypassSim>();
    CProfileBuypass* profile = Start(c.roles);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->GetPinCount(), c.count);
    EXPECT_EQ(profile->RoleOfKind(1), c.rolesOfKinds[0]);
    EXPECT_EQ(profile->RoleOfKind(2), c.rolesOfKinds[1]);
    EXPECT_EQ(profile->RoleOfKind(4), c.rolesOfKinds[2]);
  }
  contentAdded_ = false;
  sim_ = std::make_unique<BuypassSim>();
  CProfileBuypass* profile = Start({kRoleBidPin, kRoleUpino});
  ASSERT_TRUE(profile);
  char label[40];
  ASSERT_EQ(profile->GetPinLabel(2, label, sizeof label, true), CKR_OK);
  EXPECT_EQ(std::string(label, 22), "Buypass Test (BID PIN)");
  EXPECT_EQ(profile->GetPinLabel(2, label, 20, true), CKR_BUFFER_TOO_SMALL);
  PinInfo info{};
  ASSERT_EQ(profile->GetPinInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.minLength, 4);
  EXPECT_EQ(info.maxLength, 8);
  EXPECT_EQ(info.flags, 0x33u);
  EXPECT_STREQ(info.label, "UPINO");
  EXPECT_EQ(profile->GetPinInfo(4, &info), CKR_DEVICE_ERROR);
  PinRef pin{};
  pin.kind = 2;
  ASSERT_EQ(profile->GetPinReference(&pin), CKR_OK);
  EXPECT_EQ(pin.reference, 0x82);
}

TEST_F(ProfileBuypassTest, EachPocketStateShowsItsObjects) {
  struct Case {
    u8 state;
    std::vector<std::string> privateKeys;
    std::vector<std::string> publicKeys;
    std::vector<std::string> certificates;
  };
  const Case cases[] = {
      {kPocketEmpty, {}, {}, {}},
      {kPocketKeyEmbed, {}, {}, {}},
      {kPocketLocked, {"1200/1"}, {"1200/1"}, {"1300/1"}},
      {kPocketUserQual, {"1200/1"}, {"1200/1"}, {}},
      {kPocketKeyAvail, {"1200/1"}, {"1200/1"}, {}},
      {kPocketActive, {"1200/1"}, {}, {"1300/1"}},
  };
  for (const Case& c : cases) {
    contentAdded_ = false;
    sim_ = std::make_unique<BuypassSim>();
    sim_->AddTokenContent({kRoleUpino, kRoleBidPin});
    contentAdded_ = true;
    sim_->SetPocketState(0, c.state);
    ASSERT_TRUE(Start({}));
    SCOPED_TRACE(int{c.state});
    EXPECT_EQ(Objects(0), c.privateKeys);
    EXPECT_EQ(Objects(1), c.publicKeys);
    EXPECT_EQ(Objects(2), c.certificates);
  }
  ProfileObjectEntry entry{};
  u32 cursor = 0;
  ASSERT_EQ(profile_->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  EXPECT_EQ(entry.flags, 0x3CD50001u);
  ASSERT_EQ(entry.id.length, 1u);
  EXPECT_EQ(entry.id.value[0], 0);
}

TEST_F(ProfileBuypassTest, KeysAreMadeInFreePocketsOfThePinsRole) {
  CProfileBuypass* profile = Start({kRoleBidPin, kRoleUpino, kRoleUpino, kRoleBidPin});
  ASSERT_TRUE(profile);
  CardPath path{};
  ASSERT_EQ(Generate(1, "1111", &path), CKR_OK);
  EXPECT_EQ(PathBytes(path), Hex("12 01"));
  EXPECT_TRUE(sim_->Key(1));
  EXPECT_EQ(sim_->File(0x2010), Hex("05 01 00 00"));
  EXPECT_EQ(profile->GetPocket(1).state, kPocketKeyAvail);
  ASSERT_EQ(Generate(1, "1111", &path), CKR_OK);
  EXPECT_EQ(PathBytes(path), Hex("12 02"));
  EXPECT_EQ(Generate(1, "1111", &path), CKR_DEVICE_MEMORY);
  ASSERT_EQ(Generate(2, "5555", &path), CKR_OK);
  EXPECT_EQ(PathBytes(path), Hex("12 00"));
  EXPECT_EQ(Objects(0), (std::vector<std::string>{"1200/2", "1201/1", "1202/1"}));
}

TEST_F(ProfileBuypassTest, ACertificateGoesIntoThePocketWhoseKeyMatches) {
  CProfileBuypass* profile = Start({kRoleUpino, kRoleUpino, kRoleBidPin});
  ASSERT_TRUE(profile);
  ASSERT_EQ(Generate(1, "1111", nullptr), CKR_OK);
  ASSERT_EQ(Generate(1, "1111", nullptr), CKR_OK);
  const Bytes before = sim_->File(0x1301);
  // A key of nobody's pocket.
  auto stranger = ActivIdSimKey::Generate(1024, {0x01, 0x00, 0x01});
  EXPECT_EQ(Import(1, "1111", stranger->Certificate("Nobody")), CKR_DEVICE_MEMORY);
  EXPECT_EQ(sim_->File(0x1301), before);
  EXPECT_EQ(sim_->File(0x2010), Hex("05 01 00 00"));

  const Bytes certificate =
      sim_->Key(1)->Certificate("A rather long common name", "critical,digitalSignature,nonRepudiation",
                                "clientAuth,1.3.6.1.4.1.311.20.2.2");
  ASSERT_EQ(Import(1, "1111", certificate), CKR_OK);
  const Bytes stored = sim_->File(0x1301);
  ASSERT_GE(stored.size(), certificate.size());
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(certificate.size())),
            certificate);
  // Read back, the value is the certificate without the file's padding.
  CardPath certificatePath{};
  CardPathSet(&certificatePath, Hex("13 01").data(), 2);
  std::vector<u8> buffer(4096);
  ByteString read{static_cast<u32>(buffer.size()), buffer.data()};
  ASSERT_EQ(profile->ReadData(&certificatePath, &read, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + read.length), certificate);
  const Bytes dirElem = sim_->File(0x1411);
  ASSERT_EQ(dirElem.size(), 29u);
  EXPECT_EQ(Bytes(dirElem.begin(), dirElem.begin() + 16), Text("A rather long co"));
  EXPECT_EQ(dirElem[16], 0xC0);
  EXPECT_EQ(dirElem[17], 0x00);
  EXPECT_EQ(dirElem[18], 0x20);
  EXPECT_EQ(dirElem[19], 0x81);
  EXPECT_EQ(dirElem[20], 0x00);
  EXPECT_EQ(dirElem[21], 0x02);
  EXPECT_EQ(sim_->File(0x2030), Hex("01"));
  EXPECT_EQ(sim_->File(0x2010), Hex("00 01 00 01"));
  EXPECT_EQ(sim_->PocketState(1), kPocketActive);
  EXPECT_EQ(Objects(2), (std::vector<std::string>{"1301/1"}));
  // Signing keys that need each use confirmed say so.
  ProfileObjectEntry entry{};
  u32 cursor = 1;
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  EXPECT_TRUE(entry.flags & kObjectAlwaysAuthenticate);
}

TEST_F(ProfileBuypassTest, NothingChangesUnderUpinc) {
  CProfileBuypass* profile = Start({kRoleUpino, kRoleUpinc});
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->KindOfRole(kRoleUpinc), 2);
  EXPECT_EQ(Generate(2, "2222", nullptr), CKR_FUNCTION_FAILED);
  EXPECT_FALSE(sim_->Key(1));
  EXPECT_EQ(Import(2, "2222", Bytes{0x30, 0x00}), CKR_FUNCTION_FAILED);
  PinRef upinc = Pin(2, "2222");
  CardPath path{};
  CardPathSet(&path, Hex("13 01").data(), 2);
  EXPECT_EQ(profile->DeleteCertificate(&path, &upinc), CKR_FUNCTION_FAILED);
  CardPathSet(&path, Hex("12 01").data(), 2);
  EXPECT_EQ(profile->DeletePrivateKey(&path, &upinc), CKR_FUNCTION_FAILED);
  EXPECT_EQ(profile->DeletePublicKey(&path, &upinc), CKR_FUNCTION_FAILED);
  EXPECT_EQ(profile->ResetToken(&upinc), CKR_FUNCTION_FAILED);
  EXPECT_GE(TraceLines::Count("ProfileBuypass - Not allowed to change anything with UPINC"), 6u);
}

TEST_F(ProfileBuypassTest, NewerCardsShowTheirStatus) {
  struct Case {
    u8 version;
    bool expire;
    std::vector<std::string> labels;
  };
  const std::vector<std::string> status = {"TokenSerialNumber", "ATR",          "UpdateCount",
                                           "Card Status File",  "Request Info", "Card User File"};
  const Case cases[] = {
      {4, false, {"TokenSerialNumber", "ATR"}},
      {5, false, status},
      {5, true, status},
  };
  for (const Case& c : cases) {
    contentAdded_ = false;
    sim_ = std::make_unique<BuypassSim>();
    std::map<std::string, std::string> settings;
    if (c.expire) settings["SmartCard/PinExpire"] = "30";
    ASSERT_TRUE(Start({kRoleUpino}, c.version, settings));
    std::vector<std::string> want = c.labels;
    if (c.expire) want.insert(want.end(), 3, "Last Update PIN");
    EXPECT_EQ(Objects(3), want) << int{c.version};
    ProfileObjectEntry entry{};
    u32 cursor = 0;
    EXPECT_EQ(profile_->NextSecretKey(&cursor, &entry) == CKR_OK, c.version > 4);
  }
  // The freshness record: the status bytes 2, 4, 3, 6, 5.
  Bytes record(6);
  CardPath path{};
  profile_->MakeTag3(&path, kBuypassTagFreshness);
  ByteString out{6, record.data()};
  ASSERT_EQ(profile_->ReadData(&path, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(record, Hex("00 07 02 01 04 03"));
}

TEST_F(ProfileBuypassTest, PinsExpireUntilChanged) {
  CProfileBuypass* profile = Start({kRoleUpino, kRoleBidPin}, 5, {{"SmartCard/PinExpire", "30"}});
  ASSERT_TRUE(profile);
  PinInfo info{};
  ASSERT_EQ(profile->GetPinInfo(1, &info), CKR_OK);
  EXPECT_TRUE(info.flags & kPinFlagExpired);
  ASSERT_EQ(profile->GetPinInfo(2, &info), CKR_OK);
  EXPECT_TRUE(info.flags & kPinFlagExpired);

  PinRef oldPin = Pin(1, "1111");
  PinRef newPin = Pin(1, "4321");
  ASSERT_EQ(profile->ChangePin(&oldPin, &newPin), CKR_OK);
  info = PinInfo{};
  ASSERT_EQ(profile->GetPinInfo(1, &info), CKR_OK);
  EXPECT_FALSE(info.flags & kPinFlagExpired);
  info = PinInfo{};
  ASSERT_EQ(profile->GetPinInfo(2, &info), CKR_OK);
  EXPECT_TRUE(info.flags & kPinFlagExpired);
  // The date is on the card: another program sees it.
  const Bytes file = sim_->File(0x3010);
  ASSERT_EQ(file.size(), 100u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 9), Hex("30 18 13 05 56 65 6D 6F 78"));
  EXPECT_EQ(file[9], 0x80);
  EXPECT_EQ(file[10], 15);
  Start({}, 5, {{"SmartCard/PinExpire", "30"}});
  info = PinInfo{};
  ASSERT_EQ(profile_->GetPinInfo(1, &info), CKR_OK);
  EXPECT_FALSE(info.flags & kPinFlagExpired);
  // An old date expires.
  const Bytes old = Cat({Hex("30 18 13 05"), Text("Vemox"), Hex("80 0F"), Text("20200101000000Z")});
  Bytes stale(100, 0x00);
  std::copy(old.begin(), old.end(), stale.begin());
  sim_->AddFile(0x3010, stale);
  Start({}, 5, {{"SmartCard/PinExpire", "30"}});
  info = PinInfo{};
  ASSERT_EQ(profile_->GetPinInfo(1, &info), CKR_OK);
  EXPECT_TRUE(info.flags & kPinFlagExpired);
  // Setting "UpdateCount" clears every date.
  CardPath path{};
  profile_->MakeTag3(&path, kBuypassTagFreshness);
  const Bytes any = Hex("00");
  ByteString value = In(any);
  ASSERT_EQ(profile_->UpdateValue(&path, CKO_DATA, &value, nullptr), CKR_OK);
  const Bytes cleared = sim_->File(0x3010);
  ASSERT_EQ(cleared.size(), 100u);
  EXPECT_EQ(Bytes(cleared.begin(), cleared.begin() + 10), Hex("30 07 13 05 56 65 6D 6F 78 00"));
}

TEST_F(ProfileBuypassTest, RequestInfoIsCheckedBeforeItIsSent) {
  CProfileBuypass* profile = Start({kRoleUpino, kRoleUpino});
  ASSERT_TRUE(profile);
  Bytes value(36, 0x00);
  for (u32 p = 0; p < 4; ++p) value[p * 9] = 0xFF;
  value[9] = 0x10;
  PinRef pin = Pin(1, "1111");
  ByteString v = In(value);
  CardPath path{};
  profile->MakeTag3(&path, kBuypassTagRequestInfo);
  const size_t sent = reader_.commands.size();
  EXPECT_EQ(profile->UpdateValue(&path, CKO_DATA, &v, &pin), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(reader_.commands.size(), sent);
  value[9] = 0x01;
  value[10] = 0xAB;
  v = In(value);
  ASSERT_EQ(profile->UpdateValue(&path, CKO_DATA, &v, &pin), CKR_OK);
  EXPECT_EQ(sim_->RequestStatus(1), Cat(Hex("01 AB"), Bytes(7, 0x00)));
  const Bytes wrongSize(35, 0x00);
  v = In(wrongSize);
  EXPECT_EQ(profile->UpdateValue(&path, CKO_DATA, &v, &pin), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(ProfileBuypassTest, FilesThatDoNotAddUp) {
  CProfileBuypass* profile = Start({kRoleUpino});
  ASSERT_TRUE(profile);
  struct Case {
    const char* what;
    Bytes file;
    u32 pockets;
    u8 logon;
  };
  const Case cases[] = {
      {"empty", Bytes{}, 0, 0xFF},
      {"a count and nothing else", Hex("04"), 0, 0x04},
      {"more pockets claimed than held", Cat(Hex("04"), Bytes(20, 0x01)), 1, 0x01},
      {"more than four pockets", Cat(Hex("09"), Bytes(70, 0x05)), 4, 0x05},
  };
  for (const Case& c : cases) {
    profile->ParsePocketFile(c.file.data(), static_cast<u32>(c.file.size()));
    EXPECT_EQ(profile->GetPocketCount(), c.pockets) << c.what;
    EXPECT_EQ(profile->GetLogonPocket(), c.logon) << c.what;
  }
  struct DataCase {
    const char* what;
    Bytes bytes;
    bool decoded;
  };
  const DataCase data[] = {
      {"nothing", Bytes{}, false},
      {"no text first", Hex("30 03 04 01 00"), false},
      {"a length past the end", Hex("30 10 13 05 56"), false},
      {"an inner length past the end", Hex("30 04 13 09 56 65"), false},
      {"an indefinite length", Hex("30 80 13 00 00 00"), false},
      {"the text alone", Cat(Hex("30 07 13 05"), Text("Vemox")), true},
      {"unknown elements are skipped", Cat({Hex("30 0B 13 05"), Text("Vemox"), Hex("05 00 A0 00")}), true},
  };
  for (const DataCase& c : data) {
    EXPECT_EQ(profile->DecodePublicData(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.decoded)
        << c.what;
  }
  u8 dirElem[29];
  bool logon = true;
  EXPECT_FALSE(CProfileBuypass::BuildDirElem(Hex("30 03 02 01 00").data(), 5, dirElem, &logon));
  EXPECT_FALSE(logon);
}

}  // namespace

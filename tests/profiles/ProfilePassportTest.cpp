// The ePassport profile on the travel document simulator in process:
// found through the kind "Passport" by its AID, four private data objects
// with the chip's files as they stand, the fixed serial number beside a
// cache identity of each insertion's own, nothing of the data groups in a
// trace dump or the trace with detail tracing on, and chips whose files
// are missing, truncated or not TLV.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardPassport.h"
#include "cards/CardTestSupport.h"
#include "core/Context.h"
#include "core/TraceTestSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfilePassport.h"
#include "sim/PassportSim.h"

namespace {

const char kMrz[] =
    "P<UTOSMITH<<JOHN<<<<<<<<<<<<<<<<<<<<<<<<<<<<"
    "X123456784UTO8001014M3001012<<<<<<<<<<<<<<02";

struct File {
  const char* label;
  u16 id;
};
const File kFiles[] = {{"EF.COM", PassportSim::kEfCom},
                       {"EF.SOD", PassportSim::kEfSod},
                       {"EF.DG1", PassportSim::kEfDg1},
                       {"EF.DG2", PassportSim::kEfDg2}};

// A cache that keeps what it is given, by identity and path.
class MemoryCache : public CCardCache {
 public:
  CK_RV GetValue(const CBuffer& identity, const CardPath& path, ByteString* out, u32) override {
    auto it = values.find(Key(identity, path));
    if (it == values.end() || it->second.size() > out->length) return CKR_FUNCTION_FAILED;
    std::copy(it->second.begin(), it->second.end(), out->value);
    out->length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV SetValue(const CBuffer& identity, const CardPath& path, const u8* bytes, u32 length, bool) override {
    values[Key(identity, path)] = Bytes(bytes, bytes + length);
    return CKR_OK;
  }
  static std::string Key(const CBuffer& identity, const CardPath& path) {
    return std::string(reinterpret_cast<const char*>(identity.GetData()), identity.GetLength()) + "/" +
           testbytes::ToHex(path.value, path.length);
  }
  std::map<std::string, Bytes> values;
};

class ProfilePassportTest : public trace_test::TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    std::memcpy(savedOrder_, ProfileGetSettings().profileOrder, sizeof savedOrder_);
    std::snprintf(ProfileGetSettings().profileOrder, sizeof savedOrder_, "PKCS#15,Passport");
    Insert(std::make_unique<PassportSim>());
  }
  void TearDown() override {
    std::memcpy(ProfileGetSettings().profileOrder, savedOrder_, sizeof savedOrder_);
    TraceFixture::TearDown();
  }
  void Insert(std::unique_ptr<PassportSim> sim) {
    profile_.reset();
    sim_ = std::move(sim);
    reader_.card = sim_.get();
    reader_.atrBytes = sim_->Atr();
    card_ = std::make_unique<CCardPassport>(&reader_, sim_->Atr().data(), static_cast<u32>(sim_->Atr().size()));
  }
  CProfile& Found(CCardCache* cache = nullptr) {
    ProfileDetection detection;
    profile_.reset(ProfileFind(card_.get(), cache, 0, &detection));
    EXPECT_NE(profile_, nullptr);
    EXPECT_EQ(profile_->Initialize(), CKR_OK);
    return *profile_;
  }
  CK_RV Read(CProfile& profile, const ProfileObjectEntry& entry, Bytes* out) {
    CardPath path{};
    CardPathCopy(&path, entry.path);
    out->assign(entry.path.maxLength, 0);
    ByteString s{static_cast<u32>(out->size()), out->data()};
    PinRef none{};
    const CK_RV rv = profile.ReadData(&path, &s, &none, 0);
    out->resize(rv == CKR_OK ? s.length : 0);
    return rv;
  }
  std::vector<ProfileObjectEntry> Objects(CProfile& profile) {
    std::vector<ProfileObjectEntry> objects;
    // The paths point into their own entries: no reallocation.
    objects.reserve(8);
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    CK_RV rv;
    while ((rv = profile.NextDataObject(&cursor, &entry)) == CKR_OK && objects.size() < 8) {
      objects.push_back(entry);
      CardPathCopy(&objects.back().path, entry.path);
    }
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
    return objects;
  }

  char savedOrder_[sizeof ProfileSettings{}.profileOrder] = {};
  ScriptReader reader_;
  std::unique_ptr<PassportSim> sim_;
  std::unique_ptr<CCardPassport> card_;
  std::unique_ptr<CProfile> profile_;
};

TEST_F(ProfilePassportTest, FoundByItsKindAndAid) {
  CProfile& profile = Found();
  ASSERT_NE(dynamic_cast<CProfilePassport*>(&profile), nullptr);
  EXPECT_EQ(profile.GetProfileId(), 12);
  u8 major = 0, minor = 9;
  profile.GetVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  // Not named in the order: no passport profile.
  std::snprintf(ProfileGetSettings().profileOrder, sizeof savedOrder_, "PKCS#15");
  ProfileDetection detection;
  std::unique_ptr<CProfile> none(ProfileFind(card_.get(), nullptr, 0, &detection));
  EXPECT_EQ(dynamic_cast<CProfilePassport*>(none.get()), nullptr);
  // The card-type row is chosen by the configured name.
  std::unique_ptr<CCard> byName(CCardPassport::CreateByName("ePassport", &reader_, nullptr, 0));
  ASSERT_NE(byName, nullptr);
  EXPECT_TRUE(byName->IsType(kCardTypePassport));
  EXPECT_EQ(CCardPassport::CreateByName("EstEID", &reader_, nullptr, 0), nullptr);
}

TEST_F(ProfilePassportTest, FourPrivateObjectsWithTheChipsFiles) {
  Insert(std::make_unique<PassportSim>(kMrz, 20000));
  CProfile& profile = Found();
  const std::vector<ProfileObjectEntry> objects = Objects(profile);
  ASSERT_EQ(objects.size(), 4u);
  for (size_t i = 0; i < objects.size(); ++i) {
    const ProfileObjectEntry& entry = objects[i];
    SCOPED_TRACE(kFiles[i].label);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.label.value), entry.label.length), kFiles[i].label);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.application.value), entry.application.length),
              "ePassport");
    EXPECT_EQ(entry.type, kDataTypePlain);
    EXPECT_EQ(entry.flags, 0x10080u);
    EXPECT_EQ(entry.objectId.length, 0u);
    EXPECT_EQ(Bytes(entry.path.value, entry.path.value + entry.path.length),
              (Bytes{static_cast<u8>(kFiles[i].id >> 8), static_cast<u8>(kFiles[i].id)}));
    EXPECT_EQ(entry.path.maxLength, 65536u);
    Bytes value;
    ASSERT_EQ(Read(profile, entry, &value), CKR_OK);
    EXPECT_EQ(value, sim_->File(kFiles[i].id));
  }
  const Bytes dg1 = sim_->File(PassportSim::kEfDg1);
  EXPECT_NE(std::string(dg1.begin(), dg1.end()).find(kMrz), std::string::npos);
  EXPECT_GT(sim_->File(PassportSim::kEfDg2).size(), 20000u);
  EXPECT_EQ(sim_->File(PassportSim::kEfSod)[0], 0x77);
}

TEST_F(ProfilePassportTest, FixedTextsAndPin) {
  CProfile& profile = Found();
  char field[16];
  ASSERT_EQ(profile.GetSerialNumberText(field, sizeof field), CKR_OK);
  EXPECT_EQ(std::string(field, sizeof field), "111112222233333 ");
  char serial[32];
  u32 length = sizeof serial;
  ASSERT_EQ(profile.GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(std::string(serial, length), "111112222233333");
  char label[32];
  ASSERT_EQ(profile.GetPinLabelTrimmed(1, label, sizeof label, true), CKR_OK);
  EXPECT_STREQ(label, "ePassport");
  PinInfo info{};
  ASSERT_EQ(profile.GetPinInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.minLength, 0);
  EXPECT_EQ(info.maxLength, 100);
  EXPECT_EQ(info.storedLength, 0);
  EXPECT_EQ(info.padChar, 0);
  EXPECT_EQ(info.flags, 0x1Cu);
  EXPECT_EQ(profile.NextPrivateKey(nullptr, nullptr, nullptr), CKR_FUNCTION_FAILED);
}

TEST_F(ProfilePassportTest, EachPassportCachesUnderItsOwnIdentity) {
  MemoryCache cache;
  Insert(std::make_unique<PassportSim>(kMrz));
  CProfile& first = Found(&cache);
  const std::string firstIdentity(reinterpret_cast<const char*>(first.GetIdentity().GetData()),
                                  first.GetIdentity().GetLength());
  Bytes firstDg1;
  ASSERT_EQ(Read(first, Objects(first)[2], &firstDg1), CKR_OK);
  ASSERT_EQ(cache.values.size(), 1u);

  // Another holder's passport in the same reader, same shown serial.
  Insert(std::make_unique<PassportSim>());
  CProfile& second = Found(&cache);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(second.GetIdentity().GetData()),
                        second.GetIdentity().GetLength()),
            firstIdentity);
  Bytes secondDg1;
  ASSERT_EQ(Read(second, Objects(second)[2], &secondDg1), CKR_OK);
  EXPECT_EQ(secondDg1, sim_->File(PassportSim::kEfDg1));
  EXPECT_NE(secondDg1, firstDg1);
  EXPECT_EQ(cache.values.size(), 2u);
}

TEST_F(ProfilePassportTest, NoDumpAndNoDataGroupInTheDetailTrace) {
  Insert(std::make_unique<PassportSim>(kMrz));
  TraceSetPath(Path("trace.log").c_str());
  SetDiagnosticMode(true);
  ASSERT_TRUE(TraceIsMessageOn());
  CProfile& profile = Found();
  for (const ProfileObjectEntry& entry : Objects(profile)) {
    Bytes value;
    ASSERT_EQ(Read(profile, entry, &value), CKR_OK);
  }
  TraceSetPath(nullptr);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"trace.log"}));
  const std::string trace = trace_test::ReadText(Path("trace.log"));
  EXPECT_NE(trace.find("B0"), std::string::npos) << "the reads are traced";
  for (const char* secret : {"SMITH", "534D495448", "534d495448"}) EXPECT_EQ(trace.find(secret), std::string::npos);
}

TEST_F(ProfilePassportTest, BadFilesGiveCleanErrors) {
  struct Case {
    const char* what;
    Bytes content;
    CK_RV rv;
  } cases[] = {
      {"missing", {}, CKR_DEVICE_ERROR},
      {"not TLV", {0x61, 0x84, 0x01, 0x02, 0x03, 0x04, 0x05}, CKR_DEVICE_ERROR},
      {"shorter than its length", {0x61, 0x82, 0x01, 0x00, 0x5F, 0x1F}, CKR_DEVICE_ERROR},
      {"beyond the offsets", {0x75, 0x83, 0x01, 0x00, 0x00, 0x00}, CKR_DEVICE_ERROR},
      {"one byte past the offsets", {0x75, 0x82, 0x7F, 0xFD}, CKR_DEVICE_ERROR},
      {"one byte", {0x61}, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->SetFile(PassportSim::kEfDg1, c.content);
    CProfile& profile = Found();
    Bytes value;
    EXPECT_EQ(Read(profile, Objects(profile)[2], &value), c.rv);
    EXPECT_TRUE(value.empty());
  }
  // A file larger than the caller's buffer tells the size needed.
  Bytes big = {0x61, 0x82, 0x01, 0x00};
  big.resize(0x104, 0x3C);
  sim_->SetFile(PassportSim::kEfDg1, big);
  CardPath path{};
  const u8 id[] = {0x01, 0x01};
  CardPathSet(&path, id, sizeof id);
  ASSERT_EQ(card_->SelectApplication(Hex("A0000002471001").data(), 7, nullptr), CKR_OK);
  Bytes out(100);
  ByteString s{100, out.data()};
  EXPECT_EQ(card_->ReadFile(&path, &s, nullptr, 0), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(s.length, 0x104u);
  // Hostile answers to a read: too long, empty, cut.
  for (CardSim::Hostile mode : {CardSim::Hostile::LongAnswer, CardSim::Hostile::EmptyAnswer,
                                CardSim::Hostile::ShortAnswer}) {
    SCOPED_TRACE(static_cast<int>(mode));
    sim_->ArmOnInstruction(0xB0, mode);
    Bytes again(0x200);
    ByteString t{0x200, again.data()};
    EXPECT_NE(card_->ReadFile(&path, &t, nullptr, 0), CKR_OK);
  }
}

}  // namespace

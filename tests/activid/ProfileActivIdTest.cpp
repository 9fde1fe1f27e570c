// The ActivIdentity profile on its card family and the simulated card in
// process: the key containers the PKI applets and the certificate container
// describe, the PINs, keys made and removed, the update counter, the data
// objects with their directory, token initialisation and reset, and cards
// whose records and buffers do not add up.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cards/CardActivId.h"
#include "cards/CardTestSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfileActivId.h"
#include "sim/ActivIdSim.h"

namespace {

using testbytes::Cat;
using testbytes::Text;

const Bytes kUserPin = Text("12345678");
const Bytes kOfficerKey = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
const Bytes kCapability = Hex("A0 00 00 01 16 DB 00");

// The tag of a certificate container entry, composed as the card stores it.
u32 Tag(u8 container, u32 kind, u32 bits) {
  return (u32{container} << 24) | kind | (bits == 1024 ? 0x140000 : bits == 2048 ? 0x150000 : 0);
}

PinRef Pin(u8 kind, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

Bytes Of(const ByteString& b) { return b.value ? Bytes(b.value, b.value + b.length) : Bytes{}; }
Bytes PathBytes(const CardPath& p) { return Bytes(p.value, p.value + p.length); }
Bytes Inline(const CardPath& p) {
  return p.hasInlineValue ? Bytes(p.inlineValue, p.inlineValue + p.inlineLength) : Bytes{};
}
ByteString In(const Bytes& b) { return ByteString{static_cast<u32>(b.size()), const_cast<u8*>(b.data())}; }

class CountingCache : public CCardCache {
 public:
  bool SetUpdateCounter(const CBuffer&, u32 counter) override {
    told.push_back(counter);
    const bool changed = counter != remembered;
    remembered = counter;
    return changed;
  }
  void StoreUpdateCounter(const CBuffer&, u32 counter) override {
    stored.push_back(counter);
    remembered = counter;
  }
  std::vector<u32> told;
  std::vector<u32> stored;
  u32 remembered = 0;
};

class ProfileActivIdTest : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    sim_.AddTokenContent(true);
    sim_.SetPin(kUserPin);
    sim_.SetOfficerKey(kOfficerKey);
  }

  // The card with a key, its certificate and public key in PKI applet
  // instance 4 (1024 bits, container byte 5), identifier "K1".
  void ProvisionKey(u8 n = 4, bool withPublicKey = true, bool withCertificate = true) {
    const u32 bits = n < 4 ? 2048 : 1024;
    ASSERT_TRUE(sim_.GenerateKey(n, bits));
    const u8 container = static_cast<u8>(n + 1);
    const Bytes aid = ActivIdSim::CertificateContainerAid();
    sim_.PutTag(aid, Tag(container, kActivIdKindKeyInfo, bits), Hex("00 02 01 4B 31"));
    if (withCertificate) {
      sim_.PutTag(aid, Tag(container, kActivIdKindCertificate, bits), sim_.Key(n)->Certificate("Key 1"));
    }
    if (withPublicKey)
      sim_.PutTag(aid, Tag(container, kActivIdKindPublicKey, bits), sim_.Key(n)->PublicKeyInfo());
  }

  CProfileActivId* Start() {
    sim_.PowerOn();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    card_.reset(static_cast<CCardActivId*>(
        CCardActivId::CreateForAtr(&reader_, sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()))));
    EXPECT_TRUE(card_);
    EXPECT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    profile_.reset(static_cast<CProfileActivId*>(CProfileActivId::Create(card_.get(), &cache_)));
    EXPECT_TRUE(profile_);
    if (profile_) {
      EXPECT_EQ(profile_->Initialize(), CKR_OK);
    }
    return profile_.get();
  }
  // A second program on the same card.
  std::unique_ptr<CProfileActivId> Another() {
    std::unique_ptr<CProfileActivId> other(
        static_cast<CProfileActivId*>(CProfileActivId::Create(card_.get(), nullptr)));
    EXPECT_EQ(other->Initialize(), CKR_OK);
    return other;
  }

  CK_RV CreateData(const std::string& label, const Bytes& value, u32 flags = 0x20001,
                   CardPath* path = nullptr) {
    const Bytes name = Text(label);
    const Bytes application = Text("app");
    const Bytes none;
    ByteString l = In(name);
    ByteString a = In(application);
    ByteString o = In(none);
    ByteString v = In(value);
    PinRef pin = Pin(kPinKindUser, kUserPin);
    CardPath out{};
    return profile_->CreateDataObject(kDataTypePlain, &l, &a, &o, &v, flags, &pin, path ? path : &out);
  }
  // The labels of the stored data objects, in enumeration order.
  std::vector<std::string> StoredLabels(CProfileActivId* profile) {
    std::vector<std::string> labels;
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    while (profile->NextDataObject(&cursor, &entry) == CKR_OK) {
      if (cursor > 3)
        labels.emplace_back(reinterpret_cast<const char*>(entry.label.value), entry.label.length);
    }
    return labels;
  }
  CK_RV Generate(u32 bits, const Bytes& id, CardPath* publicPath, CardPath* privatePath, u32 flags = 0) {
    CardKeyRecord key{};
    key.keyType = kCardKeyRsa;
    key.modulusBits = bits;
    key.publicExponent.length = 3;
    key.publicExponent.value[0] = 0x01;
    key.publicExponent.value[2] = 0x01;
    ByteString i = In(id);
    PinRef pin = Pin(kPinKindUser, kUserPin);
    return profile_->GenerateKeyPair(&key, &i, nullptr, nullptr, 0, flags, &pin, publicPath, privatePath);
  }

  ActivIdSim sim_;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCardActivId> card_;
  CountingCache cache_;
  std::unique_ptr<CProfileActivId> profile_;
};

TEST_F(ProfileActivIdTest, KeysCertificatesAndPublicKeysComeFromTheContainers) {
  ProvisionKey(4);
  ProvisionKey(5, false, false);
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->GetProfileId(), kProfileIdActivId);
  PinInfo info{};
  ASSERT_EQ(profile->GetPinInfo(kPinKindUser, &info), CKR_OK);
  u8 major = 0;
  u8 minor = 0;
  profile->GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 41);  // 4 * 10 + 1

  const Bytes certificates = ActivIdSim::CertificateContainerAid();
  ProfileObjectEntry entry{};
  u32 cursor = 0;
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  EXPECT_EQ(entry.type, CKK_RSA);
  EXPECT_EQ(entry.flags, 0x3C170001u);
  EXPECT_EQ(Of(entry.id), Text("K1"));
  EXPECT_EQ(PathBytes(entry.path), ActivIdSim::KeyAppletAid(4));
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  EXPECT_EQ(PathBytes(entry.path), ActivIdSim::KeyAppletAid(5));
  EXPECT_NE(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);

  cursor = 0;
  ASSERT_EQ(profile->NextPublicKey(&cursor, &entry), CKR_OK);
  EXPECT_EQ(entry.flags, 0x3C120001u);
  EXPECT_EQ(PathBytes(entry.path), certificates);
  EXPECT_EQ(entry.path.reference, Tag(5, kActivIdKindPublicKey, 1024));
  EXPECT_EQ(Inline(entry.path), sim_.Key(4)->PublicKeyInfo());
  // Without a stored public key the key itself is asked.
  ASSERT_EQ(profile->NextPublicKey(&cursor, &entry), CKR_OK);
  EXPECT_EQ(entry.flags, 0x3C160001u);
  EXPECT_EQ(PathBytes(entry.path), ActivIdSim::KeyAppletAid(5));

  cursor = 0;
  ASSERT_EQ(profile->NextCertificate(&cursor, &entry), CKR_OK);
  EXPECT_EQ(entry.flags, 0x20001u);
  EXPECT_EQ(entry.path.reference, Tag(5, kActivIdKindCertificate, 1024));
  Bytes stored;
  ASSERT_TRUE(sim_.TagValue(certificates, Tag(5, kActivIdKindCertificate, 1024), &stored));
  EXPECT_EQ(Inline(entry.path), stored);
  EXPECT_NE(profile->NextCertificate(&cursor, &entry), CKR_OK);
}

TEST_F(ProfileActivIdTest, KeySizeCodesOfThePkiSettings) {
  struct Case {
    u8 code;
    u32 bits;
  };
  for (const Case& c : {Case{0x80, 1024}, Case{0x01, 2048}, Case{0x42, 0}}) {
    Bytes record(48, 0x00);
    record[28] = c.code;
    record[29] = 7;
    const Bytes aid = ActivIdSim::CertificateContainerAid();
    std::copy(aid.begin(), aid.end(), record.begin() + 30);
    record[47] = 0x01;
    sim_.SetSettingsRecord(ActivIdSim::KeyAppletAid(0), record);
    CProfileActivId* profile = Start();
    ASSERT_TRUE(profile);
    PinInfo info{};
    ASSERT_EQ(profile->GetPinInfo(kPinKindUser, &info), CKR_OK);
    EXPECT_EQ(profile->GetKeyContainer(0).keyBits, c.bits) << int{c.code};
    EXPECT_EQ(profile->GetKeyContainer(1).keyBits, 2048u);
  }
}

TEST_F(ProfileActivIdTest, ASecondGenerationCardHasNoKeyObjects) {
  ProvisionKey(4);
  sim_.AddApplet(kCapability);
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->GetGeneration(), 2);
  ProfileObjectEntry entry{};
  u32 cursor = 0;
  EXPECT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_FUNCTION_FAILED);
  cursor = 0;
  EXPECT_EQ(profile->NextPublicKey(&cursor, &entry), CKR_FUNCTION_FAILED);
  cursor = 0;
  EXPECT_EQ(profile->NextCertificate(&cursor, &entry), CKR_FUNCTION_FAILED);
  EXPECT_GE(TraceLines::Count("ProfileActivId - Only version 1 supported"), 1u);
}

TEST_F(ProfileActivIdTest, PinInformationAndRemainingTries) {
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  PinInfo info{};
  ASSERT_EQ(profile->GetPinInfo(kPinKindUser, &info), CKR_OK);
  EXPECT_EQ(info.minLength, 4);
  EXPECT_EQ(info.maxLength, 8);
  EXPECT_EQ(info.storedLength, 8);
  EXPECT_EQ(info.padChar, 0xFF);
  EXPECT_EQ(info.flags, 0x10031u);
  EXPECT_EQ(Of(info.path), ActivIdSim::PinAppletAid());

  PinRef wrong = Pin(kPinKindUser, Text("00000000"));
  EXPECT_NE(profile->VerifyPin(&wrong, true), CKR_OK);
  info = PinInfo{};
  ASSERT_EQ(profile->GetPinInfo(kPinKindUser, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x10031u | kPinFlagTwoTriesLeft);

  for (u8 kind : {u8{0x41}, u8{0x80}}) {
    info = PinInfo{};
    ASSERT_EQ(profile->GetPinInfo(kind, &info), CKR_OK);
    EXPECT_EQ(info.minLength, 16);
    EXPECT_EQ(info.storedLength, 16);
    EXPECT_EQ(info.flags, 0x99u);
  }
  EXPECT_EQ(profile->GetPinInfo(2, &info), CKR_FUNCTION_FAILED);

  char label[32];
  ASSERT_EQ(profile->GetPinLabel(1, label, sizeof label, true), CKR_OK);
  EXPECT_EQ(std::string(label, sizeof label), "ActivIdentity ActivCard         ");
  ASSERT_EQ(profile->GetPinLabel(1, label, 12, true), CKR_OK);
  EXPECT_EQ(std::string(label, 12), "ActivCard   ");
  char serial[8];
  u32 length = sizeof serial;
  ASSERT_EQ(profile->GetSerialNumber(serial, &length), CKR_OK);
  char full[32];
  u32 fullLength = sizeof full;
  ASSERT_EQ(profile->GetSerialNumber(full, &fullLength), CKR_OK);
  ASSERT_EQ(fullLength, 20u);
  EXPECT_EQ(std::string(serial, 8), std::string(full + 12, 8));
}

TEST_F(ProfileActivIdTest, AGeneratedKeyTakesAnEmptyContainerOfItsSize) {
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  CardPath publicPath{};
  CardPath privatePath{};
  const Bytes id(64, 0x5A);
  ASSERT_EQ(Generate(1024, id, &publicPath, &privatePath, kObjectSign), CKR_OK);
  EXPECT_EQ(PathBytes(privatePath), ActivIdSim::KeyAppletAid(4));
  ASSERT_TRUE(sim_.HasKey(4));
  const Bytes certificates = ActivIdSim::CertificateContainerAid();
  Bytes info;
  ASSERT_TRUE(sim_.TagValue(certificates, Tag(5, kActivIdKindKeyInfo, 1024), &info));
  ASSERT_EQ(info.size(), 67u);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 3), Hex("00 02 01"));
  // The public key the card keeps is the card's own, as OpenSSL writes it.
  Bytes spki;
  ASSERT_TRUE(sim_.TagValue(certificates, Tag(5, kActivIdKindPublicKey, 1024), &spki));
  EXPECT_EQ(spki, sim_.Key(4)->PublicKeyInfo());
  EXPECT_EQ(publicPath.reference, Tag(5, kActivIdKindPublicKey, 1024));
  // Named by its container value, the public key reads as the applet's.
  CardKeyRecord read{};
  ASSERT_EQ(profile->ReadKey(&publicPath, &read, nullptr), CKR_OK);
  EXPECT_EQ(Bytes(read.modulus.value, read.modulus.value + read.modulus.length), sim_.Key(4)->Modulus());
  EXPECT_EQ(Bytes(read.publicExponent.value, read.publicExponent.value + read.publicExponent.length),
            sim_.Key(4)->Exponent());

  // A longer identifier is cut; decryption keys say so.
  const Bytes longId(70, 0x33);
  ASSERT_EQ(Generate(1024, longId, &publicPath, &privatePath, kObjectEncrypt), CKR_OK);
  ASSERT_TRUE(sim_.TagValue(certificates, Tag(6, kActivIdKindKeyInfo, 1024), &info));
  EXPECT_EQ(info, Cat(Hex("00 01 01"), Bytes(64, 0x33)));

  EXPECT_EQ(Generate(1024, id, &publicPath, &privatePath), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Generate(4096, Text("other"), &publicPath, &privatePath), CKR_DEVICE_MEMORY);
  EXPECT_FALSE(sim_.HasKey(6));
}

TEST_F(ProfileActivIdTest, AKeyGoesOnlyAfterItsCertificate) {
  ProvisionKey(4);
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  PinRef pin = Pin(kPinKindUser, kUserPin);
  CardPath key{};
  CardPathSet(&key, ActivIdSim::KeyAppletAid(4).data(), 7);
  key.reference = 4;
  EXPECT_EQ(profile->DeletePrivateKey(&key, &pin), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(sim_.HasKey(4));
  const Bytes certificates = ActivIdSim::CertificateContainerAid();
  EXPECT_EQ(sim_.Tags(certificates).size(), 3u);

  ProfileObjectEntry entry{};
  u32 cursor = 0;
  ASSERT_EQ(profile->NextCertificate(&cursor, &entry), CKR_OK);
  ASSERT_EQ(profile->DeleteCertificate(&entry.path, &pin), CKR_OK);
  EXPECT_FALSE(sim_.TagValue(certificates, Tag(5, kActivIdKindCertificate, 1024)));
  ASSERT_EQ(profile->DeletePrivateKey(&key, &pin), CKR_OK);
  EXPECT_FALSE(sim_.HasKey(4));
  EXPECT_TRUE(sim_.Tags(certificates).empty());
  cursor = 0;
  EXPECT_NE(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
}

TEST_F(ProfileActivIdTest, ACardWithoutCounterObjectGetsOneAndIsReportedChanged) {
  sim_.PutTag(ActivIdSim::DataContainerAid(0x82), kActivIdCounterTag, {});
  const u32 before = static_cast<u32>(std::time(nullptr));
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  Bytes counter;
  ASSERT_TRUE(sim_.TagValue(ActivIdSim::DataContainerAid(0x82), kActivIdCounterTag, &counter));
  ASSERT_EQ(counter.size(), 12u);
  EXPECT_EQ(Bytes(counter.begin(), counter.begin() + 2), Hex("02 04"));
  const u32 stamp = (u32{counter[2]} << 24) | (u32{counter[3]} << 16) | (u32{counter[4]} << 8) | counter[5];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 60);
  EXPECT_EQ(Bytes(counter.begin() + 6, counter.end()), Hex("02 04 00 00 00 00"));
  ASSERT_FALSE(cache_.told.empty());
  EXPECT_EQ(cache_.told.front(), 1u);
  EXPECT_EQ(cache_.remembered, stamp);
  // With the object in place the counter decides.
  EXPECT_FALSE(profile->IsUpdateCounterChanged(false));
  EXPECT_EQ(profile->ReadUpdateCounter(0), 0u);
}

TEST_F(ProfileActivIdTest, DataObjectsKeepTheirDirectory) {
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  EXPECT_TRUE(StoredLabels(profile).empty());
  ProfileObjectEntry entry{};
  u32 cursor = 0;
  std::vector<std::string> fixed;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(profile->NextDataObject(&cursor, &entry), CKR_OK);
    fixed.emplace_back(reinterpret_cast<const char*>(entry.label.value), entry.label.length);
  }
  EXPECT_EQ(fixed, (std::vector<std::string>{"TokenSerialNumber", "ATR", "UpdateCount"}));
  EXPECT_EQ(entry.flags, 0x1200FFu);

  CardPath first{};
  CardPath second{};
  CardPath secret{};
  ASSERT_EQ(CreateData("one", Text("value 1"), 0x20001, &first), CKR_OK);
  ASSERT_EQ(CreateData("two", Text("value 2"), 0x20001, &second), CKR_OK);
  ASSERT_EQ(CreateData("three", Text("secret 3"), 0x30001, &secret), CKR_OK);
  EXPECT_EQ(first.reference, 0x471101u);
  EXPECT_EQ(second.reference, 0x471102u);
  // The private object lives in the private container, its record with
  // the others.
  EXPECT_EQ(PathBytes(secret), ActivIdSim::DataContainerAid(0x81));
  Bytes value;
  ASSERT_TRUE(sim_.TagValue(ActivIdSim::DataContainerAid(0x81), 0x471103, &value));
  EXPECT_EQ(value, Text("secret 3"));
  EXPECT_FALSE(sim_.TagValue(ActivIdSim::DataContainerAid(0x83), 0x471103));

  PinRef pin = Pin(kPinKindUser, kUserPin);
  ASSERT_EQ(profile->DeleteDataObject(&second, &pin), CKR_OK);
  EXPECT_EQ(StoredLabels(profile), (std::vector<std::string>{"one", "three"}));
  CardPath again{};
  ASSERT_EQ(CreateData("four", Text("value 4"), 0x20001, &again), CKR_OK);
  EXPECT_EQ(again.reference, 0x471102u);
  EXPECT_EQ(StoredLabels(profile), (std::vector<std::string>{"one", "four", "three"}));

  const Bytes renamed = Text("first");
  ByteString label = In(renamed);
  ASSERT_EQ(profile->UpdateLabel(&first, CKO_DATA, &label, &pin), CKR_OK);
  EXPECT_EQ(profile->UpdateLabel(&first, CKO_CERTIFICATE, &label, &pin), CKR_ATTRIBUTE_READ_ONLY);
  const Bytes changed = Text("new value");
  ByteString v = In(changed);
  ASSERT_EQ(profile->UpdateValue(&first, CKO_DATA, &v, &pin), CKR_OK);

  // Another program reads the same directory and values.
  std::unique_ptr<CProfileActivId> other = Another();
  EXPECT_EQ(StoredLabels(other.get()), (std::vector<std::string>{"first", "four", "three"}));
  cursor = 3;
  ASSERT_EQ(other->NextDataObject(&cursor, &entry), CKR_OK);
  EXPECT_EQ(Inline(entry.path), changed);
  EXPECT_EQ(entry.flags, 0x200FFu);
  EXPECT_EQ(Of(entry.application), Text("app"));
}

TEST_F(ProfileActivIdTest, DataObjectsThatCannotBeMade) {
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  const Bytes publicTags = sim_.TagBuffer(ActivIdSim::DataContainerAid(0x83));
  EXPECT_EQ(CreateData("empty", Bytes{}), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(CreateData(std::string(65, 'L'), Text("v")), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(sim_.TagBuffer(ActivIdSim::DataContainerAid(0x83)), publicTags);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(CreateData("o" + std::to_string(i), Text("v")), CKR_OK) << i;
  EXPECT_EQ(CreateData("seventeenth", Text("v")), CKR_FUNCTION_FAILED);
  EXPECT_EQ(StoredLabels(profile).size(), 16u);
}

TEST_F(ProfileActivIdTest, DirectoryRecordsThatDoNotAddUp) {
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  const Bytes good = Hex("00 47 11 01  00 02 00 01  80 00 00 01  02 41 42  01 58  00");
  struct Case {
    const char* what;
    Bytes bytes;
    bool decoded;
    size_t entries;
  };
  const Case cases[] = {
      {"one record", good, true, 1},
      {"a short record after a good one", Cat(good, Hex("00 47 11 02 00")), false, 1},
      {"a label running past the end", Hex("00 47 11 01 00 00 00 01 80 00 00 01 20 41"), false, 0},
      {"an application length past the end", Hex("00 47 11 01 00 00 00 01 80 00 00 01 00 05 41 00"), false,
       0},
      {"an identifier length past the end", Hex("00 47 11 01 00 00 00 01 80 00 00 01 00 00 09"), false, 0},
      {"nothing", Bytes{}, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profile->DecodeDataObjectDirectory(c.bytes.data(), static_cast<u32>(c.bytes.size())), c.decoded)
        << c.what;
    size_t used = 0;
    for (u32 k = 0; k < kActivIdDataObjects; ++k) used += profile->GetDataObjectEntry(k).inUse;
    EXPECT_EQ(used, c.entries) << c.what;
  }
  // A field longer than the profile keeps is cut to 64 bytes.
  Bytes big = Cat(Hex("00 47 11 01 00 02 00 01 80 00 00 01 C8"), Bytes(200, 'x'));
  big.insert(big.end(), {0x00, 0x00});
  ASSERT_TRUE(profile->DecodeDataObjectDirectory(big.data(), static_cast<u32>(big.size())));
  EXPECT_EQ(profile->GetDataObjectEntry(0).labelLength, 64);
}

TEST_F(ProfileActivIdTest, BuffersAndRecordsThatDoNotAddUpGiveNoObjects) {
  // The certificate container claims more than it holds; the PKI record
  // of instance 1 names a certificate container longer than 16 bytes.
  ProvisionKey(4);
  sim_.SetBuffers(ActivIdSim::CertificateContainerAid(), Hex("40 00 05 00 14 01 72 05"), Hex("05 00 00 02"));
  Bytes record(48, 0x00);
  record[28] = 0x80;
  record[29] = 0xF0;
  record[46] = 0x01;
  sim_.SetSettingsRecord(ActivIdSim::KeyAppletAid(1), record);
  sim_.SetBuffers(ActivIdSim::DataContainerAid(0x83), Hex("06 00 00 00 47 11 00 FF"), Hex("03 00 01 02 03"));
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  ASSERT_TRUE(profile->LoadKeyContainers());
  EXPECT_EQ(profile->GetKeyContainer(1).certificateAidLength, 16u);
  ProfileObjectEntry entry{};
  u32 cursor = 0;
  EXPECT_NE(profile->NextCertificate(&cursor, &entry), CKR_OK);
  EXPECT_TRUE(StoredLabels(profile).empty());
}

TEST_F(ProfileActivIdTest, InitTokenSetsTheUserPinAndEmptiesTheToken) {
  ProvisionKey(4);
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  ASSERT_EQ(CreateData("one", Text("value 1")), CKR_OK);
  PinRef officer = Pin(kPinKindOfficer, kOfficerKey);
  profile->InitToken(&officer, nullptr);
  EXPECT_EQ(sim_.Pin(), Text("73914620"));
  EXPECT_FALSE(sim_.HasKey(4));
  EXPECT_TRUE(sim_.Tags(ActivIdSim::CertificateContainerAid()).empty());
  std::unique_ptr<CProfileActivId> other = Another();
  EXPECT_TRUE(StoredLabels(other.get()).empty());
  EXPECT_EQ(sim_.OfficerKey(), kOfficerKey);
  EXPECT_EQ(TraceLines::Count("73914620"), 0u);
}

TEST_F(ProfileActivIdTest, InitTokenWithTheDefaultKeyLeavesTheKey) {
  const Bytes zero(16, 0x00);
  sim_.SetOfficerKey(zero);
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  PinRef officer = Pin(kPinKindOfficer, zero);
  ASSERT_EQ(profile->InitToken(&officer, nullptr), CKR_OK);
  EXPECT_EQ(sim_.OfficerKey(), zero);
  EXPECT_EQ(sim_.Pin(), Text("73914620"));
}

TEST_F(ProfileActivIdTest, ResetEmptiesTheCard) {
  ProvisionKey(4);
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  ASSERT_EQ(CreateData("one", Text("value 1")), CKR_OK);
  PinRef wrong = Pin(kPinKindUser, Text("99999999"));
  EXPECT_NE(profile->ResetToken(&wrong), CKR_OK);
  EXPECT_TRUE(sim_.HasKey(4));
  PinRef pin = Pin(kPinKindUser, kUserPin);
  ASSERT_EQ(profile->ResetToken(&pin), CKR_OK);
  EXPECT_FALSE(sim_.HasKey(4));
  EXPECT_TRUE(sim_.Tags(ActivIdSim::CertificateContainerAid()).empty());
  EXPECT_TRUE(sim_.Tags(ActivIdSim::DataContainerAid(0x83)).empty());
}

TEST_F(ProfileActivIdTest, ResetGoesOnPastAFailureAndAnswersIt) {
  // The card lacks the public data container.
  ProvisionKey(4);
  sim_.RemoveApplet(ActivIdSim::DataContainerAid(0x83));
  CProfileActivId* profile = Start();
  ASSERT_TRUE(profile);
  PinRef pin = Pin(kPinKindUser, kUserPin);
  EXPECT_NE(profile->ResetToken(&pin), CKR_OK);
  EXPECT_FALSE(sim_.HasKey(4));
  EXPECT_TRUE(sim_.Tags(ActivIdSim::CertificateContainerAid()).empty());
  EXPECT_GE(TraceLines::Count("ProfileActivId - Reset certificate buffer"), 1u);
}

}  // namespace

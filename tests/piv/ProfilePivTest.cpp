// The PIV profile against the simulated PIV card in process: keys and
// certificates found from the certificate objects, signing through the
// profile, certificates written plainly and compressed and read back, keys
// generated into free slots, data objects read only when asked for, the
// card number of the CCC and the CHUID, and the identity of cards that name
// themselves nowhere.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "cards/CardPIV.h"
#include "cards/CardServices.h"
#include "cards/CardTestSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfilePIV.h"
#include "sim/PivSim.h"

namespace {

const Bytes kFactoryKey = Hex("010203040506070801020304050607080102030405060708");

PinRef MakePinRef(u8 kind, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}
PinRef UserPin() { return MakePinRef(kPinKindUser, Bytes{'1', '2', '3', '4', '5', '6'}); }
PinRef ManagementKey() { return MakePinRef(kPinKindOfficer, kFactoryKey); }

std::string Text(const ByteString& bytes) {
  return bytes.value ? std::string(reinterpret_cast<const char*>(bytes.value), bytes.length) : std::string();
}
Bytes Content(const ByteString& bytes) { return bytes.value ? Bytes(bytes.value, bytes.value + bytes.length) : Bytes(); }

// A certificate over the simulated key, issued by a throwaway P-256 key.
Bytes MakeCertificate(const PivSim& sim, u8 reference, bool ec, const std::string& name = "PIV test") {
  const Bytes pub = sim.PublicKey(reference);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  Bytes point;
  if (ec) {
    point.push_back(0x04);
    point.insert(point.end(), pub.begin(), pub.end());
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  } else {
    n = BN_bin2bn(pub.data(), static_cast<int>(pub.size()), nullptr);
    e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, ec ? "EC" : "RSA", nullptr);
  EVP_PKEY* subject = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &subject, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY* issuer = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), reference);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_NAME* subjectName = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subjectName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, subjectName);
  X509_set_pubkey(cert, subject);
  X509_sign(cert, issuer, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  Bytes out = length > 0 ? Bytes(der, der + length) : Bytes();
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(issuer);
  EVP_PKEY_free(subject);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return out;
}

// A certificate object as the card stores it (without the 53 wrapper).
Bytes CertificateObject(const Bytes& certificate) {
  Bytes out{0x70};
  const size_t n = certificate.size();
  if (n < 0x80) {
    out.push_back(static_cast<u8>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<u8>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<u8>(n >> 8), static_cast<u8>(n)});
  }
  out.insert(out.end(), certificate.begin(), certificate.end());
  out.insert(out.end(), {0x71, 0x01, 0x00, 0xFE, 0x00});
  return out;
}

// A CCC whose card identifier carries the 16 bytes at value offset 5.
Bytes Ccc(const Bytes& number) {
  Bytes out = Hex("F0 15 A0 00 00 01 16");
  out.insert(out.end(), number.begin(), number.end());
  out.insert(out.end(), {0xF1, 0x01, 0x21, 0xF5, 0x01, 0x10, 0xFE, 0x00});
  return out;
}

// A cache that keeps what it is given, per identity, and counts the
// counters it was shown.
class MapCache : public CCardCache {
 public:
  CK_RV GetValue(const CBuffer& identity, const CardPath& path, ByteString* out, u32) override {
    auto it = values.find(Key(identity, path));
    if (it == values.end() || it->second.size() > out->length) return CKR_FUNCTION_FAILED;
    std::memcpy(out->value, it->second.data(), it->second.size());
    out->length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV SetValue(const CBuffer& identity, const CardPath& path, const u8* bytes, u32 length, bool) override {
    values[Key(identity, path)] = Bytes(bytes, bytes + length);
    return CKR_OK;
  }
  CK_RV RemoveValue(const CBuffer& identity, const CardPath& path) override {
    return values.erase(Key(identity, path)) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  bool SetUpdateCounter(const CBuffer&, u32 counter) override {
    counters.push_back(counter);
    return false;
  }
  void Reset() override { ++resets; }
  static std::string Key(const CBuffer& identity, const CardPath& path) {
    return std::string(reinterpret_cast<const char*>(identity.GetData()), identity.GetLength()) + "/" +
           std::to_string(path.reference) + "/" + std::to_string(path.length);
  }
  std::map<std::string, Bytes> values;
  std::vector<u32> counters;
  int resets = 0;
};

// The profile with its internals reachable, and a fixed date.
class TestProfilePIV : public CProfilePIV {
 public:
  using CProfilePIV::CProfilePIV;
  using CProfilePIV::keyTable_;
  using CProfilePIV::objectTable_;
  using CProfilePIV::UpdateCountFromConfig;
  using CProfilePIV::updateCounter_;
  using CProfilePIV::updateCardHolderGuid_;
  u32 DateCounter() override { return date; }
  std::string Identity() const {
    return std::string(reinterpret_cast<const char*>(identity_.GetData()), identity_.GetLength());
  }
  u32 date = 0x26121500;
};

// Per-card settings of the tests' choosing.
class SettingCard : public CCardPIV {
 public:
  using CCardPIV::CCardPIV;
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = settings.find(std::string(section) + "/" + key);
    if (it == settings.end() || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }
  void SetFamily(CardType type) { cardType_ = type; }
  // A card without production data (no CPLC serial number).
  CK_RV GetSerialNumber(char* text, u32* length) override {
    return noSerial ? CKR_FUNCTION_FAILED : CCardPIV::GetSerialNumber(text, length);
  }
  std::map<std::string, std::string> settings;
  bool noSerial = false;
};

// PKCS#11 variables of the tests' choosing.
std::map<std::string, std::string>& Variables() {
  static std::map<std::string, std::string> values;
  return values;
}
bool GetVariable(const char* name, char* buffer, u32 size) {
  auto it = Variables().find(name);
  if (it == Variables().end() || it->second.size() >= size) return false;
  std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return true;
}

class ProfilePiv : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    reader_.card = sim_.get();
    reader_.atrBytes = sim_->Atr();
    card_ = std::make_unique<SettingCard>(&reader_);
    ASSERT_EQ(card_->SetAtr(sim_->Atr().data(), static_cast<u32>(sim_->Atr().size())), CKR_OK);
    Variables().clear();
    static const CardLayerServices services = {nullptr, nullptr, &GetVariable, nullptr};
    CardRegisterServices(&services);
  }
  void TearDown() override {
    CardRegisterServices(nullptr);
    Variables().clear();
    profile_.reset();
    CardTraceTest::TearDown();
  }
  // A blank card in the reader, for the same card object.
  void NewSim() {
    sim_ = std::make_unique<PivSim>();
    reader_.card = sim_.get();
  }
  void Setting(const std::string& key, const std::string& value) {
    card_->settings["SmartCard PIV/" + key] = value;
  }
  TestProfilePIV& Start() {
    profile_ = std::make_unique<TestProfilePIV>(card_.get(), &cache_);
    EXPECT_EQ(profile_->Initialize(), CKR_OK);
    return *profile_;
  }
  // Every entry of an enumerator, with its inline content copied at once
  // (it is valid only until the next call).
  struct Listed {
    ProfileObjectEntry entry;
    Bytes content;
  };
  std::vector<Listed> All(CK_RV (*next)(TestProfilePIV&, u32*, ProfileObjectEntry*)) {
    std::vector<Listed> entries;
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    while (entries.size() < 64 && next(*profile_, &cursor, &entry) == CKR_OK) {
      Bytes content;
      if (entry.path.hasInlineValue && entry.path.inlineValue)
        content.assign(entry.path.inlineValue, entry.path.inlineValue + entry.path.inlineLength);
      entries.push_back({entry, content});
    }
    return entries;
  }
  static CK_RV Certificates(TestProfilePIV& p, u32* c, ProfileObjectEntry* e) { return p.NextCertificate(c, e); }
  static CK_RV PrivateKeys(TestProfilePIV& p, u32* c, ProfileObjectEntry* e) {
    PinRef none{};
    return p.NextPrivateKey(c, e, &none);
  }
  static CK_RV DataObjects(TestProfilePIV& p, u32* c, ProfileObjectEntry* e) { return p.NextDataObject(c, e); }

  CK_RV WriteCertificate(u8 reference, const Bytes& certificate) {
    PinRef pin = ManagementKey();
    Bytes value = certificate;
    const ByteString id{1, &reference};
    const ByteString bytes{static_cast<u32>(value.size()), value.data()};
    CardPath path{};
    return profile_->WriteCertificate(0, nullptr, &id, &bytes, 0, &pin, &path);
  }
  // The object's content on the card, without its 53 wrapper.
  Bytes Stored(u32 tag) { return sim_->Object(tag); }

  std::unique_ptr<PivSim> sim_ = std::make_unique<PivSim>();
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<SettingCard> card_;
  MapCache cache_;
  std::unique_ptr<TestProfilePIV> profile_;
};

TEST(ProfilePivSerial, CardNumberTextsBothWays) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {Hex("16 24 68 13 57 90 00 00 01 FF FF FF FF FF FF FF"), "2468135790000001"},
      {Hex("04 12 34 FF FF FF FF FF FF FF FF FF FF FF FF FF"), "1234"},
      // Not a BCD digit string: the bytes in hexadecimal.
      {Hex("A0 00 00 01 16 24 68 13 57 90 00 00 01 FF FF 0F"), "A0000001162468135790000001FFFF0F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char text[40] = {};
    u32 length = sizeof text;
    ASSERT_TRUE(CProfilePIV::FormatSerialText(c.bytes.data(), 16, text, &length));
    EXPECT_EQ(std::string(text, length), c.text);
    u8 back[16];
    ASSERT_TRUE(CProfilePIV::ParseSerialText(c.text.c_str(), static_cast<u32>(c.text.size()), back));
    EXPECT_EQ(Bytes(back, back + 16), c.bytes);
  }
  u8 out[16];
  const std::string thirty(30, '1');
  EXPECT_FALSE(CProfilePIV::ParseSerialText(thirty.c_str(), 30, out));
  EXPECT_FALSE(CProfilePIV::ParseSerialText("12A4", 4, out));
  char small[31];
  u32 length = sizeof small;
  EXPECT_FALSE(CProfilePIV::FormatSerialText(cases[0].bytes.data(), 16, small, &length));
}

TEST_F(ProfilePiv, IsTheFactoryProfileOfThePivFamily) {
  std::unique_ptr<CProfile> made(CreateProfilePIV(card_.get(), &cache_));
  ASSERT_NE(dynamic_cast<CProfilePIV*>(made.get()), nullptr);
  EXPECT_EQ(made->GetProfileId(), 7);
  u8 major = 0;
  u8 minor = 9;
  made->GetVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

TEST_F(ProfilePiv, ShowsKeysOfCertificatesWithTheirTypesAndSigns) {
  ASSERT_TRUE(sim_->GenerateKey(0x9A, false, 2048));
  ASSERT_TRUE(sim_->GenerateKey(0x9C, true, 256));
  const Bytes rsa = MakeCertificate(*sim_, 0x9A, false);
  const Bytes ec = MakeCertificate(*sim_, 0x9C, true);
  sim_->SetObject(0x5FC105, CertificateObject(rsa));
  sim_->SetObject(0x5FC10A, CertificateObject(ec));
  Start();

  const std::vector<Listed> certificates = All(&Certificates);
  ASSERT_EQ(certificates.size(), 2u);
  EXPECT_EQ(Content(certificates[0].entry.id), Bytes{0x9A});
  EXPECT_EQ(Text(certificates[0].entry.label), "X.509 Certificate for PIV Authentication");
  EXPECT_EQ(certificates[0].content, rsa);
  EXPECT_EQ(certificates[1].content, ec);
  EXPECT_EQ(certificates[0].entry.path.reference, 0x5FC105u);
  EXPECT_EQ(Content(certificates[1].entry.id), Bytes{0x9C});
  EXPECT_EQ(Text(certificates[1].entry.label), "X.509 Certificate for Digital Signature");
  EXPECT_EQ(certificates[1].entry.flags & kObjectPrivate, 0u);

  // The key types come from the certificates already read.
  reader_.commands.clear();
  const std::vector<Listed> keys = All(&PrivateKeys);
  EXPECT_TRUE(reader_.commands.empty());
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(Text(keys[0].entry.label), "PIV Authentication Key");
  EXPECT_EQ(keys[0].entry.type, CKK_RSA);
  EXPECT_EQ(keys[0].entry.flags, 0x550000u | 0x3C000000u | 0x81u);
  EXPECT_EQ(keys[0].entry.path.reference, 0x9Au);
  EXPECT_EQ(Text(keys[1].entry.label), "Digital Signature Key");
  EXPECT_EQ(keys[1].entry.type, CKK_EC);
  EXPECT_EQ(keys[1].entry.flags, 0x550000u | 0x08000000u | 0x81u);

  // Both keys sign through the profile with the user PIN.
  Bytes block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[200] = 0x00;
  const Bytes hash(32, 0x5A);
  struct Case {
    u32 mechanism;
    u8 reference;
    Bytes input;
  };
  for (const Case& c : {Case{0x0003, 0x9A, block}, Case{0x1041, 0x9C, hash}}) {
    SCOPED_TRACE(c.reference);
    PinRef pin = UserPin();
    CardPath key{};
    key.value = key.inlineStorage;
    key.reference = c.reference;
    Bytes input = c.input;
    Bytes output(c.mechanism == 0x0003 ? 256 : 64);
    ByteString in{static_cast<u32>(input.size()), input.data()};
    ByteString out{static_cast<u32>(output.size()), output.data()};
    ASSERT_EQ(profile_->Sign(c.mechanism, &key, &pin, &in, &out), CKR_OK);
    output.resize(out.length);
    EXPECT_TRUE(sim_->VerifySignature(c.reference, c.input, output));
  }
}

TEST_F(ProfilePiv, FreshCardShowsNoKeysOnlyPseudoAndDataObjects) {
  Start();
  EXPECT_TRUE(All(&Certificates).empty());
  EXPECT_TRUE(All(&PrivateKeys).empty());
  const std::vector<Listed> objects = All(&DataObjects);
  ASSERT_EQ(objects.size(), 11u);  // three pseudo objects and the default set of eight
  EXPECT_EQ(Text(objects[0].entry.label), "TokenSerialNumber");
  EXPECT_EQ(Text(objects[1].entry.label), "ATR");
  EXPECT_EQ(Text(objects[2].entry.label), "UpdateCount");
  EXPECT_EQ(objects[2].entry.flags, 0x1200FFu);
  EXPECT_EQ(Text(objects[3].entry.label), "Card Capability Container");
  EXPECT_EQ(Text(objects[3].entry.objectId), "2.16.840.1.101.3.7.2.219.0");
  EXPECT_EQ(objects[3].entry.type, 0x80000003u);
  EXPECT_EQ(Text(objects[10].entry.label), "Discovery Object");
}

TEST_F(ProfilePiv, ShowObjectsSettingChoosesTheRows) {
  struct Case {
    std::string setting;
    size_t dataObjects;
    size_t keyRows;
  };
  for (const Case& c : {Case{"0x1", 1, 4}, Case{"4096", 1, 5}, Case{"0x1FFFFFFFF", 33, 24}}) {
    SCOPED_TRACE(c.setting);
    Setting("ShowObjects", c.setting);
    Start();
    EXPECT_EQ(All(&DataObjects).size(), 3 + c.dataObjects);
    size_t rows = 0;
    for (const PivKeyRow& row : profile_->keyTable_) rows += row.keyReference != 0;
    EXPECT_EQ(rows, c.keyRows);
  }
  // The iris images are biometric data: private like the fingerprints.
  for (const PivObjectRow& row : profile_->objectTable_) {
    if (row.tag == 0x5FC121 || row.tag == 0x5FC103 || row.tag == 0x5FC108) {
      EXPECT_TRUE(row.isPrivate);
    }
  }
  EXPECT_EQ(std::string(profile_->keyTable_[23].label), "Retired Key Management Key 20");
  EXPECT_EQ(profile_->keyTable_[23].keyReference, 0x95);
}

TEST_F(ProfilePiv, DataObjectsAreReadOnlyWhenAskedFor) {
  sim_->SetObject(0x5FC107, Ccc(Hex("16 24 68 13 57 90 00 00 01 FF FF FF FF FF FF FF")));
  Start();
  cache_.values.clear();
  u32 cursor = 3;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile_->NextDataObject(&cursor, &entry), CKR_OK);
  EXPECT_EQ(Text(entry.label), "Card Capability Container");
  EXPECT_TRUE(entry.path.hasInlineValue);
  EXPECT_EQ(entry.path.inlineLength, 297u);
  EXPECT_EQ(entry.path.inlineValue[0], 0xAA);
  EXPECT_EQ(entry.flags & 0x200000u, 0x200000u);
  EXPECT_EQ(entry.flags & 0xFFu, 0xFFu);

  // Read once through the profile, the object is enumerated as cached.
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = entry.path.reference;
  Bytes content(400);
  ByteString out{static_cast<u32>(content.size()), content.data()};
  PinRef none{};
  ASSERT_EQ(profile_->ReadData(&path, &out, &none, 0), CKR_OK);
  EXPECT_EQ(out.length, sim_->Object(0x5FC107).size() + 2);
  cursor = 3;
  ASSERT_EQ(profile_->NextDataObject(&cursor, &entry), CKR_OK);
  EXPECT_FALSE(entry.path.hasInlineValue);
  EXPECT_EQ(entry.flags & 0x200000u, 0u);
}

TEST_F(ProfilePiv, WritesCertificatesPlainOrCompressedAndReadsThemBack) {
  Bytes repetitive(600);
  for (size_t i = 0; i < repetitive.size(); ++i) repetitive[i] = static_cast<u8>(0x30 + i % 7);
  const Bytes small(200, 0x42);
  struct Case {
    std::string compress;
    Bytes certificate;
    bool compressed;
  };
  const Case cases[] = {
      {"true", repetitive, true}, {"true", small, false}, {"false", repetitive, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compress + " " + std::to_string(c.certificate.size()));
    Setting("CompressCertificate", c.compress);
    Start();
    ASSERT_EQ(WriteCertificate(0x9D, c.certificate), CKR_OK);
    const Bytes stored = Stored(0x5FC10B);
    ASSERT_GE(stored.size(), 8u);
    EXPECT_EQ(stored[0], 0x70);
    EXPECT_EQ(Bytes(stored.end() - 5, stored.end()), Bytes({0x71, 0x01, static_cast<u8>(c.compressed), 0xFE, 0x00}));
    if (c.compressed) {
      EXPECT_LT(stored.size(), c.certificate.size());
      // This system's own form: 01 00 and the length, little-endian.
      const size_t header = stored[1] == 0x81 ? 3 : stored[1] == 0x82 ? 4 : 2;
      EXPECT_EQ(Bytes(stored.begin() + header, stored.begin() + header + 4), Hex("01 00 58 02"));
    } else {
      EXPECT_EQ(stored, CertificateObject(c.certificate));
    }
    // A new profile finds the certificate and its key.
    Start();
    const std::vector<Listed> certificates = All(&Certificates);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(Content(certificates[0].entry.id), Bytes{0x9D});
    EXPECT_EQ(certificates[0].content, c.certificate);
  }
  // Only the certificate objects of key slots take certificates.
  EXPECT_EQ(WriteCertificate(0x9B, small), 0x13u);
}

TEST_F(ProfilePiv, GeneratesKeysIntoFreeMatchingSlots) {
  Start();
  struct Case {
    Bytes id;
    u32 flags;
    bool ec;
    CK_RV rv;
    u8 reference;
  };
  const Case cases[] = {
      {{}, kObjectSign, true, CKR_OK, 0x9C},                   // signature only
      {{}, kObjectSign, true, CKR_DEVICE_MEMORY, 0},           // 9C is taken now
      {{}, kObjectSign | kObjectEncrypt, false, CKR_OK, 0x9A},  // decrypt and sign
      {{0x9D}, kObjectSign | kObjectEncrypt, false, CKR_OK, 0x9D},
      {{0x9D}, kObjectSign, true, CKR_DEVICE_MEMORY, 0},
      {{0x9E, 0x01}, kObjectDerive, true, CKR_OK, 0x9E},  // a longer identifier lets the usage decide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reference) + " " + std::to_string(c.flags));
    PinRef pin = ManagementKey();
    CardKeyRecord key{};
    key.keyType = c.ec ? kCardKeyEc : kCardKeyRsa;
    key.modulusBits = c.ec ? 256 : 2048;
    if (c.ec) {
      const Bytes curve = Hex("06 08 2A 86 48 CE 3D 03 01 07");
      key.curveLength = static_cast<u32>(curve.size());
      std::memcpy(key.curve, curve.data(), curve.size());
    } else {
      key.publicExponent.length = 3;
      key.publicExponent.value[0] = 0x01;
      key.publicExponent.value[2] = 0x01;
    }
    Bytes id = c.id;
    const ByteString idBytes{static_cast<u32>(id.size()), id.data()};
    CardPath publicPath{};
    CardPath privatePath{};
    ASSERT_EQ(profile_->GenerateKeyPair(&key, &idBytes, nullptr, nullptr, 0, c.flags, &pin, &publicPath,
                                        &privatePath),
              c.rv);
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(privatePath.reference, c.reference);
    EXPECT_EQ(publicPath.reference, c.reference);
    EXPECT_TRUE(sim_->HasKey(c.reference));
  }
  // The generated keys are shown without a certificate, with their type.
  const std::vector<Listed> keys = All(&PrivateKeys);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].entry.path.reference, 0x9Au);
  EXPECT_EQ(keys[1].entry.type, CKK_EC);
  EXPECT_EQ(keys[1].entry.flags & kObjectUsageMask, kObjectSign);
}

TEST_F(ProfilePiv, CardNumberFromTheCccOrTheChuid) {
  struct Case {
    u32 tag;
    Bytes content;
    std::string identity;
  };
  const Case cases[] = {
      {0x5FC107, Ccc(Hex("16 24 68 13 57 90 00 00 01 FF FF FF FF FF FF FF")), "2468135790000001"},
      {0x5FC107, Ccc(Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF")), "00112233445566778899AABBCCDDEEFF"},
      {0x5FC102, Hex("30 19 D4 E7 39 DA 73 9C ED 39 CE 73 9D 83 68 58 21 08 42 10 84 21 C8 42 10 C3 EB "
                     "34 10 12 34 56 78 9A BC DE F0 12 34 56 78 9A BC DE F0 35 08 32 30 33 30 30 31 30 31"),
       "123456789ABCDEF0123456789ABCDEF0"},
  };
  card_->noSerial = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    NewSim();
    sim_->SetObject(c.tag, c.content);
    TestProfilePIV& profile = Start();
    EXPECT_EQ(profile.Identity(), c.identity);
    char text[40];
    u32 length = 8;
    ASSERT_EQ(profile.GetSerialNumber(text, &length), CKR_OK);
    EXPECT_EQ(std::string(text, length), c.identity.substr(c.identity.size() - 8));
  }
}

TEST_F(ProfilePiv, CardsThatNameThemselvesNowhereKeepApart) {
  // With production data the card's serial number is the identity.
  EXPECT_EQ(Start().Identity(), "1011121320211C1D1E1F");

  PivSim other;
  ScriptReader otherReader{kProtocolT1};
  otherReader.card = &other;
  SettingCard otherCard(&otherReader);
  otherCard.noSerial = true;
  card_->noSerial = true;
  TestProfilePIV& first = Start();
  TestProfilePIV second(&otherCard, &cache_);
  ASSERT_EQ(second.Initialize(), CKR_OK);
  EXPECT_EQ(first.Identity().rfind("PIV-", 0), 0u);
  EXPECT_EQ(first.Identity().size(), 36u);
  EXPECT_NE(first.Identity(), second.Identity());
  // The identity stays the card's across loads.
  const std::string before = first.Identity();
  ASSERT_EQ(first.Initialize(), CKR_OK);
  EXPECT_EQ(first.Identity(), before);
}

TEST_F(ProfilePiv, SetSerialNumberWritesTheCccOrTheChuid) {
  sim_->SetObject(0x5FC107, Ccc(Bytes(16, 0xEE)));
  Start();
  PinRef pin = ManagementKey();
  const std::string thirty(30, '1');
  EXPECT_EQ(profile_->SetSerialNumber(reinterpret_cast<const u8*>(thirty.data()), 30, &pin), 0x13u);
  pin = ManagementKey();
  ASSERT_EQ(profile_->SetSerialNumber(reinterpret_cast<const u8*>("1234"), 4, &pin), CKR_OK);
  const Bytes ccc = Stored(0x5FC107);
  EXPECT_EQ(Bytes(ccc.begin() + 7, ccc.begin() + 23), Hex("04 12 34 FF FF FF FF FF FF FF FF FF FF FF FF FF"));
  EXPECT_EQ(profile_->Identity(), "1234");

  // Without a CCC the GUID of the CHUID takes the number, and the GUID no
  // longer serves as update counter.
  NewSim();
  Setting("ShowObjects", "0x2");
  Setting("UpdateCardHolderGUID", "true");
  sim_->SetObject(0x5FC102, Hex("34 10 AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA"));
  Start();
  EXPECT_TRUE(profile_->updateCardHolderGuid_);
  pin = ManagementKey();
  ASSERT_EQ(profile_->SetSerialNumber(reinterpret_cast<const u8*>("1234"), 4, &pin), CKR_OK);
  EXPECT_EQ(Stored(0x5FC102), Hex("34 10 04 12 34 FF FF FF FF FF FF FF FF FF FF FF FF FF"));
  EXPECT_FALSE(profile_->updateCardHolderGuid_);
}

TEST_F(ProfilePiv, UpdateCountPseudoObject) {
  Start();
  profile_->updateCounter_ = 0x26121501;
  CardPath path{};
  profile_->MakeTag3(&path, kTagUpdateCount);
  Bytes content(6);
  PinRef none{};
  ByteString out{6, content.data()};
  ASSERT_EQ(profile_->ReadData(&path, &out, &none, 0), CKR_OK);
  EXPECT_EQ(content, Hex("00 00 26 12 15 01"));
  out.length = 5;
  EXPECT_EQ(profile_->ReadData(&path, &out, &none, 0), CKR_BUFFER_TOO_SMALL);
}

TEST_F(ProfilePiv, ConfigCounterStartsAtTheDateAndCountsInItsLowByte) {
  TestProfilePIV& profile = Start();
  struct Case {
    u32 date;
    bool count;
    bool fresh;
    u32 expected;
  };
  // Once kept, the value comes from the configuration, not the date.
  const Case cases[] = {
      {0x26121500, false, true, 0x26121500},
      {0x27010100, true, false, 0x26121501},
      {0x27010100, true, false, 0x26121502},
      {0x261215FF, true, true, 0x26121500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    profile.date = c.date;
    profile.UpdateCountFromConfig(c.count, c.fresh);
    EXPECT_EQ(profile.updateCounter_, c.expected);
  }
}

TEST_F(ProfilePiv, ApplicationLabelNamesTheVersion) {
  struct Case {
    std::string label;
    std::string text;
    u8 major;
    u8 minor;
  };
  const Case cases[] = {
      {"PIV Applet 1.2.3", "PIV Applet", 1, 23},
      {"PIV-Card-X1 1.2.3", "PIV-Card-X1", 1, 23},
      {std::string(33, 'L'), "NIST SP 800-73 [PIV]", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes answer = {0x61, 0x00, 0x4F, 0x06, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x50,
                    static_cast<u8>(c.label.size())};
    answer.insert(answer.end(), c.label.begin(), c.label.end());
    answer[1] = static_cast<u8>(answer.size() - 2);
    answer.insert(answer.end(), {0x90, 0x00});
    card_ = std::make_unique<SettingCard>(&reader_);
    reader_.answers.push_back(answer);
    Start();
    char label[32];
    ASSERT_EQ(profile_->GetPinLabel(1, label, sizeof label, true), CKR_OK);
    std::string text(label, sizeof label);
    text.erase(text.find_last_not_of(' ') + 1);
    EXPECT_EQ(text, c.text);
    u8 major = 0;
    u8 minor = 0;
    card_->GetVersion(&major, &minor);
    EXPECT_EQ(major, c.major ? c.major : 1);
    EXPECT_EQ(minor, c.major ? c.minor : 0);
  }
}

TEST_F(ProfilePiv, InitScriptSendsApdusWritesObjectsAndKeepsTheFactoryPuk) {
  sim_->SetPuk("80617295");
  Start();
  Variables()["init"] =
      "APDU1=00A40400A000000308000010000100;0x5FC109=8803313233;0x5FC1FF=0102;"
      "0x5FC107=" +
      testbytes::ToHex(Ccc(Bytes(16, 0xEE)));
  Variables()["puk"] = "80617295";
  Variables()["number"] = "2468135790000001";
  reader_.commands.clear();
  PinRef pin = ManagementKey();
  Bytes name = {'T', 'o', 'k', 'e', 'n'};
  const ByteString label{static_cast<u32>(name.size()), name.data()};
  ASSERT_EQ(profile_->InitToken(&pin, &label), CKR_OK);
  size_t select = 0;
  size_t printed = 0;
  size_t changes = 0;
  for (size_t i = 0; i < reader_.commands.size(); ++i) {
    const Bytes& c = reader_.commands[i];
    if (c.size() > 5 && c[1] == 0xA4 && Bytes(c.begin() + 5, c.end()) == Hex("A0 00 00 03 08 00 00 10 00 01 00") && !select)
      select = i + 1;
    if (c.size() > 8 && c[1] == 0xDB && Bytes(c.begin() + 5, c.begin() + 10) == Hex("5C 03 5F C1 09")) printed = i + 1;
    if (c.size() > 8 && c[1] == 0xDB && Bytes(c.begin() + 5, c.begin() + 10) == Hex("5C 03 5F C1 FF")) ADD_FAILURE();
    if (c.size() > 1 && c[1] == 0x24) ++changes;
  }
  EXPECT_GT(select, 0u);
  EXPECT_GT(printed, select);
  EXPECT_EQ(sim_->Object(0x5FC109), Hex("88 03 31 32 33"));
  EXPECT_EQ(changes, 0u);
  // The CCC took the number of the variable, and the profile knows it.
  const Bytes ccc = sim_->Object(0x5FC107);
  EXPECT_EQ(Bytes(ccc.begin() + 7, ccc.begin() + 23), Hex("16 24 68 13 57 90 00 00 01 FF FF FF FF FF FF FF"));
  EXPECT_EQ(profile_->Identity(), "2468135790000001");

  // Another PUK is set from the factory default.
  Variables()["puk"] = "87654321";
  Variables().erase("init");
  reader_.commands.clear();
  pin = ManagementKey();
  ASSERT_EQ(profile_->InitToken(&pin, &label), CKR_OK);
  changes = 0;
  for (const Bytes& c : reader_.commands) changes += c.size() > 1 && c[1] == 0x24;
  EXPECT_EQ(changes, 1u);
}

TEST_F(ProfilePiv, FactoryPukAndDefaultUserPinArePerModel) {
  struct Case {
    CardType type;
    std::string factoryPuk;  // setting "FactoryPUK", empty: none
    std::string expectedPuk;
    std::string userPin;  // setting "FactoryUserPIN", empty: none
    Bytes verify;         // the VERIFY data sent, empty: none
  };
  const Bytes yubikeyPin = Hex("31 32 33 34 35 36 FF FF");
  const Case cases[] = {
      {6, "", "80617295", "", {}},
      {7, "", "12345678", "", yubikeyPin},
      {15, "", "80617295", "", {}},
      {15, "11223344", "11223344", "87654321", Hex("38 37 36 35 34 33 32 31")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    NewSim();
    sim_->SetPuk(c.expectedPuk);
    card_ = std::make_unique<SettingCard>(&reader_);
    card_->SetFamily(c.type);
    Setting("UpdateByUser", "true");
    if (!c.factoryPuk.empty()) Setting("FactoryPUK", c.factoryPuk);
    if (!c.userPin.empty()) Setting("FactoryUserPIN", c.userPin);
    // The Crescendo's management key has 16 bytes.
    const Bytes aesKey = Hex("00112233445566778899AABBCCDDEEFF");
    if (c.type == 15) sim_->SetManagementKey(aesKey, 0x08);
    Start();
    Variables()["puk"] = "99999999";
    reader_.commands.clear();
    TraceLines::Clear();
    PinRef pin = c.type == 15 ? MakePinRef(kPinKindOfficer, aesKey) : ManagementKey();
    Bytes name = {'P', 'I', 'V'};
    const ByteString label{static_cast<u32>(name.size()), name.data()};
    // The PUK change from the factory value succeeds only with the right one.
    ASSERT_EQ(profile_->InitToken(&pin, &label), CKR_OK);
    EXPECT_EQ(sim_->PukTries(), 3u);
    Bytes sent;
    for (const Bytes& command : reader_.commands) {
      if (command.size() > 5 && command[1] == 0x20 && command[3] == 0x00) sent.assign(command.begin() + 5, command.end());
    }
    EXPECT_EQ(sent, c.verify);
    if (c.verify.empty()) {
      EXPECT_EQ(TraceLines::Count("No default user PIN known"), 1u);
    }
    // No PIN reaches the trace.
    EXPECT_EQ(TraceLines::Count("99999999"), 0u);
    EXPECT_EQ(TraceLines::Count(c.expectedPuk), 0u);
  }
}

TEST_F(ProfilePiv, DataObjectsAreCreatedOnceAndDeletedEmpty) {
  Start();
  const std::string printed = "2.16.840.1.101.3.7.2.48.1";
  Bytes oid(printed.begin(), printed.end());
  const ByteString objectId{static_cast<u32>(oid.size()), oid.data()};
  Bytes content = Hex("88 03 41 42 43");
  const ByteString value{static_cast<u32>(content.size()), content.data()};
  PinRef pin = ManagementKey();
  CardPath path{};
  ASSERT_EQ(profile_->CreateDataObject(0, nullptr, nullptr, &objectId, &value, 0, &pin, &path), CKR_OK);
  EXPECT_EQ(path.reference, 0x5FC109u);
  EXPECT_EQ(sim_->Object(0x5FC109), content);
  pin = ManagementKey();
  EXPECT_EQ(profile_->CreateDataObject(0, nullptr, nullptr, &objectId, &value, 0, &pin, &path), 0x13u);
  const std::string unknown = "1.2.3";
  Bytes other(unknown.begin(), unknown.end());
  const ByteString otherId{static_cast<u32>(other.size()), other.data()};
  EXPECT_EQ(profile_->CreateDataObject(0, nullptr, nullptr, &otherId, &value, 0, &pin, &path), 0x13u);

  size_t before = All(&DataObjects).size();
  reader_.commands.clear();
  pin = ManagementKey();
  ASSERT_EQ(profile_->DeleteDataObject(&path, &pin), CKR_OK);
  bool emptied = false;
  for (const Bytes& c : reader_.commands) emptied = emptied || (c.size() > 5 && c[1] == 0xDB && Bytes(c.begin() + 5, c.end()) == Hex("5C 03 5F C1 09 53 00"));
  EXPECT_TRUE(emptied);
  EXPECT_EQ(All(&DataObjects).size(), before - 1);
  EXPECT_EQ(profile_->UpdateLabel(&path, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(profile_->UpdateId(&path, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ProfilePiv, UpdateCounterFromTheSecurityObjectOrTheGuid) {
  // The security object's counter: the last four bytes of element BB.
  sim_->SetObject(0x5FC106, Hex("BA 01 00 BB 09 30 07 02 01 01 00 00 01 2C FE 00"));
  Start();
  ASSERT_FALSE(cache_.counters.empty());
  EXPECT_EQ(cache_.counters.back(), 0x0000012Cu);

  // GUID mode: the first eight bytes of the GUID's SHA-1, little-endian.
  NewSim();
  const Bytes guid = Hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  Bytes chuid = {0x34, 0x10};
  chuid.insert(chuid.end(), guid.begin(), guid.end());
  sim_->SetObject(0x5FC102, chuid);
  Setting("UpdateCardHolderGUID", "true");
  cache_.counters.clear();
  Start();
  u8 digest[20];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(guid.data(), guid.size(), digest, &n, EVP_sha1(), nullptr), 1);
  const u32 low = u32{digest[0]} | u32{digest[1]} << 8 | u32{digest[2]} << 16 | u32{digest[3]} << 24;
  ASSERT_FALSE(cache_.counters.empty());
  EXPECT_EQ(cache_.counters.back(), low);
  // The pseudo object then reads the GUID.
  CardPath path{};
  profile_->MakeTag3(&path, kTagUpdateCount);
  Bytes content(16);
  ByteString out{16, content.data()};
  PinRef none{};
  ASSERT_EQ(profile_->ReadData(&path, &out, &none, 0), CKR_OK);
  EXPECT_EQ(content, guid);
}

}  // namespace

// The GemSAFE profile on the GemSAFE simulator in process (the card whose
// layout OpenSC's gemsafeV1 driver reads too), through a plain ISO card of
// the test's own and through the card object the Gemplus family makes for
// the simulator's ATR: the certificate as the card holds it, its key after
// login when the key lies in the private list (at once when it lies in the
// public one), and signatures under the PIN that the simulator's key
// verifies.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardFactory.h"
#include "cards/CardGemplus.h"
#include "cards/CardTestSupport.h"
#include "core/ConfigTestRoot.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfileGemSafe.h"
#include "sim/GemSafeSim.h"

namespace {

// SELECT, READ BINARY, VERIFY and the GemSAFE signature command.
class IsoCard : public CCard {
 public:
  explicit IsoCard(CReader* reader) : CCard(reader) { cardType_ = 0x0103; }

  CK_RV SelectApplication(const u8* aid, u32 length, PinRef*) override {
    return Expect9000(SendCommand(0x00, 0xA4, 0x04, 0x0C, aid, length, nullptr, nullptr, &sw_));
  }
  CK_RV SelectPath(CardPath* path) override {
    size_ = 0;
    const u8* bytes = path->value;
    u32 length = path->length;
    if (length >= 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
      bytes += 2;
      length -= 2;
    }
    u8 fcp[256];
    u32 got = sizeof fcp;
    const u8 p1 = path->value[0] == 0x3F && path->value[1] == 0x00 ? 0x08 : 0x00;
    CK_RV rv = length ? SendCommand(0x00, 0xA4, p1, 0x04, bytes, length, fcp, &got, &sw_)
                      : SendCommand(0x00, 0xA4, 0x00, 0x04, path->value, 2, fcp, &got, &sw_);
    if (Expect9000(rv) != CKR_OK) return CKR_DEVICE_ERROR;
    for (u32 i = 2; i + 3 < got; i += 2 + fcp[i + 1]) {
      if (fcp[i] == 0x80 && fcp[i + 1] == 2) size_ = static_cast<u32>(fcp[i + 2] << 8 | fcp[i + 3]);
    }
    return CKR_OK;
  }
  CK_RV ReadFile(CardPath* path, ByteString* out, PinRef*, u32) override {
    if (SelectPath(path) != CKR_OK) return CKR_DEVICE_ERROR;
    if (size_ > out->length) return CKR_BUFFER_TOO_SMALL;
    u32 read = 0;
    while (read < size_) {
      u32 got = std::min<u32>(200, size_ - read);
      if (Expect9000(SendCommand(0x00, 0xB0, static_cast<u8>(read >> 8), static_cast<u8>(read), nullptr, 0,
                                 out->value + read, &got, &sw_)) != CKR_OK ||
          got == 0) {
        return CKR_DEVICE_ERROR;
      }
      read += got;
    }
    out->length = read;
    return CKR_OK;
  }
  CK_RV VerifyPin(PinRef* pin) override {
    return Expect9000(SendCommand(0x00, 0x20, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr,
                                  &sw_)) == CKR_OK
               ? CKR_OK
               : CKR_PIN_INCORRECT;
  }
  CK_RV Sign(u32, CardPath*, PinRef* pin, const ByteString* input, ByteString* output) override {
    if (pin && VerifyPinChecked(pin) != CKR_OK) return CKR_PIN_INCORRECT;
    std::vector<u8> data = {0x90, static_cast<u8>(input->length)};
    data.insert(data.end(), input->value, input->value + input->length);
    u32 got = output->length;
    if (Expect9000(SendCommand(0x80, 0x2A, 0x9E, 0xAC, data.data(), static_cast<u32>(data.size()), output->value,
                               &got, &sw_)) != CKR_OK) {
      return CKR_DEVICE_ERROR;
    }
    output->length = got;
    return CKR_OK;
  }
  CK_RV GetSerialNumber(char* text, u32* length) override {
    std::memcpy(text, "GEMSIM01", 8);
    *length = 8;
    return CKR_OK;
  }

 private:
  CK_RV Expect9000(CK_RV rv) const { return rv == CKR_OK && sw_ == 0x9000 ? CKR_OK : CKR_DEVICE_ERROR; }

  u16 sw_ = 0;
  u32 size_ = 0;
};

class ProfileGemSafeSim : public CardTraceTest {
 protected:
  void Insert(bool privateKey) {
    profile_.reset();
    card_.reset();
    sim_ = std::make_unique<GemSafeSim>(privateKey);
    reader_.card = sim_.get();
    reader_.atrBytes = sim_->Atr();
    card_ = std::make_unique<IsoCard>(&reader_);
    profile_.reset(static_cast<CProfileGemSafe*>(CProfileGemSafe::Create(card_.get(), nullptr)));
    ASSERT_NE(profile_, nullptr);
    ASSERT_EQ(profile_->Initialize(), CKR_OK);
  }
  std::vector<ProfileObjectEntry> Keys() {
    std::vector<ProfileObjectEntry> keys;
    keys.reserve(4);
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    while (keys.size() < 4 && profile_->NextPrivateKey(&cursor, &entry, nullptr) == CKR_OK) {
      keys.push_back(entry);
      CardPathCopy(&keys.back().path, entry.path);
    }
    return keys;
  }
  PinRef Pin(const char* value) {
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.length = static_cast<u32>(std::strlen(value));
    std::memcpy(pin.value, value, pin.length);
    return pin;
  }

  ScriptReader reader_;
  std::unique_ptr<GemSafeSim> sim_;
  std::unique_ptr<IsoCard> card_;
  std::unique_ptr<CProfileGemSafe> profile_;
};

TEST_F(ProfileGemSafeSim, TheCardsCertificateAndItsPrivateKeyAfterLoginSign) {
  ASSERT_NO_FATAL_FAILURE(Insert(true));
  char label[32];
  ASSERT_EQ(profile_->GetPinLabel(1, label, sizeof label, false), CKR_OK);
  EXPECT_EQ(std::string(label, 11), "GemSAFE Sim");
  u32 cursor = 0;
  ProfileObjectEntry certificate{};
  ASSERT_EQ(profile_->NextCertificate(&cursor, &certificate), CKR_OK);
  EXPECT_EQ(Bytes(certificate.id.value, certificate.id.value + certificate.id.length), Bytes{0x45});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(certificate.label.value), certificate.label.length), "DS key");
  EXPECT_EQ(Bytes(certificate.path.inlineValue, certificate.path.inlineValue + certificate.path.inlineLength),
            sim_->Certificate());
  EXPECT_EQ(profile_->NextCertificate(&cursor, &certificate), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Keys().empty());

  PinRef wrong = Pin("654321");
  EXPECT_NE(profile_->VerifyPin(&wrong, true), CKR_OK);
  EXPECT_EQ(sim_->Tries(), 2);
  EXPECT_TRUE(Keys().empty());
  PinRef pin = Pin("123456");
  ASSERT_EQ(profile_->VerifyPin(&pin, true), CKR_OK);
  EXPECT_EQ(sim_->Tries(), 3);
  const std::vector<ProfileObjectEntry> keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path.reference, GemSafeSim::kKeyNumber);
  EXPECT_TRUE(keys[0].flags & kObjectPrivate);

  Bytes digestInfo = Hex("3031300d060960864801650304020105000420");
  digestInfo.resize(digestInfo.size() + 32, 0x77);
  CardPath path{};
  CardPathCopy(&path, keys[0].path);
  PinRef signPin = Pin("123456");
  Bytes in = digestInfo;
  Bytes signature(256);
  ByteString input{static_cast<u32>(in.size()), in.data()};
  ByteString output{256, signature.data()};
  ASSERT_EQ(profile_->Sign(CKM_RSA_PKCS, &path, &signPin, &input, &output), CKR_OK);
  signature.resize(output.length);
  EXPECT_TRUE(sim_->CheckSignature(digestInfo, signature));
}

TEST_F(ProfileGemSafeSim, AKeyInThePublicListIsListedBeforeLogin) {
  ASSERT_NO_FATAL_FAILURE(Insert(false));
  const std::vector<ProfileObjectEntry> keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].flags & kObjectPrivate);
  EXPECT_TRUE(keys[0].flags & kObjectSensitive);
}

// The same card as the system meets it: the card object the factory makes
// for the simulator's ATR, which SetCOS Xpresso cards share, as the
// administrator's ATR assignment names it (the Gemplus family's
// GemXpresso), and the profile discovery finds by the GemSAFE applet.
class ProfileGemSafeOnGemplus : public ConfigTestRoot {
 protected:
  void Insert(bool privateKey) {
    profile_.reset();
    card_.reset();
    sim_ = std::make_unique<GemSafeSim>(privateKey);
    reader_.card = sim_.get();
    reader_.atrBytes = sim_->Atr();
    std::string atr;
    for (u8 b : sim_->Atr()) {
      static const char kDigits[] = "0123456789ABCDEF";
      atr += kDigits[b >> 4];
      atr += kDigits[b & 15];
    }
    Write(MainPath(), "[ATR]\n1=" + atr + ",GemXpresso\n");
    card_.reset(CreateCard(&reader_));
    ASSERT_NE(card_, nullptr);
    ASSERT_TRUE(card_->IsType(kCardTypeGemXpresso));
    ProfileDetection detection;
    profile_.reset(ProfileFind(card_.get(), nullptr, 0, &detection));
    ASSERT_NE(profile_, nullptr);
    ASSERT_EQ(profile_->GetProfileId(), CProfileGemSafe::kProfileId);
    ASSERT_EQ(profile_->Initialize(), CKR_OK);
  }
  std::vector<ProfileObjectEntry> Keys() {
    std::vector<ProfileObjectEntry> keys;
    keys.reserve(4);
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    while (keys.size() < 4 && profile_->NextPrivateKey(&cursor, &entry, nullptr) == CKR_OK) {
      keys.push_back(entry);
      CardPathCopy(&keys.back().path, entry.path);
    }
    return keys;
  }
  PinRef Pin(const char* value) {
    PinRef pin{};
    pin.kind = kPinKindUser;
    EXPECT_EQ(profile_->GetPinReference(&pin), CKR_OK);
    pin.length = static_cast<u32>(std::strlen(value));
    std::memcpy(pin.value, value, pin.length);
    return pin;
  }

  ScriptReader reader_{kProtocolT0};
  std::unique_ptr<GemSafeSim> sim_;
  std::unique_ptr<CCard> card_;
  std::unique_ptr<CProfile> profile_;
};

TEST_F(ProfileGemSafeOnGemplus, ListsTheCertificateAndTheKeyAfterLogin) {
  ASSERT_NO_FATAL_FAILURE(Insert(true));
  char serial[32];
  ASSERT_EQ(profile_->GetSerialNumberText(serial, sizeof serial), CKR_OK);
  EXPECT_EQ(std::string(serial, 16), "9F7F2A4041424344");
  char label[32];
  ASSERT_EQ(profile_->GetPinLabel(1, label, sizeof label, false), CKR_OK);
  EXPECT_EQ(std::string(label, 11), "GemSAFE Sim");
  u32 cursor = 0;
  ProfileObjectEntry certificate{};
  ASSERT_EQ(profile_->NextCertificate(&cursor, &certificate), CKR_OK);
  EXPECT_EQ(Bytes(certificate.path.inlineValue, certificate.path.inlineValue + certificate.path.inlineLength),
            sim_->Certificate());
  EXPECT_EQ(profile_->NextCertificate(&cursor, &certificate), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Keys().empty());

  PinRef wrong = Pin("654321");
  EXPECT_NE(profile_->VerifyPin(&wrong, true), CKR_OK);
  EXPECT_EQ(sim_->Tries(), 2);
  EXPECT_TRUE(Keys().empty());
  PinRef pin = Pin("123456");
  ASSERT_EQ(profile_->VerifyPin(&pin, true), CKR_OK);
  EXPECT_EQ(sim_->Tries(), 3);
  const std::vector<ProfileObjectEntry> keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].path.reference, GemSafeSim::kKeyNumber);
  EXPECT_TRUE(keys[0].flags & kObjectPrivate);
}

// The commands by which the family signs on its IDPrime-class cards:
// MSE SET naming the algorithm and the key, PSO HASH, PSO COMPUTE DIGITAL
// SIGNATURE; the card builds the DigestInfo the algorithm byte names.
TEST_F(ProfileGemSafeOnGemplus, TheCardSignsByTheFamilysSecurityOperations) {
  ASSERT_NO_FATAL_FAILURE(Insert(true));
  PinRef pin = Pin("123456");
  ASSERT_EQ(profile_->VerifyPin(&pin, true), CKR_OK);
  const Bytes digest(32, 0x77);
  Bytes digestInfo = Hex("3031300d060960864801650304020105000420");
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  struct Case {
    const char* what;
    Bytes mse;
    Bytes hash;
    bool signs;
  };
  Bytes hashData = {0x90, 0x20};
  hashData.insert(hashData.end(), digest.begin(), digest.end());
  Bytes rawData = {0x90, static_cast<u8>(digestInfo.size())};
  rawData.insert(rawData.end(), digestInfo.begin(), digestInfo.end());
  const Case cases[] = {
      {"SHA-256 digest", Hex("800142840105"), hashData, true},
      {"block as given", Hex("800102840105"), rawData, true},
      {"another key", Hex("800142840107"), hashData, false},
      {"digest of another length", Hex("800112840105"), hashData, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u16 sw = 0;
    ASSERT_EQ(card_->SendCommand(0x00, 0x22, 0x41, 0xB6, c.mse.data(), static_cast<u32>(c.mse.size()), nullptr,
                                 nullptr, &sw),
              CKR_OK);
    if (!c.signs && sw != 0x9000) continue;
    EXPECT_EQ(sw, 0x9000);
    ASSERT_EQ(card_->SendCommand(0x00, 0x2A, 0x90, 0xA0, c.hash.data(), static_cast<u32>(c.hash.size()), nullptr,
                                 nullptr, &sw),
              CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    Bytes signature(128);
    u32 got = static_cast<u32>(signature.size());
    ASSERT_EQ(card_->SendCommand(0x00, 0x2A, 0x9E, 0x9A, nullptr, 0, signature.data(), &got, &sw), CKR_OK);
    if (!c.signs) {
      EXPECT_NE(sw, 0x9000);
      continue;
    }
    EXPECT_EQ(sw, 0x9000);
    signature.resize(got);
    EXPECT_TRUE(sim_->CheckSignature(digestInfo, signature));
  }
}

TEST_F(ProfileGemSafeOnGemplus, AKeyInThePublicListIsThereBeforeLogin) {
  ASSERT_NO_FATAL_FAILURE(Insert(false));
  const std::vector<ProfileObjectEntry> keys = Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].flags & kObjectPrivate);
}

}  // namespace

// The YubiKey against the simulated PIV card under a YubiKey ATR: version
// and serial number, key import checked by signatures the simulator
// verifies, a new management key, the reset to the factory state, key
// deletion and the form factor.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "PivVariantSupport.h"
#include "cards/CardYubiKey.h"
#include "sim/PivSim.h"

namespace {

using namespace piv_test;

class CardYubiKeyTest : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    NewCard();
  }
  void NewCard() {
    card_ = std::make_unique<WithSettings<CCardYubiKey>>(&reader_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    ASSERT_EQ(card_->SelectApplication(kAid.data(), static_cast<u32>(kAid.size()), nullptr), CKR_OK);
  }
  // The first data object read runs the version query.
  void ReadAnObject() {
    u8 out[64];
    ByteString read{sizeof out, out};
    card_->GetData(0x5FC102, &read);
  }
  CK_RV Admin(const Bytes& key = FactoryKey()) {
    PinRef pin = KeyPin(key);
    return card_->VerifyPin(&pin);
  }
  CK_RV Login() {
    PinRef pin = UserPin();
    return card_->VerifyPin(&pin);
  }
  bool SignsWith(u8 reference, bool ec, u32 size) {
    Bytes input(ec ? 32 : size, 0x5A);
    if (!ec) input[0] = 0x00;
    Bytes output(ec ? 2 * size : size);
    ByteString in{static_cast<u32>(input.size()), input.data()};
    ByteString out{static_cast<u32>(output.size()), output.data()};
    CardPath path = KeyPath(reference);
    if (card_->Sign(ec ? 0x1041 : 0x0003, &path, nullptr, &in, &out) != CKR_OK) return false;
    output.resize(out.length);
    return sim_.VerifySignature(reference, input, output);
  }

  const Bytes kAid = Hex("A0 00 00 03 08 00 00 10 00 01 00");
  PivSim sim_{PivSim::YubiKeyAtr()};
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<WithSettings<CCardYubiKey>> card_;
};

Bytes BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

void Put(CardKeyValue256* to, const Bytes& from) {
  to->length = static_cast<u32>(from.size());
  std::memcpy(to->value, from.data(), from.size());
}

TEST_F(CardYubiKeyTest, ReadsItsVersionOnceAndTheSerialNumber) {
  const struct {
    u8 major, minor, patch;
    u8 expectedMinor;
    u32 maxRsa;
  } cases[] = {{5, 7, 1, 71, 4096}, {5, 4, 3, 43, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectedMinor);
    sim_.SetFirmwareVersion(c.major, c.minor, c.patch);
    NewCard();
    ReadAnObject();
    ReadAnObject();
    u8 major = 0;
    u8 minor = 0;
    card_->GetVersion(&major, &minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.expectedMinor);
    MechanismInfo info{};
    ASSERT_EQ(card_->GetMechanismInfo(0x0003, &info), CKR_OK);
    EXPECT_EQ(info.maxKeySize, c.maxRsa);
  }
  EXPECT_EQ(WithIns(reader_.commands, 0xFD).size(), 2u);
  sim_.SetSerial(7654321);
  char text[16] = {};
  u32 length = sizeof text;
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_STREQ(text, "7654321");
  length = 3;
  EXPECT_EQ(card_->GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 7u);
  sim_.SetSerial(0);
  length = sizeof text;
  EXPECT_EQ(card_->GetSerialNumber(text, &length), CKR_FUNCTION_FAILED);
}

TEST_F(CardYubiKeyTest, ImportsRsaAndEcKeysThatThenSign) {
  ReadAnObject();
  ASSERT_EQ(Admin(), CKR_OK);
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  ASSERT_TRUE(rsa);
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->form = 2;
  key->modulusBits = 2048;
  const Bytes modulus = BnParam(rsa, OSSL_PKEY_PARAM_RSA_N);
  key->modulus.length = static_cast<u32>(modulus.size());
  std::memcpy(key->modulus.value, modulus.data(), modulus.size());
  Put(&key->prime1, BnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1));
  Put(&key->prime2, BnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2));
  Put(&key->exponent1, BnParam(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1));
  Put(&key->exponent2, BnParam(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2));
  Put(&key->coefficient, BnParam(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  EVP_PKEY_free(rsa);
  CardPath path = KeyPath(0x9A);
  reader_.commands.clear();
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, nullptr, &path), CKR_OK);
  EXPECT_EQ(sim_.PublicKey(0x9A), modulus);
  const auto imports = WithIns(reader_.commands, 0xFE);
  ASSERT_GE(imports.size(), 2u);  // chained
  EXPECT_EQ(Bytes(imports[0].begin(), imports[0].begin() + 4), Hex("10 FE 07 9A"));
  EXPECT_EQ(imports[0][5], 0x01);

  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_TRUE(ec);
  Bytes scalar = BnParam(ec, OSSL_PKEY_PARAM_PRIV_KEY);
  EVP_PKEY_free(ec);
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyEc;
  key->coordinateLength = 32;
  key->privateLength = static_cast<u32>(scalar.size());
  std::memcpy(key->privateValue, scalar.data(), scalar.size());
  CardPath ecPath = KeyPath(0x9C);
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, nullptr, &ecPath), CKR_OK);
  EXPECT_EQ(WithIns(reader_.commands, 0xFE).back()[2], 0x11);

  ASSERT_EQ(Login(), CKR_OK);
  EXPECT_TRUE(SignsWith(0x9A, false, 256));
  EXPECT_TRUE(SignsWith(0x9C, true, 32));

  // Neither RSA nor EC, and an RSA size the token does not know.
  key->keyType = 3;
  EXPECT_EQ(card_->ImportKey(key.get()), CKR_FUNCTION_NOT_SUPPORTED);
  key->keyType = kCardKeyRsa;
  key->modulus.length = 100;
  EXPECT_EQ(card_->ImportKey(key.get()), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(CardYubiKeyTest, SetsANewManagementKeyOfEachSize) {
  const struct {
    const char* key;
    u8 algorithm;
  } cases[] = {
      {"00112233445566778899AABBCCDDEEFF", 0x08},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 0x0C},
      {"0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A09080", 0x0A},
  };
  Bytes current = FactoryKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    NewCard();
    ReadAnObject();
    PinRef old = KeyPin(current);
    PinRef fresh = KeyPin(Hex(c.key));
    ASSERT_EQ(card_->ChangePin(&old, &fresh), CKR_OK);
    EXPECT_EQ(sim_.ManagementAlgorithm(), c.algorithm);
    EXPECT_EQ(sim_.ManagementKey(), Hex(c.key));
    // The same object authenticates with the new key's algorithm.
    EXPECT_EQ(Admin(Hex(c.key)), CKR_OK);
    NewCard();
    EXPECT_NE(Admin(current), CKR_OK);
    current = Hex(c.key);
  }
  PinRef old = KeyPin(current);
  PinRef wrong = KeyPin(Hex("0102030405"));
  reader_.commands.clear();
  EXPECT_EQ(card_->SetManagementKey(&old, &wrong), 0xA2u);
  EXPECT_TRUE(reader_.commands.empty());
  EXPECT_EQ(TraceLines::Count("CardYubiKey - Bad key size (must be 16/24/32 bytes)"), 1u);
}

TEST_F(CardYubiKeyTest, ResetsToTheFactoryStateWithANewKey) {
  ASSERT_TRUE(sim_.GenerateKey(0x9A, true, 256));
  sim_.SetObject(0x5FC102, Hex("0102"));
  sim_.SetPin("654321");
  ReadAnObject();
  const Bytes fresh = Hex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8");
  PinRef key = KeyPin(fresh);
  ASSERT_EQ(card_->ResetCard(&key), CKR_OK);
  EXPECT_EQ(sim_.ResetCount(), 1u);
  EXPECT_FALSE(sim_.HasKey(0x9A));
  EXPECT_FALSE(sim_.HasObject(0x5FC102));
  EXPECT_EQ(sim_.PinTries(), 3u);
  EXPECT_EQ(sim_.ManagementKey(), fresh);
  EXPECT_EQ(Login(), CKR_OK);  // the factory PIN
  NewCard();
  ReadAnObject();
  EXPECT_EQ(Admin(fresh), CKR_OK);

  // With the factory key: nothing is set after the reset.
  reader_.commands.clear();
  PinRef factory = KeyPin(FactoryKey());
  ASSERT_EQ(card_->ResetCard(&factory), CKR_OK);
  EXPECT_EQ(sim_.ResetCount(), 2u);
  EXPECT_EQ(sim_.ManagementKey(), FactoryKey());
  EXPECT_EQ(reader_.commands.back(), Hex("00 FB 00 00"));
  EXPECT_TRUE(WithIns(reader_.commands, 0xFF).empty());
}

TEST_F(CardYubiKeyTest, RefusesAResetKeyOfTheWrongSizeAndLeavesTheToken) {
  ASSERT_TRUE(sim_.GenerateKey(0x9A, true, 256));
  ReadAnObject();
  reader_.commands.clear();
  for (const char* key : {"00112233445566778899AABBCCDDEEFF", ""}) {
    PinRef pin = KeyPin(Hex(key));
    EXPECT_EQ(card_->ResetCard(&pin), 0xA2u);
  }
  EXPECT_EQ(card_->ResetCard(nullptr), 0xA2u);
  EXPECT_TRUE(reader_.commands.empty());
  EXPECT_EQ(sim_.PinTries(), 3u);
  EXPECT_EQ(sim_.PukTries(), 3u);
  EXPECT_TRUE(sim_.HasKey(0x9A));
  EXPECT_EQ(TraceLines::Count("CardYubiKey - Bad key size (must be 24 bytes)"), 3u);
}

TEST_F(CardYubiKeyTest, DeletesAKeyFromFirmware57AndOverwritesBefore) {
  const struct {
    u8 minor;
    bool deleted;
  } cases[] = {{7, true}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    sim_.SetFirmwareVersion(5, c.minor, 0);
    NewCard();
    ASSERT_TRUE(sim_.GenerateKey(0x9A, true, 256));
    ReadAnObject();
    reader_.commands.clear();
    PinRef admin = KeyPin(FactoryKey());
    CardPath path = KeyPath(0x9A);
    ASSERT_EQ(card_->DeleteKey(&path, &admin), CKR_OK);
    EXPECT_EQ(sim_.HasKey(0x9A), !c.deleted);
    EXPECT_EQ(WithIns(reader_.commands, 0xF6).size(), c.deleted ? 1u : 0u);
    if (c.deleted) {
      EXPECT_EQ(reader_.commands.back(), Hex("00 F6 FF 9A"));
    } else {
      EXPECT_EQ(sim_.PublicKey(0x9A).size(), 256u);
    }
  }
}

TEST_F(CardYubiKeyTest, TellsFipsAndBioFromTheFormFactor) {
  const struct {
    u8 minor;
    u8 formFactor;
    bool fips;
    bool bio;
    const char* model;
  } cases[] = {
      {7, 0x01, false, false, "YubiKey"},    {7, 0x83, true, false, "YubiKey FIPS"},
      {7, 0x06, false, true, "YubiKey Bio"}, {7, 0x07, false, true, "YubiKey Bio"},
      {4, 0x83, false, false, "YubiKey"},  // 5.4.0 has no management application
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formFactor);
    sim_.SetFirmwareVersion(5, c.minor, 0);
    sim_.SetFormFactor(c.formFactor);
    sim_.SetObject(0x5FC102, Hex("0102"));
    NewCard();
    EXPECT_EQ(card_->IsFips(true), c.fips);
    EXPECT_EQ(card_->IsBio(), c.bio);
    char model[32] = {};
    card_->GetModel(model, 31);
    EXPECT_EQ(std::string(model).substr(0, std::strlen(c.model) + 1), std::string(c.model) + " ");
    // Back in the PIV application afterwards.
    u8 out[16];
    ByteString read{sizeof out, out};
    EXPECT_EQ(card_->GetData(0x5FC102, &read), CKR_OK);
  }
}

TEST_F(CardYubiKeyTest, ChoosesTheManagementKeyAlgorithmByVersionLengthAndSetting) {
  const struct {
    u8 minor, patch;
    u32 length;
    const char* setting;
    u8 algorithm;
  } cases[] = {
      {4, 1, 16, nullptr, 0x00}, {4, 1, 32, nullptr, 0x00}, {4, 1, 24, "yes", 0x00},
      {7, 1, 24, nullptr, 0x0A}, {4, 3, 24, nullptr, 0x03}, {7, 1, 24, "no", 0x03},
      {4, 3, 24, "yes", 0x0A},   {4, 3, 16, nullptr, 0x08}, {4, 3, 32, nullptr, 0x0C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.minor) << "." << int(c.patch) << " " << c.length);
    sim_.SetFirmwareVersion(5, c.minor, c.patch);
    NewCard();
    if (c.setting) card_->settings["SmartCard PIV/ManagementKeyAES"] = c.setting;
    ReadAnObject();
    EXPECT_EQ(card_->ManagementKeyAlgorithm(c.length), c.algorithm);
    // Decided once.
    EXPECT_EQ(card_->ManagementKeyAlgorithm(c.length == 16 ? 32 : 16), c.algorithm);
  }
}

TEST_F(CardYubiKeyTest, AuthenticatesTheFactoryKeyOfEachFirmware) {
  for (u8 minor : {4, 7}) {
    SCOPED_TRACE(minor);
    sim_.SetFirmwareVersion(5, minor, 1);
    NewCard();
    EXPECT_EQ(sim_.ManagementAlgorithm(), minor == 7 ? 0x0A : 0x03);
    // No key given: the published factory key.
    EXPECT_EQ(Admin(Bytes{}), CKR_OK);
  }
}

}  // namespace

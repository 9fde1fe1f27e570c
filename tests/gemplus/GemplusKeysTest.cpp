// Key operations of the Gemplus family against the in-process IDPrime
// simulator, checked by OpenSSL: RSA keys imported and generated, signed
// with PKCS#1 v1.5 and PSS, decrypted with v1.5 and OAEP; EC keys under
// secure messaging, ECDSA and ECDH; the command layouts, deletion, the GPK
// forms on a scripted reader and answers a card should not give.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardGemplus.h"
#include "cards/CardGemplusGpk.h"
#include "cards/CardIdPrimeMd.h"
#include "cards/CardTestSupport.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "crypto/EngineAssymetric.h"
#include "gemplus/GemplusKeyOracle.h"
#include "gemplus/GemplusTestSetup.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerPkcs15Entries.h"
#include "sim/IdPrimeSim.h"

namespace {

using namespace gemplustest;  // NOLINT: the oracle helpers
using gemplustest::Method;

// The last trace lines, for the message of a failed check.
std::string Recent() {
  std::lock_guard<std::mutex> guard(TraceLines::Guard());
  const auto& all = TraceLines::All();
  std::string out;
  for (size_t i = all.size() > 30 ? all.size() - 30 : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

class KeyCard : public CCardIdPrimeMd {
 public:
  KeyCard(CReader* reader, const Bytes& atr)
      : CCardIdPrimeMd(reader, atr.data(), static_cast<u32>(atr.size()), nullptr) {}
  void SetVersionBytes(u8 major, u8 minor) {
    versionMajor_ = major;
    versionMinor_ = minor;
  }
};

class GemplusKeys : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    sim_ = std::make_unique<IdPrimeSim>();
    sim_->SetMasterKey(gemplustest::DesMaster());
    sim_->SetPin(0x11, "1234", "87654321");
    sim_->SetChaining(true);
    reader_.SetMaxTransfer(255);
    reader_.card = sim_.get();
  }
  void TearDown() override {
    card_.reset();
    TraceSetCallback(saved_);
    ConfigTestRoot::TearDown();
  }
  void Make(bool secure) {
    if (secure) {
      Write(MainPath(), gemplustest::KeySettings(Method::Des, HexOf(IdPrimeSim::MdAtr()), sim_.get(), true));
    }
    card_ = std::make_unique<KeyCard>(&reader_, IdPrimeSim::MdAtr());
    card_->SetVersionBytes(4, 51);
    CBuffer home;
    ASSERT_EQ(card_->SelectDefaultApplication(&home), CKR_OK);
    if (secure) {
      ASSERT_TRUE(card_->ForceSecureMessaging());
    }
  }
  static PinRef Pin() {
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.reference = 0x11;
    pin.length = 4;
    std::memcpy(pin.value, "1234", 4);
    return pin;
  }
  static CardPath KeyPath(u8 reference) {
    CardPath path{};
    path.value = path.inlineStorage;
    path.reference = reference;
    return path;
  }
  CK_RV Store(CardKeyPair* record, u8 reference) {
    CardPath path = KeyPath(reference);
    PinRef pin = Pin();
    const u8 access[kAccessDescriptorSize] = {0x01, 0x01, 0x01, 0x01, 0x01};
    return card_->GenerateKeyPair(record, access, &pin, &path);
  }
  CK_RV SignWith(u32 mechanism, u8 reference, const Bytes& input, Bytes* signature, u32 capacity = 512) {
    CardPath path = KeyPath(reference);
    PinRef pin = Pin();
    signature->assign(capacity, 0);
    ByteString in{static_cast<u32>(input.size()), const_cast<u8*>(input.data())};
    ByteString out{capacity, signature->data()};
    const CK_RV rv = card_->Sign(mechanism, &path, &pin, &in, &out);
    signature->resize(out.length);
    return rv;
  }
  CK_RV DecryptWith(u32 mechanism, const EVP_MD* oaep, u8 reference, const Bytes& input, Bytes* plain) {
    EnginePaddingParameters parameters{};
    parameters.hashAlg = oaep == EVP_sha256() ? CKM_SHA256 : CKM_SHA_1;
    CardPath path = KeyPath(reference);
    PinRef pin = Pin();
    plain->assign(512, 0);
    ByteString in{static_cast<u32>(input.size()), const_cast<u8*>(input.data())};
    ByteString out{512, plain->data()};
    const CK_RV rv = card_->Decrypt(mechanism, oaep ? &parameters : nullptr, &path, &pin, &in, &out);
    plain->resize(out.length);
    return rv;
  }
  // The commands with this instruction the card received since the mark.
  std::vector<Bytes> Sent(u8 ins) {
    std::vector<Bytes> out;
    for (const Bytes& c : sim_->Received())
      if (c.size() > 1 && c[1] == ins) out.push_back(c);
    return out;
  }
  PKey SimKey(u8 reference) { return PKey(static_cast<EVP_PKEY*>(sim_->PublicKeyOf(reference))); }

  ScriptReader reader_;
  std::unique_ptr<IdPrimeSim> sim_;
  std::unique_ptr<KeyCard> card_;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(GemplusKeys, ImportedRsaKeySignsAndDecrypts) {
  ASSERT_NO_FATAL_FAILURE(Make(false));
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  auto record = std::make_unique<CardKeyPair>();
  RsaRecord(key.get(), record.get());
  ASSERT_EQ(Store(record.get(), 0x03), CKR_OK) << Recent();
  ASSERT_TRUE(sim_->HasKey(0x03));

  const Bytes sha1 = Digest(EVP_sha1(), "to be signed");
  const Bytes sha256 = Digest(EVP_sha256(), "to be signed");
  const struct {
    const char* name;
    u32 mechanism;
    Bytes input;
    const EVP_MD* md;
    const Bytes& digest;
    bool pss;
    u8 algorithm;
  } cases[] = {
      {"SHA-1 DigestInfo", CKM_RSA_PKCS, DigestInfo(EVP_sha1(), sha1), EVP_sha1(), sha1, false, 0x12},
      {"SHA-256 DigestInfo", CKM_RSA_PKCS, DigestInfo(EVP_sha256(), sha256), EVP_sha256(), sha256, false,
       0x42},
      {"SHA-256 digest", CKM_RSA_PKCS, sha256, EVP_sha256(), sha256, false, 0x42},
      {"SHA-1 PSS", CKM_RSA_PKCS_PSS, sha1, EVP_sha1(), sha1, true, 0x15},
      {"SHA-256 PSS", CKM_RSA_PKCS_PSS, sha256, EVP_sha256(), sha256, true, 0x45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearReceived();
    Bytes signature;
    ASSERT_EQ(SignWith(c.mechanism, 0x03, c.input, &signature), CKR_OK) << Recent();
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(VerifyRsa(key.get(), c.md, c.pss, c.digest, signature));
    // The environment names the algorithm and the key, the hash goes alone.
    const auto mse = Sent(0x22);
    ASSERT_EQ(mse.size(), 1u);
    EXPECT_EQ(HexOf(Bytes(mse[0].begin() + 5, mse[0].end())), "8001" + HexOf({c.algorithm}) + "840103");
    const auto pso = Sent(0x2A);
    ASSERT_GE(pso.size(), 2u);
    Bytes hash = {0x90, static_cast<u8>(c.digest.size())};
    hash.insert(hash.end(), c.digest.begin(), c.digest.end());
    EXPECT_EQ(HexOf(Bytes(pso[0].begin() + 5, pso[0].end())), HexOf(hash));
  }

  const Bytes message = {'s', 'e', 'c', 'r', 'e', 't', ' ', 'k', 'e', 'y'};
  const struct {
    const char* name;
    u32 mechanism;
    const EVP_MD* oaep;
    u8 algorithm;
  } decryptions[] = {
      {"v1.5", CKM_RSA_PKCS, nullptr, 0x1A},
      {"OAEP SHA-1", CKM_RSA_PKCS_OAEP, EVP_sha1(), 0x1D},
      {"OAEP SHA-256", CKM_RSA_PKCS_OAEP, EVP_sha256(), 0x4D},
  };
  for (const auto& c : decryptions) {
    SCOPED_TRACE(c.name);
    sim_->ClearReceived();
    Bytes plain;
    ASSERT_EQ(DecryptWith(c.mechanism, c.oaep, 0x03, Encrypt(key.get(), c.oaep, message), &plain), CKR_OK)
        << Recent();
    EXPECT_EQ(plain, message);
    const auto mse = Sent(0x22);
    ASSERT_EQ(mse.size(), 1u);
    EXPECT_EQ(HexOf(Bytes(mse[0].begin() + 5, mse[0].end())), "8001" + HexOf({c.algorithm}) + "840103");
  }
}

TEST_F(GemplusKeys, GeneratedRsaKeysOfEachSize) {
  for (const bool secure : {false, true}) {
    for (const u32 bits : {2048u, 3072u}) {
      SCOPED_TRACE(std::to_string(bits) + (secure ? " protected" : " plain"));
      SetUp();
      ASSERT_NO_FATAL_FAILURE(Make(secure));
      sim_->SetKeySize(0x04, bits);
      auto record = std::make_unique<CardKeyPair>();
      record->keyType = 1;
      record->generate = 1;
      record->modulusBits = bits;
      Put(&record->publicExponent, {0x01, 0x00, 0x01});
      ASSERT_EQ(Store(record.get(), 0x04), CKR_OK) << Recent();
      PKey key = SimKey(0x04);
      ASSERT_TRUE(key);
      EXPECT_EQ(record->modulusBits, bits);
      EXPECT_EQ(Bytes(record->modulus.value, record->modulus.value + record->modulus.length),
                Bn(key.get(), OSSL_PKEY_PARAM_RSA_N));
      // Read back from the card (the remembered copy forgotten first).
      card_->RememberPublicKey(nullptr);
      auto read = std::make_unique<CardKeyPair>();
      CardPath path = KeyPath(0x04);
      ASSERT_EQ(card_->ReadPublicKey(&path, read.get()), CKR_OK) << Recent();
      EXPECT_EQ(read->keyType, 1);
      EXPECT_EQ(read->modulusBits, bits);
      EXPECT_EQ(
          HexOf(Bytes(read->publicExponent.value, read->publicExponent.value + read->publicExponent.length)),
          "010001");
      const Bytes digest = Digest(EVP_sha256(), "generated");
      Bytes signature;
      ASSERT_EQ(SignWith(CKM_RSA_PKCS, 0x04, DigestInfo(EVP_sha256(), digest), &signature), CKR_OK)
          << Recent();
      EXPECT_EQ(signature.size(), bits / 8);
      EXPECT_TRUE(VerifyRsa(key.get(), EVP_sha256(), false, digest, signature));
      if (secure) {
        EXPECT_TRUE(card_->SecureMessagingOn());
        EXPECT_EQ(sim_->BadMacCount(), 0u);
      }
      TearDown();
    }
  }
  SetUp();
}

TEST_F(GemplusKeys, EcKeysUnderSecureMessaging) {
  ASSERT_NO_FATAL_FAILURE(Make(true));
  for (const Curve* curve : {&kP256, &kP384}) {
    SCOPED_TRACE(curve->group);
    // Generated on the card.
    auto record = std::make_unique<CardKeyPair>();
    record->keyType = 2;
    record->generate = 1;
    std::memcpy(record->curve, curve->oid.data(), curve->oid.size());
    record->curveLength = static_cast<u32>(curve->oid.size());
    ASSERT_EQ(Store(record.get(), 0x05), CKR_OK) << Recent();
    PKey key = SimKey(0x05);
    ASSERT_TRUE(key);
    Bytes point = {0x04};
    point.insert(point.end(), record->x, record->x + record->coordinateLength);
    point.insert(point.end(), record->y, record->y + record->coordinateLength);
    EXPECT_EQ(point, EcPoint(key.get()));
    card_->RememberPublicKey(nullptr);
    auto read = std::make_unique<CardKeyPair>();
    CardPath path = KeyPath(0x05);
    ASSERT_EQ(card_->ReadPublicKey(&path, read.get()), CKR_OK) << Recent();
    EXPECT_EQ(read->keyType, 2);
    EXPECT_EQ(Bytes(read->curve, read->curve + read->curveLength), curve->oid);
    EXPECT_EQ(read->coordinateLength, curve->width);
    EXPECT_EQ(Bytes(read->x, read->x + read->coordinateLength), Bytes(record->x, record->x + curve->width));

    const Bytes digest = Digest(curve->width == 32 ? EVP_sha256() : EVP_sha384(), "ecdsa");
    Bytes signature;
    ASSERT_EQ(SignWith(CKM_ECDSA, 0x05, digest, &signature, 256), CKR_OK) << Recent();
    EXPECT_EQ(signature.size(), 2u * curve->width);
    EXPECT_TRUE(VerifyEcdsa(key.get(), digest, signature));

    // ECDH with a peer of OpenSSL's.
    PKey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->group));
    const Bytes peerPoint = EcPoint(peer.get());
    Bytes xy(peerPoint.begin() + 1, peerPoint.end());
    Bytes secret(256);
    ByteString in{static_cast<u32>(xy.size()), xy.data()};
    ByteString out{256, secret.data()};
    PinRef pin = Pin();
    ASSERT_EQ(card_->DeriveKey(0x1050, &path, &pin, &in, &out), CKR_OK) << Recent();
    secret.resize(out.length);
    EXPECT_EQ(secret, Derive(peer.get(), key.get()));

    // Imported: the private value too, and the card signs with it.
    PKey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->group));
    auto imported = std::make_unique<CardKeyPair>();
    imported->keyType = 2;
    std::memcpy(imported->curve, curve->oid.data(), curve->oid.size());
    imported->curveLength = static_cast<u32>(curve->oid.size());
    const Bytes ownPoint = EcPoint(own.get());
    imported->coordinateLength = curve->width;
    std::memcpy(imported->x, ownPoint.data() + 1, curve->width);
    std::memcpy(imported->y, ownPoint.data() + 1 + curve->width, curve->width);
    BIGNUM* priv = nullptr;
    EVP_PKEY_get_bn_param(own.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv);
    BN_bn2binpad(priv, imported->privateValue, static_cast<int>(curve->width));
    BN_clear_free(priv);
    imported->privateLength = curve->width;
    ASSERT_EQ(Store(imported.get(), 0x06), CKR_OK) << Recent();
    ASSERT_EQ(SignWith(CKM_ECDSA, 0x06, digest, &signature, 256), CKR_OK) << Recent();
    EXPECT_TRUE(VerifyEcdsa(own.get(), digest, signature));
  }
  EXPECT_EQ(sim_->BadMacCount(), 0u);
}

TEST_F(GemplusKeys, EcComponentsNeverTravelInPlain) {
  ASSERT_NO_FATAL_FAILURE(Make(false));
  auto record = std::make_unique<CardKeyPair>();
  record->keyType = 2;
  record->generate = 1;
  std::memcpy(record->curve, kP256.oid.data(), kP256.oid.size());
  record->curveLength = static_cast<u32>(kP256.oid.size());
  sim_->ClearReceived();
  EXPECT_EQ(Store(record.get(), 0x05), CKR_FUNCTION_FAILED);
  // Only the key header went, in plain; no component.
  for (const Bytes& command : Sent(0xDB)) {
    EXPECT_EQ(command[0], 0x00);
    EXPECT_NE(HexOf(command).find("DF340201"), std::string::npos) << HexOf(command);
  }
  EXPECT_TRUE(Sent(0x46).empty());
  EXPECT_FALSE(sim_->HasKey(0x05));
}

TEST_F(GemplusKeys, DeletedKeyLeavesItsReferenceFree) {
  // Cards with the extended commands erase by 00 EB (00 ED when that
  // fails); the others overwrite the key with an empty one.
  for (const u8 minor : {51, 40}) {
    SCOPED_TRACE(minor);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Make(false));
    card_->SetVersionBytes(4, minor);
    auto record = std::make_unique<CardKeyPair>();
    record->keyType = 1;
    record->generate = 1;
    record->modulusBits = 2048;
    Put(&record->publicExponent, {0x01, 0x00, 0x01});
    ASSERT_EQ(Store(record.get(), 0x07), CKR_OK) << Recent();
    CardPath path = KeyPath(0x07);
    PinRef pin = Pin();
    sim_->ClearReceived();
    ASSERT_EQ(card_->DeleteFile(&path, &pin), CKR_OK) << Recent();
    auto read = std::make_unique<CardKeyPair>();
    if (minor == 51) {
      const auto erase = Sent(0xEB);
      ASSERT_EQ(erase.size(), 1u);
      EXPECT_EQ(HexOf(erase[0]), "00EB000005B603840107");
      EXPECT_FALSE(sim_->HasKey(0x07));
      EXPECT_NE(card_->ReadPublicKey(&path, read.get()), CKR_OK);
      // An empty slot: both erase commands refused, a clean error.
      EXPECT_NE(card_->DeleteFile(&path, &pin), CKR_OK);
    } else {
      // The overwrite leaves a key of zeros, whose modulus reads as none.
      EXPECT_TRUE(Sent(0xEB).empty());
      EXPECT_FALSE(Sent(0xDB).empty());
      EXPECT_NE(card_->ReadPublicKey(&path, read.get()), CKR_OK);
      sim_->ClearReceived();
      EXPECT_EQ(card_->DeleteFile(&path, &pin), CKR_OK);
      EXPECT_TRUE(Sent(0xDB).empty());
      EXPECT_TRUE(TraceLines::Count("CardGemplus - No key available (0x07)"));
    }
    // A path with bytes is a file: no key is erased.
    sim_->ClearReceived();
    CardPath file = KeyPath(0x07);
    const u8 bytes[] = {0x3F, 0x00, 0x77, 0x77};
    CardPathSet(&file, bytes, 4);
    EXPECT_NE(card_->DeleteFile(&file, nullptr), CKR_OK);
    EXPECT_TRUE(Sent(0xEB).empty());
    TearDown();
  }
  SetUp();
}

// A PKCS#15 RSA private-key entry: label, identifier, usage, reference
// and modulus size.
Bytes PrivateKeyEntry(u8 reference, u16 bits) {
  const Bytes common = {0x30, 0x05, 0x0C, 0x03, 'k', 'e', 'y'};
  const Bytes key = {0x30, 0x0B, 0x04, 0x01, reference, 0x03, 0x03, 0x06, 0x20, 0x40, 0x02, 0x01, reference};
  const Bytes type = {0xA1,
                      0x0C,
                      0x30,
                      0x0A,
                      0x30,
                      0x04,
                      0x04,
                      0x02,
                      0x3F,
                      0x00,
                      0x02,
                      0x02,
                      static_cast<u8>(bits >> 8),
                      static_cast<u8>(bits)};
  Bytes out = {0x30, static_cast<u8>(common.size() + key.size() + type.size())};
  for (const Bytes* part : {&common, &key, &type}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

TEST_F(GemplusKeys, DeleteAllKeysOfTheContainerFile) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Make(false));
    for (u8 reference : {u8{0x03}, u8{0x04}}) {
      auto record = std::make_unique<CardKeyPair>();
      record->keyType = 1;
      record->generate = 1;
      record->modulusBits = 2048;
      Put(&record->publicExponent, {0x01, 0x00, 0x01});
      ASSERT_EQ(Store(record.get(), reference), CKR_OK) << Recent();
    }
    // Entries of both keys and of an empty slot.
    Bytes containers;
    for (u8 reference : {u8{0x03}, u8{0x05}, u8{0x04}}) {
      const Bytes entry = PrivateKeyEntry(reference, 2048);
      containers.insert(containers.end(), entry.begin(), entry.end());
    }
    containers.resize(200, 0x00);
    sim_->AddFile(0x5034, containers, 0x00, 0x00);
    const u8 application[] = {0x3F, 0x00};
    card_->SetSerialNumber(application, 2);
    card_->RememberPublicKey(nullptr);
    PinRef pin = Pin();
    if (failing) {
      // Without the erase commands the keys are overwritten after the PIN,
      // which is wrong here: the first failure is the answer.
      card_->SetVersionBytes(4, 40);
      std::memcpy(pin.value, "0000", 4);
      EXPECT_EQ(card_->DeleteAllKeys(&pin), CKR_PIN_INCORRECT_CARD);
      EXPECT_TRUE(sim_->HasKey(0x03));
      EXPECT_EQ(TraceLines::Count("CardGemplus - Failed to delete key"), 2u);
    } else {
      EXPECT_EQ(card_->DeleteAllKeys(&pin), CKR_OK) << Recent();
      EXPECT_FALSE(sim_->HasKey(0x03));
      EXPECT_FALSE(sim_->HasKey(0x04));
      EXPECT_EQ(Sent(0xEB).size(), 2u);
    }
    EXPECT_EQ(TraceLines::Count("CardGemplus - Found 0x03 0x0800 'key'"), 1u);
    EXPECT_EQ(TraceLines::Count("CardGemplus - Found 0x05 0x0800 'key'"), 1u);
    TearDown();
  }
  SetUp();
}

// A PKCS#15 private-key entry of either kind: RSA (SEQUENCE, with its
// modulus size) or EC ([0]), with its identifier, usage bit string and
// key reference.
Bytes KeyEntry(bool ec, const Bytes& id, u8 reference, u16 bits, const Bytes& usage) {
  const Bytes common = {0x30, 0x05, 0x0C, 0x03, 'k', 'e', 'y'};
  Bytes key = {0x30, 0x00, 0x04, static_cast<u8>(id.size())};
  key.insert(key.end(), id.begin(), id.end());
  key.insert(key.end(), usage.begin(), usage.end());
  key.insert(key.end(), {0x02, 0x01, reference});
  key[1] = static_cast<u8>(key.size() - 2);
  const Bytes type = ec ? Bytes{0xA1, 0x08, 0x30, 0x06, 0x30, 0x04, 0x04, 0x02, 0x3F, 0x00}
                        : Bytes{0xA1,
                                0x0C,
                                0x30,
                                0x0A,
                                0x30,
                                0x04,
                                0x04,
                                0x02,
                                0x3F,
                                0x00,
                                0x02,
                                0x02,
                                static_cast<u8>(bits >> 8),
                                static_cast<u8>(bits)};
  Bytes out = {static_cast<u8>(ec ? 0xA0 : 0x30), static_cast<u8>(common.size() + key.size() + type.size())};
  for (const Bytes* part : {&common, static_cast<const Bytes*>(&key), &type})
    out.insert(out.end(), part->begin(), part->end());
  return out;
}

TEST_F(GemplusKeys, FreeKeyReferenceFromTheContainerFile) {
  ASSERT_NO_FATAL_FAILURE(Make(false));
  auto record = std::make_unique<CardKeyPair>();
  record->keyType = 1;
  record->generate = 1;
  record->modulusBits = 2048;
  Put(&record->publicExponent, {0x01, 0x00, 0x01});
  ASSERT_EQ(Store(record.get(), 0x03), CKR_OK) << Recent();
  const Bytes sign = {0x03, 0x02, 0x05, 0x20};
  const Bytes decrypt = {0x03, 0x02, 0x06, 0x40};
  Bytes containers;
  for (const Bytes& entry :
       {KeyEntry(false, {0x01}, 0x03, 2048, sign), KeyEntry(false, {0x01}, 0x04, 2048, sign),
        KeyEntry(false, {0x02}, 0x05, 1024, decrypt), KeyEntry(true, {0x03}, 0x06, 0, decrypt),
        KeyEntry(false, {0x07}, 0x07, 2048, sign)})
    containers.insert(containers.end(), entry.begin(), entry.end());
  // The walk stops at the first element that is no entry.
  containers.insert(
      containers.end() - static_cast<std::ptrdiff_t>(KeyEntry(false, {0x07}, 0x07, 2048, sign).size()),
      {0x04, 0x00});
  containers.resize(400, 0x00);
  sim_->AddFile(0x5034, containers, 0x00, 0x00);
  const u8 application[] = {0x3F, 0x00};
  card_->SetSerialNumber(application, 2);
  card_->RememberPublicKey(nullptr);
  constexpr u32 kOnCard = kPkcs15FlagNotExtractable;
  const struct {
    const char* name;
    u32 kind;
    u32 flags;
    Bytes id;
    u32 bits;
    CK_RV expected;
    u8 reference;
  } cases[] = {
      {"the identifier's first free reference", 0, kOnCard | kPkcs15FlagSign, {0x01}, 2048, CKR_OK, 0x04},
      {"the identifier names another size only", 0, kOnCard, {0x02}, 2048, CKR_DEVICE_MEMORY_CARD, 0},
      {"identifier and size", 0, kOnCard | kPkcs15FlagEncrypt, {0x02}, 1024, CKR_OK, 0x05},
      {"a refused usage keeps the reference", 3, kOnCard | kPkcs15FlagDerive, {0x03}, 0, CKR_OK, 0x06},
      {"an EC entry asked for as RSA", 0, kOnCard, {0x03}, 2048, CKR_DEVICE_MEMORY_CARD, 0},
      {"an entry behind the end of the walk", 0, kOnCard, {0x07}, 2048, CKR_DEVICE_MEMORY_CARD, 0},
      {"no key generated on the card", 0, kPkcs15FlagSign, {0x01}, 2048, CKR_FUNCTION_FAILED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    CardPath path{};
    path.value = path.inlineStorage;
    CardPathSet(&path, c.id.data(), static_cast<u32>(c.id.size()));
    path.maxLength = c.bits;
    EXPECT_EQ(card_->FindFreeFileId(c.kind, c.flags, 0, &path), c.expected) << Recent();
    if (c.kind == 3) {
      EXPECT_EQ(TraceLines::Count("CardGemplus - Found ecc 0x06 'key'"), 1u);
      EXPECT_EQ(TraceLines::Count("CardGemplus - Derive operation not allowed"), 1u);
    }
    if (c.expected == CKR_OK) {
      EXPECT_EQ(path.reference, c.reference);
      EXPECT_EQ(path.length, 0u);
      EXPECT_EQ(path.maxLength, c.bits);
    }
  }
  EXPECT_EQ(TraceLines::Count("CardGemplus - Only ask for private key path is supported"), 1u);
  TraceLines::Clear();
  CardPath path{};
  path.value = path.inlineStorage;
  CardPathSet(&path, cases[0].id.data(), 1);
  path.maxLength = 2048;
  ASSERT_EQ(card_->FindFreeFileId(0, kOnCard, 0, &path), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CardGemplus - Found rsa 0x03 0x0800 'key'"), 1u);
  EXPECT_EQ(TraceLines::Count("CardGemplus - Key id 03 in use"), 1u);
  EXPECT_EQ(TraceLines::Count("CardGemplus - Key id 04 available"), 1u);
  // Deleted, the key's reference is found free again.
  PinRef pin = Pin();
  CardPath key = KeyPath(0x03);
  ASSERT_EQ(card_->DeleteFile(&key, &pin), CKR_OK);
  CardPathSet(&path, cases[0].id.data(), 1);
  path.maxLength = 2048;
  ASSERT_EQ(card_->FindFreeFileId(0, kOnCard, 0, &path), CKR_OK);
  EXPECT_EQ(path.reference, 0x03u);
  // A container file the card does not let read: its read's failure.
  sim_->AddFile(0x5034, containers, 0xFF, 0xFF);
  CardPathSet(&path, cases[0].id.data(), 1);
  EXPECT_NE(card_->FindFreeFileId(0, kOnCard, 0, &path), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CardGemplus - Failed to read EF(Key Containers Info)"), 1u);
}

TEST_F(GemplusKeys, KeyCurveFromItsDomainParameters) {
  ASSERT_NO_FATAL_FAILURE(Make(true));
  const struct {
    const Curve* curve;
    u8 reference;
    const char* name;
  } keys[] = {{&kP256, 0x05, "secp256r1"}, {&kP384, 0x06, "secp384r1"}};
  for (const auto& k : keys) {
    auto record = std::make_unique<CardKeyPair>();
    record->keyType = 2;
    record->generate = 1;
    std::memcpy(record->curve, k.curve->oid.data(), k.curve->oid.size());
    record->curveLength = static_cast<u32>(k.curve->oid.size());
    ASSERT_EQ(Store(record.get(), k.reference), CKR_OK) << Recent();
  }
  auto rsa = std::make_unique<CardKeyPair>();
  rsa->keyType = 1;
  rsa->generate = 1;
  rsa->modulusBits = 2048;
  Put(&rsa->publicExponent, {0x01, 0x00, 0x01});
  ASSERT_EQ(Store(rsa.get(), 0x03), CKR_OK) << Recent();
  // Read in plain by a new card object, before any channel is opened.
  ASSERT_NO_FATAL_FAILURE(Make(false));
  for (const auto& k : keys) {
    SCOPED_TRACE(k.name);
    sim_->ClearReceived();
    char name[32] = {};
    ASSERT_TRUE(card_->ReadKeyCurve(k.reference, name, sizeof name)) << Recent();
    EXPECT_STREQ(name, k.name);
    const auto requests = Sent(0xCB);
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(HexOf(Bytes(requests[0].begin() + 5, requests[0].end())),
              "A6038301" + HexOf({k.reference}) + "7F49028100");
    EXPECT_EQ(Sent(0xC0).size(), 5u);
    char shortName[4] = {};
    EXPECT_FALSE(card_->ReadKeyCurve(k.reference, shortName, sizeof shortName));
  }
  char name[32] = {};
  EXPECT_FALSE(card_->ReadKeyCurve(0x03, name, sizeof name));
  EXPECT_FALSE(card_->ReadKeyCurve(0x09, name, sizeof name));
  EXPECT_EQ(TraceLines::Count("CardGemplus - Failed to get key curve component"), 2u);
}

TEST(GemplusKeyUsage, RequestedFlagsAgainstTheEntrysUsage) {
  ScriptReader reader;
  CCardGemplus card(&reader, IdPrimeSim::MdAtr().data(), static_cast<u32>(IdPrimeSim::MdAtr().size()));
  const struct {
    const char* name;
    Bytes usage;  // the bits of the BIT STRING
    u32 requested;
    bool allowed;
  } cases[] = {
      {"sign only asked, nothing checked", {0x00}, kPkcs15FlagSign, true},
      {"decrypt allowed", {0x40}, kPkcs15FlagEncrypt, true},
      {"decrypt refused", {0x20}, kPkcs15FlagEncrypt, false},
      {"decrypt and sign, sign missing", {0x40}, kPkcs15FlagEncrypt | kPkcs15FlagSign, false},
      {"derive allowed", {0x00, 0x80}, kPkcs15FlagDerive, true},
      {"unwrap refused", {0x40}, kPkcs15FlagWrap, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = std::make_unique<Pkcs15KeyEntry>();
    entry->key.usage = DerValue{c.usage.data(), static_cast<u32>(c.usage.size())};
    EXPECT_EQ(card.CheckKeyUsage(entry.get(), c.requested), c.allowed);
  }
}

TEST_F(GemplusKeys, RequestsRefusedBeforeAnyCommand) {
  ASSERT_NO_FATAL_FAILURE(Make(false));
  sim_->ClearReceived();
  Bytes signature;
  const struct {
    const char* name;
    u32 mechanism;
    u32 inputLength;
    u32 capacity;
    CK_RV expected;
  } cases[] = {
      {"ECDSA of 40 bytes", CKM_ECDSA, 40, 256, CKR_FUNCTION_FAILED},
      {"ECDSA into a short buffer", CKM_ECDSA, 32, 16, CKR_BUFFER_TOO_SMALL},
      {"ECDSA into a large buffer", CKM_ECDSA, 32, 300, CKR_FUNCTION_FAILED},
      {"other mechanism", CKM_SHA256, 32, 256, CKR_FUNCTION_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SignWith(c.mechanism, 0x03, Bytes(c.inputLength, 0x5A), &signature, c.capacity), c.expected);
  }
  EXPECT_TRUE(sim_->Received().empty());
  EXPECT_TRUE(TraceLines::Count("CardGemplus - Unknown data digest type"));
  u32 first = 0, second = 0;
  EXPECT_EQ(card_->GetKeyObjectSize(2048, &first, &second), CKR_OK);
  EXPECT_EQ(first, 2048u);
  EXPECT_EQ(second, 2048u);
}

// Answers a card should not give: each a clean error.
TEST(GemplusKeysHostile, MalformedKeyAnswers) {
  const Bytes atr = IdPrimeSim::MdAtr();
  const struct {
    const char* name;
    int operation;  // 0 read RSA, 1 read EC, 2 generate RSA, 3 generate EC answer
    std::vector<Bytes> answers;
    CK_RV expected;
  } cases[] = {
      {"RSA key without exponent",
       0,
       {{0xB6, 0x03, 0x83, 0x01, 0x03, 0x7F, 0x49, 0x82, 0x00, 0x06, 0x81, 0x82, 0x00, 0x02, 0xC1, 0x01, 0x90,
         0x00}},
       CKR_FUNCTION_FAILED},
      {"RSA template longer than the answer",
       0,
       {{0xB6, 0x03, 0x83, 0x01, 0x03, 0x7F, 0x49, 0x82, 0x01, 0x06, 0x81, 0x01, 0xC1, 0x90, 0x00}},
       CKR_FUNCTION_FAILED},
      {"EC curve answer of the wrong length",
       1,
       {{0xB6, 0x03, 0x83, 0x01, 0x03, 0x7F, 0x49, 0x09, 0x06, 0x08, 0x2A, 0x86, 0x90, 0x00}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"EC point not uncompressed",
       1,
       {{0xB6, 0x03, 0x83, 0x01, 0x03, 0x7F, 0x49, 0x0A, 0x06, 0x08,
         0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x90, 0x00},
        {0xB6, 0x03, 0x83, 0x01, 0x03, 0x7F, 0x49, 0x05, 0x86, 0x03, 0x02, 0x01, 0x02, 0x90, 0x00}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"generate answer without the key template", 2, {{0x7F, 0x48, 0x00, 0x90, 0x00}}, CKR_FUNCTION_FAILED},
      {"generate answer with a modulus past its end",
       2,
       {{0x7F, 0x49, 0x82, 0x01, 0x04, 0x81, 0x82, 0x01, 0x00, 0xC1, 0x90, 0x00}},
       CKR_FUNCTION_FAILED},
      {"card keeps promising data", 0, {{0x61, 0x10}, {0x61, 0x10}, {0x90, 0x00}}, CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader reader;
    reader.SetMaxTransfer(255);
    reader.answers = {{0x6A, 0x88}, {0x6A, 0x88}};  // version data at construction
    KeyCard card(&reader, atr);
    card.SetVersionBytes(4, 51);
    reader.answers.assign(c.answers.begin(), c.answers.end());
    auto key = std::make_unique<CardKeyPair>();
    CK_RV rv;
    if (c.operation == 0) {
      rv = card.ReadRsaPublicKey(0x03, key.get());
    } else if (c.operation == 1) {
      rv = card.ReadEcPublicKey(0x03, key.get());
    } else {
      key->keyType = 1;
      key->keyId = 0x03;
      key->modulusBits = 2048;
      Put(&key->publicExponent, {0x01, 0x00, 0x01});
      rv = card.GenerateRsaKeyOnCard(key.get());
    }
    EXPECT_EQ(rv, c.expected);
  }
}

// GPK cards: class-80 commands and data in reversed byte order.
TEST(GemplusKeysGpk, SignAndDecryptReverseTheData) {
  ScriptReader reader;
  reader.SetMaxTransfer(255);
  const Bytes atr = {0x3B, 0xA7, 0x00, 0x40, 0x18, 0x80, 0x65, 0xA2, 0x09, 0x01, 0x03, 0x52};
  reader.answers = {{0x01, 0x08, 0x00, 0x00, 0x90, 0x00}, {0x90, 0x00}, {0x6A, 0x88}};
  CCardGemplusGpk card(&reader, atr.data(), static_cast<u32>(atr.size()));
  ASSERT_EQ(card.GetCardType(), kCardTypeGemplusGpk8);
  Bytes digest(20);
  for (u8 i = 0; i < 20; ++i) digest[i] = i;
  Bytes input = DigestInfo(EVP_sha1(), digest);
  Bytes signature = {0x01, 0x02, 0x03, 0x04};
  signature.push_back(0x90);
  signature.push_back(0x00);
  reader.commands.clear();
  // The application again (its identifier without the last three bytes).
  reader.answers = {{0x90, 0x00}, {0x90, 0x00}, {0x90, 0x00}, signature};
  Bytes out(64);
  ByteString in{static_cast<u32>(input.size()), input.data()};
  ByteString result{64, out.data()};
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = 0x02;
  ASSERT_EQ(card.Sign(CKM_RSA_PKCS, &path, nullptr, &in, &result), CKR_OK) << Recent();
  ASSERT_EQ(reader.commands.size(), 4u);
  EXPECT_EQ(HexOf(reader.commands[0]), "00A4040005A00000001800");
  EXPECT_EQ(HexOf(reader.commands[1]), "80A60212");
  Bytes reversed(digest.rbegin(), digest.rend());
  EXPECT_EQ(HexOf(reader.commands[2]), "80EA000014" + HexOf(reversed));
  EXPECT_EQ(HexOf(Bytes(out.begin(), out.begin() + result.length)), "04030201");
}

// Curve components that do not answer the request are passed over; the
// curve they leave is no named one.
// The trace needs a process context, which the configuration root gives.
class GemplusKeyCurve : public ConfigTestRoot {};

TEST_F(GemplusKeyCurve, HostileComponentAnswers) {
  const Bytes atr = IdPrimeSim::MdAtr();
  const Bytes p256p = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto component = [](Bytes head, u8 tag, const Bytes& value) {
    head.insert(head.end(), {static_cast<u8>(value.size() + 2), tag, static_cast<u8>(value.size())});
    head.insert(head.end(), value.begin(), value.end());
    head.insert(head.end(), {0x90, 0x00});
    return head;
  };
  const Bytes good = {0xA6, 0x03, 0x83, 0x01, 0x05, 0x7F, 0x49};
  const Bytes otherKey = {0xA6, 0x03, 0x83, 0x01, 0x04, 0x7F, 0x49};
  const struct {
    const char* name;
    std::vector<Bytes> answers;
    const char* logged;
    size_t commands;
  } cases[] = {
      {"no 61xx", {{0x90, 0x00}}, "CardGemplus - Failed to get key curve component", 1},
      {"GET RESPONSE refused",
       {{0x61, 0x2A}, {0x6A, 0x88}},
       "CardGemplus - Failed to read key curve component",
       2},
      {"components of another key",
       {{0x61, 0x2A},
        component(otherKey, 0x81, p256p),
        {0x61, 0x2A},
        component(otherKey, 0x82, p256p),
        {0x61, 0x2A},
        component(otherKey, 0x83, p256p),
        {0x61, 0x2A},
        component(otherKey, 0x84, p256p),
        {0x61, 0x2A},
        component(otherKey, 0x85, p256p)},
       nullptr,
       10},
      {"a prime and parameters of other lengths",
       {{0x61, 0x00},
        component(good, 0x81, p256p),
        {0x61, 0x00},
        component(good, 0x82, Bytes(31, 1)),
        {0x61, 0x00},
        component(good, 0x83, Bytes(33, 1)),
        {0x61, 0x00},
        component(good, 0x84, Bytes(64, 4)),
        {0x61, 0x00},
        component(good, 0x85, Bytes(30, 1))},
       nullptr,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    auto saved = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    ScriptReader reader;
    for (const Bytes& answer : c.answers) reader.answers.push_back(answer);
    KeyCard card(&reader, atr);
    card.SetVersionBytes(4, 51);
    char name[32] = {};
    EXPECT_FALSE(card.ReadKeyCurve(0x05, name, sizeof name));
    EXPECT_EQ(reader.commands.size(), c.commands);
    if (c.logged) {
      EXPECT_EQ(TraceLines::Count(c.logged), 1u);
    }
    TraceSetCallback(saved);
  }
}

}  // namespace

namespace {

// Whether any trace line holds a run of the bytes (24 hexadecimal digits
// from each end suffice to find a dump of them).
bool Traced(const Bytes& secret) {
  const std::string hex = HexOf(secret);
  const size_t n = std::min<size_t>(hex.size(), 24);
  return TraceLines::Count(hex.substr(0, n)) + TraceLines::Count(hex.substr(hex.size() - n)) != 0;
}

// At the highest diagnostic level, plain and under secure messaging, no PIN,
// no private key component and no deciphered byte reaches the trace, while
// the commands still do (by their headers).
TEST_F(GemplusKeys, NoSecretInTheDetailTrace) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure messaging" : "plain");
    card_.reset();
    sim_ = std::make_unique<IdPrimeSim>();
    sim_->SetMasterKey(gemplustest::DesMaster());
    sim_->SetPin(0x11, "1234", "87654321");
    sim_->SetChaining(true);
    reader_.card = sim_.get();
    ASSERT_NO_FATAL_FAILURE(Make(secure));
    SetDiagnosticMode(true);
    TraceLines::Clear();

    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    auto record = std::make_unique<CardKeyPair>();
    RsaRecord(key.get(), record.get());
    ASSERT_EQ(Store(record.get(), 0x03), CKR_OK) << Recent();
    const Bytes message = {'t', 'h', 'e', ' ', 's', 'e', 'c', 'r', 'e', 't', ' ', 'v', 'a', 'l', 'u', 'e'};
    Bytes plain;
    ASSERT_EQ(DecryptWith(CKM_RSA_PKCS, nullptr, 0x03, Encrypt(key.get(), nullptr, message), &plain), CKR_OK)
        << Recent();
    EXPECT_EQ(plain, message);

    PinRef pin = Pin();
    PinRef fresh = pin;
    std::memcpy(fresh.value, "5678", 4);
    PinRef puk = pin;
    puk.length = 8;
    std::memcpy(puk.value, "87654321", 8);
    EXPECT_EQ(card_->VerifyPin(&pin), CKR_OK);
    EXPECT_EQ(card_->ChangePin(&pin, &fresh), CKR_OK);
    EXPECT_EQ(card_->UnblockPin(&puk, &pin), CKR_OK);
    EXPECT_EQ(sim_->PinValue(0x11), "1234");

    const CardKeyValue256* parts[] = {&record->prime1, &record->prime2, &record->exponent1, &record->exponent2,
                                      &record->coefficient};
    for (const CardKeyValue256* part : parts) {
      EXPECT_FALSE(Traced(Bytes(part->value, part->value + part->length))) << TraceLines::Dump();
    }
    for (const char* secret : {"1234", "5678", "87654321"}) {
      EXPECT_FALSE(Traced(Bytes(secret, secret + std::strlen(secret)))) << secret;
    }
    EXPECT_FALSE(Traced(message)) << TraceLines::Dump();
    // The exchanges themselves are still there.
    EXPECT_GE(TraceLines::Count(secure ? "   0C 20 00 11" : "   00 20 00 11"), 1u) << TraceLines::Dump();
    EXPECT_EQ(sim_->BadMacCount(), 0u);
    SetDiagnosticMode(false);
  }
}

}  // namespace

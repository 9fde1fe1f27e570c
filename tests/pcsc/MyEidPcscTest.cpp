// The MyEID and FINEID cards through the real pcscd: the simulated card in a
// vpcd reader, recognised by the card factory from its ATR, personalised
// (applet, PIN objects, directories, files, key files with generated and
// imported RSA keys) and used: every signature is checked and every
// ciphertext made by OpenSSL, and the commands the card received are
// compared where their bytes matter.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "cards/CardFineid.h"
#include "cards/CardMyEID.h"
#include "common/Bytes.h"
#include "crypto/EngineAssymetric.h"
#include "pcsc/CardFamilyPcsc.h"
#include "sim/MyEidSim.h"

namespace {

using testbytes::Bytes;
using testbytes::Cat;
using testbytes::Hex;

constexpr u32 kRsaPkcs = 1;
constexpr u32 kRsaX509 = 3;
constexpr u32 kRsaOaep = 9;
constexpr u32 kRsaPss = 13;
constexpr u32 kEcdsa = 0x1041;

PinRef Pin(u8 kind, u8 reference, const std::string& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}

CardPath PathOf(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}

// ---- OpenSSL, the outside reference ----

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey PublicKey(const Bytes& der) {
  const u8* p = der.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

Pkey NewRsa(u32 bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

Bytes Component(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

template <typename Field>
void Put(Field* field, const Bytes& value) {
  std::memcpy(field->value, value.data(), value.size());
  field->length = static_cast<u32>(value.size());
}

CardKeyPair ImportRecord(EVP_PKEY* key) {
  CardKeyPair record{};
  record.keyType = kCardKeyRsa;
  record.form = 2;
  record.modulusBits = static_cast<u32>(EVP_PKEY_get_bits(key));
  Put(&record.modulus, Component(key, OSSL_PKEY_PARAM_RSA_N));
  Put(&record.publicExponent, Component(key, OSSL_PKEY_PARAM_RSA_E));
  Put(&record.prime1, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
  Put(&record.prime2, Component(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
  Put(&record.exponent1, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
  Put(&record.exponent2, Component(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
  Put(&record.coefficient, Component(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  return record;
}

// padding: RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING (with md) or RSA_NO_PADDING.
Bytes Encrypt(EVP_PKEY* key, const Bytes& plain, int padding, const EVP_MD* md = nullptr) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = out.size();
  bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
  if (ok && md) ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1;
  ok = ok && EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? n : 0);
  return out;
}

// A PKCS#1 v1.5 (md null: over the DigestInfo as given), PSS or ECDSA
// signature over the digest.
bool Verifies(EVP_PKEY* key, const Bytes& digest, const Bytes& signature, int padding, const EVP_MD* md) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
  if (ok && md) ok = EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  if (ok && padding == RSA_PKCS1_PSS_PADDING)
    ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) == 1;
  ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// r || s as the DER SEQUENCE OpenSSL verifies.
Bytes RawToDer(const Bytes& raw) {
  const int half = static_cast<int>(raw.size() / 2);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr), BN_bin2bn(raw.data() + half, half, nullptr));
  u8* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

const Bytes kSha256Prefix = Hex("3031300D060960864801650304020105000420");

// The PIN object of the applet: PIN and unblocking PIN padded with FF, the
// two retry counters and a zero.
Bytes PinObject(const std::string& pin, const Bytes& unblock, u8 tries) {
  Bytes object(16, 0xFF);
  std::memcpy(object.data(), pin.data(), pin.size());
  std::copy(unblock.begin(), unblock.end(), object.begin() + 8);
  object.push_back(tries);
  object.push_back(tries);
  object.push_back(0);
  return object;
}

class MyEidPcsc : public CardFamilyPcsc {
 protected:
  void Insert(MyEidSim::Mode mode, CardType expected) {
    TakeOut();
    sim_card_ = std::make_unique<MyEidSim>(mode);
    ASSERT_NO_FATAL_FAILURE(InsertCard(sim_card_.get()));
    u8 atr[64];
    u32 length = sizeof atr;
    ASSERT_EQ(reader_->ReadAtr(atr, &length), CKR_OK);
    // vpcd passes commands on as they come: the card keeps T=0's rules.
    sim_card_->SetT0(reader_->GetProtocol() == kProtocolT0);
    card_.reset(CreateCard(reader_.get()));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->GetCardType(), expected);
  }

  // The commands received since the mark with this instruction byte.
  std::vector<Bytes> Sent(u8 ins, size_t from = 0) const {
    std::vector<Bytes> out;
    const auto all = sim_card_->Received();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].size() >= 4 && all[i][1] == ins) out.push_back(all[i]);
    }
    return out;
  }
  size_t Mark() const { return sim_card_->Received().size(); }

  CK_RV SignWith(u32 mechanism, CardPath key, PinRef* pin, const Bytes& input, Bytes* signature,
                 size_t capacity = 512) {
    Bytes in = input;
    signature->assign(capacity, 0);
    ByteString i{static_cast<u32>(in.size()), in.data()};
    ByteString o{static_cast<u32>(signature->size()), signature->data()};
    CK_RV rv = card_->Sign(mechanism, &key, pin, &i, &o);
    signature->resize(rv == CKR_OK ? o.length : 0);
    return rv;
  }
  CK_RV DecryptWith(u32 mechanism, const void* parameter, CardPath key, PinRef* pin, const Bytes& input,
                    Bytes* plain) {
    Bytes in = input;
    plain->assign(512, 0);
    ByteString i{static_cast<u32>(in.size()), in.data()};
    ByteString o{static_cast<u32>(plain->size()), plain->data()};
    CK_RV rv = card_->Decrypt(mechanism, parameter, &key, pin, &i, &o);
    plain->resize(rv == CKR_OK ? o.length : 0);
    return rv;
  }

  std::unique_ptr<MyEidSim> sim_card_;
};

// The generic access bytes of a new file: read, update, key use, create,
// delete.
const u8 kUserAccess[5] = {0xFF, 0x01, 0x01, 0xFF, 0x01};
const u8 kOpenAccess[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TEST_F(MyEidPcsc, MyEidIsPersonalisedSignsAndDecrypts) {
  ASSERT_NO_FATAL_FAILURE(Insert(MyEidSim::Mode::MyEid, kCardTypeMyEid));
  auto* myeid = static_cast<CCardMyEID*>(card_.get());
  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 50);
  char serial[32] = {};
  u32 length = sizeof serial;
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(std::string(serial, length), "123456789ABC");
  length = 4;
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(std::string(serial, length), "9ABC");

  // The applet initialised again with open creation and deletion.
  ASSERT_EQ(card_->EraseCard(nullptr), CKR_OK);
  EXPECT_EQ(sim_card_->AppletData(), Hex("0080000FFF000FFF"));

  // 3F00 5015 sends nothing and names the application.
  const Bytes aid = Hex("A000000063504B43532D3135");
  size_t mark = Mark();
  CardPath application = PathOf(Hex("3F00 5015"));
  ByteString name{static_cast<u32>(aid.size()), const_cast<u8*>(aid.data())};
  ASSERT_EQ(card_->CreateDirectory(0, &name, kUserAccess, nullptr, &application), CKR_OK);
  // A PIN record of kind 0 is not presented.
  PinRef nobody{};
  EXPECT_EQ(card_->VerifyPin(&nobody), CKR_OK);
  EXPECT_EQ(Mark(), mark);
  EXPECT_EQ(card_->PrepareInitToken(nullptr), CKR_OK);
  EXPECT_EQ(Bytes(card_->GetApplicationId().GetData(),
                  card_->GetApplicationId().GetData() + card_->GetApplicationId().GetLength()),
            aid);

  // PIN objects: FF where the unblocking PIN goes receives it, other bytes
  // stay; the officer's PIN comes from the PIN record.
  struct PinCase {
    Bytes object;
    u8 accessKind;
    const char* unblock;
    CK_RV expected;
    u8 reference;
    std::string pin;
    std::string puk;
  } pinCases[] = {
      {PinObject("1234", Bytes(8, 0xFF), 3), 0x01, "12345678", CKR_OK, 1, "1234", "12345678"},
      {PinObject("", Hex("3131313132323232"), 3), 0x80, "87654321", CKR_OK, 3, "99998888", "11112222"},
      {PinObject("1234", Bytes(8, 0xFF), 3), 0x01, "1234567", CKR_DEVICE_ERROR, 0, "", ""},
      {Bytes(18, 0xFF), 0x01, "12345678", CKR_DEVICE_ERROR, 0, "", ""},
  };
  for (const PinCase& c : pinCases) {
    SCOPED_TRACE(c.unblock);
    u8 access[5] = {0xFF, c.accessKind, 0xFF, 0xFF, 0xFF};
    PinRef officer = Pin(kPinKindOfficer, 3, "99998888");
    ByteString data{static_cast<u32>(c.object.size()), const_cast<u8*>(c.object.data())};
    CardPath none = PathOf(Hex("3F00"));
    EXPECT_EQ(card_->CreatePinObject(19, &data, access, &officer, &none, c.unblock), c.expected);
    if (c.expected != CKR_OK) continue;
    EXPECT_EQ(sim_card_->PinValue(c.reference), Bytes(c.pin.begin(), c.pin.end()));
    EXPECT_EQ(sim_card_->PukValue(c.reference), Bytes(c.puk.begin(), c.puk.end()));
  }

  // A directory, a file and key files the FINEID way.
  PinRef user = Pin(kPinKindUser, 0, "1234");
  CardPath directory = PathOf(Hex("3F00 4B00"));
  ASSERT_EQ(card_->CreateDirectory(0, nullptr, kUserAccess, nullptr, &directory), CKR_OK);
  const Bytes content = Hex("30 0A 0C 08 6D 79 20 6C 61 62 65 6C");
  CardPath file = PathOf(Hex("3F00 4B00 4301"));
  ByteString contentData{static_cast<u32>(content.size()), const_cast<u8*>(content.data())};
  ASSERT_EQ(card_->CreateFile(64, &contentData, kUserAccess, nullptr, &file), CKR_OK);
  Bytes expectedContent = content;
  expectedContent.resize(64, 0);
  EXPECT_EQ(sim_card_->Content({0x4B00, 0x4301}), expectedContent);
  EXPECT_EQ(sim_card_->Access({0x4B00, 0x4301}), Hex("01 1F FF"));

  CardKeyPair generated{};
  generated.keyType = kCardKeyRsa;
  generated.generate = 1;
  generated.modulusBits = 1024;
  CardPath generatedPath = PathOf(Hex("3F00 4B00 4B01"));
  ASSERT_EQ(card_->GenerateKeyPair(&generated, kUserAccess, nullptr, &generatedPath), CKR_OK);
  EXPECT_EQ(Bytes(generated.modulus.value, generated.modulus.value + generated.modulus.length),
            Component(PublicKey(sim_card_->PublicKeyDer({0x4B00, 0x4B01})).get(), OSSL_PKEY_PARAM_RSA_N));
  // The public parts read back by the applet's own GET DATA parts (01 01,
  // 01 02; 01 86 for an EC key), without the key information P2 00 that
  // the applet does not know.
  {
    auto read = std::make_unique<CardKeyPair>();
    size_t at = Mark();
    ASSERT_EQ(card_->ReadPublicKey(&generatedPath, read.get()), CKR_OK);
    EXPECT_EQ(read->keyType, kCardKeyRsa);
    EXPECT_EQ(read->modulusBits, 1024u);
    EXPECT_EQ(Bytes(read->modulus.value, read->modulus.value + read->modulus.length),
              Bytes(generated.modulus.value, generated.modulus.value + generated.modulus.length));
    EXPECT_EQ(Bytes(read->publicExponent.value, read->publicExponent.value + read->publicExponent.length),
              Hex("01 00 01"));
    Bytes parts;
    for (const Bytes& command : Sent(0xCA, at)) parts.push_back(command[3]);
    EXPECT_EQ(parts, Hex("01 02"));
    ASSERT_TRUE(sim_card_->AddEcKey({0x4B00, 0x4B0E}, "prime256v1", 0x0E, 0));
    CardPath ecPath = PathOf(Hex("3F00 4B00 4B0E"));
    read = std::make_unique<CardKeyPair>();
    ASSERT_EQ(card_->ReadPublicKey(&ecPath, read.get()), CKR_OK);
    EXPECT_EQ(read->keyType, kCardKeyEc);
    EXPECT_EQ(read->coordinateLength, 32u);
    EXPECT_EQ(Bytes(read->curve, read->curve + read->curveLength), Hex("06 08 2A 86 48 CE 3D 03 01 07"));
    const Bytes spki = sim_card_->PublicKeyDer({0x4B00, 0x4B0E});
    ASSERT_GE(spki.size(), 64u);
    EXPECT_EQ(Cat({Bytes(read->x, read->x + 32), Bytes(read->y, read->y + 32)}),
              Bytes(spki.end() - 64, spki.end()));
  }

  Pkey imported = NewRsa(2048);
  CardKeyPair record = ImportRecord(imported.get());
  CardPath importedPath = PathOf(Hex("3F00 4B00 4B02"));
  mark = Mark();
  ASSERT_EQ(card_->GenerateKeyPair(&record, kUserAccess, nullptr, &importedPath), CKR_OK);
  Bytes tags;
  for (const Bytes& command : Sent(0xDA, mark)) tags.push_back(command[3]);
  EXPECT_EQ(tags, Hex("81 83 84 85 86 87 88 89"));
  // The halves of the modulus: 128 bytes each, the first behind its 00.
  for (const Bytes& command : Sent(0xDA, mark)) {
    if (command[3] == 0x88) {
      EXPECT_EQ(Bytes(command.begin() + 4, command.begin() + 6), Hex("81 00"));
    }
    if (command[3] == 0x89) {
      EXPECT_EQ(command[4], 128);
    }
  }
  Pkey onCard = PublicKey(sim_card_->PublicKeyDer({0x4B00, 0x4B02}));
  ASSERT_TRUE(onCard);
  EXPECT_EQ(EVP_PKEY_eq(onCard.get(), imported.get()), 1);

  // In creation state a signature comes back, but the key is not in use.
  const Bytes digestInfo = Cat(kSha256Prefix, Bytes(32, 0x5A));
  Bytes signature;
  EXPECT_EQ(SignWith(kRsaPkcs, generatedPath, &user, digestInfo, &signature), CKR_DEVICE_ERROR);

  ASSERT_EQ(card_->ActivateApplication(nullptr), CKR_OK);
  EXPECT_TRUE(sim_card_->Activated());
  PinRef wrong = Pin(kPinKindUser, 0, "0000");
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(wrong.reference, 1);
  EXPECT_EQ(sim_card_->PinTries(1), 2u);
  ASSERT_EQ(card_->VerifyPin(&user), CKR_OK);
  EXPECT_EQ(sim_card_->PinTries(1), 3u);

  for (const CardPath& key : {generatedPath, importedPath}) {
    Pkey pub = PublicKey(sim_card_->PublicKeyDer({0x4B00, static_cast<u16>(key.value[5] | 0x4B00)}));
    ASSERT_TRUE(pub);
    const u32 size = static_cast<u32>(EVP_PKEY_get_size(pub.get()));
    SCOPED_TRACE(size);
    ASSERT_EQ(SignWith(kRsaPkcs, key, &user, digestInfo, &signature), CKR_OK);
    EXPECT_TRUE(Verifies(pub.get(), digestInfo, signature, RSA_PKCS1_PADDING, nullptr));

    // Raw RSA runs as a decryption.
    Bytes block(size, 0x00);
    block[1] = 0x01;
    std::fill(block.begin() + 2, block.end() - 52, 0xFF);
    std::copy(digestInfo.begin(), digestInfo.end(), block.end() - 51);
    ASSERT_EQ(SignWith(kRsaX509, key, &user, block, &signature), CKR_OK);
    EXPECT_TRUE(Verifies(pub.get(), digestInfo, signature, RSA_PKCS1_PADDING, nullptr));

    const Bytes secret = Hex("00112233445566778899AABBCCDDEEFF");
    mark = Mark();
    Bytes plain;
    ASSERT_EQ(
        DecryptWith(kRsaPkcs, nullptr, key, &user, Encrypt(pub.get(), secret, RSA_PKCS1_PADDING), &plain),
        CKR_OK);
    EXPECT_EQ(plain, secret);
    const auto mse = Sent(0x22, mark);
    ASSERT_EQ(mse.size(), 1u);
    EXPECT_EQ(Bytes(mse[0].begin() + 2, mse[0].end()),
              Cat({Hex("41 B6 0A 80 01 00 81 02"), Bytes(key.value + 4, key.value + 6), Hex("84 01 00")}));
    const auto parts = Sent(0x2A, mark);
    if (size == 256) {
      ASSERT_EQ(parts.size(), 2u);
      EXPECT_EQ(parts[0][4], 129);
      EXPECT_EQ(parts[0][5], 0x81);
      EXPECT_EQ(parts[1][4], 129);
      EXPECT_EQ(parts[1][5], 0x82);
    } else {
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0][5], 0x00);
    }
  }

  // A file deleted once; a second time it is not there and nothing fails.
  ASSERT_EQ(card_->DeleteFile(&file, &user), CKR_OK);
  EXPECT_FALSE(sim_card_->HasFile({0x4B00, 0x4301}));
  EXPECT_EQ(card_->DeleteFile(&file, &user), CKR_OK);
  EXPECT_EQ(myeid->SerialText(), std::string("123456789ABC"));
}

TEST_F(MyEidPcsc, FineidVersion3UsesItsOwnCommands) {
  ASSERT_NO_FATAL_FAILURE(Insert(MyEidSim::Mode::FineidV3, kCardTypeFineid));
  u32 mechanisms[7] = {};
  u32 count = 6;
  EXPECT_EQ(card_->GetMechanismList(mechanisms, &count), CKR_BUFFER_TOO_SMALL);
  count = 7;
  ASSERT_EQ(card_->GetMechanismList(mechanisms, &count), CKR_OK);
  EXPECT_EQ(std::vector<u32>(mechanisms, mechanisms + count),
            (std::vector<u32>{0, kRsaPkcs, kRsaOaep, kRsaPss, 0x1040, kEcdsa}));

  const Bytes aid = Hex("A000000063504B43532D3135");
  CardPath application = PathOf(Hex("3F00 5015"));
  ByteString name{static_cast<u32>(aid.size()), const_cast<u8*>(aid.data())};
  ASSERT_EQ(card_->CreateDirectory(0, &name, kUserAccess, nullptr, &application), CKR_OK);
  ASSERT_TRUE(sim_card_->HasFile({0x5015}));

  // PIN objects: at least 16 bytes and an unblocking PIN of at most 8.
  u8 access[5] = {0xFF, 0x01, 0xFF, 0xFF, 0xFF};
  CardPath pinPath = PathOf(Hex("3F00 5015"));
  struct {
    Bytes object;
    const char* unblock;
    CK_RV expected;
  } pinCases[] = {
      {Cat(Hex("31323334FFFFFFFF"), Bytes(8, 0xFF)), "11223344", CKR_OK},
      {Bytes(15, 0xFF), "11223344", CKR_DEVICE_ERROR},
      {Bytes(16, 0xFF), "112233445", CKR_DEVICE_ERROR},
  };
  for (const auto& c : pinCases) {
    size_t mark = Mark();
    ByteString data{static_cast<u32>(c.object.size()), const_cast<u8*>(c.object.data())};
    EXPECT_EQ(card_->CreatePinObject(16, &data, access, nullptr, &pinPath, c.unblock), c.expected);
    if (c.expected != CKR_OK) {
      EXPECT_TRUE(Sent(0xDA, mark).empty());
    }
  }
  EXPECT_EQ(sim_card_->PinValue(1), Hex("31323334"));
  EXPECT_EQ(sim_card_->PukValue(1), Hex("3131323233333434"));
  PinRef user = Pin(kPinKindUser, 1, "1234");

  // One key generated, one 1024-bit key imported (80 with a leading 00).
  CardKeyPair generated{};
  generated.keyType = kCardKeyRsa;
  generated.generate = 1;
  generated.modulusBits = 1024;
  CardPath generatedPath = PathOf(Hex("3F00 5015 4B01"), 0x01);
  ASSERT_EQ(card_->GenerateKeyPair(&generated, kUserAccess, &user, &generatedPath), CKR_OK);
  Pkey imported = NewRsa(1024);
  CardKeyPair record = ImportRecord(imported.get());
  CardPath importedPath = PathOf(Hex("3F00 5015 4B02"), 0x02);
  size_t mark = Mark();
  ASSERT_EQ(card_->GenerateKeyPair(&record, kUserAccess, &user, &importedPath), CKR_OK);
  Bytes tags;
  for (const Bytes& command : Sent(0xDA, mark)) tags.push_back(command[3]);
  EXPECT_EQ(tags, Hex("80 81 83 84 85 86 87"));
  EXPECT_EQ(Sent(0xDA, mark)[0][4], 129);
  EXPECT_EQ(Sent(0xDA, mark)[0][5], 0x00);
  // CKM_ECDSA with a key the card holds.
  ASSERT_TRUE(sim_card_->AddEcKey({0x5015, 0x4B10}, "prime256v1", 0x10, 1));

  const Bytes hash(32, 0x77);
  const Bytes digestInfo = Cat(kSha256Prefix, hash);
  for (u16 fid : {0x4B01, 0x4B02}) {
    SCOPED_TRACE(fid);
    Pkey pub = PublicKey(sim_card_->PublicKeyDer({0x5015, fid}));
    ASSERT_TRUE(pub);
    CardPath key =
        PathOf(Cat(Hex("3F00 5015"), {static_cast<u8>(fid >> 8), static_cast<u8>(fid)}), fid & 0xFF);
    struct {
      u32 mechanism;
      Bytes input;
      u8 algorithm;
      int padding;
    } signCases[] = {
        {kRsaPkcs, digestInfo, 0x42, RSA_PKCS1_PADDING},
        {kRsaPkcs, hash, 0x42, RSA_PKCS1_PADDING},
        {kRsaPss, digestInfo, 0x45, RSA_PKCS1_PSS_PADDING},
    };
    for (const auto& c : signCases) {
      mark = Mark();
      Bytes signature;
      ASSERT_EQ(SignWith(c.mechanism, key, &user, c.input, &signature), CKR_OK);
      EXPECT_TRUE(Verifies(pub.get(), hash, signature, c.padding, EVP_sha256()));
      const auto mse = Sent(0x22, mark);
      ASSERT_EQ(mse.size(), 1u);
      EXPECT_EQ(Bytes(mse[0].begin() + 2, mse[0].end()),
                Cat({Hex("41 B6 06 80 01"), Bytes{c.algorithm}, Hex("84 01"), Bytes{static_cast<u8>(fid)}}));
      const auto hashes = Sent(0x2A, mark);
      ASSERT_FALSE(hashes.empty());
      EXPECT_EQ(Bytes(hashes[0].begin() + 5, hashes[0].end()), Cat(Hex("90 20"), hash));
    }
    struct {
      u32 mechanism;
      u32 hashMechanism;
      const EVP_MD* md;
      int padding;
    } decryptCases[] = {
        {kRsaPkcs, 0, nullptr, RSA_PKCS1_PADDING},
        {kRsaOaep, 0x220, EVP_sha1(), RSA_PKCS1_OAEP_PADDING},
        {kRsaOaep, 0x250, EVP_sha256(), RSA_PKCS1_OAEP_PADDING},
    };
    for (const auto& c : decryptCases) {
      const Bytes secret = Hex("0102030405060708090A0B0C0D0E0F1011121314");
      EnginePaddingParameters parameters{};
      parameters.hashAlg = c.hashMechanism;
      Bytes plain;
      ASSERT_EQ(DecryptWith(c.mechanism, c.md ? &parameters : nullptr, key, &user,
                            Encrypt(pub.get(), secret, c.padding, c.md), &plain),
                CKR_OK);
      EXPECT_EQ(plain, secret);
    }
  }
  Pkey ecPublic = PublicKey(sim_card_->PublicKeyDer({0x5015, 0x4B10}));
  ASSERT_TRUE(ecPublic);
  Bytes signature;
  const CardPath ecKey = PathOf(Hex("3F00 5015 4B10"), 0x10);
  // The card answers DER; PKCS#11 callers get r || s of the key's size.
  ASSERT_EQ(SignWith(kEcdsa, ecKey, &user, hash, &signature, 64), CKR_OK);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(Verifies(ecPublic.get(), hash, RawToDer(signature), 0, nullptr));
  // Unknown digest lengths, outputs out of range and other mechanisms are
  // refused before any command.
  size_t mark2 = Mark();
  struct {
    Bytes hash;
    size_t capacity;
    CK_RV expected;
  } refused[] = {
      {Bytes(33, 1), 256, CKR_FUNCTION_FAILED},
      {hash, 31, CKR_BUFFER_TOO_SMALL},
      {hash, 257, CKR_FUNCTION_FAILED},
  };
  for (const auto& c : refused)
    EXPECT_EQ(SignWith(kEcdsa, ecKey, &user, c.hash, &signature, c.capacity), c.expected);
  EXPECT_EQ(Mark(), mark2);
  // Room for r || s of a smaller curve: the card's answer does not fit it.
  EXPECT_EQ(SignWith(kEcdsa, ecKey, &user, hash, &signature, 32), CKR_FUNCTION_FAILED);
  EXPECT_EQ(SignWith(kRsaX509, generatedPath, &user, Bytes(128, 1), &signature), CKR_FUNCTION_FAILED);

  // Erasure deletes the master file.
  ASSERT_EQ(card_->EraseCard(nullptr), CKR_OK);
  EXPECT_FALSE(sim_card_->HasFile({0x5015}));
}

TEST_F(MyEidPcsc, FineidVersion1KeepsTheSetCosCommands) {
  ASSERT_NO_FATAL_FAILURE(Insert(MyEidSim::Mode::FineidV1, kCardTypeFineid));
  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  u32 mechanisms[7] = {};
  u32 count = 7;
  ASSERT_EQ(card_->GetMechanismList(mechanisms, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  // Decryption on the SetCOS path: the card removes the padding.
  CardKeyPair generated{};
  generated.keyType = kCardKeyRsa;
  generated.generate = 1;
  generated.modulusBits = 1024;
  CardPath keyPath = PathOf(Hex("3F00 4B01"));
  ASSERT_EQ(card_->GenerateKeyPair(&generated, kOpenAccess, nullptr, &keyPath), CKR_OK);
  Pkey pub = PublicKey(sim_card_->PublicKeyDer({0x4B01}));
  ASSERT_TRUE(pub);
  const Bytes secret = Hex("CAFEBABE");
  Bytes plain;
  ASSERT_EQ(
      DecryptWith(kRsaPkcs, nullptr, keyPath, nullptr, Encrypt(pub.get(), secret, RSA_PKCS1_PADDING), &plain),
      CKR_OK);
  EXPECT_EQ(plain, secret);
  // EC keys are not made here.
  CardKeyPair ec{};
  ec.keyType = kCardKeyEc;
  CardPath ecPath = PathOf(Hex("3F00 4B02"));
  EXPECT_EQ(card_->GenerateKeyPair(&ec, kUserAccess, nullptr, &ecPath), 0x13u);
}

}  // namespace

// The IAS ECC card family through the real pcscd, with the simulated IAS
// ECC card in a vpcd virtual reader: each model made by its ATR and by a
// configured name with its version, a file read in chunks, a PIN verified
// and a signature that OpenSSL verifies with the card's key; secure
// messaging with the keys of "SmartCard Keys", and key pairs generated and
// imported on the card.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardIasEcc.h"
#include "cards/CardIasEccVariants.h"
#include "pcsc/CardFamilyPcsc.h"
#include "sim/IasEccSim.h"

namespace {

using Bytes = std::vector<u8>;

// Fixture for the simulated IAS ECC card. Insert builds a card of one model and opens it, and
// Exercise then runs the same operations on whatever object card_ holds. A test can therefore
// recreate card_ under other settings and repeat the checks on the same card.
class IasEccPcsc : public CardFamilyPcsc {
 protected:
  void Insert(const char* atr, IasEccSim::Model model) {
    // The reader holds a bare pointer to the simulator, so the old card goes out before the next
    // line destroys it.
    TakeOut();
    card_sim_ = std::make_unique<IasEccSim>(IasEccSim::AtrOf(atr), model);
    // The Gemalto ATR offers T=0 only.
    card_sim_->SetT0(model == IasEccSim::Model::Gemalto);
    card_sim_->SetPin(0x01, "1234");
    // PIN 1's SC byte differs on Gemalto cards.
    const u8 condition = model == IasEccSim::Model::Gemalto ? 0x13 : 0x12;
    ASSERT_TRUE(card_sim_->GenerateRsaKey(0x01, 2048, IasEccSim::kUsageSign, condition));
    // 700 bytes need at least three short-form answers of up to 256 bytes, for example 256 + 256 +
    // 188.
    ASSERT_TRUE(card_sim_->AddFile({IasEccSim::kApplicationDf, 0x4401}, Bytes(700, 0x3C)));
    ASSERT_NO_FATAL_FAILURE(Open(card_sim_.get()));
  }
  // Selection, a file of several READ BINARY parts, the PIN and a signature.
  void Exercise() {
    const Bytes aid = IasEccSim::ApplicationAid();
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
    // Larger than the file, so the driver has to find the end by itself and lower the length to
    // 700.
    Bytes buffer(1024);
    ByteString out{1024, buffer.data()};
    const u8 file[] = {0x3F, 0x00, 0x50, 0x00, 0x44, 0x01};
    CardPath path{};
    CardPathSet(&path, file, sizeof file);
    ASSERT_EQ(card_->ReadFile(&path, &out, nullptr, 0), CKR_OK);
    EXPECT_EQ(out.length, 700u);
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.reference = 0x01;
    pin.length = 4;
    std::memcpy(pin.value, "1234", 4);
    Bytes hash(32);
    unsigned n = 0;
    EVP_Digest("pcscd", 5, hash.data(), &n, EVP_sha256(), nullptr);
    Bytes signature(512);
    // The bare 32-byte hash goes in, while the verification below expects a SHA-256 DigestInfo
    // inside the signature, so that wrapping has to happen below this call.
    ByteString in{32, hash.data()};
    ByteString sig{512, signature.data()};
    CardPath key{};
    key.value = key.inlineStorage;
    key.reference = 0x01;
    ASSERT_EQ(card_->Sign(0x0001, &key, &pin, &in, &sig), CKR_OK);
    signature.resize(sig.length);
    const Bytes spki = card_sim_->PublicKeyDer(0x01);
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy and not the vector's own.
    const u8* p = spki.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_TRUE(pub);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    // The steps depend on this order, and the chain stops at the first that fails. The outcome is
    // kept in a flag so that the context and the key are freed before it is checked.
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    EXPECT_TRUE(ok);
  }

  std::unique_ptr<IasEccSim> card_sim_;
};

// Each row runs twice on one simulated card: first with the class chosen from the ATR, then with
// the class named in the settings.
TEST_F(IasEccPcsc, EachModelByAtrAndByName) {
  const struct {
    const char* atr;
    IasEccSim::Model model;
    const char* name;  // the configured name of the second round
    int kind;          // 1 Gemalto, 2 v1.1, 3 generic, 4 IDEMIA
    u8 major;
    u8 minor;
  } rows[] = {
      {"3B7F9600000031B8644070141073940180829000", IasEccSim::Model::Gemalto, "Gemalto IAS ECC", 1, 1, 1},
      {"3BDD18008131FE4580F9A000000077010800079000FE", IasEccSim::Model::Oberthur, "IAS ECC v1.1", 2, 1, 1},
      {"3BDF960080B1FE451F830031C0640C610100235345430F90004F", IasEccSim::Model::Oberthur, "IAS ECC", 3, 2, 0},
      {"3BDD96008031FE450031B8640429ECC1739401808248", IasEccSim::Model::IdMe, "ID.me", 4, 1, 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.atr);
    ASSERT_NO_FATAL_FAILURE(Insert(row.atr, row.model));
    if (row.model == IasEccSim::Model::IdMe) card_sim_->SetVersionText("IDEMIA 1.2-3");
    // Insert has already opened the card, so the object is made again to pick up the version text
    // set after that.
    card_.reset(CreateCard(reader_.get()));
    ASSERT_TRUE(card_);
    const bool gemalto = dynamic_cast<CCardIasEccGemalto*>(card_.get()) != nullptr;
    const bool generic = dynamic_cast<CCardIasEccGeneric*>(card_.get()) != nullptr;
    const bool idMe = dynamic_cast<CCardIasEccIdMe*>(card_.get()) != nullptr;
    // A cast to a base class also succeeds for the classes derived from it, so the generic and
    // ID.me cards are ruled out explicitly.
    const bool v11 = dynamic_cast<CCardIasEcc11*>(card_.get()) != nullptr && !generic && !idMe;
    // Each flag is compared with the expected kind, so a card that matched two classes would fail
    // as well as one that matched none.
    EXPECT_EQ(gemalto, row.kind == 1);
    EXPECT_EQ(v11, row.kind == 2);
    EXPECT_EQ(generic, row.kind == 3);
    EXPECT_EQ(idMe, row.kind == 4);
    u8 major = 0;
    u8 minor = 0;
    card_->GetVersion(&major, &minor);
    EXPECT_EQ(major, row.major);
    EXPECT_EQ(minor, row.minor);
    ASSERT_NO_FATAL_FAILURE(Exercise());

    // The same card under a configured name: the named class, the ATR row
    // still applied.
    char hex[160];
    card_->GetAtrHex(hex, sizeof hex);
    // The settings are replaced before CreateCard, which picks the class. The entry pairs the ATR,
    // as the driver itself prints it, with the configured name.
    Write(MainPath(), std::string("[SmartCardReader PCSC]\nWaitService=yes\n[ATR]\n1=") + hex + "," + row.name + "\n");
    card_.reset(CreateCard(reader_.get()));
    ASSERT_TRUE(card_);
    // For kinds 2 and 3 both casts have to fail; this round does not tell those two apart.
    EXPECT_EQ(dynamic_cast<CCardIasEccGemalto*>(card_.get()) != nullptr, row.kind == 1);
    EXPECT_EQ(dynamic_cast<CCardIasEccIdMe*>(card_.get()) != nullptr, row.kind == 4);
    ASSERT_NO_FATAL_FAILURE(Exercise());
    // Drops the configured name again, so the next row is recognised by its ATR alone.
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n");
  }
}

// Used both in the "SmartCard Keys" entry and for the simulator; the two have to agree for the
// keys to apply to this card.
const char* const kAtrV11 = "3BDF960080B1FE451F8380F9A000000077010800072353454389";
// With kDeviceMac the key pair of the simulated card, 32 hex digits or 16 bytes each. In the
// settings the encryption key comes first and the MAC key second.
const char* const kDeviceEnc = "0123456789ABCDEFFEDCBA9876543210";
const char* const kDeviceMac = "89ABCDEF0123456776543210FEDCBA98";

// Takes two digits at a time, so "0A0B" gives 0A and 0B, and a single digit left at the end is
// dropped. std::stoul throws if a pair does not start with a number.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Adds a card whose rules demand secure messaging, and a count of the commands it receives. A test
// calls InsertSecure, then Mark, then the operation, and tells from the class byte whether the
// commands went out protected.
class IasEccSecurePcsc : public IasEccPcsc {
 protected:
  // The V1.1 card whose application creates and some files update only
  // under secure messaging; `keys` is the "SmartCard Keys" value, empty for
  // no entry.
  void InsertSecure(const std::string& keys, bool sha256) {
    // The keys and the ATR share one line, separated by a space. The settings are in place before
    // Open creates the card object.
    Write(MainPath(), "[SmartCardReader PCSC]\nWaitService=yes\n" +
                          (keys.empty() ? std::string() : "[SmartCard Keys]\n1=" + keys + " " + kAtrV11 + "\n"));
    TakeOut();
    card_sim_ = std::make_unique<IasEccSim>(IasEccSim::AtrOf(kAtrV11));
    card_sim_->SetPin(0x01, "1234");
    card_sim_->SetDeviceKeys(FromHex(kDeviceEnc), FromHex(kDeviceMac));
    // Only the simulator is told which hash it derives with; the settings stay the same, so the
    // driver has to find out from the card.
    card_sim_->SetSha256Derivation(sha256);
    const u16 app = IasEccSim::kApplicationDf;
    // One condition byte belongs to each bit set in the mask: 7F has seven bits and seven bytes
    // follow, 7B below has six and gets six. Keep the two in step when changing either.
    ASSERT_TRUE(card_sim_->SetConditions({app}, 0x7F, {0x00, 0xFF, 0xFF, 0xFF, 0x40, 0x40, 0x00}));
    // Updating this file takes both the PIN and the channel, which the test sees as one protected
    // VERIFY and one protected UPDATE BINARY.
    ASSERT_TRUE(card_sim_->AddFile({app, 0x4403}, Bytes(16, 0x00), 0x00, 0x52));
    ASSERT_TRUE(card_sim_->AddFile({app, 0x4404}, Bytes(4, 0x11)));
    ASSERT_TRUE(card_sim_->SetConditions({app, 0x4404}, 0x7B, {0x40, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
    ASSERT_NO_FATAL_FAILURE(Open(card_sim_.get()));
    SelectApplication();
  }
  void SelectApplication() {
    const Bytes aid = IasEccSim::ApplicationAid();
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  }
  static PinRef UserPin() {
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.reference = 0x01;
    pin.length = 4;
    std::memcpy(pin.value, "1234", 4);
    return pin;
  }
  // Files are named by their bytes with the reference left at 0; keys are named by an empty byte
  // list and their reference.
  static CardPath PathOf(const Bytes& bytes, u32 reference = 0) {
    CardPath path{};
    CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
    path.reference = reference;
    return path;
  }
  // Commands of the instruction the card received since the mark, by
  // class byte.
  size_t Received(u8 cla, u8 ins) const {
    size_t n = 0;
    const auto all = card_sim_->Received();
    // The size is tested first, so an entry shorter than two bytes is skipped and not read past
    // its end. The true or false result adds 1 or 0.
    for (size_t i = mark_; i < all.size(); ++i) n += all[i].size() > 1 && all[i][0] == cla && all[i][1] == ins;
    return n;
  }
  // Counting starts at the present end of the log, which leaves out the commands of opening and
  // selection. InsertSecure does not reset the mark, so it is set again after each new card.
  void Mark() { mark_ = card_sim_->Received().size(); }
  size_t mark_ = 0;
};

TEST_F(IasEccSecurePcsc, ProtectedCommandsWithTheConfiguredKeys) {
  const std::string keys = std::string("0x") + kDeviceEnc + ";0x" + kDeviceMac;
  for (bool sha256 : {false, true}) {
    SCOPED_TRACE(sha256);
    ASSERT_NO_FATAL_FAILURE(InsertSecure(keys, sha256));
    PinRef pin = UserPin();
    Bytes data(16, sha256 ? 0x52 : 0x51);
    ByteString in{16, data.data()};
    CardPath file = PathOf(FromHex("3F0050004403"));
    Mark();
    ASSERT_EQ(card_->WriteFile(&file, &in, &pin), CKR_OK);
    EXPECT_EQ(card_sim_->FileContent({IasEccSim::kApplicationDf, 0x4403}), data);
    // D6 is UPDATE BINARY and 20 is VERIFY. The class byte 0C on both shows that the PIN travelled
    // inside the channel as well as the data.
    EXPECT_EQ(Received(0x0C, 0xD6), 1u);
    EXPECT_EQ(Received(0x0C, 0x20), 1u);

    SelectApplication();
    const u8 access[5] = {0xFF, 0xFF, 0x00, 0x00, 0x00};
    Bytes content = FromHex("0A0B0C0D");
    ByteString body{4, content.data()};
    CardPath created = PathOf(FromHex("3F0050004410"));
    ASSERT_EQ(card_->CreateFile(0, &body, access, nullptr, &created), CKR_OK);
    // The single CreateFile call has to make the file and also store its content.
    EXPECT_EQ(card_sim_->FileContent({IasEccSim::kApplicationDf, 0x4410}), content);
    SelectApplication();
    CardPath doomed = PathOf(FromHex("3F0050004404"));
    ASSERT_EQ(card_->DeleteFile(&doomed, nullptr), CKR_OK);
    EXPECT_FALSE(card_sim_->HasFile({IasEccSim::kApplicationDf, 0x4404}));
    EXPECT_EQ(card_sim_->SecureRefusals(), 0u);
    // A lower bound, because the exact number depends on how the driver splits its work.
    EXPECT_GE(card_sim_->SecureCommands(), 6u);
  }
}

TEST_F(IasEccSecurePcsc, WithoutTheEntryOrWithAnotherKeyNothingGoesInPlain) {
  // Only the encryption key differs; the MAC key is the card's own, so one wrong key has to be
  // enough to stop the exchange.
  const std::string wrong = "0x00112233445566778899AABBCCDDEEFF;0x" + std::string(kDeviceMac);
  for (const std::string& keys : {std::string(), wrong}) {
    SCOPED_TRACE(keys);
    ASSERT_NO_FATAL_FAILURE(InsertSecure(keys, false));
    PinRef pin = UserPin();
    Bytes data(16, 0x99);
    ByteString in{16, data.data()};
    CardPath file = PathOf(FromHex("3F0050004403"));
    Mark();
    // The exact error is left open; what counts is that the operation fails and, as checked below,
    // sends nothing.
    EXPECT_NE(card_->WriteFile(&file, &in, &pin), CKR_OK);
    SelectApplication();
    const u8 access[5] = {0xFF, 0xFF, 0x00, 0x00, 0x00};
    ByteString none{0, nullptr};
    CardPath created = PathOf(FromHex("3F0050004410"));
    EXPECT_NE(card_->CreateFile(8, &none, access, nullptr, &created), CKR_OK);
    SelectApplication();
    CardPath doomed = PathOf(FromHex("3F0050004404"));
    EXPECT_NE(card_->DeleteFile(&doomed, nullptr), CKR_OK);
    // Nothing of the three reached the card, protected or not; the PIN
    // stayed home too.
    for (u8 ins : {u8{0xD6}, u8{0xE0}, u8{0xE4}, u8{0x20}}) {
      // D6, E0, E4 and 20 are update, create, delete and verify. Plain and protected counts are
      // added, so neither form may have been sent.
      EXPECT_EQ(Received(0x00, ins) + Received(0x0C, ins), 0u) << int{ins};
    }
    // With the wrong key the card saw the attempt and refused it.
    EXPECT_EQ(Received(0x00, 0x82) > 0, !keys.empty());
    EXPECT_FALSE(card_sim_->SessionOpen());
    // The simulator's own state confirms it: the file still has its initial zeros and the one to
    // be deleted is still there.
    EXPECT_EQ(card_sim_->FileContent({IasEccSim::kApplicationDf, 0x4403}), Bytes(16, 0));
    EXPECT_TRUE(card_sim_->HasFile({IasEccSim::kApplicationDf, 0x4404}));
  }
}

// The parts of an OpenSSL RSA key in a key record for import.
void FillRecord(EVP_PKEY* pkey, CardKeyPair* key) {
  // OpenSSL allocates the number because the pointer starts as null, so it is freed here. A failed
  // ASSERT leaves only this lambda, and the caller's ASSERT_NO_FATAL_FAILURE is what stops the
  // test.
  auto put = [&](const char* name, u8* out, u32* length, u32 capacity) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    const int n = BN_num_bytes(bn);
    // Checked before the copy, since BN_bn2bin writes as many bytes as the number has and knows no
    // limit.
    ASSERT_LE(static_cast<u32>(n), capacity);
    BN_bn2bin(bn, out);
    *length = static_cast<u32>(n);
    // Wipes the value while freeing it, as several of these numbers are private.
    BN_clear_free(bn);
  };
  put("n", key->modulus.value, &key->modulus.length, kKeyValueLarge);
  put("e", key->publicExponent.value, &key->publicExponent.length, kKeyValueLarge);
  // The private key goes over in its CRT parts: both primes, both exponents and the coefficient.
  // The private exponent itself is not copied.
  put("rsa-factor1", key->prime1.value, &key->prime1.length, kKeyValueSmall);
  put("rsa-factor2", key->prime2.value, &key->prime2.length, kKeyValueSmall);
  put("rsa-exponent1", key->exponent1.value, &key->exponent1.length, kKeyValueSmall);
  put("rsa-exponent2", key->exponent2.value, &key->exponent2.length, kKeyValueSmall);
  put("rsa-coefficient1", key->coefficient.value, &key->coefficient.length, kKeyValueSmall);
}

TEST_F(IasEccSecurePcsc, KeyPairsGeneratedAndImportedUnderProtectionSignAndDecrypt) {
  const std::string keys = std::string("0x") + kDeviceEnc + ";0x" + kDeviceMac;
  ASSERT_NO_FATAL_FAILURE(InsertSecure(keys, true));
  const u8 access[5] = {0x01, 0x01, 0x01, 0x00, 0x00};
  // Made once for the 3072-bit import row and freed after the loop; the 2048-bit key is made and
  // freed within its own row.
  EVP_PKEY* imported = EVP_RSA_gen(3072);
  ASSERT_TRUE(imported);
  const struct {
    u8 reference;
    u32 bits;
    bool generate;
  } rows[] = {{0x81, 2048, true}, {0x82, 3072, true}, {0x83, 2048, false}, {0x84, 3072, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(int{row.reference});
    SelectApplication();
    auto key = std::make_unique<CardKeyPair>();
    key->keyType = kCardKeyRsa;
    key->modulusBits = row.bits;
    key->generate = row.generate ? 1 : 0;
    EVP_PKEY* own = nullptr;
    if (row.generate) {
      key->publicExponent.length = 3;
      // The length is given because the literal has a zero byte in the middle, where a string
      // function would stop.
      std::memcpy(key->publicExponent.value, "\x01\x00\x01", 3);
    } else {
      own = row.bits == 3072 ? imported : EVP_RSA_gen(2048);
      ASSERT_NO_FATAL_FAILURE(FillRecord(own, key.get()));
    }
    PinRef pin = UserPin();
    CardPath path = PathOf({}, row.reference);
    Mark();
    ASSERT_EQ(card_->GenerateKeyPair(key.get(), access, &pin, &path), CKR_OK);
    // DB is PUT DATA. The protected count has to be positive and the plain one zero, so no key
    // data left the driver unprotected.
    EXPECT_GT(Received(0x0C, 0xDB), 0u);
    EXPECT_EQ(Received(0x00, 0xDB), 0u);
    // The record holds the card's public key.
    const Bytes modulus = card_sim_->Modulus(row.reference);
    ASSERT_EQ(modulus.size(), row.bits / 8);
    // For a generated key the modulus was empty before the call, so the value can only have been
    // filled in by it. The sizes are 2048 / 8 = 256 and 3072 / 8 = 384 bytes.
    EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length), modulus);
    if (own) {
      Bytes mine(key->modulus.length);
      BIGNUM* n = nullptr;
      EVP_PKEY_get_bn_param(own, "n", &n);
      BN_bn2bin(n, mine.data());
      BN_free(n);
      EXPECT_EQ(mine, modulus);
    }
    // Leaves the shared 3072-bit key alone. The checks below take the public key from the card and
    // do not need `own` any more.
    if (own && own != imported) EVP_PKEY_free(own);

    // The key signs (a DigestInfo, by internal authentication as its usage
    // allows) and decrypts.
    const Bytes spki = card_sim_->PublicKeyDer(row.reference);
    const u8* p = spki.data();
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_TRUE(pub);
    // Any 32 bytes will do as a digest, as long as signing and verification use the same ones.
    Bytes hash(32, 0x5A);
    // The fixed 19-byte start of a SHA-256 DigestInfo. With the hash it makes 51 bytes: the 31 in
    // its second byte is 49, the number of bytes that follow.
    Bytes info = FromHex("3031300D060960864801650304020105000420");
    info.insert(info.end(), hash.begin(), hash.end());
    Bytes signature(512);
    ByteString in{static_cast<u32>(info.size()), info.data()};
    ByteString sig{512, signature.data()};
    CardPath keyPath = PathOf({}, row.reference);
    ASSERT_EQ(card_->Sign(0x0001, &keyPath, &pin, &in, &sig), CKR_OK);
    signature.resize(sig.length);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    EXPECT_TRUE(EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size()) == 1);
    EVP_PKEY_CTX_free(ctx);
    const Bytes secret = FromHex("00112233445566778899AABBCCDDEEFF");
    ctx = EVP_PKEY_CTX_new(pub, nullptr);
    size_t n = 0;
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // With no output buffer the call just reports the size needed; the second call encrypts.
    EVP_PKEY_encrypt(ctx, nullptr, &n, secret.data(), secret.size());
    Bytes cipher(n);
    EVP_PKEY_encrypt(ctx, cipher.data(), &n, secret.data(), secret.size());
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    Bytes plain(512);
    ByteString cin{static_cast<u32>(n), cipher.data()};
    ByteString pout{512, plain.data()};
    ASSERT_EQ(card_->Decrypt(0x0001, nullptr, &keyPath, &pin, &cin, &pout), CKR_OK);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + pout.length), secret);
  }
  EVP_PKEY_free(imported);

  // Deleting a key empties its objects under protection; its reference is
  // free again.
  SelectApplication();
  // 82 lies between references that stay in use, so the search below can return it only if the
  // deletion really freed it.
  CardPath doomed = PathOf({}, 0x82);
  ASSERT_EQ(card_->DeleteFile(&doomed, nullptr), CKR_OK);
  EXPECT_FALSE(card_sim_->HasKey(0x82));
  CardPath found{};
  // The search asks for 2048 bits although the deleted key had 3072, so a freed reference is not
  // tied to its former size.
  ASSERT_EQ(card_->FindFreeFileId(0, 0x40000 | (kPinKindUser << 8), 2048, &found), CKR_OK);
  EXPECT_EQ(card_->GetKeyReference(&found), 0x82);
}

}  // namespace

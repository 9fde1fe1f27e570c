// The JCOP card family against the simulated JCOP applet in process: the
// version in the ATR, selection by path with the FCP, files read and
// written, PIN verify, change and both forms of unblock, public keys of key
// files and key references, generation and the chained import of key
// components, signing and decryption checked with the simulator's OpenSSL
// keys, the status-word map, and hostile answers.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardJcop.h"
#include "cards/CardSettings.h"
#include "cards/CardTestSupport.h"
#include "sim/JcopSim.h"

namespace {

PinRef Pin(u8 kind, u8 reference, const std::string& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}
PinRef UserPin(const std::string& value = "123456") { return Pin(kPinKindUser, JcopSim::kUserPin, value); }

CardPath PathOf(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}
const Bytes kDataPath = Hex("3F00 5015 4401");
const Bytes kKeyFilePath = Hex("3F00 5015 4B01");
const Bytes kEmptyKeyFilePath = Hex("3F00 5015 4B02");

void Fill(CardKeyValue512* out, EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  ASSERT_GT(EVP_PKEY_get_bn_param(key, name, &n), 0);
  out->length = static_cast<u32>(BN_num_bytes(n));
  BN_bn2bin(n, out->value);
  BN_free(n);
}
void Fill(CardKeyValue256* out, EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  ASSERT_GT(EVP_PKEY_get_bn_param(key, name, &n), 0);
  out->length = static_cast<u32>(BN_num_bytes(n));
  ASSERT_LE(out->length, kKeyValueSmall);
  BN_bn2bin(n, out->value);
  BN_free(n);
}

class CardJcop : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    saved_ = CardGetSettings();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    card_ = std::make_unique<CCardJcop>(&reader_, sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()));
    const Bytes aid = JcopSim::AppletAid();
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  }
  void TearDown() override {
    CardGetSettings() = saved_;
    CardTraceTest::TearDown();
  }
  CK_RV Read(const Bytes& path, Bytes* out, u32 reference = 0, u32 capacity = 1024, PinRef* pin = nullptr) {
    CardPath p = PathOf(path, reference);
    out->assign(capacity, 0);
    ByteString s{capacity, out->data()};
    CK_RV rv = card_->ReadFile(&p, &s, pin, 0);
    out->resize(s.length);
    return rv;
  }
  CK_RV Sign(u32 mechanism, const Bytes& path, u32 reference, const Bytes& data, Bytes* signature,
             u32 capacity = 256) {
    CardPath p = PathOf(path, reference);
    PinRef pin = UserPin();
    Bytes in = data;
    signature->assign(capacity, 0);
    ByteString input{static_cast<u32>(in.size()), in.data()};
    ByteString output{capacity, signature->data()};
    CK_RV rv = card_->Sign(mechanism, &p, &pin, &input, &output);
    signature->resize(rv == CKR_OK ? output.length : 0);
    return rv;
  }
  CK_RV Decrypt(u32 mechanism, const Bytes& path, u32 reference, const Bytes& cryptogram, Bytes* plain) {
    CardPath p = PathOf(path, reference);
    PinRef pin = UserPin();
    Bytes in = cryptogram;
    plain->assign(256, 0);
    ByteString input{static_cast<u32>(in.size()), in.data()};
    ByteString output{256, plain->data()};
    CK_RV rv = card_->Decrypt(mechanism, nullptr, &p, &pin, &input, &output);
    plain->resize(rv == CKR_OK ? output.length : 0);
    return rv;
  }
  bool Sent(const Bytes& prefix) const {
    for (const Bytes& c : reader_.commands) {
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) return true;
    }
    return false;
  }
  size_t Count(const Bytes& prefix) const {
    size_t n = 0;
    for (const Bytes& c : reader_.commands) {
      n += c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin());
    }
    return n;
  }

  JcopSim sim_;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCardJcop> card_;
  CardSettings saved_;
};

TEST_F(CardJcop, IsTheFactoryRowWithTheVersionOfItsAtr) {
  const CardTypeEntry* row = CardTypeTable();
  while (row->id != kCardTypeEnd && row->id != kCardTypeJcop) ++row;
  ASSERT_EQ(row->id, kCardTypeJcop);
  u32 length = 0;
  ASSERT_EQ(row->atrList(nullptr, &length, false), CKR_OK);
  std::string patterns(length, '\0');
  ASSERT_EQ(row->atrList(patterns.data(), &length, false), CKR_OK);
  char text[2 * kAtrMaxBytes + 1];
  ASSERT_TRUE(AtrToHex(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()), text, sizeof text));
  EXPECT_TRUE(MatchAtrPattern(patterns.c_str(), text));
  std::unique_ptr<CCard> byName(row->createByName("JCOP", &reader_, nullptr, 0));
  ASSERT_TRUE(byName);
  EXPECT_TRUE(byName->IsType(kCardTypeJcop));
  EXPECT_EQ(row->createByName("EstEID", &reader_, nullptr, 0), nullptr);

  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 41);
  const Bytes row2 = Hex("3BE800008131FE450073C8400000900088");
  CCardJcop other(&reader_, row2.data(), static_cast<u32>(row2.size()));
  other.GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 31);
  char vendor[4] = {};
  other.GetVendor(vendor, 3);
  EXPECT_STREQ(vendor, "IBM");
}

TEST_F(CardJcop, OffersRawAndPkcsRsaUnlessRawIsBlocked) {
  u32 count = 0;
  ASSERT_EQ(card_->GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  u32 list[2] = {};
  count = 1;
  EXPECT_EQ(card_->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(card_->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(list[0], 3u);
  EXPECT_EQ(list[1], 1u);
  CardGetSettings().blockRawAlgorithm = true;
  count = 2;
  ASSERT_EQ(card_->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], 1u);
  MechanismInfo info{};
  ASSERT_EQ(card_->GetMechanismInfo(3, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(card_->GetMechanismInfo(0x40, &info), CKR_MECHANISM_INVALID);
  u32 a = 0;
  u32 b = 0;
  EXPECT_EQ(card_->GetKeyObjectSize(2048, &a, &b), CKR_OK);
  EXPECT_EQ(a, 2048u);
  EXPECT_EQ(b, 2048u);
}

TEST_F(CardJcop, SelectsByPathFormAndReadsTheFcp) {
  struct Case {
    Bytes path;
    Bytes select;  // the last SELECT sent
    bool aidFirst;
  } cases[] = {
      {Hex("3F00 5015"), Hex("00 A4 08 00 02 50 15 00"), false},
      {Hex("3FFF 4401"), Hex("00 A4 02 00 02 44 01 00"), false},
      {Hex("5015"), Hex("00 A4 00 00 02 50 15 00"), true},
      {Hex("3F00"), Hex("00 A4 00 00 02 3F 00 00"), false},
  };
  for (const Case& c : cases) {
    reader_.commands.clear();
    CardPath path = PathOf(c.path);
    ASSERT_EQ(card_->SelectPath(&path), CKR_OK) << testbytes::ToHex(c.path);
    EXPECT_EQ(reader_.commands.back(), c.select);
    EXPECT_EQ(reader_.commands.size(), c.aidFirst ? 2u : 1u);
  }
  CardPath data = PathOf(kDataPath);
  ASSERT_EQ(card_->SelectPath(&data), CKR_OK);
  EXPECT_EQ(card_->SelectedFileSize(), JcopSim::kDataFileSize);
  EXPECT_EQ(card_->SelectedDescriptor(), 0x01);
  CardPath keyFile = PathOf(kKeyFilePath);
  ASSERT_EQ(card_->SelectPath(&keyFile), CKR_OK);
  EXPECT_EQ(card_->SelectedFileSize(), 256u);
  EXPECT_EQ(card_->SelectedDescriptor(), 0x11);
  bool selected = false;
  EXPECT_EQ(card_->IsSelectedObject(&keyFile, 256, &selected), CKR_OK);
  EXPECT_TRUE(selected);
  EXPECT_EQ(card_->IsSelectedObject(&keyFile, 128, &selected), CKR_OK);
  EXPECT_FALSE(selected);
  CardPath missing = PathOf(Hex("3F00 5015 7777"));
  EXPECT_EQ(card_->SelectPath(&missing), CKR_DEVICE_ERROR);

  // The card reset: the applet is gone and the card manager answers 6A86;
  // the family selects the applet and asks again.
  sim_.Reset();
  reader_.commands.clear();
  ASSERT_EQ(card_->SelectPath(&data), CKR_OK);
  ASSERT_EQ(reader_.commands.size(), 3u);
  EXPECT_EQ(reader_.commands[0], reader_.commands[2]);
  EXPECT_EQ(reader_.commands[1][2], 0x04);
  EXPECT_EQ(card_->SelectedFileSize(), JcopSim::kDataFileSize);
}

TEST_F(CardJcop, ReadsAndWritesTheDataFile) {
  Bytes out;
  ASSERT_EQ(Read(kDataPath, &out), CKR_OK);
  EXPECT_EQ(out, sim_.DataFile());
  ASSERT_EQ(Read(kDataPath, &out, 0, 100), CKR_OK);
  const Bytes file = sim_.DataFile();
  EXPECT_EQ(out, Bytes(file.begin(), file.begin() + 100));
  // A PIN with the read: verified first.
  PinRef pin = UserPin();
  ASSERT_EQ(Read(kDataPath, &out, 0, 1024, &pin), CKR_OK);
  EXPECT_TRUE(Sent(Hex("00 20 00 01 06")));

  Bytes data = testbytes::Counting(280, 3);
  CardPath path = PathOf(kDataPath, 10);
  ByteString in{static_cast<u32>(data.size()), data.data()};
  ASSERT_EQ(card_->WriteFile(&path, &in, &pin), CKR_OK);
  Bytes expected = sim_.DataFile();
  EXPECT_EQ(Bytes(expected.begin() + 10, expected.begin() + 290), data);
  // Pieces of at most the write chunk.
  EXPECT_TRUE(Sent(Hex("00 D6 00 0A FF")));
  EXPECT_TRUE(Sent(Hex("00 D6 01 09 19")));

  // Past the end of the file: nothing sent.
  const size_t sent = reader_.commands.size();
  Bytes ten(10, 0x77);
  EXPECT_EQ(card_->UpdateBinary(295, ten.data(), 10), CKR_DEVICE_MEMORY_CARD);
  EXPECT_EQ(reader_.commands.size(), sent);
}

// A file read to its end while the card is held reads the same until
// anything else reaches the card: read again at once, it costs no command;
// a cut read, another command or the end of the card session send it again.
TEST_F(CardJcop, AWholeFileReadAgainAtOnceSendsNothing) {
  reader_.SetKeepConnected(true);
  Bytes out;
  ASSERT_EQ(Read(kDataPath, &out), CKR_OK);
  ASSERT_TRUE(reader_.IsConnected());
  const Bytes file = sim_.DataFile();
  size_t sent = reader_.commands.size();
  ASSERT_EQ(Read(kDataPath, &out), CKR_OK);
  EXPECT_EQ(out, file);
  ASSERT_EQ(Read(kDataPath, &out, 0, 20), CKR_OK);
  EXPECT_EQ(out, Bytes(file.begin(), file.begin() + 20));
  EXPECT_EQ(reader_.commands.size(), sent);

  // A PIN with the read, a command in between, the end of the session:
  // read from the card.
  PinRef pin = UserPin();
  ASSERT_EQ(Read(kDataPath, &out, 0, 1024, &pin), CKR_OK);
  EXPECT_TRUE(Sent(Hex("00 20 00 01 06")));
  EXPECT_EQ(out, file);
  Bytes data(4, 0x42);
  CardPath path = PathOf(kDataPath);
  ByteString in{static_cast<u32>(data.size()), data.data()};
  ASSERT_EQ(card_->WriteFile(&path, &in, &pin), CKR_OK);
  sent = reader_.commands.size();
  ASSERT_EQ(Read(kDataPath, &out), CKR_OK);
  EXPECT_GT(reader_.commands.size(), sent);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), data);
  reader_.EndSession();
  reader_.SetKeepConnected(true);
  sent = reader_.commands.size();
  ASSERT_EQ(Read(kDataPath, &out), CKR_OK);
  EXPECT_GT(reader_.commands.size(), sent);

  // A read cut by the caller's room is not kept: the next one reads.
  reader_.EndSession();
  reader_.SetKeepConnected(true);
  ASSERT_EQ(Read(kDataPath, &out, 0, 100), CKR_OK);
  sent = reader_.commands.size();
  ASSERT_EQ(Read(kDataPath, &out), CKR_OK);
  EXPECT_GT(reader_.commands.size(), sent);
  EXPECT_EQ(out.size(), file.size());
}

TEST_F(CardJcop, VerifiesChangesAndUnblocksPins) {
  PinRef wrong = UserPin("654321");
  EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(sim_.Tries(JcopSim::kUserPin), 2);
  PinRef tooShort = UserPin("12");
  EXPECT_EQ(card_->VerifyPin(&tooShort), CKR_PIN_INCORRECT_CARD);
  PinRef officer = Pin(kPinKindOfficer, 0x03, "00000000");
  EXPECT_EQ(card_->VerifyPin(&officer), CKR_FUNCTION_NOT_SUPPORTED);
  PinRef none{};
  const size_t sent = reader_.commands.size();
  EXPECT_EQ(card_->VerifyPin(&none), CKR_OK);
  EXPECT_EQ(reader_.commands.size(), sent);
  PinRef pin = UserPin();
  EXPECT_EQ(card_->VerifyPin(&pin), CKR_OK);

  PinRef newPin = UserPin("111111");
  ASSERT_EQ(card_->ChangePin(&pin, &newPin), CKR_OK);
  EXPECT_EQ(reader_.commands.back(), Hex("00 24 00 01 0C 31 32 33 34 35 36 31 31 31 31 31 31"));
  EXPECT_EQ(sim_.PinValue(JcopSim::kUserPin), "111111");

  // Unblock with the PUK under the PIN's reference: a PIN that is not
  // blocked is verified instead.
  PinRef puk = Pin(kPinKindUnblock | kPinKindUser, JcopSim::kUserPin, "12345678");
  TraceLines::Clear();
  EXPECT_EQ(card_->UnblockPin(&puk, &newPin), CKR_OK);
  EXPECT_GT(TraceLines::Count("CardJcop - Pin probably not locked, will try to verify specified instead"), 0u);
  EXPECT_EQ(reader_.commands.back(), Hex("00 20 00 01 06 31 31 31 31 31 31"));
  PinRef stale = UserPin("999999");
  EXPECT_EQ(card_->UnblockPin(&puk, &stale), CKR_FUNCTION_FAILED);
  // Blocked: the counter is reset with a new PIN, or without one (P1 01).
  sim_.SetTries(JcopSim::kUserPin, 0);
  PinRef fresh = UserPin("222222");
  ASSERT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  EXPECT_EQ(reader_.commands.back(), Hex("00 2C 00 01 0E 31 32 33 34 35 36 37 38 32 32 32 32 32 32"));
  EXPECT_EQ(sim_.PinValue(JcopSim::kUserPin), "222222");
  sim_.SetTries(JcopSim::kUserPin, 0);
  fresh.noNewPin = 1;
  ASSERT_EQ(card_->UnblockPin(&puk, &fresh), CKR_OK);
  EXPECT_EQ(reader_.commands.back(), Hex("00 2C 01 01 08 31 32 33 34 35 36 37 38"));
  EXPECT_EQ(sim_.Tries(JcopSim::kUserPin), 3);
  fresh.noNewPin = 0;
  // The PUK by its own reference: VERIFY, then the new value alone.
  PinRef ownPuk = Pin(kPinKindUnblock | kPinKindUser, JcopSim::kPuk, "12345678");
  PinRef third = UserPin("333333");
  ASSERT_EQ(card_->UnblockPin(&ownPuk, &third), CKR_OK);
  EXPECT_EQ(reader_.commands[reader_.commands.size() - 2], Hex("00 20 00 02 08 31 32 33 34 35 36 37 38"));
  EXPECT_EQ(reader_.commands.back(), Hex("00 24 01 01 06 33 33 33 33 33 33"));
  EXPECT_EQ(sim_.PinValue(JcopSim::kUserPin), "333333");
  PinRef wrongPuk = Pin(kPinKindUnblock | kPinKindUser, JcopSim::kPuk, "00000000");
  EXPECT_EQ(card_->UnblockPin(&wrongPuk, &third), CKR_PIN_INCORRECT_CARD);
}

TEST_F(CardJcop, ReadsPublicKeysOfKeyFilesAndReferences) {
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  CardPath keyFile = PathOf(kKeyFilePath);
  TraceLines::Clear();
  EXPECT_EQ(card_->ReadPublicKey(&keyFile, key.get()), CKR_FUNCTION_FAILED);
  EXPECT_GT(TraceLines::Count("CardJcop - Only read of public key supported"), 0u);
  key->valid = 1;
  ASSERT_EQ(card_->ReadPublicKey(&keyFile, key.get()), CKR_OK);
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length), sim_.Modulus(JcopSim::kKeyFile));
  EXPECT_EQ(Bytes(key->publicExponent.value, key->publicExponent.value + key->publicExponent.length),
            Hex("01 00 01"));
  EXPECT_EQ(key->modulusBits, 2048u);
  EXPECT_EQ(key->keyType, kCardKeyRsa);
  // 256 bytes and the header: the rest behind 61 02.
  EXPECT_TRUE(Sent(Hex("00 CA 01 A1 00")));
  EXPECT_TRUE(Sent(Hex("00 C0 00 00 02")));

  std::memset(key.get(), 0, sizeof *key);
  key->valid = 1;
  CardPath byReference = PathOf({}, 0x02);
  ASSERT_EQ(card_->ReadPublicKey(&byReference, key.get()), CKR_OK);
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length),
            sim_.Modulus(JcopSim::kKeyReference2));
  EXPECT_EQ(key->modulusBits, 1024u);
  EXPECT_TRUE(Sent(Hex("81 3A 02 01 00")));
  EXPECT_TRUE(Sent(Hex("81 3A 02 02 00")));
  CardPath noKey = PathOf({}, 0x07);
  TraceLines::Clear();
  EXPECT_EQ(card_->ReadPublicKey(&noKey, key.get()), CKR_DEVICE_ERROR);
  EXPECT_GT(TraceLines::Count("CardJcop - Failed to read public key"), 0u);
}

TEST_F(CardJcop, GeneratesAndImportsKeyPairs) {
  PinRef pin = UserPin();
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyEc;
  CardPath empty = PathOf(kEmptyKeyFilePath);
  EXPECT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &pin, &empty), CKR_ATTRIBUTE_VALUE_INVALID);
  key->keyType = kCardKeyRsa;
  key->generate = 1;
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &pin, &empty), CKR_OK);
  EXPECT_TRUE(Sent(Hex("00 46 00 00")));
  EXPECT_EQ(key->modulusBits, 1024u);
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length),
            sim_.Modulus(JcopSim::kEmptyKeyFile));

  // Import of a 2048-bit key whose second modulus the card refuses: the
  // private exponent is left out and the CRT parts still go.
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  ASSERT_TRUE(made);
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  Fill(&key->modulus, made, OSSL_PKEY_PARAM_RSA_N);
  Fill(&key->publicExponent, made, OSSL_PKEY_PARAM_RSA_E);
  Fill(&key->privateExponent, made, OSSL_PKEY_PARAM_RSA_D);
  Fill(&key->prime1, made, OSSL_PKEY_PARAM_RSA_FACTOR1);
  Fill(&key->prime2, made, OSSL_PKEY_PARAM_RSA_FACTOR2);
  Fill(&key->exponent1, made, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  Fill(&key->exponent2, made, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  Fill(&key->coefficient, made, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  const Bytes modulus(key->modulus.value, key->modulus.value + key->modulus.length);
  EVP_PKEY_free(made);
  sim_.RefuseComponent(0xA2);
  CardPath keyFile = PathOf(kKeyFilePath);
  reader_.commands.clear();
  TraceLines::Clear();
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), nullptr, &pin, &keyFile), CKR_OK);
  EXPECT_GT(TraceLines::Count("CardJcop - Failed to put key component 0xA2"), 0u);
  EXPECT_EQ(sim_.ComponentsReceived(), (Bytes{0xA0, 0xA1, 0xA2, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
  // The modulus TLV: A1 00 and 256 bytes, in a 90 piece and an 80 piece.
  EXPECT_TRUE(Sent(Hex("90 D8 00 00 FF A1 00")));
  Bytes signature;
  ASSERT_EQ(Sign(1, kKeyFilePath, 0, Bytes(35, 0x42), &signature), CKR_OK);
  EXPECT_TRUE(sim_.CheckSignature(JcopSim::kKeyFile, Bytes(35, 0x42), signature));
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length), modulus);
  EXPECT_EQ(sim_.Modulus(JcopSim::kKeyFile), modulus);

  // Sizes outside 1024 to 2048 bits are refused before any command.
  key->modulus.length = 64;
  const size_t sent = reader_.commands.size();
  EXPECT_EQ(card_->PutKeyComponents(key.get()), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(reader_.commands.size(), sent);
}

TEST_F(CardJcop, SignsWithKeyReferencesAndKeyFiles) {
  const Bytes digestInfo = testbytes::Cat(Hex("3031300D060960864801650304020105000420"), Bytes(32, 0x5A));
  Bytes signature;
  ASSERT_EQ(Sign(1, {}, 0x01, digestInfo, &signature), CKR_OK);
  EXPECT_TRUE(sim_.CheckSignature(JcopSim::kKeyReference1, digestInfo, signature));
  EXPECT_TRUE(Sent(Hex("00 22 41 B6 06 80 01 02 84 01 01")));
  EXPECT_TRUE(Sent(Hex("00 2A 9E 9A 33")));
  ASSERT_EQ(Sign(1, kKeyFilePath, 0, digestInfo, &signature), CKR_OK);
  EXPECT_TRUE(sim_.CheckSignature(JcopSim::kKeyFile, digestInfo, signature));
  EXPECT_TRUE(Sent(Hex("00 22 41 B6 07 80 01 02 81 02 4B 01")));
  // Raw RSA over a whole block.
  Bytes block(256, 0x33);
  block[0] = 0x00;
  ASSERT_EQ(Sign(3, {}, 0x01, block, &signature), CKR_OK);
  EXPECT_TRUE(sim_.CheckSignature(JcopSim::kKeyReference1, block, signature));
  EXPECT_TRUE(Sent(Hex("00 22 41 B6 06 80 01 00 84 01 01")));
  // Too big for the card.
  TraceLines::Clear();
  EXPECT_EQ(Sign(1, {}, 0x01, Bytes(257, 1), &signature), CKR_FUNCTION_FAILED);
  EXPECT_EQ(Sign(1, {}, 0x01, digestInfo, &signature, 512), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("CardJcop - Unsupported key size, key too big"), 2u);
  // A wrong PIN stops before the key is used.
  CardPath path = PathOf({}, 0x01);
  PinRef wrong = UserPin("000000");
  Bytes in = digestInfo;
  Bytes outBytes(256);
  ByteString input{static_cast<u32>(in.size()), in.data()};
  ByteString output{256, outBytes.data()};
  EXPECT_EQ(card_->Sign(1, &path, &wrong, &input, &output), CKR_PIN_INCORRECT_CARD);
}

TEST_F(CardJcop, DecryptsInEveryForm) {
  const Bytes secret = Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");
  Bytes plain;
  // A 256-byte cryptogram for a key reference: stored in two halves, then
  // deciphered by the proprietary class.
  ASSERT_EQ(Decrypt(1, {}, 0x01, sim_.Encrypt(JcopSim::kKeyReference1, secret), &plain), CKR_OK);
  EXPECT_EQ(plain, secret);
  EXPECT_EQ(Count(Hex("00 D6 FF 00 80")), 1u);
  EXPECT_EQ(Count(Hex("00 D6 FF 80 80")), 1u);
  EXPECT_TRUE(Sent(Hex("80 2A 80 86 04 00 00 01 00")));
  // A shorter one: a padding indicator first.
  ASSERT_EQ(Decrypt(1, {}, 0x02, sim_.Encrypt(JcopSim::kKeyReference2, secret), &plain), CKR_OK);
  EXPECT_EQ(plain, secret);
  EXPECT_TRUE(Sent(Hex("00 2A 80 86 81 00")));
  // A key file: the cryptogram as it is (chained).
  ASSERT_EQ(Decrypt(1, kKeyFilePath, 0, sim_.Encrypt(JcopSim::kKeyFile, secret), &plain), CKR_OK);
  EXPECT_EQ(plain, secret);
  EXPECT_TRUE(Sent(Hex("00 22 41 B8 07 80 01 02 81 02 4B 01")));
  // Raw: the whole block comes back.
  Bytes block(128, 0x21);
  block[0] = 0x00;
  ASSERT_EQ(Decrypt(3, {}, 0x02, sim_.Encrypt(JcopSim::kKeyReference2, block), &plain), CKR_OK);
  EXPECT_EQ(plain, block);
  TraceLines::Clear();
  EXPECT_EQ(Decrypt(1, {}, 0x01, Bytes(257, 1), &plain), CKR_FUNCTION_FAILED);
  EXPECT_GT(TraceLines::Count("CardJcop - Unsupported key size, key too big"), 0u);
  // An output smaller than the cryptogram is not overrun.
  CardPath path = PathOf({}, 0x02);
  PinRef pin = UserPin();
  Bytes in = sim_.Encrypt(JcopSim::kKeyReference2, secret);
  Bytes small(16);
  ByteString input{static_cast<u32>(in.size()), in.data()};
  ByteString output{16, small.data()};
  EXPECT_EQ(card_->Decrypt(1, nullptr, &path, &pin, &input, &output), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(output.length, 128u);
}

TEST(CardJcopStatusWords, MapByTheFamilyTable) {
  const struct {
    u16 sw;
    CK_RV rv;
  } table[] = {
      {0x9000, CKR_OK},           {0x6100, CKR_OK},           {0x61FF, CKR_OK},           {0x6300, 0xA0},
      {0x63BF, 0xA0},             {0x63C1, 0xA0},             {0x63C2, 0xA0},             {0x63FF, 0xA0},
      {0x63C0, 0xA4},             {0x6983, 0xA4},             {0x9840, 0xA4},             {0x9880, 0xA4},
      {0x6981, 0x80000004},       {0x6A84, 0x31},             {0x9210, 0x31},             {0x9240, 0x31},
      {0x9850, 0x31},             {0x6A82, CKR_DEVICE_ERROR}, {0x9F10, CKR_DEVICE_ERROR}, {0x6984, CKR_DEVICE_ERROR},
  };
  for (const auto& row : table) EXPECT_EQ(CCardJcop::MapStatusWordTable(row.sw), row.rv) << std::hex << row.sw;
}

TEST_F(CardJcop, HostileAnswersGiveCleanErrors) {
  Bytes out;
  for (auto mode : {CardSim::Hostile::ShortAnswer, CardSim::Hostile::EmptyAnswer}) {
    sim_.ArmOnInstruction(0xB0, mode);
    EXPECT_EQ(Read(kDataPath, &out), CKR_DEVICE_ERROR);
  }
  sim_.ArmOnInstruction(0xB0, CardSim::Hostile::LongAnswer);
  EXPECT_EQ(Read(kDataPath, &out), CKR_DEVICE_ERROR);
  sim_.ArmOnInstruction(0xB0, CardSim::Hostile::None, 0x6A82);
  EXPECT_EQ(Read(kDataPath, &out), CKR_DEVICE_ERROR);
  // READ BINARY answered 90 00 without data, again and again: bounded.
  reader_.answers = {Hex("62 0B 81 02 01 2C 82 01 01 83 02 44 01 90 00")};
  for (int i = 0; i < 20; ++i) reader_.answers.push_back(Hex("90 00"));
  const size_t before = reader_.commands.size();
  EXPECT_EQ(Read(kDataPath, &out), CKR_DEVICE_ERROR);
  EXPECT_LE(reader_.commands.size() - before, 5u);
  reader_.answers.clear();
  // A key file whose public key never ends.
  reader_.answers = {Hex("62 0B 81 02 01 00 82 01 11 83 02 4B 01 90 00")};
  for (int i = 0; i < 8; ++i) reader_.answers.push_back(testbytes::Cat(Bytes(255, 0x44), Hex("61 FF")));
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->valid = 1;
  CardPath keyFile = PathOf(kKeyFilePath);
  EXPECT_EQ(card_->ReadPublicKey(&keyFile, key.get()), CKR_DEVICE_ERROR);
  EXPECT_LE(key->modulus.length, kKeyValueLarge);
  reader_.answers.clear();
  // The link gone.
  reader_.failTransmit = true;
  EXPECT_EQ(Read(kDataPath, &out), CKR_DEVICE_ERROR);
  Bytes signature;
  EXPECT_EQ(Sign(1, {}, 0x01, Bytes(20, 1), &signature), CKR_DEVICE_ERROR);
  reader_.failTransmit = false;
}

}  // namespace

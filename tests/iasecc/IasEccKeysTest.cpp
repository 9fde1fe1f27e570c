// Key objects of the IAS ECC family against the simulated card: the SDO
// headers byte for byte, the commands of generation and import, Gemalto's
// factory slots, resetting and erasing keys, and the search for a free key
// reference or file identifier.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardIasEcc.h"
#include "cards/CardIasEccVariants.h"
#include "cards/CardTestSupport.h"
#include "sim/IasEccSim.h"

namespace {

const char* const kAtrV11 = "3BDF960080B1FE451F8380F9A000000077010800072353454389";
const char* const kAtrGemalto = "3B7F9600000031B8644070141073940180829000";
const u8 kUserAccess[5] = {0x01, 0x01, 0x01, 0x00, 0x00};

template <class Base>
class Dual : public Base {
 public:
  using Base::Base;
  void SetDual(bool on) { this->dualInterface_ = on; }
};

PinRef UserPin() {
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.reference = 0x01;
  pin.length = 4;
  std::memcpy(pin.value, "1234", 4);
  return pin;
}

CardPath KeyPath(u32 reference) {
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = reference;
  return path;
}

std::unique_ptr<CardKeyPair> RsaRecord(u32 bits, bool generate) {
  auto key = std::make_unique<CardKeyPair>();
  key->keyType = kCardKeyRsa;
  key->modulusBits = bits;
  key->generate = generate ? 1 : 0;
  key->publicExponent.length = 3;
  std::memcpy(key->publicExponent.value, "\x01\x00\x01", 3);
  return key;
}

TEST(IasEccKeyHeaders, AreByteExactWithAndWithoutDualInterface) {
  ScriptReader reader;
  Dual<CCardIasEcc11> card(&reader);
  const struct {
    bool isPrivate;
    u8 type;
    u32 bits;
    bool dual;
    const char* header;
  } rows[] = {
      {true, kCardKeyRsa, 2048, false, "7018 BF9001 14 A012 9E0100 80020100 A109 8C07FB121212121200"},
      {true, kCardKeyRsa, 2048, true,
       "7021 BF9001 1D A01B 9E0100 80020100 A112 8C07FB121212121200 9C07FB121212121200"},
      {true, kCardKeyRsa, 3072, false, "7018 BF9001 14 A012 9E0100 80020180 A109 8C07FB121212121200"},
      // EC sizes are in bits: 256 is 01 00 as for RSA-2048.
      {true, kCardKeyEc, 256, false, "7018 BF9201 14 A012 9E0100 80020100 A109 8C07FB121212121200"},
      {false, kCardKeyRsa, 2048, false, "7014 BFA001 10 A00E 80020100 A108 8C06EB0000121200"},
      {false, kCardKeyRsa, 2048, true, "701C BFA001 18 A016 80020100 A110 8C06EB0000121200 9C06EB0000121200"},
      {false, kCardKeyEc, 384, true, "701C BFA201 18 A016 80020180 A110 8C06EB0000121200 9C06EB0000121200"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header);
    card.SetDual(row.dual);
    CardKeyPair key{};
    key.keyType = row.type;
    key.modulusBits = row.bits;
    u8 out[64];
    u32 length = 0;
    const CK_RV rv = row.isPrivate ? card.BuildPrivateKeyHeader(0x81, kUserAccess, &key, out, sizeof out, &length)
                                   : card.BuildPublicKeyHeader(0x81, kUserAccess, &key, out, sizeof out, &length);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(Bytes(out, out + length), Hex(row.header));
    EXPECT_EQ(length, row.isPrivate ? (row.dual ? 35u : 26u) : (row.dual ? 30u : 22u));
  }
  CardKeyPair key{};
  key.keyType = kCardKeyRsa;
  key.modulusBits = 2048;
  u8 out[64];
  u32 length = 0;
  EXPECT_EQ(card.BuildPrivateKeyHeader(1, kUserAccess, &key, out, 34, &length), CKR_DEVICE_ERROR);
  EXPECT_EQ(card.BuildPublicKeyHeader(1, kUserAccess, &key, out, 29, &length), CKR_DEVICE_ERROR);
  key.keyType = 3;
  EXPECT_EQ(card.BuildPrivateKeyHeader(1, kUserAccess, &key, out, sizeof out, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.WritePublicKeyData(1, &key), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST(IasEccKeyParameters, EcPartsGoOneByOneInTheirOrder) {
  ScriptReader reader;  // answers 90 00 to everything
  CCardIasEcc11 card(&reader);
  CardKeyPair key{};
  key.keyType = kCardKeyEc;
  key.modulusBits = 256;
  key.coordinateLength = 32;
  const Bytes oid = Hex("06082A8648CE3D030107");
  std::memcpy(key.curve, oid.data(), oid.size());
  key.curveLength = static_cast<u32>(oid.size());
  key.privateLength = 32;
  std::memset(key.privateValue, 0x42, 32);
  const Bytes p = Hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  for (bool isPublic : {false, true}) {
    SCOPED_TRACE(isPublic);
    reader.commands.clear();
    ASSERT_EQ(card.WriteEcKeyParameters(0x81, &key, isPublic), CKR_OK);
    std::vector<Bytes> puts;
    for (const Bytes& c : reader.commands) puts.emplace_back(c.begin() + 5, c.begin() + 5 + c[4]);
    const std::vector<u8> tags = isPublic ? std::vector<u8>{0x06, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x87}
                                          : std::vector<u8>{0x90, 0x06, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x87};
    ASSERT_EQ(puts.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
      const Bytes& w = puts[i];
      // 70 L BF (92|A2) 01 L 7F (48|49) L tag ...
      EXPECT_EQ(Bytes(w.begin() + 2, w.begin() + 5), isPublic ? Hex("BFA201") : Hex("BF9201")) << i;
      EXPECT_EQ(Bytes(w.begin() + 6, w.begin() + 8), isPublic ? Hex("7F49") : Hex("7F48")) << i;
      EXPECT_EQ(w[9], tags[i]) << i;
    }
    const size_t at = isPublic ? 0 : 1;
    EXPECT_EQ(Bytes(puts[at].begin() + 11, puts[at].end()), Hex("2A8648CE3D030107"));
    EXPECT_EQ(Bytes(puts[at + 2].begin() + 11, puts[at + 2].end()), p);
    EXPECT_EQ(Bytes(puts[at + 7].begin() + 10, puts[at + 7].end()), Hex("020001"));
    if (!isPublic) {
      EXPECT_EQ(Bytes(puts[0].begin() + 11, puts[0].end()), Bytes(32, 0x42));
    }
  }
  // Generated on the card: no private value leaves the host.
  key.generate = 1;
  reader.commands.clear();
  ASSERT_EQ(card.WriteEcKeyParameters(0x81, &key, false), CKR_OK);
  EXPECT_EQ(reader.commands.size(), 8u);
  const Bytes other = Hex("06052B81040099");
  std::memcpy(key.curve, other.data(), other.size());
  key.curveLength = static_cast<u32>(other.size());
  EXPECT_EQ(card.WriteEcKeyParameters(0x81, &key, true), CKR_FUNCTION_FAILED);
}

class IasEccKeys : public CardTraceTest {
 protected:
  void Start(const char* atr, IasEccSim::Model model = IasEccSim::Model::Oberthur) {
    sim_ = std::make_unique<IasEccSim>(IasEccSim::AtrOf(atr), model);
    sim_->SetPin(0x01, "1234");
    sim_->PowerOn();
    reader_.card = sim_.get();
    const Bytes& bytes = sim_->Atr();
    card_.reset(CCardIasEcc::CreateForAtr(&reader_, bytes.data(), static_cast<u32>(bytes.size())));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->SetAtr(bytes.data(), static_cast<u32>(bytes.size())), CKR_OK);
    SelectApplication();
  }
  void SelectApplication() {
    const Bytes aid = IasEccSim::ApplicationAid();
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  }
  std::vector<Bytes> Since(u8 ins) const {
    std::vector<Bytes> out;
    for (size_t i = mark_; i < reader_.commands.size(); ++i) {
      if (reader_.commands[i].size() > 5 && reader_.commands[i][1] == ins) {
        out.emplace_back(reader_.commands[i].begin() + 5, reader_.commands[i].begin() + 5 + reader_.commands[i][4]);
      }
    }
    return out;
  }
  void Mark() { mark_ = reader_.commands.size(); }
  CCardIasEcc* Card() { return static_cast<CCardIasEcc*>(card_.get()); }

  std::unique_ptr<IasEccSim> sim_;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCard> card_;
  size_t mark_ = 0;
};

TEST_F(IasEccKeys, GenerationWritesTheObjectsThenGenerates) {
  Start(kAtrV11);
  auto key = RsaRecord(2048, true);
  PinRef pin = UserPin();
  CardPath path = KeyPath(0x81);
  Mark();
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), kUserAccess, &pin, &path), CKR_OK);
  const std::vector<Bytes> puts = Since(0xDB);
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[0], Hex("701C BFA001 18 A016 80020100 A110 8C06EB0000121200 9C06EB0000121200"));
  EXPECT_EQ(puts[1], Hex("700F BFA001 0B 7F4908 800100 8203 010001"));
  EXPECT_EQ(puts[2], Hex("7021 BF9001 1D A01B 9E0100 80020100 A112 8C07FB121212121200 9C07FB121212121200"));
  EXPECT_EQ(puts[3], Hex("700A BF9001 06 7F4803 800100"));
  ASSERT_EQ(Since(0x47).size(), 1u);
  EXPECT_EQ(Since(0x47)[0], Hex("7003 BF9001"));
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length), sim_->Modulus(0x81));
  EXPECT_EQ(key->valid, 1);

  // Import: the five private parts in their order, then the public ones.
  EVP_PKEY* own = EVP_RSA_gen(2048);
  ASSERT_TRUE(own);
  auto imported = RsaRecord(2048, false);
  const struct {
    const char* name;
    CardKeyValue256* value;
  } parts[] = {{"rsa-factor1", &imported->prime1},
               {"rsa-factor2", &imported->prime2},
               {"rsa-exponent1", &imported->exponent1},
               {"rsa-exponent2", &imported->exponent2},
               {"rsa-coefficient1", &imported->coefficient}};
  for (const auto& part : parts) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(own, part.name, &bn), 1);
    part.value->length = static_cast<u32>(BN_bn2bin(bn, part.value->value));
    BN_clear_free(bn);
  }
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(own, "n", &n);
  imported->modulus.length = static_cast<u32>(BN_bn2bin(n, imported->modulus.value));
  BN_free(n);
  EVP_PKEY_free(own);
  CardPath second = KeyPath(0x82);
  Mark();
  ASSERT_EQ(card_->GenerateKeyPair(imported.get(), kUserAccess, &pin, &second), CKR_OK);
  const std::vector<Bytes> writes = Since(0xDB);
  ASSERT_EQ(writes.size(), 3u + 5u + 2u);  // headers and data, parts, public part in two chained commands
  const u8 tags[] = {0x92, 0x93, 0x94, 0x95, 0x96};
  for (size_t i = 0; i < 5; ++i) {
    const Bytes& w = writes[3 + i];
    // 70 81 L BF 90 02 81 L 7F 48 81 L, then the part's tag.
    EXPECT_EQ(Bytes(w.begin() + 3, w.begin() + 6), Hex("BF9002")) << i;
    EXPECT_EQ(w[12], tags[i]) << i;
  }
  EXPECT_TRUE(Since(0x47).empty());
  EXPECT_EQ(sim_->Modulus(0x82), Bytes(imported->modulus.value, imported->modulus.value + 256));

  // EC keys are not made here.
  CardKeyPair ec{};
  ec.keyType = kCardKeyEc;
  CardPath third = KeyPath(0x83);
  EXPECT_EQ(card_->GenerateKeyPair(&ec, kUserAccess, &pin, &third), 0x13u);
  EXPECT_EQ(TraceLines::Count("CardIASECC - Only RSA keys supported"), 1u);
}

TEST_F(IasEccKeys, PublicObjectThatExistsCountsAsCreatedOtherFailuresDoNot) {
  Start(kAtrV11);
  const struct {
    u16 sw;
    CK_RV rv;
    size_t writes;
  } rows[] = {{0x6A89, CKR_OK, 1}, {0x6982, CKR_DEVICE_ERROR, 1}, {0x6A84, CKR_DEVICE_MEMORY_CARD, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sw);
    auto key = RsaRecord(2048, true);
    sim_->ArmOnInstruction(0xDB, CardSim::Hostile::None, row.sw);
    Mark();
    EXPECT_EQ(Card()->CreateKeyObjects(0x85, kUserAccess, key.get()), row.rv);
    EXPECT_EQ(Since(0xDB).size(), row.writes);
  }
  EXPECT_EQ(TraceLines::Count("CardIASECC - Failed to set public key info, assume already created"), 1u);
}

TEST_F(IasEccKeys, ResetDeleteAllAndFindFree) {
  Start(kAtrV11);
  ASSERT_TRUE(sim_->GenerateRsaKey(0x81, 1024, IasEccSim::kUsageSign, 0x12));
  ASSERT_TRUE(sim_->GenerateRsaKey(0x9F, 1024, IasEccSim::kUsageSign, 0x12));
  ASSERT_TRUE(sim_->GenerateEcKey(0x83, "P-256", IasEccSim::kUsageSign, 0x12));
  CardPath found{};
  const u32 keyFlags = 0x40000 | (kPinKindUser << 8);
  ASSERT_EQ(card_->FindFreeFileId(0, keyFlags, 2048, &found), CKR_OK);
  EXPECT_EQ(card_->GetKeyReference(&found), 0x82);
  ASSERT_EQ(Card()->FindFreeObject(true, keyFlags, 1, 2048, &found), CKR_OK);
  EXPECT_EQ(card_->GetKeyReference(&found), 0x9E);
  EXPECT_EQ(TraceLines::Count("CardIASECC - Key index 0x9F already in use"), 1u);

  // A reset key is found free again; a key already gone is no failure, a
  // card that fails otherwise is.
  ASSERT_EQ(Card()->ResetKey(0x81, 0), CKR_OK);
  EXPECT_FALSE(sim_->HasKey(0x81));
  ASSERT_EQ(card_->FindFreeFileId(0, keyFlags, 2048, &found), CKR_OK);
  EXPECT_EQ(card_->GetKeyReference(&found), 0x81);
  EXPECT_EQ(Card()->ResetKey(0x81, 0), CKR_OK);
  EXPECT_GE(TraceLines::Count("CardIASECC - Failed to get key to reset, assume already reset"), 1u);
  sim_->ArmOnInstruction(0xCB, CardSim::Hostile::None, 0x6F00, 2);
  EXPECT_NE(Card()->ResetKey(0x9F, 0), CKR_OK);

  PinRef pin = UserPin();
  ASSERT_EQ(card_->DeleteAllKeys(&pin), CKR_OK);
  EXPECT_FALSE(sim_->HasKey(0x9F));
  EXPECT_FALSE(sim_->HasKey(0x83));

  // A file identifier below the application: 34 01 exists, 34 02 not.
  ASSERT_TRUE(sim_->AddFile({IasEccSim::kApplicationDf, 0x3401}, Bytes(4, 0)));
  const u8 app[] = {0x3F, 0x00, 0x50, 0x00};
  card_->SetApplicationPath(app, sizeof app);
  CardPath file{};
  ASSERT_EQ(card_->FindFreeFileId(0, 0, 0, &file), CKR_OK);
  EXPECT_EQ(Bytes(file.value, file.value + file.length), Hex("3F00 5000 3402"));
  EXPECT_EQ(TraceLines::Count("CardIASECC - File id already exists"), 1u);
}

TEST_F(IasEccKeys, GemaltoSlotsAreOverwrittenNotCreated) {
  Start(kAtrGemalto, IasEccSim::Model::Gemalto);
  for (u8 r = 0x81; r <= 0x8E; ++r) ASSERT_TRUE(sim_->AddEmptySlot(r, 2048, IasEccSim::kUsageSign, 0x13));
  ASSERT_TRUE(sim_->GenerateRsaKey(0x81, 2048, IasEccSim::kUsageSign, 0x13));
  // Slot 82 is free but guarded by another PIN.
  ASSERT_TRUE(sim_->AddEmptySlot(0x82, 2048, IasEccSim::kUsageSign, 0x16));
  CardPath found{};
  ASSERT_EQ(card_->FindFreeFileId(0, 0x40000 | (kPinKindUser << 8), 2048, &found), CKR_OK);
  EXPECT_EQ(card_->GetKeyReference(&found), 0x83);
  EXPECT_EQ(TraceLines::Count("CardIASECC - Key index 0x81 already in use"), 1u);
  EXPECT_EQ(TraceLines::Count("CardIASECC - Key index 0x82 available, but not suitable"), 1u);

  auto key = RsaRecord(2048, true);
  PinRef pin = UserPin();
  Mark();
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), kUserAccess, &pin, &found), CKR_OK);
  EXPECT_TRUE(Since(0xDB).empty());
  EXPECT_EQ(Since(0x47).size(), 1u);
  Bytes modulus = sim_->Modulus(0x83);
  ASSERT_EQ(modulus.size(), 256u);
  EXPECT_NE(modulus, Bytes(256, 0xA5));

  // Resetting writes A5 over the key; the slot is free again.
  ASSERT_EQ(Card()->ResetKey(0x83, 0), CKR_OK);
  EXPECT_EQ(sim_->Modulus(0x83), Bytes(256, 0xA5));
  ASSERT_EQ(card_->FindFreeFileId(0, 0x40000 | (kPinKindUser << 8), 2048, &found), CKR_OK);
  EXPECT_EQ(card_->GetKeyReference(&found), 0x83);
  EXPECT_EQ(card_->DeleteAllKeys(&pin), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(IasEccKeys, SlotSuitabilityFollowsTheKeyInformation) {
  Start(kAtrV11);
  ASSERT_TRUE(sim_->GenerateRsaKey(0x81, 2048, IasEccSim::kUsageSign | IasEccSim::kUsageDecipher, 0x12));
  ASSERT_TRUE(sim_->GenerateRsaKey(0x82, 2048, IasEccSim::kUsageInternalAuthenticate, 0x12));
  const struct {
    u8 reference;
    u8 access;
    u32 bits;
    u32 flags;
    bool suitable;
  } rows[] = {
      {0x81, 0x01, 2048, 0x20000000, true},  {0x81, 0x01, 2048, 0, false}, {0x81, 0x02, 2048, 0x20000000, false},
      {0x81, 0x01, 3072, 0x20000000, false}, {0x82, 0x01, 2048, 0x08000000, true},
      {0x82, 0x01, 2048, 0, false},          {0x90, 0x02, 1024, 0, true},  // no key information
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Card()->IsKeySlotSuitable(row.reference, row.access, row.bits, row.flags), row.suitable)
        << int{row.reference} << " " << row.flags;
  }
}

}  // namespace

// The IAS ECC card family against the simulated IAS ECC card in process:
// the model classes by ATR and by name with their versions, selection and
// the FCP conditions, files in chunks, PINs with the card's counters, the
// administrator's challenge and response, and the private-key operations
// checked with OpenSSL on the simulator's keys.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardFactory.h"
#include "cards/CardIasEcc.h"
#include "cards/CardIasEccVariants.h"
#include "cards/CardTestSupport.h"
#include "sim/IasEccSim.h"
#include "system/Protect.h"

namespace {

// The ATR decides which class CreateForAtr makes, but the simulated card's behaviour is chosen
// apart from it by IasEccSim::Model. A test must pass a pair that belongs together, as in the
// table of EachAtrRowMakesItsModelWithTheRowsVersion.
const char* const kAtrGemalto = "3B7F9600000031B8644070141073940180829000";
const char* const kAtrV11 = "3BDF960080B1FE451F8380F9A000000077010800072353454389";
const char* const kAtrGeneric = "3BDF960080B1FE451F830031C0640C610100235345430F90004F";
const char* const kAtrIdMe = "3BDD96008031FE450031B8640429ECC1739401808248";
const char* const kAtrIdA = "3BDD96008031FE450031B8640429ECC1739401808349";

// PIN and key references are separate number ranges on the card, so the user PIN and the first RSA
// key can both be 1. The access byte 0x12 used below asks for PIN 1, which is why the helpers send
// kUserPin.
constexpr u8 kUserPin = 0x01;
constexpr u8 kSignPin = 0x02;
constexpr u8 kPuk = 0x03;
constexpr u8 kRsaKey = 0x01;     // signs by PSO, deciphers
constexpr u8 kRsaIaKey = 0x02;   // signs by INTERNAL AUTHENTICATE
constexpr u8 kP256Key = 0x03;
constexpr u8 kP384Key = 0x04;
// Sixteen bytes, used as a two-key DES key. Start gives it to the simulator, and the officer test
// passes the same bytes as a PIN value or encrypts a challenge with them.
const Bytes kAdminKey = Hex("00112233445566778899AABBCCDDEEFF");

// The value must fit the fixed array inside PinRef, since its size is not checked here. The
// longest values in these tests are the 16-byte administrator keys.
PinRef Pin(u8 kind, u8 reference, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Key operations pass no bytes and put the key's number in the reference. For files the same field
// is the offset at which a write starts: a reference of 50 with 100 bytes of data ends at byte
// 150.
CardPath PathOf(const Bytes& bytes, u32 reference = 0) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  path.reference = reference;
  return path;
}

// A card class with the settings of a map instead of the configuration.
template <class Base>
class Settable : public Base {
 public:
  using Base::Base;
  // Answers false both for a missing setting and for one that does not fit with its terminator. A
  // text of 48 characters therefore needs a capacity of at least 49, and the copy takes size + 1
  // bytes to include the zero.
  bool GetSettingText(const char* section, const char* key, u32, char* text, u32 capacity) override {
    auto it = settings.find(std::string(section) + "/" + key);
    if (it == settings.end() || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }
  // Keyed as "section/key", for example "SmartCard IAS ECC/AdministrationKey". Fill it before the
  // call that is to read the setting.
  std::map<std::string, std::string> settings;
};

// The buffer is sized by the digest itself, so SHA-1 gives 20 bytes, SHA-256 gives 32 and SHA-384
// gives 48. Several tests rely on these lengths, because the card class tells the hash by its
// length.
Bytes Sha(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// Returns null for DER that does not parse. The caller owns the key and must free it. The local
// pointer is needed because d2i_PUBKEY moves it past the bytes it has read.
EVP_PKEY* PublicKey(const Bytes& der) {
  const u8* p = der.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

// OpenSSL's verdict on a signature of the hash: PKCS#1 v1.5 (DigestInfo
// made by OpenSSL), PSS with the hash's size as salt, or ECDSA given as r‖s.
enum class Scheme { Pkcs1, Pss, Ecdsa };
// Takes the finished hash, not the message. The digest md serves the RSA paddings alone, so ECDSA
// callers pass null for it.
bool Verifies(const Bytes& spki, Scheme scheme, const EVP_MD* md, const Bytes& hash, const Bytes& signature) {
  EVP_PKEY* key = PublicKey(spki);
  if (!key) return false;
  Bytes sig = signature;
  if (scheme == Scheme::Ecdsa) {
    // The card returns r and s at equal, fixed length, while OpenSSL verifies the DER form. A
    // P-256 signature of 64 bytes splits into 32 and 32, one for P-384 into 48 and 48, and is then
    // encoded again as DER.
    const size_t half = sig.size() / 2;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so freeing s later frees them too. Freeing them
    // separately would be a double free.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer. It is copied into sig and must
    // go back through OPENSSL_free.
    u8* der = nullptr;
    const int n = i2d_ECDSA_SIG(s, &der);
    sig.assign(der, der + n);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Each later step runs only while ok still holds, and nothing returns early, so the context and
  // the key are freed on every path from here.
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (scheme == Scheme::Pkcs1) ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  if (scheme == Scheme::Pss) {
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // For PKCS#1 this makes OpenSSL expect the DigestInfo of md around the hash, and for PSS it
  // fixes the digest, from which the salt length also follows. A signature over the bare hash
  // without a DigestInfo would fail here.
  if (scheme != Scheme::Ecdsa) ok = ok && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1;
  ok = ok && EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The first EVP_PKEY_encrypt has no output buffer and just reports the size needed. The second one
// writes the cryptogram and sets n to its real length. For the 2048-bit test keys that is 256
// bytes.
Bytes RsaEncrypt(const Bytes& spki, const Bytes& plain, bool oaep) {
  EVP_PKEY* key = PublicKey(spki);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t n = 0;
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
  EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size());
  Bytes out(n);
  EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size());
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

// A peer key on the curve of the card's key: its X‖Y and the secret OpenSSL
// agrees with the card's public key.
bool Peer(const Bytes& cardSpki, const char* curve, Bytes* xy, Bytes* secret) {
  // A new key pair is made on every call, so the expected secret differs from run to run and has
  // to be compared with the card's answer, never with a constant.
  EVP_PKEY* own = EVP_EC_gen(curve);
  EVP_PKEY* card = PublicKey(cardSpki);
  u8 point[200];
  size_t n = 0;
  // OpenSSL gives the point as 04, X, Y. For P-256 that is 65 bytes, and the next step drops the
  // leading 04 to leave the 64 bytes of X and Y.
  bool ok = own && card && EVP_PKEY_get_octet_string_param(own, "pub", point, sizeof point, &n);
  xy->assign(point + 1, point + n);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t m = 0;
  // The call without a buffer yields the secret's length, and the one after the resize fills it.
  // The secret is the X coordinate of the shared point, 32 bytes on P-256.
  ok = ok && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, card) == 1 &&
       EVP_PKEY_derive(ctx, nullptr, &m) == 1;
  secret->resize(m);
  ok = ok && EVP_PKEY_derive(ctx, secret->data(), &m) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(own);
  EVP_PKEY_free(card);
  return ok;
}

// Holds the three layers of a test: the simulated card, the reader that records the commands and
// passes them on, and the card class under test. Tests call Start, then Mark before an operation,
// and use Since and DataOf to look at the commands it sent.
class IasEccTest : public CardTraceTest {
 protected:
  // Builds a fresh card with its PINs, administrator key and files, connects it to the reader and
  // then calls Create, which already talks to the card. It may run again within a test, which
  // replaces the card and its state. A failing ASSERT in here leaves this helper but not the
  // calling test.
  void Start(const char* atrHex, IasEccSim::Model model = IasEccSim::Model::Oberthur) {
    sim_ = std::make_unique<IasEccSim>(IasEccSim::AtrOf(atrHex), model);
    sim_->SetPin(kUserPin, "1234", 3);
    // The last argument ties the signing PIN to its PUK. The unblocking test relies on this link
    // and on the limit of three tries.
    sim_->SetPin(kSignPin, "654321", 3, kPuk);
    sim_->SetPin(kPuk, "87654321", 3);
    sim_->SetAdminKey(kAdminKey);
    const u16 app = IasEccSim::kApplicationDf;
    // The last two arguments are the read and the update condition: reading is free, updating asks
    // for PIN 1. The sizes of 600 and 120 bytes are built into the chunk counts and limits that
    // the file tests expect.
    ASSERT_TRUE(sim_->AddFile({app, 0x4401}, Bytes(600, 0x5C), 0x00, 0x12));
    ASSERT_TRUE(sim_->AddFile({app, 0x4402}, Bytes(120, 0x00), 0x00, 0x00));
    ASSERT_TRUE(sim_->AddFile({app, 0x4403}, Bytes(16, 0x00), 0x00, 0x52));  // update under secure messaging
    // The update counter test depends on these ten bytes. GetUpdateCounterFile reports offset 4
    // and length 6 within them, and refuses the file when it is resized to 12 bytes.
    ASSERT_TRUE(sim_->AddFile({0xFD02}, Hex("00 01 02 03 04 05 06 07 08 09")));
    sim_->PowerOn();
    reader_.card = sim_.get();
    reader_.atrBytes = sim_->Atr();
    Create();
  }
  // Makes the card object from the simulator's ATR, so sim_ and reader_.card must be set before.
  // The unique_ptr owns what CreateForAtr returns, and an ATR of another family would give null
  // and stop here.
  void Create() {
    const Bytes& atr = sim_->Atr();
    card_.reset(CCardIasEcc::CreateForAtr(&reader_, atr.data(), static_cast<u32>(atr.size())));
    ASSERT_TRUE(card_);
    ASSERT_EQ(card_->SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
    const Bytes aid = IasEccSim::ApplicationAid();
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  }
  // Each key allows one way of use: keys with the sign usage go through PSO, while kRsaIaKey
  // answers INTERNAL AUTHENTICATE. The condition 0x12 puts them behind PIN 1. Tests that need no
  // curves pass false and get the RSA keys alone.
  void Keys(bool ec = true) {
    ASSERT_TRUE(sim_->GenerateRsaKey(kRsaKey, 2048, IasEccSim::kUsageSign | IasEccSim::kUsageDecipher, 0x12));
    ASSERT_TRUE(sim_->GenerateRsaKey(kRsaIaKey, 2048, IasEccSim::kUsageInternalAuthenticate, 0x12));
    if (ec) {
      ASSERT_TRUE(sim_->GenerateEcKey(kP256Key, "P-256", IasEccSim::kUsageSign | IasEccSim::kUsageDecipher, 0x12));
      ASSERT_TRUE(sim_->GenerateEcKey(kP384Key, "P-384", IasEccSim::kUsageSign | IasEccSim::kUsageDecipher, 0x12));
    }
  }
  // Signs with the user PIN sent along, unless withPin is false, in which case the operation
  // depends on what the card has already verified. On failure the output is left empty, so a stale
  // signature cannot pass a later check.
  CK_RV Sign(u32 mechanism, u8 key, const Bytes& input, Bytes* output, bool withPin = true, u32 capacity = 512) {
    CardPath path = PathOf({}, key);
    PinRef pin = Pin(kPinKindUser, kUserPin, Text("1234"));
    Bytes in = input;
    output->assign(capacity, 0);
    ByteString inString{static_cast<u32>(in.size()), in.data()};
    // The length goes in as the capacity and comes back as the signature's size. Passing 200 for a
    // 256-byte signature is how the test of the small buffer provokes its error.
    ByteString outString{capacity, output->data()};
    CK_RV rv = card_->Sign(mechanism, &path, withPin ? &pin : nullptr, &inString, &outString);
    output->resize(rv == CKR_OK ? outString.length : 0);
    return rv;
  }
  // The commands of the last operation from the mark on, as hex headers
  // and data (without Le).
  void Mark() { mark_ = reader_.commands.size(); }
  // Compares the instruction byte and ignores the class byte, so the parts of a chained command,
  // sent with class 10 and 00, are both returned, in the order of sending.
  std::vector<Bytes> Since(u8 ins) const {
    std::vector<Bytes> out;
    for (size_t i = mark_; i < reader_.commands.size(); ++i) {
      if (reader_.commands[i].size() > 1 && reader_.commands[i][1] == ins) out.push_back(reader_.commands[i]);
    }
    return out;
  }
  // The data field of a short command.
  static Bytes DataOf(const Bytes& command) {
    // Five bytes or less are a header with at most Le, so there is no data. Otherwise byte 4 is
    // Lc: in 00 22 41 B6 06 84 01 01 80 01 42 it is 6, and the six bytes after it are returned. A
    // trailing Le is left out.
    if (command.size() <= 5) return {};
    return Bytes(command.begin() + 5, command.begin() + 5 + command[4]);
  }

  // Members are destroyed in reverse order, so card_ goes before reader_, to which it was given a
  // pointer, and the simulator goes last. Keep this order when adding members.
  std::unique_ptr<IasEccSim> sim_;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCard> card_;
  size_t mark_ = 0;
  // The cast is unchecked, so card_ must hold a class of this family. The tests use it to reach
  // the state of the last selection, such as FileSize and UpdateCondition.
  CCardIasEcc* Card() { return static_cast<CCardIasEcc*>(card_.get()); }
};

TEST_F(IasEccTest, EachAtrRowMakesItsModelWithTheRowsVersion) {
  const struct {
    const char* atr;
    IasEccSim::Model model;
    CardType type;
    const char* vendor;
    const char* modelName;
    u8 major;
    u8 minor;
    bool dual;
  } rows[] = {
      {kAtrGemalto, IasEccSim::Model::Gemalto, kCardTypeIasEccGemalto, "Gemalto", "IAS ECC", 1, 1, false},
      {kAtrV11, IasEccSim::Model::Oberthur, kCardTypeIasEcc, "Oberthur", "IAS ECC", 1, 1, true},
      {kAtrGeneric, IasEccSim::Model::Oberthur, kCardTypeIasEcc, "Oberthur", "IAS ECC", 2, 0, true},
      // The IDEMIA rows ask the card: a text of a word and 1.2-3, and an
      // ID-A that knows neither version object keeps the default 1.1.
      {kAtrIdMe, IasEccSim::Model::IdMe, kCardTypeIasEcc, "IDEMIA", "ID.me", 1, 20, true},
      {kAtrIdA, IasEccSim::Model::IdA, kCardTypeIasEcc, "IDEMIA", "ID-A", 1, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.atr);
    // The rows use a bare card without the files, PINs and keys of Start, since model, version and
    // interface are the only things compared.
    sim_ = std::make_unique<IasEccSim>(IasEccSim::AtrOf(row.atr), row.model);
    // Must be set before the card class asks for its version. The text 1.2-3 is expected as major
    // 1 and minor 20, so the 2 counts as the tens digit and the part after the dash does not show.
    if (row.model == IasEccSim::Model::IdMe) sim_->SetVersionText("IDEMIA 1.2-3");
    sim_->PowerOn();
    reader_.card = sim_.get();
    Create();
    EXPECT_EQ(card_->GetCardType(), row.type);
    char vendor[32] = {};
    char model[32] = {};
    // One byte less than the zeroed array is offered, which keeps a terminator at the end whatever
    // is written. The comparison below takes just the expected prefix, so padding after the name
    // does not matter.
    card_->GetVendor(vendor, sizeof vendor - 1);
    card_->GetModel(model, sizeof model - 1);
    EXPECT_EQ(std::string(vendor).substr(0, std::strlen(row.vendor)), row.vendor);
    EXPECT_EQ(std::string(model).substr(0, std::strlen(row.modelName)), row.modelName);
    u8 major = 0;
    u8 minor = 0;
    card_->GetVersion(&major, &minor);
    EXPECT_EQ(major, row.major);
    EXPECT_EQ(minor, row.minor);
    EXPECT_EQ(Card()->DualInterface(), row.dual);
  }
  // card_ still holds the object of the last row, the ID-A one, so this shows that ID-A is served
  // by the same class as ID.me.
  EXPECT_TRUE(dynamic_cast<CCardIasEccIdMe*>(card_.get()));
  // ID-A's own version object: 02 01 05 is 2.15.
  sim_ = std::make_unique<IasEccSim>(IasEccSim::AtrOf(kAtrIdA), IasEccSim::Model::IdA);
  sim_->SetVersionBytes(Hex("02 01 05"));
  reader_.card = sim_.get();
  Create();
  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  // The minor number is made of two digits: 01 and 05 give 1 * 10 + 5 = 15.
  EXPECT_EQ(minor, 15);

  const Bytes other = Hex("3B8F800180318065B0850300EF120FFF82900073");
  EXPECT_EQ(CCardIasEcc::CreateForAtr(&reader_, other.data(), static_cast<u32>(other.size())), nullptr);
}

TEST_F(IasEccTest, ConfiguredNamesPickTheClass) {
  ScriptReader reader;
  // This ATR has no row in the family, so the name alone has to pick the class here.
  const Bytes atr = Hex("3B8F800180318065B0850300EF120FFF82900073");
  struct Row {
    const char* name;
    int kind;  // 0 none, 1 Gemalto, 2 v1.1, 3 generic, 4 IDEMIA
  } rows[] = {{"Gemalto IAS ECC", 1}, {"IAS ECC v1.1", 2}, {"IAS ECC v2.0", 3}, {"IAS ECC", 3},
              {"IAS ECC plus", 3},    {"ID.me", 4},        {"ID-A", 4},          {"SetCOS 4.4", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CCard> card(CCardIasEcc::CreateByName(row.name, &reader, atr.data(), static_cast<u32>(atr.size())));
    EXPECT_EQ(card == nullptr, row.kind == 0);
    if (!card) continue;
    EXPECT_EQ(dynamic_cast<CCardIasEccGemalto*>(card.get()) != nullptr, row.kind == 1);
    const bool generic = dynamic_cast<CCardIasEccGeneric*>(card.get()) != nullptr;
    const bool idMe = dynamic_cast<CCardIasEccIdMe*>(card.get()) != nullptr;
    EXPECT_EQ(generic, row.kind == 3);
    EXPECT_EQ(idMe, row.kind == 4);
    // The cast to the v1.1 class can also succeed for classes derived from it, so generic and
    // ID.me are ruled out before the object counts as plain v1.1.
    EXPECT_EQ(dynamic_cast<CCardIasEcc11*>(card.get()) != nullptr && !generic && !idMe, row.kind == 2);
    // An ATR of no row: the family's defaults.
    ASSERT_EQ(card->SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
    EXPECT_EQ(card->GetAtrFlags(), 0u);
    // Mechanism 0x0009, the OAEP decryption, hangs on the ATR's flags. With flags of 0 it is
    // refused even by classes that offer it on a known card.
    EXPECT_EQ(card->GetMechanismInfo(0x0009, nullptr), CKR_MECHANISM_INVALID);
  }
  // The factory's table row names the family.
  bool found = false;
  // The table ends with a kCardTypeEnd row instead of carrying a count. The row must match both by
  // its number and by its creating function.
  for (const CardTypeEntry* row = CardTypeTable(); row->id != kCardTypeEnd; ++row) {
    found = found || (row->id == 5 && row->createForAtr == &CCardIasEcc::CreateForAtr);
  }
  EXPECT_TRUE(found);
}

TEST_F(IasEccTest, MechanismsFollowTheCardTypeAndAtrFlags) {
  Start(kAtrGemalto, IasEccSim::Model::Gemalto);
  u32 list[8] = {};
  u32 count = 8;
  ASSERT_EQ(card_->GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(count, 3u);  // RSA only on Gemalto
  Start(kAtrIdMe, IasEccSim::Model::IdMe);
  // The count is the capacity going in and the number of mechanisms coming out. With room for 6 of
  // the 7 the call fails but still reports 7, which tells a caller how much to allocate.
  count = 6;
  EXPECT_EQ(card_->GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 7u);
  count = 8;
  ASSERT_EQ(card_->GetMechanismList(list, &count), CKR_OK);
  ASSERT_EQ(count, 7u);
  // The order counts as well, since the list is compared as one block. The ASSERT on the count
  // comes first, so that all seven compared entries were really written.
  const u32 expected[] = {0x0000, 0x0001, 0x000D, 0x0009, 0x1040, 0x1041, 0x1050};
  EXPECT_EQ(std::memcmp(list, expected, sizeof expected), 0);
  MechanismInfo info{};
  ASSERT_EQ(card_->GetMechanismInfo(0x1041, &info), CKR_OK);
  EXPECT_EQ(info.minKeySize, 256u);
  EXPECT_EQ(info.maxKeySize, 521u);
  EXPECT_EQ(info.flags, 0x2801u);
}

TEST_F(IasEccTest, SelectionSendsTheComponentsAndReadsTheFcpConditions) {
  Start(kAtrGeneric);
  Mark();
  CardPath mf = PathOf(Hex("3F00"));
  ASSERT_EQ(card_->SelectPath(&mf), CKR_OK);
  CardPath deep = PathOf(Hex("3F00 5000 4401"));
  ASSERT_EQ(card_->SelectPath(&deep), CKR_OK);
  // One SELECT for the lone 3F00 and three for the deep path. P1 is 00 for 3F00 alone, 01 for a
  // directory on the way, including 3F00 at the start of a longer path, and 02 for the file at the
  // end. Seven bytes are compared, which leaves Le out.
  std::vector<Bytes> selects = Since(0xA4);
  ASSERT_EQ(selects.size(), 4u);
  EXPECT_EQ(Bytes(selects[0].begin(), selects[0].begin() + 7), Hex("00 A4 00 04 02 3F 00"));
  EXPECT_EQ(Bytes(selects[1].begin(), selects[1].begin() + 7), Hex("00 A4 01 04 02 3F 00"));
  EXPECT_EQ(Bytes(selects[2].begin(), selects[2].begin() + 7), Hex("00 A4 01 04 02 50 00"));
  EXPECT_EQ(Bytes(selects[3].begin(), selects[3].begin() + 7), Hex("00 A4 02 04 02 44 01"));
  EXPECT_EQ(Card()->FileSize(), 600u);
  EXPECT_EQ(Card()->ReadCondition(), 0x00);
  EXPECT_EQ(Card()->UpdateCondition(), 0x12);

  // 6A82 on the last component: again as a DF's child.
  Mark();
  // The status is given to the next SELECT alone, so the second attempt reaches the simulator. P1
  // 01 in that attempt shows the retry as a child directory.
  sim_->ArmOnInstruction(0xA4, CardSim::Hostile::None, 0x6A82);
  CardPath file = PathOf(Hex("4402"));
  ASSERT_EQ(card_->SelectPath(&file), CKR_OK);
  selects = Since(0xA4);
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_EQ(selects[1][2], 0x01);
  EXPECT_EQ(Card()->FileSize(), 120u);

  // The FCP scan: an 8C granting update without read leaves the update
  // condition clear; an FCP of six bytes or less changes nothing.
  ASSERT_EQ(card_->SelectPath(&deep), CKR_OK);
  // The condition has to be set at this point, otherwise the 0x00 expected after the scripted
  // answer would not show that it was cleared.
  ASSERT_EQ(Card()->UpdateCondition(), 0x12);
  // A scripted answer takes the place of the card's. Here 80 02 00 10 gives a size of 16, which
  // sets it apart from the 120 bytes of the real 4402.
  reader_.answers.push_back(Hex("62 0B 80 02 00 10 8C 03 02 14 33 90 00"));
  CardPath any = PathOf(Hex("4402"));
  ASSERT_EQ(card_->SelectPath(&any), CKR_OK);
  EXPECT_EQ(Card()->FileSize(), 16u);
  EXPECT_EQ(Card()->UpdateCondition(), 0x00);
  EXPECT_EQ(Card()->ReadCondition(), 0x00);
  // Without the status word this FCP is exactly six bytes, the longest that is still ignored. The
  // size therefore stays 16 and does not become the 32 it names.
  reader_.answers.push_back(Hex("62 04 80 02 00 20 90 00"));
  ASSERT_EQ(card_->SelectPath(&any), CKR_OK);
  EXPECT_EQ(Card()->FileSize(), 16u);
  // An 8C that claims more bytes than the answer holds is not read past it.
  reader_.answers.push_back(Hex("62 07 80 02 00 30 8C 40 03 90 00"));
  ASSERT_EQ(card_->SelectPath(&any), CKR_OK);
  // The size object stands before the broken 8C and is kept, so a bad access rule does not cost
  // the file its length.
  EXPECT_EQ(Card()->FileSize(), 0x30u);
  EXPECT_EQ(card_->IsFileMissing(&any), false);
  CardPath unused = PathOf(Hex("5033"));
  EXPECT_TRUE(card_->IsFileMissing(&unused));
}

TEST_F(IasEccTest, SerialNumberFromEfSnIcc) {
  Start(kAtrV11);
  char text[32] = {};
  u32 length = 4;
  EXPECT_EQ(card_->GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);
  length = sizeof text;
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "123456789ABCDE");
  // Later calls answer from the object.
  Mark();
  // length still holds the 14 characters of the call before. A capacity of exactly that many is
  // enough, so no terminator is counted.
  ASSERT_EQ(card_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(reader_.commands.size(), mark_);
}

TEST_F(IasEccTest, FilesAreReadAndWrittenInChunks) {
  // Set before Start, so that the card object is created on a reader that already has this limit.
  reader_.SetMaxTransfer(100);
  Start(kAtrV11);
  EXPECT_EQ(Card()->ReadChunk(), 100);
  Mark();
  Bytes buffer(1000);
  ByteString out{1000, buffer.data()};
  CardPath path = PathOf(Hex("3F00 5000 4401"));
  ASSERT_EQ(card_->ReadFile(&path, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(out.length, 600u);
  // 600 bytes in chunks of 100 take six reads. There is no seventh to look for the end, although
  // the caller offered room for 1000.
  EXPECT_EQ(Since(0xB0).size(), 6u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 600), Bytes(600, 0x5C));

  // Update needs PIN 1 (SC 12).
  Bytes data(250, 0xA7);
  ByteString in{250, data.data()};
  PinRef pin = Pin(kPinKindUser, kUserPin, Text("1234"));
  Mark();
  ASSERT_EQ(card_->WriteFile(&path, &in, &pin), CKR_OK);
  // 250 bytes go out as 100, 100 and 50.
  EXPECT_EQ(Since(0xD6).size(), 3u);
  Bytes content = sim_->FileContent({IasEccSim::kApplicationDf, 0x4401});
  EXPECT_EQ(Bytes(content.begin(), content.begin() + 250), data);

  // This class does not enlarge a file, so 700 bytes for 600 are refused. The generic class does
  // grow files, as GenericGrowsFilesAndV11FindsTheUpdateCounter shows.
  Bytes big(700, 1);
  ByteString tooBig{700, big.data()};
  EXPECT_EQ(card_->WriteFile(&path, &tooBig, &pin), CKR_DEVICE_MEMORY_CARD);
  EXPECT_EQ(TraceLines::Count("CardIASECC - Data too big (file size 600, buffer size 700)"), 1u);

  // A file whose update asks for secure messaging fails closed.
  CardPath secure = PathOf(Hex("3F00 5000 4403"));
  EXPECT_NE(card_->WriteFile(&secure, &in, &pin), CKR_OK);
  EXPECT_EQ(sim_->FileContent({IasEccSim::kApplicationDf, 0x4403}), Bytes(16, 0));

  // An element count ends the read at the end of the DER elements.
  const Bytes der = Hex("30 03 02 01 05 30 02 05 00 FF FF");
  std::vector<u8> padded = der;
  padded.resize(120, 0);
  Bytes plain(padded);
  ByteString inDer{static_cast<u32>(plain.size()), plain.data()};
  CardPath second = PathOf(Hex("3F00 5000 4402"));
  ASSERT_EQ(card_->WriteFile(&second, &inDer, nullptr), CKR_OK);
  out.length = 1000;
  ASSERT_EQ(card_->ReadFile(&second, &out, nullptr, 2), CKR_OK);
  EXPECT_EQ(out.length, 9u);

  // 6282 ends the read with what came.
  out.length = 1000;
  // Scripted answers are used up in the order of the commands: the first serves the SELECT and
  // promises 64 bytes, the second serves the READ BINARY. The path has a single component so that
  // one SELECT is sent.
  reader_.answers.push_back(Hex("62 08 80 02 00 40 82 01 01 90 00"));
  reader_.answers.push_back(Hex("01 02 03 62 82"));
  CardPath any = PathOf(Hex("4402"));
  ASSERT_EQ(card_->ReadFile(&any, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(out.length, 3u);
}

TEST_F(IasEccTest, CreateAndDeleteFilesWithTheFcpAndAccessTemplates) {
  Start(kAtrV11);
  // Each entry is an access kind that becomes an SC byte in the templates: 0x01 gives 12 and 0x80
  // gives 33. The expected data below depends on both the values and their places.
  const u8 access[5] = {0xFF, 0x01, 0x00, 0x00, 0x80};
  Bytes content = Hex("01 02 03 04 05");
  ByteString data{5, content.data()};
  PinRef pin = Pin(kPinKindUser, kUserPin, Text("1234"));
  Mark();
  CardPath path = PathOf(Hex("3F00 5000 4410"));
  ASSERT_EQ(card_->CreateFile(0, &data, access, &pin, &path), CKR_OK);
  std::vector<Bytes> creates = Since(0xE0);
  ASSERT_EQ(creates.size(), 1u);
  // EF: size, descriptor, FID, 88 00, then A1 with the contact and the
  // contactless template (dual interface on this model).
  EXPECT_EQ(DataOf(creates[0]), Hex("62 21 80 02 00 05 82 01 01 83 02 44 10 88 00 A1 12"
                                     "8C 07 7B 00 FF FF FF 12 00 9C 07 7B 00 FF FF FF 12 00"));
  EXPECT_EQ(sim_->FileContent({IasEccSim::kApplicationDf, 0x4410}), content);
  CardPath small = PathOf(Hex("3F00 5000 4411"));
  // With 0 as the first argument the FCP carries the data's own size, 00 05. With 3, less than the
  // five bytes given, the call is refused.
  EXPECT_EQ(card_->CreateFile(3, &data, access, &pin, &small), CKR_BUFFER_TOO_SMALL);

  // DF: descriptor, FID, a name cut to 16 bytes, the template and 8A 01 05;
  // an existing DF is success.
  const Bytes name(20, 0x41);
  ByteString dfName{20, const_cast<u8*>(name.data())};
  CardPath df = PathOf(Hex("3F00 5000 5100"));
  Mark();
  ASSERT_EQ(card_->CreateDirectory(0, &dfName, access, &pin, &df), CKR_OK);
  creates = Since(0xE0);
  ASSERT_EQ(creates.size(), 1u);
  // The name of 20 bytes is cut to 16, hence 84 10. The parts add up to 3 + 4 + 18 + 20 + 3 = 48
  // bytes, the 30 in the outer length.
  EXPECT_EQ(DataOf(creates[0]), Hex("62 30 82 01 38 83 02 51 00 84 10 41414141414141414141414141414141 A1 12"
                                     "8C 07 7E 33 FF FF FF 12 FF 9C 07 7E 33 FF FF FF 12 FF 8A 01 05"));
  ASSERT_EQ(card_->CreateDirectory(0, &dfName, access, &pin, &df), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CardIASECC - Failed to create DF ignored, since existing"), 1u);

  CardPath target = PathOf(Hex("3F00 5000 4410"));
  ASSERT_EQ(card_->DeleteFile(&target, nullptr), CKR_OK);
  EXPECT_FALSE(sim_->HasFile({IasEccSim::kApplicationDf, 0x4410}));
  // Deleting a file that is already gone counts as success and leaves a trace line, so a caller
  // can repeat a delete without harm.
  ASSERT_EQ(card_->DeleteFile(&target, nullptr), CKR_OK);
  EXPECT_EQ(TraceLines::Count("CardIASECC - File not available, delete ignored"), 1u);
}

TEST_F(IasEccTest, PinsVerifyChangeAndUnblockWithTheCardsCounters) {
  Start(kAtrV11);
  PinRef wrong = Pin(kPinKindUser, kUserPin, Text("9999"));
  EXPECT_EQ(card_->VerifyPinChecked(&wrong), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(sim_->PinTries(kUserPin), 2u);
  EXPECT_EQ(card_->GetPinTries(&wrong, true), 2u);
  PinRef good = Pin(kPinKindUser, kUserPin, Text("1234"));
  ASSERT_EQ(card_->VerifyPin(&good), CKR_OK);
  EXPECT_TRUE(sim_->PinVerified(kUserPin));

  PinRef fresh = Pin(kPinKindUser, kUserPin, Text("4321"));
  ASSERT_EQ(card_->ChangePin(&good, &fresh), CKR_OK);
  EXPECT_EQ(sim_->PinValue(kUserPin), Text("4321"));

  // The second PIN blocked, then unblocked by its PUK.
  PinRef sign = Pin(kPinKindSecond, kSignPin, Text("000000"));
  // Three wrong tries use up the counter, and the fourth call reports the lock instead of a wrong
  // PIN. The results inside the loop are not compared, since the state after it is what matters.
  for (int i = 0; i < 3; ++i) card_->VerifyPinChecked(&sign);
  EXPECT_EQ(card_->VerifyPinChecked(&sign), CKR_PIN_LOCKED_CARD);
  EXPECT_EQ(card_->GetPinTries(&sign, true), 0u);
  // The kind joins the PIN being unblocked with the unblock flag, while the reference is the PUK's
  // own. UnblockPin takes the PUK first and the PIN with its new value second.
  PinRef puk = Pin(kPinKindSecond | kPinKindUnblock, kPuk, Text("87654321"));
  PinRef newSign = Pin(kPinKindSecond, kSignPin, Text("111111"));
  ASSERT_EQ(card_->UnblockPin(&puk, &newSign), CKR_OK);
  EXPECT_EQ(sim_->PinValue(kSignPin), Text("111111"));
  EXPECT_EQ(sim_->PinTries(kSignPin), 3u);
  // Unblocking leaves no remembered count, so asking with false yields unknown even though the
  // card itself stands at three tries again.
  EXPECT_EQ(card_->GetPinTries(&newSign, false), kPinTriesUnknown);
  // A failed reset leaves the count unknown too.
  PinRef badPuk = Pin(kPinKindSecond | kPinKindUnblock, kPuk, Text("00000000"));
  EXPECT_EQ(card_->UnblockPin(&badPuk, &newSign), CKR_PIN_INCORRECT_CARD);
  PinRef noPuk = Pin(kPinKindUser, 0x09, Text("00000000"));
  // The simulator was given no PIN with reference 0x09, so a reset aimed at it has to fail even
  // with the right PUK.
  EXPECT_NE(card_->UnblockPin(&puk, &noPuk), CKR_OK);

  // VERIFY answered 6700: the PIN length is out of range.
  sim_->InjectStatus({0x6700});
  EXPECT_EQ(card_->VerifyPin(&good), 0xA1u);
  // No PIN value or command data reaches the trace.
  EXPECT_EQ(TraceLines::Count("31323334"), 0u);
}

TEST_F(IasEccTest, TheOfficerAuthenticatesByChallengeAndResponse) {
  Start(kAtrV11);
  // Eight decimal digits are a PIN, sent with VERIFY.
  PinRef digits = Pin(kPinKindOfficer, 0x05, Text("12345678"));
  Mark();
  // The result is ignored because the simulator has no PIN 5. What counts is that the value went
  // out by VERIFY and not by EXTERNAL AUTHENTICATE.
  card_->VerifyPin(&digits);
  EXPECT_EQ(Since(0x20).size(), 1u);
  EXPECT_EQ(Since(0x82).size(), 0u);

  // A 16-byte key: MSE SET, GET CHALLENGE, EXTERNAL AUTHENTICATE.
  PinRef key = Pin(kPinKindOfficer, 0x00, kAdminKey);
  Mark();
  ASSERT_EQ(card_->VerifyPin(&key), CKR_OK);
  EXPECT_TRUE(sim_->AdminAuthenticated());
  const std::vector<Bytes> mse = Since(0x22);
  ASSERT_EQ(mse.size(), 1u);
  EXPECT_EQ(DataOf(mse[0]), Hex("80 01 9C 83 01 01"));
  EXPECT_EQ(mse[0][2], 0x81);

  PinRef wrong = Pin(kPinKindOfficer, 0x00, Hex("FFEEDDCCBBAA99887766554433221100"));
  // A failed attempt also takes away the authentication won just before, so the successful step
  // below cannot profit from it.
  EXPECT_NE(card_->VerifyPin(&wrong), CKR_OK);
  EXPECT_FALSE(sim_->AdminAuthenticated());

  // In challenge mode an 8-byte value is the caller's response.
  Bytes challenge(8);
  ByteString c{8, challenge.data()};
  // Asking for a challenge switches the card object to challenge mode. Without it the 8-byte value
  // below would not be taken as a finished response.
  ASSERT_EQ(card_->GetChallenge(0, &c), CKR_OK);
  Bytes response = challenge;
  // Encrypts the challenge in place with the 16-byte administrator key, as the holder of the key
  // would do outside the card class. The result 0 means success.
  ASSERT_EQ(DesEncryptCbc(response.data(), 8, kAdminKey.data(), 16), 0u);
  PinRef answer = Pin(kPinKindOfficer, 0x00, response);
  ASSERT_EQ(card_->VerifyPin(&answer), CKR_OK);
  EXPECT_TRUE(sim_->AdminAuthenticated());

  // An all-zero value without a configured administration key is refused
  // before any command.
  ASSERT_EQ(card_->GetChallenge(0, &c), CKR_OK);
  PinRef zero = Pin(kPinKindOfficer, 0x00, Bytes(8, 0));
  Mark();
  EXPECT_EQ(card_->VerifyPin(&zero), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(reader_.commands.size(), mark_);

  // The officer's new key set: PUT DATA of BF 8A 01.
  PinRef newKey = Pin(kPinKindOfficer, 0x00, Hex("0102030405060708 1112131415161718"));
  PinRef oldKey = Pin(kPinKindOfficer, 0x00, kAdminKey);
  ASSERT_EQ(card_->ChangePin(&oldKey, &newKey), CKR_OK);
  EXPECT_EQ(sim_->AdminKey(), Hex("0102030405060708 1112131415161718"));
  // Ten bytes are no usable key length, so the change is refused and the simulator keeps newKey.
  // The last part of the test depends on that.
  PinRef odd = Pin(kPinKindOfficer, 0x00, Bytes(10, 1));
  EXPECT_EQ(card_->ChangePin(&newKey, &odd), 0x13u);
  // An all-zero value with a configured administration key: the response
  // precomputed under it.
  auto* settable = new Settable<CCardIasEcc11>(&reader_);
  // 24 bytes in the order K1, K2, K1, which is the same DES key as the 16 bytes K1, K2 just stored
  // on the card. With a different key here the precomputed response would be wrong.
  settable->settings["SmartCard IAS ECC/AdministrationKey"] = "010203040506070811121314151617180102030405060708";
  // card_ takes over the object and destroys the former one. As Create is bypassed, SetAtr has to
  // be called by hand.
  card_.reset(settable);
  const Bytes& atr = sim_->Atr();
  ASSERT_EQ(card_->SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
  // The new card object has seen no challenge yet, so it needs its own before the all-zero value
  // can stand for a response.
  ASSERT_EQ(card_->GetChallenge(0, &c), CKR_OK);
  ASSERT_EQ(card_->VerifyPin(&zero), CKR_OK);
  EXPECT_TRUE(sim_->AdminAuthenticated());
}

TEST_F(IasEccTest, RsaSignaturesAgreeWithOpenSsl) {
  Start(kAtrV11);
  Keys(false);
  const Bytes spki = sim_->PublicKeyDer(kRsaKey);
  const Bytes message = Text("IAS ECC signature");
  const Bytes hash = Sha(EVP_sha256(), message);
  // The 19 bytes that PKCS#1 puts before a SHA-256 hash. With the 32 hash bytes the input is 51
  // long, and the card must receive just the last 32, because it adds this prefix itself when
  // signing by PSO.
  const Bytes digestInfo = Hex("3031300D060960864801650304020105000420");
  Bytes wrapped = digestInfo;
  wrapped.insert(wrapped.end(), hash.begin(), hash.end());
  Bytes signature;
  // A DigestInfo sends its last 32 bytes with algorithm 42.
  Mark();
  ASSERT_EQ(Sign(0x0001, kRsaKey, wrapped, &signature), CKR_OK);
  EXPECT_TRUE(Verifies(spki, Scheme::Pkcs1, EVP_sha256(), hash, signature));
  std::vector<Bytes> mse = Since(0x22);
  ASSERT_EQ(mse.size(), 1u);
  EXPECT_EQ(DataOf(mse[0]), Hex("84 01 01 80 01 42"));
  ASSERT_EQ(Since(0x2A).size(), 1u);
  EXPECT_EQ(DataOf(Since(0x2A)[0]), hash);
  // Plain SHA-1 and SHA-384 hashes.
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha384()}) {
    const Bytes h = Sha(md, message);
    ASSERT_EQ(Sign(0x0001, kRsaKey, h, &signature), CKR_OK);
    EXPECT_TRUE(Verifies(spki, Scheme::Pkcs1, md, h, signature));
  }
  // No hash of 36 bytes; the INTERNAL AUTHENTICATE key takes any length.
  EXPECT_EQ(Sign(0x0001, kRsaKey, Bytes(36, 1), &signature), CKR_DEVICE_ERROR);
  Mark();
  ASSERT_EQ(Sign(0x0001, kRsaIaKey, wrapped, &signature), CKR_OK);
  EXPECT_TRUE(Verifies(sim_->PublicKeyDer(kRsaIaKey), Scheme::Pkcs1, EVP_sha256(), hash, signature));
  mse = Since(0x22);
  ASSERT_EQ(mse.size(), 1u);
  // A4 addresses the template for authentication, where PSO signing uses B6. This shows that the
  // choice of command followed the key's usage and not the input.
  EXPECT_EQ(mse[0][3], 0xA4);
  EXPECT_EQ(DataOf(mse[0]), Hex("84 01 02 80 01 02"));
  EXPECT_EQ(Since(0x88).size(), 1u);
  // Without the PIN (a new card session) the card refuses.
  sim_->Reset();
  EXPECT_NE(Sign(0x0001, kRsaKey, hash, &signature, false), CKR_OK);

  // The public key through GET DATA.
  CardKeyPair key{};
  CardPath path = PathOf({}, kRsaKey);
  ASSERT_EQ(card_->ReadPublicKey(&path, &key), CKR_OK);
  EXPECT_EQ(key.keyType, kCardKeyRsa);
  EXPECT_EQ(key.modulusBits, 2048u);
  EXPECT_EQ(key.publicExponent.length, 3u);

  // The signature in parts behind 61xx.
  sim_->SetAnswerPart(100);
  ASSERT_EQ(Sign(0x0001, kRsaKey, hash, &signature), CKR_OK);
  EXPECT_EQ(signature.size(), 256u);
  EXPECT_TRUE(Verifies(spki, Scheme::Pkcs1, EVP_sha256(), hash, signature));
  // A buffer too small for the whole signature fails instead of cutting it.
  EXPECT_NE(Sign(0x0001, kRsaKey, hash, &signature, true, 200), CKR_OK);
}

TEST_F(IasEccTest, GemaltoCompletesTheHashOnTheCard) {
  Start(kAtrGemalto, IasEccSim::Model::Gemalto);
  ASSERT_TRUE(sim_->GenerateRsaKey(kRsaKey, 2048, IasEccSim::kUsageSign, 0x13));
  const Bytes hash = Sha(EVP_sha256(), Text("Gemalto"));
  Bytes signature;
  Mark();
  ASSERT_EQ(Sign(0x0001, kRsaKey, hash, &signature), CKR_OK);
  EXPECT_TRUE(Verifies(sim_->PublicKeyDer(kRsaKey), Scheme::Pkcs1, EVP_sha256(), hash, signature));
  const std::vector<Bytes> mse = Since(0x22);
  ASSERT_EQ(mse.size(), 2u);
  // The hash template AA is set before the signature template B6, and the two PSO commands below
  // follow the same order: first the hash goes in, then the signature is computed over it.
  EXPECT_EQ(Bytes(mse[0].begin(), mse[0].begin() + 4), Hex("00 22 41 AA"));
  EXPECT_EQ(DataOf(mse[0]), Hex("80 01 40"));
  EXPECT_EQ(Bytes(mse[1].begin(), mse[1].begin() + 4), Hex("00 22 41 B6"));
  const std::vector<Bytes> pso = Since(0x2A);
  ASSERT_EQ(pso.size(), 2u);
  // The value of 90 is 40 bytes long, hex 28: the 32 hash bytes and eight zero bytes. Behind it
  // stands 80 00, an empty last block, so the card is given no further message bytes to hash.
  Bytes expected = Hex("90 28");
  expected.insert(expected.end(), hash.begin(), hash.end());
  expected.resize(expected.size() + 8, 0);
  expected.push_back(0x80);
  expected.push_back(0x00);
  EXPECT_EQ(DataOf(pso[0]), expected);
  EXPECT_EQ(pso[1].size(), 5u);  // no data, Le only
}

// The Gemalto ATR offers T=0 only: case 4 answers wait behind 61xx.
TEST_F(IasEccTest, GemaltoSignsOverT0) {
  // Built by hand, since Start and Create are tied to reader_, which speaks T=1. The simulator
  // needs SetT0 as well, so that both ends agree on the protocol.
  ScriptReader t0(kProtocolT0);
  sim_ = std::make_unique<IasEccSim>(IasEccSim::AtrOf(kAtrGemalto), IasEccSim::Model::Gemalto);
  sim_->SetT0(true);
  sim_->SetPin(kUserPin, "1234");
  // Gemalto's SC byte of PIN 1.
  ASSERT_TRUE(sim_->GenerateRsaKey(kRsaKey, 2048, IasEccSim::kUsageSign, 0x13));
  t0.card = sim_.get();
  const Bytes& atr = sim_->Atr();
  card_.reset(CCardIasEcc::CreateForAtr(&t0, atr.data(), static_cast<u32>(atr.size())));
  ASSERT_EQ(card_->SetAtr(atr.data(), static_cast<u32>(atr.size())), CKR_OK);
  const Bytes hash = Sha(EVP_sha256(), Text("T=0"));
  Bytes signature;
  ASSERT_EQ(Sign(0x0001, kRsaKey, hash, &signature), CKR_OK);
  EXPECT_TRUE(Verifies(sim_->PublicKeyDer(kRsaKey), Scheme::Pkcs1, EVP_sha256(), hash, signature));
  // The key information and the signature came through GET RESPONSE.
  size_t responses = 0;
  for (const Bytes& c : t0.commands) responses += c.size() > 1 && c[1] == 0xC0;
  // The number depends on how many answers had to wait behind 61xx, so the test asks for at least
  // one and fixes no total.
  EXPECT_GE(responses, 1u);
  // The file's FCP likewise.
  CardPath mf = PathOf(Hex("3F00"));
  ASSERT_EQ(card_->SelectPath(&mf), CKR_OK);
}

TEST_F(IasEccTest, EcdsaOnP256AndP384) {
  Start(kAtrGeneric);
  Keys();
  // Pairs each curve with the hash of its own size. The comparison with EVP_sha256() below works
  // on pointers, because OpenSSL returns the same constant object on each call.
  for (const auto& [key, md] : {std::pair<u8, const EVP_MD*>{kP256Key, EVP_sha256()}, {kP384Key, EVP_sha384()}}) {
    const Bytes hash = Sha(md, Text("ECDSA"));
    Bytes signature;
    Mark();
    ASSERT_EQ(Sign(0x1041, key, hash, &signature), CKR_OK);
    EXPECT_TRUE(Verifies(sim_->PublicKeyDer(key), Scheme::Ecdsa, nullptr, hash, signature));
    // The algorithm reference is the last byte of the MSE data, and it changes with the hash
    // length: 44 for 32 bytes, 54 for 48.
    EXPECT_EQ(DataOf(Since(0x22)[0]).back(), md == EVP_sha256() ? 0x44 : 0x54);
    CardKeyPair pub{};
    CardPath path = PathOf({}, key);
    ASSERT_EQ(card_->ReadPublicKey(&path, &pub), CKR_OK);
    EXPECT_EQ(pub.keyType, kCardKeyEc);
    EXPECT_EQ(pub.coordinateLength, key == kP256Key ? 32u : 48u);
  }
  Bytes signature;
  // 33 bytes is one more than SHA-256 and matches no hash, so the input is refused and not cut
  // down to the curve's size.
  EXPECT_EQ(Sign(0x1041, kP256Key, Bytes(33, 1), &signature), CKR_DEVICE_ERROR);
}

TEST_F(IasEccTest, RsaDecryptionChainsThePsoDecipher) {
  Start(kAtrIdMe, IasEccSim::Model::IdMe);
  Keys(false);
  const Bytes spki = sim_->PublicKeyDer(kRsaKey);
  const Bytes secret = Text("a secret of the session");
  for (bool oaep : {false, true}) {
    const Bytes cryptogram = RsaEncrypt(spki, secret, oaep);
    ASSERT_EQ(cryptogram.size(), 256u);
    Bytes plain(512);
    ByteString in{256, const_cast<u8*>(cryptogram.data())};
    ByteString out{512, plain.data()};
    CardPath path = PathOf({}, kRsaKey);
    PinRef pin = Pin(kPinKindUser, kUserPin, Text("1234"));
    Mark();
    ASSERT_EQ(card_->Decrypt(oaep ? 0x0009 : 0x0001, nullptr, &path, &pin, &in, &out), CKR_OK);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + out.length), secret);
    EXPECT_EQ(DataOf(Since(0x22)[0]), Hex(oaep ? "84 01 01 80 01 2A" : "84 01 01 80 01 1A"));
    const std::vector<Bytes> parts = Since(0x2A);
    // The byte 81 goes before the 256-byte cryptogram, making 257. That is more than one short
    // command holds, so 255 go out with the chaining class 10 and the last 2 with class 00.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0][0], 0x10);
    EXPECT_EQ(parts[0][4], 0xFF);
    EXPECT_EQ(parts[0][5], 0x81);
    EXPECT_EQ(parts[1][0], 0x00);
    EXPECT_EQ(parts[1][4], 0x02);
  }
}

TEST_F(IasEccTest, EcdhAgreesWithOpenSslInBothForms) {
  for (const char* atr : {kAtrGeneric, kAtrIdMe}) {
    SCOPED_TRACE(atr);
    // Compares pointers, not texts. That is enough here, as the loop variable is a copy of one of
    // the two constants.
    const bool idMe = atr == kAtrIdMe;
    Start(atr, idMe ? IasEccSim::Model::IdMe : IasEccSim::Model::Oberthur);
    Keys();
    Bytes xy;
    Bytes expected;
    ASSERT_TRUE(Peer(sim_->PublicKeyDer(kP256Key), "P-256", &xy, &expected));
    Bytes secret(64);
    ByteString peer{static_cast<u32>(xy.size()), xy.data()};
    ByteString out{64, secret.data()};
    CardPath path = PathOf({}, kP256Key);
    PinRef pin = Pin(kPinKindUser, kUserPin, Text("1234"));
    Mark();
    ASSERT_EQ(card_->DeriveKey(0x1050, &path, &pin, &peer, &out), CKR_OK);
    EXPECT_EQ(Bytes(secret.begin(), secret.begin() + out.length), expected);
    // Both forms name key 3 under tag 84, but the generic card wants a one-byte algorithm before
    // it and ID.me a four-byte one after it.
    EXPECT_EQ(DataOf(Since(0x22)[0]), Hex(idMe ? "84 01 03 80 04 FF 30 04 00" : "80 01 0B 84 01 03"));
    // ID.me gets the point with its leading 04, while the generic form starts with 00. In both
    // cases the caller passes the bare X and Y.
    EXPECT_EQ(DataOf(Since(0x2A)[0])[0], idMe ? 0x04 : 0x00);
    ByteString small{10, secret.data()};
    EXPECT_EQ(card_->DeriveKey(0x1050, &path, &pin, &peer, &small), CKR_BUFFER_TOO_SMALL);
  }
}

TEST_F(IasEccTest, IdemiaSigningForms) {
  Start(kAtrIdA, IasEccSim::Model::IdA);
  Keys();
  const Bytes hash = Sha(EVP_sha256(), Text("IDEMIA"));
  Bytes signature;
  // PSS on ID-A through INTERNAL AUTHENTICATE: FF 24 03 00.
  Mark();
  ASSERT_EQ(Sign(0x000D, kRsaIaKey, hash, &signature), CKR_OK);
  EXPECT_TRUE(Verifies(sim_->PublicKeyDer(kRsaIaKey), Scheme::Pss, EVP_sha256(), hash, signature));
  // For signing, the IDEMIA cards get the key reference with the top bit set: key 2 becomes 82 and
  // key 3 becomes 83. Decryption and key agreement send the plain number, as the tests above show.
  EXPECT_EQ(DataOf(Since(0x22)[0]), Hex("84 01 82 80 04 FF 24 03 00"));
  // ECDSA with the long reference.
  Mark();
  ASSERT_EQ(Sign(0x1041, kP256Key, hash, &signature), CKR_OK);
  EXPECT_TRUE(Verifies(sim_->PublicKeyDer(kP256Key), Scheme::Ecdsa, nullptr, hash, signature));
  EXPECT_EQ(DataOf(Since(0x22)[0]), Hex("84 01 83 80 04 FF 14 08 00"));
  // PSO signing knows no SHA-224.
  EXPECT_EQ(Sign(0x0001, kRsaKey, Bytes(28, 1), &signature), CKR_DEVICE_ERROR);
  EXPECT_EQ(TraceLines::Count("CardIASECC - Only SHA-1/SHA-256/SHA-384/SHA-512 digest algorithms supported"), 1u);

  // ID.me: PSS with 80 01 03; INTERNAL AUTHENTICATE refused with 6982
  // signs again by PSO.
  Start(kAtrIdMe, IasEccSim::Model::IdMe);
  Keys(false);
  ASSERT_EQ(Sign(0x000D, kRsaIaKey, hash, &signature), CKR_OK);
  EXPECT_TRUE(Verifies(sim_->PublicKeyDer(kRsaIaKey), Scheme::Pss, EVP_sha256(), hash, signature));
  // Without the key information the key is asked for INTERNAL
  // AUTHENTICATE, which this PSO-only key refuses.
  Mark();
  // GET DATA fails once with 6A88, so the class cannot learn the key's usage. It must be armed
  // right before signing, or an earlier GET DATA would use it up.
  sim_->ArmOnInstruction(0xCB, CardSim::Hostile::None, 0x6A88);
  ASSERT_EQ(Sign(0x0001, kRsaKey, hash, &signature), CKR_OK);
  EXPECT_TRUE(Verifies(sim_->PublicKeyDer(kRsaKey), Scheme::Pkcs1, EVP_sha256(), hash, signature));
  const std::vector<Bytes> mse = Since(0x22);
  ASSERT_EQ(mse.size(), 2u);
  EXPECT_EQ(mse[0][3], 0xA4);
  EXPECT_EQ(mse[1][3], 0xB6);
  EXPECT_EQ(DataOf(mse[1]), Hex("84 01 81 80 01 42"));
}

TEST_F(IasEccTest, GenericGrowsFilesAndV11FindsTheUpdateCounter) {
  Start(kAtrGeneric);
  // The reference is the offset here: 50 + 100 = 150 bytes are needed and the file has 120, so it
  // must be resized first. The 150 appears as 00 96 in the command.
  CardPath path = PathOf(Hex("3F00 5000 4402"), 50);
  Bytes data(100, 0x33);
  ByteString in{100, data.data()};
  Mark();
  ASSERT_EQ(card_->WriteFile(&path, &in, nullptr), CKR_OK);
  const std::vector<Bytes> resize = Since(0x01);
  ASSERT_EQ(resize.size(), 1u);
  EXPECT_EQ(Bytes(resize[0].begin(), resize[0].begin() + 7), Hex("00 01 00 00 02 00 96"));
  EXPECT_EQ(sim_->FileContent({IasEccSim::kApplicationDf, 0x4402}).size(), 150u);
  // 0x7FF0 + 100 = 0x8054 lies beyond 0x7FFF, the highest offset a plain UPDATE BINARY can name in
  // P1 and P2, and the write is refused.
  CardPath far = PathOf(Hex("3F00 5000 4402"), 0x7FF0);
  EXPECT_EQ(card_->WriteFile(&far, &in, nullptr), CKR_DEVICE_MEMORY_CARD);

  CardPath counter{};
  ASSERT_TRUE(card_->GetUpdateCounterFile(&counter, 0, 0));
  EXPECT_EQ(counter.reference, 4u);
  EXPECT_EQ(counter.maxLength, 6u);
  ASSERT_TRUE(card_->EnableUpdateCounter(1, nullptr));
  // The ten bytes count from 00 to 09. The value comes from the last two, 08 and 09, read with the
  // low byte first.
  EXPECT_EQ(card_->ReadUpdateCounter(1), 0x0908u);
  // A counter file of another size disables it.
  Start(kAtrV11);
  // Changes the file inside the running simulator, after Start has written it with ten bytes.
  sim_->Files().Find(std::vector<u16>{0xFD02})->content.resize(12);
  EXPECT_FALSE(card_->GetUpdateCounterFile(&counter, 0, 0));
  EXPECT_EQ(TraceLines::Count("CardIASECC - Oberthur minidriver update counter not available"), 1u);
}

TEST_F(IasEccTest, HostileAnswersGetCleanErrors) {
  Start(kAtrV11);
  Keys(false);
  Bytes buffer(1000);
  ByteString out{1000, buffer.data()};
  CardPath path = PathOf(Hex("3F00 5000 4401"));
  for (CardSim::Hostile mode : {CardSim::Hostile::ShortAnswer, CardSim::Hostile::EmptyAnswer,
                                CardSim::Hostile::LongAnswer}) {
    // The fault hits the next READ BINARY, so it is armed anew for each mode, and the length is
    // restored because the call before may have changed it.
    sim_->ArmOnInstruction(0xB0, mode);
    out.length = 1000;
    EXPECT_NE(card_->ReadFile(&path, &out, nullptr, 0), CKR_OK);
  }
  // A GET RESPONSE chain that never ends.
  sim_->SetEndlessResponse(true);
  sim_->SetAnswerPart(16);
  CardKeyPair key{};
  CardPath keyPath = PathOf({}, kRsaKey);
  EXPECT_NE(card_->ReadPublicKey(&keyPath, &key), CKR_OK);
  Bytes signature;
  EXPECT_NE(Sign(0x0001, kRsaKey, Bytes(32, 1), &signature), CKR_OK);
  // The faults are switched off again, so that the failures below come from the scripted answers
  // and not from the endless chain.
  sim_->SetEndlessResponse(false);
  sim_->SetAnswerPart(256);
  // Answers that claim more than they hold.
  reader_.answers.push_back(Hex("70 82 FF FF BF A0 01 90 00"));
  EXPECT_NE(card_->ReadPublicKey(&keyPath, &key), CKR_OK);
  // The outer lengths are right this time, and the false one sits deep inside: 81 claims 64 bytes
  // and holds one. Each nested length has to be checked against what is left.
  reader_.answers.push_back(Hex("70 0A BF A0 01 06 7F 49 03 81 40 01 90 00"));
  key = CardKeyPair{};
  key.keyType = kCardKeyRsa;
  EXPECT_NE(card_->ReadPublicKey(&keyPath, &key), CKR_OK);
  // The link going down mid-command.
  reader_.failTransmit = true;
  out.length = 1000;
  EXPECT_NE(card_->ReadFile(&path, &out, nullptr, 0), CKR_OK);
  PinRef pin = Pin(kPinKindUser, kUserPin, Text("1234"));
  EXPECT_NE(card_->VerifyPin(&pin), CKR_OK);
  reader_.failTransmit = false;
}

// Tests the coding helpers on card objects without any card, so no command is exchanged. Sizes
// returned count the whole object, and 0 stands for failure.
TEST(IasEccTlv, EncodeAndDecodeTheTagForms) {
  ScriptReader reader;
  CCardIasEcc11 card(&reader);
  u8 out[300];
  const u8 value[] = {1, 2, 3};
  EXPECT_EQ(card.EncodeTlv(0x70, value, 3, out, sizeof out), 5u);
  EXPECT_EQ(Bytes(out, out + 5), Hex("70 03 01 02 03"));
  // A tag is a number with its first byte on top, and its length follows from its value: BFA081
  // takes three bytes, so 3 + 1 + 3 = 7.
  EXPECT_EQ(card.EncodeTlv(0xBFA081, value, 3, out, sizeof out), 7u);
  EXPECT_EQ(Bytes(out, out + 4), Hex("BF A0 81 03"));
  Bytes big(200, 7);
  // 200 is above 127, so the length takes the form 81 C8 and the total is 2 + 2 + 200 = 204.
  EXPECT_EQ(card.EncodeTlv(0x7F49, big.data(), 200, out, sizeof out), 204u);
  EXPECT_EQ(Bytes(out, out + 3), Hex("7F 49 81"));
  // Needs 1 + 2 + 200 = 203 bytes and gets 202. The calls below still decode the former object
  // from the same buffer, so a refused encoding must not overwrite its beginning.
  EXPECT_EQ(card.EncodeTlv(0x70, big.data(), 200, out, 202), 0u);
  u8 back[256];
  u32 length = sizeof back;
  EXPECT_EQ(card.DecodeTlv(0x7F49, out, 204, back, &length), 204u);
  EXPECT_EQ(length, 200u);
  // Without an output buffer the result is the size of tag and length, 4 here, which is the place
  // where the value starts.
  EXPECT_EQ(card.DecodeTlv(0x7F49, out, 204, nullptr, &length), 4u);
  EXPECT_EQ(card.DecodeTlv(0x7F4A, out, 204, back, &length), 0u);
  length = 10;
  EXPECT_EQ(card.DecodeTlv(0x7F49, out, 204, back, &length), 0u);
  // Access kinds and SC bytes both ways, and the key access rule.
  EXPECT_EQ(card.AccessToSecurityCondition(0x01), 0x12);
  EXPECT_EQ(card.AccessToSecurityCondition(0x80), 0x33);
  EXPECT_EQ(card.AccessToSecurityCondition(0x07), 0xFF);
  EXPECT_EQ(card.SecurityConditionToAccess(0x14), 0x02);
  EXPECT_EQ(card.SecurityConditionToAccess(0x00), 0xFF);
  EXPECT_EQ(card.SecurityConditionToAccess(0x13), 0x00);
  CCardIasEccGemalto gemalto(&reader);
  // Gemalto numbers its conditions differently: kind 0x02 is 16 here but 14 in the common form,
  // and 0x80 is 34 instead of 33. The conversion must therefore go through the right class.
  EXPECT_EQ(gemalto.AccessToSecurityCondition(0x02), 0x16);
  EXPECT_EQ(gemalto.SecurityConditionToAccess(0x34), 0x80);
  u8 usage = 0;
  // The byte 70 has three bits set, which the SC bytes 12, FF and 12 answer in turn. FF grants
  // nothing, so bit 0x20 drops out and the usage is 0x50, while 12 gives the access kind 0x01.
  const Bytes rule = Hex("8C 04 70 12 FF 12");
  EXPECT_EQ(card.ParseKeyAccessRule(rule.data(), static_cast<u32>(rule.size()), &usage), 0x01);
  EXPECT_EQ(usage, 0x50);
  // Cut to five bytes, the rule claims four and holds three, so it is rejected as a whole and
  // yields no access kind.
  EXPECT_EQ(card.ParseKeyAccessRule(rule.data(), 5, &usage), 0x00);
}

}  // namespace

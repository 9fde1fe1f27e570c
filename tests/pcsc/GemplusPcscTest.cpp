// The Gemplus family through the real pcscd, with the simulated IDPrime card
// in a vpcd virtual reader: identity and serial numbers, files under their
// conditions and the PIN commands, then the same under each secure-messaging
// method, the card's refusals (a wrong MAC, a replayed counter, a wrong
// master key, an untrusted terminal) and a hostile card.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardGemplus.h"
#include "cards/CardIdPrime940P15.h"
#include "cards/CardIdPrimeMd.h"
#include "crypto/EngineAssymetric.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "gemplus/GemplusKeyOracle.h"
#include "gemplus/GemplusTestSetup.h"
#include "pcsc/CardFamilyPcsc.h"
#include "sim/IdPrimeSim.h"

namespace {

using Bytes = std::vector<u8>;
using gemplustest::HexOf;
using gemplustest::Method;

// Start appends the key settings straight after this text, so it has to end with a newline, or the
// first key line would run into the WaitService line.
constexpr const char* kReaderSettings = "[SmartCardReader PCSC]\nWaitService=yes\n";
// The access bytes passed to AddFile in Prepare set these three files apart: 0204 is free, 0203
// asks for PIN 11, and 0202 is served only over the secure channel.
constexpr u16 kPlainFile = 0x0204;
constexpr u16 kPinFile = 0x0203;
constexpr u16 kSecureFile = 0x0202;

// Fixture for one simulated card at a time. The order is Prepare, then any change to sim_ and the
// call to Keys, then Start, which writes the settings and opens the card. Keys uses atr_ and sim_,
// so it has to follow Prepare; a test that loops over methods runs the whole sequence again to
// begin with fresh files, tries and counters.
class GemplusPcsc : public CardFamilyPcsc {
 protected:
  // A fresh simulated card with its PIN and files, not yet inserted.
  void Prepare(const Bytes& atr = IdPrimeSim::MdAtr()) {
    // The previous card leaves the reader first, because the assignment to sim_ below destroys the
    // simulator that the reader was given as a bare pointer.
    TakeOut();
    // Kept because Keys writes the hex form into the key settings, which have to name the same ATR
    // as the inserted card.
    atr_ = atr;
    sim_ = std::make_unique<IdPrimeSim>(atr);
    // The second value is the unblocking code that FilesAndPins later hands to UnblockPin.
    sim_->SetPin(0x11, "1234", "87654321");
    // A short-form answer carries at most 256 data bytes, so 300 bytes do not fit into one; the
    // 500 of the secure file test the same under protection.
    sim_->AddFile(kPlainFile, Bytes(300, 0x21), 0x00, 0x00);
    sim_->AddFile(kPinFile, Bytes(40, 0x31), 0x11, 0x11);
    sim_->AddFile(kSecureFile, Bytes(500, 0x42), 0x40, 0x40);
    // The 3DES master is the default and also serves the Ecc method; Keys replaces it for Aes.
    sim_->SetMasterKey(gemplustest::DesMaster());
    sim_->SetChaining(true);
  }
  // The settings of the method for the prepared card.
  std::string Keys(Method method, bool trusted = true) {
    // The card side changes here together with the settings, so the call has to come before Start,
    // while the card is still outside the reader.
    if (method == Method::Aes) sim_->SetMasterKey(gemplustest::AesMaster());
    return gemplustest::KeySettings(method, HexOf(atr_), sim_.get(), true, trusted);
  }
  // The prepared card goes in under these settings.
  void Start(const std::string& keys = {}) {
    // Written before Open, so that the card object created there finds the reader section and the
    // keys in place.
    Write(MainPath(), std::string(kReaderSettings) + keys);
    // A failed ASSERT inside a helper leaves only that helper. The wrapper makes the failure stop
    // this function too, and callers wrap Start for the same reason.
    ASSERT_NO_FATAL_FAILURE(Open(sim_.get()));
    // A view of the object that card_ owns. It is taken again on each Start, since opening a new
    // card leaves the earlier pointer stale.
    card_gemplus_ = dynamic_cast<CCardGemplus*>(card_.get());
    ASSERT_NE(card_gemplus_, nullptr);
    // The 940 P15 test passes through here as well, so its card class has to be a CCardIdPrimeMd
    // too.
    ASSERT_NE(dynamic_cast<CCardIdPrimeMd*>(card_.get()), nullptr);
  }
  // Builds the full path from the master file, high byte first: 0x0204 becomes 3F 00 02 04.
  static CardPath PathOf(u16 fid) {
    const u8 bytes[] = {0x3F, 0x00, static_cast<u8>(fid >> 8), static_cast<u8>(fid)};
    CardPath path{};
    path.value = path.inlineStorage;
    CardPathSet(&path, bytes, sizeof bytes);
    return path;
  }
  // The length is both the size asked for and the capacity of the buffer. Afterwards the vector
  // takes whatever length the driver reports, so a reported length above the request shows up as a
  // vector larger than asked. The content counts only when the return value is CKR_OK.
  CK_RV Read(u16 fid, Bytes* out, u32 length, PinRef* pin = nullptr) {
    CardPath path = PathOf(fid);
    out->assign(length, 0);
    ByteString result{length, out->data()};
    const CK_RV rv = card_->ReadFile(&path, &result, pin, 0);
    out->resize(result.length);
    return rv;
  }
  // There is no offset: the tests compare the data with the start of the file. The const_cast is
  // needed because ByteString holds a pointer to mutable bytes, for input as well.
  CK_RV WriteAt(u16 fid, const Bytes& data, PinRef* pin = nullptr) {
    CardPath path = PathOf(fid);
    ByteString in{static_cast<u32>(data.size()), const_cast<u8*>(data.data())};
    return card_->WriteFile(&path, &in, pin);
  }
  // The length excludes the terminating zero, so "1234" gives 4. The text has to fit into
  // pin.value, and the rest of the record stays zero.
  static PinRef Pin(const char* value) {
    PinRef pin{};
    pin.kind = kPinKindUser;
    pin.reference = 0x11;
    pin.length = static_cast<u32>(std::strlen(value));
    std::memcpy(pin.value, value, pin.length);
    return pin;
  }
  // Files under their conditions and the PIN commands with tries.
  void FilesAndPins() {
    // Expects PIN 11 to be 1234 with all three tries left, and leaves it that way, so a caller can
    // go on with the same PIN. The contents of the plain file are changed.
    Bytes data;
    ASSERT_EQ(Read(kPlainFile, &data, 300), CKR_OK);
    EXPECT_EQ(data, Bytes(300, 0x21));
    const Bytes update(200, 0x7E);
    ASSERT_EQ(WriteAt(kPlainFile, update), CKR_OK);
    // Only the first 200 of the 300 bytes were written, so the comparison covers that prefix and
    // not the whole file.
    EXPECT_TRUE(std::equal(update.begin(), update.end(), sim_->FileContent(kPlainFile).begin()));
    // The PIN file is read once the PIN is verified.
    PinRef pin = Pin("1234");
    PinRef wrong = Pin("0000");
    // One wrong value takes the counter from 3 to 2, which the next line reads back through the
    // driver.
    EXPECT_EQ(card_->VerifyPin(&wrong), CKR_PIN_INCORRECT_CARD);
    EXPECT_EQ(card_->GetPinTries(&pin, true), 2u);
    ASSERT_EQ(Read(kPinFile, &data, 40, &pin), CKR_OK);
    EXPECT_EQ(data, Bytes(40, 0x31));
    // Back at 3 without a separate VerifyPin call: ReadFile presented the PIN itself, and a
    // correct PIN restores the counter.
    EXPECT_EQ(card_->GetPinTries(&pin, true), 3u);
    PinRef fresh = Pin("567890");
    // The current PIN comes first and the new one second. From here to the unblocking, 567890 is
    // the valid value and `pin` is out of date.
    ASSERT_EQ(card_->ChangePin(&pin, &fresh), CKR_OK);
    EXPECT_EQ(sim_->PinValue(0x11), "567890");
    // Three wrong values use up the three tries; their return codes do not matter, only the
    // blocked state they leave behind.
    for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
    // The value is the right one, so this answer shows that the PIN is blocked and not merely
    // mismatched.
    EXPECT_EQ(card_->VerifyPin(&fresh), CKR_PIN_LOCKED_CARD);
    EXPECT_EQ(card_->GetPinTries(&pin, true), 0u);
    PinRef puk = Pin("87654321");
    // The unblocking code comes first, then the PIN to set. Setting 1234 again restores the state
    // this helper started from.
    ASSERT_EQ(card_->UnblockPin(&puk, &pin), CKR_OK);
    EXPECT_EQ(card_->VerifyPin(&pin), CKR_OK);
    // Asked of the simulator and not of the driver, so a count that the driver had kept to itself
    // could not satisfy it.
    EXPECT_EQ(sim_->PinTries(0x11), 3u);
  }

  // Owns the simulated card. Open receives a bare pointer to it, so the object has to live as long
  // as the card sits in the reader.
  std::unique_ptr<IdPrimeSim> sim_;
  CCardGemplus* card_gemplus_ = nullptr;
  Bytes atr_ = IdPrimeSim::MdAtr();
};

TEST_F(GemplusPcsc, IdentityFilesAndPins) {
  Prepare();
  ASSERT_NO_FATAL_FAILURE(Start());
  CBuffer home;
  // With a buffer the call also returns the identifier of the application it selected; the other
  // tests pass nullptr when they need just the selection.
  ASSERT_EQ(card_gemplus_->SelectDefaultApplication(&home), CKR_OK);
  EXPECT_EQ(Bytes(home.GetData(), home.GetData() + home.GetLength()), IdPrimeSim::MdAid());
  // The version comes with the first application selection.
  ASSERT_EQ(card_->SelectApplication(home.GetData(), home.GetLength(), nullptr), CKR_OK);
  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 51);
  char serial[32] = {};
  // Goes in as the capacity and comes back as the number of characters, which is why the string
  // below is built from pointer and length.
  u32 length = sizeof serial;
  ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
  // From the card's serial file, and the model name from its entries.
  EXPECT_EQ(std::string(serial, length), HexOf(sim_->CardSerial()));
  char model[64] = {};
  // One byte less than the array, so the last zero of the initialiser survives and the text is
  // terminated even when it fills the space.
  card_->GetModel(model, sizeof model - 1);
  // The compared name is exactly 14 characters long, so any text that follows it is ignored.
  EXPECT_EQ(std::string(model).substr(0, 14), "IDPrime MD 840");
  // Selecting once more puts the card into a known state after the serial and model lookups,
  // before the chip is asked directly.
  ASSERT_EQ(card_->SelectApplication(home.GetData(), home.GetLength(), nullptr), CKR_OK);
  u8 chip[8];
  ASSERT_EQ(card_gemplus_->ReadChipSerial(chip, 8), CKR_OK);
  // The chip serial and the card serial are separate values in the simulator, so a driver that
  // mixed up the two reads would fail one of the comparisons.
  EXPECT_EQ(Bytes(chip, chip + 8), sim_->ChipSerial());
  u8 cardSerial[8];
  ASSERT_EQ(card_gemplus_->ReadCardSerial(cardSerial, 8), CKR_OK);
  EXPECT_EQ(Bytes(cardSerial, cardSerial + 8), sim_->CardSerial());
  // The PIN reference that Prepare set up and the Pin helper uses has to be the one the driver
  // itself picks for role 1.
  EXPECT_EQ(card_gemplus_->GetPinReference(1), 0x11);
  ASSERT_NO_FATAL_FAILURE(FilesAndPins());
  // Without a key the secure file is refused, never read in plain.
  Bytes data;
  // Start was called without key settings, so the driver has nothing to open a channel with and
  // has to report an error.
  EXPECT_EQ(Read(kSecureFile, &data, 16), CKR_DEVICE_ERROR);
  EXPECT_FALSE(card_gemplus_->SecureMessagingOn());
}

TEST_F(GemplusPcsc, EachSecureMessagingMethod) {
  for (Method method : {Method::Des, Method::Aes, Method::Ecc}) {
    SCOPED_TRACE(static_cast<int>(method));
    Prepare();
    // The argument is evaluated after Prepare and before the card goes in, so for Aes the
    // simulator already holds the AES master when it is opened.
    ASSERT_NO_FATAL_FAILURE(Start(Keys(method)));
    ASSERT_EQ(card_gemplus_->SelectDefaultApplication(nullptr), CKR_OK);
    Bytes data;
    // Nothing here forces the channel: the condition on the file makes the driver open it, which
    // the SecureMessagingOn check below confirms.
    ASSERT_EQ(Read(kSecureFile, &data, 500), CKR_OK);
    EXPECT_EQ(data, Bytes(500, 0x42));
    EXPECT_TRUE(card_gemplus_->SecureMessagingOn());
    const Bytes update(300, 0x6B);
    ASSERT_EQ(WriteAt(kSecureFile, update), CKR_OK);
    EXPECT_TRUE(std::equal(update.begin(), update.end(), sim_->FileContent(kSecureFile).begin()));
    // The same steps as in the plain test, now while the channel is open, so PIN commands and
    // access to unprotected files have to work beside it.
    ASSERT_NO_FATAL_FAILURE(FilesAndPins());
    // Together with the open session this shows that both sides kept their MAC state in step from
    // the first command to the last.
    EXPECT_EQ(sim_->BadMacCount(), 0u);
    EXPECT_TRUE(sim_->SessionOpen());
  }
}

TEST_F(GemplusPcsc, CardRefusesWrongMacAndReplayedCounter) {
  // In the first round one bit of the MAC is changed. In the second the bytes stay as they were,
  // so a stale counter is the only reason left to refuse them.
  for (bool replay : {false, true}) {
    SCOPED_TRACE(replay);
    Prepare();
    ASSERT_NO_FATAL_FAILURE(Start(Keys(Method::Aes)));
    ASSERT_TRUE(card_gemplus_->ForceSecureMessaging());
    Bytes data;
    // A short read, and the last exchange before the capture: any command sent after it would take
    // its place at the back of the received list.
    ASSERT_EQ(Read(kSecureFile, &data, 16), CKR_OK);
    // The last protected command as it went over the wire.
    Bytes captured = sim_->Received().back();
    // The class byte 0C marks an ISO 7816 command under secure messaging. On a plain command the
    // change below would not touch a MAC at all.
    ASSERT_EQ(captured[0], 0x0C);
    if (!replay) captured[captured.size() - 2] ^= 0x01;  // a MAC byte
    std::vector<u8> answer(64);
    ByteString command{static_cast<u32>(captured.size()), captured.data()};
    ByteString response{static_cast<u32>(answer.size()), answer.data()};
    // Sends the captured bytes as they stand, without wrapping them again. CKR_OK only says that
    // the exchange took place; the card's refusal is in the status word.
    ASSERT_EQ(card_->TransmitTraced(&command, &response), CKR_OK);
    ASSERT_EQ(response.length, 2u);
    // The shift binds tighter than the OR, so 69 and 88 combine to 6988, the ISO 7816 status for
    // incorrect secure messaging data objects.
    EXPECT_EQ(answer[0] << 8 | answer[1], 0x6988);
    EXPECT_EQ(sim_->BadMacCount(), 1u);
    // The card dropped the channel: the next protected command gets no
    // answer it could take for success.
    EXPECT_NE(Read(kSecureFile, &data, 16), CKR_OK);
  }
}

TEST_F(GemplusPcsc, WrongMasterKeyAndUntrustedTerminal) {
  for (Method method : {Method::Des, Method::Ecc}) {
    SCOPED_TRACE(static_cast<int>(method));
    Prepare();
    // Built while the card still has the matching master; the replacement below then changes the
    // card's side alone.
    const std::string keys = Keys(method, false);
    // The card has another master key than the configured one.
    Bytes other = gemplustest::DesMaster();
    // DES ignores the lowest bit of each key byte, so flipping that bit alone would leave the same
    // key. FF changes the effective bits as well.
    other[0] ^= 0xFF;
    sim_->SetMasterKey(other);
    ASSERT_NO_FATAL_FAILURE(Start(keys));
    ASSERT_EQ(card_gemplus_->SelectDefaultApplication(nullptr), CKR_OK);
    Bytes data;
    // The failed key exchange has to surface as an error of the read, with no second attempt in
    // plain.
    EXPECT_EQ(Read(kSecureFile, &data, 16), CKR_DEVICE_ERROR);
    EXPECT_FALSE(card_gemplus_->SecureMessagingOn());
    // The refusal comes at a different stage for each method: the 3DES exchange fails at mutual
    // authentication, the Ecc one at the terminal's certificate. A count of exactly one also rules
    // out silent retries.
    if (method == Method::Des) {
      EXPECT_EQ(sim_->MutualAuthenticateFailures(), 1u);
    } else {
      EXPECT_EQ(sim_->RefusedCertificates(), 1u);
    }
  }
}

// Malformed answers are the in-process tests' part; through pcscd the card
// drops off in the middle of a protected read.
TEST_F(GemplusPcsc, CardThatDropsOffUnderProtectionGivesAnError) {
  Prepare();
  ASSERT_NO_FATAL_FAILURE(Start(Keys(Method::Aes)));
  ASSERT_EQ(card_gemplus_->SelectDefaultApplication(nullptr), CKR_OK);
  ASSERT_TRUE(card_gemplus_->ForceSecureMessaging());
  // Armed once the channel is open, so the key exchange runs undisturbed and the card leaves at
  // the first READ BINARY, instruction B0.
  sim_->ArmOnInstruction(0xB0, CardSim::Hostile::Disconnect);
  Bytes data;
  // Any error will do, since the exact code depends on how the loss of the card reaches the
  // driver.
  EXPECT_NE(Read(kSecureFile, &data, 300), CKR_OK);
  // Read resizes the vector to the reported length, so this catches a driver that reports more
  // bytes than were requested.
  EXPECT_LE(data.size(), 300u);
  // The removal reaches the reader state through pcscd with some delay, so the condition is polled
  // and not checked once.
  EXPECT_TRUE(Eventually([&] { return !reader_->IsCardPresent(); }));
}

// Keys through pcscd, plain and under each key-exchange method: RSA keys
// imported and generated sign and decrypt what OpenSSL checks and made; EC
// keys (their curve needs the channel) sign and agree.
TEST_F(GemplusPcsc, KeyOperationsCheckedByOpenSsl) {
  using namespace gemplustest;  // NOLINT: the oracle helpers
  // The method in the plain row is not used, because `secure` is false and no keys are configured.
  const struct {
    const char* name;
    bool secure;
    Method method;
  } rounds[] = {{"plain", false, Method::Des}, {"3DES", true, Method::Des}, {"AES", true, Method::Aes}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    Prepare();
    // Has to agree with the modulusBits requested for reference 04 below.
    sim_->SetKeySize(0x04, 3072);
    ASSERT_NO_FATAL_FAILURE(Start(round.secure ? Keys(round.method) : std::string()));
    ASSERT_EQ(card_gemplus_->SelectDefaultApplication(nullptr), CKR_OK);
    if (round.secure) {
      // Opened up front, so the key commands go protected from the first one instead of waiting
      // for a condition to demand it.
      ASSERT_TRUE(card_gemplus_->ForceSecureMessaging());
    }
    PinRef pin = Pin("1234");
    const u8 kAccess[kAccessDescriptorSize] = {0x01, 0x01, 0x01, 0x01, 0x01};
    // Keys are addressed by their reference alone; the path itself stays empty.
    auto keyPath = [](u8 reference) {
      CardPath path{};
      path.value = path.inlineStorage;
      path.reference = reference;
      return path;
    };
    // RSA-2048 imported, RSA-3072 generated.
    PKey imported(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    auto record = std::make_unique<CardKeyPair>();
    RsaRecord(imported.get(), record.get());
    CardPath path = keyPath(0x03);
    // The record was value-initialised and `generate` was not set, so this call imports the key.
    // The next one sets the flag and has the card make its own.
    ASSERT_EQ(card_->GenerateKeyPair(record.get(), kAccess, &pin, &path), CKR_OK);
    auto generated = std::make_unique<CardKeyPair>();
    generated->keyType = 1;
    generated->generate = 1;
    generated->modulusBits = 3072;
    // The public exponent 65537 as big-endian bytes.
    Put(&generated->publicExponent, {0x01, 0x00, 0x01});
    path = keyPath(0x04);
    ASSERT_EQ(card_->GenerateKeyPair(generated.get(), kAccess, &pin, &path), CKR_OK);
    // Taken from the simulator and not from the record the driver filled, so the signatures are
    // checked against the key the card really holds.
    PKey onCard(static_cast<EVP_PKEY*>(sim_->PublicKeyOf(0x04)));
    ASSERT_TRUE(onCard);
    const Bytes digest = Digest(EVP_sha256(), "through pcscd");
    for (const auto& key : {std::make_pair(u8{0x03}, imported.get()), std::make_pair(u8{0x04}, onCard.get())}) {
      for (const bool pss : {false, true}) {
        // CKM_RSA_PKCS adds only the padding, so the caller supplies the DigestInfo: 19 bytes of
        // prefix and 32 of SHA-256, 51 in all. PSS takes the bare digest.
        Bytes input = pss ? digest : DigestInfo(EVP_sha256(), digest);
        Bytes signature(512);
        ByteString in{static_cast<u32>(input.size()), input.data()};
        ByteString out{512, signature.data()};
        path = keyPath(key.first);
        ASSERT_EQ(card_->Sign(pss ? CKM_RSA_PKCS_PSS : CKM_RSA_PKCS, &path, &pin, &in, &out), CKR_OK);
        // The length drops from the capacity of 512 to the size of the modulus: 256 bytes for the
        // 2048-bit key, 384 for the 3072-bit one.
        signature.resize(out.length);
        EXPECT_TRUE(VerifyRsa(key.second, EVP_sha256(), pss, digest, signature)) << int(key.first) << pss;
      }
      // The null entry stands for PKCS#1 v1.5 padding; the other two are OAEP with the given hash.
      for (const EVP_MD* oaep : {static_cast<const EVP_MD*>(nullptr), EVP_sha1(), EVP_sha256()}) {
        const Bytes message = {1, 2, 3, 4, 5, 6, 7, 8};
        Bytes cryptogram = Encrypt(key.second, oaep, message);
        EnginePaddingParameters parameters{};
        // For the null entry this yields SHA-1, which has no effect because the Decrypt call then
        // passes no parameters.
        parameters.hashAlg = oaep == EVP_sha256() ? CKM_SHA256 : CKM_SHA_1;
        Bytes plain(512);
        ByteString in{static_cast<u32>(cryptogram.size()), cryptogram.data()};
        ByteString out{512, plain.data()};
        path = keyPath(key.first);
        ASSERT_EQ(card_->Decrypt(oaep ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, oaep ? &parameters : nullptr, &path,
                                 &pin, &in, &out),
                  CKR_OK);
        plain.resize(out.length);
        EXPECT_EQ(plain, message);
      }
    }
    for (const Curve* curve : {&kP256, &kP384}) {
      // Ends the loop at the first curve in the plain round, since the simulated card makes EC
      // keys only under the channel.
      if (!round.secure) break;
      auto ec = std::make_unique<CardKeyPair>();
      ec->keyType = 2;
      ec->generate = 1;
      std::memcpy(ec->curve, curve->oid.data(), curve->oid.size());
      ec->curveLength = static_cast<u32>(curve->oid.size());
      // Both curves use reference 05, so the P-384 key is generated over the P-256 key without a
      // deletion in between.
      path = keyPath(0x05);
      ASSERT_EQ(card_->GenerateKeyPair(ec.get(), kAccess, &pin, &path), CKR_OK);
      PKey key(static_cast<EVP_PKEY*>(sim_->PublicKeyOf(0x05)));
      ASSERT_TRUE(key);
      // The hash is as wide as the curve: 32 bytes for P-256, 48 for P-384.
      const Bytes hash = Digest(curve->width == 32 ? EVP_sha256() : EVP_sha384(), "ecdsa");
      Bytes input = hash;
      Bytes signature(256);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      ByteString out{256, signature.data()};
      ASSERT_EQ(card_->Sign(CKM_ECDSA, &path, &pin, &in, &out), CKR_OK);
      signature.resize(out.length);
      EXPECT_TRUE(VerifyEcdsa(key.get(), hash, signature));
      PKey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->group));
      const Bytes point = EcPoint(peer.get());
      // Drops the format byte in front of the uncompressed point, leaving X and Y: 64 of 65 bytes
      // for P-256, 96 of 97 for P-384.
      Bytes xy(point.begin() + 1, point.end());
      Bytes secret(256);
      ByteString peerValue{static_cast<u32>(xy.size()), xy.data()};
      ByteString derived{256, secret.data()};
      // 0x1050 is CKM_ECDH1_DERIVE in PKCS#11.
      ASSERT_EQ(card_->DeriveKey(0x1050, &path, &pin, &peerValue, &derived), CKR_OK);
      secret.resize(derived.length);
      // OpenSSL combines the peer's private key with the card's public key, the card does the
      // reverse, and both have to reach the same secret.
      EXPECT_EQ(secret, Derive(peer.get(), key.get()));
    }
    // Deleted keys leave their references free.
    for (u8 reference : {u8{0x03}, u8{0x04}, u8{0x05}}) {
      // In the plain round no key was made at 05, and deleting it still has to return CKR_OK.
      path = keyPath(reference);
      EXPECT_EQ(card_->DeleteFile(&path, &pin), CKR_OK);
      EXPECT_FALSE(sim_->HasKey(reference));
    }
    EXPECT_EQ(sim_->BadMacCount(), 0u);
  }
}

// The IDPrime 940 P15 card (T=0, the PKCS#15 application) through pcscd,
// plain and under both key exchanges, whose authentication MAC takes no
// padding block: keys imported and generated sign, decrypt and agree as
// OpenSSL checks, their references are found free again after deletion,
// the administrator key is changed and unblocks the PIN.
TEST_F(GemplusPcsc, Idprime940P15KeysAndAdministrator) {
  using namespace gemplustest;  // NOLINT: the oracle helpers
  const struct {
    const char* name;
    bool secure;
    Method method;
  } rounds[] = {{"plain", false, Method::Des}, {"3DES", true, Method::Des}, {"AES", true, Method::Aes}};
  Bytes adminKey;
  // Gives the 24 bytes 30 to 47 in hex, the length that the administrator PinRef carries below.
  for (u8 i = 0; i < 24; ++i) adminKey.push_back(static_cast<u8>(0x30 + i));
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    // The ATR also goes into atr_, so the key settings made by Keys name this card and not the MD
    // one.
    Prepare(IdPrimeSim::P15Atr());
    sim_->SetAdminKey(adminKey);
    // Here 3072 bits belong to reference 07; reference 04 is generated with 2048, unlike in the
    // test before.
    sim_->SetKeySize(0x07, 3072);
    const std::string keys = round.secure ? Keys(round.method) : std::string();
    ASSERT_NO_FATAL_FAILURE(Start(keys));
    ASSERT_NE(dynamic_cast<CCardIdPrime940P15*>(card_.get()), nullptr);
    EXPECT_EQ(card_->GetCardType(), kCardTypeIdPrime940P15);
    // The first selection of the application reads the version.
    const Bytes aid = IdPrimeSim::P15Aid();
    ASSERT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
    u8 major = 0, minor = 0;
    card_->GetVersion(&major, &minor);
    // Both parts in one number: 4 * 100 + 51 = 451.
    EXPECT_EQ(major * 100 + minor, 451);
    char serial[32] = {};
    u32 length = sizeof serial;
    ASSERT_EQ(card_->GetSerialNumber(serial, &length), CKR_OK);
    EXPECT_EQ(std::string(serial, length), HexOf(sim_->CardSerial()));
    if (round.secure) {
      ASSERT_TRUE(card_gemplus_->ForceSecureMessaging());
      Bytes data;
      ASSERT_EQ(Read(kSecureFile, &data, 500), CKR_OK);
      EXPECT_EQ(data, Bytes(500, 0x42));
      EXPECT_EQ(sim_->MutualAuthenticateFailures(), 0u);
    }
    PinRef pin = Pin("1234");
    const u8 kAccess[kAccessDescriptorSize] = {0x01, 0x01, 0x01, 0x01, 0x01};
    auto keyPath = [](u8 reference) {
      CardPath path{};
      path.value = path.inlineStorage;
      path.reference = reference;
      return path;
    };
    // RSA-2048 imported at 03; generated at 04.
    PKey imported(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    auto record = std::make_unique<CardKeyPair>();
    RsaRecord(imported.get(), record.get());
    CardPath path = keyPath(0x03);
    ASSERT_EQ(card_->GenerateKeyPair(record.get(), kAccess, &pin, &path), CKR_OK);
    auto generated = std::make_unique<CardKeyPair>();
    generated->keyType = 1;
    generated->generate = 1;
    generated->modulusBits = 2048;
    Put(&generated->publicExponent, {0x01, 0x00, 0x01});
    path = keyPath(0x04);
    ASSERT_EQ(card_->GenerateKeyPair(generated.get(), kAccess, &pin, &path), CKR_OK);
    PKey onCard(static_cast<EVP_PKEY*>(sim_->PublicKeyOf(0x04)));
    ASSERT_TRUE(onCard);
    const Bytes digest = Digest(EVP_sha256(), "940 P15");
    for (const auto& key :
         {std::make_pair(u8{0x03}, imported.get()), std::make_pair(u8{0x04}, onCard.get())}) {
      for (const bool pss : {false, true}) {
        Bytes input = pss ? digest : DigestInfo(EVP_sha256(), digest);
        Bytes signature(512);
        ByteString in{static_cast<u32>(input.size()), input.data()};
        ByteString out{512, signature.data()};
        path = keyPath(key.first);
        ASSERT_EQ(card_->Sign(pss ? CKM_RSA_PKCS_PSS : CKM_RSA_PKCS, &path, &pin, &in, &out), CKR_OK);
        signature.resize(out.length);
        EXPECT_TRUE(VerifyRsa(key.second, EVP_sha256(), pss, digest, signature)) << int(key.first) << pss;
      }
      const Bytes message = {9, 8, 7, 6, 5};
      Bytes cryptogram = Encrypt(key.second, EVP_sha256(), message);
      EnginePaddingParameters parameters{};
      // Has to name the hash that Encrypt used; with another one the OAEP check would fail.
      parameters.hashAlg = CKM_SHA256;
      Bytes plain(512);
      ByteString in{static_cast<u32>(cryptogram.size()), cryptogram.data()};
      ByteString out{512, plain.data()};
      path = keyPath(key.first);
      ASSERT_EQ(card_->Decrypt(CKM_RSA_PKCS_OAEP, &parameters, &path, &pin, &in, &out), CKR_OK);
      plain.resize(out.length);
      EXPECT_EQ(plain, message);
    }
    {
      // RSA-3072 generated: v1.5 signature and OAEP with SHA-1.
      auto large = std::make_unique<CardKeyPair>();
      large->keyType = 1;
      large->generate = 1;
      large->modulusBits = 3072;
      Put(&large->publicExponent, {0x01, 0x00, 0x01});
      path = keyPath(0x07);
      ASSERT_EQ(card_->GenerateKeyPair(large.get(), kAccess, &pin, &path), CKR_OK);
      PKey key(static_cast<EVP_PKEY*>(sim_->PublicKeyOf(0x07)));
      ASSERT_TRUE(key);
      // A key of the wrong size would still give valid signatures, so the size is checked on its
      // own.
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 3072);
      Bytes input = DigestInfo(EVP_sha256(), digest);
      Bytes signature(512);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      ByteString out{512, signature.data()};
      ASSERT_EQ(card_->Sign(CKM_RSA_PKCS, &path, &pin, &in, &out), CKR_OK);
      signature.resize(out.length);
      EXPECT_TRUE(VerifyRsa(key.get(), EVP_sha256(), false, digest, signature));
      const Bytes message = {3, 0, 7, 2};
      Bytes cryptogram = Encrypt(key.get(), EVP_sha1(), message);
      EnginePaddingParameters parameters{};
      parameters.hashAlg = CKM_SHA_1;
      Bytes plain(512);
      ByteString cin{static_cast<u32>(cryptogram.size()), cryptogram.data()};
      ByteString cout{512, plain.data()};
      ASSERT_EQ(card_->Decrypt(CKM_RSA_PKCS_OAEP, &parameters, &path, &pin, &cin, &cout), CKR_OK);
      plain.resize(cout.length);
      EXPECT_EQ(plain, message);
    }
    for (const Curve* curve : {&kP256, &kP384}) {
      if (!round.secure) break;
      SCOPED_TRACE(curve->group);
      // Generated under the channel: ECDSA and ECDH.
      auto ec = std::make_unique<CardKeyPair>();
      ec->keyType = 2;
      ec->generate = 1;
      std::memcpy(ec->curve, curve->oid.data(), curve->oid.size());
      ec->curveLength = static_cast<u32>(curve->oid.size());
      path = keyPath(0x05);
      ASSERT_EQ(card_->GenerateKeyPair(ec.get(), kAccess, &pin, &path), CKR_OK);
      PKey key(static_cast<EVP_PKEY*>(sim_->PublicKeyOf(0x05)));
      ASSERT_TRUE(key);
      const Bytes hash = Digest(curve->width == 32 ? EVP_sha256() : EVP_sha384(), "ecdsa");
      Bytes input = hash;
      Bytes signature(256);
      ByteString in{static_cast<u32>(input.size()), input.data()};
      ByteString out{256, signature.data()};
      ASSERT_EQ(card_->Sign(CKM_ECDSA, &path, &pin, &in, &out), CKR_OK);
      signature.resize(out.length);
      EXPECT_TRUE(VerifyEcdsa(key.get(), hash, signature));
      PKey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->group));
      const Bytes point = EcPoint(peer.get());
      Bytes xy(point.begin() + 1, point.end());
      Bytes secret(256);
      ByteString peerValue{static_cast<u32>(xy.size()), xy.data()};
      ByteString derived{256, secret.data()};
      ASSERT_EQ(card_->DeriveKey(0x1050, &path, &pin, &peerValue, &derived), CKR_OK);
      secret.resize(derived.length);
      EXPECT_EQ(secret, Derive(peer.get(), key.get()));
      // Imported with its private value: the card signs with it.
      PKey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->group));
      // Hides the RSA key of the same name from the outer scope, which is not needed inside this
      // loop.
      auto imported = std::make_unique<CardKeyPair>();
      imported->keyType = 2;
      std::memcpy(imported->curve, curve->oid.data(), curve->oid.size());
      imported->curveLength = static_cast<u32>(curve->oid.size());
      const Bytes ownPoint = EcPoint(own.get());
      imported->coordinateLength = curve->width;
      // X follows the format byte and Y follows X. For P-384 they are bytes 1 to 48 and 49 to 96
      // of the point.
      std::memcpy(imported->x, ownPoint.data() + 1, curve->width);
      std::memcpy(imported->y, ownPoint.data() + 1 + curve->width, curve->width);
      BIGNUM* priv = nullptr;
      EVP_PKEY_get_bn_param(own.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv);
      // Pads on the left to the full width. Without the padding, a private value with a leading
      // zero byte would come out shorter and no longer match privateLength.
      BN_bn2binpad(priv, imported->privateValue, static_cast<int>(curve->width));
      BN_clear_free(priv);
      imported->privateLength = curve->width;
      path = keyPath(0x06);
      ASSERT_EQ(card_->GenerateKeyPair(imported.get(), kAccess, &pin, &path), CKR_OK);
      signature.assign(256, 0);
      // The previous Sign lowered the length and the vector was cut to it, so both are restored to
      // 256 before the next signature. The input still points at the same hash.
      out = ByteString{256, signature.data()};
      ASSERT_EQ(card_->Sign(CKM_ECDSA, &path, &pin, &in, &out), CKR_OK);
      signature.resize(out.length);
      // Checked with the key made by OpenSSL, which shows that the private value reached the card
      // intact.
      EXPECT_TRUE(VerifyEcdsa(own.get(), hash, signature));
    }
    // The key-container file names 03 and 04 for one identifier: both in
    // use, then 03 is free again once deleted.
    Bytes containers;
    for (u8 reference : {u8{0x03}, u8{0x04}}) {
      const Bytes body = {0x30, 0x05, 0x0C, 0x03, 'k',  'e',  'y',  0x30,      0x0A, 0x04, 0x01,
                          0x01, 0x03, 0x02, 0x05, 0x20, 0x02, 0x01, reference, 0xA1, 0x0C, 0x30,
                          0x0A, 0x30, 0x04, 0x04, 0x02, 0x3F, 0x00, 0x02,      0x02, 0x08, 0x00};
      containers.push_back(0x30);
      // One length byte is enough in DER, as the body has 33 bytes and the short form reaches 127.
      containers.push_back(static_cast<u8>(body.size()));
      containers.insert(containers.end(), body.begin(), body.end());
    }
    // The two entries take 2 * (2 + 33) = 70 bytes; the other 58 are zeros, so the driver has to
    // stop at the end of the entries and not at the end of the file.
    containers.resize(128, 0);
    sim_->AddFile(0x5034, containers, 0x00, 0x00);
    const u8 root[] = {0x3F, 0x00};
    card_->SetSerialNumber(root, sizeof root);
    // The identifier 01 asked for, of 2048 bits.
    auto wanted = [](CardPath* path) {
      *path = CardPath{};
      // The assignment above cleared the pointer, so it is set again before the identifier is
      // stored. The whole record is rebuilt for the second search, because the first may have
      // changed it.
      path->value = path->inlineStorage;
      path->length = 1;
      path->value[0] = 0x01;
      path->maxLength = 2048;
    };
    CardPath free{};
    wanted(&free);
    card_->RememberPublicKey(nullptr);
    EXPECT_EQ(card_->FindFreeFileId(0, 0x40000 | 0x8000000, 0, &free), CKR_DEVICE_MEMORY_CARD);
    // 05 and 06 stand last because they exist only in the secure rounds; the plain round can then
    // stop at 05 with its own three keys deleted.
    for (u8 reference : {u8{0x03}, u8{0x04}, u8{0x07}, u8{0x05}, u8{0x06}}) {
      if (reference == 0x05 && !round.secure) break;
      path = keyPath(reference);
      EXPECT_EQ(card_->DeleteFile(&path, &pin), CKR_OK);
      EXPECT_FALSE(sim_->HasKey(reference));
    }
    wanted(&free);
    ASSERT_EQ(card_->FindFreeFileId(0, 0x40000 | 0x8000000, 0, &free), CKR_OK);
    // 04 is free by now as well, so this also fixes the choice: the first matching entry is taken.
    EXPECT_EQ(free.reference, 0x03u);
    // The administrator key: changed, then it unblocks the blocked PIN.
    PinRef admin{};
    admin.kind = kPinKindOfficer;
    admin.reference = kPinKindOfficer;
    admin.length = 24;
    // The key is binary, so it is copied by its fixed length and not through the Pin helper, which
    // measures text.
    std::memcpy(admin.value, adminKey.data(), 24);
    PinRef next = admin;
    next.value[0] ^= 0xFF;
    ASSERT_EQ(card_->ChangePin(&admin, &next), CKR_OK);
    // The current key goes first and the new one second; the simulator has to hold the new one
    // afterwards.
    EXPECT_EQ(Bytes(next.value, next.value + 24), sim_->AdminKey());
    EXPECT_EQ(card_->VerifyPin(&next), CKR_OK);
    PinRef wrong = Pin("0000");
    for (int i = 0; i < 3; ++i) card_->VerifyPin(&wrong);
    EXPECT_EQ(sim_->PinTries(0x11), 0u);
    PinRef fresh = Pin("8642");
    // The administrator key takes the place that the unblocking code has in FilesAndPins. The
    // counter below confirms that the card was unblocked by this route.
    ASSERT_EQ(card_->UnblockPin(&next, &fresh), CKR_OK);
    EXPECT_EQ(sim_->AdminUnblocks(), 1u);
    EXPECT_EQ(card_->VerifyPin(&fresh), CKR_OK);
    EXPECT_EQ(sim_->BadMacCount(), 0u);
  }
}

}  // namespace

// The .NET card through the real pcscd and a vpcd reader holding the
// card-module simulator: recognition by ATR, every method round-tripping
// (one of them long enough to go in chunks), exceptions with the garbage
// collection of version 7 cards, PIN roles changing the card's state and
// counters, key pairs made on the card or on the host that sign and decrypt
// as OpenSSL expects, files with compressed certificates, and erasing.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardDotNet.h"
#include "pcsc/CardFamilyPcsc.h"
#include "sim/DotNetSim.h"

namespace {

using Bytes = std::vector<u8>;

// The user PIN is accepted straight after Insert without any set-up, so it has to equal the PIN
// the simulator starts with for role 1; kRolePin stands the same way to role 4.
const Bytes kUserPin = {'1', '2', '3', '4'};
const Bytes kRolePin = {'5', '6', '7', '8'};
const Bytes kAdminKey(24, 0x00);

// The value is copied without a length check, so it must fit PinRef's value array; bytes past the
// length stay zero from the initialiser. The result comes back by value, and callers that need a
// pointer keep it in a named variable.
PinRef Pin(u8 kind, u8 role, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = role;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}
// Kind and role number go in fixed pairs: user with 1, officer with 2, second with 4. The same
// role numbers index the simulator's Tries, Pin and Authenticated, so a changed pair here would
// make those checks look at another role.
PinRef User(const Bytes& value = kUserPin) { return Pin(kPinKindUser, 1, value); }
PinRef Admin(const Bytes& value = kAdminKey) { return Pin(kPinKindOfficer, 2, value); }
PinRef Role4(const Bytes& value = kRolePin) { return Pin(kPinKindSecond, 4, value); }

CardPath TextPath(const std::string& text) {
  CardPath path{};
  CardPathSet(&path, reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()));
  return path;
}

CardPath KeyPath(u8 container, u8 spec) {
  CardPath path{};
  path.value = path.inlineStorage;
  // The container number goes in the high byte and the key spec in the low one: container 5 with
  // spec 1 gives 0x0501.
  path.reference = (u32{container} << 8) | spec;
  return path;
}

// The PKCS#1 v1.5 block of a SHA-256 DigestInfo, as a profile builds it.
Bytes Pkcs1SignatureBlock(const Bytes& digest, size_t size) {
  const Bytes prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes info = prefix;
  info.insert(info.end(), digest.begin(), digest.end());
  // Starting from all 0xFF leaves only the fixed bytes to set. With size 128 the info is 19 + 32 =
  // 51 bytes, so the zero separator lands at 127 - 51 = 76, the padding fills 2 to 75 and the info
  // starts at 77. The size must leave room for at least eight padding bytes, as PKCS#1 v1.5
  // demands.
  Bytes block(size, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[size - info.size() - 1] = 0x00;
  std::copy(info.begin(), info.end(), block.end() - static_cast<std::ptrdiff_t>(info.size()));
  return block;
}

// Declared here because SignsAndDecrypts calls it before its definition below. Both unnamed
// namespace blocks are one and the same namespace within a source file, so declaration and
// definition match.
Bytes Sha256(const Bytes& data);

// Tests act through the card object and then look into the simulator behind it, so a method that
// answers well but changes nothing is still caught. GoogleTest builds a new fixture for each test,
// so no PIN, file or key carries over. Set-up calls such as SetVersion or SetFile may come before
// Insert; Card() may be used only after it.
class DotNetPcsc : public CardFamilyPcsc {
 protected:
  // The card goes in and the factory makes its card object.
  void Insert() {
    // A fatal assertion leaves only the function it stands in. That is why the call is wrapped
    // here, and why tests wrap Insert and SignsAndDecrypts in the same macro.
    ASSERT_NO_FATAL_FAILURE(Open(&card_sim_));
    ASSERT_TRUE(card_->IsType(kCardTypeDotNet));
  }
  // The cast is unchecked and relies on the type check in Insert; a test that replaces card_ must
  // put in the same class.
  CCardDotNet* Card() { return static_cast<CCardDotNet*>(card_.get()); }

  // The PIN is taken by value so that a temporary such as User(wrong) can be passed while
  // VerifyPin gets the address of a live object.
  CK_RV Verify(PinRef pin) { return Card()->VerifyPin(&pin); }

  // Asks for an RSA key under the user PIN and returns the card object's answer unjudged, so that
  // tests can expect success or failure themselves. The caller's structure is cleared first, and
  // whatever it held is lost.
  CK_RV Generate(u8 container, u8 spec, CardKeyPair* key, u32 bits = 1024) {
    std::memset(key, 0, sizeof *key);
    key->keyType = kCardKeyRsa;
    key->generate = 1;
    key->modulusBits = bits;
    // The exponent is the three bytes 01 00 01, or 65537; the middle byte is already zero from the
    // memset.
    key->publicExponent.length = 3;
    key->publicExponent.value[0] = 0x01;
    key->publicExponent.value[2] = 0x01;
    CardPath path = KeyPath(container, spec);
    PinRef pin = User();
    return Card()->GenerateKeyPair(key, nullptr, &pin, &path);
  }

  // A signature PKCS#1 v1.5 block signed raw, and a PKCS#1 v1.5 cryptogram
  // of OpenSSL deciphered raw, with the key of the container.
  void SignsAndDecrypts(u8 container, u8 spec, u32 bytes) {
    const Bytes message = {'v', 'e', 'm', 'o', 'x'};
    // The block is as long as the modulus, 128 bytes for a 1024-bit key, because a raw signature
    // adds no padding of its own.
    Bytes block = Pkcs1SignatureBlock(Sha256(message), bytes);
    Bytes signature(bytes);
    ByteString in{static_cast<u32>(block.size()), block.data()};
    // The length goes in as the room in the buffer and comes back as the number of bytes written,
    // which is why it is checked again after the call.
    ByteString out{bytes, signature.data()};
    CardPath path = KeyPath(container, spec);
    PinRef pin = User();
    ASSERT_EQ(Card()->Sign(3, &path, &pin, &in, &out), CKR_OK);
    ASSERT_EQ(out.length, bytes);
    // The simulator is given the message and not the block, so an error in the padding or the
    // digest built above would show here too.
    EXPECT_TRUE(card_sim_.VerifyPkcs1Sha256(container, spec, message, signature));

    const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes cryptogram = card_sim_.EncryptPkcs1(container, spec, secret);
    ASSERT_EQ(cryptogram.size(), bytes);
    Bytes plain(bytes);
    ByteString cin{bytes, cryptogram.data()};
    ByteString pout{bytes, plain.data()};
    ASSERT_EQ(Card()->Decrypt(3, nullptr, &path, &pin, &cin, &pout), CKR_OK);
    ASSERT_EQ(pout.length, bytes);
    // Raw deciphering leaves the padding in place: 00 02, nonzero random bytes, a zero, then the
    // secret. Of 128 bytes the secret is thus the last 8, at 120 to 127, and only the fixed ends
    // can be compared.
    EXPECT_EQ(plain[0], 0x00);
    EXPECT_EQ(plain[1], 0x02);
    EXPECT_EQ(Bytes(plain.end() - 8, plain.end()), secret);
  }

  DotNetSim card_sim_;
};

}  // namespace

#include <openssl/evp.h>

namespace {

Bytes Sha256(const Bytes& data) {
  // SHA-256 gives exactly 32 bytes, so the buffer is sized beforehand and the length reported in n
  // is not needed.
  Bytes digest(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return digest;
}

TEST_F(DotNetPcsc, IsRecognisedByItsAtrAndReadsItsVersion) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  char model[32] = {};
  Card()->GetModel(model, 12);
  // The string is built with an explicit length of 12, so the comparison does not depend on
  // GetModel writing a terminator.
  EXPECT_EQ(std::string(model, 12), "IDPrime .NET");
  u8 major = 0;
  u8 minor = 0;
  Card()->GetVersion(&major, &minor);
  EXPECT_EQ(major, 7);
  EXPECT_EQ(minor, 10);
  EXPECT_FALSE(Card()->UsePinPad());
}

// Every method of the card-module service, each checked by what the card
// answered or what changed on it.
TEST_F(DotNetPcsc, EveryMethodRoundTrips) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  const Bytes big(700, 0x5C);
  struct Row {
    u16 method;
    std::function<void()> run;
  };
  // The rows run in this order and build on each other: the user PIN is verified before files are
  // touched, the directory exists before its file, and container 3 is made before its role is set
  // and its key used. Moving a row can break later ones. A failed assertion leaves only its own
  // lambda, so one early failure may be followed by others.
  const std::vector<Row> rows = {
      {kDotNetGetVersion,
       [&] {
         char text[24];
         ASSERT_EQ(Card()->ModuleGetVersion(text, sizeof text), CKR_OK);
         EXPECT_STREQ(text, "7.1.0.5");
       }},
      {kDotNetVerifyPin,
       [&] {
         ASSERT_EQ(Card()->ModuleVerifyPin(1, kUserPin.data(), 4), CKR_OK);
         EXPECT_TRUE(card_sim_.Authenticated(1));
       }},
      {kDotNetGetTriesRemaining,
       [&] {
         u32 tries = 0;
         ASSERT_EQ(Card()->GetTriesRemaining(1, &tries), CKR_OK);
         EXPECT_EQ(tries, 3u);
       }},
      {kDotNetGetChallenge,
       [&] {
         u8 challenge[8];
         ASSERT_EQ(Card()->ModuleGetChallenge(challenge, 8), CKR_OK);
       }},
      {kDotNetGetRoleChallenge,
       [&] {
         u8 challenge[8];
         ASSERT_EQ(Card()->GetRoleChallenge(2, challenge, 8), CKR_OK);
       }},
      {kDotNetExternalAuthenticate,
       [&] {
         // The administrator goes through the general VerifyPin instead of a direct call; the
         // check after each row proves that it reached the card as an external authentication.
         ASSERT_EQ(Verify(Admin()), CKR_OK);
         EXPECT_TRUE(card_sim_.Authenticated(2));
       }},
      {kDotNetAuthenticate,
       [&] {
         ASSERT_EQ(Card()->Authenticate(0, 4, kRolePin.data(), 4, nullptr, nullptr), CKR_OK);
         EXPECT_TRUE(card_sim_.Authenticated(4));
       }},
      {kDotNetDeauthenticate,
       [&] {
         ASSERT_EQ(Card()->Deauthenticate(4), CKR_OK);
         EXPECT_FALSE(card_sim_.Authenticated(4));
       }},
      {kDotNetQueryFreeSpace,
       [&] {
         u32 space[3] = {};
         ASSERT_EQ(Card()->QueryFreeSpace(space, 3), CKR_OK);
         EXPECT_EQ(space[1], 15u);
       }},
      {kDotNetQueryKeySizes,
       [&] {
         u32 sizes[4] = {};
         ASSERT_EQ(Card()->QueryKeySizes(sizes, 4), CKR_OK);
         EXPECT_EQ(sizes[0], 1024u);
         EXPECT_EQ(sizes[1], 2048u);
       }},
      {kDotNetSetCardProperty,
       [&] {
         u8 value[] = {0xAB, 0xCD};
         ASSERT_EQ(Card()->SetCardProperty(0x20, value, 2, 0, nullptr), CKR_OK);
       }},
      {kDotNetGetCardProperty,
       [&] {
         u8 value[8] = {};
         // The length starts as the room available, 8, and must come back as 2, the size of the
         // value the row before stored.
         u32 length = sizeof value;
         ASSERT_EQ(Card()->GetCardProperty(0x20, 0, value, &length), CKR_OK);
         EXPECT_EQ(Bytes(value, value + length), (Bytes{0xAB, 0xCD}));
       }},
      {kDotNetCreateDirectory,
       [&] {
         const u8 rules[] = {6, 6, 4};
         ASSERT_EQ(Card()->ModuleCreateDirectory("vmx", rules, 3), CKR_OK);
         EXPECT_TRUE(card_sim_.HasDirectory("vmx"));
       }},
      {kDotNetCreateFile,
       [&] {
         const u8 rules[] = {6, 6, 4};
         ASSERT_EQ(Card()->ModuleCreateFile("vmx\\data", rules, 3, 16), CKR_OK);
         // A new file has its full size at once, here 16 zero bytes; the next row writes 700 bytes
         // over it and so shows that a write can also make it longer.
         EXPECT_EQ(card_sim_.File("vmx\\data"), Bytes(16, 0));
       }},
      {kDotNetWriteFile,
       [&] {
         // The simulator's chunk counter runs on from earlier calls, so only the difference
         // counts: the 700 bytes must take three chunks.
         const u32 chunks = card_sim_.Chunks();
         ASSERT_EQ(Card()->WriteCardFile("vmx\\data", big.data(), static_cast<u32>(big.size())), CKR_OK);
         EXPECT_EQ(card_sim_.File("vmx\\data"), big);
         EXPECT_EQ(card_sim_.Chunks() - chunks, 3u);
       }},
      {kDotNetReadFile,
       [&] {
         Bytes back(1000);
         u32 length = static_cast<u32>(back.size());
         ASSERT_EQ(Card()->ReadCardFile("vmx\\data", back.data(), &length), CKR_OK);
         back.resize(length);
         EXPECT_EQ(back, big);
       }},
      {kDotNetGetFiles,
       [&] {
         char list[64];
         ASSERT_EQ(Card()->GetFiles("vmx", list, sizeof list), CKR_OK);
         EXPECT_STREQ(list, "data");
         // The names form a list of terminated strings closed by an empty one. "data" fills 0 to
         // 3, its terminator is at 4, and the zero at 5 ends the list.
         EXPECT_EQ(list[5], 0);
       }},
      {kDotNetDeleteFile,
       [&] {
         ASSERT_EQ(Card()->ModuleDeleteFile("vmx\\data"), CKR_OK);
         EXPECT_FALSE(card_sim_.HasFile("vmx\\data"));
       }},
      {kDotNetDeleteDirectory,
       [&] {
         ASSERT_EQ(Card()->ModuleDeleteDirectory("vmx"), CKR_OK);
         EXPECT_FALSE(card_sim_.HasDirectory("vmx"));
       }},
      {kDotNetCreateCapiContainer,
       [&] {
         // No key data is passed, so the card has to make the 1024-bit key itself.
         ASSERT_EQ(Card()->CreateCapiContainer(3, false, 1, 1024, nullptr, 0), CKR_OK);
         EXPECT_TRUE(card_sim_.HasKey(3, 1));
       }},
      {kDotNetGetCapiContainer,
       [&] {
         Bytes value(1046);
         u32 length = static_cast<u32>(value.size());
         ASSERT_EQ(Card()->GetCapiContainer(3, value.data(), &length), CKR_OK);
         // A 1024-bit modulus alone takes 128 bytes, so with 7 bytes more the answer must be at
         // least 135 long; this also guards the four bytes compared next.
         ASSERT_GE(length, 7u + 128u);
         EXPECT_EQ(Bytes(value.begin(), value.begin() + 4), (Bytes{0x03, 0x01, 0x01, 0x01}));
       }},
      {kDotNetSetContainerProperty,
       [&] {
         u8 role = 4;
         ASSERT_EQ(Card()->SetContainerProperty(3, 1, &role, 1, 0, nullptr), CKR_OK);
         EXPECT_EQ(card_sim_.ContainerRole(3), 4);
       }},
      {kDotNetGetContainerProperty,
       [&] {
         u8 role = 0;
         u32 length = 1;
         ASSERT_EQ(Card()->GetContainerProperty(3, 1, 0, &role, &length), CKR_OK);
         EXPECT_EQ(role, 4);
       }},
      {kDotNetPrivateKeyDecrypt,
       [&] {
         // An earlier row gave the container to role 4, and another had dropped that role's
         // authentication, so its PIN is verified again before the key is used.
         ASSERT_EQ(Verify(Role4()), CKR_OK);
         Bytes input(128, 0);
         // The input is the number 2 in big-endian form, which is below any 1024-bit modulus as
         // raw RSA requires. The result is always the full 128 bytes, whatever its value.
         input[127] = 2;
         u8 out[128];
         u32 length = sizeof out;
         ASSERT_EQ(Card()->PrivateKeyDecrypt(3, 1, input.data(), 128, out, &length), CKR_OK);
         EXPECT_EQ(length, 128u);
       }},
      {kDotNetDeleteCapiContainer,
       [&] {
         ASSERT_EQ(Card()->DeleteCapiContainer(3), CKR_OK);
         EXPECT_FALSE(card_sim_.HasKey(3, 1));
       }},
      {kDotNetChangeReferenceData,
       [&] {
         const Bytes next = {'4', '3', '2', '1'};
         // From here on kUserPin is no longer the card's PIN, so rows that present it must stand
         // above this one.
         ASSERT_EQ(Card()->ChangeReferenceData(0, 1, kUserPin.data(), 4, next.data(), 4), CKR_OK);
         EXPECT_EQ(card_sim_.Pin(1), next);
       }},
      {kDotNetChangeAuthenticator,
       [&] {
         PinRef unblock = Admin();
         PinRef fresh = Role4({'9', '9', '9', '9'});
         ASSERT_EQ(Card()->UnblockPin(&unblock, &fresh), CKR_OK);
         EXPECT_EQ(card_sim_.Pin(4), (Bytes{'9', '9', '9', '9'}));
       }},
      {kDotNetForceGarbageCollector,
       [&] {
         ASSERT_EQ(Card()->ForceGarbageCollection(), CKR_OK);
         // The count of exactly one also shows that no earlier row ended in an exception that sets
         // off a collection.
         EXPECT_EQ(card_sim_.GarbageCollections(), 1u);
       }},
  };
  // A row lost or added by mistake fails here; a new method needs both its row and this number.
  EXPECT_EQ(rows.size(), 28u);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "method " << std::hex << row.method);
    row.run();
    const auto& calls = card_sim_.Calls();
    // The call log is never cleared in this test, so this proves that the method was sent by now,
    // not that this very row sent it.
    EXPECT_NE(std::find(calls.begin(), calls.end(), row.method), calls.end());
  }
}

// Each exception answers with its code; IO, Cryptographic and OutOfMemory
// make a version 7 card collect its garbage and refresh its information
// first, a version 6 card only refresh.
TEST_F(DotNetPcsc, ExceptionsMapAsTheTableSays) {
  struct Row {
    u16 type;
    CK_RV rv;
    bool collects;
  };
  // Four of the six types answer 0x30, CKR_DEVICE_ERROR, so for them it is the collection and the
  // status word that tell one case from another.
  const Row rows[] = {
      {0x4697, 0xA0, false}, {0xE14E, 0x31, true},  {0x3BBE, 0x30, true},
      {0x8FEB, 0x30, true},  {0x07EB, 0x30, false}, {0x1234, 0x30, false},
  };
  ASSERT_NO_FATAL_FAILURE(Insert());
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "exception " << std::hex << row.type);
    const u32 before = card_sim_.GarbageCollections();
    const size_t calls = card_sim_.Calls().size();
    card_sim_.ThrowNext(kDotNetDeauthenticate, row.type);
    EXPECT_EQ(Card()->Deauthenticate(1), row.rv);
    EXPECT_EQ(card_sim_.GarbageCollections() - before, row.collects ? 1u : 0u);
    // The refresh asks for the version, the free space and the key sizes.
    EXPECT_EQ(card_sim_.Calls().size() - calls, row.collects ? 5u : 1u);
    // The exception type must outlast the collection and the refresh, although those later calls
    // succeed.
    EXPECT_EQ(Card()->GetLastStatusWord(), row.type);
  }
}

TEST_F(DotNetPcsc, AVersion6CardRefreshesWithoutCollecting) {
  // The version is set before the card goes in, so that the card object never sees the simulator's
  // default one.
  card_sim_.SetVersion("6.0.2.1");
  ASSERT_NO_FATAL_FAILURE(Insert());
  const size_t calls = card_sim_.Calls().size();
  card_sim_.ThrowNext(kDotNetVerifyPin, 0xE14E);
  EXPECT_EQ(Card()->ModuleVerifyPin(1, kUserPin.data(), 4), 0x31u);
  EXPECT_EQ(card_sim_.GarbageCollections(), 0u);
  // Four calls are the failed one and the three of the refresh, one fewer than on version 7
  // because no collection is sent.
  EXPECT_EQ(card_sim_.Calls().size() - calls, 4u);
}

TEST_F(DotNetPcsc, UserPinCountsDownChangesAndIsUnblockedByTheAdministrator) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  const Bytes wrong = {'0', '0', '0', '0'};
  EXPECT_EQ(Verify(User(wrong)), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_sim_.Tries(1), 2u);
  PinRef user = User();
  EXPECT_EQ(Card()->GetPinTries(&user, false), 2u);
  EXPECT_EQ(Verify(User()), CKR_OK);
  // A correct PIN puts the counter back from 2 to 3, which the count of wrong tries below relies
  // on.
  EXPECT_EQ(card_sim_.Tries(1), 3u);

  PinRef old = User();
  PinRef fresh = User({'2', '4', '6', '8'});
  ASSERT_EQ(Card()->ChangePin(&old, &fresh), CKR_OK);
  EXPECT_EQ(card_sim_.Pin(1), (Bytes{'2', '4', '6', '8'}));
  // Changing the PIN also ends the role's authentication, so a caller has to verify the new PIN
  // before going on.
  EXPECT_FALSE(card_sim_.Authenticated(1));

  // From 3 tries two wrong PINs leave 1 and answer incorrect; the third takes the last try and
  // already answers locked. After that even the right PIN is refused as locked.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Verify(User(wrong)), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(Verify(User(wrong)), CKR_PIN_LOCKED_CARD);
  EXPECT_EQ(card_sim_.Tries(1), 0u);
  EXPECT_EQ(Verify(User({'2', '4', '6', '8'})), CKR_PIN_LOCKED_CARD);

  PinRef unblock = Admin();
  PinRef again = User({'1', '1', '1', '1'});
  ASSERT_EQ(Card()->UnblockPin(&unblock, &again), CKR_OK);
  // Unblocking does two things at once: it sets the new PIN and fills the counter again.
  EXPECT_EQ(card_sim_.Tries(1), 3u);
  EXPECT_EQ(Verify(User({'1', '1', '1', '1'})), CKR_OK);
  // A wrong administrator key is refused.
  PinRef badKey = Admin(Bytes(24, 0x42));
  PinRef other = User({'7', '7', '7', '7'});
  EXPECT_NE(Card()->UnblockPin(&badKey, &other), CKR_OK);
  // A refused unblock must leave the PIN as it was.
  EXPECT_EQ(card_sim_.Pin(1), (Bytes{'1', '1', '1', '1'}));
}

TEST_F(DotNetPcsc, AdministratorKeyAuthenticatesAndChanges) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  EXPECT_EQ(Verify(Admin(Bytes(24, 0x42))), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_sim_.Tries(2), 2u);
  EXPECT_EQ(Verify(Admin()), CKR_OK);
  EXPECT_TRUE(card_sim_.Authenticated(2));
  Bytes next(24);
  // The bytes run from 0x10 to 0x27 and are all different, so a swapped or dropped byte would show
  // in the comparison.
  for (size_t i = 0; i < next.size(); ++i) next[i] = static_cast<u8>(0x10 + i);
  PinRef old = Admin();
  PinRef fresh = Admin(next);
  ASSERT_EQ(Card()->ChangePin(&old, &fresh), CKR_OK);
  EXPECT_EQ(card_sim_.Pin(2), next);
  EXPECT_EQ(Verify(Admin(next)), CKR_OK);
  PinRef unblock = Admin(next);
  PinRef key = Admin(kAdminKey);
  // The administrator key cannot be unblocked with itself, even when the right key is given;
  // ChangePin above is the way to replace it.
  EXPECT_EQ(Card()->UnblockPin(&unblock, &key), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(DotNetPcsc, RolePinVerifiesChangesWithTheSessionKeyAndUnblocks) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  EXPECT_EQ(Verify(Role4({'0'})), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_sim_.Tries(4), 2u);
  EXPECT_EQ(Verify(Role4()), CKR_OK);
  EXPECT_TRUE(card_sim_.Authenticated(4));
  // Nine characters replace four, so the change is also tried with a PIN of another length.
  const Bytes next = {'r', 'o', 'l', 'e', '-', 'f', 'o', 'u', 'r'};
  PinRef old = Role4();
  PinRef fresh = Role4(next);
  ASSERT_EQ(Card()->ChangePin(&old, &fresh), CKR_OK);
  EXPECT_EQ(card_sim_.Pin(4), next);
  EXPECT_FALSE(card_sim_.Authenticated(4));
  // A wrong old PIN: the authenticator does not match, a try is gone.
  PinRef wrongOld = Role4({'x'});
  PinRef other = Role4({'y', 'y'});
  // A change with a wrong old PIN counts like a wrong PIN: the counter goes from 3 to 2 and the
  // stored PIN stays.
  EXPECT_EQ(Card()->ChangePin(&wrongOld, &other), CKR_PIN_INCORRECT_CARD);
  EXPECT_EQ(card_sim_.Tries(4), 2u);
  EXPECT_EQ(card_sim_.Pin(4), next);

  PinRef unblock = Admin();
  PinRef reset = Role4({'4', '4', '4', '4'});
  ASSERT_EQ(Card()->UnblockPin(&unblock, &reset), CKR_OK);
  EXPECT_EQ(card_sim_.Pin(4), (Bytes{'4', '4', '4', '4'}));
  EXPECT_EQ(card_sim_.Tries(4), 3u);
}

TEST_F(DotNetPcsc, KeyPairMadeOnTheCardSignsAndDecrypts) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  auto key = std::make_unique<CardKeyPair>();
  ASSERT_EQ(Generate(2, 2, key.get()), CKR_OK);
  EXPECT_TRUE(card_sim_.HasKey(2, 2));
  EXPECT_FALSE(card_sim_.KeyImported(2, 2));
  EXPECT_EQ(key->modulusBits, 1024u);
  EXPECT_EQ(key->modulus.length, 128u);
  EXPECT_EQ(key->publicExponent.length, 3u);
  // The bits of 0xC00000 mark a key made on the card; for an imported key the next test expects
  // them clear. The low byte of the flags holds the kind of PIN that guards the key.
  EXPECT_EQ(key->objectFlags & 0xC00000u, 0xC00000u);
  EXPECT_EQ(key->objectFlags & 0x18000000u, 0x18000000u);
  EXPECT_EQ(key->objectFlags & 0xFFu, kPinKindUser);
  ASSERT_NO_FATAL_FAILURE(SignsAndDecrypts(2, 2, 128));

  // A fresh card object reads the key back from the container.
  card_.reset(new CCardDotNet(reader_.get()));
  u8 atr[16];
  u32 n = sizeof atr;
  reader_->ReadAtr(atr, &n);
  ASSERT_EQ(Card()->SetAtr(atr, n), CKR_OK);
  auto again = std::make_unique<CardKeyPair>();
  std::memset(again.get(), 0, sizeof *again);
  CardPath path = KeyPath(2, 2);
  ASSERT_EQ(Card()->ReadPublicKey(&path, again.get()), CKR_OK);
  EXPECT_EQ(Bytes(again->modulus.value, again->modulus.value + 128),
            Bytes(key->modulus.value, key->modulus.value + 128));
  EXPECT_EQ(again->objectFlags & 0xC00000u, 0xC00000u);
  path = KeyPath(2, 1);
  // The container holds a key under spec 2 only, and asking for spec 1 must fail instead of
  // returning the other key.
  EXPECT_EQ(Card()->ReadPublicKey(&path, again.get()), CKR_FUNCTION_FAILED);
}

TEST_F(DotNetPcsc, KeyPairMadeOnTheHostWhenTheCardRefusesIsImported) {
  card_sim_.SetGenerationFails(true);
  ASSERT_NO_FATAL_FAILURE(Insert());
  auto key = std::make_unique<CardKeyPair>();
  // The caller sees plain success although the card refused; only the flags and the simulator's
  // import mark tell where the key was made.
  ASSERT_EQ(Generate(5, 1, key.get()), CKR_OK);
  EXPECT_TRUE(card_sim_.KeyImported(5, 1));
  EXPECT_EQ(key->objectFlags & 0xC00000u, 0u);
  EXPECT_EQ(key->objectFlags & 0x3C000000u, 0x3C000000u);
  // The host's copy of the private parts is gone.
  EXPECT_EQ(key->privateExponent.length, 0u);
  EXPECT_EQ(key->prime1.length, 0u);
  // The bytes themselves are checked too, since a length of zero alone could leave the prime in
  // memory.
  EXPECT_EQ(Bytes(key->prime1.value, key->prime1.value + 16), Bytes(16, 0));
  ASSERT_NO_FATAL_FAILURE(SignsAndDecrypts(5, 1, 128));
  // Read again from a card of version 7 the key still shows as imported.
  Card()->ClearContainerCache();
  auto again = std::make_unique<CardKeyPair>();
  std::memset(again.get(), 0, sizeof *again);
  CardPath path = KeyPath(5, 1);
  ASSERT_EQ(Card()->ReadPublicKey(&path, again.get()), CKR_OK);
  EXPECT_EQ(again->objectFlags & 0xC00000u, 0u);
}

TEST_F(DotNetPcsc, AFailedImportLeavesNoContainer) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  // Each call arms one exception: the first meets the card's own generation, the second the import
  // that follows it. Type 0x8FEB is the one the exception table answers with CKR_DEVICE_ERROR.
  card_sim_.ThrowNext(kDotNetCreateCapiContainer, 0x8FEB);
  card_sim_.ThrowNext(kDotNetCreateCapiContainer, 0x8FEB);
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->generate = 1;
  key->modulusBits = 1024;
  CardPath path = KeyPath(6, 1);
  PinRef pin = User();
  // The card's generation is refused, and so is the import of the host's
  // key.
  EXPECT_EQ(Card()->GenerateKeyPair(key.get(), nullptr, &pin, &path), CKR_DEVICE_ERROR);
  EXPECT_FALSE(card_sim_.HasKey(6, 1));
  // The deletion has to be the last call sent, so that nothing after it can leave a half-made
  // container behind.
  EXPECT_EQ(card_sim_.Calls().back(), kDotNetDeleteCapiContainer);
}

TEST_F(DotNetPcsc, KeyOfAnotherRoleGetsItsContainerRole) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  auto key = std::make_unique<CardKeyPair>();
  std::memset(key.get(), 0, sizeof *key);
  key->keyType = kCardKeyRsa;
  key->generate = 1;
  key->modulusBits = 1024;
  CardPath path = KeyPath(7, 1);
  PinRef pin = User();
  // The user is verified here because the PIN passed to GenerateKeyPair is that of role 4, which
  // sets who may use the key.
  ASSERT_EQ(Card()->VerifyPin(&pin), CKR_OK);
  PinRef role = Role4();
  ASSERT_EQ(Card()->GenerateKeyPair(key.get(), nullptr, &role, &path), CKR_OK);
  EXPECT_EQ(card_sim_.ContainerRole(7), 4);
  EXPECT_EQ(key->objectFlags & 0xFFu, kPinKindSecond);
}

TEST_F(DotNetPcsc, FilesAreCreatedWrittenCompressedAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  PinRef pin = User();
  ASSERT_EQ(Card()->VerifyPin(&pin), CKR_OK);
  // A certificate-like file: repetitive, so that it compresses.
  Bytes certificate(1200);
  for (size_t i = 0; i < certificate.size(); ++i)
    certificate[i] = static_cast<u8>("0123456789ABCDEF"[i % 16]);
  CardPath path = TextPath("mscp\\kxc00");
  const u8 access[3] = {kPinKindUser, kPinKindUser, 0xFF};
  ByteString data{static_cast<u32>(certificate.size()), certificate.data()};
  ASSERT_EQ(Card()->CreateFile(0, &data, access, nullptr, &path), CKR_OK);
  ASSERT_TRUE(card_sim_.HasFile("mscp\\kxc00"));
  // The access bytes become the card's rules one by one: the two user entries each give 0x07 and
  // the 0xFF entry gives 0x01.
  EXPECT_EQ(card_sim_.FileRules("mscp\\kxc00"), (Bytes{0x07, 0x07, 0x01}));
  const Bytes stored = card_sim_.File("mscp\\kxc00");
  // The file on the card is shorter than the 1200 bytes given and starts with 0x01, yet ReadFile
  // returns the full content, so callers never see the compressed form.
  EXPECT_LT(stored.size(), certificate.size());
  EXPECT_EQ(stored[0], 0x01);
  Bytes back(2048);
  ByteString out{static_cast<u32>(back.size()), back.data()};
  ASSERT_EQ(Card()->ReadFile(&path, &out, nullptr, 0), CKR_OK);
  back.resize(out.length);
  EXPECT_EQ(back, certificate);

  // Other files are kept as they are.
  Bytes plain(400, 0x33);
  CardPath other = TextPath("mscp\\notes");
  ByteString plainData{static_cast<u32>(plain.size()), plain.data()};
  ASSERT_EQ(Card()->CreateFile(0, &plainData, access, nullptr, &other), CKR_OK);
  EXPECT_EQ(card_sim_.File("mscp\\notes"), plain);
  EXPECT_TRUE(Card()->FileExists("mscp\\notes"));
  EXPECT_FALSE(Card()->FileExists("mscp\\absent"));
  ASSERT_EQ(Card()->DeleteFile(&other, nullptr), CKR_OK);
  EXPECT_FALSE(card_sim_.HasFile("mscp\\notes"));
  Bytes none(16);
  ByteString missing{16, none.data()};
  EXPECT_EQ(Card()->ReadFile(&other, &missing, nullptr, 0), CKR_DEVICE_ERROR);
}

TEST_F(DotNetPcsc, ErasingLeavesAnEmptyContainerMap) {
  card_sim_.SetFile("mscp\\kxc00", Bytes(300, 1));
  card_sim_.SetFile("mscp\\ksc01", Bytes(30, 2));
  card_sim_.SetFile("mscp\\vmq00", Bytes(10, 3));
  // The map starts with two entries of 86 bytes, filled so that old content would be noticed;
  // erasing must leave a single entry of zeros.
  card_sim_.SetFile("mscp\\cmapfile", Bytes(86 * 2, 0x7E));
  ASSERT_NO_FATAL_FAILURE(Insert());
  PinRef pin = User();
  ASSERT_EQ(Card()->EraseCard(&pin), CKR_OK);
  EXPECT_TRUE(card_sim_.HasDirectory("mscp"));
  EXPECT_FALSE(card_sim_.HasFile("mscp\\kxc00"));
  EXPECT_FALSE(card_sim_.HasFile("mscp\\ksc01"));
  EXPECT_FALSE(card_sim_.HasFile("mscp\\vmq00"));
  EXPECT_EQ(card_sim_.File("mscp\\cmapfile"), Bytes(86, 0));
  PinRef wrong = User({'9'});
  // Erasing depends on the PIN: a wrong one is answered like any failed verification.
  EXPECT_EQ(Card()->EraseCard(&wrong), CKR_PIN_INCORRECT_CARD);
}

TEST_F(DotNetPcsc, CardIdIsWrittenAndReadAsTheSerialNumber) {
  ASSERT_NO_FATAL_FAILURE(Insert());
  PinRef pin = User();
  ASSERT_EQ(Card()->WriteCardId("31415926", 8, &pin), CKR_OK);
  // An all-digit number is written as 0x08, then two digits to a byte, 31 41 59 26, and filled
  // with 0xFF up to 16 bytes.
  EXPECT_EQ(card_sim_.File("cardid"), (Bytes{0x08, 0x31, 0x41, 0x59, 0x26, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  char text[32] = {};
  u32 length = sizeof text;
  ASSERT_EQ(Card()->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "31415926");
  ASSERT_EQ(Card()->WriteCardId("ABC", 3, &pin), CKR_OK);
  // With letters the leading 0x08 is absent: "ABC" starts the file at once as AB CF, the odd last
  // digit being filled up with F.
  EXPECT_EQ(card_sim_.File("cardid")[0], 0xAB);
  EXPECT_EQ(card_sim_.File("cardid")[1], 0xCF);
  // With room for only 6 characters the end of the number is returned: the file reads ABCFFF and
  // so on, so its first six would be "ABCFFF", but its last six are "FFFFFF".
  length = 6;
  ASSERT_EQ(Card()->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "FFFFFF");
}

}  // namespace

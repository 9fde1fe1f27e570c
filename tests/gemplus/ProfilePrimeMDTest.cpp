// The IDPrime MD profile on a Gemplus IDPrime MD card against the
// in-process simulator with its minidriver file system: the card
// information, PINs and labels, keys generated and imported into
// containers, certificates, data objects and labels, the cache counters
// each change moves, the IDPrime SIS key map, and the token reset.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <ctime>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardIdPrimeMd.h"
#include "cards/CardTestSupport.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "gemplus/GemplusKeyOracle.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfilePrimeMD.h"
#include "sim/IdPrimeSim.h"

namespace {

using gemplustest::Put;

// A card that refuses to erase or overwrite its keys once told to.
class KeyKeepingSim : public IdPrimeSim {
 public:
  // Until this is called the simulator answers as usual, so a test can first generate a key. From
  // then on instructions EB, ED and DB all get status 6985 (conditions of use not satisfied),
  // whatever their parameters.
  void RefuseKeyErase() {
    for (u8 ins : {0xEB, 0xED, 0xDB})
      SetHandler(ins, [](const SimApdu&) { return SimResponse::Status(0x6985); });
  }
};

// Fixture with one simulated card, one reader and the profile under test. Make() has to run before
// profile_ is used. Tests check results from two sides: through the profile's calls, and straight
// in the simulator's files and keys, which shows what really reached the card.
class PrimeMd : public ConfigTestRoot {
 protected:
  // Some tests call this again in mid-body to go on with a new simulator. The old card_ and
  // profile_ stay in place until the next Make(), so Make() has to follow before the profile is
  // used again.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    sim_ = std::make_unique<IdPrimeSim>();
    // The two PIN values must agree with what Pin() hands out: "1234" for kind 1 and "567890" for
    // the other kind.
    sim_->SetPin(0x11, "1234", "87654321");
    sim_->SetPin(0x83, "567890", "87654321");
    sim_->SetChaining(true);
    // kCardChunk, and with it the read limit in the file list test, holds for this transfer size.
    // Change both together.
    reader_.SetMaxTransfer(255);
    // The reader gets a plain pointer while sim_ keeps the ownership, so a test that replaces sim_
    // must set this pointer again.
    reader_.card = sim_.get();
  }
  // The profile holds a plain pointer to the card object, so it is released first.
  void TearDown() override {
    profile_.reset();
    card_.reset();
    TraceSetCallback(saved_);
    ConfigTestRoot::TearDown();
  }
  // Loads the profile from the simulator's present state. Pass install as false when the test has
  // already placed its own files or wants to reload a card that is in use. A second call on the
  // same simulator acts like a fresh start of the program with the same card.
  void Make(const std::string& version = "v4.51", bool install = true) {
    sim_->SetVersionText(version);
    if (install) sim_->InstallMinidriver();
    // The old profile points to the old card object, so it goes before card_ is replaced on the
    // next line.
    profile_.reset();
    card_ = std::make_unique<CCardIdPrimeMd>(&reader_, IdPrimeSim::MdAtr().data(),
                                             static_cast<u32>(IdPrimeSim::MdAtr().size()), nullptr);
    profile_ = std::make_unique<CProfilePrimeMD>(card_.get(), nullptr);
    // A failed ASSERT leaves just this helper, not the test that called it. Callers therefore wrap
    // Make() in ASSERT_NO_FATAL_FAILURE, or they would go on with a profile that did not load.
    ASSERT_EQ(profile_->Initialize(), CKR_OK) << TraceLines::Dump();
  }
  // A second process: a new card object and profile on the same card.
  std::unique_ptr<CProfilePrimeMD> Second(std::unique_ptr<CCardIdPrimeMd>* card) {
    *card = std::make_unique<CCardIdPrimeMd>(&reader_, IdPrimeSim::MdAtr().data(),
                                             static_cast<u32>(IdPrimeSim::MdAtr().size()), nullptr);
    // The new profile points to the card object handed out through the parameter. The caller must
    // declare that holder before the profile, and must reset the profile before passing the same
    // holder in again.
    auto profile = std::make_unique<CProfilePrimeMD>(card->get(), nullptr);
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(profile->Initialize(), CKR_OK);
    return profile;
  }
  // Gives a new PinRef on each call, as the profile takes it by a pointer it may write through.
  // The value is copied without a closing zero; its length field marks the end.
  static PinRef Pin(u8 kind = 1) {
    PinRef pin{};
    pin.kind = kind;
    const char* value = kind == 1 ? "1234" : "567890";
    pin.length = static_cast<u32>(std::strlen(value));
    std::memcpy(pin.value, value, pin.length);
    return pin;
  }
  // The result points into the string and copies nothing, so the string must outlive each use of
  // the ByteString. This overload keeps zero bytes, which identifiers such as 00 FF need.
  static ByteString Text(const std::string& text) {
    return ByteString{static_cast<u32>(text.size()), reinterpret_cast<u8*>(const_cast<char*>(text.data()))};
  }
  // Serves string literals, whose storage lasts for the whole run. The length comes from strlen,
  // so text after a zero byte would be lost.
  static ByteString Text(const char* text) {
    return ByteString{static_cast<u32>(std::strlen(text)), reinterpret_cast<u8*>(const_cast<char*>(text))};
  }
  // A temporary string would be gone before the ByteString is used. Deleting this overload turns
  // that mistake into a compile error, which is why tests first store built strings in a named
  // variable.
  static ByteString Text(std::string&&) = delete;
  // Generates a 2048-bit RSA pair whose two halves share the identifier and the label. Just the
  // private half gets kObjectPrivate, and just its path is returned. With the default label an
  // empty text is passed, and no labels file is then created.
  CK_RV GenerateRsa(const std::string& id, u32 usage, u8 pinKind, CardPath* path, const std::string& label = "") {
    auto record = std::make_unique<CardKeyPair>();
    record->keyType = kCardKeyRsa;
    record->modulusBits = 2048;
    // 01 00 01 is the exponent 65537, most significant byte first.
    Put(&record->publicExponent, {0x01, 0x00, 0x01});
    const ByteString keyId = Text(id);
    const ByteString name = Text(label);
    PinRef pin = Pin(pinKind);
    CardPath publicPath{};
    return profile_->GenerateKeyPair(record.get(), &keyId, &name, &name, usage, usage | kObjectPrivate, &pin,
                                     &publicPath, path);
  }
  // Parses file 0202 as it lies in the simulator, so the counters are those on the card and not
  // the copy held by profile_. Tests take one reading before a change and compare it with one
  // after.
  MdCacheFile CardCache() const {
    MdCacheFile file;
    const Bytes& bytes = sim_->FileContent(0x0202);
    file.Parse(bytes.data(), static_cast<u32>(bytes.size()));
    return file;
  }
  // Walks one kind of object from cursor 0: 0 for data objects, 1 for certificates, 2 for public
  // keys, other values for private keys. The walk stops at the first result other than CKR_OK, so
  // an error also just shortens the list; the limit of 200 ends a walk whose cursor does not
  // advance.
  std::vector<std::string> Entries(u32 kind) {
    std::vector<std::string> out;
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    PinRef pin = Pin();
    for (int guard = 0; guard < 200; ++guard) {
      CK_RV rv = kind == 0   ? profile_->NextDataObject(&cursor, &entry)
                 : kind == 1 ? profile_->NextCertificate(&cursor, &entry)
                 : kind == 2 ? profile_->NextPublicKey(&cursor, &entry)
                             : profile_->NextPrivateKey(&cursor, &entry, &pin);
      if (rv != CKR_OK) break;
      // An entry is named by its identifier if it has one, else by its label. Keys therefore show
      // up as "abc" and data objects as "object 0".
      out.emplace_back(reinterpret_cast<const char*>(entry.id.value ? entry.id.value : entry.label.value),
                       entry.id.value ? entry.id.length : entry.label.length);
    }
    return out;
  }
  // Works on a copy of the path because ReadData takes it by a non-const pointer. A failed read
  // gives an empty result, the same as an empty value, so compare with content that is not empty.
  Bytes Read(const CardPath& entryPath) {
    CardPath path;
    CardPathCopy(&path, entryPath);
    Bytes buffer(8192);
    ByteString out{static_cast<u32>(buffer.size()), buffer.data()};
    PinRef pin = Pin();
    if (profile_->ReadData(&path, &out, &pin, 0) != CKR_OK) return {};
    buffer.resize(out.length);
    return buffer;
  }

  // Members are destroyed in reverse order of declaration: the profile, then the card, the
  // simulator and last the reader. Each object thus goes before the one it points to; keep this
  // order.
  ScriptReader reader_;
  std::unique_ptr<IdPrimeSim> sim_;
  std::unique_ptr<CCardIdPrimeMd> card_;
  std::unique_ptr<CProfilePrimeMD> profile_;
  TraceOutputCallback saved_ = nullptr;
  // The card's READ BINARY size at the reader's 255-byte transfers.
  static constexpr u32 kCardChunk = 252;
};

// Labels fill all 32 characters with trailing blanks and have no closing zero, so the strings
// below are built from the array's full size. "IDPrime MD (Identification)" has 27 characters and
// gets 5 blanks; the signature label has 22 and gets 10.
TEST_F(PrimeMd, LoadsTheCardInformationAndNamesThePins) {
  ASSERT_NO_FATAL_FAILURE(Make());
  EXPECT_FALSE(profile_->IsSis());
  EXPECT_EQ(profile_->ModelName(), "IDPrime MD");
  EXPECT_EQ(profile_->ContainerMap().size(), 15u);
  EXPECT_EQ(profile_->GetPinCount(), 2u);
  char label[32];
  ASSERT_EQ(profile_->GetPinLabel(1, label, sizeof label, true), CKR_OK);
  EXPECT_EQ(std::string(label, sizeof label), "IDPrime MD (Identification)     ");
  ASSERT_EQ(profile_->GetPinLabel(2, label, sizeof label, true), CKR_OK);
  EXPECT_EQ(std::string(label, sizeof label), "IDPrime MD (Signature)          ");
  PinInfo info{};
  ASSERT_EQ(profile_->GetPinInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.minLength, 4);
  EXPECT_EQ(info.maxLength, 16);
  EXPECT_EQ(info.flags & kPinFlagInitialized, kPinFlagInitialized);
  EXPECT_EQ(info.flags & kPinFlagLocal, 0u);
  PinInfo second{};
  ASSERT_EQ(profile_->GetPinInfo(2, &second), CKR_OK);
  // The flag that was absent for PIN 1 is set here: kPinFlagLocal tells the two user PINs apart.
  EXPECT_EQ(second.flags & kPinFlagLocal, kPinFlagLocal);
  PinInfo officer{};
  ASSERT_EQ(profile_->GetPinInfo(kPinKindOfficer, &officer), CKR_OK);
  EXPECT_EQ(officer.minLength, 24);
  EXPECT_EQ(officer.flags, kPinFlagInitialized | kPinFlagCaseSensitive);
  // Both PINs are unblocked by the administrator key only.
  u32 length = 0, mode = 0;
  EXPECT_TRUE(profile_->UseChallengeResponse(1, &length, &mode));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(mode, 180u);
  PinInfo none{};
  EXPECT_EQ(profile_->GetPinInfo(4, &none), CKR_FUNCTION_FAILED);
}

TEST_F(PrimeMd, StoredLabelAndMinorVersionDecideTheTokenLabel) {
  // The file is two leading bytes and a label field of 32, 34 bytes in all. "Team card" takes 9 of
  // the 32, and blanks fill the other 23.
  Bytes info = {0x01, 0x20};
  const std::string stored = "Team card";
  info.insert(info.end(), stored.begin(), stored.end());
  info.resize(34, ' ');
  sim_->InstallMinidriver();
  // Placed before Make(), which is then told not to install the file system again, so the profile
  // finds this file when it loads.
  sim_->AddListedFile(0x7001, "p11", "tinfo", info);
  ASSERT_NO_FATAL_FAILURE(Make("v4.51", false));
  char label[32];
  ASSERT_EQ(profile_->GetPinLabel(0, label, sizeof label, false), CKR_OK);
  EXPECT_EQ(std::string(label, 9), "Team card");

  // A blank label keeps the model name; an even tens digit is an SIS card.
  SetUp();
  Bytes blank = {0x01, 0x20};
  blank.resize(34, ' ');
  sim_->InstallMinidriver();
  sim_->AddListedFile(0x7001, "p11", "tinfo", blank);
  // Minor version 21 has the tens digit 2, which is even, so the card counts as SIS. The 51 and 31
  // used in other tests have 5 and 3.
  ASSERT_NO_FATAL_FAILURE(Make("v4.21", false));
  EXPECT_TRUE(profile_->IsSis());
  ASSERT_EQ(profile_->GetPinLabel(0, label, sizeof label, false), CKR_OK);
  EXPECT_EQ(std::string(label, 11), "IDPrime SIS");
}

TEST_F(PrimeMd, GeneratedKeysLiveInContainersNamedAfterTheirIds) {
  ASSERT_NO_FATAL_FAILURE(Make());
  CardPath path{};
  ASSERT_EQ(GenerateRsa("abc", kObjectEncrypt | kObjectSign, 1, &path), CKR_OK) << TraceLines::Dump();
  // Container 0, exchange slot: 0x10 + 2 * 0. Each container has two references on this version,
  // the even one for exchange and the odd one for signature.
  EXPECT_EQ(path.reference, 0x10u);
  // The name is made of a fixed prefix, the container's index and the identifier.
  ASSERT_EQ(profile_->ContainerMap()[0].NameBytes(), "Vemox-0-abc");
  EXPECT_EQ(profile_->ContainerMap()[0].exchangeKeyBits, 2048);
  // Generating a key changes the containers but adds no file to the list, since no label was
  // given. Just the first counter moves.
  EXPECT_EQ(CardCache().containersFreshness, 1);
  EXPECT_EQ(CardCache().filesFreshness, 0);
  // A signature key of PIN 2 goes to the next container's signature slot.
  CardPath second{};
  // The explicit length 2 is needed because the text begins with a zero byte, where a plain
  // literal would end.
  ASSERT_EQ(GenerateRsa(std::string("\x00\xFF", 2), kObjectSign, 2, &second), CKR_OK) << TraceLines::Dump();
  // Container 1, signature slot: 0x10 + 2 * 1 + 1 = 0x13.
  EXPECT_EQ(second.reference, 0x13u);
  // The bytes 00 FF are not printable, so the name carries them in Base64: AP8=.
  EXPECT_EQ(profile_->ContainerMap()[1].NameBytes(), "Vemox-1-AP8=");
  EXPECT_EQ(profile_->ContainerMap()[1].signatureKeyBits, 2048);
  EXPECT_EQ(profile_->ContainerRecords()[1].bytes[1], 0x02);  // PIN 2's credential bit
  // An identifier in use is refused.
  CardPath again{};
  // The identifier alone decides. The request differs from the first key in its usage and is
  // refused all the same.
  EXPECT_EQ(GenerateRsa("abc", kObjectSign, 1, &again), CKR_ATTRIBUTE_VALUE_INVALID);

  EXPECT_EQ(Entries(3), (std::vector<std::string>{"abc", std::string("\x00\xFF", 2)}));
  EXPECT_EQ(Entries(2).size(), 2u);
  // The key signs with the card's key.
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  PinRef pin = Pin();
  ASSERT_EQ(profile_->NextPrivateKey(&cursor, &entry, &pin), CKR_OK);
  EXPECT_EQ(entry.flags & 0xFF, 1u);
  EXPECT_EQ(entry.flags & kObjectModifiable, kObjectModifiable);
  EXPECT_EQ(entry.flags & 0x3C000000u, 0x3C000000u);
  // A second process sees the change through the cache file.
  std::unique_ptr<CCardIdPrimeMd> otherCard;
  auto other = Second(&otherCard);
  EXPECT_EQ(other->ContainerMap()[0].NameBytes(), "Vemox-0-abc");
  // The second profile has just loaded the current counters, so it sees no change yet.
  EXPECT_FALSE(other->IsUpdateCounterChanged(false));
  CardPath third{};
  ASSERT_EQ(GenerateRsa("third", kObjectEncrypt, 1, &third), CKR_OK) << TraceLines::Dump();
  // The first question after the other profile's key reports the change and takes over the new
  // counters, so the same question right after it gives false.
  EXPECT_TRUE(other->IsUpdateCounterChanged(false));
  EXPECT_FALSE(other->IsUpdateCounterChanged(false));
}

// A certificate goes to its file in the minidriver's compressed form (01 00,
// the plain length, a zlib stream), also one that does not shrink, and
// reads back as the DER written.
TEST_F(PrimeMd, CertificatesAreStoredCompressed) {
  ASSERT_NO_FATAL_FAILURE(Make());
  CardPath key{};
  ASSERT_EQ(GenerateRsa("k1", kObjectEncrypt, 1, &key), CKR_OK) << TraceLines::Dump();
  // A DER sequence header with the length 0x0254, which is 596. With its own 4 bytes the
  // certificate has 600 bytes, or 0x0258.
  Bytes der = {0x30, 0x82, 0x02, 0x54};
  // A simple generator with a fixed start value gives the same noise in each run. Taking the top
  // byte of each step leaves zlib nothing to shorten, which is the case this test is after.
  u32 noise = 0x12345678;
  for (u32 i = 0; i < 0x254; ++i) {
    noise = noise * 1103515245u + 12345u;
    der.push_back(static_cast<u8>(noise >> 24));
  }
  const ByteString id = Text("k1");
  const ByteString value{static_cast<u32>(der.size()), der.data()};
  const ByteString label = Text("big");
  PinRef pin = Pin();
  CardPath certPath{};
  ASSERT_EQ(profile_->WriteCertificate(0, &label, &id, &value, 0, &pin, &certPath), CKR_OK) << TraceLines::Dump();
  const Bytes& stored = sim_->FileContent(0xC000);
  // Stops the test on a short file before the first four bytes are taken from it.
  ASSERT_GT(stored.size(), 4u);
  // The plain length 600 is stored low byte first: 0x0258 becomes 58 02.
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 4), Bytes({0x01, 0x00, 0x58, 0x02}));
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile_->NextCertificate(&cursor, &entry), CKR_OK);
  EXPECT_EQ(Read(entry.path), der);
}

TEST_F(PrimeMd, CertificatesDataObjectsAndLabelsMoveTheCounters) {
  ASSERT_NO_FATAL_FAILURE(Make());
  CardPath key{};
  ASSERT_EQ(GenerateRsa("k1", kObjectEncrypt, 1, &key, "mine"), CKR_OK) << TraceLines::Dump();
  const MdCacheFile afterKey = CardCache();
  // ListedFile gives 0 for a name that is not in the list. The label "mine" has made the labels
  // file necessary.
  EXPECT_NE(sim_->ListedFile("Vemox", "labels"), 0);

  const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x05};
  const ByteString id = Text("k1");
  const ByteString value{static_cast<u32>(der.size()), const_cast<u8*>(der.data())};
  const ByteString certLabel = Text("my cert");
  PinRef pin = Pin();
  CardPath certPath{};
  ASSERT_EQ(profile_->WriteCertificate(0, &certLabel, &id, &value, 0, &pin, &certPath), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->ListedFile("mscp", "kxc00"), 0xC000);
  EXPECT_EQ(CardCache().containersFreshness, afterKey.containersFreshness + 1);
  // A new certificate file enters the list and a label is stored too, so this asks for at least
  // one step and not for an exact number.
  EXPECT_GE(CardCache().filesFreshness, afterKey.filesFreshness + 1);
  EXPECT_EQ(profile_->ContainerMap()[0].flags, kMdContainerValid | kMdContainerDefault);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile_->NextCertificate(&cursor, &entry), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.label.value), entry.label.length), "my cert");
  EXPECT_EQ(Read(entry.path), der);
  PinRef again = Pin();
  // The container of "k1" already has its certificate, so writing one again for the same
  // identifier is refused.
  EXPECT_EQ(profile_->WriteCertificate(0, &certLabel, &id, &value, 0, &again, &certPath),
            CKR_ATTRIBUTE_VALUE_INVALID);

  // Data objects: created, read, changed, deleted; the index is reused.
  const MdCacheFile beforeData = CardCache();
  CardPath data[3];
  for (int i = 0; i < 3; ++i) {
    // Kept in a named variable because the ByteString made from it points into it until
    // CreateDataObject returns.
    const std::string text = "value " + std::to_string(i);
    const ByteString v = Text(text);
    const std::string name = "object " + std::to_string(i);
    const ByteString l = Text(name);
    const ByteString app = Text("app");
    PinRef p = Pin();
    ASSERT_EQ(profile_->CreateDataObject(kDataTypePlain, &l, &app, nullptr, &v, kObjectModifiable, &p, &data[i]),
              CKR_OK)
        << TraceLines::Dump();
  }
  // One step of the files counter for each of the three objects.
  EXPECT_EQ(CardCache().filesFreshness, beforeData.filesFreshness + 3);
  // The number in the name and the file identifier go together: index 1 is dat01 and 0xD000 + 1.
  EXPECT_EQ(sim_->ListedFile("Vemox", "dat01"), 0xD001);
  EXPECT_EQ(Read(data[1]), Bytes({'v', 'a', 'l', 'u', 'e', ' ', '1'}));
  const std::vector<std::string> labels = Entries(0);
  // Four objects of the profile's own come first, from TokenSerialNumber to UpdateCount, and then
  // the three created above: 4 + 3 = 7.
  ASSERT_GE(labels.size(), 7u);
  EXPECT_EQ(labels[0], "TokenSerialNumber");
  EXPECT_EQ(labels[3], "UpdateCount");
  EXPECT_EQ(labels[4], "object 0");
  PinRef p = Pin();
  const ByteString changed = Text("changed");
  ASSERT_EQ(profile_->UpdateValue(&data[2], 0, &changed, &p), CKR_OK);
  EXPECT_EQ(Read(data[2]), Bytes({'c', 'h', 'a', 'n', 'g', 'e', 'd'}));
  // The second argument is the kind of object, numbered as in Entries(): 3 is a private key, whose
  // value cannot be changed.
  EXPECT_EQ(profile_->UpdateValue(&key, 3, &changed, &p), CKR_ATTRIBUTE_READ_ONLY);
  ASSERT_EQ(profile_->DeleteDataObject(&data[1], &p), CKR_OK);
  EXPECT_FALSE(sim_->HasFile(0xD001));
  CardPath reused{};
  const ByteString v = Text("again");
  ASSERT_EQ(profile_->CreateDataObject(kDataTypePlain, nullptr, nullptr, nullptr, &v, 0, &p, &reused), CKR_OK);
  // The first two path bytes are the file identifier, high byte first: D0 and 01 give 0xD001. That
  // is the gap left by the deleted object, taken before a new index after dat02.
  EXPECT_EQ(reused.value[0] << 8 | reused.value[1], 0xD001) << TraceLines::Dump();
  // Only PIN 1 guards data objects.
  PinRef second = Pin(2);
  CardPath refused{};
  EXPECT_EQ(profile_->CreateDataObject(kDataTypePlain, nullptr, nullptr, nullptr, &v, 0, &second, &refused),
            CKR_FUNCTION_FAILED);

  // Deleting the key empties the container and its labels.
  ASSERT_EQ(profile_->DeleteCertificate(&certPath, &p), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->ListedFile("mscp", "kxc00"), 0);
  ASSERT_EQ(profile_->DeletePrivateKey(&key, &p), CKR_OK) << TraceLines::Dump();
  EXPECT_TRUE(profile_->ContainerMap()[0].IsEmpty());
  // Asks the simulator itself, so the key is gone from the card and not just from the profile's
  // container map.
  EXPECT_FALSE(sim_->HasKey(0x10));
}

TEST_F(PrimeMd, KeyReferencesByVersionAndKeyMap) {
  ASSERT_NO_FATAL_FAILURE(Make("v4.51"));
  // 0x10 + 2 * 3 = 0x16 for the exchange key of container 3, and one more for its signature key.
  EXPECT_EQ(profile_->KeyReference(3, 1, true, 2048), 0x16);
  EXPECT_EQ(profile_->KeyReference(3, 1, false, 2048), 0x17);
  SetUp();
  ASSERT_NO_FATAL_FAILURE(Make("v4.31"));
  // With minor version 31 the reference depends on the key size as well, and the same container
  // and slot give 0x34.
  EXPECT_EQ(profile_->KeyReference(3, 1, true, 2048), 0x34);
  // 0 means that there is no key slot for this size. GenerateKeyPair reports the same case as
  // CKR_DEVICE_MEMORY below.
  EXPECT_EQ(profile_->KeyReference(3, 1, true, 1536), 0);
  CardPath none{};
  auto record = std::make_unique<CardKeyPair>();
  record->keyType = kCardKeyRsa;
  record->modulusBits = 1536;
  const ByteString id = Text("x");
  PinRef pin = Pin();
  CardPath pub{};
  EXPECT_EQ(profile_->GenerateKeyPair(record.get(), &id, nullptr, nullptr, 0, 0, &pin, &pub, &none),
            CKR_DEVICE_MEMORY);
  SetUp();
  // Written after SetUp() and before Make(), so the profile loads with the setting in place. It
  // moves the reference for the same request from 0x34 to 0x33.
  Write(MainPath(), "[SmartCard PrimeMD]\nUseBadContainerKeyMapping=1\n");
  ASSERT_NO_FATAL_FAILURE(Make("v4.31"));
  EXPECT_EQ(profile_->KeyReference(3, 1, true, 2048), 0x33);

  // An SIS card takes its references from the key map; its PINs are
  // padded with zero bytes to 16.
  SetUp();
  // 4 digits and 12 zero bytes make 16. Pin() still hands over just "1234", so key generation
  // works only if the profile does the padding.
  sim_->SetPin(0x11, std::string("1234") + std::string(12, '\0'), "87654321");
  ASSERT_NO_FATAL_FAILURE(Make("v4.21"));
  ASSERT_TRUE(profile_->IsSis());
  ASSERT_EQ(profile_->KeyMap().size(), 5u);
  CardPath path{};
  ASSERT_EQ(GenerateRsa("sis", kObjectEncrypt, 1, &path), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(path.reference, 0x10u);
  // The map is also on the card: the first byte of file 0005 now holds the key type of entry 0.
  EXPECT_EQ(sim_->FileContent(0x0005)[0], kPrimeKeyRsaExchange);
  EXPECT_EQ(profile_->KeyMap()[0].container, 0);
  CardPath next{};
  ASSERT_EQ(GenerateRsa("sis2", kObjectEncrypt, 1, &next), CKR_OK) << TraceLines::Dump();
  // The next free entry of the map gives 0x11. By the rule of the v4.51 card, the exchange key of
  // container 1 would have been 0x12.
  EXPECT_EQ(next.reference, 0x11u);
}

TEST_F(PrimeMd, TokenResetKeepsReadOnlyContainers) {
  ASSERT_NO_FATAL_FAILURE(Make());
  CardPath first{}, second{};
  ASSERT_EQ(GenerateRsa("keep", kObjectEncrypt, 1, &first), CKR_OK);
  ASSERT_EQ(GenerateRsa("drop", kObjectEncrypt, 1, &second), CKR_OK);
  PinRef p = Pin();
  const ByteString v = Text("data");
  CardPath data{};
  ASSERT_EQ(profile_->CreateDataObject(kDataTypePlain, nullptr, nullptr, nullptr, &v, 0, &p, &data), CKR_OK);
  // The first container's keys were issued read-only.
  Bytes records = sim_->FileContent(0x0002);
  records[2] = 0x80;
  sim_->AddFile(0x0002, records, 0x00, 0x00);
  // Loads the same card again so that the profile picks up the changed record; installing the file
  // system anew would lose the setup made so far.
  ASSERT_NO_FATAL_FAILURE(Make("v4.51", false));
  const MdCacheFile before = CardCache();
  PinRef pin = Pin();
  ASSERT_EQ(profile_->ResetToken(&pin), CKR_OK) << TraceLines::Dump();
  EXPECT_FALSE(profile_->ContainerMap()[0].IsEmpty());
  EXPECT_TRUE(profile_->ContainerMap()[1].IsEmpty());
  EXPECT_FALSE(sim_->HasFile(0xD000));
  // A reset counts as one change to each counter, however many containers and files it clears.
  EXPECT_EQ(CardCache().containersFreshness, before.containersFreshness + 1);
  EXPECT_EQ(CardCache().filesFreshness, before.filesFreshness + 1);
  EXPECT_GT(TraceLines::Count("ProfilePrimeMD - Private key 10h is read only"), 0u);
}

// Selecting the minidriver application by its default (the profile's
// creation) is a selection like any other: loading's own selection of the
// same application and the serial number's (its CPLC data) send nothing,
// and the version is still read.
TEST_F(PrimeMd, LoadingSelectsTheApplicationOnlyByItsDefault) {
  // Cleared just before Make(), so the count below covers the loading of the profile and nothing
  // else.
  reader_.commands.clear();
  ASSERT_NO_FATAL_FAILURE(Make());
  u32 selects = 0;
  for (const Bytes& command : reader_.commands)
    selects += command.size() > 4 && command[1] == 0xA4 && command[2] == 0x04;
  // Counts commands with instruction A4 and first parameter 04, which is SELECT by application
  // name. SELECTs by file identifier have another first parameter and are left out.
  EXPECT_EQ(selects, 1u);
  u8 major = 0, minor = 0;
  ASSERT_EQ(card_->GetVersion(&major, &minor), CKR_OK);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 51);
  EXPECT_EQ(profile_->ContainerMap().size(), 15u);
}

// The file list keeps room for every file the card may hold: loading reads
// the entries its count byte says are in use, which span a second read once
// they outgrow the first, and never the free room behind them.
TEST_F(PrimeMd, TheFileListIsReadAsFarAsItsEntriesInUse) {
  // An entry takes 21 bytes behind the one count byte. 3 files need 1 + 3 * 21 = 64 bytes, which
  // fit in one read of 252; 15 need 316 and so a second read.
  for (const u32 files : {3u, 15u}) {
    sim_->InstallMinidriver();
    for (u32 i = 0; i < files; ++i)
      sim_->AddListedFile(static_cast<u16>(0x4000 + i), "dir", "f" + std::to_string(i), Bytes(4, 0x20), 0x01);
    const Bytes& list = sim_->FileContent(0x0101);
    // The whole list must be longer than 756 bytes, or reading the free room as well would not
    // show in the limit below.
    ASSERT_GT(list.size(), 3 * kCardChunk);
    reader_.commands.clear();
    ASSERT_NO_FATAL_FAILURE(Make("v4.51", false));
    ASSERT_EQ(profile_->FileList().size(), files);
    for (u32 i = 0; i < files; ++i) {
      EXPECT_EQ(profile_->FileList()[i].fileId, 0x4000 + i);
      EXPECT_EQ(profile_->FileList()[i].name, "f" + std::to_string(i));
      EXPECT_EQ(profile_->FileList()[i].directory, "dir");
    }
    // What was read of the list: its SELECTs and the READ BINARYs after.
    u32 read = 0;
    bool inList = false;
    for (const Bytes& command : reader_.commands) {
      // Each SELECT that carries a file identifier switches the tracking: on for 01 01, off for
      // another file. Its two identifier bytes follow the four header bytes and the length byte.
      if (command.size() >= 7 && command[1] == 0xA4) inList = command[5] == 0x01 && command[6] == 0x01;
      // In a short READ BINARY the length byte 0 asks for 256 bytes.
      if (inList && command.size() >= 5 && command[1] == 0xB0) read += command[4] ? command[4] : 256;
    }
    EXPECT_GE(read, 1 + files * 21);
    // For 3 files the limit is one full read of 252 bytes, although just 64 are in use. For 15
    // files it is exactly the 316 bytes in use, so the second read must be cut to the remaining
    // 64.
    EXPECT_LE(read, std::max<u32>(kCardChunk, 1 + files * 21)) << files;
  }
}

TEST_F(PrimeMd, HostileFilesLoadAsEmptyCopies) {
  sim_->InstallMinidriver();
  // The count byte promises 5 entries, which would take 1 + 5 * 21 = 106 bytes, but just one byte
  // follows.
  sim_->AddFile(0x0101, {0x05, 0x12}, 0x00, 0x00);
  sim_->AddFile(0x0204, Bytes(85, 0x41), 0x00, 0x00);
  sim_->AddFile(0x0202, Bytes(5, 0), 0x00, 0x00);
  sim_->AddFile(0x0003, {0x01}, 0x00, 0x00);
  // Loading must still succeed: contents that cannot be parsed are treated as absent and do not
  // make the card unusable.
  ASSERT_NO_FATAL_FAILURE(Make("v4.51", false));
  EXPECT_TRUE(profile_->ContainerMap().empty());
  EXPECT_TRUE(profile_->FileList().empty());
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  PinRef pin = Pin();
  EXPECT_NE(profile_->NextPrivateKey(&cursor, &entry, &pin), CKR_OK);
  // One PIN is reported here, where the card with intact files has two.
  EXPECT_EQ(profile_->GetPinCount(), 1u);
}

TEST_F(PrimeMd, ShortSerialNumbersAreDigestsOfTheSerial) {
  ASSERT_NO_FATAL_FAILURE(Make());
  char full[16];
  ASSERT_EQ(profile_->GetSerialNumberText(full, sizeof full), CKR_OK);
  // 16 hex digits fill the array with no closing zero, so the length is given explicitly.
  const std::string serial(full, sizeof full);
  // The digest of serial bytes 4-7 followed by serial bytes 0-7.
  u8 bytes[8];
  // Two digits make a byte: i = 3 takes the characters 6 and 7.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<u8>(std::stoul(serial.substr(2 * i, 2), nullptr, 16));
  u8 input[12];
  std::memcpy(input, bytes + 4, 4);
  std::memcpy(input + 4, bytes, 8);
  u8 digest[16];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(input, sizeof input, digest, &n, EVP_md5(), nullptr), 1);
  std::string hex;
  for (u8 b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  // Setting 1 keeps the first 4 digest bytes as 8 digits, setting 2 the first 8 bytes as 16
  // digits. The expected texts come from the first card, so each new simulator has to carry the
  // same serial number.
  const struct {
    int setting;
    std::string expected;
  } cases[] = {{1, hex.substr(0, 8)}, {2, hex.substr(0, 16)}};
  for (const auto& c : cases) {
    SetUp();
    Write(MainPath(), "[SmartCard PrimeMD]\nUseShortSerialNumber=" + std::to_string(c.setting) + "\n");
    ASSERT_NO_FATAL_FAILURE(Make());
    char text[16];
    std::memset(text, ' ', sizeof text);
    ASSERT_EQ(profile_->GetSerialNumberText(text, static_cast<u32>(c.expected.size())), CKR_OK);
    EXPECT_EQ(std::string(text, c.expected.size()), c.expected) << "setting " << c.setting;
    EXPECT_GT(TraceLines::Count("ProfilePrimeMD - Use short serial number"), 0u);
  }
}

TEST_F(PrimeMd, PinExpiryAndTheUpdateCounterObjects) {
  // PIN 1 (credential 0) is valid for 30 days.
  sim_->InstallMinidriver();
  // Taken once from the real clock, because GetPinInfo is not given a time, while IsPinExpired is.
  // All cases are offsets from this one moment.
  const u32 now = static_cast<u32>(std::time(nullptr));
  // Builds the file with the validity days in bytes 0 and 1 and the time of the last PIN change in
  // bytes 2 to 5, both high byte first. 30 days become 00 1E.
  const auto expiry = [](u32 days, u32 changed) {
    Bytes file(50, 0);
    file[0] = static_cast<u8>(days >> 8);
    file[1] = static_cast<u8>(days);
    for (int i = 0; i < 4; ++i) file[2 + i] = static_cast<u8>(changed >> (24 - 8 * i));
    return file;
  };
  // Changed a day ago is within the 30 days, and 31 days ago is past them. A change time two days
  // in the future counts as expired, while one hour ahead is tolerated.
  const struct {
    u32 changed;
    bool expired;
  } cases[] = {{now - 86400, false}, {now - 31 * 86400u, true}, {now + 2 * 86400u, true}, {now + 3600, false}};
  for (const auto& c : cases) {
    sim_->AddFile(0x0012, expiry(30, c.changed), 0x00, 0x00);
    ASSERT_NO_FATAL_FAILURE(Make("v4.51", false));
    EXPECT_EQ(profile_->IsPinExpired(1, now), c.expired) << "changed " << static_cast<i64>(c.changed) - now;
    PinInfo info{};
    ASSERT_EQ(profile_->GetPinInfo(1, &info), CKR_OK);
    EXPECT_EQ((info.flags & kPinFlagExpired) != 0, c.expired);
  }
  // With validity days the update counters are one object per PIN role;
  // writing one records the time its value carries.
  sim_->AddFile(0x0012, expiry(30, now - 86400), 0x00, 0x00);
  ASSERT_NO_FATAL_FAILURE(Make("v4.51", false));
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  CardPath counter{};
  for (int guard = 0; guard < 10 && profile_->NextDataObject(&cursor, &entry) == CKR_OK; ++guard) {
    if (std::string(reinterpret_cast<const char*>(entry.label.value), entry.label.length) == "UpdateCount") {
      CardPathCopy(&counter, entry.path);
      break;
    }
  }
  // The path starts out zeroed, so this also fails if the walk above found no UpdateCount object.
  // Reference 1 stands for the role of PIN 1.
  ASSERT_EQ(counter.reference, 1u);
  // Two parts of tag, length and value: 02 02 with the counter 00 05, and 04 04 with the change
  // time 12 34 56 78.
  const Bytes value = {0x02, 0x02, 0x00, 0x05, 0x04, 0x04, 0x12, 0x34, 0x56, 0x78};
  const ByteString v{static_cast<u32>(value.size()), const_cast<u8*>(value.data())};
  PinRef pin = Pin();
  ASSERT_EQ(profile_->UpdateValue(&counter, 0, &v, &pin), CKR_OK) << TraceLines::Dump();
  // The change time is replaced and the validity days in front of it stay; the 30 is decimal, the
  // 00 1E written by expiry().
  EXPECT_EQ(Bytes(sim_->FileContent(0x0012).begin(), sim_->FileContent(0x0012).begin() + 6),
            Bytes({0x00, 30, 0x12, 0x34, 0x56, 0x78}));
  // Reading it back gives the files counter and the change time.
  const Bytes read = Read(counter);
  ASSERT_EQ(read.size(), 10u);
  EXPECT_EQ(Bytes(read.begin() + 6, read.end()), Bytes({0x12, 0x34, 0x56, 0x78}));
  // Three wrong shapes: 9 bytes instead of 10, the right size but a second part that claims 5
  // bytes where 4 follow, and 6 zero bytes.
  const Bytes shapes[] = {Bytes(9, 0x02), {0x02, 0x02, 0, 0, 0x04, 0x05, 1, 2, 3, 4}, Bytes(6, 0)};
  for (const Bytes& bad : shapes) {
    const ByteString b{static_cast<u32>(bad.size()), const_cast<u8*>(bad.data())};
    EXPECT_EQ(profile_->UpdateValue(&counter, 0, &b, &pin), CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

TEST_F(PrimeMd, AKeyTheCardKeepsIsNamedAndImportsMustNotBeExtractable) {
  // This simulator replaces the one from SetUp(), so the PINs, chaining and the reader's pointer
  // have to be set again. The extra pointer is kept because sim_ gives access to the base type
  // only, which lacks RefuseKeyErase().
  auto keeping = std::make_unique<KeyKeepingSim>();
  KeyKeepingSim* sim = keeping.get();
  sim_ = std::move(keeping);
  sim_->SetPin(0x11, "1234", "87654321");
  sim_->SetPin(0x83, "567890", "87654321");
  sim_->SetChaining(true);
  reader_.card = sim_.get();
  ASSERT_NO_FATAL_FAILURE(Make());
  CardPath key{};
  ASSERT_EQ(GenerateRsa("kept", kObjectEncrypt, 1, &key), CKR_OK) << TraceLines::Dump();
  // The card refuses to erase or overwrite the key: the container is
  // emptied all the same and the key named.
  sim->RefuseKeyErase();
  PinRef pin = Pin();
  ASSERT_EQ(profile_->DeletePrivateKey(&key, &pin), CKR_OK) << TraceLines::Dump();
  EXPECT_TRUE(profile_->ContainerMap()[0].IsEmpty());
  // The container is free for the profile, yet the key is still in the card. The trace line with
  // its reference is what tells the two apart.
  EXPECT_TRUE(sim_->HasKey(0x10));
  EXPECT_EQ(TraceLines::Count("ProfilePrimeMD - Failed to delete key (ignored)"), 1u);
  EXPECT_EQ(TraceLines::Count("ProfilePrimeMD - Key 10h of container 0 stays on the card"), 1u);
  // An imported key marked extractable is refused before the card is asked.
  auto record = std::make_unique<CardKeyPair>();
  record->keyType = kCardKeyRsa;
  record->modulusBits = 2048;
  const ByteString id = Text("imported");
  CardPath path{};
  // The equal count afterwards shows that the refusal came from the profile and that no command
  // was sent.
  const u32 before = sim_->CommandCount();
  EXPECT_EQ(profile_->CreatePrivateKey(record.get(), &id, nullptr, kObjectExtractable | kObjectPrivate, &pin, &path),
            CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(sim_->CommandCount(), before);
}

// Readers size a data object by its file-list entry, as the token's object
// loader does: a value that grew is read whole, here and in another process.
TEST_F(PrimeMd, ADataObjectThatGrowsIsReadWholeHereAndInAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(Make());
  PinRef pin = Pin();
  CardPath data{};
  const ByteString label = Text("grows");
  const ByteString small = Text("small");
  ASSERT_EQ(profile_->CreateDataObject(kDataTypePlain, &label, nullptr, nullptr, &small, kObjectModifiable, &pin,
                                       &data),
            CKR_OK);
  const u16 fileId = static_cast<u16>(data.value[0] << 8 | data.value[1]);
  // 600 bytes exceed one transfer of 255, so the value takes several reads. The alphabet repeats
  // every 26 letters, which does not divide the read size of 252, so a block read from the wrong
  // offset would show.
  std::string grown(600, 'g');
  for (size_t i = 0; i < grown.size(); ++i) grown[i] = static_cast<char>('a' + i % 26);
  const ByteString value = Text(grown);
  ASSERT_EQ(profile_->UpdateValue(&data, 0, &value, &pin), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->ListedFile("Vemox", "dat00"), fileId);
  // The buffer is exactly as large as the entry's maxLength. A size left over from the first,
  // 5-byte value would cut the result, and the comparison would fail. The two marker texts tell a
  // failed read from a missing entry.
  const auto readListed = [&](CProfilePrimeMD* profile) {
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    for (int guard = 0; guard < 20 && profile->NextDataObject(&cursor, &entry) == CKR_OK; ++guard) {
      if (std::string(reinterpret_cast<const char*>(entry.label.value), entry.label.length) != "grows") continue;
      Bytes buffer(entry.path.maxLength);
      ByteString out{entry.path.maxLength, buffer.data()};
      PinRef p = Pin();
      CardPath path;
      CardPathCopy(&path, entry.path);
      if (profile->ReadData(&path, &out, &p, 0) != CKR_OK) return std::string("<unread>");
      return std::string(reinterpret_cast<const char*>(buffer.data()), out.length);
    }
    return std::string("<not listed>");
  };
  EXPECT_EQ(readListed(profile_.get()), grown);
  std::unique_ptr<CCardIdPrimeMd> otherCard;
  auto other = Second(&otherCard);
  EXPECT_EQ(readListed(other.get()), grown);
  // The profile must go before the next Second() replaces the card object it points to.
  other.reset();
  // Shrinking it again is listed as well.
  ASSERT_EQ(profile_->UpdateValue(&data, 0, &small, &pin), CKR_OK);
  auto third = Second(&otherCard);
  EXPECT_EQ(readListed(third.get()), "small");
}

// A private data object's label and application are in its record behind
// the PIN: another process lists them once it has the PIN.
TEST_F(PrimeMd, APrivateDataObjectIsListedByItsLabelUnderThePin) {
  ASSERT_NO_FATAL_FAILURE(Make());
  PinRef pin = Pin();
  CardPath data{};
  const ByteString label = Text("hidden");
  const ByteString application = Text("app");
  const ByteString value = Text("secret");
  ASSERT_EQ(profile_->CreateDataObject(kDataTypePlain, &label, &application, nullptr, &value,
                                       kObjectPrivate | kObjectModifiable, &pin, &data),
            CKR_OK)
      << TraceLines::Dump();
  std::unique_ptr<CCardIdPrimeMd> otherCard;
  auto other = Second(&otherCard);
  // Collects two strings, label and application, for each private object, and an empty string
  // where the profile gives no text. The PIN may be null.
  const auto listed = [&](PinRef* with) {
    std::vector<std::string> found;
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    for (int guard = 0; guard < 20 && other->NextDataObjectForPin(&cursor, &entry, with) == CKR_OK; ++guard) {
      if (!(entry.flags & kObjectPrivate)) continue;
      for (const ByteString& text : {entry.label, entry.application})
        found.emplace_back(text.value ? std::string(reinterpret_cast<const char*>(text.value), text.length) : "");
    }
    return found;
  };
  // One object gives two empty strings: without the PIN it is still listed, but its texts are
  // withheld.
  EXPECT_EQ(listed(nullptr), (std::vector<std::string>{"", ""}));
  PinRef otherPin = Pin();
  EXPECT_EQ(listed(&otherPin), (std::vector<std::string>{"hidden", "app"}));
}

TEST_F(PrimeMd, LabelsChangeInTheLabelsFileOrTheDataRecord) {
  ASSERT_NO_FATAL_FAILURE(Make());
  CardPath key{};
  ASSERT_EQ(GenerateRsa("k", kObjectEncrypt, 1, &key), CKR_OK) << TraceLines::Dump();
  // The key was generated with an empty label, so there is nothing to store and no labels file.
  EXPECT_EQ(sim_->ListedFile("Vemox", "labels"), 0);
  PinRef pin = Pin();
  const MdCacheFile before = CardCache();
  const ByteString name = Text("renamed key");
  ASSERT_EQ(profile_->UpdateLabel(&key, 3, &name, &pin), CKR_OK) << TraceLines::Dump();
  EXPECT_NE(sim_->ListedFile("Vemox", "labels"), 0);
  EXPECT_EQ(CardCache().filesFreshness, before.filesFreshness + 1);
  // A second process reads the label from the labels file.
  std::unique_ptr<CCardIdPrimeMd> otherCard;
  auto other = Second(&otherCard);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  PinRef otherPin = Pin();
  ASSERT_EQ(other->NextPrivateKey(&cursor, &entry, &otherPin), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.label.value), entry.label.length), "renamed key");
  other.reset();
  // Emptying the only label deletes the labels file.
  const ByteString none{0, nullptr};
  ASSERT_EQ(profile_->UpdateLabel(&key, 3, &none, &pin), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->ListedFile("Vemox", "labels"), 0);

  // A data object's label lives in its own record.
  CardPath data{};
  const ByteString v = Text("v");
  const ByteString first = Text("first");
  ASSERT_EQ(profile_->CreateDataObject(kDataTypePlain, &first, nullptr, nullptr, &v, kObjectModifiable, &pin, &data),
            CKR_OK);
  const ByteString second = Text("second");
  const MdCacheFile beforeData = CardCache();
  ASSERT_EQ(profile_->UpdateLabel(&data, 0, &second, &pin), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(CardCache().filesFreshness, beforeData.filesFreshness + 1);
  // The file is parsed as it lies on the card, which shows that the label was replaced and the
  // value "v" in the same record was kept.
  PrimeDataRecord record;
  const Bytes& file = sim_->FileContent(static_cast<u16>(data.value[0] << 8 | data.value[1]));
  ASSERT_TRUE(PrimeParseDataRecord(file.data(), static_cast<u32>(file.size()), &record));
  EXPECT_EQ(record.label, "second");
  EXPECT_EQ(record.value, "v");

  // With StoreLabel off a label is not stored, and the change succeeds.
  SetUp();
  Write(MainPath(), "[SmartCard PrimeMD]\nStoreLabel=0\n");
  ASSERT_NO_FATAL_FAILURE(Make());
  CardPath plain{};
  // The label is asked for, and generation must succeed without it. The missing labels file and
  // the trace line show that the setting held it back.
  ASSERT_EQ(GenerateRsa("p", kObjectEncrypt, 1, &plain, "wanted"), CKR_OK) << TraceLines::Dump();
  EXPECT_EQ(sim_->ListedFile("Vemox", "labels"), 0);
  EXPECT_GT(TraceLines::Count("ProfilePrimeMD - Store label BLOCKED by configuration"), 0u);
}

}  // namespace

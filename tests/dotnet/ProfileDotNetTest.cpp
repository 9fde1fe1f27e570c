// The .NET card profile on the card-module simulator in process: the
// containers of the container map with their key identifiers, certificates
// and keys that sign and decrypt as the simulator's keys verify, roles and
// labels, key creation by import and generation into free containers with
// their certificate files, data objects kept in the information file, the
// cache file's counter, token initialisation, and hostile card files.
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <memory>
#include <string>

#include "cards/CardDotNet.h"
#include "cards/CardTestSupport.h"
#include "profiles/CardCache.h"
#include "profiles/ProfileDotNet.h"
#include "profiles/ProfileFactory.h"
#include "sim/DotNetSim.h"
#include "sim/DotNetSimProvision.h"

namespace {

// The simulator's roles are expected to hold these PINs: role 1 answers to kUserPin and role 4 to
// kRolePin. Tests that verify, sign or write depend on that match.
const Bytes kUserPin = {'1', '2', '3', '4'};
const Bytes kRolePin = {'5', '6', '7', '8'};

// Copies the PIN bytes into the PinRef itself, so a caller may pass a temporary, as Admin() does.
// The length is not checked here: the value must fit the array inside PinRef.
PinRef Pin(u8 kind, const Bytes& value) {
  PinRef pin{};
  pin.kind = kind;
  pin.length = static_cast<u32>(value.size());
  std::memcpy(pin.value, value.data(), value.size());
  return pin;
}
PinRef User() { return Pin(kPinKindUser, kUserPin); }
PinRef Admin() { return Pin(kPinKindOfficer, Bytes(24, 0x00)); }

// The result points at the caller's bytes and owns nothing. The source must outlive the call that
// uses it and must not be resized meanwhile. The const_cast only satisfies the field's type, so
// these views belong in input arguments.
ByteString View(const Bytes& b) { return ByteString{static_cast<u32>(b.size()), const_cast<u8*>(b.data())}; }
ByteString View(const char* t) {
  return ByteString{static_cast<u32>(std::strlen(t)), reinterpret_cast<u8*>(const_cast<char*>(t))};
}
// Makes an owned copy. A zero length is answered before the pointer is touched, so a ByteString
// with a null value gives an empty result.
Bytes BytesOf(const ByteString& b) { return b.length ? Bytes(b.value, b.value + b.length) : Bytes(); }
std::string TextOf(const ByteString& b) {
  return b.length ? std::string(reinterpret_cast<const char*>(b.value), b.length) : std::string();
}
// A path without a text value, such as one known by its reference alone, reads as empty text
// instead of dereferencing null.
std::string PathText(const CardPath& p) {
  return std::string(reinterpret_cast<const char*>(p.value), p.value ? p.length : 0);
}

Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  return digest;
}

// Builds the padded block of PKCS #1 v1.5: 00 01, a run of FF, 00, then the DigestInfo. For size
// 128 the DigestInfo is 19 + 32 = 51 bytes, so the separator lands at index 128 - 51 - 1 = 76 and
// the digest fills the last 32 bytes. The size must leave room for the 51 bytes and the three
// fixed ones.
Bytes Pkcs1SignatureBlock(const Bytes& digest, size_t size) {
  Bytes info = Hex("30 31 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 20");
  info.insert(info.end(), digest.begin(), digest.end());
  Bytes block(size, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[size - info.size() - 1] = 0x00;
  std::copy(info.begin(), info.end(), block.end() - static_cast<std::ptrdiff_t>(info.size()));
  return block;
}

// An owned copy of the entry fields that the tests compare. A ProfileObjectEntry may have its path
// pointing into its own inline storage, so its text has to be copied out before the entry goes
// away.
struct Listed {
  Bytes id;
  std::string label;
  std::string path;
  u32 reference;
  u32 flags;
  u32 type;
};

// A cache that keeps values, as the cache service would within one process.
class MemoryCache : public CCardCache {
 public:
  // A counter that differs from the last one drops the stored values and returns true, so nothing
  // read before a card change is served after it. The CBuffer argument is ignored here and in the
  // other methods, hence one MemoryCache serves one card.
  bool SetUpdateCounter(const CBuffer&, u32 counter) override {
    const bool changed = counter != counter_;
    if (changed) values_.clear();
    counter_ = counter;
    return changed;
  }
  // On entry out->length is the capacity, on success the size of the value. A value larger than
  // the buffer is reported like a missing one and leaves the buffer untouched.
  CK_RV GetValue(const CBuffer&, const CardPath& path, ByteString* out, u32) override {
    auto it = values_.find(Key(path));
    if (it == values_.end() || it->second.size() > out->length) return CKR_FUNCTION_FAILED;
    std::copy(it->second.begin(), it->second.end(), out->value);
    out->length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV SetValue(const CBuffer&, const CardPath& path, const u8* bytes, u32 length, bool) override {
    values_[Key(path)] = Bytes(bytes, bytes + length);
    return CKR_OK;
  }
  CK_RV RemoveValue(const CBuffer&, const CardPath& path) override {
    return values_.erase(Key(path)) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  // Drops the values but keeps counter_, so the next SetUpdateCounter with the same number still
  // reports no change.
  void Invalidate(const CBuffer&, bool) override { values_.clear(); }
  // Starts at a number that a first counter of 0 differs from, so that the first call already
  // counts as a change.
  u32 counter_ = 0xFFFFFFFF;

 private:
  // Paths with text are keyed by that text, the others by their reference in decimal: reference
  // 0x0102 becomes "#258". The mark keeps the two kinds apart as long as no path text begins with
  // it.
  static std::string Key(const CardPath& path) {
    return path.length ? std::string(reinterpret_cast<const char*>(path.value), path.length)
                       : "#" + std::to_string(path.reference);
  }
  std::map<std::string, Bytes> values_;
};

// The card object with settings of the test's own ("section/key" = text)
// in front of the configuration.
class SettingsCardDotNet : public CCardDotNet {
 public:
  // Keeps a pointer to the map, not a copy, so the map must outlive the card, and a setting
  // changed later is seen at the next lookup.
  SettingsCardDotNet(CReader* reader, const std::map<std::string, std::string>* settings)
      : CCardDotNet(reader), settings_(settings) {}
  // A key found in the map is answered from there even when that means failure: with no buffer, or
  // one too small, it returns false without asking the base class. The text needs one byte more
  // than its length for the terminator, so "30" needs a capacity of 3.
  bool GetSettingText(const char* section, const char* key, u32 flags, char* text, u32 capacity) override {
    auto it = settings_->find(std::string(section) + "/" + key);
    if (it == settings_->end()) return CCardDotNet::GetSettingText(section, key, flags, text, capacity);
    if (!text || it->second.size() >= capacity) return false;
    std::memcpy(text, it->second.c_str(), it->second.size() + 1);
    return true;
  }

 private:
  const std::map<std::string, std::string>* settings_;
};

// Holds a provisioned simulator and, after Open(), a card object and profile talking to it.
// SetUp() does not open the profile, so a test can first replace card files, the version or
// settings and have Open() meet them. Tests then compare what the profile reports with what the
// simulator holds, and use Again() to check that a change really reached the card.
class ProfileDotNetSim : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    DotNetSimProvision(&sim_, DotNetSimStandardKeys());
  }
  // The card object and a profile for it, as the factory makes them.
  void Open() {
    // The reader must present the simulator and its ATR before the card object is used, as the ATR
    // is what the card object is set up from. Open() may be called again in one test: it makes a
    // new card object and profile but hands over the same cache_.
    reader_.atrBytes = sim_.Atr();
    reader_.card = &sim_;
    card_ = std::make_unique<SettingsCardDotNet>(&reader_, &settings_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    ProfileDetection detection;
    CProfile* made = ProfileFind(card_.get(), &cache_, 0, &detection);
    // A failed ASSERT leaves only this function, not the test that called it. Callers therefore
    // wrap Open() in ASSERT_NO_FATAL_FAILURE, without which they would go on with a null profile_.
    ASSERT_NE(made, nullptr);
    profile_.reset(dynamic_cast<CProfileDotNet*>(made));
    ASSERT_TRUE(profile_) << "not the .NET profile";
    ASSERT_EQ(profile_->Initialize(), CKR_OK);
  }
  // A second process: a new card object and profile on the same card.
  std::unique_ptr<CProfileDotNet> Again() {
    // Works without a cache and without the test's settings, so what this profile reports cannot
    // come from cache_. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    auto card = std::make_unique<CCardDotNet>(&reader_);
    EXPECT_EQ(card->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
    auto profile = std::make_unique<CProfileDotNet>(card.get(), nullptr);
    EXPECT_EQ(profile->Initialize(), CKR_OK);
    // The fixture keeps the card object while the caller owns the profile, which holds a raw
    // pointer to it. The caller's profile goes at the end of the test body, before others_ is
    // destroyed. Moving the unique_ptr does not move the card, so that pointer stays valid.
    others_.push_back(std::move(card));
    return profile;
  }

  template <typename Next>
  std::vector<Listed> List(Next next) {
    // Runs one enumeration from cursor 0 until the callback returns something other than CKR_OK.
    // The guard ends it after 64 entries, so a cursor that stops advancing makes a wrong count
    // instead of an endless test.
    std::vector<Listed> out;
    u32 cursor = 0;
    for (u32 guard = 0; guard < 64; ++guard) {
      ProfileObjectEntry e{};
      // The path text needs a buffer, so it is pointed at the entry's own storage before the call.
      // The entry is new in each round, and no field of the previous object can be left in it.
      e.path.value = e.path.inlineStorage;
      if (next(&cursor, &e) != CKR_OK) break;
      out.push_back({BytesOf(e.id), TextOf(e.label), PathText(e.path), e.path.reference, e.flags, e.type});
    }
    return out;
  }
  // Without an argument the fixture's own profile is listed; tests pass the result of Again() to
  // see the card as a second process does. The null last argument means that no key record is
  // asked for.
  std::vector<Listed> PrivateKeys(CProfileDotNet* p = nullptr) {
    p = p ? p : profile_.get();
    return List([p](u32* c, ProfileObjectEntry* e) { return p->NextPrivateKey(c, e, nullptr); });
  }
  std::vector<Listed> Certificates(CProfileDotNet* p = nullptr) {
    p = p ? p : profile_.get();
    return List([p](u32* c, ProfileObjectEntry* e) { return p->NextCertificate(c, e); });
  }
  std::vector<Listed> DataObjects(CProfileDotNet* p = nullptr) {
    p = p ? p : profile_.get();
    return List([p](u32* c, ProfileObjectEntry* e) { return p->NextDataObject(c, e); });
  }

  // Members are destroyed in reverse order, and the pointers between them rely on it: profile_
  // goes before card_, and card_ before the cache, the reader, the simulator and these settings
  // that it was given.
  std::map<std::string, std::string> settings_;
  DotNetSim sim_;
  ScriptReader reader_{kProtocolT0};
  MemoryCache cache_;
  std::unique_ptr<CCardDotNet> card_;
  std::unique_ptr<CProfileDotNet> profile_;
  std::vector<std::unique_ptr<CCardDotNet>> others_;
};

TEST_F(ProfileDotNetSim, ListsContainerKeysAndCertificatesWithIdsFromTheirNames) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto keys = PrivateKeys();
  ASSERT_EQ(keys.size(), 2u);
  // A key's reference is the container number times 256 plus the key spec, where 1 is the exchange
  // key and 2 the signature key. So 0x0001 is the exchange key of container 0 and 0x0102 the
  // signature key of container 1.
  EXPECT_EQ(keys[0].id, Hex("A1 B2 C3 D4"));
  EXPECT_EQ(keys[0].reference, 0x0001u);
  EXPECT_TRUE(keys[0].label.empty()) << "binary identifiers give no label";
  EXPECT_EQ(keys[1].id, Bytes({'s', 'i', 'g', 'n', 'a', 't', 'u', 'r', 'e', '-', 'k', 'e', 'y'}));
  EXPECT_EQ(keys[1].label, "signature-key");
  EXPECT_EQ(keys[1].reference, 0x0102u);
  for (const Listed& k : keys) {
    EXPECT_TRUE(k.flags & kObjectPrivate);
    // The low byte of the flags carries the PIN kind that guards the object; the object's
    // properties lie above it.
    EXPECT_EQ(k.flags & 0xFF, kPinKindUser);
  }
  const auto publics = List([this](u32* c, ProfileObjectEntry* e) { return profile_->NextPublicKey(c, e); });
  ASSERT_EQ(publics.size(), 2u);
  for (const Listed& k : publics) {
    EXPECT_FALSE(k.flags & kObjectPrivate);
    EXPECT_TRUE(k.flags & kObjectCardKey) << "the public key is read from the card";
  }
  const auto certificates = Certificates();
  ASSERT_EQ(certificates.size(), 2u);
  // The certificate file name follows from the key's place: "kxc" for spec 1, "ksc" for spec 2,
  // then the container number in two digits. The identifier has to equal the key's, since callers
  // pair a key with its certificate by it.
  EXPECT_EQ(certificates[0].path, "mscp\\kxc00");
  EXPECT_EQ(certificates[0].id, keys[0].id);
  EXPECT_EQ(certificates[0].flags, kObjectModifiable | kPinKindUser);
  EXPECT_EQ(certificates[1].path, "mscp\\ksc01");
  // The certificate reads back as the card holds it.
  CardPath path{};
  CardPathSet(&path, reinterpret_cast<const u8*>("mscp\\ksc01"), 10);
  // The 4096 bytes are only the capacity. ReadData sets out.length to the real size, and the
  // buffer is cut to that before it is compared with the whole card file.
  Bytes content(4096);
  ByteString out{4096, content.data()};
  // An empty PinRef shows that a certificate reads without a PIN.
  PinRef none{};
  ASSERT_EQ(profile_->ReadData(&path, &out, &none, 0), CKR_OK);
  content.resize(out.length);
  EXPECT_EQ(content, sim_.File("mscp\\ksc01"));
}

TEST_F(ProfileDotNetSim, ContainerKeysSignAndDecryptUnderTheUserPin) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Bytes message = {'v', 'e', 'm', 'o', 'x'};
  // The pairs are the two provisioned keys, container and key spec, which give the references
  // 0x0001 and 0x0102. One is an exchange and one a signature key, and both are expected to sign
  // as well as decrypt.
  for (const auto& [container, spec] : {std::pair<u8, u8>{0, 1}, {1, 2}}) {
    CardPath key{};
    key.value = key.inlineStorage;
    key.reference = (u32{container} << 8) | spec;
    // Sign gets the complete padded block, as long as the 1024-bit modulus (128 bytes). The
    // simulator later verifies against the message itself, so a fault in the block would show up
    // there.
    Bytes block = Pkcs1SignatureBlock(Sha256(message), 128);
    ByteString in = View(block);
    Bytes signature(128);
    ByteString out{128, signature.data()};
    // The PinRef is made anew before each profile call, because the calls take it by non-const
    // pointer. Whatever one of them may store in it does not reach the next.
    PinRef pin = User();
    ASSERT_EQ(profile_->Sign(3, &key, &pin, &in, &out), CKR_OK);
    signature.resize(out.length);
    EXPECT_TRUE(sim_.VerifyPkcs1Sha256(container, spec, message, signature));

    const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes cipher = sim_.EncryptPkcs1(container, spec, secret);
    ByteString cin = View(cipher);
    Bytes plain(128);
    ByteString pout{128, plain.data()};
    pin = User();
    ASSERT_EQ(profile_->Decrypt(3, nullptr, &key, &pin, &cin, &pout), CKR_OK);
    plain.resize(pout.length);
    // Guards the iterator arithmetic below: with fewer than 8 bytes, plain.end() - 8 would point
    // before the buffer.
    ASSERT_GE(plain.size(), secret.size());
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), plain.end() - 8)) << "the padded block ends with the secret";
  }
}

TEST_F(ProfileDotNetSim, RolesFollowTheCardVersionAndTheLabelsObject) {
  struct Row {
    const char* version;
    u8 mask;
    u8 roleTwo;
    u32 pins;
  };
  // Version 6 and later bring role number 2; the first free number after
  // the named ones is the administrator's stand-in.
  const Row rows[] = {{"7.1.0.5", 0x0F, 0x02, 3}, {"5.2.0.1", 0x07, 0x80, 2}};
  // A mask has one bit for each role number: 0x0F stands for roles 0 to 3 and 0x07 for roles 0 to
  // 2. That is one role more than the PIN count of the same row, 3 and 2.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    // The version has to be set before Open(), which makes a new card object and profile for the
    // row.
    sim_.SetVersion(row.version);
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(profile_->GetRoleMask(), row.mask);
    EXPECT_EQ(profile_->GetRolePin(0), 0x01);
    EXPECT_EQ(profile_->GetRolePin(1), 0x80);
    EXPECT_EQ(profile_->GetRolePin(2), row.roleTwo);
    EXPECT_EQ(profile_->GetPinCount(), row.pins);
    // Only the kind is filled in; GetPinReference adds the card's role number to the same
    // structure.
    PinRef pin{};
    pin.kind = kPinKindOfficer;
    ASSERT_EQ(profile_->GetPinReference(&pin), CKR_OK);
    EXPECT_EQ(pin.reference, 2) << "the administrator key is card role 2";
    PinInfo info{};
    ASSERT_EQ(profile_->GetPinInfo(kPinKindUser, &info), CKR_OK);
    EXPECT_STREQ(info.label, "basic");
    EXPECT_EQ(info.minLength, 4);
    // Cleared so that a field left over from the user PIN cannot satisfy the checks of the officer
    // PIN.
    info = PinInfo{};
    ASSERT_EQ(profile_->GetPinInfo(kPinKindOfficer, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x200D9u);
    // Matches the 24-byte key that Admin() presents.
    EXPECT_EQ(info.maxLength, 24);
  }
  // The second PIN of a version 7 card is role 4 with its name.
  PinInfo info{};
  sim_.SetVersion("7.1.0.5");
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(profile_->GetPinInfo(kPinKindSecond, &info), CKR_OK);
  EXPECT_STREQ(info.label, "signature");
  PinRef second = Pin(kPinKindSecond, kRolePin);
  ASSERT_EQ(profile_->VerifyPin(&second, false), CKR_OK);
  EXPECT_TRUE(sim_.Authenticated(4));
}

TEST_F(ProfileDotNetSim, LabelsObjectNamesTokenManufacturerAndRoles) {
  // tag 8F token label, 8E manufacturer, 80-87 role names; 0x90 ends it.
  const Bytes labels = Hex("8F 07 4D 79 20 43 61 72 64  8E 04 41 43 4D 45  80 04 55 73 65 72  82 03 53 69 67  90 01 58");
  // The entries are tag, length, value: 8F 07 holds the seven letters of "My Card" and 80 04 those
  // of "User". Role n has tag 80 + n, so 82 names role 2, and the absence of 81 leaves role 1
  // without a name. The entry with tag 90 comes after the end and must not be taken as a name.
  sim_.SetFile("mscp\\vmq00", labels);
  // The labels file is accompanied by a record in the information file that gives its path, label
  // and application. Both files are on the card before Open(), so the names are there when the
  // profile starts.
  DotNetCustomRecord record;
  record.type = 0x80000001;
  record.path = "mscp\\vmq00";
  record.label = ".NET Smart Card Labels";
  record.application = "Vemox";
  record.flags = 0xFF;
  u8 encoded[256];
  u32 n = 0;
  ASSERT_TRUE(DotNetEncodeCustomRecord(record, encoded, sizeof encoded, &n));
  // The records follow a header of nine bytes. Bytes 1 to 4 of it hold the time of the last PIN
  // change, so zeros mean that none is recorded.
  Bytes info = Hex("00 00 00 00 00 00 00 00 00");
  info.insert(info.end(), encoded, encoded + n);
  sim_.SetFile("mscp\\vmqinfo", info);
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(profile_->GetRoleName(0), "User");
  EXPECT_EQ(profile_->GetRoleName(1), "") << "an unnamed administrator";
  EXPECT_EQ(profile_->GetRoleName(2), "Sig");
  char field[32];
  ASSERT_EQ(profile_->GetManufacturer(field, sizeof field), CKR_OK);
  EXPECT_EQ(std::string(field, 4), "ACME");
  char label[32];
  ASSERT_EQ(profile_->GetPinLabel(kPinKindUser, label, sizeof label, true), CKR_OK);
  // The PIN label is put together from the token label and the role name in brackets: 7 + 1 + 6 =
  // 14 characters.
  EXPECT_EQ(std::string(label, 14), "My Card (User)");
}

TEST(ProfileDotNetNames, KeyIdentifiersFromContainerNames) {
  struct Row {
    Bytes guid;
    std::string text;
    bool eightBit;
  };
  // Lays ASCII text out as UTF-16LE in the 80-byte name field: the character goes to the even byte
  // and the odd byte stays zero. The field holds 40 characters, and a text of exactly 40 leaves no
  // terminator.
  auto wide = [](const std::string& s) {
    Bytes g(80, 0);
    for (size_t i = 0; i < s.size() && i < 40; ++i) g[2 * i] = static_cast<u8>(s[i]);
    return g;
  };
  // Lays the text out with one byte for each character. There is no limit check, so it must not
  // exceed 80 characters.
  auto narrow = [](const std::string& s) {
    Bytes g(80, 0);
    std::copy(s.begin(), s.end(), g.begin());
    return g;
  };
  const std::string forty(40, 'k');
  const std::string hex20 = "0x000102030405060708090A0B0C0D0E0F10111213";
  // The rows cover a hexadecimal name, one that starts with 0x but is not hexadecimal, a name
  // filling the whole field, an 8-bit name and an empty field. DotNetKeyIdFromName hands back the
  // text unchanged in each case; only the 8-bit row is to set the flag.
  const Row rows[] = {
      {wide("0x0102AB"), "0x0102AB", false},
      {wide("0x0G"), "0x0G", false},
      {wide(forty), forty, false},  // no terminator, read in full
      {narrow(hex20), hex20, true},
      {Bytes(80, 0), "", false},
  };
  for (const Row& row : rows) {
    bool eightBit = false;
    EXPECT_EQ(DotNetKeyIdFromName(row.guid.data(), &eightBit), row.text);
    EXPECT_EQ(eightBit, row.eightBit) << row.text;
  }
  // Names made from identifiers read back to the same identifier.
  const Bytes id20 = Hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
  u8 guid[80];
  // Twenty bytes become "0x" and 40 digits, 42 characters. UTF-16 has room for 40, so the name is
  // stored as 8-bit text instead.
  ASSERT_TRUE(DotNetNameFromKeyId(id20.data(), 20, guid));
  EXPECT_EQ(Bytes(guid, guid + 42), Bytes(hex20.begin(), hex20.end())) << "42 characters: 8-bit text";
  const Bytes short3 = Hex("01 02 AB");
  // Three bytes become 8 characters, which fit as UTF-16. Comparing all 80 bytes also proves that
  // the longer name written to the same buffer before leaves no remains.
  ASSERT_TRUE(DotNetNameFromKeyId(short3.data(), 3, guid));
  EXPECT_EQ(Bytes(guid, guid + 80), wide("0x0102AB")) << "UTF-16 with its terminator";
  // Written as hexadecimal digits, 80 bytes would need 162 characters, more than the field holds
  // in either form.
  const Bytes tooLong(80, 'a');
  EXPECT_FALSE(DotNetNameFromKeyId(tooLong.data(), 80, guid));
}

TEST_F(ProfileDotNetSim, ContainerWithoutNameGetsAFreshIdentifierEachLoad) {
  // The arguments after the name are the flags, the signature key size and the exchange key size.
  // This is a valid container with a 1024-bit exchange key and no name. The file is replaced
  // before Open() so that the first load already meets it.
  sim_.SetFile("mscp\\cmapfile", DotNetSimMapRecord("", 0x01, 0, 1024));
  ASSERT_NO_FATAL_FAILURE(Open());
  const Bytes first = PrivateKeys()[0].id;
  // The made-up identifier has the text form of a GUID: 36 characters with hyphens, of which the
  // first and the last are checked.
  ASSERT_EQ(first.size(), 36u);
  EXPECT_EQ(first[8], '-');
  EXPECT_EQ(first[23], '-');
  // Loading the map again makes another identifier, because the first one is not stored on the
  // card. An identifier of such a key therefore must not be kept across loads.
  ASSERT_EQ(profile_->LoadContainerMap(), CKR_OK);
  EXPECT_NE(PrivateKeys()[0].id, first);
  EXPECT_EQ(sim_.File("mscp\\cmapfile"), DotNetSimMapRecord("", 0x01, 0, 1024)) << "not written to the card";
}

TEST_F(ProfileDotNetSim, ImportsAndGeneratesKeysIntoFreeContainersWithTheirCertificates) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Generation of a sign-only key: container 2, key spec 2.
  CardKeyRecord key{};
  key.keyType = kCardKeyRsa;
  key.modulusBits = 1024;
  const Bytes id = Hex("11 22 33");
  ByteString idView = View(id);
  CardPath publicPath{};
  CardPath privatePath{};
  PinRef pin = User();
  ASSERT_EQ(profile_->GenerateKeyPair(&key, &idView, nullptr, nullptr, 0, kObjectPrivate | kObjectSign, &pin,
                                      &publicPath, &privatePath),
            CKR_OK);
  // Containers 0 and 1 are taken, so 2 is the first free one, and kObjectSign selects key spec 2:
  // 2 * 256 + 2 = 0x0202.
  EXPECT_EQ(privatePath.reference, 0x0202u);
  EXPECT_EQ(publicPath.reference, 0x0202u) << "the public key is the container's";
  EXPECT_TRUE(sim_.HasKey(2, 2));
  // Tells a key generated on the card from one made outside and loaded, which would pass HasKey
  // just as well.
  EXPECT_FALSE(sim_.KeyImported(2, 2));
  const Bytes map = sim_.File("mscp\\cmapfile");
  // A record has 86 bytes and its position is the container number, so container 2 begins at 172.
  // The file ends with the last container in use.
  ASSERT_EQ(map.size(), 3u * 86);
  EXPECT_EQ(Bytes(map.begin() + 172, map.end()), DotNetSimMapRecord("0x112233", 0x01, 1024, 0));
  // The same identifier again is refused.
  CardKeyRecord again{};
  again.keyType = kCardKeyRsa;
  again.modulusBits = 1024;
  pin = User();
  // Identifiers pair keys with certificates, so a second private key with the same one would make
  // that pairing ambiguous.
  EXPECT_EQ(profile_->CreatePrivateKey(&again, &idView, nullptr, kObjectPrivate | kObjectSign, &pin, &privatePath),
            CKR_ATTRIBUTE_VALUE_INVALID);
  // Extractable or public private keys are refused.
  pin = User();
  EXPECT_EQ(profile_->CreatePrivateKey(&again, &idView, nullptr, kObjectSign, &pin, &privatePath),
            CKR_ATTRIBUTE_VALUE_INVALID);

  // Its certificate goes to ksc02 and makes container 2 the default.
  const Bytes certificate = sim_.SelfSignedCertificate(2, 2, "Generated");
  ByteString value = View(certificate);
  CardPath certPath{};
  pin = User();
  // The certificate is given with the identifier of the generated key, and that container's
  // signature key leads to the name ksc02.
  ASSERT_EQ(profile_->WriteCertificate(0, nullptr, &idView, &value, 0, &pin, &certPath), CKR_OK);
  EXPECT_EQ(PathText(certPath), "mscp\\ksc02");
  ASSERT_TRUE(sim_.HasFile("mscp\\ksc02"));
  const Bytes after = sim_.File("mscp\\cmapfile");
  // Byte 80 of a record is its flags: 01 marks a valid container, 02 the default one. The default
  // moves, so container 0 falls back to 01 while container 2, at 172 + 80, becomes 01 + 02 = 03.
  EXPECT_EQ(after[80], 0x01) << "container 0 is no longer the default";
  EXPECT_EQ(after[172 + 80], 0x03);
  const auto certificates = Certificates();
  ASSERT_EQ(certificates.size(), 3u);
  EXPECT_EQ(certificates[2].path, "mscp\\ksc02");

  // An imported exchange key goes to container 3.
  CardKeyRecord imported{};
  imported.keyType = kCardKeyRsa;
  imported.modulusBits = 1024;
  // Fills the record with a complete key made outside the card. With that material present,
  // CreatePrivateKey loads the key rather than having the card generate one.
  ASSERT_EQ(card_->GenerateSoftwareKey(&imported), CKR_OK);
  const Bytes id2 = Hex("44 55");
  ByteString id2View = View(id2);
  CardPath importedPath{};
  pin = User();
  ASSERT_EQ(profile_->CreatePrivateKey(&imported, &id2View, nullptr, kObjectPrivate | kObjectEncrypt, &pin,
                                       &importedPath),
            CKR_OK);
  // kObjectEncrypt selects the exchange key, spec 1, and container 3 is the next free one: 3 * 256
  // + 1 = 0x0301.
  EXPECT_EQ(importedPath.reference, 0x0301u);
  EXPECT_TRUE(sim_.KeyImported(3, 1));
  // Another process sees the same four keys.
  auto other = Again();
  // Two provisioned keys, the generated one and the imported one.
  EXPECT_EQ(PrivateKeys(other.get()).size(), 4u);

  // Deleting the generated key empties its container record.
  CardPath keyPath{};
  keyPath.value = keyPath.inlineStorage;
  keyPath.reference = 0x0202;
  pin = User();
  ASSERT_EQ(profile_->DeletePrivateKey(&keyPath, &pin), CKR_OK);
  EXPECT_FALSE(sim_.HasKey(2, 2));
  const Bytes last = sim_.File("mscp\\cmapfile");
  // The map keeps four records. Container 3 is still in use, and as the position is the container
  // number, record 2 is zeroed in place; removing it would turn container 3 into container 2.
  ASSERT_EQ(last.size(), 4u * 86);
  EXPECT_EQ(Bytes(last.begin() + 172, last.begin() + 258), Bytes(86, 0));
}

TEST_F(ProfileDotNetSim, DataObjectsKeepTheInformationFileConsistent) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // These entries exist without any record in the information file. Their count is the base that
  // the later checks add to and return to.
  const size_t pseudo = DataObjects().size();
  EXPECT_EQ(pseudo, 4u) << "serial number, ATR, cache file, token label";
  const Bytes value = {'h', 'e', 'l', 'l', 'o'};
  ByteString v = View(value);
  ByteString label = View("note");
  ByteString app = View("app");
  CardPath path{};
  PinRef pin = User();
  ASSERT_EQ(profile_->CreateDataObject(0x80000001, &label, &app, nullptr, &v, 0, &pin, &path), CKR_OK);
  // The first data object on a card without records takes number 00. The path comes back to the
  // caller, and the update and the deletion further down use it.
  EXPECT_EQ(PathText(path), "mscp\\vmq00");
  EXPECT_EQ(sim_.File("mscp\\vmq00"), value);
  ASSERT_TRUE(sim_.HasFile("mscp\\vmqinfo"));
  {
    // The raw file is parsed here apart from the profile's own state, so the check is on what was
    // written to the card.
    const Bytes info = sim_.File("mscp\\vmqinfo");
    DotNetInfoFile parsed;
    ASSERT_TRUE(DotNetParseInfoFile(info.data(), static_cast<u32>(info.size()), &parsed));
    ASSERT_EQ(parsed.count, 1u);
    EXPECT_EQ(parsed.records[0].label, "note");
    EXPECT_EQ(parsed.records[0].size, 5u);
    EXPECT_EQ(parsed.records[0].flags & 0xFF, 0x01u | 0x80u | profile_->GetUserRoleByte());
  }
  // Another process sees it; its value changes; it goes.
  auto other = Again();
  auto objects = DataObjects(other.get());
  ASSERT_EQ(objects.size(), pseudo + 1);
  EXPECT_EQ(objects.back().label, "note");
  const Bytes longer = {'w', 'o', 'r', 'l', 'd', '!'};
  ByteString lv = View(longer);
  pin = User();
  ASSERT_EQ(profile_->UpdateValue(&path, 0, &lv, &pin), CKR_OK);
  EXPECT_EQ(sim_.File("mscp\\vmq00"), longer);
  pin = User();
  ASSERT_EQ(profile_->DeleteDataObject(&path, &pin), CKR_OK);
  EXPECT_FALSE(sim_.HasFile("mscp\\vmq00"));
  // The temporary profile lives until the end of the full expression, so the raw pointer is valid
  // while DataObjects runs.
  EXPECT_EQ(DataObjects(Again().get()).size(), pseudo);
}

TEST_F(ProfileDotNetSim, FifteenRecordsLeaveNoDataFileBeforeAnyWrite) {
  // Starts with the nine-byte header and appends fifteen encoded records, mscp\vmq00 to
  // mscp\vmq14. They claim the names without the files themselves being present.
  Bytes info = Hex("00 00 00 00 00 00 00 00 00");
  for (u32 n = 0; n < 15; ++n) {
    DotNetCustomRecord r;
    r.type = 0x80000001;
    char name[16];
    std::snprintf(name, sizeof name, "mscp\\vmq%02u", n);
    r.path = name;
    r.label = "x";
    u8 bytes[64];
    u32 length = 0;
    ASSERT_TRUE(DotNetEncodeCustomRecord(r, bytes, sizeof bytes, &length));
    info.insert(info.end(), bytes, bytes + length);
  }
  sim_.SetFile("mscp\\vmqinfo", info);
  ASSERT_NO_FATAL_FAILURE(Open());
  // Open() makes card calls of its own. Remembering their number limits the check below to the
  // calls of CreateDataObject.
  const size_t callsBefore = sim_.Calls().size();
  const Bytes value = {1};
  ByteString v = View(value);
  CardPath path{};
  PinRef pin = User();
  EXPECT_EQ(profile_->CreateDataObject(0x80000001, nullptr, nullptr, nullptr, &v, 0, &pin, &path),
            CKR_FUNCTION_FAILED);
  // The refusal has to come before the card is changed. Otherwise a data file could stay behind
  // with no record that leads to it.
  for (size_t i = callsBefore; i < sim_.Calls().size(); ++i) {
    EXPECT_NE(sim_.Calls()[i], kDotNetCreateFile);
    EXPECT_NE(sim_.Calls()[i], kDotNetWriteFile);
  }
}

TEST_F(ProfileDotNetSim, AlwaysUserObjectMadeUnderTheAdministratorKeyIsTheUsers) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Bytes value = {1, 2, 3};
  ByteString v = View(value);
  ByteString label = View("Smart Card Minidriver VFS (user)");
  ByteString app = View("Vemox");
  CardPath path{};
  PinRef pin = Admin();
  ASSERT_EQ(profile_->CreateDataObject(0x80000001, &label, &app, nullptr, &v, 0, &pin, &path), CKR_OK);
  // The mask leaves out bit 0x80, so this check covers the low bit and the role only. The role
  // must be the user's although the administrator key made the object; otherwise the user could
  // not be the one it belongs to.
  EXPECT_EQ(profile_->GetCustomRecord(0).flags & 0x7F, 0x01u | profile_->GetUserRoleByte());
}

TEST_F(ProfileDotNetSim, CacheFileCounterMovesAndASecondProcessNotices) {
  // The counter packs the cache file into 32 bits: the pins byte in the top 8, then the low 12
  // bits of the containers and of the files value, both little-endian in the file. Here 05, 1234
  // and 0678 give 05, 234 and 678. The first byte, the version, has no part in it.
  EXPECT_EQ(DotNetCacheFileCounter(Hex("01 05 34 12 78 06").data(), 6), 0x05234678u);
  // The containers value is 0x1000, whose low 12 bits are zero, so it is indistinguishable from 0
  // in the counter.
  EXPECT_EQ(DotNetCacheFileCounter(Hex("00 00 00 10 00 00").data(), 6), 0u) << "12 bits of the containers";
  sim_.SetFile("cardcf", Bytes(6, 0));
  ASSERT_NO_FATAL_FAILURE(Open());
  auto other = Again();
  MemoryCache otherCache;
  EXPECT_EQ(profile_->ReadUpdateCounter(), 0u);
  PinRef pin = User();
  // An object change moves the containers and files values to 1 each: 1 << 12 plus 1 is 0x1001. A
  // PIN change after it moves only the top byte.
  EXPECT_EQ(profile_->UpdateCounter(&pin, true), 0x00001001u) << "containers and files";
  EXPECT_EQ(sim_.File("cardcf"), Hex("00 00 01 00 01 00"));
  pin = User();
  EXPECT_EQ(profile_->UpdateCounter(&pin, false), 0x01001001u) << "pins";
  EXPECT_EQ(other->ReadUpdateCounter(), 0x01001001u);
  // Six zero bytes written to "cardcf" clear a recorded PIN change time.
  CardPath cardcf{};
  CardPathSet(&cardcf, reinterpret_cast<const u8*>("cardcf"), 6);
  const Bytes zeros(6, 0);
  ByteString z = View(zeros);
  pin = User();
  ASSERT_EQ(profile_->UpdateValue(&cardcf, 0, &z, &pin), CKR_OK);
  EXPECT_EQ(sim_.File("cardcf"), zeros);
  const Bytes five(5, 0);
  ByteString f = View(five);
  // The cache file has exactly six bytes, and a value of another length is refused.
  EXPECT_EQ(profile_->UpdateValue(&cardcf, 0, &f, &pin), CKR_FUNCTION_FAILED);
}

TEST_F(ProfileDotNetSim, InitTokenReturnsThePinsAndEmptiesTheContainers) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Gives the user PIN a value of the test's own first, so that finding the initial PIN afterwards
  // proves that InitToken set it.
  sim_.SetPin(1, {'9', '9', '9', '9'}, 0);
  PinRef so = Admin();
  ASSERT_EQ(profile_->InitToken(&so, nullptr), CKR_OK);
  // Role 1 is the user PIN and role 4 the second PIN; both go to the same initial value.
  EXPECT_EQ(sim_.Pin(1), Bytes({'5', '9', '1', '7'}));
  EXPECT_EQ(sim_.Pin(4), Bytes({'5', '9', '1', '7'}));
  EXPECT_EQ(sim_.ContainerCount(), 0u);
  EXPECT_EQ(sim_.File("cardcf"), Bytes(6, 0));
  EXPECT_EQ(TraceLines::Count("5917"), 0u) << "the initial PIN never reaches the trace";
}

TEST_F(ProfileDotNetSim, HostileCardFilesGiveCleanResults) {
  struct Row {
    const char* name;
    Bytes cmap;
    Bytes info;
    size_t keys;
  };
  // The maps are one byte short of a single 86-byte record, and twenty records long where at most
  // 15 keys may come out. In the information files the two bytes after the nine-byte header are a
  // record's length, high byte first: 00 01 is too short to be a record, and 01 00 claims 256
  // bytes where one follows.
  const Row rows[] = {
      {"short map", Bytes(85, 0x41), Hex("00 00"), 0},
      {"map of garbage sizes", Bytes(86 * 20, 0xFF), Hex("01 00 00 00 00 00 00 00 00 00 05"), 15},
      {"info record of length 1", DotNetSimMapRecord("x", 1, 0, 1024), Hex("00 00 00 00 00 00 00 00 00 00 01 FF"), 1},
      {"info record beyond the file", DotNetSimMapRecord("x", 1, 0, 1024), Hex("00 00 00 00 00 00 00 00 00 01 00 80"), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_.SetFile("mscp\\cmapfile", row.cmap);
    sim_.SetFile("mscp\\vmqinfo", row.info);
    ASSERT_NO_FATAL_FAILURE(Open());
    u32 cursor = 0;
    // The loop that follows stops at 40 even if the enumeration keeps succeeding, so a damaged map
    // cannot hang the test.
    size_t keys = 0;
    ProfileObjectEntry e{};
    while (profile_->NextPrivateKey(&cursor, &e, nullptr) == CKR_OK && keys < 40) ++keys;
    // Containers whose card key cannot be read are left out.
    EXPECT_LE(keys, row.keys);
    // Nothing from the damaged information file may appear; the four built-in entries stay.
    EXPECT_EQ(DataObjects().size(), 4u);
  }
  // A card that throws while the containers are read.
  DotNetSimProvision(&sim_, DotNetSimStandardKeys());
  // The rows above replaced card files, so the card is provisioned again first. The exception
  // strikes one call while Open() or the listing reads containers; a container lost that way is
  // acceptable, hence the upper bound of two keys.
  sim_.ThrowNext(kDotNetGetCapiContainer, kDotNetExceptionIO);
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_LE(PrivateKeys().size(), 2u);
}

// The files other minidriver software reads, byte for byte in the published
// minidriver layout of the card files: CONTAINER_MAP_RECORD
// (WCHAR wszGuid[40], BYTE bFlags, BYTE bReserved, WORD wSigKeySizeBits,
// WORD wKeyExchangeKeySizeBits, little-endian), CARD_CACHE_FILE_FORMAT
// (BYTE bVersion, BYTE bPinsFreshness, WORD wContainersFreshness, WORD
// wFilesFreshness) and the certificate files "kxc"/"ksc" + index in "mscp".
TEST_F(ProfileDotNetSim, WritesTheMinidriverFilesAsPublished) {
  // The provisioned map and certificates are removed, so that the new key takes container 0 and
  // the expected file is exactly one record.
  sim_.SetFile("mscp\\cmapfile", Bytes());
  sim_.RemoveFile("mscp\\kxc00");
  sim_.RemoveFile("mscp\\ksc01");
  sim_.SetFile("cardcf", Bytes(6, 0));
  ASSERT_NO_FATAL_FAILURE(Open());
  // Key creation writes one record: "0x0102" in UTF-16LE, valid, a
  // 1024-bit signature key.
  CardKeyRecord key{};
  key.keyType = kCardKeyRsa;
  key.modulusBits = 1024;
  // Asks for generation through CreatePrivateKey, so the record needs only the type and size and
  // no key material.
  key.generate = 1;
  const Bytes id = Hex("01 02");
  ByteString idView = View(id);
  CardPath path{};
  PinRef pin = User();
  ASSERT_EQ(profile_->CreatePrivateKey(&key, &idView, nullptr, kObjectPrivate | kObjectSign, &pin, &path), CKR_OK);
  Bytes record = Hex("30 00 78 00 30 00 31 00 30 00 32 00");
  // Pads the name to 40 UTF-16 units. The six bytes after it are flags 01, reserved 00, the
  // signature size 00 04, which is 0x0400 = 1024, and an exchange size of 0.
  record.resize(80, 0);
  const Bytes tail = Hex("01 00 00 04 00 00");
  record.insert(record.end(), tail.begin(), tail.end());
  EXPECT_EQ(sim_.File("mscp\\cmapfile"), record);

  struct CacheRow {
    const char* before;
    bool objects;
    const char* after;
  };
  // In the second row the containers value goes from 0x0FFF to 0x1000: the file keeps 16 bits
  // although the update counter uses only 12 of them. In the third row the pins byte wraps from FF
  // to 00 without a carry into its neighbours, and the version byte 07 stays as found.
  const CacheRow cacheRows[] = {
      {"00 00 00 00 00 00", true, "00 00 01 00 01 00"},
      {"00 05 FF 0F FF FF", true, "00 05 00 10 00 00"},  // each counter wraps in its width
      {"07 FF 34 12 78 06", false, "07 00 34 12 78 06"},
  };
  for (const CacheRow& row : cacheRows) {
    sim_.SetFile("cardcf", Hex(row.before));
    pin = User();
    profile_->UpdateCounter(&pin, row.objects);
    EXPECT_EQ(sim_.File("cardcf"), Hex(row.after)) << row.before;
  }

  struct NameRow {
    u32 index;
    u32 spec;
    const char* name;
  };
  const NameRow names[] = {{0, 1, "mscp\\kxc00"}, {7, 1, "mscp\\kxc07"}, {14, 2, "mscp\\ksc14"}, {9, 2, "mscp\\ksc09"}};
  for (const NameRow& row : names) {
    char text[32];
    ASSERT_TRUE(profile_->GetCertificateFileName(row.index, row.spec, text, sizeof text));
    EXPECT_STREQ(text, row.name);
    u32 index = 0;
    u32 spec = 0;
    // The name must lead back to the same container and spec, because a certificate's path is also
    // used to find its container.
    ASSERT_TRUE(profile_->IsCertificateFilePath(text, &index, &spec));
    EXPECT_EQ(index, row.index);
    EXPECT_EQ(spec, row.spec);
  }
  char text[32];
  // The name has two digits for the container, so 100 cannot be written and is refused.
  EXPECT_FALSE(profile_->GetCertificateFileName(100, 1, text, sizeof text));

  // A map written by other software: containers 0 and 3 in use, 3 the
  // default with both keys; the file is read as such and written back
  // with the records up to container 3 (344 bytes).
  Bytes map(4 * 86, 0);
  // This name lacks the 0x form, so its characters themselves are the identifier, while "0xAB" in
  // container 3 stands for the single byte AB.
  const Bytes name0 = Hex("61 00 62 00");  // "ab"
  std::copy(name0.begin(), name0.end(), map.begin());
  map[80] = 0x01;
  map[84] = 0x00;
  map[85] = 0x08;  // 2048-bit exchange key
  const Bytes name3 = Hex("30 00 78 00 41 00 42 00");  // "0xAB"
  std::copy(name3.begin(), name3.end(), map.begin() + 3 * 86);
  // The offsets follow the record: 80 flags, 82 and 83 the signature size, 84 and 85 the exchange
  // size. Flags 03 mean valid and default, and 00 04 is 1024 for both keys.
  map[3 * 86 + 80] = 0x03;
  map[3 * 86 + 82] = 0x00;
  map[3 * 86 + 83] = 0x04;
  map[3 * 86 + 84] = 0x00;
  map[3 * 86 + 85] = 0x04;
  sim_.SetFile("mscp\\cmapfile", map);
  ASSERT_EQ(profile_->LoadContainerMap(), CKR_OK);
  EXPECT_EQ(profile_->GetContainer(0).record.exchangeKeyBits, 2048);
  EXPECT_EQ(Bytes(profile_->GetContainer(0).exchangeId, profile_->GetContainer(0).exchangeId + 2), Bytes({'a', 'b'}));
  EXPECT_EQ(profile_->GetContainer(3).signatureIdLength, 1u);
  EXPECT_EQ(profile_->GetContainer(3).signatureId[0], 0xAB);
  EXPECT_EQ(profile_->GetContainer(3).exchangeId[0], 0xAB) << "both keys share the identifier";
  pin = User();
  ASSERT_EQ(profile_->WriteContainerMap(&pin), CKR_OK);
  // The file must come back unchanged, with the empty records 1 and 2 between the used ones, so
  // that other software still finds container 3 at its place.
  EXPECT_EQ(sim_.File("mscp\\cmapfile"), map);
}

TEST_F(ProfileDotNetSim, BothKeysOfAContainerShareItsNameAndLeaveOneByOne) {
  // Both keys lie in container 2 and have no certificates, while containers 0 and 1 stay empty.
  // Provisioning again replaces the standard set that SetUp() put on the card.
  DotNetSimKey exchange;
  exchange.container = 2;
  exchange.spec = 1;
  exchange.name = "0x0A0B";
  exchange.certificate = false;
  DotNetSimKey signature = exchange;
  signature.spec = 2;
  DotNetSimProvision(&sim_, {exchange, signature});
  ASSERT_NO_FATAL_FAILURE(Open());
  const auto keys = PrivateKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id, Hex("0A 0B"));
  EXPECT_EQ(keys[1].id, Hex("0A 0B"));
  // The signature key goes; the exchange key keeps its record and name.
  CardPath path{};
  path.value = path.inlineStorage;
  // The reference picks the signature key alone; 0x0201 would be the exchange key of the same
  // container.
  path.reference = 0x0202;
  PinRef pin = User();
  ASSERT_EQ(profile_->DeletePrivateKey(&path, &pin), CKR_OK);
  EXPECT_TRUE(sim_.HasKey(2, 1)) << "the card container stays for the other key";
  const Bytes map = sim_.File("mscp\\cmapfile");
  ASSERT_EQ(map.size(), 3u * 86);
  // Only the signature size becomes zero. The name, the flags and the 1024-bit exchange key stay,
  // because the remaining key still gets its identifier from this record.
  EXPECT_EQ(Bytes(map.begin() + 172, map.end()), DotNetSimMapRecord("0x0A0B", 0x03, 0, 1024));
  const auto left = PrivateKeys();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, Hex("0A 0B"));
  // A new identifier renames the container; one in use elsewhere is refused.
  path.reference = 0x0201;
  const Bytes fresh = Hex("0C");
  ByteString freshView = View(fresh);
  pin = User();
  ASSERT_EQ(profile_->UpdateId(&path, 0, &freshView, &pin), CKR_OK);
  const Bytes renamed = sim_.File("mscp\\cmapfile");
  ASSERT_EQ(renamed.size(), 3u * 86);
  // The new name "0x0C" has four characters, hence eight bytes from the start of record 2 at 172.
  EXPECT_EQ(Bytes(renamed.begin() + 172, renamed.begin() + 180), Hex("30 00 78 00 30 00 43 00"));
  EXPECT_EQ(PrivateKeys()[0].id, fresh);
}

TEST_F(ProfileDotNetSim, CardPropertyObjectSetsTheCardPropertyAndNothingElse) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ByteString app = View(".NET Smart Card");
  ByteString label = View("CardProperty");
  // The first byte is the number of the property, and AA BB, from the third byte on, is what the
  // card is to hold for it.
  const Bytes value = Hex("09 00 AA BB");
  ByteString v = View(value);
  CardPath path{};
  PinRef pin = Admin();
  ASSERT_EQ(profile_->CreateDataObject(0x80000001, &label, &app, nullptr, &v, 0, &pin, &path), CKR_OK);
  EXPECT_EQ(sim_.CardProperty(0x09), Hex("AA BB"));
  // The application and label alone turn the call into a card command. No data file may be left,
  // or the request would show up as an ordinary object.
  EXPECT_FALSE(sim_.HasFile("mscp\\vmq00"));
  // Holds the property number and nothing after it, so it is refused instead of setting an empty
  // property.
  const Bytes shortValue = Hex("09");
  ByteString sv = View(shortValue);
  pin = Admin();
  EXPECT_EQ(profile_->CreateDataObject(0x80000001, &label, &app, nullptr, &sv, 0, &pin, &path),
            CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(ProfileDotNetSim, ResetTokenErasesFilesAndContainers) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The card's containers answer to the user PIN.
  PinRef pin = User();
  ASSERT_EQ(profile_->ResetToken(&pin), CKR_OK);
  EXPECT_EQ(sim_.ContainerCount(), 0u);
  EXPECT_FALSE(sim_.HasFile("mscp\\kxc00"));
  EXPECT_FALSE(sim_.HasFile("mscp\\ksc01"));
  EXPECT_TRUE(PrivateKeys().empty());
}

TEST_F(ProfileDotNetSim, PinInfoCarriesTheTriesLeft) {
  ASSERT_NO_FATAL_FAILURE(Open());
  PinRef wrong = Pin(kPinKindUser, {'0', '0', '0', '0'});
  EXPECT_NE(profile_->VerifyPin(&wrong, false), CKR_OK);
  PinInfo info{};
  ASSERT_EQ(profile_->GetPinInfo(kPinKindUser, &info), CKR_OK);
  // One wrong entry leaves two tries, and the correct PIN below resets the count, so none of the
  // three warnings may remain.
  EXPECT_TRUE(info.flags & kPinFlagTwoTriesLeft);
  PinRef right = User();
  ASSERT_EQ(profile_->VerifyPin(&right, false), CKR_OK);
  info = PinInfo{};
  ASSERT_EQ(profile_->GetPinInfo(kPinKindUser, &info), CKR_OK);
  EXPECT_FALSE(info.flags & (kPinFlagTwoTriesLeft | kPinFlagOneTryLeft | kPinFlagNoTryLeft));
}

TEST_F(ProfileDotNetSim, PublicKeysAndCertificatesWithoutContainerAreCustomObjects) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CardKeyRecord key{};
  key.keyType = kCardKeyRsa;
  key.modulusBits = 1024;
  ASSERT_EQ(card_->GenerateSoftwareKey(&key), CKR_OK);
  const Bytes id = Hex("77 88");
  ByteString idView = View(id);
  CardPath path{};
  PinRef pin = User();
  // The identifier belongs to no container, so there is no card key to attach to; the public key
  // is stored in a data file with a record.
  ASSERT_EQ(profile_->CreatePublicKey(&key, &idView, nullptr, kObjectModifiable, &pin, &path), CKR_OK);
  EXPECT_EQ(PathText(path), "mscp\\vmq00");
  // DER encodes the key as a SEQUENCE, whose tag is 0x30.
  EXPECT_EQ(sim_.File("mscp\\vmq00").at(0), 0x30) << "a DER public key";
  // This certificate holds the public key of container 0 but is written under the identifier 77
  // 88. As no container has that identifier, it goes to the next data file, vmq01, and not over
  // kxc00.
  const Bytes certificate = sim_.SelfSignedCertificate(0, 1, "Loose");
  ByteString value = View(certificate);
  CardPath certPath{};
  pin = User();
  ASSERT_EQ(profile_->WriteCertificate(0, nullptr, &idView, &value, 0, &pin, &certPath), CKR_OK);
  EXPECT_EQ(PathText(certPath), "mscp\\vmq01");
  auto other = Again();
  const auto publics = List([&](u32* c, ProfileObjectEntry* e) { return other->NextPublicKey(c, e); });
  ASSERT_EQ(publics.size(), 3u) << "two container keys and the loose one";
  EXPECT_EQ(publics[2].id, id);
  EXPECT_EQ(publics[2].path, "mscp\\vmq00");
  EXPECT_EQ(PrivateKeys(other.get()).size(), 2u);
  const auto certificates = Certificates(other.get());
  ASSERT_EQ(certificates.size(), 3u);
  EXPECT_EQ(certificates[2].path, "mscp\\vmq01");
  // The loose key and certificate have records like data objects, but are listed under their own
  // kinds only.
  EXPECT_EQ(DataObjects(other.get()).size(), 4u) << "internal objects are no data objects";
  // Deleting the loose public key deletes its data file and record.
  pin = User();
  ASSERT_EQ(profile_->DeletePublicKey(&path, &pin), CKR_OK);
  EXPECT_FALSE(sim_.HasFile("mscp\\vmq00"));
}

TEST_F(ProfileDotNetSim, UserPinExpiresByTheChangeTimeOfTheInformationFile) {
  // A number of days, as the 31-day-old change below shows. It must be set before Open() so that
  // the profile can find it from the start.
  settings_["SmartCard/PinExpire"] = "30";
  ASSERT_NO_FATAL_FAILURE(Open());
  auto expired = [&] {
    PinInfo info{};
    EXPECT_EQ(profile_->GetPinInfo(kPinKindUser, &info), CKR_OK);
    return (info.flags & kPinFlagExpired) != 0;
  };
  // Reads the change time straight from the card file, bytes 1 to 4 with the high byte first. A
  // file too short for the header gives FFFFFFFF, so it cannot pass for a cleared time of 0.
  auto storedTime = [&] {
    const Bytes info = sim_.File("mscp\\vmqinfo");
    if (info.size() < 9) return 0xFFFFFFFFu;
    return (u32{info[1]} << 24) | (u32{info[2]} << 16) | (u32{info[3]} << 8) | info[4];
  };
  EXPECT_TRUE(expired()) << "no change time recorded";
  // A PIN change records the time; a change of objects does not.
  PinRef pin = User();
  // True stands for a change of objects, false for a change of PINs. Only the second may set the
  // time, or writing an object would prolong the life of an old PIN.
  EXPECT_NE(profile_->UpdateCounter(&pin, true), 0u);
  EXPECT_EQ(profile_->GetPinChangeTime(), 0u);
  pin = User();
  EXPECT_NE(profile_->UpdateCounter(&pin, false), 0u);
  const u32 recorded = profile_->GetPinChangeTime();
  EXPECT_NE(recorded, 0u);
  EXPECT_EQ(storedTime(), recorded);
  EXPECT_FALSE(expired());
  // Another process wrote a change 31 days old and moved the cache file.
  Bytes info = sim_.File("mscp\\vmqinfo");
  // 31 * 86400 = 2678400 seconds, one day beyond the limit of 30.
  const u32 old = recorded - 31 * 86400;
  info[1] = static_cast<u8>(old >> 24);
  info[2] = static_cast<u8>(old >> 16);
  info[3] = static_cast<u8>(old >> 8);
  info[4] = static_cast<u8>(old);
  sim_.SetFile("mscp\\vmqinfo", info);
  // The time was written behind the profile's back, so the cache file has to move as well. The
  // profile notices the different counter in the next call and then takes the time from the card
  // anew.
  sim_.SetFile("cardcf", Hex("00 09 09 00 09 00"));
  EXPECT_TRUE(profile_->IsUpdateCounterChanged(false));
  EXPECT_TRUE(expired());
  EXPECT_EQ(profile_->GetPinChangeTime(), old);
  // Six zero bytes in "cardcf" clear the time on the card too.
  CardPath cardcf{};
  CardPathSet(&cardcf, reinterpret_cast<const u8*>("cardcf"), 6);
  const Bytes zeros(6, 0);
  ByteString z = View(zeros);
  pin = User();
  ASSERT_EQ(profile_->UpdateValue(&cardcf, 0, &z, &pin), CKR_OK);
  EXPECT_EQ(profile_->GetPinChangeTime(), 0u);
  EXPECT_EQ(storedTime(), 0u);
}

TEST_F(ProfileDotNetSim, InitTokenTakesTheInitialPinFromTheSetting) {
  // Five digits that differ from the default initial PIN, so the result can only come from the
  // setting.
  settings_["SmartCard/DotNetInitUserPin"] = "24680";
  ASSERT_NO_FATAL_FAILURE(Open());
  PinRef so = Admin();
  ASSERT_EQ(profile_->InitToken(&so, nullptr), CKR_OK);
  EXPECT_EQ(sim_.Pin(1), Bytes({'2', '4', '6', '8', '0'}));
  EXPECT_EQ(sim_.ContainerCount(), 0u);
  EXPECT_EQ(TraceLines::Count("24680"), 0u);
}

TEST_F(ProfileDotNetSim, DeletedCertificateLeavesItsKeyAndIsGoneForASecondProcess) {
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(Certificates().size(), 2u);
  CardPath path{};
  CardPathSet(&path, reinterpret_cast<const u8*>("mscp\\kxc00"), 10);
  // Container 0, key spec 1: the same place that the name kxc00 stands for.
  path.reference = (0 << 8) | 1;
  PinRef pin = User();
  ASSERT_EQ(profile_->DeleteCertificate(&path, &pin), CKR_OK);
  EXPECT_FALSE(sim_.HasFile("mscp\\kxc00"));
  const auto left = Certificates();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "mscp\\ksc01");
  EXPECT_EQ(PrivateKeys().size(), 2u) << "the key stays in its container";
  // The profile that deleted the file could be answering from its own state. A new one without a
  // cache shows that the card itself no longer offers the certificate.
  auto other = Again();
  EXPECT_EQ(Certificates(other.get()).size(), 1u);
  // A path that names no certificate file is a data object; none is there.
  CardPath loose{};
  // One digit instead of two, so the name is not taken for a certificate file. Deleting an object
  // that is not there succeeds and must leave the other certificate alone.
  CardPathSet(&loose, reinterpret_cast<const u8*>("mscp\\kxc0"), 9);
  pin = User();
  EXPECT_EQ(profile_->DeleteCertificate(&loose, &pin), CKR_OK);
  EXPECT_TRUE(sim_.HasFile("mscp\\ksc01"));
}

TEST_F(ProfileDotNetSim, SerialNumberObjectWritesTheCardNumber) {
  ASSERT_NO_FATAL_FAILURE(Open());
  CardPath serial{};
  // The path gets its storage first, since MakeTag3 writes the tag of the serial number object
  // into it.
  serial.value = serial.inlineStorage;
  profile_->MakeTag3(&serial, kTagSerialNumber);
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8'};
  ByteString value = View(digits);
  PinRef pin = User();
  ASSERT_EQ(profile_->UpdateValue(&serial, 0, &value, &pin), CKR_OK);
  // The digits are packed two to a byte: "12345678" becomes 12 34 56 78. In front is 08, the count
  // of digits, and FF fills the file up to 16 bytes.
  EXPECT_EQ(sim_.File("cardid"), Hex("08 12 34 56 78 FF FF FF FF FF FF FF FF FF FF FF"));
  char text[32] = {};
  u32 length = sizeof text;
  ASSERT_EQ(profile_->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "12345678");
  auto other = Again();
  // The length is the capacity on entry and the number of characters on return, so it has to be
  // set again before the next call.
  length = sizeof text;
  ASSERT_EQ(other->GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "12345678") << "a second process reads it from the card";
}

}  // namespace

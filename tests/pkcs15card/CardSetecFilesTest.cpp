// The SetCOS file system work against the simulated SetCOS 4.4 card:
// directories, transparent files (also over existing ones), PIN objects,
// key files by generation and by import, deletion, erasure and listing, and
// the file headers and key layouts of the versions.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardSetec.h"
#include "cards/CardSetecVersions.h"
#include "cards/CardTestSupport.h"
#include "core/Buffer.h"
#include "sim/Pkcs15Sim.h"

namespace {

const std::vector<u16> kApp = {0x5015};
// Conditions 1, 2, 3 of a file, 3 of a directory, 4.
const u8 kOpen[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Unlike kOpen this mixes three values, so conditions written to the wrong place can show up in a
// header.
const u8 kUserKey[5] = {0xFF, 0x01, 0x01, 0x80, 0x80};

CardPath PathOf(const Bytes& bytes) {
  CardPath path{};
  CardPathSet(&path, bytes.data(), static_cast<u32>(bytes.size()));
  return path;
}

// Finds needle as one run of bytes, so a match also proves the order of the header fields in it.
bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// With bn null, OpenSSL allocates the number, so it is freed here. BN_bn2bin writes it big-endian
// without leading zeros: the exponent 65537 becomes 01 00 01 with length 3. A failed assertion
// leaves this helper only, not the test that called it.
void CopyBn(EVP_PKEY* key, const char* name, CardKeyValue256* field) {
  BIGNUM* bn = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, name, &bn));
  field->length = static_cast<u32>(BN_num_bytes(bn));
  BN_bn2bin(bn, field->value);
  BN_clear_free(bn);
}

// The same steps for the other field type; the compiler picks the overload by the field passed.
void CopyBn(EVP_PKEY* key, const char* name, CardKeyValue512* field) {
  BIGNUM* bn = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, name, &bn));
  field->length = static_cast<u32>(BN_num_bytes(bn));
  BN_bn2bin(bn, field->value);
  BN_clear_free(bn);
}

// Runs the SetCOS 4.4 class against the simulator. Results are read from the simulator's own
// files, PINs and keys, so a call that merely reports success does not pass.
class CardSetecFilesSim : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    ASSERT_TRUE(sim_.Files().AddDf(kApp));
    sim_.SetPin(0x01, Pkcs15Sim::Text("1234"));
    sim_.PowerOn();
    reader_.card = &sim_;
    reader_.atrBytes = sim_.Atr();
    // Made directly and not through the factory, so that the tests have the version's own class.
    card_ = std::make_unique<CCardSetCos44>(&reader_);
    ASSERT_EQ(card_->SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size())), CKR_OK);
  }
  // Counts by instruction alone, over everything sent since reader_.commands was last cleared.
  size_t Sent(u8 ins) const {
    size_t n = 0;
    for (const Bytes& c : reader_.commands) n += c.size() > 1 && c[1] == ins;
    return n;
  }
  // Gives a pointer into the simulator's file tree, or null when there is no such file.
  const SimFile* File(std::initializer_list<u16> ids) { return sim_.Files().Find(std::vector<u16>(ids)); }

  Pkcs15Sim sim_;
  ScriptReader reader_{kProtocolT1};
  std::unique_ptr<CCardSetCos44> card_;
};

TEST_F(CardSetecFilesSim, CreatesTransparentFilesOfTheRoundedSize) {
  // A size of 0 takes the content's. In these rows a size that is no multiple of 32 is rounded up
  // to one and gets 32 more: 100 becomes 128 and then 160, 33 becomes 64 and then 96, while 32
  // stays 32. Content longer than the given size is refused.
  const struct {
    u32 size;
    u32 content;
    CK_RV rv;
    size_t allocated;
  } rows[] = {
      {0, 100, CKR_OK, 160}, {32, 0, CKR_OK, 32}, {33, 10, CKR_OK, 96}, {10, 20, CKR_DEVICE_ERROR, 0}};
  u16 fid = 0x4400;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    // A new file id for each row, so that no row runs into the reuse of an existing file.
    ++fid;
    Bytes content(row.content, 0x42);
    ByteString data{row.content, content.data()};
    const Bytes pathBytes = {0x3F, 0x00, 0x50, 0x15, static_cast<u8>(fid >> 8), static_cast<u8>(fid)};
    CardPath path = PathOf(pathBytes);
    reader_.commands.clear();
    ASSERT_EQ(card_->CreateFile(row.size, &data, kOpen, nullptr, &path), row.rv);
    if (row.rv != CKR_OK) {
      // The refusal comes before the first command, so the card is left unchanged.
      EXPECT_TRUE(reader_.commands.empty());
      continue;
    }
    const SimFile* file = File({0x5015, fid});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->content.size(), row.allocated);
    // The file is longer than the content, so the comparison covers the written part only.
    EXPECT_EQ(Bytes(file->content.begin(), file->content.begin() + row.content), content);
    // SetCOS 4.4 activates what it made.
    EXPECT_EQ(sim_.LifeCycle(std::vector<u16>{0x5015, fid}), 0x05);
    // 44 is ACTIVATE FILE, and life cycle 05 is the activated state it leaves behind.
    EXPECT_EQ(Sent(0x44), 1u);
  }
}

TEST_F(CardSetecFilesSim, ReusesAnExistingFileOnlyWhenItsEraseWorks) {
  CardPath path = PathOf(Hex("3F00 5015 4401"));
  Bytes first(40, 0x11);
  ByteString data{40, first.data()};
  ASSERT_EQ(card_->CreateFile(0, &data, kOpen, nullptr, &path), CKR_OK);
  Bytes second(20, 0x22);
  data = ByteString{20, second.data()};
  ASSERT_EQ(card_->CreateFile(0, &data, kOpen, nullptr, &path), CKR_OK);
  const SimFile* file = File({0x5015, 0x4401});
  // The first file was made for 40 bytes, rounded to 64 and then 96. The second content has only
  // 20 bytes but finds the same file, so the size stays.
  EXPECT_EQ(file->content.size(), 96u);
  // Byte 20 held 11 from the first content. It is 00 now, so the old bytes were erased and not
  // just partly overwritten.
  EXPECT_EQ(Bytes(file->content.begin(), file->content.begin() + 21),
            Hex("2222222222222222222222222222222222222222 00"));
  // ERASE BINARY (0E) now answers 6581, a memory failure. The commands were not cleared in this
  // test, so the two UPDATE BINARY (D6) counted below are those of the first two calls: after the
  // failed erase nothing was written.
  sim_.ArmOnInstruction(0x0E, CardSim::Hostile::None, 0x6581);
  EXPECT_NE(card_->CreateFile(0, &data, kOpen, nullptr, &path), CKR_OK);
  EXPECT_EQ(Sent(0xD6), 2u);
}

TEST_F(CardSetecFilesSim, CreatesDirectoriesAndTakes6981AsExistingOnlyWhenItSelects) {
  const Bytes aid = Hex("A0 00 00 00 63 50 4B 43 53 2D 31 36");
  // ByteString holds a pointer to non-const data, hence the cast.
  ByteString name{static_cast<u32>(aid.size()), const_cast<u8*>(aid.data())};
  CardPath path = PathOf(Hex("3F00 5016"));
  ASSERT_EQ(card_->CreateDirectory(0, &name, kOpen, nullptr, &path), CKR_OK);
  ASSERT_TRUE(File({0x5016}));
  // Selecting by the AID works only if the name went into the new directory.
  EXPECT_EQ(card_->SelectApplication(aid.data(), static_cast<u32>(aid.size()), nullptr), CKR_OK);
  // Both calls get 6981 from CREATE FILE (E0). 5016 exists from above and can be selected, so it
  // counts as made; 5017 cannot, and the error stands.
  for (const auto& [dir, rv] :
       {std::pair{Hex("3F00 5016"), CKR_OK}, std::pair{Hex("3F00 5017"), CKR_DEVICE_ERROR}}) {
    CardPath again = PathOf(dir);
    sim_.ArmOnInstruction(0xE0, CardSim::Hostile::None, 0x6981);
    EXPECT_EQ(card_->CreateDirectory(0, &name, kOpen, nullptr, &again), rv);
  }
  // A single byte is not a whole file id.
  CardPath bad = PathOf(Hex("50"));
  EXPECT_EQ(card_->CreateDirectory(0, nullptr, kOpen, nullptr, &bad), CKR_DEVICE_ERROR);
}

TEST_F(CardSetecFilesSim, CreatesPinObjectsWithTheirUnblockingValueAndTheOfficerKey) {
  // Reference, PIN, an unblocking value left to the driver, tries.
  Bytes pinObject = Hex("02 35 35 35 35 FF FF FF FF FF FF FF FF FF FF FF FF 03 05");
  // Byte 0 is the reference, 1 to 8 are the PIN padded with FF, 9 to 16 the unblocking value,
  // still all FF, and the last two are the tries, 3 and 5.
  ByteString data{static_cast<u32>(pinObject.size()), pinObject.data()};
  PinRef value{};
  value.kind = kPinKindUser;
  value.length = 8;
  std::memcpy(value.value, "55550000", 8);
  CardPath path = PathOf(Hex("3F00 5015 0001"));
  ASSERT_EQ(card_->CreatePinObject(0, &data, kOpen, &value, &path, "87654321"), CKR_OK);
  EXPECT_EQ(sim_.PinValue(0x02), Hex("35 35 35 35 FF FF FF FF"));
  EXPECT_EQ(sim_.PukTries(0x02), 5u);
  // The officer's key in the object 0080.
  Bytes keyObject(24, 0xFF);
  // Apart from its first byte the object is all FF and holds no key; the 16 key bytes come in with
  // officer. The VerifyPin below then succeeds with the same bytes.
  keyObject[0] = 0x01;
  data = ByteString{24, keyObject.data()};
  PinRef officer{};
  officer.kind = kPinKindOfficer;
  const Bytes key = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  officer.length = 16;
  std::memcpy(officer.value, key.data(), 16);
  CardPath keyPath = PathOf(Hex("3F00 5015 0080"));
  ASSERT_EQ(card_->CreatePinObject(0, &data, kOpen, &officer, &keyPath, nullptr), CKR_OK);
  EXPECT_EQ(card_->VerifyPin(&officer), CKR_OK);
  EXPECT_EQ(sim_.LifeCycle(std::vector<u16>{0x5015, 0x0080}), 0x05);
}

TEST_F(CardSetecFilesSim, GeneratesAndImportsKeys) {
  PinRef pin{};
  pin.kind = kPinKindUser;
  pin.reference = 0x01;
  pin.length = 4;
  std::memcpy(pin.value, "1234", 4);
  auto key = std::make_unique<CardKeyPair>();
  key->keyType = kCardKeyRsa;
  // With generate set the card makes the key, and the call fills in the modulus, which is compared
  // with the simulator's.
  key->generate = 1;
  key->modulusBits = 1024;
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), kUserKey, &pin, &path), CKR_OK);
  const std::vector<u16> generated = {0x5015, 0x4B01};
  ASSERT_TRUE(sim_.HasKey(generated));
  EXPECT_EQ(Bytes(key->modulus.value, key->modulus.value + key->modulus.length), sim_.Modulus(generated));
  EXPECT_EQ(Bytes(path.value, path.value + path.length), Hex("3F00 5015 4B01"));

  EVP_PKEY* openssl = EVP_RSA_gen(1024);
  ASSERT_TRUE(openssl);
  auto imported = std::make_unique<CardKeyPair>();
  imported->keyType = kCardKeyRsa;
  // Form 2 carries the key as its CRT components: both primes, both exponents and the coefficient.
  // As generate is not set here, the same GenerateKeyPair call imports the key.
  imported->form = 2;
  imported->modulusBits = 1024;
  CopyBn(openssl, OSSL_PKEY_PARAM_RSA_N, &imported->modulus);
  CopyBn(openssl, OSSL_PKEY_PARAM_RSA_E, &imported->publicExponent);
  CopyBn(openssl, OSSL_PKEY_PARAM_RSA_FACTOR1, &imported->prime1);
  CopyBn(openssl, OSSL_PKEY_PARAM_RSA_FACTOR2, &imported->prime2);
  CopyBn(openssl, OSSL_PKEY_PARAM_RSA_EXPONENT1, &imported->exponent1);
  CopyBn(openssl, OSSL_PKEY_PARAM_RSA_EXPONENT2, &imported->exponent2);
  CopyBn(openssl, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &imported->coefficient);
  // The numbers have been copied by now, so the OpenSSL key can go before the import.
  EVP_PKEY_free(openssl);
  CardPath importPath = PathOf(Hex("3F00 5015 4B02"));
  ASSERT_EQ(card_->GenerateKeyPair(imported.get(), kUserKey, &pin, &importPath), CKR_OK);
  EXPECT_EQ(sim_.Modulus(std::vector<u16>{0x5015, 0x4B02}),
            Bytes(imported->modulus.value, imported->modulus.value + imported->modulus.length));
  // Over the existing key file: erased and filled again.
  ASSERT_EQ(card_->GenerateKeyPair(key.get(), kUserKey, &pin, &importPath), CKR_OK);
  // key still has generate set, so this call made a fresh key and replaced its modulus. The
  // comparison is with that new value, not with the key of 4B01.
  EXPECT_EQ(sim_.Modulus(std::vector<u16>{0x5015, 0x4B02}),
            Bytes(key->modulus.value, key->modulus.value + key->modulus.length));
}

TEST(CardSetecKeys, GenerationLimitsOfTheVersions) {
  ScriptReader reader;
  auto key = std::make_unique<CardKeyPair>();
  key->generate = 1;
  key->modulusBits = 1024;
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  CCardSetCos34 cos34(&reader);
  // The older version has no key generation and says so without sending a command.
  EXPECT_EQ(cos34.GenerateKeyPair(key.get(), kOpen, nullptr, &path), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_TRUE(reader.commands.empty());
  key->modulusBits = 2048;
  CCardSetCos50 cos50(&reader);
  // 2048 bits are too many for this class, which again refuses before sending.
  EXPECT_EQ(cos50.GenerateKeyOnCard(&path, key.get()), CKR_DEVICE_ERROR);
  EXPECT_TRUE(reader.commands.empty());
  CCardSetCos44 cos44(&reader);
  reader.answers = {Hex("6A 80")};
  EXPECT_EQ(cos44.GenerateKeyOnCard(&path, key.get()), CKR_DEVICE_ERROR);
  ASSERT_EQ(reader.commands.size(), 1u);
  // The 4.4 class does send the request. In its nine data bytes 08 00 is 2048, the modulus bits,
  // and 01 00 01 is the exponent 65537. The card's 6A80 ends the call after this one command.
  EXPECT_EQ(reader.commands[0], Hex("00 46 00 00 09 92 00 08 00 00 11 01 00 01"));
}

TEST(CardSetecKeys, TheXpressoImportsComponentByComponent) {
  ScriptReader reader;
  // Kept small so that p needs more than one command while q still fits into one.
  reader.SetMaxTransfer(100);
  CCardSetCosXpresso card(&reader);
  auto key = std::make_unique<CardKeyPair>();
  key->form = 2;
  key->prime1.length = 150;
  key->prime2.length = 64;
  key->publicExponent.length = 3;
  std::memcpy(key->publicExponent.value, "\x01\x00\x01", 3);
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  ASSERT_EQ(card.ImportKeyComponents(&path, key.get()), CKR_OK);
  // p in two parts (framed 154 bytes, 100 a part), q and e in one each.
  std::vector<std::pair<u8, u8>> sent;
  // Each command is reduced to its class byte and its P2. Class 90 marks a part with more to
  // follow and 80 a last or only part; P2 names the component, 1 for p, 2 for q and 9 for e.
  for (const Bytes& c : reader.commands) sent.emplace_back(c[0], c[3]);
  const std::vector<std::pair<u8, u8>> expected = {{0x90, 1}, {0x80, 1}, {0x80, 2}, {0x80, 9}};
  EXPECT_EQ(sent, expected);
  // 64 is the part's length, 100 bytes. The frame 01 A2 00 96 follows, with 0096 for the 150 bytes
  // of p; frame and value make 154, so 54 are left for the second part.
  EXPECT_EQ(Bytes(reader.commands[0].begin() + 4, reader.commands[0].begin() + 9), Hex("64 01 A2 00 96"));
  // Seven bytes: the frame of four and the three of the exponent.
  EXPECT_EQ(Bytes(reader.commands[3].begin() + 4, reader.commands[3].begin() + 12),
            Hex("07 01 A2 00 03 01 00 01"));
  reader.answers = {Hex("6A 80")};
  EXPECT_EQ(card.ImportKeyComponents(&path, key.get()), CKR_DEVICE_ERROR);
  // Without the components of form 2 there is nothing to import.
  key->form = 1;
  EXPECT_EQ(card.GenerateKeyPair(key.get(), kOpen, nullptr, &path), CKR_DEVICE_ERROR);
}

TEST(CardSetecHeaders, FileHeadersOfTheVersions) {
  ScriptReader reader;
  CCardSetCos44 cos44(&reader);
  const u8 pin1[5] = {0xFF, 0xFF, 0x01, 0xFF, 0xFF};
  u8 header[kSetecHeaderSize];
  // length goes in as the room in the buffer and comes out as the bytes used, so it is set again
  // before each call.
  u32 length = sizeof header;
  ASSERT_EQ(cos44.FormatFileHeader(kSetecFileKey, 0x4B01, 512, pin1, nullptr, 0, header, &length), CKR_OK);
  const Bytes key(header, header + length);
  EXPECT_TRUE(Contains(key, Hex("86 0B 84 02 46 2A 01 82 01 CA 82 01 E4 8A 01 07")));
  // The outer length byte does not count itself or the tag before it.
  EXPECT_EQ(key[1], length - 2);
  const Bytes aid = Hex("A0 00 00 00 63");
  length = sizeof header;
  ASSERT_EQ(
      cos44.FormatFileHeader(kSetecFileDirectory, 0x3F00, 0x2000, kOpen, aid.data(), 5, header, &length),
      CKR_OK);
  // 84 05 is the directory's name with its length, placed directly before the access conditions
  // (86).
  EXPECT_TRUE(Contains(Bytes(header, header + length), Hex("84 05 A0 00 00 00 63 86 06 01 40 01 01 01 06")));
  EXPECT_TRUE(Contains(Bytes(header, header + length), Hex("A5 06 C1 01 82 C2 01 81")));
  const u8 mixed[5] = {0x00, 0x02, 0xFF, 0xFF, 0x80};
  length = sizeof header;
  ASSERT_EQ(cos44.FormatFileHeader(kSetecFileTransparent, 0x5032, 96, mixed, nullptr, 0, header, &length),
            CKR_OK);
  // 8A is the life cycle. 01 is the creation state, so a file made with this header still has to
  // be activated, as CreateFile does.
  EXPECT_TRUE(Contains(Bytes(header, header + length), Hex("86 06 22 40 21 02 06 82 8A 01 01")));

  CCardSetCos50 cos50(&reader);
  length = sizeof header;
  ASSERT_EQ(
      cos50.FormatFileHeader(kSetecFileDirectory, 0x5015, 0x1000, kUserKey, aid.data(), 5, header, &length),
      CKR_OK);
  // 6F 1F covers 31 bytes. 1000 in 81 is the size, 5015 in 83 the file id, and the name comes last
  // in 84, behind the conditions.
  EXPECT_EQ(Bytes(header, header + length), Hex("6F 1F 81 02 10 00 82 01 38 83 02 50 15 85 03 03 00 00 86 06 "
                                                "00 00 40 40 F0 F0 84 05 A0 00 00 00 63"));
  u8 small[16];
  length = sizeof small;
  // Even without a name the fields above take 33 - 7 = 26 bytes, so 16 are too few, and the call
  // fails instead of cutting the header short.
  EXPECT_EQ(cos50.FormatFileHeader(kSetecFileDirectory, 0x5015, 0, kOpen, nullptr, 0, small, &length),
            CKR_DEVICE_ERROR);
}

TEST_F(CardSetecFilesSim, DeletesFilesAndErasesTheCard) {
  ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x4401}, Bytes(10)));
  ASSERT_TRUE(sim_.Files().AddDf(std::vector<u16>{0x5015, 0x4100}));
  ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x4100, 0x4101}, Bytes(10)));
  CBuffer names;
  // The listing goes down into 4100 and names 4101 there, but directories themselves are neither
  // named nor counted.
  EXPECT_EQ(card_->ListFiles(nullptr, &names, true), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(names.GetData()), names.GetLength()), "4401;4101;");

  // sends tells whether the card may see a command at all. 2F01 and the master file are left
  // alone, yet the call reports success for them.
  const struct {
    const char* path;
    CK_RV rv;
    bool sends;
  } rows[] = {{"3F00 5015 4401", CKR_OK, true},
              // Gone already: still deleted.
              {"3F00 5015 4401", CKR_OK, true},
              {"3F00 2F01", CKR_OK, false},
              {"3F00", CKR_OK, false},
              // A directory that is not there: no claim that the file went.
              {"3F00 5099 4401", CKR_DEVICE_ERROR, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    CardPath path = PathOf(Hex(row.path));
    reader_.commands.clear();
    EXPECT_EQ(card_->DeleteFile(&path, nullptr), row.rv);
    EXPECT_EQ(!reader_.commands.empty(), row.sends);
  }
  EXPECT_FALSE(File({0x5015, 0x4401}));
  // 5015 still holds the directory 4100 with a file in it, so the erasure has to cope with
  // directories that are not empty.
  EXPECT_EQ(card_->EraseCard(nullptr), CKR_OK);
  EXPECT_FALSE(File({0x5015}));
  // The base class walks the tree instead.
  ASSERT_TRUE(sim_.Files().AddDf(kApp));
  ASSERT_TRUE(sim_.Files().AddEf(std::vector<u16>{0x5015, 0x4401}, Bytes(10)));
  CCardSetec walker(&reader_);
  walker.SetAtr(sim_.Atr().data(), static_cast<u32>(sim_.Atr().size()));
  EXPECT_EQ(walker.EraseCard(nullptr), CKR_OK);
  EXPECT_FALSE(File({0x5015}));
}

TEST(CardSetecListing, ACardThatListsItsDirectoryInsideItselfEnds) {
  // Every SELECT works and every LIST names the directory 5015 again.
  class Looping : public ScriptReader {
   public:
    // Queues one answer just before each command is sent, so the script never runs out. The
    // listing (AA) with P2 01 gets the directory ids, and here that is 5015 at every level.
    CK_RV TransmitRaw(const u8* command, u32 length, u8* response, u32* responseLength, u32 extra) override {
      answers.push_back(length > 1 && command[1] == 0xAA && command[3] == 0x01 ? Hex("50 15 90 00")
                                                                               : Hex("90 00"));
      return ScriptReader::TransmitRaw(command, length, response, responseLength, extra);
    }
  } reader;
  CCardSetCos50 card(&reader);
  CBuffer names;
  // Only directories were ever reported, so the count of files is 0.
  EXPECT_EQ(card.ListFiles(nullptr, &names, false), 0u);
  // Without a limit the descent would go on for ever; the number only has to be a bound, not the
  // exact count.
  EXPECT_LT(reader.commands.size(), 200u);
  reader.commands.clear();
  // The result is left open on purpose of the bound: what counts is that the call returns.
  card.EraseCard(nullptr);
  EXPECT_LT(reader.commands.size(), 400u);
}

TEST(CardSetecKeys, KeyFileContentOfTheOlderVersions) {
  ScriptReader reader;
  CCardSetCos50 card(&reader);
  auto key = std::make_unique<CardKeyPair>();
  key->form = 2;
  key->modulusBits = 512;
  // The top bit of 81 is set, so p needs no shift. 0F has four zero bits in front, so q is shifted
  // left by 4 and starts with F0.
  const Bytes p(32, 0x81);
  const Bytes q(32, 0x0F);
  for (CardKeyValue256* field :
       {&key->prime1, &key->prime2, &key->coefficient, &key->exponent1, &key->exponent2}) {
    field->length = 32;
    std::memcpy(field->value, field == &key->prime2 ? q.data() : p.data(), 32);
  }
  key->publicExponent.length = 3;
  std::memcpy(key->publicExponent.value, "\x01\x00\x01", 3);
  u8 content[400];
  u32 length = sizeof content;
  ASSERT_EQ(card.FormatKey(key.get(), content, &length), CKR_OK);
  const Bytes formatted(content, content + length);
  // The first two bytes are the length of what follows them, high byte first; 02 00 further on is
  // 512, the modulus bits.
  EXPECT_EQ(Bytes(formatted.begin(), formatted.begin() + 8),
            Bytes({static_cast<u8>((length - 2) >> 8), static_cast<u8>(length - 2), 0x05, 0x91, 0x02, 0x00,
                   0x00, 0x06}));
  // q first with its shift of 4, p as it is.
  EXPECT_EQ(Bytes(formatted.begin() + 8, formatted.begin() + 12), Hex("80 21 04 F0"));
  // Each component takes 35 bytes: the tag 80, the length 21 (33) and then the shift byte with 32
  // value bytes. The second one therefore starts at 8 + 35.
  EXPECT_EQ(Bytes(formatted.begin() + 8 + 35, formatted.begin() + 8 + 39), Hex("80 21 00 81"));
  // The length goes last.
  reader.answers = {Hex("90 00"), Hex("90 00")};
  CardPath path = PathOf(Hex("3F00 5015 4B01"));
  card.SetAtr(Hex("3B9F94801FC30068105005014649534531C8079000").data(), 21);
  reader.commands.clear();
  // Without a selected file's size nothing fits.
  EXPECT_EQ(card.WriteKey(&path, content, length), CKR_DEVICE_MEMORY_CARD);
  // Form 1 does not bring the separate components that this layout is made of.
  key->form = 1;
  length = sizeof content;
  EXPECT_EQ(card.FormatKey(key.get(), content, &length), CKR_DEVICE_ERROR);
}

}  // namespace

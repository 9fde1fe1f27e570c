// The simulated PKCS#15 cards hold what the library's PKCS#15 readers take:
// the directory files reached through EF(ODF), each entry decoding with the
// fields the end-to-end tests look for.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pki/DerPkcs15Entries.h"
#include "pki/DerPkcs15Files.h"
#include "sim/Pkcs15SimProvision.h"

namespace {

using Bytes = std::vector<u8>;

// Makes simulated card images in memory and puts their contents through the library's PKCS#15
// decoders. Load decodes the ODF and leaves a pointer to each directory file in a Card; the tests
// walk those directories with ForEachEntry and follow each entry's path back into the image
// through PathIds and FileAt. The pointers aim into the image's own file list, so the image has to
// stay alive and unchanged while they are used. Fatal assertions in a helper only leave that
// helper, which is why callers of Load ask HasFatalFailure before going on. The last tests check
// the init script and the update marks as plain bytes.
const Pkcs15SimImage::File* FindFile(const Pkcs15SimImage& image, std::vector<u16> path) {
  for (const auto& file : image.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::string Text(const DerValue& value) {
  return std::string(reinterpret_cast<const char*>(value.data), value.length);
}
Bytes BytesOf(const DerValue& value) { return Bytes(value.data, value.data + value.length); }

// The file identifiers below the master file of a PKCS#15 path: the full
// path, or a file of the application.
std::vector<u16> PathIds(const DerValue& path) {
  std::vector<u16> ids;
  // Two bytes make one identifier, high byte first: 3F 00 44 01 becomes 0x3F00, 0x4401. The bound
  // i + 1 leaves out an odd last byte.
  for (u32 i = 0; i + 1 < path.length; i += 2)
    ids.push_back(static_cast<u16>(path.data[i] << 8 | path.data[i + 1]));
  // Paths in the image start below the master file, so a leading 3F00 is dropped: 3F 00 2F 00
  // gives {0x2F00}. A path without it counts as relative to the application, so 44 01 gives
  // {kPkcs15SimApplication, 0x4401}.
  if (!ids.empty() && ids[0] == 0x3F00) {
    ids.erase(ids.begin());
  } else {
    ids.insert(ids.begin(), kPkcs15SimApplication);
  }
  return ids;
}

const Pkcs15SimImage::File* FileAt(const Pkcs15SimImage& image, const DerValue& path) {
  return FindFile(image, PathIds(path));
}

// Each element of a directory file, in order.
void ForEachEntry(const Bytes& file, const std::function<void(const u8*, u32)>& take) {
  u32 at = 0;
  // 00 bytes pad the file behind its last element.
  while (at < file.size() && file[at] != 0x00) {
    u32 header = 0;
    const int length = DerDecodeHeader(file.data() + at, static_cast<u32>(file.size() - at), &header);
    // An element with a bad header or no content ends the walk here, but the calling test goes on
    // with the failure recorded. An assertion inside the callback leaves only the callback, and
    // the walk continues with the next element.
    ASSERT_GT(length, 0) << "at " << at;
    take(file.data() + at, header + static_cast<u32>(length));
    // The decoded length covers the content alone, so the header is added: 2 header bytes and 48
    // content bytes move on by 50.
    at += header + static_cast<u32>(length);
  }
}

// The directory pointers refer to contents inside this object's own image. A copied Card would
// still point into the source's image, so it is handed around by pointer. The index is the ODF
// kind, 0 to 8, and kinds the card lacks stay null.
struct Card {
  Pkcs15SimImage image;
  Pkcs15Odf odf{};
  // The directory file of each ODF kind (one each on these cards).
  const Bytes* directory[9] = {};
};

// Returns void because gtest's fatal assertions need that; the result goes out through card.
void Load(Pkcs15SimLayout layout, bool lastUpdateFile, Card* card) {
  Pkcs15SimOptions options;
  options.layout = layout;
  options.lastUpdateFile = lastUpdateFile;
  ASSERT_TRUE(MakePkcs15SimImage(options, &card->image));
  const auto* odf = FindFile(card->image, {kPkcs15SimApplication, 0x5031});
  ASSERT_NE(odf, nullptr);
  ASSERT_EQ(DerPkcs15DecodeOdf(&card->odf, odf->content.data(), static_cast<u32>(odf->content.size())), 0);
  ASSERT_EQ(card->odf.count, 4u);
  for (u32 i = 0; i < card->odf.count; ++i) {
    const Pkcs15OdfEntry& entry = card->odf.entries[i];
    ASSERT_EQ(entry.form, 0u);
    const auto* file = FileAt(card->image, entry.path.path);
    ASSERT_NE(file, nullptr) << "ODF kind " << entry.kind;
    card->directory[entry.kind] = &file->content;
  }
}

struct Layout {
  const char* name;
  Pkcs15SimLayout layout;
  u32 pins;      // authentication objects
  u32 userPins;  // neither SO nor unblocking
  u32 dataObjects;
  u32 certificates;
  u32 idLength;  // of the key and certificate identifiers
};
// The SetCOS card has 5 authentication objects with 2 user PINs, which leaves 3 that are SO or
// unblocking PINs; on CosmopolIC both objects are user PINs.
const Layout kLayouts[] = {
    {"SetCOS", Pkcs15SimLayout::SetCos, 5, 2, 3, 3, 2},
    {"CosmopolIC", Pkcs15SimLayout::CosmopolIC, 2, 2, 2, 2, 20},
};

TEST(Pkcs15SimImage, DirectoriesDecodeAsTheLibraryReadsThem) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    Card card;
    Load(layout.layout, false, &card);
    if (HasFatalFailure()) return;
    // These are the kinds decoded below: private keys 0, certificates 4, data objects 7,
    // authentication objects 8. The pointers are dereferenced next, so a missing one has to stop
    // the test here.
    for (int kind : {0, 4, 7, 8}) ASSERT_NE(card.directory[kind], nullptr) << "kind " << kind;

    u32 pins = 0, userPins = 0;
    std::vector<std::string> pinLabels;
    ForEachEntry(*card.directory[8], [&](const u8* data, u32 length) {
      Pkcs15AuthObjectEntry entry{};
      ASSERT_EQ(DerPkcs15DecodeAuthObject(&entry, data, length), 0);
      ASSERT_EQ(entry.kind, kPkcs15AuthPin);
      ++pins;
      const u8 flags = entry.pin.pinFlags.length ? entry.pin.pinFlags.data[0] : 0;
      // DER numbers the bits of a bit string from the top of the first byte, so unblockingPin (bit
      // 6) is 0x02 and soPin (bit 7) is 0x01. Flags of 0x30 count as a user PIN, 0x32 do not; an
      // absent value is taken as 0 and counts.
      if (!(flags & 0x03)) {
        ++userPins;
        pinLabels.push_back(Text(entry.common.label));
        EXPECT_TRUE(entry.pin.pinReference.present);
        EXPECT_EQ(entry.pin.maxLength.value, 8u);
      }
    });
    EXPECT_EQ(pins, layout.pins);
    EXPECT_EQ(userPins, layout.userPins);
    // Comparing whole vectors fixes the order too: the user PIN comes before the signature PIN.
    EXPECT_EQ(pinLabels, (std::vector<std::string>{kPkcs15SimUserPinLabel, kPkcs15SimSignPinLabel}));

    std::vector<Bytes> keyIds;
    ForEachEntry(*card.directory[0], [&](const u8* data, u32 length) {
      Pkcs15KeyEntry entry{};
      ASSERT_EQ(DerPkcs15DecodePrivateKey(&entry, data, length), 0);
      EXPECT_EQ(entry.kind, kPkcs15KeyRsa);
      EXPECT_EQ(entry.modulusLength.value, 1024u);
      EXPECT_EQ(entry.key.iD.length, layout.idLength);
      keyIds.push_back(BytesOf(entry.key.iD));
      std::vector<u16> path = PathIds(entry.value.path.path);
      bool found = false;
      // Keys are kept apart from the files in the image, so the path is looked up in image.keys
      // and not with FileAt.
      for (const auto& key : card.image.keys) found = found || key.path == path;
      EXPECT_TRUE(found) << "no key at the path";
    });
    ASSERT_EQ(keyIds.size(), 2u);
    ASSERT_EQ(card.image.keys.size(), 2u);

    // Every certificate is on the card; the two user certificates have
    // the identifiers of the keys.
    std::vector<Bytes> certIds;
    ForEachEntry(*card.directory[4], [&](const u8* data, u32 length) {
      Pkcs15CertificateEntry entry{};
      ASSERT_EQ(DerPkcs15DecodeCertificate(&entry, data, length), 0);
      if (!entry.authority) certIds.push_back(BytesOf(entry.iD));
      const auto* file = FileAt(card.image, entry.value.path.path);
      ASSERT_NE(file, nullptr);
      // 0x30 is the DER SEQUENCE tag that starts an X.509 certificate.
      EXPECT_EQ(file->content[0], 0x30);
    });
    // The order counts as well: the n-th user certificate has to carry the identifier of the n-th
    // key.
    EXPECT_EQ(certIds, keyIds);

    u32 data = 0;
    bool counter = false;
    ForEachEntry(*card.directory[7], [&](const u8* bytes, u32 length) {
      Pkcs15DataObjectEntry entry{};
      ASSERT_EQ(DerPkcs15DecodeDataObject(&entry, bytes, length), 0);
      EXPECT_EQ(entry.kind, kPkcs15DataOpaque);
      ++data;
      if (Text(entry.applicationName) == "Vemox" && Text(entry.common.label) == "UpdateCount") {
        const auto* file = FileAt(card.image, entry.value.path.path);
        ASSERT_NE(file, nullptr);
        // Two DER integers of 4 bytes, each with a tag and a length byte: 2 * (2 + 4) = 12.
        EXPECT_EQ(file->content.size(), 12u);
        counter = true;
      }
    });
    EXPECT_EQ(data, layout.dataObjects);
    // Without this flag a card lacking the object would pass, since the checks in the branch above
    // would not run.
    EXPECT_TRUE(counter);
  }
}

TEST(Pkcs15SimImage, TokenInfoNamesTheCardAndItsLastUpdateFile) {
  for (bool lastUpdate : {false, true}) {
    Card card;
    Load(Pkcs15SimLayout::SetCos, lastUpdate, &card);
    if (HasFatalFailure()) return;
    const auto* file = FindFile(card.image, {kPkcs15SimApplication, 0x5032});
    ASSERT_NE(file, nullptr);
    Pkcs15TokenInfo info{};
    ASSERT_EQ(DerPkcs15DecodeTokenInfo(&info, file->content.data(), static_cast<u32>(file->content.size())),
              0);
    EXPECT_EQ(Text(info.label), kPkcs15SimTokenLabel);
    // One count byte and eight bytes with two digits each: 1 + 8 = 9.
    ASSERT_EQ(info.serialNumber.length, 9u);
    EXPECT_EQ(info.serialNumber.data[0], 0x16);  // sixteen counted digits
    if (!lastUpdate) {
      EXPECT_EQ(info.lastUpdate.kind, 0u);
      EXPECT_EQ(info.lastUpdate.time.length, 0u);
      continue;
    }
    // The token info then holds a path to the time, not the time itself.
    ASSERT_EQ(info.lastUpdate.kind, kPkcs15LastUpdateReferenced);
    const auto* time = FileAt(card.image, info.lastUpdate.path.path);
    ASSERT_NE(time, nullptr);
    ASSERT_EQ(time->content.size(), 32u);
    // A GeneralizedTime: tag 0x18, length 15, then YYYYMMDDHHMMSSZ in bytes 2 to 16, so the
    // closing Z sits at index 16.
    EXPECT_EQ(time->content[0], 0x18);
    EXPECT_EQ(time->content[1], 15);
    EXPECT_EQ(time->content[16], 'Z');
  }
}

// The first private-key directory of a CosmopolIC card is the 164-byte form
// that its driver replaces, the key identifiers where the driver takes
// them.
TEST(Pkcs15SimImage, CosmopolicKeyDirectoryHasTheCardsOwnForm) {
  Card card;
  Load(Pkcs15SimLayout::CosmopolIC, false, &card);
  if (HasFatalFailure()) return;
  const auto* prkdf = FindFile(card.image, {kPkcs15SimApplication, 0x4401});
  ASSERT_NE(prkdf, nullptr);
  ASSERT_EQ(prkdf->content.size(), 164u);
  std::vector<Bytes> keyIds;
  ForEachEntry(prkdf->content, [&](const u8* data, u32 length) {
    Pkcs15KeyEntry entry{};
    ASSERT_EQ(DerPkcs15DecodePrivateKey(&entry, data, length), 0);
    keyIds.push_back(BytesOf(entry.key.iD));
  });
  ASSERT_EQ(keyIds.size(), 2u);
  const Bytes& c = prkdf->content;
  // The 20-byte identifiers are compared at fixed offsets, 30 and 121. A field that grew by one
  // byte ahead of them would still decode, but would move them away from these places.
  EXPECT_EQ(Bytes(c.begin() + 30, c.begin() + 50), keyIds[0]);
  EXPECT_EQ(Bytes(c.begin() + 121, c.begin() + 141), keyIds[1]);
}

TEST(Pkcs15SimImage, BlankCardHoldsNothing) {
  Pkcs15SimOptions options;
  options.layout = Pkcs15SimLayout::Blank;
  Pkcs15SimImage image;
  ASSERT_TRUE(MakePkcs15SimImage(options, &image));
  EXPECT_TRUE(image.files.empty());
  EXPECT_TRUE(image.pins.empty());
  EXPECT_TRUE(image.keys.empty());
}

// Every file the script creates is allocated in 64n + 32 bytes; EF(ODF)
// must fill its allocation, since zeros behind its entries are no entry.
TEST(Pkcs15SimImage, InitScriptOdfFillsItsFile) {
  const std::string script = Pkcs15SimInitScript(Pkcs15SimSecrets{});
  const std::string key = "3F0050155031=EF:auto:ALW:ALW:ALW:ALW:";
  const size_t at = script.find(key);
  ASSERT_NE(at, std::string::npos);
  // The content is the hex text between the last colon of the key and the next semicolon.
  const size_t end = script.find(';', at);
  const std::string hex = script.substr(at + key.size(), end - at - key.size());
  // 32 bytes is the allocation for n = 0, so the entries have to take up exactly 64 hex digits.
  EXPECT_EQ(hex.size() / 2, 32u);
  Bytes odf;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    odf.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  Pkcs15Odf decoded{};
  ASSERT_EQ(DerPkcs15DecodeOdf(&decoded, odf.data(), static_cast<u32>(odf.size())), 0);
  EXPECT_EQ(decoded.count, 4u);
}

TEST(Pkcs15SimImage, UpdateMarksCarryTheirTimes) {
  // Both numbers are written as four bytes, high byte first; the 1 becomes 00 00 00 01 and not the
  // shortest form.
  EXPECT_EQ(Pkcs15SimUpdateCountValue(0x5F000000, 1),
            (Bytes{0x02, 0x04, 0x5F, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x01}));
  const Bytes time = Pkcs15SimLastUpdateValue(1798761600, 20);  // 2027-01-01
  const std::string text = "20270101000000Z";
  Bytes want = {0x18, 0x0F};
  want.insert(want.end(), text.begin(), text.end());
  // Tag, length and 15 characters make 17 bytes; three zeros fill up to the requested 20.
  want.resize(20, 0x00);
  EXPECT_EQ(time, want);
}

}  // namespace

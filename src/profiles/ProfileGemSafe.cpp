/*
 * Presents the card as a read-only token by turning its object list files into descriptors and
 * serving certificates, keys and the serial number from them. The card type fixes the layout,
 * which decides what SelectBase selects before files are read. Enumeration loads the public list
 * on first use, while a successful login verification adds the private list. Both lists go through
 * the same parser, and their attribute blobs stay in memory, so the entries handed out point into
 * this object rather than owning copies. Keys are reported only through a certificate with the
 * same identifier.
 */
#include "profiles/ProfileGemSafe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cards/Card.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

// Also the normal end of an enumeration, so a caller stepping through objects sees this code after
// the last one, not only after a card failure.
constexpr CK_RV kNoMore = CKR_DEVICE_ERROR;
// Set in an iterator once the public list is used up; the low 31 bits are then an index into the
// private list. 0x80000002 is the third private descriptor.
constexpr u32 kPrivateList = 0x80000000;
constexpr u16 kFilePublic = 0x0004;
constexpr u16 kFilePrivate = 0x0002;
constexpr u16 kFileOptions = 0x0003;
constexpr u32 kLabelBytes = 32;
constexpr u32 kSerialRoom = 32;
constexpr u32 kMaxKeys = 10;

// Descriptor flags.
constexpr u32 kAttributeBits = 0x0FFF;
// The bits above the low twelve do not announce attributes; CertificateFlags turns them into usage
// flags.
constexpr u32 kFlagSignatureKey = 0x1000;
constexpr u32 kFlagDecryptionKey = 0x2000;
constexpr u32 kFlagModifiable = 0x8000;

constexpr CardType kTypeGemSafeV1 = 0x0203;
constexpr CardType kTypeGemSafeV1Subtype3 = 0x0303;

const u8 kMasterFile[] = {0x3F, 0x00};
const u8 kAidV1[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00, 0x01, 0x63, 0x00, 0x01};
const u8 kAidV1Subtype3[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0A, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00, 0x00};
const u8 kAidV2[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00, 0x00, 0x01, 0x63, 0x00, 0x01};
const u8 kV2Directory[] = {0x3F, 0x00, 0x16, 0x00};

// Not const because ByteString holds a non-const pointer; NextDataObject hands out these arrays
// themselves.
char kSerialLabel[] = "TokenSerialNumber";
char kApplication[] = "GemSAFE";
const char kDefaultLabel[] = "GemSAFE";

struct AttributeBit {
  u32 bit;
  const char* name;
};
// The order is that of the entries in a blob, which carry no tag of their own, so moving a row
// would assign data to the wrong attribute. Bits 0x0002 and 0x0040 have no row and consume no
// entry.
const AttributeBit kAttributeOrder[] = {
    {0x0001, "APPLICATION"}, {0x0004, "ID"},      {0x0008, "ISSUER"},     {0x0010, "LABEL"},
    {0x0020, "SERIAL_NUMBER"}, {0x0080, "SUBJECT"}, {0x0100, "VALUE"},     {0x0200, "PARAM"},
    {0x0400, "KEY_NUMBER"},  {0x0800, "KEYSET"},
};

// The length test comes first so that memcmp is not called for empty strings, whose pointers may
// be null.
bool SameBytes(const ByteString& a, const ByteString& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.value, b.value, a.length) == 0);
}

}  // namespace

// Without detection the member defaults stand and the application identifier stays empty until
// SelectBase fills in the second generation one.
CProfileGemSafe::CProfileGemSafe(CCard* card, CCardCache* cache, bool detect) : CProfile(card, cache) {
  profileId_ = kProfileId;
  std::memset(cardLabel_, ' ', sizeof cardLabel_);
  versionMajor_ = 2;
  if (detect) {
    DetectLayout();
    InitLayout();
  }
}

CProfile* CProfileGemSafe::Create(CCard* card, CCardCache* cache) {
  if (!card) return nullptr;
  CProfileGemSafe* profile = new (std::nothrow) CProfileGemSafe(card, cache, true);
  // A guard on what DetectLayout chose: its branches give generation 1 or 2 with 6 or 10 keys, and
  // a layout outside these limits is dropped here before a caller can own it.
  if (profile && ((profile->generation_ != 1 && profile->generation_ != 2) || profile->keys_ > kMaxKeys)) {
    delete profile;
    return nullptr;
  }
  return profile;
}

// Chooses the layout from the card type alone, without reading a file. A type that matches neither
// first generation constant, or a missing card, gets the second generation layout.
bool CProfileGemSafe::DetectLayout() {
  const u8* aid = kAidV2;
  u32 aidLength = sizeof kAidV2;
  if (card_ && card_->IsType(kTypeGemSafeV1)) {
    generation_ = 1;
    subtype_ = 0;
    versionMajor_ = 1;
    keys_ = 10;
    aid = kAidV1;
    aidLength = sizeof kAidV1;
  } else if (card_ && card_->IsType(kTypeGemSafeV1Subtype3)) {
    generation_ = 1;
    subtype_ = 3;
    versionMajor_ = 3;
    keys_ = 6;
    aid = kAidV1Subtype3;
    aidLength = sizeof kAidV1Subtype3;
  } else {
    generation_ = 2;
    subtype_ = 0;
    versionMajor_ = 2;
    keys_ = 10;
  }
  pinFormat_ = 2;
  applicationId_.SetData(aid, aidLength);
  return true;
}

// Reserves the full capacity up front, 24 descriptors for 10 keys or 16 for 6. ParseObjectList
// stops adding at that number, so the vectors do not reallocate and descriptor pointers stay valid
// while a list fills.
void CProfileGemSafe::InitLayout() {
  FreeObjectLists();
  public_.reserve(ListCapacity());
  private_.reserve(ListCapacity());
}

// Overwrites the attribute bytes before dropping them and resets both loaded flags, so the next
// load reads the card again. Entries handed out earlier point into these blobs and must not be
// used afterwards.
void CProfileGemSafe::FreeObjectLists() {
  for (auto* list : {&public_, &private_}) {
    for (GemSafeObjectDescriptor& descriptor : *list) {
      std::fill(descriptor.attributes.begin(), descriptor.attributes.end(), 0);
    }
    list->clear();
  }
  publicLoaded_ = false;
  privateLoaded_ = false;
}

// The order depends on the generation: the first selects the master file and then the application,
// the second selects the application and then its directory by path. ReadObjectFile passes only a
// two-byte file identifier, so this has to run before it.
CK_RV CProfileGemSafe::SelectBase() {
  if (!card_) return CKR_FUNCTION_FAILED;
  if (!applicationId_.GetLength()) applicationId_.SetData(kAidV2, sizeof kAidV2);
  CK_RV rv;
  if (generation_ == 1) {
    CardPath master{};
    CardPathSet(&master, kMasterFile, sizeof kMasterFile);
    rv = card_->SelectPath(&master);
    if (rv == CKR_OK) rv = card_->SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
  } else {
    rv = card_->SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
    if (rv == CKR_OK) {
      CardPath directory{};
      CardPathSet(&directory, kV2Directory, sizeof kV2Directory);
      rv = card_->SelectPath(&directory);
    }
  }
  return rv;
}

CK_RV CProfileGemSafe::SelectApplication(CardPath*) {
  if (!card_) return CKR_FUNCTION_FAILED;
  // In challenge mode the card's current selection is left as it is and success is reported.
  if (card_->IsChallengeMode()) return CKR_OK;
  return SelectBase();
}

CK_RV CProfileGemSafe::Initialize() {
  if (SelectBase() != CKR_OK) {
    TraceMessage("ProfileGemSafe - Failed to select base");
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfileGemSafe - Generic initialize failed");
    return rv;
  }
  // The text itself is discarded; the call is made because it also fills identity_, which
  // NextDataObject serves as its value. A failure here fails the initialization.
  char field[kSerialRoom];
  rv = GetSerialNumberText(field, sizeof field);
  if (rv != CKR_OK) TraceMessage("ProfileGemSafe - Failed to read card serial number");
  return rv;
}

// Reads into a buffer of the maximum size and shrinks it to the length reported back. Any failure
// gives an empty vector, which the parsers treat as a file without content.
std::vector<u8> CProfileGemSafe::ReadObjectFile(u16 fileId) {
  std::vector<u8> bytes(kObjectFileRoom);
  const u8 id[] = {static_cast<u8>(fileId >> 8), static_cast<u8>(fileId)};
  CardPath path{};
  CardPathSet(&path, id, sizeof id);
  ByteString out{kObjectFileRoom, bytes.data()};
  PinRef none{};
  if (CProfile::ReadData(&path, &out, &none, 0) != CKR_OK || out.length > kObjectFileRoom) return {};
  bytes.resize(out.length);
  return bytes;
}

CK_RV CProfileGemSafe::LoadPublicObjects() {
  if (publicLoaded_) return CKR_OK;
  const CK_RV rv = SelectBase();
  if (rv != CKR_OK) return rv;
  // The options come first since they may set the PIN format; first generation cards skip them and
  // keep the blank label and the option defaults.
  if (generation_ == 2) ParseCardOptions(ReadObjectFile(kFileOptions));
  // Subtype 3 has a fixed PIN format, the one GetPinInfo describes with an appended NUL.
  if (subtype_ == 3) pinFormat_ = 4;
  ParseObjectList(ReadObjectFile(kFilePublic), false);
  publicLoaded_ = true;
  return CKR_OK;
}

// Needs the base selected and the PIN verified, which is why VerifyPin calls it last.
void CProfileGemSafe::LoadPrivateObjects() {
  if (privateLoaded_) return;
  ParseObjectList(ReadObjectFile(kFilePrivate), true);
  privateLoaded_ = true;
}

// The first 32 bytes are the label, padded with blanks when the file is shorter; each byte after
// them is one option. Options 02 04 07 give PIN format 2, make key 3 private and allow PIN
// changes.
void CProfileGemSafe::ParseCardOptions(const std::vector<u8>& bytes) {
  std::memset(cardLabel_, ' ', sizeof cardLabel_);
  if (!bytes.empty()) std::memcpy(cardLabel_, bytes.data(), std::min<size_t>(bytes.size(), kLabelBytes));
  bool formatSeen = false;
  for (size_t at = kLabelBytes; at < bytes.size(); ++at) {
    const u8 option = bytes[at];
    // A zero ends the options only when nothing but zeros follows; a zero between options is
    // skipped.
    if (option == 0 && std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                                   [](u8 b) { return b == 0; })) {
      break;
    }
    switch (option) {
      case 1:
      case 2:
      case 3:
        // The first format option wins, yet a later 1 still sets the must-change option below.
        if (!formatSeen) pinFormat_ = option;
        formatSeen = true;
        if (option == 1) optionMustChange_ = true;
        break;
      case 4:
        optionPrivateKey3_ = true;
        break;
      case 5:
        optionMustChange_ = true;
        break;
      case 7:
        optionMayChange_ = true;
        break;
      default:
        break;
    }
  }
}

// Reads two consecutive sections: descriptor records up to a 00 or FE byte, then attribute chunks
// that refer to the kept descriptors by index. Every read is checked against the end, so a
// truncated file yields what was complete up to that point.
void CProfileGemSafe::ParseObjectList(const std::vector<u8>& bytes, bool isPrivate) {
  std::vector<GemSafeObjectDescriptor>& list = isPrivate ? private_ : public_;
  const size_t end = bytes.size();
  // Second generation files have two bytes ahead of the first record, which are skipped.
  size_t at = generation_ == 2 ? 2 : 0;
  // Descriptor records up to their end marker.
  while (at < end) {
    const u8 type = bytes[at];
    if (type == 0x00 || type == 0xFE) {
      ++at;
      break;
    }
    GemSafeObjectDescriptor descriptor;
    descriptor.type = type;
    size_t next;
    if (type == 0x01 || type == 0x03 || type == 0x05 || type == 0x06 || type == 0x20) {
      if (at + 3 > end) break;
      descriptor.flags = static_cast<u32>(bytes[at + 1] << 8 | bytes[at + 2]);
      next = at + 3;
      // Types 01 and 03 carry this byte only when an attribute bit is set; the other types of this
      // branch carry it regardless. The record 05 01 14 02 01 gives flags 0x0114 (ID, LABEL and
      // VALUE), second key number 2 and key number 1.
      const bool second = type != 0x01 && type != 0x03 ? true : (descriptor.flags & kAttributeBits) != 0;
      if (second && next < end) descriptor.secondKeyNumber = bytes[next++];
      // For type 05 a following byte from 80 to 8F is not taken as the key number; it stays unread
      // and starts the next record.
      const bool keyNumber = type == 0x01 || type == 0x03 ||
                             (type == 0x05 && !(next < end && bytes[next] >= 0x80 && bytes[next] <= 0x8F));
      if (keyNumber && next < end) descriptor.keyNumber = bytes[next++];
    } else if (type == 0x7F) {
      if (at + 2 > end) break;
      descriptor.flags = bytes[at + 1];
      next = at + 2;
    } else {
      // The length of an unknown type cannot be told, so the scan runs to the next 00 or FE, which
      // then ends the descriptor section.
      next = at + 1;
      while (next < end && bytes[next] != 0x00 && bytes[next] != 0xFE) ++next;
    }
    at = next;
    // Records without attribute bits are dropped and take no index, so chunk indexes count kept
    // descriptors only.
    if ((descriptor.flags & kAttributeBits) && list.size() < ListCapacity()) list.push_back(std::move(descriptor));
  }
  // Attribute chunks: each descriptor's in turn, a chunk of another index
  // ending the current one's.
  u32 current = 0;
  while (at < end) {
    u32 length = bytes[at++];
    // A set high bit means a two-byte length of 15 bits: 82 10 is 0x0210, or 528 bytes. The index
    // byte that follows is not counted in it.
    if (length & 0x80) {
      if (at >= end) break;
      length = (length & 0x7F) << 8 | bytes[at++];
    }
    if (at >= end) break;
    const u32 index = bytes[at++];
    if (length > end - at) break;
    // The index only moves forward. A chunk with a lower index than the current one is skipped, as
    // is one beyond the list, but its bytes are still stepped over.
    if (index > current) current = index;
    if (index == current && index < list.size()) {
      std::vector<u8>& blob = list[index].attributes;
      // Each chunk is stored behind a two-byte length whichever form the file used, so
      // ParseObjectAttributes has a single format to read.
      blob.push_back(static_cast<u8>(length >> 8));
      blob.push_back(static_cast<u8>(length));
      blob.insert(blob.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    at += length;
  }
}

// Walks the blob in the order of kAttributeOrder and takes one entry for each flag bit set. With
// flags 0x0114 the first entry becomes the ID, the second the label and the third the value. The
// results point into the descriptor and live only as long as its blob.
bool CProfileGemSafe::ParseObjectAttributes(const GemSafeObjectDescriptor& descriptor,
                                            GemSafeObjectAttributes* attributes) {
  *attributes = GemSafeObjectAttributes{};
  const u8* blob = descriptor.attributes.data();
  const size_t end = descriptor.attributes.size();
  size_t at = 0;
  for (const AttributeBit& attribute : kAttributeOrder) {
    if (!(descriptor.flags & attribute.bit)) continue;
    const size_t left = end - at;
    // A blob that ends early is accepted, and the remaining attributes stay empty.
    if (left == 0) {
      TraceMessage("ProfileGemSafe - Data for %s not present", attribute.name);
      continue;
    }
    if (left <= 2) return false;
    const u32 length = static_cast<u32>(blob[at] << 8 | blob[at + 1]);
    at += 2;
    if (length > end - at) return false;
    const ByteString entry{length, const_cast<u8*>(blob + at)};
    at += length;
    switch (attribute.bit) {
      case 0x0001:
        attributes->application = entry;
        break;
      case 0x0004:
        attributes->id = entry;
        break;
      case 0x0008:
        attributes->issuer = entry;
        break;
      case 0x0010:
        attributes->label = entry;
        break;
      case 0x0020:
        attributes->serialNumber = entry;
        break;
      case 0x0080:
        attributes->subject = entry;
        break;
      case 0x0100:
        attributes->value = entry;
        break;
      default:
        // PARAM, KEY_NUMBER and KEYSET are single bytes; another length rejects the whole object.
        if (length != 1) return false;
        if (attribute.bit == 0x0200) attributes->param = entry.value[0];
        if (attribute.bit == 0x0400) attributes->keyNumber = entry.value[0];
        if (attribute.bit == 0x0800) attributes->keySet = entry.value[0];
        break;
    }
  }
  return true;
}

// Prefers a certificate with the same key number and falls back to the second key number. A key
// without an ID thus gets the identifier computed for its certificate, which lets NextPrivateKey
// pair them.
bool CProfileGemSafe::ComputeKeyId(u8 keyNumber, u8 secondKeyNumber, u8 id[8]) {
  const GemSafeObjectDescriptor* found = nullptr;
  for (const GemSafeObjectDescriptor& d : public_) {
    if (d.type == kTypeCertificate && d.keyNumber == keyNumber) {
      found = &d;
      break;
    }
  }
  for (size_t i = 0; !found && i < public_.size(); ++i) {
    if (public_[i].type == kTypeCertificate && public_[i].secondKeyNumber == secondKeyNumber) found = &public_[i];
  }
  if (!found) return false;
  Sha1State state;
  Sha1Init(&state);
  // The hash covers the stored blob including its length prefixes, so a change to the form in
  // which chunks are stored would change the identifiers.
  Sha1Update(&state, found->attributes.data(), static_cast<u32>(found->attributes.size()));
  u8 digest[kSha1Length];
  Sha1Final(&state, digest);
  std::memcpy(id, digest, 8);
  return true;
}

// The iterator starts at 0 and is advanced past each descriptor examined, including those of
// another type or with a blob that does not parse. It therefore always points behind the object
// returned.
const GemSafeObjectDescriptor* CProfileGemSafe::NextObjectOfType(u8 type, u32* iterator,
                                                                 GemSafeObjectAttributes* attributes) {
  if (LoadPublicObjects() != CKR_OK) {
    TraceMessage("ProfileGemSafe - Failed to load public objects");
    return nullptr;
  }
  while (true) {
    const bool inPrivate = (*iterator & kPrivateList) != 0;
    const std::vector<GemSafeObjectDescriptor>& list = inPrivate ? private_ : public_;
    const u32 index = *iterator & ~kPrivateList;
    if (index >= list.size()) {
      if (inPrivate) return nullptr;
      *iterator = kPrivateList;
      continue;
    }
    ++*iterator;
    if (list[index].type == type && ParseObjectAttributes(list[index], attributes)) return &list[index];
  }
}

// room must hold 8 bytes and outlive id, because a computed identifier points into it; the card's
// own ID points into the descriptor instead.
bool CProfileGemSafe::IdentifierOf(const GemSafeObjectDescriptor& descriptor,
                                   const GemSafeObjectAttributes& attributes, u8* room, ByteString* id) {
  if (attributes.id.length) {
    *id = attributes.id;
    return true;
  }
  if (!ComputeKeyId(descriptor.keyNumber, descriptor.secondKeyNumber, room)) {
    *id = ByteString{0, nullptr};
    return false;
  }
  *id = ByteString{8, room};
  return true;
}

u32 CProfileGemSafe::CertificateFlags(const GemSafeObjectDescriptor& descriptor) const {
  u32 flags = 0x1;
  if (descriptor.flags & kFlagModifiable) flags |= kObjectModifiable;
  if (descriptor.flags & (kFlagSignatureKey | kFlagDecryptionKey)) flags |= kObjectSign | kObjectRecover;
  // A decryption key gets these in addition to the signing flags above, so its certificate reports
  // both uses.
  if (descriptor.flags & kFlagDecryptionKey) flags |= kObjectEncrypt | kObjectWrap;
  return flags;
}

CK_RV CProfileGemSafe::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  GemSafeObjectAttributes attributes;
  const GemSafeObjectDescriptor* descriptor = NextObjectOfType(kTypeCertificate, cursor, &attributes);
  if (!descriptor) return kNoMore;
  *entry = ProfileObjectEntry{};
  entry->type = CKC_X_509;
  // A computed identifier lives in lastKeyId_, so it is overwritten when a later certificate
  // without an ID of its own is fetched.
  IdentifierOf(*descriptor, attributes, lastKeyId_, &entry->id);
  entry->label = attributes.label;
  // The value is in the list already.
  entry->path.value = entry->path.inlineStorage;
  entry->path.hasInlineValue = 1;
  entry->path.inlineValue = attributes.value.value;
  entry->path.inlineLength = attributes.value.length;
  entry->path.maxLength = attributes.value.length;
  entry->flags = CertificateFlags(*descriptor);
  return CKR_OK;
}

// The cursor counts certificates, not keys: each certificate yields at most its first matching
// key, and a certificate without a match is passed over.
CK_RV CProfileGemSafe::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  ProfileObjectEntry certificate{};
  while (NextCertificate(cursor, &certificate) == CKR_OK) {
    if (!certificate.id.length) continue;
    // The private list goes first, so a key present in both lists is reported as private.
    for (const bool inPrivate : {true, false}) {
      if (inPrivate && !privateLoaded_) continue;
      for (const GemSafeObjectDescriptor& key : inPrivate ? private_ : public_) {
        if (key.type != kTypePrivateKey) continue;
        GemSafeObjectAttributes attributes;
        if (!ParseObjectAttributes(key, &attributes)) continue;
        u8 room[8];
        ByteString id{};
        if (!IdentifierOf(key, attributes, room, &id) || !SameBytes(id, certificate.id)) continue;
        *entry = ProfileObjectEntry{};
        entry->type = CKK_RSA;
        entry->id = certificate.id;
        entry->label = certificate.label;
        CardPathSet(&entry->path, kMasterFile, sizeof kMasterFile);
        entry->path.reference = key.keyNumber;
        // The card option makes key 3 private even when it is described in the public list.
        const bool privateKey = inPrivate || (optionPrivateKey3_ && key.keyNumber == 3);
        entry->flags = certificate.flags | kObjectSensitive | (privateKey ? kObjectPrivate : 0);
        return CKR_OK;
      }
    }
  }
  return kNoMore;
}

CK_RV CProfileGemSafe::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  // There is a single data object, so the cursor is just a flag for having returned it.
  if (*cursor != 0) return kNoMore;
  *entry = ProfileObjectEntry{};
  entry->type = kDataTypePlain;
  entry->label = ByteString{sizeof kSerialLabel - 1, reinterpret_cast<u8*>(kSerialLabel)};
  entry->application = ByteString{sizeof kApplication - 1, reinterpret_cast<u8*>(kApplication)};
  entry->path.value = entry->path.inlineStorage;
  entry->path.hasInlineValue = 1;
  entry->path.inlineValue = identity_.GetData();
  entry->path.inlineLength = identity_.GetLength();
  entry->flags = kObjectSlotMask;
  *cursor = 1;
  return CKR_OK;
}

CK_RV CProfileGemSafe::GetPinLabel(u8, char* buffer, u32 length, bool) {
  if (!buffer) return CKR_ARGUMENTS_BAD;
  // The result is ignored on purpose of the fallback below: without a card label the default name
  // is used.
  LoadPublicObjects();
  // The field is padded with blanks and not NUL-terminated; a longer label is cut to length.
  std::memset(buffer, ' ', length);
  if (cardLabel_[0] != 0 && cardLabel_[0] != ' ') {
    u32 n = 0;
    while (n < kLabelBytes && cardLabel_[n]) ++n;
    std::memcpy(buffer, cardLabel_, std::min(n, length));
  } else {
    std::memcpy(buffer, kDefaultLabel, std::min<u32>(sizeof kDefaultLabel - 1, length));
  }
  return CKR_OK;
}

// Pads the caller's field with blanks but keeps the unpadded text in identity_. With 8 characters
// and a field of 16, the field ends in 8 blanks while identity_ holds 8 bytes.
CK_RV CProfileGemSafe::GetSerialNumberText(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  if (!card_) return CKR_FUNCTION_FAILED;
  char text[kSerialRoom];
  u32 n = sizeof text;
  const CK_RV rv = card_->GetSerialNumber(text, &n);
  if (rv != CKR_OK) return rv;
  n = std::min<u32>(n, sizeof text);
  std::memset(field, ' ', length);
  std::memcpy(field, text, std::min(n, length));
  identity_.SetData(text, n);
  return CKR_OK;
}

CK_RV CProfileGemSafe::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  // The unblock bit is masked out, so verifying and unblocking the user PIN resolve to the same
  // reference; other kinds are refused.
  if ((pin->kind & static_cast<u8>(~kPinKindUnblock)) != kPinKindUser) return kNoMore;
  pin->reference = generation_ == 2 ? 1 : 0;
  return CKR_OK;
}

CK_RV CProfileGemSafe::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  PinRef pin{};
  pin.kind = kind;
  if (GetPinReference(&pin) != CKR_OK) return kNoMore;
  *info = PinInfo{};
  info->minLength = 4;
  info->maxLength = 8;
  info->storedLength = 8;
  // Format 1 is BCD padded with FF, 3 goes through SHA-1, and 4 is padded with FF after a NUL.
  // Format 2 takes the default branch and keeps the pad character of a fresh PinInfo.
  switch (pinFormat_) {
    case 1:
      info->flags = kPinFlagInitialized | kPinFlagNeedsPadding | kPinFlagBcd;
      info->padChar = 0xFF;
      break;
    case 3:
      info->flags = kPinFlagInitialized | kPinFlagSha1;
      break;
    case 4:
      info->flags = kPinFlagInitialized | kPinFlagNeedsPadding;
      info->padChar = 0xFF;
      info->appendNul = 1;
      break;
    default:
      info->flags = kPinFlagInitialized | kPinFlagNeedsPadding;
      break;
  }
  if (optionMustChange_) info->flags |= kPinFlagExpired;
  // Changing and unblocking are reported as disabled unless option 7 was read from the options
  // file.
  if (!optionMayChange_) info->flags |= kPinFlagChangeDisabled | kPinFlagUnblockDisabled;
  if (card_) {
    // Only the last three counter states have a flag; higher counts, or any other result, add
    // none.
    switch (card_->GetPinTries(&pin, false)) {
      case 0:
        info->flags |= kPinFlagNoTryLeft;
        break;
      case 1:
        info->flags |= kPinFlagOneTryLeft;
        break;
      case 2:
        info->flags |= kPinFlagTwoTriesLeft;
        break;
      default:
        break;
    }
  }
  return CKR_OK;
}

CK_RV CProfileGemSafe::VerifyPin(PinRef* pin, bool login) {
  // The base is selected before the check so that the private list can be read by its file
  // identifier right after it.
  if (login) SelectBase();
  const CK_RV rv = CProfile::VerifyPin(pin, login);
  if (rv == CKR_OK && login) LoadPrivateObjects();
  return rv;
}

/*
 * Maps a PIV card's fixed key slots and data objects onto the objects of a cryptographic token.
 * BuildTables has to run first: it fills one table of data objects and one of keys, and the
 * lookups, enumerators and changes work on those rows. A certificate is a data object whose tag is
 * paired with a key reference, so listing certificates also marks keys as present. Reads share
 * objectBuffer_ and inflateBuffer_, so bytes handed out in an entry last only until the next read.
 * Writes go to the card first and touch the table row after success.
 */
#include "profiles/ProfilePIV.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "cards/CardPIV.h"
#include "cards/CardTlv.h"
#include "core/Compress.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerCertificate.h"
#include "profiles/CardCache.h"

namespace {

// Limit of 16,384 bytes for a certificate object when it is read, inflated or encoded.
constexpr u32 kWorkBuffer = 0x4000;
constexpr u32 kRetiredKeys = 20;
constexpr u8 kRetiredFirstReference = 0x82;
// Tags and key references of the retired slots run in step, so one offset converts both ways: the
// fourth slot has reference 0x85 and tag 0x5FC110. The last tag is the first plus 19.
constexpr u32 kRetiredFirstTag = 0x5FC10D;
constexpr u32 kRetiredLastTag = 0x5FC120;
// Index of the first retired certificate in objectTable_. It must equal the number of rows in
// kFixedObjects, because BuildTables appends the retired rows straight after them.
constexpr u32 kRetiredFirstRow = 12;

constexpr u32 kUsageAll = 0x7C000000;
// Masks that cut a row's usage down to what its key type can do. For 0x9A, 0x7C000000 becomes
// 0x3C000000 with RSA and 0x48000000 with EC; for 0x9C, 0x18000000 stays whole with RSA and
// becomes 0x08000000 with EC.
constexpr u32 kUsageRsa = 0x3C000000;
constexpr u32 kUsageEc = 0x48000000;
// One of these bits is enough to count as decryptive in MatchKeySlot. The signature key's
// 0x18000000 has none of them, which sets it apart from the other rows.
constexpr u32 kUsageDecryptive = 0x64000000;
constexpr u32 kFlagDecrypt = 0x4000000;
constexpr u32 kFlagSign = 0x8000000;

constexpr u32 kKeyFlagsPin = 0x550000;
constexpr u32 kKeyFlagsNoPin = 0x540000;
constexpr u32 kEntryFlags = 0x81;
// Tells the receiver of an entry that its inline value is filler and the content has still to be
// read.
constexpr u32 kPlaceholderFlag = 0x200000;
constexpr u8 kPlaceholderByte = 0xAA;
constexpr u32 kDataTypePiv = 0x80000003;
constexpr u32 kCertificateX509 = 0;

constexpr u8 kTagCertificate = 0x70;
constexpr u8 kTagCertificateInfo = 0x71;
constexpr u8 kTagErrorDetection = 0xFE;
constexpr u8 kTagWrapper = 0x53;
// Header room of 70 L, 71 01 xx and FE 00 around a certificate.
constexpr u32 kCertificateOverhead = 13;

// BuildTables copies these rows, so the last three fields (present, key type, resolved usage) are
// only starting values. Order counts: ChooseKeySlot takes the first free row that matches.
const PivKeyRow kBuiltInKeys[kPivBuiltInKeys] = {
    {"PIV Authentication Key", 0x9A, kUsageAll, true, false, CKK_RSA, 0},
    {"Digital Signature Key", 0x9C, 0x18000000, true, false, CKK_RSA, 0},
    {"Key Management Key", 0x9D, kUsageAll, true, false, CKK_RSA, 0},
    {"Card Authentication Key", 0x9E, kUsageAll, false, false, CKK_RSA, 0},
};

// The row order is an interface: bit i of showObjects_ switches row i, so a row inserted here
// would shift the meaning of the later bits as well as kRetiredFirstRow. The number is the size
// used for the path's maxLength and for the placeholder.
const PivObjectRow kFixedObjects[] = {
    {"Card Capability Container", "2.16.840.1.101.3.7.2.219.0", 0x5FC107, false, 297, false},
    {"Card Holder Unique Identifier", "2.16.840.1.101.3.7.2.48.0", 0x5FC102, false, 2898, false},
    {"X.509 Certificate for PIV Authentication", "2.16.840.1.101.3.7.2.1.1", 0x5FC105, false, 2005, false},
    {"Cardholder Fingerprints", "2.16.840.1.101.3.7.2.96.16", 0x5FC103, true, 4006, false},
    {"Security Object", "2.16.840.1.101.3.7.2.144.0", 0x5FC106, false, 1055, false},
    {"Cardholder Facial Image", "2.16.840.1.101.3.7.2.96.48", 0x5FC108, true, 12710, false},
    {"Printed Information", "2.16.840.1.101.3.7.2.48.1", 0x5FC109, true, 142, false},
    {"X.509 Certificate for Digital Signature", "2.16.840.1.101.3.7.2.1.0", 0x5FC10A, false, 2005, false},
    {"X.509 Certificate for Key Management", "2.16.840.1.101.3.7.2.1.2", 0x5FC10B, false, 2005, false},
    {"X.509 Certificate for Card Authentication", "2.16.840.1.101.3.7.2.5.0", 0x5FC101, false, 2005, false},
    {"Discovery Object", "2.16.840.1.101.3.7.2.96.80", 0x7E, false, 20, false},
    {"Key History Object", "2.16.840.1.101.3.7.2.96.96", 0x5FC10C, false, 128, false},
};
// Biometric data, private like the fingerprints and the facial image.
const PivObjectRow kIrisObject = {"Cardholder Iris Images", "2.16.840.1.101.3.7.2.16.21", 0x5FC121, true, 7106,
                                  false};

// The default set shown when "ShowObjects" is 0 (and the card has them).
const u32 kDefaultTags[] = {0x5FC101, 0x5FC102, 0x5FC105, 0x5FC106, 0x5FC107, 0x5FC10A, 0x5FC10B, 0x7E};

struct KeyPairing {
  u8 keyReference;
  u32 tag;
};
const KeyPairing kPairings[] = {{0x9A, 0x5FC105}, {0x9C, 0x5FC10A}, {0x9D, 0x5FC10B}, {0x9E, 0x5FC101}};

// The texts of the twenty retired slots, made once.
struct RetiredTexts {
  std::string keyLabel[kRetiredKeys];
  std::string objectLabel[kRetiredKeys];
  std::string objectId[kRetiredKeys];
  RetiredTexts() {
    for (u32 i = 0; i < kRetiredKeys; ++i) {
      const std::string n = std::to_string(i + 1);
      keyLabel[i] = "Retired Key Management Key " + n;
      objectLabel[i] = "Retired X.509 Certificate for Key Management " + n;
      objectId[i] = "2.16.840.1.101.3.7.2.16." + n;
    }
  }
};
const RetiredTexts& Retired() {
  // The tables keep bare c_str() pointers into these strings, so they must live as long as the
  // process and never be changed after construction.
  static const RetiredTexts texts;
  return texts;
}

// Gives the certificate tag for a key reference, or 0 when there is none. Reference 0x82 gives
// 0x5FC10D and 0x95 gives 0x5FC120.
u32 PairedTag(u8 keyReference) {
  for (const KeyPairing& pairing : kPairings) {
    if (pairing.keyReference == keyReference) return pairing.tag;
  }
  if (keyReference >= kRetiredFirstReference && keyReference < kRetiredFirstReference + kRetiredKeys)
    return kRetiredFirstTag + (keyReference - kRetiredFirstReference);
  return 0;
}

// The reverse of PairedTag. 0 means the tag belongs to no key, so callers must test for it before
// searching keyTable_, where unused rows also hold reference 0.
u8 PairedKey(u32 tag) {
  for (const KeyPairing& pairing : kPairings) {
    if (pairing.tag == tag) return pairing.keyReference;
  }
  if (tag >= kRetiredFirstTag && tag <= kRetiredLastTag)
    return static_cast<u8>(kRetiredFirstReference + (tag - kRetiredFirstTag));
  return 0;
}

// Borrows the text without copying it, so the text must outlive the entry that receives it. The
// const is cast away only to fit the field's type; nothing may write through it. A null text gives
// length 0.
ByteString TextString(const char* text) {
  return ByteString{text ? static_cast<u32>(std::strlen(text)) : 0,
                    reinterpret_cast<u8*>(const_cast<char*>(text))};
}

void ClearPath(CardPath* path, u32 reference) {
  std::memset(path, 0, sizeof *path);
  // The pointer leads into the path itself, so a memberwise copy of the structure would still
  // point at the storage of its source.
  path->value = path->inlineStorage;
  path->reference = reference;
}

}  // namespace

CProfilePIV::CProfilePIV(CCardPIV* card, CCardCache* cache) : CProfile(card, cache), piv_(card) {
  profileId_ = kProfileIdPiv;
  versionMajor_ = 1;
  versionMinor_ = 0;
}

CProfilePIV::~CProfilePIV() {
  objectBuffer_.Erase();
  inflateBuffer_.Erase();
  SecureWipe(guid_, sizeof guid_);
}

// Picks the profile by the card's dynamic type: a card that is no CCardPIV gets the plain
// CProfile. The result is null when memory runs out, and no tables have been built yet at this
// point.
CProfile* CreateProfilePIV(CCard* card, CCardCache* cache) {
  CCardPIV* piv = dynamic_cast<CCardPIV*>(card);
  if (!piv) return new (std::nothrow) CProfile(card, cache);
  return new (std::nothrow) CProfilePIV(piv, cache);
}

// ---- tables ----

void CProfilePIV::BuildTables() {
  // Zeroing leaves the unused rows with key reference 0 and not present, which the slot search and
  // the key enumerator use to skip them.
  std::memset(keyTable_, 0, sizeof keyTable_);
  std::memcpy(keyTable_, kBuiltInKeys, sizeof kBuiltInKeys);
  const RetiredTexts& retired = Retired();
  u32 row = 0;
  for (const PivObjectRow& fixed : kFixedObjects) objectTable_[row++] = fixed;
  for (u32 i = 0; i < kRetiredKeys; ++i) {
    objectTable_[row++] = PivObjectRow{retired.objectLabel[i].c_str(), retired.objectId[i].c_str(),
                                       kRetiredFirstTag + i, false, 2005, false};
  }
  objectTable_[row] = kIrisObject;

  for (u32 i = 0; i < kPivObjectRows; ++i) {
    PivObjectRow& object = objectTable_[i];
    bool enable;
    // With 0 the card decides, within the default set. That set holds no retired tag, so no
    // retired key gets a row either. Any other value is a bit mask over the rows: 0x204 enables
    // rows 2 and 9, the PIV and card authentication certificates.
    if (showObjects_ == 0) {
      enable = std::find(std::begin(kDefaultTags), std::end(kDefaultTags), object.tag) != std::end(kDefaultTags) &&
               piv_->IsDataObjectSupported(object.tag);
    } else {
      enable = (showObjects_ >> i) & 1;
    }
    object.enabled = enable;
    if (enable) TraceMessage("ProfilePIV - Enable data object '%s'", object.label);
  }
  // Retired keys are packed behind the four built-in ones, so a key's row number does not tell its
  // slot. If only the third and fifth retired certificates are enabled, references 0x84 and 0x86
  // take rows 4 and 5. Look keys up by reference, not by index.
  u32 next = kPivBuiltInKeys;
  for (u32 i = 0; i < kRetiredKeys && next < kPivKeyRows; ++i) {
    if (!objectTable_[kRetiredFirstRow + i].enabled) continue;
    keyTable_[next] = PivKeyRow{retired.keyLabel[i].c_str(), static_cast<u8>(kRetiredFirstReference + i),
                                kUsageAll, true, false, CKK_RSA, 0};
    TraceMessage("ProfilePIV - Enable key object '%s'", keyTable_[next].label);
    ++next;
  }
}

PivKeyRow* CProfilePIV::FindKeyForCertificate(u32 tag) {
  const u8 reference = PairedKey(tag);
  if (!reference) return nullptr;
  for (PivKeyRow& row : keyTable_) {
    if (row.keyReference == reference) return &row;
  }
  return nullptr;
}

PivObjectRow* CProfilePIV::FindCertificateForKey(u8 keyReference) {
  const u32 tag = PairedTag(keyReference);
  return tag ? FindObject(tag) : nullptr;
}

PivObjectRow* CProfilePIV::FindObject(u32 tag) {
  for (PivObjectRow& row : objectTable_) {
    // A row without a label has not been filled in, so it does not match even if its tag does.
    if (row.tag == tag && row.label) return &row;
  }
  return nullptr;
}

bool CProfilePIV::IsDataObjectEnabled(u32 tag) {
  const PivObjectRow* row = FindObject(tag);
  return row && row->enabled;
}

// ---- reading objects ----

CK_RV CProfilePIV::ReadObjectValue(u32 tag, CBuffer* buffer, u32 capacity, bool throughProfile) {
  // A disabled row is refused before the card is asked, so code that writes an object must enable
  // its row before the object can be read back here.
  if (!IsDataObjectEnabled(tag)) return CKR_FUNCTION_FAILED;
  // The length is first set to the full capacity so that the read can fill the whole buffer; it is
  // cut back to the bytes received afterwards, or to 0 on failure.
  if (buffer->Reset(capacity) != CKR_OK || buffer->SetLength(capacity) != CKR_OK) {
    TraceMessage("ProfilePIV - Out of memory");
    return CKR_HOST_MEMORY;
  }
  ByteString out{capacity, buffer->GetData()};
  CK_RV rv;
  if (throughProfile) {
    CardPath path;
    ClearPath(&path, tag);
    PinRef none{};
    rv = ReadData(&path, &out, &none, 0);
  } else {
    rv = piv_->GetData(tag, &out);
  }
  buffer->SetLength(rv == CKR_OK ? std::min(out.length, capacity) : 0);
  return rv;
}

// Gives a data object entry its path and, where possible, its value. The inline filler lies in
// objectBuffer_, so the next object prepared or read overwrites it. When memory runs out, the path
// stays without an inline value and the flags are unchanged.
void CProfilePIV::PrepareDataObjectPath(u32 tag, u32 size, u32* flags, CardPath* path) {
  ClearPath(path, tag);
  path->maxLength = size;
  if (objectBuffer_.Reset(size) != CKR_OK || objectBuffer_.SetLength(size) != CKR_OK) {
    TraceMessage("ProfilePIV - Out of memory");
    return;
  }
  ByteString out{size, objectBuffer_.GetData()};
  if (ReadObjectByPath(path, &out, 0)) return;
  // Not cached: a placeholder, so that the content is read only when asked
  // for and a token start does not read every object.
  std::memset(objectBuffer_.GetData(), kPlaceholderByte, size);
  path->hasInlineValue = 1;
  path->inlineValue = objectBuffer_.GetData();
  path->inlineLength = size;
  if (flags) *flags |= kPlaceholderFlag;
}

// Returns a pointer into objectBuffer_, or into inflateBuffer_ if the certificate was stored
// compressed. The caller does not own the bytes and must use them before the next read. On false,
// the pointer is null and the length 0.
bool CProfilePIV::ReadCertificate(u32 tag, const u8** certificate, u32* length) {
  *certificate = nullptr;
  *length = 0;
  CK_RV rv = ReadObjectValue(tag, &objectBuffer_, kWorkBuffer, true);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to get certificate object value (0x%.6X)", tag);
    return false;
  }
  u8* value = objectBuffer_.GetData();
  u32 total = objectBuffer_.GetLength();
  // From here on, value must start at the first inner element and total must count the content
  // alone, because the walk below parses from offset 0.
  if (CardStripTlvHeader(kTagWrapper, value, &total) != CKR_OK) {
    TraceMessage("ProfilePIV - Bad certificate object value (0x%.6X)", tag);
    return false;
  }
  const u8* found = nullptr;
  u32 foundLength = 0;
  bool compressed = false;
  u32 at = 0;
  while (at < total) {
    u32 header = 0;
    u32 n = 0;
    if (!CardParseTlvLength(value + at, total - at, &header, &n)) break;
    const u8 elementTag = value[at];
    const u8* content = value + at + header;
    if (elementTag == kTagCertificate) {
      found = content;
      foundLength = n;
    } else if (elementTag == kTagCertificateInfo && n == 1) {
      compressed = content[0] == 0x01;
    }
    // The identifier (72) and the error-detection code are passed over.
    at += header + n;
  }
  // Decided only after the walk, because the compression mark (71) is an element of its own and
  // normally follows the certificate (70).
  if (found && foundLength && compressed) {
    if (inflateBuffer_.Reset(kWorkBuffer) != CKR_OK || inflateBuffer_.SetLength(kWorkBuffer) != CKR_OK) {
      TraceMessage("ProfilePIV - Out of memory");
      return false;
    }
    // Inflating works in place, so it gets a copy. If it fails, found still points at the
    // untouched stored bytes in objectBuffer_.
    std::memcpy(inflateBuffer_.GetData(), found, foundLength);
    u32 expanded = foundLength;
    if (card_->DecompressData(inflateBuffer_.GetData(), &expanded, kWorkBuffer)) {
      TraceMessage("ProfilePIV - Uncompress certificate 0x%.6X (%u bytes)", tag, expanded);
      found = inflateBuffer_.GetData();
      foundLength = expanded;
    } else {
      TraceMessage("ProfilePIV - Failed to uncompress certificate 0x%.6X", tag);
    }
  }
  if (!found || !foundLength) return false;
  *certificate = found;
  *length = foundLength;
  return true;
}

namespace {

// The key type from the certificate and the usage its type allows; false
// when the bytes are no certificate.
bool ResolveFromCertificate(PivKeyRow* row, const u8* certificate, u32 length) {
  CDerCertificate decoded;
  if (decoded.Load(certificate, length) != kDerOk) return false;
  const int keyType = decoded.GetKeyType();
  // A negative type means the key is of no known kind; the row is left unchanged so that the
  // caller can fall back.
  if (keyType < 0) return false;
  row->keyType = static_cast<u32>(keyType);
  if (keyType == static_cast<int>(CKK_RSA)) {
    row->resolvedUsage = row->usage & kUsageRsa;
  } else if (keyType == static_cast<int>(CKK_EC)) {
    row->resolvedUsage = row->usage & kUsageEc;
  } else {
    row->resolvedUsage = row->usage;
  }
  return true;
}

}  // namespace

void CProfilePIV::GetKeyTypeAndUsage(PivKeyRow* row) {
  // A nonzero usage means the row is already settled. This spares a certificate read from the card
  // each time the keys are listed.
  if (row->resolvedUsage) return;
  const PivObjectRow* object = FindCertificateForKey(row->keyReference);
  const u8* certificate = nullptr;
  u32 length = 0;
  if (object && ReadCertificate(object->tag, &certificate, &length) &&
      ResolveFromCertificate(row, certificate, length)) {
    return;
  }
  // Without a readable certificate the key is taken for RSA. This result is kept like a real one,
  // since resolvedUsage is now nonzero.
  row->keyType = CKK_RSA;
  row->resolvedUsage = row->usage & kUsageRsa;
}

// ---- enumerators ----

CK_RV CProfilePIV::NextPivDataObject(u32 row, ProfileObjectEntry* entry, u32* found) {
  for (u32 i = row; i < kPivObjectRows; ++i) {
    const PivObjectRow& object = objectTable_[i];
    if (!object.enabled) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = kDataTypePiv;
    entry->label = TextString(object.label);
    entry->objectId = TextString(object.objectId);
    entry->application = TextString(applicationText_);
    entry->flags = object.isPrivate ? (kObjectPrivate | kEntryFlags) : kEntryFlags;
    PrepareDataObjectPath(object.tag, object.maxSize, &entry->flags, &entry->path);
    *found = i;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

CK_RV CProfilePIV::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  // Static because the entry only borrows the text and is used after this call has returned.
  static const char kSerialLabel[] = "TokenSerialNumber";
  static const char kAtrLabel[] = "ATR";
  static const char kCountLabel[] = "UpdateCount";
  if (*cursor < 3) {
    std::memset(entry, 0, sizeof *entry);
    entry->type = kDataTypePlain;
    entry->application = TextString(applicationText_);
    switch (*cursor) {
      case 0:
        MakeTag3(&entry->path, kTagSerialNumber);
        entry->path.maxLength = 32;
        entry->label = TextString(kSerialLabel);
        entry->flags = updateByUser_ ? (kObjectModifiable | kObjectSlotMask) : kObjectSlotMask;
        break;
      case 1:
        MakeTag3(&entry->path, kTagAtr);
        entry->path.maxLength = 64;
        entry->label = TextString(kAtrLabel);
        entry->flags = kObjectSlotMask;
        break;
      default:
        MakeTag3(&entry->path, kTagUpdateCount);
        entry->label = TextString(kCountLabel);
        entry->flags = kObjectModifiable | kObjectSensitive | kObjectSlotMask;
        break;
    }
    ++*cursor;
    return CKR_OK;
  }
  u32 found = 0;
  // Cursor values 0 to 2 stand for the three fixed entries, so table rows start at 3. If row 2 is
  // found, the cursor becomes 6, and the next call resumes at row 3.
  const CK_RV rv = NextPivDataObject(*cursor - 3, entry, &found);
  if (rv != CKR_OK) return rv;
  entry->flags |= kObjectSlotMask;
  *cursor = found + 4;
  return CKR_OK;
}

CK_RV CProfilePIV::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  // Here the cursor is the table row itself, without the offset of NextDataObject.
  u32 row = *cursor;
  while (row < kPivObjectRows) {
    u32 found = 0;
    if (NextPivDataObject(row, entry, &found) != CKR_OK) break;
    row = found + 1;
    const u32 tag = objectTable_[found].tag;
    PivKeyRow* key = FindKeyForCertificate(tag);
    // Skips objects that are not certificates, as well as certificates whose key has no row in
    // keyTable_. The entry has already been filled by then, so its content means nothing unless
    // the call succeeds.
    if (!key) continue;
    const u8* certificate = nullptr;
    u32 length = 0;
    if (!ReadCertificate(tag, &certificate, &length)) continue;
    // NextPrivateKey passes over rows without this mark, so a key known through its certificate
    // shows up only after the certificates have been enumerated.
    key->present = true;
    // Worked out from the bytes at hand, the key needs no second read.
    if (!key->resolvedUsage) ResolveFromCertificate(key, certificate, length);
    // NextPivDataObject may have set the placeholder flag, but ReadCertificate has since replaced
    // the filler with real bytes, so the flag must go.
    const u32 flags = entry->flags & ~kPlaceholderFlag;
    entry->type = kCertificateX509;
    // The id is the one-byte key reference, the same as in NextPrivateKey; this is how a
    // certificate and its key are matched. It points into keyTable_, so the table must not be
    // rebuilt while the entry is in use.
    entry->id = ByteString{1, &key->keyReference};
    ClearPath(&entry->path, tag);
    entry->path.hasInlineValue = 1;
    entry->path.inlineValue = const_cast<u8*>(certificate);
    entry->path.inlineLength = length;
    entry->flags = certificateIsPrivate_ ? (flags | kObjectPrivate) : flags;
    entry->application = ByteString{0, nullptr};
    entry->objectId = ByteString{0, nullptr};
    *cursor = row;
    return CKR_OK;
  }
  *cursor = kPivObjectRows;
  return CKR_FUNCTION_FAILED;
}

CK_RV CProfilePIV::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  for (u32 i = *cursor; i < kPivKeyRows; ++i) {
    PivKeyRow& row = keyTable_[i];
    if (!row.present || !row.keyReference) continue;
    // May read the certificate from the card and so overwrite objectBuffer_, ending the life of
    // inline values handed out earlier.
    GetKeyTypeAndUsage(&row);
    std::memset(entry, 0, sizeof *entry);
    entry->type = row.keyType;
    ClearPath(&entry->path, row.keyReference);
    entry->id = ByteString{1, &row.keyReference};
    entry->label = TextString(row.label);
    entry->flags = (row.pinProtected ? kKeyFlagsPin : kKeyFlagsNoPin) | row.resolvedUsage | kEntryFlags;
    *cursor = i + 1;
    return CKR_OK;
  }
  *cursor = kPivKeyRows;
  return CKR_FUNCTION_FAILED;
}

// No public key objects are offered; the enumeration ends at once.
CK_RV CProfilePIV::NextPublicKey(u32*, ProfileObjectEntry*) { return CKR_FUNCTION_FAILED; }

// ---- new keys ----

bool CProfilePIV::MatchKeySlot(u32 row, const ByteString* id, u32 flags) const {
  const PivKeyRow& key = keyTable_[row];
  if (!key.keyReference) return false;
  // A one-byte id settles the matter alone: it names the slot, and the usage flags are ignored. An
  // id of another length is passed over and the flags decide.
  if (id && id->length == 1 && id->value) return id->value[0] == key.keyReference;
  if ((flags & kFlagDecrypt) && (flags & kFlagSign)) return key.keyReference == 0x9A;
  // Request and slot must agree on being decryptive. A request with only the sign flag (0x8000000)
  // fits 0x9C; one with only the decrypt flag fits 0x9A first and, if that is taken, 0x9D.
  return ((key.usage & kUsageDecryptive) != 0) == ((flags & kUsageDecryptive) != 0);
}

PivKeyRow* CProfilePIV::ChooseKeySlot(const ByteString* id, u32 flags) {
  for (u32 i = 0; i < kPivKeyRows; ++i) {
    // Occupied rows are never offered, so an id naming a slot in use yields null rather than
    // replacing its key.
    if (!keyTable_[i].present && MatchKeySlot(i, id, flags)) return &keyTable_[i];
  }
  TraceMessage("ProfilePIV - No empty matching key available");
  return nullptr;
}

CK_RV CProfilePIV::CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString*, u32 flags,
                                    PinRef* pin, CardPath* path) {
  if (!key || !path) return CKR_ARGUMENTS_BAD;
  PivKeyRow* row = ChooseKeySlot(id, flags | kEntryFlags);
  if (!row) return CKR_DEVICE_MEMORY;
  ClearPath(path, row->keyReference);
  // The card's GenerateKeyPair serves both cases: 0 stores the key given in the record, 1 makes a
  // new one on the card.
  key->generate = 0;
  const CK_RV rv = piv_->GenerateKeyPair(key, nullptr, pin, path);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to create key");
    return rv;
  }
  // Set only after the card has accepted the key, so a failed attempt leaves the slot free.
  row->present = true;
  TraceMessage("ProfilePIV - Created '%s'", row->label);
  return CKR_OK;
}

CK_RV CProfilePIV::GenerateKeyPair(CardKeyRecord* key, const ByteString* id, const ByteString*,
                                   const ByteString*, u32, u32 privateFlags, PinRef* pin, CardPath* publicPath,
                                   CardPath* privatePath) {
  if (!key || !publicPath || !privatePath) return CKR_ARGUMENTS_BAD;
  PivKeyRow* row = ChooseKeySlot(id, privateFlags | kEntryFlags);
  if (!row) return CKR_DEVICE_MEMORY;
  ClearPath(privatePath, row->keyReference);
  // Both halves share one reference, since the card addresses the pair by its slot.
  ClearPath(publicPath, row->keyReference);
  key->generate = 1;
  const CK_RV rv = piv_->GenerateKeyPair(key, nullptr, pin, privatePath);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to generate key");
    return rv;
  }
  row->present = true;
  row->keyType = key->keyType == kCardKeyEc ? CKK_EC : CKK_RSA;
  // Keeps only the uses both asked for and allowed by the slot: 0x8000000 asked of 0x9C gives
  // 0x8000000. If nothing is left, GetKeyTypeAndUsage works the usage out later.
  row->resolvedUsage = row->usage & privateFlags;
  TraceMessage("ProfilePIV - Generated '%s'", row->label);
  return CKR_OK;
}

// ---- certificates ----

bool CProfilePIV::EncodeCertificate(const ByteString* certificate, CBuffer* out, u32 capacity) {
  if (!certificate || !certificate->length || !certificate->value) return false;
  u32 length = certificate->length;
  if (length > capacity || out->Reset(capacity) != CKR_OK || out->SetLength(capacity) != CKR_OK) {
    TraceMessage("ProfilePIV - Certificate data buffer too small (%u needed)", length + kCertificateOverhead);
    return false;
  }
  u8* data = out->GetData();
  std::memcpy(data, certificate->value, length);
  bool compressed = false;
  if (compressCertificate_) {
    compressed = card_->CompressData(data, &length, kCompressOwn);
    if (compressed) {
      TraceMessage("ProfilePIV - Certificate data compressed (%u bytes)", length);
    } else {
      TraceMessage("ProfilePIV - Certificate data NOT compressed (%u bytes)", length);
    }
  }
  // Checked again after compression, with the room for the header and trailer included. A
  // certificate of 16,380 bytes passes the first test but is refused here unless it shrinks,
  // because 16,393 exceeds 16,384.
  if (capacity < length + kCertificateOverhead) {
    TraceMessage("ProfilePIV - Certificate data buffer too small (%u needed)", length + kCertificateOverhead);
    return false;
  }
  u8 header[4] = {kTagCertificate};
  const u32 headerLength = 1 + CardPutTlvLength(length, header + 1);
  // The header's size depends on the final length, so the data is moved up only now. The ranges
  // overlap, hence memmove. With 1,500 bytes and a four-byte header, the data ends at 1,504 and
  // the five trailing bytes bring the total to 1,509.
  std::memmove(data + headerLength, data, length);
  std::memcpy(data, header, headerLength);
  u32 at = headerLength + length;
  data[at++] = kTagCertificateInfo;
  data[at++] = 0x01;
  data[at++] = compressed ? 0x01 : 0x00;
  data[at++] = kTagErrorDetection;
  data[at++] = 0x00;
  out->SetLength(at);
  TraceMessage("ProfilePIV - Certificate data encoded (%u bytes)", at);
  return true;
}

CK_RV CProfilePIV::WriteCertificate(u32, const ByteString*, const ByteString* id, const ByteString* value, u32,
                                    PinRef* pin, CardPath* path) {
  if (!value || !path) return CKR_ARGUMENTS_BAD;
  // The id must be a single byte holding the reference of the matching key, because it alone
  // selects the certificate object to write.
  PivObjectRow* object = id && id->length == 1 && id->value ? FindCertificateForKey(id->value[0]) : nullptr;
  if (!object) {
    TraceMessage("ProfilePIV - Only certificates connected to keys are supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CBuffer encoded;
  if (!EncodeCertificate(value, &encoded, kWorkBuffer)) {
    TraceMessage("ProfilePIV - Failed to get data object value from certificate");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  ClearPath(path, object->tag);
  const ByteString data{encoded.GetLength(), encoded.GetData()};
  const CK_RV rv = WriteData(path, &data, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to write data object value for certificate");
    return rv;
  }
  // Makes the new certificate visible to the enumerators and readable through ReadObjectValue.
  object->enabled = true;
  path->hasInlineValue = 1;
  // The path hands back the caller's plain certificate, not the encoded form. It is borrowed, so
  // the caller's bytes must outlive the path.
  path->inlineValue = value->value;
  path->inlineLength = value->length;
  // The result is not checked: the certificate is already on the card, so the call still reports
  // success.
  UpdateChuidGuid(pin, false);
  if (cache_) cache_->Reset();
  return CKR_OK;
}

// ---- data objects ----

CK_RV CProfilePIV::CreateDataObject(u32, const ByteString*, const ByteString*, const ByteString* objectId,
                                    const ByteString* value, u32, PinRef* pin, CardPath* path) {
  if (!value || !path) return CKR_ARGUMENTS_BAD;
  PivObjectRow* object = nullptr;
  if (objectId && objectId->value) {
    for (PivObjectRow& row : objectTable_) {
      // Compares the dotted text as it stands in the table, so an identifier in its binary DER
      // form does not match.
      if (row.objectId && std::strlen(row.objectId) == objectId->length &&
          std::memcmp(row.objectId, objectId->value, objectId->length) == 0) {
        object = &row;
        break;
      }
    }
  }
  if (!object) {
    TraceMessage("ProfilePIV - Only PIV data objects are supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Creating never overwrites; an object that is already enabled is changed through UpdateValue.
  if (object->enabled) {
    TraceMessage("ProfilePIV - Data object already present");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  ClearPath(path, object->tag);
  const CK_RV rv = WriteData(path, value, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to write data value");
    return rv;
  }
  object->enabled = true;
  return CKR_OK;
}

CK_RV CProfilePIV::UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) {
  if (!path || !value) return CKR_ARGUMENTS_BAD;
  // Tested before the object class, because the serial number is not a row of objectTable_ and has
  // its own way of being written.
  if (IsTag3(path, kTagSerialNumber)) return SetSerialNumber(value->value, value->length, pin);
  if (objectClass != CKO_DATA) return CKR_FUNCTION_NOT_SUPPORTED;
  PivObjectRow* object = nullptr;
  for (PivObjectRow& row : objectTable_) {
    if (row.enabled && row.tag == path->reference) object = &row;
  }
  if (!object) return CKR_FUNCTION_NOT_SUPPORTED;
  CardPath target;
  // A fresh path carries just the tag, so inline data in the caller's path cannot reach the write.
  ClearPath(&target, object->tag);
  const CK_RV rv = WriteData(&target, value, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfilePIV - Failed to update '%s'", object->label);
    return rv;
  }
  // Writing an empty value is how an object is deleted. DeleteDataObject relies on this to take
  // the row out of the listings and make it free for CreateDataObject.
  if (!value->length) object->enabled = false;
  return CKR_OK;
}

CK_RV CProfilePIV::DeleteDataObject(CardPath* path, PinRef* pin) {
  const ByteString empty{0, nullptr};
  const CK_RV rv = UpdateValue(path, CKO_DATA, &empty, pin);
  if (rv != CKR_OK) TraceMessage("ProfilePIV - Failed to set empty value");
  return rv;
}

CK_RV CProfilePIV::DeleteCertificate(CardPath* path, PinRef* pin) {
  const CK_RV rv = DeleteDataObject(path, pin);
  // Only the certificate goes: the key's row stays marked as present.
  if (rv == CKR_OK) UpdateChuidGuid(pin, false);
  return rv;
}

CK_RV CProfilePIV::DeletePrivateKey(CardPath* path, PinRef* pin) {
  if (!path) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_FUNCTION_FAILED;
  for (PivKeyRow& row : keyTable_) {
    // Only the low byte of the reference is compared. If no present key matches, the initial
    // CKR_FUNCTION_FAILED is returned.
    if (!row.present || !row.keyReference || row.keyReference != static_cast<u8>(path->reference)) continue;
    CardPath key;
    ClearPath(&key, row.keyReference);
    rv = piv_->DeleteKey(&key, pin);
    if (rv == CKR_OK) {
      row.present = false;
      TraceMessage("ProfilePIV - Deleted '%s'", row.label);
    } else {
      TraceMessage("ProfilePIV - Failed to delete key");
    }
  }
  return rv;
}

// Succeeds without touching the card, as public keys are never listed as objects of their own.
CK_RV CProfilePIV::DeletePublicKey(CardPath*, PinRef*) { return CKR_OK; }

CK_RV CProfilePIV::UpdateLabel(CardPath*, u32, const ByteString*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CProfilePIV::UpdateId(CardPath*, u32, const ByteString*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// ---- PINs and description ----

CK_RV CProfilePIV::GetPinLabel(u8, char* buffer, u32 length, bool) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  // The field is padded with blanks and has no terminating zero; a text that is too long is cut.
  // "PIV" in a field of 32 gives three letters and 29 blanks.
  std::memset(buffer, ' ', length);
  const u32 n = std::min<u32>(length, static_cast<u32>(std::strlen(applicationText_)));
  std::memcpy(buffer, applicationText_, n);
  return CKR_OK;
}

CK_RV CProfilePIV::GetManufacturer(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  return card_->GetVendor(field, length);
}

CK_RV CProfilePIV::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  switch (pin->kind) {
    case kPinKindUser:
      pin->reference = 0x80;
      return CKR_OK;
    // The two kinds are bits that combine: a user PIN request with the unblock bit refers to the
    // unblocking code instead of the PIN.
    case kPinKindUser | kPinKindUnblock:
      pin->reference = 0x81;
      return CKR_OK;
    case kPinKindOfficer:
      pin->reference = kPivManagementKeyReference;
      return CKR_OK;
    default:
      return CKR_FUNCTION_FAILED;
  }
}

CK_RV CProfilePIV::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  std::memset(info, 0, sizeof *info);
  if (kind == kPinKindOfficer) {
    // The officer logs in with the management key, so the length is that of the key in bytes and
    // is fixed: minimum, maximum and stored length are equal.
    const u8 n = card_->IsType(15) ? 16 : 24;
    info->minLength = n;
    info->maxLength = n;
    info->storedLength = n;
    info->flags = kPinFlagInitialized | kPinFlagSoPin | kPinFlagUnblockDisabled | kPinFlagCaseSensitive;
    return CKR_OK;
  }
  info->minLength = pinMinLength_;
  info->maxLength = std::min<u8>(pinMaxLength_, 64);
  info->storedLength = pinStoredLength_;
  info->padChar = 0xFF;
  info->flags = kPinFlagInitialized | kPinFlagNeedsPadding;
  if (requireDigits_) info->flags |= kPinFlagDigitsOnly;
  PinRef probe{};
  probe.kind = kind;
  if (GetPinReference(&probe) == CKR_OK) {
    // Three or more tries left set no flag. If the kind has no reference, the tries are not asked
    // for and the other fields still stand.
    const u32 tries = GetPinTries(&probe);
    if (tries == 0) {
      info->flags |= kPinFlagNoTryLeft;
    } else if (tries == 1) {
      info->flags |= kPinFlagOneTryLeft;
    } else if (tries == 2) {
      info->flags |= kPinFlagTwoTriesLeft;
    }
  }
  return CKR_OK;
}

CK_RV CProfilePIV::ResetPinTries(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  FormatPinRecord(pin, false);
  return CKR_OK;
}

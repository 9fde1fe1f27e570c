/*
 * Presents the card's two certificates, the keys behind them and four data objects through cursor
 * walks, built from fixed paths and values cached in the profile. Initialize takes the model and
 * manufacturer texts and tries LoadInformation, which keeps the serial number and record 10 for
 * later calls. Private keys depend on ReadData: a successful read of a certificate file runs
 * RegisterKey, which fills keys_, and NextPrivateKey lists only what it finds there, so
 * certificates must be read before keys are walked. The entries handed out point into static
 * arrays and members, so the profile must outlive them.
 */
#include "profiles/ProfileEstEID.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cards/CardEstEID.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"

namespace {

// Ends the certificate and data object walks. NextPrivateKey ends with CKR_FUNCTION_FAILED
// instead, so a caller can't test all three walks for this one value.
constexpr u32 kNoMoreObjects = CKR_DEVICE_ERROR;
constexpr u32 kTagUpdateCount = 0xFFFF02;
constexpr u32 kRecordRoom = 256;
constexpr u32 kSerialRecord = 7;
constexpr u32 kUpdateCountRecord = 10;
constexpr u32 kUserInfoPlaceholder = 512;
constexpr u32 kKeyInformationRoom = 256;
// The key information file holds the authentication key's value at bytes
// 9-10 and the signature key's at 19-20.
constexpr u32 kAuthInformationAt = 9;
constexpr u32 kSignInformationAt = 19;
constexpr u32 kSerialReadSize = 16;
constexpr u32 kAtrReadSize = 64;

constexpr u32 kSlotPin1 = 1;
constexpr u32 kSlotPin2 = 2;
constexpr u32 kPrivateKeyFlags = kObjectPrivate | kObjectCardKey | kObjectSensitive;
constexpr u32 kDataObjectFlags = kObjectSlotMask;
// Without a readable key usage the key may do anything an RSA key does.
constexpr u32 kAnyUsage = kObjectEncrypt | kObjectSign | kObjectWrap;

// Key usage, first byte of the bit string.
constexpr u8 kUsageSignatureBits = 0x40;  // digitalSignature 0x80, nonRepudiation 0x40
constexpr u8 kUsageKeyEncipherment = 0x20;
constexpr u8 kUsageDataEncipherment = 0x10;

const u8 kAuthCertificatePath[] = {0x3F, 0x00, 0xEE, 0xEE, 0xAA, 0xCE};
const u8 kSignCertificatePath[] = {0x3F, 0x00, 0xEE, 0xEE, 0xDD, 0xCE};
const u8 kKeyInformationPath[] = {0x3F, 0x00, 0xEE, 0xEE, 0x00, 0x33};
const u8 kUserInfoPath[] = {0x3F, 0x00, 0xEE, 0xEE, 0x50, 0x44};

char kAuthLabel[] = "Authentication";
char kSignLabel[] = "Signature";
char kSerialLabel[] = "TokenSerialNumber";
char kAtrLabel[] = "ATR";
char kUpdateCountLabel[] = "UpdateCount";
char kUserInfoLabel[] = "Card User Info";
char kApplicationName[] = "EstEID";

// Wraps the text without copying it: the result points at the caller's array, and the length
// leaves out the terminating zero.
ByteString Text(char* text) { return ByteString{static_cast<u32>(std::strlen(text)), reinterpret_cast<u8*>(text)}; }

// Needs the same length as well as the same bytes, so a parent directory or a longer path below
// the file does not match. A null path is simply no match.
bool PathIs(const CardPath* path, const u8* bytes, u32 length) {
  return path && path->value && path->length == length && std::memcmp(path->value, bytes, length) == 0;
}

void TrimRight(char* text) {
  size_t n = std::strlen(text);
  while (n && (text[n - 1] == ' ' || text[n - 1] == 0)) text[--n] = 0;
}

// The certificate's key usage as ObjectFlags usage bits.
u32 UsageOf(CDerCertificate& certificate, u32 keyType) {
  u8 usage = 0;
  if (certificate.GetKeyUsage(&usage) != kDerOk) return kAnyUsage;
  u32 bits = 0;
  // Comparing the whole byte with 0x40 catches both signature bits: 0x80, 0x40 and 0xC0 all pass,
  // while 0x30 stays below and yields only wrap and encrypt.
  if (usage >= kUsageSignatureBits) bits |= kObjectSign;
  if (usage & kUsageKeyEncipherment) bits |= kObjectWrap;
  if (usage & kUsageDataEncipherment) bits |= kObjectEncrypt;
  if (keyType == CKK_RSA && (bits & kObjectSign)) bits |= kObjectRecover;
  return bits;
}

}  // namespace

CProfileEstEID::CProfileEstEID(CCard* card, CCardCache* cache) : CProfile(card, cache) {
  profileId_ = kProfileId;
  if (card) card->GetVersion(&versionMajor_, &versionMinor_);
  // Filled once here because NextDataObject hands out a pointer to these bytes rather than a copy.
  userInfoPlaceholder_.AppendFill(kUserInfoPlaceholder, 0xAA);
}

CProfileEstEID::~CProfileEstEID() {
  for (EstEidKeyRecord& key : keys_) key.id.Erase();
  record10_.Erase();
}

CProfile* CProfileEstEID::Create(CCard* card, CCardCache* cache) {
  if (!card || !card->IsType(kCardTypeEstEid)) return nullptr;
  return new (std::nothrow) CProfileEstEID(card, cache);
}

// Yields null when there is no card or it is of another class, so each caller tests the result
// before talking to the card.
CCardEstEID* CProfileEstEID::EstEid() const {
  return dynamic_cast<CCardEstEID*>(card_);
}

CK_RV CProfileEstEID::Initialize() {
  CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfileEstEID - Generic initialize failed");
    return rv;
  }
  // One byte less than the array is offered, which keeps the last one free for the terminator set
  // below.
  rv = card_->GetModel(model_, sizeof model_ - 1);
  if (rv != CKR_OK) {
    TraceMessage("ProfileEstEID - Failed to get name");
    return rv;
  }
  rv = card_->GetVendor(manufacturerText_, sizeof manufacturerText_ - 1);
  if (rv != CKR_OK) {
    TraceMessage("ProfileEstEID - Failed to get manufacturer");
    return rv;
  }
  // A card whose holder file can't be read still gets a working profile; GetSerialNumberText tries
  // the load again later.
  if (!LoadInformation()) TraceMessage("ProfileEstEID - Failed to load information");
  model_[sizeof model_ - 1] = 0;
  manufacturerText_[sizeof manufacturerText_ - 1] = 0;
  TrimRight(model_);
  TrimRight(manufacturerText_);
  // Assigned after the trimming, so that the base class sees the text without its trailing blanks.
  manufacturer_ = manufacturerText_;
  return CKR_OK;
}

bool CProfileEstEID::LoadInformation() {
  // A filled identity_ is the mark that loading is done. It is assigned last, after both records
  // were read, so a failure halfway leaves it empty and the next call starts over.
  if (identity_.GetLength()) return true;
  CCardEstEID* card = EstEid();
  if (!card) return false;
  CardPath path{};
  CardPathSet(&path, kUserInfoPath, sizeof kUserInfoPath);
  if (card->SelectPath(&path) != CKR_OK) return false;
  u8 record[kRecordRoom];
  u32 length = sizeof record;
  if (card->ReadRecord(kSerialRecord, record, &length, 1) != CKR_OK || !length) return false;
  CBuffer serial;
  if (serial.SetData(record, length) != CKR_OK) return false;
  // ReadRecord takes the room in length and leaves the record's size there, so the full room must
  // be restored before the second read.
  length = sizeof record;
  if (card->ReadRecord(kUpdateCountRecord, record, &length, 1) != CKR_OK) return false;
  record10_.SetData(record, length);
  identity_.Assign(serial);
  return true;
}

u32 CProfileEstEID::ReadKeyInformation(bool signature) {
  CCardEstEID* card = EstEid();
  if (!card) return 0;
  CardPath path{};
  CardPathSet(&path, kKeyInformationPath, sizeof kKeyInformationPath);
  if (card->SelectPath(&path) != CKR_OK) return 0;
  u8 content[kKeyInformationRoom];
  u32 length = sizeof content;
  // The file may be record-structured or transparent; either way content and length end up the
  // same for the checks below.
  if (card->SelectedIsRecordFile()) {
    if (card->ReadRecord(1, content, &length, 1) != CKR_OK) return 0;
  } else {
    ByteString out{length, content};
    if (card->ReadBinary(0, &out, 0) != CKR_OK) return 0;
    length = out.length;
  }
  // At least 21 bytes are required even for the authentication key, whose value ends at byte 10,
  // so a shortened file yields neither key.
  if (length <= kSignInformationAt + 1) return 0;
  const u32 at = signature ? kSignInformationAt : kAuthInformationAt;
  // The value is stored high byte first: 0x11 followed by 0x02 gives 0x1102. A stored value of
  // zero can't be told from a failure, and RegisterKey drops such a key.
  return (u32{content[at]} << 8) | content[at + 1];
}

CK_RV CProfileEstEID::GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) {
  if (!buffer) return CKR_ARGUMENTS_BAD;
  const size_t modelLength = std::strlen(model_);
  if (length < modelLength) return CKR_BUFFER_TOO_SMALL;
  // The field is padded with blanks and gets no terminating zero, so the caller must go by its
  // length.
  std::memset(buffer, ' ', length);
  std::memcpy(buffer, model_, modelLength);
  if (!withSuffix) return CKR_OK;
  PinInfo info{};
  // The suffix is an extra: when PIN details are unavailable the model name alone is a valid
  // label.
  if (GetPinInfo(kind, &info) != CKR_OK) return CKR_OK;
  info.label[kPinLabelSize - 1] = 0;
  if (!info.label[0]) return CKR_OK;
  // Four extra bytes hold the blank, both brackets and the terminator around the longest label, so
  // snprintf never cuts the text.
  char suffix[kPinLabelSize + 4];
  const int n = std::snprintf(suffix, sizeof suffix, " (%s)", info.label);
  // A model name of 10 characters with " (PIN1)" needs 17 bytes. On failure the buffer already
  // holds the model name, so its content counts only with CKR_OK.
  if (n < 0 || modelLength + static_cast<size_t>(n) > length) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer + modelLength, suffix, static_cast<size_t>(n));
  return CKR_OK;
}

CK_RV CProfileEstEID::GetSerialNumberText(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  // The result is not tested: without a serial number the field comes back all blanks with CKR_OK.
  LoadInformation();
  const u32 n = identity_.GetLength();
  if (length < n) return CKR_BUFFER_TOO_SMALL;
  std::memset(field, ' ', length);
  if (n) std::memcpy(field, identity_.GetData(), n);
  return CKR_OK;
}

u32 CProfileEstEID::GetPinCount() { return 2; }

CK_RV CProfileEstEID::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (!(kind & (kPinKindUser | kPinKindSecond))) return CKR_FUNCTION_FAILED;
  *info = PinInfo{};
  info->maxLength = 12;
  info->flags = kPinFlagInitialized;
  // Unblock kinds leave here, with a longer minimum, no label and no question to the card about
  // remaining tries.
  if (kind & kPinKindUnblock) {
    info->minLength = 8;
    return CKR_OK;
  }
  // The user bit wins when both bits are set, so such a kind is described as PIN1.
  const bool second = !(kind & kPinKindUser);
  info->minLength = second ? 5 : 4;
  std::snprintf(info->label, sizeof info->label, "%s", second ? "PIN2" : "PIN1");
  PinRef pin{};
  pin.kind = kind;
  if (GetPinReference(&pin) == CKR_OK && card_) {
    // Only 0, 1 and 2 remaining tries raise a flag; a higher count, or any other result, leaves
    // the PIN merely marked as initialized.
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

CK_RV CProfileEstEID::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  // The kind's bits serve directly as the card's reference, so no lookup table is involved.
  pin->reference = pin->kind;
  return CKR_OK;
}

CK_RV CProfileEstEID::ReadData(CardPath* path, ByteString* out, PinRef* pin, u32 flag) {
  if (!path || !out || (out->length && !out->value)) return CKR_ARGUMENTS_BAD;
  // Answered from the copy made by LoadInformation without touching the card, so it shows the
  // record as it was then. If that load never succeeded, the result is an empty value with CKR_OK.
  if (IsTag3(path, kTagUpdateCount)) {
    const u32 n = record10_.GetLength();
    if (out->length < n) {
      out->length = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (n) std::memcpy(out->value, record10_.GetData(), n);
    out->length = n;
    return CKR_OK;
  }
  const bool auth = PathIs(path, kAuthCertificatePath, sizeof kAuthCertificatePath);
  const bool sign = PathIs(path, kSignCertificatePath, sizeof kSignCertificatePath);
  // The certificate files are padded behind the certificate: only its DER
  // element is read.
  const CK_RV rv = CProfile::ReadData(path, out, pin, auth || sign ? 1 : flag);
  if (rv != CKR_OK || !(auth || sign)) return rv;
  // Whether the key could be registered does not affect the certificate's result. The call may
  // select the key information file, so the certificate file can't be assumed to be still selected
  // afterwards.
  RegisterKey(*path, out->value, out->length);
  return CKR_OK;
}

void CProfileEstEID::RegisterKey(const CardPath& path, const u8* certificate, u32 length) {
  CDerCertificate decoded;
  if (decoded.Load(certificate, length) != kDerOk) {
    TraceMessage("ProfileEstEID - Failed to decode certificate");
    return;
  }
  CDerKeyPair key;
  u32 keyType = 0;
  if (decoded.GetPublicKey(key) != kDerOk || key.GetKeyType(&keyType) != kDerOk) return;
  const bool signature = PathIs(&path, kSignCertificatePath, sizeof kSignCertificatePath);
  const u32 information = ReadKeyInformation(signature);
  // Without the card's value the key could be listed but not addressed, so it is not registered at
  // all.
  if (!information) return;
  // A certificate read again refreshes the key it registered before; only
  // a new certificate takes a free record.
  EstEidKeyRecord* record = nullptr;
  for (EstEidKeyRecord& candidate : keys_) {
    if (candidate.present && candidate.id.IsEqualBytes(path.value, path.length)) record = &candidate;
  }
  // Records fill in the order the certificates are read: if the signature certificate comes first,
  // its key sits in record 0.
  for (u32 i = 0; !record && i < kKeyRecords; ++i) {
    if (!keys_[i].present) record = &keys_[i];
  }
  if (!record) return;
  if (record->id.SetData(path.value, path.length) != CKR_OK) return;
  record->keyType = keyType;
  record->information = information;
  record->usage = UsageOf(decoded, keyType);
  // Set last, so that a record marked present has its path, type, usage and card value filled in.
  record->present = true;
}

CK_RV CProfileEstEID::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (*cursor > 1) return kNoMoreObjects;
  const bool sign = *cursor == 1;
  *entry = ProfileObjectEntry{};
  entry->type = CKC_X_509;
  const u8* path = sign ? kSignCertificatePath : kAuthCertificatePath;
  CardPathSet(&entry->path, path, sizeof kAuthCertificatePath);
  // The path doubles as the object's id, which is how a key finds its certificate again. The cast
  // only satisfies ByteString; the bytes are constant and must not be written through it.
  entry->id = ByteString{sizeof kAuthCertificatePath, const_cast<u8*>(path)};
  entry->label = Text(sign ? kSignLabel : kAuthLabel);
  entry->flags = sign ? kSlotPin2 : kSlotPin1;
  ++*cursor;
  return CKR_OK;
}

CK_RV CProfileEstEID::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  // Records are taken from the front and not released before the destructor, so the first empty
  // one ends the walk.
  if (*cursor >= kKeyRecords || !keys_[*cursor].present) return CKR_FUNCTION_FAILED;
  const EstEidKeyRecord& key = keys_[*cursor];
  // A private walk over the certificates finds the one whose id equals the key's path, and the key
  // inherits its label, id and PIN slot.
  u32 walk = 0;
  ProfileObjectEntry certificate{};
  while (NextCertificate(&walk, &certificate) == CKR_OK) {
    if (certificate.id.length != key.id.GetLength() ||
        std::memcmp(certificate.id.value, key.id.GetData(), certificate.id.length) != 0) {
      continue;
    }
    *entry = certificate;
    CardPathCopy(&entry->path, certificate.path);
    // Carries the card's own key value along in the path, next to the certificate's location.
    entry->path.reference = key.information;
    entry->type = key.keyType;
    entry->flags = certificate.flags | kPrivateKeyFlags | key.usage;
    ++*cursor;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

CK_RV CProfileEstEID::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  *entry = ProfileObjectEntry{};
  entry->type = kDataTypePlain;
  // Points into model_, and is replaced for the update counter only, which is filed under the
  // fixed application name.
  entry->application = Text(model_);
  switch (*cursor) {
    case 0:
      entry->label = Text(kSerialLabel);
      MakeTag3(&entry->path, kTagSerialNumber);
      entry->path.maxLength = kSerialReadSize;
      entry->flags = kDataObjectFlags;
      break;
    case 1:
      entry->label = Text(kAtrLabel);
      MakeTag3(&entry->path, kTagAtr);
      entry->path.maxLength = kAtrReadSize;
      entry->flags = kDataObjectFlags;
      break;
    case 2:
      entry->label = Text(kUpdateCountLabel);
      entry->application = Text(kApplicationName);
      MakeTag3(&entry->path, kTagUpdateCount);
      entry->flags = kDataObjectFlags | kObjectSensitive;
      break;
    case 3:
      entry->label = Text(kUserInfoLabel);
      CardPathSet(&entry->path, kUserInfoPath, sizeof kUserInfoPath);
      // A stand-in value: the holder's records are read through the
      // profile when the value is asked for.
      entry->path.hasInlineValue = 1;
      entry->path.inlineValue = userInfoPlaceholder_.GetData();
      entry->path.inlineLength = userInfoPlaceholder_.GetLength();
      entry->flags = kDataObjectFlags | kObjectExtractable;
      break;
    default:
      // The cursor stays put, so further calls end the same way. The entry has been reset and
      // partly filled by now; only the return value tells that there is no object.
      return kNoMoreObjects;
  }
  ++*cursor;
  return CKR_OK;
}

CK_RV CProfileEstEID::SelectApplication(CardPath*) {
  if (!card_) return CKR_FUNCTION_FAILED;
  // In challenge mode no selection is sent, and the call still counts as a success.
  if (card_->IsChallengeMode()) return CKR_OK;
  return card_->SelectApplication(nullptr, 0, nullptr);
}

bool CProfileEstEID::NeedsApplicationSelect(const CardPath*) { return !pinPadVerified_; }

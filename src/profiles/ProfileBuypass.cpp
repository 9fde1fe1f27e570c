/*
 * Presents a card as numbered pockets for a key pair and its certificate, and handles listing, key
 * generation, import and deletion on them. ReadPocketInfo fills the pocket table and gives the PIN
 * roles found there their kinds; the PIN, listing and changing methods work from that table and
 * from roles_. The pocket number is part of its file ids, so a path leads back to its pocket.
 * Changes are made by writing files, and the table is read again afterwards. Initialize selects
 * the application and does the first read, so it has to come first.
 */
#include "profiles/ProfileBuypass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cards/CardBuypass.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"

namespace {

// Bytes per pocket in file 0x1400. ParsePocketFile takes the state at offset 0 and the role at
// offset 3.
constexpr u32 kPocketRecord = 14;
constexpr u32 kPocketFileRead = 256;
constexpr u32 kDirElemsRead = 256;
constexpr u32 kLabelBytes = 16;
constexpr u32 kCertificateFlagsMask = 0xFF;
constexpr u32 kPrivateFlags = 0x3CD50000;
constexpr u32 kPublicFlags = 0x3C040000;
constexpr u32 kSecretFlags = 0x5150001;
constexpr u32 kSecretKeyType = 0x15;
constexpr u8 kNonRepudiation = 0x40;
constexpr u8 kOperationKeyDone = 0x05;
constexpr u8 kOperationCertificateDone = 0x00;

const u8 kApplication[] = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x22, 0x01};

// Ties a bit of the mask in a directory element to an extended key usage.
struct UsageBit {
  u16 bit;
  const char* oid;
};
// The bits end up in elements written to the card, so existing rows must keep theirs.
const UsageBit kExtendedUsages[] = {
    {0x0001, "1.3.6.1.5.5.7.3.2"},      {0x0002, "1.3.6.1.5.5.7.3.3"},
    {0x0004, "1.3.6.1.5.5.7.3.4"},      {0x0008, "1.3.6.1.5.5.7.3.5"},
    {0x0010, "1.3.6.1.5.5.7.3.6"},      {0x0020, "1.3.6.1.5.5.7.3.7"},
    {0x0040, "1.3.6.1.4.1.311.10.3.4"}, {0x0080, "1.3.6.1.4.1.311.20.2.2"},
    {0x0100, "1.3.6.1.4.1.311.20.2.1"},
};
// Must equal the bit of the smart card logon row above, because BuildDirElem tests the finished
// mask with it.
constexpr u16 kSmartCardLogon = 0x0080;

// Points at the text without copying it or counting its closing zero, so it suits literals.
ByteString TextString(const char* text) {
  return ByteString{static_cast<u32>(std::strlen(text)), reinterpret_cast<u8*>(const_cast<char*>(text))};
}

// The value without its leading zero bytes.
void Trim(const u8** value, u32* length) {
  // The last byte stays even if it is zero, so the length does not drop to 0: 00 00 05 becomes 05,
  // and 00 00 becomes 00.
  while (*length > 1 && (*value)[0] == 0) {
    ++*value;
    --*length;
  }
}

}  // namespace

// Gives null without a card or when memory runs out.
CProfile* CProfileBuypass::Create(CCard* card, CCardCache* cache, const u8* record, u32 recordLength) {
  if (!card) return nullptr;
  return new (std::nothrow) CProfileBuypass(card, cache, record, recordLength);
}

// Takes version and label from the record and falls back to 1.0 and a fixed label where it is
// missing or cut short. buypass_ is null if the card is not a CCardBuypass.
CProfileBuypass::CProfileBuypass(CCard* card, CCardCache* cache, const u8* record, u32 recordLength)
    : CProfile(card, cache, record, recordLength), buypass_(dynamic_cast<CCardBuypass*>(card)) {
  profileId_ = kProfileIdBuypass;
  // "PinExpire" is read on first need.
  pinExpireDays_ = 0xFFFFFFFF;
  versionMajor_ = 1;
  versionMinor_ = 0;
  applicationId_.SetData(kApplication, sizeof kApplication);
  // The EF(DIR) template: an 11-byte AID element carries the version, a
  // label element after it the token's label text.
  const u8* at = record;
  const u8* end = record ? record + recordLength : nullptr;
  // Only one-byte lengths, below 0x80, are understood. std::min keeps the walk inside the record
  // when the template claims more than is there. Without this wrapper the elements are read from
  // the start of the record.
  if (at && recordLength >= 2 && at[0] == 0x61 && at[1] < 0x80) {
    end = std::min(end, at + 2 + at[1]);
    at += 2;
  }
  bool afterAid = false;
  while (at && end - at >= 2) {
    const u8 tag = at[0];
    const u32 length = at[1];
    // Stops at an element with a longer length form or one reaching past the end. The loop
    // condition leaves at least two bytes, so the subtraction cannot go negative.
    if (length >= 0x80 || static_cast<u32>(end - at - 2) < length) break;
    const u8* value = at + 2;
    if (tag == 0x4F) {
      afterAid = true;
      // The version follows the first eight bytes, as many as kApplication has: 03 02 at that
      // place gives version 3.2.
      if (length == 11) {
        versionMajor_ = value[8];
        versionMinor_ = value[9];
        card->SetVersion(versionMajor_, versionMinor_);
      }
    } else if (tag == 0x50 && afterAid && !labelText_) {
      labelText_ = static_cast<char*>(std::malloc(length + 1));
      if (labelText_) {
        std::memcpy(labelText_, value, length);
        labelText_[length] = 0;
      }
    } else {
      // Another element in between breaks the link, so a label counts only after an AID element,
      // and the first such label wins.
      afterAid = false;
    }
    at = value + length;
  }
  if (!labelText_) {
    // Four characters and the closing zero.
    labelText_ = static_cast<char*>(std::malloc(5));
    if (labelText_) std::memcpy(labelText_, "BeID", 5);
  }
}

CProfileBuypass::~CProfileBuypass() { std::free(labelText_); }

// Only a failure of the base class is returned. If the application cannot be selected or a later
// read fails, the profile still starts, and a failed pocket read means that no certificates or key
// pairs are listed.
CK_RV CProfileBuypass::Initialize() {
  manufacturer_ = "Buypass";
  CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfileBuypass - Generic initialize failed");
    return rv;
  }
  if (card_->SelectApplication(kApplication, sizeof kApplication, nullptr) != CKR_OK) {
    TraceMessage("ProfileBuypass - Failed to select AID");
    return CKR_OK;
  }
  if (ReadPocketInfo(true) != CKR_OK) TraceMessage("ProfileBuypass - Failed to read pocket info");
  if (ReadPublicData() != CKR_OK) TraceMessage("ProfileBuypass - Failed to read public data");
  if (ReadStatusInfo() != CKR_OK) TraceMessage("ProfileBuypass - Failed to read status info");
  IsUpdateCounterChanged(false);
  return CKR_OK;
}

// ---- texts ----

const char* CProfileBuypass::PinRoleName(u8 role) {
  switch (role) {
    case kRoleUpino:
      return "UPINO";
    case kRoleUpinc:
      return "UPINC";
    case kRoleBidPin:
      return "BID PIN";
    default:
      return "[null]";
  }
}

// The state indexes the array directly, so the names have to follow the order of the state values.
const char* CProfileBuypass::PocketStateName(u8 state) {
  static const char* const kNames[] = {"EMPTY", "KEYEMBED", "LOCKED", "USERQUAL", "KEYAVAIL", "ACTIVE"};
  return state <= kPocketActive ? kNames[state] : "[null]";
}

// Writes the label, a blank and the role in brackets, padded with blanks up to length and without
// a closing zero. For "BeID" and "UPINC" that takes 4 + 5 + 3 = 12 bytes: "BeID (UPINC)".
CK_RV CProfileBuypass::GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  PinInfo info{};
  // Serves as the check that the kind has a role.
  const CK_RV rv = GetPinInfo(kind, &info);
  if (rv != CKR_OK) return rv;
  const char* label = labelText_ ? labelText_ : "BeID";
  const char* name = PinRoleName(RoleOfKind(kind));
  const u32 labelLength = static_cast<u32>(std::strlen(label));
  const u32 nameLength = static_cast<u32>(std::strlen(name));
  if (length < labelLength + (withSuffix ? nameLength + 3 : 0)) return CKR_BUFFER_TOO_SMALL;
  std::memset(buffer, ' ', length);
  std::memcpy(buffer, label, labelLength);
  if (withSuffix) {
    buffer[labelLength + 1] = '(';
    std::memcpy(buffer + labelLength + 2, name, nameLength);
    buffer[labelLength + 2 + nameLength] = ')';
  }
  return CKR_OK;
}

// identity_ is filled from the card on first use, with at most 16 bytes, and reused later. The
// field is padded with blanks, gets no closing zero, and cuts a number longer than length.
CK_RV CProfileBuypass::GetSerialNumberText(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  if (!identity_.GetLength()) {
    char serial[32];
    u32 n = sizeof serial;
    const CK_RV rv = card_->GetSerialNumber(serial, &n);
    if (rv != CKR_OK) return rv;
    if (!n || identity_.SetData(serial, std::min<u32>(n, 16)) != CKR_OK) return CKR_FUNCTION_FAILED;
  }
  std::memset(field, ' ', length);
  std::memcpy(field, identity_.GetData(), std::min(length, identity_.GetLength()));
  return CKR_OK;
}

// ---- PINs and roles ----

u32 CProfileBuypass::PinType() {
  i32 type = 0;
  GetSettingInt("SmartCard", "PinType", 0, &type);
  return static_cast<u32>(type);
}

// Drops the unblock bit, so a PIN and its unblock kind share one role. Unassigned pairs have role
// 0 and are skipped; a result of 0 means that the kind has no role.
u8 CProfileBuypass::RoleOfKind(u8 kind) const {
  const u8 plain = static_cast<u8>(kind & ~kPinKindUnblock);
  for (const BuypassRolePair& pair : roles_) {
    if (pair.role && pair.kind == plain) return pair.role;
  }
  return 0;
}

// A pocket may carry role 0 or one without a PIN. Both give 0, which adds no PIN bits to the flags
// of a listed object.
u8 CProfileBuypass::KindOfRole(u8 role) const {
  for (const BuypassRolePair& pair : roles_) {
    if (pair.role && pair.role == role) return pair.kind;
  }
  return 0;
}

// The first PIN counts even before a role is assigned, so the result is 1 to 3.
u32 CProfileBuypass::GetPinCount() { return 1 + (roles_[1].role ? 1 : 0) + (roles_[2].role ? 1 : 0); }

// The reference belongs to the role, not to the kind, because kinds depend on which roles the
// card's pockets use. An unblock kind gets the same reference as its PIN.
CK_RV CProfileBuypass::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  switch (RoleOfKind(pin->kind)) {
    case kRoleUpino:
      pin->reference = 0x80;
      return CKR_OK;
    case kRoleUpinc:
      pin->reference = 0x81;
      return CKR_OK;
    case kRoleBidPin:
      pin->reference = 0x82;
      return CKR_OK;
    default:
      return CKR_DEVICE_ERROR;
  }
}

CK_RV CProfileBuypass::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  const u8 role = RoleOfKind(kind);
  if (!role) return CKR_DEVICE_ERROR;
  const bool digits = PinType() == 4;
  info->minLength = 4;
  info->maxLength = 8;
  info->storedLength = 8;
  info->padChar = 0xFF;
  info->flags = digits ? 0x132 : 0x33;
  // An unblock kind has its own minimum and flags only while bit 0x04 of unlockStatus_ is set;
  // otherwise it is described like the PIN itself.
  if ((kind & kPinKindUnblock) && (unlockStatus_ & 0x04)) {
    info->minLength = 2;
    info->flags = 0x20012 | (digits ? 0 : 1);
  }
  const char* name = PinRoleName(role);
  std::memset(info->label, 0, sizeof info->label);
  std::memcpy(info->label, name, std::strlen(name));
  PinRef pin{};
  pin.kind = kind;
  if (GetPinReference(&pin) == CKR_OK) {
    // Three or more tries left set no flag.
    const u32 tries = card_->GetPinTries(&pin, false);
    if (tries == 0) {
      info->flags |= kPinFlagNoTryLeft;
    } else if (tries == 1) {
      info->flags |= kPinFlagOneTryLeft;
    } else if (tries == 2) {
      info->flags |= kPinFlagTwoTriesLeft;
    }
  }
  // Expiry is checked for the plain kinds; with the unblock bit added the value matches none of
  // the three.
  if ((kind == 1 || kind == 2 || kind == 4) && IsPinExpired(kind)) info->flags |= kPinFlagExpired;
  return CKR_OK;
}

// Looks up the reference in a copy, so the caller's PinRef stays unchanged. 0x81 is what
// GetPinReference gives for UPINC. A null pin or a kind without a role is not refused here.
bool CProfileBuypass::RefusesUpinc(PinRef* pin) {
  if (!pin) return false;
  PinRef copy{};
  copy.kind = pin->kind;
  if (GetPinReference(&copy) != CKR_OK || copy.reference != 0x81) return false;
  TraceMessage("ProfileBuypass - Not allowed to change anything with UPINC");
  return true;
}

void CProfileBuypass::FormatPinRecord(PinRef* pin, bool flag) {
  if (!flag && pin) RecordPinChange(pin->kind);
}

// ---- pockets ----

bool CProfileBuypass::ParsePocketFile(const u8* bytes, u32 length) {
  std::memset(pockets_, 0, sizeof pockets_);
  pocketCount_ = 0;
  logonPocket_ = 0xFF;
  if (!bytes || length < 1) return false;
  const u32 count = std::min<u32>(bytes[0], kBuypassPockets);
  // Record n ends at index (n + 1) * 14, so the strict comparison admits only complete records: 28
  // bytes hold one, 29 hold two. pocketCount_ follows what was really read, not the count in byte
  // 0.
  for (u32 n = 0; n < count && (n + 1) * kPocketRecord < length; ++n) {
    pockets_[n].state = bytes[1 + n * kPocketRecord];
    pockets_[n].role = bytes[1 + n * kPocketRecord + 3];
    pocketCount_ = n + 1;
  }
  logonPocket_ = bytes[length - 1];
  return true;
}

// Needs pocketCount_, so ParsePocketFile has to run first; that call also clears the old elements.
// Pockets beyond the end of the data keep zeros.
void CProfileBuypass::ParseDirElems(const u8* bytes, u32 length) {
  if (!bytes || length <= kBuypassDirElemSize - 1) return;
  for (u32 n = 0; n < pocketCount_ && (n + 1) * kBuypassDirElemSize <= length; ++n) {
    std::memcpy(pockets_[n].dirElem, bytes + n * kBuypassDirElemSize, kBuypassDirElemSize);
  }
}

// The file id becomes a two-byte path, high byte first: 0x1302 gives 13 02, which PocketOfPath
// turns back into pocket 2.
void CProfileBuypass::SetFilePath(CardPath* path, u16 fileId) {
  std::memset(path, 0, sizeof *path);
  const u8 bytes[2] = {static_cast<u8>(fileId >> 8), static_cast<u8>(fileId)};
  CardPathSet(path, bytes, sizeof bytes);
}

// Rebuilds the pocket table and assigns kinds to new roles. Methods that change the card pass
// throughCache false to read it directly. If file 0x1400 cannot be read no pockets remain; if only
// file 0x1401 fails, the elements stay zero.
CK_RV CProfileBuypass::ReadPocketInfo(bool throughCache) {
  CardPath path;
  SetFilePath(&path, 0x1400);
  u8 bytes[kPocketFileRead] = {};
  ByteString out{sizeof bytes, bytes};
  PinRef none{};
  CK_RV rv = throughCache ? ReadData(&path, &out, nullptr, 0) : card_->ReadFile(&path, &out, &none, 0);
  if (rv != CKR_OK) {
    std::memset(pockets_, 0, sizeof pockets_);
    pocketCount_ = 0;
    return rv;
  }
  if (!throughCache) WriteObjectByPath(&path, &out, false);
  ParsePocketFile(bytes, out.length);
  for (u32 n = 0; n < pocketCount_; ++n) {
    TraceMessage("ProfileBuypass - Pocket %u state %s access %s", n, PocketStateName(pockets_[n].state),
                 PinRoleName(pockets_[n].role));
  }
  SetFilePath(&path, 0x1401);
  u8 records[kDirElemsRead] = {};
  out = ByteString{sizeof records, records};
  if (card_->ReadFile(&path, &out, &none, 0) == CKR_OK) ParseDirElems(records, out.length);

  // A role keeps its PIN once it has one.
  static const u8 kOrder[] = {kRoleUpino, kRoleBidPin, kRoleUpinc};
  // Roles that have pockets take these kinds in turn. On a first read with only BID PIN and UPINC
  // pockets, BID PIN gets 1 and UPINC gets 2; with all three roles UPINC gets 4.
  static const u8 kKinds[] = {1, 2, 4};
  for (u8 role : kOrder) {
    bool present = false;
    for (u32 n = 0; n < pocketCount_; ++n) present = present || pockets_[n].role == role;
    if (!present || KindOfRole(role)) continue;
    for (u32 i = 0; i < 3; ++i) {
      if (roles_[i].role) continue;
      roles_[i].role = role;
      roles_[i].kind = kKinds[i];
      break;
    }
  }
  for (u32 i = 0; i < 3; ++i) {
    PinInfo info{};
    if (roles_[i].role && GetPinInfo(roles_[i].kind, &info) == CKR_OK) {
      TraceMessage("ProfileBuypass - PIN%u: %s", i + 1, PinRoleName(roles_[i].role));
    }
  }
  return CKR_OK;
}

// Accepts only a two-byte path with the expected high byte, 0x12 for keys or 0x13 for
// certificates. kBuypassPockets means that no pocket fits.
u32 CProfileBuypass::PocketOfPath(const CardPath* path, u8 high) const {
  if (!path || !path->value || path->length != 2 || path->value[0] != high) return kBuypassPockets;
  const u32 p = path->value[1];
  return p < pocketCount_ ? p : kBuypassPockets;
}

// Reads the pocket's public key from the card and compares the moduli as numbers. Trim removes the
// zero byte that DER puts before a value with its top bit set, so 00 C1 ... matches C1 ... .
bool CProfileBuypass::MatchesPocketKey(u32 pocket, const u8* modulus, u32 length) {
  if (pocket >= pocketCount_ || !modulus || !length) return false;
  CardPath path;
  SetFilePath(&path, static_cast<u16>(0x1200 | pocket));
  CardKeyPair* key = new (std::nothrow) CardKeyPair{};
  if (!key) return false;
  bool match = false;
  if (card_->ReadPublicKey(&path, key) == CKR_OK && key->modulus.length <= kKeyValueLarge) {
    const u8* a = key->modulus.value;
    u32 aLength = key->modulus.length;
    const u8* b = modulus;
    u32 bLength = length;
    Trim(&a, &aLength);
    Trim(&b, &bLength);
    // Two moduli that are both zero still do not count as a match.
    match = aLength == bLength && std::memcmp(a, b, aLength) == 0 && !(aLength == 1 && a[0] == 0);
  }
  SecureWipe(key, sizeof *key);
  delete key;
  return match;
}

// Bytes 0 to 15 take the common name, cut or padded with zeros, 16 and 17 the key usage, 19 and 20
// the extended usages, and 21 is 2 for non-repudiation or else 1. A certificate that does not load
// gives false and an element of zeros; a missing name or usage just leaves its bytes zero.
bool CProfileBuypass::BuildDirElem(const u8* certificate, u32 length, u8 dirElem[kBuypassDirElemSize],
                                   bool* logon) {
  std::memset(dirElem, 0, kBuypassDirElemSize);
  if (logon) *logon = false;
  CDerCertificate cert;
  if (!certificate || cert.Load(certificate, length) != kDerOk) return false;
  char name[kLabelBytes + 1] = {};
  char full[256] = {};
  if (cert.GetNameAttribute(true, "2.5.4.3", full, sizeof full) == kDerOk) {
    std::memcpy(name, full, std::min<size_t>(std::strlen(full), kLabelBytes));
  }
  std::memcpy(dirElem, name, std::strlen(name));
  u32 usage = 0;
  if (cert.GetKeyUsageBits(&usage) == kDerOk) {
    // The byte at 16 is the one tested for kNonRepudiation, so a one-byte usage must go there as
    // well: 0x40 gives 40 00, and 0xC080 gives C0 80.
    const bool twoBytes = (usage >> 8) != 0;
    dirElem[16] = static_cast<u8>(twoBytes ? usage >> 8 : usage);
    dirElem[17] = static_cast<u8>(twoBytes ? usage : 0);
  }
  dirElem[18] = 0x20;
  u16 mask = 0;
  for (const UsageBit& bit : kExtendedUsages) {
    if (cert.HasExtendedKeyUsage(bit.oid)) mask = static_cast<u16>(mask | bit.bit);
  }
  // Low byte first, unlike the key usage: client authentication with smart card logon is 0x0001 |
  // 0x0080 = 0x0081 and is stored as 81 00.
  dirElem[19] = static_cast<u8>(mask);
  dirElem[20] = static_cast<u8>(mask >> 8);
  dirElem[21] = (dirElem[16] & kNonRepudiation) ? 0x02 : 0x01;
  if (logon) *logon = (mask & kSmartCardLogon) != 0;
  return true;
}

CK_RV CProfileBuypass::WriteFileBytes(u16 fileId, const u8* bytes, u32 length, PinRef* pin) {
  CardPath path;
  SetFilePath(&path, fileId);
  const ByteString data{length, const_cast<u8*>(bytes)};
  return WriteData(&path, &data, pin);
}

// The caller has to check the pocket number, as UpdatePocketInfo does. The element of pocket 2
// goes to file 0x1412.
CK_RV CProfileBuypass::WriteDirElem(PinRef* pin, u32 pocket) {
  CK_RV rv =
      WriteFileBytes(static_cast<u16>(0x1410 | pocket), pockets_[pocket].dirElem, kBuypassDirElemSize, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileBuypass - Failed to write P_DirElem file");
    return rv;
  }
  // The logon file is written if this pocket is the logon pocket or none is. While another pocket
  // has that place, the file stays as it is.
  if (logonPocket_ == pocket || logonPocket_ == 0xFF) rv = WriteFileBytes(0x2030, &logonPocket_, 1, pin);
  return rv;
}

// A certificate with the smart card logon usage makes this the logon pocket. A null certificate
// means it was deleted: the element becomes zero, and if this was the logon pocket the mark
// returns to 0xFF, for none.
CK_RV CProfileBuypass::UpdatePocketInfo(PinRef* pin, u32 pocket, CDerCertificate* certificate) {
  if (pocket >= pocketCount_) return CKR_ARGUMENTS_BAD;
  TraceMessage("ProfileBuypass - Update pocket info (%u)", pocket);
  BuypassPocket& entry = pockets_[pocket];
  std::memset(entry.dirElem, 0, sizeof entry.dirElem);
  if (certificate) {
    u8* bytes = nullptr;
    u32 length = 0;
    bool logon = false;
    if (certificate->GetData(&bytes, &length) == kDerOk &&
        BuildDirElem(bytes, length, entry.dirElem, &logon) && logon) {
      logonPocket_ = static_cast<u8>(pocket);
    }
  } else if (logonPocket_ == pocket) {
    logonPocket_ = 0xFF;
  }
  return WriteDirElem(pin, pocket);
}

// File 0x2010 takes a four-byte record that closes a key or certificate step. A finished key in
// pocket 2 with role 0 is sent as 05 02 00 00.
CK_RV CProfileBuypass::WriteCommand(u8 operation, u32 pocket, u8 role, PinRef* pin) {
  const u8 record[4] = {operation, static_cast<u8>(pocket), 0x00, role};
  return WriteFileBytes(0x2010, record, sizeof record, pin);
}

// ---- enumeration ----

CK_RV CProfileBuypass::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  for (u32 p = *cursor; p < pocketCount_; ++p) {
    const BuypassPocket& pocket = pockets_[p];
    if (pocket.state != kPocketLocked && pocket.state != kPocketActive) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = CKC_X_509;
    SetFilePath(&entry->path, static_cast<u16>(0x1300 | p));
    // A pocket's certificate, private key and public key carry the same one-byte id, which lets a
    // caller pair them. It points into the profile and is not a copy.
    entry->id = ByteString{1, &pocketIds_[p]};
    entry->flags = KindOfRole(pocket.role) & kCertificateFlagsMask;
    *cursor = p + 1;
    return CKR_OK;
  }
  *cursor = pocketCount_;
  return CKR_DEVICE_ERROR;
}

CK_RV CProfileBuypass::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  for (u32 p = *cursor; p < pocketCount_; ++p) {
    const BuypassPocket& pocket = pockets_[p];
    // Relies on the order of the state values: pockets up to KEYEMBED are skipped and those above
    // it are listed.
    if (pocket.state <= kPocketKeyEmbed) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = CKK_RSA;
    SetFilePath(&entry->path, static_cast<u16>(0x1200 | p));
    entry->id = ByteString{1, &pocketIds_[p]};
    entry->flags = kPrivateFlags | KindOfRole(pocket.role);
    // Byte 16 comes from the directory element, so the flag stays off when file 0x1401 could not
    // be read. Keys with this flag need the PIN for each use.
    if (pocket.dirElem[16] & kNonRepudiation) entry->flags |= kObjectAlwaysAuthenticate;
    *cursor = p + 1;
    return CKR_OK;
  }
  *cursor = pocketCount_;
  return CKR_DEVICE_ERROR;
}

CK_RV CProfileBuypass::NextPublicKey(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  for (u32 p = *cursor; p < pocketCount_; ++p) {
    const BuypassPocket& pocket = pockets_[p];
    if (pocket.state != kPocketLocked && pocket.state != kPocketUserQual && pocket.state != kPocketKeyAvail) {
      continue;
    }
    std::memset(entry, 0, sizeof *entry);
    entry->type = CKK_RSA;
    // The public key has the same path as the private key of its pocket.
    SetFilePath(&entry->path, static_cast<u16>(0x1200 | p));
    entry->id = ByteString{1, &pocketIds_[p]};
    entry->flags = kPublicFlags | KindOfRole(pocket.role);
    *cursor = p + 1;
    return CKR_OK;
  }
  *cursor = pocketCount_;
  return CKR_DEVICE_ERROR;
}

// One entry at most, and only once statusRead_ is set. Its path is left empty, as no pocket
// belongs to it.
CK_RV CProfileBuypass::NextSecretKey(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (!statusRead_ || *cursor != 0) return CKR_DEVICE_ERROR;
  std::memset(entry, 0, sizeof *entry);
  entry->type = kSecretKeyType;
  entry->label = TextString("Cryptographic Token Key");
  entry->flags = kSecretFlags;
  *cursor = 1;
  return CKR_OK;
}

// ---- changes ----

CK_RV CProfileBuypass::GenerateKeyPair(CardKeyRecord* key, const ByteString*, const ByteString*,
                                       const ByteString*, u32, u32 privateFlags, PinRef* pin,
                                       CardPath* publicPath, CardPath* privatePath) {
  if (!key || !pin || !publicPath || !privatePath) return CKR_ARGUMENTS_BAD;
  // The choice of a pocket below must rest on the card's present states, not on cached ones.
  ReadPocketInfo(false);
  if (RefusesUpinc(pin)) return CKR_FUNCTION_FAILED;
  const u8 role = RoleOfKind(pin->kind);
  u32 chosen = kBuypassPockets;
  // Empty pockets come first; one in KEYEMBED is taken only when no empty one is left. The pocket
  // must have the role of the PIN in use. With pocket 0 in KEYEMBED and pocket 3 EMPTY, both of
  // that role, pocket 3 is chosen.
  for (u8 wanted : {kPocketEmpty, kPocketKeyEmbed}) {
    for (u32 p = 0; p < pocketCount_ && chosen == kBuypassPockets; ++p) {
      if (role && pockets_[p].role == role && pockets_[p].state == wanted) chosen = p;
    }
  }
  if (chosen == kBuypassPockets) {
    TraceMessage("ProfileBuypass - No empty sockets available");
    ReadPocketInfo(false);
    ReadStatusInfo();
    return CKR_DEVICE_MEMORY;
  }
  SetFilePath(privatePath, static_cast<u16>(0x1200 | chosen));
  CardPathCopy(publicPath, *privatePath);
  if (!(privateFlags & kObjectCardKey)) {
    TraceMessage("ProfileBuypass - Only onboard key pair supported");
    return CKR_FUNCTION_FAILED;
  }
  // Fills in the reference that the card commands below use with this PIN.
  CK_RV rv = GetPinReference(pin);
  if (rv != CKR_OK) return rv;
  // A pocket in KEYEMBED is cleared before a new key is made. The deletion reads the pocket table
  // again, so from here on only the index is relied on, and its result does not stop the
  // generation.
  if (pockets_[chosen].state != kPocketEmpty) {
    CardPath old;
    CardPathCopy(&old, *privatePath);
    DeletePrivateKey(&old, pin);
  }
  key->generate = 1;
  rv = card_->GenerateKeyPair(key, nullptr, pin, privatePath);
  if (rv == CKR_OK) {
    // Generation is closed by this record, so a failure to write it becomes the result of the
    // call.
    rv = WriteCommand(kOperationKeyDone, chosen, 0x00, pin);
    if (rv != CKR_OK) TraceMessage("CardBuypass - Failed to finalize key generation");
  }
  // Done after a failure too, so the table shows what the card holds now.
  ReadPocketInfo(false);
  ReadStatusInfo();
  return rv;
}

// A certificate belongs in the pocket that already has its key, so the pocket is found by modulus
// and not by role or state. The certificate file, the directory element and the command record are
// then written in that order, and a failure skips the steps after it.
CK_RV CProfileBuypass::WriteCertificate(u32, const ByteString*, const ByteString*, const ByteString* value,
                                        u32, PinRef* pin, CardPath* path) {
  if (!value || !value->value || !path) return CKR_ARGUMENTS_BAD;
  ReadPocketInfo(false);
  if (RefusesUpinc(pin)) return CKR_FUNCTION_FAILED;
  CDerCertificate certificate;
  CDerKeyPair key;
  // Without a modulus no pocket could match, so such a certificate gets the same answer as one
  // whose key is not on the card.
  if (certificate.Load(value->value, value->length) != kDerOk || certificate.GetPublicKey(key) != kDerOk ||
      !key.modulus.value.length) {
    TraceMessage("ProfileBuypass - No available pocket found");
    return CKR_DEVICE_MEMORY;
  }
  u32 chosen = kBuypassPockets;
  for (u32 p = 0; p < pocketCount_; ++p) {
    TraceMessage("ProfileBuypass - Pocket %u state %s", p, PocketStateName(pockets_[p].state));
    // Each comparison reads a key from the card, so the search stops at the first match.
    if (MatchesPocketKey(p, key.modulus.value.data, key.modulus.value.length)) {
      TraceMessage("ProfileBuypass - Pocket %u available for certificate", p);
      chosen = p;
      break;
    }
    TraceMessage("ProfileBuypass - No key match for pocket %u", p);
  }
  if (chosen == kBuypassPockets) {
    TraceMessage("ProfileBuypass - No available pocket found");
    return CKR_DEVICE_MEMORY;
  }
  if (pin) GetPinReference(pin);
  const u8 role = pockets_[chosen].role;
  CK_RV rv = CKR_OK;
  // The key step of a pocket in KEYEMBED is still open and has to be closed before the certificate
  // is written.
  if (pockets_[chosen].state == kPocketKeyEmbed) {
    rv = WriteCommand(kOperationKeyDone, chosen, role, pin);
    if (rv != CKR_OK) {
      TraceMessage("CardBuypass - Failed to finalize key generation");
      return rv;
    }
  }
  SetFilePath(path, static_cast<u16>(0x1300 | chosen));
  rv = WriteData(path, value, pin);
  if (rv == CKR_OK) rv = UpdatePocketInfo(pin, chosen, &certificate);
  if (rv == CKR_OK) {
    rv = WriteCommand(kOperationCertificateDone, chosen, role, pin);
    if (rv != CKR_OK) TraceMessage("CardBuypass - Failed to finalize certificate import");
  }
  // The name file is an extra, and its failure does not change the result. The name is cut at the
  // at sign, so user@realm is stored as user.
  if (rv == CKR_OK && statusRead_ && cardType_ < 2) {
    char name[64] = {};
    if (certificate.GetAltName(name, sizeof name, true) == kDerOk && name[0]) {
      if (char* at = std::strchr(name, '@')) *at = 0;
      if (WriteFileBytes(0x3013, reinterpret_cast<const u8*>(name), static_cast<u32>(std::strlen(name)),
                         pin) == CKR_OK) {
        TraceMessage("CardBuypass - Updated username file '%s'", name);
      }
    }
  }
  ReadPocketInfo(false);
  ReadStatusInfo();
  return rv;
}

// A path that names no pocket counts as already deleted and gives CKR_OK, while DeletePrivateKey
// fails in that case. Deletion is a write of zero bytes, after which the pocket's element and
// logon mark are cleared.
CK_RV CProfileBuypass::DeleteCertificate(CardPath* path, PinRef* pin) {
  if (RefusesUpinc(pin)) return CKR_FUNCTION_FAILED;
  const u32 p = PocketOfPath(path, 0x13);
  if (p == kBuypassPockets) {
    TraceMessage("ProfileBuypass - No pocket found");
    return CKR_OK;
  }
  if (pin) GetPinReference(pin);
  const ByteString empty{0, nullptr};
  CK_RV rv = WriteData(path, &empty, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileBuypass - Failed to delete file");
    return rv;
  }
  rv = UpdatePocketInfo(pin, p, nullptr);
  if (rv != CKR_OK) TraceMessage("ProfileBuypass - Failed to update pocket info");
  // Needed even when the element could not be written, because the certificate file has already
  // changed.
  ReadPocketInfo(false);
  return rv;
}

// Writes zero bytes to the pocket's key file and reads the table again whatever the outcome.
// Callers that hold pocket states must expect them to change. The directory element is not
// touched.
CK_RV CProfileBuypass::DeletePrivateKey(CardPath* path, PinRef* pin) {
  if (RefusesUpinc(pin)) return CKR_FUNCTION_FAILED;
  if (PocketOfPath(path, 0x12) == kBuypassPockets) {
    TraceMessage("ProfileBuypass - Pocket not found");
    return CKR_FUNCTION_FAILED;
  }
  if (pin) GetPinReference(pin);
  const ByteString empty{0, nullptr};
  const CK_RV rv = WriteData(path, &empty, pin);
  ReadPocketInfo(false);
  return rv;
}

// Deletes nothing: the public key shares its file with the private key and goes when
// DeletePrivateKey clears it. The caller still gets CKR_OK for a known pocket. An empty path
// stands for a key taken from a certificate, which has no file of its own.
CK_RV CProfileBuypass::DeletePublicKey(CardPath* path, PinRef* pin) {
  if (RefusesUpinc(pin)) return CKR_FUNCTION_FAILED;
  if (!path || !path->length) {
    TraceMessage("ProfileBuypass - Destroy public key loaded from certificate");
    return CKR_OK;
  }
  const u32 p = PocketOfPath(path, 0x12);
  if (p == kBuypassPockets) {
    TraceMessage("ProfileBuypass - Pocket not found");
    return CKR_FUNCTION_FAILED;
  }
  if (pockets_[p].state != kPocketEmpty) {
    TraceMessage("ProfileBuypass - Public keys may not be destroyed, destroy private key instead");
  }
  return CKR_OK;
}

// Clears the pockets that belong to the role of the PIN in use and leaves the others alone. An
// error does not end the loop; the first one is kept and returned after the remaining pockets have
// been tried.
CK_RV CProfileBuypass::ResetToken(PinRef* pin) {
  if (RefusesUpinc(pin)) return CKR_FUNCTION_FAILED;
  const u8 role = pin ? RoleOfKind(pin->kind) : 0;
  CK_RV first = CKR_OK;
  for (u32 p = 0; p < pocketCount_; ++p) {
    if (!role || pockets_[p].role != role) continue;
    TraceMessage("ProfileBuypass - Pocket %u have requested reset access", p);
    // Copied because the delete calls below read the pocket table again and can change the state
    // during this pass.
    const u8 state = pockets_[p].state;
    if (state == kPocketEmpty) {
      TraceMessage("ProfileBuypass - Pocket is empty");
      continue;
    }
    CardPath path;
    if (state == kPocketKeyAvail || state == kPocketActive) {
      SetFilePath(&path, static_cast<u16>(0x1300 | p));
      const CK_RV rv = DeleteCertificate(&path, pin);
      TraceMessage(rv == CKR_OK ? "ProfileBuypass - Certificate deleted"
                                : "ProfileBuypass - Failed to delete certificate");
      if (first == CKR_OK) first = rv;
    }
    // The key is removed even if deleting the certificate failed.
    SetFilePath(&path, static_cast<u16>(0x1200 | p));
    const CK_RV rv = DeletePrivateKey(&path, pin);
    TraceMessage(rv == CKR_OK ? "ProfileBuypass - Private key deleted"
                              : "ProfileBuypass - Failed to delete private key");
    if (first == CKR_OK) first = rv;
  }
  return first;
}

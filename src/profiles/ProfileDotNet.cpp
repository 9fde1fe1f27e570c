/*
 * Presents a .NET smart card, whose keys sit in numbered containers, through the general profile
 * interface. Initialize loads the container map, then the labels, then the roles; from there on
 * containers_ mirrors the map file and serves the searches and walks. A change to a key reloads
 * the map, edits one container and writes the map and the custom data back. Public keys and
 * certificates that belong to no container are kept as custom records, which the walks list after
 * the containers. A key is addressed by a path reference made of container index and key spec, a
 * container's certificate by its file name under the root folder. Which certificate files exist is
 * cached as card properties, so adding or deleting such a file has to drop them.
 */
#include "profiles/ProfileDotNet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cards/CardDotNet.h"
#include "cards/CardServices.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "profiles/CardCache.h"
#include "system/OsTime.h"

namespace {

constexpr const char* kContainerMapPath = "mscp\\cmapfile";
constexpr u32 kContainerMapRoom = kMdContainerRecordSize * kDotNetContainerCount;
// Each container has room for an exchange key and a signature key, and the walks count these
// places one by one.
constexpr u32 kPairCount = 2 * kDotNetContainerCount;
// Top bit of a walk cursor: clear while the containers are visited, set once the custom records
// follow. The lower bits then hold the position among those records.
constexpr u32 kCustomPhase = 0x80000000;
// Identifiers up to this length are stored as "0x" and two hexadecimal digits a byte, longer ones
// as plain text.
constexpr u32 kIdHexLimit = 20;
// Longest name stored as UTF-16, in units; 39 units take 78 bytes. A longer name has to go in as
// 8-bit text.
constexpr u32 kWideNameLimit = 39;
constexpr u32 kEightBitNameLimit = 79;
constexpr u32 kPinLabelWidth = 32;
// With its space and two brackets a suffix is at most 27 characters long, which leaves at least 5
// of the 32 for the token label.
constexpr u32 kPinNameWidth = 24;
constexpr u32 kCertificateFlags = kObjectModifiable;
// Either usage makes a new RSA key an exchange key; without both it becomes a signature key.
constexpr u32 kUsageDecryptUnwrap = kObjectEncrypt | kObjectWrap;

// Used when the card holds no readable labels. The third name matters beyond display, because
// LoadRoles drops a role from number 2 up that has no name.
const char* const kDefaultRoleNames[3] = {"basic", "administration", "signature"};
// LoadLabels finds its record by an exact match of both texts, so changing either one makes labels
// already on cards unreachable.
const char kLabelsApplication[] = "Vemox";
const char kLabelsLabel[] = ".NET Smart Card Labels";

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
// Valid just for characters that IsUpperHex accepted.
u8 HexValue(char c) { return static_cast<u8>(c <= '9' ? c - '0' : c - 'A' + 10); }

bool SameBytes(const std::string& text, const ByteString* bytes) {
  // A null or valueless byte string counts as empty and so equals an empty text.
  const u32 n = bytes && bytes->value ? bytes->length : 0;
  return text.size() == n && (n == 0 || std::memcmp(text.data(), bytes->value, n) == 0);
}

std::string TextOf(const ByteString* bytes) {
  if (!bytes || !bytes->value || !bytes->length) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes->value), bytes->length);
}

// Borrows the bytes of the string: the string must outlive the view and stay unchanged, and
// nothing may be written through it.
ByteString View(const std::string& text) {
  return ByteString{static_cast<u32>(text.size()),
                    text.empty() ? nullptr : reinterpret_cast<u8*>(const_cast<char*>(text.data()))};
}

ByteString View(const u8* bytes, u32 length) { return ByteString{length, length ? const_cast<u8*>(bytes) : nullptr}; }

void PathOfText(CardPath* path, const char* text, u32 reference) {
  *path = CardPath{};
  // Without a text the path has length zero but still a valid value pointer, and the reference
  // alone tells which key is meant.
  path->value = path->inlineStorage;
  if (text && *text) CardPathSet(path, reinterpret_cast<const u8*>(text), static_cast<u32>(std::strlen(text)));
  path->reference = reference;
}

// The role code of a role number's mask value: the PIN kind it stands for.
u8 RoleCodeOfMask(u32 mask) {
  // The mask has the single bit 1 << role: role 2 has mask 4 and gives 2, role 3 has mask 8 and
  // gives 4. Other bits stand for no PIN kind here and give 0.
  switch (mask) {
    case 4:
      return 2;
    case 8:
      return 4;
    case 16:
      return 8;
    default:
      return 0;
  }
}

// Fixed numbering of the PIN kinds, before roleTable_ can redirect one. The kind must match
// exactly; combined bits give -1.
i32 PlainRoleNumber(u8 pinRole) {
  switch (pinRole) {
    case 0x01:
      return 0;
    case 0x80:
      return 1;
    case 0x02:
      return 2;
    case 0x04:
      return 3;
    case 0x08:
      return 4;
    default:
      return -1;
  }
}

// Fills a fixed-width field with spaces and cuts a longer text. No terminator is written, so the
// field is not a C string.
void PutPadded(char* field, u32 length, const std::string& text) {
  std::memset(field, ' ', length);
  std::memcpy(field, text.data(), std::min<size_t>(length, text.size()));
}

}  // namespace

// ---- names and key identifiers ----

std::string DotNetKeyIdFromName(const u8 guid[kMdContainerNameBytes], bool* eightBit) {
  if (eightBit) *eightBit = false;
  char16_t wide[kMdContainerNameChars + 1] = {};
  u32 n = 0;
  while (n < kMdContainerNameChars) {
    // Units are stored low byte first: 30 00 78 00 reads as "0x". The first zero unit ends the
    // name.
    const char16_t c = static_cast<char16_t>(guid[2 * n] | (guid[2 * n + 1] << 8));
    if (!c) break;
    wide[n++] = c;
  }
  if (n == 0) return std::string();
  // Four leading units above 255 are taken as 8-bit text read two bytes at a time: the bytes 30 78
  // 34 31 give the units 0x7830 and 0x3134. Plain ASCII in UTF-16 has units below 256 and does not
  // match.
  if ((wide[0] >> 8) != 0 && n >= 4 && wide[1] > 255 && wide[2] > 255 && wide[3] > 255) {
    if (eightBit) *eightBit = true;
    u32 length = 0;
    while (length < kMdContainerNameBytes && guid[length]) ++length;
    return std::string(reinterpret_cast<const char*>(guid), length);
  }
  // One UTF-16 unit becomes at most three UTF-8 bytes, so four bytes a unit and the terminator are
  // enough.
  char text[4 * kMdContainerNameChars + 1];
  const u32 length = WideToUtf8Buffer(wide, text, sizeof text);
  return std::string(text, length);
}

std::string DotNetKeyIdBytes(const std::string& text) {
  // Needs an even length and uppercase digits: "0x4142" becomes the two bytes 41 42, while "0x4a"
  // and "0x414" stay as text.
  if (text.size() >= 4 && text.size() % 2 == 0 && text[0] == '0' && text[1] == 'x' &&
      std::all_of(text.begin() + 2, text.end(), IsUpperHex)) {
    std::string bytes;
    for (size_t i = 2; i < text.size(); i += 2)
      bytes.push_back(static_cast<char>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
    return bytes;
  }
  return text;
}

// Reverses DotNetKeyIdFromName followed by DotNetKeyIdBytes. The caller's guid is written just on
// success, so a refused identifier leaves it untouched.
bool DotNetNameFromKeyId(const u8* id, u32 length, u8 guid[kMdContainerNameBytes]) {
  if (!id || !length) return false;
  std::string text;
  // The bytes 01 AB become "0x01AB". From 19 bytes on the text has 40 or more characters, too many
  // for UTF-16 below, and is stored as 8-bit text.
  if (length <= kIdHexLimit) {
    static const char kHex[] = "0123456789ABCDEF";
    text = "0x";
    for (u32 i = 0; i < length; ++i) {
      text.push_back(kHex[id[i] >> 4]);
      text.push_back(kHex[id[i] & 0x0F]);
    }
  } else {
    text.assign(reinterpret_cast<const char*>(id), length);
    // A zero byte would end the name early when it is read back.
    if (text.find('\0') != std::string::npos) return false;
  }
  // The text must survive the trip through UTF-16.
  char16_t wide[2 * kMdContainerNameBytes + 2];
  const u32 units = Utf8ToWideBuffer(text.c_str(), wide, sizeof wide / sizeof wide[0]);
  char back[8 * kMdContainerNameBytes + 8];
  const u32 backLength = WideToUtf8Buffer(wide, back, sizeof back);
  if (std::string(back, backLength) != text) return false;
  // Zero-filled, so what lies behind a short name ends it.
  u8 stored[kMdContainerNameBytes] = {};
  // UTF-16 is preferred; the 8-bit form serves texts with too many units but few enough bytes.
  if (units <= kWideNameLimit) {
    for (u32 i = 0; i < units; ++i) {
      stored[2 * i] = static_cast<u8>(wide[i]);
      stored[2 * i + 1] = static_cast<u8>(wide[i] >> 8);
    }
  } else if (text.size() <= kEightBitNameLimit) {
    std::memcpy(stored, text.data(), text.size());
  } else {
    return false;
  }
  // Some names read back as another identifier (a UTF-16 name that looks
  // like 8-bit text, an identifier that is itself "0x" hexadecimal text):
  // such an identifier is not stored rather than lost.
  if (DotNetKeyIdBytes(DotNetKeyIdFromName(stored, nullptr)) !=
      std::string(reinterpret_cast<const char*>(id), length)) {
    return false;
  }
  std::memcpy(guid, stored, sizeof stored);
  return true;
}

// ---- construction ----

CProfileDotNet::CProfileDotNet(CCardDotNet* card, CCardCache* cache) : CProfile(card, cache), dotNet_(card) {
  versionMajor_ = 1;
  versionMinor_ = 0;
  profileId_ = kProfileIdDotNet;
  pinExpireDays_ = 0xFFFFFFFF;
}

CProfileDotNet::~CProfileDotNet() { FreeCustomRecords(-1); }

CProfile* CProfileDotNet::Create(CCard* card, CCardCache* cache) {
  // Null means either another type of card or no memory.
  if (!card || !card->IsType(kCardTypeDotNet)) return nullptr;
  CCardDotNet* dotNet = dynamic_cast<CCardDotNet*>(card);
  // A card that reports the .NET type but is not a CCardDotNet object still gets the base profile,
  // which makes no use of the .NET calls.
  if (!dotNet) return new (std::nothrow) CProfile(card, cache);
  return new (std::nothrow) CProfileDotNet(dotNet, cache);
}

CK_RV CProfileDotNet::Initialize() {
  CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Generic initialize failed");
    return rv;
  }
  IsUpdateCounterChanged(false);
  rv = LoadContainerMap();
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to load container info");
    return rv;
  }
  // Must come before LoadRoles, which keeps or drops a role according to the names set here.
  rv = LoadLabels();
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to load labels");
    return rv;
  }
  rv = LoadRoles();
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to load roles");
    return rv;
  }
  return CKR_OK;
}

void CProfileDotNet::Reload() {
  // Cleared so that the custom data is loaded again instead of being taken as present. Each step
  // below runs even if the one before it failed.
  customLoaded_ = false;
  if (LoadCustomData() != CKR_OK) TraceMessage("ProfileDotNet - Failed to reload custom data");
  if (LoadContainerMap() != CKR_OK) TraceMessage("ProfileDotNet - Failed to reload container info");
  dotNet_->ClearFileCache();
}

// ---- texts ----

CK_RV CProfileDotNet::GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  std::string label = tokenLabel_;
  // The label from the card's labels file wins; without it the model name serves, with its padding
  // trimmed off.
  if (label.empty()) {
    char model[kDotNetNameMax + 1] = {};
    card_->GetModel(model, kDotNetNameMax);
    label = model;
    while (!label.empty() && (label.back() == ' ' || label.back() == 0)) label.pop_back();
  }
  std::string suffix;
  // The role name is added just to tell several PINs apart, so a card with one PIN shows the bare
  // label.
  if (withSuffix && kind != 0 && GetPinCount() > 1) {
    // A kind with the unblock bit belongs to the officer's role; GetPinInfo and GetPinReference
    // treat it the same way.
    const u8 role = (kind & kPinKindUnblock) ? kPinKindOfficer : kind;
    const i32 number = GetRoleNumber(role);
    if (number >= 0 && !roleNames_[number].empty())
      suffix = " (" + roleNames_[number].substr(0, kPinNameWidth) + ")";
  }
  // The label gives way, not the suffix: with a 24-character role name the label is cut to 5. As
  // the suffix never exceeds 27, the subtraction cannot wrap.
  if (label.size() + suffix.size() > kPinLabelWidth) label.resize(kPinLabelWidth - suffix.size());
  PutPadded(buffer, length, label + suffix);
  return CKR_OK;
}

CK_RV CProfileDotNet::GetManufacturer(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  // Stays empty when no labels file was read, and the card's own vendor text is used.
  if (manufacturerText_.empty()) return card_->GetVendor(field, length);
  PutPadded(field, length, manufacturerText_);
  return CKR_OK;
}

CK_RV CProfileDotNet::GetSerialNumber(char* text, u32* length) {
  if (!text || !length || *length == 0) return CKR_ARGUMENTS_BAD;
  // Read from the card once and kept for later calls. A failure is not remembered, so the next
  // call tries again.
  if (serial_.empty()) {
    char serial[64];
    u32 n = sizeof serial;
    const CK_RV rv = card_->GetSerialNumber(serial, &n);
    if (rv != CKR_OK) return rv;
    if (!n) return CKR_FUNCTION_FAILED;
    serial_.assign(serial, std::min<u32>(n, sizeof serial));
  }
  const u32 n = static_cast<u32>(serial_.size());
  // A short buffer gets the end of the serial number and *length keeps its value: "0123456789" in
  // 8 bytes gives "23456789". No terminator is added in either case.
  if (*length < n) {
    std::memcpy(text, serial_.data() + (n - *length), *length);
  } else {
    std::memcpy(text, serial_.data(), n);
    *length = n;
  }
  return CKR_OK;
}

// ---- labels and roles ----

void DotNetParseLabels(const u8* bytes, u32 length, DotNetLabels* labels) {
  if (!labels) return;
  *labels = DotNetLabels{};
  u32 at = 0;
  // Each entry is a tag, a length byte and a text: 8F 03 41 42 43 sets the token label to "ABC"
  // and moves on by 5. A null buffer leaves all labels empty, and a repeated tag overwrites the
  // earlier text.
  while (bytes && at + 2 <= length) {
    const u8 tag = bytes[at];
    const u32 n = bytes[at + 1];
    // A text that is too long or runs past the end stops the parse, and the entries before it are
    // kept.
    if (n > kDotNetNameMax || at + 2 + n > length) break;
    const std::string value(reinterpret_cast<const char*>(bytes + at + 2), n);
    if (tag == 0x8F) {
      labels->tokenLabel = value;
    } else if (tag == 0x8E) {
      labels->manufacturer = value;
      // Tells an empty manufacturer entry from a missing one; LoadLabels falls back to the
      // context's company name just for the missing one.
      labels->hasManufacturer = true;
    } else if (tag >= 0x80 && tag <= 0x87) {
      // The low digit is the role number: 0x80 names role 0 and 0x87 names role 7.
      labels->roleNames[tag & 0x0F] = value;
    } else {
      break;
    }
    at += 2 + n;
  }
}

// Each way out returns CKR_OK, as a card without labels is still usable. The first three roles
// then take their default names and the other texts stay empty.
CK_RV CProfileDotNet::LoadLabels() {
  for (u32 r = 0; r < kDotNetRoles; ++r) roleNames_[r].clear();
  tokenLabel_.clear();
  manufacturerText_.clear();
  CK_RV rv = LoadCustomData();
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to load custom data");
  i32 found = -1;
  for (u32 s = 0; s < kDotNetCustomRecords && found < 0; ++s) {
    const DotNetCustomRecord& record = custom_[s];
    if (record.used && record.application == kLabelsApplication && record.label == kLabelsLabel)
      found = static_cast<i32>(s);
  }
  if (found < 0) {
    for (u32 r = 0; r < 3; ++r) roleNames_[r] = kDefaultRoleNames[r];
    return CKR_OK;
  }
  CardPath path;
  PathOfText(&path, custom_[found].path.c_str(), 0);
  std::vector<u8> bytes(kDotNetLabelsMax);
  ByteString out{kDotNetLabelsMax, bytes.data()};
  PinRef none{};
  rv = ReadData(&path, &out, &none, 0);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to read labels");
    for (u32 r = 0; r < 3; ++r) roleNames_[r] = kDefaultRoleNames[r];
    return CKR_OK;
  }
  DotNetLabels labels;
  DotNetParseLabels(bytes.data(), std::min<u32>(out.length, kDotNetLabelsMax), &labels);
  tokenLabel_ = labels.tokenLabel;
  if (labels.hasManufacturer) {
    manufacturerText_ = labels.manufacturer;
  } else {
    ProcessContext* ctx = ContextGet();
    if (ctx) manufacturerText_.assign(ctx->companyName, std::min<size_t>(kDotNetNameMax, std::strlen(ctx->companyName)));
  }
  // Once a labels file was read its names alone count: a role it leaves out gets an empty name,
  // not the default.
  for (u32 r = 0; r < kDotNetRoles; ++r) roleNames_[r] = labels.roleNames[r];
  return CKR_OK;
}

// Fills roleTable_, which gives the PIN kind of each role number, and roleMask_, which has one bit
// for each role in use. Roles 0 and 1 are fixed as user and officer.
CK_RV CProfileDotNet::LoadRoles() {
  std::memset(roleTable_, 0, sizeof roleTable_);
  roleTable_[0] = kPinKindUser;
  roleTable_[1] = kPinKindOfficer;
  roleMask_ = 0x03;
  u8 major = 0;
  u8 minor = 0;
  card_->GetVersion(&major, &minor);
  // A card that reports version 0.0 is handled as one without a version, and its PIN limits are
  // then given as zero.
  rolesWithVersion_ = major != 0 || minor != 0;
  if (major >= 6) roleMask_ |= 0x04;
  static const u8 kNextPins[3] = {2, 4, 8};
  u32 next = 0;
  for (u32 r = 2; r < kDotNetRoles; ++r) {
    const u8 bit = static_cast<u8>(1u << r);
    if (!(roleMask_ & bit)) continue;
    // Named roles get the kinds 2, 4 and 8 in the order they are met; a role without a name loses
    // its bit in the mask.
    if (!roleNames_[r].empty() && next < 3) {
      roleTable_[r] = kNextPins[next++];
    } else {
      roleMask_ = static_cast<u8>(roleMask_ & ~bit);
    }
  }
  userRole_ = 0;
  // The first unused role from number 2 up is given to the officer, and its code is kept for the
  // flags of custom entries. With a major version of 6 or more and a named role 2, mask 07 grows
  // to 0F, role 3 goes to the officer and userRole_ is 4.
  for (u32 r = 2; r < kDotNetRoles; ++r) {
    const u8 bit = static_cast<u8>(1u << r);
    if (roleMask_ & bit) continue;
    roleMask_ |= bit;
    roleTable_[r] = kPinKindOfficer;
    userRole_ = RoleCodeOfMask(bit);
    break;
  }
  pinMinLength_ = rolesWithVersion_ ? 4 : 0;
  pinMaxLength_ = rolesWithVersion_ ? 255 : 0;
  return CKR_OK;
}

i32 CProfileDotNet::GetRoleNumber(u8 pinRole) {
  const i32 number = PlainRoleNumber(pinRole);
  if (number < 0) return -1;
  const u8 held = roleTable_[number];
  // A role given to another kind leads to that kind's own number. With role 3 held by the officer,
  // kind 4 has plain number 3, finds 0x80 there and ends at number 1.
  if (held && held != pinRole) return PlainRoleNumber(held);
  return number;
}

// ---- PINs ----

bool CProfileDotNet::UseChallengeResponse(u8 kind, u32* length, u32* mode) {
  // If the base has no answer the fixed values below are filled in, so the result is true for each
  // kind.
  if (CProfile::UseChallengeResponse(kind, length, mode)) return true;
  if (length) *length = 8;
  if (mode) *mode = 180;
  return true;
}

// Counts the low roles in use without the officer's bit 1: mask 03 gives 1, 07 gives 2, 0F gives 3
// and 1F gives 4. A mask of zero, as before LoadRoles, counts as one PIN.
u32 CProfileDotNet::GetPinCount() {
  if (roleMask_ == 0) return 1;
  if (!(roleMask_ & 0x01)) return 0;
  if (!(roleMask_ & 0x04)) return 1;
  if (!(roleMask_ & 0x08)) return 2;
  if (roleMask_ & 0x10) return 4;
  return 3;
}

CK_RV CProfileDotNet::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  const u8 role = (kind & kPinKindUnblock) ? kPinKindOfficer : kind;
  const i32 number = GetRoleNumber(role);
  // A role without a name is treated as absent; InitToken relies on this failure to skip PINs the
  // card does not have.
  if (number < 0 || roleNames_[number].empty()) return CKR_FUNCTION_FAILED;
  const std::string& name = roleNames_[number];
  std::memset(info->label, 0, sizeof info->label);
  // The field was cleared and one byte is held back, so the label always ends with a zero.
  std::memcpy(info->label, name.data(), std::min<size_t>(name.size(), sizeof info->label - 1));
  // The officer's limits are fixed, and this branch returns before the expiry and the remaining
  // tries are looked at.
  if (roleTable_[number] == kPinKindOfficer) {
    info->minLength = 8;
    info->maxLength = 24;
    info->flags = 0x200D9;
    return CKR_OK;
  }
  if (!rolesWithVersion_) {
    info->minLength = 0;
    info->maxLength = 0;
    info->flags = 25;
    return CKR_OK;
  }
  info->minLength = pinMinLength_;
  info->maxLength = 64;
  info->storedLength = 64;
  info->flags = 17;
  if (roleTable_[number] == kPinKindUser) {
    const u32 days = GetPinExpire();
    if (days) {
      // The custom data is loaded again so that the change time compared below is current.
      customLoaded_ = false;
      LoadCustomData();
      const i64 now = OsGetTime(nullptr);
      // An unknown change time counts as expired. The sum is formed in 64 bits: 30 days add
      // 2592000 seconds, and the PIN expires once the present time is past the result.
      if (!pinChangeTime_ || static_cast<i64>(pinChangeTime_) + static_cast<i64>(days) * 86400 < now) {
        TraceMessage("ProfileDotNet - Pin expired");
        info->flags |= kPinFlagExpired;
      }
    }
  }
  PinRef pin{};
  pin.kind = kind;
  pin.reference = static_cast<u8>(1u << number);
  const u32 tries = card_->GetPinTries(&pin, false);
  // Three or more tries left set no flag.
  if (tries == 0) {
    info->flags |= kPinFlagNoTryLeft;
  } else if (tries == 1) {
    info->flags |= kPinFlagOneTryLeft;
  } else if (tries == 2) {
    info->flags |= kPinFlagTwoTriesLeft;
  }
  return CKR_OK;
}

CK_RV CProfileDotNet::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  const u8 role = (pin->kind & kPinKindUnblock) ? kPinKindOfficer : pin->kind;
  const i32 number = GetRoleNumber(role);
  if (number < 0) return CKR_FUNCTION_FAILED;
  // The reference is the bit of the role number: number 0 gives 1, number 1 gives 2 and number 2
  // gives 4.
  pin->reference = static_cast<u8>(1u << number);
  return CKR_OK;
}

// Formats the PIN but does not verify it. A missing PIN is a success, so callers need no check of
// their own.
CK_RV CProfileDotNet::Prepare(PinRef* pin) {
  if (!pin || pin->kind == kPinKindNone) return CKR_OK;
  const CK_RV rv = PreparePin(kPinModeVerify, pin);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to format pin");
  return rv;
}

CK_RV CProfileDotNet::VerifyCaller(PinRef* pin, const char* failed) {
  // Without a PIN nothing is verified and the caller goes on; whether the card then allows the
  // operation is up to the card.
  if (!pin || pin->kind == kPinKindNone) return CKR_OK;
  CK_RV rv = Prepare(pin);
  if (rv == CKR_OK) rv = card_->VerifyPinChecked(pin);
  if (rv != CKR_OK) TraceMessage("%s", failed);
  return rv;
}

// ---- cached card properties ----

bool CProfileDotNet::GetCachedProperty(u32 key, u32* value) {
  if (!cache_ || !value) return false;
  // Properties share the cache with files. The path has length zero and the property number stands
  // in its reference, which keeps these entries apart.
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = key;
  u8 bytes[4] = {};
  ByteString out{sizeof bytes, bytes};
  // An entry that is not exactly four bytes long counts as absent.
  if (cache_->GetValue(identity_, path, &out, 0) != CKR_OK || out.length != 4) return false;
  *value = (u32{bytes[0]} << 24) | (u32{bytes[1]} << 16) | (u32{bytes[2]} << 8) | bytes[3];
  return true;
}

void CProfileDotNet::SetCachedProperty(u32 key, u32 value) {
  if (!cache_) return;
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = key;
  // High byte first, matching the order in which GetCachedProperty puts the value together:
  // 0x00000102 is stored as 00 00 01 02.
  const u8 bytes[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                       static_cast<u8>(value)};
  cache_->SetValue(identity_, path, bytes, sizeof bytes, false);
}

void CProfileDotNet::RemoveCachedProperty(u32 key) {
  if (!cache_) return;
  CardPath path{};
  path.value = path.inlineStorage;
  path.reference = key;
  cache_->RemoveValue(identity_, path);
}

// ---- the container map ----

std::string CProfileDotNet::NewContainerName() {
  char digits[36];
  RandomDigits(digits, sizeof digits);
  // Hyphens replace the digits at these places, which gives the 8-4-4-4-12 grouping of a GUID in
  // 36 characters.
  for (u32 at : {8u, 13u, 18u, 23u}) digits[at] = '-';
  return std::string(digits, sizeof digits);
}

// Works out the identifiers again from the stored name. It has to run after each change to a
// container's name or key sizes, or searches would compare old identifiers.
void CProfileDotNet::DeriveKeyId(u32 index) {
  DotNetContainer& c = containers_[index];
  c.signatureIdLength = 0;
  c.exchangeIdLength = 0;
  if (c.record.IsEmpty()) return;
  bool eightBit = false;
  std::string text = DotNetKeyIdFromName(c.record.guid, &eightBit);
  if (text.empty()) {
    // The invented name is kept with the container, so deriving again before the next reload gives
    // the same identifier.
    if (c.madeName.empty()) c.madeName = NewContainerName();
    text = c.madeName;
  } else if (eightBit) {
    TraceMessage("ProfileDotNet - Guid stored as utf-8 (expected unicode)");
  }
  TraceMessage("ProfileDotNet - Raw key id '%.*s'", static_cast<int>(text.size()), text.c_str());
  const std::string id = DotNetKeyIdBytes(text);
  const bool both = c.record.signatureKeyBits && c.record.exchangeKeyBits;
  // A container with two keys allows two bytes less. A longer identifier leaves both lengths at
  // zero, and FindContainerByKeyId cannot then find the container.
  if (id.size() > (both ? kDotNetKeyIdMax - 2 : kDotNetKeyIdMax)) return;
  // Both keys of a container take their identifier from the one name, so they share it.
  if (c.record.exchangeKeyBits) {
    std::memcpy(c.exchangeId, id.data(), id.size());
    c.exchangeIdLength = static_cast<u32>(id.size());
  }
  if (c.record.signatureKeyBits) {
    std::memcpy(c.signatureId, id.data(), id.size());
    c.signatureIdLength = static_cast<u32>(id.size());
  }
}

CK_RV CProfileDotNet::LoadContainerMap() {
  // All containers are reset first. If the map cannot be read they stay empty, and the load still
  // counts as a success.
  for (DotNetContainer& c : containers_) c = DotNetContainer{};
  CardPath path;
  PathOfText(&path, kContainerMapPath, 0);
  std::vector<u8> bytes(kContainerMapRoom);
  ByteString out{kContainerMapRoom, bytes.data()};
  PinRef none{};
  if (ReadData(&path, &out, &none, 0) != CKR_OK) {
    TraceMessage("ProfileDotNet - Certificate map file not available");
  } else {
    TraceMessage("ProfileDotNet - Certificate map file %u bytes", out.length);
    const std::vector<MdContainerRecord> records =
        MdParseContainerMap(bytes.data(), std::min<u32>(out.length, kContainerMapRoom), kDotNetContainerCount);
    // A record's place in the file is its container number, so the order must be kept;
    // WriteContainerMap writes the records back the same way.
    for (size_t i = 0; i < records.size() && i < kDotNetContainerCount; ++i) {
      containers_[i].record = records[i];
      DeriveKeyId(static_cast<u32>(i));
    }
  }
  // Has to follow the reset above, which cleared the certificate marks.
  ScanCertificateFiles();
  return CKR_OK;
}

void CProfileDotNet::ScanCertificateFiles() {
  u32 exchange = 0;
  u32 signature = 0;
  u32 missing = 1;
  // All three values must be cached; if one is missing, the directory is listed again. Removing a
  // single mask is therefore enough to force a new scan.
  if (!(GetCachedProperty(kDotNetPropertyExchangeMask, &exchange) &&
        GetCachedProperty(kDotNetPropertySignatureMask, &signature) &&
        GetCachedProperty(kDotNetPropertyInfoMissing, &missing))) {
    exchange = 0;
    signature = 0;
    missing = 1;
    std::vector<char> list(kDotNetListRoom, 0);
    if (dotNet_->ListDirectory(GetRootFolder(), list.data(), kDotNetListRoom) == CKR_OK) {
      // Forces an end inside the buffer, so strlen in the loop cannot run past it.
      list.back() = 0;
      char info[kDotNetPathMax + 1] = {};
      GetCustomFilePath(-1, info, sizeof info);
      // The directory listing gives bare file names, so just the part behind the last backslash is
      // compared.
      const char* infoName = std::strrchr(info, '\\');
      infoName = infoName ? infoName + 1 : info;
      // The names stand one behind the other, each with its own terminator, and an empty name ends
      // the list.
      for (const char* entry = list.data(); *entry && entry < list.data() + kDotNetListRoom;
           entry += std::strlen(entry) + 1) {
        const size_t n = std::strlen(entry);
        // The name "kxc03" sets bit 3 of the exchange mask and "ksc03" bit 3 of the signature
        // mask. Numbers beyond the last container are passed over.
        if (n == 5 && (std::strncmp(entry, "kxc", 3) == 0 || std::strncmp(entry, "ksc", 3) == 0) &&
            entry[3] >= '0' && entry[3] <= '9' && entry[4] >= '0' && entry[4] <= '9') {
          const u32 index = static_cast<u32>((entry[3] - '0') * 10 + (entry[4] - '0'));
          if (index < kDotNetContainerCount) (entry[1] == 'x' ? exchange : signature) |= 1u << index;
        }
        if (*infoName && std::strcmp(entry, infoName) == 0) missing = 0;
      }
    }
    SetCachedProperty(kDotNetPropertyExchangeMask, exchange);
    SetCachedProperty(kDotNetPropertySignatureMask, signature);
    SetCachedProperty(kDotNetPropertyInfoMissing, missing);
  }
  infoMissing_ = missing != 0;
  for (u32 i = 0; i < kDotNetContainerCount; ++i) {
    containers_[i].exchangeCertificate = (exchange >> i) & 1;
    containers_[i].signatureCertificate = (signature >> i) & 1;
  }
}

CK_RV CProfileDotNet::WriteContainerMap(PinRef* pin) {
  CK_RV rv = VerifyCaller(pin, "ProfileDotNet - Failed to verify pin before update");
  if (rv != CKR_OK) return rv;
  std::vector<MdContainerRecord> records;
  // Empty containers are passed along too, because a record's position tells its container.
  for (const DotNetContainer& c : containers_) records.push_back(c.record);
  const std::vector<u8> bytes = MdEncodeContainerMap(records, MdContainerMapUsedCount(records));
  const u8 access[3] = {0xFF, 0x01, 0x00};
  const ByteString data{static_cast<u32>(bytes.size()), const_cast<u8*>(bytes.data())};
  rv = WriteOrCreateFile(kContainerMapPath, access, pin, &data, true);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to write certificate map file");
  return rv;
}

CK_RV CProfileDotNet::WriteOrCreateFile(const char* path, const u8 access[3], PinRef* pin, const ByteString* data,
                                        bool tryWrite) {
  if (!path || !data) return CKR_ARGUMENTS_BAD;
  CardPath cardPath;
  PathOfText(&cardPath, path, 0);
  // The cached copy is dropped before either way of writing, since CreateFile goes to the card
  // without passing through WriteData.
  if (cache_) WriteObjectByPath(&cardPath, nullptr, false);
  PinRef none{};
  PinRef* used = pin ? pin : &none;
  // A failed write is taken to mean that the file is not there yet, and creation is tried. With
  // tryWrite false the file is created at once.
  if (tryWrite && WriteData(&cardPath, data, used) == CKR_OK) return CKR_OK;
  CK_RV rv = Prepare(used);
  if (rv == CKR_OK) rv = card_->CreateFile(data->length, data, access, used->kind ? used : nullptr, &cardPath);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to write file");
  return rv;
}

// The index is not checked here; the caller must keep it below kDotNetContainerCount.
bool CProfileDotNet::KeyOfPair(u32 index, u32 keySpec) const {
  return containers_[index].record.KeyBits(keySpec) != 0;
}

CK_RV CProfileDotNet::GetContainerKey(u32 index, u32 keySpec, u32* flags, u32* size, ByteString* id) {
  if (index >= kDotNetContainerCount) {
    TraceMessage("ProfileDotNet - Out of bounds");
    return CKR_FUNCTION_FAILED;
  }
  DotNetContainer& c = containers_[index];
  // Flags, size and identifier are filled in even when the container turns out empty and the call
  // fails. The identifier points into containers_ and is valid until that container changes.
  if (flags) *flags = c.record.flags;
  if (size) *size = keySpec == kMdKeySpecSignature ? c.record.signatureKeyBits : c.record.exchangeKeyBits;
  if (id) {
    *id = keySpec == kMdKeySpecSignature ? View(c.signatureId, c.signatureIdLength)
                                         : View(c.exchangeId, c.exchangeIdLength);
  }
  return c.record.IsEmpty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

bool CProfileDotNet::SetContainerName(u32 index, const ByteString* id) {
  if (index >= kDotNetContainerCount || !id || !id->value || !id->length) return false;
  u8 guid[kMdContainerNameBytes];
  // Converted into a local buffer first, so an identifier that cannot be stored leaves the old
  // name in place.
  if (!DotNetNameFromKeyId(id->value, id->length, guid)) return false;
  std::memcpy(containers_[index].record.guid, guid, sizeof guid);
  containers_[index].madeName.clear();
  return true;
}

CK_RV CProfileDotNet::SetContainerKey(u32 index, u32 keySpec, u32 flags, i32 size, const ByteString* id) {
  if (index >= kDotNetContainerCount) {
    TraceMessage("ProfileDotNet - Out of bounds");
    return CKR_FUNCTION_FAILED;
  }
  if (id && id->length > kDotNetKeyIdMax) {
    TraceMessage("ProfileDotNet - Key id too big");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  DotNetContainer& c = containers_[index];
  // A negative size asks for removal of the key. Once neither key is left the whole container is
  // reset, with its name, flags and certificate marks.
  if (size < 0) {
    if (keySpec == kMdKeySpecSignature) {
      c.record.signatureKeyBits = 0;
      c.signatureIdLength = 0;
    } else {
      c.record.exchangeKeyBits = 0;
      c.exchangeIdLength = 0;
    }
    if (c.record.IsEmpty()) c = DotNetContainer{};
    return CKR_OK;
  }
  // An empty identifier changes nothing, and the container keeps its stored name.
  SetContainerName(index, id);
  if (keySpec == kMdKeySpecSignature) {
    c.record.signatureKeyBits = static_cast<u16>(size);
  } else {
    c.record.exchangeKeyBits = static_cast<u16>(size);
  }
  // At most one container may be the default, so the mark is taken from all of them before this
  // one gets it.
  if (flags & kMdContainerDefault) {
    for (DotNetContainer& other : containers_) other.record.flags &= static_cast<u8>(~kMdContainerDefault);
  }
  c.record.flags = static_cast<u8>(flags);
  // The name is shared, so a new identifier for one key becomes that of the other key in the
  // container as well.
  DeriveKeyId(index);
  return CKR_OK;
}

CK_RV CProfileDotNet::UpdateContainerKey(u32 index, u32 keySpec, i32 size, u32 flags, const ByteString* id,
                                         PinRef* pin) {
  if (index >= kDotNetContainerCount) {
    TraceMessage("ProfileDotNet - Out of bounds");
    return CKR_FUNCTION_FAILED;
  }
  // The copy of the identifier: it may point into the map being reloaded.
  const std::string keep = TextOf(id);
  // A null identifier becomes an empty one here, which leaves the stored name unchanged.
  const ByteString copy = View(keep);
  // The change is applied to a newly loaded map, because the whole map is written back and would
  // otherwise overwrite records with an older state.
  CK_RV rv = LoadContainerMap();
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to load key info");
    return rv;
  }
  rv = SetContainerKey(index, keySpec, flags, size, &copy);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to update key info");
    return rv;
  }
  rv = WriteContainerMap(pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to write key info");
    return rv;
  }
  rv = WriteCustomData(pin);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to update data meta info");
  return rv;
}

i32 CProfileDotNet::FindContainerByKeyId(const ByteString* id, u32* keySpec) {
  if (!id || !id->value || !id->length) return -1;
  for (u32 i = 0; i < kDotNetContainerCount; ++i) {
    const DotNetContainer& c = containers_[i];
    // Where a container has both keys they share one identifier, and the exchange key is the one
    // reported. The signature key is compared just in containers without an exchange key.
    if (c.record.exchangeKeyBits) {
      if (c.exchangeIdLength == id->length && std::memcmp(c.exchangeId, id->value, id->length) == 0) {
        if (keySpec) *keySpec = kMdKeySpecExchange;
        return static_cast<i32>(i);
      }
    } else if (c.record.signatureKeyBits) {
      if (c.signatureIdLength == id->length && std::memcmp(c.signatureId, id->value, id->length) == 0) {
        if (keySpec) *keySpec = kMdKeySpecSignature;
        return static_cast<i32>(i);
      }
    }
  }
  return -1;
}

bool CProfileDotNet::IsKeyIdUsed(const ByteString* id) { return FindContainerByKeyId(id, nullptr) >= 0; }

i32 CProfileDotNet::FindFreeContainer(u32 keySpec) {
  // Wholly empty containers come first, from the low end, so keys are kept apart while there is
  // room.
  for (u32 i = 0; i < kDotNetContainerCount; ++i) {
    if (containers_[i].record.IsEmpty()) return static_cast<i32>(i);
  }
  // Then a container whose place for this spec is free, from the high end. The signed counter lets
  // the loop stop below zero, and -1 means that the card is full for this spec.
  for (i32 i = kDotNetContainerCount - 1; i >= 0; --i) {
    if (!KeyOfPair(static_cast<u32>(i), keySpec)) return i;
  }
  return -1;
}

bool CProfileDotNet::GetCertificateFileName(u32 index, u32 keySpec, char* buffer, u32 room) {
  if (!buffer || !room) return false;
  buffer[0] = 0;
  const std::string name = MdCertificateFileName(index, keySpec, true);
  if (name.empty()) return false;
  const int n = std::snprintf(buffer, room, "%s\\%s", GetRootFolder(), name.c_str());
  // A cut-off name could denote another file, so it is refused and the buffer is left empty.
  if (n < 0 || static_cast<u32>(n) >= room) {
    buffer[0] = 0;
    return false;
  }
  return true;
}

bool CProfileDotNet::IsCertificateFilePath(const char* text, u32* index, u32* keySpec) {
  if (!text) return false;
  const std::string root = std::string(GetRootFolder()) + "\\";
  const size_t n = std::strlen(text);
  // The text must be the root folder, a backslash and exactly five characters, with upper and
  // lower case told apart.
  if (n != root.size() + 5 || std::strncmp(text, root.c_str(), root.size()) != 0) return false;
  const char* name = text + root.size();
  const bool exchange = std::strncmp(name, "kxc", 3) == 0;
  if (!exchange && std::strncmp(name, "ksc", 3) != 0) return false;
  if (name[3] < '0' || name[3] > '9' || name[4] < '0' || name[4] > '9') return false;
  // Two digits reach up to 99, so the index can lie beyond the last container and the caller has
  // to check it.
  if (index) *index = static_cast<u32>((name[3] - '0') * 10 + (name[4] - '0'));
  if (keySpec) *keySpec = exchange ? kMdKeySpecExchange : kMdKeySpecSignature;
  return true;
}

void CProfileDotNet::MakeFilePath(CardPath* path, const char* text, u32 reference) {
  if (path) PathOfText(path, text, reference);
}

bool CProfileDotNet::IsAlwaysUserObject(const ByteString* application, const ByteString* label) {
  if (!SameBytes(kLabelsApplication, application)) return false;
  if (!SameBytes("Smart Card Minidriver VFS", label) && !SameBytes("Smart Card Minidriver VFS (user)", label))
    return false;
  // label cannot be null here, since a null label counts as empty text and would have matched
  // neither name.
  TraceMessage("ProfileDotNet - Always user object: '%.*s'", static_cast<int>(label->length), label->value);
  return true;
}

// ---- enumeration ----

void CProfileDotNet::FillKeyEntry(u32 index, u32 keySpec, ProfileObjectEntry* entry) {
  DotNetContainer& c = containers_[index];
  std::memset(entry, 0, sizeof *entry);
  entry->type = 0;
  // The reference holds the container in its upper part and the spec in the low byte: container 3
  // with spec 2 gives 0x0302. DeletePrivateKey and UpdateId take the spec from the low byte again.
  PathOfText(&entry->path, nullptr, (index << 8) | keySpec);
  // A view into containers_, so the entry's identifier is valid just until the map is reloaded or
  // the container changes.
  entry->id = keySpec == kMdKeySpecSignature ? View(c.signatureId, c.signatureIdLength)
                                             : View(c.exchangeId, c.exchangeIdLength);
  // An identifier of printable characters doubles as the label; a binary or empty one leaves the
  // entry without a label.
  bool printable = entry->id.length != 0;
  for (u32 i = 0; i < entry->id.length; ++i) printable = printable && entry->id.value[i] >= 0x20 && entry->id.value[i] <= 0x7F;
  if (printable) entry->label = entry->id;
}

void CProfileDotNet::FillCustomEntry(u32 slot, ProfileObjectEntry* entry) {
  const DotNetCustomRecord& r = custom_[slot];
  std::memset(entry, 0, sizeof *entry);
  PathOfText(&entry->path, r.path.c_str(), 0);
  // A record without a known size offers the general file limit to the reader.
  entry->path.maxLength = r.size ? r.size : kDotNetInfoFileMax;
  // These views borrow the strings of the custom record and end with it.
  entry->label = View(r.label);
  entry->application = View(r.application);
  entry->objectId = View(r.objectId);
  entry->flags = r.flags | userRole_;
}

// The container phase of the key walks: (container 0, spec 1), (0, 2),
// (1, 1) ... up to container 14.
CK_RV CProfileDotNet::NextContainerKey(u32* cursor, ProfileObjectEntry* entry) {
  while (*cursor < kPairCount) {
    const u32 index = *cursor / 2;
    const u32 spec = *cursor % 2 ? kMdKeySpecSignature : kMdKeySpecExchange;
    // Moves on before the checks, so a pair that is skipped or cannot be read is not visited
    // again. Cursor 7 stands for the signature key of container 3.
    ++*cursor;
    if (!KeyOfPair(index, spec)) continue;
    if (!containers_[index].record.IsValid()) {
      TraceMessage("ProfileDotNet - Container %u not valid", index);
      continue;
    }
    FillKeyEntry(index, spec, entry);
    CardKeyRecord key{};
    if (card_->ReadPublicKey(&entry->path, &key) != CKR_OK) {
      SecureWipe(&key, sizeof key);
      continue;
    }
    // The flags come from the key record the card returned, not from the map; the record is wiped
    // on both ways out.
    entry->flags = key.objectFlags;
    SecureWipe(&key, sizeof key);
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

// The custom phase: records of the internal key types, private or not.
CK_RV CProfileDotNet::NextCustomKey(u32* cursor, ProfileObjectEntry* entry, bool wantPrivate) {
  LoadCustomData();
  while (true) {
    u32 slot = 0;
    // Without the phase bit the cursor is the position that NextCustomObject continues from.
    const u32 state = *cursor & ~kCustomPhase;
    if (NextCustomObject(state, entry, &slot) != CKR_OK) return CKR_FUNCTION_FAILED;
    *cursor = kCustomPhase | (state + 1);
    const DotNetCustomRecord& r = custom_[slot];
    if (((r.flags & kObjectPrivate) != 0) != wantPrivate) continue;
    if (r.type == kDotNetTypeInternalPublicKey) {
      entry->type = 0;
    } else if (r.type == kDotNetTypeInternalKey3) {
      entry->type = 3;
    } else {
      continue;
    }
    // Custom keys keep their identifier in the application field, where UpdateId also writes it,
    // so it is moved to where a key entry is expected to have it.
    entry->id = entry->application;
    entry->application = ByteString{0, nullptr};
    return CKR_OK;
  }
}

CK_RV CProfileDotNet::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  // When the containers are used up, the same call goes on with the first custom record, so the
  // caller sees one unbroken walk.
  if (!(*cursor & kCustomPhase)) {
    if (NextContainerKey(cursor, entry) == CKR_OK) return CKR_OK;
    *cursor = kCustomPhase;
  }
  return NextCustomKey(cursor, entry, true);
}

CK_RV CProfileDotNet::NextPublicKey(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (!(*cursor & kCustomPhase)) {
    if (NextContainerKey(cursor, entry) == CKR_OK) {
      // The public half of a container key is listed from the same data as the private one, so the
      // private mark has to come off.
      entry->flags &= ~kObjectPrivate;
      return CKR_OK;
    }
    *cursor = kCustomPhase;
  }
  return NextCustomKey(cursor, entry, false);
}

CK_RV CProfileDotNet::NextContainerCertificate(u32* cursor, ProfileObjectEntry* entry) {
  while (*cursor < kPairCount) {
    const u32 index = *cursor / 2;
    const u32 spec = *cursor % 2 ? kMdKeySpecSignature : kMdKeySpecExchange;
    ++*cursor;
    const DotNetContainer& c = containers_[index];
    const bool present = spec == kMdKeySpecSignature ? c.signatureCertificate : c.exchangeCertificate;
    // A certificate is listed just when its key stands in the map, the record is valid and the
    // last scan found its file.
    if (!KeyOfPair(index, spec) || !c.record.IsValid() || !present) continue;
    FillKeyEntry(index, spec, entry);
    char name[kCardPathInline] = {};
    if (!GetCertificateFileName(index, spec, name, sizeof name)) continue;
    // Replaces the key's path with the file name but keeps the reference, so the entry still tells
    // its container and spec.
    PathOfText(&entry->path, name, (index << 8) | spec);
    entry->label = ByteString{0, nullptr};
    CardPath keyPath;
    PathOfText(&keyPath, nullptr, (index << 8) | spec);
    CardKeyRecord key{};
    // The certificate takes over the low byte of its key's flags, or 1 when the key cannot be
    // read.
    const u32 role = card_->ReadPublicKey(&keyPath, &key) == CKR_OK ? (key.objectFlags & 0xFF) : 1;
    SecureWipe(&key, sizeof key);
    entry->type = 0;
    entry->flags = kCertificateFlags | role;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

CK_RV CProfileDotNet::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (!(*cursor & kCustomPhase)) {
    if (NextContainerCertificate(cursor, entry) == CKR_OK) return CKR_OK;
    *cursor = kCustomPhase;
  }
  LoadCustomData();
  while (true) {
    u32 slot = 0;
    const u32 state = *cursor & ~kCustomPhase;
    if (NextCustomObject(state, entry, &slot) != CKR_OK) return CKR_FUNCTION_FAILED;
    *cursor = kCustomPhase | (state + 1);
    if (custom_[slot].type != kDotNetTypeInternalCertificate) continue;
    entry->type = 0;
    entry->id = entry->application;
    entry->application = ByteString{0, nullptr};
    return CKR_OK;
  }
}

// ---- keys ----

CK_RV CProfileDotNet::CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString*, u32 flags,
                                       PinRef* pin, CardPath* path) {
  if (!key || !path) return CKR_ARGUMENTS_BAD;
  // Both refusals come before any contact with the card, so they leave nothing behind.
  if (flags & kObjectExtractable) {
    TraceMessage("PKCS15 - Key may not be extractable");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!(flags & kObjectPrivate)) {
    TraceMessage("ProfileDotNet - Can only store private keys as private");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (key->keyType == kCardKeyRsa) return CreateRsaPrivateKey(key, id, flags, pin, path);
  if (key->keyType == kCardKeyEc) return CreateEcPrivateKey(key, id, flags, pin, path);
  TraceMessage("ProfileDotNet - Key type not supported");
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CProfileDotNet::CreateEcPrivateKey(CardKeyRecord*, const ByteString*, u32, PinRef*, CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfileDotNet::CreateRsaPrivateKey(CardKeyRecord* key, const ByteString* id, u32 flags, PinRef* pin,
                                          CardPath* path) {
  // Checked first because the identifier becomes the container's name, and a second container with
  // the same name would be hidden from searches.
  if (IsKeyIdUsed(id)) {
    TraceMessage("ProfileDotNet - Key id already used");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u32 spec = (flags & kUsageDecryptUnwrap) ? kMdKeySpecExchange : kMdKeySpecSignature;
  const i32 index = FindFreeContainer(spec);
  if (index < 0) {
    TraceMessage("ProfileDotNet - No empty containers available");
    return CKR_DEVICE_MEMORY;
  }
  CK_RV rv = Prepare(pin);
  if (rv != CKR_OK) return rv;
  // The path has to carry container and spec before the call, since it is what tells the card
  // where the key goes.
  PathOfText(path, nullptr, (static_cast<u32>(index) << 8) | spec);
  rv = card_->GenerateKeyPair(key, nullptr, pin, path);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to create key on card");
    return rv;
  }
  // The map is changed after the card has made the key, so a failed creation leaves the map as it
  // was.
  rv = UpdateContainerKey(static_cast<u32>(index), spec, static_cast<i32>(key->modulusBits), kMdContainerValid, id,
                          pin);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to update key container info");
  return rv;
}

CK_RV CProfileDotNet::GenerateKeyPair(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                                      const ByteString* privateLabel, u32 publicFlags, u32 privateFlags, PinRef* pin,
                                      CardPath* publicPath, CardPath* privatePath) {
  if (!key || !publicPath || !privatePath) return CKR_ARGUMENTS_BAD;
  key->generate = 1;
  // The private key has to come first: its container then bears the identifier, and
  // CreatePublicKey finds it and returns its path.
  CK_RV rv = CreatePrivateKey(key, id, privateLabel, privateFlags | kObjectLocal, pin, privatePath);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to generate private key");
    return rv;
  }
  rv = CreatePublicKey(key, id, publicLabel, publicFlags, pin, publicPath);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to write public key");
  return rv;
}

CK_RV CProfileDotNet::CreatePublicKey(CardKeyRecord* key, const ByteString* id, const ByteString* label, u32 flags,
                                      PinRef* pin, CardPath* path) {
  if (!key || !path) return CKR_ARGUMENTS_BAD;
  if (key->keyType == kCardKeyRsa) return CreateRsaPublicKey(key, id, label, flags, pin, path);
  if (key->keyType == kCardKeyEc) return CreateEcPublicKey(key, id, label, flags, pin, path);
  TraceMessage("ProfileDotNet - Key type not supported");
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CProfileDotNet::CreateEcPublicKey(CardKeyRecord*, const ByteString*, const ByteString*, u32, PinRef*,
                                        CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfileDotNet::CreateRsaPublicKey(CardKeyRecord* key, const ByteString* id, const ByteString* label,
                                         u32 flags, PinRef* pin, CardPath* path) {
  u32 spec = 0;
  const i32 index = FindContainerByKeyId(id, &spec);
  // A key in a container already has its public half there, so nothing is stored and just the path
  // is returned.
  if (index >= 0) {
    PathOfText(path, nullptr, (static_cast<u32>(index) << 8) | spec);
    return CKR_OK;
  }
  CDerKeyPair der;
  // The 48 spare bytes are for the DER tags and lengths around the two numbers.
  std::vector<u8> encoded(key->modulus.length + key->publicExponent.length + 48);
  u32 length = static_cast<u32>(encoded.size());
  // The lengths are checked before the encoder is given the values; || stops at the first failure.
  if (key->modulus.length == 0 || key->modulus.length > kKeyValueLarge ||
      key->publicExponent.length > kKeyValueLarge ||
      der.SetRsaPublicKey(key->publicExponent.value, key->publicExponent.length, key->modulus.value,
                          key->modulus.length, 0) != kDerOk ||
      der.Encode(encoded.data(), &length) != kDerOk) {
    TraceMessage("ProfileDotNet - Failed to encode public key");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const ByteString value{length, encoded.data()};
  const CK_RV rv =
      CreateDataObject(kDotNetTypeInternalPublicKey, label, id, nullptr, &value, flags, pin, path);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to create intern key data object");
  return rv;
}

CK_RV CProfileDotNet::DeletePrivateKey(CardPath* path, PinRef* pin) {
  if (!path) return CKR_ARGUMENTS_BAD;
  LoadCustomData();
  // A path with text can name a custom record, which is deleted as a data object. A path without
  // text denotes a container through its reference.
  if (path->length && FindCustomRecordByPath(path) >= 0) return DeleteDataObject(path, pin);
  const u32 index = CCardDotNet::GetContainerIndex(path);
  const u32 spec = path->reference & 0xFF;
  if (index >= kDotNetContainerCount || (spec != kMdKeySpecExchange && spec != kMdKeySpecSignature)) {
    TraceMessage("ProfileDotNet - Out of bounds");
    return CKR_FUNCTION_FAILED;
  }
  const u32 other = spec == kMdKeySpecSignature ? kMdKeySpecExchange : kMdKeySpecSignature;
  // The container is deleted on the card just when it does not hold the other key, since deletion
  // takes the whole container. Otherwise this key is merely taken out of the map.
  if (!KeyOfPair(index, other)) {
    CK_RV rv = VerifyCaller(pin, "ProfileDotNet - Failed to verify pin");
    if (rv == CKR_OK) rv = dotNet_->DeleteCapiContainer(static_cast<u8>(index));
    if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to delete key container");
    dotNet_->ClearContainerCache();
    containers_[index] = DotNetContainer{};
  }
  // Size -1 asks SetContainerKey to remove the key instead of storing a size.
  const CK_RV rv = UpdateContainerKey(index, spec, -1, 0, nullptr, pin);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to update certificate info");
  return rv;
}

CK_RV CProfileDotNet::DeletePublicKey(CardPath* path, PinRef* pin) {
  if (!path) return CKR_ARGUMENTS_BAD;
  LoadCustomData();
  if (path->length && FindCustomRecordByPath(path) >= 0) return DeleteDataObject(path, pin);
  // The public half of a container key has no file of its own and goes with the private key, so
  // there is nothing to do.
  return CKR_OK;
}

CK_RV CProfileDotNet::UpdateLabel(CardPath*, u32, const ByteString*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CProfileDotNet::UpdateId(CardPath* path, u32, const ByteString* id, PinRef* pin) {
  if (!path || !id) return CKR_ARGUMENTS_BAD;
  LoadCustomData();
  const i32 slot = path->length ? FindCustomRecordByPath(path) : -1;
  if (slot >= 0) {
    // For custom keys and certificates the identifier lives in the application field; the walks
    // move it back from there.
    custom_[slot].application = TextOf(id);
    const CK_RV rv = WriteCustomData(pin);
    if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to write custom data info");
    return rv;
  }
  const u32 index = CCardDotNet::GetContainerIndex(path);
  const u32 spec = path->reference & 0xFF;
  u32 flags = 0;
  u32 size = 0;
  ByteString current{0, nullptr};
  CK_RV rv = GetContainerKey(index, spec, &flags, &size, &current);
  if (rv != CKR_OK) return rv;
  // An unchanged identifier saves the card a write of the map and the custom data.
  if (current.length == id->length && (id->length == 0 || std::memcmp(current.value, id->value, id->length) == 0)) {
    TraceMessage("ProfileDotNet - Key id already updated");
    return CKR_OK;
  }
  const i32 user = FindContainerByKeyId(id, nullptr);
  // A match in the same container is no conflict, because its two keys share one name.
  if (user >= 0 && static_cast<u32>(user) != index) {
    TraceMessage("ProfileDotNet - Key id already used");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // Size and flags read above are passed back unchanged, so just the name differs.
  rv = UpdateContainerKey(index, spec, static_cast<i32>(size), flags, id, pin);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to update key information");
  return rv;
}

// ---- certificates ----

CK_RV CProfileDotNet::WriteCertificate(u32, const ByteString* label, const ByteString* id, const ByteString* value,
                                       u32 flags, PinRef* pin, CardPath* path) {
  if (!value || !value->value || !path) return CKR_ARGUMENTS_BAD;
  u32 spec = 0;
  u32 size = 0;
  // The identifier decides where the certificate goes: to the container of the key that has it, to
  // the container it names in the form "kxc03", or else into a custom data object.
  i32 index = FindContainerByKeyId(id, &spec);
  if (index >= 0) {
    if (GetContainerKey(static_cast<u32>(index), spec, nullptr, &size, nullptr) != CKR_OK) {
      TraceMessage("ProfileDotNet - Failed to get key information");
      return CKR_FUNCTION_FAILED;
    }
  } else if (id && id->value && id->length == 5 &&
             (std::memcmp(id->value, "kxc", 3) == 0 || std::memcmp(id->value, "ksc", 3) == 0) &&
             id->value[3] >= '0' && id->value[3] <= '9' && id->value[4] >= '0' && id->value[4] <= '9') {
    index = (id->value[3] - '0') * 10 + (id->value[4] - '0');
    spec = id->value[1] == 'x' ? kMdKeySpecExchange : kMdKeySpecSignature;
    CDerCertificate certificate;
    size = certificate.Load(value->value, value->length) == kDerOk ? certificate.GetKeyBits() : 0;
    // Zero would mark the container as having no such key, so a size that cannot be taken from the
    // certificate is replaced.
    if (!size) size = 1024;
  } else {
    const CK_RV rv =
        CreateDataObject(kDotNetTypeInternalCertificate, label, id, nullptr, value, flags, pin, path);
    if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to create intern certificate data object");
    return rv;
  }
  char name[kCardPathInline] = {};
  // A name such as "kxc99" passes the digit test above, so the range is checked before the index
  // is used.
  if (static_cast<u32>(index) >= kDotNetContainerCount || !GetCertificateFileName(static_cast<u32>(index), spec, name, sizeof name)) {
    TraceMessage("ProfileDotNet - Failed to get certificate file path");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = Prepare(pin);
  if (rv != CKR_OK) return rv;
  // The middle access byte follows the PIN in use: 0x80 for the officer, 0x01 for any other or
  // none.
  const u8 writer = pin && (pin->kind & kPinKindOfficer) ? 0x80 : 0x01;
  const u8 access[3] = {0xFF, writer, 0x00};
  rv = WriteOrCreateFile(name, access, pin, value, true);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to write certificate '%s'", name);
    return rv;
  }
  rv = UpdateContainerKey(static_cast<u32>(index), spec, static_cast<i32>(size), kMdContainerValid | kMdContainerDefault,
                          id, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to update key container info");
    return rv;
  }
  // Set after UpdateContainerKey, whose reload rebuilds the marks from the cached masks and may
  // not know the new file yet.
  DotNetContainer& c = containers_[index];
  (spec == kMdKeySpecSignature ? c.signatureCertificate : c.exchangeCertificate) = true;
  // One missing property makes the next ScanCertificateFiles list the directory again.
  RemoveCachedProperty(spec == kMdKeySpecSignature ? kDotNetPropertySignatureMask : kDotNetPropertyExchangeMask);
  PathOfText(path, name, (static_cast<u32>(index) << 8) | spec);
  return CKR_OK;
}

CK_RV CProfileDotNet::DeleteCertificate(CardPath* path, PinRef* pin) {
  if (!path) return CKR_ARGUMENTS_BAD;
  char text[kDotNetPathMax + 1];
  CCardDotNet::PathText(path, text);
  u32 index = 0;
  u32 spec = 0;
  // A path that is not a container's certificate file is left to the data object code.
  if (!IsCertificateFilePath(text, &index, &spec)) return DeleteDataObject(path, pin);
  char name[kCardPathInline] = {};
  if (!GetCertificateFileName(index, spec, name, sizeof name)) {
    TraceMessage("ProfileDotNet - Failed to get certificate file path");
    return CKR_FUNCTION_FAILED;
  }
  CardPath file;
  PathOfText(&file, name, 0);
  CK_RV rv = Prepare(pin);
  if (rv == CKR_OK) rv = card_->DeleteFile(&file, pin && pin->kind ? pin : nullptr);
  // Dropped after a failure too, so the next read shows what the card really holds.
  if (cache_) WriteObjectByPath(&file, nullptr, false);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to delete certificate '%s'", name);
    return rv;
  }
  // The file name allows numbers up to 99, but marks exist just for real containers.
  if (index < kDotNetContainerCount) {
    DotNetContainer& c = containers_[index];
    (spec == kMdKeySpecSignature ? c.signatureCertificate : c.exchangeCertificate) = false;
  }
  RemoveCachedProperty(spec == kMdKeySpecSignature ? kDotNetPropertySignatureMask : kDotNetPropertyExchangeMask);
  return CKR_OK;
}

// ---- token initialisation ----

void CProfileDotNet::InitialUserPin(PinRef* pin) {
  // The spare room lets a setting one character too long be noticed; the default is then used
  // instead of a shortened PIN.
  char text[kPinValueSize + 2] = {};
  const char* chosen = kDotNetInitUserPinDefault;
  if (card_->GetSettingText("SmartCard", kDotNetInitUserPinKey, 0, text, sizeof text) && text[0] &&
      std::strlen(text) <= kPinValueSize) {
    chosen = text;
  }
  const u32 n = static_cast<u32>(std::strlen(chosen));
  std::memset(pin->value, 0, sizeof pin->value);
  std::memcpy(pin->value, chosen, n);
  pin->length = n;
  // chosen may point into this buffer, so it is wiped after the copy.
  SecureWipe(text, sizeof text);
}

CK_RV CProfileDotNet::DeleteContainers(bool stopAtFailure) {
  u32 numbers[3] = {};
  u32 count = kDotNetContainerCount;
  // The card's own count is used when it is below the maximum; a failed query or any other number
  // means that all containers are tried.
  if (dotNet_->QueryFreeSpace(numbers, 3) == CKR_OK && numbers[1] <= kDotNetContainerCount - 1) count = numbers[1];
  CK_RV result = CKR_OK;
  for (u32 i = 0; i < count; ++i) {
    const CK_RV rv = dotNet_->DeleteCapiContainer(static_cast<u8>(i));
    if (rv != CKR_OK) {
      TraceMessage("ProfileDotNet - Failed to delete key container %u", i);
      // The first error is the one returned, even when later containers fail as well.
      if (result == CKR_OK) result = rv;
      if (stopAtFailure) break;
    }
  }
  dotNet_->ClearContainerCache();
  return result;
}

CK_RV CProfileDotNet::InitToken(PinRef* soPin, const ByteString* label) {
  // The script step of the base runs when a script is given; without one
  // there is nothing for it to do and the card's own steps follow.
  std::vector<char> probe(kDotNetInfoFileMax, 0);
  const bool hasScript = CardServiceGetPrefixedVariable("init", probe.data(), kDotNetInfoFileMax) && probe[0];
  // Just the presence of a script matters here, and its text is not left in memory.
  SecureWipe(probe.data(), kDotNetInfoFileMax);
  if (hasScript) {
    const CK_RV rv = CProfile::InitToken(soPin, label);
    if (rv != CKR_OK) {
      TraceMessage("ProfileDotNet - Generic initialize token failed");
      return rv;
    }
  }
  CK_RV rv = Prepare(soPin);
  if (rv != CKR_OK) return rv;
  bool allPins = true;
  for (u8 role : {u8{1}, u8{2}, u8{4}}) {
    PinInfo info{};
    // A PIN that is absent or cannot be unblocked is passed over and does not count as a failure.
    if (GetPinInfo(role, &info) != CKR_OK || (info.flags & kPinFlagUnblockDisabled)) continue;
    PinRef pin{};
    pin.kind = role;
    if (GetPinReference(&pin) != CKR_OK) continue;
    InitialUserPin(&pin);
    // The value was filled in directly, without PreparePin, so the record is marked as ready by
    // hand.
    pin.prepared = 1;
    CK_RV step = card_->UnblockPin(soPin, &pin);
    if (step != CKR_OK) {
      TraceMessage("ProfileDotNet - Failed to unblock pin id %u", u32{role});
    } else {
      step = card_->VerifyPinChecked(&pin);
      if (step != CKR_OK) TraceMessage("ProfileDotNet - Failed to verify pin id %u", u32{role});
    }
    // Wiped whether or not the steps succeeded, as it holds the new PIN.
    PinRefWipe(&pin);
    if (step != CKR_OK) allPins = false;
  }
  // Keys are deleted just when each PIN that was not skipped could be reset and verified.
  if (allPins) DeleteContainers(true);
  const u8 zeros[kMdCacheFileSize] = {};
  if (dotNet_->WriteFile("cardcf", zeros, sizeof zeros) != CKR_OK)
    TraceMessage("ProfileDotNet - Failed to reset cardcf file");
  // The result of this step is what the caller gets; failures with PINs, containers or the cardcf
  // file appear in the trace alone.
  rv = dotNet_->ForceGarbageCollection();
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to force garbage collector");
  // Has to come before LoadContainerMap, which would otherwise take the old map from the cache.
  if (cache_) cache_->Invalidate(identity_, false);
  customLoaded_ = false;
  LoadContainerMap();
  return rv;
}

CK_RV CProfileDotNet::ResetToken(PinRef* pin) {
  CK_RV rv = Prepare(pin);
  if (rv != CKR_OK) return rv;
  rv = card_->EraseCard(pin && pin->kind ? pin : nullptr);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to delete all files");
    return rv;
  }
  // Goes on past a container that cannot be deleted, unlike InitToken, and its result does not
  // stop the reset.
  DeleteContainers(false);
  rv = dotNet_->ForceGarbageCollection();
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to force garbage collector");
  if (cache_) cache_->Invalidate(identity_, false);
  // The state in memory has to follow the erased card: the records are released and the map is
  // loaded anew.
  customLoaded_ = false;
  FreeCustomRecords(-1);
  LoadContainerMap();
  return rv;
}

#include "profiles/Profile.h"

#include <algorithm>
#include <cstring>

#include "cards/Card.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/Store.h"
#include "profiles/CardCache.h"

namespace {

constexpr const char* kSection = "SmartCard";
constexpr u32 kSerialRoom = 32;
constexpr i32 kSecureMessagingDone = -1;
constexpr u32 kQualifiedPathLimit = 32;

bool IsMasterFile(const CardPath* path) {
  return path && path->length == 2 && path->value && path->value[0] == 0x3F && path->value[1] == 0x00;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CProfile::CProfile(CCard* card, CCardCache* cache, const u8* dirRecord, u32 dirRecordLength)
    : card_(card), cache_(cache) {
  if (dirRecord && dirRecordLength) dirRecord_.SetData(dirRecord, dirRecordLength);
}

CProfile::~CProfile() {
  objects_.RemoveAllObjects();
  identity_.Erase();
  dirRecord_.Erase();
  applicationPath_.Erase();
  applicationId_.Erase();
  spare_.Erase();
}

void CProfile::SetIndex(u32 index) { index_ = index; }

CK_RV CProfile::Initialize() {
  if (!card_) return CKR_FUNCTION_FAILED;
  const CK_RV rv = objects_.Initialize(kProfileFirstHandle, kProfileFirstHandle + Pkcs11MaxObjects());
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to initialize object container");
    return rv;
  }
  i32 sortMode = 2;
  GetSettingInt(kSection, "ObjectSortMode", 0, &sortMode);
  objects_.SetSortMode(static_cast<u32>(sortMode));

  char serial[kSerialRoom];
  u32 length = sizeof serial;
  if (GetSerialNumber(serial, &length) == CKR_OK && length) {
    card_->SetSerialNumber(reinterpret_cast<const u8*>(serial), length);
    // Without an identity of its own the profile would share its cached
    // data with every other card the base serves.
    if (!identity_.GetLength()) identity_.SetData(serial, length);
  }
  if (applicationPath_.GetLength())
    card_->SetApplicationPath(applicationPath_.GetData(), applicationPath_.GetLength());
  initialized_ = true;
  return CKR_OK;
}

bool CProfile::HasCapability(u8 mask) { return (capabilities_ & mask) != 0; }

void CProfile::Reload() {}

CK_RV CProfile::GetManufacturer(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  if (!manufacturer_) return card_ ? card_->GetVendor(field, length) : CKR_FUNCTION_FAILED;
  std::memset(field, ' ', length);
  std::memcpy(field, manufacturer_, std::min<size_t>(length, std::strlen(manufacturer_)));
  return CKR_OK;
}

CK_RV CProfile::GetVersion(u8* major, u8* minor) {
  if (major) *major = versionMajor_;
  if (minor) *minor = versionMinor_;
  return CKR_OK;
}

u8 CProfile::GetProfileId() { return profileId_; }

CK_RV CProfile::GetMechanismList(u32* mechanisms, u32* count) {
  if (!card_) return CKR_FUNCTION_FAILED;
  return card_->GetMechanismList(mechanisms, count);
}

CK_RV CProfile::CheckMechanism(u32 mechanism, MechanismInfo* info) {
  if (!card_) return CKR_FUNCTION_FAILED;
  const CK_RV rv = card_->GetMechanismInfo(mechanism, info);
  if (rv == CKR_OK) card_->AdjustKeySizes(mechanism, info);
  return rv;
}

const CBuffer& CProfile::GetIdentity() { return identity_; }

CK_RV CProfile::GetSerialNumberText(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  std::memset(field, ' ', length);
  if (profileId_ == 0) return card_ ? card_->GetSerialNumberText(field, length) : CKR_FUNCTION_FAILED;
  char text[64];
  u32 n = sizeof text;
  const CK_RV rv = GetSerialNumber(text, &n);
  if (rv != CKR_OK) return rv;
  n = std::min<u32>(n, sizeof text);
  // A number longer than the field keeps its last digits, as the card does.
  if (n <= length) {
    std::memcpy(field, text, n);
  } else {
    std::memcpy(field, text + (n - length), length);
  }
  return CKR_OK;
}

CK_RV CProfile::GetSerialNumber(char* text, u32* length) {
  if (!text || !length || *length == 0) return CKR_ARGUMENTS_BAD;
  char field[kSerialRoom];
  const u32 room = std::min<u32>(*length, kSerialRoom);
  const CK_RV rv = GetSerialNumberText(field, room);
  if (rv != CKR_OK) return rv;
  u32 n = room;
  while (n && field[n - 1] == ' ') --n;
  std::memcpy(text, field, n);
  *length = n;
  return CKR_OK;
}

CK_RV CProfile::SetSerialNumber(const u8*, u32, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CProfile::SetTokenInfo(const CK_TOKEN_INFO*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

void CProfile::FillTokenMemoryInfo(CK_TOKEN_INFO* info) {
  if (!info) return;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
}

CK_RV CProfile::SetVariable(const char*, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CProfile::GetVariable(const char*, char*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }

void CProfile::InvalidateCache() {
  if (cache_) cache_->Invalidate(identity_, false);
}

void CProfile::SetStateFlag(u8 mask, bool on) {
  if (on) {
    stateFlags_ |= mask;
  } else {
    stateFlags_ &= static_cast<u8>(~mask);
  }
}

bool CProfile::HasStateFlag(u8 mask) { return (stateFlags_ & mask) != 0; }

void CProfile::ClearStateFlags() {
  stateFlags_ = 0;
  ClearPinAttemptsCache();
}

CK_RV CProfile::ApplyCardContext(bool full) {
  if (full && card_) {
    if (applicationPath_.GetLength()) {
      card_->SetApplicationPath(applicationPath_.GetData(), applicationPath_.GetLength());
    }
    if (applicationId_.GetLength())
      card_->SetApplicationId(applicationId_.GetData(), applicationId_.GetLength());
  }
  selectPending_ = !applicationPath_.GetLength() && applicationId_.GetLength();
  return CKR_OK;
}

CK_RV CProfile::SelectApplication(CardPath* path) {
  if (!card_) return CKR_FUNCTION_FAILED;
  // A SELECT would end the secure-messaging session or drop the card's
  // outstanding challenge.
  if (sessionOpen_ || card_->IsChallengeMode()) return CKR_OK;
  CK_RV rv = CKR_OK;
  if (applicationPath_.GetLength()) {
    if (applicationId_.GetLength())
      card_->SetApplicationId(applicationId_.GetData(), applicationId_.GetLength());
    if (!QualifyPath(path)) {
      CardPath application{};
      if (CardPathSet(&application, applicationPath_.GetData(), applicationPath_.GetLength())) {
        rv = card_->SelectPath(&application);
        if (rv == CKR_OK) card_->NoteSelected(&application);
      } else {
        rv = CKR_FUNCTION_FAILED;
      }
    }
  } else if (applicationId_.GetLength()) {
    rv = card_->SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
  }
  selectPending_ = false;
  return rv;
}

bool CProfile::NeedsApplicationSelect(const CardPath* path) {
  if (IsMasterFile(path)) return false;
  // A pin-pad verification is bound to the selected application.
  if (pinPadVerified_) return false;
  return selectPending_ || !path || path->length <= 2;
}

bool CProfile::QualifyPath(CardPath* path) {
  if (!path || path->length != 2 || !path->value || IsMasterFile(path)) return false;
  const u32 prefix = applicationPath_.GetLength();
  if (!prefix || prefix + 2 >= kQualifiedPathLimit) return false;
  u8 bytes[kQualifiedPathLimit];
  std::memcpy(bytes, applicationPath_.GetData(), prefix);
  bytes[prefix] = path->value[0];
  bytes[prefix + 1] = path->value[1];
  return CardPathSet(path, bytes, prefix + 2);
}

CK_RV CProfile::BeginCardSession() {
  if (!card_) return CKR_FUNCTION_FAILED;
  const CK_RV rv = SelectApplication(nullptr);
  if (card_->OpenSecureMessaging()) sessionOpen_ = true;
  return rv;
}

void CProfile::EndCardSession() {
  if (card_) card_->CloseSecureMessaging();
  sessionOpen_ = false;
}

void CProfile::ForceSecureMessaging(bool onRequest) {
  if (forceSecureMessaging_ == 0) {
    i32 value = 0;
    const bool found = GetSettingInt(kSection, "ForceSecureMessaging", 0, &value);
    forceSecureMessaging_ = found && (value == 1 || value == 2) ? value : kSecureMessagingDone;
  }
  if (forceSecureMessaging_ == 2 || (forceSecureMessaging_ == 1 && onRequest)) {
    if (card_) card_->EnableSecureMessaging();
    forceSecureMessaging_ = kSecureMessagingDone;
  }
}

bool CProfile::GetSettingInt(const char* section, const char* key, u8 kind, i32* value) {
  return card_ && card_->GetSettingInt(section, key, kind, value);
}

bool CProfile::GetSettingBool(const char* section, const char* key, u8 kind, bool* value) {
  return card_ && card_->GetSettingBool(section, key, kind, value);
}

bool CProfile::GetSettingText(const char* section, const char* key, u8 kind, char* text, u32 capacity) {
  return card_ && card_->GetSettingText(section, key, kind, text, capacity);
}

void ProfileGetPinShortenKey(CCard* card, u8 key[8]) {
  if (!key) return;
  char text[64] = {};
  if (card && card->GetSettingText(kSection, "PinShortenKey", 0, text, sizeof text) &&
      std::strlen(text) == 16) {
    u8 bytes[8];
    bool valid = true;
    for (size_t i = 0; i < 8 && valid; ++i) {
      const int high = HexValue(text[2 * i]);
      const int low = HexValue(text[2 * i + 1]);
      valid = high >= 0 && low >= 0;
      if (valid) bytes[i] = static_cast<u8>(high << 4 | low);
    }
    SecureWipe(text, sizeof text);
    if (valid) {
      std::memcpy(key, bytes, 8);
      SecureWipe(bytes, sizeof bytes);
      return;
    }
    TraceMessage("Profile - Setting PinShortenKey ignored (16 hex digits expected)");
  }
  // The built-in key, put together at run time so that it is not one
  // constant in the image: the bytes of "PinShort" with each byte turned
  // by its position.
  static const char kSeed[] = "PinShort";
  for (u32 i = 0; i < 8; ++i) key[i] = static_cast<u8>(kSeed[i] ^ (0x5A + 0x11 * i));
}

void ProfileCopyPinInfo(const PinInfo& info, PinRef* pin) {
  if (!pin) return;
  if (!info.path.value || !CardPathSet(&pin->path, info.path.value, info.path.length)) {
    CardPathSet(&pin->path, nullptr, 0);
  }
  std::memcpy(pin->familyData, info.familyData, sizeof pin->familyData);
}

#include "testcard/ProfileTestCard.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cards/Card.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "testcard/CardTestCard.h"

namespace {

constexpr u8 kPuk = kPinKindUser | kPinKindUnblock;
constexpr u32 kNoMoreObjects = CKR_FUNCTION_FAILED;
constexpr u32 kSerialRoom = 32;

const u8 kApplicationPath[] = {0x3F, 0x00, 0x50, 0x00};
const u8 kCertificatePath[] = {0x3F, 0x00, 0x50, 0x00, 0x50, 0x01};
const u8 kPublicKeyPath[] = {0x3F, 0x00, 0x50, 0x00, 0x50, 0x02};

u8 kKeyId[] = {0x01};
char kCertificateLabel[] = "Test Card Certificate";
char kKeyLabel[] = "Test Card Key";
constexpr char kTokenLabel[] = "Vemox Test Card";

// Shown in the user PIN's slot; the private key is guarded by that PIN.
constexpr u32 kSlotUser = kPinKindUser;
constexpr u32 kGuardUser = u32{kPinKindUser} << kObjectGuardShift;

void FillEntry(ProfileObjectEntry* entry, u32 type, const u8* path, u32 pathLength, char* label, u32 flags) {
  *entry = ProfileObjectEntry{};
  entry->type = type;
  CardPathSet(&entry->path, path, pathLength);
  entry->id = ByteString{sizeof kKeyId, kKeyId};
  entry->label = ByteString{static_cast<u32>(std::strlen(label)), reinterpret_cast<u8*>(label)};
  entry->flags = flags;
}

}  // namespace

CProfileTestCard::CProfileTestCard(CCard* card, CCardCache* cache) : CProfile(card, cache) {
  profileId_ = kProfileId;
  manufacturer_ = "Vemox";
  versionMajor_ = 1;
  versionMinor_ = 0;
  applicationPath_.SetData(kApplicationPath, sizeof kApplicationPath);
}

CProfile* CProfileTestCard::Create(CCard* card, CCardCache* cache) {
  if (!card || !card->IsType(kTestCardFamily)) return nullptr;
  return new (std::nothrow) CProfileTestCard(card, cache);
}

CK_RV CProfileTestCard::Initialize() {
  const CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) return rv;
  char serial[kSerialRoom];
  u32 length = sizeof serial;
  if (GetSerialNumber(serial, &length) == CKR_OK) identity_.SetData(serial, length);
  return CKR_OK;
}

CK_RV CProfileTestCard::GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) {
  if (!buffer || length <= 16) return CKR_BUFFER_TOO_SMALL;
  std::memset(buffer, ' ', length);
  char text[64];
  std::snprintf(text, sizeof text, "%s%s", kTokenLabel, withSuffix && kind == kPinKindUser ? " (PIN1)" : "");
  const u32 n = static_cast<u32>(std::strlen(text));
  std::memcpy(buffer, text, n < length ? n : length);
  return CKR_OK;
}

CK_RV CProfileTestCard::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_ARGUMENTS_BAD;
  return card_->GetSerialNumber(text, length);
}

CK_RV CProfileTestCard::GetSerialNumberText(char* field, u32 length) {
  if (!field || length == 0) return CKR_ARGUMENTS_BAD;
  return card_->GetSerialNumberText(field, length);
}

u32 CProfileTestCard::GetPinCount() { return 1; }

u32 CProfileTestCard::KnownTries(u8 kind) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = kind == kPuk ? CCardTestCard::kPukReference : CCardTestCard::kPinReference;
  const u32 tries = card_->GetPinTries(&pin, false);
  PinRefWipe(&pin);
  return tries;
}

CK_RV CProfileTestCard::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (kind != kPinKindUser && kind != kPuk) return CKR_FUNCTION_NOT_SUPPORTED;
  *info = PinInfo{};
  info->storedLength = CCardTestCard::kStoredPinLength;
  info->maxLength = CCardTestCard::kStoredPinLength;
  info->padChar = CCardTestCard::kPinPad;
  info->flags = kPinFlagInitialized | kPinFlagNeedsPadding | kPinFlagCaseSensitive;
  if (kind == kPuk) {
    info->minLength = CCardTestCard::kStoredPinLength;
    info->flags |= kPinFlagUnblockingPin;
    std::snprintf(info->label, sizeof info->label, "PUK");
    return CKR_OK;
  }
  info->minLength = 4;
  std::snprintf(info->label, sizeof info->label, "User PIN");
  switch (KnownTries(kind)) {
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
  return CKR_OK;
}

CK_RV CProfileTestCard::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  if (pin->kind == kPinKindUser) {
    pin->reference = CCardTestCard::kPinReference;
  } else if (pin->kind == kPuk) {
    pin->reference = CCardTestCard::kPukReference;
  } else {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  return CKR_OK;
}

CK_RV CProfileTestCard::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (*cursor != 0) return kNoMoreObjects;
  FillEntry(entry, CKC_X_509, kCertificatePath, sizeof kCertificatePath, kCertificateLabel, kSlotUser);
  ++*cursor;
  return CKR_OK;
}

CK_RV CProfileTestCard::NextPublicKey(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (*cursor != 0) return kNoMoreObjects;
  FillEntry(entry, CKK_RSA, kPublicKeyPath, sizeof kPublicKeyPath, kKeyLabel, kSlotUser | kObjectSign);
  ++*cursor;
  return CKR_OK;
}

CK_RV CProfileTestCard::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (*cursor != 0) return kNoMoreObjects;
  // The key lives in the application DF under its reference; its public
  // half is read from the card, and it never leaves the card.
  FillEntry(entry, CKK_RSA, kApplicationPath, sizeof kApplicationPath, kKeyLabel,
            kSlotUser | kGuardUser | kObjectPrivate | kObjectCardKey | kObjectSensitive |
                kObjectAlwaysSensitive | kObjectNeverExtractable | kObjectSign);
  entry->path.reference = CCardTestCard::kKeyReference;
  ++*cursor;
  return CKR_OK;
}

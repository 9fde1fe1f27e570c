#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cards/Card.h"
#include "cards/Reader.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/BlockCipher.h"
#include "crypto/Des.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/Profile.h"

namespace {

constexpr const char* kSection = "SmartCard";
constexpr u32 kLabelRoom = 64;
constexpr u32 kTriesBytes = 4;
constexpr u32 kMechanismSha256 = 0x250;
constexpr u32 kMechanismSha384 = 0x260;
constexpr u32 kMechanismSha512 = 0x270;

// The cache service keys card values by text.
std::string IdentityText(const CBuffer& identity) {
  const char* bytes = reinterpret_cast<const char*>(identity.GetData());
  u32 n = 0;
  while (n < identity.GetLength() && bytes[n]) ++n;
  return std::string(bytes ? bytes : "", n);
}

bool IsUserKind(u8 kind) { return kind == 1 || kind == 2 || kind == 4 || kind == 8; }

// "0x" and an even number of upper-case hexadecimal digits.
bool IsRawHex(const u8* value, u32 length) {
  if (length < 4 || (length & 1) || value[0] != '0' || value[1] != 'x') return false;
  for (u32 i = 2; i < length; ++i) {
    const u8 c = value[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

u8 HexNibble(u8 c) { return c <= '9' ? static_cast<u8>(c - '0') : static_cast<u8>(c - 'A' + 10); }

// The reader learns which pin-pad operation the next command carries and
// the PIN lengths to allow.
void WritePinPadRequest(CCard* card, u8 operation, const PinInfo& info) {
  CReader* reader = card ? card->GetReader() : nullptr;
  if (!reader) return;
  if (info.flags & kPinFlagBcd) operation |= kPinPadBcd;
  reader->SetPinPadCommand(operation);
  reader->SetPinLengthLimits(static_cast<u16>(u16{info.minLength} << 8 | info.maxLength));
}

void ClearPinPadRequest(CCard* card) {
  CReader* reader = card ? card->GetReader() : nullptr;
  if (reader) reader->SetPinPadCommand(0);
}

// A value longer than the card stores: DES-CBC over the value, right
// aligned in whole blocks, IV equal to the key; the last stored bytes.
void ShortenPin(CCard* card, PinRef* pin, u32 storedLength) {
  u8 block[kPinValueSize] = {};
  const u32 size = (pin->length + 7) & ~7u;
  std::memcpy(block + (size - pin->length), pin->value, pin->length);
  u8 key[8];
  ProfileGetPinShortenKey(card, key);
  DesSchedule schedule;
  DesKeySchedule(&schedule, key);
  u8 chain[8];
  std::memcpy(chain, key, sizeof chain);
  for (u32 at = 0; at < size; at += 8) {
    for (u32 i = 0; i < 8; ++i) block[at + i] ^= chain[i];
    DesBlock(&schedule, kCipherEncrypt, block + at, block + at);
    std::memcpy(chain, block + at, sizeof chain);
  }
  std::memset(pin->value, 0, sizeof pin->value);
  std::memcpy(pin->value, block + (size - storedLength), storedLength);
  pin->length = storedLength;
  SecureWipe(block, sizeof block);
  SecureWipe(key, sizeof key);
  SecureWipe(chain, sizeof chain);
  SecureWipe(&schedule, sizeof schedule);
}

// Decimal number at *text, advancing; false without a digit.
bool ReadDecimal(const char** text, u32* value) {
  const char* p = *text;
  if (*p < '0' || *p > '9') return false;
  u32 n = 0;
  while (*p >= '0' && *p <= '9') n = n * 10 + static_cast<u32>(*p++ - '0');
  *value = n;
  *text = p;
  return true;
}

bool SelectPinPath(CCard* card, const PinInfo& info) {
  if (!info.path.length || !info.path.value) return false;
  // Often the application's own directory, which was selected just now.
  if (card->IsSelectedLast(info.path.value, info.path.length)) return true;
  CardPath path{};
  if (CardPathSet(&path, info.path.value, info.path.length)) card->SelectPath(&path);
  return true;
}

}  // namespace

CK_RV CProfile::GetPinLabelTrimmed(u8 kind, char* buffer, u32 length, bool withSuffix) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  char label[kLabelRoom];
  const CK_RV rv = GetPinLabel(kind, label, sizeof label, withSuffix);
  if (rv != CKR_OK) return rv;
  u32 n = sizeof label;
  while (n && (label[n - 1] == ' ' || label[n - 1] == 0)) --n;
  const u32 copied = n < length ? n : length;
  std::memcpy(buffer, label, copied);
  if (copied < length) buffer[copied] = 0;
  return CKR_OK;
}

CK_RV CProfile::GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) {
  if (!buffer) return CKR_ARGUMENTS_BAD;
  if (length <= 16) {
    TraceMessage("Profile - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  const char* suffix = !withSuffix ? ""
                       : kind == 1 ? " (PIN1)"
                       : kind == 2 ? " (PIN2)"
                       : kind == 4 ? " (PIN3)"
                       : kind == 8 ? " (PIN4)"
                                   : "";
  const std::string text = std::string("SmartCard") + suffix;
  std::memset(buffer, ' ', length);
  std::copy_n(text.data(), std::min<size_t>(text.size(), length), buffer);
  return CKR_OK;
}

u32 CProfile::GetPinStatusFlags(u8 kind) {
  u32 flags = IsUserKind(kind) ? GetPinState(kind) : 0;
  PinInfo info{};
  if (GetPinInfo(static_cast<u8>(kind | kPinKindUnblock), &info) == CKR_OK &&
      (info.flags & kPinFlagUnblockByKey)) {
    flags |= 0x80000000u;
  }
  return flags;
}

bool CProfile::UseChallengeResponse(u8 kind, u32* length, u32* mode) {
  char text[16] = {};
  if (!GetSettingText(kSection, "UseChallengeResponse", kind, text, sizeof text)) return false;
  const char* p = text;
  u32 number = 0;
  if (!ReadDecimal(&p, &number) || number == 0) return false;
  u32 size = 8;
  if (*p == ':') {
    ++p;
    if (!ReadDecimal(&p, &size)) size = 8;
  }
  if (length) *length = size;
  if (mode) *mode = number;
  return true;
}

bool CProfile::UseProtectedPUK(u8 kind, u32* length, bool* enabled, u32* digest) {
  char text[48] = {};
  if (!GetSettingText(kSection, "UseProtectedPUK", kind, text, sizeof text)) return false;
  const char* p = text;
  u32 number = 0;
  if (!ReadDecimal(&p, &number) || number == 0) return false;
  u32 size = 8;
  u32 mechanism = kMechanismSha256;
  if (*p == ':') {
    ++p;
    if (!ReadDecimal(&p, &size)) size = 8;
    if (*p == ':') {
      ++p;
      if (!StrCompareNoCase(p, "sha512")) {
        mechanism = kMechanismSha512;
      } else if (!StrCompareNoCase(p, "sha384")) {
        mechanism = kMechanismSha384;
      }
    }
  }
  if (length) *length = size;
  if (enabled) *enabled = true;
  if (digest) *digest = mechanism;
  return true;
}

bool CProfile::CheckPinPad(u8 kind) {
  if (kind != 1 && kind != 2) return false;
  if (!card_ || !card_->UsePinPad()) return false;
  const u32 shift = kind == 1 ? 0 : 8;
  const u32 decided = (pinPadSupport_ >> shift) & 0xFF;
  if (decided == 1) return true;
  if (decided == 2) return false;
  PinInfo info{};
  const bool known = GetPinInfo(kind, &info) == CKR_OK;
  // The pad sends what the user types: the card must take any length the
  // pad allows, padded or of one fixed length.
  const bool usable = known && ((info.flags & kPinFlagNeedsPadding) || info.minLength == info.maxLength);
  if (!usable) {
    info.label[kPinLabelSize - 1] = 0;
    TraceMessage("Profile - Pin pad not supported for pin '%s'", info.label);
  }
  pinPadSupport_ = static_cast<u16>(pinPadSupport_ | ((usable ? 1u : 2u) << shift));
  return usable;
}

u32 CProfile::GetPinExpire() {
  if (pinExpireDays_ == 0xFFFFFFFF) {
    pinExpireDays_ = 0;
    if (!CheckPinPad(1)) {
      i32 days = 0;
      if (GetSettingInt(kSection, "PinExpire", 0, &days) && days > 0) pinExpireDays_ = static_cast<u32>(days);
    }
  }
  return pinExpireDays_;
}

u32 CProfile::GetPinCount() { return 1; }

bool CProfile::HasPinKind(u8 kind) {
  const u32 count = GetPinCount();
  if (count == 0) return false;
  switch (kind) {
    case kPinKindOfficer:
    case 1:
      return true;
    case 2:
      return count >= 2;
    case 4:
      return count >= 3;
    case 8:
      return count >= 4;
    default:
      return false;
  }
}

CK_RV CProfile::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  info->minLength = 0;
  info->maxLength = 64;
  info->storedLength = 64;
  info->padChar = 0;
  info->flags = kPinFlagCaseSensitive;
  if (kind & kPinKindOfficer) {
    info->flags |= kPinFlagSoPin;
  } else if (kind & kPinKindUnblock) {
    info->flags |= kPinFlagUnblockingPin;
  }
  return CKR_OK;
}

CK_RV CProfile::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  const u8 kind = pin->kind & static_cast<u8>(~kPinKindUnblock);
  pin->reference = kind == 1 ? 1 : kind == 2 ? 2 : 0;
  return CKR_OK;
}

CK_RV CProfile::ResetPinTries(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  if (card_) card_->SetPinTries(pin, kPinTriesUnknown);
  FormatPinRecord(pin, false);
  return CKR_OK;
}

u32 CProfile::GetPinTries(PinRef* pin) {
  if (!pin) return kPinTriesUnknown;
  if (cache_) {
    u8 bytes[kTriesBytes] = {};
    u32 length = sizeof bytes;
    const std::string identity = IdentityText(identity_);
    if (cache_->GetServiceValue(identity.c_str(), CacheTriesKey(index_, pin->kind), bytes, &length) ==
            CKR_OK &&
        length == kTriesBytes) {
      u32 tries;
      std::memcpy(&tries, bytes, sizeof tries);
      return tries;
    }
  }
  return card_ ? card_->GetPinTries(pin, false) : kPinTriesUnknown;
}

u32 CProfile::GetPinState(u8 kind) {
  if (!card_) return kPinTriesUnknown;
  PinRef pin{};
  pin.kind = kind;
  if (GetPinReference(&pin) != CKR_OK) return kPinTriesUnknown;
  if (applicationPath_.GetLength())
    card_->SetApplicationPath(applicationPath_.GetData(), applicationPath_.GetLength());
  PinInfo info{};
  if (GetPinInfo(kind, &info) == CKR_OK) {
    ProfileCopyPinInfo(info, &pin);
    pin.local = (info.flags & kPinFlagLocal) ? 1 : 0;
  }
  if (!SelectPinPath(card_, info) && !(HasStateFlag(kind) && CheckPinPad(kind))) SelectApplication(nullptr);
  const u32 tries = card_->GetPinTries(&pin, true);
  StoreTries(kind, tries);
  PinRefWipe(&pin);
  return tries;
}

u32 CProfile::KnownPinState(u8 kind) {
  if (!card_) return kPinTriesUnknown;
  PinRef pin{};
  pin.kind = kind;
  if (GetPinReference(&pin) != CKR_OK) return kPinTriesUnknown;
  // The card layer's record, never a command.
  const u32 tries = card_->CCard::GetPinTries(&pin, false);
  StoreTries(kind, tries);
  PinRefWipe(&pin);
  return tries;
}

void CProfile::StoreTries(u8 kind, u32 tries) {
  if (tries == kPinTriesUnknown || !cache_) return;
  u8 bytes[kTriesBytes];
  std::memcpy(bytes, &tries, sizeof bytes);
  const std::string identity = IdentityText(identity_);
  cache_->SetServiceValue(identity.c_str(), CacheTriesKey(index_, kind), bytes, sizeof bytes);
}

void CProfile::ClearPinAttemptsCache() {
  if (!cache_) return;
  const u32 count = GetPinCount();
  if (count == 0) return;
  bool clear = true;
  GetSettingBool(kSection, "ClearPinAttemptsCache", 0, &clear);
  if (!clear) return;
  static const u8 kKinds[] = {1, 2, 4, 8};
  const std::string identity = IdentityText(identity_);
  for (u32 i = 0; i < count && i < sizeof kKinds; ++i) {
    cache_->SetServiceValue(identity.c_str(), CacheTriesKey(index_, kKinds[i]), nullptr, 0);
  }
}

CK_RV CProfile::PreparePin(u32 mode, PinRef* pin) {
  if (!pin || pin->kind == kPinKindNone || pin->prepared) return CKR_OK;
  pin->prepared = 1;

  PinInfo info{};
  CK_RV rv = GetPinInfo(pin->kind, &info);
  if (rv != CKR_OK && (pin->kind & kPinKindUnblock)) {
    info = PinInfo{};
    rv = GetPinInfo(static_cast<u8>(pin->kind & ~kPinKindUnblock), &info);
  }
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to get pin info");
    return rv;
  }
  if (pin->length > kPinValueSize) {
    TraceMessage("Profile - Pin to short or to long (%u [%u->%u])", pin->length, 0u, kPinValueSize);
    return CKR_PIN_LEN_RANGE;
  }

  bool raw = IsRawHex(pin->value, pin->length);
  if (raw) {
    const u32 bytes = (pin->length - 2) / 2;
    for (u32 i = 0; i < bytes; ++i) {
      pin->value[i] =
          static_cast<u8>(HexNibble(pin->value[2 + 2 * i]) << 4 | HexNibble(pin->value[3 + 2 * i]));
    }
    std::memset(pin->value + bytes, 0, kPinValueSize - bytes);
    pin->length = bytes;
  } else if (mode == kPinModeUnblock && (pin->kind & kPinKindUnblock) && card_ && card_->IsChallengeMode()) {
    // The answer to the card's challenge, not a typed value.
    raw = true;
  }

  if (!(info.flags & kPinFlagInitialized)) TraceMessage("Profile - WARNING: Pin NOT initialized");
  if (pin->length == 0) pin->empty = 1;
  u32 minLength = mode == kPinModeVerify ? 0 : info.minLength;
  if (!raw && (info.flags & kPinFlagNeedsPadding)) {
    while (pin->length && pin->value[pin->length - 1] == info.padChar) pin->value[--pin->length] = 0;
  }
  if (mode == kPinModeUnblock && pin->length == 0) minLength = 0;

  if (info.storedLength > kPinValueSize) {
    TraceMessage("Profile - Internal pin buffer too small");
    rv = CKR_GENERAL_ERROR;
  } else if (!raw) {
    const bool pinPad = pin->length == 0 && CheckPinPad(pin->kind);
    // An empty value is no PIN unless the pin pad collects it or it was
    // verified already: padded, it would cost the card a try.
    const bool missing = pin->length == 0 && mode == kPinModeVerify && !pin->verified;
    if (!pinPad && (missing || pin->length < minLength || pin->length > info.maxLength)) {
      bool keep = false;
      GetSettingBool("SmartCardReader", "KeepLoggedInLocked", 0, &keep);
      if (!(keep && pin->verified)) {
        TraceMessage("Profile - Pin to short or to long (%u [%u->%u])", pin->length, minLength,
                     u32{info.maxLength});
        rv = CKR_PIN_LEN_RANGE;
      }
    }
    if (rv == CKR_OK && (info.flags & kPinFlagDigitsOnly)) {
      for (u32 i = 0; i < pin->length; ++i) {
        if (pin->value[i] < '0' || pin->value[i] > '9') {
          TraceMessage("Profile - Only digits allowed in pin");
          rv = CKR_PIN_INVALID;
          break;
        }
      }
    }
    // Nothing is made of an empty value: the pin pad or the login that
    // verified it stands for it.
    if (rv == CKR_OK && pin->length) {
      if (info.appendNul && pin->length < info.storedLength &&
          pin->value[pin->length - 1] != 0) {
        pin->value[pin->length++] = 0;
      }
      if (!(info.flags & kPinFlagCaseSensitive)) {
        for (u32 i = 0; i < pin->length; ++i) {
          if (pin->value[i] >= 'a' && pin->value[i] <= 'z')
            pin->value[i] = static_cast<u8>(pin->value[i] - 0x20);
        }
      }
      if (info.flags & kPinFlagBcd) {
        const u32 digits = pin->length;
        u8 packed[kPinValueSize / 2 + 1] = {};
        for (u32 i = 0; i < digits; i += 2) {
          const u8 high = pin->value[i] & 0x0F;
          const u8 low =
              i + 1 < digits ? static_cast<u8>((pin->value[i + 1] - '0') & 0x0F) : (info.padChar & 0x0F);
          packed[i / 2] = static_cast<u8>(high << 4 | low);
        }
        u32 length = (digits + 1) / 2;
        std::memset(pin->value, 0, sizeof pin->value);
        u32 at = 0;
        if (info.flags & kPinFlagIso9564Format2) pin->value[at++] = static_cast<u8>(0x20 + digits);
        std::memcpy(pin->value + at, packed, length);
        pin->length = length + at;
        SecureWipe(packed, sizeof packed);
      } else if (info.flags & kPinFlagHalfNibbleBcd) {
        for (u32 i = 0; i < pin->length; ++i) pin->value[i] = static_cast<u8>(pin->value[i] - 0x40);
      }
      if (info.flags & kPinFlagNeedsPadding) {
        while (pin->length < info.storedLength) pin->value[pin->length++] = info.padChar;
      }
      if (info.flags & kPinFlagSha1) {
        u8 digest[kSha1Length];
        Sha1State state;
        Sha1Init(&state);
        Sha1Update(&state, pin->value, pin->length);
        Sha1Final(&state, digest);
        const u32 length = info.storedLength < kSha1Length ? info.storedLength : kSha1Length;
        std::memset(pin->value, 0, sizeof pin->value);
        std::memcpy(pin->value, digest, length);
        pin->length = length;
        SecureWipe(digest, sizeof digest);
        SecureWipe(&state, sizeof state);
      } else if ((info.flags & kPinFlagDesShortened) && pin->length > info.storedLength) {
        ShortenPin(card_, pin, info.storedLength);
      }
    }
  }

  if (rv == CKR_OK) {
    rv = GetPinReference(pin);
    if (rv != CKR_OK) {
      TraceMessage("Profile - Failed to get pin reference");
      return rv;
    }
  }
  ProfileCopyPinInfo(info, pin);
  pin->local = (info.flags & kPinFlagLocal) ? 1 : 0;
  return rv;
}

CK_RV CProfile::VerifyPin(PinRef* pin, bool select) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  if (!card_) return CKR_FUNCTION_FAILED;
  CK_RV rv = PreparePin(kPinModeVerify, pin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to format pin");
    return rv;
  }
  PinInfo info{};
  rv = GetPinInfo(pin->kind, &info);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to get pin info");
    return rv;
  }
  rv = GetPinReference(pin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to get pin reference");
    return rv;
  }
  ProfileCopyPinInfo(info, pin);
  pin->info = &info;
  pin->local = (info.flags & kPinFlagLocal) ? 1 : 0;
  if (select) {
    SelectApplication(nullptr);
    SelectPinPath(card_, info);
  }
  const bool pinPad = pin->empty && CheckPinPad(pin->kind);
  if (pinPad) WritePinPadRequest(card_, kPinPadVerify, info);
  rv = card_->VerifyPinChecked(pin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to verify pin");
  } else {
    pin->verified = 1;
    if (pinPad && !(info.flags & kPinFlagBcd)) pinPadVerified_ = true;
  }
  ClearPinPadRequest(card_);
  pin->info = nullptr;
  return rv;
}

CK_RV CProfile::ChangePin(PinRef* oldPin, PinRef* newPin) {
  if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
  if (!card_) return CKR_FUNCTION_FAILED;
  CK_RV rv = PreparePin(kPinModeVerify, oldPin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to format old pin");
    return rv;
  }
  rv = PreparePin(kPinModeNew, newPin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to format new pin");
    return rv;
  }
  PinInfo info{};
  rv = GetPinInfo(oldPin->kind, &info);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to get pin info");
    return rv;
  }
  if (info.flags & kPinFlagChangeDisabled) {
    TraceMessage("Profile - Pin change disabled");
    return CKR_FUNCTION_FAILED;
  }
  rv = GetPinReference(oldPin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to get pin reference");
    return rv;
  }
  const u8 local = (info.flags & kPinFlagLocal) ? 1 : 0;
  oldPin->info = &info;
  newPin->info = &info;
  oldPin->local = local;
  newPin->local = local;
  ProfileCopyPinInfo(info, oldPin);
  SelectApplication(nullptr);
  SelectPinPath(card_, info);
  if (oldPin->empty && newPin->empty && CheckPinPad(oldPin->kind))
    WritePinPadRequest(card_, kPinPadChange, info);
  rv = card_->ChangePin(oldPin, newPin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to change pin");
  } else {
    newPin->verified = 1;
    const bool differs =
        oldPin->length != newPin->length || std::memcmp(oldPin->value, newPin->value, oldPin->length) != 0;
    if (oldPin->kind != kPinKindOfficer && differs) ResetPinTries(newPin);
  }
  ClearPinPadRequest(card_);
  oldPin->info = nullptr;
  newPin->info = nullptr;
  GetPinState(oldPin->kind);
  return rv;
}

CK_RV CProfile::UnlockPin(PinRef* puk, PinRef* pin) {
  if (!puk || !pin) return CKR_ARGUMENTS_BAD;
  if (!card_) return CKR_FUNCTION_FAILED;
  CK_RV rv = PreparePin(kPinModeUnblock, puk);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to format puk");
    return rv;
  }
  rv = PreparePin(kPinModeUnblock, pin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to format pin");
    return rv;
  }
  PinInfo info{};
  rv = GetPinInfo(pin->kind, &info);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to get pin info");
    return rv;
  }
  if (info.flags & kPinFlagUnblockDisabled) {
    TraceMessage("Profile - Pin unlock disabled");
    return CKR_FUNCTION_FAILED;
  }
  rv = GetPinReference(pin);
  if (rv != CKR_OK) return rv;
  if (GetPinReference(puk) != CKR_OK) puk->reference = pin->reference;
  ProfileCopyPinInfo(info, pin);
  pin->info = &info;
  pin->local = (info.flags & kPinFlagLocal) ? 1 : 0;
  SelectApplication(nullptr);
  SelectPinPath(card_, info);
  if (puk->empty && pin->empty && CheckPinPad(pin->kind)) WritePinPadRequest(card_, kPinPadUnlock, info);
  rv = card_->UnblockPin(puk, pin);
  if (rv != CKR_OK) {
    TraceMessage("Profile - Failed to unlock pin");
  } else {
    ResetPinTries(pin);
  }
  ClearPinPadRequest(card_);
  pin->info = nullptr;
  GetPinState(pin->kind);
  return rv;
}

CK_RV CProfile::VerifyChallenge(const ByteString* response) {
  if (!response) return CKR_ARGUMENTS_BAD;
  if (!card_) return CKR_FUNCTION_FAILED;
  const CK_RV rv = card_->ExternalAuthenticateRecord(response);
  if (rv != CKR_OK) TraceMessage("Profile - Failed to verify challenge");
  return rv;
}

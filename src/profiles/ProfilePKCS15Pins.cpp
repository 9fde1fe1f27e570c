#include <algorithm>
#include <cstring>

#include "cards/Card.h"
#include "core/NumberText.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfilePKCS15.h"
#include "system/OsTime.h"

namespace {

constexpr const char* kPkcs15Section = "SmartCard PKCS15";
constexpr u8 kPinFlagsSoPin = 0x01;
constexpr u8 kPinFlagsUnblockingPin = 0x02;
constexpr u8 kPinFlagsLocal = 0x40;
constexpr u32 kPinTypeBcd = 0;
constexpr u32 kPinTypeAsciiNumeric = 1;
constexpr u32 kPinTypeUtf8 = 2;
constexpr u32 kPinTypeHalfNibbleBcd = 3;
constexpr u32 kPinTypeIso9564 = 4;
constexpr u32 kSecondsPerDay = 86400;
constexpr u8 kAccessExecute = 0x20;
constexpr u8 kAccessUpdate = 0x40;
const char kNeverChanged[] = "00000000000000Z";

u8 FirstFlags(const Pkcs15AuthObjectEntry& entry) {
  return entry.pin.pinFlags.length ? entry.pin.pinFlags.data[0] : 0;
}

bool IsPin(const Pkcs15AuthObjectEntry& entry) { return entry.kind == kPkcs15AuthPin; }

bool IsUserPin(const Pkcs15AuthObjectEntry& entry) {
  return IsPin(entry) && !(FirstFlags(entry) & (kPinFlagsSoPin | kPinFlagsUnblockingPin));
}

bool SameBytes(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (!a.length || std::memcmp(a.data, b.data, a.length) == 0);
}

u32 UserNumber(u8 kind) {
  switch (kind & 0x0F) {
    case 0x02:
      return 2;
    case 0x04:
      return 3;
    case 0x08:
      return 4;
    default:
      return 1;
  }
}

u8 SlotOfCount(u32 count) {
  switch (count) {
    case 1:
      return 0x01;
    case 2:
      return 0x02;
    case 3:
      return 0x04;
    case 4:
      return 0x08;
    default:
      return 0;
  }
}

// PinFlags carry the bits from the top; PinInfo flags from the bottom.
u32 ReverseByte(u8 byte) {
  u32 out = 0;
  for (u32 i = 0; i < 8; ++i) {
    if (byte & (0x80 >> i)) out |= 1u << i;
  }
  return out;
}

}  // namespace

CK_RV CProfilePKCS15::FindPinObject(u8 kind, u32* index) {
  if (!index || tablesMissing_) return CKR_ARGUMENTS_BAD;
  const Pkcs15AuthObjectEntry* table = tables_->authObjects;
  u32 found = kPkcs15TableEntries;
  if (kind & kPinKindOfficer) {
    for (u32 i = 0; i < kPkcs15TableEntries && found == kPkcs15TableEntries; ++i) {
      if (IsPin(table[i]) && (FirstFlags(table[i]) & kPinFlagsSoPin)) found = i;
    }
  } else {
    u32 wanted = UserNumber(kind);
    for (u32 i = 0; i < kPkcs15TableEntries && found == kPkcs15TableEntries; ++i) {
      if (IsUserPin(table[i]) && --wanted == 0) found = i;
    }
  }
  if (found == kPkcs15TableEntries) {
    TraceMessage("PKCS15 - Failed to locate the pin");
    return CKR_DEVICE_ERROR;
  }
  if (!(kind & kPinKindUnblock)) {
    *index = found;
    return CKR_OK;
  }
  const DerValue& unblockedBy = table[found].common.authId;
  u32 after = kPkcs15TableEntries;
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    if (!IsPin(table[i]) || !(FirstFlags(table[i]) & kPinFlagsUnblockingPin)) continue;
    if (after == kPkcs15TableEntries && i > found) after = i;
    if (unblockedBy.length && SameBytes(table[i].authId, unblockedBy)) {
      *index = i;
      return CKR_OK;
    }
  }
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    if (IsPin(table[i]) && unblockedBy.length && SameBytes(table[i].authId, unblockedBy)) {
      *index = i;
      return CKR_OK;
    }
  }
  TraceMessage("PKCS15 - Failed to locate the puk");
  if (after == kPkcs15TableEntries) return CKR_DEVICE_ERROR;
  TraceMessage("PKCS15 - Will take first puk after pin object as default");
  *index = after;
  return CKR_OK;
}

u32 CProfilePKCS15::GetPinCount() {
  if (tablesMissing_) return 0;
  u32 count = 0;
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) count += IsUserPin(tables_->authObjects[i]) ? 1 : 0;
  return count;
}

CK_RV CProfilePKCS15::GetPinSlotForAuthId(const DerValue& authId, u8* slot, const DerValue* rules) {
  if (!slot || tablesMissing_) return CKR_ARGUMENTS_BAD;
  const Pkcs15AuthObjectEntry* table = tables_->authObjects;
  DerValue wanted = authId;
  if (!authId.length && rules && rules->length) {
    *slot = 0x01;
    Pkcs15AccessRules decoded{};
    if (DerPkcs15DecodeAccessRules(&decoded, rules->data, rules->length) != kDerOk) return CKR_OK;
    bool decided = false;
    for (u32 r = 0; r < decoded.count && r < kPkcs15AccessRules && !decided; ++r) {
      const Pkcs15AccessRule& rule = decoded.rules[r];
      if (!rule.accessMode.length || !(rule.accessMode.data[0] & (kAccessExecute | kAccessUpdate))) continue;
      const Pkcs15SecurityCondition& condition = rule.condition;
      if (condition.kind == kPkcs15ConditionAuthId) {
        wanted = condition.authId;
        decided = true;
      } else if (condition.kind == kPkcs15ConditionOr) {
        for (u32 n = 0; n < condition.count && n < kPkcs15ConditionNodes && !decided; ++n) {
          if (condition.nodes[n].kind != kPkcs15ConditionAuthId) continue;
          for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
            if (IsPin(table[i]) && SameBytes(table[i].authId, condition.nodes[n].authId)) {
              wanted = condition.nodes[n].authId;
              decided = true;
              break;
            }
          }
        }
      }
    }
    if (!decided) return CKR_OK;
  }
  // A failure leaves the caller's slot as it was.
  u32 users = 0;
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    if (!IsPin(table[i])) continue;
    if (IsUserPin(table[i])) ++users;
    if (!SameBytes(table[i].authId, wanted) || !wanted.length) continue;
    if (FirstFlags(table[i]) & kPinFlagsSoPin) {
      *slot = kPinKindOfficer;
      return CKR_OK;
    }
    const u8 bit = SlotOfCount(users);
    if (!bit) {
      TraceMessage("PKCS15 - Maximum 4 pin objects supported");
      return CKR_DEVICE_ERROR;
    }
    *slot = bit;
    return CKR_OK;
  }
  *slot = 0x01;
  return CKR_OK;
}

bool CProfilePKCS15::IsObjectOfPin(const DerValue& authId, u8 kind) {
  u8 slot = 0;
  return GetPinSlotForAuthId(authId, &slot, nullptr) == CKR_OK && slot == kind;
}

bool CProfilePKCS15::HasAccessRuleForPin(const DerValue& authId, u32 bit, const DerValue& rules) {
  Pkcs15AccessRules decoded{};
  if (!rules.length || DerPkcs15DecodeAccessRules(&decoded, rules.data, rules.length) != kDerOk) return false;
  const u32 byte = bit / 8;
  const u8 mask = static_cast<u8>(0x80 >> (bit % 8));
  for (u32 r = 0; r < decoded.count && r < kPkcs15AccessRules; ++r) {
    const Pkcs15AccessRule& rule = decoded.rules[r];
    if (rule.accessMode.length <= byte || !(rule.accessMode.data[byte] & mask)) continue;
    if (rule.condition.kind != kPkcs15ConditionAuthId) continue;
    return SameBytes(rule.condition.authId, authId);
  }
  return false;
}

u8 CProfilePKCS15::GetDefaultPukReference(u8 kind) {
  char text[6] = {};
  if (!GetSettingText(kPkcs15Section, "DefaultRefPUK", static_cast<u8>(kind & 0x0F), text, sizeof text))
    return 0;
  return static_cast<u8>(TextToNumber(text));
}

u8 CProfilePKCS15::GetPinCardReference(u8 kind) {
  u32 index = 0;
  if (FindPinObject(kind, &index) == CKR_OK && tables_->authObjects[index].pin.pinReference.present) {
    // A configured unblocking reference still wins over the AODF's.
    if (!(kind & kPinKindUnblock) || !GetDefaultPukReference(kind))
      return static_cast<u8>(tables_->authObjects[index].pin.pinReference.value);
  }
  u8 reference = static_cast<u8>(kind & 0x0F);
  if (!(kind & kPinKindUnblock)) return reference;
  u32 pinIndex = 0;
  if (FindPinObject(static_cast<u8>(kind & ~kPinKindUnblock), &pinIndex) != CKR_OK) return reference;
  const Pkcs15AuthObjectEntry& pin = tables_->authObjects[pinIndex];
  if (const u8 configured = GetDefaultPukReference(kind)) {
    reference = configured;
  } else if (pin.common.authId.length == 1) {
    reference = pin.common.authId.data[0];
  } else if (pin.pin.pinReference.present) {
    reference = static_cast<u8>(pin.pin.pinReference.value);
  }
  if (FirstFlags(pin) & kPinFlagsLocal) reference |= 0x80;
  return reference;
}

CK_RV CProfilePKCS15::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  pin->reference = GetPinCardReference(pin->kind);
  return CKR_OK;
}

CK_RV CProfilePKCS15::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  *info = PinInfo{};
  if (tablesMissing_) return CKR_HOST_MEMORY;
  u32 index = 0;
  bool pinForUnblock = false;
  CK_RV rv = FindPinObject(kind, &index);
  if (rv != CKR_OK) {
    if (kind == kPinKindOfficer) {
      info->minLength = 8;
      info->maxLength = 24;
      info->storedLength = 24;
      info->padChar = 0;
      info->flags = 0x91;
      return CKR_OK;
    }
    if (!(kind & kPinKindUnblock)) {
      TraceMessage("PKCS15 - Failed to get pin location in EF(AODF)");
      return rv;
    }
    rv = FindPinObject(static_cast<u8>(kind & 0x0F), &index);
    if (rv != CKR_OK) {
      TraceMessage("PKCS15 - Failed to get puk location in EF(AODF)");
      return rv;
    }
    pinForUnblock = true;
  }
  const Pkcs15AuthObjectEntry& entry = tables_->authObjects[index];
  const Pkcs15PinAttributes& pin = entry.pin;
  info->flags = ReverseByte(FirstFlags(entry));

  if (const u32 days = GetPinExpire()) {
    if (pin.lastPinChange.length == sizeof kNeverChanged - 1 &&
        std::memcmp(pin.lastPinChange.data, kNeverChanged, pin.lastPinChange.length) == 0) {
      info->flags |= kPinFlagExpired;
    } else if (kind == kPinKindUser && index_ == 0) {
      const u32 changed = ReadUpdateCounter(0);
      const i64 now = OsGetTime(nullptr);
      if (changed == 0 || changed == kPkcs15CounterUnread ||
          static_cast<i64>(changed) + static_cast<i64>(days) * kSecondsPerDay < now) {
        TraceMessage("PKCS15 - Internal pin expire");
        info->flags |= kPinFlagExpired;
      }
    }
  }

  const u32 type = pin.pinType.present ? pin.pinType.value : kPinTypeUtf8;
  switch (type) {
    case kPinTypeAsciiNumeric:
      info->flags |= 0x100;
      break;
    case kPinTypeBcd:
      info->flags |= 0x300;
      break;
    case kPinTypeHalfNibbleBcd:
      info->flags |= 0x500;
      break;
    case kPinTypeIso9564:
      info->flags |= 0x40300;
      break;
    default:
      break;
  }

  const u32 stored = pin.storedLength.value;
  u32 maximum = stored;
  if (pin.maxLength.present) {
    maximum = pin.maxLength.value;
  } else if (type == kPinTypeIso9564) {
    maximum = stored < 8 ? 2 * stored - 2 : 12;
  } else if (type == kPinTypeBcd) {
    maximum = 2 * stored;
  }
  info->minLength = static_cast<u8>(std::min<u32>(pin.minLength.value, 0xFF));
  info->storedLength = static_cast<u8>(std::min<u32>(stored, 0xFF));
  info->maxLength = static_cast<u8>(std::min<u32>(maximum, 0xFF));
  if (pin.padChar.length) info->padChar = pin.padChar.data[0];
  info->path = ByteString{pin.path.path.length, const_cast<u8*>(pin.path.path.data)};
  const u32 labelLength = std::min<u32>(entry.common.label.length, kPinLabelSize - 1);
  if (labelLength) std::memcpy(info->label, entry.common.label.data, labelLength);
  info->label[labelLength] = 0;

  PinRef probe{};
  probe.kind = kind;
  if (GetPinReference(&probe) == CKR_OK) {
    const u32 tries = GetPinTries(&probe);
    if (tries == 0) {
      info->flags |= kPinFlagNoTryLeft;
    } else if (tries == 1) {
      info->flags |= kPinFlagOneTryLeft;
    } else if (tries == 2) {
      info->flags |= kPinFlagTwoTriesLeft;
    }
  }
  PinRefWipe(&probe);

  if (pinForUnblock) {
    info->flags &= ~(kPinFlagExpired | kPinFlagChangeDisabled);
    info->flags |= kPinFlagUnblockDisabled;
  } else if ((kind == kPinKindOfficer || (kind & kPinKindUnblock)) &&
             !(info->flags & (kPinFlagCaseSensitive | kPinFlagDigitsOnly)) && info->minLength <= 8 &&
             info->maxLength >= 8) {
    info->flags |= kPinFlagUnblockByKey;
  }
  return CKR_OK;
}

CK_RV CProfilePKCS15::GetPinLabel(u8 kind, char* buffer, u32 length, bool withSuffix) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  if (!label_) {
    TraceMessage("PKCS15 - Label not read");
    return CKR_GENERAL_ERROR;
  }
  u32 n = static_cast<u32>(std::strlen(label_));
  while (n > 1 && label_[n - 1] == ' ') --n;
  u32 reserve = 0;
  if (!tablesMissing_) {
    for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
      if (tables_->authObjects[i].kind)
        reserve = std::max(reserve, tables_->authObjects[i].common.label.length);
    }
  }
  reserve = std::min(reserve, length > 10 ? length - 10 : 0);
  if (n + 3 + reserve > length) n = length > reserve + 3 ? length - reserve - 3 : 0;

  std::memset(buffer, ' ', length);
  PinInfo info{};
  if (withSuffix && n + 3 < length && GetPinInfo(kind, &info) == CKR_OK) {
    u32 pinLength = static_cast<u32>(std::strlen(info.label));
    pinLength = std::min(pinLength, length - n - 3);
    std::memcpy(buffer, label_, n);
    buffer[n] = ' ';
    buffer[n + 1] = '(';
    std::memcpy(buffer + n + 2, info.label, pinLength);
    buffer[n + 2 + pinLength] = ')';
    return CKR_OK;
  }
  std::memcpy(buffer, label_, std::min(n, length));
  return CKR_OK;
}

CK_RV CProfilePKCS15::ResetPinTries(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  if (card_) card_->SetPinTries(pin, kPinTriesUnknown);
  if (pin->kind == kPinKindUser) FormatPinRecord(pin, false);
  return CKR_OK;
}

CK_RV CProfilePKCS15::VerifyPin(PinRef* pin, bool select) {
  const CK_RV rv = CProfile::VerifyPin(pin, select);
  if (rv == CKR_OK && pin && pin->kind == kPinKindUser) CheckUpdateCounter(pin);
  return rv;
}

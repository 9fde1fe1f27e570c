#include <cstring>
#include <mutex>
#include <string>

#include "cards/Card.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/Profile.h"
#include "tokens/HandlerSC.h"
#include "tokens/TokenCache.h"

namespace {

constexpr u8 kLoginContext = 0x40;
constexpr u32 kIdentityText = 128;

u32 StateIndex(u32 slot) { return slot % kHandlerSlotsPerReader; }
bool IsMainSlot(u32 slot) { return slot && (slot - 1) % kHandlerSlotsPerReader == 0; }
bool IsUserKind(u8 kind) { return kind == 1 || kind == 2 || kind == 4 || kind == 8; }

// The card's own verdict on the value, as opposed to a failure to ask it.
bool IsRefusal(CK_RV rv) {
  return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE;
}

bool SetPinValue(PinRef* pin, const CBuffer& value) {
  if (value.GetLength() > kPinValueSize) return false;
  pin->length = value.GetLength();
  if (pin->length) std::memcpy(pin->value, value.GetData(), pin->length);
  pin->empty = pin->length == 0;
  return true;
}

// Cards without a serial number all answer "0" or nothing: such a value
// would take one card for another.
bool IsDistinctIdentity(const CBuffer& identity) {
  return identity.GetLength() && !(identity.GetLength() == 1 && identity.GetByte(0) == '0');
}

// The copy of a PIN that a profile call takes; wiped when it goes.
struct PinCopy {
  PinRef ref = {};
  ~PinCopy() { PinRefWipe(&ref); }
};

}  // namespace

u8 CHandlerSC::GetLoginPinKind(u32 slot, u32* userType) {
  u32 type = userType ? *userType : kHandlerAnyUser;
  const u8 loginKind = records_[StateIndex(slot)].loginKind;
  if (type == kHandlerAnyUser) {
    type = loginKind == kPinKindOfficer ? CKU_SO
           : loginKind == kLoginContext ? CKU_CONTEXT_SPECIFIC
                                        : CKU_USER;
    if (userType) *userType = type;
  }
  if (type == CKU_SO) return kPinKindOfficer;
  u8 kind = GetPinReference(slot, true);
  if (type == CKU_CONTEXT_SPECIFIC) kind |= kPinKindUnblock;
  return kind;
}

void CHandlerSC::FillLoginRecord(u32 slot, PinRef* pin, u32* userType) {
  std::memset(pin, 0, sizeof *pin);
  const HandlerSlotState& record = records_[StateIndex(slot)];
  const u8* value = nullptr;
  u32 length = 0;
  switch (record.loginKind) {
    case 0:
      return;
    case kPinKindOfficer:
      pin->kind = kPinKindOfficer;
      value = record.soPin;
      length = record.soPinLength;
      if (userType) *userType = CKU_SO;
      break;
    case kLoginContext:
      pin->kind = kLoginContext;
      value = record.contextPin;
      length = record.contextPinLength;
      if (userType) *userType = CKU_CONTEXT_SPECIFIC;
      break;
    default:
      pin->kind = GetPinReference(slot, true);
      value = record.userPin;
      length = record.userPinLength;
      if (userType) *userType = CKU_USER;
      break;
  }
  pin->length = length;
  std::memcpy(pin->value, value, length);
}

CK_RV CHandlerSC::GetLoginRecord(u32 slot, PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  u32 type = kHandlerAnyUser;
  FillLoginRecord(slot, pin, &type);
  if (pin->kind) pin->verified = IsLoggedIn(slot, type, nullptr);
  return CKR_OK;
}

bool CHandlerSC::EntryIdentity(u32 slot, char* text, u32 size) {
  text[0] = 0;
  CProfile* profile = ProfileOf(slot);
  if (!profile || !cache_) return false;
  const CBuffer& identity = profile->GetIdentity();
  if (identity.GetLength() == 0 || identity.GetLength() >= size) return false;
  if (!IsDistinctIdentity(identity)) return false;
  std::memcpy(text, identity.GetData(), identity.GetLength());
  text[identity.GetLength()] = 0;
  return text[0] != 0;
}

CK_RV CHandlerSC::SetLoginRecord(u32 slot, u32 userType, const CBuffer* pin, bool store) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  HandlerSlotState& record = records_[StateIndex(slot)];
  if (record.loginKind != 0 && record.loginKind != userType) ClearLoginRecord(slot, false);
  const u32 length = pin ? pin->GetLength() : 0;
  const u8* bytes = pin ? pin->GetData() : nullptr;
  if (length > kPinValueSize) return CKR_PIN_LEN_RANGE;
  switch (userType) {
    case CKU_USER: {
      SecureWipe(record.userPin, sizeof record.userPin);
      if (length) std::memcpy(record.userPin, bytes, length);
      record.userPinLength = length;
      record.loginKind = GetPinReference(slot, false);
      CProfile* profile = ProfileOf(slot);
      if (!profile) break;
      char identity[kIdentityText];
      if (store && IsMainSlot(slot) && !profile->CheckPinPad(record.loginKind) &&
          EntryIdentity(slot, identity, sizeof identity))
        cache_->SetServiceValue(identity, kCacheKindUserPin, length ? bytes : nullptr, length);
      profile->SetStateFlag(record.loginKind, true);
      profile->ForceSecureMessaging(true);
      break;
    }
    case CKU_CONTEXT_SPECIFIC:
      SecureWipe(record.contextPin, sizeof record.contextPin);
      if (length) std::memcpy(record.contextPin, bytes, length);
      record.contextPinLength = length;
      record.loginKind = kLoginContext;
      break;
    case CKU_SO:
      SecureWipe(record.soPin, sizeof record.soPin);
      if (length) std::memcpy(record.soPin, bytes, length);
      record.soPinLength = length;
      record.loginKind = kPinKindOfficer;
      break;
    default:
      return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

void CHandlerSC::ClearLoginRecord(u32 slot, bool all) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The cross-process entry belongs to the main slot.
  const u32 main = slot ? slot - (slot - 1) % kHandlerSlotsPerReader : 1;
  const u32 entrySlot = all ? main : slot;
  if (GetPinReference(entrySlot, true) == kPinKindUser) RestoreCachedPin(entrySlot, true);
  CProfile* profile = ProfileOf(slot);
  if (all) {
    for (CProfile* each : profiles_)
      if (each) each->ClearStateFlags();
    SecureWipe(records_, sizeof records_);
  } else {
    if (profile) profile->SetStateFlag(GetPinReference(slot, true), false);
    SecureWipe(&records_[StateIndex(slot)], sizeof(HandlerSlotState));
  }
}

bool CHandlerSC::RecordShowsLogin(u32 slot, u32 userType) const {
  const u8 kind = records_[StateIndex(slot)].loginKind;
  switch (userType) {
    case CKU_SO:
      return kind == kPinKindOfficer;
    case CKU_USER:
      return IsUserKind(kind);
    case CKU_CONTEXT_SPECIFIC:
      return kind == kLoginContext;
    case kHandlerAnyUser:
      return kind != 0;
    default:
      return false;
  }
}

CK_RV CHandlerSC::VerifyForeignPin(u32 slot, CProfile* profile, const u8* pin, u32 length) {
  const u32 i = StateIndex(slot);
  if (length == 0 || length > kPinValueSize) return CKR_PIN_LEN_RANGE;
  if (refusedPinLength_[i] == length && std::memcmp(refusedPin_[i], pin, length) == 0)
    return CKR_PIN_INCORRECT;
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  // The card may have another profile's application selected.
  if (GetProfile(slot, nullptr) != profile) {
    Leave(slot, kLeavePlain);
    return CKR_TOKEN_NOT_PRESENT;
  }
  PinCopy copy;
  copy.ref.kind = GetPinReference(slot, false);
  copy.ref.length = length;
  std::memcpy(copy.ref.value, pin, length);
  const CK_RV rv = profile->VerifyPin(&copy.ref, true);
  if (IsRefusal(rv)) {
    std::memcpy(refusedPin_[i], pin, length);
    refusedPinLength_[i] = length;
  }
  Leave(slot, kLeavePlain);
  return rv;
}

bool CHandlerSC::IsLoggedIn(u32 slot, u32 userType, const CBuffer* pin) {
  bool result = false;
  bool badPin = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    HandlerSlotState& record = records_[StateIndex(slot)];
    CProfile* profile = ProfileOf(slot);
    char identity[kIdentityText];
    if (userType == CKU_USER && IsMainSlot(slot) && profile &&
        !profile->CheckPinPad(GetPinReference(slot, true)) &&
        EntryIdentity(slot, identity, sizeof identity)) {
      u8 cached[kPinValueSize];
      u32 length = sizeof cached;
      CK_RV rv = cache_->GetServiceValue(identity, kCacheKindUserPin, cached, &length);
      // A miss while the service answers means that nobody holds the login.
      if (rv != CKR_OK && cache_->IsServiceAvailable()) {
        length = 0;
        rv = CKR_OK;
      }
      if (rv == CKR_OK && length > kPinValueSize) length = 0;
      if (rv == CKR_OK && length > 0 &&
          (length != record.userPinLength || std::memcmp(cached, record.userPin, length) != 0)) {
        // Another process logged in with this card; the value counts only
        // once this card took it.
        const CK_RV verified = VerifyForeignPin(slot, profile, cached, length);
        if (verified == CKR_OK) {
          if (record.userPinLength) TraceMessage("HandlerSC - Updated PIN from cache");
          record.loginKind = 0;
          CBuffer value;
          value.SetData(cached, length);
          SetLoginRecord(slot, CKU_USER, &value, false);
          value.Erase();
        } else if (IsRefusal(verified)) {
          TraceMessage("HandlerSC - PIN from cache refused by the card");
          cache_->SetServiceValue(identity, kCacheKindUserPin, nullptr, 0);
        }
      } else if (rv == CKR_OK && length == 0 && record.loginKind == kPinKindUser) {
        TraceMessage("HandlerSC - PIN missing in cache (assume logout from another process and clear PIN)");
        record.loginKind = 0;
      }
      SecureWipe(cached, sizeof cached);
    }
    result = RecordShowsLogin(slot, userType);
    if (result && pin) {
      PinCopy copy;
      FillLoginRecord(slot, &copy.ref, nullptr);
      result = copy.ref.length == pin->GetLength() &&
               (pin->GetLength() == 0 || std::memcmp(copy.ref.value, pin->GetData(), pin->GetLength()) == 0);
      badPin = !result;
    }
  }
  if (badPin) {
    TraceMessage("HandlerSC - Auto logoff (bad pin)");
    Logout(slot, false);
  }
  return result;
}

CK_RV CHandlerSC::Login(u32 slot, u32 userType, const CBuffer& pin) {
  if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
    return CKR_USER_TYPE_INVALID;
  if (pin.GetLength() > kPinValueSize) return CKR_PIN_LEN_RANGE;
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) rv = CheckExternalUpdate(slot);
  CStoreObject* store = nullptr;
  CProfile* profile = rv == CKR_OK ? GetProfile(slot, &store) : nullptr;
  if (rv == CKR_OK && !profile) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv != CKR_OK) {
    Leave(slot, kLeavePlain);
    return rv;
  }
  {
    PinCopy none;
    LoadObjects(slot, profile, &none.ref, kLoadAll);
  }
  profile->ForceSecureMessaging(true);
  PinCopy copy;
  u32 type = userType;
  copy.ref.kind = GetLoginPinKind(slot, &type);
  SetPinValue(&copy.ref, pin);
  ClearLoginRecord(slot, false);
  rv = profile->VerifyPin(&copy.ref, true);
  if (rv == CKR_OK) {
    TraceMessage("HandlerSC - Slot %u logged in", slot);
    rv = SetLoginRecord(slot, type, &pin, true);
    if (profile->GetProfileId() == 2) LoadObjects(slot, profile, &copy.ref, kLoadAll);
  }
  AfterCardOperation(slot, profile, rv);
  Leave(slot, rv == CKR_OK ? kLeaveLogin : kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::LoginWithResponse(u32 slot, u32 userType, const CBuffer& response) {
  if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
    return CKR_USER_TYPE_INVALID;
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = EnsureCard();
  CProfile* profile = rv == CKR_OK ? GetProfile(slot, nullptr) : nullptr;
  if (rv == CKR_OK && !profile) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv == CKR_OK) {
    u32 type = userType;
    GetLoginPinKind(slot, &type);
    ClearLoginRecord(slot, false);
    ByteString bytes = {response.GetLength(), const_cast<u8*>(response.GetData())};
    rv = profile->VerifyChallenge(&bytes);
    if (rv == CKR_OK) {
      TraceMessage("HandlerSC - Slot %u logged in", slot);
      rv = SetLoginRecord(slot, type, nullptr, true);
    }
  }
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::Logout(u32 slot, bool internal) {
  if (!internal && !Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = CKR_TOKEN_NOT_PRESENT;
  if (ProfileOf(slot)) {
    ClearLoginRecord(slot, false);
    TraceMessage("HandlerSC - Slot %u logged out", slot);
    rv = CKR_OK;
  }
  if (!internal) Leave(slot, kLeaveLogout);
  return rv;
}

CK_RV CHandlerSC::SetPin(u32 slot, u32 userType, const CBuffer& oldPin, const CBuffer& newPin) {
  if (userType != CKU_SO && userType != CKU_USER && userType != CKU_CONTEXT_SPECIFIC)
    return CKR_USER_TYPE_INVALID;
  if (oldPin.GetLength() > kPinValueSize || newPin.GetLength() > kPinValueSize) return CKR_PIN_LEN_RANGE;
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) rv = CheckExternalUpdate(slot);
  CProfile* profile = rv == CKR_OK ? GetProfile(slot, nullptr) : nullptr;
  if (rv == CKR_OK && !profile) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv != CKR_OK) {
    Leave(slot, kLeavePlain);
    return rv;
  }
  const bool session = profile->GetPinExpire() != 0 && IsMainSlot(slot);
  if (session) profile->BeginCardSession();
  profile->ForceSecureMessaging(true);
  PinCopy oldCopy;
  PinCopy newCopy;
  u32 type = userType;
  oldCopy.ref.kind = newCopy.ref.kind = GetLoginPinKind(slot, &type);
  SetPinValue(&oldCopy.ref, oldPin);
  SetPinValue(&newCopy.ref, newPin);
  rv = profile->ChangePin(&oldCopy.ref, &newCopy.ref);
  if (rv == CKR_OK) {
    if (type == CKU_USER && RecordShowsLogin(slot, CKU_USER)) SetLoginRecord(slot, CKU_USER, &newPin, true);
    if (type == CKU_SO && RecordShowsLogin(slot, CKU_SO)) SetLoginRecord(slot, CKU_SO, &newPin, true);
  }
  AfterCardOperation(slot, profile, rv);
  if (session) profile->EndCardSession();
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::UnlockPin(u32 slot, const CBuffer& puk, const CBuffer& newPin) {
  if (puk.GetLength() > kPinValueSize) return CKR_PIN_LEN_RANGE;
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) rv = CheckExternalUpdate(slot);
  CProfile* profile = rv == CKR_OK ? GetProfile(slot, nullptr) : nullptr;
  if (rv == CKR_OK && !profile) rv = CKR_TOKEN_NOT_PRESENT;
  const u8 kind = GetPinReference(slot, true);
  if (rv == CKR_OK && !IsUserKind(kind)) {
    TraceMessage("HandlerSC - Only user pin may be unlocked");
    rv = CKR_FUNCTION_FAILED;
  }
  if (rv == CKR_OK && newPin.GetLength() > kPinValueSize) rv = CKR_PIN_LEN_RANGE;
  if (rv != CKR_OK) {
    Leave(slot, kLeavePlain);
    return rv;
  }
  profile->ForceSecureMessaging(true);
  PinCopy pukCopy;
  PinCopy newCopy;
  pukCopy.ref.kind = kind | kPinKindUnblock;
  SetPinValue(&pukCopy.ref, puk);
  newCopy.ref.kind = kind;
  SetPinValue(&newCopy.ref, newPin);
  rv = profile->UnlockPin(&pukCopy.ref, &newCopy.ref);
  if (rv == CKR_OK) {
    if (RecordShowsLogin(slot, kHandlerAnyUser)) SetLoginRecord(slot, CKU_USER, &newPin, true);
    HandlerSlotState& record = records_[StateIndex(slot)];
    SecureWipe(record.userPin, sizeof record.userPin);
    std::memcpy(record.userPin, newPin.GetData(), newPin.GetLength());
    record.userPinLength = newPin.GetLength();
  }
  AfterCardOperation(slot, profile, rv);
  Leave(slot, kLeavePlain);
  return rv;
}

void CHandlerSC::ReverifyLogins(u32 slot) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CProfile* profile = ProfileOf(slot);
  if (!profile) return;
  profile->SelectApplication(nullptr);
  const int index = ProfileIndexOf(slot);
  for (u32 relative = 1; relative <= kHandlerSlotsPerReader; ++relative) {
    if (ProfileIndexOf(relative) != index || !RecordShowsLogin(relative, CKU_USER)) continue;
    PinCopy copy;
    FillLoginRecord(relative, &copy.ref, nullptr);
    if (copy.ref.kind && copy.ref.length && profile->PreparePin(kPinModeVerify, &copy.ref) == CKR_OK)
      profile->VerifyPin(&copy.ref, copy.ref.local != 0);
  }
  GetProfile(slot, nullptr);
}

void CHandlerSC::AfterCardOperation(u32 slot, CProfile* profile, CK_RV result) {
  const bool refused = result == CKR_PIN_INCORRECT || result == CKR_PIN_LOCKED;
  if (refused) Logout(slot, true);
  // The card is asked for the tries once, and again when an answer may
  // have changed them; a verification that went through told the card
  // layer already.
  const u8 kind = GetPinReference(slot, true);
  if (profile && (refused || profile->KnownPinState(kind) == kPinTriesUnknown)) profile->GetPinState(kind);
  if (result == CKR_OK && !HandlerGetSettings().externCardCacheUpdate) LoadUpdateCountObject(slot, profile);
}

void CHandlerSC::RestoreCachedPin(u32 slot, bool fromLogout) {
  if (!fromLogout || !IsMainSlot(slot)) return;
  TraceMessage("HandlerSC - Clear cached pin for slot %u", slot);
  char identity[kIdentityText];
  if (EntryIdentity(slot, identity, sizeof identity))
    cache_->SetServiceValue(identity, kCacheKindUserPin, nullptr, 0);
}

CK_RV CHandlerSC::GetCachedPin(u32 slot, u32 userType, CBuffer& pin) {
  const u32 i = StateIndex(slot);
  if (!present_[i]) return CKR_TOKEN_NOT_PRESENT;
  const HandlerSlotState& record = records_[i];
  switch (userType) {
    case CKU_USER:
      return pin.SetData(record.userPin, record.userPinLength);
    case CKU_SO:
      return pin.SetData(record.soPin, record.soPinLength);
    case CKU_CONTEXT_SPECIFIC:
      return pin.SetData(record.contextPin, record.contextPinLength);
    default:
      return CKR_TOKEN_NOT_PRESENT;
  }
}

CK_RV CHandlerSC::InitToken(u32 slot, const CBuffer& soPin, const char* label) {
  if (soPin.GetLength() > kPinValueSize) return CKR_PIN_LEN_RANGE;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) rv = CheckExternalUpdate(slot);
  if (rv != CKR_OK) {
    Leave(slot, kLeavePlain);
    return rv;
  }
  const u32 first = slot - (slot - 1) % kHandlerSlotsPerReader;
  if (soPin.GetLength()) {
    for (u32 s = first; s < first + kHandlerSlotsPerReader; ++s) {
      if (present_[StateIndex(s)] && RecordShowsLogin(s, kHandlerAnyUser)) {
        TraceMessage("HandlerSC - Auto logoff (slot %u)", s);
        Logout(s, true);
      }
    }
  }
  PinCopy copy;
  if (soPin.GetLength()) {
    copy.ref.kind = kPinKindOfficer;
    SetPinValue(&copy.ref, soPin);
  } else {
    FillLoginRecord(slot, &copy.ref, nullptr);
  }
  CProfile* profile = GetProfile(slot, nullptr);
  if (!profile) {
    Leave(slot, kLeavePlain);
    return CKR_TOKEN_NOT_PRESENT;
  }
  profile->BeginCardSession();
  ReverifyLogins(slot);
  profile->InvalidateCache();
  ByteString text = {label ? static_cast<u32>(std::strlen(label)) : 0,
                     reinterpret_cast<u8*>(const_cast<char*>(label ? label : ""))};
  rv = profile->InitToken(&copy.ref, &text);
  profile->EndCardSession();
  ReleaseProfiles();
  std::memset(present_, 0, sizeof present_);
  DetectCard(false);
  if (CProfile* fresh = GetProfile(slot, nullptr)) fresh->InvalidateCache();
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::ResetToken(u32 slot, const CBuffer& pin) {
  if (pin.GetLength() > kPinValueSize) return CKR_PIN_LEN_RANGE;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = CheckExternalUpdate(slot);
  CProfile* profile = rv == CKR_OK ? GetProfile(slot, nullptr) : nullptr;
  if (rv == CKR_OK && !profile) rv = CKR_TOKEN_NOT_PRESENT;
  PinCopy copy;
  if (rv == CKR_OK) {
    if (pin.GetLength() == 0) {
      if (!RecordShowsLogin(slot, kHandlerAnyUser))
        rv = CKR_USER_NOT_LOGGED_IN;
      else
        FillLoginRecord(slot, &copy.ref, nullptr);
    } else {
      copy.ref.kind = GetPinReference(slot, true);
      SetPinValue(&copy.ref, pin);
    }
  }
  if (rv != CKR_OK) {
    Leave(slot, kLeavePlain);
    return rv;
  }
  profile->BeginCardSession();
  UpdateUpdateCounter(slot, &copy.ref, true);
  rv = profile->ResetToken(&copy.ref);
  profile->EndCardSession();
  ReleaseProfiles();
  std::memset(present_, 0, sizeof present_);
  DetectCard(false);
  if (CProfile* fresh = GetProfile(slot, nullptr)) fresh->InvalidateCache();
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::GetTokenIdentity(u32 slot, CBuffer& identity) {
  identity.Clear();
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CProfile* profile = ProfileOf(slot);
  CK_RV rv = CKR_OK;
  if (profile && IsDistinctIdentity(profile->GetIdentity())) rv = identity.Assign(profile->GetIdentity());
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::ApplyForeignLogin(u32 slot, const CBuffer& pin) {
  if (pin.GetLength() > kPinValueSize) return CKR_PIN_LEN_RANGE;
  if (!Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = EnsureCard();
  CProfile* profile = rv == CKR_OK ? GetProfile(slot, nullptr) : nullptr;
  if (rv == CKR_OK && !profile) rv = CKR_TOKEN_NOT_PRESENT;
  bool loggedIn = false;
  if (rv == CKR_OK) {
    const HandlerSlotState& record = records_[StateIndex(slot)];
    if (pin.GetLength() == 0) {
      if (RecordShowsLogin(slot, CKU_USER)) Logout(slot, true);
    } else if (!IsDistinctIdentity(profile->GetIdentity())) {
      rv = CKR_FUNCTION_FAILED;
    } else if (RecordShowsLogin(slot, CKU_USER) && record.userPinLength == pin.GetLength() &&
               std::memcmp(record.userPin, pin.GetData(), pin.GetLength()) == 0) {
      loggedIn = true;
    } else {
      rv = VerifyForeignPin(slot, profile, pin.GetData(), pin.GetLength());
      if (rv == CKR_OK) {
        TraceMessage("HandlerSC - Slot %u logged in", slot);
        rv = SetLoginRecord(slot, CKU_USER, &pin, true);
        loggedIn = rv == CKR_OK;
      }
    }
  }
  Leave(slot, loggedIn ? kLeaveLogin : kLeavePlain);
  return rv;
}

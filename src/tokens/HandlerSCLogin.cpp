#include "tokens/HandlerSC.h"

#include <cstring>

#include "cards/Card.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/Profile.h"

// Not built yet: every operation answers as unsupported.

CK_RV CHandlerSC::SetLoginRecord(u32, u32, const CBuffer*, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::Login(u32, u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::LoginWithResponse(u32, u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::SetPin(u32, u32, const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::UnlockPin(u32, const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::RestoreCachedPin(u32, bool) {  }
CK_RV CHandlerSC::GetCachedPin(u32, u32, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::InitToken(u32, const CBuffer&, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::ResetToken(u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::GetTokenIdentity(u32, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::ApplyForeignLogin(u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }

// The login records as the object operations use them (the cross-process
// PIN entry is not consulted here).

u8 CHandlerSC::GetLoginPinKind(u32 slot, u32* userType) {
  const u8 loginKind = records_[slot % kHandlerSlotsPerReader].loginKind;
  if (*userType == kHandlerAnyUser) {
    *userType = loginKind == kPinKindOfficer ? CKU_SO : loginKind == kPinKindUnblock ? 2u : CKU_USER;
    if (loginKind == kPinKindOfficer) return kPinKindOfficer;
  }
  if (*userType == CKU_SO) return kPinKindOfficer;
  u8 kind = GetPinReference(slot, true);
  if (*userType == 2) kind = static_cast<u8>(kind + kPinKindUnblock);
  return kind;
}

CK_RV CHandlerSC::GetLoginRecord(u32 slot, PinRef* pin) {
  std::memset(pin, 0, sizeof *pin);
  const HandlerSlotState& record = records_[slot % kHandlerSlotsPerReader];
  u32 userType = CKU_USER;
  const u8* value = record.userPin;
  u32 length = record.userPinLength;
  switch (record.loginKind) {
    case 0:
      return CKR_OK;
    case kPinKindOfficer:
      pin->kind = kPinKindOfficer;
      value = record.soPin;
      length = record.soPinLength;
      userType = CKU_SO;
      break;
    case kPinKindUnblock:
      pin->kind = kPinKindUnblock;
      value = record.contextPin;
      length = record.contextPinLength;
      userType = 2;
      break;
    default:
      pin->kind = GetPinReference(slot, true);
      break;
  }
  if (length > kPinValueSize) length = kPinValueSize;
  std::memcpy(pin->value, value, length);
  pin->length = length;
  pin->verified = IsLoggedIn(slot, userType, nullptr) ? 1 : 0;
  return CKR_OK;
}

void CHandlerSC::ClearLoginRecord(u32 slot, bool all) {
  const u8 kind = GetPinReference(slot, true);
  if (kind == kPinKindUser) RestoreCachedPin(slot, true);
  CProfile* profile = GetProfile(slot, nullptr);
  if (all) {
    if (profile) profile->ClearStateFlags();
    SecureWipe(records_, sizeof records_);
  } else {
    if (profile) profile->SetStateFlag(kind, false);
    SecureWipe(&records_[slot % kHandlerSlotsPerReader], sizeof(HandlerSlotState));
  }
}

bool CHandlerSC::IsLoggedIn(u32 slot, u32 userType, const CBuffer* pin) {
  bool loggedIn = false;
  bool badPin = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const u8 loginKind = records_[slot % kHandlerSlotsPerReader].loginKind;
    switch (userType) {
      case CKU_SO:
        loggedIn = loginKind == kPinKindOfficer;
        break;
      case CKU_USER:
        loggedIn = loginKind == 1 || loginKind == 2 || loginKind == 4 || loginKind == 8;
        break;
      case 2:
        loggedIn = loginKind == kPinKindUnblock;
        break;
      case kHandlerAnyUser:
        loggedIn = loginKind != 0;
        break;
      default:
        break;
    }
    if (loggedIn && pin) {
      PinRef current{};
      GetLoginRecord(slot, &current);
      loggedIn = current.length == pin->GetLength() &&
                 (current.length == 0 || std::memcmp(current.value, pin->GetData(), current.length) == 0);
      badPin = !loggedIn;
      PinRefWipe(&current);
    }
  }
  if (badPin) {
    TraceMessage("HandlerSC - Auto logoff (bad pin)");
    Logout(slot, true);
  }
  return loggedIn;
}

CK_RV CHandlerSC::Logout(u32 slot, bool internal) {
  if (!internal && !Enter()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = CKR_TOKEN_NOT_PRESENT;
  if (GetProfile(slot, nullptr)) {
    ClearLoginRecord(slot, false);
    TraceMessage("HandlerSC - Slot %u logged out", slot);
    rv = CKR_OK;
  }
  if (!internal) Leave(slot, kLeaveLogout);
  return rv;
}

void CHandlerSC::ReverifyLogins(u32 slot) {
  CProfile* profile = GetProfile(slot, nullptr);
  if (!profile) return;
  profile->SelectApplication(nullptr);
  const u32 main = slot - (slot - 1) % kHandlerSlotsPerReader;
  const int index = ProfileIndexOf(slot);
  for (u32 s = main; s < main + kHandlerSlotsPerReader; ++s) {
    if (ProfileIndexOf(s) != index || !IsLoggedIn(s, CKU_USER, nullptr)) continue;
    PinRef pin{};
    GetLoginRecord(s, &pin);
    if (pin.kind && pin.length && profile->PreparePin(kPinModeVerify, &pin) == CKR_OK) {
      profile->VerifyPin(&pin, pin.local != 0);
    }
    PinRefWipe(&pin);
  }
  GetProfile(slot, nullptr);
}

void CHandlerSC::AfterCardOperation(u32 slot, CProfile* profile, CK_RV result) {
  if (result == CKR_PIN_INCORRECT_CARD || result == CKR_PIN_LOCKED_CARD) Logout(slot, true);
  if (profile) profile->GetPinState(GetPinReference(slot, true));
  if (result == CKR_OK && !HandlerGetSettings().externCardCacheUpdate) LoadUpdateCountObject(slot, profile);
}

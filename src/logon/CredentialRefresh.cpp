// What the tile tells LogonUI when its token changed behind it: at
// selection the token's state is read again (a PIN blocked meanwhile by
// another program turns the tile into an unlock tile), and the fields
// whose shown or hidden state changed since LogonUI last asked are
// reported through the events sink with the submit button's new place.
#include <cstring>

#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/LogonFieldTable.h"
#include "tokens/TokenList.h"

bool CCredential::IsFieldDisplayed(u32 field) {
  u32 state = kFieldStateHidden;
  bool focused = false;
  if (GetOwnFieldState(field, &state, &focused)) return state != kFieldStateHidden;
  if (IsWrappedField(field)) {
    u32 interactive = 0;
    return wrapped_->GetFieldState(field, &state, &interactive) == kComOk && state != kFieldStateHidden;
  }
  const CredentialFieldRow* row = GetOwnDescriptor(field);
  return row && row->state != kFieldStateHidden;
}

void CCredential::BeginFieldUpdates() {
  if (events2_) events2_->BeginFieldUpdates();
}

void CCredential::EndFieldUpdates() {
  if (events2_) events2_->EndFieldUpdates();
}

void CCredential::ReportFieldStates() {
  if (!events_) return;
  BeginFieldUpdates();
  for (u32 field = 0; field < base_ + ownCount_ && field < 32; ++field) {
    const bool shown = IsFieldDisplayed(field);
    const bool hidden = (hiddenBits_ & (1u << field)) != 0;
    if (shown != hidden) continue;
    TraceMessage("Credential - Field state changed %u", field);
    events_->SetFieldState(this, field, shown ? kFieldStateSelected : kFieldStateHidden);
    if (shown)
      hiddenBits_ &= ~(1u << field);
    else
      hiddenBits_ |= 1u << field;
  }
  i32 next = IsUnlockPinMode(true) || IsChangePinMode() ? roles_[RoleConfirmPin] : roles_[RolePin];
  for (Role role : {RoleExtraInformation, RoleInformation, RoleSubtitle, RoleTitle})
    if (next < 0) next = roles_[role];
  if (roles_[RoleSubmit] >= 0 && next >= 0) {
    TraceMessage("Credential - Field submit at %d", next);
    events_->SetFieldSubmitButton(this, static_cast<u32>(roles_[RoleSubmit]), static_cast<u32>(next));
  }
  EndFieldUpdates();
}

void CCredential::OnTokenUnlocked(const char* serial, bool failed) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!entry_ || !serial || std::strcmp(entry_->serialNumber, serial) != 0) return;
  // The challenge belongs to the tile that answered it: only this tile's
  // record goes, not the token session's cached challenge.
  challengePresent_ = false;
  ForgetChallenge();
  if (failed) {
    FetchChallenge();
  } else {
    statusRefresh_ = true;
    UpdateStatus(false);
    entry_->tokenFlags &= ~0x40000u;
  }
  fieldsRefresh_ = true;
}

void CCredential::RefreshAtSelection() {
  if (entry_ && !loading_ && !missing_ && entry_->slotId) {
    TokenListRefresh(entry_->slotId);
    TokenListEntry now{};
    if (TokenListFind(entry_->slotId, nullptr, &now) && now.present &&
        std::strcmp(now.serialNumber, entry_->serialNumber) == 0 && now.tokenFlags != entry_->tokenFlags) {
      TraceMessage("Credential - Updated token flags 0x%.8X", now.tokenFlags);
      entry_->tokenFlags = now.tokenFlags;
      // The link and select commands may depend on the token's state.
      linkCommand_[0] = 0;
      selectCommand_[0] = 0;
      UpdateChallenge();
      fieldsRefresh_ = true;
    }
  }
  if (!fieldsRefresh_) return;
  fieldsRefresh_ = false;
  ReportFieldStates();
  UpdateStatus(false);
}

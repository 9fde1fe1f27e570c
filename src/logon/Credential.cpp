/*
 * Backs one logon tile, answering field, input and serialization calls from its own data, from a
 * wrapped credential or from a mix of both. Initialize fixes the wrapped credential, the copied
 * field rows and the map from roles to field numbers. SetInformation and LoadInformation then
 * replace the token, certificate and container data, each starting from a cleared state. The text
 * and state methods work out what to show from the mode (loading, missing, empty, enroll, change,
 * unlock), while typed text lands in fixed buffers. Reading a text also records whether it was
 * empty, and the state methods use that to hide the field.
 */
#include "logon/Credential.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/dialogs/DlgResources.h"
#include "core/CallTrace.h"
#include "core/Context.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonHelpers.h"
#include "logon/QISearch.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "platform/Ole32.h"
#include "platform/PlatformText.h"
#include "system/LoadOle32.h"
#include "system/OsError.h"
#include "tokens/TokenList.h"

namespace {

// Null in gives null out, and so does a failed allocation, so a caller cannot tell the two apart.
// The copy comes from malloc and has to be released with free, as FreeText does.
char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

// The text is wiped before it is freed because LoadInformation passes a parsed PIN through here.
// The pointer is nulled afterwards, so a second call on the same variable does nothing.
void FreeText(char** text) {
  if (*text) SecureWipe(*text, static_cast<u32>(std::strlen(*text)));
  std::free(*text);
  *text = nullptr;
}

// Two records are equal when their DER bytes are identical. A null record or one without data
// makes the answer false, so two absent certificates do not count as the same.
bool SameDer(CertificateRecord* a, CertificateRecord* b) {
  u8* first = nullptr;
  u8* second = nullptr;
  u32 firstLength = 0, secondLength = 0;
  if (!a || !b) return false;
  if (a->cert.GetData(&first, &firstLength) != 0 || b->cert.GetData(&second, &secondLength) != 0)
    return false;
  return first && second && firstLength == secondLength && std::memcmp(first, second, firstLength) == 0;
}

}  // namespace

CCredential::CCredential(u32 scenario, bool userTile, CCredentialProvider* provider)
    : scenario_(scenario), userTile_(userTile), provider_(provider) {
  // Field numbers start at 0, so a role without a field has to be marked with -1.
  for (i32& role : roles_) role = -1;
  CredentialProviderGlobalAddRef("CredProvCred");
}

CCredential::~CCredential() {
  // First: the dialog thread may call the tile until it is closed.
  CloseDialog();
  DropEvents();
  if (wrapped_) wrapped_->Release();
  LogonTokenClose(&session_);
  for (CredentialFieldRow& row : fields_) FieldRowFreeLabel(&row);
  ClearInformation();
  // WipeTexts, reached through ClearInformation, does not cover this buffer, so it is wiped on its
  // own.
  SecureWipe(reportPin_, sizeof reportPin_);
  CredentialProviderGlobalRelease("CredProvCred");
}

// The offsets are all 0 because one interface pointer serves every listed identifier.
i32 CCredential::QueryInterface(const GUID* iid, void** object) {
  static const WinQiTab kTable[] = {
      {&kIidUnknown, 0},
      {&kIidCredentialProviderCredential, 0},
      {&kIidCredentialProviderCredential2, 0},
      {&kIidCredentialProviderCredential3, 0},
      {nullptr, 0},
  };
  return CallQISearch(static_cast<WinCredentialProviderCredential3*>(this), kTable, iid, object);
}

u32 CCredential::AddRef() {
  const u32 count = ++references_;
  if (CredentialTraceReferences()) TraceMessage("Credential - Local reference count increase (%u)", count);
  return count;
}

// The new count is kept in a local because the members are gone once the object deletes itself.
// When CredentialDropReference returns false the answer is 0 and nothing is deleted.
u32 CCredential::Release() {
  u32 count = 0;
  if (!CredentialDropReference(&references_, &count)) return 0;
  if (CredentialTraceReferences()) TraceMessage("Credential - Local reference count decrease (%u)", count);
  if (count == 0) delete this;
  return count;
}

// A null result gives a trace line without an outcome; a zero result is written as OK and anything
// else as the system's error text.
void CCredential::TraceCallLine(const char* name, const i32* result) {
  TraceCall(17, "Credential", name,
            !result ? nullptr : *result == 0 ? "OK" : OsGetErrorText(static_cast<u32>(*result)));
}

i32 CCredential::Advise(WinCredentialProviderCredentialEvents* events) {
  return TileCall("Advise", [&] {
    if (IsForwardedOnly()) return wrapped_->Advise(events);
    // The new sink is referenced before the old one is dropped: if both are the same object,
    // dropping first could destroy it.
    if (events) events->AddRef();
    DropEvents();
    events_ = events;
    void* batch = nullptr;
    // The second events interface is optional. If the query fails, events2_ stays null from
    // DropEvents; if it succeeds, the reference it returned is the one DropEvents gives back
    // later.
    if (events && events->QueryInterface(&kIidCredentialProviderCredentialEvents2, &batch) == kComOk)
      events2_ = static_cast<WinCredentialProviderCredentialEvents2*>(batch);
    return wrapped_ ? wrapped_->Advise(events) : kComOk;
  });
}

// Can be called repeatedly, since both pointers are nulled after their release. Advise, UnAdvise
// and the destructor rely on that.
void CCredential::DropEvents() {
  if (events2_) events2_->Release();
  events2_ = nullptr;
  if (events_) events_->Release();
  events_ = nullptr;
}

i32 CCredential::UnAdvise() {
  return TileCall("UnAdvise", [&] {
    if (IsForwardedOnly()) return wrapped_->UnAdvise();
    if (reportState_ == 1) {
      // LogonUI let go of the tile without telling the logon's result:
      // where so configured the logon counts as made.
      if (mode_ & kModeAlwaysReportResult) {
        ExternReport(true);
        if (provider_) provider_->ReleaseTokenAccess(0);
      }
      // Leaving state 1 here, whether or not the mode bit was set, keeps a second UnAdvise from
      // reporting the same logon again.
      reportState_ = 2;
    }
    DropEvents();
    return wrapped_ ? wrapped_->UnAdvise() : kComOk;
  });
}

i32 CCredential::SetSelected(i32* autoLogon) {
  const i32 rv = TileCall("SetSelected", [&] {
    RunSelectCommand(true);
    if (!IsForwardedOnly()) RefreshAtSelection();
    const i32 result = wrapped_ ? wrapped_->SetSelected(autoLogon) : kComOk;
    TraceMessage("Credential - Selected (auto %s)", wrapped_ && autoLogon && *autoLogon ? "TRUE" : "FALSE");
    return result;
  });
  // The wait comes after TileCall has returned, and it does not change the result handed back.
  if (provider_) provider_->WaitUpdateAtSetSelected();
  return rv;
}

i32 CCredential::SetDeselected() {
  return TileCall("SetDeselected", [&] {
    RunSelectCommand(false);
    return wrapped_ ? wrapped_->SetDeselected() : kComOk;
  });
}

// The state is built in layers: the wrapped credential or the copied row supplies a starting
// value, GetOwnFieldState may replace it according to the current mode, and the outcome is
// recorded in hiddenBits_. A field that neither side knows is reported hidden together with an
// error code.
i32 CCredential::GetFieldState(u32 field, u32* state, u32* interactiveState) {
  return TileCall("GetFieldState", [&] {
    if (IsForwardedOnly()) return wrapped_->GetFieldState(field, state, interactiveState);
    u32 fieldState = kFieldStateHidden;
    u32 interactive = kFieldInteractiveNone;
    i32 rv = kComOk;
    if (IsWrappedField(field)) {
      rv = wrapped_->GetFieldState(field, &fieldState, &interactive);
      // The wrapped title and subtitle are shown on both the selected and the deselected tile,
      // whatever the wrapped credential says. Other wrapped fields are hidden once their text was
      // found empty: field 3 is hidden when bit 0x8 of emptyText_ is set.
      if (HasRole(field, RoleTitle) || HasRole(field, RoleSubtitle))
        fieldState = kFieldStateBoth;
      else if (field < 32 && (emptyText_ & (1u << field)))
        fieldState = kFieldStateHidden;
    } else if (CredentialFieldRow* row = GetOwnDescriptor(field)) {
      fieldState = row->state;
      interactive = row->interactiveState;
    } else {
      rv = kComInvalidArgument;
    }
    if (rv == kComOk) {
      u32 own = kFieldStateHidden;
      bool focused = false;
      // A mode that decides the field overrides the state, but it can only add focus. Without
      // focus from the mode, the interactive state obtained above stays.
      if (GetOwnFieldState(field, &own, &focused)) {
        fieldState = own;
        if (focused) interactive = kFieldInteractiveFocused;
      }
    } else {
      fieldState = kFieldStateHidden;
    }
    // The mask has 32 bits and a shift by 32 or more is undefined, so higher field numbers are not
    // tracked. Field 5, for example, sets or clears 0x20.
    if (field < 32) {
      if (fieldState == kFieldStateHidden)
        hiddenBits_ |= 1u << field;
      else
        hiddenBits_ &= ~(1u << field);
    }
    TraceMessage("Credential - Field %u %s", field, FieldStateName(fieldState));
    if (state) *state = fieldState;
    if (interactiveState) *interactiveState = interactive;
    return rv;
  });
}

// Sources are tried in a fixed order: the mode's own text, then the wrapped credential, then what
// was typed. The first that knows the field wins, so a mode can put its own title over a wrapped
// one.
i32 CCredential::GetStringValue(u32 field, char16_t** text) {
  return TileCall("GetStringValue", [&]() -> i32 {
    if (IsForwardedOnly()) return wrapped_->GetStringValue(field, text);
    if (!text) return kComPointer;
    *text = nullptr;
    std::u16string value;
    bool known = GetFieldText(field, &value);
    if (!known && IsWrappedField(field)) {
      const i32 rv = wrapped_->GetStringValue(field, text);
      // Remembers whether the wrapped text was empty, so that GetFieldState can hide the field
      // when it is asked next.
      if (rv == kComOk && field < 32) {
        if (!*text || !(*text)[0])
          emptyText_ |= 1u << field;
        else
          emptyText_ &= ~(1u << field);
      }
      return rv;
    }
    if (!known) known = GetInputText(field, &value);
    if (!known) {
      // A field with no text source is hidden through the events, and the call still succeeds with
      // a null text.
      if (events_) events_->SetFieldState(this, field, kFieldStateHidden);
      return kComOk;
    }
    // For secret fields only the length reaches the trace.
    if (IsSecretField(field))
      TraceMessage("Credential - Field %u (%u characters)", field, static_cast<u32>(value.size()));
    else
      TraceMessage("Credential - Field %u '%s'", field, PlatformToUtf8(value.c_str()).c_str());
    const i32 rv = CredentialAllocWideCopy(value.c_str(), text);
    // The temporary may hold a PIN, so it is wiped once the caller's copy has been made.
    SecureWipe(value.data(), static_cast<u32>(value.size() * sizeof(char16_t)));
    return rv;
  });
}

i32 CCredential::GetCheckboxValue(u32 field, i32* checked, char16_t** label) {
  return TileCall("GetCheckboxValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->GetCheckboxValue(field, checked, label);
    return kCredentialUnexpected;
  });
}

i32 CCredential::GetSubmitButtonValue(u32 field, u32* adjacent) {
  return TileCall("GetSubmitButtonValue", [&]() -> i32 {
    if (IsForwardedOnly()) return wrapped_->GetSubmitButtonValue(field, adjacent);
    if (!adjacent) return kComPointer;
    i32 next = -1;
    // No neighbour exists while loading; the cast further down turns -1 into 0xFFFFFFFF for the
    // caller.
    if (loading_) {
      next = -1;
    } else if (IsPinPadMode() || IsPinInputSkipped()) {
      // Without a PIN to type, the button goes beside the first visible information row, trying
      // the extra one first. The title is the fallback when none is visible.
      next = roles_[RoleTitle];
      for (Role role : {RoleExtraInformation, RoleInformation, RoleSubtitle}) {
        u32 state = kFieldStateHidden;
        bool focused = false;
        if (roles_[role] >= 0 && GetOwnFieldState(static_cast<u32>(roles_[role]), &state, &focused) &&
            state != kFieldStateHidden) {
          next = roles_[role];
          break;
        }
      }
    } else if (IsUnlockPinMode(true) || IsChangePinMode()) {
      // Both modes ask for a new PIN and its repetition, so the button follows the confirmation
      // field.
      next = roles_[RoleConfirmPin];
    } else if (!IsWrappedField(field) || IsEnrollMode()) {
      next = roles_[RolePin];
    } else {
      return wrapped_->GetSubmitButtonValue(field, adjacent);
    }
    *adjacent = static_cast<u32>(next);
    TraceMessage("Credential - Submit button adjacent field %d", next);
    return kComOk;
  });
}

// The tile has no combo boxes of its own; only wrapped fields can answer the combo box calls.
i32 CCredential::GetComboBoxValueCount(u32 field, u32* count, u32* selected) {
  return TileCall("GetComboBoxValueCount", [&] {
    if (IsForwardedOnly() || IsWrappedField(field))
      return wrapped_->GetComboBoxValueCount(field, count, selected);
    return kComInvalidArgument;
  });
}

i32 CCredential::GetComboBoxValueAt(u32 field, u32 item, char16_t** text) {
  return TileCall("GetComboBoxValueAt", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->GetComboBoxValueAt(field, item, text);
    return kComInvalidArgument;
  });
}

// A wrapped field is offered to the wrapped credential first, and its refusal ends the call before
// anything is stored here. If it accepts, the text is also kept in the tile's buffer when the
// field has such a role.
i32 CCredential::SetStringValue(u32 field, const char16_t* text) {
  return TileCall("SetStringValue", [&]() -> i32 {
    if (IsForwardedOnly()) return wrapped_->SetStringValue(field, text);
    const char16_t* value = text ? text : u"";
    u32 length = 0;
    while (value[length]) ++length;
    // With the terminator, at most 256 UTF-16 units remain, which bounds the hint copy below.
    // UTF-8 can still be longer: 200 characters of two bytes need 401 bytes and do not fit the
    // 256-byte conversion buffer.
    if (length > 255) {
      TraceMessage("Credential - Text field data too big (%u characters)", length);
      return kComInvalidArgument;
    }
    if (IsSecretField(field))
      TraceMessage("Credential - Set text field %u (%u characters)", field, length);
    else
      TraceMessage("Credential - Set text field %u '%s'", field, PlatformToUtf8(value).c_str());
    const bool wrappedField = IsWrappedField(field);
    if (wrappedField) {
      const i32 rv = wrapped_->SetStringValue(field, text);
      if (rv != kComOk) return rv;
    }
    if (HasRole(field, RoleHint)) {
      std::memcpy(hint_, value, (length + 1) * sizeof(char16_t));
      return kComOk;
    }
    char* buffer = InputBuffer(field);
    // Converted aside first: a text that does not fit leaves the buffer.
    char converted[256];
    const bool fits = buffer && CredentialWideToUtf8Buffer(value, converted, sizeof converted);
    // The whole array is copied, so every buffer InputBuffer returns must hold 256 bytes.
    if (fits) std::memcpy(buffer, converted, sizeof converted);
    SecureWipe(converted, sizeof converted);
    // For a wrapped field the wrapped credential's acceptance is enough, even if the tile has no
    // buffer for it or the text did not fit.
    return fits || wrappedField ? kComOk : kComInvalidArgument;
  });
}

i32 CCredential::SetCheckboxValue(u32 field, i32 checked) {
  return TileCall("SetCheckboxValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->SetCheckboxValue(field, checked);
    return kCredentialUnexpected;
  });
}

i32 CCredential::SetComboBoxSelectedValue(u32 field, u32 selected) {
  return TileCall("SetComboBoxSelectedValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field))
      return wrapped_->SetComboBoxSelectedValue(field, selected);
    return kComInvalidArgument;
  });
}

i32 CCredential::GetSerialization(u32* response, CredentialSerialization* serialization, char16_t** status,
                                  u32* icon) {
  return TileCall("GetSerialization", [&] {
    if (IsForwardedOnly()) return wrapped_->GetSerialization(response, serialization, status, icon);
    return SerializeOwn(response, serialization, status, icon);
  });
}

i32 CCredential::ReportResult(i32 status, i32 subStatus, char16_t** text, u32* icon) {
  return TileCall("ReportResult", [&] {
    if (IsForwardedOnly()) return wrapped_->ReportResult(status, subStatus, text, icon);
    return ReportOwnResult(status, subStatus, text, icon);
  });
}

i32 CCredential::GetUserSid(char16_t** sid) {
  return TileCall("GetUserSid", [&]() -> i32 {
    if (!sid) return kComPointer;
    *sid = nullptr;
    if (IsForwardedOnly() || (userTile_ && wrapped_)) {
      void* second = nullptr;
      // A wrapped credential without the newer interface cannot name a user. A purely forwarded
      // tile passes that on as missing interface, while a mixed tile reports success with a null
      // SID.
      if (wrapped_->QueryInterface(&kIidCredentialProviderCredential2, &second) != kComOk || !second)
        return IsForwardedOnly() ? kComNoInterface : kComOk;
      auto* credential = static_cast<WinCredentialProviderCredential2*>(second);
      i32 result = credential->GetUserSid(sid);
      credential->Release();
      // In a mixed tile a failing SID query is not passed on: the tile then simply has no SID.
      if (!IsForwardedOnly() && result != kComOk) {
        *sid = nullptr;
        result = kComOk;
      }
      return result;
    }
    if (!userTile_ || !userSid_) return kComOk;
    const i32 result = CredentialAllocWideCopy(userSid_, sid);
    TraceMessage("Credential - SID '%s'", PlatformToUtf8(userSid_).c_str());
    return result;
  });
}

i32 CCredential::Initialize(u32 mode, const CredentialFieldRow* descriptors, u32 count,
                            WinCredentialProviderCredential* wrapped, u32 wrappedCount) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Referencing the new credential before releasing the old one keeps it alive when both are the
  // same object.
  if (wrapped) wrapped->AddRef();
  if (wrapped_) wrapped_->Release();
  wrapped_ = wrapped;
  mode_ = mode;
  // Own fields are numbered after the wrapped ones. With 5 wrapped fields, own row 0 is field 5
  // and own row 2 is field 7; without a wrapped credential, own rows start at 0.
  base_ = wrapped ? wrappedCount : 0;
  for (CredentialFieldRow& row : fields_) FieldRowFreeLabel(&row);
  ownCount_ = 0;
  if (!descriptors || count == 0) return kComOk;
  UpdateInitChangePin();
  for (u32 i = 0; i < count && i < kFieldCount; ++i) {
    const i32 rv = FieldDescriptorCopy(&descriptors[i], nullptr, &fields_[i]);
    if (rv != kComOk) return rv;
    // Raised only after a row was copied, so lookups never reach an incomplete one. If row 3
    // fails, ownCount_ stays 3 and rows 0 to 2 remain reachable.
    ownCount_ = i + 1;
  }
  InitializeFields();
  return kComOk;
}

namespace {

// The table key of each role's field.
constexpr u32 kRoleKeys[CCredential::RoleCount] = {0, 15, 1, 2, 3, 13, 4, 5, 6, 10, 8, 9, 6, 11, 12, 7, 14};

}  // namespace

// The order matters: positions are reset first, then every role gets the field found by its table
// key, and for a tile with a wrapped credential the configured positions replace those last. Key 6
// stands twice in the table, so two roles can share one field.
void CCredential::InitializeFields() {
  SetFieldPositions(nullptr);
  for (u32 role = 0; role < RoleCount; ++role) roles_[role] = GetFieldIndex(kRoleKeys[role]);
  if (base_ != 0) {
    char positions[256];
    if (CredentialGetWrappedFieldPosition(Kind(), positions, sizeof positions)) SetFieldPositions(positions);
  }
}

// Turns a table key into a field number, or -1 when no copied row has the key. With base_ 5, a
// match in row 2 gives 7; GetOwnDescriptor goes the opposite way.
i32 CCredential::GetFieldIndex(u32 key) const {
  for (u32 i = 0; i < ownCount_; ++i)
    if (fields_[i].descriptor.fieldId == key) return static_cast<i32>(base_ + i);
  return -1;
}

CredentialFieldRow* CCredential::GetOwnDescriptor(u32 field) {
  return field >= base_ && field < base_ + ownCount_ ? &fields_[field - base_] : nullptr;
}

// Reads a comma-separated list of field numbers in role order, with an optional hidden mask after
// a colon. For "0,1,-,,4:0x20" the first two roles get fields 0 and 1, the third gets none, the
// fourth keeps its value, the fifth gets 4, and field 5 is hidden by the mask. Roles beyond the
// end of the list keep their values.
void CCredential::SetFieldPositions(const char* text) {
  TraceMessage("Credential - Fields '%s'", text ? text : "");
  hiddenMask_ = 0;
  if (!text) {
    for (u32 role = 0; role <= RoleConfirmPin; ++role) roles_[role] = -1;
    return;
  }
  const char* p = text;
  for (u32 role = 0; role <= RoleConfirmPin && *p && *p != ':'; ++role) {
    // Each item is read into a 4-byte buffer: three characters count.
    char item[4] = {};
    u32 n = 0;
    for (; *p && *p != ',' && *p != ':'; ++p)
      if (n < 3) item[n++] = *p;
    if (item[0] == '-')
      roles_[role] = -1;
    else if (item[0])
      roles_[role] = static_cast<i32>(std::strtoul(item, nullptr, 0));
    if (*p == ',') ++p;
  }
  const char* colon = std::strchr(text, ':');
  if (colon) hiddenMask_ = static_cast<u32>(std::strtoul(colon + 1, nullptr, 0));
}

// The response to a challenge unlocks the card as a PUK does, though it is
// typed in the clear.
bool CCredential::IsSecretField(u32 field) const {
  for (Role role : {RolePin, RoleOldPin, RolePuk, RoleResponse, RoleNewPin, RoleConfirmPin})
    if (HasRole(field, role)) return true;
  if (IsWrappedField(field)) return false;
  const CredentialFieldRow* row = field >= base_ && field < base_ + ownCount_ ? &fields_[field - base_] : nullptr;
  if (!row) return false;
  // Configured positions can move a role to another field, leaving the own row without it. The
  // row's key still tells that it belongs to a secret.
  const u32 key = row->descriptor.fieldId;
  return key == 6 || key == 9 || key == 10 || key == 11 || key == 12;
}

u32 CCredential::TokenFlags() const { return entry_ ? entry_->tokenFlags : 0; }

u32 CCredential::Kind() const { return provider_ ? provider_->GetKind() : 0; }

// The token must carry both bits of 0x80008, so one of them alone does not start the mode. The
// change-password scenario needs no token flags at all.
bool CCredential::IsChangePinMode() const {
  return scenario_ == kUsageScenarioChangePassword || (initChangePin_ && (TokenFlags() & 0x80008) == 0x80008);
}

// Limited to kinds 1 and 4. Either the component is enabled and both bits of 0x40008 are set, or
// the caller accepts enrolling and the tile always unlocks there. GetModeTextKey passes false,
// because it has already given enroll its own text.
bool CCredential::IsUnlockPinMode(bool allowEnroll) const {
  if (Kind() != 1 && Kind() != 4) return false;
  if (IsCredentialComponentEnabled(6) && (TokenFlags() & 0x40008) == 0x40008) return true;
  return allowEnroll && IsEnrollMode() && enrollAlwaysUnlock_;
}

bool CCredential::IsPinPadMode() const { return Kind() == 1 && (TokenFlags() & 0x100) != 0; }

// The answer is cached in skipPin_: 0 is undecided, 1 skips the field, 2 asks for the PIN. While
// the conditions do not hold it stays 0 and the next call tries again; ClearInformation resets it
// for a new token.
bool CCredential::IsPinInputSkipped() {
  if (skipPin_ == 0 && !wrapped_ && !IsUnlockPinMode(true) && !IsChangePinMode() && cspName_ && containerName_ &&
      (mode_ & kModeAllowNoNeedPin)) {
    bool skip = false;
    // Without a ready session the container itself is asked. With one, the key belonging to the
    // certificate is checked, and if the tile has no certificate yet it is read from the
    // container.
    if (!LogonTokenIsReady(&session_)) {
      skip = ContainerNoNeedPin(cspName_, containerName_, keySpec_);
    } else if (certificate_) {
      u8* der = nullptr;
      u32 length = 0;
      skip = certificate_->cert.GetData(&der, &length) == 0 && der && HelperPkcs11IsKeyPublic(der, length);
    } else {
      // The container's certificate is the tile's from now on.
      certificate_ = ContainerReadCertificate(cspName_, containerName_, keySpec_, &skip);
      // If no certificate could be read, the PIN is asked for whatever the read reported.
      if (!certificate_) skip = false;
    }
    skipPin_ = skip ? 1 : 2;
    TraceMessage("Credential - Skip PIN input field: %s", skip ? "ON" : "OFF");
  }
  return skipPin_ == 1;
}

void CCredential::TraceInformation() const {
  if (cspName_) TraceMessage("Credential - CSP: '%s'", cspName_);
  if (containerName_) TraceMessage("Credential - Container: '%s'", containerName_);
  if (!entry_) return;
  TraceMessage("Credential - Slot: '%s'", entry_->description);
  TraceMessage("Credential - Label: '%s'", entry_->label);
  TraceMessage("Credential - Number: '%s'", entry_->serialNumber);
  const u32 flags = entry_->tokenFlags;
  // The status is traced only when bit 0x8 is set, and the most severe condition wins: flags
  // 0x60008 give LOCKED, not FINAL TRY.
  if (flags & 0x8) {
    if (flags & 0x40000)
      TraceMessage("Credential - PIN status: LOCKED");
    else if (flags & 0x20000)
      TraceMessage("Credential - PIN status: FINAL TRY");
    else if (flags & 0x10000)
      TraceMessage("Credential - PIN status: COUNT LOW");
  }
  if (flags & 0x100) TraceMessage("Credential - PIN input: PROTECTED AUTHENTICATION PATH");
}

bool CCredential::IsHintNeeded() const { return Kind() == 1 && IsX509HintsNeeded(); }

// A setting of 0 leaves initChangePin_ as it was. When set, it takes effect in IsChangePinMode
// together with the token flags.
void CCredential::UpdateInitChangePin() {
  const u32 value = CredentialGetDword(kCredentialSection, "InitChangePin", "0");
  if (value != 0) initChangePin_ = IsActivateForScenario(scenario_, value);
}

// Several modes can hold at once and the first match wins, so a loading tile shows the loading
// text even if it is also enrolling. Null means that the field has no mode text and the caller
// must look elsewhere.
const char* CCredential::GetModeTextKey(u32 field, u32* index) {
  const char* mode;
  if (loading_)
    mode = "cp-load";
  else if (missing_)
    mode = "cp-missing";
  else if (IsEnrollMode())
    mode = "cp-enroll";
  else if (IsChangePinMode())
    mode = "cp-changepin";
  else if (IsUnlockPinMode(false))
    mode = IsChallengeMode() ? "cp-unlockpin-chv" : "cp-unlockpin-puk";
  else if (Kind() == 2)
    mode = "cp-crt";
  else if (Kind() == 4)
    mode = "cp-pin";
  else if (empty_)
    mode = "cp-empty";
  else
    mode = "cp-std";
  // Loading and missing tiles have only a title and a subtitle; their information rows get no key
  // and so end up empty.
  const bool brief = loading_ || missing_;
  u32 item;
  if (HasRole(field, RoleTitle))
    item = 0;
  else if (HasRole(field, RoleSubtitle))
    item = 1;
  else if (!brief && HasRole(field, RoleInformation))
    item = 2;
  else if (!brief && HasRole(field, RoleExtraInformation))
    item = 3;
  else
    return nullptr;
  if (index) *index = item;
  return mode;
}

bool CCredential::GetFieldText(u32 field, std::u16string* text) {
  char buffer[1024] = "";
  CertListEntry view;
  const CertListEntry* certificate = CertificateEntry(&view);
  bool found = false;
  bool keepsEmptyBit = false;
  // Only these display roles record an empty text. An input field is left out, as a PIN not typed
  // yet must not count as a reason to hide it.
  for (Role role : {RoleTitle, RoleSubtitle, RoleInformation, RoleExtraInformation, RoleExtraLink})
    keepsEmptyBit |= HasRole(field, role);
  u32 index = 0;
  const char* key = HasRole(field, RoleExtraLink) ? nullptr : GetModeTextKey(field, &index);
  if (HasRole(field, RoleExtraLink) && IsLinkVisible()) {
    std::strcpy(buffer, linkLabel_);
    found = true;
  } else if (key) {
    // When no PIN is to be typed, the extra row first tries a text about the PIN pad or the
    // skipped PIN, and falls back to the mode text if there is none.
    if (HasRole(field, RoleExtraInformation) && !loading_ && (IsPinPadMode() || IsPinInputSkipped()))
      found = DlgGetFieldInfo(IsPinPadMode() ? 0 : 1, entry_, certificate, buffer, sizeof buffer);
    if (!found) {
      found = DlgGetFieldText(key, index, entry_, certificate, buffer, sizeof buffer);
      const size_t n = found ? std::strlen(buffer) : 0;
      // One trailing colon is cut off, so "Reader:" becomes "Reader".
      if (n && buffer[n - 1] == ':') buffer[n - 1] = 0;
    }
  }
  const bool empty = !found || !buffer[0];
  if (keepsEmptyBit && field < 32) {
    if (empty)
      emptyText_ |= 1u << field;
    else
      emptyText_ &= ~(1u << field);
  }
  if (!found) return false;
  *text = PlatformToUtf16(buffer);
  return true;
}

// PUK and response share one buffer, as do PIN and old PIN, so the later steps need not know which
// field was shown. If a field has several roles, the first test that matches decides. Null means
// that the field takes no typed text.
char* CCredential::InputBuffer(u32 field) {
  if (HasRole(field, RolePuk) || HasRole(field, RoleResponse)) return puk_;
  if (HasRole(field, RoleUsername)) return username_;
  if (HasRole(field, RoleDomain)) return domain_;
  if (HasRole(field, RoleNewPin)) return newPin_;
  if (HasRole(field, RoleConfirmPin)) return confirmPin_;
  if (HasRole(field, RolePin) || HasRole(field, RoleOldPin)) return pin_;
  return nullptr;
}

bool CCredential::GetInputText(u32 field, std::u16string* text) const {
  const char* buffer = nullptr;
  // The challenge is shown but not typed, so it has no input buffer. Until one is present the
  // field is known with an empty text.
  if (HasRole(field, RoleChallenge))
    buffer = challengePresent_ ? challengeText_ : "";
  else
    buffer = const_cast<CCredential*>(this)->InputBuffer(field);
  if (!buffer) return false;
  *text = PlatformToUtf16(buffer);
  return true;
}

// Returns true when the tile itself decides the state and false when the value found by the caller
// should stand. Image, title and subtitle are never decided here.
bool CCredential::GetOwnFieldState(u32 field, u32* state, bool* focused) const {
  *focused = false;
  if (HasRole(field, RoleImage) || HasRole(field, RoleTitle) || HasRole(field, RoleSubtitle)) return false;
  *state = kFieldStateHidden;
  // The configured mask is tested before the modes, so a field hidden there stays hidden in all of
  // them. Mask 0x20 hides field 5.
  if (field < 32 && (hiddenMask_ & (1u << field))) return true;
  const bool shown = !loading_ && !missing_;
  const bool logon = shown && !wrapped_ && !empty_;
  const bool change = shown && IsChangePinMode() && !empty_;
  const bool enroll = shown && IsEnrollMode();
  const bool challenge = shown && IsChallengeMode();
  const bool unlock = shown && (!empty_ || enroll) && IsUnlockPinMode(true);
  // A wrapped field stays under the wrapped credential's control unless enrolling, unlocking or
  // changing the PIN takes it over.
  if (IsWrappedField(field) && !enroll && !unlock && !change) return false;
  auto show = [&](bool focus) {
    *state = kFieldStateSelected;
    *focused = focus;
    return true;
  };
  if (HasRole(field, RoleSubmit)) return show(false);
  if (HasRole(field, RoleInformation) || HasRole(field, RoleExtraInformation)) {
    if (field < 32 && (emptyText_ & (1u << field))) return true;
    return show(false);
  }
  // The conditions steer the focus to the field to be typed first: the PIN at logon, the old PIN
  // when changing, the PUK or response when unlocking. In enroll mode the user name takes it,
  // which is why the others pass !enroll.
  if (HasRole(field, RolePin) && logon && !unlock) return show(true);
  if (HasRole(field, RoleOldPin) && (enroll || change) && !unlock) return show(!enroll);
  if ((HasRole(field, RoleChallenge) || HasRole(field, RoleResponse)) && unlock && challenge)
    return show(HasRole(field, RoleResponse) && !enroll);
  if (HasRole(field, RolePuk) && unlock && !challenge) return show(!enroll);
  if (HasRole(field, RoleUsername) && enroll) return show(true);
  if ((HasRole(field, RoleNewPin) || HasRole(field, RoleConfirmPin)) && (unlock || change)) return show(false);
  if (HasRole(field, RoleHint) && logon && !enroll && !unlock && !change && IsHintNeeded()) return show(false);
  if (HasRole(field, RoleExtraLink) && IsLinkVisible()) return show(false);
  // The tile knows this field but the current mode does not use it, so it is reported hidden.
  return true;
}

void CCredential::WipeTexts() {
  for (char* buffer : {domain_, username_, pin_, puk_, newPin_, confirmPin_, challengeText_, linkCommand_, linkLabel_,
                       selectCommand_})
    SecureWipe(buffer, 256);
  SecureWipe(hint_, sizeof hint_);
}

i32 CCredential::GetFieldOptions(u32 field, u32* options) {
  return TileCall("GetFieldOptions", [&]() -> i32 {
    if (IsForwardedOnly()) {
      void* face = nullptr;
      if (wrapped_->QueryInterface(&kIidCredentialProviderCredentialWithFieldOptions, &face) != kComOk || !face)
        return kComNoInterface;
      auto* withOptions = static_cast<WinCredentialProviderCredentialWithFieldOptions*>(face);
      const i32 rv = withOptions->GetFieldOptions(field, options);
      withOptions->Release();
      return rv;
    }
    if (!options) return kComPointer;
    bool secret = false;
    // The response is left out although IsSecretField includes it, because it is typed in the
    // clear.
    for (Role role : {RolePin, RoleOldPin, RolePuk, RoleNewPin, RoleConfirmPin}) secret |= HasRole(field, role);
    *options = secret ? 1 : 0;
    TraceMessage("Credential - Field options %u %s", field, FieldOptionName(*options));
    return kComOk;
  });
}

// Releases everything tied to one token. The wrapped credential, the field rows and the role map
// survive, and the loading, missing and empty flags are not reset here.
void CCredential::ClearInformation() {
  WipeTexts();
  ForgetChallenge();
  skipPin_ = 0;
  pinFromSerialization_ = false;
  if (certificate_) CertificateFree(certificate_);
  certificate_ = nullptr;
  delete entry_;
  entry_ = nullptr;
  FreeText(&cspName_);
  FreeText(&containerName_);
  std::free(userSid_);
  userSid_ = nullptr;
  keySpec_ = 0;
  // What belonged to the former token goes with it.
  enroll_.reset();
  autoLogonLast_ = false;
  winStation_[0] = 0;
}

i32 CCredential::SetInformation(u32 slotId, const char* slotName, bool loading,
                                CertificateRecord* certificate, const char* cspName,
                                const char* containerName, u32 keySpec, const TokenListEntry* entry,
                                const char16_t* pin) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ClearInformation();
  session_.slotId = slotId;
  entry_ = new (std::nothrow) TokenListEntry{};
  if (!entry_) return kCredentialUnexpected;
  missing_ = false;
  // A full token entry takes precedence. Otherwise only the reader name is known, and one longer
  // than 64 characters is ignored.
  if (entry) {
    *entry_ = *entry;
  } else if (slotName && std::strlen(slotName) <= 64) {
    std::strcpy(entry_->description, slotName);
    entry_->slotId = slotId;
    entry_->present = loading ? 1 : 0;
    // Must be set before SetLoading, which refreshes the challenge only for a tile that is neither
    // loading nor missing.
    missing_ = !loading;
    SetLoading(loading);
  }
  if (certificate) {
    // A nonzero tag names the certificate's slot and overrides the argument: slotId 0 with tag 3
    // puts 3 in both the session and the entry.
    if (certificate->tag) {
      session_.slotId = certificate->tag;
      entry_->slotId = certificate->tag;
    }
    // The tile keeps its own duplicate and the caller's record stays with the caller. If
    // duplicating fails, the tile counts as empty.
    certificate_ = CertificateDuplicate(certificate);
    if (certificate_) certificate_->tag = entry_->slotId;
    keySpec_ = keySpec;
    cspName_ = CopyText(cspName);
    containerName_ = CopyText(containerName);
    UpdateFromCache();
    empty_ = certificate_ == nullptr;
  } else {
    empty_ = true;
  }
  if (certificate_) SetUserSid(certificate_);
  // The logon operations take the PIN from here; until then it is only kept.
  if (pin && CredentialWideToUtf8Buffer(pin, pin_, sizeof pin_)) pinFromSerialization_ = true;
  UpdateChallenge();
  return kComOk;
}

// Refills the tile from a serialization, or from what the wrapped credential reveals, and returns
// whether that gave any information. The old data is dropped first, so a failed load leaves an
// empty tile and not the former token.
bool CCredential::LoadInformation(const u8* serialization, u32 size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TraceMessage("Credential - Load information ...");
  ClearInformation();
  if (scenario_ == kUsageScenarioChangePassword) {
    // The wrapped credential names its reader but gives no data here.
    empty_ = !ReadReaderFromWrapped();
    if (!empty_) TraceMessage("Credential - Information from reader name available");
    UpdateFromCache();
    if (certificate_ && !userSid_) SetUserSid(certificate_);
  } else if (scenario_ >= 1 && scenario_ <= 5) {
    SetLoading(false);
    empty_ = false;
    bool read = false;
    // A wrapped credential given nothing tells its own token.
    u8* fetched = nullptr;
    u32 fetchedSize = 0;
    if ((!serialization || !size) && (!provider_ || provider_->IsKind(1) || provider_->IsKind(2)) &&
        GetWrappedSerialization(&fetched, &fetchedSize)) {
      serialization = fetched;
      size = fetchedSize;
    }
    if (serialization && size) {
      SerializationKind kind = SerializationNone;
      ClassifySerialization(serialization, size, &kind);
      // A provider of kind 2 takes the certificate path whatever the classification says.
      if (kind == SerializationCertificate || (provider_ && provider_->IsKind(2))) {
        read = FindSerializedCertificate(serialization, size, &certificate_, &cspName_, &containerName_,
                                         &keySpec_);
        if (read) TraceMessage("Credential - Serialization contain certificate information");
      } else {
        char* card = nullptr;
        char* reader = nullptr;
        char* pin = nullptr;
        read = ParseLogonBufferNoUser(serialization, size, &cspName_, &containerName_, &card, &reader,
                                      &keySpec_, &pin);
        if (read) TraceMessage("Credential - Serialization contain kerberos information");
        // A PIN that does not fit is dropped, not cut short, since a shortened one would be a
        // different PIN. The parsed copy is wiped by FreeText either way.
        if (pin && std::strlen(pin) < sizeof pin_) {
          std::strcpy(pin_, pin);
          pinFromSerialization_ = true;
        }
        FreeText(&pin);
        std::free(card);
        std::free(reader);
      }
    }
    if (read) {
      TraceMessage("Credential - Information from serialization");
    } else {
      empty_ = true;
    }
    if (read) UpdateFromCache();
    // The serialization may point into this fetched buffer, so it can be released only after the
    // parsing above.
    FreeWrappedSerialization(fetched, fetchedSize);
    // The SID is derived from the certificate only if no earlier step has already set one.
    if (certificate_ && !userSid_) SetUserSid(certificate_);
  }
  TraceMessage("Credential - Load information ... DONE");
  return !empty_;
}

// The provider pointer is held without a reference, so it has to be cleared before the provider
// goes away while the tile lives on. Kind then returns 0, which turns off the unlock, PIN pad and
// hint modes.
void CCredential::DetachProvider() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  provider_ = nullptr;
}

void CCredential::SetLoading(bool loading) {
  loading_ = loading;
  if (!loading && !missing_) UpdateChallenge();
}

void CCredential::SetUsageScenario(u32 scenario) {
  if (scenario != scenario_) TraceMessage("Credential - Updated usage %s", UsageScenarioName(scenario));
  scenario_ = scenario;
}

bool CCredential::IsReader(const char* name, u32* slotId) const {
  if (!entry_ || !name || std::strcmp(entry_->description, name) != 0) return false;
  if (slotId) *slotId = entry_->slotId;
  return true;
}

bool CCredential::IsCertificate(CertificateRecord* certificate) const {
  return SameDer(certificate_, certificate);
}

// Unlike IsCertificate, this goes through GetCertificateCopy and so may first load the certificate
// from the wrapped credential. A null argument only asks whether the tile holds a certificate.
bool CCredential::IsSameCertificate(CertificateRecord* certificate) {
  if (!certificate) return certificate_ != nullptr;
  CertificateRecord* copy = GetCertificateCopy();
  const bool same = SameDer(copy, certificate);
  FreeCertificateCopy(copy);
  return same;
}

// The buffer must have room for the terminator too: a name of 64 characters needs 65 bytes,
// otherwise the call fails and writes nothing.
bool CCredential::GetReaderName(char* buffer, u32 size, bool* present) const {
  if (!entry_ || !buffer || std::strlen(entry_->description) >= size) return false;
  std::strcpy(buffer, entry_->description);
  if (present) *present = !missing_;
  return buffer[0] != '\0';
}

// A list that is missing, empty or "*" matches any model. Otherwise each item is compared as a
// prefix of at most 31 characters: with "ABC;XY", the model "XY200" fails the first item and
// matches the second. An empty item ends the search, as a prefix of length 0 would match
// everything.
bool CCredential::MatchesModelList(const char* suffix) const {
  if (!suffix || !entry_) return false;
  char* list = CredentialGetTextDup(kCredentialSection, (std::string("Model") + suffix).c_str(), nullptr);
  if (!list || !list[0] || std::strcmp(list, "*") == 0) {
    std::free(list);
    return true;
  }
  bool matches = false;
  for (const char* item = list; *item && *item != ';' && !matches;) {
    const char* end = std::strchr(item, ';');
    const size_t length = std::min<size_t>(end ? static_cast<size_t>(end - item) : std::strlen(item), 31);
    matches = std::strncmp(entry_->model, item, length) == 0;
    item = end ? end + 1 : item + std::strlen(item);
  }
  std::free(list);
  return matches;
}

// Loads the data on demand when a wrapped credential exists but no certificate is known yet.
// LoadInformation takes the same lock again, so the mutex must be recursive. The caller owns the
// copy and returns it through FreeCertificateCopy.
CertificateRecord* CCredential::GetCertificateCopy() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!empty_ && !certificate_ && wrapped_) LoadInformation(nullptr, 0);
  if (!certificate_) return nullptr;
  // A locked temporary token is not offered: it is given a new one.
  CertListEntry view;
  if ((TokenFlags() & 0x40008) == 0x40008 && TokenListIsTemporaryToken(nullptr, entry_, CertificateEntry(&view))) {
    empty_ = true;
    return nullptr;
  }
  return CertificateDuplicate(certificate_);
}

void CCredential::FreeCertificateCopy(CertificateRecord* certificate) {
  if (certificate) CertificateFree(certificate);
}

u32 CCredential::SlotId() const { return entry_ ? entry_->slotId : 0; }

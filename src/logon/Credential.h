// One logon tile: a smart card, token or certificate that LogonUI shows
// (or a reader whose token is loading, missing or empty), or a credential
// of a wrapped provider with the tile in front of it. This is the tile's
// data: what the provider gives it (field descriptors, token entry,
// certificate, key container) and the predicates the provider's list asks.
// Its own fields show what the token's state asks for (PIN, PIN pad, PUK or
// challenge unlock, PIN change) and keep what the user types; the calls on
// the wrapped credential's fields go to the wrapped credential.
//
// Log tag "Credential"; reference traces use the name "CredProvCred".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/Types.h"
#include "logon/CredentialDialog.h"
#include "logon/CredentialProviderInterfaces.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonTokenContext.h"

struct CertificateRecord;
struct CertListEntry;
struct EnrollSession;
struct TokenListEntry;
class CCredentialProvider;

class CCredential final : public WinCredentialProviderCredential3,
                          public WinCredentialProviderCredentialWithFieldOptions,
                          public CCredentialDialog {
 public:
  CCredential(u32 scenario, bool userTile, CCredentialProvider* provider);
  CCredential(const CCredential&) = delete;
  CCredential& operator=(const CCredential&) = delete;

  // ---- COM ----
  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;
  i32 Advise(WinCredentialProviderCredentialEvents* events) override;
  i32 UnAdvise() override;
  i32 SetSelected(i32* autoLogon) override;
  i32 SetDeselected() override;
  i32 GetFieldState(u32 field, u32* state, u32* interactiveState) override;
  i32 GetStringValue(u32 field, char16_t** text) override;
  i32 GetBitmapValue(u32 field, void** bitmap) override;
  i32 GetCheckboxValue(u32 field, i32* checked, char16_t** label) override;
  i32 GetSubmitButtonValue(u32 field, u32* adjacent) override;
  i32 GetComboBoxValueCount(u32 field, u32* count, u32* selected) override;
  i32 GetComboBoxValueAt(u32 field, u32 item, char16_t** text) override;
  i32 SetStringValue(u32 field, const char16_t* text) override;
  i32 SetCheckboxValue(u32 field, i32 checked) override;
  i32 SetComboBoxSelectedValue(u32 field, u32 selected) override;
  i32 CommandLinkClicked(u32 field) override;
  i32 GetSerialization(u32* response, CredentialSerialization* serialization, char16_t** status,
                       u32* icon) override;
  i32 ReportResult(i32 status, i32 subStatus, char16_t** text, u32* icon) override;
  i32 GetUserSid(char16_t** sid) override;
  i32 GetBitmapBufferValue(u32 field, u32* size, u8** buffer) override;
  // CPCFO_ENABLE_PASSWORD_REVEAL for the secret fields.
  i32 GetFieldOptions(u32 field, u32* options) override;

  // ---- The provider's calls ----
  // Replaces the wrapped credential; with descriptors copies up to 16 of
  // them as the own fields after the wrapped credential's.
  i32 Initialize(u32 mode, const CredentialFieldRow* descriptors, u32 count,
                 WinCredentialProviderCredential* wrapped, u32 wrappedCount);
  // E_UNEXPECTED when the entry cannot be had.
  i32 SetInformation(u32 slotId, const char* slotName, bool loading, CertificateRecord* certificate,
                     const char* cspName, const char* containerName, u32 keySpec, const TokenListEntry* entry,
                     const char16_t* pin);
  // False when the tile ends empty.
  bool LoadInformation(const u8* serialization, u32 size);
  void SetLoading(bool loading);
  // The provider lets go of the tile: a tile that LogonUI still holds no
  // longer calls it.
  void DetachProvider();
  void SetUsageScenario(u32 scenario);

  bool IsLoading() const { return loading_; }
  bool IsMissing() const { return missing_; }
  bool IsEmpty() const { return empty_; }
  bool IsWrapped() const { return wrapped_ != nullptr; }
  // The entry's slot name is the name; *slotId gets its slot.
  bool IsReader(const char* name, u32* slotId) const;
  // The tile's certificate has the record's DER.
  bool IsCertificate(CertificateRecord* certificate) const;
  // Without a record: the tile has a certificate.
  bool IsSameCertificate(CertificateRecord* certificate);
  // True when a non-empty name was copied.
  bool GetReaderName(char* buffer, u32 size, bool* present) const;
  // [CredentialProvider] "Model" + suffix: absent, empty or "*" matches any
  // token; else the token's model begins with one of its ';' items.
  bool MatchesModelList(const char* suffix) const;
  // A new copy (FreeCertificateCopy), or null.
  CertificateRecord* GetCertificateCopy();
  static void FreeCertificateCopy(CertificateRecord* certificate);
  // The tile's own record (not a copy), or null.
  CertificateRecord* GetCertificate() const { return certificate_; }
  const char* CspName() const { return cspName_; }
  const char* ContainerName() const { return containerName_; }
  u32 KeySpec() const { return keySpec_; }
  u32 SlotId() const;

  // The logon operations' part of the provider's walk over its tiles.
  // The edit fields the token cannot use go: all of them with a PIN pad,
  // the PIN where its input is skipped (and it comes back otherwise).
  void HideEditFields();
  // The PIN for a logon with the last used certificate; a non-empty one
  // marks the tile for it.
  void SetAutoLogonPin(const char16_t* pin);
  // The mark of SetAutoLogonPin, never for a wrapped tile or once the tile
  // gave a serialization.
  bool IsAutoLogonLastCertificate() const;
  // Whether the tile logs on by itself now (a stored secret or a PIN given
  // with it, where the settings allow it); the decision is kept.
  bool EvaluateAutoLogon();
  // Every typed secret wiped and its fields emptied; the focus goes back
  // to the field the tile's state asks for first.
  void ClearSecrets();
  // Another tile of the token with this serial number unlocked its PIN (or
  // failed to): this tile's challenge is no longer the card's; after a
  // failure a new one is fetched, after a success the PIN is no longer
  // locked. The fields follow at the next selection.
  void OnTokenUnlocked(const char* serial, bool failed);
  // The tile's token entry read again and its texts sent to LogonUI.
  void UpdateStatus(bool force);
  void DialogEnded() override;
  // What the next submission will answer: for tests and the provider.
  u32 ReportState() const { return reportState_; }
  // The token's names and PIN state, written before a logon when message
  // tracing is on.
  void TraceInformation() const;

  // The roles a tile's fields play, each the index of a field in the list
  // that LogonUI sees (-1 when absent).
  enum Role : u32 {
    RoleImage, RoleSubmit, RoleTitle, RoleSubtitle, RoleInformation, RoleExtraInformation,
    RoleUsername, RoleDomain, RolePin, RolePuk, RoleChallenge, RoleResponse, RoleOldPin,
    RoleNewPin, RoleConfirmPin, RoleHint, RoleExtraLink, RoleCount
  };
  i32 RoleField(Role role) const { return roles_[role]; }
  u32 HiddenMask() const { return hiddenMask_; }
  // Up to 15 comma-separated positions for the first 15 roles ("-" none,
  // empty leaves the role), optionally ":" and the hidden-field mask; null
  // sets all 15 to none.
  void SetFieldPositions(const char* text);
  // The mode part of the texts' key ("cp-" + mode) for the title, subtitle
  // and information fields, with the item's index; null for other fields.
  const char* GetModeTextKey(u32 field, u32* index);
  // The tile image's side in pixels for this tile and scenario.
  u32 GetImageSize() const;
  // A challenge is held and its expiry has not passed.
  bool IsChallengeValid() const;

 private:
  ~CCredential();
  // Each COM method: the tile lock and the call lines around the body.
  template <typename Body>
  i32 TileCall(const char* name, Body body) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TraceCallLine(name, nullptr);
    const i32 rv = body();
    TraceCallLine(name, &rv);
    return rv;
  }
  static void TraceCallLine(const char* name, const i32* result);
  // Lets go of the events sink and its batch interface.
  void DropEvents();
  void ClearInformation();
  // The certificate's user SID (from the provider, else by looking its
  // principal name up as an account with ModeLookupSID) and the Title's
  // state that follows from it; nothing when a SID is known.
  void SetUserSid(CertificateRecord* certificate);
  // The wrapped credential's serialization (new, FreeWrappedSerialization);
  // false without one, the tile then missing when the wrapped credential
  // says so.
  bool GetWrappedSerialization(u8** data, u32* size);
  static void FreeWrappedSerialization(u8* data, u32 size);
  // What the credential wrapping list keeps for the tile's CSP and
  // container fills the token entry's empty names and its flags, and gives
  // a tile without certificate the record's; still without one, the
  // container's own is read and, with a ready token session, the entry
  // becomes the token list's of that certificate (zeroed when none has it).
  void UpdateFromCache();
  // The CSP, container and key spec that the credential wrapping list keeps
  // for the reader named in the wrapped credential's Information field.
  bool ReadReaderFromWrapped();
  bool IsForwardedOnly() const { return wrapped_ && ownCount_ == 0; }
  bool IsWrappedField(u32 field) const { return wrapped_ && field < base_; }
  void InitializeFields();
  i32 GetFieldIndex(u32 key) const;
  CredentialFieldRow* GetOwnDescriptor(u32 field);
  bool HasRole(u32 field, Role role) const { return roles_[role] >= 0 && static_cast<u32>(roles_[role]) == field; }
  bool IsSecretField(u32 field) const;
  u32 TokenFlags() const;
  u32 Kind() const;
  bool IsChangePinMode() const;
  bool IsUnlockPinMode(bool allowEnroll) const;
  // An empty tile of a token that the enrolment library can enrol, while
  // its enrolment has not brought the certificate (CredentialEnroll.cpp).
  bool IsEnrollMode() const;
  bool IsPinPadMode() const;
  // Decided once (a key that needs no PIN skips the PIN field) for tiles
  // that are neither wrapped nor unlocking or changing, with a key
  // container and ModeAllowNoNeedPIN; until then false.
  bool IsPinInputSkipped();
  bool IsChallengeMode() const { return challengePresent_; }
  // The configured "CommandLink" (with its label) and "CommandSelect",
  // looked up once until the information changes.
  bool HasLinkCommand() const;
  bool HasSelectCommand() const;
  bool IsLinkVisible() const { return !loading_ && HasLinkCommand(); }
  // The first item of the ';' list under the key whose action name holds
  // the scenario's name, whose condition holds and whose action exists; with
  // a label buffer that item must have a label that expands.
  bool FindConfiguredAction(const char* key, char* command, char* label) const;
  // Starts (when showing) and shows or hides the select command's dialog.
  void RunSelectCommand(bool show);
  // The tile's certificate as a list entry for placeholders and conditions
  // (borrowing the tile's texts); null without a certificate.
  const CertListEntry* CertificateEntry(CertListEntry* view) const;
  void* GetTileBitmap(u32 size);
  // In unlock mode (or enrolment with "EnrollAlwaysUnlock") a tile without
  // a link command fetches the token's challenge.
  void UpdateChallenge();
  void FetchChallenge();
  void ForgetChallenge();
  // Without side effects: the state GetFieldState would give is not hidden.
  bool IsFieldDisplayed(u32 field);
  // Each field whose shown state differs from what LogonUI was last told,
  // and the submit button's place, through the events sink.
  void ReportFieldStates();
  // A batch of field changes that LogonUI shows at once (a sink of
  // Windows 8 and later); nothing for an older sink.
  void BeginFieldUpdates();
  void EndFieldUpdates();
  // Reads the token's state again; reports the fields when it changed or
  // a refresh was asked for.
  void RefreshAtSelection();
  bool IsHintNeeded() const;
  void UpdateInitChangePin();
  // The text from the "Dialog Field" settings; false when the field has none.
  bool GetFieldText(u32 field, std::u16string* text);
  // What the user typed into the field; false for fields that take no input.
  bool GetInputText(u32 field, std::u16string* text) const;
  // False when the state is left to the descriptor or the wrapped credential.
  bool GetOwnFieldState(u32 field, u32* state, bool* focused) const;
  // The buffer that keeps the field's text, or null.
  char* InputBuffer(u32 field);
  void WipeTexts();

  // ---- The logon operations (CredentialLogon.cpp) ----
  struct Outcome;
  void LogonByKind(u32* response, CredentialSerialization* serialization, Outcome* outcome);
  void CertificateLogon(u32* response, CredentialSerialization* serialization, Outcome* outcome);
  void PinOnlyLogon(u32* response, CredentialSerialization* serialization, Outcome* outcome);
  void PasswordLogon(u32* response, CredentialSerialization* serialization, Outcome* outcome);
  void UnlockPin(const char* unblock, const char* newPin, const char* confirmPin, u32* response, Outcome* outcome);
  void ChangePin(const char* current, const char* newPin, const char* confirmPin, u32* response,
                 Outcome* outcome);
  void Enroll(u32* response, Outcome* outcome);
  // The enrolled certificate becomes the tile's, with the container that
  // holds it.
  void SetEnrolledCertificate(CertificateRecord* certificate);
  i32 SerializeOwn(u32* response, CredentialSerialization* serialization, char16_t** status, u32* icon);
  i32 ReportOwnResult(i32 status, i32 subStatus, char16_t** text, u32* icon);
  void ExternReport(bool success);
  void RememberCertificate();
  void StoreAutoLogon();
  bool AutoLogonAllowed(char* value, u32 size);
  bool IsMainSlotTile();
  bool LoadTokenSession(bool searchReader);
  bool ReadTokenEntry();
  bool ActionChanged();
  void SetFieldText(Role role, const char* text);

  std::recursive_mutex lock_;
  std::atomic<u32> references_{1};
  u32 mode_ = 0;
  u32 scenario_;
  bool userTile_;
  // Not referenced: the provider owns its tiles, and a reference back would
  // keep both alive for ever. It detaches its tiles when it lets them go.
  CCredentialProvider* provider_;
  WinCredentialProviderCredential* wrapped_ = nullptr;
  WinCredentialProviderCredentialEvents* events_ = nullptr;
  // The same sink's batch interface, when it has one.
  WinCredentialProviderCredentialEvents2* events2_ = nullptr;
  u32 base_ = 0;
  u32 ownCount_ = 0;
  CredentialFieldRow fields_[kFieldCount] = {};
  // The token's information.
  char* cspName_ = nullptr;
  char* containerName_ = nullptr;
  u32 keySpec_ = 0;
  CertificateRecord* certificate_ = nullptr;
  TokenListEntry* entry_ = nullptr;
  char16_t* userSid_ = nullptr;
  LogonTokenContext session_{};
  i32 roles_[RoleCount];
  u32 hiddenMask_ = 0;
  u32 emptyText_ = 0;
  u32 hiddenBits_ = 0;
  char domain_[256] = {};
  char username_[256] = {};
  char pin_[256] = {};
  char puk_[256] = {};
  char newPin_[256] = {};
  char confirmPin_[256] = {};
  char challengeText_[256] = {};
  char16_t hint_[256] = {};
  // "!" remembers an absent command, so that it is not looked up again.
  mutable char linkCommand_[256] = {};
  mutable char linkLabel_[256] = {};
  mutable char selectCommand_[256] = {};
  bool challengePresent_ = false;
  u64 challengeExpiry_ = 0;
  u8 challenge_[16] = {};
  u32 challengeLength_ = 0;
  u8 skipPin_ = 0;
  bool initChangePin_ = false;
  bool enrollAlwaysUnlock_ = false;
  bool pinFromSerialization_ = false;
  bool fieldsRefresh_ = false;
  bool loading_ = false;
  bool empty_ = false;
  bool missing_ = false;
  // The logon operations' state.
  u32 reportState_ = 0;  // 0 none, 1 serialization given, 2 result reported
  bool serialized_ = false;
  bool statusRefresh_ = false;
  // Set by a dialog that ended while the tile's lock was taken.
  std::atomic<bool> dialogEnded_{false};
  // The tile's enrolment, made at the first question of IsEnrollMode.
  struct EnrollSessionRelease {
    void operator()(EnrollSession* session) const;
  };
  mutable std::unique_ptr<EnrollSession, EnrollSessionRelease> enroll_;
  bool autoLogon_ = false;
  bool autoLogonLast_ = false;
  // Where the tile's last logon went (RememberCertificate).
  char winStation_[64] = {};
  u32 action_ = 0;
  char reportPin_[256] = {};
};

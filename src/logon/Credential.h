// One logon tile: a smart card, token or certificate that LogonUI shows
// (or a reader whose token is loading, missing or empty), or a credential
// of a wrapped provider with the tile in front of it. This is the tile's
// data: what the provider gives it (field descriptors, token entry,
// certificate, key container) and the predicates the provider's list asks.
// Its own fields answer E_NOTIMPL; the calls on the wrapped credential's
// fields go to the wrapped credential.
//
// Log tag "Credential"; reference traces use the name "CredProvCred".
#pragma once

#include <atomic>
#include <mutex>

#include "core/Types.h"
#include "logon/CredentialProviderInterfaces.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonTokenContext.h"

struct CertificateRecord;
struct TokenListEntry;
class CCredentialProvider;

class CCredential final : public WinCredentialProviderCredential3 {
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
  void HideEditFields() {}
  bool IsAutoLogonLastCertificate() const { return false; }
  bool EvaluateAutoLogon() const { return false; }
  void ClearSecrets();
  void OnTokenUnlocked(const char*, bool) {}

 private:
  ~CCredential();
  void ClearInformation();
  bool IsForwardedOnly() const { return wrapped_ && ownCount_ == 0; }
  bool IsWrappedField(u32 field) const { return wrapped_ && field < base_; }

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
  char pin_[256] = {};
  bool pinFromSerialization_ = false;
  bool loading_ = false;
  bool empty_ = true;
  bool missing_ = false;
};

// The credential provider that LogonUI and the credential dialog load for
// smart-card logon tiles. Internal mode: one tile per reader or token and
// per usable certificate of the token list and the certificate sources,
// kept current by the token monitor. Wrapping mode: a Windows provider of
// the instance type is created in process and each of its credentials sits
// behind an own tile, its fields first and ours after them. Full wrapping:
// every call goes to the wrapped provider, only its credentials are wrapped.
//
// Log tag "CredentialProvider"; reference traces use the name "CredProv".
#pragma once

#include <atomic>
#include <mutex>

#include "core/Guid.h"
#include "core/Types.h"
#include "logon/CredentialProviderInterfaces.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonTokenContext.h"

class CCredential;
struct CertificateRecord;
struct CertificateSource;
struct CertListEntry;
struct TokenListEntry;
struct TokenMonitor;

class CCredentialProvider final : public WinCredentialProviderSetUserArray, public WinCredentialProvider {
 public:
  explicit CCredentialProvider(u32 instanceType);
  CCredentialProvider(const CCredentialProvider&) = delete;
  CCredentialProvider& operator=(const CCredentialProvider&) = delete;

  // ---- COM (both tables share these three) ----
  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;
  i32 SetUserArray(WinCredentialProviderUserArray* users) override;
  i32 SetUsageScenario(u32 scenario, u32 flags) override;
  i32 SetSerialization(const CredentialSerialization* serialization) override;
  i32 Advise(WinCredentialProviderEvents* events, uintptr_t context) override;
  i32 UnAdvise() override;
  i32 GetFieldDescriptorCount(u32* count) override;
  i32 GetFieldDescriptorAt(u32 index, CredentialFieldDescriptor** descriptor) override;
  i32 GetCredentialCount(u32* count, u32* defaultIndex, i32* autoLogon) override;
  i32 GetCredentialAt(u32 index, WinCredentialProviderCredential** credential) override;

  // ---- The tiles' calls ----
  u32 GetKind() const { return instanceType_; }
  bool IsKind(u32 type) const { return instanceType_ == type; }
  u32 ComputeMode();
  void WaitUpdateAtSetSelected();
  void CredentialsChanged(CCredential* tile);
  void UpdateLockedCredentials(CCredential* except, const char* text, bool value);
  void RememberLastUsed(CCredential* tile);
  // The SID text of the certificate's user in COM task memory, or null.
  char16_t* GetCertificateUserSid(CertificateRecord* certificate);
  void PauseTokenMonitor(u32 milliseconds);
  void ReleaseTokenAccess(i32 result);

  // ---- The token monitor's calls ----
  static bool CheckTokenChanges(void* provider);
  static void UpdateInternalCredentials(void* provider, bool tokensOnly);

  // ---- Views for tests ----
  u32 TileCount();
  u32 HiddenCount();
  u32 EmptyCount();
  u32 Mode() const { return mode_; }
  bool IsBlocked() const { return blocked_; }
  // A referenced tile, or null.
  CCredential* TileAt(u32 index);

 private:
  ~CCredentialProvider();
  WinCredentialProvider* Provider() { return this; }
  bool FullWrapping() const { return (mode_ & 0x8000) != 0 && wrapped_; }
  i32 CreateProviderInstance(u32 type, bool forceWrapping, bool* wrapped);
  i32 EnsureFieldTable();
  i32 LoadInternalCredentials(u32* defaultIndex, i32* autoLogon);
  i32 LoadWrappedCredentials(u32* defaultIndex, i32* autoLogon);
  void ReleaseTiles();
  void ResetProvider();
  void StopMonitor();
  bool IsDuplicateCredential(u32 index);
  u32 FindDefault();
  void ReportChanged(CCredential* tile);

  // The internal list.
  bool TokenEntriesDiffer();
  void MoveDuplicatesBehind(u32* visible);
  bool UpdateTokenPresence();
  bool UpdateTokenEntries();
  bool UpdateCertificateCredentials();
  i32 InsertInternal(u32 slotId, const char* reader, bool present, CertificateRecord* certificate,
                     const char* providerName, const char* containerName, u32 keySpec,
                     const TokenListEntry* entry, const char* protectedPin);
  bool CheckInsertPosition(const char* reader, CertificateRecord* certificate, i32* position);
  bool IsCertificateAllowed(CertificateRecord* certificate);
  bool IsSerializationCertificate(CertificateRecord* certificate);
  bool IsTokenAllowed(const TokenListEntry* entry, const CertListEntry* certificate);
  static bool IsCertificateUsable(const CertListEntry* entry, const CertListEntry* list);
  CertListEntry* AddProvidedCredential(CertListEntry* list);
  void RemoveTile(u32 index);
  void RemoveInternalByCertificate(CertificateRecord* certificate);
  void RemoveInternalByReader(const char* reader);
  void ResetInternalByReader(u32 slotId, const char* reader);
  bool FindTileByReader(const char* reader, u32* index);
  void SortCredentials();
  void SetLoadingForIdleTiles();
  void FinishLoading(bool keepLoading, bool changed);

  std::recursive_mutex callLock_;
  std::recursive_mutex listLock_;
  std::atomic<u32> references_{1};
  bool blocked_ = false;
  u32 scenario_ = 0;
  u32 scenarioFlags_ = 0;
  u32 instanceType_;
  u32 mode_ = 0;
  u32 allowedTokens_ = 1;
  u32 tileUpdateDelay_ = 99;
  GUID wrappedClsid_{};
  WinCredentialProvider* wrapped_ = nullptr;
  WinCredentialProviderEvents* events_ = nullptr;
  uintptr_t adviseContext_ = 0;
  WinCredentialProviderUserArray* users_ = nullptr;
  CCredential** tiles_ = nullptr;
  u32 tileCount_ = 0;
  u32 tileCapacity_ = 0;
  u32 emptyCount_ = 0;
  u32 hiddenCount_ = 0;
  u32 preferredDefault_ = 0;
  CredentialFieldRow fields_[kFieldCount] = {};
  u32 fieldCount_ = 0;
  u32 wrappedFieldCount_ = 0;
  CertificateSource* sources_ = nullptr;
  CertListEntry* certificates_ = nullptr;
  TokenListEntry* tokens_ = nullptr;
  u32 tokenCount_ = 0;
  u8* serialization_ = nullptr;
  u32 serializationSize_ = 0;
  std::atomic<bool> changePending_{false};
  std::atomic<bool> updating_{false};
  std::atomic<bool> tilesLoading_{false};
  bool activate_ = true;
  LogonTokenContext session_{};
  uintptr_t pollCsp_ = 0;
  uintptr_t pollKsp_ = 0;
  TokenMonitor* monitor_ = nullptr;
};

// A new provider of the instance type asked for the interface: S_OK with a
// referenced interface, else the failure and a null out.
i32 CreateCredentialProvider(u32 instanceType, const GUID* iid, void** object);

#include "logon/Credential.h"

#include <cstdlib>
#include <cstring>
#include <new>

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
#include "pki/Certificate.h"
#include "platform/Ole32.h"
#include "platform/PlatformText.h"
#include "system/LoadOle32.h"
#include "system/OsError.h"
#include "tokens/TokenList.h"

namespace {

char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

void FreeText(char** text) {
  if (*text) SecureWipe(*text, static_cast<u32>(std::strlen(*text)));
  std::free(*text);
  *text = nullptr;
}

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
  CredentialProviderGlobalAddRef("CredProvCred");
}

CCredential::~CCredential() {
  if (events_) events_->Release();
  if (wrapped_) wrapped_->Release();
  LogonTokenClose(&session_);
  for (CredentialFieldRow& row : fields_) FieldRowFreeLabel(&row);
  ClearInformation();
  CredentialProviderGlobalRelease("CredProvCred");
}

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

u32 CCredential::Release() {
  u32 count = 0;
  if (!CredentialDropReference(&references_, &count)) return 0;
  if (CredentialTraceReferences()) TraceMessage("Credential - Local reference count decrease (%u)", count);
  if (count == 0) delete this;
  return count;
}

namespace {

// Each COM method: the tile lock and the call lines around the body.
template <typename Body>
i32 TileCall(std::recursive_mutex& lock, const char* name, Body body) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  TraceCall(17, "Credential", name, nullptr);
  const i32 rv = body();
  TraceCall(17, "Credential", name, rv == 0 ? "OK" : OsGetErrorText(static_cast<u32>(rv)));
  return rv;
}

}  // namespace

i32 CCredential::Advise(WinCredentialProviderCredentialEvents* events) {
  return TileCall(lock_, "Advise", [&] {
    if (IsForwardedOnly()) return wrapped_->Advise(events);
    if (events) events->AddRef();
    if (events_) events_->Release();
    events_ = events;
    return wrapped_ ? wrapped_->Advise(events) : kComOk;
  });
}

i32 CCredential::UnAdvise() {
  return TileCall(lock_, "UnAdvise", [&] {
    if (IsForwardedOnly()) return wrapped_->UnAdvise();
    if (events_) events_->Release();
    events_ = nullptr;
    return wrapped_ ? wrapped_->UnAdvise() : kComOk;
  });
}

i32 CCredential::SetSelected(i32* autoLogon) {
  const i32 rv = TileCall(lock_, "SetSelected", [&] {
    const i32 result = wrapped_ ? wrapped_->SetSelected(autoLogon) : kComOk;
    TraceMessage("Credential - Selected (auto %s)", wrapped_ && autoLogon && *autoLogon ? "TRUE" : "FALSE");
    return result;
  });
  if (provider_) provider_->WaitUpdateAtSetSelected();
  return rv;
}

i32 CCredential::SetDeselected() {
  return TileCall(lock_, "SetDeselected", [&] { return wrapped_ ? wrapped_->SetDeselected() : kComOk; });
}

i32 CCredential::GetFieldState(u32 field, u32* state, u32* interactiveState) {
  return TileCall(lock_, "GetFieldState", [&] {
    if (IsForwardedOnly() || IsWrappedField(field))
      return wrapped_->GetFieldState(field, state, interactiveState);
    if (state) *state = kFieldStateHidden;
    return kComNotImplemented;
  });
}

i32 CCredential::GetStringValue(u32 field, char16_t** text) {
  return TileCall(lock_, "GetStringValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->GetStringValue(field, text);
    if (text) *text = nullptr;
    return kComNotImplemented;
  });
}

i32 CCredential::GetBitmapValue(u32 field, void** bitmap) {
  return TileCall(lock_, "GetBitmapValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->GetBitmapValue(field, bitmap);
    if (bitmap) *bitmap = nullptr;
    return kComNotImplemented;
  });
}

i32 CCredential::GetCheckboxValue(u32 field, i32* checked, char16_t** label) {
  return TileCall(lock_, "GetCheckboxValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->GetCheckboxValue(field, checked, label);
    return kCredentialUnexpected;
  });
}

i32 CCredential::GetSubmitButtonValue(u32 field, u32* adjacent) {
  return TileCall(lock_, "GetSubmitButtonValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->GetSubmitButtonValue(field, adjacent);
    return kComNotImplemented;
  });
}

i32 CCredential::GetComboBoxValueCount(u32 field, u32* count, u32* selected) {
  return TileCall(lock_, "GetComboBoxValueCount", [&] {
    if (IsForwardedOnly() || IsWrappedField(field))
      return wrapped_->GetComboBoxValueCount(field, count, selected);
    return kComInvalidArgument;
  });
}

i32 CCredential::GetComboBoxValueAt(u32 field, u32 item, char16_t** text) {
  return TileCall(lock_, "GetComboBoxValueAt", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->GetComboBoxValueAt(field, item, text);
    return kComInvalidArgument;
  });
}

i32 CCredential::SetStringValue(u32 field, const char16_t* text) {
  return TileCall(lock_, "SetStringValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->SetStringValue(field, text);
    return kComNotImplemented;
  });
}

i32 CCredential::SetCheckboxValue(u32 field, i32 checked) {
  return TileCall(lock_, "SetCheckboxValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->SetCheckboxValue(field, checked);
    return kCredentialUnexpected;
  });
}

i32 CCredential::SetComboBoxSelectedValue(u32 field, u32 selected) {
  return TileCall(lock_, "SetComboBoxSelectedValue", [&] {
    if (IsForwardedOnly() || IsWrappedField(field))
      return wrapped_->SetComboBoxSelectedValue(field, selected);
    return kComInvalidArgument;
  });
}

i32 CCredential::CommandLinkClicked(u32 field) {
  return TileCall(lock_, "CommandLinkClicked", [&] {
    if (IsForwardedOnly() || IsWrappedField(field)) return wrapped_->CommandLinkClicked(field);
    return kCredentialUnexpected;
  });
}

i32 CCredential::GetSerialization(u32* response, CredentialSerialization* serialization, char16_t** status,
                                  u32* icon) {
  return TileCall(lock_, "GetSerialization", [&] {
    if (IsForwardedOnly()) return wrapped_->GetSerialization(response, serialization, status, icon);
    return kComNotImplemented;
  });
}

i32 CCredential::ReportResult(i32 status, i32 subStatus, char16_t** text, u32* icon) {
  return TileCall(lock_, "ReportResult", [&] {
    if (IsForwardedOnly()) return wrapped_->ReportResult(status, subStatus, text, icon);
    return kComNotImplemented;
  });
}

i32 CCredential::GetUserSid(char16_t** sid) {
  return TileCall(lock_, "GetUserSid", [&]() -> i32 {
    if (!sid) return kComPointer;
    *sid = nullptr;
    if (IsForwardedOnly() || (userTile_ && wrapped_)) {
      void* second = nullptr;
      if (wrapped_->QueryInterface(&kIidCredentialProviderCredential2, &second) != kComOk || !second)
        return IsForwardedOnly() ? kComNoInterface : kComOk;
      auto* credential = static_cast<WinCredentialProviderCredential2*>(second);
      i32 result = credential->GetUserSid(sid);
      credential->Release();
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

i32 CCredential::GetBitmapBufferValue(u32 field, u32* size, u8** buffer) {
  return TileCall(lock_, "GetBitmapBufferValue", [&] {
    if (size) *size = 0;
    if (buffer) *buffer = nullptr;
    (void)field;
    return kComNotImplemented;
  });
}

i32 CCredential::Initialize(u32 mode, const CredentialFieldRow* descriptors, u32 count,
                            WinCredentialProviderCredential* wrapped, u32 wrappedCount) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (wrapped) wrapped->AddRef();
  if (wrapped_) wrapped_->Release();
  wrapped_ = wrapped;
  mode_ = mode;
  base_ = wrapped ? wrappedCount : 0;
  for (CredentialFieldRow& row : fields_) FieldRowFreeLabel(&row);
  ownCount_ = 0;
  if (!descriptors) return kComOk;
  for (u32 i = 0; i < count && i < kFieldCount; ++i) {
    const i32 rv = FieldDescriptorCopy(&descriptors[i], nullptr, &fields_[i]);
    if (rv != kComOk) return rv;
    ownCount_ = i + 1;
  }
  return kComOk;
}

void CCredential::ClearInformation() {
  SecureWipe(pin_, sizeof pin_);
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
  if (entry) {
    *entry_ = *entry;
  } else if (slotName && std::strlen(slotName) <= 64) {
    std::strcpy(entry_->description, slotName);
    entry_->slotId = slotId;
    entry_->present = loading ? 1 : 0;
    missing_ = !loading;
    SetLoading(loading);
  }
  if (certificate) {
    if (certificate->tag) {
      session_.slotId = certificate->tag;
      entry_->slotId = certificate->tag;
    }
    certificate_ = CertificateDuplicate(certificate);
    if (certificate_) certificate_->tag = entry_->slotId;
    keySpec_ = keySpec;
    cspName_ = CopyText(cspName);
    containerName_ = CopyText(containerName);
    empty_ = certificate_ == nullptr;
  } else {
    empty_ = true;
  }
  if (certificate_ && provider_) userSid_ = provider_->GetCertificateUserSid(certificate_);
  // The logon operations take the PIN from here; until then it is only kept.
  if (pin && CredentialWideToUtf8Buffer(pin, pin_, sizeof pin_)) pinFromSerialization_ = true;
  return kComOk;
}

bool CCredential::LoadInformation(const u8* serialization, u32 size) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  TraceMessage("Credential - Load information ...");
  ClearInformation();
  if (scenario_ >= 1 && scenario_ <= 5) {
    SetLoading(false);
    empty_ = false;
    bool read = false;
    if (serialization && size) {
      SerializationKind kind = SerializationNone;
      ClassifySerialization(serialization, size, &kind);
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
    if (read && !certificate_ && cspName_ && containerName_) {
      bool noPin = false;
      certificate_ = ContainerReadCertificate(cspName_, containerName_, keySpec_, &noPin);
    }
    if (certificate_ && !userSid_ && provider_) userSid_ = provider_->GetCertificateUserSid(certificate_);
  }
  TraceMessage("Credential - Load information ... DONE");
  return !empty_;
}

void CCredential::DetachProvider() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  provider_ = nullptr;
}

void CCredential::SetLoading(bool loading) { loading_ = loading; }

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

bool CCredential::IsSameCertificate(CertificateRecord* certificate) {
  if (!certificate) return certificate_ != nullptr;
  CertificateRecord* copy = GetCertificateCopy();
  const bool same = SameDer(copy, certificate);
  FreeCertificateCopy(copy);
  return same;
}

bool CCredential::GetReaderName(char* buffer, u32 size, bool* present) const {
  if (!entry_ || !buffer || std::strlen(entry_->description) >= size) return false;
  std::strcpy(buffer, entry_->description);
  if (present) *present = !missing_;
  return buffer[0] != '\0';
}

CertificateRecord* CCredential::GetCertificateCopy() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!empty_ && !certificate_ && wrapped_) LoadInformation(nullptr, 0);
  return certificate_ ? CertificateDuplicate(certificate_) : nullptr;
}

void CCredential::FreeCertificateCopy(CertificateRecord* certificate) {
  if (certificate) CertificateFree(certificate);
}

u32 CCredential::SlotId() const { return entry_ ? entry_->slotId : 0; }

void CCredential::ClearSecrets() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SecureWipe(pin_, sizeof pin_);
  pinFromSerialization_ = false;
}

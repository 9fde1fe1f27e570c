// The tile's user: the Windows account its certificate stands for, which
// decides whether the tile shows its own title; what a wrapped credential
// tells about its token when it has been given no data (its serialization,
// or on the change-password screen its reader's name); and what the
// credential wrapping list and the token list know of the tile's key
// container.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Memory.h"
#include "core/Trace.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/CredentialWrapList.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonHelpers.h"
#include "pki/Certificate.h"
#include "platform/PlatformText.h"
#include "system/LoadKernel32.h"
#include "system/LoadOle32.h"
#include "system/OsIdentity.h"
#include "tokens/TokenList.h"

namespace {

// The table key of the Title field.
constexpr u32 kTitleKey = 1;
// English (United States).
constexpr u16 kLanguageEnglish = 1033;

// An empty field of the entry takes a cached value that fits.
void FillFromCache(char* field, u32 size, const char* value, const char* line) {
  if (field[0] || !value || !value[0] || std::strlen(value) >= size) return;
  std::strcpy(field, value);
  TraceMessage(line, value);
}

}  // namespace

void CCredential::SetUserSid(CertificateRecord* certificate) {
  if (userSid_ || !certificate) return;
  if (provider_) userSid_ = provider_->GetCertificateUserSid(certificate);
  if (!userSid_ && (mode_ & kModeLookupSid)) {
    char upn[256] = {};
    char sid[192] = {};
    u32 size = sizeof sid;
    const bool found = CertificateGetAltName(certificate, upn, sizeof upn, false) &&
                       OsGetAccountSid(upn, reinterpret_cast<u8*>(sid), &size, true) &&
                       CredentialAllocWideFromUtf8(sid, &userSid_);
    TraceMessage("Credential - Lookup external %s", found ? "OK" : "FAILED");
  }
  // A tile of a known user stands beside that user's picture and name, so
  // its own title would say it twice; the credential dialog has no users.
  if (scenario_ != kUsageScenarioCredUI) {
    const i32 title = GetFieldIndex(kTitleKey);
    if (CredentialFieldRow* row = title >= 0 ? GetOwnDescriptor(static_cast<u32>(title)) : nullptr) {
      const bool show =
          scenario_ == kUsageScenarioChangePassword || !userSid_ || (mode_ & kModeUnknownUseFirstSid);
      row->state = show ? kFieldStateBoth : kFieldStateHidden;
      TraceMessage(show ? "Credential - Show field %u" : "Credential - Hide field %u",
                   static_cast<u32>(title));
    }
  }
  TraceMessage("Credential - User SID '%s'", userSid_ ? PlatformToUtf8(userSid_).c_str() : "null");
}

bool CCredential::GetWrappedSerialization(u8** data, u32* size) {
  *data = nullptr;
  *size = 0;
  if (!wrapped_) return false;
  u32 response = 0, icon = 0;
  CredentialSerialization serialization{};
  char16_t* status = nullptr;
  // The status text is measured below, so the wrapped credential speaks
  // English; the thread's own language comes back whatever it answers.
  CLoadKernel32& kernel = LoadKernel32();
  const u16 language = kernel.GetThreadUILanguage();
  kernel.SetThreadUILanguage(kLanguageEnglish);
  const i32 rv = wrapped_->GetSerialization(&response, &serialization, &status, &icon);
  if (language) kernel.SetThreadUILanguage(language);
  const std::string text = status ? PlatformToUtf8(status) : std::string();
  if (status) LoadOle32().CoTaskMemFree(status);
  if (rv != kComOk) {
    TraceMessage("Credential - Wrapped credential data missing");
    if (serialization.bytes) {
      SecureWipe(serialization.bytes, serialization.size);
      LoadOle32().CoTaskMemFree(serialization.bytes);
    }
    return false;
  }
  if (!serialization.bytes || !serialization.size) {
    // A short status text is the wrapped provider telling that its card
    // is not there; a longer one is an error of another kind.
    if (text.size() < 36) missing_ = true;
    TraceMessage("Credential - '%s' length: '%u'", text.c_str(), static_cast<u32>(text.size()));
    if (serialization.bytes) LoadOle32().CoTaskMemFree(serialization.bytes);
    return false;
  }
  missing_ = false;
  TraceMessage("Credential - Got data (%u bytes)", serialization.size);
  *data = serialization.bytes;
  *size = serialization.size;
  return true;
}

void CCredential::FreeWrappedSerialization(u8* data, u32 size) {
  if (!data) return;
  // The wrapped credential's data may carry its PIN.
  SecureWipe(data, size);
  LoadOle32().CoTaskMemFree(data);
}

void CCredential::UpdateFromCache() {
  if (!cspName_ || !containerName_) return;
  if (!entry_) entry_ = new (std::nothrow) TokenListEntry{};
  if (!entry_) return;
  char* label = nullptr;
  char* serial = nullptr;
  char* slotName = nullptr;
  u32 flags = 0;
  u8* der = nullptr;
  u32 length = 0;
  const bool wantCertificate = certificate_ == nullptr;
  if (GetWrapRecordInfo(cspName_, containerName_, &label, &serial, &slotName, &flags,
                        wantCertificate ? &der : nullptr, wantCertificate ? &length : nullptr)) {
    FillFromCache(entry_->description, sizeof entry_->description, slotName,
                  "Credential - Updated slot name '%s' from cache");
    FillFromCache(entry_->label, sizeof entry_->label, label,
                  "Credential - Updated token name '%s' from cache");
    FillFromCache(entry_->serialNumber, sizeof entry_->serialNumber, serial,
                  "Credential - Updated token number '%s' from cache");
    if (flags != entry_->tokenFlags) {
      entry_->tokenFlags = flags;
      TraceMessage("Credential - Updated token flags 0x%.8X from cache", flags);
    }
    if (der && length) certificate_ = CertificateCreate(der, length);
  }
  std::free(label);
  std::free(serial);
  std::free(slotName);
  std::free(der);
  // Deciding whether the PIN is asked for may read the container's certificate.
  if (!certificate_) IsPinInputSkipped();
  if (!certificate_) {
    bool noPin = false;
    certificate_ = ContainerReadCertificate(cspName_, containerName_, keySpec_, &noPin);
    if (!certificate_ || !LogonTokenIsReady(&session_)) return;
    // The entry is the token that holds the container's certificate: that
    // of its slot, else the one that lists the certificate, else none.
    u8* certificateDer = nullptr;
    u32 certificateLength = 0;
    if (!TokenListFind(certificate_->tag, nullptr, entry_) &&
        (certificate_->cert.GetData(&certificateDer, &certificateLength) != 0 || !certificateDer ||
         !TokenListFindByCertificate(certificateDer, certificateLength, entry_))) {
      *entry_ = TokenListEntry{};
    }
  }
}

bool CCredential::ReadReaderFromWrapped() {
  const i32 field = roles_[RoleInformation];
  if (!wrapped_ || field < 0 || !IsWrappedField(static_cast<u32>(field))) return false;
  char16_t* text = nullptr;
  const i32 rv = wrapped_->GetStringValue(static_cast<u32>(field), &text);
  const std::string reader = rv == kComOk && text ? PlatformToUtf8(text) : std::string();
  if (text) LoadOle32().CoTaskMemFree(text);
  if (rv != kComOk) return false;
  TraceMessage("Credential - Reader '%s'", reader.c_str());
  return FindWrapRecordByReader(reader.c_str(), &cspName_, &containerName_, &keySpec_, nullptr, nullptr);
}

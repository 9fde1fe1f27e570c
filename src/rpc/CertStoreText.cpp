// The certificate-store text over the crypt32 loader and the certificate
// list's text form.
#include "rpc/CertStoreText.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Buffer.h"
#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pki/Certificate.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"

namespace {

const char* Shown(const char* text) { return text ? text : ""; }

// The key-provider information of a certificate (free), or null.
WinCryptKeyProvInfo* ReadProvInfo(CLoadCrypt32& crypt, const WinCertContext* c) {
  u32 size = 0;
  if (!crypt.CertGetCertificateContextProperty(c, kWinCertKeyProvInfoPropId, nullptr, &size) ||
      size < sizeof(WinCryptKeyProvInfo))
    return nullptr;
  void* info = std::malloc(size);
  if (info && crypt.CertGetCertificateContextProperty(c, kWinCertKeyProvInfoPropId, info, &size))
    return static_cast<WinCryptKeyProvInfo*>(info);
  std::free(info);
  return nullptr;
}

// Properties that the providers write beside the key-provider information;
// bit n of [CSP] "AllowCustomProperty" allows custom property 0x8000 + n.
constexpr u32 kDescriptionPropId = 13;
constexpr u32 kSlotIdPropId = 0x8000;
constexpr u32 kReaderNamePropId = 0x8001;
constexpr u32 kTokenSerialPropId = 0x8002;
constexpr u32 kTokenFlagsPropId = 0x8003;
constexpr u32 kEntryFlagsPropId = 0x8005;
constexpr u32 kCustomWithoutSettings = 0xFF;

std::vector<u8> ReadProperty(CLoadCrypt32& crypt, const WinCertContext* c, u32 id) {
  u32 size = 0;
  std::vector<u8> value;
  if (!crypt.CertGetCertificateContextProperty(c, id, nullptr, &size) || size == 0) return value;
  value.resize(size);
  if (!crypt.CertGetCertificateContextProperty(c, id, value.data(), &size)) size = 0;
  value.resize(size);
  return value;
}

// A narrow text property up to its NUL; empty when it is absent.
std::string TextProperty(CLoadCrypt32& crypt, const WinCertContext* c, u32 id) {
  const std::vector<u8> value = ReadProperty(crypt, c, id);
  std::string text(value.begin(), value.end());
  return text.substr(0, text.find('\0'));
}

// A 4-byte property; 0 when it is absent.
u32 NumberProperty(CLoadCrypt32& crypt, const WinCertContext* c, u32 id) {
  const std::vector<u8> value = ReadProperty(crypt, c, id);
  u32 number = 0;
  for (size_t i = 0; i < value.size() && i < 4; ++i) number |= static_cast<u32>(value[i]) << (8 * i);
  return number;
}

// A UTF-16 text property as UTF-8; empty when it is absent.
std::string WideProperty(CLoadCrypt32& crypt, const WinCertContext* c, u32 id) {
  const std::vector<u8> value = ReadProperty(crypt, c, id);
  std::u16string wide;
  for (size_t i = 0; i + 1 < value.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
    if (!unit) break;
    wide.push_back(unit);
  }
  if (wide.empty()) return std::string();
  char* utf8 = nullptr;
  WideToUtf8(wide.c_str(), &utf8);
  std::string text = utf8 ? utf8 : "";
  std::free(utf8);
  return text;
}

// A UTF-16 name as UTF-8 (free); null for none or an empty one.
char* Utf8Name(const char16_t* name) {
  if (!name || !name[0]) return nullptr;
  char* utf8 = nullptr;
  WideToUtf8(name, &utf8);
  if (utf8 && !utf8[0]) {
    std::free(utf8);
    return nullptr;
  }
  return utf8;
}

const char* Present(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The certificate as a one-entry list: with key-provider information its
// provider data and custom properties, else the bare certificate.
CertListEntry* EntryOf(CLoadCrypt32& crypt, const WinCertContext* c) {
  CertificateRecord* record = CertificateCreate(c->pbCertEncoded, c->cbCertEncoded);
  if (!record) return nullptr;
  WinCryptKeyProvInfo* info = ReadProvInfo(crypt, c);
  if (!info) return CertListAddCertificate(nullptr, record);
  char* provider = Utf8Name(info->pwszProvName);
  char* container = Utf8Name(info->pwszContainerName);
  const std::string reader = TextProperty(crypt, c, kReaderNamePropId);
  const std::string serial = TextProperty(crypt, c, kTokenSerialPropId);
  CertListEntry* entry = CertListAdd(nullptr, provider, info->dwProvType, container, info->dwKeySpec,
                                     NumberProperty(crypt, c, kSlotIdPropId), Present(reader),
                                     Present(serial), NumberProperty(crypt, c, kTokenFlagsPropId), nullptr, 0,
                                     NumberProperty(crypt, c, kEntryFlagsPropId), record);
  std::free(provider);
  std::free(container);
  std::free(info);
  return entry;
}

// A UTF-8 name as UTF-16 (free); null for none.
char16_t* WideName(const char* utf8) {
  if (!utf8) return nullptr;
  char16_t* wide = nullptr;
  Utf8ToWide(utf8, &wide);
  return wide;
}

bool SetBlob(CLoadCrypt32& crypt, const WinCertContext* c, u32 id, const void* bytes, u32 length) {
  WinCryptBlob blob{length, static_cast<u8*>(const_cast<void*>(bytes))};
  return crypt.CertSetCertificateContextProperty(c, id, 0, &blob) != 0;
}

// The custom properties that have a value and are allowed.
bool SetCustomProperties(CLoadCrypt32& crypt, const WinCertContext* c, const CertListEntry* entry,
                         u32 allowed) {
  bool ok = true;
  const auto number = [&](u32 id, u32 value) {
    if (!value || !(allowed & (1u << (id - kSlotIdPropId)))) return;
    const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                         static_cast<u8>(value >> 24)};
    ok = SetBlob(crypt, c, id, bytes, 4) && ok;
  };
  const auto text = [&](u32 id, const char* value) {
    if (!value || !(allowed & (1u << (id - kSlotIdPropId)))) return;
    ok = SetBlob(crypt, c, id, value, StrLength(value) + 1) && ok;
  };
  number(kSlotIdPropId, entry->slotId);
  text(kReaderNamePropId, entry->readerName);
  text(kTokenSerialPropId, entry->tokenSerial);
  number(kTokenFlagsPropId, entry->tokenFlags);
  number(kEntryFlagsPropId, entry->flags);
  return ok;
}

// One entry into the store; false when the store refuses it.
bool AddEntry(CLoadCrypt32& crypt, void* store, const CertListEntry* entry, u32 allowed) {
  u8* der = nullptr;
  u32 length = 0;
  if (!entry->certificate || entry->certificate->cert.GetData(&der, &length) != 0 || !der) return false;
  const WinCertContext* added = nullptr;
  if (!crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der, length, kWinCertStoreAddAlways,
                                              &added))
    return false;
  bool ok = true;
  if (entry->providerName || entry->containerName) {
    WinCryptKeyProvInfo info{};
    info.pwszContainerName = WideName(entry->containerName);
    info.pwszProvName = WideName(entry->providerName);
    info.dwProvType = entry->providerType;
    info.dwKeySpec = entry->keySpec;
    ok = crypt.CertSetCertificateContextProperty(added, kWinCertKeyProvInfoPropId, 0, &info) != 0 &&
         SetCustomProperties(crypt, added, entry, allowed);
    std::free(info.pwszContainerName);
    std::free(info.pwszProvName);
  }
  if (added) crypt.CertFreeCertificateContext(added);
  return ok;
}

}  // namespace

char* CertStoreToText(void* store, u32* length) {
  if (!store || !length) return nullptr;
  CLoadCrypt32& crypt = LoadCrypt32();
  CBuffer text;
  bool ok = true;
  bool first = true;
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c)) {
    if (!c->cbCertEncoded) continue;
    CertListEntry* entry = EntryOf(crypt, c);
    if (!entry) continue;
    if (!first) ok = text.AppendByte(';') == CKR_OK && ok;
    ok = CertListEntryToText(entry, &text) && ok;
    first = false;
    CertListFree(entry);
  }
  if (!ok || text.AppendByte(0) != CKR_OK) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.GetLength()));
  if (!out) return nullptr;
  std::memcpy(out, text.GetData(), text.GetLength());
  *length = text.GetLength();
  return out;
}

void* CertStoreFromText(const u8* text, u32 length) {
  const CspSettings* settings = CspGetSettings();
  if (length < 2 && settings && !settings->allowEmptyMemoryStore) return nullptr;
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
  if (!store) return nullptr;
  const u32 allowed = settings ? settings->allowCustomProperty : kCustomWithoutSettings;
  // A text that does not end with its NUL is not read at all.
  CertListEntry* list = text ? CertListFromText(text, length) : nullptr;
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (!AddEntry(crypt, store, entry, allowed))
      TraceMessage("CSP - Certificate not added to the memory store");
  }
  CertListFree(list);
  return store;
}

u32 CertStoreTrace(void* store) {
  if (!store) return 0;
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 count = 0;
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c)) {
    if (WinCryptKeyProvInfo* info = ReadProvInfo(crypt, c)) {
      char* provider = nullptr;
      char* container = nullptr;
      if (info->pwszProvName) WideToUtf8(info->pwszProvName, &provider);
      if (info->pwszContainerName) WideToUtf8(info->pwszContainerName, &container);
      const std::string description = WideProperty(crypt, c, kDescriptionPropId);
      const std::string reader = TextProperty(crypt, c, kReaderNamePropId);
      const std::string serial = TextProperty(crypt, c, kTokenSerialPropId);
      TraceMessage("CSP - Certificate '%s' '%s' '%s' '%s' '%s'", Shown(provider), Shown(container),
                   description.c_str(), reader.c_str(), serial.c_str());
      std::free(provider);
      std::free(container);
      std::free(info);
    } else {
      char name[256] = {};
      CertificateRecord* record = CertificateCreate(c->pbCertEncoded, c->cbCertEncoded);
      const bool named = record && CertificateGetFriendlyName(nullptr, record, name, sizeof name) && name[0];
      if (record) CertificateFree(record);
      if (named)
        TraceMessage("CSP - Certificate '%s' in store at index %u (%u bytes)", name, count, c->cbCertEncoded);
      else
        TraceMessage("CSP - Bad certificate in store at index %u (%u bytes)", count, c->cbCertEncoded);
    }
    ++count;
  }
  return count;
}

bool CertGetKeyProvInfo(const WinCertContext* certificate, char* container, u32 size) {
  if (!certificate || !container || !size) return false;
  container[0] = 0;
  WinCryptKeyProvInfo* info = ReadProvInfo(LoadCrypt32(), certificate);
  if (!info) return false;
  if (info->pwszContainerName) WideToUtf8Buffer(info->pwszContainerName, container, size);
  std::free(info);
  return true;
}

bool IsThumbprintContainerName(const char* text) {
  const u32 n = text ? StrLength(text) : 0;
  return n > 42 && text[40] == ' ' && text[41] == '(' && text[n - 1] == ')';
}

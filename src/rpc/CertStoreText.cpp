// CertStoreToText and CertStoreFromText over the crypt32 loader.
#include "rpc/CertStoreText.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Encoding.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pki/Certificate.h"
#include "system/LoadCrypt32.h"

namespace {

constexpr u32 kProvInfoFields = 6;

const char* Shown(const char* text) { return text ? text : ""; }

void AppendBase64(std::string& text, const void* bytes, u32 n) {
  if (!n) return;
  char* encoded = Base64Encode(bytes, n);
  if (encoded) text += encoded;
  std::free(encoded);
}

void AppendName(std::string& text, const char16_t* name) {
  text.push_back(',');
  if (!name) return;
  char* utf8 = nullptr;
  const u32 n = WideToUtf8(name, &utf8);
  AppendBase64(text, utf8, n);
  std::free(utf8);
}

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

bool DecodeField(const std::string& field, std::vector<u8>* out) {
  out->clear();
  if (field.empty()) return true;
  if (!IsBase64TextN(field.c_str(), static_cast<u32>(field.size()))) return false;
  u8* bytes = nullptr;
  const int n = Base64Decode(&bytes, field.c_str(), static_cast<u32>(field.size()));
  if (n <= 0) {
    std::free(bytes);
    return false;
  }
  out->assign(bytes, bytes + n);
  std::free(bytes);
  return true;
}

bool DecodeNumber(const std::string& field, u32* value) {
  if (field.empty() || field.size() > 10 || !IsDigits(field.c_str(), static_cast<u32>(field.size()))) return false;
  const u64 n = std::strtoull(field.c_str(), nullptr, 10);
  if (n > 0xFFFFFFFFull) return false;
  *value = static_cast<u32>(n);
  return true;
}

// A UTF-8 name as UTF-16 (free); null for an empty one.
char16_t* WideName(const std::vector<u8>& utf8) {
  if (utf8.empty()) return nullptr;
  std::string text(utf8.begin(), utf8.end());
  if (text.find('\0') != std::string::npos) return nullptr;
  char16_t* wide = nullptr;
  Utf8ToWide(text.c_str(), &wide);
  return wide;
}

// One record into the store; false when it is malformed.
bool AddRecord(CLoadCrypt32& crypt, void* store, const std::string& record) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t comma = record.find(',', at);
    fields.push_back(record.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (fields.size() != 1 && fields.size() != kProvInfoFields) return false;
  std::vector<u8> der, container, provider;
  u32 type = 0, flags = 0, keySpec = 0;
  if (!DecodeField(fields[0], &der) || der.empty()) return false;
  const bool hasInfo = fields.size() == kProvInfoFields;
  if (hasInfo && (!DecodeField(fields[1], &container) || !DecodeField(fields[2], &provider) ||
                  !DecodeNumber(fields[3], &type) || !DecodeNumber(fields[4], &flags) ||
                  !DecodeNumber(fields[5], &keySpec)))
    return false;
  const WinCertContext* added = nullptr;
  if (!crypt.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der.data(), static_cast<u32>(der.size()),
                                              kWinCertStoreAddAlways, &added))
    return false;
  bool ok = true;
  if (hasInfo) {
    WinCryptKeyProvInfo info{};
    info.pwszContainerName = WideName(container);
    info.pwszProvName = WideName(provider);
    info.dwProvType = type;
    info.dwFlags = flags;
    info.dwKeySpec = keySpec;
    ok = crypt.CertSetCertificateContextProperty(added, kWinCertKeyProvInfoPropId, 0, &info) != 0;
    std::free(info.pwszContainerName);
    std::free(info.pwszProvName);
  }
  if (added) crypt.CertFreeCertificateContext(added);
  return ok;
}

bool AllowEmptyStore() {
  bool allow = true;
  GetConfigBool("CSP", "AllowEmptyMemoryStore", &allow, false);
  return allow;
}

}  // namespace

char* CertStoreToText(void* store, u32* length) {
  if (!store || !length) return nullptr;
  CLoadCrypt32& crypt = LoadCrypt32();
  std::string text;
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c)) {
    if (!c->cbCertEncoded) continue;
    if (!text.empty()) text.push_back(';');
    AppendBase64(text, c->pbCertEncoded, c->cbCertEncoded);
    WinCryptKeyProvInfo* info = ReadProvInfo(crypt, c);
    if (!info) continue;
    AppendName(text, info->pwszContainerName);
    AppendName(text, info->pwszProvName);
    text += "," + std::to_string(info->dwProvType) + "," + std::to_string(info->dwFlags) + "," +
            std::to_string(info->dwKeySpec);
    std::free(info);
  }
  if (text.size() >= 0xFFFFFFFFu) return nullptr;
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  *length = static_cast<u32>(text.size() + 1);
  return out;
}

void* CertStoreFromText(const u8* text, u32 length) {
  if (length < 2 && !AllowEmptyStore()) return nullptr;
  CLoadCrypt32& crypt = LoadCrypt32();
  void* store = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
  if (!store) return nullptr;
  // A text that does not end with its NUL is not read at all.
  if (!text || length == 0 || text[length - 1] != 0) return store;
  const u32 end = length - 1;
  u32 start = 0;
  while (start < end) {
    u32 stop = start;
    while (stop < end && text[stop] != ';' && text[stop] != 0) ++stop;
    const std::string record(reinterpret_cast<const char*>(text) + start, stop - start);
    if (!AddRecord(crypt, store, record)) TraceMessage("CSP - Bad certificate store data at position %u", start);
    if (stop < end && text[stop] == 0) break;
    start = stop + 1;
  }
  return store;
}

u32 CertStoreTrace(void* store) {
  if (!store) return 0;
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 count = 0;
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c)) {
    WinCryptKeyProvInfo* info = ReadProvInfo(crypt, c);
    if (info) {
      char* container = nullptr;
      char* provider = nullptr;
      if (info->pwszContainerName) WideToUtf8(info->pwszContainerName, &container);
      if (info->pwszProvName) WideToUtf8(info->pwszProvName, &provider);
      char thumbprint[41] = {};
      CertificateGetThumbprintText(c->pbCertEncoded, c->cbCertEncoded, thumbprint, sizeof thumbprint);
      char type[12], spec[12];
      UnsignedToDecimal(info->dwProvType, type, sizeof type, false);
      UnsignedToDecimal(info->dwKeySpec, spec, sizeof spec, false);
      TraceMessage("CSP - Certificate '%s' '%s' '%s' '%s' '%s'", thumbprint, Shown(container), Shown(provider), type,
                   spec);
      std::free(container);
      std::free(provider);
      std::free(info);
    } else {
      char thumbprint[41] = {};
      CertificateGetThumbprintText(c->pbCertEncoded, c->cbCertEncoded, thumbprint, sizeof thumbprint);
      TraceMessage("CSP - Certificate '%s' in store at index %u (%u bytes)", thumbprint, count, c->cbCertEncoded);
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

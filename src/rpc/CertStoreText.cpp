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

// Properties that the providers write beside the key-provider information.
constexpr u32 kDescriptionPropId = 13;
constexpr u32 kReaderNamePropId = 0x8001;
constexpr u32 kTokenSerialPropId = 0x8002;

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
    for (const u32 number : {info->dwProvType, info->dwFlags, info->dwKeySpec}) {
      text.push_back(',');
      text += std::to_string(number);
    }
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

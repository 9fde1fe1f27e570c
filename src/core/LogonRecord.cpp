#include "core/LogonRecord.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u32 kUserNameSize = 256;
constexpr u32 kLabelSize = 256;
constexpr const char* kConsoleName = "Console";
constexpr const char* kLogonSuffix = "_Logon";

// Module state until the cache service registers itself: the tables are
// copied under the lock and used from the copy.
std::mutex gTableLock;
LogonCacheClient gCache{};
LogonCredentialServices gServices{};

LogonCacheClient Cache() {
  std::lock_guard<std::mutex> hold(gTableLock);
  return gCache;
}

LogonCredentialServices Services() {
  std::lock_guard<std::mutex> hold(gTableLock);
  return gServices;
}

char* NewText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool CopyOut(const char* text, char* buffer, u32 size) {
  size_t n = std::strlen(text);
  if (!buffer || n >= size) return false;
  std::memcpy(buffer, text, n + 1);
  return true;
}

bool SameNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

struct OwnedText {
  explicit OwnedText(char* t) : text(t) {}
  ~OwnedText() { std::free(text); }
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  char* text;
};

const char* LabelOf(const LogonCredentialServices& services, const CertRecord* record) {
  const char* label = services.RecordTokenLabel && record ? services.RecordTokenLabel(record) : nullptr;
  return label && label[0] ? label : nullptr;
}

// The token label a PIN belongs to: the record's, else that of the token
// list entry holding its certificate.
bool PinLabel(const LogonCredentialServices& services, const CertRecord* record, char* buffer, u32 size) {
  if (const char* label = LabelOf(services, record)) return CopyOut(label, buffer, size);
  return services.TokenListExists && services.TokenListExists() && services.TokenLabelByCertificate &&
         services.TokenLabelByCertificate(record, buffer, size) && buffer[0];
}

bool StorePin(const char* winStation, const CertRecord* record, const char* pin) {
  LogonCacheClient cache = Cache();
  // Never hand a PIN to a cache that would keep it in the clear.
  if (!cache.CacheIsProtectedKind || !cache.CacheIsProtectedKind(kCacheKindProtected)) return true;
  char label[kLabelSize] = {};
  if (!PinLabel(Services(), record, label, sizeof label)) return true;
  bool ok = cache.CacheSetText && cache.CacheSetText(label, kCacheKindLogonPin, winStation, pin);
  TraceMessage("Helper - Set credential token '%s' pin %u bytes %s", label,
               static_cast<u32>(std::strlen(pin)), HelperResultText(ok));
  return ok;
}

bool ResetCredential(const char* winStation) {
  OwnedText name(HelperLogonCredentialName(winStation));
  LogonCacheClient cache = Cache();
  bool ok = name.text && cache.CacheSetValue &&
            cache.CacheSetValue(name.text, kCacheKindLogon, nullptr, nullptr, 0);
  TraceMessage("Helper - Reset credential '%s' %s", name.text ? name.text : "", HelperResultText(ok));
  return ok;
}

}  // namespace

void LogonRegisterCacheClient(const LogonCacheClient* client) {
  std::lock_guard<std::mutex> hold(gTableLock);
  gCache = client ? *client : LogonCacheClient{};
}

void LogonRegisterCredentialServices(const LogonCredentialServices* services) {
  std::lock_guard<std::mutex> hold(gTableLock);
  gServices = services ? *services : LogonCredentialServices{};
}

char* HelperLogonCredentialName(const char* winStation) {
  try {
    bool console = !winStation || !winStation[0] || SameNoCase(winStation, "Services");
    return NewText(std::string(console ? kConsoleName : winStation) + kLogonSuffix);
  } catch (...) {
    return nullptr;
  }
}

CertRecord* HelperGetCredential(const char* winStation) {
  OwnedText name(HelperLogonCredentialName(winStation));
  if (!name.text) return nullptr;
  LogonCacheClient cache = Cache();
  LogonCredentialServices services = Services();
  u8* value = nullptr;
  u32 length = 0;
  CertRecord* record = nullptr;
  if (cache.CacheGetValue && cache.CacheGetValue(name.text, kCacheKindLogon, nullptr, &value, &length) &&
      value && length > 0 && value[length - 1] == 0 && services.CertRecordFromText) {
    record = services.CertRecordFromText(reinterpret_cast<const char*>(value));
  }
  std::free(value);
  if (record && !LabelOf(services, record)) HelperCompleteCredential(record);
  TraceMessage("Helper - Get credential '%s' %s", name.text, HelperResultText(record != nullptr));
  return record;
}

CertRecord* HelperGetLogonCredential(char* winStation, u32 size) {
  OwnedText station(GetWinStationName());
  CertRecord* record = HelperGetCredential(station.text);
  if (winStation && size) {
    winStation[0] = 0;
    if (station.text) CopyOut(station.text, winStation, size);
  }
  return record;
}

bool HelperNoLogonCredential() {
  CertRecord* record = HelperGetLogonCredential(nullptr, 0);
  TraceMessage("Helper - Logon credential present: %s", record ? "YES" : "NO");
  LogonCredentialServices services = Services();
  if (record && services.CertListFree) services.CertListFree(record);
  return record == nullptr;
}

CertRecord* HelperFindLogonSession(const char* label, char* winStation, u32 size) {
  if (winStation && size) winStation[0] = 0;
  if (!label || !label[0]) return nullptr;
  LogonCredentialServices services = Services();
  LogonSession* sessions = nullptr;
  u32 count = 0;
  if (!services.EnumerateSessions || !services.EnumerateSessions(&sessions, &count)) return nullptr;
  CertRecord* found = nullptr;
  for (u32 i = 0; i < count && sessions && !found; ++i) {
    LogonSession& session = sessions[i];
    session.winStation[sizeof session.winStation - 1] = 0;
    if (!session.active || !session.winStation[0] || std::strlen(session.winStation) >= size) continue;
    CertRecord* record = HelperGetCredential(session.winStation);
    const char* recordLabel = LabelOf(services, record);
    if (recordLabel && std::strcmp(recordLabel, label) == 0) {
      found = record;
      CopyOut(session.winStation, winStation, size);
    } else if (record && services.CertListFree) {
      services.CertListFree(record);
    }
  }
  std::free(sessions);
  return found;
}

bool HelperSetLogonCredential(const char* winStation, const CertRecord* record, const char* pin) {
  TraceMessage("Helper - Set logon credential ...");
  bool ok = false;
  try {
    if (winStation && record) {
      char user[kUserNameSize] = {};
      HelperGetCertificateUserName(record, user, sizeof user);
      OwnedText name(HelperLogonCredentialName(winStation));
      LogonCredentialServices services = Services();
      LogonCacheClient cache = Cache();
      OwnedText text(services.CertRecordToText ? services.CertRecordToText(record) : nullptr);
      // The terminating zero is part of the stored value: a reader takes a
      // value without it as cut short.
      ok = name.text && text.text && cache.CacheUpdateValue &&
           cache.CacheUpdateValue(name.text, kCacheKindLogon, nullptr, reinterpret_cast<const u8*>(text.text),
                                  static_cast<u32>(std::strlen(text.text) + 1));
      TraceMessage("Helper - Set credential '%s' for '%s' %s", name.text ? name.text : "", user,
                   HelperResultText(ok));
      if (ok && pin && pin[0]) ok = StorePin(winStation, record, pin);
    }
  } catch (...) {
    ok = false;
  }
  TraceMessage("Helper - Set logon credential ... %s", HelperResultText(ok));
  return ok;
}

bool HelperSetLogonCredentialByToken(const char* label, const char* pin) {
  OwnedText station(GetWinStationName());
  if (!label || !label[0]) return ResetCredential(station.text);
  LogonCredentialServices services = Services();
  CertRecord* record = services.TokenRecordByName ? services.TokenRecordByName(label) : nullptr;
  if (!record) return false;
  bool ok = HelperSetLogonCredential(station.text ? station.text : kConsoleName, record, pin);
  if (services.CertListFree) services.CertListFree(record);
  return ok;
}

bool HelperResetLogonCredential() {
  OwnedText station(GetWinStationName());
  return ResetCredential(station.text);
}

bool HelperCompleteCredential(CertRecord* record) {
  LogonCredentialServices services = Services();
  return record && services.CompleteFromTokenList && services.CompleteFromTokenList(record);
}

bool HelperGetCertificateUserName(const CertRecord* record, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  LogonCredentialServices services = Services();
  if (!record || !buffer || size == 0 || !services.GetCertificateField) return false;
  static constexpr u32 kOrder[] = {kLogonFieldPrincipalName, kLogonFieldEmailAttribute,
                                   kLogonFieldEmailAltName,  kLogonFieldSecurityId,
                                   kLogonFieldCommonName,    kLogonFieldThumbprint};
  for (u32 field : kOrder) {
    if (services.GetCertificateField(record, field, buffer, size) && buffer[0]) return true;
    buffer[0] = 0;
  }
  return false;
}

bool HelperGetPinPadProgress(const char* readerKey, u32* progress) {
  if (progress) *progress = 0;
  LogonCacheClient cache = Cache();
  if (!readerKey || !readerKey[0] || !cache.CacheGetValue) return false;
  u8* value = nullptr;
  u32 length = 0;
  bool ok =
      cache.CacheGetValue(readerKey, kCacheKindPinPad, nullptr, &value, &length) && value && length == 4;
  if (ok && progress) std::memcpy(progress, value, sizeof *progress);
  std::free(value);
  return ok;
}

bool HelperSetPinPadProgress(const char* readerKey, u32 kind, u32 completed, u32 digits) {
  LogonCacheClient cache = Cache();
  if (!readerKey || !readerKey[0] || !cache.CacheSetValue) return false;
  if (kind == 0) return cache.CacheSetValue(readerKey, kCacheKindPinPad, nullptr, nullptr, 0);
  u32 progress = (kind & 0xFF) << 16 | (completed & 0xFF) << 8 | (digits & 0xFF);
  u8 bytes[4];
  std::memcpy(bytes, &progress, sizeof bytes);
  return cache.CacheSetValue(readerKey, kCacheKindPinPad, nullptr, bytes, sizeof bytes);
}

/*
 * Carries out the "-cache " commands, which clear, show and set cached values, register the token
 * list and end a logged-on token's use. RunCacheCommand is registered at load time and passes the
 * text behind the prefix to CacheCommand, which matches it against fixed phrases. The values
 * themselves go through the functions of CacheClient, which choose the session key and the
 * protection by kind. The PIN commands work by name: one lists the names and clears them in turn,
 * the other finds the token by its certificate and clears the PIN under its serial number.
 */
#include "agent/service/CacheCommand.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/service/CacheClient.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/HelperProcess.h"
#include "core/HelperText.h"
#include "core/LogonRecord.h"
#include "core/Memory.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "logon/CredentialWrapList.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"

namespace {

constexpr u32 kTokenListMode = 34;

bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A null session name means the current session. Any failure of the cache becomes the one failure
// code of commands.
u32 Clear(const char* winStation, u32 flags) {
  return CacheClearValue(winStation, flags, false) == 0 ? 0 : kCommandFailed;
}

u32 GetCommand(const char* options) {
  char name[256] = {};
  u32 kind = 0;
  if (!HelperGetOption(options, "-name", name, sizeof name)) return kCommandFailed;
  // Without "-id" the kind is 0, the credential kind.
  if (!HelperGetOptionNumber(options, "-id", &kind)) kind = 0;
  std::string value(16384, '\0');
  if (!CacheGetText(name, kind, value.data(), static_cast<u32>(value.size()))) value[0] = 0;
  // The stars appear only when there is a value, so the trace still tells an empty protected value
  // from a set one.
  const bool secret = CacheIsProtectedKind(kind) && value[0];
  TraceMessage("Cache - Value %s 0x%.8X %s", name, kind, secret ? "********" : value.c_str());
  SecureWipe(value.data(), static_cast<u32>(value.size()));
  return 0;
}

u32 SetCommand(const char* options) {
  char name[256] = {};
  // "-logon" is looked for first and decides the command; "-name", "-id" and "-data" are then not
  // read.
  if (HelperGetOption(options, "-logon", name, sizeof name)) {
    std::string pin(16384, '\0');
    if (!HelperGetSecretOption(options, "-pin", pin.data(), static_cast<u32>(pin.size()))) pin[0] = 0;
    // "-logon" with an empty name resets the logon credential instead of setting one.
    const bool ok = name[0] ? HelperSetLogonCredentialByToken(name, pin.c_str()) : HelperResetLogonCredential();
    SecureWipe(pin.data(), static_cast<u32>(pin.size()));
    return ok ? 0 : kCommandFailed;
  }
  if (!HelperGetOption(options, "-name", name, sizeof name)) return kCommandFailed;
  u32 kind = 0;
  if (!HelperGetOptionNumber(options, "-id", &kind)) kind = 0;
  char data[256] = {};
  if (!HelperGetSecretOption(options, "-data", data, sizeof data)) data[0] = 0;
  // Missing or empty data is passed as null, which removes the value.
  const bool ok = CacheSetText(name, kind, data[0] ? data : nullptr, nullptr, false);
  SecureWipe(data, sizeof data);
  if (ok) TraceMessage("Cache - Value %s 0x%.8X %s", name, kind, CacheIsProtectedKind(kind) ? "********" : "set");
  return ok ? 0 : kCommandFailed;
}

u32 RunCacheCommand(void*, const char*, const char* rest) { return CacheCommand(rest ? rest : ""); }

[[maybe_unused]] const bool g_registered = CommandRegister("-cache ", RunCacheCommand);

}  // namespace

// Stores the serial numbers of the listed tokens as one text for this session. The list is
// released before the cache is called, and without any serial the stored value is removed.
bool CacheRegisterTokenList() {
  CConfig* config = GetConfig();
  const bool open = TokenListOpen(kTokenListMode, config, nullptr);
  if (config) ReleaseConfig(config);
  if (!open) return false;
  TokenListEntry* entries = nullptr;
  const u32 count = TokenListGetEntries(true, &entries);
  std::string serials;
  for (u32 i = 0; i < count; ++i) {
    // Entries without a serial are left out and leave no gap: "A1", an empty one and "B2" give
    // "A1;B2".
    if (!entries[i].serialNumber[0]) continue;
    if (!serials.empty()) serials += ";";
    serials += entries[i].serialNumber;
  }
  delete[] entries;
  TokenListRelease(nullptr);
  char* station = GetWinStationName();
  // A token list kind is not protected, so its key gets no session suffix. The session name goes
  // into the value's name to keep the lists of different sessions apart.
  const std::string name = std::string(station ? station : "") + "_TokenList";
  std::free(station);
  return CacheSetText(name.c_str(), kCacheKindTokenList, serials.empty() ? nullptr : serials.c_str(), nullptr,
                      false);
}

void CacheClearAllPin() {
  TraceMessage("Cache - Clear all pin cache ...");
  // The names stored without a session suffix, and those of this session's
  // protected PINs, which are all a PIN normally is.
  std::string names;
  for (char* list : {CacheGetNamesOfKind(kCacheKindPin), [] {
                       char* station = GetWinStationName();
                       char suffix[300];
                       // For a session called "Console" this gives "_01000001-Console", the ending
                       // of the keys of protected PINs in that session.
                       StrFormat(suffix, sizeof suffix, "_%.8X-%s", kCacheKindPin, station ? station : "");
                       std::free(station);
                       return CacheGetNameList("", suffix, false);
                     }()}) {
    if (list) names += list;
    std::free(list);
  }
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find(';', start);
    // The last name has no separator behind it and runs to the end of the text.
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == "-") continue;
    u8* value = nullptr;
    u32 length = 0;
    if (!CacheGetValue(name.c_str(), static_cast<u32>(name.size()), kCacheKindPin, &value, &length)) continue;
    // The PIN was read only to learn whether there is one, so the copy is wiped at once.
    if (value) SecureWipe(value, length);
    std::free(value);
    // Null with length 0 removes the value; names that gave no bytes need no removal.
    if (length) CacheSetValue(name.c_str(), static_cast<u32>(name.size()), kCacheKindPin, nullptr, 0);
  }
  TraceMessage("Cache - Clear all pin cache ... done");
}

namespace {

// Compares the encoded bytes. A missing certificate or one whose data cannot be read equals
// nothing, so its entry is passed over.
bool SameCertificate(CertificateRecord* a, CertificateRecord* b) {
  u8* first = nullptr;
  u8* second = nullptr;
  u32 firstLength = 0, secondLength = 0;
  return a && b && a->cert.GetData(&first, &firstLength) == 0 && b->cert.GetData(&second, &secondLength) == 0 &&
         first && second && firstLength == secondLength && std::memcmp(first, second, firstLength) == 0;
}

// Logs the token of the entry out of this process's sessions.
void LogOut(CWrapperPKCS11& wrapper, u32 slotId) {
  // In PKCS #11 the login state belongs to the application and the token, not to one session.
  // Logging out through this new session therefore ends the login for the process's other sessions
  // on that token too.
  CK_SESSION_HANDLE session = 0;
  if (wrapper.C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return;
  CK_SESSION_INFO info{};
  // A read-write session is in the user, the security officer or the public state; only the first
  // two have a login to end.
  if (wrapper.C_GetSessionInfo(session, &info) == CKR_OK &&
      (info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RW_SO_FUNCTIONS))
    wrapper.C_Logout(session);
  wrapper.C_CloseSession(session);
}

}  // namespace

void CacheClearLoggedOnPin() {
  TraceMessage("Cache - Clear logged on pin ...");
  // The logon credential is a record of the certificate list.
  auto* logon = reinterpret_cast<CertListEntry*>(HelperGetLogonCredential(nullptr, 0));
  if (logon && logon->certificate) {
    CWrapperPKCS11& wrapper = WrapperPkcs11Get();
    const CK_RV rv = wrapper.C_Initialize(nullptr);
    // An already initialised library is fine to use, but then it belongs to other code in the
    // process.
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      CConfig* config = GetConfig();
      const bool open = TokenListOpen(kTokenListMode, config, nullptr);
      if (config) ReleaseConfig(config);
      CertListEntry* list = open ? TokenListGetCertificates(0) : nullptr;
      for (CertListEntry* entry = list; entry; entry = entry->next) {
        // The logon record is matched by certificate to find the current slot and serial in the
        // fresh list; the first match ends the search.
        if (!SameCertificate(entry->certificate, logon->certificate)) continue;
        LogOut(wrapper, entry->slotId);
        // The PIN is cached under the token's serial number, so an entry without one has nothing
        // to clear.
        if (entry->tokenSerial && entry->tokenSerial[0])
          CacheSetValue(entry->tokenSerial, static_cast<u32>(std::strlen(entry->tokenSerial)), kCacheKindPin,
                        nullptr, 0);
        break;
      }
      CertListFree(list);
      if (open) TokenListRelease(nullptr);
      // Finalised only if the call above initialised it; otherwise other users of the library in
      // this process would lose their sessions.
      if (rv == CKR_OK) wrapper.C_Finalize(nullptr);
    }
  }
  CertListFree(logon);
  TraceMessage("Cache - Clear logged on pin ... done");
}

u32 CacheCommand(const char* text) {
  if (!text) return kCommandFailed;
  if (std::strcmp(text, "clear logged-on-pin") == 0) {
    CacheClearLoggedOnPin();
    return 0;
  }
  if (std::strcmp(text, "clear all-pin") == 0) {
    CacheClearAllPin();
    return 0;
  }
  // The prefix is 24 characters long, so the session name starts at offset 24. An empty name there
  // is passed on as an empty text and does not stand for the current session.
  if (StartsWith(text, "clear token -winstation ")) return Clear(text + 24, kCacheClearToken);
  if (std::strcmp(text, "clear token") == 0) return Clear(nullptr, kCacheClearToken);
  if (StartsWith(text, "clear logon -winstation ")) return Clear(text + 24, kCacheClearLogon);
  if (std::strcmp(text, "clear logon") == 0) return Clear(nullptr, kCacheClearLogon);
  if (std::strcmp(text, "register token") == 0) return CacheRegisterTokenList() ? 0 : kCommandFailed;
  if (std::strcmp(text, "clear certificate") == 0) {
    ClearWrapRecords(false);
    return 0;
  }
  if (StartsWith(text, "certificate ")) {
    CertificateSetLastThumbprintText(text + 12);
    return 0;
  }
  if (StartsWith(text, "get ")) return GetCommand(text + 4);
  if (StartsWith(text, "set ")) return SetCommand(text + 4);
  // A text that matches no command is ignored and reported as success; only a null text fails.
  return 0;
}

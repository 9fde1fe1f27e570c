/*
 * Stores a window station in the cache under a certificate identifier and hands it back when a
 * configured process acquires a container of that certificate. CspRegisterCertificate writes the
 * entry and CspLookupWinStation reads it; both build the key with CspGetCertificateId, so the two
 * container names may differ in reader prefix or in the text after the first blank and still meet.
 * A static initializer gives the lookup to the provider, so no start call is needed.
 */
#include "agent/service/CspRemoteRegistration.h"

#include <cstdlib>
#include <cstring>

#include "agent/service/CacheClient.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "faces/WrapperCSP.h"
#include "platform/PlatformText.h"
#include "rpc/Communication.h"
#include "system/OsError.h"
#include "system/OsProcess.h"
#include "winprov/csp/CspWinStation.h"

namespace {

constexpr u32 kAutoOn = 1, kAutoTrue = 2;
constexpr u32 kNameRoom = 256;

// The CryptoAPI face talks to its server over a remote-desktop channel.
bool OverRemoteDesktop() {
  CCommunication* transport = WrapperCspGet().GetTransport();
  if (!transport) return false;
  for (const char* word : {"wts", "wfapi", "vdp", "vvc"})
    if (transport->HasProtocol(word)) return true;
  return false;
}

// This process is one of the ";" names (".exe" optional).
bool ProcessIsNamed(const std::string& names) {
  char own[kNameRoom] = {};
  if (!OsGetProcessName(OsGetCurrentProcessId(), own, sizeof own) || !own[0]) return false;
  std::string self = own;
  const size_t slash = self.find_last_of("/\\");
  if (slash != std::string::npos) self = self.substr(slash + 1);
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    // The ending is dropped only when the full name does not match: own name "lsass.exe" meets the
    // entry "lsass.exe" as it stands, own name "lsass" meets it after the cut.
    if (name.size() > 4 && StrCompareNoCase(name.c_str() + name.size() - 4, ".exe") == 0 &&
        StrCompareNoCase(self.c_str(), name.c_str()) != 0)
      name.resize(name.size() - 4);
    if (!name.empty() && StrCompareNoCase(self.c_str(), name.c_str()) == 0) return true;
    // After the last name this is size + 1, which ends the loop.
    start = end + 1;
  }
  return false;
}

std::string Setting(const char* key, const char* defaultText) {
  char* text = GetConfigStringDup("CSP", key, false);
  // An empty configured value counts as missing, so it selects the default and cannot switch a
  // setting off.
  std::string value = text && text[0] ? text : defaultText;
  std::free(text);
  return value;
}

bool FindInCache(const char* container, std::string* windowStation) { return CspLookupWinStation(container, windowStation); }

[[maybe_unused]] const bool g_finder = (CspRegisterWinStationFinder(FindInCache), true);

}  // namespace

std::string CspGetCertificateId(const char* containerName) {
  if (!containerName) return std::string();
  std::string name = containerName;
  if (name.rfind("\\\\.\\", 0) == 0) {
    const size_t slash = name.find('\\', 4);
    // "\\.\Reader 1\ab12 x" becomes "ab12 x" here and "ab12" below. Without a backslash after the
    // reader the name becomes empty, which both callers treat as no identifier.
    name = slash == std::string::npos ? std::string() : name.substr(slash + 1);
  }
  const size_t blank = name.find(' ');
  if (blank != std::string::npos) name.resize(blank);
  return name;
}

void CspRegisterCertificate(const char* providerName, const char* containerName) {
  ProcessContext* ctx = ContextGet();
  if (!providerName || !containerName || !ctx || !ctx->productName[0] ||
      !std::strstr(providerName, ctx->productName))
    return;
  const std::string id = CspGetCertificateId(containerName);
  if (id.empty()) return;
  const u32 mode = GetConfigAutoBool("CSP", "RemoteRegister", kAutoOn);
  std::string station;
  // True takes the window station in any session, auto only when the transport is a remote-desktop
  // one; otherwise the station stays empty and the cache call below gets null as its text.
  if (mode == kAutoTrue || (mode == kAutoOn && OverRemoteDesktop())) {
    char* name = GetWinStationName();
    if (name) station = name;
    std::free(name);
  }
  TraceMessage("CSP - Register certificate '%s' winstation '%s'", id.c_str(), station.empty() ? "none" : station.c_str());
  CacheSetText(id.c_str(), kCacheKindWinStation, station.empty() ? nullptr : station.c_str(), nullptr, false);
}

void CspRegisterCertificateW(const char16_t* providerName, const char16_t* containerName) {
  if (!providerName || !containerName) return;
  const std::string provider = PlatformToUtf8(providerName), container = PlatformToUtf8(containerName);
  CspRegisterCertificate(provider.c_str(), container.c_str());
}

bool CspLookupWinStation(const char* containerName, std::string* windowStation) {
  windowStation->clear();
  // The process test comes first, so a process outside the list never queries the cache. The
  // output is already cleared, so each false result leaves it empty.
  if (!ProcessIsNamed(Setting("RemoteCheck", "lsass.exe"))) return false;
  const std::string id = CspGetCertificateId(containerName);
  if (id.empty()) return false;
  char buffer[kNameRoom] = {};
  if (!CacheGetText(id.c_str(), kCacheKindWinStation, buffer, sizeof buffer) || !buffer[0]) return false;
  TraceMessage("CSP - Found winstation '%s' '%s'", buffer, id.c_str());
  *windowStation = buffer;
  return true;
}

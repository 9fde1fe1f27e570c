/*
 * Decides whether PKCS#11 is used, builds the certificate list and reads certificates straight out
 * of Windows containers. The list path runs from the configured sources through
 * CredentialReadCertificates, which caches in the lower token-event modes, to
 * FindCertificateEntry. The direct path asks the registration for a provider's type and then opens
 * either a CryptoAPI container or a key storage key. The PKCS#11 decision and the cached list are
 * shared by the whole process under one lock and last until they are reset.
 */
#include "logon/LogonCertificateSources.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonTokenContext.h"
#include "pki/CapiNames.h"
#include "pki/CertListFilters.h"
#include "pki/Certificate.h"
#include "platform/PlatformText.h"
#include "rpc/SerializeKSP.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCng.h"
#include "system/OsError.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"
#include "winprov/certs/CertificateMover.h"

namespace {

constexpr u32 kAtKeyExchange = 1;
constexpr u32 kKpCertificate = 26;
constexpr u32 kKpNoPin = 0x80544200;
constexpr u32 kCryptSilent = 0x40;
constexpr u32 kCryptVerifyContext = 0xF0000000;
constexpr u32 kPpEnumContainers = 2;
constexpr u32 kCryptFirst = 1;

// Guards the three variables below. The mutex is not recursive, so code holding it must not call a
// function that locks again; CredentialGetReadCertificateSources takes no lock and may be called
// under it.
std::mutex& SourcesLock() {
  static std::mutex lock;
  return lock;
}
u8 g_usePkcs11 = 0;  // 0 not decided, 1 on, 2 off
// Kept apart from g_cache because a load may yield null: an empty list then counts as read and is
// not loaded again.
bool g_cacheFilled = false;
CertListEntry* g_cache = nullptr;

bool ReadKeyParam(WinCryptKey key, u32 param, std::vector<u8>* value) {
  u32 length = 0;
  if (!LoadAdvapi32().CryptGetKeyParam(key, param, nullptr, &length, 0) || length == 0) return false;
  value->assign(length, 0);
  if (!LoadAdvapi32().CryptGetKeyParam(key, param, value->data(), &length, 0)) return false;
  value->resize(length);
  return true;
}

bool ReadKeyProperty(NCryptHandle key, const char16_t* name, std::vector<u8>* value) {
  u32 length = 0;
  if (LoadNCrypt().NCryptGetProperty(key, name, nullptr, 0, &length, 0) != 0 || length == 0) return false;
  value->assign(length, 0);
  if (LoadNCrypt().NCryptGetProperty(key, name, value->data(), length, &length, 0) != 0) return false;
  value->resize(length);
  return true;
}

bool NonZeroDword(const std::vector<u8>& value) {
  if (value.size() != 4) return false;
  u32 v = 0;
  std::memcpy(&v, value.data(), 4);
  return v != 0;
}

// The key storage key named like the container (ASCII case ignored), open;
// the enumeration stops at the first name that matches.
bool OpenKeyStorageKey(const char* providerName, const char* containerName, NCryptHandle* provider,
                       NCryptHandle* key) {
  *provider = 0;
  *key = 0;
  const std::u16string name = PlatformToUtf16(providerName);
  if (LoadNCrypt().NCryptOpenStorageProvider(provider, name.c_str(), 0) != 0 || !*provider) return false;
  void* state = nullptr;
  bool opened = false;
  for (;;) {
    void* record = nullptr;
    if (LoadNCrypt().NCryptEnumKeys(*provider, nullptr, &record, &state, 0) != 0 || !record) break;
    const auto* keyName = static_cast<const KspKeyName*>(record);
    const bool match = StrCompareNoCase(PlatformToUtf8(keyName->pszName).c_str(), containerName) == 0;
    // Opens by the enumerated name, key spec and flags, not by the caller's text, whose case may
    // differ. They lie in the record, which is therefore freed afterwards. A match that fails to
    // open still ends the search.
    if (match)
      opened = LoadNCrypt().NCryptOpenKey(*provider, key, keyName->pszName, keyName->dwLegacyKeySpec,
                                          keyName->dwFlags) == 0;
    LoadNCrypt().NCryptFreeBuffer(record);
    if (match) break;
  }
  if (state) LoadNCrypt().NCryptFreeBuffer(state);
  // On failure the provider is closed here, so a caller has two handles to free after true and
  // none after false.
  if (!opened) {
    LoadNCrypt().NCryptFreeObject(*provider);
    *provider = 0;
    *key = 0;
  }
  return opened;
}

// Opens the container silently, so a provider that would have to ask the user fails instead. The
// no-PIN flag is read whether or not a certificate was found: a null result can still come with
// *noPin true.
CertificateRecord* ReadCspContainer(const char* providerName, u32 type, const char* containerName, u32 keySpec,
                                    bool* noPin) {
  WinCryptProv prov = 0;
  if (!LoadAdvapi32().CryptAcquireContextW(&prov, containerName, providerName, type, kCryptSilent)) return nullptr;
  CertificateRecord* record = nullptr;
  WinCryptKey key = 0;
  if (LoadAdvapi32().CryptGetUserKey(prov, keySpec ? keySpec : kAtKeyExchange, &key) && key) {
    std::vector<u8> der;
    if (ReadKeyParam(key, kKpCertificate, &der)) record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    std::vector<u8> flag;
    if (noPin) *noPin = ReadKeyParam(key, kKpNoPin, &flag) && NonZeroDword(flag);
    LoadAdvapi32().CryptDestroyKey(key);
  }
  LoadAdvapi32().CryptReleaseContext(prov, 0);
  return record;
}

CertificateRecord* ReadKspContainer(const char* providerName, const char* containerName, bool* noPin) {
  NCryptHandle provider = 0, key = 0;
  if (!OpenKeyStorageKey(providerName, containerName, &provider, &key)) return nullptr;
  CertificateRecord* record = nullptr;
  std::vector<u8> der;
  if (ReadKeyProperty(key, u"SmartCardKeyCertificate", &der))
    record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
  std::vector<u8> flag;
  if (noPin) *noPin = ReadKeyProperty(key, u"NoNeedPIN", &flag) && NonZeroDword(flag);
  LoadNCrypt().NCryptFreeObject(key);
  LoadNCrypt().NCryptFreeObject(provider);
  return record;
}

// Passes false so that the read happens here instead of in yet another thread. The parameter
// points at a local of the caller, which stays valid because that caller waits for the thread to
// end.
u32 ReadThread(void* parameter) {
  *static_cast<CertListEntry**>(parameter) = CredentialReadCertificates(false);
  return 0;
}

}  // namespace

// Token-event mode 2 settles the question without parsing the sources; otherwise the first PKCS#11
// source ends the search. The answer is stored, so a later change of the settings has no effect
// until CredentialResetSources.
bool CredentialUsePkcs11() {
  std::lock_guard<std::mutex> guard(SourcesLock());
  if (g_usePkcs11 == 0) {
    bool on = CredentialGetTokenEventMode() == 2;
    if (!on) {
      CertificateSource* sources = CredentialGetReadCertificateSources(nullptr);
      for (CertificateSource* s = sources; s && !on; s = s->next) on = s->kind == kCertificateSourcePkcs11;
      CertificateSourcesFree(sources);
    }
    g_usePkcs11 = on ? 1 : 2;
    TraceMessage("CredentialProvider - Use PKCS11 library: %s", on ? "ON" : "OFF");
  }
  return g_usePkcs11 == 1;
}

// The cache is cleared before locking, since ClearCertificateCache takes the same lock and would
// deadlock under it.
void CredentialResetSources() {
  ClearCertificateCache();
  std::lock_guard<std::mutex> guard(SourcesLock());
  g_usePkcs11 = 0;
}

CertificateSource* CredentialGetReadCertificateSources(u32* tokenEventMode) {
  char text[256];
  CredentialGetText("Service Mover", "ModeReadCertificate", text, sizeof text, nullptr);
  CertificateSource* sources = CertificateSourcesParse(text);
  // Without sources the caller's mode stays untouched and must be initialised there;
  // CredentialReadCertificates starts with 0 and returns before using it.
  if (sources && tokenEventMode) *tokenEventMode = CredentialGetTokenEventMode();
  return sources;
}

CertListEntry* CredentialReadCertificates(bool useThread) {
  if (useThread) {
    CertListEntry* list = nullptr;
    OsThread* thread = StartThread(ReadThread, &list);
    if (!thread) return nullptr;
    while (IsThreadHandleRunning(thread)) OsSleep(9);
    ThreadJoin(thread, 0xFFFFFFFF);
    ThreadClose(thread);
    return list;
  }
  u32 mode = 0;
  CertificateSource* sources = CredentialGetReadCertificateSources(&mode);
  if (!sources) return nullptr;
  CertListEntry* list = nullptr;
  // Modes 0 and 1 load once and then hand out copies, which callers may sort and free; new
  // certificates show up after ClearCertificateCache. From mode 2 on, each call loads afresh.
  // Holding the lock through the load keeps two threads from filling the cache twice, so
  // CertificateStoreLoad must not come back to a function that locks.
  if (mode < 2) {
    std::lock_guard<std::mutex> guard(SourcesLock());
    if (!g_cacheFilled) {
      g_cache = CertificateStoreLoad(sources);
      g_cacheFilled = true;
    }
    list = CertListCopy(g_cache);
  } else {
    list = CertificateStoreLoad(sources);
  }
  CertificateSourcesFree(sources);
  // Sorting works on the caller's list, so the cached one keeps its loading order; a setting of 0
  // leaves the order alone.
  const u32 sort = CredentialGetDword("Service Mover", "ModeSortCertificate", "0");
  if (sort && CertListCount(list) >= 2) list = CertListSort(sort, list);
  return list;
}

CertListEntry* ReadCertUsingThread() {
  return CredentialReadCertificates(CredentialGetBool(kCredentialSection, "ReadCertUsingThread", "0"));
}

void ClearCertificateCache() {
  std::lock_guard<std::mutex> guard(SourcesLock());
  CertListFree(g_cache);
  g_cache = nullptr;
  g_cacheFilled = false;
}

// The list is freed before returning, so the result is a duplicate. The slot number lives in the
// list entry and would be lost with it, hence the tag. Entries without a certificate are passed
// over.
CertificateRecord* FindCertificateEntry(const char* thumbprint) {
  if (!thumbprint || !thumbprint[0]) return nullptr;
  CertListEntry* list = ReadCertUsingThread();
  CertificateRecord* copy = nullptr;
  for (CertListEntry* e = list; e && !copy; e = e->next) {
    if (!e->certificate) continue;
    char* text = e->certificate->cert.GetThumbprintText();
    const bool match = text && StrCompareNoCase(text, thumbprint) == 0;
    std::free(text);
    if (!match) continue;
    copy = CertificateDuplicate(e->certificate);
    if (copy) copy->tag = e->slotId;
  }
  CertListFree(list);
  return copy;
}

// A null or empty name also gives 0, the value for key storage, so a caller must test the name
// first, as ContainerReadCertificate does.
u32 LogonProviderTypeOf(const char* providerName) {
  return providerName && providerName[0] ? CapiProviderTypeFromRegistry(providerName) : 0;
}

CertificateRecord* ContainerReadCertificate(const char* providerName, const char* containerName, u32 keySpec,
                                            bool* noPin) {
  if (noPin) *noPin = false;
  if (!providerName || !providerName[0] || !containerName || !containerName[0]) return nullptr;
  const u32 type = LogonProviderTypeOf(providerName);
  if (type != 0) return ReadCspContainer(providerName, type, containerName, keySpec, noPin);
  return ReadKspContainer(providerName, containerName, noPin);
}

bool ContainerNoNeedPin(const char* providerName, const char* containerName, u32 keySpec) {
  bool noPin = false;
  CertificateFree(ContainerReadCertificate(providerName, containerName, keySpec, &noPin));
  return noPin;
}

// Tells whether the credential has what the container asks for: once both names are present, a
// given PIN settles it without opening the container, and an absent one leads to reading the flag.
bool CheckContainerNoNeedPin(const char16_t* providerName, const char16_t* containerName, u32 keySpec,
                             const char16_t* pin) {
  if (!providerName || !providerName[0] || !containerName || !containerName[0]) return false;
  if (pin && pin[0]) return true;
  return ContainerNoNeedPin(PlatformToUtf8(providerName).c_str(), PlatformToUtf8(containerName).c_str(), keySpec);
}

u32 LogonKeyStorageSetProperty(const char* providerName, const char* containerName, const char16_t* property,
                               const u8* value, u32 length) {
  NCryptHandle provider = 0, key = 0;
  if (!OpenKeyStorageKey(providerName, containerName, &provider, &key)) return static_cast<u32>(kCngFail);
  const CngStatus status = LoadNCrypt().NCryptSetProperty(key, property, value, length, 0);
  LoadNCrypt().NCryptFreeObject(key);
  LoadNCrypt().NCryptFreeObject(provider);
  return static_cast<u32>(status);
}

// Takes one provider, the context's or else the one CspGetProviderName gives, walks its containers
// and compares the certificate of the exchange key byte for byte. The outputs are nulled before
// the argument check, so false leaves them null.
bool FindCspContainerByCertificate(const LogonTokenContext* context, const u8* der, u32 length, char** container,
                                   char** provider) {
  if (container) *container = nullptr;
  if (provider) *provider = nullptr;
  if (!der || !length || !container || !provider) return false;
  char name[256] = {};
  u32 type = 0;
  if (context && context->cspName[0]) {
    StrCopyN(name, context->cspName, sizeof name - 1);
    // The context keeps no type; the registration knows it.
    type = LogonProviderTypeOf(name);
    // A context name without a registered type is still tried, as type 1, instead of being taken
    // for key storage.
    if (type == 0) type = 1;
  } else if (!CspGetProviderName(name, sizeof name, &type) || !name[0]) {
    return false;
  }
  WinCryptProv verify = 0;
  if (!LoadAdvapi32().CryptAcquireContextW(&verify, nullptr, name, type, kCryptVerifyContext | kCryptSilent))
    return false;
  bool found = false;
  // kCryptFirst starts the enumeration and 0 continues it. The continue below also passes through
  // flags = 0, so a container that cannot be opened is skipped without restarting the list.
  for (u32 flags = kCryptFirst; !found; flags = 0) {
    char containerName[256] = {};
    u32 size = sizeof containerName;
    if (!LoadAdvapi32().CryptGetProvParam(verify, kPpEnumContainers, reinterpret_cast<u8*>(containerName), &size,
                                          flags))
      break;
    containerName[sizeof containerName - 1] = 0;
    WinCryptProv prov = 0;
    if (!LoadAdvapi32().CryptAcquireContextW(&prov, containerName, name, type, 0)) continue;
    WinCryptKey key = 0;
    if (LoadAdvapi32().CryptGetUserKey(prov, kAtKeyExchange, &key) && key) {
      std::vector<u8> certificate;
      // Comparing the sizes first keeps memcmp within both buffers.
      found = ReadKeyParam(key, kKpCertificate, &certificate) && certificate.size() == length &&
              std::memcmp(certificate.data(), der, length) == 0;
      LoadAdvapi32().CryptDestroyKey(key);
    }
    LoadAdvapi32().CryptReleaseContext(prov, 0);
    if (found) {
      *container = strdup(containerName);
      *provider = strdup(name);
    }
  }
  LoadAdvapi32().CryptReleaseContext(verify, 0);
  return found;
}

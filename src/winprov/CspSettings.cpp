#include "winprov/CspSettings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/GlobalLockTable.h"
#include "core/HelperRun.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/Protect.h"

namespace {

constexpr char kSection[] = "CSP";
constexpr char kDefaultFriendlyName[] = "{subject:2.5.4.3} ({issuer:2.5.4.3})";
constexpr char kDefaultOtherStores[] = "TrustedPeople;addressbook";
constexpr u32 kCspCallLock = 2;
constexpr u32 kCspTablesLock = 3;
constexpr u32 kTokenPresentValueMask = 0xFFFFFF;
constexpr u32 kWaitDefault = 3000;
constexpr u32 kReloadDefault = 1;

std::atomic<CspSettingsStep> g_step{nullptr};

CspSettings* Record() {
  ProcessContext* ctx = ContextGet();
  return ctx ? static_cast<CspSettings*>(ctx->cspSettings) : nullptr;
}

// A text value, or false when the key is missing.
bool ReadText(CConfig* config, const char* key, std::string* value) {
  char* text = config->GetStringDup(kSection, key, nullptr, false);
  if (!text) return false;
  *value = text;
  std::free(text);
  return true;
}

// Only printable text counts as a restored value: a plain PIN whose bytes
// happen to decode is taken as it stands.
bool IsPrintable(const char* text) {
  if (!*text) return false;
  for (; *text; ++text) {
    const u8 c = static_cast<u8>(*text);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The PIN as given, or restored from the protected form of the
// configuration when it is one.
void ReadDefaultPin(CConfig* config, CBuffer* pin) {
  char* text = config->GetStringDup(kSection, "DefaultPin", nullptr, false);
  if (!text) return;
  const u32 length = StrLength(text);
  if (length) {
    std::vector<char> work(length + 64, '\0');
    std::memcpy(work.data(), text, length);
    const bool restored = ProtectText(false, kSection, work.data(), static_cast<u32>(work.size()), true) &&
                          IsPrintable(work.data());
    const char* value = restored ? work.data() : text;
    pin->SetData(value, StrLength(value) + 1);
    SecureWipe(work.data(), static_cast<u32>(work.size()));
  }
  SecureWipe(text, length);
  std::free(text);
}

void ReadKeys(CConfig* config, CspSettings* s) {
  s->version = config->GetDwordDefault(kSection, "ProviderVersion", s->version);
  s->type = config->GetDwordDefault(kSection, "ProviderType", s->type);
  s->insertAllowed = !config->GetBoolDefault(kSection, "DisableInsert", true);
  s->randomAllowed = !config->GetBoolDefault(kSection, "DisableRandom", true);
  s->silentDisabled = config->GetBoolDefault(kSection, "DisableSilent", s->silentDisabled);
  s->deleteAtNewKeySet = config->GetBoolDefault(kSection, "DeleteAtNewKeySet", s->deleteAtNewKeySet);
  s->acceptBothKeySet = config->GetBoolDefault(kSection, "AcceptBothKeySet", s->acceptBothKeySet);
  s->softAtNewKeySet = config->GetBoolDefault(kSection, "AllowSoftAtNewKeySet", s->softAtNewKeySet);
  s->verifySignature = config->GetBoolDefault(kSection, "VerifySignature", s->verifySignature);
  s->storeContainerName = config->GetBoolDefault(kSection, "StoreContainerName", s->storeContainerName);
  s->checkUpdateCounter = config->GetBoolDefault(kSection, "CheckUpdateCounter", s->checkUpdateCounter);
  s->loadMyself = config->GetBoolDefault(kSection, "LoadMyself", s->loadMyself);
  s->keepConnected = config->GetBoolDefault(kSection, "KeepConnected", s->keepConnected);
  s->noInternalContainerName =
      config->GetBoolDefault(kSection, "NoInternalContainerName", s->noInternalContainerName);
  s->uniqueContainerName = config->GetDwordDefault(kSection, "UniqueContainerName", s->uniqueContainerName);
  s->containerNameMode = config->GetDwordDefault(kSection, "ContainerNameMode", s->containerNameMode);
  s->sortCertificate = config->GetDwordDefault(kSection, "SortCertificate", s->sortCertificate);
  s->blockDuringManagement =
      config->GetBoolDefault(kSection, "BlockDuringManagement", s->blockDuringManagement);
  s->rememberFailedAttempt =
      config->GetBoolDefault(kSection, "RememberFailedAttempt", s->rememberFailedAttempt);
  s->allowEmptyMemoryStore =
      config->GetBoolDefault(kSection, "AllowEmptyMemoryStore", s->allowEmptyMemoryStore);
  s->allowCustomProperty = config->GetDwordDefault(kSection, "AllowCustomProperty", s->allowCustomProperty);
  std::string mode;
  if (ReadText(config, "RequireTokenPresentMode", &mode)) CspParseTokenPresentMode(mode.c_str(), s);
  std::string name;
  if (ReadText(config, "ProviderName", &name) && !name.empty()) s->providerName = name;
  // An empty text is an override too: it switches every row on.
  ReadText(config, "AlgorithmInfo", &s->algorithmInfo);
  ReadDefaultPin(config, &s->defaultPin);
  std::string friendly;
  if (ReadText(config, "FriendlyName", &friendly) && !friendly.empty()) s->friendlyName = friendly;
  ReadText(config, "AllowCertificate", &s->allowCertificate);
  s->allowToken = config->GetDwordDefault(kSection, "AllowToken", s->allowToken);
  ReadText(config, "DefaultCertificate", &s->defaultCertificate);
  std::string stores;
  if (ReadText(config, "OtherStoreList", &stores) && !stores.empty()) s->otherStoreList = stores;
}

void Defaults(CConfig* config, CspSettings* s) {
  s->providerName = CspDefaultProviderName();
  s->algorithmInfo = kCspDefaultAlgorithmInfo;
  s->otherStoreList = kDefaultOtherStores;
  std::string pkcs11Name;
  char* text = config ? config->GetStringDup("PKCS11", "FriendlyName", nullptr, false) : nullptr;
  if (text) pkcs11Name = text;
  std::free(text);
  s->friendlyName = pkcs11Name.empty() ? kDefaultFriendlyName : pkcs11Name;
}

// An empty section counts too: "[CSP]" alone switches the provider on.
bool SectionExists(CConfig* config) {
  if (config->HasSection(kSection)) return true;
  u32 cursor = 0;
  while (const char* name = config->EnumSections(&cursor)) {
    if (StrCompareNoCase(name, kSection) == 0) return true;
  }
  return false;
}

bool IsEnabled(CConfig* config) {
  const bool enabled = config && SectionExists(config) &&
                       config->GetDwordDefault(kSection, "ComponentEnable", 1) &&
                       !config->GetDwordDefault(kSection, "ComponentDisable", 0);
  if (!enabled) TraceMessage("Helper - Application BLOCKED configuration section '%s'", kSection);
  return enabled;
}

// Builds the record into the context; the caller holds global lock 3.
void Build(ProcessContext* ctx) {
  if (const CspSettingsStep step = g_step.load()) step();
  auto* s = new (std::nothrow) CspSettings;
  if (!s) return;
  CConfig* config = GetConfig();
  Defaults(config, s);
  s->enabled = IsEnabled(config);
  if (s->enabled) ReadKeys(config, s);
  if (config) ReleaseConfig(config);
  ctx->cspSettings = s;
  if (s->enabled && s->loadMyself) HelperLoadMyself();
  CreateGlobalLock(kCspCallLock, ctx->settings.cspUseCritical, 0);
}

void ReleaseSettings() { CspFreeSettings(); }
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep(ReleaseSettings);

}  // namespace

const CspSettings* CspGetSettings() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  if (!ctx->cspSettings) {
    IndexLock lock(kCspTablesLock);
    if (!ctx->cspSettings) Build(ctx);
  }
  const CspSettings* s = static_cast<const CspSettings*>(ctx->cspSettings);
  return s && s->enabled ? s : nullptr;
}

std::string CspDefaultProviderName() {
  const char* product = ContextText(&ProcessContext::productName);
  return std::string(*product ? product : "Vemox") + " CSP";
}

bool CspIsEnabled() { return CspGetSettings() != nullptr; }

bool CspIsProviderName(const char* text) {
  const CspSettings* s = CspGetSettings();
  return s && text && s->providerName == text;
}

bool CspGetProviderName(char* name, u32 length, u32* type) {
  const CspSettings* s = CspGetSettings();
  if (!s || !name || s->providerName.size() >= length) return false;
  std::memcpy(name, s->providerName.c_str(), s->providerName.size() + 1);
  if (type) *type = s->type;
  return true;
}

void CspFreeSettings() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  IndexLock lock(kCspTablesLock);
  delete Record();
  ctx->cspSettings = nullptr;
}

void CspParseTokenPresentMode(const char* text, CspSettings* settings) {
  if (!settings) return;
  settings->tokenPresentMode = kCspTokenPresentNone;
  settings->tokenPresentValue = 0;
  if (!text) return;
  u32 wordLength = 0;
  u32 fallback = 0;
  if (StrCompareNoCaseN(text, "wait", 4) == 0) {
    settings->tokenPresentMode = kCspTokenPresentWait;
    wordLength = 4;
    fallback = kWaitDefault;
  } else if (StrCompareNoCaseN(text, "reload", 6) == 0) {
    settings->tokenPresentMode = kCspTokenPresentReload;
    wordLength = 6;
    fallback = kReloadDefault;
  } else {
    return;
  }
  u32 value = 0;
  const char* rest = text + wordLength;
  if (*rest == ' ') {
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest)
      value = (value * 10 + static_cast<u32>(*rest - '0')) & 0x0FFFFFFF;
  }
  value &= kTokenPresentValueMask;
  settings->tokenPresentValue = value ? value : fallback;
}

void CspRegisterSettingsStep(CspSettingsStep step) { g_step.store(step); }

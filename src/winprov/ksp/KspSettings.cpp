#include "winprov/ksp/KspSettings.h"

#include <cstdlib>
#include <new>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Encoding.h"
#include "core/GlobalLockTable.h"
#include "core/HelperProcess.h"
#include "core/HelperRun.h"
#include "winprov/ksp/KspHandleStore.h"

namespace {

constexpr char kSection[] = "KSP";
constexpr char kDefaultFriendlyName[] = "{subject:2.5.4.3} ({issuer:2.5.4.3})";
constexpr u32 kKspCallLock = 4;
constexpr u32 kKspInitLock = 5;
constexpr u32 kMinimumMaxContext = 10;

struct FlagKey {
  const char* key;
  u32 bit;
  bool defaultOn;
};
constexpr FlagKey kFlagKeys[] = {
    {"DisableSilent", kKspDisableSilent, false},   {"UseInternalPin", kKspUseInternalPin, true},
    {"NoSlotIdInName", kKspNoSlotIdInName, false}, {"UseKeyIdAsName", kKspUseKeyIdAsName, false},
    {"NoCheckEvent", kKspNoCheckEvent, false},     {"RegisterCardCSP", kKspRegisterCardCsp, false},
    {"UseLimitReader", kKspUseLimitReader, false}, {"UseAutoCorrect", kKspUseAutoCorrect, false},
};

KspSettings* Record() {
  ProcessContext* ctx = ContextGet();
  return ctx ? static_cast<KspSettings*>(ctx->kspSettings) : nullptr;
}

// A text value with its placeholders expanded when asked; false when the
// key is missing.
bool ReadText(CConfig* config, const char* section, const char* key, bool expand, std::string* value) {
  char* text = config->GetStringDup(section, key, nullptr, expand);
  if (!text) return false;
  *value = text;
  std::free(text);
  return true;
}

void ReadKeys(CConfig* config, KspSettings* s) {
  s->flags = 0;
  for (const FlagKey& flag : kFlagKeys) s->flags |= config->GetFlag(kSection, flag.key, flag.bit, flag.defaultOn);
  s->loadMyself = config->GetBoolDefault(kSection, "LoadMyself", s->loadMyself);
  s->keepConnected = config->GetBoolDefault(kSection, "KeepConnected", s->keepConnected);
  s->implementationType = config->GetDwordDefault(kSection, "ImplementationType", s->implementationType);
  s->maxContext = config->GetDwordDefault(kSection, "MaxContext", s->maxContext);
  ReadText(config, kSection, "AllowCertificate", false, &s->allowCertificate);
  s->allowToken = config->GetDwordDefault(kSection, "AllowToken", s->allowToken);
  s->sortCertificate = config->GetDwordDefault(kSection, "SortCertificate", s->sortCertificate);
  s->allowEmptyMemoryStore =
      config->GetBoolDefault(kSection, "AllowEmptyMemoryStore", s->allowEmptyMemoryStore);
  s->blockDuringManagement =
      config->GetBoolDefault(kSection, "BlockDuringManagement", s->blockDuringManagement);
  s->ignoreLogout = config->GetBoolDefault(kSection, "IgnoreLogout", s->ignoreLogout);
  std::string name;
  if (ReadText(config, kSection, "ProviderName", true, &name) && !name.empty()) s->providerName = name;
  // An empty pattern counts as none.
  std::string friendly;
  if (!ReadText(config, kSection, "FriendlyName", false, &friendly) || friendly.empty())
    ReadText(config, "PKCS11", "FriendlyName", false, &friendly);
  if (!friendly.empty()) s->friendlyName = friendly;
}

// Builds the record into the context; the caller holds global lock 5.
void Build(ProcessContext* ctx) {
  auto* s = new (std::nothrow) KspSettings;
  if (!s) return;
  s->providerName = KspDefaultProviderName();
  s->friendlyName = kDefaultFriendlyName;
  CConfig* config = GetConfig();
  if (config) {
    s->enabled = HelperIsSectionAllowed(kSection, config);
    ReadKeys(config, s);
  }
  if (s->maxContext < kMinimumMaxContext) s->maxContext = kKspDefaultMaxContext;
  ctx->kspSettings = s;
  if (s->enabled) {
    CreateGlobalLock(kKspCallLock, ctx->settings.kspUseCritical, 0);
    KspCreateHandles(s->maxContext);
    if (s->loadMyself) HelperLoadMyself();
  }
  if (config) ReleaseConfig(config);
}

void ReleaseSettings() { KspFreeSettings(); }
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep(ReleaseSettings);

}  // namespace

const KspSettings* KspLoadSettings(bool any) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  if (!ctx->kspSettings) {
    IndexLock lock(kKspInitLock);
    if (!ctx->kspSettings) Build(ctx);
  }
  const KspSettings* s = Record();
  return s && (any || s->enabled) ? s : nullptr;
}

const KspSettings* KspGetSettings() { return KspLoadSettings(false); }

std::string KspDefaultProviderName() {
  const char* product = ContextText(&ProcessContext::productName);
  return std::string(*product ? product : "Vemox") + " KSP";
}

char16_t* KspGetProviderName() {
  const KspSettings* s = KspLoadSettings(true);
  const std::string name = s ? s->providerName : KspDefaultProviderName();
  char16_t* wide = nullptr;
  Utf8ToWide(name.c_str(), &wide);
  return wide;
}

void KspFreeSettings() {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->kspSettings) return;
  KspReleaseHandles();
  IndexLock lock(kKspInitLock);
  delete Record();
  ctx->kspSettings = nullptr;
}

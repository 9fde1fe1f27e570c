#include "winprov/minidriver/MiniDriverSettings.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/HelperProcess.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/OsModule.h"
#include "winprov/csp/CspNames.h"
#include "winprov/minidriver/MiniDriverContext.h"

namespace {

constexpr char kSection[] = "MiniDriver";
constexpr char kDefaultProviderName[] = "Microsoft Base Smart Card Crypto Provider";
// The card checker of the card-module test kit reads the certificates as
// files and keeps its own cache file.
constexpr char kCardCheckerName[] = "cmck";

constexpr u32 kDefaultKeyMax = 2048;
constexpr u32 kDefaultKeyMin = 1024;
constexpr u32 kDefaultKeySize = 1024;

std::mutex g_buildLock;

MiniDriverSettings* Record() {
  ProcessContext* ctx = ContextGet();
  return ctx ? static_cast<MiniDriverSettings*>(ctx->miniDriverSettings) : nullptr;
}

void Defaults(MiniDriverSettings* s) {
  s->providerName = StrDuplicate(kDefaultProviderName);
  s->providerType = 1;
  s->version = kMiniDriverHighestVersion;
  s->guidKeyId = true;
  s->replaceCertificate = true;
  s->ignoreFileCMap = true;
  s->ignoreFileCardCF = true;
  s->writeBlockSize = 192;
  s->keyGeneration = true;
  s->certificateCompression = true;
  s->allowToken = 1;
}

// A text key replaces the default only when it is present.
void ReadText(CConfig* config, const char* key, char** value) {
  char* text = config->GetStringDup(kSection, key, nullptr, false);
  if (!text) return;
  std::free(*value);
  *value = text;
}

void ReadBool(CConfig* config, const char* key, bool* value) {
  *value = config->GetBoolDefault(kSection, key, *value);
}

void ReadNumber(CConfig* config, const char* key, u32* value) {
  *value = config->GetDwordDefault(kSection, key, *value);
}

// In the order of the keys' documentation.
void ReadKeys(CConfig* config, MiniDriverSettings* s) {
  ReadNumber(config, "Version", &s->version);
  if (s->version < kMiniDriverLowestVersion) s->version = kMiniDriverLowestVersion;
  if (s->version > kMiniDriverHighestVersion) s->version = kMiniDriverHighestVersion;
  ReadText(config, "AllowCertificate", &s->allowCertificate);
  ReadNumber(config, "AllowToken", &s->allowToken);
  ReadBool(config, "WritePublicKey", &s->writePublicKey);
  ReadBool(config, "CertificateCompression", &s->certificateCompression);
  ReadBool(config, "CheckFileCMap", &s->checkFileCMap);
  ReadBool(config, "FileCacheDisable", &s->fileCacheDisable);
  ReadBool(config, "GuidKeyId", &s->guidKeyId);
  ReadBool(config, "IgnoreFileCardCF", &s->ignoreFileCardCF);
  ReadBool(config, "IgnoreFileCMap", &s->ignoreFileCMap);
  ReadBool(config, "IgnoreLogout", &s->ignoreLogout);
  ReadBool(config, "KeyGeneration", &s->keyGeneration);
  ReadNumber(config, "KeyMaxSize", &s->keyMaxSize);
  ReadNumber(config, "KeyMinSize", &s->keyMinSize);
  ReadBool(config, "NoPkcs11Certificate", &s->noPkcs11Certificate);
  ReadBool(config, "NoPkcs11Keys", &s->noPkcs11Keys);
  ReadBool(config, "PinCacheDisable", &s->pinCacheDisable);
  ReadBool(config, "PinCacheNonRep", &s->pinCacheNonRep);
  ReadNumber(config, "PinCacheTimeout", &s->pinCacheTimeout);
  ReadText(config, "ProviderName", &s->providerName);
  ReadNumber(config, "ProviderType", &s->providerType);
  ReadBool(config, "ReadOnly", &s->readOnly);
  ReadText(config, "RegisterCardPrefix", &s->registerCardPrefix);
  ReadBool(config, "ReplaceCertificate", &s->replaceCertificate);
  ReadNumber(config, "SortCertificate", &s->sortCertificate);
  ReadBool(config, "UseExternCardCF", &s->useExternCardCF);
  ReadBool(config, "UseSuppliedPadding", &s->useSuppliedPadding);
  ReadNumber(config, "WriteBlockSize", &s->writeBlockSize);
}

MiniDriverSettings* Build() {
  auto* s = static_cast<MiniDriverSettings*>(std::calloc(1, sizeof(MiniDriverSettings)));
  if (!s) return nullptr;
  Defaults(s);
  CConfig* config = GetConfig();
  if (config) {
    s->enabled = HelperIsSectionAllowed(kSection, config);
    if (s->enabled) ReadKeys(config, s);
    ReleaseConfig(config);
  }
  return s;
}

void ReleaseSettings() { MiniDriverFreeSettings(); }
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep(ReleaseSettings);

const char* YesNo(bool value) { return value ? "TRUE" : "FALSE"; }

// The PIN cache policy of a slot's PIN: the second PIN is the signature
// PIN, which only "PinCacheNonRep" lets the caller cache.
PIN_CACHE_POLICY CachePolicy(const MiniDriverSettings* s, bool signaturePin) {
  PIN_CACHE_POLICY policy{PIN_CACHE_POLICY_CURRENT_VERSION, PinCacheNormal, 0};
  if (signaturePin) {
    policy.PinCachePolicyType = s->pinCacheNonRep ? PinCacheNormal : PinCacheNone;
  } else if (s->pinCacheDisable) {
    policy.PinCachePolicyType = PinCacheNone;
  } else if (s->pinCacheTimeout > 0) {
    policy.PinCachePolicyType = PinCacheTimed;
    policy.dwPinCachePolicyInfo = s->pinCacheTimeout;
  }
  return policy;
}

CARD_KEY_SIZES KeySizes(const MiniDriverSettings* s) {
  CARD_KEY_SIZES sizes{CARD_KEY_SIZES_CURRENT_VERSION, 0, 0, 0, 0};
  const u32 maximum = s->keyMaxSize ? s->keyMaxSize : kDefaultKeyMax;
  u32 minimum = s->keyMinSize ? s->keyMinSize : kDefaultKeyMin;
  if (minimum > maximum) minimum = maximum;
  sizes.dwMinimumBitlen = minimum;
  sizes.dwMaximumBitlen = maximum;
  sizes.dwDefaultBitlen = maximum < kDefaultKeySize ? maximum : kDefaultKeySize;
  if (maximum <= minimum) {
    sizes.dwIncrementalBitlen = 0;
  } else if (maximum - minimum < minimum) {
    sizes.dwIncrementalBitlen = maximum - minimum;
  } else {
    sizes.dwIncrementalBitlen = (maximum - 1) - ((maximum - 1) % minimum);
  }
  return sizes;
}

}  // namespace

MiniDriverSettings* MiniDriverGetSettings() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  {
    std::lock_guard<std::mutex> hold(g_buildLock);
    if (!ctx->miniDriverSettings) ctx->miniDriverSettings = Build();
  }
  MiniDriverSettings* s = Record();
  return s && s->enabled ? s : nullptr;
}

void MiniDriverFreeSettings() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  std::lock_guard<std::mutex> hold(g_buildLock);
  MiniDriverSettings* s = Record();
  if (!s) return;
  std::free(s->providerName);
  std::free(s->registerCardPrefix);
  std::free(s->allowCertificate);
  std::free(s);
  ctx->miniDriverSettings = nullptr;
}

void MiniDriverApplyHostRules(MiniDriverSettings* s) {
  if (!s) return;
  const std::string checker = std::string(kCardCheckerName) + kOsProgramSuffix;
  if (HelperIsProcessInList(checker.c_str())) {
    s->noPkcs11Certificate = true;
    s->useExternCardCF = true;
    s->ignoreFileCMap = false;
    s->ignoreFileCardCF = false;
    s->checkFileCMap = false;
  }
  if (s->useExternCardCF) {
    if (s->ignoreFileCMap) {
      s->ignoreFileCMap = false;
      TraceMessage("MD - Ignore cmapfile not allowed");
    }
    if (s->ignoreFileCardCF) {
      s->ignoreFileCardCF = false;
      TraceMessage("MD - Ignore cardcf file not allowed");
    }
  }
  if (s->noPkcs11Keys && s->checkFileCMap) {
    s->checkFileCMap = false;
    TraceMessage("MD - Check cmapfile not allowed (or allow load pkcs11 keys)");
  }
}

void MiniDriverLogSettings(const MiniDriverSettings* s) {
  if (!s || !TraceIsMessageOn()) return;
  TraceMessage("MD - Enabled:                %s", YesNo(s->enabled));
  TraceMessage("MD - Version:                %u", s->version);
  TraceMessage("MD - AllowCertificate:       '%s'", s->allowCertificate);
  TraceMessage("MD - AllowToken:             0x%.2X", s->allowToken);
  TraceMessage("MD - WritePublicKey:         %s", YesNo(s->writePublicKey));
  TraceMessage("MD - CertificateCompression: %s", YesNo(s->certificateCompression));
  TraceMessage("MD - CheckFileCMap:          %s", YesNo(s->checkFileCMap));
  TraceMessage("MD - FileCacheDisable:       %s", YesNo(s->fileCacheDisable));
  TraceMessage("MD - GuidKeyId:              %s", YesNo(s->guidKeyId));
  TraceMessage("MD - IgnoreFileCardCF:       %s", YesNo(s->ignoreFileCardCF));
  TraceMessage("MD - IgnoreFileCMap:         %s", YesNo(s->ignoreFileCMap));
  TraceMessage("MD - IgnoreLogout:           %s", YesNo(s->ignoreLogout));
  TraceMessage("MD - KeyGeneration:          %s", YesNo(s->keyGeneration));
  TraceMessage("MD - KeyMinSize:             %u", s->keyMinSize);
  TraceMessage("MD - KeyMaxSize:             %u", s->keyMaxSize);
  TraceMessage("MD - NoPkcs11Certificate:    %s", YesNo(s->noPkcs11Certificate));
  TraceMessage("MD - NoPkcs11Keys:           %s", YesNo(s->noPkcs11Keys));
  TraceMessage("MD - PinCacheDisable:        %s", YesNo(s->pinCacheDisable));
  TraceMessage("MD - PinCacheNonRep:         %s", YesNo(s->pinCacheNonRep));
  TraceMessage("MD - PinCacheTimeout:        %u", s->pinCacheTimeout);
  TraceMessage("MD - ProviderName:           '%s'", s->providerName);
  TraceMessage("MD - ProviderType:           %s", CspProviderTypeName(s->providerType));
  TraceMessage("MD - ReadOnly:               %s", YesNo(s->readOnly));
  TraceMessage("MD - RegisterCardPrefix:     '%s'", s->registerCardPrefix);
  TraceMessage("MD - ReplaceCertificate:     %s", YesNo(s->replaceCertificate));
  TraceMessage("MD - SortCertificate:        %u", s->sortCertificate);
  TraceMessage("MD - UseExternCardCF:        %s", YesNo(s->useExternCardCF));
  TraceMessage("MD - UseSuppliedPadding:     %s", YesNo(s->useSuppliedPadding));
  TraceMessage("MD - WriteBlockSize:         %u", s->writeBlockSize);
}

void MiniDriverComputeProperties(CMiniDriverContext* context) {
  if (!context || !context->settings) return;
  const MiniDriverSettings* s = context->settings;
  context->capabilities = CARD_CAPABILITIES{CARD_CAPABILITIES_CURRENT_VERSION,
                                            s->certificateCompression ? 1 : 0, s->keyGeneration ? 1 : 0};
  context->keySizes = KeySizes(s);
  context->readOnlyMode = s->readOnly ? 1 : 0;
  context->cacheMode = 1;  // the global cache
  context->x509Enrollment = 1;

  MiniDriverTokenBinding& binding = context->binding;
  const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
  if (binding.firstSlot && f && f->C_GetTokenInfo) f->C_GetTokenInfo(binding.firstSlot, &binding.tokenInfo);

  PIN_SET pins = PinSetOf(ROLE_ADMIN);
  for (u32 i = 0; i < binding.slotCount && binding.firstSlot; ++i) {
    const u32 role = context->RoleOfSlot(binding.firstSlot + i);
    if (role > kMaxPinId) continue;
    PIN_INFO& info = context->pinInfo[role];
    info.dwVersion = PIN_INFO_CURRENT_VERSION;
    info.PinType = AlphaNumericPinType;
    if (i == 0) info.PinPurpose = PrimaryCardPin;
    if (i == 1) info.PinPurpose = NonRepudiationPin;
    info.dwChangePermission = PinSetOf(role);
    info.dwUnblockPermission = PinSetOf(ROLE_ADMIN);
    info.PinCachePolicy = CachePolicy(s, i == 1);
    info.dwFlags = 0;
    pins |= PinSetOf(role);
  }
  PIN_INFO& admin = context->pinInfo[ROLE_ADMIN];
  admin.dwVersion = PIN_INFO_CURRENT_VERSION;
  admin.PinType = ChallengeResponsePinType;
  admin.PinPurpose = AdministratorPin;
  admin.dwChangePermission = PinSetOf(ROLE_ADMIN);
  admin.dwUnblockPermission = 0;
  admin.PinCachePolicy = CachePolicy(s, false);
  admin.dwFlags = 0;

  context->pinList = pins;
  for (u32 id = 0; id <= kMaxPinId; ++id) {
    if (pins & PinSetOf(id)) context->pinStrength[id] = 1;  // plaintext
  }
}

#include "core/ContextLifetime.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/Compress.h"
#include "core/Config.h"
#include "core/ConfigRegistry.h"
#include "core/ConfigSettings.h"
#include "core/ContextKey.h"
#include "core/ContextVariables.h"
#include "core/Expand.h"
#include "core/StringUtil.h"
#include "core/GlobalLockTable.h"
#include "core/HelperProcess.h"
#include "core/HelperRun.h"
#include "core/Language.h"
#include "core/Match.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "system/DataStore.h"
#include "system/Load.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadWTS.h"
#include "system/OsError.h"
#include "system/OsProcess.h"
#include "system/Protect.h"

namespace {

void CopyBounded(char* field, size_t capacity, const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n >= capacity) n = capacity - 1;
  std::memcpy(field, text ? text : "", n);
  field[n] = 0;
}

template <size_t N>
void SetField(char (&field)[N], const char* a, const char* b = "", const char* c = "") {
  field[0] = 0;
  size_t used = 0;
  for (const char* part : {a, b, c}) {
    size_t n = std::strlen(part);
    if (used + n >= N) n = N - 1 - used;
    std::memcpy(field + used, part, n);
    used += n;
  }
  field[used] = 0;
}

void FreeText(char*& text) {
  std::free(text);
  text = nullptr;
}

// One row per general setting, read in the order listed. Offsets are into
// ProcessContext so that one routine reads them all.
enum class Kind { Bool, InvertedBool, Dword, Byte, OwnedText, FixedText, TraceDword };

struct SettingRow {
  const char* section;
  const char* key;
  Kind kind;
  size_t offset;
  u32 defaultValue;  // numbers and flags
  u32 capacity;      // fixed texts: field size; trace dwords: offset of the "has" flag
};

#define CTX_AT(field) offsetof(ProcessContext, field)

const SettingRow kSettings[] = {
    {"Install", "ProductID", Kind::FixedText, CTX_AT(productId), 0, 64},
    {"Install", "Special", Kind::FixedText, CTX_AT(installSpecial), 0, 17},
    {"Install", "Package", Kind::FixedText, CTX_AT(installPackage), 0, 17},
    {"Install", "Time", Kind::FixedText, CTX_AT(installTime), 0, 24},
    {"Trace", "UseCache", Kind::TraceDword, CTX_AT(trace.useCache), 0, CTX_AT(trace.hasUseCache)},
    {"Trace", "MaxSize", Kind::TraceDword, CTX_AT(trace.maxSize), 0, CTX_AT(trace.hasMaxSize)},
    {"Trace", "UseProcessName", Kind::Bool, CTX_AT(trace.useProcessName), 0, 0},
    {"Trace", "UseDateTime", Kind::Bool, CTX_AT(trace.useDateTime), 0, 0},
    {"Trace", "UseLocalTime", Kind::Bool, CTX_AT(trace.useLocalTime), 1, 0},
    {"Trace", "Call", Kind::TraceDword, CTX_AT(trace.call), 0, CTX_AT(trace.hasCall)},
    {"Trace", "IncludeEvent", Kind::Bool, CTX_AT(trace.includeEvent), 0, 0},
    {"General", "ClearGlobalObjectAtShutdown", Kind::Bool, CTX_AT(settings.clearGlobalObjectAtShutdown), 0, 0},
    {"General", "DataStoreUseConfiguration", Kind::Bool, CTX_AT(settings.dataStoreUseConfiguration), 0, 0},
    {"General", "UseLowAccessTemp", Kind::Bool, CTX_AT(settings.useLowAccessTemp), 0, 0},
    {"General", "SecurityStringAllowAll", Kind::OwnedText, CTX_AT(settings.securityStringAllowAll), 0, 0},
    {"General", "MutexTimeout", Kind::Dword, CTX_AT(settings.mutexTimeout), 0, 0},
    {"General", "ReloadOnException", Kind::Dword, CTX_AT(settings.reloadOnException), 0, 0},
    {"General", "ProtectUserDataAsSelf", Kind::Bool, CTX_AT(settings.protectUserDataAsSelf), 0, 0},
    {"General", "BreakConfigEnumAtEmpty", Kind::Bool, CTX_AT(settings.breakConfigEnumAtEmpty), 0, 0},
    {"General", "CacheConfigObject", Kind::Bool, CTX_AT(settings.cacheConfigObject), 0, 0},
    {"General", "MaxBlobSize", Kind::Dword, CTX_AT(settings.maxBlobSize), 0x40000, 0},
    {"General", "MemoryStoreFlags", Kind::Dword, CTX_AT(settings.memoryStoreFlags), 0x2004, 0},
    {"General", "ReferenceCountMode", Kind::Dword, CTX_AT(settings.referenceCountMode), 0, 0},
    {"General", "DiagnosticMode", Kind::Bool, CTX_AT(diagnosticMode), 0, 0},
    {"Trace", "RedirectAll", Kind::Bool, CTX_AT(trace.redirectAll), 0, 0},
    {"Trace", "RedirectOnFailure", Kind::Bool, CTX_AT(trace.redirectOnFailure), 0, 0},
    {"Trace", "BlockWriteOnFailure", Kind::Dword, CTX_AT(trace.blockWriteOnFailure), 10, 0},
    {"Service", "CheckLocation", Kind::Bool, CTX_AT(settings.checkLocation), 1, 0},
    {"Service", "EndSessionAbort", Kind::OwnedText, CTX_AT(settings.endSessionAbort), 0, 0},
    {"Load", "AssumePathExist", Kind::Bool, CTX_AT(settings.assumePathExist), 0, 0},
    {"CSP", "ReadInfoMode", Kind::Dword, CTX_AT(settings.cspReadInfoMode), 0, 0},
    {"CSP", "UseCritical", Kind::Dword, CTX_AT(settings.cspUseCritical), 1, 0},
    {"KSP", "UseCritical", Kind::Dword, CTX_AT(settings.kspUseCritical), 1, 0},
    {"PKCS11", "ValidateReturnValue", Kind::InvertedBool, CTX_AT(settings.pkcs11NoReturnValueFilter), 1, 0},
    {"PKCS11", "MaxObjects", Kind::Dword, CTX_AT(settings.pkcs11MaxObjects), 255, 0},
    {"PKCS11", "MaxSessions", Kind::Dword, CTX_AT(settings.pkcs11MaxSessions), 256, 0},
    {"PKCS11", "MaxActive", Kind::Dword, CTX_AT(settings.pkcs11MaxActive), 0, 0},
    {"PKCS11", "FastEvent", Kind::Bool, CTX_AT(settings.pkcs11FastEvent), 0, 0},
    {"PKCS11", "EngineSpecial", Kind::OwnedText, CTX_AT(settings.pkcs11EngineSpecial), 0, 0},
    {"Plugin", "UseInternalVerify", Kind::Dword, CTX_AT(settings.pluginUseInternalVerify), 1, 0},
    {"Plugin", "UseInternalEncrypt", Kind::Dword, CTX_AT(settings.pluginUseInternalEncrypt), 2, 0},
    {"Plugin", "VerifySignature", Kind::Bool, CTX_AT(settings.pluginVerifySignature), 0, 0},
    {"Plugin", "AutoDecodeBase64Data", Kind::Bool, CTX_AT(settings.pluginAutoDecodeBase64Data), 1, 0},
    {"Service Cache", "UserProtect", Kind::Dword, CTX_AT(settings.cacheUserProtect), 1, 0},
    {"Service Cache", "ReconnectTimeout", Kind::Dword, CTX_AT(settings.cacheReconnectTimeout), 10, 0},
    {"Service Taskbar", "RefreshTimeout", Kind::Dword, CTX_AT(settings.taskbarRefreshTimeout), 30, 0},
    {"SmartCard", "PinMinLen", Kind::Byte, CTX_AT(settings.pinMinLen), 0, 0},
    {"SmartCard", "PinMaxLen", Kind::Byte, CTX_AT(settings.pinMaxLen), 64, 0},
    {"General", "AttachDebugger", Kind::FixedText, CTX_AT(attachDebugger), 0, kMaxPath},
    {"Trace", "Path", Kind::FixedText, CTX_AT(trace.path), 0, kMaxPath},
};

#undef CTX_AT

template <typename T>
T& At(ProcessContext* ctx, size_t offset) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(ctx) + offset);
}

void ApplyRow(ProcessContext* ctx, const SettingRow& row, CSettingsSource* source) {
  u32 number = row.defaultValue;
  bool present = false;
  switch (row.kind) {
    case Kind::Bool:
    case Kind::InvertedBool: {
      if (source) present = source->GetNumber(row.section, row.key, &number);
      bool on = (present ? number : row.defaultValue) != 0;
      At<bool>(ctx, row.offset) = row.kind == Kind::InvertedBool ? !on : on;
      break;
    }
    case Kind::Dword:
      if (source) source->GetNumber(row.section, row.key, &number);
      At<u32>(ctx, row.offset) = number;
      break;
    case Kind::Byte:
      if (source) source->GetNumber(row.section, row.key, &number);
      At<u8>(ctx, row.offset) = static_cast<u8>(number);
      break;
    case Kind::TraceDword:
      // Only a present key reaches the trace engine; an absent one keeps
      // what the trace had before.
      if (source && source->GetNumber(row.section, row.key, &number)) {
        At<u32>(ctx, row.offset) = number;
        At<bool>(ctx, row.capacity) = true;
      }
      break;
    case Kind::OwnedText: {
      char*& text = At<char*>(ctx, row.offset);
      FreeText(text);
      char value[1024];
      if (source && source->GetText(row.section, row.key, value, sizeof value)) {
        text = static_cast<char*>(std::malloc(std::strlen(value) + 1));
        if (text) std::strcpy(text, value);
      }
      break;
    }
    case Kind::FixedText: {
      char* field = &At<char>(ctx, row.offset);
      field[0] = 0;
      if (source && !source->GetText(row.section, row.key, field, row.capacity)) field[0] = 0;
      break;
    }
  }
}

void ClampSettings(ContextSettings& s) {
  if (s.maxBlobSize < 0x4000) s.maxBlobSize = 0x4000;
  if (s.pkcs11MaxObjects < 8) s.pkcs11MaxObjects = 8;
  if (s.pkcs11MaxObjects > 65535) s.pkcs11MaxObjects = 65535;
  if (s.pkcs11MaxSessions < 4) s.pkcs11MaxSessions = 4;
  if (s.pkcs11MaxSessions > 65535) s.pkcs11MaxSessions = 65535;
  if (s.mutexTimeout != 0 && s.mutexTimeout < 60) s.mutexTimeout = 60;
}

// Product texts come from the language texts 102..106; until a language
// object answers, each takes its default.
void FillProductTexts(ProcessContext* ctx) {
  CopyBounded(ctx->productName, sizeof ctx->productName, "Vemox");
  CopyBounded(ctx->shortProductName, sizeof ctx->shortProductName, ctx->productName);
  CopyBounded(ctx->productTitle, sizeof ctx->productTitle, ctx->productName);
  CopyBounded(ctx->companyName, sizeof ctx->companyName, "Quenbridge AB");
  CopyBounded(ctx->shortCompanyName, sizeof ctx->shortCompanyName, "Quenbridge");
}

// The shared or the per-user configuration as a settings source; null when
// none can be opened.
CSettingsSource* OpenSettings(bool writable) { return OpenContextSettings(writable); }
void CloseSettings(CSettingsSource* source) { CloseContextSettings(source); }

// The steps of later subsystems; filled during static initialisation, so
// the table is constant-initialised and only ever grows.
constexpr u32 kMaxSteps = 16;

struct StepTable {
  std::atomic<ContextStep> steps[kMaxSteps];
  std::atomic<u32> count;
  std::atomic<bool> ran;  // the create steps ran with the first record
};

constinit StepTable g_createSteps{};
constinit StepTable g_releaseSteps{};

bool AddStep(StepTable& table, ContextStep step) {
  if (!step) return false;
  u32 index = table.count.fetch_add(1);
  if (index >= kMaxSteps) {
    table.count.store(kMaxSteps);
    return false;
  }
  table.steps[index].store(step, std::memory_order_release);
  return true;
}

void RunSteps(StepTable& table) {
  u32 count = table.count.load();
  if (count > kMaxSteps) count = kMaxSteps;
  for (u32 i = 0; i < count; ++i) {
    if (ContextStep step = table.steps[i].load(std::memory_order_acquire)) step();
  }
}

// The trace front reaches its targets, and the lower floors the opening of
// configurations, the placeholder engine, compression, the built-in
// configuration and the session's window station, through hooks. Every
// record is made here, so they are in place before anything can use them.
constexpr ConfigOpening kConfigOpening = {
    [](CConfig* config, bool writable) { return config->OpenMain(writable); },
    [](CConfig* config, bool writable, bool virtualized) { return config->OpenWritable(writable, virtualized); },
    [](CConfig* config, const char* path, bool writable, bool structured, bool followChain) {
      return config->OpenSource(path, writable, structured, followChain);
    },
    [](CConfig* config, const char* text, u32 length, bool structured) {
      return config->OpenMemory(text, length, structured);
    },
    [](CConfig* config, const char* value) { return config->ResolveAlternatives(value); },
};

void RegisterLowerServices() {
  TraceRegisterTargets();
  ConfigSetOpening(&kConfigOpening);
  ConfigSetExpander(ExpandVariablesDup);
  DataStoreSetServices(
      {CompressData, ExpandDataEx, SetStaticConfiguration, HasGlobalConfigurationLink, ExpandFile, CompressionModeOfExtension});
  OsSetWinStationSource(GetWinStationName);
}

// The "wts:" placeholders from the remote-desktop session library.
bool SessionText(const char* item, char* buffer, u32 size) {
  struct Row {
    const char* item;
    u32 infoClass;
  };
  static constexpr Row kRows[] = {
      {"win-station-name", kWtsWinStationName}, {"user-name", kWtsUserName}, {"domain-name", kWtsDomainName}};
  for (const Row& row : kRows) {
    if (StrCompareNoCase(item, row.item) == 0) return WtsQuerySessionText(row.infoClass, buffer, size);
  }
  return false;
}

}  // namespace

bool ContextAddCreateStep(ContextStep step) {
  if (!AddStep(g_createSteps, step)) return false;
  // The library's load-time creation comes before the static initialisers
  // of later files, so a step added after it runs at once.
  if (g_createSteps.ran.load() && ContextGet()) step();
  return true;
}

bool ContextAddReleaseStep(ContextStep step) { return AddStep(g_releaseSteps, step); }

void ContextBuildNames() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  const char* key = ContextGetKey();
  // Sibling names carry the Linux suffixes: none for programs, ".so" for
  // libraries.
  SetField(ctx->libraryFileName, key, ".so");
  SetField(ctx->hostProgramName, key);
  SetField(ctx->dialogHostName, key, "app");
  SetField(ctx->dialogLibraryName, key, "gui", ".so");
  SetField(ctx->contextLibraryName, key, "ctx", ".so");
  SetField(ctx->configFileName, key, ".cfg");
  SetField(ctx->tempPrefix, "~", key);
  SetField(ctx->configEnvName, key, "config");
  SetField(ctx->resourceName, key, "resource");
}

void ContextSetDefaults() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  ctx->version = kContextVersion;
  ctx->sessionStatus = 0x80FFFFFF;
  ctx->platformKind = -1;
  ctx->settings.maxBlobSize = 0x40000;
}

void ContextApplySettings(CSettingsSource* source) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  if (source) FillProductTexts(ctx);
  for (const SettingRow& row : kSettings) ApplyRow(ctx, row, source);
  ClampSettings(ctx->settings);
}

void ContextLoadSettings(bool force, bool first) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  ContextBuildNames();
  ContextSetDefaults();

  if (force) {
    // A reload keeps the record and the configuration path it was given.
    char mainPath[kMaxPath];
    std::memcpy(mainPath, ctx->mainConfigPath, sizeof mainPath);
    ctx->reloading = true;
    ContextRelease();
    ctx->reloading = false;
    if (mainPath[0]) std::memcpy(ctx->mainConfigPath, mainPath, sizeof mainPath);
    ContextBuildNames();
    ContextSetDefaults();
  }
  // The main configuration file lies in the product's folder: its name must
  // be known before the first configuration is opened, or the settings read
  // at load come from the built-in text instead of the file.
  FillProductTexts(ctx);
  if (first) {
    // Named conditions were collected before the process was known.
    if (CConfig* config = GetConfig()) {
      config->ResetConditions();
      ReleaseConfig(config);
    }
  }

  CSettingsSource* shared = OpenSettings(false);
  ContextApplySettings(shared);
  CloseSettings(shared);

  if (CSettingsSource* local = OpenSettings(true)) {
    char path[kMaxPath];
    if (local->GetText("Trace", "Path", path, sizeof path)) {
      std::memcpy(ctx->trace.path, path, sizeof path);
    }
    u32 useCache = 0;
    if (local->GetNumber("Trace", "UseCache", &useCache)) {
      ctx->trace.useCache = useCache;
      ctx->trace.hasUseCache = true;
    }
    CloseSettings(local);
  }
  TraceApplySettings(ctx->trace);
  if (ctx->attachDebugger[0]) HelperWaitForDebugger(ctx->attachDebugger);
  FreeMatchList();
}

void ContextCreate(bool force, OsHandle module) {
  RegisterLowerServices();
  ProcessContext* p = ContextAllocate();
  if (!p) return;
  bool first = p->key[0] == 0;
  if (!force && !first) return;
  if (module) p->module = module;
  if (first) {
    LanguageRegisterServices();
    ExpandServices session{};
    session.sessionText = SessionText;
    ExpandRegisterServices(session);
    g_createSteps.ran.store(true);
    RunSteps(g_createSteps);
  }
  ContextLoadSettings(force, first);
  TraceStartup(false);
  ResetFailedLoads();
  ContextSignalChange();
}

void ContextEnsure(bool force) { ContextCreate(force, nullptr); }

void ContextRelease() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  ContextSettings& s = ctx->settings;
  FreeText(s.securityStringAllowAll);
  ReleaseObjectSecurityAttributes();
  FreeText(s.endSessionAbort);
  FreeText(s.pkcs11EngineSpecial);
  FreeText(ctx->deviceId);
  ReleaseCachedConfig();
  DataStoreReleaseProcessLists();
  ProtectResetMemoryKey();
  HelperResetProcessCaches();
  RunSteps(g_releaseSteps);
  ContextVariablesRelease();
  LanguageObject().Unload();
  TracePrintUnloaded();
  TraceSetPath(nullptr);
  ctx->trace.path[0] = 0;
  TraceReleaseLineState();
  OsShutdown();
  if (!s.clearGlobalObjectAtShutdown) return;
  ReleaseAllLoaders();
  FreeGlobalLocks();
  if (!ctx->reloading) ContextFreeRecord(ctx);
}

CContext::~CContext() { ContextRelease(); }

int DllMain(OsHandle module, u32 reason, void* /*reserved*/) {
  if (reason == kDllProcessAttach) ContextCreate(false, module);
  return 1;
}

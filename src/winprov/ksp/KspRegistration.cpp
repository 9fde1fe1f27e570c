#include "winprov/ksp/KspRegistration.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Command.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Expand.h"
#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/SetupState.h"
#include "core/Trace.h"
#include "pki/CapiNames.h"
#include "pki/CertListEntry.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "platform/CertStore.h"
#include "platform/Cng.h"
#include "platform/PlatformText.h"
#include "system/LoadCng.h"
#include "system/LoadCrypt32.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "tokens/CardDatabase.h"
#include "tokens/CertList.h"
#include "winprov/certs/CertListSources.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr u32 kKeyStorageInterface = 0x00010001;  // NCRYPT_KEY_STORAGE_INTERFACE
constexpr u32 kCryptLocal = 1;
constexpr u32 kCryptUserMode = 1;  // CRYPT_UM
constexpr u32 kFieldRoom = 256;
constexpr u32 kPathRoom = 1024;
constexpr size_t kImageNameMax = 15;

std::string ProviderName() {
  char16_t* wide = KspGetProviderName();
  std::string name = PlatformToUtf8(wide);
  std::free(wide);
  return name;
}

char16_t* WideCopy(const std::string& text) {
  const std::u16string wide = PlatformToUtf16(text);
  auto* copy = static_cast<char16_t*>(std::calloc(wide.size() + 1, sizeof(char16_t)));
  if (copy && !wide.empty()) std::memcpy(copy, wide.data(), wide.size() * sizeof(char16_t));
  return copy;
}

// The enabled settings, the image in the system folder and the name.
bool Ready(std::string* name) {
  if (!KspLoadSettings(false) || !KspGetSettings() || !KspIsInstalled()) return false;
  *name = ProviderName();
  return !name->empty();
}

void ReadTest(const char* rest) {
  const KspSettings* settings = KspLoadSettings(false) ? KspGetSettings() : nullptr;
  if (!settings) return;
  u32 count = 1;
  if (!HelperGetOptionNumber(rest, "-count", &count) || count == 0xFFFFFFFF) count = 1;
  const std::string name = ProviderName();
  for (u32 i = 1; i <= count; ++i) {
    TraceMessage("KSP - Read %u/%u", i, count);
    CertListEntry* list = CertListReadKsp(name.c_str());
    if (!list) {
      TraceMessage("KSP - No certificate");
      return;
    }
    CertListFree(list);
  }
}

u32 RunCommand(void*, const char*, const char* rest) {
  while (rest && *rest == ' ') ++rest;
  KspAdminCommand(rest);
  return 0;
}

}  // namespace

std::string KspImageName() {
  ProcessContext* ctx = ContextGet();
  std::string name = std::string(ctx && ctx->key[0] ? ctx->key : "vemox") + "ksp.dll";
  if (name.size() > kImageNameMax) name = name.substr(name.size() - kImageNameMax);
  return name;
}

std::string KspImagePath() {
  char folder[kPathRoom] = {};
  if (!OsGetSetupSystemDirectory(folder, sizeof folder) || !folder[0]) return std::string();
  std::string path = folder;
  if (path.back() != '/') path += '/';
  return path + KspImageName();
}

bool KspIsInstalled() {
  const std::string path = KspImagePath();
  return !path.empty() && HelperPathExists(path.c_str());
}

char16_t** KspAliasList(CConfig* configuration, u32* count) {
  *count = 0;
  if (!configuration) return nullptr;
  char* text = configuration->GetStringDup("KSP", "AliasList", nullptr, false);
  if (!text) text = configuration->GetStringDup("CSP", "ProviderName", nullptr, false);
  if (!text) return nullptr;
  std::vector<std::string> fields;
  if (std::strcmp(text, "none") != 0) {
    for (const char* start = text;;) {
      const char* end = std::strchr(start, ';');
      const std::string field(start, end ? static_cast<size_t>(end - start) : std::strlen(start));
      if (field.empty()) break;
      fields.push_back(field.substr(0, kFieldRoom - 1));
      if (!end) break;
      start = end + 1;
    }
  }
  std::free(text);
  std::vector<char16_t*> aliases;
  for (const std::string& field : fields) {
    char expanded[kFieldRoom * 2] = {};
    std::memcpy(expanded, field.c_str(), field.size());
    if (!ExpandVariables(expanded, sizeof expanded) || !expanded[0]) continue;
    u32 type = 0;
    if (!CapiGetProviderType(expanded, &type)) {
      TraceMessage("KSP - Alias '%s' skipped (not installed)", expanded);
      continue;
    }
    if (char16_t* wide = WideCopy(expanded)) {
      aliases.push_back(wide);
      TraceMessage("KSP - Alias '%s' available", expanded);
    }
  }
  if (aliases.empty()) return nullptr;
  auto** list = static_cast<char16_t**>(std::calloc(aliases.size(), sizeof(char16_t*)));
  if (!list) {
    for (char16_t* alias : aliases) std::free(alias);
    return nullptr;
  }
  std::memcpy(list, aliases.data(), aliases.size() * sizeof(char16_t*));
  *count = static_cast<u32>(aliases.size());
  return list;
}

void KspFreeAliasList(char16_t** aliases, u32 count) {
  if (!aliases) return;
  for (u32 i = 0; i < count; ++i) std::free(aliases[i]);
  std::free(aliases);
}

bool KspRegister(bool install, CConfig* configuration) {
  const std::string name = ProviderName();
  if (name.empty()) return false;
  char library[kPathRoom] = {};
  const std::string target = KspImagePath();
  if (!OsGetLibraryPath(library, sizeof library) || !library[0] || target.empty()) return false;
  const std::u16string wideName = PlatformToUtf16(name);
  CLoadCngRegistration& cng = LoadCngRegistration();
  CngStatus status = kCngFail;
  if (install) {
    if (!OsCopyFile(library, target.c_str())) return false;
    u32 count = 0;
    char16_t** aliases = KspAliasList(configuration, &count);
    std::u16string image = PlatformToUtf16(KspImageName());
    std::u16string function = u"KEY_STORAGE";
    char16_t* functions[1] = {function.data()};
    WinCryptInterfaceReg interface { kKeyStorageInterface, kCryptLocal, 1, functions };
    WinCryptInterfaceReg* interfaces[1] = {&interface};
    WinCryptImageReg userMode{image.data(), 1, interfaces};
    WinCryptProviderReg record{count, aliases, &userMode, nullptr};
    status = cng.BCryptRegisterProvider(wideName.c_str(), kWinCryptOverwrite, &record);
    KspFreeAliasList(aliases, count);
  } else {
    status = cng.BCryptUnregisterProvider(wideName.c_str());
    SetupDeleteFile(target.c_str());
  }
  return status >= 0;
}

void KspCheckRegistration() {
  const std::string name = ProviderName();
  if (name.empty() || !KspLoadSettings(false) || !KspGetSettings()) {
    TraceMessage("KSP - Component missing or disabled");
    return;
  }
  TraceMessage("KSP - Name: '%s'", name.c_str());
  const std::u16string wideName = PlatformToUtf16(name);
  CLoadCngRegistration& cng = LoadCngRegistration();
  u32 size = 0;
  void* buffer = nullptr;
  const CngStatus status = cng.BCryptQueryProviderRegistration(wideName.c_str(), kCryptUserMode,
                                                               kKeyStorageInterface, &size, &buffer);
  if (status != 0 || !buffer) {
    TraceMessage("KSP - Component not registered or not accessable %s",
                 OsGetErrorText(static_cast<u32>(status)));
    return;
  }
  const auto* record = static_cast<const WinCryptProviderReg*>(buffer);
  if (record->pUM && record->pUM->pszImage)
    TraceMessage("KSP - Image '%s'", PlatformToUtf8(record->pUM->pszImage).c_str());
  for (u32 i = 0; i < record->cAliases && record->rgpszAliases; ++i)
    TraceMessage("KSP - Alias '%s'", PlatformToUtf8(record->rgpszAliases[i]).c_str());
  u32 same = 0, other = 0;
  CalaisCountProviders(false, name.c_str(), &same, &other);
  TraceMessage("KSP - Registered %u cards (%u others)", same, other);
  cng.BCryptFreeBuffer(buffer);
}

u32 KspRemoveCertificates(CertListEntry* keepList) {
  std::string name;
  if (!Ready(&name)) return 0;
  void* store = CertStoreOpenUser("MY");
  if (!store) return 0;
  const u32 removed = CertStoreRemoveNamedProvider(store, name.c_str(), keepList, "KSP");
  CertStoreClose(store);
  return removed;
}

u32 KspMoveCertificates() {
  std::string name;
  if (!Ready(&name)) return 0;
  const KspSettings* settings = KspGetSettings();
  void* store = CertStoreOpenUser("MY");
  if (!store) return 0;
  CertListEntry* list = CertListReadKsp(name.c_str());
  KspRemoveCertificates(list);
  const u32 added = CertStoreAddList(store, list, nullptr, 0, settings->friendlyName.c_str(), false, "KSP");
  CertListFree(list);
  CertStoreClose(store);
  return added;
}

void KspAdminCommand(const char* text) {
  if (!text) return;
  if (std::strcmp(text, "move") == 0) {
    KspMoveCertificates();
  } else if (std::strcmp(text, "remove") == 0) {
    KspRemoveCertificates(nullptr);
  } else if (std::strcmp(text, "check") == 0) {
    KspCheckRegistration();
  } else if (std::strncmp(text, "read", 4) == 0 && (text[4] == 0 || text[4] == ' ')) {
    ReadTest(text + 4);
  }
}

void KspRegisterCommand() { CommandRegister("-ksp ", RunCommand); }

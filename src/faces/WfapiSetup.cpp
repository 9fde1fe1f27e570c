#include "faces/WfapiSetup.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/Config.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "core/XmlKeyValue.h"
#include "platform/Registry.h"
#include "rpc/CommunicationWFAPI.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/Registry.h"

namespace {

constexpr u32 kPathLimit = 260;  // 259 characters and the terminator
constexpr u32 kSourceNameSize = 32;
constexpr char kInstallKey[] = "SOFTWARE\\Citrix\\Install\\ICA Client";
constexpr char kModulesKey[] = "SOFTWARE\\Citrix\\ICA Client\\Engine\\Configuration\\Advanced\\Modules\\";
constexpr char kDefaultFolder[] = "%ProgramFiles64%\\Citrix\\ICA Client\\";
constexpr char kListSection[] = "ICA 3.0";
constexpr char kListKey[] = "VirtualDriverEx";
constexpr char kUnsupported[] = "Unsupported";

// a + b into the buffer; false when it does not fit.
bool JoinPath(char* buffer, u32 size, const char* a, const char* b) {
  const int n = std::snprintf(buffer, size, "%s%s", a, b);
  return n >= 0 && static_cast<u32>(n) < size;
}

void DriverName(char* buffer, u32 size) {
  StrCopyN(buffer, ContextText(&ProcessContext::productName), size - 1);
  StrRemoveBlanks(buffer);
}

bool IcaClientFolder(const char* arguments, char* folder, u32 size) {
  folder[0] = 0;
  if (!HelperGetOption(arguments, "-path", folder, size) || !*folder) {
    u32 length = size;
    if (RegistryGetString(kWinHkeyLocalMachine, kInstallKey, "InstallFolder", folder, &length) != 0 || !*folder)
      StrCopyN(folder, kDefaultFolder, size - 1);
  }
  if (std::strlen(folder) >= kPathLimit - 1) return false;
  return HelperExpandPath(folder, size) && HelperAddBackslash(folder, size);
}

// The registry subkey of a section: the store path and the section.
bool SectionKey(const char* store, const char* section, char* buffer, u32 size) {
  return JoinPath(buffer, size, store, section);
}

bool RegistryStoreWrite(const char* store, const char* section, const char* key, const char* value) {
  char subkey[kPathLimit * 2];
  if (!SectionKey(store, section, subkey, sizeof subkey)) return false;
  if (key && value)
    return RegistrySetValue(kWinHkeyLocalMachine, subkey, key, 1, value, static_cast<u32>(std::strlen(value))) ==
           0;
  if (!RegistryKeyExists(kWinHkeyLocalMachine, subkey)) return true;
  return RegistryDelete(kWinHkeyLocalMachine, subkey, key) == 0;
}

bool IniStoreWrite(const char* store, const char* section, const char* key, const char* value) {
  CConfig* config = OpenConfigFile(store, true, true, false);
  if (!config) return false;
  bool ok = true;
  if (key && value) {
    ok = config->SetString(section, key, value);
  } else if (key) {
    ok = config->Delete(section, key);
  } else {
    config->Delete(section, nullptr);  // a section that is not there is gone as well
  }
  return ReleaseConfig(config) && ok;
}

bool XmlStoreWrite(const char* store, const char* section, const char* key, const char* value) {
  if (!key || !value) return false;
  CXmlKeyValue document;
  if (!document.Open(store, true, false)) return false;
  const bool set = document.SetValue(section, key, value);
  return document.Close(false) && set;
}

}  // namespace

u32 WfapiStoreKind(const char* store) {
  const char* extension = HelperGetExtension(store);
  if (!extension) return kWfapiStoreRegistry;
  if (StrCompareNoCase(extension, ".ini") == 0) return kWfapiStoreIni;
  if (StrCompareNoCase(extension, ".xml") == 0) return kWfapiStoreXml;
  return kWfapiStoreNone;
}

bool WfapiStoreRead(const char* store, const char* section, const char* key, char* buffer, u32 size) {
  if (!store || !section || !key || !buffer || size == 0) return false;
  buffer[0] = 0;
  switch (WfapiStoreKind(store)) {
    case kWfapiStoreRegistry: {
      char subkey[kPathLimit * 2];
      u32 length = size;
      return SectionKey(store, section, subkey, sizeof subkey) &&
             RegistryGetString(kWinHkeyLocalMachine, subkey, key, buffer, &length) == 0;
    }
    case kWfapiStoreIni: {
      CConfig* config = OpenConfigFile(store, false, true, false);
      if (!config) return false;
      const bool ok = config->GetStringCopy(section, key, buffer, size, nullptr);
      ReleaseConfig(config);
      return ok;
    }
    default:
      return false;
  }
}

bool WfapiStoreWrite(const char* store, const char* section, const char* key, const char* value) {
  if (!store || !section) return false;
  if (key && value) {
    TraceMessage("WFAPI - Set '%s' '%s' '%s' (%s)", section, key, value, store);
  } else if (key) {
    TraceMessage("WFAPI - Remove '%s' '%s' (%s)", section, key, store);
  } else {
    TraceMessage("WFAPI - Remove '%s' (%s)", section, store);
  }
  switch (WfapiStoreKind(store)) {
    case kWfapiStoreRegistry:
      return RegistryStoreWrite(store, section, key, key ? value : nullptr);
    case kWfapiStoreIni:
      return IniStoreWrite(store, section, key, key ? value : nullptr);
    case kWfapiStoreXml:
      return XmlStoreWrite(store, section, key, value);
    default:
      return false;
  }
}

bool WfapiListAppend(char* list, u32 capacity, const char* item) {
  if (!list || !item) return false;
  const size_t used = std::strlen(list);
  // A list holding only its leading blank takes the first item behind it.
  const bool separate = used > 1 || (used == 1 && list[0] != ' ');
  const size_t need = used + (separate ? 2 : 0) + std::strlen(item);
  if (need >= capacity) return false;
  if (separate) std::strcat(list, ", ");
  std::strcat(list, item);
  return true;
}

bool WfapiUpdateDriverList(bool install, const char* store, const char* driverName, const char* sourcePath,
                           const char* targetPath, const char* targetFileName) {
  if (!store || !driverName || !*driverName || !sourcePath || !targetPath || !targetFileName) return false;
  std::unique_ptr<char[]> old(new char[kWfapiListCapacity]());
  std::unique_ptr<char[]> list(new char[kWfapiListCapacity]());
  if (!WfapiStoreRead(store, kListSection, kListKey, old.get(), kWfapiListCapacity)) old[0] = 0;
  if (old[0] == ' ') std::strcpy(list.get(), " ");
  bool fits = !install || WfapiListAppend(list.get(), kWfapiListCapacity, driverName);
  for (char* item = old.get(); fits && item;) {
    char* comma = std::strchr(item, ',');
    if (comma) *comma = 0;
    StrTrim(item);
    if (!*item) break;
    if (std::strcmp(item, driverName) != 0) fits = WfapiListAppend(list.get(), kWfapiListCapacity, item);
    item = comma ? comma + 1 : nullptr;
  }
  if (!fits || !WfapiStoreWrite(store, kListSection, kListKey, list.get())) return false;

  if (!install) {
    if (OsFileExists(targetPath)) {
      OsDeleteFile(targetPath);
      TraceMessage("WFAPI - Delete '%s'", targetPath);
    }
    WfapiStoreWrite(store, driverName, nullptr, nullptr);
    return true;
  }
  if (!WfapiStoreWrite(store, driverName, "DriverNameWin32", targetFileName)) return false;
  WfapiStoreWrite(store, driverName, "DriverNameWin16", kUnsupported);
  WfapiStoreWrite(store, driverName, "DriverName", kUnsupported);
  const bool copied = HelperCopyFile(sourcePath, targetPath, false);
  TraceMessage("WFAPI - Write '%s' > '%s' %s", sourcePath, targetPath, copied ? "OK" : "FAILED");
  return copied;
}

bool WfapiSetPkcs11Module(bool install, const char* libraryPath, const char* xmlFile) {
  return WfapiStoreWrite(xmlFile, "dict", "PKCS11module", install && libraryPath ? libraryPath : "");
}

bool WfapiSetupVdapi(bool install, const char* arguments) {
  if (!arguments) arguments = "";
  const char* library = ContextText(&ProcessContext::libraryFileName);
  char driver[sizeof ProcessContext::productName] = {};
  DriverName(driver, sizeof driver);

  // The source name is at most 31 characters: a longer "-file" is refused,
  // not cut to another file's name.
  char option[kPathLimit] = {};
  char source[kSourceNameSize] = {};
  char target[kSourceNameSize] = {};
  bool ok = *driver && *library;
  if (HelperGetOption(arguments, "-file", option, sizeof option)) {
    ok = ok && *option && std::strlen(option) < sizeof source &&
         JoinPath(target, sizeof target, ContextText(&ProcessContext::key), ".dll");
    StrCopyN(source, option, sizeof source - 1);
    StrToUpper(target, sizeof target);
  } else {
    StrCopyN(source, library, sizeof source - 1);
    StrCopyN(target, library, sizeof target - 1);
  }
  char folder[kPathLimit] = {};
  char directory[kPathLimit] = {};
  ok = ok && IcaClientFolder(arguments, folder, sizeof folder) && OsGetInstallDirectory(directory, sizeof directory) &&
       HelperAddBackslash(directory, sizeof directory);

  if (ok && HelperPathExists(folder)) {
    char sourcePath[kPathLimit], targetPath[kPathLimit], store[kPathLimit], xml[kPathLimit];
    ok = JoinPath(sourcePath, sizeof sourcePath, directory, source) &&
         JoinPath(targetPath, sizeof targetPath, folder, target) &&
         JoinPath(xml, sizeof xml, folder, "config/AuthManConfig.xml");
    if (ok && !(JoinPath(store, sizeof store, folder, "config/module.ini") && OsFileExists(store)))
      StrCopyN(store, kModulesKey, sizeof store - 1);
    ok = ok && WfapiUpdateDriverList(install, store, driver, sourcePath, targetPath, target);
    if (ok && OsFileExists(xml)) {
      char own[kPathLimit];
      ok = JoinPath(own, sizeof own, directory, library) && WfapiSetPkcs11Module(install, own, xml);
    }
  }
  TraceMessage("Setup - %s VDAPI %s", install ? "Install" : "Uninstall", ok ? "OK" : "FAILED");
  return ok;
}

char* WfapiChannelName(bool productForm, CConfig* config) {
  char name[kChannelNameSize] = {};
  if (productForm) {
    DriverName(name, sizeof name);
  } else {
    CCommunicationWFAPI transport("test", nullptr, false);
    if (!transport.DefaultChannelName(config, name, sizeof name)) name[0] = 0;
  }
  return StrDuplicate(name);
}

u32 WfapiMessageTest(const char* arguments) {
  if (!arguments || std::strncmp(arguments, "wfapi", 5) != 0) return 0;
  char parameter[kPathLimit] = {};
  if (!HelperGetOption(arguments, "-param", parameter, sizeof parameter) || !*parameter)
    StrCopyN(parameter, "current", sizeof parameter - 1);
  CCommunicationWFAPI transport("test", parameter, HelperHasOption(arguments, "-debug"));
  transport.AddInfo("wfapi", true);
  return transport.SendMessage(arguments);
}

/*
 * Runs the whole install and the whole removal in a fixed order and offers some of their parts as
 * single steps. Both sequences open the static configuration, settle the install folder, run the
 * configured actions and release the configuration at the end. Install copies files and writes the
 * configuration before it registers anything; removal unregisters first and deletes the files
 * afterwards. Both set the process's install directory before the registration steps, which build
 * the image path from it. The folder passed between the functions here ends in a separator, since
 * file names are appended to it directly.
 */
#include "admin/SetupSequence.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "admin/SetupCommand.h"
#include "admin/SetupLinks.h"
#include "admin/SetupProgramFiles.h"
#include "admin/SetupProviders.h"
#include "agent/Report.h"
#include "agent/service/ServiceControl.h"
#include "agent/service/ServiceMask.h"
#include "agent/shellext/ShellExtensionSetup.h"
#include "browser/ComServer.h"
#include "core/Config.h"
#include "core/ConfigCommand.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/HelperBrowserEmulation.h"
#include "core/Language.h"
#include "core/Option.h"
#include "core/SetupState.h"
#include "core/Trace.h"
#include "faces/ManagerVDP.h"
#include "faces/WfapiSetup.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/Registry.h"
#include "tokens/TokenEvent.h"

namespace {

// The room of a Windows path, which the given folder must stay below.
constexpr u32 kFolderRoom = 260;
// Larger than a Windows path needs, as it also takes folders read from the configuration and paths
// that are redirected in place.
constexpr u32 kPathRoom = 1040;
constexpr u32 kLanguageRoom = 12;
constexpr u32 kActionWaitSeconds = 60;
constexpr u32 kOtherSetupWaitSeconds = 180;

const char* Word(bool install) { return install ? "Install" : "Uninstall"; }

// Empty when the host program has no name, so callers must be ready for an empty path.
std::string HostProgram(const std::string& folder) {
  const ProcessContext* ctx = ContextGet();
  return ctx && ctx->hostProgramName[0] ? SetupWithSeparator(folder) + ctx->hostProgramName : std::string();
}

// A step that belongs to another part of setup runs through its row of the
// setup command, so that a build without it skips it with its log line.
void RunRow(bool install, const char* step, const char* target) {
  // The target carries its own leading space: "webext" with " system" gives "webext -install
  // system".
  const std::string words = std::string(step) + (install ? " -install" : " -uninstall") + target;
  SetupRunRow(words.c_str());
}

// The process's current directory comes back once the sequence is done:
// the install folder may be gone by then.
class CurrentDirectory {
 public:
  CurrentDirectory() { HelperGetCurrentDirectory(saved_, sizeof saved_); }
  ~CurrentDirectory() {
    // If the directory could not be read, the saved text is empty and the process stays where it
    // is.
    if (saved_[0]) OsSetCurrentDirectory(saved_);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  char saved_[kPathRoom] = {};
};

// Has to run before files are copied or deleted, so that neither service host is working from
// files that are being replaced.
void StopServices() {
  ServiceStopHost(false);
  ServiceStopHost(true);
}

// The results of these steps are not collected: a step that fails does not stop the others or turn
// the install into a failure. The scriptable control is registered by the installed host program,
// and the post action runs through it too, so the files must have been copied by now.
void RegisterInstall(CConfig* config, const std::string& folder) {
  const ProcessContext* ctx = ContextGet();
  SetupExtraInstall();
  SetupService(true, config);
  SetupActiveX(true, config, folder.c_str());
  ShellExtensionSetup(true);
  SetupMinidriver(true);
  SetupCsp(true, config);
  SetupKsp(true, config);
  SetupCredentialProvider(true);
  RunRow(true, "webext", " system");
  if (ctx && ctx->dialogHostName[0])
    HelperSetBrowserEmulation(true, false, (folder + ctx->dialogHostName).c_str(), 0);
  ReportSetup(true);
  WfapiSetupVdapi(true, "");
  VdpSetupPlugin(true, "");
  SetupRegistryScripts(true);
  SetupRunAction(config, true, true);
  SetupCreateShortcuts(config, folder.c_str());
  SetupPackages(true, folder.c_str(), config);
  LanguageObject().Reload();
}

// Must run while the files are still in place, because the scriptable control is unregistered by
// the host program in the folder.
void RegisterUninstall(CConfig* config, const std::string& folder) {
  const ProcessContext* ctx = ContextGet();
  SetupActiveX(false, config, folder.c_str());
  ShellExtensionSetup(false);
  SetupMinidriver(false);
  SetupCsp(false, config);
  SetupKsp(false, config);
  SetupCredentialProvider(false);
  RunRow(false, "webext", " system");
  // The install wrote the dialog host's entry; the removal takes it back.
  if (ctx && ctx->dialogHostName[0])
    HelperSetBrowserEmulation(false, false, (folder + ctx->dialogHostName).c_str(), 0);
  SetupService(false, config);
  ReportSetup(false);
  WfapiSetupVdapi(false, "");
  VdpSetupPlugin(false, "");
  SetupRegistryScripts(false);
}

bool Install(CConfig* config, const std::string& folder, const char* language) {
  StopServices();
  // Set before anything is registered, since SetupImagePath and the host program's path are taken
  // from this directory.
  OsSetInstallDirectory(folder.c_str());
  if (!HelperCreatePath(folder.c_str())) {
    TraceMessage("Setup - Create folder '%s' FAILED", folder.c_str());
    return false;
  }
  OsSetCurrentDirectory(folder.c_str());
  // The first of these that fails ends the install, so nothing is registered for a folder whose
  // files, uninstall entry or configuration are incomplete.
  if (!SetupCopyFiles(folder.c_str()) || !SetupUninstallEntry(true, folder.c_str(), config) ||
      !SetupWriteInstallInfo(language, folder.c_str(), config))
    return false;
  RegisterInstall(config, folder);
  return true;
}

}  // namespace

// Empty texts become null, which SetupInstall takes as "not given". A removal ignores both, as it
// finds its folder in the configuration.
bool SetupAll(bool install, const char* folder, const char* language) {
  if (!install) return SetupUninstall();
  return SetupInstall(folder && folder[0] ? folder : nullptr, language && language[0] ? language : nullptr);
}

bool SetupAllCommand(bool install, const char* options) {
  char folder[kFolderRoom] = {};
  char language[kLanguageRoom] = {};
  HelperGetOption(options, "-path", folder, sizeof folder);
  HelperGetOption(options, "-language", language, sizeof language);
  return SetupAll(install, folder, language);
}

bool SetupInstall(const char* folder, const char* language) {
  CConfig* config = SetupOpenStaticConfig();
  if (!config) {
    TraceMessage("Setup - Install ... FAILED (no static configuration)");
    return false;
  }
  SetupRunAction(config, true, false);
  std::string target;
  // A folder of 260 characters or more is not used; the configured folder or the product default
  // takes its place. One of 259 characters is still accepted.
  if (folder && std::strlen(folder) < kFolderRoom) {
    target = SetupWithSeparator(folder);
  } else {
    char configured[kPathRoom] = {};
    if (SetupGetInstallFolder(config, configured, sizeof configured)) target = configured;
  }
  bool ok = false;
  {
    CurrentDirectory current;
    ok = !target.empty() && Install(config, target, language);
  }
  ReleaseConfig(config);
  // Registered only after a complete install, so other programs are not pointed at a library that
  // did not arrive. It uses the install directory that Install has set.
  if (ok) SetupRegisterClient(true);
  TraceMessage("Setup - Install '%s' ... %s", target.c_str(), ok ? "OK" : "FAILED");
  return ok;
}

// Without a configuration or an install folder there is nothing to remove, which counts as
// success. Otherwise the answer is that of SetupDeleteFiles alone; the other steps do not change
// it.
bool SetupUninstall() {
  CConfig* config = SetupOpenStaticConfig();
  if (!config) return true;
  char folder[kPathRoom] = {};
  if (!SetupGetInstallFolder(config, folder, sizeof folder)) {
    ReleaseConfig(config);
    return true;
  }
  SetupRunAction(config, false, false);
  SetupRegisterClient(false);
  const std::string own = HostProgram(folder);
  char other[kPathRoom] = {};
  // Looked up before anything is deleted. When it succeeds, the path of our own host program is
  // not empty either, because both start from HostProgram with the same folder.
  const bool twin = SetupOtherBitnessPath(folder, other, sizeof other);
  SetupDeleteShortcuts();
  StopServices();
  bool ok = false;
  {
    CurrentDirectory current;
    // The removal steps recognise our entries by the image path in the
    // folder being removed.
    OsSetInstallDirectory(folder);
    RegisterUninstall(config, folder);
    ok = SetupDeleteFiles(folder, config);
  }
  // This deletes the stored global configuration. The static one stays open, because the uninstall
  // entry and the post action below still read from it, and it is released only after them.
  SetupDeleteConfig(config);
  SetupUninstallEntry(false, folder, config);
  SetupRunAction(config, false, true);
  ReleaseConfig(config);
  if (twin) {
    // The two removals never run over each other's files.
    if (OsFileExists(own.c_str())) {
      TraceMessage("Setup - File '%s' still exists, so will not start other setup '%s'", own.c_str(), other);
    } else {
      // Our host program is gone at this point, so a setup that looks for its counterpart as this
      // one does finds none and does not start us again.
      OsRunProgram(other, "-uninstall -silent", kOtherSetupWaitSeconds);
    }
  }
  TraceMessage("Setup - Uninstall '%s' ... %s", folder, ok ? "OK" : "FAILED");
  return ok;
}

// Picks one of four keys of [Install]: install without post reads "PreActionInstall", removal with
// post reads "PostActionUninstall". A value of a single character counts as no action.
void SetupRunAction(CConfig* config, bool install, bool post) {
  if (!ContextGet() || !config) return;
  const char* key = install ? (post ? "PostActionInstall" : "PreActionInstall")
                            : (post ? "PostActionUninstall" : "PreActionUninstall");
  char value[kTokenEventCommandMax] = {};
  if (!config->GetStringCopy("Install", key, value, sizeof value, nullptr) || std::strlen(value) <= 1) return;
  if (ComIsExportRegistration()) {
    TraceMessage("Setup - Internal setup action '%s' BLOCKED since using MSI setup", value);
    return;
  }
  if (install && post) {
    // The installed host program runs it with the new installation's files.
    char directory[kPathRoom] = {};
    if (!OsGetInstallDirectory(directory, sizeof directory)) return;
    const std::string host = HostProgram(directory);
    if (!host.empty() && OsFileExists(host.c_str()))
      OsRunProgram(host.c_str(), (std::string("-action ") + value).c_str(), kActionWaitSeconds);
    return;
  }
  // The other three actions run in this process: before an install the new host program is not
  // there yet, and after a removal it has been deleted.
  TokenEventRunCommands(value, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool SetupServiceFitsSystem() {
  u32 type = kOsBinary64Bit;
  // Only a 64-bit process can be refused here. When the type of the program cannot be read, it
  // counts as fitting.
  if (sizeof(void*) == 8 && OsGetBinaryType(nullptr, &type) && type == kOsBinary32Bit) {
    TraceMessage("Service - Ignore 32-bit executable in 64-bit environment");
    return false;
  }
  return true;
}

bool SetupService(bool install, CConfig* config) {
  bool ok = true;
  if (install) {
    // While setup runs a mask reads only as set or not.
    if (ServiceReadActiveMask(false, config) != 0) {
      if (SetupServiceFitsSystem()) {
        ServiceInstall(true);
      } else {
        ServiceLaunch(true, config);
      }
    }
    if (ServiceReadActiveMask(true, config) != 0) {
      if (SetupServiceFitsSystem()) {
        ServiceInstall(false);
      } else {
        ServiceLaunch(false, config);
      }
    }
  } else {
    // Only the removal can make this step answer false.
    ok = ServiceUninstall();
  }
  TraceMessage("Setup - %s service %s", Word(install), ok ? "OK" : "FAILED");
  return ok;
}

bool SetupServiceCommand(bool install) {
  CConfig* config = GetConfig();
  if (!config) return false;
  const bool ok = SetupService(install, config);
  ReleaseConfig(config);
  return ok;
}

bool SetupRegisterClient(bool install) {
  const ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->companyName[0] || !ctx->productName[0]) return false;
  const std::string key = SetupClientKeyPath(ctx);
  const OsHandle root = RegistryParseRoot("HKLM");
  bool ok = false;
  if (install) {
    const std::string image = SetupImagePath();
    ok = !image.empty() && RegistrySetValue(root, key.c_str(), kSetupClientValue, kWinRegSz, image.c_str(),
                                            static_cast<u32>(image.size() + 1)) == 0;
  } else {
    // A value that is not there counts as removed, so a second removal succeeds as well.
    ok = !RegistryHasValue(root, key.c_str(), kSetupClientValue) ||
         RegistryDelete(root, key.c_str(), kSetupClientValue) == 0;
    // The product key goes once nothing else is kept in it.
    if (ok && RegistryKeyExists(root, key.c_str()) && RegistryIsKeyEmpty(root, key.c_str(), false))
      RegistryDeleteKey(root, key.c_str());
  }
  TraceMessage("Setup - %s client registration %s", Word(install), ok ? "OK" : "FAILED");
  return ok;
}

bool SetupGetInstallFolder(CConfig* config, char* buffer, u32 size) {
  return SetupInstallFolder(config, buffer, size, true);
}

bool SetupCopyStaticConfig(CConfig* config, std::string* path) {
  // Cleared first, so the path is filled only when the copy was made and stored.
  if (path) path->clear();
  char target[kPathRoom] = {};
  if (!config || !config->GetStringCopy("Install", "ConfigurationGlobal", target, sizeof target, nullptr) ||
      !target[0])
    return false;
  CConfig* global = OpenConfigFile(target, true, true, false);
  if (!global) return false;
  // Every section and, through the same pattern, the data entries.
  const bool copied = global->CopySections(config, "*");
  // Releasing the configuration also reports whether it was stored, so its result counts. It is
  // called after a failed copy too, as the object must be released either way.
  const bool stored = ReleaseConfig(global);
  if (!copied || !stored) return false;
  if (path) *path = target;
  return true;
}

bool SetupWriteInstallInfo(const char* language, const char* folder, CConfig* config) {
  std::string path;
  const bool ok = SetupCopyStaticConfig(config, &path);
  TraceMessage("Setup - Write config '%s' %s", path.c_str(), ok ? "OK" : "FAILED");
  if (!ok) return false;
  // Opened again only after the copy is complete, so the values written here are not overwritten
  // by entries of the same name in the static configuration.
  if (CConfig* global = OpenConfigFile(path.c_str(), true, true, false)) {
    global->SetString("Install", "Version", SetupPackedVersion(kContextVersion).c_str());
    global->SetString("Install", "Directory", folder ? folder : "");
    if (language && language[0]) global->SetString("Language", "Current", language);
    ReleaseConfig(global);
  }
  return true;
}

// Answers true in every case, including when no global configuration is named.
bool SetupDeleteConfig(CConfig* config) {
  TraceMessage("Setup - Delete config ...");
  char target[kPathRoom] = {};
  if (config && config->GetStringCopy("Install", "ConfigurationGlobal", target, sizeof target, nullptr) &&
      target[0])
    DeleteConfigPath(target);
  TraceMessage("Setup - Delete config ... DONE");
  return true;
}

bool SetupOtherBitnessPath(const char* folder, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  const std::string own = folder ? HostProgram(folder) : std::string();
  if (own.empty() || own.size() >= size) return false;
  // The redirection works in place, so the buffer starts with our own path and is emptied again on
  // failure.
  std::memcpy(buffer, own.c_str(), own.size() + 1);
  const u32 mode = sizeof(void*) == 8 ? kRedirectTo32Bit : kRedirectTo64Bit;
  // A path that comes back unchanged is our own program, not a counterpart, and must not be
  // started as one.
  if (OsRedirectSystemPath(mode, buffer, size) && own != buffer && OsFileExists(buffer)) return true;
  buffer[0] = 0;
  return false;
}

// Eight hexadecimal digits with the trailing zero bytes cut off, a whole pair at a time and never
// below one pair: 0x03020100 gives "030201", 0x03000000 gives "03" and 0 gives "00". A zero byte
// in the middle stays, so 0x03000100 gives "030001".
std::string SetupPackedVersion(u32 version) {
  char text[9] = {};
  std::snprintf(text, sizeof text, "%08X", version);
  std::string packed = text;
  while (packed.size() > 2 && packed.ends_with("00")) packed.resize(packed.size() - 2);
  return packed;
}

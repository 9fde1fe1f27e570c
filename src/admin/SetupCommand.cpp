#include "admin/SetupCommand.h"

#include <cstring>
#include <string>

#include "admin/SetupLinks.h"
#include "admin/SetupProgramFiles.h"
#include "admin/SetupProviders.h"
#include "agent/Report.h"
#include "agent/shellext/ShellExtensionSetup.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Option.h"
#include "core/SetupState.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "faces/ManagerVDP.h"
#include "faces/WfapiSetup.h"
#include "faces/WtsAddin.h"
#include "system/DataStore.h"

namespace {

constexpr u32 kPathRoom = 260;

enum class Match { kPrefix, kExact };

// A step: install flag and the text behind the matched words.
using StepRunner = bool (*)(bool install, const char* rest);

struct StepRow {
  const char* install;    // the words after "-setup " that install
  const char* uninstall;  // and those that remove
  Match match;
  StepRunner run;  // null: not in this build
};

const StepRow kSteps[] = {
    {"run -install", "run -uninstall", Match::kPrefix,
     [](bool install, const char* rest) { return SetupRun(install, true, rest); }},
    {"all -install", "all -uninstall", Match::kPrefix, nullptr},
    {"pkcs11 -install", "pkcs11 -uninstall", Match::kPrefix, nullptr},
    {"csp -install", "csp -uninstall", Match::kPrefix, [](bool install, const char*) { return SetupCspCommand(install); }},
    {"ksp -install", "ksp -uninstall", Match::kPrefix, [](bool install, const char*) { return SetupKspCommand(install); }},
    {"npapi -install", "npapi -uninstall", Match::kPrefix, nullptr},
    {"webext -install user", "webext -uninstall user", Match::kPrefix, nullptr},
    {"webext -install system", "webext -uninstall system", Match::kPrefix, nullptr},
    {"service -install", "service -uninstall", Match::kPrefix, nullptr},
    {"report -install", "report -uninstall", Match::kPrefix,
     [](bool install, const char*) {
       ReportSetup(install);
       return true;
     }},
    {"md -install", "md -uninstall", Match::kPrefix, [](bool install, const char*) { return SetupMinidriver(install); }},
    {"cp -install", "cp -uninstall", Match::kPrefix,
     [](bool install, const char*) { return SetupCredentialProvider(install); }},
    {"activex -install", "activex -uninstall", Match::kPrefix,
     [](bool install, const char*) { return SetupActiveXCommand(install); }},
    {"com -install", "com -uninstall", Match::kPrefix, [](bool install, const char*) { return SetupCom(install); }},
    {"shell -install", "shell -uninstall", Match::kPrefix,
     [](bool install, const char*) { return ShellExtensionSetup(install); }},
    {"wts -install", "wts -uninstall", Match::kPrefix, [](bool install, const char*) { return WtsSetupAddin(install); }},
    {"wfapi -install", "wfapi -uninstall", Match::kPrefix,
     [](bool install, const char* rest) { return WfapiSetupVdapi(install, rest); }},
    {"vdp -install", "vdp -uninstall", Match::kPrefix,
     [](bool install, const char* rest) { return VdpSetupPlugin(install, rest); }},
    {"link -create ", "link -delete ", Match::kPrefix,
     [](bool create, const char* rest) { return create ? SetupLinkCreate(rest) : SetupLinkDelete(rest); }},
    {"shortcuts -create", "shortcuts -delete", Match::kExact,
     [](bool create, const char*) { return create ? SetupShortcutsCommand() : SetupDeleteShortcuts(); }},
    {"packages -install", "packages -uninstall", Match::kExact,
     [](bool install, const char*) { return SetupPackagesCommand(install); }},
    {"registry -install", "registry -uninstall", Match::kExact,
     [](bool install, const char*) { return SetupRegistryScripts(install); }},
};

bool Matches(const char* text, const char* words, Match match, const char** rest) {
  const size_t n = std::strlen(words);
  if (std::strncmp(text, words, n) != 0) return false;
  if (match == Match::kExact && text[n] != 0) return false;
  *rest = text + n;
  return true;
}

bool RunSetupStep(const char* text) {
  for (const StepRow& row : kSteps) {
    const char* rest = nullptr;
    bool install = Matches(text, row.install, row.match, &rest);
    if (!install && !Matches(text, row.uninstall, row.match, &rest)) continue;
    if (!row.run) {
      CommandSetReason("the setup step '%s' is not available in this version", install ? row.install : row.uninstall);
      return false;
    }
    return row.run(install, rest);
  }
  CommandSetUnknownSubcommand(text);
  return false;
}

bool Dispatch(const char* line) {
  if (std::strncmp(line, "-install", 8) == 0) return SetupRun(true, false, line + 8);
  if (std::strncmp(line, "-uninstall", 10) == 0) return SetupRun(false, false, line + 10);
  if (std::strncmp(line, "-setup ", 7) != 0) return false;
  return RunSetupStep(line + 7);
}

std::string Folder(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

bool RunSilent(bool install, const std::string& folder, const char* language) {
  const char* script = install ? "install.bat" : "uninstall.bat";
  if (DataStoreEntry* entry = DataStoreGetFile(script)) {
    DataStoreFree(entry);
    std::string arguments;
    if (!folder.empty()) arguments += "-path \"" + folder + "\" ";
    if (language && language[0]) arguments += std::string("-language ") + language;
    // The script runs with the whole store and this library beside it.
    return SetupRunInPrivateFolder(DataStoreGetList(), script, arguments.c_str(), true);
  }
  CommandSetReason("the setup sequence is not available in this version");
  return false;
}

u32 RunSetupCommand(void*, const char* line, const char*) { return SetupCommand(line) ? 0 : kCommandFailed; }

[[maybe_unused]] const bool g_registered = (CommandRegister("-install", RunSetupCommand),
                                            CommandRegister("-uninstall", RunSetupCommand),
                                            CommandRegister("-setup ", RunSetupCommand), true);

}  // namespace

bool SetupRun(bool install, bool forceSilent, const char* options) {
  options = options ? options : "";
  char trace[kPathRoom] = {};
  if (HelperGetOption(options, "-trace", trace, sizeof trace) && trace[0]) TraceSetPath(trace);
  const bool silent = forceSilent || HelperHasOption(options, "-silent");
  char language[12] = {};
  HelperGetOption(options, "-language", language, sizeof language);
  std::string folder;
  char path[kPathRoom] = {};
  if (HelperGetOption(options, "-path", path, sizeof path) && path[0]) {
    folder = path;
  } else if (CConfig* config = SetupOpenStaticConfig()) {
    char directory[kPathRoom * 4] = {};
    if (SetupInstallFolder(config, directory, sizeof directory)) folder = directory;
    ReleaseConfig(config);
  }
  folder = Folder(folder);
  if (folder.empty()) {
    CommandSetReason("no install folder (option -path or [Install] Directory)");
    return false;
  }
  if (!silent) {
    CommandSetReason("the setup dialog is not available in this version; use -silent");
    return false;
  }
  return RunSilent(install, folder, language);
}

bool SetupCommand(const char* commandLine) {
  if (!commandLine) return false;
  SetupMarkRunning(true, HelperHasOption(commandLine, "-silent"));
  bool ok = false;
  try {
    ok = Dispatch(commandLine);
  } catch (...) {
    ok = false;
  }
  SetupMarkRunning(false, false);
  return ok;
}

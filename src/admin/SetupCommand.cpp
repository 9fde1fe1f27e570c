/*
 * Turns a setup command line into one registration step, a silent script run or the setup dialog.
 * The three registered command words share one handler, which marks the setup as running, cleans
 * the compatibility entries and then dispatches on the first word. "-setup " goes through the step
 * table, where the first matching row decides; "-install", "-uninstall" and the table's "run" row
 * meet in SetupRun, which settles trace, language, host name and folder before it chooses between
 * script and dialog. Failures come back as false, several with a reason set for the command's
 * answer.
 */
#include "admin/SetupCommand.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/SetupAppCompat.h"
#include "admin/SetupLinks.h"
#include "admin/SetupNpapi.h"
#include "admin/SetupNss.h"
#include "admin/SetupProgramFiles.h"
#include "admin/SetupProviders.h"
#include "admin/SetupWebExtension.h"
#include "agent/Report.h"
#include "agent/dialogs/DlgWebSetup.h"
#include "agent/shellext/ShellExtensionSetup.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/Language.h"
#include "core/Option.h"
#include "core/SetupState.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "faces/ManagerVDP.h"
#include "faces/WfapiSetup.h"
#include "faces/WtsAddin.h"
#include "system/DataStore.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"

namespace {

constexpr u32 kPathRoom = 260;

// kPrefix accepts whatever follows the words, which is how a step gets its options; the exact
// kinds need the text to end there.
enum class Match { kPrefix, kExact, kExactAnyCase };

// A step: install flag and the text behind the matched words.
using StepRunner = bool (*)(bool install, const char* rest);

struct StepRow {
  const char* install;    // the words after "-setup " that install
  const char* uninstall;  // and those that remove
  Match match;
  StepRunner run;  // null: not in this build
};

// The first row that matches wins, so a row whose words begin another row's words would have to
// stand after it. For "pkcs11 -install x" the step gets " x", with its blank; the link rows hold
// the blank in their words and get the text right behind it.
const StepRow kSteps[] = {
    {"run -install", "run -uninstall", Match::kPrefix,
     [](bool install, const char* rest) { return SetupRun(install, true, rest); }},
    {"all -install", "all -uninstall", Match::kPrefix, nullptr},
    {"pkcs11 -install", "pkcs11 -uninstall", Match::kPrefix,
     [](bool install, const char* rest) { return SetupNss(install, rest); }},
    {"csp -install", "csp -uninstall", Match::kPrefix, [](bool install, const char*) { return SetupCspCommand(install); }},
    {"ksp -install", "ksp -uninstall", Match::kPrefix, [](bool install, const char*) { return SetupKspCommand(install); }},
    {"npapi -install", "npapi -uninstall", Match::kPrefix,
     [](bool install, const char*) { return SetupNpapi(install, false); }},
    {"webext -install user", "webext -uninstall user", Match::kPrefix,
     [](bool install, const char*) { return SetupWebExtension(install, true); }},
    {"webext -install system", "webext -uninstall system", Match::kPrefix,
     [](bool install, const char*) { return SetupWebExtension(install, false); }},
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
    // One word for both: the per-user registration only installs.
    {"updateusermode", "updateusermode", Match::kExactAnyCase, [](bool, const char*) { return SetupUpdateUserMode(); }},
};

// *rest is written only on a match, so a caller may try a second set of words with the same
// variable.
bool Matches(const char* text, const char* words, Match match, const char** rest) {
  const size_t n = std::strlen(words);
  if (match == Match::kExactAnyCase) {
    if (StrCompareNoCase(text, words) != 0) return false;
  } else if (std::strncmp(text, words, n) != 0) {
    return false;
  }
  if (match == Match::kExact && text[n] != 0) return false;
  *rest = text + n;
  return true;
}

bool RunSetupStep(const char* text) {
  for (const StepRow& row : kSteps) {
    const char* rest = nullptr;
    // The install words are tried first; "updateusermode", the same in both columns, therefore
    // always runs as an install.
    bool install = Matches(text, row.install, row.match, &rest);
    if (!install && !Matches(text, row.uninstall, row.match, &rest)) continue;
    // A known step without a runner gets its own reason, apart from the unknown words that fall
    // out of the loop.
    if (!row.run) {
      CommandSetReason("the setup step '%s' is not available in this version", install ? row.install : row.uninstall);
      return false;
    }
    return row.run(install, rest);
  }
  CommandSetUnknownSubcommand(text);
  return false;
}

// Options start right behind the word, so "-install -silent" passes " -silent". The blank belongs
// to "-setup ", which leaves the step words at the start of the text as the table needs them.
bool Dispatch(const char* line) {
  if (std::strncmp(line, "-install", 8) == 0) return SetupRun(true, false, line + 8);
  if (std::strncmp(line, "-uninstall", 10) == 0) return SetupRun(false, false, line + 10);
  if (std::strncmp(line, "-setup ", 7) != 0) return false;
  return RunSetupStep(line + 7);
}

// An empty path stays empty, because SetupRun takes that as "no folder"; a bare "/" would pass for
// the root.
std::string Folder(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

bool RunSilent(bool install, const std::string& folder, const char* language) {
  const char* script = install ? "install.bat" : "uninstall.bat";
  // The entry is fetched only to learn whether the script exists and is freed at once; the run
  // below gets the whole list.
  if (DataStoreEntry* entry = DataStoreGetFile(script)) {
    DataStoreFree(entry);
    std::string arguments;
    // Folder "/opt/a/" and language "de" give: -path "/opt/a/" -language de. The quotes keep a
    // folder with blanks in one piece.
    if (!folder.empty()) arguments += "-path \"" + folder + "\" ";
    if (language && language[0]) arguments += std::string("-language ") + language;
    // The script runs with the whole store and this library beside it.
    return SetupRunInPrivateFolder(DataStoreGetList(), script, arguments.c_str(), true);
  }
  CommandSetReason("the setup sequence is not available in this version");
  return false;
}

// The dialog host program of the store beside this library: true when it
// is in place, written there now (*written) or found there with the store's
// content; a different program of that name stays untouched.
bool PlaceDialogHost(const DataStoreEntry& entry, const std::string& path, bool* written) {
  *written = false;
  if (OsFileExists(path.c_str())) {
    u8* existing = nullptr;
    const u32 length = OsReadWholeFile(&existing, path.c_str());
    // The sizes are compared first, so memcmp does not read past the shorter content, and an empty
    // file needs no buffer.
    const bool same = length == entry.size && (length == 0 || std::memcmp(existing, entry.data, length) == 0);
    std::free(existing);
    return same;
  }
  if (!HelperWriteFile(entry.data, entry.size, path.c_str())) return false;
  *written = true;
  // The host has to be executable to be started; a copy that cannot be made so is taken away
  // again, so that no half-placed file stays.
  if (OsSetFileMode(path.c_str(), 0755)) return true;
  OsDeleteFile(path.c_str());
  *written = false;
  return false;
}

// The interactive setup: the "Setup" dialog, shown by the store's dialog
// host from this library's folder, in the mode of the run (0 install, 1
// upgrade of an installed library, 2 removal).
bool SetupShowDialog(bool install, const char* hostName, const char* language) {
  DataStoreEntry* host = hostName && hostName[0] ? DataStoreGetFile(hostName) : nullptr;
  if (!host || !host->data) {
    DataStoreFree(host);
    CommandSetReason("the data store holds no dialog host program '%s'", hostName ? hostName : "");
    return false;
  }
  if (!OsIsAdministrator()) {
    DataStoreFree(host);
    CommandSetReason("the setup dialog needs administrator rights");
    return false;
  }
  char directory[kPathRoom * 4] = {};
  OsGetLibraryDirectory(directory, sizeof directory);
  const std::string folder = Folder(directory);
  const u32 mode = !install ? 2 : OsHasInstalledLibrary() ? 1 : 0;
  if (language && language[0]) LanguageObject().Select(language);

  // The dialog and its host run in the library's folder; the process gets
  // its own folders back afterwards.
  char savedInstall[kPathRoom * 4] = {};
  char savedCurrent[kPathRoom * 4] = {};
  OsGetInstallDirectory(savedInstall, sizeof savedInstall);
  HelperGetCurrentDirectory(savedCurrent, sizeof savedCurrent);
  OsSetInstallDirectory(folder.c_str());
  OsSetCurrentDirectory(folder.c_str());

  const std::string path = folder + hostName;
  bool written = false;
  // Without a library folder the path would be the bare host name, relative to the current
  // directory, so nothing is placed.
  const bool placed = !folder.empty() && PlaceDialogHost(*host, path, &written);
  DataStoreFree(host);
  if (!placed) {
    CommandSetReason("the dialog host program '%s' is not the data store's", path.c_str());
  } else if (SetupSignerAllows(path.c_str())) {
    CDlgWebSetup dialog;
    char answer[64] = {};
    // The dialog answers nothing that changes the result.
    if (dialog.SetAction(mode)) dialog.Show(nullptr, answer, sizeof answer);
  }
  // Only a copy written by this run goes, and only after the dialog is done; a host found in place
  // stays.
  if (written) OsDeleteFile(path.c_str());
  if (savedInstall[0]) OsSetInstallDirectory(savedInstall);
  if (savedCurrent[0]) OsSetCurrentDirectory(savedCurrent);
  return placed;
}

// Maps the bool to the command's code, 0 for success. The whole line is passed on, because
// Dispatch reads the command word again.
u32 RunSetupCommand(void*, const char* line, const char*) { return SetupCommand(line) ? 0 : kCommandFailed; }

// The comma expression registers the three words while static objects are initialised; the bool
// exists only to give it a place to run.
[[maybe_unused]] const bool g_registered = (CommandRegister("-install", RunSetupCommand),
                                            CommandRegister("-uninstall", RunSetupCommand),
                                            CommandRegister("-setup ", RunSetupCommand), true);

}  // namespace

bool SetupRun(bool install, bool forceSilent, const char* options) {
  options = options ? options : "";
  char trace[kPathRoom] = {};
  // The trace target is set before the other options are read, so that the steps below already
  // write there.
  if (HelperGetOption(options, "-trace", trace, sizeof trace) && trace[0]) TraceSetPath(trace);
  const bool silent = forceSilent || HelperHasOption(options, "-silent");
  // Order of choice: option, configuration, none. An empty code leaves "-language" out of the
  // script's arguments and selects nothing for the dialog.
  char language[12] = {};
  HelperGetOption(options, "-language", language, sizeof language);
  if (!language[0]) GetConfigString("Language", "Current", language, sizeof language, false);
  // A code the language object does not offer would select nothing.
  if (language[0] && !(LanguageObject().Load() && LanguageObject().IsAvailable(language))) language[0] = 0;
  char hostName[32] = {};
  if (!HelperGetOption(options, "-app", hostName, sizeof hostName) || !hostName[0]) {
    const ProcessContext* ctx = ContextGet();
    if (ctx) std::snprintf(hostName, sizeof hostName, "%s", ctx->dialogHostName);
  }
  std::string folder;
  char path[kPathRoom] = {};
  // A folder given by "-path" wins, and the configuration is then not opened; otherwise the
  // configuration is released as soon as the folder is read.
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
  return silent ? RunSilent(install, folder, language) : SetupShowDialog(install, hostName, language);
}

bool SetupCommand(const char* commandLine) {
  if (!commandLine) return false;
  // The mark is set before the first step and cleared below on success, failure and exception
  // alike.
  SetupMarkRunning(true, HelperHasOption(commandLine, "-silent"));
  bool ok = false;
  // An exception that left here would skip the clearing of the mark, so it ends as an ordinary
  // failure.
  try {
    SetupCleanAppCompat();
    ok = Dispatch(commandLine);
  } catch (...) {
    ok = false;
  }
  SetupMarkRunning(false, false);
  return ok;
}

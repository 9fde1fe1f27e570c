/*
 * Puts the installed library into the plug-in folder of each Mozilla folder found, or takes it out
 * again. SetupNpapi builds the source path from the process context and the install directory,
 * MozillaFolders says where to go, and InstallCopy or RemoveCopy handles one target at a time. One
 * bad target does not stop the others, but it makes the whole step fail.
 */
#include "admin/SetupNpapi.h"

#include <string>
#include <vector>

#include "admin/SetupFolders.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/Trace.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"

namespace {

constexpr u32 kPathRoom = 1040;
// The machine's Mozilla folder, which every Mozilla program reads plug-ins
// from, and the user's below the home folder.
constexpr char kMachineMozilla[] = "/usr/lib/mozilla";
constexpr char kUserMozilla[] = ".mozilla";

// The Mozilla folders that exist, the machine's first.
std::vector<std::string> MozillaFolders(bool currentUserOnly) {
  std::vector<std::string> folders;
  char buffer[kPathRoom] = {};
  if (!currentUserOnly && OsGetSystemWideFolder(kMachineMozilla, buffer, sizeof buffer) && SetupIsFolder(buffer)) {
    folders.emplace_back(buffer);
  }
  if (OsGetHomeDirectory(buffer, sizeof buffer)) {
    const std::string user = SetupFolderText(buffer) + kUserMozilla + "/";
    if (SetupIsFolder(user.c_str())) folders.push_back(user);
  }
  return folders;
}

// The plain copy comes first; the parent path is made only when that fails, so a missing plugins
// folder costs one more try.
bool InstallCopy(const std::string& source, const std::string& target) {
  if (HelperCopyFile(source.c_str(), target.c_str(), false)) return true;
  return HelperCreateParentPath(target.c_str()) && HelperCopyFile(source.c_str(), target.c_str(), false);
}

// A file that is not there counts as removed. After a failed delete and the move, only the file's
// absence decides the result.
bool RemoveCopy(const std::string& target) {
  if (!OsFileExists(target.c_str()) || OsDeleteFile(target.c_str())) return true;
  HelperMoveFile(target.c_str(), nullptr);
  return !OsFileExists(target.c_str());
}

}  // namespace

bool SetupNpapi(bool install, bool currentUserOnly) {
  const ProcessContext* ctx = ContextGet();
  char install_dir[kPathRoom] = {};
  bool ok = ctx && ctx->libraryFileName[0] && OsGetInstallDirectory(install_dir, sizeof install_dir) &&
            install_dir[0];
  if (ok) {
    const std::string library = ctx->libraryFileName;
    const std::string source = SetupFolderText(install_dir) + library;
    for (const std::string& mozilla : MozillaFolders(currentUserOnly)) {
      // A library "libx.so" becomes "plugins/nplibx.so"; the Mozilla path must already end in a
      // separator.
      const std::string target = mozilla + "plugins/np" + library;
      const bool done = install ? InstallCopy(source, target) : RemoveCopy(target);
      if (!done) {
        TraceMessage("Setup - %s '%s' FAILED", install ? "Copy to" : "Delete", target.c_str());
        ok = false;
      }
    }
  }
  TraceMessage("Setup - %s plugin NPAPI %s", install ? "Install" : "Uninstall", ok ? "OK" : "FAILED");
  return ok;
}

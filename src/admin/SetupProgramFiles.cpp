/*
 * Fills the install folder from the data store and empties it again. HandlingOf sorts the store's
 * entries by name, and both SetupCopyFiles and SetupDeleteFiles go by its answer, so a change to
 * it affects install and uninstall together. Around them stand the configured packages, the extra
 * setup programs and the registry scripts. Programs are started through RunProgram, which asks
 * SetupSignerAllows first. A step that fails does not undo what was done before it.
 */
#include "admin/SetupProgramFiles.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Compress.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/PathMacro.h"
#include "core/SetupState.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "system/DataStore.h"
#include "system/Load.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsPath.h"
#include "system/OsProcess.h"
#include "system/OsTrust.h"
#include "system/Registry.h"

// An empty path stays empty, since "/" would turn it into the root folder. A path ending in either
// kind of separator is left as it is.
std::string SetupWithSeparator(std::string path) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path;
}

// Without a Signer value in [Load], or with "none", there is no demand and the file is not looked
// at. Otherwise the file must have a signer and CheckSigner must accept its certificate.
bool SetupSignerAllows(const char* path) {
  CConfig* config = GetConfig();
  char signer[256] = {};
  const bool demanded = config && config->GetStringCopy("Load", "Signer", signer, sizeof signer, nullptr) &&
                        signer[0] && std::strcmp(signer, "none") != 0;
  // The signer was copied into a local buffer, so the configuration can be released before the
  // check.
  if (config) ReleaseConfig(config);
  if (!demanded) return true;
  OsByteBlock certificate{nullptr, 0};
  const bool accepted = OsGetFileSigner(path, &certificate) &&
                        CLoad::CheckSigner(signer, certificate.data, certificate.length);
  OsByteBlockFree(&certificate);
  if (!accepted) TraceMessage("Setup - Program '%s' not allowed", path);
  return accepted;
}

namespace {

constexpr u32 kSetupWaitSeconds = 180;
constexpr u32 kPathRoom = 1040;
constexpr size_t kEntryNameMax = 64;
constexpr char kProgramFilesVariable[] = "%ProgramFiles%";

// Changes A to Z only, whatever the locale, and leaves the bytes of UTF-8 characters alone.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

bool IsLibraryExtension(const std::string& extension) { return extension == ".dll" || extension == ".so"; }

// How the copy treats a data-store entry.
enum class Handling { kFail, kSkip, kWrite, kRun, kProgram };

// With the key "abc", "abc" and "abcapp" are programs, "abcx.dll" and "abctool.exe" are written,
// and "abcsetup.exe" is run. "abc.txt" and "other.dll" are skipped, while a name without a dot,
// such as "readme", makes the copy fail. The key is compared with its case; the extension and the
// rest are not.
Handling HandlingOf(const char* key, const std::string& name) {
  // This platform's programs carry no suffix: the host program and the
  // dialog host of the store are written as programs.
  if (name == key || name == std::string(key) + "app") return Handling::kProgram;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return Handling::kFail;
  const std::string extension = Lower(name.substr(dot));
  if (!IsLibraryExtension(extension) && extension != ".exe") return Handling::kSkip;
  const size_t keyLength = std::strlen(key);
  if (name.compare(0, keyLength, key) != 0) return Handling::kSkip;
  const std::string middle = Lower(name.substr(keyLength, dot - keyLength));
  if (middle.empty() || middle == "app" || IsLibraryExtension(extension)) return Handling::kWrite;
  return Lower(name).find("setup") != std::string::npos ? Handling::kRun : Handling::kWrite;
}

// What earlier versions left in the folder under our "<key>x" names goes
// too; a setup program among them stays and fails the removal.
bool SweepProgramFiles(const std::string& folder, const char* key) {
  std::vector<std::string> files;
  // The names are gathered first and deleted afterwards, so the folder does not change while it is
  // being listed. With the key "abc" the pattern takes "abcx1.so" but not "abc.so".
  OsEnumDirectory(folder.c_str(), (std::string(key) + "x*.*").c_str(), &files, nullptr,
                  [](void* context, const char* path) { static_cast<std::vector<std::string>*>(context)->push_back(path); });
  bool ok = true;
  for (const std::string& path : files) {
    const std::string name = Lower(path.substr(OsFileNameOffset(path.c_str())));
    if (name.ends_with(".exe") && name.find("setup") != std::string::npos) {
      ok = false;
      continue;
    }
    if (!SetupDeleteFile(path.c_str())) ok = false;
  }
  return ok;
}

// The package list entry: name and expanded target.
bool PackageEntry(const char* value, const char* folder, std::string* name, std::string* target) {
  const char* semicolon = value ? std::strchr(value, ';') : nullptr;
  if (!semicolon) return false;
  *name = std::string(value, semicolon);
  std::string text = semicolon + 1;
  // A third field is cut off: "tools.zip;%INSTALL%/tools/;more" gives the name "tools.zip" and the
  // target text "%INSTALL%/tools/".
  if (const char* end = std::strchr(text.c_str(), ';')) text.resize(static_cast<size_t>(end - text.c_str()));
  // The name may have 1 to 63 characters and the target 3 to 259, measured before the variables
  // are replaced.
  if (name->empty() || name->size() > 63 || text.size() <= 2 || text.size() > 259) return false;
  for (size_t at; (at = text.find("%INSTALL%")) != std::string::npos;) text.replace(at, 9, folder);
  char expanded[kPathRoom] = {};
  // The expansion works in place in a fixed buffer, so the text with the folder filled in must fit
  // first.
  if (text.size() >= sizeof expanded) return false;
  std::memcpy(expanded, text.c_str(), text.size() + 1);
  if (!HelperExpandPathEx(expanded, sizeof expanded, false)) return false;
  *target = OsNativePath(expanded);
  // A folder target keeps its separator, whichever was written.
  if (!text.empty() && (text.back() == '\\' || text.back() == '/')) *target = SetupWithSeparator(*target);
  return true;
}

// Stops at one character, so the root "/" remains "/".
std::string WithoutSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool InstallPackage(const std::string& name, const std::string& target) {
  // The name "-" stands for no package: the entry only asks for its target folder.
  if (name == "-") {
    const bool made = OsCreateFolderPath(WithoutSeparator(target).c_str(), 0755);
    if (!made) TraceMessage("Setup - Folder '%s' FAILED", target.c_str());
    return made;
  }
  DataStoreEntry* package = DataStoreGetFile(name.c_str());
  if (!package) return true;  // nothing to install, nothing changed
  bool ok = false;
  // The last character decides: a target ending in a separator is a folder in which the package is
  // extracted, any other is the file to write. The target must not be empty here.
  if (target.back() == '/') {
    const std::string file = target + name;
    ok = OsCreateFolderPath(target.c_str(), 0755) && HelperWriteFile(package->data, package->size, file.c_str());
    if (!ok) TraceMessage("Setup - Package '%s' > '%s' FAILED", name.c_str(), file.c_str());
    if (ok) {
      ok = ExpandFile(file.c_str(), nullptr);
      TraceMessage(ok ? "Setup - Package '%s' extracted" : "Setup - Package '%s' extract failed", name.c_str());
      // The archive is only a means and goes whether or not it could be extracted. Its removal
      // does not count in the result.
      OsDeleteFile(file.c_str());
    }
  } else {
    ok = HelperWriteFile(package->data, package->size, target.c_str());
    TraceMessage("Setup - Package '%s' > '%s' %s", name.c_str(), target.c_str(), ok ? "OK" : "FAILED");
  }
  DataStoreFree(package);
  return ok;
}

// Mirrors InstallPackage by the same two tests. A folder target goes as a path, since no record of
// the extracted files exists, and one that is already missing counts as removed.
bool RemovePackage(const std::string& name, const std::string& target) {
  if (name == "-") return OsRemoveDirectory(WithoutSeparator(target).c_str());
  if (target.back() != '/') return SetupDeleteFile(target.c_str());
  return !HelperPathExists(target.c_str()) || HelperDeletePath(target.c_str());
}

// The signer is checked before the start. Success needs both a good report from the process call
// and the exit code 0.
bool RunProgram(const char* path, const char* arguments) {
  if (!SetupSignerAllows(path)) return false;
  u32 exitCode = kOsStillActive;
  return OsCreateProcessEx(path, arguments, kSetupWaitSeconds, false, false, false, nullptr, &exitCode) &&
         exitCode == 0;
}

}  // namespace

// The caller must release the configuration with ReleaseConfig, and must expect null when it could
// not be opened.
CConfig* SetupOpenStaticConfig() {
  CConfig* config = OpenConfigFile("static", false, true, false);
  if (config) config->ResetConditions();
  return config;
}

bool SetupInstallFolder(CConfig* config, char* buffer, u32 size, bool productDefault) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  char directory[kPathRoom] = {};
  if (!config || !config->GetStringCopy("Install", "Directory", directory, sizeof directory, nullptr) ||
      !directory[0]) {
    const ProcessContext* ctx = ContextGet();
    // The default folder needs an open configuration too; without one the result is false even
    // when the default is allowed.
    if (!productDefault || !config || !ctx || !ctx->productName[0]) return false;
    std::snprintf(directory, sizeof directory, "%s\\%s", kProgramFilesVariable, ctx->productName);
  }
  // The Windows variable names the program files folder of the state.
  std::string text = directory;
  // Only a leading variable is changed: "%ProgramFiles%\Tool" becomes "%ProgramFiles64%\Tool".
  // That adds two characters, so the length is checked again before the copy back.
  if (text.rfind(kProgramFilesVariable, 0) == 0)
    text = "%ProgramFiles64%" + text.substr(std::strlen(kProgramFilesVariable));
  if (text.size() >= sizeof directory) return false;
  std::memcpy(directory, text.c_str(), text.size() + 1);
  if (!HelperExpandPathEx(directory, sizeof directory, false)) return false;
  const std::string folder = SetupWithSeparator(OsNativePath(directory));
  // Needs room for the ending null as well. A folder that does not fit is refused and the buffer
  // stays empty, as a cut path would name another folder.
  if (folder.size() >= size) return false;
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return true;
}

// Extracts the files into a fresh temporary folder, runs one of them there and removes the folder
// again. The result is true only when the program succeeded and the folder could be deleted.
bool SetupRunInPrivateFolder(const DataStoreEntry* files, const char* name, const char* arguments,
                             bool withLibrary) {
  ProcessContext* ctx = ContextGet();
  char base[kPathRoom] = {};
  char temp[kPathRoom] = {};
  if (!ctx || !name || !OsGetTempDirectory(base, sizeof base) ||
      !OsMakeTempFolder(base, (std::string("~") + ctx->key).c_str(), temp, sizeof temp))
    return false;
  bool ran = false;
  if (DataStoreExtractList(files, temp)) {
    char library[kPathRoom] = {};
    // The library is an addition for the program; a failed copy does not keep it from running.
    if (withLibrary && OsGetLibraryPath(library, sizeof library) && ctx->libraryFileName[0])
      HelperCopyFile(library, (std::string(temp) + ctx->libraryFileName).c_str(), true);
    // Joined without a separator, so the temporary folder's path has to end in one already.
    const std::string path = std::string(temp) + name;
    // A script carries its interpreter line; it runs as an argument vector,
    // never through a shell of ours.
    if (OsFileExists(path.c_str()) && OsSetFileMode(path.c_str(), 0700)) {
      TraceMessage("Setup - Run custom script '%s' '%s'", path.c_str(), arguments ? arguments : "");
      ran = RunProgram(path.c_str(), arguments);
    }
  }
  // Runs after a failed extraction or start as well, so that no partly filled folder stays behind.
  const bool removed = HelperDeletePath(temp);
  return ran && removed;
}

// Leaves a file with the same content untouched, which makes a repeated install cheap. A different
// one is replaced.
bool SetupWriteFile(const DataStoreEntry* entry, const char* destination) {
  if (!entry || !destination) return false;
  const char* name = entry->name ? entry->name : "";
  u8* existing = nullptr;
  if (OsFileExists(destination)) {
    const u32 length = OsReadWholeFile(&existing, destination);
    // The length is compared first, so memcmp stays within both blocks; for length 0 it is not
    // called, as there may be no data to point to.
    const bool same = length == entry->size && (length == 0 || std::memcmp(existing, entry->data, length) == 0);
    std::free(existing);
    if (same) {
      TraceMessage("Setup - Write '%s' > '%s' %s", name, destination, "SAME");
      return true;
    }
    // The old file is deleted and not written over, so the new content does not go into a file
    // that running programs may still have mapped. If the write then fails, the old file is gone.
    if (!OsDeleteFile(destination)) {
      TraceMessage("Setup - Write '%s' > '%s' %s", name, destination, "FAILED");
      return false;
    }
  }
  const bool ok = HelperWriteFile(entry->data, entry->size, destination);
  TraceMessage("Setup - Write '%s' > '%s' %s", name, destination, ok ? "OK" : "FAILED");
  return ok;
}

bool SetupCopyFiles(const char* folder) {
  ProcessContext* ctx = ContextGet();
  TraceMessage("Setup - Copy files ...");
  bool ok = ctx && folder && folder[0] && OsCreateFolderPath(folder, 0755);
  const std::string base = SetupWithSeparator(folder ? folder : "");
  char libraryFolder[kPathRoom] = {};
  if (ok && OsGetLibraryDirectory(libraryFolder, sizeof libraryFolder)) {
    const std::string database = std::string(ctx->key) + ".db";
    const std::string source = SetupWithSeparator(libraryFolder) + database;
    // The database beside the running library is optional: a missing one is no failure, but one
    // that cannot be copied ends the step.
    if (OsFileExists(source.c_str())) {
      ok = OsCopyFile(source.c_str(), (base + database).c_str());
      TraceMessage("Setup - Write '%s' > '%s' %s", source.c_str(), (base + database).c_str(), ok ? "OK" : "FAILED");
    }
  }
  bool storeHasLibrary = false;
  if (ok) {
    DataStoreEntry* list = DataStoreGetList();
    // Stops at the first failure; files already written stay in the folder.
    for (const DataStoreEntry* entry = list; entry && ok; entry = entry->next) {
      const std::string name = entry->name ? entry->name : "";
      // A name of 64 characters or more, or one with a slash, fails the whole copy. Refusing the
      // slash keeps an entry from naming a place in another folder.
      if (name.size() >= kEntryNameMax || name.find('/') != std::string::npos) {
        ok = false;
        break;
      }
      if (name == ctx->libraryFileName) storeHasLibrary = true;
      switch (HandlingOf(ctx->key, name)) {
        case Handling::kFail:
          ok = false;
          break;
        case Handling::kSkip:
          break;
        case Handling::kWrite:
          ok = SetupWriteFile(entry, (base + name).c_str());
          break;
        case Handling::kProgram:
          ok = SetupWriteFile(entry, (base + name).c_str()) && OsSetFileMode((base + name).c_str(), 0755);
          break;
        case Handling::kRun:
          // Such an entry is run from a temporary folder and is not written to the install folder.
          ok = SetupRunExtraInstaller(true, entry);
          break;
      }
    }
  }
  // When the store does not hold the library under its own name, the running library's file is
  // read and written as if it were an entry.
  if (ok && !storeHasLibrary) {
    char library[kPathRoom] = {};
    const std::string target = base + ctx->libraryFileName;
    ok = OsGetLibraryPath(library, sizeof library);
    if (ok) {
      u8* data = nullptr;
      const u32 length = OsReadWholeFile(&data, library);
      // The entry only borrows the name and the data. SetupWriteFile reads the name without
      // changing it, and the data is freed once below.
      DataStoreEntry self{const_cast<char*>(ctx->libraryFileName), data, length, nullptr};
      ok = data && SetupWriteFile(&self, target.c_str()) && OsSetFileMode(target.c_str(), 0755);
      std::free(data);
    }
  }
  TraceMessage("Setup - Copy files ... %s", ok ? "OK" : "FAILED");
  return ok;
}

bool SetupDeleteFiles(const char* folder, CConfig* config) {
  ProcessContext* ctx = ContextGet();
  TraceMessage("Setup - Delete files ...");
  bool ok = ctx && folder && folder[0];
  if (ok) {
    const std::string base = SetupWithSeparator(folder);
    // Packages go first, while the install folder is still there. Their result is not counted in
    // this step.
    SetupPackages(false, base.c_str(), config);
    for (const char* name : {ctx->dialogHostName, ctx->hostProgramName, ctx->libraryFileName}) {
      if (name[0] && !SetupDeleteFile((base + name).c_str())) ok = false;
    }
    // The further program files of the data store.
    for (const DataStoreEntry* entry = DataStoreGetList(); entry; entry = entry->next) {
      const std::string name = entry->name ? entry->name : "";
      // Only entries that the copy writes as plain files are deleted here; skipped ones and setup
      // programs were not put into the folder by it.
      if (name.empty() || name.find('/') != std::string::npos || HandlingOf(ctx->key, name) != Handling::kWrite)
        continue;
      if (!SetupDeleteFile((base + name).c_str())) ok = false;
    }
    if (!SweepProgramFiles(base, ctx->key)) ok = false;
    if (!SetupDeleteFile((base + ctx->key + ".db").c_str())) ok = false;
    // The emptied folders that are the product's or its maker's.
    std::string current = WithoutSeparator(base);
    // With the product "Tool" and the maker "Maker", "/opt/Maker/Tool" goes first, then
    // "/opt/Maker", and "/opt" ends the loop. The names are looked for in the whole path, so a
    // folder below the product's qualifies too.
    while (current.size() > 1 && (current.find(ctx->productName) != std::string::npos ||
                                  (ctx->shortCompanyName[0] && current.find(ctx->shortCompanyName) != std::string::npos))) {
      // A folder that cannot be removed ends the climb but is no failure of the step.
      if (!OsRemoveDirectory(current.c_str()) || HelperPathExists(current.c_str())) break;
      current = current.substr(0, current.rfind('/'));
    }
  }
  TraceMessage("Setup - Delete files ... %s", ok ? "OK" : "FAILED");
  return ok;
}

bool SetupPackages(bool install, const char* folder, CConfig* config) {
  if (!config || !folder) return false;
  bool ok = true;
  // The numbers 1 to 100 are all tried, so gaps in the list do no harm. An entry that PackageEntry
  // cannot use is passed over without failing the step.
  for (u32 n = 1; n <= 100; ++n) {
    const char* value = nullptr;
    if (!config->GetNumberedValue("Install Packages", n, &value) || !value) continue;
    std::string name, target;
    if (!PackageEntry(value, folder, &name, &target)) continue;
    // Every entry counts: one failure fails the step.
    if (!(install ? InstallPackage(name, target) : RemovePackage(name, target))) ok = false;
  }
  return ok;
}

bool SetupPackagesCommand(bool install) {
  CConfig* config = SetupOpenStaticConfig();
  if (!config) return true;
  char folder[kPathRoom] = {};
  // Without an install folder there is nothing to do and the command succeeds, just as it does
  // without a configuration.
  const bool ok = !SetupInstallFolder(config, folder, sizeof folder) || SetupPackages(install, folder, config);
  ReleaseConfig(config);
  return ok;
}

// Runs the setup program lying beside the running library, for the key "abc" "abcsetup.exe". A
// missing program is a failure here.
bool SetupExtraInstall() {
  ProcessContext* ctx = ContextGet();
  TraceMessage("Setup - Extra install ...");
  char folder[kPathRoom] = {};
  bool ok = ctx && OsGetLibraryDirectory(folder, sizeof folder);
  if (ok) {
    const std::string program = SetupWithSeparator(folder) + ctx->key + "setup.exe";
    ok = OsFileExists(program.c_str()) && RunProgram(program.c_str(), "-install -silent");
  }
  TraceMessage("Setup - Extra install ... %s", ok ? "OK" : "FAILED");
  return ok;
}

bool SetupRunExtraInstaller(bool install, const DataStoreEntry* entry) {
  if (!install || !entry || !entry->name) return false;
  // A copy with no successor, because the extraction takes a list and would otherwise go on to the
  // entries that follow this one in the store.
  DataStoreEntry single{entry->name, entry->data, entry->size, nullptr};
  return SetupRunInPrivateFolder(&single, entry->name, "-install -silent", false);
}

// Imports the store's scripts in list order, "i*.reg" on install and "u*.reg" on uninstall. The
// first failure ends the step and earlier imports stay; with no matching script the result is
// true.
bool SetupRegistryScripts(bool install) {
  for (const DataStoreEntry* entry = DataStoreGetList(); entry; entry = entry->next) {
    if (!entry->name || !StrMatchWildcard(entry->name, install ? "i*.reg" : "u*.reg")) continue;
    const bool ok = RegistryImportText(reinterpret_cast<const char*>(entry->data), entry->size);
    TraceMessage("Setup - Registry import '%s' %s", entry->name, ok ? "OK" : "FAILED");
    if (!ok) return false;
  }
  return true;
}

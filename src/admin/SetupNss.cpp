/*
 * Adds the library to NSS databases as a PKCS#11 module under the product name, or removes it.
 * SetupNss works out the module path and the databases to visit, and each route ends in
 * NssSetupModule, which loads NSS, opens one database, changes it and unloads NSS again. Nothing
 * of NSS is therefore shared between two databases. Where a folder or a profiles.ini yields
 * several profiles, a Tally turns their results into one.
 */
#include "admin/SetupNss.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "admin/SetupFolders.h"
#include "admin/SetupNpapi.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/Trace.h"
#include "system/LoadNss.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"

namespace {

// Room for 259 characters and the ending null, the same limit as kSetupPathMax. Buffers for
// folders take four times this, so that a longer path can be measured and refused.
constexpr u32 kPathRoom = 260;
constexpr char kNssFile[] = "libnss3";
constexpr char kOneDatabase[] = "nssdb";
// The lines of a profiles.ini that are read at all; longer ones are no
// entry of a profile.
constexpr size_t kIniLineMax = 4096;
constexpr u64 kIniSizeMax = 1 << 20;

// A path option of at most kSetupPathMax characters: absent is "", too long
// is false (cutting it would name another folder).
bool PathOption(const char* options, const char* name, std::string* value) {
  value->clear();
  char buffer[kPathRoom * 4] = {};
  if (!HelperGetOption(options, name, buffer, sizeof buffer)) return true;
  if (std::strlen(buffer) > kSetupPathMax) {
    TraceMessage("SetupPKCS11 - Option '%s' longer than %u characters", name, kSetupPathMax);
    return false;
  }
  *value = buffer;
  return true;
}

// The library of the application folder, else the system's, always by its
// absolute path: a copy in the current folder is never taken.
std::unique_ptr<CLoadNss> NssLoadLibrary(const std::string& appFolder) {
  const std::string file = std::string(kNssFile) + kOsLibrarySuffix;
  const std::string own = SetupFolderText(appFolder) + file;
  auto nss = std::make_unique<CLoadNss>(own.c_str());
  if (nss->Resolve()) return nss;
  TraceMessage("NSS - Unable to load '%s'", own.c_str());
  char system[kPathRoom * 4] = {};
  if (!OsGetSystemDirectory(system, sizeof system)) return nullptr;
  const std::string systemPath = SetupFolderText(system) + file;
  // With the application folder equal to the system's, as for the databases below the home folder,
  // a second try would load the same file again.
  if (systemPath == own) return nullptr;
  nss = std::make_unique<CLoadNss>(systemPath.c_str());
  if (nss->Resolve()) return nss;
  TraceMessage("NSS - Unable to load '%s' from system", systemPath.c_str());
  return nullptr;
}

// Shutdown must come before the unload, because its code lies in the library. It is asked for only
// when a database was opened. The caller's pointer is empty afterwards, and an empty one is
// accepted.
void NssUnload(std::unique_ptr<CLoadNss>* nss, bool initialised) {
  if (!*nss) return;
  if (initialised) (*nss)->NSS_Shutdown();
  (*nss)->Unload();
  nss->reset();
}

// The library bound and the profile opened once: read-write where NSS
// offers it, else with NSS_Initialize.
std::unique_ptr<CLoadNss> NssLoad(const std::string& appFolder, const std::string& profile) {
  std::unique_ptr<CLoadNss> nss = NssLoadLibrary(appFolder);
  if (!nss) return nullptr;
  // Tested before a database is opened, so this way out needs no shutdown.
  if (!nss->HasModuleFunctions()) {
    TraceMessage("NSS - Failed to get NSS functions");
    NssUnload(&nss, false);
    return nullptr;
  }
  // Starts as a failure, so that a library offering neither way of opening ends in the cleanup
  // below.
  i32 status = kNssFailure;
  // The way is chosen by what the library offers, not by the outcome: a failed read-write opening
  // is not tried again with NSS_Initialize.
  if (nss->HasInitReadWrite()) {
    status = nss->NSS_InitReadWrite(profile.c_str());
    if (status != kNssSuccess) {
      TraceMessage("NSS - Failed to initialize read/write: '%s' (%d)", profile.c_str(), nss->PR_GetError());
    }
  } else if (nss->HasInitialize()) {
    status = nss->NSS_Initialize(profile.c_str(), "", "", "secmod.db", kNssInitForceOpen);
    if (status != kNssSuccess) {
      TraceMessage("NSS - Failed to initialize: '%s' (%d)", profile.c_str(), nss->PR_GetError());
    }
  } else {
    TraceMessage("NSS - Failed to get NSS functions");
  }
  if (status != kNssSuccess) {
    NssUnload(&nss, false);
    return nullptr;
  }
  return nss;
}

// The product's profile folders of one Mozilla program, from its
// profiles.ini; each counts as tried and failed or succeeded.
struct Tally {
  u32 succeeded = 0;
  u32 failed = 0;
  // One success outweighs failures: 1 succeeded and 3 failed is true, 0 and 1 is false. With
  // nothing tried, 0 and 0, the result is true as well.
  bool Result() const { return succeeded > 0 || failed == 0; }
};

// The whole file, up to a size no profiles.ini reaches; an empty file is
// an empty text.
bool ReadIni(const std::string& path, std::string* text) {
  text->clear();
  OsFileInfo info{};
  if (!OsGetFileInfo(path.c_str(), &info) || info.directory || info.size > kIniSizeMax) return false;
  // Answered before the read, because below a null buffer means a failed read.
  if (info.size == 0) return true;
  u8* data = nullptr;
  const u32 length = OsReadWholeFile(&data, path.c_str());
  if (!data) return false;
  text->assign(reinterpret_cast<const char*>(data), length);
  std::free(data);
  return true;
}

// Firefox (ESR) and Thunderbird: the profiles of the product folder's
// profiles.ini, when that file is there.
bool SetupMozillaProfiles(bool install, const std::string& module, const std::string& appFolder,
                          const std::string& productFolder) {
  const std::string ini = productFolder + "profiles.ini";
  // No profiles.ini means no profiles to handle, which is a success and not an error.
  if (!OsFileExists(ini.c_str())) return true;
  std::string text;
  if (!ReadIni(ini, &text)) {
    TraceMessage("SetupPKCS11 - Unable to read '%s'", ini.c_str());
    return false;
  }
  u32 refused = 0;
  const std::vector<std::string> profiles =
      NssProfilesFromIni(text.data(), static_cast<u32>(text.size()), productFolder, &refused);
  Tally tally;
  if (refused) {
    TraceMessage("SetupPKCS11 - %u profile entries of '%s' refused", refused, ini.c_str());
    // Refused entries weigh as much as failed databases: a file with nothing but refused entries
    // fails, while one good profile still carries the result.
    tally.failed += refused;
  }
  for (const std::string& profile : profiles) {
    if (NssSetupModule(install, module.c_str(), appFolder.c_str(), profile.c_str())) ++tally.succeeded;
    else ++tally.failed;
  }
  return tally.Result();
}

// The carriage return goes at the end only, which lets files with CR LF line ends through. Text of
// nothing but blanks becomes empty.
std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

bool UsablePath(const std::string& path) {
  if (path.empty() || path.size() > kSetupPathMax) return false;
  for (char c : path) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being
    // taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  // No way up out of the product's folder or the named one.
  size_t at = 0;
  // Compares whole components, so "a/../b" is refused at its second one while "a/..b" passes.
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    if (path.compare(at, next - at, "..") == 0 && next - at == 2) return false;
    at = next + 1;
  }
  return true;
}

// What one section has given so far. The field seen tells a section without a Path line, which is
// passed over silently, from one with an empty Path, which is counted as refused.
struct IniProfile {
  std::string path;
  bool relative = false;
  bool seen = false;
};

void TakeProfile(const IniProfile& entry, const std::string& iniFolder, std::vector<std::string>* out,
                 u32* refused) {
  if (!entry.seen) return;
  // Without its trailing slashes "/p/a/" equals "/p/a", so the search for duplicates below finds
  // it.
  std::string path = entry.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  bool usable = UsablePath(path);
  if (usable && entry.relative) {
    // Reading the first character relies on UsablePath having refused the empty path. The limit is
    // checked once more after joining, since the ini's folder adds to the length.
    usable = path[0] != '/';
    path = SetupFolderText(iniFolder) + path;
    usable = usable && path.size() <= kSetupPathMax;
  } else if (usable) {
    usable = path[0] == '/';
  }
  if (!usable) {
    ++*refused;
    return;
  }
  // A duplicate is dropped without counting as refused.
  for (const std::string& known : *out) {
    if (known == path) return;
  }
  out->push_back(path);
}

}  // namespace

// Reads line by line and judges a section only when it ends, so Path and IsRelative may come in
// either order. The text needs no ending null, as length alone bounds the reading.
std::vector<std::string> NssProfilesFromIni(const char* text, u32 length, const std::string& iniFolder,
                                            u32* refused) {
  u32 ignored = 0;
  if (!refused) refused = &ignored;
  *refused = 0;
  std::vector<std::string> out;
  if (!text) return out;
  IniProfile entry;
  bool inProfile = false;
  u32 at = 0;
  while (at < length) {
    u32 end = at;
    while (end < length && text[end] != '\n') ++end;
    const size_t size = end - at;
    const std::string line = size > kIniLineMax ? std::string() : Trimmed(std::string(text + at, size));
    at = end + 1;
    if (size > kIniLineMax) {
      // Not read: a profile whose path it might hold is no usable one.
      if (inProfile) entry.path.clear();
      continue;
    }
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // The finished section must be taken before the entry is reset for the new one.
      if (inProfile) TakeProfile(entry, iniFolder, &out, refused);
      entry = IniProfile{};
      const size_t close = line.find(']');
      // "[Profile0]" has its bracket at position 9 and counts; "[Profile]" has it at 8 and does
      // not, as at least one character must follow the word.
      inProfile = close != std::string::npos && line.compare(1, 7, "Profile") == 0 && close > 8;
      continue;
    }
    if (!inProfile) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trimmed(line.substr(0, equals));
    const std::string value = Trimmed(line.substr(equals + 1));
    if (key == "Path") {
      entry.path = value;
      entry.seen = true;
    } else if (key == "IsRelative") {
      entry.relative = value == "1";
    }
  }
  // No header follows the last section, so it is taken here.
  if (inProfile) TakeProfile(entry, iniFolder, &out, refused);
  return out;
}

bool SetupGetModulePath(const char* options, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  const ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->libraryFileName[0]) return false;
  std::string path;
  char folder[kPathRoom * 4] = {};
  if (HelperGetOption(options ? options : "", "-path", folder, sizeof folder)) {
    path = SetupFolderText(folder) + ctx->libraryFileName;
    // A "-path" folder is held to 259 characters including the file name, whatever the size of the
    // buffer. The install directory is bound by the caller's size alone.
    if (!folder[0] || path.size() >= kPathRoom) return false;
  } else {
    if (!OsGetInstallDirectory(folder, sizeof folder) || !folder[0]) return false;
    path = SetupFolderText(folder) + ctx->libraryFileName;
  }
  if (path.size() >= size) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

bool NssSetupModule(bool install, const char* modulePath, const char* appFolder, const char* profile) {
  TraceMessage("SetupPKCS11 - Location '%s'", profile ? profile : "");
  const ProcessContext* ctx = ContextGet();
  if (!ctx || !profile || !appFolder) return false;
  std::unique_ptr<CLoadNss> nss = NssLoad(appFolder, profile);
  if (!nss) return false;
  const char* name = ctx->productName;
  void* found = nss->SECMOD_FindModule(name);
  // The reference is given back at once, because NSS does not shut down cleanly while modules are
  // still referenced. From here on found is only compared with null and must not be read through.
  nss->SECMOD_DestroyModule(found);
  bool ok = true;
  // A module already there on install, or missing on uninstall, is a success without a change, so
  // the step can be repeated. An entry present under the name keeps the path it was added with.
  if (install && !found) {
    if (!modulePath || !modulePath[0] ||
        nss->SECMOD_AddNewModule(name, modulePath, kNssFriendlyFlag, 0) != kNssSuccess) {
      TraceMessage("SetupPKCS11 - Failed to add pkcs11 module");
      ok = false;
    }
  } else if (!install && found) {
    int type = 0;
    if (nss->SECMOD_DeleteModule(name, &type) != kNssSuccess) {
      TraceMessage("SetupPKCS11 - Failed to delete pkcs11 module");
      ok = false;
    }
  }
  NssUnload(&nss, true);
  return ok;
}

bool SetupNssProfiles(bool install, const char* modulePath, const char* appFolder, const char* profiles) {
  if (!appFolder || !SetupIsFolder(appFolder) || !profiles || !profiles[0]) return false;
  // Without its trailing slashes "/home/u/.pki/nssdb/" still ends in the component "nssdb" and is
  // taken as one database; "nssdb2" would be searched for profiles.
  std::string folder = profiles;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  if (folder.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, kOneDatabase) == 0) {
    return NssSetupModule(install, modulePath, appFolder, folder.c_str());
  }
  std::vector<std::string> found;
  OsEnumDirectory(
      folder.c_str(), "*", &found,
      [](void* context, const char* path) { static_cast<std::vector<std::string>*>(context)->push_back(path); },
      nullptr);
  // An empty or missing list leaves the tally at 0 and 0, which is a success.
  Tally tally;
  for (const std::string& profile : found) {
    if (NssSetupModule(install, modulePath, appFolder, profile.c_str())) ++tally.succeeded;
    else ++tally.failed;
  }
  return tally.Result();
}

bool SetupNss(bool install, const char* options) {
  options = options ? options : "";
  char module[kPathRoom] = {};
  const bool hasModule = SetupGetModulePath(options, module, sizeof module);
  bool ok = true;
  // An install without a module path ends here as a success, before any database is opened. An
  // uninstall goes on with an empty path, since removal goes by the product name.
  if (!hasModule && install) {
    TraceMessage("Setup - %s PKCS11 %s", "Install", "OK");
    return true;
  }
  std::string root, profiles;
  // A path that is too long does not stop the work below the home folder; it only makes the final
  // result false.
  const bool optionsOk = PathOption(options, "-root", &root) && PathOption(options, "-profiles", &profiles);
  // The browsers' NSS is the system's.
  char system[kPathRoom * 4] = {};
  OsGetSystemDirectory(system, sizeof system);
  char home[kPathRoom * 4] = {};
  if (OsGetHomeDirectory(home, sizeof home)) {
    const std::string base = SetupFolderText(home);
    // Firefox and Firefox ESR share the folder of their profiles.
    if (!SetupMozillaProfiles(install, module, system, base + ".mozilla/firefox/")) ok = false;
    if (!SetupMozillaProfiles(install, module, system, base + ".thunderbird/")) ok = false;
    const std::string chromium = base + ".pki/nssdb";
    // A missing Chromium database is no failure. The path ends in "nssdb", so SetupNssProfiles
    // treats it as a single database.
    if (SetupIsFolder(chromium.c_str()) && !SetupNssProfiles(install, module, system, chromium.c_str())) ok = false;
  }
  if (!optionsOk) {
    ok = false;
  } else if (!root.empty() && !profiles.empty()) {
    if (!SetupNssProfiles(install, module, root.c_str(), profiles.c_str())) ok = false;
  }
  // Reached with both options missing or only one given, too: the named databases need both, and a
  // lone option is passed over.
  TraceMessage("Setup - %s PKCS11 %s", install ? "Install" : "Uninstall", ok ? "OK" : "FAILED");
  return ok;
}

// Neither registration's result is looked at, so one that fails does not keep the other from
// running.
bool SetupUpdateUserMode() {
  SetupNss(true, "");
  CConfig* config = GetConfig();
  SetupNpapi(true, true);
  if (config) ReleaseConfig(config);
  return false;
}

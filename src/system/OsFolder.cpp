#include "system/OsFolder.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Context.h"
#include "system/OsEnvironment.h"
#include "system/OsFile.h"
#include "system/OsModule.h"
#include "system/OsPath.h"

namespace {

constexpr char kRootVariable[] = "VEMOX_ROOT";
constexpr char kMachineRoot[] = "/var/lib/vemox/";
constexpr char kUsersFolder[] = "users/";
constexpr char kDataFolderName[] = "vemox/";
constexpr char kNone[] = "none";

std::string WithSeparator(std::string path) {
  if (path.empty() || path.back() != kOsSeparator) path += kOsSeparator;
  return path;
}

bool IsAbsolute(const char* path) { return path && path[0] == '/'; }

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* RootVariable() {
  const char* root = OsGetEnvironmentVariable(kRootVariable);
  return root && root[0] ? root : nullptr;
}

// An account's name and home folder from the account database.
bool EntryOf(uid_t uid, std::string* name, std::string* home) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) != 0 || !found) return false;
  *name = found->pw_name ? found->pw_name : "";
  *home = found->pw_dir ? found->pw_dir : "";
  return true;
}

// The account's entry: its name and home folder. Every storage access asks
// for it; the answer is kept while the user and the account file stay the
// same file with the same time and size.
struct AccountMemo {
  std::mutex lock;
  bool valid = false;
  uid_t uid = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  std::string name;
  std::string home;
};

bool AccountOf(std::string* name, std::string* home) {
  static AccountMemo memo;
  const uid_t uid = geteuid();
  struct stat file {};
  const bool stamped = stat("/etc/passwd", &file) == 0;
  {
    std::lock_guard<std::mutex> hold(memo.lock);
    if (stamped && memo.valid && memo.uid == uid && memo.device == file.st_dev && memo.inode == file.st_ino &&
        memo.size == file.st_size && memo.modified.tv_sec == file.st_mtim.tv_sec &&
        memo.modified.tv_nsec == file.st_mtim.tv_nsec) {
      if (name) *name = memo.name;
      if (home) *home = memo.home;
      return true;
    }
  }
  std::string foundName, foundHome;
  if (!EntryOf(uid, &foundName, &foundHome)) return false;
  if (name) *name = foundName;
  if (home) *home = foundHome;
  if (stamped) {
    std::lock_guard<std::mutex> hold(memo.lock);
    memo.valid = true;
    memo.uid = uid;
    memo.device = file.st_dev;
    memo.inode = file.st_ino;
    memo.size = file.st_size;
    memo.modified = file.st_mtim;
    memo.name = foundName;
    memo.home = foundHome;
  }
  return true;
}

std::string AccountName() {
  std::string name;
  if (!AccountOf(&name, nullptr) || name.empty() || name.find('/') != std::string::npos) {
    name = "uid" + std::to_string(geteuid());
  }
  return name;
}

// The name of another account (or this one) as its profile folder carries it.
std::string AccountNameOf(uid_t uid) {
  if (uid == geteuid()) return AccountName();
  std::string name, home;
  if (!EntryOf(uid, &name, &home)) name.clear();
  if (name.empty() || name.find('/') != std::string::npos) name = "uid" + std::to_string(uid);
  return name;
}

std::string HomeFolder() {
  const char* home = OsGetEnvironmentVariable("HOME");
  if (IsAbsolute(home)) return WithSeparator(home);
  std::string entry;
  if (AccountOf(nullptr, &entry) && IsAbsolute(entry.c_str())) return WithSeparator(entry);
  return "";
}

std::string MachineRoot() {
  const char* root = RootVariable();
  return root ? WithSeparator(root) : kMachineRoot;
}

// The user's profile folder: the emulated one under the root, else home.
std::string ProfileFolder() {
  const char* root = RootVariable();
  if (root) return WithSeparator(root) + kUsersFolder + AccountName() + "/";
  return HomeFolder();
}

std::string UserRoot() {
  if (RootVariable()) return ProfileFolder();
  const char* data = OsGetEnvironmentVariable("XDG_DATA_HOME");
  if (IsAbsolute(data)) return WithSeparator(data) + kDataFolderName;
  std::string home = HomeFolder();
  return home.empty() ? "" : home + ".local/share/" + kDataFolderName;
}

// Another account's state root as that account sees its own: under the
// root folder by its name, else below its home folder (its own
// XDG_DATA_HOME is not known here).
std::string UserRootOf(uid_t uid) {
  if (uid == geteuid()) return UserRoot();
  std::string name, home;
  if (!EntryOf(uid, &name, &home)) return "";
  if (const char* root = RootVariable()) {
    if (name.empty() || name.find('/') != std::string::npos) return "";
    return WithSeparator(root) + kUsersFolder + name + "/";
  }
  if (!IsAbsolute(home.c_str())) return "";
  return WithSeparator(home) + ".local/share/" + kDataFolderName;
}

// The folder that holds every user's profile folder.
std::string ProfilesFolder() {
  std::string profile = ProfileFolder();
  if (profile.size() < 2) return "";
  size_t at = profile.rfind(kOsSeparator, profile.size() - 2);
  return at == std::string::npos ? "" : profile.substr(0, at + 1);
}

std::string SystemFolder() {
  Dl_info info{};
  char resolved[PATH_MAX];
  if (!dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) || !info.dli_fname ||
      !realpath(info.dli_fname, resolved)) {
    return "";
  }
  return std::string(resolved, OsFileNameOffset(resolved));
}

std::string CommonProgramsFolder() {
  if (RootVariable()) return MachineRoot() + "programs/";
  return "/usr/local/share/applications/";
}

struct FolderRow {
  u32 csidl;
  std::string (*base)();
  const char* tail;
};

const FolderRow kFolders[] = {
    {kCsidlAppData, UserRoot, ""},          {kCsidlLocalAppData, UserRoot, ""},
    {kCsidlCommonAppData, MachineRoot, ""}, {kCsidlSystem, SystemFolder, ""},
    {kCsidlProgramFiles, MachineRoot, ""},  {kCsidlProgramFilesX86, MachineRoot, ""},
    {kCsidlProfile, ProfileFolder, ""},     {kCsidlCommonPrograms, CommonProgramsFolder, ""},
};

struct KnownFolderRow {
  const GUID* id;
  std::string (*base)();
  const char* tail;
};

const KnownFolderRow kKnownFolders[] = {
    {&kFolderLocalAppDataLow, UserRoot, "low/"},
    {&kFolderUserProfiles, ProfilesFolder, ""},
    {&kFolderInternetCache, UserRoot, "cache/"},
};

bool PutFolder(std::string (*base)(), const char* tail, char* buffer, u32 size) {
  std::string folder = base();
  if (folder.empty()) return false;
  return OsPutText((WithSeparator(folder) + tail).c_str(), buffer, size);
}

// A cached folder of the context, looked up on first use.
template <typename Lookup>
bool CachedFolder(char* field, char* buffer, u32 size, Lookup lookup) {
  if (!field[0]) {
    char found[kMaxPath];
    if (!lookup(found, static_cast<u32>(sizeof found))) return false;
    OsCacheText(field, found);
  }
  return OsPutText(field, buffer, size);
}

bool FileIn(const std::string& folder, const char* name, std::string* path) {
  if (folder.empty() || !name[0]) return false;
  *path = WithSeparator(folder) + name;
  return OsFileExists(path->c_str());
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `pattern` in `text`, ASCII case ignored and a '\' of the
// pattern matching either separator.
size_t FindFolderName(const std::string& text, const char* pattern) {
  size_t n = std::strlen(pattern);
  for (size_t at = 0; at + n <= text.size(); ++at) {
    size_t i = 0;
    for (; i < n; ++i) {
      char c = text[at + i];
      bool same = pattern[i] == '\\' ? OsIsSeparator(c) : ToLower(c) == ToLower(pattern[i]);
      if (!same) break;
    }
    if (i == n) return at;
  }
  return std::string::npos;
}

struct RedirectPair {
  const char* bits64;
  const char* bits32;
};

const RedirectPair kRedirects[] = {
    {"\\Program Files\\", "\\Program Files (x86)\\"},
    {"\\System32\\", "\\SysWOW64\\"},
    {"\\x86_64-linux-gnu\\", "\\i386-linux-gnu\\"},
};

}  // namespace

bool OsGetStateRoot(bool perUser, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet()) return false;
  try {
    return OsPutText((perUser ? UserRoot() : MachineRoot()).c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsGetUserStateRootUnder(const char* machineRoot, u32 uid, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!IsAbsolute(machineRoot)) return false;
  try {
    return OsPutText((WithSeparator(machineRoot) + kUsersFolder + AccountNameOf(uid) + "/").c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsIsUserStatePath(const char* path) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !IsAbsolute(path)) return false;
  try {
    const std::string root = UserRoot();
    const std::string given = WithSeparator(path);
    if (!root.empty() && given.compare(0, root.size(), root) == 0) return true;
    // The user's own configuration may lie elsewhere (named by the
    // environment); it is the user's as well.
    return ctx->localConfigPath[0] && std::strcmp(path, ctx->localConfigPath) == 0;
  } catch (...) {
    return false;
  }
}

u32 OsNewFolderMode(const char* path) {
  constexpr u32 kAnyone = 0777;
  if (!ContextGet() || !IsAbsolute(path)) return kAnyone;
  try {
    if (OsIsUserStatePath(path)) return 0700;
    const std::string given = WithSeparator(path);
    const std::string root = UserRoot();
    const std::string home = HomeFolder();
    // The folders on the way to it inside the home folder (~/.local/share/).
    if (!home.empty() && root.compare(0, given.size(), given) == 0 && given.size() > home.size() &&
        given.compare(0, home.size(), home) == 0) {
      return 0700;
    }
    if (RootVariable() && given == ProfilesFolder()) return 0711;
    return kAnyone;
  } catch (...) {
    return kAnyone;
  }
}

bool OsCreateFolderPath(const char* folder, u32 mode) {
  if (!IsAbsolute(folder)) return false;
  try {
    const std::string path = WithSeparator(folder);
    for (size_t at = path.find(kOsSeparator, 1); at != std::string::npos; at = path.find(kOsSeparator, at + 1)) {
      const std::string part = path.substr(0, at);
      const u32 own = OsNewFolderMode(part.c_str());
      const mode_t given = own != 0777 ? own : mode;
      if (mkdir(part.c_str(), given) == 0) {
        // Exactly that mode, whatever the umask took away.
        if (own != 0777) chmod(part.c_str(), given);
      } else if (errno != EEXIST) {
        return false;
      }
    }
    return IsFolder(path);
  } catch (...) {
    return false;
  }
}

bool OsGetStateRootOfUser(u32 uid, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet()) return false;
  try {
    const std::string root = UserRootOf(static_cast<uid_t>(uid));
    return !root.empty() && OsPutText(root.c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsGetFolderPath(u32 csidl, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet()) return false;
  try {
    for (const FolderRow& row : kFolders) {
      if (row.csidl == csidl) return PutFolder(row.base, row.tail, buffer, size);
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool OsGetKnownFolderPath(const GUID& folder, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet()) return false;
  try {
    for (const KnownFolderRow& row : kKnownFolders) {
      if (std::memcmp(row.id, &folder, sizeof folder) == 0)
        return PutFolder(row.base, row.tail, buffer, size);
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool OsGetSystemDirectory(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  return CachedFolder(ctx->systemDirectory, buffer, size,
                      [](char* found, u32 n) { return OsGetFolderPath(kCsidlSystem, found, n); });
}

bool OsGetSetupSystemDirectory(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet()) return false;
  if (!RootVariable()) return OsGetSystemDirectory(buffer, size);
  try {
    const std::string folder = MachineRoot() + "system32/";
    return OsCreateFolderPath(folder.c_str(), 0755) && OsPutText(folder.c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsGetTempDirectory(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet()) return false;
  try {
    std::string folder;
    if (RootVariable()) {
      folder = ProfileFolder() + "tmp/";
      if (!OsCreateFolderPath(folder.c_str(), 0700)) folder.clear();
    } else {
      const char* tmp = OsGetEnvironmentVariable("TMPDIR");
      if (IsAbsolute(tmp) && IsFolder(tmp)) folder = WithSeparator(tmp);
    }
    if (folder.empty()) folder = "/tmp/";
    return OsPutText(folder.c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsGetInstallDirectory(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  return CachedFolder(ctx->installDirectory, buffer, size, [ctx](char* found, u32 n) {
    if (!ctx->productName[0]) return OsGetProgramDirectory(found, n);
    if (!OsGetFolderPath(kCsidlProgramFiles, found, n)) return false;
    size_t used = std::strlen(found);
    size_t name = std::strlen(ctx->productName);
    if (used + name + 1 >= n) return false;
    std::memcpy(found + used, ctx->productName, name);
    found[used + name] = kOsSeparator;
    found[used + name + 1] = 0;
    return true;
  });
}

bool OsSetInstallDirectory(const char* path) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !path || !path[0] || std::strlen(path) >= kMaxPath) return false;
  OsCacheText(ctx->installDirectory, path);
  return true;
}

bool OsHasInstalledLibrary() {
  ProcessContext* ctx = ContextGet();
  char folder[kMaxPath];
  if (!ctx || !OsGetInstallDirectory(folder, sizeof folder)) return false;
  try {
    std::string path;
    return FileIn(folder, ctx->libraryFileName, &path);
  } catch (...) {
    return false;
  }
}

bool OsGetHomeDirectory(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  try {
    const std::string home = HomeFolder();
    return !home.empty() && OsPutText(home.c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsGetSystemWideFolder(const char* systemPath, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!IsAbsolute(systemPath)) return false;
  try {
    std::string folder = WithSeparator(systemPath);
    if (RootVariable()) folder = MachineRoot() + folder.substr(1);
    return OsPutText(folder.c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsGetUserDataDirectory(bool low, char* buffer, u32 size, bool create) {
  if (buffer && size) buffer[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  char* field = low ? ctx->userLowDataDirectory : ctx->userDataDirectory;
  if (!field[0]) {
    // The base folders are part of the emulated profile and may not exist
    // yet; they are made together with the data folder.
    char base[kMaxPath];
    bool found = ctx->key[0] && (low ? OsGetKnownFolderPath(kFolderLocalAppDataLow, base, sizeof base)
                                     : OsGetFolderPath(kCsidlAppData, base, sizeof base));
    size_t used = found ? std::strlen(base) : 0;
    size_t key = std::strlen(ctx->key);
    if (found && used + key + 1 < sizeof base) {
      std::memcpy(base + used, ctx->key, key);
      base[used + key] = kOsSeparator;
      base[used + key + 1] = 0;
      OsCacheText(field, base);
    } else {
      OsCacheText(field, kNone);
    }
  }
  bool real = std::strcmp(field, kNone) != 0;
  if (real && create && !OsFileExists(field)) OsCreatePath(field);
  return OsPutText(field, buffer, size) && real;
}

bool OsGetConfigurationPath(bool local, char* buffer, u32 size, bool create) {
  if (buffer && size) buffer[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  char* field = local ? ctx->localConfigPath : ctx->mainConfigPath;
  if (field[0]) return OsPutText(field, buffer, size);
  try {
    std::string path;
    if (local) {
      const char* named = ctx->configEnvName[0] ? OsGetEnvironmentVariable(ctx->configEnvName) : nullptr;
      char folder[kMaxPath];
      if (named && named[0] && std::strlen(named) < kMaxPath && OsParentExists(named)) {
        path = named;
      } else if (ctx->configFileName[0] && OsGetUserDataDirectory(false, folder, sizeof folder, create)) {
        path = std::string(folder) + ctx->configFileName;
      }
    } else {
      char folder[kMaxPath];
      bool found = ctx->productName[0] && OsGetFolderPath(kCsidlProgramFiles, folder, sizeof folder) &&
                   FileIn(std::string(folder) + ctx->productName, ctx->configFileName, &path);
      if (!found &&
          !(OsGetLibraryDirectory(folder, sizeof folder) && FileIn(folder, ctx->configFileName, &path))) {
        path.clear();
      }
    }
    if (path.empty() || !OsPutText(path.c_str(), buffer, size)) return false;
    OsSetConfigurationPath(local, path.c_str());
    return true;
  } catch (...) {
    return false;
  }
}

bool OsSetConfigurationPath(bool local, const char* path) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !path || !path[0] || std::strlen(path) >= kMaxPath) return false;
  OsCacheText(local ? ctx->localConfigPath : ctx->mainConfigPath, path);
  return true;
}

bool OsGetVirtualizedRoot(char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  return CachedFolder(ctx->virtualRoot, buffer, size, [](char* found, u32 n) {
    return OsGetKnownFolderPath(kFolderInternetCache, found, n);
  });
}

bool OsRedirectSystemPath(u32 mode, char* path, u32 size) {
  if (!ContextGet() || !path || (mode != kRedirectTo32Bit && mode != kRedirectTo64Bit)) return false;
  try {
    std::string result = path;
    for (const RedirectPair& pair : kRedirects) {
      const char* from = mode == kRedirectTo32Bit ? pair.bits64 : pair.bits32;
      const char* to = mode == kRedirectTo32Bit ? pair.bits32 : pair.bits64;
      size_t at = FindFolderName(result, from);
      if (at == std::string::npos) continue;
      result.replace(at, std::strlen(from), OsNativePath(to));
      if (result.size() >= size) return false;
    }
    if (result == path) return false;
    if (result.find('*') == std::string::npos && !OsFileExists(result.c_str())) return false;
    std::memcpy(path, result.c_str(), result.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}

u32 OsEnumUserDataDirectories(void* context, OsEnumCallback callback) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !callback || !ctx->key[0]) return 0;
  try {
    std::string roaming = UserRoot();
    std::string profile = ProfileFolder();
    if (roaming.empty()) return 0;
    std::string own = roaming + ctx->key + "/";
    callback(context, own.c_str());
    u32 count = 1;
    // The data folder lies at the same place in every profile.
    if (profile.empty() || roaming.compare(0, profile.size(), profile) != 0) return count;
    struct Walk {
      std::string relative;
      std::string own;
      void* context;
      OsEnumCallback callback;
      u32 count;
    } walk{roaming.substr(profile.size()) + ctx->key + "/", own, context, callback, 0};
    std::string profiles = ProfilesFolder();
    if (profiles.empty()) return count;
    OsEnumDirectory(
        profiles.c_str(), "*", &walk,
        [](void* state, const char* folder) {
          auto* w = static_cast<Walk*>(state);
          std::string data = WithSeparator(folder) + w->relative;
          if (data == w->own) return;
          w->callback(w->context, data.c_str());
          ++w->count;
        },
        nullptr);
    return count + walk.count;
  } catch (...) {
    return 0;
  }
}

#include "system/OsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/PathUtil.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsPath.h"
#include "system/OsStorage.h"

namespace {

constexpr char kStoragePrefix[] = "storage:";
constexpr size_t kStoragePrefixLength = sizeof kStoragePrefix - 1;
constexpr size_t kCopyChunk = 64 * 1024;
constexpr u64 kMaxReadStep = 0x1000000;     // 16 MiB
constexpr u64 kDefaultReadStep = 0x4000;    // 16 KiB
constexpr u64 kMaxWholeFile = 0xFFFFFFFEu;  // the count and the zero byte fit 32 bits

bool IsGiven(const char* path) { return path && path[0]; }
bool IsAnySeparator(char c) { return c == '/' || c == '\\'; }

// The path trimmed of blanks and quotes (HelperTrimPath), owned.
struct TrimmedPath {
  explicit TrimmedPath(const char* path) : text(HelperTrimPath(path)) {}
  ~TrimmedPath() { std::free(text); }
  TrimmedPath(const TrimmedPath&) = delete;
  TrimmedPath& operator=(const TrimmedPath&) = delete;
  char* text;
};

// The path without trailing separators; the root stays "/".
std::string WithoutTrailingSeparators(const char* path) {
  std::string native = OsNativePath(path);
  while (native.size() > 1 && native.back() == kOsSeparator) native.pop_back();
  return native;
}

bool LinkStatus(const std::string& path, struct stat* st) { return lstat(path.c_str(), st) == 0; }

bool WriteAll(int fd, const u8* data, u64 length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<u64>(n);
  }
  return true;
}

// The process's file-creation mask; asking umask() itself would change it
// for a moment under other threads.
mode_t CurrentUmask() {
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
        break;
      }
    }
    std::fclose(status);
  }
  return mask;
}

// How old a temporary of the writer's own pattern must be before the next
// writer takes it for one left by a writer that ended before its rename; a
// live writer is done within a fraction of this.
constexpr time_t kStaleTemporarySeconds = 300;

// Removes what a writer killed between creating its temporary and the
// rename left behind: a whole copy of the file, which nothing else removes.
// Only regular files of this user named prefix + six characters count.
void RemoveStaleTemporaries(const std::string& folder, const std::string& prefix) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  const time_t now = time(nullptr);
  int at = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strlen(name) != prefix.size() + 6 || std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st {};
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
      continue;
    if (now - st.st_mtime >= kStaleTemporarySeconds) unlinkat(at, name, 0);
  }
  closedir(dir);
}

// A file written under a unique name beside its target and renamed over it
// on Commit; until then the target is never opened. Targets that are no
// regular files cannot be replaced by a rename and are written in place.
class CAtomicFile {
 public:
  CAtomicFile() = default;
  CAtomicFile(const CAtomicFile&) = delete;
  CAtomicFile& operator=(const CAtomicFile&) = delete;
  ~CAtomicFile() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) unlink(temp_.c_str());
  }

  // `mode` overrides the mode the file gets (the source's mode of a copy).
  bool Open(const std::string& path, const mode_t* mode) {
    target_ = path;
    struct stat st {};
    char resolved[PATH_MAX];
    // A link stays a link: its target is the file that gets the content.
    if (LinkStatus(target_, &st) && S_ISLNK(st.st_mode) && realpath(target_.c_str(), resolved)) {
      target_ = resolved;
    }
    bool exists = stat(target_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return OpenInPlace();
    mode_ = mode ? *mode : exists ? st.st_mode & 07777 : 0666 & ~CurrentUmask();
    // The user's state is the user's alone, also a file an older version
    // left readable or a copy of one that others may read.
    if (OsIsUserStatePath(target_.c_str())) mode_ &= S_IRWXU;
    if (exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
      owner_ = st.st_uid;
      group_ = st.st_gid;
      keepOwner_ = true;
    }
    size_t nameAt = target_.rfind(kOsSeparator);
    std::string folder = nameAt == std::string::npos ? "" : target_.substr(0, nameAt + 1);
    std::string name = nameAt == std::string::npos ? target_ : target_.substr(nameAt + 1);
    if (name.empty()) return false;
    if (name.size() > 200) name.resize(200);  // room for the unique part within NAME_MAX
    RemoveStaleTemporaries(folder, "." + name + ".");
    std::string pattern = folder + "." + name + ".XXXXXX";
    fd_ = mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600 until Commit
    if (fd_ < 0) return false;
    temp_ = pattern;
    return true;
  }

  bool Write(const u8* data, u64 length) { return fd_ >= 0 && WriteAll(fd_, data, length); }

  bool Commit() {
    if (fd_ < 0) return false;
    if (temp_.empty()) {  // in place
      int fd = fd_;
      fd_ = -1;
      return close(fd) == 0;
    }
    // The owner first: a change of owner clears the set-id bits of the mode.
    if (keepOwner_ && fchown(fd_, owner_, group_) != 0) {
      // Only a privileged process may give the file back to its owner; the
      // content matters more than the owner, so the write goes on.
    }
    bool ok = fchmod(fd_, mode_) == 0 && fsync(fd_) == 0;
    int fd = fd_;
    fd_ = -1;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp_.c_str(), target_.c_str()) != 0) return false;
    temp_.clear();
    SyncFolder();
    return true;
  }

 private:
  bool OpenInPlace() {
    fd_ = open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    return fd_ >= 0;
  }

  // Makes the rename itself durable.
  void SyncFolder() {
    size_t nameAt = target_.rfind(kOsSeparator);
    std::string folder = nameAt == std::string::npos ? "." : nameAt == 0 ? "/" : target_.substr(0, nameAt);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
  }

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  mode_t mode_ = 0600;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  bool keepOwner_ = false;
};

// Deletes the entries of an open folder (the descriptor is taken over).
bool ClearFolder(int fd) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool ok = true;
  int at = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW refuses a folder that was swapped for a link meanwhile.
      int sub = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !ClearFolder(sub)) ok = false;
      if (unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    } else if (unlinkat(at, name, 0) != 0 && errno != ENOENT) {
      ok = false;
    }
  }
  closedir(dir);
  return ok;
}

// Windows' "*.*" matches names without a dot as well.
std::string WildcardOf(const std::string& pattern) { return pattern == "*.*" ? "*" : pattern; }

bool IsStorageName(const char* path) { return std::strncmp(path, kStoragePrefix, kStoragePrefixLength) == 0; }

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// The part of the file name from its first '.', "" without one; null when
// the path names no folder.
const char* SuffixOf(const char* path) {
  size_t nameAt = OsFileNameOffset(path);
  if (nameAt == 0) return nullptr;
  const char* dot = std::strchr(path + nameAt, '.');
  return dot ? dot : "";
}

}  // namespace

bool OsFileExists(const char* path) {
  if (!ContextGet() || !IsGiven(path)) return false;
  if (IsStorageName(path)) return OsStorageExists(path + kStoragePrefixLength);
  struct stat st {};
  return LinkStatus(OsNativePath(path), &st);
}

bool OsCopyFile(const char* source, const char* destination) {
  if (!ContextGet() || !IsGiven(source) || !IsGiven(destination)) return false;
  if (std::strcmp(source, destination) == 0) return true;
  try {
    int in = open(OsNativePath(source).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    CAtomicFile out;
    mode_t mode = st.st_mode & 07777;
    ok = ok && out.Open(OsNativePath(destination), &mode);
    std::vector<u8> chunk(ok ? kCopyChunk : 0);
    while (ok) {
      ssize_t n = read(in, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      ok = out.Write(chunk.data(), static_cast<u64>(n));
    }
    close(in);
    return ok && out.Commit();
  } catch (...) {
    return false;
  }
}

bool OsMoveFile(const char* source, const char* destination) {
  if (!ContextGet() || !IsGiven(source)) return false;
  if (destination && std::strcmp(source, destination) == 0) return true;
  try {
    if (IsGiven(destination)) {
      // A rename replaces an existing file in one step, even one that is in
      // use or read-only, so nothing has to be moved aside first.
      return rename(OsNativePath(source).c_str(), OsNativePath(destination).c_str()) == 0;
    }
    std::string path = WithoutTrailingSeparators(source);
    struct stat st {};
    if (!LinkStatus(path, &st)) return false;
    // Unlinking works on open files as well; there is nothing to postpone.
    return S_ISDIR(st.st_mode) ? rmdir(path.c_str()) == 0 : unlink(path.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

bool OsDeleteFile(const char* path) {
  if (!ContextGet() || !IsGiven(path)) return false;
  try {
    std::string native = OsNativePath(path);
    struct stat st {};
    if (!LinkStatus(native, &st)) return errno == ENOENT || errno == ENOTDIR;
    return unlink(native.c_str()) == 0 || errno == ENOENT;
  } catch (...) {
    return false;
  }
}

bool OsCreateDirectory(const char* path) {
  if (!ContextGet() || !IsGiven(path)) return false;
  try {
    std::string native = OsNativePath(path);
    struct stat st {};
    if (LinkStatus(native, &st)) return true;
    const mode_t mode = OsNewFolderMode(native.c_str());
    if (mkdir(native.c_str(), mode) != 0) return errno == EEXIST;
    // Exactly that mode, whatever the umask took away.
    if (mode != 0777) chmod(native.c_str(), mode);
    return true;
  } catch (...) {
    return false;
  }
}

bool OsRemoveDirectory(const char* path) {
  if (!ContextGet() || !IsGiven(path)) return false;
  try {
    std::string native = WithoutTrailingSeparators(path);
    struct stat st {};
    if (!LinkStatus(native, &st)) return errno == ENOENT;
    // A link to a folder is removed itself; the folder it names stays.
    if (S_ISLNK(st.st_mode)) return unlink(native.c_str()) == 0;
    return rmdir(native.c_str()) == 0;
  } catch (...) {
    return false;
  }
}

u32 OsEnumDirectory(const char* folder, const char* pattern, void* context, OsEnumCallback onFolder,
                    OsEnumCallback onFile) {
  if (!ContextGet() || !IsGiven(folder) || !IsGiven(pattern)) return 0;
  if (std::strlen(folder) + std::strlen(pattern) >= kMaxPath - 1) return 0;
  try {
    // The pattern may carry folders of its own: the search splits at the
    // last separator of the whole text.
    std::string search = OsNativePath(folder);
    if (search.back() != kOsSeparator) search += kOsSeparator;
    search += OsNativePath(pattern);
    size_t nameAt = search.rfind(kOsSeparator);
    std::string base = search.substr(0, nameAt + 1);
    std::string wildcard = WildcardOf(search.substr(nameAt + 1));
    if (wildcard.empty()) return 0;
    DIR* dir = opendir(base.c_str());
    if (!dir) return 0;
    u32 count = 0;
    while (dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (fnmatch(wildcard.c_str(), name, FNM_CASEFOLD) != 0) continue;
      std::string full = base + name;
      if (full.size() >= kMaxPath) continue;
      struct stat st {};
      if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      OsEnumCallback callback = S_ISDIR(st.st_mode) ? onFolder : onFile;
      if (!callback) continue;
      callback(context, full.c_str());
      ++count;
    }
    closedir(dir);
    return count;
  } catch (...) {
    return 0;
  }
}

bool OsIsDllPath(const char* path) {
  const char* suffix = path ? SuffixOf(path) : nullptr;
  return suffix && EqualsNoCase(suffix, kOsLibrarySuffix);
}

bool OsIsModulePath(const char* path) {
  if (!path) return true;
  const char* suffix = SuffixOf(path);
  return suffix && (EqualsNoCase(suffix, kOsLibrarySuffix) || EqualsNoCase(suffix, kOsProgramSuffix));
}

bool OsSetCurrentDirectory(const char* path) {
  if (!ContextGet() || !IsGiven(path)) return false;
  try {
    return chdir(OsNativePath(path).c_str()) == 0;
  } catch (...) {
    return false;
  }
}

namespace {

// A stream of fopen's modes; a file that a writing mode creates gets `created`
// (0666 narrowed by the umask, as fopen does, or 0600).
FILE* OpenStream(const char* path, const char* mode, mode_t created) {
  if (!ContextGet() || !IsGiven(path) || !IsGiven(mode)) return nullptr;
  char fullMode[16];
  size_t n = std::strlen(mode);
  if (n + 2 > sizeof fullMode) return nullptr;
  std::memcpy(fullMode, mode, n);
  fullMode[n] = 'e';  // close-on-exec
  fullMode[n + 1] = 0;
  try {
    const std::string native = OsNativePath(path);
    if (mode[0] != 'w' && mode[0] != 'a') return std::fopen(native.c_str(), fullMode);
    if (OsIsUserStatePath(native.c_str())) created = 0600;
    const bool update = std::strchr(mode, '+') != nullptr;
    const int flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | (mode[0] == 'w' ? O_TRUNC : O_APPEND);
    const int fd = open(native.c_str(), flags, created);
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, fullMode);
    if (!stream) close(fd);
    return stream;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

FILE* OsFileOpen(const char* path, const char* mode) { return OpenStream(path, mode, 0666); }

FILE* OsFileOpenPrivate(const char* path, const char* mode) { return OpenStream(path, mode, 0600); }

bool OsWriteFileAtomic(const char* path, const u8* data, u64 length) {
  if (!ContextGet() || !IsGiven(path) || (!data && length)) return false;
  try {
    CAtomicFile file;
    return file.Open(OsNativePath(path), nullptr) && file.Write(data, length) && file.Commit();
  } catch (...) {
    return false;
  }
}

bool OsWritePrivateFile(const char* path, const u8* data, u64 length) {
  if (!ContextGet() || !IsGiven(path) || (!data && length)) return false;
  try {
    CAtomicFile file;
    const mode_t mode = 0600;
    return file.Open(OsNativePath(path), &mode) && file.Write(data, length) && file.Commit();
  } catch (...) {
    return false;
  }
}

bool OsGetFileInfo(const char* path, OsFileInfo* info) {
  if (info) *info = {};
  if (!ContextGet() || !IsGiven(path) || !info) return false;
  try {
    struct stat st {};
    if (stat(OsNativePath(path).c_str(), &st) != 0) return false;
    info->size = static_cast<u64>(st.st_size);
    info->modified = static_cast<i64>(st.st_mtime);
    info->directory = S_ISDIR(st.st_mode);
    return true;
  } catch (...) {
    return false;
  }
}

bool OsGetFileStamp(const char* path, OsFileStamp* stamp) {
  if (stamp) *stamp = {};
  if (!ContextGet() || !IsGiven(path) || !stamp) return false;
  try {
    struct stat st {};
    if (stat(OsNativePath(path).c_str(), &st) != 0) return false;
    *stamp = {static_cast<u64>(st.st_dev), static_cast<u64>(st.st_ino), static_cast<u64>(st.st_size),
              static_cast<i64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    return true;
  } catch (...) {
    return false;
  }
}

bool OsIsStampSettled(const OsFileStamp& stamp) {
  constexpr i64 kSettledNs = 100 * 1000 * 1000;
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const i64 nowNs = static_cast<i64>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return nowNs - stamp.modifiedNs > kSettledNs;
}

bool OsMakeTempFile(const char* folder, const char* prefix, const char* suffix, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet() || !IsGiven(folder) || !buffer) return false;
  try {
    std::string name = OsNativePath(folder);
    if (name.back() != kOsSeparator) name += kOsSeparator;
    std::string tail = suffix ? suffix : "";
    name.append(prefix ? prefix : "").append("XXXXXX").append(tail);
    if (name.size() >= size) return false;
    int fd = mkostemps(name.data(), static_cast<int>(tail.size()), O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return OsPutText(name.c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsSetFileMode(const char* path, u32 mode) {
  if (!ContextGet() || !IsGiven(path)) return false;
  try {
    struct stat st {};
    const std::string native = OsNativePath(path);
    // Never through a link.
    return lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && chmod(native.c_str(), mode & 07777) == 0;
  } catch (...) {
    return false;
  }
}

bool OsMakeTempFolder(const char* folder, const char* prefix, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  if (!ContextGet() || !IsGiven(folder) || !buffer) return false;
  try {
    std::string name = OsNativePath(folder);
    if (name.back() != kOsSeparator) name += kOsSeparator;
    name.append(prefix ? prefix : "").append("XXXXXX");
    if (name.size() + 1 >= size || !mkdtemp(name.data())) return false;
    name += kOsSeparator;
    return OsPutText(name.c_str(), buffer, size);
  } catch (...) {
    return false;
  }
}

bool OsDeleteFolderContents(const char* folder) {
  if (!ContextGet() || !IsGiven(folder)) return false;
  try {
    int fd = open(WithoutTrailingSeparators(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return ClearFolder(fd);
  } catch (...) {
    return false;
  }
}

i64 OsStreamSize(FILE* stream) {
  if (fseeko(stream, 0, SEEK_END) != 0) return -1;
  off_t size = ftello(stream);
  if (fseeko(stream, 0, SEEK_SET) != 0) return -1;
  return static_cast<i64>(size);
}

u32 OsReadStream(FILE* stream, u8** buffer) {
  i64 size = OsStreamSize(stream);
  u64 step = size > 0 ? static_cast<u64>(size) : kDefaultReadStep;
  if (step > kMaxReadStep) step = kMaxReadStep;
  u8* data = nullptr;
  u64 total = 0;
  for (;;) {
    if (total + step > kMaxWholeFile) {
      std::free(data);
      return 0;
    }
    auto* grown = static_cast<u8*>(std::realloc(data, total + step + 1));
    if (!grown) {
      std::free(data);
      return 0;
    }
    data = grown;
    size_t n = std::fread(data + total, 1, step, stream);
    total += n;
    data[total] = 0;
    if (n < step) break;
  }
  if (std::ferror(stream) || total == 0) {
    std::free(data);
    return 0;
  }
  *buffer = data;
  return static_cast<u32>(total);
}

u32 OsReadWholeFile(u8** buffer, const char* path) {
  if (!buffer) return 0;
  *buffer = nullptr;
  if (!IsGiven(path)) return 0;
  if (IsStorageName(path)) return OsStorageRead(buffer, path + kStoragePrefixLength);
  TrimmedPath trimmed(path);
  FILE* stream = trimmed.text && trimmed.text[0] ? OsFileOpen(trimmed.text, "rb") : nullptr;
  if (!stream) return 0;
  u32 n = OsReadStream(stream, buffer);
  std::fclose(stream);
  return n;
}

bool OsWriteWholeFile(const u8* data, u32 n, const char* path) {
  if (!IsGiven(path) || (!data && n)) return false;
  if (IsStorageName(path)) return OsStorageWrite(data, n, path + kStoragePrefixLength);
  TrimmedPath trimmed(path);
  return trimmed.text && OsWriteFileAtomic(trimmed.text, data, n);
}

bool OsPathExists(const char* path) {
  if (!IsGiven(path)) return false;
  try {
    std::string name = path;
    if (name.size() > 1 && IsAnySeparator(name.back())) name.pop_back();
    return OsFileExists(name.c_str());
  } catch (...) {
    return false;
  }
}

bool OsParentExists(const char* path) {
  if (!IsGiven(path)) return false;
  try {
    std::string name = path;
    size_t at = name.find_last_of("\\/");
    if (at == std::string::npos) return false;
    name.resize(at == 0 ? 1 : at);
    return OsFileExists(name.c_str());
  } catch (...) {
    return false;
  }
}

bool OsCreatePath(const char* path) {
  if (!IsGiven(path)) return false;
  if (!std::strpbrk(path, "\\/") || OsPathExists(path)) return true;
  try {
    std::string text = path;
    for (size_t i = 1; i < text.size();) {
      // A separator behind a drive colon or another separator ends no name.
      if (IsAnySeparator(text[i]) && text[i - 1] != ':' && !IsAnySeparator(text[i - 1])) {
        if (!OsCreateDirectory(text.substr(0, i).c_str())) return false;
        i += 2;
      } else {
        ++i;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

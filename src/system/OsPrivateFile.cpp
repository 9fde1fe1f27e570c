/*
 * Creates, checks and reads files that belong to the effective user and give no rights to group or
 * others. Creating and reading open the file first and judge the open descriptor, so the file
 * examined is the one used. The plain check goes by the path.
 */
#include "system/OsPrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/Context.h"
#include "system/OsPath.h"

namespace {

constexpr mode_t kForeignRights = S_IRWXG | S_IRWXO;

bool IsOwnPrivate(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & kForeignRights) == 0;
}

}  // namespace

bool OsEnsurePrivateFile(const char* path) {
  if (!ContextGet() || !path || !path[0]) return false;
  try {
    std::string native = OsNativePath(path);
    // O_NOFOLLOW: a link planted in place of the file must not redirect
    // the secrets elsewhere.
    int fd = open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    // Narrowing keeps the owner's bits: 0644 becomes 0600 and 0755 becomes 0700.
    if (ok && (st.st_mode & kForeignRights) != 0) ok = fchmod(fd, st.st_mode & 0700) == 0;
    close(fd);
    return ok;
  } catch (...) {
    return false;
  }
}

bool OsIsPrivateFile(const char* path) {
  if (!ContextGet() || !path || !path[0]) return false;
  try {
    struct stat st {};
    // lstat describes a link itself, so a link fails the regular-file test.
    return lstat(OsNativePath(path).c_str(), &st) == 0 && IsOwnPrivate(st);
  } catch (...) {
    return false;
  }
}

bool OsReadPrivateFile(const char* path, u8* buffer, u32 capacity, u32* length) {
  if (length) *length = 0;
  if (!ContextGet() || !path || !path[0] || !buffer || !length) return false;
  try {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    int fd = open(OsNativePath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && IsOwnPrivate(st);
    u32 used = 0;
    // read may return less than asked, hence the loop; a file longer than the capacity is cut
    // there and still counts as success.
    while (ok && used < capacity) {
      ssize_t n = read(fd, buffer + used, capacity - used);
      if (n < 0) ok = false;
      if (n <= 0) break;
      used += static_cast<u32>(n);
    }
    close(fd);
    if (ok) *length = used;
    return ok;
  } catch (...) {
    return false;
  }
}

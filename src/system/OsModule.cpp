#include "system/OsModule.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Memory.h"
#include "system/OsEnvironment.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsPath.h"

namespace {

// The address and thread sanitizer runtimes abort on RTLD_DEEPBIND.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kDeepBindAllowed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kDeepBindAllowed = false;
#else
constexpr bool kDeepBindAllowed = true;
#endif
#else
constexpr bool kDeepBindAllowed = true;
#endif

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCaseN(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
    if (!a[i]) return true;
  }
  return true;
}

// The folder part of a cached path, with its trailing separator.
bool PutFolder(const char* path, char* buffer, u32 size) {
  size_t n = OsFileNameOffset(path);
  if (n == 0 || n >= size) return false;
  std::memcpy(buffer, path, n);
  buffer[n] = 0;
  return true;
}

bool SetCached(char* field, const char* path) {
  if (!path || !path[0] || std::strlen(path) >= kMaxPath) return false;
  OsCacheText(field, path);
  return true;
}

std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find(' ') == std::string::npos) return argument;
  return "\"" + argument + "\"";
}

}  // namespace

OsHandle OsLoadLibrary(const char* path, bool ownSymbols) {
  if (!ContextGet() || !path || !path[0]) return nullptr;
  int mode = RTLD_NOW | RTLD_LOCAL;
  if (ownSymbols && kDeepBindAllowed) mode |= RTLD_DEEPBIND;
  try {
    return dlopen(OsNativePath(path).c_str(), mode);
  } catch (...) {
    return nullptr;
  }
}

OsHandle OsLoadLibraryRetry(const char* path, bool retry, bool ownSymbols) {
  OsHandle module = OsLoadLibrary(path, ownSymbols);
  if (module || !retry || !OsFileExists(path)) return module;
  char full[PATH_MAX];
  if (!realpath(OsNativePath(path).c_str(), full)) return nullptr;
  // The folder is named by the full path, so that a relative path does not
  // lose its meaning once the current directory has moved.
  std::string folder(full, OsFileNameOffset(full));
  if (!OsSetCurrentDirectory(folder.c_str())) return nullptr;
  return OsLoadLibrary(full, ownSymbols);
}

OsHandle OsLoadSystemLibrary(const char* name) {
  char path[kMaxPath];
  if (!name || !name[0] || !OsGetSystemDirectory(path, sizeof path)) return nullptr;
  size_t used = std::strlen(path);
  if (used + std::strlen(name) >= sizeof path) return nullptr;
  std::strcpy(path + used, name);
  return OsLoadLibrary(path);
}

bool OsFreeLibrary(OsHandle module) { return ContextGet() && module && dlclose(module) == 0; }

void* OsGetProcAddress(OsHandle module, const char* name) {
  if (!ContextGet() || !module || !name || !name[0]) return nullptr;
  return dlsym(module, name);
}

bool OsCheckOleDlg() { return true; }

OsHandle OsGetOwnModule() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&OsGetOwnModule), &info)) return nullptr;
  return info.dli_fbase;
}

bool OsGetLibraryPath(char* buffer, u32 size) {
  ProcessContext* ctx = ContextGet();
  if (buffer && size) buffer[0] = 0;
  if (!ctx) return false;
  if (!ctx->libraryPath[0]) {
    void* address = ctx->module ? ctx->module : OsGetOwnModule();
    Dl_info info{};
    char resolved[PATH_MAX];
    const char* path = nullptr;
    // dladdr names the main program as it was started, possibly relative or
    // empty; callers compare and show the real path.
    if (address && dladdr(address, &info) && info.dli_fname && info.dli_fname[0] &&
        realpath(info.dli_fname, resolved)) {
      path = resolved;
    } else {
      ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
      if (n <= 0) return false;
      resolved[n] = 0;
      path = resolved;
    }
    OsCacheText(ctx->libraryPath, path);
  }
  return OsPutText(ctx->libraryPath, buffer, size);
}

bool OsGetProgramPath(char* buffer, u32 size) {
  ProcessContext* ctx = ContextGet();
  if (buffer && size) buffer[0] = 0;
  if (!ctx) return false;
  if (!ctx->programPath[0]) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = 0;
    OsCacheText(ctx->programPath, path);
  }
  return OsPutText(ctx->programPath, buffer, size);
}

const char* OsGetProgramName() {
  char path[kMaxPath];
  if (!OsGetProgramPath(path, sizeof path)) return nullptr;
  const char* cached = ContextGet()->programPath;
  return cached + OsFileNameOffset(cached);
}

const char* OsGetLibraryName() {
  char path[kMaxPath];
  if (!OsGetLibraryPath(path, sizeof path)) return nullptr;
  const char* cached = ContextGet()->libraryPath;
  return cached + OsFileNameOffset(cached);
}

bool OsGetProgramDirectory(char* buffer, u32 size) {
  char path[kMaxPath];
  if (!OsGetProgramPath(path, sizeof path)) {
    if (buffer && size) buffer[0] = 0;
    return false;
  }
  return PutFolder(path, buffer, size);
}

bool OsGetLibraryDirectory(char* buffer, u32 size) {
  char path[kMaxPath];
  if (!OsGetLibraryPath(path, sizeof path)) {
    if (buffer && size) buffer[0] = 0;
    return false;
  }
  return PutFolder(path, buffer, size);
}

bool OsSetProgramPath(const char* path) {
  ProcessContext* ctx = ContextGet();
  return ctx && SetCached(ctx->programPath, path);
}

bool OsSetLibraryPath(const char* path) {
  ProcessContext* ctx = ContextGet();
  return ctx && SetCached(ctx->libraryPath, path);
}

bool OsGetBinaryType(const char* path, u32* type) {
  if (type) *type = 0;
  char program[kMaxPath];
  if (!type || !ContextGet()) return false;
  if (!path) {
    if (!OsGetProgramPath(program, sizeof program)) return false;
    path = program;
  }
  try {
    int fd = open(OsNativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char ident[EI_NIDENT] = {};
    ssize_t n = pread(fd, ident, sizeof ident, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
    if (ident[EI_CLASS] == ELFCLASS32)
      *type = kOsBinary32Bit;
    else if (ident[EI_CLASS] == ELFCLASS64)
      *type = kOsBinary64Bit;
    else
      return false;
    return true;
  } catch (...) {
    return false;
  }
}

bool OsIsProgramName(const char* name) {
  const char* program = OsGetProgramName();
  if (!program || !name || !name[0]) return false;
  size_t n = std::strlen(name);
  if (std::strlen(program) == n && EqualsNoCaseN(program, name, n)) return true;
  const char* dot = std::strchr(program, '.');
  return dot && static_cast<size_t>(dot - program) == n && EqualsNoCaseN(program, name, n);
}

bool OsIsProgramPath(const char* path) {
  char program[kMaxPath];
  if (!path || std::strlen(path) >= kMaxPath || !OsGetProgramPath(program, sizeof program)) return false;
  char expanded[kMaxPath];
  std::strcpy(expanded, path);
  OsExpandEnvironment(expanded, sizeof expanded);
  for (char* p = expanded; *p; ++p) {
    if (*p == '\\') *p = kOsSeparator;
  }
  return std::strcmp(expanded, program) == 0;
}

bool OsIsProgramInList(const char* list) {
  if (!list) return false;
  try {
    const char* entry = list;
    while (*entry && *entry != ';') {
      size_t n = std::strcspn(entry, ";");
      std::string item(entry, n);
      bool isPath = item.find_first_of("\\/") != std::string::npos;
      if (isPath ? OsIsProgramPath(item.c_str()) : OsIsProgramName(item.c_str())) return true;
      entry += n;
      if (*entry == ';') ++entry;
    }
    return false;
  } catch (...) {
    return false;
  }
}

namespace {

// The process's arguments, its own name first.
bool ReadArguments(std::vector<std::string>* arguments) {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string raw;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) raw.append(chunk, static_cast<size_t>(n));
  close(fd);
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    arguments->push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  SecureWipe(raw.data(), static_cast<u32>(raw.size()));
  return true;
}

}  // namespace

char* OsGetCommandLine() {
  if (!ContextGet()) return nullptr;
  try {
    std::vector<std::string> arguments;
    if (!ReadArguments(&arguments)) return nullptr;
    std::string line;
    for (std::string& argument : arguments) {
      if (!line.empty()) line += ' ';
      line += QuoteArgument(argument);
      SecureWipe(argument.data(), static_cast<u32>(argument.size()));
    }
    auto* copy = static_cast<char*>(std::malloc(line.size() + 1));
    if (copy) std::memcpy(copy, line.c_str(), line.size() + 1);
    SecureWipe(line.data(), static_cast<u32>(line.size()));
    return copy;
  } catch (...) {
    return nullptr;
  }
}

bool OsGetArgumentCount(u32* count) {
  if (!ContextGet() || !count) return false;
  try {
    std::vector<std::string> arguments;
    if (!ReadArguments(&arguments) || arguments.empty()) return false;
    *count = static_cast<u32>(arguments.size() - 1);
    for (std::string& argument : arguments) SecureWipe(argument.data(), static_cast<u32>(argument.size()));
    return true;
  } catch (...) {
    return false;
  }
}

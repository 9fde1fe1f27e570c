#include "core/FileUtil.h"


#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/Context.h"
#include "core/PathUtil.h"
#include "core/TextList.h"
#include "system/OsEnvironment.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"

namespace {

constexpr char kSeparator = '/';

bool IsGiven(const char* text) { return text && text[0]; }
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using TrimmedPath = std::unique_ptr<char, FreeDeleter>;

TrimmedPath Trim(const char* path) { return TrimmedPath(HelperTrimPath(path)); }

struct StreamCloser {
  void operator()(FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

Stream OpenTrimmed(const char* path, const char* mode, FILE* (*open)(const char*, const char*) = OsFileOpen) {
  TrimmedPath trimmed = Trim(path);
  return Stream(trimmed && trimmed.get()[0] ? open(trimmed.get(), mode) : nullptr);
}

// The path with '/' separators and one trailing '/'.
std::string AsFolder(const char* path) {
  std::string folder = path;
  for (char& c : folder) {
    if (c == '\\') c = kSeparator;
  }
  if (folder.empty() || folder.back() != kSeparator) folder += kSeparator;
  return folder;
}

struct ListTarget {
  char*** list;
  u32 appended;
};

void AppendToList(void* context, const char* path) {
  auto* target = static_cast<ListTarget*>(context);
  if (TextListAppend(target->list, path)) ++target->appended;
}

void DeleteQuietly(void* /*context*/, const char* path) { HelperDeleteFileEx(path, true); }

u32 ListEntries(const char* folder, const char* pattern, char*** list, bool folders) {
  if (!list) return 0;
  ListTarget target{list, 0};
  HelperEnumFiles(folder, pattern, &target, folders ? AppendToList : nullptr,
                  folders ? nullptr : AppendToList);
  return target.appended;
}

}  // namespace

u32 HelperReadFile(u8** buffer, const char* path) { return OsReadWholeFile(buffer, path); }

bool HelperWriteFile(const u8* data, u32 n, const char* path) { return OsWriteWholeFile(data, n, path); }

bool HelperAppendFile(const u8* data, u32 n, const char* path) {
  if (!IsGiven(path) || (!data && n)) return false;
  // Text mode changes nothing here: lines end with a line feed. What is
  // appended to is a log, and a log may carry what the user handled.
  FILE* stream = OpenTrimmed(path, "a", OsFileOpenPrivate).release();
  if (!stream) return false;
  bool ok = std::fwrite(data, 1, n, stream) == n;
  return std::fclose(stream) == 0 && ok;
}

FILE* HelperFileOpen(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  return OpenTrimmed(path, mode).release();
}

FILE* HelperOpenFile(const char* path, bool read, bool fresh) {
  if (!IsGiven(path)) return nullptr;
  if (fresh && !read) {
    TrimmedPath trimmed = Trim(path);
    if (!trimmed || !OsDeleteFile(trimmed.get())) return nullptr;
  }
  return HelperFileOpen(path, read ? "rb" : "ab");
}

void HelperCloseFile(FILE* stream) {
  if (stream) std::fclose(stream);
}

bool HelperReadChunk(FILE* stream, u8* buffer, u32 n, u32* count) {
  if (count) *count = 0;
  if (!stream || !buffer || n == 0) return false;
  size_t got = std::fread(buffer, 1, n, stream);
  if (count) *count = static_cast<u32>(got);
  return got > 0;
}

bool HelperWriteChunk(FILE* stream, const u8* data, u32 n, u32* count) {
  if (count) *count = 0;
  if (!stream || !data || n == 0) return false;
  size_t put = std::fwrite(data, 1, n, stream);
  if (count) *count = static_cast<u32>(put);
  return put > 0;
}

bool HelperFileEquals(const char* path, const u8* data, u32 n) {
  if (!IsGiven(path) || (!data && n)) return false;
  if (n == 0) {
    Stream stream = OpenTrimmed(path, "rb");
    return stream && OsStreamSize(stream.get()) == 0;
  }
  u8* content = nullptr;
  u32 length = HelperReadFile(&content, path);
  bool same = length == n && std::memcmp(content, data, n) == 0;
  std::free(content);
  return same;
}

bool HelperFileEqualsData(const u8* data, u32 n, const char* path) { return HelperFileEquals(path, data, n); }

u64 HelperGetFileSize(const char* path) {
  if (!IsGiven(path)) return 0;
  Stream stream = OpenTrimmed(path, "rb");
  i64 size = stream ? OsStreamSize(stream.get()) : -1;
  return size > 0 ? static_cast<u64>(size) : 0;
}

i64 HelperGetFileTime(const char* path) {
  TrimmedPath trimmed = Trim(path);
  OsFileInfo info{};
  if (!trimmed || !OsGetFileInfo(trimmed.get(), &info)) return 0;
  return info.modified;
}

bool HelperPathExists(const char* path) { return OsPathExists(path); }

bool HelperParentExists(const char* path) { return OsParentExists(path); }

bool HelperCreatePath(const char* path) { return OsCreatePath(path); }

bool HelperCreateParentPath(const char* path) {
  if (!IsGiven(path)) return false;
  try {
    std::string text = path;
    size_t at = text.find_last_of("\\/");
    if (at == std::string::npos) return true;
    return HelperCreatePath(text.substr(0, at + 1).c_str());
  } catch (...) {
    return false;
  }
}

bool HelperDeleteFile(const char* path) { return HelperDeleteFileEx(path, false); }

bool HelperDeleteFileEx(const char* path, bool /*quiet*/) { return IsGiven(path) && OsDeleteFile(path); }

bool HelperDeletePath(const char* path) {
  if (!IsGiven(path)) return false;
  HelperLeaveDirectory(path);
  bool ok = OsDeleteFolderContents(path);
  // The folder itself goes only when the path ends with a separator; that
  // removal does not change the result.
  if (IsSeparator(path[std::strlen(path) - 1])) OsRemoveDirectory(path);
  return ok;
}

void HelperLeaveDirectory(const char* path) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !IsGiven(path) || !ctx->currentDirectory[0]) return;
  try {
    std::string folder = AsFolder(path);
    std::string current = AsFolder(ctx->currentDirectory);
    if (current.compare(0, folder.size(), folder) != 0) return;
    char temp[kMaxPath];
    if (HelperGetTempPath(temp, sizeof temp)) HelperSetCurrentDirectory(temp);
  } catch (...) {
  }
}

void HelperDeleteTempFiles(const char* folder) {
  ProcessContext* ctx = ContextGet();
  // Without a prefix every file of the folder would match.
  if (!ctx || !ctx->tempPrefix[0] || !IsGiven(folder)) return;
  try {
    std::string pattern = std::string(ctx->tempPrefix) + "*";
    HelperEnumFiles(folder, pattern.c_str(), nullptr, nullptr, DeleteQuietly);
  } catch (...) {
  }
}

u32 HelperGetTempPath(char* buffer, u32 size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  for (const char* name : {"TEMP", "TMP"}) {
    const char* value = OsGetEnvironmentVariable(name);
    if (!IsGiven(value) || std::strlen(value) >= size) continue;
    std::strcpy(buffer, value);
    if (HelperAddBackslash(buffer, size)) return static_cast<u32>(std::strlen(buffer));
    buffer[0] = 0;
  }
  if (OsGetTempDirectory(buffer, size) && HelperPathExists(buffer))
    return static_cast<u32>(std::strlen(buffer));
  buffer[0] = 0;
  return 0;
}

bool HelperMakeTempFileName(const char* suffix, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  char folder[kMaxPath];
  if (!HelperGetTempPath(folder, sizeof folder)) return false;
  ProcessContext* ctx = ContextGet();
  return OsMakeTempFile(folder, ctx ? ctx->tempPrefix : "", suffix, buffer, size);
}

bool HelperGetCurrentDirectory(char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  ProcessContext* ctx = ContextGet();
  if (!ctx) return false;
  char folder[kMaxPath];
  if (ctx->currentDirectory[0]) {
    std::strcpy(folder, ctx->currentDirectory);
  } else if (!OsGetProgramDirectory(folder, sizeof folder)) {
    return false;
  }
  if (!HelperAddBackslash(folder, sizeof folder) || std::strlen(folder) >= size) return false;
  std::strcpy(buffer, folder);
  return true;
}

bool HelperSetCurrentDirectory(const char* path) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !IsGiven(path)) return false;
  if (!OsSetCurrentDirectory(path)) return false;
  // Remembered only once it is true, so that the two never disagree.
  size_t n = std::strlen(path);
  if (n < kMaxPath) std::memcpy(ctx->currentDirectory, path, n + 1);
  return true;
}

u32 HelperEnumFiles(const char* folder, const char* pattern, void* context, OsEnumCallback onFolder,
                    OsEnumCallback onFile) {
  if (!IsGiven(folder) || !IsGiven(pattern)) return 0;
  return OsEnumDirectory(folder, pattern, context, onFolder, onFile);
}

u32 HelperListFolders(const char* folder, const char* pattern, char*** list) {
  return ListEntries(folder, pattern, list, true);
}

u32 HelperListFiles(const char* folder, const char* pattern, char*** list) {
  return ListEntries(folder, pattern, list, false);
}

bool HelperCopyFile(const char* source, const char* destination, bool failIfExists) {
  if (!IsGiven(source) || !IsGiven(destination)) return false;
  if (failIfExists && HelperPathExists(destination)) return false;
  // The copy replaces the destination in one step once it is complete;
  // deleting it first would lose it when the copy fails.
  return OsCopyFile(source, destination);
}

bool HelperMoveFile(const char* source, const char* destination) { return OsMoveFile(source, destination); }

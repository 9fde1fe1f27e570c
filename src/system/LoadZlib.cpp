// The zlib loader.
#include "system/LoadZlib.h"

#include <atomic>
#include <cstdlib>

#include "core/StringUtil.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"

namespace {

constexpr const char* kNames[] = {"compress2", "uncompress", "gzopen", "gzclose", "gzread", "gzwrite"};
constexpr bool kMandatory[] = {true, true, true, true, true, true};

}  // namespace

CLoadZlib::CLoadZlib(const char* library) : library_(library ? StrDuplicate(library) : nullptr) {
  if (!library) LoadRegister(this, kZlibLibraryName, true);
}

CLoadZlib::~CLoadZlib() {
  if (!library_) LoadUnregister(this);
  CLoadZlib::Unload();
  std::free(library_);
}

// The given library; else "zlib" when the loader base knows where the
// system keeps it (section "Load" may then name another file), else the
// system zlib in the system folder.
bool CLoadZlib::LibraryToBind(char* path, u32 size) const {
  path[0] = 0;
  if (library_) return StrAppendBounded(path, size, library_);
  if (LoadMapLibraryName(kZlibLibraryName)) return StrAppendBounded(path, size, kZlibLibraryName);
  return OsGetSystemDirectory(path, size) && StrAppendBounded(path, size, kZlibSystemFile);
}

bool CLoadZlib::Resolve() {
  if (IsLoaded()) return true;
  // While another thread loads, the library reads unavailable; the table
  // rule waits for that load instead of failing.
  if (IsUnavailable()) return ResolveTable(kZlibLibraryName, kNames, &table_, kMandatory);
  char path[kMaxPath];
  if (!LibraryToBind(path, sizeof path)) return false;
  if (!ResolveTable(path, kNames, &table_, kMandatory)) return false;
  Pin(path);
  return true;
}

// zlib is a part of the program: once bound it stays mapped for the life of
// the process, so that a release between two calls on one gzip file never
// unmaps the code that the file's stream state points into.
void CLoadZlib::Pin(const char* path) {
  static std::atomic<bool> pinned{false};
  if (pinned.load()) return;
  if (OsLoadLibrary(StrFindChar(path, '/') ? path : kZlibSystemFile)) pinned.store(true);
}

void CLoadZlib::Unload() { UnloadTable(&table_); }

int CLoadZlib::compress2(u8* destination, ZlibLength* destinationLength, const u8* source,
                         ZlibLength sourceLength, int level) {
  return Call(table_.compress2, kZlibStreamError, destination, destinationLength, source, sourceLength,
              level);
}

int CLoadZlib::uncompress(u8* destination, ZlibLength* destinationLength, const u8* source,
                          ZlibLength sourceLength) {
  return Call(table_.uncompress, kZlibStreamError, destination, destinationLength, source, sourceLength);
}

ZlibFile CLoadZlib::gzopen(const char* path, const char* mode) {
  return Call(table_.gzopen, ZlibFile{nullptr}, path, mode);
}

int CLoadZlib::gzclose(ZlibFile file) { return Call(table_.gzclose, kZlibStreamError, file); }

int CLoadZlib::gzread(ZlibFile file, void* buffer, u32 length) {
  return Call(table_.gzread, -1, file, buffer, static_cast<unsigned>(length));
}

int CLoadZlib::gzwrite(ZlibFile file, const void* buffer, u32 length) {
  return Call(table_.gzwrite, 0, file, buffer, static_cast<unsigned>(length));
}

CLoadZlib& LoadZlib() {
  static CLoadZlib loader;
  return loader;
}

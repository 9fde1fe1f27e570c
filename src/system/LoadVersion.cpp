// The version loader and its built-in stand-in library.
#include "system/LoadVersion.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/StringUtil.h"
#include "system/LoadWideText.h"
#include "system/OsResource.h"

namespace {

constexpr const char* kNames[] = {"GetFileVersionInfoSizeW", "GetFileVersionInfoW", "VerQueryValueW"};
constexpr bool kMandatory[] = {true, true, true};
constexpr u16 kVersionResourceId = 1;

// ---- the stand-in library ----

// The stand-in block of a file: its version resource's "name=value" lines,
// each ended by a zero unit instead of the line feed, and a final zero.
bool BuildBlock(const char16_t* path, std::u16string* block) {
  char* file = nullptr;
  if (!CLoad::ToText(path, &file)) return false;
  u8* data = nullptr;
  u32 length = 0;
  bool found = OsLoadResource(file, kRtVersion, {kVersionResourceId, nullptr}, 0, &data, &length);
  std::free(file);
  if (!found) return false;
  std::string text(reinterpret_cast<const char*>(data), length);
  std::free(data);
  block->clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.find('=') == std::string::npos) continue;
    char16_t* wide = nullptr;
    if (!CLoad::ToWide(line.c_str(), &wide)) return false;
    block->append(wide);
    block->push_back(0);
    std::free(wide);
  }
  block->push_back(0);
  return block->size() > 1;
}

u32 StandInSize(const char16_t* path, u32* handle) {
  if (handle) *handle = 0;
  std::u16string block;
  return BuildBlock(path, &block) ? static_cast<u32>(block.size() * sizeof(char16_t)) : 0;
}

i32 StandInInfo(const char16_t* path, u32 /*handle*/, u32 length, void* data) {
  std::u16string block;
  if (!data || !BuildBlock(path, &block) || block.size() * sizeof(char16_t) > length) return 0;
  std::memcpy(data, block.data(), block.size() * sizeof(char16_t));
  return 1;
}

bool SameNameNoCase(const char16_t* entry, size_t n, const char16_t* name) {
  for (size_t i = 0; i < n; ++i) {
    char16_t a = entry[i] < 0x80 ? static_cast<char16_t>(std::tolower(entry[i])) : entry[i];
    char16_t b = name[i] < 0x80 ? static_cast<char16_t>(std::tolower(name[i])) : name[i];
    if (!name[i] || a != b) return false;
  }
  return name[n] == 0;
}

i32 StandInQuery(const void* block, const char16_t* subBlock, void** buffer, u32* length) {
  if (!block || !subBlock || !buffer || !length) return 0;
  for (const char16_t* entry = static_cast<const char16_t*>(block); *entry; entry += WStrLength(entry) + 1) {
    const char16_t* equals = WStrFindChar(entry, u'=');
    if (!equals || !SameNameNoCase(entry, static_cast<size_t>(equals - entry), subBlock)) continue;
    *buffer = const_cast<char16_t*>(equals + 1);
    *length = WStrLength(equals + 1) + 1;
    return 1;
  }
  return 0;
}

const LoadBuiltinLibrary* VersionBuiltin() {
  static const PlatformFunction functions[] = {
      {"GetFileVersionInfoSizeW", reinterpret_cast<void*>(&StandInSize)},
      {"GetFileVersionInfoW", reinterpret_cast<void*>(&StandInInfo)},
      {"VerQueryValueW", reinterpret_cast<void*>(&StandInQuery)},
  };
  static const LoadBuiltinLibrary library{kVersionLibraryName, functions, 3};
  return &library;
}

}  // namespace

CLoadVersion::CLoadVersion(const char* library)
    : library_(StrDuplicate(library ? library : kVersionLibraryName)) {
  LoadRegisterBuiltin(VersionBuiltin());
  if (library_ && StrCompareNoCase(library_, kVersionLibraryName) == 0) {
    LoadRegister(this, kVersionLibraryName, true);
    registered_ = true;
  }
}

CLoadVersion::~CLoadVersion() {
  if (registered_) LoadUnregister(this);
  CLoadVersion::Unload();
  std::free(library_);
}

bool CLoadVersion::Resolve() { return library_ && ResolveTable(library_, kNames, &table_, kMandatory); }

void CLoadVersion::Unload() { UnloadTable(&table_); }

u32 CLoadVersion::GetFileVersionInfoSizeW(const char* path, u32* handle) {
  CLoadWideText file(path);
  if (!file.Ok()) return 0;
  return Call(table_.GetFileVersionInfoSizeW, u32{0}, file.Get(), handle);
}

i32 CLoadVersion::GetFileVersionInfoW(const char* path, u32 handle, u32 length, void* data) {
  CLoadWideText file(path);
  if (!file.Ok()) return 0;
  return Call(table_.GetFileVersionInfoW, i32{0}, file.Get(), handle, length, data);
}

i32 CLoadVersion::VerQueryValueW(const void* block, const char* subBlock, void** buffer, u32* length) {
  CLoadWideText name(subBlock);
  if (!name.Ok()) return 0;
  return Call(table_.VerQueryValueW, i32{0}, block, name.Get(), buffer, length);
}

CLoadVersion& LoadVersion() {
  static CLoadVersion loader;
  return loader;
}

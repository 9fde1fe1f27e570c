/*
 * Binds the shell32 functions to a table of pointers and offers each one as a method. The
 * constructor registers the built-in library and then the loader; Resolve fills the table and
 * Unload clears it. Calls go through Call with the value to answer on failure, except for
 * SHChangeNotify, which has no answer, and one direct look-up in SHGetFolderPathW. Paths taken or
 * returned as char are UTF-8 and pass through temporary UTF-16 buffers, freed before the method
 * returns.
 */
#include "system/LoadShell32.h"

#include <cstdlib>
#include <cstring>

#include "core/Encoding.h"
#include "system/OsModule.h"

namespace {

constexpr const char* kLibrary = "shell32";
// In the order of the fields of Table: ResolveTable gets just this list and the table's address,
// so a new function goes to the same place in both, with an entry in kMandatory.
constexpr const char* kNames[] = {"DragQueryFileW",  "SHChangeNotify",       "SHCreateItemFromParsingName",
                                  "SHGetFileInfoW",  "SHGetFolderPathW",     "SHGetKnownFolderPath",
                                  "ShellExecuteExW", "Shell_NotifyIconW"};
constexpr bool kMandatory[] = {true, true, true, true, true, true, true, true};
constexpr u32 kFolderUnits = 260;
constexpr i32 kFail = static_cast<i32>(0x80004005);

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformShell32Functions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

bool CopyText(const char16_t* wide, char* buffer, u32 size) {
  char* text = nullptr;
  bool fits = false;
  // The size is in bytes and must hold the closing zero: with size 10 a text of nine bytes fits
  // and one of ten does not. A text that does not fit is not cut; the buffer stays as it was.
  if (WideToUtf8(wide, &text) && text && std::strlen(text) < size) {
    std::memcpy(buffer, text, std::strlen(text) + 1);
    fits = true;
  }
  std::free(text);
  return fits;
}

}  // namespace

CLoadShell32::CLoadShell32() {
  SetFallback(true);
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadShell32::~CLoadShell32() {
  LoadUnregister(this);
  // Named with its class because virtual dispatch no longer reaches further down once a destructor
  // runs.
  CLoadShell32::Unload();
}

bool CLoadShell32::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadShell32::Unload() { UnloadTable(&table_); }

u32 CLoadShell32::DragQueryFileW(void* drop, u32 index, char* buffer, u32 capacity) {
  if (!buffer) return Call(table_.DragQueryFileW, u32{0}, drop, index, static_cast<char16_t*>(nullptr), u32{0});
  if (capacity == 0) return 0;
  auto* wide = static_cast<char16_t*>(std::calloc(capacity, sizeof(char16_t)));
  if (!wide) return 0;
  const u32 answer = Call(table_.DragQueryFileW, u32{0}, drop, index, wide, capacity);
  if (answer) {
    // Emptied first, so a path that does not convert or fit leaves an empty string. An answer of 0
    // leaves the buffer untouched.
    buffer[0] = '\0';
    CopyText(wide, buffer, capacity);
  }
  std::free(wide);
  return answer;
}

void CLoadShell32::SHChangeNotify(i32 event, u32 flags, const void* item1, const void* item2) {
  CallScope scope(this);
  if (!scope.Entered() || table_.SHChangeNotify == nullptr) return;
  try {
    table_.SHChangeNotify(event, flags, item1, item2);
  } catch (...) {
    // The scope is left before the handler runs, not after it.
    scope.Leave();
    OnException(this);
  }
}

i32 CLoadShell32::SHCreateItemFromParsingName(const char16_t* path, void* bindContext, const GUID* interfaceId,
                                             void** item) {
  return Call(table_.SHCreateItemFromParsingName, i32{0}, path, bindContext, interfaceId, item);
}

uintptr_t CLoadShell32::SHGetFileInfoW(const char* path, u32 attributes, WinFileInfo* info, u32 size, u32 flags) {
  char16_t* wide = nullptr;
  if (!ToWide(path, &wide)) return 0;
  const uintptr_t answer = Call(table_.SHGetFileInfoW, uintptr_t{0}, wide, attributes, info, size, flags);
  std::free(wide);
  return answer;
}

i32 CLoadShell32::SHGetFolderPathW(void* window, i32 folder, void* token, u32 flags, char* path, u32 size) {
  if (!path || size == 0) return kFail;
  path[0] = '\0';
  // The function is given no buffer length, so the wide buffer has this fixed size whatever size
  // the caller passed.
  auto* wide = static_cast<char16_t*>(std::calloc(kFolderUnits, sizeof(char16_t)));
  if (!wide) return kFail;
  i32 result = kFail;
  if (IsAvailable() && table_.SHGetFolderPathW) {
    result = Call(table_.SHGetFolderPathW, kFail, window, folder, token, flags, wide);
  } else if (OsHandle module = OsLoadLibrary("shell32.dll")) {
    // A look-up while this loader itself is being loaded.
    auto* function = reinterpret_cast<i32 (*)(void*, i32, void*, u32, char16_t*)>(
        OsGetProcAddress(module, "SHGetFolderPathW"));
    if (function) result = function(window, folder, token, flags, wide);
    OsFreeLibrary(module);
  }
  wide[kFolderUnits - 1] = 0;
  // A path too long for the caller turns the library's success into kFail, with the buffer still
  // empty from the start.
  if (result == 0 && !CopyText(wide, path, size)) result = kFail;
  std::free(wide);
  return result;
}

i32 CLoadShell32::SHGetKnownFolderPath(const GUID* folder, u32 flags, void* token, char16_t** path) {
  return Call(table_.SHGetKnownFolderPath, i32{0}, folder, flags, token, path);
}

i32 CLoadShell32::ShellExecuteExW(WinShellExecuteInfo* info) { return Call(table_.ShellExecuteExW, i32{0}, info); }

i32 CLoadShell32::Shell_NotifyIconW(u32 message, WinNotifyIconData* data) {
  return Call(table_.Shell_NotifyIconW, i32{0}, message, data);
}

CLoadShell32& LoadShell32() {
  static CLoadShell32 loader;
  return loader;
}

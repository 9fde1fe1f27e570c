/*
 * Binds QISearch of shlwapi to a table of one pointer and wraps it in a method; the constructor
 * registers the built-in library and the loader, and the destructor unregisters the loader and
 * clears the table.
 */
#include "system/LoadShlwapi.h"

namespace {

constexpr const char* kLibrary = "shlwapi";
constexpr const char* kNames[] = {"QISearch"};
constexpr bool kMandatory[] = {true};

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformShlwapiFunctions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadShlwapi::CLoadShlwapi() {
  SetFallback(true);
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadShlwapi::~CLoadShlwapi() {
  LoadUnregister(this);
  CLoadShlwapi::Unload();
}

bool CLoadShlwapi::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadShlwapi::Unload() { UnloadTable(&table_); }

i32 CLoadShlwapi::QISearch(void* object, const WinQiTab* table, const GUID* iid, void** out) {
  // Cleared before the call, so the caller finds null even when the function is not reached and
  // kComNoInterface comes back.
  if (out) *out = nullptr;
  return Call(table_.QISearch, kComNoInterface, object, table, iid, out);
}

CLoadShlwapi& LoadShlwapi() {
  static CLoadShlwapi loader;
  return loader;
}

/*
 * Binds four directory functions into one table and forwards calls to them through Call, with an
 * error code as the fallback. Construction registers the builtin library and then the loader;
 * destruction unregisters it before unloading the table. LoadNtdsapi hands out one shared loader,
 * built on first use.
 */
#include "system/LoadNtdsapi.h"

namespace {

constexpr const char* kLibrary = "ntdsapi";
// Same order as the pointers in Table and the flags in kMandatory; change all three together.
constexpr const char* kNames[] = {"DsBindW", "DsUnBindW", "DsCrackNamesW", "DsFreeNameResultW"};
constexpr bool kMandatory[] = {true, true, true, true};
constexpr u32 kProcNotFound = 127;

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformNtdsapiFunctions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadNtdsapi::CLoadNtdsapi() {
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadNtdsapi::~CLoadNtdsapi() {
  LoadUnregister(this);
  CLoadNtdsapi::Unload();
}

bool CLoadNtdsapi::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadNtdsapi::Unload() { UnloadTable(&table_); }

u32 CLoadNtdsapi::DsBindW(const char16_t* controller, const char16_t* domain, void** handle) {
  return Call(table_.DsBindW, kProcNotFound, controller, domain, handle);
}

u32 CLoadNtdsapi::DsUnBindW(void** handle) { return Call(table_.DsUnBindW, kProcNotFound, handle); }

u32 CLoadNtdsapi::DsCrackNamesW(void* handle, u32 flags, u32 offered, u32 desired, u32 count,
                                const char16_t* const* names, WinDsNameResult** result) {
  return Call(table_.DsCrackNamesW, kProcNotFound, handle, flags, offered, desired, count, names, result);
}

void CLoadNtdsapi::DsFreeNameResultW(WinDsNameResult* result) {
  CallScope scope(this);
  // A null result is dropped here, so callers can release unconditionally after a failed
  // conversion that left their pointer null.
  if (!result || !scope.Entered() || table_.DsFreeNameResultW == nullptr) return;
  try {
    table_.DsFreeNameResultW(result);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}

CLoadNtdsapi& LoadNtdsapi() {
  static CLoadNtdsapi loader;
  return loader;
}

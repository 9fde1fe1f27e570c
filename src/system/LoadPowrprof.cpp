#include "system/LoadPowrprof.h"

#include "platform/SessionActions.h"

namespace {

constexpr const char* kLibrary = "powrprof";
constexpr const char* kNames[] = {"SetSuspendState"};

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformPowrprofFunctions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadPowrprof::CLoadPowrprof() {
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadPowrprof::~CLoadPowrprof() {
  LoadUnregister(this);
  CLoadPowrprof::Unload();
}

// The binding runs under the exception guard of the loader's calls: a
// library whose look-up throws reads as unavailable.
bool CLoadPowrprof::Resolve() {
  try {
    return ResolveTable(kLibrary, kNames, &table_, nullptr);
  } catch (...) {
    return false;
  }
}

void CLoadPowrprof::Unload() { UnloadTable(&table_); }

u8 CLoadPowrprof::SetSuspendState(u8 hibernate, u8 force, u8 disableWakeEvent) {
  return Call(table_.SetSuspendState, u8{0}, hibernate, force, disableWakeEvent);
}

CLoadPowrprof& LoadPowrprof() {
  static CLoadPowrprof loader;
  return loader;
}

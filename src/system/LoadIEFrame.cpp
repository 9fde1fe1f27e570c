/*
 * Asks the browser library through a function bound at run time whether the process runs in
 * protected mode, and reports an error code when that function cannot be reached.
 */
#include "system/LoadIEFrame.h"

#include "platform/Gdi32.h"

namespace {

constexpr const char* kLibrary = "ieframe";
constexpr const char* kNames[] = {"IEIsProtectedModeProcess"};
constexpr bool kMandatory[] = {true};

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformIeFrameFunctions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadIEFrame::CLoadIEFrame() {
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadIEFrame::~CLoadIEFrame() {
  LoadUnregister(this);
  CLoadIEFrame::Unload();
}

bool CLoadIEFrame::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadIEFrame::Unload() { UnloadTable(&table_); }

// The fallback cannot be 0, which would read as success. The cast turns 0x80090020 into
// -2146893792, so a test for a negative result recognises it as a failure.
i32 CLoadIEFrame::IEIsProtectedModeProcess(i32* flag) { return Call(table_.IEIsProtectedModeProcess, static_cast<i32>(0x80090020), flag); }

CLoadIEFrame& LoadIEFrame() {
  static CLoadIEFrame loader;
  return loader;
}

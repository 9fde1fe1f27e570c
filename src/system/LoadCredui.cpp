#include "system/LoadCredui.h"

#include "system/OsPinentry.h"

namespace {

constexpr const char* kLibrary = "credui";
constexpr const char* kNames[] = {"CredUIPromptForWindowsCredentialsW"};
// Parallel to kNames: each flag belongs to the name at the same position.
constexpr bool kMandatory[] = {true};
constexpr u32 kErrorNotSupported = 50;

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformCreduiFunctions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadCredui::CLoadCredui() {
  SetFallback(true);
  LoadRegisterBuiltin(Builtin());
  // Set before the loader is registered, so the prompt is in place before a call can arrive
  // through it.
  PlatformCredUiSetPinPrompt(OsPinentryAsk);
  LoadRegister(this, kLibrary, true);
}

CLoadCredui::~CLoadCredui() {
  LoadUnregister(this);
  CLoadCredui::Unload();
}

bool CLoadCredui::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadCredui::Unload() { UnloadTable(&table_); }

u32 CLoadCredui::CredUIPromptForWindowsCredentialsW(const WinCredUiInfo* info, u32 authError,
                                                    u32* authPackage, const void* inBuffer, u32 inSize,
                                                    void** outBuffer, u32* outSize, i32* save, u32 flags) {
  return Call(table_.CredUIPromptForWindowsCredentialsW, kErrorNotSupported, info, authError, authPackage,
              inBuffer, inSize, outBuffer, outSize, save, flags);
}

CLoadCredui& LoadCredui() {
  static CLoadCredui loader;
  return loader;
}

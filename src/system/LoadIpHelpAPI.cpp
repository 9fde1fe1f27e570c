/*
 * Binds the one iphlpapi function through the shared loader base: the constructor registers the
 * built-in table and then the loader, Resolve fills the function table, and GetAdaptersInfo calls
 * through it.
 */
#include "system/LoadIpHelpAPI.h"

#include "platform/Gdi32.h"

namespace {

constexpr const char* kLibrary = "iphlpapi";
constexpr const char* kNames[] = {"GetAdaptersInfo"};
constexpr bool kMandatory[] = {true};

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformIpHelpFunctions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadIpHelpAPI::CLoadIpHelpAPI() {
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadIpHelpAPI::~CLoadIpHelpAPI() {
  // Unregistering comes first, so that the registry no longer holds this loader while its table is
  // released.
  LoadUnregister(this);
  CLoadIpHelpAPI::Unload();
}

bool CLoadIpHelpAPI::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadIpHelpAPI::Unload() { UnloadTable(&table_); }

u32 CLoadIpHelpAPI::GetAdaptersInfo(WinAdapterInfo* adapters, u32* length) { return Call(table_.GetAdaptersInfo, u32{0x80090020}, adapters, length); }

CLoadIpHelpAPI& LoadIpHelpAPI() {
  static CLoadIpHelpAPI loader;
  return loader;
}

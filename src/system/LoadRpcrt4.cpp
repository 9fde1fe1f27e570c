#include "system/LoadRpcrt4.h"

namespace {

constexpr const char* kLibrary = "rpcrt4";
constexpr const char* kNames[] = {"UuidFromStringW"};
constexpr bool kMandatory[] = {true};

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformRpcrt4Functions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadRpcrt4::CLoadRpcrt4() {
  SetFallback(true);
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadRpcrt4::~CLoadRpcrt4() {
  LoadUnregister(this);
  CLoadRpcrt4::Unload();
}

bool CLoadRpcrt4::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadRpcrt4::Unload() { UnloadTable(&table_); }

i32 CLoadRpcrt4::UuidFromStringW(const char16_t* text, GUID* uuid) {
  return Call(table_.UuidFromStringW, kRpcInvalidStringUuid, text, uuid);
}

CLoadRpcrt4& LoadRpcrt4() {
  static CLoadRpcrt4 loader;
  return loader;
}

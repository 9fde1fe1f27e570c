#include "system/LoadSecur32.h"

#include <cstdlib>
#include <cstring>

#include "core/Encoding.h"

namespace {

constexpr const char* kLibrary = "secur32";
constexpr const char* kNames[] = {"GetUserNameExW", "LsaConnectUntrusted", "LsaLookupAuthenticationPackage",
                                  "LsaDeregisterLogonProcess"};
constexpr bool kMandatory[] = {true, true, true, true};
constexpr u32 kNteFail = 0x80090020;

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformSecur32Functions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadSecur32::CLoadSecur32() {
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadSecur32::~CLoadSecur32() {
  LoadUnregister(this);
  CLoadSecur32::Unload();
}

bool CLoadSecur32::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadSecur32::Unload() { UnloadTable(&table_); }

bool CLoadSecur32::GetUserNameExW(u32 format, char* buffer, u32* size) {
  if (!size) return false;
  const u32 capacity = *size;
  char16_t* wide = nullptr;
  if (buffer) {
    wide = static_cast<char16_t*>(std::calloc(*size ? *size : 1, sizeof(char16_t)));
    if (!wide) return false;
  }
  const bool ok = Call(table_.GetUserNameExW, u8{0}, format, wide, size) != 0;
  if (!buffer) return ok;
  bool fits = false;
  char* text = nullptr;
  if (ok && WideToUtf8(wide, &text) && text) {
    const u32 n = static_cast<u32>(std::strlen(text));
    if (n < capacity) {
      std::memcpy(buffer, text, n + 1);
      *size = n;
      fits = true;
    }
  }
  std::free(text);
  std::free(wide);
  return fits;
}

u32 CLoadSecur32::LsaConnectUntrusted(void** handle) { return Call(table_.LsaConnectUntrusted, kNteFail, handle); }

u32 CLoadSecur32::LsaLookupAuthenticationPackage(void* handle, const WinLsaString* name, u32* package) {
  return Call(table_.LsaLookupAuthenticationPackage, kNteFail, handle, name, package);
}

u32 CLoadSecur32::LsaDeregisterLogonProcess(void* handle) {
  return Call(table_.LsaDeregisterLogonProcess, kNteFail, handle);
}

CLoadSecur32& LoadSecur32() {
  static CLoadSecur32 loader;
  return loader;
}

/*
 * Forwards automation calls (strings, variants, type libraries, the property frame) to oleaut32
 * through a table of function pointers bound by name. Construction registers the built-in function
 * list before the loader itself, Resolve fills the table by position, and the wrappers read their
 * slots from it until Unload clears them. Wrappers with a result hand Call a failure value that
 * suits their type: null for strings, 0 for lengths, an error code for the rest.
 */
#include "system/LoadOleAut32.h"

namespace {

constexpr const char* kLibrary = "oleaut32";
constexpr const char* kNames[] = {
    "SysAllocString",
    "SysAllocStringByteLen",
    "SysFreeString",
    "SysStringLen",
    "SysStringByteLen",
    "VariantInit",
    "VariantClear",
    "VariantChangeType",
    "VarUI4FromStr",
    "RegisterTypeLib",
    "UnRegisterTypeLib",
    "LoadTypeLib",
    "LoadRegTypeLib",
    "OleCreatePropertyFrame",
};
// One flag per name, so a new name needs a flag here or the assertion below stops the build.
constexpr bool kMandatory[] = {true, true, true, true, true, true, true, true, true, true, true, true, true, true};
static_assert(sizeof kMandatory == sizeof kNames / sizeof kNames[0]);

const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformOleAut32Functions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

}  // namespace

CLoadOleAut32::CLoadOleAut32() {
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

// Clears the table here because the base destructor runs after table_ is gone.
CLoadOleAut32::~CLoadOleAut32() {
  LoadUnregister(this);
  CLoadOleAut32::Unload();
}

bool CLoadOleAut32::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadOleAut32::Unload() { UnloadTable(&table_); }

char16_t* CLoadOleAut32::SysAllocString(const char16_t* text) { return Call(table_.SysAllocString, static_cast<char16_t*>(nullptr), text); }
// The length counts bytes, not characters: 6 bytes give a string of 3 UTF-16 units.
char16_t* CLoadOleAut32::SysAllocStringByteLen(const char* data, u32 bytes) { return Call(table_.SysAllocStringByteLen, static_cast<char16_t*>(nullptr), data, bytes); }
// Takes strings from the two allocating wrappers above. If the entry cannot be called, the string
// stays allocated.
void CLoadOleAut32::SysFreeString(char16_t* text) {
  CallScope scope(this);
  if (!scope.Entered() || table_.SysFreeString == nullptr) return;
  try {
    table_.SysFreeString(text);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}
// An empty string also has length 0, so the result alone does not reveal a failed call.
u32 CLoadOleAut32::SysStringLen(const char16_t* text) { return Call(table_.SysStringLen, u32{0}, text); }
u32 CLoadOleAut32::SysStringByteLen(const char16_t* text) { return Call(table_.SysStringByteLen, u32{0}, text); }
// Returns nothing, so a caller cannot see that the entry was not reached; the variant then keeps
// its former contents.
void CLoadOleAut32::VariantInit(WinVariant* variant) {
  CallScope scope(this);
  if (!scope.Entered() || table_.VariantInit == nullptr) return;
  try {
    table_.VariantInit(variant);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}
i32 CLoadOleAut32::VariantClear(WinVariant* variant) { return Call(table_.VariantClear, static_cast<i32>(0x80090029), variant); }
i32 CLoadOleAut32::VariantChangeType(WinVariant* destination, const WinVariant* source, u16 flags, u16 type) { return Call(table_.VariantChangeType, static_cast<i32>(0x80090029), destination, source, flags, type); }
i32 CLoadOleAut32::VarUI4FromStr(const char16_t* text, u32 locale, u32 flags, u32* value) { return Call(table_.VarUI4FromStr, static_cast<i32>(0x80090029), text, locale, flags, value); }
i32 CLoadOleAut32::RegisterTypeLib(void* library, const char16_t* path, const char16_t* helpFolder) { return Call(table_.RegisterTypeLib, static_cast<i32>(0x80090029), library, path, helpFolder); }
i32 CLoadOleAut32::UnRegisterTypeLib(const GUID* id, u16 major, u16 minor, u32 locale, u32 kind) { return Call(table_.UnRegisterTypeLib, static_cast<i32>(0x80090029), id, major, minor, locale, kind); }
// The wrapper itself does not write the output pointer, so test the result before using it.
i32 CLoadOleAut32::LoadTypeLib(const char16_t* path, void** library) { return Call(table_.LoadTypeLib, static_cast<i32>(0x80090029), path, library); }
i32 CLoadOleAut32::LoadRegTypeLib(const GUID* id, u16 major, u16 minor, u32 locale, void** library) { return Call(table_.LoadRegTypeLib, static_cast<i32>(0x80090029), id, major, minor, locale, library); }
// Two counted arrays are passed: objects is the length of units, and pages is the length of
// pageIds.
i32 CLoadOleAut32::OleCreatePropertyFrame(void* owner, u32 x, u32 y, const char16_t* caption, u32 objects, void** units, u32 pages, const GUID* pageIds, u32 locale, u32 reserved, void* reserved2) { return Call(table_.OleCreatePropertyFrame, static_cast<i32>(0x80090029), owner, x, y, caption, objects, units, pages, pageIds, locale, reserved, reserved2); }

CLoadOleAut32& LoadOleAut32() {
  static CLoadOleAut32 loader;
  return loader;
}

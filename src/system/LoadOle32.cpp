/*
 * Binds the ole32 functions by name into a table and forwards each wrapper call through its slot,
 * with a fixed failure value for when the slot cannot be called. The constructor installs the
 * callbacks that load COM servers, registers the built-in function list and then the loader;
 * Resolve fills the table and Unload clears it. Wrappers with a result go through Call, while the
 * void ones open a CallScope themselves. The name list, the mandatory list and the table struct
 * are matched by position, so an entry has to be added at the same place in all three.
 */
#include "system/LoadOle32.h"

#include <new>

#include "platform/ComClassStore.h"

namespace {

constexpr const char* kLibrary = "ole32";
constexpr const char* kNames[] = {
    "CoCreateInstance",
    "CoGetObject",
    "CoInitialize",
    "CoInitializeEx",
    "CoTaskMemAlloc",
    "CoTaskMemFree",
    "CoTaskMemRealloc",
    "CoUninitialize",
    "CreateOleAdviseHolder",
    "OleRegEnumVerbs",
    "OleRegGetMiscStatus",
    "OleRegGetUserType",
    "OleSaveToStream",
    "ReadClassStm",
    "StringFromGUID2",
    "WriteClassStm",
    "CoGetClassObject",
    "CoFreeUnusedLibraries",
};
// The false entries stand for ReadClassStm, CoGetClassObject and CoFreeUnusedLibraries, so those
// slots may be null after a successful Resolve.
constexpr bool kMandatory[] = {true, true, true, true, true, true, true, true, true,
                               true, true, true, true, false, true, true, false, false};
// Catches a name added without its flag; a swapped order still compiles.
static_assert(sizeof kMandatory == sizeof kNames / sizeof kNames[0]);

// The descriptor is static because its address is handed to LoadRegisterBuiltin and has to stay
// valid after the constructor returns.
const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformOle32Functions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

// The COM stand-in loads the servers of registered classes through the
// loader's search, signer check and exception policy.
void* LoadServer(const char* path) {
  // A failed allocation and a failed Load both end in null; deleting a null loader does nothing.
  // On success the caller owns the handle and gives it back through UnloadServer.
  auto* loader = new (std::nothrow) CLoad;
  if (loader && loader->Load(path)) return loader;
  delete loader;
  return nullptr;
}
void* FindServerEntry(void* loaded, const char* name) { return static_cast<CLoad*>(loaded)->GetProcAddress(name); }
void UnloadServer(void* loaded) { delete static_cast<CLoad*>(loaded); }
const PlatformComServerLoader kServerLoader = {LoadServer, FindServerEntry, UnloadServer};

}  // namespace

CLoadOle32::CLoadOle32() {
  PlatformComSetServerLoader(&kServerLoader);
  LoadRegisterBuiltin(Builtin());
  LoadRegister(this, kLibrary, true);
}

// Unregisters first, so the loader list no longer refers to this object while its table is being
// cleared.
CLoadOle32::~CLoadOle32() {
  LoadUnregister(this);
  CLoadOle32::Unload();
}

bool CLoadOle32::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadOle32::Unload() { UnloadTable(&table_); }

// As a signed 32-bit value the failure code is -2146893783, so the usual test for a negative
// result catches it.
i32 CLoadOle32::CoCreateInstance(const GUID* clsid, void* outer, u32 context, const GUID* iid, void** object) { return Call(table_.CoCreateInstance, static_cast<i32>(0x80090029), clsid, outer, context, iid, object); }
i32 CLoadOle32::CoGetClassObject(const GUID* clsid, u32 context, void* server, const GUID* iid, void** object) { return Call(table_.CoGetClassObject, static_cast<i32>(0x80090029), clsid, context, server, iid, object); }
// Written out because a void entry has no result for Call to replace. The scope is left before
// OnException, so the handler does not run inside it.
void CLoadOle32::CoFreeUnusedLibraries() {
  CallScope scope(this);
  if (!scope.Entered() || table_.CoFreeUnusedLibraries == nullptr) return;
  try {
    table_.CoFreeUnusedLibraries();
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}
i32 CLoadOle32::CoGetObject(const char16_t* name, void* bind, const GUID* iid, void** object) { return Call(table_.CoGetObject, static_cast<i32>(0x80090029), name, bind, iid, object); }
i32 CLoadOle32::CoInitialize(void* reserved) { return Call(table_.CoInitialize, static_cast<i32>(0x80090029), reserved); }
i32 CLoadOle32::CoInitializeEx(void* reserved, u32 flags) { return Call(table_.CoInitializeEx, static_cast<i32>(0x80090029), reserved, flags); }
void* CLoadOle32::CoTaskMemAlloc(size_t size) { return Call(table_.CoTaskMemAlloc, static_cast<void*>(nullptr), size); }
void CLoadOle32::CoTaskMemFree(void* block) {
  CallScope scope(this);
  if (!scope.Entered() || table_.CoTaskMemFree == nullptr) return;
  try {
    table_.CoTaskMemFree(block);
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}
// Keep the old pointer until the result is checked: null can also mean that the block was not
// touched.
void* CLoadOle32::CoTaskMemRealloc(void* block, size_t size) { return Call(table_.CoTaskMemRealloc, static_cast<void*>(nullptr), block, size); }
void CLoadOle32::CoUninitialize() {
  CallScope scope(this);
  if (!scope.Entered() || table_.CoUninitialize == nullptr) return;
  try {
    table_.CoUninitialize();
  } catch (...) {
    scope.Leave();
    OnException(this);
  }
}
i32 CLoadOle32::CreateOleAdviseHolder(void** holder) { return Call(table_.CreateOleAdviseHolder, static_cast<i32>(0x80090029), holder); }
i32 CLoadOle32::OleRegEnumVerbs(const GUID* clsid, void** verbs) { return Call(table_.OleRegEnumVerbs, static_cast<i32>(0x80090029), clsid, verbs); }
i32 CLoadOle32::OleRegGetMiscStatus(const GUID* clsid, u32 aspect, u32* status) { return Call(table_.OleRegGetMiscStatus, static_cast<i32>(0x80090029), clsid, aspect, status); }
i32 CLoadOle32::OleRegGetUserType(const GUID* clsid, u32 form, char16_t** type) { return Call(table_.OleRegGetUserType, static_cast<i32>(0x80090029), clsid, form, type); }
i32 CLoadOle32::OleSaveToStream(void* object, void* stream) { return Call(table_.OleSaveToStream, static_cast<i32>(0x80090029), object, stream); }
i32 CLoadOle32::ReadClassStm(void* stream, GUID* clsid) { return Call(table_.ReadClassStm, static_cast<i32>(0x80090029), stream, clsid); }
// The result is a character count, not a status, so failure is 0 here.
i32 CLoadOle32::StringFromGUID2(const GUID* guid, char16_t* buffer, i32 size) { return Call(table_.StringFromGUID2, i32{0}, guid, buffer, size); }
i32 CLoadOle32::WriteClassStm(void* stream, const GUID* clsid) { return Call(table_.WriteClassStm, static_cast<i32>(0x80090029), stream, clsid); }

// Built on the first call, which also runs the registrations; C++ makes that initialisation
// thread-safe.
CLoadOle32& LoadOle32() {
  static CLoadOle32 loader;
  return loader;
}

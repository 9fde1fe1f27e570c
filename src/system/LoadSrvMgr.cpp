/*
 * Binds the service functions of advapi32 to a table of pointers and offers them with UTF-8 texts.
 * The constructor registers the built-in library and the loader, Resolve fills the table, and
 * Unload clears it. A method first converts its texts, with Wide for single ones, WideList for
 * dependencies and a vector for start arguments. If one conversion fails, it answers 0 or null
 * without calling the library. The copies live until the call has returned, then they are freed.
 */
#include "system/LoadSrvMgr.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "system/LoadAdvapi32.h"

namespace {

constexpr const char* kLibrary = "advapi32";
// The order must match the fields of Table, which ResolveTable fills from this list; kMandatory
// has one entry for each name.
constexpr const char* kNames[] = {
    "OpenSCManagerW",     "CreateServiceW",     "OpenServiceW",     "DeleteService",
    "CloseServiceHandle", "StartServiceW",      "ControlService",   "SetServiceStatus",
    "QueryServiceStatus", "RegisterServiceCtrlHandlerW", "RegisterServiceCtrlHandlerExW",
    "StartServiceCtrlDispatcherW",
};
constexpr bool kMandatory[] = {true, true, true, true, true, true, true, true, true, true, true, true};

// UTF-16 copies of the arguments, freed on every path.
class Wide {
 public:
  // A null text counts as converted and Get then gives null, so optional arguments need no check
  // of their own. Ok is false when a given text could not be converted.
  explicit Wide(const char* text) { ok_ = CLoad::ToWide(text, &wide_); }
  ~Wide() { std::free(wide_); }
  // A copy would free the same buffer a second time.
  Wide(const Wide&) = delete;
  Wide& operator=(const Wide&) = delete;
  bool Ok() const { return ok_; }
  const char16_t* Get() const { return wide_; }

 private:
  char16_t* wide_ = nullptr;
  bool ok_ = false;
};

// A dependency list: names each ended by a zero, closed by an empty name.
bool WideList(const char* list, std::u16string* out) {
  out->clear();
  if (!list) return true;
  // Steps over each name and its zero until it meets the empty name, so the list must end with
  // one. For "ab", "c" and the empty name, it appends two units and a zero, then one unit and a
  // zero; the last push_back makes six units in all.
  for (const char* name = list; *name; name += std::strlen(name) + 1) {
    Wide wide(name);
    if (!wide.Ok()) return false;
    out->append(wide.Get());
    out->push_back(0);
  }
  out->push_back(0);
  return true;
}

}  // namespace

CLoadSrvMgr::CLoadSrvMgr() {
  // The built-in table comes from the advapi32 loader, because both loaders bind the same library
  // name.
  LoadRegisterBuiltin(LoadAdvapi32Builtin());
  LoadRegister(this, kLibrary, true);
}

CLoadSrvMgr::~CLoadSrvMgr() {
  LoadUnregister(this);
  CLoadSrvMgr::Unload();
}

bool CLoadSrvMgr::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadSrvMgr::Unload() { UnloadTable(&table_); }

void* CLoadSrvMgr::OpenSCManagerW(const char* machine, const char* database, u32 access) {
  Wide wideMachine(machine);
  Wide wideDatabase(database);
  if (!wideMachine.Ok() || !wideDatabase.Ok()) return nullptr;
  return Call(table_.OpenSCManagerW, static_cast<void*>(nullptr), wideMachine.Get(), wideDatabase.Get(), access);
}

void* CLoadSrvMgr::CreateServiceW(void* manager, const char* name, const char* displayName, u32 access,
                                  u32 serviceType, u32 startType, u32 errorControl, const char* binaryPath,
                                  const char* loadOrderGroup, u32* tag, const char* dependencies,
                                  const char* account, const char* password) {
  Wide wideName(name);
  Wide wideDisplay(displayName);
  Wide wideBinary(binaryPath);
  Wide wideGroup(loadOrderGroup);
  Wide wideAccount(account);
  Wide widePassword(password);
  std::u16string wideDependencies;
  if (!wideName.Ok() || !wideDisplay.Ok() || !wideBinary.Ok() || !wideGroup.Ok() || !wideAccount.Ok() ||
      !widePassword.Ok() || !WideList(dependencies, &wideDependencies)) {
    return nullptr;
  }
  // A null dependency list must reach the library as null. WideList leaves an empty string for it,
  // whose c_str would be a pointer to a zero, so the choice is made on the caller's pointer.
  return Call(table_.CreateServiceW, static_cast<void*>(nullptr), manager, wideName.Get(), wideDisplay.Get(), access,
              serviceType, startType, errorControl, wideBinary.Get(), wideGroup.Get(), tag,
              dependencies ? wideDependencies.c_str() : nullptr, wideAccount.Get(), widePassword.Get());
}

void* CLoadSrvMgr::OpenServiceW(void* manager, const char* name, u32 access) {
  Wide wideName(name);
  if (!wideName.Ok()) return nullptr;
  return Call(table_.OpenServiceW, static_cast<void*>(nullptr), manager, wideName.Get(), access);
}

i32 CLoadSrvMgr::DeleteService(void* service) { return Call(table_.DeleteService, i32{0}, service); }

i32 CLoadSrvMgr::CloseServiceHandle(void* handle) { return Call(table_.CloseServiceHandle, i32{0}, handle); }

i32 CLoadSrvMgr::StartServiceW(void* service, u32 count, const char** arguments) {
  // The slots start as null so that the clean-up below can free all of them, however far the
  // conversion got.
  std::vector<char16_t*> wide(count, nullptr);
  bool ok = true;
  // Stops at the first argument that fails. With three arguments and a failure at the second, the
  // third slot stays null and the library is not called. A null array gives null for each
  // argument.
  for (u32 i = 0; i < count && ok; ++i) ok = ToWide(arguments ? arguments[i] : nullptr, &wide[i]);
  const i32 answer =
      ok ? Call(table_.StartServiceW, i32{0}, service, count,
                count ? const_cast<const char16_t**>(wide.data()) : static_cast<const char16_t**>(nullptr))
         : 0;
  // Runs after the call on success and failure alike; freeing a null slot does nothing.
  for (char16_t* argument : wide) std::free(argument);
  return answer;
}

i32 CLoadSrvMgr::ControlService(void* service, u32 control, WinServiceStatus* status) {
  return Call(table_.ControlService, i32{0}, service, control, status);
}

i32 CLoadSrvMgr::SetServiceStatus(void* statusHandle, const WinServiceStatus* status) {
  return Call(table_.SetServiceStatus, i32{0}, statusHandle, status);
}

i32 CLoadSrvMgr::QueryServiceStatus(void* service, WinServiceStatus* status) {
  return Call(table_.QueryServiceStatus, i32{0}, service, status);
}

void* CLoadSrvMgr::RegisterServiceCtrlHandlerExW(const char* name, WinServiceHandlerEx handler, void* context) {
  Wide wideName(name);
  if (!wideName.Ok()) return nullptr;
  return Call(table_.RegisterServiceCtrlHandlerExW, static_cast<void*>(nullptr), wideName.Get(), handler, context);
}

i32 CLoadSrvMgr::StartServiceCtrlDispatcherW(const WinServiceTableEntry* table) {
  return Call(table_.StartServiceCtrlDispatcherW, i32{0}, table);
}

CLoadSrvMgr& LoadSrvMgr() {
  static CLoadSrvMgr loader;
  return loader;
}

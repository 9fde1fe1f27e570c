/*
 * Runs the plugin calls of this process on one of three routes: over a connection to another
 * process, on a local object made from the registered entries, or through a function table that a
 * server load also serves to other processes. Loading settles which of these is available, and
 * CurrentRoute picks it for each operation. An operation reaches a route only after
 * InitializePlugin has raised the use count, which FinalizePlugin lowers again. The public
 * operations hold one recursive lock, so they run one at a time and the route cannot change during
 * a call. The external registrations work on the local object alone.
 */
#include "faces/WrapperPlugin.h"

#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/HelperProcess.h"
#include "core/PluginMessage.h"
#include "core/StringUtil.h"
#include "core/Trace.h"

namespace {

constexpr u32 kComponentIndex = 5;
// Also the answer of a property set that fails in the served table, not only of an invoke.
constexpr u32 kInvokeFailed = 6;
constexpr u32 kExternalFailed = 5;                // CKR_GENERAL_ERROR
constexpr u32 kExternalNotSupported = 0x54;       // CKR_FUNCTION_NOT_SUPPORTED
// Handle value for the send and object routes, which have no table handle to keep. There only its
// being non-zero counts, as the sign that initialisation succeeded.
constexpr uintptr_t kHandleAllBits = ~static_cast<uintptr_t>(0);
constexpr char kSection[] = "Plugin";

// Only the pointer is kept, so the registered structure must outlive its use. Being atomic, it can
// be replaced without the wrapper's lock; while it is null, External reports an error code.
std::atomic<const PluginExternalEntries*> g_external{nullptr};

// ---- the served table over the registered entries ----

uintptr_t TableInitialize(void*, void*) {
  // The entries are looked up anew on each table call. The object pointer travels as an integer
  // handle, and 0 means that no object was made.
  const PluginEntries* entries = PluginGetEntries();
  if (!entries || !entries->initialize) return 0;
  return reinterpret_cast<uintptr_t>(entries->initialize());
}

void TableFinalize(uintptr_t handle, void*, void*) {
  const PluginEntries* entries = PluginGetEntries();
  if (entries && entries->finalize && handle) entries->finalize(reinterpret_cast<void*>(handle));
}

u32 TableSetProperty(uintptr_t handle, const char* name, const char* value) {
  const PluginEntries* entries = PluginGetEntries();
  if (!entries || !entries->setProperty) return kInvokeFailed;
  // The entry reports success as true while the table reports it as 0, so the result is turned
  // round here.
  return entries->setProperty(reinterpret_cast<void*>(handle), name, value) ? 0 : kInvokeFailed;
}

char* TableGetProperty(uintptr_t handle, const char* name) {
  const PluginEntries* entries = PluginGetEntries();
  return entries && entries->getProperty ? entries->getProperty(reinterpret_cast<void*>(handle), name) : nullptr;
}

char* TableEnumProperty(uintptr_t handle, const char* name, const char* position) {
  const PluginEntries* entries = PluginGetEntries();
  return entries && entries->enumProperty ? entries->enumProperty(reinterpret_cast<void*>(handle), name, position)
                                          : nullptr;
}

u32 TableInvoke(uintptr_t handle, const char* name) {
  const PluginEntries* entries = PluginGetEntries();
  return entries && entries->invoke ? entries->invoke(reinterpret_cast<void*>(handle), name) : kInvokeFailed;
}

// Exists for its initialiser, which registers the unload when the statics of this module are set
// up.
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep([] { WrapperPluginGet().Unload(); });

}  // namespace

void WrapperPluginRegisterExternal(const PluginExternalEntries* entries) { g_external.store(entries); }

bool PluginFillFunctionList(PluginFunctionTable* table) {
  // Without registered entries there is nothing to serve: the caller's table stays untouched and a
  // server load fails on this result.
  if (!table || !PluginGetEntries()) return false;
  *table = PluginFunctionTable{};
  table->Initialize = TableInitialize;
  table->Finalize = TableFinalize;
  table->SetProperty = TableSetProperty;
  table->GetProperty = TableGetProperty;
  table->EnumProperty = TableEnumProperty;
  table->Invoke = TableInvoke;
  return true;
}

CWrapperPlugin& WrapperPluginGet() {
  // Never destroyed: the context's release step unloads it, and may come
  // after the statics. The combined dispatcher relays through it.
  static CWrapperPlugin* wrapper = new CWrapperPlugin;
  return *wrapper;
}

CWrapperPlugin::CWrapperPlugin() = default;

CWrapperPlugin::~CWrapperPlugin() { Unload(); }

// ---- loading ---------------------------------------------------------------

bool CWrapperPlugin::EnsureInitialized(bool server) {
  // Fast path without the lock. The acquire pairs with the release store at the end of Load, so a
  // thread that sees true also sees the fields the load wrote. Threads that miss it together are
  // sorted out by the second test under the lock in Load.
  if (loaded_.load(std::memory_order_acquire)) return true;
  CConfig* config = GetConfig();
  const bool ok = Load(config, server, false);
  if (config) ReleaseConfig(config);
  return ok;
}

bool CWrapperPlugin::Load(CConfig* config, bool server, bool withoutConnection) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (loaded_.load()) return true;
  // While this is set, an Unload re-entered on this thread closes just the connection and leaves
  // the half-built state to LoadLocked.
  loading_ = true;
  const bool ok = LoadLocked(config, server, withoutConnection);
  loading_ = false;
  if (!ok) {
    TraceMessage("WrapperPlugin - Load failed");
    return false;
  }
  const char* info = GetConnectionInfo();
  TraceMessage("WrapperPlugin - Loaded (server='%s' send='%s')", serving_ && info ? info : "no",
               sending_ && info ? info : "no");
  // Stored last, since EnsureInitialized trusts the flag without taking the lock.
  loaded_.store(true, std::memory_order_release);
  return true;
}

bool CWrapperPlugin::LoadLocked(CConfig* config, bool server, bool withoutConnection) {
  char* section = GetSectionName();
  if (!section) return false;
  bool ok = true;
  sending_ = false;
  if (ShouldSend(config, server, kComponentIndex)) {
    // Send mode is switched on before the connection is opened and taken back if that fails.
    SetSendMode(true);
    sending_ = CSerializePlugin::InitializePlugin(config, false, withoutConnection, nullptr, nullptr);
    if (!sending_) {
      SetSendMode(false);
      TraceMessage("WrapperPlugin - Remote connection failed");
      // Configuration decides here: either the failed connection fails the load, or the load goes
      // on and makes a local object below.
      ok = AllowLocal(config, section, true);
    }
  }
  std::free(section);
  if (ok && !server && !sending_) {
    const PluginEntries* entries = PluginGetEntries();
    // A local client gets its object at load time, so InitializePlugin later only counts users of
    // it. A missing entry or a null object fails the load.
    object_ = entries && entries->initialize ? entries->initialize() : nullptr;
    ok = object_ != nullptr;
  }
  if (ok && server) {
    // A server load makes no object of its own; one comes into being when the table's Initialize
    // is called.
    ok = PluginFillFunctionList(&table_) &&
         CSerializePlugin::InitializePlugin(config, true, withoutConnection, nullptr, &table_);
    serving_ = ok;
  }
  if (!ok) {
    // A failed load undoes whatever it had built, so that the next attempt starts from the empty
    // state.
    if (object_) {
      const PluginEntries* entries = PluginGetEntries();
      if (entries && entries->finalize) entries->finalize(object_);
      object_ = nullptr;
    }
    table_ = PluginFunctionTable{};
    sending_ = serving_ = false;
    SetSendMode(false);
    CSerializePlugin::Unload();
  }
  return ok;
}

void CWrapperPlugin::Unload() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Without a completed load there is no count, handle or object to wind up, so closing the
  // connection is enough.
  if (loading_ || !loaded_.load()) {
    CSerializePlugin::Unload();
    return;
  }
  // Cleared first, so that EnsureInitialized in other threads leaves its fast path and waits for
  // the lock. The finalising step must then come before the connection, the sending flag and the
  // table are dropped, because it uses them.
  loaded_.store(false);
  // Finalises only when one initialisation is left open.
  FinalizePlugin();
  CSerializePlugin::Unload();
  sending_ = serving_ = false;
  SetSendMode(false);
  table_ = PluginFunctionTable{};
  // The object belongs to the load, not to the use count: it survives a count of zero and ends
  // here.
  if (object_) {
    const PluginEntries* entries = PluginGetEntries();
    if (entries && entries->finalize) entries->finalize(object_);
    object_ = nullptr;
  }
  // Drops initialisations still open. With a count of 3, FinalizePlugin above leaves 2 and this
  // makes it 0; a late FinalizePlugin from those users then returns at once.
  count_ = 0;
  handle_ = 0;
  TraceMessage("WrapperPlugin - Released");
}

bool CWrapperPlugin::IsAllowed() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // 0 means not yet tested, 1 refused, 2 allowed. The answer is kept, so a later change of the
  // setting is not noticed by this object.
  if (allowed_ == 0) allowed_ = HelperIsSectionAllowed(kSection, nullptr) ? 2 : 1;
  return allowed_ == 2;
}

// ---- the handle ------------------------------------------------------------

CWrapperPlugin::Route CWrapperPlugin::CurrentRoute() const {
  // A loaded wrapper still has no route until someone has initialised it. The table comes last, as
  // the case with neither a connection nor an object.
  if (count_ == 0) return Route::kNone;
  if (sending_) return Route::kSend;
  if (object_) return Route::kObject;
  return Route::kTable;
}

bool CWrapperPlugin::InitializePlugin() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A refused section takes no count, so such a call needs no matching FinalizePlugin.
  if (!IsAllowed()) return handle_ != 0;
  // Only the first user does the work. Later calls raise the count and report whether the handle
  // from that first call exists.
  if (count_++ == 0) {
    if (!EnsureLoaded()) return false;
    if (sending_) {
      // The remote call answers 0 for success; any other code leaves the handle at 0.
      if (PluginInitialize() == 0) handle_ = kHandleAllBits;
    } else if (object_) {
      // The object was initialised by the load: the handle is its own.
      handle_ = kHandleAllBits;
    } else if (table_.Initialize) {
      handle_ = table_.Initialize(nullptr, nullptr);
    }
  }
  return handle_ != 0;
}

void CWrapperPlugin::FinalizePlugin() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A surplus call is ignored, which keeps the unsigned-style count from running below zero. With
  // two users, the first call only lowers the count to 1 and the second one finalises.
  if (count_ == 0) return;
  if (--count_ != 0) return;
  if (sending_) {
    PluginFinalize();
  } else if (!object_ && table_.Finalize && handle_) {
    table_.Finalize(handle_, nullptr, nullptr);
  }
  handle_ = 0;
}

// ---- operations ------------------------------------------------------------

void CWrapperPlugin::SetProperty(const char* name, const char* value) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const PluginEntries* entries = PluginGetEntries();
  switch (CurrentRoute()) {
    case Route::kSend:
      // The outcome of a set is dropped on every route, and without a route the call does nothing.
      PluginSetProperty(name, value);
      break;
    case Route::kObject:
      if (entries && entries->setProperty) entries->setProperty(object_, name, value);
      break;
    case Route::kTable:
      if (table_.SetProperty) table_.SetProperty(handle_, name, value);
      break;
    case Route::kNone:
      break;
  }
}

char* CWrapperPlugin::GetProperty(const char* name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const PluginEntries* entries = PluginGetEntries();
  switch (CurrentRoute()) {
    case Route::kSend: {
      const char* text = PluginGetProperty(name);
      // The remote text is duplicated for the caller, whereas the other two routes hand on the
      // entry's pointer as it is.
      return text ? StrDuplicate(text) : nullptr;
    }
    case Route::kObject:
      return entries && entries->getProperty ? entries->getProperty(object_, name) : nullptr;
    case Route::kTable:
      return table_.GetProperty ? table_.GetProperty(handle_, name) : nullptr;
    case Route::kNone:
      break;
  }
  return nullptr;
}

char* CWrapperPlugin::EnumProperty(const char* name, const char* position) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const PluginEntries* entries = PluginGetEntries();
  switch (CurrentRoute()) {
    case Route::kSend: {
      const char* text = PluginEnumProperty(name, position);
      // Duplicated for the same reason as in GetProperty, so both return an own string on this
      // route.
      return text ? StrDuplicate(text) : nullptr;
    }
    case Route::kObject:
      return entries && entries->enumProperty ? entries->enumProperty(object_, name, position) : nullptr;
    case Route::kTable:
      return table_.EnumProperty ? table_.EnumProperty(handle_, name, position) : nullptr;
    case Route::kNone:
      break;
  }
  return nullptr;
}

u32 CWrapperPlugin::Invoke(const char* name) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const PluginEntries* entries = PluginGetEntries();
  switch (CurrentRoute()) {
    case Route::kSend:
      return PluginInvoke(name);
    case Route::kObject:
      // A code from the entry passes through unchanged; kInvokeFailed stands for a missing entry
      // or route.
      return entries && entries->invoke ? entries->invoke(object_, name) : kInvokeFailed;
    case Route::kTable:
      return table_.Invoke ? table_.Invoke(handle_, name) : kInvokeFailed;
    case Route::kNone:
      break;
  }
  return kInvokeFailed;
}

// The external registrations hand over callbacks of this process: they
// cannot reach another one, and the served table has no entries for them.
const PluginExternalEntries* CWrapperPlugin::External(u32* code) {
  const Route route = CurrentRoute();
  const PluginExternalEntries* entries = g_external.load();
  // The code is left alone here, so the caller's preset kExternalFailed is what it returns if the
  // single entry it needs is null.
  if (route == Route::kObject && entries) return entries;
  *code = route == Route::kSend || route == Route::kObject ? kExternalNotSupported : kExternalFailed;
  return nullptr;
}

u32 CWrapperPlugin::AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  u32 code = kExternalFailed;
  const PluginExternalEntries* entries = External(&code);
  // For example, a sending wrapper answers 0x54, one not yet initialised answers 5, and a local
  // object with this entry registered answers with the entry's own result. The other registrations
  // below follow the same pattern.
  return entries && entries->addSlot ? entries->addSlot(object_, reader, firstSlotId, slotCount) : code;
}

u32 CWrapperPlugin::RemoveExternalSlot(u32 slotId) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  u32 code = kExternalFailed;
  const PluginExternalEntries* entries = External(&code);
  return entries && entries->removeSlot ? entries->removeSlot(object_, slotId) : code;
}

u32 CWrapperPlugin::AddExternalGenerator(u32 kind, const char* name, PluginExternalCallback callback) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  u32 code = kExternalFailed;
  const PluginExternalEntries* entries = External(&code);
  return entries && entries->addGenerator ? entries->addGenerator(object_, kind, name, callback) : code;
}

u32 CWrapperPlugin::AddExternalProtector(PluginExternalCallback protect, PluginExternalCallback unprotect) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  u32 code = kExternalFailed;
  const PluginExternalEntries* entries = External(&code);
  return entries && entries->addProtector ? entries->addProtector(object_, protect, unprotect) : code;
}

u32 CWrapperPlugin::AddExternalStorage(PluginExternalCallback read, PluginExternalCallback write) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  u32 code = kExternalFailed;
  const PluginExternalEntries* entries = External(&code);
  return entries && entries->addStorage ? entries->addStorage(object_, read, write) : code;
}

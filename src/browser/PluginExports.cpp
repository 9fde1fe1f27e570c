/*
 * Carries the exported C functions to a CWrapperPlugin, whose address is the handle the caller
 * holds. PluginInitialize has to come first: until one initialization has succeeded, calls with a
 * handle are refused. Unless the wrapper is sending, a call is traced before and after it runs.
 * Text answers are stored per handle and belong to this module, not to the caller. In the other
 * direction, PluginObjectRegister gives out tables of functions that work on the CPlugin object
 * itself.
 */
#include "browser/PluginExports.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/crypt/CryptKeyFile.h"
#include "browser/Plugin.h"
#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/PluginMessage.h"
#include "core/StringUtil.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/NameTables.h"
#include "system/OsFolder.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// when the build hides symbols.
#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr u32 kTraceGroup = 6;
constexpr u32 kTraceLimit = 256;
constexpr u32 kTraceCut = 253;
constexpr u32 kMaxConfigPath = 260;

std::atomic<bool> g_initialized{false};

// Gate for the calls that take a handle: null without a process context, before the first
// successful initialization or for a null handle. Beyond that the pointer is taken as it is, so
// callers must pass a handle that is not yet finalized.
CWrapperPlugin* Handle(void* handle) {
  if (!ContextGet() || !g_initialized.load() || !handle) return nullptr;
  return static_cast<CWrapperPlugin*>(handle);
}

// Callers ask once and reuse the answer, so that the lines before and after a call come in pairs
// and none needs the wrapper after its deletion.
bool Traced(const CWrapperPlugin* wrapper) { return !wrapper->IsSending(); }

// ---- the entries the message host and the wrapper's local mode use ----

CPlugin* Object(void* plugin) { return static_cast<CPlugin*>(plugin); }

// The object keeps its own answer, so users of the table get a duplicate of theirs; null stays
// null.
char* Copy(const char* text) { return text ? StrDuplicate(text) : nullptr; }

// The initializers are matched by position, so their order must follow the fields of
// PluginEntries. None of the lambdas captures anything, which is what lets them convert to plain
// function pointers.
const PluginEntries kEntries = {
    []() -> void* {
      CPlugin* plugin = new (std::nothrow) CPlugin;
      if (plugin) plugin->Initialize();
      return plugin;
    },
    [](void* plugin) { delete Object(plugin); },
    [](void* plugin, const char* name) { return Copy(Object(plugin)->GetProperty(name)); },
    [](void* plugin, const char* name, const char* value) {
      Object(plugin)->SetProperty(name, value);
      return true;
    },
    [](void* plugin, const char* name, const char* index) { return Copy(Object(plugin)->EnumProperty(name, index)); },
    [](void* plugin, const char* name) { return Object(plugin)->Invoke(name); },
};

const PluginExternalEntries kExternal = {
    [](void* plugin, const void* reader, u32* first, u32* count) {
      return Object(plugin)->AddExternalSlot(reader, first, count);
    },
    [](void* plugin, u32 slotId) { return Object(plugin)->RemoveExternalSlot(slotId); },
    [](void* plugin, u32 kind, const char* name, PluginExternalCallback callback) {
      return Object(plugin)->AddExternalGenerator(kind, name, callback);
    },
    [](void* plugin, PluginExternalCallback protect, PluginExternalCallback unprotect) {
      return Object(plugin)->AddExternalProtector(protect, unprotect);
    },
    [](void* plugin, PluginExternalCallback read, PluginExternalCallback write) {
      return Object(plugin)->AddExternalStorage(read, write);
    },
};

// The volume key files of the encrypted-drive component go through the
// embedding functions.
const CryptPluginCalls kCryptCalls = {PluginInitialize, PluginFinalize, PluginSetProperty, PluginGetProperty,
                                      PluginInvoke};

}  // namespace

// The tables have static storage, so their addresses stay valid for as long as the module is
// loaded.
void PluginObjectRegister() {
  PluginRegisterEntries(&kEntries);
  WrapperPluginRegisterExternal(&kExternal);
  CryptRegisterPluginCalls(&kCryptCalls);
}

bool PluginIsInterfaceInitialized() { return g_initialized.load(); }

// Builds the trace text, which the caller frees: "EnumProperty", "Issuers" and "0" give
// EnumProperty 'Issuers:0'. The second part appears only together with a first.
char* PluginTraceText(const char* operation, const char* first, const char* second) {
  std::string text(operation ? operation : "");
  if (first) {
    text += " '";
    text += first;
    if (second) {
      text += ':';
      text += second;
    }
    text += '\'';
  }
  // A text of 300 bytes is cut to 253 and gets three dots, which makes 256 again.
  if (text.size() > kTraceLimit) text = text.substr(0, kTraceCut) + "...";
  for (char& c : text) {
    // Control characters and bytes outside ASCII become '?', so a name can't break a trace line,
    // and a multi-byte character split by the cut does no harm.
    if (static_cast<u8>(c) < 0x20 || static_cast<u8>(c) >= 0x7F) c = '?';
  }
  return StrDuplicate(text.c_str());
}

void PluginTraceCall(const char* operation, const char* first, const char* second, const char* result) {
  char* text = PluginTraceText(operation, first, second);
  if (!text) return;
  TraceCall(kTraceGroup, "Plugin", text, result ? result : "");
  std::free(text);
}

// The wrapper hands out new texts; each handle keeps its last one, as the
// object keeps its own answer.
namespace {

// Guards the map, not the texts handed out from it: a further text call on the same handle frees
// the earlier answer even if another thread is still reading it.
std::mutex g_textsLock;
std::unordered_map<void*, char*> g_texts;

// Takes ownership of the text and frees the handle's previous one, so after asking for item "1"
// the pointer to item "0" is dead. A null text becomes an empty one, which keeps the result
// non-null even if the duplicate can't be allocated.
const char* Keep(void* handle, char* text) {
  if (!text) text = StrDuplicate("");
  std::lock_guard<std::mutex> hold(g_textsLock);
  // A handle seen for the first time gets a null slot here, which free accepts.
  char*& kept = g_texts[handle];
  std::free(kept);
  kept = text;
  return kept ? kept : "";
}

void Forget(void* handle) {
  std::lock_guard<std::mutex> hold(g_textsLock);
  auto it = g_texts.find(handle);
  if (it == g_texts.end()) return;
  std::free(it->second);
  g_texts.erase(it);
}

}  // namespace

void* PluginInitialize(const char* deviceId, const char* globalPath, const char* localPath,
                       TraceOutputCallback trace) {
  ContextEnsure(false);
  if (!ContextGet()) return nullptr;
  if (trace) TraceSetCallback(trace);
  // A path that is empty or has 260 bytes or more is passed over; the initialization goes on
  // without it.
  const bool global = globalPath && globalPath[0] && std::strlen(globalPath) < kMaxConfigPath;
  // The settings are loaded again only if the new global path was accepted, since they may differ
  // there.
  if (global && OsSetConfigurationPath(false, globalPath)) ContextLoadSettings(true, false);
  if (localPath && localPath[0] && std::strlen(localPath) < kMaxConfigPath) OsSetConfigurationPath(true, localPath);
  // The context's copy of the device id is replaced only once the PKCS#11 wrapper has accepted the
  // value, so that the two agree.
  if (deviceId && deviceId[0] && WrapperPkcs11Get().C_SetVariable("device-id", deviceId) == 0) {
    ProcessContext* ctx = ContextGet();
    if (ctx) {
      std::free(ctx->deviceId);
      ctx->deviceId = StrDuplicate(deviceId);
    }
  }
  CWrapperPlugin* wrapper = new (std::nothrow) CWrapperPlugin;
  if (!wrapper) return nullptr;
  // From here on each failure must delete the wrapper, as no handle reaches the caller who could
  // finalize it.
  if (!wrapper->EnsureLoaded()) {
    delete wrapper;
    return nullptr;
  }
  const bool traced = Traced(wrapper);
  if (traced) PluginTraceCall("Initialize", nullptr, nullptr, "");
  if (!wrapper->InitializePlugin()) {
    delete wrapper;
    if (traced) PluginTraceCall("Initialize", nullptr, nullptr, "FAILED");
    return nullptr;
  }
  // Set only after full success. This opens Handle for later calls, and nothing here sets it back,
  // not even finalizing the last handle.
  g_initialized.store(true);
  if (traced) PluginTraceCall("Initialize", nullptr, nullptr, "OK");
  return wrapper;
}

void PluginFinalize(void* handle) {
  CWrapperPlugin* wrapper = Handle(handle);
  if (!wrapper) return;
  // Read before the deletion, because the closing trace line is written when the wrapper no longer
  // exists.
  const bool traced = Traced(wrapper);
  if (traced) PluginTraceCall("Finalize", nullptr, nullptr, "");
  wrapper->FinalizePlugin();
  delete wrapper;
  // Ends the life of the last text answer too; callers must have copied what they still need.
  Forget(handle);
  if (traced) PluginTraceCall("Finalize", nullptr, nullptr, "DONE");
}

void PluginSetProperty(void* handle, const char* name, const char* value) {
  CWrapperPlugin* wrapper = Handle(handle);
  if (!wrapper) return;
  const bool traced = Traced(wrapper);
  // Only the name is traced; the value, which may be confidential, stays out of the trace.
  if (traced) PluginTraceCall("SetProperty", name ? name : "", nullptr, "");
  wrapper->SetProperty(name, value ? value : "");
  if (traced) PluginTraceCall("SetProperty", name ? name : "", nullptr, "DONE");
}

const char* PluginGetProperty(void* handle, const char* name) {
  CWrapperPlugin* wrapper = Handle(handle);
  if (!wrapper) return nullptr;
  const bool traced = Traced(wrapper);
  if (traced) PluginTraceCall("GetProperty", name ? name : "", nullptr, "");
  // A missing value comes back as an empty text. Null is left to mean that the handle was refused.
  const char* answer = Keep(handle, wrapper->GetProperty(name));
  if (traced) PluginTraceCall("GetProperty", name ? name : "", nullptr, answer[0] ? "OK" : "NO_VALUE");
  return answer;
}

const char* PluginEnumProperty(void* handle, const char* list, const char* index) {
  CWrapperPlugin* wrapper = Handle(handle);
  if (!wrapper) return nullptr;
  const bool traced = Traced(wrapper);
  if (traced) PluginTraceCall("EnumProperty", list ? list : "", index ? index : "", "");
  // An empty item marks the end of a list, so callers count the index up until they get one.
  const char* item = Keep(handle, wrapper->EnumProperty(list, index ? index : ""));
  if (traced) PluginTraceCall("EnumProperty", list ? list : "", index ? index : "", item[0] ? "OK" : "NO_MORE_ITEMS");
  return item;
}

u32 PluginInvoke(void* handle, const char* method) {
  CWrapperPlugin* wrapper = Handle(handle);
  if (!wrapper) return kPluginRefused;
  const bool traced = Traced(wrapper);
  if (traced) PluginTraceCall("Invoke", method ? method : "", nullptr, "");
  const u32 result = wrapper->Invoke(method);
  // Results are traced by their PKCS#11 names, while the caller gets the number.
  if (traced) PluginTraceCall("Invoke", method ? method : "", nullptr, Pkcs11ReturnCodeName(result));
  return result;
}

namespace {

// Shared frame of the five external registrations: handle check, traces and refusal code. The call
// runs before this returns, so the lambdas may capture their caller's arguments by reference.
template <typename Call>
u32 External(void* handle, const char* operation, Call call) {
  CWrapperPlugin* wrapper = Handle(handle);
  if (!wrapper) return kPluginExternalRefused;
  const bool traced = Traced(wrapper);
  if (traced) PluginTraceCall(operation, nullptr, nullptr, "");
  const u32 result = call(wrapper);
  if (traced) PluginTraceCall(operation, nullptr, nullptr, Pkcs11ReturnCodeName(result));
  return result;
}

}  // namespace

u32 PluginAddExternalSlot(void* handle, const void* reader, u32* firstSlotId, u32* slotCount) {
  return External(handle, "AddExternalSlot",
                  [&](CWrapperPlugin* w) { return w->AddExternalSlot(reader, firstSlotId, slotCount); });
}

u32 PluginRemoveExternalSlot(void* handle, u32 slotId) {
  return External(handle, "RemoveExternalSlot", [&](CWrapperPlugin* w) { return w->RemoveExternalSlot(slotId); });
}

u32 PluginAddExternalGenerator(void* handle, u32 kind, const char* name, PluginExternalCallback callback) {
  return External(handle, "AddExternalGenerator",
                  [&](CWrapperPlugin* w) { return w->AddExternalGenerator(kind, name, callback); });
}

u32 PluginAddExternalProtector(void* handle, PluginExternalCallback protect, PluginExternalCallback unprotect) {
  return External(handle, "AddExternalProtector",
                  [&](CWrapperPlugin* w) { return w->AddExternalProtector(protect, unprotect); });
}

u32 PluginAddExternalStorage(void* handle, PluginExternalCallback read, PluginExternalCallback write) {
  return External(handle, "AddExternalStorage",
                  [&](CWrapperPlugin* w) { return w->AddExternalStorage(read, write); });
}

void PluginSetVerifiedSite(void* handle, const char* origin) {
  PluginSetProperty(handle, "Server", origin && std::strstr(origin, "://") ? origin : kPluginUnverifiedSite);
}

bool PluginFillFunctionList(PluginFunctionList* record) {
  // The caller states its record's size beforehand. A smaller record is refused untouched; a
  // larger one is accepted, and its size is lowered to the part that is filled.
  if (!record || record->size < kPluginListSize) return false;
  record->size = kPluginListSize;
  record->initialize = PluginInitialize;
  record->finalize = PluginFinalize;
  record->setProperty = PluginSetProperty;
  record->getProperty = PluginGetProperty;
  record->enumProperty = PluginEnumProperty;
  record->invoke = PluginInvoke;
  return true;
}

// ---- the exports -------------------------------------------------------------

VEMOX_EXPORT void* P_Initialize(const char* deviceId, const char* globalPath, const char* localPath,
                                TraceOutputCallback trace) {
  return PluginInitialize(deviceId, globalPath, localPath, trace);
}

VEMOX_EXPORT void P_Finalize(void* handle) { PluginFinalize(handle); }

VEMOX_EXPORT void P_SetProperty(void* handle, const char* name, const char* value) {
  PluginSetProperty(handle, name, value);
}

// The text stays the module's property: the caller must not free it, and has to copy it before the
// next text call on this handle.
VEMOX_EXPORT const char* P_GetProperty(void* handle, const char* name) { return PluginGetProperty(handle, name); }

VEMOX_EXPORT const char* P_EnumProperty(void* handle, const char* list, const char* index) {
  return PluginEnumProperty(handle, list, index);
}

VEMOX_EXPORT u32 P_Invoke(void* handle, const char* method) { return PluginInvoke(handle, method); }

VEMOX_EXPORT u32 P_AddExternalSlot(void* handle, const void* reader, u32* firstSlotId, u32* slotCount) {
  return PluginAddExternalSlot(handle, reader, firstSlotId, slotCount);
}

VEMOX_EXPORT u32 P_RemoveExternalSlot(void* handle, u32 slotId) { return PluginRemoveExternalSlot(handle, slotId); }

VEMOX_EXPORT u32 P_AddExternalGenerator(void* handle, u32 kind, const char* name, PluginExternalCallback callback) {
  return PluginAddExternalGenerator(handle, kind, name, callback);
}

VEMOX_EXPORT u32 P_AddExternalProtector(void* handle, PluginExternalCallback protect,
                                        PluginExternalCallback unprotect) {
  return PluginAddExternalProtector(handle, protect, unprotect);
}

VEMOX_EXPORT u32 P_AddExternalStorage(void* handle, PluginExternalCallback read, PluginExternalCallback write) {
  return PluginAddExternalStorage(handle, read, write);
}

// Gives a host the six basic calls through a single lookup; the external registrations are reached
// by their own exports.
VEMOX_EXPORT bool P_GetFunctionList(PluginFunctionList* record) { return PluginFillFunctionList(record); }

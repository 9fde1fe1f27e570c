// The embedding interface: host programs and every programmable face reach
// the plug-in object through these bodies of the P_ exports. A handle is a
// plug-in wrapper of its own, which holds a plug-in object of this process
// or sends the calls to the service's plug-in component. The bodies trace
// each call (group 6, component "Plugin"), never a written value.
#pragma once

#include "core/Trace.h"
#include "core/Types.h"
#include "faces/WrapperPlugin.h"

// The record of P_GetFunctionList: the caller puts its capacity in size
// (at least 56); the library writes 56 and the six bodies.
struct PluginFunctionList {
  u32 size;
  u32 padding;
  void* (*initialize)(const char* deviceId, const char* globalPath, const char* localPath,
                      TraceOutputCallback trace);
  void (*finalize)(void* handle);
  void (*setProperty)(void* handle, const char* name, const char* value);
  const char* (*getProperty)(void* handle, const char* name);
  const char* (*enumProperty)(void* handle, const char* list, const char* index);
  u32 (*invoke)(void* handle, const char* method);
};
static_assert(sizeof(PluginFunctionList) == 56, "the record of the embedding interface");

constexpr u32 kPluginListSize = 56;
constexpr u32 kPluginExternalRefused = 6;

void* PluginInitialize(const char* deviceId, const char* globalPath, const char* localPath,
                       TraceOutputCallback trace);
void PluginFinalize(void* handle);
void PluginSetProperty(void* handle, const char* name, const char* value);
// The answer belongs to the handle's object until its next call: "" when
// there is none, null when refused.
const char* PluginGetProperty(void* handle, const char* name);
const char* PluginEnumProperty(void* handle, const char* list, const char* index);
u32 PluginInvoke(void* handle, const char* method);
u32 PluginAddExternalSlot(void* handle, const void* reader, u32* firstSlotId, u32* slotCount);
u32 PluginRemoveExternalSlot(void* handle, u32 slotId);
u32 PluginAddExternalGenerator(void* handle, u32 kind, const char* name, PluginExternalCallback callback);
u32 PluginAddExternalProtector(void* handle, PluginExternalCallback protect, PluginExternalCallback unprotect);
u32 PluginAddExternalStorage(void* handle, PluginExternalCallback read, PluginExternalCallback write);
// False, the record untouched, when its size is below 56.
bool PluginFillFunctionList(PluginFunctionList* record);
// One call-trace line: "Operation 'first:second'", cut to 256 characters,
// every byte outside printable ASCII as '?'.
void PluginTraceCall(const char* operation, const char* first, const char* second, const char* result);
// The text of that line (for the tests): a new text (std::free).
char* PluginTraceText(const char* operation, const char* first, const char* second);
// The site a page-facing face verified, written as "Server" before any
// caller's value reaches the object (which keeps the first site it gets);
// without a readable origin the object gets one that no rule admits.
constexpr char kPluginUnverifiedSite[] = "unverified-origin";
void PluginSetVerifiedSite(void* handle, const char* origin);
// True once a P_Initialize of the process succeeded.
bool PluginIsInterfaceInitialized();

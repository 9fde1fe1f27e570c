// The embedding interface's handle: one CWrapperPlugin per host handle, for
// component "Plugin" (section "Service Plugin"). A client load runs the
// plug-in object in this process, or sends every call to the process that
// serves the component (send mode); a server load serves the plug-in's
// function table to other processes. The process-wide object is the one
// the combined dispatcher relays plug-in calls through.
//
// Nothing runs while section "Plugin" is blocked (HelperIsSectionAllowed).
// The handle counts its initialisations: only the first one initialises
// the plug-in, only the last finalisation finalises it.
//
// Log tag "WrapperPlugin".
#pragma once

#include <atomic>
#include <mutex>

#include "core/Types.h"
#include "rpc/SerializePlugin.h"

class CConfig;

// The callbacks a host program hands to the external registrations; the
// plug-in object defines what they mean.
using PluginExternalCallback = void (*)();

// The external registrations of the plug-in object (the object the
// registered entries made), which pass them on to the PKCS#11 layer.
struct PluginExternalEntries {
  u32 (*addSlot)(void* plugin, const void* reader, u32* firstSlotId, u32* slotCount);
  u32 (*removeSlot)(void* plugin, u32 slotId);
  u32 (*addGenerator)(void* plugin, u32 kind, const char* name, PluginExternalCallback callback);
  u32 (*addProtector)(void* plugin, PluginExternalCallback protect, PluginExternalCallback unprotect);
  u32 (*addStorage)(void* plugin, PluginExternalCallback read, PluginExternalCallback write);
};
// Null withdraws; the table must stay valid while registered.
void WrapperPluginRegisterExternal(const PluginExternalEntries* entries);

class CWrapperPlugin : public CSerializePlugin {
 public:
  CWrapperPlugin();
  ~CWrapperPlugin() override;
  CWrapperPlugin(const CWrapperPlugin&) = delete;
  CWrapperPlugin& operator=(const CWrapperPlugin&) = delete;

  // The load: send mode, else the local plug-in object (client) or the
  // served table (server). True when loaded.
  bool Load(CConfig* config, bool server, bool withoutConnection);
  bool EnsureInitialized(bool server) override;
  bool EnsureLoaded() { return EnsureInitialized(false); }
  void Unload() override;

  using CSerializePlugin::InitializePlugin;
  // True when the handle is set afterwards.
  bool InitializePlugin();
  void FinalizePlugin();

  void SetProperty(const char* name, const char* value);
  // New texts (std::free), or null.
  char* GetProperty(const char* name);
  char* EnumProperty(const char* name, const char* position);
  u32 Invoke(const char* name);

  // 0x54 in send mode (a callback cannot reach another process) or while
  // no external entries are registered; 5 for a served table or no handle.
  u32 AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount);
  u32 RemoveExternalSlot(u32 slotId);
  u32 AddExternalGenerator(u32 kind, const char* name, PluginExternalCallback callback);
  u32 AddExternalProtector(PluginExternalCallback protect, PluginExternalCallback unprotect);
  u32 AddExternalStorage(PluginExternalCallback read, PluginExternalCallback write);

  // Section "Plugin" allowed; tested once.
  bool IsAllowed();

  bool IsLoaded() const { return loaded_.load(); }
  bool IsSending() const { return sending_; }
  bool IsServing() const { return serving_; }
  u32 GetInitializeCount() const { return count_; }
  uintptr_t GetHandle() const { return handle_; }

 private:
  enum class Route { kNone, kSend, kObject, kTable };
  Route CurrentRoute() const;
  // The registered external entries when the calls go to the local
  // object; else *code is the refusal.
  const PluginExternalEntries* External(u32* code);
  bool LoadLocked(CConfig* config, bool server, bool withoutConnection);

  std::recursive_mutex lock_;
  std::atomic<bool> loaded_{false};
  bool loading_ = false;
  bool sending_ = false;
  bool serving_ = false;
  u32 count_ = 0;
  u32 allowed_ = 0;  // 0 not tested, 1 blocked, 2 allowed
  uintptr_t handle_ = 0;
  // The plug-in object of a local client load (the registered entries'
  // object), owned.
  void* object_ = nullptr;
  PluginFunctionTable table_{};
};

// The process-wide object; the combined dispatcher binds it.
CWrapperPlugin& WrapperPluginGet();

// The served table over the registered plug-in entries: Initialize,
// Finalize, SetProperty, GetProperty, EnumProperty and Invoke; false
// while no plug-in object is registered.
bool PluginFillFunctionList(PluginFunctionTable* table);

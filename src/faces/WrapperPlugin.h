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

  u32 AddExternalSlot(void* record, void* data, PluginExternalCallback callback);
  u32 RemoveExternalSlot(u32 slotId);
  u32 AddExternalGenerator(u32 kind, const char* name, PluginExternalCallback callback);
  u32 AddExternalProtector(PluginExternalCallback callback, void* data);
  u32 AddExternalStorage(PluginExternalCallback callback, void* data);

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

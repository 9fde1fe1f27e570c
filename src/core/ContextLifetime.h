// The life of the process context: creation and settings at load, release
// at unload. Later subsystems add their own steps to both.
#pragma once

#include "core/Context.h"

void ContextCreate(bool force, OsHandle module);
void ContextEnsure(bool force);
void ContextBuildNames();
void ContextLoadSettings(bool force, bool first);
void ContextSetDefaults();
void ContextRelease();

// Applies the general settings of a source (defaults for absent keys, then
// the clamps) to the live record.
void ContextApplySettings(CSettingsSource* source);

// A step of a later subsystem: run once when the record is first created
// (at once when that was before the step was added), or at each release
// (also the release of a forced reload), in the order added. Meant for
// static initialisers; false when the table is full.
using ContextStep = void (*)();
bool ContextAddCreateStep(ContextStep step);
bool ContextAddReleaseStep(ContextStep step);

// Owner of the record: one static instance whose destruction at unload
// releases the context.
class CContext {
 public:
  CContext() = default;
  virtual ~CContext();
  CContext(const CContext&) = delete;
  CContext& operator=(const CContext&) = delete;
};

// Loader notification: reason 1 process attach, 0 process detach.
constexpr u32 kDllProcessDetach = 0;
constexpr u32 kDllProcessAttach = 1;
int DllMain(OsHandle module, u32 reason, void* reserved);

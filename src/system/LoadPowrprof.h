// The power loader ("powrprof"): sleep and hibernation. On Linux the library
// is the stand-in of platform/SessionActions.h, which records the request.
#pragma once

#include "core/Types.h"
#include "system/Load.h"

class CLoadPowrprof : public CLoad {
 public:
  CLoadPowrprof();
  ~CLoadPowrprof() override;

  // Nothing is mandatory: a library without the function fails only it.
  bool Resolve() override;
  void Unload() override;

  // Failure value 0.
  u8 SetSuspendState(u8 hibernate, u8 force, u8 disableWakeEvent);

 private:
  struct Table {
    u8 (*SetSuspendState)(u8, u8, u8);
  };
  Table table_{};
};

// The process-wide loader; in both lists of ResetFailedLoads and
// ReleaseAllLoaders.
CLoadPowrprof& LoadPowrprof();

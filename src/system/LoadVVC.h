// The Horizon virtual-channel bridge loader ("vdp_rdpvcbridge"): the same
// table as the remote-desktop session loader, filled with the bridge's
// functions, and two of its own. In a Horizon session the bridge's
// functions are handed to the process-wide session loader. Once
// unavailable, it stays so for the process (it is in neither list of
// ResetFailedLoads and ReleaseAllLoaders).
#pragma once

#include "core/Types.h"
#include "system/LoadWTS.h"

constexpr const char* kVvcLibraryName = "vdp_rdpvcbridge";

class CLoadVVC : public CLoadWTS {
 public:
  CLoadVVC();
  ~CLoadVVC() override;

  bool Resolve() override;
  void Unload() override;

  u32 VDP_GetSDKVersion();
  i32 VDP_IsViewSession(u32 session);

 private:
  struct Extra {
    u32 (*VDP_GetSDKVersion)();
    i32 (*VDP_IsViewSession)(u32);
  };
  Extra extra_{};
};

CLoadVVC& LoadVVC();

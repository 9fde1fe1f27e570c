// The browser-mode loader ("ieframe"): whether the host is a protected-mode
// browser process. On Linux the stand-in answers from the platform profile.
#pragma once

#include "core/Types.h"
#include "system/Load.h"

class CLoadIEFrame : public CLoad {
 public:
  CLoadIEFrame();
  ~CLoadIEFrame() override;

  // The one entry is mandatory.
  bool Resolve() override;
  void Unload() override;

  // Failure value NTE_FAIL (0x80090020), the flag then untouched.
  i32 IEIsProtectedModeProcess(i32* flag);

 private:
  struct Table {
    i32 (*IEIsProtectedModeProcess)(i32*);
  };
  Table table_{};
};

CLoadIEFrame& LoadIEFrame();

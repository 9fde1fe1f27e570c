// The credential dialog's loader ("credui"): CredUIPromptForWindowsCredentialsW.
// On Linux the library is the stand-in of platform/Credui.h, which asks
// for the PIN through the system's PIN prompt (system/OsPinentry.h).
#pragma once

#include "core/Types.h"
#include "platform/Credui.h"
#include "system/Load.h"

class CLoadCredui : public CLoad {
 public:
  CLoadCredui();
  ~CLoadCredui() override;

  bool Resolve() override;
  void Unload() override;

  // Failure value ERROR_NOT_SUPPORTED (50).
  u32 CredUIPromptForWindowsCredentialsW(const WinCredUiInfo* info, u32 authError, u32* authPackage,
                                         const void* inBuffer, u32 inSize, void** outBuffer, u32* outSize,
                                         i32* save, u32 flags);

 private:
  struct Table {
    u32 (*CredUIPromptForWindowsCredentialsW)(const WinCredUiInfo*, u32, u32*, const void*, u32, void**, u32*,
                                              i32*, u32);
  };
  Table table_{};
};

CLoadCredui& LoadCredui();

// The directory-service loader ("ntdsapi"): binding to the directory and
// converting user names between its formats. On Linux the library is the
// stand-in of platform/Ntdsapi.h.
#pragma once

#include "core/Types.h"
#include "platform/Ntdsapi.h"
#include "system/Load.h"

class CLoadNtdsapi : public CLoad {
 public:
  CLoadNtdsapi();
  ~CLoadNtdsapi() override;

  // All four are mandatory.
  bool Resolve() override;
  void Unload() override;

  // The library's codes; ERROR_PROC_NOT_FOUND (127) when it is missing.
  u32 DsBindW(const char16_t* controller, const char16_t* domain, void** handle);
  u32 DsUnBindW(void** handle);
  u32 DsCrackNamesW(void* handle, u32 flags, u32 offered, u32 desired, u32 count, const char16_t* const* names,
                    WinDsNameResult** result);
  void DsFreeNameResultW(WinDsNameResult* result);

 private:
  struct Table {
    u32 (*DsBindW)(const char16_t*, const char16_t*, void**);
    u32 (*DsUnBindW)(void**);
    u32 (*DsCrackNamesW)(void*, u32, u32, u32, u32, const char16_t* const*, WinDsNameResult**);
    void (*DsFreeNameResultW)(WinDsNameResult*);
  };
  Table table_{};
};

CLoadNtdsapi& LoadNtdsapi();

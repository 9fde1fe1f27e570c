// The shell utility loader ("shlwapi"): QISearch. On Linux the library is
// the stand-in of platform/Shlwapi.h.
#pragma once

#include "core/Types.h"
#include "platform/Shlwapi.h"
#include "system/Load.h"

class CLoadShlwapi : public CLoad {
 public:
  CLoadShlwapi();
  ~CLoadShlwapi() override;

  bool Resolve() override;
  void Unload() override;

  // Failure value E_NOINTERFACE (the out pointer cleared).
  i32 QISearch(void* object, const WinQiTab* table, const GUID* iid, void** out);

 private:
  struct Table {
    i32 (*QISearch)(void*, const WinQiTab*, const GUID*, void**);
  };
  Table table_{};
};

CLoadShlwapi& LoadShlwapi();

// The RPC runtime loader ("rpcrt4"): UuidFromStringW. On Linux the library
// is the stand-in of platform/Rpcrt4.h.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/Rpcrt4.h"
#include "system/Load.h"

class CLoadRpcrt4 : public CLoad {
 public:
  CLoadRpcrt4();
  ~CLoadRpcrt4() override;

  bool Resolve() override;
  void Unload() override;

  // Failure value RPC_S_INVALID_STRING_UUID.
  i32 UuidFromStringW(const char16_t* text, GUID* uuid);

 private:
  struct Table {
    i32 (*UuidFromStringW)(const char16_t*, GUID*);
  };
  Table table_{};
};

CLoadRpcrt4& LoadRpcrt4();

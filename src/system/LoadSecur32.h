// The security-package loader ("secur32"): the user's name in other formats
// and the LSA authentication-package look-up. On Linux the library is the
// stand-in of platform/Secur32.h.
#pragma once

#include "core/Types.h"
#include "platform/Secur32.h"
#include "system/Load.h"

class CLoadSecur32 : public CLoad {
 public:
  CLoadSecur32();
  ~CLoadSecur32() override;

  // All four are mandatory.
  bool Resolve() override;
  void Unload() override;

  // The name as UTF-8 in the buffer of *size bytes: true with *size its
  // length when it fits with its terminator. Without a buffer, a size
  // query: the library's answer, *size as the library set it.
  bool GetUserNameExW(u32 format, char* buffer, u32* size);
  // Failure value NTE_FAIL (0x80090020).
  u32 LsaConnectUntrusted(void** handle);
  u32 LsaLookupAuthenticationPackage(void* handle, const WinLsaString* name, u32* package);
  u32 LsaDeregisterLogonProcess(void* handle);

 private:
  struct Table {
    u8 (*GetUserNameExW)(u32, char16_t*, u32*);
    u32 (*LsaConnectUntrusted)(void**);
    u32 (*LsaLookupAuthenticationPackage)(void*, const WinLsaString*, u32*);
    u32 (*LsaDeregisterLogonProcess)(void*);
  };
  Table table_{};
};

CLoadSecur32& LoadSecur32();

// What the CryptoAPI provider's tests share on every kind of token: an
// acquisition that checks the handle against the result, and the end of
// every context a test left.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "system/OsError.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspHandleTables.h"

// The handle of a context of the name, or 0 with the thread's error in
// *error. A deletion keeps no context: its handle is 0 either way.
inline u32 CspTestAcquire(const std::string& name, u32 flags = 0, u32* error = nullptr) {
  u32 handle = 0;
  OsSetLastError(0);
  const bool ok = AcquireContext(&handle, name.c_str(), flags);
  if (error) *error = ok ? 0 : OsGetLastError();
  EXPECT_EQ(ok && !(flags & kCryptDeleteKeyset), handle != 0) << name;
  return handle;
}

// Deletes the contexts left and gives back every use of PKCS#11.
inline void CspTestEndContexts() {
  for (u32 handle : CspContextTable().Handles()) {
    if (CspContext* context = CspFindContext(handle)) CspDeleteContext(context);
  }
  while (CspPkcs11Release(nullptr)) {
  }
}

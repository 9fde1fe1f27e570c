// What the CryptoAPI provider's tests share on every kind of token: an
// acquisition that checks the handle against the result, the end of every
// context a test left, and a provider's registration for the router.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/PlatformText.h"
#include "platform/Registry.h"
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

// The provider's registration under its name for the router, as type 1.
inline void CspTestRegister(const std::string& name, const std::string& image) {
  OsHandle key = nullptr;
  const std::u16string path = PlatformToUtf16("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name);
  ASSERT_EQ(PlatformRegCreateKeyExW(kWinHkeyLocalMachine, path.c_str(), 0, nullptr, 0, kWinKeyAllAccess, nullptr,
                                    &key, nullptr),
            0);
  const std::u16string wide = PlatformToUtf16(image);
  const u32 type = 1;
  EXPECT_EQ(PlatformRegSetValueExW(key, u"Image Path", 0, kWinRegSz, reinterpret_cast<const u8*>(wide.c_str()),
                                   static_cast<u32>((wide.size() + 1) * 2)),
            0);
  EXPECT_EQ(PlatformRegSetValueExW(key, u"Type", 0, kWinRegDword, reinterpret_cast<const u8*>(&type), 4), 0);
  PlatformRegCloseKey(key);
}

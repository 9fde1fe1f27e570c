// The CNG stand-in: the provider registrations of bcrypt (kept in the
// registry stand-in under HKLM
// "SYSTEM\CurrentControlSet\Control\Cryptography\Providers\<name>", the
// user-mode image in its "UM" key) and
// the ncrypt router, which opens a registered key storage provider by
// loading its image through the facade's module functions, calling its
// GetKeyStorageInterface and routing the NCrypt calls to that table.
//
// It serves no BCrypt primitive: the stand-in library "ncrypt" holds only
// the registration functions and BCryptFreeBuffer beside the NCrypt ones,
// so the loader of the primitives (which needs all of them) finds CNG not
// available and the library's own key generators never reach a registered
// provider. A null provider name and the names of the Microsoft providers
// stay the stand-in's own provider, which has no keys.
//
// Handles are the router's own numbers, never a provider's; a buffer that
// a provider gave out goes back to that provider's FreeBuffer.
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kWinNcryptKeyStorageInterface = 0x00010001;
constexpr u32 kWinCryptUserMode = 1;
constexpr u32 kWinCryptOverwrite = 1;

constexpr i32 kWinStatusInvalidParameter = static_cast<i32>(0xC000000D);
constexpr i32 kWinStatusNotFound = static_cast<i32>(0xC0000225);
constexpr i32 kWinStatusBufferTooSmall = static_cast<i32>(0xC0000023);
constexpr i32 kWinStatusNoMemory = static_cast<i32>(0xC0000017);
constexpr i32 kWinStatusNotSupported = static_cast<i32>(0xC00000BB);
constexpr i32 kWinStatusObjectNameCollision = static_cast<i32>(0xC0000035);
constexpr u32 kWinNteBadProvider = 0x80090013;

// The registration records of BCryptRegisterProvider and
// BCryptQueryProviderRegistration.
struct WinCryptInterfaceReg {
  u32 dwInterface;
  u32 dwFlags;
  u32 cFunctions;
  char16_t** rgpszFunctions;
};
struct WinCryptImageReg {
  char16_t* pszImage;
  u32 cInterfaces;
  WinCryptInterfaceReg** rgpInterfaces;
};
struct WinCryptProviderReg {
  u32 cAliases;
  char16_t** rgpszAliases;
  WinCryptImageReg* pUM;
  WinCryptImageReg* pKM;
};

// True for the names the own provider answers to (null and empty too).
bool PlatformIsOwnStorageProviderName(const char16_t* name);

// The functions of the stand-in library "ncrypt".
const PlatformFunction* PlatformCngFunctions(u32* count);

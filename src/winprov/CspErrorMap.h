// The provider's NTE_ codes and the Win32 codes that CryptoAPI callers
// expect in their place.
#pragma once

#include "core/Types.h"

constexpr u32 kNteNoMemory = 0x8009000E;
constexpr u32 kNteNotFound = 0x80090011;
constexpr u32 kNteFail = 0x80090020;
constexpr u32 kNteInvalidHandle = 0x80090026;
constexpr u32 kNteInvalidParameter = 0x80090027;
constexpr u32 kNteBufferTooSmall = 0x80090028;
constexpr u32 kNteNotSupported = 0x80090029;
constexpr u32 kNteNoMoreItems = 0x8009002A;

// The Win32 code of an NTE_ code; any other code unchanged.
u32 CspErrorToWin32(u32 code);

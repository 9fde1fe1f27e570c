// The security-package library's stand-in ("secur32"): the user's name in
// the formats a standalone machine has, and the LSA package lookup of the
// packages such a machine knows.
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

// Name formats of GetUserNameExW.
constexpr u32 kNameSamCompatible = 2;
constexpr u32 kNameDisplay = 3;
constexpr u32 kNameUserPrincipal = 8;

constexpr u32 kWinErrorMoreData = 234;
constexpr u32 kWinErrorNoneMapped = 1332;
constexpr u32 kStatusNoSuchPackage = 0xC00000FE;

// A counted 8-bit string (the LSA form).
struct WinLsaString {
  u16 length;
  u16 maximumLength;
  char* buffer;
};

const PlatformFunction* PlatformSecur32Functions(u32* count);

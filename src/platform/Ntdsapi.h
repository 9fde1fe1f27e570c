// The directory-service library's stand-in ("ntdsapi"): binding and name
// conversion. A standalone machine has no directory, so a bind fails with
// ERROR_NO_SUCH_DOMAIN until a directory is set (PlatformDirectory.h).
// DsCrackNamesW converts between the NT4 account name and the user
// principal name of its users; a user principal name matches
// case-insensitively, and DS_UNKNOWN_NAME offers either form.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/PlatformDirectory.h"
#include "platform/PlatformLibrary.h"

// Name formats.
constexpr u32 kDsUnknownName = 0;
constexpr u32 kDsNt4AccountName = 2;
constexpr u32 kDsUserPrincipalName = 8;

// Item statuses of a name result.
constexpr u32 kDsNameNoError = 0;
constexpr u32 kDsNameErrorNotFound = 2;
constexpr u32 kDsNameErrorNoMapping = 6;

constexpr u32 kWinErrorNoSuchDomain = 1355;

struct WinDsNameResultItem {
  u32 status;
  char16_t* domain;
  char16_t* name;
};

struct WinDsNameResult {
  u32 count;
  WinDsNameResultItem* items;
};

const PlatformFunction* PlatformNtdsapiFunctions(u32* count);

// The directory-service library's stand-in ("ntdsapi"): binding and name
// conversion. A standalone machine has no directory, so a bind fails with
// ERROR_NO_SUCH_DOMAIN until a directory is set: a small table of users,
// each known by its NT4 account name ("DOMAIN\user") and its user
// principal name, which tests (and a host that stands in for a domain)
// set with PlatformDirectorySetUsers. DsCrackNamesW converts between those
// two forms; a user principal name matches case-insensitively, and
// DS_UNKNOWN_NAME offers either form.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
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

struct PlatformDirectoryUser {
  std::string nt4Name;  // "DOMAIN\user"
  std::string principalName;
};

// Replaces the directory; an empty list leaves the machine without one.
void PlatformDirectorySetUsers(const std::vector<PlatformDirectoryUser>& users);

const PlatformFunction* PlatformNtdsapiFunctions(u32* count);

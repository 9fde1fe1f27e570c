// Stand-in for the advapi32 registry functions that the registry loader
// binds, with the Windows calling conventions, results and size rules.
//
// Texts are UTF-16 (char16_t); key paths separate their names with "\".
// Key and value names compare case-insensitively (ASCII, Latin-1, Greek and
// Cyrillic letters fold) and keep the case they were created with.
//
// Storage: one file per hive under the state root (see OsGetStateRoot):
//   HKEY_LOCAL_MACHINE   <machine root>/registry/HKLM.hive
//   HKEY_CLASSES_ROOT    <machine root>/registry/HKCR.hive
//   HKEY_USERS           <machine root>/registry/HKU.hive
//   HKEY_CURRENT_USER    <per-user root>/registry/HKCU.hive
// Every call reads the hive under a shared lock of "<hive>.lock" (flock), a
// change takes the lock exclusively, re-reads the hive, applies itself and
// replaces the file in one step (a new file in the same folder, flushed,
// renamed over the old one), so concurrent writers in any number of
// processes and threads never lose each other's changes. A hive that cannot
// be read back (see below) answers ERROR_REGISTRY_CORRUPT and is never
// overwritten; a missing hive is an empty one.
//
// Hive file format (UTF-8 text, one record per line, "\n" line ends):
//   vemox-hive 1                         first line
//   K <path> <class> <time>              a key; its parents come before it
//   V <name> <type> <hex data>           a value of the key above
//   end <records>                        last line: number of K and V lines
// <path> is the key's path below the hive root (the root itself is "\"),
// <name> and <class> are percent-encoded UTF-8 (every byte below 0x21,
// 0x7F, '%', '-' and '\' encoded as %XX) with "-" standing for the empty
// text, and a <path> joins such names with "\";
// <type> is decimal, <hex data> the stored bytes in lower-case hex ("-"
// when empty), <time> the last write as seconds since 1970. Any other
// content, a missing or wrong "end" line included, makes the hive corrupt.
//
// Handles: the four predefined roots have all access; an opened key keeps
// the access mask it was opened with, and a call that needs a right the
// handle lacks answers ERROR_ACCESS_DENIED. Reads need KEY_QUERY_VALUE,
// subkey enumeration KEY_ENUMERATE_SUB_KEYS, value writes and deletions
// KEY_SET_VALUE, creating a subkey KEY_CREATE_SUB_KEY and deleting one
// (RegDeleteKeyW) any of KEY_SET_VALUE, KEY_CREATE_SUB_KEY or DELETE on the
// parent. A handle names its key by path: once the key is deleted calls
// answer ERROR_KEY_DELETED, until a key of that path exists again.
// Volatile keys (REG_OPTION_VOLATILE) are kept like all others.
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

// The predefined root handles, the Windows values.
inline OsHandle const kWinHkeyClassesRoot = reinterpret_cast<OsHandle>(static_cast<intptr_t>(INT32_MIN));
inline OsHandle const kWinHkeyCurrentUser = reinterpret_cast<OsHandle>(static_cast<intptr_t>(INT32_MIN) + 1);
inline OsHandle const kWinHkeyLocalMachine = reinterpret_cast<OsHandle>(static_cast<intptr_t>(INT32_MIN) + 2);
inline OsHandle const kWinHkeyUsers = reinterpret_cast<OsHandle>(static_cast<intptr_t>(INT32_MIN) + 3);

// Value types.
constexpr u32 kWinRegNone = 0;
constexpr u32 kWinRegSz = 1;
constexpr u32 kWinRegExpandSz = 2;
constexpr u32 kWinRegBinary = 3;
constexpr u32 kWinRegDword = 4;
constexpr u32 kWinRegMultiSz = 7;
constexpr u32 kWinRegQword = 11;

// Access rights of a key handle.
constexpr u32 kWinKeyQueryValue = 0x1;
constexpr u32 kWinKeySetValue = 0x2;
constexpr u32 kWinKeyCreateSubKey = 0x4;
constexpr u32 kWinKeyEnumerateSubKeys = 0x8;
constexpr u32 kWinKeyNotify = 0x10;
constexpr u32 kWinKeyCreateLink = 0x20;
constexpr u32 kWinKeyWow64_64Key = 0x100;
constexpr u32 kWinKeyWow64_32Key = 0x200;
constexpr u32 kWinDelete = 0x10000;
constexpr u32 kWinKeyRead = 0x20019;
constexpr u32 kWinKeyWrite = 0x20006;
constexpr u32 kWinKeyAllAccess = 0xF003F;
constexpr u32 kWinMaximumAllowed = 0x02000000;

// Options and dispositions of RegCreateKeyExW.
constexpr u32 kWinRegOptionNonVolatile = 0;
constexpr u32 kWinRegOptionVolatile = 1;
constexpr u32 kWinRegCreatedNewKey = 1;
constexpr u32 kWinRegOpenedExistingKey = 2;

// Flags of RegGetValueW: the types it may answer, and its options.
constexpr u32 kWinRrfRtRegNone = 0x1;
constexpr u32 kWinRrfRtRegSz = 0x2;
constexpr u32 kWinRrfRtRegExpandSz = 0x4;
constexpr u32 kWinRrfRtRegBinary = 0x8;
constexpr u32 kWinRrfRtRegDword = 0x10;
constexpr u32 kWinRrfRtRegMultiSz = 0x20;
constexpr u32 kWinRrfRtRegQword = 0x40;
constexpr u32 kWinRrfRtAny = 0xFFFF;
constexpr u32 kWinRrfNoExpand = 0x10000000;
constexpr u32 kWinRrfZeroOnFailure = 0x20000000;

// Results, the Windows values.
constexpr i32 kWinErrorSuccess = 0;
constexpr i32 kWinErrorRegFileNotFound = 2;
constexpr i32 kWinErrorRegPathNotFound = 3;
constexpr i32 kWinErrorRegAccessDenied = 5;
constexpr i32 kWinErrorRegInvalidHandle = 6;
constexpr i32 kWinErrorRegOutOfMemory = 14;
constexpr i32 kWinErrorRegInvalidParameter = 87;
constexpr i32 kWinErrorRegBadPathname = 161;
constexpr i32 kWinErrorRegMoreData = 234;
constexpr i32 kWinErrorRegNoMoreItems = 259;
constexpr i32 kWinErrorRegCorrupt = 1015;
constexpr i32 kWinErrorRegIoFailed = 1016;
constexpr i32 kWinErrorRegKeyDeleted = 1018;
constexpr i32 kWinErrorRegUnsupportedType = 1630;

// Limits: a key name holds at most 255 characters, a value name 16383, a
// path at most 512 levels.
constexpr u32 kWinRegMaxKeyName = 255;
constexpr u32 kWinRegMaxValueName = 16383;
constexpr u32 kWinRegMaxDepth = 512;

// The Windows file-time record (100 ns since 1601).
struct WinFileTime {
  u32 dwLowDateTime;
  u32 dwHighDateTime;
};

struct WinSecurityAttributes;

// The functions offered under the name "advapi32".
const PlatformFunction* PlatformRegistryFunctions(u32* count);

// The hive file of a predefined root; false for any other handle or when
// the state root cannot be named.
bool PlatformRegistryHivePath(OsHandle root, char* buffer, u32 size);

// The functions themselves (what the table holds), for the loader's
// fallback binding and for tests.
i32 PlatformRegCloseKey(OsHandle key);
i32 PlatformRegCreateKeyExW(OsHandle key, const char16_t* subKey, u32 reserved, char16_t* className,
                            u32 options, u32 access, WinSecurityAttributes* security, OsHandle* result,
                            u32* disposition);
i32 PlatformRegDeleteKeyW(OsHandle key, const char16_t* subKey);
i32 PlatformRegDeleteValueW(OsHandle key, const char16_t* valueName);
i32 PlatformRegEnumKeyExW(OsHandle key, u32 index, char16_t* name, u32* nameLength, u32* reserved,
                          char16_t* className, u32* classLength, WinFileTime* lastWrite);
i32 PlatformRegEnumValueW(OsHandle key, u32 index, char16_t* valueName, u32* nameLength, u32* reserved,
                          u32* type, u8* data, u32* dataLength);
i32 PlatformRegGetValueW(OsHandle key, const char16_t* subKey, const char16_t* valueName, u32 flags,
                         u32* type, void* data, u32* dataLength);
i32 PlatformRegOpenKeyExW(OsHandle key, const char16_t* subKey, u32 options, u32 access, OsHandle* result);
i32 PlatformRegQueryInfoKeyW(OsHandle key, char16_t* className, u32* classLength, u32* reserved, u32* subKeys,
                             u32* maxSubKeyLength, u32* maxClassLength, u32* values, u32* maxValueNameLength,
                             u32* maxValueLength, u32* securityDescriptor, WinFileTime* lastWrite);
i32 PlatformRegQueryValueExW(OsHandle key, const char16_t* valueName, u32* reserved, u32* type, u8* data,
                             u32* dataLength);
i32 PlatformRegSetValueExW(OsHandle key, const char16_t* valueName, u32 reserved, u32 type, const u8* data,
                           u32 dataLength);
